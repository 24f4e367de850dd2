#pragma once
// The waits of the service's own task loops. Each waits on the loop's trigger and on its stop
// signal at once, with no default branch, and says which branch completed. The branch
// checked first is chosen at random on every check, so a busy trigger cannot starve the stop
// signal and vice versa.
//
// The completed branch is consumed by the wait: a due tick is taken from the interval, a queue
// item is taken and handed back, and a watch receiver's new version is marked seen and its value
// handed back, read in the same step (reading it afterwards could return a later value than the
// one marked seen, which the next wait would then report again). The stop signal is the loop's
// cancellation token; its branch gives the Cancelled result.

#include <chrono>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/interval.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/runtime/watch.hpp"

namespace dravlin::service {

// Config-supervisor and config-reloader loops: the configuration change channel or the token.
enum class ConfigOrCancel {
    ConfigChanged,  // a new configuration, handed back in `config`
    ConfigClosed,   // the change channel's senders are gone: the loop ends
    Cancelled,
};
template <class C>
struct ConfigWait {
    ConfigOrCancel kind;
    std::optional<C> config;  // set for ConfigChanged: the version the wait marked seen

    // Compares and switches like the plain result.
    operator ConfigOrCancel() const { return kind; }  // NOLINT(google-explicit-constructor)
};

// Folder-watcher instance: the watcher's own run has finished (any completion source, e.g. the
// runtime::Task running it), or the instance's token was cancelled.
enum class WatcherOrCancel { WatcherFinished, Cancelled };
WatcherOrCancel select_watcher_or_cancel(const runtime::WaitSource& watcher_finished,
                                         const runtime::CancellationToken& stop);

// Config-file-watcher loop: the next file-system event, a quiet timer made afresh for each wait
// (500 ms in service), or the token; `due`, when given, ends the wait as Quiet too.
enum class ConfigEventOrCancel { Event, EventsClosed, Quiet, Cancelled };
template <class E>
struct ConfigEventWait {
    ConfigEventOrCancel kind;
    std::optional<E> event;  // set for Event
};
inline constexpr std::chrono::milliseconds kConfigQuietPeriod{500};

// Retention, scu-health-check and watchdog loops.
enum class IntervalOrCancel { Tick, Cancelled };
IntervalOrCancel select_interval_or_cancel(runtime::Interval& interval, const runtime::CancellationToken& stop);

template <class C>
ConfigWait<C> select_config_or_cancel(runtime::WatchReceiver<C>& config, const runtime::CancellationToken& stop) {
    for (;;) {
        size_t i = runtime::wait_any(runtime::WaitOrder::Random, {config, stop});
        if (i == 0) {
            if (auto r = config.try_changed_value()) {
                if (r->result == runtime::WatchResult::Changed)
                    return {ConfigOrCancel::ConfigChanged, std::move(r->value)};
                return {ConfigOrCancel::ConfigClosed, std::nullopt};
            }
        } else if (i == 1) {
            return {ConfigOrCancel::Cancelled, std::nullopt};
        }
    }
}

template <class E>
ConfigEventWait<E> select_config_event_or_cancel(runtime::Receiver<E>& events, const runtime::CancellationToken& stop,
                                                 std::chrono::nanoseconds quiet = kConfigQuietPeriod,
                                                 const std::optional<runtime::WaitSource>& due = std::nullopt) {
    std::vector<runtime::WaitSource> sources{events, runtime::after(quiet), stop};
    if (due) sources.push_back(*due);
    for (;;) {
        size_t i = runtime::wait_any(runtime::WaitOrder::Random, std::span<const runtime::WaitSource>(sources));
        if (i == 0) {
            auto r = events.try_recv();
            if (r.status == runtime::RecvStatus::Item) return {ConfigEventOrCancel::Event, std::move(r.value)};
            if (r.status == runtime::RecvStatus::Closed) return {ConfigEventOrCancel::EventsClosed, std::nullopt};
        } else if (i == 1 || i == 3) {
            return {ConfigEventOrCancel::Quiet, std::nullopt};
        } else if (i == 2) {
            return {ConfigEventOrCancel::Cancelled, std::nullopt};
        }
    }
}

}  // namespace dravlin::service

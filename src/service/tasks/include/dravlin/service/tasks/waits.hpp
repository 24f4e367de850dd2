#pragma once
// The waits of the service's own task loops. Each waits on the loop's trigger and on its stop
// signal at once, with no default branch, and says which branch completed. Unless noted the
// branch checked first is chosen at random on every check, so a busy trigger cannot starve the
// stop signal and vice versa; select_sync_or_stop checks its branches in the listed order.
//
// The completed branch is consumed by the wait: a due tick is taken from the interval, a queue
// item is taken and handed back, and a watch receiver's new version is marked seen and its value
// handed back, read in the same step (reading it afterwards could return a later value than the
// one marked seen, which the next wait would then report again). A change on the shutdown
// channel always means "shut down" (it only ever goes from false to true), and so does the
// channel's closing; both give the Shutdown result.

#include <chrono>
#include <optional>
#include <utility>

#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/interval.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/runtime/watch.hpp"

namespace dravlin::service {

// Series-tracker and scu-health-check loops.
enum class IntervalOrShutdown { Tick, Shutdown };
IntervalOrShutdown select_interval_or_shutdown(runtime::Interval& interval, runtime::WatchReceiver<bool>& shutdown);

// Config-supervisor and config-reloader loops: the configuration change channel or shutdown.
enum class ConfigOrShutdown {
    ConfigChanged,  // a new configuration, handed back in `config`
    ConfigClosed,   // the change channel's senders are gone: the loop ends
    Shutdown,
};
template <class C>
struct ConfigWait {
    ConfigOrShutdown kind;
    std::optional<C> config;  // set for ConfigChanged: the version the wait marked seen

    // Compares and switches like the plain result.
    operator ConfigOrShutdown() const { return kind; }  // NOLINT(google-explicit-constructor)
};

// Folder-watcher instance: the watcher's own run has finished (any completion source, e.g. the
// runtime::Task running it), or the instance's token was cancelled.
enum class WatcherOrCancel { WatcherFinished, Cancelled };
WatcherOrCancel select_watcher_or_cancel(const runtime::WaitSource& watcher_finished,
                                         const runtime::CancellationToken& cancel);

// SCP-bridge instance: the next received file, the queue's closing, or the token.
enum class ScpFileOrCancel { File, QueueClosed, Cancelled };
template <class F>
struct ScpFileWait {
    ScpFileOrCancel kind;
    std::optional<F> file;  // set for File
};

// Discovery-sync instance, fixed order: the boolean stop channel first, then the instance's
// second latest-value channel.
enum class SyncOrStop {
    StopChanged,   // the stop value is handed back in `stop`; true means stop
    StopClosed,
    OtherChanged,  // the other channel's value is handed back in `other`
    OtherClosed,
};
template <class U>
struct SyncWait {
    SyncOrStop kind;
    std::optional<bool> stop;  // set for StopChanged
    std::optional<U> other;    // set for OtherChanged

    // Compares and switches like the plain result.
    operator SyncOrStop() const { return kind; }  // NOLINT(google-explicit-constructor)
};

// Config-file-watcher loop: the next file-system event, a quiet timer made afresh for each wait
// (500 ms in service), or shutdown.
enum class ConfigEventOrShutdown { Event, EventsClosed, Quiet, Shutdown };
template <class E>
struct ConfigEventWait {
    ConfigEventOrShutdown kind;
    std::optional<E> event;  // set for Event
};
inline constexpr std::chrono::milliseconds kConfigQuietPeriod{500};

// Retention and watchdog loops.
enum class IntervalOrCancel { Tick, Cancelled };
IntervalOrCancel select_interval_or_cancel(runtime::Interval& interval, const runtime::CancellationToken& cancel);

namespace detail {
// The shutdown branch: any change or the closing means shut down; marks the change seen.
inline void consume_shutdown(runtime::WatchReceiver<bool>& shutdown) { (void)shutdown.try_changed(); }
}  // namespace detail

template <class C>
ConfigWait<C> select_config_or_shutdown(runtime::WatchReceiver<C>& config, runtime::WatchReceiver<bool>& shutdown) {
    for (;;) {
        size_t i = runtime::wait_any(runtime::WaitOrder::Random, {config, shutdown});
        if (i == 0) {
            if (auto r = config.try_changed_value()) {
                if (r->result == runtime::WatchResult::Changed)
                    return {ConfigOrShutdown::ConfigChanged, std::move(r->value)};
                return {ConfigOrShutdown::ConfigClosed, std::nullopt};
            }
        } else if (i == 1) {
            detail::consume_shutdown(shutdown);
            return {ConfigOrShutdown::Shutdown, std::nullopt};
        }
    }
}

template <class F>
ScpFileWait<F> select_scp_file_or_cancel(runtime::Receiver<F>& files, const runtime::CancellationToken& cancel) {
    for (;;) {
        size_t i = runtime::wait_any(runtime::WaitOrder::Random, {files, cancel});
        if (i == 1) return {ScpFileOrCancel::Cancelled, std::nullopt};
        if (i == 0) {
            auto r = files.try_recv();
            if (r.status == runtime::RecvStatus::Item) return {ScpFileOrCancel::File, std::move(r.value)};
            if (r.status == runtime::RecvStatus::Closed) return {ScpFileOrCancel::QueueClosed, std::nullopt};
        }
    }
}

template <class U>
SyncWait<U> select_sync_or_stop(runtime::WatchReceiver<bool>& stop, runtime::WatchReceiver<U>& other) {
    for (;;) {
        size_t i = runtime::wait_any(runtime::WaitOrder::Fixed, {stop, other});
        if (i == 0) {
            if (auto r = stop.try_changed_value()) {
                if (r->result == runtime::WatchResult::Changed) return {SyncOrStop::StopChanged, r->value, std::nullopt};
                return {SyncOrStop::StopClosed, std::nullopt, std::nullopt};
            }
        } else if (i == 1) {
            if (auto r = other.try_changed_value()) {
                if (r->result == runtime::WatchResult::Changed)
                    return {SyncOrStop::OtherChanged, std::nullopt, std::move(r->value)};
                return {SyncOrStop::OtherClosed, std::nullopt, std::nullopt};
            }
        }
    }
}

template <class E>
ConfigEventWait<E> select_config_event_or_shutdown(runtime::Receiver<E>& events, runtime::WatchReceiver<bool>& shutdown,
                                                   std::chrono::nanoseconds quiet = kConfigQuietPeriod) {
    const runtime::WaitSource timer = runtime::after(quiet);
    for (;;) {
        size_t i = runtime::wait_any(runtime::WaitOrder::Random, {events, timer, shutdown});
        if (i == 0) {
            auto r = events.try_recv();
            if (r.status == runtime::RecvStatus::Item) return {ConfigEventOrShutdown::Event, std::move(r.value)};
            if (r.status == runtime::RecvStatus::Closed) return {ConfigEventOrShutdown::EventsClosed, std::nullopt};
        } else if (i == 1) {
            return {ConfigEventOrShutdown::Quiet, std::nullopt};
        } else if (i == 2) {
            detail::consume_shutdown(shutdown);
            return {ConfigEventOrShutdown::Shutdown, std::nullopt};
        }
    }
}

}  // namespace dravlin::service

#include "dravlin/service/daemon/watchdog.hpp"

#include <systemd/sd-daemon.h>

#include <string>

#include "dravlin/runtime/interval.hpp"
#include "dravlin/runtime/running_work.hpp"
#include "dravlin/service/tasks/waits.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::service {

int systemd_notify(std::string_view state) {
    std::string s(state);
    // Keep NOTIFY_SOCKET in the environment: the watchdog sends its keep-alive through it later.
    return sd_notify(0, s.c_str());
}

void run_watchdog(std::vector<WatchedTask> tasks, runtime::CancellationToken token, WatchdogOptions options) {
    runtime::Interval interval(options.period);
    for (;;) {
        if (select_interval_or_cancel(interval, token) == IntervalOrCancel::Cancelled) {
            if (options.aborted && options.aborted->load()) return;
            util::log::info(kDaemonTarget, "Watchdog shutting down");
            return;
        }
        bool any = false;
        for (const auto& t : tasks) {
            // A body that ended by an exception is as gone as one that returned.
            if (t.has_ended()) {
                any = true;
                util::log::error(kDaemonTarget, "Watchdog: subsystem has exited unexpectedly",
                                 {{"subsystem", t.name}});
            }
        }
        if (!any) util::log::info(kDaemonTarget, "Watchdog: all subsystems healthy");
        if (options.notify) (void)options.notify("WATCHDOG=1");
    }
}

WatchdogHandle WatchdogHandle::spawn(std::vector<WatchedTask> tasks, const runtime::CancellationToken& parent,
                                     WatchdogOptions options) {
    WatchdogHandle h;
    h.token_ = parent.child();
    h.aborted_ = options.aborted ? options.aborted : std::make_shared<std::atomic<bool>>(false);
    options.aborted = h.aborted_;
    h.task_ = runtime::spawn_task("watchdog", [tasks = std::move(tasks), token = *h.token_,
                                               options = std::move(options)]() mutable {
        run_watchdog(std::move(tasks), std::move(token), std::move(options));
    });
    return h;
}

void WatchdogHandle::abort() {
    if (!token_) return;
    aborted_->store(true);
    token_->cancel();
}

WatchedTask spawn_watched_subsystem(SubsystemManager& manager, std::string name, std::function<void()> body) {
    auto faulted = std::make_shared<std::atomic<bool>>(false);
    // Counted before the thread exists and released with the body's captures when it ends: one
    // the shutdown gives up on keeps the process from running static destructors under it.
    auto running = std::make_shared<runtime::RunningWork>();
    manager.spawn_subsystem(name, [body = std::move(body), faulted, running] {
        try {
            body();
        } catch (...) {
            faulted->store(true);
            throw;
        }
    });
    return WatchedTask{std::move(name), manager.exit_flags.back().exited, std::move(faulted)};
}

}  // namespace dravlin::service

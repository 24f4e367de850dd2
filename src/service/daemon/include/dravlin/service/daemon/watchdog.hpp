#pragma once
// The watchdog: once a minute it reports every registered task that has ended and sends the
// systemd keep-alive. It is not a registered task; the shutdown sequence aborts it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/service/tasks/subsystem_manager.hpp"

namespace dravlin::service {

inline constexpr std::chrono::seconds kWatchdogInterval{60};

// A registered task as the watchdog sees it: its exit flag (set when the body returned) and a
// fault flag (set when an exception ended the body). Both flags are shared with the task.
struct WatchedTask {
    std::string name;
    std::shared_ptr<std::atomic<bool>> exited;
    std::shared_ptr<std::atomic<bool>> faulted;

    bool has_ended() const {
        return (exited && exited->load()) || (faulted && faulted->load());
    }
};

// Sends a systemd state text ("READY=1", "WATCHDOG=1") to $NOTIFY_SOCKET. Returns what
// sd_notify returns: > 0 sent, 0 nothing to send to, < 0 a negative errno.
using SystemdNotify = std::function<int(std::string_view state)>;
int systemd_notify(std::string_view state);

struct WatchdogOptions {
    std::chrono::nanoseconds period = kWatchdogInterval;
    SystemdNotify notify = systemd_notify;
    // When set and true at the moment the token fires, the watchdog was aborted: it ends without
    // its shutdown line.
    std::shared_ptr<std::atomic<bool>> aborted;
};

// The watchdog's body: a check at once and then once per period, until the token is cancelled.
void run_watchdog(std::vector<WatchedTask> tasks, runtime::CancellationToken token, WatchdogOptions options = {});

// The running watchdog as the start-up keeps it.
class WatchdogHandle {
public:
    WatchdogHandle() = default;
    // Starts run_watchdog on its own thread with a child of `parent`.
    static WatchdogHandle spawn(std::vector<WatchedTask> tasks, const runtime::CancellationToken& parent,
                                WatchdogOptions options = {});
    // Stops the watchdog without its shutdown line and without waiting for it.
    void abort();
    runtime::Task& task() { return task_; }

private:
    runtime::Task task_;
    std::optional<runtime::CancellationToken> token_;
    std::shared_ptr<std::atomic<bool>> aborted_;
};

// Registers a task like SubsystemManager::spawn_subsystem and also records, for the watchdog,
// whether an exception ended its body. The body counts as running work while it runs
// (runtime/running_work.hpp). Returns the task as the watchdog sees it.
WatchedTask spawn_watched_subsystem(SubsystemManager& manager, std::string name, std::function<void()> body);

}  // namespace dravlin::service

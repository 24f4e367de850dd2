#pragma once
// The registry of the service's long-lived background tasks: each has a name, a thread, a join
// handle kept for the ordered join at shutdown and an exit flag the watchdog reads. The registry
// also owns the root cancellation token: every task stops on it or on a child of it.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/task.hpp"

namespace dravlin::service {

// Target of the registry's log records.
inline constexpr const char* kDaemonTarget = "dravlin_service::daemon";

struct SubsystemHandle {
    std::string name;
    runtime::Task join;  // joined once, at shutdown
};

struct SubsystemExitFlag {
    std::string name;
    // False at start; true once the task's body has returned. Shared by the registry, the task's
    // wrapper and the watchdog's copy of the list.
    std::shared_ptr<std::atomic<bool>> exited;
};

// Wraps a task body so that, when it returns, true is stored into `exited`. An exception escaping
// the body leaves the flag false and goes on to the task's join.
std::function<void()> run_and_flag_exit(std::function<void()> task, std::shared_ptr<std::atomic<bool>> exited);

class SubsystemManager {
public:
    // Empty lists and a new root token.
    SubsystemManager() = default;
    SubsystemManager(SubsystemManager&&) = default;
    SubsystemManager& operator=(SubsystemManager&&) = default;

    // Logs "Starting subsystem", then starts `task` on a thread of its own named `name`, wrapped
    // by run_and_flag_exit, and appends its handle and exit flag. When the thread cannot be
    // started the flag is set at once: for the watchdog the task has ended.
    void spawn_subsystem(std::string name, std::function<void()> task);

    // Joins every registered task in start order, one at a time, logging each outcome; consumes
    // the handle list. Waits for as long as the tasks take.
    void join_all();
    // The same, giving up at `deadline` (steady clock). Returns true when every task was joined.
    // On false, the task being waited on and all later ones were not joined: their threads are
    // left running on their own (never killed) and their handles are dropped.
    bool join_all(runtime::TimePoint deadline);

    // Fields, in this order.
    std::vector<SubsystemHandle> handles;
    std::vector<SubsystemExitFlag> exit_flags;
    runtime::CancellationToken cancel_token;

private:
    bool join_impl(std::optional<runtime::TimePoint> deadline);
};

}  // namespace dravlin::service

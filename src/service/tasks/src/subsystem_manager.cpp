/*
 * Registers background tasks and joins them at shutdown. spawn_subsystem starts each wrapped body
 * and appends its handle and its shared exit flag to the two lists, so both lists stay in start
 * order. Both join_all overloads go through join_impl, which takes the whole handle list and joins
 * in that order. It stops at the first timeout. The exit-flag list is never emptied by joining.
 */
#include "dravlin/service/tasks/subsystem_manager.hpp"

#include "dravlin/util/log.hpp"

namespace dravlin::service {

namespace log = dravlin::util::log;

std::function<void()> run_and_flag_exit(std::function<void()> task, std::shared_ptr<std::atomic<bool>> exited) {
    return [task = std::move(task), exited = std::move(exited)] {
        task();
        // The store happens only when a flag was given; a null pointer runs the body without
        // flagging.
        if (exited) exited->store(true);
    };
}

void SubsystemManager::spawn_subsystem(std::string name, std::function<void()> task) {
    log::info(kDaemonTarget, "Starting subsystem", {{"subsystem", name}});
    auto exited = std::make_shared<std::atomic<bool>>(false);
    // The wrapper gets its own reference to the flag, so the flag outlives this call for both the
    // thread and the registry.
    runtime::Task join = runtime::spawn_task(name, run_and_flag_exit(std::move(task), exited));
    // A thread that could not be started never runs the wrapper; the task has ended all the same,
    // and the watchdog must report it rather than count it healthy.
    if (join.start_error()) exited->store(true);
    // The name is copied into the handle before it is moved into the exit flag; swapping these two
    // lines would leave the handle's name empty.
    handles.push_back(SubsystemHandle{name, std::move(join)});
    exit_flags.push_back(SubsystemExitFlag{std::move(name), std::move(exited)});
}

void SubsystemManager::join_all() { join_impl(std::nullopt); }

bool SubsystemManager::join_all(runtime::TimePoint deadline) { return join_impl(deadline); }

bool SubsystemManager::join_impl(std::optional<runtime::TimePoint> deadline) {
    // Taking the list first means a second join_all finds nothing and returns true at once.
    auto list = std::move(handles);
    // A moved-from vector is valid but of unspecified contents, so clearing makes it surely empty.
    handles.clear();
    for (auto& h : list) {
        // With no deadline each join waits without limit, so TimedOut can only come from
        // join_until.
        runtime::JoinOutcome out = deadline ? h.join.join_until(*deadline) : h.join.join();
        switch (out.status) {
            case runtime::JoinStatus::Finished:
                log::info(kDaemonTarget, "Subsystem stopped cleanly", {{"subsystem", h.name}});
                break;
            case runtime::JoinStatus::Cancelled:
                log::info(kDaemonTarget, "Subsystem was cancelled", {{"subsystem", h.name}});
                break;
            case runtime::JoinStatus::Panicked:
                log::error(kDaemonTarget, "Subsystem panicked during shutdown",
                           {{"subsystem", h.name}, {"error", out.error}});
                break;
            case runtime::JoinStatus::TimedOut:
                // The rest stay unjoined; dropping `list` detaches their threads.
                return false;
        }
    }
    // Reached only when no join timed out; a task that panicked or was cancelled still counts as
    // joined.
    return true;
}

}  // namespace dravlin::service

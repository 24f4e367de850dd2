#include "dravlin/ipc/detached.hpp"

#include <atomic>

#include "dravlin/runtime/task.hpp"
#include "dravlin/util/log.hpp"
#include "log_target.hpp"

namespace dravlin::ipc {

namespace {

std::atomic<size_t> g_running{0};

struct Running {
    Running() { g_running.fetch_add(1); }
    ~Running() { g_running.fetch_sub(1); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
};

}  // namespace

void spawn_detached(std::string name, std::function<void()> body) {
    // Counted before the thread exists, so a stop right after the answer already sees it.
    auto running = std::make_shared<Running>();
    // Nobody joins such a task: what ends it unexpectedly is logged here or nowhere.
    runtime::spawn_task(name, [running, name, body = std::move(body)] {
        util::log::run_task_body(kLogTarget, name, body);
    }).detach();
}

size_t detached_tasks_running() { return g_running.load(); }

}  // namespace dravlin::ipc

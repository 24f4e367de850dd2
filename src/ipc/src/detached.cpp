#include "dravlin/ipc/detached.hpp"

#include <atomic>

#include "dravlin/runtime/task.hpp"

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
    runtime::spawn_task(std::move(name), [running, body = std::move(body)] { body(); }).detach();
}

size_t detached_tasks_running() { return g_running.load(); }

}  // namespace dravlin::ipc

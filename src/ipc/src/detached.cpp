#include "dravlin/ipc/detached.hpp"

#include "dravlin/runtime/running_work.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/log.hpp"
#include "log_target.hpp"

namespace dravlin::ipc {

void spawn_detached(std::string name, std::function<void()> body) {
    // Counted before the thread exists, so a stop right after the answer already sees it.
    auto running = std::make_shared<runtime::RunningWork>();
    // Nobody joins such a task: what ends it unexpectedly is logged here or nowhere.
    runtime::spawn_task(name, [running, name, body = std::move(body)] {
        util::log::run_task_body(kLogTarget, name, body);
    }).detach();
}

}  // namespace dravlin::ipc

#pragma once
// Work the control interface starts and never waits for: manual deliveries and the polling of a
// device sign-in. The request answers at once; the work runs on a thread of its own, outside the
// task registry, and is not joined at shutdown. It counts as running work while it runs
// (runtime/running_work.hpp), so the process ends without running static destructors under it.

#include <functional>
#include <string>

namespace dravlin::ipc {

// Starts `body` on a new thread (SIGINT blocked, as every thread of the service) and lets it go.
void spawn_detached(std::string name, std::function<void()> body);

}  // namespace dravlin::ipc

#pragma once
// The control interface's loopback server task.

#include <cstdint>
#include <memory>
#include <string>

#include "dravlin/ipc/state.hpp"
#include "dravlin/runtime/watch.hpp"
#include "dravlin/util/error.hpp"

namespace dravlin::ipc {

inline constexpr uint16_t IPC_BASE_PORT = 19400;

// "Failed to bind IPC server: {}".
struct IpcServerError {
    util::IoError error;
    std::string display() const { return "Failed to bind IPC server: " + error.display(); }
};

// Serves the control interface until the shutdown channel changes or closes.
util::Result<void, IpcServerError> run_ipc_server(std::shared_ptr<const IpcState> state, uint16_t base_port,
                                                  runtime::WatchReceiver<bool> shutdown);

}  // namespace dravlin::ipc

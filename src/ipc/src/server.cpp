#include "dravlin/ipc/server.hpp"

namespace dravlin::ipc {

util::Result<void, IpcServerError> run_ipc_server(std::shared_ptr<const IpcState> state, uint16_t base_port,
                                                  runtime::WatchReceiver<bool> shutdown) {
    (void)state;
    (void)base_port;
    // The HTTP routes are not served yet; the task lives until the service stops, like the server.
    (void)shutdown.changed();
    return {};
}

}  // namespace dravlin::ipc

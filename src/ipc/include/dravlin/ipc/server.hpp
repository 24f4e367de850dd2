#pragma once
// The control interface's loopback server task: binds the first free port from the base port,
// publishes it in the port file and serves the router until the service shuts down.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "dravlin/ipc/router.hpp"
#include "dravlin/ipc/state.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/watch.hpp"
#include "dravlin/util/error.hpp"
#include "dravlin/util/files.hpp"

namespace dravlin::ipc {

inline constexpr uint16_t IPC_BASE_PORT = 19400;
inline constexpr unsigned IPC_PORT_ATTEMPTS = 11;
inline constexpr const char* IPC_PORT_PATH = "/var/lib/quillmere-dravlin/ipc.port";

// "Failed to bind IPC server: {}". Every failure of the server task is reported this way: the
// last bind error, a port file error, or the HTTP server failing while it serves.
struct IpcServerError {
    util::IoError error;
    std::string display() const { return "Failed to bind IPC server: " + error.display(); }
};

struct ServerOptions {
    std::filesystem::path port_path = IPC_PORT_PATH;
    RouterOptions router;
    // Requests served at once. Their threads start as requests come and end after idling for
    // `thread_idle_exit`; a connection waiting for its next request holds none.
    size_t connection_threads = 64;
    // Of those, at most this many serve requests that showed no valid token and declared a body
    // (0: a quarter of connection_threads), so that such requests never hold every worker. The
    // rest go to token holders first: a request without the token, /health included, waits until
    // token holders leave a worker free, at most `anonymous_queue_timeout` (below).
    size_t anonymous_threads = 0;
    // Of the requests of that share, at most this many wait for a worker (beyond it the one that
    // has waited longest is closed); any request without a valid token (which takes a worker
    // only when those with it leave one free) waits at most this long.
    size_t anonymous_queue_limit = 64;
    std::chrono::milliseconds anonymous_queue_timeout{std::chrono::seconds(10)};
    // Connections open at once. A new one beyond it takes the place of a connection that has
    // shown no valid token and holds its place for nothing, so that a client without the token
    // never takes the last place from one with it; while there is none, it waits to be taken.
    size_t max_connections = 256;
    // A request head must arrive whole within this time from its first byte.
    std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
    // One wait for more of a body; also the whole time given to reading away a body that the
    // route did not want.
    std::chrono::milliseconds read_timeout{std::chrono::seconds(5)};
    std::chrono::milliseconds thread_idle_exit{std::chrono::seconds(10)};
    // The clock of the connections' time limits and of the grace a new one has to send its first
    // byte before a newcomer may take its place at the cap; empty: the steady clock. Tests move one
    // by hand, so that a client the machine holds up is never taken for one that sends nothing.
    runtime::TimeSource clock;
    // Called with the router before serving starts (tests add routes of their own here).
    std::function<void(Router&)> extend_router;
};

// Serves the control interface until `stop` is cancelled. Requests in progress then finish and
// get their answers; new connections are no longer accepted.
util::Result<void, IpcServerError> run_ipc_server(std::shared_ptr<const IpcState> state, uint16_t base_port,
                                                  runtime::CancellationToken stop, const ServerOptions& options);
inline util::Result<void, IpcServerError> run_ipc_server(std::shared_ptr<const IpcState> state, uint16_t base_port,
                                                         runtime::CancellationToken stop) {
    return run_ipc_server(std::move(state), base_port, std::move(stop), ServerOptions{});
}

// A TCP listener on 127.0.0.1:port (SO_REUSEADDR only, so that a port another process listens
// on counts as taken).
util::Result<util::UniqueFd, util::IoError> bind_loopback(uint16_t port);

// Writes the port as decimal digits, no line break, mode 0644 (parents created); logs
// "Port file written".
util::Result<void, util::IoError> write_port_file(const std::filesystem::path& path, uint16_t port);
inline util::Result<void, util::IoError> write_port_file(uint16_t port) { return write_port_file(IPC_PORT_PATH, port); }

}  // namespace dravlin::ipc

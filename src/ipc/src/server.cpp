/*
 * Runs the local HTTP control API. It binds a socket on the IPv4 loopback address, trying
 * consecutive ports from a base, and writes the chosen port to a file. It then builds the router
 * and serves until the stop token fires or the server ends on its own. bind_loopback and
 * write_port_file run in that order before any request is served, and a failure in either ends the
 * run with an IpcServerError.
 */
#include "dravlin/ipc/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "dravlin/runtime/task.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "file_write.hpp"
#include "http_server.hpp"
#include "log_target.hpp"

namespace dravlin::ipc {

namespace {

// Pending-connection queue length passed to listen.
constexpr int kListenBacklog = 128;
// The port file is readable by everyone and writable only by its owner.
constexpr mode_t kPortFileMode = 0644;

}  // namespace

util::Result<util::UniqueFd, util::IoError> bind_loopback(uint16_t port) {
    // SOCK_CLOEXEC keeps the socket from being inherited across exec.
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return util::fail(util::IoError::last());
    int one = 1;
    // SO_REUSEADDR lets a restarted service bind the port while old connections linger in
    // TIME_WAIT.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return util::fail(util::IoError::last());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Loopback only, so the port cannot be reached from other machines.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return util::fail(util::IoError::last());
    if (::listen(fd.get(), kListenBacklog) != 0) return util::fail(util::IoError::last());
    return fd;
}

util::Result<void, util::IoError> write_port_file(const std::filesystem::path& path, uint16_t port) {
    auto parent = util::path_parent(path);
    // A bare file name has no parent, and directory creation is skipped.
    if (parent && !parent->empty()) {
        if (auto r = util::create_dir_all(*parent); !r) return r;
    }
    // The content is the decimal port number with no trailing newline.
    if (auto r = detail::write_whole_file(path, std::to_string(port), kPortFileMode); !r) return r;
    util::log::info(kLogTarget, "Port file written", {{"path", util::path_text(path)}, {"port", port}});
    return {};
}

util::Result<void, IpcServerError> run_ipc_server(std::shared_ptr<const IpcState> state, uint16_t base_port,
                                                  runtime::CancellationToken stop,
                                                  const ServerOptions& options) {
    // Binding: the first free port of the range.
    util::UniqueFd listener;
    uint16_t port = 0;
    // Candidates are base_port, base_port+1 and so on, for IPC_PORT_ATTEMPTS tries. A candidate
    // above 65535 fails with EADDRNOTAVAIL instead of wrapping; with base 65535, the second try
    // fails that way.
    for (unsigned attempt = 0; attempt < IPC_PORT_ATTEMPTS; ++attempt) {
        const unsigned candidate = unsigned(base_port) + attempt;
        auto bound = candidate > 65535 ? util::Result<util::UniqueFd, util::IoError>(
                                             util::fail(util::IoError::from_errno(EADDRNOTAVAIL)))
                                       : bind_loopback(static_cast<uint16_t>(candidate));
        if (bound) {
            listener = std::move(bound).value();
            port = static_cast<uint16_t>(candidate);
            break;
        }
        // Only the last attempt's error is returned; earlier failures are logged as warnings and
        // the loop moves on.
        if (attempt + 1 == IPC_PORT_ATTEMPTS) return util::fail(IpcServerError{std::move(bound).error()});
        util::log::warn(kLogTarget, "Port in use, trying next", {{"port", candidate}, {"error", bound.error().display()}});
    }

    // Port file; the listener closes with this scope when it cannot be written.
    if (auto r = write_port_file(options.port_path, port); !r) return util::fail(IpcServerError{r.error()});

    auto router = build_router(state, options.router);
    // extend_router can add routes after the standard ones.
    if (options.extend_router) options.extend_router(*router);
    detail::HttpServerOptions http;
    http.connection_threads = std::max<size_t>(1, options.connection_threads);
    // When anonymous_threads is 0 it defaults to a quarter of the connection threads, at least 1.
    // For example, 10 connection threads give 2, and 3 give 1.
    http.anonymous_threads = options.anonymous_threads ? options.anonymous_threads
                                                       : std::max<size_t>(1, http.connection_threads / 4);
    http.anonymous_queue_limit = options.anonymous_queue_limit;
    http.anonymous_queue_timeout = options.anonymous_queue_timeout;
    http.max_connections = options.max_connections;
    http.head_timeout = options.head_timeout;
    http.read_timeout = options.read_timeout;
    http.thread_idle_exit = options.thread_idle_exit;
    http.clock = options.clock;
    detail::HttpServer server(router, http);

    util::log::info(kLogTarget, "IPC server listening on 127.0.0.1:" + std::to_string(port), {{"port", port}});

    // The stop token stops the server; a server that ends on its own releases the waiter.
    runtime::CancellationToken served;
    // Index 0 is the external stop token, so only that token requests a stop. The served token
    // merely lets the thread exit once serve has returned.
    auto stopper = runtime::spawn_task("ipc-stop", [&server, stop, served] {
        if (runtime::wait_any(runtime::WaitOrder::Fixed, {stop, served}) == 0) server.request_stop();
    });
    // Blocks until the server stops; the listener's ownership moves into serve.
    const bool ok = server.serve(std::move(listener));
    // Must come before join, or join would wait for the external stop token even after serving has
    // ended.
    served.cancel();
    stopper.join();
    // A false result from serve becomes an error; a stop by request returns success.
    if (!ok) return util::fail(IpcServerError{util::IoError::custom("the HTTP server stopped accepting connections")});
    return {};
}

}  // namespace dravlin::ipc

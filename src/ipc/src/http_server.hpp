#pragma once
// The HTTP server under the router: cpp-httplib parses requests and writes responses, while the
// connections are ours. Each connection reads through our own stream, which keeps the request
// head exactly as sent (the library decodes header values and drops empty ones, which the token
// check must not see), answers a request without a declared length at once as one without a body,
// bounds every body at the router's limit whether its length is declared or it comes in chunks,
// and closes the connection after a request whose body was left unread. The listening socket is
// bound by the caller.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include <httplib.h>

#include "dravlin/ipc/router.hpp"
#include "dravlin/util/files.hpp"

namespace dravlin::ipc::detail {

struct HttpServerOptions {
    size_t connection_threads = 64;
    std::chrono::seconds read_timeout{5};
    std::chrono::seconds write_timeout{5};
    std::chrono::seconds keep_alive_timeout{5};
    size_t keep_alive_max_requests = 100;
};

class HttpServer : public httplib::Server {
public:
    HttpServer(std::shared_ptr<Router> router, HttpServerOptions options);
    ~HttpServer() override;

    // Serves on the listening socket until request_stop(); false when the server failed.
    bool serve(util::UniqueFd listener);
    // Stops accepting; requests in progress are finished. Safe from any thread, at any time,
    // also before serve() and more than once.
    void request_stop();

private:
    bool process_and_close_socket(socket_t sock) override;
    HandlerResponse pre_route(const httplib::Request& req, httplib::Response& res);
    void answer(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body);

    std::shared_ptr<Router> router_;
    HttpServerOptions options_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> serve_started_{false};
    std::atomic<bool> serving_done_{false};
    std::atomic<bool> stop_called_{false};
};

}  // namespace dravlin::ipc::detail

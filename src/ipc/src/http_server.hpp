#pragma once
// The HTTP server under the router: cpp-httplib parses requests and writes responses, while the
// connections are ours. One thread (the one that calls serve()) accepts connections and reads
// every request head without holding a worker for it: a head must arrive whole within its time
// limit, and a kept-alive connection waits for its next request there too. Only a complete head
// gets a worker, from a pool that starts threads as requests come and lets them go when idle.
//
// A connection that has shown no valid token never takes a place or a worker from one that has:
// it gets one answer and is closed; its request takes a worker only when those who showed the
// token leave one free, and waits for it in a queue bounded in time; and at the connection cap
// such a connection that holds its place for nothing (answered, waiting for the share below, or
// still sending its first head) is closed to make room, never one that showed the token; of those
// still sending their first head, the one that has gone longest without sending a byte goes first,
// and one whose head has begun to arrive is kept while one that has sent nothing can go instead
// (as long as such heads hold less than half the places). When none can go, newcomers wait in the
// listen queue until a place frees, rather than being closed unanswered. Requests that show no
// valid token and declare a body (the only ones that can keep a worker waiting on their sender
// once their head is in) get at most a share of the workers besides, so they never hold them
// all; the share's own queue is bounded in length too. A tokenless /health is not among them, yet
// it has no worker of its own: it waits in the queue until token holders leave a worker free, and
// is closed if none comes within the queue's time limit. A connection that sends its requests
// ahead gives its worker back after each answer while another waits for one. When the server ends
// a connection after an answer, the accepting thread reads away what the peer still sends.
//
// A worker reads through our own stream, which keeps the request head exactly as sent (the
// library decodes header values and drops empty ones, which the token check must not see),
// answers a request without a declared length at once as one without a body, refuses framing
// that two parties could read differently, bounds every body at the router's limit whether its
// length is declared or it comes in chunks, and closes the connection after a request whose body
// was left unread. The listening socket is bound by the caller.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include <httplib.h>

#include "dravlin/ipc/router.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/util/files.hpp"

namespace dravlin::ipc::detail {

class ConnStream;

struct HttpServerOptions {
    // Requests served at once.
    size_t connection_threads = 64;
    // Of those, at most this many serve requests that showed no valid token and declared a body.
    size_t anonymous_threads = 16;
    // The whole request head, from its first byte.
    std::chrono::milliseconds head_timeout{10000};
    // One wait for more of a body; also the whole time given to reading away a body that the
    // route did not want.
    std::chrono::milliseconds read_timeout{5000};
    std::chrono::milliseconds write_timeout{5000};
    // How long a connection may wait for its next request.
    std::chrono::milliseconds keep_alive_timeout{5000};
    size_t keep_alive_max_requests = 100;
    // Requests of that share waiting for a worker; beyond it the one that has waited longest is
    // closed.
    size_t anonymous_queue_limit = 64;
    // A request without a valid token that has waited this long for a worker is closed.
    std::chrono::milliseconds anonymous_queue_timeout{10000};
    // Connections open at once. A new one beyond it takes the place of a connection that has shown
    // no valid token and holds its place for nothing (closing after its answer, waiting for the
    // share, or still sending its first head); while there is none it waits to be taken.
    size_t max_connections = 256;
    // A worker thread idle this long ends.
    std::chrono::milliseconds thread_idle_exit{10000};
    // The clock of the accepting thread's limits (a first head's grace, a head's, the wait for the
    // next request, lingering, the queue's wait); empty: the steady clock. One moved by hand wakes
    // the accepting thread.
    runtime::TimeSource clock;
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
    struct Gate;
    struct Conn;
    struct Loop;
    // What a complete request head shows.
    struct HeadKind {
        bool valid_token = false;
        bool anonymous = false;  // no valid token and a body announced: served in the share
    };

    HandlerResponse pre_route(const httplib::Request& req, httplib::Response& res);
    void answer(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body);
    // One request of a connection whose head has arrived, read through `stream`; true when the
    // connection may wait for its next request.
    bool serve_request(Conn& conn, ConnStream& stream);
    // The connection's requests as long as they follow at once, belong to the same share and no
    // other connection waits for a worker; true when the connection goes back to the accepting
    // thread, to wait for its next request or to be read away before it closes.
    bool serve_connection(Conn& conn);
    // The kind of the complete head at the start of `pending`.
    HeadKind head_kind(std::string_view pending) const;

    std::shared_ptr<Router> router_;
    HttpServerOptions options_;
    std::unique_ptr<Gate> gate_;
};

}  // namespace dravlin::ipc::detail

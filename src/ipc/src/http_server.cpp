#include "http_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conn_stream.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/pool.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/log.hpp"
#include "log_target.hpp"
#include "request_adapter.hpp"

namespace dravlin::ipc::detail {

namespace {

using std::chrono::milliseconds;

// When the server ends a connection after an answer, what the peer still sends (a body left
// unread, requests sent ahead) is read and dropped by the accepting thread for this long before the
// socket closes, so that its pending bytes do not turn the close into a reset that could discard
// the answer before the peer reads it.
constexpr milliseconds kLingerTime{2000};
constexpr size_t kLingerBytes = 8 * 1024 * 1024;
// Connections taken from the listener in one pass, and the pause after the process ran out of
// descriptors.
constexpr size_t kAcceptBurst = 64;
constexpr milliseconds kAcceptPause{100};
// How long a worker waits for the next request of a kept-alive connection before handing the
// connection back to wait without a thread: long enough for a client that sends as soon as it
// has read the answer, short enough that no one holds a worker by waiting. A worker that another
// connection waits for does not wait at all.
constexpr milliseconds kNextRequestGrace{5};
// At the connection cap, a connection still without its first head keeps its place this long
// (from when it was taken, or from the first byte of its head) before a newcomer can take it: a
// client sends its head as soon as it has connected, and this covers a client thread that does not
// run at once in between (a head already sent is seen before the connection is closed). It is
// short because under a flood of connections that send nothing, each place turns over at most once
// in this time and every newcomer waits its turn.
constexpr milliseconds kFirstHeadGrace{5};
constexpr std::string_view kHeadTimeoutAnswer =
    "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A request being served: its connection's stream, and whether the connection closes after it.
struct RequestInProgress {
    ConnStream* stream = nullptr;
    bool close_after = false;
};

// The request this thread is serving (the library calls our handlers on the thread that runs the
// request).
thread_local RequestInProgress* request_in_progress = nullptr;

// The connection of `conns` accepted first among those for which `pick` holds.
template <class Conns, class Pick>
auto oldest_where(Conns& conns, Pick pick) {
    auto oldest = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it)
        if (pick(**it) && (oldest == conns.end() || (*it)->serial < (*oldest)->serial)) oldest = it;
    return oldest;
}

}  // namespace

// A connection between requests, or with a request whose head has arrived.
struct HttpServer::Conn {
    util::UniqueFd fd;
    std::string pending;  // received and not yet consumed: the (start of the) next request
    // When the connection began waiting for its next request, or, once bytes of its head came,
    // when the first of them came.
    Clock::time_point since;
    // When bytes of it last came, or, before any, when it began waiting for them: at the cap, the
    // connection that has gone longest without sending a byte gives up its place first.
    Clock::time_point heard;
    bool head_begun = false;
    // Answered for the last time: what the peer still sends is read away until it closes.
    bool closing = false;
    size_t dropped = 0;  // bytes read away
    size_t requests_left = 0;
    // The request at hand showed no valid token and declared a body: served in that share.
    bool anonymous = false;
    // Whether a whole head of this connection came, and whether one showed a valid token. A
    // connection that never showed one gets one answer, takes a worker only when none of those
    // who showed one needs it, and is the first to go at the cap; one that showed it is never
    // closed to make room.
    bool head_shown = false;
    bool token_shown = false;
    uint64_t serial = 0;          // order of acceptance
    Clock::time_point queued_at;  // when it began waiting for a worker

    ~Conn() { close(); }
    void close() {
        if (fd.valid()) ::shutdown(fd.get(), SHUT_RDWR);
        fd.reset();
    }
};

// What the accepting thread and the workers share.
struct HttpServer::Gate {
    std::mutex mu;
    std::vector<std::shared_ptr<Conn>> returned;  // back from a worker, to wait for the next request
    size_t busy = 0;                              // connections with a worker
    size_t anonymous_busy = 0;
    std::atomic<bool> stop{false};
    util::UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::unique_ptr<runtime::BlockingPool> workers;

    void notify() {
        uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    }
    void drain_wake() {
        uint64_t n;
        (void)!::read(wake.get(), &n, sizeof n);
    }
};

HttpServer::HttpServer(std::shared_ptr<Router> router, HttpServerOptions options)
    : router_(std::move(router)), options_(options), gate_(std::make_unique<Gate>()) {
    options_.connection_threads = std::max<size_t>(1, options_.connection_threads);
    options_.anonymous_threads = std::clamp<size_t>(options_.anonymous_threads, 1, options_.connection_threads);
    options_.keep_alive_max_requests = std::max<size_t>(1, options_.keep_alive_max_requests);
    options_.anonymous_queue_limit = std::max<size_t>(1, options_.anonymous_queue_limit);
    options_.max_connections = std::max(options_.max_connections, options_.connection_threads);
    gate_->workers = std::make_unique<runtime::BlockingPool>(
        "ipc-conn", options_.connection_threads, std::max(milliseconds(1), options_.thread_idle_exit));
    set_payload_max_length(kBodyLimit);

    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return pre_route(req, res); });
    auto with_body = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        answer(req, res, &reader);
    };
    Post("/", with_body);
    Put("/", with_body);
    Patch("/", with_body);
    Delete("/", with_body);
    // Whatever escapes our own layers becomes the uniform error body; its text never reaches a
    // header.
    set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        util::log::log_task_failure(kLogTarget, "ipc-server", error, util::log::AfterFailure::GoesOn);
        res.status = 500;
        res.headers.clear();
        res.set_content(R"({"error":"internal server error"})", std::string(kJsonContentType));
        res.set_header("Connection", "close");
        if (request_in_progress) request_in_progress->close_after = true;
    });
}

HttpServer::~HttpServer() = default;

httplib::Server::HandlerResponse HttpServer::pre_route(const httplib::Request& req, httplib::Response& res) {
    RequestInProgress* conn = request_in_progress;
    if (!conn) throw std::logic_error("request outside a connection");
    // A body whose extent two readers could see differently is refused before anything reads it,
    // and the connection ends: what follows on it cannot be told apart from the body.
    if (!framing_is_sound(head_fields(conn->stream->head()))) {
        conn->close_after = true;
        res.status = 400;
        res.set_header("Connection", "close");
        return HandlerResponse::Handled;
    }
    // Our answers are whole bodies; a Range header changes nothing.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (is_body_method(req.method) && declares_body(req)) {
        // The library hands such a request, with a reader of its body, to the handlers of "/";
        // the router works from the target as sent, so the decoded path no longer matters.
        const_cast<httplib::Request&>(req).path = "/";
        return HandlerResponse::Unhandled;
    }
    answer(req, res, nullptr);
    return HandlerResponse::Handled;
}

void HttpServer::answer(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body) {
    RequestInProgress* conn = request_in_progress;
    if (!conn) throw std::logic_error("request outside a connection");
    HttpIncoming incoming(req, *conn->stream, body);
    Reply reply = router_->handle(incoming);
    if (!incoming.settle_body(options_.read_timeout)) conn->close_after = true;
    write_reply(reply, res);
    if (conn->close_after) res.set_header("Connection", "close");
}

bool HttpServer::serve_request(Conn& c, ConnStream& stream) {
    RequestInProgress conn{&stream};
    request_in_progress = &conn;
    stream.begin_request();
    bool closed_by_peer = false;
    // A connection that has shown no valid token gets this one answer (which says so) and keeps
    // no place between requests: the desktop application always sends the token, and a probe of
    // /health asks once.
    const bool last = c.requests_left <= 1 || !c.token_shown;
    bool ok = process_request(stream, last, closed_by_peer, nullptr);
    ok = stream.flush() && ok;
    request_in_progress = nullptr;
    if (c.requests_left > 0) --c.requests_left;
    if (ok && !closed_by_peer && !conn.close_after && !stream.failed() && !last) return true;

    // Unless the peer asked for the end, it may still be sending: the accepting thread reads that
    // away before the socket closes, so that no worker waits on it.
    if (!closed_by_peer && !stream.failed()) {
        ::shutdown(c.fd.get(), SHUT_WR);
        c.closing = true;
    }
    return false;
}

HttpServer::HeadKind HttpServer::head_kind(std::string_view pending) const {
    const auto fields = head_fields(pending.substr(0, head_end(pending, 0)));
    const bool valid_token = router_->shows_valid_token(first_field(fields, kTokenHeader));
    return HeadKind{valid_token, mentions_body(fields) && !valid_token};
}

bool HttpServer::serve_connection(Conn& c) {
    ConnStream stream(c.fd.get(), std::move(c.pending), options_.read_timeout, options_.write_timeout);
    for (;;) {
        if (!serve_request(c, stream)) return c.closing;
        // A client that sends its next request as soon as it has read the answer is served on,
        // here, unless another connection waits for a worker; a head that does not come whole at
        // once, one of the other share, or one that must wait its turn goes back through the
        // accepting thread, with what came of it.
        if (gate_->stop || gate_->workers->queued() > 0 || !stream.next_head_within(kNextRequestGrace)) {
            c.pending = stream.take_unread();
            return true;
        }
        const HeadKind next = head_kind(stream.unread());
        if (next.anonymous != c.anonymous) {
            c.pending = stream.take_unread();
            return true;
        }
        c.head_shown = true;
        c.token_shown = c.token_shown || next.valid_token;
    }
}

// The accepting thread's state while it serves, and one method per step of its loop.
struct HttpServer::Loop {
    HttpServer& server;
    Gate& gate;
    const HttpServerOptions& options;
    util::UniqueFd listener;

    // Reading a head, idle between requests, or closing.
    std::vector<std::shared_ptr<Conn>> waiting;
    // Complete heads waiting for a worker, in order of arrival: those of connections that have
    // shown no valid token, and those of the share for requests that declared a body without one.
    std::deque<std::shared_ptr<Conn>> worker_queue;
    std::optional<Clock::time_point> accept_paused_until;
    std::vector<pollfd> fds;  // the wake-up, the listener, then one per waiting connection
    int ready = 0;            // what the last poll returned
    bool stopping = false;
    bool accepting = false;
    Clock::time_point now;
    uint64_t next_serial = 0;

    Loop(HttpServer& s, util::UniqueFd l) : server(s), gate(*s.gate_), options(s.options_), listener(std::move(l)) {}

    // False when the server failed.
    bool run();

    // Connections back from a worker wait for their next request or are read away; queued ones
    // get the workers they may take, and those that waited too long for one are closed. True when
    // the server has stopped and nothing is left to finish.
    bool take_returned();
    // Waits for the wake-up, new connections, head bytes, or the nearest time limit; false when
    // the wait itself failed.
    bool wait_for_events();
    // Reads what came of the heads, and reads away what closing connections still get; a
    // connection closed by its peer, or whose head, idle or closing time ran out, ends.
    void read_heads();
    void accept_new();
    // A connection whose head is complete: a token holder's request to a worker, any other to
    // the queue for one.
    void place(std::shared_ptr<Conn> c);
    // Queued requests that may take a worker now get one, in order of arrival.
    void start_queued();
    // Whether the queued request of `c` may take a worker, with `busy` connections served, of
    // which `anonymous_busy` in the share: a connection that has shown no valid token only when
    // the workers are not all taken (by requests queued for them too), a request of the share only
    // while it has room.
    bool may_take_worker(const Conn& c, size_t busy, size_t anonymous_busy) const {
        if (c.anonymous && anonymous_busy >= options.anonymous_threads) return false;
        return c.token_shown || busy < options.connection_threads;
    }
    // At the connection cap, a place is given up only by a connection that has shown no valid
    // token and holds it for nothing now: closing after its answer, waiting for the share of
    // requests that declared a body (in that order, the oldest of a kind first), or still sending
    // its first head (which may yet show the token) once it may go (may_go_from); of those, the one
    // that has gone longest without sending a byte, so that a client whose head is still arriving
    // outlives those that have gone quiet. One still sending its first head is looked at once more
    // before it is closed: one whose bytes have just come is read on the next pass instead. A
    // connection that showed the token is never closed for a newcomer, nor one whose request is
    // answered in its turn; when none can go, newcomers wait in the listen queue until a place
    // frees. Closes the one that can go when `close`; false when there is none.
    bool free_place(bool close);
    // Whether heads under way (part of a first head has come, not all) are kept from newcomers for
    // now, however long their senders pause between pieces: while a connection that has sent
    // nothing at all is open to go in their stead, and as long as they hold less than half the
    // places, so that connections that stop halfway through a head, beside ones that send nothing,
    // still leave at least half the places turning over at the pace of the latter.
    bool sparing_heads_under_way() const;
    // From when `c` may give up its place for a newcomer, if it may at all: a connection without
    // the token still sending its first head, once its grace is over, unless it is a head under
    // way while `spare_heads` (sparing_heads_under_way()).
    std::optional<Clock::time_point> may_go_from(const Conn& c, bool spare_heads) const {
        if (c.token_shown || c.head_shown || (spare_heads && c.head_begun)) return std::nullopt;
        return c.since + kFirstHeadGrace;
    }
    // Whether a newcomer can be taken now.
    bool has_room() { return open_count() < options.max_connections || free_place(false); }

    Clock::time_point limit_of(const Conn& c) const {
        if (c.closing) return c.since + kLingerTime;
        return c.since + (c.head_begun ? options.head_timeout : options.keep_alive_timeout);
    }
    // Places the connection once the head at the start of its pending bytes is complete, and
    // closes it unanswered once that head is over the limit; true when either happened.
    bool place_or_refuse(std::shared_ptr<Conn>& c, size_t searched_from);
    void submit(std::shared_ptr<Conn> c);
    // Connections open, wherever they are: each holds a descriptor.
    size_t open_count() {
        std::lock_guard lk(gate.mu);
        return waiting.size() + worker_queue.size() + gate.busy + gate.returned.size();
    }
};

bool HttpServer::Loop::run() {
    for (;;) {
        stopping = gate.stop.load();
        if (stopping && listener.valid()) listener.reset();  // new connections are refused from now on
        if (take_returned()) break;
        if (!wait_for_events()) return false;
        read_heads();
        if (accepting && ready > 0 && fds[1].revents) accept_new();
    }
    gate.workers->shutdown();
    return true;
}

bool HttpServer::Loop::take_returned() {
    std::vector<std::shared_ptr<Conn>> back;
    {
        std::lock_guard lk(gate.mu);
        back.swap(gate.returned);
    }
    now = options.clock();
    for (auto& c : back) {
        c->since = now;
        c->heard = now;
        if (c->closing) {
            waiting.push_back(std::move(c));
            continue;
        }
        if (stopping) continue;  // closed: only requests already under way are finished
        c->head_begun = !c->pending.empty();
        if (!place_or_refuse(c, 0)) waiting.push_back(std::move(c));
    }
    start_queued();
    // Queued in order of arrival: the front is the first to run out of time.
    while (!worker_queue.empty() && now >= worker_queue.front()->queued_at + options.anonymous_queue_timeout)
        worker_queue.pop_front();
    if (!stopping) return false;
    // Idle connections end; a head already begun may still arrive and be answered, and a closing
    // connection is still read away.
    std::erase_if(waiting, [](const std::shared_ptr<Conn>& c) { return !c->head_begun && !c->closing; });
    std::lock_guard lk(gate.mu);
    return waiting.empty() && worker_queue.empty() && gate.busy == 0 && gate.returned.empty();
}

bool HttpServer::Loop::wait_for_events() {
    fds.clear();
    fds.push_back({gate.wake.get(), POLLIN, 0});
    const bool room = has_room();
    const bool spare_heads = !room && sparing_heads_under_way();
    accepting = listener.valid() && (!accept_paused_until || now >= *accept_paused_until) && room;
    if (accepting) accept_paused_until.reset();
    fds.push_back({accepting ? listener.get() : -1, POLLIN, 0});
    std::optional<Clock::time_point> next;
    for (const auto& c : waiting) {
        fds.push_back({c->fd.get(), POLLIN, 0});
        auto limit = limit_of(*c);
        // While newcomers wait for a place, one still sending its first head gives up its own
        // once it may.
        if (auto go = room ? std::nullopt : may_go_from(*c, spare_heads)) limit = std::min(limit, *go);
        if (!next || limit < *next) next = limit;
    }
    if (!worker_queue.empty()) {
        auto limit = worker_queue.front()->queued_at + options.anonymous_queue_timeout;
        if (!next || limit < *next) next = limit;
    }
    if (accept_paused_until && (!next || *accept_paused_until < *next)) next = accept_paused_until;
    const auto left = next ? std::max(milliseconds(0), std::chrono::ceil<milliseconds>(*next - options.clock()))
                           : milliseconds(-1);
    const int timeout = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) return false;
    now = options.clock();
    if (ready > 0 && fds[0].revents) gate.drain_wake();
    return true;
}

void HttpServer::Loop::read_heads() {
    std::vector<std::shared_ptr<Conn>> still;
    still.reserve(waiting.size());
    char buf[kReadBufferSize];
    for (size_t i = 0; i < waiting.size(); ++i) {
        auto& c = waiting[i];
        if (ready > 0 && fds[i + 2].revents) {
            ssize_t n = ::recv(c->fd.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) continue;  // closed
            if (n > 0 && c->closing) {
                c->dropped += static_cast<size_t>(n);
                if (c->dropped >= kLingerBytes) continue;
            } else if (n > 0) {
                const size_t before = c->pending.size();
                c->pending.append(buf, static_cast<size_t>(n));
                c->heard = now;
                if (!c->head_begun) {
                    c->head_begun = true;
                    c->since = now;
                }
                if (place_or_refuse(c, before)) continue;
            }
        }
        if (now >= limit_of(*c)) {
            // A head that did not arrive whole in time is told so; an idle or closing connection
            // just ends. What came of the head is read away first, so that the close does not
            // become a reset that could take the answer with it.
            if (c->head_begun && !c->closing) {
                for (int k = 0; k < 4 && ::recv(c->fd.get(), buf, sizeof buf, MSG_DONTWAIT) > 0; ++k) {
                }
                (void)!::send(c->fd.get(), kHeadTimeoutAnswer.data(), kHeadTimeoutAnswer.size(),
                              MSG_DONTWAIT | MSG_NOSIGNAL);
            }
            continue;
        }
        still.push_back(std::move(c));
    }
    waiting.swap(still);
}

void HttpServer::Loop::accept_new() {
    for (size_t k = 0; k < kAcceptBurst; ++k) {
        const bool full = open_count() >= options.max_connections;
        // A place is made only for a newcomer known to be there, the one the listener showed for
        // this pass: once the burst has taken the last place, any more wait for the next pass.
        if (full && (k > 0 || !free_place(true))) break;
        int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                accept_paused_until = now + kAcceptPause;
            break;
        }
        auto c = std::make_shared<Conn>();
        c->fd = util::UniqueFd(fd);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Its grace starts now, not when the loop last woke.
        now = options.clock();
        c->since = now;
        c->heard = now;
        c->requests_left = options.keep_alive_max_requests;
        c->serial = next_serial++;
        waiting.push_back(std::move(c));
        // At the cap, heads are read before the next connection comes in, so that one that sent
        // its head at once is placed before anything newer can make room by closing it.
        if (full) break;
    }
}

void HttpServer::Loop::place(std::shared_ptr<Conn> c) {
    const HeadKind kind = server.head_kind(c->pending);
    c->anonymous = kind.anonymous;
    c->head_shown = true;
    c->token_shown = c->token_shown || kind.valid_token;
    if (c->token_shown && !c->anonymous) {
        submit(std::move(c));
        return;
    }
    // The share's queue, when full, makes room by closing its request that has waited longest.
    if (c->anonymous &&
        static_cast<size_t>(std::ranges::count_if(worker_queue, &Conn::anonymous)) >= options.anonymous_queue_limit)
        worker_queue.erase(std::ranges::find_if(worker_queue, &Conn::anonymous));
    c->queued_at = now;
    worker_queue.push_back(std::move(c));
    start_queued();
}

void HttpServer::Loop::start_queued() {
    if (worker_queue.empty()) return;
    size_t busy = 0;
    size_t anonymous_busy = 0;
    {
        std::lock_guard lk(gate.mu);
        busy = gate.busy;
        anonymous_busy = gate.anonymous_busy;
    }
    for (auto it = worker_queue.begin(); it != worker_queue.end();) {
        if (!may_take_worker(**it, busy, anonymous_busy)) {
            ++it;
            continue;
        }
        ++busy;
        if ((*it)->anonymous) ++anonymous_busy;
        submit(std::move(*it));
        it = worker_queue.erase(it);
    }
}

bool HttpServer::Loop::free_place(bool close) {
    // The oldest connection, waiting or queued, for which `pick` holds; closed when `close`.
    auto oldest = [this, close](auto pick) {
        auto in_waiting = oldest_where(waiting, pick);
        auto in_queue = oldest_where(worker_queue, pick);
        if (in_queue != worker_queue.end() &&
            (in_waiting == waiting.end() || (*in_queue)->serial < (*in_waiting)->serial)) {
            if (close) worker_queue.erase(in_queue);
            return true;
        }
        if (in_waiting == waiting.end()) return false;
        if (close) waiting.erase(in_waiting);
        return true;
    };
    const auto answered = [](const Conn& c) { return !c.token_shown && c.closing; };
    const auto waits_for_share = [](const Conn& c) {
        return !c.token_shown && c.head_shown && c.anonymous && !c.closing;
    };
    if (oldest(answered) || oldest(waits_for_share)) return true;
    // Only waiting connections are still sending their first head.
    const bool spare_heads = sparing_heads_under_way();
    auto late = waiting.end();
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        const Conn& c = **it;
        const auto go = may_go_from(c, spare_heads);
        if (!go || now < *go) continue;
        if (late == waiting.end() || std::pair(c.heard, c.serial) < std::pair((*late)->heard, (*late)->serial))
            late = it;
    }
    if (late == waiting.end()) return false;
    if (close) {
        char byte;
        if (::recv((*late)->fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return false;
        waiting.erase(late);
    }
    return true;
}

bool HttpServer::Loop::sparing_heads_under_way() const {
    size_t under_way = 0;
    bool silent = false;
    for (const auto& c : waiting) {
        if (c->token_shown || c->head_shown) continue;
        if (c->head_begun) ++under_way;
        else silent = true;
    }
    return silent && 2 * under_way < options.max_connections;
}

bool HttpServer::Loop::place_or_refuse(std::shared_ptr<Conn>& c, size_t searched_from) {
    const size_t end = head_end(c->pending, searched_from);
    if (end == std::string::npos ? c->pending.size() > kMaxHeadSize : end > kMaxHeadSize) {
        c.reset();  // a head beyond the limit: closed without an answer
        return true;
    }
    if (end == std::string::npos) return false;
    place(std::move(c));
    return true;
}

void HttpServer::Loop::submit(std::shared_ptr<Conn> c) {
    {
        std::lock_guard lk(gate.mu);
        ++gate.busy;
        if (c->anonymous) ++gate.anonymous_busy;
    }
    (void)gate.workers->submit([&server = server, c]() mutable {
        bool keep = false;
        try {
            keep = server.serve_connection(*c);
        } catch (...) {
            // The connection is dropped; the server goes on, and says why.
            util::log::log_task_failure(kLogTarget, "ipc-connection", std::current_exception(),
                                        util::log::AfterFailure::GoesOn);
            keep = false;
        }
        Gate& g = *server.gate_;
        {
            std::lock_guard lk(g.mu);
            --g.busy;
            if (c->anonymous) --g.anonymous_busy;
            // Handed over whole, or closed, while it still counts as open: the accepting thread
            // never sees more open connections than it counts.
            if (keep && (c->closing || !g.stop)) g.returned.push_back(std::move(c));
            else c->close();
        }
        g.notify();
    });
}

bool HttpServer::serve(util::UniqueFd listener) {
    if (!gate_->wake.valid()) return false;
    if (int fl = ::fcntl(listener.get(), F_GETFL); fl < 0 || ::fcntl(listener.get(), F_SETFL, fl | O_NONBLOCK) != 0)
        return false;
    // A clock moved by hand wakes the accepting thread, whose limits may have come with the move.
    runtime::CancellationToken served;
    runtime::Task clock_waker;
    if (options_.clock.changes())
        clock_waker = runtime::spawn_task("ipc-clock", [this, served] {
            for (;;) {
                const runtime::TimePoint seen = options_.clock();
                const size_t woken = runtime::wait_any(runtime::WaitOrder::Fixed,
                                                       {served, runtime::at_time(options_.clock, seen + Clock::duration(1))});
                if (woken == 0) return;
                gate_->notify();
            }
        });
    const bool ok = Loop(*this, std::move(listener)).run();
    served.cancel();
    (void)clock_waker.join();
    return ok;
}

void HttpServer::request_stop() {
    gate_->stop = true;
    gate_->notify();
}

}  // namespace dravlin::ipc::detail

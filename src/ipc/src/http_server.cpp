#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "dravlin/util/log.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::ipc::detail {

namespace {

using Clock = runtime::SteadyClock;
using std::chrono::milliseconds;

constexpr size_t kReadBufferSize = 16 * 1024;
constexpr size_t kWriteFlushSize = 64 * 1024;
// A request head beyond this is refused; the library itself bounds only each line.
constexpr size_t kMaxHeadSize = 64 * 1024;
// After a request whose body was left unread, what the peer still sends is read and dropped for
// this long before the socket closes, so that its pending bytes do not turn the close into a reset
// that could discard the answer before the peer reads it.
constexpr milliseconds kLingerTime{2000};
constexpr size_t kLingerBytes = 8 * 1024 * 1024;
constexpr milliseconds kStopPollSlice{50};

int poll_one(int fd, short events, milliseconds timeout) {
    pollfd p{fd, events, 0};
    for (;;) {
        int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, timeout.count())));
        if (rc < 0 && errno == EINTR) continue;
        return rc;
    }
}

// One connection's byte stream: buffered reads that keep the request head as sent, writes
// gathered into one send per answer, and an optional deadline for reading a body.
class ConnStream final : public httplib::Stream {
public:
    ConnStream(int fd, milliseconds read_timeout, milliseconds write_timeout)
        : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout), rbuf_(kReadBufferSize) {}

    bool is_readable() const override {
        if (rpos_ < rlen_) return true;
        if (!self().flush()) return false;
        return self().wait_readable();
    }
    bool is_writable() const override { return !failed_ && poll_one(fd_, POLLOUT, write_timeout_) > 0; }

    ssize_t read(char* ptr, size_t size) override {
        if (failed_) return -1;
        if (rpos_ >= rlen_) {
            if (!flush() || !wait_readable()) return -1;
            ssize_t n;
            do {
                n = ::recv(fd_, rbuf_.data(), rbuf_.size(), 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            rpos_ = 0;
            rlen_ = static_cast<size_t>(n);
        }
        size_t k = std::min(size, rlen_ - rpos_);
        std::memcpy(ptr, rbuf_.data() + rpos_, k);
        rpos_ += k;
        if (capturing_ && !capture(ptr, k)) {
            failed_ = true;
            return -1;
        }
        return static_cast<ssize_t>(k);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (failed_) return -1;
        out_.append(ptr, size);
        if (out_.size() >= kWriteFlushSize && !flush()) return -1;
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    socket_t socket() const override { return fd_; }

    // Sends what was written so far.
    bool flush() {
        size_t off = 0;
        while (off < out_.size() && !failed_) {
            if (poll_one(fd_, POLLOUT, write_timeout_) <= 0) {
                failed_ = true;
                break;
            }
            ssize_t n = ::send(fd_, out_.data() + off, out_.size() - off, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                failed_ = true;
                break;
            }
            off += static_cast<size_t>(n);
        }
        out_.clear();
        return !failed_;
    }

    // Waits for the next request of a kept-alive connection; false at the idle timeout, when
    // `stopping` says so, or when the connection broke.
    template <class Stopping>
    bool wait_for_request(milliseconds idle, Stopping stopping) {
        if (rpos_ < rlen_) return true;
        const auto end = Clock::now() + idle;
        while (!failed_ && !stopping()) {
            auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
            if (left.count() <= 0) return false;
            int rc = poll_one(fd_, POLLIN, std::min(left, kStopPollSlice));
            if (rc < 0) return false;
            if (rc > 0) return true;
        }
        return false;
    }

    void begin_request() {
        head_.clear();
        capturing_ = true;
        deadline_.reset();
        timed_out_ = false;
    }
    const std::string& head() const { return head_; }

    void set_deadline(std::optional<Clock::time_point> d) { deadline_ = d; }
    bool timed_out() const { return timed_out_; }
    bool failed() const { return failed_; }
    bool has_buffered_input() const { return rpos_ < rlen_; }

private:
    ConnStream& self() const { return const_cast<ConnStream&>(*this); }

    bool wait_readable() {
        milliseconds wait = read_timeout_;
        if (deadline_) {
            auto left = std::chrono::duration_cast<milliseconds>(*deadline_ - Clock::now());
            if (left.count() <= 0) {
                timed_out_ = true;
                return false;
            }
            if (left < wait) wait = left;
        }
        int rc = poll_one(fd_, POLLIN, wait);
        if (rc == 0 && deadline_ && Clock::now() >= *deadline_) timed_out_ = true;
        return rc > 0;
    }

    // Keeps the head up to and including the blank line that ends it.
    bool capture(const char* p, size_t n) {
        for (size_t i = 0; i < n && capturing_; ++i) {
            head_.push_back(p[i]);
            if (head_.size() > kMaxHeadSize) return false;
            if (head_.size() >= 3 && head_.compare(head_.size() - 3, 3, "\n\r\n") == 0) capturing_ = false;
        }
        return true;
    }

    void address(bool remote, std::string& ip, int& port) const {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int rc = remote ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len)
                        : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        ip.clear();
        port = -1;
        if (rc != 0 || ss.ss_family != AF_INET) return;
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        char buf[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) ip = buf;
        port = ntohs(in->sin_port);
    }

    int fd_;
    milliseconds read_timeout_;
    milliseconds write_timeout_;
    std::vector<char> rbuf_;
    size_t rpos_ = 0;
    size_t rlen_ = 0;
    std::string out_;
    std::string head_;
    bool capturing_ = false;
    std::optional<Clock::time_point> deadline_;
    bool timed_out_ = false;
    bool failed_ = false;
};

struct Connection {
    ConnStream* stream = nullptr;
    bool close_after = false;
};

// The connection whose request this thread is serving (the library calls our handlers on the
// thread that runs the connection).
thread_local Connection* tls_connection = nullptr;

bool is_body_method(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

bool is_chunked(const httplib::Request& req) {
    return util::iequals_ascii(req.get_header_value("Transfer-Encoding"), "chunked");
}

// Whether the library will see a body: chunked, or a declared length above zero. A request that
// declares neither has none (it is not read until the peer closes).
bool declares_body(const httplib::Request& req) {
    return is_chunked(req) || (req.has_header("Content-Length") && req.get_header_value<uint64_t>("Content-Length") > 0);
}

// The request as the router sees it, its headers read from the head exactly as sent.
class HttpIncoming final : public IncomingRequest {
public:
    HttpIncoming(const httplib::Request& req, ConnStream& stream, const httplib::ContentReader* reader)
        : req_(req), stream_(stream), reader_(reader) {
        parse_head(stream.head());
    }

    std::string_view method() const override { return req_.method; }
    std::string_view target() const override { return req_.target; }

    std::optional<std::string_view> header(std::string_view name) const override {
        for (const auto& [n, v] : headers_)
            if (util::iequals_ascii(n, name)) return v;
        return std::nullopt;
    }

    std::optional<uint64_t> content_length() const override {
        if (is_chunked(req_) || !req_.has_header("Content-Length")) return std::nullopt;
        return req_.get_header_value<uint64_t>("Content-Length");
    }

    BodyStatus read_body(size_t limit, runtime::TimePoint deadline, std::string& out) override {
        out.clear();
        if (!declares_body(req_)) return BodyStatus::Ok;
        body_touched_ = true;
        auto declared = content_length();
        if (declared && *declared > limit) return BodyStatus::TooLarge;
        if (!reader_) return BodyStatus::Failed;
        bool too_large = false;
        stream_.set_deadline(deadline);
        bool ok = (*reader_)([&](const char* data, size_t n) {
            if (out.size() + n > limit) {
                too_large = true;
                return false;
            }
            out.append(data, n);
            return true;
        });
        stream_.set_deadline(std::nullopt);
        if (ok) {
            body_complete_ = true;
            return BodyStatus::Ok;
        }
        if (too_large) return BodyStatus::TooLarge;
        return stream_.timed_out() ? BodyStatus::TimedOut : BodyStatus::Failed;
    }

    // After the answer is known: reads and drops a body the route did not want, so that the
    // connection can serve its next request. False when the connection must close instead.
    bool settle_body(milliseconds drain_time) {
        if (!declares_body(req_)) return true;
        if (body_touched_) return body_complete_;
        std::string scratch;
        return read_body(kBodyLimit, Clock::now() + drain_time, scratch) == BodyStatus::Ok;
    }

private:
    void parse_head(const std::string& head) {
        std::string_view rest(head);
        bool first = true;
        while (!rest.empty()) {
            size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            // Lines the library ignores (no CR before the LF) are ignored here too.
            if (line.empty() || line.back() != '\r') continue;
            line.remove_suffix(1);
            if (first) {
                first = false;
                continue;
            }
            if (line.empty()) break;
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            headers_.emplace_back(line.substr(0, colon), value);
        }
    }

    const httplib::Request& req_;
    ConnStream& stream_;
    const httplib::ContentReader* reader_;
    std::vector<std::pair<std::string_view, std::string_view>> headers_;
    bool body_touched_ = false;
    bool body_complete_ = false;
};

void write_reply(const Reply& reply, httplib::Response& res) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (!reply.body.empty() || !reply.content_type.empty()) res.set_content(reply.body, reply.content_type);
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<Router> router, HttpServerOptions options)
    : router_(std::move(router)), options_(options) {
    const size_t threads = std::max<size_t>(1, options_.connection_threads);
    new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    set_read_timeout(options_.read_timeout);
    set_write_timeout(options_.write_timeout);
    set_keep_alive_timeout(options_.keep_alive_timeout.count());
    set_keep_alive_max_count(std::max<size_t>(1, options_.keep_alive_max_requests));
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
        util::log::log_task_failure("dravlin_ipc::server", "ipc-server", error, util::log::AfterFailure::GoesOn);
        res.status = 500;
        res.headers.clear();
        res.set_content(R"({"error":"internal server error"})", std::string(kJsonContentType));
        res.set_header("Connection", "close");
        if (tls_connection) tls_connection->close_after = true;
    });
}

HttpServer::~HttpServer() = default;

httplib::Server::HandlerResponse HttpServer::pre_route(const httplib::Request& req, httplib::Response& res) {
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
    Connection* conn = tls_connection;
    if (!conn) throw std::logic_error("request outside a connection");
    HttpIncoming incoming(req, *conn->stream, body);
    Reply reply = router_->handle(incoming);
    if (!incoming.settle_body(options_.read_timeout)) conn->close_after = true;
    write_reply(reply, res);
    if (conn->close_after) res.set_header("Connection", "close");
}

bool HttpServer::process_and_close_socket(socket_t sock) {
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ConnStream stream(sock, options_.read_timeout, options_.write_timeout);
    Connection conn{&stream};
    tls_connection = &conn;
    size_t left = std::max<size_t>(1, options_.keep_alive_max_requests);
    bool ok = true;
    auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
    while (left > 0 && !stopping()) {
        if (!stream.wait_for_request(options_.keep_alive_timeout, stopping)) break;
        stream.begin_request();
        conn.close_after = false;
        bool closed_by_peer = false;
        ok = process_request(stream, left == 1, closed_by_peer, nullptr);
        ok = stream.flush() && ok;
        if (!ok || closed_by_peer || conn.close_after || stream.failed()) break;
        --left;
    }
    tls_connection = nullptr;

    if (conn.close_after && !stream.failed()) {
        ::shutdown(sock, SHUT_WR);
        const auto end = Clock::now() + kLingerTime;
        std::vector<char> scratch(kReadBufferSize);
        size_t dropped = 0;
        while (dropped < kLingerBytes) {
            auto left_time = std::chrono::duration_cast<milliseconds>(end - Clock::now());
            if (left_time.count() <= 0 || poll_one(sock, POLLIN, left_time) <= 0) break;
            ssize_t n = ::recv(sock, scratch.data(), scratch.size(), 0);
            if (n <= 0) break;
            dropped += static_cast<size_t>(n);
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

bool HttpServer::serve(util::UniqueFd listener) {
    svr_sock_ = listener.release();
    serve_started_ = true;
    bool ok = true;
    if (!stop_requested_) ok = listen_after_bind();
    serving_done_ = true;
    socket_t left = svr_sock_.exchange(INVALID_SOCKET);
    if (left != INVALID_SOCKET) ::close(left);
    return ok;
}

void HttpServer::request_stop() {
    stop_requested_ = true;
    if (!serve_started_) return;  // serve() sees the request before it starts listening
    while (!serving_done_) {
        if (is_running()) {
            if (!stop_called_.exchange(true)) stop();
            return;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
}

}  // namespace dravlin::ipc::detail

/*
 * Runs an httplib server on a free loopback port in its own thread, with each registered method
 * matching every path and sent to one handler. handle() turns a request into a RecordedRequest
 * (query, headers, raw body or multipart parts, form fields) and asks answer_for() for a scripted
 * or routed answer. It then journals the request and waits out any delay or hang. Last, it writes
 * the answer as a whole, cut or streamed body, or drops the connection. Routes, scripts, the
 * journal, the part hook and the hang generation are shared under mu_, and cv_ wakes waiters on
 * each journal entry, on release_hangs() and on stop().
 */
#include "fake_http_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "../test_ports.hpp"

namespace dravlin::test_support {

namespace {

// ASCII-only lowering without locale: bytes outside A-Z, non-ASCII ones included, pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    // Lengths are compared first, so std::equal never reads past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

std::optional<std::string> find_pair(const Pairs& pairs, std::string_view name, bool ignore_case) {
    // The first match in order wins, so a name sent twice yields its earliest value; header()
    // ignores case, query_param() and form_field() do not.
    for (const auto& [key, value] : pairs)
        if (ignore_case ? iequals(key, name) : key == name) return value;
    return std::nullopt;
}

// -1 marks a byte that is no hex digit, which makes decode_component keep a '%' and what follows
// as they stand.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding of a query or form component, "+" standing for a blank.
std::string decode_component(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // '+' becomes a blank as in form encoding, so a literal plus has to arrive as %2B.
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            // Two hex digits give one byte, e.g. "%2F" is 2*16+15 = 47, a '/'; the i += 2 below
            // and the loop's ++i step over the whole escape.
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// "a=1&b=2" in order, decoded.
Pairs parse_pairs(std::string_view text) {
    Pairs out;
    // Empty items are skipped and a name without '=' gets an empty value: "a=1&&b" gives ("a","1")
    // and then ("b",""), the "" between the two ampersands being dropped.
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view item = text.substr(0, amp);
        if (!item.empty()) {
            const auto eq = item.find('=');
            // Name and value are decoded apart, after the split, so an encoded '=' (%3D) inside a
            // value does not split it; with no '=' the whole item is the name.
            out.emplace_back(decode_component(item.substr(0, eq)),
                             eq == std::string_view::npos ? std::string() : decode_component(item.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return out;
}

// Shuts down the server's side of one connection: the socket of this process whose local port is
// `port` and whose peer port is `peer_port`. The library does not hand out its sockets, so it is
// found by its port numbers among the open descriptors (a test-only device: the scan reads other
// threads' descriptors, which ThreadSanitizer reports).
void shutdown_server_socket(uint16_t port, int peer_port) {
    // Each entry of /proc/self/fd names an open descriptor of this process; without that directory
    // nothing is shut down.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor of the directory stream
        // itself.
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
        struct stat st {};
        if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_in local{}, peer{};
        socklen_t len_local = sizeof local, len_peer = sizeof peer;
        // Only connected IPv4 sockets get past here: getpeername fails on the listening socket,
        // which has no peer.
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len_local) != 0 ||
            ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len_peer) != 0 ||
            local.sin_family != AF_INET)
            continue;
        // The local port picks this server's connections and the peer port the one client among
        // them; shutdown rather than close leaves the descriptor to the library while the client
        // sees the connection end.
        if (ntohs(local.sin_port) != port || ntohs(peer.sin_port) != peer_port) continue;
        ::shutdown(static_cast<int>(fd), SHUT_RDWR);
        // One pair of ports names one connection, so the scan ends at the first hit.
        break;
    }
    ::closedir(dir);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const { return find_pair(headers, name, true); }
std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
    return find_pair(query, name, false);
}
std::optional<std::string> RecordedRequest::form_field(std::string_view name) const {
    return find_pair(form, name, false);
}
// The scheme word is matched without case, so "bearer abc" yields "abc"; a header shorter than
// "Bearer " or with another scheme yields no token.
std::optional<std::string> RecordedRequest::bearer() const {
    const auto auth = header("Authorization");
    constexpr std::string_view kPrefix = "Bearer ";
    if (!auth || auth->size() < kPrefix.size() || !iequals(std::string_view(*auth).substr(0, kPrefix.size()), kPrefix))
        return std::nullopt;
    return auth->substr(kPrefix.size());
}

FakeResponse FakeResponse::json(int status, std::string body) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = "application/json";
    return r;
}
// Leaves content_type at the member default, text/plain.
FakeResponse FakeResponse::text(int status, std::string body) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}
FakeResponse FakeResponse::bytes(int status, std::string body, std::string content_type) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}
// The pattern is kept in body; handle() repeats it only because stream is set, and a total of
// nullopt means without end.
FakeResponse FakeResponse::repeated(int status, std::string pattern, std::optional<uint64_t> total,
                                    std::string content_type) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(pattern);
    r.content_type = std::move(content_type);
    r.stream = true;
    r.stream_bytes = total;
    return r;
}
// The setters return *this so they chain onto a factory, e.g. repeated(200,
// "ab").announce_length(n).
FakeResponse& FakeResponse::announce_length(uint64_t length) {
    stream_length = length;
    return *this;
}
FakeResponse FakeResponse::hung() {
    FakeResponse r;
    r.hang = true;
    return r;
}
// Meant for scripts: answer_for() keeps only its delay and hang and takes status and body from the
// route's handler.
FakeResponse FakeResponse::route_default() {
    FakeResponse r;
    r.from_route = true;
    return r;
}
// Status and body are never sent: handle() shuts the connection instead of answering.
FakeResponse FakeResponse::dropped() {
    FakeResponse r;
    r.drop = true;
    return r;
}
FakeResponse& FakeResponse::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}
// A cut_after of 0 still counts as set: the full length is announced and no byte of the body goes
// out.
FakeResponse& FakeResponse::cut(size_t after_bytes) {
    cut_after = after_bytes;
    return *this;
}
FakeResponse& FakeResponse::after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
}

FakeHttpServer::FakeHttpServer() : server_(std::make_unique<httplib::Server>()) {
    // Hung answers hold a worker each; leave plenty for the requests that follow them.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let another
    // listener share the port.
    server_->set_socket_options([](socket_t sock) {
        int one = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    server_->set_keep_alive_max_count(1000);
    // stop() waits for the workers, and a worker waits this long on a client's idle connection.
    server_->set_keep_alive_timeout(1);
    server_->set_read_timeout(std::chrono::seconds(30));
    server_->set_write_timeout(std::chrono::seconds(30));
    // A handler that throws becomes a 500 whose body is the exception's message, or "handler
    // threw" for a non-standard exception, so a test sees it in the reply.
    server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        res.status = 500;
        std::string what = "handler threw";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        res.set_content(what, "text/plain");
    });
    // Bodiless methods get the body httplib has already read; methods that may carry one get a
    // ContentReader, so multipart parts are seen as they arrive and the part hook can run
    // mid-upload.
    auto plain = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); };
    auto with_reader = [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) { handle(req, res, &reader); };
    server_->Get(".*", plain);
    server_->Options(".*", plain);
    server_->Post(".*", with_reader);
    server_->Put(".*", with_reader);
    server_->Patch(".*", with_reader);
    server_->Delete(".*", with_reader);

    // Up to 50 tries: a port found free can be taken before bind_to_port, so a failed bind, or
    // free_port giving 0, just moves on to another candidate.
    for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
        const uint16_t candidate = test_support::free_port("127.0.0.1");
        if (candidate != 0 && server_->bind_to_port("127.0.0.1", candidate)) port_ = candidate;
    }
    if (port_ == 0) throw std::runtime_error("fake HTTP server: no free port on 127.0.0.1");
    // Binding before the thread starts means port_ is set once the constructor returns, while
    // requests may still wait for the accept loop.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only takes effect once the accept loop runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits at most 60 seconds; the constructor returns even if the loop has not started by then.
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() { stop(); }

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeHttpServer::url(std::string_view path) const { return base_url() + std::string(path); }

// Replaces any handler of the same method and path; mu_ lets routes change while requests are
// being served.
void FakeHttpServer::route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lk(mu_);
    exact_[{method, path}] = std::move(handler);
}

void FakeHttpServer::route(const std::string& method, const std::string& path, FakeResponse response) {
    // The response is captured once and each request gets a copy of it, so every request starts
    // from the same answer.
    route(method, path, [response = std::move(response)](const RecordedRequest&) { return response; });
}

void FakeHttpServer::route_regex(const std::string& method, const std::string& pattern, Handler handler) {
    std::lock_guard lk(mu_);
    // The pattern is compiled here, so a bad expression throws std::regex_error at this call; its
    // text is kept as the key script() uses for the route.
    regex_.emplace_back(method, Route{std::regex(pattern), pattern, std::move(handler)});
}

void FakeHttpServer::script(const std::string& method, const std::string& path, std::vector<FakeResponse> responses) {
    std::lock_guard lk(mu_);
    auto& queue = scripts_[{method, path}];
    for (auto& r : responses) queue.push_back(std::move(r));
}

// Returns a copy, so the caller can read it while requests keep arriving.
std::vector<RecordedRequest> FakeHttpServer::journal() const {
    std::lock_guard lk(mu_);
    return journal_;
}

std::vector<RecordedRequest> FakeHttpServer::requests(const std::string& method, const std::string& path) const {
    std::lock_guard lk(mu_);
    std::vector<RecordedRequest> out;
    for (const auto& r : journal_)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

size_t FakeHttpServer::request_count() const {
    std::lock_guard lk(mu_);
    return journal_.size();
}

// Woken by each journal push in handle() and also by release_hangs() and stop(); the predicate is
// checked again on each wake.
bool FakeHttpServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return journal_.size() >= count; });
}

// rec.index is the journal size at push time, so indices start again at 0 after a clear.
void FakeHttpServer::clear_journal() {
    std::lock_guard lk(mu_);
    journal_.clear();
}

// Counts for requests that start after the call; one already in handle() keeps the value it read
// at its start.
void FakeHttpServer::set_keep_bytes(size_t max_bytes) {
    std::lock_guard lk(mu_);
    keep_bytes_ = max_bytes;
}

void FakeHttpServer::set_part_hook(PartHook hook) {
    std::lock_guard lk(mu_);
    part_hook_ = std::move(hook);
}

// A counter rather than a flag: each hung request waits for a change from the generation it saw
// when journaled, so one release frees those already hung and later ones wait for the next.
void FakeHttpServer::release_hangs() {
    {
        std::lock_guard lk(mu_);
        ++release_generation_;
    }
    cv_.notify_all();
}

// stopping_ is set and waiters woken before server_->stop(), so workers blocked in a delay or hang
// return and stop() does not wait on them.
void FakeHttpServer::stop() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

FakeResponse FakeHttpServer::answer_for(RecordedRequest& rec) {
    Handler handler;
    // A scripted "route default" may still delay or hang the route's answer.
    std::optional<FakeResponse> timing;
    {
        std::lock_guard lk(mu_);
        // HEAD falls back to the GET route, as servers answer HEAD like GET without the body.
        for (const std::string& method : {rec.method, std::string(rec.method == "HEAD" ? "GET" : "")}) {
            if (method.empty()) continue;
            const auto key = std::make_pair(method, rec.path);
            // A script entry is used up even when it only carries timing, so each request takes
            // exactly one entry off a non-empty queue.
            if (auto s = scripts_.find(key); s != scripts_.end() && !s->second.empty()) {
                FakeResponse r = std::move(s->second.front());
                s->second.pop_front();
                if (!r.from_route) return r;
                timing = std::move(r);
            }
            // An exact route wins, and regex routes are not tried for this method.
            if (auto e = exact_.find(key); e != exact_.end()) {
                handler = e->second;
                break;
            }
            for (const auto& [route_method, route] : regex_) {
                std::smatch m;
                if (route_method != method || !std::regex_match(rec.path, m, *route.pattern)) continue;
                // captures[0] holds the whole path, the later entries the groups in order.
                rec.captures.assign(m.begin(), m.end());
                // Scripts of a regex route are keyed by its pattern text, not by the concrete path
                // that matched.
                if (auto s = scripts_.find({method, route.key}); s != scripts_.end() && !s->second.empty()) {
                    FakeResponse r = std::move(s->second.front());
                    s->second.pop_front();
                    if (!r.from_route) return r;
                    timing = std::move(r);
                }
                handler = route.handler;
                break;
            }
            // Only the first matching regex route is used; with no handler yet the loop goes on to
            // the GET fallback of a HEAD.
            if (handler) break;
        }
    }
    if (!handler) return FakeResponse::text(404, "no route for " + rec.method + " " + rec.path);
    // The handler runs outside mu_, so it may call route(), script() or journal() without blocking
    // on the non-recursive mutex.
    FakeResponse answer = handler(rec);
    if (timing) {
        // The longer delay wins: a script delay of 500 ms over a handler delay of 100 ms gives 500
        // ms, and either side can turn on the hang.
        answer.delay = std::max(answer.delay, timing->delay);
        answer.hang = answer.hang || timing->hang;
    }
    return answer;
}

void FakeHttpServer::handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    size_t keep;
    PartHook part_hook;
    {
        // The settings are read once under the lock; the body is then read without holding it.
        std::lock_guard lk(mu_);
        keep = keep_bytes_;
        part_hook = part_hook_;
    }
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    // req.path comes without the query, so the query is parsed from the raw target.
    if (const auto q = req.target.find('?'); q != std::string::npos) rec.query = parse_pairs(std::string_view(req.target).substr(q + 1));
    for (const auto& [name, value] : req.headers) rec.headers.emplace_back(name, value);

    // Counts every byte but stores at most keep: with keep 4 and two pieces of 3 bytes, size ends
    // at 6 and 4 bytes are stored; true lets the read go on.
    auto keep_append = [keep](std::string& into, uint64_t& size, const char* data, size_t len) {
        size += len;
        if (into.size() < keep) into.append(data, std::min(len, keep - into.size()));
        return true;
    };
    if (reader) {
        if (req.is_multipart_form_data()) {
            rec.complete = (*reader)(
                [&](const httplib::MultipartFormData& file) {
                    RecordedPart part;
                    part.name = file.name;
                    if (!file.filename.empty()) part.filename = file.filename;
                    part.content_type = file.content_type;
                    rec.parts.push_back(std::move(part));
                    if (part_hook) part_hook(rec, rec.parts.back());
                    return true;
                },
                [&](const char* data, size_t len) {
                    // Data before any part header stops the read, and the request is journaled as
                    // incomplete.
                    if (rec.parts.empty()) return false;
                    return keep_append(rec.parts.back().bytes, rec.parts.back().size, data, len);
                });
        } else {
            rec.complete = (*reader)(
                [&](const char* data, size_t len) { return keep_append(rec.body, rec.body_size, data, len); });
        }
    } else {
        // Without a reader httplib has already read the whole body into req.body.
        rec.body = req.body.substr(0, keep);
        rec.body_size = req.body.size();
    }
    const auto content_type = rec.header("Content-Type").value_or("");
    // Only the media type before ';' is compared, so a charset parameter does not stop form
    // parsing.
    if (iequals(content_type.substr(0, content_type.find(';')), "application/x-www-form-urlencoded"))
        rec.form = parse_pairs(rec.body);

    // The answer is chosen before the request is journaled, so a handler never finds its own
    // request in journal().
    FakeResponse answer = answer_for(rec);
    uint64_t generation;
    {
        std::lock_guard lk(mu_);
        rec.index = journal_.size();
        journal_.push_back(rec);
        // The generation read here decides the hang: a release_hangs() after this point frees this
        // request, one before it does not.
        generation = release_generation_;
    }
    cv_.notify_all();

    {
        std::unique_lock lk(mu_);
        // The delay is cut short only by stop(), not by release_hangs(); a hang starts once the
        // delay is over.
        if (answer.delay.count() > 0) cv_.wait_for(lk, answer.delay, [&] { return stopping_; });
        if (answer.hang) cv_.wait(lk, [&] { return stopping_ || release_generation_ != generation; });
    }

    // drop is checked after the waits, so a dropped answer can also be delayed or hung first.
    if (answer.drop) {
        drop_connection(req);
        res.status = 500;
        return;
    }
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (answer.cut_after) {
        auto body = std::make_shared<std::string>(std::move(answer.body));
        // With a 10-byte body cut after 4, Content-Length says 10, bytes 0 to 3 go out, and the
        // next call at offset 4 returns false.
        const size_t keep = std::min(*answer.cut_after, body->size());
        res.set_content_provider(body->size(), answer.content_type,
                                 [body, keep](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // Returning false makes the library close the connection.
                                     if (offset >= keep) return false;
                                     return sink.write(body->data() + offset, std::min(length, keep - offset));
                                 });
        return;
    }
    if (answer.stream) {
        // One block of the pattern repeated, with one pattern's length to spare: every piece of the
        // body is a slice of it, so sending allocates nothing per piece.
        static constexpr size_t kPiece = 64 * 1024;
        const std::string pattern = answer.body.empty() ? std::string("x") : answer.body;
        auto block = std::make_shared<std::string>();
        while (block->size() < kPiece + pattern.size()) *block += pattern;
        const size_t period = pattern.size();
        const std::optional<uint64_t> total = answer.stream_bytes;
        // The next piece from `offset` on, at most `length` bytes; none once stopping.
        auto piece = [this, block, period, total](size_t offset, size_t length) -> std::optional<std::string_view> {
            {
                std::lock_guard lk(mu_);
                if (stopping_) return std::nullopt;
            }
            size_t n = std::min(length, kPiece);
            // With total 100 and offset 90 the piece is at most 10 bytes; at or past total it is
            // empty.
            if (total) n = static_cast<size_t>(std::min<uint64_t>(n, *total > offset ? *total - offset : 0));
            // offset % period keeps each piece in step with the pattern, so the pieces join into
            // one unbroken repetition.
            return std::string_view(*block).substr(offset % period, n);
        };
        if (answer.stream_length) {
            res.set_content_provider(static_cast<size_t>(*answer.stream_length), answer.content_type,
                                     [piece](size_t offset, size_t length, httplib::DataSink& sink) {
                                         auto data = piece(offset, length);
                                         // Nothing more to send before the announced end: close.
                                         if (!data || data->empty()) return false;
                                         return sink.write(data->data(), data->size());
                                     });
        } else {
            // Without a length the body ends where the connection does.
            res.set_content_provider(answer.content_type, [piece](size_t offset, httplib::DataSink& sink) {
                auto data = piece(offset, kPiece);
                if (!data) return false;
                if (data->empty()) {
                    // An empty piece means stream_bytes have all been sent, so the body ends
                    // normally; a nullopt, on stopping, aborts the connection instead.
                    sink.done();
                    return true;
                }
                return sink.write(data->data(), data->size());
            });
        }
        return;
    }
    // HEAD answers carry no body; the library drops it for HEAD on its own.
    res.set_content(std::move(answer.body), answer.content_type);
}

void FakeHttpServer::drop_connection(const httplib::Request& req) const {
    // The client's port tells this connection apart from the others on the same server port.
    shutdown_server_socket(port_, req.remote_port);
}

}  // namespace dravlin::test_support

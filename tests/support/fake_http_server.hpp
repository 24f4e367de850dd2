#pragma once
// The one fake HTTP server of the tests, standing in for both the sign-on server and the cloud.
//
// It listens on 127.0.0.1 on a free port from construction until stop() or destruction. Tests
// give it routes (method + exact path, or method + regular expression over the path), each with
// a default answer or a handler, and may queue scripted answers per route that are used, in
// order, before the default. An answer can be delayed, can hang until release_hangs() or stop(),
// or can drop the connection without replying, and a body can be cut short or streamed without
// end. Every request is journaled: method, path, query, headers, raw body, form fields and
// multipart parts in the order they were sent.
//
// Note on drops: libcurl sends a request again, once, when a reused keep-alive connection closes
// before any reply byte arrives (it takes the connection for stale). A test that drops one reply
// of a client that already talked to the server should script the drop twice or expect the retry.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace dravlin::test_support {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct RecordedPart {
    std::string name;
    std::optional<std::string> filename;  // none when the part had no (or an empty) filename
    std::string content_type;
    uint64_t size = 0;   // bytes received, also when `bytes` keeps fewer
    std::string bytes;   // at most keep_bytes() of them
};

struct RecordedRequest {
    size_t index = 0;  // position in the journal
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent on the request line
    Pairs query;         // decoded, in order
    Pairs headers;       // names as sent
    std::string body;    // raw body of a non-multipart request (at most keep_bytes())
    uint64_t body_size = 0;
    Pairs form;                       // decoded x-www-form-urlencoded fields, in order
    std::vector<RecordedPart> parts;  // multipart/form-data parts, in order
    std::vector<std::string> captures;  // sub-matches of a regular-expression route (0 = whole path)
    bool complete = true;  // false when the body broke off before its end (the client aborted)

    // First header of that name, ASCII case ignored.
    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> query_param(std::string_view name) const;
    std::optional<std::string> form_field(std::string_view name) const;
    // The token of "Authorization: Bearer <token>", if the request carried one.
    std::optional<std::string> bearer() const;
};

struct FakeResponse {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain";
    Pairs headers;
    std::chrono::milliseconds delay{0};  // wait this long before answering (cut short by stop())
    bool hang = false;                   // wait for release_hangs() or stop(), then answer
    bool drop = false;                   // close the connection instead of answering
    // In a script: answer with the route's default, still delayed or hung as set here.
    bool from_route = false;
    // Announce the whole body but close the connection after this many bytes of it.
    std::optional<size_t> cut_after;
    // Send `body` (one "x" when empty) over and over instead of once: `stream_bytes` in all, or
    // without end until the client goes or stop(). Generated as it is sent, so a long body costs
    // the test no memory. Without a length (the body ends where the connection does) unless
    // `stream_length` announces a Content-Length, which may be more than is sent.
    bool stream = false;
    std::optional<uint64_t> stream_bytes;
    std::optional<uint64_t> stream_length;

    static FakeResponse route_default();
    FakeResponse& cut(size_t after_bytes);

    static FakeResponse json(int status, std::string body);
    static FakeResponse text(int status, std::string body);
    static FakeResponse bytes(int status, std::string body, std::string content_type = "application/octet-stream");
    // `pattern` repeated: `total` bytes in all, or without end.
    static FakeResponse repeated(int status, std::string pattern, std::optional<uint64_t> total = std::nullopt,
                                 std::string content_type = "application/octet-stream");
    FakeResponse& announce_length(uint64_t length);
    static FakeResponse hung();
    static FakeResponse dropped();
    FakeResponse& with_header(std::string name, std::string value);
    FakeResponse& after(std::chrono::milliseconds d);
};

using Handler = std::function<FakeResponse(const RecordedRequest&)>;

class FakeHttpServer {
public:
    // Starts listening at once.
    FakeHttpServer();
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    // base_url() followed by `path` (which starts with "/").
    std::string url(std::string_view path) const;

    // The default answer of a route. A later call for the same route replaces it.
    void route(const std::string& method, const std::string& path, Handler handler);
    void route(const std::string& method, const std::string& path, FakeResponse response);
    // A route matched by a regular expression over the whole path; its sub-matches reach the
    // handler in RecordedRequest::captures. Exact routes are tried first, then these in the
    // order they were added.
    void route_regex(const std::string& method, const std::string& pattern, Handler handler);
    // Answers used in order, one per request, before the route's default. `path` is the exact
    // path, or the pattern text of a regular-expression route. Adds to what is still queued.
    void script(const std::string& method, const std::string& path, std::vector<FakeResponse> responses);

    std::vector<RecordedRequest> journal() const;
    // The journaled requests of one method and exact path.
    std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
    size_t request_count() const;
    // Waits until at least `count` requests have been journaled; false when the time ran out.
    bool wait_for_requests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    void clear_journal();
    // How many bytes of each body or part the journal keeps (sizes are always kept).
    void set_keep_bytes(size_t max_bytes);

    // Called when a multipart part's headers have arrived, before its bytes are read: lets a test
    // act while the client is still sending (the client waits while the hook runs).
    using PartHook = std::function<void(const RecordedRequest&, const RecordedPart&)>;
    void set_part_hook(PartHook hook);

    // Lets every hung answer go on (and later hung answers still hang).
    void release_hangs();
    // Stops listening, releases hangs and cuts delays, and waits for the server thread.
    void stop();

private:
    struct Route {
        std::optional<std::regex> pattern;
        std::string key;  // exact path or pattern text
        Handler handler;
    };

    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
    FakeResponse answer_for(RecordedRequest& rec);
    void drop_connection(const httplib::Request& req) const;

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    uint16_t port_ = 0;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::map<std::pair<std::string, std::string>, Handler> exact_;
    std::vector<std::pair<std::string, Route>> regex_;  // method, route
    std::map<std::pair<std::string, std::string>, std::deque<FakeResponse>> scripts_;
    std::vector<RecordedRequest> journal_;
    PartHook part_hook_;
    size_t keep_bytes_ = 64u << 20;
    uint64_t release_generation_ = 0;
    bool stopping_ = false;
};

}  // namespace dravlin::test_support

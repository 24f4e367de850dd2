/*
 * Routes control-interface requests. handle adds the cross-origin layer, handle_with_token checks
 * the token header, and dispatch finds the route by path and method. dispatch then reads and
 * parses a JSON body when the route wants one. run_handler runs the handler on a blocking thread
 * pool under the route's time limit. Routes are tried in the order they were added, and a path
 * matched only under other methods yields 405 with an Allow list.
 */
#include "dravlin/ipc/router.hpp"

#include <algorithm>
#include <exception>

#include "dravlin/ipc/query.hpp"
#include "dravlin/ipc/routes_actions.hpp"
#include "dravlin/ipc/routes_auth.hpp"
#include "dravlin/ipc/routes_config.hpp"
#include "dravlin/ipc/routes_connection.hpp"
#include "dravlin/ipc/routes_delivery.hpp"
#include "dravlin/ipc/routes_elekta.hpp"
#include "dravlin/ipc/routes_logs.hpp"
#include "dravlin/ipc/routes_series.hpp"
#include "dravlin/ipc/routes_status.hpp"
#include "dravlin/ipc/token.hpp"
#include "dravlin/util/json_reader.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/text.hpp"
#include "log_target.hpp"

namespace dravlin::ipc {

namespace {

constexpr const char* kAllowMethods = "GET,POST,DELETE,OPTIONS";
constexpr const char* kAllowHeaders = "content-type,x-ipc-token";
// Vary names the request headers that change the answer, so a cache does not reuse a reply across
// origins.
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

// Origin must equal an entry exactly; no pattern or case folding.
bool is_allowed_origin(std::string_view origin) {
    return std::find(ALLOWED_ORIGINS.begin(), ALLOWED_ORIGINS.end(), origin) != ALLOWED_ORIGINS.end();
}

// Header values that a token can be: tab and visible ASCII only.
bool is_plain_header_text(std::string_view v) {
    // Any control character other than tab, or any byte at 0x80 or above, refuses the token before
    // it is compared.
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

Reply unauthorized() { return Reply::json(util::Json{{"error", "unauthorized"}}, 401); }

bool is_token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view take_token(std::string_view& s) {
    size_t n = 0;
    while (n < s.size() && is_token_char(s[n])) ++n;
    auto t = s.substr(0, n);
    s.remove_prefix(n);
    return t;
}

void skip_ows(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// The segments of a path: "/series/1.2" gives "series", "1.2"; "/" gives one empty segment.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    // A path without a leading '/' gives no segments, which path_matches treats as no match.
    if (path.empty() || path.front() != '/') return out;
    path.remove_prefix(1);
    for (;;) {
        size_t slash = path.find('/');
        // A trailing slash gives a final empty segment: "/series/" gives "series" and "".
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Matches a route pattern against a path; the parameter segment, if any, goes to `param`.
bool path_matches(std::string_view pattern, std::string_view path, std::string_view& param) {
    auto want = segments(pattern);
    auto have = segments(path);
    // Segment counts must agree, so "/series/1/extra" does not match "/series/{id}".
    if (want.size() != have.size() || want.empty()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
        // A braced segment matches any non-empty segment; with several, only the last reaches
        // param.
        bool is_param = want[i].size() >= 2 && want[i].front() == '{' && want[i].back() == '}';
        if (is_param) {
            if (have[i].empty()) return false;
            param = have[i];
        } else if (want[i] != have[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Accepts application/json and any application/...+json, case-insensitively, such as
// "application/problem+json; charset=utf-8". The whole value must parse as type/subtype with
// well-formed parameters.
bool is_json_content_type(std::string_view value) {
    std::string_view s = value;
    auto type = take_token(s);
    if (type.empty() || s.empty() || s.front() != '/') return false;
    s.remove_prefix(1);
    auto subtype = take_token(s);
    if (subtype.empty()) return false;
    // Parameters: ; name=value, the value a token or a quoted string.
    for (;;) {
        skip_ows(s);
        if (s.empty()) break;
        if (s.front() != ';') return false;
        s.remove_prefix(1);
        skip_ows(s);
        if (s.empty()) break;
        if (take_token(s).empty() || s.empty() || s.front() != '=') return false;
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '"') {
            s.remove_prefix(1);
            bool closed = false;
            while (!s.empty()) {
                char c = s.front();
                s.remove_prefix(1);
                // A backslash escapes the next character, so \" inside quotes does not close the
                // string.
                if (c == '\\' && !s.empty()) {
                    s.remove_prefix(1);
                } else if (c == '"') {
                    closed = true;
                    break;
                }
            }
            if (!closed) return false;
        } else if (take_token(s).empty()) {
            return false;
        }
    }
    if (!util::iequals_ascii(type, "application")) return false;
    if (util::iequals_ascii(subtype, "json")) return true;
    size_t plus = subtype.rfind('+');
    // rfind takes the last '+', so "ld+json" matches but "json+xml" does not.
    return plus != std::string_view::npos && util::iequals_ascii(subtype.substr(plus + 1), "json");
}

// Thread count and idle exit are raised to at least one thread and one millisecond, so zero
// options still give a usable pool.
Router::Router(std::shared_ptr<const IpcState> state, const RouterOptions& options)
    : state_(std::move(state)),
      options_(options),
      pool_(std::make_unique<runtime::BlockingPool>("ipc-handler", std::max<size_t>(1, options.handler_threads),
                                                  std::max(std::chrono::milliseconds(1), options.handler_idle_exit))) {}

// Resetting in the body destroys the pool before any member, including routes_ and state_.
Router::~Router() { pool_.reset(); }

// Routes are shared so a handler still running after a timeout keeps its route alive.
void Router::add(Route route) { routes_.push_back(std::make_shared<const Route>(std::move(route))); }

Reply Router::handle(IncomingRequest& request) {
    // The cross-origin layer is the outermost: a preflight never reaches the token check, and
    // every answer, refusals included, carries the allow-origin header for an allowed origin so
    // that the web view can read it.
    auto origin = request.header("origin");
    Reply reply;
    // Only an OPTIONS carrying Access-Control-Request-Method counts as a preflight; a plain
    // OPTIONS goes through the token check.
    if (request.method() == "OPTIONS" && request.header("access-control-request-method")) {
        reply = Reply::empty(200);
        reply.headers.emplace_back("Access-Control-Allow-Methods", kAllowMethods);
        reply.headers.emplace_back("Access-Control-Allow-Headers", kAllowHeaders);
    } else {
        std::string_view target = request.target();
        size_t q = target.find('?');
        std::string_view path = target.substr(0, q);
        // The query is passed on raw, not decoded here.
        std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
        reply = handle_with_token(request, path, query);
    }
    // An absent or unlisted origin gets no allow-origin header, but Vary is added to every reply.
    if (origin && is_allowed_origin(*origin)) reply.headers.emplace_back("Access-Control-Allow-Origin", std::string(*origin));
    reply.headers.emplace_back("Vary", kVary);
    return reply;
}

bool Router::shows_valid_token(std::optional<std::string_view> presented) const {
    return presented && is_plain_header_text(*presented) && token_matches(*presented, state_->token);
}

Reply Router::handle_with_token(IncomingRequest& request, std::string_view path, std::string_view query) {
    // Only kTokenExemptPath skips the check. A missing header, non-plain bytes and a wrong token
    // all get the same 401.
    if (path != kTokenExemptPath && !shows_valid_token(request.header(kTokenHeader))) return unauthorized();
    return dispatch(request, path, query);
}

Reply Router::dispatch(IncomingRequest& request, std::string_view path, std::string_view query) {
    // A GET route answers HEAD as well; the server leaves the body out.
    std::string_view method = request.method() == "HEAD" ? std::string_view("GET") : request.method();
    std::shared_ptr<const Route> route;
    std::string_view param;
    std::string allowed;
    for (const auto& r : routes_) {
        std::string_view p;
        if (!path_matches(r->path, path, p)) continue;
        if (r->method == method) {
            route = r;
            param = p;
            break;
        }
        if (!allowed.empty()) allowed += ",";
        // Other methods on a matching path are collected. For example, a POST to a GET-only path
        // gets 405 with Allow: GET,HEAD.
        allowed += r->method == "GET" ? "GET,HEAD" : r->method;
    }
    if (!route) {
        if (allowed.empty()) return Reply::empty(404);
        Reply r = Reply::empty(405);
        r.headers.emplace_back("Allow", allowed);
        return r;
    }

    // The time limit starts once the route is known; reading the body counts against it.
    const auto deadline = runtime::SteadyClock::now() + route->limit.duration;
    RequestContext ctx;
    ctx.state = state_;
    ctx.method = std::string(method);
    ctx.path = std::string(path);
    ctx.query = std::string(query);
    // Only the parameter is percent-decoded, with '+' kept; path and query stay raw.
    ctx.param = percent_decode_segment(param);

    if (route->body != BodyRule::None) {
        auto content_type = request.header("content-type");
        if (!content_type && route->body == BodyRule::OptionalJson) {
            // No declared body: whatever bytes came with it are not read.
        } else if (!content_type || !is_json_content_type(*content_type)) {
            return Reply::text(415, "Expected request with `Content-Type: application/json`");
        } else {
            std::string text;
            auto declared = request.content_length();
            // A declared length over kBodyLimit is refused without reading; read_body enforces the
            // same limit on the bytes that do arrive, including chunked ones.
            auto status = declared && *declared > kBodyLimit ? IncomingRequest::BodyStatus::TooLarge
                                                             : request.read_body(kBodyLimit, deadline, text);
            switch (status) {
                case IncomingRequest::BodyStatus::Ok: break;
                case IncomingRequest::BodyStatus::TooLarge:
                    return Reply::text(413, "Failed to buffer the request body: length limit exceeded");
                // A body read that passes the deadline gets the route's time-limit status, like a
                // slow handler.
                case IncomingRequest::BodyStatus::TimedOut: return Reply::empty(route->limit.status);
                case IncomingRequest::BodyStatus::Failed:
                    return Reply::text(400, "Failed to buffer the request body: error reading a body from connection");
            }
            auto parsed = util::parse_json(text);
            if (!parsed) return Reply::text(400, "Failed to parse the request body as JSON: " + parsed.error().display());
            ctx.body_text = std::move(text);
            ctx.body = std::move(parsed).value();
        }
    }
    return run_handler(route, std::move(ctx), deadline);
}

Reply Router::run_handler(const std::shared_ptr<const Route>& route, RequestContext ctx, runtime::TimePoint deadline) {
    // The reply goes through a shared slot because the task may outlive this call once the time
    // limit expires.
    auto slot = std::make_shared<std::optional<Reply>>();
    runtime::CancellationToken stop = ctx.stop;
    // stop and claim are copied before ctx moves into the task, so this thread can still use them.
    auto claim = ctx.claim;
    auto done = pool_->submit([route, slot, ctx = std::move(ctx)]() mutable {
        // Answered already (the time limit expired while this waited for a thread): do nothing.
        if (ctx.cancelled()) return;
        auto result = route->handler(ctx);
        *slot = result ? std::move(result).value() : result.error().to_reply();
    });
    auto outcome = done.recv_until(deadline);
    if (outcome.status == runtime::RecvStatus::Empty) {
        // If for_time_limit returns true, the timeout answer wins and the handler is cancelled;
        // otherwise the handler's result is awaited without limit.
        if (claim->for_time_limit()) {
            // The handler goes on at most until its next check of the flag; what it changed stays.
            stop.cancel();
            return Reply::empty(route->limit.status);
        }
        // The handler has begun a change that must be answered by its result: wait for it.
        outcome.value = done.recv();
    }
    // A finished task that left the slot empty (it found itself cancelled) falls through to the
    // internal error, as an exception does.
    if (outcome.value && outcome.value->status == runtime::JoinStatus::Finished && slot->has_value())
        return std::move(**slot);
    // An exception escaped the handler: a fault of ours. Its text stays in the log; the desktop
    // application gets the uniform error body.
    util::log::error(kLogTarget, "IPC request handler failed",
                     {{"route", route->path},
                      {"error", outcome.value ? outcome.value->error : std::string("handler pool stopped")}});
    return ApiError::internal("internal server error").to_reply();
}

// dispatch takes the first match, so for the same path and method a route from an earlier group
// wins.
std::shared_ptr<Router> build_router(std::shared_ptr<const IpcState> state, const RouterOptions& options) {
    auto router = std::make_shared<Router>(std::move(state), options);
    add_status_routes(*router);
    add_series_routes(*router);
    add_config_routes(*router);
    add_action_routes(*router);
    add_delivery_routes(*router);
    add_elekta_routes(*router);
    add_log_routes(*router);
    add_auth_routes(*router);
    add_connection_test_routes(*router);
    return router;
}

}  // namespace dravlin::ipc

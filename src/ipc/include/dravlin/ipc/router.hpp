#pragma once
// The control interface as the desktop application sees it, from the outside in: the
// cross-origin layer, the access-token check (every path but "/health"), the route table with
// its 404 and 405 answers, each route's time limit, and the HTTP layer's own answers for bodies
// and query strings that do not fit.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravlin/ipc/api.hpp"
#include "dravlin/ipc/state.hpp"
#include "dravlin/runtime/pool.hpp"
#include "dravlin/runtime/wait.hpp"

namespace dravlin::ipc {

inline constexpr std::chrono::seconds REQUEST_TIMEOUT{30};  // answered 408
inline constexpr std::chrono::seconds EXPORT_TIMEOUT{120};  // answered 504
inline constexpr std::string_view kTokenHeader = "x-ipc-token";
inline constexpr std::string_view kTokenExemptPath = "/health";
// The desktop application's web view (its own scheme, and its http form) and its development
// server.
inline constexpr std::array<std::string_view, 3> ALLOWED_ORIGINS = {"tauri://localhost", "http://tauri.localhost",
                                                                   "http://localhost:1420"};
// The most a JSON body may hold, whether its length is declared or it comes in chunks.
inline constexpr size_t kBodyLimit = 2 * 1024 * 1024;

// One request as the HTTP server hands it to the router.
class IncomingRequest {
public:
    enum class BodyStatus { Ok, TooLarge, TimedOut, Failed };

    virtual ~IncomingRequest() = default;
    virtual std::string_view method() const = 0;
    // The request target as sent: path and query, nothing decoded.
    virtual std::string_view target() const = 0;
    // The first header of that name (compared without regard to case), its value exactly as
    // sent apart from the blanks around it; nullopt when there is none.
    virtual std::optional<std::string_view> header(std::string_view name) const = 0;
    // The declared body length, when the request declared one.
    virtual std::optional<uint64_t> content_length() const = 0;
    // Reads the whole body into `out`: TooLarge beyond `limit` bytes, TimedOut at `deadline`.
    virtual BodyStatus read_body(size_t limit, runtime::TimePoint deadline, std::string& out) = 0;
};

struct RouterOptions {
    std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;
    std::chrono::milliseconds export_timeout = EXPORT_TIMEOUT;
    // Handlers run on a pool of their own so that a time limit can answer while its handler is
    // still busy. It has room for every connection the server serves at once and for handlers
    // that outlive their time limit.
    size_t handler_threads = 96;
    // Handler threads start as requests come and end after idling this long.
    std::chrono::milliseconds handler_idle_exit{std::chrono::seconds(10)};
};

class Router {
public:
    Router(std::shared_ptr<const IpcState> state, const RouterOptions& options);
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    void add(Route route);
    const RouterOptions& options() const { return options_; }
    // The standard time limit of a route (408 on expiry) and that of the export (504).
    TimeLimit request_limit() const { return {options_.request_timeout, 408}; }
    TimeLimit export_limit() const { return {options_.export_timeout, 504}; }

    // Answers one request through every layer.
    Reply handle(IncomingRequest& request);
    // Whether the first x-ipc-token header of a request (nullopt: none) passes the token check.
    bool shows_valid_token(std::optional<std::string_view> presented) const;

private:
    struct Match;
    Reply handle_with_token(IncomingRequest& request, std::string_view path, std::string_view query);
    Reply dispatch(IncomingRequest& request, std::string_view path, std::string_view query);
    Reply run_handler(const std::shared_ptr<const Route>& route, RequestContext ctx, runtime::TimePoint deadline);

    std::shared_ptr<const IpcState> state_;
    RouterOptions options_;
    std::vector<std::shared_ptr<const Route>> routes_;
    // Last, so that it is stopped (and waits for handlers still running) before anything they use goes.
    std::unique_ptr<runtime::BlockingPool> pool_;
};

// The router with every route of the control interface.
std::shared_ptr<Router> build_router(std::shared_ptr<const IpcState> state, const RouterOptions& options = {});

// True for an application/json media type or an application type with the suffix "+json",
// parameters allowed.
bool is_json_content_type(std::string_view value);

}  // namespace dravlin::ipc

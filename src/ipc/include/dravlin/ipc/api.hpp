#pragma once
// What a route of the control interface works with: the request context it receives, the reply
// it gives, and the uniform error it may give instead.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravlin/database/error.hpp"
#include "dravlin/ipc/state.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/util/json.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::ipc {

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// One HTTP answer: status, content type (none when empty), body and further headers.
struct Reply {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    // Compact JSON, member order kept; text that is not UTF-8 is replaced, never thrown on.
    static Reply json(const util::Json& value, int status = 200);
    // A body that is already compact JSON as json() writes it.
    static Reply json_text(std::string body, int status = 200);
    static Reply empty(int status);
    static Reply text(int status, std::string body);

    // The HTTP layer's own rejections (plain text, not an ErrorResponse).
    // 400 "Failed to deserialize query string: {reason}"
    static Reply query_rejected(std::string_view reason);
    // 422 "Failed to deserialize the JSON body into the target type: {reason}"
    static Reply json_body_rejected(std::string_view reason);
};

// The JSON error body: {"error": ..., "details": [...]} with `details` only when set.
struct ErrorResponse {
    std::string error;
    std::optional<std::vector<std::string>> details;

    util::Json to_json() const;
};

// The error a route handler returns; each kind answers with its own status and an ErrorResponse
// carrying the message.
class ApiError {
public:
    enum class Kind { NotFound, BadRequest, Internal, Unavailable };

    ApiError() = default;
    ApiError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    static ApiError not_found(std::string m) { return ApiError(Kind::NotFound, std::move(m)); }
    static ApiError bad_request(std::string m) { return ApiError(Kind::BadRequest, std::move(m)); }
    static ApiError internal(std::string m) { return ApiError(Kind::Internal, std::move(m)); }
    static ApiError unavailable(std::string m) { return ApiError(Kind::Unavailable, std::move(m)); }
    // What a handler returns once its time limit has answered for it (nobody reads it): Internal.
    static ApiError abandoned() { return internal("request abandoned after its time limit"); }
    // A database failure: Internal with the database error's display text.
    static ApiError from_db(const database::DbError& e) { return internal(e.display()); }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // 404, 400, 500, 503.
    int status() const;
    Reply to_reply() const;

private:
    Kind kind_ = Kind::Internal;
    std::string message_;
};

// The series row named by `uid`, or the routes' 404 "Series <uid> not found" (a database failure
// gives ApiError::from_db).
util::Result<database::SeriesRecord, ApiError> find_series(database::Database& db, const std::string& uid);

// What a handler gives back: a reply (success, or one of the HTTP layer's rejections) or an
// ApiError.
using HandlerResult = util::Result<Reply, ApiError>;

// What most handlers compute: the JSON value of their answer, or an ApiError.
using JsonResult = util::Result<util::Json, ApiError>;

// The JSON value as the reply, with `status`; an ApiError as it is.
HandlerResult json_reply(JsonResult result, int status = 200);

// {"ok":true}
util::Json ok_response();

// Settles, once, whether a handler's change goes ahead or its route's time limit answers
// instead. A handler whose change must never be followed by a time-out answer claims it right
// before it changes anything; the time limit answers only while nothing is claimed, and
// otherwise waits for the handler's own answer.
class AnswerClaim {
public:
    // The handler's claim: false when the time limit has answered already (then change nothing).
    bool for_handler() { return take(kHandler); }
    // The time limit's claim: false when the handler claimed first.
    bool for_time_limit() { return take(kTimeLimit); }
    bool taken_by_time_limit() const { return owner_.load() == kTimeLimit; }

private:
    static constexpr int kOpen = 0, kHandler = 1, kTimeLimit = 2;
    bool take(int who) {
        int seen = kOpen;
        return owner_.compare_exchange_strong(seen, who) || seen == who;
    }
    std::atomic<int> owner_{kOpen};
};

// One request as its handler sees it.
struct RequestContext {
    std::shared_ptr<const IpcState> state;
    std::string method;
    std::string path;   // as sent, without the query
    std::string query;  // as sent, without the '?'
    // The path parameter of a route such as /series/{uid}, percent-decoded; empty otherwise.
    std::string param;
    // Routes that take a JSON body: the body text and its generic value. For a route whose body
    // is optional, both are absent when the request declared no content type.
    std::optional<std::string> body_text;
    std::optional<util::Json> body;
    // Set when the route's time limit has expired and the request was answered without this
    // handler. A handler checks it before it changes anything and stops when it is set.
    runtime::CancellationToken stop;
    std::shared_ptr<AnswerClaim> claim = std::make_shared<AnswerClaim>();

    bool cancelled() const { return stop.is_cancelled(); }
};

using Handler = std::function<HandlerResult(RequestContext&)>;

// How a route takes its request body.
enum class BodyRule {
    None,          // no body is read
    Json,          // a JSON content type and one JSON value are required
    OptionalJson,  // without a Content-Type header the request has no body; otherwise as Json
};

// A route's time limit and the status answered when it expires.
struct TimeLimit {
    std::chrono::milliseconds duration;
    int status;
};

struct Route {
    std::string method;  // "GET" (also answers HEAD) or "POST"
    // Matched exactly, segment by segment; one segment may be "{name}", which matches any
    // non-empty segment and is handed to the handler as its parameter.
    std::string path;
    BodyRule body = BodyRule::None;
    TimeLimit limit;
    Handler handler;
};

}  // namespace dravlin::ipc

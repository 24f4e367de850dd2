/*
 * Builds the control interface's replies: compact JSON, ready JSON text, plain text, empty
 * replies, and the texts for a rejected query string (400) or JSON body (422). json_reply passes a
 * handler's error on unchanged and wraps only a success. ApiError maps its kind to an HTTP status
 * and renders as an {"error"} object. find_series turns a database lookup into a record, a 404 or
 * a database error.
 */
#include "dravlin/ipc/api.hpp"

#include "dravlin/util/json_writer.hpp"

namespace dravlin::ipc {

// Only success becomes a JSON reply with the given status; an error goes back for the caller to
// render.
HandlerResult json_reply(JsonResult result, int status) {
    if (!result) return util::fail(std::move(result).error());
    return Reply::json(*result, status);
}

util::Json ok_response() { return util::Json{{"ok", true}}; }

Reply Reply::json(const util::Json& value, int status) {
    Reply r;
    r.status = status;
    r.content_type = std::string(kJsonContentType);
    r.body = util::write_json_compact(value);
    return r;
}

Reply Reply::json_text(std::string body, int status) {
    Reply r;
    r.status = status;
    r.content_type = std::string(kJsonContentType);
    r.body = std::move(body);
    return r;
}

Reply Reply::empty(int status) {
    Reply r;
    r.status = status;
    return r;
}

Reply Reply::text(int status, std::string body) {
    Reply r;
    r.status = status;
    r.content_type = std::string(kTextContentType);
    r.body = std::move(body);
    return r;
}

Reply Reply::query_rejected(std::string_view reason) {
    return text(400, "Failed to deserialize query string: " + std::string(reason));
}

Reply Reply::json_body_rejected(std::string_view reason) {
    return text(422, "Failed to deserialize the JSON body into the target type: " + std::string(reason));
}

util::Json ErrorResponse::to_json() const {
    util::Json j = util::Json::object();
    j["error"] = error;
    if (details) j["details"] = *details;
    return j;
}

// Two layers: the outer result fails on a database error, and an empty inner optional (no row with
// this uid) becomes NotFound, answered 404.
util::Result<database::SeriesRecord, ApiError> find_series(database::Database& db, const std::string& uid) {
    auto found = db.get_series(uid);
    if (!found) return util::fail(ApiError::from_db(found.error()));
    if (!*found) return util::fail(ApiError::not_found("Series " + uid + " not found"));
    return std::move(**found);
}

int ApiError::status() const {
    switch (kind_) {
        case Kind::NotFound: return 404;
        case Kind::BadRequest: return 400;
        case Kind::Internal: return 500;
        case Kind::Unavailable: return 503;
    }
    // Reached only if kind_ holds a value outside the enum.
    return 500;
}

// details is always left out here, so the body is just {"error": message}.
Reply ApiError::to_reply() const { return Reply::json(ErrorResponse{message_, std::nullopt}.to_json(), status()); }

}  // namespace dravlin::ipc

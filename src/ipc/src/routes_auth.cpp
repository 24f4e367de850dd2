// GET /auth/status, POST /auth/device/start, GET /auth/device/status and POST /auth/logout: the
// desktop application drives the cloud sign-in, whose token and states belong to the sign-in
// manager. The device code never leaves the service; its polling runs as a detached task.

#include "dravlin/cloud/token_messages.hpp"
#include "dravlin/ipc/detached.hpp"
#include "dravlin/ipc/router.hpp"
#include "dravlin/ipc/routes_auth.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/time.hpp"
#include "log_target.hpp"
#include "redact.hpp"

namespace dravlin::ipc {

namespace {

util::Json not_authenticated() { return util::Json{{"authenticated", false}}; }

}  // namespace

std::optional<std::string> hospital_id_of(const cloud::JwtClaims& claims) {
    if (claims.hospital_id) return claims.hospital_id;
    if (!claims.groups) return std::nullopt;
    for (const auto& group : *claims.groups) {
        if (group.size() < HOSPITAL_GROUP_PREFIX.size() || !util::starts_with(group, HOSPITAL_GROUP_PREFIX)) continue;
        std::string_view rest = std::string_view(group).substr(HOSPITAL_GROUP_PREFIX.size());
        return std::string(rest.substr(0, rest.find('/')));
    }
    return std::nullopt;
}

util::Json handle_auth_status(const IpcState& state) {
    if (!state.auth) return not_authenticated();
    // Only the token held in memory counts: nothing is refreshed or read from the store here.
    auto token = state.auth->current_token();
    if (!token || token->is_expired()) return not_authenticated();

    util::Json j = util::Json::object();
    j["authenticated"] = true;
    std::optional<cloud::JwtClaims> claims = cloud::decode_jwt_claims(token->access_token);
    if (claims && claims->email) j["email"] = *claims->email;
    if (claims) {
        if (auto hospital = hospital_id_of(*claims)) j["hospital_id"] = *hospital;
    }
    if (token->expires_at_unix != 0)
        j["expires_at"] = util::rfc3339(util::from_unix_seconds(static_cast<int64_t>(token->expires_at_unix)));
    if (claims && claims->sub) j["sub"] = *claims->sub;
    return j;
}

void run_device_flow(std::shared_ptr<cloud::AuthManager> auth, std::string device_code, uint64_t interval) {
    auto r = auth->poll_device_token(device_code, interval);
    if (!r) util::log::warn(kLogTarget, "device flow polling ended: " + r.error().display());
}

JsonResult handle_device_start(const IpcState& state) {
    if (!state.auth) return util::fail(ApiError::internal(std::string(AUTH_NOT_CONFIGURED_TEXT)));
    // A new flow ends the polling of any earlier one still running (the manager cancels it).
    auto started = state.auth->start_device_flow();
    if (!started) return util::fail(ApiError::internal(started.error().display()));
    const cloud::DeviceAuthResponse& reply = *started;

    // The code stays in the service; the log tail and the archive mask it should it ever be logged.
    detail::remember_secret(reply.device_code);
    spawn_detached("ipc-device-flow", [auth = state.auth, code = reply.device_code, interval = reply.interval] {
        run_device_flow(auth, code, interval);
    });

    util::Json j = util::Json::object();
    j["user_code"] = reply.user_code;
    j["verification_uri"] = reply.verification_uri;
    if (reply.verification_uri_complete) j["verification_uri_complete"] = *reply.verification_uri_complete;
    j["expires_in"] = reply.expires_in;
    j["interval"] = reply.interval;
    return j;
}

util::Json handle_device_status(const IpcState& state) {
    auto status = state.auth ? state.auth->device_flow_status() : cloud::DeviceFlowStatus::Idle;
    return util::Json{{"status", cloud::device_flow_status_text(status)}};
}

JsonResult handle_logout(const IpcState& state) {
    if (!state.auth) return util::fail(ApiError::internal(std::string(AUTH_NOT_CONFIGURED_TEXT)));
    // Also ends the polling of a device sign-in still running.
    auto r = state.auth->logout();
    if (!r) return util::fail(ApiError::internal(r.error().display()));
    return ok_response();
}

void add_auth_routes(Router& router) {
    auto limit = router.request_limit();
    router.add(Route{"GET", "/auth/status", BodyRule::None, limit,
                     [](RequestContext& ctx) -> HandlerResult { return Reply::json(handle_auth_status(*ctx.state)); }});
    router.add(Route{"POST", "/auth/device/start", BodyRule::None, limit,
                     [](RequestContext& ctx) { return json_reply(handle_device_start(*ctx.state)); }});
    router.add(Route{"GET", "/auth/device/status", BodyRule::None, limit,
                     [](RequestContext& ctx) -> HandlerResult { return Reply::json(handle_device_status(*ctx.state)); }});
    router.add(Route{"POST", "/auth/logout", BodyRule::None, limit,
                     [](RequestContext& ctx) { return json_reply(handle_logout(*ctx.state)); }});
}

}  // namespace dravlin::ipc

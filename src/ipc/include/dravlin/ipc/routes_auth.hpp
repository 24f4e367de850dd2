#pragma once
// The cloud sign-in routes of the control interface: the sign-in status, the device sign-in and
// its polling, and the sign-out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dravlin/cloud/auth.hpp"
#include "dravlin/ipc/api.hpp"
#include "dravlin/ipc/state.hpp"
#include "dravlin/util/json.hpp"

namespace dravlin::ipc {

class Router;

inline constexpr std::string_view HOSPITAL_GROUP_PREFIX = "/hospitals/";
inline constexpr std::string_view AUTH_NOT_CONFIGURED_TEXT = "auth not configured";

// The `hospital_id` claim, else the text after the prefix of the first hospital group, up to the
// next '/'.
std::optional<std::string> hospital_id_of(const cloud::JwtClaims& claims);
util::Json handle_auth_status(const IpcState& state);
// Starts a device sign-in and its polling in the background; a sign-in still polling is replaced.
JsonResult handle_device_start(const IpcState& state);
util::Json handle_device_status(const IpcState& state);
JsonResult handle_logout(const IpcState& state);
// The background polling of one device sign-in; a failure is logged as a warning.
void run_device_flow(std::shared_ptr<cloud::AuthManager> auth, std::string device_code, uint64_t interval);

// Mounting: GET /auth/status, /auth/device/status; POST /auth/device/start, /auth/logout.
void add_auth_routes(Router& router);

}  // namespace dravlin::ipc

#pragma once
// The status routes of the control interface: health, the status summary and the alerts.

#include <cstdint>

#include "dravlin/ipc/api.hpp"
#include "dravlin/ipc/state.hpp"
#include "dravlin/util/json.hpp"

namespace dravlin::ipc {

class Router;

inline constexpr const char* kServiceVersion = "1.7.0";
inline constexpr uint64_t STUCK_AFTER_SECS = 1800;
inline constexpr int64_t kAlertListLimit = 100;

// {"status":"ok","version":"1.7.0","uptime_seconds":N}
util::Json handle_health(const IpcState& state);
JsonResult handle_status_summary(const IpcState& state);
JsonResult handle_alerts(const IpcState& state);

// Mounting: GET /health, /status/summary, /alerts.
void add_status_routes(Router& router);

}  // namespace dravlin::ipc

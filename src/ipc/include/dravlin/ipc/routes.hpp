#pragma once
// The routes of the control interface: what each one answers, given the shared state and what
// its request carries.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dravlin/ipc/api.hpp"
#include "dravlin/ipc/state.hpp"
#include "dravlin/util/json.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::ipc {

class Router;

inline constexpr const char* kServiceVersion = "1.7.0";
inline constexpr uint64_t STUCK_AFTER_SECS = 1800;
inline constexpr int64_t kAlertListLimit = 100;

using JsonResult = util::Result<util::Json, ApiError>;

// Health, status summary and alerts.
// {"status":"ok","version":"1.7.0","uptime_seconds":N}
util::Json handle_health(const IpcState& state);
JsonResult handle_status_summary(const IpcState& state);
JsonResult handle_alerts(const IpcState& state);

// Series queries.
struct SeriesListQuery {
    std::optional<std::string> state;
    std::optional<int64_t> limit;
    std::optional<int64_t> offset;

    // The query string (without '?'); the error is the decoder's reason.
    static util::Result<SeriesListQuery, std::string> decode(std::string_view raw);
};

// The page as sent (compact JSON); pages are kept between requests while the database does not
// change (DbHandle::kept_text), so requests that repeat a query share one read and one rendering.
util::Result<std::shared_ptr<const std::string>, ApiError> handle_list_series(const IpcState& state,
                                                                               const SeriesListQuery& query);
JsonResult handle_list_discovered(const IpcState& state, const SeriesListQuery& query);
JsonResult handle_get_series(const IpcState& state, const std::string& uid);

// Mounting: GET /health, /status/summary, /alerts; GET /series, /series/{uid}, /discovered.
void add_status_routes(Router& router);
void add_series_routes(Router& router);

}  // namespace dravlin::ipc

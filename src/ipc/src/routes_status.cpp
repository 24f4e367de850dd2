// GET /health, GET /status/summary and GET /alerts: read-only overviews; none writes a log event.

#include <chrono>

#include "dravlin/database/vocab.hpp"
#include "dravlin/cloud/auth.hpp"
#include "dravlin/ipc/router.hpp"
#include "dravlin/ipc/routes_status.hpp"

namespace dravlin::ipc {

namespace {

// Serializes each record in order for the alert lists.
util::Json series_list(const std::vector<database::SeriesRecord>& rows) {
    util::Json a = util::Json::array();
    for (const auto& r : rows) a.push_back(database::to_json(r));
    return a;
}

}  // namespace

// Reads no database or shared state besides the start time, so it answers ok even when the
// database fails.
util::Json handle_health(const IpcState& state) {
    auto elapsed = runtime::SteadyClock::now() - state.started_at;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    util::Json j = util::Json::object();
    j["status"] = "ok";
    j["version"] = kServiceVersion;
    // A negative elapsed time is clamped to 0.
    j["uptime_seconds"] = static_cast<uint64_t>(secs < 0 ? 0 : secs);
    return j;
}

// A missing auth object reports not authenticated, and a missing pause flag reports not paused.
JsonResult handle_status_summary(const IpcState& state) {
    // Requests that arrive together share one read of the figures (see DbHandle::status_figures).
    auto figures = state.db_for_reads().status_figures();
    if (!figures) return util::fail(ApiError::from_db(figures.error()));
    const bool signed_in = state.auth && state.auth->is_authenticated();
    const bool paused = state.pipeline_paused ? state.pipeline_paused->load() : false;

    util::Json by_state = util::Json::object();
    for (const auto& [name, count] : figures->counts.by_state) by_state[name] = count;
    util::Json j = util::Json::object();
    j["total"] = figures->counts.total;
    j["by_state"] = std::move(by_state);
    j["errors_24h"] = figures->counts.errors_24h;
    j["is_paused"] = paused;
    j["is_authenticated"] = signed_in;
    // last_upload is omitted entirely, not set to null, when there is none.
    if (figures->last_upload) j["last_upload"] = *figures->last_upload;
    return j;
}

// Gathers five alert sources: failed deliveries, series in flight longer than STUCK_AFTER_SECS,
// unconfirmed deliveries, unreachable destinations and a configuration divergence.
JsonResult handle_alerts(const IpcState& state) {
    std::vector<database::SeriesRecord> failures, stuck, unconfirmed;
    {
        // All three lists are read under one lock, and any database error fails the whole answer.
        auto db = state.db_for_reads().lock();
        // Failures and unconfirmed series are capped at kAlertListLimit each; the stuck list has
        // no cap here.
        auto f = db->list_series(database::series_state::kDeliveryFailed, kAlertListLimit, 0);
        if (!f) return util::fail(ApiError::from_db(f.error()));
        auto s = db->list_stale_in_flight(STUCK_AFTER_SECS);
        if (!s) return util::fail(ApiError::from_db(s.error()));
        auto u = db->list_series(database::series_state::kDeliveredUnconfirmed, kAlertListLimit, 0);
        if (!u) return util::fail(ApiError::from_db(u.error()));
        failures = std::move(f).value();
        stuck = std::move(s).value();
        unconfirmed = std::move(u).value();
    }

    std::vector<config::DestinationHealth> destinations;
    // Without a health tracker the list is empty and nothing counts as unreachable.
    if (state.destination_health) destinations = state.destination_health->snapshot();
    uint64_t unreachable = 0;
    util::Json dest_json = util::Json::array();
    for (const auto& d : destinations) {
        if (!d.reachable) ++unreachable;
        dest_json.push_back(to_json(d));
    }

    util::Json divergence = nullptr;
    if (state.config_divergence) {
        divergence = state.config_divergence->read([](const config::ConfigDivergence& d) {
            // A divergence is reported only when disk_error is set; otherwise it stays null and
            // adds nothing to count.
            if (!d.disk_error) return util::Json(nullptr);
            util::Json j = util::Json::object();
            j["path"] = d.path.string();
            j["disk_error"] = *d.disk_error;
            j["since"] = util::json_or_null(d.since);
            return j;
        });
    }

    // Each destination and each series counts once, and a divergence adds at most 1. For example,
    // 2 unreachable, 3 failed, 0 stuck, 1 unconfirmed and a divergence give 7.
    uint64_t count = unreachable + failures.size() + stuck.size() + unconfirmed.size() + (divergence.is_null() ? 0 : 1);
    util::Json j = util::Json::object();
    j["destinations"] = std::move(dest_json);
    j["unreachable_destinations"] = unreachable;
    j["delivery_failures"] = series_list(failures);
    j["stuck"] = series_list(stuck);
    j["unconfirmed"] = series_list(unconfirmed);
    j["config_divergence"] = std::move(divergence);
    j["count"] = count;
    return j;
}

void add_status_routes(Router& router) {
    auto limit = router.request_limit();
    router.add(Route{"GET", "/health", BodyRule::None, limit,
                     [](RequestContext& ctx) -> HandlerResult { return Reply::json(handle_health(*ctx.state)); }});
    router.add(Route{"GET", "/status/summary", BodyRule::None, limit,
                     [](RequestContext& ctx) { return json_reply(handle_status_summary(*ctx.state)); }});
    router.add(Route{"GET", "/alerts", BodyRule::None, limit,
                     [](RequestContext& ctx) { return json_reply(handle_alerts(*ctx.state)); }});
}

}  // namespace dravlin::ipc

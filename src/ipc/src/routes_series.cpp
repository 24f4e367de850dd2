// GET /series, GET /discovered and GET /series/{uid}: read-only pages of the series the service
// knows. Failures are only answered; none of these routes writes a log event.

#include <algorithm>

#include "dravlin/ipc/query.hpp"
#include "dravlin/ipc/router.hpp"
#include "dravlin/ipc/routes_series.hpp"
#include "dravlin/util/json_writer.hpp"

namespace dravlin::ipc {

namespace {

// /series defaults to 50 rows and caps at 200; /discovered defaults to 100 and caps at 500.
constexpr int64_t kSeriesDefaultLimit = 50;
constexpr int64_t kSeriesMaxLimit = 200;
constexpr int64_t kDiscoveredDefaultLimit = 100;
constexpr int64_t kDiscoveredMaxLimit = 500;

// Total is passed in rather than taken from rows.size(), because for /series it counts every
// matching series, not just this page.
util::Json page(const std::vector<database::SeriesRecord>& rows, int64_t total) {
    util::Json items = util::Json::array();
    for (const auto& r : rows) items.push_back(database::to_json(r));
    util::Json j = util::Json::object();
    j["items"] = std::move(items);
    j["total"] = total;
    return j;
}

}  // namespace

// Each field stays empty when absent; a malformed value returns the decoder's message, which the
// route answers with query_rejected. /discovered reuses this decoder but reads only limit.
util::Result<SeriesListQuery, std::string> SeriesListQuery::decode(std::string_view raw) {
    auto values = decode_query(raw, {{"state", QueryKind::Text}, {"limit", QueryKind::I64}, {"offset", QueryKind::I64}});
    if (!values) return util::fail(std::move(values).error());
    return SeriesListQuery{values->text("state"), values->i64("limit"), values->i64("offset")};
}

util::Result<std::shared_ptr<const std::string>, ApiError> handle_list_series(const IpcState& state,
                                                                               const SeriesListQuery& query) {
    // For example, limit=0 becomes 1, limit=1000 becomes 200 and no limit gives 50; a negative
    // offset becomes 0.
    const int64_t limit = query.limit ? std::clamp(*query.limit, int64_t{1}, kSeriesMaxLimit) : kSeriesDefaultLimit;
    const int64_t offset = query.offset ? std::max(*query.offset, int64_t{0}) : 0;
    // Everything the page depends on besides the rows: the clamped numbers, and the state filter
    // last (absent and empty differ), so no two queries share a key.
    std::string key = "GET /series\n" + std::to_string(limit) + "\n" + std::to_string(offset) + "\n" +
                      (query.state ? "=" + *query.state : std::string("-"));
    // The loader runs with the database and returns a deferred render. What comes back is shared
    // text stored under key, which the route sends as is.
    auto text = state.db_for_reads().kept_text(
        key, [&](database::Database& db) -> database::DbResult<database::DbHandle::TextRender> {
            // An empty state string is passed on as a filter, unlike an absent one.
            auto listed = db.list_series(query.state ? database::OptText(*query.state) : std::nullopt, limit, offset);
            if (!listed) return util::fail(std::move(listed).error());
            auto counts = db.cached_status_counts();
            if (!counts) return util::fail(std::move(counts).error());
            // Taken from the cached status counts rather than from the listed rows, so it covers
            // all pages.
            int64_t total = counts->total;
            // With a filter, total is that state's count, or 0 when the state is missing from
            // by_state. For example, an unknown state gives no items and total 0.
            if (query.state) {
                total = 0;
                for (const auto& [name, count] : counts->by_state)
                    if (name == *query.state) total = count;
            }
            // Rendered after the lock is released: the other requests need the connection.
            return database::DbHandle::TextRender(
                [rows = std::move(listed).value(), total] { return util::write_json_compact(page(rows, total)); });
        });
    if (!text) return util::fail(ApiError::from_db(text.error()));
    return *text;
}

// There is no offset here, and total is the number of rows returned, so it never exceeds limit.
JsonResult handle_list_discovered(const IpcState& state, const SeriesListQuery& query) {
    const int64_t limit =
        query.limit ? std::clamp(*query.limit, int64_t{1}, kDiscoveredMaxLimit) : kDiscoveredDefaultLimit;
    // The lock is held only for this single listing.
    auto db = state.db_for_reads().lock();
    auto rows = db->list_discovered_series(limit);
    if (!rows) return util::fail(ApiError::from_db(rows.error()));
    return page(*rows, static_cast<int64_t>(rows->size()));
}

// find_series's error, such as a missing uid, is passed through unchanged. Instances and
// deliveries are then read under the same lock, so all three reads share one locked session.
JsonResult handle_get_series(const IpcState& state, const std::string& uid) {
    auto db = state.db_for_reads().lock();
    auto series = find_series(*db, uid);
    if (!series) return util::fail(std::move(series).error());
    auto instances = db->list_instances(series->id);
    if (!instances) return util::fail(ApiError::from_db(instances.error()));
    auto deliveries = db->list_deliveries(series->id);
    if (!deliveries) return util::fail(ApiError::from_db(deliveries.error()));

    // The series' own fields form the top level, and instances and deliveries are added as arrays.
    util::Json j = database::to_json(*series);
    util::Json inst = util::Json::array();
    for (const auto& i : *instances) inst.push_back(database::to_json(i));
    util::Json del = util::Json::array();
    for (const auto& d : *deliveries) del.push_back(database::to_json(d));
    j["instances"] = std::move(inst);
    j["deliveries"] = std::move(del);
    return j;
}

// /series answers with pre-rendered text through json_text, while the other two routes build JSON
// per request.
void add_series_routes(Router& router) {
    auto limit = router.request_limit();
    router.add(Route{"GET", "/series", BodyRule::None, limit, [](RequestContext& ctx) -> HandlerResult {
                         auto q = SeriesListQuery::decode(ctx.query);
                         if (!q) return Reply::query_rejected(q.error());
                         auto text = handle_list_series(*ctx.state, *q);
                         if (!text) return util::fail(std::move(text).error());
                         return Reply::json_text(**text);
                     }});
    // ctx.param carries the {uid} path segment.
    router.add(Route{"GET", "/series/{uid}", BodyRule::None, limit, [](RequestContext& ctx) -> HandlerResult {
                         return json_reply(handle_get_series(*ctx.state, ctx.param));
                     }});
    router.add(Route{"GET", "/discovered", BodyRule::None, limit, [](RequestContext& ctx) -> HandlerResult {
                         auto q = SeriesListQuery::decode(ctx.query);
                         if (!q) return Reply::query_rejected(q.error());
                         return json_reply(handle_list_discovered(*ctx.state, *q));
                     }});
}

}  // namespace dravlin::ipc

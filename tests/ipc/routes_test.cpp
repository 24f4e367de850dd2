// Health, status summary, alerts and the series queries over a real database.

#include <gtest/gtest.h>

#include "dravlin/ipc/routes_series.hpp"
#include "dravlin/ipc/routes_status.hpp"
#include "dravlin/util/json_reader.hpp"
#include "dravlin/util/json_writer.hpp"
#include "ipc_harness.hpp"
#include "seed.hpp"

namespace dravlin::ipc::testing {
namespace {

using util::Json;

// `count` series "<prefix>.<n>" in `state`, created in order (n = 1 is the oldest).
void add_series(IpcFixture& fx, const std::string& prefix, int count, const std::string& state,
                const std::string& origin = "ingest") {
    // A recursive CTE yields i = 1..count, and the rows are inserted in that order, so ids rise
    // with n. The tests rely on this when they expect the highest n first. For example,
    // add_series(fx, "B", 3, ...) gives B.1, B.2, B.3, and B.3 is listed as the newest.
    sql(fx, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
                ") INSERT INTO series (series_uid, study_uid, modality, state, origin) SELECT '" + prefix +
                ".' || i, 'ST." + prefix + "', 'CT', '" + state + "', '" + origin + "' FROM n ORDER BY i");
}

// On failure this records the error text and still returns a null Json. The test then carries on,
// and its later checks fail against that null value instead of dereferencing an error.
Json ok(ipc::JsonResult r) {
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Json();
}

// The page GET /series answers, parsed.
Json list_series(const ipc::IpcState& state, const ipc::SeriesListQuery& query) {
    auto r = ipc::handle_list_series(state, query);
    EXPECT_TRUE(r) << r.error().message();
    // The handler's value is dereferenced twice to reach the page text, which is then parsed. A
    // handler error gives a null Json, so callers' lookups fail as expectations rather than
    // aborting.
    return r ? util::parse_json(**r).value() : Json();
}

// Keeps the list's order, so comparisons against it also check the newest-first ordering.
std::vector<std::string> uids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s["series_uid"].get<std::string>());
    return out;
}

// Checks the status and the JSON content type before parsing. A body that does not parse yields
// null, so the callers' size checks fail visibly.
Json page_of(const HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto j = util::parse_json(r.body);
    return j ? *j : Json();
}

TEST(IpcRoutes, HealthCountsWholeSecondsSinceTheStateWasBuilt) {
    IpcFixture fx;
    // The start time is 5.9 s back, so counting whole seconds gives 5. The upper bound of 60
    // leaves room for a slow machine without accepting a wrong epoch.
    auto state = fx.state(true, runtime::SteadyClock::now() - std::chrono::milliseconds(5900));
    Json h = ipc::handle_health(*state);
    EXPECT_EQ(h["status"], "ok");
    EXPECT_EQ(h["version"], "1.7.0");
    EXPECT_GE(h["uptime_seconds"].get<uint64_t>(), 5u);
    EXPECT_LT(h["uptime_seconds"].get<uint64_t>(), 60u);
}

TEST(IpcRoutes, StatusSummaryOnEmptyAndFilledDatabases) {
    IpcFixture fx;
    auto state = fx.state();
    // On an empty database, by_state is an empty object and last_upload is left out altogether,
    // not written as null.
    EXPECT_EQ(util::write_json_compact(ok(ipc::handle_status_summary(*state))),
              R"({"total":0,"by_state":{},"errors_24h":0,"is_paused":false,"is_authenticated":false})");

    add_series(fx, "U", 2, "UPLOADED");
    add_series(fx, "F", 2, "UPLOAD_FAILED");
    add_series(fx, "D", 1, "DELIVERY_FAILED");
    // U.1 gets a timestamp later than any other, so it becomes last_upload. F.2 falls outside the
    // 24-hour window: of the 3 failed series (2 UPLOAD_FAILED, 1 DELIVERY_FAILED), 2 remain in
    // errors_24h.
    sql(fx, "UPDATE series SET updated_at = '2030-01-02 03:04:05' WHERE series_uid = 'U.1';"
            "UPDATE series SET updated_at = datetime('now', '-25 hours') WHERE series_uid = 'F.2';");
    // The pause flag is shared with the state, and the summary reads it at request time.
    fx.paused->store(true);
    Json s = ok(ipc::handle_status_summary(*state));
    EXPECT_EQ(s["total"], 5);
    EXPECT_EQ(s["by_state"], (Json{{"DELIVERY_FAILED", 1}, {"UPLOADED", 2}, {"UPLOAD_FAILED", 2}}));
    EXPECT_EQ(s["errors_24h"], 2);  // the failure of 25 hours ago is not counted
    EXPECT_EQ(s["is_paused"], true);
    EXPECT_EQ(s["last_upload"], "2030-01-02 03:04:05");
    std::vector<std::string> keys;
    // Walking the object checks the order of its keys, with the optional last_upload coming last.
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"total", "by_state", "errors_24h", "is_paused", "is_authenticated",
                                              "last_upload"}));

    // Once no series is UPLOADED any more, the key goes.
    sql(fx, "UPDATE series SET state = 'PROCESSING' WHERE state = 'UPLOADED'");
    EXPECT_FALSE(ok(ipc::handle_status_summary(*state)).contains("last_upload"));
}

// The summary and the series total are kept between requests while the database does not change;
// a commit is seen by the very next request, with or without the read-only connection.
TEST(IpcRoutes, SummaryAndSeriesTotalFollowEveryCommit) {
    // Each round builds a new fixture, so the two connection modes never see each other's rows.
    for (bool with_read_db : {true, false}) {
        SCOPED_TRACE(with_read_db ? "read-only connection" : "write connection");
        IpcFixture fx;
        auto state = fx.state(with_read_db);
        // Only the state filter is set; limit and offset keep their defaults, and only the total
        // is read.
        auto total = [&](std::optional<std::string> st) {
            return list_series(*state, {std::move(st), std::nullopt, std::nullopt})["total"];
        };
        add_series(fx, "U", 2, "UPLOADED");
        EXPECT_EQ(ok(ipc::handle_status_summary(*state))["total"], 2);
        EXPECT_EQ(total(std::nullopt), 2);
        EXPECT_EQ(total("UPLOADED"), 2);

        add_series(fx, "F", 1, "DELIVERY_FAILED");
        // This moves one series out of UPLOADED without changing the row count. A summary kept
        // from before would show by_state wrongly.
        sql(fx, "UPDATE series SET state = 'PROCESSING' WHERE series_uid = 'U.1'");
        Json s = ok(ipc::handle_status_summary(*state));
        EXPECT_EQ(s["by_state"], (Json{{"DELIVERY_FAILED", 1}, {"PROCESSING", 1}, {"UPLOADED", 1}}));
        EXPECT_EQ(s["errors_24h"], 1);
        EXPECT_EQ(total(std::nullopt), 3);
        EXPECT_EQ(total("UPLOADED"), 1);

        // With nothing UPLOADED left, last_upload disappears and the filtered total drops to 0,
        // both on the next request.
        sql(fx, "UPDATE series SET state = 'PROCESSING'");
        EXPECT_FALSE(ok(ipc::handle_status_summary(*state)).contains("last_upload"));
        EXPECT_EQ(total("UPLOADED"), 0);
    }
}

// GET /series pages are kept while the database does not change. Every answer is byte for byte
// what a fresh read gives (through the write connection, which keeps nothing), the first request
// after a commit sees it, and queries that differ in any parameter never share a page.
TEST(IpcRoutes, KeptSeriesPagesMatchFreshReads) {
    IpcFixture fx;
    // Both states share one database. kept reads through the read-only connection and keeps pages;
    // fresh goes through the write connection.
    auto kept = fx.state(true);
    auto fresh = fx.state(false);
    add_series(fx, "A", 5, "UPLOADED");
    add_series(fx, "B", 3, "DELIVERY_FAILED");
    using Q = ipc::SeriesListQuery;
    const auto none = std::nullopt;
    // Each query differs from the others in one parameter at least. This includes an empty state
    // as well as an unset one, a zero limit, a negative offset and an oversized limit, so no two
    // may share a kept page.
    const std::vector<Q> queries = {
        {none, none, none}, {"", none, none},     {"UPLOADED", none, none}, {"DELIVERY_FAILED", none, none},
        {none, 1, none},    {none, 2, none},      {none, 2, 1},             {none, 2, 2},
        {"UPLOADED", 2, 1}, {"UPLOADED", 0, -3},  {none, 500, 6},
    };
    auto text = [](const ipc::IpcState& s, const Q& q) {
        auto r = ipc::handle_list_series(s, q);
        EXPECT_TRUE(r) << r.error().message();
        return r ? **r : std::string();
    };
    auto check = [&](const std::string& after) {
        SCOPED_TRACE(after);
        // The second round is served from whatever the first round kept, so stale pages show up
        // there.
        for (int round = 0; round < 2; ++round)
            for (size_t i = 0; i < queries.size(); ++i)
                EXPECT_EQ(text(*kept, queries[i]), text(*fresh, queries[i])) << "query " << i;
    };
    check("start");
    // Commits that change what a page shows, some without changing any total.
    sql(fx, "UPDATE series SET description = 'changed' WHERE series_uid = 'A.5'");
    check("description");
    sql(fx, "UPDATE series SET state = 'UPLOADED' WHERE series_uid = 'B.3'");
    check("state");
    // Several statements commit as one transaction; the check runs only after COMMIT.
    sql(fx, "BEGIN; DELETE FROM series WHERE series_uid = 'A.1'; UPDATE series SET modality = 'MR'; COMMIT");
    check("transaction");
    // After the transaction every series is MR, and the kept page shows it.
    EXPECT_EQ(list_series(*kept, {"UPLOADED", none, none})["items"][0]["modality"], "MR");
}

TEST(IpcRoutes, AlertsGatherWhatNeedsAnOperator) {
    IpcFixture fx;
    auto state = fx.state();
    EXPECT_EQ(util::write_json_compact(ok(ipc::handle_alerts(*state))),
              R"({"destinations":[],"unreachable_destinations":0,"delivery_failures":[],"stuck":[],)"
              R"("unconfirmed":[],"config_divergence":null,"count":0})");

    // 150 failures, more than the 100 the alerts list holds (see the size check below).
    add_series(fx, "F", 150, "DELIVERY_FAILED");
    add_series(fx, "OLD", 1, "DELIVERING");
    add_series(fx, "NEW", 1, "DELIVERING");
    add_series(fx, "IDLE", 1, "DISCOVERED");
    add_series(fx, "UNC", 1, "DELIVERED_UNCONFIRMED");
    // OLD is 1801 s old and NEW 1790 s, so the stuck boundary lies between them. IDLE is older
    // still but DISCOVERED, and it is not reported as stuck.
    sql(fx, "UPDATE series SET updated_at = datetime('now', '-1801 seconds') WHERE series_uid = 'OLD.1';"
            "UPDATE series SET updated_at = datetime('now', '-1790 seconds') WHERE series_uid = 'NEW.1';"
            "UPDATE series SET updated_at = datetime('now', '-30 days') WHERE series_uid = 'IDLE.1';");
    // One reachable and one unreachable destination. The second one's fields come back in this
    // order, with last_ok_at as null.
    fx.health->replace({{"PACS", "PACS_AE", "10.0.0.1", 104, true, "t1", "t1", std::nullopt},
                        {"TPS", "TPS_AE", "10.0.0.2", 105, false, "t1", std::nullopt, "refused"}});
    fx.divergence->write([](config::ConfigDivergence& d) { d.record_disk_error("Invalid config JSON: x", "t0"); });

    Json a = ok(ipc::handle_alerts(*state));
    EXPECT_EQ(a["destinations"].size(), 2u);
    EXPECT_EQ(util::write_json_compact(a["destinations"][1]),
              R"({"name":"TPS","ae_title":"TPS_AE","host":"10.0.0.2","port":105,"reachable":false,)"
              R"("last_checked_at":"t1","last_ok_at":null,"last_error":"refused"})");
    EXPECT_EQ(a["unreachable_destinations"], 1);
    ASSERT_EQ(a["delivery_failures"].size(), 100u);
    EXPECT_EQ(a["delivery_failures"][0]["series_uid"], "F.150");  // most recently created first
    EXPECT_EQ(uids(a["stuck"]), std::vector<std::string>{"OLD.1"});
    EXPECT_EQ(uids(a["unconfirmed"]), std::vector<std::string>{"UNC.1"});
    EXPECT_EQ(a["config_divergence"], (Json{{"path", (fx.dir / "config.json").string()},
                                            {"disk_error", "Invalid config JSON: x"},
                                            {"since", "t0"}}));
    // 1 unreachable destination + 100 listed failures (not the 150 stored) + 1 stuck + 1
    // unconfirmed + 1 divergence = 104.
    EXPECT_EQ(a["count"], 1 + 100 + 1 + 1 + 1);

    fx.divergence->write([](config::ConfigDivergence& d) { d.clear(); });
    Json b = ok(ipc::handle_alerts(*state));
    EXPECT_TRUE(b["config_divergence"].is_null());
    // Clearing the divergence removes one alert: 104 − 1 = 103.
    EXPECT_EQ(b["count"], 103);
}

TEST(IpcRoutes, SeriesPagesClampTheirLimitsAndCountAllMatches) {
    IpcFixture fx;
    // 230 + 3 = 233 series in all, which is the total every unfiltered page reports.
    add_series(fx, "A", 230, "DISCOVERED");
    add_series(fx, "B", 3, "UPLOADED");
    ServerRun run(fx.state(), fx.dir / "ipc.port");
    const uint16_t port = run.wait_port();
    ASSERT_NE(port, 0);
    const Headers auth = {{"x-ipc-token", kTestToken}};
    auto series = [&](const std::string& query) { return page_of(http_request(port, "GET", "/series" + query, auth)); };

    Json all = series("");
    // With no limit, a page holds 50 items.
    ASSERT_EQ(all["items"].size(), 50u);
    EXPECT_EQ(all["items"][0]["series_uid"], "B.3");  // newest first
    EXPECT_EQ(all["total"], 233);
    // Each list item carries 28 fields.
    EXPECT_EQ(all["items"][0].size(), 28u);

    struct Case {
        std::string query;
        size_t items;
        int64_t total;
    };
    // The limit clamps to 1..200: 0 and −7 give 1, and 201 gives 200. A negative offset counts as
    // 0. An offset past the end gives no items but the full total. The state must match exactly,
    // so "uploaded", an empty state and an unknown state match nothing. DISCOVERED at offset 228
    // of 230 leaves 2.
    for (const auto& c : std::vector<Case>{{"?limit=0", 1, 233},
                                           {"?limit=-7", 1, 233},
                                           {"?limit=201", 200, 233},
                                           {"?offset=-5&limit=2", 2, 233},
                                           {"?offset=233", 0, 233},
                                           {"?state=UPLOADED", 3, 3},
                                           {"?state=uploaded", 0, 0},
                                           {"?state=", 0, 0},
                                           {"?state=NO_SUCH_STATE", 0, 0},
                                           {"?state=DISCOVERED&offset=228&limit=10", 2, 230}}) {
        Json p = series(c.query);
        EXPECT_EQ(p["items"].size(), c.items) << c.query;
        EXPECT_EQ(p["total"], c.total) << c.query;
    }
    // The offset −5 acts as 0, so the two newest come back: B.3, then B.2.
    EXPECT_EQ(uids(series("?offset=-5&limit=2")["items"]), (std::vector<std::string>{"B.3", "B.2"}));
    // Offset 3 skips B.3, B.2 and B.1, leaving A.230 as the newest A.
    EXPECT_EQ(uids(series("?offset=3&limit=1")["items"]), std::vector<std::string>{"A.230"});
}

TEST(IpcRoutes, DiscoveredListsCachedResultsOnly) {
    IpcFixture fx;
    add_series(fx, "C", 510, "DISCOVERED_CACHED", "discovered");
    add_series(fx, "X", 2, "DELIVERING", "discovered");
    add_series(fx, "I", 2, "DISCOVERED_CACHED", "ingest");
    add_series(fx, "E", 1, "DISCOVERED_EXTERNAL", "discovered");
    auto state = fx.state();
    struct Case {
        std::optional<int64_t> limit;
        size_t items;
    };
    // With no limit, 100 items come back. A limit of 0 gives 1, and both 501 and 1000 give 500.
    for (const auto& c : std::vector<Case>{{std::nullopt, 100}, {0, 1}, {501, 500}, {1000, 500}}) {
        Json p = ok(ipc::handle_list_discovered(*state, {std::nullopt, c.limit, std::nullopt}));
        EXPECT_EQ(p["items"].size(), c.items);
        EXPECT_EQ(p["total"], c.items);  // the number returned, not the number stored
    }
    // State and offset change nothing.
    Json p = ok(ipc::handle_list_discovered(*state, {std::string("NOPE"), 3, 400}));
    // The newest discovered rows come first: X.2 and X.1, then the highest C.
    EXPECT_EQ(uids(p["items"]), (std::vector<std::string>{"X.2", "X.1", "C.510"}));
}

TEST(IpcRoutes, OneSeriesWithItsInstancesAndDeliveries) {
    IpcFixture fx;
    add_series(fx, "1.2.3", 2, "DELIVERED");
    sql(fx, "INSERT INTO instances (series_id, sop_uid, file_path, file_size) VALUES "
            "((SELECT id FROM series WHERE series_uid = '1.2.3.1'), '9.1', '/in/a.dcm', 10),"
            "((SELECT id FROM series WHERE series_uid = '1.2.3.1'), '9.2', '/in/b.dcm', 20);");
    {
        auto db = fx.db.lock();
        auto id = db->get_series("1.2.3.1");
        // Both the lookup and the row it finds must be present before the id is used.
        ASSERT_TRUE(id && *id);
        // Opens one delivery attempt with "/out" as its destination, which the detail page
        // reports.
        ASSERT_TRUE(db->begin_delivery_attempt((*id)->id, database::DeliveryStrategy::GenericFolder, "/out", "/out",
                                               std::string_view("7.1")));
    }
    ServerRun run(fx.state(false), fx.dir / "ipc.port");  // without the read-only connection
    const uint16_t port = run.wait_port();
    const Headers auth = {{"x-ipc-token", kTestToken}};

    Json d = page_of(http_request(port, "GET", "/series/1.2.3.1", auth));
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    // The 28 list fields are followed by instances and deliveries, appended last.
    ASSERT_EQ(keys.size(), 30u);
    EXPECT_EQ(keys.front(), "id");
    EXPECT_EQ(keys[27], "auto_delivered_at");
    EXPECT_EQ(keys[28], "instances");
    EXPECT_EQ(keys[29], "deliveries");
    EXPECT_EQ(d["instances"].size(), 2u);
    EXPECT_EQ(d["instances"][0]["sop_uid"], "9.1");
    ASSERT_EQ(d["deliveries"].size(), 1u);
    EXPECT_EQ(d["deliveries"][0]["destination"], "/out");

    // A series with no instances or deliveries gives empty arrays, not null or missing keys.
    Json empty = page_of(http_request(port, "GET", "/series/1.2.3.2", auth));
    EXPECT_EQ(empty["instances"], Json::array());
    EXPECT_EQ(empty["deliveries"], Json::array());

    // The encoded slash stays inside one path segment and is decoded in the error text. A missing
    // id or an extra segment matches no series.
    auto missing = http_request(port, "GET", "/series/4.5%2F6", auth);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"Series 4.5/6 not found"})");
    EXPECT_EQ(http_request(port, "GET", "/series/", auth).status, 404);
    EXPECT_EQ(http_request(port, "GET", "/series/a/b", auth).status, 404);
}

TEST(IpcRoutes, DatabaseFailuresAnswer500WithTheDatabaseText) {
    IpcFixture fx;
    ServerRun run(fx.state(), fx.dir / "ipc.port");
    const uint16_t port = run.wait_port();
    // The table is renamed after the server starts, so every route that queries series fails. Each
    // must answer 500, with a body beginning with the database error prefix (rfind at 0 is a
    // prefix check).
    sql(fx, "ALTER TABLE series RENAME TO series_gone");
    const Headers auth = {{"x-ipc-token", kTestToken}};
    for (const char* target : {"/status/summary", "/alerts", "/series", "/discovered", "/series/1.2"}) {
        auto r = http_request(port, "GET", target, auth);
        EXPECT_EQ(r.status, 500) << target;
        EXPECT_EQ(r.body.rfind(R"({"error":"SQLite error: )", 0), 0u) << target << ": " << r.body;
    }
}

}  // namespace
}  // namespace dravlin::ipc::testing

// Pipeline actions over a real database: pause and resume as the summary shows them, the rescan
// broadcast, retrying failed series (and handing those to upload again to the series tracker),
// and purging delivered ones.

#include <gtest/gtest.h>

#include "dravlin/ipc/routes_actions.hpp"
#include "dravlin/ipc/routes_status.hpp"
#include "dravlin/pipeline/series_tracker.hpp"
#include "dravlin/runtime/broadcast.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/json_writer.hpp"
#include "dravlin/util/log.hpp"
#include "seed.hpp"

namespace dravlin::ipc::testing {
namespace {

using util::Json;

std::string compact(const Json& j) { return util::write_json_compact(j); }

TEST(IpcActions, PauseAndResumeShowInTheSummary) {
    IpcFixture fx;
    auto state = fx.state();
    util::log::ScopedCapture logs;
    EXPECT_EQ(compact(ipc::handle_pause(*state)), R"({"ok":true})");
    EXPECT_EQ(ok_json(ipc::handle_status_summary(*state))["is_paused"], true);
    // Pausing again is the same request again.
    ipc::handle_pause(*state);
    EXPECT_TRUE(fx.paused->load());
    EXPECT_EQ(compact(ipc::handle_resume(*state)), R"({"ok":true})");
    EXPECT_EQ(ok_json(ipc::handle_status_summary(*state))["is_paused"], false);
    EXPECT_EQ(logs->count("Pipeline paused via IPC"), 2u);
    EXPECT_EQ(logs->count("Pipeline resumed via IPC"), 1u);
}

TEST(IpcActions, RescanReachesEveryWatcherAndFailsWithoutOne) {
    IpcFixture fx;
    util::log::ScopedCapture logs;

    auto no_channel = ipc::handle_rescan(*fx.state());
    ASSERT_FALSE(no_channel);
    EXPECT_EQ(no_channel.error().status(), 500);
    EXPECT_EQ(no_channel.error().message(), "rescan não está disponível: nenhuma pasta observada em execução");
    EXPECT_TRUE(logs->contains("Rescan requested but no rescan channel configured"));

    // As the start-up builds it: its own first receiver dropped, so only running watchers listen.
    auto [tx, first] = runtime::broadcast_channel<ipc::Rescan>(1);
    { auto drop = std::move(first); }
    ipc::IpcState s = *fx.state();
    s.rescan_tx = tx;
    auto state = std::make_shared<const ipc::IpcState>(std::move(s));

    auto nobody = ipc::handle_rescan(*state);
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().message(), "rescan não foi aplicado: nenhuma pasta observada em execução");
    EXPECT_TRUE(logs->contains("Rescan pedido mas nenhum watcher está escutando"));

    auto watcher_a = tx.subscribe();
    auto watcher_b = tx.subscribe();
    EXPECT_EQ(compact(ok_json(ipc::handle_rescan(*state))), R"({"ok":true})");
    EXPECT_EQ(watcher_a.try_recv().kind, runtime::BroadcastRecv<ipc::Rescan>::Kind::Value);
    EXPECT_EQ(watcher_b.try_recv().kind, runtime::BroadcastRecv<ipc::Rescan>::Kind::Value);
    EXPECT_TRUE(logs->contains("Immediate rescan triggered via IPC"));
}

TEST(IpcActions, RetryFailedSetsEveryFailedSeriesBackByOrigin) {
    IpcFixture fx;
    auto state = fx.state();
    EXPECT_EQ(compact(ok_json(ipc::handle_retry_failed(*state))), R"({"ok":true,"retried_count":0})");

    add_one(fx, "U1", "UPLOAD_FAILED", "ingest", "timeout");
    add_one(fx, "U2", "UPLOAD_FAILED", "ingest", "timeout");
    add_one(fx, "D1", "DELIVERY_FAILED", "discovered", "no route");
    add_one(fx, "P1", "PROCESSING_FAILED", "Discovered", "job failed");  // not exactly "discovered"
    add_one(fx, "OK", "DELIVERED", "ingest", "kept");
    sql(fx, "UPDATE series SET delivery_attempts = 4, download_attempts = 2 WHERE series_uid = 'D1'");

    EXPECT_EQ(compact(ok_json(ipc::handle_retry_failed(*state))), R"({"ok":true,"retried_count":4})");
    for (auto [uid, want] : std::vector<std::pair<std::string, std::string>>{
             {"U1", "DISCOVERED"}, {"U2", "DISCOVERED"}, {"D1", "DISCOVERED_CACHED"}, {"P1", "DISCOVERED"}, {"OK", "DELIVERED"}}) {
        EXPECT_EQ(value_of(fx, "SELECT state FROM series WHERE series_uid = '" + uid + "'"), want) << uid;
    }
    EXPECT_EQ(value_of(fx, "SELECT COUNT(*) FROM series WHERE error_message IS NOT NULL"), "1");
    // Nothing but the state and the error message is touched.
    EXPECT_EQ(value_of(fx, "SELECT delivery_attempts || '/' || download_attempts FROM series WHERE series_uid = 'D1'"),
              "4/2");

    // A database failure answers 500 with the database's own text.
    sql(fx, "DROP TABLE series");
    auto broken = ipc::handle_retry_failed(*state);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().status(), 500);
    EXPECT_EQ(broken.error().message(), "SQLite error: no such table: series");
}

// The series tracker task as the service runs it with the upload recovery off, on a manual clock;
// what it hands to the upload arrives on `ready`.
struct TrackerTask {
    runtime::ManualClock clock;
    pipeline::SeriesTracker tracker{30, clock.source()};
    runtime::CancellationToken stop;
    std::pair<runtime::Sender<pipeline::SeriesReady>, runtime::Receiver<pipeline::SeriesReady>> ready =
        runtime::channel<pipeline::SeriesReady>(pipeline::kSeriesReadyQueueCapacity);
    runtime::Task task;

    explicit TrackerTask(database::DbHandle db)
        : task(runtime::spawn_task("tracker-test", [tracker = tracker, db, tx = ready.first, stop = stop]() mutable {
              (void)pipeline::SeriesTracker::run(tracker, db, std::move(tx), stop, false);
          })) {}
    ~TrackerTask() {
        stop.cancel();
        (void)task.join();
    }

    // Lets the clock run, one check period at a time, until the tracker hands a series on.
    std::optional<pipeline::SeriesReady> next_ready() {
        std::optional<pipeline::SeriesReady> got;
        eventually([&] {
            auto r = ready.second.try_recv();
            if (r.status == runtime::RecvStatus::Item) got = std::move(r.value);
            if (!got) clock.advance(pipeline::kTrackerCheckPeriod);
            return got.has_value();
        });
        return got;
    }
};

// While the service runs, nothing but the tracker hands a DISCOVERED series to the upload, and the
// upload recovery may be off: a retried series that never reached the cloud is handed to the
// tracker, as if its last instance had just arrived, so that it is uploaded again. Series that
// were uploaded (their job or delivery failed) and discovered ones are not.
TEST(IpcActions, RetriedSeriesThatNeverReachedTheCloudAreHandedToTheUploadAgain) {
    IpcFixture fx;
    TrackerTask tracker(fx.db);
    ipc::IpcState s = *fx.state();
    s.tracker = tracker.tracker;
    auto state = std::make_shared<const ipc::IpcState>(std::move(s));
    util::log::ScopedCapture logs;
    add_one(fx, "U1", "UPLOAD_FAILED", "ingest", "changed after it was read");
    add_one(fx, "U2", "UPLOAD_FAILED", "ingest", "changed after it was read");
    add_one(fx, "P1", "PROCESSING_FAILED", "ingest", "job failed");
    add_one(fx, "D1", "DELIVERY_FAILED", "discovered", "no route");
    add_one(fx, "W", "AWAITING_RTSTRUCT");
    sql(fx, "UPDATE series SET upload_id = 'up-1' WHERE series_uid = 'P1'");
    sql(fx, "INSERT INTO instances (series_id, sop_uid, file_path) SELECT id, series_uid || '.1', '/in/' || "
            "series_uid || '.dcm' FROM series");

    // One series.
    EXPECT_EQ(compact(ok_json(ipc::handle_retry_series(*state, "U1"))), R"({"ok":true,"retried_count":1})");
    ASSERT_TRUE(tracker.tracker.tracked("U1").has_value());
    EXPECT_EQ(tracker.tracker.tracked("U1")->instance_count, 0u);
    auto ready = tracker.next_ready();
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->series_uid, "U1");
    EXPECT_EQ(ready->files, (std::vector<fs::path>{"/in/U1.dcm"}));
    EXPECT_EQ(ready->sop_uids, (std::vector<std::string>{"U1.1"}));
    sql(fx, "UPDATE series SET state = 'UPLOADING' WHERE series_uid = 'U1'");  // the orchestrator took it

    // Every failed series, and a waiting one.
    EXPECT_EQ(compact(ok_json(ipc::handle_retry_failed(*state))), R"({"ok":true,"retried_count":3})");
    EXPECT_EQ(compact(ok_json(ipc::handle_retry_series(*state, "W"))), R"({"ok":true,"retried_count":1})");
    for (const char* uid : {"P1", "D1", "W"}) EXPECT_FALSE(tracker.tracker.tracked(uid).has_value()) << uid;
    ready = tracker.next_ready();
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->series_uid, "U2");
    EXPECT_EQ(tracker.tracker.len(), 0u);
    EXPECT_EQ(value_of(fx, "SELECT group_concat(series_uid || ':' || state, ' ') FROM "
                           "(SELECT series_uid, state FROM series ORDER BY series_uid)"),
              "D1:DISCOVERED_CACHED P1:DISCOVERED U1:UPLOADING U2:DISCOVERED W:AWAITING_RTSTRUCT");

    // A retry is no instance: nothing is said of late ones. Nor do the retry routes log anything.
    EXPECT_FALSE(logs->contains("Instances arrived after the series was handed on for upload; not uploaded"));
    for (const auto& e : logs->entries()) EXPECT_NE(e.target, "dravlin_ipc::server") << e.message;
}

TEST(IpcActions, RetryOneSeriesByItsState) {
    IpcFixture fx;
    auto state = fx.state();
    add_one(fx, "F", "DELIVERY_FAILED", "discovered", "boom");
    add_one(fx, "W", "AWAITING_RTSTRUCT", "ingest", "nothing yet");
    add_one(fx, "DONE", "DELIVERED");
    add_one(fx, "NEW", "DISCOVERED");
    sql(fx, "UPDATE series SET download_attempts = 3, delivery_attempts = 5, last_discovery_check_at = datetime('now') "
            "WHERE series_uid = 'W'");

    struct Case {
        std::string uid;
        int status;  // 200 or the error's status
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {"F", 200, ""},
             {"W", 200, ""},
             {"DONE", 400, "Series DONE is in state DELIVERED, not a failed state"},
             {"NEW", 400, "Series NEW is in state DISCOVERED, not a failed state"},
             {"1.2.3", 404, "Series 1.2.3 not found"}}) {
        auto r = ipc::handle_retry_series(*state, c.uid);
        if (c.status == 200) {
            EXPECT_EQ(compact(ok_json(r)), R"({"ok":true,"retried_count":1})") << c.uid;
        } else {
            ASSERT_FALSE(r) << c.uid;
            EXPECT_EQ(r.error().status(), c.status) << c.uid;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    EXPECT_EQ(value_of(fx, "SELECT state || '|' || IFNULL(error_message, '-') FROM series WHERE series_uid = 'F'"),
              "DISCOVERED_CACHED|-");
    // A waiting series keeps its state; the delivery manager's passes take it up again.
    EXPECT_EQ(value_of(fx, "SELECT state || '|' || download_attempts || '|' || delivery_attempts || '|' || "
                           "IFNULL(last_discovery_check_at, '-') || '|' || IFNULL(error_message, '-') "
                           "FROM series WHERE series_uid = 'W'"),
              "AWAITING_RTSTRUCT|0|0|-|-");
    const std::string hours_back =
        value_of(fx, "SELECT round((julianday('now') - julianday(updated_at)) * 24, 1) FROM series WHERE series_uid = 'W'");
    EXPECT_EQ(hours_back, "1.0");
}

TEST(IpcActions, PurgeRemovesDeliveredSeriesButNotTheirFiles) {
    IpcFixture fx;
    auto state = fx.state();
    util::log::ScopedCapture logs;
    const auto file = fx.dir / "kept.dcm";
    ASSERT_TRUE(util::write_file(file, "DICM"));
    for (const char* uid : {"A", "B", "C"}) add_one(fx, uid, "DELIVERED");
    add_one(fx, "D", "DELIVERY_FAILED");
    sql(fx, "INSERT INTO instances (series_id, sop_uid, file_path) SELECT id, series_uid || '.1', '" + file.string() +
                "' FROM series");

    EXPECT_EQ(compact(ok_json(ipc::handle_purge_spool(*state))), R"({"ok":true,"purged_count":3})");
    EXPECT_EQ(value_of(fx, "SELECT group_concat(series_uid) FROM series"), "D");
    EXPECT_EQ(value_of(fx, "SELECT COUNT(*) FROM instances"), "1");
    EXPECT_TRUE(fs::exists(file));
    auto logged = logs->entries();
    auto it = std::find_if(logged.begin(), logged.end(),
                           [](const auto& e) { return e.message == "Purged delivered series from spool"; });
    ASSERT_NE(it, logged.end());
    EXPECT_EQ(it->field("purged_count"), "3");

    EXPECT_EQ(compact(ok_json(ipc::handle_purge_spool(*state))), R"({"ok":true,"purged_count":0})");
}

TEST(IpcActions, RoutesAnswerOverHttp) {
    IpcFixture fx;
    add_one(fx, "F", "UPLOAD_FAILED");
    ServerRun run(fx.state(), fx.dir / "ipc.port");
    const uint16_t port = run.wait_port();
    ASSERT_NE(port, 0);
    const Headers auth = {{"x-ipc-token", kTestToken}};
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    for (const auto& c : std::vector<Case>{
             {"/actions/pause", 200, R"({"ok":true})"},
             {"/actions/resume", 200, R"({"ok":true})"},
             {"/actions/rescan", 500, R"({"error":"rescan não está disponível: nenhuma pasta observada em execução"})"},
             {"/actions/retry/F", 200, R"({"ok":true,"retried_count":1})"},
             {"/actions/retry/F", 400, R"({"error":"Series F is in state DISCOVERED, not a failed state"})"},
             {"/actions/retry/1.2%2E3", 404, R"({"error":"Series 1.2.3 not found"})"},
             {"/actions/retry-failed", 200, R"({"ok":true,"retried_count":0})"},
             {"/actions/purge-spool", 200, R"({"ok":true,"purged_count":0})"}}) {
        auto r = http_request(port, "POST", c.target, auth);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
    EXPECT_EQ(http_request(port, "GET", "/actions/pause", auth).status, 405);
    EXPECT_EQ(http_request(port, "POST", "/actions/pause").status, 401);
}

}  // namespace
}  // namespace dravlin::ipc::testing

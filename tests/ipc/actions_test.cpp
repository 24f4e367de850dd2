// Pipeline actions over a real database: pause and resume as the summary shows them, the rescan
// broadcast, retrying failed series (and handing those to upload again to the series tracker),
// and purging delivered ones.

#include <gtest/gtest.h>

#include <algorithm>

#include "dravlin/ipc/routes_actions.hpp"
#include "dravlin/ipc/routes_status.hpp"
#include "dravlin/pipeline/series_tracker.hpp"
#include "dravlin/runtime/broadcast.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/json_writer.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/text.hpp"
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

// A retried series goes at once to the pass that takes it, by its state and what its row holds:
// one whose upload or job failed, or that never reached the cloud, is handed to the tracker (the
// one pass that uploads while the service runs, the upload recovery being off) with its cloud
// record cleared, so that neither the next upload nor the restart recovery takes up the old job;
// one whose job completed and whose delivery failed is handed to the delivery manager; a
// discovered result waits for its manual or automatic delivery. Both retry routes do the same.
TEST(IpcActions, RetryHandsEachSeriesToThePassThatTakesIt) {
    struct Case {
        std::string uid;
        std::string state;
        std::string origin;
        std::string holds;  // upload id|job|RTSTRUCT found|download/delivery attempts ("-": none)
        std::string after;  // state|upload id|job|RTSTRUCT|attempts|step and stamps|superseded jobs
        bool to_upload;     // handed to the tracker
    };
    const std::string cleared = "DISCOVERED|-|-|-|0/0|-,-,-|";
    const std::string kept = "|step,first,checked|-";
    // Delivered again from the completed job's result, its delivery started anew: a whole window,
    // no attempts counted yet.
    const std::string anew = "|0/0|step,-,-|-";
    const std::vector<Case> cases = {
        {"U-NEW", "UPLOAD_FAILED", "ingest", "-|-|-|0/0", cleared + "-", true},
        // Its latest upload failed after an earlier one had been followed to its job.
        {"U-OLD", "UPLOAD_FAILED", "ingest", "up-1|job-1|9.1|2/1", cleared + "job-1", true},
        {"P-JOB", "PROCESSING_FAILED", "ingest", "up-2|job-2|-|0/0", cleared + "job-2", true},
        {"P-NOJOB", "PROCESSING_FAILED", "ingest", "up-3|-|-|0/0", cleared + "-", true},
        {"D-RESULT", "DELIVERY_FAILED", "ingest", "up-4|job-4|9.4|3/2", "READY_TO_DELIVER|up-4|job-4|9.4" + anew, false},
        {"D-JOB", "DELIVERY_FAILED", "ingest", "up-5|job-5|-|1/0", "READY_TO_DELIVER|up-5|job-5|-" + anew, false},
        {"D-SOP", "DELIVERY_FAILED", "ingest", "-|-|9.6|0/1", "READY_TO_DELIVER|-|-|9.6" + anew, false},
        // Failed at delivery with nothing of the cloud's to deliver from: uploaded again.
        {"D-NONE", "DELIVERY_FAILED", "ingest", "up-7|-|-|2/2", cleared + "-", true},
        {"X-DISC", "DELIVERY_FAILED", "discovered", "-|-|9.8|4/2", "DISCOVERED_CACHED|-|-|9.8|4/2" + kept, false},
        {"X-ODD", "PROCESSING_FAILED", "Discovered", "up-9|job-9|-|0/0", "DISCOVERED|up-9|job-9|-|0/0" + kept, false},
    };
    auto column = [](const std::string& v) { return v == "-" ? std::string("NULL") : "'" + v + "'"; };
    const std::string after =
        "SELECT state || '|' || IFNULL(upload_id, '-') || '|' || IFNULL(cloud_job_id, '-') || '|' || "
        "IFNULL(rtstruct_sop_uid, '-') || '|' || download_attempts || '/' || delivery_attempts || '|' || "
        "IFNULL(substatus, '-') || ',' || IIF(first_delivery_attempt_at IS NULL, '-', 'first') || ',' || "
        "IIF(last_discovery_check_at IS NULL, '-', 'checked') || '|' || "
        "IFNULL((SELECT group_concat(job_id) FROM superseded_jobs WHERE series_id = series.id), '-') "
        "FROM series WHERE series_uid = ";

    for (const bool one_by_one : {true, false}) {
        SCOPED_TRACE(one_by_one ? "retry/{uid}" : "retry-failed");
        IpcFixture fx;
        TrackerTask tracker(fx.db);
        ipc::IpcState s = *fx.state();
        s.tracker = tracker.tracker;
        auto state = std::make_shared<const ipc::IpcState>(std::move(s));
        util::log::ScopedCapture logs;
        std::vector<std::string> to_upload;
        for (const Case& c : cases) {
            add_one(fx, c.uid, c.state, c.origin, "failed before");
            const auto v = util::split(c.holds, '|');
            const auto attempts = util::split(v[3], '/');
            sql(fx, "UPDATE series SET upload_id = " + column(v[0]) + ", cloud_job_id = " + column(v[1]) +
                        ", rtstruct_sop_uid = " + column(v[2]) + ", download_attempts = " + attempts[0] +
                        ", delivery_attempts = " + attempts[1] +
                        ", substatus = 'step', first_delivery_attempt_at = datetime('now', '-2 days'), "
                        "last_discovery_check_at = datetime('now') WHERE series_uid = '" + c.uid + "'");
            if (c.to_upload) to_upload.push_back(c.uid);
        }
        sql(fx, "INSERT INTO instances (series_id, sop_uid, file_path) SELECT id, series_uid || '.1', '/in/' || "
                "series_uid || '.dcm' FROM series");

        if (one_by_one) {
            for (const Case& c : cases)
                EXPECT_EQ(compact(ok_json(ipc::handle_retry_series(*state, c.uid))), R"({"ok":true,"retried_count":1})")
                    << c.uid;
        } else {
            EXPECT_EQ(compact(ok_json(ipc::handle_retry_failed(*state))), R"({"ok":true,"retried_count":10})");
        }
        for (const Case& c : cases) {
            EXPECT_EQ(value_of(fx, after + "'" + c.uid + "'"), c.after) << c.uid;
            EXPECT_EQ(tracker.tracker.tracked(c.uid).has_value(), c.to_upload) << c.uid;
        }
        EXPECT_EQ(value_of(fx, "SELECT COUNT(*) FROM series WHERE error_message IS NOT NULL"), "0");
        EXPECT_EQ(value_of(fx, "SELECT COUNT(*) FROM instances"), "10");

        // After a restart none of those set back for upload is resumed on its old job, and each
        // is given to the upload as a series never uploaded is.
        auto db = fx.db.lock();
        EXPECT_EQ(db->resume_progressed_ingest_series().value(), (std::pair<size_t, size_t>(0, 0)));
        auto unuploaded = db->list_unuploaded_uids().value();
        std::sort(unuploaded.begin(), unuploaded.end());
        std::sort(to_upload.begin(), to_upload.end());
        EXPECT_EQ(unuploaded, to_upload);

        // A retry is no instance: nothing is said of late ones. Nor do the retry routes log anything.
        EXPECT_FALSE(logs->contains("Instances arrived after the series was handed on for upload; not uploaded"));
        for (const auto& e : logs->entries()) EXPECT_NE(e.target, "dravlin_ipc::server") << e.message;
    }
}

// The tracker hands a series set back for upload on at its idle timeout, with its instance rows as
// they are then; one the orchestrator has taken meanwhile is not sent twice.
TEST(IpcActions, TheTrackerHandsARetriedSeriesOnWithItsInstances) {
    IpcFixture fx;
    TrackerTask tracker(fx.db);
    ipc::IpcState s = *fx.state();
    s.tracker = tracker.tracker;
    auto state = std::make_shared<const ipc::IpcState>(std::move(s));
    add_one(fx, "U1", "UPLOAD_FAILED", "ingest", "changed after it was read");
    add_one(fx, "P1", "PROCESSING_FAILED", "ingest", "job failed");
    sql(fx, "UPDATE series SET upload_id = 'up-1', cloud_job_id = 'job-1' WHERE series_uid = 'P1'");
    sql(fx, "INSERT INTO instances (series_id, sop_uid, file_path) SELECT id, series_uid || '.1', '/in/' || "
            "series_uid || '.dcm' FROM series");

    EXPECT_EQ(compact(ok_json(ipc::handle_retry_series(*state, "U1"))), R"({"ok":true,"retried_count":1})");
    ASSERT_TRUE(tracker.tracker.tracked("U1").has_value());
    EXPECT_EQ(tracker.tracker.tracked("U1")->instance_count, 0u);
    auto ready = tracker.next_ready();
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->series_uid, "U1");
    EXPECT_EQ(ready->files, (std::vector<fs::path>{"/in/U1.dcm"}));
    EXPECT_EQ(ready->sop_uids, (std::vector<std::string>{"U1.1"}));
    sql(fx, "UPDATE series SET state = 'UPLOADING' WHERE series_uid = 'U1'");  // the orchestrator took it

    EXPECT_EQ(compact(ok_json(ipc::handle_retry_failed(*state))), R"({"ok":true,"retried_count":1})");
    ready = tracker.next_ready();
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->series_uid, "P1");
    EXPECT_EQ(ready->files, (std::vector<fs::path>{"/in/P1.dcm"}));
    EXPECT_EQ(tracker.tracker.len(), 0u);
}

TEST(IpcActions, RetryOneSeriesByItsState) {
    IpcFixture fx;
    auto state = fx.state();
    add_one(fx, "F", "DELIVERY_FAILED", "discovered", "boom");
    add_one(fx, "W", "AWAITING_RTSTRUCT", "ingest", "nothing yet");
    add_one(fx, "DONE", "DELIVERED");
    add_one(fx, "NEW", "DISCOVERED");
    sql(fx, "UPDATE series SET download_attempts = 3, delivery_attempts = 5, last_discovery_check_at = datetime('now'), "
            "first_delivery_attempt_at = datetime('now', '-23 hours') WHERE series_uid = 'W'");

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
    // A waiting series keeps its state; the delivery manager's passes take it up again, its
    // delivery started anew (the window opens again at its next attempt).
    EXPECT_EQ(value_of(fx, "SELECT state || '|' || download_attempts || '|' || delivery_attempts || '|' || "
                           "IFNULL(last_discovery_check_at, '-') || '|' || IFNULL(first_delivery_attempt_at, '-') || "
                           "'|' || IFNULL(error_message, '-') FROM series WHERE series_uid = 'W'"),
              "AWAITING_RTSTRUCT|0|0|-|-|-");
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

// The status poller against the fake cloud and a real database: linking, the job states, the
// failure accounting and backoff of the task loop, the authentication gate and the shutdown.

#include <gtest/gtest.h>

#include <algorithm>

#include "dravlin/database/vocab.hpp"
#include "dravlin/pipeline/status_poller.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/log.hpp"
#include "upload_test_support.hpp"

using namespace dravlin;
using namespace dravlin::pipeline::testing;
using pipeline::PollBackoff;
using pipeline::StatusPoller;
using test_support::FakeCloud;
using test_support::FakeJob;
using test_support::FakeResponse;
namespace state = database::series_state;

namespace {

FakeJob job(std::string id, std::string status, std::optional<std::string> series = std::nullopt,
            std::optional<std::string> step = std::nullopt) {
    FakeJob j;
    j.job_id = std::move(id);
    j.status = std::move(status);
    j.series_instance_uid = std::move(series);
    j.current_step = std::move(step);
    return j;
}

struct PollerFixture : ::testing::Test {
    util::TempDir dir{"dravlin-poller"};
    database::DbHandle db = open_temp_db(dir);
    FakeCloud cloud;
    std::shared_ptr<cloud::CloudClient> client = cloud::testing::make_client(cloud::testing::config_for(cloud));
    util::log::ScopedCapture logs;

    StatusPoller poller(std::chrono::nanoseconds interval = 1s) {
        return StatusPoller(db, client, interval).with_query_pause(0ns);
    }
    size_t graphql_requests() { return cloud.server().requests("POST", FakeCloud::kGraphqlPath).size(); }
};

// The poller task on its own thread, stopped (its token cancelled) when destroyed.
struct RunningPoller {
    runtime::CancellationToken stop_token;
    runtime::Task task;
    std::shared_ptr<std::optional<runtime::TaskEnd>> end = std::make_shared<std::optional<runtime::TaskEnd>>();

    explicit RunningPoller(StatusPoller poller) {
        task = runtime::spawn_task("poller-test", [p = std::make_shared<StatusPoller>(std::move(poller)),
                                                   token = stop_token, end = end]() mutable {
            *end = std::move(*p).run(token);
        });
    }
    ~RunningPoller() { stop(); }
    void stop() {
        stop_token.cancel();
        task.join();
    }
};

}  // namespace

TEST(PollBackoffTest, SkipsGrowOneThreeSevenFifteenAndResetAfterAnyCycleThatWasNotFullyFailed) {
    PollBackoff backoff;
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{1, 1}, {2, 3}, {3, 7}, {4, 15}, {5, 15}};
    for (const auto& [cycles, skips] : expected) {
        EXPECT_EQ(backoff.record(true), cycles);
        EXPECT_EQ(backoff.next_skipped_ticks, skips);
    }
    backoff.next_skipped_ticks = 9;  // skips still pending are replaced
    EXPECT_EQ(backoff.record(false), 0u);
    EXPECT_EQ(backoff.next_skipped_ticks, 0u);

    backoff.consecutive_failed_cycles = std::numeric_limits<uint32_t>::max();
    EXPECT_EQ(backoff.record(true), std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(backoff.next_skipped_ticks, 15u);
}

TEST_F(PollerFixture, IntervalOfZeroSecondsIsTakenAsOneSecond) {
    EXPECT_EQ(StatusPoller(db, client, uint64_t{0}).poll_interval(), std::chrono::seconds(1));
    EXPECT_EQ(StatusPoller(db, client, uint64_t{30}).poll_interval(), std::chrono::seconds(30));
}

TEST_F(PollerFixture, NothingToPollSendsNoQuery) {
    add_series(db, "1.1", state::kReadyToDeliver, "job-x");
    auto report = poller().poll_cycle();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->attempted, 0u);
    EXPECT_EQ(report->failures, 0u);
    EXPECT_TRUE(logs->contains("No series to poll"));
    EXPECT_EQ(cloud.server().request_count(), 0u);
}

TEST_F(PollerFixture, SeriesIsLinkedThenFollowedThroughItsJobToReadyToDeliver) {
    add_series(db, "1.1", state::kUploaded);
    add_series(db, "1.2", state::kUploaded);  // its job does not exist yet
    cloud.add_job(job("job-1", "running", "1.1", "segment_organs"));
    auto p = poller();

    // Linking cycle: both searched, one linked, no status query in the same cycle.
    auto r1 = p.poll_cycle();
    ASSERT_TRUE(r1.has_value());
    EXPECT_EQ(r1->attempted, 2u);
    EXPECT_EQ(r1->failures, 0u);
    EXPECT_EQ(series(db, "1.1").cloud_job_id, "job-1");
    EXPECT_FALSE(series(db, "1.2").cloud_job_id.has_value());
    EXPECT_EQ(state_of(db, "1.1"), state::kUploaded);
    EXPECT_EQ(logs->count("Job not yet created by backend, will retry"), 1u);
    EXPECT_FALSE(logs->contains("Polling job statuses via GraphQL"));

    // "running" moves an uploaded series on with its step; the same again only refreshes it.
    logs->clear();
    ASSERT_TRUE(p.poll_cycle().has_value());
    auto s = series(db, "1.1");
    EXPECT_EQ(s.state, state::kProcessing);
    EXPECT_EQ(s.substatus, "segment_organs");
    EXPECT_EQ(logs->count("Job is processing, updating state"), 1u);

    cloud.set_job(job("job-1", "processing", "1.1", "generate_rtstruct"));
    logs->clear();
    ASSERT_TRUE(p.poll_cycle().has_value());
    EXPECT_EQ(series(db, "1.1").substatus, "generate_rtstruct");
    EXPECT_FALSE(logs->contains("Job is processing, updating state"));
    ASSERT_EQ(logs->count("Job still processing"), 1u);
    for (const auto& e : logs.sink().entries()) {
        if (e.message == "Job still processing") {
            EXPECT_EQ(e.field("substatus"), "Some(\"generate_rtstruct\")");
        }
    }

    // Without a current step the substatus stays; "completed" keeps it and clears the error text.
    cloud.set_job(job("job-1", "processing", "1.1"));
    ASSERT_TRUE(p.poll_cycle().has_value());
    EXPECT_EQ(series(db, "1.1").substatus, "generate_rtstruct");
    ASSERT_TRUE(db.lock()->set_series_state("1.1", state::kProcessing, "old error").has_value());
    cloud.set_job(job("job-1", "completed", "1.1"));
    ASSERT_TRUE(p.poll_cycle().has_value());
    s = series(db, "1.1");
    EXPECT_EQ(s.state, state::kReadyToDeliver);
    EXPECT_EQ(s.substatus, "generate_rtstruct");
    EXPECT_FALSE(s.error_message.has_value());
    EXPECT_FALSE(s.result_url.has_value());
}

// A series uploaded anew follows the job of its new upload: the job of the upload before is
// dropped with the new upload id, and linking passes it over although the cloud lists it first
// (before the new job exists, and after).
TEST_F(PollerFixture, ANewUploadIsLinkedToItsOwnJobNeverToOneOfAnEarlierUpload) {
    add_series(db, "1.1", state::kUploaded, "job-1");
    cloud.add_job(job("job-1", "failed", "1.1"));
    ASSERT_TRUE(db.lock()->set_upload_id("1.1", "upload-2").has_value());  // as the upload records it
    auto p = poller();

    ASSERT_TRUE(p.poll_cycle().has_value());
    EXPECT_EQ(state_of(db, "1.1"), state::kUploaded);
    EXPECT_FALSE(series(db, "1.1").cloud_job_id.has_value());
    EXPECT_EQ(logs->count("Job not yet created by backend, will retry"), 1u);

    cloud.add_job(job("job-2", "running", "1.1"));
    ASSERT_TRUE(p.poll_cycle().has_value());
    EXPECT_EQ(series(db, "1.1").cloud_job_id, "job-2");
    ASSERT_TRUE(p.poll_cycle().has_value());
    EXPECT_EQ(state_of(db, "1.1"), state::kProcessing);
    EXPECT_FALSE(logs->contains("Job failed, updating state to PROCESSING_FAILED"));
}

TEST_F(PollerFixture, JobStatusDecidesTheNextState) {
    struct Case {
        std::string status;
        std::string expected_state;
        std::optional<std::string> expected_error;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"failed", std::string(state::kProcessingFailed), "Failed at step: unknown",
         "Job failed, updating state to PROCESSING_FAILED"},
        {"queued", std::string(state::kUploaded), std::nullopt, "Unknown job status, ignoring"},
        {"Completed", std::string(state::kUploaded), std::nullopt, "Unknown job status, ignoring"},
        {"completed", std::string(state::kReadyToDeliver), std::nullopt,
         "Job completed, updating state to READY_TO_DELIVER"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string uid = "2." + std::to_string(++n);
        add_series(db, uid, state::kUploaded, "job-" + uid);
        cloud.add_job(job("job-" + uid, c.status, uid));
        logs->clear();
        auto report = poller().poll_cycle();
        ASSERT_TRUE(report.has_value());
        auto s = series(db, uid);
        EXPECT_EQ(s.state, c.expected_state);
        EXPECT_EQ(s.error_message, c.expected_error);
        EXPECT_TRUE(logs->contains(c.log));
        // Settle this row so the next case polls only its own.
        ASSERT_TRUE(db.lock()->set_series_state(uid, state::kDelivered, std::nullopt).has_value());
    }
    // A failed job with a code and message records them.
    add_series(db, "2.9", state::kProcessing, "job-2.9");
    FakeJob failed = job("job-2.9", "failed", "2.9");
    failed.failure_code = "E42";
    failed.failure_message = "no CT slices";
    cloud.add_job(failed);
    ASSERT_TRUE(poller().poll_cycle().has_value());
    EXPECT_EQ(series(db, "2.9").error_message, "[E42] no CT slices");
}

TEST_F(PollerFixture, QueryFailuresAreCountedPerSeries) {
    add_series(db, "3.1", state::kProcessing, "job-3.1");
    add_series(db, "3.2", state::kProcessing, "job-missing");
    cloud.add_job(job("job-3.1", "running", "3.1"));
    auto p = poller();

    auto partly = p.poll_cycle();
    ASSERT_TRUE(partly.has_value());
    EXPECT_EQ(partly->attempted, 2u);
    EXPECT_EQ(partly->failures, 1u);
    EXPECT_FALSE(partly->fully_failed());
    EXPECT_EQ(partly->error, "Unexpected response: Job job-missing not found");
    EXPECT_TRUE(logs->contains("Failed to poll job status, will retry next cycle"));

    cloud.server().script("POST", FakeCloud::kGraphqlPath,
                          {FakeResponse::text(502, "gateway"), FakeResponse::text(503, "busy")});
    auto fully = p.poll_cycle();
    ASSERT_TRUE(fully.has_value());
    EXPECT_EQ(fully->attempted, 2u);
    EXPECT_EQ(fully->failures, 2u);
    EXPECT_TRUE(fully->fully_failed());
    // The first error of the cycle is the one reported.
    ASSERT_TRUE(fully->error.has_value());
    EXPECT_NE(fully->error->find("502 Bad Gateway"), std::string::npos) << *fully->error;
}

TEST_F(PollerFixture, FailedJobLinkWriteIsLoggedButAFailedStateWriteEndsTheCycle) {
    add_series(db, "4.1", state::kUploaded);
    add_series(db, "4.2", state::kUploaded, "job-4.2");
    add_series(db, "4.3", state::kUploaded, "job-4.3");
    cloud.add_job(job("job-4.1", "running", "4.1"));
    cloud.add_job(job("job-4.2", "completed", "4.2"));
    cloud.add_job(job("job-4.3", "completed", "4.3"));
    exec(db,
             "CREATE TRIGGER no_link BEFORE UPDATE OF cloud_job_id ON series "
             "BEGIN SELECT RAISE(ABORT, 'link refused'); END;"
             "CREATE TRIGGER no_state BEFORE UPDATE OF state ON series BEGIN SELECT RAISE(ABORT, 'state refused'); "
             "END;");

    auto r = poller().poll_cycle();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Database error: SQLite error: state refused");
    EXPECT_TRUE(logs->contains("Failed to set job_id"));
    // The link failure did not end the cycle; the first state failure did, before the third row.
    EXPECT_EQ(graphql_requests(), 2u);  // one job search, one status query
    EXPECT_EQ(state_of(db, "4.3"), state::kUploaded);
}

// The jobs of a series' earlier uploads that cannot be read skip that series alone: it is not
// linked (it might be linked to an earlier upload's job), the others are linked and followed in
// the same cycle, and it is linked once the read works again.
TEST_F(PollerFixture, AFailedReadOfOneSeriesEarlierJobsSkipsOnlyThatSeries) {
    add_series(db, "7.2", state::kUploaded);
    add_series(db, "7.3", state::kUploaded, "job-7.3");
    add_series(db, "7.1", state::kUploaded);  // the newest: listed first
    cloud.add_job(job("job-7.1", "running", "7.1"));
    cloud.add_job(job("job-7.2-old", "failed", "7.2"));
    cloud.add_job(job("job-7.2", "running", "7.2"));
    cloud.add_job(job("job-7.3", "completed", "7.3"));
    // Earlier jobs are read through a view that fails on 7.1's row alone (its text is no JSON).
    exec(db,
         "INSERT INTO superseded_jobs (series_id, job_id) SELECT id, 'job-7.2-old' FROM series WHERE series_uid = '7.2';"
         "INSERT INTO superseded_jobs (series_id, job_id) SELECT id, 'unreadable' FROM series WHERE series_uid = '7.1';"
         "ALTER TABLE superseded_jobs RENAME TO superseded_jobs_kept;"
         "CREATE VIEW superseded_jobs AS SELECT id, series_id, "
         "IIF(job_id = 'unreadable', json(job_id), job_id) AS job_id FROM superseded_jobs_kept;");
    auto p = poller();

    auto report = p.poll_cycle();
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(report->attempted, 2u);
    EXPECT_EQ(report->failures, 0u);
    EXPECT_EQ(report->skipped, 1u);
    EXPECT_FALSE(report->fully_failed());  // the others were served
    EXPECT_FALSE(series(db, "7.1").cloud_job_id.has_value());
    EXPECT_EQ(series(db, "7.2").cloud_job_id, "job-7.2");
    EXPECT_EQ(state_of(db, "7.3"), state::kReadyToDeliver);
    std::vector<util::log::CaptureSink::Entry> skipped;
    for (const auto& e : logs->entries())
        if (e.message == "Failed to read superseded jobs from DB, will retry next cycle") skipped.push_back(e);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].level, util::log::Level::Warn);
    EXPECT_EQ(skipped[0].field("series_uid"), "7.1");
    EXPECT_TRUE(skipped[0].field("error").has_value());

    exec(db, "DROP VIEW superseded_jobs; ALTER TABLE superseded_jobs_kept RENAME TO superseded_jobs;");
    ASSERT_TRUE(p.poll_cycle().has_value());
    EXPECT_EQ(series(db, "7.1").cloud_job_id, "job-7.1");
}

// A cycle whose every series was passed over for a failed read did nothing: it backs the poller
// off like a cycle whose every cloud query failed, instead of a warning per series every tick.
TEST_F(PollerFixture, ACycleThatCouldReadNoSeriesEarlierJobsCountsAsFullyFailed) {
    add_series(db, "8.1", state::kUploaded);
    add_series(db, "8.2", state::kUploaded);
    cloud.add_job(job("job-8.1", "running", "8.1"));
    exec(db, "DROP TABLE superseded_jobs;");

    auto report = poller().poll_cycle();
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(report->attempted, 0u);
    EXPECT_EQ(report->skipped, 2u);
    EXPECT_TRUE(report->fully_failed());
    EXPECT_EQ(graphql_requests(), 0u);
}

TEST_F(PollerFixture, FullyFailedCyclesSkipOneThreeAndSevenTicksAndASuccessResets) {
    add_series(db, "5.1", state::kProcessing, "job-5.1");
    cloud.add_job(job("job-5.1", "running", "5.1"));
    cloud.server().script("POST", FakeCloud::kGraphqlPath,
                          {FakeResponse::text(500, "x"), FakeResponse::text(500, "x"), FakeResponse::text(500, "x")});
    auto running = std::make_unique<RunningPoller>(poller(10ms));
    ASSERT_TRUE(eventually([&] { return logs->count("Job still processing") >= 2; }));
    running.reset();

    // Each cycle's outcome, with the skipped ticks between them.
    std::vector<std::string> seen;
    for (const auto& m : logs.sink().messages()) {
        if (m == "Ciclo de poll falhou por completo — aplicando backoff") seen.push_back("failed");
        if (m == "Ciclo de poll pulado por backoff") seen.push_back("skip");
        if (m == "Job still processing") seen.push_back("ok");
    }
    std::vector<std::string> expected = {"failed", "skip", "failed", "skip", "skip", "skip", "failed"};
    expected.insert(expected.end(), 7, "skip");
    expected.insert(expected.end(), {"ok", "ok"});
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + std::min(seen.size(), expected.size())), expected);
    EXPECT_EQ(logs->count("Consultas ao backend falharam neste ciclo"), 3u);
    for (const auto& e : logs.sink().entries()) {
        if (e.message != "Ciclo de poll falhou por completo — aplicando backoff") continue;
        EXPECT_TRUE(e.field("consecutive_failed_cycles").has_value());
        EXPECT_TRUE(e.field("next_skipped_ticks").has_value());
    }
}

TEST_F(PollerFixture, ADatabaseFailureCountsAsAFullyFailedCycle) {
    add_series(db, "6.1", state::kProcessing, "job-6.1");
    cloud.add_job(job("job-6.1", "completed", "6.1"));
    exec(db, "CREATE TRIGGER no_state BEFORE UPDATE OF state ON series BEGIN SELECT RAISE(ABORT, 'busy'); END;");
    {
        RunningPoller running(poller(10ms));
        ASSERT_TRUE(eventually([&] { return logs->count("Error during poll cycle") >= 2; }));
    }
    auto messages = logs.sink().messages();
    auto first = std::find(messages.begin(), messages.end(), "Error during poll cycle");
    ASSERT_NE(first, messages.end());
    EXPECT_EQ(std::next(first) == messages.end() ? "" : *std::next(first), "Ciclo de poll pulado por backoff");
    EXPECT_FALSE(logs->contains("Ciclo de poll falhou por completo — aplicando backoff"));
}

TEST_F(PollerFixture, TicksWaitForAuthenticationWithOneLogLineEachWay) {
    add_series(db, "7.1", state::kProcessing, "job-7.1");
    cloud.add_job(job("job-7.1", "running", "7.1"));
    auto [auth_tx, auth_rx] = runtime::watch_channel(cloud::AuthState::Initial);
    RunningPoller running(poller(10ms).with_auth_state(auth_rx));

    // Initial, then AUTH_REQUIRED: ticks pass without a cycle, and the waiting line is written once.
    const char* kWaiting = "Status poller aguardando autenticação — ciclos suspensos";
    ASSERT_TRUE(eventually([&] { return logs->contains(kWaiting); }));
    auth_tx.send(cloud::AuthState::AuthRequired);
    std::this_thread::sleep_for(50ms);  // several ticks of 10 ms go by unauthenticated
    EXPECT_EQ(graphql_requests(), 0u);
    EXPECT_EQ(logs->count(kWaiting), 1u);

    auth_tx.send(cloud::AuthState::Authenticated);
    ASSERT_TRUE(eventually([&] { return logs->count("Job still processing") >= 2; }));
    EXPECT_EQ(logs->count("Status poller retomando — autenticação restaurada"), 1u);
    EXPECT_EQ(logs->count(kWaiting), 1u);
}

TEST_F(PollerFixture, TheStopCutsALongCycleShort) {
    add_series(db, "8.1", state::kProcessing, "job-8.1");
    add_series(db, "8.2", state::kProcessing, "job-8.2");
    cloud.add_job(job("job-8.1", "running", "8.1"));
    cloud.add_job(job("job-8.2", "running", "8.2"));
    // A pause of ten minutes after each query: the cycle would take twenty.
    RunningPoller running(StatusPoller(db, client, 1s).with_query_pause(600s));
    ASSERT_TRUE(eventually([&] { return logs->count("Job still processing") == 1; }));

    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(running.task.is_finished());

    const auto before = std::chrono::steady_clock::now();
    running.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);
    EXPECT_EQ(*running.end, runtime::TaskEnd::Stopped);
    EXPECT_EQ(logs->count("Job still processing"), 1u);  // the second row waits for the next start
    EXPECT_TRUE(logs->contains("Shutdown signal received, status poller stopping"));
}

// An operator's retry through the real pipeline: files recorded by the file validator, handed on by
// the series tracker task, uploaded by the orchestrator task to the fake cloud, followed by the
// status poller and delivered by the delivery manager into a folder. Whatever the series failed
// at, the retry hands it to the pass that takes it at once, and a new upload follows its own job.

#include <gtest/gtest.h>

#include "../delivery/delivery_support.hpp"
#include "cloud_test_support.hpp"
#include "ct_series.hpp"
#include "dravlin/delivery/manager.hpp"
#include "dravlin/ipc/routes_actions.hpp"
#include "dravlin/pipeline/file_validator.hpp"
#include "dravlin/pipeline/orchestrator.hpp"
#include "dravlin/pipeline/status_poller.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/json_writer.hpp"
#include "seed.hpp"

namespace dravlin::ipc::testing {
namespace {

using test_support::FakeCloud;
using test_support::FakeJob;

constexpr const char* kRtClass = "1.2.840.10008.5.1.4.1.1.481.3";

FakeJob job(const std::string& id, const std::string& status, const std::string& series_uid) {
    FakeJob j;
    j.job_id = id;
    j.status = status;
    j.series_instance_uid = series_uid;
    if (status == "failed") j.failure_message = "segmentation failed in " + id;
    return j;
}

class RetryRoad : public ::testing::Test {
protected:
    IpcFixture fx;
    util::log::ScopedCapture logs;
    FakeCloud cloud;
    std::shared_ptr<cloud::CloudClient> client = cloud::testing::make_client(cloud::testing::config_for(cloud));
    test_support::CtSeriesSpec spec;
    const std::string uid = spec.series_uid;
    fs::path incoming = fx.dir / "in";
    fs::path out = fx.dir / "out";
    runtime::ManualClock clock;
    pipeline::SeriesTracker tracker{30, clock.source()};
    pipeline::DiscardCounter discards;
    runtime::CancellationToken stop;
    runtime::Task tracker_task;
    runtime::Task orchestrator_task;
    pipeline::StatusPoller poller = pipeline::StatusPoller(fx.db, client, std::chrono::seconds(1)).with_query_pause({});
    std::shared_ptr<delivery::DeliveryManager> manager;
    std::shared_ptr<const ipc::IpcState> state;

    void SetUp() override {
        EXPECT_TRUE(dicom::init_dcmtk());
        // As the service runs them with the upload recovery off: only the tracker hands a series on.
        auto [ready_tx, ready_rx] = runtime::channel<pipeline::SeriesReady>(pipeline::kSeriesReadyQueueCapacity);
        tracker_task = runtime::spawn_task("tracker-test", [t = tracker, db = fx.db, tx = ready_tx, s = stop]() mutable {
            (void)pipeline::SeriesTracker::run(t, db, std::move(tx), s, false);
        });
        auto orchestrator = std::make_shared<pipeline::UploadOrchestrator>(
            pipeline::UploadOrchestrator(fx.db, client, 3).with_timing(pipeline::OrchestratorTiming{std::chrono::milliseconds(20)}));
        orchestrator_task = runtime::spawn_task(
            "orchestrator-test", [o = orchestrator, rx = std::make_shared<runtime::Receiver<pipeline::SeriesReady>>(
                                                        std::move(ready_rx)),
                                  s = stop]() mutable { (void)std::move(*o).run(std::move(*rx), s); });

        // One failed delivery is all the manager makes of a series on its own: the rest is the operator's.
        config::DeliveryConfig timing;
        timing.max_real_failures = 1;
        manager = std::make_shared<delivery::DeliveryManager>(
            delivery::DeliveryDeps{.db = fx.db, .client = client, .delivery = timing, .tracker = tracker,
                                   .discovered_cache_dir = fx.dir / "cache"},
            stop);
        config::OutputsConfig o;
        o.mode = config::OutputMode::FolderOnly;
        o.folder = config::FolderOutputConfig{out, true, "{series_uid}.dcm", false};
        manager->apply_outputs(o, {}, std::nullopt);

        ipc::IpcState s = *fx.state();
        s.tracker = tracker;
        state = std::make_shared<const ipc::IpcState>(std::move(s));
    }
    void TearDown() override {
        stop.cancel();
        (void)tracker_task.join();
        (void)orchestrator_task.join();
    }

    // Slice `index` of the series arrives in the watch folder and is recorded.
    void arrive(size_t index) {
        fs::create_directories(incoming);
        const fs::path file = incoming / ("ct" + std::to_string(index) + ".dcm");
        test_support::write_ct_slice(file, spec, index);
        pipeline::process_discovered_file({file, incoming.string(), false}, fx.db, tracker, fx.dir / "staging",
                                          discards);
    }
    database::SeriesRecord row() { return fx.db.lock()->get_series(uid).value().value(); }
    size_t uploads() { return cloud.uploads().size(); }
    // Lets the tracker's clock run until the cloud has taken the `n`th upload of the series and
    // the series is recorded "UPLOADED"; false when it never comes.
    bool uploaded(size_t n) {
        return eventually([&] {
            if (uploads() >= n && row().state == "UPLOADED") return true;
            clock.advance(pipeline::kTrackerCheckPeriod);
            return false;
        });
    }
    void poll() { ASSERT_TRUE(poller.poll_cycle()); }
    void deliver() { (void)manager->poll_cycle(); }
    // The cloud's result for the series: one RTSTRUCT in its study.
    void publish_result(const std::string& sop) {
        delivery::testing::RtstructSpec rt;
        rt.sop_instance = sop;
        const fs::path file = fx.dir / ("rt-" + sop + ".dcm");
        ASSERT_TRUE(delivery::testing::make_rtstruct(rt)->saveFile(file.c_str(), EXS_LittleEndianExplicit).good());
        cloud.add_series(spec.study_uid, "3.9", "RTSTRUCT");
        cloud.add_instance(spec.study_uid, "3.9", sop, kRtClass, util::read_file(file).value());
    }
    // Two slices recorded, uploaded, and linked to "job-1", which ends `status`.
    void through_first_job(const std::string& status) {
        arrive(0);
        arrive(1);
        ASSERT_TRUE(uploaded(1));
        cloud.add_job(job("job-1", status, uid));
        poll();  // linked
        poll();  // followed
    }
    std::string retry_one() { return util::write_json_compact(ok_json(ipc::handle_retry_series(*state, uid))); }
    std::string retry_all() { return util::write_json_compact(ok_json(ipc::handle_retry_failed(*state))); }
    bool delivered_file() { return fs::exists(out / (uid + ".dcm")); }
    // Time passes for the series: its stamps move back by `secs`, as the window and the backoff
    // see them (both measure from these stamps to now).
    void time_passes(int64_t secs) {
        const std::string back = "'-" + std::to_string(secs) + " seconds'";
        sql(fx, "UPDATE series SET updated_at = datetime(updated_at, " + back +
                    "), first_delivery_attempt_at = datetime(first_delivery_attempt_at, " + back +
                    "), last_discovery_check_at = datetime(last_discovery_check_at, " + back + ")");
    }
};

// A failed job: the retry uploads the series again at once, without any new instance, and the new
// upload is linked to its own job, not to the failed one the cloud still lists first.
TEST_F(RetryRoad, AFailedJobIsUploadedAgainAndTheNewJobIsFollowed) {
    through_first_job("failed");
    ASSERT_EQ(row().state, "PROCESSING_FAILED");

    EXPECT_EQ(retry_one(), R"({"ok":true,"retried_count":1})");
    EXPECT_EQ(row().state, "DISCOVERED");
    ASSERT_TRUE(uploaded(2)) << row().state;
    EXPECT_EQ(cloud.uploads()[1].filenames.size(), 2u);
    EXPECT_EQ(row().upload_id, "upload-2");

    // Before the cloud has made the new job, only the failed one names the series: nothing is linked.
    poll();
    EXPECT_EQ(row().state, "UPLOADED");
    EXPECT_FALSE(row().cloud_job_id.has_value());

    cloud.add_job(job("job-2", "completed", uid));
    poll();
    EXPECT_EQ(row().cloud_job_id, "job-2");
    poll();
    EXPECT_EQ(row().state, "READY_TO_DELIVER");
    EXPECT_EQ(uploads(), 2u);
}

// A failed delivery of a completed job: the retry delivers the cloud's result again at once, with
// no new upload, where the manager on its own would not try again.
TEST_F(RetryRoad, AFailedDeliveryIsDeliveredAgainWithoutANewUpload) {
    through_first_job("completed");
    ASSERT_EQ(row().state, "READY_TO_DELIVER");
    publish_result("5.1");
    ASSERT_TRUE(util::write_file(out, "a file where the output folder should be"));
    deliver();
    ASSERT_EQ(row().state, "DELIVERY_FAILED");
    deliver();
    ASSERT_EQ(row().state, "DELIVERY_FAILED");
    fs::remove(out);

    EXPECT_EQ(retry_one(), R"({"ok":true,"retried_count":1})");
    EXPECT_EQ(row().state, "READY_TO_DELIVER");
    EXPECT_EQ(tracker.len(), 0u);  // nothing handed to the upload
    deliver();
    EXPECT_EQ(row().state, "DELIVERED");
    EXPECT_TRUE(delivered_file());
    EXPECT_EQ(row().cloud_job_id, "job-1");
    EXPECT_EQ(row().upload_id, "upload-1");
    EXPECT_EQ(uploads(), 1u);
}

// A failed job, retried, and one more instance arrives before the tracker hands the series on:
// one new upload with every instance, and the result of its job, not of the failed one, is
// delivered.
TEST_F(RetryRoad, AnInstanceArrivingAfterTheRetryJoinsTheOneNewUploadWhichFollowsItsOwnJob) {
    through_first_job("failed");
    ASSERT_EQ(row().state, "PROCESSING_FAILED");

    EXPECT_EQ(util::write_json_compact(ok_json(ipc::handle_retry_failed(*state))), R"({"ok":true,"retried_count":1})");
    arrive(2);
    ASSERT_TRUE(uploaded(2)) << row().state;
    EXPECT_EQ(cloud.uploads()[1].filenames.size(), 3u);

    cloud.add_job(job("job-2", "completed", uid));
    publish_result("5.2");
    poll();
    poll();
    EXPECT_EQ(row().state, "READY_TO_DELIVER") << row().error_message.value_or("");
    EXPECT_EQ(row().cloud_job_id, "job-2");
    deliver();
    EXPECT_EQ(row().state, "DELIVERED");
    EXPECT_TRUE(delivered_file());

    // Told of the series twice (the retry and the instance), the tracker handed it on once.
    clock.advance(std::chrono::seconds(60));
    EXPECT_TRUE(eventually([&] { return tracker.len() == 0; }));
    EXPECT_EQ(uploads(), 2u);
}

// An answered retry of a series that was waiting for its result hands it to the delivery manager
// with a whole delivery window (a day, the default), whichever route set it back and however
// little of its window was left: it still waits 23 hours later, and is delivered once the result
// appears. Before, the window kept running from the first attempt, and one that had run out ran
// out again at the end of the first cycle after the retry.
struct WindowCase {
    const char* name;
    bool window_ran_out;  // failed by the expiry, else waiting with an hour left
    bool retry_all;       // retry-failed, else retry/{uid}
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class RetryRoadWindow : public RetryRoad, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(RetryRoadWindow, ARetryGetsAWholeDeliveryWindow) {
    constexpr int64_t kHour = 3600;
    const WindowCase& c = GetParam();
    through_first_job("completed");
    deliver();
    ASSERT_EQ(row().state, "AWAITING_RTSTRUCT");  // the cloud has indexed no result yet
    if (c.window_ran_out) {
        time_passes(25 * kHour);
        deliver();
        ASSERT_EQ(row().state + "|" + row().error_message.value_or(""),
                  "DELIVERY_FAILED|No RTSTRUCT became available within the delivery window");
    } else {
        time_passes(23 * kHour);
    }

    EXPECT_EQ(c.retry_all ? retry_all() : retry_one(), R"({"ok":true,"retried_count":1})");
    deliver();
    EXPECT_EQ(row().state, "AWAITING_RTSTRUCT");
    time_passes(23 * kHour);
    deliver();
    EXPECT_EQ(row().state + "|" + row().error_message.value_or(""), "AWAITING_RTSTRUCT|RTSTRUCT not yet available");

    publish_result("5.1");
    time_passes(kHour / 6);
    deliver();
    EXPECT_EQ(row().state, "DELIVERED");
    EXPECT_TRUE(delivered_file());
    EXPECT_EQ(logs->count("Series expired waiting for RTSTRUCT (window elapsed)"), c.window_ran_out ? 1u : 0u);
    EXPECT_EQ(uploads(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Routes, RetryRoadWindow,
                         ::testing::Values(WindowCase{"RanOutRetriedAlone", true, false},
                                           WindowCase{"RanOutRetriedWithAllFailed", true, true},
                                           WindowCase{"WaitingRetriedWithAnHourLeft", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dravlin::ipc::testing

// A series written into a watched folder image by image while another export is copied into the
// same folder, through the real watcher (real inotify, real quiet time), validator, series tracker
// and upload orchestrator against the fake cloud: the series is uploaded whole, once.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ct_series.hpp"
#include "dravlin/database/vocab.hpp"
#include "dravlin/pipeline/file_validator.hpp"
#include "dravlin/pipeline/folder_watcher.hpp"
#include "dravlin/pipeline/orchestrator.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/log.hpp"
#include "upload_test_support.hpp"

namespace dravlin::pipeline {
namespace {

using namespace testing;
using test_support::FakeCloud;
namespace state = database::series_state;

std::string numbered(const char* prefix, size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%04zu.dcm", prefix, i);
    return name;
}

// Watcher, validator, tracker and orchestrator, each on its own thread, wired as the service wires
// them; stopped and joined when destroyed.
struct Pipeline {
    util::log::ScopedCapture logs;
    util::TempDir dir{"watched-series"};
    fs::path in = dir / "in";
    database::DbHandle db = open_temp_db(dir);
    FakeCloud cloud;
    std::shared_ptr<cloud::CloudClient> client = cloud::testing::make_client(cloud::testing::config_for(cloud));
    SeriesTracker tracker;
    runtime::CancellationToken stop;
    std::vector<WatchedFolder> folders;
    std::vector<runtime::Task> tasks;

    explicit Pipeline(uint64_t idle_timeout_secs) : tracker(idle_timeout_secs) {
        fs::create_directories(in);
        folders = {{in, false, false}};
        auto [ingest_tx, ingest_rx] = runtime::channel<DiscoveredFile>(kIngestQueueCapacity);
        auto [ready_tx, ready_rx] = runtime::channel<SeriesReady>(kSeriesReadyQueueCapacity);
        tasks.push_back(runtime::spawn_task("watcher-test", [this, tx = std::move(ingest_tx)]() mutable {
            (void)watcher_run(folders, std::move(tx), std::nullopt, stop, tracker.flight());
        }));
        auto ingest = std::make_shared<runtime::Receiver<DiscoveredFile>>(std::move(ingest_rx));
        tasks.push_back(runtime::spawn_task("validator-test", [this, ingest] {
            run_file_validator(std::move(*ingest), db, tracker, stop, dir / "staging");
        }));
        // Checked every second rather than every five: a series split by a gap is found sooner.
        tasks.push_back(runtime::spawn_task("tracker-test", [this, tx = std::move(ready_tx)]() mutable {
            (void)SeriesTracker::run(
                tracker, stop,
                [this, &tx](const ExpiredSeries& expired) { dispatch_expired_series(db, tx, expired, false, tracker); },
                std::chrono::seconds(1));
        }));
        auto ready = std::make_shared<runtime::Receiver<SeriesReady>>(std::move(ready_rx));
        tasks.push_back(runtime::spawn_task("orchestrator-test", [this, ready] {
            (void)UploadOrchestrator(db, client, 3).run(std::move(*ready), stop);
        }));
    }
    ~Pipeline() {
        stop.cancel();
        for (auto& t : tasks) (void)t.join();
    }

    std::string state_of(const std::string& uid) {
        auto row = db.lock()->get_series(uid);
        return row && *row ? (*row)->state : "";
    }
    // The warnings and errors logged, one a line, with their error field.
    std::string warnings() {
        std::string out;
        for (const auto& e : logs->entries())
            if (e.level >= util::log::Level::Warn) out += "\n" + e.message + " " + e.field("error").value_or("");
        return out;
    }
    // The file names the cloud received for the series, each as often as it came.
    std::multiset<std::string> uploaded_names(const std::string& uid) {
        std::multiset<std::string> out;
        for (const auto& chunk : cloud.uploads())
            if (chunk.series_uid == uid) out.insert(chunk.filenames.begin(), chunk.filenames.end());
        return out;
    }
};

// The acquisition writes an image every 40 ms; a thousand files of another export land beside it
// early on, their names before the series' own. Every image waits only behind the files that went
// quiet before it, and those leave as fast as the validator takes them, so no gap in the series
// comes near the idle timeout of 5 s.
TEST(WatchedSeries, ASeriesWrittenImageByImageWhileABurstLandsBesideItIsUploadedWhole) {
    constexpr size_t kImages = 120;
    constexpr size_t kBurst = 1000;
    Pipeline pipeline(5);
    ASSERT_TRUE(eventually([&] { return pipeline.logs->contains("Watching for filesystem events"); }));

    test_support::CtSeriesSpec series;
    series.study_uid = "1.2.826.0.1.3680043.2.1125.55.1";
    series.series_uid = "1.2.826.0.1.3680043.2.1125.55.1.1";
    series.rows = series.columns = 64;
    test_support::CtSeriesSpec other;
    other.study_uid = "1.2.826.0.1.3680043.2.1125.55.2";
    other.series_uid = "1.2.826.0.1.3680043.2.1125.55.2.1";
    const fs::path made = pipeline.dir / "made";
    fs::create_directories(made);
    for (size_t i = 0; i < kBurst; ++i) test_support::write_ct_slice(made / numbered("b", i), other, i);

    // Each file is written beside the folder and moved in whole: a writer held up halfway through a
    // file (a busy disk) would have it released before its end, and then changed under the upload.
    const fs::path writing = pipeline.dir / "writing", copying = pipeline.dir / "copying";
    fs::create_directories(writing);
    fs::create_directories(copying);
    std::thread burst;
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kImages; ++i) {
        std::this_thread::sleep_until(t0 + i * std::chrono::milliseconds(40));
        test_support::write_ct_slice(writing / numbered("s", i), series, i);
        fs::rename(writing / numbered("s", i), pipeline.in / numbered("s", i));
        if (i == 20) {
            burst = std::thread([&] {
                for (size_t j = 0; j < kBurst; ++j) {
                    fs::copy_file(made / numbered("b", j), copying / numbered("b", j));
                    fs::rename(copying / numbered("b", j), pipeline.in / numbered("b", j));
                }
            });
        }
    }
    burst.join();

    ASSERT_TRUE(eventually([&] { return pipeline.state_of(series.series_uid) == state::kUploaded; }, 600s))
        << pipeline.state_of(series.series_uid) << pipeline.warnings();
    std::multiset<std::string> want;
    for (size_t i = 0; i < kImages; ++i) want.insert(numbered("s", i));
    EXPECT_EQ(pipeline.uploaded_names(series.series_uid), want);
    size_t handed_on = 0;
    for (const auto& e : pipeline.logs->entries()) {
        if (e.message != "Processing SeriesReady event" || e.field("series_uid") != series.series_uid) continue;
        ++handed_on;
        EXPECT_EQ(e.field("file_count"), std::to_string(kImages));
    }
    EXPECT_EQ(handed_on, 1u);

    // The other export goes too, and its upload task ends before the pipeline stops.
    ASSERT_TRUE(eventually([&] { return pipeline.state_of(other.series_uid) == state::kUploaded; }, 600s))
        << pipeline.state_of(other.series_uid) << pipeline.warnings();
    EXPECT_EQ(pipeline.uploaded_names(other.series_uid).size(), kBurst);
    EXPECT_FALSE(pipeline.logs->contains("Instances arrived after the series was handed on for upload; not uploaded"));
}

}  // namespace
}  // namespace dravlin::pipeline

// The start-up rescan of the staging directory: the receiver's leftovers go, received instances
// that were never recorded go back to the validator.

#include <gtest/gtest.h>

#include "ct_series.hpp"
#include "dravlin/pipeline/file_validator.hpp"
#include "dravlin/pipeline/staging_rescan.hpp"
#include "dravlin/util/log.hpp"
#include "test_support.hpp"

namespace dravlin::pipeline {
namespace {

using namespace testing;
using test_support::CtSeriesSpec;

class StagingRescan : public ::testing::Test {
protected:
    util::log::ScopedCapture cap;
    util::TempDir tmp{"staging-rescan"};
    database::DbHandle db = open_temp_db(tmp);
    fs::path staging = tmp / "staging";
    runtime::CancellationToken stop;

    // A received instance as the receiver names it: "<SOP Instance UID>.dcm".
    fs::path received(size_t index) {
        fs::create_directories(staging);
        const fs::path p = staging / (test_support::ct_sop_uid(CtSeriesSpec{}, index) + ".dcm");
        test_support::write_ct_slice(p, CtSeriesSpec{}, index);
        return p;
    }
};

TEST_F(StagingRescan, RemovesOnlyTheTemporaryFilesOfTheDirectoryItself) {
    const fs::path kept = received(0);
    write_bytes(staging / "1.2.3.dcm.4242-0.partial", 10);  // a receiver's temporary file
    write_bytes(staging / "1.2.4.dcm.partial", 10);         // a staging copy's
    fs::create_directories(staging / "sub");
    write_bytes(staging / "sub" / "x.partial", 10);
    write_bytes(tmp / "elsewhere.partial", 10);
    fs::create_symlink(tmp / "elsewhere.partial", staging / "link.partial");

    EXPECT_EQ(remove_partial_leftovers(staging), 2u);
    EXPECT_FALSE(fs::exists(staging / "1.2.3.dcm.4242-0.partial"));
    EXPECT_FALSE(fs::exists(staging / "1.2.4.dcm.partial"));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(staging / "sub" / "x.partial"));
    EXPECT_TRUE(fs::exists(tmp / "elsewhere.partial"));
    EXPECT_EQ(remove_partial_leftovers(tmp / "missing"), 0u);
}

TEST_F(StagingRescan, RequeuesWhatNoInstanceRowRecordsAndTheValidatorRecordsIt) {
    const fs::path recorded = received(0);
    const fs::path lost = received(1);
    write_bytes(staging / "notes.txt", 500);
    fs::create_directories(staging / "sub.dcm");
    // The first instance was recorded before the stop; the second was answered and never recorded.
    SeriesTracker tracker(60);
    DiscardCounter discards;
    process_discovered_file(DiscoveredFile{recorded, kScpSource, false}, db, tracker, staging, discards);
    ASSERT_EQ(query_int(db, "SELECT COUNT(*) FROM instances"), 1);

    auto [tx, rx] = runtime::channel<DiscoveredFile>(kIngestQueueCapacity);
    runtime::Task task = start_staging_rescan(staging, db, tx, stop);
    ASSERT_EQ(task.join_until(runtime::SteadyClock::now() + 30s).status, runtime::JoinStatus::Finished);
    auto item = rx.try_recv();
    ASSERT_EQ(item.status, runtime::RecvStatus::Item);
    EXPECT_EQ(item.value->path, lost);
    EXPECT_EQ(item.value->source, "scp");
    EXPECT_FALSE(item.value->delete_after_upload);
    EXPECT_EQ(rx.try_recv().status, runtime::RecvStatus::Empty);
    ASSERT_EQ(cap->count("Staging rescan complete"), 1u);

    process_discovered_file(std::move(*item.value), db, tracker, staging, discards);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM instances"), 2);
    EXPECT_EQ(tracker.tracked(CtSeriesSpec{}.series_uid)->instance_count, 2u);
    auto row = db.lock()->get_series(CtSeriesSpec{}.series_uid);
    EXPECT_EQ((*row)->source, "scp");
}

TEST_F(StagingRescan, StopsWhenCancelledWhileTheQueueIsFull) {
    for (size_t i = 0; i < 3; ++i) (void)received(i);
    auto [tx, rx] = runtime::channel<DiscoveredFile>(1);
    runtime::Task task = start_staging_rescan(staging, db, tx, stop);
    ASSERT_TRUE(eventually([&] { return rx.len() == 1; }));
    stop.cancel();
    ASSERT_EQ(task.join_until(runtime::SteadyClock::now() + 10s).status, runtime::JoinStatus::Finished);
    std::vector<util::log::CaptureSink::Entry> entries;
    for (auto& e : cap->entries())
        if (e.message == "Staging rescan complete") entries.push_back(e);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].field("requeued"), "1");
    EXPECT_EQ(entries[0].field("partials_removed"), "0");
}

}  // namespace
}  // namespace dravlin::pipeline

// The start-up rescan of the staging directory: the receiver's leftovers go, received instances
// that the validator never settled go back to it, and nothing whose rows were purged comes back.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>

#include "ct_series.hpp"
#include "dravlin/pipeline/file_validator.hpp"
#include "dravlin/pipeline/log_targets.hpp"
#include "dravlin/pipeline/staging_rescan.hpp"
#include "dravlin/util/log.hpp"
#include "test_support.hpp"

namespace dravlin::pipeline {
namespace {

using namespace testing;
using test_support::CtSeriesSpec;

class StagingRescan : public ValidatorFixture {
protected:
    StagingRescan() : ValidatorFixture("staging-rescan") {}

    runtime::CancellationToken stop;

    // A received instance as the receiver names it: "<SOP Instance UID>.dcm".
    fs::path received(size_t index) {
        fs::create_directories(staging);
        const fs::path p = staging / (test_support::ct_sop_uid(CtSeriesSpec{}, index) + ".dcm");
        test_support::write_ct_slice(p, CtSeriesSpec{}, index);
        return p;
    }
    // One start-up rescan to its end; the paths it requeued, sorted.
    std::vector<fs::path> rescan() {
        auto [tx, rx] = runtime::channel<DiscoveredFile>(kIngestQueueCapacity);
        runtime::Task task = start_staging_rescan(staging, db, tx, stop);
        EXPECT_EQ(task.join_until(runtime::SteadyClock::now() + 30s).status, runtime::JoinStatus::Finished);
        std::vector<fs::path> out;
        for (auto r = rx.try_recv(); r.status == runtime::RecvStatus::Item; r = rx.try_recv()) {
            EXPECT_EQ(r.value->source, "scp");
            EXPECT_FALSE(r.value->delete_after_upload);
            out.push_back(r.value->path);
        }
        std::sort(out.begin(), out.end());
        return out;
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

// Files found when marks were not kept yet have an unknown history (they may belong to purged
// series): they are taken as settled, never sent again.
TEST_F(StagingRescan, FirstStartTakesTheFilesAlreadyThereAsSettled) {
    const fs::path old0 = received(0), old1 = received(1);
    EXPECT_TRUE(rescan().empty());
    EXPECT_TRUE(is_marked_settled(staging));
    EXPECT_TRUE(is_marked_settled(old0));
    EXPECT_TRUE(is_marked_settled(old1));
    EXPECT_EQ(cap->count("Staging rescan complete"), 1u);

    // A staging directory that does not exist yet is made, private, and marked.
    staging = tmp / "fresh";
    EXPECT_TRUE(rescan().empty());
    EXPECT_TRUE(is_marked_settled(staging));
    EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(StagingRescan, RequeuesOnlyWhatTheValidatorNeverSettledAndNothingAfterAPurge) {
    ASSERT_TRUE(rescan().empty());  // the directory now keeps marks

    const fs::path settled = received(0);
    process(settled, kScpSource);
    EXPECT_TRUE(is_marked_settled(settled));
    const fs::path lost = received(1);  // answered, then the service stopped before the validator saw it
    // Recorded, then the service stopped before the mark.
    const fs::path unmarked = received(2);
    {
        auto conn = db.lock();
        auto sid = conn->get_series(CtSeriesSpec{}.series_uid);
        ASSERT_TRUE(sid && *sid);
        ASSERT_TRUE(conn->add_instance({(*sid)->id, test_support::ct_sop_uid(CtSeriesSpec{}, 2), unmarked.string(), 1,
                                        std::nullopt}));
    }
    // Its rows could not be written: tried again at the next start.
    const fs::path failed = received(3);
    exec(db, "CREATE TRIGGER no_instance BEFORE INSERT ON instances BEGIN SELECT RAISE(ABORT, 'no room'); END");
    process(failed, kScpSource);
    exec(db, "DROP TRIGGER no_instance");
    EXPECT_FALSE(is_marked_settled(failed));
    // A file of a watch folder is the user's: never marked.
    const fs::path folder_file = tmp / "in" / "ct9.dcm";
    fs::create_directories(tmp / "in");
    test_support::write_ct_slice(folder_file, CtSeriesSpec{}, 9);
    process(folder_file, (tmp / "in").string());
    EXPECT_FALSE(is_marked_settled(folder_file));
    // The validator's own copies of folder files: of a headerless data set and of a file whose
    // path is not valid UTF-8. Recorded through the copy, which is marked; the found file is not.
    CtSeriesSpec folder_spec;
    folder_spec.series_uid += ".3";
    CtSeriesSpec headerless_spec = folder_spec;
    headerless_spec.part10 = false;
    const fs::path headerless = tmp / "in" / "ct10";
    test_support::write_ct_slice(headerless, headerless_spec, 10);
    process(headerless, (tmp / "in").string());
    const fs::path latin1 = tmp / std::string("in_\xe9") / "ct11.dcm";
    fs::create_directories(latin1.parent_path());
    test_support::write_ct_slice(latin1, folder_spec, 11);
    process(latin1, latin1.parent_path().string());
    std::vector<fs::path> copies;
    for (size_t index : {10, 11}) {
        copies.push_back(folder_copies_dir(staging) / (test_support::ct_sop_uid(folder_spec, index) + ".dcm"));
        EXPECT_TRUE(is_marked_settled(copies.back())) << copies.back();
    }
    EXPECT_FALSE(is_marked_settled(headerless));
    EXPECT_FALSE(is_marked_settled(latin1));
    // A copy whose instance could not be recorded (as after a stop between staging and recording)
    // is no received file either: its folder file is found again by the folder's own scan.
    CtSeriesSpec unrecorded_spec = headerless_spec;
    unrecorded_spec.series_uid += ".4";
    test_support::write_ct_slice(tmp / "in" / "ct12", unrecorded_spec, 12);
    exec(db, "CREATE TRIGGER no_instance BEFORE INSERT ON instances BEGIN SELECT RAISE(ABORT, 'no room'); END");
    process(tmp / "in" / "ct12", (tmp / "in").string());
    exec(db, "DROP TRIGGER no_instance");
    const fs::path unrecorded = folder_copies_dir(staging) / (test_support::ct_sop_uid(unrecorded_spec, 12) + ".dcm");
    ASSERT_TRUE(fs::exists(unrecorded));
    EXPECT_FALSE(is_marked_settled(unrecorded));

    const auto requeued = rescan();
    EXPECT_EQ(requeued, (std::vector<fs::path>{lost, failed}));
    EXPECT_TRUE(is_marked_settled(unmarked));
    for (const auto& p : requeued) process(p, kScpSource);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM instances"), 7);
    EXPECT_TRUE(is_marked_settled(lost));
    EXPECT_EQ(tracker.tracked(CtSeriesSpec{}.series_uid)->instance_count, 5u);
    // The received series is the only one labelled "scp".
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM series WHERE source = 'scp'"), 1);

    // The series are delivered and purged: their rows go, their files stay, and none is sent again.
    exec(db, "UPDATE series SET state = 'DELIVERED'");
    ASSERT_EQ(*db.lock()->purge_delivered_series(), 3u);
    ASSERT_EQ(query_int(db, "SELECT COUNT(*) FROM instances"), 0);
    EXPECT_TRUE(rescan().empty());
    for (const auto& copy : copies) EXPECT_TRUE(fs::exists(copy)) << copy;
}

// What a received file at an instance's name stands for, as the receiver asks it: handed on while
// it carries no mark and no row names it, recorded while a row names it for the instance it holds
// (a row of that instance naming another file does not count), and free once it is settled and
// nothing names it: after purge-spool. A database that cannot be read is an error.
TEST_F(StagingRescan, AReceivedFileStandsForItsInstanceWhileRecordedOrHandedOn) {
    ASSERT_TRUE(rescan().empty());  // the directory now keeps marks
    const auto check = received_file_check(db);
    const fs::path file = received(0);
    const std::string uid = test_support::ct_sop_uid(CtSeriesSpec{}, 0);
    const auto use = [&] {
        auto r = check(file, uid);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : dicom::StagedFileUse::Recorded;
    };
    EXPECT_EQ(use(), dicom::StagedFileUse::Unrecorded);
    process(file, kScpSource);
    ASSERT_TRUE(is_marked_settled(file));
    EXPECT_EQ(use(), dicom::StagedFileUse::Recorded);
    exec(db, "UPDATE instances SET file_path = '/in/elsewhere.dcm'");
    EXPECT_EQ(use(), dicom::StagedFileUse::Free);
    exec(db, "UPDATE instances SET file_path = '" + file.string() + "'");
    exec(db, "UPDATE series SET state = 'DELIVERED'");
    ASSERT_EQ(*db.lock()->purge_delivered_series(), 1u);
    EXPECT_EQ(use(), dicom::StagedFileUse::Free);
    exec(db, "ALTER TABLE instances RENAME TO gone");
    EXPECT_FALSE(check(file, uid));
}

TEST_F(StagingRescan, StopsWhenCancelledWhileTheQueueIsFull) {
    ASSERT_TRUE(rescan().empty());
    cap->clear();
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

// Passes each record on to a capture and throws once at the given message: an unexpected failure
// at that point of the rescan.
class ThrowAt : public util::log::Sink {
public:
    explicit ThrowAt(std::string message) : message_(std::move(message)) {}
    bool enabled(util::log::Level, std::string_view) const override { return true; }
    void on_record(const util::log::Record& r) override {
        if (r.message == message_ && !thrown_.exchange(true)) throw std::runtime_error("sink full");
    }

private:
    std::string message_;
    std::atomic<bool> thrown_{false};
};

// An exception in the start-up part or in the task is logged with the task's name; it neither
// escapes into the start-up nor ends the task unseen.
TEST_F(StagingRescan, AnUnexpectedFailureIsLoggedWithTheTaskName) {
    const std::vector<std::string> failing_at = {
        "Staging directory unavailable; received files are not rescanned",  // on the caller's thread
        "Staging rescan complete",                                          // in the task
    };
    for (const std::string& message : failing_at) {
        SCOPED_TRACE(message);
        auto seen = std::make_shared<util::log::CaptureSink>();
        util::log::uninstall_for_tests();
        util::log::install({seen, std::make_shared<ThrowAt>(message)});
        staging = tmp / "not-a-folder";
        write_bytes(staging, 10);

        auto [tx, rx] = runtime::channel<DiscoveredFile>(kIngestQueueCapacity);
        std::optional<runtime::Task> task;
        ASSERT_NO_THROW(task.emplace(start_staging_rescan(staging, db, tx, stop)));
        EXPECT_EQ(task->join_until(runtime::SteadyClock::now() + 30s).status, runtime::JoinStatus::Finished);
        std::vector<util::log::CaptureSink::Entry> failures;
        for (auto& e : seen->entries())
            if (e.message == "Unexpected error in a task cycle; the task goes on") failures.push_back(e);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].level, util::log::Level::Error);
        EXPECT_EQ(failures[0].target, kStagingRescanLogTarget);
        EXPECT_EQ(failures[0].field("task"), "staging-rescan");
        EXPECT_EQ(failures[0].field("error"), "sink full");
        EXPECT_EQ(seen->count("Staging rescan complete"), 1u);
        fs::remove(staging);
    }
}

}  // namespace
}  // namespace dravlin::pipeline

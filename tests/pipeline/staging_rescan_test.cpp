// The start-up rescan of the staging directory: the receiver's leftovers go, received instances
// that the validator never settled go back to it, and nothing whose rows were purged comes back,
// on any staging file system.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "ct_series.hpp"
#include "dravlin/dicom/staging.hpp"
#include "dravlin/pipeline/file_validator.hpp"
#include "dravlin/pipeline/log_targets.hpp"
#include "dravlin/pipeline/staging_rescan.hpp"
#include "dravlin/util/log.hpp"
#include "test_support.hpp"
#include "../support/pinned_file.hpp"

namespace dravlin::pipeline {
namespace {

using namespace testing;
using test_support::CtSeriesSpec;

class StagingRescan : public ValidatorFixture {
protected:
    StagingRescan() : ValidatorFixture("staging-rescan") {}

    runtime::CancellationToken stop;

    // A received instance as the receiver names it: "<SOP Instance UID>.dcm".
    fs::path received(size_t index, const CtSeriesSpec& spec = {}) {
        fs::create_directories(staging);
        const fs::path p = staging / (test_support::ct_sop_uid(spec, index) + ".dcm");
        test_support::write_ct_slice(p, spec, index);
        return p;
    }
    // A series of its own, to be purged while another stays recorded.
    static CtSeriesSpec other_series() {
        CtSeriesSpec spec;
        spec.series_uid += ".2";
        return spec;
    }
    // Another installation in the same temporary folder: its own database and staging folder.
    void fresh(const std::string& name) {
        fs::create_directories(tmp / name);
        db = test_support::open_db_handle(tmp / name / "dravlin.db");
        staging = tmp / name / "staging";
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
    bool settled(const fs::path& p) {
        return query_int(db, "SELECT COUNT(*) FROM settled_files WHERE file_path = '" + p.string() + "'") == 1;
    }
    // The mark on record, or "<null>".
    std::string mark_on_record() { return query_text(db, "SELECT (SELECT mark FROM staging_folder_mark)"); }
    // The text of the mark file in the staging folder, or "<none>".
    std::string mark_in_folder() {
        auto text = util::read_file(staging / kMarkName);
        return text ? std::string(util::trim_ws(*text)) : "<none>";
    }
    // The WARNs of rescans that left the folder at the staging path alone.
    std::vector<util::log::CaptureSink::Entry> not_the_folder() { return warned(kNotTheFolder); }
    // The WARNs of rescans that found a folder without the mark and took its images in.
    std::vector<util::log::CaptureSink::Entry> unmarked() { return warned(kUnmarked); }
    std::vector<util::log::CaptureSink::Entry> warned(const char* message) {
        std::vector<util::log::CaptureSink::Entry> out;
        for (auto& e : cap->entries())
            if (e.message == message) out.push_back(e);
        return out;
    }
    // A received file's series delivered and purged: its row goes, its file is settled.
    void purge(const fs::path& p) {
        process(p, kScpSource);
        exec(db, "UPDATE series SET state = 'DELIVERED'");
        ASSERT_EQ(*db.lock()->purge_delivered_series(), 1u);
        ASSERT_TRUE(settled(p));
    }

    static constexpr const char* kMarkName = ".dravlin-staging-mark";
    static constexpr const char* kNotTheFolder =
        "Staging directory is not the one the service kept its files in; no settled file is forgotten and none is "
        "taken in";
    static constexpr const char* kUnmarked =
        "Staging directory is not known by its mark; received images in it are taken in, no settled file is "
        "forgotten";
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

// Files found at the first start that keeps the marks in the database, in a directory where an
// earlier version kept none (a file system without extended attributes, or a new directory), have
// an unknown history (they may belong to purged series): they are taken as settled, never sent
// again. That is done once; a file answered later and never recorded is taken in.
TEST_F(StagingRescan, FirstStartTakesTheFilesAlreadyThereAsSettled) {
    const fs::path old0 = received(0), old1 = received(1);
    // Nothing is told apart while the marks cannot be read: nothing is taken in, nothing settled.
    exec(db, "ALTER TABLE staging_marks_to_take_over RENAME TO elsewhere");
    EXPECT_TRUE(rescan().empty());
    EXPECT_EQ(cap->count("Settled marks of the staging directory could not be read; received files are not rescanned"),
              1u);
    EXPECT_FALSE(settled(old0));
    exec(db, "ALTER TABLE elsewhere RENAME TO staging_marks_to_take_over");

    EXPECT_TRUE(rescan().empty());
    EXPECT_TRUE(settled(old0));
    EXPECT_TRUE(settled(old1));
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM staging_marks_to_take_over"), 0);
    EXPECT_EQ(cap->count("Staging rescan complete"), 2u);
    const fs::path answered = received(2);
    EXPECT_EQ(rescan(), std::vector<fs::path>{answered});

    // A staging directory that does not exist yet is made, private.
    staging = tmp / "fresh";
    EXPECT_TRUE(rescan().empty());
    EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);
}

// An earlier version marked each settled received file, and the staging directory that kept the
// marks, with an extended attribute. The first start takes them over once: a marked file, or one an
// instance row names (a stop came between its row and its mark), is settled; an unmarked one nobody
// recorded was answered and never recorded, and is taken in. Later marks mean nothing.
TEST_F(StagingRescan, TheFirstStartTakesOverTheMarksOfAnEarlierVersion) {
    const auto mark = [](const fs::path& p) { return ::setxattr(p.c_str(), "user.dravlin.settled", "1", 1, 0) == 0; };
    const fs::path marked = received(0), recorded = received(1), lost = received(2);
    if (!mark(staging)) GTEST_SKIP() << "no user extended attributes in " << staging;
    ASSERT_TRUE(mark(marked));
    process(recorded, kScpSource);
    ASSERT_EQ(query_int(db, "SELECT COUNT(*) FROM instances"), 1);

    EXPECT_EQ(rescan(), std::vector<fs::path>{lost});
    EXPECT_TRUE(settled(marked));
    EXPECT_TRUE(settled(recorded));
    EXPECT_FALSE(settled(lost));

    const fs::path marked_later = received(3);
    ASSERT_TRUE(mark(marked_later));
    EXPECT_EQ(rescan(), (std::vector<fs::path>{lost, marked_later}));
    // The series is delivered and purged: the recorded file is settled as its row goes.
    exec(db, "UPDATE series SET state = 'DELIVERED'");
    ASSERT_EQ(*db.lock()->purge_delivered_series(), 1u);
    EXPECT_EQ(rescan(), (std::vector<fs::path>{lost, marked_later}));
}

// On a staging folder that keeps no extended attributes: the rescan takes in exactly the received
// files the validator never settled, none after a purge, and the instance sent again after the
// purge, answered and not yet recorded when the service stopped, which takes the settled file's
// place at its name.
TEST_F(StagingRescan, RequeuesOnlyWhatTheValidatorNeverSettledAndNothingAfterAPurge) {
    fs::create_directories(staging);
    const auto why = test_support::with_ramfs_over(staging, [&] {
        ASSERT_NE(::setxattr(staging.c_str(), "user.dravlin.settled", "1", 1, 0), 0) << "keeps extended attributes";
        ASSERT_TRUE(rescan().empty());

        const fs::path recorded = received(0);
        process(recorded, kScpSource);
        const fs::path lost = received(1);  // answered, then the service stopped before the validator saw it
        // Its rows could not be written: tried again at the next start.
        const fs::path failed = received(3);
        exec(db, "CREATE TRIGGER no_instance BEFORE INSERT ON instances BEGIN SELECT RAISE(ABORT, 'no room'); END");
        process(failed, kScpSource);
        exec(db, "DROP TRIGGER no_instance");
        // Dropped for good: not DICOM, and a copy of an instance recorded from a watch folder.
        const fs::path not_dicom = staging / "1.2.826.0.1.3680043.2.1125.99.dcm";
        write_bytes(not_dicom, 300);
        process(not_dicom, kScpSource);
        const fs::path folder_file = tmp / "in" / "ct4.dcm";
        fs::create_directories(tmp / "in");
        test_support::write_ct_slice(folder_file, CtSeriesSpec{}, 4);
        process(folder_file, (tmp / "in").string());
        const fs::path copy_of_folder_file = received(4);
        process(copy_of_folder_file, kScpSource);
        // The validator's own copies of folder files are no received files, recorded or not.
        CtSeriesSpec headerless_spec;
        headerless_spec.part10 = false;
        headerless_spec.series_uid += ".3";
        test_support::write_ct_slice(tmp / "in" / "ct10", headerless_spec, 10);
        process(tmp / "in" / "ct10", (tmp / "in").string());
        test_support::write_ct_slice(tmp / "in" / "ct11", headerless_spec, 11);
        exec(db, "CREATE TRIGGER no_instance BEFORE INSERT ON instances BEGIN SELECT RAISE(ABORT, 'no room'); END");
        process(tmp / "in" / "ct11", (tmp / "in").string());
        exec(db, "DROP TRIGGER no_instance");
        ASSERT_EQ(fs::directory_iterator(folder_copies_dir(staging)) != fs::directory_iterator(), true);

        const auto requeued = rescan();
        EXPECT_EQ(requeued, (std::vector<fs::path>{lost, failed}));
        for (const auto& p : requeued) process(p, kScpSource);
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM instances"), 5);
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM series WHERE source = 'scp'"), 1);
        EXPECT_TRUE(rescan().empty());

        // The series are delivered and purged: their rows go, their files stay, and none is sent again.
        exec(db, "UPDATE series SET state = 'DELIVERED'");
        ASSERT_EQ(*db.lock()->purge_delivered_series(), 2u);
        ASSERT_EQ(query_int(db, "SELECT COUNT(*) FROM instances"), 0);
        EXPECT_TRUE(rescan().empty());

        // The instance sent again corrected, as the receiver places it: it takes the purged file's
        // place, and the service stops before the validator sees it.
        CtSeriesSpec corrected;
        corrected.patient_name = "Right^Name";
        const fs::path partial = staging / "resent.partial";
        test_support::write_ct_slice(partial, corrected, 0);
        auto placed = dicom::place_staged(partial, recorded, test_support::ct_sop_uid(corrected, 0),
                                          received_file_check(db));
        ASSERT_TRUE(placed) << placed.error().display();
        ASSERT_EQ(placed->path, recorded);
        ASSERT_FALSE(placed->kept);
        EXPECT_EQ(rescan(), std::vector<fs::path>{recorded});
        process(recorded, kScpSource);
        EXPECT_EQ(query_text(db, "SELECT patient_name FROM series"), "Right^Name");
    });
    if (why) GTEST_SKIP() << *why;
}

// What a received file at an instance's name stands for, as the receiver asks it: handed on while
// no row names it and it is not settled, recorded while a row names it for the instance it holds,
// and free once it is settled: after purge-spool, or dropped by the validator. A copy that takes
// the place of a free file is handed on, no longer settled. A database that cannot be read or
// written is an error.
TEST_F(StagingRescan, AReceivedFileStandsForItsInstanceWhileRecordedOrHandedOn) {
    ASSERT_TRUE(rescan().empty());
    const auto check = received_file_check(db);
    const fs::path file = received(0);
    const std::string uid = test_support::ct_sop_uid(CtSeriesSpec{}, 0);
    const auto use = [&](const fs::path& p, const std::string& held) {
        auto r = check(p, held);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : dicom::StagedFileUse::Recorded;
    };
    EXPECT_EQ(use(file, uid), dicom::StagedFileUse::Unrecorded);
    process(file, kScpSource);
    EXPECT_EQ(use(file, uid), dicom::StagedFileUse::Recorded);
    EXPECT_EQ(use(file, uid + ".1"), dicom::StagedFileUse::Unrecorded);  // another instance's row does not count
    exec(db, "UPDATE series SET state = 'DELIVERED'");
    ASSERT_EQ(*db.lock()->purge_delivered_series(), 1u);
    EXPECT_EQ(use(file, uid), dicom::StagedFileUse::Free);
    ASSERT_TRUE(check.replaced(file));
    EXPECT_EQ(use(file, uid), dicom::StagedFileUse::Unrecorded);

    // A copy of an instance recorded from elsewhere is dropped, and free.
    process(file, kScpSource);
    const fs::path copy = staging / "copy.dcm";
    fs::copy_file(file, copy);
    process(copy, kScpSource);
    EXPECT_EQ(use(copy, uid), dicom::StagedFileUse::Free);

    exec(db, "ALTER TABLE settled_files RENAME TO gone");
    EXPECT_FALSE(check(file, uid));
    EXPECT_FALSE(check.replaced(file));
}

// A file an operator removed while the service was stopped leaves no settled row behind: the
// instance sent again later lands at the same name and, answered and not yet recorded when the
// service stops, is taken in at the next start.
TEST_F(StagingRescan, ForgetsTheSettledRowsOfFilesRemovedWhileStopped) {
    ASSERT_TRUE(rescan().empty());
    const fs::path file = received(0);
    process(file, kScpSource);
    exec(db, "UPDATE series SET state = 'DELIVERED'");
    ASSERT_EQ(*db.lock()->purge_delivered_series(), 1u);
    ASSERT_TRUE(settled(file));
    exec(db, "INSERT INTO settled_files (file_path) VALUES ('/in/a watch folder file.dcm')");

    fs::remove(file);
    EXPECT_TRUE(rescan().empty());
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM settled_files"), 0);
    EXPECT_EQ(received(0), file);
    EXPECT_EQ(rescan(), std::vector<fs::path>{file});
}

// A start that finds a folder without the mark at the staging path (a share not mounted leaves an
// empty one there, or nothing; the files copied without it) forgets no settled row and takes in
// the answered images it holds, with a WARN naming the folder; one with another folder's mark, or
// a mark that cannot be read, is left alone, with a WARN that says what to do. With the folder
// back, the purged file stays settled and the file that was never recorded is taken in.
TEST_F(StagingRescan, AFolderWithoutTheMarkForgetsNothingAndOneWithAnotherIsLeftAlone) {
    ASSERT_TRUE(rescan().empty());  // a new installation: the folder is marked
    const std::string mark = mark_on_record();
    EXPECT_EQ(mark.size(), 32u);
    EXPECT_EQ(mark_in_folder(), mark);
    const fs::path purged = received(0);
    purge(purged);
    const fs::path lost = received(1);  // answered, never recorded
    const fs::path share = tmp / "share";
    fs::rename(staging, share);
    const fs::path answered_there = staging / (test_support::ct_sop_uid(CtSeriesSpec{}, 2) + ".dcm");

    struct Case {
        const char* what;
        std::function<void()> make;
        bool left_alone;
        std::vector<fs::path> taken_in;
        std::string reason;
    };
    const std::string no_mark = std::string("it carries no mark (") + kMarkName + ") and no instance row names";
    const std::vector<Case> cases = {
        {"nothing at the path", [] {}, false, {}, no_mark},
        {"an empty folder", [&] { fs::create_directories(staging); }, false, {}, no_mark},
        {"the files copied without the mark",
         [&] {
             fs::create_directories(staging);
             fs::copy_file(share / purged.filename(), purged);
             fs::copy_file(share / lost.filename(), lost);
         },
         false, {lost}, no_mark},
        {"another folder's mark",
         [&] {
             (void)received(2);
             write_bytes(staging / kMarkName, 32, 'a');
         },
         true, {}, std::string("it carries another folder's mark (") + kMarkName + ")"},
        {"a mark that cannot be read",
         [&] {
             (void)received(2);
             fs::create_directories(staging / kMarkName);
         },
         true, {}, "its mark cannot be read: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(staging);
        c.make();
        cap->clear();
        EXPECT_EQ(rescan(), c.taken_in);
        EXPECT_TRUE(settled(purged));
        EXPECT_EQ(mark_on_record(), mark);
        const auto warned = c.left_alone ? not_the_folder() : unmarked();
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, util::log::Level::Warn);
        EXPECT_EQ(warned[0].field("path"), staging.string());
        EXPECT_THAT(warned[0].field("reason").value_or(""), ::testing::StartsWith(c.reason));
        const std::string to_do = c.left_alone ? "remove " + (staging / kMarkName).string() : "mount it";
        EXPECT_THAT(warned[0].field("to_do").value_or(""), ::testing::HasSubstr(to_do));
        EXPECT_TRUE((c.left_alone ? unmarked() : not_the_folder()).empty());
        // The take-up of files a full retry list left follows the same rule.
        const auto left = unrecorded_received_files(staging, db);
        if (c.left_alone) {
            EXPECT_EQ(left, std::nullopt);
            EXPECT_EQ(not_the_folder().size(), 2u);
            // What the WARN says to do: with its mark removed, the folder's answered image is taken in.
            fs::remove_all(staging / kMarkName);
            EXPECT_EQ(rescan(), std::vector<fs::path>{answered_there});
            EXPECT_TRUE(settled(purged));
        } else {
            EXPECT_EQ(left, c.taken_in);
        }
    }
    fs::remove_all(staging);
    fs::rename(share, staging);
    cap->clear();
    EXPECT_EQ(rescan(), std::vector<fs::path>{lost});
    EXPECT_TRUE(not_the_folder().empty());
    EXPECT_TRUE(unmarked().empty());
    EXPECT_TRUE(settled(purged));
    EXPECT_EQ(mark_on_record(), mark);
}

// The staging folder lost while the service was stopped: wiped (the service makes it again), a new
// empty disk put in its place, or its files moved onto a new disk with `mv staging/* ...` (which
// leaves the mark behind) and that disk put in its place. An image answered and never recorded is
// taken in at every start, and by the take-up of files a full retry list left; the folder is marked
// anew at the first start that finds recorded images in it, and the old one, should it come back,
// is left alone.
TEST_F(StagingRescan, AnsweredImagesInAFolderThatLostItsMarkAreTakenInAtEveryStart) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& old_folder)> lose;
        bool marked_at_once;  // the files that instance rows name went along
    };
    const std::vector<Case> cases = {
        {"wiped", [&](const fs::path&) { fs::remove_all(staging); }, false},
        {"a new empty disk",
         [&](const fs::path& old_folder) {
             fs::rename(staging, old_folder);
             fs::create_directories(staging);
         },
         false},
        {"its files moved onto a new disk",
         [&](const fs::path& old_folder) {
             const fs::path disk = staging.parent_path() / "disk";
             fs::create_directories(disk);
             for (const auto& e : fs::directory_iterator(staging))
                 if (e.path().filename().native()[0] != '.') fs::rename(e.path(), disk / e.path().filename());
             fs::rename(staging, old_folder);
             fs::rename(disk, staging);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh(c.what);
        ASSERT_TRUE(rescan().empty());
        const std::string old_mark = mark_on_record();
        const fs::path purged = received(0, other_series());
        purge(purged);
        const fs::path recorded = received(0);
        process(recorded, kScpSource);
        const fs::path old_folder = staging.parent_path() / "old";
        c.lose(old_folder);

        cap->clear();
        EXPECT_TRUE(rescan().empty());
        EXPECT_EQ(mark_on_record() != old_mark, c.marked_at_once);
        EXPECT_TRUE(settled(purged));
        const fs::path again = received(1);  // received and recorded in the folder as it is now
        process(again, kScpSource);
        const fs::path lost = received(2);  // answered, and the service killed before it was recorded
        EXPECT_EQ(unrecorded_received_files(staging, db), std::vector<fs::path>{lost});
        for (int start = 0; start < 2; ++start) {
            EXPECT_EQ(rescan(), std::vector<fs::path>{lost});
            EXPECT_NE(mark_on_record(), old_mark);
            EXPECT_EQ(mark_in_folder(), mark_on_record());
        }
        EXPECT_EQ(unrecorded_received_files(staging, db), std::vector<fs::path>{lost});
        EXPECT_TRUE(not_the_folder().empty());

        // The old folder put back: it carries another folder's mark now, and is left alone.
        if (!fs::exists(old_folder)) continue;
        fs::rename(staging, staging.parent_path() / "newer");
        fs::rename(old_folder, staging);
        EXPECT_TRUE(rescan().empty());
        EXPECT_EQ(not_the_folder().size(), 1u);
    }
}

// The first start with no mark on record (an installation from before the marks) marks the folder
// it finds, unless instance rows name files in it and not one of them is there: that folder is
// left unmarked, nothing is forgotten, and the image answered into it is still taken in. A folder
// that cannot be marked is still the staging folder by its files, and is marked at a later start;
// a mark already in the folder (its record failed) is the one kept.
TEST_F(StagingRescan, TheFirstStartWithoutAMarkOnRecordMarksOnlyAFolderThatHoldsItsFiles) {
    exec(db, "DELETE FROM staging_marks_to_take_over");  // taken over by an earlier start
    const fs::path purged = received(0, other_series());
    purge(purged);
    const fs::path recorded = received(0);
    process(recorded, kScpSource);
    const fs::path lost = received(1);
    const fs::path share = tmp / "share";
    fs::rename(staging, share);
    const fs::path answered_meanwhile = received(2);

    EXPECT_EQ(rescan(), std::vector<fs::path>{answered_meanwhile});
    EXPECT_TRUE(settled(purged));
    const auto warned = unmarked();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("reason"), std::string("it carries no mark (") + kMarkName +
                                             ") and none of the 1 files instance rows name in it is there");
    EXPECT_EQ(mark_on_record(), "<null>");
    EXPECT_EQ(mark_in_folder(), "<none>");

    fs::remove_all(staging);
    fs::rename(share, staging);
    const fs::path temporary = staging / (std::string(kMarkName) + ".partial");
    fs::create_directories(temporary);  // the mark cannot be written
    cap->clear();
    EXPECT_EQ(rescan(), std::vector<fs::path>{lost});
    EXPECT_EQ(cap->count("Staging directory could not be marked; the next start looks at it again"), 1u);
    EXPECT_EQ(mark_on_record(), "<null>");
    EXPECT_TRUE(settled(purged));

    fs::remove(temporary);
    EXPECT_EQ(rescan(), std::vector<fs::path>{lost});
    const std::string mark = mark_on_record();
    EXPECT_EQ(mark.size(), 32u);
    EXPECT_EQ(mark_in_folder(), mark);

    exec(db, "DELETE FROM staging_folder_mark");
    EXPECT_EQ(rescan(), std::vector<fs::path>{lost});
    EXPECT_EQ(mark_on_record(), mark);
    EXPECT_TRUE(not_the_folder().empty());
    EXPECT_TRUE(unmarked().empty());
}

// The first start that keeps a mark, on an installation whose operator removed the files of purged
// series (as the README allows): their settled rows say nothing of the folder, which is marked;
// the rows of the files removed are forgotten, and an image answered and never recorded is taken
// in; with every series purged as with one still recorded.
TEST_F(StagingRescan, TheFirstStartMarksAFolderWhosePurgedFilesWereRemoved) {
    for (const bool one_recorded : {false, true}) {
        SCOPED_TRACE(one_recorded ? "a series still recorded" : "every series purged");
        fresh(one_recorded ? "recorded" : "purged");
        exec(db, "DELETE FROM staging_marks_to_take_over");
        const fs::path purged = received(0, other_series());
        purge(purged);
        fs::remove(purged);
        if (one_recorded) process(received(0), kScpSource);
        const fs::path lost = received(1);

        cap->clear();
        for (int start = 0; start < 2; ++start) EXPECT_EQ(rescan(), std::vector<fs::path>{lost});
        EXPECT_EQ(mark_on_record().size(), 32u);
        EXPECT_EQ(mark_in_folder(), mark_on_record());
        EXPECT_FALSE(settled(purged));
        EXPECT_TRUE(not_the_folder().empty());
        EXPECT_TRUE(unmarked().empty());
    }
}

// The files a stop left landed together before the start: they hold the tracker's flight at one
// time, the requeue's, until the last of them is gone, so the folder's order splits no series.
TEST_F(StagingRescan, RequeuedFilesHoldTheFlightFromTheRequeueUntilTheLastIsGone) {
    ASSERT_TRUE(rescan().empty());
    received(0);
    received(1);
    const IngestFlight flight = IngestFlight::make();
    auto [tx, rx] = runtime::channel<DiscoveredFile>(kIngestQueueCapacity);
    const auto before = runtime::SteadyClock::now();
    runtime::Task task = start_staging_rescan(staging, db, tx, stop, flight);
    ASSERT_EQ(task.join_until(runtime::SteadyClock::now() + 30s).status, runtime::JoinStatus::Finished);
    auto first = rx.try_recv(), second = rx.try_recv();
    ASSERT_EQ(first.status, runtime::RecvStatus::Item);
    ASSERT_EQ(second.status, runtime::RecvStatus::Item);
    EXPECT_TRUE(first.value->in_flight.holds());
    EXPECT_EQ(first.value->landed, second.value->landed);
    EXPECT_GE(first.value->landed, before);
    EXPECT_EQ(flight.oldest(), first.value->landed);
    first.value.reset();
    EXPECT_EQ(flight.oldest(), second.value->landed);
    second.value.reset();
    EXPECT_EQ(flight.oldest(), std::nullopt);
}

TEST_F(StagingRescan, StopsWhenCancelledWhileTheQueueIsFull) {
    ASSERT_TRUE(rescan().empty());
    cap->clear();
    for (size_t i = 0; i < 3; ++i) (void)received(i);
    auto [tx, rx] = runtime::channel<DiscoveredFile>(1);
    runtime::Task task = start_staging_rescan(staging, db, tx, stop);
    ASSERT_TRUE(eventually([&] { return rx.len() == 1; }));
    stop.cancel();
    ASSERT_EQ(task.join_until(runtime::SteadyClock::now() + 60s).status, runtime::JoinStatus::Finished);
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

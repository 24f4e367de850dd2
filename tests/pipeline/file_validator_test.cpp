// The file validator on a real database and real files: generated CT slices, a headerless data set,
// the pydicom samples.

#include <gtest/gtest.h>

#include <sched.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include "ct_series.hpp"
#include "dravlin/dicom/staging.hpp"
#include "dravlin/pipeline/file_validator.hpp"
#include "dravlin/pipeline/log_targets.hpp"
#include "dravlin/pipeline/staging_rescan.hpp"
#include "dravlin/runtime/running_work.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/time.hpp"
#include "fault_share.hpp"
#include "test_support.hpp"
#include "../dicom/core/fixtures.hpp"
#include "../support/fifo_swap.hpp"
#include "../support/toolkit_throws.hpp"

namespace dravlin::pipeline {
namespace {

using namespace testing;
using test_support::CtSeriesSpec;

class Validator : public ValidatorFixture {
protected:
    Validator() : ValidatorFixture("validator") {}

    database::SeriesRecord series(const std::string& uid) {
        auto r = db.lock()->get_series(uid);
        if (!r || !*r) throw std::runtime_error("no series " + uid);
        return **r;
    }
    std::vector<database::InstanceRecord> instances(const std::string& uid) {
        const int64_t id = series(uid).id;
        auto r = db.lock()->list_instances(id);
        if (!r) throw std::runtime_error(r.error().display());
        return *r;
    }
    fs::path slice(const fs::path& dir, size_t index, const CtSeriesSpec& spec = {}) {
        fs::create_directories(dir);
        fs::path p = dir / ("ct" + std::to_string(index) + ".dcm");
        test_support::write_ct_slice(p, spec, index);
        return p;
    }
    // The validator's own lines (the parser logs under its own target).
    std::vector<util::log::CaptureSink::Entry> own_lines() {
        std::vector<util::log::CaptureSink::Entry> out;
        for (auto& e : cap->entries())
            if (e.target == kValidatorLogTarget) out.push_back(e);
        return out;
    }
    // The task over items that all wait in the queue before it starts, until the queue is empty.
    void run_over(const std::vector<DiscoveredFile>& items) {
        auto [tx, rx] = runtime::channel<DiscoveredFile>(items.size() + 1);
        for (const auto& item : items) ASSERT_EQ(tx.try_send(item), runtime::SendResult::Ok);
        { auto closed = std::move(tx); }
        runtime::CancellationToken stop;
        run_file_validator(std::move(rx), db, tracker, stop, staging);
    }
    std::vector<DiscoveredFile> items_of(const std::vector<fs::path>& files, const std::string& source) {
        std::vector<DiscoveredFile> out;
        for (const auto& f : files) out.push_back(DiscoveredFile{f, source, false});
        return out;
    }
    // SOP Instance UIDs of the instance rows in the order they were written.
    std::vector<std::string> recorded_sops() {
        auto conn = db.lock();
        auto r = database::guarded([&] {
            return conn->connection().prepare("SELECT sop_uid FROM instances ORDER BY id").query_map(
                [](const database::Row& row) { return row.text(0); });
        });
        if (!r) throw std::runtime_error(r.error().display());
        return *r;
    }
    std::vector<util::log::CaptureSink::Entry> logged(const std::string& message) {
        std::vector<util::log::CaptureSink::Entry> out;
        for (auto& e : cap->entries())
            if (e.message == message) out.push_back(e);
        return out;
    }
    size_t warned(const std::string& message) {
        const auto lines = logged(message);
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& e) {
            return e.level == util::log::Level::Warn;
        }));
    }

    // The validator's task on a queue of its own, stopped and joined when it goes.
    struct Running {
        explicit Running(runtime::Sender<DiscoveredFile> sender) : tx(std::move(sender)) {}
        runtime::Sender<DiscoveredFile> tx;
        runtime::CancellationToken stop;
        runtime::Task task;
        void send(const fs::path& file, const std::string& source) {
            ASSERT_EQ(tx.try_send(DiscoveredFile{file, source, false}), runtime::SendResult::Ok);
        }
        ~Running() {
            stop.cancel();
            EXPECT_EQ(task.join_until(runtime::SteadyClock::now() + 30s).status, runtime::JoinStatus::Finished);
        }
    };
    std::unique_ptr<Running> run_validator(StagingRetry retry) { return run_validator(retry, tracker, {}); }
    // With a tracker of its own, and `clock` timing the reads.
    std::unique_ptr<Running> run_validator(StagingRetry retry, SeriesTracker with, runtime::TimeSource clock) {
        auto [tx, rx] = runtime::channel<DiscoveredFile>(64);
        auto running = std::make_unique<Running>(std::move(tx));
        running->task = runtime::spawn_task(
            "validator", [this, retry, with, clock, stop = running->stop,
                          rx = std::make_shared<decltype(rx)>(std::move(rx))] {
                run_file_validator(std::move(*rx), db, with, stop, staging, retry, clock);
            });
        return running;
    }
    // Staging cannot make a copy of the instance while a folder stands at its partial file's name.
    fs::path block_copy_of(const std::string& sop_uid) {
        const fs::path blocker = folder_copies_dir(staging) / (sop_uid + ".dcm.partial");
        fs::create_directories(blocker);
        return blocker;
    }
};

TEST_F(Validator, Part10FileIsRecordedWithItsOwnPathAndTracked) {
    const CtSeriesSpec spec;
    const fs::path file = slice(tmp / "in" / "sub", 0, spec);
    process(file, (tmp / "in").string());

    const auto row = series(spec.series_uid);
    EXPECT_EQ(row.study_uid, spec.study_uid);
    EXPECT_EQ(row.modality, "CT");
    EXPECT_EQ(row.description, spec.description);
    EXPECT_EQ(row.patient_name, spec.patient_name);
    EXPECT_EQ(row.patient_id, spec.patient_id);
    EXPECT_EQ(row.study_date, spec.study_date);
    EXPECT_EQ(row.source, "folder");
    EXPECT_EQ(row.source_path, (tmp / "in" / "sub").string());  // the file's own folder, not the root
    EXPECT_EQ(row.state, "DISCOVERED");
    EXPECT_EQ(row.origin, "ingest");
    EXPECT_FALSE(*db.lock()->get_delete_after_upload(spec.series_uid));
    const auto rows = instances(spec.series_uid);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].sop_uid, test_support::ct_sop_uid(spec, 0));
    EXPECT_EQ(rows[0].file_path, file.string());
    EXPECT_EQ(rows[0].file_size, static_cast<int64_t>(fs::file_size(file)));
    EXPECT_EQ(rows[0].sha256_4kb, std::nullopt);
    EXPECT_EQ(tracker.tracked(spec.series_uid)->instance_count, 1u);
    EXPECT_FALSE(fs::exists(staging));  // a Part-10 file is not copied
}

TEST_F(Validator, HeaderlessDatasetIsRecordedThroughItsStagedCopy) {
    CtSeriesSpec spec;
    spec.part10 = false;
    const fs::path file = slice(tmp / "in", 3, spec);
    const std::string original = util::read_file(file).value();
    process(file, (tmp / "in").string());

    const fs::path staged = folder_copies_dir(staging) / (test_support::ct_sop_uid(spec, 3) + ".dcm");
    const auto rows = instances(spec.series_uid);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].file_path, staged.string());
    EXPECT_EQ(rows[0].file_size, static_cast<int64_t>(fs::file_size(staged)));
    EXPECT_EQ(dicom::check_part10_preamble(staged).found, dicom::Part10Preamble::Present);
    EXPECT_EQ(util::read_file(file).value(), original);  // the found file stays as it was
    const auto info = logged("Dataset sem header Part-10 normalizado para staging (VQD-222)");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].field("staged"), staged.string());
}

TEST(DiscardCounter, SaysWhenToLog) {
    DiscardCounter c;
    std::vector<uint64_t> logged_at;
    for (int i = 0; i < 300; ++i) {
        auto r = c.record("/a");
        if (r.log_now) logged_at.push_back(r.count);
    }
    EXPECT_EQ(logged_at, (std::vector<uint64_t>{1, 10, 100, 200, 300}));
    EXPECT_EQ(c.record("/b").count, 1u);
    EXPECT_EQ(c.count("/a"), 300u);
}

TEST_F(Validator, DiscardsAreCountedPerSourceAcrossBothKinds) {
    const std::string folder_a = (tmp / "a").string(), folder_b = (tmp / "b").string();
    fs::create_directories(tmp / "a");
    write_bytes(tmp / "a" / "notes.txt", 500);
    for (int i = 0; i < 9; ++i) process(tmp / "a" / "notes.txt", folder_a);
    process(tmp / "a" / "notes.txt", "scp");

    // A headerless data set whose SOP Instance UID cannot name a staged file: the normalisation
    // fails and is counted with the same source's other discards.
    CtSeriesSpec bad;
    bad.part10 = false;
    bad.sop_uid = "abc";
    const fs::path unnamed = slice(tmp / "a", 0, bad);
    process(unnamed, folder_a);
    fs::create_directories(tmp / "b");
    write_bytes(tmp / "b" / "x.bin", 200);
    process(tmp / "b" / "x.bin", folder_b);

    EXPECT_EQ(discards.count(folder_a), 10u);
    EXPECT_EQ(discards.count("scp"), 1u);
    EXPECT_EQ(discards.count(folder_b), 1u);
    EXPECT_EQ(logged("Skipping non-DICOM file").size(), 11u);

    const auto not_dicom = logged("Arquivos descartados na ingestão: não são DICOM");
    ASSERT_EQ(not_dicom.size(), 3u);  // a's first, scp's first, b's first
    EXPECT_EQ(not_dicom[0].field("folder"), folder_a);
    EXPECT_EQ(not_dicom[0].field("path"), (tmp / "a" / "notes.txt").string());
    EXPECT_EQ(not_dicom[0].field("discarded"), "1");
    EXPECT_EQ(not_dicom[0].field("reason"), "Not a valid DICOM file");
    EXPECT_EQ(not_dicom[0].level, util::log::Level::Warn);
    EXPECT_EQ(not_dicom[1].field("folder"), "scp");
    EXPECT_EQ(not_dicom[2].field("folder"), folder_b);
    const auto normalise = logged("Arquivos descartados na ingestão: falha ao normalizar dataset sem header Part-10");
    ASSERT_EQ(normalise.size(), 1u);  // a's tenth discard
    EXPECT_EQ(normalise[0].field("discarded"), "10");
    EXPECT_EQ(logged("Falha ao normalizar dataset sem header Part-10").size(), 1u);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM series"), 0);
}

// A file of zero bytes, however large, and a link to it are refused after a bounded read, and the
// discard warning names the file that made its count; a file after them is recorded. A read that
// hangs is set free by emptying the file.
TEST_F(Validator, AFileOfZeroBytesIsDiscardedAtOnceAndNamed) {
    const fs::path in = tmp / "in";
    fs::create_directories(in);
    const fs::path zeros = in / "zeros.img", link = in / "zeros-link.dcm";
    write_bytes(zeros, 0);
    ASSERT_EQ(::truncate(zeros.c_str(), off_t{8} << 30), 0);
    fs::create_symlink(zeros, link);
    EXPECT_TRUE(test_support::returns_within(
        [&] {
            process(zeros, in.string());
            process(link, in.string());
        },
        [&] { (void)::truncate(zeros.c_str(), 0); }));
    EXPECT_EQ(discards.count(in.string()), 2u);
    const auto warned = logged("Arquivos descartados na ingestão: não são DICOM");
    ASSERT_EQ(warned.size(), 1u);  // the folder's first discard; the next warning comes at its tenth
    EXPECT_EQ(warned[0].level, util::log::Level::Warn);
    EXPECT_EQ(warned[0].field("folder"), in.string());
    EXPECT_EQ(warned[0].field("path"), zeros.string());
    EXPECT_EQ(warned[0].field("reason"), "Not a valid DICOM file");

    process(slice(in, 0), in.string());
    EXPECT_EQ(instances(CtSeriesSpec{}.series_uid).size(), 1u);
}

TEST_F(Validator, OwnOutputIsNeverIngestedAgain) {
    const fs::path rt = kSamples / "rtstruct.dcm";
    auto md = dicom::parse_dicom_file(rt);
    ASSERT_TRUE(md);
    ASSERT_TRUE(db.lock()->record_produced_object(md->sop_instance_uid, std::nullopt, "delivery", std::nullopt));
    process(rt, "/watch");
    const auto info = logged("Ignorando arquivo que o próprio agente produziu e entregou (guarda anti-loop, VQD-223)");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].field("path"), rt.string());
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM instances"), 0);
    EXPECT_EQ(tracker.len(), 0u);
}

TEST_F(Validator, SameInstanceTwiceIsRecordedOnceSilently) {
    const fs::path file = slice(tmp / "in", 0);
    process(file, "/in");
    cap->clear();
    process(file, "/in");
    EXPECT_TRUE(own_lines().empty());
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM instances"), 1);
    EXPECT_EQ(tracker.tracked(CtSeriesSpec{}.series_uid)->instance_count, 1u);
}

TEST_F(Validator, FirstFileDecidesTheSeriesColumnsButAPatientIdIsFilledIn) {
    CtSeriesSpec bare;
    bare.modality.reset();
    bare.patient_id.reset();
    bare.description.reset();
    process(slice(tmp / "in", 0, bare), "/in");
    EXPECT_EQ(series(bare.series_uid).modality, "OT");
    EXPECT_EQ(series(bare.series_uid).patient_id, std::nullopt);

    process(slice(tmp / "in", 1), "/in");  // same series, with modality, patient ID and description
    const auto row = series(bare.series_uid);
    EXPECT_EQ(row.modality, "OT");
    EXPECT_EQ(row.description, std::nullopt);
    EXPECT_EQ(row.patient_id, CtSeriesSpec{}.patient_id);
    EXPECT_EQ(row.instance_count, 2);
}

TEST_F(Validator, SourceLabelAndDeleteMark) {
    CtSeriesSpec received;
    received.series_uid = "1.2.826.0.1.3680043.2.1125.7.2.1";
    const fs::path scp_file = slice(tmp / "staging-in", 0, received);
    process(scp_file, "scp");
    EXPECT_EQ(series(received.series_uid).source, "scp");
    EXPECT_EQ(series(received.series_uid).source_path, (tmp / "staging-in").string());

    // One folder asks for deletion; a file of the same series from another folder keeps the mark.
    process(slice(tmp / "del", 0), (tmp / "del").string(), true);
    process(slice(tmp / "keep", 1), (tmp / "keep").string(), false);
    EXPECT_TRUE(*db.lock()->get_delete_after_upload(CtSeriesSpec{}.series_uid));
    EXPECT_EQ(series(CtSeriesSpec{}.series_uid).source, "folder");
}

TEST_F(Validator, SeriesThatCannotBeWrittenIsStillTracked) {
    exec(db, "CREATE TRIGGER no_series BEFORE INSERT ON series BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    process(slice(tmp / "in", 0), "/in");
    const auto warn = logged("Failed to persist series at reception");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("error"), "SQLite error: disk says no");
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM instances"), 0);
    EXPECT_EQ(tracker.tracked(CtSeriesSpec{}.series_uid)->instance_count, 1u);
}

TEST_F(Validator, InstanceInsertFailureIsLoggedAndStillTracked) {
    exec(db, "CREATE TRIGGER no_instance BEFORE INSERT ON instances BEGIN SELECT RAISE(ABORT, 'no room'); END");
    process(slice(tmp / "in", 0), "/in");
    const auto skipped = logged("Instance insert skipped (already present)");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].level, util::log::Level::Debug);
    EXPECT_EQ(skipped[0].field("sop_uid"), test_support::ct_sop_uid(CtSeriesSpec{}, 0));
    EXPECT_EQ(series(CtSeriesSpec{}.series_uid).instance_count, 0);
    EXPECT_EQ(tracker.tracked(CtSeriesSpec{}.series_uid)->instance_count, 1u);
}

// A folder name in Latin-1 cannot be stored as it is: the staged copy is recorded instead, and
// that copy is what an upload (and a delete-after-upload) would touch.
TEST_F(Validator, PathThatIsNotUtf8IsRecordedThroughAStagedCopy) {
    const fs::path folder = tmp / std::string("pacientes_\xe9");  // "é" in Latin-1
    const fs::path file = slice(folder, 0);
    process(file, folder.string(), true);

    const fs::path staged = folder_copies_dir(staging) / (test_support::ct_sop_uid(CtSeriesSpec{}, 0) + ".dcm");
    const auto rows = instances(CtSeriesSpec{}.series_uid);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].file_path, staged.string());
    EXPECT_EQ(util::read_file(staged).value(), util::read_file(file).value());
    EXPECT_EQ(series(CtSeriesSpec{}.series_uid).source_path, std::nullopt);
    EXPECT_TRUE(fs::exists(file));
    const auto info = logged("Path is not valid UTF-8; its staged copy is recorded instead");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].field("path"), util::utf8_lossy(file.native()));
}

// The patient name a staged or recorded file holds.
std::optional<std::string> patient_name_in(const fs::path& file) {
    auto md = dicom::parse_dicom_file(file);
    return md ? md->patient_name : std::nullopt;
}

// Purge-spool removes the rows of delivered series and leaves their files. The same instances
// exported again, corrected, are recorded with their own bytes through each door that copies (a
// headerless data set, a Part-10 file in a folder whose name is not UTF-8): the copy nothing names
// any more gives way, silently.
TEST_F(Validator, ACopyWhoseRowsWerePurgedGivesWayToTheInstanceArrivingAgain) {
    const struct {
        const char* name;
        fs::path folder;
        bool part10;
    } cases[] = {
        {"headerless", tmp / "headerless", false},
        {"part10, folder not UTF-8", tmp / std::string("pacientes_\xe9"), true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CtSeriesSpec spec;
        spec.part10 = c.part10;
        spec.series_uid += "." + std::to_string(++n);
        spec.patient_name = "Wrong^Name";
        const fs::path file = slice(c.folder, 0, spec);
        process(file, c.folder.string());
        const fs::path copy = instances(spec.series_uid).at(0).file_path;
        ASSERT_EQ(patient_name_in(copy), "Wrong^Name");

        exec(db, "UPDATE series SET state = 'DELIVERED' WHERE series_uid = '" + spec.series_uid + "'");
        ASSERT_EQ(*db.lock()->purge_delivered_series(), 1u);
        ASSERT_TRUE(fs::exists(copy));

        cap->clear();
        spec.patient_name = "Corrected^Name^Exported^Again";
        test_support::write_ct_slice(file, spec, 0);
        process(file, c.folder.string());
        const auto rows = instances(spec.series_uid);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].file_path, copy.string());
        EXPECT_EQ(patient_name_in(copy), "Corrected^Name^Exported^Again");
        EXPECT_EQ(rows[0].file_size, static_cast<int64_t>(fs::file_size(copy)));
        EXPECT_EQ(series(spec.series_uid).patient_name, "Corrected^Name^Exported^Again");
        for (const auto& line : own_lines()) EXPECT_LT(line.level, util::log::Level::Warn) << line.message;
    }
}

// A copy named under an earlier rule may hold another instance under this one's name. While a row
// names it, it stays, and the instance arriving takes its second name; once nothing names it, the
// instance arriving takes its place. Either way the instance is recorded, at once, with its own bytes.
TEST_F(Validator, AnOldCopyOfAnotherInstanceAtTheNameNeverRefusesTheInstance) {
    CtSeriesSpec spec;
    spec.part10 = false;
    const fs::path copies = folder_copies_dir(staging);
    fs::create_directories(copies);
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "named by a row" : "named by nothing");
        const std::string uid = std::string("1.2.826.0.1.3680043.2.1125.9.") + (named ? "1" : "2");
        const fs::path old_name = copies / (uid + ".dcm");
        CtSeriesSpec old_spec;
        old_spec.series_uid += ".9";
        old_spec.sop_uid = uid + "x";  // the earlier rule named it by its digits and full stops alone
        test_support::write_ct_slice(old_name, old_spec, 0);
        if (named) {
            auto conn = db.lock();
            auto sid = conn->get_or_create_series({old_spec.series_uid, old_spec.study_uid, "CT", std::nullopt,
                                                   std::nullopt, std::nullopt, std::nullopt, std::nullopt, false});
            ASSERT_TRUE(sid);
            ASSERT_TRUE(conn->add_instance({*sid, uid + "x", old_name.string(), 1, std::nullopt}));
        }
        cap->clear();
        spec.sop_uid = uid;
        const fs::path file = tmp / "in" / (uid + ".raw");
        fs::create_directories(file.parent_path());
        test_support::write_ct_slice(file, spec, 0);
        process(file, (tmp / "in").string());

        const int64_t series_id = series(spec.series_uid).id;
        auto recorded = db.lock()->list_instances(series_id);
        ASSERT_TRUE(recorded);
        const auto row = std::find_if(recorded->begin(), recorded->end(),
                                      [&](const database::InstanceRecord& r) { return r.sop_uid == uid; });
        ASSERT_NE(row, recorded->end());
        const fs::path expected = named ? copies / (uid + "_" + dicom::fnv1a64_hex(uid) + ".dcm") : old_name;
        EXPECT_EQ(row->file_path, expected.string());
        EXPECT_EQ(dicom::parse_dicom_file(expected).value().sop_instance_uid, uid);
        EXPECT_EQ(dicom::parse_dicom_file(old_name).value().sop_instance_uid, named ? uid + "x" : uid);
        for (const auto& line : own_lines()) EXPECT_LT(line.level, util::log::Level::Warn) << line.message;
        for (const auto& e : fs::directory_iterator(copies)) EXPECT_FALSE(e.path().native().ends_with(".partial"));
    }
}

// The copies' folder is flushed after their renames and before the rows naming them commit, once
// for the items recorded together; a flush that fails records none of the items with copies, and
// they are tried again once it works.
TEST_F(Validator, TheCopiesFolderIsFlushedBeforeTheRowsNamingItsCopiesCommit) {
    CtSeriesSpec spec;
    spec.part10 = false;
    spec.series_uid += ".2";
    const auto files = test_support::write_ct_series(tmp / "in", 3, spec);
    const fs::path part10 = slice(tmp / "p10", 7);  // no copy: recorded whatever the flush does
    fs::create_directories(folder_copies_dir(staging));
    std::atomic<int> flushes{0};
    std::atomic<int> fail_with{EIO};
    std::vector<int64_t> rows_at_flush;
    set_copies_flush_for_tests([&](const fs::path& dir) -> util::Result<void, util::IoError> {
        EXPECT_EQ(dir, folder_copies_dir(staging));
        ++flushes;
        // Read through a connection of its own: what is committed, and only that.
        rows_at_flush.push_back(test_support::open_db_handle(tmp / "dravlin.db").lock()->connection().prepare(
            "SELECT COUNT(*) FROM instances").query_i64());
        if (const int e = fail_with.load()) return util::fail(util::IoError::from_errno(e));
        return util::fsync_dir(dir);
    });
    struct Reset {
        ~Reset() { set_copies_flush_for_tests({}); }
    } reset;

    auto running = run_validator(StagingRetry{20ms, 40ms, 100});
    for (const fs::path& f : files) running->send(f, "/in");
    running->send(part10, "/p10");
    ASSERT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 1; }, 30s));
    ASSERT_TRUE(eventually([&] { return flushes.load() >= 2; }, 30s));  // the first, and a try again
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM instances"), 1);      // only the Part-10 file's
    // Said as each file is deferred, after its batch's flush: files that came apart may be said
    // only after a later flush.
    ASSERT_TRUE(eventually([&] { return logged("Staging failed; the file is tried again later").size() >= 3; }));
    fail_with = 0;
    ASSERT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 4; }, 30s));
    running.reset();  // stopped and joined: no flush runs while what they saw is looked at
    for (const int64_t rows : rows_at_flush) EXPECT_LE(rows, 1);  // no copy's row before its flush
    for (const auto& row : instances(spec.series_uid))
        EXPECT_TRUE(row.file_path.starts_with(folder_copies_dir(staging).string())) << row.file_path;
}

// Runs `body` on a thread of its own in a private mount namespace in which `dir` is bind-mounted
// read-only onto itself; `writable` (called from any thread) turns the mount read-write, as a
// staging folder mended while the service runs. Threads the body starts share the namespace.
// Returns why it could not be set up (it needs root, as in CI).
std::optional<std::string> with_dir_read_only(const fs::path& dir,
                                              const std::function<void(const std::function<void()>& writable)>& body) {
    std::optional<std::string> why;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            why = std::string("no private mount namespace (needs root): ") + std::strerror(errno);
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                   ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                   ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            why = std::string("read-only bind mount refused: ") + std::strerror(errno);
        } else {
            // The mount belongs to this thread's namespace: the remount is asked of it.
            std::mutex m;
            std::condition_variable cv;
            bool asked = false, done = false;
            std::thread remount([&] {
                std::unique_lock l(m);
                cv.wait(l, [&] { return asked; });
                EXPECT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr), 0)
                    << std::strerror(errno);
                done = true;
                cv.notify_all();
            });
            body([&] {
                std::unique_lock l(m);
                asked = true;
                cv.notify_all();
                cv.wait(l, [&] { return done; });
            });
            {
                std::lock_guard l(m);
                asked = true;
            }
            cv.notify_all();
            remount.join();
        }
    });
    t.join();
    return why;
}

// A headerless data set without SOP Class UID: it parses, but no Part-10 copy can be made of it.
void write_classless_data_set(const fs::path& file, const std::string& sop_uid) {
    DcmDataset ds;
    ds.putAndInsertString(DCM_SOPInstanceUID, sop_uid.c_str());
    ds.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1125.7.1");
    ds.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1125.7.1.1");
    ASSERT_TRUE(ds.saveFile(file.c_str(), EXS_LittleEndianImplicit).good());
}

// A staging folder that refuses copies for the service's own reason (read-only here) fails the
// staging of a watch-folder file without dropping it: the WARN names the file, it is tried again
// with a growing wait, and once the folder takes copies it is recorded, with no rescan. A file
// that is itself bad is dropped at once, as always, and never tried again.
TEST_F(Validator, AFileTheStagingFolderRefusesIsTriedAgainUntilItStages) {
    CtSeriesSpec spec;
    spec.part10 = false;
    const fs::path good = slice(tmp / "in", 0, spec);
    const fs::path bad = tmp / "in" / "classless";
    write_classless_data_set(bad, "1.2.826.0.1.3680043.2.1125.7.1.1.99");
    const fs::path copies = folder_copies_dir(staging);
    fs::create_directories(copies);

    auto why = with_dir_read_only(copies, [&](const std::function<void()>& writable) {
        // Started from this thread, the validator shares its mount namespace; stopped and joined
        // at the end of the body, however it ends.
        auto running = run_validator(StagingRetry{20ms, 80ms, 100});
        running->send(bad, (tmp / "in").string());
        running->send(good, (tmp / "in").string());
        // Tried, refused, and tried again (several times) while the folder stays read-only.
        const std::string again = "Staging failed again; the files waiting for it are tried again later";
        EXPECT_TRUE(eventually([&] { return cap->count(again) >= 3; }, 30s));
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM instances"), 0);
        writable();
        EXPECT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 1; }, 30s));
    });
    if (why) GTEST_SKIP() << "cannot make the staging folder read-only here: " << *why;

    const auto first = logged("Staging failed; the file is tried again later");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].field("path"), good.string());
    EXPECT_EQ(first[0].field("error"),
              "DICOM parse error: failed to write Part-10 copy: " + util::os_error_text(EROFS));
    const auto again = logged("Staging failed again; the files waiting for it are tried again later");
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again[0].field("path"), good.string());
    EXPECT_EQ(again[0].field("waiting"), "1");
    const auto rows = instances(spec.series_uid);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].file_path, (copies / (test_support::ct_sop_uid(spec, 0) + ".dcm")).string());
    // The bad file: dropped once, with the warnings of a failed normalisation, never tried again.
    EXPECT_EQ(logged("Falha ao normalizar dataset sem header Part-10").size(), 1u);
    EXPECT_EQ(logged("Arquivos descartados na ingestão: falha ao normalizar dataset sem header Part-10").size(), 1u);
}

// How often `file` is opened while `run` runs, as inotify reports it. Each open is followed by its
// close, so no two events in a row are alike and none are merged.
size_t opens_of(const fs::path& file, const std::function<void()>& run) {
    util::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (fd.get() < 0 || ::inotify_add_watch(fd.get(), file.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) < 0)
        throw std::runtime_error("cannot watch " + file.string());
    run();
    size_t opens = 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got <= 0) break;
        for (const char* p = buf; p < buf + got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if ((e->mask & IN_OPEN) != 0) ++opens;
            p += sizeof(inotify_event) + e->len;
        }
    }
    return opens;
}

// The copies folder is flushed into the staging folder when the validator makes it, before any
// copy goes in; then only the copies folder is flushed, before the rows naming its copies commit.
TEST_F(Validator, TheCopiesFolderIsFlushedIntoTheStagingFolderWhenMade) {
    std::vector<fs::path> flushed;
    set_copies_flush_for_tests([&](const fs::path& dir) -> util::Result<void, util::IoError> {
        flushed.push_back(dir);
        return util::fsync_dir(dir);
    });
    struct Reset {
        ~Reset() { set_copies_flush_for_tests({}); }
    } reset;
    CtSeriesSpec spec;
    spec.part10 = false;
    process(slice(tmp / "in", 0, spec), "/in");
    process(slice(tmp / "in", 1, spec), "/in");
    EXPECT_EQ(instances(spec.series_uid).size(), 2u);
    const fs::path copies = folder_copies_dir(staging);
    EXPECT_EQ(flushed, (std::vector<fs::path>{staging, copies, copies}));
}

// One waiting file that keeps failing holds up none behind it: a round tries each waiting file
// once and one that fails again goes to the back. A rescan that finds a waiting file again while
// the outage lasts adds no second entry for it.
TEST_F(Validator, AFileThatKeepsFailingHoldsUpNoOtherWaitingFile) {
    CtSeriesSpec spec;
    spec.part10 = false;
    const auto files = test_support::write_ct_series(tmp / "in", 3, spec);
    std::vector<fs::path> blockers;
    for (size_t i = 0; i < files.size(); ++i) blockers.push_back(block_copy_of(test_support::ct_sop_uid(spec, i)));
    const std::string first = "Staging failed; the file is tried again later";
    const std::string again = "Staging failed again; the files waiting for it are tried again later";
    {
        auto running = run_validator(StagingRetry{20ms, 80ms, 100});
        for (const auto& f : files) running->send(f, "/in");
        ASSERT_TRUE(eventually([&] { return warned(first) == 3; }, 30s));
        running->send(files[0], "/in");  // a rescan
        ASSERT_TRUE(eventually([&] { return cap->contains("The file already waits to be tried again"); }, 30s));
        // The first file's copy stays blocked; the others' can be made now.
        fs::remove(blockers[1]);
        fs::remove(blockers[2]);
        ASSERT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 2; }, 30s));
        cap->clear();
        ASSERT_TRUE(eventually([&] { return warned(again) >= 1; }, 30s));
    }
    EXPECT_EQ(logged(again).front().field("path"), files[0].string());
    EXPECT_EQ(logged(again).front().field("waiting"), "1");
    // In whichever order the rounds reached them once their copies could be made.
    auto recorded = recorded_sops();
    std::sort(recorded.begin(), recorded.end());
    std::vector<std::string> expected{test_support::ct_sop_uid(spec, 1), test_support::ct_sop_uid(spec, 2)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recorded, expected);
}

// A copy staged for a new file brings the waiting files' next round forward, at most once per
// first wait, and leaves the back-off as it is: a stream of new files does not have the waiting
// file read again and warned of for each of them.
TEST_F(Validator, NewCopiesBringTheWaitingFilesForwardOncePerFirstWait) {
    CtSeriesSpec waiting_spec;
    waiting_spec.part10 = false;
    waiting_spec.series_uid += ".8";
    const fs::path waiting = slice(tmp / "waiting", 0, waiting_spec);
    block_copy_of(test_support::ct_sop_uid(waiting_spec, 0));
    CtSeriesSpec spec;
    spec.part10 = false;
    const auto files = test_support::write_ct_series(tmp / "in", 5, spec);
    const fs::path part10 = slice(tmp / "p10", 9);
    auto running = run_validator(StagingRetry{1h, 2h, 100});
    running->send(waiting, (tmp / "waiting").string());
    ASSERT_TRUE(eventually([&] { return warned("Staging failed; the file is tried again later") == 1; }, 30s));
    const size_t opens = opens_of(waiting, [&] {
        for (size_t i = 0; i < files.size(); ++i) {
            running->send(files[i], "/in");
            ASSERT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == int64_t(i + 1); },
                                   30s));
        }
        // Handled after any round the last copy brought forward.
        running->send(part10, "/p10");
        ASSERT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 6; }, 30s));
    });
    EXPECT_EQ(opens, 1u);  // tried once, brought forward by the first new copy
    EXPECT_EQ(logged("Staging failed again; the files waiting for it are tried again later").size(), 0u);
}

// A file whose rows the database cannot take for a reason of its own (here busy beyond its wait) is
// tried again until they are written, a received file too; a new series and a new instance of a
// known one alike. The texts for a row refused as such stay as they were.
TEST_F(Validator, AFileWhoseRowsTheDatabaseCannotTakeIsTriedAgain) {
    CtSeriesSpec known;
    const fs::path known_first = slice(tmp / "in", 0, known);
    process(known_first, "/in");
    const fs::path known_next = slice(tmp / "in", 1, known);
    CtSeriesSpec fresh;
    fresh.series_uid += ".6";
    const fs::path fresh_file = slice(tmp / "in" / "fresh", 0, fresh);
    CtSeriesSpec received;
    received.series_uid += ".7";
    const fs::path received_file = slice(tmp / "staging-in", 0, received);

    exec(db, "PRAGMA busy_timeout = 0");  // fails at once while another connection writes
    auto other = test_support::open_db_handle(tmp / "dravlin.db");
    exec(other, "BEGIN IMMEDIATE");
    const std::string first = "Recording failed on the database side; the file is tried again later";
    {
        auto running = run_validator(StagingRetry{20ms, 80ms, 100});
        running->send(known_next, "/in");
        running->send(fresh_file, "/in");
        running->send(received_file, kScpSource);
        ASSERT_TRUE(eventually([&] { return warned(first) == 3; }, 30s));
        const std::string again =
            "Recording failed again on the database side; the files waiting for it are tried again later";
        ASSERT_TRUE(eventually([&] { return warned(again) >= 1; }, 30s));
        exec(other, "COMMIT");
        ASSERT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 4; }, 30s));
    }
    std::vector<std::string> paths;
    for (const auto& line : logged(first)) {
        paths.push_back(line.field("path").value_or(""));
        EXPECT_NE(line.field("error").value_or("").find(sqlite3_errstr(SQLITE_BUSY)), std::string::npos);
    }
    // Files of different sources are read side by side: their order is not kept.
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> expected{known_next.string(), fresh_file.string(), received_file.string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(logged("Failed to persist series at reception").size(), 0u);
    EXPECT_EQ(logged("Instance insert skipped (already present)").size(), 0u);
    EXPECT_EQ(tracker.tracked(known.series_uid)->instance_count, 2u);
    EXPECT_EQ(tracker.tracked(fresh.series_uid)->instance_count, 1u);
    EXPECT_EQ(series(received.series_uid).source, "scp");
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM instances WHERE file_path = '" + received_file.string() + "'"), 1);
}

// A headerless file waiting because the database refuses its rows stages a copy at every try, and
// that copy is no sign that the database works: the file comes back at its own back-off, not at
// every first wait, for as long as the outage lasts. Rows written for another file are such a
// sign, and bring it back at once.
TEST_F(Validator, AFileWaitingForTheDatabaseComesBackAtItsBackOffOrWhenRowsAreWritten) {
    CtSeriesSpec spec;
    spec.part10 = false;
    const fs::path waiting = slice(tmp / "in", 0, spec);
    exec(db, "PRAGMA busy_timeout = 0");  // fails at once while another connection writes
    auto other = test_support::open_db_handle(tmp / "dravlin.db");
    exec(other, "BEGIN IMMEDIATE");
    const std::string tried = "Dataset sem header Part-10 normalizado para staging (VQD-222)";
    const auto first_wait = 10ms;
    {
        auto running = run_validator(StagingRetry{first_wait, 1h, 100});
        const auto sent_at = runtime::SteadyClock::now();
        running->send(waiting, "/in");
        ASSERT_TRUE(eventually([&] { return cap->count(tried) >= 4; }, 30s));
        std::this_thread::sleep_for(1s);
        const size_t tries = cap->count(tried);
        const double waits = std::chrono::duration<double>(runtime::SteadyClock::now() - sent_at) / first_wait;
        // The first try and one per round of the back-off: at 1, 3, 7, 15... first waits.
        EXPECT_LE(tries, 2 + static_cast<size_t>(std::log2(waits + 1))) << "over " << waits << " first waits";
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM instances"), 0);
    }
    cap->clear();
    {
        // With the back-off long, only rows written elsewhere bring the file back.
        auto running = run_validator(StagingRetry{1h, 2h, 100});
        running->send(waiting, "/in");
        ASSERT_TRUE(eventually([&] { return cap->count(tried) == 1; }, 30s));
        ASSERT_TRUE(eventually(
            [&] { return cap->count("Recording failed on the database side; the file is tried again later") == 1; },
            30s));
        exec(other, "COMMIT");
        running->send(slice(tmp / "p10", 1), "/p10");
        EXPECT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 2; }, 30s));
    }
    EXPECT_EQ(cap->count(tried), 2u);
}

// A file that cannot be read as it was is none of its own fault: one whose read fails (an I/O error
// of its disk, of the staging disk for a received file) and one written into between the walk that
// judged it and DCMTK's read of it (still being written) are tried again with the files staging
// failed for, never dropped as not DICOM nor settled, and recorded once they read.
TEST_F(Validator, AFileThatCannotBeReadAsItWasIsTriedAgainUntilItReads) {
    const std::string first = "Staging failed; the file is tried again later";
    int round = 0;
    for (const bool written : {false, true}) {
        SCOPED_TRACE(written ? "written between the walk and DCMTK's read" : "a read that fails");
        cap->clear();
        const std::string in = "in" + std::to_string(++round);
        CtSeriesSpec part10;
        part10.series_uid += ".7" + std::to_string(round);
        CtSeriesSpec headerless;
        headerless.part10 = false;
        headerless.series_uid += ".8" + std::to_string(round);
        CtSeriesSpec received;
        received.series_uid += ".9" + std::to_string(round);
        const struct {
            fs::path file;
            std::string source;
        } files[] = {
            {slice(tmp / in, 0, part10), (tmp / in).string()},
            {slice(tmp / in / "bare", 0, headerless), (tmp / in / "bare").string()},
            {slice(tmp / ("staging-" + in), 0, received), kScpSource},
        };
        // Once for each file, its first read by DCMTK after the walk fails, or the file is written.
        std::mutex mutex;
        std::set<fs::path> done;
        // The files are read on several threads at once: the fault is the judged file's own thread's.
        static thread_local bool fail_next = false;
        dicom::set_block_read_fault([](uint64_t) { return std::exchange(fail_next, false) ? EIO : 0; });
        dicom::set_file_judged_hook([&](const fs::path& judged) {
            std::lock_guard lock(mutex);
            if (!done.insert(judged).second) return;
            if (!written) {
                fail_next = true;
                return;
            }
            std::string bytes = util::read_file(judged).value();
            const size_t name = bytes.find("Gerado^Paciente");
            ASSERT_NE(name, std::string::npos);
            bytes[name] = 'g';
            ASSERT_TRUE(util::write_file(judged, bytes));
        });
        {
            auto running = run_validator(StagingRetry{20ms, 80ms, 100});
            for (const auto& f : files) running->send(f.file, f.source);
            EXPECT_TRUE(
                eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 3 * round; }, 30s));
        }
        dicom::set_block_read_fault({});
        dicom::set_file_judged_hook({});
        const auto warned_first = logged(first);
        ASSERT_EQ(warned_first.size(), 3u);
        // Each source is read on its own: in whatever order they came back.
        std::set<std::string> warned_paths;
        for (const auto& w : warned_first) {
            warned_paths.insert(w.field("path").value_or(""));
            EXPECT_EQ(w.field("error"), written ? "IO error: file changed while it was read"
                                                : "IO error: " + util::os_error_text(EIO));
        }
        EXPECT_EQ(warned_paths, (std::set<std::string>{files[0].file.string(), files[1].file.string(),
                                                       files[2].file.string()}));
        EXPECT_EQ(logged("Arquivos descartados na ingestão: não são DICOM").size(), 0u);
        EXPECT_EQ(logged("Falha ao normalizar dataset sem header Part-10").size(), 0u);
        const auto record =
            db.lock()->staged_file_record(test_support::ct_sop_uid(received, 0), files[2].file.string());
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->recorded);
        EXPECT_FALSE(record->settled);
        // What was recorded is what the file held when it read whole.
        EXPECT_EQ(series(part10.series_uid).patient_name, written ? "gerado^Paciente" : "Gerado^Paciente");
    }
}

// A file whose staged name cannot exist because of its instance (a SOP Instance UID no valid
// instance has, too long for a file name) is the file's own fault, not the staging folder's: it is
// dropped at once with a warning naming it, and never tried again as a staging failure.
TEST_F(Validator, AFileWhoseStagedNameCannotExistIsDroppedAndNamed) {
    CtSeriesSpec bad_spec;
    bad_spec.part10 = false;
    bad_spec.sop_uid = std::string(300, '7');
    const fs::path bad = slice(tmp / "in", 0, bad_spec);
    CtSeriesSpec good_spec;
    good_spec.part10 = false;
    const fs::path good = slice(tmp / "in", 1, good_spec);
    {
        auto running = run_validator(StagingRetry{10ms, 20ms, 100});
        running->send(bad, (tmp / "in").string());
        running->send(good, (tmp / "in").string());
        ASSERT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 1; }, 30s));
        std::this_thread::sleep_for(200ms);  // ten first waits: long enough for a retry to show
    }
    EXPECT_EQ(logged("Staging failed; the file is tried again later").size(), 0u);
    EXPECT_EQ(logged("Staging failed again; the files waiting for it are tried again later").size(), 0u);
    const auto dropped = logged("Falha ao normalizar dataset sem header Part-10");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].level, util::log::Level::Warn);
    EXPECT_EQ(dropped[0].field("path"), bad.string());
    EXPECT_EQ(dropped[0].field("error"),
              "DICOM parse error: SOP Instance UID of 300 characters gives a staged file name longer than the file "
              "system allows (255); refusing to stage");
    EXPECT_EQ(warned("Arquivos descartados na ingestão: falha ao normalizar dataset sem header Part-10"), 1u);
    EXPECT_EQ(recorded_sops(), std::vector<std::string>{test_support::ct_sop_uid(good_spec, 1)});
}

// With the retry list full, a file is left, holding its series; once the list has room again, a
// received file is found again in the staging folder and recorded, and the watch folders are asked
// for a scan, which takes the holds over until the files it finds are recorded.
TEST_F(Validator, AFileLeftWhenTooManyWaitHoldsItsSeriesAndIsTakenUpAgainOnceThereIsRoom) {
    exec(db, "PRAGMA busy_timeout = 0");
    auto other = test_support::open_db_handle(tmp / "dravlin.db");
    exec(other, "BEGIN IMMEDIATE");
    CtSeriesSpec waiting_spec, received_spec, folder_spec;
    received_spec.series_uid += ".1";
    folder_spec.series_uid += ".2";
    const fs::path first = slice(tmp / "in", 0, waiting_spec);
    const fs::path received = slice(staging, 1, received_spec);  // as the receiver leaves it
    const fs::path folder_file = slice(tmp / "in", 2, folder_spec);
    runtime::WatchReceiver<uint64_t> rescans = tracker.flight().rescan_requests();  // a watcher listens
    auto running = run_validator(StagingRetry{20ms, 80ms, 1});
    running->send(first, "/in");
    ASSERT_TRUE(eventually(
        [&] { return warned("Recording failed on the database side; the file is tried again later") == 1; }, 30s));
    running->send(received, kScpSource);
    running->send(folder_file, "/in");
    const std::string left_text =
        "Recording failed on the database side and too many files wait; the file is taken up again once there is "
        "room";
    ASSERT_TRUE(eventually([&] { return warned(left_text) == 2; }, 30s));
    for (const auto& spec : {waiting_spec, received_spec, folder_spec}) EXPECT_TRUE(tracker.holds(spec.series_uid));
    EXPECT_EQ(tracker.len(), 0u);
    std::vector<std::string> left_paths;
    for (const auto& line : logged(left_text)) left_paths.push_back(line.field("path").value_or(""));
    std::sort(left_paths.begin(), left_paths.end());
    EXPECT_EQ(left_paths, (std::vector<std::string>{folder_file.string(), received.string()}));

    exec(other, "ROLLBACK");
    ASSERT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 2; }, 30s)) << [&] {
        std::string out;
        for (auto& e : cap->entries()) out += e.message + " " + e.field("path").value_or("") + "\n";
        return out;
    }();
    EXPECT_EQ(query_text(db, "SELECT file_path FROM instances ORDER BY id DESC LIMIT 1"), received.string());
    ASSERT_TRUE(eventually([&] { return rescans.has_changed(); }, 30s));
    IngestFlight::Ticket scan_holds = tracker.flight().take_rescan_holds();
    EXPECT_TRUE(tracker.holds(folder_spec.series_uid));
    // The scan finds the file again, sending it with the holds it took over.
    const auto landed = runtime::SteadyClock::now();
    ASSERT_EQ(running->tx.try_send(DiscoveredFile{
                  folder_file, "/in", false, landed,
                  IngestFlight::Ticket::all({tracker.flight().land(landed, "/in"), std::move(scan_holds)})}),
              runtime::SendResult::Ok);
    scan_holds = {};
    ASSERT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 3; }, 30s));
    EXPECT_TRUE(eventually([&] {
        return !tracker.flight().holds_series(folder_spec.series_uid) &&
               !tracker.flight().holds_series(received_spec.series_uid) &&
               !tracker.flight().holds_series(waiting_spec.series_uid);
    }));
    for (const auto& spec : {waiting_spec, received_spec, folder_spec})
        EXPECT_EQ(tracker.tracked(spec.series_uid)->instance_count, 1u) << spec.series_uid;
}

// A file that costs long to read (its read is held here until released) holds back no other
// source's files: a series of another folder is recorded, and is free to be handed on, while the
// slow one is still being read. The files of its own source wait for it, and keep their order.
TEST_F(Validator, AFileSlowToReadHoldsBackNoOtherSourcesFiles) {
    CtSeriesSpec slow_spec, other_spec;
    slow_spec.series_uid += ".1";
    other_spec.series_uid += ".2";
    const fs::path slow = slice(tmp / "a", 0, slow_spec);
    const fs::path after_slow = slice(tmp / "a", 1, slow_spec);
    const auto others = test_support::write_ct_series(tmp / "b", 3, other_spec);
    runtime::CancellationToken reading, release;
    dicom::set_file_opened_hook([&](const fs::path& opened) {
        if (opened != slow) return;
        reading.cancel();
        (void)runtime::wait_any(runtime::WaitOrder::Fixed, {release}, runtime::SteadyClock::now() + 60s);
    });
    struct Reset {
        runtime::CancellationToken& release;
        ~Reset() {
            release.cancel();
            dicom::set_file_opened_hook({});
        }
    } reset{release};
    SeriesTracker quick(0);  // hands a series on as soon as nothing holds it
    auto [tx, rx] = runtime::channel<DiscoveredFile>(16);
    runtime::CancellationToken stop;
    runtime::Task task = runtime::spawn_task("validator", [&, rx = std::make_shared<decltype(rx)>(std::move(rx))] {
        run_file_validator(std::move(*rx), db, quick, stop, staging);
    });
    struct Joined {
        runtime::CancellationToken& stop;
        runtime::CancellationToken& release;
        runtime::Task& task;
        ~Joined() {
            stop.cancel();
            release.cancel();
            EXPECT_EQ(task.join_until(runtime::SteadyClock::now() + 60s).status, runtime::JoinStatus::Finished);
        }
    } joined{stop, release, task};
    auto send = [&](const fs::path& file, const std::string& source) {
        const auto landed = runtime::SteadyClock::now();
        ASSERT_EQ(tx.try_send(DiscoveredFile{file, source, false, landed, quick.flight().land(landed, source)}),
                  runtime::SendResult::Ok);
    };
    send(slow, "/a");
    send(after_slow, "/a");
    for (const auto& f : others) send(f, "/b");

    ASSERT_TRUE(eventually([&] { return reading.is_cancelled(); }, 30s));
    ASSERT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 3; }, 30s));
    EXPECT_TRUE(eventually([&] { return quick.expired_series() == std::vector<std::string>{other_spec.series_uid}; }));
    EXPECT_FALSE(quick.tracked(slow_spec.series_uid));

    release.cancel();
    ASSERT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 5; }, 30s));
    std::vector<std::string> expected;
    for (size_t i = 0; i < others.size(); ++i) expected.push_back(test_support::ct_sop_uid(other_spec, i));
    expected.push_back(test_support::ct_sop_uid(slow_spec, 0));
    expected.push_back(test_support::ct_sop_uid(slow_spec, 1));
    EXPECT_EQ(recorded_sops(), expected);
}

// Reads of the files given hang once the files are opened, until released: as on a share that
// stops answering in the middle of reading files while its listings still answer. What the hook
// shares with a reader that outlives the test is its own.
class HungReads {
public:
    explicit HungReads(std::set<fs::path> files) : st_(std::make_shared<State>()) {
        st_->files = std::move(files);
        dicom::set_file_opened_hook([st = st_](const fs::path& opened) {
            if (!st->files.count(opened)) return;
            ++st->entered;
            (void)runtime::wait_any(runtime::WaitOrder::Fixed, {st->release});
            ++st->left;
        });
    }
    ~HungReads() {
        release();
        EXPECT_TRUE(eventually([&] { return st_->left == st_->entered; }));
        dicom::set_file_opened_hook({});
    }
    HungReads(const HungReads&) = delete;
    HungReads& operator=(const HungReads&) = delete;
    size_t hung() const { return st_->entered - st_->left; }
    void release() { st_->release.cancel(); }

private:
    struct State {
        std::set<fs::path> files;
        std::atomic<size_t> entered{0}, left{0};
        runtime::CancellationToken release;
    };
    std::shared_ptr<State> st_;
};

// Reads that hang on a share, more of them than the workers, hold back only their own folders: the
// received files are read at once on a place of their own, and another folder's files once the
// hung reads are set aside, a few seconds later on the validator's clock; both series are recorded
// and handed on as they would be alone. A read that does not move for the stuck threshold is named
// with its folder.
TEST_F(Validator, HungReadsHoldBackOnlyTheirOwnFolders) {
    std::set<fs::path> hung_files;
    for (size_t i = 0; i <= kReadWorkers; ++i) {
        CtSeriesSpec spec;
        spec.series_uid += ".1" + std::to_string(i);
        hung_files.insert(slice(tmp / ("hung" + std::to_string(i)), 0, spec));
    }
    CtSeriesSpec received_spec, folder_spec;
    received_spec.series_uid += ".2";
    folder_spec.series_uid += ".3";
    const auto received = test_support::write_ct_series(tmp / "staging-in", 3, received_spec);
    const auto folder = test_support::write_ct_series(tmp / "b", 3, folder_spec);
    HungReads hang(hung_files);
    runtime::ManualClock clock;
    SeriesTracker quick(0);  // hands a series on as soon as nothing holds it
    auto running = run_validator(StagingRetry{}, quick, clock.source());
    auto send = [&](const fs::path& file, const std::string& source) {
        const auto landed = runtime::SteadyClock::now();
        const DiscoveredFile item{file, source, false, landed, quick.flight().land(landed, source)};
        ASSERT_EQ(running->tx.try_send(item), runtime::SendResult::Ok);
    };
    for (const fs::path& f : hung_files) send(f, f.parent_path().string());
    ASSERT_TRUE(eventually([&] { return hang.hung() == kReadWorkers; }, 30s));
    for (const fs::path& f : received) send(f, kScpSource);
    for (const fs::path& f : folder) send(f, (tmp / "b").string());

    const auto handed_on = [&](const std::string& uid) {
        const auto expired = quick.expired_series();
        return std::find(expired.begin(), expired.end(), uid) != expired.end();
    };
    EXPECT_TRUE(eventually([&] { return handed_on(received_spec.series_uid); }, 30s));
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM instances"), 3);
    clock.advance(kReadSetAsideAfter);
    EXPECT_TRUE(eventually([&] { return handed_on(folder_spec.series_uid); }, 30s));
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM instances"), 6);
    EXPECT_EQ(hang.hung(), hung_files.size());  // the fifth's read started beside the other folder's

    const std::string stuck = "Reading a file makes no progress; the files of its folder wait for it";
    EXPECT_EQ(warned(stuck), 0u);
    clock.advance(quick.flight().stuck_after());
    ASSERT_TRUE(eventually([&] { return warned(stuck) == hung_files.size(); }, 30s));
    std::set<std::pair<std::string, std::string>> named;
    for (const auto& line : logged(stuck))
        named.emplace(line.field("path").value_or(""), line.field("folder").value_or(""));
    std::set<std::pair<std::string, std::string>> expected;
    for (const fs::path& f : hung_files) expected.emplace(f.string(), f.parent_path().string());
    EXPECT_EQ(named, expected);
    hang.release();
}

// However many folders hang, their reads take no more threads than the bound, and never the
// received files' place: with a hung read in one folder more than the threads allow, the received
// series is still read and recorded, and that last folder waits for a read to return.
TEST_F(Validator, HungReadsTakeNoMoreThreadsThanTheirBound) {
    std::set<fs::path> hung_files;
    for (size_t i = 0; i < kMaxReadThreads; ++i) hung_files.insert(slice(tmp / ("hung" + std::to_string(i)), 0));
    CtSeriesSpec received_spec;
    received_spec.series_uid += ".2";
    const auto received = test_support::write_ct_series(tmp / "staging-in", 2, received_spec);
    HungReads hang(hung_files);
    runtime::ManualClock clock;
    auto running = run_validator(StagingRetry{}, tracker, clock.source());
    for (const fs::path& f : hung_files) running->send(f, f.parent_path().string());
    // Each time the reads that move hang, the clock sets them aside and others start.
    ASSERT_TRUE(eventually(
        [&] {
            clock.advance(kReadSetAsideAfter);
            return hang.hung() == kMaxReadThreads - 1;
        },
        30s, 20ms));
    running->send(received[0], kScpSource);
    EXPECT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 1; }, 30s));
    // A turn of the validator after the reads that moved are set aside once more starts no other.
    clock.advance(kReadSetAsideAfter);
    running->send(received[1], kScpSource);
    EXPECT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 2; }, 30s));
    EXPECT_EQ(hang.hung(), kMaxReadThreads - 1);
    hang.release();
    EXPECT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 3; }, 30s));
}

// A hung folder's backlog never stops the intake of the other sources: past a queue's worth of its
// files waiting apart, its further files are let go, held for a rescan that finds them again once
// its read returns; the received files behind them in the queue are read and recorded meanwhile.
TEST_F(Validator, AHungFoldersBacklogLeavesRoomForTheOtherSources) {
    const fs::path hung = slice(tmp / "hung", 0);
    fs::create_directories(tmp / "hung");
    const fs::path backlog_file = tmp / "hung" / "notes.txt";  // read after the hang: not DICOM
    write_bytes(backlog_file, 500);
    CtSeriesSpec received_spec;
    received_spec.series_uid += ".2";
    const auto received = test_support::write_ct_series(tmp / "staging-in", 3, received_spec);
    HungReads hang({hung});
    runtime::ManualClock clock;
    runtime::WatchReceiver<uint64_t> rescans = tracker.flight().rescan_requests();  // a watcher listens
    auto running = run_validator(StagingRetry{}, tracker, clock.source());
    const std::string folder = (tmp / "hung").string();
    const auto landed = runtime::SteadyClock::now();
    ASSERT_TRUE(running->tx.send(DiscoveredFile{hung, folder, false, landed, tracker.flight().land(landed, folder)}));
    ASSERT_TRUE(eventually([&] { return hang.hung() == 1; }, 30s));
    clock.advance(kReadSetAsideAfter);
    runtime::Task sender = runtime::spawn_task("sender", [&] {
        for (size_t i = 0; i < kIngestQueueCapacity + 100; ++i)
            (void)running->tx.send(
                DiscoveredFile{backlog_file, folder, false, landed, tracker.flight().land(landed, folder)});
        for (const fs::path& f : received) (void)running->tx.send(DiscoveredFile{f, kScpSource, false});
    });
    EXPECT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 3; }, 30s));
    EXPECT_EQ(sender.join_until(runtime::SteadyClock::now() + 30s).status, runtime::JoinStatus::Finished);
    EXPECT_FALSE(rescans.has_changed());

    hang.release();
    ASSERT_TRUE(eventually([&] { return rescans.has_changed(); }, 30s));
    EXPECT_TRUE(tracker.flight().take_rescan_holds().holds());
    EXPECT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 4; }, 30s));
}

// At the stop, a read hung in a share is waited for only as long as the stop's own bound on the
// validator's clock: the task then ends, naming the read it leaves behind, and the reader returns
// on its own once the share answers.
TEST_F(Validator, TheStopWaitsForAHungReadOnlyUpToItsBoundAndNamesIt) {
    CtSeriesSpec hung_spec;
    hung_spec.series_uid += ".1";
    const fs::path hung = slice(tmp / "hung", 0, hung_spec);
    const fs::path quick_file = slice(tmp / "a", 0);
    HungReads hang({hung});
    runtime::ManualClock clock;
    auto [tx, rx] = runtime::channel<DiscoveredFile>(4);
    runtime::CancellationToken stop;
    runtime::Task task = runtime::spawn_task("validator", [&, rx = std::make_shared<decltype(rx)>(std::move(rx))] {
        run_file_validator(std::move(*rx), db, tracker, stop, staging, StagingRetry{}, clock.source());
    });
    ASSERT_EQ(tx.try_send(DiscoveredFile{hung, (tmp / "hung").string(), false}), runtime::SendResult::Ok);
    ASSERT_EQ(tx.try_send(DiscoveredFile{quick_file, (tmp / "a").string(), false}), runtime::SendResult::Ok);
    ASSERT_TRUE(eventually([&] { return hang.hung() == 1 && query_int(db, "SELECT COUNT(*) FROM instances") == 1; },
                           30s));
    stop.cancel();
    // The clock moves a second at a time until the task ends: never before the stop's bound has
    // passed since the cancel, whenever the task saw it.
    std::chrono::seconds moved{0};
    const bool ended = eventually(
        [&] {
            if (task.is_finished()) return true;
            clock.advance(1s);
            moved += 1s;
            return false;
        },
        30s, 20ms);
    if (!ended) hang.release();
    EXPECT_EQ(task.join_until(runtime::SteadyClock::now() + 30s).status, runtime::JoinStatus::Finished);
    EXPECT_TRUE(ended);
    EXPECT_GE(moved, kReadStopWait);
    const std::string left = "A file read is still under way at the stop; it is left behind";
    const auto lines = logged(left);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, util::log::Level::Warn);
    EXPECT_EQ(lines[0].field("path"), hung.string());
    EXPECT_EQ(lines[0].field("folder"), (tmp / "hung").string());
    EXPECT_EQ(hang.hung(), 1u);
    hang.release();
    EXPECT_TRUE(eventually([] { return runtime::RunningWork::count() == 0; }, 30s));
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM instances"), 1);
}

// A file whose read fails holds what a file of its folder on its way holds (the folder's series
// whose idle time ran out after it landed) until the stuck threshold, then nothing, with a WARN
// naming it; a received one holds its own series, which the receiver read, until it is recorded.
TEST_F(Validator, AFileWhoseReadFailsHoldsWhatItsSourceAddedToUntilTheStuckThreshold) {
    CtSeriesSpec folder_spec, received_spec;
    folder_spec.series_uid += ".1";
    received_spec.series_uid += ".2";
    const auto folder = test_support::write_ct_series(tmp / "a", 6, folder_spec);
    const auto received = test_support::write_ct_series(tmp / "staging-in", 2, received_spec);
    const std::set<fs::path> failing = {folder[3], folder[4], folder[5], received[1]};
    // Every read of the failing files fails, as on a share in a bad spell, until it ends.
    auto spell = std::make_shared<std::atomic<bool>>(true);
    static thread_local bool failing_file = false;
    dicom::set_file_opened_hook(
        [failing, spell](const fs::path& opened) { failing_file = *spell && failing.count(opened); });
    dicom::set_block_read_fault([](uint64_t) { return failing_file ? EIO : 0; });
    struct Reset {
        ~Reset() {
            dicom::set_block_read_fault({});
            dicom::set_file_opened_hook({});
        }
    } reset;
    runtime::ManualClock clock;
    SeriesTracker held(1, clock.source());
    auto running = run_validator(StagingRetry{20ms, 80ms, 100}, held, {});
    const auto landed = runtime::SteadyClock::now();
    auto send = [&](const fs::path& file, const std::string& source, std::optional<std::string> series_uid) {
        ASSERT_EQ(running->tx.try_send(DiscoveredFile{file, source, false, landed, held.flight().land(landed, source),
                                                      std::move(series_uid)}),
                  runtime::SendResult::Ok);
    };
    for (const fs::path& f : folder) send(f, (tmp / "a").string(), std::nullopt);
    for (const fs::path& f : received) send(f, kScpSource, received_spec.series_uid);
    ASSERT_TRUE(eventually(
        [&] {
            return query_int(db, "SELECT COUNT(*) FROM instances") == 4 &&
                   warned("Staging failed; the file is tried again later") == failing.size();
        },
        30s));

    const auto handed_on = [&] { return held.expired_series(); };
    clock.advance(2s);  // past the idle timeout
    EXPECT_EQ(handed_on(), std::vector<std::string>{});
    const std::string expired =
        "A file whose read failed has waited past the stuck threshold; its folder's series are no longer held back "
        "for it";
    EXPECT_EQ(warned(expired), 0u);
    clock.advance(held.flight().stuck_after());
    // (A try of the retry list holds the folder's series while it lasts, as a file landing then.)
    EXPECT_TRUE(eventually([&] { return handed_on() == std::vector<std::string>{folder_spec.series_uid}; }, 30s));
    ASSERT_EQ(warned(expired), 3u);
    std::set<std::string> named;
    for (const auto& line : logged(expired)) {
        EXPECT_EQ(line.field("folder"), (tmp / "a").string());
        named.insert(line.field("path").value_or(""));
    }
    EXPECT_EQ(named, (std::set<std::string>{folder[3].string(), folder[4].string(), folder[5].string()}));
    EXPECT_TRUE(held.flight().holds_series(received_spec.series_uid));

    // The spell ends: the files are read and recorded; the received series is handed on whole.
    *spell = false;
    ASSERT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 8; }, 30s));
    EXPECT_TRUE(eventually([&] { return !held.flight().holds_series(received_spec.series_uid); }, 30s));
    clock.advance(2s);
    const auto last = handed_on();
    EXPECT_NE(std::find(last.begin(), last.end(), received_spec.series_uid), last.end());
    EXPECT_EQ(held.tracked(received_spec.series_uid)->instance_count, 2u);
}

// A watch-folder file its share fails to open or to stat, with whatever error (a stale handle, an
// I/O error, a refused permission), is a failed read: never discarded as no DICOM, it waits on the
// retry list holding its folder's series, and is recorded once the share answers again, its series
// handed on whole.
TEST_F(Validator, AFileItsShareFailsToOpenOrStatIsReadOnceTheShareRecoversAndItsSeriesIsNotSplit) {
    using test_support::FaultShare;
    const fs::path backing = tmp / "backing", mount = tmp / "share";
    fs::create_directories(mount);
    CtSeriesSpec spec;
    spec.series_uid += ".9";
    const auto written = test_support::write_ct_series(backing / "a", 6, spec);
    std::vector<fs::path> files;
    for (const fs::path& f : written) files.push_back(mount / "a" / f.filename());
    const std::string source = (mount / "a").string();
    const auto why = test_support::with_fault_share(backing, mount, [&](FaultShare& share) {
        struct Fault {
            size_t file;
            FaultShare::Op op;
            int error;
        };
        for (const Fault& f : {Fault{3, FaultShare::Op::Open, ESTALE}, Fault{4, FaultShare::Op::Stat, EIO},
                               Fault{5, FaultShare::Op::Open, EACCES}})
            share.add({"a/" + files[f.file].filename().string(), f.op, FaultShare::Mode::Fail, {}, 0, f.error});
        runtime::ManualClock clock;
        SeriesTracker held(1, clock.source());
        auto running = run_validator(StagingRetry{20ms, 80ms, 100}, held, {});
        const auto landed = runtime::SteadyClock::now();
        for (const fs::path& f : files)
            ASSERT_EQ(running->tx.try_send(DiscoveredFile{f, source, false, landed, held.flight().land(landed, source)}),
                      runtime::SendResult::Ok);
        ASSERT_TRUE(eventually(
            [&] {
                return query_int(db, "SELECT COUNT(*) FROM instances") == 3 &&
                       warned("Staging failed; the file is tried again later") == 3;
            },
            30s));
        std::set<std::string> waiting;
        for (const auto& line : logged("Staging failed; the file is tried again later"))
            waiting.insert(line.field("path").value_or(""));
        EXPECT_EQ(waiting, (std::set<std::string>{files[3].string(), files[4].string(), files[5].string()}));
        // Past its idle time, the series waits for them.
        clock.advance(2s);
        EXPECT_EQ(held.expired_series(), std::vector<std::string>{});

        share.clear();
        ASSERT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 6; }, 30s));
        EXPECT_TRUE(eventually([&] {
            clock.advance(2s);
            return held.expired_series() == std::vector<std::string>{spec.series_uid};
        }, 30s));
        EXPECT_EQ(held.tracked(spec.series_uid)->instance_count, 6u);
        EXPECT_TRUE(logged("Arquivos descartados na ingestão: não são DICOM").empty());
        EXPECT_TRUE(logged("Skipping non-DICOM file").empty());
        running.reset();
    });
    if (why) GTEST_SKIP() << *why;
}

// Past the series the files left by a full retry list hold one by one, a file left holds what its
// folder has added to as a whole: a series of which one file was recorded before the outage and
// one was left is not handed on in two parts.
TEST_F(Validator, PastTheSeriesHeldOneByOneAFileLeftHoldsItsFoldersSeriesWhole) {
    CtSeriesSpec split_spec, waiting_spec, held_spec;
    split_spec.series_uid += ".1";
    waiting_spec.series_uid += ".2";
    held_spec.series_uid += ".3";
    const auto split = test_support::write_ct_series(tmp / "in" / "x", 2, split_spec);
    const fs::path waiting = slice(tmp / "in" / "w", 0, waiting_spec);
    const fs::path held_file = slice(tmp / "in" / "y", 0, held_spec);
    const std::string in = (tmp / "in").string();
    runtime::ManualClock clock;
    SeriesTracker held(5, clock.source());
    // One file waits on the list, one series is held for the files left; no round comes meanwhile.
    auto running = run_validator(StagingRetry{60s, 60s, 1, 1}, held, {});
    const auto landed = runtime::SteadyClock::now();
    auto send = [&](const fs::path& file) {
        ASSERT_EQ(running->tx.try_send(DiscoveredFile{file, in, false, landed, held.flight().land(landed, in)}),
                  runtime::SendResult::Ok);
    };
    send(split[0]);
    ASSERT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 1; }, 30s));
    exec(db, "PRAGMA busy_timeout = 0");
    auto other = test_support::open_db_handle(tmp / "dravlin.db");
    exec(other, "BEGIN IMMEDIATE");
    send(waiting);
    send(held_file);
    send(split[1]);
    ASSERT_TRUE(eventually(
        [&] {
            return warned("Recording failed on the database side and too many files wait; the file is taken up again "
                          "once there is room") == 2;
        },
        30s));
    clock.advance(6s);  // past the idle timeout
    EXPECT_EQ(held.expired_series(), std::vector<std::string>{});
    EXPECT_TRUE(held.flight().holds_series(held_spec.series_uid));
    EXPECT_FALSE(held.flight().holds_series(split_spec.series_uid));  // held through its folder
    exec(other, "ROLLBACK");
}

// An exception out of a read (an allocation that failed, here thrown by the reader's hook) is no
// verdict on the file: it is tried again and recorded, never dropped as not DICOM.
TEST_F(Validator, AnExceptionOutOfAReadIsTriedAgain) {
    const fs::path file = slice(tmp / "in", 0);
    auto thrown = std::make_shared<std::atomic<bool>>(false);
    dicom::set_file_opened_hook([file, thrown](const fs::path& opened) {
        if (opened == file && !thrown->exchange(true)) throw std::bad_alloc();
    });
    struct Reset {
        ~Reset() { dicom::set_file_opened_hook({}); }
    } reset;
    {
        auto running = run_validator(StagingRetry{20ms, 80ms, 100});
        running->send(file, (tmp / "in").string());
        EXPECT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 1; }, 30s));
    }
    EXPECT_TRUE(thrown->load());
    const auto first = logged("Staging failed; the file is tried again later");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].field("path"), file.string());
    EXPECT_EQ(first[0].field("error"), "IO error: std::bad_alloc");
    EXPECT_EQ(discards.count((tmp / "in").string()), 0u);
    EXPECT_EQ(logged("Arquivos descartados na ingestão: não são DICOM").size(), 0u);
}

// A read of a source keeps the data sets of headerless files until they are staged, holding their
// room: its next read takes room at once or not at all, and one that finds none is given back and
// read once they are staged, never waiting while the run holds room (which the reads it waits for
// may need). Room for one walk and a little more: each file in turn. The budget's clock moves only
// if something hangs.
TEST_F(Validator, ARunKeepingDataSetsNeverWaitsForRoomForItsNextRead) {
    runtime::ManualClock clock;
    dicom::testing::ScopedReadBudget budget(64 << 20, clock.source());
    auto held = budget->acquire((32 << 20) - 4096, runtime::CancellationToken(), clock.now());
    ASSERT_TRUE(held);
    CtSeriesSpec bare;
    bare.part10 = false;
    auto running = run_validator(StagingRetry{20ms, 40ms, 100});
    for (size_t i = 0; i < 3; ++i) running->send(slice(tmp / "in", i, bare), (tmp / "in").string());
    EXPECT_TRUE(eventually([&] { return query_int(db, "SELECT COUNT(*) FROM instances") == 3; }, 120s));
    EXPECT_EQ(recorded_sops(), (std::vector<std::string>{test_support::ct_sop_uid(bare, 0),
                                                         test_support::ct_sop_uid(bare, 1),
                                                         test_support::ct_sop_uid(bare, 2)}));
    running.reset();
}

// One file of each kind the validator reads differently, each of a series of its own.
struct FileKind {
    const char* name;
    fs::path folder;
    CtSeriesSpec spec;
    bool in_place;           // recorded with its own path, not a staged copy
    bool read_after_parse;  // staging reads the file again (through the parse's descriptor)
};

std::vector<FileKind> file_kinds(const fs::path& tmp) {
    CtSeriesSpec headerless;
    headerless.part10 = false;
    headerless.series_uid += ".2";
    CtSeriesSpec large = headerless;  // pixel data too long to load at once
    large.rows = large.columns = 512;
    large.series_uid += ".3";
    CtSeriesSpec latin1;
    latin1.series_uid += ".4";
    return {
        {"part10", tmp / "part10", CtSeriesSpec{}, true, false},
        {"headerless", tmp / "headerless", headerless, false, false},
        {"headerless 512x512", tmp / "large", large, false, true},
        {"part10, folder not UTF-8", tmp / std::string("pacientes_\xe9"), latin1, false, true},
    };
}

// A file is opened once: checking it, parsing it, staging a copy of it and recording it all read
// through that one descriptor.
TEST_F(Validator, FileIsOpenedOnce) {
    for (const auto& c : file_kinds(tmp.path())) {
        SCOPED_TRACE(c.name);
        const fs::path file = slice(c.folder, 0, c.spec);
        EXPECT_EQ(opens_of(file, [&] { EXPECT_TRUE(dicom::parse_dicom_file(file)); }), 1u);
        EXPECT_EQ(opens_of(file, [&] { process(file, c.folder.string()); }), 1u);
        const auto rows = instances(c.spec.series_uid);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].file_path == file.string(), c.in_place);
    }
}

// A file swapped for a FIFO right after the validator opened and checked it holds nothing up: the
// FIFO is never opened. What the parse read in full is recorded; a copy that still had to read
// from a file that is no longer there is refused.
TEST_F(Validator, AFileSwappedForAFifoAfterItsCheckHoldsNothingUp) {
    for (const auto& c : file_kinds(tmp.path())) {
        SCOPED_TRACE(c.name);
        const fs::path file = slice(c.folder, 0, c.spec);
        {
            test_support::FifoSwapOnOpen swap(file);
            EXPECT_TRUE(test_support::returns_within([&] { process(file, c.folder.string()); }, file));
            EXPECT_TRUE(swap.swapped());
        }
        const bool recorded = !c.read_after_parse;
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM series WHERE series_uid = '" + c.spec.series_uid + "'"),
                  recorded ? 1 : 0);
        if (!recorded || c.in_place) continue;
        const auto rows = instances(c.spec.series_uid);
        ASSERT_EQ(rows.size(), 1u);
        auto md = dicom::parse_dicom_file(rows[0].file_path);
        ASSERT_TRUE(md) << md.error().display();
        EXPECT_EQ(md->sop_instance_uid, test_support::ct_sop_uid(c.spec, 0));
    }
    // The watch folder goes on: a good file after them is recorded.
    CtSeriesSpec after;
    after.series_uid += ".5";
    process(slice(tmp / "after", 0, after), (tmp / "after").string());
    EXPECT_EQ(instances(after.series_uid).size(), 1u);
}

// Two files whose SOP Instance UIDs differ only by a character a UID may not hold are recorded
// with files of their own, each holding its own instance: headerless data sets (staged copies)
// and Part-10 files in a folder whose name is not UTF-8 (staged copies too).
TEST_F(Validator, InstancesWhoseUidsFilterAlikeGetFilesOfTheirOwn) {
    const struct {
        const char* name;
        fs::path folder;
        bool part10;
        std::string one_uid;  // the other file's is this one and "x"
    } cases[] = {
        {"headerless", tmp / "headerless", false, "1.2.826.0.1.3680043.2.1125.7"},
        {"part10, folder not UTF-8", tmp / std::string("pacientes_\xe9"), true, "1.2.826.0.1.3680043.2.1125.8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CtSeriesSpec spec;
        spec.part10 = c.part10;
        spec.series_uid += c.part10 ? ".2" : ".3";
        fs::create_directories(c.folder);
        for (const auto& [name, uid] : {std::pair{"one.dcm", c.one_uid}, std::pair{"two.dcm", c.one_uid + "x"}}) {
            spec.sop_uid = uid;
            test_support::write_ct_slice(c.folder / name, spec, 0);
            process(c.folder / name, c.folder.string(), true);
        }
        const auto rows = instances(spec.series_uid);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_NE(rows[0].file_path, rows[1].file_path);
        for (const auto& row : rows) {
            EXPECT_TRUE(row.file_path.starts_with(folder_copies_dir(staging).string())) << row.file_path;
            auto md = dicom::parse_dicom_file(row.file_path);
            ASSERT_TRUE(md) << md.error().display();
            EXPECT_EQ(md->sop_instance_uid, row.sop_uid);
            EXPECT_EQ(row.file_size, static_cast<int64_t>(fs::file_size(row.file_path)));
        }
    }
}

// The copy of a headerless data set, written from what the parse read, holds the bytes that staging
// the file afresh writes, also when its pixel data was too long to be loaded by the parse.
TEST_F(Validator, HeaderlessCopyIsWhatStagingTheFileWrites) {
    for (const uint16_t rows : {16, 512}) {
        CtSeriesSpec spec;
        spec.part10 = false;
        spec.rows = spec.columns = rows;
        spec.series_uid += "." + std::to_string(rows);
        const fs::path file = slice(tmp / ("in" + std::to_string(rows)), 0, spec);
        process(file, "/in");
        const auto rows_recorded = instances(spec.series_uid);
        ASSERT_EQ(rows_recorded.size(), 1u) << rows;
        auto fresh = dicom::stage_file(file, tmp / ("fresh" + std::to_string(rows)));
        ASSERT_TRUE(fresh) << fresh.error().display();
        EXPECT_EQ(util::read_file(rows_recorded[0].file_path).value(), util::read_file(*fresh).value()) << rows;
    }
}

// Counts the commits of the test's database connection while it lives.
class CommitCounter {
public:
    explicit CommitCounter(const database::DbHandle& db) : raw_(db.lock()->connection().raw()) {
        sqlite3_commit_hook(raw_, [](void* n) { return ++*static_cast<int*>(n), 0; }, &count_);
    }
    ~CommitCounter() { sqlite3_commit_hook(raw_, nullptr, nullptr); }
    int count() const { return count_; }

private:
    sqlite3* raw_;
    int count_ = 0;
};

// Files waiting in the queue together are recorded in queue order, in one commit per
// kMaxFilesPerCommit of them.
TEST_F(Validator, WaitingFilesShareACommitInQueueOrder) {
    CtSeriesSpec small;
    small.rows = small.columns = 8;
    const auto files = test_support::write_ct_series(tmp / "in", kMaxFilesPerCommit + 1, small);
    CommitCounter commits(db);
    run_over(items_of(files, "/in"));
    EXPECT_EQ(commits.count(), 2);
    std::vector<std::string> expected;
    for (size_t i = 0; i < files.size(); ++i) expected.push_back(test_support::ct_sop_uid(small, i));
    EXPECT_EQ(recorded_sops(), expected);
    EXPECT_EQ(series(small.series_uid).instance_count, static_cast<int64_t>(files.size()));
    EXPECT_EQ(tracker.tracked(small.series_uid)->instance_count, files.size());
    EXPECT_TRUE(own_lines().empty());
}

// One file whose instance row fails, among others recorded in the same commit, fails alone:
// whether SQLite takes back only its statement (ABORT) or ends the whole transaction (ROLLBACK,
// as an I/O error or a full disk would). Received files stand for their instance only once recorded.
// A file DCMTK's own read throws out of (3.6.7, on a directory record's type) is no DICOM the
// service takes: dropped and counted with the folder's discards, the reader's reason named; the
// file after it is recorded.
TEST_F(Validator, AFileTheToolkitsReadThrowsOutOfIsDiscardedForWhatItHolds) {
    const fs::path in = tmp / "in";
    fs::create_directories(in);
    const fs::path dicomdir = in / "DICOMDIR";
    ASSERT_TRUE(util::write_file(dicomdir, test_support::toolkit_throwing_bytes()));
    process(dicomdir, in.string());
    EXPECT_EQ(discards.count(in.string()), 1u);
    const auto warned = logged("Arquivos descartados na ingestão: não são DICOM");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("path"), dicomdir.string());
    EXPECT_EQ(warned[0].field("reason"), "DICOM parse error: a directory record type of 85 bytes at byte 244");

    process(slice(in, 0), in.string());
    EXPECT_EQ(instances(CtSeriesSpec{}.series_uid).size(), 1u);
}

// A deflated file whose stream lacks its last 40 bytes (inflating to the middle of its pixel data)
// is no whole data set: dropped with the reason, as a plain file cut short is. Whole, it is recorded.
TEST_F(Validator, ADeflatedFileCutShortIsDiscardedAndRecordedOnceWhole) {
    const std::string deflated = util::read_file(fs::path(DRAVLIN_PYDICOM_DATA) / "image_dfl.dcm").value();
    const fs::path in = tmp / "in";
    fs::create_directories(in);
    const fs::path file = in / "dfl.dcm";
    ASSERT_TRUE(util::write_file(file, deflated.substr(0, deflated.size() - 40)));
    process(file, in.string());
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM instances"), 0);
    const auto warned = logged("Arquivos descartados na ingestão: não são DICOM");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("reason"),
              "DICOM parse error: data set ends inside element (7FE0,0010): 262144 bytes declared, 257871 present");

    ASSERT_TRUE(util::write_file(file, deflated));
    process(file, in.string());
    EXPECT_EQ(recorded_sops().size(), 1u);
}

class ValidatorFailingItem : public Validator, public ::testing::WithParamInterface<const char*> {};

TEST_P(ValidatorFailingItem, LeavesItsNeighboursRecorded) {
    const CtSeriesSpec spec;
    const auto files = test_support::write_ct_series(tmp / "staging-in", 5, spec);
    const std::string refused = test_support::ct_sop_uid(spec, 2);
    exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON instances WHEN NEW.sop_uid = '" + refused +
                 "' BEGIN SELECT RAISE(" + GetParam() + ", 'no room'); END");
    run_over(items_of(files, kScpSource));

    std::vector<std::string> expected;
    for (size_t i : {0, 1, 3, 4}) expected.push_back(test_support::ct_sop_uid(spec, i));
    EXPECT_EQ(recorded_sops(), expected);
    EXPECT_EQ(series(spec.series_uid).instance_count, 4);
    const auto lines = own_lines();
    ASSERT_EQ(lines.size(), 1u);  // the refused one, once
    EXPECT_EQ(lines[0].message, "Instance insert skipped (already present)");
    EXPECT_EQ(lines[0].field("sop_uid"), refused);
    EXPECT_EQ(lines[0].field("error"), "SQLite error: no room");
    EXPECT_EQ(tracker.tracked(spec.series_uid)->instance_count, 5u);
    // The next start takes in the refused one alone.
    for (size_t i = 0; i < files.size(); ++i) {
        auto record = db.lock()->staged_file_record(test_support::ct_sop_uid(spec, i), files[i].string());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->recorded || record->settled, i != 2) << i;
    }
    EXPECT_FALSE(db.lock()->in_transaction());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ValidatorFailingItem, ::testing::Values("ABORT", "ROLLBACK"));

// A second copy of an instance waiting behind the first is dropped silently, as when handled after
// the first was recorded.
TEST_F(Validator, SameInstanceTwiceAmongWaitingFilesIsRecordedOnce) {
    const fs::path first = slice(tmp / "in", 0);
    const fs::path other = slice(tmp / "in", 1);
    fs::create_directories(tmp / "again");
    fs::copy_file(first, tmp / "again" / "copy.dcm");
    run_over(items_of({first, other, tmp / "again" / "copy.dcm"}, "/in"));
    EXPECT_EQ(recorded_sops(),
              (std::vector<std::string>{test_support::ct_sop_uid(CtSeriesSpec{}, 0),
                                        test_support::ct_sop_uid(CtSeriesSpec{}, 1)}));
    EXPECT_EQ(instances(CtSeriesSpec{}.series_uid)[0].file_path, first.string());
    EXPECT_TRUE(own_lines().empty());
    EXPECT_EQ(tracker.tracked(CtSeriesSpec{}.series_uid)->instance_count, 2u);
}

TEST_F(Validator, TaskHandlesEveryQueuedItemAndEndsWhenTheQueueCloses) {
    auto [tx, rx] = runtime::channel<DiscoveredFile>(kIngestQueueCapacity);
    const auto files = test_support::write_ct_series(tmp / "in", 5);
    for (const auto& f : files) ASSERT_TRUE(tx.send(DiscoveredFile{f, "/in", false}));
    runtime::CancellationToken stop;
    runtime::Task task = runtime::spawn_task("validator", [&, rx = std::make_shared<decltype(rx)>(std::move(rx))] {
        run_file_validator(std::move(*rx), db, tracker, stop, staging);
    });
    { auto closed = std::move(tx); }
    ASSERT_EQ(task.join_until(runtime::SteadyClock::now() + 30s).status, runtime::JoinStatus::Finished);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM instances"), 5);
    EXPECT_EQ(tracker.tracked(CtSeriesSpec{}.series_uid)->instance_count, 5u);
}

TEST_F(Validator, TaskEndsOnItsTokenWithItemsStillQueued) {
    auto [tx, rx] = runtime::channel<DiscoveredFile>(kIngestQueueCapacity);
    runtime::CancellationToken stop;
    runtime::Task task = runtime::spawn_task("validator", [&, rx = std::make_shared<decltype(rx)>(std::move(rx))] {
        run_file_validator(std::move(*rx), db, tracker, stop, staging);
    });
    stop.cancel();
    EXPECT_EQ(task.join_until(runtime::SteadyClock::now() + 60s).status, runtime::JoinStatus::Finished);
    EXPECT_TRUE(own_lines().empty());  // silent at its end
    EXPECT_FALSE(tx.send(DiscoveredFile{tmp / "late.dcm", "/in", false}));  // the receiver has gone
}

// A watch-folder file seen again once its instance is recorded from it. As it was (a rescan), it is
// a duplicate. Rewritten since: a scan hands it to the folder watcher to be read again once quiet;
// a read after its quiet time replaces the staged copy and the row while its series waits, and is
// warned of and left once the series was handed on. Another file, or a received one, holding the
// same instance is a duplicate whatever it holds. However often it is read, the series counts one
// instance; one read again after the tracker took its series out at an expiry is tracked again, to
// be handed on with no instance counted.
TEST_F(Validator, AWatchFolderFileReadAgainReplacesWhatWasRecordedWhileItsSeriesWaits) {
    struct Case {
        const char* what;
        bool rewritten = false;
        bool quiet = false;
        const char* from = "same";  // "same" file, an "other" one of the folder, or "received"
        bool handed_on = false;
        const char* recorded = "Version A";  // the description the staged copy holds after
        bool handed_back = false;
        bool taken_out = false;  // the tracker took the series out at an expiry before the read
    };
    const std::vector<Case> cases = {
        {"scanned again as it was"},
        {"notified again as it was", false, true},
        {"rewritten, then scanned", true, false, "same", false, "Version A", true},
        {"rewritten, then quiet", true, true, "same", false, "Version B"},
        {"rewritten, then quiet, its series taken out at an expiry", true, true, "same", false, "Version B", false,
         true},
        {"rewritten, then quiet, its series handed on", true, true, "same", true},
        {"the new version in another file", true, true, "other"},
        {"the new version received", true, false, "received"},
    };
    const char* handed_on_warning =
        "Watch-folder file changed after its series was handed on for upload; the new version is not uploaded";
    // A watcher listens for the files handed back.
    runtime::WatchReceiver<uint64_t> watcher = tracker.flight().changing_files();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        CtSeriesSpec spec;
        spec.part10 = false;
        spec.series_uid += ".4" + std::to_string(i);
        spec.sop_uid = spec.series_uid + ".1";
        spec.description = "Version A";
        const fs::path dir = tmp / ("case" + std::to_string(i)), file = dir / "ct.dcm";
        fs::create_directories(dir);
        test_support::write_ct_slice(file, spec, 0);
        process(file, "/in");
        ASSERT_EQ(instances(spec.series_uid).size(), 1u);
        const fs::path copy = instances(spec.series_uid)[0].file_path;
        if (c.handed_on)
            exec(db, "UPDATE series SET state = 'UPLOADED' WHERE series_uid = '" + spec.series_uid + "'");

        // Version B: the same instance, the same size, other values and pixels.
        spec.description = "Version B";
        const fs::path seen = std::string(c.from) == "same" ? file : dir / "other.dcm";
        if (c.rewritten) test_support::write_ct_slice(seen, spec, 10);
        ASSERT_EQ(fs::file_size(seen), fs::file_size(file));
        DiscoveredFile item{seen, std::string(c.from) == "received" ? kScpSource : "/in", false};
        item.quiet = c.quiet;
        SeriesTracker emptied(tracker.idle_timeout_secs());
        SeriesTracker& reading = c.taken_out ? emptied : tracker;
        process_discovered_file(item, db, reading, staging, discards);
        const auto entry = reading.tracked(spec.series_uid);
        if (c.taken_out) {
            ASSERT_TRUE(entry);
            EXPECT_EQ(entry->instance_count, 0u);
            EXPECT_TRUE(entry->retried);
        } else {
            ASSERT_TRUE(entry);
            EXPECT_EQ(entry->instance_count, 1u);
        }

        const auto rows = instances(spec.series_uid);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].file_path, copy.string());
        EXPECT_EQ(rows[0].file_size, static_cast<int64_t>(fs::file_size(copy)));
        auto staged = dicom::open_dicom_file(copy);
        ASSERT_TRUE(staged);
        OFString description;
        ASSERT_TRUE((*staged)->getDataset()->findAndGetOFString(DCM_SeriesDescription, description).good());
        EXPECT_EQ(std::string(description.c_str()), c.recorded);
        const auto back = tracker.flight().take_changing_files();
        EXPECT_EQ(back.size(), c.handed_back ? 1u : 0u);
        if (!back.empty()) {
            EXPECT_EQ(back[0].path, file);
            EXPECT_TRUE(tracker.flight().holds_series(spec.series_uid));  // until read again
        }
        EXPECT_EQ(warned(handed_on_warning), c.handed_on ? 1u : 0u);
        cap->clear();
    }
}

}  // namespace
}  // namespace dravlin::pipeline

// Restart recovery on prepared databases: the three state repairs with their lines, and the
// patient-identifier back-fill from instance files.

#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <filesystem>
#include <thread>

#include "dravlin/runtime/wait.hpp"
#include "dravlin/service/daemon/recovery.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "../../dicom/core/fixtures.hpp"
#include "../../support/eventually.hpp"
#include "../../support/returns_within.hpp"
#include "../../support/test_db.hpp"

namespace dravlin::service {
namespace {

namespace fs = std::filesystem;
using database::Database;
using database::DbHandle;

// Directory of sample instance files, given to the build as DRAVLIN_PYDICOM_DATA.
const fs::path kSamples = DRAVLIN_PYDICOM_DATA;

// Each test gets a fresh database file in its own temporary directory, plus a token that is never
// cancelled for calls that need one.
struct Fixture : ::testing::Test {
    util::TempDir dir{"dravlin-recovery"};
    // Declared after dir so the directory exists before open() creates the database file in it.
    DbHandle db{open()};
    runtime::CancellationToken never_stopped;

    // Throws when opening fails, so a fixture without a database fails the test at setup instead
    // of running on.
    Database open() {
        auto r = Database::open(dir / "dravlin.db");
        if (!r) throw std::runtime_error(r.error().display());
        return std::move(r).value();
    }

    // Inserts a series with a fixed study UID and modality and returns its row id. The patient id
    // defaults to none, which is what the back-fill looks for.
    int64_t series(const std::string& uid, std::optional<std::string> patient_id = std::nullopt) {
        auto c = db.lock();
        database::NewSeries s;
        s.series_uid = uid;
        s.study_uid = "1.2.3";
        s.modality = "CT";
        s.patient_id = std::move(patient_id);
        auto r = c->insert_series(s);
        EXPECT_TRUE(r) << r.error().display();
        return *r;
    }
    void set_state(const std::string& uid, std::string_view state) {
        auto c = db.lock();
        ASSERT_TRUE(c->set_series_state(uid, state, std::nullopt));
    }
    void instance(int64_t series_id, const std::string& sop, const fs::path& file) {
        auto c = db.lock();
        database::NewInstance i;
        i.series_id = series_id;
        i.sop_uid = sop;
        i.file_path = file.string();
        auto r = c->add_instance(i);
        ASSERT_TRUE(r) << r.error().display();
    }
    std::string state_of(const std::string& uid) {
        auto c = db.lock();
        auto r = c->get_series(uid);
        // Gives "?" when the lookup fails or finds no row, so a missing series never equals a real
        // state.
        return r && *r ? (*r)->state : "?";
    }
    std::optional<std::string> patient_of(const std::string& uid) {
        auto c = db.lock();
        auto r = c->get_series(uid);
        return r && *r ? (*r)->patient_id : std::nullopt;
    }
};

// Returns the named field of the first captured entry whose message matches exactly, or nullopt
// when no entry matches.
std::optional<std::string> field(util::log::CaptureSink& sink, std::string_view message, std::string_view name) {
    for (const auto& e : sink.entries())
        if (e.message == message) return e.field(name);
    return std::nullopt;
}

using RecoveryTest = Fixture;

TEST_F(RecoveryTest, CleanDatabaseLogsNothing) {
    util::log::ScopedCapture cap;
    // On an empty database no repair or back-fill step has anything to report, so the capture must
    // stay empty.
    recover_after_restart(db);
    auto counts = backfill_missing_patient_ids(db, never_stopped);
    EXPECT_EQ(counts.scanned, 0u);
    EXPECT_TRUE(cap->entries().empty());
}

TEST_F(RecoveryTest, RepairsInterruptedStatesInOrder) {
    series("1.1");  // UPLOADED with an RTSTRUCT: ready to deliver
    set_state("1.1", "UPLOADED");
    { auto c = db.lock(); ASSERT_TRUE(c->set_rtstruct_sop_uid("1.1", "9.9.1")); }
    series("1.2");  // UPLOADING with a cloud job: processing, not reset to STAGED
    set_state("1.2", "UPLOADING");
    { auto c = db.lock(); ASSERT_TRUE(c->set_cloud_job_id("1.2", "job-2")); }
    series("1.3");  // UPLOADING without a job: back to STAGED
    set_state("1.3", "UPLOADING");
    { auto c = db.lock(); ASSERT_TRUE(c->set_upload_id("1.3", "upload-3")); }
    series("1.4");  // DELIVERING, received
    set_state("1.4", "DELIVERING");
    {
        auto c = db.lock();  // DELIVERING, discovered
        ASSERT_TRUE(c->get_or_create_discovered_series("1.5", "1.2.3", "CT", std::nullopt, std::nullopt, std::nullopt,
                                                       std::nullopt, std::nullopt));
    }
    set_state("1.5", "DELIVERING");
    series("1.6");  // untouched
    set_state("1.6", "PROCESSING");

    // Capture starts after the setup, so only recovery's own log lines are checked.
    util::log::ScopedCapture cap;
    recover_after_restart(db);

    EXPECT_EQ(state_of("1.1"), "READY_TO_DELIVER");
    EXPECT_EQ(state_of("1.2"), "PROCESSING");
    EXPECT_EQ(state_of("1.3"), "STAGED");
    EXPECT_EQ(state_of("1.4"), "READY_TO_DELIVER");
    EXPECT_EQ(state_of("1.5"), "DISCOVERED_CACHED");
    EXPECT_EQ(state_of("1.6"), "PROCESSING");
    {
        auto c = db.lock();
        // Resetting 1.3 to STAGED also cleared its upload id, so the re-upload starts afresh.
        EXPECT_EQ((*c->get_series("1.3"))->upload_id, std::nullopt);
    }

    // The messages come in the order the repairs run. A repair with nothing to do logs no line, as
    // the second run below shows.
    EXPECT_EQ(cap->messages(),
              (std::vector<std::string>{"Resumed progressed ingest series stuck pre-delivery after restart (VQD-213)",
                                        "Reset UPLOADING series to STAGED for re-upload after restart",
                                        "Reset DELIVERING series to READY_TO_DELIVER for re-delivery after restart"}));
    auto& sink = cap.sink();
    // 1.1 went to READY_TO_DELIVER and 1.2 to PROCESSING, so each count in this line is 1.
    EXPECT_EQ(field(sink, "Resumed progressed ingest series stuck pre-delivery after restart (VQD-213)", "to_deliver"),
              "1");
    EXPECT_EQ(field(sink, "Resumed progressed ingest series stuck pre-delivery after restart (VQD-213)",
                    "to_processing"),
              "1");
    EXPECT_EQ(field(sink, "Reset UPLOADING series to STAGED for re-upload after restart", "count"), "1");
    // 1.4 and 1.5 were both DELIVERING, so the count is 2, though one ends READY_TO_DELIVER and
    // the other DISCOVERED_CACHED.
    EXPECT_EQ(field(sink, "Reset DELIVERING series to READY_TO_DELIVER for re-delivery after restart", "count"), "2");
    for (const auto& e : cap->entries()) {
        EXPECT_EQ(e.target, "dravlin_service::daemon");
        EXPECT_EQ(e.level, util::log::Level::Info);
    }

    // A second start finds nothing left to repair.
    cap->clear();
    recover_after_restart(db);
    EXPECT_TRUE(cap->entries().empty());
}

// A delivery the stop (or a kill) cut short left its attempt pending; after the restart the
// history shows it failed, with why, beside the attempt made again.
TEST_F(RecoveryTest, DeliveryAttemptsLeftPendingAreClosedAsFailed) {
    const int64_t s = series("3.1");
    set_state("3.1", "DELIVERING");
    {
        auto c = db.lock();
        // The first attempt is left pending, as a cut-off delivery would leave it. The second is
        // marked Delivered, and recovery must not touch it.
        ASSERT_TRUE(
            c->begin_delivery_attempt(s, database::DeliveryStrategy::DicomScu, "PACS@h:104", "PACS@h:104", "9"));
        auto done = c->begin_delivery_attempt(s, database::DeliveryStrategy::GenericFolder, "/out", "/out", "9");
        ASSERT_TRUE(done);
        ASSERT_TRUE(c->set_delivery_state(*done, database::DeliveryState::Delivered, std::nullopt, "/out/9.dcm"));
    }
    util::log::ScopedCapture cap;
    recover_after_restart(db);
    // Reads the delivery log straight from the file. The pending attempt becomes rejected and
    // failed, with the interruption text, while the delivered one keeps its state with no error.
    // Both end with a finish time.
    EXPECT_EQ(test_support::query_rows(dir / "dravlin.db",
                                       "SELECT strategy, state, status, error, finished_at IS NOT NULL "
                                       "FROM delivery_log ORDER BY id"),
              (std::vector<std::string>{"dicom_scu|DELIVERY_REJECTED|failed|interrupted: the service stopped before "
                                        "this attempt ended; closed at the next start|1",
                                        "generic_folder|DELIVERED|completed|<null>|1"}));
    EXPECT_EQ(field(cap.sink(), "Closed pending delivery attempts as failed after restart", "count"), "1");
    // The series reset is logged before the closing of attempts.
    EXPECT_EQ(cap->messages(),
              (std::vector<std::string>{"Reset DELIVERING series to READY_TO_DELIVER for re-delivery after restart",
                                        "Closed pending delivery attempts as failed after restart"}));
    cap->clear();
    recover_after_restart(db);
    EXPECT_TRUE(cap->entries().empty());
}

// Where the upload recovery does not run, what an earlier run left for it is told to the series
// tracker instead: the series an upload was cut off for (UPLOADING, now STAGED again) and one
// complete but never handed on. Nothing that got an upload id, or is not ours to upload.
TEST_F(RecoveryTest, SeriesLeftForUploadAreHandedToTheTracker) {
    series("4.1");
    set_state("4.1", "UPLOADING");
    series("4.2");  // DISCOVERED
    series("4.3");
    set_state("4.3", "STAGED");
    { auto c = db.lock(); ASSERT_TRUE(c->set_upload_id("4.3", "upload-3")); }
    series("4.4");
    set_state("4.4", "UPLOADED");
    {
        auto c = db.lock();
        ASSERT_TRUE(c->get_or_create_discovered_series("4.5", "1.2.3", "CT", std::nullopt, std::nullopt, std::nullopt,
                                                       std::nullopt, std::nullopt));
    }
    // Recovery runs first so that 4.1 is back at STAGED before the hand-off, as it would be after
    // a real restart.
    recover_after_restart(db);
    pipeline::SeriesTracker tracker(60);
    util::log::ScopedCapture cap;
    // Only 4.1, reset from UPLOADING, and 4.2, DISCOVERED and never handed on, qualify. 4.3 has an
    // upload id, 4.4 is already UPLOADED, and 4.5 was discovered rather than received.
    EXPECT_EQ(hand_unuploaded_to_tracker(db, tracker), 2u);
    EXPECT_EQ(tracker.len(), 2u);
    for (const char* uid : {"4.1", "4.2"}) {
        auto entry = tracker.tracked(uid);
        ASSERT_TRUE(entry) << uid;
        // Each handed-over entry is marked retried and starts with no instances counted.
        EXPECT_TRUE(entry->retried) << uid;
        EXPECT_EQ(entry->instance_count, 0u) << uid;
    }
    EXPECT_EQ(field(cap.sink(), "Series left for upload by an earlier run handed to the series tracker", "count"),
              "2");
}

TEST_F(RecoveryTest, DatabaseErrorsAreLoggedAndEveryStepRuns) {
    {
        auto c = db.lock();
        // Renaming both tables makes every recovery query fail with an SQLite error while the
        // connection itself stays usable.
        c->connection().execute_batch(
            "ALTER TABLE series RENAME TO series_gone; ALTER TABLE delivery_log RENAME TO delivery_log_gone;");
    }
    util::log::ScopedCapture cap;
    recover_after_restart(db);
    auto counts = backfill_missing_patient_ids(db, never_stopped);
    EXPECT_EQ(counts.scanned, 0u);
    // Each failing step logs its own warning and the next step still runs, so all five messages
    // appear, in step order.
    EXPECT_EQ(cap->messages(), (std::vector<std::string>{"Failed to resume progressed ingest series",
                                                         "Failed to reset UPLOADING series for recovery",
                                                         "Failed to reset DELIVERING series for recovery",
                                                         "Failed to close pending delivery attempts for recovery",
                                                         "VQD-234: falha ao listar series sem patient_id"}));
    for (const auto& e : cap->entries()) {
        EXPECT_EQ(e.level, util::log::Level::Warn);
        auto err = e.field("error");
        ASSERT_TRUE(err);
        EXPECT_NE(err->find("SQLite error"), std::string::npos) << *err;
    }
}

TEST_F(RecoveryTest, BackfillReadsTheFirstFileWithAPatientId) {
    // A copy of CT_small whose Patient ID is present but empty.
    fs::path empty_id = dir / "empty_id.dcm";
    {
        DcmFileFormat ff;
        ASSERT_TRUE(ff.loadFile((kSamples / "CT_small.dcm").c_str()).good());
        // Stores an empty Patient ID, so the copy is a valid instance whose identifier still
        // counts as missing.
        ASSERT_TRUE(ff.getDataset()->putAndInsertString(DCM_PatientID, "").good());
        ASSERT_TRUE(ff.saveFile(empty_id.c_str()).good());
    }
    fs::path not_dicom = dir / "notes.txt";
    ASSERT_TRUE(util::write_file(not_dicom, "not a DICOM file"));

    // First file deleted, second without an identifier, third with one, fourth never read.
    int64_t a = series("2.1");
    // Nothing is ever written at this path, so reading it fails and the back-fill moves on.
    instance(a, "2.1.1", dir / "deleted.dcm");
    instance(a, "2.1.2", empty_id);
    instance(a, "2.1.3", kSamples / "MR_small.dcm");
    // Never read, because the back-fill stops at the first file that yields an identifier. 2.1
    // therefore gets MR_small's identifier, not CT_small's.
    instance(a, "2.1.4", kSamples / "CT_small.dcm");
    // Nothing readable gives an identifier.
    int64_t b = series("2.2");
    instance(b, "2.2.1", not_dicom);
    instance(b, "2.2.2", empty_id);
    // Already has one: not listed.
    int64_t c = series("2.3", "KEEP");
    instance(c, "2.3.1", kSamples / "CT_small.dcm");
    // No instance rows: not listed.
    series("2.4");

    util::log::ScopedCapture cap;
    auto counts = backfill_missing_patient_ids(db, never_stopped);
    // Only 2.1 and 2.2 are scanned: 2.3 already has an identifier and 2.4 has no instance rows.
    EXPECT_EQ(counts.scanned, 2u);
    EXPECT_EQ(counts.filled, 1u);
    EXPECT_EQ(counts.unresolved, 1u);
    EXPECT_EQ(patient_of("2.1"), "4MR1");
    EXPECT_EQ(patient_of("2.2"), std::nullopt);
    EXPECT_EQ(patient_of("2.3"), "KEEP");
    EXPECT_EQ(patient_of("2.4"), std::nullopt);

    // Entries are filtered to the daemon target before counting, so lines from any other target do
    // not affect the check.
    std::vector<util::log::CaptureSink::Entry> ours;
    for (const auto& e : cap->entries())
        if (e.target == "dravlin_service::daemon") ours.push_back(e);
    ASSERT_EQ(ours.size(), 1u);
    auto e = ours[0];
    EXPECT_EQ(e.message, "VQD-234: backfill de patient_id em series de ingest");
    EXPECT_EQ(e.target, "dravlin_service::daemon");
    EXPECT_EQ(e.field("filled"), "1");
    EXPECT_EQ(e.field("unresolved"), "1");
    EXPECT_EQ(e.field("scanned"), "2");

    // The unresolved series comes again at the next start; the filled one does not.
    cap->clear();
    // Only 2.2 is listed again, since it still lacks an identifier while 2.1 now has one.
    counts = backfill_missing_patient_ids(db, never_stopped);
    EXPECT_EQ(counts.scanned, 1u);
    EXPECT_EQ(counts.unresolved, 1u);
}

// With the service's read memory all held (on a clock the test moves), the back-fill's read waits
// for room; the stop ends that wait at once and the back-fill with it: no series more is read, and
// none is counted as unresolved, for nothing was found out about it.
TEST_F(RecoveryTest, TheStopEndsTheBackfillsWaitForRoomAndTheBackfill) {
    // Two series, each with one readable instance and no patient id.
    for (const std::string uid : {"4.1", "4.2"}) instance(series(uid), uid + ".1", kSamples / "CT_small.dcm");
    runtime::ManualClock clock;
    // The budget holds 64 << 20 bytes on the manual clock. The grant below takes all of it, so any
    // read has to wait for room.
    dicom::testing::ScopedReadBudget budget{64 << 20, clock.source()};
    runtime::BudgetGrant held = budget->acquire(64 << 20, runtime::CancellationToken(), clock.now());
    ASSERT_TRUE(held);
    runtime::CancellationToken stop;
    util::log::ScopedCapture cap;
    BackfillCounts counts;
    // returns_within is also given a function that advances the manual clock by kReadRoomPatience.
    // The back-fill run must come back within this call.
    EXPECT_TRUE(test_support::returns_within(
        [&] {
            std::thread stopping([&] {
                // Cancels only once a read is queued on the budget, so the stop lands during that
                // wait rather than before it.
                if (test_support::eventually([&] { return budget->waiting() > 0; })) stop.cancel();
            });
            counts = backfill_missing_patient_ids(db, stop);
            stopping.join();
        },
        [&] { clock.advance(dicom::kReadRoomPatience); }));
    // Both series count as scanned but as neither filled nor unresolved, since the stop left
    // nothing learned about them.
    EXPECT_EQ(counts.scanned, 2u);
    EXPECT_EQ(counts.filled, 0u);
    EXPECT_EQ(counts.unresolved, 0u);
    EXPECT_EQ(patient_of("4.1"), std::nullopt);
    EXPECT_EQ(patient_of("4.2"), std::nullopt);

    // At the next start, with room, both are filled.
    held.lease.release();
    counts = backfill_missing_patient_ids(db, never_stopped);
    EXPECT_EQ(counts.filled, 2u);
    EXPECT_EQ(patient_of("4.2"), "1CT1");
}

TEST_F(RecoveryTest, BackfillHandlesAtMostFiveHundredSeriesPerStart) {
    {
        auto c = db.lock();
        // The 520 inserts run inside one transaction, begun here and committed after the loop.
        c->connection().execute_batch("BEGIN;");
    }
    for (int i = 0; i < 520; ++i) {
        std::string uid = "3." + std::to_string(i);
        int64_t id = series(uid);
        // Every instance points at the same missing file, so no series in this test can be
        // resolved.
        instance(id, uid + ".1", dir / "missing.dcm");
    }
    {
        auto c = db.lock();
        c->connection().execute_batch("COMMIT;");
    }
    util::log::ScopedCapture cap;
    auto first = backfill_missing_patient_ids(db, never_stopped);
    // 500 of the 520 series are taken in this run, the per-start limit, and all of them stay
    // unresolved.
    EXPECT_EQ(first.scanned, 500u);
    EXPECT_EQ(first.unresolved, 500u);
    EXPECT_EQ(first.filled, 0u);
    auto second = backfill_missing_patient_ids(db, never_stopped);
    EXPECT_EQ(second.scanned, 500u);  // the oldest ones again: none could be resolved
}

}  // namespace
}  // namespace dravlin::service

/*
 * Exercises the queries that a restart and the discovery and delivery paths depend on. These move
 * series caught mid-upload or mid-delivery to a state they can resume from, close delivery
 * attempts left open, list stale and never-uploaded series, create, list and claim discovered
 * series, cache RTSTRUCT rows, write audit rows and purge old delivery log rows. Each test seeds a
 * fresh database from the DbTest fixture, often writing columns straight through SQL to reach
 * combinations the public calls would not produce, then checks both the returned count and the
 * rows left behind. Several tests pin exact edges: an age one second either side of a threshold,
 * the order of two recovery calls, and a list's sort order and limit.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "dravlin/database/database.hpp"
#include "test_support.hpp"

namespace dravlin::database {
namespace {

using namespace dravlin::database::testing;
using Strings = std::vector<std::string>;

// Adds nothing to DbTest; the tests use its db, its dir and its row helpers directly.
class RecoveryQueries : public DbTest {};

TEST_F(RecoveryQueries, RestartRecoveryUpdates) {
    // One case per row: the series uid, the SQL assignments that seed it, and the state expected
    // after a single resume call.
    struct Row {
        const char* uid;
        const char* assignments;
        const char* after_resume;
    };
    // The cases separate what counts: an rtstruct_sop_uid sends an UPLOADED or DISCOVERED row to
    // READY_TO_DELIVER, a job id alone sends UPLOADING or STAGED to PROCESSING, empty strings act
    // as absent, an RTSTRUCT wins over a job in "both", and a PROCESSING row or a
    // discovered-origin row is left as it is.
    const Row rows[] = {
        {"uploaded.rt", "state = 'UPLOADED', rtstruct_sop_uid = 'rt'", "READY_TO_DELIVER"},
        {"uploading.job", "state = 'UPLOADING', cloud_job_id = 'j'", "PROCESSING"},
        {"staged.job.emptyrt", "state = 'STAGED', cloud_job_id = 'j', rtstruct_sop_uid = ''", "PROCESSING"},
        {"discovered.emptyjob", "state = 'DISCOVERED', cloud_job_id = ''", "DISCOVERED"},
        {"both", "state = 'DISCOVERED', cloud_job_id = 'j', rtstruct_sop_uid = 'rt', error_message = 'e'",
         "READY_TO_DELIVER"},
        {"processing.rt", "state = 'PROCESSING', rtstruct_sop_uid = 'rt'", "PROCESSING"},
        {"disc.rt", "state = 'UPLOADED', rtstruct_sop_uid = 'rt', origin = 'discovered'", "UPLOADED"},
    };
    for (const Row& r : rows) raw_series(r.uid, r.assignments);
    // The pair matches two rows moved to READY_TO_DELIVER (uploaded.rt, both) and two moved to
    // PROCESSING (uploading.job, staged.job.emptyrt); the other three rows are not counted.
    EXPECT_EQ(ok(db.resume_progressed_ingest_series()), (std::pair<size_t, size_t>(2, 2)));
    for (const Row& r : rows) EXPECT_EQ(series(r.uid).state, r.after_resume) << r.uid;
    // The resume keeps error_message, unlike reset_uploading_series, which the next test shows
    // clearing it.
    EXPECT_EQ(series("both").error_message, "e");
}

// Runs the reset before the resume on UPLOADING rows that already hold an RTSTRUCT, and checks
// what each call leaves for the other.
TEST_F(RecoveryQueries, ResumeAndResetOrderDecidesForUploadingWithRtstruct) {
    raw_series("x", "state = 'UPLOADING', rtstruct_sop_uid = 'rt', upload_id = 'u', error_message = 'e'");
    raw_series("y", "state = 'UPLOADING', rtstruct_sop_uid = 'rt', upload_id = 'u', error_message = 'e'");
    raw_series("z", "state = 'UPLOADING', cloud_job_id = 'j', origin = 'discovered'");
    // Two rows are reset: x and y go back to STAGED with upload_id and error_message cleared,
    // while z keeps UPLOADING because its origin is discovered.
    EXPECT_EQ(ok(db.reset_uploading_series()), 2u);
    SeriesRecord x = series("x");
    EXPECT_EQ(x.state, "STAGED");
    EXPECT_EQ(x.upload_id, std::nullopt);
    EXPECT_EQ(x.error_message, std::nullopt);
    EXPECT_EQ(series("z").state, "UPLOADING");

    // Puts x back to UPLOADING so the resume meets one UPLOADING and one STAGED row, both with an
    // RTSTRUCT.
    exec(db, "UPDATE series SET state = 'UPLOADING' WHERE series_uid = 'x'");
    // Both x and y move to READY_TO_DELIVER, giving (2, 0); z, a discovered UPLOADING row with a
    // job id, is not moved to PROCESSING, so the second count stays zero.
    EXPECT_EQ(ok(db.resume_progressed_ingest_series()), (std::pair<size_t, size_t>(2, 0)));
    EXPECT_EQ(series("x").state, "READY_TO_DELIVER");
}

// The state a DELIVERING row falls back to depends on its origin: discovered rows return to
// DISCOVERED_CACHED and ingest rows to READY_TO_DELIVER. Both lose error_message, and the count of
// 3 leaves the DELIVERED row out.
TEST_F(RecoveryQueries, ResetDeliveringByOrigin) {
    raw_series("d", "state = 'DELIVERING', origin = 'discovered', error_message = 'e'");
    raw_series("i1", "state = 'DELIVERING', error_message = 'e'");
    raw_series("i2", "state = 'DELIVERING'");
    raw_series("other", "state = 'DELIVERED'");
    EXPECT_EQ(ok(db.reset_delivering_series()), 3u);
    EXPECT_EQ(series("d").state, "DISCOVERED_CACHED");
    EXPECT_EQ(series("i1").state, "READY_TO_DELIVER");
    EXPECT_EQ(series("i2").state, "READY_TO_DELIVER");
    EXPECT_EQ(series("i1").error_message, std::nullopt);
    EXPECT_EQ(series("d").error_message, std::nullopt);
    EXPECT_EQ(series("other").state, "DELIVERED");
}

TEST_F(RecoveryQueries, UnfinishedDeliveryAttemptsAreClosedAsFailedWithTheReason) {
    const int64_t s = add_series("1.1");
    using S = DeliveryStrategy;
    // pending is opened and never given a state, and sent only reaches DeliverySent, so both are
    // still unfinished when the close runs.
    const int64_t pending = ok(db.begin_delivery_attempt(s, S::DicomScu, "PACS", "PACS", "1"));
    const int64_t sent = ok(db.begin_delivery_attempt(s, S::DicomScu, "PACS", "PACS", "2"));
    ok(db.set_delivery_state(sent, DeliveryState::DeliverySent, std::nullopt, std::nullopt));
    // done, unconfirmed and refused each get a final state, so they carry a finished_at that the
    // close must leave alone.
    const int64_t done = ok(db.begin_delivery_attempt(s, S::GenericFolder, "/out", "/out", "1"));
    ok(db.set_delivery_state(done, DeliveryState::Delivered, std::nullopt, "/out/1.dcm"));
    const int64_t unconfirmed = ok(db.begin_delivery_attempt(s, S::DicomScu, "PACS", "PACS", "3"));
    ok(db.set_delivery_state(unconfirmed, DeliveryState::DeliverySentUnconfirmed, "no answer", std::nullopt));
    const int64_t refused = ok(db.begin_delivery_attempt(s, S::DicomScu, "PACS", "PACS", "4"));
    ok(db.set_delivery_state(refused, DeliveryState::DeliveryRejected, "0xA700", std::nullopt));
    // Replaces every existing finished_at with a marker and keeps the NULLs, so the check below
    // can tell a stamp the close wrote from one it kept.
    exec(db, "UPDATE delivery_log SET finished_at = CASE WHEN finished_at IS NULL THEN NULL ELSE 'earlier' END");

    // Only pending and sent lacked finished_at, so two attempts are closed.
    EXPECT_EQ(ok(db.close_unfinished_deliveries("cut short")), 2u);
    // Columns per row: id, state, status, error or '-', whether finished_at is set, and whether it
    // is still the marker.
    auto rows = test_support::query_rows(dir / "t.db",
                                         "SELECT id, state, status, IFNULL(error, '-'), finished_at IS NOT NULL, "
                                         "IFNULL(finished_at, '-') = 'earlier' FROM delivery_log ORDER BY id");
    // The two closed attempts become DELIVERY_REJECTED and failed, with the given reason and a
    // fresh stamp (1|0). The three finished ones keep their state, status, error and marked stamp
    // (1|1).
    EXPECT_EQ(rows, (Strings{std::to_string(pending) + "|DELIVERY_REJECTED|failed|cut short|1|0",
                             std::to_string(sent) + "|DELIVERY_REJECTED|failed|cut short|1|0",
                             std::to_string(done) + "|DELIVERED|completed|-|1|1",
                             std::to_string(unconfirmed) + "|DELIVERY_SENT_UNCONFIRMED|sent_unconfirmed|no answer|1|1",
                             std::to_string(refused) + "|DELIVERY_REJECTED|failed|0xA700|1|1"}));
    // A closed attempt never counts as delivered; nothing is left to close.
    EXPECT_FALSE(ok(db.is_already_delivered(std::string("1"), "PACS", S::DicomScu)));
    // A second close finds nothing open and changes nothing.
    EXPECT_EQ(ok(db.close_unfinished_deliveries("cut short")), 0u);
}

// Only ingest series with no patient_id and at least one instance are listed: b has no instances,
// c has a patient id and d is of discovered origin.
TEST_F(RecoveryQueries, IngestMissingPatientIdNeedsInstances) {
    int64_t a = add_series("a");
    add_series("b");  // no instances
    int64_t c = raw_series("c", "patient_id = 'P'");
    int64_t d = raw_series("d", "origin = 'discovered'");
    int64_t e = add_series("e");
    for (int64_t id : {a, c, d, e}) ok(db.add_instance({id, "i" + std::to_string(id), "/x", 1, std::nullopt}));
    // A second instance for a checks that a series is listed once, however many instances it has.
    ok(db.add_instance({a, "second", "/y", 1, std::nullopt}));
    // a and e are the only matches, in that order; a limit of 1 keeps only a.
    EXPECT_EQ(uids(ok(db.list_ingest_missing_patient_id(500))), (Strings{"a", "e"}));
    EXPECT_EQ(uids(ok(db.list_ingest_missing_patient_id(1))), (Strings{"a"}));
}

TEST_F(RecoveryQueries, StaleListsWithStrictBoundary) {
    // SQLite's 'now' moves on between the inserts and the query: a run that crossed a second
    // boundary proves nothing about the exact edge and is repeated.
    bool exact = false;
    // Ten tries are allowed; the loop stops at the first try whose query ran within the same
    // second as the inserts.
    for (int attempt = 0; attempt < 10 && !exact; ++attempt) {
        exec(db, "DELETE FROM series");
        // SQLite's datetime('now') has second resolution, so comparing it before and after tells
        // whether the second changed.
        std::string before = query_text(db, "SELECT datetime('now')");
        // Seeds one row exactly at the 1800-second threshold and one a second older.
        raw_series("p.1800", "state = 'PROCESSING', updated_at = datetime('now', '-1800 seconds')");
        raw_series("p.1801", "state = 'PROCESSING', updated_at = datetime('now', '-1801 seconds')");
        // With a threshold of 1800, only the 1801-second row is stale: a row exactly 1800 seconds
        // old is not past the threshold.
        auto got = uids(ok(db.list_stale_in_flight(1800)));
        if (query_text(db, "SELECT datetime('now')") != before) continue;
        exact = true;
        EXPECT_EQ(got, (Strings{"p.1801"}));
    }
    // Fails if none of the ten tries stayed inside one second, instead of passing without having
    // checked the edge.
    EXPECT_TRUE(exact);

    // These rows show which states count as in flight: DELIVERING and AWAITING_RTSTRUCT join
    // PROCESSING, while the eight states seeded a day old stay out although they are older.
    raw_series("d.old", "state = 'DELIVERING', origin = 'discovered', updated_at = datetime('now', '-2 hours')");
    raw_series("a.old", "state = 'AWAITING_RTSTRUCT', updated_at = datetime('now', '-3 hours')");
    for (const char* st : {"DISCOVERED", "DISCOVERED_EXTERNAL", "DISCOVERED_CACHED", "UPLOAD_FAILED",
                           "PROCESSING_FAILED", "DELIVERY_FAILED", "DELIVERED", "DELIVERED_UNCONFIRMED"}) {
        raw_series(std::string("x.") + st, std::string("state = '") + st + "', updated_at = datetime('now', '-1 day')");
    }
    auto in_flight = uids(ok(db.list_stale_in_flight(1800)));
    // p.1800 may have aged past the threshold by the time of this call, so it is dropped before
    // comparing.
    in_flight.erase(std::remove(in_flight.begin(), in_flight.end(), "p.1800"), in_flight.end());
    // Oldest first: a.old (3 hours), then d.old (2 hours), then p.1801 (1801 seconds).
    EXPECT_EQ(in_flight, (Strings{"a.old", "d.old", "p.1801"}));

    raw_series("s.old", "state = 'STAGED', updated_at = datetime('now', '-2 hours')");
    raw_series("s.uploaded", "state = 'STAGED', upload_id = 'u', updated_at = datetime('now', '-2 hours')");
    raw_series("s.disc", "state = 'STAGED', origin = 'discovered', updated_at = datetime('now', '-2 hours')");
    raw_series("s.new", "state = 'STAGED'");
    // Only ingest rows in DISCOVERED or STAGED, with no upload_id and older than 600 seconds, are
    // listed: x.DISCOVERED (a day old) before s.old (2 hours). s.uploaded, s.disc, s.new,
    // DISCOVERED_EXTERNAL and UPLOAD_FAILED are left out.
    EXPECT_EQ(uids(ok(db.list_stale_unuploaded(600))), (Strings{"x.DISCOVERED", "s.old"}));
    // An age threshold of UINT64_MAX seconds returns an empty list rather than failing or matching
    // every row.
    EXPECT_TRUE(ok(db.list_stale_unuploaded(UINT64_MAX)).empty());
    // The same rule whatever the age, oldest first.
    EXPECT_EQ(ok(db.list_unuploaded_uids()), (Strings{"x.DISCOVERED", "s.old", "s.new"}));

    // The question about one series follows the list's rule, its age left out.
    Strings taken;
    // Mixes in-flight, unuploaded and excluded uids, so the per-series answer can be compared with
    // list_unuploaded_uids, including s.new, which the stale list leaves out.
    for (const char* uid : {"p.1801", "d.old", "a.old", "x.DISCOVERED", "x.DISCOVERED_EXTERNAL", "x.UPLOAD_FAILED",
                            "s.old", "s.uploaded", "s.disc", "s.new"}) {
        if (ok(db.upload_recovery_takes(uid))) taken.push_back(uid);
    }
    EXPECT_EQ(taken, (Strings{"x.DISCOVERED", "s.old", "s.new"}));
    // An unknown uid answers false rather than an error.
    EXPECT_FALSE(ok(db.upload_recovery_takes("no.such.series")));
    // The rule's row part, for a record in hand, agrees with it on every series in a state it takes.
    for (const char* uid : {"x.DISCOVERED", "s.old", "s.uploaded", "s.disc", "s.new"}) {
        // awaits_first_upload judges a fetched record without the database; on these DISCOVERED
        // and STAGED rows it gives the same answer, false for s.uploaded and s.disc.
        EXPECT_EQ(awaits_first_upload(series(uid)), ok(db.upload_recovery_takes(uid))) << uid;
    }
}

TEST_F(RecoveryQueries, DiscoveredSeriesCreationAndSync) {
    // The fixed updated_at makes any write to the existing row visible in the comparison below.
    int64_t ingest = raw_series("1.1", "updated_at = '2020-01-01 00:00:00'");
    SeriesRecord before = series("1.1");
    // For a uid already held by an ingest series, the call returns that row's id and ignores every
    // other argument; the record, updated_at included, is unchanged.
    EXPECT_EQ(ok(db.get_or_create_discovered_series("1.1", "s", "RTSTRUCT", "d", "N", "P", "A", "20200101")), ingest);
    EXPECT_EQ(series("1.1"), before);

    // A new uid gets a discovered row; patient_id, passed as nullopt, stays unset.
    int64_t id = ok(db.get_or_create_discovered_series("9.9", "study.9", "CT", std::nullopt, "DOE^J", std::nullopt,
                                                       "ACC", std::nullopt));
    SeriesRecord r = series("9.9");
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.state, "DISCOVERED_EXTERNAL");
    EXPECT_EQ(r.origin, "discovered");
    // New discovered rows are marked as coming from the cloud, with no source_path.
    EXPECT_EQ(r.source, "cloud");
    EXPECT_EQ(r.source_path, std::nullopt);
    EXPECT_EQ(r.patient_name, "DOE^J");
    EXPECT_EQ(r.accession_number, "ACC");
    EXPECT_EQ(r.patient_id, std::nullopt);
    EXPECT_TRUE(ok(db.study_has_series("study.9")));
    EXPECT_FALSE(ok(db.study_has_series("study.none")));
    // Only a discovered series that has nothing cached leaves its study unsettled.
    EXPECT_FALSE(ok(db.study_has_settled_series("study.9")));
    ok(db.set_series_state("9.9", "DISCOVERED_CACHED", std::nullopt));
    EXPECT_TRUE(ok(db.study_has_settled_series("study.9")));
    raw_series("1.3", "study_uid = 'study.ext', state = 'DISCOVERED_EXTERNAL'");
    // 1.3 is DISCOVERED_EXTERNAL without its origin set to discovered, and its study counts as
    // settled.
    EXPECT_TRUE(ok(db.study_has_settled_series("study.ext")));

    EXPECT_FALSE(ok(db.is_job_synced("job")));
    // The first record for a job id wins: this second call, with another study and status, leaves
    // the row as it was, as the query below shows.
    ok(db.record_synced_job("job", "study.9", "completed"));
    ok(db.record_synced_job("job", "other", "failed"));
    EXPECT_TRUE(ok(db.is_job_synced("job")));
    EXPECT_EQ(query_text(db, "SELECT study_uid || '/' || status FROM synced_jobs"), "study.9/completed");
}

TEST_F(RecoveryQueries, UpsertCachedRtstructKeepsFirstRow) {
    int64_t s1 = add_series("1.1");
    int64_t s2 = add_series("1.2");
    // s1's row for sop uid "rt" is created by a call that takes no file path.
    ok(db.record_downloaded_rtstruct(s1, "rt", "rs.1"));
    // Fixing downloaded_at lets the check below prove the upsert kept the existing row's
    // timestamp.
    exec(db, "UPDATE downloaded_rtstructs SET downloaded_at = '2020-01-01 00:00:00'");
    // The same sop uid under s2 updates the existing row in place: it stays under s1 with "rs.1",
    // only the file path is filled, and downloaded_at is kept.
    ok(db.upsert_cached_rtstruct(s2, "rt", "rs.other", "/cache/rt.dcm"));
    EXPECT_EQ(ok(db.list_downloaded_rtstructs(s1)),
              (std::vector<DownloadedRtstruct>{{"rt", "rs.1", "/cache/rt.dcm"}}));
    EXPECT_EQ(query_text(db, "SELECT downloaded_at FROM downloaded_rtstructs"), "2020-01-01 00:00:00");
    // A new sop uid inserts a fresh row under s2.
    ok(db.upsert_cached_rtstruct(s2, "new", std::nullopt, "/cache/new.dcm"));
    EXPECT_EQ(ok(db.list_downloaded_rtstructs(s2)).size(), 1u);
    // An id with no series row fails the foreign key and returns the SQLite error instead of
    // inserting.
    EXPECT_EQ(db.upsert_cached_rtstruct(424242, "orphan", std::nullopt, "/c").error().display(),
              "SQLite error: FOREIGN KEY constraint failed");
}

TEST_F(RecoveryQueries, DiscoveredListsAndClaim) {
    // The seeded rows vary one column at a time: c.full has everything, c.nodate lacks study_date,
    // c.noid lacks patient_id, f.noname lacks patient_name in a failed state, and ingest has
    // everything but is of ingest origin.
    raw_series("c.full", "origin = 'discovered', state = 'DISCOVERED_CACHED', patient_name = 'N', patient_id = 'P', "
                         "study_date = '20200101', created_at = '2026-01-01 00:00:00'");
    raw_series("c.nodate", "origin = 'discovered', state = 'DISCOVERED_CACHED', patient_name = 'N', patient_id = 'P', "
                           "created_at = '2026-01-03 00:00:00'");
    raw_series("c.noid", "origin = 'discovered', state = 'DISCOVERED_CACHED', patient_name = 'N', "
                         "study_date = '20200101', created_at = '2026-01-02 00:00:00'");
    raw_series("f.noname", "origin = 'discovered', state = 'DELIVERY_FAILED', patient_id = 'P'");
    raw_series("delivering", "origin = 'discovered', state = 'DELIVERING', created_at = '2025-01-01 00:00:00'");
    raw_series("external", "origin = 'discovered', state = 'DISCOVERED_EXTERNAL'");
    raw_series("ingest", "state = 'DISCOVERED_CACHED', patient_name = 'N', patient_id = 'P', study_date = 'd'");

    // Auto delivery needs a discovered, cached row with name, id and study date, so c.full alone
    // qualifies.
    EXPECT_EQ(uids(ok(db.list_auto_delivery_candidates(10))), (Strings{"c.full"}));
    // Missing demographics covers a missing name or patient id but not a missing study date, so
    // c.nodate is left out.
    EXPECT_EQ(uids(ok(db.list_discovered_missing_demographics(10))), (Strings{"c.noid", "f.noname"}));
    // Every discovered row except DISCOVERED_EXTERNAL, newest created_at first; f.noname, seeded
    // without a created_at of its own, sorts first.
    EXPECT_EQ(uids(ok(db.list_discovered_series(10))),
              (Strings{"f.noname", "c.nodate", "c.noid", "c.full", "delivering"}));
    // The limit keeps the first two of that order.
    EXPECT_EQ(uids(ok(db.list_discovered_series(2))), (Strings{"f.noname", "c.nodate"}));

    // The claim succeeds once and moves c.full to DELIVERING; a second claim, an ingest row, a
    // DELIVERY_FAILED row and an unknown uid all return false.
    EXPECT_TRUE(ok(db.claim_discovered_for_delivery("c.full")));
    EXPECT_FALSE(ok(db.claim_discovered_for_delivery("c.full")));
    EXPECT_EQ(series("c.full").state, "DELIVERING");
    EXPECT_FALSE(ok(db.claim_discovered_for_delivery("ingest")));
    EXPECT_FALSE(ok(db.claim_discovered_for_delivery("f.noname")));
    EXPECT_FALSE(ok(db.claim_discovered_for_delivery("missing")));

    // Resetting updated_at first shows that mark_auto_delivered stamps auto_delivered_at without
    // touching updated_at.
    exec(db, "UPDATE series SET updated_at = '2020-01-01 00:00:00'");
    ok(db.mark_auto_delivered("c.full"));
    EXPECT_NE(series("c.full").auto_delivered_at, std::nullopt);
    EXPECT_EQ(series("c.full").updated_at, "2020-01-01 00:00:00");
}

TEST_F(RecoveryQueries, AutoDeliveryAuditRows) {
    // a holds the fields of both rows; the second insert reuses it with series_id cleared, the
    // result changed and an error added.
    AutoDeliveryAudit a;
    a.series_id = 77;  // no link to series: stays even for an unknown id
    a.patient_id = "P";
    a.patient_name = "DOE^J";
    a.study_uid = "st";
    a.series_uid = "se";
    a.destinations = "[\"out\"]";
    a.result = std::string(audit_result::kDelivered);
    a.delivered_sops = 2;
    a.attempted_sops = 3;
    ok(db.insert_auto_delivery_audit(a));
    a.series_id.reset();
    a.result = std::string(audit_result::kFailed);
    a.error = "boom";
    ok(db.insert_auto_delivery_audit(a));
    // Joins both rows in id order. The second row's series_id is NULL, its delivered and attempted
    // counts are carried over from the first, and each created_at is 19 characters long, the
    // length of SQLite's datetime text.
    EXPECT_EQ(query_text(db, "SELECT group_concat(coalesce(series_id, 'NULL') || '|' || patient_name || '|' || result "
                             "|| '|' || delivered_sops || '/' || attempted_sops || '|' || coalesce(error, '-') || '|' "
                             "|| length(created_at), ';') FROM (SELECT * FROM auto_delivery_audit ORDER BY id)"),
              "77|DOE^J|delivered|2/3|-|19;NULL|DOE^J|failed|2/3|boom|19");
}

TEST_F(RecoveryQueries, PurgeDeliveryLogByDays) {
    int64_t live = add_series("live");
    // Two of these ages (366 and 400 days) are past a 365-day cutoff, and two (364 days and 1 day)
    // are inside it.
    for (const char* age : {"-366 days", "-364 days", "-400 days", "-1 days"}) {
        exec(db, "INSERT INTO delivery_log (series_id, delivery_type, destination, started_at) VALUES (" +
                     std::to_string(live) + ", 'folder', 'o', datetime('now', '" + age + "'))");
    }
    // A row whose series_id has no series row; its age alone decides its purge.
    exec(db, "INSERT INTO delivery_log (series_id, delivery_type, destination, started_at) "
             "VALUES (999, 'scu', 'p', datetime('now', '-500 days'))");  // series long purged
    // Removes the 366-, 400- and 500-day rows and keeps two; the second purge finds nothing left
    // to remove.
    EXPECT_EQ(ok(db.purge_delivery_log(365)), 3u);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM delivery_log"), 2);
    EXPECT_EQ(ok(db.purge_delivery_log(365)), 0u);
}

TEST_F(RecoveryQueries, ResetForRedelivery) {
    // A DELIVERY_FAILED row is not reset: the count is 0 and delivery_attempts stays 3. An unknown
    // uid also returns 0.
    raw_series("failed", "state = 'DELIVERY_FAILED', delivery_attempts = 3");
    EXPECT_EQ(ok(db.reset_for_redelivery("failed")), 0u);
    EXPECT_EQ(series("failed").delivery_attempts, 3);
    EXPECT_EQ(ok(db.reset_for_redelivery("missing")), 0u);

    // Window already passed: the reset starts the delivery anew, so no expiry fails it before its
    // next attempt opens a whole window.
    raw_series("awaiting", "state = 'AWAITING_RTSTRUCT', delivery_attempts = 5, download_attempts = 2, "
                           "error_message = 'e', last_discovery_check_at = datetime('now'), "
                           "first_delivery_attempt_at = datetime('now', '-2 hours')");
    // The AWAITING_RTSTRUCT row is reset: both attempt counts are zeroed, and the error and both
    // timestamps are cleared.
    EXPECT_EQ(ok(db.reset_for_redelivery("awaiting")), 1u);
    SeriesRecord r = series("awaiting");
    EXPECT_EQ(r.delivery_attempts, 0);
    EXPECT_EQ(r.download_attempts, 0);
    EXPECT_EQ(r.error_message, std::nullopt);
    EXPECT_EQ(r.last_discovery_check_at, std::nullopt);
    EXPECT_EQ(r.first_delivery_attempt_at, std::nullopt);
    // updated_at is set back exactly one hour, or 3601 seconds if the clock crossed a second
    // between the reset and this query.
    EXPECT_EQ(query_int(db, "SELECT updated_at = datetime('now', '-1 hour') OR updated_at = datetime('now', "
                            "'-3601 seconds') FROM series WHERE series_uid = 'awaiting'"),
              1);
    // With a 3600-second window and first_delivery_attempt_at cleared, the expiry takes nothing,
    // although updated_at sits at the window's edge.
    EXPECT_EQ(ok(db.expire_delivery_window(3600)), 0u);
    EXPECT_EQ(series("awaiting").state, "AWAITING_RTSTRUCT");
}

}  // namespace
}  // namespace dravlin::database

/*
 * Exercises the series and instance queries: inserting and fetching series, listing them with a
 * state filter and paging, and recording instance files while keeping each series' instance count
 * and byte total in step. It also covers the field setters and the reset a new upload does,
 * demographics, the status summary and the plans its queries use, purging delivered series, the
 * bookkeeping of settled staging files, and reads through a read-only connection. Tests seed rows
 * through the API or with direct SQL and read them back both ways, so columns the API does not
 * return can still be checked. Several tests reach into SQLite itself, through a commit hook,
 * blocking triggers, a statement log and query plans, to show how writes group into commits and
 * which indexes reads use.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "dravlin/database/database.hpp"
#include "test_support.hpp"

namespace dravlin::database {
namespace {

using namespace dravlin::database::testing;
using Strings = std::vector<std::string>;

// Adds nothing to DbTest; it groups these tests under one name.
class SeriesQueries : public DbTest {};

TEST_F(SeriesQueries, InsertDefaultsAndGet) {
    NewSeries s = new_series("1.1", "P1");
    s.description = "Thorax";
    s.source_path = "/in/scan";
    s.from_scp = true;
    // A new row starts in DISCOVERED with origin ingest, and from_scp set to true stores the
    // source "scp".
    int64_t id = ok(db.insert_series(s));
    SeriesRecord r = series("1.1");
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.state, "DISCOVERED");
    EXPECT_EQ(r.origin, "ingest");
    EXPECT_EQ(r.source, "scp");
    EXPECT_EQ(r.description, "Thorax");
    EXPECT_EQ(r.source_path, "/in/scan");
    EXPECT_EQ(r.patient_id, "P1");
    EXPECT_EQ(r.instance_count, 0);
    // created_at and updated_at are written with the same value, 19 characters long.
    EXPECT_EQ(r.created_at, r.updated_at);
    EXPECT_EQ(r.created_at.size(), 19u);

    s.series_uid = "1.2";
    s.from_scp = false;
    ok(db.insert_series(s));
    // from_scp set to false stores the source "folder".
    EXPECT_EQ(series("1.2").source, "folder");
    // An unknown uid gives an empty optional, not an error.
    EXPECT_EQ(ok(db.get_series("nope")), std::nullopt);
    // Inserting "1.2" a second time is reported as a constraint error.
    EXPECT_TRUE(db.insert_series(s).error().is_constraint());
}

TEST_F(SeriesQueries, GetOrCreateBackfillsOnlyAMissingPatientId) {
    int64_t id = ok(db.get_or_create_series(new_series("1.1")));
    // Fixing updated_at lets the check below show that the backfill does not touch it.
    exec(db, "UPDATE series SET updated_at = '2020-01-01 00:00:00'");
    NewSeries again = new_series("1.1", "P1");
    again.modality = "MR";
    again.from_scp = true;
    again.source_path = "/elsewhere";
    // The existing id comes back, and of the new values only patient_id is taken, because the row
    // had none.
    EXPECT_EQ(ok(db.get_or_create_series(again)), id);
    SeriesRecord r = series("1.1");
    EXPECT_EQ(r.patient_id, "P1");
    // modality, source and source_path keep the first call's values.
    EXPECT_EQ(r.modality, "CT");
    EXPECT_EQ(r.source, "folder");
    EXPECT_EQ(r.source_path, std::nullopt);
    EXPECT_EQ(r.updated_at, "2020-01-01 00:00:00");
    // Once a patient id is set, a different one is ignored.
    EXPECT_EQ(ok(db.get_or_create_series(new_series("1.1", "P2"))), id);
    EXPECT_EQ(series("1.1").patient_id, "P1");
    // A call without a patient id does not clear the stored one.
    EXPECT_EQ(ok(db.get_or_create_series(new_series("1.1"))), id);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM series"), 1);
}

TEST_F(SeriesQueries, ListSeriesOrderFilterAndPaging) {
    raw_series("a", "created_at = '2026-01-01 00:00:00', state = 'UPLOADED'");
    raw_series("b", "created_at = '2026-01-02 00:00:00'");
    raw_series("c", "created_at = '2026-01-02 00:00:00', state = 'UPLOADED'");  // same second as b, higher id
    raw_series("d", "created_at = '2025-12-31 00:00:00'");
    // Newest created_at first, and within the same second the higher id first, so c comes before
    // b.
    EXPECT_EQ(uids(ok(db.list_series(std::nullopt, 10, 0))), (Strings{"c", "b", "a", "d"}));
    // A limit of 2 after skipping 1.
    EXPECT_EQ(uids(ok(db.list_series(std::nullopt, 2, 1))), (Strings{"b", "a"}));
    // A state filter keeps the same order.
    EXPECT_EQ(uids(ok(db.list_series("UPLOADED", 10, 0))), (Strings{"c", "a"}));
    EXPECT_EQ(uids(ok(db.list_series("UPLOADED", 1, 1))), (Strings{"a"}));
    // An empty state string is a filter like any other and matches no row; it is not read as no
    // filter.
    EXPECT_TRUE(ok(db.list_series("", 10, 0)).empty());

    // One unreadable row fails the whole list.
    exec(db, "UPDATE series SET total_bytes = 1.5 WHERE series_uid = 'd'");
    auto bad = db.list_series(std::nullopt, 10, 0);
    ASSERT_FALSE(bad);
    // The error names the column's type, its index and its name.
    EXPECT_EQ(bad.error().display(), "SQLite error: Invalid column type Real at index: 8, name: total_bytes");
}

TEST_F(SeriesQueries, AddInstanceAndDuplicate) {
    int64_t sid = add_series("1.1");
    EXPECT_FALSE(ok(db.instance_exists("i1")));
    int64_t iid = ok(db.add_instance({sid, "i1", "/in/a/i1.dcm", 100, "h1"}));
    EXPECT_GT(iid, 0);
    EXPECT_TRUE(ok(db.instance_exists("i1")));
    // instance_recorded_at needs both the sop uid and the path to match.
    EXPECT_TRUE(ok(db.instance_recorded_at("i1", "/in/a/i1.dcm")));
    EXPECT_FALSE(ok(db.instance_recorded_at("i1", "/in/a/other.dcm")));
    EXPECT_FALSE(ok(db.instance_recorded_at("i2", "/in/a/i1.dcm")));
    // The same sop uid under another path is rejected by the UNIQUE constraint on
    // instances.sop_uid.
    auto dup = db.add_instance({sid, "i1", "/in/a/other.dcm", 50, std::nullopt});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().display(), "SQLite error: UNIQUE constraint failed: instances.sop_uid");
    SeriesRecord r = series("1.1");
    // The failed duplicate leaves the counters at one instance and 100 bytes.
    EXPECT_EQ(r.instance_count, 1);
    EXPECT_EQ(r.total_bytes, 100);
    auto list = ok(db.list_instances(sid));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, iid);
    EXPECT_EQ(list[0].file_path, "/in/a/i1.dcm");
    EXPECT_EQ(list[0].sha256_4kb, "h1");
    EXPECT_TRUE(db.add_instance({9999, "i2", "/x", 1, std::nullopt}).error().is_constraint());  // no such series
}

// What an instance was read from comes back with its row and its series' state; a read again
// names its file with the new size and stamp, and the series' byte count follows the new size.
TEST_F(SeriesQueries, AnInstanceReadAgainReplacesItsFileSizeAndStamp) {
    int64_t sid = add_series("1.1");
    EXPECT_EQ(ok(db.find_recorded_instance("i1")), std::nullopt);
    NewInstance first{sid, "i1", "/staging/folder-copies/i1.dcm", 100, std::nullopt};
    first.read_from = "/in/a/i1";
    // The stamp is compared below only as text, exactly as written.
    first.read_stamp = "1:2:100:5.0:5.0";
    const int64_t iid = ok(db.add_instance(first));
    ok(db.add_instance({sid, "i2", "/in/a/i2.dcm", 40, std::nullopt}));
    auto found = ok(db.find_recorded_instance("i1"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, iid);
    EXPECT_EQ(found->series_id, sid);
    EXPECT_EQ(found->series_uid, "1.1");
    EXPECT_EQ(found->series_state, "DISCOVERED");
    EXPECT_EQ(found->file_path, first.file_path);
    EXPECT_EQ(found->file_size, 100);
    EXPECT_EQ(found->read_from, "/in/a/i1");
    EXPECT_EQ(found->read_stamp, "1:2:100:5.0:5.0");
    // An instance added without read_from returns none for it.
    EXPECT_EQ(ok(db.find_recorded_instance("i2"))->read_from, std::nullopt);

    // Only the size and the stamp change; read_from and file_path stay. The series total follows
    // the new size: 100 + 40 becomes 250 + 40 = 290, and the count stays 2.
    ok(db.replace_instance_file(iid, first.file_path, 250, std::string("1:2:250:6.0:6.0")));
    found = ok(db.find_recorded_instance("i1"));
    EXPECT_EQ(found->file_size, 250);
    EXPECT_EQ(found->read_stamp, "1:2:250:6.0:6.0");
    EXPECT_EQ(found->read_from, "/in/a/i1");
    SeriesRecord r = series("1.1");
    EXPECT_EQ(r.instance_count, 2);
    EXPECT_EQ(r.total_bytes, 290);
}

// The row and the series counters land in one commit, yet a failure of the counters alone still
// leaves the row recorded; inside a caller's transaction both simply join it.
TEST_F(SeriesQueries, AddInstanceCommitsRowAndCountersTogether) {
    int64_t sid = add_series("1.1");
    int commits = 0;
    // The hook counts each commit on this connection; returning 0 lets the commit go ahead.
    sqlite3_commit_hook(db.connection().raw(), [](void* n) { return ++*static_cast<int*>(n), 0; }, &commits);

    ok(db.add_instance({sid, "i1", "/in/1", 100, std::nullopt}));
    // The row and its counters make a single commit.
    EXPECT_EQ(commits, 1);
    // The duplicate fails before anything is written, so the commit count stays at 1.
    EXPECT_FALSE(db.add_instance({sid, "i1", "/in/again", 5, std::nullopt}));  // nothing to commit
    EXPECT_EQ(commits, 1);

    // Blocks any update of instance_count, so only the counter step fails.
    exec(db, "CREATE TRIGGER no_update BEFORE UPDATE OF instance_count ON series BEGIN SELECT RAISE(ABORT, 'blocked'); END");
    auto failed = db.add_instance({sid, "i2", "/in/2", 50, std::nullopt});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "SQLite error: blocked");
    // i2's row is kept although the counters were not updated, so they stay at 1 and 100.
    EXPECT_TRUE(ok(db.instance_recorded_at("i2", "/in/2")));
    EXPECT_EQ(series("1.1").instance_count, 1);
    EXPECT_EQ(series("1.1").total_bytes, 100);
    // The failure leaves no transaction open.
    EXPECT_TRUE(db.connection().is_autocommit());
    exec(db, "DROP TRIGGER no_update");

    commits = 0;
    // Inside the caller's transaction, add_instance commits nothing itself; the rollback removes
    // the rows and the counters together.
    ok(db.begin_transaction());
    ok(db.add_instance({sid, "i3", "/in/3", 1, std::nullopt}));
    ok(db.add_instance({sid, "i4", "/in/4", 1, std::nullopt}));
    EXPECT_TRUE(db.in_transaction());
    db.rollback_transaction();
    EXPECT_FALSE(ok(db.instance_exists("i3")));
    EXPECT_EQ(series("1.1").instance_count, 1);
    ok(db.begin_transaction());
    ok(db.add_instance({sid, "i3", "/in/3", 1, std::nullopt}));
    ok(db.add_instance({sid, "i4", "/in/4", 1, std::nullopt}));
    // The caller's commit is the only one counted, and the count reaches 3.
    ok(db.commit_transaction());
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(series("1.1").instance_count, 3);
    EXPECT_FALSE(db.in_transaction());
    // Removes the hook before commits, a local variable, goes out of scope.
    sqlite3_commit_hook(db.connection().raw(), nullptr, nullptr);
}

TEST_F(SeriesQueries, AddInstancesBatch) {
    int64_t sid = add_series("1.1");
    ok(db.add_instance({sid, "known", "/in/k", 10, std::nullopt}));
    // Fixing updated_at shows below whether the batch touched the series.
    exec(db, "UPDATE series SET updated_at = '2020-01-01 00:00:00'");
    // Baseline for the connection's statement cache, checked again after the batch.
    const size_t cached_before = db.connection().cached_statements();

    // An empty batch adds nothing and returns 0.
    EXPECT_EQ(ok(db.add_instances_batch(sid, {})), 0u);
    std::vector<NewInstance> known = {{sid, "known", "/in/k2", 10, std::nullopt}};
    // A batch whose only sop uid is already recorded skips it without error and returns 0.
    EXPECT_EQ(ok(db.add_instances_batch(sid, known)), 0u);
    EXPECT_EQ(series("1.1").updated_at, "2020-01-01 00:00:00");  // no series update ran

    std::vector<NewInstance> three = {{sid, "a", "/in/a", 100, std::nullopt},
                                      {sid, "b", "/in/b", 200, "h"},
                                      {sid, "known", "/in/k3", 999, std::nullopt},
                                      {sid, "c", "/in/c", 300, std::nullopt}};
    // "known" is skipped again and the other three are added: count 1 + 3 = 4, bytes 10 + 100 +
    // 200 + 300 = 610, and updated_at moves.
    EXPECT_EQ(ok(db.add_instances_batch(sid, three)), 3u);
    SeriesRecord r = series("1.1");
    EXPECT_EQ(r.instance_count, 4);
    EXPECT_EQ(r.total_bytes, 610);
    EXPECT_NE(r.updated_at, "2020-01-01 00:00:00");
    EXPECT_EQ(db.connection().cached_statements(), cached_before + 1);  // the one insert, kept for the next batch
    // The batch leaves no transaction open.
    EXPECT_TRUE(db.connection().is_autocommit());

    // A failing series update rolls the whole batch back.
    exec(db, "CREATE TRIGGER no_update BEFORE UPDATE OF instance_count ON series BEGIN SELECT RAISE(ABORT, 'blocked'); END");
    std::vector<NewInstance> more = {{sid, "d", "/in/d", 1, std::nullopt}, {sid, "e", "/in/e", 1, std::nullopt}};
    auto failed = db.add_instances_batch(sid, more);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "SQLite error: blocked");
    // Neither d nor e is kept: the batch's rows and the counter update go in or out together.
    EXPECT_FALSE(ok(db.instance_exists("d")));
    EXPECT_TRUE(db.connection().is_autocommit());
    // A record failing its own insert (a foreign-key failure is not ignored) rolls back too.
    exec(db, "DROP TRIGGER no_update");
    // The second record names series 424242, which has no row; its insert fails the foreign key,
    // and f, inserted before it, is rolled back.
    std::vector<NewInstance> bad_fk = {{sid, "f", "/in/f", 1, std::nullopt}, {424242, "g", "/in/g", 1, std::nullopt}};
    EXPECT_FALSE(db.add_instances_batch(sid, bad_fk));
    EXPECT_FALSE(ok(db.instance_exists("f")));
    EXPECT_EQ(series("1.1").instance_count, 4);
}

TEST_F(SeriesQueries, SourceDirsDistinctInIdOrder) {
    int64_t sid = add_series("1.1");
    // The paths cover a repeated folder, a bare name with no folder, a doubled slash and the root.
    for (const char* p : {"/data/A/1.dcm", "/data/B/2.dcm", "/data/A/3.dcm", "bare.dcm", "/data/A//4.dcm", "/"}) {
        ok(db.add_instance({sid, std::string("sop") + p, p, 1, std::nullopt}));
    }
    // Distinct folders in instance-id order; the bare name and the root add none, and the
    // doubled-slash path adds no third entry.
    EXPECT_EQ(ok(db.series_source_dirs("1.1")), (Strings{"/data/A", "/data/B"}));
    // An unknown series and a series without instances both give an empty list.
    EXPECT_TRUE(ok(db.series_source_dirs("none")).empty());
    add_series("1.2");
    EXPECT_TRUE(ok(db.series_source_dirs("1.2")).empty());
}

// A Latin-1 folder name must not make the series unreadable for every later list.
TEST_F(SeriesQueries, InvalidUtf8TextIsStoredReadable) {
    NewSeries s = new_series("1.1");
    s.source_path = "/in/M\xfcller";
    s.patient_name = "M\xfcller^Hans";
    int64_t sid = ok(db.insert_series(s));
    ok(db.add_instance({sid, "i1", "/in/M\xfcller/1.dcm", 1, std::nullopt}));
    auto list = ok(db.list_series(std::nullopt, 10, 0));
    ASSERT_EQ(list.size(), 1u);
    // The byte that is not valid UTF-8 comes back as U+FFFD in series fields, instance paths and
    // source folders alike.
    EXPECT_EQ(list[0].source_path, "/in/M\uFFFDller");
    EXPECT_EQ(list[0].patient_name, "M\uFFFDller^Hans");
    EXPECT_EQ(ok(db.list_instances(sid)).at(0).file_path, "/in/M\uFFFDller/1.dcm");
    EXPECT_EQ(ok(db.series_source_dirs("1.1")), (Strings{"/in/M\uFFFDller"}));
}

TEST_F(SeriesQueries, SimpleSetters) {
    add_series("1.1");
    exec(db, "UPDATE series SET error_message = 'old', updated_at = '2020-01-01 00:00:00'");
    // With no error given, the old error_message is cleared, and updated_at moves.
    ok(db.set_series_state("1.1", "UPLOADING", std::nullopt));
    SeriesRecord r = series("1.1");
    EXPECT_EQ(r.state, "UPLOADING");
    EXPECT_EQ(r.error_message, std::nullopt);
    EXPECT_NE(r.updated_at, "2020-01-01 00:00:00");
    // The error text is stored with the state.
    ok(db.set_series_state("1.1", "UPLOAD_FAILED", "timeout"));
    EXPECT_EQ(series("1.1").error_message, "timeout");

    ok(db.set_upload_id("1.1", "u"));
    ok(db.set_cloud_job_id("1.1", "j"));
    ok(db.set_result_url("1.1", "https://r"));
    ok(db.set_substatus("1.1", "step 2"));
    r = series("1.1");
    EXPECT_EQ(r.upload_id, "u");
    EXPECT_EQ(r.cloud_job_id, "j");
    EXPECT_EQ(r.result_url, "https://r");
    EXPECT_EQ(r.substatus, "step 2");
    ok(db.set_series_state("unknown", "X", std::nullopt));  // no row: not an error

    // The flag defaults to false, and an unknown uid reads false rather than an error.
    EXPECT_FALSE(ok(db.get_delete_after_upload("1.1")));
    EXPECT_FALSE(ok(db.get_delete_after_upload("unknown")));
    exec(db, "UPDATE series SET updated_at = '2020-01-01 00:00:00'");
    // Changing the flag leaves updated_at alone.
    ok(db.set_delete_after_upload("1.1", true));
    EXPECT_TRUE(ok(db.get_delete_after_upload("1.1")));
    EXPECT_EQ(series("1.1").updated_at, "2020-01-01 00:00:00");
    ok(db.set_delete_after_upload("1.1", false));
    EXPECT_FALSE(ok(db.get_delete_after_upload("1.1")));
}

// A new upload takes nothing of the job before it: the job is kept aside (so that linking passes
// it over), and what came from it (its step and result, the RTSTRUCT found, the delivery's attempts
// and stamps) is cleared. The instance rows, the state and the patient's data stay.
TEST_F(SeriesQueries, ANewUploadStartsFromACleanCloudRecord) {
    // Every column a job fills, plus a state and a patient name that must survive the reset.
    const std::string from_job =
        "cloud_job_id = 'j1', result_url = 'https://r', substatus = 'step', rtstruct_sop_uid = '9.1', "
        "download_attempts = 3, delivery_attempts = 2, first_delivery_attempt_at = datetime('now'), "
        "last_discovery_check_at = datetime('now'), state = 'DISCOVERED', patient_name = 'Doe^Jane'";
    // Prints each checked column, with '-' for NULL, so one string compares the whole record; the
    // two timestamps print together as "--" when both are NULL.
    const std::string record =
        "SELECT IFNULL(upload_id, '-') || '|' || IFNULL(cloud_job_id, '-') || '|' || IFNULL(result_url, '-') || '|' || "
        "IFNULL(substatus, '-') || '|' || IFNULL(rtstruct_sop_uid, '-') || '|' || download_attempts || '/' || "
        "delivery_attempts || '|' || IFNULL(first_delivery_attempt_at, '-') || IFNULL(last_discovery_check_at, '-') || "
        "'|' || state || '|' || patient_name FROM series WHERE series_uid = ";
    const int64_t id = raw_series("1.1", "upload_id = 'u1', " + from_job);
    ok(db.add_instance({id, "1.1.1", "/in/1", 1, std::nullopt}));

    // The new upload id replaces u1, j1 moves to the superseded list, and each job-derived column
    // is cleared or zeroed.
    ok(db.set_upload_id("1.1", "u2"));
    EXPECT_EQ(query_text(db, record + "'1.1'"), "u2|-|-|-|-|0/0|--|DISCOVERED|Doe^Jane");
    EXPECT_EQ(ok(db.superseded_job_ids("1.1")), Strings{"j1"});

    // Set back for another upload: the upload id goes too.
    exec(db, "UPDATE series SET " + from_job + ", cloud_job_id = 'j2' WHERE id = " + std::to_string(id));
    // clear_cloud_record also drops the upload id, and it adds j2 after j1.
    ok(db.clear_cloud_record("1.1"));
    EXPECT_EQ(query_text(db, record + "'1.1'"), "-|-|-|-|-|0/0|--|DISCOVERED|Doe^Jane");
    EXPECT_EQ(ok(db.superseded_job_ids("1.1")), (Strings{"j1", "j2"}));
    // The instance row is untouched.
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM instances"), 1);

    // Without a job nothing is kept aside; the jobs are the series' own.
    raw_series("1.2", "upload_id = 'u1', cloud_job_id = ''");
    ok(db.set_upload_id("1.2", "u2"));
    EXPECT_TRUE(ok(db.superseded_job_ids("1.2")).empty());
    EXPECT_TRUE(ok(db.superseded_job_ids("unknown")).empty());

    // Inside a caller's transaction both writes are its own: rolled back, neither stays.
    raw_series("1.3", "upload_id = 'u1', cloud_job_id = 'j3'");
    // Both of set_upload_id's writes join the open transaction, so the rollback also undoes the
    // superseded entry.
    ok(db.begin_transaction());
    ok(db.set_upload_id("1.3", "u2"));
    db.rollback_transaction();
    EXPECT_EQ(series("1.3").cloud_job_id, "j3");
    EXPECT_TRUE(ok(db.superseded_job_ids("1.3")).empty());
}

TEST_F(SeriesQueries, FillDemographicsKeepsWhatIsNotGiven) {
    raw_series("1.1", "patient_name = 'OLD^NAME', patient_id = 'P1', study_date = '20200101', description = 'd', "
                      "updated_at = '2020-01-01 00:00:00'");
    // Only the given name replaces the stored value; the other fields stay.
    ok(db.fill_series_demographics("1.1", "NEW^NAME", std::nullopt, std::nullopt, std::nullopt));
    SeriesRecord r = series("1.1");
    EXPECT_EQ(r.patient_name, "NEW^NAME");
    EXPECT_EQ(r.patient_id, "P1");
    EXPECT_EQ(r.study_date, "20200101");
    EXPECT_EQ(r.description, "d");
    exec(db, "UPDATE series SET updated_at = '2020-01-01 00:00:00'");
    // A call with nothing given still moves updated_at and leaves every other field as it was.
    ok(db.fill_series_demographics("1.1", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    SeriesRecord after = series("1.1");
    EXPECT_NE(after.updated_at, "2020-01-01 00:00:00");
    // Copies the old stamp, so the whole-record comparison checks only the other fields.
    after.updated_at = r.updated_at;
    EXPECT_EQ(after, r);
}

TEST_F(SeriesQueries, StatusCountsAndLastUploadTime) {
    // An empty table gives default counts and no last upload time.
    EXPECT_EQ(ok(db.status_counts()), StatusCounts{});
    EXPECT_EQ(ok(db.last_upload_time()), std::nullopt);
    raw_series("a", "state = 'DELIVERY_FAILED', updated_at = datetime('now', '-25 hours')");
    raw_series("b", "state = 'DELIVERY_FAILED', updated_at = datetime('now', '-23 hours')");
    raw_series("c", "state = 'UPLOAD_FAILED'");
    raw_series("d", "state = 'PROCESSING_FAILED'");
    raw_series("e", "state = 'DELIVERED'");
    raw_series("f", "state = 'UPLOADED', updated_at = '2026-01-01 00:00:00'");
    raw_series("g", "state = 'UPLOADED', updated_at = '2026-02-01 00:00:00'");
    StatusCounts c = ok(db.status_counts());
    EXPECT_EQ(c.total, 7);
    // by_state comes back sorted by state name.
    EXPECT_EQ(c.by_state, (std::vector<std::pair<std::string, int64_t>>{
                              {"DELIVERED", 1}, {"DELIVERY_FAILED", 2}, {"PROCESSING_FAILED", 1},
                              {"UPLOADED", 2}, {"UPLOAD_FAILED", 1}}));
    // Failed states updated within 24 hours: b, c and d. a is 25 hours old, and DELIVERED is not a
    // failure.
    EXPECT_EQ(c.errors_24h, 3);
    // The latest updated_at among the UPLOADED rows.
    EXPECT_EQ(ok(db.last_upload_time()), "2026-02-01 00:00:00");
    exec(db, "UPDATE series SET state = 'PROCESSING' WHERE state = 'UPLOADED'");
    // With no UPLOADED row left, there is no upload time.
    EXPECT_EQ(ok(db.last_upload_time()), std::nullopt);
}

// The summary's figures come from indexes alone: the counts scan a covering index, and the
// 24-hour failure count and the latest upload read a short range of (state, updated_at) without
// a table lookup per row or a sort.
TEST_F(SeriesQueries, SummaryFiguresReadOnlyIndexes) {
    // Records each statement the two calls run on the connection, for the plan checks below.
    StatementLog log(db.connection());
    ok(db.status_counts());
    ok(db.last_upload_time());
    const std::vector<std::string> statements = log.all();
    // status_counts runs three statements and last_upload_time one.
    ASSERT_EQ(statements.size(), 4u);
    // In run order: the total count, the counts per state, the failures since a time, and the
    // latest upload.
    const char* expected[] = {"USING COVERING INDEX", "USING COVERING INDEX idx_series_state",
                              "SEARCH series USING COVERING INDEX idx_series_state_updated_at (state=? AND updated_at>?)",
                              "SEARCH series USING COVERING INDEX idx_series_state_updated_at (state=?)"};
    for (size_t i = 0; i < statements.size(); ++i) {
        SCOPED_TRACE(statements[i]);
        const std::string plan = query_plan(db.connection(), statements[i]);
        EXPECT_NE(plan.find(expected[i]), std::string::npos) << plan;
        // No temporary B-tree means no sort or grouping is done outside the index.
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
}

TEST_F(SeriesQueries, PurgeDeliveredKeepsDeliveryLog) {
    // With no delivered series, nothing is purged.
    EXPECT_EQ(ok(db.purge_delivered_series()), 0u);
    int64_t a = raw_series("a", "state = 'DELIVERED'");
    int64_t b = raw_series("b", "state = 'DELIVERED'");
    int64_t c = raw_series("c", "state = 'DELIVERED_UNCONFIRMED'");
    for (int64_t id : {a, b, c}) {
        std::string s = std::to_string(id);
        ok(db.add_instance({id, "i" + s, "/in/" + s, 1, std::nullopt}));
        // Each series gets a row in every table tied to it, to see which rows go with a purged
        // series.
        exec(db, "INSERT INTO downloaded_rtstructs (series_id, sop_uid) VALUES (" + s + ", 'rt" + s + "')");
        exec(db, "INSERT INTO delivery_log (series_id, delivery_type, destination) VALUES (" + s + ", 'folder', 'o')");
        exec(db, "INSERT INTO superseded_jobs (series_id, job_id) VALUES (" + s + ", 'job" + s + "')");
    }
    // The DELIVERED rows a and b go, and the DELIVERED_UNCONFIRMED row c stays.
    EXPECT_EQ(ok(db.purge_delivered_series()), 2u);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM series"), 1);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM instances"), 1);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM downloaded_rtstructs"), 1);
    // All three delivery_log rows stay, while instances, downloaded_rtstructs and superseded_jobs
    // keep only c's row.
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM delivery_log"), 3);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM superseded_jobs"), 1);
}

// Settled files: an instance row that goes leaves its file settled in the same statement, whether
// purge-spool or a series deletion takes it; a file is settled or unsettled on its own; the marks of
// an earlier version are taken over once; the rows of files that are gone are forgotten.
TEST_F(SeriesQueries, SettledFilesOutliveTheirRows) {
    using Record = Database::StagedFileRecord;
    // Returns whether an instance row records the sop uid at the path, and whether the path is
    // settled.
    const auto record = [&](const std::string& uid, const std::string& path) {
        const Record r = ok(db.staged_file_record(uid, path));
        return std::pair(r.recorded, r.settled);
    };
    int64_t a = raw_series("a", "state = 'DELIVERED'");
    int64_t b = raw_series("b", "state = 'DELIVERED'");
    ok(db.add_instance({a, "i1", "/staging/i1.dcm", 1, std::nullopt}));
    ok(db.add_instance({b, "i2", "/staging/i2.dcm", 1, std::nullopt}));
    EXPECT_EQ(record("i1", "/staging/i1.dcm"), std::pair(true, false));
    // A path recorded for another sop uid does not count.
    EXPECT_EQ(record("i2", "/staging/i1.dcm"), std::pair(false, false));
    // Deleting series b directly removes its instance row and settles its file.
    exec(db, "DELETE FROM series WHERE id = " + std::to_string(b));  // the rows go with their series
    EXPECT_EQ(ok(db.purge_delivered_series()), 1u);
    // After the purge, i1 is no longer recorded, but its file is settled.
    EXPECT_EQ(record("i1", "/staging/i1.dcm"), std::pair(false, true));
    EXPECT_EQ(ok(db.settled_files()), (Strings{"/staging/i1.dcm", "/staging/i2.dcm"}));

    // Unsettling takes the mark away.
    ok(db.unsettle_file("/staging/i1.dcm"));
    EXPECT_EQ(record("i1", "/staging/i1.dcm"), std::pair(false, false));
    ok(db.settle_file("/staging/dropped.dcm"));
    // A second settle of the same path adds no second entry.
    ok(db.settle_file("/staging/dropped.dcm"));
    // Counts only the rows removed: never.dcm was never settled.
    EXPECT_EQ(ok(db.forget_settled_files(Strings{"/staging/i2.dcm", "/staging/never.dcm"})), 1u);
    EXPECT_EQ(ok(db.settled_files()), Strings{"/staging/dropped.dcm"});

    // The take-over is pending on a fresh database.
    EXPECT_TRUE(ok(db.staging_marks_to_take_over()));
    // dropped.dcm is already settled and is not listed twice; old.dcm is added.
    ok(db.take_over_staging_marks(Strings{"/staging/old.dcm", "/staging/dropped.dcm"}));
    // Once done, the take-over is not pending again.
    EXPECT_FALSE(ok(db.staging_marks_to_take_over()));
    EXPECT_EQ(ok(db.settled_files()), (Strings{"/staging/dropped.dcm", "/staging/old.dcm"}));
}

// The staging folder's mark is kept once given; the files instance rows name below a folder are
// found by the folder's own components (a sibling whose name begins the same, or whose name holds
// a pattern character of LIKE, is another folder); settled rows do not count.
TEST_F(SeriesQueries, StagingFolderMarkAndTheFilesRecordedBelowAFolder) {
    EXPECT_EQ(ok(db.staging_folder_mark()), std::nullopt);
    ok(db.keep_staging_folder_mark("0a1b"));
    ok(db.keep_staging_folder_mark("2c3d"));
    // The value read back is the later of the two marks given.
    EXPECT_EQ(ok(db.staging_folder_mark()), std::optional<std::string>("2c3d"));

    int64_t a = raw_series("a");
    ok(db.add_instance({a, "i1", "/st_a/i1.dcm", 1, std::nullopt}));
    ok(db.add_instance({a, "i2", "/st_a/folder-copies/i2.dcm", 1, std::nullopt}));
    // Siblings that a plain prefix, or LIKE's '_' taken as a pattern, would match.
    ok(db.add_instance({a, "i3", "/st_ab/i3.dcm", 1, std::nullopt}));
    ok(db.add_instance({a, "i4", "/stxa/i4.dcm", 1, std::nullopt}));
    // Settled entries, including one at the folder itself, are not instance rows and are not
    // returned.
    ok(db.settle_file("/st_a/gone.dcm"));
    ok(db.settle_file("/st_a/i1.dcm"));
    ok(db.settle_file("/st_a"));
    auto below = ok(db.files_recorded_below("/st_a"));
    // The call's order is not checked, so the result is sorted first.
    std::sort(below.begin(), below.end());
    // Only paths under /st_a by whole folder components: the nested folder-copies file counts,
    // /st_ab and /stxa do not, and i1 is listed although its path is also settled.
    EXPECT_EQ(below, (Strings{"/st_a/folder-copies/i2.dcm", "/st_a/i1.dcm"}));
    EXPECT_TRUE(ok(db.files_recorded_below("/elsewhere")).empty());
}

TEST_F(SeriesQueries, ReadsWorkOnTheReadOnlyConnection) {
    add_series("1.1");
    // A second connection to the same file, opened read-only.
    auto ro = Database::open_read_only(dir / "t.db");
    ASSERT_TRUE(ro);
    EXPECT_EQ(ok(ro->list_series(std::nullopt, 10, 0)).size(), 1u);
    EXPECT_EQ(ok(ro->status_counts()).total, 1);
    // A write through the read-only connection fails rather than changing the row.
    EXPECT_FALSE(ro->set_series_state("1.1", "X", std::nullopt));
}

}  // namespace
}  // namespace dravlin::database

/*
 * Tests the database open path: a file at any older schema version is migrated step by step to the
 * latest, leaving the golden schema plus the query indexes, one Info log line per step and a
 * closing debug line. Helpers dump a file's schema with the sqlite3 command-line tool, keep only
 * the database's Info log messages, and read permission bits. Further cases cover file and
 * directory modes, open errors reported as SQLite errors, waiting out another reader's lock, and
 * read-only opens. Backfills of particular steps are checked, as is a failing step that rolls back
 * whole and can be retried. DbHandle locking and DbError's two text forms close the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "dravlin/database/database.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "test_support.hpp"

namespace dravlin::database {
namespace {

using namespace dravlin::database::testing;
namespace log = util::log;

// One Info line per migration, in the order they run. A file at version N logs the lines from
// index N on: a version 5 file expects begin() + 5, V006 through V017, and a version 2 file that
// fails in V003 logs only index 2.
const std::vector<std::string> kInfoLines = {
    "Running migration V001: initial schema",
    "Running migration V002: add result_url",
    "Running migration V003: add RTSTRUCT tracking",
    "Running migration V004: add delivery_attempts",
    "Running migration V005: add substatus",
    "Running migration V006: RTSTRUCT tracking + retention decoupling",
    "Running migration V007: RTSTRUCT discovery/sync (origin + synced_jobs)",
    "Running migration V008: delivery window + rediscovery timestamps",
    "Running migration V009: discovered cache_path + state normalization",
    "Running migration V010: auto-delivery audit + series.auto_delivered_at",
    "Running migration V011: series.delete_after_upload (VQD-204)",
    "Running migration V012: produced_objects (VQD-233)",
    "Running migration V013: delivery state machine (VQD-238)",
    "Running migration V014: jobs of earlier uploads",
    "Running migration V015: settled staged files kept in the database",
    "Running migration V016: the staging folder's mark",
    "Running migration V017: the file each instance was read from",
};

// What Database::open adds after the migrations: the query indexes, last in the schema.
const std::string kQueryIndexes =
    "CREATE INDEX idx_series_state_created_at ON series(state, created_at, id);\n"
    "CREATE INDEX idx_series_origin_state_first_delivery ON series(origin, state, first_delivery_attempt_at);\n"
    "CREATE INDEX idx_series_state_updated_at ON series(state, updated_at);\n";

// The sqlite3 command-line tool must be installed. Its .schema text is compared character for
// character with the golden file, so any change in a table or index definition shows up here.
std::string schema_of(const fs::path& file) { return run_command("sqlite3 '" + file.string() + "' .schema"); }

// Only Info entries with the database's target are kept. This leaves out the closing debug line
// and anything logged by other targets, so the result lines up with kInfoLines.
std::vector<std::string> info_messages(log::CaptureSink& s) {
    std::vector<std::string> out;
    for (const auto& e : s.entries())
        if (e.level == log::Level::Info && e.target == "dravlin_database::db") out.push_back(e.message);
    return out;
}

// Masking with 07777 drops the file-type bits and keeps permission, setuid, setgid and sticky
// bits, so directories and files compare directly against 0700 or 0600. A failed stat is reported,
// and the zeroed struct then yields 0.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A fresh file in a new state directory: the directory is 0700, the database and its WAL file are
// 0600, and the file is at version 17 with WAL journaling and foreign keys on.
TEST(Migrations, FreshFileReachesTheLatestVersionWithGoldenSchemaAndLogLines) {
    util::TempDir dir;
    fs::path file = dir / "state" / "dravlin.db";
    ASSERT_TRUE(create_database_dir(file));
    EXPECT_EQ(mode_of(dir / "state"), 0700u);

    log::ScopedCapture cap;
    {
        Database db = open_database(file);
        EXPECT_EQ(query_int(db, "PRAGMA user_version"), 17);
        EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(query_int(db, "PRAGMA foreign_keys"), 1);
        // The insert makes the -wal file exist while the connection is open, so its mode can be
        // read before the close checkpoints it.
        exec(db, "INSERT INTO config_history (diff_json) VALUES ('{}')");  // leaves a -wal file behind
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(mode_of(fs::path(file.string() + "-wal")), 0600u);
    }
    // Every migration ran on the fresh file, so all seventeen Info lines appear, in order.
    EXPECT_EQ(info_messages(cap.sink()), kInfoLines);
    auto entries = cap->entries();
    ASSERT_FALSE(entries.empty());
    // The last entry is the debug line, whose schema_version field carries the code's latest
    // version.
    EXPECT_EQ(entries.back().level, log::Level::Debug);
    EXPECT_EQ(entries.back().message, "Database migrations up to date");
    EXPECT_EQ(entries.back().field("schema_version"), "17");

    // Open adds the query indexes after the migrations, so they follow the golden schema text.
    EXPECT_EQ(schema_of(file), read_golden("schema.sql") + kQueryIndexes);

    // Second open: nothing to run, only the debug line.
    cap->clear();
    { Database db = open_database(file); }
    // On reopen no migration runs, so no Info line is logged and only the single debug line
    // appears.
    EXPECT_TRUE(info_messages(cap.sink()).empty());
    EXPECT_EQ(cap->count("Database migrations up to date"), 1u);
}

// The migrations alone give exactly the golden schema; the query indexes come after them, change
// no table and leave user_version at the latest, so the same version's code reads the file as before.
TEST(Migrations, QueryIndexesComeAfterTheMigrationsAndKeepTheVersion) {
    util::TempDir dir;
    const fs::path file = dir / "x.db";
    { Connection c = fixture_at(file, kSchemaVersion); }
    EXPECT_EQ(schema_of(file), read_golden("schema.sql"));
    // Two opens must still leave the indexes exactly once, so creating them again on an existing
    // file adds nothing.
    for (int open = 0; open < 2; ++open) {
        Database db = open_database(file);
        EXPECT_EQ(query_int(db, "PRAGMA user_version"), 17);
    }
    EXPECT_EQ(schema_of(file), read_golden("schema.sql") + kQueryIndexes);

    // A file at an older version gets them only once it is migrated; one of a newer build is left alone.
    const fs::path old_file = dir / "v7.db";
    { Connection c = fixture_at(old_file, 7); }
    { Database db = open_database(old_file); }
    // A version 7 file is migrated first and then gets the same indexes as a fresh one.
    EXPECT_EQ(schema_of(old_file), read_golden("schema.sql") + kQueryIndexes);
    const fs::path newer = dir / "v20.db";
    {
        Connection c = fixture_at(newer, kSchemaVersion);
        // Raising user_version to 20 after building at the latest version stands for a file
        // written by a newer build.
        exec(c, "PRAGMA user_version = 20");
    }
    { Database db = open_database(newer); }
    // A file of a newer build gets no indexes: its schema is still exactly the golden text.
    EXPECT_EQ(schema_of(newer), read_golden("schema.sql"));
}

TEST(Migrations, ExistingFileKeepsItsModeAndNewerVersionOpensUntouched) {
    util::TempDir dir;
    fs::path file = dir / "x.db";
    // The file exists beforehand with mode 0644, so open creates nothing and the mode it was given
    // stays.
    ASSERT_TRUE(util::write_file(file, "", 0644));
    { Database db = open_database(file); }
    EXPECT_EQ(mode_of(file), 0644u);

    // Written by a newer build: opened as it is, no downgrade check.
    {
        Database db = open_database(file);
        exec(db, "PRAGMA user_version = 20");
    }
    log::ScopedCapture cap;
    Database db = open_database(file);
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), 20);
    EXPECT_TRUE(info_messages(cap.sink()).empty());
    // schema_version reports the code's own latest version, 17, not the file's 20, and the file's
    // version is left at 20.
    EXPECT_EQ(cap->entries().back().field("schema_version"), "17");
}

TEST(Migrations, OpenFailuresAreSqliteErrors) {
    util::TempDir dir;
    // Open does not create missing parent directories; the failure surfaces as a Sqlite kind
    // error.
    auto missing_dir = Database::open(dir / "no" / "such" / "x.db");
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().kind(), DbError::Kind::Sqlite);
    EXPECT_EQ(missing_dir.error().display(), "SQLite error: unable to open database file");

    // 4096 bytes of 'x' fill a file that has no SQLite header.
    ASSERT_TRUE(util::write_file(dir / "junk.db", std::string(4096, 'x')));
    auto junk = Database::open(dir / "junk.db");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().display(), "SQLite error: file is not a database");

    // A directory where the file should be.
    ASSERT_TRUE(util::create_dir_all(dir / "isdir.db"));
    // A directory at the database path also fails to open.
    EXPECT_FALSE(Database::open(dir / "isdir.db"));
}

// Another process reading the file while the service opens it (an operator's sqlite3, a backup)
// holds a read lock that the switch to WAL journaling has to wait for: the open waits for it
// within the busy timeout instead of failing on the spot.
TEST(Migrations, OpenWaitsForAReaderOfTheFileInsteadOfFailing) {
    util::TempDir dir;
    const fs::path file = dir / "dravlin.db";
    // The raw SQLite API gives a second connection that the service does not manage, as another
    // process's would be.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &reader), SQLITE_OK);
    // The open BEGIN followed by a SELECT holds a read transaction, and with it the lock that the
    // switch to WAL has to wait for.
    ASSERT_EQ(sqlite3_exec(reader, "CREATE TABLE t(x); INSERT INTO t VALUES (1); BEGIN; SELECT * FROM t;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    // Committing after 300 ms ends the read transaction while Database::open is still waiting
    // within its busy timeout.
    std::thread release([reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
    });
    auto db = Database::open(file);
    release.join();
    sqlite3_close(reader);
    ASSERT_TRUE(db) << db.error().display();
    // The sqlite3 tool reads the journal mode from the file itself, confirming the switch went
    // through after the wait.
    EXPECT_EQ(run_command("sqlite3 '" + file.string() + "' 'PRAGMA journal_mode'"), "wal\n");
}

TEST(Migrations, ReadOnlyOpen) {
    util::TempDir dir;
    // A read-only open of a missing file fails and, unlike a write open, leaves no file behind.
    auto missing = Database::open_read_only(dir / "missing.db");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), DbError::Kind::Sqlite);
    EXPECT_FALSE(fs::exists(dir / "missing.db"));

    fs::path file = dir / "x.db";
    {
        // A version 5 fixture: the read-only open runs no migrations, so the version stays 5 and
        // nothing is logged.
        Connection c = fixture_at(file, 5);
    }
    log::ScopedCapture cap;
    auto ro = Database::open_read_only(file);
    ASSERT_TRUE(ro) << ro.error().display();
    EXPECT_EQ(query_int(*ro, "PRAGMA user_version"), 5);
    EXPECT_TRUE(cap->entries().empty());
    // guarded turns the failing write into an error result so its display text can be compared.
    auto w = guarded([&] { ro->connection().execute_batch("INSERT INTO config_history (diff_json) VALUES ('x')"); });
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().display(), "SQLite error: attempt to write a readonly database");

    // The read-only connection sees what the write connection commits.
    Database rw = open_database(file);
    // DbHandles pairs a write handle with a read-only one; a row committed through the write
    // handle is counted through for_reads.
    DbHandles handles{DbHandle(std::move(rw)), DbHandle(std::move(*ro))};
    exec(*handles.write.lock(), "INSERT INTO series (series_uid, study_uid, modality) VALUES ('1.2', '1', 'CT')");
    EXPECT_EQ(query_int(*handles.for_reads().lock(), "SELECT count(*) FROM series"), 1);
}

// Opening a version 5 file logs the steps from V006 on. The delivery_log rebuild maps
// delivery_type to strategy (folder to generic_folder, scu to dicom_scu, unknown types kept) and
// status to state. updated_at is taken from finished_at, or from started_at when finished_at is
// NULL. Every row gets attempt_no 1 and a NULL sop_uid.
TEST(Migrations, FromVersion5RebuildsDeliveryLogAndBackfills) {
    util::TempDir dir;
    fs::path file = dir / "v5.db";
    {
        Connection c = fixture_at(file, 5);
        exec(c, R"sql(
            INSERT INTO series (id, series_uid, study_uid, modality) VALUES (1, '1.1', '9', 'CT'), (2, '1.2', '9', 'MR');
            INSERT INTO instances (series_id, sop_uid, file_path) VALUES (1, 'i1', '/a/i1'), (2, 'i2', '/a/i2');
            INSERT INTO delivery_log (id, series_id, delivery_type, destination, started_at, finished_at, status)
                VALUES (7, 1, 'folder', 'out', '2026-01-01 10:00:00', NULL, 'failed'),
                       (9, 1, 'scu', 'PACS', '2026-01-01 10:00:00', '2026-01-01 10:05:00', 'completed'),
                       (12, 2, 'scu', 'PACS', '2026-01-02 10:00:00', NULL, 'sent_unconfirmed'),
                       (13, 2, 'weird', 'X', '2026-01-02 10:00:00', NULL, 'pending');
        )sql");
    }
    log::ScopedCapture cap;
    Database db = open_database(file);
    EXPECT_EQ(info_messages(cap.sink()), std::vector<std::string>(kInfoLines.begin() + 5, kInfoLines.end()));
    EXPECT_EQ(query_int(db, "PRAGMA foreign_keys"), 1);

    struct Expect {
        int id;
        const char* strategy;
        const char* state;
        const char* endpoint;
        const char* updated_at;
    };
    for (const Expect& e : {Expect{7, "generic_folder", "DELIVERY_REJECTED", "out", "2026-01-01 10:00:00"},
                            Expect{9, "dicom_scu", "DELIVERED", "PACS", "2026-01-01 10:05:00"},
                            Expect{12, "dicom_scu", "DELIVERY_SENT_UNCONFIRMED", "PACS", "2026-01-02 10:00:00"},
                            Expect{13, "weird", "DELIVERY_PENDING", "X", "2026-01-02 10:00:00"}}) {
        std::string where = " FROM delivery_log WHERE id = " + std::to_string(e.id);
        SCOPED_TRACE(e.id);
        // query_text renders SQL NULL as "<null>".
        EXPECT_EQ(query_text(db, "SELECT sop_uid" + where), "<null>");
        EXPECT_EQ(query_text(db, "SELECT strategy" + where), e.strategy);
        EXPECT_EQ(query_text(db, "SELECT state" + where), e.state);
        EXPECT_EQ(query_text(db, "SELECT endpoint" + where), e.endpoint);
        EXPECT_EQ(query_text(db, "SELECT updated_at" + where), e.updated_at);
        EXPECT_EQ(query_int(db, "SELECT attempt_no" + where), 1);
    }

    // The rebuilt log has no foreign key: a deleted series keeps its delivery rows, loses the rest.
    exec(db, "INSERT INTO downloaded_rtstructs (series_id, sop_uid) VALUES (1, 'rt1')");
    // Deleting series 1 keeps both of its delivery_log rows, while its instance and its
    // downloaded_rtstructs row are removed with it. The instance of series 2 stays, leaving one
    // row.
    exec(db, "DELETE FROM series WHERE id = 1");
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM delivery_log WHERE series_id = 1"), 2);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM instances WHERE series_id = 1"), 0);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM downloaded_rtstructs"), 0);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM instances"), 1);
}

// V009 sets discovered series that are ready, delivering, or delivered without a completed
// delivery_log row to DISCOVERED_CACHED. It clears their error and touches updated_at. Row 4 has
// only a failed log row and is reset; ingest rows, row 3 with a completed row, and the failed row
// 7 keep state, error and time.
TEST(Migrations, V009NormalisesOnlyUndeliveredDiscoveredSeries) {
    util::TempDir dir;
    fs::path file = dir / "v8.db";
    {
        Connection c = fixture_at(file, 8);
        exec(c, R"sql(
            INSERT INTO series (id, series_uid, study_uid, modality, state, origin, error_message, updated_at) VALUES
              (1, 'd.ready', 's', 'CT', 'READY_TO_DELIVER', 'discovered', 'boom', '2020-01-01 00:00:00'),
              (2, 'd.delivering', 's', 'CT', 'DELIVERING', 'discovered', NULL, '2020-01-01 00:00:00'),
              (3, 'd.delivered.logged', 's', 'CT', 'DELIVERED', 'discovered', 'keep', '2020-01-01 00:00:00'),
              (4, 'd.delivered.unlogged', 's', 'CT', 'DELIVERED', 'discovered', 'x', '2020-01-01 00:00:00'),
              (5, 'i.ready', 's', 'CT', 'READY_TO_DELIVER', 'ingest', 'y', '2020-01-01 00:00:00'),
              (6, 'i.delivered', 's', 'CT', 'DELIVERED', 'ingest', NULL, '2020-01-01 00:00:00'),
              (7, 'd.failed', 's', 'CT', 'DELIVERY_FAILED', 'discovered', 'z', '2020-01-01 00:00:00');
            INSERT INTO delivery_log (series_id, delivery_type, destination, status) VALUES
              (3, 'folder', 'out', 'completed'), (4, 'folder', 'out', 'failed');
        )sql");
    }
    Database db = open_database(file);
    struct Expect {
        int id;
        const char* state;
        const char* error;
        bool touched;
    };
    for (const Expect& e : {Expect{1, "DISCOVERED_CACHED", "<null>", true}, Expect{2, "DISCOVERED_CACHED", "<null>", true},
                            Expect{3, "DELIVERED", "keep", false}, Expect{4, "DISCOVERED_CACHED", "<null>", true},
                            Expect{5, "READY_TO_DELIVER", "y", false}, Expect{6, "DELIVERED", "<null>", false},
                            Expect{7, "DELIVERY_FAILED", "z", false}}) {
        SCOPED_TRACE(e.id);
        std::string where = " FROM series WHERE id = " + std::to_string(e.id);
        EXPECT_EQ(query_text(db, "SELECT state" + where), e.state);
        EXPECT_EQ(query_text(db, "SELECT error_message" + where), e.error);
        // touched means updated_at no longer holds the 2020 value every row was given.
        EXPECT_EQ(query_text(db, "SELECT updated_at" + where) != "2020-01-01 00:00:00", e.touched);
    }
}

// V012 turns each downloaded_rtstructs row into a produced_objects row with origin cloud_download.
// series_uid comes from the series and first_seen_at from downloaded_at, while sop_class_uid stays
// NULL.
TEST(Migrations, V012BackfillsProducedObjects) {
    util::TempDir dir;
    fs::path file = dir / "v11.db";
    {
        Connection c = fixture_at(file, 11);
        exec(c, R"sql(
            INSERT INTO series (id, series_uid, study_uid, modality) VALUES (1, '1.5', 's', 'CT');
            INSERT INTO downloaded_rtstructs (series_id, sop_uid, downloaded_at) VALUES (1, 'rt.a', '2025-05-05 05:05:05');
            PRAGMA foreign_keys = OFF;
            INSERT INTO downloaded_rtstructs (series_id, sop_uid, downloaded_at) VALUES (99, 'rt.orphan', '2025-06-06 06:06:06');
        )sql");
    }
    Database db = open_database(file);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM produced_objects"), 2);
    EXPECT_EQ(query_text(db, "SELECT origin || '|' || series_uid || '|' || first_seen_at || '|' || "
                             "coalesce(sop_class_uid, 'NULL') FROM produced_objects WHERE sop_uid = 'rt.a'"),
              "cloud_download|1.5|2025-05-05 05:05:05|NULL");
    EXPECT_EQ(query_text(db, "SELECT series_uid FROM produced_objects WHERE sop_uid = 'rt.orphan'"), "<null>");
}

// V003's second ALTER adds a column the fixture already has, so the step fails after its first
// ALTER has run.
TEST(Migrations, FailedStepLeavesPreviousVersionAndCanBeRepaired) {
    util::TempDir dir;
    fs::path file = dir / "v2.db";
    {
        // The second ALTER of V003 will fail on this column, after the first has run.
        Connection c = fixture_at(file, 2);
        exec(c, "ALTER TABLE series ADD COLUMN download_attempts INTEGER");
    }
    log::ScopedCapture cap;
    auto failed = Database::open(file);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), DbError::Kind::Migration);
    EXPECT_EQ(failed.error().display(), "Migration failed: V003: duplicate column name: download_attempts");
    EXPECT_EQ(failed.error().debug(), "Migration(\"V003: duplicate column name: download_attempts\")");
    // The V003 line is logged before the step runs, so it appears even though the step fails.
    EXPECT_EQ(info_messages(cap.sink()), std::vector<std::string>{kInfoLines[2]});
    {
        auto c = open_write_connection(file);
        ASSERT_TRUE(c);
        // The step runs as one transaction: the version stays at 2 and the column added by its
        // first ALTER is gone.
        EXPECT_EQ(query_int(*c, "PRAGMA user_version"), 2);
        // The first ALTER of the step was rolled back with the rest.
        EXPECT_EQ(query_int(*c, "SELECT count(*) FROM pragma_table_info('series') WHERE name = 'rtstruct_sop_uid'"), 0);
        // Dropping the conflicting column repairs the file, and the next open migrates it through
        // to 17 with the golden schema.
        exec(*c, "ALTER TABLE series DROP COLUMN download_attempts");
    }
    Database db = open_database(file);
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), 17);
    EXPECT_EQ(schema_of(file), read_golden("schema.sql") + kQueryIndexes);
}

// A table named like V006's last index makes the step fail after the copy, the drop and the rename
// have already run.
TEST(Migrations, FailedRebuildKeepsTheOldDeliveryLog) {
    util::TempDir dir;
    fs::path file = dir / "v5.db";
    {
        // A table with the name of the last index V006 creates makes the step fail after the
        // copy, the drop and the rename.
        Connection c = fixture_at(file, 5);
        exec(c, R"sql(
            INSERT INTO series (id, series_uid, study_uid, modality) VALUES (1, '1.1', '9', 'CT');
            INSERT INTO delivery_log (id, series_id, delivery_type, destination) VALUES (3, 1, 'folder', 'out');
            CREATE TABLE idx_delivery_log_dedup (x);
        )sql");
    }
    auto failed = Database::open(file);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "Migration failed: V006: there is already a table named idx_delivery_log_dedup");
    // The failed step must leave version 5 and the old delivery_log without sop_uid, with no
    // leftover delivery_log_new or downloaded_rtstructs. The check runs both after the first
    // failure and after a second failed open, which gives the same error.
    for (int attempt = 0; attempt < 2; ++attempt) {  // fails the same clean way again
        auto c = open_write_connection(file);
        ASSERT_TRUE(c);
        EXPECT_EQ(query_int(*c, "PRAGMA user_version"), 5);
        EXPECT_EQ(query_int(*c, "SELECT count(*) FROM sqlite_master WHERE name IN ('delivery_log_new', 'downloaded_rtstructs')"), 0);
        EXPECT_EQ(query_int(*c, "SELECT count(*) FROM delivery_log WHERE id = 3"), 1);
        EXPECT_EQ(query_int(*c, "SELECT count(*) FROM pragma_table_info('delivery_log') WHERE name = 'sop_uid'"), 0);
        if (attempt == 0) {
            auto again = Database::open(file);
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().display(), failed.error().display());
        }
    }
    {
        auto c = open_write_connection(file);
        // Removing the blocking table lets V006 and the later steps complete; foreign keys are
        // back on and the row's strategy is mapped.
        exec(*c, "DROP TABLE idx_delivery_log_dedup");
    }
    Database db = open_database(file);
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), 17);
    EXPECT_EQ(query_int(db, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_text(db, "SELECT strategy FROM delivery_log WHERE id = 3"), "generic_folder");
}

TEST(DbHandle, LockSerialisesUse) {
    util::TempDir dir;
    DbHandle h(open_database(dir / "h.db"));
    // The copy shares the original's connection and lock, since rows inserted through both are
    // counted together.
    DbHandle copy = h;
    exec(*h.lock(), "CREATE TABLE n (v INTEGER)");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Even threads lock through h and odd ones through the copy; the guard lives for
                // one insert, so 4 threads times 50 rows give 200.
                auto g = (t % 2 == 0 ? h : copy).lock();
                exec(*g, "INSERT INTO n VALUES (" + std::to_string(i) + ")");
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(query_int(*h.lock(), "SELECT count(*) FROM n"), 200);
}

TEST(DbError, DisplayAndDebugForms) {
    SqliteError e;
    e.code = 19;
    // The test expects is_constraint to hold for an error with code 19 and extended code 2067.
    e.extended_code = 2067;
    e.message = "UNIQUE constraint failed: instances.sop_uid";
    DbError s = DbError::sqlite(e);
    EXPECT_EQ(s.display(), "SQLite error: UNIQUE constraint failed: instances.sop_uid");
    EXPECT_EQ(s.debug(),
              "Sqlite(SqliteError { kind: Library, code: 19, extended_code: 2067, message: \"UNIQUE constraint "
              "failed: instances.sop_uid\" })");
    EXPECT_TRUE(s.is_constraint());
    EXPECT_EQ(DbError::invalid_state("a \"b\"").display(), "Invalid state transition: a \"b\"");
    // The debug form escapes the embedded quotes with backslashes, while display leaves them as
    // they are.
    EXPECT_EQ(DbError::invalid_state("a \"b\"").debug(), "InvalidState(\"a \\\"b\\\"\")");
}

}  // namespace
}  // namespace dravlin::database

// Schema migrations keyed on user_version. Each step runs in one transaction together with its
// user_version update, so a step that fails leaves the file exactly at the previous version and
// the next start runs the whole step again cleanly. The foreign-key switch around the
// delivery_log rebuild has no effect inside a transaction, so it runs just outside.

#include <sqlite3.h>

#include <string>
#include <vector>

#include "dravlin/database/database.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::database {

namespace {

struct Script {
    const char* label;
    const char* sql;
};

struct Step {
    int version;
    const char* message;
    std::vector<Script> scripts;
    bool foreign_keys_off;  // run with enforcement switched off (table rebuild)
};

constexpr const char* kV001 = R"sql(
CREATE TABLE IF NOT EXISTS series (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    series_uid TEXT NOT NULL UNIQUE,
    study_uid TEXT NOT NULL,
    modality TEXT NOT NULL,
    description TEXT,
    patient_name TEXT,
    study_date TEXT,
    instance_count INTEGER NOT NULL DEFAULT 0,
    total_bytes INTEGER NOT NULL DEFAULT 0,
    state TEXT NOT NULL DEFAULT 'DISCOVERED',
    upload_id TEXT,
    cloud_job_id TEXT,
    error_message TEXT,
    source TEXT NOT NULL DEFAULT 'folder',
    source_path TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS instances (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    series_id INTEGER NOT NULL REFERENCES series(id) ON DELETE CASCADE,
    sop_uid TEXT NOT NULL UNIQUE,
    file_path TEXT NOT NULL,
    file_size INTEGER NOT NULL DEFAULT 0,
    sha256_4kb TEXT,
    ingested_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS delivery_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    series_id INTEGER NOT NULL REFERENCES series(id) ON DELETE CASCADE,
    delivery_type TEXT NOT NULL,
    destination TEXT NOT NULL,
    started_at TEXT NOT NULL DEFAULT (datetime('now')),
    finished_at TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    error TEXT,
    rtstruct_path TEXT
);
CREATE TABLE IF NOT EXISTS config_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    changed_at TEXT NOT NULL DEFAULT (datetime('now')),
    diff_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_series_series_uid ON series(series_uid);
CREATE INDEX IF NOT EXISTS idx_series_study_uid ON series(study_uid);
CREATE INDEX IF NOT EXISTS idx_series_state ON series(state);
CREATE INDEX IF NOT EXISTS idx_series_created_at ON series(created_at);
CREATE INDEX IF NOT EXISTS idx_instances_sop_uid ON instances(sop_uid);
CREATE INDEX IF NOT EXISTS idx_instances_series_id ON instances(series_id);
CREATE INDEX IF NOT EXISTS idx_delivery_log_series_id ON delivery_log(series_id);
)sql";

constexpr const char* kV002 = "ALTER TABLE series ADD COLUMN result_url TEXT;";

constexpr const char* kV003 = R"sql(
ALTER TABLE series ADD COLUMN rtstruct_sop_uid TEXT;
ALTER TABLE series ADD COLUMN download_attempts INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr const char* kV004 = "ALTER TABLE series ADD COLUMN delivery_attempts INTEGER NOT NULL DEFAULT 0;";

constexpr const char* kV005 = "ALTER TABLE series ADD COLUMN substatus TEXT;";

// The old delivery_log cascaded deletions from series, so purging a series erased its delivery
// audit trail; the rebuilt table has no foreign key.
constexpr const char* kV006 = R"sql(
CREATE TABLE IF NOT EXISTS downloaded_rtstructs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    series_id INTEGER NOT NULL REFERENCES series(id) ON DELETE CASCADE,
    sop_uid TEXT NOT NULL UNIQUE,
    rtstruct_series_uid TEXT,
    downloaded_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_downloaded_rtstructs_series_id ON downloaded_rtstructs(series_id);
CREATE TABLE delivery_log_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    series_id INTEGER NOT NULL,
    delivery_type TEXT NOT NULL,
    destination TEXT NOT NULL,
    sop_uid TEXT,
    started_at TEXT NOT NULL DEFAULT (datetime('now')),
    finished_at TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    error TEXT,
    rtstruct_path TEXT
);
INSERT INTO delivery_log_new (id, series_id, delivery_type, destination, sop_uid, started_at, finished_at, status, error, rtstruct_path)
    SELECT id, series_id, delivery_type, destination, NULL, started_at, finished_at, status, error, rtstruct_path
    FROM delivery_log;
DROP TABLE delivery_log;
ALTER TABLE delivery_log_new RENAME TO delivery_log;
CREATE INDEX IF NOT EXISTS idx_delivery_log_series_id ON delivery_log(series_id);
CREATE INDEX IF NOT EXISTS idx_delivery_log_started_at ON delivery_log(started_at);
CREATE INDEX IF NOT EXISTS idx_delivery_log_dedup ON delivery_log(series_id, sop_uid, delivery_type, destination, status);
)sql";

constexpr const char* kV007 = R"sql(
ALTER TABLE series ADD COLUMN origin TEXT NOT NULL DEFAULT 'ingest';
ALTER TABLE series ADD COLUMN patient_id TEXT;
ALTER TABLE series ADD COLUMN accession_number TEXT;
CREATE INDEX IF NOT EXISTS idx_series_origin ON series(origin);
CREATE TABLE IF NOT EXISTS synced_jobs (
    job_id TEXT PRIMARY KEY,
    study_uid TEXT,
    status TEXT,
    discovered_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

constexpr const char* kV008 = R"sql(
ALTER TABLE series ADD COLUMN first_delivery_attempt_at TEXT;
ALTER TABLE series ADD COLUMN last_discovery_check_at TEXT;
)sql";

constexpr const char* kV009 = R"sql(
ALTER TABLE downloaded_rtstructs ADD COLUMN cache_path TEXT;
UPDATE series
   SET state = 'DISCOVERED_CACHED', error_message = NULL, updated_at = datetime('now')
 WHERE origin = 'discovered'
   AND (state IN ('READY_TO_DELIVER', 'DELIVERING')
        OR (state = 'DELIVERED'
            AND id NOT IN (SELECT series_id FROM delivery_log WHERE status = 'completed')));
)sql";

constexpr const char* kV010 = R"sql(
CREATE TABLE IF NOT EXISTS auto_delivery_audit (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    series_id INTEGER,
    patient_id TEXT,
    patient_name TEXT,
    study_uid TEXT NOT NULL,
    series_uid TEXT NOT NULL,
    destinations TEXT,
    result TEXT NOT NULL,
    delivered_sops INTEGER NOT NULL DEFAULT 0,
    attempted_sops INTEGER NOT NULL DEFAULT 0,
    error TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_auto_delivery_audit_series_uid ON auto_delivery_audit(series_uid);
CREATE INDEX IF NOT EXISTS idx_auto_delivery_audit_created_at ON auto_delivery_audit(created_at);
ALTER TABLE series ADD COLUMN auto_delivered_at TEXT;
)sql";

constexpr const char* kV011 = "ALTER TABLE series ADD COLUMN delete_after_upload INTEGER NOT NULL DEFAULT 0;";

constexpr const char* kV012 = R"sql(
CREATE TABLE IF NOT EXISTS produced_objects (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    sop_uid TEXT NOT NULL UNIQUE,
    sop_class_uid TEXT,
    origin TEXT NOT NULL,
    series_uid TEXT,
    first_seen_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_produced_objects_series_uid ON produced_objects(series_uid);
INSERT OR IGNORE INTO produced_objects (sop_uid, origin, series_uid, first_seen_at)
    SELECT d.sop_uid, 'cloud_download', s.series_uid, d.downloaded_at
    FROM downloaded_rtstructs d LEFT JOIN series s ON s.id = d.series_id;
)sql";

constexpr const char* kV013 = R"sql(
ALTER TABLE delivery_log ADD COLUMN strategy TEXT;
ALTER TABLE delivery_log ADD COLUMN state TEXT;
ALTER TABLE delivery_log ADD COLUMN attempt_no INTEGER NOT NULL DEFAULT 1;
ALTER TABLE delivery_log ADD COLUMN endpoint TEXT;
ALTER TABLE delivery_log ADD COLUMN updated_at TEXT;
CREATE INDEX IF NOT EXISTS idx_delivery_log_dedup_strategy ON delivery_log(sop_uid, destination, strategy, status);
CREATE INDEX IF NOT EXISTS idx_delivery_log_state ON delivery_log(state);
)sql";

// Each update touches only rows where its target is still NULL, so running it again changes
// nothing. "source_folder" is never inferred for old rows.
constexpr const char* kV013b = R"sql(
UPDATE delivery_log
   SET strategy = CASE delivery_type WHEN 'folder' THEN 'generic_folder' WHEN 'scu' THEN 'dicom_scu' ELSE delivery_type END
 WHERE strategy IS NULL;
UPDATE delivery_log
   SET state = CASE status
                   WHEN 'completed' THEN 'DELIVERED'
                   WHEN 'sent_unconfirmed' THEN 'DELIVERY_SENT_UNCONFIRMED'
                   WHEN 'failed' THEN 'DELIVERY_REJECTED'
                   ELSE 'DELIVERY_PENDING'
               END
 WHERE state IS NULL;
UPDATE delivery_log SET endpoint = destination WHERE endpoint IS NULL;
UPDATE delivery_log SET updated_at = COALESCE(finished_at, started_at) WHERE updated_at IS NULL;
)sql";

// The jobs a series followed before it was uploaded anew. Linking an uploaded series to its job
// takes the first job the cloud lists for the series, and the cloud lists the old one too: without
// this record a new upload could be linked to a job of an earlier one.
constexpr const char* kV014 = R"sql(
CREATE TABLE IF NOT EXISTS superseded_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    series_id INTEGER NOT NULL REFERENCES series(id) ON DELETE CASCADE,
    job_id TEXT NOT NULL,
    superseded_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (series_id, job_id)
);
)sql";

// Which staged files are settled, kept with the rows instead of on the files themselves (whose file
// system may keep no extended attributes). A file settled is one whose handling is over for good and
// that no instance row names any more: its rows purged (the trigger writes it with the deletion,
// so no deletion leaves its file looking unrecorded), or a received file the validator dropped.
// Only received files in the staging folder are looked up here; the rest are cleared at the next
// start. The one row of staging_marks_to_take_over stays until the first start has taken over the
// marks an earlier version kept as extended attributes of the staging folder's files.
constexpr const char* kV015 = R"sql(
CREATE TABLE IF NOT EXISTS settled_files (
    file_path TEXT PRIMARY KEY,
    settled_at TEXT NOT NULL DEFAULT (datetime('now'))
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS instances_leave_their_files_settled AFTER DELETE ON instances
BEGIN
    INSERT OR IGNORE INTO settled_files (file_path) VALUES (old.file_path);
END;
CREATE TABLE IF NOT EXISTS staging_marks_to_take_over (id INTEGER PRIMARY KEY CHECK (id = 1));
INSERT OR IGNORE INTO staging_marks_to_take_over (id) VALUES (1);
)sql";

// The mark the staging folder carries (a file the service writes into it), kept with the rows that
// name its files. A start that finds a folder without it at the staging path (a share not mounted
// leaves an empty folder there) forgets none of the settled rows of files it lacks.
constexpr const char* kV016 = R"sql(
CREATE TABLE IF NOT EXISTS staging_folder_mark (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    mark TEXT NOT NULL,
    marked_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// The list of series by state is paged newest first; re-discovery looks for delivered ingest
// series by the start of their delivery window. Without these, both read most of the table.
// The status summary counts the failures of the last 24 hours and finds the latest upload by
// state and update time: with (state, updated_at) both are a short range of one covering index
// instead of a table lookup per row of the state.
constexpr const char* kQueryIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_series_state_created_at ON series(state, created_at, id);
CREATE INDEX IF NOT EXISTS idx_series_origin_state_first_delivery ON series(origin, state, first_delivery_attempt_at);
CREATE INDEX IF NOT EXISTS idx_series_state_updated_at ON series(state, updated_at);
)sql";

// What the validator read an instance from: the watch-folder file (its staged copy is what
// file_path names for a headerless one) and that file's stamp when read, so that a file found
// changed since is read again and replaces what was recorded while its series waits.
constexpr const char* kV017 = R"sql(
ALTER TABLE instances ADD COLUMN read_from TEXT;
ALTER TABLE instances ADD COLUMN read_stamp TEXT;
)sql";

const std::vector<Step>& steps() {
    static const std::vector<Step> kSteps = {
        {1, "Running migration V001: initial schema", {{"V001", kV001}}, false},
        {2, "Running migration V002: add result_url", {{"V002", kV002}}, false},
        {3, "Running migration V003: add RTSTRUCT tracking", {{"V003", kV003}}, false},
        {4, "Running migration V004: add delivery_attempts", {{"V004", kV004}}, false},
        {5, "Running migration V005: add substatus", {{"V005", kV005}}, false},
        {6, "Running migration V006: RTSTRUCT tracking + retention decoupling", {{"V006", kV006}}, true},
        {7, "Running migration V007: RTSTRUCT discovery/sync (origin + synced_jobs)", {{"V007", kV007}}, false},
        {8, "Running migration V008: delivery window + rediscovery timestamps", {{"V008", kV008}}, false},
        {9, "Running migration V009: discovered cache_path + state normalization", {{"V009", kV009}}, false},
        {10, "Running migration V010: auto-delivery audit + series.auto_delivered_at", {{"V010", kV010}}, false},
        {11, "Running migration V011: series.delete_after_upload (VQD-204)", {{"V011", kV011}}, false},
        {12, "Running migration V012: produced_objects (VQD-233)", {{"V012", kV012}}, false},
        {13, "Running migration V013: delivery state machine (VQD-238)", {{"V013", kV013}, {"V013b", kV013b}}, false},
        {14, "Running migration V014: jobs of earlier uploads", {{"V014", kV014}}, false},
        {15, "Running migration V015: settled staged files kept in the database", {{"V015", kV015}}, false},
        {16, "Running migration V016: the staging folder's mark", {{"V016", kV016}}, false},
        {17, "Running migration V017: the file each instance was read from", {{"V017", kV017}}, false},
    };
    return kSteps;
}

int32_t read_user_version(Connection& conn) {
    auto st = conn.prepare("PRAGMA user_version");
    return st.query_row([](const Row& r) { return r.i32(0); });
}

// Runs one step; returns the Migration error of a failing script, or throws the Sqlite error of
// the transaction control and user_version statements.
std::optional<DbError> run_step(Connection& conn, const Step& step) {
    if (step.foreign_keys_off) conn.execute_batch("PRAGMA foreign_keys=OFF;");
    std::optional<DbError> failure;
    try {
        auto tx = conn.transaction("BEGIN IMMEDIATE");
        for (const Script& s : step.scripts) {
            try {
                conn.execute_batch(s.sql);
            } catch (const DbException& e) {
                failure = DbError::migration(std::string(s.label) + ": " + e.error().text());
                break;
            }
        }
        if (!failure) {
            conn.execute_batch("PRAGMA user_version = " + std::to_string(step.version) + ";");
            try {
                tx.commit();
            } catch (const DbException& e) {
                failure = DbError::migration(std::string(step.scripts.front().label) + ": " + e.error().text());
            }
        }
        // tx rolls back here when the step failed
    } catch (const DbException&) {
        if (step.foreign_keys_off) sqlite3_exec(conn.raw(), "PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr);
        throw;
    }
    if (step.foreign_keys_off) {
        if (failure) {
            sqlite3_exec(conn.raw(), "PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr);
        } else {
            conn.execute_batch("PRAGMA foreign_keys=ON;");
        }
    }
    return failure;
}

}  // namespace

DbResult<void> run_migrations(Connection& conn, int up_to) {
    return guarded([&]() -> void {
        for (const Step& step : steps()) {
            if (step.version > up_to) break;
            if (read_user_version(conn) >= step.version) continue;
            util::log::info(kLogTarget, step.message);
            if (auto failure = run_step(conn, step)) throw DbException(std::move(*failure));
        }
        if (up_to >= kSchemaVersion) {
            util::log::debug(kLogTarget, "Database migrations up to date", {{"schema_version", kSchemaVersion}});
        }
    });
}

DbResult<void> create_query_indexes(Connection& conn) {
    return guarded([&]() -> void {
        if (read_user_version(conn) != kSchemaVersion) return;
        conn.execute_batch(kQueryIndexes);
    });
}

}  // namespace dravlin::database

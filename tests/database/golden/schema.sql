CREATE TABLE series (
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
, result_url TEXT, rtstruct_sop_uid TEXT, download_attempts INTEGER NOT NULL DEFAULT 0, delivery_attempts INTEGER NOT NULL DEFAULT 0, substatus TEXT, origin TEXT NOT NULL DEFAULT 'ingest', patient_id TEXT, accession_number TEXT, first_delivery_attempt_at TEXT, last_discovery_check_at TEXT, auto_delivered_at TEXT, delete_after_upload INTEGER NOT NULL DEFAULT 0);
CREATE TABLE sqlite_sequence(name,seq);
CREATE TABLE instances (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    series_id INTEGER NOT NULL REFERENCES series(id) ON DELETE CASCADE,
    sop_uid TEXT NOT NULL UNIQUE,
    file_path TEXT NOT NULL,
    file_size INTEGER NOT NULL DEFAULT 0,
    sha256_4kb TEXT,
    ingested_at TEXT NOT NULL DEFAULT (datetime('now'))
, read_from TEXT, read_stamp TEXT);
CREATE TABLE config_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    changed_at TEXT NOT NULL DEFAULT (datetime('now')),
    diff_json TEXT NOT NULL
);
CREATE INDEX idx_series_series_uid ON series(series_uid);
CREATE INDEX idx_series_study_uid ON series(study_uid);
CREATE INDEX idx_series_state ON series(state);
CREATE INDEX idx_series_created_at ON series(created_at);
CREATE INDEX idx_instances_sop_uid ON instances(sop_uid);
CREATE INDEX idx_instances_series_id ON instances(series_id);
CREATE TABLE downloaded_rtstructs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    series_id INTEGER NOT NULL REFERENCES series(id) ON DELETE CASCADE,
    sop_uid TEXT NOT NULL UNIQUE,
    rtstruct_series_uid TEXT,
    downloaded_at TEXT NOT NULL DEFAULT (datetime('now'))
, cache_path TEXT);
CREATE INDEX idx_downloaded_rtstructs_series_id ON downloaded_rtstructs(series_id);
CREATE TABLE IF NOT EXISTS "delivery_log" (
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
, strategy TEXT, state TEXT, attempt_no INTEGER NOT NULL DEFAULT 1, endpoint TEXT, updated_at TEXT);
CREATE INDEX idx_delivery_log_series_id ON delivery_log(series_id);
CREATE INDEX idx_delivery_log_started_at ON delivery_log(started_at);
CREATE INDEX idx_delivery_log_dedup ON delivery_log(series_id, sop_uid, delivery_type, destination, status);
CREATE INDEX idx_series_origin ON series(origin);
CREATE TABLE synced_jobs (
    job_id TEXT PRIMARY KEY,
    study_uid TEXT,
    status TEXT,
    discovered_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE auto_delivery_audit (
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
CREATE INDEX idx_auto_delivery_audit_series_uid ON auto_delivery_audit(series_uid);
CREATE INDEX idx_auto_delivery_audit_created_at ON auto_delivery_audit(created_at);
CREATE TABLE produced_objects (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    sop_uid TEXT NOT NULL UNIQUE,
    sop_class_uid TEXT,
    origin TEXT NOT NULL,
    series_uid TEXT,
    first_seen_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_produced_objects_series_uid ON produced_objects(series_uid);
CREATE INDEX idx_delivery_log_dedup_strategy ON delivery_log(sop_uid, destination, strategy, status);
CREATE INDEX idx_delivery_log_state ON delivery_log(state);
CREATE TABLE superseded_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    series_id INTEGER NOT NULL REFERENCES series(id) ON DELETE CASCADE,
    job_id TEXT NOT NULL,
    superseded_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (series_id, job_id)
);
CREATE TABLE settled_files (
    file_path TEXT PRIMARY KEY,
    settled_at TEXT NOT NULL DEFAULT (datetime('now'))
) WITHOUT ROWID;
CREATE TRIGGER instances_leave_their_files_settled AFTER DELETE ON instances
BEGIN
    INSERT OR IGNORE INTO settled_files (file_path) VALUES (old.file_path);
END;
CREATE TABLE staging_marks_to_take_over (id INTEGER PRIMARY KEY CHECK (id = 1));
CREATE TABLE staging_folder_mark (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    mark TEXT NOT NULL,
    marked_at TEXT NOT NULL DEFAULT (datetime('now'))
);

#pragma once
// The state database: one SQLite connection, its schema migrations, and every query the service
// runs. No other module holds SQL text. Operations run synchronously, never retry and never log;
// their callers log. Use a Database through a DbHandle, one caller at a time.
//
// The query methods live in separate sources by family (queries_series.cpp,
// queries_delivery.cpp, queries_recovery.cpp); each runs its body through guarded().

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravlin/database/error.hpp"
#include "dravlin/database/records.hpp"
#include "dravlin/database/sqlite.hpp"
#include "dravlin/database/vocab.hpp"
#include "dravlin/runtime/single_flight.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/util/error.hpp"

namespace dravlin::database {

// The schema version a fully migrated file has in user_version.
inline constexpr int kSchemaVersion = 17;
// Log target of the database module.
inline constexpr std::string_view kLogTarget = "dravlin_database::db";

using OptText = std::optional<std::string_view>;

// How long cached_status_counts() may reuse its 24-hour failure count while the file does not
// change: that window moves with the clock, so its edge shows at most this late.
inline constexpr std::chrono::milliseconds kClockFigureMaxAge{1000};
// How many texts DbHandle::kept_text keeps for one data_version; the oldest goes first.
inline constexpr size_t kKeptTextsMax = 32;

// Creates the directory that will hold the database file (and any missing parents) with mode
// 0700, since the file holds patient data. An existing directory is left as it is.
util::Result<void, util::IoError> create_database_dir(const std::filesystem::path& db_path);

// Runs the migration steps above the file's user_version, up to and including `up_to`. Each step
// runs in one transaction together with its user_version update. Database::open calls it with
// kSchemaVersion; tests call it with a lower number to build files of older versions.
DbResult<void> run_migrations(Connection& conn, int up_to = kSchemaVersion);

// Indexes for the hottest reads beyond those of the migrations, made with "CREATE INDEX IF NOT
// EXISTS" on a file at kSchemaVersion (a file of a newer build is left as it is). They change no
// table and no user_version, so every build of this schema version reads the file as before.
// Database::open runs it after the migrations.
DbResult<void> create_query_indexes(Connection& conn);

// Opens a connection the way Database::open does (flags and pragmas) without migrating.
DbResult<Connection> open_write_connection(const std::filesystem::path& path);

// Whether the series still waits for its first upload: an ingest series without an upload id. The
// row part of the upload recovery's rule (Database::list_stale_unuploaded), its state left out.
bool awaits_first_upload(const SeriesRecord& series);

class Database {
public:
    // Read-write (created when missing, mode 0600), WAL, busy timeout 5000 ms, foreign keys on,
    // migrated to kSchemaVersion, with the query indexes.
    static DbResult<Database> open(const std::filesystem::path& path);
    // An existing file, read-only, busy timeout 5000 ms, no migration.
    static DbResult<Database> open_read_only(const std::filesystem::path& path);

    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept = default;

    DbResult<void> run_migrations();

    // The underlying connection; for this module's own code and its tests.
    Connection& connection() { return conn_; }

    // ---- several operations in one transaction ----
    // A caller that writes several rows under one lock of the DbHandle may make them one commit:
    // begin, run the operations, commit, all before the lock is released (another task's
    // statements would otherwise join the transaction). Inside it each statement still succeeds or
    // fails on its own; a failure that SQLite answers by ending the whole transaction (an I/O
    // error, a full disk) shows as in_transaction() turning false, and everything since the begin
    // is then gone. "BEGIN DEFERRED", the connection's default mode.
    DbResult<void> begin_transaction();
    // On failure the transaction is rolled back.
    DbResult<void> commit_transaction();
    // Ends an open transaction without keeping its changes; nothing happens when none is open.
    void rollback_transaction();
    bool in_transaction() const { return !conn_.is_autocommit(); }

    // ---- series and instances ----
    DbResult<std::optional<SeriesRecord>> get_series(std::string_view series_uid);
    DbResult<std::vector<SeriesRecord>> list_series(OptText state, int64_t limit, int64_t offset);
    DbResult<int64_t> insert_series(const NewSeries& s);
    DbResult<int64_t> get_or_create_series(const NewSeries& s);
    DbResult<std::vector<InstanceRecord>> list_instances(int64_t series_id);
    DbResult<bool> instance_exists(std::string_view sop_uid);
    // True when an instance row has both this SOP Instance UID and this file path.
    DbResult<bool> instance_recorded_at(std::string_view sop_uid, std::string_view file_path);
    // The row of the instance with this SOP Instance UID, with what it was read from and its
    // series' state; none when no row holds it.
    DbResult<std::optional<RecordedInstance>> find_recorded_instance(std::string_view sop_uid);
    DbResult<int64_t> add_instance(const NewInstance& i);
    // The instance's file read again: its row names `file_path` with its size and the stamp it
    // was read at, and its series' byte count follows the new size, in one commit.
    DbResult<void> replace_instance_file(int64_t instance_id, std::string_view file_path, int64_t file_size,
                                         const std::optional<std::string>& read_stamp);
    DbResult<size_t> add_instances_batch(int64_t series_id, std::span<const NewInstance> records);
    DbResult<std::vector<std::string>> series_source_dirs(std::string_view series_uid);
    DbResult<void> set_series_state(std::string_view series_uid, std::string_view state, OptText error_message);
    // A new upload of the series: its id, and the record of the job before it cleared (job id,
    // result, step, RTSTRUCT found, delivery attempts and stamps), the job kept among the series'
    // superseded jobs. So the job the series follows is always that of its latest upload.
    DbResult<void> set_upload_id(std::string_view series_uid, std::string_view upload_id);
    // The same for a series set back to be uploaded anew, its upload id cleared too: the row then
    // waits for its upload as one never uploaded does. Instance rows are kept.
    DbResult<void> clear_cloud_record(std::string_view series_uid);
    // The jobs the series was linked to before its latest upload, oldest first.
    DbResult<std::vector<std::string>> superseded_job_ids(std::string_view series_uid);
    DbResult<void> set_cloud_job_id(std::string_view series_uid, std::string_view job_id);
    DbResult<void> set_result_url(std::string_view series_uid, std::string_view url);
    DbResult<void> set_substatus(std::string_view series_uid, std::string_view substatus);
    DbResult<void> fill_series_demographics(std::string_view series_uid, OptText patient_name, OptText patient_id,
                                            OptText study_date, OptText description);
    DbResult<void> set_delete_after_upload(std::string_view series_uid, bool flag);
    DbResult<bool> get_delete_after_upload(std::string_view series_uid);
    DbResult<StatusCounts> status_counts();
    DbResult<std::optional<std::string>> last_upload_time();
    // Deletes every "DELIVERED" series with its instance rows; their files stay where they are and
    // are settled (settled_files) with the deletion.
    DbResult<size_t> purge_delivered_series();

    // ---- settled staged files ----
    // What the records say of a staged file: an instance row with this SOP Instance UID names it,
    // and whether it is settled (its handling over for good, no row naming it any more).
    struct StagedFileRecord {
        bool recorded = false;
        bool settled = false;
    };
    DbResult<StagedFileRecord> staged_file_record(std::string_view sop_uid, std::string_view file_path);
    // A received file whose handling is over without a row of its own (dropped, or a copy of an
    // instance recorded elsewhere) is settled; an instance row that goes settles its file itself.
    DbResult<void> settle_file(std::string_view file_path);
    // The file at this path is not the one settled any more: a new copy took its place.
    DbResult<void> unsettle_file(std::string_view file_path);
    DbResult<std::vector<std::string>> settled_files();
    // Forgets these paths among the settled files (files that are gone); returns how many went.
    DbResult<size_t> forget_settled_files(std::span<const std::string> file_paths);
    // Whether the marks an earlier version kept as extended attributes of the staging folder's
    // files are still to be taken over (once, at the first start with this schema).
    DbResult<bool> staging_marks_to_take_over();
    // Settles these paths and notes the marks taken over, in one commit.
    DbResult<void> take_over_staging_marks(std::span<const std::string> settled_paths);
    // The mark the staging folder was given, once it has one.
    DbResult<std::optional<std::string>> staging_folder_mark();
    DbResult<void> keep_staging_folder_mark(std::string_view mark);
    // The paths that instance rows name below the folder whose path text (without a trailing
    // separator) is given, each once. Settled rows are left out: the files of purged series may
    // be removed by an operator, so they say nothing of which folder holds the recorded ones.
    DbResult<std::vector<std::string>> files_recorded_below(std::string_view folder);

    // status_counts() and last_upload_time() for readers that ask on every request (the control
    // interface), with the same results. On a read-only connection the figures are kept until
    // another connection commits (PRAGMA data_version moves), so the first call after a commit
    // reads afresh; errors_24h, which also moves with the clock, is counted again once it is
    // kClockFigureMaxAge old. A connection's own commits do not move its data_version, so on a
    // writable connection every call reads afresh. Callers hold the DbHandle's lock: of
    // concurrent callers one computes and the others wait for it and take its figures.
    DbResult<StatusCounts> cached_status_counts();
    DbResult<std::optional<std::string>> cached_last_upload_time();
    // The clock that ages the kept figures; tests inject a runtime::ManualClock.
    void set_memo_clock(runtime::TimeSource clock) { memo_clock_ = std::move(clock); }
    // The version that kept reads of this connection are valid for: PRAGMA data_version of a
    // read-only connection (read now, so reads made after it in the same lock hold belong to
    // it); none on a writable connection, which keeps nothing.
    DbResult<std::optional<int64_t>> kept_reads_version();

    // ---- delivery log, results and provenance ----
    DbResult<int64_t> begin_delivery_attempt(int64_t series_id, DeliveryStrategy strategy, std::string_view destination,
                                             std::string_view endpoint, OptText sop_uid);
    DbResult<void> set_delivery_state(int64_t id, DeliveryState state, OptText error, OptText rtstruct_path);
    // Removes an attempt begun that never came to anything while it is still pending (nothing
    // reached its destination, for no one's fault: the RTSTRUCT could not be read for it), so that
    // no record says more than happened; the delivery that tries again begins its own.
    DbResult<void> withdraw_delivery_attempt(int64_t id);
    // The attempt that shows this SOP delivered on this route (destination label and strategy), when
    // one does: a "completed" row when there is one, else the newest "sent_unconfirmed" one, which
    // the destination may hold without having confirmed it.
    DbResult<std::optional<DeliveryLogRecord>> find_delivered_attempt(OptText sop_uid, std::string_view destination,
                                                                      DeliveryStrategy strategy);
    // Whether find_delivered_attempt finds one.
    DbResult<bool> is_already_delivered(OptText sop_uid, std::string_view destination, DeliveryStrategy strategy);
    DbResult<std::vector<DeliveryLogRecord>> list_deliveries(int64_t series_id);
    DbResult<void> record_downloaded_rtstruct(int64_t series_id, std::string_view sop_uid, OptText rtstruct_series_uid);
    DbResult<std::vector<DownloadedRtstruct>> list_downloaded_rtstructs(int64_t series_id);
    DbResult<bool> is_rtstruct_downloaded(std::string_view sop_uid);
    DbResult<void> set_rtstruct_sop_uid(std::string_view series_uid, std::string_view sop_uid);
    DbResult<int64_t> increment_download_attempts(std::string_view series_uid);
    DbResult<int64_t> increment_delivery_attempts(std::string_view series_uid);
    DbResult<void> mark_first_delivery_attempt(std::string_view series_uid);
    // The end of one delivery of a series, written whole in one transaction (or as part of the
    // caller's): the state and its text, with the attempt count or the automatic-delivery stamp
    // that goes with it. The one writer of delivery outcomes: the series delivery, the manual
    // deliveries and the automatic delivery of discovered series all end here.
    DbResult<OutcomeRecorded> record_delivery_outcome(std::string_view series_uid,
                                                      const SeriesDeliveryOutcome& outcome);
    DbResult<void> record_produced_object(std::string_view sop_uid, OptText sop_class_uid, std::string_view origin,
                                          OptText series_uid);
    DbResult<bool> is_own_output(std::string_view sop_uid);
    DbResult<std::vector<SeriesRecord>> list_ready_to_deliver();
    DbResult<std::vector<SeriesRecord>> list_delivery_retry_candidates(int64_t window_secs, int64_t max_attempts);
    DbResult<std::vector<SeriesRecord>> list_rediscovery_candidates(int64_t window_secs, int64_t interval_secs);
    DbResult<void> mark_discovery_checked(std::string_view series_uid);
    DbResult<size_t> expire_delivery_window(int64_t window_secs);

    // ---- recovery, discovery, sync, audit and retention ----
    // (moved to READY_TO_DELIVER, moved to PROCESSING)
    DbResult<std::pair<size_t, size_t>> resume_progressed_ingest_series();
    DbResult<size_t> reset_uploading_series();
    DbResult<size_t> reset_delivering_series();
    // Closes every delivery-log attempt still "pending" as failed ("DELIVERY_REJECTED") with
    // `reason`, stamping its end. Only for the start-up, before any delivery runs: then every
    // pending attempt is one an earlier run left unfinished. Returns how many were closed.
    DbResult<size_t> close_unfinished_deliveries(std::string_view reason);
    DbResult<std::vector<SeriesRecord>> list_ingest_missing_patient_id(int64_t limit);
    // The series the upload recovery takes again (ingest, handed on, no upload id) that have not
    // changed for `older_than_secs`, oldest first, at most 100.
    DbResult<std::vector<SeriesRecord>> list_stale_unuploaded(uint64_t older_than_secs);
    // The UIDs of the series of that same rule whatever their age, oldest first: when the recovery
    // does not run, the start-up hands these to the series tracker, the one pass left that uploads
    // them.
    DbResult<std::vector<std::string>> list_unuploaded_uids();
    // Whether the upload recovery, where it runs, takes the series again once it is stale: the rule
    // of list_stale_unuploaded without its age. False for a series not recorded. Whether the
    // recovery runs at all is the caller's to ask first.
    DbResult<bool> upload_recovery_takes(std::string_view series_uid);
    DbResult<std::vector<SeriesRecord>> list_stale_in_flight(uint64_t older_than_secs);
    DbResult<int64_t> get_or_create_discovered_series(std::string_view series_uid, std::string_view study_uid,
                                                      std::string_view modality, OptText description,
                                                      OptText patient_name, OptText patient_id,
                                                      OptText accession_number, OptText study_date);
    DbResult<bool> study_has_series(std::string_view study_uid);
    // Like study_has_series, but a discovered series still waiting for its first cached RTSTRUCT
    // ("DISCOVERED_EXTERNAL") does not count: such a study is not settled yet.
    DbResult<bool> study_has_settled_series(std::string_view study_uid);
    DbResult<bool> is_job_synced(std::string_view job_id);
    DbResult<void> record_synced_job(std::string_view job_id, std::string_view study_uid, std::string_view status);
    DbResult<void> upsert_cached_rtstruct(int64_t series_id, std::string_view sop_uid, OptText rtstruct_series_uid,
                                          std::string_view cache_path);
    DbResult<std::vector<SeriesRecord>> list_discovered_series(int64_t limit);
    DbResult<std::vector<SeriesRecord>> list_discovered_missing_demographics(int64_t limit);
    DbResult<std::vector<SeriesRecord>> list_auto_delivery_candidates(int64_t limit);
    DbResult<bool> claim_discovered_for_delivery(std::string_view series_uid);
    DbResult<void> mark_auto_delivered(std::string_view series_uid);
    DbResult<void> insert_auto_delivery_audit(const AutoDeliveryAudit& a);
    DbResult<size_t> purge_delivery_log(int64_t days);
    // An operator's retry of a series waiting for its RTSTRUCT: it stays "AWAITING_RTSTRUCT", its
    // error is cleared and its delivery starts anew (attempts, the window's start, the last
    // rediscovery check), its last update an hour back so the retry pass finds it due at once.
    // Its next attempt opens a whole delivery window. Rows changed (0 unless it waits).
    DbResult<size_t> reset_for_redelivery(std::string_view series_uid);
    // An operator's retry of a series whose job completed and whose delivery failed:
    // "READY_TO_DELIVER" with its error cleared and its delivery started anew as above, so it is
    // delivered from the cloud's result again with a whole window and attempts of its own, never
    // expired at once by the window of its earlier attempts.
    DbResult<void> set_back_for_delivery(std::string_view series_uid);

private:
    // Figures of the read-only connection, valid for one data_version.
    struct ReadMemo {
        std::optional<int64_t> data_version;
        std::optional<std::pair<int64_t, std::vector<std::pair<std::string, int64_t>>>> counts;  // total, by state
        std::optional<int64_t> errors_24h;
        runtime::TimePoint errors_counted_at{};
        std::optional<std::optional<std::string>> last_upload;
    };

    explicit Database(Connection c) : conn_(std::move(c)) {}
    // Forgets the kept figures when another connection committed since they were read; false
    // when this connection keeps none (a writable one). Throws DbException.
    bool memo_usable();

    Connection conn_;
    ReadMemo memo_;
    runtime::TimeSource memo_clock_;
};

// The figures of the control interface's status summary, read together.
struct StatusFigures {
    StatusCounts counts;
    std::optional<std::string> last_upload;

    bool operator==(const StatusFigures&) const = default;
};

// A shared handle to one Database behind a mutex: lock it, run one or a few operations, release
// it. Copies share the same connection.
class DbHandle {
public:
    explicit DbHandle(Database db);

    // cached_status_counts() and cached_last_upload_time() under one hold of the lock, shared by
    // the callers that ask at the same time: each caller gets figures read after its call began,
    // and callers arriving while a read runs wait for the next one and all take it, so a crowd
    // of callers takes the lock about twice instead of once each.
    DbResult<StatusFigures> status_figures() const;

    // A kept read: `read` runs under the lock and returns how to render its rows as text, which
    // then runs with no lock held.
    using TextRender = std::function<std::string()>;
    using TextRead = std::function<DbResult<TextRender>(Database&)>;
    // The text that `read` renders, kept under `key` (which must name everything the text
    // depends on besides the database rows) until another connection commits. The version is
    // read in the same lock hold as a fresh read, so a kept text is exactly what a fresh read
    // would give: every commit that finished before the call is in it. Callers asking for the
    // same key at the same version share one read; a failed read reaches only its caller (the
    // others read again). At most kKeptTextsMax texts are kept. On a writable connection every
    // call reads afresh.
    DbResult<std::shared_ptr<const std::string>> kept_text(const std::string& key, const TextRead& read) const;
    // Callers of kept_text waiting for a text another caller is reading or rendering.
    size_t kept_text_waiting() const;

    class Guard {
    public:
        Database& operator*() const { return *db_; }
        Database* operator->() const { return db_; }

    private:
        friend class DbHandle;
        Guard(std::unique_lock<std::mutex> lk, Database* db) : lk_(std::move(lk)), db_(db) {}
        std::unique_lock<std::mutex> lk_;
        Database* db_;
    };

    Guard lock() const;

private:
    // The texts of kept_text, all of one data_version.
    struct KeptTexts {
        struct Entry {
            bool done = false;    // text is set
            bool failed = false;  // its read failed; nobody will set text
            std::shared_ptr<const std::string> text;
        };
        std::mutex mu;
        std::condition_variable cv;
        std::optional<int64_t> version;
        std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries;
        std::deque<std::string> order;  // keys of `entries`, oldest first
        size_t waiting = 0;
    };
    struct Shared {
        explicit Shared(Database d) : db(std::move(d)) {}
        std::mutex mu;
        Database db;
        runtime::SingleFlight<DbResult<StatusFigures>> status_flight;
        KeptTexts kept;
    };
    std::shared_ptr<Shared> s_;
};

// The write handle and, when it could be opened, the read-only one.
struct DbHandles {
    DbHandle write;
    std::optional<DbHandle> read_only;
    // The handle for reads: the read-only one when present, else the write one.
    const DbHandle& for_reads() const { return read_only ? *read_only : write; }
};

}  // namespace dravlin::database

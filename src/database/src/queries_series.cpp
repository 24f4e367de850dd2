// Series and instance queries.

#include <string>
#include <vector>

#include "dravlin/database/database.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"
#include "sql_common.hpp"

namespace dravlin::database {

using detail::count_of;
using detail::query_series;
using detail::select_series;

// Returns nullopt for an unknown UID.
DbResult<std::optional<SeriesRecord>> Database::get_series(std::string_view series_uid) {
    return guarded([&] {
        auto st = conn_.prepare(select_series("WHERE series_uid = ?1"));
        st.bind_all(series_uid);
        return st.query_opt(row_to_series);
    });
}

// The placeholder numbers differ between the two branches. With a state filter, limit and offset
// are ?2 and ?3; without one, they are ?1 and ?2. id DESC keeps pages stable when created_at
// values are equal.
DbResult<std::vector<SeriesRecord>> Database::list_series(OptText state, int64_t limit, int64_t offset) {
    return guarded([&] {
        if (state)
            return query_series(conn_, "WHERE state = ?1 ORDER BY created_at DESC, id DESC LIMIT ?2 OFFSET ?3", *state,
                                limit, offset);
        return query_series(conn_, "ORDER BY created_at DESC, id DESC LIMIT ?1 OFFSET ?2", limit, offset);
    });
}

// The source is series_source::kScp when from_scp is set and kFolder otherwise. State and origin
// are not written here. Returns the new row's id.
DbResult<int64_t> Database::insert_series(const NewSeries& s) {
    return guarded([&] {
        auto st = conn_.prepare_cached(
            "INSERT INTO series (series_uid, study_uid, modality, description, patient_name, patient_id, study_date, "
            "source, source_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        st.bind_all(s.series_uid, s.study_uid, s.modality, s.description, s.patient_name, s.patient_id, s.study_date,
                    s.from_scp ? series_source::kScp : series_source::kFolder, s.source_path);
        st.execute();
        return conn_.last_insert_rowid();
    });
}

// For an existing series only a missing patient identifier is filled in; every other field of s is
// ignored. Found keeps the id and whether patient_id is NULL, which the query reads as 1 or 0.
DbResult<int64_t> Database::get_or_create_series(const NewSeries& s) {
    struct Found {
        int64_t id;
        bool patient_id_missing;
    };
    auto found = guarded([&] {
        auto st = conn_.prepare_cached("SELECT id, patient_id IS NULL FROM series WHERE series_uid = ?1");
        st.bind_all(s.series_uid);
        return st.query_opt([](const Row& r) { return Found{r.i64(0), r.i64(1) != 0}; });
    });
    if (!found) return util::fail(std::move(found).error());
    if (!*found) return insert_series(s);
    const int64_t id = (*found)->id;
    // Only a missing identifier is filled in; with one stored the update would change nothing.
    if (s.patient_id && (*found)->patient_id_missing) {
        auto upd = guarded([&] {
            // The IS NULL guard and COALESCE repeat the check in SQL, so an identifier stored
            // since the select is not overwritten.
            auto st = conn_.prepare_cached(
                "UPDATE series SET patient_id = COALESCE(patient_id, ?2) WHERE id = ?1 AND patient_id IS NULL");
            st.bind_all(id, *s.patient_id);
            st.execute();
        });
        if (!upd) return util::fail(std::move(upd).error());
    }
    return id;
}

// Instances are returned in ingest order.
DbResult<std::vector<InstanceRecord>> Database::list_instances(int64_t series_id) {
    return guarded([&] {
        auto st = conn_.prepare(std::string("SELECT ") + kInstanceColumns +
                                " FROM instances WHERE series_id = ?1 ORDER BY ingested_at");
        st.bind_all(series_id);
        return st.query_map(row_to_instance);
    });
}

// Matches the SOP in any series and at any path.
DbResult<bool> Database::instance_exists(std::string_view sop_uid) {
    return guarded([&] {
        auto st = conn_.prepare_cached("SELECT COUNT(*) FROM instances WHERE sop_uid = ?1");
        st.bind_all(sop_uid);
        return st.query_i64() > 0;
    });
}

// True only when this exact SOP and path pair is recorded.
DbResult<bool> Database::instance_recorded_at(std::string_view sop_uid, std::string_view file_path) {
    return guarded([&] {
        auto st = conn_.prepare_cached("SELECT COUNT(*) FROM instances WHERE sop_uid = ?1 AND file_path = ?2");
        st.bind_all(sop_uid, file_path);
        return st.query_i64() > 0;
    });
}

// Joins the owning series, so the caller also gets its UID and current state. If several rows
// share the SOP, the first row the query yields is taken, and the rest are dropped.
DbResult<std::optional<RecordedInstance>> Database::find_recorded_instance(std::string_view sop_uid) {
    return guarded([&] {
        auto st = conn_.prepare_cached(
            "SELECT i.id, i.series_id, s.series_uid, s.state, i.file_path, i.file_size, i.read_from, i.read_stamp "
            "FROM instances i JOIN series s ON s.id = i.series_id WHERE i.sop_uid = ?1");
        st.bind_all(sop_uid);
        auto rows = st.query_map([](const Row& r) {
            RecordedInstance out;
            out.id = r.i64(0);
            out.series_id = r.i64(1);
            out.series_uid = r.text(2);
            out.series_state = r.text(3);
            out.file_path = r.text(4);
            out.file_size = r.i64(5);
            out.read_from = r.opt_text(6);
            out.read_stamp = r.opt_text(7);
            return out;
        });
        std::optional<RecordedInstance> found;
        if (!rows.empty()) found = std::move(rows.front());
        return found;
    });
}

// Swaps an instance's file and corrects the series' total_bytes by the difference. The series
// update must run first, while instances still holds the old size. Example: old size 1000, new
// 1500 adds 500. Reversed, the subquery would read 1500 and add nothing. read_stamp is
// overwritten; nullopt stores NULL.
DbResult<void> Database::replace_instance_file(int64_t instance_id, std::string_view file_path, int64_t file_size,
                                               const std::optional<std::string>& read_stamp) {
    return guarded([&] {
        std::optional<Transaction> tx;
        // A transaction of its own is opened only in autocommit mode; otherwise both updates join
        // the caller's.
        if (conn_.is_autocommit()) tx.emplace(conn_.transaction());
        {
            auto upd = conn_.prepare_cached(
                "UPDATE series SET total_bytes = total_bytes + ?1 - (SELECT file_size FROM instances WHERE id = ?2), "
                "updated_at = datetime('now') WHERE id = (SELECT series_id FROM instances WHERE id = ?2)");
            upd.bind_all(file_size, instance_id);
            upd.execute();
        }
        {
            auto upd = conn_.prepare_cached(
                "UPDATE instances SET file_path = ?1, file_size = ?2, read_stamp = ?3 WHERE id = ?4");
            upd.bind_all(file_path, file_size, read_stamp, instance_id);
            upd.execute();
        }
        if (tx) tx->commit();
    });
}

// Records one instance and adds one to the series' instance_count and its size to total_bytes.
// Returns the new instance id.
DbResult<int64_t> Database::add_instance(const NewInstance& i) {
    return guarded([&] {
        // One commit for the row and the series counters, so a reader never sees one without the
        // other and a durable write costs one sync instead of two. Inside a caller's transaction
        // the statements simply join it.
        std::optional<Transaction> tx;
        if (conn_.is_autocommit()) tx.emplace(conn_.transaction());
        {
            auto ins = conn_.prepare_cached(
                "INSERT INTO instances (series_id, sop_uid, file_path, file_size, sha256_4kb, read_from, read_stamp) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
            ins.bind_all(i.series_id, i.sop_uid, i.file_path, i.file_size, i.sha256_4kb, i.read_from, i.read_stamp);
            ins.execute();  // a failure rolls the transaction back: nothing of it stays
        }
        // Read immediately after the insert, before the counter update runs another statement.
        const int64_t id = conn_.last_insert_rowid();
        try {
            auto upd = conn_.prepare_cached(
                "UPDATE series SET instance_count = instance_count + 1, total_bytes = total_bytes + ?1, "
                "updated_at = datetime('now') WHERE id = ?2");
            upd.bind_all(i.file_size, i.series_id);
            upd.execute();
        } catch (const DbException&) {
            // The instance row stays when only the counters fail: the file is recorded and will be
            // uploaded; the failure is still reported. (A failure that ended the transaction in
            // SQLite already took the row with it.)
            if (tx && !conn_.is_autocommit()) {
                // The commit is attempted only while the transaction is still open. Its own
                // failure is swallowed so the counter error is the one rethrown.
                try {
                    tx->commit();
                } catch (const DbException&) {
                }
            }
            throw;
        }
        // Returns the id only after the commit succeeds, or at once inside a caller's transaction.
        if (tx) tx->commit();
        return id;
    });
}

// Duplicates are skipped by INSERT OR IGNORE, and only rows actually inserted count toward the
// counters. Example: five records with two already present give inserted 3 and adds the bytes of
// those three. Returns the number inserted.
DbResult<size_t> Database::add_instances_batch(int64_t series_id, std::span<const NewInstance> records) {
    return guarded([&] {
        auto tx = conn_.transaction("BEGIN DEFERRED");
        int64_t inserted = 0;
        int64_t bytes = 0;
        {
            auto st = conn_.prepare_cached(
                "INSERT OR IGNORE INTO instances (series_id, sop_uid, file_path, file_size, sha256_4kb) "
                "VALUES (?1, ?2, ?3, ?4, ?5)");
            for (const NewInstance& r : records) {
                // The cached statement is reset before each rebind so it can run again.
                st.reset();
                st.bind_all(r.series_id, r.sop_uid, r.file_path, r.file_size, r.sha256_4kb);
                int64_t changed = st.execute();
                if (changed > 0) {
                    inserted += changed;
                    bytes += r.file_size;
                }
            }
        }
        // When nothing new was inserted, the series row, including updated_at, is left unchanged.
        if (inserted > 0) {
            auto upd = conn_.prepare(
                "UPDATE series SET instance_count = instance_count + ?1, total_bytes = total_bytes + ?2, "
                "updated_at = datetime('now') WHERE id = ?3");
            upd.bind_all(inserted, bytes, series_id);
            upd.execute();
        }
        tx.commit();
        return count_of(inserted);
    });
}

// Returns the distinct parent folders of the series' files, in order of first appearance by
// instance id. Example: /a/x.dcm, /a/y.dcm and /b/z.dcm give /a and /b. Paths with no parent are
// skipped.
DbResult<std::vector<std::string>> Database::series_source_dirs(std::string_view series_uid) {
    return guarded([&] {
        auto st = conn_.prepare(
            "SELECT instances.file_path FROM instances JOIN series ON instances.series_id = series.id "
            "WHERE series.series_uid = ?1 ORDER BY instances.id");
        st.bind_all(series_uid);
        std::vector<std::string> paths = st.query_map([](const Row& r) { return r.text(0); });
        std::vector<std::string> dirs;
        for (const std::string& p : paths) {
            auto parent = util::path_parent(std::filesystem::path(p));
            if (!parent || parent->empty()) continue;
            std::string text = util::path_text(*parent);
            bool seen = false;
            for (const auto& d : dirs) seen = seen || d == text;
            if (!seen) dirs.push_back(std::move(text));
        }
        return dirs;
    });
}

namespace {
// Binds the value as ?1 and the series UID as ?2.
void update_by_uid(Connection& c, const char* sql, std::string_view value, std::string_view series_uid) {
    auto st = c.prepare(sql);
    st.bind_all(value, series_uid);
    st.execute();
}
}  // namespace

// error_message is replaced outright, so passing nullopt clears it.
DbResult<void> Database::set_series_state(std::string_view series_uid, std::string_view state, OptText error_message) {
    return guarded([&] {
        auto st = conn_.prepare(
            "UPDATE series SET state = ?1, error_message = ?2, updated_at = datetime('now') WHERE series_uid = ?3");
        st.bind_all(state, error_message, series_uid);
        st.execute();
    });
}

namespace {
// Starts the series' cloud record anew with `upload_id` (none: set back to wait for its upload):
// the job it is linked to, if any, is kept among its superseded jobs, and what it holds from that
// job (the job itself, its step and result, the RTSTRUCT found for it, the delivery's attempts and
// stamps) is cleared, none of it belonging to a new upload. One transaction, or the caller's.
void renew_cloud_record(Connection& c, std::string_view series_uid, OptText upload_id) {
    // The job is copied into superseded_jobs before the clear, because the UPDATE nulls
    // cloud_job_id. INSERT OR IGNORE keeps a job from being recorded twice.
    auto body = [&] {
        auto keep = c.prepare_cached(
            "INSERT OR IGNORE INTO superseded_jobs (series_id, job_id) SELECT id, cloud_job_id FROM series "
            "WHERE series_uid = ?1 AND cloud_job_id IS NOT NULL AND cloud_job_id != ''");
        keep.bind_all(series_uid);
        keep.execute();
        auto clear = c.prepare_cached(
            "UPDATE series SET upload_id = ?1, cloud_job_id = NULL, result_url = NULL, substatus = NULL, "
            "rtstruct_sop_uid = NULL, " DRAVLIN_SQL_DELIVERY_ANEW ", updated_at = datetime('now') WHERE series_uid = ?2");
        clear.bind_all(upload_id, series_uid);
        clear.execute();
    };
    // Inside a caller's transaction the two statements join it; otherwise they commit together.
    if (!c.is_autocommit()) return body();
    auto tx = c.transaction();
    body();
    tx.commit();
}
}  // namespace

// Links the new upload and archives any previous job.
DbResult<void> Database::set_upload_id(std::string_view series_uid, std::string_view upload_id) {
    return guarded([&] { renew_cloud_record(conn_, series_uid, upload_id); });
}

// Leaves upload_id NULL. An ingest series in DISCOVERED or STAGED then matches
// kUploadRecoveryTakes.
DbResult<void> Database::clear_cloud_record(std::string_view series_uid) {
    return guarded([&] { renew_cloud_record(conn_, series_uid, std::nullopt); });
}

// Jobs come back in the order they were superseded. An unknown series yields an empty list.
DbResult<std::vector<std::string>> Database::superseded_job_ids(std::string_view series_uid) {
    return guarded([&] {
        auto st = conn_.prepare_cached(
            "SELECT job_id FROM superseded_jobs WHERE series_id = (SELECT id FROM series WHERE series_uid = ?1) "
            "ORDER BY id");
        st.bind_all(series_uid);
        return st.query_map([](const Row& r) { return r.text(0); });
    });
}

// Overwrites the job directly; unlike renew_cloud_record it does not archive the previous job in
// superseded_jobs.
DbResult<void> Database::set_cloud_job_id(std::string_view series_uid, std::string_view job_id) {
    return guarded([&] {
        update_by_uid(conn_, "UPDATE series SET cloud_job_id = ?1, updated_at = datetime('now') WHERE series_uid = ?2",
                      job_id, series_uid);
    });
}

DbResult<void> Database::set_result_url(std::string_view series_uid, std::string_view url) {
    return guarded([&] {
        update_by_uid(conn_, "UPDATE series SET result_url = ?1, updated_at = datetime('now') WHERE series_uid = ?2",
                      url, series_uid);
    });
}

DbResult<void> Database::set_substatus(std::string_view series_uid, std::string_view substatus) {
    return guarded([&] {
        update_by_uid(conn_, "UPDATE series SET substatus = ?1, updated_at = datetime('now') WHERE series_uid = ?2",
                      substatus, series_uid);
    });
}

// A null argument keeps the stored value. A given value overwrites the stored one even when that
// one is already set.
DbResult<void> Database::fill_series_demographics(std::string_view series_uid, OptText patient_name,
                                                  OptText patient_id, OptText study_date, OptText description) {
    return guarded([&] {
        auto st = conn_.prepare(
            "UPDATE series SET patient_name = COALESCE(?1, patient_name), patient_id = COALESCE(?2, patient_id), "
            "study_date = COALESCE(?3, study_date), description = COALESCE(?4, description), "
            "updated_at = datetime('now') WHERE series_uid = ?5");
        st.bind_all(patient_name, patient_id, study_date, description, series_uid);
        st.execute();
    });
}

// Stores 1 or 0 and leaves updated_at unchanged.
DbResult<void> Database::set_delete_after_upload(std::string_view series_uid, bool flag) {
    return guarded([&] {
        auto st = conn_.prepare_cached("UPDATE series SET delete_after_upload = ?1 WHERE series_uid = ?2");
        st.bind_all(flag ? 1 : 0, series_uid);
        st.execute();
    });
}

// A series that is not found reads as false.
DbResult<bool> Database::get_delete_after_upload(std::string_view series_uid) {
    return guarded([&] {
        auto st = conn_.prepare("SELECT delete_after_upload FROM series WHERE series_uid = ?1");
        st.bind_all(series_uid);
        auto v = st.query_opt([](const Row& r) { return r.i64(0); });
        return v.has_value() && *v != 0;
    });
}

namespace {

int64_t count_all_series(Connection& c) { return c.prepare("SELECT COUNT(*) FROM series").query_i64(); }

std::vector<std::pair<std::string, int64_t>> count_by_state(Connection& c) {
    // Groups by state, ordered alphabetically; states with no series do not appear.
    auto by = c.prepare("SELECT state, COUNT(*) FROM series GROUP BY state ORDER BY state ASC");
    return by.query_map([](const Row& r) { return std::pair<std::string, int64_t>(r.text(0), r.i64(1)); });
}

// By the database's own clock.
int64_t count_recent_failures(Connection& c) {
    // Counts failed series whose last update falls within 24 hours of the database's current time.
    return c
        .prepare("SELECT COUNT(*) FROM series WHERE state IN ('UPLOAD_FAILED', 'PROCESSING_FAILED', "
                 "'DELIVERY_FAILED') AND updated_at >= datetime('now', '-24 hours')")
        .query_i64();
}

std::optional<std::string> latest_upload(Connection& c) {
    // Only series currently in UPLOADED count; one that has moved on to a later state no longer
    // does.
    auto st = c.prepare("SELECT updated_at FROM series WHERE state = 'UPLOADED' ORDER BY updated_at DESC LIMIT 1");
    return st.query_opt([](const Row& r) { return r.text(0); });
}

}  // namespace

// Runs all three queries on every call, with no memo.
DbResult<StatusCounts> Database::status_counts() {
    return guarded([&] {
        StatusCounts c;
        c.total = count_all_series(conn_);
        c.by_state = count_by_state(conn_);
        c.errors_24h = count_recent_failures(conn_);
        return c;
    });
}

DbResult<std::optional<std::string>> Database::last_upload_time() {
    return guarded([&] { return latest_upload(conn_); });
}

bool Database::memo_usable() {
    if (!conn_.is_read_only()) {
        memo_ = ReadMemo{};
        return false;
    }
    // Read before the figures, so figures kept under a version are never older than it.
    const int64_t version = conn_.prepare_cached("PRAGMA data_version").query_i64();
    if (memo_.data_version != version) {
        memo_ = ReadMemo{};
        memo_.data_version = version;
    }
    return true;
}

// nullopt means figures are not being kept, because the connection is writable.
DbResult<std::optional<int64_t>> Database::kept_reads_version() {
    return guarded([&]() -> std::optional<int64_t> {
        if (!memo_usable()) return std::nullopt;
        return memo_.data_version;
    });
}

// Totals and per-state counts are kept per data version. The 24-hour failure count depends on the
// time, so it is also refreshed after kClockFigureMaxAge by memo_clock_, even when nothing was
// written.
DbResult<StatusCounts> Database::cached_status_counts() {
    return guarded([&] {
        if (!memo_usable()) {
            return StatusCounts{count_all_series(conn_), count_by_state(conn_), count_recent_failures(conn_)};
        }
        // Totals and per-state counts are computed once per data version and stored as a pair.
        if (!memo_.counts) memo_.counts.emplace(count_all_series(conn_), count_by_state(conn_));
        const runtime::TimePoint now = memo_clock_();
        if (!memo_.errors_24h || now - memo_.errors_counted_at >= kClockFigureMaxAge) {
            memo_.errors_24h = count_recent_failures(conn_);
            memo_.errors_counted_at = now;
        }
        return StatusCounts{memo_.counts->first, memo_.counts->second, *memo_.errors_24h};
    });
}

DbResult<std::optional<std::string>> Database::cached_last_upload_time() {
    return guarded([&] {
        if (!memo_usable()) return latest_upload(conn_);
        // The memo holds an optional around the optional answer, so "no upload yet" is kept too
        // and not queried again.
        if (!memo_.last_upload) memo_.last_upload = latest_upload(conn_);
        return *memo_.last_upload;
    });
}

// For each series in DELIVERED, its instance rows are removed before the series row. Returns the
// number of series removed. Delivery log and RTSTRUCT rows are not touched.
DbResult<size_t> Database::purge_delivered_series() {
    return guarded([&] {
        auto sel = conn_.prepare("SELECT id FROM series WHERE state = 'DELIVERED'");
        std::vector<int64_t> ids = sel.query_map([](const Row& r) { return r.i64(0); });
        for (int64_t id : ids) {
            auto di = conn_.prepare("DELETE FROM instances WHERE series_id = ?1");
            di.bind_all(id);
            di.execute();
            auto ds = conn_.prepare("DELETE FROM series WHERE id = ?1");
            ds.bind_all(id);
            ds.execute();
        }
        return ids.size();
    });
}

// Both flags come from one statement: whether this SOP is recorded at this path, and whether the
// path is among settled files.
DbResult<Database::StagedFileRecord> Database::staged_file_record(std::string_view sop_uid,
                                                                  std::string_view file_path) {
    return guarded([&] {
        auto st = conn_.prepare_cached(
            "SELECT EXISTS (SELECT 1 FROM instances WHERE sop_uid = ?1 AND file_path = ?2), "
            "EXISTS (SELECT 1 FROM settled_files WHERE file_path = ?2)");
        st.bind_all(sop_uid, file_path);
        return st.query_row([](const Row& r) { return StagedFileRecord{r.i64(0) != 0, r.i64(1) != 0}; });
    });
}

// Settling a path twice leaves one row.
DbResult<void> Database::settle_file(std::string_view file_path) {
    return guarded([&] {
        auto st = conn_.prepare_cached("INSERT OR IGNORE INTO settled_files (file_path) VALUES (?1)");
        st.bind_all(file_path);
        st.execute();
    });
}

// Unsettling a path that is not there changes nothing and still succeeds.
DbResult<void> Database::unsettle_file(std::string_view file_path) {
    return guarded([&] {
        auto st = conn_.prepare_cached("DELETE FROM settled_files WHERE file_path = ?1");
        st.bind_all(file_path);
        st.execute();
    });
}

DbResult<std::vector<std::string>> Database::settled_files() {
    return guarded([&] {
        // Returns the paths in no set order.
        return conn_.prepare("SELECT file_path FROM settled_files").query_map([](const Row& r) { return r.text(0); });
    });
}

DbResult<size_t> Database::forget_settled_files(std::span<const std::string> file_paths) {
    return guarded([&] {
        size_t gone = 0;
        // An empty list returns 0 without opening a transaction.
        if (file_paths.empty()) return gone;
        auto tx = conn_.transaction();
        auto st = conn_.prepare("DELETE FROM settled_files WHERE file_path = ?1");
        for (const std::string& path : file_paths) {
            st.reset();
            st.bind_all(path);
            // Paths that are not recorded add 0, so the total counts only rows actually removed.
            gone += static_cast<size_t>(st.execute());
        }
        tx.commit();
        return gone;
    });
}

DbResult<bool> Database::staging_marks_to_take_over() {
    // True while any mark waits in staging_marks_to_take_over.
    return guarded([&] { return conn_.prepare("SELECT COUNT(*) FROM staging_marks_to_take_over").query_i64() > 0; });
}

// BEGIN IMMEDIATE takes the write lock at the start. The settled paths are added and the pending
// marks emptied in one commit, so afterwards staging_marks_to_take_over reports false.
DbResult<void> Database::take_over_staging_marks(std::span<const std::string> settled_paths) {
    return guarded([&] {
        auto tx = conn_.transaction("BEGIN IMMEDIATE");
        auto st = conn_.prepare("INSERT OR IGNORE INTO settled_files (file_path) VALUES (?1)");
        for (const std::string& path : settled_paths) {
            st.reset();
            st.bind_all(path);
            st.execute();
        }
        conn_.execute_batch("DELETE FROM staging_marks_to_take_over");
        tx.commit();
    });
}

DbResult<std::optional<std::string>> Database::staging_folder_mark() {
    return guarded([&] {
        // The mark lives in the single row with id 1; nullopt when none has been kept.
        return conn_.prepare("SELECT mark FROM staging_folder_mark WHERE id = 1").query_opt([](const Row& r) {
            return r.text(0);
        });
    });
}

DbResult<void> Database::keep_staging_folder_mark(std::string_view mark) {
    return guarded([&] {
        // Replaces the mark in row 1, so only one mark is ever held.
        auto st = conn_.prepare("INSERT OR REPLACE INTO staging_folder_mark (id, mark) VALUES (1, ?1)");
        st.bind_all(mark);
        st.execute();
    });
}

DbResult<std::vector<std::string>> Database::files_recorded_below(std::string_view folder) {
    return guarded([&] {
        // Compared as bytes: LIKE would take the folder's own '%' and '_' for patterns.
        auto st = conn_.prepare(
            "SELECT DISTINCT file_path FROM instances WHERE substr(file_path, 1, length(?1)) = ?1");
        // The trailing "/" keeps folder /data/a from matching /data/ab/x.dcm, while /data/a/x.dcm
        // still matches.
        st.bind_all(std::string(folder) + "/");
        return st.query_map([](const Row& r) { return r.text(0); });
    });
}

}  // namespace dravlin::database

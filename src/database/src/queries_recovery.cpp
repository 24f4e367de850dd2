// Restart recovery, stale lists, discovery sync, automatic-delivery audit, redelivery reset and
// retention queries.

#include <string>
#include <vector>

#include "dravlin/database/database.hpp"
#include "sql_common.hpp"

namespace dravlin::database {

using detail::count_of;
using detail::query_series;

namespace {
// Returns the number of rows the statement changed.
int64_t run_update(Connection& c, const char* sql) { return c.prepare(sql).execute(); }

// The relative-time modifier for datetime('now', ?): "-1800 seconds", "-365 days".
std::string ago(uint64_t n, const char* unit) { return "-" + std::to_string(n) + " " + unit; }
}  // namespace

// Returns the pair (moved to READY_TO_DELIVER, moved to PROCESSING). An empty string counts as
// absent, like NULL. A series with an RTSTRUCT goes to delivery even if it also has a job. One
// with neither stays as it was.
DbResult<std::pair<size_t, size_t>> Database::resume_progressed_ingest_series() {
    return guarded([&] {
        int64_t ready = run_update(
            conn_,
            "UPDATE series SET state = 'READY_TO_DELIVER', updated_at = datetime('now') "
            "WHERE origin = 'ingest' AND state IN ('DISCOVERED', 'STAGED', 'UPLOADING', 'UPLOADED') "
            "AND rtstruct_sop_uid IS NOT NULL AND rtstruct_sop_uid != ''");
        // The explicit RTSTRUCT-absent test keeps this statement disjoint from the first, whatever
        // order the two run in.
        int64_t processing = run_update(
            conn_,
            "UPDATE series SET state = 'PROCESSING', updated_at = datetime('now') "
            "WHERE origin = 'ingest' AND state IN ('DISCOVERED', 'STAGED', 'UPLOADING', 'UPLOADED') "
            "AND cloud_job_id IS NOT NULL AND cloud_job_id != '' "
            "AND (rtstruct_sop_uid IS NULL OR rtstruct_sop_uid = '')");
        return std::pair<size_t, size_t>(count_of(ready), count_of(processing));
    });
}

// Only series with no cloud job are set back. Clearing upload_id makes a STAGED ingest series
// match kUploadRecoveryTakes again, so upload recovery picks it up.
DbResult<size_t> Database::reset_uploading_series() {
    return guarded([&] {
        return count_of(run_update(
            conn_,
            "UPDATE series SET state = 'STAGED', upload_id = NULL, error_message = NULL, updated_at = datetime('now') "
            "WHERE state = 'UPLOADING' AND (cloud_job_id IS NULL OR cloud_job_id = '')"));
    });
}

// Order matters: the second statement takes every DELIVERING series that is left. Run first, it
// would also send discovered series to READY_TO_DELIVER instead of DISCOVERED_CACHED, where
// claim_discovered_for_delivery can claim them again.
DbResult<size_t> Database::reset_delivering_series() {
    return guarded([&] {
        int64_t discovered = run_update(
            conn_,
            "UPDATE series SET state = 'DISCOVERED_CACHED', error_message = NULL, updated_at = datetime('now') "
            "WHERE state = 'DELIVERING' AND origin = 'discovered'");
        int64_t others = run_update(
            conn_,
            "UPDATE series SET state = 'READY_TO_DELIVER', error_message = NULL, updated_at = datetime('now') "
            "WHERE state = 'DELIVERING'");
        return count_of(discovered) + count_of(others);
    });
}

namespace {
// The texts of the states an attempt is in before it ends: every state before Delivered whose
// status is "pending". Read from the vocabulary so a state added there is closed too.
std::vector<std::string_view> unfinished_state_texts() {
    // The result can be empty if no state before Delivered has a pending status.
    std::vector<std::string_view> texts;
    // The loop walks the numeric values 0 up to Delivered minus one. It therefore depends on the
    // states being numbered from zero, with every unfinished state placed before Delivered.
    for (uint8_t v = 0; v < static_cast<uint8_t>(DeliveryState::Delivered); ++v) {
        const auto s = static_cast<DeliveryState>(v);
        if (status_text(s) == delivery_status::kPending) texts.push_back(state_text(s));
    }
    return texts;
}
}  // namespace

// Every open attempt is ended as DeliveryRejected. Its error is overwritten with the reason and it
// gets a finish stamp. Returns the number of rows closed.
DbResult<size_t> Database::close_unfinished_deliveries(std::string_view reason) {
    return guarded([&] {
        // By state, not status: the state is indexed and the delivery log is never trimmed, so this
        // reads only the open attempts instead of the whole log under the lock at every start.
        // No new status: a delivery history shows every attempt done or failed, and the reason says why.
        const auto open_states = unfinished_state_texts();
        std::string sql =
            "UPDATE delivery_log SET state = ?1, status = ?2, error = ?3, finished_at = datetime('now'), "
            "updated_at = datetime('now') WHERE state IN (";
        // Placeholders start at ?4 after the three fixed ones. With two open states the text ends
        // "IN (?4, ?5)".
        for (size_t i = 0; i < open_states.size(); ++i) sql += (i ? ", ?" : "?") + std::to_string(i + 4);
        sql += ")";
        auto st = conn_.prepare(sql);
        st.bind_all(state_text(DeliveryState::DeliveryRejected), status_text(DeliveryState::DeliveryRejected), reason);
        // bind_all fills ?1 to ?3, and each open state text is then bound to its own numbered
        // slot.
        for (size_t i = 0; i < open_states.size(); ++i) st.bind(static_cast<int>(i + 4), open_states[i]);
        return count_of(st.execute());
    });
}

// Only ingest series that already hold at least one instance row are listed, in id order, up to
// the limit.
DbResult<std::vector<SeriesRecord>> Database::list_ingest_missing_patient_id(int64_t limit) {
    return guarded([&] {
        return query_series(conn_,
            "WHERE origin = 'ingest' AND patient_id IS NULL "
            "AND EXISTS (SELECT 1 FROM instances WHERE instances.series_id = series.id) "
            "ORDER BY id LIMIT ?1", limit);
    });
}

// The series the upload recovery takes again once they have been left alone long enough: an ingest
// series handed on but not uploaded. Its upload is rebuilt from every instance row then recorded,
// late ones included. Stated once, for the list and for the question about one series; its row
// part, the state aside, once more for a record in hand just below.
constexpr const char* kUploadRecoveryTakes =
    "origin = 'ingest' AND state IN ('DISCOVERED', 'STAGED') AND upload_id IS NULL";

// Repeats the origin and upload_id parts of kUploadRecoveryTakes for a record already in memory.
// The state is not checked here.
bool awaits_first_upload(const SeriesRecord& series) {
    return series.origin == series_origin::kIngest && !series.upload_id;
}

// ago(1800, "seconds") binds "-1800 seconds", so only series untouched for longer than that are
// listed. Oldest first, at most 100.
DbResult<std::vector<SeriesRecord>> Database::list_stale_unuploaded(uint64_t older_than_secs) {
    return guarded([&] {
        return query_series(conn_,
            std::string("WHERE ") + kUploadRecoveryTakes +
                " AND updated_at < datetime('now', ?1) ORDER BY updated_at ASC LIMIT 100",
            ago(older_than_secs, "seconds"));
    });
}

// Returns every matching UID with no limit, ordered by last update with id as a tiebreaker.
DbResult<std::vector<std::string>> Database::list_unuploaded_uids() {
    return guarded([&] {
        auto st = conn_.prepare(std::string("SELECT series_uid FROM series WHERE ") + kUploadRecoveryTakes +
                                " ORDER BY updated_at ASC, id ASC");
        return st.query_map([](const Row& r) { return r.text(0); });
    });
}

// Answers the same condition as the two lists for one series. An unknown UID gives false.
DbResult<bool> Database::upload_recovery_takes(std::string_view series_uid) {
    return guarded([&] {
        auto st = conn_.prepare_cached(std::string("SELECT COUNT(*) FROM series WHERE series_uid = ?1 AND ") +
                                       kUploadRecoveryTakes);
        st.bind_all(series_uid);
        return st.query_i64() > 0;
    });
}

// Covers every in-flight state from STAGED through DELIVERING, of any origin. DISCOVERED is not
// included.
DbResult<std::vector<SeriesRecord>> Database::list_stale_in_flight(uint64_t older_than_secs) {
    return guarded([&] {
        return query_series(conn_,
            "WHERE state IN ('STAGED', 'UPLOADING', 'UPLOADED', 'PROCESSING', 'AWAITING_RTSTRUCT', "
            "'READY_TO_DELIVER', 'DELIVERING') "
            "AND updated_at < datetime('now', ?1) ORDER BY updated_at ASC LIMIT 100", ago(older_than_secs, "seconds"));
    });
}

// An existing row's id is returned with none of its fields updated, even when new values are
// passed. A new row is created as a cloud-sourced, discovered series in state DISCOVERED_EXTERNAL.
DbResult<int64_t> Database::get_or_create_discovered_series(std::string_view series_uid, std::string_view study_uid,
                                                            std::string_view modality, OptText description,
                                                            OptText patient_name, OptText patient_id,
                                                            OptText accession_number, OptText study_date) {
    return guarded([&] {
        auto sel = conn_.prepare("SELECT id FROM series WHERE series_uid = ?1");
        sel.bind_all(series_uid);
        if (auto id = sel.query_opt([](const Row& r) { return r.i64(0); })) return *id;
        auto ins = conn_.prepare(
            "INSERT INTO series (series_uid, study_uid, modality, description, patient_name, study_date, source, "
            "source_path, state, origin, patient_id, accession_number) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'cloud', NULL, 'DISCOVERED_EXTERNAL', 'discovered', ?7, ?8)");
        ins.bind_all(series_uid, study_uid, modality, description, patient_name, study_date, patient_id,
                     accession_number);
        ins.execute();
        return conn_.last_insert_rowid();
    });
}

// Counts series of any origin and state.
DbResult<bool> Database::study_has_series(std::string_view study_uid) {
    return guarded([&] {
        auto st = conn_.prepare("SELECT COUNT(*) FROM series WHERE study_uid = ?1");
        st.bind_all(study_uid);
        return st.query_i64() > 0;
    });
}

// Discovered series still in DISCOVERED_EXTERNAL do not count; any other series of the study does.
DbResult<bool> Database::study_has_settled_series(std::string_view study_uid) {
    return guarded([&] {
        auto st = conn_.prepare(
            "SELECT COUNT(*) FROM series WHERE study_uid = ?1 "
            "AND NOT (origin = 'discovered' AND state = 'DISCOVERED_EXTERNAL')");
        st.bind_all(study_uid);
        return st.query_i64() > 0;
    });
}

DbResult<bool> Database::is_job_synced(std::string_view job_id) {
    return guarded([&] {
        auto st = conn_.prepare("SELECT COUNT(*) FROM synced_jobs WHERE job_id = ?1");
        st.bind_all(job_id);
        return st.query_i64() > 0;
    });
}

// INSERT OR IGNORE: a job recorded again keeps its first status.
DbResult<void> Database::record_synced_job(std::string_view job_id, std::string_view study_uid,
                                           std::string_view status) {
    return guarded([&] {
        auto st = conn_.prepare("INSERT OR IGNORE INTO synced_jobs (job_id, study_uid, status) VALUES (?1, ?2, ?3)");
        st.bind_all(job_id, study_uid, status);
        st.execute();
    });
}

// For a SOP already recorded, only cache_path changes. The series_id and rtstruct_series_uid of
// the first row stay.
DbResult<void> Database::upsert_cached_rtstruct(int64_t series_id, std::string_view sop_uid,
                                                OptText rtstruct_series_uid, std::string_view cache_path) {
    return guarded([&] {
        auto st = conn_.prepare(
            "INSERT INTO downloaded_rtstructs (series_id, sop_uid, rtstruct_series_uid, cache_path) "
            "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(sop_uid) DO UPDATE SET cache_path = excluded.cache_path");
        st.bind_all(series_id, sop_uid, rtstruct_series_uid, cache_path);
        st.execute();
    });
}

// Newest first, with id DESC breaking ties, up to the limit. Series claimed for delivery and
// failed ones are included.
DbResult<std::vector<SeriesRecord>> Database::list_discovered_series(int64_t limit) {
    return guarded([&] {
        return query_series(conn_,
            "WHERE origin = 'discovered' AND state IN ('DISCOVERED_CACHED', 'DELIVERING', 'DELIVERY_FAILED') "
            "ORDER BY created_at DESC, id DESC LIMIT ?1", limit);
    });
}

// DELIVERING is left out, so a series being delivered is not touched. The series is listed when
// either the name or the identifier is missing.
DbResult<std::vector<SeriesRecord>> Database::list_discovered_missing_demographics(int64_t limit) {
    return guarded([&] {
        return query_series(conn_,
            "WHERE origin = 'discovered' AND state IN ('DISCOVERED_CACHED', 'DELIVERY_FAILED') "
            "AND (patient_name IS NULL OR patient_id IS NULL) ORDER BY id LIMIT ?1", limit);
    });
}

// Only cached series with name, identifier and study date present qualify, in id order.
DbResult<std::vector<SeriesRecord>> Database::list_auto_delivery_candidates(int64_t limit) {
    return guarded([&] {
        return query_series(conn_,
            "WHERE origin = 'discovered' AND state = 'DISCOVERED_CACHED' "
            "AND patient_name IS NOT NULL AND patient_id IS NOT NULL AND study_date IS NOT NULL "
            "ORDER BY id LIMIT ?1", limit);
    });
}

// The state test makes the claim a compare-and-set. Of two callers racing for one series, only the
// one whose UPDATE changed the row gets true.
DbResult<bool> Database::claim_discovered_for_delivery(std::string_view series_uid) {
    return guarded([&] {
        auto st = conn_.prepare(
            "UPDATE series SET state = 'DELIVERING', updated_at = datetime('now') "
            "WHERE series_uid = ?1 AND origin = 'discovered' AND state = 'DISCOVERED_CACHED'");
        st.bind_all(series_uid);
        return st.execute() == 1;
    });
}

// Each call overwrites the stamp with the current time.
DbResult<void> Database::mark_auto_delivered(std::string_view series_uid) {
    return guarded([&] {
        auto st = conn_.prepare("UPDATE series SET auto_delivered_at = datetime('now') WHERE series_uid = ?1");
        st.bind_all(series_uid);
        st.execute();
    });
}

DbResult<void> Database::insert_auto_delivery_audit(const AutoDeliveryAudit& a) {
    return guarded([&] {
        auto st = conn_.prepare(
            "INSERT INTO auto_delivery_audit (series_id, patient_id, patient_name, study_uid, series_uid, "
            "destinations, result, delivered_sops, attempted_sops, error) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        st.bind_all(a.series_id, a.patient_id, a.patient_name, a.study_uid, a.series_uid, a.destinations, a.result,
                    a.delivered_sops, a.attempted_sops, a.error);
        st.execute();
    });
}

// With days = 30 the modifier is "-30 days", and rows whose attempt started earlier than that are
// removed. Returns the count removed.
DbResult<size_t> Database::purge_delivery_log(int64_t days) {
    return guarded([&] {
        auto st = conn_.prepare("DELETE FROM delivery_log WHERE started_at < datetime('now', ?1)");
        st.bind_all("-" + std::to_string(days) + " days");
        return count_of(st.execute());
    });
}

// Only an AWAITING_RTSTRUCT series is reset; any other returns 0. Putting updated_at an hour back
// puts the series ahead in lists ordered by updated_at ascending. It also makes the series look an
// hour older to list_stale_in_flight.
DbResult<size_t> Database::reset_for_redelivery(std::string_view series_uid) {
    return guarded([&] {
        auto st = conn_.prepare(
            "UPDATE series SET " DRAVLIN_SQL_DELIVERY_ANEW ", error_message = NULL, "
            "updated_at = datetime('now', '-1 hour') "
            "WHERE series_uid = ?1 AND state = 'AWAITING_RTSTRUCT'");
        st.bind_all(series_uid);
        return count_of(st.execute());
    });
}

// Applies to a series in any state and clears its error.
DbResult<void> Database::set_back_for_delivery(std::string_view series_uid) {
    return guarded([&] {
        auto st = conn_.prepare(
            "UPDATE series SET state = 'READY_TO_DELIVER', error_message = NULL, " DRAVLIN_SQL_DELIVERY_ANEW ", "
            "updated_at = datetime('now') WHERE series_uid = ?1");
        st.bind_all(series_uid);
        st.execute();
    });
}

}  // namespace dravlin::database

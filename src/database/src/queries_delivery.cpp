// Delivery-log, result and provenance queries, and the delivery manager's candidate lists.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "dravlin/database/database.hpp"
#include "sql_common.hpp"

namespace dravlin::database {

using detail::count_of;
using detail::query_series;

// origin = 'ingest' without letting the planner pick idx_series_origin: nearly every series is
// an ingest one, so that index reads the whole table, while the state index finds the few series
// in the wanted states. The unary plus changes nothing in the comparison (both sides are text).
#define DRAVLIN_INGEST_NO_INDEX "+origin = 'ingest'"

namespace {

// "-N seconds" for datetime('now', ?): the earliest stamp whose age is below `window_secs`, rounded
// down to the second, so the range never admits less than the exact age test. The window is held
// between zero and a thousand years, inside the dates SQLite can form; either bound only widens
// the range.
std::string window_range_modifier(int64_t window_secs) {
    // The upper bound is a thousand years of 366 days, 31,622,400,000 seconds. For example, a
    // window of 3600 gives "-3600 seconds", a negative window gives "-0 seconds", and anything
    // larger than the bound gives "-31622400000 seconds".
    constexpr int64_t kMaxRangeSecs = int64_t(1000) * 366 * 86400;
    return "-" + std::to_string(std::clamp<int64_t>(window_secs, 0, kMaxRangeSecs)) + " seconds";
}

}  // namespace

// Age of a stamp in seconds, computed in SQL. 'now' is known to the millisecond, and the day
// fraction carries a rounding error below that: rounded to the millisecond, a stamp exactly at a
// window's end reads as the window's length, not a hair less, so it is expired rather than retried.
#define DRAVLIN_AGE_SECS(col) "round((julianday('now') - julianday(" col ")) * 86400.0, 3)"

// Attempts are numbered per SOP, destination and strategy, not per series, so one series can hold
// several independent counters. The first attempt for a triple gets 1 because MAX over no rows is
// NULL and COALESCE turns it into 0. The method returns the new row's id, which set_delivery_state
// and withdraw_delivery_attempt take.
DbResult<int64_t> Database::begin_delivery_attempt(int64_t series_id, DeliveryStrategy strategy,
                                                   std::string_view destination, std::string_view endpoint,
                                                   OptText sop_uid) {
    return guarded([&] {
        // "IS" rather than "=" lets an absent SOP UID match earlier rows whose sop_uid is NULL. A
        // plain "=" never matches NULL, so every attempt without a SOP would then be numbered 1.
        auto next = conn_.prepare(
            "SELECT COALESCE(MAX(attempt_no), 0) + 1 FROM delivery_log "
            "WHERE sop_uid IS ?1 AND destination = ?2 AND strategy = ?3");
        // The strategy is bound through the same strategy_text as in the insert below, so the
        // count reads exactly the rows this method writes.
        next.bind_all(sop_uid, destination, strategy_text(strategy));
        int64_t attempt = next.query_i64();
        auto ins = conn_.prepare(
            "INSERT INTO delivery_log (series_id, delivery_type, destination, sop_uid, strategy, state, attempt_no, "
            "endpoint, status, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, datetime('now'))");
        // Each new row starts as DeliveryPending with status kPending. withdraw_delivery_attempt
        // can remove it only while that status still stands.
        ins.bind_all(series_id, delivery_type_of(strategy), destination, sop_uid, strategy_text(strategy),
                     state_text(DeliveryState::DeliveryPending), attempt, endpoint, delivery_status::kPending);
        ins.execute();
        return conn_.last_insert_rowid();
    });
}

// Both state and status are derived from the one DeliveryState, so they cannot disagree. A null
// error or rtstruct_path keeps the stored value through COALESCE. finished_at is stamped only for
// a final state; a non-final update leaves it as it was.
DbResult<void> Database::set_delivery_state(int64_t id, DeliveryState state, OptText error, OptText rtstruct_path) {
    return guarded([&] {
        auto st = conn_.prepare(
            "UPDATE delivery_log SET state = ?1, status = ?2, error = COALESCE(?3, error), "
            "rtstruct_path = COALESCE(?4, rtstruct_path), "
            "finished_at = CASE WHEN ?5 = 1 THEN datetime('now') ELSE finished_at END, "
            "updated_at = datetime('now') WHERE id = ?6");
        // ?5 is 1 only when is_final(state) holds, which selects the CASE branch that stamps
        // finished_at.
        st.bind_all(state_text(state), status_text(state), error, rtstruct_path, is_final(state) ? 1 : 0, id);
        st.execute();
    });
}

// Only a row still in status kPending is removed. Once set_delivery_state has moved an attempt on,
// this matches no row and still succeeds, so a finished attempt stays in the history.
DbResult<void> Database::withdraw_delivery_attempt(int64_t id) {
    return guarded([&] {
        auto st = conn_.prepare("DELETE FROM delivery_log WHERE id = ?1 AND status = ?2");
        st.bind_all(id, delivery_status::kPending);
        st.execute();
    });
}

// A null SOP UID matches rows with a null sop_uid, through IS. "status = ?4" is 1 for completed
// rows, so those sort first and the newest id wins among equals. With id 5 completed and id 9
// sent-unconfirmed, id 5 is returned.
DbResult<std::optional<DeliveryLogRecord>> Database::find_delivered_attempt(OptText sop_uid,
                                                                          std::string_view destination,
                                                                          DeliveryStrategy strategy) {
    return guarded([&] {
        // A confirmed row outweighs an unconfirmed one: the destination is known to hold the SOP.
        auto st = conn_.prepare(std::string("SELECT ") + kDeliveryLogColumns +
                                " FROM delivery_log WHERE sop_uid IS ?1 AND destination = ?2 AND strategy = ?3 "
                                "AND status IN (?4, ?5) ORDER BY status = ?4 DESC, id DESC LIMIT 1");
        st.bind_all(sop_uid, destination, strategy_text(strategy), delivery_status::kCompleted,
                    delivery_status::kSentUnconfirmed);
        // Returns nullopt when no completed or sent-unconfirmed row exists for the triple.
        return st.query_opt(row_to_delivery_log);
    });
}

// An unconfirmed send counts as delivered here, exactly as in find_delivered_attempt. A database
// error is passed on rather than read as "not delivered".
DbResult<bool> Database::is_already_delivered(OptText sop_uid, std::string_view destination,
                                              DeliveryStrategy strategy) {
    auto found = find_delivered_attempt(sop_uid, destination, strategy);
    if (!found) return util::fail(std::move(found).error());
    return found->has_value();
}

// Newest attempts come first; id DESC orders rows that share a started_at value.
DbResult<std::vector<DeliveryLogRecord>> Database::list_deliveries(int64_t series_id) {
    return guarded([&] {
        auto st = conn_.prepare(std::string("SELECT ") + kDeliveryLogColumns +
                                " FROM delivery_log WHERE series_id = ?1 ORDER BY started_at DESC, id DESC");
        st.bind_all(series_id);
        return st.query_map(row_to_delivery_log);
    });
}

// The INSERT OR IGNORE silently keeps the first row for a SOP, since sop_uid is unique
// (upsert_cached_rtstruct relies on that through ON CONFLICT(sop_uid)). No cache_path is written
// here.
DbResult<void> Database::record_downloaded_rtstruct(int64_t series_id, std::string_view sop_uid,
                                                    OptText rtstruct_series_uid) {
    return guarded([&] {
        auto st = conn_.prepare(
            "INSERT OR IGNORE INTO downloaded_rtstructs (series_id, sop_uid, rtstruct_series_uid) VALUES (?1, ?2, ?3)");
        st.bind_all(series_id, sop_uid, rtstruct_series_uid);
        st.execute();
    });
}

// Rows come in insertion order. cache_path is set only by upsert_cached_rtstruct, not by
// record_downloaded_rtstruct.
DbResult<std::vector<DownloadedRtstruct>> Database::list_downloaded_rtstructs(int64_t series_id) {
    return guarded([&] {
        auto st = conn_.prepare(
            "SELECT sop_uid, rtstruct_series_uid, cache_path FROM downloaded_rtstructs WHERE series_id = ?1 "
            "ORDER BY id");
        st.bind_all(series_id);
        return st.query_map(row_to_downloaded_rtstruct);
    });
}

// Checks the SOP across all series, not only one.
DbResult<bool> Database::is_rtstruct_downloaded(std::string_view sop_uid) {
    return guarded([&] {
        auto st = conn_.prepare("SELECT COUNT(*) FROM downloaded_rtstructs WHERE sop_uid = ?1");
        st.bind_all(sop_uid);
        return st.query_i64() > 0;
    });
}

// An unknown series UID changes no row and reports no error. A non-empty rtstruct_sop_uid is what
// resume_progressed_ingest_series uses to move a series to READY_TO_DELIVER.
DbResult<void> Database::set_rtstruct_sop_uid(std::string_view series_uid, std::string_view sop_uid) {
    return guarded([&] {
        auto st = conn_.prepare(
            "UPDATE series SET rtstruct_sop_uid = ?1, updated_at = datetime('now') WHERE series_uid = ?2");
        st.bind_all(sop_uid, series_uid);
        st.execute();
    });
}

namespace {
// Runs the increment, then reads the column back with the same UID. The caller therefore gets the
// value after the increment, on the same connection and inside any transaction the caller holds.
int64_t increment_counter(Connection& c, const char* update_sql, const char* select_sql, std::string_view uid) {
    auto upd = c.prepare(update_sql);
    upd.bind_all(uid);
    upd.execute();
    auto sel = c.prepare(select_sql);
    sel.bind_all(uid);
    return sel.query_i64();
}
}  // namespace

// Returns the count after the increment; a series at 0 yields 1.
DbResult<int64_t> Database::increment_download_attempts(std::string_view series_uid) {
    return guarded([&] {
        return increment_counter(conn_,
                                 "UPDATE series SET download_attempts = download_attempts + 1, "
                                 "updated_at = datetime('now') WHERE series_uid = ?1",
                                 "SELECT download_attempts FROM series WHERE series_uid = ?1", series_uid);
    });
}

// This counter is compared against max_attempts in list_delivery_retry_candidates. With a maximum
// of 3, a series whose count reaches 3 drops out of that list.
DbResult<int64_t> Database::increment_delivery_attempts(std::string_view series_uid) {
    return guarded([&] {
        return increment_counter(conn_,
                                 "UPDATE series SET delivery_attempts = delivery_attempts + 1, "
                                 "updated_at = datetime('now') WHERE series_uid = ?1",
                                 "SELECT delivery_attempts FROM series WHERE series_uid = ?1", series_uid);
    });
}

// The IS NULL guard keeps the first stamp, so later calls leave it unchanged. The retry,
// rediscovery and expiry windows all measure their age from this stamp.
DbResult<void> Database::mark_first_delivery_attempt(std::string_view series_uid) {
    return guarded([&] {
        auto st = conn_.prepare(
            "UPDATE series SET first_delivery_attempt_at = datetime('now') "
            "WHERE series_uid = ?1 AND first_delivery_attempt_at IS NULL");
        st.bind_all(series_uid);
        st.execute();
    });
}

// Maps the outcome to a series state and writes the state, the attempt counter and the
// auto-delivered stamp as one unit. A Failed outcome with keep_block leaves a series in a
// delivery-blocked state untouched and reports KeptBlocked.
DbResult<OutcomeRecorded> Database::record_delivery_outcome(std::string_view series_uid,
                                                            const SeriesDeliveryOutcome& outcome) {
    using Kind = SeriesDeliveryOutcome::Kind;
    auto write = [&]() -> DbResult<OutcomeRecorded> {
        // keep_block is consulted only for Failed outcomes; delivered outcomes always overwrite
        // the state.
        if (outcome.kind == Kind::Failed && outcome.keep_block) {
            auto state = guarded([&] {
                auto st = conn_.prepare("SELECT state FROM series WHERE series_uid = ?1");
                st.bind_all(series_uid);
                return st.query_opt([](const Row& r) { return r.text(0); });
            });
            if (!state) return util::fail(std::move(state).error());
            // A series that is not found reads as not blocked and falls through to the writes.
            // set_series_state then matches no row.
            if (*state && series_state::is_delivery_blocked(**state)) return OutcomeRecorded::KeptBlocked;
        }
        // Any kind other than Delivered and DeliveredUnconfirmed maps to DELIVERY_FAILED.
        const std::string_view state = outcome.kind == Kind::Delivered              ? series_state::kDelivered
                                       : outcome.kind == Kind::DeliveredUnconfirmed ? series_state::kDeliveredUnconfirmed
                                                                                    : series_state::kDeliveryFailed;
        // A plain Delivered passes no text. set_series_state writes error_message without
        // COALESCE, so this clears any earlier error.
        const OptText text = outcome.kind == Kind::Delivered ? OptText() : OptText(outcome.text);
        if (auto r = set_series_state(series_uid, state, text); !r) return util::fail(std::move(r).error());
        if (outcome.kind == Kind::Failed)
            if (auto r = increment_delivery_attempts(series_uid); !r) return util::fail(std::move(r).error());
        if (outcome.kind != Kind::Failed && outcome.auto_delivered)
            if (auto r = mark_auto_delivered(series_uid); !r) return util::fail(std::move(r).error());
        return OutcomeRecorded::Written;
    };
    // Inside a caller's transaction the writes simply join it.
    if (in_transaction()) return write();
    if (auto r = begin_transaction(); !r) return util::fail(std::move(r).error());
    auto written = write();
    // Rolling back drops partial writes, such as a state written before the counter failed. The
    // rollback's own result is ignored and the first error is returned.
    if (!written) {
        rollback_transaction();
        return written;
    }
    // A failed commit is reported even though every write succeeded.
    if (auto r = commit_transaction(); !r) return util::fail(std::move(r).error());
    return written;
}

// INSERT OR IGNORE keeps the first record for a SOP. is_own_output reads this table.
DbResult<void> Database::record_produced_object(std::string_view sop_uid, OptText sop_class_uid,
                                                std::string_view origin, OptText series_uid) {
    return guarded([&] {
        auto st = conn_.prepare(
            "INSERT OR IGNORE INTO produced_objects (sop_uid, sop_class_uid, origin, series_uid) "
            "VALUES (?1, ?2, ?3, ?4)");
        st.bind_all(sop_uid, sop_class_uid, origin, series_uid);
        st.execute();
    });
}

// Returns true when the SOP is either a downloaded RTSTRUCT or an object recorded as produced. One
// cached statement answers both questions.
DbResult<bool> Database::is_own_output(std::string_view sop_uid) {
    return guarded([&] {
        auto st = conn_.prepare_cached(
            "SELECT EXISTS(SELECT 1 FROM downloaded_rtstructs WHERE sop_uid = ?1) "
            "OR EXISTS(SELECT 1 FROM produced_objects WHERE sop_uid = ?1)");
        st.bind_all(sop_uid);
        return st.query_i64() != 0;
    });
}

// Newest series first, at most 100 per call. The macro keeps the origin index out of the plan.
DbResult<std::vector<SeriesRecord>> Database::list_ready_to_deliver() {
    return guarded([&] {
        return query_series(conn_,
            "WHERE state = 'READY_TO_DELIVER' AND " DRAVLIN_INGEST_NO_INDEX " ORDER BY created_at DESC, id DESC LIMIT 100");
    });
}

// The window and attempt limits are bound as ?1 and ?2. A series never attempted always qualifies
// on age. With a window of 3600, a first attempt 3599 s old qualifies, while one 3600 s old fails
// "< ?1" and is instead caught by the ">=" in expire_delivery_window. Least recently touched
// series come first, at most 20.
DbResult<std::vector<SeriesRecord>> Database::list_delivery_retry_candidates(int64_t window_secs,
                                                                              int64_t max_attempts) {
    return guarded([&] {
        return query_series(conn_,
            "WHERE state IN ('AWAITING_RTSTRUCT', 'DELIVERY_FAILED') AND " DRAVLIN_INGEST_NO_INDEX " "
            "AND (first_delivery_attempt_at IS NULL OR " DRAVLIN_AGE_SECS("first_delivery_attempt_at") " < ?1) "
            "AND delivery_attempts < ?2 "
            "ORDER BY updated_at ASC LIMIT 20", window_secs, max_attempts);
    });
}

// A series never checked has last_discovery_check_at NULL. COALESCE turns that into '', which
// sorts before any stamp, so such series come first. ?3 is window_range_modifier(window_secs), so
// a window of 86400 binds "-86400 seconds".
DbResult<std::vector<SeriesRecord>> Database::list_rediscovery_candidates(int64_t window_secs,
                                                                           int64_t interval_secs) {
    return guarded([&] {
        return query_series(conn_,
            "WHERE origin = 'ingest' AND state IN ('DELIVERED', 'AWAITING_RTSTRUCT') "
            "AND first_delivery_attempt_at IS NOT NULL "
            "AND " DRAVLIN_AGE_SECS("first_delivery_attempt_at") " < ?1 "
            // The same window as a range on the stamp, so the search by origin, state and window
            // start reads only the series inside it; the exact test above still decides.
            "AND first_delivery_attempt_at >= datetime('now', ?3) "
            "AND (last_discovery_check_at IS NULL OR " DRAVLIN_AGE_SECS("last_discovery_check_at") " >= ?2) "
            "ORDER BY COALESCE(last_discovery_check_at, '') ASC LIMIT 10",
            window_secs, interval_secs, window_range_modifier(window_secs));
    });
}

// Restarts the interval that list_rediscovery_candidates compares against ?2.
DbResult<void> Database::mark_discovery_checked(std::string_view series_uid) {
    return guarded([&] {
        auto st = conn_.prepare("UPDATE series SET last_discovery_check_at = datetime('now') WHERE series_uid = ?1");
        st.bind_all(series_uid);
        st.execute();
    });
}

// Only AWAITING_RTSTRUCT series with a first-attempt stamp expire. The ">=" is the exact
// complement of the "<" in the retry list, so no series falls between the two. delivery_attempts
// is not increased. Returns the number of series moved.
DbResult<size_t> Database::expire_delivery_window(int64_t window_secs) {
    return guarded([&] {
        auto st = conn_.prepare(
            "UPDATE series SET state = 'DELIVERY_FAILED', "
            "error_message = 'No RTSTRUCT became available within the delivery window', "
            "updated_at = datetime('now') "
            "WHERE state = 'AWAITING_RTSTRUCT' AND first_delivery_attempt_at IS NOT NULL "
            "AND " DRAVLIN_AGE_SECS("first_delivery_attempt_at") " >= ?1");
        st.bind_all(window_secs);
        return count_of(st.execute());
    });
}

#undef DRAVLIN_AGE_SECS
#undef DRAVLIN_INGEST_NO_INDEX

}  // namespace dravlin::database

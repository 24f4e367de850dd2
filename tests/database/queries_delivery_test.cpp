/*
 * Exercises the delivery queries of the database layer against the SQLite connection held by the
 * DbTest fixture. Covered are delivery-log attempts and their states, the "already delivered"
 * lookups, downloaded-RTSTRUCT and produced-object provenance, series counters and timestamps, the
 * delivery-outcome write and its pure decision rule, and the candidate lists for delivery, retry,
 * expiry and rediscovery. Each test seeds rows with the fixture helpers (add_series, raw_series,
 * exec), calls a Database method through ok() to get its value, and reads rows back through
 * series() or log_row(). Some tests reach into SQLite directly (commit hook, statement trace,
 * EXPLAIN QUERY PLAN) to check commit counts and index use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sqlite3.h>

#include "dravlin/database/database.hpp"
#include "test_support.hpp"

namespace dravlin::database {
namespace {

using namespace dravlin::database::testing;
using Strings = std::vector<std::string>;
using S = DeliveryStrategy;

class DeliveryQueries : public DbTest {
protected:
    // Reads one delivery_log row with the library's own column list and row mapper, so the test
    // sees exactly what the library's readers see. Any error result from guarded is thrown, which
    // lets call sites chain a field access on the returned record.
    DeliveryLogRecord log_row(int64_t id) {
        auto st = guarded([&] {
            auto q = db.connection().prepare(std::string("SELECT ") + kDeliveryLogColumns +
                                             " FROM delivery_log WHERE id = ?1");
            q.bind_all(id);
            return q.query_row(row_to_delivery_log);
        });
        if (!st) throw std::runtime_error(st.error().display());
        return *st;
    }
};

// attempt_no counts earlier attempts with the same SOP, destination and strategy, not the same
// series. In the table below, the three GenericFolder/"out"/"rt1" rows get 1, 2, 3 even though the
// second belongs to s2. The two DicomScu/"PACS" rows with no SOP get 1, 2, while "rt1" on that
// route starts again at 1.
TEST_F(DeliveryQueries, AttemptNumbersCountPerObjectDestinationAndStrategy) {
    int64_t s1 = add_series("1.1");
    int64_t s2 = add_series("1.2");
    struct Step {
        int64_t series;
        S strategy;
        const char* destination;
        std::optional<std::string> sop;
        int64_t expected_attempt;
    };
    const Step steps[] = {
        {s1, S::GenericFolder, "out", "rt1", 1},
        {s2, S::GenericFolder, "out", "rt1", 2},   // another series, same triple
        {s1, S::SourceFolder, "out", "rt1", 1},    // another route
        {s1, S::GenericFolder, "other", "rt1", 1}, // another destination
        {s1, S::DicomScu, "PACS", std::nullopt, 1},
        {s2, S::DicomScu, "PACS", std::nullopt, 2},  // NULL matches NULL
        {s1, S::DicomScu, "PACS", "rt1", 1},
        {s1, S::GenericFolder, "out", "rt1", 3},
    };
    for (const Step& st : steps) {
        // Every attempt starts as DELIVERY_PENDING/pending, with no finish time and updated_at
        // equal to started_at.
        int64_t id = ok(db.begin_delivery_attempt(st.series, st.strategy, st.destination, "/norm/endpoint", st.sop));
        DeliveryLogRecord r = log_row(id);
        // Labels any failing expectation with the step's strategy and destination.
        SCOPED_TRACE(std::string(strategy_text(st.strategy)) + " " + st.destination);
        EXPECT_EQ(r.attempt_no, st.expected_attempt);
        EXPECT_EQ(r.series_id, st.series);
        EXPECT_EQ(r.sop_uid, st.sop);
        EXPECT_EQ(r.strategy, std::string(strategy_text(st.strategy)));
        EXPECT_EQ(r.delivery_type, std::string(delivery_type_of(st.strategy)));
        EXPECT_EQ(r.state, "DELIVERY_PENDING");
        EXPECT_EQ(r.status, "pending");
        EXPECT_EQ(r.endpoint, "/norm/endpoint");
        EXPECT_EQ(r.finished_at, std::nullopt);
        EXPECT_EQ(r.updated_at, r.started_at);
    }
    // Elekta routes carry their own delivery type.
    EXPECT_EQ(log_row(ok(db.begin_delivery_attempt(s1, S::ElektaDicomService, "M", "h:1", "x"))).delivery_type, "scu");
    EXPECT_EQ(log_row(ok(db.begin_delivery_attempt(s1, S::ElektaIndexedFolder, "M", "/p", "x"))).delivery_type, "folder");
}

TEST_F(DeliveryQueries, StateUpdatesAndAlreadyDelivered) {
    int64_t s1 = add_series("1.1");
    int64_t id = ok(db.begin_delivery_attempt(s1, S::DicomScu, "PACS", "h:104", "rt"));
    // A pending attempt does not count as delivered.
    EXPECT_FALSE(ok(db.is_already_delivered("rt", "PACS", S::DicomScu)));

    // A rejection maps to status "failed", stores the error and path, and sets finished_at. It
    // still is not a delivery.
    ok(db.set_delivery_state(id, DeliveryState::DeliveryRejected, "association refused", "/tmp/rt.dcm"));
    DeliveryLogRecord r = log_row(id);
    EXPECT_EQ(r.state, "DELIVERY_REJECTED");
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error, "association refused");
    EXPECT_NE(r.finished_at, std::nullopt);
    EXPECT_FALSE(ok(db.is_already_delivered("rt", "PACS", S::DicomScu)));

    // finished_at is cleared by hand so the next step can show that DeliverySent does not set it.
    exec(db, "UPDATE delivery_log SET finished_at = NULL");
    // Passing nullopt for error and path leaves the stored values in place rather than clearing
    // them, as the checks on error and rtstruct_path below show.
    ok(db.set_delivery_state(id, DeliveryState::DeliverySent, std::nullopt, std::nullopt));
    r = log_row(id);
    EXPECT_EQ(r.state, "DELIVERY_SENT");
    EXPECT_EQ(r.status, "pending");
    EXPECT_EQ(r.finished_at, std::nullopt);
    EXPECT_EQ(r.error, "association refused");
    EXPECT_EQ(r.rtstruct_path, "/tmp/rt.dcm");

    // Delivered maps to "completed" and sets finished_at. is_already_delivered then matches only
    // the exact SOP, destination and strategy; a missing SOP does not match "rt".
    ok(db.set_delivery_state(id, DeliveryState::Delivered, std::nullopt, std::nullopt));
    r = log_row(id);
    EXPECT_EQ(r.status, "completed");
    EXPECT_EQ(r.rtstruct_path, "/tmp/rt.dcm");
    EXPECT_NE(r.finished_at, std::nullopt);
    EXPECT_TRUE(ok(db.is_already_delivered("rt", "PACS", S::DicomScu)));
    EXPECT_FALSE(ok(db.is_already_delivered("rt", "PACS", S::ElektaDicomService)));
    EXPECT_FALSE(ok(db.is_already_delivered("rt", "OTHER", S::DicomScu)));
    EXPECT_FALSE(ok(db.is_already_delivered(std::nullopt, "PACS", S::DicomScu)));

    // A sent-but-unconfirmed attempt gets status "sent_unconfirmed", yet it counts as delivered.
    // Here a missing SOP also matches a stored NULL one.
    int64_t unconfirmed = ok(db.begin_delivery_attempt(s1, S::GenericFolder, "out", "/o", std::nullopt));
    ok(db.set_delivery_state(unconfirmed, DeliveryState::DeliverySentUnconfirmed, "no reply", std::nullopt));
    EXPECT_EQ(log_row(unconfirmed).status, "sent_unconfirmed");
    EXPECT_TRUE(ok(db.is_already_delivered(std::nullopt, "out", S::GenericFolder)));

    // Setting the state of an id with no row returns success.
    ok(db.set_delivery_state(999, DeliveryState::Delivered, std::nullopt, std::nullopt));  // no row: fine

    // Newest first, by start then id.
    exec(db, "UPDATE delivery_log SET started_at = '2026-01-01 00:00:00' WHERE id = " + std::to_string(id));
    // After id's start time is rewritten, s1's two attempts list with unconfirmed first. An
    // unknown series gives an empty list, not an error.
    auto list = ok(db.list_deliveries(s1));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, unconfirmed);
    EXPECT_EQ(list[1].id, id);
    EXPECT_TRUE(ok(db.list_deliveries(424242)).empty());
}

// The row a skip goes by: what the destination confirmed outweighs what it may hold.
TEST_F(DeliveryQueries, TheDeliveredAttemptIsAConfirmedOneWhenThereIsOneElseTheNewestUnconfirmed) {
    // find_delivered_attempt returns the record a skip decision rests on, ranking confirmed
    // attempts above unconfirmed ones.
    int64_t s1 = add_series("1.1");
    // Each call adds one attempt on the same route (strategy DicomScu, label "PACS", SOP "rt") and
    // moves it to the given state, with an optional error text.
    auto attempt = [&](DeliveryState state, const char* error) {
        int64_t id = ok(db.begin_delivery_attempt(s1, S::DicomScu, "PACS", "PACS", "rt"));
        ok(db.set_delivery_state(id, state, error ? OptText(error) : std::nullopt, std::nullopt));
        return id;
    };
    auto found = [&] { return ok(db.find_delivered_attempt("rt", "PACS", S::DicomScu)); };

    // Neither a rejected attempt nor one left pending is a delivered attempt.
    EXPECT_EQ(found(), std::nullopt);
    attempt(DeliveryState::DeliveryRejected, "refused");
    ok(db.begin_delivery_attempt(s1, S::DicomScu, "PACS", "PACS", "rt"));  // left pending
    EXPECT_EQ(found(), std::nullopt);

    attempt(DeliveryState::DeliverySentUnconfirmed, "first");
    // Of two unconfirmed attempts, the later one is returned, shown by its error text "second".
    const int64_t newest_unconfirmed = attempt(DeliveryState::DeliverySentUnconfirmed, "second");
    ASSERT_TRUE(found());
    EXPECT_EQ(found()->id, newest_unconfirmed);
    EXPECT_EQ(found()->status, "sent_unconfirmed");
    EXPECT_EQ(found()->error, "second");
    // Another strategy, label or SOP is another route's record.
    EXPECT_EQ(ok(db.find_delivered_attempt("rt", "PACS", S::ElektaDicomService)), std::nullopt);
    EXPECT_EQ(ok(db.find_delivered_attempt("rt", "OTHER", S::DicomScu)), std::nullopt);
    EXPECT_EQ(ok(db.find_delivered_attempt(std::nullopt, "PACS", S::DicomScu)), std::nullopt);

    // DeliveredWithWarning counts as confirmed (status "completed"). It is preferred even over the
    // unconfirmed attempt made after it.
    const int64_t confirmed = attempt(DeliveryState::DeliveredWithWarning, "C-STORE warning 0xB000");
    attempt(DeliveryState::DeliverySentUnconfirmed, "after");
    ASSERT_TRUE(found());
    EXPECT_EQ(found()->id, confirmed);
    EXPECT_EQ(found()->status, "completed");
    EXPECT_TRUE(ok(db.is_already_delivered("rt", "PACS", S::DicomScu)));
}

TEST_F(DeliveryQueries, DownloadedRtstructsAndProvenance) {
    int64_t s1 = add_series("1.1");
    int64_t s2 = add_series("1.2");
    // Downloads are keyed by SOP: recording "rt.a" again under s2 keeps its first series and its
    // first value, so s2 lists nothing.
    ok(db.record_downloaded_rtstruct(s1, "rt.a", "1.9"));
    ok(db.record_downloaded_rtstruct(s1, "rt.b", std::nullopt));
    ok(db.record_downloaded_rtstruct(s2, "rt.a", "other"));  // stays under its first series
    EXPECT_EQ(ok(db.list_downloaded_rtstructs(s1)),
              (std::vector<DownloadedRtstruct>{{"rt.a", "1.9", std::nullopt}, {"rt.b", std::nullopt, std::nullopt}}));
    EXPECT_TRUE(ok(db.list_downloaded_rtstructs(s2)).empty());
    EXPECT_TRUE(ok(db.is_rtstruct_downloaded("rt.b")));
    EXPECT_FALSE(ok(db.is_rtstruct_downloaded("rt.z")));
    // A series id with no row fails the foreign key, and the error text carries SQLite's message.
    auto fk = db.record_downloaded_rtstruct(424242, "rt.c", std::nullopt);
    ASSERT_FALSE(fk);
    EXPECT_EQ(fk.error().display(), "SQLite error: FOREIGN KEY constraint failed");

    // A second record of "p.1" changes nothing: origin and sop_class_uid stay as first written.
    // is_own_output is true for both produced objects and downloaded RTSTRUCTs.
    ok(db.record_produced_object("p.1", std::nullopt, produced_origin::kCloudDownload, "1.1"));
    ok(db.record_produced_object("p.1", "1.2.840.10008.5.1.4.1.1.481.3", "other", std::nullopt));
    EXPECT_EQ(query_text(db, "SELECT origin || coalesce(sop_class_uid, '-') FROM produced_objects"), "cloud_download-");
    EXPECT_TRUE(ok(db.is_own_output("p.1")));
    EXPECT_TRUE(ok(db.is_own_output("rt.a")));
    EXPECT_FALSE(ok(db.is_own_output("unknown")));
}

TEST_F(DeliveryQueries, SeriesBookkeeping) {
    raw_series("1.1", "updated_at = '2020-01-01 00:00:00'");
    // set_rtstruct_sop_uid also bumps updated_at away from the seeded value.
    ok(db.set_rtstruct_sop_uid("1.1", "rt"));
    EXPECT_EQ(series("1.1").rtstruct_sop_uid, "rt");
    EXPECT_NE(series("1.1").updated_at, "2020-01-01 00:00:00");

    // Both increments return the new count. A missing series gives a no-rows error rather than a
    // count of zero.
    EXPECT_EQ(ok(db.increment_delivery_attempts("1.1")), 1);
    EXPECT_EQ(ok(db.increment_delivery_attempts("1.1")), 2);
    EXPECT_EQ(ok(db.increment_download_attempts("1.1")), 1);
    auto missing = db.increment_delivery_attempts("nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_no_rows());
    EXPECT_TRUE(db.increment_download_attempts("nope").error().is_no_rows());

    exec(db, "UPDATE series SET updated_at = '2020-01-01 00:00:00'");
    // mark_first_delivery_attempt writes only while the column is empty, so the hand-set value
    // survives the second call. Neither it nor mark_discovery_checked touches updated_at.
    ok(db.mark_first_delivery_attempt("1.1"));
    std::string first = *series("1.1").first_delivery_attempt_at;
    exec(db, "UPDATE series SET first_delivery_attempt_at = '2021-01-01 00:00:00'");
    ok(db.mark_first_delivery_attempt("1.1"));
    EXPECT_EQ(series("1.1").first_delivery_attempt_at, "2021-01-01 00:00:00");
    ok(db.mark_discovery_checked("1.1"));
    EXPECT_NE(series("1.1").last_discovery_check_at, std::nullopt);
    EXPECT_EQ(series("1.1").updated_at, "2020-01-01 00:00:00");
    // Nineteen characters is the length of SQLite's datetime() text, "YYYY-MM-DD HH:MM:SS".
    EXPECT_EQ(first.size(), 19u);
}

// Each case seeds a series with error 'why' and one attempt, then compares state, error, attempt
// count and whether auto_delivered_at is set. A failure adds an attempt (1 to 2), and delivery
// clears the error. Only delivered or unconfirmed automatic outcomes are stamped. keep_block
// leaves the row untouched, and reports KeptBlocked, only when the series is already in a
// DELIVERY_BLOCKED state.
TEST_F(DeliveryQueries, ADeliveryOutcomeIsWrittenWholeInOneCommit) {
    using O = SeriesDeliveryOutcome;
    O auto_delivered = O::delivered();
    auto_delivered.auto_delivered = true;
    O auto_unconfirmed = O::unconfirmed("1 destination(s)");
    auto_unconfirmed.auto_delivered = true;
    O auto_failed = O::failed("e");
    auto_failed.auto_delivered = true;
    O kept = O::failed("e");
    kept.keep_block = true;
    struct Case {
        const char* name;
        const char* state_before;
        O outcome;
        OutcomeRecorded recorded;
        const char* after;  // state|error_message|delivery_attempts|auto_delivered_at set
    };
    const Case cases[] = {
        {"delivered clears the text", "DELIVERING", O::delivered(), OutcomeRecorded::Written, "DELIVERED|<null>|1|0"},
        {"unconfirmed", "DELIVERING", O::unconfirmed("1 destination(s)"), OutcomeRecorded::Written,
         "DELIVERED_UNCONFIRMED|1 destination(s)|1|0"},
        {"failed counts an attempt", "DELIVERING", O::failed("scu(a): x"), OutcomeRecorded::Written,
         "DELIVERY_FAILED|scu(a): x|2|0"},
        {"automatic delivery is stamped", "DELIVERING", auto_delivered, OutcomeRecorded::Written,
         "DELIVERED|<null>|1|1"},
        {"so is an unconfirmed one: it went out", "DELIVERING", auto_unconfirmed, OutcomeRecorded::Written,
         "DELIVERED_UNCONFIRMED|1 destination(s)|1|1"},
        {"never a failed one", "DELIVERING", auto_failed, OutcomeRecorded::Written, "DELIVERY_FAILED|e|2|0"},
        {"a block is kept when asked", "DELIVERY_BLOCKED_SOURCE_UNRESOLVED", kept, OutcomeRecorded::KeptBlocked,
         "DELIVERY_BLOCKED_SOURCE_UNRESOLVED|why|1|0"},
        {"keeping a block keeps nothing else", "DELIVERING", kept, OutcomeRecorded::Written, "DELIVERY_FAILED|e|2|0"},
        {"a block is overwritten otherwise", "DELIVERY_BLOCKED_UNSUPPORTED_ELEKTA_LAYOUT", O::failed("e"),
         OutcomeRecorded::Written, "DELIVERY_FAILED|e|2|0"},
    };
    int commits = 0;
    // Counts every commit on the connection. Returning 0 lets each commit go ahead, since a
    // non-zero return makes SQLite roll it back.
    sqlite3_commit_hook(db.connection().raw(), [](void* n) { return ++*static_cast<int*>(n), 0; }, &commits);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec(db, "DELETE FROM series");
        // Starting from an empty table each time keeps the cases independent.
        raw_series("1.1", std::string("state = '") + c.state_before + "', error_message = 'why', delivery_attempts = 1");
        commits = 0;
        EXPECT_EQ(ok(db.record_delivery_outcome("1.1", c.outcome)), c.recorded);
        // A written outcome costs exactly one commit; a kept block costs none.
        EXPECT_EQ(commits, c.recorded == OutcomeRecorded::Written ? 1 : 0);
        const auto s = series("1.1");
        EXPECT_EQ(s.state + "|" + s.error_message.value_or("<null>") + "|" + std::to_string(s.delivery_attempts) +
                      "|" + (s.auto_delivered_at ? "1" : "0"),
                  c.after);
    }

    // A part that fails takes the rest with it.
    exec(db, "DELETE FROM series");
    raw_series("1.1", "state = 'DELIVERING'");
    // The trigger makes the attempt-count update abort midway. The unchanged state and the return
    // to autocommit show the earlier parts were rolled back and no transaction was left open.
    exec(db,
         "CREATE TRIGGER no_count BEFORE UPDATE OF delivery_attempts ON series BEGIN SELECT RAISE(ABORT, 'full'); END");
    auto failed = db.record_delivery_outcome("1.1", O::failed("e"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "SQLite error: full");
    EXPECT_EQ(series("1.1").state, "DELIVERING");
    EXPECT_TRUE(db.connection().is_autocommit());
    // Inside a caller's transaction it joins it.
    exec(db, "DROP TRIGGER no_count");
    commits = 0;
    // Inside an open transaction the write adds no commit and leaves the transaction open, so the
    // caller's rollback undoes it.
    ok(db.begin_transaction());
    ok(db.record_delivery_outcome("1.1", O::failed("e")));
    EXPECT_TRUE(db.in_transaction());
    db.rollback_transaction();
    EXPECT_EQ(series("1.1").state, "DELIVERING");
    EXPECT_EQ(commits, 0);
    // The hook holds the address of the local counter, so it is removed before the test returns.
    sqlite3_commit_hook(db.connection().raw(), nullptr, nullptr);
}

// Every kind of delivery reads the series' outcome from its routes by this one rule.
TEST(SeriesDeliveryOutcomeRule, UnconfirmedStaysUnconfirmedABlockIsKeptAndAStopDecidesNothing) {
    using O = SeriesDeliveryOutcome;
    // Builds a routes summary. The failure text is set only when the routes are incomplete.
    auto summary = [](bool complete, uint64_t unconfirmed, uint64_t at_stop, bool blocked, bool interrupted) {
        DeliveryRoutesSummary s;
        s.complete = complete;
        s.failure_text = complete ? "" : "scu(a): x";
        s.unconfirmed = unconfirmed;
        s.unconfirmed_at_stop = at_stop;
        s.blocked = blocked;
        s.interrupted = interrupted;
        return s;
    };
    O kept = O::failed("scu(a): x");
    kept.keep_block = true;
    // Every unconfirmed text ends with this suffix.
    const std::string tail = "; not retried to avoid duplicates";
    struct Case {
        const char* name;
        DeliveryRoutesSummary summary;
        std::optional<O> outcome;
    };
    // unconfirmed counts all unconfirmed routes, at_stop the share of them caused by the service
    // stopping. So (3, 1) reads "2 ... and 1 ...", while (1, 1) uses only the stop wording. A
    // failure outweighs unconfirmed sends. A block gives a failure with keep_block set. An
    // interruption gives no outcome at all, even when other flags are set.
    const Case cases[] = {
        {"delivered", summary(true, 0, 0, false, false), O::delivered()},
        {"unconfirmed by the destination", summary(true, 2, 0, false, false),
         O::unconfirmed("2 destination(s) sent but unconfirmed (no C-STORE-RSP)" + tail)},
        {"unconfirmed by our stop", summary(true, 1, 1, false, false),
         O::unconfirmed("1 destination(s) sent but unconfirmed (the service stopped while the C-STORE-RSP was "
                        "awaited)" + tail)},
        {"both", summary(true, 3, 1, false, false),
         O::unconfirmed("2 destination(s) sent but unconfirmed (no C-STORE-RSP) and 1 (the service stopped while the "
                        "C-STORE-RSP was awaited)" + tail)},
        {"a failure outweighs an unconfirmed send", summary(false, 1, 0, false, false), O::failed("scu(a): x")},
        {"a block recorded now is kept", summary(false, 0, 0, true, false), kept},
        {"interrupted", summary(false, 1, 1, true, true), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(series_delivery_outcome(c.summary), c.outcome) << c.name;
}

TEST_F(DeliveryQueries, ReadyToDeliverIngestOnlyNewestFirstBounded) {
    // The 105 ingest rows overflow the cap of 100. The discovered row's far-later created_at would
    // put it first if origin were not filtered out.
    for (int i = 0; i < 105; ++i) raw_series("r" + std::to_string(i), "state = 'READY_TO_DELIVER'");
    raw_series("disc", "state = 'READY_TO_DELIVER', origin = 'discovered', created_at = '2999-01-01 00:00:00'");
    auto list = ok(db.list_ready_to_deliver());
    ASSERT_EQ(list.size(), 100u);
    // Newest first puts the last inserted, r104, at the front, and the cap cuts the list off at
    // r5.
    EXPECT_EQ(list.front().series_uid, "r104");
    EXPECT_EQ(list.back().series_uid, "r5");
}

// Within a one-hour window, a series is a retry candidate if it is ingest, awaiting an RTSTRUCT or
// failed, and has attempts below the maximum. Its first attempt must also be missing or less than
// the window old. "old" and "failed" are too old, "disc" is discovered, and "other" is in the
// wrong state. "maxed" has 5 attempts, so it is out with a maximum of 5 and in with 6.
TEST_F(DeliveryQueries, RetryCandidatesAndWindowExpiry) {
    const int64_t window = 3600;
    raw_series("recent", "state = 'AWAITING_RTSTRUCT', first_delivery_attempt_at = datetime('now', '-10 minutes'), "
                         "updated_at = datetime('now', '-5 minutes')");
    raw_series("old", "state = 'AWAITING_RTSTRUCT', first_delivery_attempt_at = datetime('now', '-2 hours')");
    raw_series("never", "state = 'AWAITING_RTSTRUCT', updated_at = datetime('now', '-1 day')");
    raw_series("failed", "state = 'DELIVERY_FAILED', first_delivery_attempt_at = datetime('now', '-3 hours')");
    raw_series("failed.open", "state = 'DELIVERY_FAILED', updated_at = datetime('now', '-2 minutes')");
    raw_series("maxed", "state = 'AWAITING_RTSTRUCT', delivery_attempts = 5");
    raw_series("disc", "state = 'AWAITING_RTSTRUCT', origin = 'discovered', "
                       "first_delivery_attempt_at = datetime('now', '-2 hours')");
    raw_series("other", "state = 'PROCESSING'");

    // The order is oldest updated_at first: never (a day ago), recent (5 minutes), failed.open (2
    // minutes), then maxed (just now).
    EXPECT_EQ(uids(ok(db.list_delivery_retry_candidates(window, 5))), (Strings{"never", "recent", "failed.open"}));
    EXPECT_EQ(uids(ok(db.list_delivery_retry_candidates(window, 6))),
              (Strings{"never", "recent", "failed.open", "maxed"}));

    // Expiry touches any origin in AWAITING_RTSTRUCT whose window has passed, never DELIVERY_FAILED ones.
    exec(db, "UPDATE series SET error_message = 'keep' WHERE series_uid = 'failed'");
    // Expiry fails "old" and "disc", the AWAITING_RTSTRUCT rows past the window, whatever their
    // origin. It leaves DELIVERY_FAILED rows alone, and a second run finds nothing left.
    EXPECT_EQ(ok(db.expire_delivery_window(window)), 2u);
    for (const char* uid : {"old", "disc"}) {
        SeriesRecord r = series(uid);
        EXPECT_EQ(r.state, "DELIVERY_FAILED") << uid;
        EXPECT_EQ(r.error_message, "No RTSTRUCT became available within the delivery window");
    }
    EXPECT_EQ(series("failed").error_message, "keep");
    EXPECT_EQ(series("never").state, "AWAITING_RTSTRUCT");
    EXPECT_EQ(series("recent").state, "AWAITING_RTSTRUCT");
    EXPECT_EQ(ok(db.expire_delivery_window(window)), 0u);

    // Bounded at 20, longest untouched first.
    for (int i = 0; i < 25; ++i)
        raw_series("b" + std::to_string(i), "state = 'DELIVERY_FAILED', updated_at = datetime('now', '-" +
                                                std::to_string(100 - i) + " days')");
    // The 25 failed rows are aged 100 down to 76 days. The cap of 20 keeps the oldest, so b0 comes
    // first.
    auto bounded = ok(db.list_delivery_retry_candidates(window, 5));
    ASSERT_EQ(bounded.size(), 20u);
    EXPECT_EQ(bounded.front().series_uid, "b0");
}

// Rediscovery takes ingest series that are delivered or awaiting, whose first attempt is under a
// day old and that have not been checked within the hour. checked.recent fails the interval;
// window.passed, never.started, disc and failed fail the other tests. Never-checked rows come
// first, then the oldest check.
TEST_F(DeliveryQueries, RediscoveryCandidates) {
    const int64_t window = 86400, interval = 3600;
    raw_series("checked.old", "state = 'DELIVERED', first_delivery_attempt_at = datetime('now', '-5 hours'), "
                              "last_discovery_check_at = datetime('now', '-2 hours')");
    raw_series("unchecked", "state = 'AWAITING_RTSTRUCT', first_delivery_attempt_at = datetime('now', '-1 hour')");
    raw_series("checked.older", "state = 'DELIVERED', first_delivery_attempt_at = datetime('now', '-5 hours'), "
                                "last_discovery_check_at = datetime('now', '-3 hours')");
    raw_series("checked.recent", "state = 'DELIVERED', first_delivery_attempt_at = datetime('now', '-5 hours'), "
                                 "last_discovery_check_at = datetime('now', '-10 minutes')");
    raw_series("window.passed", "state = 'DELIVERED', first_delivery_attempt_at = datetime('now', '-2 days')");
    raw_series("never.started", "state = 'DELIVERED'");
    raw_series("disc", "state = 'DELIVERED', origin = 'discovered', first_delivery_attempt_at = datetime('now')");
    raw_series("failed", "state = 'DELIVERY_FAILED', first_delivery_attempt_at = datetime('now')");
    EXPECT_EQ(uids(ok(db.list_rediscovery_candidates(window, interval))),
              (Strings{"unchecked", "checked.older", "checked.old"}));
    // The window's edges: one second inside is in, exactly the window is out; windows too large
    // for a date, and negative ones, are decided by the age alone.
    // SQLite's 'now' moves on between the inserts and the query: a run that crossed a second
    // boundary proves nothing about the exact edge and is repeated.
    bool exact = false;
    // Repeated until one run completes within a single SQLite second, for at most ten tries.
    for (int attempt = 0; attempt < 10 && !exact; ++attempt) {
        exec(db, "DELETE FROM series WHERE series_uid IN ('edge.in', 'edge.out')");
        const std::string before = query_text(db, "SELECT datetime('now')");
        raw_series("edge.in", "state = 'DELIVERED', first_delivery_attempt_at = datetime('now', '-86399 seconds')");
        raw_series("edge.out", "state = 'DELIVERED', first_delivery_attempt_at = datetime('now', '-86400 seconds')");
        auto edges = uids(ok(db.list_rediscovery_candidates(window, interval)));
        // If 'now' changed during the run, the edge rows' ages are off by one, so this run is
        // thrown away.
        if (query_text(db, "SELECT datetime('now')") != before) continue;
        exact = true;
        std::sort(edges.begin(), edges.end());
        EXPECT_EQ(edges, (Strings{"checked.old", "checked.older", "edge.in", "unchecked"}));
    }
    EXPECT_TRUE(exact);
    // A 2^40-second window lets age decide alone, adding window.passed, edge.in and edge.out to
    // the three regular rows, for 6. A negative window yields nothing.
    EXPECT_EQ(ok(db.list_rediscovery_candidates(int64_t(1) << 40, interval)).size(), 6u);
    EXPECT_TRUE(ok(db.list_rediscovery_candidates(-5, interval)).empty());
    // Twelve fresh candidates show the list is capped at 10.
    for (int i = 0; i < 12; ++i)
        raw_series("n" + std::to_string(i), "state = 'DELIVERED', first_delivery_attempt_at = datetime('now')");
    EXPECT_EQ(ok(db.list_rediscovery_candidates(window, interval)).size(), 10u);
}

// Almost every series is an ingest one, and most are delivered: each list must find its rows
// through an index led by what narrows them (state, or the start of the delivery window), not read
// the whole table through the origin index.
TEST_F(DeliveryQueries, CandidateListsSearchByState) {
    std::vector<std::string> statements;
    // Collects the SQL text of each statement as it starts running. The count of 4 then shows each
    // list call runs exactly one statement.
    auto trace = [](unsigned, void* ctx, void* stmt, void*) -> int {
        static_cast<std::vector<std::string>*>(ctx)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
    };
    sqlite3_trace_v2(db.connection().raw(), SQLITE_TRACE_STMT, trace, &statements);
    ok(db.list_ready_to_deliver());
    ok(db.list_delivery_retry_candidates(3600, 5));
    ok(db.list_series(std::string("DELIVERED"), 50, 0));
    ok(db.list_rediscovery_candidates(3600, 600));
    // The trace is removed before the EXPLAIN statements run, so they are not collected.
    sqlite3_trace_v2(db.connection().raw(), 0, nullptr, nullptr);
    ASSERT_EQ(statements.size(), 4u);
    const char* expected[] = {"USING INDEX idx_series_state", "USING INDEX idx_series_state",
                              "USING INDEX idx_series_state_created_at",
                              "USING INDEX idx_series_origin_state_first_delivery"};
    for (size_t i = 0; i < statements.size(); ++i) {
        const std::string& sql = statements[i];
        SCOPED_TRACE(sql);
        auto plan = guarded([&] {
            auto st = db.connection().prepare("EXPLAIN QUERY PLAN " + sql);
            std::string all;
            while (st.step()) all += st.row().text(3) + "\n";
            return all;
        });
        ASSERT_TRUE(plan) << plan.error().display();
        EXPECT_NE(plan->find(expected[i]), std::string::npos) << *plan;
        // A "SCAN series" line would mean a full table read.
        EXPECT_EQ(plan->find("SCAN series"), std::string::npos) << *plan;
    }
}

// The window boundary is a strict/at-least pair: at any age a series is either a candidate or expired.
TEST_F(DeliveryQueries, WindowBoundaryIsExclusiveForCandidatesInclusiveForExpiry) {
    // At exactly 3600 seconds "edge" is no longer a candidate but is expired. "inside", at 3500
    // seconds, is a candidate and is not expired, so expiry counts 1.
    raw_series("edge", "state = 'AWAITING_RTSTRUCT', first_delivery_attempt_at = datetime('now', '-3600 seconds')");
    raw_series("inside", "state = 'AWAITING_RTSTRUCT', first_delivery_attempt_at = datetime('now', '-3500 seconds')");
    EXPECT_EQ(uids(ok(db.list_delivery_retry_candidates(3600, 5))), (Strings{"inside"}));
    EXPECT_EQ(ok(db.expire_delivery_window(3600)), 1u);
    EXPECT_EQ(series("edge").state, "DELIVERY_FAILED");
}

}  // namespace
}  // namespace dravlin::database

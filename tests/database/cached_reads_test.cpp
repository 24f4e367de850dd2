// The status figures a read-only connection keeps between calls: they follow every commit of the
// other connection, are computed once for concurrent callers, and the clock-bound failure count
// is recounted once it is a second old.

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "dravlin/database/database.hpp"
#include "dravlin/runtime/thread.hpp"
#include "test_support.hpp"

namespace dravlin::database {
namespace {

using namespace dravlin::database::testing;
using namespace std::chrono_literals;

constexpr std::string_view kCountByState = "GROUP BY state";
constexpr std::string_view kCountFailures = "-24 hours";
constexpr std::string_view kLatestUpload = "state = 'UPLOADED'";

class CachedReads : public DbTest {
protected:
    Database ro = open_read_only();

    Database open_read_only() {
        auto r = Database::open_read_only(dir / "t.db");
        if (!r) throw std::runtime_error(r.error().display());
        return std::move(*r);
    }
    // What the cached reads of `d` must answer: the fresh reads of the write connection.
    void expect_current(Database& d) {
        EXPECT_EQ(ok(d.cached_status_counts()), ok(db.status_counts()));
        EXPECT_EQ(ok(d.cached_last_upload_time()), ok(db.last_upload_time()));
    }
};

TEST_F(CachedReads, KeptUntilTheOtherConnectionCommits) {
    raw_series("a", "state = 'DELIVERY_FAILED'");
    raw_series("b", "state = 'UPLOADED', updated_at = '2026-01-01 00:00:00'");
    StatementLog log(ro.connection());
    expect_current(ro);
    for (int i = 0; i < 3; ++i) expect_current(ro);
    EXPECT_EQ(log.count(kCountByState), 1u);
    EXPECT_EQ(log.count(kLatestUpload), 1u);

    // Every kind of commit of the other connection is seen by the very next call.
    for (const char* write : {
             "INSERT INTO series (series_uid, study_uid, modality, state) VALUES ('c', 's', 'CT', 'UPLOAD_FAILED')",
             "UPDATE series SET state = 'UPLOADED', updated_at = '2026-03-01 00:00:00' WHERE series_uid = 'c'",
             "UPDATE series SET state = 'PROCESSING' WHERE state = 'UPLOADED'",
             "BEGIN; DELETE FROM series WHERE series_uid = 'a'; UPDATE series SET state = 'X' WHERE series_uid = 'b'; "
             "COMMIT",
             "DELETE FROM series",
         }) {
        SCOPED_TRACE(write);
        exec(db, write);
        expect_current(ro);
    }
    EXPECT_EQ(ok(ro.cached_status_counts()), StatusCounts{});

    // A write that is rolled back is no commit: the kept figures stay.
    const size_t counted = log.count(kCountByState);
    exec(db, "BEGIN; INSERT INTO series (series_uid, study_uid, modality) VALUES ('d', 's', 'CT'); ROLLBACK");
    expect_current(ro);
    EXPECT_EQ(log.count(kCountByState), counted);
}

// A connection's own commits leave its data_version where it was: the write connection, which
// the control interface reads through when there is no read-only one, keeps nothing.
TEST_F(CachedReads, WritableConnectionReadsAfreshEveryTime) {
    expect_current(db);
    raw_series("a", "state = 'UPLOADED', updated_at = '2026-01-01 00:00:00'");
    expect_current(db);
    EXPECT_EQ(ok(db.cached_status_counts()).total, 1);
    EXPECT_EQ(ok(db.cached_last_upload_time()), "2026-01-01 00:00:00");
    exec(db, "UPDATE series SET state = 'DELIVERY_FAILED', updated_at = datetime('now')");
    expect_current(db);
    EXPECT_EQ(ok(db.cached_status_counts()).errors_24h, 1);
    EXPECT_EQ(ok(db.cached_last_upload_time()), std::nullopt);
}

// The summary's path: callers that ask at the same time share the reads, and what they share
// still follows the other connection's commits.
TEST_F(CachedReads, ConcurrentCallersComputeOnce) {
    raw_series("a", "state = 'DELIVERY_FAILED'");
    raw_series("b", "state = 'UPLOADED'");
    DbHandle handle(std::move(ro));
    StatementLog log(handle.lock()->connection());
    constexpr int kCallers = 8;
    std::latch start(kCallers);
    std::vector<StatusFigures> seen(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.push_back(runtime::start_thread([&, i] {
            start.arrive_and_wait();
            seen[i] = ok(handle.status_figures());
        }));
    }
    for (auto& c : callers) c.join();
    const StatusFigures expected{ok(db.status_counts()), ok(db.last_upload_time())};
    for (const auto& s : seen) EXPECT_EQ(s, expected);
    EXPECT_EQ(log.count(kCountByState), 1u);
    EXPECT_EQ(log.count(kCountFailures), 1u);
    EXPECT_EQ(log.count(kLatestUpload), 1u);

    exec(db, "UPDATE series SET state = 'PROCESSING' WHERE series_uid = 'b'");
    EXPECT_EQ(ok(handle.status_figures()), (StatusFigures{ok(db.status_counts()), std::nullopt}));
}

TEST_F(CachedReads, FailureCountIsRecountedOnceASecondOld) {
    raw_series("a", "state = 'DELIVERY_FAILED'");
    runtime::ManualClock clock;
    ro.set_memo_clock(clock.source());
    StatementLog log(ro.connection());
    ok(ro.cached_status_counts());
    clock.advance(kClockFigureMaxAge - 1ms);
    ok(ro.cached_status_counts());
    EXPECT_EQ(log.count(kCountFailures), 1u);
    clock.advance(1ms);
    EXPECT_EQ(ok(ro.cached_status_counts()).errors_24h, 1);
    EXPECT_EQ(log.count(kCountFailures), 2u);
    // Only the clock-bound figure is counted again; the age runs from the recount.
    EXPECT_EQ(log.count(kCountByState), 1u);
    clock.advance(kClockFigureMaxAge - 1ms);
    ok(ro.cached_status_counts());
    EXPECT_EQ(log.count(kCountFailures), 2u);
}

// On the real clocks: a failure leaving the 24-hour window while nothing is written shows in the
// cached count at most about a second after the database itself stops counting it.
TEST_F(CachedReads, WindowEdgeShowsWithinASecondInRealTime) {
    raw_series("edge", "state = 'DELIVERY_FAILED', updated_at = datetime('now', '-24 hours', '+1 second')");
    std::optional<runtime::TimePoint> fresh_gone, cached_gone;
    const auto deadline = runtime::SteadyClock::now() + 10s;
    while ((!fresh_gone || !cached_gone) && runtime::SteadyClock::now() < deadline) {
        const int64_t cached = ok(ro.cached_status_counts()).errors_24h;
        const int64_t fresh = ok(db.status_counts()).errors_24h;
        const auto now = runtime::SteadyClock::now();
        if (cached == 0 && !cached_gone) cached_gone = now;
        if (fresh == 0 && !fresh_gone) fresh_gone = now;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(fresh_gone && cached_gone);
    EXPECT_LE(*cached_gone - *fresh_gone, kClockFigureMaxAge + 500ms);
}

}  // namespace
}  // namespace dravlin::database

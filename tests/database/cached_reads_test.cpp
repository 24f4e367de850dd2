// The status figures and texts a read-only connection keeps between calls: they follow every
// commit of the other connection, are computed once for concurrent callers, and the clock-bound
// failure count is recounted once it is a second old.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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
// cached count at most about a second after the database itself stops counting it. Told from the
// reads themselves, so that a slow machine only spaces them out: a cached read that still counts it
// started less than the figure's age after a fresh count had left it out.
TEST_F(CachedReads, WindowEdgeShowsWithinASecondInRealTime) {
    raw_series("edge", "state = 'DELIVERY_FAILED', updated_at = datetime('now', '-24 hours', '+1 second')");
    std::optional<runtime::TimePoint> fresh_gone;  // just after the first fresh count without it
    std::optional<runtime::TimePoint> last_counted;  // the start of the last cached read that counted it
    bool cached_gone = false;
    const auto deadline = runtime::SteadyClock::now() + 60s;
    while (!cached_gone && runtime::SteadyClock::now() < deadline) {
        const auto before = runtime::SteadyClock::now();
        if (ok(ro.cached_status_counts()).errors_24h == 0)
            cached_gone = true;
        else
            last_counted = before;
        if (!fresh_gone && ok(db.status_counts()).errors_24h == 0) fresh_gone = runtime::SteadyClock::now();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(fresh_gone && cached_gone);
    if (last_counted) {
        const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(*last_counted - *fresh_gone);
        EXPECT_LT(late, kClockFigureMaxAge) << late.count() << " ms";
    }
}

// kept_text with a read that renders "<key>:<number of series>" and counts how often it ran.
class KeptTexts : public CachedReads {
protected:
    std::atomic<int> reads{0};

    DbHandle::TextRead count_read(const std::string& key) {
        return [this, key](Database& d) -> DbResult<DbHandle::TextRender> {
            ++reads;
            auto n = guarded([&] { return d.connection().prepare("SELECT COUNT(*) FROM series").query_i64(); });
            if (!n) return util::fail(std::move(n).error());
            return DbHandle::TextRender([key, n = *n] { return key + ":" + std::to_string(n); });
        };
    }
    std::string text(const DbHandle& h, const std::string& key) { return *ok(h.kept_text(key, count_read(key))); }
};

TEST_F(KeptTexts, KeptPerKeyUntilTheOtherConnectionCommits) {
    raw_series("a", "state = 'UPLOADED'");
    DbHandle handle(std::move(ro));
    EXPECT_EQ(text(handle, "x"), "x:1");
    EXPECT_EQ(text(handle, "x"), "x:1");
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(text(handle, "y"), "y:1");  // another key never takes x's text
    EXPECT_EQ(reads, 2);

    exec(db, "INSERT INTO series (series_uid, study_uid, modality) VALUES ('b', 's', 'CT')");
    EXPECT_EQ(text(handle, "x"), "x:2");
    EXPECT_EQ(text(handle, "y"), "y:2");
    EXPECT_EQ(reads, 4);
    exec(db, "BEGIN; DELETE FROM series; ROLLBACK");
    EXPECT_EQ(text(handle, "x"), "x:2");
    EXPECT_EQ(reads, 4);

    // A failed read is answered to its caller only and is not kept.
    auto failed = handle.kept_text("f", [](Database& d) -> DbResult<DbHandle::TextRender> {
        auto r = guarded([&] { return d.connection().prepare("SELECT nothing FROM nowhere").query_i64(); });
        if (!r) return util::fail(std::move(r).error());
        return DbHandle::TextRender([] { return std::string("never"); });
    });
    EXPECT_FALSE(failed);
    EXPECT_EQ(text(handle, "f"), "f:2");

    // Bounded: with x, y and f kept, kKeptTextsMax more keys push out the three oldest.
    for (size_t i = 0; i < kKeptTextsMax; ++i) text(handle, "k" + std::to_string(i));
    const int filled = reads;
    EXPECT_EQ(text(handle, "k0"), "k0:2");
    EXPECT_EQ(reads, filled);
    EXPECT_EQ(text(handle, "x"), "x:2");
    EXPECT_EQ(reads, filled + 1);
}

// Its own commits leave a connection's data_version where it was: through a writable connection
// every call reads afresh.
TEST_F(KeptTexts, WritableConnectionReadsAfreshEveryTime) {
    DbHandle handle(open_database(dir / "t.db"));
    EXPECT_EQ(text(handle, "x"), "x:0");
    exec(*handle.lock(), "INSERT INTO series (series_uid, study_uid, modality) VALUES ('b', 's', 'CT')");
    EXPECT_EQ(text(handle, "x"), "x:1");
    EXPECT_EQ(text(handle, "x"), "x:1");
    EXPECT_EQ(reads, 3);
}

// Callers asking for one key while its text is being rendered wait for it: one read and one
// rendering for all of them.
TEST_F(KeptTexts, ConcurrentCallersOfAKeyReadAndRenderOnce) {
    DbHandle handle(std::move(ro));
    std::atomic<int> renders{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    DbHandle::TextRead read = [&](Database&) -> DbResult<DbHandle::TextRender> {
        ++reads;
        return DbHandle::TextRender([&] {
            ++renders;
            released.wait();
            return std::string("page");
        });
    };
    constexpr int kCallers = 8;
    std::vector<std::string> seen(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.push_back(runtime::start_thread([&, i] { seen[i] = *ok(handle.kept_text("k", read)); }));
    const auto deadline = runtime::SteadyClock::now() + 60s;
    while (handle.kept_text_waiting() < kCallers - 1 && runtime::SteadyClock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(handle.kept_text_waiting(), size_t{kCallers - 1});
    release.set_value();
    for (auto& c : callers) c.join();
    for (const auto& s : seen) EXPECT_EQ(s, "page");
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(renders, 1);
}

}  // namespace
}  // namespace dravlin::database

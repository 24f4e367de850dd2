// Retention: old delivery-log rows purged at once on start, nothing logged without them, the
// shutdown line on cancellation, and a failing purge that is only logged.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dravlin/service/daemon/retention.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::service {
namespace {

using namespace std::chrono_literals;
using database::Database;
using database::DbHandle;

// Each test gets its own temporary directory and database; dir is declared before db, so it
// already exists when db's initialiser calls open().
struct RetentionTest : ::testing::Test {
    util::TempDir dir{"dravlin-retention"};
    DbHandle db{open()};

    // Throws with the database error's text if opening fails, so fixture construction aborts the
    // test instead of leaving db unopened.
    Database open() {
        auto r = Database::open(dir / "dravlin.db");
        if (!r) throw std::runtime_error(r.error().display());
        return std::move(r).value();
    }
    // Adds one delivery attempt and then backdates its started_at by age_days, so tests can place
    // rows on either side of the retention age. The ASSERTs here return only from this helper, not
    // from the test.
    void add_attempt(int age_days) {
        auto c = db.lock();
        database::NewSeries s;
        // The series UID comes from the age, e.g. "1.2.400", so each distinct age gets its own
        // series through get_or_create_series.
        s.series_uid = "1.2." + std::to_string(age_days);
        s.study_uid = "1.2";
        s.modality = "CT";
        auto id = c->get_or_create_series(s);
        ASSERT_TRUE(id);
        auto row = c->begin_delivery_attempt(*id, database::DeliveryStrategy::GenericFolder, "/out", "/out", std::nullopt);
        ASSERT_TRUE(row) << row.error().display();
        // For age_days 400 this sets started_at to datetime('now', '-400 days') on the row just
        // created.
        c->connection().execute_batch("UPDATE delivery_log SET started_at = datetime('now', '-" +
                                      std::to_string(age_days) + " days') WHERE id = " + std::to_string(*row) + ";");
    }
    size_t rows() {
        auto c = db.lock();
        auto st = c->connection().prepare("SELECT COUNT(*) FROM delivery_log");
        auto n = st.query_map([](const database::Row& row) { return row.i64(0); });
        // An empty result is read as zero rows.
        return n.empty() ? 0 : static_cast<size_t>(n[0]);
    }

    // Runs the task until `done` holds (or a minute), then cancels it.
    void run_until(util::log::ScopedCapture& cap, std::string_view message, std::chrono::nanoseconds period = 1h) {
        // The token is a local captured by reference, which is valid only because the thread is
        // joined before this function returns.
        runtime::CancellationToken token;
        std::thread t([&] { run_retention(db, token, period); });
        // The 60 s bound keeps a missing log line from hanging the test; the assertions that
        // follow then fail instead.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!cap->contains(message) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        // run_retention keeps running until its token is cancelled, so cancelling must come before
        // join or join would block.
        token.cancel();
        t.join();
    }
};

TEST_F(RetentionTest, PurgesOldRowsAtOnce) {
    // With ages 400, 366 and 300, the expected purge count of 2 and one remaining row put the
    // cutoff between 300 and 366 days.
    add_attempt(400);
    add_attempt(366);
    add_attempt(300);
    util::log::ScopedCapture cap;
    run_until(cap, "Purged old delivery_log rows (retention)");
    // The default 1 h period means only the purge made at start can have run, so the line appears
    // exactly once.
    ASSERT_EQ(cap->count("Purged old delivery_log rows (retention)"), 1u);
    for (const auto& e : cap->entries()) {
        if (e.message == "Purged old delivery_log rows (retention)") {
            EXPECT_EQ(e.field("purged"), "2");
        }
    }
    EXPECT_EQ(rows(), 1u);
    EXPECT_EQ(cap->messages().back(), "Retention loop shutting down");
}

// With a 10 ms period, the 80 ms sleep covers several purges. Only the shutdown line is expected,
// so a purge that removes nothing logs nothing.
TEST_F(RetentionTest, NothingOldNothingLogged) {
    add_attempt(10);
    util::log::ScopedCapture cap;
    // Short period: several purges run, none logs.
    runtime::CancellationToken token;
    std::thread t([&] { run_retention(db, token, 10ms); });
    std::this_thread::sleep_for(80ms);
    token.cancel();
    t.join();
    EXPECT_EQ(cap->messages(), (std::vector<std::string>{"Retention loop shutting down"}));
    EXPECT_EQ(rows(), 1u);
}

TEST_F(RetentionTest, FailingPurgeIsOnlyLogged) {
    {
        // This lock is held only inside the braces, so it is released before the retention task
        // needs the connection.
        auto c = db.lock();
        // Renaming the table makes the purge's query fail while the rest of the database stays
        // usable.
        c->connection().execute_batch("ALTER TABLE delivery_log RENAME TO delivery_log_gone;");
    }
    util::log::ScopedCapture cap;
    run_until(cap, "Failed to purge old delivery_log rows");
    ASSERT_EQ(cap->count("Failed to purge old delivery_log rows"), 1u);
    for (const auto& e : cap->entries()) {
        if (e.message != "Failed to purge old delivery_log rows") continue;
        EXPECT_EQ(e.level, util::log::Level::Warn);
        EXPECT_TRUE(e.field("error").has_value());
    }
    // The failure is only logged: the loop keeps running until cancelled and still ends with its
    // shutdown line.
    EXPECT_EQ(cap->messages().back(), "Retention loop shutting down");
}

}  // namespace
}  // namespace dravlin::service

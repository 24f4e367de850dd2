// When a waiting or failed series is tried again: the doubling backoff with its cap and its
// saturation, and the due test against the series' last update.

#include <gtest/gtest.h>

#include <limits>

#include "delivery_support.hpp"

namespace dravlin::delivery {
namespace {

using namespace testing;

TEST(Backoff, DoublesPerAttemptUpToTheCapAndSaturates) {
    const config::DeliveryConfig defaults;  // 30 s initial, 1800 s cap
    struct Case {
        int64_t downloads, deliveries;
        uint64_t secs;
    };
    const Case table[] = {
        {0, 0, 30},   {1, 0, 60},   {0, 2, 120},  {3, 1, 240}, {4, 4, 480}, {5, 0, 960},
        {6, 0, 1800}, {0, 40, 1800}, {-3, -1, 30},  // a negative count counts as none
    };
    for (const auto& c : table)
        EXPECT_EQ(retry_backoff_secs(defaults, c.downloads, c.deliveries), c.secs)
            << c.downloads << "/" << c.deliveries;

    config::DeliveryConfig huge;
    huge.backoff_initial_secs = std::numeric_limits<uint64_t>::max() / 3;
    huge.backoff_max_secs = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(retry_backoff_secs(huge, 16, 0), std::numeric_limits<uint64_t>::max());
    huge.backoff_max_secs = 7200;
    EXPECT_EQ(retry_backoff_secs(huge, 16, 0), 7200u);
    // The count stops doubling at 16: 1 s after 16 attempts and after 1000 is the same delay.
    config::DeliveryConfig one{86400, 1, std::numeric_limits<uint64_t>::max(), 600, 5};
    EXPECT_EQ(retry_backoff_secs(one, 1000, 0), 65536u);
}

TEST(Backoff, DueOnceTheDelayHasPassedSinceTheLastUpdate) {
    Harness h;
    const util::SystemTime now = util::from_unix_seconds(1706745600);  // 2024-02-01 00:00:00 UTC
    database::SeriesRecord s;
    s.download_attempts = 3;
    s.delivery_attempts = 1;  // 240 s
    struct Case {
        const char* updated_at;
        bool due;
    };
    const Case table[] = {
        {"2024-01-31 23:56:00", true},   // exactly 240 s
        {"2024-01-31 23:56:01", false},  // 239 s
        {"2024-01-31T23:50:00", true},   // the other spelling
        {"2024-02-01 00:10:00", false},  // in the future
        {"yesterday", true},             // unreadable: due at once
        {"2024-01-31 23:59:59.5", true}, // neither pattern takes it whole
    };
    for (const auto& c : table) {
        s.updated_at = c.updated_at;
        EXPECT_EQ(h.manager->is_due_for_retry(s, now), c.due) << c.updated_at;
    }

    // A delay beyond every representable elapsed time is never reached.
    config::DeliveryConfig huge{86400, std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max(),
                                600, 5};
    auto slow = std::make_shared<DeliveryManager>(
        DeliveryDeps{.db = h.db, .delivery = huge, .discovered_cache_dir = h.dir.path() / "cache"},
        runtime::CancellationToken{});
    s.updated_at = "1970-01-01 00:00:00";
    EXPECT_FALSE(slow->is_due_for_retry(s, now));

    // Kept in order, dropped when not due.
    std::vector<database::SeriesRecord> list(3, s);
    list[0].series_uid = "a", list[0].updated_at = "2024-01-31 23:00:00";
    list[1].series_uid = "b", list[1].updated_at = "2024-01-31 23:59:00";
    list[2].series_uid = "c", list[2].updated_at = "garbage";
    auto due = series_due_for_retry(*h.manager, list, now);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].series_uid, "a");
    EXPECT_EQ(due[1].series_uid, "c");
}

}  // namespace
}  // namespace dravlin::delivery

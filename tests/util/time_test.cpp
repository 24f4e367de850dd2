#include <gtest/gtest.h>

#include "dravlin/util/time.hpp"

using namespace dravlin::util;
using namespace std::chrono;

TEST(TimeTest, Rfc3339FractionOnlyWhenNotZero) {
    SystemTime base = from_unix_seconds(1738310709);  // 2025-01-31T08:05:09Z
    EXPECT_EQ(rfc3339(base), "2025-01-31T08:05:09+00:00");
    EXPECT_EQ(rfc3339(base + milliseconds(42)), "2025-01-31T08:05:09.042+00:00");
    EXPECT_EQ(rfc3339(base + microseconds(42117)), "2025-01-31T08:05:09.042117+00:00");
    EXPECT_EQ(rfc3339(base + nanoseconds(42117001)), "2025-01-31T08:05:09.042117001+00:00");
    EXPECT_EQ(rfc3339_z(base + microseconds(42117), 3), "2025-01-31T08:05:09.042Z");
    EXPECT_EQ(rfc3339_z(base + microseconds(42117), 6), "2025-01-31T08:05:09.042117Z");
    EXPECT_EQ(rfc3339_z(base, 6), "2025-01-31T08:05:09.000000Z");
    EXPECT_EQ(rfc3339_z(base + microseconds(999999), 0), "2025-01-31T08:05:09Z");
    EXPECT_EQ(sqlite_datetime(base), "2025-01-31 08:05:09");
    EXPECT_EQ(utc_date(base), "2025-01-31");
}

TEST(TimeTest, ParseRoundTrip) {
    SystemTime t = from_unix_seconds(1738310709) + microseconds(42117);
    EXPECT_EQ(parse_rfc3339(rfc3339(t)), t);
    EXPECT_EQ(parse_rfc3339("2025-01-31T10:05:09+02:00"), from_unix_seconds(1738310709));
    EXPECT_EQ(parse_rfc3339("2025-01-31T08:05:09Z"), from_unix_seconds(1738310709));
    EXPECT_FALSE(parse_rfc3339("2025-01-31"));
    EXPECT_FALSE(parse_rfc3339("2025-01-31T08:05:09+0200"));
    // Beyond what the clock can hold: no value rather than an overflowed one.
    EXPECT_FALSE(parse_rfc3339("9999-12-31T23:59:59Z"));
    EXPECT_FALSE(parse_rfc3339("1000-01-01T00:00:00Z"));
    EXPECT_EQ(parse_rfc3339("2200-01-01T00:00:00Z"), from_unix_seconds(7258118400));
}

TEST(TimeTest, DurationText) {
    EXPECT_EQ(duration_text(seconds(10)), "10s");
    EXPECT_EQ(duration_text(milliseconds(1500)), "1.5s");
    EXPECT_EQ(duration_text(milliseconds(250)), "0.25s");
}

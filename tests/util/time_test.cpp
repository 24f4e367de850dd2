/*
 * Checks the UTC time helpers: RFC 3339, SQLite datetime and date formatting, RFC 3339 parsing,
 * and duration text. Parsing is tested as the inverse of the formatters and against tables of
 * accepted and refused strings, where each refused string must yield an empty result.
 */
#include <gtest/gtest.h>

#include "dravlin/util/time.hpp"

using namespace dravlin::util;
using namespace std::chrono;

// As these cases show, rfc3339 writes no fraction for zero and otherwise 3, 6 or 9 digits, the
// fewest that hold the value: 42117 microseconds gives six digits.
TEST(TimeTest, Rfc3339FractionOnlyWhenNotZero) {
    SystemTime base = from_unix_seconds(1738310709);  // 2025-01-31T08:05:09Z
    EXPECT_EQ(rfc3339(base), "2025-01-31T08:05:09+00:00");
    EXPECT_EQ(rfc3339(base + milliseconds(42)), "2025-01-31T08:05:09.042+00:00");
    EXPECT_EQ(rfc3339(base + microseconds(42117)), "2025-01-31T08:05:09.042117+00:00");
    EXPECT_EQ(rfc3339(base + nanoseconds(42117001)), "2025-01-31T08:05:09.042117001+00:00");
    // rfc3339_z writes exactly the digits asked for and cuts the rest without rounding, so 999999
    // microseconds at zero digits still leaves 09 seconds.
    EXPECT_EQ(rfc3339_z(base + microseconds(42117), 3), "2025-01-31T08:05:09.042Z");
    EXPECT_EQ(rfc3339_z(base + microseconds(42117), 6), "2025-01-31T08:05:09.042117Z");
    EXPECT_EQ(rfc3339_z(base, 6), "2025-01-31T08:05:09.000000Z");
    EXPECT_EQ(rfc3339_z(base + microseconds(999999), 0), "2025-01-31T08:05:09Z");
    EXPECT_EQ(sqlite_datetime(base), "2025-01-31 08:05:09");
    EXPECT_EQ(utc_date(base), "2025-01-31");
}

// Both writers must keep microsecond precision, and the Unix epoch itself must round-trip.
TEST(TimeTest, ParseRoundTrip) {
    SystemTime t = from_unix_seconds(1738310709) + microseconds(42117);
    EXPECT_EQ(parse_rfc3339(rfc3339(t)), t);
    EXPECT_EQ(parse_rfc3339(rfc3339_z(t, 6)), t);
    EXPECT_EQ(parse_rfc3339(rfc3339(from_unix_seconds(0))), from_unix_seconds(0));
}

TEST(TimeTest, ParseAcceptsOnlyWellFormedTimes) {
    const SystemTime base = from_unix_seconds(1738310709);  // 2025-01-31T08:05:09Z
    struct Accepted {
        const char* text;
        SystemTime value;
    };
    // Lower-case t and z, a space separator and offsets up to 23:59 are taken: 07:05:09+23:00 on 1
    // February less 23 hours is the base time. Fraction digits past the ninth are cut, so
    // 0421170019 gives 42117001 ns, not 42117002.
    const Accepted accepted[] = {
        {"2025-01-31T08:05:09Z", base},
        {"2025-01-31t08:05:09z", base},
        {"2025-01-31 08:05:09Z", base},
        {"2025-01-31T10:05:09+02:00", base},
        {"2025-01-31T02:35:09-05:30", base},
        {"2025-01-31T08:05:09-00:00", base},
        {"2025-01-31T08:05:09.5Z", base + milliseconds(500)},
        {"2025-01-31T08:05:09.042117001+00:00", base + nanoseconds(42117001)},
        {"2025-01-31T08:05:09.0421170019Z", base + nanoseconds(42117001)},
        {"2025-02-01T07:05:09+23:00", base},
        {"2024-02-29T00:00:00Z", from_unix_seconds(1709164800)},
        {"2000-02-29T00:00:00Z", from_unix_seconds(951782400)},
        {"2016-12-31T23:59:60Z", from_unix_seconds(1483228800)},
        {"2200-01-01T00:00:00Z", from_unix_seconds(7258118400)},
    };
    for (const auto& c : accepted) EXPECT_EQ(parse_rfc3339(c.text), c.value) << c.text;

    // An offset needs two-digit hours below 24 and minutes below 60 after a colon; 1900 is no leap
    // year, unlike 2000, being a century not divisible by 400.
    const char* refused[] = {
        "",
        "2025-01-31",
        "2025-01-31T08:05:09",
        "2025-01-31T08:05:09+0200",
        "2025-01-31T08:05:09+02",
        "2025-01-31T08:05:09+ab:cd",
        "2025-01-31T08:05:09+1a:00",
        "2025-01-31T08:05:09+-1:-9",
        "2025-01-31T08:05:09+24:00",
        "2025-01-31T08:05:09+02:60",
        "2025-01-31T08:05:09ZZ",
        "2025-01-31T08:05:09Z ",
        "2025-01-31T08:05:09.Z",
        "2025-01-31T99:99:99Z",
        "2025-01-31T24:00:00Z",
        "2025-01-31T08:60:00Z",
        "2025-01-31T08:05:61Z",
        "2025-00-00T08:05:09Z",
        "2025-13-01T08:05:09Z",
        "2025-02-29T08:05:09Z",
        "1900-02-29T08:05:09Z",
        "2025-04-31T08:05:09Z",
        "2025-1-31T08:05:09Z",
        "2025-01-3T08:05:09Z",
        " 2025-01-31T08:05:09Z",
        "+025-01-31T08:05:09Z",
        "2025-01-31T 8:05:09Z",
        "2025-01-31T08:05:+9Z",
        "2025-01-31X08:05:09Z",
        "2025/01/31T08:05:09Z",
        "20250-01-31T08:05:09Z",
        // Beyond what the clock can hold: no value rather than an overflowed one.
        "9999-12-31T23:59:59Z",
        "1000-01-01T00:00:00Z",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_rfc3339(text)) << text;
}

// Fractions print without trailing zeros, so 1500 ms gives 1.5s.
TEST(TimeTest, DurationText) {
    EXPECT_EQ(duration_text(seconds(10)), "10s");
    EXPECT_EQ(duration_text(milliseconds(1500)), "1.5s");
    EXPECT_EQ(duration_text(milliseconds(250)), "0.25s");
}

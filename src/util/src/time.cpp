/*
 * Formats and parses UTC timestamps for a system clock counted in nanoseconds. split_time turns a
 * time point into broken-down UTC fields plus a non-negative nanosecond remainder, and the
 * formatters (RFC 3339 with an offset or Z, an SQLite-style datetime, a bare date) build on it.
 * parse_rfc3339 goes the other way by hand, checking each fixed-width field before timegm turns
 * them into seconds. Small helpers convert to and from Unix seconds and print durations in
 * seconds.
 */
#include "dravlin/util/time.hpp"

#include <cstdio>
#include <ctime>

namespace dravlin::util {

using namespace std::chrono;

// Returns a callable that reads system_clock::now at each call.
WallClock system_wall_clock() {
    return [] { return system_clock::now(); };
}

namespace {

struct Split {
    std::tm tm{};
    int64_t nanos = 0;
};

// Floors toward the past so nanos stays in [0, 1e9): -1.5 s gives ns = -1500000000, secs -1 and
// frac -500000000, adjusted to secs -2 and frac 500000000.
Split split_time(SystemTime t) {
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    int64_t secs = ns / 1'000'000'000;
    int64_t frac = ns % 1'000'000'000;
    if (frac < 0) {
        frac += 1'000'000'000;
        secs -= 1;
    }
    Split s;
    time_t tt = static_cast<time_t>(secs);
    // gmtime_r fills tm as UTC, whatever the local time zone is.
    gmtime_r(&tt, &s.tm);
    s.nanos = frac;
    return s;
}

std::string date_time(const std::tm& tm, char sep) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, sep,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Zero-pads nanos to nine digits and keeps the first ones: 5000 ns with 6 digits gives ".000005";
// later digits are cut, not rounded.
std::string fraction(int64_t nanos, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(nanos));
    return "." + std::string(buf, static_cast<size_t>(digits));
}

}  // namespace

std::string rfc3339(SystemTime t) {
    auto s = split_time(t);
    std::string out = date_time(s.tm, 'T');
    if (s.nanos != 0) {
        // Shortest of 3, 6 or 9 digits that loses nothing: 120000000 ns gives ".120" and 5000 ns
        // gives ".000005"; whole seconds get no fraction.
        int digits = s.nanos % 1'000'000 == 0 ? 3 : s.nanos % 1'000 == 0 ? 6 : 9;
        out += fraction(s.nanos, digits);
    }
    return out + "+00:00";
}

// Truncates to the requested digits: 1.9999 s with 3 digits gives ".999".
std::string rfc3339_z(SystemTime t, int digits) {
    auto s = split_time(t);
    // No digits: whole seconds, without a dangling decimal point.
    return date_time(s.tm, 'T') + (digits > 0 ? fraction(s.nanos, digits) : std::string()) + "Z";
}

// Space in place of T, with no fraction and no zone suffix.
std::string sqlite_datetime(SystemTime t) { return date_time(split_time(t).tm, ' '); }

std::string utc_date(SystemTime t) {
    auto s = split_time(t);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday);
    return buf;
}

namespace {

// A field of exactly `width` ASCII digits at `pos`, or -1.
int digits_at(std::string_view s, size_t pos, size_t width) {
    // A field running past the end counts as missing; signs and spaces are rejected, so -1 cannot
    // collide with a parsed value.
    if (pos + width > s.size()) return -1;
    int value = 0;
    for (size_t k = pos; k < pos + width; ++k) {
        if (s[k] < '0' || s[k] > '9') return -1;
        value = value * 10 + (s[k] - '0');
    }
    return value;
}

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must already be in 1..12, since the table is indexed by month - 1.
    return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
    // YYYY-MM-DD, then T (or t, or a blank), then hh:mm:ss: fixed widths, digits only.
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    // A malformed field yields -1, which the range checks below reject.
    const int year = digits_at(s, 0, 4), month = digits_at(s, 5, 2), day = digits_at(s, 8, 2);
    const int hour = digits_at(s, 11, 2), minute = digits_at(s, 14, 2), second = digits_at(s, 17, 2);
    // The month range is tested before days_in_month is called, so its table index stays in
    // bounds; February 29 passes only in leap years.
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    // A leap second (60) is allowed by the grammar; it counts as the first second of the next minute.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return std::nullopt;
    size_t i = 19;
    int64_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        int digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits beyond nanoseconds are read and dropped.
            if (digits < 9) nanos = nanos * 10 + (s[i] - '0'), ++digits;
            ++i;
        }
        // A '.' with nothing after it is rejected. "1.5" reads 5 as one digit, which the scaling
        // below turns into 500000000 ns.
        if (digits == 0) return std::nullopt;
        while (digits++ < 9) nanos *= 10;
    }
    int offset = 0;
    // The zone has to end the string: a single Z or z, or a sign with hh:mm and nothing after.
    if (i + 1 == s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
        const int offset_hours = digits_at(s, i + 1, 2), offset_minutes = digits_at(s, i + 4, 2);
        if (offset_hours < 0 || offset_hours > 23 || offset_minutes < 0 || offset_minutes > 59) return std::nullopt;
        // "+05:30" gives (5 * 60 + 30) * 60 = 19800 s, subtracted below to reach UTC; "-00:00" is
        // accepted as zero.
        offset = (offset_hours * 60 + offset_minutes) * 60 * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900, tm.tm_mon = month - 1, tm.tm_mday = day;
    tm.tm_hour = hour, tm.tm_min = minute, tm.tm_sec = second;
    // timegm reads tm as UTC and normalizes it, which is how second 60 rolls into the next minute.
    const int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
    // The clock counts nanoseconds in 64 bits (about 1677 to 2262): a time outside that range
    // has no value here, and converting it would overflow.
    constexpr int64_t kLimit = duration_cast<seconds>(SystemTime::duration::max()).count() - 1;
    // The bound sits one second inside the clock's range on both sides, leaving room for the
    // nanoseconds added next.
    if (secs > kLimit || secs < -kLimit) return std::nullopt;
    return SystemTime(seconds(secs)) + nanoseconds(nanos);
}

// duration_cast truncates toward zero, so -0.5 s gives 0.
int64_t unix_seconds(SystemTime t) { return duration_cast<seconds>(t.time_since_epoch()).count(); }
SystemTime from_unix_seconds(int64_t s) { return SystemTime(seconds(s)); }

// Whole seconds print as an integer ("90s"); others print nine decimals with trailing zeros
// removed, so 1500 ms gives "1.500000000", then "1.5s". Zero gives "0s".
std::string duration_text(nanoseconds d) {
    auto ns = d.count();
    if (ns % 1'000'000'000 == 0) return std::to_string(ns / 1'000'000'000) + "s";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9f", static_cast<double>(ns) / 1e9);
    std::string s = buf;
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s + "s";
}

}  // namespace dravlin::util

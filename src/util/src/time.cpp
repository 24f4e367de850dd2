#include "dravlin/util/time.hpp"

#include <cstdio>
#include <ctime>

namespace dravlin::util {

using namespace std::chrono;

WallClock system_wall_clock() {
    return [] { return system_clock::now(); };
}

namespace {

struct Split {
    std::tm tm{};
    int64_t nanos = 0;
};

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
        int digits = s.nanos % 1'000'000 == 0 ? 3 : s.nanos % 1'000 == 0 ? 6 : 9;
        out += fraction(s.nanos, digits);
    }
    return out + "+00:00";
}

std::string rfc3339_z(SystemTime t, int digits) {
    auto s = split_time(t);
    // No digits: whole seconds, without a dangling decimal point.
    return date_time(s.tm, 'T') + (digits > 0 ? fraction(s.nanos, digits) : std::string()) + "Z";
}

std::string sqlite_datetime(SystemTime t) { return date_time(split_time(t).tm, ' '); }

std::string utc_date(SystemTime t) {
    auto s = split_time(t);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday);
    return buf;
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
    int Y, M, D, h, m, sec;
    if (s.size() < 20) return std::nullopt;
    std::string str(s);
    int n = 0;
    if (std::sscanf(str.c_str(), "%4d-%2d-%2d%*[Tt ]%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) != 6) return std::nullopt;
    size_t i = static_cast<size_t>(n);
    int64_t nanos = 0;
    if (i < str.size() && str[i] == '.') {
        ++i;
        int digits = 0;
        while (i < str.size() && str[i] >= '0' && str[i] <= '9') {
            if (digits < 9) nanos = nanos * 10 + (str[i] - '0'), ++digits;
            ++i;
        }
        if (digits == 0) return std::nullopt;
        while (digits++ < 9) nanos *= 10;
    }
    int offset = 0;
    if (i < str.size() && (str[i] == 'Z' || str[i] == 'z')) {
        ++i;
    } else if (i + 6 == str.size() && (str[i] == '+' || str[i] == '-') && str[i + 3] == ':') {
        int oh = std::stoi(str.substr(i + 1, 2)), om = std::stoi(str.substr(i + 4, 2));
        offset = (oh * 60 + om) * 60 * (str[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != str.size()) return std::nullopt;
    std::tm tm{};
    tm.tm_year = Y - 1900, tm.tm_mon = M - 1, tm.tm_mday = D, tm.tm_hour = h, tm.tm_min = m, tm.tm_sec = sec;
    const int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
    // The clock counts nanoseconds in 64 bits (about 1677 to 2262): a time outside that range
    // has no value here, and converting it would overflow.
    constexpr int64_t kLimit = duration_cast<seconds>(SystemTime::duration::max()).count() - 1;
    if (secs > kLimit || secs < -kLimit) return std::nullopt;
    return SystemTime(seconds(secs)) + nanoseconds(nanos);
}

int64_t unix_seconds(SystemTime t) { return duration_cast<seconds>(t.time_since_epoch()).count(); }
SystemTime from_unix_seconds(int64_t s) { return SystemTime(seconds(s)); }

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

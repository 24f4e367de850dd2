#pragma once
// UTC time texts. Stored and reported times are RFC 3339 with "+00:00" and a fraction only when
// it is not zero; log formats use a fixed fraction and "Z".

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dravlin::util {

using SystemTime = std::chrono::system_clock::time_point;

// An injectable wall clock; the default reads the system clock.
using WallClock = std::function<SystemTime()>;
WallClock system_wall_clock();

// 2025-01-31T08:05:09+00:00, 2025-01-31T08:05:09.042+00:00, ...042117+00:00 or ...042117001+00:00.
std::string rfc3339(SystemTime t);
// Fixed number of fractional digits (0, 3, 6 or 9) and the suffix Z: 2025-01-31T08:05:09.042Z;
// with 0 the fraction is cut off: 2025-01-31T08:05:09Z.
std::string rfc3339_z(SystemTime t, int digits);
// YYYY-MM-DD HH:MM:SS, the form SQLite's datetime('now') writes.
std::string sqlite_datetime(SystemTime t);
// YYYY-MM-DD of the UTC day.
std::string utc_date(SystemTime t);
// Parses RFC 3339 (Z or numeric offset, optional fraction).
std::optional<SystemTime> parse_rfc3339(std::string_view s);

int64_t unix_seconds(SystemTime t);
SystemTime from_unix_seconds(int64_t s);

// "10s", "1.5s", "250ms"-free form used in texts: whole seconds as "Ns", else seconds with the
// shortest fraction.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace dravlin::util

// When a series that waits for its RTSTRUCT, or whose delivery failed, is tried again.

#include <time.h>

#include <algorithm>
#include <limits>

#include "dravlin/delivery/manager.hpp"

namespace dravlin::delivery {

namespace {

// The database's UTC stamp, "2024-01-31 23:59:59" (or with a 'T'), as a time; the whole text must
// match.
std::optional<util::SystemTime> parse_db_time(const std::string& text) {
    for (const char* pattern : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S"}) {
        struct tm tm{};
        const char* end = ::strptime(text.c_str(), pattern, &tm);
        if (end == nullptr || *end != '\0') continue;
        return std::chrono::system_clock::from_time_t(::timegm(&tm));
    }
    return std::nullopt;
}

}  // namespace

uint64_t retry_backoff_secs(const config::DeliveryConfig& timing, int64_t download_attempts,
                            int64_t delivery_attempts) {
    const int64_t n = std::clamp<int64_t>(std::max(download_attempts, delivery_attempts), 0, kMaxBackoffDoublings);
    uint64_t delay = timing.backoff_initial_secs;
    for (int64_t i = 0; i < n; ++i) {
        if (delay > std::numeric_limits<uint64_t>::max() / 2) {
            delay = std::numeric_limits<uint64_t>::max();
            break;
        }
        delay *= 2;
    }
    return std::min(delay, timing.backoff_max_secs);
}

bool DeliveryManager::is_due_for_retry(const database::SeriesRecord& series, util::SystemTime now) const {
    const uint64_t delay = retry_backoff_secs(delivery_, series.download_attempts, series.delivery_attempts);
    auto updated = parse_db_time(series.updated_at);
    // A stamp that cannot be read must not hold a series back for ever.
    if (!updated) return true;
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *updated).count();
    // Compared as numbers: a delay beyond the signed range is simply never reached.
    return elapsed >= 0 && static_cast<uint64_t>(elapsed) >= delay;
}

std::vector<database::SeriesRecord> series_due_for_retry(const DeliveryManager& manager,
                                                         std::vector<database::SeriesRecord> records,
                                                         util::SystemTime now) {
    std::vector<database::SeriesRecord> due;
    for (auto& r : records)
        if (manager.is_due_for_retry(r, now)) due.push_back(std::move(r));
    return due;
}

}  // namespace dravlin::delivery

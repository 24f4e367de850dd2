#pragma once
// The registered task "retention": delivery-log rows older than a year are purged at start and
// then once a day.

#include <chrono>
#include <cstdint>

#include "dravlin/database/database.hpp"
#include "dravlin/runtime/cancellation.hpp"

namespace dravlin::service {

inline constexpr std::chrono::seconds RETENTION_INTERVAL{86400};
inline constexpr int64_t DELIVERY_LOG_RETENTION_DAYS = 365;

void run_retention(database::DbHandle db, runtime::CancellationToken token,
                   std::chrono::nanoseconds period = RETENTION_INTERVAL);

}  // namespace dravlin::service

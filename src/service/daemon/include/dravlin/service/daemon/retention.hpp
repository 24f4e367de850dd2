#pragma once
// The registered task "retention": delivery-log rows older than a year are purged at start and
// then once a day.

#include <chrono>
#include <cstdint>

#include "dravlin/database/database.hpp"
#include "dravlin/runtime/cancellation.hpp"

namespace dravlin::service {

inline constexpr std::chrono::seconds kRetentionInterval{86400};
inline constexpr int64_t kDeliveryLogRetentionDays = 365;

void run_retention(database::DbHandle db, runtime::CancellationToken token,
                   std::chrono::nanoseconds period = kRetentionInterval);

}  // namespace dravlin::service

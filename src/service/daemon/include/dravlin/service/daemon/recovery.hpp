#pragma once
// Repairs, once at start-up, the work an earlier run left half-done: series states no stage
// would pick up again, and received series recorded without a patient identifier.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dravlin/database/database.hpp"

namespace dravlin::service {

inline constexpr int64_t kBackfillLimit = 500;

// The error of a delivery attempt an earlier run left pending, closed at start-up.
inline constexpr std::string_view kUnfinishedDeliveryReason =
    "interrupted: the service stopped before this attempt ended; closed at the next start";

// The state repairs, then the closing of delivery attempts left pending, under one hold of the
// database lock; failures are only logged.
void recover_after_restart(const database::DbHandle& db);

struct BackfillCounts {
    size_t scanned = 0;
    size_t filled = 0;
    size_t unresolved = 0;
};

// Fills the patient identifier of at most kBackfillLimit received series from their stored
// instance files; failures are only logged. Returns what it logged.
BackfillCounts backfill_missing_patient_ids(const database::DbHandle& db);

}  // namespace dravlin::service

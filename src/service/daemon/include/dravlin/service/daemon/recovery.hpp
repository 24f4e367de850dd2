#pragma once
// Repairs, once at start-up, the work an earlier run left half-done: series states no stage
// would pick up again, and received series recorded without a patient identifier.

#include <cstddef>
#include <cstdint>

#include "dravlin/database/database.hpp"

namespace dravlin::service {

inline constexpr int64_t kBackfillLimit = 500;

// The three state repairs under one hold of the database lock; failures are only logged.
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

#pragma once
// Repairs, once at start-up, the work an earlier run left half-done: series states no stage
// would pick up again, and received series recorded without a patient identifier.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dravlin/database/database.hpp"
#include "dravlin/pipeline/series_tracker.hpp"
#include "dravlin/runtime/cancellation.hpp"

namespace dravlin::service {

inline constexpr int64_t kBackfillLimit = 500;

// The error of a delivery attempt an earlier run left pending, closed at start-up.
inline constexpr std::string_view kUnfinishedDeliveryReason =
    "interrupted: the service stopped before this attempt ended; closed at the next start";

// The state repairs, then the closing of delivery attempts left pending, under one hold of the
// database lock; failures are only logged.
void recover_after_restart(const database::DbHandle& db);

// Where the upload recovery does not run, the ingest series an earlier run left DISCOVERED or
// STAGED without an upload id are told to the series tracker, as an operator's retry would be, so
// that it uploads them once idle instead of their waiting for a pass that never comes. Returns how
// many; a failure is only logged.
size_t hand_unuploaded_to_tracker(const database::DbHandle& db, const pipeline::SeriesTracker& tracker);

struct BackfillCounts {
    size_t scanned = 0;
    size_t filled = 0;
    size_t unresolved = 0;
};

// Fills the patient identifier of at most kBackfillLimit received series from their stored
// instance files; failures are only logged. Returns what it logged. Its reads wait for room only
// until `stop`, which also ends it before the next series.
BackfillCounts backfill_missing_patient_ids(const database::DbHandle& db, const runtime::CancellationToken& stop);

}  // namespace dravlin::service

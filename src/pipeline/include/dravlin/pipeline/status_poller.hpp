#pragma once
// The status poller: links each uploaded series to the cloud job its upload started, follows the
// job through GraphQL and moves the series to PROCESSING, READY_TO_DELIVER or PROCESSING_FAILED.
// It meets the rest of the pipeline only through the series rows.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dravlin/cloud/auth.hpp"
#include "dravlin/cloud/client.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/runtime/watch.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::pipeline {

inline constexpr const char* kPollerTaskName = "status-poller";
// Rows of each polled state handled per cycle, the newest first.
inline constexpr int64_t kPollRowsPerState = 100;
// Pause after each cloud query of a cycle, so a cycle sends at most one query a second.
inline constexpr std::chrono::seconds kPollQueryPause{1};

// The result of a cycle that ran to its end.
struct PollCycleReport {
    std::optional<std::string> error;  // display text of the first cloud error of the cycle
    uint64_t attempted = 0;            // cloud queries made
    uint64_t failures = 0;             // of those, the ones that failed
    uint64_t skipped = 0;              // series passed over because the database failed to read them

    // Nothing of the cycle succeeded: every cloud query failed, and so did every read a series was
    // passed over for. A database that keeps failing those reads backs the poller off as a cloud
    // that keeps failing does, instead of a warning for every series every tick.
    bool fully_failed() const { return attempted + skipped > 0 && failures == attempted; }
};

// The database failure that ends a cycle. Display "Database error: {}".
struct PollerError {
    database::DbError db;
    std::string display() const { return "Database error: " + db.display(); }
};

// Backoff after fully failed cycles: 1, 3, 7 and then 15 ticks skipped.
struct PollBackoff {
    uint32_t consecutive_failed_cycles = 0;
    uint32_t next_skipped_ticks = 0;

    // Counts a cycle that ran; returns the new consecutive_failed_cycles.
    uint32_t record(bool fully_failed);
};

class StatusPoller {
public:
    // `poll_interval_secs` as configured; 0 gives no usable period and is taken as 1 s.
    StatusPoller(database::DbHandle db, std::shared_ptr<cloud::CloudClient> cloud, uint64_t poll_interval_secs);
    // Any positive period (tests scale it down); a period that is not positive is taken as 1 s.
    StatusPoller(database::DbHandle db, std::shared_ptr<cloud::CloudClient> cloud,
                 std::chrono::nanoseconds poll_interval);

    // Replaces the authentication receiver (the runtime always sets one).
    StatusPoller with_auth_state(runtime::WatchReceiver<cloud::AuthState> auth_state) &&;
    // The pause after each cloud query (kPollQueryPause unless a test scales it).
    StatusPoller with_query_pause(std::chrono::nanoseconds pause) &&;

    std::chrono::nanoseconds poll_interval() const { return poll_interval_; }

    // Body of the registered task "status-poller": one cycle per tick while authenticated, with
    // the backoff; Stopped once `stop` is cancelled, the one way it ends. A stop during a cycle
    // ends it at its next pause.
    runtime::TaskEnd run(runtime::CancellationToken stop) &&;

    // True without a receiver; otherwise exactly when the current state is AUTHENTICATED. Reads
    // the value without marking it seen.
    bool is_authenticated() const;

    // One cycle: link uploaded series to jobs, then act on the status of every linked job.
    util::Result<PollCycleReport, PollerError> poll_cycle();

private:
    util::Result<PollCycleReport, PollerError> poll_cycle(const runtime::CancellationToken* stop);
    // Sleeps the query pause; true when the stop came meanwhile.
    bool pause(const runtime::CancellationToken* stop) const;

    std::optional<runtime::WatchReceiver<cloud::AuthState>> auth_state_;
    database::DbHandle db_;
    std::shared_ptr<cloud::CloudClient> cloud_;
    std::chrono::nanoseconds poll_interval_;
    std::chrono::nanoseconds query_pause_ = kPollQueryPause;
};

}  // namespace dravlin::pipeline

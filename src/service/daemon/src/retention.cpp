/*
 * Purges delivery_log rows older than kDeliveryLogRetentionDays once per period until the
 * cancellation token fires.
 */
#include "dravlin/service/daemon/retention.hpp"

#include "dravlin/runtime/interval.hpp"
#include "dravlin/service/tasks/subsystem_manager.hpp"
#include "dravlin/service/tasks/waits.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::service {

void run_retention(database::DbHandle db, runtime::CancellationToken token, std::chrono::nanoseconds period) {
    runtime::Interval interval(period);
    for (;;) {
        // Cancellation is seen only between turns, so a purge that has already started finishes
        // before the loop returns.
        if (select_interval_or_cancel(interval, token) == IntervalOrCancel::Cancelled) {
            util::log::info(kDaemonTarget, "Retention loop shutting down");
            return;
        }
        util::log::run_turn(kDaemonTarget, "retention", [&] {
            // The database lock is held only for this turn's purge and is released before the next
            // wait.
            auto conn = db.lock();
            auto r = conn->purge_delivery_log(kDeliveryLogRetentionDays);
            // A failed purge is logged and the next tick tries again; a purge that removes zero
            // rows logs nothing.
            if (!r) {
                util::log::warn(kDaemonTarget, "Failed to purge old delivery_log rows",
                                {{"error", r.error().display()}});
            } else if (*r > 0) {
                util::log::info(kDaemonTarget, "Purged old delivery_log rows (retention)", {{"purged", *r}});
            }
        });
    }
}

}  // namespace dravlin::service

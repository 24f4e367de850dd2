// The "delivery-manager" task: every period, deliver what is ready, retry what is due, look again
// for late results and expire series that waited too long.

#include <algorithm>
#include <cstdint>

#include "dravlin/delivery/manager.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::delivery {

namespace {

int64_t as_i64(uint64_t v) { return static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX)); }

}  // namespace

runtime::TaskEnd DeliveryManager::run(std::shared_ptr<DeliveryManager> self, runtime::CancellationToken stop) {
    util::log::info(kLogTarget, "Delivery manager started");
    for (;;) {
        // A fresh sleep each turn: cycles start one period after the previous one ended.
        if (stop.wait_for(self->tuning_.poll_period)) {
            util::log::info(kLogTarget, "Shutdown signal received, delivery manager stopping");
            return runtime::TaskEnd::Stopped;
        }
        util::log::run_turn(kLogTarget, "delivery-manager", [&] {
            if (auto r = self->poll_cycle(); !r)
                util::log::error(kLogTarget, "Error in delivery poll cycle", {{"error", r.error().display()}});
        });
    }
}

util::Result<void, DeliveryError> DeliveryManager::poll_cycle() {
    const int64_t window = as_i64(delivery_.retry_window_secs);

    std::vector<database::SeriesRecord> pending;
    {
        auto r = db_.lock()->list_ready_to_deliver();
        if (!r) return util::fail(DeliveryError::database(r.error()));
        pending = std::move(*r);
    }
    std::vector<database::SeriesRecord> candidates;
    {
        auto r = db_.lock()->list_delivery_retry_candidates(window, static_cast<int64_t>(delivery_.max_real_failures));
        if (!r) return util::fail(DeliveryError::database(r.error()));
        candidates = std::move(*r);
    }
    for (auto& s : series_due_for_retry(*this, std::move(candidates), utc_now())) pending.push_back(std::move(s));
    if (!pending.empty()) util::log::debug(kLogTarget, "Found series pending delivery", {{"count", pending.size()}});

    for (const auto& series : pending) {
        // At shutdown the rest waits for the next start; the series are still in their states.
        if (stop_.is_cancelled()) return {};
        auto r = deliver_series(series);
        if (r) continue;
        // A stop is no failure of the series: it is left for the start-up recovery.
        if (r.error().is_interrupted())
            util::log::info(kLogTarget, "Delivery of series interrupted by shutdown; it is delivered after the restart",
                            {{"series_uid", series.series_uid}});
        else
            util::log::error(kLogTarget, "Delivery failed for series",
                             {{"series_uid", series.series_uid}, {"error", r.error().display()}});
    }

    if (auto r = rediscovery_pass(delivery_.retry_window_secs); !r && !r.error().is_interrupted())
        util::log::warn(kLogTarget, "Re-discovery pass failed", {{"error", r.error().display()}});

    size_t expired = 0;
    {
        auto r = db_.lock()->expire_delivery_window(window);
        if (!r) return util::fail(DeliveryError::database(r.error()));
        expired = *r;
    }
    if (expired > 0)
        util::log::warn(kLogTarget, "Series expired waiting for RTSTRUCT (window elapsed)", {{"count", expired}});
    return {};
}

}  // namespace dravlin::delivery

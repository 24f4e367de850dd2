#include "dravlin/pipeline/discovery_sync.hpp"

#include "dravlin/util/log.hpp"

namespace dravlin::pipeline {

std::string SyncError::display() const {
    return (kind == Kind::Database ? "Database error: " : "Cloud error: ") + detail;
}

DiscoverySync::DiscoverySync(database::DbHandle db, std::shared_ptr<cloud::CloudClient> client,
                             std::shared_ptr<delivery::DeliveryManager> delivery, std::filesystem::path cache_dir,
                             config::SyncConfig sync)
    : db_(std::move(db)),
      client_(std::move(client)),
      delivery_(std::move(delivery)),
      cache_dir_(std::move(cache_dir)),
      sync_(sync) {}

// The discovery cycles are not built yet: the run only waits for its stop signal.
util::Result<void, SyncError> DiscoverySync::run(runtime::WatchReceiver<bool> stop) && {
    util::log::info(kSyncLogTarget,
                    "Discovery sync started (auto_deliver gates automatic delivery of complete-identity "
                    "discoveries \u2014 VQD-187)",
                    {{"poll_interval_secs", sync_.poll_interval_secs},
                     {"backfill_limit", sync_.backfill_limit},
                     {"backfill_window_days", sync_.backfill_window_days},
                     {"auto_deliver", sync_.auto_deliver}});
    for (;;) {
        // A stop channel closed without a stop request ends the run too: nothing could stop it later.
        if (stop.changed() == runtime::WatchResult::Closed) return {};
        if (stop.borrow()) {
            util::log::info(kSyncLogTarget, "Shutdown signal received, discovery sync stopping");
            return {};
        }
    }
}

}  // namespace dravlin::pipeline

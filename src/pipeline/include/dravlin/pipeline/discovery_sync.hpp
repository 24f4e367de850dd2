#pragma once
// The discovery sync as the service's configuration supervisor starts and restarts it.

#include <filesystem>
#include <memory>
#include <string>

#include "dravlin/cloud/client.hpp"
#include "dravlin/config/model.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/runtime/watch.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::delivery {
class DeliveryManager;
}

namespace dravlin::pipeline {

inline constexpr const char* kSyncLogTarget = "dravlin_pipeline::sync";

// Displays as "Database error: {}" or "Cloud error: {}".
struct SyncError {
    enum class Kind { Database, Cloud };
    Kind kind = Kind::Database;
    std::string detail;
    std::string display() const;
};

class DiscoverySync {
public:
    DiscoverySync(database::DbHandle db, std::shared_ptr<cloud::CloudClient> client,
                  std::shared_ptr<delivery::DeliveryManager> delivery, std::filesystem::path cache_dir,
                  config::SyncConfig sync);

    // Runs discovery cycles until the stop channel turns true (then logs "Shutdown signal
    // received, discovery sync stopping" and returns) or closes.
    util::Result<void, SyncError> run(runtime::WatchReceiver<bool> stop) &&;

    const config::SyncConfig& sync() const { return sync_; }

private:
    database::DbHandle db_;
    std::shared_ptr<cloud::CloudClient> client_;
    std::shared_ptr<delivery::DeliveryManager> delivery_;
    std::filesystem::path cache_dir_;
    config::SyncConfig sync_;
};

}  // namespace dravlin::pipeline

#pragma once
// The discovery sync: finds results the cloud finished for studies this service never sent,
// caches their RTSTRUCTs as discovered series, fills in the patient identity of those series from
// the cached files and, when automatic delivery is on, delivers the ones whose identity is
// complete. The configuration supervisor starts it and restarts it when its section changes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dravlin/cloud/client.hpp"
#include "dravlin/config/model.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/pipeline/cached_delivery.hpp"
#include "dravlin/pipeline/discovered_cache.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/result.hpp"
#include "dravlin/util/time.hpp"

namespace dravlin::pipeline {

inline constexpr std::string_view kSyncTaskName = "discovery-sync";

// Displays as "Database error: {}" or "Cloud error: {}".
struct SyncError {
    enum class Kind { Database, Cloud };
    Kind kind = Kind::Database;
    std::string detail;

    static SyncError database(const database::DbError& e) { return {Kind::Database, e.display()}; }
    static SyncError cloud(const cloud::CloudError& e) { return {Kind::Cloud, e.display()}; }
    std::string display() const;
};

// The service's periods; tests shorten them.
struct DiscoverySyncTuning {
    // What one second of `poll_interval_secs` lasts.
    std::chrono::nanoseconds second = std::chrono::seconds(1);
    // The pause after each job examined in depth, which spreads the DICOMweb requests.
    std::chrono::nanoseconds job_pause = std::chrono::seconds(1);
};

// Completed jobs created strictly before this instant are outside the window. None when the
// window reaches back beyond any time the clock can hold (nothing is excluded then).
std::optional<util::SystemTime> discovery_window_cutoff(util::SystemTime now, uint32_t window_days);

class DiscoverySync {
public:
    // Series the backfill and the sweep take per tick.
    static constexpr int64_t kSeriesPerTick = 20;
    // The automatic deliveries a discovered series gets, counted by its delivery attempts, while
    // each one's RTSTRUCT could not be read for no fault of its own: until the last, such a
    // delivery leaves the series for a later tick; the last one's is recorded as a failure.
    static constexpr int64_t kAutoDeliveryTries = 5;

    // `delivery` may be null: the sweep then claims nothing.
    DiscoverySync(database::DbHandle db, std::shared_ptr<cloud::CloudClient> client,
                  std::shared_ptr<CachedDelivery> delivery, std::filesystem::path cache_dir, config::SyncConfig sync,
                  DiscoverySyncTuning tuning = {});

    // Runs a tick at once and then every period until `stop` is cancelled (logs "Shutdown signal
    // received, discovery sync stopping"), the one way it ends. A stop during a tick cuts short
    // the request or pause under way within about a second; a delivery already started is
    // finished and recorded first.
    runtime::TaskEnd run(runtime::CancellationToken stop) &&;

    // The three steps of a tick.
    util::Result<void, SyncError> sync_cycle();
    util::Result<void, SyncError> backfill_discovered_metadata();
    util::Result<void, SyncError> auto_deliver_sweep();

    // poll_interval_secs (at least one) seconds.
    std::chrono::nanoseconds tick_period() const;
    const config::SyncConfig& sync() const { return sync_; }

private:
    struct Examination {
        enum class End { Counted, Failed, Stopped };
        End end = End::Counted;
        size_t cached = 0;
        SyncError error;
    };

    bool stopping() const { return stop_.is_cancelled(); }
    void tick();
    Examination examine_study(const std::string& study_uid, const std::string& series_uid);

    database::DbHandle db_;
    std::shared_ptr<cloud::CloudClient> client_;
    std::shared_ptr<CachedDelivery> delivery_;
    std::filesystem::path cache_dir_;
    config::SyncConfig sync_;
    DiscoverySyncTuning tuning_;
    // The run's stop token: every request and pause of a tick watches it.
    runtime::CancellationToken stop_;
};

}  // namespace dravlin::pipeline

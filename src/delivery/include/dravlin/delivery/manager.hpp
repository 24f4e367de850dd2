#pragma once
// The delivery manager: one per run, built at start-up and shared by the "delivery-manager" task,
// the configuration supervisor, the discovery sync and the control interface. Only its output
// settings change while the service runs; every delivery copies them when it starts.

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dravlin/cloud/client.hpp"
#include "dravlin/config/compare.hpp"  // watch_folder_paths, which builds the manager's root list
#include "dravlin/config/model.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/delivery/error.hpp"
#include "dravlin/delivery/outcome.hpp"
#include "dravlin/delivery/scu_route.hpp"
#include "dravlin/delivery/settings.hpp"
#include "dravlin/delivery/source_folder.hpp"
#include "dravlin/pipeline/pipeline.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/watch.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::delivery {

namespace fs = std::filesystem;

// How the control interface asks the delivery manager for work.
class DeliveryTrigger {
public:
    virtual ~DeliveryTrigger() = default;
};

// Pauses and the stop signal of the manager's own waits. The defaults are the service's; tests
// scale the pauses down.
struct DeliveryTuning {
    std::array<std::chrono::milliseconds, 3> scu_retry_pauses = {
        std::chrono::seconds(SCU_RETRY_BACKOFF_SECS[0]), std::chrono::seconds(SCU_RETRY_BACKOFF_SECS[1]),
        std::chrono::seconds(SCU_RETRY_BACKOFF_SECS[2])};
    // Cancelled at shutdown: ends a pause between C-STORE attempts and the network waits at once.
    runtime::CancellationToken stop;
};

class DeliveryManager : public DeliveryTrigger {
public:
    // Logs "Delivery manager configured" and, when the mode leaves a configured DICOM destination
    // unused, the warning about it.
    DeliveryManager(database::DbHandle db, std::shared_ptr<cloud::CloudClient> client, config::OutputsConfig outputs,
                    config::DeliveryConfig delivery, std::optional<pipeline::SeriesTracker> tracker,
                    fs::path discovered_cache_dir, std::vector<fs::path> watch_paths,
                    std::optional<config::ElektaMonacoConfig> elekta, DeliveryTuning tuning = {});

    // A copy of the current settings, taken under the read lock.
    DeliverySettings settings_snapshot() const;
    // Rebuilds the settings from a new configuration, logs them, then swaps them in under the
    // write lock. Deliveries already running keep the snapshot they took.
    void apply_outputs(const config::OutputsConfig& outputs, const std::vector<fs::path>& watch_paths,
                       const std::optional<config::ElektaMonacoConfig>& elekta);
    // The delivery timings as built; a change needs a restart.
    const config::DeliveryConfig& timing() const { return delivery_; }
    const fs::path& cache_dir() const { return cache_dir_; }

    // Body of the registered task "delivery-manager": runs until the shutdown signal.
    static util::Result<void, DeliveryError> run(std::shared_ptr<DeliveryManager> self,
                                                 runtime::WatchReceiver<bool> shutdown);

    // ---- folder route ----

    // Copies the RTSTRUCT into the target folder under the rendered template name: idempotence
    // check, name, directories, a delivery-log row, a fresh temporary file and a rename. A SOP
    // already delivered there (and not forced) is a success without a write.
    util::Result<void, DeliveryError> deliver_to_folder(const ResolvedFolder& target, std::string_view naming_template,
                                                        const database::SeriesRecord& series, const fs::path& file,
                                                        const std::optional<std::string>& sop_uid, bool force);

    // The series' own source folder when usable; otherwise the one local folder of the series
    // the RTSTRUCT references. Database failures count as no data.
    SourceResult<ResolvedFolder> resolve_source_folder(const fs::path& default_folder, const fs::path& file,
                                                       const DeliverySettings& settings,
                                                       const database::SeriesRecord& series);

    // Records a refused folder delivery: a "DELIVERY_BLOCKED" row and the series state
    // "DELIVERY_BLOCKED_SOURCE_UNRESOLVED", both with the reason. Never fails.
    void block_delivery(const database::SeriesRecord& series, const fs::path& folder,
                        database::DeliveryStrategy strategy, const SourceFolderError& reason,
                        const std::optional<std::string>& sop_uid);

    // ---- DICOM destination route ----

    // Sends the RTSTRUCT with C-STORE: dedupe, one delivery-log row, a C-ECHO probe, then up to
    // four attempts. A send whose response never came is recorded as unconfirmed and never
    // repeated.
    util::Result<ScuDeliveryResult, DeliveryError> deliver_via_scu(const database::SeriesRecord& series,
                                                                   const config::DicomScuDestination& destination,
                                                                   const fs::path& file,
                                                                   const std::optional<std::string>& sop_uid,
                                                                   database::DeliveryStrategy strategy, bool force);

private:
    database::DbHandle db_;
    std::shared_ptr<cloud::CloudClient> client_;
    config::DeliveryConfig delivery_;
    std::optional<pipeline::SeriesTracker> tracker_;
    fs::path cache_dir_;
    DeliveryTuning tuning_;
    mutable std::shared_mutex settings_mu_;
    DeliverySettings settings_;
};

}  // namespace dravlin::delivery

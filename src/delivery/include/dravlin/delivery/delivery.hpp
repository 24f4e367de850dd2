#pragma once
// Delivery of results to the outputs, as the service start-up and the configuration supervisor
// see it: the settings built from the configuration, the manager and its task body.

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dravlin/cloud/client.hpp"
#include "dravlin/config/compare.hpp"
#include "dravlin/config/model.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/pipeline/pipeline.hpp"
#include "dravlin/runtime/watch.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::delivery {

namespace fs = std::filesystem;

inline constexpr const char* kLogTarget = "dravlin_service::delivery";

struct DeliverySettings {
    config::OutputMode mode = config::OutputMode::Both;
    std::optional<fs::path> folder_path;
    bool folder_enabled = false;
    std::optional<config::FolderOutputConfig> folder;
    std::vector<config::DicomScuDestination> scu_destinations;  // enabled entries only
    std::vector<fs::path> allowed_roots;
    std::optional<config::ElektaMonacoConfig> elekta;

    static DeliverySettings from_config(const config::OutputsConfig& outputs, const std::vector<fs::path>& watch_paths,
                                        const std::optional<config::ElektaMonacoConfig>& elekta);
    // Warns when the mode makes a configured DICOM destination useless.
    void warn_scu_unused() const;
};

class DeliveryError {
public:
    enum class Kind { Database, Cloud, Io, Scu, Failed };
    DeliveryError() = default;
    DeliveryError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    std::string display() const;

private:
    Kind kind_ = Kind::Failed;
    std::string detail_;
};

// How the control interface asks the delivery manager for work.
class DeliveryTrigger {
public:
    virtual ~DeliveryTrigger() = default;
};

class DeliveryManager : public DeliveryTrigger {
public:
    // Logs "Delivery manager configured" and, when the mode forbids the configured DICOM
    // destinations, the warning about them.
    DeliveryManager(database::DbHandle db, std::shared_ptr<cloud::CloudClient> client, config::OutputsConfig outputs,
                    config::DeliveryConfig delivery, std::optional<pipeline::SeriesTracker> tracker,
                    fs::path discovered_cache_dir, std::vector<fs::path> watch_paths,
                    std::optional<config::ElektaMonacoConfig> elekta);

    DeliverySettings settings_snapshot() const;
    // Replaces the output settings from a new configuration.
    void apply_outputs(const config::OutputsConfig& outputs, const std::vector<fs::path>& watch_paths,
                       const std::optional<config::ElektaMonacoConfig>& elekta);
    const config::DeliveryConfig& timing() const { return delivery_; }

    // Body of the registered task "delivery-manager": runs until the shutdown signal.
    static util::Result<void, DeliveryError> run(std::shared_ptr<DeliveryManager> self,
                                                 runtime::WatchReceiver<bool> shutdown);

private:
    database::DbHandle db_;
    std::shared_ptr<cloud::CloudClient> client_;
    config::DeliveryConfig delivery_;
    std::optional<pipeline::SeriesTracker> tracker_;
    fs::path cache_dir_;
    mutable std::shared_mutex settings_mu_;
    DeliverySettings settings_;
};

}  // namespace dravlin::delivery

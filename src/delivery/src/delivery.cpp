/*
 * Turns the outputs configuration into the delivery settings the routes read, and keeps them
 * swappable at run time. The constructor and apply_outputs both build settings through
 * from_config, log them and warn when DICOM destinations cannot be used. apply_outputs replaces
 * the held settings under an exclusive lock, while settings_snapshot hands readers a copy under a
 * shared lock, so a route can work with one consistent set for a whole call. run only waits for
 * the shutdown signal.
 */
#include "dravlin/delivery/delivery.hpp"

#include <mutex>

#include "dravlin/util/log.hpp"

namespace dravlin::delivery {

namespace {

// Logs the settings as structured fields; the elekta field is added only when an Elekta
// configuration is present.
void log_settings(const char* message, const DeliverySettings& s) {
    std::optional<std::string> folder;
    if (s.folder_path) folder = s.folder_path->string();
    if (s.elekta) {
        util::log::info(kLogTarget, message,
                        {{"mode", std::string(config::variant_name(s.mode))},
                         {"folder", folder},
                         {"folder_enabled", s.folder_enabled},
                         {"scu_count", s.scu_destinations.size()},
                         {"elekta", s.elekta->enabled}});
    } else {
        util::log::info(kLogTarget, message,
                        {{"mode", std::string(config::variant_name(s.mode))},
                         {"folder", folder},
                         {"folder_enabled", s.folder_enabled},
                         {"scu_count", s.scu_destinations.size()}});
    }
}

}  // namespace

// The allowed roots are the watch paths plus the default folder when one is set, so the default
// folder always counts as an allowed root. An outputs.folder section wins over local_folder; a
// bare local_folder has no enabled flag and counts as enabled.
DeliverySettings DeliverySettings::from_config(const config::OutputsConfig& outputs,
                                               const std::vector<fs::path>& watch_paths,
                                               const std::optional<config::ElektaMonacoConfig>& elekta) {
    DeliverySettings s;
    s.mode = outputs.mode;
    s.allowed_roots = watch_paths;
    if (outputs.folder) {
        s.folder = outputs.folder;
        s.folder_path = outputs.folder->path;
        s.folder_enabled = outputs.folder->enabled;
    } else if (outputs.local_folder) {
        s.folder_path = *outputs.local_folder;
        s.folder_enabled = true;
    }
    if (s.folder_path) s.allowed_roots.push_back(*s.folder_path);
    s.scu_destinations = config::enabled_scu_destinations(outputs.dicom_scu);
    s.elekta = elekta;
    return s;
}

// Warns only in FolderOnly mode, and only when something would go unused there: an enabled SCU
// destination, or an Elekta profile that is both enabled and DICOM-ready.
void DeliverySettings::warn_scu_unused() const {
    bool elekta_ready = elekta && elekta->enabled && elekta->dicom_ready();
    if (mode != config::OutputMode::FolderOnly) return;
    if (scu_destinations.empty() && !elekta_ready) return;
    util::log::warn(kLogTarget,
                    "Destino DICOM configurado mas outputs.mode NAO permite SCU: o destino nunca sera usado. "
                    "Corrija o modo para 'both' ou 'tps_only' (VQD-240)",
                    {{"mode", std::string(config::variant_name(mode))},
                     {"scu_destinations", scu_destinations.size()},
                     {"elekta_profile", elekta_ready}});
}

std::string DeliveryError::display() const {
    switch (kind_) {
        case Kind::Database: return "Database error: " + detail_;
        case Kind::Cloud: return "Cloud error: " + detail_;
        case Kind::Io: return "IO error: " + detail_;
        case Kind::Scu: return "SCU error: " + detail_;
        // Failed already carries a complete message, so it gets no prefix.
        case Kind::Failed: return detail_;
    }
    return detail_;
}

DeliveryManager::DeliveryManager(database::DbHandle db, std::shared_ptr<cloud::CloudClient> client,
                                 config::OutputsConfig outputs, config::DeliveryConfig delivery,
                                 std::optional<pipeline::SeriesTracker> tracker, fs::path discovered_cache_dir,
                                 std::vector<fs::path> watch_paths, std::optional<config::ElektaMonacoConfig> elekta)
    : db_(std::move(db)),
      client_(std::move(client)),
      delivery_(std::move(delivery)),
      tracker_(std::move(tracker)),
      cache_dir_(std::move(discovered_cache_dir)),
      settings_(DeliverySettings::from_config(outputs, watch_paths, elekta)) {
    log_settings("Delivery manager configured", settings_);
    settings_.warn_scu_unused();
}

// Returns a copy taken under the shared lock, so a caller keeps a consistent set even if
// apply_outputs swaps in new settings meanwhile.
DeliverySettings DeliveryManager::settings_snapshot() const {
    std::shared_lock lk(settings_mu_);
    return settings_;
}

void DeliveryManager::apply_outputs(const config::OutputsConfig& outputs, const std::vector<fs::path>& watch_paths,
                                    const std::optional<config::ElektaMonacoConfig>& elekta) {
    auto next = DeliverySettings::from_config(outputs, watch_paths, elekta);
    log_settings("Delivery outputs hot-applied (VQD-198)", next);
    next.warn_scu_unused();
    // Building, logging and warning happen before the lock, so only the swap holds it exclusively
    // and snapshot readers wait as briefly as possible.
    std::unique_lock lk(settings_mu_);
    settings_ = std::move(next);
}

util::Result<void, DeliveryError> DeliveryManager::run(std::shared_ptr<DeliveryManager> self,
                                                       runtime::WatchReceiver<bool> shutdown) {
    (void)self;
    for (;;) {
        // Leaves the loop once the shutdown channel has closed or its value is true; otherwise it
        // checks again.
        if (shutdown.changed() == runtime::WatchResult::Closed || shutdown.borrow()) break;
    }
    util::log::info(kLogTarget, "Shutdown signal received, delivery manager stopping");
    return {};
}

}  // namespace dravlin::delivery

/*
 * Builds the DeliveryManager from its dependencies and keeps its DeliverySettings behind
 * settings_mu_. Readers take a shared lock and copy the settings out. apply_outputs builds
 * replacement settings from new configuration and swaps them in under an exclusive lock. Both
 * construction and every hot apply log the settings and warn about configured SCU destinations
 * that go unused.
 */
#include "dravlin/delivery/manager.hpp"

#include <mutex>

#include "dravlin/util/log.hpp"

namespace dravlin::delivery {

namespace {

// Gives one log entry of the settings' mode, folder, folder switch and SCU destination count. When
// an Elekta profile exists, it adds whether that profile is enabled.
void log_settings(const char* message, const DeliverySettings& s) {
    std::optional<std::string> folder;
    if (s.folder_path) folder = s.folder_path->string();
    // The `elekta` field is left out, not shown as absent, when there is no profile.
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

DeliveryManager::DeliveryManager(DeliveryDeps deps, runtime::CancellationToken stop, DeliveryTuning tuning)
    : db_(std::move(deps.db)),
      client_(std::move(deps.client)),
      delivery_(std::move(deps.delivery)),
      tracker_(std::move(deps.tracker)),
      cache_dir_(std::move(deps.discovered_cache_dir)),
      downloads_dir_(std::move(deps.downloads_dir)),
      stop_(std::move(stop)),
      tuning_(std::move(tuning)),
      settings_(DeliverySettings::from_config(deps.outputs, deps.watch_paths, deps.elekta)) {
    log_settings("Delivery manager configured", settings_);
    settings_.warn_scu_unused();
}

// A copy is returned, so a caller keeps one consistent set even if apply_outputs swaps in new
// settings right after.
DeliverySettings DeliveryManager::settings_snapshot() const {
    std::shared_lock lk(settings_mu_);
    return settings_;
}

void DeliveryManager::apply_outputs(const config::OutputsConfig& outputs, const std::vector<fs::path>& watch_paths,
                                    const std::optional<config::ElektaMonacoConfig>& elekta) {
    // Built, logged and checked before the lock, so readers wait only for the swap.
    auto next = DeliverySettings::from_config(outputs, watch_paths, elekta);
    log_settings("Delivery outputs hot-applied (VQD-198)", next);
    next.warn_scu_unused();
    std::unique_lock lk(settings_mu_);
    // The old settings end up in next. Since lk is declared after next, the lock is released
    // before next and the old settings are destroyed.
    std::swap(settings_, next);
}

}  // namespace dravlin::delivery

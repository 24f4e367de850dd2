/*
 * Starts the config supervisor, config reloader, config file watcher and destination health
 * checker as functions that each block until the shutdown watch channel reports true or closes,
 * and then return. The reloader, watcher and health checker each log, under their own targets,
 * that they received the signal and stopped; the supervisor returns without logging. The watcher
 * is built by its constructor, can then take divergence state through an rvalue-only setter, and
 * is handed by value to its run function.
 */
#include "dravlin/service/daemon/hot_reload.hpp"

#include "dravlin/util/log.hpp"

namespace dravlin::service {

namespace {

// Returns once the shutdown channel turns true or closes.
void wait_for_shutdown(runtime::WatchReceiver<bool>& shutdown) {
    for (;;) {
        // Closed is checked before the value, so a dropped sender ends the wait even when the last
        // value sent was false; a change to false loops back and waits again.
        if (shutdown.changed() == runtime::WatchResult::Closed || shutdown.borrow()) return;
    }
}

}  // namespace

void run_config_supervisor(HotApplyState state, config::InputsConfig initial_inputs, config::SyncConfig initial_sync,
                           runtime::WatchReceiver<config::ServiceConfig> config_rx,
                           runtime::WatchReceiver<bool> shutdown,
                           std::shared_ptr<delivery::DeliveryManager> delivery) {
    (void)initial_inputs;
    (void)initial_sync;
    (void)config_rx;
    (void)delivery;
    wait_for_shutdown(shutdown);
    // Releasing the state drops the last ingest sender: the file validator then sees the queue close.
    (void)state;
}

ConfigReloader::ConfigReloader(fs::path config_path, ipc::SharedConfig config,
                               runtime::WatchReceiver<config::ServiceConfig> config_rx)
    : config_path_(std::move(config_path)), config_(std::move(config)), config_rx_(std::move(config_rx)) {}

void ConfigReloader::run(ConfigReloader reloader, runtime::WatchReceiver<bool> shutdown) {
    (void)reloader;
    wait_for_shutdown(shutdown);
    util::log::info("dravlin_service::config_reload", "ConfigReloader received shutdown signal");
    util::log::info("dravlin_service::config_reload", "ConfigReloader stopped");
}

ConfigFileWatcher::ConfigFileWatcher(fs::path config_path, ipc::SharedConfig config, ipc::ConfigSender config_tx)
    : config_path_(std::move(config_path)), config_(std::move(config)), config_tx_(std::move(config_tx)) {}

// Callable only on an rvalue: it stores the divergence state and moves the whole watcher out,
// leaving the source moved-from, so chain it on a temporary or on a std::move'd watcher.
ConfigFileWatcher ConfigFileWatcher::with_divergence_state(ipc::SharedConfigDivergence divergence) && {
    divergence_ = std::move(divergence);
    return std::move(*this);
}

void ConfigFileWatcher::run(ConfigFileWatcher watcher, runtime::WatchReceiver<bool> shutdown) {
    (void)watcher;
    wait_for_shutdown(shutdown);
    util::log::info("dravlin_service::config_watcher", "ConfigFileWatcher received shutdown signal");
    util::log::info("dravlin_service::config_watcher", "ConfigFileWatcher stopped");
}

void DestinationHealthChecker::run(ipc::SharedConfig config, ipc::SharedDestinationHealth health,
                                   runtime::WatchReceiver<bool> shutdown) {
    (void)config;
    (void)health;
    wait_for_shutdown(shutdown);
    util::log::info("dravlin_service::health", "DestinationHealthChecker received shutdown signal");
    util::log::info("dravlin_service::health", "DestinationHealthChecker stopped");
}

}  // namespace dravlin::service

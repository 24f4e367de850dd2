#pragma once
// The configuration hot-reload tasks and the destination health check as the start-up wires
// them. The bodies here only wait for the shutdown signal; the tasks' real loops replace them
// without changing the wiring.

#include <filesystem>
#include <memory>
#include <optional>

#include "dravlin/cloud/auth.hpp"
#include "dravlin/cloud/client.hpp"
#include "dravlin/config/model.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/delivery/delivery.hpp"
#include "dravlin/ipc/state.hpp"
#include "dravlin/pipeline/pipeline.hpp"
#include "dravlin/runtime/broadcast.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/watch.hpp"

namespace dravlin::service {

namespace fs = std::filesystem;

// The restartable inputs of the config-supervisor. The ingest sender kept here (and by the
// folder watcher and receiver bridge started from it) is what keeps the ingest queue open.
struct InputState {
    runtime::Sender<pipeline::DiscoveredFile> ingest_tx;
    runtime::BroadcastSender<ipc::Rescan> rescan_tx;
    fs::path staging_dir;
    runtime::CancellationToken cancel;  // parent of every folder-watcher and receiver-bridge token
    std::optional<runtime::CancellationToken> watcher_cancel;
    std::optional<runtime::WatchSender<bool>> scp_stop_tx;
};

// What each discovery-sync instance is built from.
struct SyncState {
    database::DbHandle db;
    std::shared_ptr<cloud::CloudClient> client;
    std::shared_ptr<delivery::DeliveryManager> delivery;
    std::shared_ptr<cloud::AuthManager> auth;
    fs::path discovered_cache_dir;
    std::optional<runtime::WatchSender<bool>> sync_stop_tx;
};

struct HotApplyState {
    InputState inputs;
    SyncState sync;
};

// Body of "config-supervisor".
void run_config_supervisor(HotApplyState state, config::InputsConfig initial_inputs, config::SyncConfig initial_sync,
                           runtime::WatchReceiver<config::ServiceConfig> config_rx,
                           runtime::WatchReceiver<bool> shutdown,
                           std::shared_ptr<delivery::DeliveryManager> delivery);

class ConfigReloader {
public:
    ConfigReloader(fs::path config_path, ipc::SharedConfig config,
                   runtime::WatchReceiver<config::ServiceConfig> config_rx);
    // Body of "config-reloader".
    static void run(ConfigReloader reloader, runtime::WatchReceiver<bool> shutdown);

private:
    fs::path config_path_;
    ipc::SharedConfig config_;
    runtime::WatchReceiver<config::ServiceConfig> config_rx_;
};

class ConfigFileWatcher {
public:
    ConfigFileWatcher(fs::path config_path, ipc::SharedConfig config, ipc::ConfigSender config_tx);
    ConfigFileWatcher with_divergence_state(ipc::SharedConfigDivergence divergence) &&;
    bool has_divergence_state() const { return divergence_ != nullptr; }
    // Body of "config-file-watcher".
    static void run(ConfigFileWatcher watcher, runtime::WatchReceiver<bool> shutdown);

private:
    fs::path config_path_;
    ipc::SharedConfig config_;
    ipc::ConfigSender config_tx_;
    ipc::SharedConfigDivergence divergence_;
};

class DestinationHealthChecker {
public:
    // Body of "scu-health-check".
    static void run(ipc::SharedConfig config, ipc::SharedDestinationHealth health,
                    runtime::WatchReceiver<bool> shutdown);
};

}  // namespace dravlin::service

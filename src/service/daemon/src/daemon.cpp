#include "dravlin/service/daemon/daemon.hpp"

#include <atomic>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "dravlin/cloud/auth.hpp"
#include "dravlin/config/compare.hpp"
#include "dravlin/config/defaults.hpp"
#include "dravlin/config/file.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/delivery/delivery.hpp"
#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/ipc/server.hpp"
#include "dravlin/ipc/state.hpp"
#include "dravlin/ipc/token.hpp"
#include "dravlin/pipeline/pipeline.hpp"
#include "dravlin/runtime/broadcast.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/service/daemon/recovery.hpp"
#include "dravlin/service/daemon/retention.hpp"
#include "dravlin/service/daemon/signals.hpp"
#include "dravlin/service/daemon/watchdog.hpp"
#include "dravlin/service/health/health_checker.hpp"
#include "dravlin/service/hotreload/config_reloader.hpp"
#include "dravlin/service/hotreload/config_watcher.hpp"
#include "dravlin/service/hotreload/hot_apply.hpp"
#include "dravlin/service/hotreload/supervisor.hpp"
#include "dravlin/service/logging/dcmtk_log.hpp"
#include "dravlin/service/logging/logging.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::service {

namespace {

std::atomic<bool> g_tasks_left_running{false};

util::Error with_context(std::string context, std::string cause) {
    return util::Error(std::move(context), {std::move(cause)});
}

}  // namespace

bool tasks_left_running() { return g_tasks_left_running.load(); }

uint64_t stuck_threshold_secs(uint64_t idle) {
    uint64_t doubled = idle > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : idle * 2;
    return std::max(kMinStuckThresholdSecs, doubled);
}

util::Res<std::shared_ptr<cloud::CloudClient>> create_cloud_client_with_retry(const CloudClientFactory& factory) {
    auto first = factory();
    if (first) return std::move(first).value();
    util::log::error(kDaemonTarget, "Failed to create cloud client, retrying once",
                     {{"error", first.error().display()}});
    auto second = factory();
    if (second) return std::move(second).value();
    return util::fail(with_context("Cloud client retry also failed", second.error().display()));
}

util::Res<void> daemon_run(SubsystemManager manager, ShutdownTrigger shutdown) {
    // DCMTK's own logger goes into our sinks once they exist.
    dicom::set_dcmtk_log_hook(route_dcmtk_logging);

    // Configuration: nothing is logged yet, so a failure shows on standard error only.
    const auto config_path = config::config_default_path();
    auto loaded = config::load_or_create_config(config_path);
    if (!loaded) return util::fail(std::move(loaded).error());
    config::ServiceConfig cfg = std::move(loaded).value();

    // Logging: the guard is held to the very end so every line reaches the file.
    auto logging = init_logging(log_dir());
    if (!logging) return util::fail(with_context("Failed to initialize logging", logging.error().display()));
    std::optional<LogWriterGuard> log_guard(std::move(logging->guard));
    SharedLogBuffer log_buffer = logging->buffer;

    // Start line: the first line of the log.
    util::log::info(kDaemonTarget, "Dravlin Service starting", {{"version", kServiceVersion}});

    // Database: its directory (holding patient data, so created private), the write connection
    // and, when it can be opened, the read-only one.
    const auto db_path = config::default_db_path();
    if (auto r = database::create_database_dir(db_path); !r)
        return util::fail(with_context("Failed to create database directory", r.error().display()));
    auto opened = database::Database::open(db_path);
    if (!opened) return util::fail(with_context("Failed to open database", opened.error().display()));
    database::DbHandle db(std::move(opened).value());
    std::optional<database::DbHandle> read_db;
    if (auto ro = database::Database::open_read_only(db_path); ro) {
        read_db.emplace(std::move(ro).value());
    } else {
        util::log::warn(kDaemonTarget, "Read-only DB connection unavailable; UI reads will share the write connection",
                        {{"error", ro.error().display()}});
    }

    // Sign-in: restore the stored login, then start the automatic refresh (unregistered, it runs
    // on its own). The root token ends the refresh, device-flow polling and sign-on requests at
    // shutdown.
    cloud::AuthOptions auth_options;
    auth_options.stop = manager.cancel_token;
    auto auth = std::make_shared<cloud::AuthManager>(cfg.auth, std::move(auth_options));
    if (auto token = auth->get_access_token(); !token) {
        util::log::warn(kDaemonTarget, "No persisted auth token (user may need to authenticate)",
                        {{"error", token.error().display()}});
    }
    {
        auto refresh = cloud::AuthManager::spawn_auto_refresh(auth);
        refresh.detach();
    }

    // Cloud client: one immediate retry.
    auto client_result = create_cloud_client_with_retry([&] { return cloud::CloudClient::create(cfg.cloud, auth); });
    if (!client_result) return util::fail(std::move(client_result).error());
    std::shared_ptr<cloud::CloudClient> client = std::move(client_result).value();

    // Live configuration and the change channel: seeded with a copy counted as seen.
    auto shared_config = std::make_shared<ipc::RwLocked<config::ServiceConfig>>(std::move(cfg));
    auto [config_tx_raw, config_rx] = runtime::watch_channel(shared_config->snapshot());
    ipc::ConfigSender config_tx = std::make_shared<runtime::WatchSender<config::ServiceConfig>>(std::move(config_tx_raw));
    auto supervisor_config_rx = config_tx->subscribe();

    // Control-interface token: loaded, or generated on the first start.
    auto token = ipc::load_or_create_ipc_token();
    if (!token) return util::fail(with_context("Failed to load or generate IPC auth token", token.error().display()));

    // Series tracker: the idle timeout is read once, here.
    pipeline::SeriesTracker tracker(
        shared_config->read([](const config::ServiceConfig& c) { return c.behavior.series_idle_timeout_seconds; }));

    // Restart recovery: nothing here can end the start-up.
    recover_after_restart(db);
    backfill_missing_patient_ids(db);

    // Delivery manager: built under the read lock.
    const auto cache_dir = config::default_discovered_cache_dir();
    auto delivery_manager = shared_config->read([&](const config::ServiceConfig& c) {
        return std::make_shared<delivery::DeliveryManager>(
            db, client, c.outputs, c.delivery, tracker, cache_dir, config::watch_folder_paths(c.inputs.watch_folders),
            c.integrations.elekta_monaco,
            delivery::DeliveryTuning{.stop = manager.cancel_token.child(),
                                     .downloads_dir = config::default_delivery_downloads_dir()});
    });
    // Downloads of deliveries a kill cut short: no delivery can be running yet.
    delivery_manager->remove_leftover_downloads();

    // Shared records: destination health, divergence, rescan, pause flag, and the control
    // interface's state built from them.
    auto destination_health =
        std::make_shared<ipc::RwLocked<std::vector<ipc::DestinationHealth>>>(std::vector<ipc::DestinationHealth>{});
    auto divergence = std::make_shared<ipc::RwLocked<config::ConfigDivergence>>(config::ConfigDivergence(config_path));
    auto rescan_tx = [] {
        auto [tx, rx] = runtime::broadcast_channel<ipc::Rescan>(1);
        return std::move(tx);  // its first receiver goes at once; each folder watcher subscribes
    }();
    auto pipeline_paused = std::make_shared<std::atomic<bool>>(false);
    auto ipc_state = std::make_shared<const ipc::IpcState>(ipc::IpcState{
        std::move(token).value(), runtime::SteadyClock::now(), db, shared_config, pipeline_paused, read_db, config_tx,
        log_buffer, auth, rescan_tx, delivery_manager, destination_health, divergence});

    std::vector<WatchedTask> watched;

    // Control interface: the first task, so it can answer while the rest starts.
    watched.push_back(spawn_watched_subsystem(manager, "ipc-server", [ipc_state, token = manager.cancel_token.child()] {
        auto r = ipc::run_ipc_server(ipc_state, ipc::IPC_BASE_PORT, token);
        if (!r) util::log::error(kDaemonTarget, "IPC server failed", {{"error", r.error().display()}});
    }));
    util::log::info(kDaemonTarget, "IPC server started — UI can now connect");

    // Pipeline queues and the supervisor's input state, then the other ten tasks in order.
    const auto staging_dir = config::default_staging_dir();
    auto [ingest_tx, ingest_rx_raw] = runtime::channel<pipeline::DiscoveredFile>(pipeline::kIngestQueueCapacity);
    auto [ready_tx, ready_rx_raw] = runtime::channel<pipeline::SeriesReady>(pipeline::kSeriesReadyQueueCapacity);
    auto ingest_rx = std::make_shared<runtime::Receiver<pipeline::DiscoveredFile>>(std::move(ingest_rx_raw));
    auto ready_rx = std::make_shared<runtime::Receiver<pipeline::SeriesReady>>(std::move(ready_rx_raw));
    std::optional<InputState> input_state(std::in_place, staging_dir, ingest_tx, rescan_tx,
                                          manager.cancel_token.child());
    // The queue stays open only while the supervisor's state (and what it starts) holds a sender.
    { auto dropped = std::move(ingest_tx); }

    watched.push_back(spawn_watched_subsystem(
        manager, "file-validator",
        [staging_dir, tracker, ingest_rx, token = manager.cancel_token.child(), db] {
            pipeline::run_file_validator(std::move(*ingest_rx), db, tracker, token, staging_dir);
        }));
    // Received instances a stop or crash left unrecorded go back to the validator; this clears the
    // staging directory's leftovers before the supervisor starts the receiver.
    pipeline::start_staging_rescan(staging_dir, db, input_state->ingest_tx, manager.cancel_token.child()).detach();
    watched.push_back(spawn_watched_subsystem(manager, "series-tracker",
                                              [tracker, db, ready_tx, token = manager.cancel_token.child()] {
                                                  (void)pipeline::SeriesTracker::run(tracker, db, ready_tx, token);
                                              }));
    { auto dropped = std::move(ready_tx); }

    auto orchestrator = std::make_shared<pipeline::UploadOrchestrator>(
        pipeline::UploadOrchestrator(db, client, kUploadPermits)
            .with_auth_state(auth->subscribe_state())
            .with_pause_flag(pipeline_paused)
            .with_watch_folders([shared_config] {
                return shared_config->read([](const config::ServiceConfig& c) { return c.inputs.watch_folders; });
            }));
    shared_config->read([&](const config::ServiceConfig& c) {
        uint64_t every = c.behavior.upload_recovery_interval_secs;
        orchestrator->recovery_interval = every == 0 ? std::nullopt : std::optional<uint64_t>(every);
        orchestrator->stuck_threshold_secs = stuck_threshold_secs(c.behavior.series_idle_timeout_seconds);
        return 0;
    });
    watched.push_back(spawn_watched_subsystem(manager, "upload-orchestrator",
                                              [orchestrator, ready_rx, token = manager.cancel_token.child()] {
                                                  (void)std::move(*orchestrator).run(std::move(*ready_rx), token);
                                              }));

    const config::ServiceConfig poller_copy = shared_config->snapshot();
    auto poller = std::make_shared<pipeline::StatusPoller>(
        pipeline::StatusPoller(db, client, poller_copy.behavior.poll_interval_secs)
            .with_auth_state(auth->subscribe_state()));
    watched.push_back(spawn_watched_subsystem(manager, "status-poller",
                                              [poller, token = manager.cancel_token.child()] {
                                                  (void)std::move(*poller).run(token);
                                              }));

    {
        const config::ServiceConfig supervisor_copy = shared_config->snapshot();
        // The discovery sync reaches the delivery manager only through its cached-delivery side.
        auto hot_apply = std::make_shared<HotApplyState>(HotApplyState{
            std::move(*input_state),
            SyncState(cache_dir, db, client, delivery_manager, auth)});
        input_state.reset();
        watched.push_back(spawn_watched_subsystem(
            manager, "config-supervisor",
            [hot_apply, inputs = supervisor_copy.inputs, sync = supervisor_copy.sync, supervisor_config_rx,
             token = manager.cancel_token.child(), delivery_manager]() mutable {
                (void)run_config_supervisor(std::move(*hot_apply), inputs, sync, supervisor_config_rx, token,
                                            delivery_manager);
            }));
    }

    // It stops on the token its tuning was given above.
    watched.push_back(spawn_watched_subsystem(manager, "delivery-manager", [delivery_manager] {
        (void)delivery::DeliveryManager::run(delivery_manager);
    }));
    watched.push_back(spawn_watched_subsystem(manager, "scu-health-check",
                                              [shared_config, destination_health,
                                               token = manager.cancel_token.child()] {
                                                  (void)DestinationHealthChecker(shared_config, destination_health)
                                                      .run(token);
                                              }));
    watched.push_back(spawn_watched_subsystem(manager, "retention", [db, token = manager.cancel_token.child()] {
        run_retention(db, token);
    }));
    watched.push_back(spawn_watched_subsystem(
        manager, "config-reloader", [reloader = ConfigReloader(config_path, shared_config, config_rx),
                                     token = manager.cancel_token.child()] {
            (void)ConfigReloader::run(reloader, token);
        }));
    watched.push_back(spawn_watched_subsystem(
        manager, "config-file-watcher",
        [watcher = ConfigFileWatcher(config_path, shared_config, config_tx).with_divergence_state(divergence),
         token = manager.cancel_token.child()] { (void)ConfigFileWatcher::run(watcher, token); }));

    // Ready: the log line and the systemd notification.
    util::log::info(kDaemonTarget, "Dravlin Service ready — all subsystems started",
                    {{"subsystems", manager.handles.size()}});
    if (int r = systemd_notify("READY=1"); r < 0) {
        util::log::warn(kDaemonTarget, "Failed to send sd_notify READY", {{"error", util::os_error_text(-r)}});
    }

    // Watchdog: unregistered, on its own copy of the flags.
    WatchdogHandle watchdog = WatchdogHandle::spawn(watched, manager.cancel_token);

    // Wait: only from here on does SIGINT stop the service gracefully.
    shutdown();
    util::log::info(kDaemonTarget, "External shutdown signal received");

    // Shutdown: the watchdog first, then the registered tasks within the bound.
    watchdog.abort();
    if (!graceful_shutdown(manager, kGracefulShutdownTimeout)) g_tasks_left_running = true;
    { SubsystemManager released = std::move(manager); }
    util::log::info(kDaemonTarget, "Dravlin Service stopped");
    log_guard.reset();
    log_buffer.reset();
    return {};
}

util::Res<void> async_main() { return daemon_run(SubsystemManager(), wait_for_sigint); }

}  // namespace dravlin::service

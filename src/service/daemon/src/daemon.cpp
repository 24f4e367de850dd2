#include "dravlin/service/daemon/daemon.hpp"

#include <atomic>
#include <filesystem>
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
#include "dravlin/pipeline/discovered_cache.hpp"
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
#include "dravlin/service/hotreload/own_saves.hpp"
#include "dravlin/service/hotreload/supervisor.hpp"
#include "dravlin/service/logging/dcmtk_log.hpp"
#include "dravlin/service/logging/logging.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::service {

namespace {

namespace fs = std::filesystem;

util::Error with_context(std::string context, std::string cause) {
    return util::Error(std::move(context), {std::move(cause)});
}

// Logging: the caller holds the guard to the very end so every line reaches the file.
util::Res<LoggingHandles> start_logging() {
    auto logging = init_logging(log_dir());
    if (!logging) return util::fail(with_context("Failed to initialize logging", logging.error().display()));
    return std::move(logging).value();
}

struct Databases {
    database::DbHandle db;
    // None when it could not be opened: the control interface's reads share the write connection.
    std::optional<database::DbHandle> read_db;
};

// Database: its directory (holding patient data, so created private), the write connection and,
// when it can be opened, the read-only one.
util::Res<Databases> open_databases(const fs::path& db_path) {
    if (auto r = database::create_database_dir(db_path); !r)
        return util::fail(with_context("Failed to create database directory", r.error().display()));
    auto opened = database::Database::open(db_path);
    if (!opened) return util::fail(with_context("Failed to open database", opened.error().display()));
    Databases databases{database::DbHandle(std::move(opened).value()), std::nullopt};
    if (auto ro = database::Database::open_read_only(db_path); ro) {
        databases.read_db.emplace(std::move(ro).value());
    } else {
        util::log::warn(kDaemonTarget, "Read-only DB connection unavailable; UI reads will share the write connection",
                        {{"error", ro.error().display()}});
    }
    return databases;
}

// Sign-in: restore the stored login, then start the automatic refresh (unregistered, it runs on
// its own and is counted as running work until it ends). The root token ends the refresh,
// device-flow polling and sign-on requests at shutdown.
std::shared_ptr<cloud::AuthManager> restore_sign_in(const config::AuthConfig& settings,
                                                    const runtime::CancellationToken& root) {
    cloud::AuthOptions auth_options;
    auth_options.stop = root;
    auto auth = std::make_shared<cloud::AuthManager>(settings, std::move(auth_options));
    if (auto token = auth->get_access_token(); !token) {
        util::log::warn(kDaemonTarget, "No persisted auth token (user may need to authenticate)",
                        {{"error", token.error().display()}});
    }
    {
        auto refresh = cloud::AuthManager::spawn_auto_refresh(auth);
        refresh.detach();
    }
    return auth;
}

struct LiveConfig {
    config::SharedConfig shared;
    config::ConfigSender tx;
    // The channel's first receiver, for the reloader; the supervisor has one of its own.
    runtime::WatchReceiver<config::ServiceConfig> reloader_rx;
    runtime::WatchReceiver<config::ServiceConfig> supervisor_rx;
    // What the service knows the file to hold, shared by the reloader and the file watcher: made
    // here, while the live configuration is still the one just loaded from the file.
    SharedConfigOwnSaves own_saves;
};

// Live configuration and the change channel: seeded with a copy counted as seen.
LiveConfig share_config(config::ServiceConfig cfg) {
    auto shared = std::make_shared<runtime::RwLocked<config::ServiceConfig>>(std::move(cfg));
    auto [tx, rx] = runtime::watch_channel(shared->snapshot());
    config::ConfigSender sender = std::make_shared<runtime::WatchSender<config::ServiceConfig>>(std::move(tx));
    auto supervisor_rx = sender->subscribe();
    auto own_saves = std::make_shared<ConfigOwnSaves>(shared);
    return LiveConfig{.shared = std::move(shared),
                      .tx = std::move(sender),
                      .reloader_rx = std::move(rx),
                      .supervisor_rx = std::move(supervisor_rx),
                      .own_saves = std::move(own_saves)};
}

// Delivery manager: built under the read lock; then the downloads of deliveries, and those into the
// discovered cache, that a kill cut short are removed, as no delivery or discovery sync can be
// running yet.
std::shared_ptr<delivery::DeliveryManager> build_delivery_manager(const database::DbHandle& db,
                                                                  const std::shared_ptr<cloud::CloudClient>& client,
                                                                  const LiveConfig& config,
                                                                  const pipeline::SeriesTracker& tracker,
                                                                  const fs::path& cache_dir,
                                                                  const runtime::CancellationToken& root) {
    auto delivery_manager = config.shared->read([&](const config::ServiceConfig& c) {
        return std::make_shared<delivery::DeliveryManager>(
            delivery::DeliveryDeps{.db = db,
                                   .client = client,
                                   .outputs = c.outputs,
                                   .delivery = c.delivery,
                                   .tracker = tracker,
                                   .discovered_cache_dir = cache_dir,
                                   .watch_paths = config::watch_folder_paths(c.inputs.watch_folders),
                                   .elekta = c.integrations.elekta_monaco,
                                   .downloads_dir = config::default_delivery_downloads_dir()},
            root.child());
    });
    delivery_manager->remove_leftover_downloads();
    pipeline::remove_leftover_cache_downloads(cache_dir);
    return delivery_manager;
}

struct SharedRecords {
    config::SharedDestinationHealth destination_health;
    config::SharedConfigDivergence divergence;
    runtime::BroadcastSender<ipc::Rescan> rescan_tx;
    std::shared_ptr<std::atomic<bool>> pipeline_paused;
};

// Shared records: destination health, divergence, rescan, pause flag.
SharedRecords create_shared_records(const fs::path& config_path) {
    auto rescan_tx = [] {
        auto [tx, rx] = runtime::broadcast_channel<ipc::Rescan>(1);
        return std::move(tx);  // its first receiver goes at once; each folder watcher subscribes
    }();
    return SharedRecords{
        .destination_health =
            std::make_shared<runtime::RwLocked<std::vector<config::DestinationHealth>>>(std::vector<config::DestinationHealth>{}),
        .divergence = std::make_shared<runtime::RwLocked<config::ConfigDivergence>>(config::ConfigDivergence(config_path)),
        .rescan_tx = std::move(rescan_tx),
        .pipeline_paused = std::make_shared<std::atomic<bool>>(false)};
}

// What the start-up has built before the first task; every task takes its handles from here.
struct Services {
    fs::path config_path;
    database::DbHandle db;
    std::shared_ptr<cloud::AuthManager> auth;
    std::shared_ptr<cloud::CloudClient> client;
    LiveConfig config;
    pipeline::SeriesTracker tracker;
    // Whether and how often the upload recovery runs, read once: the start's hand-off, the
    // orchestrator and the tracker all go by this one reading.
    std::optional<uint64_t> upload_recovery_interval;
    fs::path cache_dir;
    std::shared_ptr<delivery::DeliveryManager> delivery_manager;
    SharedRecords records;
};

// The control interface's state, built from the shared records and the handles above.
std::shared_ptr<const ipc::IpcState> build_ipc_state(const Services& services, std::string token,
                                                     std::optional<database::DbHandle> read_db,
                                                     SharedLogBuffer log_buffer) {
    return std::make_shared<const ipc::IpcState>(ipc::IpcState{
        .token = std::move(token),
        .started_at = runtime::SteadyClock::now(),
        .db = services.db,
        .config = services.config.shared,
        .pipeline_paused = services.records.pipeline_paused,
        .read_db = std::move(read_db),
        .config_tx = services.config.tx,
        .log_buffer = std::move(log_buffer),
        .auth = services.auth,
        .rescan_tx = services.records.rescan_tx,
        .delivery = services.delivery_manager,
        .destination_health = services.records.destination_health,
        .config_divergence = services.records.divergence,
        .tracker = services.tracker,
    });
}

// Control interface: the first task, so it can answer while the rest starts.
WatchedTask start_control_interface(SubsystemManager& manager, std::shared_ptr<const ipc::IpcState> ipc_state) {
    WatchedTask task = spawn_watched_subsystem(manager, "ipc-server", [ipc_state, token = manager.cancel_token.child()] {
        auto r = ipc::run_ipc_server(ipc_state, ipc::IPC_BASE_PORT, token);
        if (!r) util::log::error(kDaemonTarget, "IPC server failed", {{"error", r.error().display()}});
    });
    util::log::info(kDaemonTarget, "IPC server started — UI can now connect");
    return task;
}

std::shared_ptr<pipeline::UploadOrchestrator> build_upload_orchestrator(const Services& services) {
    auto shared_config = services.config.shared;
    auto orchestrator = std::make_shared<pipeline::UploadOrchestrator>(
        pipeline::UploadOrchestrator(services.db, services.client, kUploadPermits)
            .with_auth_state(services.auth->subscribe_state())
            .with_pause_flag(services.records.pipeline_paused)
            .with_series_tracker(services.tracker)
            .with_watch_folders([shared_config] {
                return shared_config->read([](const config::ServiceConfig& c) { return c.inputs.watch_folders; });
            }));
    orchestrator->recovery_interval = services.upload_recovery_interval;
    shared_config->read([&](const config::ServiceConfig& c) {
        orchestrator->stuck_threshold_secs = stuck_threshold_secs(c.behavior.series_idle_timeout_seconds);
        return 0;
    });
    return orchestrator;
}

// The config supervisor: the supervisor's input state and the discovery sync's, and the
// configuration as it stands now to bring them up with.
WatchedTask start_config_supervisor(SubsystemManager& manager, const Services& services, InputState input_state) {
    const config::ServiceConfig supervisor_copy = services.config.shared->snapshot();
    auto delivery_manager = services.delivery_manager;
    // The discovery sync reaches the delivery manager only through its cached-delivery side.
    auto hot_apply = std::make_shared<HotApplyState>(HotApplyState{
        std::move(input_state), SyncState(services.cache_dir, services.db, services.client, delivery_manager, services.auth)});
    return spawn_watched_subsystem(
        manager, "config-supervisor",
        [hot_apply, inputs = supervisor_copy.inputs, sync = supervisor_copy.sync,
         supervisor_config_rx = services.config.supervisor_rx, token = manager.cancel_token.child(),
         delivery_manager]() mutable {
            (void)run_config_supervisor(std::move(*hot_apply), inputs, sync, supervisor_config_rx, token,
                                        delivery_manager);
        });
}

// Pipeline queues and the supervisor's input state, then the pipeline's tasks in order: file
// validator, series tracker, upload orchestrator, status poller, config supervisor.
std::vector<WatchedTask> start_pipeline_tasks(SubsystemManager& manager, const Services& services) {
    std::vector<WatchedTask> watched;
    const auto& db = services.db;
    const auto& tracker = services.tracker;
    const auto staging_dir = config::default_staging_dir();
    auto [ingest_tx, ingest_rx_raw] = runtime::channel<pipeline::DiscoveredFile>(pipeline::kIngestQueueCapacity);
    auto [ready_tx, ready_rx_raw] = runtime::channel<pipeline::SeriesReady>(pipeline::kSeriesReadyQueueCapacity);
    auto ingest_rx = std::make_shared<runtime::Receiver<pipeline::DiscoveredFile>>(std::move(ingest_rx_raw));
    auto ready_rx = std::make_shared<runtime::Receiver<pipeline::SeriesReady>>(std::move(ready_rx_raw));
    std::optional<InputState> input_state(std::in_place, staging_dir, ingest_tx, services.records.rescan_tx,
                                          manager.cancel_token.child());
    input_state->received_check = pipeline::received_file_check(db);
    // What the inputs hand on holds the tracker back from series whose files are still on their way.
    input_state->flight = tracker.flight();
    // The queue stays open only while the supervisor's state (and what it starts) holds a sender.
    { auto dropped = std::move(ingest_tx); }

    watched.push_back(spawn_watched_subsystem(
        manager, "file-validator",
        [staging_dir, tracker, ingest_rx, token = manager.cancel_token.child(), db] {
            pipeline::run_file_validator(std::move(*ingest_rx), db, tracker, token, staging_dir);
        }));
    // Received instances a stop or crash left unrecorded go back to the validator; this clears the
    // staging directory's leftovers before the supervisor starts the receiver.
    pipeline::start_staging_rescan(staging_dir, db, input_state->ingest_tx, manager.cancel_token.child(),
                                   tracker.flight())
        .detach();
    watched.push_back(spawn_watched_subsystem(
        manager, "series-tracker",
        [tracker, db, ready_tx = ready_tx, token = manager.cancel_token.child(),
         upload_recovery_runs = services.upload_recovery_interval.has_value()] {
            (void)pipeline::SeriesTracker::run(tracker, db, ready_tx, token, upload_recovery_runs);
        }));
    { auto dropped = std::move(ready_tx); }

    auto orchestrator = build_upload_orchestrator(services);
    watched.push_back(spawn_watched_subsystem(manager, "upload-orchestrator",
                                              [orchestrator, ready_rx, token = manager.cancel_token.child()] {
                                                  (void)std::move(*orchestrator).run(std::move(*ready_rx), token);
                                              }));

    const config::ServiceConfig poller_copy = services.config.shared->snapshot();
    auto poller = std::make_shared<pipeline::StatusPoller>(
        pipeline::StatusPoller(db, services.client, poller_copy.behavior.poll_interval_secs)
            .with_auth_state(services.auth->subscribe_state()));
    watched.push_back(spawn_watched_subsystem(manager, "status-poller", [poller, token = manager.cancel_token.child()] {
        (void)std::move(*poller).run(token);
    }));

    watched.push_back(start_config_supervisor(manager, services, std::move(*input_state)));
    input_state.reset();
    return watched;
}

// The service's own tasks after the pipeline's, in order: delivery manager, destination health
// check, retention, configuration reloader, configuration file watcher.
std::vector<WatchedTask> start_service_tasks(SubsystemManager& manager, const Services& services) {
    std::vector<WatchedTask> watched;
    const auto& db = services.db;
    const auto& shared_config = services.config.shared;
    const auto& config_path = services.config_path;
    watched.push_back(spawn_watched_subsystem(
        manager, "delivery-manager",
        [delivery_manager = services.delivery_manager, token = manager.cancel_token.child()] {
            (void)delivery::DeliveryManager::run(delivery_manager, token);
        }));
    watched.push_back(spawn_watched_subsystem(
        manager, "scu-health-check",
        [shared_config, destination_health = services.records.destination_health,
         token = manager.cancel_token.child()] {
            (void)DestinationHealthChecker(shared_config, destination_health).run(token);
        }));
    watched.push_back(spawn_watched_subsystem(manager, "retention", [db, token = manager.cancel_token.child()] {
        run_retention(db, token);
    }));
    const auto& own_saves = services.config.own_saves;
    watched.push_back(spawn_watched_subsystem(
        manager, "config-reloader",
        [reloader = ConfigReloader(config_path, shared_config, services.config.reloader_rx).with_own_saves(own_saves),
         token = manager.cancel_token.child()] { (void)ConfigReloader::run(reloader, token); }));
    watched.push_back(spawn_watched_subsystem(
        manager, "config-file-watcher",
        [watcher = ConfigFileWatcher(config_path, shared_config, services.config.tx)
                       .with_divergence_state(services.records.divergence)
                       .with_own_saves(own_saves),
         token = manager.cancel_token.child()] { (void)ConfigFileWatcher::run(watcher, token); }));
    return watched;
}

void append(std::vector<WatchedTask>& watched, std::vector<WatchedTask> started) {
    for (WatchedTask& task : started) watched.push_back(std::move(task));
}

// Ready: the log line and the systemd notification.
void announce_ready(const SubsystemManager& manager) {
    util::log::info(kDaemonTarget, "Dravlin Service ready — all subsystems started",
                    {{"subsystems", manager.handles.size()}});
    if (int r = systemd_notify("READY=1"); r < 0) {
        util::log::warn(kDaemonTarget, "Failed to send sd_notify READY", {{"error", util::os_error_text(-r)}});
    }
}

// Shutdown: the watchdog first, then the registered tasks within the bound; the registry goes
// with them. A task left running past the bound still counts as running work.
void shut_down(SubsystemManager manager, WatchdogHandle& watchdog) {
    watchdog.abort();
    graceful_shutdown(manager, kGracefulShutdownTimeout);
}

}  // namespace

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

    auto logging = start_logging();
    if (!logging) return util::fail(std::move(logging).error());
    std::optional<LogWriterGuard> log_guard(std::move(logging->guard));
    SharedLogBuffer log_buffer = logging->buffer;

    // Start line: the first line of the log.
    util::log::info(kDaemonTarget, "Dravlin Service starting", {{"version", kServiceVersion}});
    // What the configuration's start could not log yet, and what saves a kill cut short left
    // beside the file, before any save of this process.
    config::warn_if_system_config_link_dangles(config_path);
    config::remove_interrupted_save_files(config_path);

    auto databases = open_databases(config::default_db_path());
    if (!databases) return util::fail(std::move(databases).error());
    const database::DbHandle& db = databases->db;

    auto auth = restore_sign_in(cfg.auth, manager.cancel_token);

    // Cloud client: one immediate retry.
    auto client = create_cloud_client_with_retry([&] { return cloud::CloudClient::create(cfg.cloud, auth); });
    if (!client) return util::fail(std::move(client).error());

    LiveConfig live_config = share_config(std::move(cfg));

    // Control-interface token: loaded, or generated on the first start.
    auto token = ipc::load_or_create_ipc_token();
    if (!token) return util::fail(with_context("Failed to load or generate IPC auth token", token.error().display()));

    // Series tracker: the idle timeout is read once, here.
    pipeline::SeriesTracker tracker(
        live_config.shared->read([](const config::ServiceConfig& c) { return c.behavior.series_idle_timeout_seconds; }));

    // Restart recovery: nothing here can end the start-up.
    recover_after_restart(db);
    backfill_missing_patient_ids(db, manager.cancel_token);
    const uint64_t recovery_every =
        live_config.shared->read([](const config::ServiceConfig& c) { return c.behavior.upload_recovery_interval_secs; });
    const auto upload_recovery_interval = recovery_every == 0 ? std::nullopt : std::optional<uint64_t>(recovery_every);
    if (!upload_recovery_interval) hand_unuploaded_to_tracker(db, tracker);

    const auto cache_dir = config::default_discovered_cache_dir();
    auto delivery_manager = build_delivery_manager(db, *client, live_config, tracker, cache_dir, manager.cancel_token);

    const Services services{.config_path = config_path,
                            .db = db,
                            .auth = auth,
                            .client = *client,
                            .config = std::move(live_config),
                            .tracker = tracker,
                            .upload_recovery_interval = upload_recovery_interval,
                            .cache_dir = cache_dir,
                            .delivery_manager = delivery_manager,
                            .records = create_shared_records(config_path)};
    auto ipc_state = build_ipc_state(services, std::move(token).value(), databases->read_db, log_buffer);

    // The control interface first, then the other ten tasks in order.
    std::vector<WatchedTask> watched{start_control_interface(manager, ipc_state)};
    append(watched, start_pipeline_tasks(manager, services));
    append(watched, start_service_tasks(manager, services));

    announce_ready(manager);

    // Watchdog: unregistered, on its own copy of the flags.
    WatchdogHandle watchdog = WatchdogHandle::spawn(watched, manager.cancel_token);

    // Wait: only from here on does SIGINT stop the service gracefully.
    shutdown();
    util::log::info(kDaemonTarget, "External shutdown signal received");

    shut_down(std::move(manager), watchdog);
    util::log::info(kDaemonTarget, "Dravlin Service stopped");
    log_guard.reset();
    log_buffer.reset();
    return {};
}

util::Res<void> async_main() { return daemon_run(SubsystemManager(), wait_for_sigint); }

}  // namespace dravlin::service

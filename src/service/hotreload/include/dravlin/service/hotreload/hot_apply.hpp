#pragma once
// The inputs whose settings can change while the service runs: the folder watcher, the DICOM
// storage receiver with the bridge feeding its files into the ingest queue, and the discovery
// sync. The configuration supervisor owns their state alone (no lock) and restarts an input
// when its section changes: the old instance is told to stop and a new one starts at once,
// without waiting for the old one.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "dravlin/cloud/auth.hpp"
#include "dravlin/cloud/client.hpp"
#include "dravlin/config/model.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/delivery/delivery.hpp"
#include "dravlin/dicom/net/scp.hpp"
#include "dravlin/pipeline/discovery_sync.hpp"
#include "dravlin/pipeline/folder_watcher.hpp"
#include "dravlin/pipeline/pipeline.hpp"
#include "dravlin/runtime/broadcast.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/runtime/watch.hpp"

namespace dravlin::service {

namespace fs = std::filesystem;

inline constexpr const char* kHotApplyTarget = "dravlin_service::daemon";
inline constexpr size_t kReceiverQueueCapacity = 100;

// Where the instances' task handles go. Empty: they are released (detached) at once; tests keep
// them to join them.
using InstanceSink = std::shared_ptr<std::vector<runtime::Task>>;

struct InputState {
    InputState(fs::path staging_dir, runtime::Sender<pipeline::DiscoveredFile> ingest_tx,
               runtime::BroadcastSender<pipeline::Rescan> rescan_tx, runtime::CancellationToken supervisor_token);

    fs::path staging_dir;
    std::vector<config::WatchFolder> watch_folders;  // applied last
    std::optional<config::DicomScpConfig> dicom_scp; // applied last
    runtime::Sender<pipeline::DiscoveredFile> ingest_tx;
    runtime::BroadcastSender<pipeline::Rescan> rescan_tx;
    // Parent of every folder-watcher and bridge token; a child of the root token.
    runtime::CancellationToken supervisor_token;
    std::optional<runtime::CancellationToken> folder_watcher_token;
    // The running receiver's stop token.
    std::optional<runtime::CancellationToken> scp_stop;
    // One per receiver started and not yet seen to have ended (the running one, and those told to
    // stop at a restart that still finish their associations): fires when that receiver has ended.
    std::vector<runtime::CancellationToken> scp_ended;
    bool first_apply = true;

    dicom::net::ScpTuning scp_tuning;
    // What a received file already at an instance's name stands for (the receiver's records are
    // the database's); empty: such a file is never replaced.
    dicom::StagedFileCheck received_check;
    // The series tracker's flight, held by the files of the folder watcher and the bridge until
    // they are recorded; none (their files are taken as landing when recorded) unless the service
    // gives the tracker's.
    pipeline::IngestFlight flight;
    InstanceSink instances;
};

struct SyncState {
    SyncState(fs::path cache_dir, database::DbHandle db_handle, std::shared_ptr<cloud::CloudClient> cloud_client,
              std::shared_ptr<pipeline::CachedDelivery> delivery_manager,
              std::shared_ptr<cloud::AuthManager> auth_manager);

    fs::path cache_dir;
    std::optional<config::SyncConfig> sync;  // applied last
    database::DbHandle db_handle;
    std::shared_ptr<cloud::CloudClient> cloud_client;
    // The delivery manager as the discovery sync's automatic deliveries use it.
    std::shared_ptr<pipeline::CachedDelivery> delivery_manager;
    std::shared_ptr<cloud::AuthManager> auth_manager;
    // The running instance's stop token.
    std::optional<runtime::CancellationToken> sync_stop;

    InstanceSink instances;
};

struct HotApplyState {
    InputState inputs;
    SyncState sync;

    // Cancels the folder watcher and tells the receiver to stop; no log line. Idempotent.
    static void stop_inputs(InputState& state);
    // Waits until every receiver started has ended. A receiver told to stop ends only once its
    // associations have (a stop does not cut a transfer off), so this may wait as long as the
    // slowest peer; it has no bound of its own: at service shutdown, the shutdown's bound applies.
    static void wait_for_receivers(InputState& state);
    // Tells the discovery sync to stop; no log line. Idempotent.
    static void stop_sync(SyncState& state);
    void stop_inputs() { stop_inputs(inputs); }
    void stop_sync() { stop_sync(sync); }
};

// Restarts the folder watcher and the receiver whose sections differ from the ones applied last
// (on the first call: starts them as the sections say).
void hot_apply_inputs(InputState& state, const config::InputsConfig& inputs);
// Restarts the discovery sync when its section differs from the one applied last.
void hot_apply_sync(SyncState& state, const config::SyncConfig& sync);

// The instance bodies.
void folder_watcher_task(std::vector<config::WatchFolder> folders, runtime::Sender<pipeline::DiscoveredFile> ingest_tx,
                         runtime::BroadcastReceiver<pipeline::Rescan> rescan_rx, runtime::CancellationToken stop,
                         pipeline::IngestFlight flight = {});
// Forwards the receiver's files into the ingest queue until the receiver and all its associations
// have ended (its queue is then closed and drained). `stop` ends a wait for room in the ingest
// queue, not the bridge: a receiver told to stop still finishes its associations, and each of
// their files must be taken off its queue before that association's answer can go out. A file
// that is not forwarded stays in staging, unsettled, for the start-up rescan. Each file goes with
// the time the receiver took it in, holding `flight` from then until it is recorded, for the
// series the receiver has added to.
void scp_bridge_task(runtime::Receiver<dicom::net::ReceivedDicomFile> received_rx,
                     runtime::Sender<pipeline::DiscoveredFile> ingest_tx, runtime::CancellationToken stop,
                     pipeline::IngestFlight flight = {});
void discovery_sync_task(fs::path cache_dir, config::SyncConfig sync, database::DbHandle db,
                         std::shared_ptr<cloud::CloudClient> client, std::shared_ptr<pipeline::CachedDelivery> delivery,
                         runtime::WatchReceiver<cloud::AuthState> auth_state, runtime::CancellationToken stop);

}  // namespace dravlin::service

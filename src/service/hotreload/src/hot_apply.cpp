#include "dravlin/service/hotreload/hot_apply.hpp"

#include "dravlin/config/compare.hpp"
#include "dravlin/runtime/running_work.hpp"
#include "dravlin/service/tasks/waits.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::service {

namespace log = util::log;
namespace {

void release(const InstanceSink& sink, runtime::Task task) {
    if (sink) {
        sink->push_back(std::move(task));
    } else {
        task.detach();
    }
}

// Releases the task when its thread started; otherwise logs `failed` with the reason and
// returns false, so the caller does not report a start that did not happen.
bool started_or_logged(const InstanceSink& sink, runtime::Task task, const char* failed) {
    if (auto why = task.start_error()) {
        log::error(kHotApplyTarget, failed, {{"error", *why}});
        return false;
    }
    release(sink, std::move(task));
    return true;
}

// Cancels the token held in `slot`, if any, and forgets it.
void cancel_held(std::optional<runtime::CancellationToken>& slot) {
    if (!slot) return;
    runtime::CancellationToken token = std::move(*slot);
    slot.reset();
    token.cancel();
}

runtime::Task spawn_folder_watcher(const InputState& state, const std::vector<config::WatchFolder>& folders,
                                   const runtime::CancellationToken& token) {
    return runtime::spawn_task("folder-watcher", [folders = folders,
                                                  tx = state.ingest_tx.with_room(pipeline::kFolderIngestRoom),
                                                  rx = std::make_shared<runtime::BroadcastReceiver<pipeline::Rescan>>(
                                                      state.rescan_tx.subscribe()),
                                                  token, flight = state.flight]() mutable {
        log::run_task_body(kHotApplyTarget, "folder-watcher", [&] {
            folder_watcher_task(std::move(folders), std::move(tx), std::move(*rx), token, std::move(flight));
        });
    });
}

void restart_folder_watcher(InputState& state, const std::vector<config::WatchFolder>& folders) {
    if (state.folder_watcher_token) {
        cancel_held(state.folder_watcher_token);
        log::info(kHotApplyTarget, "Folder watcher stopped for hot-apply (VQD-198)");
    }
    // A child of the supervisor's token (as the bridge's is), which keeps its ancestors alive: the
    // root's cancellation still reaches this watcher after the supervisor has ended without
    // stopping it (when its change channel closes).
    runtime::CancellationToken token = state.supervisor_token.child();
    // The list counts as applied even when no thread could run it, as a receiver section does
    // when its staging directory cannot be made; no token is kept for a watcher that is not
    // running.
    if (started_or_logged(state.instances, spawn_folder_watcher(state, folders, token), "Folder watcher failed")) {
        log::info(kHotApplyTarget, "Folder watcher (re)started", {{"folders", folders.size()}});
        state.folder_watcher_token = std::move(token);
    }
    state.watch_folders = folders;
}

// The storage receiver's task; it fires `ended` as it ends.
runtime::Task spawn_receiver(const InputState& state, const config::DicomScpConfig& section,
                             runtime::Sender<dicom::net::ReceivedDicomFile> received_tx,
                             const runtime::CancellationToken& stop, const runtime::CancellationToken& ended) {
    dicom::net::ScpConfig scp{section.ae_title, section.bind_addr, section.port, section.allowlist,
                              section.ip_allowlist};
    return runtime::spawn_task(std::string(dicom::net::kScpTaskName),
                               [scp = std::move(scp), dir = state.staging_dir, tx = std::move(received_tx), stop,
                                tuning = state.scp_tuning, check = state.received_check, ended]() mutable {
                                   runtime::CancelOnDrop tell_ended(ended);
                                   // Nobody joins it: counted until it ends.
                                   runtime::RunningWork running;
                                   log::run_task_body(kHotApplyTarget, dicom::net::kScpTaskName, [&] {
                                       dicom::net::run_scp_task(std::move(scp), std::move(dir), std::move(tx), stop,
                                                                tuning, std::move(check));
                                   });
                               });
}

// The bridge feeding the receiver's files into the ingest queue.
runtime::Task spawn_bridge(const InputState& state, runtime::Receiver<dicom::net::ReceivedDicomFile> received_rx) {
    return runtime::spawn_task(
        "scp-bridge", [rx = std::make_shared<runtime::Receiver<dicom::net::ReceivedDicomFile>>(std::move(received_rx)),
                       tx = state.ingest_tx, token = state.supervisor_token.child(), flight = state.flight]() mutable {
            // It outlives a stop as long as the receiver does: counted until it ends.
            runtime::RunningWork running;
            log::run_task_body(kHotApplyTarget, "scp-bridge",
                               [&] { scp_bridge_task(std::move(*rx), std::move(tx), token, std::move(flight)); });
        });
}

// Either thread failing to start means no receiver: one that did start without its bridge is
// told to stop again at once, and no stop token is kept.
void start_receiver(InputState& state, const config::DicomScpConfig& section) {
    // A token of its own: the supervisor stops the receiver at a restart and at shutdown.
    runtime::CancellationToken stop;
    // Fires when the receiver's task has ended, its associations with it.
    runtime::CancellationToken ended;
    auto [received_tx, received_rx] = runtime::channel<dicom::net::ReceivedDicomFile>(kReceiverQueueCapacity);
    const bool receiver_started =
        started_or_logged(state.instances, spawn_receiver(state, section, std::move(received_tx), stop, ended),
                          "DICOM SCP failed");
    if (receiver_started) state.scp_ended.push_back(ended);
    const bool bridge_started =
        receiver_started &&
        started_or_logged(state.instances, spawn_bridge(state, std::move(received_rx)), "DICOM SCP failed");
    if (bridge_started) {
        log::info(kHotApplyTarget, "DICOM SCP (re)started", {{"port", section.port}, {"ae", section.ae_title}});
        state.scp_stop = std::move(stop);
    } else if (receiver_started) {
        stop.cancel();
    }
}

void restart_receiver(InputState& state, const std::optional<config::DicomScpConfig>& section) {
    if (state.scp_stop) {
        cancel_held(state.scp_stop);
        log::info(kHotApplyTarget, "DICOM SCP stopped for hot-apply (VQD-198)");
    }
    std::erase_if(state.scp_ended, [](const runtime::CancellationToken& ended) { return ended.is_cancelled(); });
    // Recorded as applied before anything starts: offering the same section again after a
    // failure below starts nothing.
    state.dicom_scp = section;
    if (!section || !section->enabled) {
        log::info(kHotApplyTarget, "DICOM SCP disabled (inputs.dicom_scp ausente ou enabled=false)");
    } else if (auto made = util::create_dir_all(state.staging_dir, 0700); !made) {
        log::error(kHotApplyTarget, "Failed to create SCP staging directory", {{"error", made.error().display()}});
    } else {
        start_receiver(state, *section);
    }
}

}  // namespace

InputState::InputState(fs::path staging_dir_, runtime::Sender<pipeline::DiscoveredFile> ingest_tx_,
                       runtime::BroadcastSender<pipeline::Rescan> rescan_tx_,
                       runtime::CancellationToken supervisor_token_)
    : staging_dir(std::move(staging_dir_)),
      ingest_tx(std::move(ingest_tx_)),
      rescan_tx(std::move(rescan_tx_)),
      supervisor_token(std::move(supervisor_token_)) {}

SyncState::SyncState(fs::path cache_dir_, database::DbHandle db_handle_,
                     std::shared_ptr<cloud::CloudClient> cloud_client_,
                     std::shared_ptr<pipeline::CachedDelivery> delivery_manager_,
                     std::shared_ptr<cloud::AuthManager> auth_manager_)
    : cache_dir(std::move(cache_dir_)),
      db_handle(std::move(db_handle_)),
      cloud_client(std::move(cloud_client_)),
      delivery_manager(std::move(delivery_manager_)),
      auth_manager(std::move(auth_manager_)) {}

void HotApplyState::stop_inputs(InputState& state) {
    cancel_held(state.folder_watcher_token);
    cancel_held(state.scp_stop);
}

void HotApplyState::wait_for_receivers(InputState& state) {
    for (const runtime::CancellationToken& ended : state.scp_ended) ended.wait();
    state.scp_ended.clear();
}

void HotApplyState::stop_sync(SyncState& state) { cancel_held(state.sync_stop); }

void hot_apply_inputs(InputState& state, const config::InputsConfig& inputs) {
    if (state.first_apply || config::watch_folders_section_changed(state.watch_folders, inputs.watch_folders))
        restart_folder_watcher(state, inputs.watch_folders);
    if (state.first_apply || config::dicom_scp_section_changed(state.dicom_scp, inputs.dicom_scp))
        restart_receiver(state, inputs.dicom_scp);
    state.first_apply = false;
}

void hot_apply_sync(SyncState& state, const config::SyncConfig& sync) {
    if (state.sync && !config::sync_section_changed(*state.sync, sync)) return;
    if (state.sync_stop) {
        cancel_held(state.sync_stop);
        log::info(kHotApplyTarget, "Discovery sync stopped for hot-apply (VQD-198)");
    }
    state.sync = sync;
    if (!sync.enabled) {
        log::info(kHotApplyTarget, "Discovery sync disabled (sync.enabled=false)");
        return;
    }
    // A token of its own: the supervisor stops each instance at a restart and at shutdown.
    runtime::CancellationToken stop;
    if (!started_or_logged(
            state.instances,
            runtime::spawn_task("discovery-sync", [dir = state.cache_dir, sync, db = state.db_handle,
                                                   client = state.cloud_client, delivery = state.delivery_manager,
                                                   auth = state.auth_manager->subscribe_state(),
                                                   stop]() mutable {
                log::run_task_body(kHotApplyTarget, pipeline::kSyncTaskName, [&] {
                    discovery_sync_task(std::move(dir), sync, std::move(db), std::move(client), std::move(delivery),
                                        std::move(auth), stop);
                });
            }),
            "Discovery sync failed")) {
        return;
    }
    log::info(kHotApplyTarget, "Discovery sync (re)started");
    state.sync_stop = std::move(stop);
}

void folder_watcher_task(std::vector<config::WatchFolder> folders, runtime::Sender<pipeline::DiscoveredFile> ingest_tx,
                         runtime::BroadcastReceiver<pipeline::Rescan> rescan_rx, runtime::CancellationToken stop,
                         pipeline::IngestFlight flight) {
    const std::vector<pipeline::WatchedFolder> watched = pipeline::enabled_watch_folders(folders);
    // The watcher stops on its own token, a child of ours: abandoning it is cancelling that token.
    const runtime::CancellationToken watcher_stop = stop.child();
    auto result = std::make_shared<std::optional<util::Result<void, pipeline::WatcherError>>>();
    runtime::Task watcher = runtime::spawn_task(
        "folder-watch-run", [&watched, tx = std::move(ingest_tx),
                             rx = std::make_shared<runtime::BroadcastReceiver<pipeline::Rescan>>(std::move(rescan_rx)),
                             watcher_stop, result, flight = std::move(flight)]() mutable {
            result->emplace(
                pipeline::watcher_run(watched, std::move(tx), std::move(*rx), watcher_stop, std::move(flight)));
        });
    const WatcherOrCancel which = select_watcher_or_cancel(runtime::WaitSource(watcher), stop);
    // The watcher also ends because of our token (it stops on a child of it): once the token has
    // fired, its return is the cancellation's doing, whichever branch the wait happened to pick.
    if (which == WatcherOrCancel::Cancelled || stop.is_cancelled()) {
        watcher_stop.cancel();
        (void)watcher.join();  // `watched` lives on this frame
        log::info(kHotApplyTarget, "Folder watcher shutting down");
        return;
    }
    const runtime::JoinOutcome outcome = watcher.join();
    // A watcher thread that never started is a failure too, not a quiet end.
    if (outcome.status == runtime::JoinStatus::Panicked || outcome.status == runtime::JoinStatus::Cancelled) {
        log::error(kHotApplyTarget, "Folder watcher failed", {{"error", outcome.error}});
    } else if (*result && !**result) {
        log::error(kHotApplyTarget, "Folder watcher failed", {{"error", (**result).error().display()}});
    }
}

void scp_bridge_task(runtime::Receiver<dicom::net::ReceivedDicomFile> received_rx,
                     runtime::Sender<pipeline::DiscoveredFile> ingest_tx, runtime::CancellationToken stop,
                     pipeline::IngestFlight flight) {
    // Its end is the receiver's: the queue closes once the receiver and its last association have
    // let go of their senders, which a stop brings about within the associations' own bounds.
    while (auto received = received_rx.recv()) {
        // A received file holds its own series too, whatever door that series came through before.
        std::optional<std::string> series_uid;
        if (!received->series_uid.empty()) series_uid = std::move(received->series_uid);
        pipeline::DiscoveredFile file{
            std::move(received->path), pipeline::kScpSource, false, received->landed,
            pipeline::IngestFlight::Ticket::all(
                {flight.land(received->landed, pipeline::kScpSource),
                 series_uid ? flight.hold_series(*series_uid) : pipeline::IngestFlight::Ticket{}}),
            series_uid};
        // A closed ingest queue drops the file; waiting for room ends with the token.
        (void)ingest_tx.send(std::move(file), stop);
    }
}

void discovery_sync_task(fs::path cache_dir, config::SyncConfig sync, database::DbHandle db,
                         std::shared_ptr<cloud::CloudClient> client, std::shared_ptr<pipeline::CachedDelivery> delivery,
                         runtime::WatchReceiver<cloud::AuthState> auth_state, runtime::CancellationToken stop) {
    // No cycle before the sign-in state is known; a stop while waiting ends the instance quietly.
    bool auth_open = true;
    while (auth_open && auth_state.borrow_and_update() == cloud::AuthState::Initial) {
        const runtime::WatchResult woke = auth_state.changed(stop);
        // The stop first when both came.
        if (woke == runtime::WatchResult::TimedOut || stop.is_cancelled()) return;
        if (woke == runtime::WatchResult::Closed) auth_open = false;
    }
    (void)pipeline::DiscoverySync(std::move(db), std::move(client), std::move(delivery), std::move(cache_dir), sync)
        .run(std::move(stop));
}

}  // namespace dravlin::service

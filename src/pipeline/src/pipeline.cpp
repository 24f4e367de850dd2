#include "dravlin/pipeline/pipeline.hpp"

#include "dravlin/runtime/wait.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::pipeline {

namespace {

// Waits until the shutdown channel turns true or closes.
void wait_for_shutdown(runtime::WatchReceiver<bool>& shutdown) {
    for (;;) {
        if (shutdown.changed() == runtime::WatchResult::Closed || shutdown.borrow()) return;
    }
}

}  // namespace

SeriesTracker::SeriesTracker(uint64_t idle_timeout_secs) : state_(std::make_shared<State>()) {
    state_->idle_timeout_secs = idle_timeout_secs;
}

void SeriesTracker::run(SeriesTracker tracker, database::DbHandle db, runtime::Sender<SeriesReady> ready_tx,
                        runtime::WatchReceiver<bool> shutdown) {
    (void)tracker;
    (void)db;
    (void)ready_tx;
    wait_for_shutdown(shutdown);
    util::log::info("dravlin_core::series_tracker", "Series tracker shutting down");
}

void run_file_validator(fs::path staging_dir, SeriesTracker tracker, runtime::Receiver<DiscoveredFile> ingest_rx,
                        runtime::CancellationToken cancel, database::DbHandle db, SharedDiscardCounter discards) {
    (void)staging_dir;
    (void)tracker;
    (void)db;
    (void)discards;
    // Silent at start and end: the cancellation and a closed queue both just end the task.
    for (;;) {
        runtime::wait_any(runtime::WaitOrder::Fixed, {cancel, ingest_rx});
        if (cancel.is_cancelled()) return;
        auto r = ingest_rx.try_recv();
        if (r.status == runtime::RecvStatus::Closed) return;
        if (r.status == runtime::RecvStatus::Item) {
            util::log::debug("dravlin_core::validator", "Ingest file left for the next scan",
                             {{"path", r.value->path.string()}});
        }
    }
}

std::string OrchestratorError::display() const {
    switch (kind) {
        case Kind::Database: return "Database error: " + detail;
        case Kind::Io: return "IO error: " + detail;
        case Kind::Cloud: return "Cloud error: " + detail;
    }
    return detail;
}

UploadOrchestrator::UploadOrchestrator(database::DbHandle db, std::shared_ptr<cloud::CloudClient> client,
                                       size_t permits)
    : db_(std::move(db)), client_(std::move(client)), permits_(permits) {}

UploadOrchestrator UploadOrchestrator::with_auth_state(runtime::WatchReceiver<cloud::AuthState> auth_state) && {
    auth_state_.emplace(std::move(auth_state));
    return std::move(*this);
}

UploadOrchestrator UploadOrchestrator::with_pause_flag(std::shared_ptr<std::atomic<bool>> paused) && {
    paused_ = std::move(paused);
    return std::move(*this);
}

util::Result<void, OrchestratorError> UploadOrchestrator::run(runtime::Receiver<SeriesReady> ready_rx,
                                                              runtime::WatchReceiver<bool> shutdown) && {
    constexpr const char* kTarget = "dravlin_service::orchestrator";
    for (;;) {
        size_t i = runtime::wait_any(runtime::WaitOrder::Fixed, {ready_rx, shutdown});
        if (i == 0) {
            auto r = ready_rx.try_recv();
            if (r.status == runtime::RecvStatus::Closed) {
                util::log::info(kTarget, "Input channel closed, orchestrator stopping");
                return {};
            }
            if (r.status == runtime::RecvStatus::Item) {
                // Uploading is not wired yet: the series stays in the database for the recovery pass.
                util::log::debug(kTarget, "Series ready", {{"series_uid", r.value->series_uid}});
            }
            continue;
        }
        auto w = shutdown.try_changed();
        if (w == runtime::WatchResult::Closed || shutdown.borrow()) {
            util::log::info(kTarget, "Shutdown signal received, orchestrator stopping");
            return {};
        }
    }
}

}  // namespace dravlin::pipeline

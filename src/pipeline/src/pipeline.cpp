/*
 * Tracks when each series was last seen in a mutex-guarded map from series uid to a steady-clock
 * time, kept in shared state so every copy of a SeriesTracker sees the same map. record_instance
 * stamps a series, remove drops it, and len counts the entries. run only blocks until shutdown is
 * signalled, then logs. run_file_validator takes discovered files off the ingest queue, logs and
 * drops each one, and ends on cancellation or a closed queue.
 */
#include "dravlin/pipeline/pipeline.hpp"

#include "dravlin/runtime/wait.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::pipeline {

namespace {

// Waits until the shutdown channel turns true or closes.
void wait_for_shutdown(runtime::WatchReceiver<bool>& shutdown) {
    for (;;) {
        // Returns once the channel is closed or its current value is true; any other result goes
        // round the loop again.
        if (shutdown.changed() == runtime::WatchResult::Closed || shutdown.borrow()) return;
    }
}

}  // namespace

// The state is held by shared_ptr, so copies handed to other tasks share one map and mutex.
SeriesTracker::SeriesTracker(uint64_t idle_timeout_secs) : state_(std::make_shared<State>()) {
    state_->idle_timeout_secs = idle_timeout_secs;
}

void SeriesTracker::record_instance(const std::string& series_uid) const {
    std::lock_guard lk(state_->mu);
    state_->last_seen[series_uid] = std::chrono::steady_clock::now();
}

void SeriesTracker::remove(const std::string& series_uid) const {
    bool removed;
    {
        std::lock_guard lk(state_->mu);
        // The debug line is written only when an entry existed, and after the lock is released.
        removed = state_->last_seen.erase(series_uid) > 0;
    }
    if (removed)
        util::log::debug("dravlin_core::series_tracker", "Series removed from tracker (delivered)",
                         {{"series_uid", series_uid}});
}

size_t SeriesTracker::len() const {
    std::lock_guard lk(state_->mu);
    return state_->last_seen.size();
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
        // Cancellation is checked before the queue, so it ends the task even when files are still
        // waiting.
        if (cancel.is_cancelled()) return;
        auto r = ingest_rx.try_recv();
        if (r.status == runtime::RecvStatus::Closed) return;
        // Any status other than Closed or Item loops back to wait again.
        if (r.status == runtime::RecvStatus::Item) {
            util::log::debug("dravlin_core::validator", "Ingest file left for the next scan",
                             {{"path", r.value->path.string()}});
        }
    }
}

}  // namespace dravlin::pipeline

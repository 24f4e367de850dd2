#include "dravlin/pipeline/orchestrator.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>

#include "dravlin/database/vocab.hpp"
#include "dravlin/pipeline/log_targets.hpp"
#include "dravlin/runtime/interval.hpp"
#include "dravlin/runtime/running_work.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::pipeline {

namespace log = util::log;
namespace state = database::series_state;

namespace {

// A recovery period longer than this is taken as this (a timer cannot hold an unbounded one).
constexpr uint64_t kMaxRecoveryIntervalSecs = 10ull * 365 * 24 * 3600;

using util::path_text;

}  // namespace

std::string OrchestratorError::display() const { return "Database error: " + detail; }

std::vector<database::NewInstance> new_instance_records(int64_t series_id, const std::vector<fs::path>& files,
                                                        const std::vector<std::string>& sop_uids) {
    std::vector<database::NewInstance> out;
    const size_t n = std::min(files.size(), sop_uids.size());
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        std::error_code ec;
        const auto size = fs::file_size(files[i], ec);
        out.push_back(database::NewInstance{series_id, sop_uids[i], path_text(files[i]),
                                            ec ? 0 : static_cast<int64_t>(size), std::nullopt});
    }
    return out;
}

std::vector<fs::path> existing_instance_files(const std::vector<database::InstanceRecord>& rows) {
    std::vector<fs::path> out;
    for (const auto& row : rows) {
        // Gone is only what the file system says is not there: a file it could not look at (a
        // share that failed the stat) is not dropped from the series.
        std::error_code ec;
        const bool exists = fs::exists(fs::path(row.file_path), ec);
        if (exists || (ec && !util::is_the_files_own_error(ec.value()))) out.emplace_back(row.file_path);
    }
    return out;
}

UploadOrchestrator::UploadOrchestrator(database::DbHandle db, std::shared_ptr<cloud::CloudClient> client,
                                       size_t permits)
    : db_(std::move(db)), client_(std::move(client)), upload_slots_(permits) {}

UploadOrchestrator UploadOrchestrator::with_auth_state(runtime::WatchReceiver<cloud::AuthState> auth_state) && {
    auth_state_.reset();
    auth_state_.emplace(std::move(auth_state));
    return std::move(*this);
}

UploadOrchestrator UploadOrchestrator::with_pause_flag(std::shared_ptr<std::atomic<bool>> paused) && {
    pause_flag_ = std::move(paused);
    return std::move(*this);
}

UploadOrchestrator UploadOrchestrator::with_watch_folders(WatchFolderSource folders) && {
    watch_folders_ = std::move(folders);
    return std::move(*this);
}

UploadOrchestrator UploadOrchestrator::with_timing(OrchestratorTiming timing) && {
    timing_ = timing;
    return std::move(*this);
}

UploadOrchestrator UploadOrchestrator::with_series_tracker(SeriesTracker tracker) && {
    tracker_ = std::move(tracker);
    return std::move(*this);
}

void UploadOrchestrator::refresh_pause_state(PauseSources& p) {
    if (auth_state_) {
        // Marked seen, so the wait for an authentication change wakes only for a newer value.
        switch (auth_state_->borrow_and_update()) {
            case cloud::AuthState::AuthRequired: p.auth_required = true; break;
            case cloud::AuthState::Authenticated: p.auth_required = false; break;
            case cloud::AuthState::Initial: break;
        }
    }
    if (pause_flag_) p.ipc_requested = pause_flag_->load();
    const bool effective = p.auth_required || p.ipc_requested;
    if (effective == p.paused) return;
    p.paused = effective;
    if (effective) {
        log::info(kOrchestratorLogTarget, "Upload orchestrator PAUSED",
                  {{"auth_required", p.auth_required}, {"ipc_requested", p.ipc_requested}});
    } else {
        log::info(kOrchestratorLogTarget, "Upload orchestrator RESUMED — nenhuma fonte pedindo pausa");
    }
}

void UploadOrchestrator::start_upload(UploadJob job) {
    // The place in line is taken here, so uploads start in the order they were handed over.
    auto place = std::make_shared<runtime::QueuedPermit>(upload_slots_.enqueue());
    const std::string uid = job.series_uid;
    database::DbHandle db = db_;
    job.stop = stop_.child();
    job.upload_recovery_runs = recovery_interval.has_value();
    job.read_tries = read_tries_;
    // Counted before the thread exists, so a stop right after the hand-over already sees it.
    auto running = std::make_shared<runtime::RunningWork>();
    auto task = runtime::spawn_task("upload-task", [place, running, job = std::move(job)] {
        // Nobody joins an upload task: what ends it unexpectedly is logged here or nowhere.
        log::run_task_body(kOrchestratorLogTarget, "upload-task", [&] { run_upload_task(*place, job); });
    });
    if (auto why = task.start_error()) {
        // The series would stay UPLOADING until a restart: hand it to the recovery instead, or,
        // where the recovery does not take it, fail it where the operator's retry takes it.
        log::error(kOrchestratorLogTarget, "Failed to start upload task", {{"series_uid", uid}, {"error", *why}});
        auto conn = db.lock();
        if (!leave_for_upload_recovery(*conn, uid, *why, recovery_interval.has_value()))
            (void)conn->set_series_state(uid, state::kUploadFailed, *why);
    }
    task.detach();
}

void UploadOrchestrator::settle_unstaged(const std::string& series_uid, const std::string& text) {
    if (recovery_interval) {
        // The series stays DISCOVERED or STAGED; the recovery uploads it later.
        log::error(kOrchestratorLogTarget, "Failed to stage series; left for the upload recovery",
                   {{"series_uid", series_uid}, {"error", text}});
        return;
    }
    // No recovery runs. Failed, the series waits for the operator's retry and is not tried again
    // by itself, however often its staging would fail. Only where the database refuses that write
    // as well is it handed back to the tracker (in memory, which cannot fail): tried again after
    // the idle timeout, it is then staged or failed as soon as the database takes one write.
    // The state read back: a series no longer waiting for staging (a duplicate message for one
    // another message moved on) is left as it is.
    auto marked = [&]() -> database::DbResult<std::optional<std::string>> {
        auto db = db_.lock();
        auto row = db->get_series(series_uid);
        if (!row) return util::fail(std::move(row).error());
        if (!*row) return std::optional<std::string>("not recorded");
        if ((*row)->state != state::kDiscovered && (*row)->state != state::kStaged)
            return std::optional<std::string>((*row)->state);
        if (auto set = db->set_series_state(series_uid, state::kUploadFailed, text); !set)
            return util::fail(std::move(set).error());
        return std::optional<std::string>();
    }();
    if (marked && !*marked) {
        log::error(kOrchestratorLogTarget, "Failed to stage series; marked UPLOAD_FAILED for the retry action",
                   {{"series_uid", series_uid}, {"error", text}});
    } else if (marked) {
        log::warn(kOrchestratorLogTarget, "Failed to stage series; no longer waiting for staging, left as it is",
                  {{"series_uid", series_uid}, {"error", text}, {"state", **marked}});
    } else if (tracker_) {
        tracker_->record_retry(series_uid);
        log::warn(kOrchestratorLogTarget,
                  "Failed to stage series; handed back to the series tracker, tried again after the idle timeout",
                  {{"series_uid", series_uid}, {"error", text}, {"state_error", marked.error().display()}});
    } else {
        log::error(kOrchestratorLogTarget, "Failed to stage series; left as it is until the next start",
                   {{"series_uid", series_uid}, {"error", text}, {"state_error", marked.error().display()}});
    }
}

util::Result<void, OrchestratorError> UploadOrchestrator::handle_series_ready(const SeriesReady& ready) {
    log::info(kOrchestratorLogTarget, "Processing SeriesReady event",
              {{"series_uid", ready.series_uid}, {"file_count", ready.files.size()}, {"source", ready.source}});
    // The rows of the series' files are the validator's, at the size each file was read with: only
    // a file no row names yet has its size read here, and never under the database's lock. A share
    // that hangs its stats then holds back this thread alone, not every writer of the database (the
    // validator, whose received files and other folders' files would wait with it).
    std::vector<database::NewInstance> unrecorded;
    {
        std::vector<fs::path> files;
        std::vector<std::string> sop_uids;
        {
            auto db = db_.lock();
            const size_t n = std::min(ready.files.size(), ready.sop_uids.size());
            for (size_t i = 0; i < n; ++i) {
                // A failed query counts as "not recorded": the insert below ignores a row there is.
                if (auto known = db->instance_exists(ready.sop_uids[i]); known && *known) continue;
                files.push_back(ready.files[i]);
                sop_uids.push_back(ready.sop_uids[i]);
            }
        }
        unrecorded = new_instance_records(0, files, sop_uids);
    }
    {
        auto db = db_.lock();
        database::NewSeries record;
        record.series_uid = ready.series_uid;
        record.study_uid = ready.study_uid;
        record.modality = ready.modality.value_or("OT");
        record.description = ready.description;
        record.patient_name = ready.patient_name;
        record.patient_id = ready.patient_id;
        record.study_date = ready.study_date;
        if (!ready.files.empty()) {
            if (auto parent = util::path_parent(ready.files.front())) record.source_path = path_text(*parent);
        }
        record.from_scp = ready.source == database::series_source::kScp;

        auto id = db->get_or_create_series(record);
        if (!id) return util::fail(OrchestratorError::database(id.error()));
        auto row = db->get_series(ready.series_uid);
        if (!row) return util::fail(OrchestratorError::database(row.error()));
        if (*row && (*row)->state != state::kDiscovered && (*row)->state != state::kStaged) {
            log::info(kOrchestratorLogTarget, "Series already past staging; ignoring duplicate SeriesReady",
                      {{"series_uid", ready.series_uid}, {"state", (*row)->state}});
            return {};
        }
        for (database::NewInstance& row : unrecorded) row.series_id = *id;
        if (auto added = db->add_instances_batch(*id, unrecorded); !added) {
            log::error(kOrchestratorLogTarget, "Failed to batch-insert instances",
                       {{"series_uid", ready.series_uid}, {"error", added.error().display()}});
        }
        // Staged and handed to the upload in one transaction: a series left STAGED by a failed
        // second write would wait for a recovery that may not run, while the tracker has let it go.
        // On failure it stays as it was before.
        auto moved = [&]() -> database::DbResult<void> {
            if (auto begun = db->begin_transaction(); !begun) return begun;
            if (auto set = db->set_series_state(ready.series_uid, state::kStaged, std::nullopt); !set) return set;
            if (auto set = db->set_series_state(ready.series_uid, state::kUploading, std::nullopt); !set) return set;
            return db->commit_transaction();
        }();
        if (!moved) {
            db->rollback_transaction();
            return util::fail(OrchestratorError::database(moved.error()));
        }
    }
    start_upload(UploadJob{db_, client_, ready.series_uid, ready.files, ready.delete_after_upload, watch_folders_, {}});
    return {};
}

util::Result<void, OrchestratorError> UploadOrchestrator::recover_stuck_uploads() {
    if (auth_state_ && auth_state_->borrow() != cloud::AuthState::Authenticated) return {};
    std::vector<database::SeriesRecord> stuck;
    {
        auto listed = db_.lock()->list_stale_unuploaded(stuck_threshold_secs);
        if (!listed) return util::fail(OrchestratorError::database(listed.error()));
        stuck = std::move(*listed);
    }
    // A series the tracker still holds is not left behind: it hands it on itself, whole, once its
    // files are in and it is idle; its rows may have been quiet for long behind a backlog, or while
    // a file of it waits for the staging folder or the database to work again.
    if (tracker_)
        std::erase_if(stuck, [&](const database::SeriesRecord& s) { return tracker_->holds(s.series_uid); });
    if (stuck.empty()) return {};
    log::info(kOrchestratorLogTarget, "Upload recovery: re-injecting stuck ingest series", {{"count", stuck.size()}});
    for (const auto& series : stuck) {
        auto rows = db_.lock()->list_instances(series.id);
        if (!rows) {
            log::warn(kOrchestratorLogTarget, "recovery: list_instances failed",
                      {{"series_uid", series.series_uid}, {"error", rows.error().display()}});
            continue;
        }
        // Looked at without the database's lock: a share that hangs its stats holds back this pass
        // alone, not every writer of the database.
        std::vector<fs::path> files = existing_instance_files(*rows);
        if (files.empty()) {
            log::warn(kOrchestratorLogTarget, "recovery: staged files missing, marking UPLOAD_FAILED",
                      {{"series_uid", series.series_uid}});
            (void)db_.lock()->set_series_state(series.series_uid, state::kUploadFailed, kStagedFilesMissing);
            continue;
        }
        if (auto set = db_.lock()->set_series_state(series.series_uid, state::kUploading, std::nullopt); !set)
            return util::fail(OrchestratorError::database(set.error()));
        // A recovery upload never deletes: the files may be all that is left of the series.
        start_upload(UploadJob{db_, client_, series.series_uid, std::move(files), false, watch_folders_, {}});
    }
    return {};
}

runtime::TaskEnd UploadOrchestrator::run(runtime::Receiver<SeriesReady> ready_rx, runtime::CancellationToken stop) && {
    stop_ = stop;
    log::info(kOrchestratorLogTarget, "Upload orchestrator started");
    std::optional<runtime::Interval> recovery;
    if (recovery_interval) {
        const uint64_t secs = std::clamp<uint64_t>(*recovery_interval, 1, kMaxRecoveryIntervalSecs);
        recovery.emplace(timing_.second * static_cast<int64_t>(secs));
    }
    PauseSources pause;

    auto stopped = [] {
        log::info(kOrchestratorLogTarget, "Shutdown signal received, orchestrator stopping");
        return runtime::TaskEnd::Stopped;
    };
    // A closed authentication channel never changes again; it is left out of the waits.
    auto auth_waitable = [this] { return auth_state_ && !auth_state_->is_closed(); };

    for (;;) {
        refresh_pause_state(pause);
        std::vector<runtime::WaitSource> sources;
        if (pause.paused) {
            // Stop, authentication change, or a re-check after a second; the queue waits.
            sources.emplace_back(stop);
            if (auth_waitable()) sources.emplace_back(*auth_state_);
            const size_t ready = runtime::wait_any(runtime::WaitOrder::Fixed, sources,
                                                   runtime::SteadyClock::now() + timing_.second);
            if (ready == 0) return stopped();
            if (ready == runtime::kWaitDeadline)
                log::debug(kOrchestratorLogTarget, "Orchestrator paused, re-checking pause state");
            continue;
        }

        // The queue first, so messages already waiting are handled before a stop or pause.
        sources.emplace_back(ready_rx);
        sources.emplace_back(stop);
        size_t auth_at = SIZE_MAX;
        size_t tick_at = SIZE_MAX;
        if (auth_waitable()) {
            auth_at = sources.size();
            sources.emplace_back(*auth_state_);
        }
        if (recovery) {
            tick_at = sources.size();
            sources.emplace_back(*recovery);
        }
        const size_t ready = runtime::wait_any(runtime::WaitOrder::Fixed, sources);
        if (ready == 0) {
            auto item = ready_rx.try_recv();
            if (item.status == runtime::RecvStatus::Closed) {
                log::info(kOrchestratorLogTarget, "Input channel closed, orchestrator stopping");
                return runtime::TaskEnd::InputClosed;
            }
            if (item.status != runtime::RecvStatus::Item) continue;
            log::run_turn(kOrchestratorLogTarget, kOrchestratorTaskName, [&] {
                std::optional<std::string> failure;
                try {
                    if (auto handled = handle_series_ready(*item.value); !handled)
                        failure = handled.error().display();
                } catch (...) {
                    // Settled like a refused write, or the series would wait where no pass takes
                    // it; the settling's line is the one that says so, with the exception's text.
                    failure = runtime::exception_text(std::current_exception());
                }
                if (failure) settle_unstaged(item.value->series_uid, *failure);
            });
        } else if (ready == 1) {
            return stopped();
        } else if (ready == auth_at) {
            // Re-evaluated at the top of the loop.
        } else if (ready == tick_at && recovery->try_tick()) {
            log::run_turn(kOrchestratorLogTarget, kOrchestratorTaskName, [&] {
                if (auto recovered = recover_stuck_uploads(); !recovered) {
                    log::warn(kOrchestratorLogTarget, "stuck-upload recovery scan failed",
                              {{"error", recovered.error().display()}});
                }
            });
        }
    }
}

}  // namespace dravlin::pipeline

#include "dravlin/pipeline/orchestrator.hpp"

#include <algorithm>
#include <iterator>

#include "dravlin/database/vocab.hpp"
#include "dravlin/pipeline/log_targets.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::pipeline {

namespace log = util::log;
namespace state = database::series_state;

namespace {

using util::path_text;

// The name a file is sent under in the upload: its last component as text.
std::string sent_name(const fs::path& p) { return util::utf8_lossy(util::path_file_name(p).value_or(p.native())); }

// Errors that are no refusal of the series by the cloud: the breaker held the upload back, the
// cloud could not be reached or answered with server errors through every retry, no access token
// could be had, or a file changed after it was read through (often its metadata alone: a mark, a
// link, its mode). Such an upload is worth trying later, so the series waits for the recovery,
// which reads its files again, instead of failing.
bool worth_trying_later(const cloud::CloudError& e) {
    using Kind = cloud::CloudError::Kind;
    return e.kind() == Kind::CircuitBreakerOpen || e.kind() == Kind::Auth || e.kind() == Kind::FileChanged ||
           e.is_transient();
}

// A stop is not a failure: the row stays UPLOADING, which the restart recovery returns to STAGED
// for the upload recovery, and nothing else is written.
void log_interrupted(const std::string& series_uid) {
    log::info(kOrchestratorLogTarget, "Upload interrupted by shutdown — series left for the restart recovery",
              {{"series_uid", series_uid}});
}

// The files as the upload opens them: each path's bytes as they are, never a display text
// (util::path_text), which names no file where a name is not valid UTF-8.
std::vector<std::string> paths_to_open(const std::vector<fs::path>& files) {
    std::vector<std::string> out;
    out.reserve(files.size());
    for (const auto& f : files) out.push_back(f.native());
    return out;
}

void delete_source_files(const UploadJob& job, const cloud::UploadOutcome& outcome) {
    log::info(kOrchestratorLogTarget, "Deleting source files after successful upload",
              {{"series_uid", job.series_uid}});
    const auto rejected = rejected_file_names(job.files, outcome.errors);
    if (!rejected) {
        log::warn(kOrchestratorLogTarget,
                  "Source files kept — the cloud reported errors that name no file of the series",
                  {{"series_uid", job.series_uid}, {"error_count", outcome.errors.size()}});
        return;
    }
    const std::vector<config::WatchFolder> folders =
        job.watch_folders ? job.watch_folders() : std::vector<config::WatchFolder>{};
    for (const auto& file : job.files) {
        if (rejected->count(sent_name(file))) {
            log::info(kOrchestratorLogTarget, "Source file kept — rejected by the cloud",
                      {{"series_uid", job.series_uid}, {"path", path_text(file)}});
            continue;
        }
        const auto folder = source_folder_of(file, folders);
        if (!folder || !folder->delete_after_upload) {
            log::debug(kOrchestratorLogTarget, "Source file kept — its folder keeps files after upload",
                       {{"series_uid", job.series_uid}, {"path", path_text(file)}});
            continue;
        }
        if (auto removed = util::remove_file_beneath(folder->path, file); !removed) {
            log::error(
                kOrchestratorLogTarget, "Failed to delete source file",
                {{"series_uid", job.series_uid}, {"path", path_text(file)}, {"error", removed.error().display()}});
        }
    }
}

}  // namespace

uint32_t UploadReadTries::count(const std::string& series_uid) {
    std::lock_guard lock(mu_);
    return ++tries_[series_uid];
}

void UploadReadTries::forget(const std::string& series_uid) {
    std::lock_guard lock(mu_);
    tries_.erase(series_uid);
}

bool leave_for_upload_recovery(database::Database& db, const std::string& series_uid, const std::string& error,
                               bool recovery_runs) {
    if (!recovery_runs) return false;
    // One transaction, so nobody reads a STAGED that is taken back.
    if (!db.begin_transaction()) return false;
    auto set = db.set_series_state(series_uid, state::kStaged, error);
    auto takes = set ? db.upload_recovery_takes(series_uid) : database::DbResult<bool>(false);
    if (takes && *takes && db.commit_transaction()) return true;
    db.rollback_transaction();
    return false;
}

std::optional<config::WatchFolder> source_folder_of(const fs::path& file,
                                                    const std::vector<config::WatchFolder>& folders) {
    // The watcher knows only the enabled folders: a disabled folder nested in an enabled one must
    // not take from it the files it watched.
    std::vector<config::WatchFolder> enabled;
    std::copy_if(folders.begin(), folders.end(), std::back_inserter(enabled),
                 [](const config::WatchFolder& f) { return f.enabled; });
    const config::WatchFolder* folder = covering_folder(file, enabled);
    if (!folder) return std::nullopt;
    return *folder;
}

std::optional<std::set<std::string>> rejected_file_names(const std::vector<fs::path>& files,
                                                         const std::vector<std::string>& errors) {
    std::set<std::string> names;
    for (const auto& f : files) names.insert(sent_name(f));
    std::set<std::string> rejected;
    for (const auto& error : errors) {
        bool named = false;
        for (const auto& name : names) {
            if (!name.empty() && error.find(name) != std::string::npos) {
                rejected.insert(name);
                named = true;
            }
        }
        if (!named) return std::nullopt;
    }
    return rejected;
}

void upload_series(const UploadJob& job) {
    const std::string& uid = job.series_uid;
    log::info(kOrchestratorLogTarget, "Starting upload", {{"series_uid", uid}, {"file_count", job.files.size()}});

    // Dedupe: another task may have finished this series while this one waited for its slot.
    {
        auto db = job.db.lock();
        auto row = db->get_series(uid);
        if (row && *row && ((*row)->state == state::kUploaded || (*row)->state == state::kSkippedUnsupported)) {
            log::info(kOrchestratorLogTarget, "Series already in a terminal upload state, skipping (dedupe)",
                      {{"series_uid", uid}, {"state", (*row)->state}});
            return;
        }
    }

    auto result = job.client->upload_series(uid, paths_to_open(job.files), job.stop);
    if (!result) {
        const cloud::CloudError& error = result.error();
        if (error.is_interrupted() || job.stop.is_cancelled()) {
            log_interrupted(uid);
            return;
        }
        const std::string text = error.display();
        const bool file_changed = error.kind() == cloud::CloudError::Kind::FileChanged;
        // Once the cloud took part of the series, the recovery would send that part again: the
        // series fails where someone sees it.
        const bool part_taken = error.chunks_taken() > 0;
        // A file its share or disk failed to give: the recovery reads it again after its wait, for
        // a bounded number of uploads in a row, the last of which fails as an unreadable file does.
        const bool unreadable_for_now = error.read_may_succeed_later() && !part_taken;
        const uint32_t read_tries = unreadable_for_now ? job.read_tries->count(uid) : 0;
        const bool read_again = unreadable_for_now && read_tries < kMaxUploadReadTries;
        const bool left_staged = !part_taken && (worth_trying_later(error) || read_again) &&
                                 leave_for_upload_recovery(*job.db.lock(), uid, text, job.upload_recovery_runs);
        // Only a series that waits to be read again keeps its count.
        if (!(left_staged && read_again)) job.read_tries->forget(uid);
        if (left_staged && file_changed) {
            // Our file, not the cloud, and nothing failed: the recovery reads it again and sends it.
            log::warn(kOrchestratorLogTarget,
                      "File changed after it was read — series left STAGED to be uploaded again",
                      {{"series_uid", uid}, {"path", error.detail()}});
            return;
        }
        if (left_staged && read_again) {
            // Not the file's fault, nor the cloud's: the recovery reads it again after its wait.
            log::warn(kOrchestratorLogTarget, "File could not be read — series left STAGED to be uploaded again",
                      {{"series_uid", uid},
                       {"path", error.unreadable_path()},
                       {"error", text},
                       {"tries", read_tries},
                       {"max_tries", kMaxUploadReadTries}});
            return;
        }
        const bool breaker = error.kind() == cloud::CloudError::Kind::CircuitBreakerOpen;
        if (part_taken) {
            log::error(kOrchestratorLogTarget, "Upload failed",
                       {{"series_uid", uid},
                        {"error", text},
                        {"circuit_breaker", breaker},
                        {"chunks_taken", error.chunks_taken()}});
        } else {
            log::error(kOrchestratorLogTarget, "Upload failed",
                       {{"series_uid", uid}, {"error", text}, {"circuit_breaker", breaker}});
        }
        if (left_staged) {
            log::warn(kOrchestratorLogTarget, "Upload not attempted — series left STAGED for the upload recovery",
                      {{"series_uid", uid}});
        } else if (auto set = job.db.lock()->set_series_state(uid, state::kUploadFailed, text); !set) {
            log::error(kOrchestratorLogTarget, "Failed to update state to UPLOAD_FAILED",
                       {{"series_uid", uid}, {"error", set.error().display()}});
        }
        return;
    }

    job.read_tries->forget(uid);
    const cloud::UploadOutcome& outcome = *result;
    const std::string_view new_state = outcome.skipped ? state::kSkippedUnsupported : state::kUploaded;
    if (outcome.skipped) {
        log::info(kOrchestratorLogTarget, "Upload skipped — series had no segmentable (CT/MR) instances",
                  {{"series_uid", uid}, {"chunk_count", outcome.chunk_count}});
    } else {
        log::info(kOrchestratorLogTarget, "Upload succeeded",
                  {{"series_uid", uid},
                   log::fmt_field("upload_ids", util::debug_list(outcome.upload_ids)),
                   {"total_instances", outcome.total_instances},
                   {"chunk_count", outcome.chunk_count},
                   {"error_count", outcome.errors.size()}});
    }
    {
        auto db = job.db.lock();
        if (!outcome.skipped) {
            const std::string upload_id = outcome.upload_ids.empty() ? "unknown" : outcome.upload_ids.front();
            if (auto set = db->set_upload_id(uid, upload_id); !set) {
                log::error(kOrchestratorLogTarget, "Failed to set upload_id in DB",
                           {{"series_uid", uid}, {"error", set.error().display()}});
            }
        }
        if (auto set = db->set_series_state(uid, new_state, std::nullopt); !set) {
            log::error(kOrchestratorLogTarget, "Failed to update series state",
                       {{"series_uid", uid}, {"error", set.error().display()}, {"state", new_state}});
        }
    }
    if (job.delete_after_upload && !outcome.skipped) delete_source_files(job, outcome);
}

void run_upload_task(runtime::QueuedPermit& place, const UploadJob& job) {
    std::optional<runtime::Permit> permit = place.wait(job.stop);
    if (!permit) {
        log_interrupted(job.series_uid);
        return;
    }
    upload_series(job);
}

}  // namespace dravlin::pipeline

#pragma once
// The upload orchestrator: takes each complete series from the series tracker, records it as
// STAGED and then UPLOADING, and hands it to an upload task of its own; at most as many upload at
// once as the upload slots allow, in the order they were handed over. It stops taking work while
// the sign-in is lost or an operator paused the pipeline, and on a timer uploads ingest series
// that were left behind without an upload.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dravlin/cloud/auth.hpp"
#include "dravlin/cloud/client.hpp"
#include "dravlin/config/model.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/pipeline/folder_watcher.hpp"
#include "dravlin/pipeline/series_tracker.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/semaphore.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/runtime/watch.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::pipeline {

namespace fs = std::filesystem;

inline constexpr const char* kOrchestratorTaskName = "upload-orchestrator";
// The error message of a recovered series none of whose files is left.
inline constexpr const char* kStagedFilesMissing = "staged files missing on disk";

// A database step of the queue loop failed; displays as "Database error: {}". The cloud and the
// files are the upload task's, which records their failures on the series instead.
struct OrchestratorError {
    std::string detail;

    static OrchestratorError database(const database::DbError& e) { return {e.display()}; }
    std::string display() const;
};

// The watch folders as configured right now; deletion after upload asks it which folder a file
// came from.
using WatchFolderSource = std::function<std::vector<config::WatchFolder>()>;

// The configured folder a file was taken from, by the watcher's covering rule (covering_folder)
// over the enabled folders, as the watcher applies it; none when no enabled folder covers it.
std::optional<config::WatchFolder> source_folder_of(const fs::path& file,
                                                    const std::vector<config::WatchFolder>& folders);

// The file names (as sent in the upload) that the cloud's error texts name, or none when some
// error names no file of the list: then the rejected files cannot be told apart.
std::optional<std::set<std::string>> rejected_file_names(const std::vector<fs::path>& files,
                                                         const std::vector<std::string>& errors);

// The instance rows to record for a SeriesReady: the i-th file with the i-th SOP Instance UID, up
// to the shorter list; the size read following links (0 when unreadable).
std::vector<database::NewInstance> new_instance_records(int64_t series_id, const std::vector<fs::path>& files,
                                                        const std::vector<std::string>& sop_uids);
// The file paths of the rows whose file still exists, in row order. A file that cannot be looked
// at now for no fault of its own (its share failing) is kept: the upload reads it, or says why not,
// so that a series is never sent without it.
std::vector<fs::path> existing_instance_files(const std::vector<database::InstanceRecord>& rows);

// Leaves the series STAGED with `error` for the upload recovery, but only where the recovery takes
// it so: it runs (`recovery_runs`), and the series is one it takes. Otherwise nothing is changed,
// false is returned and the caller records the failure, so no series waits for a pass that never
// comes.
bool leave_for_upload_recovery(database::Database& db, const std::string& series_uid, const std::string& error,
                               bool recovery_runs);

// How many uploads of a series in a row could not read a file for no fault of the file's (its
// share or disk failing), kept for the run: each such upload leaves the series to the upload
// recovery until kMaxUploadReadTries of them, the last of which fails it. A series has an entry
// only while it waits so: any other end of an upload forgets it.
class UploadReadTries {
public:
    // One more; the count so far.
    uint32_t count(const std::string& series_uid);
    void forget(const std::string& series_uid);

private:
    std::mutex mu_;
    std::map<std::string, uint32_t, std::less<>> tries_;
};
inline constexpr uint32_t kMaxUploadReadTries = 10;

// What one upload task is started with.
struct UploadJob {
    database::DbHandle db;
    std::shared_ptr<cloud::CloudClient> client;
    std::string series_uid;
    std::vector<fs::path> files;
    bool delete_after_upload = false;  // always false for a recovery upload
    WatchFolderSource watch_folders;   // empty: nothing is ever deleted
    // Cancelled when the service stops: ends the wait for a slot, the pause between retries and
    // the request under way. A default token never fires.
    runtime::CancellationToken stop;
    // Whether the upload recovery runs in this process: only then is a series left for it.
    bool upload_recovery_runs = false;
    // Shared by every upload of the orchestrator; a job of its own counts its own tries alone.
    std::shared_ptr<UploadReadTries> read_tries = std::make_shared<UploadReadTries>();
};

// Uploads one series and records the outcome: UPLOADED with the first upload id (or "unknown"),
// SKIPPED_UNSUPPORTED, UPLOAD_FAILED with the error text, or STAGED again when the cloud did not
// refuse the series and holds none of it, the upload is worth trying later (breaker open, cloud
// unreachable or failing through every retry, no access token, a file changed after it was read,
// a file its share or disk failed to give, up to kMaxUploadReadTries uploads in a row) and the
// upload recovery takes the series so, which uploads it then. Once the cloud took part of the
// series, a failure is UPLOAD_FAILED: the recovery would send that part again. Deletes the files that came from a folder that
// deletes after upload and that the cloud did not reject. An upload cut short by the job's stop
// records nothing: the series stays UPLOADING, which the restart recovery returns to STAGED.
// Called with an upload slot held.
void upload_series(const UploadJob& job);
// Body of an upload task: waits for its place at the upload slots, then uploads the series with
// the slot held. A stop while it waits ends it with nothing recorded.
void run_upload_task(runtime::QueuedPermit& place, const UploadJob& job);

// Scales the orchestrator's periods for tests: `second` is how long one second of the recovery
// interval and of the paused re-check lasts.
struct OrchestratorTiming {
    std::chrono::nanoseconds second = std::chrono::seconds(1);
};

class UploadOrchestrator {
public:
    // `permits` upload slots; no recovery, no authentication or pause source, threshold 120 s.
    UploadOrchestrator(database::DbHandle db, std::shared_ptr<cloud::CloudClient> client, size_t permits);

    UploadOrchestrator with_auth_state(runtime::WatchReceiver<cloud::AuthState> auth_state) &&;
    UploadOrchestrator with_pause_flag(std::shared_ptr<std::atomic<bool>> paused) &&;
    UploadOrchestrator with_watch_folders(WatchFolderSource folders) &&;
    UploadOrchestrator with_timing(OrchestratorTiming timing) &&;
    // The tracker a series whose staging failed is handed back to where the upload recovery does
    // not run and the failure cannot be recorded either. The recovery leaves a series the tracker
    // still holds to it (SeriesTracker::holds): one waiting for files still on their way, or for
    // its idle timeout, or one a file of which waits to be tried again.
    UploadOrchestrator with_series_tracker(SeriesTracker tracker) &&;

    // Seconds between recovery passes; none: no recovery.
    std::optional<uint64_t> recovery_interval;
    // Age in seconds after which an ingest series without an upload counts as left behind.
    uint64_t stuck_threshold_secs = kMinStuckThresholdSecs;

    // Body of the registered task "upload-orchestrator": Stopped once `stop` is cancelled,
    // InputClosed once the SeriesReady queue is closed and drained. A series whose staging fails,
    // by a database error or an exception, is left where a running pass takes it (settle_unstaged)
    // and the loop goes on. Every upload task it starts stops with `stop`.
    runtime::TaskEnd run(runtime::Receiver<SeriesReady> ready_rx, runtime::CancellationToken stop) &&;

    // Records and stages one series, then starts its upload task.
    util::Result<void, OrchestratorError> handle_series_ready(const SeriesReady& ready);
    // One recovery pass over the ingest series left behind.
    util::Result<void, OrchestratorError> recover_stuck_uploads();

    const runtime::FifoSemaphore& upload_slots() const { return upload_slots_; }

private:
    struct PauseSources {
        bool auth_required = false;
        bool ipc_requested = false;
        bool paused = false;
    };
    void refresh_pause_state(PauseSources& p);
    // A series whose staging failed (a database error, or an exception out of its handling) with
    // `error`, left as it was (DISCOVERED or STAGED): the upload recovery takes it where it runs;
    // else it is failed UPLOAD_FAILED for the operator's retry, or, where the database refuses that
    // write too, handed back to the tracker. Logs the one line of the failure.
    void settle_unstaged(const std::string& series_uid, const std::string& error);
    // Starts a detached upload task that waits for its turn at the upload slots; it is counted
    // in runtime::RunningWork and stops with a child of stop_.
    void start_upload(UploadJob job);

    database::DbHandle db_;
    std::shared_ptr<cloud::CloudClient> client_;
    runtime::FifoSemaphore upload_slots_;
    std::optional<runtime::WatchReceiver<cloud::AuthState>> auth_state_;
    std::shared_ptr<std::atomic<bool>> pause_flag_;
    WatchFolderSource watch_folders_;
    std::optional<SeriesTracker> tracker_;
    OrchestratorTiming timing_;
    std::shared_ptr<UploadReadTries> read_tries_ = std::make_shared<UploadReadTries>();
    // The token run() was given; before that, one that never fires.
    runtime::CancellationToken stop_;
};

}  // namespace dravlin::pipeline

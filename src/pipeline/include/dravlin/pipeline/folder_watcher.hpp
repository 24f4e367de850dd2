#pragma once
// The folder watcher: turns files that appear in the configured input folders into items of the
// ingest queue. Files found by a scan (at start, when a late folder appears, on an operator's
// rescan, after lost notifications) are sent at once; files announced by a notification wait
// until they have been quiet for a while, so that files still being copied are not handed on
// half-written, and so do files the validator found changing after (or while) it read them.
// Runs on the thread of the folder-watcher instance that the configuration supervisor starts and
// restarts; what it does in a folder's files is done by that folder's own worker.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dravlin/config/model.hpp"
#include "dravlin/pipeline/ingest_queue.hpp"
#include "dravlin/runtime/broadcast.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::pipeline {

inline constexpr const char* kWatcherTaskName = "folder-watcher";
// Smaller files are never ingested: a Part-10 file is at least its preamble and "DICM".
inline constexpr uint64_t kMinIngestFileSize = 132;
inline constexpr size_t kNotifyQueueCapacity = 1000;
// Files announced and not yet released that the watcher keeps at most. With that many, it takes no
// notification until one has left (once quiet and taken by the ingest queue): the wait reaches
// the notifier's thread and then the kernel, whose lost events are made up for by a rescan.
inline constexpr size_t kPendingCapacity = 50000;
// Folders whose listing failed for a fault of the share, waiting to be listed again, that the watcher
// keeps at most; past that, a watch folder one of whose folders fails is listed again whole.
inline constexpr size_t kMaxListingRetries = 256;
// A scan yields the processor after every file once it has sent this many.
inline constexpr uint64_t kScanYieldAfter = 50;

// A rescan request for the folder watcher (no content); the control interface sends it.
struct Rescan {};

struct WatchedFolder {
    fs::path path;  // exactly as configured
    bool recursive = false;
    bool delete_after_upload = false;
    bool operator==(const WatchedFolder&) const = default;
};

// A file announced by a notification and not yet released.
struct PendingFile {
    std::string source;  // the root folder's path
    runtime::TimePoint last_event;  // also when the file landed, as far as the watcher can tell
    bool delete_after_upload = false;
    IngestFlight::Ticket in_flight{};  // from the earliest time its first notification may have been sent
    runtime::TimePoint landed{};       // that time
    // A file the validator found changing after (or while) it read it: released only once it has
    // kept one stamp (`seen`, taken when it was last looked at) over a quiet time, holding `held`
    // (its series, when the read got that far) until then.
    bool recheck = false;
    std::optional<util::FileStamp> seen{};
    IngestFlight::Ticket held{};
    // A file whose look failed for a fault of the share or of our disk (not because it is gone):
    // how many times in a row, and the hold of its folder's series meanwhile, which lasts until
    // the stuck threshold (IngestFlight::hold_unread). It is looked at again after a back-off.
    uint32_t failures = 0;
    IngestFlight::Ticket unread{};
    // Found by a listing that could not look at it: it may be a folder.
    bool listed = false;
};

// Releasing notified files: a file is released once its last notification is `quiet` old, in the
// order the files went quiet (the one quiet longest first), never by name; the sweep runs as soon
// as the file quiet longest is due, whatever else wakes the watcher, and hands every due file to
// its folder's worker, which looks at it and sends it, waiting for room in the ingest queue while
// notifications, rescans and retries go on being taken; the queue's bound is the back-pressure.
struct WatcherTimings {
    // A notified file is released once its last notification is at least this old.
    std::chrono::nanoseconds quiet = std::chrono::seconds(2);
    // Folders missing at start, whose watch failed, or that went away while watched (removed,
    // renamed, unmounted, or no longer the folder at their path) are tried again this often; at
    // the same ticks every watched folder is checked to be still the one standing at its path.
    // A file or a folder's listing that failed for a fault of the share is tried again after the
    // quiet time, then after twice as long each time, up to this period.
    std::chrono::nanoseconds late_retry = std::chrono::seconds(30);
};

// The covering rule of watch folders: a recursive folder covers every file at any depth below it,
// another only its direct entries; a folder with an empty path covers nothing. Gives the folder's
// depth (its number of components) when it covers `file`, none otherwise; of nested folders that
// cover one file, the deepest takes it.
std::optional<size_t> covering_depth(const fs::path& file, const fs::path& folder, bool recursive);

// The folder of the list that takes `file` by the covering rule, or null when none covers it. The
// watcher labels files with it and the upload's deletion asks it, so a file always carries the
// settings of the folder that deletes it (or keeps it).
template <class Folder>
const Folder* covering_folder(const fs::path& file, const std::vector<Folder>& folders) {
    const Folder* best = nullptr;
    size_t best_depth = 0;
    for (const Folder& folder : folders) {
        const auto depth = covering_depth(file, folder.path, folder.recursive);
        if (depth && (!best || *depth > best_depth)) {
            best = &folder;
            best_depth = *depth;
        }
    }
    return best;
}

// One entry per enabled folder, in list order; the disk is not consulted.
std::vector<WatchedFolder> enabled_watch_folders(const std::vector<config::WatchFolder>& folders);

// True for files that are never ingested: the names "thumbs.db", ".ds_store", "desktop.ini",
// ".thumbs" and any name beginning with "."; the extensions "tmp", "dir", "part", "lock",
// "partial" and "crdownload". Letter case is ignored (Unicode lower case); a name or extension
// that is not valid UTF-8 matches nothing.
bool should_ignore(const fs::path& file);

// Displays as "Notify error: {}".
struct WatcherError {
    enum class Kind { Notify };
    Kind kind = Kind::Notify;
    std::string detail;  // the notifier's own text
    std::string display() const;
};

// Watches and scans the folders and sends files into the ingest queue until `stop` is cancelled
// (then it returns success soon after, the notifier stopped), the ingest queue or the
// notification queue closes, or the notifier cannot be created (WatcherError, after the initial
// scan). An empty list returns at once.
//
// Every file it holds or sends holds `flight` (the series tracker's) for the series of its folder,
// from the last time the watcher had taken every notification, and is sent with the time it landed
// as far as the watcher can tell: a notified file its last notification, a scanned one the start of
// the scan. While it may have files it has not looked at yet (a scan under way, notifications
// waiting to be taken), the watcher holds the flight for the series of every folder through a
// look (IngestFlight::Look), which a folder that stops answering in the middle of a listing ends
// after the stuck threshold. A scan of every folder (a rescan, the validator's request for the
// files it left, or the initial scan) takes over the holds left for one; one asked for while
// another is under way follows it (two at most wait). Its times (the quiet periods, the retries,
// and when files landed) are those of the flight's clock.
//
// The watcher's own thread takes notifications, keeps the pending files and sends nothing: every
// call into a watch folder's files (the look at a due file, a scan, the walk of a new subfolder)
// is made by that folder's worker, one after the other, each under a look that names the folder.
// A share that hangs in such a call holds back that folder alone; a due file in the hands of a
// worker that stops answering holds its folder's series only until the stuck threshold. A
// notification of a file already pending asks nothing of the disk.
//
// A call that fails without saying that what it asked about is gone (an I/O error, a stale handle,
// a refusal: the share's fault or our disk's, never the file's) lets nothing go. A file whose look
// fails stays pending and is looked at again after a back-off, holding its folder's series as
// IngestFlight::hold_unread does; a listing (of a watch folder or of a folder in it) that fails is
// tried again after a back-off until it succeeds, holding its folder's series through a look of its
// own inside the folder, which stops holding once it has failed for the stuck threshold. Neither
// holds another folder's series. Each is warned of once, not at every try.
util::Result<void, WatcherError> watcher_run(const std::vector<WatchedFolder>& folders,
                                             runtime::Sender<DiscoveredFile> ingest_tx,
                                             std::optional<runtime::BroadcastReceiver<Rescan>> rescan_rx,
                                             const runtime::CancellationToken& stop, IngestFlight flight = {});
util::Result<void, WatcherError> watcher_run(const std::vector<WatchedFolder>& folders,
                                             runtime::Sender<DiscoveredFile> ingest_tx,
                                             std::optional<runtime::BroadcastReceiver<Rescan>> rescan_rx,
                                             const runtime::CancellationToken& stop, const WatcherTimings& timings,
                                             IngestFlight flight = {});

// For tests: called, when set, with the path of every entry a scan lists, before it is looked at,
// on the watcher's thread: a test can hold the scan there, as a share that stops answering does.
// Empty: none.
void set_scan_entry_hook_for_tests(std::function<void(const fs::path&)> hook);

// For tests: called, when set, on the watcher's thread before it takes each notification: a test
// can hold the watcher there to make the kernel drop notifications. Empty: none.
void set_notification_hook_for_tests(std::function<void()> hook);

}  // namespace dravlin::pipeline

#pragma once
// The file validator: takes each discovered file off the ingest queue, parses it, drops the
// service's own outputs and instances already held, gives headerless data sets a Part-10 copy in
// the staging directory, records the series and the instance, and tells the series tracker.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "dravlin/database/database.hpp"
#include "dravlin/dicom/parser.hpp"
#include "dravlin/dicom/staged_file.hpp"
#include "dravlin/pipeline/ingest_queue.hpp"
#include "dravlin/pipeline/series_tracker.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/util/error.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::pipeline {

inline constexpr const char* kValidatorTaskName = "file-validator";
// At most this many items already waiting in the ingest queue are recorded in one commit.
inline constexpr size_t kMaxFilesPerCommit = 128;
// The validator's reads: how many watch folders are read at once; how long a read may show no
// progress (a file of its run begun or read) before it is set aside, keeping its thread and its
// folder but no longer its place among those, so that another read serves the other folders; and
// how long the stop waits for the reads under way before it leaves a hung one behind.
inline constexpr size_t kReadWorkers = 4;
inline constexpr std::chrono::seconds kReadSetAsideAfter{3};
inline constexpr std::chrono::seconds kReadStopWait{10};
// Threads reading at once at most, the reads set aside included. The received files have one of
// their own among them, which no watch folder's read takes: past the rest, the watch folders' files
// wait for a read to return.
inline constexpr size_t kMaxReadThreads = 16;

// Discarded files per source (a watch-folder root, or "scp"), for the life of the validator.
// Both kinds of discard (not DICOM, failed normalisation) share one count per source.
class DiscardCounter {
public:
    struct Recorded {
        bool log_now = false;  // the new count is 1, 10 or a multiple of 100
        uint64_t count = 0;
    };
    Recorded record(const std::string& source);
    uint64_t count(const std::string& source) const;

private:
    std::map<std::string, uint64_t> counts_;
};

// Where the validator writes its own copies: a folder of the staging directory, apart from the
// files the storage receiver writes, which the start-up rescan takes back as received.
inline constexpr const char* kFolderCopiesDirName = "folder-copies";
fs::path folder_copies_dir(const fs::path& staging_dir);

// The file that is recorded for `path`, which `parsed` was read from: the path itself for a Part-10
// file, else a Part-10 copy written into the validator's folder of the staging directory (named by
// dicom::staged_instance_stem) from the data set that parse read, so the file is neither parsed
// nor opened again. A copy already there is replaced where `check` finds it Free
// (dicom::place_staged). A failure of the file (among them a SOP Instance UID whose staged name no
// file can have) logs WARN "Falha ao normalizar dataset sem header Part-10" with the file's path;
// one of the staging side (ParseError::in_staging) is left to the caller to log.
util::Result<fs::path, dicom::ParseError> stage_headerless_dataset(const fs::path& path, dicom::ParsedDicomFile& parsed,
                                                                   const fs::path& staging_dir,
                                                                   const dicom::StagedFileCheck& check = {});

// What a copy already in the validator's folder stands for: Recorded while an instance row names
// it for the instance it holds, Free otherwise (the validator records one file at a time, so a copy
// no row names is one whose rows were purged, or never written).
dicom::StagedFileCheck folder_copy_check(database::DbHandle db);

// Handles one item to its end; every failure is logged and ends the handling of that item. False
// when its staging failed for a reason of the staging side (the folder read-only, full or not
// permitted, an I/O error, the records unreadable), or its rows could not be written for a reason
// of the database's own (database::DbError::is_storage_failure) with no row holding the instance:
// the file itself may be good and is worth another try, which is the caller's to make
// (run_file_validator makes it). The validator's copies folder, where it makes it, is flushed into
// the staging folder before any copy goes in.
//
// What is recorded of a watch-folder file is the file as its writer left it. Each instance row
// keeps the file it was read from and that file's stamp as read. An instance recorded already is
// dropped, but for one recorded from this very watch-folder file that has changed since (another
// stamp), or that comes again after its quiet time (item.quiet: a later notification): a scan's
// item is handed to the folder watcher to be read again once quiet (IngestFlight::
// read_again_when_quiet, holding its series); a quiet one replaces the staged copy (in place) and
// the row's size and stamp while its series is "DISCOVERED", and is warned of and left once the
// series was handed on. A watch-folder file found changing while it was read or staged goes to
// the folder watcher in the same way rather than on the retry list's timer. Where no watcher
// takes it, the file goes on as it would have.
bool process_discovered_file(DiscoveredFile item, const database::DbHandle& db, const SeriesTracker& tracker,
                             const fs::path& staging_dir, DiscardCounter& discards);

// How the validator tries again the files whose staging (or recording) failed for a reason of the
// service's own side. They wait one entry per path, in two lanes by the side they wait for (the
// staging folder, the database), each lane with a back-off of its own, and are tried in rounds:
// each waiting file of the lanes due once, from the first, up to kMaxFilesPerCommit; one that fails
// again goes to the back of the lane it waits for now, so the next round starts with the files
// behind it. A lane's first round comes after `first_wait`; each round at its back-off's time that
// fails again doubles its wait, up to `longest_wait`. When a round tries every file of a lane
// without one failing again, the rest of the lane is tried at once. A sign that a side works brings
// the next round of its own lane forward, never sooner than `first_wait` after that lane's last,
// and leaves the wait as it is: a copy staged (made, placed and flushed, for a new file or in a
// round) for the files waiting for staging, rows written for the files waiting for the database;
// so a file that stages and whose rows the database refuses comes back at its back-off. At most
// `capacity` files wait; one more is left (WARN), holding its series (one hold per series, for at
// most `series_left` series; past those, or with its series not known, one hold of what its source
// has added to per source), and taken up again once half the list is free: a file of a watch
// folder by a scan of every folder (IngestFlight::leave_for_rescan), a received one by a listing of
// the staging folder (unrecorded_received_files).
struct StagingRetry {
    std::chrono::milliseconds first_wait{1000};
    std::chrono::milliseconds longest_wait{60000};
    size_t capacity = 10000;
    size_t series_left = 10000;
};

// Body of the registered task "file-validator": takes the items of the queue until the token is
// cancelled or the queue is closed and every item taken is handled. The files are read off the
// task's thread (detail::ReadScheduler): up to 4 watch folders at once, the received files beside
// them on a place of their own, the files of one source one after the other in the order they
// came, so that one file that costs seconds to read holds back no other source's files. A read
// that does not move for a few seconds (a share that hangs) is set aside and another takes its
// place, within a bound on threads; one that does not move for the stuck threshold of the tracker's
// flight is named in a WARN with its folder. Everything after the read (the checks, staging, the
// rows) is done on the task's thread, one file at a time, in the order the reads end. Files read meanwhile are recorded
// together in one commit, up to kMaxFilesPerCommit, as soon as a source of theirs is not being
// read any more; each is handled as if it were alone. A file whose staging fails for a reason of
// the staging side is tried again by `retry` (WARN "Staging failed; the file is tried again later"
// with its path) until it stages, without a rescan, and so is one whose rows fail for a reason of
// the database's own (WARN "Recording failed on the database side; the file is tried again
// later"), received files included; a round that fails again warns only at the back-off's time.
// A watch-folder file a round reads that has changed since it was judged (or was never read whole,
// or is no data set now) may be half written: it is handed to the folder watcher to be read once
// quiet (IngestFlight::read_again_when_quiet), never dropped or recorded from that read.
// At the stop, the reads under way are handled to their end, waited for at most
// kReadStopWait: a read still hung then (in a share that does not answer) is named in a
// WARN and left behind with its thread. Files not read yet, and those waiting to be tried again,
// are left to the next scan (a received one, never settled, to the next start). Logs nothing else
// of its own at start or end. `clock` times the reads (their progress, the stop's wait).
//
// The tracker is told of each instance recorded with the time its file landed and its source. A
// file left to be tried again lets go of its landing (an outage of the staging folder or the
// database must not hold back every series) and holds its own series instead until it is
// recorded or dropped, so an outage of any length delays its series and never splits it; it lands
// again at each try. A file whose read failed, its series not known, holds what a file of its
// source on its way holds until the stuck threshold (IngestFlight::hold_unread); a received one
// holds its series, which the receiver read (DiscoveredFile::series_uid).
void run_file_validator(runtime::Receiver<DiscoveredFile> ingest_rx, database::DbHandle db, SeriesTracker tracker,
                        runtime::CancellationToken stop, fs::path staging_dir, StagingRetry retry = {},
                        runtime::TimeSource clock = {});

// For tests: replaces the flushes of the validator's folders (util::fsync_dir otherwise): of the
// copies folder, after the copies are renamed into it and before the rows naming them are
// committed, and of the staging folder, after the copies folder was made in it. Empty: the real one.
using CopiesFlush = std::function<util::Result<void, util::IoError>(const fs::path& dir)>;
void set_copies_flush_for_tests(CopiesFlush flush);

}  // namespace dravlin::pipeline

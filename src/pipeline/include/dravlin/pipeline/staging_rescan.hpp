#pragma once
// The start-up rescan of the staging directory. The storage receiver answers success once an
// instance is in the staging directory; the instance is recorded only later, by the file
// validator. A stop or crash in between must not lose it (a re-send is answered as a duplicate
// and never posted again), so at start-up, before the receiver accepts, every complete ".dcm"
// file there that the validator never settled goes back into the ingest queue as a received file.
//
// "Settled" cannot be read from the instance rows alone: purging delivered series deletes their
// rows but leaves their files, and those must never be uploaded again. So the database keeps the
// settled files too (Database::settled_files): a file whose instance row goes is settled in the
// same statement, and a received file the validator drops is settled as it drops it. The rescan
// takes only the files that neither an instance row nor a settled row names. The marks live in the
// database, not on the files, so the rule holds on any staging file system.
//
// An earlier version kept the marks as the extended attribute "user.dravlin.settled" of each
// settled file and of the staging directory once it used them. The first start with this schema
// takes them over once: the files of a marked directory that carry the mark or that an instance
// row names are settled, the others (answered, never recorded) are taken in; in a directory
// without the mark every file found is settled (their history is unknown, and sending a study
// twice is the worse mistake).
//
// The rescan tells the staging folder from another folder at its path by a mark: a file it writes
// into the folder (".dravlin-staging-mark"), whose text the database keeps. The mark decides only
// whether the settled rows of files the folder lacks may be forgotten: a start that finds the path
// without the folder (a share not mounted leaves an empty folder there; the folder wiped, or
// another put in its place) would otherwise take every settled row for a file removed, and the
// purged files would be taken in once the folder is back. Received images found there that no row
// names are taken in whatever the mark says (they were answered, and no one else holds them),
// except in a folder that carries another folder's mark (or one that cannot be read), which is
// left alone with a WARN saying what to do. A folder without the mark on record is marked (with a
// mark of its own) when it holds a file an instance row names, or, with no mark on record yet (a
// new installation, or the first start that keeps one), when no instance row names a file in it;
// settled rows do not count, as an operator may remove the files of purged series. Otherwise it is
// taken for a stand-in: its images are taken in, no settled row is forgotten, with a WARN.
//
// The copies the validator itself writes (Part-10 copies of folder files) live in a folder of their
// own below the staging directory and are never taken back: they are not received files, and the
// folder file they copy is found again by the folder's own scan.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "dravlin/database/database.hpp"
#include "dravlin/dicom/staged_file.hpp"
#include "dravlin/pipeline/ingest_queue.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/task.hpp"

namespace dravlin::pipeline {

inline constexpr const char* kStagingRescanTaskName = "staging-rescan";

// What a file already at a received instance's name in the staging directory stands for, for the
// storage receiver (dicom::StagedFileCheck): Recorded while an instance row names it for the
// instance it holds; otherwise Free once it is settled (its rows purged, or dropped), and
// Unrecorded until then (handed on to the validator and not recorded yet, or left for the next
// start's rescan). A copy that replaces a Free file is no longer settled: the receiver is told
// before it hands the copy on. A database that cannot be read or written is an error (the store
// fails and the peer sends again).
dicom::StagedFileCheck received_file_check(database::DbHandle db);

// Removes the temporary files ("*.partial") that a receiver or a staging copy left behind in the
// directory (not below it), through util::remove_leftovers: regular files only, a link is left
// where it is. Returns how many went. Nothing may be writing there meanwhile.
size_t remove_partial_leftovers(const fs::path& staging_dir);

// The received files prepare_staging_rescan found, and whether the settled rows of files not
// among them may be forgotten: only in the folder known for the staging folder (above).
struct StagingListing {
    std::vector<fs::path> files;
    bool forget_absent = false;
};

// Creates the staging directory when missing, looks at its mark (marking it where its files show it
// is the staging folder, above), lists its regular "*.dcm" files (not below it) and, at the first
// start with this schema, takes over the marks of an earlier version in the staging folder (above).
// None (after a WARN) when the directory carries another folder's mark, cannot be made or listed
// whole, or the marks cannot be read or taken over: nothing can then be told apart, and nothing is
// requeued or forgotten. Call it before the receiver starts.
std::optional<StagingListing> prepare_staging_rescan(const fs::path& staging_dir, const database::DbHandle& db);

// Of the files `prepare_staging_rescan` listed, first forgets, where the listing allows it, the
// settled rows of files not listed (gone, or never in the staging directory), so that a file an
// operator removed while the service was stopped does not pass a new copy at its name for settled;
// then sends every listed file that neither a settled row nor an instance row names as an "scp"
// item, waiting while the queue is full. Stops early when the token fires or the queue closes.
// Returns how many were sent. Every file sent holds `flight` (the series tracker's) from the
// requeue's start until the last of them is gone.
size_t requeue_unsettled_staged_files(const StagingListing& listing, const database::DbHandle& db,
                                      runtime::Sender<DiscoveredFile>& ingest_tx, const runtime::CancellationToken& stop,
                                      const IngestFlight& flight = {});

// The received files in the staging directory (regular "*.dcm" files directly in it) that neither
// a settled row nor an instance row names: those still to be recorded. None when the directory
// carries another folder's mark (after a WARN, as at start; nothing is marked here), cannot be
// listed whole, or the rows cannot be read. While the service runs, the validator
// takes them up again after it had to leave some.
std::optional<std::vector<fs::path>> unrecorded_received_files(const fs::path& staging_dir,
                                                               const database::DbHandle& db);

// The start-up rescan: removes the leftovers (of the receiver and of the validator's copies) and
// prepares the list at once (call it before the receiver starts), then requeues on a task of its
// own, so a large backlog does not hold up the start-up. Logs INFO "Staging rescan complete" with
// `requeued` and `partials_removed` when done. Each step runs through log::run_turn: an unexpected
// exception is logged with the task's name and never escapes, here or from the task.
runtime::Task start_staging_rescan(fs::path staging_dir, database::DbHandle db,
                                   runtime::Sender<DiscoveredFile> ingest_tx, runtime::CancellationToken stop,
                                   IngestFlight flight = {});

}  // namespace dravlin::pipeline

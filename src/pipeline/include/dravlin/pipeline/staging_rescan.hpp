#pragma once
// The start-up rescan of the staging directory. The storage receiver answers success once an
// instance is in the staging directory; the instance is recorded only later, by the file
// validator. A stop or crash in between must not lose it (a re-send is answered as a duplicate
// and never posted again), so at start-up, before the receiver accepts, every complete ".dcm"
// file there that the validator never settled goes back into the ingest queue as a received file.
//
// "Settled" cannot be read from the database alone: purging delivered series deletes their
// instance rows but leaves their files, and those must never be uploaded again. So the validator
// marks each received file it has settled with an extended attribute, and the rescan takes only
// unmarked files that no instance row records. The staging directory itself carries the mark once
// the scheme is in use; on the first start that finds it unmarked, the files already there are
// marked as settled (their history is unknown, and sending a study twice is the worse mistake).
//
// The copies the validator itself writes (Part-10 copies of folder files) live in a folder of their
// own below the staging directory and are never taken back: they are not received files, and the
// folder file they copy is found again by the folder's own scan.

#include <cstddef>
#include <filesystem>

#include "dravlin/database/database.hpp"
#include "dravlin/dicom/staged_file.hpp"
#include "dravlin/pipeline/ingest_queue.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/task.hpp"

namespace dravlin::pipeline {

inline constexpr const char* kStagingRescanTaskName = "staging-rescan";
// The extended attribute of a settled received file, and of a staging directory that uses marks.
inline constexpr const char* kSettledMark = "user.dravlin.settled";

// Marks a received file (or the staging directory) as settled; false when the file system refuses.
bool mark_settled(const fs::path& path);
bool is_marked_settled(const fs::path& path);

// What a file already at a received instance's name in the staging directory stands for, for the
// storage receiver (dicom::StagedFileCheck): Recorded while an instance row names it for the
// instance it holds; otherwise Unrecorded while it carries no settled mark (handed on to the
// validator and not recorded yet, or left for the next start's rescan), and Free once it is
// settled with no row naming it (its rows purged): the instance sent again takes its place. A
// database that cannot be read is an error (the store fails and the peer sends again).
dicom::StagedFileCheck received_file_check(database::DbHandle db);

// Removes the temporary files ("*.partial") that a receiver or a staging copy left behind in the
// directory (not below it), through util::remove_leftovers: regular files only, a link is left
// where it is. Returns how many went. Nothing may be writing there meanwhile.
size_t remove_partial_leftovers(const fs::path& staging_dir);

// Creates the staging directory when missing and makes sure it carries the mark, marking the files
// of an unmarked directory as settled first. False (after a WARN) when marks cannot be set there:
// nothing can then be told apart and nothing is requeued.
bool prepare_settled_marks(const fs::path& staging_dir);

// Sends every regular "*.dcm" file of the directory (not below it) that is neither marked nor
// recorded by an instance row as an "scp" item, waiting while the queue is full; a recorded file
// without the mark (a stop between the record and the mark) gets the mark. Stops early when the
// token fires or the queue closes. Returns how many were sent.
size_t requeue_unsettled_staged_files(const fs::path& staging_dir, const database::DbHandle& db,
                                      runtime::Sender<DiscoveredFile>& ingest_tx, const runtime::CancellationToken& stop);

// The start-up rescan: removes the leftovers (of the receiver and of the validator's copies) and
// prepares the marks at once (call it before the receiver starts), then requeues on a task of its
// own, so a large backlog does not hold up the start-up. Logs INFO "Staging rescan complete" with
// `requeued` and `partials_removed` when done. Each step runs through log::run_turn: an unexpected
// exception is logged with the task's name and never escapes, here or from the task.
runtime::Task start_staging_rescan(fs::path staging_dir, database::DbHandle db,
                                   runtime::Sender<DiscoveredFile> ingest_tx, runtime::CancellationToken stop);

}  // namespace dravlin::pipeline

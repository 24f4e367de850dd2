#pragma once
// The start-up rescan of the staging directory. The storage receiver answers success once an
// instance is in the staging directory; the instance is recorded only later, by the file
// validator. A stop or crash in between must not lose it (a re-send is answered as a duplicate
// and never posted again), so at start-up, before the receiver accepts, every complete ".dcm"
// file there that is not recorded goes back into the ingest queue as a received file.

#include <cstddef>
#include <filesystem>

#include "dravlin/database/database.hpp"
#include "dravlin/pipeline/ingest_queue.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/task.hpp"

namespace dravlin::pipeline {

inline constexpr const char* kStagingRescanLogTarget = "dravlin_service::daemon";

// Removes the temporary files ("*.partial") that a receiver or a staging copy left behind in the
// directory (not below it); returns how many went. Nothing may be writing there meanwhile.
size_t remove_partial_leftovers(const fs::path& staging_dir);

// Sends every regular "*.dcm" file of the directory (not below it) that no instance row records
// as "scp" items, waiting while the queue is full; stops early when the token fires or the queue
// closes. Returns how many were sent.
size_t requeue_unrecorded_staged_files(const fs::path& staging_dir, const database::DbHandle& db,
                                       runtime::Sender<DiscoveredFile>& ingest_tx, const runtime::CancellationToken& stop);

// The start-up rescan: removes the leftovers at once (call it before the receiver starts), then
// requeues on a task of its own, so a large backlog does not hold up the start-up. Logs INFO
// "Staging rescan complete" with `requeued` and `partials_removed` when it is done.
runtime::Task start_staging_rescan(fs::path staging_dir, database::DbHandle db,
                                   runtime::Sender<DiscoveredFile> ingest_tx, runtime::CancellationToken stop);

}  // namespace dravlin::pipeline

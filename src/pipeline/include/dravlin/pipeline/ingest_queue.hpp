#pragma once
// The ingest queue between the inputs (folder watcher, storage-receiver bridge, start-up staging
// rescan) and the file validator, and the flight of the files on their way through it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "dravlin/pipeline/ingest_flight.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/util/files.hpp"

namespace dravlin::pipeline {

namespace fs = std::filesystem;

inline constexpr size_t kIngestQueueCapacity = 500;
// The places of the ingest queue the folder watcher may fill. The others are kept for the storage
// receiver's files, each of which a peer waits on for its answer: a folder backlog, which waits in
// its folder at no cost, never leaves them to race it for every place the validator frees.
inline constexpr size_t kFolderIngestRoom = 400;
// The source of the items of the storage receiver.
inline constexpr const char* kScpSource = "scp";

// An item of the ingest queue.
struct DiscoveredFile {
    fs::path path;
    std::string source;  // the watch-folder root as configured, or "scp" for files of the storage receiver
    bool delete_after_upload = false;
    // When the file landed: its last notification, the start of the scan that found it, its receipt by
    // the storage receiver, or the validator's new try of it. Its series' idle time counts from here
    // when the item holds a ticket of the tracker's flight; without one (nothing kept its series
    // waiting for it on its way), from when it is recorded.
    runtime::TimePoint landed = runtime::SteadyClock::now();
    // Holds the flight until the item is gone: recorded, dropped, or left to be tried again later.
    IngestFlight::Ticket in_flight{};
    // Its series, when known before the validator reads the file: a received file's, which the
    // receiver read before it answered. It holds that series while its file waits to be tried again.
    std::optional<std::string> series_uid{};
    // Released once it had been quiet for the watcher's quiet time (a notified file, or one found
    // changing and read again): the file as its writer left it. False for a file a scan found,
    // which is sent as it was then, and for received files.
    bool quiet = false;
    // The stamp the watcher saw the file keep over a quiet time (looked at twice, a quiet time
    // apart) just before it sent it: a file sent back to be read once quiet. Only a read of that
    // very file may judge it no data set the service takes; a file cut short that has changed since,
    // or that no one saw keep still, may still be growing.
    std::optional<util::FileStamp> steady{};
};

}  // namespace dravlin::pipeline

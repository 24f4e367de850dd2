#pragma once
// The folder watcher as the service's configuration supervisor starts and restarts it: the list
// of watched folders, the rescan request and the watcher's run.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dravlin/config/model.hpp"
#include "dravlin/pipeline/pipeline.hpp"
#include "dravlin/runtime/broadcast.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::pipeline {

inline constexpr const char* kWatcherLogTarget = "dravlin_pipeline::watcher";

// A rescan request for the folder watcher (no content); the control interface sends it.
struct Rescan {};

struct WatchedFolder {
    fs::path path;
    bool recursive = false;
    bool delete_after_upload = false;
    bool operator==(const WatchedFolder&) const = default;
};

// One entry per enabled folder, in list order; the disk is not consulted.
std::vector<WatchedFolder> enabled_watch_folders(const std::vector<config::WatchFolder>& folders);

// Displays as "Notify error: {}".
struct WatcherError {
    enum class Kind { Notify };
    Kind kind = Kind::Notify;
    std::string detail;  // the notifier's own text
    std::string display() const;
};

// Watches and scans the folders and sends every stable file into the ingest queue. Returns when
// the list is empty, on a notifier failure, or soon after `stop` is cancelled (the notifier is
// stopped before it returns).
util::Result<void, WatcherError> watcher_run(const std::vector<WatchedFolder>& folders,
                                             runtime::Sender<DiscoveredFile> ingest_tx,
                                             std::optional<runtime::BroadcastReceiver<Rescan>> rescan_rx,
                                             const runtime::CancellationToken& stop);

}  // namespace dravlin::pipeline

#include "dravlin/pipeline/folder_watcher.hpp"

#include "dravlin/util/log.hpp"

namespace dravlin::pipeline {

std::vector<WatchedFolder> enabled_watch_folders(const std::vector<config::WatchFolder>& folders) {
    std::vector<WatchedFolder> out;
    for (const auto& f : folders) {
        if (f.enabled) out.push_back(WatchedFolder{f.path, f.recursive, f.delete_after_upload});
    }
    return out;
}

std::string WatcherError::display() const { return "Notify error: " + detail; }

// Scanning and watching are not built yet: the run only holds its place until it is stopped.
util::Result<void, WatcherError> watcher_run(const std::vector<WatchedFolder>& folders,
                                             runtime::Sender<DiscoveredFile> ingest_tx,
                                             std::optional<runtime::BroadcastReceiver<Rescan>> rescan_rx,
                                             const runtime::CancellationToken& stop) {
    (void)ingest_tx;
    (void)rescan_rx;
    if (folders.empty()) {
        util::log::info(kWatcherLogTarget, "No watch folders configured");
        return {};
    }
    stop.wait();
    return {};
}

}  // namespace dravlin::pipeline

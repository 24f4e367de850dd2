#pragma once
// The ingest queue between the inputs (folder watcher, storage-receiver bridge, start-up staging
// rescan) and the file validator.

#include <cstddef>
#include <filesystem>
#include <string>

namespace dravlin::pipeline {

namespace fs = std::filesystem;

inline constexpr size_t kIngestQueueCapacity = 500;
// The source of the items of the storage receiver.
inline constexpr const char* kScpSource = "scp";

// An item of the ingest queue.
struct DiscoveredFile {
    fs::path path;
    std::string source;  // the watch-folder root as configured, or "scp" for files of the storage receiver
    bool delete_after_upload = false;
};

}  // namespace dravlin::pipeline

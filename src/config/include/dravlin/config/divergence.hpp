#pragma once
// The record of a configuration file on disk that failed to load while the service runs on its
// last good configuration. Shared behind its owner's reader-writer lock; written only by the
// configuration file watcher.

#include <filesystem>
#include <optional>
#include <string>

namespace dravlin::config {

struct ConfigDivergence {
    std::filesystem::path path;
    std::optional<std::string> disk_error;  // the ConfigError display text
    std::optional<std::string> since;       // RFC 3339, UTC

    explicit ConfigDivergence(std::filesystem::path p = {}) : path(std::move(p)) {}
    // A failed load: the newest error; `since` keeps the start of a run of failures.
    void record_disk_error(std::string error, std::string at) {
        disk_error = std::move(error);
        if (!since) since = std::move(at);
    }
    // Disk and service agree again; the path stays.
    void clear() {
        disk_error.reset();
        since.reset();
    }
    bool diverged() const { return disk_error.has_value(); }
};

}  // namespace dravlin::config

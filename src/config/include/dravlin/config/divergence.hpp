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
    // Disk and service agree again; the path stays.
    void clear() {
        disk_error.reset();
        since.reset();
    }
    bool diverged() const { return disk_error.has_value(); }
};

}  // namespace dravlin::config

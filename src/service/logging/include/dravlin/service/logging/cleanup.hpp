#pragma once
// The log-size guard: every 300 s it deletes old or oversized files from the log directory and
// keeps the directory under 2 GiB. The file being written is never deleted: removing it would
// leave the writer appending to an unlinked file and lose the rest of the day's log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <sys/types.h>

#include "dravlin/util/error.hpp"
#include "dravlin/util/result.hpp"
#include "dravlin/util/time.hpp"

namespace dravlin::service {

inline constexpr std::string_view kLogGuardThreadName = "log-size-guard";
inline constexpr std::chrono::seconds kLogGuardInterval{300};
inline constexpr std::chrono::seconds kLogMaxAge{2'592'000};        // 30 days
inline constexpr uint64_t kLogMaxFileSize = 52'428'800;             // 50 MiB
inline constexpr uint64_t kLogMaxTotalSize = 2'147'483'648;         // 2 GiB

// True for the file (device, inode) currently being written.
using ActiveFilePredicate = std::function<bool(dev_t, ino_t)>;

struct CleanupOptions {
    util::WallClock clock = util::system_wall_clock();
    uint64_t max_file_size = kLogMaxFileSize;
    ActiveFilePredicate is_active;  // empty: no file is spared
};

// One pass over the regular files directly in `dir` (links followed): files older than
// max_age or larger than the single-file limit go; then, while the total exceeds max_total, the
// oldest files go. The active file is kept and counted. Only a failure to list the directory is
// an error; failures on single files are skipped.
util::Result<void, util::IoError> cleanup_logs(const std::filesystem::path& dir, uint64_t max_total,
                                               std::chrono::seconds max_age, const CleanupOptions& opts = {});

struct GuardOptions {
    std::chrono::milliseconds period = kLogGuardInterval;
    // Sleeps for the period; returning false ends the loop (tests only: the service's guard
    // never ends).
    std::function<bool(std::chrono::milliseconds)> sleep;
    CleanupOptions cleanup;
    int error_fd = 2;
};

// The guard thread's body: sleep, clean up, report a listing failure as
// "[log-size-guard] error: <text>" straight on error_fd; forever (unless opts.sleep says stop).
void run_log_size_guard(const std::filesystem::path& dir, GuardOptions opts = {});

}  // namespace dravlin::service

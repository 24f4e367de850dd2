/*
 * Prunes the log directory in two passes and repeats that pruning on a timer. cleanup_logs stats
 * each regular file and deletes at once any file older than the age cutoff or larger than the
 * per-file limit, unless the writer reports it as its open file. If the files left still exceed
 * the total limit, it then deletes the oldest of them first until they fit. run_log_size_guard
 * sleeps one period before each pass, writes any error to a descriptor and stops only when the
 * sleep callback returns false.
 */
#include "dravlin/service/logging/cleanup.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dravlin/util/files.hpp"

namespace dravlin::service {

namespace {

// One file that survived the first pass; an active file counts toward the total but is never
// chosen for deletion.
struct Candidate {
    std::string path;
    std::chrono::nanoseconds mtime;
    uint64_t size;
    bool active;
};

std::chrono::nanoseconds mtime_of(const struct stat& st) {
    return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

}  // namespace

util::Result<void, util::IoError> cleanup_logs(const std::filesystem::path& dir, uint64_t max_total,
                                               std::chrono::seconds max_age, const CleanupOptions& opts) {
    // An injected clock makes the cutoff testable; e.g. now at 1,000,000 s with max_age 86,400 s
    // gives a cutoff of 913,600 s, in nanoseconds.
    auto now = opts.clock ? opts.clock() : std::chrono::system_clock::now();
    auto cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()) -
                  std::chrono::duration_cast<std::chrono::nanoseconds>(max_age);

    DIR* d = ::opendir(dir.c_str());
    if (!d) return util::fail(util::IoError::last());
    std::vector<Candidate> kept;
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (!e) break;
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = (dir / std::string(name)).string();
        struct stat st {};
        // Entries that vanish between readdir and stat, and anything not a regular file, are left
        // alone; stat follows links, so a link is judged by its target's age and size while unlink
        // removes the link itself.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        bool active = opts.is_active && opts.is_active(st.st_dev, st.st_ino);
        auto mtime = mtime_of(st);
        auto size = static_cast<uint64_t>(st.st_size);
        // A failed unlink is ignored, and that file is also left out of the total below.
        if (!active && mtime < cutoff) {
            ::unlink(path.c_str());
            continue;
        }
        if (!active && size > opts.max_file_size) {
            ::unlink(path.c_str());
            continue;
        }
        // The file being written is never deleted, but its bytes are on the disk all the same.
        kept.push_back(Candidate{std::move(path), mtime, size, active});
    }
    ::closedir(d);

    uint64_t total = 0;
    for (const auto& c : kept) total += c.size;
    if (total <= max_total) return {};

    // Oldest first; the stable sort keeps directory order among files with equal mtimes.
    std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) { return a.mtime < b.mtime; });
    for (const auto& c : kept) {
        if (total <= max_total) break;
        if (c.active) continue;
        // Only a successful unlink lowers the total, and the clamp keeps the unsigned total from
        // wrapping; e.g. 100 MB over an 80 MB limit with a 30 MB oldest file leaves 70 MB and ends
        // the loop.
        if (::unlink(c.path.c_str()) == 0) total = c.size > total ? 0 : total - c.size;
    }
    return {};
}

void run_log_size_guard(const std::filesystem::path& dir, GuardOptions opts) {
    // The default sleep never asks to stop, so without an injected sleep the guard runs for the
    // life of the process.
    auto sleep = opts.sleep ? opts.sleep : [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
        return true;
    };
    for (;;) {
        if (!sleep(opts.period)) return;
        auto r = cleanup_logs(dir, kLogMaxTotalSize, kLogMaxAge, opts.cleanup);
        // Only opendir can fail here; the error is reported once for this period and the loop goes
        // on.
        if (!r) (void)util::write_all(opts.error_fd, "[log-size-guard] error: " + r.error().display() + "\n");
    }
}

}  // namespace dravlin::service

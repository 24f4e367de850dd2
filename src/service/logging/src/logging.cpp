/*
 * Picks the log directory, creates it, and assembles the logging pipeline before anything is
 * installed. The file writer's first file is opened and its thread started, then three sinks
 * (file, console and in-memory buffer) are built, each with its own copy of the filter. The bridge
 * level for DCMTK is derived from those filters. init_logging installs the sinks globally and may
 * start a detached size-guard thread that sees the writer only through a weak pointer. It returns
 * the writer guard and the buffer, and dropping that guard ends the writer thread.
 */
#include "dravlin/service/logging/logging.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "dravlin/runtime/thread.hpp"
#include "dravlin/service/logging/dcmtk_log.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::service {

namespace fs = std::filesystem;

fs::path log_dir() {
    const char* home = std::getenv("HOME");
    return log_dir(LogLocations{}, home ? std::optional<std::string>(home) : std::nullopt);
}

fs::path log_dir(const LogLocations& loc, const std::optional<std::string>& home) {
    struct stat st {};
    // A successful stat alone selects the preferred path, whatever its type; later creation and
    // the first open report problems with it.
    if (::stat(loc.preferred.c_str(), &st) == 0) return loc.preferred;
    // Fallback order: the preferred path if it exists or can be created, then the HOME-relative
    // path, then the temp fallback; the last two are not created here.
    if (util::create_dir_all(loc.preferred, kLogDirMode)) return loc.preferred;
    if (home) return fs::path(*home) / loc.home_relative;
    return loc.tmp_fallback;
}

std::string LoggingError::display() const {
    if (auto* i = std::get_if<Init>(&v)) return "failed to initialize logging pipeline: " + i->text;
    return "failed to create log directory: " + std::get<CreateDir>(v).error.display();
}

std::string LoggingError::debug() const {
    if (auto* i = std::get_if<Init>(&v)) return "Init(" + util::debug_str(i->text) + ")";
    const auto& e = std::get<CreateDir>(v).error;
    return "CreateDir(" + util::debug_str(e.display()) + ")";
}

LoggingOptions LoggingOptions::from_env() {
    LoggingOptions o;
    const char* filter = std::getenv(std::string(kLogFilterVar).c_str());
    if (filter) o.filter_env = std::string(filter);
    o.console_color = console_color_from_env_value(std::getenv("NO_COLOR"));
    return o;
}

util::Result<void, util::IoError> create_log_dir(const fs::path& dir, const fs::path& shared_tmp) {
    // Only a strict descendant counts; e.g. shared_tmp /tmp with dir /tmp/dravlin/logs takes the
    // checked walk, while dir equal to /tmp or outside it uses plain create_dir_all.
    bool shared = !shared_tmp.empty() && util::path_starts_with(dir, shared_tmp) && !util::paths_equal(dir, shared_tmp);
    if (!shared) return util::create_dir_all(dir, kLogDirMode);

    // Below a world-writable directory another user may have planted a link or a directory of
    // their own under our name; following it would let them choose where patient data is
    // appended and what the size guard deletes.
    auto base = util::path_components(shared_tmp).parts.size();
    // Only the components beyond shared_tmp's own component count are created and checked, one
    // level at a time.
    auto parts = util::path_components(dir).parts;
    fs::path cur = shared_tmp;
    for (size_t i = base; i < parts.size(); ++i) {
        // '..' could climb back out of the tree being checked, so it is refused instead of
        // resolved.
        if (parts[i] == "..") return util::fail(util::IoError::custom(util::path_text(cur) + "/.. is not allowed", EINVAL));
        cur /= parts[i];
        // EEXIST is accepted because the lstat checks below decide whether the existing entry is
        // used.
        if (::mkdir(cur.c_str(), kLogDirMode) != 0 && errno != EEXIST) return util::fail(util::IoError::last());
        struct stat st {};
        // lstat rather than stat, so a symbolic link shows up as a link and not as its target.
        if (::lstat(cur.c_str(), &st) != 0) return util::fail(util::IoError::last());
        if (S_ISLNK(st.st_mode))
            return util::fail(util::IoError::custom(util::path_text(cur) + " is a symbolic link", ELOOP));
        if (!S_ISDIR(st.st_mode))
            return util::fail(util::IoError::custom(util::path_text(cur) + " is not a directory", ENOTDIR));
        // Each level must belong to the effective uid, including levels this loop has just
        // created.
        if (st.st_uid != ::geteuid())
            return util::fail(util::IoError::custom(
                fmt::format("{} is owned by another user (uid {})", util::path_text(cur), st.st_uid), EPERM));
    }
    return {};
}

namespace {

// The smallest present level is the most verbose; if every filter is off the result is nullopt,
// which turns the bridge off.
std::optional<util::log::Level> most_verbose(std::initializer_list<std::optional<util::log::Level>> levels) {
    std::optional<util::log::Level> out;
    for (const auto& l : levels)
        if (l && (!out || *l < *out)) out = l;
    return out;
}

}  // namespace

util::Result<LoggingPipeline, LoggingError> build_logging(const fs::path& dir, const LoggingOptions& opts) {
    if (auto r = create_log_dir(dir, opts.shared_tmp); !r)
        return util::fail(LoggingError{LoggingError::CreateDir{r.error()}});

    util::WallClock clock = opts.clock ? opts.clock : util::system_wall_clock();
    LoggingPipeline p;
    p.writer = std::make_shared<FileWriter>(dir, opts.file_queue_lines);
    auto date = util::utc_date(clock());
    // Opening before start lets the caller see an unwritable directory; if this step or the start
    // below fails, the last owner of p.writer drops it and its destructor shuts it down and closes
    // the file.
    if (auto r = p.writer->open(date); !r)
        return util::fail(LoggingError{LoggingError::Init{
            fmt::format("cannot open log file {}: {}", util::path_text(dir / log_file_name(date)), r.error().display())}});
    try {
        p.writer->start();
    } catch (const std::system_error& e) {
        return util::fail(LoggingError{LoggingError::Init{std::string("cannot start the log writer thread: ") + e.what()}});
    }

    // Each sink gets its own copy of the filter.
    const LogFilter file_filter = LogFilter::from_env_value(opts.filter_env);
    const LogFilter console_filter = LogFilter::from_env_value(opts.filter_env);
    const LogFilter buffer_filter = LogFilter::from_env_value(opts.filter_env);
    // The bridge has to pass the most verbose level that any sink accepts, or that sink never sees
    // the DCMTK records it asked for.
    p.bridge_level = most_verbose({file_filter.max_level(), console_filter.max_level(), buffer_filter.max_level()});
    p.file = std::make_shared<FileSink>(p.writer, file_filter, clock);
    p.console = std::make_shared<ConsoleSink>(opts.console_fd, console_filter, opts.console_color, clock);
    p.buffer = LogBuffer::with_capacity(kLogBufferCapacity);
    p.buffer_sink = std::make_shared<LogBufferLayer>(p.buffer, buffer_filter, clock);
    return p;
}

util::Result<LoggingHandles, LoggingError> init_logging(const fs::path& dir) {
    return init_logging(dir, LoggingOptions::from_env());
}

util::Result<LoggingHandles, LoggingError> init_logging(const fs::path& dir, LoggingOptions opts) {
    auto built = build_logging(dir, opts);
    if (!built) return util::fail(std::move(built).error());
    LoggingPipeline p = std::move(built).value();
    // The guard owns the writer from here, so a failure below still ends its thread.
    LogWriterGuard guard(p.writer);
    if (!util::log::install({p.file, p.console, p.buffer_sink}))
        return util::fail(LoggingError{LoggingError::Init{"a logging pipeline is already installed"}});
    // Set only after install succeeds, so a rejected second init leaves the running bridge level
    // unchanged.
    set_dcmtk_log_level(p.bridge_level);

    if (opts.start_guard) {
        GuardOptions g = std::move(opts.guard);
        std::weak_ptr<FileWriter> weak = p.writer;
        // The weak pointer keeps the detached thread from holding the writer alive; once the
        // writer is gone, no file counts as active.
        g.cleanup.is_active = [weak](dev_t dev, ino_t ino) {
            auto w = weak.lock();
            return w && w->is_active(dev, ino);
        };
        // The same injected clock drives both the age cutoff and the file dates.
        if (opts.clock) g.cleanup.clock = opts.clock;
        try {
            // Detached: nothing joins this thread, and it ends only when its sleep callback
            // returns false.
            runtime::start_thread([dir, g = std::move(g)]() mutable {
                pthread_setname_np(pthread_self(), std::string(kLogGuardThreadName).c_str());
                run_log_size_guard(dir, std::move(g));
            }).detach();
        } catch (const std::system_error&) {
            // The service runs on without the size guard.
        }
    }
    return LoggingHandles{std::move(guard), std::move(p.buffer)};
}

}  // namespace dravlin::service

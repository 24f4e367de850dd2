#pragma once
// The service's logging pipeline: the log directory, and one installation per process of the
// file, console and buffer sinks (in that order), each behind its own copy of the filter, plus
// the log-size guard thread.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "dravlin/service/logging/cleanup.hpp"
#include "dravlin/service/logging/filter.hpp"
#include "dravlin/service/logging/log_buffer.hpp"
#include "dravlin/service/logging/sinks.hpp"
#include "dravlin/util/error.hpp"
#include "dravlin/util/result.hpp"
#include "dravlin/util/time.hpp"

namespace dravlin::service {

inline constexpr mode_t kLogDirMode = 0750;

// The candidate log directories. /tmp is shared with every user of the machine, so anything the
// service uses below `shared_tmp` must be a real directory owned by the service's user.
struct LogLocations {
    std::filesystem::path preferred = "/var/log/quillmere-dravlin";
    std::filesystem::path home_relative = ".local/share/quillmere-dravlin/logs";
    std::filesystem::path tmp_fallback = "/tmp/quillmere-dravlin/logs";
    std::filesystem::path shared_tmp = "/tmp";
};

// The preferred directory when it exists or can be created; else HOME joined with the relative
// path (neither probed nor created); else the /tmp fallback. Never fails.
std::filesystem::path log_dir();
std::filesystem::path log_dir(const LogLocations& locations, const std::optional<std::string>& home);

struct LoggingError {
    struct Init {
        std::string text;
    };
    struct CreateDir {
        util::IoError error;
    };
    std::variant<Init, CreateDir> v;

    bool is_init() const { return std::holds_alternative<Init>(v); }
    bool is_create_dir() const { return std::holds_alternative<CreateDir>(v); }
    // "failed to initialize logging pipeline: <text>" / "failed to create log directory: <io error>"
    std::string display() const;
    // Init("<text>") / CreateDir(Os { code: N, kind: ..., message: "..." })-like debug form.
    std::string debug() const;
};

struct LoggingOptions {
    // Value of DRAVLIN_LOG (nullopt: unset).
    std::optional<std::string> filter_env;
    bool console_color = true;
    int console_fd = 2;
    util::WallClock clock = util::system_wall_clock();
    std::filesystem::path shared_tmp = "/tmp";
    size_t file_queue_lines = kLogFileQueueLines;
    bool start_guard = true;
    GuardOptions guard;  // its is_active is filled in with the file writer's

    // DRAVLIN_LOG and NO_COLOR from the environment, everything else as above.
    static LoggingOptions from_env();
};

struct LoggingHandles {
    LogWriterGuard guard;
    SharedLogBuffer buffer;
};

// The three sinks and the writer, built but not installed.
struct LoggingPipeline {
    std::shared_ptr<FileWriter> writer;
    std::shared_ptr<FileSink> file;
    std::shared_ptr<ConsoleSink> console;
    std::shared_ptr<LogBufferLayer> buffer_sink;
    SharedLogBuffer buffer;
    // The level of the bridge from DCMTK's logger: the most verbose level any sink's filter
    // enables (nullopt: none does).
    std::optional<util::log::Level> bridge_level;
};

// Creates the directory (0750; below `shared_tmp` every component must be a real directory
// owned by us) and builds the pipeline with the writer thread running.
util::Result<LoggingPipeline, LoggingError> build_logging(const std::filesystem::path& dir,
                                                          const LoggingOptions& opts);

// Builds and installs the pipeline process-wide, sets the DCMTK bridge to its level and starts
// "log-size-guard". A second call in the same process fails with Init.
util::Result<LoggingHandles, LoggingError> init_logging(const std::filesystem::path& dir);
util::Result<LoggingHandles, LoggingError> init_logging(const std::filesystem::path& dir, LoggingOptions opts);

// Creates `dir` with its missing parents (mode before umask). When `dir` lies below
// `shared_tmp`, each component below it is created 0750 if missing and must then be a real
// directory (not a symbolic link) owned by the effective user.
util::Result<void, util::IoError> create_log_dir(const std::filesystem::path& dir,
                                                 const std::filesystem::path& shared_tmp);

}  // namespace dravlin::service

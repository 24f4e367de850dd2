#pragma once
// The file and console sinks. The file sink formats one JSON line per event on the emitting
// thread and hands it to a single writer thread through a bounded queue; when the queue is full
// the new line is dropped, so logging never waits for the disk. The console sink writes each
// event with one write to its descriptor (standard error in the service).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

#include "dravlin/service/logging/filter.hpp"
#include "dravlin/util/error.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/result.hpp"
#include "dravlin/util/time.hpp"

namespace dravlin::service {

inline constexpr std::string_view kLogFilePrefix = "dravlin-service.log";
inline constexpr size_t kLogFileQueueLines = 128'000;
inline constexpr mode_t kLogFileMode = 0640;

// "dravlin-service.log.2025-01-31"
std::string log_file_name(std::string_view utc_date);

// {"timestamp":"...042117Z","level":"INFO","fields":{"message":...,...},"target":"..."} and "\n".
// Invalid UTF-8 in any text is replaced, never thrown on.
std::string format_json_line(const util::log::Record& r, util::SystemTime now);

// "  <timestamp> <LEVEL> <target>: <message>, name: value\n[    at file:line\n]\n", with ANSI
// colours when `color`.
std::string format_console(const util::log::Record& r, util::SystemTime now, bool color);

// The daily file appender behind its queue and writer thread. Lines carry the UTC date of their
// event; the first line of a new date closes the old file and opens (appends to, or creates) the
// new day's file.
class FileWriter {
public:
    FileWriter(std::filesystem::path dir, size_t capacity = kLogFileQueueLines);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Opens the file of the given date now, so that a directory where the file cannot be written
    // is reported at start-up rather than lost in the writer thread.
    util::Result<void, util::IoError> open(std::string_view utc_date);
    // Starts the writer thread; throws std::system_error when the thread cannot be created.
    void start();
    // Never blocks on the disk. False (line dropped) when the queue is full or the writer stopped.
    bool enqueue(std::string utc_date, std::string line);
    // Stops taking lines, writes what is queued and ends the thread. Idempotent.
    void shutdown();

    // True when (dev, ino) is the file being written now.
    bool is_active(dev_t dev, ino_t ino) const;
    std::filesystem::path current_path() const;
    size_t dropped() const;

private:
    struct Item {
        std::string date;
        std::string line;
    };
    void run();
    void write_line(const Item& item);
    util::Result<void, util::IoError> open_locked(std::string_view utc_date);

    std::filesystem::path dir_;
    size_t capacity_;

    mutable std::mutex qmu_;
    std::condition_variable qcv_;
    std::deque<Item> queue_;
    bool closed_ = false;
    size_t dropped_ = 0;
    std::thread thread_;

    // The open file; written only by the writer thread (or open() before start), read by the
    // size guard through is_active().
    mutable std::mutex fmu_;
    int fd_ = -1;
    std::string date_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Keeps the file writer running; dropping it writes the queued lines and ends the writer thread.
class LogWriterGuard {
public:
    LogWriterGuard() = default;
    explicit LogWriterGuard(std::shared_ptr<FileWriter> writer) : writer_(std::move(writer)) {}
    ~LogWriterGuard();
    LogWriterGuard(LogWriterGuard&& o) noexcept = default;
    LogWriterGuard& operator=(LogWriterGuard&& o) noexcept;
    LogWriterGuard(const LogWriterGuard&) = delete;
    LogWriterGuard& operator=(const LogWriterGuard&) = delete;

    const std::shared_ptr<FileWriter>& writer() const { return writer_; }

private:
    std::shared_ptr<FileWriter> writer_;
};

class FileSink : public util::log::Sink {
public:
    FileSink(std::shared_ptr<FileWriter> writer, LogFilter filter, util::WallClock clock = util::system_wall_clock());
    bool enabled(util::log::Level level, std::string_view target) const override;
    void on_record(const util::log::Record& r) override;

private:
    std::shared_ptr<FileWriter> writer_;
    LogFilter filter_;
    util::WallClock clock_;
};

class ConsoleSink : public util::log::Sink {
public:
    ConsoleSink(int fd, LogFilter filter, bool color, util::WallClock clock = util::system_wall_clock());
    bool enabled(util::log::Level level, std::string_view target) const override;
    void on_record(const util::log::Record& r) override;

private:
    int fd_;
    LogFilter filter_;
    bool color_;
    util::WallClock clock_;
    std::mutex mu_;
};

// Colours stay on unless NO_COLOR is set to a non-empty value.
bool console_color_from_env_value(const char* no_color);

}  // namespace dravlin::service

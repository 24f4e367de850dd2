/*
 * Implements the formatting, the queued daily file writer and the sinks declared in the header.
 * FileSink formats on the calling thread and only enqueues. The writer thread takes the whole
 * queue under qmu_ and then writes each line under fmu_, switching files when a line's date
 * differs from the open one. shutdown marks the queue closed and wakes the thread; it then joins
 * the thread, which drains the queue first, or, if the thread never started, writes the leftovers
 * on the caller's thread. ConsoleSink formats outside its mutex and holds it only around the
 * write.
 */
#include "dravlin/service/logging/sinks.hpp"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "dravlin/runtime/thread.hpp"
#include "dravlin/service/logging/log_buffer.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::service {

using Json = nlohmann::ordered_json;
using util::log::Level;
using util::log::Record;

namespace {

// ANSI SGR sequences for reset, dim, bold and italic; styled appends kReset after each styled
// piece.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

// A level outside the switch gets an empty style, so only the reset is added.
std::string_view level_colour(Level l) {
    switch (l) {
        case Level::Trace: return "\x1b[35m";  // magenta
        case Level::Debug: return "\x1b[34m";  // blue
        case Level::Info: return "\x1b[32m";   // green
        case Level::Warn: return "\x1b[33m";   // yellow
        case Level::Error: return "\x1b[31m";  // red
    }
    return "";
}

}  // namespace

std::string log_file_name(std::string_view utc_date) {
    return std::string(kLogFilePrefix) + "." + std::string(utc_date);
}

std::string format_json_line(const Record& r, util::SystemTime now) {
    JsonFieldVisitor visitor;
    visitor.record(r);
    Json fields = Json::object();
    if (visitor.message) fields["message"] = *visitor.message;
    for (auto& [k, v] : visitor.fields.items()) fields[k] = v;
    Json j = Json::object();
    j["timestamp"] = util::rfc3339_z(now, 6);
    j["level"] = std::string(util::log::level_name(r.level));
    j["fields"] = std::move(fields);
    j["target"] = util::utf8_lossy(r.target);
    // The replace handler substitutes invalid UTF-8 instead of throwing, and dump(-1) gives one
    // compact line, so the newline ends exactly one record.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string format_console(const Record& r, util::SystemTime now, bool color) {
    auto styled = [color](std::string_view style, std::string_view text) {
        return color ? std::string(style) + std::string(text) + std::string(kReset) : std::string(text);
    };
    std::string level(util::log::level_name(r.level));
    // Right-aligns level names to five characters; a four-letter name gets one leading space.
    if (level.size() < 5) level.insert(0, 5 - level.size(), ' ');

    std::string out = "  ";
    out += styled(kDim, util::rfc3339_z(now, 6));
    out += ' ';
    out += styled(level_colour(r.level), level);
    out += ' ';
    out += styled(kBold, util::utf8_lossy(r.target) + ":");
    out += ' ';
    // first tracks whether a ", " separator is due; with no message, the first field follows the
    // target directly.
    bool first = true;
    if (!r.message.empty()) {
        out += util::utf8_lossy(r.message);
        first = false;
    }
    for (const auto& f : r.fields) {
        if (!first) out += ", ";
        first = false;
        out += styled(kItalic, util::utf8_lossy(f.name));
        out += ": ";
        out += util::utf8_lossy(f.value.debug_form());
    }
    out += '\n';
    if (r.file) {
        std::string at = "    at " + util::utf8_lossy(r.file) + ":" + std::to_string(r.line);
        out += color ? styled(kDim, at) : at;
        out += '\n';
    }
    out += '\n';
    return out;
}

// Colour is off only when NO_COLOR is set and non-empty; an empty NO_COLOR keeps it on.
bool console_color_from_env_value(const char* no_color) { return !(no_color && *no_color); }

// ---- FileWriter ----

FileWriter::FileWriter(std::filesystem::path dir, size_t capacity) : dir_(std::move(dir)), capacity_(capacity) {}

// shutdown runs first so queued lines are written before the descriptor is closed.
FileWriter::~FileWriter() {
    shutdown();
    std::lock_guard lk(fmu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

util::Result<void, util::IoError> FileWriter::open(std::string_view utc_date) {
    std::lock_guard lk(fmu_);
    return open_locked(utc_date);
}

// The caller must hold fmu_; the old descriptor is replaced only after the new file opened and
// passed its checks.
util::Result<void, util::IoError> FileWriter::open_locked(std::string_view utc_date) {
    auto path = dir_ / log_file_name(utc_date);
    // Appending through a link planted in the directory would write patient data elsewhere.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLogFileMode);
    if (fd < 0) return util::fail(util::IoError::last());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return util::fail(util::IoError::from_errno(e));
    }
    // O_NOFOLLOW stops links, but not a FIFO or device already under the name; only regular files
    // are accepted.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return util::fail(util::IoError::from_errno(EINVAL));
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    date_ = std::string(utc_date);
    // Device and inode let is_active recognise this file in the size guard's directory scan.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return {};
}

void FileWriter::start() {
    // The lambda captures this, so the writer must outlive the thread; the destructor's shutdown
    // joins it.
    thread_ = runtime::start_thread([this] {
        pthread_setname_np(pthread_self(), "log-writer");
        run();
    });
}

bool FileWriter::enqueue(std::string utc_date, std::string line) {
    {
        std::lock_guard lk(qmu_);
        // Drops instead of waiting: with a capacity of 128,000, the next line while 128,000 are
        // pending is counted in dropped_ and discarded.
        if (closed_ || queue_.size() >= capacity_) {
            ++dropped_;
            return false;
        }
        queue_.push_back(Item{std::move(utc_date), std::move(line)});
    }
    qcv_.notify_one();
    return true;
}

void FileWriter::run() {
    for (;;) {
        std::deque<Item> batch;
        {
            std::unique_lock lk(qmu_);
            // Wakes for new lines or for close; after close it keeps taking batches until the
            // queue is empty.
            qcv_.wait(lk, [this] { return closed_ || !queue_.empty(); });
            if (queue_.empty()) return;  // closed and drained
            // The whole backlog is taken under one lock, so emitters wait only for the swap and
            // never for disk writes.
            batch.swap(queue_);
        }
        for (const auto& item : batch) write_line(item);
    }
}

void FileWriter::write_line(const Item& item) {
    std::lock_guard lk(fmu_);
    if (fd_ < 0 || item.date != date_) {
        // A new UTC day starts its own file. When it cannot be opened the line is lost and the
        // next line tries again.
        if (!open_locked(item.date)) {
            // Clearing fd_ and date_ makes every following line, of any date, retry the open.
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            date_.clear();
            return;
        }
    }
    // A failed log write has nowhere left to be reported.
    (void)util::write_all(fd_, item.line);
}

void FileWriter::shutdown() {
    {
        std::lock_guard lk(qmu_);
        closed_ = true;
    }
    qcv_.notify_all();
    // Skips the join when called on the writer thread itself, since a thread cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    } else if (!thread_.joinable()) {
        // Never started: write what was queued from here.
        std::deque<Item> rest;
        {
            std::lock_guard lk(qmu_);
            rest.swap(queue_);
        }
        for (const auto& item : rest) write_line(item);
    }
}

bool FileWriter::is_active(dev_t dev, ino_t ino) const {
    std::lock_guard lk(fmu_);
    // False while no file is open, so after a failed switch no file is spared by the size guard.
    return fd_ >= 0 && dev_ == dev && ino_ == ino;
}

std::filesystem::path FileWriter::current_path() const {
    std::lock_guard lk(fmu_);
    return fd_ >= 0 ? dir_ / log_file_name(date_) : std::filesystem::path();
}

size_t FileWriter::dropped() const {
    std::lock_guard lk(qmu_);
    return dropped_;
}

// ---- LogWriterGuard ----

LogWriterGuard::~LogWriterGuard() {
    // A moved-from guard holds null and does nothing; the writer's own destructor calls shutdown
    // again later.
    if (writer_) writer_->shutdown();
}

LogWriterGuard& LogWriterGuard::operator=(LogWriterGuard&& o) noexcept {
    if (this != &o) {
        // The writer held before is shut down before taking the other's, just as destruction would
        // do.
        if (writer_) writer_->shutdown();
        writer_ = std::move(o.writer_);
    }
    return *this;
}

// ---- FileSink ----

FileSink::FileSink(std::shared_ptr<FileWriter> writer, LogFilter filter, util::WallClock clock)
    : writer_(std::move(writer)), filter_(std::move(filter)), clock_(std::move(clock)) {}

bool FileSink::enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

void FileSink::on_record(const Record& r) {
    // One clock reading gives both the file date and the timestamp, so a line's timestamp always
    // matches the day of the file it lands in.
    auto now = clock_();
    try {
        // A false return for a full queue is ignored here; the loss shows only in dropped().
        writer_->enqueue(util::utc_date(now), format_json_line(r, now));
    } catch (const std::exception&) {
        // Out of memory while formatting: this line is lost, the other sinks still see the event.
    }
}

// ---- ConsoleSink ----

ConsoleSink::ConsoleSink(int fd, LogFilter filter, bool color, util::WallClock clock)
    : fd_(fd), filter_(std::move(filter)), color_(color), clock_(std::move(clock)) {}

bool ConsoleSink::enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

void ConsoleSink::on_record(const Record& r) {
    std::string text;
    try {
        text = format_console(r, clock_(), color_);
    } catch (const std::exception&) {
        return;
    }
    // The lock covers only the write, so records from concurrent threads do not interleave within
    // this sink.
    std::lock_guard lk(mu_);
    (void)util::write_all(fd_, text);
}

}  // namespace dravlin::service

#pragma once
// The validator's read scheduler: the reads of discovered files, off the validator's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "dravlin/dicom/parser.hpp"
#include "dravlin/pipeline/file_validator.hpp"
#include "dravlin/pipeline/ingest_queue.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/util/files.hpp"

namespace dravlin::pipeline::detail {

// What reading a file came to.
using ReadResult = dicom::ParseResult<dicom::ParsedDicomFile>;

// How many files a read takes of its source in a row, at most, and of the data sets it keeps in
// memory (those of headerless files, until staged) about. How many reads move at once, when one is
// set aside and how long the stop waits for them: file_validator.hpp.
inline constexpr size_t kReadAhead = 32;
inline constexpr uint64_t kReadAheadBytes = 64ull << 20;
// How many files wait to be read at most: past this, the ingest queue is left to wait. A watch
// folder whose read is set aside keeps as many apart (see ReadScheduler::push_back).
inline constexpr size_t kMaxFilesToRead = kIngestQueueCapacity;
// A read worker with nothing to read for this long ends.
inline constexpr std::chrono::seconds kReadWorkerIdle{10};

// A file on its way to be read, and whether a round of the retry list took it, with the stamp its
// file had at the read that put it on the list (none when that read failed).
struct ToRead {
    DiscoveredFile item;
    bool in_round = false;
    std::optional<util::FileStamp> judged{};
};

// A file read (or left unread by the stop).
struct ReadDone {
    ToRead file;
    std::optional<ReadResult> parsed;  // none: left unread
    // A file the watcher saw keep still (DiscoveredFile::steady) that the read found no data set
    // the service takes: its stamp just after that read, when its share gave it.
    std::optional<util::FileStamp> after{};
};

// The read's run is handed on with room made for it beforehand: no move of a file may fail.
static_assert(std::is_nothrow_move_constructible_v<ToRead> && std::is_nothrow_move_constructible_v<ReadDone>);

// What one read of a source came to, back on the validator's thread in one piece: the files it
// read, in order, and those it gave back unread (it had read enough for once, or failed to hand a
// file's outcome on).
struct ReadBatch {
    std::string source;
    std::vector<ReadDone> done;
    std::vector<ToRead> given_back;
};

// Where a read is, as its worker tells it: the file it is on and when it last moved (a file begun
// or read), on the scheduler's clock.
class ReadProgress {
public:
    explicit ReadProgress(runtime::TimePoint started) : since_(started) {}
    void at(const fs::path& file, runtime::TimePoint now) {
        std::lock_guard lock(mu_);
        file_ = file;
        since_ = now;
    }
    void moved(runtime::TimePoint now) {
        std::lock_guard lock(mu_);
        since_ = now;
    }
    std::pair<fs::path, runtime::TimePoint> seen() const {
        std::lock_guard lock(mu_);
        return {file_, since_};
    }
    runtime::TimePoint since() const {
        std::lock_guard lock(mu_);
        return since_;
    }

private:
    mutable std::mutex mu_;
    fs::path file_;  // empty until the first file is begun
    runtime::TimePoint since_;
};

// A read under way, named in a warning: its source, the file it is on, and how long it has not moved.
struct ReadUnderWay {
    std::string source;
    fs::path file;
    std::chrono::nanoseconds still;
};

class ReadWorkers;

// The reads of the files, off the validator's thread: the reading (DCMTK's above all) is what one
// file can make cost seconds, or hang for good on a share that stops answering, and it must hold
// back no other source's files. The files of one source are read one after the other, in the order
// they came, so a source's instances are recorded in that order; each read takes a run of its
// source's files and hands them back together, so that the validator's thread wakes once a run.
// Up to kReadWorkers watch folders are read at once, and the received files beside them on a place
// of their own: they are on the service's own disk, checked by the receiver, and a peer waits on
// them. A read that has not moved for kReadSetAsideAfter is set aside (another worker takes its
// place, within kMaxReadThreads), and one that has not moved for the stuck threshold is named in a
// WARN with its folder. Everything after the read (the checks, staging, the rows) stays on the
// validator's thread, one file at a time, as the staged names and the duplicate check ask.
class ReadScheduler {
public:
    // `clock` times the reads' progress; `stuck_after` is when a read that does not move is warned of.
    ReadScheduler(runtime::CancellationToken stop, runtime::TimeSource clock, std::chrono::nanoseconds stuck_after);
    // A read still under way (hung in the kernel) is let go with its thread; it reports to nothing.
    ~ReadScheduler();
    ReadScheduler(const ReadScheduler&) = delete;
    ReadScheduler& operator=(const ReadScheduler&) = delete;

    enum class Queued : uint8_t { Yes, Left };
    // A file to read after its source's others. A file of a watch folder whose read is set aside,
    // with kMaxFilesToRead files of it waiting already, is not kept (Left): the first such file of
    // the source holds for them all (it landed first) until the source's read returns, when its
    // hold is handed on for a rescan to find them again (take_rescans).
    Queued push_back(ToRead file);
    // A file to read before its source's others.
    void push_front(ToRead file);
    // Files waiting for their read to start, those of a watch folder whose read is set aside left
    // out: they wait apart, so that a hung share never stops the intake of the other sources.
    size_t to_read() const;
    bool reading() const { return !reading_.empty(); }
    bool reading(const std::string& source) const { return reading_.count(source) > 0; }
    bool idle() const { return reading_.empty() && to_read_ == 0; }
    runtime::Receiver<ReadBatch>& results() { return *rx_; }
    runtime::TimePoint now() const { return clock_(); }
    const runtime::TimeSource& clock() const { return clock_; }

    // Starts the reads of the sources not being read, as their places allow, in turn from the one
    // after the source started last, so that no source waits behind others for good.
    void start();
    // A read's files were taken: its source may be read again, from the files it gave back.
    void taken(ReadBatch& batch);
    // Looks at the reads under way: sets aside those that have not moved for kReadSetAsideAfter,
    // warns of those that have not moved for the stuck threshold.
    void watch();
    // When watch() has something to do next, as things stand; none while no read is under way.
    std::optional<runtime::TimePoint> next_watch() const;
    // The holds of the files left (push_back) of sources read again since, for a rescan.
    std::vector<IngestFlight::Ticket> take_rescans() { return std::exchange(rescans_, {}); }
    std::vector<ReadUnderWay> under_way() const;
    // The files waiting for their read are left (the stop): they go with their tickets.
    void drop_waiting();

private:
    struct Read {
        std::shared_ptr<ReadProgress> progress;
        bool set_aside = false;
        std::optional<runtime::TimePoint> warned_for;  // the progress whose stall was warned of
    };
    bool set_aside(const std::string& source) const {
        auto it = reading_.find(source);
        return it != reading_.end() && it->second.set_aside;
    }
    bool may_start(const std::string& source) const;
    void submit(const std::string& source, std::shared_ptr<std::vector<ToRead>> run,
                std::shared_ptr<ReadProgress> progress);

    runtime::CancellationToken stop_;
    runtime::TimeSource clock_;
    std::chrono::nanoseconds stuck_after_;
    std::map<std::string, std::deque<ToRead>> lanes_;  // by source; none empty
    size_t to_read_ = 0;                               // files in the lanes
    std::map<std::string, Read> reading_;              // the sources with a read under way
    std::string last_started_;
    std::map<std::string, IngestFlight::Ticket> left_;  // by source: the hold of the files left
    std::vector<IngestFlight::Ticket> rescans_;
    std::optional<runtime::Sender<ReadBatch>> tx_;
    std::optional<runtime::Receiver<ReadBatch>> rx_;
    std::unique_ptr<ReadWorkers> workers_;  // last: let go first, while the channel still stands
};

}  // namespace dravlin::pipeline::detail

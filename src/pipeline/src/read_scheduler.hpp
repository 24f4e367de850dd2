#pragma once
// The validator's read scheduler: the reads of discovered files, off the validator's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "dravlin/dicom/parser.hpp"
#include "dravlin/pipeline/ingest_queue.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/pool.hpp"

namespace dravlin::pipeline::detail {

// What reading a file came to.
using ReadResult = dicom::ParseResult<dicom::ParsedDicomFile>;

// How many threads read files at once, and how many files a read takes of its source in a row, at
// most, and of the data sets it keeps in memory (those of headerless files, until staged) about.
inline constexpr size_t kReadWorkers = 4;
inline constexpr size_t kReadAhead = 32;
inline constexpr uint64_t kReadAheadBytes = 64ull << 20;
// How many files wait to be read at most: past this, the ingest queue is left to wait.
inline constexpr size_t kMaxFilesToRead = kIngestQueueCapacity;
// A read worker with nothing to read for this long ends.
inline constexpr std::chrono::seconds kReadWorkerIdle{10};

// A file on its way to be read, and whether a round of the retry list took it.
struct ToRead {
    DiscoveredFile item;
    bool in_round = false;
};

// A file read (or left unread by the stop).
struct ReadDone {
    ToRead file;
    std::optional<ReadResult> parsed;  // none: left unread
};

// The read's run is handed on with room made for it beforehand: no move of a file may fail.
static_assert(std::is_nothrow_move_constructible_v<ToRead> && std::is_nothrow_move_constructible_v<ReadDone>);

// What one read of a source came to, back on the validator's thread in one piece: the files it
// read, in order, and those it gave back unread (it had read enough for once).
struct ReadBatch {
    std::string source;
    std::vector<ReadDone> done;
    std::vector<ToRead> given_back;
};

// The reads of the files, off the validator's thread: the reading (DCMTK's above all) is what one
// file can make cost seconds, and it must hold back no other source's files. The files of one
// source are read one after the other, in the order they came, so a source's instances are recorded
// in that order; up to kReadWorkers sources are read at once, each read taking a run of its
// source's files and handing them back together, so that the validator's thread wakes once a run.
// Everything after the read (the checks, staging, the rows) stays on the validator's thread, one
// file at a time, as the staged names and the duplicate check ask.
class ReadScheduler {
public:
    explicit ReadScheduler(runtime::CancellationToken stop)
        : stop_(std::move(stop)),
          pool_("file-reader", kReadWorkers, std::chrono::duration_cast<std::chrono::milliseconds>(kReadWorkerIdle)) {
        auto [tx, rx] = runtime::channel<ReadBatch>(kReadWorkers);
        tx_.emplace(std::move(tx));
        rx_.emplace(std::move(rx));
    }

    void push_back(ToRead file) {
        ++to_read_;
        const std::string source = file.item.source;
        lanes_[source].push_back(std::move(file));
    }
    void push_front(ToRead file) {
        ++to_read_;
        const std::string source = file.item.source;
        lanes_[source].push_front(std::move(file));
    }
    // Files waiting for their read to start.
    size_t to_read() const { return to_read_; }
    bool reading() const { return !reading_.empty(); }
    bool reading(const std::string& source) const { return reading_.count(source) > 0; }
    bool idle() const { return reading_.empty() && to_read_ == 0; }
    runtime::Receiver<ReadBatch>& results() { return *rx_; }

    // Starts the reads of the sources not being read, while fewer than kReadWorkers are, in turn
    // from the one after the source started last, so that no source waits behind others for good.
    void start() {
        std::vector<std::string> order;
        for (auto it = lanes_.upper_bound(last_started_); it != lanes_.end(); ++it) order.push_back(it->first);
        for (auto it = lanes_.begin(); it != lanes_.end() && it->first <= last_started_; ++it) order.push_back(it->first);
        for (const std::string& source : order) {
            if (reading_.size() >= kReadWorkers) return;
            if (reading_.count(source)) continue;
            auto lane = lanes_.find(source);
            auto run = std::make_shared<std::vector<ToRead>>();
            while (!lane->second.empty() && run->size() < kReadAhead) {
                run->push_back(std::move(lane->second.front()));
                lane->second.pop_front();
                --to_read_;
            }
            if (lane->second.empty()) lanes_.erase(lane);
            reading_.insert(source);
            last_started_ = source;
            submit(source, std::move(run));
        }
    }
    // A read's files were taken: its source may be read again, from the files it gave back.
    void taken(ReadBatch& batch) {
        reading_.erase(batch.source);
        for (auto it = batch.given_back.rbegin(); it != batch.given_back.rend(); ++it) push_front(std::move(*it));
        batch.given_back.clear();
    }
    // The files waiting for their read are left (the stop): they go with their tickets.
    void drop_waiting() {
        lanes_.clear();
        to_read_ = 0;
    }

private:
    void submit(const std::string& source, std::shared_ptr<std::vector<ToRead>> run);

    runtime::CancellationToken stop_;
    std::map<std::string, std::deque<ToRead>> lanes_;  // by source; none empty
    size_t to_read_ = 0;
    std::set<std::string> reading_;  // the sources with a read under way
    std::string last_started_;
    std::optional<runtime::Sender<ReadBatch>> tx_;
    std::optional<runtime::Receiver<ReadBatch>> rx_;
    runtime::BlockingPool pool_;  // last: joined first, while the channel still stands
};

}  // namespace dravlin::pipeline::detail

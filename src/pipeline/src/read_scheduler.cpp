#include "read_scheduler.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <exception>
#include <functional>
#include <utility>

#include "dravlin/pipeline/log_targets.hpp"
#include "dravlin/runtime/running_work.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/time.hpp"
#include "retry_lanes.hpp"

namespace dravlin::pipeline::detail {

namespace log = util::log;

namespace {

// The stamp of the file at `path` now, as the folder watcher takes it (links followed); none when
// its share does not give it.
std::optional<util::FileStamp> stamp_now(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return util::FileStamp::of(st);
}

}  // namespace

// The threads the reads run on: an idle one takes the next read, or a new one starts; one idle
// for kReadWorkerIdle ends. The scheduler bounds the reads under way, and so the threads. A read
// may hang in the kernel for as long as a share does not answer: at the end, the idle threads are
// joined and a thread still reading is let go, counted as running work until it returns.
class ReadWorkers {
public:
    explicit ReadWorkers(std::chrono::milliseconds idle_exit) : st_(std::make_shared<State>()), idle_exit_(idle_exit) {}

    ~ReadWorkers() {
        std::deque<std::function<void()>> unread;
        std::vector<uint64_t> idle;
        {
            std::lock_guard lock(st_->mu);
            st_->stopping = true;
            unread = std::move(st_->jobs);
            st_->jobs.clear();
            for (const auto& [id, busy] : st_->busy)
                if (!busy) idle.push_back(id);
        }
        st_->cv.notify_all();
        unread.clear();
        for (const uint64_t id : idle) {
            auto it = threads_.find(id);
            if (it != threads_.end()) (void)it->second.join();
        }
        // The others are reading: their Tasks let them go.
    }
    ReadWorkers(const ReadWorkers&) = delete;
    ReadWorkers& operator=(const ReadWorkers&) = delete;

    void run(std::function<void()> job) {
        {
            std::lock_guard lock(st_->mu);
            st_->jobs.push_back(std::move(job));
        }
        st_->cv.notify_one();
        try {
            ensure();
        } catch (...) {
            // The read is queued: the next ensure() starts its thread.
        }
    }

    // Enough threads for the reads waiting for one (a thread that could not start is tried again
    // here), and the threads that ended are joined.
    void ensure() {
        std::vector<uint64_t> ended;
        bool short_of_one = false;
        {
            std::lock_guard lock(st_->mu);
            ended = std::exchange(st_->ended, {});
            short_of_one = st_->busy.size() - st_->busy_count < st_->jobs.size();
        }
        for (const uint64_t id : ended) {
            auto it = threads_.find(id);
            if (it == threads_.end()) continue;
            (void)it->second.join();
            threads_.erase(it);
        }
        while (short_of_one) {
            const uint64_t id = next_id_++;
            {
                std::lock_guard lock(st_->mu);
                st_->busy.emplace(id, false);
            }
            runtime::Task task = runtime::spawn_task(
                "file-reader", [st = st_, id, idle_exit = idle_exit_] { work(st, id, idle_exit); });
            if (task.start_error()) {
                std::lock_guard lock(st_->mu);
                st_->busy.erase(id);
                return;  // the read waits for the next try
            }
            threads_.emplace(id, std::move(task));
            std::lock_guard lock(st_->mu);
            short_of_one = st_->busy.size() - st_->busy_count < st_->jobs.size();
        }
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void()>> jobs;
        std::map<uint64_t, bool> busy;  // the live threads, and whether each is reading
        size_t busy_count = 0;
        std::vector<uint64_t> ended;  // threads that ended, to be joined
        bool stopping = false;
    };

    static void work(const std::shared_ptr<State>& st, uint64_t id, std::chrono::milliseconds idle_exit) {
        // Counted until it ends: a read hung past the service's stop keeps the process from
        // running static destructors under it.
        runtime::RunningWork running;
        std::unique_lock lock(st->mu);
        for (;;) {
            const bool woken =
                st->cv.wait_for(lock, idle_exit, [&] { return st->stopping || !st->jobs.empty(); });
            if (!woken || st->stopping) {
                st->busy.erase(id);
                st->ended.push_back(id);
                return;
            }
            std::function<void()> job = std::move(st->jobs.front());
            st->jobs.pop_front();
            st->busy[id] = true;
            ++st->busy_count;
            lock.unlock();
            try {
                job();
            } catch (...) {
                // A read hands its run back whatever happens (ReadScheduler::submit): nothing is
                // left to tell but the failure itself.
                try {
                    log::error(kValidatorLogTarget, "A file reader failed",
                               {{"error", runtime::exception_text(std::current_exception())}});
                } catch (...) {
                }
            }
            job = nullptr;  // its captures go before the thread waits again
            lock.lock();
            st->busy[id] = false;
            --st->busy_count;
        }
    }

    std::shared_ptr<State> st_;
    std::chrono::milliseconds idle_exit_;
    std::map<uint64_t, runtime::Task> threads_;
    uint64_t next_id_ = 0;
};

ReadScheduler::ReadScheduler(runtime::CancellationToken stop, runtime::TimeSource clock,
                             std::chrono::nanoseconds stuck_after)
    : stop_(std::move(stop)),
      clock_(std::move(clock)),
      stuck_after_(stuck_after),
      workers_(std::make_unique<ReadWorkers>(std::chrono::duration_cast<std::chrono::milliseconds>(kReadWorkerIdle))) {
    // One place for a run of every read under way: the channel is never full.
    auto [tx, rx] = runtime::channel<ReadBatch>(kMaxReadThreads);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
}

ReadScheduler::~ReadScheduler() = default;

ReadScheduler::Queued ReadScheduler::push_back(ToRead file) {
    const std::string& source = file.item.source;
    auto lane = lanes_.find(source);
    const bool full = lane != lanes_.end() && lane->second.size() >= kMaxFilesToRead;
    if (full && set_aside(source) && !is_received(file.item)) {
        if (left_.try_emplace(source, std::move(file.item.in_flight)).second)
            log::debug(kValidatorLogTarget,
                       "A folder whose read does not move has enough files waiting; the next are found again by a "
                       "rescan once it is read again",
                       {{"folder", source}});
        return Queued::Left;
    }
    if (lane == lanes_.end()) lane = lanes_.try_emplace(source).first;
    lane->second.push_back(std::move(file));
    ++to_read_;
    return Queued::Yes;
}

void ReadScheduler::push_front(ToRead file) {
    const std::string source = file.item.source;
    lanes_[source].push_front(std::move(file));
    ++to_read_;
}

size_t ReadScheduler::to_read() const {
    size_t apart = 0;
    for (const auto& [source, read] : reading_) {
        if (!read.set_aside || is_received_source(source)) continue;
        if (auto lane = lanes_.find(source); lane != lanes_.end()) apart += lane->second.size();
    }
    return to_read_ - apart;
}

// The received files' read has a place of its own; a watch folder's takes one of kReadWorkers
// among the reads that move, and a thread, while fewer than kMaxReadThreads read.
bool ReadScheduler::may_start(const std::string& source) const {
    if (is_received_source(source)) return true;
    size_t folders = 0, moving = 0;
    for (const auto& [s, read] : reading_) {
        if (is_received_source(s)) continue;
        ++folders;
        if (!read.set_aside) ++moving;
    }
    return moving < kReadWorkers && folders + 1 < kMaxReadThreads;
}

void ReadScheduler::start() {
    workers_->ensure();
    std::vector<std::string> order;
    for (auto it = lanes_.upper_bound(last_started_); it != lanes_.end(); ++it) order.push_back(it->first);
    for (auto it = lanes_.begin(); it != lanes_.end() && it->first <= last_started_; ++it) order.push_back(it->first);
    for (const std::string& source : order) {
        if (reading_.count(source) || !may_start(source)) continue;
        auto lane = lanes_.find(source);
        auto run = std::make_shared<std::vector<ToRead>>();
        while (!lane->second.empty() && run->size() < kReadAhead) {
            run->push_back(std::move(lane->second.front()));
            lane->second.pop_front();
            --to_read_;
        }
        if (lane->second.empty()) lanes_.erase(lane);
        last_started_ = source;
        // The results channel has a place for a run of every read under way.
        assert(reading_.size() < kMaxReadThreads);
        try {
            auto progress = std::make_shared<ReadProgress>(clock_());
            reading_.emplace(source, Read{progress, false, std::nullopt});
            submit(source, run, std::move(progress));
        } catch (...) {
            // Not started: its files wait in their place, to be read at the next start.
            reading_.erase(source);
            for (auto it = run->rbegin(); it != run->rend(); ++it) push_front(std::move(*it));
            log::warn(kValidatorLogTarget, "Reading files failed; the files not read are read again",
                      {{"error", runtime::exception_text(std::current_exception())}});
            return;
        }
    }
}

void ReadScheduler::taken(ReadBatch& batch) {
    reading_.erase(batch.source);
    // At the stop, what is given back is left with the files still waiting.
    if (!stop_.is_cancelled())
        for (auto it = batch.given_back.rbegin(); it != batch.given_back.rend(); ++it) push_front(std::move(*it));
    batch.given_back.clear();
    if (auto left = left_.find(batch.source); left != left_.end()) {
        rescans_.push_back(std::move(left->second));
        left_.erase(left);
    }
}

void ReadScheduler::watch() {
    const runtime::TimePoint now = clock_();
    for (auto& [source, read] : reading_) {
        const auto [file, since] = read.progress->seen();
        if (!read.set_aside && now - since >= kReadSetAsideAfter) {
            read.set_aside = true;
            log::debug(kValidatorLogTarget, "A read does not move; the other folders are read beside it",
                       {{"path", util::path_text(file)}, {"folder", source}});
        }
        if (read.warned_for != since && now - since >= stuck_after_) {
            read.warned_for = since;
            log::warn(kValidatorLogTarget, "Reading a file makes no progress; the files of its folder wait for it",
                      {{"path", util::path_text(file)},
                       {"folder", source},
                       {"waited", util::duration_text(now - since)}});
        }
    }
}

std::optional<runtime::TimePoint> ReadScheduler::next_watch() const {
    std::optional<runtime::TimePoint> next;
    auto take_earlier = [&](runtime::TimePoint t) {
        if (!next || t < *next) next = t;
    };
    for (const auto& [source, read] : reading_) {
        const runtime::TimePoint since = read.progress->since();
        if (!read.set_aside) take_earlier(since + kReadSetAsideAfter);
        if (read.warned_for != since) take_earlier(since + stuck_after_);
    }
    return next;
}

std::vector<ReadUnderWay> ReadScheduler::under_way() const {
    const runtime::TimePoint now = clock_();
    std::vector<ReadUnderWay> out;
    for (const auto& [source, read] : reading_) {
        auto [file, since] = read.progress->seen();
        out.push_back(ReadUnderWay{source, std::move(file), now - since});
    }
    return out;
}

void ReadScheduler::drop_waiting() {
    lanes_.clear();
    to_read_ = 0;
    left_.clear();
}

void ReadScheduler::submit(const std::string& source, std::shared_ptr<std::vector<ToRead>> run,
                           std::shared_ptr<ReadProgress> progress) {
    workers_->run([source, run, progress, tx = *tx_, stop = stop_, clock = clock_]() mutable {
        ReadBatch batch{std::move(source), {}, {}};
        // Whatever happens, the run comes back: a source whose batch never came would be read
        // no more, and its files would hold their series for good. With room made for every
        // file first, nothing below but the read itself and the making of its outcome can fail.
        try {
            batch.done.reserve(run->size());
            batch.given_back.reserve(run->size());
        } catch (...) {
            // Handed back before it is said: a line that fails as well loses no file.
            batch.done.clear();
            batch.given_back = std::move(*run);
            (void)tx.try_send(std::move(batch));
            log::warn(kValidatorLogTarget, "Reading files failed; the files not read are read again",
                      {{"error", runtime::exception_text(std::current_exception())}});
            return;
        }
        size_t next = 0;  // the first file of the run still in it
        uint64_t kept = 0;
        // A run that keeps data sets holds their room: its next read takes room at once or not at
        // all, never waiting for room while it holds some (others may wait for that room and hold
        // what it waits for). A file that finds none is given back with the rest, and read again
        // once the data sets are staged.
        bool out_of_room = false;
        try {
            for (; next < run->size(); ++next) {
                ToRead& file = (*run)[next];
                // What is not read yet at the stop is left, like the files still in the queue.
                if (stop.is_cancelled()) {
                    batch.done.push_back(ReadDone{std::move(file), std::nullopt});
                    continue;
                }
                if (kept >= kReadAheadBytes || out_of_room) {
                    batch.given_back.push_back(std::move(file));
                    continue;
                }
                const dicom::ReadWait wait{stop, kept > 0 ? std::chrono::milliseconds(0) : dicom::kReadRoomPatience};
                progress->at(file.item.path, clock());
                std::optional<ReadResult> parsed;
                try {
                    parsed.emplace(dicom::read_dicom_file(file.item.path, wait));
                } catch (...) {
                    // What failed is of the service's own (room for what the read makes, above
                    // all), never a verdict on the file: it is read again like a file whose read
                    // failed.
                    parsed.emplace(util::fail(dicom::ParseError::unreadable(
                        util::IoError::custom(runtime::exception_text(std::current_exception())))));
                }
                progress->moved(clock());
                if (kept > 0 && !*parsed && parsed->error().cause == dicom::ParseError::Cause::NoRoom) {
                    out_of_room = true;
                    batch.given_back.push_back(std::move(file));
                    continue;
                }
                // A data set kept holds its room in the read memory until staged: counted at what
                // it took there, so a run hands its data sets on before its next read waits for
                // that room.
                if (*parsed && !(*parsed)->part10)
                    kept += std::max<uint64_t>((*parsed)->stamp.size,
                                               (*parsed)->headerless.get_deleter().lease.bytes());
                std::optional<util::FileStamp> after;
                if (!*parsed && parsed->error().cause == dicom::ParseError::Cause::File && file.item.steady)
                    after = stamp_now(file.item.path);
                batch.done.push_back(ReadDone{std::move(file), std::move(parsed), after});
            }
        } catch (...) {
            // The outcome of a file could not be made: it and the files after it are read again.
            for (; next < run->size(); ++next) batch.given_back.push_back(std::move((*run)[next]));
            (void)tx.try_send(std::move(batch));
            log::warn(kValidatorLogTarget, "Reading files failed; the files not read are read again",
                      {{"error", runtime::exception_text(std::current_exception())}});
            return;
        }
        // The channel holds a run of every read under way: never full.
        (void)tx.try_send(std::move(batch));
    });
}

}  // namespace dravlin::pipeline::detail

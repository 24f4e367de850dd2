#include "dravlin/runtime/pool.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace dravlin::runtime {

struct BlockingPool::State {
    struct Job {
        std::function<void()> fn;
        Sender<JoinOutcome> done;
    };
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> jobs;
    bool stopping = false;

    void work() {
        for (;;) {
            std::unique_lock lk(mu);
            cv.wait(lk, [this] { return stopping || !jobs.empty(); });
            if (jobs.empty()) return;  // stopping and drained
            Job job = std::move(jobs.front());
            jobs.pop_front();
            lk.unlock();
            JoinOutcome out{JoinStatus::Finished, {}};
            try {
                job.fn();
            } catch (const std::exception& e) {
                out = {JoinStatus::Panicked, e.what()};
            } catch (...) {
                out = {JoinStatus::Panicked, kUnknownPanicText};
            }
            job.fn = nullptr;  // release the job's captures before reporting
            (void)job.done.try_send(std::move(out));
        }
    }
};

BlockingPool::BlockingPool(std::string name, size_t threads) : st_(std::make_shared<State>()) {
    if (threads == 0) throw std::invalid_argument("a pool needs at least one thread");
    for (size_t i = 0; i < threads; ++i) {
        workers_.push_back(spawn_task(name, [st = st_] { st->work(); }));
    }
}

BlockingPool::~BlockingPool() { shutdown(); }

Receiver<JoinOutcome> BlockingPool::submit(std::function<void()> job) {
    auto [tx, rx] = channel<JoinOutcome>(1);
    {
        std::lock_guard lk(st_->mu);
        if (st_->stopping) return std::move(rx);  // tx dropped: closed at once
        st_->jobs.push_back(State::Job{std::move(job), std::move(tx)});
    }
    st_->cv.notify_one();
    return std::move(rx);
}

void BlockingPool::shutdown() {
    {
        std::lock_guard lk(st_->mu);
        st_->stopping = true;
    }
    st_->cv.notify_all();
    for (auto& w : workers_) w.join();
    workers_.clear();
}

size_t BlockingPool::queued() const {
    std::lock_guard lk(st_->mu);
    return st_->jobs.size();
}

}  // namespace dravlin::runtime

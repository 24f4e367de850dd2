#include "dravlin/runtime/pool.hpp"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>

namespace dravlin::runtime {

struct BlockingPool::State {
    struct Job {
        std::function<void()> fn;
        Sender<JoinOutcome> done;
    };
    std::string name;
    size_t max_threads = 1;
    std::chrono::milliseconds idle_exit{0};  // zero: workers never leave (fixed pool)

    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> jobs;
    bool stopping = false;
    size_t idle = 0;  // workers waiting for a job
    uint64_t next_id = 0;
    std::map<uint64_t, Task> workers;
    // Workers that left after idling; joined by the next one to leave, or at shutdown.
    std::vector<Task> retired;

    // Under the lock: starts one more worker.
    void start_worker(const std::shared_ptr<State>& self) {
        const uint64_t id = next_id++;
        Task task = spawn_task(name, [self, id] { self->work(id); });
        if (task.start_error()) return;  // the job waits for a worker that did start
        workers.emplace(id, std::move(task));
    }

    void work(uint64_t id) {
        std::unique_lock lk(mu);
        for (;;) {
            auto ready = [this] { return stopping || !jobs.empty(); };
            ++idle;
            bool woken = true;
            if (idle_exit.count() > 0) {
                woken = cv.wait_for(lk, idle_exit, ready);
            } else {
                cv.wait(lk, ready);
            }
            --idle;
            if (!woken) {
                retire(id, lk);
                return;
            }
            if (jobs.empty()) return;  // stopping and drained: shutdown joins this worker
            Job job = std::move(jobs.front());
            jobs.pop_front();
            lk.unlock();
            JoinOutcome out{JoinStatus::Finished, {}};
            try {
                job.fn();
            } catch (...) {
                out = {JoinStatus::Panicked, exception_text(std::current_exception())};
            }
            job.fn = nullptr;  // release the job's captures before reporting
            (void)job.done.try_send(std::move(out));
            lk.lock();
        }
    }

    // An idle worker leaves: it hands its own Task over to be joined later and joins the one
    // that left before it.
    void retire(uint64_t id, std::unique_lock<std::mutex>& lk) {
        std::vector<Task> earlier = std::move(retired);
        retired.clear();
        auto it = workers.find(id);
        if (it != workers.end()) {  // absent once shutdown has taken the workers over
            retired.push_back(std::move(it->second));
            workers.erase(it);
        }
        lk.unlock();
        for (auto& t : earlier) (void)t.join();
    }
};

BlockingPool::BlockingPool(std::string name, size_t threads) : st_(std::make_shared<State>()) {
    if (threads == 0) throw std::invalid_argument("a pool needs at least one thread");
    st_->name = std::move(name);
    st_->max_threads = threads;
    std::lock_guard lk(st_->mu);
    for (size_t i = 0; i < threads; ++i) st_->start_worker(st_);
}

BlockingPool::BlockingPool(std::string name, size_t max_threads, std::chrono::milliseconds idle_exit)
    : st_(std::make_shared<State>()) {
    if (max_threads == 0) throw std::invalid_argument("a pool needs at least one thread");
    if (idle_exit.count() <= 0) throw std::invalid_argument("an elastic pool needs a positive idle time");
    st_->name = std::move(name);
    st_->max_threads = max_threads;
    st_->idle_exit = idle_exit;
}

BlockingPool::~BlockingPool() { shutdown(); }

Receiver<JoinOutcome> BlockingPool::submit(std::function<void()> job) {
    auto [tx, rx] = channel<JoinOutcome>(1);
    {
        std::lock_guard lk(st_->mu);
        if (st_->stopping) return std::move(rx);  // tx dropped: closed at once
        st_->jobs.push_back(State::Job{std::move(job), std::move(tx)});
        if (st_->jobs.size() > st_->idle && st_->workers.size() < st_->max_threads) st_->start_worker(st_);
    }
    st_->cv.notify_one();
    return std::move(rx);
}

void BlockingPool::shutdown() {
    std::map<uint64_t, Task> workers;
    std::vector<Task> retired;
    {
        std::lock_guard lk(st_->mu);
        st_->stopping = true;
        workers = std::move(st_->workers);
        st_->workers.clear();
        retired = std::move(st_->retired);
        st_->retired.clear();
    }
    st_->cv.notify_all();
    for (auto& [id, w] : workers) (void)w.join();
    // Once stopping is set no worker retires, so nothing is left behind.
    for (auto& w : retired) (void)w.join();
}

size_t BlockingPool::queued() const {
    std::lock_guard lk(st_->mu);
    return st_->jobs.size();
}

size_t BlockingPool::threads() const {
    std::lock_guard lk(st_->mu);
    return st_->workers.size();
}

}  // namespace dravlin::runtime

#pragma once
// A small pool of named worker threads for blocking jobs that must run several at once without a
// thread each. Jobs run in submission order as workers become free. A fixed pool starts all its
// workers at once and keeps them; an elastic one starts a worker only when a job finds none free,
// up to its size, and lets a worker go after it has waited idle for a while, so that a pool sized
// for bursts holds no threads at rest.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/task.hpp"

namespace dravlin::runtime {

class BlockingPool {
public:
    // Fixed: `threads` workers (at least 1), each named `name`, started now. Throws
    // std::invalid_argument for 0.
    BlockingPool(std::string name, size_t threads);
    // Elastic: at most `max_threads` workers (at least 1), started on demand; a worker idle for
    // `idle_exit` ends. Throws std::invalid_argument for 0 threads or a non-positive idle time.
    BlockingPool(std::string name, size_t max_threads, std::chrono::milliseconds idle_exit);
    // Runs the jobs still queued, then joins the workers.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues a job. The returned receiver gets the job's outcome once it has run: Finished, or
    // Panicked with the text of the exception that escaped it. It can be waited on with
    // wait_any() or ignored. After shutdown() the job is not queued and the receiver is closed.
    Receiver<JoinOutcome> submit(std::function<void()> job);
    // Takes no further jobs; waits for the queued and running ones to end.
    void shutdown();
    // Jobs queued and not yet started.
    size_t queued() const;
    // Workers alive now.
    size_t threads() const;

private:
    struct State;
    std::shared_ptr<State> st_;
};

}  // namespace dravlin::runtime

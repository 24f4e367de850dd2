#pragma once
// One computation shared by the callers that ask for it at the same time. A caller never takes
// the result of a computation that had already begun when it called (that one may predate a
// change the caller must see): it waits for the next one, and every caller that arrived in the
// meantime takes that same result. So N callers that arrive together cost at most two
// computations instead of N, and each result is at least as fresh as its caller's call.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace dravlin::runtime {

template <class T>
class SingleFlight {
public:
    // Runs `compute` (a callable returning T) or waits for the next computation another caller
    // runs. An exception of `compute` reaches its own caller only; the callers waiting for that
    // computation start another one.
    template <class F>
    std::shared_ptr<const T> run(F&& compute) {
        std::unique_lock lk(mu_);
        const uint64_t needed = started_ + 1;  // the first computation that begins after this call
        ++waiting_;
        while (finished_ < needed && running_) cv_.wait(lk);
        --waiting_;
        if (finished_ >= needed) return last_;

        running_ = true;
        const uint64_t round = ++started_;
        lk.unlock();
        std::shared_ptr<const T> result;
        try {
            result = std::make_shared<const T>(compute());
        } catch (...) {
            lk.lock();
            running_ = false;  // the round never finishes; the next one is numbered after it
            cv_.notify_all();
            throw;
        }
        lk.lock();
        last_ = result;
        finished_ = round;
        running_ = false;
        cv_.notify_all();
        return result;
    }

    // Callers waiting for a computation that another caller runs.
    size_t waiting() const {
        std::lock_guard lk(mu_);
        return waiting_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    uint64_t started_ = 0;   // number of the last computation begun
    uint64_t finished_ = 0;  // number of the computation whose result is in last_
    bool running_ = false;
    size_t waiting_ = 0;
    std::shared_ptr<const T> last_;
};

}  // namespace dravlin::runtime

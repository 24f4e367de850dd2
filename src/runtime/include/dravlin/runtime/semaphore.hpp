#pragma once
// Counting semaphore that serves waiters strictly first come, first served: a waiter that asked
// earlier always gets its permit before one that asked later, and try_acquire() never jumps a
// queue of waiters. Copies of a FifoSemaphore share the same permits.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/wait.hpp"

namespace dravlin::runtime {

namespace detail {
struct SemaphoreState;
}

class QueuedPermit;

// One held permit; returned to the semaphore when destroyed (or on release()).
class Permit {
public:
    Permit(Permit&& o) noexcept : st_(std::move(o.st_)) {}
    Permit& operator=(Permit&& o) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release();
    bool held() const { return st_ != nullptr; }

private:
    friend class FifoSemaphore;
    friend class QueuedPermit;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::SemaphoreState> st_;
};

// A place in a FifoSemaphore's line, taken without blocking: the order in which places are taken
// is the order in which they are served, whichever thread waits on which. Dropping a place that
// was not served gives it up, so later places are not held back.
class QueuedPermit {
public:
    QueuedPermit(QueuedPermit&& o) noexcept;
    QueuedPermit& operator=(QueuedPermit&& o) noexcept;
    QueuedPermit(const QueuedPermit&) = delete;
    QueuedPermit& operator=(const QueuedPermit&) = delete;
    ~QueuedPermit();

    // Blocks until this place is at the head of the line with a permit free.
    Permit wait();
    // The same, giving up the place (nullopt) when the token is or becomes cancelled.
    std::optional<Permit> wait(const CancellationToken& stop);

private:
    friend class FifoSemaphore;
    QueuedPermit(std::shared_ptr<detail::SemaphoreState> st, std::optional<uint64_t> ticket);
    void leave();
    std::shared_ptr<detail::SemaphoreState> st_;
    std::optional<uint64_t> ticket_;  // none: a permit was taken when the place was
};

class FifoSemaphore {
public:
    explicit FifoSemaphore(size_t permits);

    // Blocks until a permit is free and every earlier waiter has been served.
    Permit acquire();
    // The same, giving up (nullopt) when the token is or becomes cancelled, even with a permit
    // free; the place in the queue is then given up so later waiters are not held back.
    std::optional<Permit> acquire(const CancellationToken& stop);
    // Takes a place in the line at once (a permit outright when one is free and nobody is queued).
    QueuedPermit enqueue();
    // A permit at once when one is free and nobody is queued; nullopt otherwise.
    std::optional<Permit> try_acquire();
    // Permits free right now.
    size_t available() const;
    // Threads queued in acquire() right now.
    size_t waiting() const;
    // Adds permits (for a limit raised at run time).
    void add_permits(size_t n);

private:
    std::shared_ptr<detail::SemaphoreState> st_;
};

}  // namespace dravlin::runtime

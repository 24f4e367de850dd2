/*
 * A counting semaphore that serves its waiters strictly in arrival order. A caller takes a permit
 * outright only when nobody is queued; otherwise enqueue gives it a QueuedPermit holding a ticket.
 * That permit's wait loop takes a permit once its ticket is at the head of the queue and a permit
 * is free. A Permit hands its permit back on release, and each change to the permits or the queue
 * notifies the shared wait list so that the waiters check again.
 */
#include "dravlin/runtime/semaphore.hpp"

#include <algorithm>

namespace dravlin::runtime {
namespace detail {
struct SemaphoreState {
    std::mutex mu;
    size_t permits = 0;
    uint64_t next_ticket = 0;
    std::deque<uint64_t> queue;  // tickets of the waiters, in arrival order
    std::shared_ptr<WaitList> waiters = std::make_shared<WaitList>();

    // The wait condition for one ticket: true only when that ticket is at the head and a permit is
    // free, so notify_all wakes every waiter but only the head goes on.
    WaitHook hook_for(uint64_t ticket) {
        return WaitHook{[this, ticket] {
                            std::lock_guard lk(mu);
                            return permits > 0 && !queue.empty() && queue.front() == ticket;
                        },
                        waiters, nullptr};
    }
};
}  // namespace detail

Permit& Permit::operator=(Permit&& o) noexcept {
    if (this != &o) {
        release();
        st_ = std::move(o.st_);
    }
    return *this;
}

void Permit::release() {
    if (!st_) return;
    {
        std::lock_guard lk(st_->mu);
        ++st_->permits;
    }
    st_->waiters->notify_all();
    st_.reset();
}

FifoSemaphore::FifoSemaphore(size_t permits) : st_(std::make_shared<detail::SemaphoreState>()) {
    st_->permits = permits;
}

Permit FifoSemaphore::acquire() { return enqueue().wait(); }

std::optional<Permit> FifoSemaphore::acquire(const CancellationToken& stop) {
    if (stop.is_cancelled()) return std::nullopt;
    return enqueue().wait(stop);
}

QueuedPermit FifoSemaphore::enqueue() {
    std::lock_guard lk(st_->mu);
    // Checking the queue first keeps arrival order: while a waiter is queued, a newcomer queues
    // behind it even when permits are free.
    if (st_->queue.empty() && st_->permits > 0) {
        --st_->permits;
        return QueuedPermit(st_, std::nullopt);
    }
    const uint64_t ticket = st_->next_ticket++;
    st_->queue.push_back(ticket);
    return QueuedPermit(st_, ticket);
}

QueuedPermit::QueuedPermit(std::shared_ptr<detail::SemaphoreState> st, std::optional<uint64_t> ticket)
    : st_(std::move(st)), ticket_(ticket) {}

QueuedPermit::QueuedPermit(QueuedPermit&& o) noexcept : st_(std::move(o.st_)), ticket_(o.ticket_) {}

QueuedPermit& QueuedPermit::operator=(QueuedPermit&& o) noexcept {
    if (this != &o) {
        leave();
        st_ = std::move(o.st_);
        ticket_ = o.ticket_;
    }
    return *this;
}

QueuedPermit::~QueuedPermit() { leave(); }

void QueuedPermit::leave() {
    if (!st_) return;
    if (!ticket_) {
        Permit unused(std::move(st_));  // taken outright and never used: returned
        return;
    }
    {
        std::lock_guard lk(st_->mu);
        auto it = std::find(st_->queue.begin(), st_->queue.end(), *ticket_);
        if (it != st_->queue.end()) st_->queue.erase(it);
    }
    // The next in line may now be at the head with a permit free.
    st_->waiters->notify_all();
    st_.reset();
}

Permit QueuedPermit::wait() {
    auto p = wait(CancellationToken());  // a token nobody can cancel
    return std::move(*p);
}

std::optional<Permit> QueuedPermit::wait(const CancellationToken& stop) {
    if (!st_) return std::nullopt;  // moved from or already served
    if (!ticket_) return Permit(std::move(st_));
    const uint64_t ticket = *ticket_;
    detail::HookSource mine{st_->hook_for(ticket)};
    for (;;) {
        {
            std::lock_guard lk(st_->mu);
            // The ticket stays in the queue until this step or leave() removes it, so the queue is
            // not empty here.
            if (st_->permits > 0 && st_->queue.front() == ticket) {
                --st_->permits;
                st_->queue.pop_front();
                break;
            }
        }
        // The token is checked only after the permit, so a permit already free for the head is
        // taken even if the token has fired; leave() drops the ticket and wakes the next in line.
        if (stop.is_cancelled()) {
            leave();
            return std::nullopt;
        }
        wait_any(WaitOrder::Fixed, {WaitSource(mine), WaitSource(stop)});
    }
    // Whoever is now at the head may be able to go too (several permits free).
    st_->waiters->notify_all();
    return Permit(std::move(st_));
}

std::optional<Permit> FifoSemaphore::try_acquire() {
    std::lock_guard lk(st_->mu);
    if (!st_->queue.empty() || st_->permits == 0) return std::nullopt;
    --st_->permits;
    return Permit(st_);
}

size_t FifoSemaphore::available() const {
    std::lock_guard lk(st_->mu);
    return st_->permits;
}

size_t FifoSemaphore::waiting() const {
    std::lock_guard lk(st_->mu);
    return st_->queue.size();
}

// Several permits may arrive at once: the head takes one, and the notify after each take lets each
// new head take the next.
void FifoSemaphore::add_permits(size_t n) {
    {
        std::lock_guard lk(st_->mu);
        st_->permits += n;
    }
    st_->waiters->notify_all();
}

}  // namespace dravlin::runtime

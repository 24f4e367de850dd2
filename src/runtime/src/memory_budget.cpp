#include "dravlin/runtime/memory_budget.hpp"

#include <malloc.h>

#include <algorithm>

namespace dravlin::runtime {
namespace {

// Under the sanitizers the allocator is theirs, not the C library's: its arenas hold nothing of
// ours, and trimming them while threads end crashes inside the C library.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAllocatorIsTheCLibrarys = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kAllocatorIsTheCLibrarys = false;
#else
constexpr bool kAllocatorIsTheCLibrarys = true;
#endif
#else
constexpr bool kAllocatorIsTheCLibrarys = true;
#endif

}  // namespace

namespace detail {

struct BudgetState {
    std::mutex mu;
    uint64_t total = 0;
    uint64_t free = 0;
    uint64_t next_ticket = 0;
    std::deque<uint64_t> line;  // tickets of the waiting takers, in arrival order
    std::shared_ptr<WaitList> waiters = std::make_shared<WaitList>();
    TimeSource clock;

    // Whether the taker holding `ticket` may take `bytes` now (under `mu`).
    bool may_take(uint64_t ticket, uint64_t bytes) const {
        return !line.empty() && line.front() == ticket && free >= bytes;
    }
    void leave(uint64_t ticket) {
        {
            std::lock_guard lk(mu);
            std::erase(line, ticket);
        }
        // The next in line may be at the head now, with room enough.
        waiters->notify_all();
    }
};

}  // namespace detail

MemoryLease& MemoryLease::operator=(MemoryLease&& o) noexcept {
    if (this != &o) {
        release();
        st_ = std::move(o.st_);
        bytes_ = o.bytes_;
        trim_ = o.trim_;
        o.bytes_ = 0;
    }
    return *this;
}

void MemoryLease::release() {
    if (!st_) return;
    // What the holder freed lies in the allocator's free lists (in the arena of the thread that
    // took it), which the allocator keeps for later: it goes back to the system before the room
    // is given to anyone else, so memory the budget counts free is memory the process gave back.
    if (kAllocatorIsTheCLibrarys && trim_ && bytes_ >= MemoryBudget::kTrimAfter) ::malloc_trim(0);
    {
        std::lock_guard lk(st_->mu);
        st_->free += bytes_;
    }
    st_->waiters->notify_all();
    st_.reset();
    bytes_ = 0;
}

void MemoryLease::shrink_to(uint64_t bytes) {
    if (!st_ || bytes >= bytes_) return;
    // Given back as a lease of its own, which trims as any lease does.
    MemoryLease rest(st_, bytes_ - bytes);
    rest.trim_ = trim_;
    bytes_ = bytes;
}

MemoryLease MemoryLease::split(uint64_t bytes) {
    if (!st_) return {};
    bytes = std::min(bytes, bytes_);
    bytes_ -= bytes;
    MemoryLease part(st_, bytes);
    part.trim_ = trim_;
    return part;
}

MemoryBudget::MemoryBudget(uint64_t total, TimeSource clock) : st_(std::make_shared<detail::BudgetState>()) {
    st_->total = st_->free = total;
    st_->clock = std::move(clock);
}

BudgetGrant MemoryBudget::acquire(uint64_t bytes, const CancellationToken& stop, TimePoint deadline) {
    uint64_t ticket = 0;
    {
        std::lock_guard lk(st_->mu);
        if (bytes > st_->total) return BudgetGrant{{}, BudgetRefusal::TooLarge};
        if (stop.is_cancelled()) return BudgetGrant{{}, BudgetRefusal::Stopped};
        if (st_->line.empty() && st_->free >= bytes) {
            st_->free -= bytes;
            return BudgetGrant{MemoryLease(st_, bytes), BudgetRefusal::None};
        }
        ticket = st_->next_ticket++;
        st_->line.push_back(ticket);
    }
    // The deadline is the budget clock's: an injected clock wakes the wait when it is moved, and
    // its remaining time is slept in real time meanwhile.
    const TimeSource& clock = st_->clock;
    const detail::HookSource room{detail::WaitHook{
        [st = st_.get(), ticket, bytes] {
            std::lock_guard lk(st->mu);
            return st->may_take(ticket, bytes);
        },
        st_->waiters, nullptr}};
    const detail::HookSource expiry{detail::WaitHook{
        [&clock, deadline] { return clock() >= deadline; }, clock.changes(),
        [&clock, deadline]() -> std::optional<TimePoint> {
            if (!clock) return deadline;
            return SteadyClock::now() + (deadline - clock());
        }}};
    for (;;) {
        {
            std::lock_guard lk(st_->mu);
            if (st_->may_take(ticket, bytes)) {
                st_->free -= bytes;
                st_->line.pop_front();
                break;
            }
        }
        if (stop.is_cancelled()) {
            st_->leave(ticket);
            return BudgetGrant{{}, BudgetRefusal::Stopped};
        }
        if (clock() >= deadline) {
            st_->leave(ticket);
            return BudgetGrant{{}, BudgetRefusal::TimedOut};
        }
        wait_any(WaitOrder::Fixed, {WaitSource(stop), WaitSource(room), WaitSource(expiry)});
    }
    // Whoever is at the head now may fit in what is left.
    st_->waiters->notify_all();
    return BudgetGrant{MemoryLease(st_, bytes), BudgetRefusal::None};
}

BudgetGrant MemoryBudget::acquire_within(uint64_t bytes, const CancellationToken& stop,
                                         std::chrono::nanoseconds patience) {
    return acquire(bytes, stop, now() + std::chrono::duration_cast<SteadyClock::duration>(patience));
}

BudgetRefusal MemoryBudget::grow(MemoryLease& lease, uint64_t more) {
    std::lock_guard lk(st_->mu);
    if (lease.st_ && lease.st_ != st_) return BudgetRefusal::Busy;  // another budget's: given back, asked for here
    if (more > st_->total || lease.bytes_ > st_->total - more) return BudgetRefusal::TooLarge;
    if (!st_->line.empty() || st_->free < more) return BudgetRefusal::Busy;
    st_->free -= more;
    if (!lease.st_) lease.st_ = st_;
    lease.bytes_ += more;
    return BudgetRefusal::None;
}

uint64_t MemoryBudget::total() const {
    std::lock_guard lk(st_->mu);
    return st_->total;
}

uint64_t MemoryBudget::available() const {
    std::lock_guard lk(st_->mu);
    return st_->free;
}

size_t MemoryBudget::waiting() const {
    std::lock_guard lk(st_->mu);
    return st_->line.size();
}

TimePoint MemoryBudget::now() const { return st_->clock(); }

}  // namespace dravlin::runtime

#pragma once
// A budget of memory shared by everything that takes it: each taker asks for the bytes it is about
// to use and holds a lease on them until it has freed them again, so what all takers hold at once
// never passes the budget's total. A taker that asks for more than is free waits its turn (first
// come, first served: a large one is not passed over by a stream of small ones), until the room is
// there, its deadline passes or its stop is given; one that asks for more than the whole budget is
// refused at once. A taker asks for all it will need in one request: one that holds a lease never
// waits for more (grow() answers at once), as two holders waiting for room the other holds would
// wait for good, and every taker in line behind them with them. A large lease given back first
// gives the allocator's free memory back to the system, so that what a large taker used is not kept
// by the process after it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/wait.hpp"

namespace dravlin::runtime {

namespace detail {
struct BudgetState;
}

// Bytes held from a MemoryBudget; given back when destroyed (or on release()). Empty when default
// made or moved from.
class MemoryLease {
public:
    MemoryLease() = default;
    MemoryLease(MemoryLease&& o) noexcept : st_(std::move(o.st_)), bytes_(o.bytes_), trim_(o.trim_) { o.bytes_ = 0; }
    MemoryLease& operator=(MemoryLease&& o) noexcept;
    MemoryLease(const MemoryLease&) = delete;
    MemoryLease& operator=(const MemoryLease&) = delete;
    ~MemoryLease() { release(); }

    // Gives the bytes back; a lease of kTrimAfter or more first hands the allocator's free memory
    // back to the system. Nothing when empty.
    void release();
    bool held() const { return st_ != nullptr; }
    uint64_t bytes() const { return bytes_; }
    // Given back, this lease trims nothing, whatever its size: for room taken at a worst case its
    // holder seldom comes near, where a trim after every holder would cost more than its work.
    // False: it trims as any lease does (its room is what its holder uses after all).
    void keep_freed_memory(bool keep = true) { trim_ = !keep; }
    // Gives back all but `bytes` of the lease (nothing when it holds no more).
    void shrink_to(uint64_t bytes);
    // `bytes` of this lease (all of it at most) moved to a lease of their own, to be given back
    // apart from the rest: the room of a copy made from what the lease was taken for.
    MemoryLease split(uint64_t bytes);

private:
    friend class MemoryBudget;
    MemoryLease(std::shared_ptr<detail::BudgetState> st, uint64_t bytes) : st_(std::move(st)), bytes_(bytes) {}
    std::shared_ptr<detail::BudgetState> st_;
    uint64_t bytes_ = 0;
    bool trim_ = true;
};

// Why a MemoryBudget gave no lease.
enum class BudgetRefusal : uint8_t {
    None,
    TooLarge,  // more than the whole budget: it would never be granted
    TimedOut,  // the deadline passed before the room was there
    Stopped,   // the stop was given first
    Busy,      // grow(): not free at once, or others wait before it (give the lease back, ask for all)
};

// What MemoryBudget::acquire came to: the lease, or why there is none.
struct BudgetGrant {
    MemoryLease lease;
    BudgetRefusal refusal = BudgetRefusal::None;
    explicit operator bool() const { return lease.held(); }
};

class MemoryBudget {
public:
    // A lease of this many bytes or more, given back, trims the allocator's free memory first.
    static constexpr uint64_t kTrimAfter = uint64_t{16} << 20;

    // `total` bytes; deadlines are told by `clock` (the real steady clock when empty).
    explicit MemoryBudget(uint64_t total, TimeSource clock = {});

    // `bytes` of the budget: at once when they are free and nobody waits before; otherwise waits in
    // line until they are, until `deadline` (by the budget's clock) or until `stop`. More than the
    // total is refused without waiting.
    BudgetGrant acquire(uint64_t bytes, const CancellationToken& stop, TimePoint deadline);
    // The same with a deadline `patience` from now.
    BudgetGrant acquire_within(uint64_t bytes, const CancellationToken& stop, std::chrono::nanoseconds patience);
    // `more` bytes added to `lease` (one of this budget's, or an empty one), at once or not at all:
    // TooLarge when the lease would then pass the whole budget, Busy when the room is not free now
    // or others wait in line for theirs (or the lease is another budget's); the lease is as it was
    // then.
    BudgetRefusal grow(MemoryLease& lease, uint64_t more);

    uint64_t total() const;
    // Bytes not held right now.
    uint64_t available() const;
    // Takers waiting in line right now.
    size_t waiting() const;
    TimePoint now() const;

private:
    std::shared_ptr<detail::BudgetState> st_;
};

}  // namespace dravlin::runtime

#include "dravlin/runtime/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

using namespace dravlin::runtime;
using namespace std::chrono_literals;

namespace {

// A real-time bound only a hang passes: every wait below ends by the manual clock or by what the
// test does.
constexpr auto kHang = 60s;

void wait_for_line(const MemoryBudget& budget, size_t n) {
    while (budget.waiting() < n) std::this_thread::sleep_for(1ms);
}

// An acquire on a thread of its own, its grant kept.
struct Taker {
    std::optional<BudgetGrant> grant;
    std::atomic<bool> done{false};
    std::thread thread;

    Taker(MemoryBudget& budget, uint64_t bytes, const CancellationToken& stop, TimePoint deadline) {
        thread = std::thread([this, &budget, bytes, stop, deadline] {
            grant = budget.acquire(bytes, stop, deadline);
            done = true;
        });
    }
    ~Taker() {
        if (thread.joinable()) thread.join();
    }
    BudgetGrant take() {
        thread.join();
        return std::move(*grant);
    }
};

}  // namespace

TEST(MemoryBudget, LeasesHoldTheirBytesUntilGivenBack) {
    MemoryBudget budget(100);
    CancellationToken never;
    auto a = budget.acquire_within(60, never, 0s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.lease.bytes(), 60u);
    EXPECT_EQ(budget.available(), 40u);
    // More than is free, with no time to wait: not granted, and nothing is held for it.
    auto b = budget.acquire_within(50, never, 0s);
    EXPECT_FALSE(b);
    EXPECT_EQ(b.refusal, BudgetRefusal::TimedOut);
    EXPECT_EQ(budget.waiting(), 0u);
    // A lease moved keeps its bytes; the one moved from gives nothing back.
    MemoryLease moved = std::move(a.lease);
    a.lease.release();
    EXPECT_EQ(budget.available(), 40u);
    moved.release();
    EXPECT_EQ(budget.available(), 100u);
    // The whole budget, and nothing at all, are granted.
    EXPECT_TRUE(budget.acquire_within(100, never, 0s));
    EXPECT_TRUE(budget.acquire_within(0, never, 0s));
    EXPECT_EQ(budget.available(), 100u);
}

TEST(MemoryBudget, MoreThanTheWholeBudgetIsRefusedWithoutWaiting) {
    ManualClock clock;
    MemoryBudget budget(100, clock.source());
    CancellationToken never;
    // Even with all the budget free and a deadline far off: it could never be granted.
    const auto start = SteadyClock::now();
    auto grant = budget.acquire_within(101, never, 24h);
    EXPECT_FALSE(grant);
    EXPECT_EQ(grant.refusal, BudgetRefusal::TooLarge);
    EXPECT_LT(SteadyClock::now() - start, kHang);
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_EQ(budget.available(), 100u);
}

TEST(MemoryBudget, ATakerWaitsForRoomAndTheFirstInLineIsServedFirst) {
    ManualClock clock;
    MemoryBudget budget(100, clock.source());
    CancellationToken never;
    const TimePoint far = clock.now() + 1h;
    auto held = budget.acquire(70, never, far);
    ASSERT_TRUE(held);
    // 50 bytes wait for the 70; 10 bytes asked later wait behind them though 30 are free.
    Taker large(budget, 50, never, far);
    wait_for_line(budget, 1);
    Taker small(budget, 10, never, far);
    wait_for_line(budget, 2);
    EXPECT_FALSE(large.done);
    EXPECT_FALSE(small.done);
    EXPECT_FALSE(budget.acquire(10, never, clock.now()));  // no newcomer jumps the line either

    held.lease.release();
    auto first = large.take();
    auto second = small.take();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(budget.available(), 40u);
    EXPECT_EQ(budget.waiting(), 0u);
}

TEST(MemoryBudget, AStopEndsTheWaitAndLeavesTheLine) {
    MemoryBudget budget(100);
    CancellationToken never;
    auto held = budget.acquire_within(100, never, 0s);
    ASSERT_TRUE(held);
    CancellationToken stop;
    const TimePoint far = budget.now() + kHang;
    Taker stopped(budget, 80, stop, far);
    wait_for_line(budget, 1);
    Taker behind(budget, 20, never, far);
    wait_for_line(budget, 2);

    stop.cancel();
    auto grant = stopped.take();
    EXPECT_FALSE(grant);
    EXPECT_EQ(grant.refusal, BudgetRefusal::Stopped);
    // The one behind it is now first in line, and is served once the room is there.
    held.lease.release();
    EXPECT_TRUE(behind.take());
    // A stop given before asking is not waited on at all.
    EXPECT_EQ(budget.acquire_within(10, stop, 1h).refusal, BudgetRefusal::Stopped);
}

TEST(MemoryBudget, TheDeadlineIsTheBudgetsClocks) {
    ManualClock clock;
    MemoryBudget budget(100, clock.source());
    CancellationToken never;
    auto held = budget.acquire(100, never, clock.now());
    ASSERT_TRUE(held);
    const auto start = SteadyClock::now();
    Taker late(budget, 30, never, clock.now() + 30s);
    wait_for_line(budget, 1);
    Taker behind(budget, 30, never, clock.now() + 1h);
    wait_for_line(budget, 2);
    clock.advance(29s);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(late.done);  // not yet: the wait goes on
    clock.advance(1s);
    auto grant = late.take();
    EXPECT_FALSE(grant);
    EXPECT_EQ(grant.refusal, BudgetRefusal::TimedOut);
    EXPECT_LT(SteadyClock::now() - start, kHang);
    // The one behind it still waits for its own deadline, and takes the room when it comes.
    EXPECT_EQ(budget.waiting(), 1u);
    held.lease.release();
    EXPECT_TRUE(behind.take());
}

TEST(MemoryBudget, ManyTakersNeverHoldMoreThanTheBudget) {
    MemoryBudget budget(1000);
    CancellationToken never;
    std::atomic<uint64_t> held{0}, most{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 8; ++i) {
        takers.emplace_back([&, i] {
            for (int round = 0; round < 200; ++round) {
                const uint64_t bytes = 100 + 50 * static_cast<uint64_t>((i + round) % 10);
                auto grant = budget.acquire_within(bytes, never, kHang);
                ASSERT_TRUE(grant);
                const uint64_t now = held += bytes;
                uint64_t seen = most;
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::yield();
                held -= bytes;
            }
        });
    }
    for (auto& t : takers) t.join();
    EXPECT_LE(most.load(), 1000u);
    EXPECT_EQ(budget.available(), 1000u);
}

// A holder asks for more at once or not at all. Measured on the service's budget (here in MiB): with
// 600 held, 450 more could never be granted (the holder would wait for room it holds itself, and
// everyone in line behind it with it): refused at once as too large, and a request of 32 made
// meanwhile is served at once. Room that is free is taken at once, but never past a taker waiting
// in line; a holder that cannot grow gives back and asks for all it needs.
TEST(MemoryBudget, AHolderNeverWaitsForMoreAndARequestThatCanNeverBeMetHoldsNoOneUp) {
    ManualClock clock;
    MemoryBudget budget(1024, clock.source());
    CancellationToken never;
    const TimePoint far = clock.now() + 1h;
    auto held = budget.acquire(600, never, far);
    ASSERT_TRUE(held);
    EXPECT_EQ(budget.grow(held.lease, 450), BudgetRefusal::TooLarge);
    EXPECT_EQ(held.lease.bytes(), 600u);
    EXPECT_EQ(budget.waiting(), 0u);
    auto small = budget.acquire(32, never, clock.now());  // no time to wait: served at once or not at all
    ASSERT_TRUE(small);

    EXPECT_EQ(budget.grow(held.lease, 100), BudgetRefusal::None);
    EXPECT_EQ(held.lease.bytes(), 700u);
    Taker waiting(budget, 300, never, far);  // 292 free
    wait_for_line(budget, 1);
    EXPECT_EQ(budget.grow(held.lease, 10), BudgetRefusal::Busy);
    EXPECT_EQ(held.lease.bytes(), 700u);
    // Giving part back serves the one in line.
    held.lease.shrink_to(600);
    auto served = waiting.take();
    ASSERT_TRUE(served);
    EXPECT_EQ(budget.available(), 1024u - 600 - 32 - 300);

    // A part split off is given back on its own; an empty lease grows like any.
    MemoryLease part = held.lease.split(100);
    EXPECT_EQ(part.bytes(), 100u);
    EXPECT_EQ(held.lease.bytes(), 500u);
    held.lease.release();
    EXPECT_EQ(budget.available(), 1024u - 100 - 32 - 300);
    MemoryLease fresh;
    EXPECT_EQ(budget.grow(fresh, 50), BudgetRefusal::None);
    EXPECT_EQ(fresh.bytes(), 50u);
    for (MemoryLease* l : {&part, &small.lease, &served.lease, &fresh}) l->release();
    EXPECT_EQ(budget.available(), 1024u);
}

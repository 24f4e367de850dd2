/*
 * Tests for FifoSemaphore. acquire blocks for a Permit, try_acquire returns an optional, and a
 * permit goes back on release or when dropped. Waiters are served strictly in arrival order. A
 * freed permit is handed to the head of the queue, never to a newcomer. A cancelled waiter leaves
 * the queue. enqueue reserves a place in line that is served in the order it was taken, whoever
 * waits on it first.
 */
#include "dravlin/runtime/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace dravlin::runtime;
using namespace std::chrono_literals;

namespace {
// Polls until n callers are queued, so a test can fix the arrival order before freeing a permit.
void wait_for_queue(const FifoSemaphore& sem, size_t n) {
    while (sem.waiting() < n) std::this_thread::sleep_for(1ms);
}
}  // namespace

TEST(FifoSemaphore, PermitsAreCountedAndReturnedOnDrop) {
    FifoSemaphore sem(2);
    auto a = sem.acquire();
    auto b = sem.try_acquire();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(sem.available(), 0u);
    EXPECT_FALSE(sem.try_acquire().has_value());
    b.reset();
    EXPECT_EQ(sem.available(), 1u);
    a.release();
    EXPECT_EQ(sem.available(), 2u);
    sem.add_permits(1);
    EXPECT_EQ(sem.available(), 3u);
}

TEST(FifoSemaphore, WaitersAreServedInArrivalOrder) {
    FifoSemaphore sem(1);
    auto held = sem.acquire();
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 6; ++i) {
        waiters.emplace_back([&, i] {
            auto p = sem.acquire();
            std::lock_guard lk(mu);
            order.push_back(i);
        });
        // Each waiter is queued before the next thread starts, so arrival order is exactly 0 to 5.
        wait_for_queue(sem, static_cast<size_t>(i) + 1);
    }
    held.release();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(sem.available(), 1u);
}

TEST(FifoSemaphore, NewcomerDoesNotJumpTheQueue) {
    FifoSemaphore sem(1);
    auto held = sem.acquire();
    std::atomic<bool> let_go{false};
    std::thread waiter([&] {
        auto p = sem.acquire();
        while (!let_go) std::this_thread::sleep_for(1ms);
    });
    wait_for_queue(sem, 1);
    held.release();
    // The free permit belongs to the queued waiter, whether or not it has woken up yet.
    EXPECT_FALSE(sem.try_acquire().has_value());
    let_go = true;
    waiter.join();
    EXPECT_TRUE(sem.try_acquire().has_value());
}

TEST(FifoSemaphore, CancelledWaiterLeavesTheQueue) {
    FifoSemaphore sem(1);
    auto held = sem.acquire();
    CancellationToken stop;
    std::optional<Permit> got;
    std::thread first([&] { got = sem.acquire(stop); });
    wait_for_queue(sem, 1);
    std::atomic<bool> second_done{false};
    std::thread second([&] {
        auto p = sem.acquire();
        second_done = true;
    });
    wait_for_queue(sem, 2);

    stop.cancel();
    first.join();
    // The cancelled waiter returns no permit and is removed, leaving only the second in line.
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(sem.waiting(), 1u);

    held.release();  // goes to the second, now at the head
    second.join();
    EXPECT_TRUE(second_done);
    EXPECT_EQ(sem.available(), 1u);

    CancellationToken already;
    already.cancel();
    // Even with a permit free, a cancelled token makes acquire return nothing and leaves the count
    // at 1.
    EXPECT_FALSE(sem.acquire(already).has_value());  // a stopping caller takes no new permit
    EXPECT_EQ(sem.available(), 1u);
}

TEST(FifoSemaphore, PlacesAreServedInTheOrderTheyWereTakenWhoeverWaitsFirst) {
    FifoSemaphore sem(1);
    auto held = sem.acquire();
    std::vector<QueuedPermit> places;
    for (int i = 0; i < 4; ++i) places.push_back(sem.enqueue());
    EXPECT_EQ(sem.waiting(), 4u);
    // A place given up is skipped.
    places.erase(places.begin() + 2);

    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    const std::vector<int> ids = {0, 1, 3};
    // Threads start in reverse, so place 3's thread waits first. Service still follows the order
    // the places were taken.
    for (int i = 2; i >= 0; --i) {  // the last place's thread waits first
        waiters.emplace_back([&, i, place = std::move(places[static_cast<size_t>(i)])]() mutable {
            auto p = place.wait();
            std::lock_guard lk(mu);
            order.push_back(ids[static_cast<size_t>(i)]);
        });
    }
    held.release();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(sem.waiting(), 0u);

    // A place taken while a permit was free holds it until it is waited on or dropped.
    { auto outright = sem.enqueue(); EXPECT_EQ(sem.available(), 0u); }
    EXPECT_EQ(sem.available(), 1u);
}

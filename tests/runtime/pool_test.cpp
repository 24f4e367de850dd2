/*
 * Tests for BlockingPool, built with a name, a thread count and an optional idle timeout. submit
 * returns a Receiver that yields a JoinOutcome when the job ends: Finished, Panicked with the
 * exception's message, or nothing if the pool has shut down. A fixed pool runs at most its size of
 * jobs at once. An elastic pool starts threads as jobs arrive, up to its size, and lets idle ones
 * exit.
 */
#include "dravlin/runtime/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "eventually.hpp"

using namespace dravlin::runtime;
using namespace std::chrono_literals;

TEST(BlockingPool, RunsJobsConcurrentlyUpToItsSizeAndReportsOutcomes) {
    BlockingPool pool("dicom-send", 2);
    std::atomic<int> running{0}, peak{0};
    std::vector<Receiver<JoinOutcome>> done;
    for (int i = 0; i < 6; ++i) {
        done.push_back(pool.submit([&] {
            int now = ++running;
            int p = peak.load();
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            // Hold on until two jobs have overlapped, so the peak does not depend on timing.
            (void)dravlin::test_support::eventually([&] { return peak.load() >= 2; }, 60s, 1ms);
            --running;
        }));
    }
    auto failing = pool.submit([] { throw std::runtime_error("association rejected"); });
    for (auto& d : done) EXPECT_EQ(d.recv()->status, JoinStatus::Finished);
    auto out = failing.recv();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->status, JoinStatus::Panicked);
    EXPECT_EQ(out->error, "association rejected");
    // Six jobs on two threads never push the peak past the pool size.
    EXPECT_EQ(peak.load(), 2);
}

TEST(BlockingPool, ShutdownDrainsTheQueueThenRefusesJobs) {
    BlockingPool pool("pool", 1);
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i) (void)pool.submit([&] { std::this_thread::sleep_for(1ms), ++ran; });
    // shutdown returns only after all five queued jobs have run, which ran confirms right after.
    pool.shutdown();
    EXPECT_EQ(ran.load(), 5);
    EXPECT_EQ(pool.queued(), 0u);
    auto refused = pool.submit([&] { ++ran; });
    EXPECT_EQ(refused.recv(), std::nullopt);
    EXPECT_EQ(ran.load(), 5);
    EXPECT_THROW(BlockingPool("none", 0), std::invalid_argument);
}

TEST(BlockingPool, AnElasticPoolGrowsOnDemandUpToItsSizeAndShrinksWhenIdle) {
    BlockingPool pool("elastic", 3, 200ms);
    EXPECT_EQ(pool.threads(), 0u);  // nothing at rest
    std::atomic<bool> release{false};
    std::atomic<int> running{0};
    std::vector<Receiver<JoinOutcome>> done;
    for (int i = 0; i < 5; ++i) {
        done.push_back(pool.submit([&] {
            ++running;
            while (!release.load()) std::this_thread::sleep_for(1ms);
            --running;
        }));
    }
    (void)dravlin::test_support::eventually([&] { return running.load() >= 3; }, 60s, 1ms);
    // Five blocked jobs on an elastic pool of three: three threads run, two jobs wait in the
    // queue.
    EXPECT_EQ(running.load(), 3);
    EXPECT_EQ(pool.threads(), 3u);
    EXPECT_EQ(pool.queued(), 2u);
    release = true;
    for (auto& d : done) EXPECT_EQ(d.recv()->status, JoinStatus::Finished);
    // Idle workers leave; a later job starts one again.
    (void)dravlin::test_support::eventually([&] { return pool.threads() == 0; }, 60s, 1ms);
    EXPECT_EQ(pool.threads(), 0u);
    // Counted while the job runs: once it is done, its worker may already have idled out.
    size_t while_running = 0;
    EXPECT_EQ(pool.submit([&] { while_running = pool.threads(); }).recv()->status, JoinStatus::Finished);
    EXPECT_EQ(while_running, 1u);
    // An elastic pool rejects a zero idle timeout just as any pool rejects a size of zero.
    EXPECT_THROW(BlockingPool("none", 2, 0ms), std::invalid_argument);
}

/*
 * Tests SingleFlight<int>, whose run shares one computation among callers that overlap it. In the
 * first test a leader's first computation blocks, polling flight.waiting(), until all six later
 * callers are queued. That lets the test show that callers arriving during a run get the next
 * computation, not the one already running. The second test shows that an exception reaches only
 * the caller whose computation threw, while a queued waiter runs a fresh computation.
 */
#include "dravlin/runtime/single_flight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dravlin/runtime/thread.hpp"
#include "../support/eventually.hpp"

namespace dravlin::runtime {
namespace {

using namespace std::chrono_literals;

using dravlin::test_support::eventually;

TEST(SingleFlight, CallersArrivingDuringAComputationShareTheNextOne) {
    constexpr size_t kCallers = 6;
    SingleFlight<int> flight;
    std::atomic<int> computations{0};
    // Each run takes its number from computations. The leader's run returns 1, the six callers
    // queued behind it share run 2, and the later lone call gets 3.
    auto compute = [&] {
        const int n = ++computations;
        // The first computation lasts until every other caller has arrived and waits.
        if (n == 1) {
            EXPECT_TRUE(eventually([&] { return flight.waiting() == kCallers; }));
        }
        return n;
    };

    int first = 0;
    std::thread leader = start_thread([&] { first = *flight.run(compute); });
    // The six callers are started only after the first computation is running, so none of them can
    // join it.
    ASSERT_TRUE(eventually([&] { return computations.load() == 1; }));
    std::vector<int> seen(kCallers);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < kCallers; ++i)
        callers.push_back(start_thread([&, i] { seen[i] = *flight.run(compute); }));
    leader.join();
    for (auto& c : callers) c.join();

    // None takes the computation that was already running when it called.
    EXPECT_EQ(first, 1);
    // All six values are 2 and only two runs happened, so the queued callers shared one
    // computation rather than each running their own.
    EXPECT_EQ(seen, std::vector<int>(kCallers, 2));
    EXPECT_EQ(computations.load(), 2);

    // A later call never reuses a finished result.
    EXPECT_EQ(*flight.run(compute), 3);
}

TEST(SingleFlight, AFailureReachesOnlyItsCallerAndTheWaitersComputeAgain) {
    SingleFlight<int> flight;
    std::atomic<int> computations{0};
    auto compute = [&]() -> int {
        // Only the first run throws, and only after the second caller is waiting. That caller must
        // then start run 2 itself, which returns 7.
        if (++computations == 1) {
            EXPECT_TRUE(eventually([&] { return flight.waiting() == 1; }));
            throw std::runtime_error("disk gone");
        }
        return 7;
    };
    std::thread leader = start_thread([&] { EXPECT_THROW(flight.run(compute), std::runtime_error); });
    ASSERT_TRUE(eventually([&] { return computations.load() == 1; }));
    int waiter = 0;
    std::thread other = start_thread([&] { waiter = *flight.run(compute); });
    leader.join();
    other.join();
    EXPECT_EQ(waiter, 7);
    EXPECT_EQ(computations.load(), 2);
}

}  // namespace
}  // namespace dravlin::runtime

#include "dravlin/runtime/interval.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "returns_within.hpp"

using namespace dravlin::runtime;
using namespace std::chrono_literals;
using dravlin::test_support::returns_within;

TEST(Interval, FirstTickAtOnceThenEveryPeriod) {
    ManualClock clock;
    const TimePoint t0 = clock.now();
    Interval iv(60s, clock.source());
    EXPECT_TRUE(iv.is_due());
    EXPECT_EQ(iv.next_deadline(), t0);
    EXPECT_TRUE(iv.try_tick());
    EXPECT_FALSE(iv.try_tick());
    EXPECT_EQ(iv.next_deadline(), t0 + 60s);
    clock.advance(59s);
    EXPECT_FALSE(iv.try_tick());
    clock.advance(1s);
    EXPECT_TRUE(iv.try_tick());
    EXPECT_EQ(iv.next_deadline(), t0 + 120s);
}

TEST(Interval, MissedTicksComeBackToBack) {
    ManualClock clock;
    const TimePoint t0 = clock.now();
    Interval iv(10s, clock.source());
    ASSERT_TRUE(iv.try_tick());
    clock.advance(35s);  // a stall: ticks at 10, 20 and 30 s were missed
    int burst = 0;
    while (iv.try_tick()) ++burst;
    EXPECT_EQ(burst, 3);
    EXPECT_EQ(iv.next_deadline(), t0 + 40s);  // the schedule does not drift

    iv.reset();
    EXPECT_EQ(iv.next_deadline(), clock.now() + 10s);
    EXPECT_THROW(Interval(0s), std::invalid_argument);
}

TEST(Interval, BlockingTickWaitsOneRealPeriodAndHonoursTheToken) {
    // Taken before the interval exists, so a pause of this thread cannot shrink the measured wait.
    auto start = SteadyClock::now();
    Interval iv(100ms);
    const auto made = SteadyClock::now();
    EXPECT_LE(iv.tick(), made);  // due since construction
    iv.tick();
    EXPECT_GE(SteadyClock::now() - start, 100ms);

    // The first tick returns at once: on a clock that never moves, a wait for it would not end.
    ManualClock frozen;
    Interval first(1h, frozen.source());
    EXPECT_TRUE(returns_within([&] { EXPECT_EQ(first.tick(), frozen.now()); }, [&] { frozen.advance(1h); }));

    Interval slow(1h);
    ASSERT_TRUE(slow.try_tick());
    CancellationToken stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(10ms);
        stop.cancel();
    });
    EXPECT_FALSE(slow.tick(stop));
    canceller.join();
}

TEST(Interval, WaitOnAManualClockWakesWhenTheClockIsMoved) {
    ManualClock clock;
    Interval iv(1h, clock.source());
    ASSERT_TRUE(iv.try_tick());
    CancellationToken never;
    std::thread mover([clock]() mutable {
        std::this_thread::sleep_for(10ms);
        clock.advance(30min);  // not yet due: the wait goes on
        std::this_thread::sleep_for(10ms);
        clock.advance(30min);
    });
    // A wake-up that is lost shows as a wait that lasts until its deadline.
    auto start = SteadyClock::now();
    EXPECT_EQ(wait_any(WaitOrder::Fixed, {never, iv}, start + 60s), 1u);
    EXPECT_LT(SteadyClock::now() - start, 30s);
    EXPECT_TRUE(iv.try_tick());
    mover.join();

    // A plain callable works as a time source too.
    TimePoint fixed = clock.now();
    Interval from_lambda(1s, [fixed] { return fixed; });
    EXPECT_EQ(from_lambda.next_deadline(), fixed);
}

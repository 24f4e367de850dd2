#include "dravlin/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <functional>
#include <set>
#include <thread>

using namespace dravlin::runtime;
using namespace std::chrono_literals;

TEST(WaitAny, FixedOrderPrefersTheFirstReadyBranch) {
    CancellationToken stop;
    auto [tx, rx] = channel<int>(4);
    auto [wtx, wrx] = watch_channel<int>(0);
    tx.send(1);
    wtx.send(1);
    EXPECT_EQ(wait_any(WaitOrder::Fixed, {stop, rx, wrx}), 1u);
    stop.cancel();
    for (int i = 0; i < 200; ++i) EXPECT_EQ(wait_any(WaitOrder::Fixed, {stop, rx, wrx}), 0u);
    // Readiness only: nothing was taken.
    EXPECT_EQ(rx.len(), 1u);
    EXPECT_TRUE(wrx.has_changed());
}

TEST(WaitAny, RandomOrderPicksEveryReadyBranchOverManyTries) {
    CancellationToken stop;
    stop.cancel();
    auto [tx, rx] = channel<int>(1);
    tx.send(1);
    Interval iv(1h);  // due at once
    std::set<size_t> seen;
    for (int i = 0; i < 300; ++i) seen.insert(wait_any(WaitOrder::Random, {stop, rx, iv}));
    EXPECT_EQ(seen, (std::set<size_t>{0, 1, 2}));
}

TEST(WaitAny, DeadlineAndSleepBranches) {
    CancellationToken never;
    auto start = SteadyClock::now();
    EXPECT_EQ(wait_any(WaitOrder::Fixed, {never}, start + 15ms), kWaitDeadline);
    EXPECT_GE(SteadyClock::now() - start, 15ms);
    EXPECT_EQ(wait_any(WaitOrder::Fixed, {never, after(5ms)}), 1u);
    EXPECT_EQ(wait_any(WaitOrder::Fixed, {never}, SteadyClock::now() - 1s), kWaitDeadline);
    EXPECT_EQ(wait_any(WaitOrder::Fixed, {}), kWaitDeadline);
}

namespace {
// Runs `wake` on another thread after a short delay and checks that the wait returns `expected`.
// The waits' deadline is a minute away: a wake-up that is lost shows as a wait that lasts that long.
void expect_woken(const std::function<size_t()>& wait, size_t expected, std::function<void()> wake) {
    std::thread t([wake = std::move(wake)] {
        std::this_thread::sleep_for(10ms);
        wake();
    });
    auto start = SteadyClock::now();
    EXPECT_EQ(wait(), expected);
    EXPECT_LT(SteadyClock::now() - start, 30s);
    t.join();
}
}  // namespace

TEST(WaitAny, EachKindOfSourceWakesABlockedWait) {
    CancellationToken stop;
    auto [tx, rx] = channel<int>(1);
    auto [wtx, wrx] = watch_channel<int>(0);
    auto [btx, brx] = broadcast_channel<int>(1);
    auto wait = [&] { return wait_any(WaitOrder::Random, {stop, rx, wrx, brx}, SteadyClock::now() + 60s); };

    expect_woken(wait, 1, [tx = tx]() mutable { tx.send(7); });
    ASSERT_EQ(*rx.try_recv().value, 7);
    expect_woken(wait, 2, [wtx = wtx]() mutable { wtx.send(1); });
    wrx.borrow_and_update();
    expect_woken(wait, 3, [btx = btx]() mutable { btx.send(1); });
    ASSERT_EQ(*brx.try_recv().value, 1);
    expect_woken(wait, 0, [stop] { stop.cancel(); });

    // Closing is readiness too.
    auto [tx2, rx2] = channel<int>(1);
    auto [wtx2, wrx2] = watch_channel<int>(0);
    CancellationToken never;
    auto wait2 = [&] { return wait_any(WaitOrder::Fixed, {never, rx2, wrx2}, SteadyClock::now() + 60s); };
    expect_woken(wait2, 1, [t = std::move(tx2)]() mutable { auto gone = std::move(t); });
    auto [tx3, rx3] = channel<int>(1);
    expect_woken([&] { return wait_any(WaitOrder::Fixed, {never, rx3, wrx2}, SteadyClock::now() + 60s); }, 2,
                 [t = std::move(wtx2)]() mutable { auto gone = std::move(t); });

    // A task that ends.
    Task task = spawn_task("short", [] { std::this_thread::sleep_for(20ms); });
    EXPECT_EQ(wait_any(WaitOrder::Fixed, {never, task}, SteadyClock::now() + 60s), 1u);
    EXPECT_TRUE(task.is_finished());
}

TEST(WaitAny, IntervalBranchSleepsUntilTheTickIsDue) {
    // Taken before the interval exists, so a pause of this thread cannot shrink the measured wait.
    auto start = SteadyClock::now();
    Interval iv(30ms);
    ASSERT_TRUE(iv.try_tick());
    CancellationToken never;
    EXPECT_EQ(wait_any(WaitOrder::Random, {never, iv}), 1u);
    EXPECT_GE(SteadyClock::now() - start, 25ms);
    EXPECT_TRUE(iv.try_tick());
}

TEST(WaitAny, BlockedWaitDoesNotSpin) {
    CancellationToken never;
    auto [tx, rx] = channel<int>(1);
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    EXPECT_EQ(wait_any(WaitOrder::Random, {never, rx}, SteadyClock::now() + 200ms), kWaitDeadline);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    const double cpu_ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    EXPECT_LT(cpu_ms, 50.0);
}

// A time on an injected clock: ready once the clock is moved to it, the wait woken by the move
// (the hour the clock still lacks is never slept); on the steady clock, a plain sleep.
TEST(WaitAny, ATimeOnAManualClockIsReachedWhenTheClockIsMoved) {
    ManualClock clock;
    const TimeSource source = clock.source();
    const TimePoint due = clock.now() + 1h;
    CancellationToken never;
    EXPECT_EQ(wait_any(WaitOrder::Fixed, {never, at_time(source, due)}, SteadyClock::now()), kWaitDeadline);
    expect_woken([&] { return wait_any(WaitOrder::Fixed, {never, at_time(source, due)}, SteadyClock::now() + 60s); },
                 1, [clock]() mutable { clock.advance(1h); });
    EXPECT_EQ(wait_any(WaitOrder::Fixed, {never, at_time(TimeSource{}, SteadyClock::now() + 5ms)}), 1u);
}

#include "dravlin/service/tasks/waits.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "dravlin/runtime/task.hpp"

using namespace dravlin;
using namespace dravlin::service;
using namespace std::chrono_literals;

TEST(Waits, IntervalOrCancelConsumesTheTickAndWakesOnTheCancel) {
    runtime::CancellationToken stop;
    runtime::Interval iv(1h);
    EXPECT_EQ(select_interval_or_cancel(iv, stop), IntervalOrCancel::Tick);  // first tick at once
    EXPECT_FALSE(iv.is_due());
    std::thread t([stop] {
        std::this_thread::sleep_for(10ms);
        stop.cancel();
    });
    EXPECT_EQ(select_interval_or_cancel(iv, stop), IntervalOrCancel::Cancelled);
    t.join();
}

TEST(Waits, RandomWaitsPickBothReadyBranchesOverManyTries) {
    std::set<IntervalOrCancel> seen_cancel;
    runtime::CancellationToken cancelled;
    cancelled.cancel();
    for (int i = 0; i < 200; ++i) {
        runtime::Interval iv(1h);
        seen_cancel.insert(select_interval_or_cancel(iv, cancelled));
    }
    EXPECT_EQ(seen_cancel.size(), 2u);
}

TEST(Waits, TheCancelWinsOnlySometimesAgainstAReadyQueueItem) {
    // "Either branch may win" when the queue has an item at the moment the token is cancelled.
    std::set<ConfigEventOrCancel> seen;
    runtime::CancellationToken cancelled;
    cancelled.cancel();
    for (int i = 0; i < 200; ++i) {
        auto [etx, erx] = runtime::channel<int>(100);
        etx.send(1);
        seen.insert(select_config_event_or_cancel(erx, cancelled, 1h).kind);
    }
    EXPECT_EQ(seen, (std::set<ConfigEventOrCancel>{ConfigEventOrCancel::Event, ConfigEventOrCancel::Cancelled}));
}

TEST(Waits, ConfigOrCancelReportsChangeCloseAndCancel) {
    runtime::CancellationToken stop;
    auto [cfg_tx, cfg_rx] = runtime::watch_channel<std::string>("initial");
    cfg_tx.send("second");
    auto changed = select_config_or_cancel(cfg_rx, stop);
    EXPECT_EQ(changed, ConfigOrCancel::ConfigChanged);
    EXPECT_EQ(changed.config, "second");
    { auto gone = std::move(cfg_tx); }
    EXPECT_EQ(select_config_or_cancel(cfg_rx, stop), ConfigOrCancel::ConfigClosed);

    auto [cfg_tx2, cfg_rx2] = runtime::watch_channel<std::string>("x");
    stop.cancel();
    EXPECT_EQ(select_config_or_cancel(cfg_rx2, stop), ConfigOrCancel::Cancelled);
}

// The configuration loops: a flood of changes while one loop handles what its wait hands back.
// No configuration is handled twice (in the reloader a second handling would save the same file
// again and back up the file just written instead of the previous one), and the last is handled.
TEST(Waits, ConfigOrCancelHandsBackEachConfigurationOnceUnderASendFlood) {
    constexpr int kSends = 100'000;
    runtime::CancellationToken never;
    auto [cfg_tx, cfg_rx] = runtime::watch_channel<int>(0);
    std::thread sender([tx = std::move(cfg_tx)]() mutable {
        for (int i = 1; i <= kSends; ++i) tx.send(i);
    });
    int last = 0;
    int repeats = 0;
    for (;;) {
        auto w = select_config_or_cancel(cfg_rx, never);
        if (w == ConfigOrCancel::ConfigClosed) break;
        ASSERT_EQ(w, ConfigOrCancel::ConfigChanged);
        if (*w.config <= last) ++repeats;
        last = *w.config;
    }
    sender.join();
    EXPECT_EQ(repeats, 0);
    EXPECT_EQ(last, kSends);
}

TEST(Waits, ConfigEventQuietTimerIsMadeAfreshForEachWait) {
    runtime::CancellationToken never;
    auto [tx, rx] = runtime::channel<int>(100);
    // Each wait gives the full quiet period from its own start: a timer kept from an earlier
    // wait would already be due and end the later waits at once.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto start = runtime::SteadyClock::now();
        EXPECT_EQ(select_config_event_or_cancel(rx, never, 30ms).kind, ConfigEventOrCancel::Quiet);
        EXPECT_GE(runtime::SteadyClock::now() - start, 30ms);
    }
    tx.send(4);
    auto w = select_config_event_or_cancel(rx, never, 30ms);
    ASSERT_EQ(w.kind, ConfigEventOrCancel::Event);
    EXPECT_EQ(*w.event, 4);
    { auto gone = std::move(tx); }
    EXPECT_EQ(select_config_event_or_cancel(rx, never, 1h).kind, ConfigEventOrCancel::EventsClosed);
    EXPECT_EQ(kConfigQuietPeriod, 500ms);
}

TEST(Waits, WatcherOrCancel) {
    runtime::CancellationToken stop;
    runtime::Task run = runtime::spawn_task("folder-watcher", [] { std::this_thread::sleep_for(10ms); });
    EXPECT_EQ(select_watcher_or_cancel(run, stop), WatcherOrCancel::WatcherFinished);

    runtime::CancellationToken never;
    runtime::Task forever = runtime::spawn_task("folder-watcher", [never] { never.wait(); });
    auto child = stop.child();
    std::thread t([stop] {
        std::this_thread::sleep_for(10ms);
        stop.cancel();
    });
    EXPECT_EQ(select_watcher_or_cancel(forever, child), WatcherOrCancel::Cancelled);
    t.join();
    never.cancel();
    forever.join();
}

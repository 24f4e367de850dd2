#include "dravlin/service/tasks/waits.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "dravlin/runtime/task.hpp"

using namespace dravlin;
using namespace dravlin::service;
using namespace std::chrono_literals;

TEST(Waits, IntervalOrShutdownConsumesTheTickAndTheChange) {
    auto [tx, rx] = runtime::watch_channel<bool>(false);
    runtime::Interval iv(1h);
    EXPECT_EQ(select_interval_or_shutdown(iv, rx), IntervalOrShutdown::Tick);  // first tick at once
    EXPECT_FALSE(iv.is_due());
    std::thread t([tx = tx]() mutable {
        std::this_thread::sleep_for(10ms);
        tx.send(true);
    });
    EXPECT_EQ(select_interval_or_shutdown(iv, rx), IntervalOrShutdown::Shutdown);
    t.join();
    EXPECT_FALSE(rx.has_changed());
}

TEST(Waits, RandomWaitsPickBothReadyBranchesOverManyTries) {
    std::set<IntervalOrShutdown> seen;
    std::set<IntervalOrCancel> seen_cancel;
    runtime::CancellationToken cancelled;
    cancelled.cancel();
    for (int i = 0; i < 200; ++i) {
        auto [tx, rx] = runtime::watch_channel<bool>(false);
        tx.send(true);
        runtime::Interval iv(1h);
        seen.insert(select_interval_or_shutdown(iv, rx));
        runtime::Interval iv2(1h);
        seen_cancel.insert(select_interval_or_cancel(iv2, cancelled));
    }
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen_cancel.size(), 2u);
}

TEST(Waits, ShutdownWinsOnlySometimesAgainstAReadyQueueItem) {
    // "Either branch may win" when the queue has an item at the moment shutdown is published.
    std::set<ConfigEventOrShutdown> seen;
    for (int i = 0; i < 200; ++i) {
        auto [tx, rx] = runtime::watch_channel<bool>(false);
        auto [etx, erx] = runtime::channel<int>(100);
        etx.send(1);
        tx.send(true);
        seen.insert(select_config_event_or_shutdown(erx, rx, 1h).kind);
    }
    EXPECT_EQ(seen, (std::set<ConfigEventOrShutdown>{ConfigEventOrShutdown::Event, ConfigEventOrShutdown::Shutdown}));
}

TEST(Waits, SyncOrStopAlwaysPrefersTheStopChannel) {
    for (int i = 0; i < 200; ++i) {
        auto [stop_tx, stop_rx] = runtime::watch_channel<bool>(false);
        auto [other_tx, other_rx] = runtime::watch_channel<int>(0);
        other_tx.send(1);
        stop_tx.send(true);
        auto first = select_sync_or_stop(stop_rx, other_rx);
        ASSERT_EQ(first, SyncOrStop::StopChanged);
        ASSERT_EQ(first.stop, true);
        auto second = select_sync_or_stop(stop_rx, other_rx);
        ASSERT_EQ(second, SyncOrStop::OtherChanged);
        ASSERT_EQ(second.other, 1);
    }
    auto [stop_tx, stop_rx] = runtime::watch_channel<bool>(false);
    auto [other_tx, other_rx] = runtime::watch_channel<int>(0);
    { auto gone = std::move(other_tx); }
    EXPECT_EQ(select_sync_or_stop(stop_rx, other_rx), SyncOrStop::OtherClosed);
    { auto gone = std::move(stop_tx); }
    EXPECT_EQ(select_sync_or_stop(stop_rx, other_rx), SyncOrStop::StopClosed);
}

TEST(Waits, ConfigOrShutdownReportsChangeCloseAndShutdown) {
    auto [sd_tx, sd_rx] = runtime::watch_channel<bool>(false);
    auto [cfg_tx, cfg_rx] = runtime::watch_channel<std::string>("initial");
    cfg_tx.send("second");
    auto changed = select_config_or_shutdown(cfg_rx, sd_rx);
    EXPECT_EQ(changed, ConfigOrShutdown::ConfigChanged);
    EXPECT_EQ(changed.config, "second");
    { auto gone = std::move(cfg_tx); }
    EXPECT_EQ(select_config_or_shutdown(cfg_rx, sd_rx), ConfigOrShutdown::ConfigClosed);

    auto [cfg_tx2, cfg_rx2] = runtime::watch_channel<std::string>("x");
    { auto gone = std::move(sd_tx); }  // a closed shutdown channel also means stop
    EXPECT_EQ(select_config_or_shutdown(cfg_rx2, sd_rx), ConfigOrShutdown::Shutdown);
}

// The configuration loops: a flood of changes while one loop handles what its wait hands back.
// No configuration is handled twice (in the reloader a second handling would save the same file
// again and back up the file just written instead of the previous one), and the last is handled.
TEST(Waits, ConfigOrShutdownHandsBackEachConfigurationOnceUnderASendFlood) {
    constexpr int kSends = 100'000;
    auto [sd_tx, sd_rx] = runtime::watch_channel<bool>(false);
    auto [cfg_tx, cfg_rx] = runtime::watch_channel<int>(0);
    std::thread sender([tx = std::move(cfg_tx)]() mutable {
        for (int i = 1; i <= kSends; ++i) tx.send(i);
    });
    int last = 0;
    int repeats = 0;
    for (;;) {
        auto w = select_config_or_shutdown(cfg_rx, sd_rx);
        if (w == ConfigOrShutdown::ConfigClosed) break;
        ASSERT_EQ(w, ConfigOrShutdown::ConfigChanged);
        if (*w.config <= last) ++repeats;
        last = *w.config;
    }
    sender.join();
    EXPECT_EQ(repeats, 0);
    EXPECT_EQ(last, kSends);
}

TEST(Waits, ScpFileOrCancelHandsOverFilesInOrderThenReportsClosing) {
    runtime::CancellationToken cancel;
    auto [tx, rx] = runtime::channel<std::string>(100);
    tx.send("/staging/a.dcm");
    tx.send("/staging/b.dcm");
    auto w = select_scp_file_or_cancel(rx, cancel);
    ASSERT_EQ(w.kind, ScpFileOrCancel::File);
    EXPECT_EQ(*w.file, "/staging/a.dcm");
    EXPECT_EQ(*select_scp_file_or_cancel(rx, cancel).file, "/staging/b.dcm");
    { auto gone = std::move(tx); }
    EXPECT_EQ(select_scp_file_or_cancel(rx, cancel).kind, ScpFileOrCancel::QueueClosed);

    auto [tx2, rx2] = runtime::channel<std::string>(1);
    std::thread t([cancel] {
        std::this_thread::sleep_for(10ms);
        cancel.cancel();
    });
    EXPECT_EQ(select_scp_file_or_cancel(rx2, cancel).kind, ScpFileOrCancel::Cancelled);
    t.join();
}

TEST(Waits, ConfigEventQuietTimerIsMadeAfreshForEachWait) {
    auto [sd_tx, sd_rx] = runtime::watch_channel<bool>(false);
    auto [tx, rx] = runtime::channel<int>(100);
    // Each wait gives the full quiet period from its own start: a timer kept from an earlier
    // wait would already be due and end the later waits at once.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto start = runtime::SteadyClock::now();
        EXPECT_EQ(select_config_event_or_shutdown(rx, sd_rx, 30ms).kind, ConfigEventOrShutdown::Quiet);
        EXPECT_GE(runtime::SteadyClock::now() - start, 30ms);
    }
    tx.send(4);
    auto w = select_config_event_or_shutdown(rx, sd_rx, 30ms);
    ASSERT_EQ(w.kind, ConfigEventOrShutdown::Event);
    EXPECT_EQ(*w.event, 4);
    { auto gone = std::move(tx); }
    EXPECT_EQ(select_config_event_or_shutdown(rx, sd_rx, 1h).kind, ConfigEventOrShutdown::EventsClosed);
    EXPECT_EQ(kConfigQuietPeriod, 500ms);
}

TEST(Waits, WatcherOrCancel) {
    runtime::CancellationToken cancel;
    runtime::Task run = runtime::spawn_task("folder-watcher", [] { std::this_thread::sleep_for(10ms); });
    EXPECT_EQ(select_watcher_or_cancel(run, cancel), WatcherOrCancel::WatcherFinished);

    runtime::CancellationToken never;
    runtime::Task forever = runtime::spawn_task("folder-watcher", [never] { never.wait(); });
    auto child = cancel.child();
    std::thread t([cancel] {
        std::this_thread::sleep_for(10ms);
        cancel.cancel();
    });
    EXPECT_EQ(select_watcher_or_cancel(forever, child), WatcherOrCancel::Cancelled);
    t.join();
    never.cancel();
    forever.join();
}

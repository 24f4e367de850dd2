#include "dravlin/runtime/watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace dravlin::runtime;
using namespace std::chrono_literals;

TEST(Watch, SeededValueIsSeenOnce) {
    auto [tx, rx] = watch_channel<std::string>("first");
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.borrow(), "first");
    EXPECT_EQ(rx.try_changed(), std::nullopt);
    EXPECT_EQ(rx.changed_until(SteadyClock::now() + 5ms), WatchResult::TimedOut);

    ASSERT_TRUE(tx.send("second"));
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.changed(), WatchResult::Changed);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.borrow(), "second");

    // Receivers see only the latest value: two sends make one change.
    tx.send("third");
    tx.send("fourth");
    EXPECT_EQ(rx.borrow_and_update(), "fourth");
    EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ClonesStartAtTheSameSeenVersionAndSubscribersSeeTheCurrentValue) {
    auto [tx, rx] = watch_channel<int>(0);
    tx.send(1);
    auto clone = rx;  // has not seen 1 either
    EXPECT_TRUE(clone.has_changed());
    EXPECT_EQ(clone.changed(), WatchResult::Changed);
    EXPECT_TRUE(rx.has_changed());  // independent from the clone

    auto sub = tx.subscribe();  // has seen 1
    EXPECT_FALSE(sub.has_changed());
    EXPECT_EQ(sub.borrow(), 1);
    EXPECT_EQ(tx.receiver_count(), 3u);
}

TEST(Watch, ClosedWhenTheLastSenderGoes) {
    auto [tx, rx] = watch_channel<int>(0);
    {
        auto tx2 = tx;
        tx2.send(5);
        tx = std::move(tx2);  // the original end goes away, the channel stays open
    }
    EXPECT_FALSE(rx.is_closed());
    // A pending change is still reported before the close.
    std::thread dropper([t = std::move(tx)]() mutable {
        std::this_thread::sleep_for(10ms);
        { auto gone = std::move(t); }
    });
    EXPECT_EQ(rx.changed(), WatchResult::Changed);
    EXPECT_EQ(rx.borrow(), 5);
    EXPECT_EQ(rx.changed(), WatchResult::Closed);  // woken by the drop
    dropper.join();
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.try_changed(), WatchResult::Closed);
}

TEST(Watch, SendFailsWithoutReceiversButSendReplaceStores) {
    auto [tx, rx] = watch_channel<int>(1);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(tx.borrow(), 1);  // not stored
    EXPECT_EQ(tx.send_replace(3), 1);
    EXPECT_EQ(tx.borrow(), 3);
    auto late = tx.subscribe();
    EXPECT_EQ(late.borrow(), 3);
    EXPECT_FALSE(late.has_changed());
    EXPECT_TRUE(tx.send(4));
}

TEST(Watch, ChangedWakesABlockedReceiverAndHonoursAToken) {
    auto [tx, rx] = watch_channel<bool>(false);
    std::thread sender([&, tx = tx] {
        std::this_thread::sleep_for(10ms);
        auto copy = tx;
        copy.send(true);
    });
    EXPECT_EQ(rx.changed(), WatchResult::Changed);
    EXPECT_TRUE(rx.borrow());
    sender.join();

    CancellationToken stop;
    stop.cancel();
    EXPECT_EQ(rx.changed(stop), WatchResult::TimedOut);
}

#include "dravlin/runtime/watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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

TEST(Watch, OneStepFormsHandBackTheVersionTheyMarkSeen) {
    auto [tx, rx] = watch_channel<std::string>("seed");
    EXPECT_EQ(rx.try_changed_value(), std::nullopt);
    EXPECT_EQ(rx.changed_value_until(SteadyClock::now() + 5ms).result, WatchResult::TimedOut);

    tx.send("a");
    tx.send("b");
    auto u = rx.try_changed_value();
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->result, WatchResult::Changed);
    EXPECT_EQ(u->value, "b");
    EXPECT_EQ(rx.try_changed_value(), std::nullopt);

    CancellationToken stop;
    stop.cancel();
    EXPECT_EQ(rx.changed_value(stop).result, WatchResult::TimedOut);

    tx.send("c");
    { auto gone = std::move(tx); }
    u = rx.changed_value();  // the last value still comes before the close
    EXPECT_EQ(u->value, "c");
    auto closed = rx.changed_value();
    EXPECT_EQ(closed.result, WatchResult::Closed);
    EXPECT_EQ(closed.value, std::nullopt);
}

// The version counts the values stored; a receiver's seen version is the one it last marked.
TEST(Watch, VersionsCountTheValuesStoredAndWhatAReceiverMarkedSeen) {
    auto [tx, rx] = watch_channel<int>(0);
    EXPECT_EQ(tx.version(), 0u);
    EXPECT_EQ(rx.seen_version(), 0u);
    tx.send(1);
    tx.send(1);  // the same value again is another version
    EXPECT_EQ(tx.version(), 2u);
    EXPECT_EQ(rx.seen_version(), 0u);
    EXPECT_EQ(rx.try_changed_value()->value, 1);
    EXPECT_EQ(rx.seen_version(), 2u);
    EXPECT_EQ(tx.subscribe().seen_version(), 2u);

    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(3));  // stored nothing
    EXPECT_EQ(tx.version(), 2u);
}

// A consumer handles what it is woken for while a sender publishes as fast as it can. Reading
// the value in the step that marks it seen, no value is ever handled twice and the last one is
// always handled; a wait followed by a separate read repeats values here many times.
TEST(Watch, UnderASendFloodEveryHandledValueIsNewAndTheLastIsHandled) {
    constexpr int kSends = 200'000;
    auto [tx, rx] = watch_channel<int>(0);
    std::thread sender([tx = std::move(tx)]() mutable {
        for (int i = 1; i <= kSends; ++i) tx.send(i);
    });  // the sender goes with the thread: the consumer then sees the close
    int last = 0;
    int handled = 0;
    std::vector<int> repeated;
    for (;;) {
        auto u = rx.changed_value();
        if (u.result == WatchResult::Closed) break;
        ASSERT_EQ(u.result, WatchResult::Changed);
        if (*u.value <= last) repeated.push_back(*u.value);
        last = *u.value;
        ++handled;
    }
    sender.join();
    EXPECT_TRUE(repeated.empty()) << repeated.size() << " values handled again, first " << repeated.front();
    EXPECT_EQ(last, kSends);
    EXPECT_GE(handled, 1);
}

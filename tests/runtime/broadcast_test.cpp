/*
 * Tests for the broadcast channel from broadcast_channel: every receiver gets each value sent
 * after it subscribed, send returns how many receivers were reached, a receiver left behind is
 * told how many values it missed, and receivers see Closed once the last sender has gone.
 */
#include "dravlin/runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace dravlin::runtime;
using namespace std::chrono_literals;
using Kind = BroadcastRecv<int>::Kind;

TEST(Broadcast, EveryReceiverSeesEveryValue) {
    auto [tx, rx1] = broadcast_channel<int>(4);
    auto rx2 = tx.subscribe();
    EXPECT_EQ(tx.send(1), 2u);
    EXPECT_EQ(tx.send(2), 2u);
    for (auto* rx : {&rx1, &rx2}) {
        EXPECT_EQ(*rx->recv().value, 1);
        EXPECT_EQ(*rx->recv().value, 2);
        EXPECT_EQ(rx->try_recv().kind, Kind::Empty);
    }
    auto late = tx.subscribe();  // sees only later values
    tx.send(3);
    EXPECT_EQ(*late.recv().value, 3);
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissed) {
    auto [tx, rx] = broadcast_channel<int>(2);
    // With a capacity of 2, five sends overwrite values 1 to 3, so missed is 5 - 2 = 3 and reading
    // resumes at 4.
    for (int i = 1; i <= 5; ++i) tx.send(i);
    auto r = rx.recv();
    EXPECT_EQ(r.kind, Kind::Lagged);
    EXPECT_EQ(r.missed, 3u);
    EXPECT_EQ(*rx.recv().value, 4);
    EXPECT_EQ(*rx.recv().value, 5);
    EXPECT_EQ(rx.recv_timeout(5ms).kind, Kind::Empty);
}

TEST(Broadcast, SendFailsWithoutReceiversAndClosesAfterTheLastSender) {
    auto [tx, rx] = broadcast_channel<int>(2);
    {
        auto gone = std::move(rx);
    }
    // With no receiver alive, send reaches none and returns 0.
    EXPECT_EQ(tx.send(1), 0u);
    auto rx2 = tx.subscribe();
    EXPECT_EQ(rx2.try_recv().kind, Kind::Empty);  // the failed value was not kept
    tx.send(2);
    // The sender is dropped on another thread after a pause, so the second recv must block until
    // that drop wakes it.
    std::thread dropper([t = std::move(tx)]() mutable {
        std::this_thread::sleep_for(10ms);
        auto gone = std::move(t);
    });
    EXPECT_EQ(*rx2.recv().value, 2);
    EXPECT_EQ(rx2.recv().kind, Kind::Closed);
    dropper.join();
}

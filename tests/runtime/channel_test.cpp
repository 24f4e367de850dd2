/*
 * Tests for the bounded channel. The send forms (plain, try, timeout and token) report a
 * SendResult, and recv gives an optional while its try, timeout and token forms give a status with
 * the value. Copied senders share one queue, and with_room makes a sender that treats the queue as
 * full at a lower length. The receiver sees Closed only after the last sender has gone and the
 * buffered items are drained. Senders see Closed once the receiver is dropped or closed.
 */
#include "dravlin/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using namespace dravlin::runtime;
using namespace std::chrono_literals;

TEST(Channel, FullTimeoutAndTryForms) {
    auto [tx, rx] = channel<int>(2);
    EXPECT_EQ(tx.try_send(1), SendResult::Ok);
    EXPECT_EQ(tx.send_timeout(2, 1ms), SendResult::Ok);
    EXPECT_EQ(tx.try_send(3), SendResult::Full);
    auto start = SteadyClock::now();
    // A send_timeout on a full queue waits out its whole timeout before reporting Full, so at
    // least 20ms must pass.
    EXPECT_EQ(tx.send_timeout(3, 20ms), SendResult::Full);
    EXPECT_GE(SteadyClock::now() - start, 20ms);
    EXPECT_EQ(rx.len(), 2u);

    auto r = rx.try_recv();
    ASSERT_EQ(r.status, RecvStatus::Item);
    EXPECT_EQ(*r.value, 1);
    EXPECT_EQ(tx.try_send(3), SendResult::Ok);
    EXPECT_EQ(*rx.recv(), 2);
    EXPECT_EQ(*rx.recv(), 3);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
    EXPECT_EQ(rx.recv_timeout(10ms).status, RecvStatus::Empty);

    CancellationToken stop;
    stop.cancel();
    EXPECT_EQ(rx.recv(stop).status, RecvStatus::Empty);
    tx.send(4);
    tx.send(5);
    // The queue of 2 already holds 4 and 5, so a send with a cancelled token reports Cancelled
    // instead of blocking.
    EXPECT_EQ(tx.send(6, stop), SendResult::Cancelled);
    EXPECT_THROW(channel<int>(0), std::invalid_argument);
}

TEST(Channel, BlockedSenderResumesWhenRoomIsMade) {
    auto [tx, rx] = channel<int>(1);
    tx.send(1);
    std::thread producer([tx = tx]() mutable { EXPECT_TRUE(tx.send(2)); });
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(*rx.recv(), 1);
    EXPECT_EQ(*rx.recv(), 2);
    producer.join();
}

// A sender with less room finds the queue full at its room, in every form of send and in a wait;
// the places above it stay for the senders with more room, and it goes on once the queue is below
// its room again. A room is never larger than the sender's own.
TEST(Channel, ASenderWithLessRoomLeavesThePlacesAboveItToTheOthers) {
    auto [tx, rx] = channel<int>(3);
    // narrow counts the queue as full once it holds one item, while tx keeps the full capacity of
    // 3.
    Sender<int> narrow = tx.with_room(1);
    const auto has_room = [](const Sender<int>& s) {
        // A deadline of now makes wait_any poll: a result of 0 means the sender can send without
        // waiting.
        return wait_any(WaitOrder::Fixed, {WaitSource(s)}, SteadyClock::now()) == 0;
    };
    EXPECT_EQ(narrow.try_send(1), SendResult::Ok);
    EXPECT_EQ(narrow.try_send(2), SendResult::Full);
    EXPECT_EQ(narrow.send_timeout(2, 1ms), SendResult::Full);
    EXPECT_FALSE(has_room(narrow));
    CancellationToken stop;
    stop.cancel();
    EXPECT_EQ(narrow.send(2, stop), SendResult::Cancelled);
    EXPECT_TRUE(has_room(tx));
    EXPECT_EQ(tx.try_send(10), SendResult::Ok);
    EXPECT_TRUE(tx.send(11));
    EXPECT_EQ(tx.try_send(12), SendResult::Full);
    Sender<int> copy = narrow;  // a copy keeps the room
    EXPECT_EQ(copy.try_send(2), SendResult::Full);

    EXPECT_EQ(*rx.recv(), 1);
    // The queue still holds 10 and 11, two items, which is above narrow's room of 1.
    EXPECT_FALSE(has_room(narrow));  // two items still: above its room
    EXPECT_EQ(*rx.recv(), 10);
    EXPECT_FALSE(has_room(narrow));
    // The producer blocks until the receiver takes 11 and the queue is empty again.
    std::thread producer([n = narrow]() mutable { EXPECT_TRUE(n.send(2)); });
    EXPECT_EQ(*rx.recv(), 11);
    EXPECT_EQ(*rx.recv(), 2);
    producer.join();

    EXPECT_THROW((void)tx.with_room(0), std::invalid_argument);
    // Asking for 3 from narrow still gives a room of 1, so after narrow sends 3 the queue counts
    // as full for wider.
    Sender<int> wider = narrow.with_room(3);
    EXPECT_TRUE(narrow.send(3));
    EXPECT_EQ(wider.try_send(4), SendResult::Full);
    // tx's room is the capacity of 3, and with_room(4) is held to it. With one item queued, two
    // more fit and the third is Full.
    EXPECT_EQ(tx.with_room(4).try_send(4), SendResult::Ok);
    EXPECT_EQ(tx.with_room(4).try_send(5), SendResult::Ok);
    EXPECT_EQ(tx.with_room(4).try_send(6), SendResult::Full);
}

TEST(Channel, ClosedForTheReceiverWhenTheLastSenderGoesAfterTheBufferedItems) {
    auto [tx, rx] = channel<std::unique_ptr<int>>(4);
    auto tx2 = tx;
    tx.send(std::make_unique<int>(1));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Item);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);  // tx2 still alive
    std::thread dropper([t = std::move(tx2)]() mutable {
        std::this_thread::sleep_for(10ms);
        t.send(std::make_unique<int>(2));
        { auto gone = std::move(t); }
    });
    auto item = rx.recv();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(**item, 2);
    // recv returns nullopt only once the queue is empty and the last sender has been dropped.
    EXPECT_EQ(rx.recv(), std::nullopt);  // woken by the last drop
    dropper.join();
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneOrClosed) {
    {
        auto [tx, rx] = channel<int>(1);
        tx.send(1);
        // This copy is blocked on a full queue. Dropping the receiver wakes it, and send returns
        // false.
        std::thread waiting_sender([tx = tx]() mutable { EXPECT_FALSE(tx.send(2)); });  // blocked on full
        std::this_thread::sleep_for(10ms);
        { auto gone = std::move(rx); }
        waiting_sender.join();
        EXPECT_TRUE(tx.is_closed());
        EXPECT_EQ(tx.try_send(3), SendResult::Closed);
    }
    {
        auto [tx, rx] = channel<int>(2);
        tx.send(1);
        rx.close();
        EXPECT_EQ(tx.try_send(2), SendResult::Closed);
        EXPECT_EQ(*rx.recv(), 1);  // buffered items still come out
        EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
    }
}

TEST(Channel, ManyProducersLoseNothing) {
    auto [tx, rx] = channel<int>(3);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([tx = tx, p]() mutable {
            for (int i = 0; i < 250; ++i) ASSERT_TRUE(tx.send(p * 1000 + i));
        });
    }
    { auto gone = std::move(tx); }
    std::vector<int> last(4, -1);
    int n = 0;
    while (auto v = rx.recv()) {
        // Each value encodes producer and index: for example, 2005 is producer 2, item 5.
        int p = *v / 1000, i = *v % 1000;
        EXPECT_EQ(i, last[p] + 1);  // each producer's order is kept
        last[p] = i;
        ++n;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(n, 1000);
}

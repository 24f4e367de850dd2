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
    EXPECT_EQ(rx.recv(), std::nullopt);  // woken by the last drop
    dropper.join();
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneOrClosed) {
    {
        auto [tx, rx] = channel<int>(1);
        tx.send(1);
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
        int p = *v / 1000, i = *v % 1000;
        EXPECT_EQ(i, last[p] + 1);  // each producer's order is kept
        last[p] = i;
        ++n;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(n, 1000);
}

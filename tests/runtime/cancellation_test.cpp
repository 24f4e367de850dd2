#include "dravlin/runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

using namespace dravlin::runtime;
using namespace std::chrono_literals;

TEST(CancellationToken, ParentCancelsDescendantsButNotTheReverse) {
    CancellationToken root;
    auto a = root.child();
    auto b = root.child();
    auto a1 = a.child();

    a.cancel();
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_TRUE(a1.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(b.is_cancelled());

    root.cancel();
    EXPECT_TRUE(b.is_cancelled());
    // A child made from a cancelled token starts cancelled.
    EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancellationToken, DroppingAChildCancelsNothing) {
    CancellationToken root;
    { auto c = root.child(); }
    auto kept = root.child();
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(kept.is_cancelled());
    root.cancel();
    EXPECT_TRUE(kept.is_cancelled());
}

TEST(CancellationToken, RootReachesGrandchildrenWhoseParentHandleIsGone) {
    CancellationToken root;
    std::optional<CancellationToken> mid = root.child();
    CancellationToken leaf = mid->child();
    mid.reset();
    root.cancel();
    EXPECT_TRUE(leaf.is_cancelled());
}

TEST(CancellationToken, CopiesShareTheFlag) {
    CancellationToken t;
    CancellationToken copy = t;
    copy.cancel();
    EXPECT_TRUE(t.is_cancelled());
    EXPECT_TRUE(t.same_as(copy));
}

TEST(CancellationToken, WaitForIsACancellableSleep) {
    CancellationToken root;
    auto child = root.child();
    EXPECT_FALSE(child.wait_for(10ms));  // runs out

    auto start = SteadyClock::now();
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        root.cancel();  // reaches the grandchild's waiter through the tree
    });
    // A wake-up that is lost shows as a wait that lasts its whole minute.
    EXPECT_TRUE(child.child().wait_for(60s));
    EXPECT_LT(SteadyClock::now() - start, 30s);
    canceller.join();
    EXPECT_TRUE(child.wait_for(0ms));
}

// A call for the stop: made once when the token or an ancestor is cancelled, at once for a token
// already cancelled, never once its handle is dropped.
TEST(CancellationToken, OnCancelCallsOnceWhileItsHandleLives) {
    CancellationToken root;
    auto child = root.child();
    int kept = 0, dropped = 0, late = 0;
    auto kept_call = child.on_cancel([&] { ++kept; });
    { auto dropped_call = child.on_cancel([&] { ++dropped; }); }
    root.cancel();
    child.cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
    auto late_call = child.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

// Dropping the handle while the cancelling thread makes the call returns only once the call has
// ended: what the call uses may go as soon as the handle has.
TEST(CancellationToken, DroppingAnOnCancelHandleWaitsForTheCallUnderWay) {
    CancellationToken token;
    std::atomic<bool> entered{false}, release{false}, ended{false};
    auto call = std::make_unique<CancellationToken::OnCancel>(token.on_cancel([&] {
        entered = true;
        while (!release) std::this_thread::sleep_for(1ms);
        ended = true;
    }));
    std::thread canceller([&] { token.cancel(); });
    while (!entered) std::this_thread::sleep_for(1ms);
    std::atomic<bool> ended_when_dropped{false};
    std::thread dropper([&] {
        call.reset();
        ended_when_dropped = ended.load();
    });
    std::this_thread::sleep_for(50ms);
    release = true;
    dropper.join();
    canceller.join();
    EXPECT_TRUE(ended_when_dropped);
}

TEST(CancelOnDrop, CancelsUnlessDisarmed) {
    CancellationToken a, b;
    { CancelOnDrop g(a); }
    {
        CancelOnDrop g(b);
        g.disarm();
    }
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_FALSE(b.is_cancelled());
}

#include "dravlin/runtime/cancellation.hpp"

#include <gtest/gtest.h>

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

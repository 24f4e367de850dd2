/*
 * Tests spawn_task and Task: a body runs on a named thread, and its shared flag is set only when
 * the body returns. It covers join and join_until reporting Finished, Panicked, TimedOut or
 * Cancelled with their error text, and detaching when a running Task is destroyed. It also covers
 * a thread that cannot be started and the signal mask new threads get. Several bodies wait on a
 * CancellationToken so the test decides when they end.
 */
#include "dravlin/runtime/task.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "../thread_start_failure.hpp"
#include "eventually.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/thread.hpp"

using namespace dravlin::runtime;
using namespace std::chrono_literals;

TEST(Task, ReturningBodySetsTheFlagAndFinishes) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::string thread_name;
    Task t = spawn_task(
        "config-file-watcher",
        [&] {
            char buf[32] = {};
            // Reads the name the running thread was given into a zeroed buffer and copies it out,
            // so it can be compared after join.
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            thread_name = buf;
        },
        flag);
    EXPECT_EQ(t.name(), "config-file-watcher");
    auto out = t.join();
    EXPECT_EQ(out.status, JoinStatus::Finished);
    EXPECT_TRUE(out.error.empty());
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(thread_name, "config-file-wat");  // the kernel's 15-byte limit
    EXPECT_TRUE(t.is_finished());
}

TEST(Task, ThrowingBodyLeavesTheFlagFalseAndIsReportedPanicked) {
    struct Case {
        // Each case pairs a body with the error text join must report. A thrown value that is not
        // an exception reports kUnknownPanicText.
        std::function<void()> body;
        std::string text;
    };
    const Case cases[] = {
        {[] { throw std::runtime_error("database is locked"); }, "database is locked"},
        {[] { throw 42; }, kUnknownPanicText},
    };
    for (const auto& c : cases) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        Task t = spawn_task("thrower", c.body, flag);
        // The distant deadline only keeps a hung task from hanging the test; both bodies throw at
        // once.
        auto out = t.join_until(SteadyClock::now() + 60s);
        EXPECT_EQ(out.status, JoinStatus::Panicked);
        EXPECT_EQ(out.error, c.text);
        EXPECT_FALSE(flag->load());
    }
}

TEST(Task, JoinUntilTimesOutWithoutKillingAndCanBeJoinedLater) {
    CancellationToken stop;
    std::atomic<bool> still_ran_after_timeout{false};
    // The body ends only when stop is cancelled, so still_ran_after_timeout shows that the
    // timed-out join did not end it.
    Task t = spawn_task("stubborn", [&] {
        stop.wait();
        still_ran_after_timeout = true;
    });
    auto start = SteadyClock::now();
    EXPECT_EQ(t.join_until(start + 20ms).status, JoinStatus::TimedOut);
    // The timed-out join must have waited the full 20ms, not returned early.
    EXPECT_GE(SteadyClock::now() - start, 20ms);
    EXPECT_FALSE(t.is_finished());
    stop.cancel();
    EXPECT_EQ(t.join_until(SteadyClock::now() + 60s).status, JoinStatus::Finished);
    EXPECT_TRUE(still_ran_after_timeout);
}

TEST(Task, DestroyingARunningTaskDetachesIt) {
    auto stop = std::make_shared<CancellationToken>();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        // The lambda holds its own copy of the token, so cancelling through stop still reaches the
        // body after t is destroyed. The flag is then the only way to see the detached body end.
        Task t = spawn_task("detached", [stop = *stop] { stop.wait(); }, flag);
    }  // must not block or terminate
    stop->cancel();
    EXPECT_TRUE(dravlin::test_support::eventually([&] { return flag->load(); }, 60s, 1ms));

    // A default-constructed Task has no thread: it counts as finished and joins as Finished.
    Task empty;
    EXPECT_TRUE(empty.is_finished());
    EXPECT_EQ(empty.join().status, JoinStatus::Finished);
}

// A thread that cannot be started is a task that has ended: its flag is set (whoever watches the
// flags must not count it as running), it joins at once as Cancelled, and it says why.
TEST(Task, AThreadThatCannotStartEndsTheTaskWithTheReason) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> ran{false};
    Task t;
    {
        // Thread starts fail only while no_threads is alive, so the spawn below cannot create its
        // thread, while later spawns in this test can.
        dravlin::test_support::ThreadStartsFail no_threads;
        t = spawn_task("never-runs", [&] { ran = true; }, flag);
    }
    EXPECT_TRUE(flag->load());
    EXPECT_TRUE(t.is_finished());
    ASSERT_TRUE(t.start_error().has_value());
    EXPECT_EQ(*t.start_error(), "Resource temporarily unavailable (os error 11)");
    auto out = t.join_until(SteadyClock::now() + 1s);
    EXPECT_EQ(out.status, JoinStatus::Cancelled);
    // The join reports the same reason that start_error gives.
    EXPECT_EQ(out.error, *t.start_error());
    EXPECT_FALSE(ran);

    // Outside that scope spawning works again, and a started task has no start error.
    Task started = spawn_task("runs", [] {});
    EXPECT_EQ(started.start_error(), std::nullopt);
    EXPECT_EQ(started.join().status, JoinStatus::Finished);
    EXPECT_EQ(Task().start_error(), std::nullopt);
}

// Only the main thread ever takes SIGINT: threads are born with it blocked, even when their
// creator has it unblocked, and the creator's own mask is left as it was.
TEST(Task, ThreadsStartWithSigintBlockedAndLeaveTheCreatorsMaskAlone) {
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    sigset_t saved;
    // Unblocks SIGINT here first, saving the old mask, so the test shows that new threads block it
    // even when their creator does not.
    pthread_sigmask(SIG_UNBLOCK, &sigint, &saved);

    auto blocked_in_this_thread = [] {
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        return sigismember(&now, SIGINT) == 1;
    };
    std::atomic<bool> in_task{false};
    std::atomic<bool> in_thread{false};
    std::atomic<bool> in_grandchild{true};
    spawn_task("mask", [&] { in_task = blocked_in_this_thread(); }).join();
    // A thread from start_thread is checked as well as one from spawn_task, and each must start
    // with SIGINT blocked.
    std::thread plain = start_thread([&] {
        in_thread = blocked_in_this_thread();
        // A thread started from an already blocked thread stays blocked.
        std::thread([&] { in_grandchild = blocked_in_this_thread(); }).join();
    });
    plain.join();
    EXPECT_TRUE(in_task);
    EXPECT_TRUE(in_thread);
    EXPECT_TRUE(in_grandchild);
    // The creator must still have SIGINT unblocked. The saved mask is then restored, so later
    // tests find this thread's mask as it was.
    EXPECT_FALSE(blocked_in_this_thread());
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

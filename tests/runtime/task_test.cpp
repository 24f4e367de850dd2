#include "dravlin/runtime/task.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "dravlin/runtime/cancellation.hpp"

using namespace dravlin::runtime;
using namespace std::chrono_literals;

TEST(Task, ReturningBodySetsTheFlagAndFinishes) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::string thread_name;
    Task t = spawn_task(
        "config-file-watcher",
        [&] {
            char buf[32] = {};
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
        auto out = t.join_until(SteadyClock::now() + 10s);
        EXPECT_EQ(out.status, JoinStatus::Panicked);
        EXPECT_EQ(out.error, c.text);
        EXPECT_FALSE(flag->load());
    }
}

TEST(Task, JoinUntilTimesOutWithoutKillingAndCanBeJoinedLater) {
    CancellationToken stop;
    std::atomic<bool> still_ran_after_timeout{false};
    Task t = spawn_task("stubborn", [&] {
        stop.wait();
        still_ran_after_timeout = true;
    });
    auto start = SteadyClock::now();
    EXPECT_EQ(t.join_until(start + 20ms).status, JoinStatus::TimedOut);
    EXPECT_GE(SteadyClock::now() - start, 20ms);
    EXPECT_FALSE(t.is_finished());
    stop.cancel();
    EXPECT_EQ(t.join_until(SteadyClock::now() + 10s).status, JoinStatus::Finished);
    EXPECT_TRUE(still_ran_after_timeout);
}

TEST(Task, DestroyingARunningTaskDetachesIt) {
    auto stop = std::make_shared<CancellationToken>();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        Task t = spawn_task("detached", [stop = *stop] { stop.wait(); }, flag);
    }  // must not block or terminate
    stop->cancel();
    for (int i = 0; i < 1000 && !flag->load(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(flag->load());

    Task empty;
    EXPECT_TRUE(empty.is_finished());
    EXPECT_EQ(empty.join().status, JoinStatus::Finished);
}

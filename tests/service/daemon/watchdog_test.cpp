// The watchdog: healthy ticks with the keep-alive, ended and faulted tasks reported alike, and
// the abort that ends it without its shutdown line.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "../../thread_start_failure.hpp"
#include "dravlin/service/daemon/watchdog.hpp"
#include "dravlin/util/log.hpp"
#include "../../support/eventually.hpp"

namespace dravlin::service {
namespace {

using namespace std::chrono_literals;

// Records each notify state string; the mutex is needed because the watchdog thread appends while
// the test thread reads.
struct NotifyLog {
    std::mutex mu;
    std::vector<std::string> states;
    SystemdNotify fn() {
        // The callback captures this, so the NotifyLog must outlive every watchdog given it. It
        // reports 1 for each call.
        return [this](std::string_view s) {
            std::lock_guard lk(mu);
            states.emplace_back(s);
            return 1;
        };
    }
    size_t size() {
        std::lock_guard lk(mu);
        return states.size();
    }
};

// Builds a WatchedTask with its own shared exited and faulted flags, set to the given starting
// values.
WatchedTask task(std::string name, bool exited = false, bool faulted = false) {
    return WatchedTask{std::move(name), std::make_shared<std::atomic<bool>>(exited),
                       std::make_shared<std::atomic<bool>>(faulted)};
}

TEST(Watchdog, HealthyTicksSendKeepAliveAndStopOnToken) {
    util::log::ScopedCapture cap;
    NotifyLog notes;
    runtime::CancellationToken token;
    std::thread t([&] {
        // A 20 ms period, so waiting for three notifications spans at least three ticks.
        run_watchdog({task("a"), task("b")}, token, WatchdogOptions{20ms, notes.fn(), nullptr});
    });
    test_support::eventually([&] { return notes.size() >= 3; });
    token.cancel();
    t.join();

    EXPECT_GE(cap->count("Watchdog: all subsystems healthy"), 3u);
    EXPECT_EQ(cap->count("Watchdog: subsystem has exited unexpectedly"), 0u);
    EXPECT_EQ(cap->count("Watchdog shutting down"), 1u);
    std::lock_guard lk(notes.mu);
    // Every notification, healthy tick or not, carries the keep-alive state.
    for (const auto& s : notes.states) EXPECT_EQ(s, "WATCHDOG=1");
}

TEST(Watchdog, ExitedAndFaultedTasksAreReportedInSpawnOrder) {
    util::log::ScopedCapture cap;
    NotifyLog notes;
    runtime::CancellationToken token;
    // file-validator is faulted and config-file-watcher has exited; the other two look healthy.
    std::vector<WatchedTask> tasks{task("ipc-server"), task("file-validator", false, true), task("series-tracker"),
                                   task("config-file-watcher", true)};
    // With a 1 h period only the first tick runs before cancellation. tasks is captured by
    // reference and must live until the join.
    std::thread t([&] { run_watchdog(tasks, token, WatchdogOptions{1h, notes.fn(), nullptr}); });
    test_support::eventually([&] { return notes.size() >= 1; });
    token.cancel();
    t.join();

    std::vector<std::string> reported;
    for (const auto& e : cap->entries()) {
        if (e.message != "Watchdog: subsystem has exited unexpectedly") continue;
        EXPECT_EQ(e.level, util::log::Level::Error);
        reported.push_back(e.field("subsystem").value_or("?"));
    }
    // Faulted and exited tasks are reported alike, in the order the vector lists them.
    EXPECT_EQ(reported, (std::vector<std::string>{"file-validator", "config-file-watcher"}));
    EXPECT_FALSE(cap->contains("Watchdog: all subsystems healthy"));
    EXPECT_EQ(notes.size(), 1u);  // the keep-alive goes out whatever the flags say
}

TEST(Watchdog, AbortEndsWithoutShutdownLine) {
    util::log::ScopedCapture cap;
    NotifyLog notes;
    runtime::CancellationToken root;
    // The handle runs the watchdog on a task of its own, watching the given root token.
    auto h = WatchdogHandle::spawn({task("x")}, root, WatchdogOptions{1h, notes.fn(), nullptr});
    test_support::eventually([&] { return notes.size() >= 1; });
    // abort ends the task without cancelling root, and no shutdown line is logged.
    h.abort();
    // A 60 s deadline, so a task that ignores abort fails the status check instead of hanging the
    // test.
    auto out = h.task().join_until(runtime::SteadyClock::now() + 60s);
    EXPECT_EQ(out.status, runtime::JoinStatus::Finished);
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(cap->contains("Watchdog shutting down"));
}

TEST(Watchdog, TokenCancelledWhileRunningLogsShutdownLine) {
    util::log::ScopedCapture cap;
    runtime::CancellationToken root;
    // A null notify function is accepted here; cancelling root alone ends the watchdog and logs
    // its shutdown line.
    auto h = WatchdogHandle::spawn({task("x")}, root, WatchdogOptions{1h, nullptr, nullptr});
    root.cancel();
    auto out = h.task().join_until(runtime::SteadyClock::now() + 60s);
    EXPECT_EQ(out.status, runtime::JoinStatus::Finished);
    EXPECT_TRUE(cap->contains("Watchdog shutting down"));
}

TEST(Watchdog, WatchedSubsystemRecordsAFault) {
    SubsystemManager m;
    // Three bodies that throw, return, and wait for cancellation respectively.
    auto thrower = spawn_watched_subsystem(m, "thrower", [] { throw std::runtime_error("bad"); });
    auto returner = spawn_watched_subsystem(m, "returner", [] {});
    auto waiter = spawn_watched_subsystem(m, "waiter", [token = m.cancel_token] { token.wait(); });
    test_support::eventually([&] { return thrower.has_ended() && returner.has_ended(); });

    EXPECT_TRUE(thrower.faulted->load());
    // A throwing body sets only faulted, and a returning one only exited. The watchdog must read
    // both flags to catch either end.
    EXPECT_FALSE(thrower.exited->load());  // the registry's own flag stays false on a fault
    EXPECT_TRUE(returner.exited->load());
    EXPECT_FALSE(returner.faulted->load());
    EXPECT_FALSE(waiter.has_ended());
    EXPECT_EQ(m.exit_flags.size(), 3u);
    // The registry entry and the returned WatchedTask share the same flag object, not a copy.
    EXPECT_EQ(m.exit_flags[0].exited, thrower.exited);

    m.cancel_token.cancel();
    // join_all returns true once every task has ended before the deadline; the waiter ends only
    // after this cancel.
    EXPECT_TRUE(m.join_all(runtime::SteadyClock::now() + 60s));
}

// A registered task whose thread could not be started never runs its body; the watchdog reports
// it as ended from its first tick instead of counting it healthy, and the shutdown joins it as
// cancelled.
TEST(Watchdog, ATaskWhoseThreadCouldNotStartIsReported) {
    // Captures log lines from spawning onward, including the start line of a task whose thread
    // never runs.
    util::log::ScopedCapture cap;
    SubsystemManager m;
    std::atomic<bool> ran{false};
    std::vector<WatchedTask> tasks;
    {
        // While this guard is in scope thread starts fail. The braces limit that to the one spawn,
        // so later threads in the test start normally.
        dravlin::test_support::ThreadStartsFail no_threads;
        tasks.push_back(spawn_watched_subsystem(m, "config-file-watcher", [&] { ran = true; }));
    }
    // A failed thread start is still registered, with exited already true, and the start line is
    // still logged.
    EXPECT_TRUE(m.exit_flags[0].exited->load());
    EXPECT_TRUE(cap->contains("Starting subsystem"));

    NotifyLog notes;
    runtime::CancellationToken token;
    std::thread t([&] { run_watchdog(tasks, token, WatchdogOptions{1h, notes.fn(), nullptr}); });
    test_support::eventually([&] { return notes.size() >= 1; });
    token.cancel();
    t.join();
    ASSERT_EQ(cap->count("Watchdog: subsystem has exited unexpectedly"), 1u);
    EXPECT_FALSE(cap->contains("Watchdog: all subsystems healthy"));

    // The never-started task still joins in time and is logged as cancelled, and its body never
    // ran.
    EXPECT_TRUE(m.join_all(runtime::SteadyClock::now() + 60s));
    EXPECT_TRUE(cap->contains("Subsystem was cancelled"));
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace dravlin::service

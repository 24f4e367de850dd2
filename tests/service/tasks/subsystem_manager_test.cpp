/*
 * Tests SubsystemManager, which runs each spawned task on its own thread and records a named join
 * handle and a named exit flag in spawn order. A flag turns true only when its task returns.
 * join_all joins handles in order until a deadline, logging one record per joined task, and
 * empties handles while keeping exit_flags. Tasks stop only by watching cancel_token or its
 * children, and a task that ignores them is left running.
 */
#include "dravlin/service/tasks/subsystem_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/interval.hpp"
#include "dravlin/service/tasks/waits.hpp"
#include "dravlin/util/log.hpp"
#include "../../support/eventually.hpp"

using namespace dravlin;
using namespace dravlin::service;
using namespace std::chrono_literals;

namespace {
// Waits until the flag is set, within a bound only a flag that is never set reaches.
bool eventually(const std::atomic<bool>& flag) {
    // Sixty seconds only bounds a hang; the flag is polled every millisecond.
    const auto end = runtime::SteadyClock::now() + 60s;
    while (!flag.load() && runtime::SteadyClock::now() < end) std::this_thread::sleep_for(1ms);
    return flag.load();
}
}  // namespace

TEST(SubsystemManager, NewRegistryHasEmptyListsAndAnUncancelledToken) {
    SubsystemManager m;
    EXPECT_TRUE(m.handles.empty());
    EXPECT_TRUE(m.exit_flags.empty());
    EXPECT_FALSE(m.cancel_token.is_cancelled());
}

TEST(SubsystemManager, EmptyRegistryJoinsAtOnceAndLogsNothing) {
    util::log::ScopedCapture cap;
    SubsystemManager m;
    auto start = runtime::SteadyClock::now();
    // On an empty registry both forms of join_all, with and without a deadline, return at once.
    m.join_all();
    // With the deadline ten minutes away, only a join that waited for it takes a minute.
    EXPECT_TRUE(m.join_all(start + 10min));
    EXPECT_LT(runtime::SteadyClock::now() - start, 60s);
    EXPECT_TRUE(cap->entries().empty());
}

TEST(SubsystemManager, ReturnedTaskSetsItsFlagAndStopsCleanly) {
    util::log::ScopedCapture cap;
    SubsystemManager m;
    // Both tasks return at once, so their flags should turn true soon after spawning.
    m.spawn_subsystem("retention", [] {});
    m.spawn_subsystem("config-reloader", [] {});

    ASSERT_EQ(m.handles.size(), 2u);
    ASSERT_EQ(m.exit_flags.size(), 2u);
    EXPECT_EQ(m.handles[0].name, "retention");
    EXPECT_EQ(m.exit_flags[1].name, "config-reloader");
    EXPECT_TRUE(eventually(*m.exit_flags[0].exited));
    EXPECT_TRUE(eventually(*m.exit_flags[1].exited));

    auto entries = cap->entries();
    // Spawning logs one INFO "Starting subsystem" record per task, carrying the task's name.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, util::log::Level::Info);
    EXPECT_EQ(entries[0].target, "dravlin_service::daemon");
    EXPECT_EQ(entries[0].message, "Starting subsystem");
    EXPECT_EQ(entries[0].field("subsystem"), "retention");

    cap->clear();
    // join_all returns true when every handle was joined before the deadline.
    EXPECT_TRUE(m.join_all(runtime::SteadyClock::now() + 60s));
    EXPECT_TRUE(m.handles.empty());
    entries = cap->entries();
    ASSERT_EQ(entries.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(entries[i].level, util::log::Level::Info);
        EXPECT_EQ(entries[i].target, "dravlin_service::daemon");
        EXPECT_EQ(entries[i].message, "Subsystem stopped cleanly");
    }
    EXPECT_EQ(entries[0].field("subsystem"), "retention");
    EXPECT_EQ(entries[1].field("subsystem"), "config-reloader");
    // The registry keeps its flags after the join; the watchdog's copies stay valid too.
    EXPECT_EQ(m.exit_flags.size(), 2u);
}

TEST(SubsystemManager, ThrowingTaskLeavesItsFlagFalseAndIsReportedPanicked) {
    util::log::ScopedCapture cap;
    SubsystemManager m;
    // The exception stays inside the thread. The join logs it at ERROR with its text as the error
    // field, and the flag stays false because the task never returned.
    m.spawn_subsystem("series-tracker", [] { throw std::runtime_error("disk I/O error"); });
    m.spawn_subsystem("delivery-manager", [] {});
    m.join_all();

    EXPECT_FALSE(m.exit_flags[0].exited->load());
    EXPECT_TRUE(m.exit_flags[1].exited->load());
    auto entries = cap->entries();
    // Four entries: two starts, then one per join in spawn order.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[2].level, util::log::Level::Error);
    EXPECT_EQ(entries[2].target, "dravlin_service::daemon");
    EXPECT_EQ(entries[2].message, "Subsystem panicked during shutdown");
    EXPECT_EQ(entries[2].field("subsystem"), "series-tracker");
    EXPECT_EQ(entries[2].field("error"), "disk I/O error");
    EXPECT_EQ(entries[3].message, "Subsystem stopped cleanly");  // the join goes on
    EXPECT_EQ(entries[3].field("subsystem"), "delivery-manager");
}

TEST(SubsystemManager, TaskIgnoringTheSignalsHoldsTheJoinUntilTheDeadlineAndIsNotKilled) {
    util::log::ScopedCapture cap;
    SubsystemManager m;
    // Cancelling cancel_token cannot wake a task that waits on this token, which the manager does
    // not know about.
    runtime::CancellationToken private_stop;  // not one of the registry's signals
    auto stubborn_done = std::make_shared<std::atomic<bool>>(false);
    m.spawn_subsystem("first", [] {});
    m.spawn_subsystem("stubborn", [private_stop, stubborn_done] {
        private_stop.wait();
        stubborn_done->store(true);
    });
    m.spawn_subsystem("later", [] {});
    // The flag is shared, so this copy can still be watched after the join clears handles.
    auto stubborn_flag = m.exit_flags[1].exited;
    ASSERT_TRUE(eventually(*m.exit_flags[2].exited));  // "later" has long returned
    // "first" too, whose thread may start after the others: its join is not left to the bound.
    ASSERT_TRUE(test_support::eventually([&] { return m.handles[0].join.is_finished(); }));

    m.cancel_token.cancel();
    cap->clear();
    auto start = runtime::SteadyClock::now();
    // Joining "stubborn" waits out the 50 ms deadline and returns false. "later", queued behind
    // it, is never joined, so only one stop record appears.
    EXPECT_FALSE(m.join_all(start + 50ms));
    EXPECT_GE(runtime::SteadyClock::now() - start, 50ms);

    auto msgs = cap->messages();
    ASSERT_EQ(msgs.size(), 1u);  // only "first"; "later" was never joined
    EXPECT_EQ(cap->entries()[0].field("subsystem"), "first");
    // handles is emptied even when the deadline passed.
    EXPECT_TRUE(m.handles.empty());

    // The ignored task still runs and ends normally once it is let go.
    EXPECT_FALSE(stubborn_done->load());
    private_stop.cancel();
    EXPECT_TRUE(eventually(*stubborn_done));
    EXPECT_TRUE(eventually(*stubborn_flag));
}

TEST(SubsystemManager, CancellingTheTokenWakesLoopsBlockedOnQueuesAndTimers) {
    util::log::ScopedCapture cap;
    SubsystemManager m;
    // The senders live to the end of the test, so the channels stay open and only cancellation can
    // end the loops.
    auto [ev_tx, ev_rx] = runtime::channel<int>(100);
    auto [file_tx, file_rx] = runtime::channel<std::string>(100);

    // Each loop takes a child token so that cancelling the parent reaches it. Each one blocks on
    // an hour-long interval, a config-event wait or a channel, none of which would end within the
    // test on its own.
    m.spawn_subsystem("scu-health-check", [tok = m.cancel_token.child()] {
        runtime::Interval iv(1h);
        while (select_interval_or_cancel(iv, tok) == IntervalOrCancel::Tick) {
        }
    });
    m.spawn_subsystem("config-file-watcher", [tok = m.cancel_token.child(),
                                              ev = std::make_shared<runtime::Receiver<int>>(std::move(ev_rx))] {
        for (;;) {
            auto w = select_config_event_or_cancel(*ev, tok, 1h);
            if (w.kind == ConfigEventOrCancel::Cancelled) return;
        }
    });
    m.spawn_subsystem("retention", [tok = m.cancel_token.child()] {
        runtime::Interval iv(1h);
        while (select_interval_or_cancel(iv, tok) == IntervalOrCancel::Tick) {
        }
    });
    m.spawn_subsystem("scp-bridge", [tok = m.cancel_token.child(),
                                     files = std::make_shared<runtime::Receiver<std::string>>(std::move(file_rx))] {
        // wait_any returns the index of the ready source. While it is 0 and a file can still be
        // received, the loop goes on, and the token's index ends it.
        while (runtime::wait_any(runtime::WaitOrder::Random, {*files, tok}) == 0 &&
               files->try_recv().status != runtime::RecvStatus::Closed) {
        }
    });
    // Gives every loop time to block, so the check below sees all four still running.
    std::this_thread::sleep_for(20ms);  // let every loop block
    for (const auto& f : m.exit_flags) EXPECT_FALSE(f.exited->load()) << f.name;

    m.cancel_token.cancel();
    EXPECT_TRUE(m.join_all(runtime::SteadyClock::now() + 60s));
    // All four loops woke on cancellation and returned before the deadline.
    EXPECT_EQ(cap->count("Subsystem stopped cleanly"), 4u);
    for (const auto& f : m.exit_flags) EXPECT_TRUE(f.exited->load()) << f.name;
    (void)ev_tx;
    (void)file_tx;
}


// The graceful shutdown with fake tasks: clean stops, a throwing task, a task that ignores the
// signals, and tasks that had ended before the signal.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "dravlin/runtime/running_work.hpp"
#include "dravlin/service/daemon/shutdown.hpp"
#include "dravlin/service/daemon/watchdog.hpp"
#include "dravlin/util/log.hpp"
#include "../../support/eventually.hpp"

namespace dravlin::service {
namespace {

using namespace std::chrono_literals;
using util::log::Level;

// The messages of the daemon target, with the subsystem field when present.
std::vector<std::string> daemon_lines(util::log::CaptureSink& sink) {
    std::vector<std::string> out;
    for (const auto& e : sink.entries()) {
        if (e.target != kDaemonTarget) continue;
        std::string line = e.message;
        if (auto s = e.field("subsystem")) line += " " + *s;
        out.push_back(line);
    }
    return out;
}

TEST(GracefulShutdown, StopsRootAndChildTokenTasksInStartOrder) {
    util::log::ScopedCapture cap;
    SubsystemManager m;
    auto child = m.cancel_token.child();
    m.spawn_subsystem("by-child-token", [child] { child.wait(); });
    m.spawn_subsystem("by-root-token", [token = m.cancel_token] { token.wait(); });
    m.spawn_subsystem("ends-early", [] {});
    test_support::eventually([&] { return m.exit_flags[2].exited->load(); });

    cap->clear();
    graceful_shutdown(m, 5s);

    EXPECT_EQ(daemon_lines(cap.sink()),
              (std::vector<std::string>{"Initiating graceful shutdown (timeout: 5s)",
                                        "Subsystem stopped cleanly by-child-token",
                                        "Subsystem stopped cleanly by-root-token",
                                        "Subsystem stopped cleanly ends-early",
                                        "All subsystems stopped, flushing logs"}));
    for (const auto& f : m.exit_flags) EXPECT_TRUE(f.exited->load()) << f.name;
}

TEST(GracefulShutdown, ReportsThrowingTasksAtTheirPlace) {
    util::log::ScopedCapture cap;
    SubsystemManager m;
    m.spawn_subsystem("died-early", [] { throw std::runtime_error("boom before shutdown"); });
    auto child = m.cancel_token.child();
    m.spawn_subsystem("throws-on-stop", [child] {
        child.wait();
        throw std::runtime_error("failed while stopping");
    });
    m.spawn_subsystem("clean", [token = m.cancel_token] { token.wait(); });
    test_support::eventually([&] { return m.handles[0].join.is_finished(); });

    cap->clear();
    graceful_shutdown(m, 5s);

    auto entries = cap->entries();
    std::vector<std::string> lines = daemon_lines(cap.sink());
    EXPECT_EQ(lines, (std::vector<std::string>{"Initiating graceful shutdown (timeout: 5s)",
                                               "Subsystem panicked during shutdown died-early",
                                               "Subsystem panicked during shutdown throws-on-stop",
                                               "Subsystem stopped cleanly clean",
                                               "All subsystems stopped, flushing logs"}));
    int errors = 0;
    for (const auto& e : entries) {
        if (e.message != "Subsystem panicked during shutdown") continue;
        ++errors;
        EXPECT_EQ(e.level, Level::Error);
        auto err = e.field("error");
        ASSERT_TRUE(err.has_value());
        EXPECT_NE(err->find(errors == 1 ? "boom before shutdown" : "failed while stopping"), std::string::npos)
            << *err;
    }
    EXPECT_EQ(errors, 2);
    EXPECT_FALSE(m.exit_flags[0].exited->load());
    EXPECT_FALSE(m.exit_flags[1].exited->load());
    EXPECT_TRUE(m.exit_flags[2].exited->load());
}

TEST(GracefulShutdown, TaskIgnoringTheSignalsHitsTheBound) {
    util::log::ScopedCapture cap;
    SubsystemManager m;
    m.spawn_subsystem("first", [token = m.cancel_token] { token.wait(); });
    runtime::CancellationToken release;  // the test's own: the task ignores the service's token
    m.spawn_subsystem("stubborn", [release] { release.wait(); });
    m.spawn_subsystem("after", [token = m.cancel_token] { token.wait(); });

    cap->clear();
    auto start = std::chrono::steady_clock::now();
    // Long enough for "first", woken by the signal, to end on a busy machine.
    graceful_shutdown(m, 2500ms);
    auto took = std::chrono::steady_clock::now() - start;
    release.cancel();

    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 60s);  // the bound ended the wait: the stubborn task would never have
    EXPECT_EQ(daemon_lines(cap.sink()),
              (std::vector<std::string>{
                  "Initiating graceful shutdown (timeout: 2.5s)", "Subsystem stopped cleanly first",
                  "Graceful shutdown timed out after 2.5s — some tasks may still be running",
                  "All subsystems stopped, flushing logs"}));
}

// What the process end reads to skip static destructors: a registered task the shutdown gave up
// on counts as running work until its body ends; the ones it joined count no longer.
TEST(GracefulShutdown, ATaskPastTheBoundStaysCountedAsRunningWork) {
    util::log::ScopedCapture cap;
    const size_t before = runtime::RunningWork::count();
    SubsystemManager m;
    spawn_watched_subsystem(m, "stops", [token = m.cancel_token.child()] { token.wait(); });
    runtime::CancellationToken release;  // the test's own: the task ignores the service's signals
    spawn_watched_subsystem(m, "stubborn", [release] { release.wait(); });
    EXPECT_EQ(runtime::RunningWork::count(), before + 2);

    // Long enough for "stops", woken by the signal, to end on a busy machine.
    EXPECT_FALSE(graceful_shutdown(m, 2s));
    { SubsystemManager released = std::move(m); }
    EXPECT_EQ(runtime::RunningWork::count(), before + 1);

    release.cancel();
    test_support::eventually([&] { return runtime::RunningWork::count() == before; });
    EXPECT_EQ(runtime::RunningWork::count(), before);
}

TEST(GracefulShutdown, EmptyRegistryJoinsAtOnce) {
    util::log::ScopedCapture cap;
    SubsystemManager m;
    graceful_shutdown(m, 30s);
    EXPECT_EQ(daemon_lines(cap.sink()), (std::vector<std::string>{"Initiating graceful shutdown (timeout: 30s)",
                                                                  "All subsystems stopped, flushing logs"}));
    EXPECT_TRUE(m.cancel_token.is_cancelled());
}

}  // namespace
}  // namespace dravlin::service

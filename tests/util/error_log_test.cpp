/*
 * Checks error chains and results, then the log pipeline: nothing is recorded before one is
 * installed, a capture records messages with typed fields and the caller's file and line, and the
 * task runners log what a cycle or body throws and carry on or stop.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>
#include <vector>

#include "dravlin/util/error.hpp"
#include "dravlin/util/log.hpp"

using namespace dravlin::util;

TEST(ErrorTest, ContextChainPrintsCausesIndented) {
    Error e("Failed to read config file: No such file or directory (os error 2)");
    // Each context() call wraps the error in a new outer message; chain() prints the outermost
    // first and then the causes, indented, under "Caused by:".
    auto outer = e.context("Failed to load config");
    EXPECT_EQ(outer.chain(),
              "Failed to load config\n\nCaused by:\n    Failed to read config file: No such file or directory (os error 2)");
    EXPECT_EQ(Error("plain").chain(), "plain");
    auto two = outer.context("outer");
    // The causes leave out the top message and run from outer to inner, so after two wraps index 1
    // is the first message.
    ASSERT_EQ(two.causes().size(), 2u);
    EXPECT_EQ(two.causes()[1], "Failed to read config file: No such file or directory (os error 2)");
}

TEST(ErrorTest, ResultHoldsValueOrError) {
    Result<int, std::string> ok = 3;
    Result<int, std::string> bad = fail(std::string("no"));
    EXPECT_TRUE(ok);
    EXPECT_EQ(*ok, 3);
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error(), "no");
    EXPECT_THROW((void)bad.value(), BadResultAccess);
    Result<void, std::string> v;
    EXPECT_TRUE(v);
    Result<void, std::string> vb = fail(std::string("x"));
    EXPECT_FALSE(vb);
}

TEST(LogTest, RecordsBeforeInstallGoNowhereAndCaptureSeesFields) {
    // With no pipeline installed, enabled() is false even at Error and the "dropped" record goes
    // nowhere, which the capture below confirms.
    log::uninstall_for_tests();
    EXPECT_FALSE(log::enabled(log::Level::Error, "x"));
    log::info("dravlin_service::daemon", "dropped");
    {
        log::ScopedCapture cap;
        log::info("dravlin_service::daemon", "Starting subsystem", {{"subsystem", "ipc-server"}, {"n", 3},
                                                                    {"modality", std::optional<std::string>("CT")}});
        auto es = cap->entries();
        ASSERT_EQ(es.size(), 1u);
        EXPECT_EQ(es[0].message, "Starting subsystem");
        EXPECT_EQ(es[0].field("subsystem"), "ipc-server");
        EXPECT_EQ(es[0].field("n"), "3");
        // An optional field is shown in a debug form that wraps the value, while an integer prints
        // bare.
        EXPECT_EQ(es[0].field("modality"), "Some(\"CT\")");
        EXPECT_FALSE(cap->contains("dropped"));
        // Only one pipeline at a time.
        EXPECT_FALSE(log::install({}));
    }
}

// Every logging call carries the place it was made, as a path inside the source tree, without
// the caller doing anything for it.
TEST(LogTest, EachCallRecordsItsCallSite) {
    log::ScopedCapture cap;
    // The expected line is the next call's; the three calls must stay on consecutive lines, since
    // entry i is checked against first + i.
    const uint32_t first = __LINE__ + 1;
    log::info("t", "one", {{"k", 1}});
    log::error("t", "two");
    log::log(log::Level::Warn, "t", "three");
    auto es = cap->entries();
    ASSERT_EQ(es.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(es[i].file, "tests/util/error_log_test.cpp") << es[i].message;
        EXPECT_EQ(es[i].line, first + i) << es[i].message;
    }
}

TEST(LogTest, FloatDebugForm) {
    log::Field f("x", 60.0);
    // A whole float keeps its ".0" in the debug form.
    EXPECT_EQ(f.value.debug_form(), "60.0");
    log::Field g("x", 1.5);
    EXPECT_EQ(g.value.debug_form(), "1.5");
}

// A cycle that throws is logged with the task's name and the loop goes on; a task body that
// throws is logged as ended. Exceptions of any type, never one escaping.
TEST(LogTest, TaskCyclesAndBodiesThatThrowAreLoggedWithTheTaskName) {
    log::ScopedCapture cap;
    std::vector<int> ran;
    for (int turn = 0; turn < 4; ++turn) {
        const bool ok = log::run_turn("dravlin_service::daemon", "status-poller", [&] {
            ran.push_back(turn);
            if (turn == 1) throw std::runtime_error("stoi");
            if (turn == 2) throw 42;
        });
        // run_turn returns false only when the body threw: turns 1 and 2 throw, turns 0 and 3
        // finish, and every turn still runs.
        EXPECT_EQ(ok, turn != 1 && turn != 2) << turn;
    }
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
    log::run_task_body("dravlin_service::hot_apply", "discovery-sync", [] { throw std::logic_error("gone"); });

    const auto entries = cap->entries();
    // Turns that finish log nothing, so there are three entries: one for each throwing turn and
    // one for the body; a thrown int, being no standard exception, gets a fixed description.
    ASSERT_EQ(entries.size(), 3u);
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {"Unexpected error in a task cycle; the task goes on", "status-poller", "stoi"},
        {"Unexpected error in a task cycle; the task goes on", "status-poller",
         "task panicked with a non-standard exception"},
        {"Task ended by an unexpected error", "discovery-sync", "gone"},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].level, log::Level::Error);
        EXPECT_EQ(entries[i].message, std::get<0>(expected[i]));
        EXPECT_EQ(entries[i].field("task"), std::get<1>(expected[i]));
        EXPECT_EQ(entries[i].field("error"), std::get<2>(expected[i]));
    }
    EXPECT_EQ(entries[0].target, "dravlin_service::daemon");
    EXPECT_NE(entries[0].file.find("error_log_test.cpp"), std::string::npos);  // the caller's place
}

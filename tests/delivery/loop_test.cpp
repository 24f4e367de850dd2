// The manager loop against the fake cloud: a poll cycle's ready series, retries, rediscovery and
// expiry, and the task's own start and stop with a scaled period.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "cloud_test_support.hpp"
#include "dravlin/runtime/task.hpp"
#include "delivery_support.hpp"
#include "../support/eventually.hpp"

namespace dravlin::delivery {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using test_support::FakeCloud;


class Loop : public ::testing::Test {
protected:
    FakeCloud cloud;
    // The wall clock the backoff is measured with: the real one moved by `ahead`.
    std::shared_ptr<std::atomic<int64_t>> ahead = std::make_shared<std::atomic<int64_t>>(0);
    // The loop's own stop; the deliveries' is the harness's.
    runtime::CancellationToken loop_stop;
    Harness h{tuning(), cloud::testing::make_client(cloud::testing::config_for(cloud))};
    fs::path out = h.dir.path() / "out";

    DeliveryTuning tuning() {
        DeliveryTuning t;
        t.poll_period = 20ms;
        t.now = [ahead = ahead] { return std::chrono::system_clock::now() + std::chrono::seconds(ahead->load()); };
        return t;
    }
    void SetUp() override {
        config::OutputsConfig o;
        o.mode = config::OutputMode::FolderOnly;
        o.folder = config::FolderOutputConfig{out, true, "{series_uid}.dcm", false};
        h.manager->apply_outputs(o, {}, std::nullopt);
    }
    // A series of its own study, in `state`.
    void add(const std::string& uid, std::string_view state) {
        auto s = ct_series(uid);
        s.study_uid = "2." + uid;
        (void)h.add_series(s);
        ASSERT_TRUE(h.db.lock()->set_series_state(uid, state, std::nullopt));
    }
    void publish(const std::string& uid, const std::string& sop) {
        RtstructSpec spec;
        spec.sop_instance = sop;
        cloud.add_series("2." + uid, "3." + uid, "RTSTRUCT");
        cloud.add_instance("2." + uid, "3." + uid, sop, kRtClass, file_text(h.write_rtstruct(sop + ".dcm", spec)));
    }
    std::string state(const std::string& uid) { return h.series(uid).state; }
    // One poll cycle whose deliveries' stop comes once `awaited` has the data set and keeps its
    // answer; whether the cycle ran.
    bool poll_stopping_while_the_answer_is_awaited(const ScriptedDestination& awaited) {
        std::thread stopper([&] {
            EXPECT_TRUE(test_support::eventually([&] { return awaited.stores() == 1; }));
            h.stop.cancel();
        });
        const bool ran = static_cast<bool>(h.manager->poll_cycle());
        stopper.join();
        return ran;
    }
};

TEST_F(Loop, ACycleDeliversReadySeriesRetriesWhatIsDueRediscoversLateResultsAndExpires) {
    add("1", "READY_TO_DELIVER");
    publish("1", "5.1");
    // Waiting since a first attempt just now: not due for its retry yet.
    add("2", "READY_TO_DELIVER");
    ASSERT_TRUE(h.manager->deliver_series(h.series("2")));
    ASSERT_EQ(state("2"), "AWAITING_RTSTRUCT");
    publish("2", "5.2");  // its result appears late
    // Waiting for two days, beyond the window.
    add("3", "AWAITING_RTSTRUCT");
    ASSERT_EQ(h.sql("UPDATE series SET first_delivery_attempt_at = datetime('now', '-2 days') WHERE series_uid = '3'"),
              std::vector<std::string>{});

    ASSERT_TRUE(h.manager->poll_cycle());
    EXPECT_EQ(state("1"), "DELIVERED");
    // Delivered by the rediscovery pass, which does not move the state.
    EXPECT_EQ(state("2"), "AWAITING_RTSTRUCT");
    EXPECT_EQ(h.series("2").download_attempts, 1);
    EXPECT_TRUE(fs::exists(out / "2.dcm"));
    EXPECT_EQ(h.count("Re-discovery delivered new RTSTRUCT SOP(s) (protocol change / late)"), 1u);
    EXPECT_TRUE(h.series("1").last_discovery_check_at.has_value());
    EXPECT_TRUE(h.series("2").last_discovery_check_at.has_value());
    EXPECT_EQ(h.series("3").state + "|" + h.series("3").error_message.value_or(""),
              "DELIVERY_FAILED|No RTSTRUCT became available within the delivery window");
    EXPECT_EQ(h.count("Series expired waiting for RTSTRUCT (window elapsed)"), 1u);

    // An hour later the retry is due: the RTSTRUCT is recorded, so the series is delivered.
    ahead->store(3600);
    ASSERT_TRUE(h.manager->poll_cycle());
    EXPECT_EQ(state("2"), "DELIVERED");
    EXPECT_EQ(h.sql("SELECT sop_uid, state FROM delivery_log ORDER BY id"),
              (std::vector<std::string>{"5.1|DELIVERED", "5.2|DELIVERED"}));
    // Series 3 stays failed: outside the window nothing retries it.
    EXPECT_EQ(state("3"), "DELIVERY_FAILED");
}

// After the restart the send that went out whole is not made again, and the series records it as
// still unconfirmed: the skip does not turn it into a confirmed delivery.
TEST_F(Loop, AStopDuringADeliveryIsNoFailureAndAfterTheRestartNothingIsSentTwiceAndTheUnconfirmedSendStaysSo) {
    using Answer = ScriptedDestination::Answer;
    // The stop comes while the first destination's answer is awaited: it may hold the RTSTRUCT.
    // The second is not reached before the restart.
    ScriptedDestination first;
    ScriptedDestination second;
    first.answer(Answer::Normal, Answer::Silent);
    config::OutputsConfig o;
    o.mode = config::OutputMode::TpsOnly;
    o.dicom_scu = {config::DicomScuDestination{"pacs", "PACS", "127.0.0.1", first.port(), std::nullopt, true},
                   config::DicomScuDestination{"second", "SECOND", "127.0.0.1", second.port(), std::nullopt, true}};
    h.manager->apply_outputs(o, {}, std::nullopt);
    add("1", "READY_TO_DELIVER");
    publish("1", "5.1");

    ASSERT_TRUE(poll_stopping_while_the_answer_is_awaited(first));
    // No verdict: the series waits in DELIVERING for the start-up recovery, nothing is logged as an
    // error, and the RTSTRUCT is not recorded as delivered. The send that went out whole is
    // recorded as unconfirmed; nothing was opened towards the second destination.
    EXPECT_EQ(state("1"), "DELIVERING");
    EXPECT_EQ(h.series("1").delivery_attempts, 0);
    for (const auto& e : h.cap->entries()) EXPECT_NE(e.level, util::log::Level::Error) << e.message;
    EXPECT_EQ(h.count("Delivery of series interrupted by shutdown; it is delivered after the restart"), 1u);
    EXPECT_EQ(h.sql("SELECT count(*) FROM downloaded_rtstructs"), std::vector<std::string>{"0"});
    EXPECT_EQ(h.sql("SELECT destination, state FROM delivery_log"),
              std::vector<std::string>{"PACS@127.0.0.1:" + std::to_string(first.port()) +
                                       "|DELIVERY_SENT_UNCONFIRMED"});
    EXPECT_EQ(second.connections(), 0u);

    // The restart: the recovery puts the series back, and the next manager delivers it to the
    // second destination only.
    ASSERT_EQ(h.db.lock()->reset_delivering_series().value(), 1u);
    first.answer(Answer::Normal, Answer::Normal);
    DeliveryTuning fresh;
    fresh.scu_retry_pauses = {10ms, 30ms, 60ms};
    DeliveryManager restarted(DeliveryDeps{.db = h.db,
                                           .client = cloud::testing::make_client(cloud::testing::config_for(cloud)),
                                           .outputs = o,
                                           .discovered_cache_dir = h.dir.path() / "cache"},
                              runtime::CancellationToken{}, fresh);
    ASSERT_TRUE(restarted.poll_cycle());
    EXPECT_EQ(h.series("1").state + "|" + h.series("1").error_message.value_or("<null>"),
              "DELIVERED_UNCONFIRMED|1 destination(s) sent but unconfirmed (the service stopped while the "
              "C-STORE-RSP was awaited); not retried to avoid duplicates");
    EXPECT_EQ(h.count("SCU already delivered for this SOP, skipping (idempotent)"), 1u);
    EXPECT_EQ(first.stores(), 1u);
    EXPECT_EQ(second.stores(), 1u);
    EXPECT_EQ(h.sql("SELECT substr(destination, 1, 6), attempt_no, state FROM delivery_log ORDER BY id"),
              (std::vector<std::string>{"PACS@1|1|DELIVERY_SENT_UNCONFIRMED", "SECOND|1|DELIVERED"}));
}

// The stop comes while the only destination's answer is awaited: the destination may hold the
// RTSTRUCT, so the send stays unconfirmed and is never made again, and the record says that our
// stop, not the destination, left it unconfirmed.
TEST_F(Loop, AStopWhileTheOnlyAnswerIsAwaitedLeavesTheSendUnconfirmedWithoutBlamingTheDestination) {
    using Answer = ScriptedDestination::Answer;
    ScriptedDestination pacs;
    pacs.answer(Answer::Normal, Answer::Silent);
    config::OutputsConfig o;
    o.mode = config::OutputMode::TpsOnly;
    o.dicom_scu = {config::DicomScuDestination{"pacs", "PACS", "127.0.0.1", pacs.port(), std::nullopt, true}};
    h.manager->apply_outputs(o, {}, std::nullopt);
    add("1", "READY_TO_DELIVER");
    publish("1", "5.1");

    ASSERT_TRUE(poll_stopping_while_the_answer_is_awaited(pacs));
    EXPECT_EQ(h.series("1").state + "|" + h.series("1").error_message.value_or("<null>"),
              "DELIVERED_UNCONFIRMED|1 destination(s) sent but unconfirmed (the service stopped while the "
              "C-STORE-RSP was awaited); not retried to avoid duplicates");
    EXPECT_EQ(h.series("1").delivery_attempts, 0);
    EXPECT_EQ(h.sql("SELECT state, error FROM delivery_log"),
              std::vector<std::string>{"DELIVERY_SENT_UNCONFIRMED|C-STORE dataset sent but response not confirmed: "
                                       "the service stopped while the C-STORE-RSP was awaited"});
    for (const auto& e : h.cap->entries()) EXPECT_NE(e.level, util::log::Level::Error) << e.message;
    EXPECT_EQ(pacs.stores(), 1u);
}

TEST_F(Loop, TheTaskDeliversEachPeriodAndStopsOnItsToken) {
    auto end = std::make_shared<std::optional<runtime::TaskEnd>>();
    auto task = runtime::spawn_task("delivery-test", [manager = h.manager, end, token = loop_stop] {
        *end = DeliveryManager::run(manager, token);
    });
    // The cloud holds each result before its series is ready: a cycle in between would find none,
    // and the series would wait for a retry far beyond the waits here.
    publish("1", "5.1");
    add("1", "READY_TO_DELIVER");
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (state("1") != "DELIVERED" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(state("1"), "DELIVERED");

    // The next cycles still run.
    publish("2", "5.2");
    add("2", "READY_TO_DELIVER");
    deadline = std::chrono::steady_clock::now() + 60s;
    while (state("2") != "DELIVERED" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(state("2"), "DELIVERED");
    EXPECT_FALSE(task.is_finished());
    // Its own token ends it; the deliveries' stop is not needed for that.
    loop_stop.cancel();
    EXPECT_EQ(task.join_until(std::chrono::steady_clock::now() + 60s).status, runtime::JoinStatus::Finished);
    EXPECT_EQ(*end, runtime::TaskEnd::Stopped);
    EXPECT_EQ(h.count("Delivery manager started"), 1u);
    EXPECT_EQ(h.count("Shutdown signal received, delivery manager stopping"), 1u);
}

TEST_F(Loop, AStopGivenBeforeTheTaskStartsEndsItWithoutACycle) {
    loop_stop.cancel();
    add("1", "READY_TO_DELIVER");
    publish("1", "5.1");
    EXPECT_EQ(DeliveryManager::run(h.manager, loop_stop), runtime::TaskEnd::Stopped);
    EXPECT_EQ(state("1"), "READY_TO_DELIVER");
}

}  // namespace
}  // namespace dravlin::delivery

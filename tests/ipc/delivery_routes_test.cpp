// Manual deliveries: the checks and the claim inside the request, the detached delivery through
// a scripted trigger, and the outcome written to the series.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "dravlin/ipc/detached.hpp"
#include "dravlin/ipc/routes_delivery.hpp"
#include "dravlin/runtime/running_work.hpp"
#include "dravlin/util/json_writer.hpp"
#include "dravlin/util/log.hpp"
#include "seed.hpp"

namespace dravlin::ipc::testing {
namespace {

using delivery::RedeliveryReport;
using util::Json;

// Answers each delivery with the next scripted result, after the gate opens.
class ScriptedTrigger final : public delivery::DeliveryTrigger {
public:
    // One recorded trigger call: kind is "cached" for deliver_cached and "explicit" for
    // redeliver_explicit; only the explicit kind sets strategy and destination.
    struct Call {
        std::string kind, uid;
        std::optional<std::string> strategy, destination;
    };

    // Queues a result; each trigger call takes the oldest queued result, so results are used in
    // request order.
    void answer(ipc::ManualDeliveryResult r) {
        std::lock_guard lk(mu_);
        results_.push_back(std::move(r));
    }
    // While the gate is closed, each trigger call is recorded at once but blocks before returning,
    // so a test can observe a delivery in progress.
    void close_gate() {
        std::lock_guard lk(mu_);
        open_ = false;
    }
    // The flag is set under the lock and the notify comes after the lock is released, so woken
    // waiters find open_ true.
    void open_gate() {
        {
            std::lock_guard lk(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // Returns a copy taken under the lock, because the delivery threads append calls concurrently.
    std::vector<Call> calls() {
        std::lock_guard lk(mu_);
        return calls_;
    }

    util::Result<RedeliveryReport, std::string> deliver_cached(const std::string& uid) override {
        return next({"cached", uid, std::nullopt, std::nullopt});
    }
    util::Result<RedeliveryReport, std::string> redeliver_explicit(const std::string& uid,
                                                                   const std::optional<std::string>& strategy,
                                                                   const std::optional<std::string>& destination) override {
        return next({"explicit", uid, strategy, destination});
    }

private:
    // The call is recorded before the wait, so calls() shows it even while the gate is closed.
    // With no result queued, it answers one delivered of one: the second redelivery in
    // RedeliverAnyKnownSeriesWithItsFilters queues nothing and ends DELIVERED.
    ipc::ManualDeliveryResult next(Call call) {
        std::unique_lock lk(mu_);
        calls_.push_back(std::move(call));
        // The predicate form covers spurious wakeups and a gate that was opened before the wait
        // began.
        cv_.wait(lk, [&] { return open_; });
        if (results_.empty()) return RedeliveryReport{{}, 1, 1};
        auto r = std::move(results_.front());
        results_.erase(results_.begin());
        return r;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    // Open by default, so tests that never close the gate get immediate answers.
    bool open_ = true;
    std::vector<ipc::ManualDeliveryResult> results_;
    std::vector<Call> calls_;
};

// The state is copied from the fixture's with the scripted trigger as its delivery subsystem; a
// plain fx.state() has none, and the tests use it for the 503 cases.
struct DeliveryRoutes : ::testing::Test {
    IpcFixture fx;
    std::shared_ptr<ScriptedTrigger> trigger = std::make_shared<ScriptedTrigger>();
    std::shared_ptr<const ipc::IpcState> state;
    util::log::ScopedCapture logs;

    DeliveryRoutes() {
        ipc::IpcState s = *fx.state();
        s.delivery = trigger;
        state = std::make_shared<const ipc::IpcState>(std::move(s));
    }
    // Opening the gate at teardown releases any delivery thread still blocked in next() when a
    // test ends with the gate closed.
    ~DeliveryRoutes() override { trigger->open_gate(); }

    // Returns state|error|attempts, with "-" for a null error, for example "DELIVERY_FAILED|E1;
    // E2|1".
    std::string row(const std::string& uid) {
        return value_of(fx, "SELECT state || '|' || IFNULL(error_message, '-') || '|' || delivery_attempts FROM series "
                            "WHERE series_uid = '" + uid + "'");
    }
    // Waits until the series leaves `from`; its row then.
    std::string final_row(const std::string& uid, const std::string& from) {
        // Matching from + "|" keeps a longer state name that begins with from from counting as
        // unchanged; waiting to leave DELIVERED, for example, still ends at DELIVERED_UNCONFIRMED.
        eventually([&] { return row(uid).rfind(from + "|", 0) != 0; });
        return row(uid);
    }
};

// Wrong origin, a wrong state and an unknown uid each fail with their own status and message,
// without touching the row or calling the trigger. The origin comparison is case-sensitive, so
// "Discovered" is refused.
TEST_F(DeliveryRoutes, DeliverDiscoveredChecksThenClaims) {
    add_one(fx, "ING", "DELIVERY_FAILED", "ingest");
    add_one(fx, "RUN", "DELIVERING", "discovered");
    add_one(fx, "DONE", "DELIVERED", "discovered");
    add_one(fx, "CASE", "DISCOVERED_CACHED", "Discovered");
    struct Case {
        std::string uid;
        int status;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {"ING", 400, "Series ING is not a discovered study (origin=ingest)"},
             {"RUN", 400, "Series RUN is in state DELIVERING, expected DISCOVERED_CACHED or DELIVERY_FAILED"},
             {"DONE", 400, "Series DONE is in state DELIVERED, expected DISCOVERED_CACHED or DELIVERY_FAILED"},
             {"CASE", 400, "Series CASE is not a discovered study (origin=Discovered)"},
             {"1.2.3", 404, "Series 1.2.3 not found"}}) {
        auto r = ipc::handle_deliver_discovered(*state, c.uid);
        ASSERT_FALSE(r) << c.uid;
        EXPECT_EQ(r.error().status(), c.status) << c.uid;
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(row("ING"), "DELIVERY_FAILED|-|0");
    EXPECT_TRUE(trigger->calls().empty());

    // Without the delivery subsystem: an unknown series is still 404; a known one 503, unchanged.
    add_one(fx, "WAIT", "DISCOVERED_CACHED", "discovered");
    // fx.state() has no delivery subsystem, yet an unknown uid is still 404 rather than 503, and
    // the known series is left DISCOVERED_CACHED.
    auto bare = fx.state();
    EXPECT_EQ(ipc::handle_deliver_discovered(*bare, "nope").error().status(), 404);
    auto unavailable = ipc::handle_deliver_discovered(*bare, "WAIT");
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().status(), 503);
    EXPECT_EQ(unavailable.error().message(), "delivery subsystem unavailable — try again shortly");
    EXPECT_EQ(row("WAIT"), "DISCOVERED_CACHED|-|0");
}

TEST_F(DeliveryRoutes, DeliverDiscoveredRunsInTheBackgroundAndRecordsTheOutcome) {
    add_one(fx, "D1", "DELIVERY_FAILED", "discovered", "earlier failure");
    add_one(fx, "D2", "DISCOVERED_CACHED", "discovered");
    // The gate is closed first so D1's delivery stays blocked and the claimed row can be read
    // before any outcome is written.
    trigger->close_gate();
    // Results are consumed in request order: 2 of 2 for D1, then 1 of 2 with two errors for D2.
    trigger->answer(RedeliveryReport{{}, 2, 2});
    trigger->answer(RedeliveryReport{{"E1", "E2"}, 1, 2});

    EXPECT_EQ(util::write_json_compact(ok_json(ipc::handle_deliver_discovered(*state, "D1"))), R"({"accepted":true})");
    // Claimed at once, its old error gone, while the delivery has not finished.
    EXPECT_EQ(row("D1"), "DELIVERING|-|0");
    // The second request fails the state check against the claimed row, so only one delivery runs
    // for the series.
    auto again = ipc::handle_deliver_discovered(*state, "D1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Series D1 is in state DELIVERING, expected DISCOVERED_CACHED or DELIVERY_FAILED");
    EXPECT_TRUE(logs->contains("Manual delivery of discovered RTSTRUCT queued"));
    // Counted while it runs, so that the process never ends under it with its destructors.
    EXPECT_GE(runtime::RunningWork::count(), 1u);

    // Opening the gate lets D1's delivery finish; final_row then polls until the row leaves
    // DELIVERING.
    trigger->open_gate();
    EXPECT_EQ(final_row("D1", "DELIVERING"), "DELIVERED|-|0");
    // The outcome is written, then logged.
    EXPECT_TRUE(eventually([&] { return logs->contains("Discovered RTSTRUCT(s) delivered"); }));
    auto done = logs->entries();
    auto it = std::find_if(done.begin(), done.end(), [](const auto& e) { return e.message == "Discovered RTSTRUCT(s) delivered"; });
    ASSERT_NE(it, done.end());
    EXPECT_EQ(it->field("delivered_sops"), "2");

    ASSERT_TRUE(ipc::handle_deliver_discovered(*state, "D2"));
    // D2's errors are joined with "; ", and its attempts go from 0 to 1, while D1's success left
    // its attempts at 0: only a failure counts an attempt.
    EXPECT_EQ(final_row("D2", "DELIVERING"), "DELIVERY_FAILED|E1; E2|1");
    EXPECT_TRUE(eventually([&] { return logs->contains("Manual delivery of discovered RTSTRUCT failed"); }));
    // The count drops back to zero once both detached deliveries have finished.
    EXPECT_TRUE(eventually([] { return runtime::RunningWork::count() == 0; }));
    auto calls = trigger->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, "cached");
    EXPECT_EQ(calls[1].uid, "D2");
}

// finish_manual_delivery is called directly on the database with each result, always starting from
// a DELIVERED row with error "old" and 3 attempts. A failure writes DELIVERY_FAILED with 4
// attempts; a full success writes DELIVERED, clears the error and keeps 3.
TEST_F(DeliveryRoutes, OutcomeTable) {
    struct Case {
        const char* name;
        ipc::ManualDeliveryResult result;
        std::string row;
    };
    std::vector<Case> cases;
    cases.push_back({"all delivered", RedeliveryReport{{}, 2, 2}, "DELIVERED|-|3"});
    cases.push_back({"errors joined", RedeliveryReport{{"E1", "E2"}, 1, 2}, "DELIVERY_FAILED|E1; E2|4"});
    // Zero of zero counts as a failure with a fixed message, and so does fewer delivered than
    // attempted with no error text: {{}, 1, 2} gives the same row.
    cases.push_back({"nothing attempted", RedeliveryReport{{}, 0, 0}, "DELIVERY_FAILED|no RTSTRUCT was delivered|4"});
    cases.push_back({"fewer delivered", RedeliveryReport{{}, 1, 2}, "DELIVERY_FAILED|no RTSTRUCT was delivered|4"});
    cases.push_back({"error text", util::fail(std::string("Delivery failed: series X not found")),
                     "DELIVERY_FAILED|Delivery failed: series X not found|4"});
    // An interrupted report leaves the row exactly as it was, DELIVERED|old|3, even though it
    // carries an error.
    RedeliveryReport cut{{"scu(a): Delivery failed: delivery interrupted by shutdown"}, 0, 1};
    cut.interrupted = true;
    cases.push_back({"cut short by the stop: nothing recorded", cut, "DELIVERED|old|3"});
    // By the rule of the automatic delivery: an unconfirmed send stays unconfirmed.
    RedeliveryReport unconfirmed{{}, 2, 2};
    // The message splits the unconfirmed count: 2 unconfirmed with 1 at the stop gives 1 without a
    // response and 1 at the stop. The state becomes DELIVERED_UNCONFIRMED and attempts stay at 3.
    unconfirmed.unconfirmed = 2;
    unconfirmed.unconfirmed_at_stop = 1;
    cases.push_back({"unconfirmed", unconfirmed,
                     "DELIVERED_UNCONFIRMED|1 destination(s) sent but unconfirmed (no C-STORE-RSP) and 1 (the service "
                     "stopped while the C-STORE-RSP was awaited); not retried to avoid duplicates|3"});
    // Errors take precedence: one error plus one unconfirmed send writes DELIVERY_FAILED with the
    // error text and counts an attempt.
    RedeliveryReport failed_too{{"E1"}, 1, 2};
    failed_too.unconfirmed = 1;
    cases.push_back({"a failure outweighs an unconfirmed send", failed_too, "DELIVERY_FAILED|E1|4"});
    for (auto& c : cases) {
        // Each case starts from a single fresh row, so no outcome carries into the next.
        sql(fx, "DELETE FROM series");
        add_one(fx, "S", "DELIVERED", "ingest", "old");
        sql(fx, "UPDATE series SET delivery_attempts = 3");
        ipc::finish_manual_delivery(fx.db, "S", ipc::ManualDelivery::Redelivery, std::move(c.result));
        EXPECT_EQ(row("S"), c.row) << c.name;  // the attempts are never reset, only counted up
    }

    // A block the delivery recorded stays for the operator, as after the automatic delivery.
    sql(fx, "UPDATE series SET state = 'DELIVERY_BLOCKED_SOURCE_UNRESOLVED', error_message = 'why', "
            "delivery_attempts = 3");
    // A blocked report leaves the operator's block state, its error and its attempts unchanged;
    // the outcome is only logged.
    RedeliveryReport blocked{{"folder: why"}, 0, 1};
    blocked.blocked = true;
    ipc::finish_manual_delivery(fx.db, "S", ipc::ManualDelivery::Redelivery, blocked);
    EXPECT_EQ(row("S"), "DELIVERY_BLOCKED_SOURCE_UNRESOLVED|why|3");
    EXPECT_TRUE(logs->contains("Entrega bloqueada; estado preservado para acao do operador (VQD-237)"));

    // The write fails: logged, nothing else.
    sql(fx, "DROP TABLE series");
    // With the table dropped, every write fails. The function logs one message per target state
    // and returns, so the test goes on to the next call.
    ipc::finish_manual_delivery(fx.db, "S", ipc::ManualDelivery::Discovered, RedeliveryReport{{}, 1, 1});
    ipc::finish_manual_delivery(fx.db, "S", ipc::ManualDelivery::Discovered, RedeliveryReport{{"E"}, 0, 1});
    ipc::finish_manual_delivery(fx.db, "S", ipc::ManualDelivery::Discovered, unconfirmed);
    EXPECT_TRUE(logs->contains("Failed to persist DELIVERED state"));
    EXPECT_TRUE(logs->contains("Failed to persist DELIVERY_FAILED state"));
    EXPECT_TRUE(logs->contains("Failed to persist DELIVERED_UNCONFIRMED state"));
}

// Each kind of manual delivery logs its outcome under its own name.
TEST_F(DeliveryRoutes, EachKindOfManualDeliveryNamesItselfInItsOutcome) {
    // For each kind, the three results are applied in this order: delivered, unconfirmed, failed.
    RedeliveryReport unconfirmed{{}, 1, 1};
    unconfirmed.unconfirmed = 1;
    const std::vector<std::pair<const char*, ipc::ManualDeliveryResult>> results = {
        {"delivered", RedeliveryReport{{}, 1, 1}},
        {"unconfirmed", unconfirmed},
        {"failed", RedeliveryReport{{"E"}, 0, 1}}};
    struct Kind {
        ipc::ManualDelivery kind;
        std::vector<std::string> messages;  // in the order of the results
    };
    const Kind kinds[] = {
        {ipc::ManualDelivery::Discovered,
         {"Discovered RTSTRUCT(s) delivered",
          "Manual delivery of discovered RTSTRUCT sent but unconfirmed; marked DELIVERED_UNCONFIRMED (not retried, "
          "to avoid duplicates)",
          "Manual delivery of discovered RTSTRUCT failed"}},
        {ipc::ManualDelivery::Redelivery,
         {"Reentrega explicita concluida (VQD-238)",
          "Reentrega explicita enviada sem confirmacao; marcada DELIVERED_UNCONFIRMED, sem novo envio (VQD-238)",
          "Reentrega explicita falhou (VQD-238)"}},
    };
    add_one(fx, "S", "DELIVERED", "ingest");
    for (const Kind& k : kinds) {
        // Logs are cleared for each kind, so seen holds only that kind's messages. The whole-list
        // comparison shows each call logs exactly one outcome message, in call order.
        logs->clear();
        for (const auto& [name, result] : results) ipc::finish_manual_delivery(fx.db, "S", k.kind, result);
        std::vector<std::string> seen;
        for (const auto& e : logs->entries()) seen.push_back(e.message);
        EXPECT_EQ(seen, k.messages);
    }
}

// Redelivery accepts any known series, here an ingest series in DELIVERED. Strategy and
// destination reach the trigger as given, uppercase included, and the trigger's error text becomes
// the row's error.
TEST_F(DeliveryRoutes, RedeliverAnyKnownSeriesWithItsFilters) {
    add_one(fx, "I", "DELIVERED", "ingest");
    trigger->answer(util::fail(std::string("estrategia desconhecida: DICOM_SCU (validas: generic_folder, source_folder, "
                                           "elekta_dicom_service, elekta_indexed_folder, dicom_scu)")));
    // The braced request is strategy then destination, the same order as the array form of the
    // body.
    ASSERT_TRUE(ipc::handle_redeliver(*state, "I", {"DICOM_SCU", "PACS"}));
    EXPECT_EQ(final_row("I", "DELIVERED"),
              "DELIVERY_FAILED|estrategia desconhecida: DICOM_SCU (validas: generic_folder, source_folder, "
              "elekta_dicom_service, elekta_indexed_folder, dicom_scu)|1");
    // Logged as what it is, not as a delivery of a discovered result.
    EXPECT_TRUE(eventually([&] { return logs->contains("Reentrega explicita falhou (VQD-238)"); }));
    EXPECT_FALSE(logs->contains("Manual delivery of discovered RTSTRUCT failed"));
    auto calls = trigger->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, "explicit");
    EXPECT_EQ(calls[0].strategy, "DICOM_SCU");
    EXPECT_EQ(calls[0].destination, "PACS");
    auto entries = logs->entries();
    auto it = std::find_if(entries.begin(), entries.end(),
                           [](const auto& e) { return e.message == "Reentrega explicita enfileirada (VQD-238)"; });
    ASSERT_NE(it, entries.end());
    // The queued log records the strategy in the form Some("DICOM_SCU").
    EXPECT_EQ(it->field("strategy"), R"(Some("DICOM_SCU"))");

    // A successful redelivery of a failed series; the row is not touched before it ends.
    trigger->close_gate();
    ASSERT_TRUE(ipc::handle_redeliver(*state, "I", {}));
    // The row still shows the earlier failure while the delivery is held: unlike
    // deliver-discovered, redelivery writes nothing to the row until the delivery ends.
    EXPECT_EQ(row("I").substr(0, 16), "DELIVERY_FAILED|");
    trigger->open_gate();
    // Success sets DELIVERED, clears the error and leaves the attempt count at 1.
    EXPECT_EQ(final_row("I", "DELIVERY_FAILED"), "DELIVERED|-|1");

    // An unknown uid is 404 with or without the delivery subsystem; a known series without it is
    // 503.
    EXPECT_EQ(ipc::handle_redeliver(*state, "nope", {}).error().status(), 404);
    EXPECT_EQ(ipc::handle_redeliver(*fx.state(), "nope", {}).error().status(), 404);
    EXPECT_EQ(ipc::handle_redeliver(*fx.state(), "I", {}).error().status(), 503);
}

// Same decoder shape as the SCU request: an object whose fields are optional and may be null, or a
// two-element positional array.
TEST(IpcDeliveryBody, RedeliverRequestDecoding) {
    struct Case {
        const char* body;
        std::string error;
        std::optional<std::string> strategy = std::nullopt, destination = std::nullopt;
    };
    for (const auto& c : std::vector<Case>{
             {"{}", ""},
             {R"({"strategy":null})", ""},
             {R"({"strategy":"dicom_scu","other":1})", "", "dicom_scu"},
             {R"({"destination":"PACS","strategy":"x"})", "", "x", "PACS"},
             {R"([null,"PACS"])", "", std::nullopt, "PACS"},
             {R"(["x"])", "invalid length 1, expected struct RedeliverRequest with 2 elements"},
             {R"(["x",null,1])", "trailing characters"},
             {R"({"strategy":1})", "invalid type: integer `1`, expected a string"},
             {R"({"strategy":"a","strategy":"b"})", "duplicate field `strategy`"},
             {"7", "invalid type: integer `7`, expected struct RedeliverRequest"}}) {
        auto r = ipc::RedeliverRequest::decode(c.body);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.body << ": " << r.error().display();
            EXPECT_EQ(r->strategy, c.strategy) << c.body;
            EXPECT_EQ(r->destination, c.destination) << c.body;
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error().message, c.error) << c.body;
        }
    }
}

// Over HTTP the redeliver body is optional: without a Content-Type any bytes are ignored and the
// request is accepted. With application/json, an empty body is 400 and a wrong field type is 422;
// a non-JSON content type is 415.
TEST_F(DeliveryRoutes, HttpAnswersAndTheOptionalBody) {
    add_one(fx, "I", "DELIVERED", "ingest");
    add_one(fx, "D", "DISCOVERED_CACHED", "discovered");
    ServerRun run(state, fx.dir / "ipc.port");
    const uint16_t port = run.wait_port();
    ASSERT_NE(port, 0);
    const Headers token = {{"x-ipc-token", kTestToken}};
    const Headers json = {{"x-ipc-token", kTestToken}, {"Content-Type", "application/json"}};
    struct Case {
        Headers headers;
        std::optional<std::string> body;
        int status;
    };
    for (const auto& c : std::vector<Case>{
             {token, std::string("\x01 not json at all"), 202},  // no Content-Type: no body
             {json, std::string(""), 400},
             {{{"x-ipc-token", kTestToken}, {"Content-Type", "text/plain"}}, std::string("{}"), 415},
             {json, std::string(R"({"strategy":1})"), 422},
             {json, std::string(R"({"strategy":null})"), 202},
             {json, std::string(R"(["dicom_scu","PACS"])"), 202}}) {
        // Each case sends its body together with its headers.
        auto r = http_request(port, "POST", "/actions/redeliver/I", c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << (c.body ? *c.body : "");
        if (c.status == 202) {
            EXPECT_EQ(r.body, R"({"accepted":true})");
        }
    }
    // Three of the six requests are accepted, so three trigger calls are awaited before they are
    // read.
    eventually([&] { return trigger->calls().size() == 3; });
    auto calls = trigger->calls();
    ASSERT_EQ(calls.size(), 3u);
    // Each accepted request delivers in a detached task of its own: they may reach the trigger in
    // any order. Only the array body named a route.
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> routes;
    for (const auto& c : calls) routes.emplace_back(c.strategy, c.destination);
    EXPECT_EQ(std::count(routes.begin(), routes.end(), std::make_pair(std::optional<std::string>(),
                                                                      std::optional<std::string>())),
              2);
    EXPECT_EQ(std::count(routes.begin(), routes.end(),
                         std::make_pair(std::optional<std::string>("dicom_scu"), std::optional<std::string>("PACS"))),
              1);

    // Two deliver-discovered at once: one claims the series, the other finds it claimed.
    trigger->close_gate();
    // While the gate holds the first delivery, both threads post to the same series and only one
    // claim succeeds; the statuses are compared as a multiset because either thread may win.
    HttpResponse a, b;
    std::thread ta([&] { a = http_request(port, "POST", "/actions/deliver-discovered/D", token); });
    std::thread tb([&] { b = http_request(port, "POST", "/actions/deliver-discovered/D", token); });
    ta.join();
    tb.join();
    std::multiset<int> statuses = {a.status, b.status};
    EXPECT_EQ(statuses, (std::multiset<int>{202, 400}));
    // The gate is opened so the claimed delivery can finish.
    trigger->open_gate();
}

}  // namespace
}  // namespace dravlin::ipc::testing

// The DICOM destination route against DCMTK's storescp (run with TCP_NODELAY=1, as its users
// run it), a dead port, and a scripted destination that a stop interrupts, with the delivery_log
// read back through sqlite3.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "../dicom/scu/scu_support.hpp"
#include "../support/eventually.hpp"
#include "delivery_support.hpp"

namespace dravlin::delivery {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using database::DeliveryStrategy;

config::DicomScuDestination destination(uint16_t port) {
    return config::DicomScuDestination{"pacs", "STORESCP", "127.0.0.1", port, std::nullopt, true};
}

class ScuRoute : public ::testing::Test {
protected:
    Harness h{scaled_pauses()};
    database::SeriesRecord series = h.add_series(ct_series("1.2.3"));
    fs::path rt = h.write_rtstruct("rt.dcm");
    fs::path received = h.dir.path() / "received";

    util::Result<ScuDeliveryResult, DeliveryError> send(uint16_t port, bool force = false,
                                                        DeliveryStrategy strategy = DeliveryStrategy::DicomScu) {
        return h.manager->deliver_via_scu(series, destination(port), rt, "S1", strategy, force);
    }
    std::string row(uint16_t port, const std::string& state_status_attempt, const std::string& error,
                    bool with_path, const std::string& strategy = "dicom_scu") {
        const std::string label = "STORESCP@127.0.0.1:" + std::to_string(port);
        return strategy + "|scu|" + label + "|" + label + "|S1|" + state_status_attempt + "|" + error + "|" +
               (with_path ? rt.string() : "<null>");
    }
};

TEST_F(ScuRoute, StoresOnceSkipsTheSameSopAndSendsAgainWhenForced) {
    StoreScp scp(received);
    ASSERT_TRUE(scp.ready());
    auto r = send(scp.port());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, ScuDeliveryResult{});
    EXPECT_EQ(files_in(received).size(), 1u);
    EXPECT_EQ(h.log_rows(), std::vector<std::string>{row(scp.port(), "DELIVERED|completed|1", "<null>", true)});
    for (const char* m : {"Verifying connectivity via C-ECHO", "C-ECHO successful", "Delivered via SCU"})
        EXPECT_EQ(h.count(m), 1u) << m;

    ASSERT_TRUE(send(scp.port()));
    EXPECT_EQ(h.count("SCU already delivered for this SOP, skipping (idempotent)"), 1u);
    EXPECT_EQ(h.log_rows().size(), 1u);

    ASSERT_TRUE(send(scp.port(), true));
    // The strategy is part of the key: the Elekta route to the same label is a delivery of its own.
    ASSERT_TRUE(send(scp.port(), false, DeliveryStrategy::ElektaDicomService));
    EXPECT_EQ(h.log_rows(),
              (std::vector<std::string>{row(scp.port(), "DELIVERED|completed|1", "<null>", true),
                                        row(scp.port(), "DELIVERED|completed|2", "<null>", true),
                                        row(scp.port(), "DELIVERED|completed|1", "<null>", true,
                                            "elekta_dicom_service")}));
    EXPECT_EQ(h.count("Delivered via SCU"), 3u);
}

TEST_F(ScuRoute, AnUnconfirmedSendIsRecordedAndNeverRetried) {
    StoreScp scp(received, {"--abort-after"});
    ASSERT_TRUE(scp.ready());
    auto r = send(scp.port());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->kind, ScuDeliveryResult::Kind::Unconfirmed);
    EXPECT_FALSE(r->at_stop);
    EXPECT_EQ(h.count("C-STORE sent but unconfirmed; NOT retrying to avoid a duplicate — marking "
                           "sent_unconfirmed"),
              1u);
    EXPECT_EQ(h.count("C-STORE attempt failed"), 0u);
    EXPECT_EQ(h.count("Retrying SCU delivery after backoff"), 0u);
    auto rows = h.log_rows();
    ASSERT_EQ(rows.size(), 1u);
    const auto prefix = row(scp.port(), "DELIVERY_SENT_UNCONFIRMED|sent_unconfirmed|1",
                            "C-STORE dataset sent but response not confirmed: ", true);
    EXPECT_EQ(rows[0].rfind(prefix.substr(0, prefix.find("confirmed: ") + 11), 0), 0u) << rows[0];

    // The destination may hold it: a later delivery does not send it again, and says it is still
    // unconfirmed rather than delivered.
    auto again = send(scp.port());
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(*again, (ScuDeliveryResult{ScuDeliveryResult::Kind::Unconfirmed, 0, {}, false}));
    EXPECT_EQ(h.count("SCU already delivered for this SOP, skipping (idempotent)"), 1u);
    EXPECT_EQ(h.log_rows().size(), 1u);
}

TEST_F(ScuRoute, ADeadPortGetsFourAttemptsWithTheirPausesThenARejectedRow) {
    const uint16_t port = dicom::net::testing::free_port();
    auto r = send(port);
    ASSERT_FALSE(r);
    const std::string last = "Failed to connect to 127.0.0.1:" + std::to_string(port) + ": ";
    EXPECT_EQ(r.error().display().rfind("SCU error: " + last, 0), 0u) << r.error().display();
    EXPECT_EQ(h.count("C-ECHO failed, will attempt C-STORE anyway"), 1u);

    std::vector<std::string> failed, retried;
    for (const auto& e : h.cap->entries()) {
        if (e.message == "C-STORE attempt failed") {
            failed.push_back(*e.field("attempt") + "/" + *e.field("max_attempts"));
            EXPECT_EQ(e.field("dest_name"), "pacs");
        }
        if (e.message == "Retrying SCU delivery after backoff")
            retried.push_back(*e.field("attempt") + ":" + *e.field("backoff_secs"));
    }
    EXPECT_EQ(failed, (std::vector<std::string>{"1/4", "2/4", "3/4", "4/4"}));
    EXPECT_EQ(retried, (std::vector<std::string>{"1:10", "2:30", "3:60"}));
    auto rows = h.log_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].rfind(row(port, "DELIVERY_REJECTED|failed|1", last, false).substr(0, rows[0].find(last) + last.size()), 0),
              0u)
        << rows[0];
    EXPECT_EQ(rows[0].substr(rows[0].size() - 7), "|<null>");

    // A rejected row does not count as delivered: the next delivery tries again.
    ASSERT_FALSE(send(port));
    EXPECT_EQ(h.sql("SELECT attempt_no, state FROM delivery_log ORDER BY id"),
              (std::vector<std::string>{"1|DELIVERY_REJECTED", "2|DELIVERY_REJECTED"}));
}

// A stop is no failure. Before the data set has gone out whole the attempt is left pending and
// made after the restart; once it has, the destination may hold the object, so the send is
// recorded as unconfirmed and never made again.
TEST(ScuRouteStop, AStopIsNoFailureAndNothingIsSentTwice) {
    using Answer = ScriptedDestination::Answer;
    struct Case {
        const char* name;
        Answer echo;
        Answer store;
        // Where the stop comes: once this holds.
        std::function<bool(const ScriptedDestination&, Harness&)> during;
        size_t connections;
        size_t failed_attempts;
        bool sent_whole;  // the stop came after the data set had gone out whole
    };
    const Case cases[] = {
        {"during the C-ECHO", Answer::Silent, Answer::Normal,
         [](const ScriptedDestination& d, Harness&) { return d.echoes() == 1; }, 1, 0, false},
        {"while waiting for the C-STORE answer", Answer::Normal, Answer::Silent,
         [](const ScriptedDestination& d, Harness&) { return d.stores() == 1; }, 2, 0, true},
        {"during the pause between attempts", Answer::Normal, Answer::Failure,
         [](const ScriptedDestination&, Harness& h) { return h.count("Retrying SCU delivery after backoff") == 1; },
         2, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDestination dest;
        dest.answer(c.echo, c.store);
        DeliveryTuning tuning;
        tuning.scu_retry_pauses = {1h, 1h, 1h};  // only the stop ends a pause
        Harness h(tuning);
        const auto series = h.add_series(ct_series("1.2.3"));
        const fs::path rt = h.write_rtstruct("rt.dcm");
        std::thread stopper([&] {
            EXPECT_TRUE(test_support::eventually([&] { return c.during(dest, h); }));
            h.stop.cancel();
        });
        auto r = h.manager->deliver_via_scu(series, destination(dest.port()), rt, "S1", DeliveryStrategy::DicomScu,
                                            false);
        stopper.join();

        // No connection after the stop, no retry, no ERROR, no rejected row.
        EXPECT_EQ(dest.connections(), c.connections);
        EXPECT_EQ(h.count("C-STORE attempt failed"), c.failed_attempts);
        EXPECT_EQ(h.count("Retrying SCU delivery after backoff"), c.failed_attempts);
        EXPECT_EQ(h.count("C-ECHO failed, will attempt C-STORE anyway"), 0u);
        for (const auto& e : h.cap->entries()) EXPECT_NE(e.level, util::log::Level::Error) << e.message;
        const std::string label = "STORESCP@127.0.0.1:" + std::to_string(dest.port());
        const std::string row = "dicom_scu|scu|" + label + "|" + label + "|S1|";
        if (c.sent_whole) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(r->kind, ScuDeliveryResult::Kind::Unconfirmed);
            EXPECT_TRUE(r->at_stop);
            EXPECT_EQ(h.count("SCU delivery interrupted by shutdown; the attempt is left for the restart"), 0u);
            // The record says our stop ended the wait, not that the destination did not answer.
            EXPECT_EQ(h.log_rows(), std::vector<std::string>{
                                        row + "DELIVERY_SENT_UNCONFIRMED|sent_unconfirmed|1|C-STORE dataset sent "
                                              "but response not confirmed: the service stopped while the "
                                              "C-STORE-RSP was awaited|" +
                                        rt.string()});
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is_interrupted()) << r.error().display();
            EXPECT_EQ(h.count("SCU delivery interrupted by shutdown; the attempt is left for the restart"), 1u);
            EXPECT_EQ(h.log_rows(), std::vector<std::string>{row + "DELIVERY_PENDING|pending|1|<null>|<null>"});
        }

        // After the restart: a pending attempt does not count as delivered and the send is made;
        // an unconfirmed one does, and nothing goes out again.
        const size_t stores = dest.stores();
        dest.answer(Answer::Normal, Answer::Normal);
        DeliveryManager restarted(DeliveryDeps{.db = h.db, .discovered_cache_dir = h.dir.path() / "cache"},
                                  runtime::CancellationToken{}, scaled_pauses());
        auto again = restarted.deliver_via_scu(series, destination(dest.port()), rt, "S1", DeliveryStrategy::DicomScu,
                                               false);
        ASSERT_TRUE(again) << again.error().display();
        if (c.sent_whole) {
            // Skipped, and still unconfirmed because of our stop.
            EXPECT_EQ(*again, (ScuDeliveryResult{ScuDeliveryResult::Kind::Unconfirmed, 0, {}, true}));
            EXPECT_EQ(dest.stores(), 1u);
            EXPECT_EQ(h.sql("SELECT attempt_no, state FROM delivery_log ORDER BY id"),
                      std::vector<std::string>{"1|DELIVERY_SENT_UNCONFIRMED"});
        } else {
            EXPECT_EQ(dest.stores(), stores + 1);
            EXPECT_EQ(h.sql("SELECT attempt_no, state FROM delivery_log ORDER BY id"),
                      (std::vector<std::string>{"1|DELIVERY_PENDING", "2|DELIVERED"}));
        }
    }
}

TEST(ScuLabels, LabelAndCallingAeTitle) {
    config::DicomScuDestination d{"Renamed PACS", "PACS", "10.0.0.5", 11112, std::nullopt, true};
    EXPECT_EQ(scu_endpoint_label(d), "PACS@10.0.0.5:11112");
    EXPECT_EQ(scu_calling_aet(d), "DRAVLIN_SCU");
    d.calling_aet = "";
    EXPECT_EQ(scu_calling_aet(d), "");
    d.calling_aet = "MINE";
    EXPECT_EQ(scu_calling_aet(d), "MINE");
}

}  // namespace
}  // namespace dravlin::delivery

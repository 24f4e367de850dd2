// Manual deliveries through the real delivery manager to a scripted DICOM destination: the
// outcome each writes to the series is the one the automatic delivery would write for the same
// answers of the destination, and what it logs names the kind of delivery it was.

#include <gtest/gtest.h>

#include "../delivery/delivery_support.hpp"
#include "dravlin/delivery/manager.hpp"
#include "dravlin/ipc/routes_delivery.hpp"
#include "dravlin/ipc/routes_elekta.hpp"
#include "dravlin/runtime/running_work.hpp"
#include "dravlin/util/log.hpp"
#include "seed.hpp"

namespace dravlin::ipc::testing {
namespace {

using Answer = delivery::testing::ScriptedDestination::Answer;

struct ManualDelivery : ::testing::Test {
    IpcFixture fx;
    util::log::ScopedCapture logs;
    delivery::testing::ScriptedDestination pacs;
    std::shared_ptr<delivery::DeliveryManager> manager;
    std::shared_ptr<const ipc::IpcState> state;

    ManualDelivery() {
        EXPECT_TRUE(dicom::init_dcmtk());
        config::OutputsConfig o;
        o.mode = config::OutputMode::TpsOnly;
        o.dicom_scu = {config::DicomScuDestination{"pacs", "PACS", "127.0.0.1", pacs.port(), std::nullopt, true}};
        manager = std::make_shared<delivery::DeliveryManager>(
            delivery::DeliveryDeps{.db = fx.db, .outputs = o, .discovered_cache_dir = fx.dir / "cache"},
            runtime::CancellationToken{}, delivery::testing::scaled_pauses());
        ipc::IpcState s = *fx.state();
        s.delivery = manager;
        state = std::make_shared<const ipc::IpcState>(std::move(s));
    }

    // A series in `state_text` with one cached RTSTRUCT.
    void add_cached(const std::string& uid, const std::string& state_text, const std::string& origin) {
        add_one(fx, uid, state_text, origin);
        const std::string sop = "9." + uid;
        delivery::testing::RtstructSpec spec;
        spec.sop_instance = sop;
        const fs::path file = fx.dir / ("rt-" + uid + ".dcm");
        ASSERT_TRUE(delivery::testing::make_rtstruct(spec)->saveFile(file.c_str(), EXS_LittleEndianExplicit).good());
        auto db = fx.db.lock();
        const int64_t id = db->get_series(uid).value().value().id;
        ASSERT_TRUE(db->upsert_cached_rtstruct(id, sop, std::nullopt, file.string()));
    }
    std::string row(const std::string& uid) {
        return value_of(fx, "SELECT state || '|' || IFNULL(error_message, '-') || '|' || delivery_attempts FROM series "
                            "WHERE series_uid = '" + uid + "'");
    }
    std::string last_attempt(const std::string& uid) {
        return value_of(fx, "SELECT state FROM delivery_log WHERE sop_uid = '9." + uid + "' ORDER BY id DESC LIMIT 1");
    }
    // Waits for the detached delivery to end.
    void settled() { EXPECT_TRUE(eventually([] { return runtime::RunningWork::count() == 0; })); }
};

TEST_F(ManualDelivery, TheSeriesOutcomeIsReadFromTheRoutesAsAfterTheAutomaticDelivery) {
    const std::string unconfirmed =
        "1 destination(s) sent but unconfirmed (no C-STORE-RSP); not retried to avoid duplicates";
    struct Case {
        const char* name;
        Answer store;
        bool discovered;  // a discovered series delivered by hand; otherwise an explicit redelivery
        std::string row;
        std::string attempt;
        std::string logged;
    };
    const Case cases[] = {
        {"redelivered, the destination aborts after the data set", Answer::Abort, false,
         "DELIVERED_UNCONFIRMED|" + unconfirmed + "|0", "DELIVERY_SENT_UNCONFIRMED",
         "Reentrega explicita enviada sem confirmacao; marcada DELIVERED_UNCONFIRMED, sem novo envio (VQD-238)"},
        {"redelivered, stored with a warning", Answer::Warning, false, "DELIVERED|-|0", "DELIVERED_WITH_WARNING",
         "Reentrega explicita concluida (VQD-238)"},
        {"redelivered, refused", Answer::Failure, false,
         "DELIVERY_FAILED|scu(pacs): SCU error: C-STORE failed with status 0xA700|1", "DELIVERY_REJECTED",
         "Reentrega explicita falhou (VQD-238)"},
        {"discovered, the destination aborts after the data set", Answer::Abort, true,
         "DELIVERED_UNCONFIRMED|" + unconfirmed + "|0", "DELIVERY_SENT_UNCONFIRMED",
         "Manual delivery of discovered RTSTRUCT sent but unconfirmed; marked DELIVERED_UNCONFIRMED (not retried, to "
         "avoid duplicates)"},
    };
    // What each kind of manual delivery logs of its outcome: delivered, unconfirmed, failed.
    const std::vector<std::string> discovered_texts = {
        "Discovered RTSTRUCT(s) delivered",
        "Manual delivery of discovered RTSTRUCT sent but unconfirmed; marked DELIVERED_UNCONFIRMED (not retried, to "
        "avoid duplicates)",
        "Manual delivery of discovered RTSTRUCT failed"};
    const std::vector<std::string> redelivery_texts = {
        "Reentrega explicita concluida (VQD-238)",
        "Reentrega explicita enviada sem confirmacao; marcada DELIVERED_UNCONFIRMED, sem novo envio (VQD-238)",
        "Reentrega explicita falhou (VQD-238)"};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uid = "1." + std::to_string(++n);
        add_cached(uid, c.discovered ? "DISCOVERED_CACHED" : "DELIVERED", c.discovered ? "discovered" : "ingest");
        pacs.answer(Answer::Normal, c.store);
        logs->clear();
        ASSERT_TRUE(c.discovered ? ipc::handle_deliver_discovered(*state, uid) : ipc::handle_redeliver(*state, uid, {}));
        settled();
        EXPECT_EQ(row(uid), c.row);
        EXPECT_EQ(last_attempt(uid), c.attempt);
        EXPECT_TRUE(logs->contains(c.logged)) << c.logged;
        // None of the other kind's outcome texts, whatever the outcome.
        for (const auto& other : c.discovered ? redelivery_texts : discovered_texts)
            EXPECT_FALSE(logs->contains(other)) << other;
    }
}

// A block met by the delivery of a discovered series waits for the operator as it does after
// the delivery of a received series: no pass delivers a blocked series again, and the series
// leaves the discovered results and their action, but it is listed among the blocked series and
// an explicit redelivery takes it once the cause is mended.
TEST_F(ManualDelivery, ABlockedDiscoveredSeriesIsListedAsBlockedAndARedeliveryTakesIt) {
    const fs::path out = fx.dir / "out";
    fs::create_directories(out);
    config::OutputsConfig o;
    o.mode = config::OutputMode::FolderOnly;
    // Into the folder the images came from: a discovered series has none here.
    o.folder = config::FolderOutputConfig{out, true, "{series_uid}.dcm", true};
    manager->apply_outputs(o, {}, std::nullopt);
    add_cached("1.9", "DISCOVERED_CACHED", "discovered");
    ASSERT_TRUE(ipc::handle_deliver_discovered(*state, "1.9"));
    settled();
    const std::string why =
        "pasta de origem nao resolvida: nenhuma pasta local para a serie de CT 1.2.826.0.1.3680043.9.1.500";
    EXPECT_EQ(row("1.9"), "DELIVERY_BLOCKED_SOURCE_UNRESOLVED|" + why + "|0");
    EXPECT_EQ(last_attempt("1.9"), "DELIVERY_BLOCKED");
    EXPECT_TRUE(logs->contains("Entrega bloqueada; estado preservado para acao do operador (VQD-237)"));

    // Where the operator finds it, and what the discovered results' own action says of it.
    EXPECT_EQ(ipc::handle_elekta_status(*state)["blocked_series"],
              util::Json::array({util::Json{
                  {"series_uid", "1.9"}, {"state", "DELIVERY_BLOCKED_SOURCE_UNRESOLVED"}, {"error_message", why}}}));
    EXPECT_TRUE(fx.db.lock()->list_discovered_series(10).value().empty());
    auto refused = ipc::handle_deliver_discovered(*state, "1.9");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Series 1.9 is in state DELIVERY_BLOCKED_SOURCE_UNRESOLVED, expected DISCOVERED_CACHED or "
              "DELIVERY_FAILED");

    // The cause mended, the redelivery takes it.
    o.folder->deliver_to_source_folder = false;
    manager->apply_outputs(o, {}, std::nullopt);
    ASSERT_TRUE(ipc::handle_redeliver(*state, "1.9", {}));
    settled();
    EXPECT_EQ(row("1.9"), "DELIVERED|-|0");
    EXPECT_EQ(delivery::testing::files_in(out), std::vector<std::string>{"1.9.dcm"});
    EXPECT_TRUE(ipc::handle_elekta_status(*state)["blocked_series"].empty());
}

}  // namespace
}  // namespace dravlin::ipc::testing

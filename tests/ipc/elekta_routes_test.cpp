// The Elekta Monaco routes: the profile with its alerts and blocked series, detection in a fake
// Monaco tree, and the C-ECHO test against storescp and a closed port.

#include <gtest/gtest.h>

#include "../dicom/scu/scu_support.hpp"
#include "dravlin/ipc/routes_elekta.hpp"
#include "dravlin/util/json_writer.hpp"
#include "seed.hpp"

namespace dravlin::ipc::testing {
namespace {

using util::Json;

std::vector<std::string> codes(const Json& alerts) {
    std::vector<std::string> out;
    for (const auto& a : alerts) out.push_back(a["code"].get<std::string>());
    return out;
}

config::ElektaMonacoConfig profile(bool enabled, std::optional<config::ElektaDicomEndpoint> dicom,
                                   std::optional<std::string> last_echo = std::nullopt) {
    config::ElektaMonacoConfig p;
    p.enabled = enabled;
    p.dicom = std::move(dicom);
    p.last_echo_ok_at = std::move(last_echo);
    return p;
}

config::ElektaDicomEndpoint endpoint(std::string called, uint16_t port) {
    config::ElektaDicomEndpoint e;
    e.called_aet = std::move(called);
    e.port = port;
    return e;
}

TEST(IpcElekta, AlertsFollowModeProfileAndEndpoint) {
    using config::OutputMode;
    struct Case {
        const char* name;
        OutputMode mode;
        bool enabled_destination;
        std::optional<config::ElektaMonacoConfig> profile;
        std::vector<std::string> want;
    };
    const auto ready = endpoint("MONACO", 104);
    for (const auto& c : std::vector<Case>{
             {"no profile, folder_only, enabled destination", OutputMode::FolderOnly, true, std::nullopt,
              {"dicom_destination_unreachable_by_mode"}},
             {"no profile, folder_only, nothing to send to", OutputMode::FolderOnly, false, std::nullopt, {}},
             {"both never raises the mode alert", OutputMode::Both, true, profile(true, ready, "x"), {}},
             {"tps_only never raises the mode alert", OutputMode::TpsOnly, true, profile(true, ready, "x"), {}},
             {"dicom-ready profile in folder_only", OutputMode::FolderOnly, false, profile(true, ready, ""),
              {"dicom_destination_unreachable_by_mode"}},
             {"enabled without endpoint or echo", OutputMode::Both, false, profile(true, std::nullopt),
              {"echo_never_succeeded", "endpoint_incomplete"}},
             {"port 0", OutputMode::Both, false, profile(true, endpoint("MONACO", 0)),
              {"echo_never_succeeded", "endpoint_incomplete"}},
             {"blank title", OutputMode::Both, false, profile(true, endpoint(" \t ", 104)),
              {"echo_never_succeeded", "endpoint_incomplete"}},
             {"disabled complete profile", OutputMode::FolderOnly, false, profile(false, ready), {}}}) {
        config::ServiceConfig cfg;
        cfg.outputs.mode = c.mode;
        cfg.outputs.dicom_scu.push_back({"P", "P", "h", 104, std::nullopt, c.enabled_destination});
        cfg.integrations.elekta_monaco = c.profile;
        EXPECT_EQ(codes(ipc::elekta_alerts(cfg)), c.want) << c.name;
    }
    config::ServiceConfig cfg;
    cfg.outputs.mode = config::OutputMode::FolderOnly;
    cfg.outputs.dicom_scu.push_back({"P", "P", "h", 104, std::nullopt, true});
    EXPECT_EQ(util::write_json_compact(ipc::elekta_alerts(cfg)),
              R"([{"code":"dicom_destination_unreachable_by_mode","detail":"outputs.mode = FolderOnly nao permite )"
              R"(envio DICOM; o destino configurado nunca sera usado"}])");
}

TEST(IpcElekta, StatusListsTheProfileAndTheNewestBlockedSeries) {
    IpcFixture fx;
    add_one(fx, "OLD_BLOCKED", "DELIVERY_BLOCKED_SOURCE_UNRESOLVED", "ingest", "old");
    sql(fx, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 199) "
            "INSERT INTO series (series_uid, study_uid, modality, state) SELECT 'S.' || i, 'ST', 'CT', 'DELIVERED' FROM n");
    add_one(fx, "B1", "DELIVERY_BLOCKED_SOURCE_UNRESOLVED", "ingest", "no folder");
    add_one(fx, "F", "DELIVERY_FAILED", "ingest", "x");
    add_one(fx, "B2", "DELIVERY_BLOCKED_UNSUPPORTED_ELEKTA_LAYOUT");

    auto state = fx.state();
    EXPECT_EQ(util::write_json_compact(ipc::handle_elekta_status(*state)),
              R"({"profile":null,"alerts":[],"blocked_series":[)"
              R"({"series_uid":"B2","state":"DELIVERY_BLOCKED_UNSUPPORTED_ELEKTA_LAYOUT","error_message":null},)"
              R"({"series_uid":"B1","state":"DELIVERY_BLOCKED_SOURCE_UNRESOLVED","error_message":"no folder"}]})");

    fx.config->write([](config::ServiceConfig& c) {
        c.integrations.elekta_monaco = profile(true, endpoint("MONACO", 104));
        c.integrations.elekta_monaco->import_path = "/mnt/monaco";
    });
    Json j = ipc::handle_elekta_status(*fx.state(false));
    EXPECT_EQ(util::write_json_compact(j["profile"]),
              R"({"enabled":true,"import_path":"/mnt/monaco","detection_source":null,"detection_confidence":)"
              R"("not_detected","delivery_strategy":"elekta_dicom_service","dicom":{"called_aet":"MONACO",)"
              R"("calling_aet":"Dravlin","host":"127.0.0.1","port":104},"last_echo_ok_at":null})");
    EXPECT_EQ(codes(j["alerts"]), std::vector<std::string>{"echo_never_succeeded"});

    // A database failure only empties the list.
    sql(fx, "DROP TABLE series");
    j = ipc::handle_elekta_status(*fx.state(false));
    EXPECT_EQ(j["blocked_series"], Json::array());
    EXPECT_EQ(j["alerts"].size(), 1u);
}

// A Monaco tree: <public>/Documents/CMS/FocalData/DICOM/Import/<patient> with its indexes, and
// MERGECOM.APP files placed by the test.
struct MonacoTree {
    util::TempDir dir{"dravlin-monaco"};
    fs::path public_root = dir / "Public";
    fs::path import = public_root / "Documents/CMS/FocalData/DICOM/Import";
    fs::path cms = dir / "CMS";

    void make_import(const fs::path& folder) {
        fs::create_directories(folder / "PAT1");
        ASSERT_TRUE(util::write_file(folder / "PAT1/RTDIR.dir", "x"));
        ASSERT_TRUE(util::write_file(folder / "PAT1/CT_1.dir", "x"));
    }
    ipc::MonacoSearch search() const { return {public_root.string(), cms}; }
};

TEST(IpcElekta, DetectionConfidenceFromWhatWasFound) {
    IpcFixture fx;
    MonacoTree tree;
    auto state = fx.state();
    EXPECT_EQ(util::write_json_compact(ipc::handle_elekta_detect(*state, tree.search())),
              R"({"import_path":null,"called_aet":null,"port":null,"host":"127.0.0.1",)"
              R"("detection_confidence":"not_detected","detection_source":"ui"})");

    // Only Monaco's DICOM service configuration at its fixed place.
    fs::create_directories(tree.cms);
    ASSERT_TRUE(util::write_file(tree.cms / "MERGECOM.APP", "LOCAL_AE_TITLE = MONACO_SCP\nLISTEN_PORT = 104\n"));
    Json low = ipc::handle_elekta_detect(*state, tree.search());
    EXPECT_EQ(low["detection_confidence"], "low");
    EXPECT_TRUE(low["import_path"].is_null());
    EXPECT_EQ(low["called_aet"], "MONACO_SCP");
    EXPECT_EQ(low["port"], 104);

    // The import folder, and next to it a MERGECOM.APP whose port does not parse.
    tree.make_import(tree.import);
    ASSERT_TRUE(util::write_file(tree.import / "MERGECOM.APP", "LOCAL_AE_TITLE = NEAR\nLISTEN_PORT = 70000\n"));
    Json medium = ipc::handle_elekta_detect(*state, tree.search());
    EXPECT_EQ(medium["import_path"], tree.import.string());
    EXPECT_EQ(medium["called_aet"], "NEAR");
    EXPECT_TRUE(medium["port"].is_null());
    EXPECT_EQ(medium["detection_confidence"], "medium");

    fs::remove(tree.import / "MERGECOM.APP");
    EXPECT_EQ(ipc::handle_elekta_detect(*state, tree.search())["detection_confidence"], "high");

    // A configured folder is tried first, even when the profile is disabled; one that is not an
    // import folder is passed over for the standard places.
    const fs::path mine = tree.dir / "mine";
    tree.make_import(mine);
    for (auto [hint, want] : std::vector<std::pair<fs::path, fs::path>>{{mine, mine}, {tree.dir / "nothing", tree.import}}) {
        fx.config->write([&](config::ServiceConfig& c) {
            c.integrations.elekta_monaco = profile(false, std::nullopt);
            c.integrations.elekta_monaco->import_path = hint;
        });
        EXPECT_EQ(ipc::handle_elekta_detect(*state, tree.search())["import_path"], want.string()) << hint;
    }
    fx.config->write([](config::ServiceConfig& c) { c.integrations.elekta_monaco->import_path = "/no/such"; });
    fs::remove_all(tree.import);
    EXPECT_TRUE(ipc::handle_elekta_detect(*state, tree.search())["import_path"].is_null());
}

TEST(IpcElekta, EchoTestAgainstStorescpAndAClosedPort) {
    if (std::system("command -v storescp >/dev/null 2>&1") != 0) GTEST_SKIP() << "storescp is not installed";
    IpcFixture fx;
    auto state = fx.state();
    auto none = ipc::handle_elekta_test(*state);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().status(), 400);
    EXPECT_EQ(none.error().message(), "perfil Elekta sem endpoint DICOM configurado");
    fx.config->write([](config::ServiceConfig& c) { c.integrations.elekta_monaco = profile(true, std::nullopt); });
    EXPECT_FALSE(ipc::handle_elekta_test(*state));

    util::TempDir out("dravlin-echo");
    fs::create_directories(out / "in");
    dicom::net::testing::StoreScp scp(out / "in");
    ASSERT_TRUE(scp.ready());
    // A disabled profile is tested all the same.
    fx.config->write([&](config::ServiceConfig& c) {
        c.integrations.elekta_monaco = profile(false, endpoint("MONACO", scp.port()));
    });
    Json ok = ok_json(ipc::handle_elekta_test(*state));
    EXPECT_EQ(ok["ok"], true);
    EXPECT_TRUE(ok["elapsed_ms"].is_number_unsigned());
    EXPECT_EQ(util::write_json_compact(ok).substr(util::write_json_compact(ok).find("\"called_aet\"")),
              R"("called_aet":"MONACO","host":"127.0.0.1","port":)" + std::to_string(scp.port()) + "}");
    // Nothing is recorded: the alert stays until the operator saves a time.
    EXPECT_EQ(codes(ipc::elekta_alerts(fx.config->snapshot())), std::vector<std::string>{});
    fx.config->write([](config::ServiceConfig& c) { c.integrations.elekta_monaco->enabled = true; });
    EXPECT_EQ(codes(ipc::elekta_alerts(fx.config->snapshot())), std::vector<std::string>{"echo_never_succeeded"});

    scp.stop();
    Json failed = ok_json(ipc::handle_elekta_test(*state));
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["error"].get<std::string>().rfind("Failed to connect to 127.0.0.1:" + std::to_string(scp.port()), 0), 0u)
        << failed;
    EXPECT_FALSE(failed.contains("elapsed_ms"));
}

}  // namespace
}  // namespace dravlin::ipc::testing

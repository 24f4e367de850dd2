// The control interface's actions as the desktop application meets them: curl against the real
// binary in its private mount namespace, the database checked with sqlite3, the shared fake
// cloud and a fake sign-on server on 127.0.0.1, storescp as Monaco's DICOM service, and zipinfo
// reading the diagnostics archive.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "../dicom/scu/scu_support.hpp"
#include "../support/command.hpp"
#include "../test_ports.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/util/files.hpp"
#include "control_client.hpp"
#include "e2e_support.hpp"
#include "fake_cloud.hpp"
#include "fake_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace dravlin;
using namespace dravlin::e2e::testing;
using nlohmann::json;
using test_support::FakeCloud;

// True only when can_run() holds and the shell finds curl, sqlite3, zipinfo, unzip and storescp;
// the && chain stops at the first missing tool, so the group's status is non-zero if any lookup
// failed.
bool tools_present() {
    return can_run() && ::system("{ command -v curl && command -v sqlite3 && command -v zipinfo && command -v unzip && "
                                 "command -v storescp; } >/dev/null 2>&1") == 0;
}

// Every route is driven once, in order, against one service run, so later checks rely on what
// earlier ones left: the retries see the seeded rows, the purge sees what the retries left in
// DELIVERED, and the redeliveries reuse the series delivered just before them.
TEST(IpcActionsE2E, EveryActionRouteThroughCurl) {
    if (!tools_present()) GTEST_SKIP() << "needs root, unshare -U -m, curl, sqlite3, zipinfo and storescp";
    FakeCloud cloud;
    cloud.accept_token(kAccessToken);
    SignOn sso;
    ServiceRun run;
    ::unsetenv("XDG_DATA_HOME");  // the sign-in is kept under the run's own HOME
    const fs::path watch = run.root / "watch", out = run.root / "out", cache = run.root / "cache";
    for (const auto& d : {watch, out, cache}) fs::create_directories(d);
    const uint16_t scp_port = test_support::free_port("127.0.0.1");
    // Both a watch folder and the receiver are enabled, so the rescan and /test/scp routes have
    // something running; this same file is later rewritten by the service when a patch is saved.
    const json config = {
        {"version", 1},
        {"cloud", {{"api_base_url", cloud.base_url()}, {"upload_endpoint", FakeCloud::kUploadPath}}},
        {"auth", {{"keycloak_url", sso.server.base_url()}, {"realm", "dravlin"}, {"client_id", "desktop"}}},
        {"inputs",
         {{"watch_folders", json::array({{{"path", watch.string()}}})},
          {"dicom_scp", {{"enabled", true}, {"ae_title", "DRAVLIN"}, {"port", scp_port}, {"bind_addr", "127.0.0.1"}}}}},
        {"outputs", {{"mode", "folder_only"}, {"folder", {{"path", out.string()}, {"enabled", true}}}}}};
    ASSERT_TRUE(util::write_file(run.etc / "config.json", config.dump(2)));

    // Series for the actions, written before the start.
    const fs::path db_path = run.lib / "dravlin.db";
    { ASSERT_TRUE(database::Database::open(db_path)); }
    // The handle opened just above is dropped at once, so the inserts below, sent through the
    // sqlite3 command line, find the file made by the service's own opener and are done before the
    // service starts.
    SqliteCli sqlite(db_path);
    // The uid goes into the SQL unescaped, so it must hold no quote; every seeded row starts with
    // error_message 'earlier error', which the retry check later expects cleared.
    auto series = [&](const std::string& uid, const std::string& state, const std::string& origin) {
        return "INSERT INTO series (series_uid, study_uid, modality, state, origin, error_message) VALUES ('" + uid +
               "', 'ST." + uid + "', 'CT', '" + state + "', '" + origin + "', 'earlier error');";
    };
    // Six rows: three in failed states, one AWAITING_RTSTRUCT and two DELIVERED; with the two
    // discovered rows from the loop that makes the 8 checked below.
    std::string seed = series("F.1", "UPLOAD_FAILED", "ingest") + series("F.2", "PROCESSING_FAILED", "ingest") +
                       series("F.3", "DELIVERY_FAILED", "ingest") + series("W.1", "AWAITING_RTSTRUCT", "ingest") +
                       series("P.1", "DELIVERED", "ingest") + series("P.2", "DELIVERED", "ingest");
    // Each discovered series gets a cached file rt_<sop>.dcm and a downloaded_rtstructs row tied
    // to it by a subselect on the series id, which is what manual delivery later reads.
    for (const std::string uid : {"1.2.826.0.1.3680043.9.7.1", "1.2.826.0.1.3680043.9.7.2"}) {
        const std::string sop = uid + ".9";
        ASSERT_TRUE(util::write_file(cache / ("rt_" + sop + ".dcm"), FakeCloud::part10_bytes(sop)));
        seed += series(uid, "DISCOVERED_CACHED", "discovered") +
                "INSERT INTO downloaded_rtstructs (series_id, sop_uid, cache_path) SELECT id, '" + sop + "', '" +
                (cache / ("rt_" + sop + ".dcm")).string() + "' FROM series WHERE series_uid = '" + uid + "';";
    }
    sqlite.query(seed);
    ASSERT_EQ(sqlite.query("SELECT COUNT(*) FROM series"), "8");

    run.start();
    // The first notification must be READY=1; only after it are the port and token read.
    ASSERT_EQ(run.next_notification(), std::optional<std::string>("READY=1")) << run.output();
    const uint16_t port = run.ipc_port();
    ASSERT_NE(port, 0) << run.output();
    const std::string token = run.read(run.lib / "ipc.token");
    Curl curl(run.root.path(), port, token);

    // The token check and the route table.
    EXPECT_EQ(curl.call("POST", "/actions/pause", std::nullopt, "", false).status, 401);
    // With a valid token, a known path under the wrong method gives 405 while an unknown path
    // gives 404.
    EXPECT_EQ(curl.get("/actions/pause").status, 405);
    EXPECT_EQ(curl.post("/actions/no-such").status, 404);

    // Pause and resume, as the summary shows them.
    EXPECT_EQ(curl.post("/actions/pause").body, R"({"ok":true})");
    EXPECT_EQ(curl.get("/status/summary").value()["is_paused"], true);
    EXPECT_EQ(curl.post("/actions/resume").body, R"({"ok":true})");
    EXPECT_EQ(curl.get("/status/summary").value()["is_paused"], false);

    // Rescan: the watcher of the configured folder listens.
    EXPECT_TRUE(eventually([&] { return curl.post("/actions/rescan").status == 200; }, 10s)) << run.output();

    // Retries, checked against the database.
    const std::string failed = sqlite.query(
        "SELECT COUNT(*) FROM series WHERE state IN ('UPLOAD_FAILED','PROCESSING_FAILED','DELIVERY_FAILED')");
    // retried_count is compared through dump() with sqlite3's text, so a count of 3 must be the
    // JSON number 3, not the string "3".
    Answer retried = curl.post("/actions/retry-failed");
    EXPECT_EQ(retried.status, 200);
    EXPECT_EQ(retried.value()["retried_count"].dump(), failed);
    EXPECT_EQ(sqlite.query("SELECT COUNT(*) FROM series WHERE state = 'DISCOVERED' AND error_message IS NULL"), "3")
        << sqlite.query("SELECT series_uid, state, error_message FROM series") << run.output();
    // W.1 is in none of the three failed states counted above, yet a single retry still takes it,
    // with a count of 1; a DELIVERED series is refused with 400.
    EXPECT_EQ(curl.post("/actions/retry/W.1").body, R"({"ok":true,"retried_count":1})");
    Answer not_failed = curl.post("/actions/retry/P.1");
    EXPECT_EQ(not_failed.status, 400);
    EXPECT_EQ(not_failed.body, R"({"error":"Series P.1 is in state DELIVERED, not a failed state"})");
    EXPECT_EQ(curl.post("/actions/retry/9.9.9").status, 404);

    // Purge: what the database held in DELIVERED is what goes.
    const std::string delivered = sqlite.query("SELECT COUNT(*) FROM series WHERE state = 'DELIVERED'");
    // The two DELIVERED rows (P.1 and P.2) go; a second purge finds nothing and answers 0.
    EXPECT_EQ(curl.post("/actions/purge-spool").value()["purged_count"].dump(), delivered);
    EXPECT_EQ(sqlite.query("SELECT COUNT(*) FROM series WHERE state = 'DELIVERED'"), "0");
    EXPECT_EQ(curl.post("/actions/purge-spool").value()["purged_count"], 0);

    // Manual delivery of a discovered result: 202 at once, the final state on the series.
    const std::string d1 = "1.2.826.0.1.3680043.9.7.1", d2 = "1.2.826.0.1.3680043.9.7.2";
    // The 202 comes before the delivery runs, so the state is polled for up to 20 s.
    Answer accepted = curl.post("/actions/deliver-discovered/" + d1);
    EXPECT_EQ(accepted.status, 202);
    EXPECT_EQ(accepted.body, R"({"accepted":true})");
    EXPECT_TRUE(eventually([&] { return curl.get("/series/" + d1).value()["state"] == "DELIVERED"; }, 20s))
        << curl.get("/series/" + d1).body << run.output();
    // Once delivered, d1 is no longer accepted for manual delivery.
    EXPECT_EQ(curl.post("/actions/deliver-discovered/" + d1).status, 400);
    EXPECT_EQ(curl.post("/actions/deliver-discovered/F.1").body,
              R"x({"error":"Series F.1 is not a discovered study (origin=ingest)"})x");
    // Two at once: one claims the series, the other is refused.
    Answer a, b;
    // The two requests race; the multiset comparison holds whichever thread wins.
    std::thread ta([&] { a = curl.post("/actions/deliver-discovered/" + d2); });
    std::thread tb([&] { b = curl.post("/actions/deliver-discovered/" + d2); });
    ta.join();
    tb.join();
    EXPECT_EQ((std::multiset<int>{a.status, b.status}), (std::multiset<int>{202, 400})) << a.body << b.body;
    EXPECT_TRUE(eventually([&] { return curl.get("/series/" + d2).value()["state"] == "DELIVERED"; }, 20s));
    // Redelivery: the body's shape is checked; an unknown strategy fails the delivery itself.
    EXPECT_EQ(curl.call("POST", "/actions/redeliver/" + d1, "{}", "text/plain").status, 415);
    EXPECT_EQ(curl.post("/actions/redeliver/" + d1, R"({"strategy":1})").status, 422);
    EXPECT_EQ(curl.post("/actions/redeliver/" + d1, "").status, 400);
    EXPECT_EQ(curl.post("/actions/redeliver/9.9.9").status, 404);
    // An unknown strategy name is still accepted with 202; it is the delivery that fails, leaving
    // DELIVERY_FAILED with the message below.
    EXPECT_EQ(curl.post("/actions/redeliver/" + d1, R"({"strategy":"DICOM_SCU"})").status, 202);
    EXPECT_TRUE(eventually([&] { return curl.get("/series/" + d1).value()["state"] == "DELIVERY_FAILED"; }, 20s));
    // rfind with position 0 can only match at the start, so this is a prefix test of the error
    // message.
    EXPECT_EQ(curl.get("/series/" + d1).value()["error_message"].get<std::string>().rfind("estrategia desconhecida: DICOM_SCU", 0), 0u);
    EXPECT_EQ(curl.post("/actions/redeliver/" + d1, R"({"strategy":"generic_folder"})").status, 202);
    EXPECT_TRUE(eventually([&] { return curl.get("/series/" + d1).value()["state"] == "DELIVERED"; }, 20s));

    // Configuration: a patch is saved by the reloader and read back unchanged.
    Answer before = curl.get("/config");
    ASSERT_EQ(before.status, 200);
    // The patch names one field; the full configuration read back must equal the earlier one with
    // only that value changed.
    EXPECT_EQ(curl.post("/config", R"({"behavior":{"series_idle_timeout_seconds":77}})").body, R"({"ok":true})");
    EXPECT_TRUE(eventually([&] {
        // Parsed with exceptions off, so a file still being written gives a discarded value and is
        // read again until the 10 s run out.
        auto saved = json::parse(run.read(run.etc / "config.json"), nullptr, false);
        return !saved.is_discarded() && saved["behavior"]["series_idle_timeout_seconds"] == 77;
    }, 10s)) << run.output();
    // The file as the service loaded it (in another layout) is no edit that the save replaced.
    EXPECT_EQ(run.output().find("was replaced by a newer change"), std::string::npos) << run.output();
    json after = curl.get("/config").value();
    json want = before.value();
    want["behavior"]["series_idle_timeout_seconds"] = 77;
    EXPECT_EQ(after, want);
    EXPECT_EQ(curl.post("/config", R"({"version":2})").body,
              R"({"error":"Invalid config: Unsupported config version: 2. Expected 1."})");
    EXPECT_EQ(curl.call("POST", "/config", "{}", "text/plain").status, 415);
    EXPECT_EQ(curl.post("/config", "{").status, 400);

    // Elekta Monaco: refused without an endpoint; a C-ECHO to storescp, then to its closed port.
    EXPECT_EQ(curl.get("/integrations/elekta").body, R"({"profile":null,"alerts":[],"blocked_series":[]})");
    EXPECT_EQ(curl.post("/integrations/elekta/detect").status, 200);
    // With no DICOM endpoint in the profile, the echo test is refused before any connection is
    // tried.
    Answer refused = curl.post("/integrations/elekta/test");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"perfil Elekta sem endpoint DICOM configurado"})");
    fs::create_directories(run.root / "monaco");
    // A local storescp stands in for the integration's DICOM service; its port goes into the
    // profile patched below.
    dicom::net::testing::StoreScp monaco(run.root / "monaco");
    ASSERT_TRUE(monaco.ready());
    const json profile = {{"integrations",
                           {{"elekta_monaco",
                             {{"enabled", true}, {"dicom", {{"called_aet", "MONACO"}, {"port", monaco.port()}}}}}}}};
    EXPECT_EQ(curl.post("/config", profile.dump()).status, 200);
    json echo = curl.post("/integrations/elekta/test").value();
    EXPECT_EQ(echo["ok"], true) << echo;
    EXPECT_EQ(echo["called_aet"], "MONACO");
    // Once it is stopped, the same profile's echo fails, and the error must begin with "Failed to
    // connect to ".
    monaco.stop();
    echo = curl.post("/integrations/elekta/test").value();
    EXPECT_EQ(echo["ok"], false);
    EXPECT_EQ(echo["error"].get<std::string>().rfind("Failed to connect to ", 0), 0u) << echo;
    // folder_only leaves Monaco's DICOM service unused, and no echo was ever recorded.
    json elekta = curl.get("/integrations/elekta").value();
    EXPECT_EQ(elekta["alerts"].size(), 2u) << elekta;

    // Connection tests.
    EXPECT_TRUE(eventually([&] { return curl.post("/test/scp").value()["ok"] == true; }, 10s))
        << curl.post("/test/scp").body;
    fs::create_directories(run.root / "pacs");
    dicom::net::testing::StoreScp pacs(run.root / "pacs");
    ASSERT_TRUE(pacs.ready());
    json scu = curl.post("/test/dicom-scu", R"({"host":"127.0.0.1","port":)" + std::to_string(pacs.port()) +
                                                R"(,"ae_title":"PACS"})").value();
    EXPECT_EQ(scu["ok"], true) << scu;
    // Port 70000 is outside the 16-bit range, so the body is refused with 422.
    EXPECT_EQ(curl.post("/test/dicom-scu", R"({"host":"127.0.0.1","port":70000})").status, 422);

    // The device sign-in: PENDING until the operator approves, then AUTHORIZED; sign-out IDLE.
    EXPECT_EQ(curl.get("/auth/status").body, R"({"authenticated":false})");
    // The whole body is fixed by the fake sign-on server, so every field is checked exactly.
    Answer started = curl.post("/auth/device/start");
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(started.body,
              R"({"user_code":"WDJB-MJHT","verification_uri":"https://sso.test/device",)"
              R"("verification_uri_complete":"https://sso.test/device?c=WDJB-MJHT","expires_in":600,"interval":1})");
    EXPECT_EQ(curl.get("/auth/device/status").body, R"({"status":"PENDING"})");
    // Waiting for the first poll means the second PENDING comes from an answered poll, not only
    // from a sign-in that has not been asked yet.
    ASSERT_TRUE(sso.server.wait_for_requests(2));  // the device request and a first poll
    EXPECT_EQ(curl.get("/auth/device/status").body, R"({"status":"PENDING"})");
    sso.approve();
    EXPECT_TRUE(eventually([&] { return curl.get("/auth/device/status").body == R"({"status":"AUTHORIZED"})"; }, 15s));
    json status = curl.get("/auth/status").value();
    EXPECT_EQ(status["authenticated"], true);
    EXPECT_EQ(status["email"], "op@example.test");
    // Logout returns the flow to IDLE, and exactly one revoke request reaches the sign-on server.
    EXPECT_EQ(curl.post("/auth/logout").body, R"({"ok":true})");
    EXPECT_EQ(curl.get("/auth/device/status").body, R"({"status":"IDLE"})");
    EXPECT_EQ(curl.get("/auth/status").body, R"({"authenticated":false})");
    EXPECT_EQ(sso.server.requests("POST", kRevokePath).size(), 1u);

    // Log tail and the diagnostics archive; no credential in either.
    Answer tail = curl.get("/logs/tail?lines=1000");
    EXPECT_EQ(tail.status, 200);
    EXPECT_GT(tail.value()["entries"].size(), 10u);
    EXPECT_EQ(curl.get("/logs/tail?lines=-1").status, 400);
    const fs::path zip = run.root / "diagnostics.zip";
    int rc = -1;
    // The archive is fetched by a plain curl command so its bytes land in a file for zipinfo; each
    // argument is shell-quoted and the token goes in the x-ipc-token header.
    run_command("curl -s -o " + shell_quote(zip.string()) + " -X POST -H " + shell_quote("x-ipc-token: " + token) + " " +
              shell_quote("http://127.0.0.1:" + std::to_string(port) + "/diagnostics/export"),
          &rc);
    ASSERT_EQ(rc, 0);
    const std::string listing = run_command("zipinfo " + shell_quote(zip.string()));
    // Each of the four entries must be deflated and stamped with the earliest date a zip entry can
    // hold, so the listing carries no clock time.
    const std::regex entry(R"(\bdef[NXFS] 80-Jan-01 00:00 (config|stats|logs|service_info)\.json)");
    EXPECT_EQ(std::distance(std::sregex_iterator(listing.begin(), listing.end(), entry), std::sregex_iterator()), 4)
        << listing;
    EXPECT_EQ(run_command("zipinfo -1 " + shell_quote(zip.string())), "config.json\nstats.json\nlogs.json\nservice_info.json\n");
    const std::string logs = run_command("unzip -p " + shell_quote(zip.string()) + " logs.json");
    // Each secret, the device code, refresh token, access token and control token, is searched for
    // in both the log tail and the archive's logs.json.
    for (const std::string& secret : {std::string(kDeviceCode), sso.refresh_token(), kAccessToken, token}) {
        EXPECT_EQ(tail.body.find(secret), std::string::npos) << secret;
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    }

    // Rescan with no watcher running: the watch list emptied through the configuration.
    EXPECT_EQ(curl.post("/config", R"({"inputs":{"watch_folders":[]}})").status, 200);
    // The rescan is retried until it answers 500, since the saved patch stops the watcher after
    // the 200 and an earlier rescan may still find it running.
    Answer no_watcher;
    EXPECT_TRUE(eventually([&] {
        no_watcher = curl.post("/actions/rescan");
        return no_watcher.status == 500;
    }, 10s));
    EXPECT_EQ(no_watcher.body, R"({"error":"rescan não foi aplicado: nenhuma pasta observada em execução"})");

    // After everything above, the service must still stop by itself with exit status 0.
    auto stopped = run.stop();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << run.output();
}

}  // namespace

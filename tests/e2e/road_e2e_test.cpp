// The whole road of the service, as a department meets it: the real binary signed in through the
// control interface's device flow; one CT series copied into a watched folder and another sent
// with storescu to the receiver; each uploaded to the fake cloud, followed to its completed job,
// its RTSTRUCT found through DICOMweb and delivered to the output folder under the default name,
// to a storescp destination and into an Elekta Monaco patient folder with its RTDIR.dir index;
// then the control interface's lists, summary and diagnostics archive tell the same story.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "../test_ports.hpp"
#include "road_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace dravlin;
using namespace dravlin::e2e::testing;
using nlohmann::json;
using test_support::FakeCloud;

TEST(RoadE2E, TwoSeriesTravelFromArrivalToEveryOutput) {
    REQUIRE_NAMESPACES();
    if (!dcmtk_tools_present()) GTEST_SKIP() << "needs curl, sqlite3, unzip, keyctl and the DCMTK tools";
    FakeCloud cloud;
    cloud.accept_token(kAccessToken);
    SignOn sso;
    ServiceRun run;
    const fs::path watch = run.root / "watch", out = run.root / "out", pacs_dir = run.root / "pacs";
    fs::create_directories(watch);
    const auto folder_series = RoadSeries::make("1.2.826.0.1.3680043.10.26.1", 3);
    const auto sent_series = RoadSeries::make("1.2.826.0.1.3680043.10.26.2", 4);
    folder_series.publish(cloud, run.root.path());
    sent_series.publish(cloud, run.root.path());
    make_monaco_patient_folder(out, {&folder_series, &sent_series});
    StoreScp pacs(pacs_dir);
    ASSERT_TRUE(pacs.ready());

    RoadPlaces at;
    at.watch = watch;
    at.scp_port = test_support::free_port("127.0.0.1");
    at.out = out;
    at.destinations = {{"PACS", pacs.port()}};
    at.elekta_indexed = true;
    run.write_config(road_config(cloud, sso, at));
    run.start();
    ASSERT_EQ(run.next_notification(), std::optional<std::string>("READY=1")) << run.output();
    auto curl = control_client(run);
    ASSERT_TRUE(curl) << run.output();

    // Signed in through the control interface; the refresh token went to the service's own key
    // ring (auth.dat is the marker), never to the host's.
    EXPECT_EQ(curl->get("/status/summary").value()["is_authenticated"], false);
    sign_in_through_device_flow(*curl, sso);
    EXPECT_EQ(util::read_file(run.token_file()).value_or(""), "keyring");
    EXPECT_FALSE(host_key_ring_holds(sso.refresh_token()));

    // Arrivals: one series into the watched folder, the other through the receiver.
    for (const auto& f : folder_series.write_slices(run.root / "made-folder")) fs::copy_file(f, watch / f.filename());
    const fs::path to_send = run.root / "made-sent";
    sent_series.write_slices(to_send);
    ASSERT_TRUE(eventually([&] { return curl->post("/test/scp").value()["ok"] == true; }, 30s)) << run.output();
    ASSERT_EQ(send_with_storescu(to_send, at.scp_port, 600), 0);

    for (const auto* s : {&folder_series, &sent_series})
        EXPECT_TRUE(eventually([&] { return state_of(*curl, s->ct.series_uid) == "DELIVERED"; }, 90s))
            << s->ct.series_uid << ": " << state_of(*curl, s->ct.series_uid) << "\n" << run.output();

    // Each series went up once, whole, with the token of the sign-in.
    std::map<std::string, size_t> uploaded;
    for (const auto& chunk : cloud.uploads()) {
        uploaded[chunk.series_uid] += chunk.filenames.size();
        EXPECT_EQ(chunk.token, kAccessToken);
    }
    EXPECT_EQ(uploaded,
              (std::map<std::string, size_t>{{folder_series.ct.series_uid, 3}, {sent_series.ct.series_uid, 4}}));

    // Every output holds each RTSTRUCT exactly once: the output folder under the default name
    // (byte for byte what the cloud served), the destination, and the Monaco index with its object.
    for (const auto* s : {&folder_series, &sent_series}) {
        const auto delivered = util::read_file(out / s->delivered_name());
        ASSERT_TRUE(delivered) << s->delivered_name() << " missing; out holds " << json(file_names(out)).dump();
        EXPECT_EQ(*delivered, s->rtstruct_bytes(run.root.path()));
        EXPECT_TRUE(fs::is_regular_file(out / ("RTSTRUCT_" + s->rt_sop_uid)));
    }
    // One index record each, in the order the two deliveries happened to finish.
    auto indexed = indexed_rtstructs(out);
    std::sort(indexed.begin(), indexed.end());
    auto expected_indexed = std::vector<std::string>{folder_series.rt_sop_uid, sent_series.rt_sop_uid};
    std::sort(expected_indexed.begin(), expected_indexed.end());
    EXPECT_EQ(indexed, expected_indexed);
    std::vector<std::string> received;
    for (const auto& name : file_names(pacs_dir)) received.push_back(name);
    ASSERT_EQ(received.size(), 2u) << json(received).dump();
    std::set<std::string> received_sops;
    for (const auto& name : received) received_sops.insert(name.substr(name.find('.') + 1));
    EXPECT_EQ(received_sops, (std::set<std::string>{folder_series.rt_sop_uid, sent_series.rt_sop_uid}));

    // The control interface tells the same story.
    json page = curl->get("/series").value();
    EXPECT_EQ(page["total"], 2);
    for (const auto& item : page["items"]) EXPECT_EQ(item["state"], "DELIVERED") << item.dump();
    json summary = curl->get("/status/summary").value();
    EXPECT_EQ(summary["total"], 2);
    EXPECT_EQ(summary["by_state"], (json{{"DELIVERED", 2}}));
    EXPECT_EQ(summary["errors_24h"], 0);
    EXPECT_EQ(summary["is_authenticated"], true);
    for (const auto* s : {&folder_series, &sent_series}) {
        json detail = curl->get("/series/" + s->ct.series_uid).value();
        EXPECT_EQ(detail["instances"].size(), s->slices);
        EXPECT_EQ(detail["source"], s == &folder_series ? "folder" : "scp");
        std::multiset<std::string> routes;
        for (const auto& d : detail["deliveries"]) {
            routes.insert(d["strategy"].get<std::string>());
            EXPECT_EQ(d["state"], "DELIVERED") << d.dump();
            EXPECT_EQ(d["sop_uid"], s->rt_sop_uid) << d.dump();
        }
        EXPECT_EQ(routes, (std::multiset<std::string>{"dicom_scu", "elekta_indexed_folder", "generic_folder"}))
            << detail["deliveries"].dump();
    }

    // The diagnostics archive holds it: the counters and the delivery of both series in the log
    // (whose line follows the state).
    for (const auto* s : {&folder_series, &sent_series})
        ASSERT_TRUE(eventually(
            [&] {
                for (const auto& r : run.records("All deliveries completed successfully"))
                    if (r.value("series_uid", "") == s->ct.series_uid) return true;
                return false;
            },
            10s));
    const fs::path zip = run.root / "diagnostics.zip";
    ASSERT_EQ(curl->post_to_file("/diagnostics/export", zip), 0);
    EXPECT_EQ(json::parse(run_command("unzip -p " + shell_quote(zip.string()) + " stats.json"), nullptr, false),
              (json{{"total", 2}, {"by_state", json::array({json::array({"DELIVERED", 2})})}, {"errors_24h", 0}}));
    const json logs = json::parse(run_command("unzip -p " + shell_quote(zip.string()) + " logs.json"), nullptr, false);
    ASSERT_TRUE(logs.is_array());
    std::set<std::string> delivered_in_log;
    for (const auto& entry : logs)
        if (entry["message"] == "All deliveries completed successfully")
            delivered_in_log.insert(entry["fields"].value("series_uid", ""));
    EXPECT_EQ(delivered_in_log, (std::set<std::string>{folder_series.ct.series_uid, sent_series.ct.series_uid}));
    for (const std::string& secret : {sso.refresh_token(), kAccessToken, curl->token()})
        EXPECT_EQ(logs.dump().find(secret), std::string::npos);

    auto stopped = run.stop();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << run.output();
    EXPECT_TRUE(run.records("Upload failed").empty());
    EXPECT_TRUE(run.records("Some deliveries failed").empty());
    EXPECT_FALSE(host_key_ring_holds(sso.refresh_token()));
}

// Purge-spool removes the rows of delivered series and keeps their staged copies. The same series
// then exported again corrected (same SOP Instance UIDs, another patient name), as headerless files
// into the watched folder and through storescu to the receiver, is taken in with its own bytes:
// uploaded with the corrected name, never the old one, and delivered again. So on the service's own
// disk, and on a staging folder that keeps no extended attributes.
void series_sent_again_corrected_after_purge_spool(ServiceRun& run) {
    FakeCloud cloud;
    cloud.accept_token(kAccessToken);
    SignOn sso;
    const fs::path watch = run.root / "watch", out = run.root / "out";
    fs::create_directories(watch);
    const std::string wrong = "Wrong^Name", corrected = "Right^Name^Corrected";
    auto folder_series = RoadSeries::make("1.2.826.0.1.3680043.10.26.5", 3, wrong);
    folder_series.ct.part10 = false;
    auto sent_series = RoadSeries::make("1.2.826.0.1.3680043.10.26.6", 3, wrong);
    folder_series.publish(cloud, run.root.path());
    sent_series.publish(cloud, run.root.path());

    RoadPlaces at;
    at.watch = watch;
    at.scp_port = test_support::free_port("127.0.0.1");
    at.out = out;
    at.mode = "folder_only";
    run.write_config(road_config(cloud, sso, at));
    run.start();
    ASSERT_EQ(run.next_notification(), std::optional<std::string>("READY=1")) << run.output();
    auto curl = control_client(run);
    ASSERT_TRUE(curl) << run.output();
    sign_in_through_device_flow(*curl, sso);
    ASSERT_TRUE(eventually([&] { return curl->post("/test/scp").value()["ok"] == true; }, 30s)) << run.output();

    // Sends both series in: the folder one as headerless files under new names, the other by storescu.
    const auto arrive = [&](const std::string& round) {
        for (const auto& f : folder_series.write_slices(run.root / ("made-folder-" + round)))
            fs::copy_file(f, watch / (round + "-" + f.filename().string()));
        const fs::path to_send = run.root / ("made-sent-" + round);
        sent_series.write_slices(to_send);
        ASSERT_EQ(send_with_storescu(to_send, at.scp_port, 600), 0);
    };
    const auto delivered = [&] {
        for (const auto* s : {&folder_series, &sent_series})
            EXPECT_TRUE(eventually([&] { return state_of(*curl, s->ct.series_uid) == "DELIVERED"; }, 90s))
                << s->ct.series_uid << ": " << state_of(*curl, s->ct.series_uid) << "\n" << run.output();
    };
    // Each file uploaded since `from` (a journal index), by series: how many, and how many hold `name`.
    const auto uploaded = [&](size_t from, const std::string& name) {
        std::map<std::string, std::pair<size_t, size_t>> out;
        for (const auto& req : cloud.server().requests("POST", test_support::FakeCloud::kUploadPath)) {
            if (req.index < from || req.parts.empty()) continue;
            auto& [files, holding] = out[req.parts[0].bytes];  // the series_uid field
            for (size_t i = 1; i < req.parts.size(); ++i) {
                ++files;
                if (req.parts[i].bytes.find(name) != std::string::npos) ++holding;
            }
        }
        return out;
    };

    arrive("first");
    delivered();
    EXPECT_EQ(uploaded(0, wrong), (std::map<std::string, std::pair<size_t, size_t>>{
                                      {folder_series.ct.series_uid, {3, 3}}, {sent_series.ct.series_uid, {3, 3}}}));
    EXPECT_EQ(curl->post("/actions/purge-spool").value()["purged_count"], 2);
    EXPECT_EQ(state_of(*curl, folder_series.ct.series_uid), "?");

    const size_t second_round = cloud.server().request_count();
    folder_series.ct.patient_name = sent_series.ct.patient_name = corrected;
    arrive("again");
    delivered();
    const auto again = uploaded(second_round, corrected);
    EXPECT_EQ(again, (std::map<std::string, std::pair<size_t, size_t>>{{folder_series.ct.series_uid, {3, 3}},
                                                                      {sent_series.ct.series_uid, {3, 3}}}));
    for (const auto& [series, counts] : uploaded(second_round, wrong))
        EXPECT_EQ(counts.second, 0u) << series << " went up with the old name";
    for (const auto* s : {&folder_series, &sent_series}) {
        json detail = curl->get("/series/" + s->ct.series_uid).value();
        EXPECT_EQ(detail["patient_name"], corrected) << detail.dump();
        EXPECT_EQ(detail["instances"].size(), s->slices);
    }

    auto stopped = run.stop();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << run.output();
    EXPECT_TRUE(
        run.records("Arquivos descartados na ingestão: falha ao normalizar dataset sem header Part-10").empty());
}

TEST(RoadE2E, SeriesSentAgainCorrectedAfterPurgeSpoolGoUpWithTheirNewBytes) {
    REQUIRE_NAMESPACES();
    if (!dcmtk_tools_present()) GTEST_SKIP() << "needs curl, sqlite3, unzip, keyctl and the DCMTK tools";
    ServiceRun run;
    series_sent_again_corrected_after_purge_spool(run);
}

TEST(RoadE2E, SeriesSentAgainCorrectedAfterPurgeSpoolGoUpWithTheirNewBytesOnAStagingFolderWithoutXattrs) {
    REQUIRE_NAMESPACES();
    if (!dcmtk_tools_present()) GTEST_SKIP() << "needs curl, sqlite3, unzip, keyctl and the DCMTK tools";
    ServiceRun run;
    const auto why =
        with_staging_on_ramfs(run, [&](const fs::path&) { series_sent_again_corrected_after_purge_spool(run); });
    if (why) GTEST_SKIP() << *why;
}

}  // namespace

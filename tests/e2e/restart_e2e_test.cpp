// Restart safety on the whole road: the service is killed with SIGKILL while a series is being
// received (storescu mid-association), and again while one series is being uploaded (the cloud
// holds the request) and the other is being delivered (a destination is down, so the delivery
// sits in its retry pause after the folder and the first destination got the RTSTRUCT). Each time
// it is started again; the road finishes with nothing lost and nothing delivered twice — one file
// per series in the output folder and in each destination, one record per RTSTRUCT in RTDIR.dir.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "../test_ports.hpp"
#include "road_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace dravlin;
using namespace dravlin::e2e::testing;
using nlohmann::json;
using test_support::FakeCloud;
using test_support::FakeResponse;

size_t staged_files(const ServiceRun& run) {
    size_t n = 0;
    for (const auto& name : file_names(run.lib / "staging"))
        if (name.size() > 4 && name.substr(name.size() - 4) == ".dcm") ++n;
    return n;
}

bool has_record(const ServiceRun& run, const std::string& message, const std::string& series_uid) {
    for (const auto& r : run.records(message))
        if (r.value("series_uid", "") == series_uid) return true;
    return false;
}

TEST(RestartE2E, KilledWhileReceivingUploadingAndDeliveringTheRoadFinishesOnce) {
    REQUIRE_NAMESPACES();
    if (!dcmtk_tools_present()) GTEST_SKIP() << "needs curl, sqlite3, unzip, keyctl and the DCMTK tools";
    FakeCloud cloud;
    cloud.accept_token(kAccessToken);
    SignOn sso;
    ServiceRun run;
    run.notify = ServiceRun::Notify::Unset;
    const fs::path watch = run.root / "watch", out = run.root / "out", pacs_dir = run.root / "pacs",
                   late_dir = run.root / "late";
    fs::create_directories(watch);
    // The folder series and the series a modality sends (long enough to be cut mid-association).
    const auto folder_series = RoadSeries::make("1.2.826.0.1.3680043.10.27.1", 3);
    const auto sent_series = RoadSeries::make("1.2.826.0.1.3680043.10.27.2", 400);
    folder_series.publish(cloud, run.root.path());
    sent_series.publish(cloud, run.root.path());
    make_monaco_patient_folder(out, {&folder_series, &sent_series});
    StoreScp pacs(pacs_dir);
    ASSERT_TRUE(pacs.ready());
    const uint16_t late_port = test_support::free_port("127.0.0.1");  // nobody listens there yet

    RoadPlaces at;
    at.watch = watch;
    at.scp_port = test_support::free_port("127.0.0.1");
    at.out = out;
    at.destinations = {{"PACS", pacs.port()}, {"LATE", late_port}};
    at.elekta_indexed = true;
    // The tracker looks every 5 s. Files the restart finds unrecorded in the staging directory are
    // recorded at once; the idle timeout must outlast the restart and the modality's resend
    // starting, or the series would be handed over before the rest arrives (and the rest never
    // uploaded, as with any idle timeout shorter than a sender's pause). A busy machine may take
    // tens of seconds over those: the timeout is well beyond that.
    at.idle_secs = 90;
    run.write_config(road_config(cloud, sso, at));
    const fs::path to_send = run.root / "made-sent";
    sent_series.write_slices(to_send);
    const std::string dicom_peer = " -aet MODALITY -aec DRAVLIN 127.0.0.1 " + std::to_string(at.scp_port);
    auto receiver_up = [&] {
        const std::string echo = "env TCP_NODELAY=1 echoscu -to 3" + dicom_peer + " >/dev/null 2>&1; echo $?";
        return eventually([&] { return run_command(echo) == "0\n"; }, 60s);
    };

    // First run: signed in, then killed while storescu is in the middle of its association.
    run.start();
    auto curl = control_client(run);
    ASSERT_TRUE(curl) << run.output();
    sign_in_through_device_flow(*curl, sso);
    ASSERT_TRUE(receiver_up()) << run.output();
    {
        dicom::net::testing::Child sender(storescu_argv(to_send, at.scp_port), run.root / "storescu-1.log");
        // Looked at often (every 5 ms): the association must still be going when the kill comes.
        ASSERT_TRUE(test_support::eventually([&] { return staged_files(run) >= 5; }, 60s, 5ms)) << run.output();
        kill_for_restart(run);
        EXPECT_NE(sender.wait(), 0) << "storescu finished before the kill";
    }
    const size_t received_before_kill = staged_files(run);
    EXPECT_LT(received_before_kill, sent_series.slices);

    // Second run: the sign-in comes back from the store; the modality sends the series again and
    // the folder series arrives. The cloud holds the folder series' upload without answering; the
    // other series goes through to delivery, where the destination "LATE" is down.
    const std::string held = folder_series.ct.series_uid;
    cloud.set_upload_gate([held](const test_support::UploadedChunk& chunk) -> std::optional<FakeResponse> {
        if (chunk.series_uid == held) return FakeResponse::hung();
        return std::nullopt;
    });
    run.start();
    curl = control_client(run);
    ASSERT_TRUE(curl) << run.output();
    EXPECT_EQ(curl->get("/auth/status").value()["authenticated"], true);
    ASSERT_TRUE(receiver_up()) << run.output();
    ASSERT_EQ(send_with_storescu(to_send, at.scp_port, 600), 0);
    for (const auto& f : folder_series.write_slices(run.root / "made-folder")) fs::copy_file(f, watch / f.filename());

    ASSERT_TRUE(eventually([&] { return !cloud.server().requests("POST", FakeCloud::kUploadPath).empty() &&
                                        state_of(*curl, folder_series.ct.series_uid) == "UPLOADING"; },
                           600s))
        << run.output();
    // The delivery of the other series: the folder and PACS have it; LATE is in its retry pause.
    ASSERT_TRUE(eventually(
        [&] { return file_names(pacs_dir).size() == 1 && fs::exists(out / sent_series.delivered_name()); }, 600s))
        << state_of(*curl, sent_series.ct.series_uid) << "\n" << run.output();
    ASSERT_TRUE(eventually([&] { return !run.records("Retrying SCU delivery after backoff").empty(); }, 30s))
        << run.output();
    EXPECT_EQ(state_of(*curl, sent_series.ct.series_uid), "DELIVERING");
    EXPECT_EQ(state_of(*curl, folder_series.ct.series_uid), "UPLOADING");
    kill_for_restart(run);

    // Third run: the cloud answers again and LATE is up. Both series finish.
    cloud.set_upload_gate(nullptr);
    StoreScp late(late_dir, {}, late_port);
    ASSERT_TRUE(late.ready());
    run.start();
    curl = control_client(run);
    ASSERT_TRUE(curl) << run.output();
    for (const auto* s : {&sent_series, &folder_series})
        EXPECT_TRUE(eventually([&] { return state_of(*curl, s->ct.series_uid) == "DELIVERED"; }, 600s))
            << s->ct.series_uid << ": " << state_of(*curl, s->ct.series_uid) << "\n" << run.output();

    // Nothing lost: the whole received series went up once, as did the folder series (the
    // request the cloud held was never taken).
    std::map<std::string, std::vector<std::string>> uploaded;
    for (const auto& chunk : cloud.uploads())
        for (const auto& f : chunk.filenames) uploaded[chunk.series_uid].push_back(f);
    EXPECT_EQ(uploaded[folder_series.ct.series_uid].size(), folder_series.slices);
    const auto& sent_files = uploaded[sent_series.ct.series_uid];
    EXPECT_EQ(sent_files.size(), sent_series.slices);
    EXPECT_EQ(std::set<std::string>(sent_files.begin(), sent_files.end()).size(), sent_series.slices);
    EXPECT_EQ(curl->get("/series/" + sent_series.ct.series_uid).value()["instances"].size(), sent_series.slices);

    // Nothing twice: one file per series in the output folder and in each destination, one index
    // record per RTSTRUCT.
    std::vector<std::string> delivered_names;
    for (const auto& name : file_names(out))
        if (name.rfind("RS_", 0) == 0) delivered_names.push_back(name);
    std::vector<std::string> expected_names = {folder_series.delivered_name(), sent_series.delivered_name()};
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(delivered_names, expected_names);
    EXPECT_EQ(indexed_rtstructs(out), (std::vector<std::string>{sent_series.rt_sop_uid, folder_series.rt_sop_uid}));
    EXPECT_EQ(file_names(pacs_dir).size(), 2u) << json(file_names(pacs_dir)).dump();
    EXPECT_EQ(file_names(late_dir).size(), 2u) << json(file_names(late_dir)).dump();
    std::map<std::string, int> completed;
    for (const auto* s : {&folder_series, &sent_series}) {
        const json detail = curl->get("/series/" + s->ct.series_uid).value();
        for (const auto& d : detail["deliveries"])
            if (d["state"] == "DELIVERED")
                ++completed[s->ct.series_uid + " " + d["strategy"].get<std::string>() + " " +
                            d["destination"].get<std::string>()];
    }
    EXPECT_EQ(completed.size(), 8u) << json(completed).dump();
    for (const auto& [key, n] : completed) EXPECT_EQ(n, 1) << key;
    // The attempt the second kill cut short (LATE, in its retry pause) was closed by the next start,
    // failed with why, beside the one made after the restart: no attempt is left neither done nor
    // failed.
    std::vector<std::string> closed;
    for (const auto* s : {&folder_series, &sent_series}) {
        const json detail = curl->get("/series/" + s->ct.series_uid).value();
        for (const auto& d : detail["deliveries"]) {
            EXPECT_NE(d["status"], "pending") << d.dump();
            if (d["error"] == "interrupted: the service stopped before this attempt ended; closed at the next start") {
                EXPECT_EQ(d["status"], "failed") << d.dump();
                closed.push_back(d["destination"].get<std::string>());
            }
        }
    }
    EXPECT_EQ(closed, std::vector<std::string>{"LATE@127.0.0.1:" + std::to_string(late_port)});
    const auto closing = run.records("Closed pending delivery attempts as failed after restart");
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_EQ(closing[0].value("count", 0), 1);
    // What the killed delivery had downloaded is gone too. A delivery removes its own download
    // folder after it logs its outcome (the series is "DELIVERED" before that): wait for both.
    for (const auto* s : {&folder_series, &sent_series})
        EXPECT_TRUE(eventually(
            [&] { return has_record(run, "All deliveries completed successfully", s->ct.series_uid); }, 10s))
            << s->ct.series_uid;
    EXPECT_TRUE(eventually(
        [&] {
            std::error_code ec;
            return fs::is_empty(run.lib / "delivery-downloads", ec) && !ec;
        },
        10s))
        << run_command("ls -laR " + shell_quote((run.lib / "delivery-downloads").string()));
    EXPECT_EQ(run.records("Removed delivery downloads left by an earlier run").size(), 1u);
    auto stopped = run.stop();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << run.output();
    EXPECT_FALSE(host_key_ring_holds(sso.refresh_token()));
}

}  // namespace

#pragma once
// The pieces the whole-road tests share: the service signed in through the control interface,
// CT series and the RTSTRUCT the cloud makes of each, an Elekta Monaco patient folder to deliver
// into, the DICOM peers (DCMTK run with TCP_NODELAY=1, as their users run them), and reads of
// what arrived where.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../dicom/elekta/rtstruct_fixture.hpp"
#include "../dicom/scu/scu_support.hpp"
#include "control_client.hpp"
#include "ct_series.hpp"
#include "dravlin/dicom/elekta/rtdir.hpp"
#include "dravlin/dicom/uids.hpp"
#include "dravlin/util/files.hpp"
#include "e2e_support.hpp"
#include "fake_cloud.hpp"

namespace dravlin::e2e::testing {

namespace fs = std::filesystem;

// Whether `secret` reached the user key ring of the test process, which is the host's: the service
// keeps its sign-in in the key ring of its own user namespace. Entries there may exist for reasons
// of their own (a copy of the service signed in on this machine); only this run's secret counts,
// in whatever entry it would be.
inline bool host_key_ring_holds(const std::string& secret) {
    std::istringstream ids(run_command("keyctl rlist @u 2>/dev/null"));
    std::string id;
    while (ids >> id) {
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        if (run_command("keyctl pipe " + id + " 2>/dev/null").find(secret) != std::string::npos) return true;
    }
    return false;
}

// Signs the running service in as the desktop application does: the device flow through the
// control interface, approved at the sign-on server, followed until AUTHORIZED.
inline void sign_in_through_device_flow(Curl& curl, SignOn& sso) {
    Answer started = curl.post("/auth/device/start");
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.value()["user_code"], "WDJB-MJHT");
    sso.approve();
    ASSERT_TRUE(eventually([&] { return curl.get("/auth/device/status").body == R"({"status":"AUTHORIZED"})"; },
                           std::chrono::seconds(20)))
        << curl.get("/auth/device/status").body;
    EXPECT_EQ(curl.get("/auth/status").value()["authenticated"], true);
}

// One CT series of the road and what the cloud makes of it.
struct RoadSeries {
    test_support::CtSeriesSpec ct;
    size_t slices = 3;
    std::string rt_series_uid;
    std::string rt_sop_uid;

    // UIDs under `root` (a distinct prefix per series): study root.1, CT series root.2, the
    // RTSTRUCT's series root.3 and instance root.4.
    static RoadSeries make(const std::string& root, size_t slices, std::string patient_name = "Gerado^Paciente") {
        RoadSeries s;
        s.ct.study_uid = root + ".1";
        s.ct.series_uid = root + ".2";
        s.ct.patient_name = std::move(patient_name);
        s.slices = slices;
        s.rt_series_uid = root + ".3";
        s.rt_sop_uid = root + ".4";
        return s;
    }
    std::string sop(size_t index) const { return test_support::ct_sop_uid(ct, index); }
    std::string frame_uid() const { return ct.study_uid + ".9"; }

    // The file name the default naming template gives its RTSTRUCT.
    std::string delivered_name() const {
        std::string name = *ct.patient_name;
        for (char& c : name)
            if (c == '^') c = '_';
        return "RS_" + name + "_" + *ct.study_date + "_" + ct.series_uid + ".dcm";
    }

    // The RTSTRUCT as a Part-10 file: same patient and study, referencing this CT series and its
    // first slice.
    std::string rtstruct_bytes(const fs::path& scratch) const {
        dicom::elekta::testing::RtstructSpec spec;
        spec.sop_instance = rt_sop_uid;
        spec.series = rt_series_uid;
        spec.study = ct.study_uid;
        spec.patient_id = ct.patient_id;
        spec.frames = {dicom::elekta::testing::RefFrame{frame_uid(), {{ct.series_uid, {sop(0)}}}}};
        auto ff = dicom::elekta::testing::make_rtstruct(spec);
        DcmDataset& ds = *ff->getDataset();
        ds.putAndInsertString(DCM_PatientName, ct.patient_name->c_str());
        ds.putAndInsertString(DCM_StudyDate, ct.study_date->c_str());
        const fs::path file = scratch / ("rt-" + rt_sop_uid + ".dcm");
        const OFCondition saved = ff->saveFile(file.c_str(), EXS_LittleEndianExplicit);
        EXPECT_TRUE(saved.good()) << saved.text();
        return util::read_file(file).value_or("");
    }

    // Writes the slices into `dir`; their paths.
    std::vector<fs::path> write_slices(const fs::path& dir) const {
        return test_support::write_ct_series(dir, slices, ct, "ct-" + ct.series_uid + "-");
    }

    // The cloud: a completed job for the series and its RTSTRUCT in the study.
    void publish(test_support::FakeCloud& cloud, const fs::path& scratch) const {
        test_support::FakeJob job;
        job.job_id = "job-" + ct.series_uid;
        job.status = "completed";
        job.series_instance_uid = ct.series_uid;
        job.study_instance_uid = ct.study_uid;
        cloud.add_job(job);
        cloud.add_series(ct.study_uid, rt_series_uid, "RTSTRUCT");
        cloud.add_instance(ct.study_uid, rt_series_uid, rt_sop_uid, std::string(dicom::kRtStructureSetStorage),
                           rtstruct_bytes(scratch));
    }
};

// An Elekta Monaco patient folder holding the CT series of `series` (their index files and the
// slice each RTSTRUCT references), with an empty RTDIR.dir index.
inline void make_monaco_patient_folder(const fs::path& dir, const std::vector<const RoadSeries*>& series) {
    fs::create_directories(dir);
    ASSERT_TRUE(util::write_file(dir / "RTDIR.dir", "!Version=2\r\n"));
    for (const auto* s : series) {
        ASSERT_TRUE(util::write_file(dir / ("CT_" + s->ct.series_uid + ".dir"), "CT index\r\n"));
        ASSERT_TRUE(util::write_file(dir / ("CT_" + s->sop(0)), "CT slice"));
    }
}

// The SOP Instance UIDs of the RTSTRUCT records of a patient folder's RTDIR.dir, in file order.
inline std::vector<std::string> indexed_rtstructs(const fs::path& dir) {
    std::vector<std::string> out;
    auto doc = dicom::elekta::RtdirDocument::parse(util::read_file(dir / "RTDIR.dir").value_or(""));
    if (!doc) {
        ADD_FAILURE() << doc.error().display();
        return out;
    }
    for (const auto& e : doc->rtstructs()) out.push_back(e.sop_instance_uid);
    return out;
}

// Regular files of a folder (not below it), by name.
inline std::vector<std::string> file_names(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file()) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

using dicom::net::testing::StoreScp;

// storescu sending every file under `dir` to the service's receiver, as a child process.
inline std::vector<std::string> storescu_argv(const fs::path& dir, uint16_t port) {
    return {"env", "TCP_NODELAY=1", "storescu", "-to", "120", "-aet", "MODALITY", "-aec", "DRAVLIN", "+sd",
            "127.0.0.1", std::to_string(port), dir.string()};
}

// storescu sending every file under `dir` and waited for (at most `limit_secs`); its exit status.
inline int send_with_storescu(const fs::path& dir, uint16_t port, int limit_secs) {
    std::string cmd = "timeout " + std::to_string(limit_secs);
    for (const auto& a : storescu_argv(dir, port)) cmd += " " + shell_quote(a);
    int status = -1;
    run_command(cmd + " >/dev/null 2>&1", &status);
    return status;
}

inline bool dcmtk_tools_present() {
    return ::system("{ command -v curl && command -v sqlite3 && command -v unzip && command -v keyctl && "
                    "command -v storescp && command -v storescu && command -v echoscu; } >/dev/null 2>&1") == 0;
}

// The configuration of a road: the fake cloud and sign-on server, one watched folder, the receiver,
// the output folder under the default name template and the given DICOM destinations, scaled
// periods (idle 1 s, polls every second, recovery every second, delivery retries after 1-2 s), and
// the Elekta indexed-folder route when asked for.
struct RoadPlaces {
    fs::path watch;
    uint16_t scp_port = 0;
    fs::path out;
    std::vector<std::pair<std::string, uint16_t>> destinations;  // name, port (AE title = name)
    bool elekta_indexed = false;
    std::string mode = "both";
    uint64_t idle_secs = 1;
};

inline nlohmann::json road_config(const test_support::FakeCloud& cloud, const SignOn& sso, const RoadPlaces& at) {
    nlohmann::json destinations = nlohmann::json::array();
    for (const auto& [name, port] : at.destinations)
        destinations.push_back({{"name", name}, {"ae_title", name}, {"host", "127.0.0.1"}, {"port", port}});
    nlohmann::json config = {
        {"version", 1},
        {"cloud", {{"api_base_url", cloud.base_url()}, {"upload_endpoint", test_support::FakeCloud::kUploadPath}}},
        {"auth", {{"keycloak_url", sso.server.base_url()}, {"realm", "dravlin"}, {"client_id", "desktop"}}},
        {"inputs",
         {{"watch_folders", nlohmann::json::array({{{"path", at.watch.string()}, {"enabled", true}}})},
          {"dicom_scp",
           {{"enabled", true}, {"ae_title", "DRAVLIN"}, {"port", at.scp_port}, {"bind_addr", "127.0.0.1"}}}}},
        {"behavior",
         {{"series_idle_timeout_seconds", at.idle_secs},
          {"poll_interval_secs", 1},
          {"upload_recovery_interval_secs", 1}}},
        {"outputs",
         {{"mode", at.mode}, {"folder", {{"path", at.out.string()}, {"enabled", true}}}, {"dicom_scu", destinations}}},
        {"delivery", {{"backoff_initial_secs", 1}, {"backoff_max_secs", 2}}}};
    if (at.elekta_indexed)
        config["integrations"] = {
            {"elekta_monaco", {{"enabled", true}, {"delivery_strategy", "elekta_indexed_folder"}}}};
    return config;
}

// The control interface of the running service, once it answers with its token. The port file of
// an earlier run must be gone before a restart: another test's service may hold that port now.
inline std::optional<Curl> control_client(const ServiceRun& run) {
    std::optional<Curl> curl;
    eventually(
        [&] {
            const auto port = util::read_file(run.lib / "ipc.port");
            const auto token = util::read_file(run.lib / "ipc.token");
            if (!port || !token || port->empty() || token->size() != 64) return false;
            curl.emplace(run.root.path(), static_cast<uint16_t>(std::stoul(*port)), *token);
            return curl->get("/status/summary").status == 200;
        },
        std::chrono::seconds(60));
    if (curl && curl->get("/status/summary").status != 200) curl.reset();
    return curl;
}

// Kills the service hard and forgets its port file, so the next start's file is read.
inline void kill_for_restart(ServiceRun& run) {
    run.kill_hard();
    std::error_code ec;
    fs::remove(run.lib / "ipc.port", ec);
}

// The state of a series as the control interface reports it; "?" when it cannot tell.
inline std::string state_of(Curl& curl, const std::string& series_uid) {
    auto v = curl.get("/series/" + series_uid).value();
    return v.is_object() && v.contains("state") && v["state"].is_string() ? v["state"].get<std::string>() : "?";
}

}  // namespace dravlin::e2e::testing

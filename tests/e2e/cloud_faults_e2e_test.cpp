// Faults on the cloud side, met by the running service: a hung upload, five refused uploads that
// open the circuit breaker, the hung upload's success that closes it again, a 401 in the middle of
// an upload after the cloud revoked the access token, and bursts of 503 on the upload, the GraphQL
// job queries and DICOMweb. Every series still arrives in the output folder: the one the open
// breaker held back and the refused ones an operator sends back through the control interface
// both come back through the upload recovery.

#include <gtest/gtest.h>

#include <atomic>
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
using test_support::FakeResponse;

// A second access token, handed out by the refresh grant once the first is revoked.
const std::string kRenewedToken = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1LTEiLCJuIjoyfQ.c2lnbmF0dXJl";

constexpr const char* kNotAttempted = "Upload not attempted — series left STAGED for the upload recovery";

std::vector<json> records_of(const ServiceRun& run, const std::string& message, const std::string& series_uid) {
    std::vector<json> out;
    for (auto& r : run.records(message))
        if (r.value("series_uid", "") == series_uid) out.push_back(std::move(r));
    return out;
}

TEST(CloudFaultsE2E, SeriesArriveThroughHangsRefusalsTheBreakerA401And503Bursts) {
    REQUIRE_NAMESPACES();
    if (!dcmtk_tools_present()) GTEST_SKIP() << "needs curl, sqlite3, unzip, keyctl and the DCMTK tools";
    FakeCloud cloud;
    cloud.accept_token(kAccessToken);
    cloud.accept_token(kRenewedToken);
    SignOn sso;
    ServiceRun run;
    run.notify = ServiceRun::Notify::Unset;
    const fs::path watch = run.root / "watch", out = run.root / "out";
    fs::create_directories(watch);

    // hung: held by the cloud; refused: five refusals in a row; held_back: meets the open breaker;
    // renewed: meets the 401; slowed: meets a 503.
    std::map<std::string, RoadSeries> series;
    const std::vector<std::string> names = {"hung", "refused1", "refused2", "refused3", "refused4", "refused5",
                                            "held_back", "renewed", "slowed"};
    for (size_t i = 0; i < names.size(); ++i) {
        series.emplace(names[i], RoadSeries::make("1.2.826.0.1.3680043.10.28." + std::to_string(i + 1), 2));
        series.at(names[i]).publish(cloud, run.root.path());
    }
    auto uid = [&](const std::string& name) { return series.at(name).ct.series_uid; };
    auto drop = [&](const std::string& name) {
        for (const auto& f : series.at(name).write_slices(run.root / ("made-" + name)))
            fs::copy_file(f, watch / f.filename());
    };
    // The gate runs on the fake cloud's threads, possibly until the service is gone: it owns what
    // it reads.
    std::set<std::string> refused;
    for (int i = 1; i <= 5; ++i) refused.insert(uid("refused" + std::to_string(i)));
    auto refusing = std::make_shared<std::atomic<bool>>(true);
    auto slowed_attempts = std::make_shared<std::atomic<int>>(0);
    cloud.set_upload_gate([hung = uid("hung"), slowed = uid("slowed"), refused, refusing,
                           slowed_attempts](const test_support::UploadedChunk& chunk) -> std::optional<FakeResponse> {
        if (chunk.series_uid == hung) {
            FakeResponse taken_then_held = FakeResponse::route_default();
            taken_then_held.hang = true;
            return taken_then_held;
        }
        if (*refusing && refused.count(chunk.series_uid))
            return FakeResponse::json(400, R"({"detail":"series refused"})");
        if (chunk.series_uid == slowed && (*slowed_attempts)++ == 0)
            return FakeResponse::json(503, R"({"detail":"overloaded"})");
        return std::nullopt;
    });

    RoadPlaces at;
    at.watch = watch;
    at.scp_port = test_support::free_port("127.0.0.1");
    at.out = out;
    at.mode = "folder_only";
    run.write_config(road_config(cloud, sso, at));
    run.start();
    auto curl = control_client(run);
    ASSERT_TRUE(curl) << run.output();
    sign_in_through_device_flow(*curl, sso);
    ASSERT_TRUE(eventually([&] { return !run.records("Watching for filesystem events").empty(); }, 30s));

    // A hung upload holds one slot; five refusals in a row open the breaker meanwhile.
    drop("hung");
    ASSERT_TRUE(eventually([&] { return state_of(*curl, uid("hung")) == "UPLOADING"; }, 30s)) << run.output();
    for (int i = 1; i <= 5; ++i) drop("refused" + std::to_string(i));
    ASSERT_TRUE(eventually([&] { return !run.records("Circuit breaker opened").empty(); }, 60s)) << run.output();
    *refusing = false;
    for (int i = 1; i <= 5; ++i) {
        const std::string name = "refused" + std::to_string(i);
        EXPECT_TRUE(eventually([&] { return state_of(*curl, uid(name)) == "UPLOAD_FAILED"; }, 10s)) << name;
    }
    // While it is open, a new series is not sent at all and waits for the recovery.
    drop("held_back");
    ASSERT_TRUE(eventually([&] { return !records_of(run, kNotAttempted, uid("held_back")).empty(); }, 30s))
        << run.output();
    EXPECT_EQ(state_of(*curl, uid("held_back")), "STAGED");

    // The hung upload is answered: its success closes the breaker long before its cool-down.
    cloud.server().release_hangs();
    ASSERT_TRUE(eventually([&] { return !records_of(run, "Upload succeeded", uid("hung")).empty(); }, 30s))
        << run.output();

    // The cloud revokes the access token; the next upload meets a 401, refreshes and goes on.
    cloud.reject_token(kAccessToken);
    sso.set_access_token(kRenewedToken);
    drop("renewed");
    ASSERT_TRUE(eventually([&] { return !records_of(run, "Upload succeeded", uid("renewed")).empty(); }, 30s))
        << run.output();
    EXPECT_EQ(records_of(run, "401 received, force-refreshing token and retrying", uid("renewed")).size(), 1u);
    EXPECT_GE(sso.refresh_grants(), 1u);

    // Bursts of 503: on an upload (one retry after its back-off), on the job queries and on DICOMweb.
    cloud.server().script("POST", FakeCloud::kGraphqlPath,
                          std::vector<FakeResponse>(4, FakeResponse::json(503, R"({"detail":"overloaded"})")));
    cloud.server().script("GET", std::string("^") + FakeCloud::kDicomwebRoot + "/(.*)$",
                          std::vector<FakeResponse>(3, FakeResponse::json(503, R"({"detail":"overloaded"})")));
    drop("slowed");

    // The operator sends the refused series back; the recovery uploads them and the held one.
    Answer retried = curl->post("/actions/retry-failed");
    EXPECT_EQ(retried.body, R"({"ok":true,"retried_count":5})");

    for (const auto& name : names)
        EXPECT_TRUE(eventually([&] { return state_of(*curl, uid(name)) == "DELIVERED"; }, 240s))
            << name << ": " << state_of(*curl, uid(name)) << "\n" << run.output();

    // Each series was taken by the cloud once (refused, hung-then-lost and 503 requests are not
    // taken) and delivered once.
    std::map<std::string, int> taken;
    std::map<std::string, std::string> token_of;
    for (const auto& chunk : cloud.uploads()) {
        ++taken[chunk.series_uid];
        token_of[chunk.series_uid] = chunk.token;
    }
    for (const auto& name : names) {
        EXPECT_EQ(taken[uid(name)], 1) << name;
        EXPECT_TRUE(fs::exists(out / series.at(name).delivered_name())) << name;
    }
    size_t delivered_files = 0;
    for (const auto& f : file_names(out)) delivered_files += f.rfind("RS_", 0) == 0;
    EXPECT_EQ(delivered_files, names.size()) << json(file_names(out)).dump();
    EXPECT_EQ(token_of[uid("renewed")], kRenewedToken);
    bool renewed_tried_old_token = false;
    for (const auto& r : cloud.server().requests("POST", FakeCloud::kUploadPath))
        if (r.bearer() == kAccessToken && !r.parts.empty() && r.parts[0].bytes == uid("renewed"))
            renewed_tried_old_token = true;
    EXPECT_TRUE(renewed_tried_old_token);

    // What each fault left in the log.
    const auto opened = run.records("Circuit breaker opened");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["consecutive_failures"], 5);
    const auto backoff = records_of(run, "retryable error, backing off", uid("slowed"));
    ASSERT_EQ(backoff.size(), 1u);
    EXPECT_EQ(backoff[0]["backoff_secs"], 60);
    EXPECT_FALSE(run.records("Ciclo de poll falhou por completo — aplicando backoff").empty());
    EXPECT_FALSE(run.records("DICOMweb discovery failed, falling back to result_url").empty());
    EXPECT_TRUE(records_of(run, kNotAttempted, uid("renewed")).empty());

    auto stopped = run.stop();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << run.output();
}

}  // namespace

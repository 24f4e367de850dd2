// The running service delivers a series that is ready: the real binary in its private mount
// namespace, signed in through a token sealed in its store, the fake cloud on 127.0.0.1 holding
// the series' RTSTRUCT, and an output folder of the test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "dravlin/cloud/secure_store.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/util/files.hpp"
#include "e2e_support.hpp"
#include "fake_cloud.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace dravlin;
using namespace dravlin::e2e::testing;
using test_support::FakeCloud;

// A key ring that takes nothing, so the token is sealed into auth.dat itself, where the service
// finds it whatever its own key ring holds.
class NoKeyRing final : public cloud::KeyRingEntry {
public:
    util::Result<void, std::string> open() override { return {}; }
    util::Result<void, std::string> set(std::string_view) override { return util::fail(std::string("refused")); }
    util::Result<std::string, std::string> get() override { return util::fail(std::string("empty")); }
    util::Result<void, std::string> remove() override { return {}; }
};

TEST(DeliveryE2E, AReadySeriesIsDeliveredByTheRunningService) {
    REQUIRE_NAMESPACES();
    FakeCloud cloud;
    const std::string study = "1.2.826.0.1.3680043.9.2.1", series = "1.2.826.0.1.3680043.9.2.2";
    const std::string rt_series = "1.2.826.0.1.3680043.9.2.3", sop = "1.2.826.0.1.3680043.9.2.4";
    cloud.add_series(study, rt_series, "RTSTRUCT");
    cloud.add_instance(study, rt_series, sop, "1.2.840.10008.5.1.4.1.1.481.3", FakeCloud::part10_bytes(sop));

    ServiceRun run;
    const fs::path out = run.root / "out";
    ::unsetenv("XDG_DATA_HOME");  // the service keeps its sign-in under HOME, as sealed below
    {
        cloud::SecureStoreOptions options;
        options.location.file = run.home / ".local/share/dravlin/auth.dat";
        options.keyring = std::make_shared<NoKeyRing>();
        cloud::SecureStore store(options);
        const auto expires = static_cast<uint64_t>(std::time(nullptr)) + 86400;
        ASSERT_TRUE(store.save_token(cloud::TokenData{FakeCloud::kDefaultToken, "refresh", expires, std::nullopt}));
    }
    const nlohmann::json config = {
        {"version", 1},
        {"cloud", {{"api_base_url", cloud.base_url()}, {"upload_endpoint", FakeCloud::kUploadPath}}},
        {"auth", {{"keycloak_url", "http://127.0.0.1:9"}, {"realm", "dravlin"}, {"client_id", "c"}}},
        {"outputs", {{"mode", "folder_only"}, {"folder", {{"path", out.string()}, {"enabled", true}}}}}};
    ASSERT_TRUE(util::write_file(run.etc / "config.json", config.dump()));
    {
        auto db = database::Database::open(run.lib / "dravlin.db");
        ASSERT_TRUE(db) << db.error().display();
        database::NewSeries s;
        s.series_uid = series;
        s.study_uid = study;
        s.modality = "CT";
        s.patient_name = "Doe^Jane";
        s.study_date = "20240131";
        ASSERT_TRUE(db->insert_series(s));
        ASSERT_TRUE(db->set_series_state(series, "READY_TO_DELIVER", std::nullopt));
    }

    run.start();
    auto ready = run.next_notification();
    ASSERT_EQ(ready, std::optional<std::string>("READY=1")) << run.output();
    const auto since_ready = std::chrono::steady_clock::now();
    auto state = [&] {
        auto db = database::Database::open_read_only(run.lib / "dravlin.db");
        if (!db) return std::string("?");
        auto row = db->get_series(series);
        return row && *row ? (*row)->state : std::string("?");
    };
    // The first cycle comes 10 s after the start (well within two minutes, however busy the machine).
    EXPECT_TRUE(eventually([&] { return state() == "DELIVERED"; }, 20s)) << state() << "\n" << run.output();
    EXPECT_LT(std::chrono::steady_clock::now() - since_ready, 120s);
    const fs::path delivered = out / ("RS_Doe_Jane_20240131_" + series + ".dcm");
    EXPECT_EQ(util::read_file(delivered).value_or(""), FakeCloud::part10_bytes(sop));
    EXPECT_TRUE(fs::exists(run.lib / "cache/discovered" / ("rtstruct_" + sop + ".dcm")));
    EXPECT_TRUE(fs::is_directory(run.lib / "delivery-downloads"));

    auto status = run.stop();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run.output();
    EXPECT_EQ(run.records("Delivery manager started").size(), 1u);
    EXPECT_EQ(run.records("All deliveries completed successfully").size(), 1u);
}

}  // namespace

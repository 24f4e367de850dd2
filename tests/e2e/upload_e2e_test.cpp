// Upload through the real binary, signed in to the fake cloud by a token in the secure store:
// CT files dropped into a watched folder are uploaded, linked to their job and followed until
// the result is ready to deliver, with no manual step; the folder deletes its files after upload.
// With the upload recovery off, a file changed during its upload fails the series where an
// operator sees it, and the operator's retry uploads it again, and an upload a stop cut short is
// made after the restart.

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "../cloud/store_fixture.hpp"
#include "../ipc/http_client.hpp"
#include "ct_series.hpp"
#include "dravlin/cloud/secure_store.hpp"
#include "dravlin/cloud/token_data.hpp"
#include "dravlin/database/database.hpp"
#include "e2e_support.hpp"
#include "fake_cloud.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace dravlin::e2e::testing;
using dravlin::test_support::CtSeriesSpec;
using dravlin::test_support::FakeCloud;
using dravlin::test_support::FakeJob;

// Stores a token the fake cloud accepts, valid for an hour, where the service will look for it.
void sign_in(const ServiceRun& run) {
    auto ring = std::make_shared<dravlin::cloud::testing::MemoryKeyRing>();
    ring->refuse(true);  // the sealed file, which the service opens with this machine's key
    dravlin::cloud::SecureStoreOptions options;
    options.location.file = run.token_file();
    options.keyring = ring;
    dravlin::cloud::SecureStore store(std::move(options));
    dravlin::cloud::TokenData token{FakeCloud::kDefaultToken, "refresh-e2e", dravlin::cloud::unix_now_secs() + 3600,
                                    std::nullopt};
    auto saved = store.save_token(token);
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
}

std::optional<dravlin::database::SeriesRecord> series_row(const fs::path& db_path, const std::string& series_uid) {
    auto db = dravlin::database::Database::open_read_only(db_path);
    if (!db) return std::nullopt;
    auto row = db->get_series(series_uid);
    if (!row || !*row) return std::nullopt;
    return **row;
}

std::optional<std::string> series_state(const fs::path& db_path, const std::string& series_uid) {
    auto row = series_row(db_path, series_uid);
    if (!row) return std::nullopt;
    return row->state;
}

bool has_record(const ServiceRun& run, const std::string& message, const std::string& series_uid) {
    for (const auto& r : run.records(message))
        if (r.value("series_uid", "") == series_uid) return true;
    return false;
}

// Starts the service on the fake cloud with `in` as its one watch folder and `behavior` as its
// behaviour section; true once it watches the folder.
bool start_watching(ServiceRun& run, const FakeCloud& cloud, const fs::path& in, const nlohmann::json& behavior,
                    bool delete_after_upload = false) {
    nlohmann::json config = base_config();
    config["cloud"]["api_base_url"] = cloud.base_url();
    nlohmann::json folder = {{"path", in.string()}, {"enabled", true}};
    if (delete_after_upload) folder["delete_after_upload"] = true;
    config["inputs"] = {{"watch_folders", {folder}}};
    config["behavior"] = behavior;
    run.write_config(config);
    run.start();
    return eventually([&] { return !run.records("Watching for filesystem events").empty(); }, 60s);
}

}  // namespace

// Each test: the fake cloud, a service signed in to it, and the folder it will watch.
struct UploadE2E : ::testing::Test {
    FakeCloud cloud;
    ServiceRun run;
    fs::path in;

    void SetUp() override {
        REQUIRE_NAMESPACES();
        run.notify = ServiceRun::Notify::Unset;
        sign_in(run);
        in = run.root / "in";
        fs::create_directories(in);
    }
};

TEST_F(UploadE2E, FilesDroppedIntoAWatchedFolderReachReadyToDeliver) {
    const CtSeriesSpec spec;
    const auto slices = dravlin::test_support::write_ct_series(run.root / "made", 3, spec);

    ASSERT_TRUE(start_watching(run, cloud, in, {{"series_idle_timeout_seconds", 1}, {"poll_interval_secs", 1}}, true))
        << run.output();
    // The orchestrator's thread says so in its own time, not before the watcher's line.
    EXPECT_TRUE(eventually([&] { return !run.records("Upload orchestrator started").empty(); }, 60s));

    for (const auto& f : slices) fs::copy_file(f, in / f.filename());

    // Idle, staged, uploaded with the stored token; the folder's files go once the upload is in.
    ASSERT_TRUE(eventually([&] { return !cloud.uploads().empty(); }, 60s)) << run.output();
    const auto uploads = cloud.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].series_uid, spec.series_uid);
    EXPECT_EQ(uploads[0].filenames.size(), 3u);
    EXPECT_EQ(uploads[0].token, FakeCloud::kDefaultToken);
    ASSERT_TRUE(eventually([&] { return fs::is_empty(in); }, 30s)) << run.output();
    // Said before the files go, but written to the log file by the log's own thread.
    EXPECT_TRUE(eventually([&] { return has_record(run, "Upload succeeded", spec.series_uid); }, 10s));

    // The backend's job: linked, processing, then completed.
    FakeJob job;
    job.job_id = "job-e2e-1";
    job.status = "running";
    job.current_step = "segment_organs";
    job.series_instance_uid = spec.series_uid;
    cloud.add_job(job);
    ASSERT_TRUE(eventually([&] { return series_state(run.db_path(), spec.series_uid) == "PROCESSING"; }, 30s))
        << series_state(run.db_path(), spec.series_uid).value_or("?") << "\n" << run.output();
    job.status = "completed";
    cloud.set_job(job);
    ASSERT_TRUE(eventually(
        [&] { return has_record(run, "Job completed, updating state to READY_TO_DELIVER", spec.series_uid); }, 30s))
        << run.output();
    // The state follows the line; delivery takes it on from there (the fake holds no RTSTRUCT, so
    // it waits for one).
    std::string state;
    EXPECT_TRUE(eventually(
        [&] {
            state = series_state(run.db_path(), spec.series_uid).value_or("?");
            return state == "READY_TO_DELIVER" || state == "DELIVERING" || state == "AWAITING_RTSTRUCT";
        },
        10s))
        << state;

    ASSERT_TRUE(run.stop().has_value());
    EXPECT_TRUE(run.records("Upload failed").empty());
    EXPECT_TRUE(run.records("Failed to delete source file").empty());
}

TEST_F(UploadE2E, WithTheRecoveryOffAFileChangedDuringItsUploadFailsTheSeriesUntilTheRetryAction) {
    // The files go up in the order they were recorded, which reads may change. When the first part
    // of an upload starts, the hook changes the other file: the small one, not yet opened behind
    // the large one, or the large one, which the service is still sending then.
    CtSeriesSpec large;
    large.rows = large.columns = 4096;
    const CtSeriesSpec spec;
    fs::create_directories(run.root / "made");
    dravlin::test_support::write_ct_slice(run.root / "made/ct0.dcm", large, 0);
    dravlin::test_support::write_ct_slice(run.root / "made/ct1.dcm", spec, 1);
    cloud.server().set_keep_bytes(1024);
    std::atomic<bool> marked{false};
    std::atomic<int> marks{0};  // a new value each time, so every mark changes the file
    std::mutex changed_mu;
    fs::path changed;  // the file the last mark changed
    cloud.server().set_part_hook([&](const auto&, const auto& part) {
        if (!part.filename || marked.exchange(true)) return;  // the first file's part, once a mark
        const fs::path other = in / (*part.filename == "ct0.dcm" ? "ct1.dcm" : "ct0.dcm");
        std::this_thread::sleep_for(20ms);  // past the file system's timestamp granularity
        const std::string value = std::to_string(++marks);
        ASSERT_EQ(::setxattr(other.c_str(), "user.scanner.seen", value.data(), value.size(), 0), 0);
        std::lock_guard lk(changed_mu);
        changed = other;
    });
    auto last_changed = [&] {
        std::lock_guard lk(changed_mu);
        return changed;
    };

    const nlohmann::json recovery_off = {{"series_idle_timeout_seconds", 1}, {"upload_recovery_interval_secs", 0}};
    ASSERT_TRUE(start_watching(run, cloud, in, recovery_off)) << run.output();
    for (const char* name : {"ct0.dcm", "ct1.dcm"}) fs::copy_file(run.root / "made" / name, in / name);

    ASSERT_TRUE(eventually([&] { return series_state(run.db_path(), spec.series_uid) == "UPLOAD_FAILED"; }, 60s))
        << series_state(run.db_path(), spec.series_uid).value_or("?") << "\n" << run.output();
    EXPECT_TRUE(marked.load());
    EXPECT_TRUE(cloud.uploads().empty());
    EXPECT_EQ(series_row(run.db_path(), spec.series_uid)->error_message,
              "Upload failed: " + last_changed().string() + " changed after it was read; not sent");
    // Said before the state is set, but written to the log file by the log's own thread.
    EXPECT_TRUE(eventually([&] { return has_record(run, "Upload failed", spec.series_uid); }, 10s));
    EXPECT_TRUE(run.records("File changed after it was read — series left STAGED to be uploaded again").empty());

    // The retry action uploads it again, though no recovery runs and no instance arrives: the
    // retry of the one series (whose file changes once more), then the retry of every failed one.
    const uint16_t port = run.ipc_port();
    ASSERT_NE(port, 0) << run.output();
    const dravlin::ipc::testing::Headers token = {{"x-ipc-token", run.read(run.lib / "ipc.token")}};
    auto failed_again = [&] {
        return marked.load() && series_state(run.db_path(), spec.series_uid) == "UPLOAD_FAILED";
    };
    marked = false;
    auto retried = dravlin::ipc::testing::http_request(port, "POST", "/actions/retry/" + spec.series_uid, token);
    EXPECT_EQ(retried.body, R"({"ok":true,"retried_count":1})");
    ASSERT_TRUE(eventually(failed_again, 60s)) << series_state(run.db_path(), spec.series_uid).value_or("?") << "\n"
                                               << run.output();
    EXPECT_TRUE(cloud.uploads().empty());

    cloud.server().set_part_hook({});
    retried = dravlin::ipc::testing::http_request(port, "POST", "/actions/retry-failed", token);
    EXPECT_EQ(retried.body, R"({"ok":true,"retried_count":1})");
    ASSERT_TRUE(eventually([&] { return has_record(run, "Upload succeeded", spec.series_uid); }, 60s))
        << series_state(run.db_path(), spec.series_uid).value_or("?") << "\n" << run.output();
    ASSERT_EQ(cloud.uploads().size(), 1u);
    auto sent = cloud.uploads()[0].filenames;
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"ct0.dcm", "ct1.dcm"}));
    EXPECT_EQ(series_row(run.db_path(), spec.series_uid)->error_message, std::nullopt);
    ASSERT_TRUE(run.stop().has_value());
}

// With the upload recovery off, a series whose upload a stop cut short is left for nobody but the
// next start: it goes back to STAGED, and the start hands it to the series tracker, which uploads
// it once idle, once.
TEST_F(UploadE2E, WithTheRecoveryOffAnUploadCutShortByAStopIsMadeAfterTheRestart) {
    const CtSeriesSpec spec;
    const auto slices = dravlin::test_support::write_ct_series(run.root / "made", 2, spec);
    cloud.set_upload_gate([](const auto&) { return std::optional(dravlin::test_support::FakeResponse::hung()); });

    const nlohmann::json recovery_off = {{"series_idle_timeout_seconds", 1}, {"upload_recovery_interval_secs", 0}};
    ASSERT_TRUE(start_watching(run, cloud, in, recovery_off)) << run.output();
    for (const auto& f : slices) fs::copy_file(f, in / f.filename());
    ASSERT_TRUE(eventually([&] { return !cloud.server().requests("POST", FakeCloud::kUploadPath).empty(); }, 60s))
        << run.output();
    ASSERT_TRUE(run.stop().has_value());
    EXPECT_EQ(series_state(run.db_path(), spec.series_uid), "UPLOADING");

    cloud.set_upload_gate(nullptr);
    run.start();
    ASSERT_TRUE(eventually([&] { return has_record(run, "Upload succeeded", spec.series_uid); }, 60s))
        << series_state(run.db_path(), spec.series_uid).value_or("?") << "\n" << run.output();
    ASSERT_EQ(cloud.uploads().size(), 1u);
    EXPECT_EQ(cloud.uploads()[0].filenames.size(), 2u);
    // The line is written as the cloud answers, the state just after it.
    EXPECT_TRUE(eventually([&] { return series_state(run.db_path(), spec.series_uid) == "UPLOADED"; }, 10s))
        << series_state(run.db_path(), spec.series_uid).value_or("?");
    EXPECT_FALSE(run.records("Series left for upload by an earlier run handed to the series tracker").empty());
    ASSERT_TRUE(run.stop().has_value());
    EXPECT_TRUE(run.records("Instances arrived after the series was handed on for upload; not uploaded").empty());
}

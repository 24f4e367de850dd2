// The upload orchestrator and its upload tasks against the fake cloud, a real database and real
// files: staging and upload, the pause sources, the FIFO upload slots, the outcomes (a series
// the cloud never really saw stays STAGED where the upload recovery runs), deletion after upload
// and the recovery pass.

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "dravlin/database/vocab.hpp"
#include "dravlin/pipeline/file_validator.hpp"
#include "dravlin/pipeline/orchestrator.hpp"
#include "dravlin/pipeline/series_tracker.hpp"
#include "dravlin/pipeline/staging_rescan.hpp"
#include "dravlin/runtime/running_work.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/text.hpp"
#include "../thread_start_failure.hpp"
#include "ct_series.hpp"
#include "fault_share.hpp"
#include "upload_test_support.hpp"

using namespace dravlin;
using namespace dravlin::pipeline::testing;
using pipeline::OrchestratorTiming;
using pipeline::SeriesReady;
using pipeline::UploadOrchestrator;
using test_support::FakeCloud;
using test_support::FakeResponse;
namespace state = database::series_state;

namespace {

constexpr OrchestratorTiming kFast{std::chrono::milliseconds(20)};

struct OrchestratorFixture : ::testing::Test {
    util::TempDir dir{"dravlin-orchestrator"};
    database::DbHandle db = open_temp_db(dir);
    FakeCloud cloud;
    std::shared_ptr<cloud::testing::TestTokens> tokens = std::make_shared<cloud::testing::TestTokens>();
    runtime::ManualClock breaker_clock;
    std::shared_ptr<cloud::CloudClient> client = make_client();
    std::vector<config::WatchFolder> folders;
    util::log::ScopedCapture logs;
    // Shares the permits of the orchestrator under test once it is built.
    std::optional<runtime::FifoSemaphore> slots;
    size_t permits = 3;

    std::shared_ptr<cloud::CloudClient> make_client() {
        cloud::CloudClientOptions options;
        options.backoff_scale = 1e-6;  // five attempts of a chunk within a millisecond
        options.clock = breaker_clock.source();
        return cloud::testing::make_client(cloud::testing::config_for(cloud), tokens, options);
    }

    UploadOrchestrator orchestrator(size_t n = 3) {
        permits = n;
        auto o = UploadOrchestrator(db, client, n).with_timing(kFast).with_watch_folders([this] { return folders; });
        slots.emplace(o.upload_slots());
        return o;
    }

    // Files with the given names below `folder` (created), each a few bytes.
    std::vector<fs::path> files_in(const fs::path& folder, const std::vector<std::string>& names) {
        fs::create_directories(folder);
        std::vector<fs::path> out;
        for (const auto& n : names) {
            EXPECT_TRUE(util::write_file(folder / n, "DICOM bytes of " + n));
            out.push_back(folder / n);
        }
        return out;
    }

    SeriesReady ready(const std::string& uid, std::vector<fs::path> files, bool delete_after_upload = false) {
        SeriesReady r;
        r.series_uid = uid;
        r.study_uid = "1.2.840." + uid;
        for (size_t i = 0; i < files.size(); ++i) r.sop_uids.push_back(uid + "." + std::to_string(i + 1));
        r.files = std::move(files);
        r.source = "folder";
        r.modality = "CT";
        r.patient_name = "Doe^Jane";
        r.delete_after_upload = delete_after_upload;
        return r;
    }

    bool reaches(const std::string& uid, std::string_view wanted, std::chrono::milliseconds limit = 60s) {
        return eventually(
            [&] {
                auto r = db.lock()->get_series(uid);
                return r && *r && (*r)->state == wanted;
            },
            limit);
    }

    // Every upload task has ended (their permits are back and nobody is queued).
    void TearDown() override {
        if (slots) {
            EXPECT_TRUE(eventually([&] { return slots->available() == permits && slots->waiting() == 0; }));
        }
    }

    std::vector<std::string> started_series() {
        std::vector<std::string> out;
        for (const auto& e : logs.sink().entries())
            if (e.message == "Starting upload") out.push_back(e.field("series_uid").value_or(""));
        return out;
    }
    size_t upload_requests() { return cloud.server().requests("POST", FakeCloud::kUploadPath).size(); }
};

// The orchestrator task with its queue, stopped (its token cancelled) when destroyed.
struct RunningOrchestrator {
    runtime::Sender<SeriesReady> ready_tx;
    runtime::CancellationToken stop_token;
    runtime::Task task;
    std::shared_ptr<std::optional<runtime::TaskEnd>> end = std::make_shared<std::optional<runtime::TaskEnd>>();

    explicit RunningOrchestrator(UploadOrchestrator o)
        : RunningOrchestrator(std::move(o), runtime::channel<SeriesReady>(pipeline::kSeriesReadyQueueCapacity),
                              runtime::CancellationToken()) {}
    RunningOrchestrator(UploadOrchestrator o,
                        std::pair<runtime::Sender<SeriesReady>, runtime::Receiver<SeriesReady>> queue,
                        runtime::CancellationToken stop)
        : ready_tx(std::move(queue.first)), stop_token(std::move(stop)) {
        auto body = [o = std::make_shared<UploadOrchestrator>(std::move(o)),
                     rx = std::make_shared<runtime::Receiver<SeriesReady>>(std::move(queue.second)),
                     token = stop_token, out = end]() mutable { *out = std::move(*o).run(std::move(*rx), token); };
        task = runtime::spawn_task("orch-test", std::move(body));
    }
    ~RunningOrchestrator() { stop(); }
    void stop() {
        stop_token.cancel();
        task.join();
    }
};

}  // namespace

TEST_F(OrchestratorFixture, SeriesFromAWatchedFolderIsStagedAndUploaded) {
    auto files = files_in(dir / "watch", {"b.dcm", "a.dcm", "c.dcm"});
    auto r = ready("1.1", files);
    r.modality.reset();
    RunningOrchestrator running(orchestrator());
    ASSERT_TRUE(running.ready_tx.send(r));
    ASSERT_TRUE(reaches("1.1", state::kUploaded));

    auto s = series(db, "1.1");
    EXPECT_EQ(s.upload_id, "upload-1");
    EXPECT_EQ(s.modality, "OT");
    EXPECT_EQ(s.source, "folder");
    EXPECT_EQ(s.source_path, (dir / "watch").string());
    EXPECT_EQ(s.patient_name, "Doe^Jane");
    EXPECT_FALSE(s.error_message.has_value());
    auto rows = db.lock()->list_instances(s.id);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].file_size, static_cast<int64_t>(fs::file_size(files[0])));

    // Sent in the message's order, with the series UID; nothing deleted without the flag.
    auto uploads = cloud.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].series_uid, "1.1");
    EXPECT_EQ(uploads[0].filenames, (std::vector<std::string>{"b.dcm", "a.dcm", "c.dcm"}));
    for (const auto& f : files) EXPECT_TRUE(fs::exists(f));
    for (const char* m : {"Processing SeriesReady event", "Starting upload", "Upload succeeded"})
        EXPECT_EQ(logs->count(m), 1u) << m;

    // A SeriesReady for a series already past staging is ignored.
    ASSERT_TRUE(running.ready_tx.send(r));
    ASSERT_TRUE(eventually([&] { return logs->contains("Series already past staging; ignoring duplicate SeriesReady"); }));
    EXPECT_EQ(cloud.uploads().size(), 1u);
}

TEST_F(OrchestratorFixture, AStagedSeriesIsHandledAgainAndTheDedupeStopsALateTask) {
    auto files = files_in(dir / "watch", {"a.dcm"});
    auto o = orchestrator(1);
    add_series(db, "2.1", state::kStaged);
    ASSERT_TRUE(o.handle_series_ready(ready("2.1", files)).has_value());
    ASSERT_TRUE(reaches("2.1", state::kUploaded));
    // A task for a series another task already uploaded sends nothing.
    pipeline::upload_series(pipeline::UploadJob{db, client, "2.1", files, true, {}, {}});
    EXPECT_EQ(cloud.uploads().size(), 1u);
    EXPECT_TRUE(logs->contains("Series already in a terminal upload state, skipping (dedupe)"));
    EXPECT_TRUE(fs::exists(files[0]));
}

TEST_F(OrchestratorFixture, UploadSlotsServeSeriesInTheOrderTheyWereHandedOver) {
    auto o = orchestrator(3);
    FakeResponse held = FakeResponse::route_default();  // answered normally once released
    held.hang = true;
    cloud.server().script("POST", FakeCloud::kUploadPath, {held, held, held});
    const std::vector<std::string> uids = {"3.1", "3.2", "3.3", "3.4"};
    for (const auto& uid : uids) ASSERT_TRUE(o.handle_series_ready(ready(uid, files_in(dir / uid, {"x.dcm"}))));
    // Every handed-over series is UPLOADING at once, but only three upload.
    for (const auto& uid : uids) EXPECT_EQ(state_of(db, uid), state::kUploading);
    ASSERT_TRUE(cloud.server().wait_for_requests(3));
    auto started = started_series();
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::string>{"3.1", "3.2", "3.3"}));
    EXPECT_EQ(slots->waiting(), 1u);

    cloud.server().release_hangs();
    for (const auto& uid : uids) ASSERT_TRUE(reaches(uid, state::kUploaded));
    // The fourth began only after one of the first three had ended.
    const auto messages = logs.sink().messages();
    const auto first_done = std::find(messages.begin(), messages.end(), "Upload succeeded");
    const auto fourth = std::find(first_done, messages.end(), "Starting upload");
    EXPECT_NE(fourth, messages.end());
    EXPECT_EQ(started_series().back(), "3.4");
}

TEST_F(OrchestratorFixture, WithOneSlotUploadsRunStrictlyInHandoverOrder) {
    auto o = orchestrator(1);
    std::vector<std::string> uids;
    for (int i = 1; i <= 6; ++i) uids.push_back("4." + std::to_string(i));
    for (const auto& uid : uids) ASSERT_TRUE(o.handle_series_ready(ready(uid, files_in(dir / uid, {"x.dcm"}))));
    for (const auto& uid : uids) ASSERT_TRUE(reaches(uid, state::kUploaded));
    EXPECT_EQ(started_series(), uids);
}

// An upload worth trying later is left STAGED only where the upload recovery will try it: with the
// recovery off (interval 0, no interval here) it fails visibly instead of waiting for nothing.
TEST_F(OrchestratorFixture, OutcomeDecidesTheState) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string_view expected_state;                 // with the upload recovery running
        std::string_view expected_state_without_recovery;
        std::optional<std::string> expected_error;
        std::optional<std::string> expected_upload_id;
    };
    std::string file_name;  // of the series' one file, new for each series: a refusal stays with its name
    const std::vector<Case> cases = {
        {"empty upload ids",
         [&] {
             cloud.server().script("POST", FakeCloud::kUploadPath, {FakeResponse::json(200, R"({"upload_ids":[]})")});
         },
         state::kUploaded, state::kUploaded, std::nullopt, "unknown"},
        {"skipped", [&] { cloud.set_skip_uploads(true); }, state::kSkippedUnsupported, state::kSkippedUnsupported,
         std::nullopt, std::nullopt},
        {"refused by the cloud",
         [&] { cloud.server().script("POST", FakeCloud::kUploadPath, {FakeResponse::text(400, "bad series")}); },
         state::kUploadFailed, state::kUploadFailed, "Client error: status 400 — bad series", std::nullopt},
        {"too many rejected files", [&] { cloud.fail_file(file_name, "not DICOM"); }, state::kUploadFailed,
         state::kUploadFailed, "Upload partially failed: 1/1 files had errors", std::nullopt},
        {"server errors through every retry",
         [&] {
             cloud.server().script("POST", FakeCloud::kUploadPath,
                                   std::vector<FakeResponse>(5, FakeResponse::text(503, "down")));
         },
         state::kStaged, state::kUploadFailed, "Server error after retries: status 503", std::nullopt},
        {"no access token", [&] { tokens->get_fails = true; }, state::kStaged, state::kUploadFailed, "",
         std::nullopt},
        {"breaker open",
         [&] {
             for (uint32_t i = 0; i <= cloud::CircuitBreaker::kFailuresBeforeOpen; ++i)
                 client->breaker().record_failure();
         },
         state::kStaged, state::kUploadFailed, "Circuit breaker open — too many consecutive failures, cooling down",
         std::nullopt},
    };
    int n = 0;
    for (const std::optional<uint64_t> interval : {std::optional<uint64_t>(120), std::optional<uint64_t>()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (interval ? ", recovery every 120 s" : ", no recovery"));
            const std::string uid = "5." + std::to_string(++n);
            file_name = "x" + std::to_string(n) + ".dcm";
            cloud.set_skip_uploads(false);
            tokens->get_fails = false;
            client->breaker().record_success();
            c.arrange();
            auto files = files_in(dir / uid, {file_name});
            auto o = orchestrator(1);
            o.recovery_interval = interval;
            ASSERT_TRUE(o.handle_series_ready(ready(uid, files, true)).has_value());
            ASSERT_TRUE(eventually([&] { return state_of(db, uid) != state::kUploading; }));
            auto s = series(db, uid);
            EXPECT_EQ(s.state, interval ? c.expected_state : c.expected_state_without_recovery);
            if (c.expected_error && !c.expected_error->empty()) {
                EXPECT_EQ(s.error_message, c.expected_error);
            } else if (c.expected_error) {
                EXPECT_TRUE(s.error_message.has_value());
            } else {
                EXPECT_FALSE(s.error_message.has_value());
            }
            EXPECT_EQ(s.upload_id, c.expected_upload_id);
            // Only a real upload deletes (and these files come from no configured folder anyway).
            EXPECT_TRUE(fs::exists(files[0]));
            ASSERT_TRUE(eventually([&] { return slots->available() == 1; }));
        }
    }
}

TEST_F(OrchestratorFixture, OpenBreakerLeavesTheSeriesStagedUntilTheRecoveryUploadsIt) {
    for (uint32_t i = 0; i <= cloud::CircuitBreaker::kFailuresBeforeOpen; ++i) client->breaker().record_failure();
    auto [auth_tx, auth_rx] = runtime::watch_channel(cloud::AuthState::Authenticated);
    auto o = orchestrator().with_auth_state(auth_rx);
    o.recovery_interval = 3600;
    o.stuck_threshold_secs = 0;
    auto files = files_in(dir / "watch", {"a.dcm"});
    ASSERT_TRUE(o.handle_series_ready(ready("6.1", files)).has_value());
    const char* kLeftStaged = "Upload not attempted — series left STAGED for the upload recovery";
    ASSERT_TRUE(eventually([&] { return logs->contains(kLeftStaged); }));
    auto s = series(db, "6.1");
    EXPECT_EQ(s.state, state::kStaged);
    EXPECT_EQ(s.error_message, "Circuit breaker open — too many consecutive failures, cooling down");
    EXPECT_EQ(upload_requests(), 0u);
    const auto entries = logs.sink().entries();
    const auto failed = std::find_if(entries.begin(), entries.end(),
                                     [](const auto& e) { return e.message == "Upload failed"; });
    ASSERT_NE(failed, entries.end());
    EXPECT_EQ(failed->field("circuit_breaker"), "true");

    // The recovery takes the series up again; while the breaker is open it stays STAGED.
    exec(db, "UPDATE series SET updated_at = datetime('now', '-1 hour')");
    ASSERT_TRUE(o.recover_stuck_uploads().has_value());
    ASSERT_TRUE(eventually([&] { return logs->count(kLeftStaged) == 2; }));
    EXPECT_EQ(state_of(db, "6.1"), state::kStaged);

    // Ten minutes later the breaker lets the next upload through.
    breaker_clock.advance(cloud::CircuitBreaker::kCooldown);
    exec(db, "UPDATE series SET updated_at = datetime('now', '-1 hour')");
    ASSERT_TRUE(o.recover_stuck_uploads().has_value());
    ASSERT_TRUE(reaches("6.1", state::kUploaded));
    EXPECT_EQ(upload_requests(), 1u);
}

TEST_F(OrchestratorFixture, AFileGivenAMarkAfterItsReadThroughIsSentAgainByTheRecoveryOrFailsWithoutIt) {
    // A mark another program gives the file while the upload is on its way moves the change time
    // of a file whose bytes are the same: that file is not sent. Where the upload recovery runs, the
    // series has not failed and waits for it, said in one warning; where it does not, the series
    // fails where an operator sees it. Either way the cloud is not blamed: the breaker counts nothing.
    const char* kChanged = "File changed after it was read — series left STAGED to be uploaded again";
    auto [auth_tx, auth_rx] = runtime::watch_channel(cloud::AuthState::Authenticated);
    cloud.server().set_keep_bytes(1024);
    int n = 0;
    for (const std::optional<uint64_t> interval : {std::optional<uint64_t>(), std::optional<uint64_t>(120)}) {
        SCOPED_TRACE(interval ? "recovery every 120 s" : "no recovery");
        const std::string uid = "6.2." + std::to_string(++n);
        logs->clear();
        auto o = orchestrator().with_auth_state(auth_rx);
        o.recovery_interval = interval;
        o.stuck_threshold_secs = 0;
        auto files = files_in(dir / uid, {"a.dcm", "b.dcm"});
        // Large enough that the client is still sending it while the hook runs.
        fs::resize_file(files[0], 32u << 20);
        std::atomic<bool> marked{false};
        cloud.server().set_part_hook(
            [&](const test_support::RecordedRequest&, const test_support::RecordedPart& part) {
                if (part.filename != "a.dcm" || marked.exchange(true)) return;
                std::this_thread::sleep_for(20ms);  // past the file system's timestamp granularity
                ASSERT_EQ(::setxattr(files[1].c_str(), "user.scanner.seen", "1", 1, 0), 0);
            });
        ASSERT_TRUE(o.handle_series_ready(ready(uid, files)).has_value());
        ASSERT_TRUE(eventually([&] { return state_of(db, uid) != state::kUploading; }));
        ASSERT_TRUE(eventually([&] { return slots->available() == permits; }));
        cloud.server().set_part_hook({});
        EXPECT_TRUE(marked.load());
        auto s = series(db, uid);
        EXPECT_EQ(s.error_message, "Upload failed: " + files[1].string() + " changed after it was read; not sent");
        EXPECT_TRUE(cloud.uploads().empty());
        EXPECT_EQ(client->breaker().consecutive_failures(), 0u);
        EXPECT_FALSE(logs->contains("Upload not attempted — series left STAGED for the upload recovery"));
        const auto entries = logs.sink().entries();
        if (!interval) {
            EXPECT_EQ(s.state, state::kUploadFailed);
            EXPECT_EQ(logs->count("Upload failed"), 1u);
            EXPECT_FALSE(logs->contains(kChanged));
            continue;
        }
        // One warning naming the file, and nothing said at ERROR.
        EXPECT_EQ(s.state, state::kStaged);
        EXPECT_EQ(logs->count(kChanged), 1u);
        for (const auto& e : entries) {
            EXPECT_NE(e.level, util::log::Level::Error) << e.message;
            if (e.message != kChanged) continue;
            EXPECT_EQ(e.level, util::log::Level::Warn);
            EXPECT_EQ(e.field("series_uid"), uid);
            EXPECT_EQ(e.field("path"), files[1].string());
        }

        // The recovery reads the files again and sends them as they are now.
        exec(db, "UPDATE series SET updated_at = datetime('now', '-1 hour')");
        ASSERT_TRUE(o.recover_stuck_uploads().has_value());
        ASSERT_TRUE(reaches(uid, state::kUploaded));
        ASSERT_EQ(cloud.uploads().size(), 1u);
        EXPECT_EQ(cloud.uploads()[0].filenames, (std::vector<std::string>{"a.dcm", "b.dcm"}));
        ASSERT_TRUE(eventually([&] { return slots->available() == permits; }));
    }
}

// A file that keeps changing, upload after upload, never opens the breaker: the cloud is not at
// fault, and other series still go.
TEST_F(OrchestratorFixture, AFileThatKeepsChangingNeverOpensTheBreaker) {
    cloud.server().set_keep_bytes(1024);
    auto files = files_in(dir / "changing", {"a.dcm", "b.dcm"});
    fs::resize_file(files[0], 32u << 20);
    std::atomic<int> marks{0};
    cloud.server().set_part_hook([&](const test_support::RecordedRequest&, const test_support::RecordedPart& part) {
        if (part.filename != "a.dcm") return;
        std::this_thread::sleep_for(20ms);  // past the file system's timestamp granularity
        const std::string value = std::to_string(++marks);
        ASSERT_EQ(::setxattr(files[1].c_str(), "user.scanner.seen", value.data(), value.size(), 0), 0);
    });
    add_series(db, "14.1", state::kUploading);
    const int cycles = static_cast<int>(cloud::CircuitBreaker::kFailuresBeforeOpen) + 2;
    for (int i = 1; i <= cycles; ++i) {
        pipeline::upload_series(pipeline::UploadJob{db, client, "14.1", files, false, {}, {}, true});
        EXPECT_EQ(marks.load(), i);
        EXPECT_EQ(state_of(db, "14.1"), state::kStaged);
    }
    EXPECT_EQ(client->breaker().consecutive_failures(), 0u);
    EXPECT_FALSE(logs->contains("Circuit breaker opened"));
    cloud.server().set_part_hook({});
    ASSERT_TRUE(orchestrator().handle_series_ready(ready("14.2", files_in(dir / "other", {"c.dcm"}))).has_value());
    ASSERT_TRUE(reaches("14.2", state::kUploaded));
}

// A file of a watch folder on a share is read again at upload. A read the share fails (EIO, or
// ESTALE on its stat) is no fault of the file's nor of the cloud's: where the upload recovery runs,
// the series waits STAGED for it, said in one warning naming the file, until it is sent whole once
// the share answers again; a share that never does fails the series after kMaxUploadReadTries
// uploads. Where no recovery runs, and for a file that is itself bad, it fails at once, as it did.
TEST_F(OrchestratorFixture, AnUploadWhoseFileItsShareFailsToGiveWaitsForTheRecoveryUpToABound) {
    using test_support::FaultShare;
    const char* kLeft = "File could not be read — series left STAGED to be uploaded again";
    auto [auth_tx, auth_rx] = runtime::watch_channel(cloud::AuthState::Authenticated);
    const fs::path backing = dir / "backing", mount = dir / "share";
    fs::create_directories(backing);
    fs::create_directories(mount);
    // The series' two files, on the share; the second is the one the share fails.
    auto series_on_share = [&](const std::string& uid) {
        fs::create_directories(backing / uid);
        for (const char* name : {"a.dcm", "b.dcm"}) EXPECT_TRUE(util::write_file(backing / uid / name, "DICOM " + uid));
        return std::vector<fs::path>{mount / uid / "a.dcm", mount / uid / "b.dcm"};
    };
    auto settled = [&](const std::string& uid) {
        return eventually([&] { return state_of(db, uid) != state::kUploading && slots->available() == permits; });
    };
    auto again = [&](UploadOrchestrator& o) {
        exec(db, "UPDATE series SET updated_at = datetime('now', '-1 hour')");
        ASSERT_TRUE(o.recover_stuck_uploads().has_value());
    };
    auto why = test_support::with_fault_share(backing, mount, [&](FaultShare& share) {
        auto o = orchestrator().with_auth_state(auth_rx);
        o.recovery_interval = 3600;
        o.stuck_threshold_secs = 0;

        struct Case {
            const char* uid;
            FaultShare::Op op;
            FaultShare::Mode mode;
            std::string os_error;
        };
        for (const Case& c : {Case{"15.1", FaultShare::Op::Read, FaultShare::Mode::Eio, "Input/output error (os error 5)"},
                              Case{"15.2", FaultShare::Op::Stat, FaultShare::Mode::Estale,
                                   "Stale file handle (os error 116)"}}) {
            SCOPED_TRACE(c.uid);
            logs->clear();
            const size_t uploaded_before = cloud.uploads().size();
            const auto files = series_on_share(c.uid);
            const std::string error = "Upload failed: failed to read " + files[1].string() + ": " + c.os_error;
            const auto rule = share.add({std::string(c.uid) + "/b.dcm", c.op, c.mode});
            ASSERT_TRUE(o.handle_series_ready(ready(c.uid, files)).has_value());
            ASSERT_TRUE(settled(c.uid));
            auto s = series(db, c.uid);
            EXPECT_EQ(s.state, state::kStaged);
            EXPECT_EQ(s.error_message, error);
            // Tried again by the recovery while the share still fails: one warning each, naming the
            // file, and nothing said at ERROR; the breaker counts nothing.
            again(o);
            ASSERT_TRUE(eventually([&] { return logs->count(kLeft) == 2; }));
            ASSERT_TRUE(settled(c.uid));
            EXPECT_EQ(state_of(db, c.uid), state::kStaged);
            uint32_t tries = 0;
            for (const auto& e : logs.sink().entries()) {
                EXPECT_NE(e.level, util::log::Level::Error) << e.message;
                if (e.message != kLeft) continue;
                EXPECT_EQ(e.level, util::log::Level::Warn);
                EXPECT_EQ(e.field("series_uid"), c.uid);
                EXPECT_EQ(e.field("path"), files[1].string());
                EXPECT_EQ(e.field("error"), error);
                EXPECT_EQ(e.field("tries"), std::to_string(++tries));
                EXPECT_EQ(e.field("max_tries"), std::to_string(pipeline::kMaxUploadReadTries));
            }
            EXPECT_EQ(cloud.uploads().size(), uploaded_before);
            EXPECT_EQ(client->breaker().consecutive_failures(), 0u);

            // The share answers again: the next pass sends the series whole.
            share.remove(rule);
            again(o);
            ASSERT_TRUE(reaches(c.uid, state::kUploaded));
            ASSERT_EQ(cloud.uploads().size(), uploaded_before + 1);
            EXPECT_EQ(cloud.uploads().back().filenames, (std::vector<std::string>{"a.dcm", "b.dcm"}));
            ASSERT_TRUE(settled(c.uid));
        }

        // A share that never gives the file back: the last try fails the series for the operator.
        logs->clear();
        const size_t uploaded_before = cloud.uploads().size();
        const auto files = series_on_share("15.3");
        share.add({"15.3/b.dcm", FaultShare::Op::Read, FaultShare::Mode::Eio});
        ASSERT_TRUE(o.handle_series_ready(ready("15.3", files)).has_value());
        ASSERT_TRUE(settled("15.3"));
        for (uint32_t i = 1; i < pipeline::kMaxUploadReadTries; ++i) {
            EXPECT_EQ(state_of(db, "15.3"), state::kStaged);
            again(o);
            ASSERT_TRUE(eventually([&] { return logs->count("Starting upload") == i + 1; }));
            ASSERT_TRUE(settled("15.3"));
        }
        auto s = series(db, "15.3");
        EXPECT_EQ(s.state, state::kUploadFailed);
        EXPECT_EQ(s.error_message,
                  "Upload failed: failed to read " + files[1].string() + ": Input/output error (os error 5)");
        EXPECT_EQ(logs->count(kLeft), pipeline::kMaxUploadReadTries - 1);
        EXPECT_EQ(logs->count("Upload failed"), 1u);

        // No recovery runs, or the file is itself gone: the series fails at once, as it always did.
        auto without = orchestrator();
        const auto unread = series_on_share("15.4");
        share.add({"15.4/b.dcm", FaultShare::Op::Read, FaultShare::Mode::Eio});
        ASSERT_TRUE(without.handle_series_ready(ready("15.4", unread)).has_value());
        ASSERT_TRUE(settled("15.4"));
        EXPECT_EQ(state_of(db, "15.4"), state::kUploadFailed);
        const auto gone = series_on_share("15.5");
        fs::remove(backing / "15.5" / "b.dcm");
        ASSERT_TRUE(o.handle_series_ready(ready("15.5", gone)).has_value());
        ASSERT_TRUE(settled("15.5"));
        s = series(db, "15.5");
        EXPECT_EQ(s.state, state::kUploadFailed);
        EXPECT_EQ(s.error_message,
                  "Upload failed: failed to read " + gone[1].string() + ": No such file or directory (os error 2)");
        EXPECT_EQ(cloud.uploads().size(), uploaded_before);
        share.clear();
    });
    if (why) GTEST_SKIP() << *why;
}

// The recovery drops a file only when it is gone: one whose share fails its stat stays in the
// series, which is then not sent without it, nor failed as having no files left.
TEST_F(OrchestratorFixture, RecoveryNeverSendsASeriesWithoutAFileItsShareCannotStat) {
    using test_support::FaultShare;
    auto [auth_tx, auth_rx] = runtime::watch_channel(cloud::AuthState::Authenticated);
    const fs::path backing = dir / "backing", mount = dir / "share";
    fs::create_directories(backing);
    fs::create_directories(mount);
    auto why = test_support::with_fault_share(backing, mount, [&](FaultShare& share) {
        auto o = orchestrator().with_auth_state(auth_rx);
        o.recovery_interval = 3600;
        o.stuck_threshold_secs = 0;
        struct Case {
            const char* uid;
            std::vector<std::string> failing;  // of a.dcm and b.dcm, those whose stat the share fails
        };
        for (const Case& c : {Case{"16.1", {"b.dcm"}}, Case{"16.2", {"a.dcm", "b.dcm"}}}) {
            SCOPED_TRACE(c.uid);
            logs->clear();
            const size_t uploaded_before = cloud.uploads().size();
            fs::create_directories(backing / c.uid);
            std::vector<fs::path> files;
            for (const char* name : {"a.dcm", "b.dcm"}) {
                ASSERT_TRUE(util::write_file(backing / c.uid / name, std::string("DICOM ") + name));
                files.push_back(mount / c.uid / name);
            }
            {
                auto guard = db.lock();
                database::NewSeries row{c.uid, "1.2." + std::string(c.uid), "CT", {}, {}, {}, {}, {}, false};
                auto id = guard->insert_series(row);
                ASSERT_TRUE(id.has_value());
                const std::string uid = c.uid;
                ASSERT_TRUE(
                    guard->add_instances_batch(*id, pipeline::new_instance_records(*id, files, {uid + ".1", uid + ".2"})));
                ASSERT_TRUE(guard->set_series_state(c.uid, state::kStaged, std::nullopt));
            }
            std::vector<FaultShare::RuleId> rules;
            for (const auto& name : c.failing)
                rules.push_back(share.add({std::string(c.uid) + "/" + name, FaultShare::Op::Stat,
                                           FaultShare::Mode::Estale}));
            exec(db, "UPDATE series SET updated_at = datetime('now', '-1 hour')");
            ASSERT_TRUE(o.recover_stuck_uploads().has_value());
            ASSERT_TRUE(eventually([&] {
                return logs->contains("File could not be read — series left STAGED to be uploaded again") &&
                       slots->available() == permits;
            }));
            EXPECT_EQ(state_of(db, c.uid), state::kStaged);
            EXPECT_FALSE(logs->contains("recovery: staged files missing, marking UPLOAD_FAILED"));
            EXPECT_EQ(cloud.uploads().size(), uploaded_before);

            for (auto rule : rules) share.remove(rule);
            exec(db, "UPDATE series SET updated_at = datetime('now', '-1 hour')");
            ASSERT_TRUE(o.recover_stuck_uploads().has_value());
            ASSERT_TRUE(reaches(c.uid, state::kUploaded));
            ASSERT_EQ(cloud.uploads().size(), uploaded_before + 1);
            EXPECT_EQ(cloud.uploads().back().filenames, (std::vector<std::string>{"a.dcm", "b.dcm"}));
            ASSERT_TRUE(eventually([&] { return slots->available() == permits; }));
        }
    });
    if (why) GTEST_SKIP() << *why;
}

// A series the cloud took part of (its first chunk) before its upload failed is not left for the
// recovery, which would send that part again: it fails, saying how many chunks the cloud holds.
// A share whose every stat hangs holds back its own series alone. The orchestrator staging a series
// of it, or the recovery looking for its files, waits in the share, but never with the database's
// lock: meanwhile the validator records a received image and a plain watch folder's file.
TEST_F(OrchestratorFixture, AShareWhoseStatsHangHoldsBackNoOtherDoorsRecords) {
    using test_support::FaultShare;
    const fs::path backing = dir / "backing", mount = dir / "share", staging = dir / "staging";
    fs::create_directories(backing);
    fs::create_directories(mount);
    fs::create_directories(staging);
    auto why = test_support::with_fault_share(backing, mount, [&](FaultShare& share) {
        auto o = orchestrator();
        o.recovery_interval = 3600;
        o.stuck_threshold_secs = 0;
        struct Case {
            const char* uid;
            bool recovery;  // the recovery looks for the series' files, else its SeriesReady stages them
        };
        for (const Case& c : {Case{"18.1", false}, Case{"18.2", true}}) {
            SCOPED_TRACE(c.uid);
            const std::string uid = c.uid;
            fs::create_directories(backing / uid);
            ASSERT_TRUE(util::write_file(backing / uid / "a.dcm", "DICOM " + uid));
            const std::vector<fs::path> files{mount / uid / "a.dcm"};
            if (c.recovery) {
                auto guard = db.lock();
                database::NewSeries row{uid, "1.2." + uid, "CT", {}, {}, {}, {}, {}, false};
                auto id = guard->insert_series(row);
                ASSERT_TRUE(id.has_value());
                const database::NewInstance instance{*id, uid + ".1", files[0].string(), 8, std::nullopt};
                ASSERT_TRUE(guard->add_instances_batch(*id, std::span(&instance, 1)));
                ASSERT_TRUE(guard->set_series_state(uid, state::kStaged, std::nullopt));
            }
            if (c.recovery) exec(db, "UPDATE series SET updated_at = datetime('now', '-1 hour')");
            const auto hang = share.add({"", FaultShare::Op::Stat, FaultShare::Mode::Hang});
            std::thread staging_thread([&] {
                if (c.recovery) {
                    EXPECT_TRUE(o.recover_stuck_uploads().has_value());
                } else {
                    EXPECT_TRUE(o.handle_series_ready(ready(uid, files)).has_value());
                }
            });
            const bool in_the_share = eventually([&] { return share.held() > 0; });

            // The other doors: a received image in the staging folder, a plain folder's file.
            test_support::CtSeriesSpec received, plain;
            received.series_uid = uid + ".10";
            plain.series_uid = uid + ".20";
            const fs::path received_file = staging / (uid + "-received.dcm");
            const fs::path plain_file = dir / ("plain-" + uid) / "a.dcm";
            fs::create_directories(plain_file.parent_path());
            test_support::write_ct_slice(received_file, received, 0);
            test_support::write_ct_slice(plain_file, plain, 0);
            auto [tx, rx] = runtime::channel<pipeline::DiscoveredFile>(4);
            pipeline::DiscoveredFile from_scp{received_file, pipeline::kScpSource, false};
            from_scp.series_uid = received.series_uid;
            EXPECT_EQ(tx.try_send(std::move(from_scp)), runtime::SendResult::Ok);
            EXPECT_EQ(tx.try_send(pipeline::DiscoveredFile{plain_file, plain_file.parent_path().string(), false}),
                      runtime::SendResult::Ok);
            runtime::CancellationToken stop_validator;
            pipeline::SeriesTracker tracker{60};
            auto validator = runtime::spawn_task("validator", [&, rx = std::make_shared<decltype(rx)>(std::move(rx))] {
                pipeline::run_file_validator(std::move(*rx), db, tracker, stop_validator, staging);
            });
            // Recorded (the tracker is told once the rows are written) while the share still hangs.
            auto tracked = [&](const std::string& series_uid) {
                for (const auto& e : logs.sink().entries())
                    if (e.message == "New series tracked" && e.field("series_uid") == series_uid) return true;
                return false;
            };
            EXPECT_TRUE(in_the_share);
            EXPECT_TRUE(eventually([&] { return tracked(received.series_uid) && tracked(plain.series_uid); }));
            EXPECT_GT(share.held(), 0u);

            share.remove(hang);
            staging_thread.join();
            stop_validator.cancel();
            (void)validator.join();
            for (const std::string& sop : {received.series_uid + ".1", plain.series_uid + ".1"})
                EXPECT_EQ(db.lock()->instance_exists(sop).value_or(false), true) << sop;
            // The share's series goes on once it answers.
            ASSERT_TRUE(reaches(uid, state::kUploaded));
            ASSERT_TRUE(eventually([&] { return slots->available() == permits; }));
        }
    });
    if (why) GTEST_SKIP() << *why;
}

TEST_F(OrchestratorFixture, ASeriesPartOfWhichTheCloudTookFailsRatherThanGoUpAgain) {
    cloud.server().script("POST", FakeCloud::kUploadPath,
                          {FakeResponse::route_default(), FakeResponse::text(503, "down"), FakeResponse::text(503, "down"),
                           FakeResponse::text(503, "down"), FakeResponse::text(503, "down"),
                           FakeResponse::text(503, "down")});
    std::vector<std::string> names;
    for (int i = 0; i <= 500; ++i) names.push_back("f" + std::to_string(i) + ".dcm");
    auto o = orchestrator();
    o.recovery_interval = 3600;
    ASSERT_TRUE(o.handle_series_ready(ready("17.1", files_in(dir / "17.1", names))).has_value());
    ASSERT_TRUE(reaches("17.1", state::kUploadFailed));
    EXPECT_EQ(series(db, "17.1").error_message, "Server error after retries: status 503");
    ASSERT_EQ(cloud.uploads().size(), 1u);
    EXPECT_EQ(cloud.uploads()[0].filenames.size(), 500u);
    bool said = false;
    for (const auto& e : logs.sink().entries()) {
        if (e.message != "Upload failed") continue;
        said = true;
        EXPECT_EQ(e.field("chunks_taken"), "1");
    }
    EXPECT_TRUE(said);
    EXPECT_FALSE(logs->contains("Upload not attempted — series left STAGED for the upload recovery"));
}

TEST_F(OrchestratorFixture, AStopEndsUploadTasksInTheirBackoffOrWaitingForASlotAndRecordsNothing) {
    // The real pause between retries (a minute at first): only the stop can end it within the test.
    cloud::CloudClientOptions options;
    options.clock = breaker_clock.source();
    client = cloud::testing::make_client(cloud::testing::config_for(cloud), tokens, options);
    cloud.server().route("POST", FakeCloud::kUploadPath, FakeResponse::text(503, "down"));
    ASSERT_TRUE(eventually([] { return runtime::RunningWork::count() == 0; }));
    {
        RunningOrchestrator running(orchestrator(1));
        ASSERT_TRUE(running.ready_tx.send(ready("13.1", files_in(dir / "a", {"a.dcm"}))));
        ASSERT_TRUE(running.ready_tx.send(ready("13.2", files_in(dir / "b", {"b.dcm"}))));
        ASSERT_TRUE(eventually([&] { return logs->contains("retryable error, backing off"); }));
        ASSERT_TRUE(reaches("13.2", state::kUploading));
        // Counted while they run: the one backing off and the one waiting for its slot, which is
        // counted just after its series is marked UPLOADING.
        EXPECT_TRUE(eventually([] { return runtime::RunningWork::count() == 2; }));
        running.stop();
    }
    ASSERT_TRUE(eventually([] { return runtime::RunningWork::count() == 0; }));
    EXPECT_EQ(logs->count("Upload interrupted by shutdown — series left for the restart recovery"), 2u);
    EXPECT_FALSE(logs->contains("Upload failed"));
    EXPECT_EQ(upload_requests(), 1u);
    EXPECT_EQ(client->breaker().consecutive_failures(), 0u);
    for (const char* uid : {"13.1", "13.2"}) {
        auto s = series(db, uid);
        EXPECT_EQ(s.state, state::kUploading) << uid;
        EXPECT_FALSE(s.error_message.has_value()) << uid;
    }

    // What the next start makes of them: STAGED, and both taken up by the upload recovery.
    auto reset = db.lock()->reset_uploading_series();
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ(*reset, 2u);
    exec(db, "UPDATE series SET updated_at = datetime('now', '-1 hour')");
    auto stale = db.lock()->list_stale_unuploaded(0);
    ASSERT_TRUE(stale.has_value());
    std::vector<std::string> uids;
    for (const auto& s : *stale) uids.push_back(s.series_uid);
    std::sort(uids.begin(), uids.end());
    EXPECT_EQ(uids, (std::vector<std::string>{"13.1", "13.2"}));
}

TEST_F(OrchestratorFixture, PausesFollowTheSignInAndTheOperatorWithOneLineForEachFlip) {
    auto [auth_tx, auth_rx] = runtime::watch_channel(cloud::AuthState::AuthRequired);
    auto paused = std::make_shared<std::atomic<bool>>(false);
    RunningOrchestrator running(orchestrator().with_auth_state(auth_rx).with_pause_flag(paused));
    const char* kPaused = "Upload orchestrator PAUSED";
    const char* kResumed = "Upload orchestrator RESUMED — nenhuma fonte pedindo pausa";

    ASSERT_TRUE(eventually([&] { return logs->contains(kPaused); }));
    for (const auto& e : logs.sink().entries()) {
        if (e.message == kPaused) {
            EXPECT_EQ(e.field("auth_required"), "true");
            EXPECT_EQ(e.field("ipc_requested"), "false");
        }
    }
    // While paused the queue is not read; the initial state does not resume.
    ASSERT_TRUE(running.ready_tx.send(ready("7.1", files_in(dir / "w", {"a.dcm"}))));
    auth_tx.send(cloud::AuthState::Initial);
    ASSERT_TRUE(eventually([&] { return logs->count("Orchestrator paused, re-checking pause state") >= 2; }));
    EXPECT_FALSE(logs->contains("Processing SeriesReady event"));

    // The operator's pause on top of it, then the sign-in back: still paused, no new line.
    paused->store(true);
    auth_tx.send(cloud::AuthState::Authenticated);
    const size_t rechecks = logs->count("Orchestrator paused, re-checking pause state");
    ASSERT_TRUE(eventually([&] { return logs->count("Orchestrator paused, re-checking pause state") >= rechecks + 2; }));
    EXPECT_EQ(logs->count(kPaused), 1u);
    EXPECT_FALSE(logs->contains(kResumed));

    // Both clear: one RESUMED line and the waiting message goes through.
    paused->store(false);
    ASSERT_TRUE(reaches("7.1", state::kUploaded));
    EXPECT_EQ(logs->count(kResumed), 1u);

    // The sign-in lost again pauses at once; signed in again resumes at once.
    auth_tx.send(cloud::AuthState::AuthRequired);
    ASSERT_TRUE(eventually([&] { return logs->count(kPaused) == 2; }));
    auth_tx.send(cloud::AuthState::Authenticated);
    ASSERT_TRUE(eventually([&] { return logs->count(kResumed) == 2; }));
}

TEST_F(OrchestratorFixture, MessagesWaitingAtShutdownAreHandledAndAClosedQueueEndsTheTask) {
    auto queue = runtime::channel<SeriesReady>(pipeline::kSeriesReadyQueueCapacity);
    runtime::CancellationToken stop;
    for (const char* uid : {"8.1", "8.2"}) ASSERT_TRUE(queue.first.send(ready(uid, files_in(dir / uid, {"a.dcm"}))));
    stop.cancel();
    {
        RunningOrchestrator running(orchestrator(), std::move(queue), stop);
        ASSERT_EQ(running.task.join().status, runtime::JoinStatus::Finished);
        EXPECT_EQ(*running.end, runtime::TaskEnd::Stopped);
    }
    EXPECT_EQ(logs->count("Processing SeriesReady event"), 2u);
    EXPECT_TRUE(logs->contains("Shutdown signal received, orchestrator stopping"));
    // Recorded, and their uploads, started after the stop, end at once and leave them to the
    // restart recovery.
    ASSERT_TRUE(eventually([&] {
        return logs->count("Upload interrupted by shutdown — series left for the restart recovery") == 2;
    }));
    for (const char* uid : {"8.1", "8.2"}) EXPECT_EQ(state_of(db, uid), state::kUploading);
    EXPECT_EQ(upload_requests(), 0u);

    RunningOrchestrator closed(orchestrator());
    { auto gone = std::move(closed.ready_tx); }
    ASSERT_EQ(closed.task.join().status, runtime::JoinStatus::Finished);
    EXPECT_EQ(*closed.end, runtime::TaskEnd::InputClosed);
    EXPECT_TRUE(logs->contains("Input channel closed, orchestrator stopping"));
}

TEST_F(OrchestratorFixture, ADatabaseFailureIsLoggedAndTheNextSeriesStillGoes) {
    exec(db,
             "CREATE TRIGGER refuse_staging BEFORE UPDATE OF state ON series WHEN NEW.series_uid = '9.1' "
             "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
    auto o = orchestrator();
    o.recovery_interval = 3600;  // its first pass runs at once, before anything is stuck
    o.stuck_threshold_secs = 0;
    RunningOrchestrator running(std::move(o));
    ASSERT_TRUE(running.ready_tx.send(ready("9.1", files_in(dir / "a", {"a.dcm"}))));
    ASSERT_TRUE(running.ready_tx.send(ready("9.2", files_in(dir / "b", {"b.dcm"}))));
    ASSERT_TRUE(reaches("9.2", state::kUploaded));
    EXPECT_EQ(state_of(db, "9.1"), state::kDiscovered);
    ASSERT_TRUE(logs->contains("Failed to stage series; left for the upload recovery"));
    for (const auto& e : logs.sink().entries()) {
        if (e.message == "Failed to stage series; left for the upload recovery") {
            EXPECT_EQ(e.field("error"), "Database error: SQLite error: disk I/O error");
        }
    }
    EXPECT_FALSE(running.task.is_finished());
}

// Passes every record on to the test's capture, but throws instead once armed and offered the
// orchestrator's first line of a series: an exception out of the handling of a series.
struct ThrowingOnceSink : util::log::Sink {
    static constexpr const char* kThrown = "log device gone";
    explicit ThrowingOnceSink(util::log::CaptureSink& capture) : capture(capture) {}
    bool enabled(util::log::Level, std::string_view) const override { return true; }
    void on_record(const util::log::Record& r) override {
        if (r.message == "Processing SeriesReady event" && armed.exchange(false)) throw std::runtime_error(kThrown);
        capture.on_record(r);
    }
    util::log::CaptureSink& capture;
    std::atomic<bool> armed{false};
};

// A series whose staging fails ends where a running pass takes it. Where the upload recovery runs,
// as before: left DISCOVERED for it. Where it does not, failed for the operator's retry, or, when
// the database refuses that write as well (its write lock held by another process), handed back to
// the tracker, whose next expiry sends it on again once the lock is gone. A duplicate message for a
// series already past staging leaves that series as it is. An exception out of the handling is
// settled the same way and logged once, by the line that says where the series was left.
TEST_F(OrchestratorFixture, ASeriesWhoseStagingFailsEndsWhereARunningPassTakesIt) {
    enum class Seam { StagingRefused, WriteLockHeld, DuplicateOfAnUploadingSeries, HandlingThrows };
    struct Case {
        const char* uid;
        Seam seam;
        std::optional<uint64_t> recovery_interval;
        std::string_view left_in;
        const char* said;
        bool handed_back;
    };
    const char* kLeftForRecovery = "Failed to stage series; left for the upload recovery";
    const std::vector<Case> cases = {
        {"15.1", Seam::StagingRefused, 3600, state::kDiscovered, kLeftForRecovery, false},
        {"15.2", Seam::WriteLockHeld, 3600, state::kDiscovered, kLeftForRecovery, false},
        {"15.3", Seam::StagingRefused, std::nullopt, state::kUploadFailed,
         "Failed to stage series; marked UPLOAD_FAILED for the retry action", false},
        {"15.4", Seam::WriteLockHeld, std::nullopt, state::kDiscovered,
         "Failed to stage series; handed back to the series tracker, tried again after the idle timeout", true},
        {"15.5", Seam::DuplicateOfAnUploadingSeries, std::nullopt, state::kUploading,
         "Failed to stage series; no longer waiting for staging, left as it is", false},
        {"15.6", Seam::HandlingThrows, 3600, state::kDiscovered, kLeftForRecovery, false},
        {"15.7", Seam::HandlingThrows, std::nullopt, state::kUploadFailed,
         "Failed to stage series; marked UPLOAD_FAILED for the retry action", false},
    };
    auto thrower = std::make_shared<ThrowingOnceSink>(logs.sink());
    util::log::uninstall_for_tests();
    util::log::install({thrower});
    runtime::ManualClock clock;
    pipeline::SeriesTracker tracker(60, clock.source());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        logs->clear();
        // Recorded as the file validator records it: the series and its instance rows.
        add_series(db, c.uid, c.seam == Seam::DuplicateOfAnUploadingSeries ? state::kUploading : state::kDiscovered);
        const auto files = files_in(dir / c.uid, {"a.dcm"});
        SeriesReady r = ready(c.uid, files);
        {
            auto guard = db.lock();
            const int64_t id = (**guard->get_series(c.uid)).id;
            ASSERT_TRUE(guard->add_instances_batch(id, pipeline::new_instance_records(id, files, r.sop_uids)));
        }
        std::optional<database::Connection> other;
        switch (c.seam) {
            case Seam::StagingRefused:
                exec(db, "CREATE TRIGGER refuse BEFORE UPDATE OF state ON series WHEN NEW.state = 'STAGED' "
                         "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
                break;
            case Seam::WriteLockHeld: {
                auto conn = database::open_write_connection(dir / "dravlin.db");
                ASSERT_TRUE(conn.has_value());
                other.emplace(std::move(*conn));
                exec(*other, "BEGIN IMMEDIATE");
                exec(db, "PRAGMA busy_timeout = 20");  // a short wait for the lock, not five seconds
                break;
            }
            case Seam::DuplicateOfAnUploadingSeries:
                // Fails before the state is read: filling in the patient id is refused.
                r.patient_id = "P-1";
                exec(db, "CREATE TRIGGER refuse BEFORE UPDATE OF patient_id ON series "
                         "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
                break;
            case Seam::HandlingThrows:
                thrower->armed = true;
                break;
        }
        const bool thrown = c.seam == Seam::HandlingThrows;
        auto o = orchestrator().with_series_tracker(tracker);
        o.recovery_interval = c.recovery_interval;
        o.stuck_threshold_secs = 3600;  // the recovery's passes find nothing left behind yet
        RunningOrchestrator running(std::move(o));
        ASSERT_TRUE(running.ready_tx.send(r));
        ASSERT_TRUE(eventually([&] { return logs->contains(c.said); }));
        if (other) {
            exec(*other, "ROLLBACK");
            exec(db, "PRAGMA busy_timeout = 5000");
        } else if (!thrown) {
            exec(db, "DROP TRIGGER refuse;");
        }
        const auto row = series(db, c.uid);
        EXPECT_EQ(row.state, c.left_in);
        for (const auto& e : logs.sink().entries()) {
            if (e.message != c.said) continue;
            EXPECT_EQ(e.field("series_uid"), c.uid);
            if (thrown) {
                EXPECT_EQ(e.field("error"), ThrowingOnceSink::kThrown);
            } else {
                EXPECT_TRUE(util::starts_with(e.field("error").value_or(""), "Database error: SQLite error: "));
            }
        }
        if (thrown) {
            size_t told = 0;
            for (const auto& e : logs.sink().entries()) told += e.field("error") == ThrowingOnceSink::kThrown;
            EXPECT_EQ(told, 1u);
        }
        if (c.left_in == state::kUploadFailed) {
            EXPECT_EQ(row.error_message, thrown ? ThrowingOnceSink::kThrown : "Database error: SQLite error: disk I/O error");
        }
        EXPECT_EQ(tracker.tracked(c.uid).has_value(), c.handed_back);
        EXPECT_TRUE(started_series().empty());
        if (!c.handed_back) continue;

        // The tracker's next expiry hands it on, and with the lock gone it is staged and uploaded.
        EXPECT_TRUE(tracker.expired_series().empty());
        clock.advance(std::chrono::seconds(60));
        ASSERT_EQ(tracker.expired_series(), std::vector<std::string>{c.uid});
        tracker.remove(c.uid);
        pipeline::dispatch_expired_series(db, running.ready_tx, {{c.uid, 0}}, false, tracker);
        ASSERT_TRUE(reaches(c.uid, state::kUploaded));
    }
}

// With no recovery running, a series the hand-over could not move on stays as it was: either write
// refused, neither is kept, and nothing is uploaded.
TEST_F(OrchestratorFixture, AHandOverThatFailsHalfWayLeavesTheSeriesAsItWas) {
    auto o = orchestrator();
    for (const char* refused : {"STAGED", "UPLOADING"}) {
        SCOPED_TRACE(refused);
        const std::string uid = std::string("9.") + refused;
        exec(db, "CREATE TRIGGER refuse BEFORE UPDATE OF state ON series WHEN NEW.state = '" + std::string(refused) +
                     "' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
        auto handled = o.handle_series_ready(ready(uid, files_in(dir / uid, {"a.dcm"})));
        exec(db, "DROP TRIGGER refuse;");
        ASSERT_FALSE(handled.has_value());
        EXPECT_EQ(handled.error().display(), "Database error: SQLite error: disk I/O error");
        EXPECT_EQ(state_of(db, uid), state::kDiscovered);
        EXPECT_FALSE(db.lock()->in_transaction());
    }
    EXPECT_TRUE(started_series().empty());
}

// An upload task that cannot start leaves its series STAGED only where the recovery runs and takes
// it; else the series fails with the reason, for the operator's retry.
TEST_F(OrchestratorFixture, AnUploadTaskThatCannotStartLeavesTheSeriesToTheRecoveryOnlyWhereItTakesIt) {
    struct Case {
        const char* uid;
        std::optional<uint64_t> recovery_interval;
        bool has_upload_id;
        std::string_view left_in;
    };
    // The fake cloud starts its workers once it listens: one answer shows they are all up before
    // no thread can start.
    ASSERT_TRUE(httplib::Client(cloud.server().base_url()).Get("/"));
    for (const Case& c : {Case{"12.1", 3600, false, state::kStaged}, Case{"12.2", std::nullopt, false, state::kUploadFailed},
                          Case{"12.3", 3600, true, state::kUploadFailed}}) {
        SCOPED_TRACE(c.uid);
        add_series(db, c.uid, state::kDiscovered);
        if (c.has_upload_id) {
            ASSERT_TRUE(db.lock()->set_upload_id(c.uid, "up-1").has_value());
        }
        auto o = orchestrator();
        o.recovery_interval = c.recovery_interval;
        const SeriesReady r = ready(c.uid, files_in(dir / c.uid, {"a.dcm"}));
        {
            test_support::ThreadStartsFail no_threads;
            ASSERT_TRUE(o.handle_series_ready(r).has_value());
        }
        const auto row = series(db, c.uid);
        EXPECT_EQ(row.state, c.left_in);
        EXPECT_EQ(row.error_message, "Resource temporarily unavailable (os error 11)");
    }
    EXPECT_EQ(logs->count("Failed to start upload task"), 3u);
    EXPECT_TRUE(started_series().empty());
}

TEST_F(OrchestratorFixture, RecoveryUploadsWhatIsLeftAndFailsASeriesWithoutFiles) {
    auto [auth_tx, auth_rx] = runtime::watch_channel(cloud::AuthState::Initial);
    auto o = orchestrator().with_auth_state(auth_rx);
    o.stuck_threshold_secs = 0;
    // Left behind: one with two of three files still there, one with none, one already uploaded.
    auto kept = files_in(dir / "watch", {"a.dcm", "b.dcm", "c.dcm"});
    for (const auto& [uid, files] : std::vector<std::pair<std::string, std::vector<fs::path>>>{
             {"10.1", kept}, {"10.2", {dir / "gone/x.dcm"}}}) {
        auto guard = db.lock();
        database::NewSeries s{uid, "1.2." + uid, "CT", {}, {}, {}, {}, {}, false};
        auto id = guard->insert_series(s);
        ASSERT_TRUE(id.has_value());
        const auto records = pipeline::new_instance_records(*id, files, {uid + ".1", uid + ".2", uid + ".3"});
        ASSERT_TRUE(guard->add_instances_batch(*id, records));
        ASSERT_TRUE(guard->set_series_state(uid, state::kStaged, std::nullopt));
        ASSERT_TRUE(guard->set_delete_after_upload(uid, true));
    }
    add_series(db, "10.3", state::kUploaded);
    fs::remove(kept[1]);
    folders = {config::WatchFolder{dir / "watch", true, false, true}};
    exec(db, "UPDATE series SET updated_at = datetime('now', '-1 hour')");

    // Not signed in yet: the pass does nothing.
    ASSERT_TRUE(o.recover_stuck_uploads().has_value());
    EXPECT_EQ(state_of(db, "10.1"), state::kStaged);
    EXPECT_FALSE(logs->contains("Upload recovery: re-injecting stuck ingest series"));

    auth_tx.send(cloud::AuthState::Authenticated);
    ASSERT_TRUE(o.recover_stuck_uploads().has_value());
    ASSERT_TRUE(reaches("10.1", state::kUploaded));
    auto s2 = series(db, "10.2");
    EXPECT_EQ(s2.state, state::kUploadFailed);
    EXPECT_EQ(s2.error_message, "staged files missing on disk");
    EXPECT_TRUE(logs->contains("recovery: staged files missing, marking UPLOAD_FAILED"));
    // Only the files still there were sent, and a recovery upload deletes nothing.
    ASSERT_EQ(cloud.uploads().size(), 1u);
    EXPECT_EQ(cloud.uploads()[0].filenames, (std::vector<std::string>{"a.dcm", "c.dcm"}));
    EXPECT_TRUE(fs::exists(kept[0]));
    EXPECT_TRUE(fs::exists(kept[2]));
    EXPECT_FALSE(logs->contains("Deleting source files after successful upload"));
}

// Behind a backlog a series' rows can stay quiet for longer than the stuck threshold while the
// tracker waits for the rest of its files, or while a file of it waits for the staging folder or
// the database to work again (tracked or not, as after a restart): the recovery leaves a series
// the tracker holds to it.
TEST_F(OrchestratorFixture, RecoveryLeavesASeriesTheTrackerStillHolds) {
    pipeline::SeriesTracker tracker(60);
    auto o = orchestrator().with_series_tracker(tracker);
    o.stuck_threshold_secs = 0;
    const auto files = files_in(dir / "watch", {"a.dcm"});
    {
        auto guard = db.lock();
        database::NewSeries s{"11.1", "1.2.11", "CT", {}, {}, {}, {}, {}, false};
        auto id = guard->insert_series(s);
        ASSERT_TRUE(id.has_value());
        ASSERT_TRUE(guard->add_instances_batch(*id, pipeline::new_instance_records(*id, files, {"11.1.1"})));
    }
    exec(db, "UPDATE series SET updated_at = datetime('now', '-1 hour')");
    tracker.record_retry("11.1");
    std::optional<pipeline::IngestFlight::Ticket> waiting = tracker.flight().hold_series("11.1");

    ASSERT_TRUE(o.recover_stuck_uploads().has_value());
    EXPECT_EQ(state_of(db, "11.1"), state::kDiscovered);
    tracker.remove("11.1");  // let go (here by delivery's removal of an entry that counts no instance)
    ASSERT_TRUE(o.recover_stuck_uploads().has_value());
    EXPECT_EQ(state_of(db, "11.1"), state::kDiscovered);  // the waiting file still holds it
    EXPECT_FALSE(logs->contains("Upload recovery: re-injecting stuck ingest series"));

    waiting.reset();
    ASSERT_TRUE(o.recover_stuck_uploads().has_value());
    ASSERT_TRUE(reaches("11.1", state::kUploaded));
}

TEST_F(OrchestratorFixture, RecoveryTicksRunFromTheStartOnlyWhenAnIntervalIsSet) {
    add_series(db, "11.1", state::kDiscovered);
    auto files = files_in(dir / "w", {"a.dcm"});
    {
        auto guard = db.lock();
        auto id = guard->get_series("11.1");
        const int64_t series_id = (**id).id;
        const auto records = pipeline::new_instance_records(series_id, files, {"11.1.1"});
        ASSERT_TRUE(guard->add_instances_batch(series_id, records));
    }
    exec(db, "UPDATE series SET updated_at = datetime('now', '-1 hour')");
    {
        auto o = orchestrator();
        o.stuck_threshold_secs = 0;  // no recovery interval: nothing is ever recovered
        RunningOrchestrator running(std::move(o));
        ASSERT_TRUE(eventually([&] { return logs->contains("Upload orchestrator started"); }));
        std::this_thread::sleep_for(100ms);  // five "seconds" of the scaled timing
        EXPECT_EQ(state_of(db, "11.1"), state::kDiscovered);
    }
    auto o = orchestrator();
    o.stuck_threshold_secs = 0;
    o.recovery_interval = 3600;
    RunningOrchestrator running(std::move(o));
    ASSERT_TRUE(reaches("11.1", state::kUploaded));
    EXPECT_EQ(logs->count("Upload recovery: re-injecting stuck ingest series"), 1u);
}

TEST_F(OrchestratorFixture, DeletionTakesOnlyUploadedFilesOfFoldersThatAskForIt) {
    const auto deleting = dir / "deleting";
    const auto keeping = dir / "keeping";
    const auto elsewhere = dir / "elsewhere";
    folders = {config::WatchFolder{deleting, true, true, true}, config::WatchFolder{keeping, true, true, false},
               config::WatchFolder{deleting / "keep-sub", true, false, false},
               config::WatchFolder{deleting / "off", false, true, false}};
    auto del = files_in(deleting, {"d1.dcm", "d2.dcm", "rejected.dcm"});
    auto nested = files_in(deleting / "deep/er", {"d3.dcm"});
    auto keep = files_in(keeping, {"k1.dcm"});
    auto sub = files_in(deleting / "keep-sub", {"s1.dcm"});
    auto outside = files_in(elsewhere, {"o1.dcm"});
    auto below_disabled = files_in(deleting / "off", {"f1.dcm"});
    fs::create_directory_symlink(elsewhere, deleting / "linked");
    cloud.fail_file("rejected.dcm", "not a supported SOP class");

    std::vector<fs::path> all = del;
    all.insert(all.end(), {nested[0], keep[0], sub[0], deleting / "linked/o1.dcm", below_disabled[0]});
    ASSERT_TRUE(orchestrator().handle_series_ready(ready("12.1", all, true)).has_value());
    ASSERT_TRUE(reaches("12.1", state::kUploaded));
    ASSERT_TRUE(eventually([&] { return slots->available() == 3; }));

    EXPECT_FALSE(fs::exists(del[0]));
    EXPECT_FALSE(fs::exists(del[1]));
    EXPECT_FALSE(fs::exists(nested[0]));
    EXPECT_FALSE(fs::exists(below_disabled[0])) << "a disabled folder does not take it from the watched one";
    EXPECT_TRUE(fs::exists(del[2])) << "rejected by the cloud";
    EXPECT_TRUE(fs::exists(keep[0])) << "its folder keeps files";
    EXPECT_TRUE(fs::exists(sub[0])) << "the most specific folder keeps files";
    EXPECT_TRUE(fs::exists(outside[0])) << "reached through a link out of the folder";
    EXPECT_TRUE(fs::is_directory(deleting / "deep/er"));
    EXPECT_TRUE(logs->contains("Source file kept — rejected by the cloud"));
    EXPECT_EQ(logs->count("Failed to delete source file"), 1u);

    // Errors that name no file of the series: nothing can be told apart, everything stays.
    auto more = files_in(deleting / "more", {"m1.dcm"});
    folders.push_back(config::WatchFolder{deleting / "more", true, false, true});
    cloud.server().script("POST", FakeCloud::kUploadPath,
                          {FakeResponse::json(200, R"({"upload_ids":["u-9"],"errors":["instance rejected"]})")});
    ASSERT_TRUE(orchestrator().handle_series_ready(ready("12.2", {more[0], more[0], more[0]}, true)).has_value());
    ASSERT_TRUE(reaches("12.2", state::kUploaded));
    const char* kAllKept = "Source files kept — the cloud reported errors that name no file of the series";
    ASSERT_TRUE(eventually([&] { return logs->contains(kAllKept); }));
    EXPECT_TRUE(fs::exists(more[0]));
}

TEST(SourceFolder, MostSpecificCoveringFolderWins) {
    const std::vector<config::WatchFolder> folders = {{"/in", true, true, true},
                                                      {"/in/flat", true, false, false},
                                                      {"/in/flat/deeper", true, true, true},
                                                      {"/in/off", false, true, false},
                                                      {"/solo-off", false, true, true}};
    struct Case {
        fs::path file;
        std::optional<fs::path> folder;
    };
    const std::vector<Case> cases = {
        {"/in/a.dcm", fs::path("/in")},
        {"/in//x/y/a.dcm", fs::path("/in")},
        {"/in/flat/a.dcm", fs::path("/in/flat")},
        {"/in/flat/sub/a.dcm", fs::path("/in")},  // below a non-recursive folder: the recursive parent
        {"/in/flat/deeper/z/a.dcm", fs::path("/in/flat/deeper")},
        {"/other/a.dcm", std::nullopt},
        {"/in", std::nullopt},
        {"/input/a.dcm", std::nullopt},
        // A disabled folder is not watched: the enabled folder around it took the file.
        {"/in/off/a.dcm", fs::path("/in")},
        {"/solo-off/a.dcm", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = pipeline::source_folder_of(c.file, folders);
        EXPECT_EQ(got ? std::optional<fs::path>(got->path) : std::nullopt, c.folder) << c.file;
    }
}

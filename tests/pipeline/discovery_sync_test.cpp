// The discovery sync against the fake cloud, a real SQLite file and a stand-in delivery engine,
// with the periods shortened.

#include "dravlin/pipeline/discovery_sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "../support/eventually.hpp"
#include "cloud_test_support.hpp"
#include "fault_share.hpp"
#include "dravlin/pipeline/log_targets.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"

using namespace dravlin;
using namespace std::chrono_literals;
using pipeline::DiscoverySync;
using pipeline::RedeliveryReport;
using test_support::eventually;
using test_support::FakeCloud;
using test_support::FakeJob;
using test_support::FakeResponse;

namespace fs = std::filesystem;

namespace {

constexpr const char* kRtClass = "1.2.840.10008.5.1.4.1.1.481.3";
constexpr const char* kStudy = "1.2.826.7.1";
constexpr const char* kImageSeries = "1.2.826.7.1.1";
constexpr const char* kRtSeries = "1.2.826.7.1.9";
constexpr const char* kSop = "1.2.826.7.1.9.1";
constexpr const char* kDicomweb = "^/api/dicomweb/(.*)$";

// A Part-10 file with patient name, ID and study date, served as the RTSTRUCT's bytes.
std::string patient_file() {
    std::ifstream in(fs::path(DRAVLIN_PYDICOM_DATA) / "rtplan.dcm", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The delivery engine's cached delivery as the sweep sees it.
struct FakeDelivery : pipeline::CachedDelivery {
    std::mutex mu;
    std::vector<std::string> calls;
    std::function<util::Result<RedeliveryReport, std::string>(const std::string&)> answer =
        [](const std::string&) -> util::Result<RedeliveryReport, std::string> { return RedeliveryReport{{}, 1, 1}; };

    util::Result<RedeliveryReport, std::string> deliver_cached(const std::string& series_uid) override {
        {
            std::lock_guard lk(mu);
            calls.push_back(series_uid);
        }
        return answer(series_uid);
    }
    size_t count() {
        std::lock_guard lk(mu);
        return calls.size();
    }
};

struct Harness {
    util::log::ScopedCapture logs;
    util::TempDir dir{"dravlin-discovery"};
    FakeCloud cloud;
    std::shared_ptr<cloud::testing::TestTokens> tokens = std::make_shared<cloud::testing::TestTokens>();
    std::shared_ptr<cloud::CloudClient> client = cloud::testing::make_client(cloud::testing::config_for(cloud), tokens);
    database::DbHandle db{database::Database::open(dir.path() / "state.db").value()};
    std::shared_ptr<FakeDelivery> delivery = std::make_shared<FakeDelivery>();
    fs::path cache = dir.path() / "cache" / "discovered";
    config::SyncConfig sync = [] {
        config::SyncConfig s;
        s.enabled = true;
        return s;
    }();

    DiscoverySync make() { return DiscoverySync(db, client, delivery, cache, sync, {1ms, 1ms}); }

    // A completed job of a study the cloud holds one RTSTRUCT for.
    void cloud_result(const std::string& job, const std::string& study = kStudy,
                      const std::string& series = kImageSeries, const std::string& sop = kSop,
                      std::optional<std::string> created_at = std::nullopt) {
        FakeJob j;
        j.job_id = job;
        j.status = "completed";
        j.study_instance_uid = study;
        j.series_instance_uid = series;
        j.created_at = std::move(created_at);
        cloud.add_job(j);
        if (!sop.empty()) {
            cloud.add_series(study, study + ".9", "RTSTRUCT");
            cloud.add_instance(study, study + ".9", sop, kRtClass, patient_file());
        }
    }

    database::SeriesRecord series(const std::string& uid) { return db.lock()->get_series(uid).value().value(); }
    bool synced(const std::string& job) { return db.lock()->is_job_synced(job).value(); }
    std::vector<std::string> rows(const std::string& sql) {
        auto g = db.lock();
        return g->connection().prepare(sql).query_map([](const database::Row& r) {
            std::string out;
            for (int i = 0; i < r.column_count(); ++i) {
                if (i) out += "|";
                if (r.is_null(i)) {
                    out += "NULL";
                    continue;
                }
                try {
                    out += r.text(i);
                } catch (const std::exception&) {
                    out += std::to_string(r.i64(i));
                }
            }
            return out;
        });
    }
    size_t dicomweb_requests() {
        size_t n = 0;
        for (const auto& r : cloud.server().journal()) n += r.path.rfind("/api/dicomweb/", 0) == 0;
        return n;
    }
    void exec(const std::string& sql) { db.lock()->connection().execute_batch(sql); }

    // A discovered series with its identity, cached and ready for the sweep.
    int64_t cached_candidate(const std::string& uid) {
        auto id = db.lock()->get_or_create_discovered_series(uid, uid + ".st", "CT", std::nullopt, "DOE^J", "P1",
                                                             std::nullopt, "20240101");
        EXPECT_TRUE(db.lock()->set_series_state(uid, "DISCOVERED_CACHED", std::nullopt).has_value());
        return id.value();
    }
};

// Runs the sync on its own thread until stop() or destruction.
struct Running {
    runtime::CancellationToken stop_token;
    runtime::Task task;
    std::shared_ptr<std::optional<runtime::TaskEnd>> end = std::make_shared<std::optional<runtime::TaskEnd>>();

    explicit Running(DiscoverySync sync, runtime::CancellationToken token = {}) : stop_token(std::move(token)) {
        task = runtime::spawn_task("sync-under-test", [sync = std::make_shared<DiscoverySync>(std::move(sync)),
                                                       token = stop_token, end = end]() mutable {
            *end = std::move(*sync).run(token);
        });
    }
    // How long the run took to return after the stop.
    std::chrono::milliseconds stop() {
        const auto start = std::chrono::steady_clock::now();
        stop_token.cancel();
        EXPECT_EQ(task.join_until(runtime::SteadyClock::now() + 60s).status, runtime::JoinStatus::Finished);
        EXPECT_EQ(*end, runtime::TaskEnd::Stopped);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
    ~Running() {
        if (!task.is_finished()) stop();
    }
};

}  // namespace

TEST(CachedRtstructFileName, KeepsAsciiLettersDigitsAndDotsOnly) {
    EXPECT_EQ(pipeline::cached_rtstruct_file_name("1.2.3"), "rtstruct_1.2.3.dcm");
    EXPECT_EQ(pipeline::cached_rtstruct_file_name("1.2/../x\xc3\xa7"), "rtstruct_1.2_.._x_.dcm");
}

TEST(DiscoveryWindow, CutoffAndAWindowBeyondTheClock) {
    const auto now = util::from_unix_seconds(1'700'000'000);
    EXPECT_EQ(pipeline::discovery_window_cutoff(now, 0), now);
    EXPECT_EQ(pipeline::discovery_window_cutoff(now, 30), util::from_unix_seconds(1'700'000'000 - 30 * 86400));
    EXPECT_EQ(pipeline::discovery_window_cutoff(now, UINT32_MAX), std::nullopt);
}

// The whole road of a result the service never sent: cached and recorded, identity filled from
// the cached file, delivered by the sweep with an audit row.
TEST(DiscoverySync, CachesBackfillsAndAutoDeliversACloudOnlyResult) {
    Harness h;
    h.sync.auto_deliver = true;
    h.cloud_result("job-1");
    Running run(h.make());
    ASSERT_TRUE(eventually([&] { return h.logs->contains("Auto-delivered discovered RTSTRUCT (VQD-187)"); }));
    run.stop();

    const fs::path file = h.cache / ("rtstruct_" + std::string(kSop) + ".dcm");
    EXPECT_EQ(util::read_file(file).value(), patient_file());
    EXPECT_EQ(h.rows("SELECT sop_uid, rtstruct_series_uid, cache_path FROM downloaded_rtstructs"),
              (std::vector<std::string>{std::string(kSop) + "|" + kRtSeries + "|" + file.string()}));
    EXPECT_EQ(h.rows("SELECT job_id, study_uid, status FROM synced_jobs"),
              (std::vector<std::string>{std::string("job-1|") + kStudy + "|completed"}));

    const auto s = h.series(kImageSeries);
    EXPECT_EQ(s.origin, "discovered");
    EXPECT_EQ(s.source, "cloud");
    EXPECT_EQ(s.modality, "CT");
    EXPECT_EQ(s.state, "DELIVERED");
    EXPECT_EQ(s.patient_name, "Last^First^mid^pre");
    EXPECT_EQ(s.patient_id, "id00001");
    EXPECT_EQ(s.study_date, "20030716");
    EXPECT_TRUE(s.auto_delivered_at.has_value());
    EXPECT_EQ(h.delivery->calls, (std::vector<std::string>{kImageSeries}));
    EXPECT_EQ(h.rows("SELECT series_id, patient_id, patient_name, study_uid, series_uid, destinations, result, "
                     "delivered_sops, attempted_sops, error FROM auto_delivery_audit"),
              (std::vector<std::string>{std::to_string(s.id) + "|id00001|Last^First^mid^pre|" + kStudy + "|" +
                                        kImageSeries + "|NULL|delivered|1|1|NULL"}));

    EXPECT_TRUE(h.logs->contains("Cached RTSTRUCT(s) for discovered study"));
    EXPECT_TRUE(h.logs->contains("Shutdown signal received, discovery sync stopping"));
    // No patient data in any line of the sync.
    for (const auto& e : h.logs->entries()) {
        if (e.target != pipeline::kSyncLogTarget) continue;
        for (const auto& f : e.fields) {
            EXPECT_EQ(f.value.debug_form().find("id00001"), std::string::npos) << e.message;
            EXPECT_EQ(f.value.debug_form().find("Last^First"), std::string::npos) << e.message;
        }
    }
}

// Nothing could be cached (not indexed yet, a failed download, a file that is not DICOM): the job
// stays open and the next tick caches the result once it is there.
TEST(DiscoverySync, AJobWithNothingCachedIsExaminedAgainOnTheNextTick) {
    Harness h;
    h.cloud_result("job-1", kStudy, kImageSeries, "");
    Running run(h.make());
    ASSERT_TRUE(eventually([&] { return h.logs->count("Completed job but no RTSTRUCT indexed yet") >= 2; }));
    EXPECT_FALSE(h.synced("job-1"));
    EXPECT_EQ(h.series(kImageSeries).state, "DISCOVERED_EXTERNAL");

    h.cloud.add_series(kStudy, kRtSeries, "RTSTRUCT");
    h.cloud.add_instance(kStudy, kRtSeries, kSop, kRtClass, patient_file());
    ASSERT_TRUE(eventually([&] { return h.logs->contains("Backfilled patient metadata from cached RTSTRUCT"); }));
    run.stop();
    EXPECT_TRUE(h.logs->contains("Cached RTSTRUCT(s) for discovered study"));
    EXPECT_TRUE(h.synced("job-1"));
    EXPECT_EQ(h.series(kImageSeries).state, "DISCOVERED_CACHED");
    // With auto_deliver off nothing is claimed, while the backfill still ran.
    EXPECT_EQ(h.delivery->count(), 0u);
    EXPECT_EQ(h.series(kImageSeries).patient_id, "id00001");
}

TEST(DiscoverySync, FailedOrInvalidDownloadsLeaveTheJobOpen) {
    for (bool not_dicom : {false, true}) {
        SCOPED_TRACE(not_dicom ? "not DICOM" : "download failed");
        Harness h;
        h.cloud_result("job-1");
        // The series list and the metadata pass; the instance download answers with the fault.
        h.cloud.server().script("GET", kDicomweb,
                                {FakeResponse::route_default(), FakeResponse::route_default(),
                                 not_dicom ? FakeResponse::bytes(200, std::string(200, 'x'), "application/dicom")
                                           : FakeResponse::text(500, "busy")});
        DiscoverySync sync = h.make();
        ASSERT_TRUE(sync.sync_cycle().has_value());
        EXPECT_TRUE(h.logs->contains(not_dicom ? "Discovered RTSTRUCT failed DICOM validation, discarding"
                                               : "Failed to download discovered RTSTRUCT"));
        EXPECT_FALSE(fs::exists(h.cache / ("rtstruct_" + std::string(kSop) + ".dcm")));
        EXPECT_FALSE(h.synced("job-1"));
        EXPECT_EQ(h.series(kImageSeries).state, "DISCOVERED_EXTERNAL");

        ASSERT_TRUE(sync.sync_cycle().has_value());
        EXPECT_TRUE(h.synced("job-1"));
        EXPECT_EQ(h.series(kImageSeries).state, "DISCOVERED_CACHED");
    }
}

// A download our own disk fails to read (the cache on a share that fails every read) is no verdict
// on what the cloud sent: nothing is discarded or cached, the job stays open, and the next cycle
// downloads and caches it.
TEST(DiscoverySync, ADownloadOurDiskFailsToReadIsDownloadedAgainNotDiscarded) {
    using test_support::FaultShare;
    Harness h;
    h.cloud_result("job-1");
    const fs::path backing = h.dir.path() / "backing";
    fs::create_directories(backing);
    fs::create_directories(h.cache);
    const std::string name = "rtstruct_" + std::string(kSop) + ".dcm";
    const auto why = test_support::with_fault_share(backing, h.cache, [&](FaultShare& share) {
        DiscoverySync sync = h.make();
        const auto rule = share.add({"", FaultShare::Op::Data, FaultShare::Mode::Eio});
        ASSERT_TRUE(sync.sync_cycle().has_value());
        share.remove(rule);
        EXPECT_FALSE(h.logs->contains("Discovered RTSTRUCT failed DICOM validation, discarding"));
        bool logged = false;
        for (const auto& e : h.logs->entries())
            logged |= e.message == "Discovered RTSTRUCT could not be read; downloaded again on the next cycle" &&
                      e.field("path") == (h.cache / name).string() && e.field("error") == util::os_error_text(EIO);
        EXPECT_TRUE(logged);
        EXPECT_TRUE(fs::exists(backing / name));
        EXPECT_FALSE(h.synced("job-1"));
        EXPECT_EQ(h.series(kImageSeries).state, "DISCOVERED_EXTERNAL");
        EXPECT_EQ(h.rows("SELECT count(*) FROM downloaded_rtstructs"), std::vector<std::string>{"0"});

        ASSERT_TRUE(sync.sync_cycle().has_value());
        EXPECT_TRUE(h.synced("job-1"));
        EXPECT_EQ(h.series(kImageSeries).state, "DISCOVERED_CACHED");
    });
    if (why) GTEST_SKIP() << *why;
}

// A database failure after the series row was made does not turn the study into a known one.
TEST(DiscoverySync, ADatabaseFailureInsideTheExaminationIsRetried) {
    Harness h;
    h.cloud_result("job-1");
    h.exec("CREATE TRIGGER refuse BEFORE INSERT ON downloaded_rtstructs BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    DiscoverySync sync = h.make();
    ASSERT_TRUE(sync.sync_cycle().has_value());
    const auto warned = h.logs->entries();
    ASSERT_TRUE(h.logs->contains("Failed to discover/cache RTSTRUCTs, will retry"));
    for (const auto& e : warned) {
        if (e.message != "Failed to discover/cache RTSTRUCTs, will retry") continue;
        EXPECT_EQ(e.field("error"), "Database error: SQLite error: disk full");
    }
    EXPECT_FALSE(h.synced("job-1"));

    h.exec("DROP TRIGGER refuse;");
    ASSERT_TRUE(sync.sync_cycle().has_value());
    EXPECT_TRUE(h.synced("job-1"));
    EXPECT_EQ(h.series(kImageSeries).state, "DISCOVERED_CACHED");
}

TEST(DiscoverySync, JobsPassedOverOrRecordedWithoutExamination) {
    Harness h;
    h.sync.backfill_window_days = 0;
    auto job = [&](const std::string& id, std::optional<std::string> study, std::optional<std::string> series,
                   std::optional<std::string> created) {
        FakeJob j;
        j.job_id = id;
        j.status = "completed";
        j.study_instance_uid = std::move(study);
        j.series_instance_uid = std::move(series);
        j.created_at = std::move(created);
        h.cloud.add_job(j);
    };
    // Outside a window of 0 days: any parsable time in the past.
    job("old", "1.1", "1.1.1", "2024-05-01T10:00:00Z");
    job("old-offset", "1.2", "1.2.1", "2024-05-01T10:00:00.5+02:00");
    // Never excluded: no time zone (not RFC 3339), unreadable, absent, in the future.
    job("no-zone", "1.3", "1.3.1", "2024-05-01T10:00:00");
    job("garbage", "1.4", "1.4.1", "yesterday");
    job("future", "1.5", "1.5.1", "2999-01-01T00:00:00Z");
    job("absent", "1.6", "1.6.1", std::nullopt);
    // No study to look up, or UIDs that must not reach a URL.
    job("no-study", std::nullopt, "2.1", std::nullopt);
    job("no-series", "2.2", std::nullopt, std::nullopt);
    job("bad-study", "2.3/../x", "2.3.1", std::nullopt);
    job("bad-series", "2.4", "2.4.1?x", std::nullopt);
    // A study the service received itself.
    database::NewSeries own;
    own.series_uid = "3.1.1";
    own.study_uid = "3.1";
    own.modality = "CT";
    ASSERT_TRUE(h.db.lock()->get_or_create_series(own).has_value());
    job("known", "3.1", "3.1.2", std::nullopt);
    // Recorded before: never looked at again.
    ASSERT_TRUE(h.db.lock()->record_synced_job("done", "4.1", "completed").has_value());
    job("done", "4.1", "4.1.1", std::nullopt);

    ASSERT_TRUE(h.make().sync_cycle().has_value());

    EXPECT_EQ(h.rows("SELECT job_id || '|' || study_uid FROM synced_jobs ORDER BY job_id"),
              (std::vector<std::string>{"bad-series|", "bad-study|", "done|4.1", "known|3.1", "no-series|",
                                        "no-study|"}));
    // Only the four jobs inside the window were examined (nothing indexed for them yet).
    EXPECT_EQ(h.logs->count("Completed job but no RTSTRUCT indexed yet"), 4u);
    EXPECT_EQ(h.dicomweb_requests(), 4u);
    EXPECT_EQ(h.rows("SELECT series_uid FROM series WHERE origin = 'discovered' ORDER BY series_uid"),
              (std::vector<std::string>{"1.3.1", "1.4.1", "1.5.1", "1.6.1"}));
    EXPECT_EQ(h.logs->count("Completed job carries a study or series UID that is not a DICOM UID; passed over"), 2u);
}

TEST(DiscoverySync, ThreeJobsOfOneStudyAreExaminedOnce) {
    Harness h;
    h.cloud_result("job-1");
    for (const char* id : {"job-2", "job-3"}) {
        FakeJob j;
        j.job_id = id;
        j.status = "completed";
        j.study_instance_uid = kStudy;
        j.series_instance_uid = std::string(kImageSeries) + "." + id[4];
        h.cloud.add_job(j);
    }
    ASSERT_TRUE(h.make().sync_cycle().has_value());
    EXPECT_EQ(h.rows("SELECT job_id FROM synced_jobs ORDER BY job_id"),
              (std::vector<std::string>{"job-1", "job-2", "job-3"}));
    EXPECT_EQ(h.rows("SELECT series_uid FROM series"), (std::vector<std::string>{kImageSeries}));
    EXPECT_EQ(h.logs->count("Discovery sync cycle complete"), 1u);
}

TEST(DiscoverySync, AnRtstructCachedForAnotherSeriesCountsWithoutADownload) {
    Harness h;
    const int64_t other = h.cached_candidate("9.9.9");
    ASSERT_TRUE(h.db.lock()->upsert_cached_rtstruct(other, kSop, kRtSeries, "/elsewhere.dcm").has_value());
    h.cloud_result("job-1");
    // A SOP Instance UID that is not a UID is skipped before any request or file name.
    h.cloud.add_instance(kStudy, std::string(kStudy) + ".9", "1.2/../../etc", kRtClass, patient_file());
    ASSERT_TRUE(h.make().sync_cycle().has_value());
    EXPECT_EQ(h.series(kImageSeries).state, "DISCOVERED_CACHED");
    EXPECT_TRUE(h.synced("job-1"));
    EXPECT_EQ(h.dicomweb_requests(), 2u);  // the series list and the metadata
    EXPECT_TRUE(h.logs->contains("Discovered RTSTRUCT carries a UID that is not a DICOM UID; skipped"));
    EXPECT_TRUE(fs::is_empty(h.cache));
}

TEST(DiscoverySync, NotSignedInSkipsTheCycleButNotTheOtherSteps) {
    Harness h;
    h.sync.auto_deliver = true;
    h.tokens->get_fails = true;
    h.cached_candidate("5.5");
    Running run(h.make());
    ASSERT_TRUE(eventually([&] { return h.delivery->count() == 1; }));
    run.stop();
    EXPECT_TRUE(h.logs->contains("Discovery sync skipped: not authenticated yet"));
    EXPECT_FALSE(h.logs->contains("Error during discovery sync cycle"));
    EXPECT_EQ(h.series("5.5").state, "DELIVERED");
}

TEST(DiscoverySync, OtherJobListFailuresAreCloudErrors) {
    Harness h;
    h.cloud.server().script("POST", FakeCloud::kGraphqlPath, {FakeResponse::text(500, "down")});
    auto r = h.make().sync_cycle();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display().rfind("Cloud error: ", 0), 0u) << r.error().display();
}

TEST(DiscoverySync, BackfillTakesTheFirstCachedFileThatExists) {
    Harness h;
    const fs::path good = h.dir.path() / "good.dcm";
    ASSERT_TRUE(util::write_file(good, patient_file()).has_value());
    const fs::path junk = h.dir.path() / "junk.dcm";
    ASSERT_TRUE(util::write_file(junk, std::string(300, 'j')).has_value());
    // The named file of a row's own path is gone: the next row is used, not the computed name.
    ASSERT_TRUE(util::create_dir_all(h.cache).has_value());
    ASSERT_TRUE(util::write_file(h.cache / pipeline::cached_rtstruct_file_name("7.1"), std::string(300, 'j')).has_value());
    auto add = [&](const std::string& uid, std::vector<std::pair<std::string, std::string>> cached) {
        auto id = h.db.lock()->get_or_create_discovered_series(uid, "st." + uid, "CT", std::nullopt, std::nullopt,
                                                               std::nullopt, std::nullopt, std::nullopt);
        ASSERT_TRUE(h.db.lock()->set_series_state(uid, "DISCOVERED_CACHED", std::nullopt).has_value());
        for (const auto& [sop, path] : cached)
            ASSERT_TRUE(h.db.lock()->upsert_cached_rtstruct(id.value(), sop, std::nullopt, path).has_value());
    };
    add("1.1", {{"7.1", (h.dir.path() / "deleted.dcm").string()}, {"7.2", good.string()}});
    add("1.2", {{"7.3", junk.string()}, {"7.4", good.string()}});
    add("1.3", {{"7.5", (h.dir.path() / "deleted.dcm").string()}});

    ASSERT_TRUE(h.make().backfill_discovered_metadata().has_value());
    EXPECT_EQ(h.series("1.1").patient_id, "id00001");
    EXPECT_EQ(h.series("1.1").study_date, "20030716");
    // Only the first existing file is tried.
    EXPECT_EQ(h.series("1.2").patient_id, std::nullopt);
    EXPECT_EQ(h.logs->count("Failed to parse cached RTSTRUCT for metadata"), 1u);
    EXPECT_EQ(h.series("1.3").patient_id, std::nullopt);
}

TEST(DiscoverySync, SweepOutcomesSetStateAttemptsAndAudit) {
    struct Case {
        const char* name;
        util::Result<RedeliveryReport, std::string> answer;
        const char* state;
        const char* error_message;  // also the audit's error, unless audit_error says otherwise
        const char* audit;
        int attempts = -1;  // delivery_attempts after the sweep: 1 with an error message, else 0
        const char* logged = nullptr;
    };
    RedeliveryReport unconfirmed{{}, 1, 1};
    unconfirmed.unconfirmed = 1;
    const std::string unconfirmed_text =
        "1 destination(s) sent but unconfirmed (no C-STORE-RSP); not retried to avoid duplicates";
    const std::string unconfirmed_audit = "delivered|1|1|" + unconfirmed_text;
    const Case cases[] = {
        // By the rule of the automatic delivery: it went out, so it is the automatic delivery, and
        // it stays unconfirmed.
        {"unconfirmed", unconfirmed, "DELIVERED_UNCONFIRMED", unconfirmed_text.c_str(), unconfirmed_audit.c_str(), 0,
         "Auto-delivered discovered RTSTRUCT but unconfirmed; marked DELIVERED_UNCONFIRMED (not retried, to avoid "
         "duplicates)"},
        {"delivered", RedeliveryReport{{}, 2, 2}, "DELIVERED", nullptr, "delivered|2|2|NULL"},
        {"partly", RedeliveryReport{{}, 1, 2}, "DELIVERY_FAILED", "no RTSTRUCT was delivered", "failed|1|2|NULL"},
        {"errors", RedeliveryReport{{"a", "b"}, 1, 1}, "DELIVERY_FAILED", "a; b", "failed|1|1|a; b"},
        {"nothing cached",
         RedeliveryReport{{"no cached RTSTRUCT recorded for this series (discovery sync has not downloaded it yet)"}, 0, 0},
         "DELIVERY_FAILED", "no cached RTSTRUCT recorded for this series (discovery sync has not downloaded it yet)",
         "failed|0|0|no cached RTSTRUCT recorded for this series (discovery sync has not downloaded it yet)"},
        {"refused", util::fail(std::string("no output configured")), "DELIVERY_FAILED", "no output configured",
         "failed|0|0|no output configured"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.cached_candidate("6.1");
        h.delivery->answer = [&](const std::string&) { return c.answer; };
        ASSERT_TRUE(h.make().auto_deliver_sweep().has_value());
        const auto s = h.series("6.1");
        const int attempts = c.attempts >= 0 ? c.attempts : c.error_message ? 1 : 0;
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.error_message, c.error_message ? std::optional<std::string>(c.error_message) : std::nullopt);
        EXPECT_EQ(s.delivery_attempts, attempts);
        EXPECT_EQ(s.auto_delivered_at.has_value(), attempts == 0);
        EXPECT_EQ(h.rows("SELECT result, delivered_sops, attempted_sops, error FROM auto_delivery_audit"),
                  (std::vector<std::string>{c.audit}));
        const char* logged = c.logged       ? c.logged
                             : attempts > 0 ? "Auto-delivery of discovered RTSTRUCT failed; left DELIVERY_FAILED"
                                            : "Auto-delivered discovered RTSTRUCT (VQD-187)";
        EXPECT_TRUE(h.logs->contains(logged));
    }
}

// A block a route recorded during the automatic delivery stays, as after the delivery of a
// received series: the operator finds it among the blocked series and redelivers it.
TEST(DiscoverySync, ABlockRecordedByTheSweepDeliveryIsKept) {
    Harness h;
    h.cached_candidate("6.1");
    RedeliveryReport blocked{{"folder: pasta de origem nao resolvida: why"}, 0, 1};
    blocked.blocked = true;
    h.delivery->answer = [&](const std::string& uid) -> util::Result<RedeliveryReport, std::string> {
        EXPECT_TRUE(h.db.lock()->set_series_state(uid, "DELIVERY_BLOCKED_SOURCE_UNRESOLVED",
                                                  std::string("pasta de origem nao resolvida: why")));
        return blocked;
    };
    ASSERT_TRUE(h.make().auto_deliver_sweep().has_value());
    const auto s = h.series("6.1");
    EXPECT_EQ(s.state, "DELIVERY_BLOCKED_SOURCE_UNRESOLVED");
    EXPECT_EQ(s.error_message, "pasta de origem nao resolvida: why");
    EXPECT_EQ(s.delivery_attempts, 0);
    EXPECT_EQ(s.auto_delivered_at, std::nullopt);
    EXPECT_EQ(h.rows("SELECT result, delivered_sops, attempted_sops, error FROM auto_delivery_audit"),
              std::vector<std::string>{"failed|0|1|folder: pasta de origem nao resolvida: why"});
    EXPECT_TRUE(h.logs->contains("Entrega bloqueada; estado preservado para acao do operador (VQD-237)"));
    EXPECT_FALSE(h.logs->contains("Auto-delivery of discovered RTSTRUCT failed; left DELIVERY_FAILED"));
}

// A delivery whose RTSTRUCTs were each delivered or, for want of room or a failed read, left for a
// later cycle by their routes failed nothing: the series waits for the sweep again, its try counted,
// with no audit row, until its last try, which is recorded as a failure. A real error beside the
// routes left for later, or a block, is a failure.
TEST(DiscoverySync, ADeliveryLeftForLaterWaitsForALaterTickUntilItsLastTry) {
    const std::string no_room = "scu(pacs): SCU error: Failed to read DICOM file /c/rt.dcm: no room";
    // `delivered` RTSTRUCTs delivered and `left` left for later, with `errors`.
    auto report = [](uint64_t delivered, uint64_t left, std::vector<std::string> errors) {
        RedeliveryReport r{std::move(errors), delivered, delivered + left};
        r.left_for_later = left;
        return r;
    };
    RedeliveryReport with_missing = report(0, 1, {no_room, "cache file missing for SOP 1.2 (/c/x.dcm)"});
    ++with_missing.attempted;
    RedeliveryReport blocked = report(0, 1, {no_room});
    blocked.blocked = true;
    struct Case {
        const char* name;
        RedeliveryReport answer;
        int64_t attempts_before;
        bool deferred;
    };
    const Case cases[] = {
        {"one left for later", report(0, 1, {no_room}), 0, true},
        {"one delivered, one left", report(1, 1, {no_room, no_room}), 3, true},
        {"the last try", report(0, 1, {no_room}), DiscoverySync::kAutoDeliveryTries - 1, false},
        {"a cached file missing beside it", with_missing, 0, false},
        {"blocked", blocked, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.cached_candidate("6.1");
        h.exec("UPDATE series SET delivery_attempts = " + std::to_string(c.attempts_before));
        h.delivery->answer = [&](const std::string&) -> util::Result<RedeliveryReport, std::string> {
            return c.answer;
        };
        ASSERT_TRUE(h.make().auto_deliver_sweep().has_value());
        const auto s = h.series("6.1");
        EXPECT_EQ(s.state, c.deferred ? "DISCOVERED_CACHED" : "DELIVERY_FAILED");
        EXPECT_EQ(s.delivery_attempts, c.attempts_before + 1);
        EXPECT_EQ(s.auto_delivered_at, std::nullopt);
        EXPECT_EQ(h.logs->contains("Auto-delivery of discovered RTSTRUCT deferred: the RTSTRUCT could not be read "
                                   "for now; left DISCOVERED_CACHED for a later tick"),
                  c.deferred);
        EXPECT_EQ(h.logs->contains("Auto-delivery of discovered RTSTRUCT failed; left DELIVERY_FAILED"), !c.deferred);
        const auto audit = h.rows("SELECT result, delivered_sops, attempted_sops, error FROM auto_delivery_audit");
        if (c.deferred) {
            EXPECT_EQ(s.error_message, std::nullopt);
            EXPECT_EQ(audit, std::vector<std::string>{});
            // The next sweep takes it again.
            EXPECT_EQ(h.db.lock()->list_auto_delivery_candidates(20).value().size(), 1u);
        } else {
            const std::string text = c.answer.failure_text();
            EXPECT_EQ(s.error_message, text);
            EXPECT_EQ(audit, std::vector<std::string>{"failed|" + std::to_string(c.answer.delivered) + "|" +
                                                      std::to_string(c.answer.attempted) + "|" + text});
        }
    }
}

TEST(DiscoverySync, ASweepDeliveryCutShortByTheStopRecordsNothing) {
    Harness h;
    h.cached_candidate("6.1");
    h.cached_candidate("6.2");
    RedeliveryReport cut{{"scu(pacs): Delivery failed: delivery interrupted by shutdown"}, 0, 1};
    cut.interrupted = true;
    h.delivery->answer = [&](const std::string&) -> util::Result<RedeliveryReport, std::string> { return cut; };
    ASSERT_TRUE(h.make().auto_deliver_sweep().has_value());
    // No verdict and no audit row; the sweep goes no further.
    const auto s = h.series("6.1");
    EXPECT_EQ(s.state, "DELIVERING");
    EXPECT_EQ(s.delivery_attempts, 0);
    EXPECT_EQ(h.rows("SELECT count(*) FROM auto_delivery_audit"), std::vector<std::string>{"0"});
    EXPECT_EQ(h.delivery->calls, std::vector<std::string>{"6.1"});
    EXPECT_TRUE(h.logs->contains("Auto-delivery interrupted by shutdown; left for the restart"));
    EXPECT_FALSE(h.logs->contains("Auto-delivery of discovered RTSTRUCT failed; left DELIVERY_FAILED"));
    // The start-up recovery offers it to the sweep again.
    ASSERT_EQ(h.db.lock()->reset_delivering_series().value(), 1u);
    EXPECT_EQ(h.series("6.1").state, "DISCOVERED_CACHED");
}

TEST(DiscoverySync, SweepSkipsSeriesTakenSinceTheQueryAndSurvivesAFailedAuditInsert) {
    Harness h;
    h.cached_candidate("6.1");
    h.cached_candidate("6.2");
    h.exec("CREATE TRIGGER refuse BEFORE INSERT ON auto_delivery_audit BEGIN SELECT RAISE(ABORT, 'audit off'); END;");
    // The first delivery moves the second series on behind the sweep's back.
    h.delivery->answer = [&](const std::string&) -> util::Result<RedeliveryReport, std::string> {
        h.db.lock()->set_series_state("6.2", "DELIVERING", std::nullopt).value();
        return RedeliveryReport{{}, 1, 1};
    };
    ASSERT_TRUE(h.make().auto_deliver_sweep().has_value());
    EXPECT_EQ(h.delivery->calls, (std::vector<std::string>{"6.1"}));
    EXPECT_EQ(h.series("6.1").state, "DELIVERED");
    EXPECT_TRUE(h.logs->contains("Failed to write auto-delivery audit row"));
}

// A stop while a request hangs ends the run within a second, with nothing recorded for the job.
// A tick that fails unexpectedly is logged with the task's name; the sync goes on and delivers at
// its next tick.
TEST(DiscoverySync, ATickThatThrowsIsLoggedAndTheNextTickDelivers) {
    Harness h;
    h.sync.auto_deliver = true;
    auto thrown = std::make_shared<std::atomic<bool>>(false);
    h.delivery->answer = [thrown](const std::string&) -> util::Result<RedeliveryReport, std::string> {
        if (!thrown->exchange(true)) throw std::out_of_range("stoi");
        return RedeliveryReport{{}, 1, 1};
    };
    h.cached_candidate("6.1");
    Running run(h.make());
    ASSERT_TRUE(eventually([&] { return h.logs->contains("Unexpected error in a task cycle; the task goes on"); }));
    h.cached_candidate("6.2");
    ASSERT_TRUE(eventually([&] { return h.series("6.2").state == "DELIVERED"; }));
    EXPECT_FALSE(run.task.is_finished());
    for (const auto& e : h.logs->entries()) {
        if (e.level != util::log::Level::Error) continue;
        EXPECT_EQ(e.target, pipeline::kSyncLogTarget);
        EXPECT_EQ(e.field("task"), "discovery-sync");
        EXPECT_EQ(e.field("error"), "stoi");
    }
    run.stop();
    EXPECT_EQ(*run.end, runtime::TaskEnd::Stopped);
}

// The sync's stop reaches the request it waits on: the request returns within the bound of the
// stop, which only a stop left unheeded reaches (the request's own limit is five minutes away). A
// request looks at its stop at least every second, and is woken by it at once besides (the HTTP
// client's tests show how).
TEST(DiscoverySync, AStopDuringAHungRequestReturnsWithinASecond) {
    EXPECT_EQ(cloud::CloudClientOptions{}.look_period, 1s);
    for (const char* hung_path : {FakeCloud::kGraphqlPath, kDicomweb}) {
        SCOPED_TRACE(hung_path);
        Harness h;
        h.cloud_result("job-1");
        const bool graphql = std::string(hung_path) == FakeCloud::kGraphqlPath;
        h.cloud.server().script(graphql ? "POST" : "GET", hung_path, {FakeResponse::hung()});
        Running run(h.make());
        ASSERT_TRUE(h.cloud.server().wait_for_requests(graphql ? 1 : 2));
        run.stop();
        EXPECT_EQ(*run.end, runtime::TaskEnd::Stopped);
        EXPECT_FALSE(h.synced("job-1"));
        EXPECT_FALSE(h.logs->contains("Error during discovery sync cycle"));
        EXPECT_FALSE(h.logs->contains("Failed to discover/cache RTSTRUCTs, will retry"));
    }
}

// A delivery under way when the stop comes is finished and recorded, so a restart does not hand
// the series out a second time.
TEST(DiscoverySync, AStopDuringADeliveryRecordsItsOutcomeAndStartsNoOther) {
    Harness h;
    h.sync.auto_deliver = true;
    h.tokens->get_fails = true;
    h.cached_candidate("6.1");
    h.cached_candidate("6.2");
    runtime::CancellationToken stopper;
    h.delivery->answer = [&](const std::string&) -> util::Result<RedeliveryReport, std::string> {
        stopper.cancel();
        std::this_thread::sleep_for(50ms);
        return RedeliveryReport{{}, 1, 1};
    };
    Running run(h.make(), stopper);
    ASSERT_EQ(run.task.join_until(runtime::SteadyClock::now() + 60s).status, runtime::JoinStatus::Finished);
    EXPECT_EQ(h.delivery->calls, (std::vector<std::string>{"6.1"}));
    EXPECT_EQ(h.series("6.1").state, "DELIVERED");
    EXPECT_EQ(h.series("6.2").state, "DISCOVERED_CACHED");
    EXPECT_EQ(h.rows("SELECT series_uid FROM auto_delivery_audit"), (std::vector<std::string>{"6.1"}));
}

// Real time: a poll interval of 0 runs a tick every second, the first at once. That the first does
// not wait for a period is shown with the second an hour long: its request comes all the same.
TEST(DiscoverySync, PollIntervalZeroTicksEverySecond) {
    Harness h;
    h.sync.poll_interval_secs = 0;
    {
        DiscoverySync hourly(h.db, h.client, h.delivery, h.cache, h.sync, {1h, 1ms});
        EXPECT_EQ(hourly.tick_period(), 1h);
        Running run(std::move(hourly));
        ASSERT_TRUE(h.cloud.server().wait_for_requests(1));
    }
    h.cloud.server().clear_journal();
    h.logs->clear();
    DiscoverySync sync(h.db, h.client, h.delivery, h.cache, h.sync);
    EXPECT_EQ(sync.tick_period(), 1s);
    const auto start = std::chrono::steady_clock::now();
    Running run(std::move(sync));
    ASSERT_TRUE(h.cloud.server().wait_for_requests(1));
    ASSERT_TRUE(h.cloud.server().wait_for_requests(2));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    const auto entries = h.logs->entries();
    const auto first = std::find_if(entries.begin(), entries.end(),
                                    [](const auto& e) { return e.target == pipeline::kSyncLogTarget; });
    ASSERT_NE(first, entries.end());
    EXPECT_EQ(first->message,
              "Discovery sync started (auto_deliver gates automatic delivery of complete-identity discoveries "
              "\u2014 VQD-187)");
}

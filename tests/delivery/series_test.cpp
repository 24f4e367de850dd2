// Delivery of one ingest series against the fake cloud: discovery, the result-URL fallback, the
// downloads, and the state each outcome leaves.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cloud_test_support.hpp"
#include <atomic>
#include <cerrno>
#include <thread>

#include "../dicom/core/fixtures.hpp"
#include "../support/eventually.hpp"
#include "../support/large_rtstruct.hpp"
#include "delivery_support.hpp"
#include "fault_share.hpp"

namespace dravlin::delivery {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using test_support::FakeCloud;
using test_support::FakeResponse;

const std::string kStudy = "1.2.826.0.1.3680043.9.1.300";  // the study of ct_series()
const std::string kRtSeries = "1.2.826.0.1.3680043.9.1.200";

class SeriesDelivery : public ::testing::Test {
protected:
    FakeCloud cloud;
    pipeline::SeriesTracker tracker{60};
    Harness h{scaled_pauses(), cloud::testing::make_client(cloud::testing::config_for(cloud)), {}, tracker};
    fs::path out = h.dir.path() / "out";
    fs::path downloads = h.dir.path() / "delivery-downloads";
    bool rt_series_published = false;

    void SetUp() override { to_folder(); }

    void to_folder(bool source_folder = false) {
        config::OutputsConfig o;
        o.mode = config::OutputMode::FolderOnly;
        o.folder = config::FolderOutputConfig{out, true, "{series_uid}_{timestamp}.dcm", source_folder};
        h.manager->apply_outputs(o, {h.dir.path()}, std::nullopt);
    }
    database::SeriesRecord ready(const std::string& uid, std::optional<std::string> result_url = std::nullopt,
                                 int64_t earlier_empty_answers = 0) {
        (void)h.add_series(ct_series(uid));
        auto db = h.db.lock();
        EXPECT_TRUE(db->set_series_state(uid, "READY_TO_DELIVER", std::nullopt));
        if (result_url) {
            EXPECT_TRUE(db->set_result_url(uid, *result_url));
        }
        for (int64_t i = 0; i < earlier_empty_answers; ++i) EXPECT_TRUE(db->increment_download_attempts(uid));
        return db->get_series(uid).value().value();
    }
    std::string rtstruct_bytes(const std::string& sop, RtstructSpec spec = {}) {
        spec.sop_instance = sop;
        return file_text(h.write_rtstruct(sop + ".dcm", spec));
    }
    // An RTSTRUCT of the study, found through DICOMweb.
    void publish(const std::string& sop, RtstructSpec spec = {}, const std::string& study = kStudy) {
        if (!rt_series_published || study != kStudy) cloud.add_series(study, kRtSeries, "RTSTRUCT");
        if (study == kStudy) rt_series_published = true;
        cloud.add_instance(study, kRtSeries, sop, kRtClass, rtstruct_bytes(sop, spec));
    }
    util::Result<void, DeliveryError> deliver(const std::string& uid) { return h.manager->deliver_series(h.series(uid)); }
    size_t gets(const std::string& path_part) {
        size_t n = 0;
        for (const auto& r : cloud.server().journal()) n += r.path.find(path_part) != std::string::npos;
        return n;
    }
    std::string state_and_error(const std::string& uid) {
        auto s = h.series(uid);
        return s.state + "|" + s.error_message.value_or("<null>");
    }
};

TEST_F(SeriesDelivery, AFoundRtstructIsDeliveredKeptInTheCacheAndCanBeDeliveredAgain) {
    publish("5.1");
    ready("1.1");
    tracker.record_instance("1.1");  // recorded after the series was handed on: left out of it
    ASSERT_TRUE(deliver("1.1"));

    auto s = h.series("1.1");
    EXPECT_EQ(s.state + "|" + s.error_message.value_or("<null>"), "DELIVERED|<null>");
    EXPECT_EQ(s.rtstruct_sop_uid, "5.1");
    EXPECT_TRUE(s.first_delivery_attempt_at.has_value());
    EXPECT_EQ(s.download_attempts, 0);
    EXPECT_EQ(h.sql("SELECT sop_uid, rtstruct_series_uid FROM downloaded_rtstructs"),
              std::vector<std::string>{"5.1|" + kRtSeries});
    EXPECT_EQ(h.sql("SELECT sop_uid, state FROM delivery_log"), std::vector<std::string>{"5.1|DELIVERED"});
    // The late instance stays tracked, so that its expiry warns of it.
    ASSERT_TRUE(tracker.tracked("1.1").has_value());
    EXPECT_EQ(tracker.tracked("1.1")->instance_count, 1u);
    // The download went through a private directory that is gone again; the file stays in the cache.
    struct stat st{};
    ASSERT_EQ(::stat(downloads.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(files_in(downloads), std::vector<std::string>{});
    const fs::path cached = h.dir.path() / "cache" / cached_rtstruct_file_name("5.1");
    EXPECT_EQ(file_text(cached), rtstruct_bytes("5.1"));

    // An operator can deliver it again from the cache: plainly (the folder skips it) or forced.
    auto plain = h.manager->deliver_cached("1.1");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, (RedeliveryReport{{}, 1, 1}));
    auto forced = h.manager->redeliver_explicit("1.1", std::string("generic_folder"), std::nullopt);
    ASSERT_TRUE(forced) << forced.error();
    EXPECT_EQ(*forced, (RedeliveryReport{{}, 1, 1}));
    EXPECT_EQ(h.sql("SELECT attempt_no FROM delivery_log ORDER BY id"), (std::vector<std::string>{"1", "2"}));

    // A later delivery of the series finds the SOP recorded and downloads nothing.
    const size_t downloads_before = gets("/instances/");
    ASSERT_TRUE(deliver("1.1"));
    EXPECT_EQ(gets("/instances/"), downloads_before);
    EXPECT_EQ(h.count("RTSTRUCT SOP already downloaded, skipping (dedup)"), 1u);
    EXPECT_EQ(h.series("1.1").state, "DELIVERED");
}

TEST_F(SeriesDelivery, DownloadsLeftByAKilledDeliveryAreRemovedAndNothingElse) {
    // What a kill during a delivery leaves: its private directory with the downloaded RTSTRUCT.
    fs::create_directories(downloads / "delivery-Ab12Cd");
    ASSERT_TRUE(util::write_file(downloads / "delivery-Ab12Cd" / "rtstruct_5.1.dcm", rtstruct_bytes("5.1")));
    fs::create_directories(downloads / "delivery-Zz99Yy");
    // Not ours to remove: another file, and a link named like a download directory.
    ASSERT_TRUE(util::write_file(downloads / "delivery-notes.txt", "x"));
    const fs::path elsewhere = h.dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_TRUE(util::write_file(elsewhere / "keep.dcm", "x"));
    fs::create_directory_symlink(elsewhere, downloads / "delivery-link");

    EXPECT_EQ(h.manager->remove_leftover_downloads(), 2u);
    EXPECT_EQ(files_in(downloads), (std::vector<std::string>{"delivery-link", "delivery-notes.txt"}));
    EXPECT_TRUE(fs::exists(elsewhere / "keep.dcm"));
    EXPECT_EQ(h.count("Removed delivery downloads left by an earlier run"), 1u);
    // Nothing left: nothing to do, nothing logged.
    fs::remove(downloads / "delivery-link");
    EXPECT_EQ(h.manager->remove_leftover_downloads(), 0u);
    EXPECT_EQ(h.count("Removed delivery downloads left by an earlier run"), 1u);
}

TEST_F(SeriesDelivery, ThreeEmptyAnswersWaitAndTheFourthTakesTheResultUrlWithTheFilesOwnSop) {
    cloud.add_result("/results/a", rtstruct_bytes("9.1"));
    cloud.add_result("/results/b", rtstruct_bytes("9.2"));
    ready("2.1", "/results/a");
    for (int64_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(deliver("2.1"));
        auto s = h.series("2.1");
        EXPECT_EQ(s.state, "READY_TO_DELIVER");
        EXPECT_EQ(s.download_attempts, n);
    }
    EXPECT_EQ(h.count("RTSTRUCT not found via DICOMweb, will retry (indexing latency)"), 3u);
    EXPECT_EQ(gets("/results/"), 0u);

    ASSERT_TRUE(deliver("2.1"));
    EXPECT_EQ(state_and_error("2.1"), "DELIVERED|<null>");
    EXPECT_EQ(h.count("RTSTRUCT not found via DICOMweb, falling back to result_url"), 1u);

    // A second series delivered the same way is its own object, not "already delivered".
    ready("2.2", "/results/b", 3);
    ASSERT_TRUE(deliver("2.2"));
    EXPECT_EQ(state_and_error("2.2"), "DELIVERED|<null>");
    EXPECT_EQ(h.sql("SELECT sop_uid, state FROM delivery_log ORDER BY id"),
              (std::vector<std::string>{"9.1|DELIVERED", "9.2|DELIVERED"}));
    EXPECT_EQ(files_in(out).size(), 2u);
    EXPECT_EQ(h.sql("SELECT sop_uid FROM downloaded_rtstructs ORDER BY id"), (std::vector<std::string>{"9.1", "9.2"}));
    EXPECT_EQ(files_in(downloads), std::vector<std::string>{});
}

// The structure set of a whole-body auto-segmentation (200 ROIs of 500 contours of 64 points,
// 134 MB, some 350 MiB in DCMTK) is downloaded and delivered to a folder and to a DICOM destination.
TEST_F(SeriesDelivery, TheLargestStructureSetIsDeliveredWhenDownloaded) {
    test_support::LargeRtstructSpec spec;
    const std::string bytes = test_support::large_rtstruct(spec);
    cloud.add_result("/results/large", bytes);
    // The copy is encoded between the association and its data: under the sanitizers on a busy
    // machine that can outlast storescp's 60 s socket timeout.
    StoreScp pacs(h.dir.path() / "pacs", {"-ts", "600"});
    ASSERT_TRUE(pacs.ready());
    config::OutputsConfig o;
    o.mode = config::OutputMode::Both;
    o.folder = config::FolderOutputConfig{out, true, "{series_uid}_{timestamp}.dcm", false};
    o.dicom_scu = {config::DicomScuDestination{"pacs", "PACS", "127.0.0.1", pacs.port(), std::nullopt, true}};
    h.manager->apply_outputs(o, {h.dir.path()}, std::nullopt);
    ready("7.1", "/results/large", 3);

    auto delivered = deliver("7.1");
    ASSERT_TRUE(delivered) << delivered.error().display();
    EXPECT_EQ(state_and_error("7.1"), "DELIVERED|<null>");
    EXPECT_EQ(h.sql("SELECT strategy, sop_uid, state FROM delivery_log ORDER BY id"),
              (std::vector<std::string>{"generic_folder|" + spec.sop_instance + "|DELIVERED",
                                        "dicom_scu|" + spec.sop_instance + "|DELIVERED"}));
    const auto written = files_in(out);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(file_text(out / written[0]) == bytes);
    EXPECT_EQ(files_in(h.dir.path() / "pacs").size(), 1u);
}

TEST_F(SeriesDelivery, NothingFoundWithoutAResultUrlWaitsForTheRtstruct) {
    // An empty study, and a DICOMweb that fails: both count as nothing found.
    ready("3.1");
    cloud.server().script("GET", std::string("^") + FakeCloud::kDicomwebRoot + "/(.*)$",
                          {FakeResponse::text(500, "down")});
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(deliver("3.1"));
        EXPECT_EQ(state_and_error("3.1"), "AWAITING_RTSTRUCT|RTSTRUCT not yet available");
    }
    EXPECT_EQ(h.series("3.1").download_attempts, 2);
    EXPECT_EQ(h.count("DICOMweb discovery failed, falling back to result_url"), 1u);
    EXPECT_EQ(h.count("No RTSTRUCT yet; awaiting within delivery window"), 2u);
}

TEST_F(SeriesDelivery, AResultUrlThatFailsOrIsNotDicomFailsTheSeries) {
    cloud.add_result("/results/html", "<html>maintenance</html>");
    struct Case {
        std::string uid, url, error, state;
    };
    const Case cases[] = {
        {"4.1", "/results/html", "Delivery failed: Downloaded file is not a valid DICOM file (missing DICM preamble)",
         "DELIVERY_FAILED|Downloaded file is not a valid DICOM file (missing DICM preamble)"},
        {"4.2", "/results/none", "Cloud error: ", "DELIVERY_FAILED|Download failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        ready(c.uid, c.url, 3);
        auto r = deliver(c.uid);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display().rfind(c.error, 0), 0u) << r.error().display();
        EXPECT_EQ(state_and_error(c.uid).rfind(c.state, 0), 0u) << state_and_error(c.uid);
        EXPECT_EQ(h.series(c.uid).delivery_attempts, 1);
    }
    EXPECT_EQ(files_in(downloads), std::vector<std::string>{});
    EXPECT_EQ(h.count("Failed to download RTSTRUCT"), 1u);
    EXPECT_EQ(h.count("Downloaded RTSTRUCT is not a valid DICOM file"), 1u);
    EXPECT_EQ(h.sql("SELECT count(*) FROM delivery_log"), std::vector<std::string>{"0"});
}

// A downloaded RTSTRUCT that finds no room in the service's read memory within its wait, or whose
// read fails, is not read without its SOP (every route would then deliver an object of unknown
// identity): the series fails for a later cycle, nothing delivered and no fault of the file's. A stop while it waits is
// no failure at all: the series stays where the start-up recovery takes it.
TEST_F(SeriesDelivery, AnRtstructWithNoRoomToBeReadIsDeliveredAtALaterCycleAndAStopMeanwhileIsNoFailure) {
    cloud.add_result("/results/a", rtstruct_bytes("9.5"));
    runtime::ManualClock clock;
    dicom::testing::ScopedReadBudget budget(64 << 20, clock.source());
    auto held = budget->acquire(64 << 20, runtime::CancellationToken(), clock.now());
    ASSERT_TRUE(held);
    ready("6.1", "/results/a", 3);
    ready("6.2", "/results/a", 3);
    std::optional<util::Result<void, DeliveryError>> first, second;
    std::thread waiting([&] { first = deliver("6.1"); });
    ASSERT_TRUE(test_support::eventually([&] { return budget->waiting() == 1; }, 60s));
    clock.advance(dicom::kReadRoomPatience);
    waiting.join();
    ASSERT_FALSE(*first);
    EXPECT_EQ(state_and_error("6.1"),
              "DELIVERY_FAILED|IO error: no room in the 64 MiB the service's reads share came within 30s");
    EXPECT_EQ(h.count("Downloaded RTSTRUCT not read for want of memory; delivered at a later cycle"), 1u);
    EXPECT_EQ(h.sql("SELECT count(*) FROM delivery_log"), std::vector<std::string>{"0"});

    // Nor is a read of it that fails (an error of its disk) delivered without its SOP.
    held.lease.release();
    ready("6.3", "/results/a", 3);
    std::atomic<bool> failing = false;
    dicom::set_block_read_fault([&](uint64_t) { return failing.load() ? EIO : 0; });
    dicom::set_file_judged_hook([&](const fs::path&) { failing = true; });
    const auto unread = deliver("6.3");
    dicom::set_block_read_fault({});
    dicom::set_file_judged_hook({});
    ASSERT_FALSE(unread);
    EXPECT_EQ(state_and_error("6.3"), "DELIVERY_FAILED|IO error: Input/output error (os error 5)");
    EXPECT_EQ(h.count("Downloaded RTSTRUCT could not be read as it was; delivered at a later cycle"), 1u);
    EXPECT_EQ(h.sql("SELECT count(*) FROM delivery_log"), std::vector<std::string>{"0"});

    held = budget->acquire(64 << 20, runtime::CancellationToken(), clock.now());
    ASSERT_TRUE(held);
    std::thread stopped([&] { second = deliver("6.2"); });
    ASSERT_TRUE(test_support::eventually([&] { return budget->waiting() == 1; }, 60s));
    h.stop.cancel();
    stopped.join();
    ASSERT_FALSE(*second);
    EXPECT_TRUE(second->error().is_interrupted()) << second->error().display();
    EXPECT_EQ(h.series("6.2").state, "DELIVERING");
}

// A download our own disk fails to read (the downloads' folder on a share that fails every read)
// says nothing of what the cloud sent: the series is not failed as not DICOM but left for the
// retry, which downloads and delivers it, by the result URL and through DICOMweb alike.
TEST_F(SeriesDelivery, ADownloadOurDiskFailsToReadIsRetriedNotFailedAsNotDicom) {
    using test_support::FaultShare;
    cloud.add_result("/results/a", rtstruct_bytes("9.6"));
    const util::TempDir share_dir{"dravlin-share"};
    const fs::path backing = share_dir / "backing";
    fs::create_directories(backing);
    fs::create_directories(downloads);
    const std::string eio = util::os_error_text(EIO);
    auto logged = [&](const std::string& message) {
        std::vector<std::pair<std::string, std::string>> found;  // path, error
        for (const auto& e : h.cap->entries())
            if (e.message == message) found.emplace_back(e.field("path").value_or(""), e.field("error").value_or(""));
        return found;
    };
    const auto why = test_support::with_fault_share(backing, downloads, [&](FaultShare& share) {
        // By the result URL, when DICOMweb finds nothing.
        ready("6.4", "/results/a", 3);
        auto rule = share.add({"", FaultShare::Op::Data, FaultShare::Mode::Eio});
        auto r = deliver("6.4");
        share.remove(rule);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Delivery failed: IO error: " + eio);
        EXPECT_EQ(state_and_error("6.4"), "DELIVERY_FAILED|IO error: " + eio);
        auto unread = logged("Downloaded RTSTRUCT could not be read; delivered at a later cycle");
        ASSERT_EQ(unread.size(), 1u);
        EXPECT_EQ(fs::path(unread[0].first).filename(), "rtstruct_6.4.dcm");
        EXPECT_EQ(unread[0].second, eio);
        ASSERT_TRUE(deliver("6.4"));
        EXPECT_EQ(h.series("6.4").state, "DELIVERED");

        // Through DICOMweb.
        publish("7.1");
        ready("7.0");
        rule = share.add({"", FaultShare::Op::Data, FaultShare::Mode::Eio});
        r = deliver("7.0");
        share.remove(rule);
        ASSERT_FALSE(r);
        EXPECT_EQ(state_and_error("7.0"), "DELIVERY_FAILED|read(7.1): " + eio);
        unread = logged("Downloaded RTSTRUCT could not be read; delivered at a later cycle");
        ASSERT_EQ(unread.size(), 2u);
        EXPECT_EQ(fs::path(unread[1].first).filename(), "rtstruct_7.1.dcm");
        EXPECT_EQ(unread[1].second, eio);
        EXPECT_EQ(h.sql("SELECT count(*) FROM downloaded_rtstructs WHERE sop_uid = '7.1'"),
                  std::vector<std::string>{"0"});
        ASSERT_TRUE(deliver("7.0"));
        EXPECT_EQ(h.series("7.0").state, "DELIVERED");
    });
    if (why) GTEST_SKIP() << *why;
    EXPECT_EQ(h.count("Downloaded RTSTRUCT is not a valid DICOM file"), 0u);
    EXPECT_EQ(files_in(backing), std::vector<std::string>{});
}

TEST_F(SeriesDelivery, OneOfTwoRtstructsFailingARouteFailsTheSeriesAndOnlyItIsTriedAgain) {
    // The Elekta indexed route into a patient folder holding only the CT slices of the first.
    const fs::path patient = h.dir.path() / "FocalData" / "PAT001";
    const std::string ct = "1.2.826.0.1.3680043.9.1.500";
    ASSERT_TRUE(util::create_dir_all(patient));
    ASSERT_TRUE(util::write_file(patient / "RTDIR.dir", "!Version=2\r\nCT\r\n1.2.840.10008.5.1.4.1.1.2\r\n"
                                                        "1.2.826.0.1.3680043.9.1.501\r\n" + ct + "\r\n"));
    ASSERT_TRUE(util::write_file(patient / ("CT_" + ct + ".dir"), "ct index"));
    for (const char* slice : {"1.2.826.0.1.3680043.9.1.501", "1.2.826.0.1.3680043.9.1.502"})
        ASSERT_TRUE(util::write_file(patient / ("CT_" + std::string(slice)), "slice"));
    config::ElektaMonacoConfig monaco;
    monaco.enabled = true;
    monaco.import_path = patient;
    monaco.delivery_strategy = config::ElektaDeliveryStrategy::ElektaIndexedFolder;
    config::OutputsConfig o;
    o.mode = config::OutputMode::TpsOnly;
    h.manager->apply_outputs(o, {}, monaco);

    publish("6.1");
    RtstructSpec elsewhere;
    elsewhere.frames = {RefFrame{"1.2.826.0.1.3680043.9.1.400", {RefSeries{ct, {"1.2.826.0.1.3680043.9.1.599"}}}}};
    publish("6.2", elsewhere);
    ready("6.0");
    auto r = deliver("6.0");
    ASSERT_FALSE(r);
    const std::string failure =
        "elekta_indexed: Delivery failed: pre-condicao nao satisfeita: 1 corte(s) de CT referenciados nao estao na "
        "pasta";
    EXPECT_EQ(r.error().display(), "Delivery failed: " + failure);
    EXPECT_EQ(state_and_error("6.0"), "DELIVERY_FAILED|" + failure);
    EXPECT_EQ(h.series("6.0").delivery_attempts, 1);
    EXPECT_EQ(h.sql("SELECT sop_uid FROM downloaded_rtstructs"), std::vector<std::string>{"6.1"});
    EXPECT_EQ(h.count("Some deliveries failed"), 1u);

    // The retry downloads only the one that failed.
    const size_t before = gets("/instances/");
    ASSERT_FALSE(deliver("6.0"));
    EXPECT_EQ(gets("/instances/"), before + 1);
    EXPECT_EQ(h.series("6.0").delivery_attempts, 2);
}

TEST_F(SeriesDelivery, AnUnconfirmedSendEndsDeliveredUnconfirmedAndLeavesTheTracker) {
    StoreScp flaky(h.dir.path() / "flaky", {"--abort-after"});
    ASSERT_TRUE(flaky.ready());
    config::OutputsConfig o;
    o.mode = config::OutputMode::TpsOnly;
    o.dicom_scu = {config::DicomScuDestination{"flaky", "FLAKY", "127.0.0.1", flaky.port(), std::nullopt, true}};
    h.manager->apply_outputs(o, {}, std::nullopt);
    publish("7.1");
    ready("7.0");
    tracker.record_retry("7.0");  // counts no instance: the delivery forgets it
    ASSERT_TRUE(deliver("7.0"));
    EXPECT_EQ(state_and_error("7.0"),
              "DELIVERED_UNCONFIRMED|1 destination(s) sent but unconfirmed (no C-STORE-RSP); not retried to avoid "
              "duplicates");
    EXPECT_EQ(tracker.len(), 0u);
}

TEST_F(SeriesDelivery, ABlockRecordedByARouteIsKept) {
    to_folder(/*source_folder=*/true);
    RtstructSpec unknown_ct;
    unknown_ct.frames = {RefFrame{"1.2.826.0.1.3680043.9.1.400", {RefSeries{"1.2.99", {}}}}};
    publish("8.1", unknown_ct);
    ready("8.0");  // no source folder recorded
    auto r = deliver("8.0");
    ASSERT_FALSE(r);
    const std::string reason = "pasta de origem nao resolvida: nenhuma pasta local para a serie de CT 1.2.99";
    EXPECT_EQ(r.error().display(), "Delivery failed: folder: " + reason);
    EXPECT_EQ(state_and_error("8.0"), "DELIVERY_BLOCKED_SOURCE_UNRESOLVED|" + reason);
    EXPECT_EQ(h.series("8.0").delivery_attempts, 0);
    EXPECT_EQ(h.count("Entrega bloqueada; estado preservado para acao do operador (VQD-237)"), 1u);
}

}  // namespace
}  // namespace dravlin::delivery

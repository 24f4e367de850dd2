// Delivery of cached RTSTRUCTs on request: the plain delivery the discovery sync and the control
// interface use, and the operator's explicit, forced redelivery.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dravlin/pipeline/discovery_sync.hpp"
#include "dravlin/runtime/wait.hpp"
#include "../dicom/core/fixtures.hpp"
#include "delivery_support.hpp"
#include "fault_share.hpp"

namespace dravlin::delivery {
namespace {

using namespace testing;

// UID of the fixture's own CT series, which every test here delivers or looks up.
const std::string kSeries = "1.2.826.0.1.3680043.9.7.1";

// Each test gets a fresh harness holding a temporary folder, an "out" delivery folder, a cache
// folder and one CT series row.
class Redelivery : public ::testing::Test {
protected:
    // Declared first because the members below are initialised from it in declaration order.
    Harness h;
    fs::path out = h.dir.path() / "out";
    fs::path cache = h.dir.path() / "cache";
    database::SeriesRecord series = h.add_series(ct_series(kSeries));

    void SetUp() override { folder_only(); }
    // The template gives "<series UID>_PAT001.dcm" for the fixture series. The tests switch back
    // to this configuration after replacing it.
    void folder_only() {
        config::OutputsConfig o;
        o.mode = config::OutputMode::FolderOnly;
        o.folder = config::FolderOutputConfig{out, true, "{series_uid}_{patient_id}.dcm", false};
        h.manager->apply_outputs(o, {}, std::nullopt);
    }
    // A cached RTSTRUCT of the series: written where the row says, or (without a path) under the
    // cache's own name.
    fs::path cache_rtstruct(const std::string& sop, bool with_path) {
        // The RTSTRUCT is made once by the harness, then copied to where the row points.
        RtstructSpec spec;
        spec.sop_instance = sop;
        const fs::path made = h.write_rtstruct(sop + ".dcm", spec);
        const fs::path file = with_path ? h.dir.path() / "elsewhere" / (sop + ".dcm") : cache / cached_rtstruct_file_name(sop);
        // Neither "elsewhere" nor the cache folder has to exist before the first copy.
        fs::create_directories(file.parent_path());
        fs::copy_file(made, file, fs::copy_options::overwrite_existing);
        // The database lock is held until the function returns, covering the row write.
        auto db = h.db.lock();
        if (with_path) EXPECT_TRUE(db->upsert_cached_rtstruct(series.id, sop, std::nullopt, file.string()));
        else EXPECT_TRUE(db->record_downloaded_rtstruct(series.id, sop, std::nullopt));
        return file;
    }
    // One "sop|state|attempt_no" string per delivery-log row, in insertion order.
    std::vector<std::string> folder_rows() {
        return h.sql("SELECT sop_uid, state, attempt_no FROM delivery_log ORDER BY id");
    }
};

TEST_F(Redelivery, EveryCachedRowIsTriedAndProblemsOfOneDoNotStopTheNext) {
    const fs::path missing = cache_rtstruct("1.1", true);
    fs::remove(missing);
    (void)cache_rtstruct("1.2", false);  // read from the cache under its own name
    const fs::path junk = cache_rtstruct("1.3", true);
    // Overwrites the copied RTSTRUCT so the row still points at an existing file that is not
    // DICOM.
    ASSERT_TRUE(util::write_file(junk, "no preamble here"));

    auto r = h.manager->deliver_cached(kSeries);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->attempted, 3u);
    EXPECT_EQ(r->delivered, 1u);
    EXPECT_EQ(r->errors, (std::vector<std::string>{"cache file missing for SOP 1.1 (" + missing.string() + ")",
                                                   "cached file for SOP 1.3 is not valid DICOM"}));
    // The missing and invalid files leave no delivery-log row; only the real attempt is logged.
    EXPECT_EQ(folder_rows(), std::vector<std::string>{"1.2|DELIVERED|1"});
    EXPECT_TRUE(fs::exists(out / (kSeries + "_PAT001.dcm")));
    auto now = h.series(kSeries);
    EXPECT_EQ(now.rtstruct_sop_uid, "1.2");
    EXPECT_TRUE(now.first_delivery_attempt_at.has_value());
    EXPECT_EQ(now.state, "DISCOVERED");  // the caller decides the state from the report

    // Delivered once: a plain delivery skips it, an explicit one sends it again.
    auto again = h.manager->deliver_cached(kSeries);
    // A second plain delivery still counts 1.2 as delivered but adds no row.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->delivered, 1u);
    EXPECT_EQ(folder_rows().size(), 1u);
    // Matching the destination by the upper-cased folder label shows the label match ignores case.
    // The forced send is logged as attempt 2.
    auto forced = h.manager->redeliver_explicit(kSeries, std::string("generic_folder"),
                                                util::to_upper_ascii(out.string()));
    ASSERT_TRUE(forced) << forced.error();
    EXPECT_EQ(forced->delivered, 1u);
    EXPECT_EQ(folder_rows(), (std::vector<std::string>{"1.2|DELIVERED|1", "1.2|DELIVERED|2"}));
    // The explicit request writes exactly one audit log entry.
    EXPECT_EQ(h.count("Reentrega explicita solicitada (VQD-238)"), 1u);
}

TEST_F(Redelivery, RequestsThatEndWithATextInsteadOfAReport) {
    (void)cache_rtstruct("1.2", false);
    // An unknown series ends both calls with the same text before any strategy is checked.
    EXPECT_EQ(h.manager->deliver_cached("9.9").error(), "Delivery failed: series 9.9 not found");
    EXPECT_EQ(h.manager->redeliver_explicit("9.9", std::nullopt, std::nullopt).error(),
              "Delivery failed: series 9.9 not found");

    // Strategy names must match exactly: upper case, a trailing space and the empty string are all
    // refused. The message lists the five accepted names.
    for (const char* bad : {"DICOM_SCU", "dicom_scu ", ""})
        EXPECT_EQ(h.manager->redeliver_explicit(kSeries, std::string(bad), std::nullopt).error(),
                  std::string("estrategia desconhecida: ") + bad +
                      " (validas: generic_folder, source_folder, elekta_dicom_service, elekta_indexed_folder, "
                      "dicom_scu)");

    // "folder_only" with only DICOM routes configured has nowhere to deliver.
    config::OutputsConfig o;
    o.mode = config::OutputMode::FolderOnly;
    o.dicom_scu = {config::DicomScuDestination{"pacs", "PACS", "127.0.0.1", 104, std::nullopt, true}};
    config::ElektaMonacoConfig monaco;
    monaco.enabled = true;
    monaco.dicom = config::ElektaDicomEndpoint{"MONACO", "Dravlin", "127.0.0.1", 105};
    h.manager->apply_outputs(o, {}, monaco);
    EXPECT_EQ(h.manager->deliver_cached(kSeries).error(),
              "Delivery failed: no delivery destination configured for the current output mode");
    EXPECT_EQ(folder_rows(), std::vector<std::string>{});
    // A request refused before any route runs does not stamp the first delivery attempt.
    EXPECT_FALSE(h.series(kSeries).first_delivery_attempt_at.has_value());

    folder_only();
    // "/nowhere" is a valid destination filter that matches no configured route's label.
    EXPECT_EQ(h.manager->redeliver_explicit(kSeries, std::nullopt, std::string("/nowhere")).error(),
              "Delivery failed: nenhum destino corresponde a estrategia/destino pedidos");

    // The indexed route runs in every mode, so it alone is a destination.
    monaco.delivery_strategy = config::ElektaDeliveryStrategy::ElektaIndexedFolder;
    monaco.import_path = h.dir.path() / "import";
    h.manager->apply_outputs(o, {}, monaco);
    // The mode is still folder-only with no folder, yet the indexed route alone is tried.
    auto indexed = h.manager->deliver_cached(kSeries);
    ASSERT_TRUE(indexed) << indexed.error();
    EXPECT_EQ(indexed->attempted, 1u);
}

// With no cached rows, the notice report comes back even for a valid strategy with no matching
// route. The cached rows are looked up before any strategy or destination is matched.
TEST_F(Redelivery, ASeriesWithoutCachedRowsGetsTheNoticeEvenWhenExplicit) {
    // The notice message with zero counts, compared field by field with the returned report.
    const RedeliveryReport notice{
        {"no cached RTSTRUCT recorded for this series (discovery sync has not downloaded it yet)"}, 0, 0};
    EXPECT_EQ(*h.manager->deliver_cached(kSeries), notice);
    EXPECT_EQ(*h.manager->redeliver_explicit(kSeries, std::string("dicom_scu"), std::nullopt), notice);
}

// The discovery sync's automatic delivery through the routes: a file lies at the RTSTRUCT's output
// name, and with the service's read memory all held (on a clock the test moves) it cannot be read to
// tell whose it is. Nothing failed: no row, no audit, the series waits for the next sweep, which
// delivers it once there is room.
TEST_F(Redelivery, AnAutomaticDeliveryWithNoRoomToReadWaitsForTheNextSweep) {
    const std::string uid = "1.2.826.0.1.3680043.9.7.2";
    // The series is created straight into the cached state, with its cached RTSTRUCT 1.5 recorded
    // at the written path.
    const int64_t id = h.db.lock()
                           ->get_or_create_discovered_series(uid, "1.2.826.0.1.3680043.9.7", "CT", std::nullopt,
                                                             "DOE^J", "PAT001", std::nullopt, "20240101")
                           .value();
    ASSERT_TRUE(h.db.lock()->set_series_state(uid, "DISCOVERED_CACHED", std::nullopt));
    RtstructSpec spec;
    spec.sop_instance = "1.5";
    const fs::path rt = h.write_rtstruct("1.5.dcm", spec);
    ASSERT_TRUE(h.db.lock()->upsert_cached_rtstruct(id, "1.5", std::nullopt, rt.string()));
    // A different RTSTRUCT (1.6) already lies at the name 1.5 would get, so delivery must read it
    // to decide whose it is.
    const std::string name = uid + "_PAT001.dcm";
    spec.sop_instance = "1.6";
    ASSERT_TRUE(util::create_dir_all(out));
    fs::copy_file(h.write_rtstruct("1.6.dcm", spec), out / name);
    pipeline::DiscoverySync sync(h.db, nullptr, h.manager, cache, config::SyncConfig{});

    runtime::ManualClock clock;
    // 64 << 20 bytes is 64 MiB, and the grant below takes all of it, so every read has to wait.
    dicom::testing::ScopedReadBudget budget(64 << 20, clock.source());
    auto held = budget->acquire(64 << 20, runtime::CancellationToken(), clock.now());
    ASSERT_TRUE(held);
    std::atomic<bool> done = false;
    // The sweep runs on its own thread because it blocks; the loop below drives its clock.
    std::thread sweeping([&] {
        EXPECT_TRUE(sync.auto_deliver_sweep().has_value());
        done = true;
    });
    // Every read waits its whole patience.
    while (!done) {
        // Advancing by the full patience only while a reader waits makes each wait expire at once,
        // without real time passing.
        if (budget->waiting() > 0) clock.advance(dicom::kReadRoomPatience);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sweeping.join();
    const auto waiting = h.series(uid);
    EXPECT_EQ(waiting.state, "DISCOVERED_CACHED");
    EXPECT_EQ(waiting.error_message, std::nullopt);
    // The series' attempt counter reads 1 after this sweep even though no row or audit was
    // written.
    EXPECT_EQ(waiting.delivery_attempts, 1);
    EXPECT_EQ(h.sql("SELECT count(*) FROM auto_delivery_audit"), std::vector<std::string>{"0"});
    EXPECT_EQ(folder_rows(), std::vector<std::string>{});
    // The foreign file is untouched and no copy was written beside it.
    EXPECT_EQ(files_in(out), std::vector<std::string>{name});

    // Releasing the lease frees all 64 MiB for the next sweep.
    held.lease.release();
    ASSERT_TRUE(sync.auto_deliver_sweep().has_value());
    EXPECT_EQ(h.series(uid).state, "DELIVERED");
    EXPECT_EQ(h.sql("SELECT result, delivered_sops, attempted_sops FROM auto_delivery_audit"),
              std::vector<std::string>{"delivered|1|1"});
    EXPECT_EQ(folder_rows(), std::vector<std::string>{"1.5|DELIVERED|1"});
    // With room, the foreign file is read as not ours, so 1.5 takes the numbered name "_2" and the
    // existing file stays.
    EXPECT_EQ(files_in(out), (std::vector<std::string>{name, uid + "_PAT001_2.dcm"}));
}

// A cached RTSTRUCT our disk fails to show or to read is neither missing nor invalid: nothing is
// recorded against the series or the file, which stays where it is, and the next sweep delivers it.
TEST_F(Redelivery, ACachedFileOurDiskFailsToShowOrReadWaitsForTheNextSweep) {
    using test_support::FaultShare;
    // Files are written into backing and read through mount, where rules can make chosen
    // operations fail. A returned reason skips the test.
    const fs::path backing = h.dir.path() / "backing", mount = h.dir.path() / "share";
    fs::create_directories(backing);
    fs::create_directories(mount);
    pipeline::DiscoverySync sync(h.db, nullptr, h.manager, cache, config::SyncConfig{});
    const std::string eio = util::os_error_text(EIO);
    const auto why = test_support::with_fault_share(backing, mount, [&](FaultShare& share) {
        struct Case {
            const char* name;
            FaultShare::Op op;
            std::string series, sop;
        };
        // One case fails the file's stat and one its data read, each on a separate series so their
        // rows do not mix.
        for (const Case& c : {Case{"stat", FaultShare::Op::Stat, "1.2.826.0.1.3680043.9.7.3", "1.7"},
                              Case{"read", FaultShare::Op::Data, "1.2.826.0.1.3680043.9.7.4", "1.8"}}) {
            SCOPED_TRACE(c.name);
            const int64_t id = h.db.lock()
                                   ->get_or_create_discovered_series(c.series, "1.2.826.0.1.3680043.9.7", "CT",
                                                                     std::nullopt, "DOE^J", "PAT001", std::nullopt,
                                                                     "20240101")
                                   .value();
            ASSERT_TRUE(h.db.lock()->set_series_state(c.series, "DISCOVERED_CACHED", std::nullopt));
            RtstructSpec spec;
            spec.sop_instance = c.sop;
            fs::copy_file(h.write_rtstruct(c.sop + ".dcm", spec), backing / (c.sop + ".dcm"));
            const fs::path file = mount / (c.sop + ".dcm");
            // The row records the path under mount, so every read goes through the faulty share.
            ASSERT_TRUE(h.db.lock()->upsert_cached_rtstruct(id, c.sop, std::nullopt, file.string()));

            // Operations of this kind on this file name return EIO until the rule is removed
            // below.
            const auto rule = share.add({c.sop + ".dcm", c.op, FaultShare::Mode::Eio});
            auto report = h.manager->deliver_cached(c.series);
            ASSERT_TRUE(report) << report.error();
            // The error carries the SOP, the path and the OS text for EIO. Because this error is
            // the only problem, the report is just left for later.
            EXPECT_EQ(report->errors, std::vector<std::string>{"cached file for SOP " + c.sop + " could not be read (" +
                                                               file.string() + "): " + eio});
            EXPECT_TRUE(report->only_left_for_later());
            bool logged = false;
            for (const auto& e : h.cap->entries())
                logged |= e.message == "Cached RTSTRUCT could not be read; left for a later cycle" &&
                          e.field("sop_uid") == c.sop && e.field("path") == file.string() && e.field("error") == eio;
            EXPECT_TRUE(logged);

            // A sweep while the fault holds leaves the series cached, without an error message or
            // audit row.
            ASSERT_TRUE(sync.auto_deliver_sweep().has_value());
            const auto waiting = h.series(c.series);
            EXPECT_EQ(waiting.state, "DISCOVERED_CACHED");
            EXPECT_EQ(waiting.error_message, std::nullopt);
            EXPECT_EQ(h.sql("SELECT count(*) FROM auto_delivery_audit WHERE series_uid = '" + c.series + "'"),
                      std::vector<std::string>{"0"});
            share.remove(rule);
            // The unreadable file was neither deleted nor moved aside by the failed attempts.
            EXPECT_TRUE(fs::exists(backing / (c.sop + ".dcm")));

            // With the fault gone, the next sweep reads and delivers the same file.
            ASSERT_TRUE(sync.auto_deliver_sweep().has_value());
            EXPECT_EQ(h.series(c.series).state, "DELIVERED");
        }
    });
    if (why) GTEST_SKIP() << *why;
}

}  // namespace
}  // namespace dravlin::delivery

// One RTSTRUCT through every route: a folder, DCMTK storescp destinations (one cutting the
// association after the data set), an Elekta indexed patient folder and a storescp standing in
// for Monaco's DICOM service, all started as their users start them (TCP_NODELAY=1); then the
// refusals, blocks and filters that need no peer.

#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "dravlin/dicom/elekta/indexed_folder.hpp"
#include "dravlin/dicom/net/scp.hpp"
#include "../dicom/core/fixtures.hpp"
#include "../support/eventually.hpp"
#include "../support/returns_within.hpp"
#include "../support/large_rtstruct.hpp"
#include "../support/toolkit_throws.hpp"
#include "delivery_support.hpp"

namespace dravlin::delivery {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using database::DeliveryStrategy;

const std::string kCt = "1.2.826.0.1.3680043.9.1.500";
const std::string kSop = "1.2.826.0.1.3680043.9.1.100";
const std::vector<std::string> kSlices = {"1.2.826.0.1.3680043.9.1.501", "1.2.826.0.1.3680043.9.1.502"};

config::DicomScuDestination scu(std::string name, std::string ae, uint16_t port) {
    return config::DicomScuDestination{std::move(name), std::move(ae), "127.0.0.1", port, std::nullopt, true};
}

config::ElektaMonacoConfig indexed_profile(std::optional<fs::path> import_path = std::nullopt) {
    config::ElektaMonacoConfig p;
    p.enabled = true;
    p.import_path = std::move(import_path);
    p.delivery_strategy = config::ElektaDeliveryStrategy::ElektaIndexedFolder;
    return p;
}

config::ElektaMonacoConfig service_profile(uint16_t port) {
    config::ElektaMonacoConfig p;
    p.enabled = true;
    p.delivery_strategy = config::ElektaDeliveryStrategy::ElektaDicomService;
    p.dicom = config::ElektaDicomEndpoint{"MONACO", "Dravlin", "127.0.0.1", port};
    return p;
}

// A Monaco patient folder holding the CT series the test RTSTRUCT references, inside the watched
// import folder, and the CT series row recorded from it.
class Routes : public ::testing::Test {
protected:
    Harness h{scaled_pauses()};
    fs::path import = h.dir.path() / "FocalData";
    fs::path patient = import / "PAT001";
    fs::path out = h.dir.path() / "out";
    database::SeriesRecord series;
    fs::path rt = h.write_rtstruct("rt.dcm");

    void SetUp() override {
        ASSERT_TRUE(util::create_dir_all(patient));
        ASSERT_TRUE(util::write_file(patient / "RTDIR.dir",
                                     "!Version=2\r\nCT\r\n1.2.840.10008.5.1.4.1.1.2\r\n" + kSlices[0] + "\r\n" + kCt +
                                         "\r\n"));
        ASSERT_TRUE(util::write_file(patient / ("CT_" + kCt + ".dir"), "ct index"));
        auto s = ct_series(kCt, patient.string());
        series = h.add_series(s);
        auto db = h.db.lock();
        for (const auto& sop : kSlices) {
            ASSERT_TRUE(util::write_file(patient / ("CT_" + sop), "slice"));
            ASSERT_TRUE(db->add_instance({series.id, sop, (patient / ("CT_" + sop)).string(), 5, std::nullopt}));
        }
    }

    void configure(config::OutputMode mode, std::optional<config::FolderOutputConfig> folder,
                   std::vector<config::DicomScuDestination> destinations,
                   std::optional<config::ElektaMonacoConfig> elekta) {
        config::OutputsConfig o;
        o.mode = mode;
        o.folder = std::move(folder);
        o.dicom_scu = std::move(destinations);
        h.manager->apply_outputs(o, {import}, elekta);
    }
    DeliveryOutcome deliver(const fs::path& file, std::optional<std::string> sop = kSop, DeliveryFilter filter = {}) {
        return h.manager->deliver_rtstruct(series, file, sop, filter);
    }
    // strategy|destination|state|attempt_no of each delivery-log row, destination and endpoint
    // being checked equal on the way.
    std::vector<std::string> rows() {
        return h.sql("SELECT strategy || '|' || destination || '|' || state || '|' || attempt_no || "
                     "CASE WHEN destination = endpoint THEN '' ELSE '|ENDPOINT DIFFERS' END FROM delivery_log "
                     "ORDER BY id");
    }
};

TEST_F(Routes, EveryRouteInItsOrderWithItsRowsThenTheMonacoServiceAndADeadDestination) {
    StoreScp pacs(h.dir.path() / "pacs");
    StoreScp flaky(h.dir.path() / "flaky", {"--abort-after"});
    StoreScp monaco(h.dir.path() / "monaco");
    ASSERT_TRUE(pacs.ready() && flaky.ready() && monaco.ready());
    const std::string pacs_label = "PACS@127.0.0.1:" + std::to_string(pacs.port());
    const std::string flaky_label = "FLAKY@127.0.0.1:" + std::to_string(flaky.port());
    const std::string monaco_label = "MONACO@127.0.0.1:" + std::to_string(monaco.port());

    // The RTSTRUCT goes back into the patient folder the CT came from, as a named file and as an
    // indexed object.
    config::FolderOutputConfig folder{out, true, std::nullopt, true};
    configure(config::OutputMode::Both, folder, {scu("pacs", "PACS", pacs.port()), scu("flaky", "FLAKY", flaky.port())},
              indexed_profile());
    auto first = deliver(rt);
    EXPECT_EQ(first.errors, std::vector<std::string>{});
    EXPECT_EQ(first.unconfirmed, 1u);
    EXPECT_EQ(first.attempted, 4u);
    const std::string p = patient.string();
    EXPECT_EQ(rows(), (std::vector<std::string>{"source_folder|" + p + "|DELIVERED|1",
                                                "dicom_scu|" + pacs_label + "|DELIVERED|1",
                                                "dicom_scu|" + flaky_label + "|DELIVERY_SENT_UNCONFIRMED|1",
                                                "elekta_indexed_folder|" + p + "|DELIVERED|1"}));
    EXPECT_TRUE(fs::exists(patient / ("RS_Doe_John_Q_20240131_" + kCt + ".dcm")));
    EXPECT_TRUE(fs::exists(patient / ("RTSTRUCT_" + kSop)));
    EXPECT_NE(file_text(patient / "RTDIR.dir").find(kSop), std::string::npos);
    EXPECT_EQ(h.sql("SELECT rtstruct_path FROM delivery_log WHERE strategy = 'elekta_indexed_folder'"),
              std::vector<std::string>{(patient / ("RTSTRUCT_" + kSop)).string()});
    EXPECT_TRUE(fs::is_directory(h.dir.path() / "cache" / "elekta-journal"));
    EXPECT_EQ(files_in(h.dir.path() / "pacs").size(), 1u);
    // Provenance keeps the file validator from taking the result for new input.
    EXPECT_EQ(h.sql("SELECT sop_uid, origin, series_uid FROM produced_objects"),
              std::vector<std::string>{kSop + "|cloud_download|" + kCt});

    // Now Monaco through its DICOM service, and a destination that is down. What was delivered
    // is skipped (and still counted as attempted); the skipped send that was never confirmed is
    // still unconfirmed.
    const uint16_t dead_port = dicom::net::testing::free_port();
    configure(config::OutputMode::Both, folder,
              {scu("pacs", "PACS", pacs.port()), scu("flaky", "FLAKY", flaky.port()), scu("dead", "DEAD", dead_port)},
              service_profile(monaco.port()));
    auto second = deliver(rt);
    ASSERT_EQ(second.errors.size(), 1u);
    EXPECT_EQ(second.errors[0].rfind("scu(dead): SCU error: Failed to connect to 127.0.0.1:" +
                                         std::to_string(dead_port) + ": ",
                                     0),
              0u)
        << second.errors[0];
    EXPECT_EQ(second.unconfirmed, 1u);
    EXPECT_EQ(second.unconfirmed_at_stop, 0u);
    EXPECT_EQ(second.attempted, 5u);
    auto all = rows();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[4], "dicom_scu|DEAD@127.0.0.1:" + std::to_string(dead_port) + "|DELIVERY_REJECTED|1");
    EXPECT_EQ(all[5], "elekta_dicom_service|" + monaco_label + "|DELIVERED|1");
    EXPECT_EQ(files_in(h.dir.path() / "monaco").size(), 1u);
    EXPECT_EQ(files_in(h.dir.path() / "pacs").size(), 1u);
    for (const char* m : {"Folder already delivered for this SOP, skipping (idempotent)",
                          "SCU delivery failed after all retries"})
        EXPECT_EQ(h.count(m), 1u) << m;
    EXPECT_EQ(h.count("SCU already delivered for this SOP, skipping (idempotent)"), 2u);
}

// The structure set of a whole-body auto-segmentation (200 ROIs of 500 contours of 64 points,
// 134 MB, some 350 MiB in DCMTK, its encoded copy and the comparison's beside it) goes into the
// Monaco patient folder as an indexed object.
TEST_F(Routes, TheLargestStructureSetIsCommittedIntoTheMonacoPatientFolder) {
    test_support::LargeRtstructSpec spec;
    spec.sop_instance = "1.2.826.0.1.3680043.9.1.900";
    spec.study = "1.2.826.0.1.3680043.9.1.300";
    spec.patient_id = "PAT001";
    spec.frame_of_reference = "1.2.826.0.1.3680043.9.1.400";
    spec.image_series = kCt;
    spec.images = 2;
    {
        auto db = h.db.lock();
        for (size_t i = 1; i <= spec.images; ++i) {
            const std::string sop = kCt + "." + std::to_string(i);
            ASSERT_TRUE(util::write_file(patient / ("CT_" + sop), "slice"));
            ASSERT_TRUE(db->add_instance({series.id, sop, (patient / ("CT_" + sop)).string(), 5, std::nullopt}));
        }
    }
    const fs::path large = h.dir.path() / "large.dcm";
    ASSERT_TRUE(util::write_file(large, test_support::large_rtstruct(spec)));
    configure(config::OutputMode::TpsOnly, std::nullopt, {}, indexed_profile(patient));
    auto outcome = deliver(large, spec.sop_instance);
    EXPECT_EQ(outcome.errors, std::vector<std::string>{});
    EXPECT_EQ(rows(), std::vector<std::string>{"elekta_indexed_folder|" + patient.string() + "|DELIVERED|1"});
    EXPECT_TRUE(fs::exists(patient / ("RTSTRUCT_" + spec.sop_instance)));
    EXPECT_NE(file_text(patient / "RTDIR.dir").find(spec.sop_instance), std::string::npos);
}

// A structure set too large for the indexed route (the object with its encoded copy and the one
// compared: more than all the service's reads share, though the object alone, and with one copy,
// fits) is refused at once, its row rejected with how much it would take, and a DICOM destination
// still gets it. Meanwhile the receiver answers a C-STORE as it would without it: nothing waits
// behind a request that can never be met. The budget's clock moves only if something hangs.
TEST_F(Routes, AStructureSetTooLargeForTheIndexedRouteIsRefusedAtOnceWhileStoresAreAnswered) {
    test_support::LargeRtstructSpec spec;
    spec.rois = 40;
    spec.contours = 300;
    spec.sop_instance = kSop;
    spec.study = "1.2.826.0.1.3680043.9.1.300";
    spec.patient_id = "PAT001";
    spec.frame_of_reference = "1.2.826.0.1.3680043.9.1.400";
    spec.image_series = kCt;
    spec.images = 2;
    const fs::path large = h.dir.path() / "large.dcm";
    ASSERT_TRUE(util::write_file(large, test_support::large_rtstruct(spec)));
    // The budget: the object and one copy and a half of it.
    uint64_t object_room = 0, encoded = 0;
    {
        dicom::testing::ScopedReadBudget probe(dicom::kReadMemoryBudget);
        auto object = dicom::open_dicom_file(large);
        ASSERT_TRUE(object) << object.error().display();
        object_room = object->get_deleter().lease.bytes();
        encoded = (*object)->getDataset()->calcElementLength(EXS_LittleEndianExplicit, EET_ExplicitLength);
    }
    runtime::ManualClock clock;
    dicom::testing::ScopedReadBudget budget(object_room + encoded * 3 / 2, clock.source());
    ASSERT_GT(budget->total(), dicom::kReadMemoryBudget / 32);  // room for the receiver's walk beside the route

    StoreScp pacs(h.dir.path() / "pacs");
    ASSERT_TRUE(pacs.ready());
    configure(config::OutputMode::TpsOnly, std::nullopt, {scu("pacs", "PACS", pacs.port())}, indexed_profile(patient));
    auto [tx, rx] = runtime::channel<dicom::net::ReceivedDicomFile>(16);
    const dicom::net::ScpConfig receiver{"DRAVLIN", "127.0.0.1", test_support::free_port(), {}, {}};
    runtime::CancellationToken receiver_stop;
    std::thread listener([&, tx = std::move(tx)]() mutable {
        (void)dicom::net::run_scp(receiver, h.dir.path() / "staging", std::move(tx), receiver_stop);
    });
    ASSERT_TRUE(dicom::net::testing::wait_listening("127.0.0.1", receiver.port));

    std::optional<DeliveryOutcome> outcome;
    std::atomic<bool> delivered{false};
    std::thread delivery([&] {
        outcome = deliver(large);
        delivered = true;
    });
    // The route has decided, or waits for room it would never get.
    ASSERT_TRUE(test_support::eventually([&] { return delivered || budget->waiting() > 0; }, 600s));
    int code = -1;
    const std::string stored = run_command("storescu -td 60 -aec DRAVLIN 127.0.0.1 " + std::to_string(receiver.port) +
                                               " " + shell_quote(rt.string()) + " 2>&1",
                                           &code);
    const bool decided = delivered.load();
    // Whatever waits is set free, so the test ends.
    h.stop.cancel();
    clock.advance(dicom::kReadRoomPatience);
    delivery.join();
    receiver_stop.cancel();
    listener.join();

    EXPECT_TRUE(decided);
    EXPECT_EQ(code, 0) << stored;
    EXPECT_EQ(rx.try_recv().status, runtime::RecvStatus::Item);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->errors.size(), 1u);
    const std::string refusal =
        "RTSTRUCT grande demais para a rota indexada: DICOM parse error: elements and items with every value and 2 "
        "encoded copies that would take ";
    EXPECT_EQ(outcome->errors[0].rfind("elekta_indexed: Delivery failed: " + refusal, 0), 0u) << outcome->errors[0];
    const std::string pacs_label = "PACS@127.0.0.1:" + std::to_string(pacs.port());
    EXPECT_EQ(rows(), (std::vector<std::string>{"dicom_scu|" + pacs_label + "|DELIVERED|1",
                                                "elekta_indexed_folder|" + patient.string() + "|DELIVERY_REJECTED|1"}));
    const auto error = h.sql("SELECT error FROM delivery_log WHERE strategy = 'elekta_indexed_folder'");
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(error[0].rfind(refusal, 0), 0u) << error[0];
    EXPECT_NE(error[0].find(" MiB, more than the " + std::to_string(budget->total() >> 20) +
                            " MiB the service's reads share"),
              std::string::npos)
        << error[0];
    EXPECT_FALSE(fs::exists(patient / ("RTSTRUCT_" + kSop)));
    EXPECT_EQ(budget->available(), budget->total());
}

TEST_F(Routes, MonacoRefusesBeforeSendingAndTheIndexedRouteFailsWithoutItsIndex) {
    // Two referenced CT series: no local series to compare with, and Monaco would not attach it.
    RtstructSpec two;
    two.frames = {RefFrame{"1.2.826.0.1.3680043.9.1.400", {RefSeries{kCt, {}}, RefSeries{"1.2.3.9", {}}}}};
    const fs::path rt2 = h.write_rtstruct("two.dcm", two);
    const uint16_t port = dicom::net::testing::free_port();  // nothing is sent, so nothing needs to listen
    configure(config::OutputMode::TpsOnly, std::nullopt, {}, service_profile(port));
    auto refused = deliver(rt2);
    ASSERT_EQ(refused.errors.size(), 1u);
    EXPECT_EQ(refused.errors[0],
              "elekta: ReferencedSeriesInstanceUID: 2 series de CT referenciadas; esperada exatamente 1");
    EXPECT_EQ(refused.attempted, 1u);
    EXPECT_EQ(h.sql("SELECT strategy, state, error FROM delivery_log"),
              std::vector<std::string>{"elekta_dicom_service|DELIVERY_BLOCKED|" + refused.errors[0].substr(8)});
    EXPECT_EQ(h.count("Verifying connectivity via C-ECHO"), 0u);
    EXPECT_EQ(h.count("RTSTRUCT recusado na validacao pre-envio (VQD-240)"), 1u);

    // The indexed route into an import folder that is not a patient folder: the commit refuses,
    // its row says why. An unreadable RTSTRUCT gets no row at all.
    configure(config::OutputMode::TpsOnly, std::nullopt, {}, indexed_profile(out));
    ASSERT_TRUE(util::create_dir_all(out));
    auto rejected = deliver(rt);
    ASSERT_EQ(rejected.errors.size(), 1u);
    EXPECT_EQ(rejected.errors[0], "elekta_indexed: Delivery failed: pre-condicao nao satisfeita: RTDIR.dir ausente em " + out.string());
    EXPECT_EQ(rejected.attempted, 1u);
    EXPECT_EQ(h.sql("SELECT state, error FROM delivery_log WHERE strategy = 'elekta_indexed_folder'"),
              std::vector<std::string>{"DELIVERY_REJECTED|pre-condicao nao satisfeita: RTDIR.dir ausente em " + out.string()});
    ASSERT_TRUE(util::write_file(h.dir.path() / "junk.dcm", "not dicom"));
    auto unreadable = deliver(h.dir.path() / "junk.dcm", "9.9");
    ASSERT_EQ(unreadable.errors.size(), 1u);
    EXPECT_EQ(unreadable.errors[0].rfind("elekta_indexed: Delivery failed: RTSTRUCT ilegivel: ", 0), 0u)
        << unreadable.errors[0];
    EXPECT_EQ(h.sql("SELECT count(*) FROM delivery_log WHERE sop_uid = '9.9'"), std::vector<std::string>{"0"});
    EXPECT_EQ(h.count("Escrita indexada Elekta falhou"), 2u);
}

// An RTSTRUCT DCMTK's own read throws out of (3.6.7, on a directory record's type) fails each route
// as any unreadable file does: the sender cannot read it (rejected once its attempts are spent),
// the indexed route fails without a row, and Monaco's service route blocks it before sending;
// its provenance only warns.
TEST_F(Routes, AnRtstructTheToolkitsReadThrowsOutOfFailsEachRouteAsAnUnreadableFile) {
    const fs::path thrown = h.dir.path() / "thrown.dcm";
    ASSERT_TRUE(util::write_file(thrown, test_support::toolkit_throwing_bytes()));
    const std::string reason = "a directory record type of 85 bytes at byte 244";
    const uint16_t port = dicom::net::testing::free_port();  // nothing is sent, so nothing needs to listen
    const std::string label = "@127.0.0.1:" + std::to_string(port);
    configure(config::OutputMode::TpsOnly, std::nullopt, {scu("pacs", "PACS", port)}, indexed_profile(patient));
    auto first = deliver(thrown, std::nullopt);
    EXPECT_EQ(first.errors,
              (std::vector<std::string>{
                  "scu(pacs): SCU error: Failed to parse DICOM file " + thrown.string() + ": " + reason,
                  "elekta_indexed: Delivery failed: RTSTRUCT ilegivel: DICOM parse error: " + reason}));
    EXPECT_EQ(h.count("VQD-233: nao foi possivel extrair o SOP Instance UID do RTSTRUCT; a guarda anti-loop nao "
                      "cobrira este objeto"),
              1u);

    configure(config::OutputMode::TpsOnly, std::nullopt, {}, service_profile(port));
    auto second = deliver(thrown, std::nullopt);
    EXPECT_EQ(second.errors,
              std::vector<std::string>{"elekta: nao foi possivel ler o RTSTRUCT: DICOM parse error: " + reason});
    EXPECT_EQ(rows(), (std::vector<std::string>{"dicom_scu|PACS" + label + "|DELIVERY_REJECTED|1",
                                                "elekta_dicom_service|MONACO" + label + "|DELIVERY_BLOCKED|1"}));
}

// The service's read memory, all of it held, on a clock the test moves.
struct FullReadMemory {
    runtime::ManualClock clock;
    dicom::testing::ScopedReadBudget budget{64 << 20, clock.source()};
    runtime::BudgetGrant held = budget->acquire(64 << 20, runtime::CancellationToken(), clock.now());
};
const std::string kNoRoom = "no room in the 64 MiB the service's reads share came within 30s";

// An RTSTRUCT that finds no room in the service's read memory within its wait is neither the file's
// fault nor a destination's: each route that reads it (the folder route finding the series' folder
// through it, the DICOM route's send, Monaco's pre-send check) fails this cycle with nothing
// recorded (no blocked or rejected row, no blocked series, no attempt of the send spent) and
// delivers at a later cycle once there is room.
TEST_F(Routes, NoRoomToReadTheRtstructLeavesEachRouteForALaterCycleWithNothingRecorded) {
    StoreScp pacs(h.dir.path() / "pacs");
    StoreScp monaco(h.dir.path() / "monaco");
    ASSERT_TRUE(pacs.ready() && monaco.ready());
    configure(config::OutputMode::Both, config::FolderOutputConfig{out, true, std::nullopt, true},
              {scu("pacs", "PACS", pacs.port())}, service_profile(monaco.port()));
    // A series whose own folder is not known: the folder is found through the RTSTRUCT.
    const auto unplaced = h.add_series(ct_series("1.2.78"));
    const std::string state_before = unplaced.state;
    FullReadMemory memory;
    ASSERT_TRUE(memory.held);
    DeliveryOutcome first;
    std::atomic<bool> done = false;
    std::thread delivering([&] {
        first = h.manager->deliver_rtstruct(unplaced, rt, kSop, {});
        done = true;
    });
    // Every read waits its whole patience, whichever comes.
    while (!done) {
        if (memory.budget->waiting() > 0) memory.clock.advance(dicom::kReadRoomPatience);
        std::this_thread::sleep_for(2ms);
    }
    delivering.join();
    EXPECT_EQ(first.errors,
              (std::vector<std::string>{
                  "folder: pasta de origem nao resolvida: nao foi possivel ler as referencias do RTSTRUCT: IO error: " +
                      kNoRoom,
                  "scu(pacs): SCU error: Failed to read DICOM file " + rt.string() + ": " + kNoRoom,
                  "elekta: nao foi possivel ler o RTSTRUCT: IO error: " + kNoRoom}));
    EXPECT_FALSE(first.blocked);
    EXPECT_FALSE(first.interrupted);
    EXPECT_EQ(first.left_for_later, 3u);
    EXPECT_EQ(rows(), std::vector<std::string>{});
    EXPECT_EQ(h.series("1.2.78").state, state_before);
    for (const char* left : {"RTSTRUCT not read to resolve the source folder; the route is left for a later cycle",
                             "RTSTRUCT not read for the C-STORE; the send is left for a later cycle",
                             "RTSTRUCT not read for the pre-send check; the route is left for a later cycle"})
        EXPECT_EQ(h.count(left), 1u) << left;
    for (const char* failure : {"Entrega em pasta BLOQUEADA: origem nao resolvida (VQD-237)", "C-STORE attempt failed",
                                "SCU delivery failed after all retries",
                                "RTSTRUCT recusado na validacao pre-envio (VQD-240)"})
        EXPECT_EQ(h.count(failure), 0u) << failure;
    EXPECT_EQ(files_in(h.dir.path() / "pacs"), std::vector<std::string>{});
    EXPECT_EQ(files_in(h.dir.path() / "monaco"), std::vector<std::string>{});

    // With room, the next cycle delivers everywhere, each route's first row.
    memory.held.lease.release();
    const auto second = h.manager->deliver_rtstruct(unplaced, rt, kSop, {});
    EXPECT_EQ(second.errors, std::vector<std::string>{});
    EXPECT_EQ(rows(), (std::vector<std::string>{"source_folder|" + patient.string() + "|DELIVERED|1",
                                                "dicom_scu|PACS@127.0.0.1:" + std::to_string(pacs.port()) +
                                                    "|DELIVERED|1",
                                                "elekta_dicom_service|MONACO@127.0.0.1:" +
                                                    std::to_string(monaco.port()) + "|DELIVERED|1"}));
}

// Delivers `rt` with the service's read memory all held, the service's stop given once a read waits
// for room.
DeliveryOutcome deliver_stopped_while_waiting_for_room(Harness& h, const std::function<DeliveryOutcome()>& deliver) {
    FullReadMemory memory;
    EXPECT_TRUE(memory.held);
    DeliveryOutcome outcome;
    EXPECT_TRUE(test_support::returns_within(
        [&] {
            std::thread stopping([&] {
                if (test_support::eventually([&] { return memory.budget->waiting() > 0; })) h.stop.cancel();
            });
            outcome = deliver();
            stopping.join();
        },
        [&] { memory.clock.advance(dicom::kReadRoomPatience); }));
    return outcome;
}

// The pre-send check's wait for room ends at the service's stop, which is no failure: nothing is
// recorded, and the route is left for the restart.
TEST_F(Routes, TheServicesStopEndsThePreSendChecksWaitForRoom) {
    configure(config::OutputMode::TpsOnly, std::nullopt, {}, service_profile(dicom::net::testing::free_port()));
    const DeliveryOutcome outcome = deliver_stopped_while_waiting_for_room(h, [&] { return deliver(rt); });
    EXPECT_TRUE(outcome.interrupted);
    EXPECT_EQ(outcome.left_for_later, 0u);
    EXPECT_EQ(outcome.errors, std::vector<std::string>{"elekta: Delivery failed: delivery interrupted by shutdown"});
    EXPECT_EQ(rows(), std::vector<std::string>{});
}

// So does the indexed route's read of the RTSTRUCT: no failure is logged, and the outcome is
// interrupted, so no delivery of a series records a verdict after the stop.
TEST_F(Routes, TheServicesStopEndsTheIndexedRoutesWaitForRoomWithoutAFailure) {
    configure(config::OutputMode::TpsOnly, std::nullopt, {}, indexed_profile(import));
    const DeliveryOutcome outcome = deliver_stopped_while_waiting_for_room(h, [&] { return deliver(rt); });
    EXPECT_TRUE(outcome.interrupted);
    EXPECT_EQ(outcome.errors,
              std::vector<std::string>{"elekta_indexed: Delivery failed: delivery interrupted by shutdown"});
    EXPECT_EQ(rows(), std::vector<std::string>{});
    EXPECT_EQ(h.count("Escrita indexada Elekta falhou"), 0u);
}

// The indexed route's own read of the RTSTRUCT (its folder known without it) finding no room is no
// failure either: nothing is recorded or logged as failed, the route is left for a later cycle,
// which commits it once there is room.
TEST_F(Routes, NoRoomForTheIndexedRoutesReadLeavesItForALaterCycle) {
    configure(config::OutputMode::TpsOnly, std::nullopt, {}, indexed_profile(patient));
    FullReadMemory memory;
    ASSERT_TRUE(memory.held);
    DeliveryOutcome first;
    std::atomic<bool> done = false;
    std::thread delivering([&] {
        first = deliver(rt);
        done = true;
    });
    while (!done) {
        if (memory.budget->waiting() > 0) memory.clock.advance(dicom::kReadRoomPatience);
        std::this_thread::sleep_for(2ms);
    }
    delivering.join();
    EXPECT_EQ(first.errors, std::vector<std::string>{"elekta_indexed: Delivery failed: nao foi possivel ler o "
                                                     "RTSTRUCT: IO error: " +
                                                     kNoRoom});
    EXPECT_EQ(first.left_for_later, 1u);
    EXPECT_FALSE(first.interrupted);
    EXPECT_EQ(rows(), std::vector<std::string>{});
    EXPECT_EQ(h.count("RTSTRUCT not read for the indexed route; the route is left for a later cycle"), 1u);
    EXPECT_EQ(h.count("Escrita indexada Elekta falhou"), 0u);

    memory.held.lease.release();
    EXPECT_EQ(deliver(rt).errors, std::vector<std::string>{});
    EXPECT_EQ(rows(), std::vector<std::string>{"elekta_indexed_folder|" + patient.string() + "|DELIVERED|1"});
}

// Every file below dir with its content.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec))
        out[it->path().lexically_relative(dir).string()] = it->is_regular_file() ? file_text(it->path()) : "<dir>";
    return out;
}

TEST_F(Routes, AFolderSwappedForALinkAfterResolutionFailsTheIndexedRouteAndWritesNothingOutside) {
    // A complete Monaco patient folder outside every allowed root.
    const fs::path outside = h.dir.path() / "elsewhere";
    fs::create_directories(outside);
    fs::copy(patient, outside / "PAT001", fs::copy_options::recursive);
    const auto outside_before = tree(outside);
    configure(config::OutputMode::TpsOnly, config::FolderOutputConfig{out, true, std::nullopt, true}, {},
              indexed_profile());

    struct Case {
        const char* name;
        fs::path swapped;
        fs::path link_to;
    };
    const Case cases[] = {{"the patient folder", patient, outside / "PAT001"},
                          {"the import folder above it", import, outside}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = h.manager->resolve_source_folder(import, rt, h.manager->settings_snapshot(), series);
        ASSERT_TRUE(target);
        ASSERT_EQ(target->path, patient);
        const auto inside_before = tree(c.swapped);
        const fs::path kept = c.swapped.string() + ".real";
        fs::rename(c.swapped, kept);
        fs::create_directory_symlink(c.link_to, c.swapped);
        auto r = h.manager->deliver_to_indexed_folder(*target, series, rt, kSop, false);
        fs::remove(c.swapped);
        fs::rename(kept, c.swapped);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  "Delivery failed: pre-condicao nao satisfeita: pasta do paciente inexistente: " + patient.string());
        EXPECT_EQ(tree(outside), outside_before);
        EXPECT_EQ(tree(c.swapped), inside_before);
    }
    const std::string p = patient.string();
    EXPECT_EQ(rows(), (std::vector<std::string>{"elekta_indexed_folder|" + p + "|DELIVERY_REJECTED|1",
                                                "elekta_indexed_folder|" + p + "|DELIVERY_REJECTED|2"}));
}

TEST_F(Routes, AnIndexPlantedAsALinkRejectsTheIndexedRouteWithItsReason) {
    // The patient folder's index replaced by a link to a valid index elsewhere: the commit reads
    // nothing through a link, and the row says rejected and why, never DELIVERED.
    const fs::path elsewhere = h.dir.path() / "elsewhere.dir";
    fs::rename(patient / "RTDIR.dir", elsewhere);
    fs::create_symlink(elsewhere, patient / "RTDIR.dir");
    const std::string index_before = file_text(elsewhere);
    configure(config::OutputMode::TpsOnly, config::FolderOutputConfig{out, true, std::nullopt, true}, {},
              indexed_profile());
    auto r = deliver(rt);
    const std::string reason = "erro de IO: RTDIR.dir is a symbolic link, not a regular file";
    EXPECT_EQ(r.errors, std::vector<std::string>{"elekta_indexed: Delivery failed: " + reason});
    EXPECT_EQ(h.sql("SELECT strategy || '|' || destination || '|' || state || '|' || error FROM delivery_log"),
              std::vector<std::string>{"elekta_indexed_folder|" + patient.string() + "|DELIVERY_REJECTED|" + reason});
    EXPECT_FALSE(fs::exists(patient / ("RTSTRUCT_" + kSop)));
    EXPECT_TRUE(fs::is_symlink(patient / "RTDIR.dir"));
    EXPECT_EQ(file_text(elsewhere), index_before);
}

TEST_F(Routes, ACommitThatThrowsRejectsItsRowWithTheTextInsteadOfLeavingItForTheNextStart) {
    // A lock left in the patient folder makes the commit ask the clock whether it is stale; a
    // clock that throws stands for anything in the commit that throws.
    ASSERT_TRUE(util::write_file(patient / std::string(dicom::elekta::kRtdirLockFileName), "1\n"));
    DeliveryTuning tuning = scaled_pauses();
    tuning.now = []() -> util::SystemTime { throw std::runtime_error("clock unreadable"); };
    h.manager = std::make_shared<DeliveryManager>(
        DeliveryDeps{.db = h.db, .discovered_cache_dir = h.dir.path() / "cache"}, h.stop, tuning);
    configure(config::OutputMode::TpsOnly, config::FolderOutputConfig{out, true, std::nullopt, true}, {},
              indexed_profile());
    auto r = deliver(rt);
    const std::string text = "indexed commit task failed: clock unreadable";
    EXPECT_EQ(r.errors, std::vector<std::string>{"elekta_indexed: Delivery failed: " + text});
    EXPECT_EQ(h.sql("SELECT state || '|' || status || '|' || error || '|' || (finished_at IS NOT NULL) "
                    "FROM delivery_log"),
              std::vector<std::string>{"DELIVERY_REJECTED|failed|" + text + "|1"});
    // Nothing is left for the start-up recovery to call interrupted.
    EXPECT_EQ(h.db.lock()->close_unfinished_deliveries("cut short").value(), 0u);
}

TEST_F(Routes, NoRouteForTheModeOnlyWarns) {
    struct Case {
        const char* name;
        config::OutputMode mode;
        std::optional<config::ElektaMonacoConfig> elekta;
        size_t indexed_warnings;
    };
    const Case cases[] = {
        // The DICOM service is a DICOM route: not in "folder_only".
        {"folder_only with a ready Monaco service", config::OutputMode::FolderOnly, service_profile(104), 0},
        // The indexed route has no folder to write into.
        {"indexed route without any folder", config::OutputMode::TpsOnly, indexed_profile(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.cap->clear();
        configure(c.mode, std::nullopt, {}, c.elekta);
        auto o = deliver(rt);
        EXPECT_EQ(o.errors, std::vector<std::string>{});
        EXPECT_EQ(o.attempted, 0u);
        EXPECT_EQ(h.count("No usable delivery destination for the selected output mode; RTSTRUCT not delivered "
                          "anywhere"),
                  1u);
        EXPECT_EQ(h.count("Rota indexada ativa mas sem pasta de importacao conhecida"), c.indexed_warnings);
    }
    EXPECT_EQ(rows(), std::vector<std::string>{});
}

TEST_F(Routes, ABlockedFolderIsRecordedWhateverTheFilterAndDoesNotCountAsAttempted) {
    // The series' folder is gone and the RTSTRUCT references a series without local folder.
    auto lost = h.add_series(ct_series("1.2.77", (h.dir.path() / "gone").string()));
    RtstructSpec spec;
    spec.frames = {RefFrame{"1.2.826.0.1.3680043.9.1.400", {RefSeries{"1.2.88", {}}}}};
    const fs::path rt_lost = h.write_rtstruct("lost.dcm", spec);
    configure(config::OutputMode::FolderOnly, config::FolderOutputConfig{out, true, std::nullopt, true}, {},
              std::nullopt);
    DeliveryFilter only_scu;
    only_scu.strategy = DeliveryStrategy::DicomScu;
    auto o = h.manager->deliver_rtstruct(lost, rt_lost, std::string("7.7"), only_scu);
    EXPECT_EQ(o.errors,
              std::vector<std::string>{"folder: pasta de origem nao resolvida: nenhuma pasta local para a serie de CT "
                                       "1.2.88"});
    EXPECT_EQ(o.attempted, 0u);
    EXPECT_EQ(rows(), std::vector<std::string>{"source_folder|" + out.string() + "|DELIVERY_BLOCKED|1"});
    EXPECT_EQ(h.series("1.2.77").state, "DELIVERY_BLOCKED_SOURCE_UNRESOLVED");
    EXPECT_EQ(h.count("Entrega em pasta BLOQUEADA: origem nao resolvida (VQD-237)"), 1u);
    EXPECT_EQ(h.count("No usable delivery destination for the selected output mode; RTSTRUCT not delivered anywhere"),
              1u);
}

TEST_F(Routes, TheFilterPicksRoutesByLabelIgnoringCaseAndByStrategy) {
    configure(config::OutputMode::Both, config::FolderOutputConfig{out, true, std::nullopt, false},
              {scu("a", "AE_A", dicom::net::testing::free_port())}, std::nullopt);
    DeliveryFilter by_label;
    by_label.destination = util::to_upper_ascii(out.string());  // the folder's label, shouted
    auto o = deliver(rt, kSop, by_label);
    EXPECT_EQ(o.errors, std::vector<std::string>{});
    EXPECT_EQ(o.attempted, 1u);
    EXPECT_EQ(rows(), std::vector<std::string>{"generic_folder|" + out.string() + "|DELIVERED|1"});

    DeliveryFilter other_strategy;
    other_strategy.strategy = DeliveryStrategy::ElektaIndexedFolder;
    auto none = deliver(rt, kSop, other_strategy);
    EXPECT_EQ(none.attempted, 0u);
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(Routes, ProvenanceComesFromTheCallerOrFromTheFileAndAnUnreadableFileOnlyWarns) {
    configure(config::OutputMode::FolderOnly, config::FolderOutputConfig{out, true, "{series_uid}_{timestamp}.dcm",
                                                                         false},
              {}, std::nullopt);
    (void)deliver(rt, std::nullopt);
    EXPECT_EQ(h.sql("SELECT sop_uid, sop_class_uid FROM produced_objects"),
              std::vector<std::string>{kSop + "|1.2.840.10008.5.1.4.1.1.481.3"});

    ASSERT_TRUE(util::write_file(h.dir.path() / "junk.dcm", "not dicom"));
    auto o = deliver(h.dir.path() / "junk.dcm", std::nullopt);
    EXPECT_EQ(h.count("VQD-233: nao foi possivel extrair o SOP Instance UID do RTSTRUCT; a guarda anti-loop nao "
                      "cobrira este objeto"),
              1u);
    EXPECT_EQ(h.sql("SELECT count(*) FROM produced_objects"), std::vector<std::string>{"1"});
    EXPECT_EQ(o.attempted, 1u);  // the routes still run
}

}  // namespace
}  // namespace dravlin::delivery

// The receiver against real peers (DCMTK echoscu, storescu, storescp) and raw TCP clients, on
// 127.0.0.1 and ::1.

#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/dicom/net/command.hpp"
#include "dravlin/dicom/net/scp.hpp"
#include "dravlin/dicom/parser.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "../../support/large_rtstruct.hpp"
#include "../../test_ports.hpp"
#include "../core/fixtures.hpp"
#include "../../thread_start_failure.hpp"

namespace net = dravlin::dicom::net;
namespace rt = dravlin::runtime;
namespace fs = std::filesystem;
using dravlin::util::TempDir;
using namespace std::chrono_literals;

namespace {

const fs::path kSamples = DRAVLIN_PYDICOM_DATA;

uint16_t free_port(const std::string& host) { return dravlin::test_support::free_port(host); }

struct Cmd {
    int code;
    std::string output;
};
Cmd run(const std::string& cmd, const fs::path& scratch) {
    fs::path out = scratch / "cmd.out";
    int rc = std::system((cmd + " >" + out.string() + " 2>&1").c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, dravlin::util::read_file(out).value_or("")};
}

// Polls `f` until it holds or `limit` (one only a state that never comes reaches) passes.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return f();
}

std::string file_bytes(const fs::path& p) { return dravlin::util::read_file(p).value(); }

// The data set bytes of a Part-10 file: what follows the meta group.
std::string data_set_of(const std::string& file) {
    if (file.size() < 144) return {};
    uint32_t gl = 0;
    for (int i = 0; i < 4; ++i) gl |= static_cast<uint32_t>(static_cast<uint8_t>(file[140 + i])) << (8 * i);
    return file.substr(144 + gl);
}

// A receiver running on its own thread.
struct Receiver {
    net::ScpConfig config;
    rt::CancellationToken stop;
    std::optional<rt::Receiver<net::ReceivedDicomFile>> rx;
    std::thread thread;
    std::atomic<bool> done{false};
    dravlin::util::Result<void, net::ScpError> result;

    Receiver(net::ScpConfig cfg, fs::path staging, net::ScpTuning tuning = {}, bool stop_at_start = false)
        : config(std::move(cfg)) {
        if (stop_at_start) stop.cancel();
        auto [tx, r] = rt::channel<net::ReceivedDicomFile>(1000);
        rx.emplace(std::move(r));
        thread = std::thread([this, staging, tuning, tx = std::move(tx)]() mutable {
            result = net::run_scp(config, staging, std::move(tx), stop, tuning);
            done = true;
        });
    }
    ~Receiver() {
        if (thread.joinable()) {
            stop.cancel();
            thread.join();
        }
    }
    bool wait_listening() {
        return eventually([&] {
            net::Socket probe;
            auto s = net::Socket::connect(config.bind_addr == "::" ? "::1" : config.bind_addr, config.port, 200ms);
            return s.has_value() || done;
        }) && !done;
    }
    void stop_and_join() {
        stop.cancel();
        thread.join();
    }
    std::vector<net::ReceivedDicomFile> drain() {
        std::vector<net::ReceivedDicomFile> out;
        for (;;) {
            auto r = rx->try_recv();
            if (r.status != rt::RecvStatus::Item) return out;
            out.push_back(std::move(*r.value));
        }
    }
};

net::ScpConfig config_for(const std::string& host, std::vector<std::string> ae_allow = {},
                          std::vector<std::string> ip_allow = {}) {
    return net::ScpConfig{"DRAVLIN", host, free_port(host == "::" ? "::1" : host), std::move(ae_allow), std::move(ip_allow)};
}

net::NetResult<net::Association> associate(const std::string& host, uint16_t port, const std::string& calling = "RAW") {
    net::RequestorOptions o;
    o.calling_ae = calling;
    o.called_ae = "DRAVLIN";
    o.presentation_contexts = {{1, "1.2.840.10008.1.1", {"1.2.840.10008.1.2"}}};
    o.connect_timeout = 30s;
    o.read_timeout = 60s;
    o.write_timeout = 60s;
    return net::Association::request(host, port, o);
}

bool echo_over(net::Association& a) {
    if (!a.send_pdata_command(1, net::build_c_echo_rq(1))) return false;
    auto p = a.receive();
    if (!p) {
        ADD_FAILURE() << p.error().display();
        return false;
    }
    auto* pd = std::get_if<net::PData>(&*p);
    return pd && !pd->pdvs.empty() && net::read_command_u16(pd->pdvs[0].data, net::kTagStatus) == 0;
}

// A small CT series written by DCMTK in Explicit VR Little Endian.
std::vector<fs::path> make_ct_series(const fs::path& dir, int slices, int size) {
    EXPECT_TRUE(dravlin::dicom::init_dcmtk());
    fs::create_directories(dir);
    std::vector<fs::path> out;
    std::vector<Uint16> pixels(static_cast<size_t>(size) * size);
    for (int i = 0; i < slices; ++i) {
        DcmFileFormat ff;
        DcmDataset* ds = ff.getDataset();
        std::string uid = "1.2.826.0.1.3680043.2.1125.77." + std::to_string(i + 1);
        ds->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
        ds->putAndInsertString(DCM_SOPInstanceUID, uid.c_str());
        ds->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1125.77.0.1");
        ds->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1125.77.0.2");
        ds->putAndInsertString(DCM_Modality, "CT");
        ds->putAndInsertString(DCM_PatientID, "NET-TEST");
        ds->putAndInsertString(DCM_PatientName, "Teste^Rede");
        ds->putAndInsertString(DCM_InstanceNumber, std::to_string(i + 1).c_str());
        ds->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(size));
        ds->putAndInsertUint16(DCM_Columns, static_cast<Uint16>(size));
        ds->putAndInsertUint16(DCM_BitsAllocated, 16);
        ds->putAndInsertUint16(DCM_BitsStored, 16);
        ds->putAndInsertUint16(DCM_HighBit, 15);
        ds->putAndInsertUint16(DCM_PixelRepresentation, 1);
        ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
        ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
        for (size_t p = 0; p < pixels.size(); ++p) pixels[p] = static_cast<Uint16>(p * 31 + static_cast<size_t>(i));
        ds->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
        fs::path f = dir / ("ct" + std::to_string(i) + ".dcm");
        EXPECT_TRUE(ff.saveFile(f.c_str(), EXS_LittleEndianExplicit).good());
        out.push_back(f);
    }
    return out;
}

class Peers : public ::testing::Test {
protected:
    TempDir dir{"dicomnet-peers"};
    fs::path staging = dir / "staging";
    dravlin::util::log::ScopedCapture cap;
};

// DCMTK 3.6.7's tools reach IPv4 peers only, so ::1 is exercised with our own requester, which
// also stores a real sample and checks that its data set arrives unchanged.
TEST_F(Peers, EchoAndStoreOnIpv4AndIpv6) {
    const std::string sample = file_bytes(kSamples / "CT_small.dcm");  // Explicit VR Little Endian
    const std::string sample_data = data_set_of(sample);
    const std::string sample_uid = "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322";
    for (std::string host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        cap->clear();
        fs::path st = staging / (host == "::1" ? "v6" : "v4");
        Receiver r(config_for(host), st);
        ASSERT_TRUE(r.wait_listening());
        if (host == "127.0.0.1") {
            auto c = run("echoscu -aet ECHOSCU -aec WHATEVER " + host + " " + std::to_string(r.config.port), dir.path());
            EXPECT_EQ(c.code, 0) << c.output;
        }
        net::RequestorOptions o;
        o.calling_ae = "OURSCU";
        o.called_ae = "DRAVLIN";
        o.presentation_contexts = {{1, "1.2.840.10008.1.1", {"1.2.840.10008.1.2"}},
                                   {3, "1.2.840.10008.5.1.4.1.1.2", {"1.2.840.10008.1.2.1"}}};
        auto a = net::Association::request(host, r.config.port, o);
        ASSERT_TRUE(a) << a.error().display();
        EXPECT_TRUE(echo_over(*a));
        ASSERT_TRUE(a->send_pdata_command(3, net::build_c_store_rq(2, "1.2.840.10008.5.1.4.1.1.2", sample_uid)));
        ASSERT_TRUE(a->send_data(3, sample_data));
        auto rsp = a->receive();
        ASSERT_TRUE(rsp);
        auto& pd = std::get<net::PData>(*rsp);
        EXPECT_EQ(net::read_command_u16(pd.pdvs.at(0).data, net::kTagStatus), 0);
        ASSERT_TRUE(a->release());
        r.stop_and_join();
        EXPECT_TRUE(r.result) << r.result.error().display();
        fs::path staged = st / (sample_uid + ".dcm");
        EXPECT_TRUE(data_set_of(file_bytes(staged)) == sample_data);
        auto items = r.drain();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].path, staged);
        EXPECT_EQ(items[0].calling_ae, "OURSCU");
        auto e = cap->entries();
        auto started = std::find_if(e.begin(), e.end(), [](auto& x) { return x.message == "DICOM SCP listener started"; });
        ASSERT_NE(started, e.end());
        EXPECT_EQ(started->field("addr"), host + ":" + std::to_string(r.config.port));
        EXPECT_TRUE(cap->contains("Association release requested"));
        EXPECT_TRUE(cap->contains("All association handler threads finished"));
    }
}

// storescu sends real files; the staged data set bytes equal what storescp keeps bit for bit and,
// for the series written here, the source files' own data sets.
TEST_F(Peers, StorescuSeriesAndSamplesArriveByteExact) {
    auto series = make_ct_series(dir / "series", 500, 32);
    std::vector<fs::path> samples;
    // One instance per SOP Instance UID (the MR_small variants share theirs).
    for (auto n : {"CT_small.dcm", "MR_small_bigendian.dcm", "rtstruct.dcm", "rtplan.dcm", "rtdose.dcm", "test-SR.dcm"})
        samples.push_back(kSamples / n);

    // The oracle: storescp writing what it receives unchanged.
    fs::path oracle = dir / "oracle";
    fs::create_directories(oracle);
    uint16_t oport = free_port("127.0.0.1");
    std::string oracle_cmd = "storescp -B -od " + oracle.string() + " " + std::to_string(oport);
    pid_t pid = fork();
    if (pid == 0) {
        execlp("sh", "sh", "-c", ("exec " + oracle_cmd + " >/dev/null 2>&1").c_str(), nullptr);
        _exit(127);
    }

    std::string sample_args;
    for (auto& s : samples) sample_args += " " + s.string();
    for (std::string host : {"127.0.0.1"}) {
        SCOPED_TRACE(host);
        fs::path st = staging / (host == "::1" ? "v6" : "v4");
        Receiver r(config_for(host), st);
        ASSERT_TRUE(r.wait_listening());
        std::string args = sample_args + (host == "127.0.0.1" ? " +sd " + (dir / "series").string() : "");
        auto c = run("storescu -aet STORESCU -aec DRAVLIN " + host + " " + std::to_string(r.config.port) + args, dir.path());
        EXPECT_EQ(c.code, 0) << c.output;
        r.stop_and_join();
        ASSERT_TRUE(r.result) << r.result.error().display();
        auto items = r.drain();
        size_t expected = samples.size() + (host == "127.0.0.1" ? series.size() : 0);
        EXPECT_EQ(items.size(), expected);
        for (auto& i : items) EXPECT_EQ(i.calling_ae, "STORESCU");
        size_t staged = 0;
        for (auto& e : fs::directory_iterator(st)) staged += e.path().extension() == ".dcm";
        EXPECT_EQ(staged, expected);
    }
    // Series: staged data set == the source file's data set.
    for (size_t i = 0; i < series.size(); i += 50) {
        std::string uid = "1.2.826.0.1.3680043.2.1125.77." + std::to_string(i + 1);
        EXPECT_TRUE(data_set_of(file_bytes(staging / "v4" / (uid + ".dcm"))) == data_set_of(file_bytes(series[i]))) << uid;
    }
    // Samples: staged data set == storescp's bit-preserved copy.
    ASSERT_TRUE(eventually([&] {
        return run("echoscu 127.0.0.1 " + std::to_string(oport), dir.path()).code == 0;
    }));
    auto c = run("storescu 127.0.0.1 " + std::to_string(oport) + sample_args, dir.path());
    EXPECT_EQ(c.code, 0) << c.output;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    size_t compared = 0;
    for (auto& e : fs::directory_iterator(oracle)) {
        std::string name = e.path().filename().string();
        std::string uid = name.substr(name.find('.') + 1);
        fs::path ours = staging / "v4" / (dravlin::util::sanitize_uid(uid) + ".dcm");
        ASSERT_TRUE(fs::exists(ours)) << name;
        EXPECT_TRUE(data_set_of(file_bytes(ours)) == data_set_of(file_bytes(e.path()))) << name;
        ++compared;
    }
    EXPECT_EQ(compared, samples.size());
    // And DCMTK reads our files.
    auto d = run("dcmdump -q " + (staging / "v4" / "1.2.826.0.1.3680043.2.1125.77.1.dcm").string(), dir.path());
    EXPECT_EQ(d.code, 0) << d.output;
    EXPECT_NE(d.output.find("NET-TEST"), std::string::npos);
}

// The structure set of a whole-body auto-segmentation (200 ROIs of 500 contours of 64 points,
// 134 MB, some 350 MiB in DCMTK) is received and handed on. Its read waits for room in the
// service's read memory: with none to be had within the wait, a store is answered 0xA700 (the peer
// may send it again) and nothing is kept.
TEST_F(Peers, TheLargestStructureSetIsReceivedAndAStoreWithNoRoomToReadIsAnsweredOutOfResources) {
    dravlin::test_support::LargeRtstructSpec spec;
    const fs::path rtstruct = dir / "rtstruct-200x500.dcm";
    ASSERT_TRUE(dravlin::util::write_file(rtstruct, dravlin::test_support::large_rtstruct(spec)));
    {
        // storescu reads the whole file between the association and its first data, and the check
        // of what came reads it again before the answer: on a busy machine either takes minutes
        // under the sanitizers, past storescu's own 60 s socket timeout too.
        net::ScpTuning t;
        t.io_timeout = 600s;
        Receiver r(config_for("127.0.0.1"), staging, t);
        ASSERT_TRUE(r.wait_listening());
        auto c = run("storescu -ta 600 -ts 600 -aet STORESCU -aec DRAVLIN 127.0.0.1 " + std::to_string(r.config.port) + " " +
                         rtstruct.string(),
                     dir.path());
        EXPECT_EQ(c.code, 0) << c.output;
        r.stop_and_join();
        auto items = r.drain();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].path, staging / (spec.sop_instance + ".dcm"));
        // As the file validator reads it (storescu may have sent it in another transfer syntax).
        auto md = dravlin::dicom::parse_whole_dicom_file(items[0].path);
        ASSERT_TRUE(md) << md.error().display();
        EXPECT_EQ(md->sop_instance_uid, spec.sop_instance);
        EXPECT_EQ(md->modality, "RTSTRUCT");
    }

    rt::ManualClock clock;
    dravlin::dicom::testing::ScopedReadBudget budget(64 << 20, clock.source());
    auto held = budget->acquire(64 << 20, rt::CancellationToken(), clock.now());
    ASSERT_TRUE(held);
    const fs::path st = staging / "busy";
    Receiver r(config_for("127.0.0.1"), st);
    ASSERT_TRUE(r.wait_listening());
    net::RequestorOptions o;
    o.calling_ae = "OURSCU";
    o.called_ae = "DRAVLIN";
    o.presentation_contexts = {{1, "1.2.840.10008.5.1.4.1.1.2", {"1.2.840.10008.1.2.1"}}};
    auto a = net::Association::request("127.0.0.1", r.config.port, o);
    ASSERT_TRUE(a) << a.error().display();
    const std::string sample_uid = "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322";
    const std::string sample_data = data_set_of(file_bytes(kSamples / "CT_small.dcm"));
    const auto store = [&](uint16_t id) -> std::optional<uint16_t> {
        if (!a->send_pdata_command(1, net::build_c_store_rq(id, "1.2.840.10008.5.1.4.1.1.2", sample_uid))) return {};
        if (!a->send_data(1, sample_data)) return {};
        auto rsp = a->receive();
        if (!rsp || !std::holds_alternative<net::PData>(*rsp)) return {};
        return net::read_command_u16(std::get<net::PData>(*rsp).pdvs.at(0).data, net::kTagStatus);
    };
    std::optional<uint16_t> refused;
    std::thread first([&] { refused = store(1); });
    ASSERT_TRUE(eventually([&] { return budget->waiting() == 1; }, 60s));
    clock.advance(dravlin::dicom::kReadRoomPatience);
    first.join();
    EXPECT_EQ(refused, std::optional<uint16_t>(0xA700));
    EXPECT_TRUE(cap->contains("Received data set refused"));
    EXPECT_FALSE(fs::exists(st / (sample_uid + ".dcm")));
    // With room again, the same store goes through on the same association.
    held.lease.release();
    EXPECT_EQ(store(2), std::optional<uint16_t>(0x0000));
    ASSERT_TRUE(a->release());
    r.stop_and_join();
    EXPECT_EQ(r.drain().size(), 1u);
    EXPECT_TRUE(fs::exists(st / (sample_uid + ".dcm")));
}

TEST_F(Peers, AeAndIpAllowlists) {
    {
        Receiver r(config_for("127.0.0.1", {"STORESCU"}), staging);
        ASSERT_TRUE(r.wait_listening());
        std::string port = std::to_string(r.config.port);
        EXPECT_EQ(run("echoscu -aet STORESCU 127.0.0.1 " + port, dir.path()).code, 0);
        auto c = run("echoscu -aet storescu 127.0.0.1 " + port, dir.path());
        EXPECT_NE(c.code, 0);
        EXPECT_NE(c.output.find("Calling AE Title Not Recognized"), std::string::npos) << c.output;
        r.stop_and_join();
        EXPECT_TRUE(cap->contains("Association handling failed"));
    }
    {
        // Dual-stack wildcard: IPv4 peers appear as IPv4-mapped addresses.
        Receiver r(config_for("::", {}, {"::ffff:127.0.0.1"}), staging);
        ASSERT_TRUE(r.wait_listening());
        // The readiness probe came from ::1 and was turned away.
        ASSERT_TRUE(eventually([&] { return cap->contains("Rejecting connection: IP not in allowlist"); }));
        cap->clear();
        std::string port = std::to_string(r.config.port);
        EXPECT_EQ(run("echoscu 127.0.0.1 " + port, dir.path()).code, 0);
        auto v6 = net::Socket::connect("::1", r.config.port, 30s);
        ASSERT_TRUE(v6);
        v6->set_timeouts(60s, 60s);
        char b;
        auto got = v6->read_some(&b, 1);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, 0u);  // closed without a word
        r.stop_and_join();
        EXPECT_EQ(cap->count("Rejecting connection: IP not in allowlist"), 1u);
        EXPECT_EQ(cap->count("Association release requested"), 1u);
        EXPECT_FALSE(cap->contains("Rejecting association: max concurrent limit reached"));
    }
}

TEST_F(Peers, EleventhConnectionIsClosedAndAFreedSlotIsReused) {
    net::ScpTuning t;
    t.io_timeout = 600s;  // the live associations wait, silent, for as long as the test takes
    Receiver r(config_for("127.0.0.1"), staging, t);
    ASSERT_TRUE(r.wait_listening());
    ASSERT_TRUE(eventually([&] { return cap->contains("Association handling failed"); }));  // the probe
    cap->clear();
    std::vector<net::Association> live;
    for (int i = 0; i < 10; ++i) {
        auto a = associate("127.0.0.1", r.config.port);
        ASSERT_TRUE(a) << a.error().display();
        live.push_back(std::move(*a));
    }
    auto extra = net::Socket::connect("127.0.0.1", r.config.port, 30s);
    ASSERT_TRUE(extra);
    extra->set_timeouts(60s, 60s);
    char b;
    auto got = extra->read_some(&b, 1);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);  // closed without a word
    auto e = cap->entries();
    auto w = std::find_if(e.begin(), e.end(),
                          [](auto& x) { return x.message == "Rejecting association: max concurrent limit reached"; });
    ASSERT_NE(w, e.end());
    EXPECT_EQ(w->field("active"), "10");
    EXPECT_EQ(w->field("max"), "10");
    EXPECT_EQ(cap->count("Incoming DICOM association"), 10u);

    ASSERT_TRUE(live[0].release());
    // The slot is free once that handler has returned, a moment after its release answer.
    std::optional<net::Association> again;
    ASSERT_TRUE(eventually([&] {
        auto a = associate("127.0.0.1", r.config.port);
        if (a) again.emplace(std::move(*a));
        return a.has_value();
    }));
    EXPECT_TRUE(echo_over(*again));
    ASSERT_TRUE(again->release());
    for (size_t i = 1; i < live.size(); ++i) ASSERT_TRUE(live[i].release());
    r.stop_and_join();
    EXPECT_TRUE(r.result);
}

// An association thread that cannot be started costs only that connection: it is closed without a
// word, its slot is given back (with one slot, the next peer gets in), and the port stays open.
TEST_F(Peers, AnAssociationThreadThatCannotStartRefusesOnlyThatConnection) {
    net::ScpTuning t;
    t.max_associations = 1;
    Receiver r(config_for("127.0.0.1"), staging, t);
    ASSERT_TRUE(r.wait_listening());
    ASSERT_TRUE(eventually([&] { return cap->contains("Association handling failed"); }));  // the probe
    {
        dravlin::test_support::ThreadStartsFail no_threads;
        auto refused = net::Socket::connect("127.0.0.1", r.config.port, 30s);
        ASSERT_TRUE(refused);
        refused->set_timeouts(60s, 60s);
        char b;
        auto got = refused->read_some(&b, 1);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, 0u);
        ASSERT_TRUE(eventually([&] { return cap->contains("Failed to start association thread"); }));
    }
    auto a = associate("127.0.0.1", r.config.port);
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_TRUE(echo_over(*a));
    ASSERT_TRUE(a->release());
    EXPECT_FALSE(r.done);
    r.stop_and_join();
    EXPECT_TRUE(r.result) << r.result.error().display();
    EXPECT_FALSE(cap->contains("Rejecting association: max concurrent limit reached"));
    EXPECT_EQ(cap->count("Failed to start association thread"), 1u);
}

// Peers that trickle their first PDU a byte at a time, each byte well inside the timeout, lose
// their slots once the timeout has passed since the PDU began, so a real sender gets in. The
// timeout is long enough that the real sender's own silence between its steps never reaches it.
TEST_F(Peers, TricklingPeersDoNotKeepTheSlots) {
    net::ScpTuning t;
    t.io_timeout = 20s;
    t.max_associations = 2;
    Receiver r(config_for("127.0.0.1"), staging, t);
    ASSERT_TRUE(r.wait_listening());
    ASSERT_TRUE(eventually([&] { return cap->contains("Association handling failed"); }));  // the probe
    cap->clear();

    net::AssociateRq rq;
    rq.calling_ae = "TRICKLE";
    rq.called_ae = "DRAVLIN";
    rq.presentation_contexts = {{1, "1.2.840.10008.1.1", {"1.2.840.10008.1.2"}}};
    const std::string bytes = net::encode_pdu(rq);
    std::atomic<bool> done{false};
    std::vector<std::thread> tricklers;
    std::vector<size_t> sent(2, 0);
    for (size_t i = 0; i < 2; ++i) {
        auto sock = net::Socket::connect("127.0.0.1", r.config.port, 30s);
        ASSERT_TRUE(sock);
        tricklers.emplace_back([&, i, s = std::move(*sock)]() mutable {
            while (!done && sent[i] < bytes.size() && s.write_all(bytes.substr(sent[i], 1))) {
                ++sent[i];
                std::this_thread::sleep_for(500ms);
            }
        });
    }
    ASSERT_TRUE(eventually([&] { return cap->count("Incoming DICOM association") == 2; }));
    std::optional<net::Association> real;
    EXPECT_TRUE(eventually(
        [&] {
            auto a = associate("127.0.0.1", r.config.port);
            if (a) real.emplace(std::move(*a));
            return a.has_value();
        },
        120s));
    const bool echoed = real && echo_over(*real);
    const bool released = real && real->release();
    // The real sender got in when the first slot came free; the other trickler, which may have
    // begun a little later, loses its slot the same way.
    auto timed_out = [&] {
        size_t n = 0;
        for (const auto& e : cap->entries())
            if (e.message == "Association handling failed" &&
                e.field("error").value_or("").find("timed out receiving a PDU") != std::string::npos)
                ++n;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return timed_out() == 2; })) << timed_out();
    done = true;
    for (auto& th : tricklers) th.join();
    ASSERT_TRUE(real);
    EXPECT_TRUE(echoed);
    EXPECT_TRUE(released);
    for (size_t s : sent) EXPECT_LT(s, bytes.size());
    r.stop_and_join();
    EXPECT_TRUE(r.result);
}

// A stop lets live associations finish, but frees the port at once for the next receiver.
TEST_F(Peers, StopWaitsForLiveAssociationsAndReleasesThePort) {
    net::ScpTuning t;
    t.io_timeout = 600s;  // the live associations wait, silent, for as long as the test takes
    auto cfg = config_for("127.0.0.1");
    Receiver r(cfg, staging, t);
    ASSERT_TRUE(r.wait_listening());
    ASSERT_TRUE(eventually([&] { return cap->contains("Association handling failed"); }));  // the probe
    std::vector<net::Association> live;
    for (int i = 0; i < 3; ++i) {
        auto a = associate("127.0.0.1", cfg.port);
        ASSERT_TRUE(a);
        live.push_back(std::move(*a));
    }
    ASSERT_TRUE(eventually([&] { return cap->count("Association established") == 3; }));
    auto t0 = std::chrono::steady_clock::now();
    r.stop.cancel();
    ASSERT_TRUE(eventually([&] { return cap->contains("Waiting for association handler threads to finish"); }));
    // At the stop, not when the live associations' timeout ends them.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
    auto e = cap->entries();
    auto w = std::find_if(e.begin(), e.end(),
                          [](auto& x) { return x.message == "Waiting for association handler threads to finish"; });
    EXPECT_EQ(w->field("remaining"), "3");
    EXPECT_FALSE(r.done);

    // The replacement comes up on the same port while the old one still waits.
    Receiver next(cfg, staging, t);
    ASSERT_TRUE(next.wait_listening());
    EXPECT_EQ(run("echoscu 127.0.0.1 " + std::to_string(cfg.port), dir.path()).code, 0);
    EXPECT_FALSE(r.done);
    for (auto& a : live) EXPECT_TRUE(echo_over(a));  // old associations still served
    for (auto& a : live) ASSERT_TRUE(a.release());
    r.thread.join();
    EXPECT_TRUE(r.result);
    next.stop_and_join();
    EXPECT_TRUE(next.result);
}

TEST_F(Peers, StartupFailuresAndAStopSeenFirst) {
    // Port held by someone else.
    auto holder = net::Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(holder);
    net::ScpTuning t;
    t.bind_retry = 0ms;
    rt::CancellationToken never;
    auto [tx, rx] = rt::channel<net::ReceivedDicomFile>(10);
    net::ScpConfig cfg{"DRAVLIN", "127.0.0.1", holder->local_port(), {}, {}};
    net::run_scp_task(cfg, staging, tx, never, t);
    auto e = cap->entries();
    auto f = std::find_if(e.begin(), e.end(), [](auto& x) { return x.message == "DICOM SCP failed"; });
    ASSERT_NE(f, e.end());
    EXPECT_EQ(f->target, "dravlin_service::daemon");
    EXPECT_EQ(f->field("error"), "Failed to bind SCP listener on 127.0.0.1:" + std::to_string(cfg.port) +
                                     ": Address already in use (os error 98)");

    // Staging directory under a regular file.
    dravlin::util::write_file(dir / "file", "x").value();
    auto s = net::run_scp(cfg, dir / "file" / "staging", tx, never, t);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "Failed to write DICOM file to staging: Not a directory (os error 20)");

    // A stop already given: nothing is accepted, the call returns.
    Receiver r(config_for("127.0.0.1"), staging, {}, true);
    r.thread.join();
    EXPECT_TRUE(r.result);
    EXPECT_FALSE(cap->contains("Incoming DICOM association"));
}

}  // namespace

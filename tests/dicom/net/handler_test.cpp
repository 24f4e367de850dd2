// One association of the receiver, driven PDU by PDU from a raw client over a socket pair.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "../../support/eventually.hpp"
#include "../../support/pinned_file.hpp"
#include "../../support/toolkit_throws.hpp"
#include "dravlin/dicom/net/command.hpp"
#include "dravlin/dicom/net/scp.hpp"
#include "dravlin/dicom/parser.hpp"
#include "dravlin/dicom/staging.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"

namespace net = dravlin::dicom::net;
namespace rt = dravlin::runtime;
namespace fs = std::filesystem;
using dravlin::util::TempDir;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

constexpr std::string_view kCt = "1.2.840.10008.5.1.4.1.1.2";
constexpr std::string_view kFind = "1.2.840.10008.5.1.4.1.2.1.1";

std::string dataset(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 8));
    return s;
}

constexpr std::string_view kImplicit = "1.2.840.10008.1.2";
constexpr std::string_view kExplicit = "1.2.840.10008.1.2.1";
constexpr std::string_view kBigEndian = "1.2.840.10008.1.2.2";

// One element of a data set, in the given transfer syntax: UIDs (padded with a NUL to even
// length) as UI, anything else as OW.
std::string element(std::string_view ts, uint16_t group, uint16_t number, std::string value, bool uid) {
    if (uid && value.size() % 2) value.push_back('\0');
    const bool big = ts == kBigEndian;
    auto u16 = [&](uint16_t v) {
        return big ? std::string{char(v >> 8), char(v & 0xff)} : std::string{char(v & 0xff), char(v >> 8)};
    };
    auto u32 = [&](uint32_t v) { return big ? u16(uint16_t(v >> 16)) + u16(uint16_t(v)) : u16(uint16_t(v)) + u16(uint16_t(v >> 16)); };
    std::string out = u16(group) + u16(number);
    if (ts == kImplicit) return out + u32(static_cast<uint32_t>(value.size())) + value;
    if (uid) return out + "UI" + u16(static_cast<uint16_t>(value.size())) + value;
    return out + "OW" + std::string(2, '\0') + u32(static_cast<uint32_t>(value.size())) + value;
}

// A data set ingest keeps (SOP class and instance, study and series UIDs) and pixel data of
// filler bytes, about `size` bytes in all, in the given transfer syntax.
std::string instance(std::string_view sop_uid, size_t size, std::string_view ts = kImplicit, char seed = 'a') {
    std::string d = element(ts, 0x0008, 0x0016, std::string(kCt), true) +
                    element(ts, 0x0008, 0x0018, std::string(sop_uid), true) +
                    element(ts, 0x0020, 0x000D, "1.2.826.0.9", true) + element(ts, 0x0020, 0x000E, "1.2.826.0.9.1", true);
    const size_t header = d.size() + (ts == kImplicit ? 8 : 12);
    return d + element(ts, 0x7FE0, 0x0010, dataset(size > header ? (size - header) & ~size_t{1} : 0, seed), false);
}

net::PData pdata(std::initializer_list<net::Pdv> pdvs) { return net::PData{std::vector<net::Pdv>(pdvs)}; }
net::Pdv cmd(uint8_t pc, std::string b, bool last = true) { return net::Pdv{pc, true, last, std::move(b)}; }
net::Pdv dat(uint8_t pc, std::string b, bool last) { return net::Pdv{pc, false, last, std::move(b)}; }

std::vector<fs::path> files_in(const fs::path& d) {
    std::vector<fs::path> out;
    if (!fs::exists(d)) return out;
    for (auto& e : fs::directory_iterator(d)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::string slurp(const fs::path& p) { return dravlin::util::read_file(p).value(); }

// The staging directory's flushes, each traced with what the directory held at that moment. A flush
// can be made to fail, and directory flushes can be held at a gate and let go one by one.
class TracingFlush : public net::StagingFlush {
public:
    explicit TracingFlush(const fs::path& dir) : StagingFlush(dir), dir_(dir) {}

    std::atomic<int> fail_file{0}, fail_directory{0};  // the errno a flush fails with; 0: it does not

    void hold() {
        std::lock_guard l(m_);
        gated_ = true;
    }
    void let_go(int flushes) {
        std::lock_guard l(m_);
        permits_ += flushes;
        cv_.notify_all();
    }
    void release() {
        std::lock_guard l(m_);
        gated_ = false;
        cv_.notify_all();
    }
    // Waits until `n` directory flushes have begun.
    bool begun(int n) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, 60s, [&] { return directory_flushes_ >= n; });
    }
    std::vector<std::string> trace() {
        std::lock_guard l(m_);
        return trace_;
    }

    dravlin::util::Result<void, dravlin::util::IoError> file(int fd) override {
        note("file");
        if (const int e = fail_file.load()) return dravlin::util::fail(dravlin::util::IoError::from_errno(e));
        return StagingFlush::file(fd);
    }

protected:
    dravlin::util::Result<void, dravlin::util::IoError> sync_directory(const fs::path& dir) override {
        note("directory");
        {
            std::unique_lock l(m_);
            ++directory_flushes_;
            cv_.notify_all();
            cv_.wait(l, [&] { return !gated_ || permits_ > 0; });
            if (gated_) --permits_;
        }
        if (const int e = fail_directory.load()) return dravlin::util::fail(dravlin::util::IoError::from_errno(e));
        return StagingFlush::sync_directory(dir);
    }

private:
    void note(std::string what) {
        what += ":";
        if (fs::exists(dir_))
            for (auto& e : fs::directory_iterator(dir_)) {
                const std::string name = e.path().filename().string();
                what += " " + (name.ends_with(".partial") ? std::string("partial") : name);
            }
        std::lock_guard l(m_);
        trace_.push_back(what);
    }

    fs::path dir_;
    std::mutex m_;
    std::condition_variable cv_;
    bool gated_ = false;
    int permits_ = 0;
    int directory_flushes_ = 0;
    std::vector<std::string> trace_;
};

class Harness : public ::testing::Test {
protected:
    TempDir dir{"dicomnet-handler"};
    fs::path staging = dir / "staging";
    dravlin::util::log::ScopedCapture cap;
    std::optional<rt::Receiver<net::ReceivedDicomFile>> rx;
    std::thread server;
    net::AssociationOutcome result;
    net::Socket client_socket;
    net::Association client;
    // What the service's records say of a file already at an instance's name; none: nothing.
    dravlin::dicom::StagedFileCheck staged_check;
    // How long the client waits for each PDU.
    net::Millis client_timeout = 60s;  // bounds a hang only
    // The clock of the server's time limits; empty: the steady clock.
    rt::TimeSource server_clock;
    // Set once the server has ended the association.
    std::atomic<bool> served{false};

    void SetUp() override { fs::create_directories(staging); }
    void TearDown() override {
        client.close();
        if (server.joinable()) server.join();
    }

    // Serves one association on a thread; the instances go to the staging directory (flushed by
    // `flush` when given), or to `sink`. The I/O timeout's default is one that only a test that
    // stopped talking reaches.
    void start(net::ScpConfig cfg = {"DRAVLIN", "127.0.0.1", 0, {}, {}}, net::Millis io = 60s,
               net::InstanceSink* sink = nullptr, std::shared_ptr<net::StagingFlush> flush = nullptr) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        auto [tx, r] = rt::channel<net::ReceivedDicomFile>(100);
        rx.emplace(std::move(r));
        served = false;
        server = std::thread([this, cfg, io, sink, flush, fd = sv[0], tx = std::move(tx)]() mutable {
            net::Socket connection(fd);
            connection.set_clock(server_clock);
            result = sink ? net::serve_association(std::move(connection), cfg, *sink, io)
                          : net::handle_association(std::move(connection), cfg, staging, std::move(tx), io, flush,
                                                    staged_check);
            served = true;
        });
        client_socket = net::Socket(sv[1]);
    }

    net::NetResult<net::Association> request(std::vector<net::PresentationContextProposal> pcs,
                                             std::string calling = "STORESCU") {
        net::RequestorOptions o;
        o.calling_ae = calling;
        o.called_ae = "ANYTHING";
        o.presentation_contexts = std::move(pcs);
        o.read_timeout = client_timeout;
        o.write_timeout = client_timeout;
        return net::Association::request_over(std::move(client_socket), o);
    }

    void associate(std::vector<net::PresentationContextProposal> pcs = {
                       {1, std::string(kCt), {"1.2.840.10008.1.2"}},
                       {3, std::string(kCt), {"1.2.840.10008.1.2.1"}},
                       {5, "1.2.840.10008.1.1", {"1.2.840.10008.1.2"}},
                       {7, std::string(kCt), {"1.2.840.10008.1.2.2"}},
                       {9, std::string(kCt), {"1.2.840.10008.1.2.4.50"}}}) {  // refused
        auto a = request(std::move(pcs));
        ASSERT_TRUE(a) << a.error().display();
        client = std::move(*a);
    }

    void send(const net::Pdu& p) { ASSERT_TRUE(client.send(p)); }

    // The next PDU must be a P-DATA-TF holding one whole command; returns it and its context id.
    std::pair<std::string, uint8_t> response() {
        auto p = client.receive();
        EXPECT_TRUE(p) << (p ? "" : p.error().display());
        if (!p) return {};
        auto* pd = std::get_if<net::PData>(&*p);
        EXPECT_TRUE(pd) << net::describe_pdu(*p);
        if (!pd || pd->pdvs.size() != 1) return {};
        EXPECT_TRUE(pd->pdvs[0].is_command && pd->pdvs[0].is_last);
        return {pd->pdvs[0].data, pd->pdvs[0].pc_id};
    }

    uint16_t status_of_next() { return net::read_command_u16(response().first, net::kTagStatus).value_or(0xFFFF); }

    // The next answer must be this echo's: nothing was answered before it.
    void echo_ok() {
        send(pdata({cmd(5, net::build_c_echo_rq(9))}));
        auto [c, pc] = response();
        EXPECT_EQ(net::read_command_u16(c, net::kTagCommandField), net::kCEchoRsp);
        EXPECT_EQ(net::read_command_u16(c, net::kTagMessageIdBeingRespondedTo), 9);
        EXPECT_EQ(pc, 5);
    }

    void release_ok() {
        ASSERT_TRUE(client.release());
        server.join();
        expect_end(net::AssociationEnd::Released);
    }

    // How the association ended, and whether with an error.
    void expect_end(net::AssociationEnd end, bool with_error = false) {
        EXPECT_EQ(net::association_end_name(result.end), net::association_end_name(end));
        EXPECT_EQ(result.error.has_value(), with_error) << (result.error ? result.error->display() : "");
    }

    std::string expected_file(std::string_view ts, std::string_view cls, std::string_view uid, const std::string& data) {
        return net::build_part10_bytes(ts, cls, uid, data).value();
    }

    void expect_no_partials() {
        for (auto& f : files_in(staging)) EXPECT_EQ(f.string().find(".partial"), std::string::npos) << f;
    }

    // A C-STORE of `data` as instance `uid` on context 1, in one PDU; its answer must carry `status`
    // and name `uid`.
    void store_answered(uint16_t id, const std::string& uid, const std::string& data, uint16_t status) {
        send(pdata({cmd(1, net::build_c_store_rq(id, kCt, uid)), dat(1, data, true)}));
        auto [rsp, pc] = response();
        EXPECT_EQ(net::read_command_u16(rsp, net::kTagStatus), status);
        EXPECT_EQ(net::read_command_uid(rsp, net::kTagAffectedSopInstanceUid), uid);
    }

    // The messages of the warnings and errors logged since the capture was last cleared.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& e : cap->entries())
            if (e.level >= dravlin::util::log::Level::Warn) out.push_back(e.message);
        return out;
    }

    // The record of the refusal logged since the capture was last cleared; nullopt when none was.
    std::optional<dravlin::util::log::CaptureSink::Entry> refusal() {
        for (const auto& e : cap->entries())
            if (e.message == "Received data set refused") return e;
        return std::nullopt;
    }

    // The refusal is the one warning logged since the capture was last cleared, and its reason
    // starts with `reason`; its record.
    std::optional<dravlin::util::log::CaptureSink::Entry> expect_refused(std::string_view reason) {
        EXPECT_EQ(warnings(), std::vector<std::string>{"Received data set refused"});
        auto refused = refusal();
        if (refused) {
            const std::string why = refused->field("reason").value_or("");
            EXPECT_TRUE(why.starts_with(reason)) << why;
        }
        return refused;
    }
};

TEST_F(Harness, EchoAnswersWithTheMessageIdOrOne) {
    start();
    associate();
    send(pdata({cmd(5, net::build_c_echo_rq(7))}));
    auto [c, pc] = response();
    EXPECT_EQ(c.size(), 78u);
    EXPECT_EQ(pc, 5);
    EXPECT_EQ(net::read_command_u16(c, net::kTagMessageIdBeingRespondedTo), 7);
    EXPECT_EQ(net::read_command_u16(c, net::kTagStatus), 0);

    std::string no_id = net::CommandWriter().uid(2, "1.2.840.10008.1.1").u16(0x0100, 0x0030).u16(0x0800, 0x0101).finish();
    send(pdata({cmd(5, no_id)}));
    EXPECT_EQ(net::read_command_u16(response().first, net::kTagMessageIdBeingRespondedTo), 1);
    release_ok();
    EXPECT_TRUE(cap->contains("Association established"));
    EXPECT_TRUE(cap->contains("Association release requested"));
}

TEST_F(Harness, NegotiationAcceptsUnlistedClassesAndRefusesUnknownSyntaxes) {
    start();
    associate({{1, std::string(kFind), {"1.2.840.10008.1.2"}},
               {3, std::string(kCt), {"1.2.840.10008.1.2.4.50"}},
               {5, std::string(kCt), {"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.2", "1.2.840.10008.1.2"}}});
    const auto& pcs = client.presentation_contexts();
    ASSERT_EQ(pcs.size(), 3u);
    EXPECT_TRUE(pcs[0].accepted());
    EXPECT_EQ(pcs[0].transfer_syntax, "1.2.840.10008.1.2");
    EXPECT_EQ(pcs[1].result, 4);
    EXPECT_TRUE(pcs[2].accepted());
    EXPECT_EQ(pcs[2].transfer_syntax, "1.2.840.10008.1.2.2");  // the peer's preference among ours
    EXPECT_EQ(client.peer_max_pdu_length(), net::kScpMaxPduLength);
    release_ok();
}

TEST_F(Harness, AllowlistRefusesOtherCallingTitlesWithReason3) {
    start({"DRAVLIN", "", 0, {"STORESCU"}, {}});
    auto a = request({{1, "1.2.840.10008.1.1", {"1.2.840.10008.1.2"}}}, "storescu");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, net::NetError::Kind::Rejected);
    EXPECT_EQ(a.error().display(), "association rejected (result 1, source 1, reason 3)");
    server.join();
    expect_end(net::AssociationEnd::Rejected, true);
    EXPECT_EQ(result.error->kind, net::ScpError::Kind::Association);
}

// The same instance arriving in each of the ways a peer may cut it up is stored identically.
TEST_F(Harness, StoreAssemblesCommandAndDataAcrossPdus) {
    start();
    associate();
    struct Case {
        const char* name;
        std::function<void(const std::string& command, const std::string& data)> send_it;
    };
    std::vector<Case> cases = {
        {"command and whole data set in one PDU",
         [&](const std::string& c, const std::string& d) { send(pdata({cmd(1, c), dat(1, d, true)})); }},
        {"data set in three further PDUs",
         [&](const std::string& c, const std::string& d) {
             send(pdata({cmd(1, c)}));
             send(pdata({dat(1, d.substr(0, 4000), false)}));
             send(pdata({dat(1, d.substr(4000, 4000), false)}));
             send(pdata({dat(1, d.substr(8000), true)}));
         }},
        {"last command fragment with the first data fragment",
         [&](const std::string& c, const std::string& d) {
             send(pdata({cmd(1, c), dat(1, d.substr(0, 500), false)}));
             send(pdata({dat(1, d.substr(500, 5500), false)}));
             send(pdata({dat(1, d.substr(6000), true)}));
         }},
        {"command split across PDUs",
         [&](const std::string& c, const std::string& d) {
             send(pdata({cmd(1, c.substr(0, 20), false)}));
             send(pdata({cmd(1, c.substr(20), true), dat(1, d.substr(0, 6000), false)}));
             send(pdata({dat(1, d.substr(6000), true)}));
         }},
        {"small fragments",
         [&](const std::string& c, const std::string& d) {
             send(pdata({cmd(1, c)}));
             for (size_t i = 0; i < d.size(); i += 700)
                 send(pdata({dat(1, d.substr(i, 700), i + 700 >= d.size())}));
         }},
    };
    int n = 0;
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string uid = "1.2.826.0.1." + std::to_string(++n);
        const std::string data = instance(uid, 12000);  // fits one PDU with its command
        tc.send_it(net::build_c_store_rq(static_cast<uint16_t>(n), kCt, uid), data);
        auto [c, pc] = response();
        EXPECT_EQ(pc, 1);
        EXPECT_EQ(net::read_command_u16(c, net::kTagCommandField), net::kCStoreRsp);
        EXPECT_EQ(net::read_command_u16(c, net::kTagStatus), 0);
        EXPECT_EQ(net::read_command_u16(c, net::kTagMessageIdBeingRespondedTo), n);
        EXPECT_EQ(net::read_command_uid(c, net::kTagAffectedSopInstanceUid), uid);
        fs::path f = staging / (uid + ".dcm");
        EXPECT_EQ(slurp(f), expected_file("1.2.840.10008.1.2", kCt, uid, data));
        auto item = rx->try_recv();
        ASSERT_EQ(item.status, rt::RecvStatus::Item);
        EXPECT_EQ(item.value->path, f);
        EXPECT_EQ(item.value->calling_ae, "STORESCU");
        EXPECT_EQ(item.value->series_uid, "1.2.826.0.9.1");  // as the check before the answer read it
    }
    release_ok();
    expect_no_partials();
    EXPECT_EQ(files_in(staging).size(), cases.size());
}

TEST_F(Harness, ContextTransferSyntaxAndFallbackUids) {
    start();
    associate();
    // Explicit VR Little Endian on context 3; the answer goes out on 3.
    const std::string data = instance("1.2.3.4.5", 3000, kExplicit);
    send(pdata({cmd(3, net::build_c_store_rq(1, kCt, "1.2.3.4.5")), dat(3, data, true)}));
    auto [c, pc] = response();
    EXPECT_EQ(pc, 3);
    EXPECT_EQ(c.substr(c.size() - 18), "\0\0\0\x10\x0a\0\0\0" "1.2.3.4.5\0"s);
    EXPECT_EQ(slurp(staging / "1.2.3.4.5.dcm"), expected_file("1.2.840.10008.1.2.1", kCt, "1.2.3.4.5", data));

    // No SOP class and no SOP instance: kCt class, a name from the data.
    std::string bare = net::CommandWriter().u16(0x0100, 1).u16(0x0110, 4).u16(0x0800, 0).finish();
    const std::string unnamed = instance("1.2.3.5", 3000);
    send(pdata({cmd(1, bare), dat(1, unnamed, true)}));
    auto [c2, pc2] = response();
    std::string stem = net::unknown_instance_stem(unnamed);
    EXPECT_EQ(net::read_command_u16(c2, net::kTagStatus), net::kStatusSuccess);
    EXPECT_EQ(net::read_command_uid(c2, net::kTagAffectedSopInstanceUid), stem);
    EXPECT_EQ(net::read_command_uid(c2, net::kTagAffectedSopClassUid), "1.2.840.10008.5.1.4.1.1.2");
    EXPECT_EQ(slurp(staging / (stem + ".dcm")), expected_file("1.2.840.10008.1.2", kCt, stem, unnamed));

    // An empty SOP class counts as given: stored with it, not refused on every retry.
    std::string empty_class = net::CommandWriter().uid(2, "").u16(0x0100, 1).u16(0x0110, 6).u16(0x0800, 0)
                                  .uid(0x1000, "1.2.3.6").finish();
    const std::string classless = instance("1.2.3.6", 3000);
    send(pdata({cmd(1, empty_class), dat(1, classless, true)}));
    auto [c3, pc3] = response();
    EXPECT_EQ(net::read_command_u16(c3, net::kTagStatus), net::kStatusSuccess);
    EXPECT_EQ(net::read_command_uid(c3, net::kTagAffectedSopClassUid), "");
    EXPECT_EQ(slurp(staging / "1.2.3.6.dcm"), expected_file("1.2.840.10008.1.2", "", "1.2.3.6", classless));

    // A UID with nothing usable in a file name is not named ".dcm".
    send(pdata({cmd(1, net::build_c_store_rq(5, kCt, "abc")), dat(1, instance("abc", 100), true)}));
    EXPECT_EQ(status_of_next(), 0);
    EXPECT_TRUE(fs::exists(staging / (dravlin::dicom::staged_instance_stem("abc") + ".dcm")));
    EXPECT_FALSE(fs::exists(staging / ".dcm"));
    release_ok();
}

// The DIMSE loop alone: it hands the sink each data set as it arrives, with the transfer syntax of
// each fragment's context, and answers with what the sink decides.
struct RecordingSink : net::InstanceSink {
    std::vector<net::StoreRequest> begun;
    std::vector<std::pair<std::string, std::string>> fragments;  // bytes, transfer syntax
    int finished = 0, abandoned = 0;
    net::StoreReply reply{net::kStatusOutOfResources, "named-by-sink", false};
    void begin(const net::StoreRequest& r) override { begun.push_back(r); }
    void append(std::string_view f, std::string_view ts) override { fragments.emplace_back(f, ts); }
    net::StoreReply finish() override {
        ++finished;
        return reply;
    }
    void abandon() override { ++abandoned; }
};

TEST_F(Harness, TheSinkDecidesWhatBecomesOfAnInstance) {
    RecordingSink sink;
    start({"DRAVLIN", "", 0, {}, {}}, 60s, &sink);
    associate();
    send(pdata({cmd(1, net::build_c_store_rq(4, kCt, "1.2.5")), dat(1, "abc", false)}));
    send(pdata({dat(3, "de", true)}));
    auto [rsp, pc] = response();
    EXPECT_EQ(pc, 1);
    EXPECT_EQ(net::read_command_u16(rsp, net::kTagStatus), net::kStatusOutOfResources);
    EXPECT_EQ(net::read_command_uid(rsp, net::kTagAffectedSopInstanceUid), "named-by-sink");
    // A data set cut short by a release is abandoned, never finished.
    send(pdata({cmd(1, net::build_c_store_rq(5, kCt, "1.2.6")), dat(1, "x", false)}));
    release_ok();
    ASSERT_EQ(sink.begun.size(), 2u);
    EXPECT_EQ(sink.begun[0].calling_ae, "STORESCU");
    EXPECT_EQ(sink.begun[0].sop_class_uid, kCt);
    EXPECT_EQ(sink.begun[0].sop_instance_uid, "1.2.5");
    using Fragment = std::pair<std::string, std::string>;
    EXPECT_EQ(sink.fragments, (std::vector<Fragment>{{"abc", "1.2.840.10008.1.2"},
                                                     {"de", "1.2.840.10008.1.2.1"},
                                                     {"x", "1.2.840.10008.1.2"}}));
    EXPECT_EQ(sink.finished, 1);
    EXPECT_GE(sink.abandoned, 1);
    EXPECT_TRUE(files_in(staging).empty());

    // A sink that can hand nothing on any more ends the association after its answer.
    sink.reply.stop = true;
    client.close();
    start({"DRAVLIN", "", 0, {}, {}}, 60s, &sink);
    associate();
    send(pdata({cmd(1, net::build_c_store_rq(6, kCt, "1.2.7")), dat(1, "y", true)}));
    EXPECT_EQ(status_of_next(), net::kStatusOutOfResources);
    server.join();
    expect_end(net::AssociationEnd::AbortedByUs, true);
    EXPECT_EQ(result.error->kind, net::ScpError::Kind::ChannelSend);
}

// The file names the transfer syntax of the context of the data set's last fragment, also when the
// peer switched contexts after the file was begun; the answer goes out on the request's context.
TEST_F(Harness, DataSetTakesTheTransferSyntaxOfItsLastFragment) {
    start();
    associate();
    const struct {
        const char* name;
        uint8_t first_pc, last_pc;
        size_t size;
        const char* ts;
    } cases[] = {
        {"implicit then explicit, header grows", 1, 3, 5000, "1.2.840.10008.1.2.1"},
        {"explicit then implicit, header shrinks", 3, 1, 5000, "1.2.840.10008.1.2"},
        {"little then big endian, same header size", 3, 7, 5000, "1.2.840.10008.1.2.2"},
        {"switch before the file is begun", 1, 7, 600, "1.2.840.10008.1.2.2"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uid = "1.2.826.0.2." + std::to_string(++n);
        const std::string data = instance(uid, c.size, c.ts, static_cast<char>('a' + n));
        const size_t half = data.size() / 2;
        send(pdata({cmd(1, net::build_c_store_rq(static_cast<uint16_t>(n), kCt, uid))}));
        send(pdata({dat(c.first_pc, data.substr(0, half), false)}));
        send(pdata({dat(c.last_pc, data.substr(half), true)}));
        auto [rsp, pc] = response();
        EXPECT_EQ(pc, 1);
        EXPECT_EQ(net::read_command_u16(rsp, net::kTagStatus), net::kStatusSuccess);
        EXPECT_EQ(slurp(staging / (uid + ".dcm")), expected_file(c.ts, kCt, uid, data));
    }
    release_ok();
    expect_no_partials();
}

// Anything on a presentation context that was not accepted (refused, or never proposed) cannot be
// read: the association is aborted at once, nothing is staged or posted, and one warning names
// the peer's AE title and the context. The peer never hears success for such data.
TEST_F(Harness, DataOnAContextThatWasNotAcceptedAbortsTheAssociation) {
    const struct {
        const char* name;
        uint8_t command_pc, data_pc, warned_pc;
        bool data_first_on_accepted;  // the data set begins on context 1 before it moves
    } cases[] = {
        {"command and data set on the refused context", 9, 9, 9, false},
        {"data set moving to the refused context", 1, 9, 9, true},
        {"command on a context never proposed", 11, 11, 11, false},
        {"echo on the refused context", 9, 0, 9, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.close();
        if (server.joinable()) server.join();
        cap->clear();
        start();
        associate();
        const std::string data = instance("1.2.826.0.5.1", 40000, kExplicit);
        if (c.data_pc == 0) {
            send(pdata({cmd(c.command_pc, net::build_c_echo_rq(3))}));
        } else {
            send(pdata({cmd(c.command_pc, net::build_c_store_rq(1, kCt, "1.2.826.0.5.1"))}));
            // The peer may see the abort before it has sent everything. Moving, the data set is
            // far enough on for its temporary file to be begun before the last fragment comes.
            for (size_t at = 0; at < data.size(); at += 10000) {
                const bool last = at + 10000 >= data.size();
                (void)client.send(pdata({dat(c.data_first_on_accepted && !last ? 1 : c.data_pc, data.substr(at, 10000), last)}));
            }
        }
        auto p = client.receive();
        ASSERT_TRUE(p) << p.error().display();
        auto* abort = std::get_if<net::Abort>(&*p);
        ASSERT_TRUE(abort) << net::describe_pdu(*p);
        EXPECT_EQ(abort->source, net::kAbortSourceServiceProvider);
        server.join();
        expect_end(net::AssociationEnd::AbortedByUs);
        EXPECT_TRUE(files_in(staging).empty());
        EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Closed);
        std::vector<std::pair<std::string, std::string>> warnings;
        for (const auto& e : cap->entries())
            if (e.level == dravlin::util::log::Level::Warn)
                warnings.emplace_back(e.field("calling_ae").value_or(""), e.field("pc_id").value_or(""));
        EXPECT_EQ(warnings, (std::vector<std::pair<std::string, std::string>>{
                                {"STORESCU", std::to_string(c.warned_pc)}}));
    }
}

// The staged name of a UID that is not digits and full stops only tells it apart from the UID it
// filters to: both instances are kept, each in its own file and posted, and only a copy of the same
// UID as sent is a duplicate. A UID of digits and full stops keeps its name.
TEST_F(Harness, UidsThatDifferOnlyInCharactersANameCannotHoldAreKeptApart) {
    start();
    associate();
    const std::string valid = "1.2.826.0.457", odd = "1.2.826.0.457x";
    const std::string valid_data = instance(valid, 3000, kImplicit, 'v');
    const std::string odd_data = instance(odd, 3000, kImplicit, 'o');
    send(pdata({cmd(1, net::build_c_store_rq(1, kCt, valid)), dat(1, valid_data, true)}));
    EXPECT_EQ(status_of_next(), net::kStatusSuccess);
    send(pdata({cmd(1, net::build_c_store_rq(2, kCt, odd)), dat(1, odd_data, true)}));
    auto [rsp, pc] = response();
    EXPECT_EQ(net::read_command_u16(rsp, net::kTagStatus), net::kStatusSuccess);
    EXPECT_EQ(net::read_command_uid(rsp, net::kTagAffectedSopInstanceUid), odd);
    // A second copy of the odd one is its duplicate, not a new file.
    send(pdata({cmd(1, net::build_c_store_rq(3, kCt, odd)), dat(1, odd_data, true)}));
    EXPECT_EQ(status_of_next(), net::kStatusSuccess);
    release_ok();

    const std::string odd_name = dravlin::dicom::staged_instance_stem(odd) + ".dcm";
    EXPECT_EQ(dravlin::dicom::staged_instance_stem(valid), valid);
    EXPECT_NE(odd_name, valid + ".dcm");
    EXPECT_TRUE(odd_name.starts_with(valid + "_")) << odd_name;
    EXPECT_EQ(files_in(staging), (std::vector<fs::path>{staging / (valid + ".dcm"), staging / odd_name}));
    EXPECT_EQ(slurp(staging / (valid + ".dcm")), expected_file(kImplicit, kCt, valid, valid_data));
    EXPECT_EQ(slurp(staging / odd_name), expected_file(kImplicit, kCt, odd, odd_data));
    std::vector<fs::path> posted;
    for (auto item = rx->try_recv(); item.status == rt::RecvStatus::Item; item = rx->try_recv())
        posted.push_back(item.value->path);
    EXPECT_EQ(posted, (std::vector<fs::path>{staging / (valid + ".dcm"), staging / odd_name}));
    // Other UIDs that filter to the same text get names of their own.
    EXPECT_NE(dravlin::dicom::staged_instance_stem("1.2.826.0.457y"), dravlin::dicom::staged_instance_stem(odd));
    EXPECT_NE(dravlin::dicom::staged_instance_stem(" 1.2.826.0.457"), dravlin::dicom::staged_instance_stem(odd));
}

// A data set ingest could not keep is refused before it is answered, with one warning naming why:
// 0xA900 when it names another instance than the command, 0xC000 when it cannot be read. Nothing
// is staged or posted, the association goes on, and a good copy sent next is stored (the refused
// one left no file to be taken for it).
TEST_F(Harness, DataSetsIngestCannotKeepAreRefusedBeforeTheyAreAnswered) {
    start();
    associate();
    const std::string uid = "1.2.826.0.6.1";
    auto el = [](uint16_t g, uint16_t e, std::string v) { return element(kImplicit, g, e, std::move(v), true); };
    const std::string pixels = element(kImplicit, 0x7FE0, 0x0010, dataset(4000, 'p'), false);
    const struct {
        const char* name;
        std::string data;
        uint16_t status;
        const char* reason;
    } cases[] = {
        {"no SOP Instance UID", el(0x0008, 0x0016, std::string(kCt)) + el(0x0020, 0x000D, "1.2.3") + el(0x0020, 0x000E, "1.2.3.1") + pixels,
         net::kStatusCannotUnderstand, "Missing required tag: SOPInstanceUID"},
        {"another SOP Instance UID than the command's", instance("1.2.826.0.6.2", 4000), net::kStatusDataSetMismatch,
         "SOP Instance UID of the data set (1.2.826.0.6.2) differs from the command's (1.2.826.0.6.1)"},
        {"no Series Instance UID", el(0x0008, 0x0016, std::string(kCt)) + el(0x0008, 0x0018, uid) + el(0x0020, 0x000D, "1.2.3") + pixels,
         net::kStatusCannotUnderstand, "Missing required tag: SeriesInstanceUID"},
        {"no Study Instance UID", el(0x0008, 0x0016, std::string(kCt)) + el(0x0008, 0x0018, uid) + el(0x0020, 0x000E, "1.2.3.1") + pixels,
         net::kStatusCannotUnderstand, "Missing required tag: StudyInstanceUID"},
        {"Explicit VR data on an Implicit VR context", instance(uid, 4000, kExplicit), net::kStatusCannotUnderstand,
         "DICOM parse error: "},
        {"not a data set", dataset(4000, 'n'), net::kStatusCannotUnderstand, "DICOM parse error: "},
    };
    uint16_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cap->clear();
        store_answered(++id, uid, c.data, c.status);
        EXPECT_TRUE(files_in(staging).empty());
        EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Empty);
        const auto refused = expect_refused(c.reason);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->field("calling_ae"), "STORESCU");
        EXPECT_EQ(refused->field("sop_uid"), uid);
    }
    const std::string good = instance(uid, 4000);
    send(pdata({cmd(1, net::build_c_store_rq(++id, kCt, uid)), dat(1, good, true)}));
    EXPECT_EQ(status_of_next(), net::kStatusSuccess);
    EXPECT_EQ(slurp(staging / (uid + ".dcm")), expected_file(kImplicit, kCt, uid, good));
    EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Item);
    release_ok();
    expect_no_partials();
}

// A SOP Instance UID no valid instance has, whose staged names no file can have, is the data set's
// own fault: refused (0xC000) with the warning that says why before anything is written, not
// failed as a disk that might take it later (0xA700). The association goes on; a long UID whose
// names fit is stored as any other.
TEST_F(Harness, AnInstanceWhoseNameNoFileCanHaveIsRefused) {
    start();
    associate();
    const std::string too_long(300, '7');
    cap->clear();
    store_answered(1, too_long, instance(too_long, 4000), net::kStatusCannotUnderstand);
    EXPECT_TRUE(files_in(staging).empty());
    EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Empty);
    const auto refused = expect_refused(
        "SOP Instance UID of 300 characters gives a staged file name longer than the file system allows (255); "
        "refusing to stage");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->field("sop_uid"), too_long);

    const std::string fits(200, '7');
    store_answered(2, fits, instance(fits, 4000), net::kStatusSuccess);
    EXPECT_EQ(slurp(staging / (fits + ".dcm")), expected_file(kImplicit, kCt, fits, instance(fits, 4000)));
    EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Item);
    release_ok();
    expect_no_partials();
}

// Whether the server has read all that was sent on `sock`, the client's end of the socket pair.
bool read_by_server(net::Socket& sock) {
    int unread = 0;
    return ::ioctl(sock.fd(), SIOCOUTQ, &unread) == 0 && unread == 0;
}

// A peer may pause, but from the first byte of a PDU to its last it has the I/O timeout and no
// more: one that trickles bytes, each within the timeout, no longer holds the association. The
// server's limits run on a clock the test moves, once the server has read what came before.
TEST_F(Harness, EachWholePduMustArriveWithinTheTimeout) {
    rt::ManualClock clock;
    server_clock = clock.source();
    auto sent_and_read = [&](net::Socket& sock, std::string_view bytes) {
        return sock.write_all(bytes) &&
               dravlin::test_support::eventually([&] { return read_by_server(sock) || served; });
    };

    // An honest slow peer: pauses between PDUs and inside one, each shorter than the limit,
    // together longer than it.
    const auto honest_limit = 20s;
    start({"DRAVLIN", "", 0, {}, {}}, honest_limit);
    associate();
    for (int i = 0; i < 3; ++i) {
        clock.advance(7s);
        echo_ok();
    }
    const std::string echo = net::encode_pdu(pdata({cmd(5, net::build_c_echo_rq(2))}));
    ASSERT_TRUE(sent_and_read(client.socket(), echo.substr(0, 10)));
    clock.advance(honest_limit - 100ms);
    ASSERT_TRUE(client.socket().write_all(echo.substr(10)));
    EXPECT_EQ(net::read_command_u16(response().first, net::kTagStatus), net::kStatusSuccess);
    release_ok();

    // Trickled a byte per step of the clock, far inside the limit. The limit counts from the first
    // byte, not from the silence before it; the server has timed that byte by the time it has read
    // the second, so its limit ends no more than one step after it should.
    const auto limit = 2s;
    const auto step = 100ms;
    net::AssociateRq rq;
    rq.calling_ae = "TRICKLE";
    rq.called_ae = "DRAVLIN";
    rq.presentation_contexts = {{1, std::string(kCt), {"1.2.840.10008.1.2"}}};
    const std::string store_cmd = net::encode_pdu(pdata({cmd(1, net::build_c_store_rq(1, kCt, "1.2.826.0.3"))}));
    const struct {
        const char* name;
        bool associated;    // whether the trickled PDU follows a negotiated association
        std::string first;  // sent at once
        std::string trickled;
        bool logs_receive_error;
    } cases[] = {
        {"negotiation", false, "", net::encode_pdu(rq), false},
        {"main loop", true, "", echo, true},
        {"reading a data set", true, store_cmd, net::encode_pdu(pdata({dat(1, dataset(200, 't'), true)})), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.close();
        cap->clear();
        start({"DRAVLIN", "", 0, {}, {}}, limit);
        if (c.associated) associate();
        net::Socket& sock = c.associated ? client.socket() : client_socket;
        if (!c.first.empty()) {
            ASSERT_TRUE(sent_and_read(sock, c.first));
        }
        clock.advance(limit - 500ms);  // a silence within the limit
        size_t sent = 0;
        auto after_first = 0ms;  // of the clock, when the last byte was sent
        for (; !served && after_first <= limit + step; after_first += step) {
            if (after_first > 0ms) clock.advance(step);
            ASSERT_LT(sent, c.trickled.size());
            // A write the server's close refused is one it was too late for.
            ASSERT_TRUE(sent_and_read(sock, c.trickled.substr(sent++, 1)) ||
                        dravlin::test_support::eventually([&] { return served.load(); }));
            EXPECT_TRUE(after_first >= limit || !served) << "ended " << after_first.count() << " ms after the first byte";
        }
        EXPECT_TRUE(dravlin::test_support::eventually([&] { return served.load(); }));
        sock.shutdown_both();
        server.join();
        EXPECT_LT(sent, c.trickled.size());
        expect_end(net::AssociationEnd::TimedOut, true);
        ASSERT_TRUE(result.error);
        EXPECT_NE(result.error->display().find("not complete within 2s"), std::string::npos)
            << result.error->display();
        EXPECT_EQ(cap->contains("Error receiving PDU"), c.logs_receive_error);
        expect_no_partials();
    }
}

// A copy of a stored instance passes the check the first copy passed: a good one is answered
// success and changes nothing, one ingest could not keep is refused as it would be the first time.
// Either way the stored file stays as it is and nothing more is posted.
TEST_F(Harness, ACopyOfAStoredInstanceIsCheckedLikeTheFirstAndChangesNothing) {
    start();
    associate();
    const std::string uid = "1.2.9";
    const std::string first = instance(uid, 2000);
    send(pdata({cmd(1, net::build_c_store_rq(1, kCt, uid)), dat(1, first, true)}));
    EXPECT_EQ(status_of_next(), net::kStatusSuccess);
    const std::string stored = slurp(staging / "1.2.9.dcm");
    EXPECT_EQ(stored, expected_file(kImplicit, kCt, uid, first));
    EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Item);

    auto el = [](uint16_t g, uint16_t e, std::string v) { return element(kImplicit, g, e, std::move(v), true); };
    const struct {
        const char* name;
        std::string data;
        uint16_t status;
        const char* reason;  // nullptr: a good copy
    } cases[] = {
        {"a good copy, other pixels", instance(uid, 5000, kImplicit, 'b'), net::kStatusSuccess, nullptr},
        {"another SOP Instance UID than the command's", instance("1.2.9.1", 2000), net::kStatusDataSetMismatch,
         "SOP Instance UID of the data set (1.2.9.1) differs from the command's (1.2.9)"},
        {"no SOP Instance UID",
         el(0x0008, 0x0016, std::string(kCt)) + el(0x0020, 0x000D, "1.2.3") + el(0x0020, 0x000E, "1.2.3.1") +
             element(kImplicit, 0x7FE0, 0x0010, dataset(3000, 'p'), false),
         net::kStatusCannotUnderstand, "Missing required tag: SOPInstanceUID"},
        {"not a data set", dataset(5000, 'b'), net::kStatusCannotUnderstand, "DICOM parse error: "},
        {"cut short inside its pixel data", first.substr(0, first.size() - 100), net::kStatusCannotUnderstand,
         "DICOM parse error: data set ends inside element (7FE0,0010)"},
    };
    uint16_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cap->clear();
        store_answered(++id, uid, c.data, c.status);
        EXPECT_EQ(files_in(staging), std::vector<fs::path>{staging / "1.2.9.dcm"});
        EXPECT_EQ(slurp(staging / "1.2.9.dcm"), stored);
        EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Empty);
        if (c.reason == nullptr) {
            const auto logged = warnings();
            EXPECT_TRUE(logged.empty()) << logged.front();
            EXPECT_TRUE(cap->contains("Duplicate SOP Instance UID, skipping write (dedupe)"));
            continue;
        }
        EXPECT_FALSE(cap->contains("Duplicate SOP Instance UID, skipping write (dedupe)"));
        ASSERT_TRUE(expect_refused(c.reason));
    }
    release_ok();
    expect_no_partials();
}

// The check reads up to the pixel data only; what arrived after it is measured against what its
// elements declare, so a data set cut short there is refused like any other it cannot read, in
// each transfer syntax, and one that is whole is stored.
TEST_F(Harness, ADataSetCutShortInOrAfterItsPixelDataIsRefused) {
    start();
    associate();
    const struct {
        const char* ts;
        uint8_t pc;
    } syntaxes[] = {{"1.2.840.10008.1.2", 1}, {"1.2.840.10008.1.2.1", 3}, {"1.2.840.10008.1.2.2", 7}};
    uint16_t id = 0;
    for (const auto& syntax : syntaxes) {
        const std::string_view ts = syntax.ts;
        auto uids = [&](const std::string& uid) {
            return element(ts, 0x0008, 0x0016, std::string(kCt), true) + element(ts, 0x0008, 0x0018, uid, true) +
                   element(ts, 0x0020, 0x000D, "1.2.826.0.9", true) + element(ts, 0x0020, 0x000E, "1.2.826.0.9.1", true);
        };
        const std::string pixels = element(ts, 0x7FE0, 0x0010, dataset(4000, 'p'), false);
        const std::string padding = element(ts, 0xFFFC, 0xFFFC, std::string(40, '\0'), false);
        const struct {
            const char* name;
            std::string rest;  // after the UIDs
            const char* reason;  // nullptr: stored
        } cases[] = {
            {"cut inside the pixel data", pixels.substr(0, pixels.size() - 1000),
             "DICOM parse error: data set ends inside element (7FE0,0010): 4000 bytes declared, 3000 present"},
            {"cut after the pixel data header", pixels.substr(0, pixels.size() - 4000),
             "DICOM parse error: data set ends inside element (7FE0,0010): 4000 bytes declared, 0 present"},
            {"cut inside the padding after the pixel data", pixels + padding.substr(0, padding.size() - 2),
             "DICOM parse error: data set ends inside element (7FE0,0010) or an element after it"},
            {"pixel data and padding whole", pixels + padding, nullptr},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(ts) + ": " + c.name);
            cap->clear();
            const std::string uid = "1.2.826.0.7." + std::to_string(++id);
            const std::string data = uids(uid) + c.rest;
            send(pdata({cmd(syntax.pc, net::build_c_store_rq(id, kCt, uid)), dat(syntax.pc, data, true)}));
            const uint16_t status = status_of_next();
            if (c.reason == nullptr) {
                EXPECT_EQ(status, net::kStatusSuccess);
                EXPECT_EQ(slurp(staging / (uid + ".dcm")), expected_file(ts, kCt, uid, data));
                EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Item);
                continue;
            }
            EXPECT_EQ(status, net::kStatusCannotUnderstand);
            EXPECT_FALSE(fs::exists(staging / (uid + ".dcm")));
            EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Empty);
            const auto refused = refusal();
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->field("reason"), c.reason);
        }
    }
    release_ok();
    expect_no_partials();
}

// The file meta group of a file in the group's own encoding (Explicit VR Little Endian), `ts` the
// syntax it names, with `private_bytes` of Private Information when not 0. With `encoding`, the
// group in that syntax instead, as a sender that took it for part of the data set writes it.
std::string meta_group(std::string_view ts, size_t private_bytes = 0, std::string_view encoding = kExplicit) {
    std::string body = element(encoding, 0x0002, 0x0001, std::string("\0\1", 2), false) +
                       element(encoding, 0x0002, 0x0002, std::string(kCt), true) +
                       element(encoding, 0x0002, 0x0003, "1.2.826.0.8", true) +
                       element(encoding, 0x0002, 0x0010, std::string(ts), true) +
                       element(encoding, 0x0002, 0x0012, "1.2.826.0.8.99", true);
    if (private_bytes > 0) body += element(encoding, 0x0002, 0x0102, dataset(private_bytes, 'm'), false);
    const uint32_t n = static_cast<uint32_t>(body.size());
    const bool big = encoding == kBigEndian;
    std::string length = big ? std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}
                             : std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
    std::string tag = big ? std::string("\0\2\0\0", 4) : std::string("\2\0\0\0", 4);
    if (encoding == kImplicit) return tag + std::string("\4\0\0\0", 4) + length + body;
    return tag + "UL" + (big ? std::string("\0\4", 2) : std::string("\4\0", 2)) + length + body;
}

// A peer that sends a file's content as the data set begins it with the file's meta group. It is
// dropped, whatever the data set's syntax and however the peer cuts the data up: the staged file
// has its own meta group and the data set, as a file sent without its group would have.
TEST_F(Harness, AFileMetaGroupTheDataSetBeginsWithIsDropped) {
    start();
    associate();
    const struct {
        const char* name;
        uint8_t pc;
        const char* ts;
        size_t private_bytes;
        std::string_view encoding;
        size_t fragment;  // the data set in fragments of this size, 0: in one
    } cases[] = {
        {"Implicit VR Little Endian", 1, "1.2.840.10008.1.2", 0, kExplicit, 0},
        {"Explicit VR Little Endian", 3, "1.2.840.10008.1.2.1", 0, kExplicit, 0},
        {"Explicit VR Big Endian", 7, "1.2.840.10008.1.2.2", 0, kExplicit, 0},
        {"a group longer than the first fragments", 1, "1.2.840.10008.1.2", 3000, kExplicit, 700},
        {"a group in the data set's Implicit VR", 1, "1.2.840.10008.1.2", 0, kImplicit, 0},
        {"a group in the data set's Big Endian", 7, "1.2.840.10008.1.2.2", 0, kBigEndian, 0},
    };
    uint16_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uid = "1.2.826.0.8." + std::to_string(++id);
        const std::string data = instance(uid, 4000, c.ts, static_cast<char>('a' + id));
        const std::string sent = meta_group(c.ts, c.private_bytes, c.encoding) + data;
        send(pdata({cmd(c.pc, net::build_c_store_rq(id, kCt, uid))}));
        const size_t step = c.fragment == 0 ? sent.size() : c.fragment;
        for (size_t i = 0; i < sent.size(); i += step)
            send(pdata({dat(c.pc, sent.substr(i, step), i + step >= sent.size())}));
        EXPECT_EQ(status_of_next(), net::kStatusSuccess);
        EXPECT_EQ(slurp(staging / (uid + ".dcm")), expected_file(c.ts, kCt, uid, data));
        EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Item);
    }
    release_ok();
    expect_no_partials();
}

// An instance without a SOP Instance UID is named from the first bytes of its data set, a file meta
// group it begins with left out: sent again with one, it is a copy of the instance sent without.
TEST_F(Harness, AnInstanceWithoutAUidIsNamedWithoutTheMetaGroupItBeginsWith) {
    start();
    associate();
    const std::string no_uid = net::CommandWriter().u16(0x0100, 1).u16(0x0110, 4).u16(0x0800, 0).finish();
    const std::string data = instance("1.2.23", 4000);
    const fs::path stored = staging / (net::unknown_instance_stem(data) + ".dcm");
    send(pdata({cmd(1, no_uid), dat(1, data, true)}));
    EXPECT_EQ(status_of_next(), net::kStatusSuccess);
    ASSERT_EQ(files_in(staging), std::vector<fs::path>{stored});
    EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Item);
    const struct {
        const char* name;
        std::string sent;
        size_t fragment;  // 0: in one
    } cases[] = {
        {"a meta group", meta_group(kImplicit) + data, 0},
        {"a meta group longer than the name's bytes, in fragments", meta_group(kImplicit, 3000) + data, 700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cap->clear();
        send(pdata({cmd(1, no_uid)}));
        const size_t step = c.fragment == 0 ? c.sent.size() : c.fragment;
        for (size_t i = 0; i < c.sent.size(); i += step)
            send(pdata({dat(1, c.sent.substr(i, step), i + step >= c.sent.size())}));
        EXPECT_EQ(status_of_next(), net::kStatusSuccess);
        EXPECT_EQ(files_in(staging), std::vector<fs::path>{stored});
        EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Empty);
        EXPECT_TRUE(cap->contains("Duplicate SOP Instance UID, skipping write (dedupe)"));
    }
    release_ok();
    expect_no_partials();
}

// A received data set whose check cannot read the staged file (an I/O error of the staging disk,
// or the file changed while it was read) is a failed store the peer may send again (0xA700), never
// refused as the data set's fault; nothing is left or posted, and the same data set sent again once
// the file reads is stored.
TEST_F(Harness, AStagedFileTheCheckCannotReadIsAFailedStore) {
    start();
    associate();
    const std::string uid = "1.2.826.0.6.3";
    const std::string data = instance(uid, 4000);
    std::atomic<bool> failing{false};
    dravlin::dicom::set_block_read_fault([&](uint64_t) { return failing.load() ? EIO : 0; });
    dravlin::dicom::set_file_judged_hook([&](const fs::path&) { failing = true; });
    store_answered(1, uid, data, 0xA700);
    dravlin::dicom::set_block_read_fault({});
    dravlin::dicom::set_file_judged_hook({});
    EXPECT_TRUE(cap->contains("Failed to write DICOM file"));
    EXPECT_FALSE(refusal());
    EXPECT_TRUE(files_in(staging).empty());
    EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Empty);
    store_answered(2, uid, data, net::kStatusSuccess);
    EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Item);
    release_ok();
    expect_no_partials();
}

// A data set DCMTK's own read throws out of (3.6.7, on a directory record's type) is refused like any
// other it cannot read (0xC000), with the reason, before anything is kept; the association goes on.
TEST_F(Harness, ADataSetTheToolkitsReadThrowsOutOfIsRefusedAndTheAssociationGoesOn) {
    start();
    associate();
    // The fixture's data set, in Explicit VR Big Endian, after its meta group.
    const std::string data = dravlin::test_support::toolkit_throwing_bytes().substr(0xE0);
    const std::string uid = "1.2.826.0.6.4";
    cap->clear();
    send(pdata({cmd(7, net::build_c_store_rq(1, kCt, uid)), dat(7, data, true)}));
    auto [rsp, pc] = response();
    EXPECT_EQ(pc, 7);
    EXPECT_EQ(net::read_command_u16(rsp, net::kTagStatus), net::kStatusCannotUnderstand);
    expect_refused("DICOM parse error: a directory record type of 85 bytes at byte ");
    EXPECT_TRUE(files_in(staging).empty());
    EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Empty);
    echo_ok();
    release_ok();
}

TEST_F(Harness, MissingStagingAnswersA700AndKeepsTheAssociation) {
    start();
    associate();
    fs::remove_all(staging);
    send(pdata({cmd(1, net::build_c_store_rq(1, kCt, "1.2.10")), dat(1, dataset(100, 'a'), true)}));
    EXPECT_EQ(status_of_next(), 0xA700);
    EXPECT_TRUE(cap->contains("Failed to write DICOM file"));
    echo_ok();
    release_ok();
    EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Closed);
}

// An acknowledged instance must survive a power cut: its data is flushed before it takes its name,
// the name is flushed before it is posted and answered, and a duplicate is answered only once the
// stored copy's name is flushed too.
TEST_F(Harness, AStoredInstanceIsOnDiskBeforeItIsAnswered) {
    auto flush = std::make_shared<TracingFlush>(staging);
    flush->hold();
    start({"DRAVLIN", "", 0, {}, {}}, 60s, nullptr, flush);
    associate();
    const std::string data = instance("1.2.20", 300000, kImplicit, 'd');
    send(pdata({cmd(1, net::build_c_store_rq(1, kCt, "1.2.20"))}));
    for (size_t i = 0; i < data.size(); i += 16000)
        send(pdata({dat(1, data.substr(i, 16000), i + 16000 >= data.size())}));
    ASSERT_TRUE(flush->begun(1));
    // Held in the directory flush: renamed, but neither answered nor posted.
    pollfd p{client.socket().fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 0) << "answered before the directory was flushed";
    EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Empty);
    flush->release();
    EXPECT_EQ(status_of_next(), net::kStatusSuccess);
    EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Item);
    EXPECT_EQ(slurp(staging / "1.2.20.dcm"), expected_file("1.2.840.10008.1.2", kCt, "1.2.20", data));

    // A copy: checked, and answered once the stored copy's name is flushed.
    send(pdata({cmd(1, net::build_c_store_rq(2, kCt, "1.2.20"))}));
    for (size_t i = 0; i < data.size(); i += 16000)
        send(pdata({dat(1, data.substr(i, 16000), i + 16000 >= data.size())}));
    EXPECT_EQ(status_of_next(), net::kStatusSuccess);
    EXPECT_EQ(flush->trace(), (std::vector<std::string>{"file: partial", "directory: 1.2.20.dcm",
                                                        "directory: 1.2.20.dcm"}));
    release_ok();
}

// A flush that fails is a failed store: answered 0xA700, nothing left in staging, nothing posted;
// the peer's retry is stored, not taken for a duplicate.
TEST_F(Harness, AFailedFlushIsAFailedStoreThatLeavesNothing) {
    auto flush = std::make_shared<TracingFlush>(staging);
    start({"DRAVLIN", "", 0, {}, {}}, 60s, nullptr, flush);
    associate();
    const struct {
        const char* name;
        std::atomic<int>& fails;
    } cases[] = {{"data flush", flush->fail_file}, {"directory flush", flush->fail_directory}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cap->clear();
        const std::string uid = "1.2.21." + std::to_string(++n);
        const std::string data = instance(uid, 3000, kImplicit, static_cast<char>('a' + n));
        c.fails = EIO;
        send(pdata({cmd(1, net::build_c_store_rq(1, kCt, uid)), dat(1, data, true)}));
        EXPECT_EQ(status_of_next(), net::kStatusOutOfResources);
        auto e = cap->entries();
        auto it = std::find_if(e.begin(), e.end(), [](auto& x) { return x.message == "Failed to write DICOM file"; });
        ASSERT_NE(it, e.end());
        EXPECT_EQ(it->field("error"), "Input/output error (os error 5)");
        EXPECT_EQ(it->field("path"), (staging / (uid + ".dcm")).string());
        EXPECT_TRUE(files_in(staging).empty());
        EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Empty);

        c.fails = 0;
        send(pdata({cmd(1, net::build_c_store_rq(2, kCt, uid)), dat(1, data, true)}));
        EXPECT_EQ(status_of_next(), net::kStatusSuccess);
        EXPECT_EQ(slurp(staging / (uid + ".dcm")), expected_file("1.2.840.10008.1.2", kCt, uid, data));
        EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Item);
        fs::remove(staging / (uid + ".dcm"));
    }
    release_ok();
}

// A copy is taken for one by what is stored once the copy has arrived whole and passed its check:
// the association that stored the first may have removed it meanwhile (its directory flush failed,
// or nobody took it), and the copy is then stored.
TEST_F(Harness, ACopyIsStoredWhenTheFirstIsRemovedWhileItArrives) {
    start();
    associate();
    const std::string uid = "1.2.22";
    const std::string data = instance(uid, 5000);
    store_answered(1, uid, data, net::kStatusSuccess);
    ASSERT_EQ(rx->try_recv().status, rt::RecvStatus::Item);
    send(pdata({cmd(1, net::build_c_store_rq(2, kCt, uid)), dat(1, data.substr(0, 2000), false)}));
    // The copy's temporary file is open beside the stored file.
    ASSERT_TRUE(dravlin::test_support::eventually([&] { return files_in(staging).size() == 2; }));
    fs::remove(staging / (uid + ".dcm"));
    send(pdata({dat(1, data.substr(2000), true)}));
    EXPECT_EQ(status_of_next(), net::kStatusSuccess);
    ASSERT_TRUE(fs::exists(staging / (uid + ".dcm")));
    EXPECT_EQ(slurp(staging / (uid + ".dcm")), expected_file(kImplicit, kCt, uid, data));
    EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Item);
    release_ok();
    expect_no_partials();
}

// A staged file stands for its instance only while the service's records say so: recorded, or
// handed on and not recorded yet, a copy sent again is a duplicate (success, nothing written or
// posted). Once nothing names it (its rows purged), the copy sent again takes its place and is
// posted like a first store, its own bytes kept. A file of another instance at the name (named
// under an earlier rule) that something names sends the copy to its second name; records that
// cannot be read fail the store (0xA700), leaving the file and posting nothing.
TEST_F(Harness, AStagedFileStandsForItsInstanceOnlyWhileTheRecordsSaySo) {
    std::mutex m;
    std::optional<dravlin::dicom::StagedFileUse> use;  // none: the records cannot be read
    std::vector<std::pair<fs::path, std::string>> asked;
    std::vector<fs::path> told;  // the files a copy replaced
    staged_check = dravlin::dicom::StagedFileCheck(
        [&](const fs::path& p,
            std::string_view held) -> dravlin::util::Result<dravlin::dicom::StagedFileUse, std::string> {
            std::lock_guard l(m);
            asked.emplace_back(p, std::string(held));
            if (!use) return dravlin::util::fail(std::string("database is locked"));
            return *use;
        },
        [&](const fs::path& p) -> dravlin::util::Result<void, std::string> {
            std::lock_guard l(m);
            told.push_back(p);
            return {};
        });
    const auto told_so_far = [&] {
        std::lock_guard l(m);
        return told;
    };
    auto answer = [&](std::optional<dravlin::dicom::StagedFileUse> u) {
        std::lock_guard l(m);
        use = u;
        asked.clear();
    };
    // What the association thread asked since the last answer was set.
    auto asked_so_far = [&] {
        std::lock_guard l(m);
        return asked;
    };
    start();
    associate();
    const std::string uid = "1.2.31";
    const fs::path target = staging / (uid + ".dcm");
    const std::string first = instance(uid, 3000, kImplicit, 'a');
    answer(dravlin::dicom::StagedFileUse::Recorded);
    store_answered(1, uid, first, net::kStatusSuccess);
    EXPECT_TRUE(asked_so_far().empty());  // a first store asks nothing
    ASSERT_EQ(rx->try_recv().status, rt::RecvStatus::Item);

    const std::string corrected = instance(uid, 3000, kImplicit, 'c');
    uint16_t id = 1;
    for (const auto u : {dravlin::dicom::StagedFileUse::Recorded, dravlin::dicom::StagedFileUse::Unrecorded}) {
        answer(u);
        cap->clear();
        store_answered(++id, uid, corrected, net::kStatusSuccess);
        EXPECT_TRUE(cap->contains("Duplicate SOP Instance UID, skipping write (dedupe)"));
        EXPECT_EQ(slurp(target), expected_file(kImplicit, kCt, uid, first));
        EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Empty);
        ASSERT_FALSE(asked_so_far().empty());
        EXPECT_EQ(asked_so_far().front(), std::make_pair(target, uid));
    }

    // The records cannot be read: the peer is told to send again later.
    answer(std::nullopt);
    cap->clear();
    store_answered(++id, uid, corrected, net::kStatusOutOfResources);
    EXPECT_TRUE(cap->contains("Failed to write DICOM file"));
    EXPECT_EQ(slurp(target), expected_file(kImplicit, kCt, uid, first));
    EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Empty);

    // Its rows purged: the corrected copy is stored in its place, the records told so before it is
    // posted.
    EXPECT_TRUE(told_so_far().empty());
    answer(dravlin::dicom::StagedFileUse::Free);
    cap->clear();
    store_answered(++id, uid, corrected, net::kStatusSuccess);
    EXPECT_EQ(told_so_far(), std::vector<fs::path>{target});
    EXPECT_FALSE(cap->contains("Duplicate SOP Instance UID, skipping write (dedupe)"));
    EXPECT_EQ(slurp(target), expected_file(kImplicit, kCt, uid, corrected));
    auto posted = rx->try_recv();
    ASSERT_EQ(posted.status, rt::RecvStatus::Item);
    EXPECT_EQ(posted.value->path, target);

    // Another instance's file at the name, still named by a row: the copy takes its second name.
    const std::string other_uid = "1.2.32";
    const fs::path other_target = staging / (other_uid + ".dcm");
    ASSERT_TRUE(
        dravlin::util::write_file(other_target, expected_file(kImplicit, kCt, "1.2.32x", instance("1.2.32x", 2000))));
    answer(dravlin::dicom::StagedFileUse::Recorded);
    const std::string other = instance(other_uid, 3000, kImplicit, 'o');
    store_answered(++id, other_uid, other, net::kStatusSuccess);
    ASSERT_FALSE(asked_so_far().empty());
    EXPECT_EQ(asked_so_far().front(), std::make_pair(other_target, std::string("1.2.32x")));
    const fs::path second = staging / (other_uid + "_" + dravlin::dicom::fnv1a64_hex(other_uid) + ".dcm");
    EXPECT_EQ(slurp(second), expected_file(kImplicit, kCt, other_uid, other));
    posted = rx->try_recv();
    ASSERT_EQ(posted.status, rt::RecvStatus::Item);
    EXPECT_EQ(posted.value->path, second);
    release_ok();
    expect_no_partials();
}

// The validator places its copies in a folder of their own, asking the records about a file at a
// copy's name; they may be in a long commit. A store whose own name holds a file (its rows purged)
// is answered meanwhile: it waits for no placement at another name.
TEST_F(Harness, AStoreIsAnsweredWhileAPlacementAtAnotherNameWaitsForTheRecords) {
    const fs::path copies = staging / "folder-copies";
    fs::create_directories(copies);
    const std::string copy_uid = "1.2.41";
    const fs::path copy_target = copies / (copy_uid + ".dcm"), copy_partial = copies / (copy_uid + ".dcm.partial");
    const std::string copy_bytes = expected_file(kImplicit, kCt, copy_uid, instance(copy_uid, 2000));
    ASSERT_TRUE(dravlin::util::write_file(copy_target, copy_bytes));
    ASSERT_TRUE(dravlin::util::write_file(copy_partial, copy_bytes));
    const std::string uid = "1.2.42";  // the receiver's instance, whose file is at its name
    const fs::path target = staging / (uid + ".dcm");
    ASSERT_TRUE(dravlin::util::write_file(target, expected_file(kImplicit, kCt, uid, instance(uid, 3000))));
    std::promise<void> asked, answer;
    std::shared_future<void> answered = answer.get_future().share();
    const dravlin::dicom::StagedFileCheck held_records =
        [&](const fs::path&, std::string_view) -> dravlin::util::Result<dravlin::dicom::StagedFileUse, std::string> {
        asked.set_value();
        answered.wait();
        return dravlin::dicom::StagedFileUse::Recorded;
    };
    auto copying = std::async(std::launch::async, [&] {
        return dravlin::dicom::place_staged(copy_partial, copy_target, copy_uid, held_records);
    });
    if (asked.get_future().wait_for(30s) != std::future_status::ready) {
        answer.set_value();
        FAIL() << "the copy's placement never asked the records";
    }

    std::mutex m;
    std::vector<fs::path> told;  // the files a copy replaced
    staged_check = dravlin::dicom::StagedFileCheck(
        [](const fs::path&, std::string_view) -> dravlin::util::Result<dravlin::dicom::StagedFileUse, std::string> {
            return dravlin::dicom::StagedFileUse::Free;
        },
        [&](const fs::path& p) -> dravlin::util::Result<void, std::string> {
            std::lock_guard l(m);
            told.push_back(p);
            return {};
        });
    client_timeout = 60s;  // bounds a hang only: the answer waits for nothing
    start();
    associate();
    const std::string corrected = instance(uid, 3000, kImplicit, 'c');
    store_answered(1, uid, corrected, net::kStatusSuccess);
    {
        std::lock_guard l(m);
        EXPECT_EQ(told, std::vector<fs::path>{target});
    }
    answer.set_value();
    EXPECT_TRUE(slurp(target) == expected_file(kImplicit, kCt, uid, corrected));
    auto posted = rx->try_recv();
    ASSERT_EQ(posted.status, rt::RecvStatus::Item);
    EXPECT_EQ(posted.value->path, target);
    auto copied = copying.get();
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_TRUE(copied->kept);
    EXPECT_EQ(slurp(copy_target), copy_bytes);
    release_ok();
}

// Callers that come while a directory flush runs are all served by the next one, and all get its
// outcome; a failed flush fails only those it served.
TEST(StagingFlush, CallersWaitingTogetherShareOneDirectoryFlush) {
    TempDir dir{"staging-flush"};
    TracingFlush flush(dir.path());
    flush.hold();
    std::vector<std::optional<bool>> ok(4);
    std::vector<std::thread> callers;
    // Whatever fails below, no caller is left waiting at the gate.
    struct Join {
        TracingFlush& flush;
        std::vector<std::thread>& threads;
        ~Join() {
            flush.release();
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } join{flush, callers};
    callers.emplace_back([&] { ok[0] = flush.directory().has_value(); });
    ASSERT_TRUE(flush.begun(1));
    for (size_t i = 1; i < 4; ++i) callers.emplace_back([&, i] { ok[i] = flush.directory().has_value(); });
    ASSERT_TRUE(dravlin::test_support::eventually([&] { return flush.waiting() == 4; }));
    flush.let_go(1);
    ASSERT_TRUE(flush.begun(2));
    flush.fail_directory = EIO;
    flush.let_go(1);
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok, (std::vector<std::optional<bool>>{true, false, false, false}));
    EXPECT_EQ(flush.trace().size(), 2u);

    flush.fail_directory = 0;
    flush.release();
    EXPECT_TRUE(flush.directory());
    EXPECT_EQ(flush.trace().size(), 3u);
}

// A store the disk cannot take fails (0xA700) and leaves nothing behind in staging: what it had
// written is removed, so the next instance finds the space it left.
TEST(StagingSink, AStoreTheDiskCannotTakeLeavesNoPartialFile) {
    TempDir dir{"staging-full"};
    const fs::path staging = dir / "staging";
    fs::create_directories(staging);
    // A 64 KiB file system over the staging folder.
    const auto why = dravlin::test_support::with_small_tmpfs_over(staging, "size=64k", [&] {
        auto [tx, rx] = rt::channel<net::ReceivedDicomFile>(4);
        net::StagingSink sink(staging, std::move(tx));
        const auto store = [&](const std::string& uid, size_t size) {
            sink.begin(net::StoreRequest{"PEER", std::string(kCt), uid});
            sink.append(instance(uid, size), kImplicit);
            return sink.finish().status;
        };
        EXPECT_EQ(store("1.2.40", 200000), net::kStatusOutOfResources);
        EXPECT_TRUE(files_in(staging).empty());
        EXPECT_EQ(store("1.2.41", 3000), net::kStatusSuccess);
        EXPECT_EQ(files_in(staging), std::vector<fs::path>{staging / "1.2.41.dcm"});
    });
    if (why) GTEST_SKIP() << *why;
}

TEST_F(Harness, ClosedQueueAnswersA700RemovesTheFileAndEnds) {
    start();
    associate();
    rx.reset();
    send(pdata({cmd(1, net::build_c_store_rq(1, kCt, "1.2.11")), dat(1, instance("1.2.11", 100), true)}));
    EXPECT_EQ(status_of_next(), 0xA700);
    server.join();
    expect_end(net::AssociationEnd::AbortedByUs, true);
    EXPECT_EQ(result.error->display(), "Channel send error");
    EXPECT_TRUE(cap->contains("SCP channel closed, stopping association"));
    EXPECT_TRUE(files_in(staging).empty());
}

TEST_F(Harness, ReleaseInTheMiddleOfADataSet) {
    start();
    associate();
    send(pdata({cmd(1, net::build_c_store_rq(1, kCt, "1.2.12")), dat(1, dataset(5000, 'a'), false)}));
    send(pdata({dat(1, dataset(5000, 'b'), false)}));
    release_ok();
    EXPECT_FALSE(cap->contains("Association release requested"));
    EXPECT_TRUE(files_in(staging).empty());
    EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Closed);

    // The peer sends it again later: stored and posted, not taken for a duplicate.
    client.close();
    start();
    associate();
    const std::string data = instance("1.2.12", 10000, kImplicit, 'c');
    send(pdata({cmd(1, net::build_c_store_rq(1, kCt, "1.2.12")), dat(1, data, true)}));
    EXPECT_EQ(status_of_next(), 0);
    EXPECT_EQ(rx->try_recv().status, rt::RecvStatus::Item);
    EXPECT_FALSE(cap->contains("Duplicate SOP Instance UID, skipping write (dedupe)"));
    release_ok();
}

// A large data set goes to disk while it arrives, under a name that is never taken for an instance.
TEST_F(Harness, LargeDataSetIsStreamedToATemporaryFile) {
    start();
    associate();
    const std::string data = instance("1.2.40", 600000, kImplicit, 'L');
    const size_t chunk = 16000;
    send(pdata({cmd(1, net::build_c_store_rq(1, kCt, "1.2.40"))}));
    for (size_t i = 0; i < 400000; i += chunk) send(pdata({dat(1, data.substr(i, chunk), false)}));
    auto partial_size = [&]() -> uintmax_t {
        for (auto& f : files_in(staging))
            if (f.string().find(".partial") != std::string::npos) return fs::file_size(f);
        return 0;
    };
    auto end = std::chrono::steady_clock::now() + 60s;
    while (partial_size() < 256 * 1024 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_GE(partial_size(), 256u * 1024);
    EXPECT_FALSE(fs::exists(staging / "1.2.40.dcm"));
    for (size_t i = 400000; i < data.size(); i += chunk)
        send(pdata({dat(1, data.substr(i, chunk), i + chunk >= data.size())}));
    EXPECT_EQ(status_of_next(), 0);
    EXPECT_TRUE(slurp(staging / "1.2.40.dcm") == expected_file("1.2.840.10008.1.2", kCt, "1.2.40", data));
    release_ok();
    expect_no_partials();
}

TEST_F(Harness, AbortsInTheMainLoopAndWhileReadingData) {
    start();
    associate();
    send(pdata({cmd(1, net::build_c_store_rq(1, kCt, "1.2.13")), dat(1, dataset(5000, 'a'), false)}));
    send(net::Abort{0, 0});
    server.join();
    expect_end(net::AssociationEnd::AbortedByPeer);
    EXPECT_TRUE(cap->contains("Association aborted while reading data"));
    EXPECT_TRUE(files_in(staging).empty());

    client.close();
    start();
    associate();
    send(net::Abort{2, 1});
    server.join();
    expect_end(net::AssociationEnd::AbortedByPeer);
    auto e = cap->entries();
    auto it = std::find_if(e.begin(), e.end(), [](auto& x) { return x.message == "Association aborted"; });
    ASSERT_NE(it, e.end());
    EXPECT_EQ(it->field("source"), "ServiceProvider(1)");
}

TEST_F(Harness, UnexpectedPdusAreLoggedAndSkipped) {
    start();
    associate();
    send(net::UnknownPdu{0x09, "xyzw"});
    echo_ok();
    EXPECT_TRUE(cap->contains("Unexpected PDU received"));
    const std::string data = instance("1.2.14", 3000, kImplicit, 'u');
    send(pdata({cmd(1, net::build_c_store_rq(1, kCt, "1.2.14")), dat(1, data.substr(0, 1000), false)}));
    send(net::ReleaseRp{});
    send(pdata({dat(1, data.substr(1000), true)}));
    EXPECT_EQ(status_of_next(), 0);
    EXPECT_TRUE(cap->contains("Unexpected PDU while reading data"));
    EXPECT_EQ(slurp(staging / "1.2.14.dcm"), expected_file("1.2.840.10008.1.2", kCt, "1.2.14", data));
    release_ok();
}

TEST_F(Harness, UnsupportedCommandsGetNoAnswer) {
    start();
    associate();
    std::string find = net::CommandWriter().uid(2, kFind).u16(0x0100, 0x0020).u16(0x0110, 1).u16(0x0800, 0x0101).finish();
    send(pdata({cmd(1, find)}));
    std::string none = net::CommandWriter().u16(0x0110, 1).finish();
    send(pdata({cmd(1, none)}));
    // A stray data set without a pending store is dropped too.
    send(pdata({dat(1, "junk", true)}));
    // Any command but C-STORE that comes with data in its PDU is dropped without a word, C-ECHO too.
    send(pdata({cmd(1, find), dat(1, "identifier", true)}));
    send(pdata({cmd(1, find), dat(1, "ident", false)}));
    send(pdata({dat(1, "ifier", true)}));
    send(pdata({cmd(5, net::build_c_echo_rq(3)), dat(5, "x", true)}));
    send(pdata({cmd(5, net::build_c_echo_rq(4)), dat(5, "x", false)}));
    send(pdata({dat(5, "y", true)}));
    echo_ok();
    auto e = cap->entries();
    std::vector<std::string> forms;
    for (auto& x : e)
        if (x.message == "Unsupported DIMSE command") forms.push_back(x.field("command").value_or(""));
    EXPECT_EQ(forms, (std::vector<std::string>{"Some(32)", "None"}));
    release_ok();
}

TEST_F(Harness, OversizedPduEndsTheAssociation) {
    start();
    associate();
    std::string big(16385, 'x');
    net::PData p{{dat(1, big.substr(0, 16385 - 6), false)}};
    send(p);
    server.join();
    expect_end(net::AssociationEnd::AbortedByUs, true);
    EXPECT_NE(result.error->display().find("PDU too large"), std::string::npos);
    EXPECT_TRUE(cap->contains("Error receiving PDU"));
}

TEST_F(Harness, SilentPeerTimesOut) {
    // The timeout bounds the negotiation too: long enough for a busy machine to get that done.
    start({"DRAVLIN", "", 0, {}, {}}, 3s);
    associate();
    server.join();
    expect_end(net::AssociationEnd::TimedOut, true);
    EXPECT_TRUE(cap->contains("Error receiving PDU"));
}

TEST_F(Harness, NegotiationErrors) {
    start();
    // A P-DATA-TF before any A-ASSOCIATE-RQ.
    ASSERT_TRUE(client_socket.write_all(net::encode_pdu(pdata({cmd(1, "x")}))));
    server.join();
    expect_end(net::AssociationEnd::AbortedByUs, true);
    EXPECT_NE(result.error->display().find("unexpected PDU during association negotiation"), std::string::npos);

    // A foreign application context name.
    start();
    net::AssociateRq rq;
    rq.calling_ae = "A";
    rq.called_ae = "B";
    rq.application_context = "1.2.3";
    ASSERT_TRUE(client_socket.write_all(net::encode_pdu(rq)));
    char buf[10];
    ASSERT_TRUE(client_socket.read_exact(buf, 10));
    EXPECT_EQ(std::string(buf, 10), "\x03\0\0\0\0\x04\0\x01\x01\x02"s);
    server.join();
    expect_end(net::AssociationEnd::Rejected, true);
}

}  // namespace

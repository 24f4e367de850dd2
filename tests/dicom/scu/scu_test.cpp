// The sender against the scripted SCP: the bytes it sends where they are fixed, and how every
// kind of answer (and non-answer) is classified.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/dicom/net/scu.hpp"
#include "dravlin/dicom/staging.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "../../support/eventually.hpp"
#include "../core/fixtures.hpp"
#include "scu_support.hpp"

namespace {

using namespace dravlin::dicom::net::testing;
using dravlin::dicom::net::ScuError;
using dravlin::dicom::net::StoreOutcome;
using dravlin::util::TempDir;
namespace log = dravlin::util::log;

// Twenty-five characters, so a UI element holding it gets one NUL of padding: 26 value bytes, 34
// with the element header, which is where the "+ 26" in the request sizes below comes from.
const std::string kCtImage = "1.2.840.10008.5.1.4.1.1.2";  // 25 characters: odd
// The em dash in UTF-8. Display texts put it between a status and its error comment, so expected
// strings are built with it rather than with a literal.
const std::string kEmDash = "\u2014";

// ---- hand-made Part-10 files --------------------------------------------------------------------

std::string ex(uint16_t g, uint16_t e, const char* vr, const std::string& v) {
    // Odd values are padded to even length: UI with a NUL, every other VR with a space. For
    // example "PID-7" (5) becomes "PID-7 " (6), and the element is 4 + 2 + 2 + 6 = 14 bytes. The
    // padding happens before the length is written, so the length always counts it.
    std::string value = v;
    if (value.size() % 2) value.push_back(std::string_view(vr) == "UI" ? '\0' : ' ');
    return le16(g) + le16(e) + std::string(vr, 2) + le16(static_cast<uint16_t>(value.size())) + value;
}

// A small Explicit VR Little Endian data set.
std::string small_dataset(const std::string& sop_class, const std::string& sop_instance) {
    // Four elements in ascending tag order. Callers only append elements with larger tags, such as
    // (0010,4000) or (7FE0,0010), so every data set built from this stays in tag order.
    return ex(0x0008, 0x0016, "UI", sop_class) + ex(0x0008, 0x0018, "UI", sop_instance) +
           ex(0x0010, 0x0010, "PN", "Test^Patient") + ex(0x0010, 0x0020, "LO", "PID-7");
}

// Preamble (or none), "DICM", a meta group with the three values exactly as given, the data set.
std::string part10(const std::string& meta_class, const std::string& meta_instance, const std::string& ts,
                   const std::string& dataset, bool preamble = true) {
    // File Meta Information Version: an OB header with two reserved bytes and a 32-bit length of
    // 2, then the value bytes 00 01.
    std::string meta = le16(0x0002) + le16(0x0001) + "OB" + le16(0) + le32(2) + std::string("\0\1", 2);
    meta += ex(0x0002, 0x0002, "UI", meta_class) + ex(0x0002, 0x0003, "UI", meta_instance);
    // With an empty `ts` the Transfer Syntax UID element is left out entirely. The class and
    // instance values are written as given, even when empty or blank, so malformed meta groups can
    // be built.
    if (!ts.empty()) meta += ex(0x0002, 0x0010, "UI", ts);
    // The group length counts only the meta elements that follow it, not its own 12 bytes.
    std::string group = le16(0x0002) + le16(0x0000) + "UL" + le16(4) + le32(static_cast<uint32_t>(meta.size()));
    // 128 zero bytes as the preamble, or none, so files that start directly with "DICM" can be
    // tested too.
    return (preamble ? std::string(128, '\0') : std::string()) + "DICM" + group + meta + dataset;
}

// Uses EXPECT rather than ASSERT so it can return a value and be called inside case initialisers.
// A failed write is recorded and the path is still returned.
fs::path write(const TempDir& dir, const std::string& name, const std::string& bytes) {
    fs::path p = dir.path() / name;
    EXPECT_TRUE(dravlin::util::write_file(p, bytes));
    return p;
}

// The data set of a file encoded in a transfer syntax, as the sender must put it on the wire.
std::string encoded(const fs::path& p, const std::string& ts) {
    // DCMTK's own read of the file gives the reference object, and encode_dataset turns it into
    // the bytes expected on the wire for `ts`.
    DcmFileFormat f;
    EXPECT_TRUE(f.loadFile(p.c_str()).good());
    auto bytes = dravlin::dicom::encode_dataset(*f.getDataset(), ts);
    // On failure the error text is streamed only when there is one. The empty string returned then
    // makes the comparison with the received data fail instead of crashing.
    EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
    return bytes ? *bytes : "";
}

class ScuTest : public ::testing::Test {
protected:
    // DCMTK is set up before each test; the temporary directory is per test and removed with the
    // fixture.
    void SetUp() override { ASSERT_TRUE(dravlin::dicom::init_dcmtk()); }
    TempDir dir;
};

// ---- texts and pure rules -----------------------------------------------------------------------

TEST(ScuText, DisplayOfEveryVariant) {
    // Pairs each error with its exact display text. A status is printed as four uppercase hex
    // digits, so 0xc001 shows as "0xC001", and store_failed appends its comment verbatim, leading
    // space and dash included.
    const std::pair<ScuError, std::string> cases[] = {
        {ScuError::connect("pacs", "Connection refused (os error 111)", 104),
         "Failed to connect to pacs:104: Connection refused (os error 111)"},
        {ScuError::association("Failed to send command: broken pipe"),
         "Association negotiation failed: Failed to send command: broken pipe"},
        {ScuError::no_presentation_context(), "No presentation context accepted by remote SCP"},
        {ScuError::store_failed(0xA700, " " + kEmDash + " Out of resources"),
         "C-STORE failed with status 0xA700 " + kEmDash + " Out of resources"},
        {ScuError::store_failed(0xc001, ""), "C-STORE failed with status 0xC001"},
        {ScuError::unconfirmed("expected C-STORE-RSP (0x8001), got None"),
         "C-STORE dataset sent but response not confirmed: expected C-STORE-RSP (0x8001), got None"},
        {ScuError::read_file("/in/a.dcm", dravlin::util::IoError::from_errno(ENOENT)),
         "Failed to read DICOM file /in/a.dcm: No such file or directory (os error 2)"},
        {ScuError::io_error(dravlin::util::IoError::from_errno(EPIPE)), "IO error: Broken pipe (os error 32)"},
        {ScuError::join("task was cancelled"), "Task join error: task was cancelled"},
        {ScuError::protocol("C-ECHO failed with status 0x0110"), "Protocol error: C-ECHO failed with status 0x0110"},
        {ScuError::parse_file("/in/b.dcm", "File Meta sem MediaStorageSOPClassUID/SOPInstanceUID"),
         "Failed to parse DICOM file /in/b.dcm: File Meta sem MediaStorageSOPClassUID/SOPInstanceUID"},
        {ScuError::encode("1.2.3", "transfer syntax desconhecida"),
         "Failed to encode dataset for transfer syntax 1.2.3: transfer syntax desconhecida"},
    };
    // Compares every variant's display() with its expected text.
    for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
}

TEST(ScuText, ClassifyAssociationError) {
    // Any mention of a presentation context, in any letter case, is classified as
    // NoPresentationContext.
    auto e = net::classify_association_error("No Presentation Context accepted", "h", 1);
    EXPECT_EQ(e.kind, ScuError::Kind::NoPresentationContext);
    e = net::classify_association_error("PRESENTATION CONTEXT 3 refused", "h", 1);
    EXPECT_EQ(e.kind, ScuError::Kind::NoPresentationContext);
    // Any other text becomes a Connect error that keeps the given host and port. Its display is
    // then built from them, as the last check shows.
    e = net::classify_association_error("association rejected (result 1, source 1, reason 7)", "pacs.local", 11112);
    EXPECT_EQ(e.kind, ScuError::Kind::Connect);
    EXPECT_EQ(e.host, "pacs.local");
    EXPECT_EQ(e.port, 11112);
    EXPECT_EQ(e.text, "association rejected (result 1, source 1, reason 7)");  // not lower-cased
    EXPECT_EQ(e.display(), "Failed to connect to pacs.local:11112: association rejected (result 1, source 1, reason 7)");
}

TEST(ScuText, DebugForms) {
    // The command field is printed in decimal inside Some(...): 0x8030 is 32816.
    EXPECT_EQ(net::debug_command_field(0x8030), "Some(32816)");
    EXPECT_EQ(net::debug_command_field(std::nullopt), "None");
    // The status is printed as quoted four-digit uppercase hex, zero-padded: 0x00ab becomes
    // "0x00AB".
    EXPECT_EQ(net::debug_status(0xB000), "Some(\"0xB000\")");
    EXPECT_EQ(net::debug_status(0x00ab), "Some(\"0x00AB\")");
    EXPECT_EQ(net::debug_status(std::nullopt), "None");
}

TEST(ScuCommand, ReadCommandU16Walk) {
    // 9 bytes: the matching element's value would run past the end.
    EXPECT_EQ(net::read_command_u16(element(0x0900, "").substr(0, 8) + "\x01", 0x0900), std::nullopt);
    // A non-matching element whose length runs past the end ends the walk.
    EXPECT_EQ(net::read_command_u16(element(0x0100, "ab").substr(0, 4) + le32(1000) + "ab" + element(0x0900, le16(7)),
                                    0x0900),
              std::nullopt);
    // A matching one still yields its first two bytes when they are inside the buffer.
    EXPECT_EQ(net::read_command_u16(le16(0) + le16(0x0900) + le32(1000) + le16(0xA700), 0x0900), 0xA700);
    // Other groups are skipped, not taken as the end.
    EXPECT_EQ(net::read_command_u16(le16(8) + le16(0x0900) + le32(2) + le16(1) + element(0x0900, le16(0xB000)), 0x0900),
              0xB000);
    // An empty command set has no elements, so nothing is found.
    EXPECT_EQ(net::read_command_u16("", 0x0900), std::nullopt);
}

TEST(ScuCommand, RequestBytes) {
    // C-ECHO-RQ: group length (12 bytes) + affected SOP class (8 + 18 = 26) + command field,
    // message id and data set type (10 each) = 68 bytes. The group length is 68 − 12 = 56.
    std::string echo = net::build_c_echo_rq(1);
    // 0x0101 in (0000,0800) marks a command with no data set following, as C-ECHO needs.
    std::string expected = element(0x0000, le32(56)) + element(0x0002, std::string("1.2.840.10008.1.1\0", 18)) +
                           element(0x0100, le16(0x0030)) + element(0x0110, le16(1)) + element(0x0800, le16(0x0101));
    EXPECT_EQ(echo.size(), 68u);
    EXPECT_EQ(echo, expected);

    // Odd SOP class gets one NUL, even SOP instance none; the group length counts both.
    std::string store = net::build_c_store_rq(1, kCtImage, "1.2.3.44");
    // The store request's elements after the group length are the SOP class (34) + four u16
    // elements (40) + the instance (8 + 8 = 16) = 90 = 56 + 26 + 8. The data set type here is 0
    // because a data set follows.
    expected = element(0x0000, le32(56 + 26 + 8)) + element(0x0002, kCtImage + '\0') + element(0x0100, le16(1)) +
               element(0x0110, le16(1)) + element(0x0700, le16(0)) + element(0x0800, le16(0)) +
               element(0x1000, "1.2.3.44");
    EXPECT_EQ(store.size(), 68u + 26 + 8);
    EXPECT_EQ(store, expected);
}

TEST(ScuCommand, ProposedTransferSyntaxes) {
    using V = std::vector<std::string>;
    // The file's own syntax comes first, then whichever of Explicit and Implicit VR Little Endian
    // it is not, so an implicit file proposes implicit first.
    EXPECT_EQ(net::store_transfer_syntaxes("1.2.840.10008.1.2.1"), (V{"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}));
    EXPECT_EQ(net::store_transfer_syntaxes("1.2.840.10008.1.2"), (V{"1.2.840.10008.1.2", "1.2.840.10008.1.2.1"}));
    // A compressed syntax is proposed first, followed by both native ones, three in all.
    EXPECT_EQ(net::store_transfer_syntaxes("1.2.840.10008.1.2.4.50"),
              (V{"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}));
    // With no known syntax, only the two native ones are proposed, explicit first.
    EXPECT_EQ(net::store_transfer_syntaxes(""), (V{"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}));
}

// ---- C-ECHO ------------------------------------------------------------------------------------

TEST_F(ScuTest, EchoRequestAsFixed) {
    FakeScp scp(Script{});
    // Captures log entries from here on, so only the lines of this one call are seen.
    log::ScopedCapture cap;
    // Empty called AE title: the request below shows it replaced by "ANY-SCP".
    auto r = net::send_c_echo("MY_SCU", "127.0.0.1", scp.port(), "");
    ASSERT_TRUE(r) << r.error().display();
    const Seen& seen = scp.join();
    ASSERT_TRUE(seen.rq);
    EXPECT_EQ(seen.rq->called_ae, "ANY-SCP");
    EXPECT_EQ(seen.rq->calling_ae, "MY_SCU");
    EXPECT_EQ(seen.rq->application_context, "1.2.840.10008.3.1.1.1");
    EXPECT_EQ(seen.rq->user_info.max_pdu_length, 16384u);
    // C-ECHO proposes exactly one context: id 1, the Verification SOP class, and Implicit VR
    // Little Endian alone.
    ASSERT_EQ(seen.rq->presentation_contexts.size(), 1u);
    EXPECT_EQ(seen.rq->presentation_contexts[0].id, 1);
    EXPECT_EQ(seen.rq->presentation_contexts[0].abstract_syntax, "1.2.840.10008.1.1");
    EXPECT_EQ(seen.rq->presentation_contexts[0].transfer_syntaxes, std::vector<std::string>{"1.2.840.10008.1.2"});
    EXPECT_EQ(seen.command, net::build_c_echo_rq(1));
    // A successful echo ends with an orderly release that the peer saw.
    EXPECT_TRUE(seen.release_rq);

    auto entries = cap->entries();
    // Exactly two log lines: the start, with destination "host:port" and the called AE as given
    // (empty here), and the success at Debug level.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "Sending C-ECHO");
    EXPECT_EQ(entries[0].target, "dravlin_dicom::scu");
    EXPECT_EQ(entries[0].field("dest"), "127.0.0.1:" + std::to_string(scp.port()));
    EXPECT_EQ(entries[0].field("dest_ae"), "");
    EXPECT_EQ(entries[1].message, "C-ECHO successful");
    EXPECT_EQ(entries[1].level, log::Level::Debug);
}

TEST_F(ScuTest, EchoOverIpv6) {
    // The scripted SCP listens on the IPv6 loopback, so the sender must connect over IPv6.
    FakeScp scp(Script{}, "::1");
    auto r = net::send_c_echo("MY_SCU", "::1", scp.port(), "PACS");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(scp.join().rq->called_ae, "PACS");
}

TEST_F(ScuTest, EchoAnswers) {
    struct Case {
        std::string name;
        std::function<std::string(const std::string&)> reply;
        bool close_after = false;
        std::optional<std::string> error;  // nullopt: success
    };
    // A C-ECHO-RSP command set with a command field but no status element.
    std::string no_status = net::CommandWriter().u16(net::kTagCommandField, net::kCEchoRsp).finish();
    net::PData data_only;
    // The echo response is carried in a PDV flagged as data rather than command.
    data_only.pdvs.push_back(net::Pdv{1, false, true, net::build_c_echo_rsp(1)});
    std::string status_0110 =
        net::CommandWriter().u16(net::kTagCommandField, net::kCEchoRsp).u16(net::kTagStatus, 0x0110).finish();
    // A missing status and a data-only PDV are both taken as success. A failing status, an abort
    // and a closed connection are Protocol errors.
    const Case cases[] = {
        {"no status", [&](const std::string&) { return pdata_command(no_status); }, false, std::nullopt},
        {"no command pdv", [&](const std::string&) { return net::encode_pdu(data_only); }, false, std::nullopt},
        {"status 0110", [&](const std::string&) { return pdata_command(status_0110); }, false,
         "Protocol error: C-ECHO failed with status 0x0110"},
        {"abort", [](const std::string&) { return net::encode_pdu(net::Abort{2, 0}); }, true,
         "Protocol error: Unexpected PDU in C-ECHO response: AbortRQ { source: ServiceProvider(0) }"},
        {"closed", [](const std::string&) { return std::string(); }, true,
         "Protocol error: Failed to receive C-ECHO response: connection closed by peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.reply = c.reply;
        // The abort and closed cases have the peer close right after replying, so it does not wait
        // for a release that will never come.
        s.close_after_reply = c.close_after;
        FakeScp scp(s);
        auto r = net::send_c_echo("A", "127.0.0.1", scp.port(), "B");
        if (!c.error) {
            EXPECT_TRUE(r) << r.error().display();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ScuError::Kind::Protocol);
            // The status text of the abort's source comes from the PDU codec: compare its start.
            EXPECT_EQ(r.error().display().substr(0, c.error->size()), *c.error);
        }
    }
}

TEST_F(ScuTest, EchoStatusFailureGivesTheAssociationUp) {
    Script s;
    // A failing status in a command set without even a command field: the status alone decides the
    // failure.
    s.reply = [](const std::string&) {
        return pdata_command(net::CommandWriter().u16(net::kTagStatus, 0x0211).finish());
    };
    FakeScp scp(s);
    auto r = net::send_c_echo("A", "127.0.0.1", scp.port(), "B");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Protocol error: C-ECHO failed with status 0x0211");
    // Even after the failed status, the sender still releases the association.
    EXPECT_TRUE(scp.join().release_rq);
}

TEST_F(ScuTest, EchoReleaseFailure) {
    Script s;
    // The peer closes instead of answering the release request.
    s.release = Script::Release::Close;
    FakeScp scp(s);
    log::ScopedCapture cap;
    auto r = net::send_c_echo("A", "127.0.0.1", scp.port(), "B");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ScuError::Kind::Association);
    EXPECT_EQ(r.error().display(),
              "Association negotiation failed: Failed to release C-ECHO association: connection closed by peer");
    // The echo is only logged as successful after the release succeeds, so a failed release leaves
    // no success line.
    EXPECT_FALSE(cap->contains("C-ECHO successful"));
}

TEST_F(ScuTest, SetupFailures) {
    {
        Script s;
        // An A-ASSOCIATE-RJ with result 1, source 1, reason 1 is reported as a Connect failure
        // that quotes those three values.
        s.setup = Script::Setup::Reject;
        FakeScp scp(s);
        auto r = net::send_c_echo("A", "127.0.0.1", scp.port(), "B");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ScuError::Kind::Connect);
        EXPECT_EQ(r.error().display(), "Failed to connect to 127.0.0.1:" + std::to_string(scp.port()) +
                                           ": association rejected (result 1, source 1, reason 1)");
    }
    {
        Script s;
        // The peer closes right after reading the request: also a Connect failure.
        s.setup = Script::Setup::Close;
        FakeScp scp(s);
        auto r = net::send_c_echo("A", "127.0.0.1", scp.port(), "B");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ScuError::Kind::Connect);
    }
    {
        // Every context refused: nothing is sent, the association is given up.
        Script s;
        // Result 3 for every context, which the sender treats as a refusal.
        s.pc_result = 3;
        FakeScp scp(s);
        auto r = net::send_c_echo("A", "127.0.0.1", scp.port(), "B");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ScuError::Kind::NoPresentationContext);
        // join() can be called again: the thread has already been joined, and the same Seen is
        // returned.
        EXPECT_TRUE(scp.join().command.empty());
        EXPECT_TRUE(scp.join().release_rq);
    }
}

TEST_F(ScuTest, ClosedPortAndUnknownHost) {
    // Nothing listens on this port, so a connection attempt there is refused.
    uint16_t port = free_port();
    // Refused at once, not given up on at the connect timeout: with that ten minutes away, only a
    // wait for it takes a minute.
    net::ScuCallOptions o;
    o.connect_timeout = std::chrono::minutes(10);
    auto start = std::chrono::steady_clock::now();
    auto r = net::send_c_echo("A", "127.0.0.1", port, "B", o);
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(r.error().kind, ScuError::Kind::Connect);
    // 111 is the errno value the platform gives for a refused connection; the text follows the
    // Rust-style "(os error N)" form used throughout.
    EXPECT_EQ(r.error().display(),
              "Failed to connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused (os error 111)");

    // Names under ".invalid" never resolve, so the lookup fails. That is a Connect error which
    // keeps the host name.
    auto s = net::send_c_store(kSamples / "CT_small.dcm", "A", "no-such-host.invalid", 104, "B");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ScuError::Kind::Connect);
    EXPECT_EQ(s.error().host, "no-such-host.invalid");
}

// ---- C-STORE -----------------------------------------------------------------------------------

TEST_F(ScuTest, StoreRequestAndDataAsFixed) {
    // Odd SOP class (NUL added), even SOP instance (nothing added); a small peer maximum.
    const std::string inst = "1.2.826.0.1.3680043.8.498.12";  // 28: even
    // The 9000-byte LT value makes the data set larger than one 4096-byte PDU, so it must be
    // split.
    fs::path f = write(dir, "small.dcm",
                       part10(kCtImage, inst, "1.2.840.10008.1.2.1", small_dataset(kCtImage, inst) +
                                                                         ex(0x0010, 0x4000, "LT", std::string(9000, 'x'))));
    Script s;
    // The peer announces a maximum PDU of 4096, and every P-DATA the sender writes must respect
    // it.
    s.max_pdu = 4096;
    FakeScp scp(s);
    log::ScopedCapture cap;
    auto r = net::send_c_store(f, "MY_SCU", "127.0.0.1", scp.port(), "PACS");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, StoreOutcome::success());

    const Seen& seen = scp.join();
    ASSERT_TRUE(seen.rq);
    EXPECT_EQ(seen.rq->called_ae, "PACS");
    ASSERT_EQ(seen.rq->presentation_contexts.size(), 1u);
    EXPECT_EQ(seen.rq->presentation_contexts[0].id, 1);
    EXPECT_EQ(seen.rq->presentation_contexts[0].abstract_syntax, kCtImage);
    // The file's Explicit VR Little Endian comes first, then Implicit.
    EXPECT_EQ(seen.rq->presentation_contexts[0].transfer_syntaxes,
              (std::vector<std::string>{"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}));
    EXPECT_EQ(seen.command, net::build_c_store_rq(1, kCtImage, inst));
    // The instance is 28 characters, so it gets no padding: 68 + 26 for the class, plus 28, gives
    // 122.
    EXPECT_EQ(seen.command.size(), 68u + 26 + 28);
    EXPECT_EQ(seen.data, encoded(f, "1.2.840.10008.1.2.1"));
    // About 9 KiB of data in PDUs of at most 4096 bytes needs at least three of them.
    ASSERT_GE(seen.pdata_lengths.size(), 3u);
    for (uint32_t len : seen.pdata_lengths) EXPECT_LE(len, 4096u);
    EXPECT_EQ(seen.pdata_lengths.front(), 4096u);  // full PDUs: one PDV of 4096 - 6 - 6 bytes
    EXPECT_TRUE(seen.release_rq);

    auto entries = cap->entries();
    std::vector<std::string> messages;
    for (const auto& e : entries) messages.push_back(e.message);
    // The whole log of one successful store, in this order and nothing else.
    EXPECT_EQ(messages, (std::vector<std::string>{"Sending DICOM file via C-STORE", "Association established",
                                                  "Using accepted presentation context", "C-STORE response received",
                                                  "C-STORE completed successfully"}));
    EXPECT_EQ(entries[0].field("sop_class"), kCtImage);
    EXPECT_EQ(entries[0].field("file_ts"), "1.2.840.10008.1.2.1");
    EXPECT_EQ(entries[0].field("path"), f.string());
    EXPECT_EQ(entries[1].field("calling_ae"), "MY_SCU");
    EXPECT_EQ(entries[1].field("contexts"), "1");
    EXPECT_EQ(entries[2].field("pc_id"), "1");
    EXPECT_EQ(entries[2].field("transfer_syntax"), "1.2.840.10008.1.2.1");
    // 32769 is 0x8001, the C-STORE-RSP command field.
    EXPECT_EQ(entries[3].field("command"), "Some(32769)");
    EXPECT_EQ(entries[3].field("status"), "Some(\"0x0000\")");
    // Only the final success line is at Info level; the lines before it are not checked for level
    // here.
    EXPECT_EQ(entries[4].level, log::Level::Info);
    EXPECT_EQ(entries[4].field("dest_ae"), "PACS");
}

TEST_F(ScuTest, StoreAnswers) {
    struct Case {
        std::string name;
        // An empty reply is used by both the abort and the closed cases.
        std::string reply;  // a command set; empty: close instead
        bool abort = false;
        std::optional<StoreOutcome> outcome;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"warning with comment", store_rsp(net::kCStoreRsp, 0xB000, "Elements coerced"), false,
         StoreOutcome::accepted_with_warning(0xB000, " " + kEmDash + " Elements coerced"), std::nullopt},
        {"warning with blank comment", store_rsp(net::kCStoreRsp, 0xB007, " \t  "), false,
         StoreOutcome::accepted_with_warning(0xB007, ""), std::nullopt},
        {"warning without comment", store_rsp(net::kCStoreRsp, 0xB006), false,
         StoreOutcome::accepted_with_warning(0xB006, ""), std::nullopt},
        {"failure with comment", store_rsp(net::kCStoreRsp, 0xA700, "Out of resources  "), false, std::nullopt,
         "C-STORE failed with status 0xA700 " + kEmDash + " Out of resources"},
        {"failure without comment", store_rsp(net::kCStoreRsp, 0xC000), false, std::nullopt,
         "C-STORE failed with status 0xC000"},
        {"no status", store_rsp(net::kCStoreRsp, std::nullopt), false, StoreOutcome::success(), std::nullopt},
        {"echo response", store_rsp(net::kCEchoRsp, 0), false, std::nullopt,
         "C-STORE dataset sent but response not confirmed: expected C-STORE-RSP (0x8001), got Some(32816)"},
        {"no command field", store_rsp(std::nullopt, 0), false, std::nullopt,
         "C-STORE dataset sent but response not confirmed: expected C-STORE-RSP (0x8001), got None"},
        {"abort", "", true, std::nullopt,
         "C-STORE dataset sent but response not confirmed: unexpected PDU instead of C-STORE-RSP: AbortRQ"},
        {"closed", "", false, std::nullopt,
         "C-STORE dataset sent but response not confirmed: failed to receive C-STORE-RSP: connection closed by peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        // Captures the loop's case by reference. That holds because each FakeScp is destroyed at
        // the end of its own iteration, before `c` changes.
        s.reply = [&c](const std::string&) {
            if (c.abort) return net::encode_pdu(net::Abort{2, 0});
            return c.reply.empty() ? std::string() : pdata_command(c.reply);
        };
        // The peer closes after the abort, or instead of answering, so the sender's wait ends at
        // once.
        s.close_after_reply = c.reply.empty();
        FakeScp scp(s);
        log::ScopedCapture cap;
        auto r = net::send_c_store(kSamples / "CT_small.dcm", "A", "127.0.0.1", scp.port(), "B");
        if (c.outcome) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*r, *c.outcome);
            bool warning = c.outcome->kind == StoreOutcome::Kind::AcceptedWithWarning;
            // A warning gets this exact log line, Portuguese text included, in place of the
            // success line, and never both.
            EXPECT_EQ(cap->count("C-STORE aceito com WARNING pelo destino"), warning ? 1u : 0u);
            EXPECT_EQ(cap->count("C-STORE completed successfully"), warning ? 0u : 1u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display().substr(0, c.error->size()), *c.error);
            EXPECT_FALSE(cap->contains("C-STORE completed successfully"));
        }
        // Warnings and failures are given up: a release is still attempted while the peer listens.
        if (!c.reply.empty()) {
            EXPECT_TRUE(scp.join().release_rq);
        }
    }
}

TEST_F(ScuTest, SilentPeerTimesOutOrIsInterrupted) {
    Script s;
    // The peer reads the whole request but sends nothing back.
    s.reply = [](const std::string&) { return std::string(); };  // takes everything, never answers
    {
        FakeScp scp(s);
        net::ScuCallOptions o;
        // It bounds the wait for the association's acceptance too: long enough for a busy machine.
        o.read_timeout = std::chrono::seconds(3);
        auto r = net::send_c_store(kSamples / "CT_small.dcm", "A", "127.0.0.1", scp.port(), "B", o);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ScuError::Kind::Unconfirmed);
        EXPECT_EQ(r.error().display().rfind("C-STORE dataset sent but response not confirmed: failed to receive "
                                            "C-STORE-RSP: timed out waiting for data from the peer",
                                            0),
                  0u)
            << r.error().display();
    }
    {
        // A stop request ends the wait within about a second, whatever the timeouts say: with them
        // ten minutes long, only a stop that went unheeded takes a minute.
        FakeScp scp(s);
        net::ScuCallOptions o;
        // All three timeouts are ten minutes, so only the stop callback can end this call quickly.
        o.connect_timeout = o.read_timeout = o.write_timeout = std::chrono::minutes(10);
        auto start = std::chrono::steady_clock::now();
        // Becomes true 200 ms after the start, and from then on stays true.
        o.interrupted = [start] { return std::chrono::steady_clock::now() - start > 200ms; };
        auto r = net::send_c_echo("A", "127.0.0.1", scp.port(), "B", o);
        ASSERT_FALSE(r);
        // A stop during an echo is reported as an interruption, not as a timeout.
        EXPECT_TRUE(r.error().is_interrupted()) << r.error().display();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    }
}

// Where a stop comes decides what it means: before the last byte of the data set is out the
// destination cannot hold the object; after it, it may, and once it answered success it does.
TEST_F(ScuTest, AStopIsAnInterruptionOnlyUntilTheWholeDataSetIsOut) {
    // Bigger than all the buffers between the two ends, so a peer that stops reading holds the
    // sender in the middle of the data set.
    const size_t big = 24u << 20;
    // The pixel data is written with an OB header, two reserved bytes and a 32-bit length, so 24
    // MiB fits.
    const fs::path large =
        write(dir, "large.dcm",
              part10(kCtImage, "1.2.3.4", "1.2.840.10008.1.2.1",
                     small_dataset(kCtImage, "1.2.3.4") + le16(0x7fe0) + le16(0x0010) + "OB" + le16(0) +
                         le32(static_cast<uint32_t>(big)) + std::string(big, '\0')));
    const fs::path small = kSamples / "CT_small.dcm";
    // True for a P-DATA PDU with at least one data PDV, the first sign that the data set is being
    // sent.
    auto has_data = [](const net::Pdu& pdu) {
        const auto* p = std::get_if<net::PData>(&pdu);
        return p && std::any_of(p->pdvs.begin(), p->pdvs.end(), [](const net::Pdv& v) { return !v.is_command; });
    };
    auto is_release = [](const net::Pdu& pdu) { return std::holds_alternative<net::ReleaseRq>(pdu); };
    // Takes the whole request and never answers.
    auto silent = [](const std::string&) { return std::string(); };
    struct Case {
        const char* name;
        fs::path file;
        std::function<bool(const net::Pdu&)> stall_at;  // the peer stops at this PDU, and the stop comes
        std::function<std::string(const std::string&)> reply;
        std::optional<ScuError::Kind> error;  // none: a success
        std::string text;
    };
    // The stop comes before the data set is complete (Interrupted), after it while the answer is
    // awaited (Unconfirmed), and during the release after a success answer (success).
    const Case cases[] = {
        {"in the middle of the data set", large, has_data, {}, ScuError::Kind::Interrupted, "operation interrupted"},
        {"waiting for the answer", small, {}, silent, ScuError::Kind::Unconfirmed,
         "C-STORE dataset sent but response not confirmed: failed to receive C-STORE-RSP: operation interrupted"},
        {"during the release after a success answer", small, is_release, {}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared pointers, because the lambdas copied into the Script run on the SCP's thread
        // while the test thread reads and sets the same flags.
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        auto over = std::make_shared<std::atomic<bool>>(false);
        Script s;
        if (c.stall_at)
            s.on_pdu = [stopped, over, at = c.stall_at](const net::Pdu& pdu) {
                if (*stopped || !at(pdu)) return;
                *stopped = true;
                // The block is capped at two minutes, so a sender that never returns cannot hold
                // the SCP thread forever.
                const auto end = std::chrono::steady_clock::now() + 120s;
                while (!*over && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
            };
        if (c.reply)
            s.reply = [stopped, reply = c.reply](const std::string& command) {
                *stopped = true;
                return reply(command);
            };
        FakeScp scp(s);
        net::ScuCallOptions o;
        // The sender polls this while it waits, and it turns true once the peer has stalled.
        o.interrupted = [stopped] { return stopped->load(); };
        auto r = net::send_c_store(c.file, "A", "127.0.0.1", scp.port(), "B", o);
        *over = true;
        if (!c.error) {
            EXPECT_TRUE(r) << r.error().display();
            // The stop really came, during the release, and still did not undo the success.
            EXPECT_TRUE(*stopped);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, *c.error) << r.error().display();
        EXPECT_EQ(r.error().display(), c.text);
    }
}

TEST_F(ScuTest, StoreWarningLogLine) {
    Script s;
    // Warning status 0xB000 with comment "x".
    s.reply = [](const std::string&) { return pdata_command(store_rsp(net::kCStoreRsp, 0xB000, "x")); };
    FakeScp scp(s);
    log::ScopedCapture cap;
    ASSERT_TRUE(net::send_c_store(kSamples / "CT_small.dcm", "A", "127.0.0.1", scp.port(), "B"));
    const auto entries = cap->entries();
    // Finds the first entry with the given message, so the positions of the two lines can be
    // compared.
    auto find = [&](std::string_view message) {
        return std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.message == message; });
    };
    const auto received = find("C-STORE response received");
    ASSERT_NE(received, entries.end());
    EXPECT_EQ(received->level, log::Level::Debug);
    EXPECT_EQ(received->field("command"), "Some(32769)");
    EXPECT_EQ(received->field("status"), "Some(\"0xB000\")");
    const auto warning = find("C-STORE aceito com WARNING pelo destino");
    ASSERT_NE(warning, entries.end());
    // The verdict on a warning is logged at Warn level, and its status field is bare hex, without
    // Some(...).
    EXPECT_EQ(warning->level, log::Level::Warn);
    EXPECT_EQ(warning->target, "dravlin_dicom::scu");
    EXPECT_EQ(warning->field("status"), "0xB000");
    EXPECT_GT(warning, received);  // the answer is logged before the verdict on it
    EXPECT_FALSE(cap->contains("C-STORE completed successfully"));
}

TEST_F(ScuTest, StoreReleaseFailureAfterSuccess) {
    Script s;
    // The peer answers the release request with an abort.
    s.release = Script::Release::Abort;
    FakeScp scp(s);
    log::ScopedCapture cap;
    auto r = net::send_c_store(kSamples / "CT_small.dcm", "A", "127.0.0.1", scp.port(), "B");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ScuError::Kind::Association);
    // A store that was answered with success but not released cleanly is still an Association
    // error, and is not logged as successful.
    EXPECT_EQ(r.error().display().rfind("Association negotiation failed: Failed to release association: ", 0), 0u)
        << r.error().display();
    EXPECT_FALSE(cap->contains("C-STORE completed successfully"));
}

TEST_F(ScuTest, AcceptedTransferSyntaxCleanedOrUnknown) {
    {
        // Padded with a space: matched after cleaning, data in Implicit VR Little Endian.
        Script s;
        // The accepted syntax is padded with a space. The sender trims it and encodes in Implicit
        // VR Little Endian.
        s.accepted_ts = "1.2.840.10008.1.2 ";
        FakeScp scp(s);
        auto r = net::send_c_store(kSamples / "CT_small.dcm", "A", "127.0.0.1", scp.port(), "B");
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(scp.join().data, encoded(kSamples / "CT_small.dcm", "1.2.840.10008.1.2"));
    }
    {
        Script s;
        // An accepted syntax the sender cannot encode to: no command is sent, but the association
        // is still released.
        s.accepted_ts = "1.2.3.999";
        FakeScp scp(s);
        auto r = net::send_c_store(kSamples / "CT_small.dcm", "A", "127.0.0.1", scp.port(), "B");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Failed to encode dataset for transfer syntax 1.2.3.999: transfer syntax desconhecida");
        EXPECT_TRUE(scp.join().command.empty());
        EXPECT_TRUE(scp.join().release_rq);
    }
    {
        Script s;
        // Result 4 for every context also means none was accepted.
        s.pc_result = 4;
        FakeScp scp(s);
        auto r = net::send_c_store(kSamples / "CT_small.dcm", "A", "127.0.0.1", scp.port(), "B");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ScuError::Kind::NoPresentationContext);
    }
}

TEST_F(ScuTest, FileProblemsBeforeAnyConnection) {
    // Nothing listens on this port. Any case that got as far as connecting would fail with
    // Connect, so ParseFile shows the file was judged first.
    const uint16_t closed = free_port();  // a connection attempt would give Connect
    const std::string inst = "1.2.3.4";
    struct Case {
        std::string name;
        fs::path path;
        std::string text;
    };
    const Case cases[] = {
        {"missing", dir.path() / "nope.dcm", "No such file or directory (os error 2)"},
        {"not dicom", write(dir, "text.dcm", std::string(300, 'a')), ""},
        {"blank instance", write(dir, "blank.dcm", part10(kCtImage, std::string("\0 \0 ", 4), "1.2.840.10008.1.2.1",
                                                          small_dataset(kCtImage, inst))),
         "File Meta sem MediaStorageSOPClassUID/SOPInstanceUID"},
        {"no class", write(dir, "noclass.dcm", part10("", inst, "1.2.840.10008.1.2.1", small_dataset(kCtImage, inst))),
         "File Meta sem MediaStorageSOPClassUID/SOPInstanceUID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = net::send_c_store(c.path, "A", "127.0.0.1", closed, "B");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ScuError::Kind::ParseFile);
        EXPECT_EQ(r.error().path, c.path);
        if (!c.text.empty()) {
            EXPECT_EQ(r.error().display(), "Failed to parse DICOM file " + c.path.string() + ": " + c.text);
        }
    }
}

// A read of the file that fails, or finds it changing, is the disk's failure to read it, not a
// fault of the file: the route tries it again rather than calling the object unreadable.
TEST_F(ScuTest, AReadOfTheFileThatFailsIsNoFaultOfTheFile) {
    const fs::path file = write(dir, "ok.dcm", part10(kCtImage, "1.2.3.4", "1.2.840.10008.1.2.1",
                                                      small_dataset(kCtImage, "1.2.3.4")));
    for (const int error_number : {EIO, ESTALE}) {
        SCOPED_TRACE(error_number);
        // Every block read fails with the given errno until the hook is cleared.
        dravlin::dicom::set_block_read_fault([error_number](uint64_t) { return error_number; });
        auto r = net::send_c_store(file, "A", "127.0.0.1", free_port(), "B");
        // Cleared before the assertions, so a failed ASSERT cannot leave the fault in place for
        // later tests.
        dravlin::dicom::set_block_read_fault({});
        ASSERT_FALSE(r);
        // EIO and ESTALE both give ReadFile, which sets them apart from the ParseFile of a bad
        // file.
        EXPECT_EQ(r.error().kind, ScuError::Kind::ReadFile) << r.error().display();
        EXPECT_EQ(r.error().path, file);
    }
}

// Once the encoded copy is out, its room in the read memory goes back: a destination slow to
// answer holds none of what other reads wait for.
TEST_F(ScuTest, NoReadMemoryIsHeldWhileTheAnswerIsAwaited) {
    // A 64 MiB read budget for this test alone.
    dravlin::dicom::testing::ScopedReadBudget budget(64 << 20);
    auto all_free = std::make_shared<std::atomic<bool>>(false);
    Script s;
    // Runs on the SCP's thread once the whole data set has arrived. It waits there until every
    // byte of the budget is back, then answers with success.
    s.reply = [&budget, all_free](const std::string&) {
        *all_free = dravlin::test_support::eventually([&] { return budget->available() == budget->total(); });
        return pdata_command(store_rsp(net::kCStoreRsp, 0));
    };
    FakeScp scp(s);
    auto r = net::send_c_store(kSamples / "CT_small.dcm", "A", "127.0.0.1", scp.port(), "B");
    ASSERT_TRUE(r) << r.error().display();
    // The flag is only read after the send returns, when the reply has run.
    EXPECT_TRUE(*all_free);
}

// The object and its encoded copy take their room in one request: the sender never holds the
// object while it waits for the copy's. A file whose object fits the budget alone (20 MiB of pixel
// data) but not with its copy is refused at once as too large for the sender, before any
// association (none could be made here), and nothing is left held.
TEST_F(ScuTest, TheEncodedCopysRoomIsTakenWithTheObjectsInOneRequest) {
    // A 36 MiB budget: the 20 MiB object fits it alone, but not together with its encoded copy.
    dravlin::dicom::testing::ScopedReadBudget budget(36 << 20);
    const std::string inst = "1.2.3.4.5";
    // An OB element of 20 MiB filled with 0x01 bytes.
    const std::string pixels =
        le16(0x7FE0) + le16(0x0010) + "OB" + le16(0) + le32(20 << 20) + std::string(20 << 20, '\1');
    const fs::path file = write(dir, "large.dcm", part10(kCtImage, inst, "1.2.840.10008.1.2.1",
                                                         small_dataset(kCtImage, inst) + pixels));
    // Opening the file without an encoded copy succeeds within the same budget.
    ASSERT_TRUE(dravlin::dicom::open_dicom_file(file));
    auto r = net::send_c_store(file, "A", "127.0.0.1", free_port(), "B");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ScuError::Kind::ParseFile) << r.error().display();
    // 40 MiB is the object with every value plus an encoded copy of about the same size, set
    // against the 36 MiB budget.
    EXPECT_NE(r.error().display().find("elements and items with every value and an encoded copy that would take "
                                       "40 MiB, more than the 36 MiB the service's reads share"),
              std::string::npos)
        << r.error().display();
    // The refusal leaves none of the budget held.
    EXPECT_EQ(budget->available(), budget->total());
}

TEST_F(ScuTest, FileVariantsThatGoOut) {
    // Nine characters, so UI padding is needed wherever it is written.
    const std::string inst = "1.2.3.4.5";  // odd
    struct Case {
        std::string name;
        fs::path path;
        std::vector<std::string> proposed;
        // DCMTK is given the file with a preamble, since the case without one is compared against
        // the same object written with one.
        fs::path reference;  // the same object in a form DCMTK reads; empty: `path`
    };
    const Case cases[] = {
        {"no preamble",
         write(dir, "nopre.dcm",
               part10(kCtImage, inst, "1.2.840.10008.1.2.1", small_dataset(kCtImage, inst), false)),
         {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"},
         write(dir, "pre.dcm", part10(kCtImage, inst, "1.2.840.10008.1.2.1", small_dataset(kCtImage, inst)))},
        {"implicit", kSamples / "MR_small_implicit.dcm", {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1"}, {}},
        {"jpeg",
         kSamples / "JPEG-lossy.dcm",
         {"1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2"},
         {}},
        // Trailing NULs and spaces of the meta values are not part of the UIDs.
        {"padded meta", write(dir, "padded.dcm", part10(kCtImage + " ", inst + " ",
                                                        std::string("1.2.840.10008.1.2.1\0", 20),
                                                        small_dataset(kCtImage, inst))),
         {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"},
         {}},
    };
    // The scripted SCP accepts the first proposed syntax, so the data must match the reference
    // encoded in c.proposed[0].
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeScp scp(Script{});
        auto r = net::send_c_store(c.path, "A", "127.0.0.1", scp.port(), "B");
        ASSERT_TRUE(r) << r.error().display();
        const Seen& seen = scp.join();
        ASSERT_TRUE(seen.rq);
        EXPECT_EQ(seen.rq->presentation_contexts[0].transfer_syntaxes, c.proposed);
        EXPECT_EQ(seen.data, encoded(c.reference.empty() ? c.path : c.reference, c.proposed[0]));
    }
}

// ---- async forms -------------------------------------------------------------------------------

TEST_F(ScuTest, EchoAsync) {
    FakeScp a(Script{});
    // The form without a pool runs the echo on its own.
    EXPECT_TRUE(net::send_c_echo_async("A", "127.0.0.1", a.port(), "B"));
    // A pool of two worker threads.
    dravlin::runtime::BlockingPool pool("scu-test", 2);
    FakeScp b(Script{});
    EXPECT_TRUE(net::send_c_echo_async(pool, "A", "127.0.0.1", b.port(), "B"));
    // A refused connection comes back through the pool as the same Connect error as the direct
    // call.
    auto refused = net::send_c_echo_async(pool, "A", "127.0.0.1", free_port(), "B");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ScuError::Kind::Connect);

    // After shutdown the pool takes no more work, so the call fails as a Join error.
    pool.shutdown();
    auto r = net::send_c_echo_async(pool, "A", "127.0.0.1", b.port(), "B");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ScuError::Kind::Join);
    EXPECT_EQ(r.error().display().rfind("Task join error: ", 0), 0u);
}

}  // namespace

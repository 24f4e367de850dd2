// The sender's load of a file that came from outside (the cloud's RTSTRUCT), and Monaco delivery's
// (open_dicom_file): every element is walked before DCMTK reads it, those after the pixel data too,
// so a file that nests sequences past the walk's bound is refused with an error instead of running
// DCMTK's recursive read off the end of the stack, and a file within the bounds goes out whole.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/dicom/parser.hpp"
#include "dravlin/dicom/net/scu.hpp"
#include "dravlin/dicom/staging.hpp"
#include "dravlin/util/files.hpp"
#include "scu_support.hpp"
#include "../../support/small_stack.hpp"

// A namespace of its own: the unity build puts this file beside the other tests of the sender.
namespace outside_file_test {

using namespace dravlin::dicom::net::testing;
using dravlin::dicom::net::ScuError;
using dravlin::util::TempDir;

const std::string kRtStruct = "1.2.840.10008.5.1.4.1.1.481.3";
const std::string kExplicitLe = "1.2.840.10008.1.2.1";
const std::string kImplicitLe = "1.2.840.10008.1.2";
constexpr uint32_t kUndefined = 0xFFFFFFFF;
// Far past the walk's bound, and far past what DCMTK's recursive read survives on the stack below.
constexpr size_t kDeep = 20000;
// A worker thread's stack of a modest size: DCMTK's read of a few thousand nested sequences overflows
// it, with or without the sanitizers, while the walk's refusal needs little of it.
constexpr size_t kSmallStack = 512 * 1024;

std::string tag(uint16_t g, uint16_t e) { return le16(g) + le16(e); }

// One element in Explicit VR Little Endian with a 16-bit length, padded to even length.
std::string ex(uint16_t g, uint16_t e, const char* vr, std::string v) {
    if (v.size() % 2) v.push_back(std::string_view(vr) == "UI" ? '\0' : ' ');
    return tag(g, e) + std::string(vr, 2) + le16(static_cast<uint16_t>(v.size())) + v;
}

// `depth` sequences of undefined length, each in the one item of the one before.
std::string nested(uint16_t g, uint16_t e, size_t depth, bool explicit_vr) {
    const std::string open = tag(g, e) + (explicit_vr ? std::string("SQ\0\0", 4) : std::string()) + le32(kUndefined) +
                             tag(0xFFFE, 0xE000) + le32(kUndefined);
    const std::string close = tag(0xFFFE, 0xE00D) + le32(0) + tag(0xFFFE, 0xE0DD) + le32(0);
    std::string out;
    out.reserve(depth * (open.size() + close.size()));
    for (size_t i = 0; i < depth; ++i) out += open;
    for (size_t i = 0; i < depth; ++i) out += close;
    return out;
}

// The identifying elements of an RT Structure Set.
std::string identity(bool explicit_vr) {
    auto el = [&](uint16_t g, uint16_t e, const char* vr, const std::string& v) {
        if (explicit_vr) return ex(g, e, vr, v);
        std::string padded = v;
        if (padded.size() % 2) padded.push_back(std::string_view(vr) == "UI" ? '\0' : ' ');
        return tag(g, e) + le32(static_cast<uint32_t>(padded.size())) + padded;
    };
    return el(0x0008, 0x0016, "UI", kRtStruct) + el(0x0008, 0x0018, "UI", "1.2.3.4.5") +
           el(0x0008, 0x0060, "CS", "RTSTRUCT") + el(0x0010, 0x0020, "LO", "PID-7") +
           el(0x0020, 0x000D, "UI", "1.2.3.1") + el(0x0020, 0x000E, "UI", "1.2.3.2");
}

// Eight bytes of pixel data, then `after` (elements at the end of the data set).
std::string pixel_data_then(bool explicit_vr, const std::string& after) {
    const std::string value(8, '\x11');
    const std::string header = explicit_vr ? tag(0x7FE0, 0x0010) + std::string("OW\0\0", 4) + le32(8)
                                           : tag(0x7FE0, 0x0010) + le32(8);
    return header + value + after;
}

// Preamble (or none), "DICM", a meta group naming `ts`, the data set.
std::string part10(const std::string& ts, const std::string& dataset, bool preamble = true) {
    std::string meta = tag(0x0002, 0x0001) + "OB" + le16(0) + le32(2) + std::string("\0\1", 2);
    meta += ex(0x0002, 0x0002, "UI", kRtStruct) + ex(0x0002, 0x0003, "UI", "1.2.3.4.5") + ex(0x0002, 0x0010, "UI", ts);
    const std::string group = tag(0x0002, 0x0000) + "UL" + le16(4) + le32(static_cast<uint32_t>(meta.size()));
    return (preamble ? std::string(128, '\0') : std::string()) + "DICM" + group + meta + dataset;
}

class OutsideFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dravlin::dicom::init_dcmtk()); }

    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir.path() / name;
        EXPECT_TRUE(dravlin::util::write_file(p, bytes));
        return p;
    }

    TempDir dir;
};

TEST_F(OutsideFileTest, SequencesNestedPastTheBoundAreRefusedBeforeAnyConnection) {
    const uint16_t closed = free_port();  // a connection attempt would give Connect
    struct Case {
        std::string name;
        fs::path path;
        bool preamble = true;
    };
    const Case cases[] = {
        {"in the data set", write("deep.dcm", part10(kExplicitLe, identity(true) + nested(0x3006, 0x0039, kDeep, true)))},
        {"without a preamble",
         write("deep-nopre.dcm", part10(kExplicitLe, identity(true) + nested(0x3006, 0x0039, kDeep, true), false)),
         false},
        // The walk of a read up to the pixel data ends there; a whole load goes on.
        {"after the pixel data, explicit VR",
         write("deep-after-pixels.dcm",
               part10(kExplicitLe, identity(true) + pixel_data_then(true, nested(0xFFFA, 0xFFFA, kDeep, true))))},
        {"after the pixel data, implicit VR",
         write("deep-after-pixels-implicit.dcm",
               part10(kImplicitLe, identity(false) + pixel_data_then(false, nested(0xFFFA, 0xFFFA, kDeep, false))))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<dravlin::dicom::net::ScuResult<dravlin::dicom::net::StoreOutcome>> sent;
        std::optional<bool> opened;
        dravlin::test_support::run_on_stack(kSmallStack, [&] {
            sent.emplace(dravlin::dicom::net::send_c_store(c.path, "A", "127.0.0.1", closed, "B"));
            if (c.preamble) opened = dravlin::dicom::open_dicom_file(c.path).has_value();
        });
        ASSERT_TRUE(sent.has_value());
        ASSERT_FALSE(*sent);
        EXPECT_EQ(sent->error().kind, ScuError::Kind::ParseFile) << sent->error().display();
        EXPECT_EQ(sent->error().path, c.path);
        EXPECT_FALSE(sent->error().text.empty());
        if (c.preamble) {
            EXPECT_EQ(opened, false);
        }
    }
}

TEST_F(OutsideFileTest, ElementsAfterThePixelDataGoOutWhole) {
    for (const bool explicit_vr : {true, false}) {
        SCOPED_TRACE(explicit_vr ? "explicit VR" : "implicit VR");
        const std::string ts = explicit_vr ? kExplicitLe : kImplicitLe;
        const fs::path path = write(
            "after-pixels.dcm",
            part10(ts, identity(explicit_vr) + pixel_data_then(explicit_vr, nested(0xFFFA, 0xFFFA, 3, explicit_vr))));
        FakeScp scp(Script{});
        auto r = dravlin::dicom::net::send_c_store(path, "A", "127.0.0.1", scp.port(), "B");
        ASSERT_TRUE(r) << r.error().display();
        const Seen& seen = scp.join();
        // What DCMTK's own read of the whole file encodes, the sequence after the pixel data included.
        DcmFileFormat reference;
        ASSERT_TRUE(reference.loadFile(path.c_str()).good());
        ASSERT_NE(reference.getDataset()->card(), 0u);
        DcmSequenceOfItems* signatures = nullptr;
        ASSERT_TRUE(reference.getDataset()->findAndGetSequence(DcmTagKey(0xFFFA, 0xFFFA), signatures).good());
        auto expected = dravlin::dicom::encode_dataset(*reference.getDataset(), ts);
        ASSERT_TRUE(expected);
        EXPECT_EQ(seen.data, *expected);
    }
}

}  // namespace outside_file_test

#include "dravlin/dicom/parser.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "../../support/returns_within.hpp"
#include "fixtures.hpp"

namespace dravlin::dicom {
namespace {

using namespace dravlin::dicom::testing;
using util::TempDir;

const fs::path kCharsets = fs::path(DRAVLIN_PYDICOM_DATA).parent_path() / "charset_files";

using Opt = std::optional<std::string>;
const Opt None = std::nullopt;

struct SampleCase {
    const char* file;
    std::string sop, series, study;
    Opt modality, study_date, ts, sop_class, patient_name, patient_id;
    bool whole = true;  // the data set holds every byte its elements declare
};

const std::string kMrSop = "1.3.6.1.4.1.5962.1.1.4.1.1.20040826185059.5457";
const std::string kMrSeries = "1.3.6.1.4.1.5962.1.3.4.1.20040826185059.5457";
const std::string kMrStudy = "1.3.6.1.4.1.5962.1.2.4.20040826185059.5457";
const std::string kMrClass = "1.2.840.10008.5.1.4.1.1.4";

class SampleFiles : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SampleFiles, ParsesIdentifyingTags) {
    const auto& c = GetParam();
    auto md = parse_dicom_file(kData / c.file);
    ASSERT_TRUE(md) << md.error().display();
    EXPECT_EQ(md->sop_instance_uid, c.sop);
    EXPECT_EQ(md->series_instance_uid, c.series);
    EXPECT_EQ(md->study_instance_uid, c.study);
    EXPECT_EQ(md->modality, c.modality);
    EXPECT_EQ(md->series_description, None);
    EXPECT_EQ(md->study_date, c.study_date);
    EXPECT_EQ(md->transfer_syntax_uid, c.ts);
    EXPECT_EQ(md->sop_class_uid, c.sop_class);
    EXPECT_EQ(md->patient_name, c.patient_name);
    EXPECT_EQ(md->patient_id, c.patient_id);

    // The check of the whole data set reads the same, and refuses only a data set cut short.
    auto whole = parse_whole_dicom_file(kData / c.file);
    if (c.whole) {
        ASSERT_TRUE(whole) << whole.error().display();
        EXPECT_EQ(*whole, *md);
    } else {
        ASSERT_FALSE(whole);
        EXPECT_EQ(whole.error().kind, ParseError::Kind::Parse) << whole.error().display();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pydicom, SampleFiles,
    ::testing::Values(
        SampleCase{"CT_small.dcm", "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322",
                   "1.3.6.1.4.1.5962.1.3.1.1.20040119072730.12322", "1.3.6.1.4.1.5962.1.2.1.20040119072730.12322", "CT",
                   "20040119", "1.2.840.10008.1.2.1", "1.2.840.10008.5.1.4.1.1.2", "CompressedSamples^CT1", "1CT1"},
        SampleCase{"MR_small.dcm", kMrSop, kMrSeries, kMrStudy, "MR", "20040826", "1.2.840.10008.1.2.1", kMrClass,
                   "CompressedSamples^MR1", "4MR1"},
        SampleCase{"MR_small_implicit.dcm", kMrSop, kMrSeries, kMrStudy, "MR", "20040826", "1.2.840.10008.1.2",
                   kMrClass, "CompressedSamples^MR1", "4MR1"},
        SampleCase{"MR_small_bigendian.dcm", kMrSop, kMrSeries, kMrStudy, "MR", "20040826", "1.2.840.10008.1.2.2",
                   kMrClass, "CompressedSamples^MR1", "4MR1"},
        // Pixel data cut short: never read by the metadata parse.
        SampleCase{"MR_truncated.dcm", kMrSop, kMrSeries, kMrStudy, "MR", "20040826", "1.2.840.10008.1.2.1", kMrClass,
                   "CompressedSamples^MR1", "4MR1", /*whole=*/false},
        SampleCase{"image_dfl.dcm", "1.3.6.1.4.1.5962.1.1.0.0.0.977067309.6001.0",
                   "1.3.6.1.4.1.5962.1.3.0.0.977067310.6001.0", "1.3.6.1.4.1.5962.1.2.0.977067310.6001.0", "OT", None,
                   "1.2.840.10008.1.2.1.99", "1.2.840.10008.5.1.4.1.1.7", "^^^^", None},
        // Headerless Implicit VR Little Endian.
        SampleCase{"rtstruct.dcm", "1.2.826.0.1.3680043.8.498.2010020400001",
                   "1.2.826.0.1.3680043.8.498.2010020400001.1.1", "1.2.826.0.1.3680043.8.498.2010020400001.1",
                   "RTSTRUCT", None, "1.2.840.10008.1.2", "1.2.840.10008.5.1.4.1.1.481.3", "Test^Phantom30sep",
                   "tPhantom30sep"}),
    [](const auto& info) {
        std::string n = info.param.file;
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// The metadata read stops at the pixel data, so it takes a data set cut off there or after it for
// whole; the check of the whole data set measures what follows the stop without loading it.
TEST(ParseWholeDicomFile, ADataSetCutShortAfterThePixelDataHeaderIsAParseError) {
    TempDir dir;
    const std::string ct = util::read_file(kData / "CT_small.dcm").value();
    // CT_small: Pixel Data of 32768 bytes whose header ends at 6300, then 138 bytes of padding.
    const size_t pixels_at = 6300;
    ASSERT_EQ(ct.size(), pixels_at + 32768 + 138);
    const std::string tail_error = "DICOM parse error: data set ends inside element (7FE0,0010) or an element after it";
    // A file of 4 GiB less a little, nearly all of it one Pixel Data element the file system holds
    // no blocks for: measured, never read.
    const std::string huge_head = part10_head(pad_uid("1.2.840.10008.1.2")) + implicit_dataset(Ids{}) +
                                  implicit_el(0x7FE0, 0x0010, "").substr(0, 4) + le32(0xFFFFFF00);
    const struct {
        const char* name;
        std::string bytes;
        size_t sparse_size;  // the file is extended to this size with a hole, when not 0
        const char* error;   // nullptr: whole
    } cases[] = {
        {"cut inside the pixel data", ct.substr(0, ct.size() - 1000), 0,
         "DICOM parse error: data set ends inside element (7FE0,0010): 32768 bytes declared, 31906 present"},
        {"cut right after the pixel data header", ct.substr(0, pixels_at), 0,
         "DICOM parse error: data set ends inside element (7FE0,0010): 32768 bytes declared, 0 present"},
        {"cut inside the padding after the pixel data", ct.substr(0, ct.size() - 1), 0, tail_error.c_str()},
        {"pixel data and padding whole", ct, 0, nullptr},
        {"no padding, pixel data whole", ct.substr(0, ct.size() - 138), 0, nullptr},
        {"pixel data of almost 4 GiB, whole", huge_head, huge_head.size() + 0xFFFFFF00, nullptr},
        {"pixel data of almost 4 GiB, one byte short", huge_head, huge_head.size() + 0xFFFFFF00 - 1,
         "DICOM parse error: data set ends inside element (7FE0,0010): 4294967040 bytes declared, 4294967039 "
         "present"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path f = write_fixture(dir, "cut" + std::to_string(++n) + ".dcm", c.bytes);
        if (c.sparse_size != 0) {
            ASSERT_EQ(::truncate(f.c_str(), static_cast<off_t>(c.sparse_size)), 0);
        }
        ASSERT_TRUE(parse_dicom_file(f));
        auto whole = parse_whole_dicom_file(f);
        if (c.error == nullptr) {
            EXPECT_TRUE(whole) << whole.error().display();
            continue;
        }
        ASSERT_FALSE(whole);
        EXPECT_EQ(whole.error().display(), c.error);
    }

    // Pixel data of undefined length (fragments) and a data set without pixel data are read to
    // their ends; cut short, they fail.
    for (const char* sample : {"JPEG2000.dcm", "rtplan.dcm"}) {
        SCOPED_TRACE(sample);
        const std::string bytes = util::read_file(kData / sample).value();
        EXPECT_TRUE(parse_whole_dicom_file(kData / sample));
        const fs::path f = write_fixture(dir, std::string("cut-") + sample, bytes.substr(0, bytes.size() - 3));
        auto whole = parse_whole_dicom_file(f);
        ASSERT_FALSE(whole);
        EXPECT_EQ(whole.error().kind, ParseError::Kind::Parse) << whole.error().display();
    }
}

// A deflated data set is measured as it inflates: one whose stream ends before the data set does
// (inside its pixel data, or with every element whole but its stream broken off) is refused by both
// readers of a whole file (the one both doors admit a file by, and the whole object's) as a plain
// file cut short is, while the metadata read, which stops at the pixel data, takes it as before. A
// file still being written meanwhile is one that changed, tried again later.
TEST(ParseWholeDicomFile, ADeflatedStreamCutShortIsRefusedByEveryReadOfTheWhole) {
    ASSERT_TRUE(init_dcmtk());
    TempDir dir;
    // image_dfl: 8 bytes follow its stream's end; it inflates to 262,682 bytes, 262,144 of them
    // pixel data.
    const std::string deflated = util::read_file(kData / "image_dfl.dcm").value();
    const struct {
        const char* name;
        size_t cut;
        const char* error;  // nullptr: whole
    } cases[] = {
        {"whole", 0, nullptr},
        {"the bytes after its stream cut", 4, nullptr},
        {"its stream's last 40 bytes cut", 40,
         "DICOM parse error: data set ends inside element (7FE0,0010): 262144 bytes declared, 257871 present"},
        {"every element whole, its stream's end cut", 10, "DICOM parse error: deflated stream breaks off before its end"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path f = write_fixture(dir, "dfl" + std::to_string(++n) + ".dcm", deflated.substr(0, deflated.size() - c.cut));
        EXPECT_TRUE(parse_dicom_file(f));
        for (const auto& whole : {error_of(read_dicom_file(f)), error_of(open_dicom_file(f))}) {
            if (c.error == nullptr) {
                EXPECT_FALSE(whole) << whole->display();
                continue;
            }
            ASSERT_TRUE(whole);
            EXPECT_EQ(whole->display(), c.error);
            EXPECT_EQ(whole->cause, ParseError::Cause::File);
        }
    }
    // Cut, and written on while it is read: a file still being written.
    const fs::path growing = write_fixture(dir, "growing.dcm", deflated.substr(0, deflated.size() - 40));
    set_file_judged_hook([&](const fs::path& judged) {
        if (judged == growing) std::ofstream(growing, std::ios::binary | std::ios::app) << deflated.substr(deflated.size() - 40);
    });
    const auto changed = read_dicom_file(growing);
    set_file_judged_hook({});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().cause, ParseError::Cause::Read) << changed.error().display();
    EXPECT_TRUE(read_dicom_file(growing));
}

TEST(ParseDicomFile, HeaderlessInOtherSyntaxesIsNotDicom) {
    // Bare data sets are always read as Implicit VR Little Endian; these are Explicit VR.
    for (const char* f : {"no_meta.dcm", "ExplVR_LitEndNoMeta.dcm"}) {
        auto md = parse_dicom_file(kData / f);
        ASSERT_FALSE(md) << f;
        EXPECT_EQ(md.error().kind, ParseError::Kind::NotDicom) << f << ": " << md.error().display();
        EXPECT_EQ(md.error().display(), "Not a valid DICOM file");
    }
}

TEST(ParseDicomFile, ForgedLengthInSmallFileFailsWithoutHugeAllocation) {
    TempDir dir;
    // A 100-byte file whose Patient's Name claims almost 4 GiB: rejected at the end of the file.
    std::string bytes = implicit_el(0x0008, 0x0018, "1.2.3.4\0") + le16(0x0010) + le16(0x0010) + le32(0xFFFFFFF0) +
                        std::string(60, 'A');
    auto bare = write_fixture(dir, "forged.bare", bytes);
    auto md = parse_dicom_file(bare);
    ASSERT_FALSE(md);
    EXPECT_EQ(md.error().kind, ParseError::Kind::NotDicom);
    auto p10 = write_fixture(dir, "forged.p10", part10_head(pad_uid("1.2.840.10008.1.2")) + bytes);
    md = parse_dicom_file(p10);
    ASSERT_FALSE(md);
    EXPECT_EQ(md.error().kind, ParseError::Kind::Parse);
    EXPECT_FALSE(open_dicom_file(p10));
}

TEST(ParseDicomFile, NotDecodingLogsTrace) {
    util::log::ScopedCapture cap;
    auto md = parse_dicom_file(kData / "no_meta.dcm");
    ASSERT_FALSE(md);
    auto entries = cap->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, util::log::Level::Trace);
    EXPECT_EQ(entries[0].target, "dravlin_dicom::parser");
    EXPECT_EQ(entries[0].message, "headerless dataset did not decode");
    EXPECT_EQ(entries[0].field("path"), util::debug_str((kData / "no_meta.dcm").string()));
    EXPECT_TRUE(entries[0].field("error").has_value());
}

TEST(ParseDicomFile, SuccessLogsDebugRecord) {
    util::log::ScopedCapture cap;
    auto md = parse_dicom_file(kData / "CT_small.dcm");
    ASSERT_TRUE(md);
    auto entries = cap->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, util::log::Level::Debug);
    EXPECT_EQ(entries[0].message, "Parsed DICOM metadata");
    EXPECT_EQ(entries[0].field("sop_uid"), "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322");
    EXPECT_EQ(entries[0].field("modality"), "Some(\"CT\")");
}

TEST(ParseDicomFile, MissingPathIsReadFailed) {
    TempDir dir;
    for (fs::path p : {dir / "absent.dcm", dir / "absent" / "x.dcm"}) {
        auto md = parse_dicom_file(p);
        ASSERT_FALSE(md);
        EXPECT_EQ(md.error().kind, ParseError::Kind::ReadFailed);
        EXPECT_EQ(md.error().display(), "Failed to read DICOM file: File not found: " + p.string());
        auto f = open_dicom_file(p);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().display(), "Failed to read DICOM file: File not found: " + p.string());
    }
    // A path through a regular file fails the attribute read with ENOTDIR: same answer.
    auto file = write_fixture(dir, "plain", "x");
    auto md = parse_dicom_file(file / "child");
    ASSERT_FALSE(md);
    EXPECT_EQ(md.error().kind, ParseError::Kind::ReadFailed);
}

TEST(CheckPart10Preamble, ProbesExactly132Bytes) {
    TempDir dir;
    std::string pre(128, 'x');
    constexpr auto kPresent = Part10Preamble::Present, kAbsent = Part10Preamble::Absent;
    struct Case {
        std::string name, bytes;
        Part10Preamble expected;
    } cases[] = {
        {"131", std::string(127, '\0') + "DICM", kAbsent},
        {"132", std::string(128, '\0') + "DICM", kPresent},
        {"132-junk-preamble", pre + "DICM", kPresent},
        {"lowercase", std::string(128, '\0') + "dicm", kAbsent},
        {"other-magic", std::string(128, '\0') + "DICX", kAbsent},
        {"at-zero", "DICM" + std::string(128, '\0'), kAbsent},
        {"empty", "", kAbsent},
        {"long", std::string(128, '\0') + "DICM" + std::string(10000, 'z'), kPresent},
    };
    for (const auto& c : cases) {
        auto p = write_fixture(dir, c.name, c.bytes);
        EXPECT_EQ(check_part10_preamble(p).found, c.expected) << c.name;
    }
    // Nothing, or a folder, at the path is the path's own answer, not a read that failed.
    EXPECT_EQ(check_part10_preamble(dir / "absent").found, kAbsent);
    EXPECT_EQ(check_part10_preamble(dir / "absent" / "under").found, kAbsent);
    EXPECT_EQ(check_part10_preamble(dir.path()).found, kAbsent);
    EXPECT_EQ(check_part10_preamble(kData / "CT_small.dcm").found, kPresent);
    EXPECT_EQ(check_part10_preamble(kData / "rtstruct.dcm").found, kAbsent);
}

TEST(ParseDicomFile, ShortFileIsReadAsHeaderless) {
    TempDir dir;
    // 131 bytes with "DICM" where a 132-byte file would have it: decoded as a bare data set.
    std::string ds = implicit_dataset({});
    std::string bytes = ds + std::string(131 - ds.size() - 8, 'A');
    bytes = ds + implicit_el(0x0011, 0x0010, std::string(131 - ds.size() - 8, 'A'));
    ASSERT_EQ(bytes.size(), 131u);
    auto p = write_fixture(dir, "131.dcm", bytes);
    auto md = parse_dicom_file(p);
    ASSERT_TRUE(md) << md.error().display();
    EXPECT_EQ(md->transfer_syntax_uid, "1.2.840.10008.1.2");
}

TEST(ParseDicomFile, DamagedPart10IsParseErrorNotHeaderless) {
    TempDir dir;
    // The bytes after "DICM" are a valid implicit-LE data set: a fallback would accept them.
    std::string ds = implicit_dataset({});
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"only-marker", std::string(128, '\0') + "DICM"},
        {"implicit-after-marker", std::string(128, '\0') + "DICM" + ds},
        // A meta element whose length runs past the end of the file.
        {"meta-element-past-end", std::string(128, '\0') + "DICM" + explicit_el(0x0002, 0x0000, "UL", le32(5000)) +
                                      le16(0x0002) + le16(0x0010) + "UI" + le16(64) + "1.2.840"},
    };
    for (const auto& c : cases) {
        auto p = write_fixture(dir, c.name, c.bytes);
        auto md = parse_dicom_file(p);
        ASSERT_FALSE(md) << c.name;
        EXPECT_EQ(md.error().kind, ParseError::Kind::Parse) << c.name << ": " << md.error().display();
        // Reading the whole object fails the same way, and is not retried as a bare data set.
        auto f = open_dicom_file(p);
        ASSERT_FALSE(f) << c.name;
        EXPECT_EQ(f.error().kind, ParseError::Kind::Parse) << c.name << ": " << f.error().display();
    }
    // The library's own text: the marker is there but no meta group follows.
    auto md = parse_dicom_file(dir / "implicit-after-marker");
    ASSERT_FALSE(md);
    EXPECT_EQ(md.error().display(), "DICOM parse error: File meta information header missing");
}

TEST(ParseDicomFile, MissingUids) {
    TempDir dir;
    Ids no_series;
    no_series.series.clear();
    Ids no_sop_no_study;
    no_sop_no_study.sop_instance.clear();
    no_sop_no_study.study.clear();
    Ids blank_sop;
    blank_sop.sop_instance = "      ";

    const std::string ts = pad_uid("1.2.840.10008.1.2");
    struct Case {
        const char* name;
        Ids ids;
        std::string keyword;
    } cases[] = {
        {"no-series", no_series, "SeriesInstanceUID"},
        {"no-sop-no-study", no_sop_no_study, "SOPInstanceUID"},
        {"blank-sop", blank_sop, "SOPInstanceUID"},
    };
    for (const auto& c : cases) {
        auto p10 = write_fixture(dir, std::string(c.name) + ".p10", part10_head(ts) + implicit_dataset(c.ids));
        auto md = parse_dicom_file(p10);
        ASSERT_FALSE(md) << c.name;
        EXPECT_EQ(md.error().kind, ParseError::Kind::MissingTag) << c.name;
        EXPECT_EQ(md.error().display(), "Missing required tag: " + c.keyword);

        // The same data set without a header is not taken for DICOM at all.
        auto bare = write_fixture(dir, std::string(c.name) + ".bare", implicit_dataset(c.ids));
        md = parse_dicom_file(bare);
        ASSERT_FALSE(md) << c.name;
        EXPECT_EQ(md.error().kind, ParseError::Kind::NotDicom) << c.name;
    }
}

TEST(ParseDicomFile, TextValueRule) {
    TempDir dir;
    // Every value below is stored exactly as written, pads and all.
    std::string ds = implicit_el(0x0008, 0x0016, std::string("1.2.840.10008.5.1.4.1.1.2\0", 26)) +
                     implicit_el(0x0008, 0x0018, std::string("1.2.3.4.5\0", 10)) +        // NUL pad
                     implicit_el(0x0008, 0x0020, " 20240102 ") +                        // spaces both ends
                     implicit_el(0x0008, 0x0060, "CT\\ MR ") +                          // two values, inner space
                     implicit_el(0x0008, 0x103E, "\t Serie \xE3\x80\x80") +             // tab and U+3000
                     implicit_el(0x0010, 0x0010, std::string("\0Doe^J ", 7)) +          // leading NUL stays
                     implicit_el(0x0010, 0x0020, "        ") +                          // only spaces
                     implicit_el(0x0020, 0x000D, std::string(" 1.2.3\0", 7)) +
                     implicit_el(0x0020, 0x000E, "1.2.3.1 ");
    auto p = write_fixture(dir, "text.p10", part10_head(std::string("1.2.840.10008.1.2\0", 18)) + ds);
    auto md = parse_dicom_file(p);
    ASSERT_TRUE(md) << md.error().display();
    EXPECT_EQ(md->sop_instance_uid, "1.2.3.4.5");
    EXPECT_EQ(md->study_instance_uid, "1.2.3");
    EXPECT_EQ(md->series_instance_uid, "1.2.3.1");
    EXPECT_EQ(md->study_date, "20240102");
    EXPECT_EQ(md->modality, "CT\\ MR");
    EXPECT_EQ(md->series_description, "Serie");
    EXPECT_EQ(md->patient_name, std::string("\0Doe^J", 6));
    EXPECT_EQ(md->patient_id, None);
    EXPECT_EQ(md->transfer_syntax_uid, "1.2.840.10008.1.2");  // meta value padded with NUL

    // The bare data set reads the same, with the implied transfer syntax.
    auto bare = write_fixture(dir, "text.bare", ds);
    auto md2 = parse_dicom_file(bare);
    ASSERT_TRUE(md2) << md2.error().display();
    EXPECT_EQ(md2->modality, "CT\\ MR");
    EXPECT_EQ(md2->transfer_syntax_uid, "1.2.840.10008.1.2");
}

TEST(ParseDicomFile, NulPaddingOfEveryTextValueIsRemoved) {
    TempDir dir;
    // Writers that pad with NUL instead of space: each value loses its NULs and spaces at its end,
    // whatever its VR; a NUL inside a value stays.
    std::string ds = implicit_el(0x0008, 0x0016, std::string("1.2.840.10008.5.1.4.1.1.2\0", 26)) +
                     implicit_el(0x0008, 0x0018, std::string("1.2.3.4.5\0", 10)) +
                     implicit_el(0x0008, 0x0020, std::string("20240102\0 ", 10)) +   // DA
                     implicit_el(0x0008, 0x0060, std::string("CT\0\\MR \0", 8)) +   // CS, two values
                     implicit_el(0x0008, 0x103E, std::string("Se\0rie\0\0", 9)) +  // LO, inner NUL stays
                     implicit_el(0x0010, 0x0010, std::string("Doe^J\0 ", 7)) +       // PN
                     implicit_el(0x0010, 0x0020, std::string("PID1\0\0", 6)) +        // LO
                     implicit_el(0x0020, 0x000D, std::string("1.2.3\0", 6)) +
                     implicit_el(0x0020, 0x000E, std::string("1.2.3.1\0", 8));
    auto md = parse_dicom_file(write_fixture(dir, "nul.bare", ds));
    ASSERT_TRUE(md) << md.error().display();
    EXPECT_EQ(md->study_date, "20240102");
    EXPECT_EQ(md->modality, "CT\\MR");
    EXPECT_EQ(md->series_description, std::string("Se\0rie", 6));
    EXPECT_EQ(md->patient_name, "Doe^J");
    EXPECT_EQ(md->patient_id, "PID1");
    // A Patient ID of NULs only is absent.
    std::string ds2 = implicit_el(0x0008, 0x0018, std::string("1.2.3.4.5\0", 10)) +
                      implicit_el(0x0010, 0x0020, std::string("\0\0\0\0", 4)) +
                      implicit_el(0x0020, 0x000D, std::string("1.2.3\0", 6)) +
                      implicit_el(0x0020, 0x000E, std::string("1.2.3.1\0", 8));
    auto md2 = parse_dicom_file(write_fixture(dir, "nul-id.bare", ds2));
    ASSERT_TRUE(md2) << md2.error().display();
    EXPECT_EQ(md2->patient_id, None);
}

TEST(ParseDicomFile, SequenceIsAbsent) {
    TempDir dir;
    // Explicit VR: Modality stored as an empty sequence of undefined length.
    std::string seq = le16(0x0008) + le16(0x0060) + "SQ" + std::string(2, '\0') + le32(0xFFFFFFFF) + le16(0xFFFE) +
                      le16(0xE0DD) + le32(0);
    std::string ds = explicit_el(0x0008, 0x0016, "UI", pad_uid(kCtImageStorage)) +
                     explicit_el(0x0008, 0x0018, "UI", pad_uid("1.2.3.4")) + seq +
                     explicit_el(0x0020, 0x000D, "UI", pad_uid("1.2.3")) +
                     explicit_el(0x0020, 0x000E, "UI", pad_uid("1.2.3.1"));
    auto p = write_fixture(dir, "seq.p10", part10_head(pad_uid("1.2.840.10008.1.2.1")) + ds);
    auto md = parse_dicom_file(p);
    ASSERT_TRUE(md) << md.error().display();
    EXPECT_EQ(md->modality, None);
    EXPECT_EQ(md->sop_instance_uid, "1.2.3.4");
}

TEST(ParseDicomFile, CharacterSetsComeOutAsUtf8) {
    struct Case {
        const char* file;
        std::string name;
    } cases[] = {
        {"chrFren.dcm", "Buc^J\xC3\xA9r\xC3\xB4me"},
        {"chrGerm.dcm", "\xC3\x84neas^R\xC3\xBC" "diger"},
        {"chrRuss.dcm", "\xD0\x9B\xD1\x8E\xD0\xBA" "ce\xD0\xBC\xD0\xB1yp\xD0\xB3"},
        {"chrX1.dcm", "Wang^XiaoDong=\xE7\x8E\x8B^\xE5\xB0\x8F\xE6\x9D\xB1="},
        {"chrX2.dcm", "Wang^XiaoDong=\xE7\x8E\x8B^\xE5\xB0\x8F\xE4\xB8\x9C="},
    };
    for (const auto& c : cases) {
        auto md = parse_dicom_file(kCharsets / c.file);
        ASSERT_TRUE(md) << c.file << ": " << md.error().display();
        EXPECT_EQ(md->patient_name, c.name) << c.file;
    }
}

TEST(ParseDicomFile, Latin1WithoutConversionSupportStaysValidUtf8) {
    TempDir dir;
    // No Specific Character Set, non-ASCII bytes: replaced, never passed on as invalid UTF-8.
    Ids ids;
    std::string ds = implicit_dataset(ids);
    std::string pn = implicit_el(0x0010, 0x0010, "Jos\xE9");
    ds.insert(ds.find(le16(0x0010) + le16(0x0020)), pn);
    auto p = write_fixture(dir, "latin1.bare", ds);
    auto md = parse_dicom_file(p);
    ASSERT_TRUE(md) << md.error().display();
    EXPECT_EQ(md->patient_name, "Jos\xEF\xBF\xBD");
}

TEST(ParseDicomFile, HeaderlessWithoutSopClass) {
    TempDir dir;
    Ids ids;
    ids.sop_class.clear();
    auto p = write_fixture(dir, "noclass.bare", implicit_dataset(ids));
    auto md = parse_dicom_file(p);
    ASSERT_TRUE(md) << md.error().display();
    EXPECT_EQ(md->sop_class_uid, None);
    auto f = open_dicom_file(p);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, ParseError::Kind::Parse);
    EXPECT_TRUE(f.error().display().starts_with("DICOM parse error: failed to build file meta: "))
        << f.error().display();
}

TEST(OpenDicomFile, Part10WholeObjectAndHeaderlessWrapped) {
    auto f = open_dicom_file(kData / "CT_small.dcm");
    ASSERT_TRUE(f) << f.error().display();
    EXPECT_NE((*f)->getDataset()->tagExists(DCM_PixelData), OFFalse);

    auto truncated = open_dicom_file(kData / "MR_truncated.dcm");
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().kind, ParseError::Kind::Parse);

    auto rt = open_dicom_file(kData / "rtstruct.dcm");
    ASSERT_TRUE(rt) << rt.error().display();
    DcmMetaInfo* meta = (*rt)->getMetaInfo();
    OFString ts, cls, inst;
    EXPECT_TRUE(meta->findAndGetOFStringArray(DCM_TransferSyntaxUID, ts).good());
    EXPECT_TRUE(meta->findAndGetOFStringArray(DCM_MediaStorageSOPClassUID, cls).good());
    EXPECT_TRUE(meta->findAndGetOFStringArray(DCM_MediaStorageSOPInstanceUID, inst).good());
    EXPECT_EQ(std::string(ts.c_str()), "1.2.840.10008.1.2");
    EXPECT_EQ(std::string(cls.c_str()), "1.2.840.10008.5.1.4.1.1.481.3");
    EXPECT_EQ(std::string(inst.c_str()), "1.2.826.0.1.3680043.8.498.2010020400001");

    TempDir dir;
    auto io = open_headerless(dir.path());  // a directory: attributes fine, reading fails
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error().kind, ParseError::Kind::Io);
    EXPECT_EQ(io.error().display(), "IO error: Is a directory (os error 21)");
}

TEST(OpenDicomFile, ObjectSurvivesRemovalOfItsFile) {
    TempDir dir;
    auto copy = dir / "ct.dcm";
    fs::copy_file(kData / "CT_small.dcm", copy);
    auto f = open_dicom_file(copy);
    ASSERT_TRUE(f);
    fs::remove(copy);
    DcmElement* px = nullptr;
    ASSERT_TRUE((*f)->getDataset()->findAndGetElement(DCM_PixelData, px).good());
    Uint16* words = nullptr;
    EXPECT_TRUE(px->getUint16Array(words).good());
    EXPECT_NE(words, nullptr);
}

TEST(ParseDicomFile, FifoIsRefusedWithoutBlocking) {
    TempDir dir;
    auto fifo = dir / "pipe.dcm";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(check_part10_preamble(fifo).found, Part10Preamble::Absent);
    auto md = parse_dicom_file(fifo);
    ASSERT_FALSE(md);
    EXPECT_EQ(md.error().display(), "IO error: not a regular file");
}

// A file written at `path` with `start` and extended to `size` bytes by a hole: the rest reads as
// zero bytes and takes no room on the disk.
fs::path sparse_fixture(const TempDir& dir, std::string_view name, std::string_view start, off_t size) {
    const fs::path p = write_fixture(dir, name, start);
    if (::truncate(p.c_str(), size) != 0) throw std::runtime_error("cannot extend " + p.string());
    return p;
}

// Undefined length, and the delimiters of items and sequences (Implicit VR Little Endian).
std::string undefined_el(uint16_t g, uint16_t e) { return le16(g) + le16(e) + le32(0xFFFFFFFF); }
const std::string kItem = undefined_el(0xFFFE, 0xE000);
const std::string kItemEnd = le16(0xFFFE) + le16(0xE00D) + le32(0);
const std::string kSequenceEnd = le16(0xFFFE) + le16(0xE0DD) + le32(0);

constexpr off_t kGiB = off_t{1} << 30;

// The bound of the reads below, one only a hang reaches: a bounded read takes seconds in this
// build, and minutes on a busy machine.
constexpr std::chrono::seconds kParseReadBound{600};

// Both reads of `file` refuse it as `kind` within kParseReadBound; a read that hangs is set free by
// emptying the file.
void expect_refused_in_bound(const fs::path& file, ParseError::Kind kind) {
    std::optional<ParseResult<DicomMetadata>> md, whole;
    EXPECT_TRUE(test_support::returns_within(
        [&] {
            md = parse_dicom_file(file);
            whole = parse_whole_dicom_file(file);
        },
        [&] { (void)::truncate(file.c_str(), 0); }, kParseReadBound));
    for (const auto* r : {&md, &whole}) {
        ASSERT_TRUE(r->has_value());
        ASSERT_FALSE(**r);
        EXPECT_EQ((**r).error().kind, kind) << (**r).error().display();
    }
}

// What is no data set is refused after a bounded read (at most some millions of element headers,
// zero bytes counted a block at a time), however large the file and however long its first values
// claim to be: a read never goes through gigabytes of zero bytes element by element. Each file here but the first two starts with
// bytes of its own and is zero bytes from there to its end.
TEST(ParseDicomFile, WhatIsNoDataSetIsRefusedAfterABoundedReadWhateverItsSize) {
    TempDir dir;
    std::string counters;  // 8-byte little-endian counters, as an index file holds them
    for (uint32_t i = 0; i < 1024; ++i) counters += le32(i) + le32(0);
    const std::string head = implicit_dataset(Ids{});
    const struct {
        const char* name;
        std::string start;
        off_t size;
        ParseError::Kind kind;
    } cases[] = {
        {"zero bytes, 1 GiB", "", kGiB, ParseError::Kind::NotDicom},
        {"zero bytes, 8 GiB", "", 8 * kGiB, ParseError::Kind::NotDicom},
        // Its first "element" claims 544 MB, the rest of the file holds them.
        {"text", "Patient list, not an image\n", kGiB, ParseError::Kind::NotDicom},
        {"an image of another kind", "\x89PNG\r\n\x1a\n" + le32(0x0D000000) + "IHDR", kGiB,
         ParseError::Kind::NotDicom},
        {"counters", counters, kGiB, ParseError::Kind::NotDicom},
        // Written in part: a data set's first elements, then the zero bytes a copy left ahead of it
        // (inside a sequence: zero bytes after whole elements of the file's own data set are read
        // as that data set's padding, see below).
        {"a sequence item's first elements", head + undefined_el(0x0040, 0x0275) + kItem +
                                                 implicit_el(0x0040, 0x0007, "PLAN"),
         kGiB, ParseError::Kind::NotDicom},
        {"a Part-10 header", part10_head(pad_uid("1.2.840.10008.1.2.1")), kGiB, ParseError::Kind::Parse},
    };
    std::vector<fs::path> files;
    for (const auto& c : cases) files.push_back(sparse_fixture(dir, "case" + std::to_string(files.size()), c.start, c.size));
    // A link to the largest file: read through, refused alike.
    const fs::path link = dir / "link.dcm";
    fs::create_symlink(files[1], link);

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        expect_refused_in_bound(files[i], cases[i].kind);
    }
    SCOPED_TRACE("a link to the 8 GiB file");
    expect_refused_in_bound(link, ParseError::Kind::NotDicom);
}

// A meta group without its group length, or with a wrong one, is read by the toolkit all the same:
// without one, up to the first element of another group; with one, up to the first element
// boundary at or past where it says, whatever the groups. The data set is judged from where that
// read leaves off, so zero bytes there (a copy of such a file, preallocated and never written)
// are refused at once, as after any other meta group, and a data set there is read as ever.
TEST(ParseDicomFile, ADataSetIsJudgedWhereTheToolkitReadsItAfterAMetaGroupWithoutItsLengthOrAWrongOne) {
    TempDir dir;
    Ids ids;
    const std::string ts = pad_uid("1.2.840.10008.1.2.1");  // the data set in Explicit VR
    const std::string data_set =
        explicit_el(0x0008, 0x0016, "UI", pad_uid(ids.sop_class)) +
        explicit_el(0x0008, 0x0018, "UI", pad_uid(ids.sop_instance)) + explicit_el(0x0008, 0x0060, "CS", "CT") +
        explicit_el(0x0020, 0x000D, "UI", pad_uid(ids.study)) + explicit_el(0x0020, 0x000E, "UI", pad_uid(ids.series));
    const std::string body = explicit_el(0x0002, 0x0001, "OB", std::string("\0\1", 2)) +
                             explicit_el(0x0002, 0x0002, "UI", pad_uid(ids.sop_class)) +
                             explicit_el(0x0002, 0x0003, "UI", pad_uid(ids.sop_instance)) +
                             explicit_el(0x0002, 0x0010, "UI", ts);
    const std::string implicit_body = implicit_el(0x0002, 0x0001, std::string("\0\1", 2)) +
                                      implicit_el(0x0002, 0x0002, pad_uid(ids.sop_class)) +
                                      implicit_el(0x0002, 0x0003, pad_uid(ids.sop_instance)) +
                                      implicit_el(0x0002, 0x0010, ts);
    const std::string preamble = std::string(128, '\0') + "DICM";
    auto group_length = [](size_t n) { return explicit_el(0x0002, 0x0000, "UL", le32(static_cast<uint32_t>(n))); };
    const struct {
        const char* name;
        std::string head;
        Opt sop_class;  // the data set's, as the toolkit reads it
    } cases[] = {
        {"no group length", preamble + body, ids.sop_class},
        // The toolkit reads the data set's first element, the SOP Class UID, into the meta group.
        {"a group length 2 bytes long", preamble + group_length(body.size() + 2) + body, None},
        {"a group length 2 bytes short", preamble + group_length(body.size() - 2) + body, ids.sop_class},
        {"Implicit VR, no group length", preamble + implicit_body, ids.sop_class},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused_in_bound(sparse_fixture(dir, "zeros" + std::to_string(++n), c.head, kGiB),
                                ParseError::Kind::Parse);
        auto md = parse_dicom_file(write_fixture(dir, "real" + std::to_string(n), c.head + data_set));
        ASSERT_TRUE(md) << md.error().display();
        EXPECT_EQ(md->sop_instance_uid, ids.sop_instance);
        EXPECT_EQ(md->series_instance_uid, ids.series);
        EXPECT_EQ(md->transfer_syntax_uid, "1.2.840.10008.1.2.1");
        EXPECT_EQ(md->sop_class_uid, c.sop_class);
    }
}

// Zero bytes from the end of a data set's elements to the end of its file (a file padded, or
// preallocated and written in part) are read as they always were: the toolkit reads the first of
// them as an empty element and drops each of the others as its repeat, failing only on a last
// header cut short. Its read now ends after the first of them, so gigabytes of them cost nothing,
// and what it gives is what it gave for a few: the same record, the same data set element by
// element, or the same refusal. Zero bytes that stop before the end of the file, or more than
// 64 MiB of them written out, are no padding: DCMTK would read them one by one, and a file with
// more of them than it reads in a second or two is refused.
TEST(ParseDicomFile, ZeroBytesAfterADataSetToTheEndOfItsFileAreReadAsEverWhateverTheirSize) {
    TempDir dir;
    const std::string head = implicit_dataset(Ids{});
    const std::string rtstruct = util::read_file(kData / "rtstruct.dcm").value();  // headerless, sequences
    const std::string reportsi = util::read_file(kData / "reportsi.dcm").value();  // Part-10, no pixel data
    const std::string rtplan = util::read_file(kData / "rtplan.dcm").value();
    const std::string part10 = part10_head(pad_uid("1.2.840.10008.1.2")) + head;
    const struct {
        const char* name;
        std::string start;
        uint64_t zeros;
        bool written;  // zero bytes written out; otherwise a hole
        bool read;     // a data set comes of it
    } cases[] = {
        {"headerless, 8 GiB", head, 8 * kGiB, false, true},
        {"pydicom's headerless rtstruct.dcm, 8 GiB", rtstruct, 8 * kGiB, false, true},
        {"pydicom's headerless rtstruct.dcm, 8 GiB and 3 bytes", rtstruct, 8 * kGiB + 3, false, false},
        {"pydicom's reportsi.dcm, 8 GiB", reportsi, 8 * kGiB, false, true},
        {"pydicom's rtplan.dcm, 100 KiB written", rtplan, 100 * 1024, true, true},
        {"a Part-10 header and a data set's first elements, 1 GiB", part10, kGiB, false, true},
        {"a Part-10 data set and its pixel data, 8 GiB",
         part10 + implicit_el(0x7FE0, 0x0010, std::string(16, '\x07')), 8 * kGiB, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "case" + std::to_string(++n);
        // The same bytes with a few zero bytes after them (as many modulo 8), read by the toolkit alone.
        const fs::path few = write_fixture(dir, name + ".few", c.start + std::string(4096 + c.zeros % 8, '\0'));
        const fs::path many =
            c.written ? write_fixture(dir, name, c.start + std::string(c.zeros, '\0'))
                      : sparse_fixture(dir, name, c.start, static_cast<off_t>(c.start.size() + c.zeros));
        std::optional<ParseResult<DicomMetadata>> md, whole;
        std::optional<ParseResult<Dataset>> data_set;
        EXPECT_TRUE(test_support::returns_within(
            [&] {
                md = parse_dicom_file(many);
                whole = parse_whole_dicom_file(many);
                if (check_part10_preamble(many).found != Part10Preamble::Present) data_set = open_headerless(many);
            },
            [&] { (void)::truncate(many.c_str(), 0); }, kParseReadBound));
        ASSERT_TRUE(md && whole);
        auto expect_as_few = [&](const auto& got, const auto& expected) {
            ASSERT_EQ(bool(got), bool(expected)) << (got ? expected.error().display() : got.error().display());
            if (!got) {
                EXPECT_EQ(got.error().display(), expected.error().display());
            }
        };
        const auto expected = parse_dicom_file(few);
        EXPECT_EQ(bool(expected), c.read);
        expect_as_few(*md, expected);
        expect_as_few(*whole, parse_whole_dicom_file(few));
        if (expected && *md) {
            EXPECT_EQ(**md, *expected);
        }
        if (data_set) {
            const auto expected_set = open_headerless(few);
            expect_as_few(*data_set, expected_set);
            if (expected_set && *data_set) {
                EXPECT_EQ((**data_set)->compare(**expected_set), 0);
            }
        }
    }

    {
        SCOPED_TRACE("1 GiB of zero bytes, then a byte that is not");
        const fs::path file = sparse_fixture(dir, "not-to-the-end", head, static_cast<off_t>(head.size()) + kGiB);
        std::ofstream(file, std::ios::binary | std::ios::app) << '\x01';
        expect_refused_in_bound(file, ParseError::Kind::NotDicom);
    }
    SCOPED_TRACE("65 MiB of zero bytes written");
    expect_refused_in_bound(write_fixture(dir, "written", head + std::string(65 << 20, '\0')),
                            ParseError::Kind::NotDicom);
}

// Sequences nested deeper than any data set's are refused before the toolkit goes down them one
// call within another: 20,000 levels, 640 KB, took the reading thread's whole stack. A deep data set
// of the real world is read.
TEST(ParseDicomFile, SequencesNestedBeyondAnyDataSetAreRefused) {
    TempDir dir;
    Ids ids;
    auto nested = [](int levels) {
        std::string bytes;
        for (int i = 0; i < levels; ++i) bytes += undefined_el(0x0008, 0x1140) + kItem;
        for (int i = 0; i < levels; ++i) bytes += kItemEnd + kSequenceEnd;
        return bytes;
    };
    // (0008,1140) goes between the Modality and the Patient ID of the fixture's data set.
    const std::string all = implicit_dataset(ids);
    const size_t nested_at = all.find(implicit_el(0x0010, 0x0020, ids.patient_id));
    auto data_set = [&](int levels) { return all.substr(0, nested_at) + nested(levels) + all.substr(nested_at); };
    const std::string head = part10_head(pad_uid("1.2.840.10008.1.2"));
    const fs::path deep = write_fixture(dir, "deep.bare", data_set(20000));
    const fs::path deep_part10 = write_fixture(dir, "deep.dcm", head + data_set(20000));
    auto md = parse_dicom_file(deep);
    ASSERT_FALSE(md);
    EXPECT_EQ(md.error().kind, ParseError::Kind::NotDicom);
    md = parse_dicom_file(deep_part10);
    ASSERT_FALSE(md);
    // The 65th sequence's header, after 64 sequence and item headers of 8 bytes each.
    EXPECT_EQ(md.error().display(), "DICOM parse error: sequences nested more than 64 deep at byte " +
                                        std::to_string(head.size() + nested_at + 64 * 16));


    for (const auto& f : {write_fixture(dir, "real.bare", data_set(20)), write_fixture(dir, "real.dcm", head + data_set(20))}) {
        md = parse_dicom_file(f);
        ASSERT_TRUE(md) << md.error().display();
        EXPECT_EQ(md->patient_id, "PID1");
    }
}

// The same bytes get one verdict through either door: nests past the pixel data, which the read of
// identifying tags never reaches, are refused by the watch folders' read (read_dicom_file) as by the
// receiver's check (parse_whole_dicom_file), and by that read itself; a real nest there passes all.
TEST(ParseDicomFile, NestsPastThePixelDataGetOneVerdictThroughEveryDoor) {
    TempDir dir;
    const std::string implicit_head = part10_head(pad_uid("1.2.840.10008.1.2"));
    const std::string explicit_head = part10_head(pad_uid("1.2.840.10008.1.2.1"));
    const std::string implicit_set = implicit_dataset(Ids{});
    const Ids ids;
    const std::string explicit_set =
        explicit_el(0x0008, 0x0016, "UI", pad_uid(ids.sop_class)) +
        explicit_el(0x0008, 0x0018, "UI", pad_uid(ids.sop_instance)) + explicit_el(0x0008, 0x0060, "CS", ids.modality) +
        explicit_el(0x0010, 0x0020, "LO", ids.patient_id) + explicit_el(0x0020, 0x000D, "UI", pad_uid(ids.study)) +
        explicit_el(0x0020, 0x000E, "UI", pad_uid(ids.series));
    const std::string explicit_sequence = le16(0x0009) + le16(0x1140) + "SQ" + std::string(2, '\0') + le32(0xFFFFFFFF);
    // Sequences of undefined length nested `levels` deep, closed or left open.
    auto nested = [](int levels, const std::string& sequence, bool closed) {
        std::string bytes;
        for (int i = 0; i < levels; ++i) bytes += sequence + kItem;
        for (int i = 0; closed && i < levels; ++i) bytes += kItemEnd + kSequenceEnd;
        return bytes;
    };
    const std::string implicit_sequence = undefined_el(0x0009, 0x1140);
    const std::string pixels = implicit_el(0x7FE0, 0x0010, std::string(16, '\x07'));
    // Encapsulated: an empty offset table and one fragment, then the sequence delimiter.
    const std::string fragments = le16(0x7FE0) + le16(0x0010) + "OB" + std::string(2, '\0') + le32(0xFFFFFFFF) +
                                  le16(0xFFFE) + le16(0xE000) + le32(0) + le16(0xFFFE) + le16(0xE000) + le32(4) +
                                  "\x01\x02\x03\x04" + kSequenceEnd;
    const struct {
        const char* name;
        std::string before;  // the bytes before the nest
        std::string sequence;
        bool closed;
    } cases[] = {
        {"after the pixel data", implicit_head + implicit_set + pixels, implicit_sequence, true},
        {"after encapsulated pixel data", explicit_head + explicit_set + fragments, explicit_sequence, true},
        {"after the pixel data, never closed", implicit_head + implicit_set + pixels, implicit_sequence, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path deep =
            write_fixture(dir, "deep" + std::to_string(++n) + ".dcm", c.before + nested(20000, c.sequence, c.closed));
        // The 65th sequence's header, after 64 sequence and item headers.
        const std::string refused = "DICOM parse error: sequences nested more than 64 deep at byte " +
                                    std::to_string(c.before.size() + 64 * (c.sequence.size() + kItem.size()));
        auto folder = read_dicom_file(deep);
        ASSERT_FALSE(folder);
        EXPECT_EQ(folder.error().display(), refused);
        auto received = parse_whole_dicom_file(deep);
        ASSERT_FALSE(received);
        EXPECT_EQ(received.error().display(), refused);
        auto tags = parse_dicom_file(deep);
        ASSERT_FALSE(tags);
        EXPECT_EQ(tags.error().display(), refused);

        const fs::path real =
            write_fixture(dir, "real" + std::to_string(n) + ".dcm", c.before + nested(20, c.sequence, true));
        EXPECT_TRUE(read_dicom_file(real));
        EXPECT_TRUE(parse_whole_dicom_file(real));
        EXPECT_TRUE(parse_dicom_file(real));
    }
}

// Data sets are read as ever, however large their values: values are never read to judge a data
// set, zero bytes and all, and writers' slips that the toolkit reads past (elements out of order,
// one written twice, an odd length, zero bytes padding the file) are read past still.
TEST(ParseDicomFile, DataSetsOfAnySizeAreReadAsEver) {
    TempDir dir;
    Ids ids;
    const std::string head = implicit_dataset(ids);
    const std::string explicit_head =
        explicit_el(0x0008, 0x0016, "UI", pad_uid(ids.sop_class)) +
        explicit_el(0x0008, 0x0018, "UI", pad_uid(ids.sop_instance)) + explicit_el(0x0008, 0x0060, "CS", "CT") +
        explicit_el(0x0010, 0x0020, "LO", "PID1") + explicit_el(0x0020, 0x000D, "UI", pad_uid(ids.study)) +
        explicit_el(0x0020, 0x000E, "UI", pad_uid(ids.series));
    // Pixel data whose value runs to the end of a file of almost 4 GiB.
    const std::string huge_pixels = le16(0x7FE0) + le16(0x0010) + le32(0xFFFFFF00);
    const off_t huge = 0xFFFFFF00;
    std::string sequence = undefined_el(0x0040, 0x0275);
    for (int i = 0; i < 3; ++i)
        sequence += kItem + implicit_el(0x0040, 0x0007, "") + implicit_el(0x0040, 0x0009, "") + kItemEnd;
    sequence += kSequenceEnd;
    const std::string group_length = implicit_el(0x0008, 0x0000, le32(0));  // its value is not checked
    const std::string zeros_value = implicit_el(0x0029, 0x1010, std::string(1 << 20, '\0'));
    const std::string slips = implicit_el(0x0020, 0x000D, pad_uid(ids.study)) +
                              implicit_el(0x0020, 0x000E, pad_uid(ids.series)) +
                              implicit_el(0x0008, 0x0016, pad_uid(ids.sop_class)) +
                              implicit_el(0x0008, 0x0018, pad_uid(ids.sop_instance)) +
                              implicit_el(0x0008, 0x0060, "CT") + implicit_el(0x0008, 0x0060, "MR") +
                              implicit_el(0x0010, 0x0010, "ODD");
    const std::string part10_big = part10_head(pad_uid("1.2.840.10008.1.2.1")) + explicit_head +
                                   explicit_el(0x0029, 0x1010, "OB", std::string(1 << 20, '\0')) + le16(0x7FE0) +
                                   le16(0x0010) + "OW" + std::string(2, '\0') + le32(0xFFFFFF00);
    const struct {
        const char* name;
        std::string start;
        off_t size;  // extended by a hole to this size when not 0
    } cases[] = {
        {"headerless, pixel data of almost 4 GiB", head + huge_pixels, static_cast<off_t>(head.size() + 8) + huge},
        {"headerless, a value of zero bytes", head + zeros_value, 0},
        {"headerless, a value of 1 GiB of zero bytes", head + implicit_el(0x0029, 0x1010, "").substr(0, 4) + le32(uint32_t{1} << 30),
         static_cast<off_t>(head.size() + 8) + kGiB},
        {"headerless, a sequence of items with empty elements", head + sequence, 0},
        {"headerless, group lengths", group_length + head, 0},
        {"headerless, padded with 4 KiB of zero bytes", head + std::string(4096, '\0'), 0},
        {"headerless, out of order, an element twice, an odd length", slips, 0},
        {"Part-10, explicit VR, a value of zero bytes and pixel data of almost 4 GiB", part10_big,
         static_cast<off_t>(part10_big.size()) + huge},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path f = write_fixture(dir, "case" + std::to_string(++n), c.start);
        if (c.size != 0) {
            ASSERT_EQ(::truncate(f.c_str(), c.size), 0);
        }
        std::optional<ParseResult<DicomMetadata>> md;
        EXPECT_TRUE(test_support::returns_within([&] { md = parse_dicom_file(f); },
                                                 [&] { (void)::truncate(f.c_str(), 0); }, kParseReadBound));
        ASSERT_TRUE(md.has_value());
        ASSERT_TRUE(*md) << md->error().display();
        EXPECT_EQ((*md)->sop_instance_uid, ids.sop_instance);
        EXPECT_EQ((*md)->series_instance_uid, ids.series);
        EXPECT_EQ((*md)->modality, "CT");
    }
}

TEST(ParseDicomFile, ConcurrentCalls) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 5; ++j) {
                if (parse_dicom_file(kData / "CT_small.dcm") && parse_dicom_file(kData / "rtstruct.dcm") &&
                    parse_dicom_file(kCharsets / "chrFren.dcm"))
                    ++ok;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 40);
}

// A Part-10 file in Implicit VR whose Referenced Image Sequence holds `items` empty items, and
// whose private element (0009,1000) is `value_length` bytes long (a hole of the file).
fs::path file_of_items(const TempDir& dir, std::string_view name, size_t items, uint32_t value_length = 0) {
    std::string sequence = le16(0x0008) + le16(0x1140) + le32(static_cast<uint32_t>(items * 8));
    const std::string item = le16(0xFFFE) + le16(0xE000) + le32(0);
    sequence.reserve(sequence.size() + items * item.size());
    for (size_t i = 0; i < items; ++i) sequence += item;
    const std::string all = implicit_dataset(Ids{});
    const size_t at = all.find(implicit_el(0x0010, 0x0020, "PID1"));
    const std::string head = part10_head(pad_uid("1.2.840.10008.1.2")) + all.substr(0, at) + sequence +
                             le16(0x0009) + le16(0x0010) + le32(4) + "ACME" + le16(0x0009) + le16(0x1000) +
                             le32(value_length);
    const fs::path file = write_fixture(dir, name, head);
    const util::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    const std::string rest = all.substr(at);
    EXPECT_EQ(::pwrite(out.get(), rest.data(), rest.size(), static_cast<off_t>(head.size() + value_length)),
              static_cast<ssize_t>(rest.size()));
    return file;
}

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Every read takes what DCMTK will hold from the read budget before DCMTK reads, and what it made
// holds that room until it is let go: an object opened whole, a headerless data set kept for
// staging, and nothing once a read of the identifying tags has returned.
TEST(ReadMemory, WhatAReadMadeHoldsItsRoomUntilItIsLetGo) {
    ASSERT_TRUE(init_dcmtk());
    ScopedReadBudget budget(256 * kMiB);
    TempDir dir;
    // 100,000 empty items: some 25 MB in DCMTK.
    const fs::path items = file_of_items(dir, "items.dcm", 100'000);
    auto object = open_dicom_file(items);
    ASSERT_TRUE(object) << object.error().display();
    const uint64_t held = budget->total() - budget->available();
    EXPECT_GE(held, 100'000 * 256u);
    EXPECT_LT(held, 27 * kMiB);
    object->reset();
    EXPECT_EQ(budget->available(), budget->total());

    ASSERT_TRUE(parse_whole_dicom_file(items));
    EXPECT_EQ(budget->available(), budget->total());

    // A headerless data set read for staging holds its room until it goes.
    std::string headerless = implicit_dataset(Ids{});
    headerless.insert(headerless.find(implicit_el(0x0010, 0x0020, "PID1")),
                      le16(0x0008) + le16(0x1140) + le32(800'000) + [] {
                          std::string s;
                          for (int i = 0; i < 100'000; ++i) s += le16(0xFFFE) + le16(0xE000) + le32(0);
                          return s;
                      }());
    auto parsed = read_dicom_file(write_fixture(dir, "bare.dcm", headerless));
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_GE(budget->total() - budget->available(), 100'000 * 256u);
    parsed->headerless.reset();
    EXPECT_EQ(budget->available(), budget->total());
}

// A read that alone needs more than the whole budget is refused as the file's, before DCMTK reads:
// its elements and items, or (opened whole) its values that a read leaves in the file, which the
// object loads all the same.
TEST(ReadMemory, AReadThatAloneNeedsMoreThanTheBudgetIsRefused) {
    ASSERT_TRUE(init_dcmtk());
    ScopedReadBudget budget(64 * kMiB);
    TempDir dir;
    auto md = parse_dicom_file(file_of_items(dir, "items.dcm", 300'000));
    ASSERT_FALSE(md);
    EXPECT_EQ(md.error().kind, ParseError::Kind::Parse);
    EXPECT_TRUE(md.error().text.starts_with("elements and items that would take more than 64 MiB to read"))
        << md.error().display();

    // A value of 100 MiB: left in the file by the reads of the record, loaded by the object's.
    const fs::path long_value = file_of_items(dir, "long-value.dcm", 10, 100 << 20);
    EXPECT_TRUE(parse_dicom_file(long_value));
    EXPECT_TRUE(parse_whole_dicom_file(long_value));
    auto object = open_dicom_file(long_value);
    ASSERT_FALSE(object);
    EXPECT_EQ(object.error().display(),
              "DICOM parse error: elements and items with every value that would take 100 MiB, more than the 64 MiB "
              "the service's reads share");
    EXPECT_FALSE(object.error().too_large);  // for every caller, whatever copies it makes
    EXPECT_EQ(budget->available(), budget->total());
}

// A CT whose private value of 300 MiB comes last (its last bytes such as an element's header, as a
// value's may be): the check that it is whole reads it to its end with long values left in the
// file, and takes no room for them. Its record and its check pass within a budget of 64 MiB; only
// the object, which loads every value, is refused as too large.
TEST(ReadMemory, AValueTheReadLeavesInTheFileTakesNoRoom) {
    ASSERT_TRUE(init_dcmtk());
    ScopedReadBudget budget(64 * kMiB);
    TempDir dir;
    constexpr uint32_t kLength = 300 << 20;
    const std::string head = part10_head(pad_uid("1.2.840.10008.1.2")) + implicit_dataset(Ids{}) +
                             implicit_el(0x0009, 0x0010, "ACME") + le16(0x0009) + le16(0x1000) + le32(kLength);
    const fs::path file = write_fixture(dir, "ct-private.dcm", head);
    {
        const util::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
        const std::string tail = le16(0x7FE0) + le16(0x0010) + le32(16);
        const auto at = static_cast<off_t>(head.size() + kLength - tail.size());
        ASSERT_EQ(::pwrite(out.get(), tail.data(), tail.size(), at), static_cast<ssize_t>(tail.size()));
    }
    auto md = parse_dicom_file(file);
    ASSERT_TRUE(md) << md.error().display();
    auto whole = parse_whole_dicom_file(file);
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ(whole->sop_instance_uid, Ids{}.sop_instance);
    auto object = open_dicom_file(file);
    ASSERT_FALSE(object);
    EXPECT_TRUE(object.error().display().starts_with(
        "DICOM parse error: elements and items with every value that would take 300 MiB, more than the 64 MiB"))
        << object.error().display();
    EXPECT_EQ(budget->available(), budget->total());
}

// A CT whose sequence holds 3,000,000 empty items (24 MB) would take some 770 MiB to read: room the
// service's budget has, but far beyond its bytes. Every door refuses it as the file's at once,
// while the room it would need is held (and would be waited for: the budget's clock never moves
// unless the read hangs).
TEST(ReadMemory, AReadFarBeyondItsBytesIsRefusedAtOnce) {
    ASSERT_TRUE(init_dcmtk());
    runtime::ManualClock clock;
    ScopedReadBudget budget(kReadMemoryBudget, clock.source());
    auto held = budget->acquire(kReadMemoryBudget - 64 * kMiB, runtime::CancellationToken(), clock.now());
    ASSERT_TRUE(held);
    TempDir dir;
    const fs::path file = file_of_items(dir, "flood.dcm", 3'000'000);
    const std::string reason = "DICOM parse error: elements and items that would take more than 16 times their size";
    std::optional<ParseResult<DicomMetadata>> record, whole;
    std::optional<ParseResult<ParsedDicomFile>> read;
    std::optional<ParseResult<DicomFile>> object;
    EXPECT_TRUE(test_support::returns_within(
        [&] {
            record = parse_dicom_file(file);
            whole = parse_whole_dicom_file(file);
            read = read_dicom_file(file);
            object = open_dicom_file(file);
        },
        [&] { clock.advance(kReadRoomPatience); }, std::chrono::seconds(120)));
    for (const ParseError* e : {&record->error(), &whole->error(), &read->error(), &object->error()}) {
        EXPECT_EQ(e->kind, ParseError::Kind::Parse) << e->display();
        EXPECT_TRUE(e->display().starts_with(reason)) << e->display();
    }
    EXPECT_EQ(budget->waiting(), 0u);
    EXPECT_EQ(budget->available(), 64 * kMiB);
}

// An object read with the copies its caller makes takes their room with its own in one request,
// at what the walk counts for a copy; each copy then takes its exact room out of it, the rest goes
// back, and the copy's room outlives the object. A read that with its copies would take more than
// the whole budget is refused at once as too large, naming how much, while the object alone is read.
TEST(ReadMemory, AnObjectsCopiesTakeTheirRoomWithItInOneRequest) {
    ASSERT_TRUE(init_dcmtk());
    TempDir dir;
    // 150,000 empty items: some 38 MiB to read, more than the walk's own room.
    const fs::path file = file_of_items(dir, "items.dcm", 150'000);
    uint64_t alone = 0;
    {
        ScopedReadBudget budget(256 * kMiB);
        auto object = open_dicom_file(file);
        ASSERT_TRUE(object) << object.error().display();
        alone = budget->total() - budget->available();
    }
    ScopedReadBudget budget(256 * kMiB);
    auto object = open_dicom_file(file, {}, WholeRead{.encoded_copies = 2});
    ASSERT_TRUE(object) << object.error().display();
    const uint64_t counted = (budget->total() - budget->available() - alone) / 2;
    const uint64_t encoded = (*object)->getDataset()->calcElementLength(EXS_LittleEndianImplicit, EET_ExplicitLength);
    // Empty items of 8 bytes: a copy counted at 16 bytes each, twice what it takes.
    EXPECT_GE(counted, encoded);
    EXPECT_LE(counted, 5 * encoded / 2);
    auto room = take_copy_room(*object, 2 * encoded, "two copies");
    ASSERT_TRUE(room) << room.error().display();
    EXPECT_EQ(room->bytes(), 2 * encoded);
    EXPECT_EQ(budget->total() - budget->available(), alone + 2 * encoded);
    object->reset();
    EXPECT_EQ(budget->total() - budget->available(), 2 * encoded);
    room->release();
    EXPECT_EQ(budget->available(), budget->total());

    // A budget the object fits in with one copy, but not with two: refused at once, nothing held.
    ScopedReadBudget tight(alone + counted);
    auto refused = open_dicom_file(file, {}, WholeRead{.encoded_copies = 2});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().too_large);
    EXPECT_EQ(refused.error().display(), "DICOM parse error: elements and items with every value and 2 encoded copies "
                                         "that would take " +
                                             std::to_string((alone + 2 * counted) >> 20) + " MiB, more than the " +
                                             std::to_string((alone + counted) >> 20) +
                                             " MiB the service's reads share");
    EXPECT_EQ(tight->available(), tight->total());
    EXPECT_TRUE(open_dicom_file(file, {}, WholeRead{.encoded_copies = 1}));
}

// A read whose walk found room but whose object needs more than is free does not wait holding the
// walk's room: it gives it back and waits in line for all it needs, as one request.
TEST(ReadMemory, AReadThatMustWaitForItsObjectsRoomHoldsNothingMeanwhile) {
    ASSERT_TRUE(init_dcmtk());
    runtime::ManualClock clock;
    ScopedReadBudget budget(64 * kMiB, clock.source());
    TempDir dir;
    // 150,000 empty items: some 38 MiB to read, more than the walk's 32.
    const fs::path file = file_of_items(dir, "items.dcm", 150'000);
    auto other = budget->acquire(30 * kMiB, runtime::CancellationToken(), clock.now());
    ASSERT_TRUE(other);
    std::optional<ParseResult<DicomFile>> object;
    std::thread reader([&] { object = open_dicom_file(file); });
    while (budget->waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(budget->available(), 34 * kMiB);
    other.lease.release();
    reader.join();
    ASSERT_TRUE(*object) << (*object).error().display();
    EXPECT_GT(budget->total() - budget->available(), 32 * kMiB);
}

// A read waits for room, first come first served: it reads once the room is there, and gives up
// when its patience runs out (told by the budget's clock: no room, which is not the file's fault)
// or its stop comes.
TEST(ReadMemory, AReadWaitsForRoomUntilItsPatienceOrItsStop) {
    ASSERT_TRUE(init_dcmtk());
    runtime::ManualClock clock;
    ScopedReadBudget budget(64 * kMiB, clock.source());
    const fs::path file = kData / "CT_small.dcm";
    runtime::CancellationToken never;
    // Too little left for the walk of any file.
    auto held = budget->acquire(48 * kMiB, never, clock.now());
    ASSERT_TRUE(held);
    const auto wait_for_line = [&](size_t n) {
        while (budget->waiting() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };

    std::optional<ParseResult<DicomMetadata>> patient, stopped, served;
    std::atomic<bool> patient_done{false};
    std::thread first([&] {
        patient = parse_dicom_file(file);
        patient_done = true;
    });
    wait_for_line(1);
    runtime::CancellationToken stop;
    std::thread second([&] { stopped = parse_dicom_file(file, ReadWait{stop, std::chrono::hours(1)}); });
    wait_for_line(2);

    clock.advance(kReadRoomPatience - std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(patient_done);
    clock.advance(std::chrono::seconds(1));
    first.join();
    ASSERT_FALSE(*patient);
    EXPECT_EQ((*patient).error().kind, ParseError::Kind::Io);
    EXPECT_EQ((*patient).error().cause, ParseError::Cause::NoRoom);
    EXPECT_EQ((*patient).error().display(), "IO error: no room in the 64 MiB the service's reads share came within 30s");

    stop.cancel();
    second.join();
    ASSERT_FALSE(*stopped);
    EXPECT_TRUE((*stopped).error().is_interrupted());

    std::thread third([&] { served = parse_dicom_file(file); });
    wait_for_line(1);
    held.lease.release();
    third.join();
    ASSERT_TRUE(*served) << (*served).error().display();
    EXPECT_EQ(budget->available(), budget->total());
}

TEST(InitDcmtk, IdempotentWithDictionary) {
    ASSERT_TRUE(init_dcmtk());
    ASSERT_TRUE(init_dcmtk());
    EXPECT_TRUE(dcmDataDict.isDictionaryLoaded());
    EXPECT_FALSE(dcmEnableAutomaticInputDataCorrection.get());
}

}  // namespace
}  // namespace dravlin::dicom

#include "dravlin/dicom/staging.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/util/files.hpp"
#include "../../support/command.hpp"
#include "fixtures.hpp"

namespace dravlin::dicom {
namespace {

using namespace dravlin::dicom::testing;
using test_support::run_command;
using util::TempDir;

const fs::path kData = DRAVLIN_PYDICOM_DATA;

std::string slurp(const fs::path& p) {
    auto r = util::read_file(p);
    return r ? *r : std::string("<unreadable>");
}

// The data set lines of a dcmdump listing. Whether sequences and items carry explicit or undefined
// lengths is the writer's choice, so their headers keep only the tag and delimiters are dropped.
std::string dataset_part(const std::string& dump) {
    auto pos = dump.find("# Dicom-Data-Set");
    if (pos == std::string::npos) return {};
    std::string out;
    for (const auto& line : util::split(dump.substr(pos), '\n')) {
        if (line.find("Delimitation") != std::string::npos) continue;
        if (line.find("(Sequence with") != std::string::npos || line.find("(Item with") != std::string::npos)
            out += line.substr(0, line.find(')') + 1) + "\n";
        else
            out += line + "\n";
    }
    return out;
}

// A CT instance built with DCMTK, with a Latin-1 patient name.
std::unique_ptr<DcmFileFormat> make_ct(const std::string& sop_instance) {
    EXPECT_TRUE(init_dcmtk());
    auto ff = std::make_unique<DcmFileFormat>();
    DcmDataset* ds = ff->getDataset();
    ds->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    ds->putAndInsertString(DCM_SOPClassUID, kCtImageStorage);
    ds->putAndInsertString(DCM_SOPInstanceUID, sop_instance.c_str());
    ds->putAndInsertString(DCM_StudyInstanceUID, "1.2.3");
    ds->putAndInsertString(DCM_SeriesInstanceUID, "1.2.3.1");
    ds->putAndInsertString(DCM_Modality, "CT");
    ds->putAndInsertString(DCM_PatientName, "Jos\xE9^Concei\xE7\xE3o");
    ds->putAndInsertString(DCM_PatientID, "PID 7");
    const Uint16 px[4] = {1, 2, 3, 4};
    ds->putAndInsertUint16(DCM_Rows, 2);
    ds->putAndInsertUint16(DCM_Columns, 2);
    ds->putAndInsertUint16(DCM_BitsAllocated, 16);
    ds->putAndInsertUint16(DCM_BitsStored, 16);
    ds->putAndInsertUint16(DCM_HighBit, 15);
    ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
    ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    ds->putAndInsertUint16Array(DCM_PixelData, px, 4);
    return ff;
}

struct SyntaxCase {
    E_TransferSyntax xfer;
    const char* uid;
};

TEST(StageFile, Part10IsCopiedByteForByteInEverySyntax) {
    TempDir dir;
    const SyntaxCase cases[] = {
        {EXS_LittleEndianImplicit, "1.2.840.10008.1.2"},
        {EXS_LittleEndianExplicit, "1.2.840.10008.1.2.1"},
        {EXS_BigEndianExplicit, "1.2.840.10008.1.2.2"},
        {EXS_DeflatedLittleEndianExplicit, "1.2.840.10008.1.2.1.99"},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string uid = "1.2.3.4." + std::to_string(++i);
        auto ff = make_ct(uid);
        auto src = dir / ("src" + std::to_string(i) + ".dcm");
        ASSERT_TRUE(ff->saveFile(src.c_str(), c.xfer).good()) << c.uid;
        ::chmod(src.c_str(), 0640);

        auto md = parse_dicom_file(src);
        ASSERT_TRUE(md) << c.uid << ": " << md.error().display();
        EXPECT_EQ(md->transfer_syntax_uid, c.uid);
        EXPECT_EQ(md->sop_instance_uid, uid);
        EXPECT_EQ(md->patient_name, "Jos\xC3\xA9^Concei\xC3\xA7\xC3\xA3o");  // Latin-1 out as UTF-8
        EXPECT_EQ(md->patient_id, "PID 7");

        auto staged = stage_file(src, dir / "staging");
        ASSERT_TRUE(staged) << c.uid << ": " << staged.error().display();
        EXPECT_EQ(*staged, dir / "staging" / (uid + ".dcm"));
        EXPECT_EQ(slurp(*staged), slurp(src)) << c.uid;
        EXPECT_FALSE(fs::exists(dir / "staging" / (uid + ".dcm.partial")));
        struct stat st {};
        ASSERT_EQ(::stat(staged->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

TEST(StageFile, HeaderlessBecomesImplicitPart10WithSameElements) {
    TempDir dir;
    auto staged = stage_file(kData / "rtstruct.dcm", dir / "a" / "b" / "staging");  // parents created
    ASSERT_TRUE(staged) << staged.error().display();
    EXPECT_EQ(*staged, dir / "a" / "b" / "staging" / "1.2.826.0.1.3680043.8.498.2010020400001.dcm");
    EXPECT_TRUE(has_part10_preamble(*staged));

    int status = 0;
    std::string staged_dump = run_command("dcmdump -q +L " + staged->string() + " 2>&1", &status);
    ASSERT_EQ(status, 0) << staged_dump;
    EXPECT_NE(staged_dump.find("(0002,0010) UI =LittleEndianImplicit"), std::string::npos) << staged_dump;
    EXPECT_NE(staged_dump.find("(0002,0002) UI =RTStructureSetStorage"), std::string::npos);
    EXPECT_NE(staged_dump.find("(0002,0003) UI [1.2.826.0.1.3680043.8.498.2010020400001]"), std::string::npos);
    std::string src_dump = run_command("dcmdump -q +L -f -ti " + (kData / "rtstruct.dcm").string() + " 2>&1", &status);
    ASSERT_EQ(status, 0) << src_dump;
    EXPECT_FALSE(dataset_part(src_dump).empty());
    EXPECT_EQ(dataset_part(staged_dump), dataset_part(src_dump));

    // The staged file reads like the source, now as Part-10.
    auto a = parse_dicom_file(kData / "rtstruct.dcm");
    auto b = parse_dicom_file(*staged);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
}

TEST(StageFile, HeaderlessNeedsOnlySopInstanceAndClass) {
    TempDir dir;
    Ids no_study;
    no_study.study.clear();
    no_study.series.clear();
    auto src = write_fixture(dir, "nostudy", implicit_dataset(no_study));
    auto md = parse_dicom_file(src);
    ASSERT_FALSE(md);
    EXPECT_EQ(md.error().kind, ParseError::Kind::NotDicom);
    auto staged = stage_file(src, dir / "staging");
    ASSERT_TRUE(staged) << staged.error().display();
    EXPECT_EQ(staged->filename(), "1.2.3.4.dcm");

    Ids no_sop;
    no_sop.sop_instance.clear();
    auto r = stage_file(write_fixture(dir, "nosop", implicit_dataset(no_sop)), dir / "staging");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Missing required tag: SOPInstanceUID");

    Ids no_class;
    no_class.sop_instance = "1.2.3.9";
    no_class.sop_class.clear();
    r = stage_file(write_fixture(dir, "noclass", implicit_dataset(no_class)), dir / "staging");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("DICOM parse error: failed to build file meta: "))
        << r.error().display();
    EXPECT_FALSE(fs::exists(dir / "staging" / "1.2.3.9.dcm"));
}

TEST(StageFile, Failures) {
    TempDir dir;
    // UID that filters to nothing: refused before the directory exists.
    Ids letters;
    letters.sop_instance = "ABC-def";
    auto r = stage_file(write_fixture(dir, "letters", implicit_dataset(letters)), dir / "never");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "DICOM parse error: SOP Instance UID has no UID-legal characters; refusing to stage");
    EXPECT_FALSE(fs::exists(dir / "never"));

    // Missing source: not Part-10 by the probe, so it is opened as a bare data set and that fails.
    r = stage_file(dir / "absent.dcm", dir / "staging");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "IO error: No such file or directory (os error 2)");

    // Part-10 without Series Instance UID.
    Ids no_series;
    no_series.series.clear();
    r = stage_file(write_fixture(dir, "noseries", part10_head(pad_uid("1.2.840.10008.1.2")) + implicit_dataset(no_series)),
                   dir / "staging");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Missing required tag: SeriesInstanceUID");

    // Staging directory path is a file.
    auto file = write_fixture(dir, "afile", "x");
    r = stage_file(kData / "CT_small.dcm", file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ParseError::Kind::Io);
}

TEST(StageFile, FailedRenameLeavesPartialAndTarget) {
    TempDir dir;
    auto staging = dir / "staging";
    const std::string uid = "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322";
    // A non-empty directory where the staged file should go: the rename cannot replace it.
    fs::create_directories(staging / (uid + ".dcm") / "keep");
    auto r = stage_file(kData / "CT_small.dcm", staging);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ParseError::Kind::Io);
    EXPECT_EQ(slurp(staging / (uid + ".dcm.partial")), slurp(kData / "CT_small.dcm"));
    EXPECT_TRUE(fs::is_directory(staging / (uid + ".dcm") / "keep"));

    // Same for a headerless source.
    fs::create_directories(staging / "1.2.826.0.1.3680043.8.498.2010020400001.dcm" / "keep");
    r = stage_file(kData / "rtstruct.dcm", staging);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ParseError::Kind::Io);
    EXPECT_TRUE(has_part10_preamble(staging / "1.2.826.0.1.3680043.8.498.2010020400001.dcm.partial"));
}

TEST(StageFile, UnwritablePartial) {
    TempDir dir;
    auto staging = dir / "staging";
    fs::create_directories(staging / "1.2.826.0.1.3680043.8.498.2010020400001.dcm.partial");
    auto r = stage_file(kData / "rtstruct.dcm", staging);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("DICOM parse error: failed to write Part-10 copy: "))
        << r.error().display();

    const std::string uid = "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322";
    fs::create_directories(staging / (uid + ".dcm.partial"));
    r = stage_file(kData / "CT_small.dcm", staging);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "IO error: Is a directory (os error 21)");
}

// A link planted at the partial file's name must not redirect the write: the file it points to
// stays as it was, and the staged file is the real copy.
TEST(StageFile, PlantedLinkAtThePartialNameIsNotFollowed) {
    TempDir dir;
    const auto staging = dir / "staging";
    fs::create_directories(staging);
    const auto victim = write_fixture(dir, "victim", "precious");
    const struct {
        const char* name;
        fs::path source;
        std::string uid;
    } cases[] = {
        {"headerless", kData / "rtstruct.dcm", "1.2.826.0.1.3680043.8.498.2010020400001"},
        {"part10", kData / "CT_small.dcm", "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto partial = staging / (c.uid + ".dcm.partial");
        fs::create_symlink(victim, partial);
        auto r = stage_file(c.source, staging);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(slurp(victim), "precious");
        EXPECT_FALSE(fs::is_symlink(*r));
        EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
        auto md = parse_dicom_file(*r);
        ASSERT_TRUE(md) << md.error().display();
        EXPECT_EQ(md->sop_instance_uid, c.uid);
    }
}

TEST(StageFile, SecondStagingReplacesFirst) {
    TempDir dir;
    auto ff = make_ct("1.2.3.4.77");
    auto src = dir / "src.dcm";
    ASSERT_TRUE(ff->saveFile(src.c_str(), EXS_LittleEndianExplicit).good());
    auto first = stage_file(src, dir / "staging");
    ASSERT_TRUE(first);
    ff->getDataset()->putAndInsertString(DCM_PatientID, "OTHER");
    ASSERT_TRUE(ff->saveFile(src.c_str(), EXS_LittleEndianImplicit).good());
    auto second = stage_file(src, dir / "staging");
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(slurp(*second), slurp(src));
    auto md = parse_dicom_file(*second);
    ASSERT_TRUE(md);
    EXPECT_EQ(md->patient_id, "OTHER");
}

// Staging reads from the file only what its parse did not keep (the bytes of a Part-10 file, the
// pixel data of a headerless data set too long to load at once), and only from the file the parse
// read: one replaced or rewritten since, or a FIFO put in its place, stages nothing and does not
// block. A link to that file is followed, as the parse followed it.
TEST(StageParsedFile, ReadsOnlyTheFileTheParseRead) {
    TempDir dir;
    const std::string headerless = implicit_dataset(Ids{}) + implicit_el(0x7FE0, 0x0010, std::string(12000, 'p'));
    const std::string part10 = part10_head(pad_uid("1.2.840.10008.1.2")) + headerless;
    auto other_pixels = [](std::string bytes) {
        bytes.replace(bytes.size() - 100, 100, std::string(100, 'q'));
        return bytes;
    };
    using Change = std::function<void(const fs::path&, const std::string&)>;
    const Change unchanged = [](const fs::path&, const std::string&) {};
    const Change rewritten_longer = [](const fs::path& p, const std::string& bytes) {
        ASSERT_TRUE(util::write_file(p, bytes + std::string(2, '\0')));
    };
    const Change replaced = [&](const fs::path& p, const std::string& bytes) {
        ASSERT_TRUE(util::write_file(fs::path(p) += ".new", other_pixels(bytes)));
        fs::rename(fs::path(p) += ".new", p);
    };
    const Change fifo = [](const fs::path& p, const std::string&) {
        fs::remove(p);
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    };
    const struct {
        const char* name;
        const std::string& bytes;
        bool through_link;  // the file is read through a link to it
        Change change;
        const char* error;  // nullptr: staged
    } cases[] = {
        {"headerless, unchanged, read through a link", headerless, true, unchanged, nullptr},
        {"headerless, rewritten longer", headerless, false, rewritten_longer, "IO error: file changed after it was read"},
        {"headerless, replaced by other pixels", headerless, false, replaced, "IO error: file changed after it was read"},
        {"headerless, replaced by a FIFO", headerless, false, fifo, "IO error: not a regular file"},
        {"part10, unchanged, read through a link", part10, true, unchanged, nullptr},
        {"part10, replaced by other pixels", part10, false, replaced, "IO error: file changed after it was read"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path case_dir = dir / std::to_string(++n);
        fs::create_directories(case_dir);
        const fs::path file = case_dir / "in.dcm";
        const fs::path real = c.through_link ? case_dir / "real.dcm" : file;
        ASSERT_TRUE(util::write_file(real, c.bytes));
        if (c.through_link) fs::create_symlink(real, file);
        auto expected = stage_file(file, case_dir / "fresh");
        ASSERT_TRUE(expected) << expected.error().display();
        auto parsed = read_dicom_file(file);
        ASSERT_TRUE(parsed) << parsed.error().display();
        c.change(file, c.bytes);
        auto staged = stage_parsed_file(file, *parsed, case_dir / "staging");
        if (c.error == nullptr) {
            ASSERT_TRUE(staged) << staged.error().display();
            EXPECT_EQ(slurp(*staged), slurp(*expected));
            continue;
        }
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error().display(), c.error);
        EXPECT_TRUE(!fs::exists(case_dir / "staging") || fs::is_empty(case_dir / "staging"));
    }
}

TEST(StagingTargetPath, FiltersUid) {
    TempDir dir;
    auto p = staging_target_path(dir / "s", std::string(" 1.2.840.1\0", 11));
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, dir / "s" / "1.2.840.1.dcm");
    EXPECT_TRUE(fs::is_directory(dir / "s"));
    p = staging_target_path(dir / "s", "../../etc/x");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, dir / "s" / ".....dcm");  // only the dots survive; still inside the directory
    EXPECT_FALSE(staging_target_path(dir / "t", "\xD9\xA3/"));
    EXPECT_FALSE(fs::exists(dir / "t"));
}

}  // namespace
}  // namespace dravlin::dicom

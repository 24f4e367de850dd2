#include "dravlin/dicom/staging.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <thread>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/util/error.hpp"
#include "dravlin/util/files.hpp"
#include "../../support/command.hpp"
#include "../../support/fifo_swap.hpp"
#include "../../support/pinned_file.hpp"
#include "fixtures.hpp"

namespace dravlin::dicom {
namespace {

using namespace dravlin::dicom::testing;
using test_support::run_command;
using util::TempDir;


std::string slurp(const fs::path& p) {
    auto r = util::read_file(p);
    return r ? *r : std::string("<unreadable>");
}

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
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
    EXPECT_EQ(check_part10_preamble(*staged).found, Part10Preamble::Present);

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
    EXPECT_FALSE(r.error().in_staging);  // the file's fault: staging it again cannot help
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

    EXPECT_FALSE(r.error().in_staging);

    // Staging directory path is a file: a failure of the staging side, which may be mended.
    auto file = write_fixture(dir, "afile", "x");
    r = stage_file(kData / "CT_small.dcm", file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ParseError::Kind::Io);
    EXPECT_TRUE(r.error().in_staging);
    r = stage_file(kData / "rtstruct.dcm", file);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().in_staging);
}

// A SOP Instance UID no valid instance has (a valid one has at most 64 characters) may give names
// no file can have. Such a name is the instance's fault, found before anything is written: a Parse
// error, not one of the staging side, whether the source is a headerless data set or a Part-10
// file. A long UID whose names fit is staged as any other.
TEST(StageFile, ANameNoFileCanHaveIsTheInstancesFault) {
    TempDir dir;
    const auto staging = dir / "staging";
    const std::string too_long(300, '7');
    Ids ids;
    ids.sop_instance = too_long;
    const auto headerless = write_fixture(dir, "headerless", implicit_dataset(ids));
    const auto part10 =
        write_fixture(dir, "part10.dcm", part10_head(pad_uid("1.2.840.10008.1.2")) + implicit_dataset(ids));
    for (const auto& source : {headerless, part10}) {
        SCOPED_TRACE(source.filename().string());
        auto r = stage_file(source, staging);
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().in_staging);
        EXPECT_EQ(r.error().display(),
                  "DICOM parse error: SOP Instance UID of 300 characters gives a staged file name longer than the "
                  "file system allows (255); refusing to stage");
        EXPECT_EQ(files_in(staging), std::vector<std::string>{});
    }
    EXPECT_FALSE(staged_name_refusal(staging, std::string(300, 'x')));  // filtered to nothing and hashed: short
    EXPECT_FALSE(staged_name_refusal(staging, std::string(64, '7')));
    ids.sop_instance = std::string(200, '7');
    auto fits = stage_file(write_fixture(dir, "long", implicit_dataset(ids)), staging);
    ASSERT_TRUE(fits) << fits.error().display();
    EXPECT_EQ(*fits, staging / (ids.sop_instance + ".dcm"));
}

// With both of its names held by something that is no instance file, an instance cannot be staged:
// its partial file is removed, and what holds the names is untouched.
TEST(StageFile, BothNamesTakenLeavesTheTargetsAndNoPartial) {
    TempDir dir;
    auto staging = dir / "staging";
    const std::string uid = "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322";
    // Non-empty directories where the staged file and its second name should go.
    fs::create_directories(staging / (uid + ".dcm") / "keep");
    fs::create_directories(staging / (uid + "_" + fnv1a64_hex(uid) + ".dcm") / "keep");
    auto r = stage_file(kData / "CT_small.dcm", staging);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ParseError::Kind::Io);
    EXPECT_EQ(r.error().io.code, EEXIST);
    EXPECT_FALSE(fs::exists(staging / (uid + ".dcm.partial")));
    EXPECT_TRUE(fs::is_directory(staging / (uid + ".dcm") / "keep"));
}

// A staging folder on a disk that fills up while the copy is written: the failure is the staging
// side's (so the file is worth another try), nothing takes the staged name, whether DCMTK writes
// the copy (a headerless data set) or it is copied byte for byte (a Part-10 file), and what the copy
// had written is removed: a small instance staged next finds the disk as it was.
TEST(StageFile, AFullDiskIsAFailureOfTheStagingSide) {
    TempDir dir;
    const auto staging = dir / "staging";
    fs::create_directories(staging);
    const auto source = dir / "big.dcm";
    auto ff = make_ct("1.2.3.4.99");
    std::vector<Uint16> pixels(512 * 512, 7);
    ff->getDataset()->putAndInsertUint16(DCM_Rows, 512);
    ff->getDataset()->putAndInsertUint16(DCM_Columns, 512);
    ff->getDataset()->putAndInsertUint16Array(DCM_PixelData, pixels.data(), pixels.size());
    const auto bare = dir / "big.raw";
    ASSERT_TRUE(ff->saveFile(source.c_str(), EXS_LittleEndianExplicit).good());
    ASSERT_TRUE(ff->getDataset()->saveFile(bare.c_str(), EXS_LittleEndianImplicit).good());
    // A 64 KiB file system over the staging folder.
    const auto why = dravlin::test_support::with_small_tmpfs_over(staging, "size=64k", [&] {
        for (const auto& from : {bare, source}) {
            SCOPED_TRACE(from.filename().string());
            auto r = stage_file(from, staging);
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().in_staging) << r.error().display();
            EXPECT_NE(r.error().display().find(util::os_error_text(ENOSPC)), std::string::npos)
                << r.error().display();
            EXPECT_FALSE(fs::exists(staging / "1.2.3.4.99.dcm"));
            EXPECT_EQ(files_in(staging), std::vector<std::string>{});
            auto small = stage_file(kData / "CT_small.dcm", staging);
            ASSERT_TRUE(small) << small.error().display();
            fs::remove(*small);
        }
    });
    if (why) GTEST_SKIP() << *why;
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

// What becomes of a file already at an instance's staged name, by what it holds and what the
// caller's records say of it: a copy that stands for something (recorded, or on its way) is never
// replaced; one of this instance is kept and the new copy dropped; one of another instance, or
// anything that is no instance file, makes the copy take its second name; a copy that nothing
// names any more (Free) is replaced. Without records nothing is Free.
TEST(StageFile, AFileAtTheNameIsReplacedOnlyWhenFree) {
    TempDir dir;
    const auto other = dir / "other.dcm";
    ASSERT_TRUE(make_ct("1.2.3.4.9")->saveFile(other.c_str(), EXS_LittleEndianExplicit).good());
    using Use = std::optional<StagedFileUse>;  // none: staged without records
    enum class Outcome { Kept, Replaced, SecondName, Failed };
    enum class Holds { This, Other, Nothing };
    const auto a_copy_of_this = [](const fs::path& p, const fs::path& old_copy) { fs::copy_file(old_copy, p); };
    const auto a_copy_of_another = [&](const fs::path& p, const fs::path&) { fs::copy_file(other, p); };
    const struct {
        const char* name;
        std::function<void(const fs::path& target, const fs::path& old_copy)> plant;
        Holds holds;
        Use use;
        Outcome outcome;
    } cases[] = {
        {"this instance, no records", a_copy_of_this, Holds::This, std::nullopt, Outcome::Kept},
        {"this instance, recorded", a_copy_of_this, Holds::This, StagedFileUse::Recorded, Outcome::Kept},
        {"this instance, handed on", a_copy_of_this, Holds::This, StagedFileUse::Unrecorded, Outcome::Kept},
        {"this instance, its rows purged", a_copy_of_this, Holds::This, StagedFileUse::Free, Outcome::Replaced},
        {"another instance, no records", a_copy_of_another, Holds::Other, std::nullopt, Outcome::SecondName},
        {"another instance, recorded", a_copy_of_another, Holds::Other, StagedFileUse::Recorded, Outcome::SecondName},
        {"another instance, handed on", a_copy_of_another, Holds::Other, StagedFileUse::Unrecorded,
         Outcome::SecondName},
        {"another instance, named by nothing", a_copy_of_another, Holds::Other, StagedFileUse::Free, Outcome::Replaced},
        {"not DICOM", [](const fs::path& p, const fs::path&) { ASSERT_TRUE(util::write_file(p, "notes")); },
         Holds::Nothing, StagedFileUse::Free, Outcome::SecondName},
        {"a directory", [](const fs::path& p, const fs::path&) { fs::create_directories(p / "keep"); },
         Holds::Nothing, StagedFileUse::Free, Outcome::SecondName},
        {"a link to this instance",
         [&](const fs::path& p, const fs::path& old_copy) {
             fs::copy_file(old_copy, fs::path(p) += ".elsewhere");
             fs::create_symlink(fs::path(p) += ".elsewhere", p);
         },
         Holds::Nothing, StagedFileUse::Free, Outcome::SecondName},
        {"records that cannot be read", a_copy_of_this, Holds::This, std::nullopt, Outcome::Failed},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uid = "1.2.3.4.8" + std::to_string(++n);
        const auto staging = dir / ("staging" + std::to_string(n));
        fs::create_directories(staging);
        auto ff = make_ct(uid);
        const auto old_copy = dir / ("old" + std::to_string(n) + ".dcm");
        ASSERT_TRUE(ff->saveFile(old_copy.c_str(), EXS_LittleEndianExplicit).good());
        ff->getDataset()->putAndInsertString(DCM_PatientName, "Corrigido^Nome");
        const auto source = dir / ("case" + std::to_string(n) + ".dcm");
        ASSERT_TRUE(ff->saveFile(source.c_str(), EXS_LittleEndianImplicit).good());
        const auto target = staging / (uid + ".dcm");
        c.plant(target, old_copy);
        const auto planted = fs::symlink_status(target).type();
        const std::string planted_bytes = fs::is_regular_file(fs::symlink_status(target)) ? slurp(target) : "";

        std::vector<std::pair<fs::path, std::string>> asked;
        std::vector<fs::path> told;
        const bool unreadable = c.outcome == Outcome::Failed;
        StagedFileCheck check;
        if (c.use || unreadable)
            check = StagedFileCheck(
                [&](const fs::path& staged, std::string_view held) -> util::Result<StagedFileUse, std::string> {
                    asked.emplace_back(staged, std::string(held));
                    if (unreadable) return util::fail(std::string("database is locked"));
                    return *c.use;
                },
                [&](const fs::path& staged) -> util::Result<void, std::string> {
                    told.push_back(staged);
                    return {};
                });
        auto r = stage_file(source, staging, check);
        // The records hear of a file replaced, and of nothing else.
        EXPECT_EQ(told, c.outcome == Outcome::Replaced ? std::vector<fs::path>{target} : std::vector<fs::path>{});
        switch (c.outcome) {
            case Outcome::Kept:
                ASSERT_TRUE(r) << r.error().display();
                EXPECT_EQ(*r, target);
                EXPECT_EQ(slurp(target), planted_bytes);
                EXPECT_EQ(files_in(staging), std::vector<std::string>{uid + ".dcm"});
                break;
            case Outcome::Replaced:
                ASSERT_TRUE(r) << r.error().display();
                EXPECT_EQ(*r, target);
                EXPECT_EQ(slurp(target), slurp(source));
                EXPECT_EQ(files_in(staging), std::vector<std::string>{uid + ".dcm"});
                break;
            case Outcome::SecondName:
                ASSERT_TRUE(r) << r.error().display();
                EXPECT_EQ(*r, staging / (uid + "_" + fnv1a64_hex(uid) + ".dcm"));
                EXPECT_EQ(slurp(*r), slurp(source));
                EXPECT_EQ(fs::symlink_status(target).type(), planted);
                if (!planted_bytes.empty()) {
                    EXPECT_EQ(slurp(target), planted_bytes);
                }
                break;
            case Outcome::Failed:
                ASSERT_FALSE(r);
                EXPECT_TRUE(r.error().in_staging);
                EXPECT_EQ(r.error().display(), "IO error: database is locked");
                EXPECT_EQ(slurp(target), planted_bytes);
                EXPECT_EQ(files_in(staging), std::vector<std::string>{uid + ".dcm"});
                break;
        }
        // The records are asked only about a file that holds an instance, with the UID it holds.
        if (!check) continue;
        if (c.holds == Holds::Nothing) {
            EXPECT_TRUE(asked.empty());
            continue;
        }
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.front().first, target);
        EXPECT_EQ(asked.front().second, c.holds == Holds::This ? uid : "1.2.3.4.9");
    }
}

// Records that cannot take in that a copy replaced the file they found Free fail the placement as a
// failure of the staging side; the copy stays at the name (the file it replaced is gone).
TEST(PlaceStaged, RecordsThatCannotTakeAReplacementFailThePlacement) {
    TempDir dir;
    const auto staging = dir / "staging";
    fs::create_directories(staging);
    const std::string uid = "1.2.3.4.61";
    const auto target = staging / (uid + ".dcm");
    ASSERT_TRUE(make_ct(uid)->saveFile(target.c_str(), EXS_LittleEndianExplicit).good());
    const auto partial = staging / (uid + ".dcm.partial");
    auto ff = make_ct(uid);
    ff->getDataset()->putAndInsertString(DCM_PatientName, "Corrigido^Nome");
    ASSERT_TRUE(ff->saveFile(partial.c_str(), EXS_LittleEndianImplicit).good());
    const std::string new_bytes = slurp(partial);
    const StagedFileCheck check(
        [](const fs::path&, std::string_view) -> util::Result<StagedFileUse, std::string> {
            return StagedFileUse::Free;
        },
        [](const fs::path&) -> util::Result<void, std::string> { return util::fail(std::string("disk I/O error")); });
    auto r = place_staged(partial, target, uid, check);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().in_staging);
    EXPECT_EQ(r.error().display(), "IO error: disk I/O error");
    EXPECT_EQ(slurp(target), new_bytes);
    EXPECT_EQ(files_in(staging), std::vector<std::string>{uid + ".dcm"});
}

// A placement that asks the records about a file at its name (a database that may be in a long
// commit) holds up no first placement of another instance: that one replaces nothing. The one that
// asked then replaces the file it found Free.
TEST(PlaceStaged, AFirstPlacementDoesNotWaitForOneThatAsksTheRecords) {
    TempDir dir;
    const auto staging = dir / "staging";
    fs::create_directories(staging);
    const std::string asked_uid = "1.2.3.4.71", first_uid = "1.2.3.4.72";
    const auto asked_target = staging / (asked_uid + ".dcm");
    ASSERT_TRUE(make_ct(asked_uid)->saveFile(asked_target.c_str(), EXS_LittleEndianExplicit).good());
    const auto copy_of = [&](const std::string& uid) {
        const auto partial = staging / (uid + ".dcm.partial");
        EXPECT_TRUE(make_ct(uid)->saveFile(partial.c_str(), EXS_LittleEndianImplicit).good());
        return partial;
    };
    const auto asked_partial = copy_of(asked_uid), first_partial = copy_of(first_uid);
    const std::string new_bytes = slurp(asked_partial);

    std::promise<void> entered, answer;
    std::shared_future<void> answered = answer.get_future().share();
    const StagedFileCheck slow_records = [&](const fs::path&,
                                             std::string_view) -> util::Result<StagedFileUse, std::string> {
        entered.set_value();
        answered.wait();
        return StagedFileUse::Free;
    };
    auto asking = std::async(std::launch::async,
                             [&] { return place_staged(asked_partial, asked_target, asked_uid, slow_records); });
    if (entered.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        answer.set_value();
        FAIL() << "the placement never asked the records about the file at its name";
    }
    auto first = std::async(std::launch::async, [&] {
        return place_staged(first_partial, staging / (first_uid + ".dcm"), first_uid, {});
    });
    // Bounds a hang only: the first placement waits for nothing.
    EXPECT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    answer.set_value();
    auto placed_first = first.get();
    ASSERT_TRUE(placed_first) << placed_first.error().display();
    EXPECT_EQ(placed_first->path, staging / (first_uid + ".dcm"));
    EXPECT_FALSE(placed_first->kept);
    auto placed_asked = asking.get();
    ASSERT_TRUE(placed_asked) << placed_asked.error().display();
    EXPECT_EQ(placed_asked->path, asked_target);
    EXPECT_EQ(slurp(asked_target), new_bytes);
    EXPECT_EQ(files_in(staging), (std::vector<std::string>{asked_uid + ".dcm", first_uid + ".dcm"}));
}

// Two instances whose SOP Instance UIDs differ only by characters a UID may not hold get staged
// files of their own, each holding its own instance, whether the sources are headerless data sets
// or Part-10 files; the same UID again meets its own file.
TEST(StageFile, UidsThatFilterAlikeGetFilesOfTheirOwn) {
    TempDir dir;
    const std::string one_uid = "1.2.826.0.1.3680043.2.1125.7";
    const std::string two_uid = one_uid + "x";
    for (const bool part10 : {false, true}) {
        SCOPED_TRACE(part10 ? "part10" : "headerless");
        const auto staging = dir / (part10 ? "p10" : "bare");
        std::vector<fs::path> staged;
        for (const auto& uid : {one_uid, two_uid}) {
            Ids ids;
            ids.sop_instance = uid;
            const std::string data = implicit_dataset(ids);
            const auto src = write_fixture(dir, (part10 ? "p10-" : "bare-") + uid,
                                           part10 ? part10_head(pad_uid("1.2.840.10008.1.2")) + data : data);
            auto r = stage_file(src, staging);
            ASSERT_TRUE(r) << r.error().display();
            staged.push_back(*r);
        }
        ASSERT_EQ(staged.size(), 2u);
        EXPECT_NE(staged[0], staged[1]);
        EXPECT_EQ(staged[0], staging / (one_uid + ".dcm"));
        EXPECT_EQ(staged[1], staging / (staged_instance_stem(two_uid) + ".dcm"));
        for (size_t i = 0; i < 2; ++i) {
            auto md = parse_dicom_file(staged[i]);
            ASSERT_TRUE(md) << md.error().display();
            EXPECT_EQ(md->sop_instance_uid, i == 0 ? one_uid : two_uid);
        }
    }
}

// Staging reads from the file only what its parse did not keep (the bytes of a Part-10 file, the
// pixel data of a headerless data set too long to load at once), and only through the descriptor
// the parse read: a file rewritten, replaced or removed since (a FIFO put in its place) stages
// nothing and does not block. A link to that file was followed by the parse.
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
        {"headerless, replaced by a FIFO", headerless, false, fifo, "IO error: file changed after it was read"},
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
        auto staged = stage_parsed_file(*parsed, case_dir / "staging");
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

// Every read of a file goes through the descriptor that was opened and checked: a FIFO put at the
// path right after that check is never opened, by the reader or by DCMTK, so no call waits on it.
// What was read stands; a copy whose source was replaced meanwhile is refused, and so is the whole
// object, whose values (the long pixel data's) are loaded once the file was replaced.
TEST(ReadersOfAPath, NeverOpenItAgainAfterTheCheck) {
    TempDir dir;
    // Pixel data too long to load at once: DCMTK leaves it in the file to read later.
    const std::string headerless = implicit_dataset(Ids{}) + implicit_el(0x7FE0, 0x0010, std::string(12000, 'p'));
    const std::string part10 = part10_head(pad_uid("1.2.840.10008.1.2")) + headerless;
    const std::string changed = "IO error: file changed after it was read";
    using Reader = std::function<std::string(const fs::path& file, const fs::path& staging)>;
    auto outcome = [](const auto& r) { return r ? std::string("ok") : r.error().display(); };
    const struct {
        const char* name;
        Reader read;
        const char* headerless_outcome;
        const char* part10_outcome;
    } readers[] = {
        {"parse_dicom_file", [&](const fs::path& f, const fs::path&) { return outcome(parse_dicom_file(f)); }, "ok",
         "ok"},
        {"parse_whole_dicom_file",
         [&](const fs::path& f, const fs::path&) { return outcome(parse_whole_dicom_file(f)); }, "ok", "ok"},
        {"open_dicom_file", [&](const fs::path& f, const fs::path&) { return outcome(open_dicom_file(f)); },
         changed.c_str(), changed.c_str()},
        {"open_headerless", [&](const fs::path& f, const fs::path&) { return outcome(open_headerless(f)); }, "ok",
         nullptr},
        {"stage_file", [&](const fs::path& f, const fs::path& s) { return outcome(stage_file(f, s)); },
         changed.c_str(), changed.c_str()},
        {"read_dicom_file, stage_parsed_file",
         [&](const fs::path& f, const fs::path& s) {
             auto parsed = read_dicom_file(f);
             if (!parsed) return parsed.error().display();
             return outcome(stage_parsed_file(*parsed, s));
         },
         changed.c_str(), changed.c_str()},
    };
    int n = 0;
    for (const auto& r : readers) {
        for (const bool is_part10 : {false, true}) {
            const char* expected = is_part10 ? r.part10_outcome : r.headerless_outcome;
            if (expected == nullptr) continue;
            SCOPED_TRACE(std::string(r.name) + (is_part10 ? ", part10" : ", headerless"));
            const fs::path file = write_fixture(dir, "in" + std::to_string(++n), is_part10 ? part10 : headerless);
            const fs::path staging = dir / ("staging" + std::to_string(n));
            std::string got;
            test_support::FifoSwapOnOpen swap(file);
            EXPECT_TRUE(test_support::returns_within([&] { got = r.read(file, staging); }, file));
            EXPECT_TRUE(swap.swapped());
            EXPECT_EQ(got, expected);
            EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
        }
    }
}

// A staged file is named by the UID itself where it holds only digits and full stops, otherwise
// by what the filter leaves and the hash of the UID as given; the name stays inside the directory.
TEST(StagingTargetPath, NamesByTheUidOrItsFilteredFormAndHash) {
    EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
    EXPECT_EQ(fnv1a64_hex("a"), "af63dc4c8601ec8c");
    TempDir dir;
    const std::string padded(" 1.2.840.1\0", 11);
    const struct {
        std::string uid;
        std::string name;
    } cases[] = {
        {"1.2.840.1", "1.2.840.1.dcm"},
        {padded, "1.2.840.1_" + fnv1a64_hex(padded) + ".dcm"},
        {"1.2.840.1x", "1.2.840.1_" + fnv1a64_hex("1.2.840.1x") + ".dcm"},
        {"../../etc/x", "...._" + fnv1a64_hex("../../etc/x") + ".dcm"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(staged_instance_stem(c.uid) + ".dcm", c.name) << c.uid;
        auto p = staging_target_path(dir / "s", c.uid);
        ASSERT_TRUE(p) << c.uid;
        EXPECT_EQ(*p, dir / "s" / c.name);
    }
    EXPECT_TRUE(fs::is_directory(dir / "s"));
    EXPECT_EQ(staged_instance_stem("ab"), "unknown_" + fnv1a64_hex("ab"));
    EXPECT_FALSE(staging_target_path(dir / "t", "\xD9\xA3/"));
    EXPECT_FALSE(fs::exists(dir / "t"));
}

}  // namespace
}  // namespace dravlin::dicom

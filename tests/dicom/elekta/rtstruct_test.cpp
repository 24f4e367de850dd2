/*
 * Tests reading an RT Structure Set's identity from a DCMTK object and checking it against a local
 * CT series. RtstructIdentity::from_object takes the top-level UIDs, modality and patient ID, and
 * gathers series and contour-image references from the referenced frame-of-reference items that
 * make_rtstruct builds from an RtstructSpec. inspect_rtstruct_file reads the same identity from a
 * saved file. validate_for_monaco turns an identity and an optional LocalCtSeries into an ordered
 * list of issues, and the tests compare their exact texts. Fixture tests need DCMTK initialised;
 * the ValidateForMonaco tests only build plain structs.
 */
#include "dravlin/dicom/elekta/rtstruct.hpp"

#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcvrlo.h>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/util/files.hpp"
#include "rtstruct_fixture.hpp"

namespace dravlin::dicom::elekta {
namespace {

using testing::make_rtstruct;
using testing::RefFrame;
using testing::RefSeries;
using testing::RtstructSpec;
using Strings = std::vector<std::string>;

// Fixture for the tests that build or read DCMTK objects: each one stops at once if the toolkit
// cannot be initialised, before any dataset is made.
class RtstructIdentityTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(init_dcmtk()); }
};

TEST_F(RtstructIdentityTest, ReadsTopLevelValuesAndReferences) {
    RtstructSpec spec;
    spec.roi_contour_image_sop = "9.9.9";
    // Every value not set above comes from the fixture's RtstructSpec defaults, which the
    // expectations below spell out.
    auto ff = make_rtstruct(spec);
    RtstructIdentity id = RtstructIdentity::from_object(*ff);
    EXPECT_EQ(id.sop_class_uid, kRtStructureSetStorage);
    EXPECT_EQ(id.sop_instance_uid, "1.2.826.0.1.3680043.9.1.100");
    EXPECT_EQ(id.series_instance_uid, "1.2.826.0.1.3680043.9.1.200");
    EXPECT_EQ(id.study_instance_uid, "1.2.826.0.1.3680043.9.1.300");
    EXPECT_EQ(id.modality, "RTSTRUCT");
    EXPECT_EQ(id.patient_id, "PAT001");
    // Not at the top level: taken from the first referenced frame.
    EXPECT_EQ(id.frame_of_reference_uid, "1.2.826.0.1.3680043.9.1.400");
    EXPECT_EQ(id.referenced_series_uids, Strings{"1.2.826.0.1.3680043.9.1.500"});
    // The contour image under the ROI Contour Sequence is not read.
    EXPECT_EQ(id.contour_image_sop_uids, (Strings{"1.2.826.0.1.3680043.9.1.501", "1.2.826.0.1.3680043.9.1.502"}));
    // The dataset overload reads the same.
    EXPECT_EQ(RtstructIdentity::from_object(*ff->getDataset()), id);
}

TEST_F(RtstructIdentityTest, ReferencesAreDistinctInFirstSeenOrder) {
    RtstructSpec spec;
    spec.frame_uid = "7.7";
    // Traced: series come 5.1, 5.2, 5.1 again, 5.3, and images 6.2, 6.1, 6.1 again, 6.3, 6.2
    // again. Dropping the repeats and keeping first-seen order gives the lists below. A series
    // with no images (5.3) still counts as referenced.
    spec.frames = {RefFrame{"1.1", {RefSeries{"5.1", {"6.2", "6.1"}}, RefSeries{"5.2", {"6.1", "6.3"}}}},
                   RefFrame{"1.2", {RefSeries{"5.1", {"6.2"}}, RefSeries{"5.3", {}}}}};
    RtstructIdentity id = RtstructIdentity::from_object(*make_rtstruct(spec));
    EXPECT_EQ(id.referenced_series_uids, (Strings{"5.1", "5.2", "5.3"}));
    EXPECT_EQ(id.contour_image_sop_uids, (Strings{"6.2", "6.1", "6.3"}));
    EXPECT_EQ(id.frame_of_reference_uid, "7.7");  // top level wins
}

TEST_F(RtstructIdentityTest, FrameOfReferenceFromFirstItemThatHasOne) {
    RtstructSpec spec;
    // The first item has no UID and is passed over, so 2.2 is taken and 3.3 is never used. No item
    // lists a series, so the reference lists stay empty.
    spec.frames = {RefFrame{std::nullopt, {}}, RefFrame{"2.2", {}}, RefFrame{"3.3", {}}};
    RtstructIdentity id = RtstructIdentity::from_object(*make_rtstruct(spec));
    EXPECT_EQ(id.frame_of_reference_uid, "2.2");
    EXPECT_TRUE(id.referenced_series_uids.empty());
}

TEST_F(RtstructIdentityTest, MissingPaddedAndSequenceValues) {
    RtstructSpec spec;
    spec.sop_class = std::nullopt;
    // A value of spaces only is trimmed to nothing and reads as absent, not as an empty string.
    spec.modality = "   ";
    // The explicit length of 12 keeps the embedded NULs, which would otherwise end the literal.
    // Leading and trailing spaces and NULs are all trimmed.
    spec.patient_id = std::string("  PAT001\0\0  ", 12);
    // With no referenced frames there is no fallback for the frame of reference, so it stays
    // absent.
    spec.frames = {};
    auto ff = make_rtstruct(spec);
    RtstructIdentity id = RtstructIdentity::from_object(*ff);
    EXPECT_EQ(id.sop_class_uid, std::nullopt);
    EXPECT_EQ(id.modality, std::nullopt);
    EXPECT_EQ(id.patient_id, "PAT001");
    EXPECT_EQ(id.frame_of_reference_uid, std::nullopt);
    EXPECT_TRUE(id.referenced_series_uids.empty());
    // A sequence has no text value.
    EXPECT_EQ(element_text(*ff->getDataset(), DCM_ROIContourSequence), std::nullopt);

    // (3006,0010) present but not a sequence: nothing is read from it, nothing fails.
    DcmFileFormat odd;
    odd.getDataset()->putAndInsertString(DCM_SOPInstanceUID, "1.2");
    // An LO element under the sequence's tag: from_object must still return, keeping the top-level
    // values it could read.
    odd.getDataset()->insert(new DcmLongString(DcmTag(DCM_ReferencedFrameOfReferenceSequence, EVR_LO)));
    RtstructIdentity id2 = RtstructIdentity::from_object(odd);
    EXPECT_EQ(id2.sop_instance_uid, "1.2");
    EXPECT_TRUE(id2.referenced_series_uids.empty());
}

TEST_F(RtstructIdentityTest, InspectFileReadsAWrittenObject) {
    util::TempDir dir("elekta-rtstruct");
    auto ff = make_rtstruct(RtstructSpec{});
    // Fills the file meta's media storage class and instance so the saved file names the same
    // object as its dataset.
    ff->getMetaInfo()->putAndInsertString(DCM_MediaStorageSOPClassUID, std::string(kRtStructureSetStorage).c_str());
    ff->getMetaInfo()->putAndInsertString(DCM_MediaStorageSOPInstanceUID, "1.2.826.0.1.3680043.9.1.100");
    const auto path = dir / "rs.dcm";
    ASSERT_TRUE(ff->saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
    auto id = inspect_rtstruct_file(path);
    ASSERT_TRUE(id) << id.error().display();
    // Writing with explicit VR little endian and reading back must give an identity equal to the
    // one read in memory.
    EXPECT_EQ(*id, RtstructIdentity::from_object(*ff));

    auto missing = inspect_rtstruct_file(dir / "nope.dcm");
    ASSERT_FALSE(missing);
    // A file that cannot be opened yields the same error text that open_dicom_file gives for that
    // path.
    EXPECT_EQ(missing.error().display(), open_dicom_file(dir / "nope.dcm").error().display());
}

// ---- validate_for_monaco ----------------------------------------------------------------------

RtstructIdentity good_identity() {
    // An identity that passes with good_local or with no local series: every value set, exactly
    // one referenced series, and every contour image present in good_local.
    RtstructIdentity id;
    id.referenced_series_uids = {"5.1"};
    id.contour_image_sop_uids = {"6.1", "6.2", "6.3"};
    id.sop_class_uid = std::string(kRtStructureSetStorage);
    id.sop_instance_uid = "1.1";
    id.series_instance_uid = "2.1";
    id.study_instance_uid = "3.1";
    id.modality = "RTSTRUCT";
    id.patient_id = "P1";
    id.frame_of_reference_uid = "4.1";
    return id;
}

// Same series 5.1, study 3.1 and patient P1 as good_identity. The extra slice 6.4, which no
// contour references, is not an issue.
LocalCtSeries good_local() { return LocalCtSeries{{"6.1", "6.2", "6.3", "6.4"}, "5.1", "3.1", "P1"}; }

// Success maps to an empty list. Otherwise the display text of each issue is kept in the
// validator's order, so tests check both wording and order.
std::vector<std::string> issue_texts(const util::Result<void, std::vector<ValidationIssue>>& r) {
    std::vector<std::string> out;
    if (!r)
        for (const auto& i : r.error()) out.push_back(i.display());
    return out;
}

TEST(ValidateForMonaco, MatchingSeriesPasses) {
    EXPECT_TRUE(validate_for_monaco(good_identity(), good_local()));
    // Without a local series only the identity's own values are checked.
    EXPECT_TRUE(validate_for_monaco(good_identity(), std::nullopt));
}

TEST(ValidateForMonaco, IssueTables) {
    const std::string no_ref =
        "ReferencedSeriesInstanceUID: o RTSTRUCT nao referencia nenhuma serie de CT \u2014 no Monaco ele apareceria fora "
        "do Image Set";
    struct Case {
        const char* name;
        // Captureless lambdas convert to this plain function pointer. The local series is passed
        // as an optional so a case can reset it.
        void (*edit)(RtstructIdentity&, std::optional<LocalCtSeries>&);
        Strings expected;
    };
    const Case cases[] = {
        {"wrong class and modality",
         [](RtstructIdentity& id, std::optional<LocalCtSeries>&) {
             // The CT Image Storage class, not the structure set class, is reported with both
             // values.
             id.sop_class_uid = "1.2.840.10008.5.1.4.1.1.2";
             // Modality is compared exactly, so lowercase fails.
             id.modality = "rtstruct";
         },
         {"SOPClassUID: esperado 1.2.840.10008.5.1.4.1.1.481.3, encontrado 1.2.840.10008.5.1.4.1.1.2",
          "Modality: esperado RTSTRUCT, encontrado rtstruct"}},
        {"three absent in order",
         [](RtstructIdentity& id, std::optional<LocalCtSeries>&) {
             // The issues follow the order of the checks (class, modality, patient), not the order
             // the fields were reset.
             id.sop_class_uid.reset();
             id.modality.reset();
             id.patient_id.reset();
         },
         {"SOPClassUID: ausente ou vazio", "Modality: ausente ou vazio", "PatientID: ausente ou vazio"}},
        {"blank values",
         [](RtstructIdentity& id, std::optional<LocalCtSeries>&) {
             // A space, a tab and U+3000 all count as blank, so Unicode whitespace is trimmed too.
             id.sop_instance_uid = " ";
             id.series_instance_uid.reset();
             id.study_instance_uid = "\t";
             id.frame_of_reference_uid = "\u3000";
         },
         // A blank value is present: it also differs from the local one.
         {"SOPInstanceUID: ausente ou vazio", "SeriesInstanceUID: ausente ou vazio",
          "StudyInstanceUID: ausente ou vazio", "FrameOfReferenceUID: ausente ou vazio",
          "StudyInstanceUID: divergente entre o RTSTRUCT e a serie de CT local"}},
        {"no reference and no local series stops after the reference check",
         [](RtstructIdentity& id, std::optional<LocalCtSeries>& local) {
             // With no series referenced and no local series, the study value "other" has nothing
             // to be compared with, so only the missing reference is reported.
             id.referenced_series_uids.clear();
             id.study_instance_uid = "other";
             local.reset();
         },
         {no_ref}},
        {"other local series",
         [](RtstructIdentity&, std::optional<LocalCtSeries>& local) { local->series_uid = "5.9"; },
         {"ReferencedSeriesInstanceUID: referencia 5.1, mas a serie de CT local e 5.9"}},
        {"local series uid unknown",
         [](RtstructIdentity&, std::optional<LocalCtSeries>& local) { local->series_uid.reset(); }, {}},
        {"two series and the later checks still run",
         [](RtstructIdentity& id, std::optional<LocalCtSeries>& local) {
             // Two referenced series is its own issue, yet the study, patient and contour checks
             // still run. Of 6.1, 6.2 and 6.3 only 6.1 is local, so 2 images are counted missing.
             id.referenced_series_uids = {"5.1", "5.2"};
             local->study_uid = "3.9";
             local->patient_id = "P9";
             local->sop_uids = {"6.1"};
         },
         {"ReferencedSeriesInstanceUID: 2 series de CT referenciadas; esperada exatamente 1",
          "StudyInstanceUID: divergente entre o RTSTRUCT e a serie de CT local",
          "PatientID: divergente entre o RTSTRUCT e a serie de CT local",
          "ContourImageSequence: 2 referencia(s) a cortes que nao existem na serie de CT local"}},
        {"one contour image missing",
         [](RtstructIdentity&, std::optional<LocalCtSeries>& local) { local->sop_uids = {"6.1", "6.3"}; },
         {"ContourImageSequence: 1 referencia(s) a cortes que nao existem na serie de CT local"}},
        {"empty local list skips the contour check",
         [](RtstructIdentity&, std::optional<LocalCtSeries>& local) { local->sop_uids.clear(); }, {}},
        {"no contour references skips the contour check",
         [](RtstructIdentity& id, std::optional<LocalCtSeries>& local) {
             id.contour_image_sop_uids.clear();
             local->sop_uids = {"9.9"};
         },
         {}},
        {"absent on one side is no mismatch",
         [](RtstructIdentity& id, std::optional<LocalCtSeries>& local) {
             // A value absent on either side skips that comparison. The absent patient ID is
             // reported only as absent, not also as differing from P9.
             local->study_uid.reset();
             id.patient_id.reset();
             local->patient_id = "P9";
         },
         {"PatientID: ausente ou vazio"}},
        {"comparisons are case-sensitive and exact",
         [](RtstructIdentity&, std::optional<LocalCtSeries>& local) { local->patient_id = "p1"; },
         {"PatientID: divergente entre o RTSTRUCT e a serie de CT local"}},
    };
    // Each case starts from a fresh passing pair, so one case's edit never leaks into the next.
    for (const auto& c : cases) {
        RtstructIdentity id = good_identity();
        std::optional<LocalCtSeries> local = good_local();
        c.edit(id, local);
        EXPECT_EQ(issue_texts(validate_for_monaco(id, local)), c.expected) << c.name;
    }
    // size() counts bytes: 89 ASCII characters plus the three UTF-8 bytes of the em dash give 92.
    // This pins the literal's encoding as UTF-8.
    EXPECT_EQ(std::string("o RTSTRUCT nao referencia nenhuma serie de CT \u2014 no Monaco ele apareceria fora do Image Set")
                  .size(),
              92u);
}

TEST_F(RtstructIdentityTest, PaddedFileValuesMatchTheLocalSeries) {
    RtstructSpec spec;
    // Trailing NULs and spaces are trimmed, so "P1" and "3.1" match good_local.
    spec.patient_id = std::string("P1\0\0  ", 6);
    spec.study = std::string("3.1\0", 4);
    // One frame with series 5.1 and image 6.1 is enough to match good_local.
    spec.frames = {RefFrame{"4.1", {RefSeries{"5.1", {"6.1"}}}}};
    RtstructIdentity id = RtstructIdentity::from_object(*make_rtstruct(spec));
    auto r = validate_for_monaco(id, good_local());
    EXPECT_TRUE(r) << ::testing::PrintToString(issue_texts(r));
}

TEST_F(RtstructIdentityTest, Latin1PatientIdMatchesTheLocalSeriesInUtf8) {
    // The local series' values come from the parser, in UTF-8; the RTSTRUCT's own character set
    // must not make the same patient look different.
    RtstructSpec spec;
    // Raw byte 0xC9 is É in ISO 8859-1 and is not valid UTF-8 on its own.
    spec.patient_id = "JOS\xC9 1";  // ISO 8859-1
    spec.study = "3.1";
    spec.frames = {RefFrame{"4.1", {RefSeries{"5.1", {"6.1"}}}}};
    auto ff = make_rtstruct(spec);
    // ISO_IR 100 declares the dataset's character set as ISO 8859-1, which from_object uses to
    // convert the text.
    ff->getDataset()->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    RtstructIdentity id = RtstructIdentity::from_object(*ff);
    // The identity holds the converted UTF-8 text, the same form the local series uses.
    EXPECT_EQ(id.patient_id, "JOS\u00C9 1");
    LocalCtSeries local = good_local();
    local.patient_id = "JOS\u00C9 1";
    auto r = validate_for_monaco(id, local);
    EXPECT_TRUE(r) << ::testing::PrintToString(issue_texts(r));
    // The object itself keeps its bytes for the native copy.
    OFString raw;
    // Only the identity is converted; the dataset's own element still holds the original byte.
    ASSERT_TRUE(ff->getDataset()->findAndGetOFString(DCM_PatientID, raw).good());
    EXPECT_EQ(std::string(raw.c_str()), "JOS\xC9 1");
}

}  // namespace
}  // namespace dravlin::dicom::elekta

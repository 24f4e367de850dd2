/*
 * Checks DICOM encoding and text reading with DCMTK. encode_implicit_le_dataset writes a data set
 * without its group 0002, and that output decodes back with the same element count and key values.
 * encode_dataset writes other transfer syntaxes and fails on unknown or impossible ones.
 * element_text returns trimmed values, and element_text_utf8 returns a UTF-8 copy of them.
 * encode_part10_header and encode_file_meta_group build a preamble, the DICM prefix and a meta
 * group that the parser reads back.
 */
#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/dicom/file_meta.hpp"
#include "dravlin/dicom/parser.hpp"
#include "dravlin/dicom/staging.hpp"
#include "dravlin/dicom/text_value.hpp"
#include "dravlin/util/files.hpp"
#include "fixtures.hpp"

namespace dravlin::dicom {
namespace {

using namespace dravlin::dicom::testing;
using util::TempDir;


// Decodes bare bytes back into a data set in the given syntax.
std::unique_ptr<DcmDataset> decode(const std::string& bytes, E_TransferSyntax xfer) {
    // setEos marks the buffer as the whole input, so read does not wait for more. A failed read is
    // reported without stopping the test, and the partly read data set is still returned.
    auto ds = std::make_unique<DcmDataset>();
    DcmInputBufferStream in;
    in.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
    in.setEos();
    ds->transferInit();
    OFCondition c = ds->read(in, xfer);
    ds->transferEnd();
    EXPECT_TRUE(c.good()) << c.text();
    return ds;
}

// Absent or empty values print as <absent>, so a comparison still shows which side lacks the
// value.
std::string text_of(DcmItem& item, const DcmTagKey& tag) { return element_text(item, tag).value_or("<absent>"); }

TEST(EncodeImplicitLe, DatasetWithoutMetaGroup) {
    // The inputs come from several different files, and each one must come out as implicit little
    // endian without its meta group.
    for (const char* f : {"CT_small.dcm", "MR_small_bigendian.dcm", "rtstruct.dcm", "image_dfl.dcm"}) {
        auto file = open_dicom_file(kData / f);
        ASSERT_TRUE(file) << f << ": " << file.error().display();
        auto bytes = encode_implicit_le_dataset(**file);
        ASSERT_TRUE(bytes) << f << ": " << bytes.error().display();
        // Starts with the data set's first element, never with group 0002.
        DcmDataset& orig = *(*file)->getDataset();
        const DcmTag& first = orig.getElement(0)->getTag();
        ASSERT_GE(bytes->size(), 8u);
        EXPECT_NE(first.getGroup(), 0x0002);
        // Implicit little endian starts an element with its group and then its element, each two
        // bytes little endian. These four bytes therefore show that the data set's own first
        // element comes first.
        EXPECT_EQ(bytes->substr(0, 4), le16(first.getGroup()) + le16(first.getElement())) << f;

        auto back = decode(*bytes, EXS_LittleEndianImplicit);
        // card() counts the top-level elements, so no element is lost or added in the round trip.
        EXPECT_EQ(back->card(), orig.card()) << f;
        for (const DcmTagKey& t : {DCM_SOPInstanceUID, DCM_SeriesInstanceUID, DCM_PatientName, DCM_Modality})
            EXPECT_EQ(text_of(*back, t), text_of(orig, t)) << f << " " << t.toString().c_str();
    }
}

TEST(EncodeImplicitLe, GroupTwoInBareDataSetIsLeftOutAndObjectKept) {
    TempDir dir;
    // A bare data set that carries a stray Transfer Syntax UID element.
    std::string ds = implicit_el(0x0002, 0x0010, pad_uid("1.2.840.10008.1.2.1")) + implicit_dataset({});
    auto p = write_fixture(dir, "stray.bare", ds);
    auto file = open_dicom_file(p);
    ASSERT_TRUE(file) << file.error().display();
    auto bytes = encode_implicit_le_dataset(**file);
    ASSERT_TRUE(bytes) << bytes.error().display();
    // The output equals the bare data set alone, so the stray group 0002 element was dropped while
    // the opened object still holds it.
    EXPECT_EQ(*bytes, implicit_dataset({}));
    EXPECT_TRUE((*file)->getDataset()->tagExists(DCM_TransferSyntaxUID));  // caller's object untouched
}

TEST(EncodeDataset, OtherSyntaxesAndFailures) {
    auto file = open_dicom_file(kData / "CT_small.dcm");
    ASSERT_TRUE(file);
    DcmDataset& ds = *(*file)->getDataset();
    auto be = encode_dataset(ds, "1.2.840.10008.1.2.2");
    ASSERT_TRUE(be) << be.error();
    // The big-endian bytes are decoded as explicit big endian and give back the same SOP Instance
    // UID.
    EXPECT_EQ(text_of(*decode(*be, EXS_BigEndianExplicit), DCM_SOPInstanceUID), text_of(ds, DCM_SOPInstanceUID));

    auto unknown = encode_dataset(ds, "1.2.3.4.5.6");
    ASSERT_FALSE(unknown);
    // The error text names the unknown UID so the caller can see which one was refused.
    EXPECT_NE(unknown.error().find("1.2.3.4.5.6"), std::string::npos);
    // Native pixel data cannot be written as JPEG without compressing, which never happens here.
    auto jpeg = encode_dataset(ds, "1.2.840.10008.1.2.4.50");
    ASSERT_FALSE(jpeg);
    // The display puts a fixed prefix before the carried text.
    EXPECT_EQ(RawDatasetEncodeError{"x"}.display(), "falha ao serializar dataset cru Elekta: x");
}

TEST(TextValue, Utf8CopyLeavesObjectAlone) {
    ASSERT_TRUE(init_dcmtk());
    DcmFileFormat ff;
    DcmDataset* ds = ff.getDataset();
    ds->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    ds->putAndInsertString(DCM_SOPClassUID, kCtImageStorage);
    ds->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4");
    ds->putAndInsertString(DCM_PatientName, "Jos\xE9 ");
    ds->putAndInsertString(DCM_StudyDescription, " \xE0 ");
    // A nested item inherits the character set of the data set.
    DcmItem* item = nullptr;
    // An item number of -2 makes DCMTK append a new item to the sequence.
    ASSERT_TRUE(ds->findOrCreateSequenceItem(DCM_ReferencedStudySequence, item, -2).good());
    item->putAndInsertString(DCM_ReferencedSOPInstanceUID, " 1.2.9 ");
    item->putAndInsertString(DCM_PatientName, "Andr\xE9");

    // The data set is declared ISO_IR 100, so byte E9 becomes C3 A9 in UTF-8. Padding is trimmed
    // from both ends, as the StudyDescription row shows.
    EXPECT_EQ(element_text_utf8(*ds, DCM_PatientName), "Jos\xC3\xA9");
    EXPECT_EQ(element_text_utf8(*ds, DCM_StudyDescription), "\xC3\xA0");
    EXPECT_EQ(element_text_utf8(*item, DCM_PatientName), "Andr\xC3\xA9");
    EXPECT_EQ(element_text(*item, DCM_ReferencedSOPInstanceUID), "1.2.9");
    EXPECT_EQ(element_text(*ds, DCM_ReferencedStudySequence), std::nullopt);  // a sequence
    EXPECT_EQ(element_text(*ds, DCM_ReferencedSOPInstanceUID), std::nullopt);  // top level only
    EXPECT_EQ(element_text(*ds, DCM_PatientName), "Jos\xE9");                  // still Latin-1

    // The bytes encoded after the reads still hold the Latin-1 form, so the UTF-8 reads worked on
    // copies and left the object unchanged.
    auto bytes = encode_implicit_le_dataset(ff);
    ASSERT_TRUE(bytes);
    EXPECT_NE(bytes->find("Jos\xE9"), std::string::npos);
    EXPECT_EQ(bytes->find("Jos\xC3\xA9"), std::string::npos);
}

TEST(TextValue, NumbersAndMultipleValues) {
    ASSERT_TRUE(init_dcmtk());
    DcmDataset ds;
    const Uint16 bits[2] = {8, 16};
    ds.putAndInsertUint16Array(DCM_BitsAllocated, bits, 2);
    ds.putAndInsertString(DCM_ImageType, "ORIGINAL \\PRIMARY\\ AXIAL");
    ds.putAndInsertString(DCM_PatientID, "");
    // Multiple numeric values are joined with a backslash in the order stored.
    EXPECT_EQ(element_text(ds, DCM_BitsAllocated), "8\\16");
    // The trailing pad of each value goes; a leading space inside the text stays.
    EXPECT_EQ(element_text(ds, DCM_ImageType), "ORIGINAL\\PRIMARY\\ AXIAL");
    // An empty value reads as nullopt, the same as an element that is missing.
    EXPECT_EQ(element_text(ds, DCM_PatientID), std::nullopt);
    EXPECT_EQ(element_text(ds, DCM_PatientName), std::nullopt);
}

TEST(FileMeta, HeaderMakesReadablePart10File) {
    TempDir dir;
    const std::string cls = kCtImageStorage;  // 25 characters: padded with a NUL
    const std::string inst = "1.2.3.4.5";
    auto header = encode_part10_header(cls, inst, "1.2.840.10008.1.2");
    ASSERT_TRUE(header) << header.error();
    ASSERT_GT(header->size(), 132u);
    // A Part 10 file starts with 128 zero bytes followed by the four bytes DICM.
    EXPECT_EQ(header->substr(0, 128), std::string(128, '\0'));
    EXPECT_EQ(header->substr(128, 4), "DICM");
    // Group length first, counting exactly the rest of the group.
    EXPECT_EQ(header->substr(132, 8), le16(0x0002) + le16(0x0000) + "UL" + le16(4));
    const std::string rest = header->substr(144);
    // The group length, at offset 140, equals the bytes after it, so the header holds nothing past
    // the meta group.
    EXPECT_EQ(header->substr(140, 4), le32(static_cast<uint32_t>(rest.size())));
    EXPECT_NE(header->find(explicit_el(0x0002, 0x0001, "OB", std::string("\0\1", 2))), std::string::npos);
    EXPECT_NE(header->find(explicit_el(0x0002, 0x0002, "UI", cls + '\0')), std::string::npos);
    EXPECT_NE(header->find(explicit_el(0x0002, 0x0003, "UI", inst + '\0')), std::string::npos);
    EXPECT_NE(header->find(explicit_el(0x0002, 0x0010, "UI", std::string("1.2.840.10008.1.2\0", 18))),
              std::string::npos);

    auto group = encode_file_meta_group(cls, inst, "1.2.840.10008.1.2");
    ASSERT_TRUE(group);
    // The bare group equals the header from offset 132, that is, without the preamble and the DICM
    // prefix.
    EXPECT_EQ(*group, header->substr(132));

    Ids ids;
    ids.sop_instance = inst;
    // Prepending the header to an implicit data set makes a file that the parser reads with the
    // header's transfer syntax.
    auto p = write_fixture(dir, "built.dcm", *header + implicit_dataset(ids));
    auto md = parse_dicom_file(p);
    ASSERT_TRUE(md) << md.error().display();
    EXPECT_EQ(md->transfer_syntax_uid, "1.2.840.10008.1.2");
    EXPECT_EQ(md->sop_instance_uid, inst);

    // A syntax DCMTK does not know is still written as given (a receiver may negotiate one).
    EXPECT_TRUE(encode_file_meta_group(cls, inst, "1.2.826.0.1.3680043.9.9999"));
    // An empty SOP class is written as a zero-length UI element, while an empty instance or an
    // empty syntax makes the call fail.
    auto no_class = encode_file_meta_group("", inst, "1.2.840.10008.1.2");
    ASSERT_TRUE(no_class) << no_class.error();
    EXPECT_NE(no_class->find(le16(0x0002) + le16(0x0002) + "UI" + le16(0)), std::string::npos);
    EXPECT_FALSE(encode_file_meta_group(cls, "", "1.2.840.10008.1.2"));
    EXPECT_FALSE(encode_file_meta_group(cls, inst, ""));
}

}  // namespace
}  // namespace dravlin::dicom

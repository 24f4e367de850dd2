/*
 * Builds the Part-10 file meta group (0002) for three UIDs and encodes it. fill_file_meta replaces
 * a DcmMetaInfo's content with the standard elements and their group length. encode_part10_header
 * makes sure DCMTK is initialised, fills a fresh group and writes it as Explicit VR Little Endian
 * through write_to_bytes, then checks that the preamble and "DICM" came with it.
 * encode_file_meta_group cuts those 132 bytes off to leave the bare group.
 */
#include "dravlin/dicom/file_meta.hpp"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "internal.hpp"

namespace dravlin::dicom {

namespace detail {

util::Result<void, std::string> fill_file_meta(DcmMetaInfo& meta, std::string_view sop_class_uid,
                                               std::string_view sop_instance_uid,
                                               std::string_view transfer_syntax_uid) {
    // An empty SOP class is written as given: the receiver keeps an instance whose request named an
    // empty class rather than refuse it on every retry.
    if (sop_instance_uid.empty())
        return util::fail(std::string("Media Storage SOP Instance UID (0002,0003) is empty"));
    if (transfer_syntax_uid.empty()) return util::fail(std::string("Transfer Syntax UID (0002,0010) is empty"));
    // Cleared first so no element of earlier content survives into the group or its computed
    // length.
    meta.clear();
    static const Uint8 version[2] = {0x00, 0x01};
    // The first failure sticks: put does nothing once c is bad, so the text returned is that of
    // the first element that could not be set.
    OFCondition c = meta.putAndInsertUint8Array(DCM_FileMetaInformationVersion, version, 2);
    auto put = [&](const DcmTagKey& tag, std::string_view v) {
        if (c.good()) c = meta.putAndInsertOFStringArray(tag, OFString(v.data(), v.size()));
    };
    put(DCM_MediaStorageSOPClassUID, sop_class_uid);
    put(DCM_MediaStorageSOPInstanceUID, sop_instance_uid);
    put(DCM_TransferSyntaxUID, transfer_syntax_uid);
    put(DCM_ImplementationClassUID, OFFIS_IMPLEMENTATION_CLASS_UID);
    put(DCM_ImplementationVersionName, OFFIS_DTK_IMPLEMENTATION_VERSION_NAME);
    if (c.good())
        c = meta.computeGroupLengthAndPadding(EGL_withGL, EPD_noChange, EXS_LittleEndianExplicit, EET_ExplicitLength);
    if (c.bad()) return util::fail(std::string(c.text()));
    return {};
}

}  // namespace detail

util::Result<std::string, std::string> encode_part10_header(std::string_view sop_class_uid,
                                                            std::string_view sop_instance_uid,
                                                            std::string_view transfer_syntax_uid) {
    if (auto init = init_dcmtk(); !init) return util::fail(init.error());
    DcmMetaInfo meta;
    if (auto r = detail::fill_file_meta(meta, sop_class_uid, sop_instance_uid, transfer_syntax_uid); !r)
        return util::fail(r.error());
    meta.transferInit();
    auto bytes = detail::write_to_bytes(
        [&](DcmOutputStream& s) { return meta.write(s, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr); });
    meta.transferEnd();
    if (!bytes) return bytes;
    // DCMTK writes the preamble and "DICM" in front of a non-empty meta group.
    if (bytes->size() < 132 || bytes->compare(128, 4, "DICM") != 0)
        return util::fail(std::string("file meta group was written without preamble"));
    return bytes;
}

util::Result<std::string, std::string> encode_file_meta_group(std::string_view sop_class_uid,
                                                              std::string_view sop_instance_uid,
                                                              std::string_view transfer_syntax_uid) {
    auto header = encode_part10_header(sop_class_uid, sop_instance_uid, transfer_syntax_uid);
    if (!header) return header;
    // For example, a 340-byte header yields the 208 bytes of the group that start at offset 132.
    return header->substr(132);
}

}  // namespace dravlin::dicom

#pragma once
// Part-10 file meta information (group 0002), built by DCMTK and written to bytes. The storage
// receiver writes received data sets as Part-10 files with it; staging builds the same group.

#include <string>
#include <string_view>

#include "dravlin/util/result.hpp"

namespace dravlin::dicom {

// The file meta group alone, Explicit VR Little Endian: (0002,0000) group length, (0002,0001)
// version 00 01, (0002,0002) Media Storage SOP Class UID, (0002,0003) Media Storage SOP Instance
// UID, (0002,0010) Transfer Syntax UID, (0002,0012) Implementation Class UID and (0002,0013)
// Implementation Version Name (DCMTK's). UIDs are padded with one NUL to even length. Fails with
// DCMTK's text (or ours) when the SOP instance or transfer syntax UID is empty or a value cannot be
// encoded; an empty SOP class UID is written as an empty element.
util::Result<std::string, std::string> encode_file_meta_group(std::string_view sop_class_uid,
                                                              std::string_view sop_instance_uid,
                                                              std::string_view transfer_syntax_uid);

// 128 zero bytes, "DICM" and the meta group above: everything of a Part-10 file before the data
// set, which follows in the named transfer syntax.
util::Result<std::string, std::string> encode_part10_header(std::string_view sop_class_uid,
                                                            std::string_view sop_instance_uid,
                                                            std::string_view transfer_syntax_uid);

}  // namespace dravlin::dicom

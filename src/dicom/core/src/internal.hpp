#pragma once
// Helpers shared by the sources of dravlin_dicom; not part of its interface.

#include <string>
#include <string_view>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include "dravlin/util/result.hpp"

namespace dravlin::dicom::detail {

// Replaces the content of `meta` by the standard file meta elements for the three UIDs, with the
// group length computed. Fails when the SOP instance or transfer syntax UID is empty or an element
// cannot be set; an empty SOP class UID is written empty.
util::Result<void, std::string> fill_file_meta(DcmMetaInfo& meta, std::string_view sop_class_uid,
                                               std::string_view sop_instance_uid,
                                               std::string_view transfer_syntax_uid);

// Runs DCMTK's write of one object into memory, growing the buffer as needed. `write` is called
// until it stops asking for more room.
template <class WriteFn>
util::Result<std::string, std::string> write_to_bytes(WriteFn&& write);

}  // namespace dravlin::dicom::detail

#include <vector>

#include <dcmtk/dcmdata/dcostrmb.h>

namespace dravlin::dicom::detail {

template <class WriteFn>
util::Result<std::string, std::string> write_to_bytes(WriteFn&& write) {
    std::string out;
    std::vector<char> buf(64 * 1024);
    DcmOutputBufferStream stream(buf.data(), static_cast<offile_off_t>(buf.size()));
    OFCondition cond;
    for (;;) {
        cond = write(stream);
        void* chunk = nullptr;
        offile_off_t len = 0;
        stream.flushBuffer(chunk, len);
        if (len > 0) out.append(static_cast<const char*>(chunk), static_cast<size_t>(len));
        if (cond != EC_StreamNotifyClient) break;
    }
    if (cond.bad()) return util::fail(std::string(cond.text()));
    return out;
}

}  // namespace dravlin::dicom::detail

#include "dravlin/dicom/parser.hpp"

namespace dravlin::dicom::detail {

// A headerless data set wrapped into a file object with the meta group built for it: Implicit VR
// Little Endian, SOP class and instance from the data set. Parse "failed to build file meta: ..."
// when either is missing.
ParseResult<DicomFile> wrap_headerless(Dataset dataset);

// The data set of a headerless file, read as Implicit VR Little Endian from `read_from` (the file,
// or a name of a descriptor open on it), values longer than DCM_MaxReadLength left in it to be
// loaded on demand: NotDicom when the bytes do not decode. `path` names the file in the log.
ParseResult<Dataset> read_headerless(const fs::path& path, const fs::path& read_from);

}  // namespace dravlin::dicom::detail

#pragma once
// Staging: DICOM instances as Part-10 files named after their SOP Instance UID, never visible
// half-written under the final name; and the bare Implicit VR Little Endian encoding of a data set.

#include <filesystem>
#include <string>
#include <string_view>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include "dravlin/dicom/parser.hpp"
#include "dravlin/util/result.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::dicom {

// Keeps only ASCII digits and full stops; the result may be empty.
using util::sanitize_uid;

// "<dir>/<sanitize_uid(uid)>.dcm", after creating the directory with its parents. A UID that
// filters to nothing is refused before the directory is touched.
ParseResult<fs::path> staging_target_path(const fs::path& staging_dir, std::string_view sop_instance_uid);

// Places the source into the staging directory through "<uid>.dcm.partial" and a rename. A Part-10
// source is copied byte for byte; a headerless data set is written as a Part-10 file in Implicit VR
// Little Endian. The source is never changed. Returns the staged file's path.
ParseResult<fs::path> stage_file(const fs::path& source, const fs::path& staging_dir);

// stage_file for a file that read_dicom_file admitted, from what that read found: the file is not
// probed or parsed again. A Part-10 file is copied byte for byte under the SOP Instance UID read; a
// headerless data set is written from the data set read, which moves out of `parsed` into the copy.
// Whatever is read from the file now (a Part-10 file's bytes, the values of a headerless data set
// that its read left in the file) is read from a descriptor opened without waiting, and only while
// it is the regular file of `parsed.stamp`, before and after: the file may have been replaced or
// rewritten since it was parsed. Otherwise nothing is staged: Io "not a regular file" or "file
// changed after it was read".
ParseResult<fs::path> stage_parsed_file(const fs::path& source, ParsedDicomFile& parsed, const fs::path& staging_dir);

struct RawDatasetEncodeError {
    std::string text;
    // "falha ao serializar dataset cru Elekta: {}"
    std::string display() const;
};

// The object's data set (never its meta group) as Implicit VR Little Endian bytes, without
// preamble, "DICM" or group 0002.
util::Result<std::string, RawDatasetEncodeError> encode_implicit_le_dataset(DcmFileFormat& file);

// The data set (group 0002 left out) encoded in the transfer syntax with the given UID, into
// memory. Fails with DCMTK's text when the syntax is unknown or the data set cannot be written in
// it (e.g. compressed pixel data into a native syntax). Nothing is compressed or decompressed.
util::Result<std::string, std::string> encode_dataset(DcmDataset& dataset, std::string_view transfer_syntax_uid);

}  // namespace dravlin::dicom

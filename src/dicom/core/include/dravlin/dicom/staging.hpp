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

// 64-bit FNV-1a (published offset basis and prime) of the bytes, as 16 lower-case hex digits.
std::string fnv1a64_hex(std::string_view bytes);

// The name (without ".dcm") of the staged file of the instance with this SOP Instance UID, for
// every staged copy: a watch-folder file's Part-10 copy and a received instance alike. A UID of
// digits and full stops only is its own name (the start-up rescan reads the UID back from it). Any
// other UID would lose characters to the file name filter, and two UIDs that differ only there
// would share one file: its filtered form ("unknown" when nothing is left) gets "_" and
// fnv1a64_hex of the UID as given, so that only the same UID meets the same name.
std::string staged_instance_stem(std::string_view sop_instance_uid);

// "<dir>/<staged_instance_stem(uid)>.dcm", after creating the directory with its parents. A UID
// that filters to nothing is refused before the directory is touched.
ParseResult<fs::path> staging_target_path(const fs::path& staging_dir, std::string_view sop_instance_uid);

// Places the source into the staging directory through "<name>.dcm.partial" and a rename that
// never replaces: the staged file's name may already be named by an instance row. Where a file has
// the name already and holds this same instance (staged before), it is kept as it is, the new copy
// is dropped and its path returned; a file there that holds anything else fails the staging (Io,
// EEXIST) and leaves the partial file. A Part-10 source is copied byte for byte; a headerless data
// set is written as a Part-10 file in Implicit VR Little Endian. The source is opened once, without
// waiting, and read only through that descriptor; what it read must still be the file's content
// when the copy is done (Io "file changed after it was read"). The source is never changed.
// Returns the staged file's path.
ParseResult<fs::path> stage_file(const fs::path& source, const fs::path& staging_dir);

// stage_file for a file that read_dicom_file admitted, from what that read found: the file is not
// opened, probed or parsed again. A Part-10 file is copied byte for byte under the SOP Instance UID
// read; a headerless data set is written from the data set read, which moves out of `parsed` into
// the copy. Whatever is read from the file now (a Part-10 file's bytes, the values of a headerless
// data set that its read left in the file) is read through the descriptor of `parsed`, and the copy
// is kept only when the file still has `parsed.stamp` once read: it may have been rewritten,
// replaced or removed since it was parsed. Otherwise nothing is staged: Io "file changed after it
// was read".
ParseResult<fs::path> stage_parsed_file(ParsedDicomFile& parsed, const fs::path& staging_dir);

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

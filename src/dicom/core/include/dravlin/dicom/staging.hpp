#pragma once
// Staging: DICOM instances as Part-10 files named after their SOP Instance UID, never visible
// half-written under the final name; and the bare Implicit VR Little Endian encoding of a data set.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include "dravlin/dicom/parser.hpp"
#include "dravlin/dicom/staged_file.hpp"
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

// Why the instance with this SOP Instance UID can have no staged name in `dir`, when it cannot:
// a name staging or the receiver gives it (the longest is the receiver's temporary name) would be
// longer than the folder's file system allows (255 bytes where it does not say). Only a UID longer
// than any valid UID (64 characters) is judged so: such a name cannot exist because of the
// instance, which is then the input's failure, never the staging folder's. The names of a valid
// UID always fit, so a folder that refuses them fails on its own side as any other.
std::optional<std::string> staged_name_refusal(const fs::path& dir, std::string_view sop_instance_uid);

// "<dir>/<staged_instance_stem(uid)>.dcm", after creating the directory with its parents. A UID
// that filters to nothing is refused before the directory is touched; one whose names cannot exist
// there (staged_name_refusal) is refused once it is made. Both are Parse errors of the input.
ParseResult<fs::path> staging_target_path(const fs::path& staging_dir, std::string_view sop_instance_uid);

// Where a staged copy went.
struct StagedPlacement {
    fs::path path;      // the file that holds the instance now
    bool kept = false;  // a file already there stands for the instance: it stays, the new copy went
};

// Gives `partial`, a copy of the instance with this SOP Instance UID already on disk, the staged
// name `target`, never in place of a file that stands for something: that file may be named by an
// instance row and read by an upload. Where a file has the name:
//  - it is replaced when `check` finds it Free (a copy nothing names any more: the instance's own
//    after its rows were purged, or another's left under an earlier naming rule);
//  - it is kept, and the new copy dropped, when it holds this same instance (a copy staged before);
//  - otherwise (another instance's file that is named or on its way, a file that holds no instance,
//    a directory, a link) the copy takes a second name of its own, the name and "_" with
//    fnv1a64_hex of the UID, judged the same way; both taken fails (Io, EEXIST).
// A file replaced as Free is told to `check` (StagedFileCheck::replaced) before the placement
// returns. Without a `check` nothing is ever Free. `partial` is gone afterwards whatever the
// outcome: placed, dropped as not needed, or removed on a failure, so a failed copy keeps no space
// (a replacement the records could not take in stays at the name). A placement that
// finds a file at a name waits for any other doing so at that name within the process, so a file
// found Free is not replaced after another placement has put a copy of its own there; placements
// at other names, and a first placement (no file at the name), wait for none. The folder is not flushed here. Failures other than EEXIST are
// `in_staging`.
ParseResult<StagedPlacement> place_staged(const fs::path& partial, const fs::path& target,
                                          std::string_view sop_instance_uid, const StagedFileCheck& check);

// Whether the file at `target` stands for the instance with this SOP Instance UID, as place_staged
// would find: it holds that instance and `check` does not find it Free. False when nothing is
// there. Lets a caller drop a copy before it spends a flush on it.
ParseResult<bool> staged_file_stands(const fs::path& target, std::string_view sop_instance_uid,
                                     const StagedFileCheck& check);

// Places the source into the staging directory through "<name>.dcm.partial" and place_staged. A
// Part-10 source is copied byte for byte; a headerless data set is written as a Part-10 file in
// Implicit VR Little Endian. The source is opened once, without waiting, and read only through
// that descriptor; what it read must still be the file's content when the copy is done (Io "file
// changed after it was read"). The source is never changed. A failure to make, write, flush or
// place the copy is `in_staging`; one of the source is not. A failure leaves no partial file.
// Returns the staged file's path.
ParseResult<fs::path> stage_file(const fs::path& source, const fs::path& staging_dir,
                                 const StagedFileCheck& check = {});

// stage_file for a file that read_dicom_file admitted, from what that read found: the file is not
// opened, probed or parsed again. A Part-10 file is copied byte for byte under the SOP Instance UID
// read; a headerless data set is written from the data set read, which moves out of `parsed` into
// the copy. Whatever is read from the file now (a Part-10 file's bytes, the values of a headerless
// data set that its read left in the file) is read through the descriptor of `parsed`, and the copy
// is kept only when the file still has `parsed.stamp` once read: it may have been rewritten,
// replaced or removed since it was parsed. Otherwise nothing is staged: Io "file changed after it
// was read", or "file changed while it was read" where a value loaded now is not as it was judged,
// both of cause Read, as has a failed read of the file.
ParseResult<fs::path> stage_parsed_file(ParsedDicomFile& parsed, const fs::path& staging_dir,
                                        const StagedFileCheck& check = {});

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

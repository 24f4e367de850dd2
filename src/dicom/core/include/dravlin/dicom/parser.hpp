#pragma once
// Reading DICOM files: Part-10 files and headerless data sets (always Implicit VR Little Endian),
// the identifying tags of an instance, and the whole object for further work. Every read takes
// what DCMTK will hold of the file from the service's read budget (read_memory.hpp) before DCMTK
// reads, waiting as its ReadWait says, and what it returns holds that room until it is let go.
// Logs under the target "dravlin_dicom::parser".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "dravlin/dicom/read_memory.hpp"
#include "dravlin/dicom/uids.hpp"
#include "dravlin/util/error.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::dicom {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "dravlin_dicom::parser";

// The identifying tags of one instance. Every text is cleaned (see text_value.hpp) and UTF-8:
// never empty, no white space at either end.
struct DicomMetadata {
    std::string sop_instance_uid;
    std::string series_instance_uid;
    std::string study_instance_uid;
    std::optional<std::string> modality;
    std::optional<std::string> series_description;
    std::optional<std::string> study_date;
    std::optional<std::string> transfer_syntax_uid;
    std::optional<std::string> sop_class_uid;
    std::optional<std::string> patient_name;
    std::optional<std::string> patient_id;

    bool operator==(const DicomMetadata&) const = default;
};

// The error of DICOM reading and staging.
struct ParseError {
    enum class Kind : uint8_t { ReadFailed, NotDicom, MissingTag, Parse, Io };
    // Whose the failure is, the one thing every caller decides by: what a peer is answered,
    // whether the file is tried again, what is recorded. Only `File` is a verdict on the file.
    enum class Cause : uint8_t {
        // What the file holds is no data set the service takes, or no file the reader may read
        // stands at its path.
        File,
        // Reading the file failed (an error of its disk or its mount), or the file changed while it
        // was read (still being written, or written over): a later read may take it whole.
        Read,
        // No room in the service's read memory (read_memory.hpp) came within the read's wait, or
        // the process ran out of memory reading it: a later read may take it.
        NoRoom,
        // The read's stop came first.
        Stopped,
    };
    Kind kind = Kind::NotDicom;
    std::string text;   // ReadFailed, MissingTag (the keyword), Parse
    util::IoError io;   // Io
    Cause cause = Cause::File;  // Read, NoRoom and Stopped are Io
    // Staging only: the failure is of the place the copy goes (the staging folder, its disk, the
    // caller's records of what is staged there), not of the file copied, which may stage once
    // that place works again.
    bool in_staging = false;
    // Cause File, Parse: the read would fit the whole read budget alone, but not with the copies
    // its caller makes beside the object (the text names how much). Final for that caller (its
    // copies never take less, and no later read finds more room than the whole budget), though a
    // caller that makes fewer may read the file.
    bool too_large = false;

    static ParseError read_failed(std::string t) { return {Kind::ReadFailed, std::move(t), {}}; }
    static ParseError not_dicom() { return {Kind::NotDicom, {}, {}}; }
    static ParseError missing_tag(std::string keyword) { return {Kind::MissingTag, std::move(keyword), {}}; }
    static ParseError parse(std::string t) { return {Kind::Parse, std::move(t), {}}; }
    static ParseError io_error(util::IoError e) { return {Kind::Io, {}, std::move(e)}; }
    // A read of the file that failed with `e`.
    static ParseError unreadable(util::IoError e) { return {Kind::Io, {}, std::move(e), Cause::Read}; }
    // "file changed while it was read" (ESTALE): the bytes read differ from those read before, or
    // the file is no longer as it was opened.
    static ParseError changed_while_read();
    // No room for the read, `e` saying why.
    static ParseError no_room(util::IoError e) { return {Kind::Io, {}, std::move(e), Cause::NoRoom}; }
    // The read's stop came first, `e` saying while it did what.
    static ParseError stopped(util::IoError e) { return {Kind::Io, {}, std::move(e), Cause::Stopped}; }

    bool is_interrupted() const { return cause == Cause::Stopped; }
    // Nothing the file holds is at fault: such a file is tried again, never dropped or settled on
    // this outcome.
    bool not_the_files_fault() const { return cause != Cause::File; }

    // "Failed to read DICOM file: {}", "Not a valid DICOM file", "Missing required tag: {}",
    // "DICOM parse error: {}", "IO error: {}".
    std::string display() const;
};

template <class T>
using ParseResult = util::Result<T, ParseError>;

// Deletes what a read made, then gives the memory the read took back to the read budget.
template <class T>
struct LeasedDelete {
    runtime::MemoryLease lease;
    // Of the lease, what was taken for copies the caller makes (WholeRead), until take_copy_room.
    uint64_t copies = 0;
    void operator()(T* object) {
        delete object;
        lease.release();
    }
};
using DicomFile = std::unique_ptr<DcmFileFormat, LeasedDelete<DcmFileFormat>>;
using Dataset = std::unique_ptr<DcmDataset, LeasedDelete<DcmDataset>>;

// `bytes` of the read budget for work that holds outside data in memory, waiting as `wait` says;
// for a taker that holds none yet (one that does asks for all it needs at once: a copy of what a
// read made is reserved with the read, WholeRead). `what` names it in a refusal: Parse, "<what>
// that would take M MiB, more than the N MiB the service's reads share", when they are more than
// the whole budget (the input's size is at fault); Io of cause NoRoom ("no room in the N MiB the
// service's reads share came within 30s") when no room came in time, or Stopped when the stop came
// first.
ParseResult<runtime::MemoryLease> take_read_memory(uint64_t bytes, std::string_view what, const ReadWait& wait = {});

// What a caller of open_dicom_file holds beside the object, and how the file may begin.
struct WholeRead {
    // Encoded copies of the data set the caller makes while it holds the object (one to send it;
    // one to write it and one of what a folder holds under its name, to compare): their room is
    // taken with the object's in one request, at what the walk counts for a copy, and handed to
    // them by take_copy_room. A read that fits the whole budget alone but not with them is refused
    // with `too_large`.
    unsigned encoded_copies = 0;
    // A file that begins with "DICM" (a Part-10 file written without its preamble) is read as one
    // behind a preamble of zero bytes.
    bool preamble_optional = false;
};

// The room of copies of `file`'s data set that take `bytes`, out of what its read took for them
// (WholeRead::encoded_copies), held apart from the object from here on (a copy outlives it); the
// rest of that room is given back. Room it lacks beyond that is taken at once when it is free, or
// the answer is Io of cause NoRoom (Parse when it alone is more than the whole budget): the holder
// of the object never waits for more.
ParseResult<runtime::MemoryLease> take_copy_room(DicomFile& file, uint64_t bytes, std::string_view what);

// What a look at the start of a file found.
enum class Part10Preamble : uint8_t {
    // At least 132 bytes long, and bytes 128..131 are "DICM".
    Present,
    // Shorter, other bytes there, or no regular file at the path (nothing, a folder, a FIFO...).
    Absent,
    // Its stat, open or read failed (its disk or share failing, a refused permission, this process
    // out of descriptors...): no verdict on the file, and a later look may find it.
    Unread,
};
struct Part10PreambleCheck {
    Part10Preamble found = Part10Preamble::Absent;
    util::IoError error;  // Unread: why
};
Part10PreambleCheck check_part10_preamble(const fs::path& path);

// The identifying tags of a Part-10 file (read up to, not including, the pixel data) or of a
// headerless data set. A damaged Part-10 file is a Parse error and is never re-read as a
// headerless data set; a headerless file without the three UIDs is NotDicom. The file is judged
// whole before DCMTK reads it (what lies past the pixel data included), so it refuses what
// read_dicom_file refuses but for a data set cut off inside an element past those tags.
// A file that could not be read, or changed while it was read, is Io of cause Read, whatever DCMTK
// made of the bytes it got; whatever DCMTK's read throws is an outcome too (the file's fault, or
// no room for a want of memory), never an exception of the caller's.
ParseResult<DicomMetadata> parse_dicom_file(const fs::path& path, const ReadWait& wait = {});

namespace detail {
class FileReads;
}  // namespace detail

// A descriptor shared by what reads through it (a data set's values left in their file included).
using SharedFd = std::shared_ptr<const util::UniqueFd>;

// What read_dicom_file found in a file, kept so that staging it need not open, probe or read it
// again: the metadata, whether the file has the Part-10 header (its transfer syntax is the
// metadata's), the data set of a headerless file as it was read, values too long to load at once
// still left in the file, the descriptor the file was opened and read through, and the stamp of the
// file as opened, which the file must still have once staging has read it through that descriptor.
struct ParsedDicomFile {
    DicomMetadata metadata;
    bool part10 = false;
    Dataset headerless;  // null for a Part-10 file
    util::FileStamp stamp;
    SharedFd file;  // null once released; a headerless data set keeps its own share
    // What the reads of the file saw, which the loads of values left in it are checked against.
    std::shared_ptr<detail::FileReads> reads;
};

// The rule ingest admits a file by, keeping what it read: parse_whole_dicom_file. The file
// validator admits a watch-folder file by it and the storage receiver checks each received data set
// by it before it answers success, so the same bytes get the same verdict through either door. The
// path is opened once, without waiting (a FIFO or a device is refused by its type once open), and
// everything read of the file, DCMTK's reads included, goes through that one descriptor.
ParseResult<ParsedDicomFile> read_dicom_file(const fs::path& path, const ReadWait& wait = {});

// parse_dicom_file, and the data set of a Part-10 file must also hold every byte its elements
// declare, which that read does not see past the pixel data: the element it stops at is measured
// against the bytes that follow it (the pixel data is never loaded), and anything after it is read
// with long values skipped. A data set cut off inside an element is a Parse error naming it (a file
// still being written, whose stamp changed meanwhile, is Io of cause Read instead). For
// files that must be whole before anyone is told they are kept. A deflated data set, whose values
// cannot be skipped without inflating them, is measured by the walk as it inflates: one whose
// stream ends before its data set does (inside an element) is refused the same way.
ParseResult<DicomMetadata> parse_whole_dicom_file(const fs::path& path, const ReadWait& wait = {});

// The whole object, pixel data included. A headerless data set comes back with a file meta group
// built for it (Implicit VR Little Endian, SOP class and instance from the data set). Its values are
// all loaded, and a file that no longer has the stamp it was opened with once they are is Io of
// cause Read ("file changed after it was read"): the object holds the file as it was judged. The
// room it holds, taken in one request, includes what `how` asks for beside it.
ParseResult<DicomFile> open_dicom_file(const fs::path& path, const ReadWait& wait = {}, const WholeRead& how = {});

// A bare data set read as Implicit VR Little Endian, the whole file.
ParseResult<Dataset> open_headerless(const fs::path& path, const ReadWait& wait = {});

// The cleaned UTF-8 text of a top-level element; MissingTag with the keyword when it is absent.
ParseResult<std::string> required_string(DcmItem& dataset, uint16_t group, uint16_t element,
                                         std::string_view keyword);
std::optional<std::string> optional_string(DcmItem& dataset, uint16_t group, uint16_t element);

// The record built from a data set; transfer_syntax_uid is taken as given.
ParseResult<DicomMetadata> extract_metadata(DcmItem& dataset, std::optional<std::string> transfer_syntax_uid);

// For tests: called, when set, with the path of every file that reading or staging opens, once the
// open is checked and before anything is read, so that a test can replace what stands at the path
// at that moment. Empty: none.
void set_file_opened_hook(std::function<void(const fs::path&)> hook);

// For tests: called, when set, with the path of every file the header walk has judged, before
// DCMTK reads it, so that a test can write into the file between the two. Empty: none.
void set_file_judged_hook(std::function<void(const fs::path&)> hook);

// For tests: called, when set, before every read of a file's blocks by the walk and by DCMTK's
// stream, with the offset read from; an error number it returns fails that read as the system's
// would. Empty: none.
void set_block_read_fault(std::function<int(uint64_t offset)> fault);

}  // namespace dravlin::dicom

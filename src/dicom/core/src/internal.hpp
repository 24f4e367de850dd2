#pragma once
// Helpers shared by the sources of dravlin_dicom; not part of its interface.

#include <cstddef>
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

// Runs DCMTK's write of one object into memory, growing the buffer as needed (from `expected` bytes,
// when the caller knows how many are coming). `write` is called until it stops asking for more room.
template <class WriteFn>
util::Result<std::string, std::string> write_to_bytes(WriteFn&& write, size_t expected = 0);

}  // namespace dravlin::dicom::detail

#include <vector>

#include <dcmtk/dcmdata/dcostrmb.h>

namespace dravlin::dicom::detail {

template <class WriteFn>
util::Result<std::string, std::string> write_to_bytes(WriteFn&& write, size_t expected) {
    std::string out;
    out.reserve(expected);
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

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <dcmtk/dcmdata/dcistrma.h>

#include "dravlin/dicom/detail/element_header.hpp"
#include "dravlin/dicom/parser.hpp"
#include "read_cost.hpp"

namespace dravlin::dicom::detail {

// A headerless data set wrapped into a file object with the meta group built for it: Implicit VR
// Little Endian, SOP class and instance from the data set. Parse "failed to build file meta: ..."
// when either is missing.
ParseResult<DicomFile> wrap_headerless(Dataset dataset);

// Sequences within sequences the header walk lets DCMTK read; real data sets go a few levels deep,
// and DCMTK's read of this many takes a few dozen kilobytes of stack.
inline constexpr size_t kMaxSequenceNesting = 64;

// Files are read in blocks of this size from offsets that are multiples of it, by the walk and by
// DCMTK's stream alike, so that both cut a file into the same blocks whatever they ask for. Small,
// as each block the walk reads is digested twice (see FileReads): the element headers of a CT's
// data set lie in two or three of them.
inline constexpr uint64_t kFileBlockSize = 4 * 1024;
// How many reads in a row a signal may cut short before the read is taken as failed (EINTR).
inline constexpr unsigned kMaxInterruptedReads = 64;

// What the reads of one opened file came to, shared by all of them (the walk's, DCMTK's stream's,
// and the streams DCMTK makes later to load values it left in the file): the SHA-256 digest of each
// block the walk judged, against which each block DCMTK is handed is checked, and the first read
// that failed. So DCMTK parses exactly the bytes the walk judged: a file written between the two
// reads, or between the walk's own reads of a block, fails as changed, never reaching DCMTK's parse
// with bytes nobody looked at. Blocks the walk never read hold only the values it skipped, which
// DCMTK takes as they come.
class FileReads {
public:
    // The walk read block `index` as `bytes`; a block it read before with other bytes fails the
    // file as changed.
    void judged(uint64_t index, std::string_view bytes);
    // Whether block `index`, read now as `bytes`, is as the walk judged it (or is one it never
    // read); when it is not, the file fails as changed.
    bool as_judged(uint64_t index, std::string_view bytes);
    // Notes a failed read; the first is kept.
    void failed(ParseError error);
    std::optional<ParseError> failure() const;

private:
    using Digest = std::array<unsigned char, 32>;
    static Digest digest_of(std::string_view bytes);

    mutable std::mutex mutex_;
    std::unordered_map<uint64_t, Digest> digests_;
    std::optional<ParseError> failure_;
};

// A file opened once for reading and found to be a regular file, with its stamp as opened: every
// read of it, DCMTK's included, goes through this descriptor, and notes what it saw in `reads`.
struct OpenedFile {
    SharedFd fd;
    util::FileStamp stamp;
    std::shared_ptr<FileReads> reads = std::make_shared<FileReads>();
    fs::path path;  // as opened, for the tests' hooks
    // Zero bytes read before the file's own: the preamble of a Part-10 file written without one.
    // Every offset below counts them (the file's own bytes begin here).
    uint64_t preamble = 0;

    // The bytes read, the preamble's included.
    uint64_t size() const { return stamp.size + preamble; }
};

// Reads `count` blocks of the file from block `first` into `out` (which has room for them), cut
// at the file's size as opened (its preamble's zero bytes first, if it is read behind one): the
// bytes read, fewer at the end of that size. Nothing when a read failed, or the file ended before
// that size (it changed): noted in the file's reads.
std::optional<size_t> read_blocks(const OpenedFile& file, uint64_t first, size_t count, char* out);

// What a read of the file comes to: a failed read, or the file found changed, whatever DCMTK made
// of the bytes it got; a failure of another kind (but a stop) when the file no longer has the stamp
// it was opened with is the file changing while it was read too (still being written, say).
ParseError read_outcome(const OpenedFile& file, ParseError error);
// An exception out of a read of the file: DCMTK throws out of its read of some malformed values
// (3.6.7 out of its check of a directory record's type), which is the file's fault; a want of
// memory is ours.
ParseError thrown_out_of_read();
// `read` of the file, run, as read_outcome says. Nothing it throws leaves it.
template <class Read>
auto as_read(const OpenedFile& file, Read&& read) -> decltype(read()) {
    using Result = decltype(read());
    auto result = [&]() -> Result {
        try {
            return read();
        } catch (...) {
            return util::fail(thrown_out_of_read());
        }
    }();
    if (!result) return util::fail(read_outcome(file, std::move(result).error()));
    if (auto failed = file.reads->failure()) return util::fail(std::move(*failed));
    return result;
}

// After reading from the file: it still has the stamp it was opened with, so nothing was written
// to it (and it was not renamed over or removed) while it was read. Otherwise Io of cause Read,
// "file changed after it was read" (ESTALE).
ParseResult<void> still_as_read(const OpenedFile& file);

// Calls the tests' hook, if any, for a file the walk has judged.
void file_judged(const OpenedFile& file);

// Opens `path` for reading, non-blocking (a FIFO or a device put there is never waited on), with
// `extra_flags` (O_NOFOLLOW, say), and keeps it only when it is a regular file: Io with the open's
// error, EISDIR for a directory, "not a regular file" for anything else. Of cause File only when
// what stands at the path is at fault (nothing, a link, no regular file: util::is_the_files_own_error
// and its type); an open or a stat that failed otherwise is of cause Read.
ParseResult<OpenedFile> open_regular(const fs::path& path, int extra_flags = 0);

// A DCMTK input stream over the file from `offset` to `end` (at most its size as opened). A value
// that a read leaves in the file is loaded later through the same descriptor.
std::unique_ptr<DcmInputStream> file_stream(const OpenedFile& file, offile_off_t offset, uint64_t end);

// Whether the file has the Part-10 preamble: at least 132 bytes, "DICM" at byte 128.
bool has_part10_marker(const OpenedFile& file);

// A Part-10 file ("DICM" and the meta group required) read up to, not including, the pixel data:
// Parse with DCMTK's text when it cannot be read, or with the reason its elements are no data set's.
ParseResult<DicomFile> read_part10_head(const OpenedFile& file);
// The identifying tags of such a file.
ParseResult<DicomMetadata> read_part10_metadata(const OpenedFile& file);

// What a walk over a file's elements, judged from their headers alone, says of it: the bound DCMTK's
// read of it would go past (sequences nested too deep, too many elements and items to hold or to
// read, elements too far out of order), or where that read is to end. The values are skipped by
// their lengths, never read, so this costs a few reads for a data set however large its values.
// Nothing of the dictionary decides what is counted: where only the dictionary tells how DCMTK
// reads the bytes (Implicit VR), every way they can be read is counted. What DCMTK's read would
// fail on is left to it: it fails there as before, having gone no deeper than the walk saw.
struct ElementsJudged {
    std::optional<std::string> refused;
    // The file's size as opened; or, when zero bytes follow elements of the data set's own to the
    // end of the file (past 64 KiB of them, and no more than 64 MiB written out: holes cost
    // nothing), a little past where they begin: DCMTK's read to there ends as its read of them all
    // did (the first of them read as an empty element, the others dropped as its repeats), without
    // going through gigabytes of them.
    uint64_t read_end = 0;
    // Refused: the bound was passed in a reading of the bytes that DCMTK takes only if its
    // dictionary says so (a value read as a sequence that may be none).
    bool guessed = false;
    // Refused: not a bound but a file meta group the walk does not follow (one holding a sequence,
    // or a group length of another VR or size), which no writer makes.
    bool not_followed = false;
    // Not refused: what DCMTK's read to `read_end` costs.
    ReadCost cost;
    // The data set was walked as it inflates: the bytes DCMTK parses are not the file's, nor bounded
    // by its size, and positions in `refused` are in the inflated stream.
    bool deflated = false;
    // Deflated: why its stream ends before its data set does, which a read that must be whole
    // refuses as a plain file cut short: the inflated bytes end inside an element ("data set ends
    // inside element (gggg,eeee): N bytes declared, M present"), or the stream breaks off before
    // its own end.
    std::optional<std::string> cut = std::nullopt;
};

// The elements from `start` in the file, encoded as `encoding`. With `stops_at_pixel_data`, the
// walk ends where a read up to the pixel data ends (its first top-level element at or after it).
ElementsJudged judge_elements(const OpenedFile& file, uint64_t start, ElementEncoding encoding,
                              bool stops_at_pixel_data);
// The same for a Part-10 file: its meta group walked as DCMTK reads it (in the encoding DCMTK tells
// from its first bytes, big endian included; with a group length, whatever the groups of its
// elements, to the first element boundary at or past where that length says; without one, the
// elements of group 0002), then its data set in the transfer syntax the meta group names, inflated
// as DCMTK inflates it when deflated; up to the pixel data, unless `stops_at_pixel_data` is false
// (a read of the whole file).
ElementsJudged judge_part10_elements(const OpenedFile& file);
ElementsJudged judge_part10_elements(const OpenedFile& file, bool stops_at_pixel_data);

// The data set of a headerless file, read as Implicit VR Little Endian, values longer than
// DCM_MaxReadLength left in the file to be loaded on demand: NotDicom when the bytes do not decode
// or their elements are no data set's. `path` names the file in the log.
// Its elements' room is taken from the read budget as `wait` says, with `every_value` for values
// left in the file too (the caller loads them all) and `encoded_copies` copies the caller makes,
// and held by the data set.
ParseResult<Dataset> read_headerless(const fs::path& path, const OpenedFile& file, const ReadWait& wait = {},
                                     bool every_value = false, unsigned encoded_copies = 0);

// read_dicom_file on an opened file; with `whole`, a Part-10 data set must also hold every byte its
// elements declare (parse_whole_dicom_file).
ParseResult<ParsedDicomFile> parse_opened(const fs::path& path, const OpenedFile& file, bool whole,
                                          const ReadWait& wait = {});

}  // namespace dravlin::dicom::detail

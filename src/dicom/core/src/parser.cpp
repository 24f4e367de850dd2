#include "dravlin/dicom/parser.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/dicom/detail/element_header.hpp"
#include "dravlin/dicom/text_value.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"
#include "dravlin/util/time.hpp"
#include "internal.hpp"

namespace dravlin::dicom {
namespace {

constexpr size_t kPart10ProbeLen = 132;
// The longest value of an element the record is read from: far past any real one (a UID holds at
// most 64 characters, a name a few hundred bytes).
constexpr uint32_t kMaxIdentifyingValue = 64 * 1024;
constexpr off_t kDicmAt = 128;

// Whether nothing stands at `path` any more: its attributes are not there to read. A stat that
// fails otherwise (its share failing, say) says nothing of the file.
bool path_gone(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::mutex g_hook_mutex;
std::shared_ptr<const std::function<void(const fs::path&)>> g_file_opened_hook;

void file_opened(const fs::path& path) {
    std::shared_ptr<const std::function<void(const fs::path&)>> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_file_opened_hook;
    }
    if (hook) (*hook)(path);
}

ParseError file_not_found(const fs::path& path) {
    return ParseError::read_failed("File not found: " + util::path_text(path));
}

util::Result<void, std::string> ensure_dcmtk() { return init_dcmtk(); }

std::string mib_text(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// A read's room is one lease, asked for once: the walk's room first (it is what most files need in
// all), then what the walk counted for DCMTK's read and the caller's copies, into which the walk's
// room turns, so a read holding room never waits for more.

// The walk's judgement of a file, its own memory taken from the read budget into `room` meanwhile.
template <class Judge>
ParseResult<detail::ElementsJudged> judged_within(runtime::MemoryLease& room, const ReadWait& wait, Judge&& judge) {
    auto walk = take_read_memory(detail::kWalkMemory, "the walk of a file's elements", wait);
    if (!walk) return util::fail(std::move(walk).error());
    room = std::move(*walk);
    // The walk of a usual file holds some kilobytes of its room: a trim after each walk would cost
    // every file a round of the allocator's pages given back and faulted in again.
    room.keep_freed_memory();
    return judge();
}

ParseError too_large(std::string_view what, uint64_t bytes, uint64_t total) {
    return ParseError::parse(std::string(what) + " that would take " + mib_text(bytes) + ", more than the " +
                             mib_text(total) + " the service's reads share");
}

// `room` made `bytes` in all for `what`: what it holds beyond them given back; what it lacks taken
// at once when it is free and nobody waits for room before it, or else all of it given back and
// asked for again as one request, waited for as `wait` says.
ParseResult<void> resize_room(runtime::MemoryLease& room, uint64_t bytes, std::string_view what,
                              const ReadWait& wait) {
    if (bytes > room.bytes()) {
        const auto budget = read_memory_budget();
        const auto grown = budget->grow(room, bytes - room.bytes());
        if (grown == runtime::BudgetRefusal::TooLarge) return util::fail(too_large(what, bytes, budget->total()));
        if (grown != runtime::BudgetRefusal::None) {
            room.release();
            auto whole = take_read_memory(bytes, what, wait);
            if (!whole) return util::fail(std::move(whole).error());
            room = std::move(*whole);
        }
    }
    room.shrink_to(bytes);
    // What DCMTK's read holds is used, unlike the walk's worst case: given back, a large one trims.
    room.keep_freed_memory(false);
    return {};
}

// What a read of a judged file takes its room for, named in a refusal.
std::string room_text(bool every_value, unsigned encoded_copies) {
    std::string text = every_value ? "elements and items with every value" : "elements and items";
    if (encoded_copies == 1) text += " and an encoded copy";
    if (encoded_copies > 1) text += " and " + std::to_string(encoded_copies) + " encoded copies";
    return text;
}

// `room` made what DCMTK's read of a judged file holds (its elements and items and the values it
// loads as it reads, and with `every_value` those it leaves in the file too: an object that must
// not depend on its file loads them all) with `encoded_copies` copies of the data set beside it.
ParseResult<void> read_room(runtime::MemoryLease& room, const detail::ElementsJudged& judged, bool every_value,
                            unsigned encoded_copies, const ReadWait& wait) {
    const uint64_t total = read_memory_budget()->total();
    const uint64_t alone = judged.cost.room(every_value, 0);
    if (alone > total) return util::fail(too_large(room_text(every_value, 0), alone, total));
    const uint64_t bytes = judged.cost.room(every_value, encoded_copies);
    if (bytes > total) {
        ParseError error = too_large(room_text(every_value, encoded_copies), bytes, total);
        error.too_large = true;
        return util::fail(std::move(error));
    }
    return resize_room(room, bytes, room_text(every_value, encoded_copies), wait);
}

std::string_view trim_uid_padding(std::string_view s) {
    while (!s.empty()) {
        if (s.back() == '\0') {
            s.remove_suffix(1);
            continue;
        }
        std::string_view t = util::trim_ws_end(s);
        if (t.size() == s.size()) break;
        s = t;
    }
    return s;
}

// The Transfer Syntax UID of a loaded Part-10 file: the meta group's, without trailing padding;
// DCMTK's name for the syntax it decoded with when the meta group has none.
std::string part10_transfer_syntax(DcmFileFormat& file) {
    OFString ts;
    if (file.getMetaInfo()->findAndGetOFStringArray(DCM_TransferSyntaxUID, ts, OFFalse).good()) {
        std::string_view v = trim_uid_padding(std::string_view(ts.c_str(), ts.length()));
        if (!v.empty()) return std::string(v);
    }
    return DcmXfer(file.getDataset()->getOriginalXfer()).getXferID();
}

// Where a read of a Part-10 file ended: the file offset after the last bytes it took, and how many
// bytes of the file follow.
struct ReadEnd {
    offile_off_t at = 0;
    offile_off_t left = 0;
};

// The read ingest admits a Part-10 file by: "DICM" and the meta group required, and the root data
// set read up to, not including, the first element at or after the pixel data (DCMTK has then
// taken that element's header and nothing of its value), and no further than `read_end`. `end`,
// when given, gets where it ended.
OFCondition load_part10_until_pixel_data(const detail::OpenedFile& file, uint64_t read_end, DcmFileFormat& ff,
                                         ReadEnd* end) {
    const auto stream = detail::file_stream(file, 0, read_end);
    if (stream->status().bad()) return stream->status();
    ff.setReadMode(ERM_fileOnly);
    ff.transferInit();
    OFCondition cond = ff.readUntilTag(*stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength, DCM_PixelData);
    ff.transferEnd();
    if (end != nullptr) *end = ReadEnd{stream->tell(), stream->avail()};
    return cond;
}

// Its elements are looked at before DCMTK reads them one by one: the whole file, what lies past the
// pixel data included, whether DCMTK is to read that far or not, so a file gets one verdict
// whatever reads it. Where DCMTK's read is to end and what it costs; Parse with the reason its
// elements are no data set's, or the failure of a read of the file.
ParseResult<detail::ElementsJudged> judge_part10(const detail::OpenedFile& file, runtime::MemoryLease& room,
                                                const ReadWait& wait) {
    auto judged = judged_within(room, wait,
                                [&] { return detail::judge_part10_elements(file, /*stops_at_pixel_data=*/false); });
    if (!judged) return util::fail(std::move(judged).error());
    if (auto failed = file.reads->failure()) return util::fail(std::move(*failed));
    if (judged->refused) return util::fail(ParseError::parse(*judged->refused));
    return judged;
}

// The whole of a Part-10 file ("DICM" and the meta group required) as `judged`, values longer than
// DCM_MaxReadLength left in the file, into `ff`, which holds the room taken for what its caller
// loads of it: Parse with DCMTK's text when it cannot be read.
ParseResult<void> load_part10(const detail::OpenedFile& file, const detail::ElementsJudged& judged, DicomFile& ff) {
    const auto stream = detail::file_stream(file, 0, judged.read_end);
    if (stream->status().bad()) return util::fail(ParseError::parse(stream->status().text()));
    ff->setReadMode(ERM_fileOnly);
    ff->transferInit();
    OFCondition cond = ff->read(*stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
    ff->transferEnd();
    if (cond.bad()) return util::fail(ParseError::parse(cond.text()));
    return {};
}

// The header of the element a stopped read ended in, found in the bytes just before the stop.
struct StopElement {
    offile_off_t header_at = 0;
    detail::ElementHeader header;
};

bool at_or_after_pixel_data(const detail::ElementHeader& h) {
    return h.group > 0x7FE0 || (h.group == 0x7FE0 && h.element >= 0x0010);
}

// `tail` holds the bytes of the file just before the stop (up to 12). The element the read stopped
// at has its tag at or after the pixel data's and its header ends exactly at the stop; nothing
// when no such header is there (the read went to the end of the file).
std::optional<StopElement> element_stopped_at(std::string_view tail, offile_off_t at, const DcmXfer& xfer) {
    const detail::ElementEncoding encoding{xfer.isExplicitVR(), xfer.isBigEndian()};
    // A header of exactly `size` bytes ending at the stop; a long one has its reserved bytes zero.
    auto ending_at_stop = [&](size_t size) -> std::optional<StopElement> {
        if (tail.size() < size) return std::nullopt;
        const std::string_view bytes = tail.substr(tail.size() - size);
        const auto header = detail::read_element_header(bytes, encoding);
        if (!header || header->size != size || !at_or_after_pixel_data(*header)) return std::nullopt;
        if (size == detail::kLongElementHeaderSize && (bytes[6] != 0 || bytes[7] != 0)) return std::nullopt;
        return StopElement{at - static_cast<offile_off_t>(size), *header};
    };
    if (auto long_header = ending_at_stop(detail::kLongElementHeaderSize)) return long_header;
    return ending_at_stop(detail::kElementHeaderSize);
}

std::string tag_text(const detail::ElementHeader& h) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "(%04X,%04X)", h.group, h.element);
    return buf;
}

// After a read that stopped before the pixel data: whether the rest of the file, `judged` with the
// rest, holds every byte its elements declare; `room` is the room of that read, which the reads
// here take over (they hold no more: long values stay in the file). The element the read stopped
// at is measured against the bytes that follow its header; only when more elements follow it, or
// its length is undefined, are they read, with every value longer than DCM_MaxReadLength skipped
// by its length, never loaded.
ParseResult<void> check_rest_is_whole(const detail::OpenedFile& file, const detail::ElementsJudged& judged,
                                      const DcmXfer& xfer, const ReadEnd& end, runtime::MemoryLease room) {
    // A deflated data set cannot be measured here: positions in the inflated stream are no file
    // offsets, and its values cannot be skipped without inflating them (a forged length would then
    // be allocated). The walk measured it as it inflated.
    if (xfer.getStreamCompression() != ESC_none) {
        if (judged.cut) return util::fail(ParseError::parse(*judged.cut));
        return {};
    }
    // The header just read, read again as DCMTK read it: checked against the walk's judgement.
    char tail[detail::kLongElementHeaderSize];
    const size_t n = static_cast<size_t>(std::min<offile_off_t>(end.at, detail::kLongElementHeaderSize));
    const auto tail_stream = detail::file_stream(file, end.at - static_cast<offile_off_t>(n), end.at);
    if (static_cast<size_t>(tail_stream->read(tail, static_cast<offile_off_t>(n))) != n)
        return util::fail(file.reads->failure().value_or(ParseError::changed_while_read()));
    const auto stopped = element_stopped_at(std::string_view(tail, n), end.at, xfer);
    if (!stopped) {
        // The read went through every element; bytes it left are no element.
        if (end.left != 0) return util::fail(ParseError::parse("data set ends inside an element"));
        return {};
    }
    const std::string tag = tag_text(stopped->header);
    const uint32_t length = stopped->header.value_length;
    if (length != detail::kUndefinedLength) {
        if (length == static_cast<uint64_t>(end.left)) return {};
        if (length > static_cast<uint64_t>(end.left)) {
            // A header that ends the file may also be the last bytes of a value the read took
            // whole, in a data set without pixel data: only a read of the whole tells them apart.
            if (end.left == 0) {
                DicomFile whole(new DcmFileFormat, LeasedDelete<DcmFileFormat>{std::move(room)});
                auto loaded = load_part10(file, judged, whole);
                if (loaded) return {};
                if (loaded.error().kind == ParseError::Kind::Io) return util::fail(std::move(loaded).error());
            }
            return util::fail(ParseError::parse("data set ends inside element " + tag + ": " +
                                                std::to_string(length) + " bytes declared, " +
                                                std::to_string(end.left) + " present"));
        }
    }
    // More elements follow, or the element's length is undefined: DCMTK reads them from its header on,
    // as the walk of the whole file judged them, no further than where zero bytes to the end of the
    // file begin. What the walk counted of the whole file is room enough for the rest of it.
    const auto stream = detail::file_stream(file, stopped->header_at, judged.read_end);
    DcmDataset rest;
    rest.transferInit();
    OFCondition cond = rest.read(*stream, xfer.getXfer(), EGL_noChange, DCM_MaxReadLength);
    rest.transferEnd();
    if (cond.good() && !stream->eos()) cond = EC_StreamNotifyClient;
    if (cond != EC_Normal)
        return util::fail(ParseError::parse("data set ends inside element " + tag + " or an element after it"));
    return {};
}

// File-only mode: the "DICM" marker and meta group are required, so a damaged header is an error
// here and never a second attempt as a bare data set. Reading stops before the pixel data, which
// the callers never need. `judged_out`, when given, gets the walk's judgement of the whole file.
ParseResult<DicomFile> load_part10_head(const detail::OpenedFile& file, ReadEnd* end,
                                        detail::ElementsJudged* judged_out, const ReadWait& wait) {
    if (auto init = ensure_dcmtk(); !init) return util::fail(ParseError::parse(init.error()));
    runtime::MemoryLease room;
    auto judged = judge_part10(file, room, wait);
    if (!judged) return util::fail(std::move(judged).error());
    if (judged_out != nullptr) *judged_out = *judged;
    if (auto made = read_room(room, *judged, /*every_value=*/false, 0, wait); !made)
        return util::fail(std::move(made).error());
    DicomFile ff(new DcmFileFormat, LeasedDelete<DcmFileFormat>{std::move(room)});
    OFCondition cond = load_part10_until_pixel_data(file, judged->read_end, *ff, end);
    if (cond.bad()) return util::fail(ParseError::parse(cond.text()));
    return ff;
}

ParseResult<DicomMetadata> parse_part10(const detail::OpenedFile& file, bool whole, const ReadWait& wait) {
    ReadEnd end;
    detail::ElementsJudged judged;
    auto ff = load_part10_head(file, whole ? &end : nullptr, &judged, wait);
    if (!ff) return util::fail(std::move(ff).error());
    auto md = extract_metadata(*(*ff)->getDataset(), part10_transfer_syntax(**ff));
    if (!md || !whole) return md;
    const DcmXfer xfer((*ff)->getDataset()->getOriginalXfer());
    // What follows is read into a data set of its own, in the room of the first, which is not
    // needed beside it.
    runtime::MemoryLease room = std::move(ff->get_deleter().lease);
    ff->reset();
    if (auto rest = check_rest_is_whole(file, judged, xfer, end, std::move(room)); !rest)
        return util::fail(std::move(rest).error());
    return md;
}

// The file at `path` opened for a parse; a path where nothing stands any more is "File not found".
ParseResult<detail::OpenedFile> open_for_parse(const fs::path& path) {
    auto file = detail::open_regular(path);
    if (!file && file.error().kind == ParseError::Kind::Io && path_gone(path))
        return util::fail(file_not_found(path));
    return file;
}

}  // namespace

std::string ParseError::display() const {
    switch (kind) {
        case Kind::ReadFailed:
            return "Failed to read DICOM file: " + text;
        case Kind::NotDicom:
            return "Not a valid DICOM file";
        case Kind::MissingTag:
            return "Missing required tag: " + text;
        case Kind::Parse:
            return "DICOM parse error: " + text;
        case Kind::Io:
            return "IO error: " + io.display();
    }
    return {};
}

Part10PreambleCheck check_part10_preamble(const fs::path& path) {
    const Part10PreambleCheck absent{Part10Preamble::Absent, {}};
    auto unread = [](util::IoError why) { return Part10PreambleCheck{Part10Preamble::Unread, std::move(why)}; };
    // Looked at before opening: a device or FIFO is never opened here.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int code = errno;
        return util::is_the_files_own_error(code) ? absent : unread(util::IoError::from_errno(code));
    }
    if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kPart10ProbeLen)) return absent;
    auto file = detail::open_regular(path);
    if (!file) return file.error().not_the_files_fault() ? unread(file.error().io) : absent;
    if (detail::has_part10_marker(*file)) return {Part10Preamble::Present, {}};
    // A read that failed, or found the file shorter than it was opened, says nothing of its bytes.
    if (auto failed = file->reads->failure(); failed && failed->not_the_files_fault()) return unread(failed->io);
    return absent;
}

namespace {

ParseResult<E_TransferSyntax> implicit_vr_little_endian() {
    if (auto init = ensure_dcmtk(); !init) return util::fail(ParseError::parse(init.error()));
    DcmXfer xfer(std::string(kImplicitVrLittleEndian).c_str());
    if (xfer.getXfer() == EXS_Unknown)
        return util::fail(
            ParseError::parse("transfer syntax " + std::string(kImplicitVrLittleEndian) + " missing from registry"));
    return xfer.getXfer();
}

}  // namespace

namespace detail {

namespace {

// What a file of type `mode` is refused as, when it is no regular file: what stands at the path is
// at fault.
std::optional<ParseError> refused_type(mode_t mode) {
    if (S_ISDIR(mode)) return ParseError::io_error(util::IoError::from_errno(EISDIR));
    if (!S_ISREG(mode)) return ParseError::io_error(util::IoError::custom("not a regular file", EINVAL));
    return std::nullopt;
}

// An open of `path` that failed with `code`. Only what stands at the path decides against the file:
// nothing (ENOENT, ENOTDIR), a link where none is followed or a loop of them (ELOOP), a name no
// open takes (ENAMETOOLONG), or something that is no regular file (a socket or a device refuses
// with ENXIO or ENODEV, say), which its type shows. Anything else is a read that failed (its disk or
// its share failing, its permissions, this process out of descriptors or memory): a later one may
// succeed.
ParseError failed_open(const fs::path& path, int extra_flags, int code) {
    if (util::is_the_files_own_error(code)) return ParseError::io_error(util::IoError::from_errno(code));
    struct stat st {};
    const int looked = (extra_flags & O_NOFOLLOW) != 0 ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
    if (looked == 0) {
        if (auto refused = refused_type(st.st_mode)) return std::move(*refused);
    } else if (errno == ENOENT || errno == ENOTDIR) {
        // Gone since.
        return ParseError::io_error(util::IoError::from_errno(errno));
    }
    return ParseError::unreadable(util::IoError::from_errno(code));
}

}  // namespace

ParseResult<OpenedFile> open_regular(const fs::path& path, int extra_flags) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags));
    if (!fd.valid()) return util::fail(failed_open(path, extra_flags, errno));
    // The file is open: its attributes not given is its disk's or its share's failure.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return util::fail(ParseError::unreadable(util::IoError::last()));
    // Opened non-blocking, so a FIFO or a device swapped in did not hold the open up; it goes no
    // further. What is read from here on is read from this file, whatever the path leads to later.
    if (auto refused = refused_type(st.st_mode)) return util::fail(std::move(*refused));
    OpenedFile file{std::make_shared<const util::UniqueFd>(std::move(fd)), util::FileStamp::of(st),
                    std::make_shared<FileReads>(), path};
    file_opened(path);
    return file;
}

bool has_part10_marker(const OpenedFile& file) {
    if (file.stamp.size < kPart10ProbeLen) return false;
    // The first block, where the walk begins too.
    std::array<char, kFileBlockSize> block;
    const auto got = read_blocks(file, 0, 1, block.data());
    return got && *got >= kPart10ProbeLen && std::string_view(block.data() + kDicmAt, 4) == "DICM";
}

ParseResult<DicomFile> read_part10_head(const OpenedFile& file) {
    return as_read(file, [&] { return load_part10_head(file, nullptr, nullptr, {}); });
}

ParseResult<DicomMetadata> read_part10_metadata(const OpenedFile& file) {
    return as_read(file, [&] { return parse_part10(file, /*whole=*/false, {}); });
}

namespace {

ParseResult<Dataset> load_headerless(const fs::path& path, const OpenedFile& file, const ReadWait& wait,
                                     bool every_value, unsigned encoded_copies) {
    auto xfer = implicit_vr_little_endian();
    if (!xfer) return util::fail(std::move(xfer).error());
    auto did_not_decode = [&](const std::string& error) {
        util::log::trace(kLogTarget, "headerless dataset did not decode",
                         {util::log::fmt_field("path", util::debug_str(util::path_text(path))), {"error", error}});
        return util::fail(ParseError::not_dicom());
    };
    // Any file that is not Part-10 comes here, whatever it holds and however large: its elements
    // are looked at before DCMTK reads them one by one.
    runtime::MemoryLease room;
    auto judged = judged_within(room, wait, [&] {
        return judge_elements(file, 0, ElementEncoding{/*explicit_vr=*/false, /*big_endian=*/false},
                              /*stops_at_pixel_data=*/false);
    });
    if (!judged) return util::fail(std::move(judged).error());
    if (auto failed = file.reads->failure()) return util::fail(std::move(*failed));
    if (judged->refused) return did_not_decode(*judged->refused);
    if (auto made = read_room(room, *judged, every_value, encoded_copies, wait); !made) {
        // Too large with the caller's copies is no verdict on the bytes.
        if (made.error().kind == ParseError::Kind::Io || made.error().too_large)
            return util::fail(std::move(made).error());
        return did_not_decode(made.error().text);
    }
    // Values longer than DCM_MaxReadLength are skipped and loaded on demand (through the same
    // descriptor), so a forged length field in a small file cannot make DCMTK allocate gigabytes
    // up front (it fails at the end of the file instead).
    const auto stream = file_stream(file, 0, judged->read_end);
    const uint64_t copies = uint64_t{encoded_copies} * judged->cost.encoded;
    Dataset dataset(new DcmDataset, LeasedDelete<DcmDataset>{std::move(room), copies});
    dataset->transferInit();
    OFCondition cond = dataset->read(*stream, *xfer, EGL_noChange, DCM_MaxReadLength);
    dataset->transferEnd();
    // The whole stream is available, so "needs more data" means the bytes end inside an element.
    if (cond.good() && !stream->eos()) cond = EC_StreamNotifyClient;
    if (cond != EC_Normal)
        return did_not_decode(cond == EC_StreamNotifyClient ? std::string("data set ends inside an element")
                                                            : std::string(cond.text()));
    return dataset;
}

ParseResult<ParsedDicomFile> parse_opened_file(const fs::path& path, const OpenedFile& file, bool whole,
                                               const ReadWait& wait) {
    if (has_part10_marker(file)) {
        auto md = parse_part10(file, whole, wait);
        if (!md) return util::fail(std::move(md).error());
        return ParsedDicomFile{std::move(*md), /*part10=*/true, nullptr, file.stamp, file.fd, file.reads};
    }
    if (auto failed = file.reads->failure()) return util::fail(std::move(*failed));
    auto dataset = load_headerless(path, file, wait, /*every_value=*/false, 0);
    if (!dataset) return util::fail(std::move(dataset).error());
    auto md = extract_metadata(**dataset, std::string(kImplicitVrLittleEndian));
    if (!md) {
        if (md.error().kind == ParseError::Kind::MissingTag) return util::fail(ParseError::not_dicom());
        return util::fail(std::move(md).error());
    }
    return ParsedDicomFile{std::move(*md), /*part10=*/false, std::move(*dataset), file.stamp, file.fd, file.reads};
}

}  // namespace

ParseResult<Dataset> read_headerless(const fs::path& path, const OpenedFile& file, const ReadWait& wait,
                                     bool every_value, unsigned encoded_copies) {
    return as_read(file, [&] { return load_headerless(path, file, wait, every_value, encoded_copies); });
}

ParseResult<ParsedDicomFile> parse_opened(const fs::path& path, const OpenedFile& file, bool whole,
                                          const ReadWait& wait) {
    return as_read(file, [&] { return parse_opened_file(path, file, whole, wait); });
}

}  // namespace detail

ParseResult<Dataset> open_headerless(const fs::path& path, const ReadWait& wait) {
    auto file = detail::open_regular(path);
    if (!file) return util::fail(std::move(file).error());
    return detail::read_headerless(path, *file, wait, /*every_value=*/false);
}

ParseResult<std::string> required_string(DcmItem& dataset, uint16_t group, uint16_t element,
                                         std::string_view keyword) {
    auto v = optional_string(dataset, group, element);
    if (!v) return util::fail(ParseError::missing_tag(std::string(keyword)));
    return std::move(*v);
}

std::optional<std::string> optional_string(DcmItem& dataset, uint16_t group, uint16_t element) {
    return element_text_utf8(dataset, DcmTagKey(group, element));
}

ParseResult<DicomMetadata> extract_metadata(DcmItem& dataset, std::optional<std::string> transfer_syntax_uid) {
    // The values read here are loaded from the file whole, however long (DCMTK left the long ones
    // there), and copied several times over on their way to text: one longer than any identifying
    // value is refuses the file. A sequence in their place is no value (read as missing).
    for (const DcmTagKey& tag : {DCM_SpecificCharacterSet, DCM_SOPClassUID, DCM_SOPInstanceUID, DCM_StudyDate,
                                 DCM_Modality, DCM_SeriesDescription, DCM_PatientName, DCM_PatientID,
                                 DCM_StudyInstanceUID, DCM_SeriesInstanceUID}) {
        DcmElement* elem = nullptr;
        if (dataset.findAndGetElement(tag, elem, /*searchIntoSub=*/OFFalse).good() && elem != nullptr &&
            elem->isLeaf() && elem->getLengthField() > kMaxIdentifyingValue) {
            char name[16];
            std::snprintf(name, sizeof name, "(%04X,%04X)", tag.getGroup(), tag.getElement());
            return util::fail(ParseError::parse("element " + std::string(name) + " holds " +
                                                std::to_string(elem->getLengthField()) +
                                                " bytes, more than an identifying value does"));
        }
    }
    DicomMetadata md;
    auto sop = required_string(dataset, 0x0008, 0x0018, "SOPInstanceUID");
    if (!sop) return util::fail(std::move(sop).error());
    auto series = required_string(dataset, 0x0020, 0x000E, "SeriesInstanceUID");
    if (!series) return util::fail(std::move(series).error());
    auto study = required_string(dataset, 0x0020, 0x000D, "StudyInstanceUID");
    if (!study) return util::fail(std::move(study).error());
    md.sop_instance_uid = std::move(*sop);
    md.series_instance_uid = std::move(*series);
    md.study_instance_uid = std::move(*study);
    md.modality = optional_string(dataset, 0x0008, 0x0060);
    md.series_description = optional_string(dataset, 0x0008, 0x103E);
    md.study_date = optional_string(dataset, 0x0008, 0x0020);
    md.transfer_syntax_uid = std::move(transfer_syntax_uid);
    md.sop_class_uid = optional_string(dataset, 0x0008, 0x0016);
    md.patient_name = optional_string(dataset, 0x0010, 0x0010);
    md.patient_id = optional_string(dataset, 0x0010, 0x0020);
    // Every ingested file passes here: its fields are only built when someone keeps the line.
    if (util::log::enabled(util::log::Level::Debug, kLogTarget))
        util::log::debug(kLogTarget, "Parsed DICOM metadata",
                         {{"sop_uid", md.sop_instance_uid},
                          {"series_uid", md.series_instance_uid},
                          {"study_uid", md.study_instance_uid},
                          {"modality", md.modality}});
    return md;
}

ParseResult<ParsedDicomFile> read_dicom_file(const fs::path& path, const ReadWait& wait) {
    auto file = open_for_parse(path);
    if (!file) return util::fail(std::move(file).error());
    // A headerless data set is read to its end anyway.
    return detail::parse_opened(path, *file, /*whole=*/true, wait);
}

ParseResult<DicomMetadata> parse_dicom_file(const fs::path& path, const ReadWait& wait) {
    auto file = open_for_parse(path);
    if (!file) return util::fail(std::move(file).error());
    auto parsed = detail::parse_opened(path, *file, /*whole=*/false, wait);
    if (!parsed) return util::fail(std::move(parsed).error());
    return std::move(parsed->metadata);
}

ParseResult<DicomMetadata> parse_whole_dicom_file(const fs::path& path, const ReadWait& wait) {
    auto parsed = read_dicom_file(path, wait);
    if (!parsed) return util::fail(std::move(parsed).error());
    return std::move(parsed->metadata);
}

ParseResult<runtime::MemoryLease> take_read_memory(uint64_t bytes, std::string_view what, const ReadWait& wait) {
    const auto budget = read_memory_budget();
    auto grant = budget->acquire_within(bytes, wait.stop, wait.patience);
    if (grant) return std::move(grant.lease);
    const std::string shared = "the " + mib_text(budget->total()) + " the service's reads share";
    switch (grant.refusal) {
        case runtime::BudgetRefusal::TooLarge: return util::fail(too_large(what, bytes, budget->total()));
        case runtime::BudgetRefusal::Stopped:
            return util::fail(
                ParseError::stopped(util::IoError::custom("stopped while waiting for room in " + shared, EINTR)));
        case runtime::BudgetRefusal::None:
        case runtime::BudgetRefusal::Busy:
        case runtime::BudgetRefusal::TimedOut:
            break;
    }
    return util::fail(ParseError::no_room(
        util::IoError::custom("no room in " + shared + " came within " + util::duration_text(wait.patience), EAGAIN)));
}

void set_file_opened_hook(std::function<void(const fs::path&)> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_file_opened_hook = hook ? std::make_shared<const std::function<void(const fs::path&)>>(std::move(hook)) : nullptr;
}

namespace detail {

ParseResult<DicomFile> wrap_headerless(Dataset dataset) {
    auto sop_class = element_text(*dataset, DCM_SOPClassUID);
    auto sop_instance = element_text(*dataset, DCM_SOPInstanceUID);
    if (!sop_class) return util::fail(ParseError::parse("failed to build file meta: SOP Class UID (0008,0016) missing"));
    if (!sop_instance)
        return util::fail(ParseError::parse("failed to build file meta: SOP Instance UID (0008,0018) missing"));
    // The object holds the data set's room from here on.
    LeasedDelete<DcmFileFormat> held{std::move(dataset.get_deleter().lease), dataset.get_deleter().copies};
    DicomFile file(new DcmFileFormat(dataset.release(), /*deepCopy=*/OFFalse), std::move(held));
    if (auto r = detail::fill_file_meta(*file->getMetaInfo(), *sop_class, *sop_instance, kImplicitVrLittleEndian); !r)
        return util::fail(ParseError::parse("failed to build file meta: " + r.error()));
    return file;
}

}  // namespace detail

namespace {

ParseResult<DicomFile> open_opened(const fs::path& path, const detail::OpenedFile& opened, const ReadWait& wait,
                                   unsigned encoded_copies) {
    if (detail::has_part10_marker(opened)) {
        if (auto init = ensure_dcmtk(); !init) return util::fail(ParseError::parse(init.error()));
        runtime::MemoryLease room;
        auto judged = judge_part10(opened, room, wait);
        if (!judged) return util::fail(std::move(judged).error());
        // The whole object of a deflated stream cut short is refused as any read of the whole is.
        if (judged->cut) return util::fail(ParseError::parse(*judged->cut));
        if (auto made = read_room(room, *judged, /*every_value=*/true, encoded_copies, wait); !made)
            return util::fail(std::move(made).error());
        const uint64_t copies = uint64_t{encoded_copies} * judged->cost.encoded;
        DicomFile file(new DcmFileFormat, LeasedDelete<DcmFileFormat>{std::move(room), copies});
        if (auto loaded = load_part10(opened, *judged, file); !loaded) return util::fail(std::move(loaded).error());
        // Callers may replace or delete the file while holding the object: nothing may be left to
        // load lazily from it.
        if (OFCondition cond = file->loadAllDataIntoMemory(); cond.bad())
            return util::fail(ParseError::parse(cond.text()));
        // The values loaded now (those the walk skipped included) are the file's as it was judged
        // only while it still has the stamp it was opened with.
        if (auto same = detail::still_as_read(opened); !same) return util::fail(std::move(same).error());
        return file;
    }
    if (auto failed = opened.reads->failure()) return util::fail(std::move(*failed));
    auto dataset = detail::read_headerless(path, opened, wait, /*every_value=*/true, encoded_copies);
    if (!dataset) return util::fail(std::move(dataset).error());
    auto file = detail::wrap_headerless(std::move(*dataset));
    if (!file) return file;
    // As above: the object must not depend on the file any more, and holds its values as judged.
    if (OFCondition cond = (*file)->loadAllDataIntoMemory(); cond.bad())
        return util::fail(ParseError::parse(cond.text()));
    if (auto same = detail::still_as_read(opened); !same) return util::fail(std::move(same).error());
    return file;
}

// Whether the file begins with "DICM": a Part-10 file written without its preamble.
bool marker_at_start(const detail::OpenedFile& file) {
    std::array<char, detail::kFileBlockSize> block;
    const auto got = detail::read_blocks(file, 0, 1, block.data());
    return got && *got >= 4 && std::string_view(block.data(), 4) == "DICM";
}

}  // namespace

ParseResult<DicomFile> open_dicom_file(const fs::path& path, const ReadWait& wait, const WholeRead& how) {
    auto opened = open_for_parse(path);
    if (!opened) return util::fail(std::move(opened).error());
    if (how.preamble_optional && !detail::has_part10_marker(*opened) && marker_at_start(*opened))
        opened->preamble = kDicmAt;
    return detail::as_read(*opened, [&] { return open_opened(path, *opened, wait, how.encoded_copies); });
}

ParseResult<runtime::MemoryLease> take_copy_room(DicomFile& file, uint64_t bytes, std::string_view what) {
    auto& held = file.get_deleter();
    const uint64_t reserved = std::min(held.copies, held.lease.bytes());
    held.copies = 0;
    runtime::MemoryLease room = held.lease.split(std::min(bytes, reserved));
    // What was reserved beyond the copies, at a bound of their size, goes back at once.
    held.lease.shrink_to(held.lease.bytes() - (reserved - room.bytes()));
    if (room.bytes() < bytes) {
        const auto budget = read_memory_budget();
        switch (budget->grow(room, bytes - room.bytes())) {
            case runtime::BudgetRefusal::None: break;
            case runtime::BudgetRefusal::TooLarge: return util::fail(too_large(what, bytes, budget->total()));
            default:
                return util::fail(ParseError::no_room(util::IoError::custom(
                    "no room at once in the " + mib_text(budget->total()) + " the service's reads share for " +
                        std::string(what),
                    EAGAIN)));
        }
    }
    return room;
}

}  // namespace dravlin::dicom

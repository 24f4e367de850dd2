// Whole objects from files that came from outside, read by DCMTK only once the header walk has
// gone through every element the read takes. The walk of a Part-10 file stops where a read up to
// the pixel data stops, which is all that ingest reads; a whole load goes on past it, so what
// follows the pixel data is walked too before DCMTK is let at it.

#include "dravlin/dicom/judged_load.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/dicom/detail/element_header.hpp"
#include "dravlin/util/paths.hpp"
#include "internal.hpp"

namespace dravlin::dicom {
namespace {

constexpr uint64_t kPreambleSize = 128;
constexpr size_t kPreambleCopyBlockSize = 1 << 20;

ParseError dcmtk_parse_error(const OFCondition& cond) { return ParseError::parse(cond.text()); }

bool capital_letter(char c) { return c >= 'A' && c <= 'Z'; }

bool tag_from_pixel_data_on(uint16_t group, uint16_t element) {
    return group > 0x7FE0 || (group == 0x7FE0 && element >= 0x0010);
}

// Where the header begins of the element a read up to the pixel data stopped at, when the bytes just
// before `at` are such a header: DCMTK has taken the header of the first top-level element at or
// after the pixel data and nothing of its value. In Explicit VR its header is twelve bytes when its
// VR is one with a 32-bit length, where two letters stand eight bytes before the stop; an eight-byte
// header has the first bytes of its tag there, and a tag at or after the pixel data has a byte above
// 0x7E in its group, which no letter is.
std::optional<uint64_t> stop_header_at(const detail::OpenedFile& file, uint64_t at, const DcmXfer& xfer) {
    char tail[detail::kLongElementHeaderSize];
    const size_t n = static_cast<size_t>(std::min<uint64_t>(at, sizeof tail));
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(file.fd->get(), tail + got, n - got, static_cast<off_t>(at - n + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        got += static_cast<size_t>(r);
    }
    const bool big = xfer.isBigEndian();
    auto tag_at_or_after_pixel_data = [&](size_t header_size) {
        if (n < header_size) return false;
        const char* p = tail + (n - header_size);
        return tag_from_pixel_data_on(detail::read_u16(p, big), detail::read_u16(p + 2, big));
    };
    const bool vr_eight_bytes_before =
        n >= detail::kLongElementHeaderSize && capital_letter(tail[n - 8]) && capital_letter(tail[n - 7]);
    if (xfer.isExplicitVR() && vr_eight_bytes_before) {
        if (tag_at_or_after_pixel_data(detail::kLongElementHeaderSize)) return at - detail::kLongElementHeaderSize;
        return std::nullopt;
    }
    if (tag_at_or_after_pixel_data(detail::kElementHeaderSize)) return at - detail::kElementHeaderSize;
    if (xfer.isExplicitVR() && tag_at_or_after_pixel_data(detail::kLongElementHeaderSize))
        return at - detail::kLongElementHeaderSize;
    return std::nullopt;
}

// DCMTK's read of [0, end) of a Part-10 file, whole or up to the pixel data; `stream` gets the
// stream it read from.
OFCondition read_part10_through(const detail::OpenedFile& file, uint64_t end, bool up_to_pixel_data,
                                DcmFileFormat& ff, std::unique_ptr<DcmInputStream>& stream) {
    stream = detail::file_stream(file, 0, end);
    if (stream->status().bad()) return stream->status();
    ff.setReadMode(ERM_fileOnly);
    ff.transferInit();
    const OFCondition cond = ff.readUntilTag(*stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength,
                                             up_to_pixel_data ? DCM_PixelData : DCM_UndefinedTagKey);
    ff.transferEnd();
    return cond;
}

// A Part-10 file ("DICM" at byte 128) read whole into memory once the walk has judged it. Its meta
// group and data set up to the pixel data are walked first and read so far; when that read stopped
// at an element at or after the pixel data, the elements from there to the end are walked as well
// and the file is read again, whole. A file without pixel data is read once.
ParseResult<DicomFile> load_whole_part10(const detail::OpenedFile& file) {
    if (auto init = init_dcmtk(); !init) return util::fail(ParseError::parse(init.error()));
    const auto head = detail::judge_part10_elements(file);
    if (head.refused) return util::fail(ParseError::parse(*head.refused));
    auto ff = std::make_unique<DcmFileFormat>();
    std::unique_ptr<DcmInputStream> stream;
    OFCondition cond = read_part10_through(file, head.read_end, /*up_to_pixel_data=*/true, *ff, stream);
    if (cond.bad()) return util::fail(dcmtk_parse_error(cond));
    const DcmXfer xfer(ff->getDataset()->getOriginalXfer());
    const bool stopped_early = !stream->eos();
    if (xfer.getStreamCompression() != ESC_none) {
        // Positions in an inflated stream are no file offsets: what a deflated data set holds after
        // its pixel data cannot be walked from the file, and is not read.
        if (stopped_early)
            return util::fail(ParseError::parse("elements after the pixel data of a deflated data set are not read"));
    } else if (const auto stop = stop_header_at(file, static_cast<uint64_t>(stream->tell()), xfer)) {
        // A header that ends the file may also be the last bytes of a value the read took whole;
        // walking from it and reading again costs nothing then.
        const detail::ElementEncoding encoding{xfer.isExplicitVR(), xfer.isBigEndian()};
        const auto rest = detail::judge_elements(file, *stop, encoding, /*stops_at_pixel_data=*/false);
        if (rest.refused) return util::fail(ParseError::parse(*rest.refused));
        ff = std::make_unique<DcmFileFormat>();
        cond = read_part10_through(file, rest.read_end, /*up_to_pixel_data=*/false, *ff, stream);
        if (cond.bad()) return util::fail(dcmtk_parse_error(cond));
    } else if (stopped_early) {
        return util::fail(ParseError::parse("the elements from byte " + std::to_string(stream->tell()) +
                                            " on cannot be walked"));
    }
    // Callers may replace or delete the file while holding the object: nothing may be left to load
    // lazily from it.
    if (cond = ff->loadAllDataIntoMemory(); cond.bad()) return util::fail(dcmtk_parse_error(cond));
    return ff;
}

// A file that begins with "DICM", copied behind a preamble of zero bytes into memory of its own, so
// that it has the marker where DCMTK and the walk look for it. The copy is read through the file's
// descriptor, no further than its size as opened.
ParseResult<detail::OpenedFile> behind_preamble(const detail::OpenedFile& file) {
    auto io_failure = [] { return util::fail(ParseError::io_error(util::IoError::last())); };
    util::UniqueFd copy(::memfd_create("dravlin-part10", MFD_CLOEXEC));
    if (!copy.valid()) return io_failure();
    if (auto w = util::write_all(copy.get(), std::string(kPreambleSize, '\0')); !w)
        return util::fail(ParseError::io_error(w.error()));
    std::vector<char> block(static_cast<size_t>(std::min<uint64_t>(kPreambleCopyBlockSize, file.stamp.size)));
    for (uint64_t at = 0; at < file.stamp.size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), file.stamp.size - at));
        const ssize_t n = ::pread(file.fd->get(), block.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_failure();
        if (n == 0) return util::fail(ParseError::parse("file shrank while it was read"));
        if (auto w = util::write_all(copy.get(), std::string_view(block.data(), static_cast<size_t>(n))); !w)
            return util::fail(ParseError::io_error(w.error()));
        at += static_cast<uint64_t>(n);
    }
    struct stat st {};
    if (::fstat(copy.get(), &st) != 0) return io_failure();
    return detail::OpenedFile{std::make_shared<const util::UniqueFd>(std::move(copy)), util::FileStamp::of(st)};
}

bool starts_with_marker(const detail::OpenedFile& file) {
    char marker[4];
    if (file.stamp.size < sizeof marker) return false;
    ssize_t n;
    do n = ::pread(file.fd->get(), marker, sizeof marker, 0);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof marker) && std::string_view(marker, sizeof marker) == "DICM";
}

}  // namespace

ParseResult<DicomFile> open_judged_dicom_file(const fs::path& path) {
    auto file = detail::open_regular(path);
    if (!file) {
        struct stat st {};
        if (file.error().kind == ParseError::Kind::Io && ::stat(path.c_str(), &st) != 0)
            return util::fail(ParseError::read_failed("File not found: " + util::path_text(path)));
        return util::fail(std::move(file).error());
    }
    if (detail::has_part10_marker(*file)) return load_whole_part10(*file);
    // The headerless read walks the whole file before DCMTK reads it.
    auto dataset = detail::read_headerless(path, *file);
    if (!dataset) return util::fail(std::move(dataset).error());
    auto wrapped = detail::wrap_headerless(std::move(*dataset));
    if (!wrapped) return wrapped;
    if (OFCondition cond = (*wrapped)->loadAllDataIntoMemory(); cond.bad()) return util::fail(dcmtk_parse_error(cond));
    return wrapped;
}

ParseResult<DicomFile> open_judged_part10(const fs::path& path) {
    auto file = detail::open_regular(path);
    if (!file) return util::fail(std::move(file).error());
    if (detail::has_part10_marker(*file)) return load_whole_part10(*file);
    if (!starts_with_marker(*file)) return util::fail(ParseError::not_dicom());
    auto copy = behind_preamble(*file);
    if (!copy) return util::fail(std::move(copy).error());
    return load_whole_part10(*copy);
}

}  // namespace dravlin::dicom

// Whether the bytes of a file look like the elements of a data set, judged from the element headers
// alone before DCMTK builds the data set. DCMTK's read costs a little per element and sees every
// value length it is given through: a file of zero bytes reads as one empty element every eight
// bytes, each dropped as a repeat of the one before, so a gigabyte of them held a read for a minute
// or two, and with it every file queued behind. The walk reads eight or twelve bytes per element and skips
// every value by its length, so a file that is a data set costs it a few reads, however large its
// values; one that is not is given up once it has met more elements that no data set has than
// DCMTK reads past in a moment.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include "internal.hpp"

namespace dravlin::dicom::detail {
namespace {

// Elements that no data set has, tolerated in one file: DCMTK reads past them (a writer's slip, a
// file padded with zero bytes), and this many, 64 KiB of zero bytes, take it a few milliseconds.
// More are no data set.
constexpr unsigned kStrayElementsTolerated = 8192;
// Sequences within sequences; real data sets go a few levels deep.
constexpr size_t kMaxSequenceNesting = 64;
// Bytes read from the file at once; a header is 8 or 12 bytes, and most data sets hold a few
// kilobytes of them before their pixel data.
constexpr size_t kWalkBlockSize = 16 * 1024;
// Where a Part-10 file's meta group begins (after the preamble and "DICM"), and the most it holds.
constexpr uint64_t kMetaGroupAt = 132;
constexpr uint64_t kMaxMetaGroupLength = 64 * 1024;

constexpr uint16_t kItemGroup = 0xFFFE;
constexpr uint16_t kItemElement = 0xE000;
constexpr uint16_t kItemEndElement = 0xE00D;
constexpr uint16_t kSequenceEndElement = 0xE0DD;
constexpr uint32_t kPixelDataTag = 0x7FE00010;

// Spans of the file read through a block buffer; nothing past the size the file had when opened.
class HeaderReader {
public:
    HeaderReader(int fd, uint64_t size) : fd_(fd), size_(size) {}

    // Up to `n` bytes (at most a block) at `pos`, fewer where the file ends; empty where it cannot
    // be read (DCMTK's own read of it then fails as it would have).
    std::string_view at(uint64_t pos, size_t n) {
        if (pos >= size_) return {};
        n = static_cast<size_t>(std::min<uint64_t>({n, kWalkBlockSize, size_ - pos}));
        if (pos < block_at_ || pos + n > block_at_ + held_) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kWalkBlockSize, size_ - pos));
            held_ = 0;
            while (held_ < want) {
                const ssize_t r = ::pread(fd_, block_.data() + held_, want - held_, static_cast<off_t>(pos + held_));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                held_ += static_cast<size_t>(r);
            }
            block_at_ = pos;
            n = std::min(n, held_);
        }
        return std::string_view(block_.data() + (pos - block_at_), n);
    }

private:
    int fd_;
    uint64_t size_;
    std::array<char, kWalkBlockSize> block_;  // on the stack: no allocation per file
    uint64_t block_at_ = 0;
    size_t held_ = 0;
};

// What the walk is inside of: a data set (the file's, or an item's), or the items of a sequence or
// of encapsulated pixel data. A container of defined length ends where its length says (DCMTK goes
// on after an element that runs past that end, and so does the walk); one of undefined length at
// its delimiter.
struct Container {
    enum class Kind : uint8_t { DataSet, SequenceItems, Fragments };
    Kind kind = Kind::DataSet;
    std::optional<uint64_t> end;
    ElementEncoding encoding;
    bool ends_at_item_end = false;     // a data set: an item of undefined length
    std::optional<uint32_t> last_tag;  // a data set: the tag of its element before
};

std::string tag_at_text(uint32_t tag, uint64_t pos) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "(%04X,%04X) at byte %llu", tag >> 16, tag & 0xFFFF,
                  static_cast<unsigned long long>(pos));
    return buf;
}

// Whether DCMTK reads an element of defined length, in Implicit VR, as a sequence: when its
// dictionary says so. Asked only of a value that starts with an item, which the values of other
// elements hardly ever do, so that the dictionary is not looked up for every element.
bool sequence_by_dictionary(uint16_t group, uint16_t element, std::string_view value_start) {
    if (value_start.size() < 4 || read_u16(value_start.data(), false) != kItemGroup ||
        read_u16(value_start.data() + 2, false) != kItemElement)
        return false;
    return DcmTag(group, element).getEVR() == EVR_SQ;
}

// The walk over the elements from `start`; see implausible_elements.
std::optional<std::string> walk_elements(HeaderReader& reader, uint64_t start, ElementEncoding encoding,
                                         bool stops_at_pixel_data) {
    std::vector<Container> open{Container{Container::Kind::DataSet, std::nullopt, encoding, false, std::nullopt}};
    unsigned strays = 0;
    uint64_t pos = start;
    // The file's data set, then a sequence's items and an item's data set for each level.
    auto too_deep = [&](uint64_t at) -> std::optional<std::string> {
        if (open.size() <= 2 * kMaxSequenceNesting) return std::nullopt;
        return "sequences nested more than " + std::to_string(kMaxSequenceNesting) + " deep at byte " +
               std::to_string(at);
    };
    // Every way out but a refusal leaves the file to DCMTK's read: where the walk cannot tell how
    // DCMTK goes on, that read decides as it always did.
    while (!open.empty()) {
        Container& in = open.back();
        if (in.end && pos >= *in.end) {
            open.pop_back();
            continue;
        }
        const std::string_view head = reader.at(pos, kLongElementHeaderSize);
        if (head.size() < kElementHeaderSize) return std::nullopt;
        const bool big = in.encoding.big_endian;
        const uint16_t group = read_u16(head.data(), big), element = read_u16(head.data() + 2, big);
        const uint32_t tag = (uint32_t{group} << 16) | element;

        // Items and delimiters: a tag and a 32-bit length in every encoding.
        if (group == kItemGroup) {
            const uint32_t length = read_u32(head.data() + 4, big);
            pos += kElementHeaderSize;
            if (in.kind == Container::Kind::DataSet) {
                if (element != kItemEndElement || !in.ends_at_item_end) return std::nullopt;
                open.pop_back();
            } else if (element == kSequenceEndElement) {
                open.pop_back();
            } else if (element != kItemElement) {
                return std::nullopt;
            } else if (in.kind == Container::Kind::Fragments) {
                if (length == kUndefinedLength) return std::nullopt;
                pos += length;
            } else {
                if (auto deep = too_deep(pos - kElementHeaderSize)) return deep;
                const bool undefined = length == kUndefinedLength;
                const ElementEncoding items_encoding = in.encoding;
                open.push_back(Container{Container::Kind::DataSet,
                                         undefined ? std::nullopt : std::optional<uint64_t>(pos + length),
                                         items_encoding, undefined, std::nullopt});
            }
            continue;
        }
        if (in.kind != Container::Kind::DataSet) return std::nullopt;  // DCMTK takes nothing but items here
        if (stops_at_pixel_data && open.size() == 1 && tag >= kPixelDataTag) return std::nullopt;

        auto header = read_element_header(head, in.encoding);
        bool stray = false;
        if (!header) {
            if (header.error() == HeaderFault::Short) return std::nullopt;
            // No VR where one belongs: DCMTK takes the length from the next two bytes.
            header = ElementHeader{group, element, kElementHeaderSize, read_u16(head.data() + 6, big)};
            stray = true;
        }
        const ElementEncoding encoding_in = in.encoding;
        const std::string_view vr = encoding_in.explicit_vr ? head.substr(4, 2) : std::string_view();
        const uint32_t length = header->value_length;
        // A group length is four bytes long; an element again right after itself is dropped by
        // DCMTK as a repeat. A file of zero bytes is both, every eight bytes.
        if (element == 0x0000 && length != 4) stray = true;
        if (in.last_tag == tag) stray = true;
        in.last_tag = tag;
        if (stray && ++strays > kStrayElementsTolerated)
            return "more than " + std::to_string(kStrayElementsTolerated) +
                   " elements no data set has (a group length not four bytes long, a tag repeated, no VR), the "
                   "last " + tag_at_text(tag, pos);
        const uint64_t element_at = pos;
        pos += header->size;

        // What is read as items: a sequence's, or the fragments of encapsulated pixel data.
        Container items{Container::Kind::SequenceItems, std::nullopt, encoding_in, false, std::nullopt};
        if (length != kUndefinedLength) {
            const bool sequence = encoding_in.explicit_vr
                                      ? vr == "SQ"
                                      : length >= kElementHeaderSize &&
                                            sequence_by_dictionary(group, element, reader.at(pos, 4));
            if (!sequence) {
                pos += length;
                continue;
            }
            items.end = pos + length;
        } else if (tag == kPixelDataTag) {
            items.kind = Container::Kind::Fragments;
        } else if (encoding_in.explicit_vr && vr == "UN") {
            // Its items are Implicit VR Little Endian, whatever the data set's encoding.
            items.encoding = ElementEncoding{/*explicit_vr=*/false, /*big_endian=*/false};
        } else if (encoding_in.explicit_vr && vr != "SQ") {
            return std::nullopt;
        }
        if (auto deep = too_deep(element_at)) return deep;
        open.push_back(items);
    }
    return std::nullopt;
}

// A UID's text without the NUL or spaces that pad it.
std::string_view unpadded(std::string_view uid) {
    while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ')) uid.remove_suffix(1);
    return uid;
}

}  // namespace

std::optional<std::string> implausible_elements(const OpenedFile& file, uint64_t start, ElementEncoding encoding,
                                                bool stops_at_pixel_data) {
    HeaderReader reader(file.fd->get(), file.stamp.size);
    return walk_elements(reader, start, encoding, stops_at_pixel_data);
}

std::optional<std::string> implausible_part10_elements(const OpenedFile& file) {
    HeaderReader reader(file.fd->get(), file.stamp.size);
    // The meta group (Explicit VR Little Endian) is taken as DCMTK reads it only when it is plain:
    // its group length first, saying where it ends, and every element up to there, and none after,
    // in group 0002.
    constexpr ElementEncoding kMetaEncoding{/*explicit_vr=*/true, /*big_endian=*/false};
    const std::string_view first = reader.at(kMetaGroupAt, kElementHeaderSize + 4);
    const auto group_length = read_element_header(first, kMetaEncoding);
    if (!group_length || group_length->group != 0x0002 || group_length->element != 0x0000 ||
        group_length->value_length != 4 || first.size() < kElementHeaderSize + 4)
        return std::nullopt;
    const uint64_t length = read_u32(first.data() + kElementHeaderSize, false);
    if (length > kMaxMetaGroupLength) return std::nullopt;
    const uint64_t data_set_at = kMetaGroupAt + kElementHeaderSize + 4 + length;
    std::string transfer_syntax;
    for (uint64_t pos = kMetaGroupAt + kElementHeaderSize + 4; pos < data_set_at;) {
        const auto element = read_element_header(reader.at(pos, kLongElementHeaderSize), kMetaEncoding);
        if (!element || element->group != 0x0002 || element->value_length == kUndefinedLength ||
            pos + element->size + element->value_length > data_set_at)
            return std::nullopt;
        if (element->element == 0x0010) {
            const std::string_view value = reader.at(pos + element->size, element->value_length);
            if (value.size() != element->value_length) return std::nullopt;
            transfer_syntax = unpadded(value);
        }
        pos += element->size + element->value_length;
    }
    const std::string_view after = reader.at(data_set_at, 2);
    if (after.size() == 2 && read_u16(after.data(), false) == 0x0002) return std::nullopt;
    // Only a data set whose bytes lie in the file as they are (not deflated) in an encoding DCMTK
    // knows is judged.
    const DcmXfer xfer(transfer_syntax.c_str());
    if (xfer.getXfer() == EXS_Unknown || xfer.getStreamCompression() != ESC_none) return std::nullopt;
    return walk_elements(reader, data_set_at, ElementEncoding{xfer.isExplicitVR(), xfer.isBigEndian()},
                         /*stops_at_pixel_data=*/true);
}

}  // namespace dravlin::dicom::detail

// Whether the bytes of a file look like the elements of a data set, judged from the element headers
// alone before DCMTK builds the data set. DCMTK's read costs a little per element and sees every
// value length it is given through: a file of zero bytes reads as one empty element every eight
// bytes, each dropped as a repeat of the one before, so a gigabyte of them held a read for minutes,
// and with it every file queued behind. The walk reads eight or twelve bytes per element and skips
// every value by its length, so a file that is a data set costs it a few reads, however large its
// values; one that is not is given up once it has met more elements that no data set has than
// DCMTK reads past in a moment.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <dcmtk/dcmdata/dctag.h>

#include "internal.hpp"

namespace dravlin::dicom::detail {
namespace {

// Elements that no data set has, tolerated in one file: DCMTK reads past them (a writer's slip, a
// file padded with zero bytes), and this many, 64 KiB of zero bytes, take it a few milliseconds.
// More are no data set.
constexpr unsigned kStrayElementsTolerated = 8192;
// Sequences within sequences; real data sets go a few levels deep.
constexpr size_t kMaxSequenceNesting = 64;
// Bytes read from the file at once; a header is 8 or 12 bytes.
constexpr size_t kWalkBlockSize = 64 * 1024;

constexpr uint16_t kItemGroup = 0xFFFE;
constexpr uint16_t kItemElement = 0xE000;
constexpr uint16_t kItemEndElement = 0xE00D;
constexpr uint16_t kSequenceEndElement = 0xE0DD;
constexpr uint32_t kPixelDataTag = 0x7FE00010;

// Spans of the file read through a block buffer; nothing past the size the file had when opened.
class HeaderReader {
public:
    HeaderReader(int fd, uint64_t size) : fd_(fd), size_(size) {}

    // Up to `n` bytes at `pos`, fewer where the file ends; empty where it cannot be read (DCMTK's
    // own read of it then fails as it would have).
    std::string_view at(uint64_t pos, size_t n) {
        if (pos >= size_) return {};
        n = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos));
        if (pos < block_at_ || pos + n > block_at_ + block_.size()) {
            block_.resize(static_cast<size_t>(std::min<uint64_t>(kWalkBlockSize, size_ - pos)));
            size_t got = 0;
            while (got < block_.size()) {
                const ssize_t r = ::pread(fd_, block_.data() + got, block_.size() - got, static_cast<off_t>(pos + got));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                got += static_cast<size_t>(r);
            }
            block_.resize(got);
            block_at_ = pos;
            n = std::min(n, got);
        }
        return std::string_view(block_.data() + (pos - block_at_), n);
    }

private:
    int fd_;
    uint64_t size_;
    std::vector<char> block_;
    uint64_t block_at_ = 0;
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

// Whether DCMTK reads an element of defined length with this tag, in Implicit VR, as a sequence:
// when its dictionary says so.
bool sequence_by_dictionary(uint16_t group, uint16_t element) {
    return DcmTag(group, element).getEVR() == EVR_SQ;
}

}  // namespace

std::optional<std::string> implausible_elements(const OpenedFile& file, uint64_t start, ElementEncoding encoding,
                                                bool stops_at_pixel_data) {
    HeaderReader reader(file.fd->get(), file.stamp.size);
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
        const std::string_view vr = in.encoding.explicit_vr ? head.substr(4, 2) : std::string_view();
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
        pos += header->size;

        // What is read as items: a sequence's, or the fragments of encapsulated pixel data.
        std::optional<Container> items;
        if (length == kUndefinedLength) {
            if (tag == kPixelDataTag) {
                items = Container{Container::Kind::Fragments, std::nullopt, in.encoding, false, std::nullopt};
            } else if (!in.encoding.explicit_vr || vr == "SQ") {
                items = Container{Container::Kind::SequenceItems, std::nullopt, in.encoding, false, std::nullopt};
            } else if (vr == "UN") {
                // Its items are Implicit VR Little Endian, whatever the data set's encoding.
                items = Container{Container::Kind::SequenceItems, std::nullopt, ElementEncoding{false, false}, false,
                                  std::nullopt};
            } else {
                return std::nullopt;
            }
        } else if (in.encoding.explicit_vr ? vr == "SQ" : sequence_by_dictionary(group, element)) {
            items = Container{Container::Kind::SequenceItems, pos + length, in.encoding, false, std::nullopt};
        } else {
            pos += length;
        }
        if (items) {
            if (auto deep = too_deep(pos - header->size)) return deep;
            open.push_back(*items);
        }
    }
    return std::nullopt;
}

}  // namespace dravlin::dicom::detail

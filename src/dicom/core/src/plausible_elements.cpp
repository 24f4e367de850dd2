// Whether the bytes of a file look like the elements of a data set, judged from the element headers
// alone before DCMTK builds the data set. DCMTK's read costs a little per element and sees every
// value length it is given through: a file of zero bytes reads as one empty element every eight
// bytes, each dropped as a repeat of the one before, so a gigabyte of them held a read for a minute
// or two, and with it every file queued behind. The walk reads eight or twelve bytes per element and skips
// every value by its length, so a file that is a data set costs it a few reads, however large its
// values; one that is not is given up once it has met more elements that no data set has than
// DCMTK reads past in a moment. Zero bytes that follow a data set to the end of the file are
// padding: DCMTK's read is made to end where they begin.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcvr.h>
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
// Where a Part-10 file's meta group begins (after the preamble and "DICM").
constexpr uint64_t kMetaGroupAt = 132;
// Zero bytes after a data set are read, to know that nothing else follows, up to this many; the
// holes of a sparse file are passed over unread. A data set followed by more than this many
// written zero bytes is refused as before.
constexpr uint64_t kMaxPaddingRead = uint64_t{64} << 20;
constexpr size_t kPaddingBlockSize = 256 * 1024;

constexpr uint16_t kMetaGroup = 0x0002;
constexpr uint16_t kMetaGroupSwapped = 0x0200;
constexpr uint32_t kTransferSyntaxTag = 0x00020010;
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

// Whether every byte of the file from `from` to `size` is zero. What the file system keeps as a
// hole is zero bytes unread; bytes it holds are read, at most kMaxPaddingRead of them (past that,
// no). Every read here is a pread, so moving the descriptor's offset to look for data costs no
// other reader of it anything.
bool zero_bytes_to(int fd, uint64_t from, uint64_t size) {
    std::vector<char> block;
    uint64_t bytes_read = 0;
    for (uint64_t pos = from; pos < size;) {
        uint64_t data_end = size;
        const off_t data = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) return true;  // a hole from here to the end
        } else {
            if (static_cast<uint64_t>(data) >= size) return true;
            pos = static_cast<uint64_t>(data);
            const off_t hole = ::lseek(fd, data, SEEK_HOLE);
            if (hole > data) data_end = std::min(size, static_cast<uint64_t>(hole));
        }
        if (block.empty()) block.resize(kPaddingBlockSize);
        while (pos < data_end) {
            if (bytes_read >= kMaxPaddingRead) return false;
            const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), data_end - pos));
            const ssize_t r = ::pread(fd, block.data(), want, static_cast<off_t>(pos));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            const auto n = static_cast<size_t>(r);
            if (block[0] != 0 || std::memcmp(block.data(), block.data() + 1, n - 1) != 0) return false;
            pos += n;
            bytes_read += n;
        }
    }
    return true;
}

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

// Where the walk's outermost data set ends, besides the end of the file.
struct TopLevel {
    // At the first element boundary at or past this (a meta group by its group length).
    std::optional<uint64_t> end;
    // Before the first element of another group than 0002 (a meta group without its length).
    bool meta_group_only = false;
    // At its first element at or after the pixel data (a read up to the pixel data).
    bool stops_at_pixel_data = false;
    // Where zero bytes begin that run to the end of the file, after elements of its own.
    bool zero_padding_ends = false;
    // A meta group: its first (0002,0010) is noted; a sequence or item in it is left to DCMTK.
    bool meta = false;
};

struct WalkOutcome {
    enum class Kind : uint8_t {
        Ended,     // the outermost data set ended by a rule of its TopLevel, at `at`
        Refused,   // no data set: `reason`
        Unjudged,  // the end of the file, the pixel data, or what the walk cannot follow as DCMTK would
    };
    Kind kind = Kind::Unjudged;
    uint64_t at = 0;
    std::string reason;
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

// Walks of one file's elements, one after another (a meta group, then the data set), that share
// the count of elements no data set has.
class ElementWalk {
public:
    explicit ElementWalk(const OpenedFile& file) : fd_(file.fd->get()), size_(file.stamp.size), reader_(fd_, size_) {}

    HeaderReader& reader() { return reader_; }
    uint64_t size() const { return size_; }

    // Where the value of the first top-level (0002,0010) a walk went past lies, and whether DCMTK
    // takes it for a UID (its VR UI, or none written).
    struct Value {
        uint64_t at = 0;
        uint32_t length = 0;
        bool uid = false;
    };
    const std::optional<Value>& transfer_syntax() const { return transfer_syntax_; }

    WalkOutcome walk(uint64_t start, ElementEncoding encoding, const TopLevel& top);

private:
    int fd_;
    uint64_t size_;
    HeaderReader reader_;
    unsigned strays_ = 0;
    std::optional<Value> transfer_syntax_;
};

WalkOutcome ElementWalk::walk(uint64_t start, ElementEncoding encoding, const TopLevel& top) {
    std::vector<Container> open{Container{Container::Kind::DataSet, top.end, encoding, false, std::nullopt}};
    uint64_t pos = start;
    // At the top level: where the run of headers of zero bytes up to here began, and whether an
    // element no data set lacks came before.
    std::optional<uint64_t> zeros_from;
    bool own_elements = false;
    const WalkOutcome unjudged{};
    auto ended = [](uint64_t at) { return WalkOutcome{WalkOutcome::Kind::Ended, at, {}}; };
    auto refused = [](std::string reason) { return WalkOutcome{WalkOutcome::Kind::Refused, 0, std::move(reason)}; };
    // The file's data set, then a sequence's items and an item's data set for each level.
    auto too_deep = [&](uint64_t at) -> std::optional<WalkOutcome> {
        if (open.size() <= 2 * kMaxSequenceNesting) return std::nullopt;
        return refused("sequences nested more than " + std::to_string(kMaxSequenceNesting) + " deep at byte " +
                       std::to_string(at));
    };
    // Every way out but a refusal or the top level's own end leaves the file to DCMTK's read: where
    // the walk cannot tell how DCMTK goes on, that read decides as it always did.
    while (!open.empty()) {
        Container& in = open.back();
        const bool top_level = open.size() == 1;
        if (in.end && pos >= *in.end) {
            if (top_level) return ended(pos);
            open.pop_back();
            continue;
        }
        const std::string_view head = reader_.at(pos, kLongElementHeaderSize);
        if (head.size() < kElementHeaderSize) return unjudged;
        const bool big = in.encoding.big_endian;
        const uint16_t group = read_u16(head.data(), big), element = read_u16(head.data() + 2, big);
        const uint32_t tag = (uint32_t{group} << 16) | element;
        if (top_level) {
            // DCMTK takes group 0002 written in either byte order for one more element of it.
            if (top.meta_group_only && group != kMetaGroup && group != kMetaGroupSwapped) return ended(pos);
            if (tag != 0 || read_u32(head.data() + 4, big) != 0)
                zeros_from.reset();
            else if (!zeros_from)
                zeros_from = pos;
        }

        // Items and delimiters: a tag and a 32-bit length in every encoding.
        if (group == kItemGroup) {
            if (top.meta) return unjudged;
            const uint32_t length = read_u32(head.data() + 4, big);
            pos += kElementHeaderSize;
            if (in.kind == Container::Kind::DataSet) {
                if (element != kItemEndElement || !in.ends_at_item_end) return unjudged;
                open.pop_back();
            } else if (element == kSequenceEndElement) {
                open.pop_back();
            } else if (element != kItemElement) {
                return unjudged;
            } else if (in.kind == Container::Kind::Fragments) {
                if (length == kUndefinedLength) return unjudged;
                pos += length;
            } else {
                if (auto deep = too_deep(pos - kElementHeaderSize)) return *deep;
                const bool undefined = length == kUndefinedLength;
                const ElementEncoding items_encoding = in.encoding;
                open.push_back(Container{Container::Kind::DataSet,
                                         undefined ? std::nullopt : std::optional<uint64_t>(pos + length),
                                         items_encoding, undefined, std::nullopt});
            }
            continue;
        }
        if (in.kind != Container::Kind::DataSet) return unjudged;  // DCMTK takes nothing but items here
        if (top.stops_at_pixel_data && top_level && tag >= kPixelDataTag) return unjudged;

        auto header = read_element_header(head, in.encoding);
        bool stray = false;
        if (!header) {
            if (header.error() == HeaderFault::Short) return unjudged;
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
        if (stray && ++strays_ > kStrayElementsTolerated) {
            // Zero bytes from after the data set's own elements to the end of the file: DCMTK reads
            // them as one empty element, then drops each of the others as its repeat (and fails
            // on a last header cut short). Its read is made to end after the first, with the bytes
            // of a short last one, so it goes as before, without going through the others.
            if (top.zero_padding_ends && top_level && zeros_from && own_elements &&
                zero_bytes_to(fd_, pos + kElementHeaderSize, size_))
                return ended(*zeros_from + kElementHeaderSize + (size_ - *zeros_from) % kElementHeaderSize);
            return refused("more than " + std::to_string(kStrayElementsTolerated) +
                           " elements no data set has (a group length not four bytes long, a tag repeated, no "
                           "VR), the last " + tag_at_text(tag, pos));
        }
        if (top_level && !stray) own_elements = true;
        const uint64_t element_at = pos;
        pos += header->size;
        if (top.meta && top_level && tag == kTransferSyntaxTag && !transfer_syntax_)
            transfer_syntax_ = Value{pos, length, !encoding_in.explicit_vr || vr == "UI"};

        // What is read as items: a sequence's, or the fragments of encapsulated pixel data.
        Container items{Container::Kind::SequenceItems, std::nullopt, encoding_in, false, std::nullopt};
        if (length != kUndefinedLength) {
            const bool sequence = encoding_in.explicit_vr
                                      ? vr == "SQ"
                                      : length >= kElementHeaderSize &&
                                            sequence_by_dictionary(group, element, reader_.at(pos, 4));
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
            return unjudged;
        }
        if (top.meta) return unjudged;
        if (auto deep = too_deep(element_at)) return *deep;
        open.push_back(items);
    }
    return unjudged;
}

// What a walk of a file's data set says to its reader.
ElementsJudged verdict_of(const WalkOutcome& outcome, uint64_t size) {
    switch (outcome.kind) {
        case WalkOutcome::Kind::Refused:
            return ElementsJudged{outcome.reason, size};
        case WalkOutcome::Kind::Ended:
            return ElementsJudged{std::nullopt, outcome.at};
        case WalkOutcome::Kind::Unjudged:
            break;
    }
    return ElementsJudged{std::nullopt, size};
}

// How DCMTK reads a meta group, told by its first element: Explicit VR where its VR is one of the
// standard's, Implicit VR otherwise. Only a little-endian one is walked: its first tag read so is
// one of group 0002 that the dictionary knows (DCMTK tells the byte order by that).
std::optional<ElementEncoding> meta_group_encoding(std::string_view first) {
    if (first.size() < kElementHeaderSize) return std::nullopt;
    const uint16_t group = read_u16(first.data(), false), element = read_u16(first.data() + 2, false);
    // The first element of almost every meta group, (0002,0000) UL or (0002,0001) OB, is told
    // without asking the dictionary.
    if (group != kMetaGroup || (element > 0x0003 && DcmTag(group, element).error().bad())) return std::nullopt;
    const char vr[3] = {first[4], first[5], '\0'};
    const std::string_view vr_text(vr, 2);
    if (vr_text == "UL" || vr_text == "OB") return ElementEncoding{/*explicit_vr=*/true, /*big_endian=*/false};
    const bool letters =
        std::isalpha(static_cast<unsigned char>(vr[0])) && std::isalpha(static_cast<unsigned char>(vr[1]));
    return ElementEncoding{/*explicit_vr=*/letters && DcmVR(vr).isStandard(), /*big_endian=*/false};
}

// The transfer syntax a UID value names as DCMTK reads it: up to its first NUL, without spaces.
E_TransferSyntax named_transfer_syntax(std::string_view value) {
    std::string uid(value.substr(0, value.find('\0')));
    std::erase(uid, ' ');
    return DcmXfer(uid.c_str()).getXfer();
}

}  // namespace

ElementsJudged judge_elements(const OpenedFile& file, uint64_t start, ElementEncoding encoding,
                              bool stops_at_pixel_data) {
    ElementWalk walk(file);
    TopLevel top;
    top.stops_at_pixel_data = stops_at_pixel_data;
    top.zero_padding_ends = true;
    return verdict_of(walk.walk(start, encoding, top), walk.size());
}

ElementsJudged judge_part10_elements(const OpenedFile& file) {
    ElementWalk walk(file);
    const ElementsJudged as_before{std::nullopt, walk.size()};
    // The meta group is walked as DCMTK reads it. With a group length first (a UL of four bytes or a
    // multiple), elements of any group up to the first element boundary at or past where that
    // length says; without one (or an empty one), the elements of group 0002.
    const std::string_view first = walk.reader().at(kMetaGroupAt, kLongElementHeaderSize);
    const auto meta_encoding = meta_group_encoding(first);
    if (!meta_encoding) return as_before;
    const auto group_length = read_element_header(first, *meta_encoding);
    if (!group_length) return as_before;
    TopLevel meta;
    meta.meta = true;
    uint64_t meta_from = kMetaGroupAt;
    if (group_length->element != 0x0000 || group_length->value_length == 0) {
        meta.meta_group_only = true;
    } else {
        // DCMTK fails on a group length of another VR or of fewer than four bytes.
        if (meta_encoding->explicit_vr && first.substr(4, 2) != "UL") return as_before;
        if (group_length->value_length % 4 != 0) return as_before;
        meta_from += group_length->size + group_length->value_length;
        const std::string_view value = walk.reader().at(kMetaGroupAt + group_length->size, 4);
        if (value.size() < 4) return as_before;
        meta.end = meta_from + read_u32(value.data(), false);
    }
    const WalkOutcome meta_end = walk.walk(meta_from, *meta_encoding, meta);
    if (meta_end.kind != WalkOutcome::Kind::Ended) return verdict_of(meta_end, walk.size());
    // DCMTK reads the data set in the transfer syntax of the meta group's first (0002,0010), and
    // refuses a file whose meta group names none it knows without reading it. Only a data set whose
    // bytes lie in the file as they are (not deflated) is judged.
    const auto& uid = walk.transfer_syntax();
    if (!uid || !uid->uid) return as_before;
    const std::string_view value = walk.reader().at(uid->at, uid->length);
    if (value.size() != uid->length) return as_before;
    const DcmXfer xfer(named_transfer_syntax(value));
    if (xfer.getXfer() == EXS_Unknown || xfer.getStreamCompression() != ESC_none) return as_before;
    TopLevel data_set;
    data_set.stops_at_pixel_data = true;
    data_set.zero_padding_ends = true;
    return verdict_of(walk.walk(meta_end.at, ElementEncoding{xfer.isExplicitVR(), xfer.isBigEndian()}, data_set),
                      walk.size());
}

}  // namespace dravlin::dicom::detail

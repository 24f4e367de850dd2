// What DCMTK's read of a file would cost, judged from the element headers alone before DCMTK builds
// the data set. DCMTK reads a sequence within a sequence by a call within a call, keeps every element
// and item it reads, and goes through every header it is given, so the bytes alone decide how deep
// its stack goes, how much memory it takes and how long it reads. The walk reads eight or twelve
// bytes per element, skips every value by its length, and refuses a file whose read would go past
// a bound: sequences nested deeper than any data set's, more memory than all the service's reads
// may take or than its bytes justify, more work than DCMTK does in a second or two, elements so out
// of order that sorting them in takes longer still. What each step costs is the cost model's
// (read_cost.hpp), to which the walk reports what it reads. What the read of a file it lets
// through costs (its memory, counted apart for the structure and the values, and an encoded copy's
// bytes) goes to the reader, which takes that memory from the service's read budget before DCMTK
// reads.
//
// The walk follows DCMTK's reader step by step, and counts from the bytes, never from the
// dictionary: where only the dictionary tells what DCMTK does (Implicit VR: whether a value is a
// sequence, whether an item holds a data set or a fragment, whether a value of undefined length is
// read as items or skipped), the walk takes every way the bytes allow, one after another, and
// judges the file by the worst. A value of defined length that begins with an item (or a sequence
// delimiter) is first read as a sequence; where that reading stops at something DCMTK would fail
// on, DCMTK did not take the value for one (or failed there), and the walk goes on after the value
// as after any other. A reading that ends where the value ends leaves nothing else to look at;
// one that ends elsewhere is followed on, and the other way is walked afterwards.
//
// Zero bytes that follow a data set to the end of the file are padding: DCMTK's read is made to
// end where they begin. A deflated data set is walked as it inflates.

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include "internal.hpp"
#include "read_cost.hpp"

namespace dravlin::dicom::detail {
namespace {

// Headers the walk reads over every way it takes through one file; a real file is walked about once.
constexpr uint64_t kMaxWalkSteps = 16'000'000;
// What a deflated data set may inflate to, over every way the walk takes through it: real data sets
// deflate 2:1 to 4:1 (images), some 3:1 to 7:1 (a structure set's contours) and up to 30:1 to 40:1
// (the most repetitive headers: an enhanced CT's per-frame groups, a CT naming 50,000 images;
// pydicom's test files at most 42:1), while a stream of one byte repeated inflates 1,000:1. Past
// its first 64 MiB (an allowance that costs the walk some 0.1 s whatever it holds) a stream may
// inflate to at most 64 times the bytes read of it; and to 1 GiB in all (a deflated enhanced CT
// of 2,000 slices of 512x512, its pixel data included). Bytes read from the file to inflate count
// against the same 1 GiB (empty blocks inflate to nothing).
constexpr uint64_t kMaxInflated = uint64_t{1} << 30;
constexpr uint64_t kInflatedAllowance = uint64_t{64} << 20;
constexpr uint64_t kMaxInflationRatio = 64;
// Bytes the walk reads of a file beyond one pass over it, over every way it takes: a way may read
// a block for each element it goes past.
constexpr uint64_t kMaxReread = uint64_t{1} << 30;
// Ways the walk keeps to take later and the containers kept with them (some hundred bytes and some
// forty bytes each): a real file keeps one way for each container open at most, while a value that
// a reading as a sequence comes out of elsewhere keeps its way with every container around it.
constexpr uint64_t kMaxWaysKept = uint64_t{1} << 17;

// The most the walk asks to look at at once; a header is 8 or 12 bytes, and most data sets hold a
// few kilobytes of them before their pixel data.
constexpr size_t kWalkBlockSize = 16 * 1024;
// The blocks of the file the walk holds: any span it asks for lies within them.
constexpr size_t kHeldBlocks = kWalkBlockSize / kFileBlockSize + 1;
// Where a Part-10 file's meta group begins (after the preamble and "DICM").
constexpr uint64_t kMetaGroupAt = 132;
// A run of this many empty elements of tag zero (64 KiB of zero bytes) at the top level is looked
// at as padding: when zero bytes run from it to the end of the file, DCMTK's read ends there.
constexpr uint64_t kZeroRunLooked = 8192;
// Zero bytes after a data set are read, to know that nothing else follows, up to this many; the
// holes of a sparse file are passed over unread.
constexpr uint64_t kMaxPaddingRead = uint64_t{64} << 20;
constexpr size_t kPaddingBlockSize = 256 * 1024;

constexpr uint64_t kNoEnd = std::numeric_limits<uint64_t>::max();
constexpr uint16_t kMetaGroup = 0x0002;
constexpr uint16_t kMetaGroupSwapped = 0x0200;
constexpr uint32_t kTransferSyntaxTag = 0x00020010;
constexpr uint32_t kGroupLengthTag = 0x00020000;
constexpr uint16_t kItemGroup = 0xFFFE;
constexpr uint16_t kItemElement = 0xE000;
constexpr uint16_t kItemEndElement = 0xE00D;
constexpr uint16_t kSequenceEndElement = 0xE0DD;
constexpr uint32_t kPixelDataTag = 0x7FE00010;
constexpr uint32_t kDirectoryRecordsTag = 0x00041220;
constexpr uint32_t kDirectoryRecordTypeTag = 0x00041430;
// The longest value a code string holds, and so a directory record's type.
constexpr uint32_t kMaxCodeStringLength = 16;

// The bytes the walk reads: a file as it lies on disk, or a data set as it inflates.
class Bytes {
public:
    virtual ~Bytes() = default;
    // Up to `n` bytes (at most a block) at `pos`, fewer where the bytes end; empty where they cannot
    // be read (DCMTK's own read fails there as well).
    virtual std::string_view at(uint64_t pos, size_t n) = 0;
    // Where a value skipped by its length can still end inside the bytes.
    virtual uint64_t size() const = 0;
    // Whether DCMTK loads every value it reads from them (no value is left to be loaded later).
    virtual bool loads_all() const = 0;
    // Whether reading them took more than the walk may spend on them.
    virtual bool exhausted() const { return false; }
};

// Spans of the file read through a buffer of aligned blocks, each noted in the file's reads as
// the walk judged it; nothing past the size the file had when opened.
class FileBytes final : public Bytes {
public:
    explicit FileBytes(const OpenedFile& file)
        : file_(file), size_(file.size()), budget_(size_ + kMaxReread) {}

    // DCMTK's read is to end here: nothing past it is read.
    void end_at(uint64_t end) { size_ = std::min(size_, end); }

    std::string_view at(uint64_t pos, size_t n) override {
        if (pos >= size_ || exhausted()) return {};
        n = static_cast<size_t>(std::min<uint64_t>({n, kWalkBlockSize, size_ - pos}));
        if (pos < held_at_ || pos + n > held_at_ + held_) hold(pos, pos + n);
        if (pos < held_at_ || pos >= held_at_ + held_) return {};  // a read failed: noted in the file's reads
        return std::string_view(block_.data() + (pos - held_at_), std::min<uint64_t>(n, held_at_ + held_ - pos));
    }
    uint64_t size() const override { return size_; }
    bool loads_all() const override { return false; }
    bool exhausted() const override { return read_ > budget_; }
    // Bytes read from the file besides, counted with these.
    void count_read(uint64_t n) { read_ += n; }

private:
    // Makes the buffer hold [from, to), which lies within kHeldBlocks blocks: the blocks held already
    // from the first one needed on are kept (walking on, they move to the front).
    void hold(uint64_t from, uint64_t to) {
        const uint64_t first = from / kFileBlockSize;
        const uint64_t held_first = held_at_ / kFileBlockSize;
        if (held_ > 0 && first >= held_first && first < held_first + (held_ + kFileBlockSize - 1) / kFileBlockSize) {
            const uint64_t drop = (first - held_first) * kFileBlockSize;
            std::memmove(block_.data(), block_.data() + drop, held_ - drop);
            held_ -= drop;
        } else {
            held_ = 0;
        }
        held_at_ = first * kFileBlockSize;
        // Whole blocks follow one another until the file's last, which may be short.
        if (held_at_ + held_ >= to || held_ % kFileBlockSize != 0) return;
        const uint64_t index = first + held_ / kFileBlockSize;
        const size_t count = static_cast<size_t>((to - held_at_ - held_ + kFileBlockSize - 1) / kFileBlockSize);
        const auto got = read_blocks(file_, index, count, block_.data() + held_);
        if (!got) return;
        for (size_t at = 0; at < *got; at += kFileBlockSize) {
            const size_t n = std::min<size_t>(kFileBlockSize, *got - at);
            file_.reads->judged(index + at / kFileBlockSize, std::string_view(block_.data() + held_ + at, n));
        }
        held_ += *got;
        read_ += *got;
    }

    const OpenedFile& file_;
    uint64_t size_;
    uint64_t budget_;
    uint64_t read_ = 0;
    std::array<char, kHeldBlocks * kFileBlockSize> block_;  // on the stack: no allocation per file
    uint64_t held_at_ = 0;
    uint64_t held_ = 0;
};

// A deflated data set, inflated from `start` in the file as DCMTK inflates it (raw deflate, a zero
// byte added after the file's last), with the bytes around the last position read kept: a position
// before them is reached by inflating again from the start, within kMaxInflated in all (inflated,
// and read to inflate).
class InflatedBytes final : public Bytes {
public:
    InflatedBytes(const OpenedFile& file, uint64_t start) : file_(file), start_(start), file_size_(file.size()) {
        restart();
    }
    ~InflatedBytes() override { ::inflateEnd(&z_); }
    InflatedBytes(const InflatedBytes&) = delete;
    InflatedBytes& operator=(const InflatedBytes&) = delete;

    std::string_view at(uint64_t pos, size_t n) override {
        if (pos < held_at_) restart();
        while (pos + n > held_at_ + held_.size() && !ended_ && !exhausted()) {
            // What lies well before `pos` is no longer needed.
            if (pos > held_at_ + kKeep) {
                const size_t drop = static_cast<size_t>(std::min<uint64_t>(held_.size(), pos - kKeep - held_at_));
                held_.erase(0, drop);
                held_at_ += drop;
            }
            inflate_some();
        }
        if (pos >= held_at_ + held_.size()) return {};
        const size_t from = static_cast<size_t>(pos - held_at_);
        return std::string_view(held_.data() + from, std::min(n, held_.size() - from));
    }
    // Its size is known only once inflated: a value skipped may end anywhere.
    uint64_t size() const override { return kNoEnd; }
    bool loads_all() const override { return true; }
    bool exhausted() const override {
        return inflated_ > kMaxInflated || consumed_ > kMaxInflated || over_ratio();
    }
    // Inflated past what any real data set deflates to for the bytes read of it.
    bool over_ratio() const { return inflated_ > kInflatedAllowance + kMaxInflationRatio * consumed_; }
    // Where the inflated bytes end, once a read has reached their end (the stream ended, or broke
    // off where its file or its data ended).
    std::optional<uint64_t> end() const {
        if (!ended_) return std::nullopt;
        return held_at_ + held_.size();
    }
    // Whether the stream reached its own end, rather than breaking off.
    bool complete() const { return complete_; }
    // Bytes inflated so far.
    uint64_t inflated() const { return inflated_; }

private:
    static constexpr uint64_t kKeep = 16 * 1024;
    // Inflated at a time: the headers before the pixel data are most often a few kilobytes.
    static constexpr size_t kOutChunk = 4 * 1024;

    void restart() {
        if (started_) ::inflateEnd(&z_);
        z_ = z_stream{};
        started_ = ::inflateInit2(&z_, -MAX_WBITS) == Z_OK;
        ended_ = !started_;
        complete_ = false;
        in_pos_ = start_;
        padded_ = false;
        held_.clear();
        held_.reserve(kKeep + 2 * kOutChunk);
        held_at_ = 0;
    }

    void inflate_some() {
        if (z_.avail_in == 0) {
            size_t got = 0;
            size_t from = 0;
            if (in_pos_ < file_size_) {
                // The blocks from the one the position lies in, whole, as the walk judges what it reads.
                const uint64_t index = in_pos_ / kFileBlockSize;
                const auto read = read_blocks(file_, index, in_.size() / kFileBlockSize, in_.data());
                for (size_t at = 0; read && at < *read; at += kFileBlockSize) {
                    const size_t n = std::min<size_t>(kFileBlockSize, *read - at);
                    file_.reads->judged(index + at / kFileBlockSize, std::string_view(in_.data() + at, n));
                }
                from = static_cast<size_t>(in_pos_ % kFileBlockSize);
                got = read && *read > from ? *read - from : 0;
                in_pos_ += got;
                consumed_ += got;
            }
            if (got == 0) {
                if (padded_) {
                    ended_ = true;
                    return;
                }
                in_[0] = 0;  // DCMTK's pad byte: the end of a raw stream shows only after it
                from = 0;
                got = 1;
                padded_ = true;
            }
            z_.next_in = reinterpret_cast<Bytef*>(in_.data() + from);
            z_.avail_in = static_cast<uInt>(got);
        }
        z_.next_out = reinterpret_cast<Bytef*>(out_.data());
        z_.avail_out = static_cast<uInt>(out_.size());
        const int status = ::inflate(&z_, Z_NO_FLUSH);
        const size_t made = out_.size() - z_.avail_out;
        held_.append(out_.data(), made);
        inflated_ += made;
        // A damaged stream ends where it breaks, as DCMTK's read of it does.
        if (status == Z_STREAM_END || (status != Z_OK && status != Z_BUF_ERROR)) ended_ = true;
        if (status == Z_STREAM_END) complete_ = true;
        if (status == Z_BUF_ERROR && made == 0 && padded_ && z_.avail_in == 0) ended_ = true;
    }

    const OpenedFile& file_;
    uint64_t start_;
    uint64_t file_size_;
    z_stream z_{};
    bool started_ = false;
    bool ended_ = false;
    bool complete_ = false;
    bool padded_ = false;
    uint64_t in_pos_ = 0;
    std::array<char, 4 * kFileBlockSize> in_;  // not cleared: only what is read into it is used
    std::array<char, kOutChunk> out_;
    std::string held_;
    uint64_t held_at_ = 0;
    uint64_t inflated_ = 0;
    uint64_t consumed_ = 0;
};

// Whether every byte of the file from `from` to `size` is zero. What the file system keeps as a
// hole is zero bytes unread; bytes it holds are read, at most kMaxPaddingRead of them (past that,
// no). Every read here is a pread, so moving the descriptor's offset to look for data costs no
// other reader of it anything. `bytes_read` (zero on the call) gets what was read. A read that fails
// is noted in the file's reads.
bool zero_bytes_to(const OpenedFile& file, uint64_t from, uint64_t size, uint64_t& bytes_read) {
    // Offsets in the file itself, after any preamble it is read behind (elements come before).
    if (from < file.preamble) return false;
    from -= file.preamble;
    size -= file.preamble;
    const int fd = file.fd->get();
    std::vector<char> block;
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
            if (r <= 0) {
                file.reads->failed(r < 0 ? ParseError::unreadable(util::IoError::last())
                                         : ParseError::changed_while_read());
                return false;
            }
            const auto n = static_cast<size_t>(r);
            if (block[0] != 0 || std::memcmp(block.data(), block.data() + 1, n - 1) != 0) return false;
            pos += n;
            bytes_read += n;
        }
    }
    return true;
}

// What the walk is inside of: a data set (the file's, or an item's), or the items of a sequence or
// of encapsulated pixel data. A container of defined length ends at the first element boundary at
// or past where its length says (DCMTK goes on after an element that runs past that end, and so
// does the walk); one of undefined length at its delimiter.
struct Container {
    enum class Kind : uint8_t { DataSet, Items, Fragments };
    Kind kind = Kind::DataSet;
    bool item = false;       // a data set: an item's (an item delimiter ends it)
    bool uncertain = false;  // items: maybe fragments of pixel data, as only the dictionary tells
    // Items: a DICOMDIR's directory records; a data set: one of them, past whose end DCMTK reads on.
    bool records = false;
    ElementEncoding encoding;
    uint64_t end = kNoEnd;
    int32_t choice = -1;  // the way not taken when this container was entered, if any
    bool has_last = false;
    uint32_t last_tag = 0;  // a data set: the tag of its element before
    uint32_t elements = 0;  // a data set: elements DCMTK keeps in it so far
    // A data set: the private creators DCMTK has noted in it so far (every one read, repeats too),
    // and the longest text one of them holds.
    uint32_t creators = 0;
    uint32_t longest_creator = 0;
};

// A run of empty elements of tag zero at the top level.
struct ZeroRun {
    uint64_t from = kNoEnd;  // where it began
    uint64_t count = 0;
    bool own_elements = false;  // elements of the data set's own came before
};

// The other way at a point where the walk took one of two: going on at `alt` with the walk as it
// was there. Dropped once the way taken reaches `alt` as well (nothing new past it); kept to be
// walked when it comes out elsewhere, with the containers as they were then.
struct Choice {
    uint64_t alt = 0;
    size_t open_size = 0;
    Costs costs;  // with the value DCMTK loads when it skips to `alt`
    ZeroRun zeros;
    bool dominated = false;
    bool pending = false;
    std::vector<Container> stack;  // pending: the containers to go on in
};

// Where the walk's outermost data set ends, besides the end of its bytes.
struct TopLevel {
    // At the first element boundary at or past this (a meta group by its group length).
    uint64_t end = kNoEnd;
    // Before the first element of another group than 0002 (a meta group without its length).
    bool meta_group_only = false;
    // At its first element at or after the pixel data (a read up to the pixel data).
    bool stops_at_pixel_data = false;
    // Where zero bytes begin that run to the end of the file, after elements of its own.
    bool zero_padding_ends = false;
    // A meta group: its first (0002,0010) is noted, an item delimiter ends it, and no sequence is
    // taken in it (DCMTK looks for the transfer syntax inside sequences too).
    bool meta = false;
};

struct WalkOutcome {
    enum class Kind : uint8_t {
        Ended,    // some reading ended by a rule of the TopLevel; `at` the earliest such end
        Through,  // every reading ends (or fails) where DCMTK's read does by itself
        Refused,  // `reason`
    };
    Kind kind = Kind::Through;
    uint64_t at = 0;
    std::string reason;
    bool guessed = false;  // Refused: in a reading that only the dictionary would tell is DCMTK's
};

std::string at_byte(uint64_t pos) { return " at byte " + std::to_string(pos); }

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// Whether eight bytes are all zero.
bool is_zero(std::string_view eight) {
    uint64_t v = 0;
    std::memcpy(&v, eight.data(), sizeof v);
    return v == 0;
}

// How DCMTK reads an explicit VR it is given: its header form, and what it makes of a value of
// undefined length.
enum class Undefined : uint8_t {
    Sequence,          // items in the data set's encoding
    ImplicitSequence,  // items in Implicit VR Little Endian (UN, and VRs DCMTK does not know)
    Fragments,         // pixel data's fragments (OB, OW and the like; or a value skipped or a failure)
    Skipped,           // a value 0xFFFFFFFF bytes long
    Fails,
};
struct ExplicitVr {
    size_t header_size = kElementHeaderSize;
    bool standard = false;  // one DCMTK knows as standard
    bool sequence = false;  // SQ: a value of defined length is items too
    bool fails = false;     // DCMTK fails on the element whatever its length
    bool uid = false;       // UI
};

// The VRs DCMTK takes for standard ones, by their two capitals: a bit for each second letter.
constexpr std::array<uint32_t, 26> kStandardVrs = [] {
    std::array<uint32_t, 26> t{};
    for (const char* vr : {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT", "OB", "OD", "OF", "OL",
                           "OV", "OW", "PN", "SH", "SL", "SQ", "SS", "ST", "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US",
                           "UT", "UV"})
        t[static_cast<size_t>(vr[0] - 'A')] |= uint32_t{1} << (vr[1] - 'A');
    return t;
}();

ExplicitVr explicit_vr(char c1, char c2) {
    ExplicitVr r;
    const auto is = [&](const char* v) { return c1 == v[0] && c2 == v[1]; };
    if (is_upper(c1) && is_upper(c2)) {
        const char vr[2] = {c1, c2};
        r.standard = (kStandardVrs[static_cast<size_t>(c1 - 'A')] & (uint32_t{1} << (c2 - 'A'))) != 0;
        if (is_long_vr(std::string_view(vr, 2))) r.header_size = kLongElementHeaderSize;
        r.sequence = is("SQ");
        r.uid = is("UI");
    } else if (is("ox") || is("px") || is("lt")) {
        // DCMTK's own names for VRs it uses inside, which it also takes from a file.
        r.header_size = kLongElementHeaderSize;
    } else if (is("na") || is("pi")) {
        r.fails = true;
    }
    return r;
}

// What DCMTK makes of a value of undefined length of an explicit VR. Asked of such values only: the
// VR is looked up.
Undefined undefined_value(char c1, char c2, uint32_t tag) {
    const auto is = [&](const char* v) { return c1 == v[0] && c2 == v[1]; };
    if (is("SQ")) return Undefined::Sequence;
    if (is("OB") || is("OW") || is("px")) return Undefined::Fragments;
    if (is("ox")) return tag == kPixelDataTag ? Undefined::Fragments : Undefined::Skipped;
    if (is("OX") && tag == kPixelDataTag) return Undefined::Fragments;  // DCMTK takes it for OW
    if (is("na") || is("pi")) return Undefined::Fails;
    if (is("UN")) return Undefined::ImplicitSequence;
    if (is("lt") || is("xs") || is("up")) return Undefined::Skipped;
    // A VR DCMTK does not know (capitals: a new one, with a 32-bit length; anything else: none,
    // with a 16-bit length) is read as UN.
    const char name[3] = {c1, c2, '\0'};
    return DcmVR(name).isStandard() ? Undefined::Skipped : Undefined::ImplicitSequence;
}

// Whether DCMTK's read of a file asks for the element's value, which it then loads from the file
// whatever its length: a meta group's transfer syntax, the values that settle other elements' VRs,
// a directory record's type and its number of references.
bool loaded_when_asked(uint32_t tag, const TopLevel& top) {
    if (top.meta) return tag == kTransferSyntaxTag;
    return tag == 0x00280103       // Pixel Representation
           || tag == 0x54001004    // Waveform Bits Allocated
           || tag == 0x00041430    // Directory Record Type
           || tag == 0x00041600;   // Number of References
}

// Whether DCMTK, reading the element in Implicit VR, settles its VR by looking up another element
// of its data set among all of them: Pixel Representation for the pixel values that may be signed,
// Waveform Bits Allocated for the waveform's values.
bool vr_looked_up(uint32_t tag) {
    switch (tag) {
        case 0x00189810:  // Zero Velocity Pixel Value
        case 0x00280106:  // Smallest Image Pixel Value
        case 0x00280107:  // Largest Image Pixel Value
        case 0x00280108:  // Smallest Pixel Value in Series
        case 0x00280109:  // Largest Pixel Value in Series
        case 0x00280120:  // Pixel Padding Value
        case 0x00280121:  // Pixel Padding Range Limit
        case 0x00283002:  // LUT Descriptor
        case 0x00409211:  // Real World Value Last Value Mapped
        case 0x00409216:  // Real World Value First Value Mapped
        case 0x00603004:  // Histogram First Bin Value
        case 0x00603006:  // Histogram Last Bin Value
        case 0x54000110:  // Channel Minimum Value
        case 0x54000112:  // Channel Maximum Value
        case 0x5400100A:  // Waveform Padding Value
        case 0x54001010:  // Waveform Data
            return true;
        default: return false;
    }
}

// The probe DCMTK reads a meta group's encoding by, from its first six bytes.
struct TransferSyntaxProbe : DcmItem {
    using DcmItem::checkTransferSyntax;
};

std::optional<ElementEncoding> meta_group_encoding(std::string_view first) {
    // Almost every meta group begins with (0002,0000) UL or (0002,0001) OB, which DCMTK reads as
    // Explicit VR Little Endian: told without asking it.
    if (first.size() >= 6 && first[0] == 0x02 && first[1] == 0x00 && first[3] == 0x00 &&
        (first[2] == 0x00 || first[2] == 0x01) && (first.substr(4, 2) == "UL" || first.substr(4, 2) == "OB"))
        return ElementEncoding{/*explicit_vr=*/true, /*big_endian=*/false};
    DcmInputBufferStream stream;
    stream.setBuffer(first.data(), static_cast<offile_off_t>(first.size()));
    stream.setEos();
    TransferSyntaxProbe probe;
    const DcmXfer xfer(probe.checkTransferSyntax(stream));
    if (xfer.getXfer() == EXS_Unknown) return std::nullopt;
    return ElementEncoding{xfer.isExplicitVR(), xfer.isBigEndian()};
}

// Walks of one file's bytes, one after another (a meta group, then the data set).
class ElementWalk {
public:
    explicit ElementWalk(const OpenedFile& file)
        : file_(file),
          size_(file.size()),
          file_bytes_(file),
          bytes_(&file_bytes_),
          model_(read_memory_budget()->total()) {}

    Bytes& bytes() { return *bytes_; }
    uint64_t file_size() const { return size_; }

    // The data set from here on is deflated, from `start` in the file.
    void inflate_from(uint64_t start) {
        inflated_ = std::make_unique<InflatedBytes>(file_, start);
        bytes_ = inflated_.get();
        model_.set_inflated(true);
    }

    // Where the value of the first top-level (0002,0010) a walk went past lies, and whether DCMTK
    // takes it for a UID (its VR UI, or none written).
    struct Value {
        uint64_t at = 0;
        uint32_t length = 0;
        bool uid = false;
    };
    const std::optional<Value>& transfer_syntax() const { return transfer_syntax_; }
    // What DCMTK's read costs at worst over the readings walked so far that it may take.
    ReadCost cost() const { return worst_; }
    // A deflated data set: where DCMTK's read of it would end inside an element, the inflated bytes
    // ending before the element does (its stream cut short), as a plain file's check of the whole
    // names it; or that its stream breaks off before its own end.
    const std::optional<std::string>& cut() const { return cut_; }

    WalkOutcome walk(uint64_t start, ElementEncoding encoding, const TopLevel& top);

private:
    // How one step of a reading ends it.
    enum class Step : uint8_t { Next, Stops, Ends };

    std::optional<std::string> over_bound() const;
    // The bytes DCMTK parses, as far as they are known: the file's (up to where its read is to
    // end), or what the deflated stream has inflated to so far.
    uint64_t bytes_parsed() const { return inflated_ ? inflated_->inflated() : file_bytes_.size(); }
    // Keeps the reading under way's costs where they are the worst so far.
    void note_worst() { CostModel::note_worst(worst_, costs_); }
    bool enter(const Container& c, uint64_t alt);
    void close();
    bool skip_fits(uint64_t from) const { return from + kUndefinedLength <= bytes_->size(); }
    // Whether zero bytes run from `from` to the end of the file; what it takes to tell is counted
    // with what the walk reads.
    bool padding_to_end(uint64_t from) {
        uint64_t read = 0;
        const bool zeros = zero_bytes_to(file_, from, size_, read);
        file_bytes_.count_read(read);
        return zeros;
    }
    std::optional<std::string> read_element(std::string_view head, Container& in, const TopLevel& top, Step& step);
    // The inflated bytes ended where the reading looked for a header, `left` of its bytes there.
    void note_cut(size_t left);
    std::optional<std::string> read_zero_run(Container& in, const TopLevel& top, Step& step);

    const OpenedFile& file_;
    uint64_t size_;
    FileBytes file_bytes_;
    std::unique_ptr<InflatedBytes> inflated_;
    Bytes* bytes_;
    std::optional<Value> transfer_syntax_;
    std::optional<std::string> cut_;
    // The value the reading under way skipped by its length last: its element's tag, where the
    // value begins and its length.
    struct Skipped {
        uint32_t tag = 0;
        uint64_t at = 0;
        uint32_t length = 0;
    };
    std::optional<Skipped> last_skipped_;
    // What each step costs; the memory a read may take is what the service's reads take from in all.
    CostModel model_;
    ReadCost worst_;

    // The reading under way.
    uint64_t pos_ = 0;
    std::vector<Container> open_;
    Costs costs_;
    ZeroRun zeros_;
    std::vector<Choice> choices_;
    uint64_t containers_kept_ = 0;  // in the stacks of the pending choices
    bool guessed_ = false;
    uint64_t steps_ = 0;
};

std::optional<std::string> ElementWalk::over_bound() const {
    if (auto bound = model_.over_bound(costs_, bytes_parsed(), pos_)) return bound;
    if (choices_.size() + containers_kept_ > kMaxWaysKept)
        return "elements that can be read in too many ways" + at_byte(pos_);
    return std::nullopt;
}

// Enters a sequence's items or an item's data set; with `alt`, DCMTK may instead go on there.
// False when that goes deeper than the bound.
bool ElementWalk::enter(const Container& c, uint64_t alt) {
    if (open_.size() > 2 * kMaxSequenceNesting) return false;
    open_.push_back(c);
    if (alt != kNoEnd) {
        open_.back().choice = static_cast<int32_t>(choices_.size());
        // Going on at `alt`, DCMTK takes what lies before it for one value, and loads it unless
        // it is long and can be left in the file.
        Costs other = costs_;
        model_.value(other, alt - pos_, model_.loads(alt - pos_));
        choices_.push_back(Choice{alt, open_.size() - 1, other, zeros_, false, false, {}});
    }
    return true;
}

// Leaves the innermost container where the reading is. The other way at its entry, if any, is
// walked later only where this one comes out elsewhere.
void ElementWalk::close() {
    const int32_t index = open_.back().choice;
    open_.pop_back();
    if (index < 0 || static_cast<size_t>(index) >= choices_.size()) return;
    Choice& choice = choices_[static_cast<size_t>(index)];
    if (choice.dominated || choice.pending) return;
    if (pos_ == choice.alt) {
        choice.dominated = true;
        // Nothing later is left to walk when it is the latest: a real file keeps no list of them.
        while (!choices_.empty() && choices_.back().dominated) choices_.pop_back();
    } else {
        choice.pending = true;
        choice.stack = open_;
        containers_kept_ += open_.size();
    }
}

// One element of a data set, its header at the start of `head`: counted, and its value skipped or
// entered. A refusal, or `step` set to where the reading stops.
std::optional<std::string> ElementWalk::read_element(std::string_view head, Container& in, const TopLevel& top,
                                                Step& step) {
    if (!top.meta && is_zero(head.substr(0, kElementHeaderSize))) return read_zero_run(in, top, step);
    const ElementEncoding encoding = in.encoding;
    const bool big = encoding.big_endian;
    const uint16_t group = read_u16(head.data(), big), element = read_u16(head.data() + 2, big);
    const uint32_t tag = (uint32_t{group} << 16) | element;
    const bool top_level = open_.size() == 1;
    ExplicitVr vr;
    uint32_t length = 0;
    if (encoding.explicit_vr) {
        vr = explicit_vr(head[4], head[5]);
        if (vr.fails) {
            step = Step::Stops;
            return std::nullopt;
        }
        if (head.size() < vr.header_size) {  // the bytes end inside the header: DCMTK fails
            step = Step::Stops;
            return std::nullopt;
        }
        length = vr.header_size == kLongElementHeaderSize ? read_u32(head.data() + 8, big) : read_u16(head.data() + 6, big);
    } else {
        length = read_u32(head.data() + 4, big);
    }
    const uint64_t value_at = pos_ + vr.header_size;
    // An item of defined length fails on an element longer than what is left of it (a directory
    // record does not: DCMTK reads on past its end).
    if (in.item && !in.records && in.end != kNoEnd && length != kUndefinedLength && value_at <= in.end &&
        length > in.end - value_at) {
        step = Step::Stops;
        return std::nullopt;
    }
    // DCMTK checks a directory record's type once it has read the record, cutting a value longer
    // than a code string may be; on some such values DCMTK 3.6.7 throws out of its read, leaving
    // behind what it had read of the records. No directory record has a type that long.
    if (in.records && in.kind == Container::Kind::DataSet && tag == kDirectoryRecordTypeTag &&
        length != kUndefinedLength && length > kMaxCodeStringLength)
        return "a directory record type of " + std::to_string(length) + " bytes" + at_byte(pos_);

    // Its cost. An element again right after itself is dropped by DCMTK, once read (its value
    // loaded, behind a deflated stream whatever its length); one with a lower tag than the one
    // before is filed in by walking back over the elements before it.
    model_.element_header(costs_, !encoding.explicit_vr || vr.standard);
    const bool repeated = in.has_last && in.last_tag == tag;
    const bool defined_value = length != kUndefinedLength && !vr.sequence;
    // DCMTK notes each private creator it reads, repeats too, in an entry that holds the text of the
    // one kept (loaded from the file whatever its length), and looks the creator of every private
    // element up among the entries, one after another.
    const bool creator = (group & 1) != 0 && element >= 0x0010 && element <= 0x00FF && defined_value;
    const bool private_element = (group & 1) != 0 && element >= 0x1000;
    if (private_element) model_.private_element(costs_, in.creators, in.longest_creator);
    if (!encoding.explicit_vr && vr_looked_up(tag)) model_.vr_looked_up(costs_, in.elements);
    const bool loaded = model_.loads(length) || creator || loaded_when_asked(tag, top);
    // Implicit VR: a value of defined length is read as a sequence if the dictionary says so, which
    // it may for any tag (private ones by their creator). It is read as one where DCMTK could, that
    // is where it begins with an item or a sequence delimiter (eight bytes, even if the value is
    // shorter); the other way, as a value, is walked as a choice.
    bool items_begin = false;
    if (!encoding.explicit_vr && length != kUndefinedLength && length != 0) {
        const std::string_view start = bytes_->at(value_at, kElementHeaderSize);
        items_begin = start.size() == kElementHeaderSize && read_u16(start.data(), big) == kItemGroup &&
                      (read_u16(start.data() + 2, big) == kItemElement ||
                       read_u16(start.data() + 2, big) == kSequenceEndElement);
    }
    if (!repeated) {
        model_.element_kept(costs_, in.has_last && tag < in.last_tag ? in.elements : 0,
                            private_element ? in.longest_creator : 0);
        ++in.elements;
        if (defined_value && !items_begin) model_.value(costs_, length, loaded);
    } else if (defined_value && loaded) {
        // Loaded, then dropped: it is held only while it is read, unless it alone is too much.
        model_.value_dropped(costs_, length);
    }
    if (creator) {
        ++in.creators;
        in.longest_creator = std::max(in.longest_creator, length);
        model_.creator_noted(costs_, in.longest_creator);
    }
    in.has_last = true;
    in.last_tag = tag;
    if (auto bound = over_bound()) return bound;

    // Elements of the data set's own end a run of zero bytes at the top level.
    if (top_level && !top.meta) {
        zeros_.from = kNoEnd;
        zeros_.count = 0;
        zeros_.own_elements = true;
    }
    if (top.meta && top_level && tag == kTransferSyntaxTag && !transfer_syntax_)
        transfer_syntax_ = Value{value_at, length, !encoding.explicit_vr || vr.uid};

    pos_ = value_at;
    const auto refuse_in_meta = [&]() -> std::optional<std::string> {
        if (top.meta) return "a file meta group holding a sequence" + at_byte(pos_);
        return std::nullopt;
    };
    const auto too_deep = [&]() {
        return "sequences nested more than " + std::to_string(kMaxSequenceNesting) + " deep" +
               at_byte(value_at - vr.header_size);
    };
    Container items{Container::Kind::Items, false, false, tag == kDirectoryRecordsTag, encoding, kNoEnd, -1, false, 0, 0};
    if (length != kUndefinedLength) {
        if (length == 0) return std::nullopt;
        uint64_t alt = kNoEnd;
        if (!encoding.explicit_vr) {
            if (!items_begin) {
                last_skipped_ = Skipped{tag, pos_, length};
                pos_ += length;
                return std::nullopt;
            }
            alt = pos_ + length;
        } else if (!vr.sequence) {
            last_skipped_ = Skipped{tag, pos_, length};
            pos_ += length;
            return std::nullopt;
        }
        if (auto r = refuse_in_meta()) return r;
        items.end = pos_ + length;
        if (!enter(items, alt)) return too_deep();
        return std::nullopt;
    }

    // Undefined length.
    uint64_t alt = kNoEnd;
    if (!encoding.explicit_vr) {
        // A sequence, its items data sets or fragments of pixel data; or a value skipped.
        items.uncertain = true;
        // Read as encapsulated pixel data, its fragments are held in a sequence of their own.
        model_.fragment_list(costs_);
        if (skip_fits(pos_)) alt = pos_ + kUndefinedLength;
    } else {
        switch (undefined_value(head[4], head[5], tag)) {
            case Undefined::Sequence: break;
            case Undefined::ImplicitSequence: items.encoding = ElementEncoding{false, false}; break;
            case Undefined::Fragments:
                items.kind = Container::Kind::Fragments;
                // Encapsulated pixel data: DCMTK holds its fragments in a sequence of their own,
                // noted in a list of the data's representations.
                model_.fragment_list(costs_);
                // Pixel data's are read as fragments; other values of these VRs may be skipped.
                if (tag != kPixelDataTag && !(head[4] == 'p' && head[5] == 'x') && skip_fits(pos_))
                    alt = pos_ + kUndefinedLength;
                break;
            case Undefined::Skipped:
                model_.value(costs_, kUndefinedLength, model_.loads(kUndefinedLength));
                if (auto bound = over_bound()) return bound;
                if (!skip_fits(pos_)) {
                    step = Step::Stops;  // DCMTK fails where the skip ends past the bytes
                    return std::nullopt;
                }
                pos_ += kUndefinedLength;
                return std::nullopt;
            case Undefined::Fails: step = Step::Stops; return std::nullopt;
        }
    }
    if (auto r = refuse_in_meta()) return r;
    if (!enter(items, alt)) return too_deep();
    return std::nullopt;
}

void ElementWalk::note_cut(size_t left) {
    const std::optional<uint64_t> end = inflated_->end();
    if (!end) return;
    if (pos_ > *end && last_skipped_ && last_skipped_->at <= *end && last_skipped_->at + last_skipped_->length == pos_) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "(%04X,%04X)", last_skipped_->tag >> 16, last_skipped_->tag & 0xFFFF);
        cut_ = "data set ends inside element " + std::string(tag) + ": " + std::to_string(last_skipped_->length) +
               " bytes declared, " + std::to_string(*end - last_skipped_->at) + " present";
    } else if (pos_ > *end || left > 0) {
        cut_ = "data set ends inside an element";
    } else if (!inflated_->complete()) {
        // Every element whole, but the stream breaks off before its own end (DCMTK's read of it
        // fails there): a stream still being written, or cut short between two elements.
        cut_ = "deflated stream breaks off before its end";
    }
}

// Zero bytes in a data set read as empty elements of tag zero, eight bytes each in every encoding,
// each dropped by DCMTK as a repeat of the one before: counted a block at a time.
std::optional<std::string> ElementWalk::read_zero_run(Container& in, const TopLevel& top, Step& step) {
    const std::string_view block = bytes_->at(pos_, kWalkBlockSize);
    uint64_t run = 0;
    while ((run + 1) * kElementHeaderSize <= block.size() && is_zero(block.substr(run * kElementHeaderSize, kElementHeaderSize)))
        ++run;
    // Up to the first element boundary at or past the end of an item of defined length.
    if (in.end != kNoEnd) run = std::min(run, (in.end - pos_ + kElementHeaderSize - 1) / kElementHeaderSize);
    model_.zero_headers(costs_, run);
    if (!(in.has_last && in.last_tag == 0)) {
        model_.element_kept(costs_, in.has_last ? in.elements : 0, 0);
        ++in.elements;
    }
    in.has_last = true;
    in.last_tag = 0;
    if (auto bound = over_bound()) return bound;
    if (open_.size() == 1) {
        if (zeros_.from == kNoEnd) zeros_.from = pos_;
        const uint64_t before = zeros_.count;
        zeros_.count += run;
        // Zero bytes from after the data set's own elements to the end of the file: DCMTK reads
        // them as one empty element, then drops each of the others as its repeat (and fails on a
        // last header cut short). Its read is made to end after the first, with the bytes of a short
        // last one, so it goes as before without going through the others.
        if (before < kZeroRunLooked && zeros_.count >= kZeroRunLooked && top.zero_padding_ends &&
            zeros_.own_elements && padding_to_end(pos_ + run * kElementHeaderSize)) {
            pos_ = zeros_.from + kElementHeaderSize + (size_ - zeros_.from) % kElementHeaderSize;
            // Every other reading of the file is of what DCMTK's read then gets.
            file_bytes_.end_at(pos_);
            step = Step::Ends;
            return std::nullopt;
        }
    }
    pos_ += run * kElementHeaderSize;
    return std::nullopt;
}

WalkOutcome ElementWalk::walk(uint64_t start, ElementEncoding encoding, const TopLevel& top) {
    pos_ = start;
    open_.assign(1, Container{Container::Kind::DataSet, false, false, false, encoding, top.end, -1, false, 0, 0});
    // What DCMTK keeps of a meta group, which it reads elements of any group into, it keeps beside
    // the data set: a walk of the data set goes on from the costs of the meta group's.
    zeros_ = ZeroRun{};
    choices_.clear();
    containers_kept_ = 0;
    guessed_ = false;
    WalkOutcome outcome;
    const auto refused = [&](std::string reason) {
        return WalkOutcome{WalkOutcome::Kind::Refused, 0, std::move(reason),
                           guessed_ || std::any_of(choices_.begin(), choices_.end(),
                                                   [](const Choice& c) { return !c.dominated; })};
    };
    for (;;) {
        Step step = Step::Next;
        if (++steps_ > kMaxWalkSteps) return refused("elements that can be read in too many ways" + at_byte(pos_));
        Container& in = open_.back();
        const bool top_level = open_.size() == 1;
        if (in.end != kNoEnd && pos_ >= in.end) {
            if (top_level) {
                step = Step::Ends;
            } else {
                close();
                continue;
            }
        }
        const std::string_view head = step == Step::Next ? bytes_->at(pos_, kLongElementHeaderSize) : std::string_view();
        if (step == Step::Next && head.size() < kElementHeaderSize) {
            if (bytes_->exhausted()) {
                if (!bytes_->loads_all()) return refused("elements that can be read in too many ways" + at_byte(pos_));
                if (inflated_->over_ratio())
                    return refused("a deflated data set that inflates to more than " +
                                   std::to_string(kMaxInflationRatio) + " times its size");
                return refused("a deflated data set that takes too long to inflate");
            }
            // The end of the bytes: where the outermost data set ends, or where DCMTK fails.
            step = Step::Stops;
            if (inflated_ && bytes_ == inflated_.get() && !guessed_ && !cut_) note_cut(head.size());
        }
        if (step == Step::Next) {
            const bool big = in.encoding.big_endian;
            const uint16_t group = read_u16(head.data(), big), element = read_u16(head.data() + 2, big);
            if (top_level && top.meta_group_only && group != kMetaGroup && group != kMetaGroupSwapped) {
                step = Step::Ends;
            } else if (group == kItemGroup &&
                       (element == kItemElement || element == kItemEndElement || element == kSequenceEndElement)) {
                // Items and delimiters: a tag and a 32-bit length in every encoding.
                const uint32_t length = read_u32(head.data() + 4, big);
                if (element == kItemElement)
                    model_.item_header(costs_);
                else
                    model_.delimiter(costs_);
                if (in.kind == Container::Kind::DataSet) {
                    // An item delimiter ends an item, or the outermost data set's read; DCMTK fails
                    // on the other two here.
                    if (element != kItemEndElement) {
                        step = Step::Stops;
                    } else {
                        pos_ += kElementHeaderSize;
                        if (in.item)
                            close();
                        else
                            step = top.meta ? Step::Ends : Step::Stops;
                    }
                } else if (element == kSequenceEndElement) {
                    pos_ += kElementHeaderSize;
                    close();
                } else if (element != kItemElement) {
                    step = Step::Stops;
                } else {
                    pos_ += kElementHeaderSize;
                    // A directory record comes with a list of its own for the records below it.
                    model_.item(costs_, in.records && in.kind == Container::Kind::Items);
                    const bool undefined = length == kUndefinedLength;
                    if (in.kind == Container::Kind::Fragments) {
                        // A fragment; one of undefined length is a value skipped.
                        if (undefined && !skip_fits(pos_)) {
                            step = Step::Stops;
                        } else {
                            model_.value(costs_, length, model_.loads(length));
                            pos_ += length;
                        }
                    } else {
                        // An item's data set; in uncertain items maybe a fragment instead.
                        uint64_t alt = kNoEnd;
                        if (in.uncertain) alt = undefined ? (skip_fits(pos_) ? pos_ + length : kNoEnd) : pos_ + length;
                        const Container item{Container::Kind::DataSet, true, false, in.records, in.encoding,
                                             undefined ? kNoEnd : pos_ + length, -1, false, 0, 0};
                        if (!enter(item, alt))
                            return refused("sequences nested more than " + std::to_string(kMaxSequenceNesting) +
                                           " deep" + at_byte(pos_ - kElementHeaderSize));
                    }
                }
                if (step == Step::Next) {
                    if (auto bound = over_bound()) return refused(*bound);
                }
            } else if (in.kind != Container::Kind::DataSet) {
                step = Step::Stops;  // DCMTK takes nothing but items here
            } else if (top.stops_at_pixel_data && top_level &&
                       ((uint32_t{group} << 16) | element) >= kPixelDataTag) {
                step = Step::Stops;  // DCMTK's read up to the pixel data ends here
            } else if (auto refusal = read_element(head, in, top, step)) {
                return refused(*refusal);
            }
        }
        if (step == Step::Next) continue;

        // This reading ends: the walk goes on with the latest way not taken. DCMTK's read, if it
        // is this one, has cost this much up to here (a read that fails there too).
        note_worst();
        if (step == Step::Ends) {
            if (outcome.kind != WalkOutcome::Kind::Ended || pos_ < outcome.at) outcome.at = pos_;
            outcome.kind = WalkOutcome::Kind::Ended;
        }
        while (!choices_.empty() && choices_.back().dominated) choices_.pop_back();
        if (choices_.empty()) {
            // What the read holds at worst against all the bytes it parses, now known: zero bytes
            // its read ends before, that counted while its elements were walked, count no more.
            if (auto bound = model_.over_bound(worst_, bytes_parsed())) return refused(*bound + at_byte(pos_));
            return outcome;
        }
        Choice choice = std::move(choices_.back());
        choices_.pop_back();
        containers_kept_ -= choice.stack.size();
        pos_ = choice.alt;
        costs_ = choice.costs;
        zeros_ = choice.zeros;
        if (choice.pending)
            open_ = std::move(choice.stack);
        else
            open_.resize(choice.open_size);
        guessed_ = true;
        if (auto bound = over_bound()) return refused(*bound);
    }
}

// What a walk of a file's data set says to its reader.
ElementsJudged verdict_of(const WalkOutcome& outcome, uint64_t size, const ReadCost& cost) {
    switch (outcome.kind) {
        case WalkOutcome::Kind::Refused: return ElementsJudged{outcome.reason, size, outcome.guessed, false, {}};
        case WalkOutcome::Kind::Ended: return ElementsJudged{std::nullopt, outcome.at, false, false, cost};
        case WalkOutcome::Kind::Through: break;
    }
    return ElementsJudged{std::nullopt, size, false, false, cost};
}

// The transfer syntax a UID value names as DCMTK reads it: up to its first NUL, by the UID or by
// DCMTK's own name for it (which holds spaces); white space is taken out only where DCMTK corrects
// input data.
E_TransferSyntax named_transfer_syntax(std::string_view value) {
    std::string uid(value.substr(0, value.find('\0')));
    if (dcmEnableAutomaticInputDataCorrection.get())
        std::erase_if(uid, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    return DcmXfer(uid.c_str()).getXfer();
}

}  // namespace

ElementsJudged judge_elements(const OpenedFile& file, uint64_t start, ElementEncoding encoding,
                              bool stops_at_pixel_data) {
    ElementWalk walk(file);
    TopLevel top;
    top.stops_at_pixel_data = stops_at_pixel_data;
    top.zero_padding_ends = true;
    const WalkOutcome outcome = walk.walk(start, encoding, top);
    const ElementsJudged judged = verdict_of(outcome, walk.file_size(), walk.cost());
    file_judged(file);
    return judged;
}

ElementsJudged judge_part10_elements(const OpenedFile& file) {
    return judge_part10_elements(file, /*stops_at_pixel_data=*/true);
}

namespace {

ElementsJudged walk_part10(const OpenedFile& file, bool stops_at_pixel_data) {
    ElementWalk walk(file);
    // DCMTK's read fails by itself: nothing of the file is read past where it fails, and what it
    // read up to there is what the walk saw.
    const auto fails = [&] { return ElementsJudged{std::nullopt, walk.file_size(), false, false, walk.cost()}; };
    const auto not_followed = [&](const std::string& what) {
        return ElementsJudged{"a file meta group " + what, walk.file_size(), false, /*not_followed=*/true, {}};
    };
    // The meta group is walked as DCMTK reads it, in the encoding DCMTK tells from its first bytes.
    // With a group length first, elements of any group up to the first element boundary at or past
    // where that length says; without one (or an empty one), the elements of group 0002.
    const std::string_view first = walk.bytes().at(kMetaGroupAt, kLongElementHeaderSize);
    if (first.size() < 2 || !((first[0] == 0x02 && first[1] == 0x00) || (first[0] == 0x00 && first[1] == 0x02)))
        return fails();  // no meta group: a Part-10 read refuses the file
    const auto meta_encoding = meta_group_encoding(first.substr(0, std::min<size_t>(first.size(), 6)));
    if (!meta_encoding) return fails();
    TopLevel meta;
    meta.meta = true;
    uint64_t meta_from = kMetaGroupAt;
    const auto group_length = read_element_header(first, *meta_encoding);
    const bool has_length = group_length &&
                            ((uint32_t{group_length->group} << 16) | group_length->element) == kGroupLengthTag &&
                            group_length->value_length != 0 && group_length->value_length != kUndefinedLength;
    if (!has_length) {
        meta.meta_group_only = true;
    } else {
        // DCMTK takes the group length's first four bytes for a number; of another VR it cannot.
        if (meta_encoding->explicit_vr && first.substr(4, 2) != "UL") return not_followed("length of another VR");
        if (group_length->value_length % 4 != 0) return not_followed("length not a multiple of four bytes");
        meta_from += group_length->size + group_length->value_length;
        const std::string_view value = walk.bytes().at(kMetaGroupAt + group_length->size, 4);
        if (value.size() < 4) return fails();
        meta.end = meta_from + read_u32(value.data(), meta_encoding->big_endian);
        // The group length is walked as the meta group's first element.
        meta_from = kMetaGroupAt;
    }
    const WalkOutcome meta_end = walk.walk(meta_from, *meta_encoding, meta);
    if (meta_end.kind == WalkOutcome::Kind::Refused) {
        auto judged = verdict_of(meta_end, walk.file_size(), walk.cost());
        judged.not_followed = meta_end.reason.starts_with("a file meta group");
        return judged;
    }
    if (meta_end.kind != WalkOutcome::Kind::Ended) return fails();
    // DCMTK reads the data set in the transfer syntax of the meta group's first (0002,0010), and
    // refuses a file whose meta group names none it knows without reading it.
    const auto& uid = walk.transfer_syntax();
    if (!uid || !uid->uid) return fails();
    // DCMTK takes the value up to its first NUL, however many bytes follow: a value that holds none
    // in its first block names no syntax DCMTK knows.
    const size_t looked_at = std::min<size_t>(uid->length, kWalkBlockSize);
    const std::string_view value = walk.bytes().at(uid->at, looked_at);
    if (value.size() != looked_at || (looked_at < uid->length && value.find('\0') == std::string_view::npos))
        return fails();
    const DcmXfer xfer(named_transfer_syntax(value));
    if (xfer.getXfer() == EXS_Unknown || xfer.getStreamCompression() == ESC_unsupported) return fails();
    // A value of no VR DCMTK knows, of undefined length, holds items in Implicit VR Little Endian
    // whatever the data set's byte order; in Implicit VR Big Endian (DCMTK's own entry, which no
    // writer uses) only the dictionary tells which order a value's items are in.
    if (!xfer.isExplicitVR() && xfer.isBigEndian()) return not_followed("naming Implicit VR Big Endian");
    TopLevel data_set;
    data_set.stops_at_pixel_data = stops_at_pixel_data;
    uint64_t start = meta_end.at;
    if (xfer.getStreamCompression() != ESC_none) {
        // Positions from here on are in the inflated stream: no zero bytes of it lie in the file to
        // end DCMTK's read at.
        walk.inflate_from(start);
        start = 0;
    } else {
        data_set.zero_padding_ends = true;
    }
    const WalkOutcome outcome = walk.walk(start, ElementEncoding{xfer.isExplicitVR(), xfer.isBigEndian()}, data_set);
    if (xfer.getStreamCompression() != ESC_none && outcome.kind == WalkOutcome::Kind::Ended) return fails();
    ElementsJudged judged = verdict_of(outcome, walk.file_size(), walk.cost());
    judged.deflated = xfer.getStreamCompression() != ESC_none;
    if (judged.deflated && !judged.refused) judged.cut = walk.cut();
    return judged;
}

}  // namespace

ElementsJudged judge_part10_elements(const OpenedFile& file, bool stops_at_pixel_data) {
    const ElementsJudged judged = walk_part10(file, stops_at_pixel_data);
    file_judged(file);
    return judged;
}

}  // namespace dravlin::dicom::detail

// The walk that judges a file's elements before DCMTK reads them, through the reader: files whose
// read would take DCMTK's stack, memory or time are refused within a bound, whatever their
// encoding, and every file DCMTK reads whole is read.

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of what is allocated (g++ ships no header declaring it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <dcmtk/dcmdata/dcfilefo.h>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/dicom/parser.hpp"
#include "dravlin/util/files.hpp"
#include "../../support/large_rtstruct.hpp"
#include "../../support/returns_within.hpp"
#include "fixtures.hpp"
#include "internal.hpp"

namespace dravlin::dicom {
namespace {

using namespace dravlin::dicom::testing;
using util::TempDir;

constexpr uint32_t kUndefined = 0xFFFFFFFF;

std::string be16(uint16_t v) { return std::string{char(v >> 8), char(v & 0xff)}; }
std::string be32(uint32_t v) { return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v & 0xffff)); }

// Explicit VR elements in either byte order; `length` when it is not the value's own.
struct Explicit {
    bool big = false;
    std::string u16(uint16_t v) const { return big ? be16(v) : le16(v); }
    std::string u32(uint32_t v) const { return big ? be32(v) : le32(v); }
    std::string tag(uint16_t g, uint16_t e) const { return u16(g) + u16(e); }
    std::string el(uint16_t g, uint16_t e, std::string_view vr, std::string_view v,
                   std::optional<uint32_t> length = std::nullopt) const {
        const uint32_t n = length.value_or(static_cast<uint32_t>(v.size()));
        if (detail::is_long_vr(vr)) return tag(g, e) + std::string(vr) + std::string(2, '\0') + u32(n) + std::string(v);
        return tag(g, e) + std::string(vr) + u16(static_cast<uint16_t>(n)) + std::string(v);
    }
    std::string item(uint32_t length = kUndefined) const { return tag(0xFFFE, 0xE000) + u32(length); }
    std::string item_end() const { return tag(0xFFFE, 0xE00D) + u32(0); }
    std::string sequence_end() const { return tag(0xFFFE, 0xE0DD) + u32(0); }

    // The fixture's identifying elements, with `inside` after the modality.
    std::string data_set(std::string_view inside = {}) const {
        const Ids ids;
        return el(0x0008, 0x0016, "UI", pad_uid(ids.sop_class)) + el(0x0008, 0x0018, "UI", pad_uid(ids.sop_instance)) +
               el(0x0008, 0x0060, "CS", ids.modality) + std::string(inside) + el(0x0010, 0x0020, "LO", ids.patient_id) +
               el(0x0020, 0x000D, "UI", pad_uid(ids.study)) + el(0x0020, 0x000E, "UI", pad_uid(ids.series));
    }
    // Sequences of undefined length nested `levels` deep.
    std::string nested(int levels) const {
        std::string bytes;
        for (int i = 0; i < levels; ++i) bytes += el(0x0008, 0x1140, "SQ", "", kUndefined) + item();
        for (int i = 0; i < levels; ++i) bytes += item_end() + sequence_end();
        return bytes;
    }
    // Preamble, "DICM" and a meta group in this byte order naming `ts`.
    std::string part10_head(std::string_view ts) const {
        const Ids ids;
        const std::string body = el(0x0002, 0x0001, "OB", std::string("\0\1", 2)) +
                                 el(0x0002, 0x0002, "UI", pad_uid(ids.sop_class)) +
                                 el(0x0002, 0x0003, "UI", pad_uid(ids.sop_instance)) +
                                 el(0x0002, 0x0010, "UI", pad_uid(std::string(ts)));
        return std::string(128, '\0') + "DICM" + el(0x0002, 0x0000, "UL", u32(static_cast<uint32_t>(body.size()))) +
               body;
    }
};

const Explicit kLittle{false};
const Explicit kBig{true};
constexpr const char* kImplicitLe = "1.2.840.10008.1.2";
constexpr const char* kExplicitLe = "1.2.840.10008.1.2.1";
constexpr const char* kExplicitBe = "1.2.840.10008.1.2.2";
constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";

// A raw deflate stream, as a deflated data set is written, fed in pieces.
class Deflater {
public:
    explicit Deflater(int level) {
        if (deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflate");
    }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    void feed(std::string_view in, int flush) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        do {
            z_.next_out = reinterpret_cast<Bytef*>(buf_.data());
            z_.avail_out = static_cast<uInt>(buf_.size());
            ::deflate(&z_, flush);
            out.append(buf_.data(), buf_.size() - z_.avail_out);
        } while (z_.avail_out == 0);
    }

    std::string out;

private:
    z_stream z_{};
    std::vector<char> buf_ = std::vector<char>(1 << 20);
};

// `zeros` zero bytes after `bytes`, raw-deflated.
std::string deflate(std::string_view bytes, uint64_t zeros = 0) {
    Deflater d(1);
    const std::string zero_block(1 << 20, '\0');
    d.feed(bytes, Z_NO_FLUSH);
    for (uint64_t left = zeros; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zero_block.size()));
        d.feed(std::string_view(zero_block.data(), n), Z_NO_FLUSH);
        left -= n;
    }
    d.feed({}, Z_FINISH);
    return std::move(d.out);
}

// A private sequence of DCMTK's private dictionary ("DCMTK_ANONYMIZER", (0009,xx00)) nested
// `levels` deep in Implicit VR, every length defined: each item names the creator again, as DCMTK
// looks creators up item by item. Goes between the fixture's Modality and Patient ID.
std::string private_nested(int levels) {
    const std::string creator = implicit_el(0x0009, 0x0010, "DCMTK_ANONYMIZER");
    std::string bytes;
    for (int k = levels; k >= 1; --k) {
        const uint32_t inner = static_cast<uint32_t>((k - 1) * (creator.size() + 16));
        bytes += creator + le16(0x0009) + le16(0x1000) + le32(inner + 8) + le16(0xFFFE) + le16(0xE000) + le32(inner);
    }
    return bytes;
}

// A directory record (an item of (0004,1220)) of twelve bytes whose one element's header fills it
// and whose value runs on past it, holding sequences of defined length nested `levels` deep
// (Explicit VR): DCMTK reads on past a record's end, where it fails on an element longer than any
// other item.
std::string record_running_on(int levels) {
    const Explicit& x = kLittle;
    std::string nested;
    for (int k = levels; k >= 1; --k) {
        const uint32_t inner = static_cast<uint32_t>((k - 1) * 20);
        nested += x.el(0x0008, 0x1140, "SQ", "", inner + 8) + x.item(inner);
    }
    return x.el(0x0004, 0x1220, "SQ", "", kUndefined) + x.item(12) + nested + x.sequence_end();
}

std::string implicit_with(std::string_view inside) {
    const std::string all = implicit_dataset(Ids{});
    const size_t at = all.find(implicit_el(0x0010, 0x0020, Ids{}.patient_id));
    return all.substr(0, at) + std::string(inside) + all.substr(at);
}

std::string implicit_undefined(uint16_t g, uint16_t e) { return le16(g) + le16(e) + le32(kUndefined); }
const std::string kImplicitItemEnd = le16(0xFFFE) + le16(0xE00D) + le32(0);
const std::string kImplicitSequenceEnd = le16(0xFFFE) + le16(0xE0DD) + le32(0);

// What reading a file gives: read (its record checked), or refused as `kind`.
struct Expect {
    bool read = true;
    ParseError::Kind kind = ParseError::Kind::Parse;
    // Refused: a text the reason holds, where DCMTK's own read would fail too.
    std::string_view reason = {};
};
constexpr Expect kRead{true};
constexpr Expect kRefusedParse{false, ParseError::Kind::Parse};
constexpr Expect kRefusedNotDicom{false, ParseError::Kind::NotDicom};
constexpr Expect kRefusedForItsMemory{false, ParseError::Kind::Parse, "elements and items that would take more than"};
constexpr Expect kRefusedForItsLookups{false, ParseError::Kind::Parse, "elements that take too long to look up"};
constexpr Expect kRefusedForItsWork{false, ParseError::Kind::Parse, "elements and items that take too long to read"};

// Every read of `file` (the metadata, the whole data set, the whole object) gives `expect`; a read
// that hangs is set free by emptying the file once the bound is past. What the walk should have
// refused and did not shows in the verdict and its reason, so the bound is one only a hang reaches:
// the walk's refusals take seconds in this build, and minutes on a busy machine.
constexpr std::chrono::seconds kReadBound{600};
void expect_read(const fs::path& file, Expect expect) {
    std::optional<ParseResult<DicomMetadata>> md, whole;
    std::optional<ParseResult<DicomFile>> object;
    EXPECT_TRUE(test_support::returns_within(
        [&] {
            md = parse_dicom_file(file);
            whole = parse_whole_dicom_file(file);
            object = open_dicom_file(file);
        },
        [&] { (void)::truncate(file.c_str(), 0); }, kReadBound));
    ASSERT_TRUE(md && whole && object);
    for (const auto* r : {&*md, &*whole}) {
        if (expect.read) {
            ASSERT_TRUE(*r) << r->error().display();
            EXPECT_EQ((*r)->patient_id, "PID1");
        } else {
            ASSERT_FALSE(*r);
            EXPECT_EQ(r->error().kind, expect.kind) << r->error().display();
            EXPECT_NE(r->error().display().find(expect.reason), std::string::npos) << r->error().display();
        }
    }
    EXPECT_EQ(bool(*object), expect.read) << (*object ? "" : object->error().display());
}

struct WalkCase {
    const char* name;
    std::function<std::string()> bytes;
    Expect expect;
};

std::string flood_of(int items) {
    std::string bytes = implicit_undefined(0x0008, 0x1140);
    for (int i = 0; i < items; ++i) bytes += le16(0xFFFE) + le16(0xE000) + le32(0);
    return bytes + kImplicitSequenceEnd;
}

const std::string kImplicitHead = part10_head(pad_uid(kImplicitLe));

// `bytes` `times` over.
std::string times(const std::string& bytes, size_t n) {
    std::string out;
    out.reserve(bytes.size() * n);
    for (size_t i = 0; i < n; ++i) out += bytes;
    return out;
}

// `n` empty elements of ascending tags from (`group`,0000) on (Explicit VR Little Endian US, eight
// bytes each), even groups only.
std::string ascending_elements(size_t n, uint16_t group) {
    std::string out;
    out.reserve(n * 8);
    for (size_t i = 0; i < n; ++i)
        out += kLittle.el(static_cast<uint16_t>(group + 2 * (i >> 16)), static_cast<uint16_t>(i & 0xFFFF), "US", "");
    return out;
}

// A data set in Implicit VR Big Endian, which DCMTK reads where a meta group names its entry for
// it: by an empty UID, or by its name "Virtual Big Endian Implicit". Its element (0009,1000), of
// no creator and so of no VR DCMTK knows, has an undefined length, and DCMTK reads its items as
// Implicit VR Little Endian, nested `levels` deep.
std::string implicit_big_endian_with_unknown_nested(int levels) {
    const auto el = [](uint16_t g, uint16_t e, std::string_view v) {
        return be16(g) + be16(e) + be32(static_cast<uint32_t>(v.size())) + std::string(v);
    };
    const Ids ids;
    const std::string nested = times(implicit_undefined(0x0009, 0x1000) + le16(0xFFFE) + le16(0xE000) + le32(kUndefined),
                                     static_cast<size_t>(levels - 1)) +
                               times(kImplicitItemEnd + kImplicitSequenceEnd, static_cast<size_t>(levels - 1));
    return el(0x0008, 0x0016, pad_uid(ids.sop_class)) + el(0x0008, 0x0018, pad_uid(ids.sop_instance)) +
           el(0x0008, 0x0060, ids.modality) + be16(0x0009) + be16(0x1000) + be32(kUndefined) + le16(0xFFFE) +
           le16(0xE000) + le32(kUndefined) + nested + kImplicitItemEnd + kImplicitSequenceEnd +
           el(0x0010, 0x0020, ids.patient_id) + el(0x0020, 0x000D, pad_uid(ids.study)) +
           el(0x0020, 0x000E, pad_uid(ids.series));
}

// Each way a file could take DCMTK's stack (a sequence nested thousands deep that the dictionary
// alone calls one, a deflated data set, a meta group in big endian), its memory (millions of
// items) or its time (a deflated stream of zero bytes) is refused within the bound; each way a
// file the walk once refused is read by DCMTK whole is read.
const WalkCase kWalkCases[] = {
    {"PrivateSequenceNested20000DeepHeaderless", [] { return implicit_with(private_nested(20000)); }, kRefusedNotDicom},
    {"PrivateSequenceNested20000DeepPart10", [] { return kImplicitHead + implicit_with(private_nested(20000)); },
     kRefusedParse},
    {"DirectoryRecordRunningOnIntoSequencesNested20000Deep",
     [] { return part10_head(pad_uid(kExplicitLe)) + record_running_on(20000) + kLittle.data_set(); }, kRefusedParse},
    {"PrivateSequenceNested20Deep", [] { return kImplicitHead + implicit_with(private_nested(20)); }, kRead},
    {"DeflatedNested20000Deep",
     [] { return part10_head(pad_uid(kDeflated)) + deflate(kLittle.data_set(kLittle.nested(20000))); }, kRefusedParse},
    {"DeflatedNested20Deep", [] { return part10_head(pad_uid(kDeflated)) + deflate(kLittle.data_set(kLittle.nested(20))); },
     kRead},
    {"BigEndianMetaGroupThenNested20000Deep",
     [] { return kBig.part10_head(kExplicitBe) + kBig.data_set(kBig.nested(20000)); }, kRefusedParse},
    {"BigEndianMetaGroupThenNested20Deep", [] { return kBig.part10_head(kExplicitBe) + kBig.data_set(kBig.nested(20)); },
     kRead},
    {"BigEndianMetaGroupNamingLittleEndianThenNested20000Deep",
     [] { return kBig.part10_head(kExplicitLe) + kLittle.data_set(kLittle.nested(20000)); }, kRefusedParse},
    // Its stream inflates to the data set and 1 GiB of zero bytes.
    {"DeflatedDataSetAnd1GiBOfZeroBytes",
     [] { return part10_head(pad_uid(kDeflated)) + deflate(kLittle.data_set(), uint64_t{1} << 30); }, kRefusedParse},
    {"ThreeMillionEmptyItemsInOneSequenceOfACt",
     [] { return kImplicitHead + implicit_with(flood_of(3'000'000)) + implicit_el(0x7FE0, 0x0010, std::string(4096, 1)); },
     kRefusedParse},
    {"UnknownExplicitVr64KiBOfZeroBytesLong",
     [] {
         return part10_head(pad_uid(kExplicitLe)) +
                kLittle.data_set(kLittle.el(0x0009, 0x1010, "ZZ", std::string(65536, '\0')));
     },
     kRead},
    // The meta group names the transfer syntax by DCMTK's own name for it, which DCMTK takes as
    // it takes the UID.
    {"TransferSyntaxNamedByNameDeflatedNested20000Deep",
     [] {
         return part10_head(pad_uid("Deflated Explicit VR Little Endian")) +
                deflate(kLittle.data_set(kLittle.nested(20000)));
     },
     kRefusedParse},
    {"TransferSyntaxNamedByNameBigEndianNested20000Deep",
     [] { return kBig.part10_head("Big Endian Explicit") + kBig.data_set(kBig.nested(20000)); }, kRefusedParse},
    {"ImplicitBigEndianByAnEmptyUidUnknownSequenceNested20000Deep",
     [] { return part10_head(std::string(2, '\0')) + implicit_big_endian_with_unknown_nested(20000); }, kRefusedParse},
    // DCMTK keeps an entry for every private creator it reads, its repeats included, each holding
    // the creator's text; it looks the creator of every private element up among them, one by one.
    {"PrivateCreatorOf4KiBRepeated70000Times",
     [] {
         return kImplicitHead + implicit_with(implicit_el(0x0009, 0x0010, std::string(4096, 'A')) +
                                              times(implicit_el(0x0009, 0x0010, ""), 70'000));
     },
     kRefusedForItsMemory},
    {"FiftyThousandPrivateCreatorsAndHalfAMillionPrivateElementsOfNone",
     [] {
         std::string creators;
         for (uint32_t i = 0; i < 50'000; ++i)
             creators += implicit_el(static_cast<uint16_t>(0x0021 + 2 * (i / 240)), static_cast<uint16_t>(0x10 + i % 240), "AB");
         return kImplicitHead + implicit_dataset(Ids{}) + creators + times(implicit_el(0x4001, 0x1000, ""), 500'000);
     },
     kRefusedForItsLookups},
    // DCMTK copies the text of a private element's creator into the element's tag, a few times for
    // each one it reads, repeats it drops included, and keeps a copy with each element it keeps.
    {"PrivateElementRepeated20000TimesAfterACreatorOf64KiB",
     [] {
         return part10_head(pad_uid(kExplicitLe)) +
                kLittle.data_set(kLittle.el(0x0009, 0x0010, "LO", std::string(65534, 'B')) +
                                 times(kLittle.el(0x0009, 0x1000, "LO", ""), 20'000));
     },
     kRefusedForItsWork},
    {"PrivateElementRepeated3000000TimesAfterACreatorOf16Bytes",
     [] {
         return part10_head(pad_uid(kExplicitLe)) +
                kLittle.data_set(kLittle.el(0x0009, 0x0010, "LO", "DCMTK_ANONYMIZER") +
                                 times(kLittle.el(0x0009, 0x1000, "LO", ""), 3'000'000));
     },
     kRefusedForItsWork},
    {"SixteenPrivateCreatorsOf64KiBEachNamedBy256Elements",
     [] {
         std::string groups;
         for (uint16_t g = 0x0009; g < 0x0009 + 2 * 16; g += 2) {
             groups += kLittle.el(g, 0x0010, "LO", std::string(65534, 'B'));
             for (uint16_t e = 0x1000; e < 0x1100; ++e) groups += kLittle.el(g, e, "LO", "");
         }
         return part10_head(pad_uid(kExplicitLe)) + kLittle.data_set(groups);
     },
     kRefusedForItsMemory},
    // DCMTK makes each item of a directory record sequence a record with a list of its own for the
    // records below it: twice what an item of another sequence takes.
    {"SixHundredThousandEmptyDirectoryRecords",
     [] {
         return part10_head(pad_uid(kExplicitLe)) +
                kLittle.data_set(kLittle.el(0x0004, 0x1220, "SQ", "", kUndefined) + times(kLittle.item(0), 600'000) +
                                 kLittle.sequence_end());
     },
     kRefusedForItsMemory},
    // DCMTK holds encapsulated pixel data's fragments in a sequence of their own beside the element.
    {"EncapsulatedPixelDataOfNoFragmentsIn450000Items",
     [] {
         return part10_head(pad_uid(kExplicitLe)) +
                kLittle.data_set(kLittle.el(0x0008, 0x1140, "SQ", "", kUndefined) +
                                 times(kLittle.item() + kLittle.el(0x7FE0, 0x0010, "OB", "", kUndefined) +
                                           kLittle.sequence_end() + kLittle.item_end(),
                                       450'000) +
                                 kLittle.sequence_end());
     },
     kRefusedForItsMemory},
    // Reading Implicit VR, DCMTK settles the VR of the smallest pixel value (and of a few other
    // elements) by looking up Pixel Representation among the elements of its data set.
    {"SmallestPixelValueRepeated2000TimesAfter390000Elements",
     [] {
         std::string elements;
         for (uint16_t g = 0x0022; g < 0x0028; ++g)
             for (uint32_t e = (g & 1) != 0 ? 0x0100 : 0x0001; e < 0x10000; ++e)
                 elements += le16(g) + le16(static_cast<uint16_t>(e)) + le32(0);
         return kImplicitHead + implicit_dataset(Ids{}) + elements + times(implicit_el(0x0028, 0x0106, ""), 2000);
     },
     kRefusedForItsLookups},
    // An element again right after itself is dropped, but its value is loaded first: behind a
    // deflated stream, whatever its length.
    {"DeflatedElementRepeatedWithAValueOf3GiB",
     [] {
         return part10_head(pad_uid(kDeflated)) +
                deflate(kLittle.data_set(kLittle.el(0x0009, 0x1000, "OB", "") +
                                         kLittle.el(0x0009, 0x1000, "OB", "", 0xF0000000)),
                        uint64_t{1} << 20);
     },
     kRefusedForItsMemory},
    // A group length makes DCMTK read any elements into the meta group: they are held beside the
    // data set's.
    {"MetaGroupAndDataSetOf600000ElementsEach",
     [] {
         const Ids ids;
         const std::string body = kLittle.el(0x0002, 0x0001, "OB", std::string("\0\1", 2)) +
                                  kLittle.el(0x0002, 0x0002, "UI", pad_uid(ids.sop_class)) +
                                  kLittle.el(0x0002, 0x0003, "UI", pad_uid(ids.sop_instance)) +
                                  kLittle.el(0x0002, 0x0010, "UI", pad_uid(kExplicitLe)) +
                                  ascending_elements(600'000, 0x0004);
         return std::string(128, '\0') + "DICM" +
                kLittle.el(0x0002, 0x0000, "UL", le32(static_cast<uint32_t>(body.size()))) + body + kLittle.data_set() +
                ascending_elements(600'000, 0x0022);
     },
     kRefusedForItsMemory},
    // DCMTK writes out a warning for every element of a VR it does not know, logged or not.
    {"ElementOfAnUnknownVrRepeated1500000Times",
     [] {
         return part10_head(pad_uid(kExplicitLe)) +
                kLittle.data_set(times(kLittle.tag(0x0009, 0x1000) + "zz" + le16(0), 1'500'000));
     },
     kRefusedForItsWork},
    // Through a deflated stream DCMTK takes some 1.5 microseconds over each empty element of tag
    // zero: 30 MiB of zero bytes (31 KB deflated) took it 5 to 6 s a read.
    {"DeflatedDataSetHolding30MiBOfZeroBytes",
     [] { return part10_head(pad_uid(kDeflated)) + deflate(kLittle.data_set(std::string(30 << 20, '\0'))); },
     kRefusedForItsWork},
    // A stream that inflates 750:1 (1.4 MB to 1,000 MiB of one private element of 4,000 bytes,
    // again and again) took the walk and DCMTK 5.4 s to admit.
    {"DeflatedStreamOfOnePrivateElementRepeatedTo1000MiB",
     [] {
         Deflater d(6);
         d.feed(kLittle.el(0x0008, 0x0016, "UI", pad_uid(Ids{}.sop_class)) +
                    kLittle.el(0x0008, 0x0018, "UI", pad_uid(Ids{}.sop_instance)) + kLittle.el(0x0008, 0x0060, "CS", "CT") +
                    kLittle.el(0x0009, 0x0010, "LO", "ACME 1.0"),
                Z_NO_FLUSH);
         const std::string repeated = times(kLittle.el(0x0009, 0x1000, "OB", std::string(4000, 'x')), 256);
         for (uint64_t done = 0; done < (uint64_t{1000} << 20); done += repeated.size()) d.feed(repeated, Z_NO_FLUSH);
         d.feed(kLittle.el(0x0010, 0x0020, "LO", "PID1") + kLittle.el(0x0020, 0x000D, "UI", pad_uid(Ids{}.study)) +
                    kLittle.el(0x0020, 0x000E, "UI", pad_uid(Ids{}.series)),
                Z_FINISH);
         return part10_head(pad_uid(kDeflated)) + std::move(d.out);
     },
     {false, ParseError::Kind::Parse, "a deflated data set that inflates to more than 64 times its size"}},
    // DCMTK takes the transfer syntax UID up to its first NUL, however many follow.
    {"TransferSyntaxUidPaddedPast16KiBDeflatedNested20000Deep",
     [] {
         return part10_head(std::string(kDeflated) + std::string(20000, '\0')) +
                deflate(kLittle.data_set(kLittle.nested(20000)));
     },
     kRefusedParse},
    {"ZeroBytesBeforeATrailingPaddingElement",
     [] {
         return implicit_dataset(Ids{}) + std::string(128 << 10, '\0') + implicit_el(0xFFFC, 0xFFFC, std::string(16, '\0'));
     },
     kRead},
};

class WalkCases : public ::testing::TestWithParam<size_t> {};

TEST_P(WalkCases, ReadAsTheToolkitReadsItOrRefusedWithinTheBound) {
    ASSERT_TRUE(init_dcmtk());
    // The shapes that take DCMTK's memory are built for a budget of a quarter of the service's:
    // each passes it at a quarter of the size it takes to pass the service's.
    ScopedReadBudget budget(kReadMemoryBudget / 4);
    TempDir dir;
    const WalkCase& c = kWalkCases[GetParam()];
    expect_read(write_fixture(dir, "case.dcm", c.bytes()), c.expect);
}

INSTANTIATE_TEST_SUITE_P(Shapes, WalkCases, ::testing::Range(size_t{0}, std::size(kWalkCases)),
                         [](const auto& info) { return std::string(kWalkCases[info.param].name); });

// The refusal names the bound and where it was passed.
TEST(ElementWalk, ARefusalNamesTheBound) {
    ASSERT_TRUE(init_dcmtk());
    TempDir dir;
    const std::string head = part10_head(pad_uid(kImplicitLe));
    const std::string data_set = implicit_with(private_nested(100));
    auto md = parse_dicom_file(write_fixture(dir, "deep.dcm", head + data_set));
    ASSERT_FALSE(md);
    // The 65th sequence's header: 64 levels of 40 bytes after the top level's creator.
    const size_t at = head.size() + data_set.find(implicit_el(0x0009, 0x0010, "DCMTK_ANONYMIZER")) + 24 + 64 * 40;
    EXPECT_EQ(md.error().display(), "DICOM parse error: sequences nested more than 64 deep at byte " + std::to_string(at));

    // 1,100,000 empty items (8.8 MB, some 270 MiB to read): too much for the bytes they come in,
    // and with a value of 200 MiB after them (left in the file) too much for a budget of a quarter
    // of the service's.
    ScopedReadBudget budget(kReadMemoryBudget / 4);
    std::string items = implicit_undefined(0x0008, 0x1140);
    for (int i = 0; i < 1'100'000; ++i) items += le16(0xFFFE) + le16(0xE000) + le32(0);
    const std::string flood = head + implicit_with(items + kImplicitSequenceEnd);
    md = parse_dicom_file(write_fixture(dir, "flood.dcm", flood));
    ASSERT_FALSE(md);
    EXPECT_TRUE(md.error().display().starts_with(
        "DICOM parse error: elements and items that would take more than 16 times their size to read ("))
        << md.error().display();
    constexpr uint32_t kLongValue = 200 << 20;
    const fs::path long_file = write_fixture(dir, "flood-and-value.dcm",
                                             flood + implicit_el(0x0009, 0x0010, "ACME") + le16(0x0009) + le16(0x1000) +
                                                 le32(kLongValue));
    ASSERT_EQ(::truncate(long_file.c_str(), static_cast<off_t>(fs::file_size(long_file) + kLongValue)), 0);
    md = parse_dicom_file(long_file);
    ASSERT_FALSE(md);
    EXPECT_TRUE(md.error().display().starts_with(
        "DICOM parse error: elements and items that would take more than 256 MiB to read at byte "))
        << md.error().display();
}

// The ways the walk keeps to take later are bounded: sequences that come out past the value they
// began in, each kept with the containers open around it, are refused before they take the walk's
// memory.
TEST(ElementWalk, TheWaysKeptForLaterAreBounded) {
    ASSERT_TRUE(init_dcmtk());
    TempDir dir;
    // 62 levels of sequences of undefined length, then (0009,1000) of eight bytes again and again,
    // each an item of eight bytes that an item delimiter after the value ends.
    const std::string level = implicit_undefined(0x0008, 0x1140) + le16(0xFFFE) + le16(0xE000) + le32(kUndefined);
    const std::string way = implicit_el(0x0009, 0x1000, le16(0xFFFE) + le16(0xE000) + le32(8)) + kImplicitItemEnd;
    const std::string data_set =
        implicit_with(times(level, 62) + times(way, 20'000) + times(kImplicitItemEnd + kImplicitSequenceEnd, 62));
    auto file = detail::open_regular(write_fixture(dir, "ways.dcm", data_set));
    ASSERT_TRUE(file);
    const auto judged = detail::judge_elements(*file, 0, detail::ElementEncoding{false, false}, false);
    ASSERT_TRUE(judged.refused);
    EXPECT_TRUE(judged.refused->starts_with("elements that can be read in too many ways")) << *judged.refused;
}

// The ways the walk takes through a file are bounded in what they read: fourteen values whose
// reading as a sequence comes out eight bytes past them, each way then going on alike, make 16,384
// ways through what follows, and each way read the 16 MiB of values after them again (a minute and
// more), or inflated again the 20 MB of empty blocks a deflated stream holds there (many minutes).
TEST(ElementWalk, WhatTheWaysReadIsBounded) {
    ASSERT_TRUE(init_dcmtk());
    TempDir dir;
    const std::string way = implicit_el(0x0021, 0x1000, le16(0xFFFE) + le16(0xE000) + le32(16)) +
                            implicit_el(0x0018, 0x0010, "") + implicit_el(0x0018, 0x0010, "");
    std::string values;
    for (uint16_t e = 0x1000; e < 0x1000 + 1024; ++e) values += implicit_el(0x0023, e, std::string(16384, '\1'));
    expect_read(write_fixture(dir, "ways.dcm", kImplicitHead + implicit_dataset(Ids{}) + times(way, 14) + values),
                {false, ParseError::Kind::Parse, "can be read in too many ways"});

    // In a deflated data set: the ways inside a UN value's item, then 20 KiB of a value (more than
    // the walk keeps of the inflated bytes, so each way inflates them again from the start), then
    // the empty blocks.
    const std::string data_set = kLittle.data_set(kLittle.el(0x0011, 0x1000, "UN", "", kUndefined) + kLittle.item() +
                                                  times(way, 14) + implicit_el(0x0018, 0x0019, std::string(20480, 'v')));
    const std::string rest = implicit_el(0x0018, 0x0020, "") + kImplicitItemEnd + kImplicitSequenceEnd;
    const size_t split = data_set.find(implicit_el(0x0018, 0x0019, std::string(20480, 'v'))) + 20488;
    Deflater d(6);
    d.feed(std::string_view(data_set).substr(0, split), Z_SYNC_FLUSH);
    // Empty stored blocks, five bytes each: they inflate to nothing.
    d.out += times(std::string("\0\0\0\xff\xff", 5), 4'000'000);
    d.feed(rest + data_set.substr(split), Z_FINISH);
    const std::string stream = std::move(d.out);
    expect_read(write_fixture(dir, "deflated-ways.dcm", part10_head(pad_uid(kDeflated)) + stream),
                {false, ParseError::Kind::Parse, "takes too long to inflate"});
}

// Values DCMTK or the reader load from the file when they are asked for, whatever their length,
// count as read: a transfer syntax UID padded with 300 MiB of NUL bytes (DCMTK loads it to tell the
// syntax), and identifying values longer than any is (the reader copies them several times over).
TEST(ElementWalk, ValuesLoadedWhenAskedForCountWhateverTheirLength) {
    ASSERT_TRUE(init_dcmtk());
    // Against a budget of a quarter of the service's, which 300 MiB pass.
    ScopedReadBudget budget(kReadMemoryBudget / 4);
    TempDir dir;
    // An Implicit VR meta group, whose UID's 32-bit length runs on over a hole of the file.
    const Ids ids;
    const uint32_t padding = 300u << 20;
    const std::string uid = std::string(kImplicitLe) + '\0';
    const std::string body = implicit_el(0x0002, 0x0001, std::string("\0\1", 2)) +
                             implicit_el(0x0002, 0x0002, pad_uid(ids.sop_class)) +
                             implicit_el(0x0002, 0x0003, pad_uid(ids.sop_instance)) + le16(0x0002) + le16(0x0010) +
                             le32(static_cast<uint32_t>(uid.size()) + padding) + uid;
    const std::string head =
        std::string(128, '\0') + "DICM" + implicit_el(0x0002, 0x0000, le32(static_cast<uint32_t>(body.size()) + padding)) + body;
    const fs::path file = write_fixture(dir, "padded-uid.dcm", head);
    {
        const util::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(out.valid());
        const std::string data_set = implicit_dataset(ids);
        ASSERT_EQ(::pwrite(out.get(), data_set.data(), data_set.size(), static_cast<off_t>(head.size() + padding)),
                  static_cast<ssize_t>(data_set.size()));
    }
    expect_read(file, kRefusedForItsMemory);

    // A patient's name of 1 MiB: the record is refused, the object (which holds every value) read.
    const std::string data_set = implicit_with(implicit_el(0x0010, 0x0010, std::string(1 << 20, 'N')));
    const fs::path named = write_fixture(dir, "long-name.dcm", kImplicitHead + data_set);
    for (const auto& md : {parse_dicom_file(named), parse_whole_dicom_file(named)}) {
        ASSERT_FALSE(md);
        EXPECT_EQ(md.error().display(),
                  "DICOM parse error: element (0010,0010) holds 1048576 bytes, more than an identifying value does");
    }
    EXPECT_TRUE(open_dicom_file(named));
}

// Data sets of the real world's largest shapes are read: a structure set's contours, an enhanced
// multi-frame image's per-frame groups, a CT whose sequence names 50,000 images.
TEST(ElementWalk, TheLargestRealShapesAreRead) {
    ASSERT_TRUE(init_dcmtk());
    TempDir dir;
    // 40 ROIs of 150 contours each, 50 points a contour; the ROI items of defined length, the
    // contour sequences of undefined length (Implicit VR, as many planning systems write them).
    std::string points;
    for (int i = 0; i < 150; ++i) points += (i ? "\\" : "") + std::string("-123.456");
    const std::string image = implicit_el(0x0008, 0x1150, pad_uid("1.2.840.10008.5.1.4.1.1.2")) +
                              implicit_el(0x0008, 0x1155, pad_uid("1.2.826.0.1.3680043.2.1125.1.12345678901234"));
    const std::string contour = le16(0xFFFE) + le16(0xE000) + le32(kUndefined) + implicit_undefined(0x3006, 0x0016) +
                                le16(0xFFFE) + le16(0xE000) + le32(static_cast<uint32_t>(image.size())) + image +
                                kImplicitSequenceEnd + implicit_el(0x3006, 0x0042, "CLOSED_PLANAR ") +
                                implicit_el(0x3006, 0x0046, "50") + implicit_el(0x3006, 0x0050, points) + kImplicitItemEnd;
    std::string contours = implicit_undefined(0x3006, 0x0040);
    for (int i = 0; i < 150; ++i) contours += contour;
    contours += kImplicitSequenceEnd;
    const std::string roi_body = implicit_el(0x3006, 0x002A, "255\\0\\0 ") + contours + implicit_el(0x3006, 0x0084, "1 ");
    std::string rois;
    for (int i = 0; i < 40; ++i) rois += le16(0xFFFE) + le16(0xE000) + le32(static_cast<uint32_t>(roi_body.size())) + roi_body;
    const std::string rtstruct = implicit_with(le16(0x3006) + le16(0x0039) + le32(static_cast<uint32_t>(rois.size())) + rois);

    // 2,000 frames, each with the groups an enhanced CT has per frame (Explicit VR).
    const Explicit& x = kLittle;
    auto group = [&](uint16_t g, uint16_t e, const std::string& inside) {
        return x.el(g, e, "SQ", "", kUndefined) + x.item() + inside + x.item_end() + x.sequence_end();
    };
    const std::string frame = x.item() + group(0x0018, 0x9118, x.el(0x0018, 0x9082, "FD", std::string(8, '\0'))) +
                              group(0x0020, 0x9111, x.el(0x0020, 0x9056, "SH", "1 ") + x.el(0x0020, 0x9057, "UL", le32(7)) +
                                                        x.el(0x0020, 0x9157, "UL", le32(1) + le32(7))) +
                              group(0x0020, 0x9113, x.el(0x0020, 0x0032, "DS", "-250\\-250\\-100.5 ")) +
                              group(0x0020, 0x9116, x.el(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0 ")) +
                              group(0x0028, 0x9110, x.el(0x0018, 0x0050, "DS", "1 ") + x.el(0x0028, 0x0030, "DS", "0.5\\0.5 ")) +
                              group(0x0028, 0x9132, x.el(0x0028, 0x1050, "DS", "40") + x.el(0x0028, 0x1051, "DS", "400 ")) +
                              group(0x0028, 0x9145, x.el(0x0028, 0x1052, "DS", "-1024 ") + x.el(0x0028, 0x1053, "DS", "1 ")) +
                              x.item_end();
    std::string frames = x.el(0x5200, 0x9230, "SQ", "", kUndefined);
    for (int i = 0; i < 2000; ++i) frames += frame;
    frames += x.sequence_end();
    const std::string enhanced = x.data_set() + frames;

    // 50,000 referenced images, items of defined length (Implicit VR).
    const std::string& ref = image;
    std::string refs = implicit_undefined(0x0008, 0x1140);
    for (int i = 0; i < 50'000; ++i) refs += le16(0xFFFE) + le16(0xE000) + le32(static_cast<uint32_t>(ref.size())) + ref;
    refs += kImplicitSequenceEnd;

    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"a structure set of 6,000 contours, Part-10", part10_head(pad_uid(kImplicitLe)) + rtstruct},
        {"a structure set of 6,000 contours, headerless", rtstruct},
        {"an enhanced image of 2,000 frames", part10_head(pad_uid(kExplicitLe)) + enhanced},
        {"an enhanced image of 2,000 frames, deflated", part10_head(pad_uid(kDeflated)) + deflate(enhanced)},
        {"a CT naming 50,000 images", part10_head(pad_uid(kImplicitLe)) + implicit_with(refs)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_read(write_fixture(dir, "real" + std::to_string(++n), c.bytes), kRead);
    }
}

// What the heap holds now: the bytes asked of it (under the address sanitizer, which keeps its own
// books), or the allocator's chunks in use.
uint64_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// What the walk counts for a read is within half again of what DCMTK's read holds, for the shapes
// that cost memory: empty items, empty elements, elements with short values and with values of
// 4,000 bytes, a structure set's contours, items in a sequence of defined length.
TEST(ElementWalk, TheMemoryCountedIsWithinHalfAgainOfWhatTheReadHolds) {
    ASSERT_TRUE(init_dcmtk());
    TempDir dir;
    std::string short_values, long_values;
    for (uint32_t i = 0; i < 100'000; ++i)
        short_values += kLittle.el(static_cast<uint16_t>(0x0022 + 2 * (i >> 16)), static_cast<uint16_t>(i), "LO",
                                   "0123456789ABCDEF");
    for (uint32_t i = 0; i < 20'000; ++i)
        long_values += kLittle.el(0x0022, static_cast<uint16_t>(i), "OB", std::string(4000, 'v'));
    test_support::LargeRtstructSpec contours;
    contours.rois = 20;
    contours.contours = 300;
    // Implicit VR, a sequence of defined length: read as items, not as one value left in the file.
    std::string items;
    for (int i = 0; i < 20'000; ++i) {
        const std::string ref = implicit_el(0x0008, 0x1155, std::string(1000, '1'));
        items += le16(0xFFFE) + le16(0xE000) + le32(static_cast<uint32_t>(ref.size())) + ref;
    }
    const std::string defined_sequence = le16(0x0008) + le16(0x1140) + le32(static_cast<uint32_t>(items.size())) + items;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"100,000 empty items", kImplicitHead + implicit_with(flood_of(100'000))},
        {"100,000 empty elements", part10_head(pad_uid(kExplicitLe)) + kLittle.data_set() + ascending_elements(100'000, 0x0022)},
        {"100,000 values of 16 bytes", part10_head(pad_uid(kExplicitLe)) + kLittle.data_set() + short_values},
        {"20,000 values of 4,000 bytes", part10_head(pad_uid(kExplicitLe)) + kLittle.data_set() + long_values},
        {"a structure set of 6,000 contours", test_support::large_rtstruct(contours)},
        {"20,000 items of 1,000 bytes in a sequence of defined length", kImplicitHead + implicit_with(defined_sequence)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = write_fixture(dir, "shape" + std::to_string(++n), c.bytes);
        auto opened = detail::open_regular(file);
        ASSERT_TRUE(opened);
        const auto judged = detail::judge_part10_elements(*opened, /*stops_at_pixel_data=*/false);
        ASSERT_FALSE(judged.refused) << *judged.refused;
        const double counted = static_cast<double>(judged.cost.structure + judged.cost.values + judged.cost.values_left);
        const uint64_t before = heap_in_use();
        auto object = open_dicom_file(file);
        ASSERT_TRUE(object) << object.error().display();
        const double held = static_cast<double>(heap_in_use() - before);
        EXPECT_LT(counted, held * 1.5) << "held " << held;
        EXPECT_GT(counted, held / 1.5) << "held " << held;
    }
}

// The room a read takes where it leaves long values in the file (a headerless data set kept for
// staging) is within half again of what it holds: the values it loads count, those it leaves
// (a private value of 300 MiB here) do not.
TEST(ElementWalk, TheRoomOfAReadThatLeavesValuesInTheFileIsWithinHalfAgainOfWhatItHolds) {
    ASSERT_TRUE(init_dcmtk());
    TempDir dir;
    std::string short_values, long_values;
    // Elements of groups no dictionary knows (nothing makes them sequences), none a group's length.
    for (uint32_t i = 0; i < 100'000; ++i)
        short_values += implicit_el(static_cast<uint16_t>(0x3FF0 + 2 * (i >> 15)),
                                    static_cast<uint16_t>(0x0010 + (i & 0x7FFF)), "0123456789ABCDEF");
    for (uint32_t i = 0; i < 20'000; ++i)
        long_values += implicit_el(0x3FF0, static_cast<uint16_t>(0x0010 + i), std::string(4000, 'v'));
    constexpr uint32_t kLeft = 300 << 20;
    const std::string private_value = implicit_el(0x0009, 0x0010, "ACME") + le16(0x0009) + le16(0x1000) + le32(kLeft);
    const struct {
        const char* name;
        std::string bytes;
        uint32_t left;  // bytes of the last value, a hole of the file
    } cases[] = {
        {"100,000 empty items", implicit_with(flood_of(100'000)), 0},
        {"100,000 values of 16 bytes", implicit_dataset(Ids{}) + short_values, 0},
        {"20,000 values of 4,000 bytes and one of 300 MiB", implicit_dataset(Ids{}) + long_values + private_value,
         kLeft},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = write_fixture(dir, "bare" + std::to_string(++n), c.bytes);
        ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(c.bytes.size() + c.left)), 0);
        const uint64_t before = heap_in_use();
        auto parsed = read_dicom_file(file);
        ASSERT_TRUE(parsed) << parsed.error().display();
        ASSERT_TRUE(parsed->headerless);
        const double held = static_cast<double>(heap_in_use() - before);
        const double room = static_cast<double>(parsed->headerless.get_deleter().lease.bytes());
        EXPECT_LT(room, held * 1.5) << "held " << held;
        EXPECT_GT(room, held / 1.5) << "held " << held;
    }
}

// The structure sets of a whole-body auto-segmentation are read, plain and deflated: 100 ROIs of
// 300 contours, and 200 ROIs of 500 contours (134 MB; DCMTK holds some 350 MiB of it). The larger
// one is judged by the walk only here: the receiver and the deliveries read it whole in their own
// tests.
TEST(ElementWalk, TheLargestStructureSetsAreRead) {
    ASSERT_TRUE(init_dcmtk());
    TempDir dir;
    for (const auto& [rois, contours] : {std::pair<size_t, size_t>{100, 300}, {200, 500}}) {
        test_support::LargeRtstructSpec spec;
        spec.rois = rois;
        spec.contours = contours;
        spec.patient_id = Ids{}.patient_id;
        const std::string name = std::to_string(rois) + "x" + std::to_string(contours);
        const fs::path plain = write_fixture(dir, name + ".dcm", test_support::large_rtstruct(spec));
        const fs::path deflated = write_fixture(
            dir, name + "-deflated.dcm",
            part10_head(pad_uid(kDeflated)) + deflate(test_support::large_rtstruct_data_set(spec, /*explicit_vr=*/true)));
        for (const fs::path& file : {plain, deflated}) {
            SCOPED_TRACE(file.filename().string());
            if (rois == 100) {
                expect_read(file, kRead);
                continue;
            }
            auto opened = detail::open_regular(file);
            ASSERT_TRUE(opened);
            const auto judged = detail::judge_part10_elements(*opened, /*stops_at_pixel_data=*/false);
            EXPECT_FALSE(judged.refused) << *judged.refused;
            // DCMTK holds some 350 MiB of it: counted within half again of that.
            const uint64_t memory = judged.cost.structure + judged.cost.values;
            EXPECT_GT(memory, (uint64_t{350} << 20) * 2 / 3);
            EXPECT_LT(memory, (uint64_t{350} << 20) * 3 / 2);
        }
    }
}

// No file of pydicom's that DCMTK reads is refused by the walk, read up to its pixel data or whole.
TEST(ElementWalk, RefusesNoneOfPydicomsFilesThatTheToolkitReads) {
    ASSERT_TRUE(init_dcmtk());
    int judged = 0;
    for (const auto& entry : fs::directory_iterator(kData)) {
        if (entry.path().extension() != ".dcm") continue;
        SCOPED_TRACE(entry.path().filename().string());
        auto file = detail::open_regular(entry.path());
        ASSERT_TRUE(file);
        if (detail::has_part10_marker(*file)) {
            for (const bool up_to_pixel_data : {true, false}) {
                const auto judged_file = detail::judge_part10_elements(*file, up_to_pixel_data);
                DcmFileFormat ff;
                const bool toolkit_reads = ff.loadFile(entry.path().c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength,
                                                       ERM_fileOnly)
                                               .good();
                if (toolkit_reads) {
                    EXPECT_FALSE(judged_file.refused) << *judged_file.refused;
                }
            }
        } else {
            const auto judged_file = detail::judge_elements(*file, 0, detail::ElementEncoding{false, false}, false);
            EXPECT_FALSE(judged_file.refused) << *judged_file.refused;
        }
        ++judged;
    }
    EXPECT_GT(judged, 50);
}

}  // namespace
}  // namespace dravlin::dicom

// The element header reader shared by the whole-file check and the receiver's meta group drop.

#include "dravlin/dicom/detail/element_header.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dravlin::dicom::detail {
namespace {

using namespace std::string_literals;

constexpr ElementEncoding kImplicitLittle{false, false};
constexpr ElementEncoding kExplicitLittle{true, false};
constexpr ElementEncoding kExplicitBig{true, true};

// Each way a header is read, and each way it is not: the bytes, the header read from them or the
// fault. Lengths near the top of their range show the byte order and the width read.
TEST(ReadElementHeader, ReadsEachEncodingAndTellsShortFromNoHeader) {
    const struct {
        const char* name;
        std::string bytes;
        ElementEncoding encoding;
        std::optional<ElementHeader> header;  // nullopt: `fault`
        HeaderFault fault;
    } cases[] = {
        {"implicit, little endian", "\xE0\x7F\x10\x00\x01\x02\x03\x84"s, kImplicitLittle,
         ElementHeader{0x7FE0, 0x0010, 8, 0x84030201}, {}},
        {"implicit, undefined length", "\xE0\x7F\x10\x00\xFF\xFF\xFF\xFF"s, kImplicitLittle,
         ElementHeader{0x7FE0, 0x0010, 8, kUndefinedLength}, {}},
        {"implicit, two capitals where a length is", "\x02\x00\x10\x00UI\x00\x00"s, kImplicitLittle,
         ElementHeader{0x0002, 0x0010, 8, 0x00004955}, {}},
        {"explicit, 16-bit length", "\x02\x00\x10\x00UI\x14\x80"s, kExplicitLittle,
         ElementHeader{0x0002, 0x0010, 8, 0x8014}, {}},
        // DCMTK reads a VR it does not know, as the standard has every VR added since, in the long form.
        {"explicit, a VR we do not know has a 32-bit length", "\x08\x00\x20\x00ZZ\x00\x00\x00\x00\x01\x00"s,
         kExplicitLittle, ElementHeader{0x0008, 0x0020, 12, 0x00010000}, {}},
        {"explicit, a short VR", "\x08\x00\x20\x00" "DA\x08\x00"s, kExplicitLittle, ElementHeader{0x0008, 0x0020, 8, 8},
         {}},
        {"explicit, long VR", "\xE0\x7F\x10\x00OW\x00\x00\x00\x01\x02\x83"s, kExplicitLittle,
         ElementHeader{0x7FE0, 0x0010, 12, 0x83020100}, {}},
        {"explicit, long VR, undefined length", "\xE0\x7F\x10\x00OB\x00\x00\xFF\xFF\xFF\xFF"s, kExplicitLittle,
         ElementHeader{0x7FE0, 0x0010, 12, kUndefinedLength}, {}},
        {"explicit big endian, 16-bit length", "\x00\x02\x00\x10UI\x80\x14"s, kExplicitBig,
         ElementHeader{0x0002, 0x0010, 8, 0x8014}, {}},
        {"explicit big endian, long VR", "\x7F\xE0\x00\x10UN\x00\x00\x83\x02\x01\x00"s, kExplicitBig,
         ElementHeader{0x7FE0, 0x0010, 12, 0x83020100}, {}},
        {"fewer than eight bytes", "\x02\x00\x10\x00UI\x14"s, kExplicitLittle, std::nullopt, HeaderFault::Short},
        {"fewer than eight bytes, implicit", "\x02\x00\x10\x00\x01"s, kImplicitLittle, std::nullopt,
         HeaderFault::Short},
        {"long VR, its length not all there", "\xE0\x7F\x10\x00SQ\x00\x00\x00\x01\x02"s, kExplicitLittle,
         std::nullopt, HeaderFault::Short},
        {"long VR, eight bytes only", "\xE0\x7F\x10\x00UT\x00\x00"s, kExplicitLittle, std::nullopt,
         HeaderFault::Short},
        {"VR in lower case", "\x02\x00\x10\x00ui\x14\x00"s, kExplicitLittle, std::nullopt, HeaderFault::NoVr},
        {"VR of one capital", "\x02\x00\x10\x00U\x00\x14\x00"s, kExplicitLittle, std::nullopt, HeaderFault::NoVr},
        {"no VR, big endian", "\x00\x02\x00\x10\x00\x00\x00\x14"s, kExplicitBig, std::nullopt, HeaderFault::NoVr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_element_header(c.bytes, c.encoding);
        if (!c.header) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.fault);
            continue;
        }
        ASSERT_TRUE(read);
        EXPECT_EQ(read->group, c.header->group);
        EXPECT_EQ(read->element, c.header->element);
        EXPECT_EQ(read->size, c.header->size);
        EXPECT_EQ(read->value_length, c.header->value_length);
    }
}

}  // namespace
}  // namespace dravlin::dicom::detail

#pragma once
// The header of one data element read straight from its encoded bytes, for the places that measure
// elements DCMTK does not read: what follows the point a file read stopped at, and a file meta
// group a peer put before a data set. Shared by the DICOM libraries; not part of their interface.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dravlin/util/result.hpp"

namespace dravlin::dicom::detail {

// A value length that says the value runs to a delimiter instead.
inline constexpr uint32_t kUndefinedLength = 0xFFFFFFFF;
// Tag and a 32-bit length (implicit VR), or tag, VR and a 16-bit length (explicit VR).
inline constexpr size_t kElementHeaderSize = 8;
// Tag, a VR of the long form, two reserved bytes and a 32-bit length.
inline constexpr size_t kLongElementHeaderSize = 12;

// How the elements of a data set are encoded.
struct ElementEncoding {
    bool explicit_vr = true;
    bool big_endian = false;
};

// Numbers at `p` in the given byte order.
uint16_t read_u16(const char* p, bool big_endian);
uint32_t read_u32(const char* p, bool big_endian);

struct ElementHeader {
    uint16_t group = 0;
    uint16_t element = 0;
    size_t size = 0;            // the header's own bytes: kElementHeaderSize or kLongElementHeaderSize
    uint32_t value_length = 0;  // as written, kUndefinedLength included
};

enum class HeaderFault {
    Short,  // the bytes end inside the header
    NoVr,   // explicit VR, and the two bytes after the tag are not two capital letters
};

// Whether an explicit VR of two capital letters has the long header form, as DCMTK reads it.
bool is_long_vr(std::string_view vr);

// The header at the start of `bytes`; the value need not be there. An explicit VR of two capitals
// has a 16-bit length when it is one of the standard VRs that have one, and a 32-bit length after
// two reserved bytes otherwise, known or not, as DCMTK reads it.
util::Result<ElementHeader, HeaderFault> read_element_header(std::string_view bytes, ElementEncoding encoding);

}  // namespace dravlin::dicom::detail

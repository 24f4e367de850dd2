#include "dravlin/dicom/detail/element_header.hpp"

namespace dravlin::dicom::detail {

// Every VR but the standard ones with a 16-bit length (AE AS AT CS DA DS DT FD FL IS LO LT PN SH SL
// SS ST TM UI UL US), VRs DCMTK does not know included: the standard gives every VR added since the
// long form. Asked for every element a file's headers are walked by.
bool is_long_vr(std::string_view vr) {
    std::string_view short_second;
    switch (vr[0]) {
        case 'A': short_second = "EST"; break;
        case 'C': short_second = "S"; break;
        case 'D': short_second = "AST"; break;
        case 'F': short_second = "DL"; break;
        case 'I': short_second = "S"; break;
        case 'L': short_second = "OT"; break;
        case 'P': short_second = "N"; break;
        case 'S': short_second = "HLST"; break;
        case 'T': short_second = "M"; break;
        case 'U': short_second = "ILS"; break;
        default: break;
    }
    return short_second.find(vr[1]) == std::string_view::npos;
}

namespace {

bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

uint16_t read_u16(const char* p, bool big_endian) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint16_t>(big_endian ? (b[0] << 8) | b[1] : b[0] | (b[1] << 8));
}

uint32_t read_u32(const char* p, bool big_endian) {
    const uint32_t first = read_u16(p, big_endian), second = read_u16(p + 2, big_endian);
    return big_endian ? (first << 16) | second : first | (second << 16);
}

util::Result<ElementHeader, HeaderFault> read_element_header(std::string_view bytes, ElementEncoding encoding) {
    if (bytes.size() < kElementHeaderSize) return util::fail(HeaderFault::Short);
    const char* p = bytes.data();
    const bool big = encoding.big_endian;
    ElementHeader h;
    h.group = read_u16(p, big);
    h.element = read_u16(p + 2, big);
    h.size = kElementHeaderSize;
    if (!encoding.explicit_vr) {
        h.value_length = read_u32(p + 4, big);
        return h;
    }
    if (!is_capital(p[4]) || !is_capital(p[5])) return util::fail(HeaderFault::NoVr);
    if (!is_long_vr(std::string_view(p + 4, 2))) {
        h.value_length = read_u16(p + 6, big);
        return h;
    }
    if (bytes.size() < kLongElementHeaderSize) return util::fail(HeaderFault::Short);
    h.size = kLongElementHeaderSize;
    h.value_length = read_u32(p + 8, big);
    return h;
}

}  // namespace dravlin::dicom::detail

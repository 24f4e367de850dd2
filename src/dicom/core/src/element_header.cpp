#include "dravlin/dicom/detail/element_header.hpp"

#include <array>

namespace dravlin::dicom::detail {

namespace {

// The standard VRs with a 16-bit length, by their two capitals: a bit for each second letter.
constexpr std::array<uint32_t, 26> kShortVrs = [] {
    std::array<uint32_t, 26> t{};
    for (const char* vr : {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT", "PN", "SH", "SL", "SS",
                           "ST", "TM", "UI", "UL", "US"})
        t[static_cast<size_t>(vr[0] - 'A')] |= uint32_t{1} << (vr[1] - 'A');
    return t;
}();

}  // namespace

// Every VR but the standard ones with a 16-bit length, VRs DCMTK does not know included: the
// standard gives every VR added since the long form. Asked for every element a file's headers are
// walked by.
bool is_long_vr(std::string_view vr) {
    const unsigned first = static_cast<unsigned char>(vr[0]) - 'A', second = static_cast<unsigned char>(vr[1]) - 'A';
    if (first >= 26 || second >= 26) return true;
    return (kShortVrs[first] & (uint32_t{1} << second)) == 0;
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

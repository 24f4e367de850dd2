#pragma once
// Data sets shaped to break a DICOM reader, written byte by byte in Implicit VR Little Endian (no
// reader is asked to build them): sequences nested level within level, which a recursive read
// follows until its stack runs out, and sequences of millions of empty items, which cost a reader
// that builds the data set in memory hundreds of bytes each. For the end-to-end tests and the
// benchmarks of the receiver.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dravlin::test_support {

namespace hostile_detail {

inline void put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v & 0xFFFF));
    put16(out, static_cast<uint16_t>(v >> 16));
}
inline uint32_t get16(std::string_view s, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}
inline uint32_t get32(std::string_view s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
    return v;
}
// A header in Implicit VR: tag and a 32-bit length.
inline void put_header(std::string& out, uint32_t tag, uint32_t length) {
    put16(out, static_cast<uint16_t>(tag >> 16));
    put16(out, static_cast<uint16_t>(tag & 0xFFFF));
    put32(out, length);
}
// One element in Explicit VR Little Endian with a 16-bit length (the meta group's form).
inline void put_explicit(std::string& out, uint16_t element, std::string_view vr, std::string value) {
    if (value.size() % 2) value.push_back(vr == "UI" ? '\0' : ' ');
    put16(out, 0x0002);
    put16(out, element);
    out.append(vr);
    put16(out, static_cast<uint16_t>(value.size()));
    out += value;
}

}  // namespace hostile_detail

// The private creator whose sequences DCMTK's private dictionary knows: (0009,xx00) of
// "DCMTK_ANONYMIZER" is a sequence, so DCMTK reads it as one in Implicit VR too, where nothing in the
// bytes says so.
inline constexpr std::string_view kDictionaryPrivateCreator = "DCMTK_ANONYMIZER";

// `levels` private sequences (0009,1000), each in the one item of the one before, every length
// defined: each level is an item holding the creator (0009,0010) and the next sequence, 40 bytes.
// Implicit VR Little Endian; the bytes begin with the top level's creator.
inline std::string nested_private_sequences(size_t levels) {
    using namespace hostile_detail;
    constexpr uint32_t kCreator = 0x00090010, kSequence = 0x00091000, kItem = 0xFFFEE000;
    const size_t creator_size = 8 + kDictionaryPrivateCreator.size();
    const size_t level_size = creator_size + 8 + 8;  // creator, sequence header, item header
    // What an item at a depth holds: its creator and its sequence, with everything below.
    auto content = [&](size_t below) { return static_cast<uint32_t>(creator_size + 8 + below * level_size); };
    std::string out;
    out.reserve(content(levels));
    for (size_t left = levels; left > 0; --left) {
        put_header(out, kCreator, static_cast<uint32_t>(kDictionaryPrivateCreator.size()));
        out += kDictionaryPrivateCreator;
        put_header(out, kSequence, 8 + content(left - 1));
        put_header(out, kItem, content(left - 1));
    }
    put_header(out, kCreator, static_cast<uint32_t>(kDictionaryPrivateCreator.size()));
    out += kDictionaryPrivateCreator;
    put_header(out, kSequence, 0);
    return out;
}

// The sequence `tag` holding `items` empty items, its length defined. Implicit VR Little Endian.
inline std::string sequence_of_empty_items(uint32_t tag, size_t items) {
    using namespace hostile_detail;
    std::string out;
    out.reserve(8 + items * 8);
    put_header(out, tag, static_cast<uint32_t>(items * 8));
    for (size_t i = 0; i < items; ++i) put_header(out, 0xFFFEE000, 0);
    return out;
}

// `dataset` (Implicit VR Little Endian, top-level elements of defined length, as DCMTK writes a
// plain image) with `element`, whose tag is `tag`, put among its top-level elements in tag order.
inline std::string with_element_in_order(std::string_view dataset, uint32_t tag, std::string_view element) {
    size_t at = 0;
    while (at + 8 <= dataset.size()) {
        const uint32_t here = hostile_detail::get16(dataset, at) << 16 | hostile_detail::get16(dataset, at + 2);
        if (here > tag) break;
        const uint32_t length = hostile_detail::get32(dataset, at + 4);
        if (length == 0xFFFFFFFF) throw std::runtime_error("with_element_in_order: an element of undefined length");
        at += 8 + length;
    }
    if (at > dataset.size()) throw std::runtime_error("with_element_in_order: the data set ends inside an element");
    std::string out;
    out.reserve(dataset.size() + element.size());
    out.append(dataset.substr(0, at)).append(element).append(dataset.substr(at));
    return out;
}

// A Part-10 file of `dataset` in Implicit VR Little Endian: preamble, "DICM" and a meta group
// naming the SOP class and instance.
inline std::string part10_implicit_le(std::string_view sop_class, std::string_view sop_instance,
                                      std::string_view dataset) {
    using namespace hostile_detail;
    std::string meta;
    put16(meta, 0x0002);
    put16(meta, 0x0001);
    meta += std::string("OB\0\0", 4);
    put32(meta, 2);
    meta += std::string("\0\1", 2);
    put_explicit(meta, 0x0002, "UI", std::string(sop_class));
    put_explicit(meta, 0x0003, "UI", std::string(sop_instance));
    put_explicit(meta, 0x0010, "UI", "1.2.840.10008.1.2");
    put_explicit(meta, 0x0012, "UI", "1.2.826.0.1.3680043.2.1125.7.99");
    std::string out(128, '\0');
    out += "DICM";
    put16(out, 0x0002);
    put16(out, 0x0000);
    out += "UL";
    put16(out, 4);
    put32(out, static_cast<uint32_t>(meta.size()));
    out += meta;
    out.append(dataset);
    return out;
}

}  // namespace dravlin::test_support

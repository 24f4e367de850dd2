#include "part10_header.hpp"

#include "dravlin/dicom/net/association.hpp"

namespace dravlin::dicom::net::detail {

namespace {

void le16(std::string& o, uint16_t v) {
    o.push_back(static_cast<char>(v & 0xff));
    o.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& o, uint32_t v) {
    for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Explicit VR Little Endian element with a 2-byte length; padded to even length with `pad`.
void short_element(std::string& o, uint16_t elem, const char* vr, std::string_view v, char pad) {
    le16(o, 0x0002);
    le16(o, elem);
    o.append(vr, 2);
    size_t n = v.size() + (v.size() % 2);
    le16(o, static_cast<uint16_t>(n));
    o.append(v);
    if (n != v.size()) o.push_back(pad);
}

}  // namespace

util::Result<std::string, std::string> part10_header(std::string_view ts, std::string_view sop_class,
                                                     std::string_view sop_instance) {
    for (auto [name, v] : {std::pair{"Media Storage SOP Class UID", sop_class},
                           std::pair{"Media Storage SOP Instance UID", sop_instance},
                           std::pair{"Transfer Syntax UID", ts}}) {
        if (v.empty()) return util::fail(std::string(name) + " is empty");
        if (v.size() > 0xfffe) return util::fail(std::string(name) + " is too long");
    }
    std::string body;
    le16(body, 0x0002);
    le16(body, 0x0001);
    body.append("OB");
    le16(body, 0);
    le32(body, 2);
    body.push_back('\0');
    body.push_back('\x01');
    short_element(body, 0x0002, "UI", sop_class, '\0');
    short_element(body, 0x0003, "UI", sop_instance, '\0');
    short_element(body, 0x0010, "UI", ts, '\0');
    short_element(body, 0x0012, "UI", IMPLEMENTATION_CLASS_UID, '\0');
    short_element(body, 0x0013, "SH", IMPLEMENTATION_VERSION_NAME, ' ');

    std::string out(128, '\0');
    out.append("DICM");
    le16(out, 0x0002);
    le16(out, 0x0000);
    out.append("UL");
    le16(out, 4);
    le32(out, static_cast<uint32_t>(body.size()));
    out += body;
    return out;
}

}  // namespace dravlin::dicom::net::detail

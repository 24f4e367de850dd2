#include "dravlin/dicom/text_value.hpp"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcspchrs.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include "dravlin/util/text.hpp"

namespace dravlin::dicom {
namespace {

// Text VRs whose value may hold a backslash: one value, never split.
bool multi_valued(DcmEVR vr) { return vr != EVR_LT && vr != EVR_ST && vr != EVR_UT && vr != EVR_UR; }

// Each value without the spaces and NULs that pad it at its end. DCMTK's normalisation strips
// only the VR's own pad character (NUL for UI, space for the others), and writers that pad
// names, IDs or dates with NULs exist: "PID1\0\0" must read as "PID1".
std::string strip_value_padding(std::string_view s, bool multi) {
    std::string out;
    out.reserve(s.size());
    size_t start = 0;
    for (;;) {
        const size_t end = multi ? s.find('\\', start) : std::string_view::npos;
        std::string_view v = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.remove_suffix(1);
        out.append(v);
        if (end == std::string_view::npos) break;
        out.push_back('\\');
        start = end + 1;
    }
    return out;
}

// DCMTK's text form of a plain top-level element, or nullopt for a missing element, a sequence
// or encapsulated pixel data. `vr_out` receives the element's VR.
std::optional<std::string> raw_text(DcmItem& item, const DcmTagKey& tag, DcmEVR* vr_out) {
    DcmElement* elem = nullptr;
    if (item.findAndGetElement(tag, elem, /*searchIntoSub=*/OFFalse).bad() || elem == nullptr) return std::nullopt;
    if (!elem->isLeaf() || elem->ident() == EVR_SQ) return std::nullopt;
    if (auto* pixel = dynamic_cast<DcmPixelData*>(elem)) {
        E_TransferSyntax rep = EXS_Unknown;
        const DcmRepresentationParameter* param = nullptr;
        pixel->getCurrentRepresentationKey(rep, param);
        if (DcmXfer(rep).isEncapsulated()) return std::nullopt;
    }
    OFString value;
    // Not DCMTK's normalisation: for several VRs it also strips the leading spaces of every value,
    // and "CT\\ MR" must keep the space that starts its second value. Only the trailing padding
    // of each value goes (below); white space at the two ends of the whole text goes later.
    if (elem->getOFStringArray(value, OFFalse).bad()) return std::nullopt;
    if (vr_out != nullptr) *vr_out = elem->ident();
    std::string text(value.c_str(), value.length());
    if (elem->isaString()) text = strip_value_padding(text, multi_valued(elem->ident()));
    return text;
}

std::optional<std::string> cleaned(std::string_view s) {
    std::string_view t = util::trim_ws(s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool charset_affected(DcmEVR vr) {
    switch (vr) {
        case EVR_PN:
        case EVR_LO:
        case EVR_SH:
        case EVR_ST:
        case EVR_LT:
        case EVR_UT:
        case EVR_UC:
            return true;
        default:
            return false;
    }
}

// The Specific Character Set that applies to the item: its own, else the nearest enclosing one.
std::optional<std::string> specific_character_set(DcmItem& item) {
    for (DcmItem* cur = &item; cur != nullptr; cur = cur->getParentItem()) {
        DcmElement* elem = nullptr;
        if (cur->findAndGetElement(DCM_SpecificCharacterSet, elem, OFFalse).good() && elem != nullptr) {
            OFString v;
            if (elem->getOFStringArray(v, OFTrue).good()) return std::string(v.c_str(), v.length());
            return std::string();
        }
    }
    return std::nullopt;
}

bool needs_conversion(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80 || c == 0x1B) return true;
    return false;
}

}  // namespace

std::optional<std::string> element_text(DcmItem& item, const DcmTagKey& tag) {
    auto raw = raw_text(item, tag, nullptr);
    if (!raw) return std::nullopt;
    return cleaned(*raw);
}

std::optional<std::string> element_text_utf8(DcmItem& item, const DcmTagKey& tag) {
    DcmEVR vr = EVR_UNKNOWN;
    auto raw = raw_text(item, tag, &vr);
    if (!raw) return std::nullopt;
    std::string text = std::move(*raw);
    // Plain ASCII without escape sequences reads the same in every character set DICOM allows, and
    // skipping the converter keeps the common case cheap.
    if (charset_affected(vr) && needs_conversion(text)) {
        auto scs = specific_character_set(item);
        std::string_view scs_text = scs ? util::trim_ws(*scs) : std::string_view();
        if (!scs_text.empty() && scs_text != "ISO_IR 192" && scs_text != "ISO_IR 6") {
            DcmSpecificCharacterSet conv;
            if (conv.selectCharacterSet(OFString(scs_text.data(), scs_text.size()), "ISO_IR 192").good()) {
                const char* delimiters = vr == EVR_PN ? "\\^=" : (vr == EVR_LO || vr == EVR_SH || vr == EVR_UC ? "\\" : "");
                OFString out;
                if (conv.convertString(text.data(), text.size(), out, OFString(delimiters)).good())
                    text.assign(out.c_str(), out.length());
            }
        }
    }
    if (!util::is_valid_utf8(text)) text = util::utf8_lossy(text);
    return cleaned(text);
}

}  // namespace dravlin::dicom

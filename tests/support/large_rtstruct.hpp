#pragma once
// RT Structure Sets of the size a planning system's auto-segmentation writes for a whole body:
// hundreds of ROIs of hundreds of contours each, written byte by byte as a Part-10 file in Implicit
// VR Little Endian (building one in DCMTK takes as much memory as reading it). 200 ROIs of 500
// contours of 64 points come to some 134 MB; DCMTK reads that in some 350 MiB.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "hostile_dicom.hpp"

namespace dravlin::test_support {

struct LargeRtstructSpec {
    size_t rois = 200;
    size_t contours = 500;  // per ROI
    size_t points = 64;     // per contour (in Explicit VR, up to some 3,000: a DS value's 16-bit length)
    std::string sop_instance = "1.2.826.0.1.3680043.2.1125.9.1.1";
    std::string series = "1.2.826.0.1.3680043.2.1125.9.1";
    std::string study = "1.2.826.0.1.3680043.2.1125.9";
    std::string patient_id = "PAT-LARGE";
    std::string frame_of_reference = "1.2.826.0.1.3680043.2.1125.9.2";
    std::string image_series = "1.2.826.0.1.3680043.2.1125.9.3";  // the CT the contours lie on
    size_t images = 300;                                           // slices of that CT
};

namespace large_rtstruct_detail {

using hostile_detail::put16;
using hostile_detail::put32;

// Elements in Implicit VR Little Endian, or in Explicit VR Little Endian with `vr`.
struct Writer {
    bool explicit_vr = false;

    void header(std::string& out, uint32_t tag, std::string_view vr, uint32_t length) const {
        put16(out, static_cast<uint16_t>(tag >> 16));
        put16(out, static_cast<uint16_t>(tag & 0xFFFF));
        if (!explicit_vr || vr.empty()) {
            put32(out, length);
        } else if (vr == "SQ") {
            out += std::string("SQ\0\0", 4);
            put32(out, length);
        } else {
            out += vr;
            put16(out, static_cast<uint16_t>(length));
        }
    }
    // Items and delimiters: no VR in any encoding.
    void mark(std::string& out, uint32_t tag, uint32_t length) const { header(out, tag, {}, length); }
    void element(std::string& out, uint32_t tag, std::string_view vr, std::string value) const {
        if (value.size() % 2) value.push_back(vr == "UI" ? '\0' : ' ');
        header(out, tag, vr, static_cast<uint32_t>(value.size()));
        out += value;
    }
    // A sequence of defined length, or an item, around `content`.
    void wrapped(std::string& out, uint32_t tag, std::string_view content) const {
        header(out, tag, tag == 0xFFFEE000 ? "" : "SQ", static_cast<uint32_t>(content.size()));
        out.append(content);
    }
};
inline std::string image_uid(const LargeRtstructSpec& spec, size_t slice) {
    return spec.image_series + "." + std::to_string(slice + 1);
}
// A reference to slice `slice` of the CT: an item of defined length.
inline std::string image_item(const Writer& w, const LargeRtstructSpec& spec, size_t slice) {
    std::string ref;
    w.element(ref, 0x00081150, "UI", "1.2.840.10008.5.1.4.1.1.2");
    w.element(ref, 0x00081155, "UI", image_uid(spec, slice));
    std::string item;
    w.wrapped(item, 0xFFFEE000, ref);
    return item;
}

}  // namespace large_rtstruct_detail

// The data set, in Implicit VR Little Endian or in Explicit VR Little Endian. Coordinates are
// written with two decimals, as planning systems write them, from a fixed seed; contours of
// undefined length inside ROI items of defined length.
inline std::string large_rtstruct_data_set(const LargeRtstructSpec& spec, bool explicit_vr = false) {
    using namespace large_rtstruct_detail;
    constexpr uint32_t kItem = 0xFFFEE000, kItemEnd = 0xFFFEE00D, kSequenceEnd = 0xFFFEE0DD, kUndefined = 0xFFFFFFFF;
    const Writer w{explicit_vr};
    // The contours' coordinates: 997 different ones, each used again only a megabyte or more later,
    // far past what a deflated stream looks back over.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> across(-250.0, 250.0);
    std::vector<std::string> shapes(997);
    for (std::string& data : shapes) {
        char number[32];
        for (size_t p = 0; p < spec.points * 3; ++p) {
            std::snprintf(number, sizeof number, "%s%.2f", p == 0 ? "" : "\\", across(random));
            data += number;
        }
    }

    std::string out;
    w.element(out, 0x00080016, "UI", "1.2.840.10008.5.1.4.1.1.481.3");
    w.element(out, 0x00080018, "UI", spec.sop_instance);
    w.element(out, 0x00080060, "CS", "RTSTRUCT");
    w.element(out, 0x00100020, "LO", spec.patient_id);
    w.element(out, 0x0020000D, "UI", spec.study);
    w.element(out, 0x0020000E, "UI", spec.series);
    w.element(out, 0x30060002, "SH", "AUTO");

    // Referenced Frame of Reference: the CT series and every slice of it.
    std::string images;
    for (size_t i = 0; i < spec.images; ++i) images += image_item(w, spec, i);
    std::string series_item;
    w.element(series_item, 0x0020000E, "UI", spec.image_series);
    w.wrapped(series_item, 0x30060016, images);
    std::string series_sequence;
    w.wrapped(series_sequence, kItem, series_item);
    std::string study_item;
    w.element(study_item, 0x00081150, "UI", "1.2.840.10008.3.1.2.3.1");
    w.element(study_item, 0x00081155, "UI", spec.study);
    w.wrapped(study_item, 0x30060014, series_sequence);
    std::string study_sequence;
    w.wrapped(study_sequence, kItem, study_item);
    std::string frame_item;
    w.element(frame_item, 0x00200052, "UI", spec.frame_of_reference);
    w.wrapped(frame_item, 0x30060012, study_sequence);
    std::string frames;
    w.wrapped(frames, kItem, frame_item);
    w.wrapped(out, 0x30060010, frames);

    // Structure Set ROIs.
    std::string rois;
    for (size_t r = 0; r < spec.rois; ++r) {
        std::string roi;
        w.element(roi, 0x30060022, "IS", std::to_string(r + 1));
        w.element(roi, 0x30060024, "UI", spec.frame_of_reference);
        w.element(roi, 0x30060026, "LO", "ROI_" + std::to_string(r + 1));
        w.element(roi, 0x30060036, "CS", "AUTOMATIC");
        w.wrapped(rois, kItem, roi);
    }
    w.wrapped(out, 0x30060020, rois);

    // ROI Contours: each ROI's item of defined length, its contours of undefined length.
    w.header(out, 0x30060039, "SQ", kUndefined);
    size_t shape = 0;
    for (size_t r = 0; r < spec.rois; ++r) {
        std::string roi;
        w.element(roi, 0x3006002A, "IS", "255\\0\\0");
        w.header(roi, 0x30060040, "SQ", kUndefined);
        for (size_t c = 0; c < spec.contours; ++c) {
            w.mark(roi, kItem, kUndefined);
            w.header(roi, 0x30060016, "SQ", kUndefined);
            roi += image_item(w, spec, c % spec.images);
            w.mark(roi, kSequenceEnd, 0);
            w.element(roi, 0x30060042, "CS", "CLOSED_PLANAR");
            w.element(roi, 0x30060046, "IS", std::to_string(spec.points));
            w.element(roi, 0x30060050, "DS", shapes[shape++ % shapes.size()]);
            w.mark(roi, kItemEnd, 0);
        }
        w.mark(roi, kSequenceEnd, 0);
        w.element(roi, 0x30060084, "IS", std::to_string(r + 1));
        w.wrapped(out, kItem, roi);
    }
    w.mark(out, kSequenceEnd, 0);
    return out;
}

// The whole Part-10 file, in Implicit VR Little Endian.
inline std::string large_rtstruct(const LargeRtstructSpec& spec) {
    return part10_implicit_le("1.2.840.10008.5.1.4.1.1.481.3", spec.sop_instance, large_rtstruct_data_set(spec));
}

}  // namespace dravlin::test_support

/*
 * Builds in-memory DCMTK RT Structure Set files for the tests from an RtstructSpec whose defaults
 * give a complete, consistent set. Each optional field left empty omits its element, so tests can
 * produce files that lack one attribute. Every referenced frame gets its own item, and its series
 * sit under a single RT Referenced Study item, each listing contour image SOPs. One ROI with one
 * three-point contour is always added, optionally with an inner Contour Image Sequence the tests
 * treat as a decoy.
 */
#pragma once
// RT Structure Sets built in memory with DCMTK for the tests.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>

#include "dravlin/dicom/elekta/rtstruct.hpp"
#include "dravlin/dicom/uids.hpp"

namespace dravlin::dicom::elekta::testing {

struct RefSeries {
    std::string series_uid;
    std::vector<std::string> contour_sops;
};

struct RefFrame {
    std::optional<std::string> frame_uid;
    std::vector<RefSeries> series;  // all under one RT Referenced Study item
};

struct RtstructSpec {
    // Every attribute below is omitted from the dataset when set to nullopt; changing a default
    // changes every test that relies on it.
    std::optional<std::string> sop_class = std::string(kRtStructureSetStorage);
    std::optional<std::string> sop_instance = "1.2.826.0.1.3680043.9.1.100";
    std::optional<std::string> series = "1.2.826.0.1.3680043.9.1.200";
    std::optional<std::string> study = "1.2.826.0.1.3680043.9.1.300";
    std::optional<std::string> modality = "RTSTRUCT";
    std::optional<std::string> patient_id = "PAT001";
    // Has no value by default, so the dataset carries no top-level Frame of Reference UID unless a
    // test sets one.
    std::optional<std::string> frame_uid;  // top level
    std::vector<RefFrame> frames = {
        RefFrame{"1.2.826.0.1.3680043.9.1.400",
                 {RefSeries{"1.2.826.0.1.3680043.9.1.500",
                            {"1.2.826.0.1.3680043.9.1.501", "1.2.826.0.1.3680043.9.1.502"}}}}};
    // A Contour Image Sequence inside the ROI Contour Sequence, which the identity must not read.
    std::optional<std::string> roi_contour_image_sop;
    std::string roi_name = "PTV";
};

// Writes the value with its explicit length and inserts nothing when the optional is empty.
inline void put(DcmItem& item, const DcmTagKey& tag, const std::optional<std::string>& v) {
    if (v) item.putAndInsertString(tag, v->c_str(), static_cast<Uint32>(v->size()));
}

// With position -2, DCMTK creates a new item and appends it to the sequence, creating the sequence
// if needed, so repeated calls add sibling items in call order.
inline DcmItem* append_item(DcmItem& parent, const DcmTagKey& seq) {
    DcmItem* item = nullptr;
    parent.findOrCreateSequenceItem(seq, item, -2);
    return item;
}

inline std::unique_ptr<DcmFileFormat> make_rtstruct(const RtstructSpec& s) {
    auto ff = std::make_unique<DcmFileFormat>();
    DcmDataset& ds = *ff->getDataset();
    put(ds, DCM_SOPClassUID, s.sop_class);
    put(ds, DCM_SOPInstanceUID, s.sop_instance);
    put(ds, DCM_StudyInstanceUID, s.study);
    put(ds, DCM_SeriesInstanceUID, s.series);
    put(ds, DCM_Modality, s.modality);
    put(ds, DCM_PatientID, s.patient_id);
    put(ds, DCM_FrameOfReferenceUID, s.frame_uid);
    ds.putAndInsertString(DCM_StructureSetLabel, "AUTO");
    for (const auto& f : s.frames) {
        DcmItem* frame = append_item(ds, DCM_ReferencedFrameOfReferenceSequence);
        put(*frame, DCM_FrameOfReferenceUID, f.frame_uid);
        // A frame without series gets no RT Referenced Study item at all, rather than an empty
        // one.
        if (f.series.empty()) continue;
        DcmItem* study = append_item(*frame, DCM_RTReferencedStudySequence);
        for (const auto& r : f.series) {
            DcmItem* series = append_item(*study, DCM_RTReferencedSeriesSequence);
            put(*series, DCM_SeriesInstanceUID, r.series_uid);
            for (const auto& sop : r.contour_sops) {
                DcmItem* image = append_item(*series, DCM_ContourImageSequence);
                image->putAndInsertString(DCM_ReferencedSOPClassUID, "1.2.840.10008.5.1.4.1.1.2");
                put(*image, DCM_ReferencedSOPInstanceUID, sop);
            }
        }
    }
    DcmItem* roi = append_item(ds, DCM_StructureSetROISequence);
    // Both the ROI and its contour use number "1", so ReferencedROINumber links the contour to
    // this ROI.
    roi->putAndInsertString(DCM_ROINumber, "1");
    roi->putAndInsertString(DCM_ROIName, s.roi_name.c_str());
    DcmItem* roi_contour = append_item(ds, DCM_ROIContourSequence);
    roi_contour->putAndInsertString(DCM_ReferencedROINumber, "1");
    DcmItem* contour = append_item(*roi_contour, DCM_ContourSequence);
    contour->putAndInsertString(DCM_ContourGeometricType, "CLOSED_PLANAR");
    contour->putAndInsertString(DCM_NumberOfContourPoints, "3");
    // Nine backslash-separated values give three x\y\z points, (0,0,0), (1,0,0) and (0,1,0),
    // matching NumberOfContourPoints of 3.
    contour->putAndInsertString(DCM_ContourData, "0\\0\\0\\1\\0\\0\\0\\1\\0");
    if (s.roi_contour_image_sop) {
        // This image reference is nested under the contour, apart from the referenced-frame tree,
        // so code reading the references should not pick it up.
        DcmItem* image = append_item(*contour, DCM_ContourImageSequence);
        put(*image, DCM_ReferencedSOPInstanceUID, s.roi_contour_image_sop);
    }
    return ff;
}

}  // namespace dravlin::dicom::elekta::testing

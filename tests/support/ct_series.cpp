/*
 * Writes synthetic CT slices with DCMTK. ct_sop_uid picks each slice's SOP Instance UID,
 * write_ct_slice fills one data set from a CtSeriesSpec plus the slice index and saves it, and
 * write_ct_series repeats that for slices 0 to count - 1 in one directory.
 */
#include "ct_series.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <stdexcept>

#include "dravlin/dicom/dcmtk_init.hpp"

namespace dravlin::test_support {

std::string ct_sop_uid(const CtSeriesSpec& spec, size_t index) {
    if (spec.sop_uid) return *spec.sop_uid;
    // With series "1.2" and no prefix, slice index 2 gets "1.2.3".
    return spec.sop_uid_prefix.value_or(spec.series_uid + ".") + std::to_string(index + 1);
}

void write_ct_slice(const std::filesystem::path& file, const CtSeriesSpec& spec, size_t index) {
    // DCMTK set-up is checked on every call, and a failure is thrown before any file is touched.
    if (auto init = dicom::init_dcmtk(); !init) throw std::runtime_error(init.error());
    DcmFileFormat ff;
    DcmDataset* ds = ff.getDataset();
    auto put = [&](const DcmTagKey& tag, const std::optional<std::string>& v) {
        // Optional fields that are empty are skipped, so an unset modality leaves DCM_Modality out
        // of the file.
        if (v) ds->putAndInsertString(tag, v->c_str());
    };
    const std::string sop = ct_sop_uid(spec, index);
    put(DCM_SOPClassUID, std::string(UID_CTImageStorage));
    put(DCM_SOPInstanceUID, sop);
    put(DCM_StudyInstanceUID, spec.study_uid);
    put(DCM_SeriesInstanceUID, spec.series_uid);
    put(DCM_Modality, spec.modality);
    put(DCM_PatientID, spec.patient_id);
    put(DCM_PatientName, spec.patient_name);
    put(DCM_SeriesDescription, spec.description);
    put(DCM_StudyDate, spec.study_date);
    put(DCM_ImageComments, spec.image_comments);
    put(DCM_InstanceNumber, std::to_string(index + 1));
    // The z position steps by 2 per slice: slice 3 gets "0\0\6", with backslashes between the
    // values.
    put(DCM_ImagePositionPatient, "0\\0\\" + std::to_string(index * 2));
    ds->putAndInsertUint16(DCM_Rows, spec.rows);
    ds->putAndInsertUint16(DCM_Columns, spec.columns);
    ds->putAndInsertUint16(DCM_BitsAllocated, 16);
    ds->putAndInsertUint16(DCM_BitsStored, 16);
    ds->putAndInsertUint16(DCM_HighBit, 15);
    ds->putAndInsertUint16(DCM_PixelRepresentation, 1);
    ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    // Casting rows to size_t before multiplying keeps the product out of int, where 65535 × 65535
    // would overflow.
    std::vector<Uint16> px(static_cast<size_t>(spec.rows) * spec.columns);
    // Values are kept to 12 bits (0 to 4095). For example, pixel 1 of slice 0 with no shift is 13.
    // A different pixel_shift changes the values but not the file size.
    for (size_t p = 0; p < px.size(); ++p) px[p] = static_cast<Uint16>((p * 13 + index * 7 + spec.pixel_shift) & 0x0fff);
    ds->putAndInsertUint16Array(DCM_PixelData, px.data(), static_cast<unsigned long>(px.size()));

    // A Part-10 save writes the preamble and meta header with explicit VR. The bare path writes
    // only the data set, in implicit VR.
    OFCondition cond = spec.part10 ? ff.saveFile(file.c_str(), EXS_LittleEndianExplicit)
                                   : ds->saveFile(file.c_str(), EXS_LittleEndianImplicit);
    if (cond.bad()) throw std::runtime_error("cannot write " + file.string() + ": " + cond.text());
}

std::vector<std::filesystem::path> write_ct_series(const std::filesystem::path& dir, size_t count,
                                                   const CtSeriesSpec& spec, const std::string& file_prefix) {
    std::filesystem::create_directories(dir);
    std::vector<std::filesystem::path> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // File names count from 0 (ct0.dcm) while instance numbers count from 1. If a slice fails,
        // the exception leaves the slices before it on disk.
        out.push_back(dir / (file_prefix + std::to_string(i) + ".dcm"));
        write_ct_slice(out.back(), spec, i);
    }
    return out;
}

}  // namespace dravlin::test_support

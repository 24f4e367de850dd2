#pragma once
// The tags of an RT Structure Set that Monaco delivery needs, and the check that Monaco will
// accept the object and attach it to the local CT image set.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>

#include "dravlin/dicom/parser.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::dicom::elekta {

// The cleaned UTF-8 text of a top-level element (dravlin::dicom::element_text_utf8) with NULs
// that the library left at its end removed and trimmed again. Missing, a sequence, or empty: absent.
std::optional<std::string> element_text(DcmItem& item, const DcmTagKey& tag);

struct RtstructIdentity {
    std::vector<std::string> referenced_series_uids;  // distinct, first-seen order
    std::vector<std::string> contour_image_sop_uids;  // distinct, first-seen order
    std::optional<std::string> sop_class_uid;
    std::optional<std::string> sop_instance_uid;
    std::optional<std::string> series_instance_uid;
    std::optional<std::string> study_instance_uid;
    std::optional<std::string> modality;
    std::optional<std::string> patient_id;
    std::optional<std::string> frame_of_reference_uid;

    // Never fails: what is missing stays absent or empty.
    static RtstructIdentity from_object(DcmFileFormat& object);
    static RtstructIdentity from_object(DcmItem& dataset);

    bool operator==(const RtstructIdentity&) const = default;
};

struct LocalCtSeries {
    std::vector<std::string> sop_uids;
    std::optional<std::string> series_uid;
    std::optional<std::string> study_uid;
    std::optional<std::string> patient_id;
};

struct ValidationIssue {
    std::string message;  // Portuguese, shown to the operator
    std::string field;    // DICOM keyword of the tag concerned

    // "{field}: {message}"
    std::string display() const;
    bool operator==(const ValidationIssue&) const = default;
};

// Every rule is applied; the error holds all problems in the order found.
// open_dicom_file on the path, waiting for room as `wait` says (its error unchanged), then the
// identity of the object.
ParseResult<RtstructIdentity> inspect_rtstruct_file(const std::filesystem::path& path, const ReadWait& wait = {});

util::Result<void, std::vector<ValidationIssue>> validate_for_monaco(const RtstructIdentity& identity,
                                                                     const std::optional<LocalCtSeries>& local);

}  // namespace dravlin::dicom::elekta

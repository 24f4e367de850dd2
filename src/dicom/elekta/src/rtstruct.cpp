/*
 * Reads the identity of an RTSTRUCT data set through DCMTK: top-level UIDs, modality and patient
 * ID, plus the CT series and image UIDs it references. It finds those through the nested
 * referenced frame of reference, study, series and contour image sequences. validate_for_monaco
 * then checks that identity, and also checks it against a local CT series when one is given. It
 * collects every problem found instead of stopping at the first. All values pass through
 * element_text, so absent and blank elements look the same to the checks.
 */
#include "dravlin/dicom/elekta/rtstruct.hpp"

#include <string_view>
#include <unordered_set>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <fmt/format.h>

#include "dravlin/dicom/text_value.hpp"
#include "dravlin/dicom/uids.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::dicom::elekta {

namespace {

// A list of distinct values in first-seen order. The set beside it keeps a look-up constant: an
// RTSTRUCT may name a million images, and searching the list for each would take hours.
class DistinctList {
public:
    explicit DistinctList(std::vector<std::string>& list) : list_(list) {}
    // The list is held by reference, so the DistinctList must not outlive the vector it fills;
    // absent values are ignored.
    void push(std::optional<std::string> v) {
        if (v && !seen_.contains(*v)) {
            list_.push_back(std::move(*v));
            // The set is filled from the stored copy because *v has just been moved from.
            seen_.insert(list_.back());
        }
    }

private:
    std::vector<std::string>& list_;
    std::unordered_set<std::string> seen_;
};

// Items of a top-level sequence of `item`; none when it is missing or not a sequence.
std::vector<DcmItem*> sequence_items(DcmItem& item, const DcmTagKey& tag) {
    std::vector<DcmItem*> out;
    DcmSequenceOfItems* seq = nullptr;
    // OFFalse limits the search to this item's own elements, so a sequence nested deeper is not
    // found here; null items inside the sequence are skipped.
    if (item.findAndGetSequence(tag, seq, OFFalse).bad() || seq == nullptr) return out;
    for (unsigned long i = 0; i < seq->card(); ++i)
        if (DcmItem* it = seq->getItem(i)) out.push_back(it);
    return out;
}

bool blank(const std::optional<std::string>& v) { return !v || util::trim_ws(*v).empty(); }

}  // namespace

std::optional<std::string> element_text(DcmItem& item, const DcmTagKey& tag) {
    // UTF-8 like every value the rest of the system holds: the local CT series' patient ID, read
    // through the parser, is compared with this one. UIDs are plain ASCII and come out unchanged.
    auto raw = dicom::element_text_utf8(item, tag);
    // For a raw value " 1.2 \0", trimming gives "1.2 \0", dropping the NUL gives "1.2 " and the
    // second trim gives "1.2"; a value that ends up empty becomes nullopt.
    if (!raw) return std::nullopt;
    std::string_view v = util::trim_ws(*raw);
    while (!v.empty() && v.back() == '\0') v.remove_suffix(1);
    v = util::trim_ws(v);
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

RtstructIdentity RtstructIdentity::from_object(DcmFileFormat& object) {
    DcmDataset* ds = object.getDataset();
    // A file without a data set gives an identity with every field absent, which validation then
    // reports as missing.
    if (ds == nullptr) return {};
    return from_object(*ds);
}

RtstructIdentity RtstructIdentity::from_object(DcmItem& ds) {
    RtstructIdentity id;
    id.sop_class_uid = element_text(ds, DCM_SOPClassUID);
    id.sop_instance_uid = element_text(ds, DCM_SOPInstanceUID);
    id.series_instance_uid = element_text(ds, DCM_SeriesInstanceUID);
    id.study_instance_uid = element_text(ds, DCM_StudyInstanceUID);
    id.modality = element_text(ds, DCM_Modality);
    id.patient_id = element_text(ds, DCM_PatientID);
    id.frame_of_reference_uid = element_text(ds, DCM_FrameOfReferenceUID);

    DistinctList series_uids(id.referenced_series_uids);
    DistinctList image_uids(id.contour_image_sop_uids);
    // Referenced series and images are gathered across every frame, study and series item, each
    // list kept distinct in first-seen order.
    for (DcmItem* frame : sequence_items(ds, DCM_ReferencedFrameOfReferenceSequence)) {
        // The top-level Frame of Reference UID wins; otherwise the first frame item that has one
        // supplies it, and later ones are ignored.
        if (!id.frame_of_reference_uid) id.frame_of_reference_uid = element_text(*frame, DCM_FrameOfReferenceUID);
        for (DcmItem* study : sequence_items(*frame, DCM_RTReferencedStudySequence)) {
            for (DcmItem* series : sequence_items(*study, DCM_RTReferencedSeriesSequence)) {
                series_uids.push(element_text(*series, DCM_SeriesInstanceUID));
                for (DcmItem* image : sequence_items(*series, DCM_ContourImageSequence))
                    image_uids.push(element_text(*image, DCM_ReferencedSOPInstanceUID));
            }
        }
    }
    return id;
}

ParseResult<RtstructIdentity> inspect_rtstruct_file(const std::filesystem::path& path, const ReadWait& wait) {
    auto file = open_dicom_file(path, wait);
    // Open or read failures are passed through unchanged; no identity is built from a partial
    // file.
    if (!file) return util::fail(std::move(file).error());
    return RtstructIdentity::from_object(**file);
}

std::string ValidationIssue::display() const { return fmt::format("{}: {}", field, message); }

util::Result<void, std::vector<ValidationIssue>> validate_for_monaco(const RtstructIdentity& id,
                                                                     const std::optional<LocalCtSeries>& local) {
    static constexpr const char* kMissing = "ausente ou vazio";
    static constexpr const char* kDivergent = "divergente entre o RTSTRUCT e a serie de CT local";
    std::vector<ValidationIssue> issues;
    auto add = [&](std::string message, const char* field) { issues.push_back({std::move(message), field}); };

    // An absent SOP Class UID and a wrong one get different messages; the comparison is exact on
    // the trimmed value.
    if (!id.sop_class_uid)
        add(kMissing, "SOPClassUID");
    else if (*id.sop_class_uid != kRtStructureSetStorage)
        add(fmt::format("esperado {}, encontrado {}", kRtStructureSetStorage, *id.sop_class_uid), "SOPClassUID");

    if (!id.modality)
        add(kMissing, "Modality");
    else if (*id.modality != "RTSTRUCT")
        add(fmt::format("esperado RTSTRUCT, encontrado {}", *id.modality), "Modality");

    if (blank(id.sop_instance_uid)) add(kMissing, "SOPInstanceUID");
    if (blank(id.series_instance_uid)) add(kMissing, "SeriesInstanceUID");
    if (blank(id.study_instance_uid)) add(kMissing, "StudyInstanceUID");
    if (blank(id.patient_id)) add(kMissing, "PatientID");
    if (blank(id.frame_of_reference_uid)) add(kMissing, "FrameOfReferenceUID");

    const auto& refs = id.referenced_series_uids;
    // Monaco needs exactly one referenced CT series: zero and several are both issues, and only
    // the single-series case is compared with the local series.
    if (refs.empty()) {
        add("o RTSTRUCT nao referencia nenhuma serie de CT \u2014 no Monaco ele apareceria fora do Image Set",
            "ReferencedSeriesInstanceUID");
    } else if (refs.size() == 1) {
        // The mismatch is reported only when both UIDs are known; an unknown local series UID
        // passes.
        if (local && local->series_uid && *local->series_uid != refs[0])
            add(fmt::format("referencia {}, mas a serie de CT local e {}", refs[0], *local->series_uid),
                "ReferencedSeriesInstanceUID");
    } else {
        add(fmt::format("{} series de CT referenciadas; esperada exatamente 1", refs.size()),
            "ReferencedSeriesInstanceUID");
    }

    // Each comparison with the local series is skipped when either side lacks the value, so
    // missing data never counts as divergence.
    if (local) {
        if (id.study_instance_uid && local->study_uid && *id.study_instance_uid != *local->study_uid)
            add(kDivergent, "StudyInstanceUID");
        if (id.patient_id && local->patient_id && *id.patient_id != *local->patient_id) add(kDivergent, "PatientID");
        // Contour image UIDs are already distinct, so the count is of distinct slices; for
        // example, 120 references with 3 absent locally give "3 referencia(s)".
        if (!local->sop_uids.empty() && !id.contour_image_sop_uids.empty()) {
            // The set holds views into local->sop_uids, which stays alive for the whole check.
            const std::unordered_set<std::string_view> local_sops(local->sop_uids.begin(), local->sop_uids.end());
            std::size_t missing = 0;
            for (const auto& uid : id.contour_image_sop_uids)
                if (!local_sops.contains(uid)) ++missing;
            if (missing > 0)
                add(fmt::format("{} referencia(s) a cortes que nao existem na serie de CT local", missing),
                    "ContourImageSequence");
        }
    }

    // All issues are returned together, so a caller can show every problem at once.
    if (!issues.empty()) return util::fail(std::move(issues));
    return {};
}

}  // namespace dravlin::dicom::elekta

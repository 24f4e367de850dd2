// Feeds arbitrary bytes to parse_dicom_file and parse_whole_dicom_file as a file, on a thread with a
// small stack (see small_stack.hpp), as a file (see input_file.hpp).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dravlin/dicom/parser.hpp"
#include "dravlin/util/text.hpp"
#include "input_file.hpp"
#include "small_stack.hpp"

namespace {

void check(const std::string& path) {
    auto md = dravlin::dicom::parse_dicom_file(path);
    if (md) {
        // The record's promises: cleaned, non-empty UIDs and valid UTF-8 everywhere.
        for (const std::string* s : {&md->sop_instance_uid, &md->series_instance_uid, &md->study_instance_uid}) {
            if (s->empty() || dravlin::util::trim_ws(*s).size() != s->size()) std::abort();
            if (!dravlin::util::is_valid_utf8(*s)) std::abort();
        }
        for (const auto* o : {&md->modality, &md->series_description, &md->study_date, &md->sop_class_uid,
                              &md->patient_name, &md->patient_id}) {
            if (o->has_value() && ((*o)->empty() || !dravlin::util::is_valid_utf8(**o))) std::abort();
        }
    } else {
        (void)md.error().display();
    }
    // The check of the whole data set only ever refuses more: what it admits, the metadata read
    // admits with the same record.
    auto whole = dravlin::dicom::parse_whole_dicom_file(path);
    if (whole && (!md || !(*whole == *md))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = dravlin::fuzz::input_file(data, size);
    dravlin::fuzz::run_with_stack(dravlin::fuzz::kSmallStack, [&] { check(path); });
    return 0;
}

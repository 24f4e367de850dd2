// Feeds arbitrary bytes to open_dicom_file (the whole object, pixel data included) and, when it
// opens, re-encodes the data set and reads its texts: the path RTSTRUCTs from outside take. On a
// thread with a small stack (see small_stack.hpp).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <dcmtk/dcmdata/dcdeftag.h>

#include "dravlin/dicom/parser.hpp"
#include "dravlin/dicom/staging.hpp"
#include "dravlin/dicom/text_value.hpp"
#include "dravlin/util/text.hpp"
#include "input_file.hpp"
#include "small_stack.hpp"

namespace {

void check(const std::string& path) {
    auto file = dravlin::dicom::open_dicom_file(path);
    if (!file) return;
    DcmDataset& ds = *(*file)->getDataset();
    for (const DcmTagKey& t : {DCM_PatientName, DCM_SeriesDescription, DCM_PatientID, DCM_SOPInstanceUID}) {
        auto v = dravlin::dicom::element_text_utf8(ds, t);
        if (v && (v->empty() || !dravlin::util::is_valid_utf8(*v))) std::abort();
        (void)dravlin::dicom::element_text(ds, t);
    }
    (void)dravlin::dicom::encode_implicit_le_dataset(**file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = dravlin::fuzz::input_file(data, size);
    dravlin::fuzz::run_with_stack(dravlin::fuzz::kSmallStack, [&] { check(path); });
    return 0;
}

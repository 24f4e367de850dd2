// Feeds arbitrary bytes to open_dicom_file (the whole object, pixel data included) and, when it
// opens, re-encodes the data set and reads its texts: the path RTSTRUCTs from outside take. On a
// thread with a small stack (see small_stack.hpp).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/dicom/parser.hpp"
#include "dravlin/dicom/staging.hpp"
#include "dravlin/dicom/text_value.hpp"
#include "dravlin/util/text.hpp"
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
    static const int fd = [] {
        if (!dravlin::dicom::init_dcmtk()) std::abort();
        int f = ::memfd_create("dicom-open-fuzz", MFD_CLOEXEC);
        if (f < 0) std::abort();
        return f;
    }();
    if (::ftruncate(fd, 0) != 0) std::abort();
    for (size_t off = 0; off < size;) {
        ssize_t n = ::pwrite(fd, data + off, size - off, static_cast<off_t>(off));
        if (n <= 0) std::abort();
        off += static_cast<size_t>(n);
    }
    dravlin::fuzz::run_with_stack(dravlin::fuzz::kSmallStack, [&] { check("/proc/self/fd/" + std::to_string(fd)); });
    return 0;
}

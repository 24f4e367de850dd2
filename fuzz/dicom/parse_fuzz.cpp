// Feeds arbitrary bytes to parse_dicom_file and parse_whole_dicom_file as a file, on a thread with a
// small stack (see small_stack.hpp). The bytes live in a memfd reached through /proc/self/fd, so the
// real path-based code runs (probe, Part-10 read, headerless read) without touching the disk.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/dicom/parser.hpp"
#include "dravlin/util/text.hpp"
#include "small_stack.hpp"

namespace {

int memfd() {
    static int fd = [] {
        if (!dravlin::dicom::init_dcmtk()) std::abort();
        int f = ::memfd_create("dicom-fuzz", MFD_CLOEXEC);
        if (f < 0) std::abort();
        return f;
    }();
    return fd;
}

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
    const int fd = memfd();
    if (::ftruncate(fd, 0) != 0) std::abort();
    size_t off = 0;
    while (off < size) {
        ssize_t n = ::pwrite(fd, data + off, size - off, static_cast<off_t>(off));
        if (n <= 0) std::abort();
        off += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    dravlin::fuzz::run_with_stack(dravlin::fuzz::kSmallStack, [&] { check(path); });
    return 0;
}

// Feeds arbitrary bytes to the whole loads of files that came from outside: open_judged_part10 (the
// sender's, "DICM" after a preamble or at the start) and open_judged_dicom_file (Monaco delivery's,
// Part-10 or headerless), and re-encodes what opens. Each runs on a thread with a small stack, so
// that a file the walk lets through to DCMTK's recursive read shows as a stack overflow at a few
// kilobytes of nesting, not only past the megabytes a full stack takes.

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/dicom/judged_load.hpp"
#include "dravlin/dicom/staging.hpp"

namespace {

// Twice what DCMTK takes, under the sanitizers, to read the nesting the walk allows (64 levels took
// it about 100 KiB), so nesting past the bound overflows it within a few kilobytes of input.
constexpr size_t kStackSize = 256 << 10;

void* load(void* arg) {
    const std::string& path = *static_cast<const std::string*>(arg);
    if (auto file = dravlin::dicom::open_judged_part10(path)) (void)dravlin::dicom::encode_implicit_le_dataset(**file);
    if (auto file = dravlin::dicom::open_judged_dicom_file(path))
        (void)dravlin::dicom::encode_implicit_le_dataset(**file);
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = [] {
        if (!dravlin::dicom::init_dcmtk()) std::abort();
        const int f = ::memfd_create("dicom-load-fuzz", MFD_CLOEXEC);
        if (f < 0) std::abort();
        return f;
    }();
    if (::ftruncate(fd, 0) != 0) std::abort();
    for (size_t off = 0; off < size;) {
        const ssize_t n = ::pwrite(fd, data + off, size - off, static_cast<off_t>(off));
        if (n <= 0) std::abort();
        off += static_cast<size_t>(n);
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kStackSize) != 0) std::abort();
    pthread_t thread;
    if (pthread_create(&thread, &attr, load, &path) != 0) std::abort();
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    return 0;
}

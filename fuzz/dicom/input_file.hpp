#pragma once
// The fuzz input as a file: its bytes in a memfd reached through /proc/self/fd, so the real
// path-based code runs (open, probe, reads through the descriptor) without touching the disk.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <memory>

#include "dravlin/dicom/dcmtk_init.hpp"
#include "dravlin/dicom/read_memory.hpp"

namespace dravlin::fuzz {

// The path of a file that holds exactly `data`; the same memfd is rewritten for every input.
inline std::string input_file(const uint8_t* data, size_t size) {
    static const int fd = [] {
        if (!dravlin::dicom::init_dcmtk()) std::abort();
        // Reads take from a quarter of the service's read budget: what DCMTK then holds of an input
        // that passes stays within the fuzzer's memory limit under the sanitizers' overhead.
        dravlin::dicom::set_read_memory_budget(
            std::make_shared<dravlin::runtime::MemoryBudget>(dravlin::dicom::kReadMemoryBudget / 4));
        const int f = ::memfd_create("dicom-fuzz", MFD_CLOEXEC);
        if (f < 0) std::abort();
        return f;
    }();
    if (::ftruncate(fd, 0) != 0) std::abort();
    for (size_t off = 0; off < size;) {
        const ssize_t n = ::pwrite(fd, data + off, size - off, static_cast<off_t>(off));
        if (n <= 0) std::abort();
        off += static_cast<size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace dravlin::fuzz

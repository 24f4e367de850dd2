#pragma once
// A file replaced by a FIFO right after the DICOM reader has opened and checked it: anything that
// opens the path again from then on would wait on the FIFO until someone writes to it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "dravlin/dicom/parser.hpp"
#include "returns_within.hpp"

namespace dravlin::test_support {

// While it lives, the first open of `file` by the DICOM reader (once checked, before anything is
// read) renames a FIFO over it.
class FifoSwapOnOpen {
public:
    explicit FifoSwapOnOpen(std::filesystem::path file) : file_(std::move(file)) {
        dicom::set_file_opened_hook([this](const std::filesystem::path& opened) {
            if (opened != file_ || swapped_.exchange(true)) return;
            const std::string fifo = file_.string() + ".fifo";
            if (::mkfifo(fifo.c_str(), 0600) != 0 || ::rename(fifo.c_str(), file_.c_str()) != 0)
                throw std::runtime_error("cannot put a FIFO at " + file_.string());
        });
    }
    ~FifoSwapOnOpen() { dicom::set_file_opened_hook({}); }
    FifoSwapOnOpen(const FifoSwapOnOpen&) = delete;
    FifoSwapOnOpen& operator=(const FifoSwapOnOpen&) = delete;

    bool swapped() const { return swapped_; }

private:
    std::filesystem::path file_;
    std::atomic<bool> swapped_{false};
};

}  // namespace dravlin::test_support

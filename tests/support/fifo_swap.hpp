#pragma once
// A file replaced by a FIFO right after the DICOM reader has opened and checked it: anything that
// opens the path again from then on would wait on the FIFO until someone writes to it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "dravlin/dicom/parser.hpp"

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

// Runs `body` on a thread of its own. True when it returns within `bound`. Otherwise it is taken to
// wait in an open of the FIFO at `fifo`: the FIFO is opened for writing (and closed) until `body`
// has returned, so the test ends, and the answer is false.
inline bool returns_within(const std::function<void()>& body, const std::filesystem::path& fifo,
                           std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::packaged_task<void()> task(body);
    auto done = task.get_future();
    std::thread runner(std::move(task));
    const bool returned = done.wait_for(bound) == std::future_status::ready;
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        // Succeeds only while a reader has the FIFO open (or waits in its open), never blocks.
        const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) ::close(w);
    }
    runner.join();
    done.get();  // an exception of `body` fails the caller
    return returned;
}

}  // namespace dravlin::test_support

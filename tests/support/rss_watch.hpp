#pragma once
// How much the test process's resident memory grows while something runs: sampled every
// millisecond on a thread of its own, so a short peak is seen too. A ceiling, when given, is
// where the watch calls `over` (once), so a test of a fault that eats memory can stop the work
// before the machine suffers.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <thread>

namespace dravlin::test_support {

inline uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

class RssWatch {
public:
    explicit RssWatch(uint64_t ceiling = 0, std::function<void()> over = {})
        : baseline_(resident_bytes()), ceiling_(ceiling), over_(std::move(over)), thread_([this] { run(); }) {}
    ~RssWatch() { stop(); }
    RssWatch(const RssWatch&) = delete;
    RssWatch& operator=(const RssWatch&) = delete;

    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The largest growth over the resident size at construction, in bytes.
    uint64_t peak_growth() const { return peak_.load(); }

private:
    void run() {
        bool called = false;
        while (!done_) {
            const uint64_t now = resident_bytes();
            const uint64_t growth = now > baseline_ ? now - baseline_ : 0;
            if (growth > peak_.load()) peak_ = growth;
            if (ceiling_ != 0 && growth > ceiling_ && !called && over_) {
                called = true;
                over_();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    const uint64_t baseline_;
    const uint64_t ceiling_;
    std::function<void()> over_;
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> peak_{0};
    std::thread thread_;
};

}  // namespace dravlin::test_support

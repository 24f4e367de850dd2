#pragma once
// How much the test process's resident memory grows while something runs (or another process's,
// the service's say): sampled every millisecond on a thread of its own, so a short peak is seen
// too. A ceiling, when given, is where the watch calls `over` (once), so a test of a fault that
// eats memory can stop the work before the machine suffers.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace dravlin::test_support {

// The resident size of the process `statm` describes; 0 when it cannot be read (a process gone).
inline uint64_t resident_bytes(const std::string& statm_path) {
    std::ifstream statm(statm_path);
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}
inline uint64_t resident_bytes() { return resident_bytes("/proc/self/statm"); }
inline uint64_t resident_bytes(pid_t pid) { return resident_bytes("/proc/" + std::to_string(pid) + "/statm"); }

class RssWatch {
public:
    explicit RssWatch(uint64_t ceiling = 0, std::function<void()> over = {})
        : RssWatch([] { return resident_bytes(); }, ceiling, std::move(over)) {}
    // Watches what `sample` reads instead of this process's size; its first answer is the baseline.
    explicit RssWatch(std::function<uint64_t()> sample, uint64_t ceiling = 0, std::function<void()> over = {})
        : sample_(std::move(sample)),
          baseline_(sample_()),
          ceiling_(ceiling),
          over_(std::move(over)),
          thread_([this] { run(); }) {}
    ~RssWatch() { stop(); }
    RssWatch(const RssWatch&) = delete;
    RssWatch& operator=(const RssWatch&) = delete;

    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The largest growth over the resident size at construction, in bytes.
    uint64_t peak_growth() const { return peak_.load(); }
    uint64_t baseline() const { return baseline_; }

private:
    void run() {
        bool called = false;
        while (!done_) {
            const uint64_t now = sample_();
            const uint64_t growth = now > baseline_ ? now - baseline_ : 0;
            if (growth > peak_.load()) peak_ = growth;
            if (ceiling_ != 0 && growth > ceiling_ && !called && over_) {
                called = true;
                over_();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::function<uint64_t()> sample_;
    const uint64_t baseline_;
    const uint64_t ceiling_;
    std::function<void()> over_;
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> peak_{0};
    std::thread thread_;
};

}  // namespace dravlin::test_support

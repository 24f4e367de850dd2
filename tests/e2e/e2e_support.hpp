#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace dravlin::e2e_testing {

// Waits until the service's main thread blocks in its wait for SIGINT. READY=1 and the first
// keep-alive are sent before the main thread gets there; an interrupt that arrives in between
// is handled as one during start-up (the process ends by the signal), so a test of the
// graceful stop sends it only once the thread is waiting. False if it never got there (or
// /proc cannot tell, in which case the caller goes on as before).
inline bool wait_until_waiting_for_sigint(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall";
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream f(path);
        long nr = -1;
        if (!(f >> nr)) {
            // "running", or a kernel that does not show it.
            if (!f.is_open()) return false;
        } else if (nr == SYS_rt_sigtimedwait) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace dravlin::e2e_testing

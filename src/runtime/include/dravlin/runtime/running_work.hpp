#pragma once
// Work that may still run when the service has stopped: the body of every registered task (one
// the shutdown gave up on goes on running) and of every task the control interface starts and
// lets go. Whatever is still counted at the end of the process outlived the shutdown, and the
// process then ends without running static destructors under it.

#include <cstddef>

namespace dravlin::runtime {

// One piece of work, counted as still running from construction to destruction.
class RunningWork {
public:
    RunningWork();
    ~RunningWork();
    RunningWork(const RunningWork&) = delete;
    RunningWork& operator=(const RunningWork&) = delete;

    // How many are counted right now, in the whole process.
    static size_t count();
};

}  // namespace dravlin::runtime

#pragma once
// Waiting in a test for a state that another thread brings about: polled, with a deadline.

#include <chrono>
#include <thread>

namespace dravlin::test_support {

// Polls `f` every `poll` until it holds or `limit` passes; the last answer. The default limit is one
// only a state that never comes reaches, on however busy a machine.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(poll);
    }
    return f();
}

}  // namespace dravlin::test_support

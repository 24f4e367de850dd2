#pragma once
// A call that may hang (in the open of a FIFO, in a read that does not end): run with a bound, and
// set free should it hang.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace dravlin::test_support {

// Runs `body` on a thread of its own. True when it returns within `bound`. Otherwise `set_free` is
// called every 100 ms until `body` has returned, so the test ends, and the answer is false.
inline bool returns_within(const std::function<void()>& body, const std::function<void()>& set_free,
                           std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::packaged_task<void()> task(body);
    auto done = task.get_future();
    std::thread runner(std::move(task));
    const bool returned = done.wait_for(bound) == std::future_status::ready;
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) set_free();
    runner.join();
    done.get();  // an exception of `body` fails the caller
    return returned;
}

// The same for a `body` taken to wait in an open of the FIFO at `fifo`: the FIFO is opened for
// writing (and closed) until `body` has returned.
inline bool returns_within(const std::function<void()>& body, const std::filesystem::path& fifo,
                           std::chrono::seconds bound = std::chrono::seconds(20)) {
    return returns_within(
        body,
        [&] {
            // Succeeds only while a reader has the FIFO open (or waits in its open), never blocks.
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0) ::close(w);
        },
        bound);
}

// The same for a `body` that may wait on any of the FIFOs `fifos` from either end, in an open, a
// read or a write: each is opened for both ends (which never waits), emptied and closed until
// `body` has returned. A write that then finds no reader fails with EPIPE instead of ending the
// test process.
inline bool returns_within_any_end(const std::function<void()>& body, const std::vector<std::filesystem::path>& fifos,
                                   std::chrono::seconds bound = std::chrono::seconds(20)) {
    return returns_within(
        body,
        [&] {
            ::signal(SIGPIPE, SIG_IGN);
            for (const auto& fifo : fifos) {
                const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) continue;
                char buf[4096];
                while (::read(fd, buf, sizeof buf) > 0) {
                }
                ::close(fd);
            }
        },
        bound);
}

}  // namespace dravlin::test_support

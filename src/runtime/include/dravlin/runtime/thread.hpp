#pragma once
// Every thread of the program is started here. SIGINT belongs to the main thread alone: until the
// service has started, the signal keeps its default action there (the process ends at once), and
// from then on the main thread takes it synchronously. A new thread inherits its creator's signal
// mask, so SIGINT is blocked in the creating thread for the moment of the creation: the new
// thread is born with it blocked and has no instant in which the signal could be delivered to it
// (a SIGINT that arrives meanwhile stays pending and reaches the main thread afterwards).

#include <csignal>
#include <thread>
#include <utility>

namespace dravlin::runtime {

// Blocks SIGINT in the calling thread for its lifetime and then restores the previous mask.
class SigintBlockedHere {
public:
    SigintBlockedHere();
    ~SigintBlockedHere();
    SigintBlockedHere(const SigintBlockedHere&) = delete;
    SigintBlockedHere& operator=(const SigintBlockedHere&) = delete;

private:
    sigset_t previous_;
};

// std::thread(f, args...) with SIGINT blocked in the new thread. Throws what std::thread throws.
template <class F, class... Args>
std::thread start_thread(F&& f, Args&&... args) {
    SigintBlockedHere blocked;
    return std::thread(std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace dravlin::runtime

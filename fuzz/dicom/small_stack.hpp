#pragma once
// Runs a parse on a thread of its own with a given stack: a fuzz target's parse on a small stack
// shows a recursion the walk lets through at small input sizes, where the main thread's 8 MiB would
// hide it until the input is hundreds of kilobytes long.

#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <functional>

namespace dravlin::fuzz {

// DCMTK's read of sequences nested as deep as the walk admits takes a few dozen kilobytes of this.
inline constexpr size_t kSmallStack = 256 * 1024;

inline void run_with_stack(size_t stack_bytes, const std::function<void()>& body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, stack_bytes) != 0) std::abort();
    pthread_t thread;
    auto trampoline = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    if (pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body)) != 0) std::abort();
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

}  // namespace dravlin::fuzz

#pragma once
// Runs a body on a thread of its own with a stack of a given size, and waits for it: a read that
// recurses as deep as its input nests runs out of a modest stack after a few thousand levels, where
// the main thread's 8 MiB would hide it until the input is megabytes long.

#include <pthread.h>

#include <cstddef>
#include <functional>

#include <gtest/gtest.h>

namespace dravlin::test_support {

inline void run_on_stack(size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            (*static_cast<std::function<void()>*>(arg))();
            return nullptr;
        },
        &body);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(started, 0);
    pthread_join(thread, nullptr);
}

}  // namespace dravlin::test_support

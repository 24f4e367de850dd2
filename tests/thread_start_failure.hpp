#pragma once
// Makes every thread start of the process fail while it lives, the way it fails when the system
// is out of threads or memory: the default stack size of new threads is set beyond any address
// space, so pthread_create (and with it std::thread) fails with EAGAIN. Process-wide: a test that
// uses it must not need any other thread to start meanwhile (each CTest case is its own process).

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace dravlin::test_support {

class ThreadStartsFail {
public:
    ThreadStartsFail() {
        pthread_attr_t current;
        pthread_getattr_default_np(&current);
        pthread_attr_getstacksize(&current, &previous_);
        pthread_attr_destroy(&current);
        set_default_stack(SIZE_MAX / 2 & ~static_cast<size_t>(4095));
    }
    ~ThreadStartsFail() { set_default_stack(previous_); }
    ThreadStartsFail(const ThreadStartsFail&) = delete;
    ThreadStartsFail& operator=(const ThreadStartsFail&) = delete;

private:
    static void set_default_stack(size_t size) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, size);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
    size_t previous_ = 0;
};

}  // namespace dravlin::test_support

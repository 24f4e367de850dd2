#include "dravlin/service/daemon/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include "dravlin/util/log.hpp"

namespace dravlin::service {

namespace {

sigset_t sigint_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void prepare_process_signals() {
    ::signal(SIGPIPE, SIG_IGN);
    // A parent may have left SIGINT ignored (a background job of a shell) or blocked: ignored, it
    // would never end a start-up nor become pending for the wait below; blocked, it would not end
    // a start-up at once.
    ::signal(SIGINT, SIG_DFL);
    sigset_t set = sigint_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void wait_for_sigint() {
    sigset_t set = sigint_set();
    // Blocked before the wait, so a signal that arrives in between stays pending and ends it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    // A failed wait ends at once, so the shutdown begins rather than the service hanging.
    (void)sigwait(&set, &sig);
    util::log::info("dravlin_service", "Ctrl+C received");
}

}  // namespace dravlin::service

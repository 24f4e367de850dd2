#include "dravlin/service/daemon/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "dravlin/util/log.hpp"

namespace dravlin::service {

namespace {

sigset_t sigint_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    return set;
}

[[noreturn]] void die_by_sigint() {
    ::signal(SIGINT, SIG_DFL);
    sigset_t set = sigint_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(SIGINT);
    // Only reached if the default action was somehow not taken.
    ::_exit(128 + SIGINT);
}

}  // namespace

void prepare_process_signals() {
    ::signal(SIGPIPE, SIG_IGN);
    // A parent may have left SIGINT ignored (a background job of a shell): an ignored signal never
    // becomes pending, so the wait below would never see it.
    ::signal(SIGINT, SIG_DFL);
    sigset_t set = sigint_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void sigint_checkpoint() {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1) die_by_sigint();
}

void wait_for_sigint() {
    sigint_checkpoint();
    sigset_t set = sigint_set();
    int sig = 0;
    // A failed wait ends at once, so the shutdown begins rather than the service hanging.
    (void)sigwait(&set, &sig);
    util::log::info("dravlin_service", "Ctrl+C received");
}

}  // namespace dravlin::service

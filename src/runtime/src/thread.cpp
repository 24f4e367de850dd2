/*
 * Blocks SIGINT in the calling thread while the guard lives, restoring the mask saved in previous_
 * when it is destroyed.
 */
#include "dravlin/runtime/thread.hpp"

#include <pthread.h>

namespace dravlin::runtime {

SigintBlockedHere::SigintBlockedHere() {
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigint, &previous_);
}

SigintBlockedHere::~SigintBlockedHere() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace dravlin::runtime

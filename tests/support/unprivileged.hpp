#pragma once
// Runs a check as an account without privileges, for what root is let through anyway (a folder
// that may be written but not listed): in a forked child that has given up root for the unused
// account 65534, which reports through its exit status. Tests run as root; a test that needs
// this skips where the process may not switch accounts.

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace dravlin::test_support {

inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

inline bool can_run_unprivileged() { return ::geteuid() == 0; }

// What the child reported: 0 when `check` answered true, 1 when false, 2 when it could not give
// up root, -1 when it did not end by itself. Nothing but `check` runs in the child, which ends
// with _exit (no handlers of the parent's run there).
inline int run_unprivileged(const std::function<bool()>& check) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        const gid_t groups[] = {kUnprivilegedGid};
        if (::setgroups(1, groups) != 0 || ::setgid(kUnprivilegedGid) != 0 || ::setuid(kUnprivilegedUid) != 0)
            ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace dravlin::test_support

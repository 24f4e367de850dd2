#include "isolation.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace dravlin::test_support {

namespace {

bool g_network_isolated = false;
std::string g_private_home;

bool write_text(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Without privileges: a user namespace of our own in which we are still ourselves (our one uid
// and gid mapped to themselves), which may then own a network namespace.
bool unshare_as_user() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    (void)write_text("/proc/self/setgroups", "deny");
    return write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
           write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

// A new network namespace has loopback down; 127.0.0.1 and ::1 come with it once it is up.
bool loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(fd);
    return ok;
}

void remove_private_home() {
    std::error_code ec;
    if (!g_private_home.empty()) std::filesystem::remove_all(g_private_home, ec);
}

}  // namespace

void isolate_test_process() {
    const int shared_errno = ::unshare(CLONE_NEWNET) == 0 ? 0 : errno;
    if (shared_errno == 0 || unshare_as_user()) {
        g_network_isolated = loopback_up();
        if (!g_network_isolated) std::fprintf(stderr, "test isolation: cannot bring loopback up: %s\n", std::strerror(errno));
    } else {
        std::fprintf(stderr, "test isolation: no network namespace of our own (%s); sharing the host's\n",
                     std::strerror(shared_errno));
    }

    // A session key ring of our own, as a login gives: whatever a test links into its session key
    // ring stays out of the runner's.
    if (::syscall(SYS_keyctl, 1 /* KEYCTL_JOIN_SESSION_KEYRING */, nullptr) < 0)
        std::fprintf(stderr, "test isolation: no session key ring of our own: %s\n", std::strerror(errno));

    char home[] = "/tmp/dravlin-test-home-XXXXXX";
    if (::mkdtemp(home) == nullptr) {
        std::fprintf(stderr, "test isolation: cannot make a private HOME: %s\n", std::strerror(errno));
        return;
    }
    g_private_home = home;
    ::setenv("HOME", home, 1);
    // The XDG directories would otherwise lead past HOME to the runner's own.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        ::unsetenv(name);
    std::atexit(remove_private_home);
}

bool network_isolated() { return g_network_isolated; }

}  // namespace dravlin::test_support

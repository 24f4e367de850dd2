#pragma once
// A TCP port for a listener that a test (or a peer it starts) binds a moment later.
//
// The port comes from below the kernel's ephemeral range. A port that bind(0) handed out and the
// test let go stays in that range, where, before the listener binds it, other tests running side
// by side may be given it for their own bind(0) listeners or as the local port of an outgoing
// connection: the peer then fails to bind, or the test talks to someone else's listener. Below
// the range only ports chosen this way are at stake, and the choice is random per process.

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>

namespace dravlin::test_support {

// True if a listener could bind host:port just now (the probe is closed again).
inline bool can_bind(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
    bool ok = false;
    for (addrinfo* a = res; a && !ok; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ok = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
        ::close(fd);
    }
    ::freeaddrinfo(res);
    return ok;
}

// The range the service's control interface picks its port from (IPC_BASE_PORT, IPC_PORT_ATTEMPTS).
inline constexpr unsigned kControlPortsFirst = 19400;
inline constexpr unsigned kControlPortsCount = 11;

// A port bindable on `host` now, outside the ephemeral range and the control interface's; 0 if
// none was found.
inline uint16_t free_port(const std::string& host = "127.0.0.1") {
    unsigned low = 32768;
    {
        std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
        unsigned lo = 0;
        if (range >> lo && lo > 0) low = lo;
    }
    constexpr unsigned kFirst = 10000;
    if (low <= kFirst + 1000) low = 65536;  // an unusual range: fall back to the high ports
    thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<unsigned> pick(kFirst, low - 1);
    for (int attempt = 0; attempt < 500; ++attempt) {
        const auto port = static_cast<uint16_t>(pick(rng));
        // The service's control interface takes the first free port of its own range as it starts;
        // a receiver or peer port picked there would lose the race to it.
        if (port >= kControlPortsFirst && port < kControlPortsFirst + kControlPortsCount) continue;
        if (can_bind(host, port)) return port;
    }
    return 0;
}

}  // namespace dravlin::test_support

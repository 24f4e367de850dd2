/*
 * Wraps a TCP descriptor for non-blocking connect, listen, accept, read and write. Each read or
 * write is tried at once with MSG_DONTWAIT, and only on EAGAIN does it call wait_ready, which
 * polls in short slices so that an interrupt callback, an injected clock, per-direction timeouts
 * and an overall deadline are all checked between polls. Small reads are served from a read-ahead
 * buffer tracked by rbuf_, rpos_ and rlen_. connect and Listener::bind try each address
 * getaddrinfo returns in turn and report the last failure if none works. Failures come back as
 * NetError values inside NetResult.
 */
#include "dravlin/dicom/net/socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "dravlin/util/error.hpp"
#include "pending_buffers.hpp"

namespace dravlin::dicom::net {

using util::fail;

namespace {
// How often a wait reads an injected clock again.
constexpr Millis kInjectedClockSlice{5};
}  // namespace

NetError NetError::io(int err, std::string_view what) {
    // An empty `what` gives the OS text alone; otherwise the result is "what: OS text".
    std::string msg = what.empty() ? util::os_error_text(err) : std::string(what) + ": " + util::os_error_text(err);
    return NetError{Kind::Io, err, std::move(msg)};
}

std::string sockaddr_ip_text(const sockaddr_storage& sa) {
    // The zero fill makes an unknown family come back as an empty string.
    char buf[INET6_ADDRSTRLEN] = {0};
    if (sa.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    } else if (sa.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    }
    return buf;
}

std::string sockaddr_text(const sockaddr_storage& sa) {
    if (sa.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
        return sockaddr_ip_text(sa) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (sa.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
        return "[" + sockaddr_ip_text(sa) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return "<unknown address>";
}

Socket::~Socket() { close(); }

Socket::Socket(Socket&& o) noexcept
    : fd_(o.fd_),
      read_timeout_(o.read_timeout_),
      write_timeout_(o.write_timeout_),
      interrupted_(std::move(o.interrupted_)),
      slice_(o.slice_),
      deadline_(o.deadline_),
      deadline_text_(std::move(o.deadline_text_)),
      clock_(std::move(o.clock_)),
      quickack_(o.quickack_),
      rbuf_(std::move(o.rbuf_)),
      rpos_(o.rpos_),
      rlen_(o.rlen_) {
    // The moved-from socket drops its descriptor so its destructor closes nothing, and it reports
    // no buffered bytes.
    o.fd_ = -1;
    o.rpos_ = o.rlen_ = 0;
}

Socket& Socket::operator=(Socket&& o) noexcept {
    if (this != &o) {
        // This socket's own descriptor is released before it takes the other's; the self check
        // keeps it from closing the one it would then keep.
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
        read_timeout_ = o.read_timeout_;
        write_timeout_ = o.write_timeout_;
        interrupted_ = std::move(o.interrupted_);
        slice_ = o.slice_;
        deadline_ = o.deadline_;
        deadline_text_ = std::move(o.deadline_text_);
        clock_ = std::move(o.clock_);
        quickack_ = o.quickack_;
        rbuf_ = std::move(o.rbuf_);
        rpos_ = o.rpos_;
        rlen_ = o.rlen_;
        o.rpos_ = o.rlen_ = 0;
    }
    return *this;
}

void Socket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Resetting to -1 lets close run again, from the destructor for instance, without touching
        // a reused descriptor number.
        fd_ = -1;
    }
}

void Socket::shutdown_both() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

NetResult<void> Socket::set_nodelay() {
    int one = 1;
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return fail(NetError::io(errno));
    return {};
}

NetResult<void> Socket::set_blocking(bool blocking) {
    int fl = ::fcntl(fd_, F_GETFL);
    if (fl < 0) return fail(NetError::io(errno));
    int nfl = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    // F_SETFL is only called when the flag actually changes.
    if (nfl != fl && ::fcntl(fd_, F_SETFL, nfl) != 0) return fail(NetError::io(errno));
    return {};
}

NetResult<void> Socket::wait_ready(short events, Millis limit) {
    // A limit of zero or less means this call sets no bound of its own, though deadline_ may still
    // set one.
    bool bounded = limit.count() > 0;
    auto deadline = now() + limit;
    // The caller's deadline for the whole exchange wins when it comes first.
    const bool by_deadline = deadline_ && (!bounded || *deadline_ < deadline);
    // Example: with a 30000 ms limit and deadline_ 2 s away, the deadline is used, and on timeout
    // the message is deadline_text_.
    if (by_deadline) {
        deadline = *deadline_;
        bounded = true;
    }
    for (;;) {
        if (interrupted_ && interrupted_()) return fail(NetError::interrupted());
        // With an interrupt callback, each poll lasts at most slice_ so the callback is asked
        // again; without one, -1 lets poll wait with no end.
        Millis wait = interrupted_ ? slice_ : Millis(-1);
        // An injected clock does not wake the wait when it moves: it is read again every slice.
        if (clock_) wait = wait.count() < 0 ? kInjectedClockSlice : std::min(wait, kInjectedClockSlice);
        if (bounded) {
            // The remainder is recomputed from now() on every pass, so retries after EINTR or a
            // slice do not stretch the total wait.
            auto left = std::chrono::duration_cast<Millis>(deadline - now());
            if (left.count() <= 0) {
                const std::string what = by_deadline            ? deadline_text_
                                         : events == POLLIN     ? "timed out waiting for data from the peer"
                                                                : "timed out waiting for the peer to take data";
                return fail(NetError{NetError::Kind::Timeout, ETIMEDOUT,
                                     what + " (" + util::os_error_text(ETIMEDOUT) + ")"});
            }
            // Round up so a sub-millisecond remainder does not spin.
            wait = wait.count() < 0 ? left + Millis(1) : std::min(wait, left + Millis(1));
        }
        pollfd p{fd_, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(wait.count()));
        if (r > 0) return {};  // ready, or an error/hang-up that the next read or write reports
        // EINTR and a poll that timed out both loop back to check the interrupt and the deadline
        // again.
        if (r < 0 && errno != EINTR) return fail(NetError::io(errno));
    }
}

NetResult<size_t> Socket::read_some(char* out, size_t n) {
    if (rpos_ == rlen_) {
        // A request at least as large as the read-ahead skips the buffer and saves a copy.
        if (n >= kReadAhead) return recv_raw(out, n);
        if (!rbuf_) rbuf_ = std::make_unique<char[]>(kReadAhead);
        auto r = recv_raw(rbuf_.get(), kReadAhead);
        if (!r) return r;
        rpos_ = 0;
        rlen_ = *r;
        // Zero is the peer's end of stream, passed through as it is.
        if (rlen_ == 0) return size_t{0};
    }
    // Example: a refill of 1000 bytes and a request for 12 gives take 12 and rpos_ 12, and later
    // requests are served from the buffer until rpos_ reaches rlen_.
    size_t take = std::min(n, rlen_ - rpos_);
    std::memcpy(out, rbuf_.get() + rpos_, take);
    rpos_ += take;
    return take;
}

NetResult<size_t> Socket::recv_raw(char* out, size_t n) {
    for (;;) {
        // MSG_DONTWAIT makes the descriptor's blocking mode irrelevant here, since all waiting
        // goes through wait_ready and its limits.
        ssize_t r = ::recv(fd_, out, n, MSG_DONTWAIT);
        if (r >= 0) {
            // When quickack_ is set, every read that returns data asks for an immediate ACK again;
            // the setsockopt result is ignored.
            if (quickack_ && r > 0) {
                int one = 1;
                ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            }
            return static_cast<size_t>(r);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(NetError::io(errno));
        auto w = wait_ready(POLLIN, read_timeout_);
        if (!w) return fail(std::move(w).error());
    }
}

NetResult<void> Socket::read_exact(char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        auto r = read_some(out + got, n - got);
        if (!r) return fail(std::move(r).error());
        // A peer that closes before n bytes arrive is an error; the bytes already copied into
        // `out` are not counted anywhere.
        if (*r == 0) return fail(NetError::make(NetError::Kind::Closed, "connection closed by peer"));
        got += *r;
    }
    return {};
}

NetResult<void> Socket::write_all2(std::string_view a, std::string_view b) {
    // Both views are sent in one gathered sendmsg, and consume moves past whatever a partial send
    // took, across the boundary between them if needed.
    PendingBuffers pending(a, b);
    while (!pending.empty()) {
        msghdr m{};
        m.msg_iov = pending.data();
        m.msg_iovlen = static_cast<size_t>(pending.count());
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
        ssize_t r = ::sendmsg(fd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(NetError::io(errno));
            auto w = wait_ready(POLLOUT, write_timeout_);
            if (!w) return fail(std::move(w).error());
            continue;
        }
        pending.consume(static_cast<size_t>(r));
    }
    return {};
}

NetResult<void> Socket::write_all(std::string_view data) { return write_all2(data, {}); }

NetResult<Socket> Socket::connect(const std::string& host, uint16_t port, Millis connect_timeout,
                                  const std::function<bool()>& interrupted) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string port_text = std::to_string(port);
    // AF_UNSPEC lets the lookup return both IPv4 and IPv6 candidates, which are tried in the order
    // given.
    int gai = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
    if (gai != 0) {
        // EAI_SYSTEM means the reason is in errno rather than in the gai code.
        std::string msg = gai == EAI_SYSTEM ? util::os_error_text(errno) : std::string(gai_strerror(gai));
        return fail(NetError{NetError::Kind::Resolve, gai, "failed to lookup address information: " + msg});
    }
    // This error survives only if the lookup returned no candidates at all.
    NetError last = NetError::make(NetError::Kind::Resolve, "could not resolve to any address");
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            last = NetError::io(errno);
            continue;
        }
        // Wrapping fd in a Socket closes it on every `continue`, so a failed candidate leaks
        // nothing.
        Socket s(fd);
        int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        // A non-blocking connect normally returns EINPROGRESS; an immediate success skips the
        // wait.
        if (r != 0 && errno != EINPROGRESS) {
            last = NetError::io(errno);
            continue;
        }
        if (r != 0) {
            s.set_timeouts(Millis(0), connect_timeout);
            if (interrupted) s.set_interrupt(interrupted);
            auto w = s.wait_ready(POLLOUT, connect_timeout);
            if (!w) {
                last = std::move(w).error();
                if (last.kind == NetError::Kind::Timeout)
                    last = NetError{NetError::Kind::Timeout, ETIMEDOUT, "connection timed out"};
                // An interrupt stops the whole attempt, while a timeout or a failure moves on to
                // the next address.
                if (last.is_interrupted()) break;
                continue;
            }
            // Being writable only means the connect has finished; SO_ERROR tells whether it
            // succeeded.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                last = NetError::io(err);
                continue;
            }
        }
        // The socket handed back carries no timeouts or interrupt from the connect phase and has
        // Nagle disabled; a failure to set nodelay is ignored.
        s.set_timeouts(Millis(0), Millis(0));
        s.set_interrupt({});
        (void)s.set_nodelay();
        ::freeaddrinfo(res);
        return s;
    }
    ::freeaddrinfo(res);
    return fail(std::move(last));
}

NetResult<Listener> Listener::bind(const std::string& host, uint16_t port, int backlog) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    std::string port_text = std::to_string(port);
    // An empty host with AI_PASSIVE binds the wildcard address.
    int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &res);
    if (gai != 0) {
        std::string msg = gai == EAI_SYSTEM ? util::os_error_text(errno) : std::string(gai_strerror(gai));
        return fail(NetError{NetError::Kind::Resolve, gai, "failed to lookup address information: " + msg});
    }
    NetError last = NetError::make(NetError::Kind::Resolve, "could not resolve to any addresses");
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        // The listening descriptor is created without SOCK_NONBLOCK; only accepted sockets are
        // made non-blocking.
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = NetError::io(errno);
            continue;
        }
        Socket s(fd);
        // SO_REUSEADDR, set before bind, lets a restart bind a port that still has connections in
        // TIME_WAIT.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // A failure of either bind or listen moves on to the next address.
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
            last = NetError::io(errno);
            continue;
        }
        ::freeaddrinfo(res);
        return Listener(std::move(s));
    }
    ::freeaddrinfo(res);
    return fail(std::move(last));
}

// Returns 0 when the name cannot be read or the family is neither IPv4 nor IPv6; after binding
// port 0 it gives the port the system chose.
uint16_t Listener::local_port() const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(sock_.fd(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
    return 0;
}

NetResult<bool> Listener::wait_pending(Millis limit) {
    pollfd p{sock_.fd(), POLLIN, 0};
    // A negative limit makes poll wait with no end, and zero makes it return at once.
    int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (r < 0) {
        // An interrupted poll is reported as nothing pending, so the caller simply asks again.
        if (errno == EINTR) return false;
        return fail(NetError::io(errno));
    }
    return r > 0;
}

NetResult<Socket> Listener::accept(sockaddr_storage& peer) {
    for (;;) {
        socklen_t len = sizeof peer;
        int fd = ::accept4(sock_.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return Socket(fd);
        if (errno == EINTR) continue;
        // With nothing to accept, the result is a default-constructed Socket rather than an error.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Socket();
        return fail(NetError::io(errno));
    }
}

}  // namespace dravlin::dicom::net

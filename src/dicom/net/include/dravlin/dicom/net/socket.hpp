#pragma once
// A TCP connection with per-call timeouts. Every blocking call waits in slices of at most
// `interrupt_slice` and asks the interrupt check between slices, so a task's stop token ends a
// network wait within about a second without closing the socket under another thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <netinet/in.h>
#include <sys/socket.h>

#include "dravlin/runtime/wait.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::dicom::net {

using Millis = std::chrono::milliseconds;

// The error of a network operation; `display()` is what callers put into their own error texts.
struct NetError {
    enum class Kind : uint8_t {
        Io,           // an operating-system error (code set)
        Timeout,      // no progress within the call's timeout
        Closed,       // the peer closed the connection
        Interrupted,  // the interrupt check asked to stop
        Protocol,     // malformed or unexpected upper-layer data
        Rejected,     // A-ASSOCIATE-RJ received or sent
        Aborted,      // A-ABORT received during set-up
        Resolve,      // the host name did not resolve
    };
    Kind kind = Kind::Io;
    int code = 0;  // errno for Io, getaddrinfo code for Resolve
    std::string message;

    static NetError io(int err, std::string_view what = {});
    static NetError make(Kind k, std::string msg) { return NetError{k, 0, std::move(msg)}; }
    static NetError interrupted() { return make(Kind::Interrupted, "operation interrupted"); }
    // The caller's interrupt check ended the wait: no verdict on the peer.
    bool is_interrupted() const { return kind == Kind::Interrupted; }
    const std::string& display() const { return message; }
};

template <class T>
using NetResult = util::Result<T, NetError>;

// A socket address as text: "1.2.3.4:104", "[::1]:104"; IPv4-mapped IPv6 as "[::ffff:1.2.3.4]:104".
std::string sockaddr_text(const sockaddr_storage& sa);
// Only the address, without port or brackets, in its standard (RFC 5952) form.
std::string sockaddr_ip_text(const sockaddr_storage& sa);

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& o) noexcept;
    Socket& operator=(Socket&& o) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Resolves host:port and tries every address in turn, each limited by connect_timeout.
    static NetResult<Socket> connect(const std::string& host, uint16_t port, Millis connect_timeout,
                                     const std::function<bool()>& interrupted = {});

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void close();
    // Shuts the connection down in both directions (the peer sees an orderly end).
    void shutdown_both();
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

    // Zero means no limit. Each single read or write waits at most this long for progress.
    void set_timeouts(Millis read_timeout, Millis write_timeout) {
        read_timeout_ = read_timeout;
        write_timeout_ = write_timeout;
    }
    Millis read_timeout() const { return read_timeout_; }
    Millis write_timeout() const { return write_timeout_; }
    // Checked between waiting slices; returning true ends the call with Kind::Interrupted.
    void set_interrupt(std::function<bool()> check, Millis slice = Millis(500)) {
        interrupted_ = std::move(check);
        slice_ = slice;
    }
    // Bounds every wait from now on, on top of the per-call timeouts: a read or write still
    // waiting at `deadline` fails with Kind::Timeout and `timeout_text`. Lets a caller limit a
    // whole exchange (one PDU) that a peer could otherwise stretch by trickling bytes.
    void set_deadline(std::chrono::steady_clock::time_point deadline, std::string timeout_text) {
        deadline_ = deadline;
        deadline_text_ = std::move(timeout_text);
    }
    void clear_deadline() { deadline_.reset(); }
    // The clock of its time limits (the per-call timeouts and the deadline); empty: the steady
    // clock. An injected clock is read again every few milliseconds while a call waits.
    void set_clock(runtime::TimeSource clock) { clock_ = std::move(clock); }
    runtime::TimePoint now() const { return clock_(); }
    NetResult<void> set_nodelay();
    // Re-arms TCP_QUICKACK after every read, so a peer that writes a PDU in several small pieces
    // with Nagle on does not wait for our delayed ACK (about 40 ms per message otherwise).
    void set_quickack(bool on) { quickack_ = on; }
    NetResult<void> set_blocking(bool blocking);

    // Reads exactly n bytes; a peer that closes first gives Kind::Closed.
    NetResult<void> read_exact(char* out, size_t n);
    // Reads up to n bytes; 0 means the peer closed.
    NetResult<size_t> read_some(char* out, size_t n);
    NetResult<void> write_all(std::string_view data);
    // Writes several buffers as one (writev), so a PDU header and its value leave together.
    NetResult<void> write_all2(std::string_view a, std::string_view b);

private:
    // Waits until the socket is readable/writable; Timeout after `limit` (0: none).
    NetResult<void> wait_ready(short events, Millis limit);
    NetResult<size_t> recv_raw(char* out, size_t n);

    int fd_ = -1;
    Millis read_timeout_{0};
    Millis write_timeout_{0};
    std::function<bool()> interrupted_;
    Millis slice_{500};
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::string deadline_text_;
    runtime::TimeSource clock_;
    bool quickack_ = false;
    // Read-ahead: small reads (a PDU header, then its body) are served from one larger recv.
    static constexpr size_t kReadAhead = 64 * 1024;
    std::unique_ptr<char[]> rbuf_;
    size_t rpos_ = 0;
    size_t rlen_ = 0;
};

// A listening TCP socket.
class Listener {
public:
    Listener() = default;
    explicit Listener(Socket s) : sock_(std::move(s)) {}
    // Resolves "host" and port, tries each address with SO_REUSEADDR and the given backlog; the
    // error carries the last bind error, or the resolver's.
    static NetResult<Listener> bind(const std::string& host, uint16_t port, int backlog = 128);
    int fd() const { return sock_.fd(); }
    bool valid() const { return sock_.valid(); }
    void close() { sock_.close(); }
    NetResult<void> set_nonblocking() { return sock_.set_blocking(false); }
    // The bound port (useful after binding port 0).
    uint16_t local_port() const;
    // Waits up to `limit` for a pending connection; true when one is pending.
    NetResult<bool> wait_pending(Millis limit);
    // Non-blocking accept; an empty socket when nothing is pending. EINTR is retried.
    NetResult<Socket> accept(sockaddr_storage& peer);

private:
    Socket sock_;
};

}  // namespace dravlin::dicom::net

/*
 * Implements the socket stream that the HTTP library reads requests from and writes answers to,
 * plus helpers that scan a request head as sent. Reads come from rbuf_, which starts with bytes
 * received earlier; while capturing, every byte read is also copied into head_ up to the blank
 * line. Writes gather in out_ and go out in flush, which a read calls before it waits, so an
 * answer leaves before more input is awaited. A send error or write timeout sets failed_, after
 * which reads and writes return -1.
 */
#include "conn_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dravlin/util/text.hpp"

namespace dravlin::ipc::detail {

using std::chrono::milliseconds;

int poll_one(int fd, short events, milliseconds timeout) {
    pollfd p{fd, events, 0};
    for (;;) {
        // A negative timeout is clamped to 0, so poll returns at once instead of waiting without
        // limit.
        int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, timeout.count())));
        if (rc < 0 && errno == EINTR) continue;
        return rc;
    }
}

milliseconds until(Clock::time_point deadline) {
    // Rounding up: 1.2 ms left gives 2 ms, so a poll of that length never wakes before the
    // deadline; a passed deadline gives 0.
    return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(deadline - Clock::now()));
}

size_t head_end(std::string_view buf, size_t from) {
    // Starting two bytes back finds a terminator split across reads. Example: "GET /
    // HTTP/1.1\r\n\r\n" matches at 15 and ends at 18.
    size_t at = buf.find("\n\r\n", from >= 2 ? from - 2 : 0);
    return at == std::string_view::npos ? at : at + 3;
}

HeadFields head_fields(std::string_view head) {
    HeadFields out;
    std::string_view rest(head);
    bool first = true;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // Lines without a CR before their LF are skipped; the first kept line is the request line,
        // skipped as well.
        if (line.empty() || line.back() != '\r') continue;
        line.remove_suffix(1);
        if (first) {
            first = false;
            continue;
        }
        if (line.empty()) break;
        size_t colon = line.find(':');
        // A line without a colon is dropped rather than failing the head.
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        // The name is kept as sent; both views point into `head`, which must outlive the result.
        out.emplace_back(line.substr(0, colon), value);
    }
    return out;
}

std::optional<std::string_view> first_field(const HeadFields& fields, std::string_view name) {
    for (const auto& [n, v] : fields)
        if (util::iequals_ascii(n, name)) return v;
    return std::nullopt;
}

bool ConnStream::is_readable() const {
    if (rpos_ < rlen_) return true;
    // is_readable is const in the library's interface, so self() drops the const to flush and
    // wait.
    if (!self().flush()) return false;
    return self().wait_readable();
}

bool ConnStream::is_writable() const { return !failed_ && poll_one(fd_, POLLOUT, write_timeout_) > 0; }

ssize_t ConnStream::read(char* ptr, size_t size) {
    if (failed_) return -1;
    // The buffer is refilled only once drained; a recv error or 0 (peer closed) is returned as is.
    if (rpos_ >= rlen_) {
        if (!flush() || !wait_readable()) return -1;
        // rbuf_ may start smaller, holding only the handed-over bytes, so it grows before recv.
        if (rbuf_.size() < kReadBufferSize) rbuf_.resize(kReadBufferSize);
        ssize_t n;
        do {
            n = ::recv(fd_, rbuf_.data(), rbuf_.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return n;
        rpos_ = 0;
        rlen_ = static_cast<size_t>(n);
    }
    // Example: size 4096 with 100 bytes buffered copies 100; the library asks again for more.
    size_t k = std::min(size, rlen_ - rpos_);
    std::memcpy(ptr, rbuf_.data() + rpos_, k);
    rpos_ += k;
    // capture fails once the head exceeds kMaxHeadSize, which fails the whole stream.
    if (capturing_ && !capture(ptr, k)) {
        failed_ = true;
        return -1;
    }
    return static_cast<ssize_t>(k);
}

ssize_t ConnStream::write(const char* ptr, size_t size) {
    if (failed_) return -1;
    out_.append(ptr, size);
    // Below kWriteFlushSize a write only buffers, yet reports every byte as written.
    if (out_.size() >= kWriteFlushSize && !flush()) return -1;
    return static_cast<ssize_t>(size);
}

bool ConnStream::flush() {
    size_t off = 0;
    while (off < out_.size() && !failed_) {
        if (poll_one(fd_, POLLOUT, write_timeout_) <= 0) {
            failed_ = true;
            break;
        }
        ssize_t n = ::send(fd_, out_.data() + off, out_.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            failed_ = true;
            break;
        }
        off += static_cast<size_t>(n);
    }
    // Cleared even on failure: unsent bytes are dropped.
    out_.clear();
    return !failed_;
}

bool ConnStream::next_head_within(milliseconds wait) {
    // A whole head already buffered answers true without touching the socket.
    if (head_end(unread(), 0) != std::string_view::npos) return true;
    if (poll_one(fd_, POLLIN, wait) <= 0) return false;
    // Moves the unread bytes to the front so recv appends after them.
    if (rpos_ > 0) {
        rbuf_.erase(0, rpos_);
        rlen_ -= rpos_;
        rpos_ = 0;
    }
    if (rbuf_.size() < rlen_ + kReadBufferSize) rbuf_.resize(rlen_ + kReadBufferSize);
    // One non-blocking recv per call; a head arriving in pieces needs further calls.
    ssize_t n = ::recv(fd_, rbuf_.data() + rlen_, rbuf_.size() - rlen_, MSG_DONTWAIT);
    if (n <= 0) return false;
    const size_t before = rlen_;
    rlen_ += static_cast<size_t>(n);
    // The search restarts near `before`, not at 0; a head ending past kMaxHeadSize gives false.
    const size_t end = head_end(unread(), before);
    return end != std::string_view::npos && end <= kMaxHeadSize;
}

bool ConnStream::wait_readable() {
    milliseconds wait = read_timeout_;
    if (deadline_) {
        if (Clock::now() >= *deadline_) {
            timed_out_ = true;
            return false;
        }
        // The body deadline caps each wait: with a 5 s read timeout and 2 s left, poll waits 2 s.
        wait = std::min(wait, until(*deadline_));
    }
    int rc = poll_one(fd_, POLLIN, wait);
    // timed_out_ marks a lapsed deadline, as opposed to a per-wait timeout or a socket error.
    if (rc == 0 && deadline_ && Clock::now() >= *deadline_) timed_out_ = true;
    return rc > 0;
}

bool ConnStream::capture(const char* p, size_t n) {
    for (size_t i = 0; i < n && capturing_; ++i) {
        head_.push_back(p[i]);
        if (head_.size() > kMaxHeadSize) return false;
        // Capturing stops at the blank line, so no body bytes are kept.
        if (head_.size() >= 3 && head_.compare(head_.size() - 3, 3, "\n\r\n") == 0) capturing_ = false;
    }
    return true;
}

void ConnStream::address(bool remote, std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int rc = remote ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len)
                    : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    ip.clear();
    port = -1;
    // Only IPv4 addresses are reported; otherwise ip stays empty and port -1.
    if (rc != 0 || ss.ss_family != AF_INET) return;
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    char buf[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) ip = buf;
    port = ntohs(in->sin_port);
}

}  // namespace dravlin::ipc::detail

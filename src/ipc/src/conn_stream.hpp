#pragma once
// One connection's byte stream under the HTTP server, and the reading of a request head exactly
// as it was sent: where it ends, and its header fields before the library decodes them.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>

#include "dravlin/runtime/wait.hpp"

namespace dravlin::ipc::detail {

using Clock = runtime::SteadyClock;

inline constexpr size_t kReadBufferSize = 16 * 1024;
inline constexpr size_t kWriteFlushSize = 64 * 1024;
// A request head beyond this is refused; the library itself bounds only each line.
inline constexpr size_t kMaxHeadSize = 64 * 1024;

// poll() on one descriptor, resumed after a signal.
int poll_one(int fd, short events, std::chrono::milliseconds timeout);

// Time left until `deadline`, rounded up: a wait for it never ends before it.
std::chrono::milliseconds until(Clock::time_point deadline);

// Where the head at the start of `buf` ends (just past the blank line), searching from `from`;
// npos while it is incomplete. A line ends at its LF; the blank line is a lone CR before it.
size_t head_end(std::string_view buf, size_t from);

using HeadFields = std::vector<std::pair<std::string_view, std::string_view>>;

// The header fields of a head exactly as sent, values without the blanks around them. Lines the
// library ignores (no CR before the LF) are ignored here too.
HeadFields head_fields(std::string_view head);

std::optional<std::string_view> first_field(const HeadFields& fields, std::string_view name);

// One connection's byte stream while a worker serves a request: buffered reads that keep the
// request head as sent, writes gathered into one send per answer, and an optional deadline for
// reading a body. It starts with what was already received and hands back what it did not use.
class ConnStream final : public httplib::Stream {
public:
    ConnStream(int fd, std::string unread, std::chrono::milliseconds read_timeout,
               std::chrono::milliseconds write_timeout)
        : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout), rbuf_(std::move(unread)) {
        rlen_ = rbuf_.size();
    }

    bool is_readable() const override;
    bool is_writable() const override;

    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    socket_t socket() const override { return fd_; }

    // Sends what was written so far.
    bool flush();

    void begin_request() {
        head_.clear();
        capturing_ = true;
        deadline_.reset();
        timed_out_ = false;
    }
    const std::string& head() const { return head_; }

    void set_deadline(std::optional<Clock::time_point> d) { deadline_ = d; }
    bool timed_out() const { return timed_out_; }
    bool failed() const { return failed_; }
    // What was received and not read: the start of the connection's next request.
    std::string take_unread() { return rbuf_.substr(rpos_, rlen_ - rpos_); }
    std::string_view unread() const { return std::string_view(rbuf_).substr(rpos_, rlen_ - rpos_); }

    // Whether the whole head of a next request is here or arrives within `wait`, without reading
    // it; false also when the peer closed or the head is too large (the caller looks again).
    bool next_head_within(std::chrono::milliseconds wait);

private:
    ConnStream& self() const { return const_cast<ConnStream&>(*this); }

    bool wait_readable();
    // Keeps the head up to and including the blank line that ends it.
    bool capture(const char* p, size_t n);
    void address(bool remote, std::string& ip, int& port) const;

    int fd_;
    std::chrono::milliseconds read_timeout_;
    std::chrono::milliseconds write_timeout_;
    std::string rbuf_;
    size_t rpos_ = 0;
    size_t rlen_ = 0;
    std::string out_;
    std::string head_;
    bool capturing_ = false;
    std::optional<Clock::time_point> deadline_;
    bool timed_out_ = false;
    bool failed_ = false;
};

}  // namespace dravlin::ipc::detail

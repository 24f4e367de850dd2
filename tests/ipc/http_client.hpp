#pragma once
// A raw HTTP/1.1 client for the control-interface tests: requests are written byte for byte as
// given (two headers of one name, non-ASCII bytes, no Content-Length), and answers are read as
// the server sent them.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravlin::ipc::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

struct HttpResponse {
    int status = 0;  // 0: no answer
    Headers headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (iequal(n, name)) return v;
        return std::nullopt;
    }
};

class HttpConnection {
public:
    explicit HttpConnection(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~HttpConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    // The port this end of the connection was given (0 when not connected).
    uint16_t local_port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
        return ntohs(a.sin_port);
    }

    bool send(std::string_view raw) {
        while (!raw.empty()) {
            ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            raw.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Whether all that was sent has reached the server's end of the connection (it acknowledged
    // every byte), whether the server has taken the connection in yet or not.
    bool delivered() const {
        int unacknowledged = 0;
        return fd_ >= 0 && ::ioctl(fd_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
    }

    // The next answer; status 0 when none came within the timeout or the connection closed. The
    // default timeout is one only an answer that never comes reaches.
    HttpResponse read_response(std::chrono::milliseconds timeout = std::chrono::seconds(60), bool head = false) {
        HttpResponse r;
        const auto end = std::chrono::steady_clock::now() + timeout;
        size_t head_end;
        while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(end)) return r;
        std::string_view h(buf_.data(), head_end);
        size_t line_end = h.find("\r\n");
        std::string_view status_line = h.substr(0, line_end);
        if (status_line.size() < 12) return r;
        r.status = std::stoi(std::string(status_line.substr(9, 3)));
        std::string_view rest = line_end == std::string_view::npos ? std::string_view() : h.substr(line_end + 2);
        while (!rest.empty()) {
            size_t e = rest.find("\r\n");
            std::string_view line = rest.substr(0, e);
            rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
            r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
        }
        buf_.erase(0, head_end + 4);
        size_t length = 0;
        if (auto cl = r.header("Content-Length"); cl && !head) length = std::stoul(*cl);
        while (buf_.size() < length)
            if (!fill(end)) return HttpResponse{};
        r.body = buf_.substr(0, length);
        buf_.erase(0, length);
        return r;
    }

    // True when the server closes the connection within the timeout.
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (fill(end)) {
        }
        return eof_;
    }

    // True when the server has closed the connection by now, without waiting.
    bool closed_now() {
        while (fd_ >= 0 && !eof_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !read_some()) break;
        }
        return eof_;
    }

private:
    bool fill(std::chrono::steady_clock::time_point end) {
        if (fd_ < 0 || eof_) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        return read_some();
    }

    bool read_some() {
        char tmp[16384];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
};

// Builds a request; Content-Length is added for a body unless the headers give their own framing.
inline std::string build_request(std::string_view method, std::string_view target, const Headers& headers = {},
                                 std::optional<std::string> body = std::nullopt) {
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    bool framed = false;
    for (const auto& [n, v] : headers) {
        raw += n + ": " + v + "\r\n";
        if (iequal(n, "Content-Length") || iequal(n, "Transfer-Encoding")) framed = true;
    }
    if (body && !framed) raw += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    raw += "\r\n";
    if (body) raw += *body;
    return raw;
}

// One request on a fresh connection.
inline HttpResponse http_request(uint16_t port, std::string_view method, std::string_view target,
                                 const Headers& headers = {}, std::optional<std::string> body = std::nullopt) {
    HttpConnection c(port);
    if (!c.connected() || !c.send(build_request(method, target, headers, std::move(body)))) return {};
    return c.read_response(std::chrono::seconds(60), method == "HEAD");
}

}  // namespace dravlin::ipc::testing

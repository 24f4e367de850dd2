/*
 * Adapts cpp-httplib requests to the router's IncomingRequest and writes the router's replies
 * back. It checks the raw header fields for framing and reads the body under a byte limit and a
 * deadline. read_body streams through the library's content reader, with a deadline set on the
 * connection stream only during the read. settle_body afterwards drains a body the route never
 * read, so the connection is not left mid-body.
 */
#include "request_adapter.hpp"

#include <algorithm>
#include <utility>

#include "dravlin/util/text.hpp"

namespace dravlin::ipc::detail {

namespace {

bool all_digits(std::string_view v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view without_leading_zeros(std::string_view v) {
    while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
    return v;
}

bool is_chunked(const httplib::Request& req) {
    return util::iequals_ascii(req.get_header_value("Transfer-Encoding"), "chunked");
}

}  // namespace

bool framing_is_sound(const HeadFields& fields) {
    std::optional<std::string_view> length;
    size_t encodings = 0;
    for (const auto& [n, v] : fields) {
        if (util::iequals_ascii(n, "Content-Length")) {
            if (!all_digits(v)) return false;
            // Repeated Content-Length fields must agree as numbers: "010" and "10" agree once
            // leading zeros are dropped, and "000" reduces to "0".
            if (length && without_leading_zeros(*length) != without_leading_zeros(v)) return false;
            length = v;
        } else if (util::iequals_ascii(n, "Transfer-Encoding")) {
            // A second Transfer-Encoding field, or any value other than exactly chunked (such as
            // "gzip, chunked"), fails.
            if (++encodings > 1 || !util::iequals_ascii(v, "chunked")) return false;
        }
    }
    // A length and chunked encoding could each frame the body, so the two together are refused.
    return !(length && encodings > 0);
}

bool mentions_body(const HeadFields& fields) {
    for (const auto& [n, v] : fields)
        if (util::iequals_ascii(n, "Content-Length") || util::iequals_ascii(n, "Transfer-Encoding")) return true;
    return false;
}

bool is_body_method(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

bool declares_body(const httplib::Request& req) {
    // Content-Length: 0 counts as no body.
    return is_chunked(req) || (req.has_header("Content-Length") && req.get_header_value<uint64_t>("Content-Length") > 0);
}

std::optional<uint64_t> HttpIncoming::content_length() const {
    if (is_chunked(req_) || !req_.has_header("Content-Length")) return std::nullopt;
    return req_.get_header_value<uint64_t>("Content-Length");
}

IncomingRequest::BodyStatus HttpIncoming::read_body(size_t limit, runtime::TimePoint deadline, std::string& out) {
    out.clear();
    if (!declares_body(req_)) return BodyStatus::Ok;
    body_touched_ = true;
    auto declared = content_length();
    // A declared length over the limit is refused before any byte is read.
    if (declared && *declared > limit) return BodyStatus::TooLarge;
    if (!reader_) return BodyStatus::Failed;
    bool too_large = false;
    stream_.set_deadline(deadline);
    bool ok = (*reader_)([&](const char* data, size_t n) {
        // Returning false stops the reader; too_large tells this stop apart from a read error.
        if (out.size() + n > limit) {
            too_large = true;
            return false;
        }
        out.append(data, n);
        return true;
    });
    // Clears the deadline so later reads on the connection are not bound by this request's limit.
    stream_.set_deadline(std::nullopt);
    if (ok) {
        body_complete_ = true;
        return BodyStatus::Ok;
    }
    if (too_large) return BodyStatus::TooLarge;
    return stream_.timed_out() ? BodyStatus::TimedOut : BodyStatus::Failed;
}

bool HttpIncoming::settle_body(std::chrono::milliseconds drain_time) {
    if (!declares_body(req_)) return true;
    // Once a read was attempted, its outcome stands: a partial or failed read means the connection
    // must close.
    if (body_touched_) return body_complete_;
    std::string scratch;
    // An untouched body is drained into scratch, bounded by kBodyLimit and drain_time.
    return read_body(kBodyLimit, Clock::now() + drain_time, scratch) == BodyStatus::Ok;
}

void write_reply(const Reply& reply, httplib::Response& res) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    // An empty body with no type sets no content, so no Content-Type is added.
    if (!reply.body.empty() || !reply.content_type.empty()) res.set_content(reply.body, reply.content_type);
}

}  // namespace dravlin::ipc::detail

#pragma once
// The request adapter between cpp-httplib and the router: what the library parsed, seen through
// the head exactly as it was sent, with the body read under the router's limits; and the
// router's reply written back into the library's response.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "conn_stream.hpp"
#include "dravlin/ipc/api.hpp"
#include "dravlin/ipc/router.hpp"
#include "dravlin/runtime/wait.hpp"

namespace dravlin::ipc::detail {

// Whether the body's framing can be read only one way: every Content-Length all digits and all of
// them the same number, at most one Transfer-Encoding and that exactly "chunked", never both.
bool framing_is_sound(const HeadFields& fields);

// Whether a head announces a body in any way (a framing header at all).
bool mentions_body(const HeadFields& fields);

bool is_body_method(std::string_view m);

// Whether the library will see a body: chunked, or a declared length above zero. A request that
// declares neither has none (it is not read until the peer closes).
bool declares_body(const httplib::Request& req);

// The request as the router sees it, its headers read from the head exactly as sent.
class HttpIncoming final : public IncomingRequest {
public:
    HttpIncoming(const httplib::Request& req, ConnStream& stream, const httplib::ContentReader* reader)
        : req_(req), stream_(stream), reader_(reader), headers_(head_fields(stream.head())) {}

    std::string_view method() const override { return req_.method; }
    std::string_view target() const override { return req_.target; }

    std::optional<std::string_view> header(std::string_view name) const override { return first_field(headers_, name); }

    std::optional<uint64_t> content_length() const override;

    BodyStatus read_body(size_t limit, runtime::TimePoint deadline, std::string& out) override;

    // After the answer is known: reads and drops a body the route did not want, so that the
    // connection can serve its next request. False when the connection must close instead.
    bool settle_body(std::chrono::milliseconds drain_time);

private:
    const httplib::Request& req_;
    ConnStream& stream_;
    const httplib::ContentReader* reader_;
    HeadFields headers_;
    bool body_touched_ = false;
    bool body_complete_ = false;
};

void write_reply(const Reply& reply, httplib::Response& res);

}  // namespace dravlin::ipc::detail

// The layers around every route, against a server on 127.0.0.1: the token check, the route table,
// the cross-origin rules, the time limits, and the HTTP layer's answers for bodies and queries.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dravlin/ipc/query.hpp"
#include "dravlin/ipc/router.hpp"
#include "dravlin/util/log.hpp"
#include "ipc_harness.hpp"

namespace dravlin::ipc::testing {
namespace {

using ipc::BodyRule;
using ipc::HandlerResult;
using ipc::Reply;
using ipc::RequestContext;
using ipc::Route;

// Default headers for get(): the token alone, so requests built from it carry no Origin and no
// Content-Type.
const Headers kAuth = {{"x-ipc-token", kTestToken}};
// The bare media type; the body test tries the parameter, upper-case and "+json" forms separately.
constexpr const char* kJsonType = "application/json";

// Puts the token before the caller's headers, because the token check reads only the first
// x-ipc-token header, so a later token header cannot displace it.
Headers with_auth(Headers h) {
    h.insert(h.begin(), {"x-ipc-token", kTestToken});
    return h;
}

// A server with routes of the test's own next to the real ones.
class RouterTest : public ::testing::Test {
protected:
    // Time limit for the test routes that name it; claim-early sleeps twice this, so that handler
    // always outlives its limit.
    static constexpr std::chrono::milliseconds kShortLimit{300};

    // Adds the test routes through the router hook, starts the server on the fixture's state and
    // waits for its port; a port of zero fails the test before any request is made.
    void SetUp() override {
        ipc::ServerOptions options;
        // Far beyond any bound the tests wait for an answer with: only a request left waiting for
        // a body that never comes could take this long.
        options.read_timeout = std::chrono::minutes(10);
        options.extend_router = [this](ipc::Router& r) {
            // The router's own request limit, reused so echo, optional, nobody and throw are
            // bounded like the real routes; only the routes given kShortLimit can time out within
            // a test.
            auto limit = r.request_limit();
            // Counts every run of the handler, so the framing test can prove a refused request
            // never reached it; a parsed body that is not an object becomes the 422 the "wrong
            // shape" case expects.
            r.add(Route{"POST", "/test/echo", BodyRule::Json, limit, [this](RequestContext& ctx) -> HandlerResult {
                            ++echoed;
                            if (!ctx.body->is_object()) return Reply::json_body_rejected("invalid type: expected struct Echo");
                            return Reply::json(*ctx.body);
                        }});
            // Reports whether the router handed over a body at all, which shows when a body is
            // parsed and when it is dropped.
            r.add(Route{"POST", "/test/optional", BodyRule::OptionalJson, limit, [](RequestContext& ctx) -> HandlerResult {
                            return Reply::json(util::Json{{"had_body", ctx.body.has_value()}});
                        }});
            r.add(Route{"POST", "/test/nobody", BodyRule::None, limit, [](RequestContext&) -> HandlerResult {
                            return Reply::json(util::Json{{"ok", true}});
                        }});
            // Marks that it ran, waits until the limit has cancelled it, and records whether it
            // saw the cancellation; its late reply comes after the limit has already answered the
            // client.
            auto slow = [this](RequestContext& ctx) -> HandlerResult {
                slow_ran = true;
                eventually([&] { return ctx.cancelled(); });
                saw_cancel = ctx.cancelled();
                return Reply::json(util::Json{{"late", true}});
            };
            // The same slow handler serves a GET with 408 and a POST with 504, so the status the
            // client gets comes from the route's TimeLimit, not from the handler.
            r.add(Route{"GET", "/test/slow", BodyRule::None, ipc::TimeLimit{kShortLimit, 408}, slow});
            // Claims its answer at once (a change that must be answered by its result), then
            // outlives the limit; or outlives the limit and then tries to claim.
            r.add(Route{"GET", "/test/claim-early", BodyRule::None, ipc::TimeLimit{kShortLimit, 408},
                        [this](RequestContext& ctx) -> HandlerResult {
                            // True when the handler took the answer before the limit did; stored
                            // as 1 or 0, while -1 remains if the handler never ran.
                            bool won = ctx.claim->for_handler();
                            early_claim_won = won ? 1 : 0;
                            // Holds the claimed answer well past the limit, so the reply can only
                            // be the handler's if the claim binds the limit.
                            std::this_thread::sleep_for(kShortLimit * 2);
                            return Reply::json(util::Json{{"claimed", won}});
                        }});
            r.add(Route{"GET", "/test/claim-late", BodyRule::None, ipc::TimeLimit{kShortLimit, 408},
                        [this](RequestContext& ctx) -> HandlerResult {
                            // Waits for the cancellation, then claims: the limit has answered by
                            // then, so the claim is expected to return false and be stored as 0.
                            late_ran = true;
                            eventually([&] { return ctx.cancelled(); });  // told once the limit has answered
                            late_claim_won = ctx.claim->for_handler() ? 1 : 0;
                            return Reply::json(util::Json{{"claimed", late_claim_won.load() == 1}});
                        }});
            // The handler does nothing slow, so only reading the body can use up this limit.
            r.add(Route{"POST", "/test/slow-body", BodyRule::Json, ipc::TimeLimit{kShortLimit, 408},
                        [](RequestContext&) -> HandlerResult { return Reply::json(util::Json{{"ok", true}}); }});
            r.add(Route{"POST", "/test/slow-export", BodyRule::None, ipc::TimeLimit{kShortLimit, 504}, slow});
            // The message carries CR LF and a line shaped like a header, to show that no part of
            // it reaches the response.
            r.add(Route{"GET", "/test/throw", BodyRule::None, limit, [](RequestContext&) -> HandlerResult {
                            throw std::runtime_error("secret\r\nX-Injected: 1");
                        }});
        };
        // The server writes its chosen port into the file under the fixture folder; wait_port
        // reads it back.
        run = std::make_unique<ServerRun>(fx.state(), fx.dir / "ipc.port", options);
        port = run->wait_port();
        ASSERT_NE(port, 0);
    }

    // Defaults to the token headers; pass {} to send a request without a token.
    HttpResponse get(std::string_view target, const Headers& h = kAuth) { return http_request(port, "GET", target, h); }
    // Headers are always explicit here; a nullopt body sends no body and no length.
    HttpResponse post(std::string_view target, const Headers& h, std::optional<std::string> body = std::nullopt) {
        return http_request(port, "POST", target, h, std::move(body));
    }

    IpcFixture fx;
    std::unique_ptr<ServerRun> run;
    uint16_t port = 0;
    // A handler runs only when a thread takes it up before its limit ran out; a busy machine may
    // not, and then what is checked of it is left out.
    std::atomic<bool> slow_ran{false};
    // Atomics, because handlers write them on server threads while the test thread reads them.
    std::atomic<bool> saw_cancel{false};
    std::atomic<int> echoed{0};
    // -1 means the handler never ran, 1 won the claim, 0 lost it.
    std::atomic<int> early_claim_won{-1};
    std::atomic<bool> late_ran{false};
    std::atomic<int> late_claim_won{-1};
};

// Every refusal carries the same JSON body and content type, unlike the plain-text answers of the
// body and query checks.
void expect_unauthorized(const HttpResponse& r, const std::string& what) {
    EXPECT_EQ(r.status, 401) << what;
    EXPECT_EQ(r.body, R"({"error":"unauthorized"})") << what;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << what;
}

TEST_F(RouterTest, TokenCheckJudgesTheFirstHeaderExactlyAsSent) {
    const std::string token = kTestToken;
    std::string lower = token;
    // A case-changed copy of the token, refused because the value is compared byte for byte,
    // whereas the header name matches in any case.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string encoded = "%30" + token.substr(1);  // the same text once percent-decoded
    // The token's first 63 characters followed by the two UTF-8 bytes of one accented letter.
    std::string non_ascii = token.substr(0, 63) + "\xc3\xa9";

    struct Case {
        std::string what;
        Headers headers;
        int status;
    };
    // The first header decides alone: a wrong or empty first value refuses even with the right
    // second one, and blanks around the value are trimmed before the comparison.
    const std::vector<Case> cases = {
        {"no header", {}, 401},
        {"empty value", {{"x-ipc-token", ""}}, 401},
        {"other letter case", {{"x-ipc-token", lower}}, 401},
        {"one character more", {{"x-ipc-token", token + "0"}}, 401},
        {"non-ASCII byte", {{"x-ipc-token", non_ascii}}, 401},
        {"percent-encoded", {{"x-ipc-token", encoded}}, 401},
        {"wrong first, right second", {{"x-ipc-token", "nope"}, {"x-ipc-token", token}}, 401},
        {"empty first, right second", {{"x-ipc-token", ""}, {"x-ipc-token", token}}, 401},
        {"right first, wrong second", {{"x-ipc-token", token}, {"x-ipc-token", "nope"}}, 200},
        {"header name in upper case", {{"X-IPC-TOKEN", token}}, 200},
        {"blanks around the value", {{"x-ipc-token", "  " + token + "\t"}}, 200},
    };
    // Refusals are checked fully through expect_unauthorized; other cases only by status.
    for (const auto& c : cases) {
        auto r = get("/status/summary", c.headers);
        if (c.status == 401)
            expect_unauthorized(r, c.what);
        else
            EXPECT_EQ(r.status, c.status) << c.what;
    }
}

TEST_F(RouterTest, HealthIsTheOnlyPathWithoutToken) {
    auto health = get("/health", {});
    EXPECT_EQ(health.status, 200);
    // rfind with position 0 returns 0 only when the body begins with the prefix; the uptime that
    // follows changes, so only the prefix is compared.
    EXPECT_EQ(health.body.rfind(R"({"status":"ok","version":"1.7.0","uptime_seconds":)", 0), 0u) << health.body;
    EXPECT_EQ(get("/health?x=1", {}).status, 200);
    // HEAD is accepted on /health as well, matching the Allow header checked below.
    EXPECT_EQ(http_request(port, "HEAD", "/health").status, 200);

    auto post_health = post("/health", {});
    EXPECT_EQ(post_health.status, 405);  // the method is judged, not the token
    EXPECT_EQ(post_health.body, "");
    EXPECT_EQ(post_health.header("Allow"), "GET,HEAD");

    // A trailing slash makes another path: it needs the token, and with the token it is 404.
    expect_unauthorized(get("/health/", {}), "/health/ is another path");
    EXPECT_EQ(get("/health/").status, 404);
    // An unknown path without a token is 401 before it is 404, so the token check runs ahead of
    // the route lookup for every path but /health.
    expect_unauthorized(get("/no/such/path", {}), "unknown path without token");
    auto unknown = get("/no/such/path");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "");
    // A known path with a method it lacks answers 405 once the token passes.
    EXPECT_EQ(http_request(port, "DELETE", "/series", kAuth).status, 405);
    EXPECT_EQ(post("/status/summary", kAuth).status, 405);
    // The path is compared as sent, without percent-decoding, so only the literal /health skips
    // the token.
    expect_unauthorized(get("/%68ealth", {}), "an encoded path is not /health");
    // A request without a preflight's requested method is an ordinary one.
    expect_unauthorized(http_request(port, "OPTIONS", "/series", {}), "plain OPTIONS");
}

TEST_F(RouterTest, CrossOriginRulesWrapEveryAnswer) {
    // Each allowed origin is echoed in the preflight with fixed method and header lists, and
    // neither credentials nor a cache age is offered.
    for (const char* origin : {"tauri://localhost", "http://tauri.localhost", "http://localhost:1420"}) {
        auto pre = http_request(port, "OPTIONS", "/series",
                                {{"Origin", origin},
                                 {"Access-Control-Request-Method", "GET"},
                                 {"Access-Control-Request-Headers", "x-ipc-token"}});
        EXPECT_EQ(pre.status, 200) << origin;
        EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), origin);
        EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET,POST,DELETE,OPTIONS");
        EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "content-type,x-ipc-token");
        EXPECT_FALSE(pre.header("Access-Control-Allow-Credentials"));
        EXPECT_FALSE(pre.header("Access-Control-Max-Age"));
    }
    // Near misses (another port, upper-case scheme and host, a trailing slash, "null") are refused
    // by exact string comparison; the preflight still answers 200 but grants no origin.
    for (const char* origin : {"http://localhost:1421", "http://evil.example", "null", "HTTP://LOCALHOST:1420",
                               "http://localhost:1420/"}) {
        auto pre = http_request(port, "OPTIONS", "/series",
                                {{"Origin", origin}, {"Access-Control-Request-Method", "GET"}});
        EXPECT_EQ(pre.status, 200) << origin;
        EXPECT_FALSE(pre.header("Access-Control-Allow-Origin")) << origin;
    }
    // On ordinary requests an allowed origin is echoed on a 401, a 200 and a 404 alike, and a
    // refused origin gets no header.
    const Headers dev = {{"Origin", "http://localhost:1420"}};
    auto refused = get("/series", dev);
    expect_unauthorized(refused, "401 to an allowed origin");
    EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "http://localhost:1420");
    auto ok = get("/series", with_auth(dev));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "http://localhost:1420");
    EXPECT_EQ(get("/nothing", with_auth(dev)).header("Access-Control-Allow-Origin"), "http://localhost:1420");
    EXPECT_FALSE(get("/series", with_auth({{"Origin", "http://evil.example"}})).header("Access-Control-Allow-Origin"));
}

TEST_F(RouterTest, TimeLimitsAnswerWhileTheHandlerIsTold) {
    const Headers dev = with_auth({{"Origin", "tauri://localhost"}});
    // The limit's answer has an empty body and still carries the allowed origin.
    auto r = get("/test/slow", dev);
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "tauri://localhost");
    // Only when a thread took up the handler can it be checked that the cancellation reached it.
    if (slow_ran) {
        EXPECT_TRUE(eventually([&] { return saw_cancel.load(); }));
    }

    // Reset before the export route reuses the same handler.
    saw_cancel = false;
    slow_ran = false;
    auto e = post("/test/slow-export", kAuth);
    EXPECT_EQ(e.status, 504);
    EXPECT_EQ(e.body, "");
    if (slow_ran) {
        EXPECT_TRUE(eventually([&] { return saw_cancel.load(); }));
    }
    // The limit starts after the token check: refused requests are answered at once.
    expect_unauthorized(get("/test/slow", {}), "slow route without token");

    // A handler that claimed its answer before the limit expired gives it, however late; one that
    // tries after the limit answered loses and changes nothing.
    auto early = get("/test/claim-early");
    // Either the handler claimed first and its reply arrives after the limit, or the limit
    // answered before the handler ran.
    if (early_claim_won == 1) {
        EXPECT_EQ(early.status, 200);
        EXPECT_EQ(early.body, R"({"claimed":true})");
    } else {
        EXPECT_EQ(early.status, 408);  // the limit answered before the handler ran
    }
    // Always 408, whether or not the handler ran in time.
    EXPECT_EQ(get("/test/claim-late").status, 408);
    if (late_ran) {
        // When it ran, its claim after the limit must have lost.
        EXPECT_TRUE(eventually([&] { return late_claim_won.load() == 0; }));
    }

    // A body still arriving when the limit expires is answered 408 too, never as a broken body.
    std::vector<std::thread> senders;
    // Four connections in parallel; a status stays 0 if its first send failed, which fails the
    // final comparison.
    std::vector<int> statuses(4, 0);
    for (size_t i = 0; i < statuses.size(); ++i) {
        senders.emplace_back([&, i] {
            // Declares a 1000-byte body, then sends one space per read attempt of 17 ms, at most
            // 100 spaces, so the body never completes while the 300 ms limit runs out about a
            // third of the way through.
            HttpConnection c(port);
            if (!c.send(build_request("POST", "/test/slow-body", with_auth({{"Content-Type", kJsonType}, {"Content-Length", "1000"}}))))
                return;
            HttpResponse r;
            for (int k = 0; k < 100 && r.status == 0; ++k) {
                if (!c.send(" ")) break;
                r = c.read_response(std::chrono::milliseconds(17));
            }
            // Without an answer during the trickle, waits with the connection's default read
            // timeout.
            statuses[i] = r.status ? r.status : c.read_response().status;
        });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(statuses, std::vector<int>(statuses.size(), 408));
}

TEST_F(RouterTest, JsonBodiesAreCheckedBeforeTheHandler) {
    const std::string text = "text/plain; charset=utf-8";
    const std::string unsupported = "Expected request with `Content-Type: application/json`";
    struct Case {
        std::string what;
        Headers headers;
        std::optional<std::string> body;
        int status;
        std::string starts;
    };
    // Error answers are compared by prefix, since the parser's details follow the prefix; only the
    // content type is refused with 415, a bad parse gives 400 and a parsed non-object 422.
    const std::vector<Case> cases = {
        {"no content type", {}, R"({"a":1})", 415, unsupported},
        {"text/plain", {{"Content-Type", "text/plain"}}, R"({"a":1})", 415, unsupported},
        {"json-like subtype", {{"Content-Type", "application/jsonx"}}, R"({"a":1})", 415, unsupported},
        {"broken parameter", {{"Content-Type", "application/json; charset"}}, R"({"a":1})", 415, unsupported},
        {"json", {{"Content-Type", kJsonType}}, R"({"a":1})", 200, R"({"a":1})"},
        {"json with charset", {{"Content-Type", "Application/JSON; charset=utf-8"}}, R"({"b":2})", 200, R"({"b":2})"},
        {"+json suffix", {{"Content-Type", "application/vnd.api+json"}}, R"({"c":3})", 200, R"({"c":3})"},
        {"member order kept", {{"Content-Type", kJsonType}}, R"({"z":1,"a":2})", 200, R"({"z":1,"a":2})"},
        {"malformed", {{"Content-Type", kJsonType}}, "{", 400, "Failed to parse the request body as JSON: "},
        {"trailing value", {{"Content-Type", kJsonType}}, "{} 1", 400, "Failed to parse the request body as JSON: "},
        {"empty body", {{"Content-Type", kJsonType}}, "", 400, "Failed to parse the request body as JSON: "},
        {"no body at all", {{"Content-Type", kJsonType}}, std::nullopt, 400, "Failed to parse the request body as JSON: "},
        {"wrong shape", {{"Content-Type", kJsonType}}, "[1]", 422,
         "Failed to deserialize the JSON body into the target type: invalid type"},
    };
    for (const auto& c : cases) {
        auto r = post("/test/echo", with_auth(c.headers), c.body);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body.rfind(c.starts, 0), 0u) << c.what << ": " << r.body;
        // Refusals of the body check are plain text, not the JSON of the token check.
        if (c.status != 200) {
            EXPECT_EQ(r.header("Content-Type"), text) << c.what;
        }
    }
}

TEST_F(RouterTest, BodiesAreBoundedAtTwoMebibytesAlsoInChunks) {
    const size_t limit = 2 * 1024 * 1024;
    const Headers json = with_auth({{"Content-Type", kJsonType}});
    // A JSON string literal exactly `total` bytes long: two quotes around total-2 letters, e.g.
    // 2097152 bytes holds 2097150 letters.
    auto string_of = [](size_t total) { return "\"" + std::string(total - 2, 'a') + "\""; };
    // A body of exactly the limit is read whole and reaches the shape check; one byte more is 413.
    EXPECT_EQ(post("/test/echo", json, string_of(limit)).status, 422);  // read whole: a string, not an object

    const std::string too_large = "Failed to buffer the request body: length limit exceeded";
    auto over = post("/test/echo", json, string_of(limit + 1));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, too_large);
    // 3,000,000 bytes exceed the 2,097,152-byte limit even though the spaces alone would parse as
    // no value.
    auto three_mb = post("/test/echo", json, std::string(3'000'000, ' '));
    EXPECT_EQ(three_mb.status, 413);

    // Chunked: the same limit, counted as the chunks arrive.
    auto chunked = [](const std::string& body, size_t piece) {
        std::string out;
        for (size_t i = 0; i < body.size(); i += piece) {
            auto part = body.substr(i, piece);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            out += size + part + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    Headers chunked_json = with_auth({{"Content-Type", kJsonType}, {"Transfer-Encoding", "chunked"}});
    // A chunked body under the limit is echoed, and the same connection then serves another
    // request.
    HttpConnection small(port);
    ASSERT_TRUE(small.send(build_request("POST", "/test/echo", chunked_json, chunked(R"({"in":"chunks"})", 4))));
    auto small_r = small.read_response();
    EXPECT_EQ(small_r.status, 200);
    EXPECT_EQ(small_r.body, R"({"in":"chunks"})");
    // The connection serves its next request.
    ASSERT_TRUE(small.send(build_request("GET", "/health")));
    EXPECT_EQ(small.read_response().status, 200);

    // The refusal comes while the body is still being sent, and the server stops reading soon
    // after it (its send may then fail): the answer is read while sending, as a client would.
    HttpConnection big(port);
    // 3 MB in 64 KiB chunks, sent on its own thread because the server stops reading after
    // refusing and the send may then block or fail; the answer is read meanwhile.
    const std::string big_request = build_request("POST", "/test/echo", chunked_json, chunked(std::string(3'000'000, ' '), 65536));
    std::thread sender([&] { (void)big.send(big_request); });
    auto big_r = big.read_response();
    sender.join();
    EXPECT_EQ(big_r.status, 413);
    EXPECT_EQ(big_r.body, too_large);
    // After a refusal of the body the server closes the connection instead of reading on.
    EXPECT_EQ(big_r.header("Connection"), "close");
    EXPECT_TRUE(big.closed_by_peer());
}

TEST_F(RouterTest, BodyFramingThatCanBeReadTwoWaysIsRefusedAndTheConnectionClosed) {
    // One 2-byte chunk holding "{}" followed by the terminating chunk.
    const std::string chunked_body = "2\r\n{}\r\n0\r\n\r\n";
    struct Case {
        std::string what;
        Headers framing;
        std::string body;
        int status;
    };
    // Framing that two readers could take differently is 400; framing that reads one way, a
    // repeated equal length or leading zeros, passes.
    const std::vector<Case> cases = {
        {"two differing lengths", {{"Content-Length", "2"}, {"Content-Length", "3"}}, "{} ", 400},
        {"a length with a letter", {{"Content-Length", "2x"}}, "{}", 400},
        {"an empty length", {{"Content-Length", ""}}, "{}", 400},
        {"a signed length", {{"Content-Length", "+2"}}, "{}", 400},
        {"a list of lengths", {{"Content-Length", "2, 2"}}, "{}", 400},
        {"another coding", {{"Transfer-Encoding", "gzip"}}, chunked_body, 400},
        {"a list of codings", {{"Transfer-Encoding", "gzip, chunked"}}, chunked_body, 400},
        {"chunked twice", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, chunked_body, 400},
        {"length and chunked", {{"Content-Length", "2"}, {"Transfer-Encoding", "chunked"}}, chunked_body, 400},
        {"chunked and length", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "2"}}, chunked_body, 400},
        // One length said twice, or with leading zeros, is still one reading.
        {"the same length twice", {{"Content-Length", "2"}, {"Content-Length", "2"}}, "{}", 200},
        {"leading zeros", {{"Content-Length", "002"}}, "{}", 200},
        {"chunked", {{"Transfer-Encoding", "chunked"}}, chunked_body, 200},
    };
    // A new connection per case, since each 400 closes its own; the echo count taken before shows
    // the handler never ran.
    for (const auto& c : cases) {
        const int before = echoed.load();
        HttpConnection conn(port);
        Headers headers = with_auth({{"Content-Type", kJsonType}});
        // Framing headers go after the token and content type, so the first token header is still
        // the right one.
        headers.insert(headers.end(), c.framing.begin(), c.framing.end());
        ASSERT_TRUE(conn.send(build_request("POST", "/test/echo", headers, c.body)));
        auto r = conn.read_response();
        EXPECT_EQ(r.status, c.status) << c.what;
        if (c.status == 400) {
            EXPECT_EQ(echoed.load(), before) << c.what;
            EXPECT_EQ(r.header("Connection"), "close") << c.what;
            EXPECT_TRUE(conn.closed_by_peer()) << c.what;
        } else {
            EXPECT_EQ(r.body, "{}") << c.what;
        }
    }
    // A request without a body is judged the same way.
    HttpConnection get_conn(port);
    // A malformed length on a GET with no body is refused and the connection closed just the same.
    ASSERT_TRUE(get_conn.send(build_request("GET", "/health", {{"Content-Length", "0x"}})));
    EXPECT_EQ(get_conn.read_response().status, 400);
    EXPECT_TRUE(get_conn.closed_by_peer());
}

TEST_F(RouterTest, BodilessAndUnwantedBodies) {
    // A POST that declares no length has no body and is answered at once, well before the
    // server's read timeout (ten minutes here: only a wait for it takes a minute).
    HttpConnection bare(port);
    // A request written by hand with neither length nor coding; the 60 s read is far below the
    // server's ten-minute timeout, so a server waiting for a body would fail the test.
    ASSERT_TRUE(bare.send("POST /test/optional HTTP/1.1\r\nHost: x\r\nx-ipc-token: " + std::string(kTestToken) + "\r\n\r\n"));
    auto r = bare.read_response(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"had_body":false})");

    // Without a Content-Type an optional body is not read; the bytes are dropped and the
    // connection goes on.
    HttpConnection opt(port);
    // No Content-Type: the bytes are dropped, and the second request on the same connection
    // parsing normally shows they were consumed.
    ASSERT_TRUE(opt.send(build_request("POST", "/test/optional", kAuth, std::string("\x01\x02 not json"))));
    EXPECT_EQ(opt.read_response().body, R"({"had_body":false})");
    ASSERT_TRUE(opt.send(build_request("POST", "/test/optional", with_auth({{"Content-Type", kJsonType}}), "{}")));
    EXPECT_EQ(opt.read_response().body, R"({"had_body":true})");
    // A body with a non-JSON type is 415 even where the body is optional.
    ASSERT_TRUE(opt.send(build_request("POST", "/test/optional", with_auth({{"Content-Type", "text/plain"}}), "x")));
    EXPECT_EQ(opt.read_response().status, 415);

    // A body sent to a route that takes none, or with a refused token, does not disturb the
    // next request on the connection.
    HttpConnection keep(port);
    // The unwanted body is consumed, so the refused request and the summary after it are framed
    // correctly on the same connection.
    ASSERT_TRUE(keep.send(build_request("POST", "/test/nobody", with_auth({{"Content-Type", kJsonType}}), R"({"x":1})")));
    EXPECT_EQ(keep.read_response().status, 200);
    ASSERT_TRUE(keep.send(build_request("POST", "/test/nobody", {{"Content-Type", kJsonType}}, R"({"x":1})")));
    EXPECT_EQ(keep.read_response().status, 401);
    ASSERT_TRUE(keep.send(build_request("GET", "/status/summary", kAuth)));
    EXPECT_EQ(keep.read_response().status, 200);
}

TEST_F(RouterTest, QueryStringsThatDoNotDecodeAreRefused) {
    struct Case {
        std::string target;
        std::string reason;
    };
    // The reasons are the decoder's own texts; the limit 9223372036854775808 is one past the
    // largest signed 64-bit value.
    for (const auto& c : std::vector<Case>{{"/series?limit=abc", "invalid digit found in string"},
                                           {"/series?limit=1&limit=2", "duplicate field `limit`"},
                                           {"/series?offset=", "cannot parse integer from empty string"},
                                           {"/series?limit=9223372036854775808", "number too large to fit in target type"},
                                           {"/discovered?limit=x", "invalid digit found in string"},
                                           {"/discovered?offset=1.5", "invalid digit found in string"}}) {
        auto r = get(c.target);
        EXPECT_EQ(r.status, 400) << c.target;
        EXPECT_EQ(r.body, "Failed to deserialize query string: " + c.reason) << c.target;
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
    // Unknown names, repeated or not, are ignored; '+' and escapes decode.
    EXPECT_EQ(get("/series?x=1&x=2&limit=%2B3&state=A+B").status, 200);
}

// Integers of the query at the edges of their types: the sign rules, the limits, and which
// reason wins when a value is both too long and not a number.
TEST(QueryIntegers, LimitsSignsAndReasons) {
    struct Case {
        std::string raw;
        std::optional<int64_t> i64;
        std::optional<uint64_t> u64;
        std::string reason;  // empty: decodes
    };
    const std::string kDigit = "invalid digit found in string";
    // "-0" decodes to 0; when a value is both too long and holds a non-digit, the digit reason
    // wins; for unsigned kinds a minus sign, or a lone plus, is a digit error, while an empty
    // value has its own reason.
    for (const auto& c : std::vector<Case>{
             {"i=-9223372036854775808", INT64_MIN, std::nullopt, ""},
             {"i=9223372036854775807", INT64_MAX, std::nullopt, ""},
             {"i=%2B7", 7, std::nullopt, ""},
             {"i=-0", 0, std::nullopt, ""},
             {"i=-9223372036854775809", std::nullopt, std::nullopt, "number too small to fit in target type"},
             {"i=9223372036854775808", std::nullopt, std::nullopt, "number too large to fit in target type"},
             {"i=-", std::nullopt, std::nullopt, kDigit},
             {"i=99999999999999999999x", std::nullopt, std::nullopt, kDigit},
             {"u=18446744073709551615", std::nullopt, UINT64_MAX, ""},
             {"u=%2B0", std::nullopt, 0u, ""},
             {"u=18446744073709551616", std::nullopt, std::nullopt, "number too large to fit in target type"},
             {"u=-1", std::nullopt, std::nullopt, kDigit},
             {"u=%2B", std::nullopt, std::nullopt, kDigit},
             {"u=", std::nullopt, std::nullopt, "cannot parse integer from empty string"}}) {
        // Each name is decoded with its own kind; the accessors give nullopt for a name the query
        // lacks, so each case fills only one of the two.
        auto r = ipc::decode_query(c.raw, {{"i", ipc::QueryKind::I64}, {"u", ipc::QueryKind::U64}});
        if (!c.reason.empty()) {
            ASSERT_FALSE(r) << c.raw;
            EXPECT_EQ(r.error(), c.reason) << c.raw;
            continue;
        }
        ASSERT_TRUE(r) << c.raw << ": " << r.error();
        EXPECT_EQ(r->i64("i"), c.i64) << c.raw;
        EXPECT_EQ(r->u64("u"), c.u64) << c.raw;
    }
}

// The handler's exception becomes a fixed 500 JSON body; the headers are scanned for the exception
// text and the header-shaped line it carried, and the failure is only logged.
TEST_F(RouterTest, AFailingHandlerGivesTheErrorBodyAndNoExceptionText) {
    util::log::ScopedCapture cap;
    auto r = get("/test/throw");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"internal server error"})");
    for (const auto& [name, value] : r.headers) {
        EXPECT_EQ(value.find("secret"), std::string::npos) << name;
        EXPECT_NE(name, "X-Injected");
        EXPECT_NE(name, "EXCEPTION_WHAT");
    }
    EXPECT_TRUE(cap->contains("IPC request handler failed"));
}

}  // namespace
}  // namespace dravlin::ipc::testing

// URL rules, errors, the circuit breaker, the DICOM file test and base-URL resolution.

#include <gtest/gtest.h>

#include <fstream>

#include "../test_ports.hpp"
#include "cloud_test_support.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"

using namespace dravlin;
using namespace dravlin::cloud;
using namespace std::chrono_literals;
using dravlin::cloud::testing::make_client;
using dravlin::test_support::FakeHttpServer;
using dravlin::test_support::FakeResponse;

// Each case pins one joining rule. Slashes at the join collapse to one. A path carrying an http or
// https scheme, in any letter case, replaces the base after its surrounding spaces and trailing
// slashes are trimmed. An empty path leaves the base with a single trailing slash. A relative path
// keeps its own trailing slash, and a path that merely starts with the letters "http" is still
// joined under the base.
TEST(CloudUrls, JoinUrl) {
    struct Case {
        const char* base;
        const char* path;
        const char* joined;
    };
    for (const Case& c : {
             Case{"https://h/", "/api/graphql", "https://h/api/graphql"},
             Case{"https://h", "api/dicomweb/", "https://h/api/dicomweb/"},
             Case{"https://h", "  HTTPS://other/x//  ", "HTTPS://other/x"},
             Case{"https://h//", "", "https://h/"},
             Case{"https://h", "http://other/r?sig=1", "http://other/r?sig=1"},
             Case{"https://h/base", "//results/1", "https://h/base/results/1"},
             Case{"https://h", "httpish/path", "https://h/httpish/path"},
         }) {
        EXPECT_EQ(join_url(c.base, c.path), c.joined) << c.base << " + " << c.path;
    }
}

TEST(CloudUrls, NormalizeBaseUrl) {
    struct Case {
        std::string raw;
        std::string url;
        bool scheme_added;
    };
    for (const Case& c : {
             Case{" Host.test/api/ ", "https://Host.test/api", true},
             Case{"HTTP://x//", "HTTP://x", false},
             Case{"https://x", "https://x", false},
             Case{"\u00a0\t ", "https://", true},
             Case{"ftp://x", "https://ftp://x", true},
         }) {
        auto [url, added] = normalize_base_url(c.raw);
        EXPECT_EQ(url, c.url) << c.raw;
        EXPECT_EQ(added, c.scheme_added) << c.raw;
    }
}

// The origin lowercases scheme and host, drops user info, path and query, and adds the default
// port 443 for https when none is given. An empty string means no usable origin: more than one '@'
// in the authority, a non-HTTP scheme, or no scheme at all. Bracketed IPv6 hosts keep their
// brackets.
TEST(CloudUrls, Origin) {
    struct Case {
        const char* url;
        const char* origin;
    };
    for (const Case& c : {
             Case{"https://Cloud.Example/api", "https://cloud.example:443"},
             Case{"https://cloud.example:443/x", "https://cloud.example:443"},
             Case{"HTTP://127.0.0.1:8080?q", "http://127.0.0.1:8080"},
             Case{"https://user:pw@cloud.example/x", "https://cloud.example:443"},
             Case{"https://user:pw@evil.example@cloud.example/x", ""},
             Case{"https://[::1]:9/x", "https://[::1]:9"},
             Case{"file:///etc/passwd", ""},
             Case{"relative/path", ""},
         }) {
        EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
    }
}

TEST(CloudError, DisplayDebugAndTransient) {
    using Kind = http::TransportError::Kind;
    struct Case {
        CloudError error;
        const char* display;
        const char* debug;
        bool transient;
    };
    // Only a 5xx server error and Connect or Timeout transport failures count as transient here.
    // Send and Aborted failures, client errors, partial uploads, an open breaker and local errors
    // are final.
    const Case cases[] = {
        {CloudError::server_error(503), "Server error after retries: status 503", "ServerError(503)", true},
        {CloudError::client_error(401, "nope"), "Client error: status 401 — nope",
         "ClientError { status: 401, body: \"nope\" }", false},
        {CloudError::http({Kind::Connect, "refused"}), "HTTP error: refused", "Http(refused)", true},
        {CloudError::http({Kind::Timeout, "slow"}), "HTTP error: slow", "Http(slow)", true},
        {CloudError::http({Kind::Send, "reset"}), "HTTP error: reset", "Http(reset)", false},
        {CloudError::http({Kind::Aborted, "stop"}), "HTTP error: stop", "Http(stop)", false},
        {CloudError::too_many_errors(4, 7), "Upload partially failed: 4/7 files had errors",
         "TooManyErrors { errors_count: 4, total_count: 7 }", false},
        {CloudError::circuit_breaker_open(), "Circuit breaker open — too many consecutive failures, cooling down",
         "CircuitBreakerOpen", false},
        {CloudError::auth(AuthError(AuthError::Kind::NoRefreshToken)),
         "Authentication error: Token expired and no refresh token available",
         "Auth(Token expired and no refresh token available)", false},
        {CloudError::unexpected("x"), "Unexpected response: x", "UnexpectedResponse(\"x\")", false},
        {CloudError::upload_failed("y"), "Upload failed: y", "UploadFailed(\"y\")", false},
        {CloudError::file_changed("/in/a.dcm"), "Upload failed: /in/a.dcm changed after it was read; not sent",
         "FileChanged(\"/in/a.dcm\")", false},
        {CloudError::io(util::IoError::from_errno(2)), "IO error: No such file or directory (os error 2)",
         "Io(No such file or directory (os error 2))", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.is_transient(), c.transient) << c.display;
    }
}

// A stop is its own kind, so callers can tell it from a failure, and still shows as the HTTP error
// it always was.
TEST(CloudError, AStopIsInterruptedAndShowsAsAnHttpError) {
    using Kind = http::TransportError::Kind;
    // A transport error of kind Aborted is reclassified by the error type itself: its kind reports
    // Interrupted, while display and debug text stay those of an HTTP error.
    const CloudError aborted = CloudError::http({Kind::Aborted, "request aborted for url (u): Callback aborted"});
    // An explicit interruption has no HTTP cause, yet it is rendered with the same "HTTP error"
    // and Http(...) wording, so logs look alike for both kinds of stop.
    const CloudError pause = CloudError::interrupted("upload cancelled");
    EXPECT_EQ(aborted.display(), "HTTP error: request aborted for url (u): Callback aborted");
    EXPECT_EQ(aborted.debug(), "Http(request aborted for url (u): Callback aborted)");
    EXPECT_EQ(pause.display(), "HTTP error: upload cancelled");
    EXPECT_EQ(pause.debug(), "Http(upload cancelled)");
    for (const CloudError& stop : {aborted, pause}) {
        EXPECT_TRUE(stop.is_interrupted()) << stop.display();
        EXPECT_EQ(stop.kind(), CloudError::Kind::Interrupted);
        // Interruptions are never transient, so a retry loop that checks is_transient will not
        // retry a stop.
        EXPECT_FALSE(stop.is_transient());
    }
    // Each remaining transport kind keeps the plain Http kind, so Aborted is the only transport
    // kind treated as a stop.
    for (Kind other : {Kind::Connect, Kind::Timeout, Kind::Send, Kind::Receive, Kind::InvalidUrl, Kind::Io,
                       Kind::TooLarge, Kind::Other}) {
        const CloudError failure = CloudError::http({other, "x"});
        EXPECT_FALSE(failure.is_interrupted()) << failure.display();
        EXPECT_EQ(failure.kind(), CloudError::Kind::Http);
    }
    EXPECT_FALSE(CloudError::server_error(503).is_interrupted());
}

TEST(CircuitBreaker, OpensOnFifthFailureAndReopensAfterCooldown) {
    util::log::ScopedCapture logs;
    runtime::ManualClock clock;
    CircuitBreaker breaker(clock.source());
    // Four consecutive failures stay below the threshold: check still succeeds and no warning is
    // logged.
    for (int i = 0; i < 4; ++i) breaker.record_failure();
    EXPECT_TRUE(breaker.check().has_value());
    EXPECT_EQ(logs->count("Circuit breaker opened"), 0u);

    // The fifth failure opens the breaker. The warning records the count of 5 and a 600-second
    // cooldown.
    breaker.record_failure();
    auto refused = breaker.check();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), CloudError::Kind::CircuitBreakerOpen);
    auto opened = logs->entries().back();
    EXPECT_EQ(opened.message, "Circuit breaker opened");
    EXPECT_EQ(opened.level, util::log::Level::Warn);
    EXPECT_EQ(opened.field("consecutive_failures"), "5");
    EXPECT_EQ(opened.field("cooldown_secs"), "600");

    // Refusal lasts the full cooldown. At 599 s check still fails, and at exactly 600 s it passes.
    clock.advance(599s);
    EXPECT_FALSE(breaker.check().has_value());
    clock.advance(1s);
    EXPECT_TRUE(breaker.check().has_value());  // the count stays above four
    // Passing after the cooldown does not clear the count. One more failure takes it to 6, over
    // the threshold, so the breaker reopens at once and logs again.
    breaker.record_failure();
    EXPECT_FALSE(breaker.check().has_value());
    EXPECT_EQ(logs->entries().back().field("consecutive_failures"), "6");

    // Only a success resets the count to zero. After that, four failures are again not enough to
    // open it.
    breaker.record_success();
    EXPECT_EQ(breaker.consecutive_failures(), 0u);
    EXPECT_TRUE(breaker.check().has_value());
    for (int i = 0; i < 4; ++i) breaker.record_failure();
    EXPECT_TRUE(breaker.check().has_value());
}

TEST(CloudBaseUrl, SchemeFromConfigurationIsUsedWithoutProbing) {
    FakeHttpServer cloud;
    // The base already names a scheme, so no probe is sent: the fake server sees zero requests.
    // Trailing slashes are trimmed. A DICOMweb setting that is only blank falls back to the base
    // plus "/api/dicomweb".
    auto client = make_client(config::CloudConfig{cloud.base_url() + "//", "/upload", std::string("   ")});
    EXPECT_EQ(client->base_url(), cloud.base_url());
    EXPECT_EQ(client->dicomweb_base_url(), cloud.base_url() + "/api/dicomweb");
    EXPECT_EQ(cloud.request_count(), 0u);

    // An absolute DICOMweb URL is used on its own, minus its trailing slash. A relative one is
    // joined under the base and keeps its slash, matching join_url.
    auto absolute = make_client(config::CloudConfig{cloud.base_url(), "/upload", std::string("https://h2/wado/")});
    EXPECT_EQ(absolute->dicomweb_base_url(), "https://h2/wado");
    auto relative = make_client(config::CloudConfig{cloud.base_url(), "/upload", std::string("wado/")});
    EXPECT_EQ(relative->dicomweb_base_url(), cloud.base_url() + "/wado/");
}

TEST(CloudBaseUrl, SchemelessBaseNeverFallsBackToPlainHttp) {
    util::log::ScopedCapture logs;
    // Only plain http answers here: the https probe fails its handshake.
    FakeHttpServer plain;
    const std::string host = "127.0.0.1:" + std::to_string(plain.port());
    // With no scheme the client probes https only. The plain server cannot complete a TLS
    // handshake, so the probe fails, but the base stays https with one warning and is never
    // downgraded to http.
    auto client = make_client(config::CloudConfig{" " + host + "/ ", "/upload", std::nullopt});
    EXPECT_EQ(client->base_url(), "https://" + host);
    EXPECT_EQ(logs->count("https unreachable for scheme-less base URL — not falling back to http; write http:// in "
                          "cloud.api_base_url to use plain http"),
              1u);
    // The fake server logs no request, so the failed handshake is not counted and nothing reaches
    // it over plain http.
    EXPECT_EQ(plain.request_count(), 0u);
    // Resolved once: no second probe, no second warning.
    EXPECT_EQ(client->base_url(), "https://" + host);
    EXPECT_EQ(logs->count("https unreachable for scheme-less base URL — not falling back to http; write http:// in "
                          "cloud.api_base_url to use plain http"),
              1u);
}

TEST(CloudBaseUrl, ProbeCountsAnyHttpAnswer) {
    FakeHttpServer server;
    server.route("GET", "/missing", FakeResponse::text(404, ""));
    server.route("GET", "/broken", FakeResponse::text(500, ""));
    auto client = make_client(config::CloudConfig{server.base_url(), "/upload", std::nullopt});
    // Reachability means any HTTP answer came back, so 404 and 500 both count as reachable.
    EXPECT_TRUE(client->probe_reachable(server.url("/missing")));
    EXPECT_TRUE(client->probe_reachable(server.url("/broken")));
    // Every probe is a HEAD request and carries no Authorization header.
    for (const auto& r : server.journal()) {
        EXPECT_EQ(r.method, "HEAD");
        EXPECT_FALSE(r.header("Authorization").has_value());
    }
    const uint16_t closed = test_support::free_port();
    // A refused connection and a string that does not parse as a URL both return false instead of
    // raising an error.
    EXPECT_FALSE(client->probe_reachable("http://127.0.0.1:" + std::to_string(closed) + "/"));
    EXPECT_FALSE(client->probe_reachable("not a url"));
}

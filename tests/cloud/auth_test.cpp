// The sign-in manager against the fake sign-on server on loopback, with a store in a temp dir
// and the refresh and device-flow periods scaled down.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "dravlin/cloud/auth.hpp"
#include "dravlin/runtime/running_work.hpp"
#include "dravlin/util/log.hpp"
#include "eventually.hpp"
#include "fake_http_server.hpp"
#include "store_fixture.hpp"

namespace dravlin::cloud {
namespace {

using namespace std::chrono_literals;
using test_support::FakeHttpServer;
using test_support::FakeResponse;
using test_support::RecordedRequest;
using util::log::Level;

// Endpoint paths the manager builds under the base URL and the realm "dravlin" that make()
// configures; tests route or script fake replies on them by method and path.
constexpr const char* kTokenPath = "/realms/dravlin/protocol/openid-connect/token";
constexpr const char* kDevicePath = "/realms/dravlin/protocol/openid-connect/auth/device";
constexpr const char* kRevokePath = "/realms/dravlin/protocol/openid-connect/revoke";
// Distinctive secrets: none of them may ever show up in a log record.
constexpr const char* kStoredRefresh = "SECRET-REFRESH-0";
constexpr const char* kNewAccess = "SECRET-ACCESS-1";
constexpr const char* kNewRefresh = "SECRET-REFRESH-1";
constexpr const char* kDeviceCode = "SECRET-DEVICE-CODE";

// Builds a token-endpoint body by plain concatenation, so values must not contain quotes or
// backslashes. token_reply("a", std::nullopt, 30) gives
// {"access_token":"a","expires_in":30,"token_type":"Bearer","scope":"openid offline_access"}, with
// no refresh_token key.
std::string token_reply(const std::string& access, std::optional<std::string> refresh, uint64_t expires_in) {
    std::string out = R"({"access_token":")" + access + R"(","expires_in":)" + std::to_string(expires_in);
    if (refresh) out += R"(,"refresh_token":")" + *refresh + "\"";
    return out + R"(,"token_type":"Bearer","scope":"openid offline_access"})";
}

// A status 400 JSON body carrying only an error code, the shape the tests use for invalid_grant,
// authorization_pending, slow_down, expired_token and the rest.
FakeResponse oauth_error(const std::string& code) { return FakeResponse::json(400, R"({"error":")" + code + "\"}"); }

// Device-authorization reply with a fixed user code that the tests check later; a missing interval
// leaves the key out, which the polling tests expect to mean 5.
std::string device_reply(uint64_t expires_in, std::optional<uint64_t> interval) {
    std::string out = std::string(R"({"device_code":")") + kDeviceCode +
                      R"(","user_code":"WDJB-MJHT","verification_uri":"https://sso/device","expires_in":)" +
                      std::to_string(expires_in);
    if (interval) out += R"(,"interval":)" + std::to_string(*interval);
    return out + "}";
}

// Keeps the order of the pairs, so a comparison also checks the order in which form fields were
// sent.
std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> out;
    for (const auto& p : pairs) out.push_back(p.first);
    return out;
}

// Every record, message and fields, free of the given secrets.
void expect_no_secrets(util::log::CaptureSink& sink, std::initializer_list<const char*> secrets) {
    // Each record is searched as one string, its message followed by the debug form of every field
    // value, so a secret inside any field is caught as a substring.
    for (const auto& e : sink.entries()) {
        std::string all = e.message;
        for (const auto& f : e.fields) all += " " + f.value.debug_form();
        for (const char* s : secrets) EXPECT_EQ(all.find(s), std::string::npos) << "secret in log: " << all;
    }
}

// Members are built in declaration order, so files exists before store is taken from it; the
// temp-dir store, the log capture and the stop token are fresh for each test.
struct AuthFixture : ::testing::Test {
    FakeHttpServer sso;
    testing::StoreFixture files;
    std::shared_ptr<SecureStore> store = files.store();
    runtime::CancellationToken stop;
    util::log::ScopedCapture logs;
    std::chrono::nanoseconds unit = 1s;
    // Read by make() when the manager is built, so a test that changes it must do so before
    // calling make.
    std::chrono::nanoseconds refresh_threshold = 60s;

    // The device flow's time when a test reads it: a clock that moves only when the flow sleeps,
    // straight to the time it asked for, so the waits are exact on any machine.
    struct DeviceTime {
        // Moved only by the sleep hook set up in make(), under mu.
        runtime::ManualClock clock;
        std::mutex mu;
        std::vector<std::chrono::nanoseconds> slept;  // the waits asked for, in order
    };
    // Null unless a test sets it before make(); make() reads it once, so only managers built
    // afterwards use the manual clock.
    std::shared_ptr<DeviceTime> device_time;

    // The destructor body runs before any member is destroyed, so background refresh tasks and
    // pollings see the stop while the fake server and the store still exist.
    ~AuthFixture() override { stop.cancel(); }

    // An empty keycloak_url means the fake server. device_second is the length of one second of
    // the device flow's intervals, and http_timeout bounds each request.
    std::shared_ptr<AuthManager> make(std::string keycloak_url = {}, std::chrono::nanoseconds device_second = 40ms,
                                      std::chrono::milliseconds http_timeout = 10s) {
        AuthOptions o;
        o.store = store;
        o.http_timeout = http_timeout;
        // A short check period, so automatic-refresh tests see a check within milliseconds.
        o.refresh_check_interval = 20ms;
        o.refresh_threshold = refresh_threshold;
        o.device_flow_second = device_second;
        // Without device_time neither the clock nor the sleep option is set.
        if (auto t = device_time) {
            o.device_flow_clock = t->clock.source();
            // The lambda holds its own shared_ptr to DeviceTime, so it stays valid when a test
            // replaces device_time for the next manager. It records the wait as until minus now,
            // jumps the clock to until and reports whether stop was cancelled.
            o.device_flow_sleep = [t](runtime::TimePoint until, const runtime::CancellationToken& stop) {
                std::lock_guard lk(t->mu);
                t->slept.push_back(until - t->clock.now());
                t->clock.set(until);
                return stop.is_cancelled();
            };
        }
        o.stop = stop;
        // AuthConfig gets the base URL, the realm and the client id; the client id appears in
        // every form the tests check.
        return std::make_shared<AuthManager>(
            config::AuthConfig{keycloak_url.empty() ? sso.base_url() : keycloak_url, "dravlin", "dravlin-desktop"},
            std::move(o));
    }

    // Writes a token straight through the store, before the manager exists, then clears the log so
    // the store's own lines do not count; an expires_at_unix of 1 is long past.
    void seed(const std::string& access, std::optional<std::string> refresh, uint64_t expires_at_unix) {
        ASSERT_TRUE(store->save_token(TokenData{access, std::move(refresh), expires_at_unix, std::nullopt}));
        logs->clear();
    }

    std::optional<TokenData> stored() {
        auto text = store->load_token();
        // A failed load, an empty store and text that does not parse all come back as nullopt.
        if (!text || !*text) return std::nullopt;
        auto token = parse_token_data(**text);
        return token ? std::optional(*token) : std::nullopt;
    }

    // A held token obtained from the server, with its deadline.
    void sign_in(AuthManager& auth, uint64_t expires_in, std::optional<std::string> refresh = kNewRefresh) {
        // One scripted success answers the single grant sent with the placeholder refresh token
        // "bootstrap"; the journal and the log are then cleared so a test counts only its own
        // requests and lines.
        sso.script("POST", kTokenPath,
                   {FakeResponse::json(200, token_reply(kNewAccess, std::move(refresh), expires_in))});
        ASSERT_TRUE(auth.refresh_access_token("bootstrap"));
        sso.clear_journal();
        logs->clear();
    }
};

// The task logs after it has published; wait for the line itself.
bool wait_for_log(util::log::CaptureSink& sink, std::string_view message) {
    // The 60 s limit is reached only when the line never comes, and the test then fails on the
    // false result.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!sink.contains(message)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool wait_for_state(runtime::WatchReceiver<AuthState>& rx, AuthState want, std::chrono::seconds limit = 60s) {
    const auto deadline = runtime::SteadyClock::now() + limit;
    for (;;) {
        // borrow_and_update marks the current value seen, so the wait below returns only on a
        // newer publication; states passed on the way, such as AUTH_REQUIRED before AUTHENTICATED,
        // are skipped over.
        if (rx.borrow_and_update() == want) return true;
        // On timeout the value is checked one last time.
        if (rx.changed_until(deadline) == runtime::WatchResult::TimedOut) return rx.borrow() == want;
    }
}

// --- start-up and the refresh grant --------------------------------------------------------------

TEST_F(AuthFixture, ValidStoredTokenIsAdoptedWithoutARequest) {
    // Valid for an hour, so adopting it needs no request.
    seed("stored-access", kStoredRefresh, unix_now_secs() + 3600);
    auto auth = make();
    EXPECT_EQ(auth->device_flow_status(), DeviceFlowStatus::Idle);
    // Nothing is adopted at construction; the stored token is taken up when an access token is
    // first asked for.
    EXPECT_FALSE(auth->is_authenticated());
    auto token = auth->get_access_token();
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, "stored-access");
    EXPECT_EQ(sso.request_count(), 0u);
    EXPECT_EQ(auth->state(), AuthState::Authenticated);
    EXPECT_TRUE(logs->contains("adopted persisted token from secure store — auth state set to AUTHENTICATED"));
    auto held = auth->current_token();
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->deadline);  // expires by the wall clock
    EXPECT_TRUE(auth->is_authenticated());
    // A receiver handed out afterwards still sees the publication as new.
    auto rx = auth->subscribe_state();
    EXPECT_TRUE(rx.has_changed());
    // The held token is now served from memory.
    EXPECT_EQ(*auth->get_access_token(), "stored-access");
    // Two calls, one read of the store: the second was answered from memory.
    EXPECT_EQ(logs->count("token loaded from secure store"), 1u);
    expect_no_secrets(logs.sink(), {kStoredRefresh});
}

TEST_F(AuthFixture, ExpiredStoredTokenIsRefreshedStoredThenHeld) {
    // An expiry of 1 has long passed, so the first request has to refresh.
    seed("old-access", kStoredRefresh, 1);
    sso.route("POST", kTokenPath, FakeResponse::json(200, token_reply(kNewAccess, kNewRefresh, 3600)));
    auto auth = make();
    const uint64_t before = unix_now_secs();
    const auto steady_before = std::chrono::steady_clock::now();
    auto token = auth->get_access_token();
    ASSERT_TRUE(token) << token.error().display();
    EXPECT_EQ(*token, kNewAccess);

    auto requests = sso.requests("POST", kTokenPath);
    ASSERT_EQ(requests.size(), 1u);
    // Exactly three fields in this order, and, below, no Authorization header: the client
    // identifies itself by client_id alone.
    EXPECT_EQ(names_of(requests[0].form), (std::vector<std::string>{"grant_type", "client_id", "refresh_token"}));
    EXPECT_EQ(requests[0].form_field("grant_type"), "refresh_token");
    EXPECT_EQ(requests[0].form_field("client_id"), "dravlin-desktop");
    EXPECT_EQ(requests[0].form_field("refresh_token"), kStoredRefresh);
    EXPECT_FALSE(requests[0].header("Authorization"));

    // expires_in 3600 is held as 3570 s, by the monotonic and by the wall clock.
    auto held = auth->current_token();
    ASSERT_TRUE(held && held->deadline);
    // Lower bounds use times taken before the call and upper bounds times taken after it, so the
    // checks hold however long the call takes.
    EXPECT_GE(*held->deadline, steady_before + 3570s);
    EXPECT_LE(*held->deadline, std::chrono::steady_clock::now() + 3570s);
    EXPECT_GE(held->expires_at_unix, before + 3570);
    EXPECT_LE(held->expires_at_unix, unix_now_secs() + 3570);
    auto on_disk = stored();
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->access_token, kNewAccess);
    EXPECT_EQ(on_disk->refresh_token, kNewRefresh);
    // The stored copy and the held token share the same wall-clock expiry.
    EXPECT_EQ(on_disk->expires_at_unix, held->expires_at_unix);
    EXPECT_EQ(auth->state(), AuthState::Authenticated);
    EXPECT_TRUE(logs->contains("attempting token refresh"));
    EXPECT_TRUE(logs->contains("token refreshed successfully"));
    expect_no_secrets(logs.sink(), {kStoredRefresh, kNewAccess, kNewRefresh});
}

TEST_F(AuthFixture, NothingStoredFailsWithoutARequest) {
    auto auth = make();
    auto token = auth->get_access_token();
    ASSERT_FALSE(token);
    // Nothing stored and nothing held reads as a missing refresh token, and the state stays
    // Initial.
    EXPECT_EQ(token.error().display(), "Token expired and no refresh token available");
    EXPECT_EQ(sso.request_count(), 0u);
    EXPECT_EQ(auth->state(), AuthState::Initial);
}

TEST_F(AuthFixture, RejectedStoredRefreshWarnsAndLeavesTheStateAlone) {
    seed("old-access", kStoredRefresh, 1);
    sso.route("POST", kTokenPath, oauth_error("invalid_client"));
    auto auth = make();
    auto token = auth->get_access_token();
    ASSERT_FALSE(token);
    // A rejection of the stored refresh token other than invalid_grant reaches the caller as
    // NoRefreshToken; the status and body appear only in the warning.
    EXPECT_EQ(token.error().kind(), AuthError::Kind::NoRefreshToken);
    EXPECT_TRUE(logs->contains(
        R"(token refresh from stored token failed: Token refresh failed: status 400 Bad Request: {"error":"invalid_client"})"));
    EXPECT_EQ(auth->state(), AuthState::Initial);
    EXPECT_TRUE(stored());  // only invalid_grant discards
}

TEST_F(AuthFixture, RefreshFailuresCarryStatusAndBody) {
    // Each case scripts one reply to a direct refresh call and gives the kind and the full text
    // expected. Reason phrases come from the status code (599 has none), the invalid byte E9 in a
    // body shows as U+FFFD, undecodable 200 replies are HTTP errors, and a 1 MiB body is cut to
    // its first 4096 bytes with a note.
    struct Case {
        FakeResponse reply;
        AuthError::Kind kind;
        std::string text;
    } cases[] = {
        {FakeResponse::text(400, ""), AuthError::Kind::RefreshFailed, "Token refresh failed: status 400 Bad Request: "},
        {FakeResponse::text(599, "busy"), AuthError::Kind::RefreshFailed,
         "Token refresh failed: status 599 <unknown status code>: busy"},
        {FakeResponse::text(503, "Jos\xe9"), AuthError::Kind::RefreshFailed,
         "Token refresh failed: status 503 Service Unavailable: Jos\xef\xbf\xbd"},
        {FakeResponse::json(200, "<html>"), AuthError::Kind::Http,
         "HTTP error during auth: error decoding response body: expected value at line 1 column 1"},
        {FakeResponse::json(200, R"({"access_token":"a"})"), AuthError::Kind::Http,
         "HTTP error during auth: error decoding response body: missing field `expires_in` at line 1 column 19"},
        // A long body is quoted in part, saying so.
        {FakeResponse::text(502, std::string(1 << 20, 'z')), AuthError::Kind::RefreshFailed,
         "Token refresh failed: status 502 Bad Gateway: " + std::string(4096, 'z') +
             "… [cut: 4096 of 1048576 bytes shown]"},
    };
    auto auth = make();
    sign_in(*auth, 3600);
    auto rx = auth->subscribe_state();
    // Marked seen after sign-in, so has_changed below reflects only what the failing calls
    // publish.
    rx.mark_seen();
    for (auto& c : cases) {
        sso.script("POST", kTokenPath, {c.reply});
        auto r = auth->refresh_access_token(kNewRefresh);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind) << c.text;
        EXPECT_EQ(r.error().display(), c.text);
    }
    // Nothing was replaced or published, and no failure was logged here.
    EXPECT_EQ(auth->current_token()->access_token, kNewAccess);
    EXPECT_EQ(stored()->access_token, kNewAccess);
    EXPECT_FALSE(rx.has_changed());
    // Levels are ordered, so every record has to be below Warn: a direct refresh reports its
    // failure to the caller alone.
    for (const auto& e : logs->entries()) EXPECT_LT(e.level, Level::Warn) << e.message;
}

TEST_F(AuthFixture, TransportFailuresAreHttpErrorsAndAHungServerTimesOut) {
    // The test expects port 1 on loopback to refuse the connection, which has to come back as an
    // HTTP error.
    auto refused = make("http://127.0.0.1:1");
    auto r = refused->refresh_access_token("r");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AuthError::Kind::Http);
    EXPECT_TRUE(r.error().display().starts_with("HTTP error during auth: ")) << r.error().display();

    sso.route("POST", kTokenPath, FakeResponse::hung());
    // A 300 ms HTTP timeout against a route that never answers.
    auto hung = make({}, 40ms, 300ms);
    const auto started = std::chrono::steady_clock::now();
    auto timed_out = hung->refresh_access_token("r");
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind(), AuthError::Kind::Http);
    EXPECT_NE(timed_out.error().display().find("timed out"), std::string::npos) << timed_out.error().display();
    // Well before the five minutes of the HTTP client's own limit: it was the sign-on's timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    // Lets the hung exchange finish before the fixture tears the fake server down.
    sso.release_hangs();
}

TEST_F(AuthFixture, StoreRefusalKeepsTheOldToken) {
    auto auth = make();
    sign_in(*auth, 3600);
    // A directory where the file should be: the rename cannot replace it.
    fs::remove(files.token_file);
    fs::create_directories(files.token_file);
    sso.script("POST", kTokenPath, {FakeResponse::json(200, token_reply("other", "r2", 3600))});
    auto r = auth->refresh_access_token(kNewRefresh);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AuthError::Kind::Store);
    EXPECT_TRUE(r.error().display().starts_with("Secure store error: IO error: ")) << r.error().display();
    // The failed save leaves the previously held token in memory.
    EXPECT_EQ(auth->current_token()->access_token, kNewAccess);
}

TEST_F(AuthFixture, ShortLifetimesAndMissingRefreshTokens) {
    auto auth = make();
    // 30 s or less: expired from the moment it is stored, yet the call that got it returns it.
    sso.script("POST", kTokenPath, {FakeResponse::json(200, token_reply("short", std::nullopt, 30))});
    auto first = auth->refresh_access_token("r");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "short");
    // Held but already stale, since the 30 s lifetime is used up by the margin, so the manager
    // does not count as authenticated.
    EXPECT_FALSE(auth->is_authenticated());
    auto held = auth->current_token();
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->refresh_token);  // the one used before is not carried over
    EXPECT_EQ(stored()->refresh_token, std::nullopt);
    // Expired, no refresh token in memory or in the store: the next call cannot renew it.
    sso.clear_journal();
    auto next = auth->get_access_token();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().kind(), AuthError::Kind::NoRefreshToken);
    EXPECT_EQ(sso.request_count(), 0u);
}

TEST_F(AuthFixture, HeldTokenPastItsDeadlineTriesTheStoredThenTheHeldRefreshToken) {
    auto auth = make();
    sign_in(*auth, 10, "held-refresh");  // deadline at once
    // The store now holds a different, already expired token whose refresh token is tried first;
    // the held refresh token is the fallback.
    ASSERT_TRUE(store->save_token(TokenData{"a", "stored-refresh", 1, std::nullopt}));
    // Two scripted failures; the error returned is the second, from the held token's attempt.
    sso.script("POST", kTokenPath, {FakeResponse::text(500, ""), FakeResponse::text(502, "")});
    auto r = auth->get_access_token();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Token refresh failed: status 502 Bad Gateway: ");
    auto requests = sso.requests("POST", kTokenPath);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].form_field("refresh_token"), "stored-refresh");
    EXPECT_EQ(requests[1].form_field("refresh_token"), "held-refresh");
}

TEST_F(AuthFixture, ForceRefreshSendsOneGrantEvenWhileTheStoredCopyIsValid) {
    auto auth = make();
    sign_in(*auth, 3600);
    sso.script("POST", kTokenPath, {FakeResponse::json(200, token_reply("forced", kNewRefresh, 3600))});
    // Sent although the held token has about an hour left; the held refresh token is used.
    auto r = auth->force_refresh();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "forced");
    ASSERT_EQ(sso.request_count(), 1u);
    EXPECT_EQ(sso.journal()[0].form_field("refresh_token"), kNewRefresh);
}

TEST_F(AuthFixture, KeycloakUrlIsUsedExactlyAsConfigured) {
    // A base URL ending in '/' is joined as it is, giving a path that starts with two slashes, and
    // the route is registered for that path.
    sso.route("POST", std::string("/") + kTokenPath, FakeResponse::json(200, token_reply("slash", "r", 3600)));
    auto auth = make(sso.base_url() + "/");
    auto r = auth->refresh_access_token("r");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(sso.journal().at(0).target, std::string("/") + kTokenPath);
}

TEST_F(AuthFixture, InvalidGrantDiscardsTheRefreshTokenEverywhere) {
    seed("old-access", kStoredRefresh, 1);
    sso.route("POST", kTokenPath, oauth_error("invalid_grant"));
    auto auth = make();
    auto r = auth->get_access_token();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AuthError::Kind::NoRefreshToken);
    // invalid_grant deletes the token file itself and sets the state and device-flow status so
    // that a new sign-in is asked for.
    EXPECT_FALSE(fs::exists(files.token_file));
    EXPECT_EQ(auth->state(), AuthState::AuthRequired);
    EXPECT_EQ(auth->device_flow_status(), DeviceFlowStatus::Expired);
    EXPECT_TRUE(logs->contains(
        "refresh token rejected by the sign-on server (invalid_grant) — discarded; sign in again to resume uploads"));
    // The grant that cannot succeed is not repeated.
    EXPECT_FALSE(auth->get_access_token());
    EXPECT_EQ(sso.request_count(), 1u);

    // The same for a held token.
    sign_in(*auth, 10);
    // The invalid_grant route is still in place, so the forced refresh of the newly held token is
    // rejected the same way, and the token is dropped from memory and store.
    EXPECT_FALSE(auth->force_refresh());
    EXPECT_FALSE(auth->current_token());
    EXPECT_FALSE(stored());
    EXPECT_EQ(auth->state(), AuthState::AuthRequired);
    expect_no_secrets(logs.sink(), {kStoredRefresh, kNewRefresh});
}

TEST_F(AuthFixture, MarkAuthRequiredWithNothingHeld) {
    auto auth = make();
    // Nothing held: the transition still happens and is logged.
    auth->mark_auth_required();
    EXPECT_EQ(auth->device_flow_status(), DeviceFlowStatus::Expired);
    EXPECT_EQ(auth->state(), AuthState::AuthRequired);
    EXPECT_TRUE(
        logs->contains("Auth state transitioned to AUTH_REQUIRED — uploads will be paused until re-authentication"));
}

// --- automatic refresh ---------------------------------------------------------------------------

TEST_F(AuthFixture, AutoRefreshGivesUpAfterFiveFailuresButSignsBackInWhenTheServerReturns) {
    auto auth = make();
    sign_in(*auth, 60);  // 30 s left: due at the first check
    auto rx = auth->subscribe_state();
    // Five failures of both kinds, then the server answers again.
    sso.script("POST", kTokenPath,
               {FakeResponse::text(503, "down"), FakeResponse::json(200, "not json"), FakeResponse::text(500, ""),
                FakeResponse::text(503, ""), FakeResponse::text(503, "down"), FakeResponse::text(503, "still down")});
    // Scripted replies are used first, in order; once they run out this route answers, which ends
    // the outage.
    sso.route("POST", kTokenPath, FakeResponse::json(200, token_reply("after-outage", kNewRefresh, 3600)));
    // The task checks every 20 ms, as set in make, and runs until stop is cancelled.
    auto task = AuthManager::spawn_auto_refresh(auth);

    // The same receiver sees AUTH_REQUIRED after the fifth failure, then AUTHENTICATED once a
    // grant succeeds.
    ASSERT_TRUE(wait_for_state(rx, AuthState::AuthRequired));
    EXPECT_EQ(auth->device_flow_status(), DeviceFlowStatus::Expired);
    ASSERT_TRUE(wait_for_state(rx, AuthState::Authenticated));
    ASSERT_TRUE(wait_for_log(logs.sink(), "auto-refresh: token refreshed successfully"));
    EXPECT_EQ(auth->current_token()->access_token, "after-outage");
    EXPECT_EQ(stored()->access_token, "after-outage");

    auto entries = logs->entries();
    std::vector<std::string> warns;
    std::optional<util::log::CaptureSink::Entry> fifth;
    for (const auto& e : entries) {
        if (e.level == Level::Warn) warns.push_back(e.message);
        // The warning for the fifth failure carries the count and the limit as fields.
        if (e.field("consecutive_failures") == "5") fifth = e;
    }
    // warns[0] to warns[4] are the five failures, [5] the giving up and [6] the state change.
    ASSERT_GE(warns.size(), 7u);
    EXPECT_EQ(warns[0], "auto-refresh: refresh rejected");
    EXPECT_EQ(
        warns[1],
        "auto-refresh failed: HTTP error during auth: error decoding response body: expected ident at line 1 column 2");
    EXPECT_EQ(warns[5], "auto-refresh: too many consecutive failures — transitioning to AUTH_REQUIRED");
    EXPECT_EQ(warns[6], "Auth state transitioned to AUTH_REQUIRED — uploads will be paused until re-authentication");
    ASSERT_TRUE(fifth);
    EXPECT_EQ(fifth->field("max"), "5");
    // Every attempt used the refresh token that was held when the outage began.
    for (const auto& r : sso.requests("POST", kTokenPath)) EXPECT_EQ(r.form_field("refresh_token"), kNewRefresh);
    expect_no_secrets(logs.sink(), {kNewRefresh, kNewAccess});

    // The task ends on stop; join_until bounds the wait.
    stop.cancel();
    EXPECT_EQ(task.join_until(runtime::SteadyClock::now() + 60s).status, runtime::JoinStatus::Finished);
}

// A key ring whose next store throws, once: a fault no reply or file should ever cause.
class KeyRingThrowingOnce : public testing::MemoryKeyRing {
public:
    void arm() { armed_ = true; }
    // exchange(false) disarms and reads in one step, so exactly one call throws after arm() even
    // with calls from several threads; later calls store normally.
    util::Result<void, std::string> set(std::string_view v) override {
        if (armed_.exchange(false)) throw std::runtime_error("key ring fault");
        return MemoryKeyRing::set(v);
    }

private:
    std::atomic<bool> armed_{false};
};

TEST_F(AuthFixture, AutoRefreshLogsAnExceptionInACheckAndGoesOnUntilStopped) {
    auto ring = std::make_shared<KeyRingThrowingOnce>();
    // The fixture's store is rebuilt on the throwing ring before make(), so the manager saves
    // through it.
    files.ring = ring;
    store = files.store();
    auto auth = make();
    sign_in(*auth, 60);  // due at the first check
    // Armed after sign_in, so the sign-in's own save succeeds and the task's first save throws.
    ring->arm();
    sso.route("POST", kTokenPath, FakeResponse::json(200, token_reply("renewed", kNewRefresh, 3600)));
    auto task = AuthManager::spawn_auto_refresh(auth);

    ASSERT_TRUE(wait_for_log(logs.sink(), "auto-refresh: token refreshed successfully"));
    EXPECT_EQ(auth->current_token()->access_token, "renewed");
    EXPECT_EQ(stored()->access_token, "renewed");
    // Two grants: the first, whose save threw, and the retry at a later check.
    EXPECT_EQ(sso.requests("POST", kTokenPath).size(), 2u);
    const auto failures = logs->entries();
    const auto failure = std::find_if(failures.begin(), failures.end(), [](const auto& e) {
        return e.message == "Unexpected error in a task cycle; the task goes on";
    });
    ASSERT_NE(failure, failures.end());
    EXPECT_EQ(failure->level, Level::Error);
    // The exception is caught at the task's cycle and logged as an error naming the task and the
    // message, and the task goes on.
    EXPECT_EQ(failure->field("task"), "auth-refresh");
    EXPECT_EQ(failure->field("error"), "key ring fault");

    stop.cancel();
    EXPECT_EQ(task.join_until(runtime::SteadyClock::now() + 60s).status, runtime::JoinStatus::Finished);
}

TEST_F(AuthFixture, NewSignInAfterAnOutageCountsItsOwnFailures) {
    refresh_threshold = 500ms;  // a token with 1 s to live is due half a second after it came
    auto auth = make();
    // 30 s less the 30 s margin leaves nothing, so the token is due at the first check.
    sign_in(*auth, 30);  // due at once
    auto rx = auth->subscribe_state();
    constexpr const char* kDeviceRefresh = "SECRET-REFRESH-DEVICE";
    // The sign-on server stays down. Grants of the new sign-in hang until the test lets them go,
    // so that every line of the outage is logged before the first of them is, and no second one
    // is answered while the test looks at the first.
    sso.route("POST", kTokenPath, [&](const RecordedRequest& r) {
        FakeResponse down = FakeResponse::text(503, "down");
        if (r.form_field("refresh_token") == kDeviceRefresh) down.hang = true;
        return down;
    });
    auto task = AuthManager::spawn_auto_refresh(auth);
    ASSERT_TRUE(wait_for_state(rx, AuthState::AuthRequired));
    // The outage goes on past the fifth failure.
    ASSERT_TRUE(test_support::eventually([&] { return sso.requests("POST", kTokenPath).size() >= 8; }));

    // An operator signs in on the device: a new refresh token, 1 s to live.
    TokenResponse device;
    device.access_token = "device-access";
    device.refresh_token = kDeviceRefresh;
    device.expires_in = 31;
    // Hands the manager a token response directly, replacing the held token while the task is
    // still failing on the old one.
    ASSERT_TRUE(auth->store_token_response(device));
    ASSERT_TRUE(test_support::eventually([&] {
        for (const auto& r : sso.requests("POST", kTokenPath))
            if (r.form_field("refresh_token") == kDeviceRefresh) return true;
        return false;
    }));
    // Cleared only once the new token's grant has been seen hanging, so the records read below
    // belong to it.
    logs->clear();
    rx.mark_seen();
    sso.release_hangs();
    ASSERT_TRUE(wait_for_log(logs.sink(), "auto-refresh: refresh rejected"));

    // Its first failure is its first: no AUTH_REQUIRED, the new token stays.
    const auto entries = logs->entries();
    const auto rejected = std::find_if(entries.begin(), entries.end(), [](const auto& e) {
        return e.message == "auto-refresh: refresh rejected";
    });
    EXPECT_EQ(rejected->field("consecutive_failures"), "1");
    EXPECT_FALSE(logs->contains("auto-refresh: too many consecutive failures — transitioning to AUTH_REQUIRED"));
    EXPECT_FALSE(rx.has_changed());
    ASSERT_TRUE(auth->current_token());
    EXPECT_EQ(auth->current_token()->access_token, "device-access");
    // The refresh token kept from the outage is not tried any more.
    const auto grants = sso.requests("POST", kTokenPath);
    EXPECT_EQ(grants.back().form_field("refresh_token"), kDeviceRefresh);

    stop.cancel();
    EXPECT_EQ(task.join_until(runtime::SteadyClock::now() + 60s).status, runtime::JoinStatus::Finished);
}

TEST_F(AuthFixture, AutoRefreshRenewsADueTokenAndLeavesOthersAlone) {
    auto auth = make();
    sign_in(*auth, 89);  // 59 s left: due
    sso.route("POST", kTokenPath, FakeResponse::json(200, token_reply("renewed", kNewRefresh, 3600)));
    // RunningWork counts tasks process-wide, so the test compares with the count taken before
    // spawning.
    const size_t running_before = runtime::RunningWork::count();
    auto task = AuthManager::spawn_auto_refresh(auth);
    // The service never joins it: it counts as running work until it has ended.
    EXPECT_EQ(runtime::RunningWork::count(), running_before + 1);
    ASSERT_TRUE(wait_for_log(logs.sink(), "auto-refresh: token refreshed successfully"));
    EXPECT_EQ(auth->current_token()->access_token, "renewed");
    EXPECT_TRUE(logs->contains("auto-refresh: token nearing expiry, refreshing"));
    // 3570 s left now: no second grant while the task keeps checking.
    const size_t checks_before = sso.request_count();
    EXPECT_FALSE(sso.wait_for_requests(checks_before + 1, 200ms));
    EXPECT_EQ(runtime::RunningWork::count(), running_before + 1);
    stop.cancel();
    EXPECT_EQ(task.join_until(runtime::SteadyClock::now() + 60s).status, runtime::JoinStatus::Finished);
    EXPECT_EQ(runtime::RunningWork::count(), running_before);
}

TEST_F(AuthFixture, AutoRefreshEndsWhenADueTokenHasNoRefreshToken) {
    auto auth = make();
    // Due, with 30 s left, and without a refresh token: the task has nothing to try.
    sign_in(*auth, 60, std::nullopt);
    auto task = AuthManager::spawn_auto_refresh(auth);
    // The task ends by itself, without a stop.
    EXPECT_EQ(task.join_until(runtime::SteadyClock::now() + 60s).status, runtime::JoinStatus::Finished);
    EXPECT_EQ(auth->state(), AuthState::AuthRequired);
    EXPECT_EQ(auth->device_flow_status(), DeviceFlowStatus::Expired);
    EXPECT_TRUE(logs->contains("auto-refresh: no refresh token — transitioning to AUTH_REQUIRED"));
    EXPECT_EQ(sso.request_count(), 0u);
}

// --- device sign-in ------------------------------------------------------------------------------

TEST_F(AuthFixture, DeviceFlowWaitsIntervalThenSlowsDownAndSignsIn) {
    // Set before make, so the manager runs on the manual clock and the recording sleep.
    device_time = std::make_shared<DeviceTime>();
    sso.route("POST", kDevicePath, FakeResponse::json(200, device_reply(600, 5)));
    std::mutex mu;
    std::vector<runtime::TimePoint> arrivals;  // by the flow's clock
    int answered = 0;
    // Answered on the server's thread, hence the mutex; the replies go pending, slow_down twice,
    // then a token.
    sso.route("POST", kTokenPath, [&](const RecordedRequest&) {
        std::lock_guard lk(mu);
        arrivals.push_back(device_time->clock.now());
        switch (answered++) {
            case 0: return oauth_error("authorization_pending");
            case 1:
            case 2: return oauth_error("slow_down");
            default: return FakeResponse::json(200, token_reply(kNewAccess, kNewRefresh, 300));
        }
    });
    // Shadows the fixture's unit; on the manual clock a 1 s unit costs no real time.
    const auto unit = 1s;
    auto auth = make({}, unit);
    auto rx = auth->subscribe_state();
    auto started = auth->start_device_flow();
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(started->user_code, "WDJB-MJHT");
    EXPECT_EQ(auth->device_flow_status(), DeviceFlowStatus::Pending);
    auto device_request = sso.requests("POST", kDevicePath).at(0);
    EXPECT_EQ(device_request.form,
              (test_support::Pairs{{"client_id", "dravlin-desktop"}, {"scope", "openid offline_access"}}));

    const auto polling_from = device_time->clock.now();
    // Polls with the interval from the device reply, 5.
    auto polled = auth->poll_device_token(started->device_code, started->interval);
    ASSERT_TRUE(polled) << polled.error().display();
    EXPECT_EQ(auth->device_flow_status(), DeviceFlowStatus::Authorized);
    EXPECT_EQ(auth->state(), AuthState::Authenticated);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(auth->current_token()->access_token, kNewAccess);
    EXPECT_EQ(stored()->access_token, kNewAccess);

    // Waits of 5, 5, 10 and 15 intervals, each from the answer before, and a request after each.
    EXPECT_EQ(device_time->slept, (std::vector<std::chrono::nanoseconds>{5 * unit, 5 * unit, 10 * unit, 15 * unit}));
    std::vector<std::chrono::nanoseconds> arrived;
    for (const auto& at : arrivals) arrived.push_back(at - polling_from);
    // slow_down adds 5 to the interval, and the wait after it uses the new value: 5 then pending,
    // 5 then slow_down to 10, 10 then slow_down to 15, 15 then the token. The arrivals are the
    // running sums.
    EXPECT_EQ(arrived, (std::vector<std::chrono::nanoseconds>{5 * unit, 10 * unit, 20 * unit, 35 * unit}));
    std::vector<std::optional<std::string>> intervals;
    for (const auto& e : logs->entries())
        if (e.message == "slow_down received, increasing interval") intervals.push_back(e.field("poll_interval"));
    // The new interval is logged as a duration text.
    EXPECT_EQ(intervals, (std::vector<std::optional<std::string>>{"10s", "15s"}));
    EXPECT_EQ(logs->count("authorization pending, will retry"), 1u);
    EXPECT_TRUE(logs->contains("device authorization completed — token acquired"));
    auto started_log = logs->entries();
    auto it = std::find_if(started_log.begin(), started_log.end(), [](const auto& e) {
        return e.message == "device authorization started — waiting for user";
    });
    ASSERT_NE(it, started_log.end());
    EXPECT_EQ(it->field("user_code"), "WDJB-MJHT");

    auto token_request = sso.requests("POST", kTokenPath).at(0);
    // The device-code grant carries the fixed grant-type URN, the client id and the code from the
    // device reply, in this order.
    EXPECT_EQ(token_request.form, (test_support::Pairs{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                                       {"client_id", "dravlin-desktop"},
                                                       {"device_code", kDeviceCode}}));
    expect_no_secrets(logs.sink(), {kDeviceCode, kNewAccess, kNewRefresh});
}

TEST_F(AuthFixture, DevicePollingEndings) {
    struct Case {
        FakeResponse reply;
        std::optional<uint64_t> interval;
        std::string error;
        DeviceFlowStatus status;
    } cases[] = {
        {oauth_error("expired_token"), 0, "Device code expired — user did not authorize in time",
         DeviceFlowStatus::Expired},
        {oauth_error("access_denied"), std::nullopt, "Token request denied: access_denied", DeviceFlowStatus::Error},
        {FakeResponse::text(400, "<html>"), 1, "Token request denied: unknown", DeviceFlowStatus::Error},
        {FakeResponse::json(400, R"({"error_description":"no code"})"), 1, "Token request denied: unknown",
         DeviceFlowStatus::Error},
    };
    const auto unit = 1s;
    for (auto& c : cases) {
        // A fresh clock and recorder per case, so each case records its own wait.
        device_time = std::make_shared<DeviceTime>();
        auto auth = make({}, unit);
        sso.script("POST", kDevicePath, {FakeResponse::json(200, device_reply(600, c.interval))});
        sso.script("POST", kTokenPath, {c.reply});
        auto started = auth->start_device_flow();
        ASSERT_TRUE(started);
        EXPECT_EQ(started->interval, c.interval.value_or(5));
        auto r = auth->poll_device_token(started->device_code, started->interval);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
        EXPECT_EQ(auth->device_flow_status(), c.status) << c.error;
        // No interval: 5; an interval of 0: 1.
        const auto wait = unit * std::max<uint64_t>(1, c.interval.value_or(5));
        // Each case ends at its first poll, after exactly one wait.
        EXPECT_EQ(device_time->slept, (std::vector<std::chrono::nanoseconds>{wait})) << c.error;
        EXPECT_FALSE(auth->current_token());
    }
}

TEST_F(AuthFixture, DeviceAuthorizationFailures) {
    sso.route("POST", kDevicePath, FakeResponse::text(400, "unknown client"));
    auto auth = make();
    auto refused = auth->start_device_flow();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Device auth request failed: status 400 Bad Request: unknown client");
    // A device request refused by status sets the flow status to Error.
    EXPECT_EQ(auth->device_flow_status(), DeviceFlowStatus::Error);

    sso.route("POST", kDevicePath, FakeResponse::json(200, R"({"device_code":"d"})"));
    auto undecodable = auth->start_device_flow();
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error().kind(), AuthError::Kind::Http);
    // Pending here and for the unreachable server below: the flow had marked itself Pending before
    // the reply that could not be read, or the connection that failed.
    EXPECT_EQ(auth->device_flow_status(), DeviceFlowStatus::Pending);

    auto unreachable = make("http://127.0.0.1:1");
    EXPECT_EQ(unreachable->start_device_flow().error().kind(), AuthError::Kind::Http);
    EXPECT_EQ(unreachable->device_flow_status(), DeviceFlowStatus::Pending);
}

TEST_F(AuthFixture, DevicePollingStopsAtTheCodesExpiry) {
    // The code lives 4 units with an interval of 1; on the manual clock the waits are exact.
    sso.route("POST", kDevicePath, FakeResponse::json(200, device_reply(4, 1)));
    sso.route("POST", kTokenPath, oauth_error("authorization_pending"));
    device_time = std::make_shared<DeviceTime>();
    const auto unit = 1s;
    auto auth = make({}, unit);
    auto started = auth->start_device_flow();
    ASSERT_TRUE(started);
    auto r = auth->poll_device_token(started->device_code, started->interval);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AuthError::Kind::DeviceCodeExpired);
    EXPECT_EQ(auth->device_flow_status(), DeviceFlowStatus::Expired);
    // Polls at 1, 2 and 3; the code is gone at 4, which the flow waits for, and no poll follows it.
    EXPECT_EQ(sso.requests("POST", kTokenPath).size(), 3u);
    EXPECT_EQ(device_time->slept, (std::vector<std::chrono::nanoseconds>(4, unit)));
}

TEST_F(AuthFixture, NewDeviceFlowAndShutdownEndThePolling) {
    sso.route("POST", kDevicePath, FakeResponse::json(200, device_reply(600, 1)));
    sso.route("POST", kTokenPath, oauth_error("authorization_pending"));
    // No manual clock here: the flow waits in real time, 10 ms per interval unit.
    auto auth = make({}, 10ms);
    auto first = auth->start_device_flow();
    ASSERT_TRUE(first);
    // The lambda captures by reference; the future is waited on before the test returns.
    auto polling = std::async(std::launch::async, [&] { return auth->poll_device_token(first->device_code, 1); });
    ASSERT_TRUE(sso.wait_for_requests(2));  // the device request and a first poll
    // Starting another flow cancels the polling of the first one.
    ASSERT_TRUE(auth->start_device_flow());
    ASSERT_EQ(polling.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(polling.get().error().display(),
              "Device auth request failed: sign-in cancelled: a new sign-in was started");
    EXPECT_EQ(auth->device_flow_status(), DeviceFlowStatus::Pending);  // the new flow's

    // A stop ends the polling at its wait, and a hung poll request within about a second.
    sso.route("POST", kTokenPath, FakeResponse::hung());
    auto second = auth->start_device_flow();
    ASSERT_TRUE(second);
    const size_t before = sso.request_count();
    polling = std::async(std::launch::async, [&] { return auth->poll_device_token(second->device_code, 1); });
    ASSERT_TRUE(sso.wait_for_requests(before + 1));
    stop.cancel();
    ASSERT_EQ(polling.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(polling.get().error().display(),
              "Device auth request failed: sign-in cancelled: the service is stopping");
    sso.release_hangs();
}

// --- sign-out --------------------------------------------------------------------------------------

TEST_F(AuthFixture, LogoutRevokesAndForgetsEvenWhenTheRevocationFails) {
    auto auth = make();
    sign_in(*auth, 3600);
    // A successful revocation sends the refresh token with its type hint.
    sso.route("POST", kRevokePath, FakeResponse::text(200, ""));
    ASSERT_TRUE(auth->logout());
    auto revoke = sso.requests("POST", kRevokePath).at(0);
    EXPECT_EQ(revoke.form,
              (test_support::Pairs{
                  {"client_id", "dravlin-desktop"}, {"token", kNewRefresh}, {"token_type_hint", "refresh_token"}}));
    EXPECT_TRUE(logs->contains("revocation request sent to Keycloak"));

    sign_in(*auth, 3600);
    // The connection is dropped on revocation, and sign-out still has to clear everything.
    sso.route("POST", kRevokePath, FakeResponse::dropped());
    auto rx = auth->subscribe_state();
    // Marked seen, so has_changed shows the sign-out's publication.
    rx.mark_seen();
    ASSERT_TRUE(auth->logout());
    EXPECT_EQ(auth->device_flow_status(), DeviceFlowStatus::Idle);
    EXPECT_EQ(auth->state(), AuthState::AuthRequired);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_FALSE(auth->current_token());
    EXPECT_FALSE(auth->is_authenticated());
    EXPECT_FALSE(fs::exists(files.token_file));
    // The key ring holds no value after sign-out.
    EXPECT_FALSE(files.ring->value());
    EXPECT_TRUE(logs->contains("logout completed — tokens cleared"));

    // Nobody signed in: nothing is sent, the outcome is the same.
    sso.clear_journal();
    ASSERT_TRUE(auth->logout());
    EXPECT_EQ(sso.request_count(), 0u);
    EXPECT_EQ(auth->device_flow_status(), DeviceFlowStatus::Idle);
    expect_no_secrets(logs.sink(), {kNewRefresh, kNewAccess});
}

TEST_F(AuthFixture, NothingUnderWayWhenSigningOutPutsATokenBack) {
    // A 10 ms device second on the real clock, so the last polling below wakes within
    // milliseconds.
    auto auth = make({}, 10ms);
    sign_in(*auth, 3600);
    sso.route("POST", kRevokePath, FakeResponse::text(200, ""));

    // A refresh whose reply arrives after the sign-out.
    FakeResponse late = FakeResponse::json(200, token_reply("late-refresh", "r9", 3600));
    // The token reply is held back until release_hangs, which comes after the sign-out.
    late.hang = true;
    // The script takes a copy, so late can be scripted again for the poll below.
    sso.script("POST", kTokenPath, {late});
    auto refresh = std::async(std::launch::async, [&] { return auth->refresh_access_token(kNewRefresh); });
    ASSERT_TRUE(sso.wait_for_requests(1));
    // Sign-out while the grant is in flight; its late answer must not bring a token back.
    ASSERT_TRUE(auth->logout());
    sso.release_hangs();
    auto refreshed = refresh.get();
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().display(), "Token refresh failed: signed out while the request was under way");

    // A device-code poll whose reply arrives after the sign-out.
    sso.script("POST", kTokenPath, {late});
    const size_t before = sso.request_count();
    // Any code works here, since the scripted reply ignores it.
    auto poll = std::async(std::launch::async, [&] { return auth->poll_device_token("code-from-elsewhere", 1); });
    ASSERT_TRUE(sso.wait_for_requests(before + 1));
    ASSERT_TRUE(auth->logout());
    sso.release_hangs();
    auto polled = poll.get();
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().display(), "Device auth request failed: sign-in cancelled: signed out");

    EXPECT_FALSE(auth->current_token());
    // Neither late reply was stored.
    EXPECT_FALSE(stored());
    EXPECT_EQ(auth->state(), AuthState::AuthRequired);

    // Sign-out also ends the polling of the current flow at once.
    sso.route("POST", kDevicePath, FakeResponse::json(200, device_reply(600, 1)));
    sso.route("POST", kTokenPath, oauth_error("authorization_pending"));
    auto flow = auth->start_device_flow();
    ASSERT_TRUE(flow);
    poll = std::async(std::launch::async, [&] { return auth->poll_device_token(flow->device_code, 1); });
    ASSERT_TRUE(auth->logout());
    ASSERT_EQ(poll.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(poll.get().error().display(), "Device auth request failed: sign-in cancelled: signed out");
    // The sign-out leaves the device flow Idle, not Expired.
    EXPECT_EQ(auth->device_flow_status(), DeviceFlowStatus::Idle);
}

}  // namespace
}  // namespace dravlin::cloud

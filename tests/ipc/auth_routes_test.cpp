// The sign-in routes against the shared fake sign-on server on loopback, with a token store in a
// temp dir and the device flow's seconds scaled down.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "../cloud/store_fixture.hpp"
#include "dravlin/ipc/routes_auth.hpp"
#include "dravlin/util/base64.hpp"
#include "dravlin/util/json_writer.hpp"
#include "dravlin/util/log.hpp"
#include "fake_http_server.hpp"
#include "seed.hpp"

namespace dravlin::ipc::testing {
namespace {

using test_support::FakeHttpServer;
using test_support::FakeResponse;
using test_support::RecordedRequest;
using util::Json;

// The three endpoint paths the fake sign-on server answers; the tests also look up its recorded
// requests by these same strings.
constexpr const char* kDevicePath = "/realms/dravlin/protocol/openid-connect/auth/device";
constexpr const char* kTokenPath = "/realms/dravlin/protocol/openid-connect/token";
constexpr const char* kRevokePath = "/realms/dravlin/protocol/openid-connect/revoke";

// Turns standard base64 into the URL-safe form by swapping '+' for '-' and '/' for '_' and
// dropping trailing '=' padding. For example, two input bytes give three characters and one '=' in
// standard base64, and only the three characters here.
std::string base64url(std::string_view bytes) {
    std::string s = util::base64_encode(bytes);
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

// Builds a three-part dotted token: a header naming algorithm "none", the given claims as the
// middle part, and a fixed "sig" placeholder as the third part.
std::string jwt(const std::string& claims) { return base64url(R"({"alg":"none"})") + "." + base64url(claims) + ".sig"; }

// The sign-on server: each device request hands out a new code; a code is answered "pending"
// until the test approves it.
struct SignOn {
    FakeHttpServer server;
    // Guards issued and approved, which both the route handlers and approve() touch.
    std::mutex mu;
    // Counts device requests. The n-th request hands out codes ending in -n, so the first sign-in
    // gets USER-1 and SECRET-DEVICE-CODE-1.
    int issued = 0;
    std::set<std::string> approved;
    // Its single group "/hospitals/H7/admins" is what makes a completed device flow report
    // hospital H7.
    std::string access = jwt(R"({"sub":"u-1","email":"op@example.test","groups":["/hospitals/H7/admins"]})");

    SignOn() {
        server.route("POST", kDevicePath, [this](const RecordedRequest&) {
            std::lock_guard lk(mu);
            const std::string n = std::to_string(++issued);
            return FakeResponse::json(200, R"({"device_code":"SECRET-DEVICE-CODE-)" + n + R"(","user_code":"USER-)" + n +
                                               R"(","verification_uri":"https://sso.test/device","expires_in":600})");
        });
        // Answers 400 authorization_pending until the posted device_code is in approved. A request
        // without the field looks up "", which approve() is never given. After approval, every
        // later poll of that code gets the tokens.
        server.route("POST", kTokenPath, [this](const RecordedRequest& r) {
            std::lock_guard lk(mu);
            if (!approved.count(r.form_field("device_code").value_or("")))
                return FakeResponse::json(400, R"({"error":"authorization_pending"})");
            return FakeResponse::json(200, R"({"access_token":")" + access +
                                               R"(","refresh_token":"SECRET-REFRESH","expires_in":3600})");
        });
        // Revocation always succeeds with an empty body; the tests check only which token was
        // sent.
        server.route("POST", kRevokePath, FakeResponse::text(200, ""));
    }
    void approve(const std::string& code) {
        std::lock_guard lk(mu);
        approved.insert(code);
    }
};

// Members are built in declaration order and destroyed in reverse, so sso is built first and
// destroyed last. The destructor cancels stop before any member goes away.
struct AuthRoutes : ::testing::Test {
    SignOn sso;
    cloud::testing::StoreFixture files;
    runtime::CancellationToken stop;
    IpcFixture fx;
    std::shared_ptr<cloud::AuthManager> auth;
    std::shared_ptr<const ipc::IpcState> state;
    // Captures log lines so the tests can wait for the messages that end the polling.
    util::log::ScopedCapture logs;

    AuthRoutes() { use(sso.server.base_url()); }
    ~AuthRoutes() override { stop.cancel(); }

    // Builds a new manager and a new state around it, replacing the previous ones.
    // DeviceStartFailures calls this a second time to point at an address where nothing listens.
    void use(const std::string& keycloak_url) {
        cloud::AuthOptions o;
        o.store = files.store();
        o.http_timeout = std::chrono::seconds(5);
        // A device-flow second lasts 10 ms here, which keeps the waits on polling short.
        o.device_flow_second = std::chrono::milliseconds(10);
        o.stop = stop;
        auth = std::make_shared<cloud::AuthManager>(config::AuthConfig{keycloak_url, "dravlin", "desktop"}, std::move(o));
        // Copies the fixture's state so every other field stays as IpcFixture set it; only auth is
        // swapped in.
        ipc::IpcState s = *fx.state();
        s.auth = auth;
        state = std::make_shared<const ipc::IpcState>(std::move(s));
    }
    std::string device_status() { return ipc::handle_device_status(*state)["status"].get<std::string>(); }
    bool wait_status(const std::string& want) {
        return eventually([&] { return device_status() == want; });
    }
};

// With no auth manager, the two status routes still answer (not signed in, IDLE). Starting a
// sign-in and signing out both answer 500.
TEST(IpcAuth, WithoutASignInManager) {
    IpcFixture fx;
    auto state = fx.state();
    EXPECT_EQ(util::write_json_compact(ipc::handle_auth_status(*state)), R"({"authenticated":false})");
    EXPECT_EQ(util::write_json_compact(ipc::handle_device_status(*state)), R"({"status":"IDLE"})");
    for (auto r : {ipc::handle_device_start(*state), ipc::handle_logout(*state)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status(), 500);
        EXPECT_EQ(r.error().message(), "auth not configured");
    }
}

// The cases below show the rule. A hospital_id claim wins even when it is empty. Otherwise the
// segment after the first group starting exactly "/hospitals/" is taken, and a group of just
// "/hospitals/" yields "". Matching is case-sensitive, and "/hospitals" without the slash does not
// count.
TEST(IpcAuth, HospitalFromTheClaimOrTheFirstHospitalGroup) {
    using Groups = std::optional<std::vector<std::string>>;
    struct Case {
        std::optional<std::string> claim;
        Groups groups;
        std::optional<std::string> want;
    };
    for (const auto& c : std::vector<Case>{
             {"H1", Groups({"/hospitals/H9"}), "H1"},
             {"", Groups({"/hospitals/H9"}), ""},
             {std::nullopt, Groups({"/other/x", "/hospitals/H7/admins", "/hospitals/H9"}), "H7"},
             {std::nullopt, Groups({"/hospitals/"}), ""},
             {std::nullopt, Groups({"/Hospitals/H7", "/hospitals"}), std::nullopt},
             {std::nullopt, Groups(std::vector<std::string>{}), std::nullopt},
             {std::nullopt, std::nullopt, std::nullopt}}) {
        cloud::JwtClaims claims;
        claims.hospital_id = c.claim;
        claims.groups = c.groups;
        // 99 marks the case whose groups are absent, so a failing case can be told apart in the
        // output.
        EXPECT_EQ(ipc::hospital_id_of(claims), c.want) << (c.groups ? c.groups->size() : 99);
    }
}

TEST_F(AuthRoutes, StatusJudgesOnlyTheTokenHeldInMemory) {
    EXPECT_EQ(util::write_json_compact(ipc::handle_auth_status(*state)), R"({"authenticated":false})");

    const std::string access = jwt(R"({"sub":"u-1","email":"op@example.test","hospital_id":"H1","groups":["/hospitals/H9"]})");
    ASSERT_TRUE(auth->store_token_response(cloud::TokenResponse{access, "SECRET-REFRESH", 3600, "Bearer"}));
    Json s = ipc::handle_auth_status(*state);
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    // Key order is part of the answer: authenticated, email, hospital_id, expires_at, sub.
    EXPECT_EQ(keys, (std::vector<std::string>{"authenticated", "email", "hospital_id", "expires_at", "sub"}));
    EXPECT_EQ(s["email"], "op@example.test");
    EXPECT_EQ(s["hospital_id"], "H1");
    EXPECT_EQ(s["sub"], "u-1");
    const std::string expires = s["expires_at"].get<std::string>();
    EXPECT_EQ(expires.size(), 25u) << expires;  // 2026-01-02T03:04:05+00:00
    EXPECT_EQ(expires.substr(19), "+00:00");

    // Claims that cannot be read: still signed in, with only the expiry.
    for (const std::string& bad : {std::string("not-a-jwt"), base64url("{}") + "." + base64url("[1]") + ".s",
                                   base64url("{}") + "." + base64url(R"({"sub":"x"})") + "=.s"}) {
        // The three tokens are: one with no dots, one whose claims are a JSON array, and one with
        // a '=' left before the last dot.
        ASSERT_TRUE(auth->store_token_response(cloud::TokenResponse{bad, std::nullopt, 3600, std::nullopt}));
        Json j = ipc::handle_auth_status(*state);
        // Only authenticated and expires_at remain.
        EXPECT_EQ(j.size(), 2u) << bad << " " << j;
        EXPECT_EQ(j["authenticated"], true);
    }

    // An expired token does not count, even with a refresh token at hand; nothing is refreshed.
    ASSERT_TRUE(auth->store_token_response(cloud::TokenResponse{access, "SECRET-REFRESH", 0, std::nullopt}));
    // expires_in 0 makes the token count as expired at once.
    EXPECT_EQ(util::write_json_compact(ipc::handle_auth_status(*state)), R"({"authenticated":false})");
    // No request reached the sign-on server, so the refresh token was never used.
    EXPECT_EQ(sso.server.request_count(), 0u);
}

TEST_F(AuthRoutes, DeviceFlowFromPendingToAuthorizedAndSignOut) {
    EXPECT_EQ(device_status(), "IDLE");
    // The fake's device answer has no interval, yet the route reports 5.
    Json started = ok_json(ipc::handle_device_start(*state));
    EXPECT_EQ(util::write_json_compact(started),
              R"({"user_code":"USER-1","verification_uri":"https://sso.test/device","expires_in":600,"interval":5})");
    EXPECT_EQ(device_status(), "PENDING");
    // One device request plus at least two "pending" polls, with the status still PENDING
    // afterwards.
    ASSERT_TRUE(sso.server.wait_for_requests(3));  // the device request and at least two polls
    EXPECT_EQ(device_status(), "PENDING");

    sso.approve("SECRET-DEVICE-CODE-1");
    ASSERT_TRUE(wait_status("AUTHORIZED"));
    Json s = ipc::handle_auth_status(*state);
    EXPECT_EQ(s["authenticated"], true);
    EXPECT_EQ(s["hospital_id"], "H7");
    EXPECT_EQ(auth->state(), cloud::AuthState::Authenticated);

    // Sign-out sends the refresh token to the revoke endpoint, as checked below.
    EXPECT_EQ(util::write_json_compact(ok_json(ipc::handle_logout(*state))), R"({"ok":true})");
    EXPECT_EQ(device_status(), "IDLE");
    EXPECT_EQ(util::write_json_compact(ipc::handle_auth_status(*state)), R"({"authenticated":false})");
    EXPECT_EQ(auth->state(), cloud::AuthState::AuthRequired);
    auto revoke = sso.server.requests("POST", kRevokePath);
    ASSERT_EQ(revoke.size(), 1u);
    EXPECT_EQ(revoke[0].form_field("token"), "SECRET-REFRESH");

    // Signed out already: no revocation, still fine.
    EXPECT_TRUE(ipc::handle_logout(*state));
    EXPECT_EQ(sso.server.requests("POST", kRevokePath).size(), 1u);
}

TEST_F(AuthRoutes, ANewSignInReplacesOneStillPollingAndSignOutEndsIt) {
    ok_json(ipc::handle_device_start(*state));
    // Waits for the first flow to poll at least once, so the second start replaces a flow that is
    // really polling.
    ASSERT_TRUE(eventually([&] { return sso.server.requests("POST", kTokenPath).size() >= 1; }));
    Json second = ok_json(ipc::handle_device_start(*state));
    EXPECT_EQ(second["user_code"], "USER-2");
    ASSERT_TRUE(eventually([&] { return logs->contains("device flow polling ended: Device auth request failed: sign-in "
                                                      "cancelled: a new sign-in was started"); }));
    // Approving the replaced code no longer signs anyone in: only the current code is polled.
    sso.approve("SECRET-DEVICE-CODE-1");
    // Clearing the journal keeps only requests made after the replacement. All three awaited
    // requests must then carry code 2.
    sso.server.clear_journal();
    ASSERT_TRUE(sso.server.wait_for_requests(3));
    for (const auto& r : sso.server.requests("POST", kTokenPath))
        EXPECT_EQ(r.form_field("device_code"), "SECRET-DEVICE-CODE-2");
    EXPECT_EQ(device_status(), "PENDING");
    // Approving code 1 above signs nobody in.
    EXPECT_FALSE(auth->is_authenticated());

    // Sign-out ends the polling of the current code too.
    ASSERT_TRUE(ipc::handle_logout(*state));
    ASSERT_TRUE(eventually([&] { return logs->contains("device flow polling ended: Device auth request failed: sign-in "
                                                      "cancelled: signed out"); }));
    EXPECT_EQ(device_status(), "IDLE");
    EXPECT_FALSE(auth->is_authenticated());
}

TEST_F(AuthRoutes, DeviceStartFailures) {
    // Scripts the next device request to be refused with 400.
    sso.server.script("POST", kDevicePath, {FakeResponse::json(400, R"({"error":"invalid_client"})")});
    auto refused = ipc::handle_device_start(*state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 500);
    EXPECT_EQ(refused.error().message(), R"(Device auth request failed: status 400 Bad Request: {"error":"invalid_client"})");
    // A refused start leaves the status at ERROR.
    EXPECT_EQ(device_status(), "ERROR");

    // Nothing listens: the HTTP error, and the status stays PENDING without any polling.
    FakeHttpServer gone;
    // Takes the address of a server and then stops it, so nothing listens there; use() points a
    // fresh manager at that address.
    const std::string url = gone.base_url();
    gone.stop();
    use(url);
    auto unreachable = ipc::handle_device_start(*state);
    ASSERT_FALSE(unreachable);
    // rfind(..., 0) == 0 checks that the message starts with the prefix.
    EXPECT_EQ(unreachable.error().message().rfind("HTTP error during auth: ", 0), 0u) << unreachable.error().message();
    // The status stays PENDING even though the start failed.
    EXPECT_EQ(device_status(), "PENDING");
}

TEST_F(AuthRoutes, SignOutThatCannotDeleteTheStoredToken) {
    ASSERT_TRUE(auth->store_token_response(cloud::TokenResponse{"access-token-1", std::nullopt, 3600, std::nullopt}));
    // A directory with content where the token file should be.
    fs::remove(files.token_file);
    // A non-empty directory where the token file was makes deleting the stored token fail.
    fs::create_directories(files.token_file / "inner");
    auto r = ipc::handle_logout(*state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 500);
    EXPECT_EQ(r.error().message().rfind("Secure store error: IO error: ", 0), 0u) << r.error().message();
    // The in-memory token is cleared even though the route reports the store error.
    EXPECT_FALSE(auth->current_token());  // gone from memory all the same
}

}  // namespace
}  // namespace dravlin::ipc::testing

#pragma once
// Cloud sign-in: the shared owner of the current access token, of the authentication state that
// the pipeline tasks follow and of the device sign-in. Every cloud request takes its bearer token
// from get_access_token; every token obtained from the sign-on server is in the secure store
// before it is held in memory.
//
// Sign-out is final: a sign-in epoch, counted up by logout, is checked under one lock together
// with every store of a token, so a refresh or a device-flow poll still running when the operator
// signs out cannot put a token back. Nothing logged here carries a token, a refresh token, a
// device code or a request body.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "dravlin/cloud/http.hpp"
#include "dravlin/cloud/secure_store.hpp"
#include "dravlin/cloud/token_data.hpp"
#include "dravlin/cloud/token_messages.hpp"
#include "dravlin/config/model.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/runtime/watch.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::cloud {

inline constexpr std::string_view kAuthTarget = "dravlin_cloud::auth";

// One byte: 0 initial (not yet known), 1 AUTHENTICATED, 2 AUTH_REQUIRED.
enum class AuthState : uint8_t { Initial = 0, Authenticated = 1, AuthRequired = 2 };

// How the last device sign-in attempt stands.
enum class DeviceFlowStatus : uint8_t { Idle, Pending, Authorized, Expired, Error };
// "IDLE", "PENDING", "AUTHORIZED", "EXPIRED", "ERROR"
std::string_view device_flow_status_text(DeviceFlowStatus status);

class AuthError {
public:
    enum class Kind : uint8_t {
        Http,
        DeviceAuthFailed,
        TokenDenied,
        NoRefreshToken,
        RefreshFailed,
        DeviceCodeExpired,
        Io,
        Json,
        Store,
    };
    AuthError() = default;
    AuthError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind() const { return kind_; }
    // The payload's display text (empty for the variants without one).
    const std::string& detail() const { return detail_; }
    std::string display() const;

private:
    Kind kind_ = Kind::NoRefreshToken;
    std::string detail_;
};

struct AuthOptions {
    // Null: the system's store (auth.dat under the data directory, the user key ring).
    std::shared_ptr<SecureStore> store;
    // Connect plus transfer limit of every request to the sign-on server: a server that accepts
    // the connection and never answers must not hold uploads, polls and deliveries for good.
    std::chrono::milliseconds http_timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds refresh_check_interval = std::chrono::seconds(30);
    std::chrono::nanoseconds refresh_threshold = std::chrono::seconds(60);
    // One second of the device flow's polling interval and code lifetime (scaled in tests).
    std::chrono::nanoseconds device_flow_second = std::chrono::seconds(1);
    // The device flow's time: its clock says when the code expires and when a poll is due, and its
    // sleep waits until a time by that clock (true when the stop came first). Empty: the steady
    // clock and a wait on the stop token; tests give a runtime::ManualClock and a sleep that moves it.
    runtime::TimeSource device_flow_clock;
    std::function<bool(runtime::TimePoint until, const runtime::CancellationToken& stop)> device_flow_sleep;
    // Cancelled when the service stops: ends the automatic refresh, device-flow polling and any
    // request under way within about a second.
    std::optional<runtime::CancellationToken> stop;
};

class AuthManager {
public:
    static constexpr uint32_t kMaxRefreshFailures = 5;

    explicit AuthManager(config::AuthConfig config);
    AuthManager(config::AuthConfig config, AuthOptions options);
    AuthManager(const AuthManager&) = delete;
    AuthManager& operator=(const AuthManager&) = delete;

    // The held token while it is valid; else a stored one adopted or refreshed; else a refresh
    // with the held token's refresh token.
    util::Result<std::string, AuthError> get_access_token();
    // Adopts a stored token that has not expired, or refreshes an expired one.
    std::optional<std::string> load_persisted_token();
    // The refresh-token grant; the new token is stored, then held, then AUTHENTICATED published.
    util::Result<std::string, AuthError> refresh_access_token(std::string_view refresh_token);
    util::Result<void, AuthError> store_token_response(const TokenResponse& response);
    // Marks the held token expired and refreshes it (after a 401 from the cloud).
    util::Result<std::string, AuthError> force_refresh();
    // The sign-in is lost: held token dropped, device status EXPIRED, AUTH_REQUIRED published.
    void mark_auth_required();
    // Publishes a new version, also when the value is unchanged.
    void set_state(AuthState state);
    // A receiver that has seen nothing: its first wait returns at once when anything was published.
    runtime::WatchReceiver<AuthState> subscribe_state() const;
    AuthState state() const;
    const config::AuthConfig& config() const { return config_; }

    // Device sign-in: requests a device code (status PENDING before the request goes out). A new
    // flow ends the polling of the previous one.
    util::Result<DeviceAuthResponse, AuthError> start_device_flow();
    // Polls the token endpoint every `interval` seconds (1 when 0) until the user has approved the
    // code, it is refused, or it expires; also ends at the code's lifetime, at sign-out, at a new
    // flow and when the service stops.
    util::Result<void, AuthError> poll_device_token(const std::string& device_code, uint64_t interval);
    DeviceFlowStatus device_flow_status() const;
    // Revokes the refresh token (outcome ignored), forgets the token in memory and in the store,
    // status IDLE, AUTH_REQUIRED published.
    util::Result<void, AuthError> logout();
    // A copy of the held token, read under the token lock.
    std::optional<TokenData> current_token() const;
    // A token is held and has not expired.
    bool is_authenticated() const;

    // Starts the automatic refresh on a thread of its own and returns at once. The thread is
    // counted in runtime::RunningWork until it ends.
    static runtime::Task spawn_auto_refresh(std::shared_ptr<AuthManager> self);
    // Checks the held token's deadline every 30 s and refreshes it when less than 60 s are left.
    // After five failures in a row of one sign-in it publishes AUTH_REQUIRED but, while it holds a
    // refresh token, keeps trying at the same pace and signs the service back in when one
    // succeeds; a newer sign-in starts its count afresh. An exception in one check is logged and
    // the next check comes as usual. Ends when a due token has no refresh token, or when the
    // service stops.
    static void run_auto_refresh(std::shared_ptr<AuthManager> self);

private:
    using StateChannel = std::pair<runtime::WatchSender<AuthState>, runtime::WatchReceiver<AuthState>>;
    AuthManager(config::AuthConfig config, AuthOptions options, StateChannel channel);

    struct DeviceFlow;
    // What became of a token reply: held, or refused because the operator signed out meanwhile.
    enum class Persisted : uint8_t { Held, SignedOut };
    struct GrantOutcome {
        util::Result<std::string, AuthError> result;
        bool grant_rejected = false;  // the server answered invalid_grant
    };

    std::string endpoint(std::string_view tail) const;
    util::Result<http::Response, AuthError> post_form(const std::string& url,
                                                      std::vector<std::pair<std::string, std::string>> fields,
                                                      const runtime::CancellationToken& stop) const;
    GrantOutcome refresh_grant(std::string_view refresh_token, uint64_t epoch);
    util::Result<Persisted, AuthError> persist(const TokenResponse& response, uint64_t epoch);
    void discard_rejected(const std::string& refresh_token, uint64_t epoch);
    void set_device_status(DeviceFlowStatus status);
    // A refresh token (none when no token is held, or it came without one) and the sign-in it
    // belongs to: the epoch it was held in.
    struct SignInRefresh {
        std::optional<std::string> refresh_token;
        uint64_t epoch = 0;
        bool operator==(const SignInRefresh&) const = default;
    };
    // The refresh token of the held token and the epoch it belongs to, read together.
    SignInRefresh held_refresh_token() const;
    std::shared_ptr<DeviceFlow> current_flow() const;
    void cancel_flow(std::string reason);

    config::AuthConfig config_;
    AuthOptions options_;
    std::shared_ptr<SecureStore> store_;
    runtime::CancellationToken stop_;
    std::shared_ptr<http::Client> http_;
    std::string http_unavailable_;  // why the client could not be built

    runtime::WatchSender<AuthState> state_tx_;
    runtime::WatchReceiver<AuthState> state_rx_;

    mutable std::shared_mutex token_mu_;
    std::optional<TokenData> token_;
    mutable std::shared_mutex status_mu_;
    DeviceFlowStatus device_status_ = DeviceFlowStatus::Idle;

    // Held across every store of a token and across sign-out's epoch step, so the two never interleave.
    std::mutex persist_mu_;
    std::atomic<uint64_t> epoch_{0};

    mutable std::mutex flow_mu_;
    std::shared_ptr<DeviceFlow> flow_;
};

}  // namespace dravlin::cloud

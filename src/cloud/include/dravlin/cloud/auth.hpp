#pragma once
// Cloud sign-in: the shared owner of the current access token and of the authentication state
// that the pipeline tasks follow.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "dravlin/config/model.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/runtime/watch.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::cloud {

// One byte: 0 initial (not yet known), 1 AUTHENTICATED, 2 AUTH_REQUIRED.
enum class AuthState : uint8_t { Initial = 0, Authenticated = 1, AuthRequired = 2 };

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
    std::string display() const;

private:
    Kind kind_ = Kind::NoRefreshToken;
    std::string detail_;
};

class AuthManager {
public:
    explicit AuthManager(config::AuthConfig config);

    // The current access token; with none held and nothing persisted, NoRefreshToken.
    util::Result<std::string, AuthError> get_access_token();
    // Marks the held token expired and obtains a new one (after the cloud answered 401).
    util::Result<std::string, AuthError> force_refresh();
    // A receiver of the authentication-state channel.
    runtime::WatchReceiver<AuthState> subscribe_state() const;
    AuthState state() const;
    const config::AuthConfig& config() const { return config_; }

    // Starts the automatic token refresh (not a registered task) and returns its handle.
    static runtime::Task spawn_auto_refresh(std::shared_ptr<AuthManager> self);

private:
    using StateChannel = std::pair<runtime::WatchSender<AuthState>, runtime::WatchReceiver<AuthState>>;
    AuthManager(config::AuthConfig config, StateChannel channel);

    config::AuthConfig config_;
    runtime::WatchSender<AuthState> state_tx_;
    runtime::WatchReceiver<AuthState> state_rx_;
    mutable std::mutex mu_;
    std::optional<std::string> access_token_;
};

}  // namespace dravlin::cloud

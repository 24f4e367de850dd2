#include "dravlin/cloud/auth.hpp"

namespace dravlin::cloud {

std::string AuthError::display() const {
    switch (kind_) {
        case Kind::Http: return "HTTP error during auth: " + detail_;
        case Kind::DeviceAuthFailed: return "Device auth request failed: " + detail_;
        case Kind::TokenDenied: return "Token request denied: " + detail_;
        case Kind::NoRefreshToken: return "Token expired and no refresh token available";
        case Kind::RefreshFailed: return "Token refresh failed: " + detail_;
        case Kind::DeviceCodeExpired: return "Device code expired — user did not authorize in time";
        case Kind::Io: return "IO error: " + detail_;
        case Kind::Json: return "JSON error: " + detail_;
        case Kind::Store: return "Secure store error: " + detail_;
    }
    return detail_;
}

AuthManager::AuthManager(config::AuthConfig config)
    : AuthManager(std::move(config), runtime::watch_channel(AuthState::Initial)) {}

AuthManager::AuthManager(config::AuthConfig config, StateChannel channel)
    : config_(std::move(config)), state_tx_(std::move(channel.first)), state_rx_(std::move(channel.second)) {}

util::Result<std::string, AuthError> AuthManager::get_access_token() {
    std::lock_guard lk(mu_);
    if (access_token_) return *access_token_;
    // No secure store exists yet: nothing is persisted, so there is nothing to adopt or refresh.
    return util::fail(AuthError(AuthError::Kind::NoRefreshToken));
}

util::Result<std::string, AuthError> AuthManager::force_refresh() {
    {
        std::lock_guard lk(mu_);
        access_token_.reset();
    }
    // Nothing persisted and no refresh token in this stand-in: the same answer as a fresh lookup.
    return get_access_token();
}

runtime::WatchReceiver<AuthState> AuthManager::subscribe_state() const { return state_tx_.subscribe(); }

AuthState AuthManager::state() const { return state_rx_.borrow(); }

runtime::Task AuthManager::spawn_auto_refresh(std::shared_ptr<AuthManager> self) {
    // Nothing to refresh without a stored sign-in: the task ends at once.
    return runtime::spawn_task("auth-refresh", [self = std::move(self)] {});
}

}  // namespace dravlin::cloud

/*
 * Signs the service in and keeps it signed in against an OpenID Connect sign-on server. A held
 * token is handed out while it is unexpired; otherwise one is adopted from the secure store;
 * otherwise it is renewed by a refresh grant. A background loop renews the token shortly before
 * its deadline. Every token obtained goes through persist, which stores it, holds it and publishes
 * Authenticated, in that order, but only if the sign-out epoch read before the request is still
 * current. Sign-out moves the epoch, drops the held token and empties the store under the same
 * persist lock, so a request already under way cannot bring a token back.
 */
#include "dravlin/cloud/auth.hpp"

#include <algorithm>
#include <limits>

#include "dravlin/runtime/running_work.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/text.hpp"
#include "dravlin/util/time.hpp"

namespace dravlin::cloud {

namespace {

// Paths below <base>/realms/<realm> on the sign-on server, joined by endpoint().
constexpr std::string_view kTokenPath = "/protocol/openid-connect/token";
constexpr std::string_view kDevicePath = "/protocol/openid-connect/auth/device";
constexpr std::string_view kRevokePath = "/protocol/openid-connect/revoke";
// The standard OAuth device-code grant type, sent while polling for the token of a device sign-in.
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
// A token's lifetime is cut by this much so it is renewed before the server stops accepting it.
constexpr uint64_t kExpiryMarginSecs = 30;
// Beyond this a deadline is as good as never; keeps the steady clock's arithmetic in range.
constexpr uint64_t kMaxLifetimeSecs = 100ULL * 365 * 24 * 3600;

// Error detail when a token arrived after a sign-out had moved the epoch; such a token is neither
// stored nor held.
constexpr std::string_view kSignedOutMeanwhile = "signed out while the request was under way";

// Transport failures become Http errors carrying the transport's own text.
AuthError http_error(const http::TransportError& e) { return AuthError(AuthError::Kind::Http, e.display()); }

// A reply that arrived but could not be decoded is reported as Http too; Json is used only for a
// token that cannot be written out.
AuthError decode_error(const util::JsonError& e) {
    // A decoding error may quote a value of the reply.
    return AuthError(AuthError::Kind::Http, "error decoding response body: " + http::quoted_body(e.display()));
}

// "status 400 Bad Request: <body>" with the body as text, invalid UTF-8 replaced, cut when long.
std::string status_detail(const http::Response& r) {
    return "status " + http::status_text(r.status) + ": " + http::quoted_body(r.body);
}

}  // namespace

// State of one device sign-in, shared by start_device_flow (which makes it), cancel_flow and the
// poll loop. A newer flow replaces it in flow_, and pollers compare pointers to tell whether
// theirs is still current.
struct AuthManager::DeviceFlow {
    std::string device_code;
    // Measured on options_.device_flow_clock, which is not necessarily the steady clock's now.
    SteadyTime expires_at;
    // Child of the manager's stop token, so it is cancelled both by cancel_flow and by the service
    // stopping.
    runtime::CancellationToken stop;
    // Guards cancel_reason. The first reason given is kept and later cancellations do not
    // overwrite it.
    std::mutex mu;
    std::string cancel_reason;
};

std::string_view device_flow_status_text(DeviceFlowStatus status) {
    switch (status) {
        case DeviceFlowStatus::Idle: return "IDLE";
        case DeviceFlowStatus::Pending: return "PENDING";
        case DeviceFlowStatus::Authorized: return "AUTHORIZED";
        case DeviceFlowStatus::Expired: return "EXPIRED";
        case DeviceFlowStatus::Error: return "ERROR";
    }
    // Reached only by a value outside the enumerators.
    return "IDLE";
}

// NoRefreshToken and DeviceCodeExpired carry fixed texts and ignore the detail.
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
    // Reached only for a kind outside the enum: the bare detail.
    return detail_;
}

// --- construction and state --------------------------------------------------------------------

AuthManager::AuthManager(config::AuthConfig config) : AuthManager(std::move(config), AuthOptions{}) {}

// Delegates with a fresh state channel whose first value is Initial.
AuthManager::AuthManager(config::AuthConfig config, AuthOptions options)
    : AuthManager(std::move(config), std::move(options), runtime::watch_channel(AuthState::Initial)) {}

// The stop token is a child of the caller's when one is given, so stopping the caller also cancels
// every request and wait here. Without a store in the options, SecureStore::system_default() is
// used.
AuthManager::AuthManager(config::AuthConfig config, AuthOptions options, StateChannel channel)
    : config_(std::move(config)),
      options_(std::move(options)),
      store_(options_.store ? options_.store : SecureStore::system_default()),
      stop_(options_.stop ? options_.stop->child() : runtime::CancellationToken()),
      state_tx_(std::move(channel.first)),
      state_rx_(std::move(channel.second)) {
    // One timeout bounds both connecting and the whole request, so a stalled sign-on server holds
    // a caller for at most options_.http_timeout per request.
    http::ClientOptions http_options;
    http_options.connect_timeout = options_.http_timeout;
    http_options.total_timeout = options_.http_timeout;
    auto client = http::Client::create(http_options);
    // A client that cannot be built does not fail construction. Its error text is kept, and every
    // later post_form fails with it.
    if (client)
        http_ = std::move(client).value();
    else
        http_unavailable_ = client.error().display();
}

void AuthManager::set_state(AuthState state) { state_tx_.send_replace(state); }

runtime::WatchReceiver<AuthState> AuthManager::subscribe_state() const { return state_rx_; }

AuthState AuthManager::state() const { return state_rx_.borrow(); }

// status_mu_ is a shared mutex: this writer takes it exclusively, while device_flow_status readers
// share it.
void AuthManager::set_device_status(DeviceFlowStatus status) {
    std::unique_lock lk(status_mu_);
    device_status_ = status;
}

DeviceFlowStatus AuthManager::device_flow_status() const {
    std::shared_lock lk(status_mu_);
    return device_status_;
}

// Returns a copy taken under the shared lock, so the caller may keep it while the held token is
// replaced.
std::optional<TokenData> AuthManager::current_token() const {
    std::shared_lock lk(token_mu_);
    return token_;
}

// A token adopted from the store has no deadline, so for it this test falls back to
// expires_at_unix.
bool AuthManager::is_authenticated() const {
    std::shared_lock lk(token_mu_);
    return token_ && !token_->is_expired();
}

// Token and epoch are read under one lock. logout moves the epoch under the same lock exclusively,
// so the pair always belongs to one sign-in.
AuthManager::SignInRefresh AuthManager::held_refresh_token() const {
    std::shared_lock lk(token_mu_);
    return {token_ ? token_->refresh_token : std::nullopt, epoch_.load()};
}

// --- requests ----------------------------------------------------------------------------------

std::string AuthManager::endpoint(std::string_view tail) const {
    // The configured base is used exactly as written, a trailing "/" included.
    return config_.keycloak_url + "/realms/" + config_.realm + std::string(tail);
}

// Any HTTP status comes back as a response and only transport failures are errors, so callers
// check is_success themselves.
util::Result<http::Response, AuthError> AuthManager::post_form(const std::string& url,
                                                               std::vector<std::pair<std::string, std::string>> fields,
                                                               const runtime::CancellationToken& stop) const {
    if (!http_) return util::fail(AuthError(AuthError::Kind::Http, "HTTP client unavailable: " + http_unavailable_));
    auto request = http::Request::post_form(url, std::move(fields));
    request.stop = stop;
    auto response = http_->send(request);
    if (!response) return util::fail(http_error(response.error()));
    return std::move(response).value();
}

// --- tokens ------------------------------------------------------------------------------------

util::Result<std::string, AuthError> AuthManager::get_access_token() {
    {
        // Fast path under the shared lock; only an expired or missing token goes on to the store
        // and the server.
        std::shared_lock lk(token_mu_);
        if (token_ && !token_->is_expired()) return token_->access_token;
    }
    // Second source: a record left in the secure store, adopted or refreshed by
    // load_persisted_token.
    if (auto adopted = load_persisted_token()) return std::move(*adopted);
    // Last resort: the refresh token still held in memory. The epoch read alongside it makes a
    // sign-out during the grant discard the result.
    auto [refresh_token, epoch] = held_refresh_token();
    // Nothing is held and nothing is stored, so a person has to sign in.
    if (!refresh_token) return util::fail(AuthError(AuthError::Kind::NoRefreshToken));
    return std::move(refresh_grant(*refresh_token, epoch).result);
}

std::optional<std::string> AuthManager::load_persisted_token() {
    // Taken before the store is read: a sign-out after this point makes whatever is read stale.
    uint64_t epoch;
    // Starts as an empty success so that it can be assigned inside the locked block.
    util::Result<std::optional<std::string>, SecureStoreError> text = std::optional<std::string>();
    {
        // Read together with the epoch: sign-out moves the epoch and empties the store in one step.
        std::lock_guard persist(persist_mu_);
        epoch = epoch_.load();
        text = store_->load_token();
    }
    // A store error, an empty store and an unreadable record all count as nothing persisted;
    // get_access_token then tries the held refresh token.
    if (!text || !*text) return std::nullopt;
    auto stored = parse_token_data(**text);
    if (!stored) return std::nullopt;
    // Without a deadline, expiry is judged by expires_at_unix, so a record saved before a restart
    // is measured by the wall clock.
    if (!stored->is_expired()) {
        {
            std::lock_guard persist(persist_mu_);
            // Checked again: a sign-out between the read and now has already emptied the store,
            // and this token must not come back.
            if (epoch_.load() != epoch) return std::nullopt;
            std::unique_lock lk(token_mu_);
            token_ = *stored;
        }
        set_state(AuthState::Authenticated);
        util::log::debug(kAuthTarget, "adopted persisted token from secure store — auth state set to AUTHENTICATED");
        return stored->access_token;
    }
    // Expired with nothing to renew it: no usable record.
    if (!stored->refresh_token) return std::nullopt;
    // Uses the epoch read with the store, so a sign-out during this grant makes persist drop the
    // new token.
    auto refreshed = refresh_grant(*stored->refresh_token, epoch).result;
    if (refreshed) return std::move(refreshed).value();
    util::log::warn(kAuthTarget, "token refresh from stored token failed: " + refreshed.error().display());
    return std::nullopt;
}

// Takes the epoch current at the call, so a sign-out after this call starts wins over the token it
// obtains.
util::Result<std::string, AuthError> AuthManager::refresh_access_token(std::string_view refresh_token) {
    return std::move(refresh_grant(refresh_token, epoch_.load()).result);
}

// Returns the result together with whether the server refused the grant outright. Only an
// invalid_grant reply sets that flag, so a network failure or any other error status leaves the
// refresh token to be tried again.
AuthManager::GrantOutcome AuthManager::refresh_grant(std::string_view refresh_token, uint64_t epoch) {
    const std::string url = endpoint(kTokenPath);
    util::log::debug(kAuthTarget, "attempting token refresh");
    auto response = post_form(url,
                              {{"grant_type", "refresh_token"},
                               {"client_id", config_.client_id},
                               {"refresh_token", std::string(refresh_token)}},
                              stop_);
    // Transport failure: the refresh token is kept, since nothing says the server refused it.
    if (!response) return {util::fail(std::move(response).error())};
    if (!response->is_success()) {
        // Every non-success status, whatever its error code, is reported as RefreshFailed with the
        // status and the quoted body.
        GrantOutcome out{util::fail(AuthError(AuthError::Kind::RefreshFailed, status_detail(*response)))};
        // The server will never accept this refresh token again: keeping it would only repeat the grant.
        auto error = parse_token_error_response(response->body);
        if (error && error->error == "invalid_grant") {
            out.grant_rejected = true;
            discard_rejected(std::string(refresh_token), epoch);
        }
        return out;
    }
    auto reply = parse_token_response(response->body);
    // A success reply that cannot be decoded stores nothing.
    if (!reply) return {util::fail(decode_error(reply.error()))};
    std::string access_token = reply->access_token;
    auto persisted = persist(*reply, epoch);
    if (!persisted) return {util::fail(std::move(persisted).error())};
    // The server issued a token but a sign-out came in between. The token is neither stored nor
    // held, and the caller gets an error.
    if (*persisted == Persisted::SignedOut)
        return {util::fail(AuthError(AuthError::Kind::RefreshFailed, std::string(kSignedOutMeanwhile)))};
    util::log::info(kAuthTarget, "token refreshed successfully");
    return {std::move(access_token)};
}

// Removes a refresh token the server rejected, but only where that exact token is still in use. A
// token from a newer refresh or sign-in, in memory or in the store, is left alone.
void AuthManager::discard_rejected(const std::string& refresh_token, uint64_t epoch) {
    bool signed_in_still = false;
    {
        std::lock_guard persist(persist_mu_);
        if (epoch_.load() != epoch) return;  // signed out meanwhile: nothing of it is left
        {
            std::unique_lock lk(token_mu_);
            // Compared by value, so a token renewed meanwhile keeps the held slot.
            if (token_ && token_->refresh_token == refresh_token) token_.reset();
            signed_in_still = token_.has_value();
        }
        // The store is checked separately: it may hold the rejected token, for example one read
        // back after a restart, while memory holds none.
        auto text = store_->load_token();
        if (text && *text) {
            auto stored = parse_token_data(**text);
            // A failed deletion is not reported.
            if (stored && stored->refresh_token == refresh_token) (void)store_->delete_token();
        }
    }
    // A newer sign-in held meanwhile stays; otherwise a person has to sign in again.
    if (signed_in_still) return;
    // The same device status and state that mark_auth_required sets, without touching the token
    // again.
    set_device_status(DeviceFlowStatus::Expired);
    set_state(AuthState::AuthRequired);
    util::log::warn(kAuthTarget,
                    "refresh token rejected by the sign-on server (invalid_grant) — discarded; sign in again to "
                    "resume uploads");
}

// Uses the epoch current at the call, so the token is refused only if a sign-out lands between
// this read and persist taking its lock.
util::Result<void, AuthError> AuthManager::store_token_response(const TokenResponse& response) {
    auto persisted = persist(response, epoch_.load());
    if (!persisted) return util::fail(std::move(persisted).error());
    if (*persisted == Persisted::SignedOut)
        return util::fail(AuthError(AuthError::Kind::RefreshFailed, std::string(kSignedOutMeanwhile)));
    return {};
}

// Saves first, then holds. If the store refuses the token, it is not held either and the previous
// token stays.
util::Result<AuthManager::Persisted, AuthError> AuthManager::persist(const TokenResponse& response, uint64_t epoch) {
    // The lifetime is cut by the margin, saturating at zero, and capped. For example, expires_in
    // 300 gives 270 s, while expires_in 20 gives 0, a token that is due at once.
    const uint64_t lifetime = std::min(
        response.expires_in >= kExpiryMarginSecs ? response.expires_in - kExpiryMarginSecs : 0, kMaxLifetimeSecs);
    TokenData token;
    token.access_token = response.access_token;
    token.refresh_token = response.refresh_token;
    token.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
    // The same lifetime on the wall clock, so a record reloaded after a restart, which has no
    // deadline, expires near the same moment.
    token.expires_at_unix = unix_now_secs() + lifetime;
    // Checked before taking the lock, so a token that cannot be written out never reaches the
    // store; the text itself is not used here.
    if (auto json = token.to_json(); !json) return util::fail(AuthError(AuthError::Kind::Json, json.error().display()));

    std::lock_guard persist(persist_mu_);
    // A sign-out has moved the epoch since the request began, so the token is dropped without an
    // error.
    if (epoch_.load() != epoch) return Persisted::SignedOut;
    if (auto saved = store_->save_token(token); !saved)
        return util::fail(AuthError(AuthError::Kind::Store, saved.error().display()));
    // Taken while persist_mu_ is still held, the same order (persist, then token) that logout,
    // discard_rejected and load_persisted_token use.
    std::unique_lock lk(token_mu_);
    token_ = std::move(token);
    // Published under the lock: a receiver that wakes finds the new token already held.
    set_state(AuthState::Authenticated);
    return Persisted::Held;
}

// Makes the held token look expired to every reader first, so concurrent get_access_token calls
// stop handing it out, then renews it. The epoch is read under the same lock as the token.
util::Result<std::string, AuthError> AuthManager::force_refresh() {
    std::optional<std::string> refresh_token;
    uint64_t epoch;
    {
        std::unique_lock lk(token_mu_);
        epoch = epoch_.load();
        if (token_) {
            // A deadline one second in the past and a Unix expiry of 0: is_expired reports it
            // expired whichever test applies.
            token_->deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
            token_->expires_at_unix = 0;
            refresh_token = token_->refresh_token;
        }
    }
    if (refresh_token) return std::move(refresh_grant(*refresh_token, epoch).result);
    // With no refresh token to use, this falls back to get_access_token, which may still adopt or
    // refresh a record from the store.
    return get_access_token();
}

// Drops only the held token. The store, the epoch and any device flow are untouched, so a later
// store read or retry can sign in again without a person.
void AuthManager::mark_auth_required() {
    {
        std::unique_lock lk(token_mu_);
        token_.reset();
    }
    set_device_status(DeviceFlowStatus::Expired);
    set_state(AuthState::AuthRequired);
    util::log::warn(kAuthTarget,
                    "Auth state transitioned to AUTH_REQUIRED — uploads will be paused until re-authentication");
}

// --- automatic refresh -------------------------------------------------------------------------

runtime::Task AuthManager::spawn_auto_refresh(std::shared_ptr<AuthManager> self) {
    // The service lets it go and never joins it: counted from before the thread exists until its
    // body's captures are released, so the process's end knows it may still be running.
    auto running = std::make_shared<runtime::RunningWork>();
    // The task keeps the manager alive for as long as the loop runs. The loop ends only through
    // the stop token or when a token that is due has no refresh token.
    return runtime::spawn_task("auth-refresh", [self = std::move(self), running]() mutable {
        run_auto_refresh(std::move(self));
    });
}

// Checks every refresh_check_interval whether the held token's deadline is within
// refresh_threshold, and renews it if so. After kMaxRefreshFailures failures in a row it marks the
// sign-in lost but keeps its refresh token, retrying it each turn until it works, is rejected, or
// a sign-out moves the epoch.
void AuthManager::run_auto_refresh(std::shared_ptr<AuthManager> self) {
    const uint32_t max = kMaxRefreshFailures;
    // What one check leaves to the next.
    struct RefreshLoopState {
        // Failures in a row, counted per sign-in: the one they were counted for. A token of
        // another sign-in (a device sign-in, or one signed in again after a sign-out) starts from
        // zero, so it never pays for the failures of the one before.
        uint32_t consecutive_failures = 0;
        std::optional<SignInRefresh> counted_for;
        // After giving up: the refresh token still held (never none), and the sign-in it belongs to.
        std::optional<SignInRefresh> kept;
    };
    RefreshLoopState run;
    // Each turn runs on its own: an exception from one (a store or a reply that should never
    // throw) is logged and the next check comes as usual, so the sign-in is never left without
    // its refresh and without a word.
    bool ended = false;
    while (!ended) {
        // Returns as soon as the stop token is cancelled.
        if (self->stop_.wait_for(self->options_.refresh_check_interval)) return;
        util::log::run_turn(kAuthTarget, "auth-refresh", [&] {
            bool due = false;
            bool held = false;
            SignInRefresh held_now;
            {
                std::shared_lock lk(self->token_mu_);
                held = self->token_.has_value();
                held_now.epoch = self->epoch_.load();
                if (held) {
                    held_now.refresh_token = self->token_->refresh_token;
                    if (self->token_->deadline) {
                        auto left = *self->token_->deadline - std::chrono::steady_clock::now();
                        // Remaining time is clamped at zero, so a token already past its deadline
                        // is due too. A token without a deadline, adopted from the store, is never
                        // due here.
                        due = std::max(left, decltype(left)::zero()) < self->options_.refresh_threshold;
                    }
                }
            }
            if (held) {
                // A token is held again: whatever was kept from a lost sign-in is over.
                run.kept.reset();
                // A different refresh token or epoch means a renewed token or a new sign-in;
                // either one starts the count afresh.
                if (run.counted_for != held_now) {
                    run.consecutive_failures = 0;
                    run.counted_for = held_now;
                }
            } else if (run.kept && run.kept->epoch != held_now.epoch) {
                run.kept.reset();  // signed out since
            }

            std::string refresh_token;
            uint64_t epoch = 0;
            if (due) {
                util::log::debug(kAuthTarget, "auto-refresh: token nearing expiry, refreshing");
                // Read again: a sign-out since the check leaves no refresh token to use.
                auto [now_refresh, now_epoch] = self->held_refresh_token();
                // Nothing to renew with: the sign-in is lost and the loop stops for good.
                if (!now_refresh) {
                    util::log::warn(kAuthTarget, "auto-refresh: no refresh token — transitioning to AUTH_REQUIRED");
                    self->mark_auth_required();
                    ended = true;
                    return;
                }
                refresh_token = std::move(*now_refresh);
                epoch = now_epoch;
            } else if (!held && run.kept) {
                // Gave up earlier but the sign-in was never rejected: keep trying so that the end
                // of a network outage needs nobody.
                refresh_token = run.kept->refresh_token.value_or(std::string());
                epoch = run.kept->epoch;
            } else {
                return;
            }

            // Uses the epoch of the sign-in being renewed, so a sign-out during the grant discards
            // the new token.
            auto outcome = self->refresh_grant(refresh_token, epoch);
            if (outcome.result) {
                util::log::debug(kAuthTarget, "auto-refresh: token refreshed successfully");
                run.consecutive_failures = 0;
                run.kept.reset();
                return;
            }
            // A failure caused by stopping is not counted and ends the loop.
            if (self->stop_.is_cancelled()) {
                ended = true;
                return;
            }
            // Saturating increment, so a long outage never wraps the count back to 0.
            run.consecutive_failures = run.consecutive_failures == std::numeric_limits<uint32_t>::max()
                                           ? run.consecutive_failures
                                           : run.consecutive_failures + 1;
            const auto& error = outcome.result.error();
            // Logged without its detail, which quotes the server's reply body.
            if (error.kind() == AuthError::Kind::RefreshFailed) {
                util::log::warn(kAuthTarget, "auto-refresh: refresh rejected",
                                {{"consecutive_failures", run.consecutive_failures}, {"max", max}});
            } else {
                util::log::warn(kAuthTarget, "auto-refresh failed: " + error.display(),
                                {{"consecutive_failures", run.consecutive_failures}, {"max", max}});
            }
            if (outcome.grant_rejected) {
                // Discarded together with the sign-in it belonged to: nothing left to try.
                run.kept.reset();
                run.consecutive_failures = 0;
                return;
            }
            // Giving up happens once per lost sign-in; once kept is set, later failures are only
            // counted. For example, with max 3 the third failure in a row drops the held token,
            // and from then on the same refresh token is retried each turn through the kept
            // branch.
            if (run.consecutive_failures >= max && !run.kept) {
                util::log::warn(kAuthTarget,
                                "auto-refresh: too many consecutive failures — transitioning to AUTH_REQUIRED");
                self->mark_auth_required();
                // mark_auth_required leaves the epoch alone, so a later success still passes
                // persist's epoch check and the token is held again.
                run.kept = SignInRefresh{std::move(refresh_token), epoch};
            }
        });
    }
}

// --- device sign-in and sign-out ---------------------------------------------------------------

std::shared_ptr<AuthManager::DeviceFlow> AuthManager::current_flow() const {
    // The pointer is copied under flow_mu_, so a caller keeps its flow alive even after a newer
    // one replaces it.
    std::lock_guard lk(flow_mu_);
    return flow_;
}

// Cancels the current flow, if there is one, keeping the first reason given. flow_ itself stays
// set, so a poller's still_current check keeps matching until another flow replaces it.
void AuthManager::cancel_flow(std::string reason) {
    std::lock_guard lk(flow_mu_);
    if (!flow_) return;
    {
        std::lock_guard flow_lk(flow_->mu);
        if (flow_->cancel_reason.empty()) flow_->cancel_reason = std::move(reason);
    }
    flow_->stop.cancel();
}

// Status goes to Pending and the previous flow is cancelled before the request, so the previous
// poller ends with "a new sign-in was started" even if this request fails.
util::Result<DeviceAuthResponse, AuthError> AuthManager::start_device_flow() {
    const std::string url = endpoint(kDevicePath);
    util::log::debug(kAuthTarget, "starting device authorization flow", {{"url", url}});
    set_device_status(DeviceFlowStatus::Pending);
    cancel_flow("a new sign-in was started");

    auto response = post_form(url, {{"client_id", config_.client_id}, {"scope", "openid offline_access"}}, stop_);
    if (!response) return util::fail(std::move(response).error());
    if (!response->is_success()) {
        set_device_status(DeviceFlowStatus::Error);
        return util::fail(AuthError(AuthError::Kind::DeviceAuthFailed, status_detail(*response)));
    }
    auto reply = parse_device_auth_response(response->body);
    if (!reply) return util::fail(decode_error(reply.error()));

    auto flow = std::make_shared<DeviceFlow>();
    flow->device_code = reply->device_code;
    // Capped like token lifetimes. With device_flow_second of one second, expires_in 600 puts
    // expires_at ten minutes after device_flow_clock().
    const auto lifetime = std::min(reply->expires_in, kMaxLifetimeSecs);
    flow->expires_at = options_.device_flow_clock() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.device_flow_second) *
                           static_cast<int64_t>(lifetime);
    // A child token of its own, so cancelling this flow leaves the manager's stop token untouched.
    flow->stop = stop_.child();
    {
        std::lock_guard lk(flow_mu_);
        // Published only after the reply has decoded: a failed start leaves flow_ unchanged, even
        // though that flow has already been cancelled.
        flow_ = flow;
    }
    util::log::info(kAuthTarget, "device authorization started — waiting for user",
                    {{"user_code", reply->user_code}, {"verification_uri", reply->verification_uri}});
    return std::move(reply).value();
}

// Polls the token endpoint for one device code until the user authorises it, the code expires, the
// server refuses, or the flow is cancelled. A success is persisted under the epoch read at entry,
// so a sign-out during the wait ends the poll as cancelled.
util::Result<void, AuthError> AuthManager::poll_device_token(const std::string& device_code, uint64_t interval) {
    const uint64_t epoch = epoch_.load();
    auto flow = current_flow();
    if (flow && flow->device_code != device_code) {
        // An older code: its flow was replaced by the current one.
        return util::fail(AuthError(AuthError::Kind::DeviceAuthFailed, "sign-in cancelled: a new sign-in was started"));
    }
    // A code this manager did not hand out is polled without a lifetime of its own.
    const runtime::CancellationToken stop = flow ? flow->stop : stop_.child();
    const std::optional<SteadyTime> expires_at = flow ? std::optional(flow->expires_at) : std::nullopt;
    // Status changes come only from the flow still in flow_, so a replaced poller never overwrites
    // its successor's status; a code without a flow always counts as current.
    auto still_current = [&] { return !flow || current_flow() == flow; };
    // The reason shown is the service stopping first, then the flow's recorded reason, else
    // "signed out", which covers persist finding the epoch moved.
    auto cancelled = [&] {
        std::string reason;
        if (stop_.is_cancelled()) {
            reason = "the service is stopping";
        } else if (flow) {
            std::lock_guard lk(flow->mu);
            reason = flow->cancel_reason;
        }
        if (reason.empty()) reason = "signed out";
        return AuthError(AuthError::Kind::DeviceAuthFailed, "sign-in cancelled: " + reason);
    };
    auto expired = [&] {
        if (still_current()) set_device_status(DeviceFlowStatus::Expired);
        return AuthError(AuthError::Kind::DeviceCodeExpired);
    };

    // Returns true when the stop token is cancelled before the time is reached, as stop.wait_until
    // does; device_flow_sleep replaces the real wait when it is set.
    auto sleep_until = [&](SteadyTime until) {
        return options_.device_flow_sleep ? options_.device_flow_sleep(until, stop) : stop.wait_until(until);
    };

    const auto unit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.device_flow_second);
    // An interval of 0 would poll without pause, so it becomes 1; large values are capped like
    // lifetimes.
    uint64_t poll_secs = interval == 0 ? 1 : std::min(interval, kMaxLifetimeSecs);
    const std::string url = endpoint(kTokenPath);
    for (;;) {
        const auto next = options_.device_flow_clock() + unit * static_cast<int64_t>(poll_secs);
        if (expires_at && next >= *expires_at) {
            // The code dies before the next poll: no point asking again.
            if (sleep_until(*expires_at)) return util::fail(cancelled());
            return util::fail(expired());
        }
        // The first request, too, waits one full interval.
        if (sleep_until(next)) return util::fail(cancelled());

        auto response = post_form(
            url,
            {{"grant_type", std::string(kDeviceGrant)}, {"client_id", config_.client_id}, {"device_code", device_code}},
            stop);
        if (!response) {
            // A transport failure caused by cancellation is reported as the cancellation, with its
            // reason.
            if (stop.is_cancelled()) return util::fail(cancelled());
            return util::fail(std::move(response).error());
        }
        if (response->is_success()) {
            auto reply = parse_token_response(response->body);
            if (!reply) return util::fail(decode_error(reply.error()));
            auto persisted = persist(*reply, epoch);
            if (!persisted) return util::fail(std::move(persisted).error());
            // A sign-out since entry dropped the token, so this is reported as cancelled.
            if (*persisted == Persisted::SignedOut) return util::fail(cancelled());
            set_device_status(DeviceFlowStatus::Authorized);
            util::log::info(kAuthTarget, "device authorization completed — token acquired");
            return {};
        }
        auto error = parse_token_error_response(response->body);
        // An error body that cannot be decoded counts as code "unknown" and ends in TokenDenied.
        const std::string code = error ? error->error : "unknown";
        if (code == "authorization_pending") {
            util::log::debug(kAuthTarget, "authorization pending, will retry");
            // Polls again after the same interval.
            continue;
        }
        if (code == "slow_down") {
            // Each slow_down adds 5 s for the rest of this poll: 5 s becomes 10 s, then 15 s.
            poll_secs = std::min(poll_secs + 5, kMaxLifetimeSecs);
            util::log::debug(kAuthTarget, "slow_down received, increasing interval",
                             {util::log::fmt_field("poll_interval", std::to_string(poll_secs) + "s")});
            continue;
        }
        if (code == "expired_token") return util::fail(expired());
        if (still_current()) set_device_status(DeviceFlowStatus::Error);
        // The server's code is quoted like a reply body before it goes into the error text.
        return util::fail(AuthError(AuthError::Kind::TokenDenied, http::quoted_body(code)));
    }
}

// Ends the sign-in locally first, then asks the server to revoke; the local removal happens
// whatever the server answers.
util::Result<void, AuthError> AuthManager::logout() {
    std::optional<std::string> refresh_token;
    util::Result<void, SecureStoreError> deleted;
    {
        // One step for every store of a token: whatever is under way now finds the epoch moved
        // on and stores nothing, and nothing can be stored between the two removals.
        std::lock_guard persist(persist_mu_);
        {
            // Under the token lock too: a reader sees a token only together with its own epoch.
            std::unique_lock lk(token_mu_);
            // Every request that captured the old epoch now finds it moved and stores nothing.
            ++epoch_;
            if (token_) refresh_token = token_->refresh_token;
            token_.reset();
        }
        deleted = store_->delete_token();
    }
    // Called after the locks are released; a running poller wakes and reports this reason unless
    // its flow was already cancelled with another.
    cancel_flow("signed out");
    // Best effort: the reply and any failure are ignored, and the request carries the manager's
    // stop token.
    if (refresh_token) {
        (void)post_form(
            endpoint(kRevokePath),
            {{"client_id", config_.client_id}, {"token", *refresh_token}, {"token_type_hint", "refresh_token"}}, stop_);
        util::log::debug(kAuthTarget, "revocation request sent to Keycloak");
    }
    // A store that could not be emptied is reported only after the revocation has been sent, and
    // the device status and state are then left as they were.
    if (!deleted) return util::fail(AuthError(AuthError::Kind::Store, deleted.error().display()));
    set_device_status(DeviceFlowStatus::Idle);
    set_state(AuthState::AuthRequired);
    util::log::info(kAuthTarget, "logout completed — tokens cleared");
    return {};
}

}  // namespace dravlin::cloud

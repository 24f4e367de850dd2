/*
 * Builds the cloud client's error values, a circuit breaker that stops requests after a run of
 * failures, URL helpers, and the CloudClient's base-URL resolution and request authorization. Each
 * CloudError factory sets a Kind, a detail text and sometimes extra fields. display() and debug()
 * render these, and is_transient() uses them to decide whether a retry makes sense. CloudClient
 * resolves its base URL once under a mutex and caches it, and the DICOMweb base and the upload
 * endpoint are joined onto it. authorize() attaches a bearer token only when a request's origin
 * matches one of those configured origins, and send_authorized() pairs that with the HTTP send.
 * The breaker's failure counter is atomic, while its open-until time is guarded by its mutex.
 */
#include "dravlin/cloud/client.hpp"

#include <algorithm>

#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::cloud {

namespace log = util::log;
namespace fs = std::filesystem;

namespace {

bool starts_with_http_scheme(std::string_view s) {
    auto istarts = [&](std::string_view prefix) {
        return s.size() >= prefix.size() && util::iequals_ascii(s.substr(0, prefix.size()), prefix);
    };
    return istarts("http://") || istarts("https://");
}

// Drops every trailing '/': "h.test///" becomes "h.test", and "///" becomes empty.
std::string_view strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

// --- CloudError ---------------------------------------------------------------------------------

CloudError CloudError::http(http::TransportError error) {
    // An aborted request is one our stop token ended: the transport aborts for nothing else.
    CloudError e(error.is_interrupted() ? Kind::Interrupted : Kind::Http, error.message);
    // The transport kind is kept so that is_transient() can tell timeouts and connect failures
    // from other transport errors.
    e.transport_kind_ = error.kind;
    return e;
}

CloudError CloudError::auth(const AuthError& error) { return CloudError(Kind::Auth, error.display()); }

CloudError CloudError::upload_failed(std::string text) { return CloudError(Kind::UploadFailed, std::move(text)); }

// The detail is only the number as text; the numeric status is kept separately in status_.
CloudError CloudError::server_error(uint16_t status) {
    CloudError e(Kind::ServerError, std::to_string(status));
    e.status_ = status;
    return e;
}

CloudError CloudError::client_error(uint16_t status, std::string body) {
    // For example, 404 with body "gone" gives the detail "404 — gone"; the raw body is kept so
    // debug() can quote it on its own.
    CloudError e(Kind::ClientError, std::to_string(status) + " — " + body);
    e.status_ = status;
    e.body_ = std::move(body);
    return e;
}

CloudError CloudError::unexpected(std::string text) { return CloudError(Kind::UnexpectedResponse, std::move(text)); }

CloudError CloudError::io(const util::IoError& error) { return CloudError(Kind::Io, error.display()); }

CloudError CloudError::circuit_breaker_open() { return CloudError(Kind::CircuitBreakerOpen); }

// For example, 3 failures out of 10 gives the detail "3/10", which display() shows as "Upload
// partially failed: 3/10 files had errors".
CloudError CloudError::too_many_errors(size_t errors_count, size_t total_count) {
    CloudError e(Kind::TooManyErrors, std::to_string(errors_count) + "/" + std::to_string(total_count));
    e.errors_count_ = errors_count;
    e.total_count_ = total_count;
    return e;
}

CloudError CloudError::file_changed(const std::filesystem::path& file) {
    return CloudError(Kind::FileChanged, util::path_text(file));
}

// Reported as UploadFailed, so the user sees "Upload failed: failed to read …". files_own_fault_
// records whether util::is_the_files_own_error judges the OS error to belong to the file itself.
CloudError CloudError::unreadable_file(const std::filesystem::path& file, int os_error) {
    const std::string path = util::path_text(file);
    CloudError e(Kind::UploadFailed, "failed to read " + path + ": " + util::os_error_text(os_error));
    e.unreadable_file_ = true;
    e.files_own_fault_ = util::is_the_files_own_error(os_error);
    e.unreadable_file_path_ = path;
    return e;
}

// Has the same shape as unreadable_file, but is always counted as the file's own fault.
CloudError CloudError::not_a_regular_file(const std::filesystem::path& file) {
    const std::string path = util::path_text(file);
    CloudError e(Kind::UploadFailed, "failed to read " + path + ": not a regular file");
    e.unreadable_file_ = true;
    e.files_own_fault_ = true;
    e.unreadable_file_path_ = path;
    return e;
}

CloudError CloudError::interrupted(std::string what) { return CloudError(Kind::Interrupted, std::move(what)); }

std::string CloudError::display() const {
    switch (kind_) {
        case Kind::Http:
        // Interrupted shares Http's wording, so an aborted request reads like any other transport
        // error.
        case Kind::Interrupted: return "HTTP error: " + detail_;
        case Kind::Auth: return "Authentication error: " + detail_;
        case Kind::UploadFailed: return "Upload failed: " + detail_;
        case Kind::ServerError: return "Server error after retries: status " + detail_;
        case Kind::ClientError: return "Client error: status " + detail_;
        case Kind::UnexpectedResponse: return "Unexpected response: " + detail_;
        case Kind::Io: return "IO error: " + detail_;
        case Kind::CircuitBreakerOpen: return "Circuit breaker open — too many consecutive failures, cooling down";
        case Kind::TooManyErrors: return "Upload partially failed: " + detail_ + " files had errors";
        case Kind::FileChanged: return "Upload failed: " + detail_ + " changed after it was read; not sent";
    }
    return detail_;
}

std::string CloudError::debug() const {
    switch (kind_) {
        case Kind::Http:
        case Kind::Interrupted: return "Http(" + detail_ + ")";
        case Kind::Auth: return "Auth(" + detail_ + ")";
        case Kind::UploadFailed: return "UploadFailed(" + util::debug_str(detail_) + ")";
        case Kind::ServerError: return "ServerError(" + detail_ + ")";
        case Kind::ClientError:
            return "ClientError { status: " + std::to_string(status_) + ", body: " + util::debug_str(body_) + " }";
        case Kind::UnexpectedResponse: return "UnexpectedResponse(" + util::debug_str(detail_) + ")";
        case Kind::Io: return "Io(" + detail_ + ")";
        case Kind::CircuitBreakerOpen: return "CircuitBreakerOpen";
        case Kind::TooManyErrors:
            return "TooManyErrors { errors_count: " + std::to_string(errors_count_) +
                   ", total_count: " + std::to_string(total_count_) + " }";
        case Kind::FileChanged: return "FileChanged(" + util::debug_str(detail_) + ")";
    }
    return detail_;
}

// Worth retrying: any ServerError, or an Http error whose recorded transport kind is Timeout or
// Connect. An Http error with no recorded kind, and every other Kind, is not transient.
bool CloudError::is_transient() const {
    if (kind_ == Kind::ServerError) return true;
    if (kind_ != Kind::Http || !transport_kind_) return false;
    return *transport_kind_ == http::TransportError::Kind::Timeout ||
           *transport_kind_ == http::TransportError::Kind::Connect;
}

// --- CircuitBreaker -----------------------------------------------------------------------------

util::Result<void, CloudError> CircuitBreaker::check() const {
    std::lock_guard lk(mu_);
    // Rejects only while the clock is still before open_until_. After the cooldown, check() passes
    // again, but the failure count is not reset.
    if (open_until_ && runtime::now_of(clock_) < *open_until_) return util::fail(CloudError::circuit_breaker_open());
    return {};
}

void CircuitBreaker::record_failure() {
    // fetch_add returns the old value, so failures includes this one. The breaker first opens on
    // failure kFailuresBeforeOpen + 1. Because the count stays high after the cooldown, each later
    // failure reopens it immediately, for another kCooldown from now.
    const uint32_t failures = consecutive_failures_.fetch_add(1) + 1;
    if (failures <= kFailuresBeforeOpen) return;
    {
        std::lock_guard lk(mu_);
        open_until_ = runtime::now_of(clock_) + kCooldown;
    }
    log::warn(kClientLogTarget, "Circuit breaker opened",
              {{"consecutive_failures", failures}, {"cooldown_secs", static_cast<uint64_t>(kCooldown.count())}});
}

void CircuitBreaker::record_success() {
    // One success closes the breaker fully: the count goes back to zero and the open time is
    // cleared.
    consecutive_failures_.store(0);
    std::lock_guard lk(mu_);
    open_until_.reset();
}

// --- free functions -----------------------------------------------------------------------------

TokenSource TokenSource::from(std::shared_ptr<AuthManager> auth) {
    TokenSource tokens;
    // The lambdas hold copies of the shared_ptr, so the AuthManager lives as long as this
    // TokenSource does.
    tokens.get_access_token = [auth] { return auth->get_access_token(); };
    tokens.force_refresh = [auth] { return auth->force_refresh(); };
    return tokens;
}

std::pair<std::string, bool> normalize_base_url(std::string_view raw) {
    const std::string_view trimmed = strip_trailing_slashes(util::trim_ws(raw));
    if (starts_with_http_scheme(trimmed)) return {std::string(trimmed), false};
    return {"https://" + std::string(trimmed), true};
}

std::string join_url(std::string_view base, std::string_view path) {
    std::string_view p = util::trim_ws(path);
    if (!p.empty() && starts_with_http_scheme(p)) return std::string(strip_trailing_slashes(p));
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    return std::string(strip_trailing_slashes(base)) + "/" + std::string(p);
}

std::string url_origin(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const std::string scheme = util::to_lower_ascii(url.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return {};
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Two "@" leave it open which host is meant: no origin, so no token goes there.
    if (std::count(authority.begin(), authority.end(), '@') > 1) return {};
    // Drops the userinfo, so only what follows the single "@" counts as the host.
    if (const auto at = authority.find('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // A colon is a port separator only after the last ']': "[::1]" keeps its colons in the host,
    // while "[::1]:8080" splits into "[::1]" and "8080".
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return {};
    if (port.empty()) port = scheme == "https" ? "443" : "80";
    return scheme + "://" + util::to_lower_ascii(host) + ":" + std::string(port);
}

// --- CloudClient: construction and URLs ----------------------------------------------------------

CloudClient::CloudClient(config::CloudConfig config, std::shared_ptr<AuthManager> auth, TokenSource tokens,
                         std::shared_ptr<http::Client> http, CloudClientOptions options)
    : config_(std::move(config)),
      auth_(std::move(auth)),
      tokens_(std::move(tokens)),
      http_(std::move(http)),
      options_(std::move(options)),
      breaker_(options_.clock) {}

util::Result<std::shared_ptr<CloudClient>, CloudError> CloudClient::create(config::CloudConfig config,
                                                                           std::shared_ptr<AuthManager> auth,
                                                                           CloudClientOptions options) {
    // Tokens are drawn from the AuthManager, which is also kept in auth_. A failure to build the
    // HTTP client is reported as an Http error.
    TokenSource tokens = TokenSource::from(auth);
    auto http = http::Client::create({.total_timeout = options.request_timeout,
                                      .max_body = options.max_reply_bytes,
                                      .look_period = options.look_period});
    if (!http) return util::fail(CloudError::http(http.error()));
    return std::shared_ptr<CloudClient>(
        new CloudClient(std::move(config), std::move(auth), std::move(tokens), std::move(*http), std::move(options)));
}

util::Result<std::shared_ptr<CloudClient>, CloudError> CloudClient::create(config::CloudConfig config,
                                                                           TokenSource tokens,
                                                                           CloudClientOptions options) {
    auto http = http::Client::create({.total_timeout = options.request_timeout,
                                      .max_body = options.max_reply_bytes,
                                      .look_period = options.look_period});
    if (!http) return util::fail(CloudError::http(http.error()));
    // With this overload no AuthManager is held, and tokens come only from the given source.
    return std::shared_ptr<CloudClient>(
        new CloudClient(std::move(config), nullptr, std::move(tokens), std::move(*http), std::move(options)));
}

bool CloudClient::probe_reachable(const std::string& url) {
    auto request = http::Request::head(url);
    request.connect_timeout = options_.probe_timeout;
    request.total_timeout = options_.probe_timeout;
    // Only a transport failure yields no value, so any reply at all, even an error status, counts
    // as reachable.
    return http_->send(request).has_value();
}

std::string CloudClient::base_url() {
    // Held across the probe: concurrent first callers wait for the one resolution.
    std::lock_guard lk(base_url_mu_);
    if (base_url_) return *base_url_;
    auto [url, scheme_added] = normalize_base_url(config_.api_base_url);
    // Without a written scheme only https is used: falling back to plain http would send the
    // token and the images in clear to whoever answers on port 80.
    if (scheme_added && !probe_reachable(url)) {
        log::warn(kClientLogTarget,
                  "https unreachable for scheme-less base URL — not falling back to http; write http:// in "
                  "cloud.api_base_url to use plain http",
                  {{"url", url}});
    }
    // The URL is cached even when the probe failed, so the probe runs and warns at most once per
    // client.
    base_url_ = url;
    return url;
}

std::string CloudClient::dicomweb_base_url() {
    const std::string base = base_url();
    // A non-blank dicomweb_base may be relative to the base or, through join_url, a full URL of
    // its own; otherwise the default is "<base>/api/dicomweb".
    if (config_.dicomweb_base && !util::trim_ws(*config_.dicomweb_base).empty())
        return join_url(base, *config_.dicomweb_base);
    return join_url(base, "api/dicomweb");
}

bool CloudClient::is_trusted_origin(const std::string& url) {
    const std::string origin = url_origin(url);
    // An unparseable URL is refused here, before it could match an unparseable configured URL that
    // also yields an empty origin.
    if (origin.empty()) return false;
    const std::string base = base_url();
    // The trusted set is three origins: the base, the DICOMweb base, and the upload endpoint
    // joined onto the base.
    return origin == url_origin(base) || origin == url_origin(dicomweb_base_url()) ||
           origin == url_origin(join_url(base, config_.upload_endpoint));
}

util::Result<void, CloudError> CloudClient::authorize(http::Request& request, const Stop& stop) {
    // The token goes only to the configured cloud origins; a URL elsewhere (a result link the
    // backend handed out) is fetched without it.
    if (is_trusted_origin(request.url)) {
        auto token = tokens_.get_access_token();
        // A token failure ends the request before anything is sent.
        if (!token) return util::fail(CloudError::auth(token.error()));
        request.header("Authorization", "Bearer " + *token);
    }
    // The stop token is attached whether or not the token was sent.
    request.stop = stop;
    return {};
}

// The request is taken by value, so authorize() adds headers to this copy only. Non-2xx statuses
// come back as a Response, not as an error.
util::Result<http::Response, CloudError> CloudClient::send_authorized(http::Request request, const Stop& stop) {
    if (auto ok = authorize(request, stop); !ok) return util::fail(std::move(ok).error());
    auto response = http_->send(request);
    if (!response) return util::fail(CloudError::http(response.error()));
    return std::move(*response);
}

}  // namespace dravlin::cloud

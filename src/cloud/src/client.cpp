#include "dravlin/cloud/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include "dravlin/util/files.hpp"
#include "dravlin/util/json_writer.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::cloud {

namespace log = util::log;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRtstructSopClass = "1.2.840.10008.5.1.4.1.1.481.3";

bool starts_with_http_scheme(std::string_view s) {
    auto istarts = [&](std::string_view prefix) {
        return s.size() >= prefix.size() && util::iequals_ascii(s.substr(0, prefix.size()), prefix);
    };
    return istarts("http://") || istarts("https://");
}

std::string_view strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

bool is_cancelled(const Cancel& cancel) { return cancel && cancel->is_cancelled(); }

CloudError cancelled_error(const std::string& what) {
    return CloudError::http(http::TransportError{http::TransportError::Kind::Aborted, what + " cancelled"});
}

// A UID goes into a URL path only when it is a DICOM UID: no "/", "?", "#" or ".." can then
// change which resource is asked for. Digits and dots alone still allow "..", so every component
// must be non-empty as well.
util::Result<void, CloudError> check_uid_for_url(std::string_view uid) {
    if (util::is_dicom_uid(uid) && uid.front() != '.' && uid.back() != '.' && uid.find("..") == std::string_view::npos)
        return {};
    return util::fail(
        CloudError::unexpected("refusing to put " + util::debug_str(uid) + " into a URL: not a DICOM UID"));
}

// The first element of a DICOM JSON value, when it is a string.
const std::string* first_string(const std::optional<DicomValue>& value) {
    if (!value || value->values.empty() || !value->values.front().is_string()) return nullptr;
    return &value->values.front().get_ref<const std::string&>();
}

// Reads every file of a chunk to its end through one small buffer: a file that cannot be opened or
// read fails here, before the request starts. Gives each file's stamp as it was read, which the
// send checks, so a file changed in between is not sent.
util::Result<std::vector<http::FileStamp>, CloudError> read_through(const std::vector<std::string>& chunk) {
    std::vector<char> buffer(1 << 20);
    std::vector<http::FileStamp> stamps;
    stamps.reserve(chunk.size());
    for (const auto& path : chunk) {
        auto failed = [&](int errnum) {
            return util::fail(CloudError::upload_failed("failed to read " + path + ": " + util::os_error_text(errnum)));
        };
        util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return failed(errno);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return failed(errno);
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return failed(errno);
            if (n == 0) break;
        }
        stamps.push_back(http::FileStamp::of(st));
    }
    return stamps;
}

// Removes the directories from `dir` up to `top` (both included) that are empty, deepest first:
// the ones a failed download made.
void remove_made_dirs(fs::path dir, const fs::path& top) {
    for (;;) {
        if (::rmdir(dir.c_str()) != 0 || dir == top || !dir.has_relative_path()) return;
        dir = dir.parent_path();
    }
}

template <class T>
util::Result<GraphQLResponse<T>, util::JsonError> decode_graphql(std::string_view text);
template <>
util::Result<GraphQLResponse<PipelineJobResponse>, util::JsonError> decode_graphql(std::string_view text) {
    return decode_pipeline_job_reply(text);
}
template <>
util::Result<GraphQLResponse<PipelineJobsResponse>, util::JsonError> decode_graphql(std::string_view text) {
    return decode_pipeline_jobs_reply(text);
}

}  // namespace

namespace {

// The job query in two forms: the full one, and the one for servers that do not know the failure
// fields yet. Built from the same pieces at compile time, so they can only differ in those fields.
constexpr std::string_view kJobQueryHead = R"(
    query($jobId: String!) {
        pipelineJob(jobId: $jobId) {
            job_id
            status
            current_step
)";
constexpr std::string_view kJobQueryFailureFields = R"(            failure_code
            failure_message
)";
constexpr std::string_view kJobQueryTail = R"(            created_at
            updated_at
            series_instance_uid
            study_instance_uid
            steps {
                generate_volume { status started_at finished_at }
                segment_organs { status started_at finished_at }
                generate_rtstruct { status started_at finished_at }
            }
        }
    }
)";

template <const std::string_view&... Parts>
struct JoinedText {
    static constexpr auto kChars = [] {
        std::array<char, (Parts.size() + ...)> out{};
        size_t at = 0;
        for (std::string_view part : {Parts...})
            for (char c : part) out[at++] = c;
        return out;
    }();
    static constexpr std::string_view kText{kChars.data(), kChars.size()};
};

}  // namespace

const std::string_view kPipelineJobQuery = JoinedText<kJobQueryHead, kJobQueryFailureFields, kJobQueryTail>::kText;
const std::string_view kPipelineJobQueryLegacy = JoinedText<kJobQueryHead, kJobQueryTail>::kText;

const std::string_view kPipelineJobsQuery = R"(
            query($limit: Int, $status: String) {
                pipelineJobs(limit: $limit, status: $status) {
                    job_id
                    status
                    series_instance_uid
                    study_instance_uid
                    created_at
                }
            }
        )";

// --- CloudError ---------------------------------------------------------------------------------

CloudError CloudError::http(http::TransportError error) {
    CloudError e(Kind::Http, error.message);
    e.transport_kind_ = error.kind;
    return e;
}

CloudError CloudError::auth(const AuthError& error) { return CloudError(Kind::Auth, error.display()); }

CloudError CloudError::upload_failed(std::string text) { return CloudError(Kind::UploadFailed, std::move(text)); }

CloudError CloudError::server_error(uint16_t status) {
    CloudError e(Kind::ServerError, std::to_string(status));
    e.status_ = status;
    return e;
}

CloudError CloudError::client_error(uint16_t status, std::string body) {
    CloudError e(Kind::ClientError, std::to_string(status) + " — " + body);
    e.status_ = status;
    e.body_ = std::move(body);
    return e;
}

CloudError CloudError::unexpected(std::string text) { return CloudError(Kind::UnexpectedResponse, std::move(text)); }

CloudError CloudError::io(const util::IoError& error) { return CloudError(Kind::Io, error.display()); }

CloudError CloudError::circuit_breaker_open() { return CloudError(Kind::CircuitBreakerOpen); }

CloudError CloudError::too_many_errors(size_t errors_count, size_t total_count) {
    CloudError e(Kind::TooManyErrors, std::to_string(errors_count) + "/" + std::to_string(total_count));
    e.errors_count_ = errors_count;
    e.total_count_ = total_count;
    return e;
}

std::string CloudError::display() const {
    switch (kind_) {
        case Kind::Http: return "HTTP error: " + detail_;
        case Kind::Auth: return "Authentication error: " + detail_;
        case Kind::UploadFailed: return "Upload failed: " + detail_;
        case Kind::ServerError: return "Server error after retries: status " + detail_;
        case Kind::ClientError: return "Client error: status " + detail_;
        case Kind::UnexpectedResponse: return "Unexpected response: " + detail_;
        case Kind::Io: return "IO error: " + detail_;
        case Kind::CircuitBreakerOpen: return "Circuit breaker open — too many consecutive failures, cooling down";
        case Kind::TooManyErrors: return "Upload partially failed: " + detail_ + " files had errors";
    }
    return detail_;
}

std::string CloudError::debug() const {
    switch (kind_) {
        case Kind::Http: return "Http(" + detail_ + ")";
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
    }
    return detail_;
}

bool CloudError::is_transient() const {
    if (kind_ == Kind::ServerError) return true;
    if (kind_ != Kind::Http || !transport_kind_) return false;
    return *transport_kind_ == http::TransportError::Kind::Timeout ||
           *transport_kind_ == http::TransportError::Kind::Connect;
}

// --- CircuitBreaker -----------------------------------------------------------------------------

util::Result<void, CloudError> CircuitBreaker::check() const {
    std::lock_guard lk(mu_);
    if (open_until_ && runtime::now_of(clock_) < *open_until_) return util::fail(CloudError::circuit_breaker_open());
    return {};
}

void CircuitBreaker::record_failure() {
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
    consecutive_failures_.store(0);
    std::lock_guard lk(mu_);
    open_until_.reset();
}

// --- free functions -----------------------------------------------------------------------------

TokenSource TokenSource::from(std::shared_ptr<AuthManager> auth) {
    TokenSource tokens;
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
    if (const auto at = authority.find('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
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

bool is_dicom_file(const fs::path& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    char head[132];
    size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return std::string_view(head + 128, 4) == "DICM";
}

std::vector<std::pair<std::string, uint64_t>> files_with_sizes(const std::vector<std::string>& files) {
    std::vector<std::pair<std::string, uint64_t>> out;
    out.reserve(files.size());
    for (const auto& file : files) {
        std::error_code ec;
        const auto size = fs::file_size(file, ec);  // follows symbolic links
        out.emplace_back(file, ec ? 0 : static_cast<uint64_t>(size));
    }
    return out;
}

std::vector<std::vector<std::string>> chunk_files_for_upload(const std::vector<std::pair<std::string, uint64_t>>& files,
                                                             size_t max_files, uint64_t max_bytes) {
    auto saturating_add = [](uint64_t a, uint64_t b) {
        return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
    };
    std::vector<std::vector<std::string>> chunks;
    std::vector<std::string> current;
    uint64_t current_bytes = 0;
    for (const auto& [path, size] : files) {
        if (!current.empty() && (current.size() >= max_files || saturating_add(current_bytes, size) > max_bytes)) {
            chunks.push_back(std::move(current));
            current.clear();
            current_bytes = 0;
        }
        current.push_back(path);
        current_bytes = saturating_add(current_bytes, size);
    }
    if (!current.empty()) chunks.push_back(std::move(current));
    return chunks;
}

bool is_missing_failure_fields_error(std::string_view text) {
    return text.find("failure_code") != std::string_view::npos || text.find("failure_message") != std::string_view::npos;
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
    TokenSource tokens = TokenSource::from(auth);
    auto http = http::Client::create({.total_timeout = options.request_timeout, .max_body = options.max_reply_bytes});
    if (!http) return util::fail(CloudError::http(http.error()));
    return std::shared_ptr<CloudClient>(
        new CloudClient(std::move(config), std::move(auth), std::move(tokens), std::move(*http), std::move(options)));
}

util::Result<std::shared_ptr<CloudClient>, CloudError> CloudClient::create(config::CloudConfig config,
                                                                           TokenSource tokens,
                                                                           CloudClientOptions options) {
    auto http = http::Client::create({.total_timeout = options.request_timeout, .max_body = options.max_reply_bytes});
    if (!http) return util::fail(CloudError::http(http.error()));
    return std::shared_ptr<CloudClient>(
        new CloudClient(std::move(config), nullptr, std::move(tokens), std::move(*http), std::move(options)));
}

bool CloudClient::probe_reachable(const std::string& url) {
    auto request = http::Request::head(url);
    request.connect_timeout = options_.probe_timeout;
    request.total_timeout = options_.probe_timeout;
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
    base_url_ = url;
    return url;
}

std::string CloudClient::dicomweb_base_url() {
    const std::string base = base_url();
    if (config_.dicomweb_base && !util::trim_ws(*config_.dicomweb_base).empty())
        return join_url(base, *config_.dicomweb_base);
    return join_url(base, "api/dicomweb");
}

bool CloudClient::is_trusted_origin(const std::string& url) {
    const std::string origin = url_origin(url);
    if (origin.empty()) return false;
    const std::string base = base_url();
    return origin == url_origin(base) || origin == url_origin(dicomweb_base_url()) ||
           origin == url_origin(join_url(base, config_.upload_endpoint));
}

util::Result<void, CloudError> CloudClient::authorize(http::Request& request, const Cancel& cancel) {
    // The token goes only to the configured cloud origins; a URL elsewhere (a result link the
    // backend handed out) is fetched without it.
    if (is_trusted_origin(request.url)) {
        auto token = tokens_.get_access_token();
        if (!token) return util::fail(CloudError::auth(token.error()));
        request.header("Authorization", "Bearer " + *token);
    }
    request.cancel = cancel;
    return {};
}

util::Result<http::Response, CloudError> CloudClient::send_authorized(http::Request request, const Cancel& cancel) {
    if (auto ok = authorize(request, cancel); !ok) return util::fail(std::move(ok).error());
    auto response = http_->send(request);
    if (!response) return util::fail(CloudError::http(response.error()));
    return std::move(*response);
}

// --- upload -------------------------------------------------------------------------------------

util::Result<UploadResponse, CloudError> CloudClient::upload_chunk_once(const std::string& series_uid,
                                                                        const std::vector<std::string>& chunk,
                                                                        const Cancel& cancel) {
    const std::string url = join_url(base_url(), config_.upload_endpoint);
    auto token = tokens_.get_access_token();
    if (!token) return util::fail(CloudError::auth(token.error()));

    // Every file of the chunk is read in full before anything is sent, so an unreadable file sends
    // nothing; the request then streams the files from disk (from the page cache, just filled)
    // instead of holding up to 256 MiB of them in memory per upload.
    auto stamps = read_through(chunk);
    if (!stamps) return util::fail(std::move(stamps).error());
    std::vector<http::Part> parts;
    parts.reserve(chunk.size() + 1);
    parts.push_back(http::Part::field("series_uid", series_uid));
    for (size_t i = 0; i < chunk.size(); ++i) {
        parts.push_back(http::Part::from_file("file", util::utf8_lossy(fs::path(chunk[i]).filename().native()),
                                              "application/dicom", chunk[i], (*stamps)[i]));
    }

    log::debug(kClientLogTarget, "sending multipart upload",
               {{"series_uid", series_uid}, {"url", url}, {"file_count", chunk.size()}});
    auto request = http::Request::post_multipart(url, std::move(parts));
    if (is_trusted_origin(url)) request.header("Authorization", "Bearer " + *token);
    request.cancel = cancel;
    auto response = http_->send(request);
    if (!response) {
        // A file that changed after it was read through is not sent: another read of it would be
        // bytes nobody checked. Reported like a file that failed the read before sending.
        const http::TransportError& error = response.error();
        if (error.kind == http::TransportError::Kind::Io && error.file_changed)
            return util::fail(CloudError::upload_failed(error.file.string() + " changed after it was read; not sent"));
        if (error.kind == http::TransportError::Kind::Io && !error.file.empty())
            return util::fail(CloudError::upload_failed("failed to read " + error.file.string() + ": " +
                                                        util::os_error_text(error.os_error)));
        return util::fail(CloudError::http(error));
    }

    if (response->is_success()) {
        auto reply = decode_upload_response(response->body);
        if (!reply)
            return util::fail(CloudError::unexpected("failed to parse upload response: " +
                                                     http::quoted_body(reply.error().display())));
        return std::move(*reply);
    }
    std::string body = http::quoted_body(response->body);
    if (response->status >= 500 && response->status <= 599) {
        log::warn(kClientLogTarget, "server error on upload", {{"status", response->status}, {"body", body}});
        return util::fail(CloudError::server_error(response->status));
    }
    return util::fail(CloudError::client_error(response->status, std::move(body)));
}

util::Result<UploadResponse, CloudError> CloudClient::upload_chunk(const std::string& series_uid,
                                                                   const std::vector<std::string>& chunk,
                                                                   const Cancel& cancel) {
    size_t attempt = 0;
    bool refreshed = false;
    for (;;) {
        auto reply = upload_chunk_once(series_uid, chunk, cancel);
        if (reply) return reply;
        CloudError error = std::move(reply).error();
        // A stop is not a failure of the cloud: the breaker is left alone.
        if (is_cancelled(cancel)) return util::fail(std::move(error));

        if (error.kind() == CloudError::Kind::ClientError && error.status() == 401 && !refreshed) {
            log::warn(kClientLogTarget, "401 received, force-refreshing token and retrying", {{"series_uid", series_uid}});
            auto token = tokens_.force_refresh();
            if (!token) {
                log::error(kClientLogTarget, "token force-refresh failed",
                           {{"series_uid", series_uid}, {"error", token.error().display()}});
                return util::fail(CloudError::auth(token.error()));
            }
            refreshed = true;
            continue;
        }
        if (error.is_transient()) {
            if (attempt < kBackoff.size()) {
                const auto nominal = kBackoff[attempt];
                log::warn(kClientLogTarget, "retryable error, backing off",
                          {{"series_uid", series_uid},
                           {"attempt", attempt + 1},
                           {"backoff_secs", static_cast<uint64_t>(nominal.count())},
                           {"error", error.display()}});
                const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::duration<double>(static_cast<double>(nominal.count()) * options_.backoff_scale));
                if (cancel) {
                    if (cancel->wait_for(wait)) return util::fail(cancelled_error("upload"));
                } else {
                    std::this_thread::sleep_for(wait);
                }
                ++attempt;
                continue;
            }
            log::error(kClientLogTarget, "all retries exhausted", {{"series_uid", series_uid}, {"attempts", attempt + 1}});
            breaker_.record_failure();
            return util::fail(std::move(error));
        }
        breaker_.record_failure();
        return util::fail(std::move(error));
    }
}

util::Result<UploadOutcome, CloudError> CloudClient::upload_series(const std::string& series_uid,
                                                                   const std::vector<std::string>& files,
                                                                   const Cancel& cancel) {
    if (auto open = breaker_.check(); !open) return util::fail(open.error());
    const size_t total_files = files.size();
    const auto chunks = chunk_files_for_upload(files_with_sizes(files), kMaxFilesPerChunk, kMaxBytesPerChunk);
    log::info(kClientLogTarget, "starting series upload",
              {{"series_uid", series_uid}, {"total_files", total_files}, {"chunk_count", chunks.size()}});

    UploadOutcome outcome;
    outcome.chunk_count = chunks.size();
    bool all_skipped = !chunks.empty();
    for (size_t i = 0; i < chunks.size(); ++i) {
        log::info(kClientLogTarget, "uploading chunk",
                  {{"series_uid", series_uid},
                   {"chunk", i + 1},
                   {"chunk_count", chunks.size()},
                   {"files_in_chunk", chunks[i].size()}});
        auto reply = upload_chunk(series_uid, chunks[i], cancel);
        if (!reply) return util::fail(std::move(reply).error());
        for (auto& id : reply->upload_ids) outcome.upload_ids.push_back(std::move(id));
        outcome.total_instances += reply->total_instances;  // wraps like the service's u32
        for (auto& e : reply->errors) outcome.errors.push_back(std::move(e));
        const bool skipped = reply->skipped_unsupported || reply->status == "skipped";
        if (!skipped) all_skipped = false;
    }

    if (!outcome.errors.empty() &&
        static_cast<double>(outcome.errors.size()) / static_cast<double>(total_files) > 0.5) {
        breaker_.record_failure();
        return util::fail(CloudError::too_many_errors(outcome.errors.size(), total_files));
    }
    breaker_.record_success();
    outcome.skipped = all_skipped;
    if (all_skipped) {
        log::info(kClientLogTarget,
                  "series upload skipped — every instance was a non-segmentable modality (VQD-219)",
                  {{"series_uid", series_uid}});
    } else {
        log::info(kClientLogTarget, "series upload completed",
                  {{"series_uid", series_uid},
                   log::fmt_field("upload_ids", util::debug_list(outcome.upload_ids)),
                   {"total_instances", outcome.total_instances},
                   {"error_count", outcome.errors.size()}});
    }
    return outcome;
}

// --- GraphQL ------------------------------------------------------------------------------------

util::Result<std::string, CloudError> CloudClient::send_graphql(std::string_view query, const util::Json& variables,
                                                                const Cancel& cancel) {
    const std::string url = join_url(base_url(), "api/graphql");
    util::Json body = util::Json::object();
    body["query"] = std::string(query);
    body["variables"] = variables;
    auto response = send_authorized(http::Request::post_json(url, util::write_json_compact(body)), cancel);
    if (!response) return util::fail(std::move(response).error());
    if (!response->is_success())
        return util::fail(CloudError::unexpected("GraphQL request failed: status " + http::status_text(response->status) +
                                                 ": " + http::quoted_body(response->body)));
    return std::move(response->body);
}

template <class T>
util::Result<T, CloudError> CloudClient::graphql_query(std::string_view query, const util::Json& variables,
                                                       const Cancel& cancel) {
    auto body = send_graphql(query, variables, cancel);
    if (!body) return util::fail(std::move(body).error());
    auto reply = decode_graphql<T>(*body);
    if (!reply)
        return util::fail(CloudError::unexpected("failed to parse GraphQL response: " +
                                                 http::quoted_body(reply.error().display())));
    if (reply->errors && !reply->errors->empty()) {
        std::string joined;
        for (const auto& message : *reply->errors) {
            if (!joined.empty()) joined += "; ";
            joined += message;
        }
        return util::fail(CloudError::unexpected("GraphQL errors: " + http::quoted_body(joined)));
    }
    if (!reply->data) return util::fail(CloudError::unexpected("GraphQL response has no data"));
    return std::move(*reply->data);
}

template util::Result<PipelineJobResponse, CloudError> CloudClient::graphql_query<PipelineJobResponse>(
    std::string_view, const util::Json&, const Cancel&);
template util::Result<PipelineJobsResponse, CloudError> CloudClient::graphql_query<PipelineJobsResponse>(
    std::string_view, const util::Json&, const Cancel&);

util::Result<std::vector<PipelineJobSummary>, CloudError> CloudClient::list_pipeline_jobs(
    uint32_t limit, std::optional<std::string> status, const Cancel& cancel) {
    util::Json variables = util::Json::object();
    variables["limit"] = limit;
    variables["status"] = util::json_or_null(status);
    auto reply = graphql_query<PipelineJobsResponse>(kPipelineJobsQuery, variables, cancel);
    if (!reply) return util::fail(std::move(reply).error());
    std::vector<PipelineJobSummary> jobs;
    jobs.reserve(reply->pipelineJobs.size());
    for (auto& job : reply->pipelineJobs) {
        jobs.push_back({std::move(job.job_id), std::move(job.status), std::move(job.series_instance_uid),
                        std::move(job.study_instance_uid), std::move(job.created_at)});
    }
    return jobs;
}

util::Result<PipelineJobResponse, CloudError> CloudClient::query_job(std::string_view query, const std::string& job_id,
                                                                     const Cancel& cancel) {
    util::Json variables = util::Json::object();
    variables["jobId"] = job_id;
    return graphql_query<PipelineJobResponse>(query, variables, cancel);
}

util::Result<PipelineJobStatus, CloudError> CloudClient::get_pipeline_job(const std::string& job_id,
                                                                          const Cancel& cancel) {
    log::debug(kClientLogTarget, "polling job status via GraphQL", {{"job_id", job_id}});
    auto reply = legacy_job_query_.load() ? query_job(kPipelineJobQueryLegacy, job_id, cancel)
                                          : query_job(kPipelineJobQuery, job_id, cancel);
    if (!reply && !legacy_job_query_.load() && reply.error().kind() == CloudError::Kind::UnexpectedResponse &&
        is_missing_failure_fields_error(reply.error().detail())) {
        legacy_job_query_.store(true);
        log::warn(kClientLogTarget,
                  "backend sem failure_code/failure_message (VQS-91 não deployado) — usando a query legada de pipelineJob");
        reply = query_job(kPipelineJobQueryLegacy, job_id, cancel);
    }
    if (!reply) return util::fail(std::move(reply).error());
    if (!reply->pipelineJob) return util::fail(CloudError::unexpected("Job " + job_id + " not found"));
    const PipelineJobGQL& job = *reply->pipelineJob;
    PipelineJobStatus status{job.job_id, job.status, job.failure_reason(), job.current_step, job.progress()};
    log::debug(kClientLogTarget, "poll result", {{"job_id", status.job_id}, {"status", status.status}});
    return status;
}

util::Result<std::optional<std::string>, CloudError> CloudClient::find_job_for_series(const std::string& series_uid,
                                                                                      const Cancel& cancel) {
    log::debug(kClientLogTarget, "searching for pipeline job via GraphQL", {{"series_uid", series_uid}});
    auto jobs = list_pipeline_jobs(200, std::nullopt, cancel);
    if (!jobs) return util::fail(std::move(jobs).error());
    for (const auto& job : *jobs) {
        if (job.series_instance_uid && *job.series_instance_uid == series_uid) {
            log::info(kClientLogTarget, "found pipeline job for series", {{"series_uid", series_uid}, {"job_id", job.job_id}});
            return std::optional<std::string>(job.job_id);
        }
    }
    log::debug(kClientLogTarget, "no pipeline job found for series yet", {{"series_uid", series_uid}});
    return std::optional<std::string>();
}

// --- DICOMweb -----------------------------------------------------------------------------------

util::Result<std::vector<DiscoveredRtstruct>, CloudError> CloudClient::find_rtstructs_for_study(
    const std::string& study_uid, const Cancel& cancel) {
    if (auto ok = check_uid_for_url(study_uid); !ok) return util::fail(ok.error());
    const std::string list_url = dicomweb_base_url() + "/studies/" + study_uid + "/series";
    log::debug(kClientLogTarget, "listing study series for RTSTRUCT discovery", {{"url", list_url}});
    auto listed = send_authorized(http::Request::get(list_url).header("Accept", "application/json"), cancel);
    if (!listed) return util::fail(std::move(listed).error());
    if (!listed->is_success())
        return util::fail(CloudError::unexpected("study series search failed: status " + http::status_text(listed->status) +
                                                 ": " + http::quoted_body(listed->body)));
    auto entries = decode_series_list(listed->body);
    if (!entries)
        return util::fail(CloudError::unexpected("failed to parse study series list: " +
                                                 http::quoted_body(entries.error().display())));

    std::vector<std::string> rt_series;
    for (const auto& entry : *entries)
        if (entry.modality && util::iequals_ascii(*entry.modality, "RTSTRUCT")) rt_series.push_back(entry.series_instance_uid);
    if (rt_series.empty()) {
        log::debug(kClientLogTarget, "no RTSTRUCT series found in study series list", {{"study_uid", study_uid}});
        return std::vector<DiscoveredRtstruct>();
    }

    std::vector<DiscoveredRtstruct> found;
    for (const auto& series_uid : rt_series) {
        if (auto ok = check_uid_for_url(series_uid); !ok) return util::fail(ok.error());
        const std::string url = dicomweb_base_url() + "/studies/" + study_uid + "/series/" + series_uid + "/metadata";
        log::debug(kClientLogTarget, "querying DICOMweb metadata for all RTSTRUCT SOP UIDs", {{"url", url}});
        auto request = http::Request::get(url).header("Accept", "application/dicom+json");
        request.max_body = options_.max_metadata_bytes;
        auto meta = send_authorized(std::move(request), cancel);
        if (!meta) return util::fail(std::move(meta).error());
        if (!meta->is_success())
            return util::fail(CloudError::unexpected("DICOMweb metadata query failed: status " +
                                                     http::status_text(meta->status) + ": " +
                                                     http::quoted_body(meta->body)));
        auto instances = decode_dicomweb_metadata(meta->body);
        if (!instances)
            return util::fail(CloudError::unexpected("failed to parse DICOMweb metadata: " +
                                                     http::quoted_body(instances.error().display())));
        size_t count = 0;
        for (const auto& instance : *instances) {
            const std::string* sop_class = first_string(instance.sop_class_uid);
            const std::string* sop_uid = first_string(instance.sop_instance_uid);
            if (!sop_class || *sop_class != kRtstructSopClass || !sop_uid) continue;
            found.push_back({series_uid, *sop_uid});
            ++count;
        }
        log::debug(kClientLogTarget, "RTSTRUCT SOP UIDs found in DICOMweb metadata",
                   {{"study_uid", study_uid}, {"series_uid", series_uid}, {"count", count}});
        if (count == 0)
            log::debug(kClientLogTarget, "RTSTRUCT series found but no SOP instance in its metadata",
                       {{"study_uid", study_uid}, {"rt_series_uid", series_uid}});
    }
    log::info(kClientLogTarget, "RTSTRUCT(s) discovered via study series search",
              {{"study_uid", study_uid}, {"count", found.size()}});
    return found;
}

util::Result<http::Response, CloudError> CloudClient::download_to(http::Request request, const fs::path& dest,
                                                                  const Cancel& cancel) {
    // Through a temporary name and a rename: a cut-off body never leaves a partial RTSTRUCT at
    // dest, and a previous file there stays whole until the new one is complete. Nothing, not
    // even the directory, is made before the first byte of a 2xx body.
    fs::path tmp = dest;
    tmp += ".tmp";
    const fs::path parent = dest.parent_path();
    util::UniqueFd fd;
    std::optional<fs::path> made_top;  // the highest directory this download made
    std::optional<util::IoError> open_error;
    auto open = [&]() -> util::Result<int, util::IoError> {
        if (!parent.empty()) {
            std::error_code ec;
            for (fs::path p = parent; p.has_relative_path() && !fs::exists(p, ec) && !ec; p = p.parent_path())
                made_top = p;
            if (auto made = util::create_dir_all(parent); !made) {
                open_error = made.error();
                return util::fail(made.error());
            }
        }
        fd = util::UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.valid()) {
            open_error = util::IoError::last();
            return util::fail(*open_error);
        }
        return fd.get();
    };
    auto discard = [&] {
        if (fd.valid()) {
            fd.reset();
            ::unlink(tmp.c_str());
        }
        if (made_top) remove_made_dirs(parent, *made_top);
    };

    if (auto ok = authorize(request, cancel); !ok) return util::fail(std::move(ok).error());
    request.body_file = http::BodyFile{open, options_.max_download_bytes};
    auto response = http_->send(request);
    if (!response) {
        discard();
        if (open_error) return util::fail(CloudError::io(*open_error));
        if (response.error().kind == http::TransportError::Kind::Io)
            return util::fail(CloudError::io(util::IoError::from_errno(response.error().os_error)));
        return util::fail(CloudError::http(response.error()));
    }
    if (!response->is_success()) {
        discard();
        return std::move(*response);
    }
    // An empty body never opened the file.
    if (!fd.valid()) {
        if (auto opened = open(); !opened) {
            discard();
            return util::fail(CloudError::io(opened.error()));
        }
    }
    util::Result<void, util::IoError> done;
    if (::fsync(fd.get()) != 0) done = util::fail(util::IoError::last());
    if (done && ::close(fd.release()) != 0) done = util::fail(util::IoError::last());
    if (done && ::rename(tmp.c_str(), dest.c_str()) != 0) done = util::fail(util::IoError::last());
    if (!done) {
        fd.reset();
        ::unlink(tmp.c_str());
        if (made_top) remove_made_dirs(parent, *made_top);
        return util::fail(CloudError::io(done.error()));
    }
    return std::move(*response);
}

util::Result<fs::path, CloudError> CloudClient::download_rtstruct(const std::string& study_uid,
                                                                  const std::string& series_uid,
                                                                  const std::string& sop_uid, const fs::path& dest,
                                                                  const Cancel& cancel) {
    for (const auto* uid : {&study_uid, &series_uid, &sop_uid})
        if (auto ok = check_uid_for_url(*uid); !ok) return util::fail(ok.error());
    const std::string url =
        dicomweb_base_url() + "/studies/" + study_uid + "/series/" + series_uid + "/instances/" + sop_uid;
    log::info(kClientLogTarget, "downloading RTSTRUCT via DICOMweb", {{"url", url}, {"dest", dest.string()}});
    auto response = download_to(http::Request::get(url).header("Accept", "application/dicom"), dest, cancel);
    if (!response) return util::fail(std::move(response).error());
    if (!response->is_success())
        return util::fail(CloudError::unexpected("DICOMweb instance download failed with status " +
                                                 http::status_text(response->status)));
    log::info(kClientLogTarget, "RTSTRUCT downloaded via DICOMweb",
              {{"dest", dest.string()}, {"bytes", response->body_size}, {"sop_uid", sop_uid}});
    return dest;
}

util::Result<fs::path, CloudError> CloudClient::download_result(const std::string& result_url, const fs::path& dest,
                                                                const Cancel& cancel) {
    // A result link may be signed in its query: the log keeps scheme, host and path only.
    log::info(kClientLogTarget, "downloading result", {{"result_url", http::redact_url(result_url)}, {"dest", dest.string()}});
    const std::string url = join_url(base_url(), result_url);
    auto response = download_to(http::Request::get(url), dest, cancel);
    if (!response) return util::fail(std::move(response).error());
    if (!response->is_success())
        return util::fail(CloudError::unexpected("download failed with status " + http::status_text(response->status)));
    log::info(kClientLogTarget, "result downloaded", {{"dest", dest.string()}, {"bytes", response->body_size}});
    return dest;
}

}  // namespace dravlin::cloud

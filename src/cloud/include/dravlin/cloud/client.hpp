#pragma once
// The shared cloud API client: base URL, uploads, job queries, DICOMweb discovery and download.
// Log records carry the target "dravlin_cloud::client".

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravlin/cloud/auth.hpp"
#include "dravlin/cloud/http.hpp"
#include "dravlin/cloud/payloads.hpp"
#include "dravlin/config/model.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/util/error.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::cloud {

inline constexpr std::string_view kClientLogTarget = "dravlin_cloud::client";

class CloudError {
public:
    enum class Kind : uint8_t {
        Http,
        Auth,
        UploadFailed,
        ServerError,
        ClientError,
        UnexpectedResponse,
        Io,
        CircuitBreakerOpen,
        TooManyErrors,
        // A file of the upload changed after it was read through, so it was not sent. Its content
        // may well be the same (a change of its metadata moves the change time too): read again
        // later, it can be sent.
        FileChanged,
        // The operation's stop token ended it: a request aborted, or a pause between attempts cut
        // short. No verdict on the cloud. Shows as the HTTP error it was always shown as.
        Interrupted,
    };
    CloudError() = default;
    // `detail` is the payload's display text (the number for ServerError, "status — body" for
    // ClientError, "errors/total" for TooManyErrors). The factories below also keep the payload.
    CloudError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

    static CloudError http(http::TransportError error);
    static CloudError auth(const AuthError& error);
    static CloudError upload_failed(std::string text);
    static CloudError server_error(uint16_t status);
    static CloudError client_error(uint16_t status, std::string body);
    static CloudError unexpected(std::string text);
    static CloudError io(const util::IoError& error);
    static CloudError circuit_breaker_open();
    static CloudError too_many_errors(size_t errors_count, size_t total_count);
    static CloudError file_changed(const std::filesystem::path& file);
    // UploadFailed "failed to read {file}: {os error text}": a file of the upload could not be
    // opened or read (util::is_the_files_own_error says whose fault that is).
    static CloudError unreadable_file(const std::filesystem::path& file, int os_error);
    // UploadFailed "failed to read {file}: not a regular file": the file's own fault.
    static CloudError not_a_regular_file(const std::filesystem::path& file);
    // `what` says what the stop ended ("upload cancelled").
    static CloudError interrupted(std::string what);

    Kind kind() const { return kind_; }
    bool is_interrupted() const { return kind_ == Kind::Interrupted; }
    std::string display() const;
    // The variant name with its payload: ServerError(503), ClientError { status: 404, body: "x" }.
    std::string debug() const;
    // Worth retrying: a server error, a timeout, or a connection that could not be established.
    // Never a stop.
    bool is_transient() const;
    // A file of the upload could not be read for no fault of its own (an error of its disk or
    // mount, or of this process): nothing the cloud or the file did, and a later read may succeed.
    bool read_may_succeed_later() const { return unreadable_file_ && !files_own_fault_; }
    // The file that could not be read (path text), or empty.
    const std::string& unreadable_path() const { return unreadable_file_path_; }
    // How many chunks of the series the cloud had taken before this error ended its upload: the
    // cloud holds that part of the series already.
    size_t chunks_taken() const { return chunks_taken_; }
    CloudError& with_chunks_taken(size_t n) & {
        chunks_taken_ = n;
        return *this;
    }
    CloudError&& with_chunks_taken(size_t n) && { return std::move(with_chunks_taken(n)); }

    const std::string& detail() const { return detail_; }
    uint16_t status() const { return status_; }
    const std::string& body() const { return body_; }
    size_t errors_count() const { return errors_count_; }
    size_t total_count() const { return total_count_; }
    std::optional<http::TransportError::Kind> transport_kind() const { return transport_kind_; }

private:
    Kind kind_ = Kind::Http;
    std::string detail_;
    uint16_t status_ = 0;
    std::string body_;
    size_t errors_count_ = 0;
    size_t total_count_ = 0;
    std::optional<http::TransportError::Kind> transport_kind_;
    bool unreadable_file_ = false;
    bool files_own_fault_ = false;
    std::string unreadable_file_path_;
    size_t chunks_taken_ = 0;
};

// The upload circuit breaker, shared by every upload of one client: the fifth consecutive failure
// refuses uploads for ten minutes, and every further failure starts the ten minutes again.
class CircuitBreaker {
public:
    static constexpr uint32_t kFailuresBeforeOpen = 4;
    static constexpr std::chrono::seconds kCooldown{600};

    explicit CircuitBreaker(runtime::TimeSource clock = {}) : clock_(std::move(clock)) {}
    util::Result<void, CloudError> check() const;
    void record_failure();
    void record_success();
    uint32_t consecutive_failures() const { return consecutive_failures_.load(); }

private:
    runtime::TimeSource clock_;
    mutable std::mutex mu_;
    std::optional<runtime::TimePoint> open_until_;
    std::atomic<uint32_t> consecutive_failures_{0};
};

// Where the client gets its bearer token: the sign-in manager, or a stand-in in tests.
struct TokenSource {
    std::function<util::Result<std::string, AuthError>()> get_access_token;
    // Marks the held token expired and obtains a new one.
    std::function<util::Result<std::string, AuthError>()> force_refresh;

    static TokenSource from(std::shared_ptr<AuthManager> auth);
};

struct CloudClientOptions {
    std::chrono::milliseconds request_timeout = std::chrono::seconds(300);
    std::chrono::milliseconds probe_timeout = std::chrono::seconds(5);
    // Multiplies the upload backoff (60, 300, 1800, 7200 s); tests run it scaled down. Log lines
    // keep the nominal seconds.
    double backoff_scale = 1.0;
    // The breaker's clock.
    runtime::TimeSource clock;
    // Reply limits. JSON and error replies are held in memory and are small, except DICOM JSON
    // metadata, which carries a structure set's contours; a downloaded RTSTRUCT streams to disk.
    uint64_t max_reply_bytes = http::kDefaultMaxBody;
    uint64_t max_metadata_bytes = 256ULL << 20;
    uint64_t max_download_bytes = 1ULL << 30;
    // The HTTP client's: how long a request waits for the network before it looks at its stop
    // again (a stop also wakes it at once).
    std::chrono::milliseconds look_period = std::chrono::seconds(1);
};

// A stop request for one operation: requests abort within about a second, backoff sleeps at once.
// A default token is never cancelled: the operation runs to its end.
using Stop = runtime::CancellationToken;

class CloudClient {
public:
    static constexpr size_t kMaxFilesPerChunk = 500;
    static constexpr uint64_t kMaxBytesPerChunk = 268435456;  // 256 MiB
    static constexpr std::array<std::chrono::seconds, 4> kBackoff = {
        std::chrono::seconds(60), std::chrono::seconds(300), std::chrono::seconds(1800), std::chrono::seconds(7200)};
    // Waits before a chunk is sent again after a file of it could not be read or changed, once
    // earlier chunks of the series were taken (scaled as the backoff is).
    static constexpr std::array<std::chrono::seconds, 3> kReadRetryBackoff = {
        std::chrono::seconds(10), std::chrono::seconds(60), std::chrono::seconds(300)};

    // Builds the handle; no request is sent. Fails only when the HTTP client cannot be built.
    static util::Result<std::shared_ptr<CloudClient>, CloudError> create(config::CloudConfig config,
                                                                        std::shared_ptr<AuthManager> auth,
                                                                        CloudClientOptions options = {});
    static util::Result<std::shared_ptr<CloudClient>, CloudError> create(config::CloudConfig config, TokenSource tokens,
                                                                        CloudClientOptions options = {});

    const config::CloudConfig& config() const { return config_; }
    // Null when the client was built with a token source of its own.
    const std::shared_ptr<AuthManager>& auth() const { return auth_; }
    CircuitBreaker& breaker() { return breaker_; }
    bool legacy_job_query() const { return legacy_job_query_.load(); }

    // The effective API base URL, resolved on first use and fixed afterwards. A base without a
    // scheme gets "https://"; plain http is used only when the configuration says "http://".
    std::string base_url();
    std::string dicomweb_base_url();
    // Any HTTP answer to a HEAD request within the probe timeout, sent without a token.
    bool probe_reachable(const std::string& url);

    // Uploads the files of one series in chunks (500 files, 256 MiB), in the order given.
    util::Result<UploadOutcome, CloudError> upload_series(const std::string& series_uid,
                                                          const std::vector<std::string>& files,
                                                          const Stop& stop = {});

    // One GraphQL request, its reply decoded as T (PipelineJobResponse or PipelineJobsResponse).
    template <class T>
    util::Result<T, CloudError> graphql_query(std::string_view query, const util::Json& variables,
                                              const Stop& stop = {});
    util::Result<std::vector<PipelineJobSummary>, CloudError> list_pipeline_jobs(uint32_t limit,
                                                                                 std::optional<std::string> status,
                                                                                 const Stop& stop = {});
    util::Result<PipelineJobStatus, CloudError> get_pipeline_job(const std::string& job_id, const Stop& stop = {});
    // The first listed job of the series that is not one of `passed_over` (jobs of its earlier uploads).
    util::Result<std::optional<std::string>, CloudError> find_job_for_series(
        const std::string& series_uid, const std::vector<std::string>& passed_over = {}, const Stop& stop = {});

    util::Result<std::vector<DiscoveredRtstruct>, CloudError> find_rtstructs_for_study(const std::string& study_uid,
                                                                                       const Stop& stop = {});
    // Both downloads stream the body into a temporary name in dest's directory and rename it over
    // dest once it is complete; a body longer than max_download_bytes is an Http error.
    util::Result<std::filesystem::path, CloudError> download_rtstruct(const std::string& study_uid,
                                                                      const std::string& series_uid,
                                                                      const std::string& sop_uid,
                                                                      const std::filesystem::path& dest,
                                                                      const Stop& stop = {});
    util::Result<std::filesystem::path, CloudError> download_result(const std::string& result_url,
                                                                    const std::filesystem::path& dest,
                                                                    const Stop& stop = {});

private:
    CloudClient(config::CloudConfig config, std::shared_ptr<AuthManager> auth, TokenSource tokens,
                std::shared_ptr<http::Client> http, CloudClientOptions options);

    util::Result<UploadResponse, CloudError> upload_chunk_once(const std::string& series_uid,
                                                               const std::vector<std::string>& chunk,
                                                               const Stop& stop);
    util::Result<UploadResponse, CloudError> upload_chunk(const std::string& series_uid,
                                                          const std::vector<std::string>& chunk, const Stop& stop);
    util::Result<PipelineJobResponse, CloudError> query_job(std::string_view query, const std::string& job_id,
                                                            const Stop& stop);
    // Adds the bearer token when the URL is on a trusted origin, and the cancellation. Every cloud
    // request takes its token here: none is asked for when the URL gets none.
    util::Result<void, CloudError> authorize(http::Request& request, const Stop& stop);
    util::Result<http::Response, CloudError> send_authorized(http::Request request, const Stop& stop);
    util::Result<std::string, CloudError> send_graphql(std::string_view query, const util::Json& variables,
                                                       const Stop& stop);
    // Sends a download request whose 2xx body streams into "<dest>.tmp", renamed over dest once
    // complete. Any other status is returned as the response, with nothing written.
    util::Result<http::Response, CloudError> download_to(http::Request request, const std::filesystem::path& dest,
                                                         const Stop& stop);
    bool is_trusted_origin(const std::string& url);

    config::CloudConfig config_;
    std::shared_ptr<AuthManager> auth_;
    TokenSource tokens_;
    std::shared_ptr<http::Client> http_;
    CloudClientOptions options_;
    CircuitBreaker breaker_;
    std::mutex base_url_mu_;
    std::optional<std::string> base_url_;
    std::atomic<bool> legacy_job_query_{false};
};

// Trims blanks and trailing "/" and adds "https://" when no http or https scheme is written.
// Returns the URL and whether the scheme was added.
std::pair<std::string, bool> normalize_base_url(std::string_view raw);
// An absolute http(s) path is used as it is (trailing "/" removed); anything else is appended to
// base with exactly one "/" between them.
std::string join_url(std::string_view base, std::string_view path);
// scheme://host[:port] in lower case with the default port left out; empty for other URLs.
std::string url_origin(std::string_view url);

std::vector<std::pair<std::string, uint64_t>> files_with_sizes(const std::vector<std::string>& files);
std::vector<std::vector<std::string>> chunk_files_for_upload(const std::vector<std::pair<std::string, uint64_t>>& files,
                                                             size_t max_files, uint64_t max_bytes);
bool is_missing_failure_fields_error(std::string_view text);

// The GraphQL texts, sent exactly as they stand.
extern const std::string_view kPipelineJobQuery;
extern const std::string_view kPipelineJobQueryLegacy;
extern const std::string_view kPipelineJobsQuery;

}  // namespace dravlin::cloud

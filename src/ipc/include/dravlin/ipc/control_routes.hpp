#pragma once
// The routes of the control interface that act or manage: pipeline actions, the configuration,
// the Elekta Monaco integration, the cloud sign-in, connection tests, the log tail and the
// diagnostics archive. Each handler takes the shared state and what its route extracts; the
// add_*_routes functions mount them on the router.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dravlin/cloud/auth.hpp"
#include "dravlin/config/model.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/database/records.hpp"
#include "dravlin/delivery/trigger.hpp"
#include "dravlin/dicom/elekta/detect.hpp"
#include "dravlin/ipc/api.hpp"
#include "dravlin/ipc/routes.hpp"
#include "dravlin/ipc/state.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/util/json.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::ipc {

class Router;

// ---- Pipeline actions ---------------------------------------------------------------------------

// The most series read per failed state by retry-failed.
inline constexpr int64_t RETRY_FAILED_LIMIT = 10000;

// DISCOVERED_CACHED for a series of origin exactly "discovered", DISCOVERED for any other.
std::string_view reentry_state(std::string_view origin);

// {"ok":true}
util::Json ok_response();
util::Json handle_pause(const IpcState& state);
util::Json handle_resume(const IpcState& state);
JsonResult handle_rescan(const IpcState& state);
// The writing handlers take the request's cancellation: once it is set (the time limit answered
// already) they change nothing more.
JsonResult handle_retry_failed(const IpcState& state, const runtime::CancellationToken& cancel = {});
JsonResult handle_retry_series(const IpcState& state, const std::string& uid,
                               const runtime::CancellationToken& cancel = {});
JsonResult handle_purge_spool(const IpcState& state, const runtime::CancellationToken& cancel = {});

// ---- Manual deliveries -------------------------------------------------------------------------

inline constexpr std::string_view kDeliveryUnavailableText = "delivery subsystem unavailable — try again shortly";

// The optional body of POST /actions/redeliver/{uid}: an object with `strategy` and
// `destination` (each a string or null; other keys ignored, none twice), or the array
// [strategy, destination].
struct RedeliverRequest {
    std::optional<std::string> strategy;
    std::optional<std::string> destination;

    static util::Result<RedeliverRequest, util::JsonError> decode(std::string_view text);
};

using ManualDeliveryResult = util::Result<delivery::RedeliveryReport, std::string>;

// {"accepted":true}, answered with status 202.
util::Json accepted_response();
// Checks and claims a discovered series (DELIVERING) under one hold of the write connection,
// then delivers its cached RTSTRUCTs in a detached task.
JsonResult handle_deliver_discovered(const IpcState& state, const std::string& uid,
                                     const runtime::CancellationToken& cancel = {});
// Redelivers the cached RTSTRUCTs of any known series in a detached task, forced, optionally
// restricted to one strategy and destination.
JsonResult handle_redeliver(const IpcState& state, const std::string& uid, const RedeliverRequest& request,
                            const runtime::CancellationToken& cancel = {});
// The detached tasks: the delivery, then its outcome written to the series.
void run_discovered_delivery(std::shared_ptr<delivery::DeliveryTrigger> trigger, database::DbHandle db,
                             std::string uid);
void run_redelivery(std::shared_ptr<delivery::DeliveryTrigger> trigger, database::DbHandle db, std::string uid,
                    std::optional<std::string> strategy, std::optional<std::string> destination);
// DELIVERED when the report counts the series delivered; otherwise DELIVERY_FAILED with its failure
// text and one more delivery attempt counted. Every failure is logged, none returned.
void finish_manual_delivery(const database::DbHandle& db, const std::string& uid, ManualDeliveryResult result);

// ---- Configuration ------------------------------------------------------------------------------

// Objects merge key by key at any depth (new keys appended, null sets a key to null); anything
// else in the patch, or a target that is not an object, replaces the target whole.
void merge_json(util::Json& target, const util::Json& patch);
JsonResult handle_get_config(const IpcState& state);
// Merges the patch into the encoded live configuration, decodes and validates the result, then
// replaces the live configuration and sends it to the reloader and the supervisor. With a claim,
// the replacement happens only if the claim is won from the route's time limit.
JsonResult handle_update_config(const IpcState& state, const util::Json& patch, AnswerClaim* claim = nullptr);

// ---- Elekta Monaco integration ------------------------------------------------------------------

inline constexpr int64_t ELEKTA_BLOCKED_SCAN_LIMIT = 200;
inline constexpr std::string_view kElektaNoEndpointText = "perfil Elekta sem endpoint DICOM configurado";
inline constexpr std::string_view kDetectionHost = "127.0.0.1";

// Where detection looks besides the configured hint. The service uses the defaults: the root
// from the environment variable PUBLIC and Monaco's fixed CMS folder.
struct MonacoSearch {
    std::optional<std::string> public_root;  // nullopt: from the environment
    std::filesystem::path cms_folder = dicom::elekta::kDefaultCmsFolder;
};

// {"code","detail"} objects for the settings that keep the profile or the DICOM destinations from
// working, in a fixed order.
util::Json elekta_alerts(const config::ServiceConfig& config);
// {"series_uid","state","error_message"} for a series whose state begins "DELIVERY_BLOCKED".
std::optional<util::Json> blocked_series_entry(const database::SeriesRecord& series);
util::Json handle_elekta_status(const IpcState& state);
util::Json handle_elekta_detect(const IpcState& state, const MonacoSearch& search = {});
JsonResult handle_elekta_test(const IpcState& state);

// ---- Cloud sign-in ------------------------------------------------------------------------------

inline constexpr std::string_view HOSPITAL_GROUP_PREFIX = "/hospitals/";
inline constexpr std::string_view AUTH_NOT_CONFIGURED_TEXT = "auth not configured";

// The `hospital_id` claim, else the text after the prefix of the first hospital group, up to the
// next '/'.
std::optional<std::string> hospital_id_of(const cloud::JwtClaims& claims);
util::Json handle_auth_status(const IpcState& state);
// Starts a device sign-in and its polling in the background; a sign-in still polling is replaced.
JsonResult handle_device_start(const IpcState& state);
util::Json handle_device_status(const IpcState& state);
JsonResult handle_logout(const IpcState& state);
// The background polling of one device sign-in; a failure is logged as a warning.
void run_device_flow(std::shared_ptr<cloud::AuthManager> auth, std::string device_code, uint64_t interval);

// ---- Connection tests ---------------------------------------------------------------------------

inline constexpr uint16_t SCP_TEST_DEFAULT_PORT = 11116;
inline constexpr std::chrono::milliseconds SCP_TEST_TIMEOUT{2000};
inline constexpr std::string_view kTestDefaultCallingAe = "DRAVLIN_SCU";

// The body of POST /test/dicom-scu: an object by key (host and port required) or an array
// [host, port, ae_title, calling_aet] of two to four elements.
struct TestDicomScuRequest {
    std::string host;
    uint16_t port = 0;
    std::string ae_title;
    std::string calling_aet;

    static util::Result<TestDicomScuRequest, util::JsonError> decode(std::string_view text);
};

// {"ok","message"} whatever the outcome.
util::Json handle_test_scp(const IpcState& state, std::chrono::milliseconds timeout = SCP_TEST_TIMEOUT);
util::Json handle_test_dicom_scu(const TestDicomScuRequest& request);

// ---- Log tail and diagnostics archive -----------------------------------------------------------

inline constexpr uint64_t kLogTailDefaultLines = 100;
inline constexpr uint64_t kLogTailMaxLines = 1000;
inline constexpr const char* kDiagnosticsFileName = "dravlin-diagnostics.zip";

struct LogTailQuery {
    std::optional<std::string> level;
    std::optional<uint64_t> lines;
    std::optional<std::string> correlation_id;

    // The query string (without '?'); the error is the decoder's reason.
    static util::Result<LogTailQuery, std::string> decode(std::string_view raw);
};

// {"entries":[...]} oldest first. Secrets are masked in what leaves (see redact.hpp).
util::Json handle_logs_tail(const IpcState& state, const LogTailQuery& query);
// The archive: config.json, stats.json, logs.json (with a log buffer) and service_info.json.
HandlerResult handle_export_diagnostics(const IpcState& state);
// Pretty JSON: two blanks per level, no final line break.
util::Result<std::string, util::JsonError> json_value_to_pretty(const util::Json& value);

// ---- Mounting -----------------------------------------------------------------------------------

void add_action_routes(Router& router);
void add_delivery_routes(Router& router);
void add_config_routes(Router& router);
void add_elekta_routes(Router& router);
void add_auth_routes(Router& router);
void add_connection_test_routes(Router& router);
void add_log_routes(Router& router);

}  // namespace dravlin::ipc

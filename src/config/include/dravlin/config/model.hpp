#pragma once
// The whole configuration of the service: one ServiceConfig with nine sections. Plain values:
// copying one copies everything (deep copy), nothing is shared. Each member's initializer is its
// default when the key is absent; required keys are marked in the field table of the decoder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravlin/config/error.hpp"
#include "dravlin/util/json.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::config {

namespace fs = std::filesystem;

inline constexpr uint32_t CURRENT_CONFIG_VERSION = 1;

struct SaveSight;  // file.hpp

enum class OutputMode { TpsOnly, FolderOnly, Both };
enum class DetectionSource { Installer, Ui, Manual };
enum class DetectionConfidence { NotDetected, Low, Medium, High };
enum class ElektaDeliveryStrategy { ElektaDicomService, ElektaIndexedFolder };

// The JSON text form: "tps_only", "installer", "not_detected", "elekta_dicom_service", ...
std::string_view to_json_name(OutputMode v);
std::string_view to_json_name(DetectionSource v);
std::string_view to_json_name(DetectionConfidence v);
std::string_view to_json_name(ElektaDeliveryStrategy v);
// The variant name that log fields show: "TpsOnly", "FolderOnly", "Both", ...
std::string_view variant_name(OutputMode v);
std::string_view variant_name(DetectionSource v);
std::string_view variant_name(DetectionConfidence v);
std::string_view variant_name(ElektaDeliveryStrategy v);

struct CloudConfig {
    std::string api_base_url;                  // required
    std::string upload_endpoint;               // required
    std::optional<std::string> dicomweb_base;  // nothing or blank: "api/dicomweb"
    bool operator==(const CloudConfig&) const = default;
};

struct AuthConfig {
    std::string keycloak_url;  // required
    std::string realm;         // required
    std::string client_id;     // required
    bool operator==(const AuthConfig&) const = default;
};

struct WatchFolder {
    fs::path path;  // required
    bool enabled = true;
    bool recursive = false;
    bool delete_after_upload = false;
    bool operator==(const WatchFolder&) const = default;
};

struct DicomScpConfig {
    bool enabled = false;
    std::string ae_title;  // required
    uint16_t port = 11116;
    std::string bind_addr = "0.0.0.0";
    std::vector<std::string> allowlist;     // calling AE titles; empty accepts any
    std::vector<std::string> ip_allowlist;  // peer addresses as text; empty accepts any
    bool operator==(const DicomScpConfig&) const = default;
};

struct InputsConfig {
    std::vector<WatchFolder> watch_folders;
    std::optional<DicomScpConfig> dicom_scp;
    bool operator==(const InputsConfig&) const = default;
};

struct FolderOutputConfig {
    fs::path path;  // required
    bool enabled = true;
    std::optional<std::string> naming_template;
    bool deliver_to_source_folder = false;
    bool operator==(const FolderOutputConfig&) const = default;
};

struct DicomScuDestination {
    std::string name;      // required
    std::string ae_title;  // required
    std::string host;      // required
    uint16_t port = 0;     // required
    std::optional<std::string> calling_aet;  // nothing: "DRAVLIN_SCU"
    bool enabled = true;
    bool operator==(const DicomScuDestination&) const = default;
};

struct OutputsConfig {
    OutputMode mode = OutputMode::Both;
    std::optional<FolderOutputConfig> folder;
    std::optional<fs::path> local_folder;
    std::vector<DicomScuDestination> dicom_scu;
    bool operator==(const OutputsConfig&) const = default;
};

struct BehaviorConfig {
    uint64_t series_idle_timeout_seconds = 60;
    uint32_t max_files_per_chunk = 500;
    // 0 passes validation; the status poller must treat it as 1 second.
    uint64_t poll_interval_secs = 30;
    uint64_t upload_recovery_interval_secs = 120;  // 0: no recovery pass
    bool operator==(const BehaviorConfig&) const = default;
};

struct SyncConfig {
    bool enabled = false;
    bool auto_deliver = false;
    uint32_t backfill_limit = 100;
    uint32_t backfill_window_days = 30;
    uint64_t poll_interval_secs = 300;
    bool operator==(const SyncConfig&) const = default;
};

struct DeliveryConfig {
    uint64_t retry_window_secs = 86400;
    uint64_t backoff_initial_secs = 30;
    uint64_t backoff_max_secs = 1800;
    uint64_t rediscovery_interval_secs = 600;
    uint32_t max_real_failures = 5;
    bool operator==(const DeliveryConfig&) const = default;
};

struct ElektaDicomEndpoint {
    std::string called_aet;  // required
    std::string calling_aet = "Dravlin";
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // required
    bool operator==(const ElektaDicomEndpoint&) const = default;
};

struct ElektaMonacoConfig {
    bool enabled = false;
    std::optional<fs::path> import_path;
    std::optional<DetectionSource> detection_source;
    DetectionConfidence detection_confidence = DetectionConfidence::NotDetected;
    ElektaDeliveryStrategy delivery_strategy = ElektaDeliveryStrategy::ElektaDicomService;
    std::optional<ElektaDicomEndpoint> dicom;
    std::optional<std::string> last_echo_ok_at;
    bool operator==(const ElektaMonacoConfig&) const = default;

    // Whether the profile can use Monaco's DICOM service: enabled, an endpoint, a called AE
    // title that is not blank (Unicode white space) and a port other than 0.
    bool dicom_ready() const;
};

struct IntegrationsConfig {
    std::optional<ElektaMonacoConfig> elekta_monaco;
    bool operator==(const IntegrationsConfig&) const = default;
};

struct ServiceConfig {
    uint32_t version = CURRENT_CONFIG_VERSION;  // required
    CloudConfig cloud;                          // required
    AuthConfig auth;                            // required
    InputsConfig inputs;
    OutputsConfig outputs;
    BehaviorConfig behavior;
    SyncConfig sync;
    DeliveryConfig delivery;
    IntegrationsConfig integrations;
    bool operator==(const ServiceConfig&) const = default;

    // Decoding from a generic JSON value (taken over) and from JSON text.
    static util::Result<ServiceConfig, util::JsonError> deserialize(util::Json value);
    static util::Result<ServiceConfig, util::JsonError> deserialize_text(std::string_view text);
    // A text is not a JSON value: use deserialize_text.
    static void deserialize(const char*) = delete;
    static void deserialize(std::string_view) = delete;
    static void deserialize(const std::string&) = delete;

    // The generic value with every field in declared order; fails only for a path that is not
    // valid UTF-8 ("path contains invalid UTF-8 characters").
    util::Result<util::Json, util::JsonError> serialize() const;
    // The file's text: pretty, two-space indent, no final line break.
    util::Result<std::string, util::JsonError> to_json_text() const;

    // Reads with version migration (rewrites the file when it migrates).
    static util::Result<ServiceConfig, ConfigError> load(const fs::path& path);
    // Reads the text as it is; never writes.
    static util::Result<ServiceConfig, ConfigError> load_without_migration(const fs::path& path);
    // The same check of a text already read: decoded as it stands, then validated.
    static util::Result<ServiceConfig, ConfigError> from_text_without_migration(std::string_view text);
    // The supported version, then a non-empty cloud.api_base_url.
    util::Result<void, ConfigError> validate() const;
    // Backup copy, temporary file, rename.
    util::Result<void, ConfigError> save(const fs::path& path) const;
    // The same save of a text already encoded (to_json_text): exactly `text` is written. `sight`,
    // when given, is told what the save found in the file it replaced.
    static util::Result<void, ConfigError> save_text(const fs::path& path, std::string_view text,
                                                     SaveSight* sight = nullptr);
};

}  // namespace dravlin::config

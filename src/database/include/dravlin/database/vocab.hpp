#pragma once
// Texts stored in the state, origin, source, status and strategy columns. The series state is
// plain text on purpose: writers pass the text, nothing validates it, and a state written by a
// newer build reads back unchanged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dravlin::database {

namespace series_state {
inline constexpr std::string_view kDiscovered = "DISCOVERED";
inline constexpr std::string_view kStaged = "STAGED";
inline constexpr std::string_view kUploading = "UPLOADING";
inline constexpr std::string_view kUploaded = "UPLOADED";
inline constexpr std::string_view kSkippedUnsupported = "SKIPPED_UNSUPPORTED";
inline constexpr std::string_view kUploadFailed = "UPLOAD_FAILED";
inline constexpr std::string_view kProcessing = "PROCESSING";
inline constexpr std::string_view kProcessingFailed = "PROCESSING_FAILED";
inline constexpr std::string_view kReadyToDeliver = "READY_TO_DELIVER";
inline constexpr std::string_view kDelivering = "DELIVERING";
inline constexpr std::string_view kAwaitingRtstruct = "AWAITING_RTSTRUCT";
inline constexpr std::string_view kDelivered = "DELIVERED";
inline constexpr std::string_view kDeliveredUnconfirmed = "DELIVERED_UNCONFIRMED";
inline constexpr std::string_view kDeliveryFailed = "DELIVERY_FAILED";
inline constexpr std::string_view kDeliveryBlockedSourceUnresolved = "DELIVERY_BLOCKED_SOURCE_UNRESOLVED";
inline constexpr std::string_view kDeliveryBlockedUnsupportedElektaLayout = "DELIVERY_BLOCKED_UNSUPPORTED_ELEKTA_LAYOUT";
inline constexpr std::string_view kDiscoveredExternal = "DISCOVERED_EXTERNAL";
inline constexpr std::string_view kDiscoveredCached = "DISCOVERED_CACHED";

// Both blocked states start with this; a blocked series is recognised by the prefix alone.
inline constexpr std::string_view kDeliveryBlockedPrefix = "DELIVERY_BLOCKED";

inline constexpr std::array<std::string_view, 18> kAll = {
    kDiscovered,        kStaged,           kUploading,
    kUploaded,          kSkippedUnsupported, kUploadFailed,
    kProcessing,        kProcessingFailed, kReadyToDeliver,
    kDelivering,        kAwaitingRtstruct, kDelivered,
    kDeliveredUnconfirmed, kDeliveryFailed, kDeliveryBlockedSourceUnresolved,
    kDeliveryBlockedUnsupportedElektaLayout, kDiscoveredExternal, kDiscoveredCached,
};

inline constexpr bool is_delivery_blocked(std::string_view state) {
    return state.substr(0, kDeliveryBlockedPrefix.size()) == kDeliveryBlockedPrefix;
}
}  // namespace series_state

// Column `origin` of `series`.
namespace series_origin {
inline constexpr std::string_view kIngest = "ingest";
inline constexpr std::string_view kDiscovered = "discovered";
}  // namespace series_origin

// Column `source` of `series`.
namespace series_source {
inline constexpr std::string_view kFolder = "folder";
inline constexpr std::string_view kScp = "scp";
inline constexpr std::string_view kCloud = "cloud";
}  // namespace series_source

// Column `delivery_type` of `delivery_log`.
namespace delivery_type {
inline constexpr std::string_view kFolder = "folder";
inline constexpr std::string_view kScu = "scu";
}  // namespace delivery_type

// Column `status` of `delivery_log`. "completed" and "sent_unconfirmed" count as delivered.
namespace delivery_status {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kSentUnconfirmed = "sent_unconfirmed";
}  // namespace delivery_status

// Column `origin` of `produced_objects`.
namespace produced_origin {
inline constexpr std::string_view kCloudDownload = "cloud_download";
}  // namespace produced_origin

// Column `result` of `auto_delivery_audit`.
namespace audit_result {
inline constexpr std::string_view kDelivered = "delivered";
inline constexpr std::string_view kFailed = "failed";
}  // namespace audit_result

// The delivery-attempt state machine of `delivery_log.state`; the order matters: from
// Delivered on, a state ends the attempt.
enum class DeliveryState : uint8_t {
    ResultAvailable = 0,
    Downloaded = 1,
    Validated = 2,
    DestinationResolved = 3,
    DeliveryPending = 4,
    DeliverySent = 5,
    Delivered = 6,
    DeliveredWithWarning = 7,
    DeliveryBlocked = 8,
    DeliveryRejected = 9,
    DeliverySentUnconfirmed = 10,
};

// "RESULT_AVAILABLE" ... "DELIVERY_SENT_UNCONFIRMED"
std::string_view state_text(DeliveryState s);
// The `status` text written beside the state: "pending", "completed", "failed", "sent_unconfirmed".
std::string_view status_text(DeliveryState s);
// True for the states that end an attempt (and stamp `finished_at`).
constexpr bool is_final(DeliveryState s) { return static_cast<uint8_t>(s) >= static_cast<uint8_t>(DeliveryState::Delivered); }

// The delivery route of `delivery_log.strategy`.
enum class DeliveryStrategy : uint8_t {
    GenericFolder = 0,
    SourceFolder = 1,
    ElektaDicomService = 2,
    ElektaIndexedFolder = 3,
    DicomScu = 4,
};

// "generic_folder", "source_folder", "elekta_dicom_service", "elekta_indexed_folder", "dicom_scu":
// the one place a strategy gets its text. The switch names every kind and has no default, so a
// kind added without its text does not compile (-Wswitch); any other value has no text.
constexpr std::string_view strategy_text(DeliveryStrategy s) {
    switch (s) {
        case DeliveryStrategy::GenericFolder: return "generic_folder";
        case DeliveryStrategy::SourceFolder: return "source_folder";
        case DeliveryStrategy::ElektaDicomService: return "elekta_dicom_service";
        case DeliveryStrategy::ElektaIndexedFolder: return "elekta_indexed_folder";
        case DeliveryStrategy::DicomScu: return "dicom_scu";
    }
    return {};
}

// Every strategy, in the order of the enum, which is the order operators are shown them in.
inline constexpr std::array<DeliveryStrategy, 5> kDeliveryStrategies = {
    DeliveryStrategy::GenericFolder, DeliveryStrategy::SourceFolder, DeliveryStrategy::ElektaDicomService,
    DeliveryStrategy::ElektaIndexedFolder, DeliveryStrategy::DicomScu};

namespace detail {
// True when the list holds, once and in order, every value that has a text.
constexpr bool lists_every_strategy() {
    size_t with_text = 0;
    for (unsigned v = 0; v <= 0xFF; ++v)
        if (!strategy_text(static_cast<DeliveryStrategy>(v)).empty()) ++with_text;
    if (with_text != kDeliveryStrategies.size()) return false;
    for (size_t i = 0; i < kDeliveryStrategies.size(); ++i) {
        if (strategy_text(kDeliveryStrategies[i]).empty()) return false;
        if (i > 0 && !(kDeliveryStrategies[i - 1] < kDeliveryStrategies[i])) return false;
    }
    return true;
}
}  // namespace detail
static_assert(detail::lists_every_strategy(), "kDeliveryStrategies must list every DeliveryStrategy once, in order");

// The strategy whose text is exactly `text` (case-sensitive), if any.
constexpr std::optional<DeliveryStrategy> strategy_from_text(std::string_view text) {
    for (DeliveryStrategy s : kDeliveryStrategies)
        if (strategy_text(s) == text) return s;
    return std::nullopt;
}

// The route family written in `delivery_type`: "folder" or "scu".
std::string_view delivery_type_of(DeliveryStrategy s);

}  // namespace dravlin::database

#pragma once
// Values of the DICOM destination route: the label that names a destination in the delivery log
// and in route filters, and what a successful send came to.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "dravlin/config/model.hpp"

namespace dravlin::delivery {

inline constexpr int SCU_MAX_ATTEMPTS = 4;
// Pauses before attempts 2, 3 and 4. Fixed on purpose: not taken from the configuration.
inline constexpr std::array<uint64_t, 3> SCU_RETRY_BACKOFF_SECS = {10, 30, 60};
inline constexpr const char* kDefaultCallingAet = "DRAVLIN_SCU";
// The delivery-log reason of a send whose answer the service's stop left unawaited. The text is
// stored in delivery-log rows and read back by exact match (a later skip of the same SOP tells
// from it that the stop, not the destination, left the send unconfirmed): never reword it, or the
// rows written before lose that standing.
inline constexpr std::string_view kUnconfirmedAtStopText =
    "C-STORE dataset sent but response not confirmed: the service stopped while the C-STORE-RSP was awaited";

struct ScuDeliveryResult {
    enum class Kind {
        Delivered,    // stored, or stored by an earlier delivery to this destination and not sent again
        Warning,      // stored with a warning status
        Unconfirmed,  // sent, now or by an earlier delivery, but no response confirmed it; never sent again
    };
    Kind kind = Kind::Delivered;
    uint16_t status = 0;  // Warning
    std::string comment;  // Warning: "" or " — " and the destination's comment
    // Unconfirmed: the service's stop, not the destination, ended the wait for the response.
    bool at_stop = false;

    bool operator==(const ScuDeliveryResult&) const = default;
};

// "{ae_title}@{host}:{port}": the name, not the label, may change without making earlier
// deliveries count as new.
std::string scu_endpoint_label(const config::DicomScuDestination& destination);
// The destination's calling AE title when set (even empty), else "DRAVLIN_SCU".
std::string scu_calling_aet(const config::DicomScuDestination& destination);

}  // namespace dravlin::delivery

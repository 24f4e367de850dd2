/*
 * Maps the delivery enums to the texts stored in the database: each delivery state to its own
 * name, each state to the coarse status of a delivery, and each strategy to its delivery type.
 */
#include "dravlin/database/vocab.hpp"

namespace dravlin::database {

std::string_view state_text(DeliveryState s) {
    switch (s) {
        case DeliveryState::ResultAvailable: return "RESULT_AVAILABLE";
        case DeliveryState::Downloaded: return "DOWNLOADED";
        case DeliveryState::Validated: return "VALIDATED";
        case DeliveryState::DestinationResolved: return "DESTINATION_RESOLVED";
        case DeliveryState::DeliveryPending: return "DELIVERY_PENDING";
        case DeliveryState::DeliverySent: return "DELIVERY_SENT";
        case DeliveryState::Delivered: return "DELIVERED";
        case DeliveryState::DeliveredWithWarning: return "DELIVERED_WITH_WARNING";
        case DeliveryState::DeliveryBlocked: return "DELIVERY_BLOCKED";
        case DeliveryState::DeliveryRejected: return "DELIVERY_REJECTED";
        case DeliveryState::DeliverySentUnconfirmed: return "DELIVERY_SENT_UNCONFIRMED";
    }
    // Reached only by a value outside the listed enumerators, which is stored as the pending
    // state.
    return "DELIVERY_PENDING";
}

std::string_view status_text(DeliveryState s) {
    switch (s) {
        case DeliveryState::Delivered:
        case DeliveryState::DeliveredWithWarning: return delivery_status::kCompleted;
        case DeliveryState::DeliveryBlocked:
        case DeliveryState::DeliveryRejected: return delivery_status::kFailed;
        case DeliveryState::DeliverySentUnconfirmed: return delivery_status::kSentUnconfirmed;
        // Every other state, such as DeliverySent or Validated, is still under way and counts as
        // pending.
        default: return delivery_status::kPending;
    }
}

std::string_view delivery_type_of(DeliveryStrategy s) {
    switch (s) {
        case DeliveryStrategy::ElektaDicomService:
        case DeliveryStrategy::DicomScu: return delivery_type::kScu;
        // Every strategy other than the two DICOM sends writes to a folder.
        default: return delivery_type::kFolder;
    }
}

}  // namespace dravlin::database

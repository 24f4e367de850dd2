/*
 * Records one route's attempt for one series and SOP in the delivery log. A route first asks
 * already_delivered, then calls begin to create the pending row and keep its id, and then moves
 * that row with one of delivered, delivered_with_warning, sent_unconfirmed, rejected or withdrawn.
 * blocked instead writes a separate row, under a lock the caller already holds.
 */
#include "delivery_log.hpp"

#include "dravlin/delivery/settings.hpp"

namespace dravlin::delivery {

using database::DeliveryState;

DeliveryAttempt::DeliveryAttempt(const database::DbHandle& db, const database::SeriesRecord& series,
                                 database::DeliveryStrategy strategy, std::string label,
                                 const std::optional<std::string>& sop_uid)
    : db_(db), series_(series), strategy_(strategy), label_(std::move(label)), sop_uid_(sop_uid) {}

util::Result<std::optional<database::DeliveryLogRecord>, DeliveryError> DeliveryAttempt::already_delivered(
    bool force, std::string_view skip_message, std::string_view label_field, util::log::Where where) const {
    // With force the log is not consulted at all, so the caller goes on as if nothing had been
    // delivered.
    if (force) return std::optional<database::DeliveryLogRecord>();
    auto done = db_.lock()->find_delivered_attempt(sop_uid_, label_, strategy_);
    if (!done) return util::fail(DeliveryError::database(done.error()));
    if (*done) {
        // With no label field name, the label is left out of the log entry.
        if (label_field.empty())
            util::log::info(kLogTarget, std::string(skip_message), {{"series_uid", series_.series_uid}}, where);
        else
            util::log::info(kLogTarget, std::string(skip_message),
                            {{"series_uid", series_.series_uid}, {std::string(label_field), label_}}, where);
    }
    return *done;
}

util::Result<void, DeliveryError> DeliveryAttempt::begin() {
    // The label goes in as both destination and endpoint. The row id kept here is the one every
    // end state and withdrawn act on, so begin must come before them.
    auto r = db_.lock()->begin_delivery_attempt(series_.id, strategy_, label_, label_, sop_uid_);
    if (!r) return util::fail(DeliveryError::database(r.error()));
    row_ = *r;
    return {};
}

util::Result<void, DeliveryError> DeliveryAttempt::delivered(std::string_view path) {
    return finish(DeliveryState::Delivered, std::nullopt, path);
}

util::Result<void, DeliveryError> DeliveryAttempt::delivered_with_warning(std::string_view warning,
                                                                          std::string_view path) {
    return finish(DeliveryState::DeliveredWithWarning, warning, path);
}

util::Result<void, DeliveryError> DeliveryAttempt::sent_unconfirmed(std::string_view reason, std::string_view path) {
    return finish(DeliveryState::DeliverySentUnconfirmed, reason, path);
}

util::Result<void, DeliveryError> DeliveryAttempt::rejected(std::string_view error) {
    return finish(DeliveryState::DeliveryRejected, error, std::nullopt);
}

util::Result<void, DeliveryError> DeliveryAttempt::withdrawn() {
    // Removes the row that begin created.
    auto r = db_.lock()->withdraw_delivery_attempt(row_);
    if (!r) return util::fail(DeliveryError::database(r.error()));
    return {};
}

// Uses the caller's already-locked database rather than db_.lock(), and never touches row_, so it
// leaves any attempt begun earlier untouched.
void DeliveryAttempt::blocked(database::Database& held, std::string_view reason) const {
    if (auto row = held.begin_delivery_attempt(series_.id, strategy_, label_, label_, sop_uid_))
        (void)held.set_delivery_state(*row, DeliveryState::DeliveryBlocked, reason, std::nullopt);
}

// Every end state goes through here: one lock and one state change on the row from begin, with a
// database failure returned as a database DeliveryError.
util::Result<void, DeliveryError> DeliveryAttempt::finish(DeliveryState state, database::OptText error,
                                                          database::OptText path) {
    auto s = db_.lock()->set_delivery_state(row_, state, error, path);
    if (!s) return util::fail(DeliveryError::database(s.error()));
    return {};
}

}  // namespace dravlin::delivery

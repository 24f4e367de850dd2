#pragma once
// The delivery log as one route sees it. A route is known there by its strategy and its label
// (the destination and the endpoint of each of its rows); one attempt is one row that starts
// "DELIVERY_PENDING" and moves once to its end state. Each step takes the database lock on its
// own, so no lock is held while the route copies, commits or sends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dravlin/database/database.hpp"
#include "dravlin/delivery/error.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::delivery {

class DeliveryAttempt {
public:
    // The references must outlive the attempt; a route keeps it for the length of one call.
    DeliveryAttempt(const database::DbHandle& db, const database::SeriesRecord& series,
                    database::DeliveryStrategy strategy, std::string label, const std::optional<std::string>& sop_uid);

    const std::string& label() const { return label_; }

    // Unless `force`: the row that shows this SOP delivered on this route, when the log has one (a
    // "completed" row, else a "sent_unconfirmed" one), so that a skip keeps the standing of that
    // earlier send. When there is one, `skip_message` is logged at INFO with `series_uid` and,
    // when `label_field` names one, the label under that name, at the route's call site.
    util::Result<std::optional<database::DeliveryLogRecord>, DeliveryError> already_delivered(
        bool force, std::string_view skip_message, std::string_view label_field = {},
        util::log::Where where = util::log::Where::current()) const;

    // The attempt's row, "DELIVERY_PENDING", with the next attempt number for this SOP, label
    // and strategy.
    util::Result<void, DeliveryError> begin();

    // The row's end states.
    util::Result<void, DeliveryError> delivered(std::string_view path);
    util::Result<void, DeliveryError> delivered_with_warning(std::string_view warning, std::string_view path);
    util::Result<void, DeliveryError> sent_unconfirmed(std::string_view reason, std::string_view path);
    util::Result<void, DeliveryError> rejected(std::string_view error);
    // The attempt came to nothing after all, for no one's fault (the RTSTRUCT could not be read for
    // it, nothing went out): its row goes, and the delivery that tries again begins its own.
    util::Result<void, DeliveryError> withdrawn();

    // A refusal before anything was written or sent: a new row straight to "DELIVERY_BLOCKED"
    // with the reason, in the caller's hold of the lock. Failures are ignored: the route reports
    // the refusal in its outcome either way.
    void blocked(database::Database& held, std::string_view reason) const;

private:
    util::Result<void, DeliveryError> finish(database::DeliveryState state, database::OptText error,
                                             database::OptText path);

    const database::DbHandle& db_;
    const database::SeriesRecord& series_;
    database::DeliveryStrategy strategy_;
    std::string label_;
    const std::optional<std::string>& sop_uid_;
    int64_t row_ = 0;
};

}  // namespace dravlin::delivery

#pragma once
// What the discovery sync asks of the delivery side: deliver the RTSTRUCTs already cached for a
// discovered series. The delivery manager implements it; the pipeline sits below delivery and
// knows it only through this interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravlin/database/records.hpp"
#include "dravlin/util/result.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::pipeline {

// The failure text of a series for which nothing was delivered and nothing went wrong.
inline constexpr std::string_view kNoRtstructDeliveredText = "no RTSTRUCT was delivered";

struct RedeliveryReport {
    // Every problem met, in order: a cached file missing, unread or not DICOM, the route errors of each
    // RTSTRUCT, or the notice that nothing is cached for the series.
    std::vector<std::string> errors;
    // Cached RTSTRUCTs delivered without a route error after at least one route was tried.
    uint64_t delivered = 0;
    // Cached RTSTRUCT rows of the series, each tried once.
    uint64_t attempted = 0;
    // Cut short by the service's stop: no verdict on the series, whose row is left as it was
    // for the start-up recovery (a claimed series goes back to waiting for its delivery).
    bool interrupted = false;
    // Sends of the delivered RTSTRUCTs that went out without a confirming answer...
    uint64_t unconfirmed = 0;
    // ...of which the service's stop ended the wait for the answer.
    uint64_t unconfirmed_at_stop = 0;
    // A route recorded a block of the series during this delivery.
    bool blocked = false;
    // Cached RTSTRUCTs not delivered only because each of their failed routes was left for a later
    // cycle, or because their cached file could not be read: the RTSTRUCT could not be read, for
    // no fault of its own (its read failed or found no room). Nothing was recorded for those routes.
    uint64_t left_for_later = 0;

    // A request that ended with a text instead of a report counts as a report with that one error.
    static RedeliveryReport of(util::Result<RedeliveryReport, std::string> result) {
        if (result) return std::move(result).value();
        RedeliveryReport report;
        report.errors.push_back(std::move(result).error());
        return report;
    }

    // Whether the series is delivered: at least one cached RTSTRUCT, every one delivered, no error.
    // The manual and the automatic delivery of cached results both decide by this.
    bool all_delivered() const { return errors.empty() && attempted > 0 && delivered == attempted; }

    // Whether the delivery only has to be made again: every cached RTSTRUCT was delivered or left
    // for a later cycle, at least one was left, and neither a block nor the stop came. Such a
    // delivery failed nothing: it waits for room, or for a read that may well succeed next time.
    bool only_left_for_later() const {
        return !interrupted && !blocked && left_for_later > 0 && delivered + left_for_later == attempted;
    }

    // The series' error text when it is not: the errors joined with "; ", or
    // kNoRtstructDeliveredText when there were none.
    std::string failure_text() const {
        return errors.empty() ? std::string(kNoRtstructDeliveredText) : util::join(errors, "; ");
    }

    // What the series' row records for this report: read by the rule every delivery of a series
    // shares (unconfirmed sends stay unconfirmed, a block recorded now is kept); none when the
    // delivery was interrupted.
    std::optional<database::SeriesDeliveryOutcome> series_outcome() const {
        database::DeliveryRoutesSummary summary;
        summary.complete = all_delivered();
        if (!summary.complete) summary.failure_text = failure_text();
        summary.unconfirmed = unconfirmed;
        summary.unconfirmed_at_stop = unconfirmed_at_stop;
        summary.blocked = blocked;
        summary.interrupted = interrupted;
        return database::series_delivery_outcome(summary);
    }

    bool operator==(const RedeliveryReport&) const = default;
};

class CachedDelivery {
public:
    virtual ~CachedDelivery() = default;
    // The error is a display text ready for the operator.
    virtual util::Result<RedeliveryReport, std::string> deliver_cached(const std::string& series_uid) = 0;
};

}  // namespace dravlin::pipeline

#pragma once
// How the control interface asks the delivery manager for deliveries of cached results: a plain
// delivery (the same operation the discovery sync uses), or an operator's explicit redelivery
// restricted to one strategy or destination and always forced.

#include <optional>
#include <string>

#include "dravlin/pipeline/cached_delivery.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::delivery {

using pipeline::RedeliveryReport;

class DeliveryTrigger : public pipeline::CachedDelivery {
public:
    // deliver_cached (from CachedDelivery): every route of the output mode, skipping what the
    // delivery log shows delivered.

    // `strategy` must be one of the five strategy texts exactly; `destination` is a route label
    // compared ignoring ASCII case. Earlier deliveries do not stop this one.
    virtual util::Result<RedeliveryReport, std::string> redeliver_explicit(
        const std::string& series_uid, const std::optional<std::string>& strategy,
        const std::optional<std::string>& destination) = 0;
};

}  // namespace dravlin::delivery

#pragma once
// The manual deliveries of the control interface: delivering a discovered series and
// redelivering the cached RTSTRUCTs of any known series, each in a detached task.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dravlin/database/database.hpp"
#include "dravlin/delivery/trigger.hpp"
#include "dravlin/ipc/api.hpp"
#include "dravlin/ipc/state.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/util/json.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::ipc {

class Router;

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
                                     const runtime::CancellationToken& stop = {});
// Redelivers the cached RTSTRUCTs of any known series in a detached task, forced, optionally
// restricted to one strategy and destination.
JsonResult handle_redeliver(const IpcState& state, const std::string& uid, const RedeliverRequest& request,
                            const runtime::CancellationToken& stop = {});
// The detached tasks: the delivery, then its outcome written to the series.
void run_discovered_delivery(std::shared_ptr<delivery::DeliveryTrigger> trigger, database::DbHandle db,
                             std::string uid);
void run_redelivery(std::shared_ptr<delivery::DeliveryTrigger> trigger, database::DbHandle db, std::string uid,
                    std::optional<std::string> strategy, std::optional<std::string> destination);
// Which manual delivery an outcome belongs to; its log texts name it.
enum class ManualDelivery { Discovered, Redelivery };

// The series' outcome, read from the report by the rule of every delivery of a series:
// DELIVERED, DELIVERED_UNCONFIRMED when a send went out without a confirming answer, or
// DELIVERY_FAILED with its failure text and one more delivery attempt counted (a block recorded
// by this delivery is kept); nothing when the service's stop cut it short. Every failure is
// logged, none returned.
void finish_manual_delivery(const database::DbHandle& db, const std::string& uid, ManualDelivery kind,
                            ManualDeliveryResult result);

// Mounting: POST /actions/deliver-discovered/{uid}, /actions/redeliver/{uid}.
void add_delivery_routes(Router& router);

}  // namespace dravlin::ipc

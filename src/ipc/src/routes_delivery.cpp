// POST /actions/deliver-discovered/{uid} and POST /actions/redeliver/{uid}: manual deliveries of
// cached RTSTRUCTs. A delivery can take minutes (several destinations, C-STORE retries with
// pauses), so the request only checks and answers 202; the delivery runs as a detached task that
// writes its outcome into the series row, where the desktop application reads it.

#include <array>

#include "dravlin/database/vocab.hpp"
#include "dravlin/ipc/detached.hpp"
#include "dravlin/ipc/router.hpp"
#include "dravlin/ipc/routes_delivery.hpp"
#include "dravlin/util/json_fields.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/text.hpp"
#include "log_target.hpp"

namespace dravlin::ipc {

namespace {

constexpr std::string_view kRedeliverRequestType = "struct RedeliverRequest";
constexpr std::string_view kRedeliverRequestTypeWithLength = "struct RedeliverRequest with 2 elements";

RedeliverRequest read_redeliver_request(util::JsonTextReader& r) {
    RedeliverRequest out;
    // Member `index`, in the order of the array form: strategy, destination.
    auto read_member = [&](size_t index) {
        (index == 0 ? out.strategy : out.destination) = util::read_optional_string(r);
    };
    static constexpr std::array<util::FieldSpec, 2> kFields{{{"strategy", false}, {"destination", false}}};
    if (r.peek_value() == '[')
        util::read_field_sequence(r, 2, 2, kRedeliverRequestTypeWithLength, read_member);
    else
        util::read_fields(r, kRedeliverRequestType, kFields, read_member);
    return out;
}

}  // namespace

util::Result<RedeliverRequest, util::JsonError> RedeliverRequest::decode(std::string_view text) {
    return util::read_json_text<RedeliverRequest>(text, read_redeliver_request);
}

util::Json accepted_response() { return util::Json{{"accepted", true}}; }

namespace {

// How each kind of manual delivery logs its outcome: each names its own kind.
struct OutcomeTexts {
    const char* delivered;
    const char* unconfirmed;
    const char* failed;
};

constexpr OutcomeTexts kDiscoveredDeliveryTexts{
    "Discovered RTSTRUCT(s) delivered",
    "Manual delivery of discovered RTSTRUCT sent but unconfirmed; marked DELIVERED_UNCONFIRMED (not retried, to "
    "avoid duplicates)",
    "Manual delivery of discovered RTSTRUCT failed"};

constexpr OutcomeTexts kRedeliveryTexts{
    "Reentrega explicita concluida (VQD-238)",
    "Reentrega explicita enviada sem confirmacao; marcada DELIVERED_UNCONFIRMED, sem novo envio (VQD-238)",
    "Reentrega explicita falhou (VQD-238)"};

}  // namespace

void finish_manual_delivery(const database::DbHandle& db, const std::string& uid, ManualDelivery kind,
                            ManualDeliveryResult result) {
    using Kind = database::SeriesDeliveryOutcome::Kind;
    const auto report = delivery::RedeliveryReport::of(std::move(result));
    // The same decision as every other delivery of a series.
    const auto outcome = report.series_outcome();
    if (!outcome) {
        // The start-up recovery takes the series up again; a stop is no failure of it.
        util::log::info(kLogTarget, "Manual delivery interrupted by shutdown; nothing recorded", {{"series_uid", uid}});
        return;
    }
    auto recorded = db.lock()->record_delivery_outcome(uid, *outcome);
    if (!recorded) {
        const char* message = "Failed to persist DELIVERY_FAILED state";
        if (outcome->kind == Kind::Delivered) message = "Failed to persist DELIVERED state";
        if (outcome->kind == Kind::DeliveredUnconfirmed) message = "Failed to persist DELIVERED_UNCONFIRMED state";
        util::log::error(kLogTarget, message, {{"series_uid", uid}, {"error", recorded.error().display()}});
        return;
    }
    const OutcomeTexts& texts = kind == ManualDelivery::Discovered ? kDiscoveredDeliveryTexts : kRedeliveryTexts;
    if (*recorded == database::OutcomeRecorded::KeptBlocked) {
        util::log::warn(kLogTarget, "Entrega bloqueada; estado preservado para acao do operador (VQD-237)",
                        {{"series_uid", uid}, {"errors", outcome->text}});
    } else if (outcome->kind == Kind::Delivered) {
        util::log::info(kLogTarget, texts.delivered, {{"series_uid", uid}, {"delivered_sops", report.delivered}});
    } else if (outcome->kind == Kind::DeliveredUnconfirmed) {
        util::log::warn(
            kLogTarget, texts.unconfirmed,
            {{"series_uid", uid}, {"delivered_sops", report.delivered}, {"unconfirmed", report.unconfirmed}});
    } else {
        util::log::warn(kLogTarget, texts.failed, {{"series_uid", uid}, {"errors", outcome->text}});
    }
}

void run_discovered_delivery(std::shared_ptr<delivery::DeliveryTrigger> trigger, database::DbHandle db, std::string uid) {
    auto result = trigger->deliver_cached(uid);
    finish_manual_delivery(db, uid, ManualDelivery::Discovered, std::move(result));
}

void run_redelivery(std::shared_ptr<delivery::DeliveryTrigger> trigger, database::DbHandle db, std::string uid,
                    std::optional<std::string> strategy, std::optional<std::string> destination) {
    auto result = trigger->redeliver_explicit(uid, strategy, destination);
    finish_manual_delivery(db, uid, ManualDelivery::Redelivery, std::move(result));
}

JsonResult handle_deliver_discovered(const IpcState& state, const std::string& uid, const runtime::CancellationToken& stop) {
    {
        // The checks and the claim are one step for every other user of the write connection:
        // of two requests for the same series, one claims it and the other finds it DELIVERING.
        auto db = state.db.lock();
        if (stop.is_cancelled()) return util::fail(ApiError::abandoned());
        auto found = find_series(*db, uid);
        if (!found) return util::fail(std::move(found).error());
        const auto& series = *found;
        if (series.origin != database::series_origin::kDiscovered)
            return util::fail(
                ApiError::bad_request("Series " + uid + " is not a discovered study (origin=" + series.origin + ")"));
        if (series.state != database::series_state::kDiscoveredCached &&
            series.state != database::series_state::kDeliveryFailed)
            return util::fail(ApiError::bad_request("Series " + uid + " is in state " + series.state +
                                                    ", expected DISCOVERED_CACHED or DELIVERY_FAILED"));
        if (!state.delivery) return util::fail(ApiError::unavailable(std::string(kDeliveryUnavailableText)));
        if (auto r = db->set_series_state(uid, database::series_state::kDelivering, std::nullopt); !r)
            return util::fail(ApiError::from_db(r.error()));
    }
    util::log::info(kLogTarget, "Manual delivery of discovered RTSTRUCT queued", {{"series_uid", uid}});
    // Not tracked: the service's stop does not wait for it (its final write then never happens,
    // and the start-up recovery puts a discovered series left in DELIVERING back).
    spawn_detached("ipc-delivery",
                   [trigger = state.delivery, db = state.db, uid] { run_discovered_delivery(trigger, db, uid); });
    return accepted_response();
}

JsonResult handle_redeliver(const IpcState& state, const std::string& uid, const RedeliverRequest& request,
                            const runtime::CancellationToken& stop) {
    {
        auto db = state.db.lock();
        if (stop.is_cancelled()) return util::fail(ApiError::abandoned());
        if (auto found = find_series(*db, uid); !found) return util::fail(std::move(found).error());
    }
    if (!state.delivery) return util::fail(ApiError::unavailable(std::string(kDeliveryUnavailableText)));
    util::log::info(kLogTarget, "Reentrega explicita enfileirada (VQD-238)",
                    {{"series_uid", uid}, {"strategy", request.strategy}, {"destination", request.destination}});
    spawn_detached("ipc-redelivery", [trigger = state.delivery, db = state.db, uid, request] {
        run_redelivery(trigger, db, uid, request.strategy, request.destination);
    });
    return accepted_response();
}

void add_delivery_routes(Router& router) {
    auto limit = router.request_limit();
    router.add(Route{"POST", "/actions/deliver-discovered/{uid}", BodyRule::None, limit, [](RequestContext& ctx) {
                         return json_reply(handle_deliver_discovered(*ctx.state, ctx.param, ctx.stop), 202);
                     }});
    router.add(Route{"POST", "/actions/redeliver/{uid}", BodyRule::OptionalJson, limit,
                     [](RequestContext& ctx) -> HandlerResult {
                         RedeliverRequest request;
                         if (ctx.body_text) {
                             auto decoded = RedeliverRequest::decode(*ctx.body_text);
                             if (!decoded) return Reply::json_body_rejected(decoded.error().display());
                             request = std::move(decoded).value();
                         }
                         return json_reply(handle_redeliver(*ctx.state, ctx.param, request, ctx.stop), 202);
                     }});
}

}  // namespace dravlin::ipc

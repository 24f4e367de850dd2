// The DICOM destination route: one RTSTRUCT sent with C-STORE to one destination.

#include "dravlin/delivery/scu_route.hpp"

#include <exception>

#include "dravlin/delivery/manager.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::delivery {

namespace net = dicom::net;

std::string scu_endpoint_label(const config::DicomScuDestination& destination) {
    return destination.ae_title + "@" + destination.host + ":" + std::to_string(destination.port);
}

std::string scu_calling_aet(const config::DicomScuDestination& destination) {
    return destination.calling_aet.value_or(kDefaultCallingAet);
}

util::Result<ScuDeliveryResult, DeliveryError> DeliveryManager::deliver_via_scu(
    const database::SeriesRecord& series, const config::DicomScuDestination& destination, const fs::path& file,
    const std::optional<std::string>& sop_uid, database::DeliveryStrategy strategy, bool force) {
    const std::string calling = scu_calling_aet(destination);
    const std::string label = scu_endpoint_label(destination);
    const std::string path_text = file.string();

    if (!force) {
        auto done = db_.lock()->is_already_delivered(sop_uid, label, strategy);
        if (!done) return util::fail(DeliveryError::database(done.error()));
        if (*done) {
            util::log::info(kLogTarget, "SCU already delivered for this SOP, skipping (idempotent)",
                            {{"series_uid", series.series_uid}, {"dest", label}});
            return ScuDeliveryResult{};
        }
    }
    int64_t row = 0;
    {
        auto r = db_.lock()->begin_delivery_attempt(series.id, strategy, label, label, sop_uid);
        if (!r) return util::fail(DeliveryError::database(r.error()));
        row = *r;
    }
    auto finish = [&](database::DeliveryState state, std::optional<std::string> error,
                      std::optional<std::string> path) -> util::Result<void, DeliveryError> {
        auto s = db_.lock()->set_delivery_state(row, state, error, path);
        if (!s) return util::fail(DeliveryError::database(s.error()));
        return {};
    };

    // The network waits end early when the service stops.
    net::ScuCallOptions options;
    options.interrupted = [stop = tuning_.stop] { return stop.is_cancelled(); };

    // The probe only informs the log: a destination that refuses C-ECHO may still store.
    util::log::info(kLogTarget, "Verifying connectivity via C-ECHO",
                    {{"dest_name", destination.name},
                     {"dest_ae", destination.ae_title},
                     {"host", destination.host},
                     {"port", destination.port}});
    auto echo = [&]() -> net::ScuResult<void> {
        try {
            return net::send_c_echo(calling, destination.host, destination.port, destination.ae_title, options);
        } catch (const std::exception& e) {
            return util::fail(net::ScuError::join(e.what()));
        }
    }();
    if (echo) {
        util::log::debug(kLogTarget, "C-ECHO successful", {{"dest_name", destination.name}});
    } else {
        util::log::warn(kLogTarget, "C-ECHO failed, will attempt C-STORE anyway",
                        {{"dest_name", destination.name}, {"error", echo.error().display()}});
    }

    net::ScuError last;
    for (int i = 0; i < SCU_MAX_ATTEMPTS; ++i) {
        if (i > 0) {
            util::log::warn(kLogTarget, "Retrying SCU delivery after backoff",
                            {{"dest_name", destination.name},
                             {"attempt", i},
                             {"backoff_secs", SCU_RETRY_BACKOFF_SECS[static_cast<size_t>(i - 1)]}});
            // Stopping during the pause ends the retries with the last failure.
            if (tuning_.stop.wait_for(tuning_.scu_retry_pauses[static_cast<size_t>(i - 1)])) break;
        }
        auto stored = [&]() -> net::ScuResult<net::StoreOutcome> {
            try {
                return net::send_c_store(file, calling, destination.host, destination.port, destination.ae_title,
                                         options);
            } catch (const std::exception& e) {
                return util::fail(net::ScuError::join(e.what()));
            }
        }();
        if (stored && stored->kind == net::StoreOutcome::Kind::Success) {
            if (auto f = finish(database::DeliveryState::Delivered, std::nullopt, path_text); !f)
                return util::fail(f.error());
            util::log::info(kLogTarget, "Delivered via SCU",
                            {{"series_uid", series.series_uid},
                             {"dest_name", destination.name},
                             {"dest_ae", destination.ae_title}});
            return ScuDeliveryResult{};
        }
        if (stored) {
            const std::string text = "C-STORE warning " + net::status_hex(stored->status) + stored->comment;
            if (auto f = finish(database::DeliveryState::DeliveredWithWarning, text, path_text); !f)
                return util::fail(f.error());
            util::log::warn(kLogTarget, "C-STORE aceito com warning pelo destino (VQD-240)",
                            {{"series_uid", series.series_uid},
                             {"dest_name", destination.name},
                             {"status", net::status_hex(stored->status)}});
            return ScuDeliveryResult{ScuDeliveryResult::Kind::Warning, stored->status, stored->comment};
        }
        if (stored.error().kind == net::ScuError::Kind::Unconfirmed) {
            // The destination may hold the object already: sending again could duplicate it.
            const std::string reason = stored.error().display();
            util::log::warn(kLogTarget,
                            "C-STORE sent but unconfirmed; NOT retrying to avoid a duplicate — marking "
                            "sent_unconfirmed",
                            {{"series_uid", series.series_uid},
                             {"dest_name", destination.name},
                             {"dest_ae", destination.ae_title},
                             {"reason", reason}});
            if (auto f = finish(database::DeliveryState::DeliverySentUnconfirmed, reason, path_text); !f)
                return util::fail(f.error());
            return ScuDeliveryResult{ScuDeliveryResult::Kind::Unconfirmed, 0, {}};
        }
        last = std::move(stored).error();
        util::log::warn(kLogTarget, "C-STORE attempt failed",
                        {{"dest_name", destination.name},
                         {"attempt", i + 1},
                         {"max_attempts", SCU_MAX_ATTEMPTS},
                         {"error", last.display()}});
    }
    if (auto f = finish(database::DeliveryState::DeliveryRejected, last.display(), std::nullopt); !f)
        return util::fail(f.error());
    return util::fail(DeliveryError::scu(last));
}

}  // namespace dravlin::delivery

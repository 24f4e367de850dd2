// The DICOM destination route: one RTSTRUCT sent with C-STORE to one destination.

#include "dravlin/delivery/scu_route.hpp"

#include <exception>

#include "dravlin/delivery/manager.hpp"
#include "dravlin/util/log.hpp"
#include "delivery_log.hpp"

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
    // Once the service stops, no connection is opened: the send waits for the restart.
    if (stop_.is_cancelled()) return util::fail(DeliveryError::interrupted());

    const std::string calling = scu_calling_aet(destination);
    const std::string path_text = file.string();
    DeliveryAttempt attempt(db_, series, strategy, scu_endpoint_label(destination), sop_uid);

    auto done = attempt.already_delivered(force, "SCU already delivered for this SOP, skipping (idempotent)", "dest");
    if (!done) return util::fail(done.error());
    if (*done) {
        // Nothing is sent again, and the skip keeps the earlier send's standing: a send the
        // destination never confirmed is still unconfirmed, and still says whether our stop
        // ended the wait for its answer.
        const database::DeliveryLogRecord& earlier = **done;
        if (earlier.status != database::delivery_status::kSentUnconfirmed) return ScuDeliveryResult{};
        const bool at_stop = earlier.error == kUnconfirmedAtStopText;
        return ScuDeliveryResult{ScuDeliveryResult::Kind::Unconfirmed, 0, {}, at_stop};
    }
    if (auto r = attempt.begin(); !r) return util::fail(r.error());

    // The network waits end early when the service stops.
    net::ScuCallOptions options;
    options.interrupted = [stop = stop_] { return stop.is_cancelled(); };

    // A stop before the data set has gone out whole is no verdict on the destination: the row
    // stays "DELIVERY_PENDING" (status "pending", which never counts as delivered) and the series
    // "DELIVERING", which the start-up recovery returns to "READY_TO_DELIVER"; the send is made
    // again after the restart. A stop after it comes back from the sender as unconfirmed.
    auto interrupted = [&]() -> util::Result<ScuDeliveryResult, DeliveryError> {
        util::log::info(kLogTarget, "SCU delivery interrupted by shutdown; the attempt is left for the restart",
                        {{"series_uid", series.series_uid}, {"dest_name", destination.name}});
        return util::fail(DeliveryError::interrupted());
    };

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
    if (stop_.is_cancelled()) return interrupted();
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
            if (stop_.wait_for(tuning_.scu_retry_pauses[static_cast<size_t>(i - 1)])) return interrupted();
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
            if (auto f = attempt.delivered(path_text); !f)
                return util::fail(f.error());
            util::log::info(kLogTarget, "Delivered via SCU",
                            {{"series_uid", series.series_uid},
                             {"dest_name", destination.name},
                             {"dest_ae", destination.ae_title}});
            return ScuDeliveryResult{};
        }
        if (stored) {
            const std::string text = "C-STORE warning " + net::status_hex(stored->status) + stored->comment;
            if (auto f = attempt.delivered_with_warning(text, path_text); !f)
                return util::fail(f.error());
            util::log::warn(kLogTarget, "C-STORE aceito com warning pelo destino (VQD-240)",
                            {{"series_uid", series.series_uid},
                             {"dest_name", destination.name},
                             {"status", net::status_hex(stored->status)}});
            return ScuDeliveryResult{ScuDeliveryResult::Kind::Warning, stored->status, stored->comment};
        }
        if (stored.error().is_interrupted()) return interrupted();
        if (stored.error().kind == net::ScuError::Kind::Unconfirmed) {
            // The destination may hold the object already: sending again could duplicate it.
            // When our own stop ended the wait for the answer, the record says so rather than
            // blame the destination.
            const bool at_stop = stop_.is_cancelled();
            const std::string reason = at_stop ? std::string(kUnconfirmedAtStopText) : stored.error().display();
            util::log::warn(kLogTarget,
                            "C-STORE sent but unconfirmed; NOT retrying to avoid a duplicate — marking "
                            "sent_unconfirmed",
                            {{"series_uid", series.series_uid},
                             {"dest_name", destination.name},
                             {"dest_ae", destination.ae_title},
                             {"reason", reason}});
            if (auto f = attempt.sent_unconfirmed(reason, path_text); !f)
                return util::fail(f.error());
            return ScuDeliveryResult{ScuDeliveryResult::Kind::Unconfirmed, 0, {}, at_stop};
        }
        // A failure the stop may have caused is not counted either.
        if (stop_.is_cancelled()) return interrupted();
        last = std::move(stored).error();
        util::log::warn(kLogTarget, "C-STORE attempt failed",
                        {{"dest_name", destination.name},
                         {"attempt", i + 1},
                         {"max_attempts", SCU_MAX_ATTEMPTS},
                         {"error", last.display()}});
    }
    if (auto f = attempt.rejected(last.display()); !f)
        return util::fail(f.error());
    return util::fail(DeliveryError::scu(last));
}

}  // namespace dravlin::delivery

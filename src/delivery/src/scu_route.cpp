// The DICOM destination route: one RTSTRUCT sent with C-STORE to one destination.

#include "dravlin/delivery/scu_route.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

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

namespace {

using ScuOutcome = util::Result<ScuDeliveryResult, DeliveryError>;

// A send skipped because an earlier one recorded this SOP: nothing is sent again, and the skip
// keeps the earlier send's standing. A send the destination never confirmed is still
// unconfirmed, and still says whether our stop ended the wait for its answer.
ScuDeliveryResult earlier_send(const database::DeliveryLogRecord& earlier) {
    if (earlier.status != database::delivery_status::kSentUnconfirmed) return ScuDeliveryResult{};
    const bool at_stop = earlier.error == kUnconfirmedAtStopText;
    return ScuDeliveryResult{ScuDeliveryResult::Kind::Unconfirmed, 0, {}, at_stop};
}

// One send of an RTSTRUCT to one DICOM destination whose delivery-log row is begun: the C-ECHO
// probe, then the C-STORE attempts, each ending the row as it came out.
class ScuSend {
public:
    ScuSend(const database::SeriesRecord& series, const config::DicomScuDestination& destination, const fs::path& file,
            DeliveryAttempt& attempt, runtime::CancellationToken stop, const DeliveryTuning& tuning)
        : series_(series),
          destination_(destination),
          file_(file),
          attempt_(attempt),
          stop_(std::move(stop)),
          tuning_(tuning),
          calling_(scu_calling_aet(destination)),
          path_text_(file.string()) {
        // The network waits end early when the service stops.
        options_.interrupted = [stop = stop_] { return stop.is_cancelled(); };
        options_.read_wait.stop = stop_;
    }

    ScuOutcome run() {
        if (!check_echo()) return interrupted();
        return store_with_retries();
    }

private:
    // A stop before the data set has gone out whole is no verdict on the destination: the row
    // stays "DELIVERY_PENDING" (status "pending", which never counts as delivered) and the series
    // "DELIVERING", which the start-up recovery returns to "READY_TO_DELIVER"; the send is made
    // again after the restart. A stop after it comes back from the sender as unconfirmed.
    ScuOutcome interrupted() const {
        util::log::info(kLogTarget, "SCU delivery interrupted by shutdown; the attempt is left for the restart",
                        {{"series_uid", series_.series_uid}, {"dest_name", destination_.name}});
        return util::fail(DeliveryError::interrupted());
    }

    // The probe only informs the log: a destination that refuses C-ECHO may still store. False
    // when the service's stop came meanwhile.
    bool check_echo() const {
        util::log::info(kLogTarget, "Verifying connectivity via C-ECHO",
                        {{"dest_name", destination_.name},
                         {"dest_ae", destination_.ae_title},
                         {"host", destination_.host},
                         {"port", destination_.port}});
        const net::ScuResult<void> echo = send_echo();
        if (stop_.is_cancelled()) return false;
        if (echo) {
            util::log::debug(kLogTarget, "C-ECHO successful", {{"dest_name", destination_.name}});
        } else {
            util::log::warn(kLogTarget, "C-ECHO failed, will attempt C-STORE anyway",
                            {{"dest_name", destination_.name}, {"error", echo.error().display()}});
        }
        return true;
    }

    net::ScuResult<void> send_echo() const {
        try {
            return net::send_c_echo(calling_, destination_.host, destination_.port, destination_.ae_title, options_);
        } catch (const std::exception& e) {
            return util::fail(net::ScuError::join(e.what()));
        }
    }

    net::ScuResult<net::StoreOutcome> send_store() const {
        try {
            return net::send_c_store(file_, calling_, destination_.host, destination_.port, destination_.ae_title,
                                     options_);
        } catch (const std::exception& e) {
            return util::fail(net::ScuError::join(e.what()));
        }
    }

    // Up to SCU_MAX_ATTEMPTS attempts with the fixed pauses between them; when none settles the
    // send, the row is rejected with the last failure.
    ScuOutcome store_with_retries() {
        net::ScuError last;
        for (int i = 0; i < SCU_MAX_ATTEMPTS; ++i) {
            if (i > 0 && stopped_in_backoff(i)) return interrupted();
            if (std::optional<ScuOutcome> settled = store_once(i, last)) return std::move(*settled);
        }
        if (auto f = attempt_.rejected(last.display()); !f)
            return util::fail(f.error());
        return util::fail(DeliveryError::scu(last));
    }

    // The pause before attempt `i` (counted from 0); true when the service's stop ended it.
    bool stopped_in_backoff(int i) const {
        util::log::warn(kLogTarget, "Retrying SCU delivery after backoff",
                        {{"dest_name", destination_.name},
                         {"attempt", i},
                         {"backoff_secs", SCU_RETRY_BACKOFF_SECS[static_cast<size_t>(i - 1)]}});
        return stop_.wait_for(tuning_.scu_retry_pauses[static_cast<size_t>(i - 1)]);
    }

    // One C-STORE attempt (`i` counted from 0): what settles the send, or none after a failure
    // that leaves it to the next attempt, which `last` then holds.
    std::optional<ScuOutcome> store_once(int i, net::ScuError& last) {
        net::ScuResult<net::StoreOutcome> stored = send_store();
        if (stored && stored->kind == net::StoreOutcome::Kind::Success) return stored_without_warning();
        if (stored) return stored_with_warning(*stored);
        if (stored.error().is_interrupted()) return interrupted();
        if (stored.error().kind == net::ScuError::Kind::Unconfirmed) return sent_unconfirmed(stored.error());
        // A failure the stop may have caused is not counted either.
        if (stop_.is_cancelled()) return interrupted();
        if (stored.error().file_not_read()) return not_read(stored.error());
        last = std::move(stored).error();
        util::log::warn(kLogTarget, "C-STORE attempt failed",
                        {{"dest_name", destination_.name},
                         {"attempt", i + 1},
                         {"max_attempts", SCU_MAX_ATTEMPTS},
                         {"error", last.display()}});
        return std::nullopt;
    }

    // The file could not be read for the send, for a reason of its read's (it failed, or found no
    // room in the service's read memory): nothing went out, and neither the file nor the
    // destination is at fault. No attempt counts it, none follows now and nothing is recorded:
    // the row goes, and the route is left for a later cycle, whose delivery begins its own.
    ScuOutcome not_read(const net::ScuError& error) {
        util::log::warn(kLogTarget, "RTSTRUCT not read for the C-STORE; the send is left for a later cycle",
                        {{"series_uid", series_.series_uid},
                         {"dest_name", destination_.name},
                         {"error", error.display()}});
        if (auto f = attempt_.withdrawn(); !f) return util::fail(f.error());
        return util::fail(DeliveryError::scu(error));
    }

    ScuOutcome stored_without_warning() {
        if (auto f = attempt_.delivered(path_text_); !f)
            return util::fail(f.error());
        util::log::info(kLogTarget, "Delivered via SCU",
                        {{"series_uid", series_.series_uid},
                         {"dest_name", destination_.name},
                         {"dest_ae", destination_.ae_title}});
        return ScuDeliveryResult{};
    }

    ScuOutcome stored_with_warning(const net::StoreOutcome& stored) {
        const std::string text = "C-STORE warning " + net::status_hex(stored.status) + stored.comment;
        if (auto f = attempt_.delivered_with_warning(text, path_text_); !f)
            return util::fail(f.error());
        util::log::warn(kLogTarget, "C-STORE aceito com warning pelo destino (VQD-240)",
                        {{"series_uid", series_.series_uid},
                         {"dest_name", destination_.name},
                         {"status", net::status_hex(stored.status)}});
        return ScuDeliveryResult{ScuDeliveryResult::Kind::Warning, stored.status, stored.comment};
    }

    // The destination may hold the object already: sending again could duplicate it. When our
    // own stop ended the wait for the answer, the record says so rather than blame the
    // destination.
    ScuOutcome sent_unconfirmed(const net::ScuError& error) {
        const bool at_stop = stop_.is_cancelled();
        const std::string reason = at_stop ? std::string(kUnconfirmedAtStopText) : error.display();
        util::log::warn(kLogTarget,
                        "C-STORE sent but unconfirmed; NOT retrying to avoid a duplicate — marking "
                        "sent_unconfirmed",
                        {{"series_uid", series_.series_uid},
                         {"dest_name", destination_.name},
                         {"dest_ae", destination_.ae_title},
                         {"reason", reason}});
        if (auto f = attempt_.sent_unconfirmed(reason, path_text_); !f)
            return util::fail(f.error());
        return ScuDeliveryResult{ScuDeliveryResult::Kind::Unconfirmed, 0, {}, at_stop};
    }

    const database::SeriesRecord& series_;
    const config::DicomScuDestination& destination_;
    const fs::path& file_;
    DeliveryAttempt& attempt_;
    const runtime::CancellationToken stop_;
    const DeliveryTuning& tuning_;
    const std::string calling_;
    const std::string path_text_;
    net::ScuCallOptions options_;
};

}  // namespace

util::Result<ScuDeliveryResult, DeliveryError> DeliveryManager::deliver_via_scu(
    const database::SeriesRecord& series, const config::DicomScuDestination& destination, const fs::path& file,
    const std::optional<std::string>& sop_uid, database::DeliveryStrategy strategy, bool force) {
    // Once the service stops, no connection is opened: the send waits for the restart.
    if (stop_.is_cancelled()) return util::fail(DeliveryError::interrupted());

    DeliveryAttempt attempt(db_, series, strategy, scu_endpoint_label(destination), sop_uid);
    auto done = attempt.already_delivered(force, "SCU already delivered for this SOP, skipping (idempotent)", "dest");
    if (!done) return util::fail(done.error());
    if (*done) return earlier_send(**done);
    if (auto r = attempt.begin(); !r) return util::fail(r.error());
    return ScuSend(series, destination, file, attempt, stop_, tuning_).run();
}

}  // namespace dravlin::delivery

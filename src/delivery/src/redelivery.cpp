// Delivery, on request, of the RTSTRUCTs already cached for a series: the control interface's
// manual deliveries and the discovery sync's automatic delivery.

#include <sys/stat.h>

#include "dravlin/delivery/manager.hpp"
#include "dravlin/delivery/naming.hpp"
#include "dravlin/dicom/parser.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "routes.hpp"

namespace dravlin::delivery {

using database::DeliveryStrategy;

// Looks up the series and checks that a route is offered. It then delivers each cached RTSTRUCT
// row through deliver_rtstruct and merges each row's outcome into one report. Database errors
// abort the whole call. Problems with single files only add to report.errors and move on to the
// next row.
util::Result<RedeliveryReport, DeliveryError> DeliveryManager::redeliver_series(const std::string& series_uid,
                                                                                const DeliveryFilter& filter) {
    std::optional<database::SeriesRecord> series;
    {
        auto r = db_.lock()->get_series(series_uid);
        if (!r) return util::fail(DeliveryError::database(r.error()));
        series = std::move(*r);
    }
    if (!series) return util::fail(DeliveryError::failed("series " + series_uid + " not found"));

    // The settings are read once as a snapshot, so a concurrent apply_outputs cannot change the
    // answer mid-check.
    if (!offers_any_route(settings_snapshot()))
        return util::fail(DeliveryError::failed("no delivery destination configured for the current output mode"));

    std::vector<database::DownloadedRtstruct> rows;
    {
        auto r = db_.lock()->list_downloaded_rtstructs(series->id);
        if (!r) return util::fail(DeliveryError::database(r.error()));
        rows = std::move(*r);
    }
    RedeliveryReport report;
    // With no rows, a report is returned rather than a failure, with attempted left at 0 and no
    // first attempt marked.
    if (rows.empty()) {
        report.errors.push_back(
            "no cached RTSTRUCT recorded for this series (discovery sync has not downloaded it yet)");
        return report;
    }
    if (auto r = db_.lock()->mark_first_delivery_attempt(series_uid); !r)
        return util::fail(DeliveryError::database(r.error()));

    // Counts every row, including those later skipped for a missing or unreadable file.
    report.attempted = rows.size();
    for (const auto& row : rows) {
        // After a stop the rest waits for the next request or the start-up recovery.
        if (stop_.is_cancelled()) {
            report.interrupted = true;
            break;
        }
        // A recorded cache_path takes precedence; otherwise the name is derived from the SOP UID
        // under cache_dir_.
        const fs::path file =
            row.cache_path ? fs::path(*row.cache_path) : cache_dir_ / cached_rtstruct_file_name(row.sop_uid);
        // A cache file our disk fails to show or read is not missing nor invalid: it is left for a
        // later cycle, like an RTSTRUCT a route could not read.
        auto not_read = [&](const util::IoError& error) {
            util::log::warn(kLogTarget, "Cached RTSTRUCT could not be read; left for a later cycle",
                            {{"series_uid", series_uid},
                             {"sop_uid", row.sop_uid},
                             {"path", util::path_text(file)},
                             {"error", error.display()}});
            report.errors.push_back("cached file for SOP " + row.sop_uid + " could not be read (" +
                                    util::path_text(file) + "): " + error.display());
            ++report.left_for_later;
        };
        struct stat st{};
        // A stat error that is the file's own counts as a missing file. Any other error, such as a
        // failing disk, leaves the row for a later cycle.
        if (::stat(file.c_str(), &st) != 0) {
            const int code = errno;
            if (!util::is_the_files_own_error(code)) {
                not_read(util::IoError::from_errno(code));
                continue;
            }
            report.errors.push_back("cache file missing for SOP " + row.sop_uid + " (" + util::path_text(file) + ")");
            continue;
        }
        // The Part 10 preamble is checked before delivery: Unread is a read failure left for
        // later, and Absent means the file is not DICOM.
        const auto preamble = dicom::check_part10_preamble(file);
        if (preamble.found == dicom::Part10Preamble::Unread) {
            not_read(preamble.error);
            continue;
        }
        if (preamble.found == dicom::Part10Preamble::Absent) {
            report.errors.push_back("cached file for SOP " + row.sop_uid + " is not valid DICOM");
            continue;
        }
        // Set per row just before its delivery, so with several rows the series holds the SOP UID
        // of the last row reached.
        if (auto r = db_.lock()->set_rtstruct_sop_uid(series_uid, row.sop_uid); !r)
            return util::fail(DeliveryError::database(r.error()));
        auto outcome = deliver_rtstruct(*series, file, row.sop_uid, filter);
        if (outcome.interrupted) report.interrupted = true;
        if (outcome.blocked) report.blocked = true;
        // A row with no errors but zero attempts, for instance because the filter matched no
        // route, is counted neither as delivered nor as an error.
        if (outcome.errors.empty() && outcome.attempted > 0) {
            ++report.delivered;
            report.unconfirmed += outcome.unconfirmed;
            report.unconfirmed_at_stop += outcome.unconfirmed_at_stop;
        } else {
            // A row is left for later only when every one of its errors was: with 2 errors and
            // left_for_later 2 it counts; with left_for_later 1 it does not.
            if (!outcome.interrupted && !outcome.errors.empty() && outcome.left_for_later == outcome.errors.size())
                ++report.left_for_later;
            for (auto& e : outcome.errors) report.errors.push_back(std::move(e));
        }
    }
    return report;
}

util::Result<RedeliveryReport, std::string> DeliveryManager::deliver_cached(const std::string& series_uid) {
    auto r = redeliver_series(series_uid, DeliveryFilter{});
    if (!r) return util::fail(r.error().display());
    return std::move(*r);
}

util::Result<RedeliveryReport, std::string> DeliveryManager::redeliver_explicit(
    const std::string& series_uid, const std::optional<std::string>& strategy,
    const std::optional<std::string>& destination) {
    std::optional<DeliveryStrategy> parsed;
    if (strategy) {
        // An unknown name fails with every valid strategy listed, separated by ", ".
        parsed = database::strategy_from_text(*strategy);
        if (!parsed) {
            std::string valid;
            for (auto s : database::kDeliveryStrategies) {
                if (!valid.empty()) valid += ", ";
                valid += database::strategy_text(s);
            }
            return util::fail("estrategia desconhecida: " + *strategy + " (validas: " + valid + ")");
        }
    }
    std::optional<std::string> strategy_field;
    if (parsed) strategy_field = std::string(database::strategy_text(*parsed));
    util::log::info(kLogTarget, "Reentrega explicita solicitada (VQD-238)",
                    {{"series_uid", series_uid}, {"strategy", strategy_field}, {"destination", destination}});

    DeliveryFilter filter{destination, parsed, true};
    auto r = redeliver_series(series_uid, filter);
    if (!r) return util::fail(r.error().display());
    // Rows were tried, none was delivered and no error came back: each row either produced no
    // delivery attempt or the loop stopped early, and this is returned as a failure.
    if (r->attempted > 0 && r->delivered == 0 && r->errors.empty())
        return util::fail(DeliveryError::failed("nenhum destino corresponde a estrategia/destino pedidos").display());
    return std::move(*r);
}

}  // namespace dravlin::delivery

// One RTSTRUCT delivered to every route the settings offer, in a fixed order: the folder, each
// DICOM destination, the Elekta indexed folder, the Elekta DICOM service. No route's failure
// stops the next one; each is logged and collected in the outcome.

#include "dravlin/delivery/manager.hpp"
#include "dravlin/delivery/naming.hpp"
#include "dravlin/dicom/elekta/rtstruct.hpp"
#include "dravlin/dicom/parser.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"
#include "delivery_log.hpp"
#include "routes.hpp"

namespace dravlin::delivery {

namespace elekta = dicom::elekta;
using database::DeliveryStrategy;

namespace {

std::string mode_name(config::OutputMode mode) { return std::string(config::variant_name(mode)); }

// Monaco's DICOM service as a destination of the DICOM route.
config::DicomScuDestination elekta_destination(const config::ElektaDicomEndpoint& endpoint) {
    return config::DicomScuDestination{"Elekta Monaco", endpoint.called_aet, endpoint.host, endpoint.port,
                                       endpoint.calling_aet, true};
}

// A route whose target is known before its turn comes.
DeliveryRoute fixed_route(std::string error_prefix, RouteTarget target) {
    return {std::move(error_prefix), [target = std::move(target)]() -> RouteOpening { return target; }};
}

RouteSent route_sent(const ScuDeliveryResult& sent) {
    if (sent.kind != ScuDeliveryResult::Kind::Unconfirmed) return RouteSent::Done;
    return sent.at_stop ? RouteSent::UnconfirmedAtStop : RouteSent::Unconfirmed;
}

// A route's send that the service's stop cut short; anything else is a failure.
bool interrupted(const util::Result<ScuDeliveryResult, DeliveryError>& r) { return !r && r.error().is_interrupted(); }

// Why Monaco would not take the RTSTRUCT, when it would not: it takes one only when it can attach
// it to the CT it was drawn on. The read of the RTSTRUCT waits for room as `wait` says; one that
// failed for no fault of the file's (its read failed, found no room, or was stopped) is no refusal
// but the read's outcome.
util::Result<std::optional<std::string>, dicom::ParseError> monaco_refusal(const database::DbHandle& db_handle,
                                                                           const fs::path& file,
                                                                           const dicom::ReadWait& wait) {
    auto identity = elekta::inspect_rtstruct_file(file, wait);
    if (!identity && identity.error().not_the_files_fault()) return util::fail(std::move(identity).error());
    if (!identity) return "nao foi possivel ler o RTSTRUCT: " + identity.error().display();
    std::optional<elekta::LocalCtSeries> local;
    if (identity->referenced_series_uids.size() == 1) {
        auto db = db_handle.lock();
        auto row = db->get_series(identity->referenced_series_uids.front());
        if (row && *row) {
            elekta::LocalCtSeries ct;
            if (auto instances = db->list_instances((*row)->id))
                for (const auto& i : *instances) ct.sop_uids.push_back(i.sop_uid);
            ct.series_uid = (*row)->series_uid;
            ct.study_uid = (*row)->study_uid;
            ct.patient_id = (*row)->patient_id;
            local = std::move(ct);
        }
    }
    auto valid = elekta::validate_for_monaco(*identity, local);
    if (valid) return std::optional<std::string>();
    std::vector<std::string> texts;
    for (const auto& issue : valid.error()) texts.push_back(issue.display());
    return util::join(texts, "; ");
}

// A route's opening when the RTSTRUCT could not be read to find its folder: left for a later cycle
// (or, stopped, for the restart) with `error` as its text, and no block.
RouteNotRead folder_not_read(const database::SeriesRecord& series, const SourceFolderError& error) {
    if (!error.stopped())
        util::log::warn(kLogTarget, "RTSTRUCT not read to resolve the source folder; the route is left for a later cycle",
                        {{"series_uid", series.series_uid}, {"error", error.display()}});
    return RouteNotRead{error.display(), error.stopped()};
}

// One route into the outcome: a refusal is reported; a target is skipped when the filter leaves
// it out, and otherwise counts as attempted whatever its call comes to.
void run_route(const DeliveryRoute& route, const DeliveryFilter& filter, DeliveryOutcome& outcome) {
    RouteOpening opening = route.open();
    if (const auto* not_read = std::get_if<RouteNotRead>(&opening)) {
        // Counted: the route was to be tried, and is, at a later cycle.
        ++outcome.attempted;
        if (not_read->stopped) {
            outcome.interrupted = true;
            outcome.errors.push_back(route.error_prefix + DeliveryError::interrupted().display());
        } else {
            ++outcome.left_for_later;
            outcome.errors.push_back(route.error_prefix + not_read->reason);
        }
        return;
    }
    if (const auto* refusal = std::get_if<RouteRefusal>(&opening)) {
        outcome.blocked = true;
        if (refusal->counts_as_attempted) ++outcome.attempted;
        outcome.errors.push_back(route.error_prefix + refusal->reason);
        return;
    }
    const auto* target = std::get_if<RouteTarget>(&opening);
    if (!target || !filter.matches(target->strategy, target->label)) return;
    ++outcome.attempted;
    auto sent = target->call();
    if (!sent) {
        if (sent.error().left_for_later) ++outcome.left_for_later;
        outcome.errors.push_back(route.error_prefix + sent.error().text);
    } else if (*sent == RouteSent::Unconfirmed || *sent == RouteSent::UnconfirmedAtStop) {
        ++outcome.unconfirmed;
        if (*sent == RouteSent::UnconfirmedAtStop) ++outcome.unconfirmed_at_stop;
    } else if (*sent == RouteSent::Interrupted) {
        // Still an entry: a caller that only counts errors must not take it for delivered.
        outcome.interrupted = true;
        outcome.errors.push_back(route.error_prefix + DeliveryError::interrupted().display());
    }
}

}  // namespace

bool offers_folder_route(const DeliverySettings& s) {
    return s.mode != config::OutputMode::TpsOnly && s.folder_enabled && s.folder_path;
}

bool offers_scu_routes(const DeliverySettings& s) { return s.mode != config::OutputMode::FolderOnly; }

// The indexed folder is written in every mode.
bool offers_elekta_indexed_route(const DeliverySettings& s) {
    return s.elekta && s.elekta->enabled &&
           s.elekta->delivery_strategy == config::ElektaDeliveryStrategy::ElektaIndexedFolder;
}

// Monaco's DICOM service is a DICOM route.
bool offers_elekta_service_route(const DeliverySettings& s) {
    return s.mode != config::OutputMode::FolderOnly && s.elekta &&
           s.elekta->delivery_strategy == config::ElektaDeliveryStrategy::ElektaDicomService && s.elekta->dicom_ready();
}

bool offers_any_route(const DeliverySettings& s) {
    return offers_folder_route(s) || (offers_scu_routes(s) && !s.scu_destinations.empty()) ||
           offers_elekta_indexed_route(s) || offers_elekta_service_route(s);
}

DeliveryOutcome DeliveryManager::deliver_rtstruct(const database::SeriesRecord& series, const fs::path& file,
                                                  const std::optional<std::string>& sop_uid,
                                                  const DeliveryFilter& filter) {
    record_provenance(series, file, sop_uid);
    const DeliverySettings settings = settings_snapshot();
    const RtstructJob job{series, file, sop_uid, filter.force};
    DeliveryOutcome outcome;
    for (const DeliveryRoute& route : delivery_routes(settings, job)) run_route(route, filter, outcome);
    if (outcome.attempted == 0)
        util::log::warn(kLogTarget,
                        "No usable delivery destination for the selected output mode; RTSTRUCT not delivered anywhere",
                        {{"series_uid", series.series_uid}, {"mode", mode_name(settings.mode)}});
    return outcome;
}

void DeliveryManager::record_provenance(const database::SeriesRecord& series, const fs::path& file,
                                        const std::optional<std::string>& sop_uid) {
    // The file validator must never take our own output for new input. The UID read from the
    // file serves only here: the routes use the caller's, exactly as given.
    std::optional<std::string> provenance_uid = sop_uid;
    std::optional<std::string> sop_class;
    if (!provenance_uid) {
        auto meta = dicom::parse_dicom_file(file, dicom::ReadWait{stop_});
        if (meta) {
            provenance_uid = meta->sop_instance_uid;
            sop_class = meta->sop_class_uid;
        } else {
            util::log::warn(kLogTarget,
                            "VQD-233: nao foi possivel extrair o SOP Instance UID do RTSTRUCT; a guarda anti-loop "
                            "nao cobrira este objeto",
                            {{"series_uid", series.series_uid}, {"error", meta.error().display()}});
        }
    }
    if (provenance_uid) {
        auto r = db_.lock()->record_produced_object(*provenance_uid, sop_class,
                                                    database::produced_origin::kCloudDownload, series.series_uid);
        if (!r)
            util::log::warn(kLogTarget, "VQD-233: falha ao registrar procedencia do RTSTRUCT",
                            {{"series_uid", series.series_uid},
                             {"sop_uid", *provenance_uid},
                             {"error", r.error().display()}});
    }
}

std::vector<DeliveryRoute> DeliveryManager::delivery_routes(const DeliverySettings& settings, const RtstructJob& job) {
    std::vector<DeliveryRoute> routes;
    if (offers_folder_route(settings)) routes.push_back(folder_route(settings, job));
    if (offers_scu_routes(settings))
        for (const auto& dest : settings.scu_destinations) routes.push_back(scu_route(dest, job));
    if (offers_elekta_indexed_route(settings)) routes.push_back(elekta_indexed_route(settings, job));
    if (offers_elekta_service_route(settings)) routes.push_back(elekta_service_route(settings, job));
    return routes;
}

// The output folder, or the series' source folder when that is configured.
DeliveryRoute DeliveryManager::folder_route(const DeliverySettings& settings, const RtstructJob& job) {
    auto open = [this, &settings, &job]() -> RouteOpening {
        const fs::path& folder = *settings.folder_path;
        auto target = resolve_source_folder(folder, job.file, settings, job.series);
        if (!target && !target.error().blocks()) return folder_not_read(job.series, target.error());
        if (!target) {
            // Recorded before the filter is looked at: a block concerns the series, not a route.
            block_delivery(job.series, folder, DeliveryStrategy::SourceFolder, target.error(), job.sop_uid);
            const std::string reason = target.error().display();
            util::log::warn(kLogTarget, "Entrega em pasta BLOQUEADA: origem nao resolvida (VQD-237)",
                            {{"series_uid", job.series.series_uid},
                             {"reason", reason},
                             {"state", database::series_state::kDeliveryBlockedSourceUnresolved}});
            return RouteRefusal{reason, false};
        }
        auto call = [this, &settings, &job, resolved = *target]() -> RouteCallResult {
            auto r = deliver_to_folder(resolved, settings.naming_template, job.series, job.file, job.sop_uid,
                                       job.force);
            if (r) return RouteSent::Done;
            if (r.error().is_interrupted()) return RouteSent::Interrupted;
            // Logged as left for a later cycle: no failure of the route's.
            if (r.error().left_for_later()) return util::fail(RouteFailure{r.error().display(), true});
            util::log::error(kLogTarget, "Folder delivery failed",
                             {{"series_uid", job.series.series_uid},
                              {"folder", util::path_text(resolved.path)},
                              {"error", r.error().display()}});
            return util::fail(r.error().display());
        };
        return RouteTarget{target->strategy, trim_trailing_separators(target->path), std::move(call)};
    };
    return {"folder: ", std::move(open)};
}

// One DICOM destination of the list.
DeliveryRoute DeliveryManager::scu_route(const config::DicomScuDestination& dest, const RtstructJob& job) {
    auto call = [this, &dest, &job]() -> RouteCallResult {
        auto r = deliver_via_scu(job.series, dest, job.file, job.sop_uid, DeliveryStrategy::DicomScu, job.force);
        if (r) return route_sent(*r);
        if (interrupted(r)) return RouteSent::Interrupted;
        // Logged by the send as left for a later cycle: no failure of the route's.
        if (r.error().left_for_later()) return util::fail(RouteFailure{r.error().display(), true});
        util::log::error(kLogTarget, "SCU delivery failed after all retries",
                         {{"series_uid", job.series.series_uid},
                          {"dest_name", dest.name},
                          {"error", r.error().display()}});
        return util::fail(r.error().display());
    };
    return fixed_route("scu(" + dest.name + "): ",
                       {DeliveryStrategy::DicomScu, scu_endpoint_label(dest), std::move(call)});
}

// Monaco's import folder, in Monaco's native layout and index: the series' source folder when
// that is configured, else the import folder.
DeliveryRoute DeliveryManager::elekta_indexed_route(const DeliverySettings& settings, const RtstructJob& job) {
    auto open = [this, &settings, &job]() -> RouteOpening {
        std::optional<fs::path> import_folder = settings.folder_path;
        if (!import_folder) import_folder = settings.elekta->import_path;
        if (!import_folder) {
            util::log::warn(kLogTarget, "Rota indexada ativa mas sem pasta de importacao conhecida",
                            {{"series_uid", job.series.series_uid}});
            return NoRouteTarget{};
        }
        auto target = resolve_source_folder(*import_folder, job.file, settings, job.series);
        if (!target && !target.error().blocks()) return folder_not_read(job.series, target.error());
        if (!target) {
            block_delivery(job.series, *import_folder, DeliveryStrategy::ElektaIndexedFolder, target.error(),
                           job.sop_uid);
            return RouteRefusal{target.error().display(), true};
        }
        auto call = [this, &job, resolved = *target]() -> RouteCallResult {
            auto r = deliver_to_indexed_folder(resolved, job.series, job.file, job.sop_uid, job.force);
            if (r) return RouteSent::Done;
            if (r.error().is_interrupted()) return RouteSent::Interrupted;
            if (r.error().left_for_later()) return util::fail(RouteFailure{r.error().display(), true});
            util::log::error(kLogTarget, "Escrita indexada Elekta falhou",
                             {{"series_uid", job.series.series_uid}, {"error", r.error().display()}});
            return util::fail(r.error().display());
        };
        return RouteTarget{DeliveryStrategy::ElektaIndexedFolder, trim_trailing_separators(target->path),
                           std::move(call)};
    };
    return {"elekta_indexed: ", std::move(open)};
}

// Monaco's DICOM service.
DeliveryRoute DeliveryManager::elekta_service_route(const DeliverySettings& settings, const RtstructJob& job) {
    config::DicomScuDestination dest = elekta_destination(*settings.elekta->dicom);
    std::string label = scu_endpoint_label(dest);
    auto call = [this, &job, dest, label]() -> RouteCallResult {
        // Checked before anything is sent; a refusal is recorded as a block. An RTSTRUCT that could
        // not be read for the check, for no fault of its own, is refused nothing: the route is
        // left for a later cycle, and its wait for room ends at the service's stop.
        auto refusal = monaco_refusal(db_, job.file, dicom::ReadWait{stop_});
        if (!refusal) {
            if (refusal.error().is_interrupted()) return RouteSent::Interrupted;
            const std::string text = "nao foi possivel ler o RTSTRUCT: " + refusal.error().display();
            util::log::warn(kLogTarget, "RTSTRUCT not read for the pre-send check; the route is left for a later cycle",
                            {{"series_uid", job.series.series_uid}, {"error", refusal.error().display()}});
            return util::fail(RouteFailure{text, true});
        }
        if (*refusal) {
            DeliveryAttempt(db_, job.series, DeliveryStrategy::ElektaDicomService, label, job.sop_uid)
                .blocked(*db_.lock(), **refusal);
            util::log::error(kLogTarget, "RTSTRUCT recusado na validacao pre-envio (VQD-240)",
                             {{"series_uid", job.series.series_uid}, {"detail", **refusal}});
            return util::fail(**refusal);
        }
        auto r = deliver_via_scu(job.series, dest, job.file, job.sop_uid, DeliveryStrategy::ElektaDicomService,
                                 job.force);
        if (r) return route_sent(*r);
        if (interrupted(r)) return RouteSent::Interrupted;
        if (r.error().left_for_later()) return util::fail(RouteFailure{r.error().display(), true});
        util::log::error(kLogTarget, "Entrega ao DICOMService do Monaco falhou",
                         {{"series_uid", job.series.series_uid}, {"error", r.error().display()}});
        return util::fail(r.error().display());
    };
    return fixed_route("elekta: ", {DeliveryStrategy::ElektaDicomService, std::move(label), std::move(call)});
}

}  // namespace dravlin::delivery

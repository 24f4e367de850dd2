// One RTSTRUCT delivered to every route the settings offer, in a fixed order: the folder, each
// DICOM destination, the Elekta indexed folder, the Elekta DICOM service. No route's failure
// stops the next one; each is logged and collected in the outcome.

#include "dravlin/delivery/manager.hpp"
#include "dravlin/delivery/naming.hpp"
#include "dravlin/dicom/elekta/rtstruct.hpp"
#include "dravlin/dicom/parser.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/text.hpp"
#include "delivery_log.hpp"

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

}  // namespace

DeliveryOutcome DeliveryManager::deliver_rtstruct(const database::SeriesRecord& series, const fs::path& file,
                                                  const std::optional<std::string>& sop_uid,
                                                  const DeliveryFilter& filter) {
    // Provenance: the file validator must never take our own output for new input.
    {
        std::optional<std::string> provenance_uid = sop_uid;
        std::optional<std::string> sop_class;
        if (!provenance_uid) {
            auto meta = dicom::parse_dicom_file(file);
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
            auto r = db_.lock()->record_produced_object(*provenance_uid, sop_class, database::produced_origin::kCloudDownload,
                                                        series.series_uid);
            if (!r)
                util::log::warn(kLogTarget, "VQD-233: falha ao registrar procedencia do RTSTRUCT",
                                {{"series_uid", series.series_uid},
                                 {"sop_uid", *provenance_uid},
                                 {"error", r.error().display()}});
        }
    }

    const DeliverySettings settings = settings_snapshot();
    DeliveryOutcome outcome;

    // Folder: the output folder, or the series' source folder when that is configured.
    if (settings.mode != config::OutputMode::TpsOnly && settings.folder_enabled && settings.folder_path) {
        const fs::path& folder = *settings.folder_path;
        auto target = resolve_source_folder(folder, file, settings, series);
        if (!target) {
            // Recorded before the filter is looked at: a block concerns the series, not a route.
            block_delivery(series, folder, DeliveryStrategy::SourceFolder, target.error(), sop_uid);
            const std::string reason = target.error().display();
            util::log::warn(kLogTarget, "Entrega em pasta BLOQUEADA: origem nao resolvida (VQD-237)",
                            {{"series_uid", series.series_uid},
                             {"reason", reason},
                             {"state", database::series_state::kDeliveryBlockedSourceUnresolved}});
            outcome.errors.push_back("folder: " + reason);
        } else if (filter.matches(target->strategy, trim_trailing_separators(target->path))) {
            ++outcome.attempted;
            auto r = deliver_to_folder(*target, settings.naming_template, series, file, sop_uid, filter.force);
            if (!r) {
                util::log::error(kLogTarget, "Folder delivery failed",
                                 {{"series_uid", series.series_uid},
                                  {"folder", util::utf8_lossy(target->path.native())},
                                  {"error", r.error().display()}});
                outcome.errors.push_back("folder: " + r.error().display());
            }
        }
    }

    // DICOM destinations, in configuration order.
    if (settings.mode != config::OutputMode::FolderOnly) {
        for (const auto& dest : settings.scu_destinations) {
            if (!filter.matches(DeliveryStrategy::DicomScu, scu_endpoint_label(dest))) continue;
            ++outcome.attempted;
            auto r = deliver_via_scu(series, dest, file, sop_uid, DeliveryStrategy::DicomScu, filter.force);
            if (!r) {
                util::log::error(kLogTarget, "SCU delivery failed after all retries",
                                 {{"series_uid", series.series_uid},
                                  {"dest_name", dest.name},
                                  {"error", r.error().display()}});
                outcome.errors.push_back("scu(" + dest.name + "): " + r.error().display());
            } else if (r->kind == ScuDeliveryResult::Kind::Unconfirmed) {
                ++outcome.unconfirmed;
            }
        }
    }

    // Elekta Monaco: one of its two routes, by the profile's strategy. The indexed folder is
    // written in every mode; the DICOM service is a DICOM route.
    if (settings.elekta && settings.elekta->enabled &&
        settings.elekta->delivery_strategy == config::ElektaDeliveryStrategy::ElektaIndexedFolder) {
        deliver_elekta_indexed(settings, series, file, sop_uid, filter, outcome);
    }
    if (settings.mode != config::OutputMode::FolderOnly && settings.elekta &&
        settings.elekta->delivery_strategy == config::ElektaDeliveryStrategy::ElektaDicomService &&
        settings.elekta->dicom_ready()) {
        deliver_elekta_dicom_service(settings, series, file, sop_uid, filter, outcome);
    }

    if (outcome.attempted == 0)
        util::log::warn(kLogTarget,
                        "No usable delivery destination for the selected output mode; RTSTRUCT not delivered anywhere",
                        {{"series_uid", series.series_uid}, {"mode", mode_name(settings.mode)}});
    return outcome;
}

void DeliveryManager::deliver_elekta_indexed(const DeliverySettings& settings, const database::SeriesRecord& series,
                                             const fs::path& file, const std::optional<std::string>& sop_uid,
                                             const DeliveryFilter& filter, DeliveryOutcome& outcome) {
    std::optional<fs::path> import_folder = settings.folder_path;
    if (!import_folder) import_folder = settings.elekta->import_path;
    if (!import_folder) {
        util::log::warn(kLogTarget, "Rota indexada ativa mas sem pasta de importacao conhecida",
                        {{"series_uid", series.series_uid}});
        return;
    }

    auto target = resolve_source_folder(*import_folder, file, settings, series);
    if (!target) {
        ++outcome.attempted;
        block_delivery(series, *import_folder, DeliveryStrategy::ElektaIndexedFolder, target.error(), sop_uid);
        outcome.errors.push_back("elekta_indexed: " + target.error().display());
        return;
    }
    if (!filter.matches(DeliveryStrategy::ElektaIndexedFolder, trim_trailing_separators(target->path))) return;
    ++outcome.attempted;

    auto result = deliver_to_indexed_folder(*target, series, file, sop_uid, filter.force);
    if (!result) {
        util::log::error(kLogTarget, "Escrita indexada Elekta falhou",
                         {{"series_uid", series.series_uid}, {"error", result.error().display()}});
        outcome.errors.push_back("elekta_indexed: " + result.error().display());
    }
}

void DeliveryManager::deliver_elekta_dicom_service(const DeliverySettings& settings,
                                                   const database::SeriesRecord& series, const fs::path& file,
                                                   const std::optional<std::string>& sop_uid,
                                                   const DeliveryFilter& filter, DeliveryOutcome& outcome) {
    const config::DicomScuDestination dest = elekta_destination(*settings.elekta->dicom);
    const std::string label = scu_endpoint_label(dest);
    if (!filter.matches(DeliveryStrategy::ElektaDicomService, label)) return;

    // Monaco takes an RTSTRUCT only when it can attach it to the CT it was drawn on: checked
    // before anything is sent, and a refusal is recorded as a block.
    std::optional<std::string> refusal;
    auto identity = elekta::inspect_rtstruct_file(file);
    if (!identity) {
        refusal = "nao foi possivel ler o RTSTRUCT: " + identity.error().display();
    } else {
        std::optional<elekta::LocalCtSeries> local;
        if (identity->referenced_series_uids.size() == 1) {
            auto db = db_.lock();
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
        if (!valid) {
            std::vector<std::string> texts;
            for (const auto& issue : valid.error()) texts.push_back(issue.display());
            refusal = util::join(texts, "; ");
        }
    }

    ++outcome.attempted;
    if (refusal) {
        DeliveryAttempt(db_, series, DeliveryStrategy::ElektaDicomService, label, sop_uid)
            .blocked(*db_.lock(), *refusal);
        util::log::error(kLogTarget, "RTSTRUCT recusado na validacao pre-envio (VQD-240)",
                         {{"series_uid", series.series_uid}, {"detail", *refusal}});
        outcome.errors.push_back("elekta: " + *refusal);
        return;
    }

    auto r = deliver_via_scu(series, dest, file, sop_uid, DeliveryStrategy::ElektaDicomService, filter.force);
    if (!r) {
        util::log::error(kLogTarget, "Entrega ao DICOMService do Monaco falhou",
                         {{"series_uid", series.series_uid}, {"error", r.error().display()}});
        outcome.errors.push_back("elekta: " + r.error().display());
    } else if (r->kind == ScuDeliveryResult::Kind::Unconfirmed) {
        ++outcome.unconfirmed;
    }
}

}  // namespace dravlin::delivery

#include "dravlin/pipeline/file_validator.hpp"

#include <optional>
#include <system_error>

#include "dravlin/dicom/staging.hpp"
#include "dravlin/pipeline/staging_rescan.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::pipeline {

namespace log = util::log;

namespace {

constexpr const char* T = kValidatorLogTarget;

std::string path_text(const fs::path& p) { return util::utf8_lossy(p.native()); }

// The folder that holds the file, as recorded for source-folder delivery. A folder whose name is
// not valid UTF-8 cannot be stored as it is (the database would keep a path that does not exist),
// so it is left out, as is a bare file name's empty parent.
std::optional<std::string> source_folder_text(const fs::path& file) {
    auto parent = util::path_parent(file);
    if (!parent || parent->empty() || !util::is_valid_utf8(parent->native())) return std::nullopt;
    return parent->native();
}

int64_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return ec ? 0 : static_cast<int64_t>(size);
}

}  // namespace

DiscardCounter::Recorded DiscardCounter::record(const std::string& source) {
    const uint64_t n = ++counts_[source];
    return Recorded{n == 1 || n == 10 || n % 100 == 0, n};
}

uint64_t DiscardCounter::count(const std::string& source) const {
    auto it = counts_.find(source);
    return it == counts_.end() ? 0 : it->second;
}

util::Result<fs::path, dicom::ParseError> stage_headerless_dataset(const fs::path& path, const fs::path& staging_dir) {
    if (dicom::has_part10_preamble(path)) return path;
    auto staged = dicom::stage_file(path, staging_dir);
    if (!staged) {
        log::warn(T, "Falha ao normalizar dataset sem header Part-10", {{"error", staged.error().display()}});
        return staged;
    }
    log::info(T, "Dataset sem header Part-10 normalizado para staging (VQD-222)", {{"staged", path_text(*staged)}});
    return staged;
}

void process_discovered_file(DiscoveredFile item, const database::DbHandle& db, const SeriesTracker& tracker,
                             const fs::path& staging_dir, DiscardCounter& discards) {
    const bool from_scp = util::paths_equal(fs::path(item.source), fs::path(kScpSource));
    // A received file whose handling is over for good is marked, so the start-up rescan of the
    // staging directory leaves it alone even once its rows are purged. A file whose rows could not
    // be written stays unmarked and is tried again at the next start.
    auto settle = [&] {
        if (from_scp) (void)mark_settled(item.path);
    };

    // Parse.
    auto parsed = dicom::parse_dicom_file(item.path);
    if (!parsed) {
        // A file that could not be read may be readable at the next start; one that is not DICOM
        // never will be.
        const auto kind = parsed.error().kind;
        if (kind != dicom::ParseError::Kind::ReadFailed && kind != dicom::ParseError::Kind::Io) settle();
        const std::string reason = parsed.error().display();
        log::debug(T, "Skipping non-DICOM file", {{"path", path_text(item.path)}, {"error", reason}});
        const auto counted = discards.record(item.source);
        if (counted.log_now)
            log::warn(T, "Arquivos descartados na ingestão: não são DICOM",
                      {{"folder", item.source}, {"discarded", counted.count}, {"reason", reason}});
        return;
    }
    const dicom::DicomMetadata& md = *parsed;

    // Anti-loop guard: an RTSTRUCT this service downloaded or produced never comes back in. A
    // failed query counts as "not ours".
    bool own_output = false;
    {
        auto conn = db.lock();
        auto r = conn->is_own_output(md.sop_instance_uid);
        own_output = r && *r;
    }
    if (own_output) {
        settle();
        log::info(T, "Ignorando arquivo que o próprio agente produziu e entregou (guarda anti-loop, VQD-223)",
                  {{"path", path_text(item.path)}});
        return;
    }

    // Folder of the series (its source label is from_scp above).
    std::optional<std::string> source_path = source_folder_text(item.path);

    // Duplicate check; a failed query counts as "new" (the insert's unique key still holds).
    bool known = false;
    {
        auto conn = db.lock();
        auto r = conn->instance_exists(md.sop_instance_uid);
        known = r && *r;
    }
    if (known) {
        settle();
        return;
    }

    // The stored file: the item itself, or a Part-10 copy of a headerless data set.
    auto staged = stage_headerless_dataset(item.path, staging_dir);
    if (!staged) {
        settle();
        const auto counted = discards.record(item.source);
        if (counted.log_now)
            log::warn(T, "Arquivos descartados na ingestão: falha ao normalizar dataset sem header Part-10",
                      {{"folder", item.source}, {"discarded", counted.count}});
        return;
    }
    fs::path stored = std::move(*staged);
    // A path that is not valid UTF-8 cannot be recorded faithfully: upload and deletion would act
    // on a path that does not exist. A copy in the staging directory is recorded instead, so the
    // original is never touched (not even by delete-after-upload).
    if (stored == item.path && !util::is_valid_utf8(item.path.native())) {
        auto copy = dicom::stage_file(item.path, staging_dir);
        if (!copy) {
            log::warn(T, "Failed to stage a file whose path is not valid UTF-8",
                      {{"path", path_text(item.path)}, {"error", copy.error().display()}});
            return;
        }
        log::info(T, "Path is not valid UTF-8; its staged copy is recorded instead",
                  {{"path", path_text(item.path)}, {"staged", path_text(*copy)}});
        stored = std::move(*copy);
    }

    // Database: series, delete mark and instance under one lock.
    bool recorded = false;
    {
        auto conn = db.lock();
        database::NewSeries series{md.series_instance_uid,
                                   md.study_instance_uid,
                                   md.modality.value_or("OT"),
                                   md.series_description,
                                   md.patient_name,
                                   md.patient_id,
                                   md.study_date,
                                   std::move(source_path),
                                   from_scp};
        auto series_id = conn->get_or_create_series(series);
        if (!series_id) {
            log::warn(T, "Failed to persist series at reception",
                      {{"series_uid", md.series_instance_uid}, {"error", series_id.error().display()}});
        } else {
            // Only ever set: another folder's file of the same series never clears the mark.
            if (item.delete_after_upload) (void)conn->set_delete_after_upload(md.series_instance_uid, true);
            database::NewInstance instance{*series_id, md.sop_instance_uid, path_text(stored), size_or_zero(stored),
                                           std::nullopt};
            auto added = conn->add_instance(instance);
            if (!added)
                log::debug(T, "Instance insert skipped (already present)",
                           {{"sop_uid", md.sop_instance_uid}, {"error", added.error().display()}});
            // Recorded now, or by someone else in the meantime.
            if (added) {
                recorded = true;
            } else {
                auto exists = conn->instance_exists(md.sop_instance_uid);
                recorded = exists && *exists;
            }
        }
    }
    if (recorded) settle();

    // Tracker, also when a write above failed: the series then expires without a row and is dropped.
    tracker.record_instance(md.series_instance_uid);
}

void run_file_validator(runtime::Receiver<DiscoveredFile> ingest_rx, database::DbHandle db, SeriesTracker tracker,
                        runtime::CancellationToken cancel, fs::path staging_dir) {
    DiscardCounter discards;
    for (;;) {
        const size_t which = runtime::wait_any(runtime::WaitOrder::Random, {cancel, ingest_rx});
        if (which == 0) return;
        auto r = ingest_rx.try_recv();
        if (r.status == runtime::RecvStatus::Closed) return;
        if (r.status != runtime::RecvStatus::Item) continue;
        process_discovered_file(std::move(*r.value), db, tracker, staging_dir, discards);
    }
}

}  // namespace dravlin::pipeline

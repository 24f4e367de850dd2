#include "dravlin/pipeline/file_validator.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "dravlin/dicom/staging.hpp"
#include "dravlin/pipeline/log_targets.hpp"
#include "dravlin/pipeline/staging_rescan.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::pipeline {

namespace log = util::log;

namespace {


using util::path_text;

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

fs::path folder_copies_dir(const fs::path& staging_dir) { return staging_dir / kFolderCopiesDirName; }

util::Result<fs::path, dicom::ParseError> stage_headerless_dataset(const fs::path& path, dicom::ParsedDicomFile& parsed,
                                                                   const fs::path& staging_dir) {
    if (parsed.part10) return path;
    auto staged = dicom::stage_parsed_file(parsed, folder_copies_dir(staging_dir));
    if (!staged) {
        log::warn(kValidatorLogTarget, "Falha ao normalizar dataset sem header Part-10",
                  {{"error", staged.error().display()}});
        return staged;
    }
    log::info(kValidatorLogTarget, "Dataset sem header Part-10 normalizado para staging (VQD-222)",
              {{"staged", path_text(*staged)}});
    return staged;
}

namespace {

// An item that got through the checks and is to be recorded, with what the checks found.
struct PreparedFile {
    DiscoveredFile item;
    dicom::ParsedDicomFile parsed;  // its data set, if headerless, until it is staged
    const dicom::DicomMetadata& md() const { return parsed.metadata; }
    bool from_scp = false;
    std::optional<std::string> source_path;  // the series' folder
    fs::path stored;                         // the file the instance row names
    int64_t stored_size = 0;
};

// What the database writes of one item came to.
struct WriteOutcome {
    std::optional<database::DbError> series_error;    // the series row could not be found or created
    std::optional<database::DbError> instance_error;  // the instance insert failed
    bool recorded = false;  // an instance row holds the SOP Instance UID (this item's or an earlier one)
};

// A received file whose handling is over for good is marked, so the start-up rescan of the staging
// directory leaves it alone even once its rows are purged. A file whose rows could not be written
// stays unmarked and is tried again at the next start. A copy the validator wrote is marked too
// once its instance is recorded: every settled file in staging carries the mark.
void settle(const PreparedFile& f) {
    if (f.from_scp) (void)mark_settled(f.item.path);
    if (!f.stored.empty() && f.stored != f.item.path) (void)mark_settled(f.stored);
}

// Parse, anti-loop guard and the series' source: the checks that do not depend on what earlier
// items recorded. Nullopt when the item ends here.
std::optional<PreparedFile> parse_and_guard(DiscoveredFile&& item, const database::DbHandle& db,
                                            DiscardCounter& discards) {
    PreparedFile f;
    f.from_scp = util::paths_equal(fs::path(item.source), fs::path(kScpSource));
    f.item = std::move(item);

    // Parse: the rule that admits a file (the receiver checks each received file by it too, so
    // what it answered success for passes here).
    auto parsed = dicom::read_dicom_file(f.item.path);
    if (!parsed) {
        // A file that could not be read may be readable at the next start; one that is not DICOM
        // never will be.
        const auto kind = parsed.error().kind;
        if (kind != dicom::ParseError::Kind::ReadFailed && kind != dicom::ParseError::Kind::Io) settle(f);
        const std::string reason = parsed.error().display();
        log::debug(kValidatorLogTarget, "Skipping non-DICOM file",
                   {{"path", path_text(f.item.path)}, {"error", reason}});
        const auto counted = discards.record(f.item.source);
        // The file whose discard made the count is named: an operator finds what lies in the
        // folder without the DEBUG lines.
        if (counted.log_now)
            log::warn(kValidatorLogTarget, "Arquivos descartados na ingestão: não são DICOM",
                      {{"folder", f.item.source},
                       {"discarded", counted.count},
                       {"reason", reason},
                       {"path", path_text(f.item.path)}});
        return std::nullopt;
    }
    f.parsed = std::move(*parsed);

    // Anti-loop guard: an RTSTRUCT this service downloaded or produced never comes back in. A
    // failed query counts as "not ours".
    bool own_output = false;
    {
        auto conn = db.lock();
        auto r = conn->is_own_output(f.md().sop_instance_uid);
        own_output = r && *r;
    }
    if (own_output) {
        settle(f);
        log::info(kValidatorLogTarget,
                  "Ignorando arquivo que o próprio agente produziu e entregou (guarda anti-loop, VQD-223)",
                  {{"path", path_text(f.item.path)}});
        return std::nullopt;
    }

    // Folder of the series (its source label is from_scp above).
    f.source_path = source_folder_text(f.item.path);
    return f;
}

// Duplicate check and the stored file (the item itself, or a Part-10 copy of a headerless data
// set) with its size. False when the item ends here.
bool check_and_stage(PreparedFile& f, const database::DbHandle& db, const fs::path& staging_dir,
                     DiscardCounter& discards) {
    // Duplicate check; a failed query counts as "new" (the insert's unique key still holds).
    bool known = false;
    {
        auto conn = db.lock();
        auto r = conn->instance_exists(f.md().sop_instance_uid);
        known = r && *r;
    }
    if (known) {
        settle(f);
        return false;
    }

    auto staged = stage_headerless_dataset(f.item.path, f.parsed, staging_dir);
    if (!staged) {
        settle(f);
        const auto counted = discards.record(f.item.source);
        if (counted.log_now)
            log::warn(kValidatorLogTarget,
                      "Arquivos descartados na ingestão: falha ao normalizar dataset sem header Part-10",
                      {{"folder", f.item.source}, {"discarded", counted.count}});
        return false;
    }
    f.stored = std::move(*staged);
    // A path that is not valid UTF-8 cannot be recorded faithfully: upload and deletion would act
    // on a path that does not exist. A copy in the staging directory is recorded instead, so the
    // original is never touched (not even by delete-after-upload).
    if (f.stored == f.item.path && !util::is_valid_utf8(f.item.path.native())) {
        auto copy = dicom::stage_parsed_file(f.parsed, folder_copies_dir(staging_dir));
        if (!copy) {
            log::warn(kValidatorLogTarget, "Failed to stage a file whose path is not valid UTF-8",
                      {{"path", path_text(f.item.path)}, {"error", copy.error().display()}});
            return false;
        }
        log::info(kValidatorLogTarget, "Path is not valid UTF-8; its staged copy is recorded instead",
                  {{"path", path_text(f.item.path)}, {"staged", path_text(*copy)}});
        f.stored = std::move(*copy);
    }
    // Nothing more is read from the file: its descriptor is not held while the batch waits.
    f.parsed.file.reset();
    // Read here, just before the rows are written, and not under the database lock, which may
    // cover several files.
    f.stored_size = size_or_zero(f.stored);
    return true;
}

// Series, delete mark and instance of one item, on a locked database. Logs nothing: the outcome
// is logged once it is final.
WriteOutcome write_rows(database::Database& db, const PreparedFile& f) {
    WriteOutcome out;
    const dicom::DicomMetadata& md = f.md();
    database::NewSeries series{md.series_instance_uid,
                               md.study_instance_uid,
                               md.modality.value_or("OT"),
                               md.series_description,
                               md.patient_name,
                               md.patient_id,
                               md.study_date,
                               f.source_path,
                               f.from_scp};
    auto series_id = db.get_or_create_series(series);
    if (!series_id) {
        out.series_error = std::move(series_id).error();
        return out;
    }
    // Only ever set: another folder's file of the same series never clears the mark.
    if (f.item.delete_after_upload) (void)db.set_delete_after_upload(md.series_instance_uid, true);
    database::NewInstance instance{*series_id, md.sop_instance_uid, path_text(f.stored), f.stored_size,
                                   std::nullopt};
    auto added = db.add_instance(instance);
    if (added) {
        out.recorded = true;
    } else {
        out.instance_error = std::move(added).error();
        // Recorded anyway when another insert of the same instance came first.
        auto exists = db.instance_exists(md.sop_instance_uid);
        out.recorded = exists && *exists;
    }
    return out;
}

// Records the prepared items, in order, under one lock of the database and, as far as SQLite
// allows, in one commit: on a disk every commit waits for a sync, and files found together (a
// folder's initial scan, a rescan, a burst of received files) would otherwise pay one each. Each
// item's writes still succeed or fail on their own, as if it were alone: a statement that fails
// inside the transaction takes back only its own changes. Should SQLite end the whole transaction
// instead (an I/O error, a full disk) or the commit fail, nothing of it stays, and every item is
// written again one at a time without a transaction, so no item loses or fails with another.
// Then, item by item in order: the outcome is logged, a received file is marked settled, and the
// tracker is told.
void record_prepared(std::vector<PreparedFile>& batch, const database::DbHandle& db, const SeriesTracker& tracker) {
    if (batch.empty()) return;
    std::vector<WriteOutcome> outcomes;
    outcomes.reserve(batch.size());
    {
        auto conn = db.lock();
        bool committed = false;
        if (conn->begin_transaction()) {
            bool intact = true;
            try {
                for (const PreparedFile& f : batch) {
                    outcomes.push_back(write_rows(*conn, f));
                    if (!conn->in_transaction()) {
                        intact = false;
                        break;
                    }
                }
            } catch (...) {
                // Never leave a transaction open behind the lock: other tasks' writes would join it.
                conn->rollback_transaction();
                throw;
            }
            committed = intact && conn->commit_transaction();
            if (!committed) conn->rollback_transaction();
        }
        if (!committed) {
            outcomes.clear();
            for (const PreparedFile& f : batch) outcomes.push_back(write_rows(*conn, f));
        }
    }
    for (size_t i = 0; i < batch.size(); ++i) {
        const PreparedFile& f = batch[i];
        const WriteOutcome& out = outcomes[i];
        if (out.series_error) {
            log::warn(kValidatorLogTarget, "Failed to persist series at reception",
                      {{"series_uid", f.md().series_instance_uid}, {"error", out.series_error->display()}});
        } else if (out.instance_error) {
            log::debug(kValidatorLogTarget, "Instance insert skipped (already present)",
                       {{"sop_uid", f.md().sop_instance_uid}, {"error", out.instance_error->display()}});
        }
        if (out.recorded) settle(f);
        // Tracker, also when a write failed: the series then expires without a row and is dropped.
        tracker.record_instance(f.md().series_instance_uid);
    }
    batch.clear();
}

// Takes one item through the checks into `batch`. An item whose SOP Instance UID is already in
// the batch first has the batch recorded, so its duplicate check sees the earlier copy exactly as
// if the items had been handled one after the other.
void take_item(DiscoveredFile&& item, std::vector<PreparedFile>& batch, const database::DbHandle& db,
               const SeriesTracker& tracker, const fs::path& staging_dir, DiscardCounter& discards) {
    auto f = parse_and_guard(std::move(item), db, discards);
    if (!f) return;
    const bool repeated = std::any_of(batch.begin(), batch.end(), [&](const PreparedFile& b) {
        return b.md().sop_instance_uid == f->md().sop_instance_uid;
    });
    if (repeated) record_prepared(batch, db, tracker);
    if (!check_and_stage(*f, db, staging_dir, discards)) return;
    batch.push_back(std::move(*f));
}

}  // namespace

void process_discovered_file(DiscoveredFile item, const database::DbHandle& db, const SeriesTracker& tracker,
                             const fs::path& staging_dir, DiscardCounter& discards) {
    std::vector<PreparedFile> batch;
    take_item(std::move(item), batch, db, tracker, staging_dir, discards);
    record_prepared(batch, db, tracker);
}

void run_file_validator(runtime::Receiver<DiscoveredFile> ingest_rx, database::DbHandle db, SeriesTracker tracker,
                        runtime::CancellationToken stop, fs::path staging_dir) {
    DiscardCounter discards;
    std::vector<PreparedFile> batch;
    // An item whose checks fail unexpectedly is dropped alone; should recording fail so, the
    // batch is dropped (a received file stays unmarked and comes back at the next start).
    auto take = [&](DiscoveredFile&& item) {
        log::run_turn(kValidatorLogTarget, kValidatorTaskName,
                      [&] { take_item(std::move(item), batch, db, tracker, staging_dir, discards); });
    };
    for (;;) {
        const size_t which = runtime::wait_any(runtime::WaitOrder::Random, {stop, ingest_rx});
        if (which == 0) return;
        auto r = ingest_rx.try_recv();
        if (r.status == runtime::RecvStatus::Closed) return;
        if (r.status != runtime::RecvStatus::Item) continue;
        take(std::move(*r.value));
        // Items already waiting join this one's commit; none is waited for. Every item taken off
        // the queue is handled to its end, also when the token fires meanwhile.
        for (size_t taken = 1; taken < kMaxFilesPerCommit && !stop.is_cancelled(); ++taken) {
            auto more = ingest_rx.try_recv();
            if (more.status != runtime::RecvStatus::Item) break;
            take(std::move(*more.value));
        }
        if (!log::run_turn(kValidatorLogTarget, kValidatorTaskName, [&] { record_prepared(batch, db, tracker); }))
            batch.clear();
    }
}

}  // namespace dravlin::pipeline

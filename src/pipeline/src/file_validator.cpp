#include "dravlin/pipeline/file_validator.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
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
#include "dravlin/util/time.hpp"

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

std::mutex g_copies_flush_mutex;
CopiesFlush g_copies_flush;  // tests only

// The copies folder's own entries on disk: the renames that named the copies survive a power cut
// before any row names them.
util::Result<void, util::IoError> flush_copies_folder(const fs::path& dir) {
    {
        std::lock_guard lock(g_copies_flush_mutex);
        if (g_copies_flush) return g_copies_flush(dir);
    }
    return util::fsync_dir(dir);
}

}  // namespace

void set_copies_flush_for_tests(CopiesFlush flush) {
    std::lock_guard lock(g_copies_flush_mutex);
    g_copies_flush = std::move(flush);
}

dicom::StagedFileCheck folder_copy_check(database::DbHandle db) {
    return [db = std::move(db)](const fs::path& staged,
                                std::string_view held_sop_uid) -> util::Result<dicom::StagedFileUse, std::string> {
        auto recorded = db.lock()->instance_recorded_at(held_sop_uid, path_text(staged));
        if (!recorded) return util::fail(recorded.error().display());
        return *recorded ? dicom::StagedFileUse::Recorded : dicom::StagedFileUse::Free;
    };
}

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
                                                                   const fs::path& staging_dir,
                                                                   const dicom::StagedFileCheck& check) {
    if (parsed.part10) return path;
    auto staged = dicom::stage_parsed_file(parsed, folder_copies_dir(staging_dir), check);
    if (!staged) {
        if (!staged.error().in_staging)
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

// An item whose staging failed for a reason of the staging side, to be tried again.
struct DeferredFile {
    DiscoveredFile item;
    std::string error;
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

// What the items taken since the last commit left: those to record, those whose staging failed
// for a reason of the staging side, and whether any staged a copy.
struct ValidatorPass {
    std::vector<PreparedFile> batch;
    std::vector<DeferredFile> deferred;
    bool staged_a_copy = false;
};

// An item whose staging failed for a reason of the staging side: it is tried again. Returns false,
// as the item ends here for now.
bool defer(PreparedFile& f, const dicom::ParseError& error, ValidatorPass& pass) {
    pass.deferred.push_back(DeferredFile{std::move(f.item), error.display()});
    return false;
}

// Duplicate check and the stored file (the item itself, or a Part-10 copy of a headerless data
// set) with its size. False when the item ends here (dropped, or deferred in `pass`).
bool check_and_stage(PreparedFile& f, const database::DbHandle& db, const fs::path& staging_dir,
                     DiscardCounter& discards, ValidatorPass& pass) {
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

    // A copy staged before and named by no row any more (its rows purged) is replaced: the
    // instance arriving now is what its row will name.
    const dicom::StagedFileCheck check = folder_copy_check(db);
    auto staged = stage_headerless_dataset(f.item.path, f.parsed, staging_dir, check);
    if (!staged && staged.error().in_staging) return defer(f, staged.error(), pass);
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
        auto copy = dicom::stage_parsed_file(f.parsed, folder_copies_dir(staging_dir), check);
        if (!copy && copy.error().in_staging) return defer(f, copy.error(), pass);
        if (!copy) {
            log::warn(kValidatorLogTarget, "Failed to stage a file whose path is not valid UTF-8",
                      {{"path", path_text(f.item.path)}, {"error", copy.error().display()}});
            return false;
        }
        log::info(kValidatorLogTarget, "Path is not valid UTF-8; its staged copy is recorded instead",
                  {{"path", path_text(f.item.path)}, {"staged", path_text(*copy)}});
        f.stored = std::move(*copy);
    }
    if (f.stored != f.item.path) pass.staged_a_copy = true;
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

// Whether the item's stored file is a copy in the validator's folder.
bool is_copy(const PreparedFile& f) { return f.stored != f.item.path; }

// Records the prepared items, in order, under one lock of the database and, as far as SQLite
// allows, in one commit: on a disk every commit waits for a sync, and files found together (a
// folder's initial scan, a rescan, a burst of received files) would otherwise pay one each. Each
// item's writes still succeed or fail on their own, as if it were alone: a statement that fails
// inside the transaction takes back only its own changes. Should SQLite end the whole transaction
// instead (an I/O error, a full disk) or the commit fail, nothing of it stays, and every item is
// written again one at a time without a transaction, so no item loses or fails with another.
// Then, item by item in order: the outcome is logged, a received file is marked settled, and the
// tracker is told. The copies' folder is flushed first, once for the batch, so no row commits
// naming a copy whose name a power cut could still take back; should that flush fail, the items
// with copies are deferred, unrecorded.
void record_prepared(ValidatorPass& pass, const database::DbHandle& db, const SeriesTracker& tracker,
                     const fs::path& staging_dir) {
    std::vector<PreparedFile>& batch = pass.batch;
    if (std::any_of(batch.begin(), batch.end(), is_copy)) {
        const fs::path dir = folder_copies_dir(staging_dir);
        if (auto flushed = flush_copies_folder(dir); !flushed) {
            const std::string error = "flush of " + path_text(dir) + ": " + flushed.error().display();
            std::vector<PreparedFile> kept;
            for (PreparedFile& f : batch) {
                if (is_copy(f)) {
                    pass.deferred.push_back(DeferredFile{std::move(f.item), error});
                } else {
                    kept.push_back(std::move(f));
                }
            }
            batch = std::move(kept);
        }
    }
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

// Takes one item through the checks into the pass's batch, or its deferred items. An item whose
// SOP Instance UID is already in the batch first has the batch recorded, so its duplicate check
// sees the earlier copy exactly as if the items had been handled one after the other.
void take_item(DiscoveredFile&& item, ValidatorPass& pass, const database::DbHandle& db, const SeriesTracker& tracker,
               const fs::path& staging_dir, DiscardCounter& discards) {
    auto f = parse_and_guard(std::move(item), db, discards);
    if (!f) return;
    const bool repeated = std::any_of(pass.batch.begin(), pass.batch.end(), [&](const PreparedFile& b) {
        return b.md().sop_instance_uid == f->md().sop_instance_uid;
    });
    if (repeated) record_prepared(pass, db, tracker, staging_dir);
    if (!check_and_stage(*f, db, staging_dir, discards, pass)) return;
    pass.batch.push_back(std::move(*f));
}

using runtime::SteadyClock;
using runtime::TimePoint;

// The files waiting for the staging side to work again, with their shared wait (StagingRetry).
class StagingRetries {
public:
    explicit StagingRetries(StagingRetry timing) : timing_(timing), wait_(timing.first_wait) {}

    bool empty() const { return files_.empty(); }
    size_t size() const { return files_.size(); }
    // When the first waiting file is tried again; none while none waits.
    std::optional<TimePoint> due() const {
        if (files_.empty()) return std::nullopt;
        return due_;
    }

    // A file that failed for the first time waits behind the others; false when there is no room.
    bool add(DeferredFile file, TimePoint now) {
        if (files_.size() >= timing_.capacity) return false;
        if (files_.empty()) {
            wait_ = timing_.first_wait;
            due_ = now + wait_;
        }
        files_.push_back(std::move(file.item));
        return true;
    }

    DiscoveredFile take_first() {
        DiscoveredFile first = std::move(files_.front());
        files_.pop_front();
        return first;
    }

    // A round of tries ended. Files that failed again go back first, in their order, and the wait
    // doubles; without any, the rest is due at once.
    void round_ended(std::vector<DeferredFile>& again, TimePoint now) {
        if (again.empty()) {
            due_ = now;
            if (files_.empty()) wait_ = timing_.first_wait;
            return;
        }
        for (auto it = again.rbegin(); it != again.rend(); ++it) files_.push_front(std::move(it->item));
        wait_ = std::min(wait_ * 2, timing_.longest_wait);
        due_ = now + wait_;
    }

    // A copy was staged: the staging side works, and the waiting files are due at once.
    void staging_works(TimePoint now) {
        due_ = now;
        wait_ = timing_.first_wait;
    }

private:
    StagingRetry timing_;
    std::chrono::milliseconds wait_;
    TimePoint due_{};
    std::deque<DiscoveredFile> files_;
};

std::string wait_text(std::optional<TimePoint> due, TimePoint now) {
    return util::duration_text(due && *due > now ? *due - now : std::chrono::nanoseconds(0));
}

}  // namespace

bool process_discovered_file(DiscoveredFile item, const database::DbHandle& db, const SeriesTracker& tracker,
                             const fs::path& staging_dir, DiscardCounter& discards) {
    ValidatorPass pass;
    take_item(std::move(item), pass, db, tracker, staging_dir, discards);
    record_prepared(pass, db, tracker, staging_dir);
    for (const DeferredFile& d : pass.deferred)
        log::warn(kValidatorLogTarget, "Staging failed on the staging side; the file is not recorded",
                  {{"path", path_text(d.item.path)}, {"error", d.error}});
    return pass.deferred.empty();
}

void run_file_validator(runtime::Receiver<DiscoveredFile> ingest_rx, database::DbHandle db, SeriesTracker tracker,
                        runtime::CancellationToken stop, fs::path staging_dir, StagingRetry retry) {
    DiscardCounter discards;
    ValidatorPass pass;
    StagingRetries waiting(retry);
    // An item whose checks fail unexpectedly is dropped alone; should recording fail so, the
    // batch is dropped (a received file stays unmarked and comes back at the next start).
    auto take = [&](DiscoveredFile&& item) {
        log::run_turn(kValidatorLogTarget, kValidatorTaskName,
                      [&] { take_item(std::move(item), pass, db, tracker, staging_dir, discards); });
    };
    auto record = [&] {
        if (!log::run_turn(kValidatorLogTarget, kValidatorTaskName,
                           [&] { record_prepared(pass, db, tracker, staging_dir); }))
            pass.batch.clear();
    };
    for (;;) {
        if (const auto due = waiting.due(); due && *due <= SteadyClock::now() && !stop.is_cancelled()) {
            // The waiting files in order, until one fails again; those that stage are recorded
            // together, as items found together are.
            for (size_t taken = 0; taken < kMaxFilesPerCommit && !waiting.empty() && pass.deferred.empty() &&
                                   !stop.is_cancelled();
                 ++taken)
                take(waiting.take_first());
            record();
            const auto now = SteadyClock::now();
            const bool failed_again = !pass.deferred.empty();
            const DeferredFile first = failed_again ? pass.deferred.front() : DeferredFile{};
            waiting.round_ended(pass.deferred, now);
            if (failed_again)
                log::warn(kValidatorLogTarget, "Staging failed again; the files waiting for it are tried again later",
                          {{"path", path_text(first.item.path)},
                           {"error", first.error},
                           {"waiting", waiting.size()},
                           {"retry_in", wait_text(waiting.due(), now)}});
            pass.deferred.clear();
            pass.staged_a_copy = false;
            // The queue is looked at between rounds: files arriving meanwhile are not held back.
        }
        const size_t which = runtime::wait_any(runtime::WaitOrder::Random, {stop, ingest_rx}, waiting.due());
        if (which == 0) return;
        if (which == runtime::kWaitDeadline) continue;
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
        record();
        const auto now = SteadyClock::now();
        if (pass.staged_a_copy && pass.deferred.empty() && !waiting.empty()) waiting.staging_works(now);
        for (DeferredFile& d : pass.deferred) {
            const std::string path = path_text(d.item.path);
            const std::string error = d.error;
            if (waiting.add(std::move(d), now)) {
                log::warn(kValidatorLogTarget, "Staging failed; the file is tried again later",
                          {{"path", path}, {"error", error}, {"retry_in", wait_text(waiting.due(), now)}});
            } else {
                log::warn(kValidatorLogTarget,
                          "Staging failed and too many files wait for it; the file is left for the next scan",
                          {{"path", path}, {"error", error}, {"waiting", waiting.size()}});
            }
        }
        pass.deferred.clear();
        pass.staged_a_copy = false;
    }
}

}  // namespace dravlin::pipeline

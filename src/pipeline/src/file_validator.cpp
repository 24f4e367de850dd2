#include "dravlin/pipeline/file_validator.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <type_traits>
#include <vector>

#include "dravlin/database/vocab.hpp"
#include "dravlin/dicom/staging.hpp"
#include "dravlin/pipeline/log_targets.hpp"
#include "dravlin/pipeline/staging_rescan.hpp"
#include "dravlin/runtime/pool.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"
#include "dravlin/util/time.hpp"
#include "read_scheduler.hpp"
#include "retry_lanes.hpp"

namespace dravlin::pipeline {

namespace log = util::log;

using detail::DeferCause;
using detail::DeferredFile;
using detail::ReadResult;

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

// A folder's own entries on disk: the copies folder's, so the renames that named the copies survive
// a power cut before any row names them, and the staging folder's, for the copies folder itself.
util::Result<void, util::IoError> flush_folder(const fs::path& dir) {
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
        if (!staged.error().in_staging && !staged.error().not_the_files_fault())
            log::warn(kValidatorLogTarget, "Falha ao normalizar dataset sem header Part-10",
                      {{"error", staged.error().display()}, {"path", path_text(path)}});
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
    bool in_round = false;  // taken from the retry list for a round of tries
    // The row of an earlier read of this same watch-folder file, which this read replaces.
    std::optional<database::RecordedInstance> replaces;
};

// Whether the item's stored file is a copy in the validator's folder.
bool is_copy(const PreparedFile& f) { return f.stored != f.item.path; }

// What the database writes of one item came to.
struct WriteOutcome {
    std::optional<database::DbError> series_error;    // the series row could not be found or created
    std::optional<database::DbError> instance_error;  // the instance insert failed
    bool recorded = false;  // an instance row holds the SOP Instance UID (this item's or an earlier one)

    // A write failed for a reason of the database's own (its disk, its lock), and no row holds
    // the instance: the file is worth another try.
    const database::DbError* ours_to_retry() const {
        if (recorded) return nullptr;
        if (series_error && series_error->is_storage_failure()) return &*series_error;
        if (instance_error && instance_error->is_storage_failure()) return &*instance_error;
        return nullptr;
    }
};

// A received file whose handling is over for good without a row of its own (dropped, or a copy of
// an instance recorded elsewhere) is settled in the database, so the start-up rescan of the staging
// directory leaves it alone and the instance sent again takes its place. One that its instance row
// names needs nothing: the row settles its file when it goes. A file whose rows could not be
// written stays unsettled and is tried again at the next start, as is one whose settling fails.
void settle(const PreparedFile& f, const database::DbHandle& db) {
    if (!f.from_scp) return;
    if (auto settled = db.lock()->settle_file(path_text(f.item.path)); !settled)
        log::debug(kValidatorLogTarget, "Received file not settled; the next start takes it again",
                   {{"path", path_text(f.item.path)}, {"error", settled.error().display()}});
}

// Parse, anti-loop guard and the series' source: the checks that do not depend on what earlier
// items recorded, given what reading the item's file came to. Nullopt when the item ends here
// (dropped, or deferred in `deferred`).
std::optional<PreparedFile> parse_and_guard(DiscoveredFile&& item, ReadResult parsed, bool in_round,
                                            const database::DbHandle& db, DiscardCounter& discards,
                                            std::vector<DeferredFile>& deferred) {
    PreparedFile f;
    f.in_round = in_round;
    f.from_scp = util::paths_equal(fs::path(item.source), fs::path(kScpSource));
    f.item = std::move(item);

    // Parse: the rule that admits a file (the receiver checks each received file by it too, so
    // what it answered success for passes here).
    // A file that could not be read, changed while it was read (still being written), or found no
    // room in the service's read memory in time, is nothing's fault: it is tried again like a file
    // staging failed for.
    if (!parsed && parsed.error().not_the_files_fault()) {
        // Its series is not known (unless the receiver read it): what it holds while it waits is
        // settled with the other deferred files.
        deferred.push_back(DeferredFile{std::move(f.item), parsed.error().display(), DeferCause::Staging, std::nullopt,
                                        in_round, std::nullopt});
        return std::nullopt;
    }
    if (!parsed) {
        // A file that could not be read may be readable at the next start; one that is not DICOM
        // never will be.
        const auto kind = parsed.error().kind;
        if (kind != dicom::ParseError::Kind::ReadFailed && kind != dicom::ParseError::Kind::Io) settle(f, db);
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
        settle(f, db);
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
// for a reason of the staging side, and the signs that a side files wait for works: a copy staged
// (made, placed and its folder flushed), rows written.
struct ValidatorPass {
    std::vector<PreparedFile> batch;
    std::vector<DeferredFile> deferred;
    bool staged_a_copy = false;
    bool wrote_rows = false;
    // Where a watch-folder file found changing goes to be read again once quiet: the folder
    // watcher, through the tracker's flight.
    IngestFlight flight;
};

// The stamp of a file as read, as the records keep it.
std::string stamp_text(const util::FileStamp& s) {
    return std::to_string(s.device) + ":" + std::to_string(s.inode) + ":" + std::to_string(s.size) + ":" +
           std::to_string(s.mtime_sec) + "." + std::to_string(s.mtime_nsec) + ":" + std::to_string(s.ctime_sec) + "." +
           std::to_string(s.ctime_nsec);
}

// The file was found changing while it was read or staged: still being written. A stale handle
// its share answered, at the open or at a read, is taken for one too (a file written over on the
// share): it is read again once quiet, not from the retry list, which does not wait for that.
bool found_changing(const dicom::ParseError& e) {
    return e.cause == dicom::ParseError::Cause::Read && e.io.code == ESTALE;
}

// A watch-folder file found changing goes back to the folder watcher, which sends it again once
// it has been quiet for its quiet time rather than on the retry list's timer; it holds its series
// meanwhile, when the read got that far. False when no watcher takes it (the caller then goes on
// as it would have).
bool read_again_when_quiet(DiscoveredFile& item, const std::optional<std::string>& series_uid,
                           const IngestFlight& flight, IngestFlight::Ticket also_held = {}) {
    if (util::paths_equal(fs::path(item.source), fs::path(kScpSource))) return false;
    IngestFlight::ChangingFile file{
        item.path, item.source, item.delete_after_upload,
        IngestFlight::Ticket::all({series_uid ? flight.hold_series(*series_uid) : IngestFlight::Ticket{},
                                   std::move(also_held)})};
    if (!flight.read_again_when_quiet(file)) return false;
    log::debug(kValidatorLogTarget, "File found changing; it is read again once quiet",
               {{"path", path_text(item.path)}});
    return true;
}

// A watch-folder file tried again by a round of the retry list is read when the round comes, a time
// no writer chose: one found changing, changed since the read that judged it, never read whole
// before, or no longer a data set the service takes, may be half written. It goes back to be read
// once quiet, as a file found changing does, holding what it held while it waited; never dropped,
// never recorded from that read. False when the read is to be taken as it is (nothing changed, a
// failed read to be tried again, or no watcher takes the file).
bool changed_while_waiting(detail::ToRead& file, const ReadResult& parsed, const IngestFlight& flight) {
    if (!file.in_round) return false;
    if (!parsed && !found_changing(parsed.error()) && parsed.error().not_the_files_fault()) return false;
    if (parsed && file.judged && parsed->stamp == *file.judged) return false;
    const std::optional<std::string> series_uid =
        parsed ? std::optional(parsed->metadata.series_instance_uid) : std::nullopt;
    // A copy of what it held while it waited (a ticket's copies share its hold), kept until the
    // watcher has it read.
    if (!read_again_when_quiet(file.item, series_uid, flight, file.item.in_flight)) return false;
    log::debug(kValidatorLogTarget, "A file tried again has changed since it was judged; it is read again once quiet",
               {{"path", path_text(file.item.path)}});
    return true;
}

// A watch-folder file the read found no data set the service takes (cut short above all) is judged
// only once the watcher has seen it keep still and the read was of that very file: a file released
// as quiet whose writer took it up again before the read came (a read held back behind others), or
// one a scan found, may still be growing. Such a file goes back to be read once quiet, holding what
// it held, and its next read, of the file the watcher saw keep still, judges it. False when the
// read is to be judged as it is (the file was steady, its read not the file's fault, or no watcher
// takes the file).
bool judged_too_soon(detail::ReadDone& done, const IngestFlight& flight) {
    const ReadResult& parsed = *done.parsed;
    if (parsed || parsed.error().not_the_files_fault()) return false;
    const DiscoveredFile& item = done.file.item;
    if (item.steady && done.after == item.steady) return false;
    if (!read_again_when_quiet(done.file.item, std::nullopt, flight, done.file.item.in_flight)) return false;
    log::debug(kValidatorLogTarget, "A file found no data set may still be growing; it is read again once quiet",
               {{"path", path_text(item.path)}, {"error", parsed.error().display()}});
    return true;
}

// An item whose staging failed for a reason of the staging side: it is tried again. Returns false,
// as the item ends here for now.
bool defer(PreparedFile& f, std::string error, ValidatorPass& pass);

// An item whose staging failed on a file found changing is read again once quiet; any other
// failure that is not the file's is deferred.
bool defer(PreparedFile& f, const dicom::ParseError& error, ValidatorPass& pass) {
    if (found_changing(error) && read_again_when_quiet(f.item, f.md().series_instance_uid, pass.flight)) return false;
    return defer(f, error.display(), pass);
}

bool defer(PreparedFile& f, std::string error, ValidatorPass& pass) {
    pass.deferred.push_back(DeferredFile{std::move(f.item), std::move(error), DeferCause::Staging,
                                         f.md().series_instance_uid, f.in_round, f.parsed.stamp});
    return false;
}

// The validator's copies folder, made where it is missing and then flushed into the staging folder,
// so that a power cut cannot take back the folder the rows of its copies name. A folder made whose
// flush fails is removed again, to be made and flushed at the next try.
util::Result<void, util::IoError> copies_folder_ready(const fs::path& staging_dir) {
    const fs::path dir = folder_copies_dir(staging_dir);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) return {};
    if (auto made = util::create_dir_all(dir, 0777); !made) return util::fail(made.error());
    if (auto flushed = flush_folder(staging_dir); !flushed) {
        ::rmdir(dir.c_str());
        return util::fail(util::IoError::custom("flush of " + path_text(staging_dir) + ": " +
                                                flushed.error().display(), flushed.error().code));
    }
    return {};
}

// The staged-file check of a read that replaces an earlier one: the earlier read's copy is Free to
// take, every other file as the records say.
dicom::StagedFileCheck replacing_check(const database::DbHandle& db, const std::string& earlier_copy) {
    return [folder = folder_copy_check(db), earlier_copy](const fs::path& staged, std::string_view held_sop_uid)
               -> util::Result<dicom::StagedFileUse, std::string> {
        if (path_text(staged) == earlier_copy) return dicom::StagedFileUse::Free;
        return folder(staged, held_sop_uid);
    };
}

// Duplicate check: false when the item ends here. An instance recorded already is dropped, but
// for one recorded from this very watch-folder file, which has changed since (another stamp, or
// the file went quiet again after a later notification): a file found so by a scan is read again
// once quiet; one read after its quiet time replaces what was recorded (the staged copy and the
// row) while its series has not been handed on. A failed query counts as "new" (the insert's
// unique key still holds).
bool check_recorded(PreparedFile& f, const database::DbHandle& db, ValidatorPass& pass) {
    std::optional<database::RecordedInstance> known;
    {
        auto conn = db.lock();
        auto r = conn->find_recorded_instance(f.md().sop_instance_uid);
        if (r) known = std::move(*r);
    }
    if (!known) return true;
    const bool same_file = !f.from_scp && known->read_from && *known->read_from == path_text(f.item.path);
    const bool changed = known->read_stamp != stamp_text(f.parsed.stamp);
    if (!same_file || (!changed && !f.item.quiet)) {
        settle(f, db);
        return false;
    }
    if (!f.item.quiet && read_again_when_quiet(f.item, known->series_uid, pass.flight)) return false;
    if (known->series_state != database::series_state::kDiscovered) {
        if (changed)
            log::warn(kValidatorLogTarget,
                      "Watch-folder file changed after its series was handed on for upload; the new version is not "
                      "uploaded",
                      {{"path", path_text(f.item.path)},
                       {"series_uid", known->series_uid},
                       {"state", known->series_state}});
        return false;
    }
    f.replaces = std::move(known);
    return true;
}

// The stored file (the item itself, or a Part-10 copy of a headerless data set) with its size.
// False when the item ends here (dropped, or deferred in `pass`).
bool check_and_stage(PreparedFile& f, const database::DbHandle& db, const fs::path& staging_dir,
                     DiscardCounter& discards, ValidatorPass& pass) {
    // A copy staged before and named by no row any more (its rows purged) is replaced: the
    // instance arriving now is what its row will name; so is the copy of the earlier read this one
    // replaces.
    const dicom::StagedFileCheck check =
        f.replaces ? replacing_check(db, f.replaces->file_path) : folder_copy_check(db);
    const bool copied = !f.parsed.part10 || !util::is_valid_utf8(f.item.path.native());
    if (copied) {
        if (auto ready = copies_folder_ready(staging_dir); !ready) return defer(f, ready.error().display(), pass);
    }
    auto staged = stage_headerless_dataset(f.item.path, f.parsed, staging_dir, check);
    if (!staged && (staged.error().in_staging || staged.error().not_the_files_fault()))
        return defer(f, staged.error(), pass);
    if (!staged) {
        settle(f, db);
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
        if (!copy && (copy.error().in_staging || copy.error().not_the_files_fault()))
            return defer(f, copy.error(), pass);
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
    // A file recorded where it lies is recorded at the size it was read with: its folder (a share
    // that may hang) is asked nothing from this thread, which every source's files wait on. A copy's
    // size is read here, just before the rows are written, and not under the database lock, which
    // may cover several files.
    f.stored_size = is_copy(f) ? size_or_zero(f.stored) : static_cast<int64_t>(f.parsed.stamp.size);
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
    const std::optional<std::string> stamp = stamp_text(f.parsed.stamp);
    if (f.replaces) {
        auto replaced = db.replace_instance_file(f.replaces->id, path_text(f.stored), f.stored_size, stamp);
        out.recorded = static_cast<bool>(replaced);
        if (!replaced) out.instance_error = std::move(replaced).error();
        return out;
    }
    database::NewInstance instance{*series_id, md.sop_instance_uid, path_text(f.stored), f.stored_size,
                                   std::nullopt};
    if (!f.from_scp) {
        instance.read_from = path_text(f.item.path);
        instance.read_stamp = stamp;
    }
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
// Then, item by item in order: the outcome is logged, a received file recorded by another insert
// is settled, and the tracker is told; an item whose rows failed for a reason of the database's
// own, with no row holding its instance, is deferred instead, to be tried again (a received file
// stays unsettled, so the next start takes it should the run end first). The copies' folder is
// flushed first, once for the batch, so no row commits naming a copy whose name a power cut could
// still take back; should that flush fail, the items with copies are deferred, unrecorded.
void record_prepared(ValidatorPass& pass, const database::DbHandle& db, const SeriesTracker& tracker,
                     const fs::path& staging_dir) {
    std::vector<PreparedFile>& batch = pass.batch;
    if (std::any_of(batch.begin(), batch.end(), is_copy)) {
        const fs::path dir = folder_copies_dir(staging_dir);
        auto flushed = flush_folder(dir);
        pass.staged_a_copy = pass.staged_a_copy || flushed;
        if (!flushed) {
            const std::string error = "flush of " + path_text(dir) + ": " + flushed.error().display();
            std::vector<PreparedFile> kept;
            for (PreparedFile& f : batch) {
                if (is_copy(f)) {
                    pass.deferred.push_back(DeferredFile{std::move(f.item), error, DeferCause::Staging,
                                                         f.md().series_instance_uid, f.in_round, f.parsed.stamp});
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
        PreparedFile& f = batch[i];
        const WriteOutcome& out = outcomes[i];
        if (const database::DbError* ours = out.ours_to_retry()) {
            pass.deferred.push_back(DeferredFile{std::move(f.item), ours->display(), DeferCause::Database,
                                                 f.md().series_instance_uid, f.in_round, f.parsed.stamp});
            continue;
        }
        if (f.replaces && out.recorded)
            log::info(kValidatorLogTarget, "Watch-folder file read again; its new version replaces the one recorded",
                      {{"path", path_text(f.item.path)}, {"sop_uid", f.md().sop_instance_uid}});
        if (out.series_error) {
            log::warn(kValidatorLogTarget, "Failed to persist series at reception",
                      {{"series_uid", f.md().series_instance_uid}, {"error", out.series_error->display()}});
        } else if (out.instance_error) {
            log::debug(kValidatorLogTarget, "Instance insert skipped (already present)",
                       {{"sop_uid", f.md().sop_instance_uid}, {"error", out.instance_error->display()}});
        }
        if (out.recorded && !out.instance_error) pass.wrote_rows = true;
        // Recorded by another insert of the instance (of this file or another): no row of this
        // one's own settles it when it goes.
        if (out.recorded && out.instance_error) settle(f, db);
        // Tracker, also when a write failed: the series then expires without a row and is dropped.
        // From when its file landed where the tracker's flight kept the series waiting for it. A
        // read that replaces a recorded instance is no other instance of the series.
        const auto landed = f.item.in_flight.holds() ? std::optional(f.item.landed) : std::nullopt;
        if (f.replaces)
            tracker.record_reread(f.md().series_instance_uid, landed, f.item.source);
        else
            tracker.record_instance(f.md().series_instance_uid, landed, f.item.source);
    }
    batch.clear();
}

// Takes one item, given what reading its file came to, through the checks into the pass's batch,
// or its deferred items. An item whose SOP Instance UID is already in the batch first has the
// batch recorded, so its duplicate check sees the earlier copy exactly as if the items had been
// handled one after the other.
void take_item(DiscoveredFile&& item, ReadResult parsed, bool in_round, ValidatorPass& pass,
               const database::DbHandle& db, const SeriesTracker& tracker, const fs::path& staging_dir,
               DiscardCounter& discards) {
    // What the item held while it was read goes with it: it landed before its series' idle time ran
    // out, which a landing at the watcher's next look may not have.
    if (!parsed && found_changing(parsed.error()) && read_again_when_quiet(item, std::nullopt, pass.flight, item.in_flight))
        return;
    auto f = parse_and_guard(std::move(item), std::move(parsed), in_round, db, discards, pass.deferred);
    if (!f) return;
    const bool repeated = std::any_of(pass.batch.begin(), pass.batch.end(), [&](const PreparedFile& b) {
        return b.md().sop_instance_uid == f->md().sop_instance_uid;
    });
    if (repeated) record_prepared(pass, db, tracker, staging_dir);
    if (!check_recorded(*f, db, pass)) return;
    if (!check_and_stage(*f, db, staging_dir, discards, pass)) return;
    pass.batch.push_back(std::move(*f));
}

}  // namespace

bool process_discovered_file(DiscoveredFile item, const database::DbHandle& db, const SeriesTracker& tracker,
                             const fs::path& staging_dir, DiscardCounter& discards) {
    ValidatorPass pass;
    pass.flight = tracker.flight();
    ReadResult parsed = dicom::read_dicom_file(item.path);
    take_item(std::move(item), std::move(parsed), false, pass, db, tracker, staging_dir, discards);
    record_prepared(pass, db, tracker, staging_dir);
    for (const DeferredFile& d : pass.deferred)
        log::warn(kValidatorLogTarget,
                  d.cause == DeferCause::Staging ? "Staging failed on the staging side; the file is not recorded"
                                                 : "Recording failed on the database side; the file is not recorded",
                  {{"path", path_text(d.item.path)}, {"error", d.error}});
    return pass.deferred.empty();
}

namespace {

using detail::kMaxFilesToRead;
using detail::ReadBatch;
using detail::ReadDone;
using detail::ToRead;
using detail::failed_again_text;
using detail::first_failure_text;
using detail::no_room_text;
using detail::wait_text;
using runtime::SteadyClock;
using runtime::TimePoint;

// A wait branch ready once `clock` reads `at`: an injected clock wakes the wait when it is moved.
runtime::detail::HookSource time_on(const runtime::TimeSource& clock, TimePoint at) {
    return {runtime::detail::WaitHook{[clock, at] { return clock() >= at; }, clock.changes(),
                                      [clock, at]() -> std::optional<TimePoint> {
                                          if (!clock) return at;
                                          const TimePoint now = clock();
                                          return SteadyClock::now() + (at > now ? at - now : SteadyClock::duration{});
                                      }}};
}

// The validator's task: the reads, the retry list and what waits to be recorded. Each turn of its
// loop takes the same steps, in this order:
//   - feed the reads (stop_reading at the stop instead): a round of the retry list when one is
//     due, the files left while the list was full once it has room, new files from the queue, and
//     for a rescan the holds of the files a hung folder left; the reads are watched and started;
//   - take what the reads brought back, each file through the checks into the pass;
//   - record the pass when a commit is due;
//   - end the round of the retry list once each of its files is handled;
//   - end, or wait for the next thing to do.
class ValidatorTask {
public:
    ValidatorTask(runtime::Receiver<DiscoveredFile>& ingest_rx, database::DbHandle db, SeriesTracker tracker,
                  runtime::CancellationToken stop, fs::path staging_dir, StagingRetry retry, runtime::TimeSource clock)
        : ingest_rx_(ingest_rx),
          db_(std::move(db)),
          tracker_(std::move(tracker)),
          stop_(std::move(stop)),
          staging_dir_(std::move(staging_dir)),
          retry_(retry),
          waiting_(retry),
          left_(retry.series_left),
          reads_(stop_, std::move(clock), tracker_.flight().stuck_after()) {
        pass_.flight = tracker_.flight();
    }

    void run() {
        for (;;) {
            const bool stopping = stop_.is_cancelled();
            if (stopping) {
                stop_reading();
            } else {
                feed_reads();
            }
            take_results(stopping);
            record_when_due(stopping);
            end_round_when_handled();
            assert(invariants_hold(stopping));
            if (finished(stopping)) return;
            wait(stopping);
        }
    }

private:
    // What holds between two turns: every file deferred is settled (on the list, left, or in the
    // round's); a full batch is recorded at once; the round's count and its failures exist only
    // while a round is open; at the stop, nothing waits to be read.
    bool invariants_hold(bool stopping) const {
        return pass_.deferred.empty() && pass_.batch.size() < kMaxFilesPerCommit &&
               (round_open_ || (round_outstanding_ == 0 && round_again_.empty())) &&
               round_outstanding_ <= kMaxFilesPerCommit && (!stopping || reads_.to_read() == 0);
    }

    // What is to be read, in the order it goes to the front or the back of its source's files,
    // then the reads: a read that does not move is set aside before the places are counted.
    void feed_reads() {
        start_round_when_due();
        take_up_left_files();
        take_from_queue();
        hand_on_rescans();
        reads_.watch();
        reads_.start();
    }

    // At the stop, what is being read is handled to its end (within kReadStopWait); what waits to
    // be read is left.
    void stop_reading() {
        if (!stop_seen_) stop_seen_ = reads_.now();
        reads_.drop_waiting();
    }

    // The stop ends the task once no read is under way, or once its wait for them is over: each
    // read still hung (the kernel holds it until its share answers) is named and left behind. With
    // the queue closed, the task ends once everything taken is read and recorded.
    bool finished(bool stopping) {
        if (!stopping) return queue_closed_ && reads_.idle() && pass_.batch.empty();
        if (!reads_.reading()) return true;
        if (reads_.now() < *stop_seen_ + kReadStopWait) return false;
        for (const detail::ReadUnderWay& read : reads_.under_way())
            log::warn(kValidatorLogTarget, "A file read is still under way at the stop; it is left behind",
                      {{"path", path_text(read.file)},
                       {"folder", read.source},
                       {"waited", util::duration_text(read.still)}});
        return true;
    }

    // Retry list: a round of tries, when one is due and none is under way. Each waiting file of the
    // lanes due once, from the first, up to a commit's worth, read again before the files of its
    // source that came meanwhile; those that stage are recorded together, as items found together
    // are, and those that fail again go to the back: one that keeps failing (a copy too large for
    // the space left) holds up none.
    void start_round_when_due() {
        if (round_open_) return;
        const auto due = waiting_.due();
        if (!due || *due > SteadyClock::now()) return;
        auto round = waiting_.take_round(SteadyClock::now(), kMaxFilesPerCommit);
        round_open_ = true;
        round_outstanding_ = round.size();
        // Pushed to the front in reverse, so the round keeps its order.
        for (auto it = round.rbegin(); it != round.rend(); ++it)
            reads_.push_front(ToRead{landed_again(std::move(it->item)), true, it->judged});
    }

    // A file tried again lands anew (its series' idle time counts from now), holding the series it
    // waited with until it is handled.
    DiscoveredFile landed_again(DiscoveredFile&& item) const {
        item.landed = SteadyClock::now();
        item.in_flight = IngestFlight::Ticket::all({tracker_.flight().land(item.landed, item.source), item.in_flight});
        return std::move(item);
    }

    void take_from_queue() {
        while (!queue_closed_ && reads_.to_read() < kMaxFilesToRead) {
            auto r = ingest_rx_.try_recv();
            if (r.status == runtime::RecvStatus::Closed) queue_closed_ = true;
            if (r.status != runtime::RecvStatus::Item) return;
            (void)reads_.push_back(ToRead{std::move(*r.value), false});
        }
    }

    // Files a folder whose read did not move could not keep waiting are found again by a rescan,
    // which takes their hold over, once that folder is read again.
    void hand_on_rescans() {
        for (IngestFlight::Ticket& holds : reads_.take_rescans()) {
            if (!tracker_.flight().leave_for_rescan(std::move(holds)))
                log::debug(kValidatorLogTarget,
                           "No watch folder is scanned; the files left are found at its next scan");
        }
    }

    // Files left while the list had no room are taken up again once half of it is free.
    bool take_up_due() const {
        return left_.any() && waiting_.size() <= retry_.capacity / 2 && SteadyClock::now() >= take_up_after_;
    }
    void take_up_left_files() {
        if (!take_up_due()) return;
        auto [holds, folders] = left_.take();
        if (folders && !tracker_.flight().leave_for_rescan(holds))
            log::debug(kValidatorLogTarget, "No watch folder is scanned; the files left are found at its next scan");
        if (!left_.received()) return;
        auto found = unrecorded_received_files(staging_dir_, db_);
        if (!found) {
            // Listed again later, still held; the next start lists them in any case.
            log::debug(kValidatorLogTarget, "The staging folder could not be listed for the received files left");
            take_up_after_ = SteadyClock::now() + retry_.longest_wait;
            left_.received_taken(false, std::move(holds));
            return;
        }
        // They join the list, due at once, as many as it has room for; the rest at the next taking
        // up, still held.
        const TimePoint now = SteadyClock::now();
        bool all = true;
        for (fs::path& path : *found) {
            if (waiting_.waits(path)) continue;
            DiscoveredFile item{std::move(path), kScpSource, false, now, holds};
            if (!waiting_.take_up(std::move(item), left_.received_cause(), now)) {
                all = false;
                break;
            }
        }
        left_.received_taken(all, std::move(holds));
    }

    // The runs read meanwhile: their sources are read on at once, while their files are checked.
    void take_results(bool stopping) {
        std::vector<ReadBatch> batches;
        for (;;) {
            auto r = reads_.results().try_recv();
            if (r.status != runtime::RecvStatus::Item) break;
            reads_.taken(*r.value);
            batches.push_back(std::move(*r.value));
        }
        if (batches.empty()) return;
        if (!stopping) reads_.start();
        for (ReadBatch& batch : batches) {
            for (ReadDone& done : batch.done) {
                if (done.file.in_round) {
                    assert(round_open_ && round_outstanding_ > 0);
                    --round_outstanding_;
                }
                if (!done.parsed) continue;  // left unread at the stop
                // An item whose checks fail unexpectedly is dropped alone.
                log::run_turn(kValidatorLogTarget, kValidatorTaskName, [&] {
                    if (changed_while_waiting(done.file, *done.parsed, pass_.flight)) return;
                    if (judged_too_soon(done, pass_.flight)) return;
                    take_item(std::move(done.file.item), std::move(*done.parsed), done.file.in_round, pass_, db_,
                              tracker_, staging_dir_, discards_);
                });
                settle_deferred();
                if (pass_.batch.size() >= kMaxFilesPerCommit) record();
            }
        }
    }

    // Recorded as soon as a source of the batch is not being read: files found together share a
    // commit, and a source whose files are read waits for no other source's read, however long
    // that takes. A full batch or a stop records at once.
    void record_when_due(bool stopping) {
        if (pass_.batch.empty()) return;
        const bool due = stopping || pass_.batch.size() >= kMaxFilesPerCommit ||
                         std::any_of(pass_.batch.begin(), pass_.batch.end(),
                                     [&](const PreparedFile& f) { return !reads_.reading(f.item.source); });
        if (due) record();
    }

    // Should recording fail unexpectedly, the batch is dropped (a received file stays unsettled
    // and comes back at the next start).
    void record() {
        if (!log::run_turn(kValidatorLogTarget, kValidatorTaskName,
                           [&] { record_prepared(pass_, db_, tracker_, staging_dir_); }))
            pass_.batch.clear();
        settle_deferred();
    }

    // What a deferred file holds while it waits, its landing no more (an outage of the staging
    // folder or the database must delay its series, and hold back no other): its series when it
    // is known (read, or received: the receiver read it), else, its read having failed, what a file
    // of its source on its way holds, until the stuck threshold.
    IngestFlight::Ticket hold_while_waiting(const DeferredFile& d) const {
        const IngestFlight& flight = tracker_.flight();
        if (d.series_uid) return flight.hold_series(*d.series_uid);
        if (d.item.series_uid) return flight.hold_series(*d.item.series_uid);
        return flight.hold_unread(d.item.landed, d.item.source, d.item.path);
    }

    // What the pass just did: the signs that a side the waiting files wait for works, and the files
    // deferred. A file tried in a round waits for the round's end; any other joins the list.
    void settle_deferred() {
        const TimePoint now = SteadyClock::now();
        if (pass_.staged_a_copy) waiting_.works(DeferCause::Staging, now);
        if (pass_.wrote_rows) waiting_.works(DeferCause::Database, now);
        pass_.staged_a_copy = pass_.wrote_rows = false;
        for (DeferredFile& d : pass_.deferred) {
            d.item.in_flight = hold_while_waiting(d);
            if (d.in_round) {
                round_again_.push_back(std::move(d));
                continue;
            }
            const std::string path = path_text(d.item.path);
            const std::string error = d.error;
            const DeferCause cause = d.cause;
            const std::optional<std::string> series_uid = d.series_uid ? d.series_uid : d.item.series_uid;
            switch (waiting_.add(d, now)) {
                case detail::RetryLanes::Added::Yes:
                    log::warn(kValidatorLogTarget, first_failure_text(cause),
                              {{"path", path}, {"error", error}, {"retry_in", wait_text(waiting_.due(), now)}});
                    break;
                case detail::RetryLanes::Added::AlreadyWaiting:
                    log::debug(kValidatorLogTarget, "The file already waits to be tried again",
                               {{"path", path}, {"error", error}});
                    break;
                case detail::RetryLanes::Added::NoRoom:
                    left_.leave(d.item, cause, series_uid, tracker_.flight());
                    log::warn(kValidatorLogTarget, no_room_text(cause),
                              {{"path", path}, {"error", error}, {"waiting", waiting_.size()}});
                    break;
            }
        }
        pass_.deferred.clear();
    }

    // Every file of the round is handled: those that failed again go back to the list.
    void end_round_when_handled() {
        if (!round_open_ || round_outstanding_ > 0) return;
        if (!pass_.batch.empty()) record();
        round_open_ = false;
        const TimePoint now = SteadyClock::now();
        // The path and error of the first file of each side that failed again.
        std::optional<std::pair<fs::path, std::string>> first_failed[2];
        for (const DeferredFile& d : round_again_) {
            auto& first = first_failed[d.cause == DeferCause::Staging ? 0 : 1];
            if (!first) first.emplace(d.item.path, d.error);
        }
        const auto backed_off = waiting_.round_ended(round_again_, now);
        round_again_.clear();
        for (const DeferCause cause : backed_off) {
            const auto& first = first_failed[cause == DeferCause::Staging ? 0 : 1];
            if (!first) continue;  // its files failed on the other side this time
            log::warn(kValidatorLogTarget, failed_again_text(cause),
                      {{"path", path_text(first->first)},
                       {"error", first->second},
                       {"waiting", waiting_.waiting_for(cause)},
                       {"retry_in", wait_text(waiting_.due(cause), now)}});
        }
    }

    // Until a file is read, an item comes, the stop, the next round is due, or a read is to be
    // looked at again. At the stop, only the reads under way are waited for, until the stop's wait
    // for them is over.
    void wait(bool stopping) {
        std::vector<runtime::WaitSource> sources;
        sources.emplace_back(reads_.results());
        std::optional<runtime::detail::HookSource> reads_due;
        if (stopping) {
            reads_due = time_on(reads_.clock(), *stop_seen_ + kReadStopWait);
        } else if (const auto look = reads_.next_watch()) {
            reads_due = time_on(reads_.clock(), *look);
        }
        if (reads_due) sources.emplace_back(*reads_due);
        if (!stopping) sources.emplace_back(stop_);
        if (!stopping && !queue_closed_ && reads_.to_read() < kMaxFilesToRead) sources.emplace_back(ingest_rx_);
        std::optional<TimePoint> deadline;
        if (!stopping && !round_open_) deadline = waiting_.due();
        // Files left, and the list has room for them again: taken up at once (or once a listing
        // that failed may be tried again).
        if (!stopping && left_.any() && waiting_.size() <= retry_.capacity / 2) {
            const TimePoint at = std::max(SteadyClock::now(), take_up_after_);
            deadline = deadline ? std::min(*deadline, at) : at;
        }
        (void)runtime::wait_any(runtime::WaitOrder::Random, std::span<const runtime::WaitSource>(sources), deadline);
    }

    runtime::Receiver<DiscoveredFile>& ingest_rx_;
    database::DbHandle db_;
    SeriesTracker tracker_;
    runtime::CancellationToken stop_;
    fs::path staging_dir_;
    StagingRetry retry_;
    DiscardCounter discards_;
    ValidatorPass pass_;
    detail::RetryLanes waiting_;
    detail::LeftFiles left_;
    TimePoint take_up_after_{};  // a listing of the staging folder failed: not again before this
    bool queue_closed_ = false;
    std::optional<TimePoint> stop_seen_;  // on the reads' clock
    bool round_open_ = false;
    size_t round_outstanding_ = 0;      // files of the round not yet read and checked
    std::vector<DeferredFile> round_again_;  // files of the round that failed again
    detail::ReadScheduler reads_;  // last: its reads end, or are let go, before anything they report to goes
};

}  // namespace

void run_file_validator(runtime::Receiver<DiscoveredFile> ingest_rx, database::DbHandle db, SeriesTracker tracker,
                        runtime::CancellationToken stop, fs::path staging_dir, StagingRetry retry,
                        runtime::TimeSource clock) {
    ValidatorTask task(ingest_rx, std::move(db), std::move(tracker), std::move(stop), std::move(staging_dir), retry,
                       std::move(clock));
    task.run();
}

}  // namespace dravlin::pipeline

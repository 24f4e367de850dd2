#include "dravlin/pipeline/file_validator.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "dravlin/dicom/staging.hpp"
#include "dravlin/pipeline/log_targets.hpp"
#include "dravlin/pipeline/staging_rescan.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/util/files.hpp"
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
};

// Whether the item's stored file is a copy in the validator's folder.
bool is_copy(const PreparedFile& f) { return f.stored != f.item.path; }

// Why an item is tried again: a failure that is none of the file's own (of the service's side, or of reading it).
enum class DeferCause : uint8_t {
    // its copy could not be made or placed (the folder read-only, full, an I/O error), or the file
    // itself could not be read whole as it was (a read error, a file changed while it was read)
    Staging,
    Database,  // its rows could not be written (an I/O error, a full disk, the database busy)
};

// An item whose staging or recording failed for a reason of the service's own, to be tried again.
struct DeferredFile {
    DiscoveredFile item;
    std::string error;
    DeferCause cause = DeferCause::Staging;
};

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
// items recorded. Nullopt when the item ends here (dropped, or deferred in `deferred`).
std::optional<PreparedFile> parse_and_guard(DiscoveredFile&& item, const database::DbHandle& db,
                                            DiscardCounter& discards, std::vector<DeferredFile>& deferred) {
    PreparedFile f;
    f.from_scp = util::paths_equal(fs::path(item.source), fs::path(kScpSource));
    f.item = std::move(item);

    // Parse: the rule that admits a file (the receiver checks each received file by it too, so
    // what it answered success for passes here).
    auto parsed = dicom::read_dicom_file(f.item.path);
    // A file that could not be read, changed while it was read (still being written), or found no
    // room in the service's read memory in time, is nothing's fault: it is tried again like a file
    // staging failed for.
    if (!parsed && parsed.error().not_the_files_fault()) {
        deferred.push_back(DeferredFile{std::move(f.item), parsed.error().display(), DeferCause::Staging});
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
};

// An item whose staging failed for a reason of the staging side: it is tried again. Returns false,
// as the item ends here for now.
bool defer(PreparedFile& f, std::string error, ValidatorPass& pass) {
    pass.deferred.push_back(DeferredFile{std::move(f.item), std::move(error), DeferCause::Staging});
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
        settle(f, db);
        return false;
    }

    // A copy staged before and named by no row any more (its rows purged) is replaced: the
    // instance arriving now is what its row will name.
    const dicom::StagedFileCheck check = folder_copy_check(db);
    const bool copied = !f.parsed.part10 || !util::is_valid_utf8(f.item.path.native());
    if (copied) {
        if (auto ready = copies_folder_ready(staging_dir); !ready) return defer(f, ready.error().display(), pass);
    }
    auto staged = stage_headerless_dataset(f.item.path, f.parsed, staging_dir, check);
    if (!staged && (staged.error().in_staging || staged.error().not_the_files_fault()))
        return defer(f, staged.error().display(), pass);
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
            return defer(f, copy.error().display(), pass);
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
                    pass.deferred.push_back(DeferredFile{std::move(f.item), error, DeferCause::Staging});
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
            pass.deferred.push_back(DeferredFile{std::move(f.item), ours->display(), DeferCause::Database});
            continue;
        }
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
        // From when its file landed where the tracker's flight kept the series waiting for it.
        if (f.item.in_flight.holds()) {
            tracker.record_instance(f.md().series_instance_uid, f.item.landed);
        } else {
            tracker.record_instance(f.md().series_instance_uid);
        }
    }
    batch.clear();
}

// Takes one item through the checks into the pass's batch, or its deferred items. An item whose
// SOP Instance UID is already in the batch first has the batch recorded, so its duplicate check
// sees the earlier copy exactly as if the items had been handled one after the other.
void take_item(DiscoveredFile&& item, ValidatorPass& pass, const database::DbHandle& db, const SeriesTracker& tracker,
               const fs::path& staging_dir, DiscardCounter& discards) {
    auto f = parse_and_guard(std::move(item), db, discards, pass.deferred);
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

// The files waiting for the service's own side (its staging folder, its database) to work again,
// one entry per path, in a lane per side they wait for (StagingRetry). Each lane keeps its own
// back-off: a round at its time that fails again doubles the lane's wait; a round brought forward
// leaves it as it is. A lane is brought forward only by a sign that its own side works: a copy
// staged for the files waiting for staging, rows written for the files waiting for the database.
class StagingRetries {
public:
    explicit StagingRetries(StagingRetry timing) : timing_(timing) {
        for (Lane& lane : lanes_) lane.wait = timing.first_wait;
    }

    enum class Added : uint8_t { Yes, AlreadyWaiting, NoRoom };

    size_t size() const { return paths_.size(); }
    size_t waiting_for(DeferCause cause) const { return lane(cause).files.size(); }
    // When the next round is due, of every lane or of one; none while no file waits there.
    std::optional<TimePoint> due() const {
        std::optional<TimePoint> first;
        for (const Lane& l : lanes_)
            if (!l.files.empty() && (!first || l.due < *first)) first = l.due;
        return first;
    }
    std::optional<TimePoint> due(DeferCause cause) const {
        const Lane& l = lane(cause);
        if (l.files.empty()) return std::nullopt;
        return l.due;
    }

    // A file that failed outside a round waits behind the others of its lane. One that waits
    // already keeps its place, taking the newer item's flags (a rescan finds it again while the
    // outage lasts).
    Added add(DeferredFile file, TimePoint now) {
        const std::string& path = file.item.path.native();
        if (paths_.count(path)) {
            for (Lane& l : lanes_) {
                const auto it = std::find_if(l.files.begin(), l.files.end(),
                                             [&](const DiscoveredFile& f) { return f.path.native() == path; });
                if (it != l.files.end()) *it = std::move(file.item);
            }
            return Added::AlreadyWaiting;
        }
        if (paths_.size() >= timing_.capacity) return Added::NoRoom;
        Lane& l = lane(file.cause);
        if (l.files.empty()) start_afresh(l, now);
        push_back(l, std::move(file.item));
        return Added::Yes;
    }

    // The round due at `now`: the files of each lane that is due, from its first, up to `most` in
    // all. They leave the list until round_ended.
    std::vector<DiscoveredFile> take_round(TimePoint now, size_t most) {
        std::vector<DiscoveredFile> round;
        for (Lane& l : lanes_) {
            l.in_round = !l.files.empty() && l.due <= now && round.size() < most;
            for (; l.in_round && !l.files.empty() && round.size() < most; l.files.pop_front()) {
                paths_.erase(l.files.front().path.native());
                l.taken.insert(l.files.front().path.native());
                round.push_back(std::move(l.files.front()));
            }
        }
        return round;
    }

    // A round ended. Files that failed again go to the back of the lane of what they wait for
    // now, in their order, so a lane's next round starts with the files behind them. A lane in
    // the round none of whose files failed again has the rest due at once. One whose round came at
    // its back-off's time and failed doubles its wait: those are returned, worth a warning; one
    // brought forward keeps its back-off's time.
    std::vector<DeferCause> round_ended(std::vector<DeferredFile>& again, TimePoint now) {
        bool failed[2] = {false, false};
        for (const DeferredFile& d : again)
            for (size_t i = 0; i < 2; ++i) failed[i] = failed[i] || lanes_[i].taken.count(d.item.path.native()) > 0;
        for (DeferredFile& d : again) {
            if (paths_.count(d.item.path.native())) continue;
            Lane& l = lane(d.cause);
            if (l.files.empty() && !l.in_round) start_afresh(l, now);
            push_back(l, std::move(d.item));
        }
        std::vector<DeferCause> backed_off;
        for (size_t i = 0; i < 2; ++i) {
            Lane& l = lanes_[i];
            if (!l.in_round) continue;
            l.in_round = false;
            l.taken.clear();
            l.last_round = now;
            if (l.files.empty()) {
                l.wait = timing_.first_wait;
            } else if (!failed[i]) {
                l.due = now;
            } else {
                if (now >= l.backoff_due) {
                    l.wait = std::min(l.wait * 2, timing_.longest_wait);
                    l.backoff_due = now + l.wait;
                    backed_off.push_back(cause_of(i));
                }
                l.due = l.backoff_due;
            }
        }
        return backed_off;
    }

    // The side the files of this lane wait for works again: their next round comes earlier, never
    // sooner than `first_wait` after the lane's last one; the wait stays as it is.
    void works(DeferCause cause, TimePoint now) {
        Lane& l = lane(cause);
        if (l.files.empty()) return;
        const TimePoint earliest = l.last_round ? std::max(now, *l.last_round + timing_.first_wait) : now;
        l.due = std::min(l.due, earliest);
    }

private:
    struct Lane {
        std::deque<DiscoveredFile> files;
        std::chrono::milliseconds wait{};
        TimePoint due{};          // the next round
        TimePoint backoff_due{};  // the next round by the back-off alone
        std::optional<TimePoint> last_round;
        bool in_round = false;
        std::set<std::string> taken;  // the paths of its files in the round
    };

    static size_t index_of(DeferCause cause) { return cause == DeferCause::Staging ? 0 : 1; }
    static DeferCause cause_of(size_t index) { return index == 0 ? DeferCause::Staging : DeferCause::Database; }
    Lane& lane(DeferCause cause) { return lanes_[index_of(cause)]; }
    const Lane& lane(DeferCause cause) const { return lanes_[index_of(cause)]; }

    void start_afresh(Lane& l, TimePoint now) {
        l.wait = timing_.first_wait;
        l.backoff_due = l.due = now + l.wait;
    }
    void push_back(Lane& l, DiscoveredFile file) {
        paths_.insert(file.path.native());
        l.files.push_back(std::move(file));
    }

    StagingRetry timing_;
    Lane lanes_[2];
    std::set<std::string> paths_;
};

// The warnings of a deferred file, by what failed. A received file is not found by a rescan of the
// watch folders: only the next start's rescan of the staging folder takes it again.
const char* first_failure_text(DeferCause cause) {
    return cause == DeferCause::Staging ? "Staging failed; the file is tried again later"
                                        : "Recording failed on the database side; the file is tried again later";
}
const char* no_room_text(DeferCause cause, bool received) {
    if (received)
        return cause == DeferCause::Staging
                   ? "Staging failed and too many files wait for it; the received file is left for the next start"
                   : "Recording failed on the database side and too many files wait; the received file is left for "
                     "the next start";
    return cause == DeferCause::Staging
               ? "Staging failed and too many files wait for it; the file is left for the next scan"
               : "Recording failed on the database side and too many files wait; the file is left for the next scan";
}
const char* failed_again_text(DeferCause cause) {
    return cause == DeferCause::Staging
               ? "Staging failed again; the files waiting for it are tried again later"
               : "Recording failed again on the database side; the files waiting for it are tried again later";
}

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
        log::warn(kValidatorLogTarget,
                  d.cause == DeferCause::Staging ? "Staging failed on the staging side; the file is not recorded"
                                                 : "Recording failed on the database side; the file is not recorded",
                  {{"path", path_text(d.item.path)}, {"error", d.error}});
    return pass.deferred.empty();
}

void run_file_validator(runtime::Receiver<DiscoveredFile> ingest_rx, database::DbHandle db, SeriesTracker tracker,
                        runtime::CancellationToken stop, fs::path staging_dir, StagingRetry retry) {
    DiscardCounter discards;
    ValidatorPass pass;
    StagingRetries waiting(retry);
    auto landed_again = [&tracker](DiscoveredFile&& item) {
        item.landed = SteadyClock::now();
        item.in_flight = tracker.flight().land(item.landed);
        return std::move(item);
    };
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
        // A file left to be tried again holds back no series while it waits (the wait may last as
        // long as an outage); it lands again when it is tried.
        for (DeferredFile& d : pass.deferred) d.item.in_flight = {};
    };
    // What the pass just recorded tells of the sides the waiting files wait for.
    auto signs_of_work = [&](TimePoint now) {
        if (pass.staged_a_copy) waiting.works(DeferCause::Staging, now);
        if (pass.wrote_rows) waiting.works(DeferCause::Database, now);
        pass.staged_a_copy = pass.wrote_rows = false;
    };
    for (;;) {
        if (const auto due = waiting.due(); due && *due <= SteadyClock::now() && !stop.is_cancelled()) {
            // Each waiting file of the lanes due once, from the first, up to a commit's worth; those
            // that stage are recorded together, as items found together are, and those that fail
            // again go to the back: one that keeps failing (a copy too large for the space left)
            // holds up none.
            for (DiscoveredFile& item : waiting.take_round(SteadyClock::now(), kMaxFilesPerCommit)) {
                if (stop.is_cancelled()) break;
                take(landed_again(std::move(item)));
            }
            record();
            const auto now = SteadyClock::now();
            std::optional<DeferredFile> first_failed[2];
            for (const DeferredFile& d : pass.deferred) {
                auto& first = first_failed[d.cause == DeferCause::Staging ? 0 : 1];
                if (!first) first = d;
            }
            const auto backed_off = waiting.round_ended(pass.deferred, now);
            signs_of_work(now);
            for (const DeferCause cause : backed_off) {
                const auto& first = first_failed[cause == DeferCause::Staging ? 0 : 1];
                if (!first) continue;  // its files failed on the other side this time
                log::warn(kValidatorLogTarget, failed_again_text(cause),
                          {{"path", path_text(first->item.path)},
                           {"error", first->error},
                           {"waiting", waiting.waiting_for(cause)},
                           {"retry_in", wait_text(waiting.due(cause), now)}});
            }
            pass.deferred.clear();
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
        signs_of_work(now);
        for (DeferredFile& d : pass.deferred) {
            const std::string path = path_text(d.item.path);
            const std::string error = d.error;
            const DeferCause cause = d.cause;
            const bool received = util::paths_equal(fs::path(d.item.source), fs::path(kScpSource));
            switch (waiting.add(std::move(d), now)) {
                case StagingRetries::Added::Yes:
                    log::warn(kValidatorLogTarget, first_failure_text(cause),
                              {{"path", path}, {"error", error}, {"retry_in", wait_text(waiting.due(), now)}});
                    break;
                case StagingRetries::Added::AlreadyWaiting:
                    log::debug(kValidatorLogTarget, "The file already waits to be tried again",
                               {{"path", path}, {"error", error}});
                    break;
                case StagingRetries::Added::NoRoom:
                    log::warn(kValidatorLogTarget, no_room_text(cause, received),
                              {{"path", path}, {"error", error}, {"waiting", waiting.size()}});
                    break;
            }
        }
        pass.deferred.clear();
    }
}

}  // namespace dravlin::pipeline

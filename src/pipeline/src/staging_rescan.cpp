#include "dravlin/pipeline/staging_rescan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "dravlin/pipeline/file_validator.hpp"
#include "dravlin/pipeline/log_targets.hpp"
#include "dravlin/util/error.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::pipeline {

namespace log = util::log;

namespace {

constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::string_view kStagedSuffix = ".dcm";
// The extended attribute an earlier version gave each settled received file, and the staging
// directory once it kept them. Only read, at the start that takes them over.
constexpr const char* kEarlierSettledMark = "user.dravlin.settled";
constexpr const char* kMarksUnread =
    "Settled marks of the staging directory could not be read; received files are not rescanned";
// The file that tells the staging folder from any other folder found at its path. A leading dot
// keeps it out of a plain `rm *` of the folder's files.
constexpr const char* kFolderMarkName = ".dravlin-staging-mark";
constexpr std::uint64_t kFolderMarkMaxBytes = 256;
constexpr const char* kNotTheFolder =
    "Staging directory is not the one the service kept its files in; no settled file is forgotten and none is "
    "taken in";
constexpr const char* kUnmarked =
    "Staging directory is not known by its mark; received images in it are taken in, no settled file is "
    "forgotten";

using util::path_text;

// The regular files directly in `dir` whose name ends with `suffix` (links are not followed), or
// the error that kept the listing from being whole: the rescan forgets the settled rows of files it
// does not find, so a listing cut short (an I/O error on a network mount) must not pass for one
// that found them gone.
util::Result<std::vector<fs::path>, std::string> files_ending_with(const fs::path& dir, std::string_view suffix) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        if (!util::ends_with(p.filename().native(), suffix)) continue;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;  // removed since it was listed
            return util::fail(util::os_error_text(errno));
        }
        if (S_ISREG(st.st_mode)) out.push_back(p);
    }
    if (ec) return util::fail(util::os_error_text(ec));
    return out;
}

bool carries_earlier_mark(const fs::path& path) {
    return ::lgetxattr(path.c_str(), kEarlierSettledMark, nullptr, 0) >= 0;
}

// The SOP Instance UID the receiver named a staged file after (a UID of digits and dots is the
// name itself); any other name gives a UID no row has.
std::string named_uid(const fs::path& staged) {
    const std::string name = staged.filename().native();
    return name.substr(0, name.size() - kStagedSuffix.size());
}

// A listed file not in `settled` that is still to be recorded: the receiver names a file after its
// SOP Instance UID, and a row of that UID naming this very path records it. Anything else (other
// names included) is, and the validator's duplicate check absorbs instances recorded elsewhere.
bool still_to_record(const fs::path& p, const std::unordered_set<std::string>& settled, const database::DbHandle& db) {
    if (settled.count(path_text(p))) return false;
    auto found = db.lock()->staged_file_record(named_uid(p), path_text(p));
    return !(found && (found->recorded || found->settled));
}

// The settled paths among the files found at the first start with this schema, by the marks an
// earlier version kept (see the header).
database::DbResult<std::vector<std::string>> settled_by_earlier_marks(const fs::path& staging_dir,
                                                                      const std::vector<fs::path>& listed,
                                                                      const database::DbHandle& db) {
    const bool marks_kept = carries_earlier_mark(staging_dir);
    std::vector<std::string> settled;
    for (const fs::path& p : listed) {
        bool is_settled = !marks_kept || carries_earlier_mark(p);
        if (!is_settled) {
            auto recorded = db.lock()->staged_file_record(named_uid(p), path_text(p));
            if (!recorded) return util::fail(std::move(recorded).error());
            is_settled = recorded->recorded;
        }
        if (is_settled) settled.push_back(path_text(p));
    }
    return settled;
}

// Takes over the marks of an earlier version at the first start with this schema; nothing after.
database::DbResult<void> take_over_earlier_marks(const fs::path& staging_dir, const std::vector<fs::path>& listed,
                                                 const database::DbHandle& db) {
    auto to_take = db.lock()->staging_marks_to_take_over();
    if (!to_take) return util::fail(std::move(to_take).error());
    if (!*to_take) return {};
    auto settled = settled_by_earlier_marks(staging_dir, listed, db);
    if (!settled) return util::fail(std::move(settled).error());
    return db.lock()->take_over_staging_marks(*settled);
}

std::string new_folder_mark() {
    std::random_device random;
    std::string bytes;
    for (int i = 0; i < 4; ++i) {
        const uint32_t word = random();
        bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
    }
    return util::hex_lower(bytes);
}

// What a start may do with the folder found at the staging path. Its received images that no row
// names are taken in whatever it is (they were answered, and only this folder holds them), except
// from a folder that carries another folder's mark; only a folder known for the staging folder
// has the settled rows of files it lacks forgotten.
enum class Standing {
    Marked,    // the staging folder: absent files' settled rows are forgotten, its images taken in
    Unmarked,  // no mark, and nothing shows it holds the recorded files: its images taken in only
    Foreign,   // another folder's mark, or one that cannot be read: left alone
};

struct FolderSight {
    Standing standing = Standing::Foreign;
    std::string why;    // what was found, for a folder not Marked
    std::string to_do;  // what the operator may do about it
};

std::string mark_path_text(const fs::path& staging_dir) { return path_text(staging_dir / kFolderMarkName); }

void warn_left_alone(const fs::path& staging_dir, const FolderSight& sight) {
    log::warn(kStagingRescanLogTarget, kNotTheFolder,
              {{"path", path_text(staging_dir)}, {"reason", sight.why}, {"to_do", sight.to_do}});
}

FolderSight left_alone(const fs::path& staging_dir, std::string why) {
    return FolderSight{Standing::Foreign, std::move(why),
                       "put back the folder the service kept its files in; or, to keep this one, stop the "
                       "service and remove " +
                           mark_path_text(staging_dir) +
                           ": the next start takes in the received images in it that no row names"};
}

// Writes a mark into the folder (or keeps the one found there) and records it. The mark goes on
// disk before the rows keep it, so a mark on record is always found in the folder it came from;
// a folder that cannot be marked is still taken for the staging folder by its files, and the next
// start looks at it again.
void mark_folder(const fs::path& staging_dir, int dir, const std::optional<std::string>& found_mark,
                 const database::DbHandle& db) {
    const std::string mark = found_mark ? *found_mark : new_folder_mark();
    std::optional<std::string> unmarked;  // why the mark is not on record
    if (!found_mark) {
        util::AtomicWrite how;
        how.mode = 0600;
        how.temp_name = std::string(kFolderMarkName) + std::string(kPartialSuffix);
        how.flush_dir = true;
        if (auto written = util::write_file_atomic_at(dir, kFolderMarkName, mark + "\n", how); !written)
            unmarked = written.error().display();
    }
    if (!unmarked) {
        if (auto kept = db.lock()->keep_staging_folder_mark(mark); !kept) unmarked = kept.error().display();
    }
    if (unmarked)
        log::warn(kStagingRescanLogTarget, "Staging directory could not be marked; the next start looks at it again",
                  {{"path", path_text(staging_dir)}, {"error", *unmarked}});
}

std::string unmarked_why(const std::optional<std::string>& found_mark) {
    return found_mark ? std::string("its mark is not on record")
                      : "it carries no mark (" + std::string(kFolderMarkName) + ")";
}

// A folder that does not carry the mark on record, judged by its files: it is the staging folder,
// and marked (with a mark of its own, so the folder it stands in for is told from it should that
// come back), when it holds a file an instance row names, or, with no mark on record yet (a new
// installation, or the first start that keeps one), when no instance row names a file in it.
// Settled rows do not count: an operator may remove the files of purged series. Otherwise (the
// folder emptied, wiped, or a share not mounted) nothing shows what became of the files the rows
// name, and none of their rows is forgotten.
database::DbResult<FolderSight> judge_by_files(const fs::path& staging_dir, int dir,
                                              const std::optional<std::string>& found_mark, bool mark_on_record,
                                              const database::DbHandle& db) {
    auto named = db.lock()->files_recorded_below(path_text(staging_dir));
    if (!named) return util::fail(std::move(named).error());
    const std::string no_mark = unmarked_why(found_mark);
    const std::string to_do =
        "if the staging folder is on a share that is not mounted, stop the service and mount it; otherwise "
        "nothing: the first start that finds recorded images in this folder marks it";
    if (named->empty() && mark_on_record)
        return FolderSight{Standing::Unmarked, no_mark + " and no instance row names a file in it", to_do};
    if (!named->empty()) {
        struct stat st {};
        const bool any_there = std::any_of(named->begin(), named->end(), [&](const std::string& p) {
            return ::lstat(p.c_str(), &st) == 0;
        });
        if (!any_there)
            return FolderSight{Standing::Unmarked,
                               no_mark + " and none of the " + std::to_string(named->size()) +
                                   " files instance rows name in it is there",
                               to_do};
    }
    mark_folder(staging_dir, dir, found_mark, db);
    return FolderSight{Standing::Marked, {}, {}};
}

// Whether the folder at the staging path is the staging folder: the one whose mark the rows keep,
// or, without it, one its files show to be (judge_by_files, at start only: nothing is marked while
// the service runs). An empty folder left where a share is not mounted, or another folder put in
// its place, is not: its listing says nothing of the files the rows name.
database::DbResult<FolderSight> look_at_folder(const fs::path& staging_dir, const database::DbHandle& db,
                                              bool at_start) {
    const util::UniqueFd dir(::open(staging_dir.c_str(), util::kDirForAtCalls));
    if (!dir.valid())
        return FolderSight{Standing::Foreign, util::os_error_text(errno), "let the service reach the folder"};
    std::optional<std::string> found;
    auto read = util::read_regular_file_at(dir.get(), kFolderMarkName, kFolderMarkMaxBytes);
    if (read) {
        const std::string_view text = util::trim_ws(*read);
        if (!text.empty()) found = std::string(text);
    } else if (read.error().code != ENOENT) {
        return left_alone(staging_dir, "its mark cannot be read: " + read.error().display());
    }
    auto kept = db.lock()->staging_folder_mark();
    if (!kept) return util::fail(std::move(kept).error());
    if (*kept && found == **kept) return FolderSight{Standing::Marked, {}, {}};
    if (*kept && found)
        return left_alone(staging_dir, "it carries another folder's mark (" + std::string(kFolderMarkName) + ")");
    if (!at_start) return FolderSight{Standing::Unmarked, unmarked_why(found), {}};
    auto sight = judge_by_files(staging_dir, dir.get(), found, kept->has_value(), db);
    if (!sight || sight->standing != Standing::Unmarked) return sight;
    // The marks an earlier version kept are taken over in the staging folder only: until then
    // nothing in another folder can be told from the files of purged series. (While the service
    // runs, the received files a full retry list left are answered ones of this run: the take-up
    // lists them whatever is pending.)
    auto pending = db.lock()->staging_marks_to_take_over();
    if (!pending) return util::fail(std::move(pending).error());
    if (*pending) {
        sight->standing = Standing::Foreign;
        sight->why += "; the settled marks of an earlier version are not taken over yet";
    }
    return sight;
}

}  // namespace

dicom::StagedFileCheck received_file_check(database::DbHandle db) {
    auto ask = [db](const fs::path& staged,
                    std::string_view held_sop_uid) -> util::Result<dicom::StagedFileUse, std::string> {
        auto found = db.lock()->staged_file_record(held_sop_uid, path_text(staged));
        if (!found) return util::fail(found.error().display());
        if (found->recorded) return dicom::StagedFileUse::Recorded;
        return found->settled ? dicom::StagedFileUse::Free : dicom::StagedFileUse::Unrecorded;
    };
    auto replaced = [db](const fs::path& staged) -> util::Result<void, std::string> {
        auto unsettled = db.lock()->unsettle_file(path_text(staged));
        if (!unsettled) return util::fail(unsettled.error().display());
        return {};
    };
    return dicom::StagedFileCheck(std::move(ask), std::move(replaced));
}

size_t remove_partial_leftovers(const fs::path& staging_dir) {
    const auto is_partial = [](const std::string& name) { return util::ends_with(name, kPartialSuffix); };
    return util::remove_leftovers(
        staging_dir, [&](const std::string& name, bool is_dir) { return !is_dir && is_partial(name); }, is_partial);
}

std::optional<StagingListing> prepare_staging_rescan(const fs::path& staging_dir, const database::DbHandle& db) {
    if (auto made = util::create_dir_all(staging_dir, 0700); !made) {
        log::warn(kStagingRescanLogTarget, "Staging directory unavailable; received files are not rescanned",
                  {{"path", path_text(staging_dir)}, {"error", made.error().display()}});
        return std::nullopt;
    }
    auto sight = look_at_folder(staging_dir, db, true);
    if (!sight) {
        log::warn(kStagingRescanLogTarget, kMarksUnread,
                  {{"path", path_text(staging_dir)}, {"error", sight.error().display()}});
        return std::nullopt;
    }
    if (sight->standing == Standing::Foreign) {
        warn_left_alone(staging_dir, *sight);
        return std::nullopt;
    }
    if (sight->standing == Standing::Unmarked)
        log::warn(kStagingRescanLogTarget, kUnmarked,
                  {{"path", path_text(staging_dir)}, {"reason", sight->why}, {"to_do", sight->to_do}});
    auto listing = files_ending_with(staging_dir, kStagedSuffix);
    if (!listing) {
        log::warn(kStagingRescanLogTarget, "Staging directory unavailable; received files are not rescanned",
                  {{"path", path_text(staging_dir)}, {"error", listing.error()}});
        return std::nullopt;
    }
    StagingListing out{std::move(listing).value(), sight->standing == Standing::Marked};
    if (out.forget_absent) {
        if (auto taken_over = take_over_earlier_marks(staging_dir, out.files, db); !taken_over) {
            log::warn(kStagingRescanLogTarget, kMarksUnread,
                      {{"path", path_text(staging_dir)}, {"error", taken_over.error().display()}});
            return std::nullopt;
        }
    }
    return out;
}

size_t requeue_unsettled_staged_files(const StagingListing& listing, const database::DbHandle& db,
                                      runtime::Sender<DiscoveredFile>& ingest_tx,
                                      const runtime::CancellationToken& stop, const IngestFlight& flight) {
    const std::vector<fs::path>& listed = listing.files;
    // The files a stop left landed before this start: one hold for them all, from now, keeps their
    // series waiting until the last is recorded, whatever order the folder lists them in.
    const runtime::TimePoint landed = runtime::SteadyClock::now();
    const IngestFlight::Ticket in_flight = flight.land(landed);
    std::unordered_set<std::string> settled;
    {
        auto rows = db.lock()->settled_files();
        if (!rows) {
            log::warn(kStagingRescanLogTarget, kMarksUnread, {{"error", rows.error().display()}});
            return 0;
        }
        settled.insert(rows->begin(), rows->end());
    }
    if (listing.forget_absent) {
        std::unordered_set<std::string> present;
        for (const fs::path& p : listed) present.insert(path_text(p));
        std::vector<std::string> gone;
        for (const std::string& path : settled)
            if (!present.count(path)) gone.push_back(path);
        // A failure leaves the rows for the next start; none of them can hold a file back now.
        if (auto forgotten = db.lock()->forget_settled_files(gone); !forgotten)
            log::debug(kStagingRescanLogTarget, "Settled rows of files gone not forgotten",
                       {{"error", forgotten.error().display()}});
    }

    size_t sent = 0;
    for (const fs::path& p : listed) {
        if (!still_to_record(p, settled, db)) continue;
        if (ingest_tx.send(DiscoveredFile{p, kScpSource, false, landed, in_flight}, stop) != runtime::SendResult::Ok)
            break;
        ++sent;
    }
    return sent;
}

runtime::Task start_staging_rescan(fs::path staging_dir, database::DbHandle db,
                                   runtime::Sender<DiscoveredFile> ingest_tx, runtime::CancellationToken stop,
                                   IngestFlight flight) {
    // On the start-up's own thread: an unexpected failure here is logged and leaves less to do
    // (unsettled files are still there for the next start), never the start-up ended.
    size_t removed = 0;
    std::optional<StagingListing> listed;
    log::run_turn(kStagingRescanLogTarget, kStagingRescanTaskName, [&] {
        removed = remove_partial_leftovers(staging_dir) + remove_partial_leftovers(folder_copies_dir(staging_dir));
    });
    log::run_turn(kStagingRescanLogTarget, kStagingRescanTaskName,
                  [&] { listed = prepare_staging_rescan(staging_dir, db); });
    return runtime::spawn_task(kStagingRescanTaskName, [db = std::move(db), tx = std::move(ingest_tx),
                                                        stop = std::move(stop), removed,
                                                        listed = std::move(listed), flight = std::move(flight)]() mutable {
        // Nobody joins the rescan: what ends it unexpectedly is logged here or nowhere.
        log::run_turn(kStagingRescanLogTarget, kStagingRescanTaskName, [&] {
            const size_t requeued = listed ? requeue_unsettled_staged_files(*listed, db, tx, stop, flight) : 0;
            log::info(kStagingRescanLogTarget, "Staging rescan complete",
                      {{"requeued", requeued}, {"partials_removed", removed}});
        });
    });
}

std::optional<std::vector<fs::path>> unrecorded_received_files(const fs::path& staging_dir,
                                                               const database::DbHandle& db) {
    // The same rule as at start, without marking: a folder carrying another folder's mark (one
    // mounted over the staging folder since) is left alone.
    auto sight = look_at_folder(staging_dir, db, false);
    if (!sight) return std::nullopt;
    if (sight->standing == Standing::Foreign) {
        warn_left_alone(staging_dir, *sight);
        return std::nullopt;
    }
    auto listing = files_ending_with(staging_dir, kStagedSuffix);
    if (!listing) return std::nullopt;
    auto rows = db.lock()->settled_files();
    if (!rows) return std::nullopt;
    const std::unordered_set<std::string> settled(rows->begin(), rows->end());
    std::vector<fs::path> out;
    for (fs::path& p : *listing)
        if (still_to_record(p, settled, db)) out.push_back(std::move(p));
    return out;
}

}  // namespace dravlin::pipeline

#include "dravlin/pipeline/staging_rescan.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "dravlin/pipeline/file_validator.hpp"
#include "dravlin/pipeline/log_targets.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::pipeline {

namespace log = util::log;

namespace {

constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::string_view kStagedSuffix = ".dcm";

// The regular files directly in `dir` whose name ends with `suffix` (links are not followed).
std::vector<fs::path> files_ending_with(const fs::path& dir, std::string_view suffix) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        if (!util::ends_with(p.filename().native(), suffix)) continue;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back(p);
    }
    return out;
}

using util::path_text;

}  // namespace

bool mark_settled(const fs::path& path) { return ::setxattr(path.c_str(), kSettledMark, "1", 1, 0) == 0; }

bool is_marked_settled(const fs::path& path) { return ::getxattr(path.c_str(), kSettledMark, nullptr, 0) >= 0; }

dicom::StagedFileCheck received_file_check(database::DbHandle db) {
    return [db = std::move(db)](const fs::path& staged,
                                std::string_view held_sop_uid) -> util::Result<dicom::StagedFileUse, std::string> {
        auto recorded = db.lock()->instance_recorded_at(held_sop_uid, path_text(staged));
        if (!recorded) return util::fail(recorded.error().display());
        if (*recorded) return dicom::StagedFileUse::Recorded;
        return is_marked_settled(staged) ? dicom::StagedFileUse::Free : dicom::StagedFileUse::Unrecorded;
    };
}

size_t remove_partial_leftovers(const fs::path& staging_dir) {
    const auto is_partial = [](const std::string& name) { return util::ends_with(name, kPartialSuffix); };
    return util::remove_leftovers(
        staging_dir, [&](const std::string& name, bool is_dir) { return !is_dir && is_partial(name); }, is_partial);
}

bool prepare_settled_marks(const fs::path& staging_dir) {
    if (auto made = util::create_dir_all(staging_dir, 0700); !made) {
        log::warn(kStagingRescanLogTarget, "Staging directory unavailable; received files are not rescanned",
                  {{"path", path_text(staging_dir)}, {"error", made.error().display()}});
        return false;
    }
    if (is_marked_settled(staging_dir)) return true;
    for (const fs::path& p : files_ending_with(staging_dir, kStagedSuffix)) (void)mark_settled(p);
    if (!mark_settled(staging_dir)) {
        log::warn(kStagingRescanLogTarget,
                  "Staging directory cannot carry extended attributes; received files are not rescanned",
                  {{"path", path_text(staging_dir)}, {"error", util::os_error_text(errno)}});
        return false;
    }
    return true;
}

size_t requeue_unsettled_staged_files(const fs::path& staging_dir, const database::DbHandle& db,
                                      runtime::Sender<DiscoveredFile>& ingest_tx,
                                      const runtime::CancellationToken& stop) {
    size_t sent = 0;
    for (const fs::path& p : files_ending_with(staging_dir, kStagedSuffix)) {
        if (is_marked_settled(p)) continue;
        // The receiver names a file after its SOP Instance UID; a file recorded under that UID
        // and this very path is settled. Anything else (other names included) goes to the
        // validator, whose duplicate check absorbs instances recorded elsewhere.
        const std::string name = p.filename().native();
        const std::string stem = name.substr(0, name.size() - kStagedSuffix.size());
        bool recorded = false;
        {
            auto conn = db.lock();
            auto r = conn->instance_recorded_at(stem, path_text(p));
            recorded = r && *r;
        }
        if (recorded) {
            (void)mark_settled(p);
            continue;
        }
        if (ingest_tx.send(DiscoveredFile{p, kScpSource, false}, stop) != runtime::SendResult::Ok) break;
        ++sent;
    }
    return sent;
}

runtime::Task start_staging_rescan(fs::path staging_dir, database::DbHandle db,
                                   runtime::Sender<DiscoveredFile> ingest_tx, runtime::CancellationToken stop) {
    // On the start-up's own thread: an unexpected failure here is logged and leaves less to do
    // (unmarked files are still there for the next start), never the start-up ended.
    size_t removed = 0;
    bool marks = false;
    log::run_turn(kStagingRescanLogTarget, kStagingRescanTaskName, [&] {
        removed = remove_partial_leftovers(staging_dir) + remove_partial_leftovers(folder_copies_dir(staging_dir));
    });
    log::run_turn(kStagingRescanLogTarget, kStagingRescanTaskName,
                  [&] { marks = prepare_settled_marks(staging_dir); });
    return runtime::spawn_task(kStagingRescanTaskName, [dir = std::move(staging_dir), db = std::move(db),
                                                        tx = std::move(ingest_tx), stop = std::move(stop), removed,
                                                        marks]() mutable {
        // Nobody joins the rescan: what ends it unexpectedly is logged here or nowhere.
        log::run_turn(kStagingRescanLogTarget, kStagingRescanTaskName, [&] {
            const size_t requeued = marks ? requeue_unsettled_staged_files(dir, db, tx, stop) : 0;
            log::info(kStagingRescanLogTarget, "Staging rescan complete",
                      {{"requeued", requeued}, {"partials_removed", removed}});
        });
    });
}

}  // namespace dravlin::pipeline

#include "dravlin/pipeline/staging_rescan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "dravlin/util/log.hpp"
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

}  // namespace

size_t remove_partial_leftovers(const fs::path& staging_dir) {
    size_t removed = 0;
    for (const fs::path& p : files_ending_with(staging_dir, kPartialSuffix)) {
        if (::unlink(p.c_str()) == 0) {
            ++removed;
        } else {
            log::warn(kStagingRescanLogTarget, "Failed to remove incomplete staging file",
                      {{"path", util::utf8_lossy(p.native())}, {"error", util::os_error_text(errno)}});
        }
    }
    return removed;
}

size_t requeue_unrecorded_staged_files(const fs::path& staging_dir, const database::DbHandle& db,
                                       runtime::Sender<DiscoveredFile>& ingest_tx,
                                       const runtime::CancellationToken& stop) {
    size_t sent = 0;
    for (const fs::path& p : files_ending_with(staging_dir, kStagedSuffix)) {
        // The receiver names a file after its SOP Instance UID; a file recorded under that UID
        // and this very path is done. Anything else (other names included) goes to the validator,
        // whose duplicate check absorbs instances recorded elsewhere.
        const std::string name = p.filename().native();
        const std::string stem = name.substr(0, name.size() - kStagedSuffix.size());
        bool recorded = false;
        {
            auto conn = db.lock();
            auto r = conn->instance_recorded_at(stem, util::utf8_lossy(p.native()));
            recorded = r && *r;
        }
        if (recorded) continue;
        if (ingest_tx.send(DiscoveredFile{p, kScpSource, false}, stop) != runtime::SendResult::Ok) break;
        ++sent;
    }
    return sent;
}

runtime::Task start_staging_rescan(fs::path staging_dir, database::DbHandle db,
                                   runtime::Sender<DiscoveredFile> ingest_tx, runtime::CancellationToken stop) {
    const size_t removed = remove_partial_leftovers(staging_dir);
    return runtime::spawn_task("staging-rescan", [dir = std::move(staging_dir), db = std::move(db),
                                                  tx = std::move(ingest_tx), stop = std::move(stop), removed]() mutable {
        const size_t requeued = requeue_unrecorded_staged_files(dir, db, tx, stop);
        log::info(kStagingRescanLogTarget, "Staging rescan complete",
                  {{"requeued", requeued}, {"partials_removed", removed}});
    });
}

}  // namespace dravlin::pipeline

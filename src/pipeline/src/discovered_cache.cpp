#include "dravlin/pipeline/discovered_cache.hpp"

#include "dravlin/pipeline/log_targets.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::pipeline {

namespace {
constexpr std::string_view kCachedPrefix = "rtstruct_";
// A download streams into "<cached name>.tmp" and is renamed once complete.
constexpr std::string_view kTemporarySuffix = ".dcm.tmp";

// A download's temporary, or the unique temporary a delivered RTSTRUCT is copied into the cache
// through ("<cached stem>.<pid>-<n>.tmp").
bool is_cache_temporary(std::string_view name) {
    if (!util::starts_with(name, kCachedPrefix)) return false;
    return util::ends_with(name, kTemporarySuffix) || util::temp_file_stem(name).has_value();
}
}  // namespace

std::string cached_rtstruct_file_name(std::string_view sop_uid) {
    return std::string(kCachedPrefix) + util::sanitize_ascii_component(sop_uid) + ".dcm";
}

size_t remove_leftover_cache_downloads(const std::filesystem::path& cache_dir) {
    const size_t removed = util::remove_leftovers(cache_dir, [](const std::string& name, bool is_dir) {
        return !is_dir && is_cache_temporary(name);
    });
    if (removed > 0)
        util::log::info(kSyncLogTarget, "Removed discovered-cache downloads left by an earlier run",
                        {{"count", removed}, {"path", util::path_text(cache_dir)}});
    return removed;
}

}  // namespace dravlin::pipeline

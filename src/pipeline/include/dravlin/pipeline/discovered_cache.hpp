#pragma once
// The cache of discovered results: the RTSTRUCTs the discovery sync downloads for studies the
// service never sent, kept until an operator or the automatic sweep delivers them.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace dravlin::pipeline {

// "rtstruct_{}.dcm" with every character of the SOP Instance UID other than an ASCII letter,
// digit or '.' replaced by one '_', so the file always lies directly in the cache directory.
std::string cached_rtstruct_file_name(std::string_view sop_uid);

// Removes the temporary files ("rtstruct_*.dcm.tmp", regular files directly in the cache) that
// writes into the cache cut short by a kill or a crash left behind; the cached RTSTRUCTs and
// everything else stay. Call once at start-up, before anything can write into the cache. Logs
// INFO "Removed discovered-cache downloads left by an earlier run" with `count` and `path` when it
// removed any; returns how many.
size_t remove_leftover_cache_downloads(const std::filesystem::path& cache_dir);

}  // namespace dravlin::pipeline

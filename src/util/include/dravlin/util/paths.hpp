#pragma once
// Paths compared and taken apart by components, not as strings: "/data/in", "/data/in/" and
// "/data//in" are one path; "a/./b" is "a/b"; ".." is kept.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravlin::util {

namespace fs = std::filesystem;

struct PathComponents {
    bool absolute = false;
    bool leading_cur_dir = false;  // "./a" keeps its "."
    std::vector<std::string> parts;  // normal names and ".."
    bool operator==(const PathComponents&) const = default;
};

PathComponents path_components(std::string_view p);
inline PathComponents path_components(const fs::path& p) { return path_components(std::string_view(p.native())); }

bool paths_equal(const fs::path& a, const fs::path& b);
// The parent: "/a/b" -> "/a"; "/" and "" have none; a bare name "x" has "" (empty).
std::optional<fs::path> path_parent(const fs::path& p);
// The last component when it is a normal name.
std::optional<std::string> path_file_name(const fs::path& p);
// What follows the last dot of the file name, unless the dot is its first character.
std::optional<std::string> path_extension(const fs::path& p);
// File name without its extension.
std::optional<std::string> path_file_stem(const fs::path& p);
// Replaces the last extension or appends one: "config" -> "config.json.bak" for "json.bak".
fs::path path_with_extension(const fs::path& p, std::string_view ext);
// True when base's components are a prefix of p's.
bool path_starts_with(const fs::path& p, const fs::path& base);
// The path rebuilt from its components (no trailing or repeated separators).
fs::path path_normalized(const fs::path& p);
// The path as text for logs, errors and records: its bytes as they are, each invalid UTF-8
// sequence replaced by U+FFFD.
std::string path_text(const fs::path& p);

}  // namespace dravlin::util

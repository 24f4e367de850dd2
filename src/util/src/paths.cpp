/*
 * Treats paths as plain slash-separated text rather than through fs::path's own rules.
 * path_components splits a path into an absolute flag, a leading-"." flag and its non-empty parts
 * other than ".", and build joins a prefix of those parts back into a path. The other functions
 * parse with path_components and work on the parts, and most of those returning a path rebuild it
 * with build, so their results come out normalized. ".." stays an ordinary part and is not
 * resolved.
 */
#include "dravlin/util/paths.hpp"

#include "dravlin/util/text.hpp"

namespace dravlin::util {

// Runs of slashes and "." parts vanish: "./a//b/./c" gives leading_cur_dir with parts a, b, c; "/"
// gives absolute with no parts; "" sets nothing.
PathComponents path_components(std::string_view p) {
    PathComponents c;
    size_t i = 0;
    if (!p.empty() && p[0] == '/') {
        c.absolute = true;
        while (i < p.size() && p[i] == '/') ++i;
    }
    bool first = true;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view part = p.substr(i, j - i);
        if (!part.empty()) {
            if (part == ".") {
                // Only a leading "." of a relative path is a component of its own.
                if (first && !c.absolute) c.leading_cur_dir = true;
            } else {
                c.parts.emplace_back(part);
            }
            first = false;
        }
        i = j + 1;
    }
    return c;
}

namespace {

// count picks how many leading parts to keep; with count 0 a relative path without a leading "."
// gives an empty path, and with parts "./" prefixes them, as in "./a".
fs::path build(const PathComponents& c, size_t count) {
    std::string s;
    if (c.absolute) s = "/";
    else if (c.leading_cur_dir) s = count == 0 ? "." : "./";
    for (size_t k = 0; k < count; ++k) {
        if (k) s += '/';
        s += c.parts[k];
    }
    return fs::path(s);
}

}  // namespace

// Compares structure, not text: "a//b/" equals "a/b", while "./a" and "a" differ on the
// leading-"." flag.
bool paths_equal(const fs::path& a, const fs::path& b) { return path_components(a) == path_components(b); }

std::optional<fs::path> path_parent(const fs::path& p) {
    auto c = path_components(p);
    if (c.parts.empty()) {
        // "/" and "" have no parent; "." has "" as its parent.
        if (c.leading_cur_dir) return fs::path();
        return std::nullopt;
    }
    // A single relative part such as "a" has the empty path as parent; "./a" keeps its prefix and
    // gets ".", and "/a" gets "/".
    if (c.parts.size() == 1 && !c.absolute && !c.leading_cur_dir) return fs::path();
    return build(c, c.parts.size() - 1);
}

std::optional<std::string> path_file_name(const fs::path& p) {
    auto c = path_components(p);
    // A trailing ".." names no file, so it has no file name, and neither do "/", "" and ".".
    if (c.parts.empty() || c.parts.back() == "..") return std::nullopt;
    return c.parts.back();
}

std::optional<std::string> path_extension(const fs::path& p) {
    auto name = path_file_name(p);
    if (!name) return std::nullopt;
    auto dot = name->rfind('.');
    // A dot at position 0 marks a hidden name, so ".bashrc" has no extension; "a.tar.gz" gives
    // "gz", and "a." gives an empty string rather than nullopt.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name->substr(dot + 1);
}

std::optional<std::string> path_file_stem(const fs::path& p) {
    auto name = path_file_name(p);
    if (!name) return std::nullopt;
    auto dot = name->rfind('.');
    // "a.tar.gz" gives "a.tar"; a name without a dot, or with only a leading dot, is its own stem.
    if (dot == std::string::npos || dot == 0) return name;
    return name->substr(0, dot);
}

fs::path path_with_extension(const fs::path& p, std::string_view ext) {
    auto c = path_components(p);
    auto stem = path_file_stem(p);
    // With no file name the path comes back as given, not normalized.
    if (!stem) return p;
    c.parts.back() = *stem;
    // An empty ext strips the last extension: "d/a.tar.gz" with "" gives "d/a.tar", and "d/a.txt"
    // with "log" gives "d/a.log".
    if (!ext.empty()) c.parts.back() += "." + std::string(ext);
    return build(c, c.parts.size());
}

bool path_starts_with(const fs::path& p, const fs::path& base) {
    auto a = path_components(p), b = path_components(base);
    // Parts are compared whole, so "/ab" does not start with "/a", and an absolute path never
    // starts with a relative one or the reverse.
    if (a.absolute != b.absolute || a.leading_cur_dir != b.leading_cur_dir) return false;
    if (b.parts.size() > a.parts.size()) return false;
    for (size_t i = 0; i < b.parts.size(); ++i)
        if (a.parts[i] != b.parts[i]) return false;
    return true;
}

fs::path path_normalized(const fs::path& p) {
    auto c = path_components(p);
    return build(c, c.parts.size());
}

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

}  // namespace dravlin::util

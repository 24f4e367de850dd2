/*
 * Finds a Monaco import folder and a MERGECOM.APP file, and reads the AE title and port from that
 * file. Every file-system error is taken as "not found", so callers only ever see absent values.
 * For the import folder, the hint is tried first, then three fixed places under the public root.
 * An import folder needs a subfolder that holds a regular RTDIR.dir and at least one CT_*.dir
 * entry. MERGECOM.APP is searched for from a start folder upward, then in the CMS folder.
 */
#include "dravlin/dicom/elekta/detect.hpp"

#include <cstdlib>
#include <system_error>

#include "dravlin/util/files.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::dicom::elekta {

namespace fs = std::filesystem;

namespace {

// Symbolic links are followed; an error while asking is a "no".
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool has_ct_series_index(const fs::path& patient) {
    std::error_code ec;
    fs::directory_iterator it(patient, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = util::path_text(it->path().filename());
        if (util::starts_with(name, "CT_") && util::ends_with(name, ".dir")) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> public_root_from_env() {
    const char* v = std::getenv("PUBLIC");
    if (v == nullptr || !util::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

bool is_monaco_import_folder(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    // Every entry counts toward the limit, files included, so in a folder of 600 entries the last
    // 100 are never looked at.
    std::size_t seen = 0;
    // A failing increment ends the listing: the entries after it cannot be read.
    for (; it != fs::directory_iterator() && seen < kImportFolderScanLimit; it.increment(ec)) {
        ++seen;
        const fs::path entry = it->path();
        if (!is_dir(entry)) continue;
        if (!is_file(entry / "RTDIR.dir")) continue;
        if (has_ct_series_index(entry)) return true;
    }
    return false;
}

std::optional<fs::path> find_monaco_import_folder(const std::optional<std::string>& hint,
                                                  const std::optional<std::string>& public_root) {
    // The hint is returned exactly as given. A hint that does not qualify falls through to the
    // root search instead of failing.
    if (hint && is_monaco_import_folder(fs::path(*hint))) return fs::path(*hint);
    // Example: public_root "/mnt/pub" probes /mnt/pub/Documents/CMS/FocalData/DICOM/Import, then
    // …/DICOM, then …/FocalData. The first match wins.
    const fs::path base = fs::path(public_root.value_or(kDefaultPublicRoot)) / "Documents" / "CMS" / "FocalData";
    for (const fs::path& candidate : {base / "DICOM" / "Import", base / "DICOM", base})
        if (is_monaco_import_folder(candidate)) return candidate;
    return std::nullopt;
}

std::optional<fs::path> find_monaco_import_folder(const std::optional<std::string>& hint) {
    return find_monaco_import_folder(hint, public_root_from_env());
}

std::optional<fs::path> find_mergecom_app(const std::optional<fs::path>& start, const fs::path& cms_folder) {
    std::vector<fs::path> candidates;
    if (start) {
        std::optional<fs::path> folder = *start;
        // Example: start /a/b/c/d/e gives /a/b/c/d/e, /a/b/c/d, /a/b/c and /a/b, then cms_folder.
        // The walk stops early once path_parent returns no parent.
        for (int i = 0; i < 4 && folder; ++i) {
            candidates.push_back(*folder);
            folder = util::path_parent(*folder);
        }
    }
    candidates.push_back(cms_folder);
    for (const auto& c : candidates) {
        fs::path file = c / "MERGECOM.APP";
        if (is_file(file)) return file;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> parse_port_u16(std::string_view s) {
    // A lone "+" is empty after this and is rejected. "+00080" gives 80.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned long>(c - '0');
        // Checked after every digit, so v stays below 655360 and cannot overflow.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

MergecomEndpoint read_mergecom_app(const fs::path& file) {
    MergecomEndpoint ep;
    auto text = util::read_text_file(file);
    if (!text) return ep;
    for (const std::string& raw : util::split(*text, '\n')) {
        std::string_view line = util::trim_ws(raw);
        if (util::starts_with(line, "#") || util::starts_with(line, ";")) continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key = util::to_upper_ascii(util::trim_ws(line.substr(0, eq)));
        std::string_view value = util::trim_ws(line.substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        if (value.empty()) continue;
        // The first usable line wins for each field. Keys are upper-cased first, so
        // "local_ae_title" matches by substring.
        if (!ep.ae_title &&
            (key.find("AE_TITLE") != std::string::npos || key == "APPLICATION_TITLE" || key == "CALLED_AE"))
            ep.ae_title = std::string(value);
        // A PORT value that does not parse leaves port absent, so a later PORT line can still set
        // it.
        if (!ep.port && key.find("PORT") != std::string::npos) ep.port = parse_port_u16(value);
    }
    return ep;
}

}  // namespace dravlin::dicom::elekta

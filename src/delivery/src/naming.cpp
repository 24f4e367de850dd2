#include "dravlin/delivery/naming.hpp"

#include <ctime>

#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::delivery {

namespace {

// Maps each Unicode scalar value of `text` through `keep`: kept characters are copied, the others
// become `replacement` (nothing when it is 0). An invalid UTF-8 byte counts as one character
// that is not kept.
template <class Keep>
std::string map_chars(std::string_view text, Keep keep, char replacement) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t len = 1;
        auto cp = util::decode_utf8_at(text, i, len);
        if (!cp) len = 1;
        if (cp && keep(*cp)) out.append(text.substr(i, len));
        else if (replacement != 0) out.push_back(replacement);
        i += len;
    }
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

std::string timestamp_text(util::SystemTime now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return std::string(buf, n);
}

// One value in a name: its filtered text, or the placeholder's fallback when the filter left
// nothing but dots. A name made only of dots is no name ("." and ".." are folders) and would
// let "{series_uid}.dcm" render as a hidden ".dcm".
std::string value_or_fallback(std::string filtered, std::string_view fallback) {
    if (filtered.find_first_not_of('.') == std::string::npos) return std::string(fallback);
    return filtered;
}

// A component of the rendered name that starts with a dot would be a hidden file or folder,
// which an operator browsing the folder does not see: it gets a "_" in front. "." and ".." are
// left for the path check, which knows what they mean.
std::string without_hidden_components(const std::string& name) {
    std::string out;
    out.reserve(name.size() + 2);
    size_t start = 0;
    for (;;) {
        const size_t slash = name.find('/', start);
        const std::string_view part = std::string_view(name).substr(start, slash - start);
        if (!part.empty() && part.front() == '.' && part != "." && part != "..") out.push_back('_');
        out.append(part);
        if (slash == std::string::npos) return out;
        out.push_back('/');
        start = slash + 1;
    }
}

}  // namespace

std::string sanitize_unicode_component(std::string_view text) {
    return map_chars(
        text, [](char32_t c) { return util::is_unicode_alphanumeric(c) || c == '-' || c == '.' || c == '_'; }, '_');
}

std::string keep_uid_chars(std::string_view text) { return util::sanitize_uid(text); }

std::string sanitize_name_component(std::string_view text) {
    return value_or_fallback(sanitize_unicode_component(text), "_");
}

std::string keep_date_digits(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

std::string render_naming_template(std::string_view naming_template, const database::SeriesRecord& series,
                                   util::SystemTime now) {
    // Every value but the time comes from DICOM files that anyone on the network can send: each
    // is filtered to what may stand in a file name, and one rule gives each its fallback.
    struct Placeholder {
        std::string_view key;
        std::string value;
    };
    const Placeholder placeholders[] = {
        {"{patient_id}", sanitize_name_component(series.patient_id.value_or("UNKNOWN"))},
        {"{patient_name}", sanitize_name_component(series.patient_name.value_or("UNKNOWN"))},
        {"{study_date}", value_or_fallback(keep_date_digits(series.study_date.value_or("")), "00000000")},
        {"{series_uid}", value_or_fallback(keep_uid_chars(series.series_uid), "UNKNOWN")},
        {"{timestamp}", value_or_fallback(timestamp_text(now), "00000000_000000")},
    };
    std::string out(naming_template);
    for (const auto& p : placeholders) replace_all(out, p.key, p.value);
    return without_hidden_components(out);
}

std::string flatten_name(std::string_view name) {
    std::string_view trimmed = name;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    size_t slash = trimmed.rfind('/');
    std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::string(name);
    return std::string(last);
}

bool is_safe_relative_path(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return false;
    for (const auto& part : util::split(name, '/'))
        if (part == "..") return false;
    return true;
}

std::string trim_trailing_separators(const fs::path& path) {
    std::string text = util::path_text(path);
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    return text;
}

std::string uid_file_component(std::string_view uid) { return keep_uid_chars(uid); }

}  // namespace dravlin::delivery

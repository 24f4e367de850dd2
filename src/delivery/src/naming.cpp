#include "dravlin/delivery/naming.hpp"

#include <ctime>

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

}  // namespace

std::string sanitize_unicode_component(std::string_view text) {
    return map_chars(
        text, [](char32_t c) { return util::is_unicode_alphanumeric(c) || c == '-' || c == '.' || c == '_'; }, '_');
}

std::string keep_uid_chars(std::string_view text) { return util::sanitize_uid(text); }

std::string sanitize_name_component(std::string_view text) {
    std::string out = sanitize_unicode_component(text);
    if (out.find_first_not_of('.') == std::string::npos) return "_";
    return out;
}

std::string keep_date_digits(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

std::string render_naming_template(std::string_view naming_template, const database::SeriesRecord& series,
                                   util::SystemTime now) {
    const std::string patient_id = sanitize_name_component(series.patient_id.value_or("UNKNOWN"));
    const std::string patient_name = sanitize_name_component(series.patient_name.value_or("UNKNOWN"));
    // The date and the UID come from DICOM files that anyone on the network can send: only
    // their digits (and a UID's dots) may reach a file name. A date without any digit counts as
    // absent, or "{study_date}.dcm" would name a hidden ".dcm".
    std::string study_date = series.study_date ? keep_date_digits(*series.study_date) : std::string();
    if (study_date.empty()) study_date = "00000000";
    const std::string series_uid = keep_uid_chars(series.series_uid);
    const std::string timestamp = timestamp_text(now);

    std::string out(naming_template);
    replace_all(out, "{patient_id}", patient_id);
    replace_all(out, "{patient_name}", patient_name);
    replace_all(out, "{study_date}", study_date);
    replace_all(out, "{series_uid}", series_uid);
    replace_all(out, "{timestamp}", timestamp);
    return out;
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
    std::string text = util::utf8_lossy(path.native());
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    return text;
}

std::string uid_file_component(std::string_view uid) { return keep_uid_chars(uid); }

}  // namespace dravlin::delivery

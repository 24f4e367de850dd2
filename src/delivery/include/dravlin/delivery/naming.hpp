#pragma once
// File names of delivered RTSTRUCTs: the naming template, the character filters that keep
// patient data and UIDs harmless inside a file name, and the small path texts the routes use as
// labels.

#include <filesystem>
#include <string>
#include <string_view>

#include "dravlin/database/records.hpp"
#include "dravlin/pipeline/discovered_cache.hpp"
#include "dravlin/util/text.hpp"
#include "dravlin/util/time.hpp"

namespace dravlin::delivery {

namespace fs = std::filesystem;

// Unicode letters and digits, '-', '.' and '_' are kept; every other character becomes one '_'.
std::string sanitize_unicode_component(std::string_view text);
// ASCII letters and digits and '.' are kept; every other character becomes one '_'.
using util::sanitize_ascii_component;
// ASCII digits and '.' are kept; everything else is dropped.
std::string keep_uid_chars(std::string_view text);
// sanitize_unicode_component; a result that is empty or only dots becomes "_".
std::string sanitize_name_component(std::string_view text);
// ASCII digits are kept; everything else is dropped.
std::string keep_date_digits(std::string_view text);

// Replaces {patient_id}, {patient_name}, {study_date}, {series_uid} and {timestamp}, in this
// order, everywhere in the template. Every value that comes from a DICOM file is filtered first
// (names through sanitize_unicode_component, the date to its digits, the UID to its UID
// characters), so no value can add a separator, a NUL or a control character. A value that
// filters to nothing but dots renders its placeholder's fallback: "_" for the names ("UNKNOWN"
// when the series has none), "00000000" for the date, "UNKNOWN" for the UID. No component of
// the rendered name starts with a dot: one that would (other than "." and "..") gets a "_" in
// front, so no delivered file or folder is hidden.
std::string render_naming_template(std::string_view naming_template, const database::SeriesRecord& series,
                                   util::SystemTime now = std::chrono::system_clock::now());

// The last component of a rendered name, for deliveries into a source folder ("a/b.dcm" gives
// "b.dcm", "a/b/" gives "b"); a name without an ordinary last component comes back whole.
std::string flatten_name(std::string_view name);

// Not empty, not absolute, no ".." component, and no NUL or other control character (which
// would cut or garble the path the operating system sees). A backslash is an ordinary character.
bool is_safe_relative_path(std::string_view name);

// The path as text (invalid UTF-8 replaced by U+FFFD) without trailing '/' or '\'.
std::string trim_trailing_separators(const fs::path& path);

// The UID part of a downloaded RTSTRUCT's temporary file name.
std::string uid_file_component(std::string_view uid);
// The name of a cached RTSTRUCT of a discovered result; the discovery sync writes the cache.
using pipeline::cached_rtstruct_file_name;

}  // namespace dravlin::delivery

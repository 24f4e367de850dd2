#pragma once
// Text policy shared by every module: Unicode white space, UTF-8 checks, UID filtering and the
// debug forms that log fields and some error texts use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravlin::util {

// True for the code points of the Unicode White_Space property (NUL is not one).
bool is_unicode_whitespace(char32_t cp);

// Letters and digits in the Unicode sense: the Alphabetic property or the general categories
// Nd, Nl and No (so "²" and "Ⅻ" count, as do the ASCII letters and digits).
bool is_unicode_alphanumeric(char32_t cp);

// Trims Unicode white space at both ends. Invalid UTF-8 in the middle is left alone; at the
// ends only well-formed white-space sequences are removed.
std::string_view trim_ws(std::string_view s);
std::string_view trim_ws_start(std::string_view s);
std::string_view trim_ws_end(std::string_view s);

bool is_valid_utf8(std::string_view s);
// Replaces every maximal invalid sequence by U+FFFD (the usual "lossy" rule).
std::string utf8_lossy(std::string_view s);

// Decodes one code point at s[i]; returns nullopt for an invalid sequence. len receives its length.
std::optional<char32_t> decode_utf8_at(std::string_view s, size_t i, size_t& len);
void append_utf8(std::string& out, char32_t cp);

// Keeps only ASCII digits and full stops: the form of a UID used in a file name.
std::string sanitize_uid(std::string_view uid);
// ASCII letters and digits and '.' are kept; every other character (a code point, or a byte of
// invalid UTF-8) becomes one '_'. The result never holds a path separator.
std::string sanitize_ascii_component(std::string_view text);
// A UID from outside, fit for a path or a URL: at most 64 digits and full stops, every component
// non-empty (no full stop at either end, no ".."), so no "/", "?", "#" or ".." can redirect it.
bool is_dicom_uid(std::string_view uid);

// Debug form of a text: in double quotes with quote, backslash and control characters escaped.
std::string debug_str(std::string_view s);
// Some("...") / None for optional texts; Some(N) / None for optional numbers.
std::string debug_opt(const std::optional<std::string>& v);
template <class N>
std::string debug_opt_num(const std::optional<N>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}
// ["a", "b"]
std::string debug_list(const std::vector<std::string>& v);

std::string to_lower_ascii(std::string_view s);
// Lower case in the Unicode sense (full case mapping, locale-independent: "İ" becomes "i̇").
// The text must be valid UTF-8; invalid sequences come back as U+FFFD.
std::string to_lower_unicode(std::string_view s);
std::string to_upper_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);
// The parts with `sep` between each two (empty for no parts).
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Lower-case hexadecimal of bytes.
std::string hex_lower(std::string_view bytes);

}  // namespace dravlin::util

/*
 * Text helpers built around one strict UTF-8 decoder, decode_utf8_at, which rejects overlong
 * forms, surrogates and values above U+10FFFF. Validation, lossy repair, whitespace trimming,
 * component sanitizing and debug quoting walk a string with it, each choosing its own handling for
 * a byte it rejects. Case mapping comes in an ASCII-only form and an ICU form. The remaining
 * helpers split, join, compare and hex-encode plain bytes.
 */
#include "dravlin/util/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdio>

namespace dravlin::util {

// Hand-written list matching Unicode's White_Space property; U+2000 through U+200A are taken as a
// range in the default branch.
bool is_unicode_whitespace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// True for ICU's Alphabetic property or any of the three numeric general categories (Nd, Nl, No).
bool is_unicode_alphanumeric(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(cp)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

// On success returns the code point and sets len to its byte count; on failure len is left
// untouched, so callers must not advance by it. C3 A9 decodes as (0x03 << 6) | 0x29 = U+00E9 with
// len 2.
std::optional<char32_t> decode_utf8_at(std::string_view s, size_t i, size_t& len) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    if (i >= s.size()) return std::nullopt;
    unsigned char c = b(i);
    if (c < 0x80) {
        len = 1;
        return c;
    }
    size_t need;
    char32_t cp;
    // Bounds for the second byte only; they are tightened per lead byte to reject overlongs (E0,
    // F0), UTF-16 surrogates (ED) and values past U+10FFFF (F4). C0 and C1 are left out of the
    // two-byte range because they could only start overlong forms.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2, cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3, cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return std::nullopt;
    }
    for (size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of the input counts as invalid.
        if (i + k >= s.size()) return std::nullopt;
        unsigned char cc = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (cc < l || cc > h) return std::nullopt;
        cp = (cp << 6) | (cc & 0x3F);
    }
    len = need + 1;
    return cp;
}

// Writes 1 to 4 bytes chosen by the size of cp: U+20AC gives 0xE0 | 2, 0x80 | 0x02 and 0x80 |
// 0x2C, that is E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Empty input is valid; the first undecodable position ends the scan.
bool is_valid_utf8(std::string_view s) {
    size_t i = 0, len = 0;
    while (i < s.size()) {
        if (!decode_utf8_at(s, i, len)) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    // Most text is valid already: one check, then a plain copy.
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    size_t i = 0, len = 0;
    while (i < s.size()) {
        // Valid sequences are copied as their original bytes, not re-encoded.
        if (decode_utf8_at(s, i, len)) {
            out.append(s.substr(i, len));
            i += len;
            continue;
        }
        // Skip the maximal prefix of a valid sequence (at least one byte), then one U+FFFD.
        size_t skip = 1;
        unsigned char c = static_cast<unsigned char>(s[i]);
        // need is the length the lead byte promises; stray continuation bytes and C0, C1, F5 to FF
        // give 0, so they are replaced one byte at a time.
        size_t need = (c >= 0xC2 && c <= 0xDF) ? 1 : (c >= 0xE0 && c <= 0xEF) ? 2 : (c >= 0xF0 && c <= 0xF4) ? 3 : 0;
        // For E2 82 41: 82 fits after E2, so skip becomes 2; 41 breaks the loop, and the output
        // gets one U+FFFD followed by "A". A sequence truncated by the end of input likewise
        // becomes a single replacement.
        for (size_t k = 1; k <= need && i + k < s.size(); ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            unsigned char lo = 0x80, hi = 0xBF;
            if (k == 1) {
                if (c == 0xE0) lo = 0xA0;
                if (c == 0xED) hi = 0x9F;
                if (c == 0xF0) lo = 0x90;
                if (c == 0xF4) hi = 0x8F;
            }
            if (cc < lo || cc > hi) break;
            skip = k + 1;
        }
        // U+FFFD encoded as UTF-8.
        out += "\xEF\xBF\xBD";
        i += skip;
    }
    return out;
}

// Stops at the first invalid byte as well as at the first non-whitespace code point.
std::string_view trim_ws_start(std::string_view s) {
    size_t i = 0, len = 0;
    while (i < s.size()) {
        auto cp = decode_utf8_at(s, i, len);
        if (!cp || !is_unicode_whitespace(*cp)) break;
        i += len;
    }
    return s.substr(i);
}

std::string_view trim_ws_end(std::string_view s) {
    size_t end = s.size();
    // Each round peels one whitespace code point off the end; the back-scan passes at most three
    // continuation bytes, the most any sequence holds.
    while (end > 0) {
        // Find the start of the last code point.
        size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        size_t len = 0;
        auto cp = decode_utf8_at(s, start, len);
        // The decoded sequence has to end exactly at end: a stray continuation byte or an invalid
        // tail stops the trimming, as a non-whitespace code point does.
        if (!cp || start + len != end || !is_unicode_whitespace(*cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

// Leading first, then trailing; an all-whitespace string becomes empty.
std::string_view trim_ws(std::string_view s) { return trim_ws_end(trim_ws_start(s)); }

// Drops, rather than replaces, everything but digits and dots: "1.2-3a" gives "1.23".
std::string sanitize_uid(std::string_view uid) {
    std::string out;
    out.reserve(uid.size());
    for (char c : uid)
        if ((c >= '0' && c <= '9') || c == '.') out += c;
    return out;
}

// One '_' per rejected code point or invalid byte, not per byte: "é-1" (C3 A9 2D 31) gives "__1".
std::string sanitize_ascii_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t len = 1;
        const auto cp = decode_utf8_at(text, i, len);
        if (!cp) len = 1;
        const bool keep = cp && ((*cp >= '0' && *cp <= '9') || (*cp >= 'A' && *cp <= 'Z') ||
                                 (*cp >= 'a' && *cp <= 'z') || *cp == '.');
        out += keep ? static_cast<char>(*cp) : '_';
        i += len;
    }
    return out;
}

// Accepts 1 to 64 characters of digits and dots with no dot at either end and no two dots in a
// row, so no component is empty.
bool is_dicom_uid(std::string_view uid) {
    if (uid.empty() || uid.size() > 64) return false;
    for (char c : uid)
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
    return uid.front() != '.' && uid.back() != '.' && uid.find("..") == std::string_view::npos;
}

std::string debug_str(std::string_view s) {
    std::string out = "\"";
    size_t i = 0, len = 0;
    while (i < s.size()) {
        auto cp = decode_utf8_at(s, i, len);
        if (!cp) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        switch (*cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            // NUL is matched here before the general control-character branch below could take it.
            case 0: out += "\\0"; break;
            default:
                if (*cp < 0x20 || *cp == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(*cp));
                    out += buf;
                } else {
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

// Some("...") around the quoted text, or None.
std::string debug_opt(const std::optional<std::string>& v) {
    return v ? "Some(" + debug_str(*v) + ")" : std::string("None");
}

// Items quoted by debug_str, separated by ", " inside brackets; an empty list gives "[]".
std::string debug_list(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += debug_str(v[i]);
    }
    return out + "]";
}

std::string to_lower_ascii(std::string_view s) {
    std::string o(s);
    for (char& c : o)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return o;
}

// ICU's root locale applies language-neutral mappings, so the result does not depend on the
// process locale; the byte length can change.
std::string to_lower_unicode(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string to_upper_ascii(std::string_view s) {
    std::string o(s);
    for (char& c : o)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return o;
}

// The size test comes first, so no lowercase copies are made for strings that cannot match.
bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

// A prefix longer than s compares all of s with it and fails on the length.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
    return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

// Each separator splits: "a,,b" gives "a", "", "b"; a trailing separator adds an empty last item;
// "" gives one empty item.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t p = s.find(sep, start);
        if (p == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, p - start));
        start = p + 1;
    }
}

// Separators go only between items, so joining what split returned with the same char restores the
// input.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// High nibble first: bytes 0F A0 give "0fa0".
std::string hex_lower(std::string_view bytes) {
    static const char* d = "0123456789abcdef";
    std::string o;
    o.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}

}  // namespace dravlin::util

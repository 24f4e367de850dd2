/*
 * Decodes a query string into typed values. parse_form_pairs splits on '&' and '=' and
 * percent-decodes both sides, reading '+' as a space. decode_query keeps only the pairs named
 * among the given fields and converts each one by its kind. The resulting QueryValues answers
 * text, i64 and u64 lookups. percent_decode_segment applies the same decoding to one path segment
 * but keeps '+' as it is.
 */
#include "dravlin/ipc/query.hpp"

#include <limits>

#include "dravlin/util/text.hpp"

namespace dravlin::ipc {

namespace {

// Either case counts as a hex digit; any other character gives -1, which makes percent_decode keep
// the '%' literally.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            // Example: "%41" gives 4*16+1 = 65, the byte 'A'. The two digits are then skipped by
            // advancing i past them.
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(c);  // a '%' without two hexadecimal digits stays as it is
        }
    }
    // Decoded bytes can form invalid UTF-8, such as a lone "%FF"; such output goes through
    // util::utf8_lossy instead of being returned as is.
    return util::is_valid_utf8(out) ? out : util::utf8_lossy(out);
}

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

// The digits of `s` as a number of at most `limit`. A character that is not a digit is reported
// even after the value has grown too large; `too_large` only when every character is a digit.
util::Result<uint64_t, std::string> parse_digits(std::string_view s, uint64_t limit, const char* too_large) {
    uint64_t v = 0;
    bool overflow = false;
    for (char c : s) {
        if (c < '0' || c > '9') return util::fail(std::string(kInvalidDigit));
        // After overflow the remaining characters are still checked, so "99999999999999999999x"
        // reports an invalid digit rather than a number too large.
        if (overflow) continue;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying: v*10+d fits exactly when v <= (limit-d)/10. At the int64
        // maximum with v = 922337203685477580, digit 7 fits and digit 8 sets overflow.
        if (v > (limit - d) / 10) overflow = true;
        else v = v * 10 + d;
    }
    if (overflow) return util::fail(std::string(too_large));
    return v;
}

// Decimal integers as the standard text-to-integer rules read them: one optional sign, then
// digits only.
util::Result<int64_t, std::string> parse_i64(std::string_view s) {
    if (s.empty()) return util::fail(std::string(kEmpty));
    const bool negative = s[0] == '-';
    const size_t start = negative || s[0] == '+' ? 1 : 0;
    // A lone "+" or "-" has no digits and fails as an invalid digit, not as empty.
    if (start == s.size()) return util::fail(std::string(kInvalidDigit));
    // The negative limit is one larger because the minimum int64 has magnitude 2^63, which only
    // the unsigned type holds.
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int64_t>::max());
    auto magnitude = parse_digits(s.substr(start), limit, negative ? kTooSmall : kTooLarge);
    if (!magnitude) return util::fail(std::move(magnitude).error());
    // Magnitude 2^63 cannot be negated as int64, so it maps straight to the minimum.
    if (negative) return *magnitude == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*magnitude);
    return static_cast<int64_t>(*magnitude);
}

util::Result<uint64_t, std::string> parse_u64(std::string_view s) {
    if (s.empty()) return util::fail(std::string(kEmpty));
    // Only '+' may lead; "-5" reaches parse_digits whole and fails on the '-'.
    const size_t start = s[0] == '+' ? 1 : 0;
    if (start == s.size()) return util::fail(std::string(kInvalidDigit));
    return parse_digits(s.substr(start), std::numeric_limits<uint64_t>::max(), kTooLarge);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    // The <= lets a final piece after the last '&' be read. Empty pieces from "a&&b" are skipped,
    // and an empty raw string yields no pairs.
    while (pos <= raw.size()) {
        size_t amp = raw.find('&', pos);
        if (amp == std::string_view::npos) amp = raw.size();
        std::string_view piece = raw.substr(pos, amp - pos);
        if (!piece.empty()) {
            size_t eq = piece.find('=');
            // Without '=' the whole piece is the name and the value is empty. Only the first '='
            // splits, so "a=b=c" gives the value "b=c".
            std::string_view name = eq == std::string_view::npos ? piece : piece.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            out.emplace_back(percent_decode(name, true), percent_decode(value, true));
        }
        pos = amp + 1;
    }
    return out;
}

std::string percent_decode_segment(std::string_view segment) { return percent_decode(segment, false); }

util::Result<QueryValues, std::string> decode_query(std::string_view raw, std::initializer_list<QueryField> fields) {
    QueryValues out;
    for (auto& [name, value] : parse_form_pairs(raw)) {
        const QueryField* field = nullptr;
        // If fields lists a name twice, the last entry wins because the loop does not stop at the
        // first match.
        for (const auto& f : fields)
            if (f.name == name) field = &f;
        if (!field) continue;
        // A listed name given twice fails the whole decode, even when its first value was valid;
        // unlisted names are never checked for duplicates.
        if (out.values_.count(name)) return util::fail("duplicate field `" + name + "`");
        switch (field->kind) {
            case QueryKind::Text: out.values_.emplace(name, value); break;
            case QueryKind::I64: {
                auto v = parse_i64(value);
                if (!v) return util::fail(v.error());
                out.values_.emplace(name, *v);
                break;
            }
            case QueryKind::U64: {
                auto v = parse_u64(value);
                if (!v) return util::fail(v.error());
                out.values_.emplace(name, *v);
                break;
            }
        }
    }
    return out;
}

// Each accessor gives nothing both for an absent name and for a value stored under another kind,
// such as i64 asked of a Text field.
std::optional<std::string> QueryValues::text(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    if (auto* s = std::get_if<std::string>(&it->second)) return *s;
    return std::nullopt;
}

std::optional<int64_t> QueryValues::i64(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    if (auto* v = std::get_if<int64_t>(&it->second)) return *v;
    return std::nullopt;
}

std::optional<uint64_t> QueryValues::u64(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    if (auto* v = std::get_if<uint64_t>(&it->second)) return *v;
    return std::nullopt;
}

}  // namespace dravlin::ipc

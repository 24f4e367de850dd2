/*
 * Recursive-descent reader over a byte offset i_ into s_. Errors work out line and column only
 * when raised, by rescanning from the start of the text. parse_value builds a whole Json tree.
 * next_element/end_seq, next_key/object_colon/end_map, read_string, read_unsigned, take_null and
 * skip_value let a caller walk a document piece by piece and skip what it does not need. Every
 * failure throws JsonException, which parse_json turns into an error result. Nesting depth is
 * counted down by enter.
 */
#include "dravlin/util/json_reader.hpp"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "dravlin/util/text.hpp"

namespace dravlin::util {

namespace {

// ASCII-only test; bytes of other encodings never count as digits.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// strtod in the "C" locale whatever the process locale is.
double c_strtod(const std::string& s) {
    // Created once on first use and kept for the life of the process, so '.' is always the decimal
    // point.
    static locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    errno = 0;
    return ::strtod_l(s.c_str(), nullptr, c_locale);
}

}  // namespace

// The Float case falls out of the switch to the float description below.
std::string JsonTextReader::Number::describe() const {
    switch (kind) {
        case Kind::Unsigned: return describe_json_unsigned(u);
        case Kind::Signed: return describe_json_signed(i);
        case Kind::Float: break;
    }
    return describe_json_float(f);
}

void JsonTextReader::position_of(size_t index, size_t& line, size_t& column) const {
    line = 1;
    column = 0;
    if (index > s_.size()) index = s_.size();
    for (size_t k = 0; k < index; ++k) {
        if (s_[k] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
}

JsonError JsonTextReader::error(std::string msg) const {
    JsonError e(std::move(msg));
    // Positioned at i_, i.e. at the last byte already consumed (1-based column).
    position_of(i_, e.line, e.column);
    return e;
}

JsonError JsonTextReader::peek_error(std::string msg) const {
    JsonError e(std::move(msg));
    // Positioned one further, i.e. at the next unconsumed byte, the one that caused the error.
    position_of(i_ + 1, e.line, e.column);
    return e;
}

// Both throw and never return.
void JsonTextReader::fail(std::string msg) const { throw JsonException(error(std::move(msg))); }
void JsonTextReader::peek_fail(std::string msg) const { throw JsonException(peek_error(std::move(msg))); }

// Skips JSON's four whitespace bytes and returns the next byte without consuming it, or nullopt at
// the end of the text.
std::optional<char> JsonTextReader::peek_ws() {
    while (i_ < s_.size()) {
        char c = s_[i_];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i_;
            continue;
        }
        return c;
    }
    return std::nullopt;
}

// The first letter is already consumed by the caller. The byte after the word is left for the
// caller to judge.
void JsonTextReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (at_end()) fail("EOF while parsing a value");
        char c = s_[i_++];
        if (c != expected) fail("expected ident");
    }
}

// Reads exactly four hex digits of either case, e.g. "00e9" gives 0xE9, so the result is at most
// 0xFFFF.
uint32_t JsonTextReader::parse_hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        if (at_end()) fail("EOF while parsing a string");
        char c = s_[i_++];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<uint32_t>(c - 'A' + 10);
        else
            fail("invalid escape");
        v = v * 16 + d;
    }
    return v;
}

// Called with the opening quote already consumed. Copies runs of plain bytes in chunks, checks
// each chunk for UTF-8, then handles the closing quote, an escape or a control byte.
std::string JsonTextReader::parse_string() {
    std::string out;
    for (;;) {
        size_t start = i_;
        while (i_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        std::string_view chunk = s_.substr(start, i_ - start);
        // Multi-byte sequences never contain the bytes that end a chunk, so a chunk is valid
        // UTF-8 on its own or the text is not.
        if (!is_valid_utf8(chunk)) {
            // Walks valid sequences to the first bad one, so the error points at the offending
            // byte.
            size_t k = 0, len = 0;
            while (k < chunk.size() && decode_utf8_at(chunk, k, len)) k += len;
            i_ = start + k;
            peek_fail("invalid unicode code point");
        }
        out.append(chunk);
        if (at_end()) fail("EOF while parsing a string");
        char c = s_[i_++];
        if (c == '"') return out;
        // The chunk stopped on a byte below 0x20 that is not escaped.
        if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
        if (at_end()) fail("EOF while parsing a string");
        char e = s_[i_++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp = parse_hex4();
                // A low surrogate with no high surrogate before it is rejected.
                if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (at_end()) fail("EOF while parsing a string");
                    if (s_[i_] != '\\') peek_fail("unexpected end of hex escape");
                    ++i_;
                    if (at_end()) fail("EOF while parsing a string");
                    if (s_[i_] != 'u') peek_fail("unexpected end of hex escape");
                    ++i_;
                    uint32_t lo = parse_hex4();
                    if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                append_utf8(out, static_cast<char32_t>(cp));
                break;
            }
            default: fail("invalid escape");
        }
    }
}

JsonTextReader::Number JsonTextReader::parse_number(bool positive) {
    // With positive false the '-' was already eaten, so start steps back to include it in the text
    // given to strtod.
    const size_t start = positive ? i_ : i_ - 1;
    if (at_end()) fail("EOF while parsing a value");
    char c = s_[i_++];
    uint64_t sig = 0;
    bool overflow = false;
    if (c == '0') {
        // A leading zero followed by a digit, e.g. "01", is rejected.
        if (!at_end() && is_digit(s_[i_])) peek_fail("invalid number");
    } else if (c >= '1' && c <= '9') {
        sig = static_cast<uint64_t>(c - '0');
        while (!at_end() && is_digit(s_[i_])) {
            uint64_t d = static_cast<uint64_t>(s_[i_] - '0');
            // Overflow check without wrapping. For 18446744073709551616 the last digit 6 exceeds
            // the room, so the number becomes a float; ending in 5 instead fits exactly as the
            // largest uint64.
            if (overflow || sig > (std::numeric_limits<uint64_t>::max() - d) / 10)
                overflow = true;
            else
                sig = sig * 10 + d;
            ++i_;
        }
    } else {
        fail("invalid number");
    }
    bool is_float = overflow;
    if (!at_end() && s_[i_] == '.') {
        is_float = true;
        ++i_;
        bool any = false;
        while (!at_end() && is_digit(s_[i_])) {
            ++i_;
            any = true;
        }
        // A '.' must be followed by at least one digit.
        if (!any) {
            if (at_end()) peek_fail("EOF while parsing a value");
            peek_fail("invalid number");
        }
    }
    // The exponent may have a sign and needs at least one digit.
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        is_float = true;
        ++i_;
        if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (at_end()) fail("EOF while parsing a value");
        char d = s_[i_++];
        if (!is_digit(d)) fail("invalid number");
        while (!at_end() && is_digit(s_[i_])) ++i_;
    }
    Number n;
    if (!is_float) {
        if (positive) {
            n.kind = Number::Kind::Unsigned;
            n.u = sig;
            return n;
        }
        // -0 is a float, like every negative number that does not fit in 64 signed bits.
        if (sig != 0 && sig <= (uint64_t{1} << 63)) {
            n.kind = Number::Kind::Signed;
            // 2^63 is mapped to the minimum directly because negating it as int64 would overflow.
            n.i = sig == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(sig);
            return n;
        }
    }
    n.kind = Number::Kind::Float;
    // The value is converted from the full text, including sign, fraction and exponent, rather
    // than from sig. Results too large become inf and are rejected; underflow to zero is accepted.
    n.f = c_strtod(std::string(s_.substr(start, i_ - start)));
    if (std::isinf(n.f)) fail("number out of range");
    return n;
}

void JsonTextReader::enter() {
    // At the limit the counter is restored before failing, so it is not left one short.
    if (--remaining_depth_ == 0) {
        ++remaining_depth_;
        peek_fail("recursion limit exceeded");
    }
}

// Call with first=true before the first element. Returns false at ']' without consuming it, so the
// caller eats it. Otherwise it consumes the separating comma and leaves the element's first byte
// unread. "[1 2]" fails as a missing comma and "[1,]" as a trailing comma.
bool JsonTextReader::next_element(bool& first) {
    auto c = peek_ws();
    if (c && *c == ']') return false;
    if (c && *c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (c) {
        if (!first) peek_fail("expected `,` or `]`");
        first = false;
    } else {
        peek_fail("EOF while parsing a list");
    }
    if (!c) peek_fail("EOF while parsing a value");
    if (*c == ']') peek_fail("trailing comma");
    return true;
}

// For a caller that stopped reading elements early: only ']' may come next. A comma followed by
// ']' is reported as a trailing comma, and anything else as trailing characters.
void JsonTextReader::end_seq() {
    auto c = peek_ws();
    if (!c) peek_fail("EOF while parsing a list");
    if (*c == ']') {
        eat();
        return;
    }
    if (*c == ',') {
        eat();
        auto d = peek_ws();
        if (d && *d == ']') peek_fail("trailing comma");
    }
    peek_fail("trailing characters");
}

// Like next_element for objects, but it also consumes the key string and returns it, leaving the
// ':' for object_colon. Returns nullopt at '}' without consuming it.
std::optional<std::string> JsonTextReader::next_key(bool& first) {
    auto c = peek_ws();
    if (c && *c == '}') return std::nullopt;
    if (c && *c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (c) {
        if (!first) peek_fail("expected `,` or `}`");
        first = false;
    } else {
        peek_fail("EOF while parsing an object");
    }
    if (!c) peek_fail("EOF while parsing a value");
    if (*c == '"') {
        eat();
        return parse_string();
    }
    if (*c == '}') peek_fail("trailing comma");
    peek_fail("key must be a string");
}

void JsonTextReader::object_colon() {
    auto c = peek_ws();
    if (!c) peek_fail("EOF while parsing an object");
    if (*c != ':') peek_fail("expected `:`");
    eat();
}

void JsonTextReader::end_map() {
    auto c = peek_ws();
    if (!c) peek_fail("EOF while parsing an object");
    if (*c == '}') {
        eat();
        return;
    }
    // Unlike end_seq, any comma here is reported as a trailing comma without looking past it.
    if (*c == ',') peek_fail("trailing comma");
    peek_fail("trailing characters");
}

// Only whitespace may follow the top-level value.
void JsonTextReader::end() {
    if (peek_ws()) peek_fail("trailing characters");
}

// Consumes one complete value. For "[[1],2]", each '[' is pushed. After 1, the inner ']' is eaten
// and popped. The outer comma lets 2 be read, then the outer ']' empties the stack and the call
// returns.
void JsonTextReader::skip_value() {
    // One byte per open container: no recursion, so no depth limit.
    std::vector<char> stack;
    bool first = true;
    for (;;) {
        auto c = peek_ws();
        if (!c) peek_fail("EOF while parsing a value");
        switch (*c) {
            case 'n': eat(); parse_ident("ull"); break;
            case 't': eat(); parse_ident("rue"); break;
            case 'f': eat(); parse_ident("alse"); break;
            case '-': eat(); parse_number(false); break;
            case '"': eat(); parse_string(); break;
            case '[':
            case '{':
                eat();
                stack.push_back(*c);
                first = true;
                break;
            default:
                if (is_digit(*c)) {
                    parse_number(true);
                    break;
                }
                peek_fail("expected value");
        }
        // Close every container that ends here, then stop before the next value.
        for (;;) {
            if (stack.empty()) return;
            if (stack.back() == '[') {
                if (next_element(first)) break;
            } else if (next_key(first)) {
                object_colon();
                break;
            }
            eat();
            stack.pop_back();
            // The parent container has just had an element, so its next one needs a comma.
            first = false;
        }
    }
}

Json JsonTextReader::parse_value() {
    auto c = peek_ws();
    if (!c) peek_fail("EOF while parsing a value");
    switch (*c) {
        case 'n': eat(); parse_ident("ull"); return Json(nullptr);
        case 't': eat(); parse_ident("rue"); return Json(true);
        case 'f': eat(); parse_ident("alse"); return Json(false);
        case '"': eat(); return Json(parse_string());
        case '[': {
            // enter runs before eating '[', so a depth error points at that bracket.
            enter();
            eat();
            Json arr = Json::array();
            bool first = true;
            while (next_element(first)) arr.push_back(parse_value());
            // Consumes the ']' that next_element left.
            eat();
            leave();
            return arr;
        }
        case '{': {
            enter();
            eat();
            Json obj = Json::object();
            // Members are added through slot so key lookup stays fast on large objects.
            JsonMembers members(obj);
            bool first = true;
            while (auto key = next_key(first)) {
                object_colon();
                Json v = parse_value();
                // A repeated key: the later value, at the first key's position.
                members.slot(*key) = std::move(v);
            }
            eat();
            leave();
            return obj;
        }
        default: break;
    }
    if (*c == '-' || is_digit(*c)) {
        bool positive = *c != '-';
        if (!positive) eat();
        Number n = parse_number(positive);
        switch (n.kind) {
            // Non-negative integers stay unsigned and negative ones signed, which json_equal and
            // the writer both keep apart.
            case Number::Kind::Unsigned: return Json(n.u);
            case Number::Kind::Signed: return Json(n.i);
            case Number::Kind::Float: break;
        }
        return Json(n.f);
    }
    peek_fail("expected value");
}

char JsonTextReader::peek_value() {
    auto c = peek_ws();
    if (!c) peek_fail("EOF while parsing a value");
    return *c;
}

// Returns false, leaving i_ past any whitespace, when the next byte is not 'n'. An 'n' that does
// not spell null throws rather than returning false.
bool JsonTextReader::take_null() {
    auto c = peek_ws();
    if (!c || *c != 'n') return false;
    eat();
    parse_ident("ull");
    return true;
}

std::string JsonTextReader::read_string(std::string_view expecting) {
    if (peek_value() == '"') {
        eat();
        return parse_string();
    }
    // A non-string is reported by describing what was found there.
    throw JsonException(peek_invalid_type(expecting));
}

// Accepts only integers from 0 to max. With max 255, "300" fails as an invalid value and "-1"
// likewise. Floats, including "1.0", "-0" and integers too big for 64 bits, fail as an invalid
// type.
uint64_t JsonTextReader::read_unsigned(uint64_t max, std::string_view expecting) {
    char c = peek_value();
    Number n;
    if (c == '-') {
        eat();
        n = parse_number(false);
    } else if (is_digit(c)) {
        n = parse_number(true);
    } else {
        throw JsonException(peek_invalid_type(expecting));
    }
    switch (n.kind) {
        case Number::Kind::Unsigned:
            if (n.u > max) fail(invalid_value_message(n.describe(), expecting));
            return n.u;
        // fail throws, so this case never falls into the next.
        case Number::Kind::Signed: fail(invalid_value_message(n.describe(), expecting));
        case Number::Kind::Float: break;
    }
    fail(invalid_type_message(n.describe(), expecting));
}

// Expects i_ at a non-whitespace byte, as left by peek_value. Scalars are consumed so they can be
// described and the error points at their last byte. Containers are named but not read.
JsonError JsonTextReader::peek_invalid_type(std::string_view expected) {
    char c = at_end() ? '\0' : s_[i_];
    std::string what;
    switch (c) {
        case 'n': eat(); parse_ident("ull"); what = "null"; break;
        case 't': eat(); parse_ident("rue"); what = "boolean `true`"; break;
        case 'f': eat(); parse_ident("alse"); what = "boolean `false`"; break;
        case '-': eat(); what = parse_number(false).describe(); break;
        case '"': eat(); what = describe_json_string(parse_string()); break;
        case '[': what = "sequence"; break;
        case '{': what = "map"; break;
        default:
            if (is_digit(c)) {
                what = parse_number(true).describe();
                break;
            }
            // An unrecognized byte, or the end of the text, gives "expected value".
            return peek_error("expected value");
    }
    return error(invalid_type_message(what, expected));
}

// The text must hold exactly one value, with only whitespace around it.
Result<Json, JsonError> parse_json(std::string_view text) {
    try {
        JsonTextReader r(text);
        Json v = r.parse_value();
        r.end();
        return v;
    } catch (JsonException& e) {
        return fail(std::move(e.error()));
    }
}

}  // namespace dravlin::util

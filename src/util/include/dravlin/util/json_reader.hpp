#pragma once
// Our own JSON reader. It gives exact error texts with positions, the duplicate-key rule (the
// later value wins and keeps the first position), the number kinds of json.hpp and a nesting
// limit of 127 open arrays/objects for the generic value. The pull interface lets a decoder read
// text straight into its own types; skipping a value there has no depth limit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravlin/util/json.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::util {

// Parses one JSON value with nothing but white space after it.
Result<Json, JsonError> parse_json(std::string_view text);

// Pull reader over JSON text. Every failing call throws JsonException carrying a JsonError with
// the position of detection. White space is space, tab, line feed and carriage return.
class JsonTextReader {
public:
    // Open arrays/objects allowed by enter(): 127; the 128th fails with "recursion limit exceeded".
    static constexpr int kMaxDepth = 128;

    explicit JsonTextReader(std::string_view text) : s_(text) {}

    struct Number {
        enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
        uint64_t u = 0;
        int64_t i = 0;
        double f = 0;
        std::string describe() const;
    };

    // Skips white space and returns the next byte without consuming it; nullopt at the end.
    std::optional<char> peek_ws();
    void eat() { ++i_; }
    size_t offset() const { return i_; }

    // An error located at the current offset (after what has been consumed).
    JsonError error(std::string msg) const;
    // An error located one byte further (at the byte being looked at).
    JsonError peek_error(std::string msg) const;
    [[noreturn]] void fail(std::string msg) const;
    [[noreturn]] void peek_fail(std::string msg) const;

    // After '"' has been consumed: the string's content, escapes decoded.
    std::string parse_string();
    // After the first byte of an identifier has been consumed: the remaining bytes ("ull").
    void parse_ident(std::string_view rest);
    // At '-' (positive == false, '-' already consumed) or at the first digit.
    Number parse_number(bool positive);

    // Typed reads for decoders that read text straight into their own fields. Each skips white
    // space first; a value of another kind fails with the "invalid type" error naming `expecting`.
    // The byte that starts the next value ("EOF while parsing a value" at the end).
    char peek_value();
    // Consumes a null and returns true; leaves any other value alone and returns false.
    bool take_null();
    std::string read_string(std::string_view expecting = "a string");
    // A JSON integer without fraction or exponent in 0..max: a negative one is "invalid value",
    // a fraction, an exponent or a string is "invalid type".
    uint64_t read_unsigned(uint64_t max, std::string_view expecting);

    // Nesting accounting for arrays and objects read through this reader.
    void enter();
    void leave() { ++remaining_depth_; }

    // Array: after '[' was consumed. True when an element follows (positioned at it), false at
    // ']' (not consumed). `first` starts true.
    bool next_element(bool& first);
    // Closes an array whose elements were all taken: white space, then ']' ("trailing comma" /
    // "trailing characters" / "EOF while parsing a list").
    void end_seq();
    // Object: after '{' was consumed. The next key, or nullopt at '}' (not consumed).
    std::optional<std::string> next_key(bool& first);
    void object_colon();
    // Closes an object at '}'.
    void end_map();
    // Nothing but white space may remain ("trailing characters").
    void end();

    // Skips one well-formed value, iteratively: no depth limit.
    void skip_value();
    // Reads a generic value (counts nesting).
    Json parse_value();

    // The "invalid type" error for the value that starts here, naming `expected`. Scalars are
    // consumed to be described; a failure while reading them is returned instead.
    JsonError peek_invalid_type(std::string_view expected);

private:
    bool at_end() const { return i_ >= s_.size(); }
    void position_of(size_t index, size_t& line, size_t& column) const;
    uint32_t parse_hex4();
    void skip_number(bool positive);

    std::string_view s_;
    size_t i_ = 0;
    int remaining_depth_ = kMaxDepth;
};

}  // namespace dravlin::util

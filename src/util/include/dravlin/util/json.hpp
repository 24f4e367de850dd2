#pragma once
// The JSON value every module shares and the error of our own JSON reader. The generic value is
// nlohmann::ordered_json (member order kept). Numbers come in three kinds: unsigned (non-negative
// integers), signed (negative integers) and floating (a fraction, an exponent, or an integer
// beyond the 64-bit ranges).

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace dravlin::util {

using Json = nlohmann::ordered_json;

// The value, or null when there is none.
template <class T>
Json json_or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// A message and, for errors met while reading text, the line (from 1) and the column (bytes of
// that line up to the point of detection). line == 0 means "no position".
struct JsonError {
    std::string message;
    size_t line = 0;
    size_t column = 0;

    JsonError() = default;
    explicit JsonError(std::string msg) : message(std::move(msg)) {}
    JsonError(std::string msg, size_t l, size_t c) : message(std::move(msg)), line(l), column(c) {}

    bool has_position() const { return line != 0; }
    // "msg" or "msg at line L column C".
    std::string display() const;
    // Error("msg", line: L, column: C), the debug form used inside other errors' debug texts.
    std::string debug() const;
    bool operator==(const JsonError&) const = default;
};

// Thrown by the pull reader and caught at the API boundaries that return Result<..., JsonError>.
class JsonException : public std::exception {
public:
    explicit JsonException(JsonError e) : error_(std::move(e)) {}
    const JsonError& error() const noexcept { return error_; }
    JsonError& error() noexcept { return error_; }
    const char* what() const noexcept override { return error_.message.c_str(); }

private:
    JsonError error_;
};

// The description of an offending value in "invalid type" / "invalid value" messages:
// null, boolean `true`, integer `-1`, floating point `60.0`, string "x", sequence, map.
std::string describe_json(const Json& v);
std::string describe_json_string(std::string_view s);
std::string describe_json_unsigned(uint64_t v);
std::string describe_json_signed(int64_t v);
std::string describe_json_float(double v);
// Shortest text that reads back as the same double, ".0" after a whole number ("60.0", "1e16",
// "0.5", "-0.0"); "null" is not produced here: callers never pass NaN or infinity.
std::string format_json_float(double v);

// The standard decoding messages.
std::string invalid_type_message(std::string_view unexpected, std::string_view expected);
std::string invalid_value_message(std::string_view unexpected, std::string_view expected);
std::string invalid_length_message(size_t len, std::string_view expected);
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
// unknown variant `x`, expected `a` or `b` / expected one of `a`, `b`, `c`
std::string unknown_variant_message(std::string_view name, const std::string_view* names, size_t count);

// Finds the members of one JSON object by key while it is built or patched: by a scan while the
// object is small, by hash once it is large. (ordered_json scans on every lookup, so building or
// patching an object of n distinct keys through it costs n * n.) The object must outlive this and
// must change only through it meanwhile.
class JsonMembers {
public:
    explicit JsonMembers(Json& object);  // `object` must be an object
    // The value under `key`; a missing key is appended, after the others, with the value null.
    Json& slot(const std::string& key);

private:
    // The object's members as the vector they are (ordered_map's own lookups scan).
    Json::object_t::Container& members_;
    std::unordered_map<std::string, size_t> index_;
};

// Equality that ignores member order: same kind, strings byte for byte, numbers of the same
// numeric kind and value, arrays element by element, objects with the same key set and equal
// values whatever the order.
bool json_equal(const Json& a, const Json& b);

}  // namespace dravlin::util

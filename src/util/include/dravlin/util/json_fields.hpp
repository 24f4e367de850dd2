#pragma once
// Decoders that read a JSON text straight into their own fields with the pull reader: a fixed set
// of keys out of one object (listed keys at most once, required ones present, everything else
// skipped whatever its well-formed value), the common member kinds, and the whole-text wrapper.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravlin/util/json.hpp"
#include "dravlin/util/json_reader.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::util {

struct FieldSpec {
    std::string_view key;
    bool required;
};

inline constexpr std::string_view kU64 = "u64";

// Reads the object that starts here, calling read(index) positioned at the value of each listed
// key. A value of another kind than an object fails naming `expecting` ("struct TokenData").
template <size_t N, class F>
void read_fields(JsonTextReader& r, std::string_view expecting, const std::array<FieldSpec, N>& fields,
                 F&& read) {
    if (r.peek_value() != '{') throw JsonException(r.peek_invalid_type(expecting));
    r.enter();
    r.eat();
    std::array<bool, N> seen{};
    bool first = true;
    while (auto key = r.next_key(first)) {
        size_t index = N;
        for (size_t i = 0; i < N; ++i) {
            if (fields[i].key == *key) index = i;
        }
        r.object_colon();
        if (index == N) {
            r.skip_value();
            continue;
        }
        if (seen[index]) r.fail(duplicate_field_message(fields[index].key));
        seen[index] = true;
        read(index);
    }
    for (size_t i = 0; i < N; ++i) {
        if (fields[i].required && !seen[i]) r.fail(missing_field_message(fields[i].key));
    }
    r.eat();
    r.leave();
}

// The array form of the same struct, at '[': its members in order, read(index) for each of at
// most `count`; fewer than `required` fails with the invalid-length error naming `expecting`
// ("struct X with 4 elements").
template <class F>
void read_field_sequence(JsonTextReader& r, size_t count, size_t required, std::string_view expecting, F&& read) {
    r.enter();
    r.eat();
    bool first = true;
    size_t taken = 0;
    while (taken < count && r.next_element(first)) read(taken++);
    if (taken < required) r.fail(invalid_length_message(taken, expecting));
    r.end_seq();
    r.leave();
}

inline std::optional<std::string> read_optional_string(JsonTextReader& r) {
    if (r.take_null()) return std::nullopt;
    return r.read_string();
}

inline uint64_t read_u64(JsonTextReader& r) {
    return r.read_unsigned(std::numeric_limits<uint64_t>::max(), kU64);
}

inline std::optional<uint64_t> read_optional_u64(JsonTextReader& r) {
    if (r.take_null()) return std::nullopt;
    return read_u64(r);
}

inline std::vector<std::string> read_string_list(JsonTextReader& r) {
    if (r.peek_value() != '[') throw JsonException(r.peek_invalid_type("a sequence"));
    r.enter();
    r.eat();
    std::vector<std::string> out;
    bool first = true;
    while (r.next_element(first)) out.push_back(r.read_string());
    r.eat();
    r.leave();
    return out;
}

// Runs `body` over the whole text: one value and nothing after it but white space.
template <class T, class F>
Result<T, JsonError> read_json_text(std::string_view text, F&& body) {
    try {
        JsonTextReader r(text);
        T out = body(r);
        r.end();
        return out;
    } catch (JsonException& e) {
        return fail(std::move(e.error()));
    }
}

}  // namespace dravlin::util

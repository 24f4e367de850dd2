#pragma once
// Query strings of the control interface's routes, decoded the way a form-encoded query is: pairs
// separated by '&', name and value split at the first '=', '+' as a blank and %XX escapes
// decoded (text that is not UTF-8 replaced). Declared fields are decoded in the order they
// appear; a declared field given twice, or a value that does not fit its kind, fails with the
// decoder's reason. Other names are ignored.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dravlin/util/result.hpp"

namespace dravlin::ipc {

enum class QueryKind { Text, I64, U64 };

struct QueryField {
    std::string_view name;
    QueryKind kind;
};

class QueryValues {
public:
    using Value = std::variant<std::string, int64_t, uint64_t>;

    std::optional<std::string> text(std::string_view name) const;
    std::optional<int64_t> i64(std::string_view name) const;
    std::optional<uint64_t> u64(std::string_view name) const;

private:
    friend util::Result<QueryValues, std::string> decode_query(std::string_view, std::initializer_list<QueryField>);
    std::map<std::string, Value, std::less<>> values_;
};

// Decodes `raw` (the text after '?') against the declared fields.
util::Result<QueryValues, std::string> decode_query(std::string_view raw, std::initializer_list<QueryField> fields);

// The name/value pairs of a form-encoded text, decoded, in order; empty pieces skipped.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view raw);

// Percent-decoding of a path segment ('+' stays '+'); text that is not UTF-8 is replaced.
std::string percent_decode_segment(std::string_view segment);

}  // namespace dravlin::ipc

#pragma once
// JSON text from a generic value. Pretty: two-space indentation, one member or element per
// line, "[]" and "{}" when empty, no final line break. Compact: no white space at all. Strings
// escape only the quotation mark, the reverse solidus and control characters (\b \t \n \f \r,
// others as \u00xx); invalid UTF-8 inside a string is replaced by U+FFFD so a Latin-1 text never
// throws. Non-finite floats are written as null.

#include <string>
#include <string_view>

#include "dravlin/util/json.hpp"

namespace dravlin::util {

std::string write_json_pretty(const Json& v);
std::string write_json_compact(const Json& v);
// Appends s as a JSON string literal.
void append_json_string(std::string& out, std::string_view s);

}  // namespace dravlin::util

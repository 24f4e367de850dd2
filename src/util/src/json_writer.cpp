/*
 * Serializes a Json tree to text, either compact or pretty with two-space indentation, by
 * recursing through write_value. Strings go through append_json_string, which replaces invalid
 * UTF-8 using utf8_lossy before escaping. Floats go through format_json_float, so NaN and
 * infinities are written as null.
 */
#include "dravlin/util/json_writer.hpp"

#include "dravlin/util/text.hpp"

namespace dravlin::util {

namespace {

void append_escaped(std::string& out, std::string_view s) {
    static const char* const hex = "0123456789abcdef";
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
}

// Null, and any type not listed, is written as null.
void write_scalar(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
        case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
        case Json::value_t::number_float: out += format_json_float(v.get<double>()); break;
        case Json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); break;
        default: out += "null"; break;
    }
}

// indent is the current nesting column: children go at indent+2 and the closing bracket returns to
// indent. Pretty {"a":[1]} gives "{", "  \"a\": [", "    1", "  ]", "}" on separate lines. Empty
// containers stay "[]" and "{}" even when pretty.
void write_value(std::string& out, const Json& v, bool pretty, size_t indent) {
    auto newline = [&](size_t level) {
        if (!pretty) return;
        out += '\n';
        out.append(level, ' ');
    };
    if (v.is_binary()) {
        // Not produced by our reader; written as the list of its bytes.
        Json arr = Json::array();
        for (uint8_t b : v.get_binary()) arr.push_back(static_cast<uint64_t>(b));
        write_value(out, arr, pretty, indent);
        return;
    }
    if (v.is_array()) {
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            newline(indent + 2);
            write_value(out, e, pretty, indent + 2);
        }
        newline(indent);
        out += ']';
        return;
    }
    if (v.is_object()) {
        if (v.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ',';
            first = false;
            newline(indent + 2);
            append_json_string(out, it.key());
            out += pretty ? ": " : ":";
            write_value(out, it.value(), pretty, indent + 2);
        }
        newline(indent);
        out += '}';
        return;
    }
    write_scalar(out, v);
}

}  // namespace

// Escapes the original bytes when they are valid UTF-8, otherwise a lossy copy.
void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    if (is_valid_utf8(s))
        append_escaped(out, s);
    else
        append_escaped(out, utf8_lossy(s));
    out += '"';
}

std::string write_json_pretty(const Json& v) {
    std::string out;
    write_value(out, v, true, 0);
    return out;
}

std::string write_json_compact(const Json& v) {
    std::string out;
    write_value(out, v, false, 0);
    return out;
}

}  // namespace dravlin::util

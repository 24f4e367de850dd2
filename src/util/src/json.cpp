/*
 * Shared JSON helpers for the reader and writer. They turn errors into text with an optional line
 * and column, find or add object members in insertion order, format doubles as the shortest text
 * that reads back the same, and describe values for type and value error messages. They also
 * compare two trees by structure. JsonMembers keeps a reference to an object's member container
 * and, once it grows, an index of key positions. The object must not change by any other route
 * while a JsonMembers is in use, or the cached positions go wrong.
 */
#include "dravlin/util/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "dravlin/util/text.hpp"

namespace dravlin::util {

std::string JsonError::display() const {
    if (!has_position()) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Line and column are always printed here, even when has_position() is false.
std::string JsonError::debug() const {
    return "Error(" + debug_str(message) + ", line: " + std::to_string(line) + ", column: " + std::to_string(column) +
           ")";
}

namespace {
// Up to this many members a scan is cheaper than keeping an index.
constexpr size_t kMemberScanLimit = 16;
}  // namespace

// Binds to the container that stores the object's members, so members added by slot keep their
// insertion order. get_ref requires the value to already hold an object.
JsonMembers::JsonMembers(Json& object)
    : members_(static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>())) {}

// Returns a reference to the value stored under key, adding a null member at the end when the key
// is absent. The reference points into a vector, so any later slot call that appends can
// invalidate it.
Json& JsonMembers::slot(const std::string& key) {
    // Below 16 members with no index built yet, a linear scan is used. Once the index exists it is
    // kept and used for every later call.
    if (index_.empty() && members_.size() < kMemberScanLimit) {
        for (auto& member : members_)
            if (member.first == key) return member.second;
    } else {
        if (index_.empty()) {
            // emplace keeps the first position of a key an object already repeats.
            for (size_t i = 0; i < members_.size(); ++i) index_.emplace(members_[i].first, i);
        }
        // The new key is recorded at members_.size() before the append below, so with 16 members a
        // new key gets position 16, which is where emplace_back puts it.
        auto [found, added] = index_.emplace(key, members_.size());
        if (!added) return members_[found->second].second;
    }
    // Reached on both paths when the key was not found.
    members_.emplace_back(key, Json(nullptr));
    return members_.back().second;
}

// Non-finite values become "null". The sign is written separately, so -0.0 gives "-0.0". For
// example, 1234.5 is "1.2345e+03" from to_chars, so digits is "12345", kk=4 and k=-1, and the
// second branch gives "1234.5".
std::string format_json_float(double v) {
    if (!std::isfinite(v)) return "null";
    std::string out;
    if (std::signbit(v)) {
        out += '-';
        v = -v;
    }
    if (v == 0) return out + "0.0";
    // Shortest round-trip digits in scientific form: d.ddde[+-]XX.
    std::array<char, 64> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
    size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    int exp10 = 0;
    // from_chars for integers rejects a leading '+' but accepts '-', so only '+' is skipped.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    const int length = static_cast<int>(digits.size());
    // value = digits * 10^k, 10^(kk-1) <= value < 10^kk
    const int kk = exp10 + 1;
    const int k = kk - length;
    // Whole numbers up to 16 digits are written in full, e.g. 100: digits "1", kk=3, k=2 gives
    // "100.0".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

std::string describe_json_string(std::string_view s) { return "string " + debug_str(s); }
std::string describe_json_unsigned(uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_json_signed(int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_json_float(double v) { return "floating point `" + format_json_float(v) + "`"; }

// Produces the phrase for a value as it appears in "invalid type" messages. Arrays and binary both
// read as "sequence", and discarded falls back to "null".
std::string describe_json(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_unsigned: return describe_json_unsigned(v.get<uint64_t>());
        case Json::value_t::number_integer: return describe_json_signed(v.get<int64_t>());
        case Json::value_t::number_float: return describe_json_float(v.get<double>());
        case Json::value_t::string: return describe_json_string(v.get_ref<const std::string&>());
        case Json::value_t::array:
        case Json::value_t::binary: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::discarded: break;
    }
    return "null";
}

std::string invalid_type_message(std::string_view unexpected, std::string_view expected) {
    return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string invalid_value_message(std::string_view unexpected, std::string_view expected) {
    return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string invalid_length_message(size_t len, std::string_view expected) {
    return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}

std::string missing_field_message(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field_message(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// names must point to at least count entries. Three or more names give "one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view name, const std::string_view* names, size_t count) {
    std::string out = "unknown variant `" + std::string(name) + "`, expected ";
    if (count == 0) return out + "nothing";
    if (count == 1) return out + "`" + std::string(names[0]) + "`";
    if (count == 2) return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    out += "one of ";
    for (size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

// Types must match exactly, so unsigned 1 differs from signed 1 and from 1.0. Doubles compare with
// ==, so NaN never equals itself.
bool json_equal(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return true;
        case Json::value_t::boolean: return a.get<bool>() == b.get<bool>();
        case Json::value_t::number_unsigned: return a.get<uint64_t>() == b.get<uint64_t>();
        case Json::value_t::number_integer: return a.get<int64_t>() == b.get<int64_t>();
        case Json::value_t::number_float: return a.get<double>() == b.get<double>();
        case Json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case Json::value_t::binary: return a == b;
        case Json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i)
                if (!json_equal(a[i], b[i])) return false;
            return true;
        }
        // Member order is ignored: each key of a is looked up in b, and equal sizes cover keys
        // present only in b.
        case Json::value_t::object: {
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !json_equal(it.value(), *other)) return false;
            }
            return true;
        }
    }
    return false;
}

}  // namespace dravlin::util

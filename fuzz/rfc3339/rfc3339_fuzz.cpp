// The RFC 3339 reader alone, with what must hold for every text it accepts: the fixed form
// (YYYY-MM-DD, T, hh:mm:ss, then a fraction and Z or an offset), a calendar date and a clock time
// that exist, and an instant that writes back to the same fields and reads back to itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dravlin/util/time.hpp"

using namespace dravlin;

namespace {

bool digits(std::string_view s, size_t at, size_t n) {
    for (size_t i = at; i < at + n; ++i)
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = util::parse_rfc3339(text);
    if (!parsed) return 0;

    // Only the fixed form is accepted.
    if (text.size() < 20 || !digits(text, 0, 4) || text[4] != '-' || !digits(text, 5, 2) || text[7] != '-' ||
        !digits(text, 8, 2) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(text, 11, 2) ||
        text[13] != ':' || !digits(text, 14, 2) || text[16] != ':' || !digits(text, 17, 2))
        __builtin_trap();
    const char last = text.back();
    const bool utc = last == 'Z' || last == 'z';
    if (!utc && (text.size() < 25 || text[text.size() - 3] != ':' || !digits(text, text.size() - 5, 2) ||
                 !digits(text, text.size() - 2, 2) ||
                 (text[text.size() - 6] != '+' && text[text.size() - 6] != '-')))
        __builtin_trap();

    // An offset is hours 00-23 and minutes 00-59, and moves the instant by exactly that much from
    // the same fields read as UTC.
    if (!utc) {
        const int hours = (text[text.size() - 5] - '0') * 10 + (text[text.size() - 4] - '0');
        const int minutes = (text[text.size() - 2] - '0') * 10 + (text[text.size() - 1] - '0');
        if (hours > 23 || minutes > 59) __builtin_trap();
        const std::string as_utc = std::string(text.substr(0, text.size() - 6)) + "Z";
        const auto local = util::parse_rfc3339(as_utc);
        const auto shift = std::chrono::minutes(hours * 60 + minutes);
        // The same fields as UTC may lie beyond the clock's range while the instant does not.
        if (local && *local - (text[text.size() - 6] == '-' ? -shift : shift) != *parsed) __builtin_trap();
    }

    // What it reads writes back as the same instant.
    if (util::parse_rfc3339(util::rfc3339(*parsed)) != parsed) __builtin_trap();
    if (util::parse_rfc3339(util::rfc3339_z(*parsed, 9)) != parsed) __builtin_trap();

    // A UTC time that is not a leap second names the very fields it was written with: a date or
    // time out of range would have moved on to another day, month or hour.
    if (utc && text.substr(17, 2) != "60") {
        std::string fields(text.substr(0, 19));
        fields[10] = 'T';
        if (util::rfc3339_z(*parsed, 0).substr(0, 19) != fields) __builtin_trap();
    }
    return 0;
}

/*
 * Keeps an access token with its optional refresh token and expiry, decides whether it has run
 * out, and converts it to and from a JSON object with the keys access_token, refresh_token and
 * expires_at_unix. to_json writes that object by hand, while parse_token_data reads it back key by
 * key.
 */
#include "dravlin/cloud/token_data.hpp"

#include "dravlin/util/json_fields.hpp"
#include "dravlin/util/json_writer.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::cloud {

// A system clock set before the epoch gives 0 rather than turning a negative count into a huge
// unsigned value.
uint64_t unix_now_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool TokenData::is_expired_at(SteadyTime steady_now, uint64_t unix_now) const {
    // A set steady deadline wins over the wall-clock expiry, so changing the system clock cannot
    // move it; expires_at_unix decides only when deadline is empty.
    if (deadline) return steady_now >= *deadline;
    return unix_now >= expires_at_unix;
}

bool TokenData::is_expired() const { return is_expired_at(std::chrono::steady_clock::now(), unix_now_secs()); }

util::Result<std::string, util::JsonError> TokenData::to_json() const {
    // Invalid UTF-8 is refused before anything is appended, so a caller never gets a half-written
    // object.
    if (!util::is_valid_utf8(access_token) || (refresh_token && !util::is_valid_utf8(*refresh_token)))
        return util::fail(util::JsonError("token text is not valid UTF-8"));
    std::string out = "{\"access_token\":";
    util::append_json_string(out, access_token);
    out += ",\"refresh_token\":";
    // A missing refresh token is written as JSON null, not left out.
    if (refresh_token)
        util::append_json_string(out, *refresh_token);
    else
        out += "null";
    out += ",\"expires_at_unix\":";
    out += std::to_string(expires_at_unix);
    out += '}';
    return out;
}

util::Result<TokenData, util::JsonError> parse_token_data(std::string_view text) {
    // An entry's position is the index the callback receives below, so these entries and the
    // switch cases must stay in the same order.
    static constexpr std::array<util::FieldSpec, 3> kFields{{
        {"access_token", true},
        {"refresh_token", false},
        {"expires_at_unix", false},
    }};
    return util::read_json_text<TokenData>(text, [](util::JsonTextReader& r) {
        TokenData out;
        util::read_fields(r, "struct TokenData", kFields, [&](size_t i) {
            switch (i) {
                case 0: out.access_token = r.read_string(); break;
                case 1: out.refresh_token = util::read_optional_string(r); break;
                case 2: out.expires_at_unix = util::read_u64(r); break;
            }
        });
        return out;
    });
}

}  // namespace dravlin::cloud

/*
 * Parses the JSON bodies of token-endpoint replies (a token, an error, a device authorization) and
 * the claims inside a JWT payload into their structs. Each parser lists its keys in a FieldSpec
 * table, and read_fields hands the callback the table position of each key it meets. The callback
 * switches on that position and reads the value with the matching reader. decode_jwt_claims cuts
 * the middle part out of a three-part token, base64url-decodes it without padding and passes it to
 * parse_jwt_claims, turning any failure into an empty result.
 */
#include "dravlin/cloud/token_messages.hpp"

#include "dravlin/util/base64.hpp"
#include "dravlin/util/json_fields.hpp"

namespace dravlin::cloud {

using util::FieldSpec;
using util::JsonTextReader;

util::Result<TokenResponse, util::JsonError> parse_token_response(std::string_view body) {
    // Table positions 0 to 3 are the switch cases below; reordering one without the other stores
    // values in the wrong fields.
    static constexpr std::array<FieldSpec, 4> kFields{{
        {"access_token", true},
        {"refresh_token", false},
        {"expires_in", true},
        {"token_type", false},
    }};
    return util::read_json_text<TokenResponse>(body, [](JsonTextReader& r) {
        TokenResponse out;
        util::read_fields(r, "struct TokenResponse", kFields, [&](size_t i) {
            switch (i) {
                case 0: out.access_token = r.read_string(); break;
                case 1: out.refresh_token = util::read_optional_string(r); break;
                case 2: out.expires_in = util::read_u64(r); break;
                case 3: out.token_type = util::read_optional_string(r); break;
            }
        });
        return out;
    });
}

util::Result<TokenErrorResponse, util::JsonError> parse_token_error_response(std::string_view body) {
    // With only two keys, an index test replaces the switch: any index other than 0 is treated as
    // error_description.
    static constexpr std::array<FieldSpec, 2> kFields{{{"error", true}, {"error_description", false}}};
    return util::read_json_text<TokenErrorResponse>(body, [](JsonTextReader& r) {
        TokenErrorResponse out;
        util::read_fields(r, "struct TokenErrorResponse", kFields, [&](size_t i) {
            if (i == 0)
                out.error = r.read_string();
            else
                out.error_description = util::read_optional_string(r);
        });
        return out;
    });
}

util::Result<DeviceAuthResponse, util::JsonError> parse_device_auth_response(std::string_view body) {
    static constexpr std::array<FieldSpec, 6> kFields{{
        {"device_code", true},
        {"user_code", true},
        {"verification_uri", true},
        {"verification_uri_complete", false},
        {"expires_in", true},
        {"interval", false},
    }};
    return util::read_json_text<DeviceAuthResponse>(body, [](JsonTextReader& r) {
        DeviceAuthResponse out;
        util::read_fields(r, "struct DeviceAuthResponse", kFields, [&](size_t i) {
            switch (i) {
                case 0: out.device_code = r.read_string(); break;
                case 1: out.user_code = r.read_string(); break;
                case 2: out.verification_uri = r.read_string(); break;
                case 3: out.verification_uri_complete = util::read_optional_string(r); break;
                case 4: out.expires_in = util::read_u64(r); break;
                // A default applies to a missing key only: null here is an error.
                case 5: out.interval = util::read_u64(r); break;
            }
        });
        return out;
    });
}

util::Result<JwtClaims, util::JsonError> parse_jwt_claims(std::string_view payload) {
    // Every entry carries false, so a claim whose key is absent keeps its default and a payload
    // with none of these keys still parses.
    static constexpr std::array<FieldSpec, 5> kFields{{
        {"sub", false},
        {"email", false},
        {"hospital_id", false},
        {"groups", false},
        {"exp", false},
    }};
    return util::read_json_text<JwtClaims>(payload, [](JsonTextReader& r) {
        JwtClaims out;
        util::read_fields(r, "struct JwtClaims", kFields, [&](size_t i) {
            switch (i) {
                case 0: out.sub = util::read_optional_string(r); break;
                case 1: out.email = util::read_optional_string(r); break;
                case 2: out.hospital_id = util::read_optional_string(r); break;
                case 3:
                    // A null groups value is consumed by take_null and leaves groups at its
                    // default; anything else is read as a list of strings.
                    if (!r.take_null()) out.groups = util::read_string_list(r);
                    break;
                case 4: out.exp = util::read_optional_u64(r); break;
            }
        });
        return out;
    });
}

std::optional<JwtClaims> decode_jwt_claims(std::string_view token) {
    // Exactly two dots are required: for "a.b.c", first_dot is 1 and second_dot is 3, so the
    // payload is the substring at 2 of length 3 - 1 - 1 = 1, "b"; a third dot rejects the token.
    size_t first_dot = token.find('.');
    if (first_dot == std::string_view::npos) return std::nullopt;
    size_t second_dot = token.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos) return std::nullopt;
    if (token.find('.', second_dot + 1) != std::string_view::npos) return std::nullopt;
    // Only the middle part is decoded; the parts before the first dot and after the second are not
    // looked at.
    auto payload = util::base64url_decode_unpadded(token.substr(first_dot + 1, second_dot - first_dot - 1));
    if (!payload) return std::nullopt;
    // A payload that decodes but is not the expected JSON also yields nullopt, so callers see
    // every failure the same way.
    auto claims = parse_jwt_claims(*payload);
    if (!claims) return std::nullopt;
    return std::move(claims).value();
}

}  // namespace dravlin::cloud

#pragma once
// The replies of the sign-on server's token and device-authorization endpoints, and the claims
// read out of an access token. Decoding is strict: one JSON object followed only by white space,
// listed keys at most once, unsigned integers only, and the absent/null rules of each field.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravlin/util/json.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::cloud {

struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    uint64_t expires_in = 0;
    std::optional<std::string> token_type;
};

struct TokenErrorResponse {
    std::string error;
    std::optional<std::string> error_description;
};

inline constexpr uint64_t kDefaultDevicePollInterval = 5;

struct DeviceAuthResponse {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::optional<std::string> verification_uri_complete;
    uint64_t expires_in = 0;
    // Taken as 5 only when the key is missing; null is an error.
    uint64_t interval = kDefaultDevicePollInterval;
};

struct JwtClaims {
    std::optional<std::string> sub;
    std::optional<std::string> email;
    std::optional<std::string> hospital_id;
    std::optional<std::vector<std::string>> groups;
    std::optional<uint64_t> exp;
};

util::Result<TokenResponse, util::JsonError> parse_token_response(std::string_view body);
util::Result<TokenErrorResponse, util::JsonError> parse_token_error_response(std::string_view body);
util::Result<DeviceAuthResponse, util::JsonError> parse_device_auth_response(std::string_view body);
util::Result<JwtClaims, util::JsonError> parse_jwt_claims(std::string_view payload);

// The claims of an access token "header.payload.signature": the payload must be unpadded
// base64url holding a claims object. Header and signature are not examined and `exp` is not
// checked: the claims only describe who is signed in. Every failure gives nothing.
std::optional<JwtClaims> decode_jwt_claims(std::string_view token);

}  // namespace dravlin::cloud

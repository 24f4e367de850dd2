#pragma once
// The held sign-in token and its persisted JSON record.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dravlin/util/json.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::cloud {

using SteadyTime = std::chrono::steady_clock::time_point;

// Whole seconds since 1970 by the system clock; 0 while the clock reads earlier than that.
uint64_t unix_now_secs();

struct TokenData {
    std::string access_token;
    std::optional<std::string> refresh_token;
    uint64_t expires_at_unix = 0;
    // The expiry as this process measures it: set on a token obtained from the token endpoint in
    // this run, never stored, absent on a token read back from the secure store.
    std::optional<SteadyTime> deadline;

    // With a deadline: now has reached it; without: the Unix time has reached expires_at_unix.
    bool is_expired() const;
    bool is_expired_at(SteadyTime steady_now, uint64_t unix_now) const;

    // {"access_token":"…","refresh_token":null,"expires_at_unix":N}, compact; the deadline is left
    // out. Fails only for text that is not valid UTF-8, which JSON cannot carry unchanged.
    util::Result<std::string, util::JsonError> to_json() const;
};

// The persisted record back into a token without deadline: `access_token` required,
// `refresh_token` absent or null for none, `expires_at_unix` absent for 0 (null is an error).
util::Result<TokenData, util::JsonError> parse_token_data(std::string_view text);

}  // namespace dravlin::cloud

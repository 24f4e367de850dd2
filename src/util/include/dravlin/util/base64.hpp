#pragma once
// Strict base64 (RFC 4648). Decoding accepts only the canonical form: no white space, no
// characters outside the alphabet, padding exactly as the variant requires and zero bits after
// the last full byte, so one byte string has exactly one accepted text.

#include <string>
#include <string_view>

#include "dravlin/util/result.hpp"

namespace dravlin::util {

// Standard alphabet (A-Z a-z 0-9 + /) with "=" padding.
std::string base64_encode(std::string_view bytes);
// Standard alphabet, canonical "=" padding required. The error is a short description.
Result<std::string, std::string> base64_decode(std::string_view text);
// URL-safe alphabet (A-Z a-z 0-9 - _) without padding; "=" is refused.
Result<std::string, std::string> base64url_decode_unpadded(std::string_view text);

}  // namespace dravlin::util

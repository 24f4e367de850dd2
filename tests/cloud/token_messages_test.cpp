/*
 * Tests the JSON parsers for token replies, token error replies and device authorization replies,
 * and the decoder of a JWT's claims. Each parser returns a Result whose error is shown with a line
 * and column, and the tests compare those texts exactly, so any change to wording or to where the
 * parser stops shows up here. The outcome helper turns a result into one string so a table of
 * cases can hold both successes and errors. The JWT tests build their tokens by hand through
 * b64url, so each case controls exactly which bytes the decoder sees.
 */
#include <gtest/gtest.h>

#include <string>

#include "dravlin/cloud/token_messages.hpp"
#include "dravlin/util/base64.hpp"

namespace dravlin::cloud {
namespace {

// Folds a parse result into "ok" or its error's display text, so a case table can compare every
// result with one plain string.
template <class T>
std::string outcome(const util::Result<T, util::JsonError>& r) {
    return r ? "ok" : r.error().display();
}

TEST(TokenResponse, FieldsAndTheirAbsentNullRules) {
    auto full =
        parse_token_response(R"({"access_token":"a","refresh_token":"r","expires_in":300,"token_type":"Bearer"})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->access_token, "a");
    EXPECT_EQ(full->refresh_token, "r");
    EXPECT_EQ(full->expires_in, 300u);
    EXPECT_EQ(full->token_type, "Bearer");

    // A refresh_token given as null and one left out both give an empty optional, and a token_type
    // that is left out stays empty.
    for (const char* body :
         {R"({"access_token":"a","expires_in":1,"refresh_token":null})", R"({"access_token":"a","expires_in":1})"}) {
        auto r = parse_token_response(body);
        ASSERT_TRUE(r) << body;
        EXPECT_FALSE(r->refresh_token) << body;
        EXPECT_FALSE(r->token_type) << body;
    }

    // Extra keys of any shape are skipped, also when repeated.
    auto extra = parse_token_response(
        R"({"scope":"openid","refresh_expires_in":1800,"id_token":"x.y.z","not-before-policy":0,)"
        R"("session_state":{"a":[1,{"b":null}]},"scope":"again","access_token":"a","expires_in":18446744073709551615})");
    // The largest u64 (18446744073709551615) is still accepted; one more is refused in the next
    // test.
    ASSERT_TRUE(extra) << extra.error().display();
    EXPECT_EQ(extra->expires_in, 18446744073709551615u);
}

// Each body breaks exactly one rule: a missing required field, a wrong type, a negative number, a
// fraction, an exponent form, a number past u64, a duplicate key, null for a required string,
// bytes after the object, a top level that is not an object, or no input at all.
TEST(TokenResponse, RejectsWhatTheStrictRulesRefuse) {
    struct Case {
        const char* body;
        const char* error;
    } cases[] = {
        {R"({"access_token":"a"})", "missing field `expires_in` at line 1 column 19"},
        {R"({"expires_in":1})", "missing field `access_token` at line 1 column 15"},
        {R"({"access_token":"a","expires_in":"3600"})",
         "invalid type: string \"3600\", expected u64 at line 1 column 39"},
        {R"({"access_token":"a","expires_in":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 35"},
        {R"({"access_token":"a","expires_in":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 36"},
        {R"({"access_token":"a","expires_in":1e3})",
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 36"},
        {R"({"access_token":"a","expires_in":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 53"},
        {R"({"access_token":"a","access_token":"b","expires_in":1})",
         "duplicate field `access_token` at line 1 column 35"},
        {R"({"access_token":null,"expires_in":1})", "invalid type: null, expected a string at line 1 column 20"},
        {R"({"access_token":"a","expires_in":1} {})", "trailing characters at line 1 column 37"},
        {R"({"access_token":"a","expires_in":1}x)", "trailing characters at line 1 column 36"},
        {R"(["a",1])", "invalid type: sequence, expected struct TokenResponse at line 1 column 0"},
        {R"("a")", "invalid type: string \"a\", expected struct TokenResponse at line 1 column 3"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    // Errors are matched by their full text, so the column each one names is part of what is
    // checked.
    for (const auto& c : cases) EXPECT_EQ(outcome(parse_token_response(c.body)), c.error) << c.body;
    // Whitespace around the object, including CR LF and a tab, is not counted as trailing
    // characters.
    EXPECT_TRUE(parse_token_response(" {\"access_token\":\"a\",\"expires_in\":1}\r\n\t "));
}

TEST(TokenErrorResponse, ErrorRequiredDescriptionOptional) {
    // A null error_description counts as absent, and the unknown "extra" key is skipped whatever
    // its shape.
    auto r = parse_token_error_response(R"({"error":"slow_down","error_description":null,"extra":[1]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, "slow_down");
    EXPECT_FALSE(r->error_description);
    EXPECT_EQ(outcome(parse_token_error_response(R"({"error_description":"x"})")),
              "missing field `error` at line 1 column 24");
    // A bare number at the top level is refused because it is not an object.
    EXPECT_EQ(outcome(parse_token_error_response("42")),
              "invalid type: integer `42`, expected struct TokenErrorResponse at line 1 column 2");
}

// interval falls back to 5 only when the key is missing. An explicit 0 is kept as it is, and null
// is a type error rather than a reason to use the default.
TEST(DeviceAuthResponse, IntervalDefaultsOnlyWhenMissing) {
    const std::string head =
        R"({"device_code":"d","user_code":"U-1","verification_uri":"https://sso/device","expires_in":600)";
    auto missing = parse_device_auth_response(head + "}");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->interval, 5u);
    EXPECT_FALSE(missing->verification_uri_complete);

    auto zero =
        parse_device_auth_response(head + R"(,"interval":0,"verification_uri_complete":"https://sso/device?c=U-1"})");
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->interval, 0u);
    EXPECT_EQ(zero->verification_uri_complete, "https://sso/device?c=U-1");

    EXPECT_EQ(outcome(parse_device_auth_response(head + R"(,"interval":null})")),
              "invalid type: null, expected u64 at line 1 column 109");
    EXPECT_EQ(outcome(parse_device_auth_response(R"({"device_code":"d","verification_uri":"v","expires_in":1})")),
              "missing field `user_code` at line 1 column 56");
}

// Turns standard base64 into the unpadded URL-safe form that a token carries: '+' becomes '-', '/'
// becomes '_', and trailing '=' is dropped. The 11 bytes of {"sub":"u"} encode to 16 characters
// ending in one '=', which leaves 15.
std::string b64url(std::string_view bytes) {
    std::string s = util::base64_encode(bytes);
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

TEST(JwtClaims, DecodesThePayloadPieceOnly) {
    const std::string payload = R"({"iss":"https://sso/realms/r","sub":"u-1","email":"ana@h.pt","hospital_id":"h7",)"
                                R"("groups":["physics","ro"],"exp":1700000000,"aud":["a","b"]})";
    // The header piece is not valid base64 JSON, and decoding still succeeds. This shows that only
    // the middle piece is decoded and the signature is not checked; unlisted claims such as iss
    // and aud are ignored even when aud is an array.
    auto claims = decode_jwt_claims("not json." + b64url(payload) + ".sig");
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->sub, "u-1");
    EXPECT_EQ(claims->email, "ana@h.pt");
    EXPECT_EQ(claims->hospital_id, "h7");
    EXPECT_EQ(claims->groups, (std::vector<std::string>{"physics", "ro"}));
    EXPECT_EQ(claims->exp, 1700000000u);

    // An empty signature piece still gives the claims; a payload without any listed claim gives
    // claims with every field absent.
    auto bare = decode_jwt_claims("h." + b64url(R"({"iat":1})") + ".");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->sub || bare->email || bare->hospital_id || bare->groups || bare->exp);
}

TEST(JwtClaims, EveryFailureGivesNothing) {
    const std::string good = b64url(R"({"sub":"u"})");
    // Eleven bytes: the standard form ends in "=", which a token must not carry.
    const std::string padded = util::base64_encode(R"({"sub":"u"})");
    // This guards the padding case: without a trailing '=' here, that case would test nothing.
    ASSERT_EQ(padded.back(), '=');
    struct Case {
        std::string token;
        const char* why;
    } cases[] = {
        {"", "empty"},
        {"h." + good, "two pieces"},
        {"h." + good + ".s.x", "four pieces"},
        {"h." + padded + ".s", "padding"},
        {"h." + good + "!.s", "symbol outside the alphabet"},
        {"h." + b64url(R"({"hospital_id":7})") + ".s", "numeric hospital_id"},
        {"h." + b64url(R"({"groups":["a",1]})") + ".s", "number among the groups"},
        {"h." + b64url(R"({"exp":1.5})") + ".s", "fractional exp"},
        {"h." + b64url(R"({"sub":"a","sub":"b"})") + ".s", "duplicate claim"},
        {"h." + b64url("[]") + ".s", "not an object"},
    };
    // Malformed pieces, bad base64, claims of the wrong type, duplicate claims and a payload that
    // is not an object all give an empty result with no error detail.
    for (const auto& c : cases) EXPECT_FALSE(decode_jwt_claims(c.token)) << c.why;
}

}  // namespace
}  // namespace dravlin::cloud

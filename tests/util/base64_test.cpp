/*
 * Checks the Base64 codecs against fixed texts: the standard form round-trips data of every tail
 * length and accepts only canonical padded text, while the URL-safe unpadded form refuses padding
 * and standard symbols; each failure names its reason and offset.
 */
#include <gtest/gtest.h>

#include <string>

#include "dravlin/util/base64.hpp"

namespace dravlin::util {
namespace {

// Folds a result into one string ("ok:" plus the data, or "err:" plus the reason), so a single
// EXPECT_EQ compares the outcome and its payload together.
std::string decoded(Result<std::string, std::string> r) { return r ? "ok:" + *r : "err:" + r.error(); }

TEST(Base64, StandardRoundTripsEveryTailLength) {
    // The length is given because the data opens with a NUL byte; the loop then takes prefixes of
    // 0 to 12 bytes, so every tail of 0, 1 or 2 leftover bytes is encoded and padded to a multiple
    // of 4.
    const std::string bytes("\x00\xff\x10 hello \xfb\xef\xbe", 12);
    for (size_t n = 0; n <= bytes.size(); ++n) {
        std::string part = bytes.substr(0, n);
        std::string text = base64_encode(part);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(decoded(base64_decode(text)), "ok:" + part) << n;
    }
    // These two outputs reach '+' and '/', the symbols in which the standard alphabet differs from
    // the URL-safe one.
    EXPECT_EQ(base64_encode("\xfb\xef\xbe"), "++++");
    EXPECT_EQ(base64_encode("\xff\xff"), "//8=");
}

TEST(Base64, StandardDecodingAcceptsOnlyTheCanonicalForm) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", "ok:"},
        {"QQ==", "ok:A"},
        {"QUI=", "ok:AB"},
        {"QUJD", "ok:ABC"},
        {"QQ", "err:invalid length"},           // padding missing
        {"QQ=", "err:invalid length"},
        {"QQ===", "err:invalid length"},        // surplus padding
        {"Q===", "err:invalid symbol at offset 1"},
        {"QQ=A", "err:invalid symbol at offset 2"},
        {"QR==", "err:invalid last symbol at offset 1"},  // non-zero trailing bits
        {"QUJ=", "err:invalid last symbol at offset 2"},
        {"QU-D", "err:invalid symbol at offset 2"},      // URL-safe symbol
        {" QQ=", "err:invalid symbol at offset 0"},
        {"QQ==\n", "err:invalid length"},
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(base64_decode(c.text)), c.expected) << c.text;
}

TEST(Base64, UrlSafeUnpaddedRefusesPaddingAndStandardSymbols) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", "ok:"},
        {"QQ", "ok:A"},
        {"QUI", "ok:AB"},
        {"-_-_", "ok:\xfb\xff\xbf"},
        {"QQ==", "err:invalid symbol at offset 2"},
        {"Q", "err:invalid length"},
        {"QUJDR", "err:invalid length"},
        {"QR", "err:invalid last symbol at offset 1"},
        {"++++", "err:invalid symbol at offset 0"},
        {"QU/D", "err:invalid symbol at offset 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(base64url_decode_unpadded(c.text)), c.expected) << c.text;
}

}  // namespace
}  // namespace dravlin::util

#include <gtest/gtest.h>

#include "dravlin/util/text.hpp"

using namespace dravlin::util;

TEST(TextTest, TrimUsesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  CT  ", "CT"},
        {"\t\n\v\f\r CT\r\n", "CT"},
        {"\xC2\xA0" "CT" "\xE3\x80\x80", "CT"},  // NBSP and ideographic space
        {"\xE2\x80\x8A" "a b" "\xE2\x80\xAF", "a b"},  // hair space, narrow NBSP
        {std::string("\0CT\0", 4), std::string("\0CT\0", 4)},  // NUL is not white space
        {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero width space is not White_Space
        {"", ""},
        {"   ", ""},
        {"\xFF x \xFF", "\xFF x \xFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_ws(c.in), c.out) << debug_str(c.in);
}

TEST(TextTest, AlphanumericInTheUnicodeSense) {
    // Alphabetic property or a number category (Nd, Nl, No); marks, punctuation and symbols are not.
    for (char32_t cp : {U'a', U'Z', U'0', U'9', U'\u00E9', U'\u00D1', U'\u00B2', U'\u216B', U'\u0663', U'\u4E2D',
                        U'\u00BD', U'\u0345'})
        EXPECT_TRUE(is_unicode_alphanumeric(cp)) << static_cast<uint32_t>(cp);
    for (char32_t cp : {U'-', U'_', U'.', U' ', U'^', U'/', U'\0', U'\u00A0', U'\u2014', U'\u0301', U'\u20AC', U'\U0001F600'})
        EXPECT_FALSE(is_unicode_alphanumeric(cp)) << static_cast<uint32_t>(cp);
}

TEST(TextTest, UnicodeLowerCase) {
    EXPECT_EQ(to_lower_unicode("THUMBS.DB"), "thumbs.db");
    EXPECT_EQ(to_lower_unicode("LOC\u212A"), "lock");             // KELVIN SIGN
    EXPECT_EQ(to_lower_unicode("\u00C9TUDE"), "\u00E9tude");     // É
    EXPECT_EQ(to_lower_unicode("\u0130NI"), "i\u0307ni");        // full mapping, not the Turkish one
    EXPECT_EQ(to_lower_unicode(""), "");
}

TEST(TextTest, Utf8ValidationAndLossyDecoding) {
    EXPECT_TRUE(is_valid_utf8("Jos\xC3\xA9"));
    EXPECT_FALSE(is_valid_utf8("Jos\xE9"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_EQ(utf8_lossy("Jos\xE9"), "Jos\xEF\xBF\xBD");
    // A truncated multi-byte sequence is one replacement, the next byte stands on its own.
    EXPECT_EQ(utf8_lossy("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextTest, UidFilteringAndChecking) {
    EXPECT_EQ(sanitize_uid("1.2.840/../x\n3"), "1.2.840..3");
    EXPECT_TRUE(is_dicom_uid("1.2.840.10008.1.2"));
    EXPECT_FALSE(is_dicom_uid(""));
    EXPECT_FALSE(is_dicom_uid("1.2/3"));
    EXPECT_FALSE(is_dicom_uid("1.2\n3"));
    EXPECT_TRUE(is_dicom_uid(std::string(64, '1')));
    EXPECT_FALSE(is_dicom_uid(std::string(65, '1')));
    // Digits and full stops alone still spell "..": every component must be non-empty.
    for (const char* empty_component : {".", "..", ".1.2", "1.2.", "1..2", "1.2/../3"})
        EXPECT_FALSE(is_dicom_uid(empty_component)) << empty_component;
    // One '_' per character, multi-byte or invalid alike.
    EXPECT_EQ(sanitize_ascii_component("1.2/../Zç-\xff"), "1.2_.._Z___");
}

TEST(TextTest, DebugForms) {
    EXPECT_EQ(debug_str("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
    EXPECT_EQ(debug_opt(std::optional<std::string>("CT")), "Some(\"CT\")");
    EXPECT_EQ(debug_opt(std::nullopt), "None");
    EXPECT_EQ(debug_opt_num(std::optional<int>(32)), "Some(32)");
    EXPECT_EQ(debug_list({"a", "b"}), "[\"a\", \"b\"]");
    EXPECT_EQ(debug_list({}), "[]");
}

TEST(TextTest, JoinPutsTheSeparatorOnlyBetweenParts) {
    EXPECT_EQ(join({}, "; "), "");
    EXPECT_EQ(join({"a"}, "; "), "a");
    EXPECT_EQ(join({"a", "", "b"}, " | "), "a |  | b");
}

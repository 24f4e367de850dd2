/*
 * Checks the JSON reader, writer and helpers by comparing their output with literal text.
 * parse_json must report each syntax error with an exact message and line/column, tell number
 * kinds apart, decode escapes, merge repeated keys and stop at a depth limit. The streaming
 * JsonTextReader must skip values of any depth. describe_json, format_json_float and the pretty
 * and compact writers must produce fixed wording and layout, and json_equal must compare by value.
 * Any change of wording or layout in these functions therefore shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "dravlin/util/json.hpp"
#include "dravlin/util/json_reader.hpp"
#include "dravlin/util/json_writer.hpp"

namespace dravlin::util {
namespace {

// Collapses a parse result into one string, "ok" on success or otherwise the error's message with
// its position, so each case compares a single value.
std::string err(std::string_view text) {
    auto r = parse_json(text);
    if (r) return "ok";
    return r.error().display();
}

TEST(JsonReader, SyntaxErrorsCarryMessageAndPosition) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n  ", "EOF while parsing a value at line 2 column 2"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"?", "expected value at line 1 column 1"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
    };
    // The input is appended to the failure message to show which case broke.
    for (const auto& c : cases) EXPECT_EQ(err(c.text), c.expected) << c.text;
}

TEST(JsonReader, InvalidUtf8InsideAStringIsRefused) {
    // A byte that is not UTF-8 inside a string is refused as a bad code point at its column; at
    // the top level, the same kind of byte is simply not the start of a value.
    EXPECT_EQ(err("\"ab\xff\""), "invalid unicode code point at line 1 column 4");
    EXPECT_EQ(err("\xc3"), "expected value at line 1 column 1");
}

TEST(JsonReader, NumberKinds) {
    // These are the edges of each kind. 0 and the largest uint64 are unsigned, and negatives
    // within int64 are signed. One past either bound becomes a float, and any fraction, exponent
    // or -0 is a float as well.
    auto v = parse_json("[0, 18446744073709551615, -1, -9223372036854775808, 18446744073709551616, "
                        "-9223372036854775809, 1.5, 1e2, -0]");
    ASSERT_TRUE(v) << v.error().display();
    const Json& a = *v;
    EXPECT_TRUE(a[0].is_number_unsigned());
    EXPECT_EQ(a[1].get<uint64_t>(), UINT64_MAX);
    EXPECT_TRUE(a[1].is_number_unsigned());
    EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
    EXPECT_EQ(a[3].get<int64_t>(), INT64_MIN);
    EXPECT_TRUE(a[4].is_number_float());
    EXPECT_DOUBLE_EQ(a[4].get<double>(), 18446744073709551616.0);
    EXPECT_TRUE(a[5].is_number_float());
    EXPECT_TRUE(a[6].is_number_float());
    EXPECT_TRUE(a[7].is_number_float());
    EXPECT_TRUE(a[8].is_number_float());
    // -0 is kept as a float so that its sign survives; it is described as -0.0.
    EXPECT_EQ(describe_json(a[8]), "floating point `-0.0`");
}

TEST(JsonReader, StringsDecodeEscapesAndSurrogatePairs) {
    auto v = parse_json(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\ud83d\ude00", "S\u00e3o Paulo"])");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)[0].get<std::string>(), "a\"b\\c/d\b\f\n\r\t");
    EXPECT_EQ((*v)[1].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ((*v)[2].get<std::string>(), "S\xc3\xa3o Paulo");
}

TEST(JsonReader, RepeatedKeyKeepsLaterValueAtFirstPosition) {
    // A repeated key replaces the earlier value but keeps the place where the key first appeared,
    // as the key order of the compact output shows.
    auto v = parse_json(R"({"a": 1, "b": 2, "a": {"x": [3]}})");
    ASSERT_TRUE(v);
    EXPECT_EQ(write_json_compact(*v), R"({"a":{"x":[3]},"b":2})");

    // The same rule in an object large enough to be looked up by hash, for a key repeated before
    // and after the switch.
    std::string text = "{";
    std::string want = "{";
    // text holds keys k0 to k39 in order, with k3 repeated after k10 and k30 repeated at the end.
    // want lists each key once, in first-seen order, with those later values.
    for (int i = 0; i < 40; ++i) {
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        want += "\"k" + std::to_string(i) + "\":" + (i == 3 ? "\"late\"" : i == 30 ? "\"later\"" : std::to_string(i)) + ",";
        if (i == 10) text += "\"k3\":\"late\",";
    }
    text += "\"k30\":\"later\"}";
    // Replaces the comma left after the last key by the loop with the closing brace.
    want.back() = '}';
    auto big = parse_json(text);
    ASSERT_TRUE(big);
    EXPECT_EQ(write_json_compact(*big), want);
}

// Wraps inner in depth opening and closing brackets; for example, nested(2) gives "[[]]".
std::string nested(int depth, std::string_view inner = "") {
    return std::string(static_cast<size_t>(depth), '[') + std::string(inner) + std::string(static_cast<size_t>(depth), ']');
}

TEST(JsonReader, RecursionLimitAt128OpenContainers) {
    // 127 open lists parse, and the 128th opening bracket fails at column 128, where it was read.
    // In the object case, {"a": takes 5 columns, so the 128th container opens at column 132.
    EXPECT_TRUE(parse_json(nested(127)));
    auto r = parse_json(nested(128));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(err("{\"a\":" + nested(127) + "}"), "recursion limit exceeded at line 1 column 132");
}

TEST(JsonTextReader, SkipValueHasNoDepthLimit) {
    // The nesting here is over a hundred thousand containers deep, far past the depth parse_json
    // accepts.
    std::string deep = "[" + std::string(100000, '[') + "{\"k\": [1, \"x\", null]}" + std::string(100000, ']') + ", 5]";
    JsonTextReader r(deep);
    // The caller drives the reader step by step. peek_ws looks past whitespace at the next
    // character and eat consumes it. next_element, sharing the first flag across calls, returns
    // true while another element follows.
    ASSERT_EQ(r.peek_ws(), '[');
    r.eat();
    bool first = true;
    ASSERT_TRUE(r.next_element(first));
    r.skip_value();
    ASSERT_TRUE(r.next_element(first));
    // The element after the skipped one is read as a number, and its u field holds the unsigned
    // value 5.
    auto n = r.parse_number(true);
    EXPECT_EQ(n.u, 5u);
    // next_element returns false at the closing bracket; the caller then eats that bracket before
    // end() confirms nothing follows.
    EXPECT_FALSE(r.next_element(first));
    r.eat();
    EXPECT_NO_THROW(r.end());
}

TEST(JsonTextReader, SkipValueReportsSyntaxErrors) {
    // skip_value reports errors by throwing a JsonException that uses the same message and
    // position format as parse_json.
    for (auto [text, expected] : std::initializer_list<std::pair<const char*, const char*>>{
             {"[1,]", "trailing comma at line 1 column 4"},
             {"{\"a\" 1}", "expected `:` at line 1 column 6"},
             {"[[1 2]]", "expected `,` or `]` at line 1 column 5"},
             {"[[[", "EOF while parsing a list at line 1 column 3"},
             {"{\"a\":1,\"b\"}", "expected `:` at line 1 column 11"},
         }) {
        JsonTextReader r(text);
        try {
            r.skip_value();
            // This is reached only if skip_value did not throw.
            ADD_FAILURE() << text;
        } catch (const JsonException& e) {
            EXPECT_EQ(e.error().display(), expected) << text;
        }
    }
}

// Scalars are described by a type word plus their value in backticks, strings are shown quoted
// with escapes, and containers only by their kind.
TEST(JsonDescribe, ValueDescriptions) {
    EXPECT_EQ(describe_json(Json(nullptr)), "null");
    EXPECT_EQ(describe_json(Json(true)), "boolean `true`");
    EXPECT_EQ(describe_json(Json(uint64_t{70000})), "integer `70000`");
    EXPECT_EQ(describe_json(Json(int64_t{-1})), "integer `-1`");
    EXPECT_EQ(describe_json(Json(60.0)), "floating point `60.0`");
    EXPECT_EQ(describe_json(Json("a\"b\\c\n")), "string \"a\\\"b\\\\c\\n\"");
    EXPECT_EQ(describe_json(Json::array()), "sequence");
    EXPECT_EQ(describe_json(Json::object()), "map");
}

// Integral values up to 1e15 keep a ".0" suffix. 1e16, 1.5e300 and 1e-7 switch to exponent form
// with no "+" sign or padding. The last case shows the shortest digits that read back as the same
// double.
TEST(JsonDescribe, FloatsInShortestRoundTripForm) {
    EXPECT_EQ(format_json_float(104.0), "104.0");
    EXPECT_EQ(format_json_float(0.5), "0.5");
    EXPECT_EQ(format_json_float(1e3), "1000.0");
    EXPECT_EQ(format_json_float(1e15), "1000000000000000.0");
    EXPECT_EQ(format_json_float(1e16), "1e16");
    EXPECT_EQ(format_json_float(1.5e300), "1.5e300");
    EXPECT_EQ(format_json_float(0.0001), "0.0001");
    EXPECT_EQ(format_json_float(1e-7), "1e-7");
    EXPECT_EQ(format_json_float(-2.25), "-2.25");
    EXPECT_EQ(format_json_float(0.1 + 0.2), "0.30000000000000004");
}

// The count of choices is passed explicitly. With three choices they are listed after "one of";
// with two they are joined by "or".
TEST(JsonMessages, UnknownVariantLists) {
    std::string_view three[] = {"tps_only", "folder_only", "both"};
    std::string_view two[] = {"elekta_dicom_service", "elekta_indexed_folder"};
    EXPECT_EQ(unknown_variant_message("x", three, 3),
              "unknown variant `x`, expected one of `tps_only`, `folder_only`, `both`");
    EXPECT_EQ(unknown_variant_message("x", two, 2),
              "unknown variant `x`, expected `elekta_dicom_service` or `elekta_indexed_folder`");
}

TEST(JsonWriter, PrettyLayoutAndEscapes) {
    Json v = Json::object();
    v["s"] = "q\"b\\t\tn\nu\x1f/S\xc3\xa3o\x7f";
    v["empty_list"] = Json::array();
    v["empty_obj"] = Json::object();
    v["list"] = Json::array({1, Json::object({{"k", nullptr}})});
    v["f"] = 2.0;
    v["neg"] = -3;
    // The pretty form indents two spaces per level and puts ": " after keys. It writes empty
    // containers as [] and {} on one line and keeps members in insertion order.
    EXPECT_EQ(write_json_pretty(v),
              "{\n"
              "  \"s\": \"q\\\"b\\\\t\\tn\\nu\\u001f/S\xc3\xa3o\x7f\",\n"
              "  \"empty_list\": [],\n"
              "  \"empty_obj\": {},\n"
              "  \"list\": [\n"
              "    1,\n"
              "    {\n"
              "      \"k\": null\n"
              "    }\n"
              "  ],\n"
              "  \"f\": 2.0,\n"
              "  \"neg\": -3\n"
              "}");
    EXPECT_EQ(write_json_compact(v),
              "{\"s\":\"q\\\"b\\\\t\\tn\\nu\\u001f/S\xc3\xa3o\x7f\",\"empty_list\":[],\"empty_obj\":{},"
              "\"list\":[1,{\"k\":null}],\"f\":2.0,\"neg\":-3}");
}

TEST(JsonWriter, InvalidUtf8IsReplacedNotThrown) {
    // A byte that starts no valid UTF-8 sequence is replaced by the replacement character's bytes
    // instead of causing an error.
    EXPECT_EQ(write_json_compact(Json("Jos\xe9")), "\"Jos\xef\xbf\xbd\"");
}

TEST(JsonWriter, ReadBackGivesSameText) {
    const char* text = R"({"a":[1,-2,3.25,true,false,null,"x\u0001"],"b":{"c":{}}})";
    auto v = parse_json(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(write_json_compact(*v), text);
    auto again = parse_json(write_json_pretty(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(write_json_compact(*again), text);
}

TEST(JsonEqual, IgnoresMemberOrderButNotNumberKind) {
    auto a = parse_json(R"({"x":1,"y":[1,{"p":null,"q":"s"}]})");
    auto b = parse_json(R"({"y":[1,{"q":"s","p":null}],"x":1})");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(json_equal(*a, *b));
    // Numbers are equal only when their kinds match too, so unsigned 1 differs from float 1.0 and
    // from signed 1. Lists compare in order, and objects by their set of members.
    EXPECT_FALSE(json_equal(Json(uint64_t{1}), Json(1.0)));
    EXPECT_FALSE(json_equal(Json(uint64_t{1}), Json(int64_t{1})));
    EXPECT_FALSE(json_equal(*parse_json("[1,2]"), *parse_json("[2,1]")));
    EXPECT_FALSE(json_equal(*parse_json(R"({"a":1})"), *parse_json(R"({"a":1,"b":2})")));
    EXPECT_FALSE(json_equal(*parse_json(R"({"a":1,"b":2})"), *parse_json(R"({"a":1,"c":2})")));
}

}  // namespace
}  // namespace dravlin::util

// File names of delivered RTSTRUCTs: the character filters, the naming template and the path
// checks that keep a rendered name inside its folder.

#include "dravlin/delivery/naming.hpp"
#include "dravlin/delivery/settings.hpp"

#include <gtest/gtest.h>

#include "folder_write.hpp"

namespace dravlin::delivery {
namespace {

struct Mapping {
    std::string in;
    std::string out;
};

// Each row is an input and what sanitize_name_component makes of it. Letters, Unicode digits and
// numerals, "-", "." and "_" stay. Every other character becomes one "_", including an invalid
// byte. A result that is empty or made only of dots becomes a single "_", so "..." gives "_", not
// "___".
TEST(NameFilters, MapEachCharacterAsTheirClassSays) {
    for (const auto& [in, out] : std::vector<Mapping>{
             {"Doe^John Q", "Doe_John_Q"},
             {"José Ñandú", "José_Ñandú"},
             {"a-b.c_d", "a-b.c_d"},
             {"x²Ⅻ", "x²Ⅻ"},              // digits and numerals in the Unicode sense stay
             {"../etc/passwd", ".._etc_passwd"},  // separators never survive
             {"a\\b", "a_b"},
             {std::string("a\0b\n", 4), "a_b_"},
             {"\xff" "a", "_a"},  // an invalid byte is one character that is not kept
             {"...", "_"},
             {".", "_"},
             {"", "_"},
         }) {
        // Streaming the input into the assertion names the failing row.
        EXPECT_EQ(sanitize_name_component(in), out) << in;
    }
    // sanitize_unicode_component leaves "" and ".." as they are, so the empty-or-dots fallback
    // belongs to sanitize_name_component alone.
    EXPECT_EQ(sanitize_unicode_component(""), "");
    EXPECT_EQ(sanitize_unicode_component(".."), "..");
    // The ASCII filter also turns "-" into "_" and takes the two-byte "ä" as one character, giving
    // one "_": "1.2-3_ä" becomes "1.2_3__".
    EXPECT_EQ(sanitize_ascii_component("1.2-3_ä"), "1.2_3__");
    // UID characters are digits and dots only; everything else is dropped, not replaced.
    EXPECT_EQ(keep_uid_chars("1.2.3a-4"), "1.2.34");
    // The date filter keeps digits only, so separators and the path text vanish: "2024-01-31/../x"
    // becomes "20240131".
    EXPECT_EQ(keep_date_digits("2024-01-31/../x"), "20240131");
    // uid_file_component drops like keep_uid_chars, so "/" disappears and "1.2/../3" becomes
    // "1.2..3".
    EXPECT_EQ(uid_file_component("1.2/../3"), "1.2..3");
    EXPECT_EQ(cached_rtstruct_file_name("1.2.3"), "rtstruct_1.2.3.dcm");
    // The cache name replaces instead of dropping. Each "/" and the "ç" become "_" while the dots
    // stay, unlike the UID filter two lines up.
    EXPECT_EQ(cached_rtstruct_file_name("1.2/../ç"), "rtstruct_1.2_..__.dcm");
}

// Builds a series record with only the four fields the naming template reads. A nullopt field
// exercises that placeholder's fallback.
database::SeriesRecord series_with(std::optional<std::string> name, std::optional<std::string> id,
                                   std::optional<std::string> date, std::string uid) {
    database::SeriesRecord s;
    s.patient_name = std::move(name);
    s.patient_id = std::move(id);
    s.study_date = std::move(date);
    s.series_uid = std::move(uid);
    return s;
}

TEST(NamingTemplate, RendersEveryPlaceholderWithFilteredValues) {
    // 2024-01-31 23:59:59 UTC
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1706745599));
    struct Case {
        const char* what;
        std::string naming_template;
        database::SeriesRecord series;
        std::string out;
    };
    // Under the default template this record renders name, date and UID in that order. Without
    // them the name falls back to "UNKNOWN" and the date to "00000000".
    const auto plain = series_with("Doe^John Q", "PAT 1", "20240131", "1.2.3");
    // The cases also show three rules. Unknown placeholders and an unclosed brace are copied
    // verbatim. A value holding "{series_uid}" is not expanded again. The hostile UID keeps only
    // "1.2" and its four dots, giving "1.2....." before ".dcm".
    for (const auto& c : std::vector<Case>{
             {"default template", std::string(kDefaultNamingTemplate), plain, "RS_Doe_John_Q_20240131_1.2.3.dcm"},
             {"nothing known", std::string(kDefaultNamingTemplate), series_with(std::nullopt, std::nullopt,
                                                                                std::nullopt, "1.2.3"),
              "RS_UNKNOWN_00000000_1.2.3.dcm"},
             {"subfolders and every occurrence", "{patient_id}/{series_uid}/{series_uid}_{timestamp}.dcm", plain,
              "PAT_1/1.2.3/1.2.3_20240131_235959.dcm"},
             {"text outside placeholders", "x{unknown}{patient_id", plain, "x{unknown}{patient_id"},
             // Values from the network cannot add separators, "..", braces or control characters.
             {"hostile study date", "{study_date}_{series_uid}.dcm",
              series_with("A", "B", "../../{series_uid}/\x01", "1.2"), "00000000_1.2.dcm"},
             // A date with no digit left is taken as absent: never a hidden ".dcm".
             {"empty study date", "{series_uid}/{study_date}.dcm", series_with("A", "B", "", "1.2"),
              "1.2/00000000.dcm"},
             {"study date without digits", "{series_uid}/{study_date}.dcm", series_with("A", "B", "--", "1.2"),
              "1.2/00000000.dcm"},
             {"study date with some digits", "{study_date}.dcm", series_with("A", "B", "2024-01", "1.2"),
              "202401.dcm"},
             {"hostile series UID", "{patient_id}/{series_uid}.dcm",
              series_with("A", "B", "2024", "1.2/../../etc\npasswd\x7f"), "B/1.2.....dcm"},
             {"name of dots", "{patient_name}/{patient_id}.dcm", series_with("..", "", "1", "1"), "_/_.dcm"},
         }) {
        EXPECT_EQ(render_naming_template(c.naming_template, c.series, at), c.out) << c.what;
        // Every rendered name here, hostile values included, must also pass the path check.
        EXPECT_TRUE(is_safe_relative_path(c.out)) << c.what;
    }
}

// Whatever the values, a rendered name names a visible file: a value that filters to nothing
// takes its placeholder's fallback, and no component starts with a dot.
TEST(NamingTemplate, NoValueRendersAHiddenOrEmptyName) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1706745599));
    struct Case {
        const char* what;
        std::string naming_template;
        database::SeriesRecord series;
        std::string out;
    };
    // Traces: "abc" keeps no UID character and "x..y" keeps only "..", so both take "UNKNOWN".
    // "x.5" keeps ".5", which opens with a dot and so gets a "_" prefix. An empty id becomes "_".
    for (const auto& c : std::vector<Case>{
             {"UID without digit or dot", "{series_uid}.dcm", series_with("A", "B", "1", "abc"), "UNKNOWN.dcm"},
             {"UID of dots only", "{patient_id}/{series_uid}", series_with("A", "B", "1", "x..y"), "B/UNKNOWN"},
             {"empty UID", "RS_{series_uid}.dcm", series_with("A", "B", "1", ""), "RS_UNKNOWN.dcm"},
             {"UID opening the name with a dot", "{series_uid}.dcm", series_with("A", "B", "1", "x.5"), "_.5.dcm"},
             {"UID opening a subfolder's name", "{patient_id}/{series_uid}.dcm", series_with("A", "B", "1", ".1.2"),
              "B/_.1.2.dcm"},
             {"date without digits", "{study_date}.dcm", series_with("A", "B", "--", "1.2"), "00000000.dcm"},
             {"name opening with a dot", "{patient_name}/{patient_id}.dcm", series_with(".A", ".B", "1", "1"),
              "_.A/_.B.dcm"},
             {"empty id", "{patient_id}.dcm", series_with("A", "", "1", "1"), "_.dcm"},
             // The template's own text obeys the same rule; "." and ".." are the path check's.
             {"template opening with a dot", ".{series_uid}", series_with("A", "B", "1", "1.2"), "_.1.2"},
             {"dot folder in the template", "./{series_uid}.dcm", series_with("A", "B", "1", "1.2"), "./1.2.dcm"},
             {"parent in the template", "../{series_uid}.dcm", series_with("A", "B", "1", "1.2"), "../1.2.dcm"},
         }) {
        const std::string name = render_naming_template(c.naming_template, c.series, at);
        EXPECT_EQ(name, c.out) << c.what;
        // Only the last component is checked. For "./1.2.dcm" and "../1.2.dcm" that is "1.2.dcm";
        // the leading "." and ".." are left to is_safe_relative_path.
        EXPECT_NE(flatten_name(name).front(), '.') << c.what;
    }
}

TEST(NamingTemplate, SafeRelativePathsAndFlattening) {
    struct Case {
        std::string name;
        bool safe;
    };
    // Only "/" separates components. A component that is exactly ".." is refused, while "." and
    // names merely containing dots are allowed. Absolute, empty, NUL, newline and DEL inputs are
    // refused.
    for (const auto& [name, safe] : std::vector<Case>{
             {"RS_a.dcm", true},
             {"a/./b.dcm", true},
             {"..x/y..", true},
             {"a\\..\\b", true},  // a backslash is an ordinary character
             {"../x", false},
             {"a/../b", false},
             {"a/..", false},
             {"/tmp/x.dcm", false},
             {"", false},
             {std::string("a\0b", 3), false},
             {"a\nb", false},
             {"a\x7f", false},
         }) {
        EXPECT_EQ(is_safe_relative_path(name), safe) << name;
    }
    // flatten_name keeps the text after the last "/", ignoring one trailing "/". Inputs whose last
    // part is ".", ".." or nothing come back unchanged, and "" stays "".
    for (const auto& [in, out] : std::vector<Mapping>{
             {"a/b.dcm", "b.dcm"}, {"a/b/", "b"}, {"b.dcm", "b.dcm"}, {".", "."}, {"/", "/"}, {"a/..", "a/.."},
             {"", ""}, {"a/.", "a/."}}) {
        EXPECT_EQ(flatten_name(in), out) << in;
    }
}

TEST(NamingTemplate, LabelsAndNumberedNames) {
    // Every trailing "/" or "\\" is removed, so "///" becomes "". An invalid byte is replaced,
    // leaving the label valid UTF-8.
    EXPECT_EQ(trim_trailing_separators("/data/out/"), "/data/out");
    EXPECT_EQ(trim_trailing_separators("/data/out"), "/data/out");
    EXPECT_EQ(trim_trailing_separators("/data/out/\\/"), "/data/out");
    EXPECT_EQ(trim_trailing_separators("///"), "");
    EXPECT_EQ(trim_trailing_separators("/d\xff/"), "/d\xEF\xBF\xBD");

    // "_N" goes before the text after the last dot. A name without a dot, or whose only dot is its
    // first character, gets "_N" at the end.
    EXPECT_EQ(detail::numbered_name("RS_A_1.2.3.dcm", 2), "RS_A_1.2.3_2.dcm");
    EXPECT_EQ(detail::numbered_name("1.2.3", 2), "1.2_2.3");  // "3" is the extension
    EXPECT_EQ(detail::numbered_name("plain", 3), "plain_3");
    EXPECT_EQ(detail::numbered_name(".hidden", 2), ".hidden_2");
}

}  // namespace
}  // namespace dravlin::delivery

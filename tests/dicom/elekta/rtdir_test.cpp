/*
 * Tests RtdirDocument parsing, lookup and appending, and the standalone rtstruct_block builder.
 * Most tests build expected text with block(), which writes the 16 lines of one RTSTRUCT record.
 * Table-driven cases check four things: that parsing keeps the input bytes and picks CRLF or LF
 * from the first line ending, that appended records round-trip through parse, and that each
 * failure reports the expected RtdirError and its display text.
 */
#include "dravlin/dicom/elekta/rtdir.hpp"

#include <gtest/gtest.h>

namespace dravlin::dicom::elekta {
namespace {

const RtdirRtstructEntry kEntry{"1.2.3.4", "1.2.3.5", "1.2.3.6"};

// The record of kEntry with the given line ending.
std::string block(std::string_view eol, const RtdirRtstructEntry& e = kEntry) {
    // Sixteen lines are emitted: the marker, the SOP class, the three entry values, two fixed
    // placeholders, three blank lines and six "0" lines. This is the count the incomplete-block
    // error names.
    std::string out;
    for (std::string_view line : {std::string_view("RTSTRUCT"), std::string_view("1.2.840.10008.5.1.4.1.1.481.3"),
                                  std::string_view(e.sop_instance_uid), std::string_view(e.referenced_ct_series_uid),
                                  std::string_view("NO_ID"), std::string_view("NO_DESCRIPTION"),
                                  std::string_view(e.frame_of_reference_uid), std::string_view(""),
                                  std::string_view(""), std::string_view(""), std::string_view("0"),
                                  std::string_view("0"), std::string_view("0"), std::string_view("0"),
                                  std::string_view("0"), std::string_view("0")}) {
        out += line;
        out += eol;
    }
    return out;
}

// A parse failure is recorded without aborting the test and yields a default document, so later
// assertions still run and report their own failures.
RtdirDocument parse_ok(std::string_view text) {
    auto d = RtdirDocument::parse(text);
    // The error is formatted only on failure, because d.error() is not valid on success.
    EXPECT_TRUE(d) << (d ? "" : d.error().display());
    return d ? *d : RtdirDocument{};
}

TEST(RtdirBlock, GoldenBytes) {
    auto doc = parse_ok("!Version=2\r\n");
    auto out = doc.append_rtstruct(kEntry);
    ASSERT_TRUE(out);
    // Pins the exact bytes: the record uses the CRLF of the header, and the input ends with a line
    // ending, so nothing is inserted before the record.
    EXPECT_EQ(*out,
              "!Version=2\r\n"
              "RTSTRUCT\r\n1.2.840.10008.5.1.4.1.1.481.3\r\n1.2.3.4\r\n1.2.3.5\r\nNO_ID\r\nNO_DESCRIPTION\r\n"
              "1.2.3.6\r\n\r\n\r\n\r\n0\r\n0\r\n0\r\n0\r\n0\r\n0\r\n");
}

TEST(RtdirAppend, KeepsBytesAndLineEndingStyle) {
    struct Case {
        const char* name;
        std::string text;
        bool lf_only;
        std::string expected;
    };
    const std::string ct = "CT\r\n1.2.840.10008.5.1.4.1.1.2\r\n9.9\r\n";
    // The first line ending decides the style, and the header alone without one defaults to CRLF.
    // A missing final ending is added in that style. A lone CR does not count as an ending, so
    // "LAST\r" gains "\r\n" and becomes "LAST\r\r\n".
    const Case cases[] = {
        {"CRLF", "!Version=2\r\n" + ct, false, "!Version=2\r\n" + ct + block("\r\n")},
        {"LF", "!Version=2\nCT\nx\n", true, "!Version=2\nCT\nx\n" + block("\n")},
        {"header alone without line ending is CRLF", "!Version=2", false, "!Version=2\r\n" + block("\r\n")},
        {"header with LF, nothing inserted", "!Version=2\n", true, "!Version=2\n" + block("\n")},
        {"first CRLF then LF keeps CRLF", "!Version=2\r\nA\nB\n", false, "!Version=2\r\nA\nB\n" + block("\r\n")},
        {"first LF then CRLF keeps LF", "!Version=2\nA\r\nB\r\n", true, "!Version=2\nA\r\nB\r\n" + block("\n")},
        {"missing final line ending gets one", "!Version=2\r\nLAST", false,
         "!Version=2\r\nLAST\r\n" + block("\r\n")},
        {"lone CR at the end", "!Version=2\r\nLAST\r", false, "!Version=2\r\nLAST\r\r\n" + block("\r\n")},
        {"header padded with spaces", "  !Version=2 \t\n", true, "  !Version=2 \t\n" + block("\n")},
        {"trailing CRs of a line", "!Version=2\r\r\nX\r\r\r\n", false, "!Version=2\r\r\nX\r\r\r\n" + block("\r\n")},
    };
    for (const auto& c : cases) {
        auto doc = RtdirDocument::parse(c.text);
        ASSERT_TRUE(doc) << c.name;
        EXPECT_EQ(doc->lf_only(), c.lf_only) << c.name;
        EXPECT_EQ(doc->text(), c.text) << c.name;
        auto out = doc->append_rtstruct(kEntry);
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(*out, c.expected) << c.name;
        // append_rtstruct returns new text and leaves the parsed document's text unchanged.
        EXPECT_EQ(doc->text(), c.text) << c.name;
        // The result parses back with the new record last.
        auto again = RtdirDocument::parse(*out);
        ASSERT_TRUE(again) << c.name;
        ASSERT_FALSE(again->rtstructs().empty()) << c.name;
        EXPECT_EQ(again->rtstructs().back(), kEntry) << c.name;
    }
}

TEST(RtdirParse, CollectsRecordsAcrossOtherLines) {
    const RtdirRtstructEntry a{"1.1", "2.1", "3.1"}, b{"1.2", "", "3.2"};
    // Record b has spaces around its values and a blank series line; a SOP class line with
    // surrounding spaces still starts a record.
    std::string b_block = block("\n", b);
    // Replaces exactly the 29-character SOP class line with a space-padded copy, showing that
    // padding around the class line is tolerated.
    b_block.replace(b_block.find("1.2.840"), 29, "  1.2.840.10008.5.1.4.1.1.481.3 ");
    // Pads the SOP value line; after parsing, b must still compare equal to the unpadded entry, so
    // values are trimmed.
    b_block.replace(b_block.find("\n1.2\n"), 5, "\n 1.2\t\n");
    // A marker with a trailing space, a marker followed by a different class, and a marker as the
    // last line all yield no record and no error. Only a and b count.
    const std::string text = "!Version=2\nCT\n1.2.840.10008.5.1.4.1.1.2\n" + block("\n", a) +
                             "RTSTRUCT \n1.2.840.10008.5.1.4.1.1.481.3\n"  // trailing space: no record
                             + "RTSTRUCT\n1.2.840.10008.5.1.4.1.1.2\n"    // other class: no record
                             + b_block + "RTSTRUCT\n";                     // last line: no record
    auto doc = parse_ok(text);
    ASSERT_EQ(doc.rtstructs().size(), 2u);
    EXPECT_EQ(doc.rtstructs()[0], a);
    EXPECT_EQ(doc.rtstructs()[1], b);
    // Lookup matches the stored trimmed UID exactly; the query itself is not trimmed, so padded
    // queries miss.
    EXPECT_TRUE(doc.contains_sop("1.2"));
    EXPECT_FALSE(doc.contains_sop(" 1.2"));
    EXPECT_FALSE(doc.contains_sop("1.2 "));
    EXPECT_FALSE(doc.contains_sop("1.3"));

    // Appending an entry with an empty series is refused; so is an already indexed SOP.
    auto again = doc.append_rtstruct(b);
    ASSERT_FALSE(again);
    // b also has an empty series, yet the duplicate-SOP error is the one reported.
    EXPECT_EQ(again.error().display(), "ja existe bloco RTSTRUCT para o SOP Instance UID 1.2");
    EXPECT_EQ(doc.text(), text);
}

TEST(RtdirParse, Errors) {
    struct Case {
        const char* name;
        std::string text;
        RtdirError expected;
        const char* display;
    };
    std::string short_block = "!Version=2\r\nRTSTRUCT\r\n1.2.840.10008.5.1.4.1.1.481.3\r\n";
    for (int i = 0; i < 8; ++i) short_block += "x\r\n";
    std::string blank_sop = block("\n");
    // Replaces the 7-character SOP value with spaces, leaving a line that is blank once trimmed.
    blank_sop.replace(blank_sop.find("1.2.3.4"), 7, "  ");
    // The header check is exact and case-sensitive. The offending first line is reported as found,
    // with its leading space or byte order mark kept, while surrounding whitespace alone is
    // accepted by the append test above.
    const Case cases[] = {
        {"empty", "", RtdirError::empty(), "RTDIR.dir truncado ou vazio"},
        {"single LF", "\n", RtdirError::unsupported_layout(""),
         "layout de RTDIR nao suportado: esperado !Version=2, encontrado "},
        {"lower-case v", "!version=2\r\n", RtdirError::unsupported_layout("!version=2"),
         "layout de RTDIR nao suportado: esperado !Version=2, encontrado !version=2"},
        {"other version", " !Version=3\r\n", RtdirError::unsupported_layout(" !Version=3"),
         "layout de RTDIR nao suportado: esperado !Version=2, encontrado  !Version=3"},
        {"byte order mark", "\xEF\xBB\xBF!Version=2\r\n", RtdirError::unsupported_layout("\xEF\xBB\xBF!Version=2"),
         "layout de RTDIR nao suportado: esperado !Version=2, encontrado \xEF\xBB\xBF!Version=2"},
        {"incomplete block", short_block, RtdirError::incomplete_block(2),
         "bloco RTSTRUCT incompleto a partir da linha 2 (esperadas 16 linhas)"},
        {"blank SOP", "!Version=2\n" + blank_sop, RtdirError::missing_field("SOPInstanceUID"),
         "campo obrigatorio ausente no bloco: SOPInstanceUID"},
    };
    for (const auto& c : cases) {
        auto doc = RtdirDocument::parse(c.text);
        ASSERT_FALSE(doc) << c.name;
        EXPECT_EQ(doc.error(), c.expected) << c.name;
        EXPECT_EQ(doc.error().display(), c.display) << c.name;
    }
}

TEST(RtdirBlock, RefusesEmptyValuesButWritesThemUntrimmed) {
    struct Case {
        RtdirRtstructEntry entry;
        const char* field;
    };
    // Whitespace-only values, including a non-breaking space, count as empty. Fields are checked
    // in SOP, series, frame order, so the first case reports the SOP even though all three are
    // blank.
    const Case cases[] = {
        {{" ", "", ""}, "SOPInstanceUID"},
        {{"1", "\t", ""}, "ReferencedCTSeriesInstanceUID"},
        {{"1", "2", "\u00A0"}, "FrameOfReferenceUID"},
    };
    for (const auto& c : cases) {
        auto b = rtstruct_block(c.entry);
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error(), RtdirError::missing_field(c.field));
    }
    // Valid values are written exactly as given, padding included, at record indexes 2, 3 and 6.
    auto b = rtstruct_block({" 1.1", "2.2 ", "3.3"});
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)[2], " 1.1");
    EXPECT_EQ((*b)[3], "2.2 ");
    EXPECT_EQ((*b)[6], "3.3");
}

}  // namespace
}  // namespace dravlin::dicom::elekta

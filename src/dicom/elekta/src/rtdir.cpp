/*
 * Parses RTDIR.dir text: the first line must be the known header, and each block is found by an
 * RTSTRUCT line followed by the RT Structure Set Storage UID line. Each block is read as a fixed
 * run of kRtstructBlockLines lines. parse keeps the entries, the original text and its line-ending
 * style. append_rtstruct returns a new text with one more block written in that same style, and
 * leaves the document unchanged. It refuses UIDs already indexed and entries with blank fields.
 */
#include "dravlin/dicom/elekta/rtdir.hpp"

#include <fmt/format.h>

#include "dravlin/dicom/elekta/rtstruct.hpp"
#include "dravlin/dicom/uids.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::dicom::elekta {

namespace {

// Split at LF; each line loses its LF and every CR at its end. A final line without LF counts;
// a text ending in LF has no empty line after it.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // Empty text yields no lines, which parse reports as the Empty error rather than as a header
    // mismatch.
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::string_view line = text.substr(start, end - start);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return lines;
}

}  // namespace

std::string RtdirError::display() const {
    switch (kind) {
        case Kind::UnsupportedLayout:
            return fmt::format("layout de RTDIR nao suportado: esperado {}, encontrado {}", kRtdirHeader, text);
        case Kind::Empty:
            return "RTDIR.dir truncado ou vazio";
        case Kind::AlreadyIndexed:
            return fmt::format("ja existe bloco RTSTRUCT para o SOP Instance UID {}", text);
        case Kind::IncompleteBlock:
            // line is the 1-based number of the block's RTSTRUCT line, since parse passes i + 1.
            return fmt::format("bloco RTSTRUCT incompleto a partir da linha {} (esperadas {} linhas)", line,
                               kRtstructBlockLines);
        case Kind::MissingField:
            return fmt::format("campo obrigatorio ausente no bloco: {}", text);
    }
    return {};
}

util::Result<RtdirDocument, RtdirError> RtdirDocument::parse(std::string_view text) {
    std::vector<std::string_view> lines = split_lines(text);
    if (lines.empty()) return util::fail(RtdirError::empty());
    // Only the trimmed first line is compared with the header; the error keeps the raw line so the
    // message shows exactly what was found.
    if (util::trim_ws(lines[0]) != kRtdirHeader) return util::fail(RtdirError::unsupported_layout(std::string(lines[0])));

    RtdirDocument doc;
    std::size_t i = 1;
    while (i < lines.size()) {
        // The RTSTRUCT line must match exactly, while the UID line below it is trimmed; any other
        // line is skipped one at a time.
        bool starts = lines[i] == "RTSTRUCT" && i + 1 < lines.size() &&
                      util::trim_ws(lines[i + 1]) == kRtStructureSetStorage;
        if (!starts) {
            ++i;
            continue;
        }
        // The block spans lines i through i + kRtstructBlockLines - 1, so it must end within the
        // file; a truncated final block fails the whole parse instead of being dropped.
        if (i + kRtstructBlockLines > lines.size()) return util::fail(RtdirError::incomplete_block(i + 1));
        // Offsets 2, 3 and 6 of the block hold the SOP Instance UID, the referenced CT series UID
        // and the Frame of Reference UID, matching the layout that rtstruct_block writes.
        RtdirRtstructEntry entry{std::string(util::trim_ws(lines[i + 2])), std::string(util::trim_ws(lines[i + 3])),
                                 std::string(util::trim_ws(lines[i + 6]))};
        // Only the SOP Instance UID is required when reading; the other two fields may be empty in
        // an existing file.
        if (entry.sop_instance_uid.empty()) return util::fail(RtdirError::missing_field("SOPInstanceUID"));
        doc.rtstructs_.push_back(std::move(entry));
        // Jumping over the whole block keeps its value lines from being taken for the start of
        // another block.
        i += kRtstructBlockLines;
    }

    // The style of the file is the style of its first line ending.
    std::size_t lf = text.find('\n');
    // Text such as "HEADER\r\n..." gives false, so appended lines use CRLF; text with no LF at all
    // also gets CRLF.
    doc.lf_only_ = lf != std::string_view::npos && (lf == 0 || text[lf - 1] != '\r');
    doc.text_ = std::string(text);
    return doc;
}

bool RtdirDocument::contains_sop(std::string_view sop_instance_uid) const {
    for (const auto& e : rtstructs_)
        if (e.sop_instance_uid == sop_instance_uid) return true;
    return false;
}

util::Result<std::array<std::string, kRtstructBlockLines>, RtdirError> rtstruct_block(const RtdirRtstructEntry& entry) {
    if (util::trim_ws(entry.sop_instance_uid).empty()) return util::fail(RtdirError::missing_field("SOPInstanceUID"));
    if (util::trim_ws(entry.referenced_ct_series_uid).empty())
        return util::fail(RtdirError::missing_field("ReferencedCTSeriesInstanceUID"));
    if (util::trim_ws(entry.frame_of_reference_uid).empty())
        return util::fail(RtdirError::missing_field("FrameOfReferenceUID"));
    return std::array<std::string, kRtstructBlockLines>{
        "RTSTRUCT",   std::string(kRtStructureSetStorage), entry.sop_instance_uid, entry.referenced_ct_series_uid,
        "NO_ID",      "NO_DESCRIPTION",      entry.frame_of_reference_uid,
        "",           "",                    "",
        "0",          "0",                   "0",
        "0",          "0",                   "0"};
}

util::Result<std::string, RtdirError> RtdirDocument::append_rtstruct(const RtdirRtstructEntry& entry) const {
    // The duplicate check is an exact comparison against the UIDs parsed from the text, so it sees
    // only the blocks present when parse ran.
    if (contains_sop(entry.sop_instance_uid)) return util::fail(RtdirError::already_indexed(entry.sop_instance_uid));
    auto block = rtstruct_block(entry);
    if (!block) return util::fail(block.error());
    std::string_view eol = lf_only_ ? "\n" : "\r\n";
    std::string out = text_;
    // Without this, the first appended line would be glued onto an unterminated last line of the
    // file.
    if (!out.empty() && out.back() != '\n') out += eol;
    for (const auto& line : *block) {
        out += line;
        out += eol;
    }
    return out;
}

}  // namespace dravlin::dicom::elekta

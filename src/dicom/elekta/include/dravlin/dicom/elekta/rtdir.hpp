#pragma once
// The RTDIR.dir index of a Monaco patient folder: RTSTRUCT records are read and appended; every
// other byte of the file is carried through unchanged, line-ending style included. No file I/O.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dravlin/util/result.hpp"

namespace dravlin::dicom::elekta {

inline constexpr std::string_view kRtdirHeader = "!Version=2";
inline constexpr std::size_t kRtstructBlockLines = 16;

struct RtdirRtstructEntry {
    std::string sop_instance_uid;
    std::string referenced_ct_series_uid;
    std::string frame_of_reference_uid;
    bool operator==(const RtdirRtstructEntry&) const = default;
};

struct RtdirError {
    enum class Kind { UnsupportedLayout, Empty, AlreadyIndexed, IncompleteBlock, MissingField };
    Kind kind = Kind::Empty;
    std::string text;      // UnsupportedLayout: the first line found; AlreadyIndexed: the UID; MissingField: keyword
    std::size_t line = 0;  // IncompleteBlock: 1-based line of "RTSTRUCT"

    static RtdirError unsupported_layout(std::string found) { return {Kind::UnsupportedLayout, std::move(found), 0}; }
    static RtdirError empty() { return {Kind::Empty, {}, 0}; }
    static RtdirError already_indexed(std::string uid) { return {Kind::AlreadyIndexed, std::move(uid), 0}; }
    static RtdirError incomplete_block(std::size_t line) { return {Kind::IncompleteBlock, {}, line}; }
    static RtdirError missing_field(std::string keyword) { return {Kind::MissingField, std::move(keyword), 0}; }

    std::string display() const;
    bool operator==(const RtdirError&) const = default;
};

class RtdirDocument {
public:
    static util::Result<RtdirDocument, RtdirError> parse(std::string_view text);

    // Exact byte comparison, no trimming on either side.
    bool contains_sop(std::string_view sop_instance_uid) const;
    // The complete new file text with the record appended; the document is unchanged.
    util::Result<std::string, RtdirError> append_rtstruct(const RtdirRtstructEntry& entry) const;

    const std::string& text() const { return text_; }
    const std::vector<RtdirRtstructEntry>& rtstructs() const { return rtstructs_; }
    bool lf_only() const { return lf_only_; }

private:
    std::string text_;
    std::vector<RtdirRtstructEntry> rtstructs_;
    bool lf_only_ = false;
};

// The 16 lines of one RTSTRUCT record, without line endings.
util::Result<std::array<std::string, kRtstructBlockLines>, RtdirError> rtstruct_block(const RtdirRtstructEntry& entry);

}  // namespace dravlin::dicom::elekta

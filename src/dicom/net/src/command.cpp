/*
 * Reads single elements out of a DICOM command set and builds the command sets for C-ECHO and
 * C-STORE requests and responses. Commands use a little-endian layout with an 8-byte element
 * header (group, element, 32-bit length) and no VR field; walk steps through those headers, and
 * each reader takes the first matching group-0000 element whose value it can use. CommandWriter
 * appends elements in call order after a group-length element, and finish patches that length in,
 * so finish must come last and only once.
 */
#include "dravlin/dicom/net/command.hpp"

#include "dravlin/util/text.hpp"

namespace dravlin::dicom::net {

namespace {

uint16_t le16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
uint32_t le32(std::string_view b, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24);
}

// Walks the elements; `take` is offered every (0000,element) in turn, with the offset of its
// header and its declared value length, and returns true to stop the walk.
template <class F>
void walk(std::string_view b, uint16_t element, F take) {
    size_t pos = 0;
    // The size check comes first so `b.size() - 8` cannot wrap for buffers shorter than one
    // header.
    while (b.size() >= 8 && pos <= b.size() - 8) {
        uint16_t group = le16(b, pos);
        uint16_t elem = le16(b, pos + 2);
        uint32_t len = le32(b, pos + 4);
        // Only group 0000 counts; when `take` declines an element the walk goes on to a later one
        // with the same tag.
        if (group == 0 && elem == element && take(pos, len)) return;
        // A declared length that runs past the end moves pos beyond the last header, which ends
        // the loop.
        pos += 8 + static_cast<size_t>(len);
    }
}

void put_le16(std::string& o, uint16_t v) {
    o.push_back(static_cast<char>(v & 0xff));
    o.push_back(static_cast<char>(v >> 8));
}
void put_le32(std::string& o, uint32_t v) {
    for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::optional<uint16_t> read_command_u16(std::string_view b, uint16_t element) {
    std::optional<uint16_t> out;
    walk(b, element, [&](size_t pos, uint32_t) {
        // Two value bytes must be present; the declared length is not checked, and a truncated
        // element lets the walk look for another match.
        if (pos + 10 > b.size()) return false;
        out = le16(b, pos + 8);
        return true;
    });
    return out;
}

std::optional<std::string> read_command_uid(std::string_view b, uint16_t element) {
    std::optional<std::string> out;
    bool invalid = false;
    walk(b, element, [&](size_t pos, uint32_t len) {
        // walk guarantees pos + 8 <= size, so this cannot wrap; a value running past the end is
        // skipped rather than truncated.
        if (b.size() - pos - 8 < len) return false;
        std::string_view v = b.substr(pos + 8, len);
        // Invalid UTF-8 stops the walk and makes the whole result empty, even if a later duplicate
        // would be valid.
        if (!util::is_valid_utf8(v)) {
            invalid = true;
            return true;
        }
        // Trailing NULs and white space, in any mix.
        for (;;) {
            size_t before = v.size();
            while (!v.empty() && v.back() == '\0') v.remove_suffix(1);
            v = util::trim_ws_end(v);
            if (v.size() == before) break;
        }
        out = std::string(v);
        return true;
    });
    if (invalid) return std::nullopt;
    return out;
}

// Strips only NULs and spaces from the end, not other white space.
std::string trim_uid_end(std::string_view s) {
    while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.remove_suffix(1);
    return std::string(s);
}

std::optional<std::string> read_error_comment(std::string_view b) {
    std::optional<std::string> out;
    walk(b, kTagErrorComment, [&](size_t pos, uint32_t len) {
        size_t start = pos + 8;
        size_t avail = b.size() - start;
        // The value is clipped to the bytes actually present, so a truncated comment is still
        // returned in part.
        std::string text = util::utf8_lossy(b.substr(start, len < avail ? len : avail));
        text = trim_uid_end(text);
        // After trailing NULs and spaces go, white space is trimmed at both ends.
        out = std::string(util::trim_ws(text));
        return true;
    });
    return out;
}

// The first 12 bytes are the group-length element: tag (0000,0000), length 4, and a value of 0
// that finish overwrites.
CommandWriter::CommandWriter() {
    // Group length placeholder: (0000,0000) UL, filled in by finish().
    put_le16(bytes_, 0);
    put_le16(bytes_, 0);
    put_le32(bytes_, 4);
    put_le32(bytes_, 0);
}

CommandWriter& CommandWriter::u16(uint16_t element, uint16_t value) {
    put_le16(bytes_, 0);
    put_le16(bytes_, element);
    put_le32(bytes_, 2);
    put_le16(bytes_, value);
    return *this;
}

CommandWriter& CommandWriter::uid(uint16_t element, std::string_view value) {
    // Values are padded to an even length with one NUL: "1.2.3" is written with length 6.
    size_t padded = value.size() + (value.size() % 2);
    put_le16(bytes_, 0);
    put_le16(bytes_, element);
    put_le32(bytes_, static_cast<uint32_t>(padded));
    bytes_.append(value);
    if (padded != value.size()) bytes_.push_back('\0');
    return *this;
}

std::string CommandWriter::finish() {
    // The group length counts everything after the 12-byte group-length element; one u16 element
    // (10 bytes) plus "1.2.3" (14 bytes) gives 24.
    uint32_t rest = static_cast<uint32_t>(bytes_.size() - 12);
    for (int i = 0; i < 4; ++i) bytes_[8 + i] = static_cast<char>((rest >> (8 * i)) & 0xff);
    // The buffer is moved out, leaving the writer empty.
    return std::move(bytes_);
}

std::string build_c_echo_rq(uint16_t message_id) {
    return CommandWriter()
        .uid(kTagAffectedSopClassUid, kVerificationSopClass)
        .u16(kTagCommandField, kCEchoRq)
        .u16(kTagMessageId, message_id)
        .u16(kTagCommandDataSetType, kNoDataSet)
        .finish();
}

std::string build_c_store_rq(uint16_t message_id, std::string_view sop_class_uid, std::string_view sop_instance_uid,
                             uint16_t priority) {
    return CommandWriter()
        .uid(kTagAffectedSopClassUid, sop_class_uid)
        .u16(kTagCommandField, kCStoreRq)
        .u16(kTagMessageId, message_id)
        .u16(kTagPriority, priority)
        .u16(kTagCommandDataSetType, kDataSetPresent)
        .uid(kTagAffectedSopInstanceUid, sop_instance_uid)
        .finish();
}

std::string build_c_echo_rsp(uint16_t message_id) {
    return CommandWriter()
        .uid(kTagAffectedSopClassUid, kVerificationSopClass)
        .u16(kTagCommandField, kCEchoRsp)
        .u16(kTagMessageIdBeingRespondedTo, message_id)
        .u16(kTagCommandDataSetType, kNoDataSet)
        .u16(kTagStatus, kStatusSuccess)
        .finish();
}

std::string build_c_store_rsp(uint16_t message_id, std::string_view sop_class_uid, std::string_view sop_instance_uid,
                              uint16_t status) {
    return CommandWriter()
        .uid(kTagAffectedSopClassUid, sop_class_uid)
        .u16(kTagCommandField, kCStoreRsp)
        .u16(kTagMessageIdBeingRespondedTo, message_id)
        .u16(kTagCommandDataSetType, kNoDataSet)
        .u16(kTagStatus, status)
        .uid(kTagAffectedSopInstanceUid, sop_instance_uid)
        .finish();
}

}  // namespace dravlin::dicom::net

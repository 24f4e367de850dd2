#pragma once
// DIMSE command sets as Implicit VR Little Endian bytes: the readers that pick single elements
// out of a received command, and the builders of the commands this service sends or answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravlin::dicom::net {

// Command field values.
inline constexpr uint16_t kCStoreRq = 0x0001;
inline constexpr uint16_t kCStoreRsp = 0x8001;
inline constexpr uint16_t kCEchoRq = 0x0030;
inline constexpr uint16_t kCEchoRsp = 0x8030;

// Command element numbers (group 0000).
inline constexpr uint16_t kTagCommandGroupLength = 0x0000;
inline constexpr uint16_t kTagAffectedSopClassUid = 0x0002;
inline constexpr uint16_t kTagCommandField = 0x0100;
inline constexpr uint16_t kTagMessageId = 0x0110;
inline constexpr uint16_t kTagMessageIdBeingRespondedTo = 0x0120;
inline constexpr uint16_t kTagPriority = 0x0700;
inline constexpr uint16_t kTagCommandDataSetType = 0x0800;
inline constexpr uint16_t kTagStatus = 0x0900;
inline constexpr uint16_t kTagErrorComment = 0x0902;
inline constexpr uint16_t kTagAffectedSopInstanceUid = 0x1000;

// (0000,0800) CommandDataSetType.
inline constexpr uint16_t kDataSetPresent = 0x0000;
inline constexpr uint16_t kNoDataSet = 0x0101;

// (0000,0900) Status values and classes.
inline constexpr uint16_t kStatusSuccess = 0x0000;
inline constexpr uint16_t kStatusOutOfResources = 0xA700;  // refused: out of resources
inline constexpr uint16_t kStatusDataSetMismatch = 0xA900;  // error: data set does not match the request
inline constexpr uint16_t kStatusCannotUnderstand = 0xC000;  // error: cannot understand
inline constexpr uint16_t kStatusClassMask = 0xF000;
inline constexpr uint16_t kStatusWarningClass = 0xB000;  // 0xBxxx: accepted with a warning

// (0000,0700) Priority.
inline constexpr uint16_t kPriorityMedium = 0x0000;

inline constexpr std::string_view kVerificationSopClass = "1.2.840.10008.1.1";

// The first 16-bit value of (0000,element): the two bytes after the element header, read little
// endian whatever the value length says. Absent when no such element lies inside the bytes.
std::optional<uint16_t> read_command_u16(std::string_view command, uint16_t element);
// The UID value of (0000,element) when its whole value lies inside the bytes: UTF-8 (invalid
// UTF-8 gives absent), trailing NULs and white space removed; may be empty.
std::optional<std::string> read_command_uid(std::string_view command, uint16_t element);
// (0000,0902) Error Comment: lossy UTF-8, trailing NUL/space removed, then white space trimmed.
std::optional<std::string> read_error_comment(std::string_view command);

// Removes trailing NUL and SPACE characters only.
std::string trim_uid_end(std::string_view s);

// Builds a command set element by element; the group length is filled in by finish().
class CommandWriter {
public:
    CommandWriter();
    CommandWriter& u16(uint16_t element, uint16_t value);
    // UID or text value, one NUL appended when its length is odd.
    CommandWriter& uid(uint16_t element, std::string_view value);
    std::string finish();

private:
    std::string bytes_;
};

std::string build_c_echo_rq(uint16_t message_id);
std::string build_c_store_rq(uint16_t message_id, std::string_view sop_class_uid, std::string_view sop_instance_uid,
                             uint16_t priority = kPriorityMedium);
// 78 bytes; Status success.
std::string build_c_echo_rsp(uint16_t message_id);
std::string build_c_store_rsp(uint16_t message_id, std::string_view sop_class_uid, std::string_view sop_instance_uid,
                              uint16_t status);

}  // namespace dravlin::dicom::net

#pragma once
// DIMSE command sets as Implicit VR Little Endian bytes: the readers that pick single elements
// out of a received command, and the builders of the commands this service sends or answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravlin::dicom::net {

// Command field values.
inline constexpr uint16_t C_STORE_RQ = 0x0001;
inline constexpr uint16_t C_STORE_RSP = 0x8001;
inline constexpr uint16_t C_ECHO_RQ = 0x0030;
inline constexpr uint16_t C_ECHO_RSP = 0x8030;

// Command element numbers (group 0000).
inline constexpr uint16_t TAG_COMMAND_GROUP_LENGTH = 0x0000;
inline constexpr uint16_t TAG_AFFECTED_SOP_CLASS_UID = 0x0002;
inline constexpr uint16_t TAG_COMMAND_FIELD = 0x0100;
inline constexpr uint16_t TAG_MESSAGE_ID = 0x0110;
inline constexpr uint16_t TAG_MESSAGE_ID_BEING_RESPONDED_TO = 0x0120;
inline constexpr uint16_t TAG_PRIORITY = 0x0700;
inline constexpr uint16_t TAG_COMMAND_DATA_SET_TYPE = 0x0800;
inline constexpr uint16_t TAG_STATUS = 0x0900;
inline constexpr uint16_t TAG_ERROR_COMMENT = 0x0902;
inline constexpr uint16_t TAG_AFFECTED_SOP_INSTANCE_UID = 0x1000;

inline constexpr uint16_t DATA_SET_PRESENT = 0x0000;
inline constexpr uint16_t NO_DATA_SET = 0x0101;

inline constexpr std::string_view VERIFICATION_SOP_CLASS = "1.2.840.10008.1.1";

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
                             uint16_t priority = 0);
// 78 bytes; Status 0x0000.
std::string build_c_echo_rsp(uint16_t message_id);
std::string build_c_store_rsp(uint16_t message_id, std::string_view sop_class_uid, std::string_view sop_instance_uid,
                              uint16_t status);

}  // namespace dravlin::dicom::net

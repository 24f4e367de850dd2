#pragma once
// The DICOM upper-layer PDUs as plain values, and their byte codec. Decoding checks every length
// against the bytes actually present, so a hostile or broken peer can only produce an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dravlin/util/result.hpp"

namespace dravlin::dicom::net {

inline constexpr std::string_view kApplicationContextName = "1.2.840.10008.3.1.1.1";
inline constexpr uint16_t kProtocolVersion = 1;
// Every PDU starts with type (1), reserved (1), body length (4, big endian).
inline constexpr size_t kPduHeaderLength = 6;

enum class PduType : uint8_t {
    AssociateRq = 0x01,
    AssociateAc = 0x02,
    AssociateRj = 0x03,
    PData = 0x04,
    ReleaseRq = 0x05,
    ReleaseRp = 0x06,
    Abort = 0x07,
};

// Item types inside A-ASSOCIATE-RQ and A-ASSOCIATE-AC, and the sub-items of user information.
inline constexpr uint8_t kItemApplicationContext = 0x10;
inline constexpr uint8_t kItemPresentationContextRq = 0x20;
inline constexpr uint8_t kItemPresentationContextAc = 0x21;
inline constexpr uint8_t kItemAbstractSyntax = 0x30;
inline constexpr uint8_t kItemTransferSyntax = 0x40;
inline constexpr uint8_t kItemUserInformation = 0x50;
inline constexpr uint8_t kItemMaxLength = 0x51;
inline constexpr uint8_t kItemImplementationClassUid = 0x52;
inline constexpr uint8_t kItemRoleSelection = 0x54;
inline constexpr uint8_t kItemImplementationVersionName = 0x55;

// The message control header of a PDV: bit 0 command (else data), bit 1 last fragment.
inline constexpr uint8_t kPdvCommandBit = 0x01;
inline constexpr uint8_t kPdvLastBit = 0x02;

// A-ASSOCIATE-RJ result, source and reason values.
inline constexpr uint8_t kRejectPermanent = 1;
inline constexpr uint8_t kRejectSourceServiceUser = 1;
inline constexpr uint8_t kRejectSourceServiceProviderAcse = 2;
inline constexpr uint8_t kRejectReasonApplicationContextNotSupported = 2;  // source service-user
inline constexpr uint8_t kRejectReasonCallingAeNotRecognized = 3;          // source service-user
inline constexpr uint8_t kRejectReasonProtocolVersionNotSupported = 2;     // source service-provider (ACSE)

// A-ABORT source and reason values.
inline constexpr uint8_t kAbortSourceServiceUser = 0;
inline constexpr uint8_t kAbortSourceServiceProvider = 2;
inline constexpr uint8_t kAbortReasonUnexpectedPdu = 2;  // source service-provider
inline constexpr uint8_t kAbortReasonInvalidPduParameter = 6;  // source service-provider

// A presentation context as proposed in an A-ASSOCIATE-RQ.
struct PresentationContextProposal {
    uint8_t id = 0;
    std::string abstract_syntax;
    std::vector<std::string> transfer_syntaxes;
};

// Result codes of a presentation context in an A-ASSOCIATE-AC.
enum class PcResult : uint8_t {
    Acceptance = 0,
    UserRejection = 1,
    NoReason = 2,
    AbstractSyntaxNotSupported = 3,
    TransferSyntaxesNotSupported = 4,
};

struct PresentationContextResult {
    uint8_t id = 0;
    uint8_t result = 0;  // PcResult value as received
    std::string transfer_syntax;
    bool accepted() const { return result == static_cast<uint8_t>(PcResult::Acceptance); }
};

// SCP/SCU role selection sub-item, kept so a requester can propose it and an acceptor can see it.
struct RoleSelection {
    std::string sop_class_uid;
    bool scu_role = false;
    bool scp_role = false;
};

// The user-information item; unknown sub-items are kept as raw (type, bytes) pairs.
struct UserInformation {
    uint32_t max_pdu_length = 0;  // 0: no limit announced
    std::string implementation_class_uid;
    std::string implementation_version_name;
    std::vector<RoleSelection> roles;
    std::vector<std::pair<uint8_t, std::string>> other_items;
};

struct AssociateRq {
    uint16_t protocol_version = kProtocolVersion;
    std::string called_ae;   // 16 bytes on the wire, space padded; decoded without padding
    std::string calling_ae;
    std::string application_context = std::string(kApplicationContextName);
    std::vector<PresentationContextProposal> presentation_contexts;
    UserInformation user_info;
};

struct AssociateAc {
    uint16_t protocol_version = kProtocolVersion;
    std::string called_ae;
    std::string calling_ae;
    std::string application_context = std::string(kApplicationContextName);
    std::vector<PresentationContextResult> presentation_contexts;
    UserInformation user_info;
};

// A-ASSOCIATE-RJ result / source / reason as on the wire.
struct AssociateRj {
    uint8_t result = kRejectPermanent;  // 1 rejected-permanent, 2 rejected-transient
    uint8_t source = kRejectSourceServiceUser;  // 1 service-user, 2 service-provider (ACSE), 3 (presentation)
    uint8_t reason = 1;                         // 1: no reason given
};

// One presentation data value: a fragment of a command or of a data set.
struct Pdv {
    uint8_t pc_id = 0;
    bool is_command = false;
    bool is_last = false;
    std::string data;
};

struct PData {
    std::vector<Pdv> pdvs;
};

// A PDV inside a received P-DATA-TF body, without copying its bytes.
struct PdvView {
    uint8_t pc_id = 0;
    bool is_command = false;
    bool is_last = false;
    std::string_view data;
};
// Splits a P-DATA-TF body into its PDVs (cleared first); an error for a malformed body.
util::Result<void, std::string> split_pdvs(std::string_view body, std::vector<PdvView>& out);

struct ReleaseRq {};
struct ReleaseRp {};

struct Abort {
    uint8_t source = kAbortSourceServiceUser;  // 0 service-user, 2 service-provider
    uint8_t reason = 0;
};

// A PDU of a type this layer does not know; kept so the caller can log it and go on.
struct UnknownPdu {
    uint8_t type = 0;
    std::string body;
};

using Pdu = std::variant<AssociateRq, AssociateAc, AssociateRj, PData, ReleaseRq, ReleaseRp, Abort, UnknownPdu>;

// Short printable description of a PDU (its debug form in log fields and error texts).
std::string describe_pdu(const Pdu& pdu);
// Debug form of an abort source: ServiceUser, ServiceProvider(reason) or Reserved(n).
std::string describe_abort_source(const Abort& a);
// Short name of a PDU kind: "A-ASSOCIATE-RQ", "P-DATA-TF", ...
std::string_view pdu_kind_name(const Pdu& pdu);

// Encodes a whole PDU, header included.
std::string encode_pdu(const Pdu& pdu);
// Header of one P-DATA-TF PDU holding a single PDV of `value_length` bytes; the value follows it
// on the wire. Lets a sender stream data without copying it into a PDU buffer.
std::string encode_single_pdv_header(uint8_t pc_id, bool is_command, bool is_last, uint32_t value_length);

// Decodes the body of a PDU of the given type (the 6-byte header already read).
util::Result<Pdu, std::string> decode_pdu_body(uint8_t type, std::string_view body);
// Decodes one whole PDU from bytes that hold exactly one PDU.
util::Result<Pdu, std::string> decode_pdu(std::string_view bytes);

}  // namespace dravlin::dicom::net

#pragma once
// One DICOM association over a TCP connection, as acceptor or as requester: negotiation, PDU
// framing with a length limit, P-DATA sending split to the peer's maximum, release and abort.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dravlin/dicom/net/pdu.hpp"
#include "dravlin/dicom/net/socket.hpp"
#include "dravlin/dicom/uids.hpp"

namespace dravlin::dicom::net {

// What this implementation announces in its association requests and answers.
inline constexpr std::string_view kImplementationClassUid = "2.25.121358670469852118278428308279462269509";
inline constexpr std::string_view kImplementationVersionName = "DRAVLIN_170";

// Upper bound for the association set-up PDUs, which carry no data: a peer proposing the full list
// of storage classes sends well under this, and nothing larger is held in memory.
inline constexpr uint32_t kMaxAssociatePduLength = 1 << 20;
// Used as the outgoing PDU size when the peer announces no limit.
inline constexpr uint32_t kUnlimitedPeerPduFallback = 1 << 16;

// Answer of an acceptor's check of the AE titles: nullopt admits, a value refuses with
// A-ASSOCIATE-RJ rejected-permanent, source service-user and this reason (for example
// kRejectReasonCallingAeNotRecognized).
using AeCheck = std::function<std::optional<uint8_t>(const std::string& own_ae, const std::string& calling_ae,
                                                     const std::string& called_ae)>;

struct AcceptorOptions {
    std::string ae_title;
    AeCheck access_check;  // empty: admit all
    std::vector<std::string> abstract_syntaxes;
    std::vector<std::string> transfer_syntaxes;  // accepted when the peer proposes one (peer's order)
    bool accept_any_abstract_syntax = true;      // accept abstract syntaxes not on the list
    uint32_t max_pdu_length = 16384;             // announced; in strict mode also enforced
    bool strict = true;
    Millis read_timeout{60000};
    Millis write_timeout{60000};
    // Limit for receiving one whole PDU, from its first byte to its last (0: none). The read
    // timeout alone restarts with every byte, so a peer trickling bytes would never meet it.
    Millis pdu_timeout{0};
    std::string application_context = std::string(kApplicationContextName);
    uint16_t protocol_version = kProtocolVersion;
};

struct RequestorOptions {
    std::string calling_ae;
    std::string called_ae;  // empty: "ANY-SCP"
    std::vector<PresentationContextProposal> presentation_contexts;
    uint32_t max_pdu_length = 16384;
    Millis connect_timeout{10000};
    Millis read_timeout{60000};
    Millis write_timeout{60000};
    std::string application_context = std::string(kApplicationContextName);
    // Checked while waiting on the network; true ends the wait with Kind::Interrupted.
    std::function<bool()> interrupted;
};

// A negotiated presentation context (acceptor: every answered context, with the abstract syntax
// the peer proposed; requester: the results of the A-ASSOCIATE-AC).
struct NegotiatedContext {
    uint8_t id = 0;
    uint8_t result = 0;
    std::string abstract_syntax;
    std::string transfer_syntax;
    bool accepted() const { return result == static_cast<uint8_t>(PcResult::Acceptance); }
};

class Association {
public:
    Association() = default;
    Association(Association&&) = default;
    Association& operator=(Association&&) = default;

    // Acceptor: reads the A-ASSOCIATE-RQ from a connected socket, answers it, and returns the
    // association, or an error after sending the A-ASSOCIATE-RJ (when one applies).
    static NetResult<Association> accept(Socket socket, const AcceptorOptions& opts);
    // Requester: connects to host:port, sends the A-ASSOCIATE-RQ and reads the answer.
    static NetResult<Association> request(const std::string& host, uint16_t port, const RequestorOptions& opts);
    // Requester over an already connected socket (tests and special transports).
    static NetResult<Association> request_over(Socket socket, const RequestorOptions& opts);

    const std::string& calling_ae() const { return calling_ae_; }
    const std::string& called_ae() const { return called_ae_; }
    const std::vector<NegotiatedContext>& presentation_contexts() const { return contexts_; }
    const NegotiatedContext* context(uint8_t id) const;
    // First accepted context, in the order the association lists them.
    const NegotiatedContext* first_accepted() const;
    // The largest PDU the peer takes (0: no limit announced).
    uint32_t peer_max_pdu_length() const { return peer_max_pdu_; }
    const UserInformation& peer_user_info() const { return peer_user_info_; }
    Socket& socket() { return socket_; }

    // Receives the next whole PDU. A PDU longer than the limit is an error (strict mode). The wait
    // for its first byte is bounded by the read timeout; an acceptor's pdu_timeout then bounds the
    // rest of the PDU.
    NetResult<Pdu> receive();
    // Reads just the next PDU header: its type and body length (limit enforced). Lets a caller
    // read the body of a P-DATA-TF itself with read_body(), which ends the PDU's time limit.
    struct Header {
        uint8_t type;
        uint32_t length;
    };
    NetResult<Header> receive_header();
    NetResult<void> read_body(char* out, size_t n);

    NetResult<void> send(const Pdu& pdu);
    // One P-DATA-TF with one PDV: the command bytes, marked command and last.
    NetResult<void> send_pdata_command(uint8_t pc_id, std::string_view command);
    // Sends a data set as data PDVs in P-DATA-TF PDUs within the peer's limit, last one marked last.
    NetResult<void> send_data(uint8_t pc_id, std::string_view data);
    // Streaming variant: fragments of one data set, `last` on the final call (may be empty).
    NetResult<void> send_data_fragment(uint8_t pc_id, std::string_view data, bool last);

    // Sends A-RELEASE-RQ, waits for A-RELEASE-RP (P-DATA before it is skipped), shuts the
    // connection down.
    NetResult<void> release();
    // Sends A-ABORT (source service-user) and shuts the connection down; failures are ignored.
    void abort();
    // Shuts the connection down and closes it without sending anything.
    void close();

private:
    Socket socket_;
    std::string calling_ae_;
    std::string called_ae_;
    std::vector<NegotiatedContext> contexts_;
    uint32_t peer_max_pdu_ = 0;
    uint32_t own_max_pdu_ = 16384;
    Millis pdu_timeout_{0};
    bool strict_ = true;
    UserInformation peer_user_info_;
    std::string pending_;  // data bytes buffered by send_data_fragment
};

// Maximum PDV value length for a peer limit (0: the fallback).
uint32_t max_pdv_value_length(uint32_t peer_max_pdu);

}  // namespace dravlin::dicom::net

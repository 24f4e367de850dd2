/*
 * Negotiates DICOM upper-layer associations in both roles and then carries PDUs over the connected
 * socket. accept reads the peer's A-ASSOCIATE-RQ, checks protocol version, application context and
 * access, negotiates each presentation context and answers with an AC or RJ; request and
 * request_over send an RQ and interpret the reply. Either path fills an Association that owns the
 * Socket, the negotiated contexts and both sides' maximum PDU lengths. Afterwards receive, or
 * receive_header followed by read_body, takes incoming PDUs under the per-PDU deadline,
 * send_data_fragment cuts outgoing data into P-DATA-TF PDUs that fit the peer's limit, and
 * release, abort or close end the connection.
 */
#include "dravlin/dicom/net/association.hpp"

#include <algorithm>

#include "dravlin/util/time.hpp"

namespace dravlin::dicom::net {

using util::fail;

namespace {

// Big-endian 32-bit read; the callers use it on bytes 2..5 of the 6-byte PDU header, where the
// body length sits after the type byte and a reserved byte.
uint32_t be32(const char* p) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(p[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(p[3]));
}

NetError protocol(std::string msg) { return NetError::make(NetError::Kind::Protocol, std::move(msg)); }

std::string rj_text(const AssociateRj& rj) {
    return "association rejected (result " + std::to_string(rj.result) + ", source " + std::to_string(rj.source) +
           ", reason " + std::to_string(rj.reason) + ")";
}

// Our user information carries only the maximum PDU length we accept and our implementation
// identity; no role selections or other sub-items are offered.
UserInformation own_user_info(uint32_t max_pdu) {
    UserInformation ui;
    ui.max_pdu_length = max_pdu;
    ui.implementation_class_uid = std::string(kImplementationClassUid);
    ui.implementation_version_name = std::string(kImplementationVersionName);
    return ui;
}

// Reads `len` bytes into `out`, growing it as the bytes arrive: a header that announces a large
// body makes us hold only what the peer really sends.
NetResult<void> read_growing(Socket& s, std::string& out, size_t len) {
    // Reading in 64 KiB steps means a header that claims, say, 200000 bytes is read as 65536,
    // 65536, 65536 and 3392, and a peer that stops early leaves us holding at most one step beyond
    // what it sent.
    constexpr size_t step = 64 * 1024;
    out.clear();
    while (out.size() < len) {
        size_t at = out.size();
        size_t n = std::min(step, len - at);
        // The string grows before each read_exact, so on a failed read `out` keeps the unfilled
        // tail of that step; callers drop the body on error.
        out.resize(at + n);
        auto r = s.read_exact(out.data() + at, n);
        if (!r) return r;
    }
    return {};
}

// Reads a PDU header. Its first byte may take as long as the read timeout allows; from then on the
// whole PDU must arrive within `pdu_timeout` (0: no limit), which the caller clears when the body
// has been read.
NetResult<void> read_header(Socket& s, char (&h)[kPduHeaderLength], Millis pdu_timeout) {
    // A deadline left over from an earlier exchange must not cut short the idle wait for the next
    // PDU, so it is cleared before the first byte.
    s.clear_deadline();
    auto r = s.read_exact(h, 1);
    if (!r) return r;
    // The PDU deadline starts only once a PDU has begun, so an idle connection is governed by the
    // read timeout alone.
    if (pdu_timeout.count() > 0)
        s.set_deadline(s.now() + pdu_timeout,
                       "timed out receiving a PDU: not complete within " + util::duration_text(pdu_timeout));
    return s.read_exact(h + 1, kPduHeaderLength - 1);
}

// Reads one PDU with a length limit, before an Association object exists.
NetResult<Pdu> read_pdu(Socket& s, uint32_t limit, Millis pdu_timeout) {
    char h[kPduHeaderLength];
    auto r = read_header(s, h, pdu_timeout);
    if (!r) return fail(std::move(r).error());
    // The length excludes the 6 header bytes; it is checked against the limit before any body
    // memory is taken.
    uint32_t len = be32(h + 2);
    // A limit of 0 disables the check.
    if (limit != 0 && len > limit)
        return fail(protocol("PDU too large: " + std::to_string(len) + " bytes, limit " + std::to_string(limit)));
    std::string body;
    r = read_growing(s, body, len);
    // Cleared whether the body read succeeded or not, so the deadline never outlives this PDU.
    s.clear_deadline();
    if (!r) return fail(std::move(r).error());
    auto pdu = decode_pdu_body(static_cast<uint8_t>(h[0]), body);
    if (!pdu) return fail(protocol("invalid PDU: " + pdu.error()));
    return std::move(*pdu);
}

}  // namespace

// A P-DATA-TF PDU carrying one PDV spends 6 body bytes on the PDV's length, context id and control
// byte, so a peer maximum of 16384 leaves 16378 value bytes per PDU.
uint32_t max_pdv_value_length(uint32_t peer_max_pdu) {
    uint32_t m = peer_max_pdu == 0 ? kUnlimitedPeerPduFallback : peer_max_pdu;
    // A peer maximum of 6 or less would leave nothing, so the result is held at 1 byte.
    return m > 6 ? m - 6 : 1;
}

// Linear search returning the first context with this id, or null when none was negotiated.
const NegotiatedContext* Association::context(uint8_t id) const {
    for (const auto& c : contexts_)
        if (c.id == id) return &c;
    return nullptr;
}

const NegotiatedContext* Association::first_accepted() const {
    for (const auto& c : contexts_)
        if (c.accepted()) return &c;
    return nullptr;
}

NetResult<Association> Association::accept(Socket socket, const AcceptorOptions& opts) {
    // Timeouts are set before the first read so the wait for the peer's request is already
    // bounded.
    socket.set_timeouts(opts.read_timeout, opts.write_timeout);
    // The request may exceed our own data limit up to the fixed association-PDU ceiling, so a
    // small configured max_pdu_length does not refuse a large proposal list.
    auto pdu = read_pdu(socket, std::max(kMaxAssociatePduLength, opts.max_pdu_length), opts.pdu_timeout);
    if (!pdu) return fail(std::move(pdu).error());

    // Sends the rejection best-effort, shuts the connection down and returns the error the caller
    // reports; a failed write does not change the outcome.
    auto send_rj = [&](AssociateRj rj) -> NetError {
        (void)socket.write_all(encode_pdu(rj));
        socket.shutdown_both();
        return NetError::make(NetError::Kind::Rejected, rj_text(rj));
    };

    // An A-ABORT needs no answer; the socket is simply dropped with the returned error.
    if (auto* ab = std::get_if<Abort>(&*pdu))
        return fail(NetError::make(NetError::Kind::Aborted, "association aborted by the peer: " + describe_abort_source(*ab)));
    auto* rq = std::get_if<AssociateRq>(&*pdu);
    // Any PDU other than a request is answered with a provider A-ABORT before giving up.
    if (!rq) {
        (void)socket.write_all(encode_pdu(Abort{kAbortSourceServiceProvider, kAbortReasonUnexpectedPdu}));
        socket.shutdown_both();
        return fail(protocol("unexpected PDU during association negotiation: " + describe_pdu(*pdu)));
    }
    // The version fields are bit masks: the request is accepted when it shares at least one bit
    // with ours.
    if ((rq->protocol_version & opts.protocol_version) == 0)
        return fail(send_rj(AssociateRj{kRejectPermanent, kRejectSourceServiceProviderAcse,
                                        kRejectReasonProtocolVersionNotSupported}));
    // The application context is compared only in strict mode; otherwise any name is accepted and
    // ours is sent back in the AC.
    if (opts.strict && rq->application_context != opts.application_context)
        return fail(send_rj(AssociateRj{kRejectPermanent, kRejectSourceServiceUser,
                                        kRejectReasonApplicationContextNotSupported}));
    // The access check returns a reject reason to refuse, or nothing to let the association
    // proceed.
    if (opts.access_check) {
        if (auto reason = opts.access_check(opts.ae_title, rq->calling_ae, rq->called_ae))
            return fail(send_rj(AssociateRj{kRejectPermanent, kRejectSourceServiceUser, *reason}));
    }

    AssociateAc ac;
    ac.protocol_version = opts.protocol_version;
    ac.called_ae = rq->called_ae;
    ac.calling_ae = rq->calling_ae;
    ac.application_context = opts.application_context;
    ac.user_info = own_user_info(opts.max_pdu_length);

    Association a;
    // Every proposed context gets one result item in the AC and one NegotiatedContext, in proposal
    // order, so ids and order match what the peer sent.
    for (const auto& pc : rq->presentation_contexts) {
        PresentationContextResult res;
        res.id = pc.id;
        NegotiatedContext n;
        n.id = pc.id;
        n.abstract_syntax = pc.abstract_syntax;
        bool known = std::find(opts.abstract_syntaxes.begin(), opts.abstract_syntaxes.end(), pc.abstract_syntax) !=
                     opts.abstract_syntaxes.end();
        // An abstract syntax is refused only when it is not listed and accept_any_abstract_syntax
        // is off.
        if (!known && !opts.accept_any_abstract_syntax) {
            res.result = static_cast<uint8_t>(PcResult::AbstractSyntaxNotSupported);
        } else {
            // The proposer's order decides: the first transfer syntax it lists that we also
            // support is chosen, regardless of our own list order.
            auto ts = std::find_if(pc.transfer_syntaxes.begin(), pc.transfer_syntaxes.end(), [&](const std::string& t) {
                return std::find(opts.transfer_syntaxes.begin(), opts.transfer_syntaxes.end(), t) !=
                       opts.transfer_syntaxes.end();
            });
            if (ts == pc.transfer_syntaxes.end()) {
                res.result = static_cast<uint8_t>(PcResult::TransferSyntaxesNotSupported);
            } else {
                res.result = static_cast<uint8_t>(PcResult::Acceptance);
                res.transfer_syntax = *ts;
            }
        }
        // A refused context still carries a transfer syntax sub-item; its value is not significant.
        const bool accepted = res.result == static_cast<uint8_t>(PcResult::Acceptance);
        // A refused context whose proposal had no transfer syntaxes keeps an empty transfer syntax
        // value in the AC.
        if (!accepted && !pc.transfer_syntaxes.empty()) res.transfer_syntax = pc.transfer_syntaxes.front();
        n.result = res.result;
        // Only accepted contexts record a transfer syntax locally, so an empty string marks a
        // context that cannot carry data.
        n.transfer_syntax = accepted ? res.transfer_syntax : std::string();
        ac.presentation_contexts.push_back(res);
        a.contexts_.push_back(std::move(n));
    }
    // The association is built only once the AC has been written; a failed write returns its error
    // and drops the socket.
    auto w = socket.write_all(encode_pdu(ac));
    if (!w) return fail(std::move(w).error());

    a.socket_ = std::move(socket);
    a.calling_ae_ = rq->calling_ae;
    a.called_ae_ = rq->called_ae;
    a.peer_max_pdu_ = rq->user_info.max_pdu_length;
    a.peer_user_info_ = rq->user_info;
    a.own_max_pdu_ = opts.max_pdu_length;
    // Only the accepting side stores the PDU timeout; receive_header passes it to read_header for
    // every later PDU.
    a.pdu_timeout_ = opts.pdu_timeout;
    a.strict_ = opts.strict;
    return a;
}

NetResult<Association> Association::request(const std::string& host, uint16_t port, const RequestorOptions& opts) {
    auto s = Socket::connect(host, port, opts.connect_timeout, opts.interrupted);
    if (!s) return fail(std::move(s).error());
    return request_over(std::move(*s), opts);
}

NetResult<Association> Association::request_over(Socket socket, const RequestorOptions& opts) {
    socket.set_timeouts(opts.read_timeout, opts.write_timeout);
    // The interrupt check is installed only when given, so a requestor without one keeps the
    // socket's uninterruptible waits.
    if (opts.interrupted) socket.set_interrupt(opts.interrupted);
    (void)socket.set_nodelay();
    AssociateRq rq;
    // An empty called AE title is replaced with "ANY-SCP".
    rq.called_ae = opts.called_ae.empty() ? std::string("ANY-SCP") : opts.called_ae;
    rq.calling_ae = opts.calling_ae;
    rq.application_context = opts.application_context;
    rq.presentation_contexts = opts.presentation_contexts;
    rq.user_info = own_user_info(opts.max_pdu_length);
    auto w = socket.write_all(encode_pdu(rq));
    if (!w) return fail(std::move(w).error());

    // The reply is read without a per-PDU deadline; only the read timeout bounds it.
    auto pdu = read_pdu(socket, std::max(kMaxAssociatePduLength, opts.max_pdu_length), Millis(0));
    if (!pdu) return fail(std::move(pdu).error());
    if (auto* rj = std::get_if<AssociateRj>(&*pdu)) {
        socket.shutdown_both();
        return fail(NetError::make(NetError::Kind::Rejected, rj_text(*rj)));
    }
    if (auto* ab = std::get_if<Abort>(&*pdu)) {
        socket.shutdown_both();
        return fail(NetError::make(NetError::Kind::Aborted, "association aborted by the peer: " + describe_abort_source(*ab)));
    }
    auto* ac = std::get_if<AssociateAc>(&*pdu);
    if (!ac) {
        (void)socket.write_all(encode_pdu(Abort{kAbortSourceServiceProvider, kAbortReasonUnexpectedPdu}));
        socket.shutdown_both();
        return fail(protocol("unexpected PDU during association negotiation: " + describe_pdu(*pdu)));
    }
    Association a;
    for (const auto& res : ac->presentation_contexts) {
        NegotiatedContext n;
        n.id = res.id;
        n.result = res.result;
        n.transfer_syntax = res.transfer_syntax;
        // The AC does not repeat abstract syntaxes, so they are looked up from our own proposals
        // by context id; with duplicate ids the last proposal wins, and an id we never proposed
        // gets none.
        for (const auto& p : opts.presentation_contexts)
            if (p.id == res.id) n.abstract_syntax = p.abstract_syntax;
        a.contexts_.push_back(std::move(n));
    }
    a.socket_ = std::move(socket);
    a.calling_ae_ = rq.calling_ae;
    a.called_ae_ = rq.called_ae;
    a.peer_max_pdu_ = ac->user_info.max_pdu_length;
    a.peer_user_info_ = ac->user_info;
    a.own_max_pdu_ = opts.max_pdu_length;
    // The requestor always checks incoming PDUs against its own maximum length.
    a.strict_ = true;
    return a;
}

NetResult<Association::Header> Association::receive_header() {
    char h[kPduHeaderLength];
    auto r = read_header(socket_, h, pdu_timeout_);
    if (!r) return fail(std::move(r).error());
    Header hd{static_cast<uint8_t>(h[0]), be32(h + 2)};
    // Non-strict acceptors allow PDUs up to the fixed association-PDU ceiling even when they
    // announced a smaller maximum; a limit of 0 means no check.
    uint32_t limit = strict_ ? own_max_pdu_ : kMaxAssociatePduLength;
    if (limit != 0 && hd.length > limit)
        return fail(protocol("PDU too large: " + std::to_string(hd.length) + " bytes, limit " + std::to_string(limit)));
    return hd;
}

// The deadline is cleared after this single read, so a body read in several read_body calls stays
// bounded by the PDU deadline only until the first one returns.
NetResult<void> Association::read_body(char* out, size_t n) {
    auto r = socket_.read_exact(out, n);
    socket_.clear_deadline();
    return r;
}

NetResult<Pdu> Association::receive() {
    auto h = receive_header();
    if (!h) return fail(std::move(h).error());
    std::string body;
    // Memory grows with bytes actually received, so an announced length within the limit still
    // cannot force a large allocation up front.
    auto r = read_growing(socket_, body, h->length);
    socket_.clear_deadline();
    if (!r) return fail(std::move(r).error());
    auto pdu = decode_pdu_body(h->type, body);
    if (!pdu) return fail(protocol("invalid PDU: " + pdu.error()));
    return std::move(*pdu);
}

NetResult<void> Association::send(const Pdu& pdu) { return socket_.write_all(encode_pdu(pdu)); }

// The command travels as one PDV with both the command and last bits set; it is not split, so it
// must fit the peer's maximum PDU. The header and value go out in one writev.
NetResult<void> Association::send_pdata_command(uint8_t pc_id, std::string_view command) {
    return socket_.write_all2(encode_single_pdv_header(pc_id, true, true, static_cast<uint32_t>(command.size())), command);
}

NetResult<void> Association::send_data_fragment(uint8_t pc_id, std::string_view data, bool last) {
    // Worked example with a peer maximum of 16384, chunk 16378: a call with 40000 bytes and
    // last=false sends two full PDUs and keeps 7244 bytes in pending_; a following call with 20000
    // bytes and last=true tops pending_ up with 9134 bytes, sends it, and sends the remaining
    // 10866 bytes as the last PDU.
    const size_t chunk = max_pdv_value_length(peer_max_pdu_);
    // Full PDUs go out as soon as there is enough; the remainder waits for more bytes or `last`.
    if (!pending_.empty()) {
        // Pending bytes from earlier calls are filled up to one chunk before any new data is sent
        // on its own, keeping the byte order intact.
        size_t take = std::min(chunk - pending_.size(), data.size());
        pending_.append(data.substr(0, take));
        data.remove_prefix(take);
        // A full pending chunk is held back when it is the end of the stream, so it goes out below
        // with the last bit set instead of being followed by an empty last PDV.
        if (pending_.size() == chunk && (!data.empty() || !last)) {
            auto r = socket_.write_all2(encode_single_pdv_header(pc_id, false, false, static_cast<uint32_t>(chunk)),
                                        pending_);
            pending_.clear();
            if (!r) return r;
        }
    }
    // A piece of exactly one chunk is likewise kept when it is the final piece, so the closing PDU
    // carries the last bit.
    while (data.size() > chunk || (data.size() == chunk && !last)) {
        auto r = socket_.write_all2(encode_single_pdv_header(pc_id, false, false, static_cast<uint32_t>(chunk)),
                                    data.substr(0, chunk));
        if (!r) return r;
        data.remove_prefix(chunk);
    }
    // Fewer than chunk bytes remain here; they wait in pending_ for the next call unless this is
    // the last fragment.
    pending_.append(data);
    // With no data and last=true this still sends a zero-length PDV marked last.
    if (last) {
        auto r = socket_.write_all2(
            encode_single_pdv_header(pc_id, false, true, static_cast<uint32_t>(pending_.size())), pending_);
        pending_.clear();
        return r;
    }
    return {};
}

NetResult<void> Association::send_data(uint8_t pc_id, std::string_view data) {
    // Any unfinished fragment stream is discarded, so the whole of `data` forms one message.
    pending_.clear();
    return send_data_fragment(pc_id, data, true);
}

NetResult<void> Association::release() {
    auto w = send(ReleaseRq{});
    if (!w) return w;
    // P-DATA that was still in flight is skipped until the release response arrives.
    for (;;) {
        auto p = receive();
        if (!p) {
            socket_.shutdown_both();
            return fail(std::move(p).error());
        }
        if (std::holds_alternative<ReleaseRp>(*p)) break;
        if (std::holds_alternative<PData>(*p)) continue;
        // A release collision: we answer with A-RELEASE-RP, ignoring a failed write, and end as if
        // the release had been confirmed.
        if (std::holds_alternative<ReleaseRq>(*p)) {
            // Both sides asked at once: answer and treat the release as done.
            (void)send(ReleaseRp{});
            break;
        }
        socket_.shutdown_both();
        if (auto* ab = std::get_if<Abort>(&*p))
            return fail(NetError::make(NetError::Kind::Aborted, "association aborted by the peer: " + describe_abort_source(*ab)));
        return fail(protocol("unexpected PDU instead of A-RELEASE-RP: " + describe_pdu(*p)));
    }
    // The connection is shut down but the descriptor stays open until close or destruction.
    socket_.shutdown_both();
    return {};
}

void Association::abort() {
    // Nothing is sent on a socket that was already closed or never connected.
    if (!socket_.valid()) return;
    (void)send(Abort{kAbortSourceServiceUser, 0});
    socket_.shutdown_both();
}

void Association::close() {
    // Shutdown before close lets the peer see an orderly end.
    socket_.shutdown_both();
    socket_.close();
}

}  // namespace dravlin::dicom::net

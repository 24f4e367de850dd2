// One association of the storage receiver: negotiation and the DIMSE loop. What becomes of each
// received data set is the InstanceSink's business.

#include <algorithm>
#include <cerrno>
#include <optional>

#include "dravlin/dicom/net/scp.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::dicom::net {

using util::fail;
using util::Result;
namespace log = util::log;
namespace fs = std::filesystem;

namespace {

// A command set is a few hundred bytes; one that grows past this is not a command.
constexpr size_t kMaxCommandBytes = 1 << 20;

// How a failed network step ends the association.
AssociationEnd end_of(const NetError& e) {
    switch (e.kind) {
        case NetError::Kind::Timeout: return AssociationEnd::TimedOut;
        case NetError::Kind::Closed:
        case NetError::Kind::Aborted: return AssociationEnd::AbortedByPeer;
        case NetError::Kind::Rejected: return AssociationEnd::Rejected;
        case NetError::Kind::Io:
            if (e.code == ECONNRESET || e.code == EPIPE) return AssociationEnd::AbortedByPeer;
            return AssociationEnd::AbortedByUs;
        default: return AssociationEnd::AbortedByUs;
    }
}

AssociationOutcome ended(AssociationEnd end, std::optional<ScpError> error = std::nullopt) {
    return AssociationOutcome{end, std::move(error)};
}

AssociationOutcome failed(const NetError& e) { return ended(end_of(e), ScpError::association(e.display())); }

class DimseLoop {
public:
    DimseLoop(Association& assoc, InstanceSink& sink) : assoc_(assoc), sink_(sink), calling_ae_(assoc.calling_ae()) {
        rx_.reserve(kScpMaxPduLength);
    }
    ~DimseLoop() {
        if (store_) sink_.abandon();
    }

    AssociationOutcome run();

private:
    // A C-STORE whose data set is being received.
    struct PendingStore {
        uint16_t message_id = 1;
        std::string sop_class;
        uint8_t request_pc = 0;
    };
    using Step = Result<void, AssociationOutcome>;

    NetResult<uint8_t> receive_next();
    std::optional<uint8_t> unaccepted_context() const;
    AssociationOutcome refuse_context(uint8_t pc);
    Step on_pdata();
    Step on_command(const std::string& command, uint8_t pc, bool pdu_has_data);
    Step finish_store();
    Step send_command(uint8_t pc, const std::string& command);
    std::string_view transfer_syntax_of(uint8_t pc) const;

    Association& assoc_;
    InstanceSink& sink_;
    std::string calling_ae_;
    std::string command_;
    std::optional<PendingStore> store_;
    // Reused for every PDU: P-DATA-TF bodies are split in place.
    std::string rx_;
    std::vector<PdvView> pdvs_;
};

// Reads the next PDU into the reusable buffer.
NetResult<uint8_t> DimseLoop::receive_next() {
    auto h = assoc_.receive_header();
    if (!h) return fail(std::move(h).error());
    rx_.resize(h->length);
    if (auto r = assoc_.read_body(rx_.data(), rx_.size()); !r) return fail(std::move(r).error());
    return h->type;
}

AssociationOutcome DimseLoop::run() {
    for (;;) {
        auto type = receive_next();
        const bool reading = store_.has_value();
        std::optional<Pdu> pdu;
        std::optional<NetError> err;
        if (type && *type == static_cast<uint8_t>(PduType::PData)) {
            if (auto r = split_pdvs(rx_, pdvs_); !r)
                err = NetError::make(NetError::Kind::Protocol, "invalid PDU: " + r.error());
        } else if (type) {
            auto d = decode_pdu_body(*type, rx_);
            if (d) pdu = std::move(*d);
            else err = NetError::make(NetError::Kind::Protocol, "invalid PDU: " + d.error());
        } else {
            err = std::move(type).error();
        }
        if (err) {
            // Only the main loop reports the failure; while a data set is read the caller does.
            if (!reading) log::warn(kScpLogTarget, "Error receiving PDU", {{"error", err->display()}});
            return failed(*err);
        }
        if (!pdu) {
            if (auto pc = unaccepted_context()) return refuse_context(*pc);
            if (auto r = on_pdata(); !r) return std::move(r).error();
        } else if (std::holds_alternative<ReleaseRq>(*pdu)) {
            // A release in the middle of a data set discards it without a word.
            if (!reading) log::info(kScpLogTarget, "Association release requested", {{"calling_ae", calling_ae_}});
            (void)assoc_.send(ReleaseRp{});
            return ended(AssociationEnd::Released);
        } else if (auto* ab = std::get_if<Abort>(&*pdu)) {
            if (reading)
                log::warn(kScpLogTarget, "Association aborted while reading data",
                          {log::fmt_field("source", describe_abort_source(*ab))});
            else
                log::warn(kScpLogTarget, "Association aborted",
                          {{"calling_ae", calling_ae_}, log::fmt_field("source", describe_abort_source(*ab))});
            return ended(AssociationEnd::AbortedByPeer);
        } else {
            log::warn(kScpLogTarget, reading ? "Unexpected PDU while reading data" : "Unexpected PDU received",
                      {log::fmt_field("pdu", describe_pdu(*pdu))});
        }
    }
}

// The first fragment of the PDU whose presentation context was not accepted (refused, or never
// proposed), if any. Such a context has no transfer syntax: whatever came on it cannot be read.
std::optional<uint8_t> DimseLoop::unaccepted_context() const {
    for (const auto& pdv : pdvs_) {
        const auto* ctx = assoc_.context(pdv.pc_id);
        if (!ctx || !ctx->accepted()) return pdv.pc_id;
    }
    return std::nullopt;
}

// A fragment on a context that was not accepted is a protocol error of the peer: the association
// is aborted before anything of the PDU is taken, and the data set it belongs to is dropped (the
// sink abandons it), so the peer never hears success for it.
AssociationOutcome DimseLoop::refuse_context(uint8_t pc) {
    log::warn(kScpLogTarget, "Data on a presentation context that was not accepted; aborting association",
              {{"calling_ae", calling_ae_}, {"pc_id", static_cast<unsigned>(pc)}});
    (void)assoc_.send(Abort{kAbortSourceServiceProvider, kAbortReasonInvalidPduParameter});
    return ended(AssociationEnd::AbortedByUs);
}

// Command fragments are gathered across PDUs until the last one; data fragments go to the sink
// while a C-STORE waits for its data set and are dropped otherwise.
DimseLoop::Step DimseLoop::on_pdata() {
    const bool has_data = std::any_of(pdvs_.begin(), pdvs_.end(), [](const PdvView& p) { return !p.is_command; });
    for (const auto& pdv : pdvs_) {
        if (pdv.is_command) {
            // A command fragment in the middle of a data set belongs to no request we can serve.
            if (store_) continue;
            if (command_.size() + pdv.data.size() > kMaxCommandBytes)
                return fail(ended(AssociationEnd::AbortedByUs,
                                  ScpError::association("command set larger than " + std::to_string(kMaxCommandBytes) +
                                                        " bytes")));
            command_ += pdv.data;
            if (pdv.is_last) {
                std::string cmd = std::move(command_);
                command_.clear();
                if (auto r = on_command(cmd, pdv.pc_id, has_data); !r) return r;
            }
        } else if (store_) {
            sink_.append(pdv.data, transfer_syntax_of(pdv.pc_id));
            if (pdv.is_last) {
                if (auto r = finish_store(); !r) return r;
            }
        }
    }
    return {};
}

DimseLoop::Step DimseLoop::on_command(const std::string& cmd, uint8_t pc, bool pdu_has_data) {
    const auto field = read_command_u16(cmd, kTagCommandField);
    if (field == kCStoreRq) {
        // An empty SOP class or instance UID counts as given; only a missing one is replaced.
        PendingStore s;
        s.message_id = read_command_u16(cmd, kTagMessageId).value_or(1);
        s.sop_class = read_command_uid(cmd, kTagAffectedSopClassUid).value_or(std::string(kFallbackSopClassUid));
        s.request_pc = pc;
        sink_.begin(StoreRequest{calling_ae_, s.sop_class, read_command_uid(cmd, kTagAffectedSopInstanceUid)});
        store_ = std::move(s);
        return {};
    }
    // Any other command that came with data in its PDU is dropped without a word or an answer.
    if (pdu_has_data) return {};
    if (field == kCEchoRq) return send_command(pc, build_c_echo_rsp(read_command_u16(cmd, kTagMessageId).value_or(1)));
    log::warn(kScpLogTarget, "Unsupported DIMSE command", {log::fmt_field("command", util::debug_opt_num(field))});
    return {};
}

DimseLoop::Step DimseLoop::finish_store() {
    const PendingStore s = std::move(*store_);
    store_.reset();
    const StoreReply reply = sink_.finish();
    const std::string rsp = build_c_store_rsp(s.message_id, s.sop_class, reply.sop_instance_uid, reply.status);
    if (reply.stop) {
        (void)assoc_.send_pdata_command(s.request_pc, rsp);
        return fail(ended(AssociationEnd::AbortedByUs, ScpError::channel_send()));
    }
    return send_command(s.request_pc, rsp);
}

DimseLoop::Step DimseLoop::send_command(uint8_t pc, const std::string& command) {
    if (auto w = assoc_.send_pdata_command(pc, command); !w) return fail(failed(w.error()));
    return {};
}

// The data set's transfer syntax is that of its fragment's presentation context (an accepted one:
// the PDU was checked before any of it was taken).
std::string_view DimseLoop::transfer_syntax_of(uint8_t pc) const {
    const auto* ctx = assoc_.context(pc);
    return ctx ? std::string_view(ctx->transfer_syntax) : std::string_view();
}

}  // namespace

std::string ScpError::display() const {
    switch (kind) {
        case Kind::Bind: return "Failed to bind SCP listener on " + addr + ": " + detail;
        case Kind::Io: return "IO error: " + detail;
        case Kind::Association: return "Association error: " + detail;
        case Kind::ChannelSend: return "Channel send error";
        case Kind::Staging: return "Failed to write DICOM file to staging: " + detail;
        case Kind::Encode: return "Failed to encode DICOM Part-10 file meta: " + detail;
    }
    return detail;
}

std::string_view association_end_name(AssociationEnd end) {
    switch (end) {
        case AssociationEnd::Released: return "released";
        case AssociationEnd::AbortedByPeer: return "aborted by the peer";
        case AssociationEnd::AbortedByUs: return "aborted by us";
        case AssociationEnd::TimedOut: return "timed out";
        case AssociationEnd::Rejected: return "rejected";
    }
    return "unknown";
}

std::optional<uint8_t> ScpAccessControl::check_calling_ae(const std::string&, const std::string& calling_ae,
                                                          const std::string&) const {
    if (allowlist_.empty()) return std::nullopt;
    for (const auto& a : allowlist_)
        if (a == calling_ae) return std::nullopt;
    return kRejectReasonCallingAeNotRecognized;
}

std::string default_transfer_syntax() { return std::string(kImplicitVrLittleEndian); }

Result<void, ScpError> send_pdata_command(Association& assoc, uint8_t pc_id, std::string_view command) {
    auto r = assoc.send_pdata_command(pc_id, command);
    if (!r) return fail(ScpError::association(r.error().display()));
    return {};
}

AssociationOutcome serve_association(Socket connection, const ScpConfig& config, InstanceSink& sink,
                                     Millis io_timeout) {
    (void)connection.set_nodelay();
    connection.set_quickack(true);
    AcceptorOptions opts;
    opts.ae_title = config.ae_title;
    ScpAccessControl access(config.allowlist);
    opts.access_check = [&access](const std::string& own, const std::string& calling, const std::string& called) {
        return access.check_calling_ae(own, calling, called);
    };
    for (auto s : kScpAbstractSyntaxes) opts.abstract_syntaxes.emplace_back(s);
    for (auto s : kScpTransferSyntaxes) opts.transfer_syntaxes.emplace_back(s);
    opts.accept_any_abstract_syntax = true;
    opts.max_pdu_length = kScpMaxPduLength;
    opts.strict = true;
    opts.read_timeout = io_timeout;
    opts.write_timeout = io_timeout;
    opts.pdu_timeout = io_timeout;

    auto assoc = Association::accept(std::move(connection), opts);
    if (!assoc) return failed(assoc.error());
    log::info(kScpLogTarget, "Association established", {{"calling_ae", assoc->calling_ae()}});
    AssociationOutcome out = DimseLoop(*assoc, sink).run();
    assoc->close();
    return out;
}

AssociationOutcome handle_association(Socket connection, const ScpConfig& config, const fs::path& staging_dir,
                                      ReceivedSender received_tx, Millis io_timeout,
                                      std::shared_ptr<StagingFlush> flush, dicom::StagedFileCheck staged_check) {
    StagingSink sink(staging_dir, std::move(received_tx), std::move(flush), std::move(staged_check));
    return serve_association(std::move(connection), config, sink, io_timeout);
}

}  // namespace dravlin::dicom::net

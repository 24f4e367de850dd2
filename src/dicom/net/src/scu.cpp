#include "dravlin/dicom/net/scu.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "dravlin/dicom/parser.hpp"
#include "dravlin/dicom/net/association.hpp"
#include "dravlin/dicom/net/command.hpp"
#include "dravlin/dicom/staging.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"

namespace dravlin::dicom::net {

using util::fail;
namespace fs = std::filesystem;

// ---- errors ------------------------------------------------------------------------------------

ScuError ScuError::connect(std::string host, std::string error, uint16_t port) {
    ScuError e;
    e.kind = Kind::Connect;
    e.host = std::move(host);
    e.text = std::move(error);
    e.port = port;
    return e;
}
ScuError ScuError::association(std::string text) {
    ScuError e;
    e.kind = Kind::Association;
    e.text = std::move(text);
    return e;
}
ScuError ScuError::no_presentation_context() {
    ScuError e;
    e.kind = Kind::NoPresentationContext;
    return e;
}
ScuError ScuError::store_failed(uint16_t status, std::string detail) {
    ScuError e;
    e.kind = Kind::StoreFailed;
    e.status = status;
    e.detail = std::move(detail);
    return e;
}
ScuError ScuError::unconfirmed(std::string text) {
    ScuError e;
    e.kind = Kind::Unconfirmed;
    e.text = std::move(text);
    return e;
}
ScuError ScuError::read_file(fs::path path, util::IoError error) {
    ScuError e;
    e.kind = Kind::ReadFile;
    e.path = std::move(path);
    e.io = std::move(error);
    return e;
}
ScuError ScuError::io_error(util::IoError error) {
    ScuError e;
    e.kind = Kind::Io;
    e.io = std::move(error);
    return e;
}
ScuError ScuError::join(std::string text) {
    ScuError e;
    e.kind = Kind::Join;
    e.text = std::move(text);
    return e;
}
ScuError ScuError::protocol(std::string text) {
    ScuError e;
    e.kind = Kind::Protocol;
    e.text = std::move(text);
    return e;
}
ScuError ScuError::parse_file(fs::path path, std::string error) {
    ScuError e;
    e.kind = Kind::ParseFile;
    e.path = std::move(path);
    e.text = std::move(error);
    return e;
}
ScuError ScuError::encode(std::string transfer_syntax, std::string error) {
    ScuError e;
    e.kind = Kind::Encode;
    e.transfer_syntax = std::move(transfer_syntax);
    e.text = std::move(error);
    return e;
}

ScuError ScuError::interrupted() {
    ScuError e;
    e.kind = Kind::Interrupted;
    return e;
}

std::string status_hex(uint16_t status) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(status));
    return buf;
}

std::string debug_command_field(std::optional<uint16_t> command) {
    return command ? "Some(" + std::to_string(*command) + ")" : std::string("None");
}

std::string debug_status(std::optional<uint16_t> status) {
    return status ? "Some(\"" + status_hex(*status) + "\")" : std::string("None");
}

std::string ScuError::display() const {
    switch (kind) {
        case Kind::Connect:
            return "Failed to connect to " + host + ":" + std::to_string(port) + ": " + text;
        case Kind::Association:
            return "Association negotiation failed: " + text;
        case Kind::NoPresentationContext:
            return "No presentation context accepted by remote SCP";
        case Kind::StoreFailed:
            return "C-STORE failed with status " + status_hex(status) + detail;
        case Kind::Unconfirmed:
            return "C-STORE dataset sent but response not confirmed: " + text;
        case Kind::ReadFile:
            return "Failed to read DICOM file " + util::path_text(path) + ": " + io.display();
        case Kind::Io:
            return "IO error: " + io.display();
        case Kind::Join:
            return "Task join error: " + text;
        case Kind::Protocol:
            return "Protocol error: " + text;
        case Kind::ParseFile:
            return "Failed to parse DICOM file " + util::path_text(path) + ": " + text;
        case Kind::Encode:
            return "Failed to encode dataset for transfer syntax " + transfer_syntax + ": " + text;
        case Kind::Interrupted:
            return "operation interrupted";
    }
    return "unknown sender error";
}

ScuError classify_association_error(std::string error_text, std::string_view host, uint16_t port) {
    std::string lower = error_text;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.find("presentation context") != std::string::npos) return ScuError::no_presentation_context();
    return ScuError::connect(std::string(host), std::move(error_text), port);
}

std::vector<std::string> store_transfer_syntaxes(std::string_view file_ts) {
    std::vector<std::string> out;
    // A transfer syntax sub-item with an empty UID makes the whole request malformed; a file
    // without one can still go out in the two native syntaxes.
    if (!file_ts.empty()) out.emplace_back(file_ts);
    for (std::string_view ts : {kExplicitVrLittleEndian, kImplicitVrLittleEndian})
        if (std::find(out.begin(), out.end(), ts) == out.end()) out.emplace_back(ts);
    return out;
}

namespace {

std::string dest_of(std::string_view host, uint16_t port) { return std::string(host) + ":" + std::to_string(port); }

RequestorOptions requestor(std::string_view calling_ae, std::string_view called_ae, PresentationContextProposal pc,
                           Millis connect, Millis read, Millis write, const ScuCallOptions& o) {
    RequestorOptions r;
    r.calling_ae = std::string(calling_ae);
    r.called_ae = std::string(called_ae);  // empty: the layer sends "ANY-SCP"
    r.presentation_contexts.push_back(std::move(pc));
    r.max_pdu_length = kScuMaxPduLength;
    r.connect_timeout = o.connect_timeout.value_or(connect);
    r.read_timeout = o.read_timeout.value_or(read);
    r.write_timeout = o.write_timeout.value_or(write);
    r.interrupted = o.interrupted;
    return r;
}

// Connects and requests the association. Quick ACKs are kept on: peers that write a PDU in
// several pieces with Nagle's algorithm on (storescp does) would otherwise wait for our delayed
// ACK, about 40 ms per exchange.
NetResult<Association> associate(std::string_view host, uint16_t port, const RequestorOptions& opts) {
    auto socket = Socket::connect(std::string(host), port, opts.connect_timeout, opts.interrupted);
    if (!socket) return fail(std::move(socket).error());
    socket->set_quickack(true);
    return Association::request_over(std::move(*socket), opts);
}

// An association left without an orderly end: release it all the same (a peer that answered a
// failure is usually still listening) and close, ignoring whatever goes wrong.
void give_up(Association& a) {
    (void)a.release();
    a.close();
}

// The same after the peer aborted or the connection failed: the association is already gone, and
// a release request would only wait for an answer that cannot come (a peer that aborted keeps the
// connection open until we close it).
void drop(Association& a) { a.close(); }

// The values of the command PDVs of one P-DATA-TF, in order; data PDVs are skipped.
std::string command_bytes(const PData& p) {
    std::string out;
    for (const auto& v : p.pdvs)
        if (v.is_command) out += v.data;
    return out;
}

util::IoError io_of(const NetError& e) { return util::IoError::custom(e.display(), e.code); }

// A wait that the caller's interrupt check ended says nothing about the peer: whatever step it
// cut short, it is reported as such.
ScuError or_interrupted(const NetError& e, ScuError otherwise) {
    return e.is_interrupted() ? ScuError::interrupted() : std::move(otherwise);
}

// Where "DICM" stands in a Part-10 file: after the 128-byte preamble.
constexpr size_t kPreambleSize = 128;
constexpr size_t kMarkerEnd = kPreambleSize + 4;

// The bytes of the open file `fd` from `at`, up to `n` of them; fewer where the file ends.
util::Result<std::string, util::IoError> read_at(int fd, off_t at, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out.data() + got, n - got, at + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(util::IoError::last());
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

// A failed load of `path` as the sender reports it: our stop; a read that failed, found the file
// changing or found no room, which a later attempt may make (nothing is wrong with the file); or
// the file itself (one too large to be read with its encoded copy included: no attempt takes less).
ScuError load_failed(const fs::path& path, const ParseError& e) {
    switch (e.cause) {
        case ParseError::Cause::Stopped: return ScuError::interrupted();
        case ParseError::Cause::Read:
        case ParseError::Cause::NoRoom: return ScuError::read_file(path, e.io);
        case ParseError::Cause::File: break;
    }
    if (e.kind == ParseError::Kind::Parse) return ScuError::parse_file(path, e.text);
    if (e.kind == ParseError::Kind::Io) return ScuError::parse_file(path, e.io.display());
    return ScuError::parse_file(path, e.display());
}

// The whole object of the open file `fd`, read by the reader of whole files, which walks every
// element before DCMTK reads it, through the descriptor (its /proc/self/fd link opens the same
// file, whatever its path leads to by now); the room it holds, with its encoded copy's, is taken
// as `wait` says. A file without its preamble is read as if it had one.
util::Result<DicomFile, ScuError> load_through(const fs::path& path, int fd, const ReadWait& wait) {
    const WholeRead with_copy{.encoded_copies = 1, .preamble_optional = true};
    auto file = open_dicom_file(fs::path("/proc/self/fd") / std::to_string(fd), wait, with_copy);
    if (file) return std::move(*file);
    return fail(load_failed(path, file.error()));
}

// Opens a Part-10 file whole into memory. The "DICM" marker is accepted after the 128-byte
// preamble or, for files written without a preamble, at the very start. The file came from outside
// (the cloud's RTSTRUCT): it is opened once, without waiting, only when it is a regular file, and
// every element of it is walked before DCMTK reads it, so a file nested or grown past the walk's
// bounds is refused with the walk's reason, never read.
util::Result<DicomFile, ScuError> open_part10(const fs::path& path, const ReadWait& wait) {
    const auto not_read = [&](std::string why) { return fail(ScuError::parse_file(path, std::move(why))); };
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return not_read(util::os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return not_read(util::os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return not_read(util::os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return not_read("not a regular file");
    auto head = read_at(fd.get(), 0, kMarkerEnd);
    if (!head) return fail(ScuError::read_file(path, head.error()));
    if ((head->size() == kMarkerEnd && std::string_view(*head).substr(kPreambleSize) == "DICM") ||
        (head->size() >= 4 && std::string_view(*head).substr(0, 4) == "DICM"))
        return load_through(path, fd.get(), wait);
    return not_read("not a DICOM Part-10 file (no DICM marker)");
}

// A file meta value exactly as stored, then cleaned of trailing NULs and spaces.
std::string meta_uid(DcmMetaInfo* meta, const DcmTagKey& tag) {
    if (!meta) return {};
    DcmElement* el = nullptr;
    if (meta->findAndGetElement(tag, el).bad() || !el) return {};
    char* raw = nullptr;
    Uint32 len = 0;
    if (el->getString(raw, len).bad() || !raw) return {};
    return trim_uid_end(std::string_view(raw, len));
}

}  // namespace

// ---- C-ECHO ------------------------------------------------------------------------------------

ScuResult<void> send_c_echo(std::string_view calling_ae, std::string_view host, uint16_t port,
                            std::string_view called_ae, const ScuCallOptions& options) {
    const std::string dest = dest_of(host, port);
    util::log::debug(kScuLogTarget, "Sending C-ECHO", {{"dest", dest}, {"dest_ae", called_ae}});

    PresentationContextProposal pc{1, std::string(kVerificationSopClass), {std::string(kImplicitVrLittleEndian)}};
    auto assoc = associate(host, port,
                           requestor(calling_ae, called_ae, std::move(pc), kEchoConnectTimeout, kEchoReadTimeout,
                                     kEchoWriteTimeout, options));
    if (!assoc)
        return fail(or_interrupted(assoc.error(), classify_association_error(assoc.error().display(), host, port)));
    Association& a = *assoc;

    const NegotiatedContext* ctx = a.first_accepted();
    if (!ctx) {
        give_up(a);
        return fail(ScuError::no_presentation_context());
    }
    if (auto w = a.send_pdata_command(ctx->id, build_c_echo_rq(1)); !w) {
        drop(a);
        return fail(or_interrupted(w.error(), ScuError::association("Failed to send C-ECHO: " + w.error().display())));
    }
    auto pdu = a.receive();
    if (!pdu) {
        drop(a);
        return fail(or_interrupted(
            pdu.error(), ScuError::protocol("Failed to receive C-ECHO response: " + pdu.error().display())));
    }
    const auto* pdata = std::get_if<PData>(&*pdu);
    if (!pdata) {
        if (std::holds_alternative<Abort>(*pdu))
            drop(a);
        else
            give_up(a);
        return fail(ScuError::protocol("Unexpected PDU in C-ECHO response: " + describe_pdu(*pdu)));
    }
    const auto status = read_command_u16(command_bytes(*pdata), kTagStatus);
    if (status && *status != kStatusSuccess) {
        give_up(a);
        return fail(ScuError::protocol("C-ECHO failed with status " + status_hex(*status)));
    }
    if (auto r = a.release(); !r) {
        a.close();
        return fail(ScuError::association("Failed to release C-ECHO association: " + r.error().display()));
    }
    a.close();
    util::log::debug(kScuLogTarget, "C-ECHO successful", {{"dest", dest}, {"dest_ae", called_ae}});
    return {};
}

// ---- C-STORE -----------------------------------------------------------------------------------

ScuResult<StoreOutcome> send_c_store(const fs::path& path, std::string_view calling_ae, std::string_view host,
                                     uint16_t port, std::string_view called_ae, const ScuCallOptions& options) {
    auto file = open_part10(path, options.read_wait);
    if (!file) return fail(std::move(file).error());
    DcmMetaInfo* meta = (*file)->getMetaInfo();
    const std::string sop_class = meta_uid(meta, DCM_MediaStorageSOPClassUID);
    const std::string sop_instance = meta_uid(meta, DCM_MediaStorageSOPInstanceUID);
    const std::string file_ts = meta_uid(meta, DCM_TransferSyntaxUID);
    if (sop_class.empty() || sop_instance.empty())
        return fail(ScuError::parse_file(path, "File Meta sem MediaStorageSOPClassUID/SOPInstanceUID"));

    const std::string dest = dest_of(host, port);
    util::log::debug(kScuLogTarget, "Sending DICOM file via C-STORE",
                     {{"path", util::path_text(path)},
                      {"sop_class", sop_class},
                      {"file_ts", file_ts},
                      {"dest", dest},
                      {"dest_ae", called_ae}});

    PresentationContextProposal pc{1, sop_class, store_transfer_syntaxes(file_ts)};
    auto assoc = associate(host, port,
                           requestor(calling_ae, called_ae, std::move(pc), kStoreConnectTimeout, kStoreReadTimeout,
                                     kStoreWriteTimeout, options));
    if (!assoc)
        return fail(or_interrupted(assoc.error(), classify_association_error(assoc.error().display(), host, port)));
    Association& a = *assoc;
    util::log::debug(kScuLogTarget, "Association established",
                     {{"calling_ae", calling_ae},
                      {"dest_ae", called_ae},
                      {"contexts", static_cast<uint64_t>(a.presentation_contexts().size())}});

    const NegotiatedContext* ctx = a.first_accepted();
    if (!ctx) {
        give_up(a);
        return fail(ScuError::no_presentation_context());
    }
    const uint8_t pc_id = ctx->id;
    const std::string ts = trim_uid_end(ctx->transfer_syntax);
    util::log::debug(kScuLogTarget, "Using accepted presentation context",
                     {{"pc_id", static_cast<uint64_t>(pc_id)}, {"transfer_syntax", ts}});

    if (DcmXfer(ts.c_str()).getXfer() == EXS_Unknown) {
        give_up(a);
        return fail(ScuError::encode(ts, "transfer syntax desconhecida"));
    }
    // The encoded copy is held beside the object until the object goes, and then until it is sent:
    // its room was taken with the object's.
    const uint32_t encoded = (*file)->getDataset()->calcElementLength(DcmXfer(ts.c_str()).getXfer(), EET_ExplicitLength);
    auto room = take_copy_room(*file, encoded, "an encoded copy of the data set");
    if (!room) {
        give_up(a);
        return fail(load_failed(path, room.error()));
    }
    auto data = encode_dataset(*(*file)->getDataset(), ts);
    if (!data) {
        give_up(a);
        return fail(ScuError::encode(ts, std::move(data).error()));
    }
    file->reset();  // the encoded bytes are all that is needed from here on

    if (auto w = a.send_pdata_command(pc_id, build_c_store_rq(1, sop_class, sop_instance)); !w) {
        drop(a);
        return fail(or_interrupted(w.error(), ScuError::association("Failed to send command: " + w.error().display())));
    }
    if (auto w = a.send_data(pc_id, *data); !w) {
        drop(a);
        return fail(or_interrupted(w.error(), ScuError::io_error(io_of(w.error()))));
    }
    data->clear();
    data->shrink_to_fit();
    room->release();  // the copy is gone: its room goes back while the answer is awaited

    auto pdu = a.receive();
    if (!pdu) {
        drop(a);
        // The whole data set is out: whatever ended the wait (the peer's silence, a lost
        // connection or our own stop), the destination may hold the object.
        return fail(ScuError::unconfirmed("failed to receive C-STORE-RSP: " + pdu.error().display()));
    }
    const auto* pdata = std::get_if<PData>(&*pdu);
    if (!pdata) {
        if (std::holds_alternative<Abort>(*pdu))
            drop(a);
        else
            give_up(a);
        return fail(ScuError::unconfirmed("unexpected PDU instead of C-STORE-RSP: " + describe_pdu(*pdu)));
    }
    const std::string cmd = command_bytes(*pdata);
    const auto command = read_command_u16(cmd, kTagCommandField);
    const auto status = read_command_u16(cmd, kTagStatus);
    util::log::debug(kScuLogTarget, "C-STORE response received",
                     {util::log::fmt_field("command", debug_command_field(command)),
                      util::log::fmt_field("status", debug_status(status))});

    if (command != kCStoreRsp) {
        give_up(a);
        return fail(ScuError::unconfirmed("expected C-STORE-RSP (0x8001), got " + debug_command_field(command)));
    }
    if (!status || *status == kStatusSuccess) {
        if (auto r = a.release(); !r) {
            a.close();
            // The destination has answered success: a stop that cuts the release short takes
            // nothing back, and a resend would store the object twice.
            if (!r.error().is_interrupted())
                return fail(ScuError::association("Failed to release association: " + r.error().display()));
            util::log::debug(kScuLogTarget, "C-STORE answered success; release cut short by the stop",
                             {{"path", util::path_text(path)}, {"dest", dest}, {"dest_ae", called_ae}});
            return StoreOutcome::success();
        }
        a.close();
        util::log::info(kScuLogTarget, "C-STORE completed successfully",
                        {{"path", util::path_text(path)}, {"dest", dest}, {"dest_ae", called_ae}});
        return StoreOutcome::success();
    }

    std::string detail;
    if (auto comment = read_error_comment(cmd); comment && !comment->empty()) detail = " \u2014 " + *comment;
    give_up(a);
    if ((*status & kStatusClassMask) == kStatusWarningClass) {
        util::log::warn(kScuLogTarget, "C-STORE aceito com WARNING pelo destino", {{"status", status_hex(*status)}});
        return StoreOutcome::accepted_with_warning(*status, std::move(detail));
    }
    return fail(ScuError::store_failed(*status, std::move(detail)));
}

// ---- async forms -------------------------------------------------------------------------------

namespace {

struct EchoJob {
    std::string calling_ae, host, called_ae;
    uint16_t port;
    std::shared_ptr<std::optional<ScuResult<void>>> result = std::make_shared<std::optional<ScuResult<void>>>();

    std::function<void()> body() const {
        return [calling = calling_ae, host = host, called = called_ae, port = port, out = result] {
            out->emplace(send_c_echo(calling, host, port, called));
        };
    }
    ScuResult<void> outcome(const std::optional<runtime::JoinOutcome>& joined) const {
        if (!joined) return fail(ScuError::join("task was cancelled"));
        if (joined->status == runtime::JoinStatus::Finished && *result) return std::move(**result);
        if (joined->status == runtime::JoinStatus::Panicked) return fail(ScuError::join("task panicked: " + joined->error));
        return fail(ScuError::join(joined->error.empty() ? std::string("task was cancelled") : joined->error));
    }
};

}  // namespace

ScuResult<void> send_c_echo_async(runtime::BlockingPool& pool, std::string_view calling_ae, std::string_view host,
                                  uint16_t port, std::string_view called_ae) {
    EchoJob job{std::string(calling_ae), std::string(host), std::string(called_ae), port};
    auto rx = pool.submit(job.body());
    return job.outcome(rx.recv());
}

ScuResult<void> send_c_echo_async(std::string_view calling_ae, std::string_view host, uint16_t port,
                                  std::string_view called_ae) {
    EchoJob job{std::string(calling_ae), std::string(host), std::string(called_ae), port};
    runtime::Task task = runtime::spawn_task("scu-echo", job.body());
    return job.outcome(task.join());
}

}  // namespace dravlin::dicom::net

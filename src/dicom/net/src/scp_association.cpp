// One association of the storage receiver: negotiation, the DIMSE loop, and the streaming of
// each received data set into its Part-10 file.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "dravlin/dicom/net/command.hpp"
#include "dravlin/dicom/net/scp.hpp"
#include "dravlin/util/error.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/text.hpp"
#include "dravlin/dicom/file_meta.hpp"

namespace dravlin::dicom::net {

using util::fail;
using util::Result;
namespace log = util::log;
namespace fs = std::filesystem;

namespace {

// A command set is a few hundred bytes; one that grows past this is not a command.
constexpr size_t kMaxCommandBytes = 1 << 20;
// Data is written in chunks of about this size rather than one write per fragment.
constexpr size_t kWriteChunk = 256 * 1024;

std::atomic<uint64_t> g_temp_counter{0};

Result<void, util::IoError> write_fully(int fd, std::string_view a, std::string_view b = {}) {
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    int first = 0;
    while (first < 2) {
        if (iov[first].iov_len == 0) {
            ++first;
            continue;
        }
        ssize_t r = ::writev(fd, &iov[first], 2 - first);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(util::IoError::last());
        }
        size_t done = static_cast<size_t>(r);
        while (first < 2 && done >= iov[first].iov_len) {
            done -= iov[first].iov_len;
            iov[first].iov_len = 0;
            ++first;
        }
        if (first < 2) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
            iov[first].iov_len -= done;
        }
    }
    return {};
}

// Places `tmp` at `target` only when nothing is there; EEXIST when something is.
int rename_no_replace(const fs::path& tmp, const fs::path& target) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without RENAME_NOREPLACE: link() refuses an existing target just the same.
    if (::link(tmp.c_str(), target.c_str()) != 0) return errno;
    ::unlink(tmp.c_str());
    return 0;
}

class AssociationHandler {
public:
    AssociationHandler(Association& assoc, const fs::path& staging, ReceivedSender& tx)
        : assoc_(assoc), staging_(staging), tx_(tx), calling_ae_(assoc.calling_ae()) {
        rx_.reserve(kScpMaxPduLength);
        buffer_.reserve(kWriteChunk + kScpMaxPduLength);
    }
    ~AssociationHandler() { discard_store(); }

    Result<void, ScpError> run();

private:
    enum class StoreState { Buffering, Writing, Duplicate, EncodeFailed, WriteFailed };
    struct Store {
        uint16_t message_id = 1;
        std::string sop_class;
        std::optional<std::string> sop_instance;  // as read from the request
        uint8_t request_pc = 0;
        std::optional<uint8_t> data_pc;
        StoreState state = StoreState::Buffering;
        std::string sop_text;  // the instance text of logs and the file meta
        fs::path target;
        fs::path temp;
        int fd = -1;
        std::string error;  // for EncodeFailed / WriteFailed
    };

    NetResult<uint8_t> receive_next();
    Result<void, ScpError> on_pdata();
    Result<void, ScpError> on_command(const std::string& command, uint8_t pc, bool pdu_has_data);
    void feed(uint8_t pc, std::string_view data);
    void begin(Store& s);
    void flush(Store& s, bool force);
    void write_failed(Store& s, const util::IoError& e);
    Result<void, ScpError> finish_store();
    Result<void, ScpError> respond(const Store& s, uint16_t status);
    void discard_store();

    Association& assoc_;
    const fs::path& staging_;
    ReceivedSender& tx_;
    std::string calling_ae_;
    std::string command_;
    std::unique_ptr<Store> store_;
    // Reused for every PDU and every instance: per-PDU and per-instance allocations of this size
    // make the allocator hand memory back and forth with the kernel, which costs more than the I/O.
    std::string rx_;
    std::vector<PdvView> pdvs_;
    std::string buffer_;
};

// Reads the next PDU into the reusable buffer; P-DATA-TF bodies are used in place.
NetResult<uint8_t> AssociationHandler::receive_next() {
    auto h = assoc_.receive_header();
    if (!h) return util::fail(std::move(h).error());
    rx_.resize(h->length);
    if (auto r = assoc_.read_body(rx_.data(), rx_.size()); !r) return util::fail(std::move(r).error());
    return h->type;
}

Result<void, ScpError> AssociationHandler::run() {
    for (;;) {
        auto type = receive_next();
        const bool reading = store_ != nullptr;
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
            // While a data set is read the caller reports the failure; only the main loop logs it.
            if (!reading) log::warn(kScpLogTarget, "Error receiving PDU", {{"error", err->display()}});
            discard_store();
            return fail(ScpError::association(err->display()));
        }
        if (!pdu) {
            auto r = on_pdata();
            if (!r) {
                discard_store();
                return r;
            }
        } else if (std::holds_alternative<ReleaseRq>(*pdu)) {
            if (!reading) log::info(kScpLogTarget, "Association release requested", {{"calling_ae", calling_ae_}});
            discard_store();
            (void)assoc_.send(ReleaseRp{});
            return {};
        } else if (auto* ab = std::get_if<Abort>(&*pdu)) {
            if (reading)
                log::warn(kScpLogTarget, "Association aborted while reading data", {log::fmt_field("source", describe_abort_source(*ab))});
            else
                log::warn(kScpLogTarget, "Association aborted",
                          {{"calling_ae", calling_ae_}, log::fmt_field("source", describe_abort_source(*ab))});
            discard_store();
            return {};
        } else {
            log::warn(kScpLogTarget, reading ? "Unexpected PDU while reading data" : "Unexpected PDU received",
                      {log::fmt_field("pdu", describe_pdu(*pdu))});
        }
    }
}

Result<void, ScpError> AssociationHandler::on_pdata() {
    const bool has_data = std::any_of(pdvs_.begin(), pdvs_.end(), [](const PdvView& p) { return !p.is_command; });
    for (const auto& pdv : pdvs_) {
        if (pdv.is_command) {
            // A command fragment in the middle of a data set belongs to no request we can serve.
            if (store_) continue;
            if (command_.size() + pdv.data.size() > kMaxCommandBytes)
                return fail(ScpError::association("command set larger than " + std::to_string(kMaxCommandBytes) + " bytes"));
            command_ += pdv.data;
            if (pdv.is_last) {
                std::string cmd = std::move(command_);
                command_.clear();
                auto r = on_command(cmd, pdv.pc_id, has_data);
                if (!r) return r;
            }
        } else {
            // Data without a pending C-STORE (e.g. the identifier of an unsupported request) is dropped.
            if (!store_) continue;
            feed(pdv.pc_id, pdv.data);
            if (pdv.is_last) {
                auto r = finish_store();
                if (!r) return r;
            }
        }
    }
    return {};
}

Result<void, ScpError> AssociationHandler::on_command(const std::string& cmd, uint8_t pc, bool pdu_has_data) {
    auto field = read_command_u16(cmd, kTagCommandField);
    if (field == kCEchoRq) {
        uint16_t mid = read_command_u16(cmd, kTagMessageId).value_or(1);
        return send_pdata_command(assoc_, pc, build_c_echo_rsp(mid));
    }
    if (field == kCStoreRq) {
        Store s;
        s.message_id = read_command_u16(cmd, kTagMessageId).value_or(1);
        s.sop_class = read_command_uid(cmd, kTagAffectedSopClassUid).value_or(std::string(kFallbackSopClassUid));
        s.sop_instance = read_command_uid(cmd, kTagAffectedSopInstanceUid);
        s.request_pc = pc;
        store_ = std::make_unique<Store>(std::move(s));
        buffer_.clear();
        return {};
    }
    // Only a command alone in its PDU is reported; one that came with data is dropped quietly.
    if (!pdu_has_data)
        log::warn(kScpLogTarget, "Unsupported DIMSE command", {log::fmt_field("command", util::debug_opt_num(field))});
    return {};
}

void AssociationHandler::feed(uint8_t pc, std::string_view data) {
    Store& s = *store_;
    if (!s.data_pc) s.data_pc = pc;
    switch (s.state) {
        case StoreState::Buffering:
            buffer_.append(data);
            if (buffer_.size() >= kUnknownStemHashBytes) begin(s);
            break;
        case StoreState::Writing:
            buffer_.append(data);
            flush(s, false);
            break;
        default: break;  // a duplicate or a failed store only drains its data
    }
}

// Names the instance (the unknown stem needs the first bytes of the data set), checks for a
// stored duplicate, and opens the temporary file with the Part-10 header and the bytes so far.
void AssociationHandler::begin(Store& s) {
    std::string stem;
    std::string sanitized = s.sop_instance ? util::sanitize_uid(*s.sop_instance) : std::string();
    if (!sanitized.empty()) {
        stem = sanitized;
        s.sop_text = *s.sop_instance;
    } else {
        // No usable UID: a name from the content, so such instances do not all share one file name.
        stem = unknown_instance_stem(buffer_);
        s.sop_text = s.sop_instance && !s.sop_instance->empty() ? *s.sop_instance : stem;
    }
    s.target = staging_ / (stem + ".dcm");

    struct stat st {};
    if (::lstat(s.target.c_str(), &st) == 0) {
        s.state = StoreState::Duplicate;
        buffer_.clear();
        return;
    }

    std::string ts = default_transfer_syntax();
    if (s.data_pc) {
        if (const auto* ctx = assoc_.context(*s.data_pc); ctx && ctx->accepted()) ts = ctx->transfer_syntax;
    }
    auto header = dicom::encode_part10_header(s.sop_class, s.sop_text, ts);
    if (!header) {
        s.state = StoreState::EncodeFailed;
        s.error = ScpError::encode(header.error()).display();
        buffer_.clear();
        return;
    }

    s.temp = staging_ / (stem + ".dcm." + std::to_string(::getpid()) + "-" +
                         std::to_string(g_temp_counter.fetch_add(1)) + ".partial");
    s.fd = ::open(s.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (s.fd < 0) {
        write_failed(s, util::IoError::last());
        return;
    }
    auto w = write_fully(s.fd, *header, buffer_);
    buffer_.clear();
    if (!w) {
        write_failed(s, w.error());
        return;
    }
    s.state = StoreState::Writing;
}

void AssociationHandler::flush(Store& s, bool force) {
    if (s.state != StoreState::Writing || buffer_.empty()) return;
    if (!force && buffer_.size() < kWriteChunk) return;
    auto w = write_fully(s.fd, buffer_);
    buffer_.clear();
    if (!w) write_failed(s, w.error());
}

void AssociationHandler::write_failed(Store& s, const util::IoError& e) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    if (!s.temp.empty()) ::unlink(s.temp.c_str());
    s.temp.clear();
    s.state = StoreState::WriteFailed;
    s.error = e.display();
    buffer_.clear();
}

Result<void, ScpError> AssociationHandler::respond(const Store& s, uint16_t status) {
    std::string uid = s.sop_instance ? *s.sop_instance : s.sop_text;
    return send_pdata_command(assoc_, s.request_pc, build_c_store_rsp(s.message_id, s.sop_class, uid, status));
}

Result<void, ScpError> AssociationHandler::finish_store() {
    Store& s = *store_;
    if (s.state == StoreState::Buffering) begin(s);
    flush(s, true);
    if (s.state == StoreState::Writing) {
        int fd = s.fd;
        s.fd = -1;
        if (::close(fd) != 0) write_failed(s, util::IoError::last());
    }

    Result<void, ScpError> out;
    switch (s.state) {
        case StoreState::Duplicate:
            log::debug(kScpLogTarget, "Duplicate SOP Instance UID, skipping write (dedupe)", {{"sop_uid", s.sop_text}});
            out = respond(s, 0x0000);
            break;
        case StoreState::EncodeFailed:
            log::error(kScpLogTarget, "Failed to encode Part-10 file", {{"error", s.error}, {"sop_uid", s.sop_text}});
            out = respond(s, 0xA700);
            break;
        case StoreState::WriteFailed:
            log::error(kScpLogTarget, "Failed to write DICOM file", {{"error", s.error}, {"path", s.target.string()}});
            out = respond(s, 0xA700);
            break;
        case StoreState::Writing: {
            int err = rename_no_replace(s.temp, s.target);
            if (err == EEXIST) {
                // Another association stored the same instance meanwhile.
                ::unlink(s.temp.c_str());
                s.temp.clear();
                log::debug(kScpLogTarget, "Duplicate SOP Instance UID, skipping write (dedupe)", {{"sop_uid", s.sop_text}});
                out = respond(s, 0x0000);
                break;
            }
            if (err != 0) {
                write_failed(s, util::IoError::from_errno(err));
                log::error(kScpLogTarget, "Failed to write DICOM file", {{"error", s.error}, {"path", s.target.string()}});
                out = respond(s, 0xA700);
                break;
            }
            s.temp.clear();
            log::debug(kScpLogTarget, "Wrote received DICOM file", {{"path", s.target.string()}, {"sop_uid", s.sop_text}});
            // The file is handed on before the peer hears success: a closed queue means nobody will
            // take it, so the peer is told to send it again later instead.
            if (!tx_.send(ReceivedDicomFile{s.target, calling_ae_})) {
                ::unlink(s.target.c_str());
                log::warn(kScpLogTarget, "SCP channel closed, stopping association");
                (void)respond(s, 0xA700);
                store_.reset();
                return fail(ScpError::channel_send());
            }
            out = respond(s, 0x0000);
            break;
        }
        case StoreState::Buffering: break;  // not reached: begin() always leaves this state
    }
    discard_store();
    return out;
}

void AssociationHandler::discard_store() {
    if (!store_) return;
    if (store_->fd >= 0) ::close(store_->fd);
    if (!store_->temp.empty()) ::unlink(store_->temp.c_str());
    store_.reset();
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

std::optional<uint8_t> ScpAccessControl::check_calling_ae(const std::string&, const std::string& calling_ae,
                                                          const std::string&) const {
    if (allowlist_.empty()) return std::nullopt;
    for (const auto& a : allowlist_)
        if (a == calling_ae) return std::nullopt;
    return kRejectReasonCallingAeNotRecognized;
}

std::string unknown_instance_stem(std::string_view data) {
    uint64_t h = 0xcbf29ce484222325ULL;
    size_t n = std::min(data.size(), kUnknownStemHashBytes);
    for (size_t i = 0; i < n; ++i) {
        h ^= static_cast<uint8_t>(data[i]);
        h *= 0x100000001b3ULL;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return std::string("unknown_") + buf;
}

std::string default_transfer_syntax() { return std::string(kImplicitVrLittleEndian); }

Result<std::string, ScpError> build_part10_bytes(std::string_view ts, std::string_view sop_class,
                                                 std::string_view sop_instance, std::string_view data) {
    auto header = dicom::encode_part10_header(sop_class, sop_instance, ts);
    if (!header) return fail(ScpError::encode(header.error()));
    std::string out;
    out.reserve(header->size() + data.size());
    out += *header;
    out += data;
    return out;
}

Result<void, ScpError> send_pdata_command(Association& assoc, uint8_t pc_id, std::string_view command) {
    auto r = assoc.send_pdata_command(pc_id, command);
    if (!r) return fail(ScpError::association(r.error().display()));
    return {};
}

Result<void, ScpError> handle_association(Socket connection, const ScpConfig& config, const fs::path& staging_dir,
                                          ReceivedSender received_tx, Millis io_timeout) {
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

    auto assoc = Association::accept(std::move(connection), opts);
    if (!assoc) return fail(ScpError::association(assoc.error().display()));
    log::info(kScpLogTarget, "Association established", {{"calling_ae", assoc->calling_ae()}});
    Result<void, ScpError> r;
    {
        AssociationHandler h(*assoc, staging_dir, received_tx);
        r = h.run();
    }
    assoc->close();
    return r;
}

}  // namespace dravlin::dicom::net

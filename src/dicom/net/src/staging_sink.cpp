// The receiver's instances as Part-10 files in the staging directory: naming, dedupe, the
// temporary file each data set is streamed into, the flushes that put it on disk before it is
// acknowledged, and the hand-over on the received-file queue.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "dravlin/dicom/detail/element_header.hpp"
#include "dravlin/dicom/file_meta.hpp"
#include "dravlin/dicom/parser.hpp"
#include "dravlin/dicom/staging.hpp"
#include "dravlin/dicom/net/scp.hpp"
#include "dravlin/dicom/net/scu.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"
#include "pending_buffers.hpp"

namespace dravlin::dicom::net {

using util::fail;
using util::Result;
namespace log = util::log;
namespace fs = std::filesystem;

namespace {

// Data is written in chunks of about this size rather than one write per fragment.
constexpr size_t kWriteChunk = 256 * 1024;

std::atomic<uint64_t> g_temp_counter{0};

Result<void, util::IoError> write_fully(int fd, std::string_view a, std::string_view b = {}) {
    PendingBuffers pending(a, b);
    while (!pending.empty()) {
        ssize_t r = ::writev(fd, pending.data(), pending.count());
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(util::IoError::last());
        }
        pending.consume(static_cast<size_t>(r));
    }
    return {};
}

// A fresh temporary name in the staging directory. It ends in ".partial", so nothing takes it
// for an instance, and start-up clears such leftovers.
fs::path temp_name(const fs::path& dir, const std::string& stem) {
    return dir / (stem + ".dcm." + std::to_string(::getpid()) + "-" + std::to_string(g_temp_counter.fetch_add(1)) +
                  ".partial");
}

util::UniqueFd create_exclusive(const fs::path& p) {
    return util::UniqueFd(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
}

// The bytes at the start of `data` taken by elements of group 0002 in the given encoding: where the
// first element of another group begins (0 when the data starts with one), or where the data ends
// when it is `complete`. 0 too when the bytes are no such elements (a VR that is not two capital
// letters, an undefined length, the data ending inside an element); nullopt when the data ends
// inside them and more is coming.
std::optional<size_t> group_0002_run(std::string_view data, detail::ElementEncoding encoding, bool complete) {
    const std::optional<size_t> ends_inside = complete ? std::optional<size_t>(0) : std::nullopt;
    size_t at = 0;
    for (;;) {
        if (at == data.size()) return complete ? std::optional<size_t>(at) : std::nullopt;
        const std::string_view rest = data.substr(at);
        if (rest.size() < detail::kElementHeaderSize) return ends_inside;
        // The group decides first: an element of another group ends the run whatever follows its tag.
        if (detail::read_u16(rest.data(), encoding.big_endian) != 0x0002) return at;
        const auto header = detail::read_element_header(rest, encoding);
        if (!header) return header.error() == detail::HeaderFault::Short ? ends_inside : std::optional<size_t>(0);
        if (header->value_length == detail::kUndefinedLength) return 0;
        const uint64_t length = header->size + uint64_t{header->value_length};
        if (length > rest.size()) return ends_inside;
        at += length;
    }
}

// How many bytes at the start of a data set are a file meta group, which a peer sending a file's
// content may put there: it belongs to no data set, and the staged file has a meta group of its
// own. The group as a file holds it is Explicit VR Little Endian whatever the data set's syntax; a
// sender that took it for part of the data set may have encoded it in the data set's syntax. In an
// Explicit VR Little Endian data set DCMTK would read it as elements of the data set, and in the
// others as garbage; dropped, the data set reads alike in all three. nullopt while more bytes are
// needed to tell.
std::optional<size_t> leading_meta_group(std::string_view data, std::string_view ts, bool complete) {
    const auto as_in_a_file = group_0002_run(data, {true, false}, complete);
    if (as_in_a_file != size_t{0}) return as_in_a_file;
    if (ts == kImplicitVrLittleEndian) return group_0002_run(data, {false, false}, complete);
    if (ts == kExplicitVrBigEndian) return group_0002_run(data, {true, true}, complete);
    return 0;
}

// A staging error as the receiver reports a failed store.
util::IoError io_error_of(const dicom::ParseError& e) {
    return e.kind == dicom::ParseError::Kind::Io ? e.io : util::IoError::custom(e.display());
}

}  // namespace

StagingFlush::StagingFlush(fs::path dir) : dir_(std::move(dir)) {}

Result<void, util::IoError> StagingFlush::file(int fd) {
    if (::fdatasync(fd) != 0) return fail(util::IoError::last());
    return {};
}

Result<void, util::IoError> StagingFlush::sync_directory(const fs::path& dir) { return util::fsync_dir(dir); }

Result<void, util::IoError> StagingFlush::directory() {
    std::unique_lock lock(mutex_);
    // A flush that is running may have begun before the caller's rename; the next one serves it,
    // together with everyone else who comes while this one runs.
    Waiter me;
    me.round = started_ + 1;
    waiting_.push_back(&me);
    while (!me.done) {
        if (flushing_) {
            ended_.wait(lock);
            continue;
        }
        flushing_ = true;
        const uint64_t round = ++started_;
        lock.unlock();
        const auto flushed = sync_directory(dir_);
        lock.lock();
        flushing_ = false;
        std::erase_if(waiting_, [&](Waiter* w) {
            if (w->round > round) return false;
            w->done = true;
            if (!flushed) w->error = flushed.error();
            return true;
        });
        ended_.notify_all();
    }
    if (me.error) return fail(*me.error);
    return {};
}

size_t StagingFlush::waiting() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

std::string unknown_instance_stem(std::string_view data) {
    return "unknown_" + dicom::fnv1a64_hex(data.substr(0, std::min(data.size(), kUnknownStemHashBytes)));
}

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

StagingSink::StagingSink(fs::path staging_dir, ReceivedSender received_tx, std::shared_ptr<StagingFlush> flush,
                         dicom::StagedFileCheck staged_check)
    : staging_(std::move(staging_dir)),
      tx_(std::move(received_tx)),
      flush_(flush ? std::move(flush) : std::make_shared<StagingFlush>(staging_)),
      staged_check_(std::move(staged_check)) {
    buffer_.reserve(kWriteChunk + kScpMaxPduLength);
}

StagingSink::~StagingSink() { abandon(); }

void StagingSink::begin(const StoreRequest& request) {
    abandon();
    request_ = request;
    state_ = State::Buffering;
    sop_text_.clear();
    data_set_uid_.clear();
    series_uid_.clear();
    error_.clear();
    last_ts_.clear();
}

void StagingSink::append(std::string_view fragment, std::string_view transfer_syntax) {
    if (last_ts_ != transfer_syntax) last_ts_.assign(transfer_syntax);
    switch (state_) {
        case State::Buffering:
            buffer_.append(fragment);
            // The name of an instance without a usable UID comes from its first bytes.
            if (buffer_.size() >= kUnknownStemHashBytes) open_file(false);
            break;
        case State::Writing:
            buffer_.append(fragment);
            flush(false);
            break;
        default: break;  // a failed store only drains its data
    }
}

// Names the instance and opens the temporary file with the Part-10 header and the bytes so far,
// less a file meta group they begin with. Waits for more bytes while they may still be inside such
// a group, unless `complete`.
void StagingSink::open_file(bool complete) {
    const std::string ts = last_ts_.empty() ? default_transfer_syntax() : last_ts_;
    auto meta = leading_meta_group(buffer_, ts, complete);
    if (!meta) {
        if (buffer_.size() < kMaxLeadingMetaGroup) return;
        meta = 0;  // no meta group is that long: left in, for the check to judge
    }
    std::string stem;
    if (request_.sop_instance_uid && !request_.sop_instance_uid->empty()) {
        sop_text_ = *request_.sop_instance_uid;
        // A name no file can have is the instance's own fault: no later try would store it.
        if (auto refused = dicom::staged_name_refusal(staging_, sop_text_))
            return refuse(kStatusCannotUnderstand, *refused);
        stem = dicom::staged_instance_stem(*request_.sop_instance_uid);
    } else {
        // No UID: a name from the content, so such instances do not all share one file name. From
        // the data set's own first bytes, the meta group left out, so that the same data set sent
        // with and without one gets one name: the second is then a copy.
        const std::string_view data = std::string_view(buffer_).substr(*meta);
        if (!complete && data.size() < kUnknownStemHashBytes) return;
        stem = unknown_instance_stem(data);
        sop_text_ = stem;
    }
    target_ = staging_ / (stem + ".dcm");

    if (*meta > 0) {
        log::debug(kScpLogTarget, "Dropped the file meta group the data set began with",
                   {{"sop_uid", sop_text_}, {"bytes", std::to_string(*meta)}});
        buffer_.erase(0, *meta);
    }
    header_ts_ = ts;
    auto header = dicom::encode_part10_header(request_.sop_class_uid, sop_text_, header_ts_);
    if (!header) {
        state_ = State::EncodeFailed;
        error_ = ScpError::encode(header.error()).display();
        buffer_.clear();
        return;
    }
    header_size_ = header->size();
    temp_ = temp_name(staging_, stem);
    fd_ = create_exclusive(temp_);
    if (!fd_.valid()) {
        fail_write(util::IoError::last());
        return;
    }
    auto w = write_fully(fd_.get(), *header, buffer_);
    buffer_.clear();
    if (!w) {
        fail_write(w.error());
        return;
    }
    state_ = State::Writing;
}

void StagingSink::flush(bool force) {
    if (state_ != State::Writing || buffer_.empty()) return;
    if (!force && buffer_.size() < kWriteChunk) return;
    auto w = write_fully(fd_.get(), buffer_);
    buffer_.clear();
    if (!w) fail_write(w.error());
}

void StagingSink::discard_temp() {
    fd_.reset();
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

void StagingSink::fail_write(const util::IoError& e) {
    discard_temp();
    state_ = State::WriteFailed;
    error_ = e.display();
    buffer_.clear();
}

// The file names the transfer syntax of the data set's last fragment. A peer that switched
// presentation contexts after the header was written gets its header replaced: in place when the
// new one is as long, else in a new temporary file the data is copied into.
void StagingSink::rewrite_header() {
    auto header = dicom::encode_part10_header(request_.sop_class_uid, sop_text_, last_ts_);
    if (!header) {
        discard_temp();
        state_ = State::EncodeFailed;
        error_ = ScpError::encode(header.error()).display();
        return;
    }
    if (header->size() == header_size_) {
        if (::pwrite(fd_.get(), header->data(), header->size(), 0) != static_cast<ssize_t>(header->size())) {
            fail_write(errno != 0 ? util::IoError::last() : util::IoError::custom("short write"));
            return;
        }
    } else {
        const fs::path moved = temp_name(staging_, target_.stem().string());
        util::UniqueFd out = create_exclusive(moved);
        if (!out.valid()) {
            fail_write(util::IoError::last());
            return;
        }
        auto w = write_fully(out.get(), *header);
        std::string chunk(kWriteChunk, '\0');
        for (off_t at = static_cast<off_t>(header_size_); w;) {
            const ssize_t n = ::pread(fd_.get(), chunk.data(), chunk.size(), at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) w = fail(util::IoError::last());
            if (n <= 0) break;
            w = write_fully(out.get(), std::string_view(chunk.data(), static_cast<size_t>(n)));
            at += n;
        }
        if (!w) {
            ::unlink(moved.c_str());
            fail_write(w.error());
            return;
        }
        ::unlink(temp_.c_str());
        temp_ = moved;
        fd_ = std::move(out);
    }
    header_ts_ = last_ts_;
    header_size_ = header->size();
}

// What ingest would do with the file, found out before the peer is told it is stored: the file
// validator admits a file by the same read (dicom::read_dicom_file), and records it under the data
// set's SOP Instance UID, which must then be the instance the command named. The data set must also
// be whole: parse_whole_dicom_file measures what follows the pixel data without loading it. The
// read comes from the page cache: the file was just written.
void StagingSink::check_data_set() {
    auto md = dicom::parse_whole_dicom_file(temp_);
    if (!md) {
        const dicom::ParseError& e = md.error();
        switch (e.cause) {
            // No room to read it within the wait, the service's reads holding all there is: the
            // peer is told so (out of resources), and may send it again.
            case dicom::ParseError::Cause::NoRoom:
            case dicom::ParseError::Cause::Stopped: return refuse(kStatusOutOfResources, e.display());
            // Our own file unreadable: a failure of ours, which the peer may retry.
            case dicom::ParseError::Cause::Read: return fail_write(e.io);
            case dicom::ParseError::Cause::File: break;
        }
        // The file is our own: one that cannot be opened as it was written is our failure too.
        if (e.kind == dicom::ParseError::Kind::Io) return fail_write(e.io);
        if (e.kind == dicom::ParseError::Kind::ReadFailed) return fail_write(util::IoError::custom(e.display()));
        return refuse(kStatusCannotUnderstand, e.display());
    }
    data_set_uid_ = md->sop_instance_uid;
    series_uid_ = md->series_instance_uid;
    // Ingest reads the UID trimmed of white space; so is the command's compared.
    if (request_.sop_instance_uid && !request_.sop_instance_uid->empty() &&
        util::trim_ws(*request_.sop_instance_uid) != md->sop_instance_uid) {
        refuse(kStatusDataSetMismatch, "SOP Instance UID of the data set (" + md->sop_instance_uid +
                                           ") differs from the command's (" + *request_.sop_instance_uid + ")");
    }
}

void StagingSink::refuse(uint16_t status, std::string reason) {
    discard_temp();
    state_ = State::Refused;
    refused_status_ = status;
    error_ = std::move(reason);
    buffer_.clear();
}

StoreReply StagingSink::answer(uint16_t status, bool stop) const {
    // The response names the request's own UID as read; only an instance without one is answered
    // with the name it was given.
    return StoreReply{status, request_.sop_instance_uid ? *request_.sop_instance_uid : sop_text_, stop};
}

StoreReply StagingSink::finish() {
    if (state_ == State::Buffering) open_file(true);
    flush(true);
    const std::string ts = last_ts_.empty() ? default_transfer_syntax() : last_ts_;
    if (state_ == State::Writing && ts != header_ts_) {
        last_ts_ = ts;
        rewrite_header();
    }
    if (state_ == State::Writing) check_data_set();
    // A good copy of a stored instance changes nothing: the stored file stays as it is, while it
    // stands for the instance (recorded, or handed on to be). A copy is written and checked like
    // the first, and only now looked up: while it arrived, the association that stored the first
    // may have removed it again (its flush failed, or nobody took it). A file at the name that no
    // longer stands for anything (its rows purged) is replaced below, and the copy handed on.
    if (state_ == State::Writing) {
        auto stands = dicom::staged_file_stands(target_, data_set_uid_, staged_check_);
        if (!stands) {
            fail_write(io_error_of(stands.error()));
        } else if (*stands) {
            discard_temp();
            state_ = State::Duplicate;
        }
    }
    // The data is on disk before the file takes its name, so a name on disk always holds the whole
    // instance: a later copy of it is answered as a duplicate, and must not find half a file.
    if (state_ == State::Writing) {
        if (auto r = flush_->file(fd_.get()); !r) fail_write(r.error());
    }
    if (state_ == State::Writing && ::close(fd_.release()) != 0) fail_write(util::IoError::last());

    StoreReply reply;
    switch (state_) {
        case State::Duplicate: reply = duplicate(); break;
        case State::EncodeFailed:
            log::error(kScpLogTarget, "Failed to encode Part-10 file", {{"error", error_}, {"sop_uid", sop_text_}});
            reply = answer(kStatusOutOfResources);
            break;
        case State::WriteFailed: reply = write_failed(); break;
        case State::Refused:
            log::warn(kScpLogTarget, "Received data set refused",
                      {{"sop_uid", sop_text_},
                       {"calling_ae", request_.calling_ae},
                       {"status", status_hex(refused_status_)},
                       {"reason", error_}});
            reply = answer(refused_status_);
            break;
        case State::Writing: {
            // The temporary file is gone afterwards, whatever the outcome.
            auto placed = dicom::place_staged(temp_, target_, data_set_uid_, staged_check_);
            temp_.clear();
            if (placed && placed->kept) {
                // Another association stored the same instance meanwhile.
                reply = duplicate();
                break;
            }
            if (!placed) {
                fail_write(io_error_of(placed.error()));
                reply = write_failed();
                break;
            }
            target_ = std::move(placed->path);
            // Its name is on disk too before anyone hears of it; failing that, it is not stored.
            if (auto r = flush_->directory(); !r) {
                ::unlink(target_.c_str());
                fail_write(r.error());
                reply = write_failed();
                break;
            }
            log::debug(kScpLogTarget, "Wrote received DICOM file",
                       {{"path", util::path_text(target_)}, {"sop_uid", sop_text_}});
            // The file is handed on before the peer hears success: a closed queue means nobody will
            // take it, so the peer is told to send it again later instead.
            if (!tx_.send(ReceivedDicomFile{target_, request_.calling_ae, runtime::SteadyClock::now(), series_uid_})) {
                ::unlink(target_.c_str());
                log::warn(kScpLogTarget, "SCP channel closed, stopping association");
                reply = answer(kStatusOutOfResources, true);
                break;
            }
            reply = answer(kStatusSuccess);
            break;
        }
        case State::Idle:
        case State::Buffering: reply = answer(kStatusOutOfResources); break;  // not reached
    }
    abandon();
    return reply;
}

// The stored copy is answered for only once its name is on disk, which the association that
// stored it may still be waiting for.
StoreReply StagingSink::duplicate() {
    log::debug(kScpLogTarget, "Duplicate SOP Instance UID, skipping write (dedupe)", {{"sop_uid", sop_text_}});
    if (auto r = flush_->directory(); !r) {
        error_ = r.error().display();
        return write_failed();
    }
    return answer(kStatusSuccess);
}

StoreReply StagingSink::write_failed() {
    log::error(kScpLogTarget, "Failed to write DICOM file", {{"error", error_}, {"path", util::path_text(target_)}});
    return answer(kStatusOutOfResources);
}

void StagingSink::abandon() {
    discard_temp();
    buffer_.clear();
    state_ = State::Idle;
}

}  // namespace dravlin::dicom::net

// Reading a file through a descriptor already open on it, never by its name: what the walk and
// DCMTK read, and every value DCMTK leaves in the file to load later, comes from the file that was
// opened and checked, whatever stands at its path by then. Both read it in the same aligned blocks,
// and DCMTK is handed only blocks the walk judged as it judged them (see FileReads).

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcistrma.h>

#include "dravlin/util/error.hpp"
#include "internal.hpp"

namespace dravlin::dicom {
namespace {

// The tests' hooks, read without a lock while none is set.
std::mutex g_hooks_mutex;
std::atomic<bool> g_hooks_set{false};
std::shared_ptr<const std::function<void(const fs::path&)>> g_judged_hook;
std::shared_ptr<const std::function<int(uint64_t)>> g_read_fault;

template <class Hook>
std::shared_ptr<const Hook> hook_of(const std::shared_ptr<const Hook>& slot) {
    if (!g_hooks_set.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(g_hooks_mutex);
    return slot;
}

void note_hooks() {
    g_hooks_set.store(g_judged_hook != nullptr || g_read_fault != nullptr, std::memory_order_release);
}

}  // namespace

ParseError ParseError::changed_while_read() {
    return unreadable(util::IoError::custom("file changed while it was read", ESTALE));
}

void set_file_judged_hook(std::function<void(const fs::path&)> hook) {
    std::lock_guard lock(g_hooks_mutex);
    g_judged_hook = hook ? std::make_shared<const std::function<void(const fs::path&)>>(std::move(hook)) : nullptr;
    note_hooks();
}

void set_block_read_fault(std::function<int(uint64_t)> fault) {
    std::lock_guard lock(g_hooks_mutex);
    g_read_fault = fault ? std::make_shared<const std::function<int(uint64_t)>>(std::move(fault)) : nullptr;
    note_hooks();
}

namespace detail {

FileReads::Digest FileReads::digest_of(std::string_view bytes) {
    Digest d{};
    unsigned int size = 0;
    // SHA-256 cannot fail on bytes in memory but by a broken library: a digest of zeros then
    // matches no block, and the read fails as changed rather than parse what was not judged.
    if (::EVP_Digest(bytes.data(), bytes.size(), d.data(), &size, ::EVP_sha256(), nullptr) != 1 || size != d.size())
        d.fill(0);
    return d;
}

void FileReads::judged(uint64_t index, std::string_view bytes) {
    const Digest d = digest_of(bytes);
    std::lock_guard lock(mutex_);
    const auto [at, added] = digests_.emplace(index, d);
    if (!added && at->second != d && !failure_) failure_ = ParseError::changed_while_read();
}

bool FileReads::as_judged(uint64_t index, std::string_view bytes) {
    {
        std::lock_guard lock(mutex_);
        if (!digests_.count(index)) return true;
    }
    const Digest d = digest_of(bytes);
    std::lock_guard lock(mutex_);
    if (d != Digest{} && digests_.at(index) == d) return true;
    if (!failure_) failure_ = ParseError::changed_while_read();
    return false;
}

void FileReads::failed(ParseError error) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(error);
}

std::optional<ParseError> FileReads::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

std::optional<size_t> read_blocks(const OpenedFile& file, uint64_t first, size_t count, char* out) {
    const uint64_t from = first * kFileBlockSize;
    if (from >= file.size()) return size_t{0};
    const auto want = static_cast<size_t>(std::min<uint64_t>(count * kFileBlockSize, file.size() - from));
    const auto fault = hook_of(g_read_fault);
    size_t got = 0;
    if (from < file.preamble) {
        got = static_cast<size_t>(std::min<uint64_t>(want, file.preamble - from));
        std::memset(out, 0, got);
    }
    unsigned interrupted = 0;
    while (got < want) {
        const uint64_t at = from + got - file.preamble;  // in the file itself
        const int injected = fault ? (*fault)(at) : 0;
        const ssize_t n =
            injected != 0 ? -1 : ::pread(file.fd->get(), out + got, want - got, static_cast<off_t>(at));
        const int why = injected != 0 ? injected : errno;
        // A signal is read past; a share that answers nothing but EINTR fails the read.
        if (n < 0 && why == EINTR && ++interrupted < kMaxInterruptedReads) continue;
        if (n < 0) {
            file.reads->failed(ParseError::unreadable(util::IoError::from_errno(why)));
            return std::nullopt;
        }
        if (n == 0) {
            // Shorter than when it was opened: it changed.
            file.reads->failed(ParseError::changed_while_read());
            return std::nullopt;
        }
        got += static_cast<size_t>(n);
        interrupted = 0;
    }
    return got;
}

ParseError read_outcome(const OpenedFile& file, ParseError error) {
    // A stop is no verdict on anything: it stays one.
    if (error.cause == ParseError::Cause::Read || error.cause == ParseError::Cause::Stopped) return error;
    if (auto failed = file.reads->failure()) return std::move(*failed);
    struct stat st {};
    if (::fstat(file.fd->get(), &st) != 0) return ParseError::unreadable(util::IoError::last());
    if (util::FileStamp::of(st) != file.stamp) return ParseError::changed_while_read();
    return error;
}

ParseResult<void> still_as_read(const OpenedFile& file) {
    struct stat st {};
    if (::fstat(file.fd->get(), &st) != 0) return util::fail(ParseError::unreadable(util::IoError::last()));
    if (util::FileStamp::of(st) != file.stamp)
        return util::fail(ParseError::unreadable(util::IoError::custom("file changed after it was read", ESTALE)));
    return {};
}

ParseError thrown_out_of_read() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return ParseError::no_room(util::IoError::custom("out of memory while the file was read", ENOMEM));
    } catch (const std::exception& e) {
        return ParseError::parse(std::string("DCMTK's read failed: ") + e.what());
    } catch (...) {
        return ParseError::parse("DCMTK's read failed");
    }
}

void file_judged(const OpenedFile& file) {
    if (const auto hook = hook_of(g_judged_hook)) (*hook)(file.path);
}

namespace {

// Blocks read from the file at once (64 KiB); DCMTK asks for a few bytes at a time.
constexpr size_t kBlocksAtOnce = 16;
// Our own code among DCMTK's conditions, for a failed read of the file (the reason is in its reads).
constexpr unsigned short kReadFailedCode = 0x0D70;

// The bytes [start, end) of the file, read through a buffer of aligned blocks, each checked against
// the walk's judgement of it.
class DescriptorProducer final : public DcmProducer {
public:
    DescriptorProducer(OpenedFile file, offile_off_t start, offile_off_t end)
        : file_(std::move(file)), start_(start), pos_(start), end_(std::max(start, end)) {}

    OFBool good() const override { return status_.good(); }
    OFCondition status() const override { return status_; }
    OFBool eos() override { return pos_ >= end_; }
    offile_off_t avail() override { return status_.good() ? end_ - pos_ : 0; }

    offile_off_t read(void* buf, offile_off_t buflen) override {
        char* out = static_cast<char*>(buf);
        offile_off_t done = 0;
        while (status_.good() && done < buflen && pos_ < end_ && fill()) {
            const offile_off_t in_block = block_start_ + static_cast<offile_off_t>(block_.size()) - pos_;
            const offile_off_t n = std::min({buflen - done, in_block, end_ - pos_});
            std::memcpy(out + done, block_.data() + (pos_ - block_start_), static_cast<size_t>(n));
            done += n;
            pos_ += n;
        }
        return done;
    }

    offile_off_t skip(offile_off_t skiplen) override {
        if (status_.bad() || skiplen <= 0) return 0;
        const offile_off_t n = std::min(skiplen, end_ - pos_);
        pos_ += n;
        return n;
    }

    void putback(offile_off_t num) override {
        if (num < 0 || num > pos_ - start_) {
            status_ = EC_PutbackFailed;
            return;
        }
        pos_ -= num;
    }

private:
    // Makes the buffer hold the byte at the current position, with the blocks around it read whole
    // (cut at the file's size as opened) and checked.
    bool fill() {
        if (pos_ >= block_start_ && pos_ < block_start_ + static_cast<offile_off_t>(block_.size())) return true;
        const uint64_t first = static_cast<uint64_t>(pos_) / kFileBlockSize;
        block_.resize(kBlocksAtOnce * kFileBlockSize);
        const auto got = read_blocks(file_, first, kBlocksAtOnce, block_.data());
        block_.resize(got.value_or(0));
        block_start_ = static_cast<offile_off_t>(first * kFileBlockSize);
        bool same = got.has_value() && *got > static_cast<size_t>(pos_ - block_start_);
        for (size_t at = 0; same && at < block_.size(); at += kFileBlockSize) {
            const size_t n = std::min<size_t>(kFileBlockSize, block_.size() - at);
            same = file_.reads->as_judged(first + at / kFileBlockSize, std::string_view(block_.data() + at, n));
        }
        if (!same) {
            // What failed is in the file's reads (a file that ends before the end asked for ended
            // before its size as opened, as the end is never past that).
            if (got && !file_.reads->failure()) file_.reads->failed(ParseError::changed_while_read());
            block_.clear();
            const auto failure = file_.reads->failure();
            status_ = OFCondition(OFM_dcmdata, kReadFailedCode, OF_error,
                                  failure ? failure->display().c_str() : "failed to read the file");
        }
        return status_.good();
    }

    OpenedFile file_;
    offile_off_t start_;
    offile_off_t pos_;
    offile_off_t end_;
    std::vector<char> block_;
    offile_off_t block_start_ = 0;
    OFCondition status_ = EC_Normal;
};

class DescriptorStream final : public DcmInputStream {
public:
    // DCMTK keeps only the producer's address here, as its own file stream does.
    DescriptorStream(const OpenedFile& file, offile_off_t start, offile_off_t end)
        : DcmInputStream(&producer_), producer_(file, start, end), file_(file), start_(start), end_(end) {}

    DcmInputStreamFactory* newFactory() const override;

private:
    DescriptorProducer producer_;
    OpenedFile file_;
    offile_off_t start_;
    offile_off_t end_;
};

// What DCMTK keeps to load a value later: a new stream over the same descriptor, from the value on,
// checked against the same judgement.
class DescriptorStreamFactory final : public DcmInputStreamFactory {
public:
    DescriptorStreamFactory(OpenedFile file, offile_off_t offset, offile_off_t end)
        : file_(std::move(file)), offset_(offset), end_(end) {}

    DcmInputStream* create() const override { return new DescriptorStream(file_, offset_, end_); }
    DcmInputStreamFactory* clone() const override { return new DescriptorStreamFactory(*this); }
    // DCMTK names only its own two factories. The kind of its file factory invites a cast to that
    // class to ask for a file name; the temporary file's kind has nothing more to ask.
    DcmInputStreamFactoryType ident() const override { return DFT_DcmInputTempFileStreamFactory; }

private:
    OpenedFile file_;
    offile_off_t offset_;
    offile_off_t end_;
};

DcmInputStreamFactory* DescriptorStream::newFactory() const {
    // Behind a decompression filter positions are no file offsets: such values are loaded at once.
    if (currentProducer() != &producer_) return nullptr;
    return new DescriptorStreamFactory(file_, start_ + tell(), end_);
}

}  // namespace

std::unique_ptr<DcmInputStream> file_stream(const OpenedFile& file, offile_off_t offset, uint64_t end) {
    // Every value DCMTK leaves in the file keeps a copy of this: the path is not needed there.
    const OpenedFile reading{file.fd, file.stamp, file.reads, {}, file.preamble};
    return std::make_unique<DescriptorStream>(reading, offset, static_cast<offile_off_t>(std::min(end, file.size())));
}

}  // namespace detail
}  // namespace dravlin::dicom

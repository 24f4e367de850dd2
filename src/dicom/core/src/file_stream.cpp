// DCMTK input streams that read a file through a descriptor already open on it, never by its name:
// what DCMTK reads, and every value it leaves in the file to load later, comes from the file that
// was opened and checked, whatever stands at its path by then.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcistrma.h>

#include "dravlin/util/error.hpp"
#include "internal.hpp"

namespace dravlin::dicom::detail {
namespace {

// Bytes read from the file at once; DCMTK asks for a few bytes at a time.
constexpr offile_off_t kBlockSize = 64 * 1024;
// Our own code among DCMTK's conditions, for read failures of the descriptor.
constexpr unsigned short kReadFailedCode = 0x0D70;

// The bytes [start, end) of the file, read with pread through a block buffer.
class DescriptorProducer final : public DcmProducer {
public:
    DescriptorProducer(SharedFd fd, offile_off_t start, offile_off_t end)
        : fd_(std::move(fd)), start_(start), pos_(start), end_(std::max(start, end)) {}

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
    // Makes the block hold the byte at the current position. A file that ends before the size it
    // had when it was opened has shrunk while it was read: the stream fails.
    bool fill() {
        if (pos_ >= block_start_ && pos_ < block_start_ + static_cast<offile_off_t>(block_.size())) return true;
        block_.resize(static_cast<size_t>(std::min(kBlockSize, end_ - pos_)));
        size_t got = 0;
        while (got < block_.size()) {
            const ssize_t n = ::pread(fd_->get(), block_.data() + got, block_.size() - got,
                                      static_cast<off_t>(pos_) + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                fail("failed to read the file: " + util::os_error_text(errno));
                break;
            }
            if (n == 0) {
                fail("the file ended before its size when it was opened");
                break;
            }
            got += static_cast<size_t>(n);
        }
        block_.resize(got);
        block_start_ = pos_;
        return status_.good();
    }

    void fail(const std::string& text) {
        status_ = OFCondition(OFM_dcmdata, kReadFailedCode, OF_error, text.c_str());
    }

    SharedFd fd_;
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
    DescriptorStream(SharedFd fd, offile_off_t start, offile_off_t end)
        : DcmInputStream(&producer_), producer_(fd, start, end), fd_(std::move(fd)), start_(start), end_(end) {}

    DcmInputStreamFactory* newFactory() const override;

private:
    DescriptorProducer producer_;
    SharedFd fd_;
    offile_off_t start_;
    offile_off_t end_;
};

// What DCMTK keeps to load a value later: a new stream over the same descriptor, from the value on.
class DescriptorStreamFactory final : public DcmInputStreamFactory {
public:
    DescriptorStreamFactory(SharedFd fd, offile_off_t offset, offile_off_t end)
        : fd_(std::move(fd)), offset_(offset), end_(end) {}

    DcmInputStream* create() const override { return new DescriptorStream(fd_, offset_, end_); }
    DcmInputStreamFactory* clone() const override { return new DescriptorStreamFactory(*this); }
    // DCMTK names only its own two factories. The kind of its file factory invites a cast to that
    // class to ask for a file name; the temporary file's kind has nothing more to ask.
    DcmInputStreamFactoryType ident() const override { return DFT_DcmInputTempFileStreamFactory; }

private:
    SharedFd fd_;
    offile_off_t offset_;
    offile_off_t end_;
};

DcmInputStreamFactory* DescriptorStream::newFactory() const {
    // Behind a decompression filter positions are no file offsets: such values are loaded at once.
    if (currentProducer() != &producer_) return nullptr;
    return new DescriptorStreamFactory(fd_, start_ + tell(), end_);
}

}  // namespace

std::unique_ptr<DcmInputStream> file_stream(const OpenedFile& file, offile_off_t offset, uint64_t end) {
    return std::make_unique<DescriptorStream>(file.fd, offset, static_cast<offile_off_t>(std::min(end, file.stamp.size)));
}

}  // namespace dravlin::dicom::detail

#pragma once
// Two buffers written as one (writev, sendmsg), and what is still to go of them after each
// short write.

#include <sys/uio.h>

#include <cstddef>
#include <string_view>

namespace dravlin::dicom::net {

class PendingBuffers {
public:
    PendingBuffers(std::string_view a, std::string_view b)
        : iov_{{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}} {
        consume(0);  // an empty first buffer is not handed to the kernel
    }

    bool empty() const { return first_ == 2; }
    // The buffers still to go, for writev or msghdr.
    iovec* data() { return &iov_[first_]; }
    int count() const { return 2 - first_; }

    // Drops the `n` bytes the last write took from the front.
    void consume(size_t n) {
        while (first_ < 2 && n >= iov_[first_].iov_len) {
            n -= iov_[first_].iov_len;
            iov_[first_].iov_len = 0;
            ++first_;
        }
        if (first_ < 2) {
            iov_[first_].iov_base = static_cast<char*>(iov_[first_].iov_base) + n;
            iov_[first_].iov_len -= n;
        }
    }

private:
    iovec iov_[2];
    int first_ = 0;
};

}  // namespace dravlin::dicom::net

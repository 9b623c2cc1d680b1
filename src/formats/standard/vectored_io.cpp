/*
 * Queues pointers to the caller's memory, not copies, and moves each batch with positioned calls
 * that leave the stream's own position alone. Buffers must stay valid until they are flushed, and
 * callers must end with Flush, since destruction sends nothing. After one failure every later call
 * returns false.
 */
#include "vectored_io.h"

#include <cerrno>
#include <cstring>

namespace kadrix {

VectoredIO::VectoredIO(FILE* stream, Mode mode, long long offset)
    : fd_(stream ? fileno(stream) : -1), mode_(mode), offset_(offset) {
    memset(gap_, 0, sizeof gap_);
    if (fd_ < 0 || offset < 0) failed_ = true;
}

bool VectoredIO::Add(void* data, size_t length) {
    if (failed_) return false;
    if (length == 0) return true;
    if (count_ == kBatch && !Flush()) return false;
    pieces_[count_++] = iovec{data, length};
    return true;
}

bool VectoredIO::Skip(size_t length) {
    if (failed_) return false;
    if (mode_ == kRead && length > kGapBytes) {
        // A long gap is cheaper to seek over than to read.
        if (!Flush()) return false;
        // The flush comes first because offset_ locates the first queued piece; moving it sooner
        // would shift reads still waiting.
        offset_ += static_cast<long long>(length);
        return true;
    }
    while (length > 0) {
        size_t n = length < kGapBytes ? length : kGapBytes;
        if (!Add(gap_, n)) return false;  // reads land in gap_, writes take its zeros
        length -= n;
    }
    return true;
}

bool VectoredIO::Flush() {
    if (failed_) return false;
    int first = 0;
    while (first < count_) {
        ssize_t done = mode_ == kRead ? preadv(fd_, pieces_ + first, count_ - first, offset_)
                                      : pwritev(fd_, pieces_ + first, count_ - first, offset_);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            failed_ = true;
            return false;
        }
        offset_ += done;
        // A short transfer resumes inside a piece: with pieces of 100 and 200 bytes and 150 done,
        // the first is dropped and the second restarts 50 bytes in.
        size_t left = static_cast<size_t>(done);
        while (first < count_ && left >= pieces_[first].iov_len) left -= pieces_[first++].iov_len;
        if (left > 0) {
            pieces_[first].iov_base = static_cast<unsigned char*>(pieces_[first].iov_base) + left;
            pieces_[first].iov_len -= left;
        }
    }
    count_ = 0;
    return true;
}

}  // namespace kadrix

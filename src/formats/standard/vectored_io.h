// Scattered reads and gathered writes at explicit file offsets: rows go
// straight between the file and the caller's buffer in one system call per
// batch, without a bounce through a stdio buffer.
#ifndef KADRIX_STANDARD_VECTORED_IO_H
#define KADRIX_STANDARD_VECTORED_IO_H

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kadrix {

class VectoredIO {
public:
    enum Mode { kRead, kWrite };
    // `offset` is the file position of the first piece.
    VectoredIO(FILE* stream, Mode mode, long long offset);

    // The next `length` bytes of the file go to (or come from) `data`.
    bool Add(void* data, size_t length);
    bool Add(const void* data, size_t length) { return Add(const_cast<void*>(data), length); }
    // The next `length` bytes of the file are skipped on reading and
    // written as zeros on writing.
    bool Skip(size_t length);
    // Transfers what is queued; false when the file gave or took less.
    bool Flush();

private:
    static constexpr int kBatch = 256;
    static constexpr size_t kGapBytes = 4096;

    int fd_;
    Mode mode_;
    long long offset_;  // file position of the first queued piece
    int count_ = 0;
    bool failed_ = false;
    iovec pieces_[kBatch];
    unsigned char gap_[kGapBytes];
};

}  // namespace kadrix

#endif

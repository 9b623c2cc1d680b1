// Stream helpers: thin stdio wrappers. They report what stdio reports.
#include <errno.h>
#include <unistd.h>

#include "internal.h"

KADRIX_API FILE* Gfopen(const char* path, const char* mode) { return fopen(path, mode); }
KADRIX_API int Gfclose(FILE* stream) { return fclose(stream); }

KADRIX_API size_t Gfread(void* buffer, unsigned size, unsigned count, FILE* stream) {
    return fread(buffer, size, count, stream);
}

KADRIX_API size_t Gfwrite(const void* buffer, unsigned size, unsigned count, FILE* stream) {
    return fwrite(buffer, size, count, stream);
}

KADRIX_API int Gfflush(FILE* stream) { return fflush(stream); }
KADRIX_API int Gfseek(FILE* stream, int offset, int whence) { return fseek(stream, offset, whence); }

KADRIX_API unsigned Gflen(FILE* stream) {
    fseeko(stream, 0, SEEK_END);
    off_t length = ftello(stream);
    fseeko(stream, 0, SEEK_SET);
    return static_cast<unsigned>(length);
}

KADRIX_API int Gfseekloop(FILE* stream, int count, int offset, int whence) {
    for (int i = 0; i < count; ++i) {
        int rc = Gfseek(stream, offset, whence);
        if (rc != 0) return rc;
    }
    return 0;
}

KADRIX_API int Gfseekloopex(FILE* stream, int count, int whence) {
    for (int i = 0; i < count; ++i) {
        int32_t length;
        if (fread(&length, sizeof length, 1, stream) != 1) return 1;
        int rc = Gfseek(stream, length, whence);
        if (rc != 0) return rc;
    }
    return 0;
}

KADRIX_API int x_fopen(FILE** stream, const char* path, const char* mode) {
    *stream = fopen(path, mode);
    return 0;
}

namespace kadrix {

namespace {

template <class Byte, class Call>
uint64_t TransferFullyAt(Call call, int fd, Byte* data, uint64_t bytes, uint64_t at) {
    uint64_t done = 0;
    while (done < bytes) {
        const ssize_t n = call(fd, data + done, static_cast<size_t>(bytes - done), static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    return done;
}

}  // namespace

uint64_t ReadFullyAt(int fd, void* data, uint64_t bytes, uint64_t at) {
    return TransferFullyAt(pread, fd, static_cast<unsigned char*>(data), bytes, at);
}

uint64_t WriteFullyAt(int fd, const void* data, uint64_t bytes, uint64_t at) {
    return TransferFullyAt(pwrite, fd, static_cast<const unsigned char*>(data), bytes, at);
}

long long StreamLength(FILE* stream) {
    off_t here = ftello(stream);
    if (here < 0 || fseeko(stream, 0, SEEK_END) != 0) return -1;
    off_t length = ftello(stream);
    if (fseeko(stream, here, SEEK_SET) != 0) return -1;
    return length;
}

unsigned BytesPerPixel(unsigned bitsPerPixel) {
    if (bitsPerPixel == 32) return 4;
    if (bitsPerPixel > 24) return 6;
    if (bitsPerPixel > 16) return 3;
    if (bitsPerPixel > 8) return 2;
    return 1;
}

bool CheckedFrameBytes(uint64_t width, uint64_t height, unsigned bitsPerPixel, uint32_t* bytes) {
    uint64_t pixels, total;
    if (width == 0 || height == 0) return false;
    if (!MulU64(width, height, &pixels) || !MulU64(pixels, BytesPerPixel(bitsPerPixel), &total)) return false;
    if (total > UINT32_MAX || total > kMaxFrameBytes) return false;
    *bytes = static_cast<uint32_t>(total);
    return true;
}

}  // namespace kadrix

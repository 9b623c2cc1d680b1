// Helpers shared by the library's own code; nothing here is exported.
#ifndef KADRIX_CORE_INTERNAL_H
#define KADRIX_CORE_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Kadrix.h"

namespace kadrix {

constexpr bool kBigEndianHost = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Bytes of one per-frame BORDER_DATA record, wherever it is kept (appended,
// in the sidecar, inside a frame, in a chunk or segment).
constexpr int kRecordBytes = static_cast<int>(sizeof(BORDER_DATA));

// No reader allocates or accepts a frame larger than this on behalf of a file.
constexpr uint64_t kMaxFrameBytes = 1ull << 30;

// Bytes of one frame of width x height pixels, counted as CBaseFile::FrameSize
// counts them but without wrapping: false when a dimension is 0, when the
// product leaves 32 bits or exceeds kMaxFrameBytes.
bool CheckedFrameBytes(uint64_t width, uint64_t height, unsigned bitsPerPixel, uint32_t* bytes);

// Bytes per pixel as FrameSize counts them (1, 2, 3, 4 or 6).
unsigned BytesPerPixel(unsigned bitsPerPixel);

// Overflow-checked a * b; false when the product leaves 64 bits.
inline bool MulU64(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

inline uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetBE32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void PutLE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void PutBE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Length of a stream in 64 bits; the position is restored. -1 on failure.
long long StreamLength(FILE* stream);

// Length of a stream without the tag trailer it may end with: where a
// format's own data ends. The position is restored. -1 on failure.
long long LengthBeforeTrailer(FILE* stream);

// `bytes` read into (or written from) `data` at offset `at` of `fd`, asked
// again after a signal or a short transfer: the count done, short only where
// the file ends or fails.
uint64_t ReadFullyAt(int fd, void* data, uint64_t bytes, uint64_t at);
uint64_t WriteFullyAt(int fd, const void* data, uint64_t bytes, uint64_t at);

// Seeks with a 64-bit offset.
inline int Seek64(FILE* stream, long long offset, int whence) {
    return fseeko(stream, static_cast<off_t>(offset), whence);
}

// Name of the per-frame sidecar of an image path: path + ".extra.bin".
inline std::string SidecarPath(const char* path) { return std::string(path) + ".extra.bin"; }

// A stdio stream closed when the owner goes out of scope. Never hold one
// across a libjpeg or libpng error jump.
class File {
public:
    File() = default;
    File(const char* path, const char* mode) : f_(fopen(path, mode)) {}
    explicit File(FILE* f) : f_(f) {}
    ~File() { close(); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    FILE* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    int close() {
        int rc = 0;
        if (f_) rc = fclose(f_);
        f_ = nullptr;
        return rc;
    }
    FILE* release() {
        FILE* f = f_;
        f_ = nullptr;
        return f;
    }

private:
    FILE* f_ = nullptr;
};

// Records why a file is refused (GetGFileRefusal) and returns `code`.
int Refuse(int code, const std::string& why);
// Records what a reader or writer does not support ("12-bit JPEG" becomes
// "12-bit JPEG is not supported") and returns GFILE_ERR_UNSUPPORTED (-2).
int Refuse(const char* what);
// Forgets the last refusal; every entry point that reaches a format starts so.
void ClearRefusal();

// What an image library (libtiff, libpng, libjpeg) said on this thread while
// the library worked: its handlers hand their messages here instead of
// printing them; the first error is kept (else the first warning).
// RefuseSaying refuses with `why` followed by that message and forgets it;
// ClearRefusal forgets it too.
void NoteLibraryMessage(const char* library, const char* message, bool error);
int RefuseSaying(int code, const std::string& why);

// ReadHeaderAndPalette of the formats whose pages carry no palette: the
// header, then the grey ramp of 256 entries in the palette (when there is
// one). With `colourKeepsPalette`, a colour page (colour format 2) leaves the
// caller's palette as it was.
int ReadHeaderThenGreyRamp(CBaseFile& file, _GFILE_INFO* info, tagRGBQUAD* palette, bool colourKeepsPalette = false);

// The format object of a file-type code, or null when the type has no class.
// Its `type` is the one given, whatever its path says.
CBaseFile* CreateFormatObject(int type, const char* path);

// The bytes at the start of a file that the content tests look at.
constexpr size_t kSniffBytes = 16;
// The type the first `n` bytes show (GetGFileTypeOfContent), or 0.
int TypeOfContent(const uint8_t* bytes, size_t n);

// A setting of writers with a process-wide value and a per-thread override
// (-1 in either: not set): the calling thread's value, else the process's,
// else `fallback`.
inline int SettingInForce(int threadValue, const std::atomic<int>& processValue, int fallback) {
    if (threadValue >= 0) return threadValue;
    const int value = processValue.load(std::memory_order_relaxed);
    return value >= 0 ? value : fallback;
}

}  // namespace kadrix

#endif

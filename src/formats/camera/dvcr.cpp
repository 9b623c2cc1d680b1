// DVCR recordings, read only: a 2048-byte ASCII header that must name the
// file ("Filename : "), then raw mosaic frames back to back from 2048.
//
// The numbers the reader needs sit in 32-byte slots of the header, each a
// label, " : ", the decimal number and at least two '*' up to the slot's end:
//   416 width   448 height   480 bits per sample   544 frames
//   640 height multiplier (0: none)
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/internal.h"
#include "core/registry.h"
#include "core/watch.h"

namespace {

constexpr size_t kHeaderSize = 2048;
constexpr int kSlotSize = 32;
constexpr int kSlotRoom = 511;

enum : size_t {
    kAtWidth = 416,
    kAtHeight = 448,
    kAtBits = 480,
    kAtFrames = 544,
    kAtMultiplier = 640,
};

int SlotNumber(const char* slot, int length) {
    if (!slot || length <= 0) return 0;
    char text[kSlotRoom + 1];
    // The text ends at a NUL anyway: nothing after one is read.
    size_t n = strnlen(slot, static_cast<size_t>(length < kSlotRoom ? length : kSlotRoom));
    memcpy(text, slot, n);
    text[n] = '\0';
    char* separator = strstr(text, " : ");
    char* stars = strstr(text, "**");
    if (!separator || !stars || separator + 3 >= stars) return 0;
    *stars = '\0';
    char* end;
    long long v = strtoll(separator + 3, &end, 10);
    if (end == separator + 3) return 0;
    return static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
}

// The header text, NUL-terminated, with what the file does not hold zero.
struct Header {
    char text[kHeaderSize + 1] = {};
    size_t length = 0;

    bool Load(FILE* f) {
        length = Gfread(text, 1, kHeaderSize, f);
        return length > 0;
    }
    bool Load(int fd) {
        memset(text, 0, sizeof text);
        length = static_cast<size_t>(kadrix::ReadFullyAt(fd, text, kHeaderSize, 0));
        return length > 0;
    }
    bool Named() const { return strstr(text, "Filename : ") != nullptr; }
    int Slot(size_t at) const { return SlotNumber(text + at, kSlotSize); }
};

struct Geometry {
    uint32_t width, height, bitsPerPixel, pixelBytes;
};

// Sizes from the slots; false when the height times its multiplier leaves 32 bits.
bool ReadGeometry(const Header& h, Geometry* g) {
    g->width = static_cast<uint32_t>(h.Slot(kAtWidth));
    uint64_t height = static_cast<uint32_t>(h.Slot(kAtHeight));
    if (uint32_t multiplier = static_cast<uint32_t>(h.Slot(kAtMultiplier))) height *= multiplier;
    if (height > UINT32_MAX) return false;
    g->height = static_cast<uint32_t>(height);
    int bits = h.Slot(kAtBits);
    g->bitsPerPixel = bits <= 16 ? 3u * static_cast<uint32_t>(bits) : static_cast<uint32_t>(bits);
    g->pixelBytes = bits <= 8 ? 1 : bits <= 16 ? 2 : bits <= 24 ? 3 : 6;
    return true;
}

// Bytes of one frame as the header's sizes give them; false when they give none.
bool FrameBytesOf(const Geometry& g, uint32_t* bytes) {
    return kadrix::CheckedFrameBytes(static_cast<uint64_t>(g.width) * g.pixelBytes, g.height, 8, bytes);
}

// Opens and checks the header: 0, -1 or -3; `length`, when asked, gets the
// file's length from the same open (-1 when it cannot be told).
int LoadNamedHeader(const char* path, Header* h, long long* length = nullptr) {
    kadrix::File f(path, "rb");
    if (!f) return GFILE_ERR_READ;
    if (!h->Load(f.get())) return GFILE_ERR_READ;
    if (length) *length = kadrix::StreamLength(f.get());
    return h->Named() ? 0 : GFILE_ERR_FORMAT;
}

// Frame `page` of a file of `end` bytes whose header is `h`, through `fd`.
int ReadDvcrFrame(int fd, const Header& h, long long end, int page, unsigned char* pixels) {
    Geometry g;
    uint32_t frameBytes;
    if (!h.length || !h.Named()) return GFILE_ERR_FORMAT;
    // 32-bit samples would be stored in 6 bytes, while the descriptor's 32
    // bits per pixel make every caller size 4: such a frame is not served.
    if (!ReadGeometry(h, &g) || (g.bitsPerPixel == 32 && g.pixelBytes != kadrix::BytesPerPixel(32)) ||
        !FrameBytesOf(g, &frameBytes))
        return GFILE_ERR_FORMAT;
    const long long at = static_cast<long long>(kHeaderSize) + (page > 0 ? static_cast<long long>(page) * frameBytes : 0);
    if (!pixels) return GFILE_ERR_READ;
    // The frame size comes from the header alone; a frame cut short fails,
    // and is refused before it is read, because a caller sizes its buffer by
    // what it can serve rather than by what a broken header claims.
    if (end < at || static_cast<unsigned long long>(end - at) < frameBytes) return GFILE_ERR_READ;
    return kadrix::ReadFullyAt(fd, pixels, frameBytes, static_cast<uint64_t>(at)) == frameBytes ? 0 : GFILE_ERR_READ;
}

}  // namespace

struct CDvcFile::Kept {
    kadrix::KeptFile file;
    Header header;
};

CDvcFile::CDvcFile(const char* p) : CBaseFile(p), kept(nullptr) {}

CDvcFile::~CDvcFile() { delete kept; }

int CDvcFile::ExtractFromDVCRHeader(char* slot, int length) { return SlotNumber(slot, length); }

int CDvcFile::ReadHeader(_GFILE_INFO* info) {
    if (!info) return GFILE_ERR_HANDLE;
    Header h;
    int rc = LoadNamedHeader(path, &h);
    if (rc != 0) return rc;
    Geometry g;
    if (!ReadGeometry(h, &g)) return GFILE_ERR_FORMAT;
    info->width = g.width;
    info->height = g.height;
    info->bitsPerPixel = g.bitsPerPixel;
    info->colorFormat = g.bitsPerPixel <= 16 ? 1 : 2;
    info->compression = 0;
    info->bayer = 1;
    info->bayerPattern = 1;
    info->hasBorderData = 0;
    info->cameraModel = 0;
    info->cameraSerial = 0;
    return 0;
}

int CDvcFile::ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) {
    return kadrix::ReadHeaderThenGreyRamp(*this, info, palette);
}

int CDvcFile::ReadPagesNumber(int* pages) {
    if (!pages) return GFILE_ERR_HANDLE;
    Header h;
    long long end = -1;
    int rc = LoadNamedHeader(path, &h, &end);
    if (rc != 0) return rc;
    // No more pages than the file holds whole: callers size page lists by this.
    Geometry g;
    uint32_t frameBytes = 0;
    long long whole = 0;
    if (ReadGeometry(h, &g) && end > static_cast<long long>(kHeaderSize) && FrameBytesOf(g, &frameBytes) &&
        frameBytes > 0)
        whole = (end - static_cast<long long>(kHeaderSize)) / frameBytes;
    const int counted = h.Slot(kAtFrames);
    *pages = counted < 0 ? 0 : counted > whole ? static_cast<int>(whole) : counted;
    return 0;
}

int CDvcFile::ReadPage(int page, int, int, unsigned char* pixels, unsigned char* extra) {
    std::optional<Kept> unkept;  // when nothing can be kept, this read opens the file for itself
    Kept* k = kadrix::ReadState(kept, unkept);
    int rc = kadrix::CheckKeptFile(this, &k->file);
    if (rc < 0) return rc;  // the record is left untouched too
    kadrix::CloseIfTransient closeTransient{k->file};
    // The header as the file holds it now, read again after a change or
    // while the file does not hold it whole.
    if (rc == 1 || k->header.length < kHeaderSize) k->header.Load(k->file.fd);
    rc = ReadDvcrFrame(k->file.fd, k->header, k->file.length, page, pixels);
    if (extra) ReadExtraDataMulti(page, extra, kadrix::kRecordBytes);
    return rc;
}

int CDvcFile::ReadTag(int, int*) { return GFILE_ERR_UNSUPPORTED; }
int CDvcFile::WriteTag(int, int) { return GFILE_ERR_READONLY; }

int CDvcFile::WritePage(int, int, _GFILE_INFO*, tagRGBQUAD*, unsigned char*, unsigned char*) {
    return GFILE_ERR_READONLY;
}

namespace kadrix {
// Frames of raw pixels: never claimed by content.
constexpr FormatDescriptor kDvcrFormat =
    Describe(GFILE_TYPE_DVCR, ".DVCR", Construct<CDvcFile>)
        .With(kMultiPage | kLossless | kChecksKeptFile)
        .Records(GFILE_RECORDS_SIDECAR);
}  // namespace kadrix

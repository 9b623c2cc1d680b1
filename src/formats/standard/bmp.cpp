// Windows and OS/2 bitmaps with the library's own reader and writer.
//
// File header (14 bytes, little-endian): "BM", file size, two reserved
// words, offset of the pixel data. Then the information header, whose first
// 4 bytes give its size: 12 for the OS/2 core header (16-bit width and
// height), 16 or 64 for the OS/2 2.x header, 40, 52, 56, 108 or 124 for the
// Windows headers (signed 32-bit width and height; a negative height marks
// top-down rows). A 40-byte header with bit-field compression is followed by
// three colour masks (four with an alpha mask); the palette comes next, 3
// bytes an entry after the OS/2 core header and 4 after every other. Stored
// rows are bottom-up unless the height is negative, each padded to a
// multiple of 4 bytes; rows of 1, 2 and 4 bits pack their pixels from the
// most significant bit.
//
// Pages are delivered as the descriptor says: indices of 1 to 8 bits in
// packed rows with their palette, 24-bit blue, green, red, and 16- and
// 32-bit pixels (any bit fields) scaled to 8-bit blue, green, red, with an
// alpha plane when the fields hold alpha (an n-bit field v as
// v x 255 / (2^n - 1), rounded). Run-length pages leave the pixels that a
// delta or an early end of line or bitmap skips at index 0. What cannot be
// delivered exactly is refused with a code and its reason.
//
// The per-frame record: in the standard convention the writer puts its 1024
// bytes between the palette and the pixel data, the data offset after them,
// so that the file size of the header is the file's and other readers skip
// it; the legacy convention appends it after the pixels. Both are read in
// both conventions.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/convention.h"
#include "core/internal.h"
#include "core/registry.h"
#include "vectored_io.h"

namespace {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kOs2HeaderSize = 12;
constexpr uint32_t kWinHeaderSize = 40;
constexpr uint32_t kLargestHeader = 124;
constexpr int kPaletteEntries = 256;
const char kRecordSignature[8] = {'Q', 'I', 'B', '_', 'B', 'D', '1', '\0'};

enum Compression : uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kJpeg = 4, kPng = 5, kAlphaBitFields = 6 };

struct BmpHeader {
    uint32_t fileSize = 0;  // as the file header claims
    uint32_t dataOffset = 0;
    uint32_t headerSize = 0;
    bool os2 = false;       // OS/2 core header: 3-byte palette entries
    bool os2v2 = false;     // OS/2 2.x header: compression 3 and 4 mean Huffman and RLE24
    int64_t width = 0;      // as stored (signed in Windows headers)
    int64_t height = 0;     // as stored; negative: rows are stored top-down
    unsigned planes = 1;
    unsigned bits = 0;
    uint32_t compression = 0;
    uint32_t imageSize = 0;
    int32_t xDensity = 0, yDensity = 0;
    uint32_t colorsUsed = 0;
    uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
    uint32_t paletteOffset = 0;
};

bool KnownHeaderSize(uint32_t size) {
    switch (size) {
        case 12: case 16: case 40: case 52: case 56: case 64: case 108: case 124: return true;
        default: return false;
    }
}

// Reads the file header and the information header. 0, -1 (no bitmap,
// unsupported header) or -3 (cannot read).
int ReadBmpHeader(FILE* f, bool checkSignature, BmpHeader* h) {
    uint8_t file[kFileHeaderSize];
    if (fread(file, 1, sizeof file, f) != sizeof file) return GFILE_ERR_READ;
    if (checkSignature && (file[0] != 'B' || file[1] != 'M')) return GFILE_ERR_FORMAT;
    h->fileSize = kadrix::GetLE32(file + 2);
    h->dataOffset = kadrix::GetLE32(file + 10);

    uint8_t size[4];
    if (fread(size, 1, sizeof size, f) != sizeof size) return GFILE_ERR_READ;
    h->headerSize = kadrix::GetLE32(size);
    if (!KnownHeaderSize(h->headerSize)) return GFILE_ERR_FORMAT;

    uint8_t info[kLargestHeader] = {};
    const uint32_t rest = h->headerSize - 4;
    if (fread(info, 1, rest, f) != rest) return GFILE_ERR_READ;
    h->paletteOffset = kFileHeaderSize + h->headerSize;
    if (h->headerSize == kOs2HeaderSize) {
        h->os2 = true;
        h->width = kadrix::GetLE16(info);
        h->height = kadrix::GetLE16(info + 2);
        h->planes = kadrix::GetLE16(info + 4);
        h->bits = kadrix::GetLE16(info + 6);
        return 0;
    }
    h->os2v2 = h->headerSize == 16 || h->headerSize == 64;
    h->width = static_cast<int32_t>(kadrix::GetLE32(info));
    h->height = static_cast<int32_t>(kadrix::GetLE32(info + 4));
    h->planes = kadrix::GetLE16(info + 8);
    h->bits = kadrix::GetLE16(info + 10);
    h->compression = kadrix::GetLE32(info + 12);
    h->imageSize = kadrix::GetLE32(info + 16);
    h->xDensity = static_cast<int32_t>(kadrix::GetLE32(info + 20));
    h->yDensity = static_cast<int32_t>(kadrix::GetLE32(info + 24));
    h->colorsUsed = kadrix::GetLE32(info + 28);
    if (h->os2v2) return 0;
    const bool fields = h->compression == kBitFields || h->compression == kAlphaBitFields;
    if (fields && h->headerSize == kWinHeaderSize) {
        // The masks follow the 40-byte header, before the palette.
        uint8_t m[16] = {};
        const size_t n = h->compression == kAlphaBitFields ? 16 : 12;
        if (fread(m, 1, n, f) != n) return GFILE_ERR_READ;
        for (int i = 0; i < 4; ++i) h->masks[i] = kadrix::GetLE32(m + 4 * i);
        h->paletteOffset += static_cast<uint32_t>(n);
    } else if (fields) {
        for (int i = 0; i < 4; ++i)
            if (40u + 4 * i <= rest) h->masks[i] = kadrix::GetLE32(info + 36 + 4 * i);
    } else if (rest >= 52) {
        // Headers of 56 bytes and more carry an alpha mask, which 32-bit
        // pixels without bit fields honour too.
        h->masks[3] = kadrix::GetLE32(info + 48);
    }
    return 0;
}

bool HasBitFields(const BmpHeader& h) {
    return !h.os2v2 && (h.compression == kBitFields || h.compression == kAlphaBitFields);
}

// The masks of 16- and 32-bit pixels: the stored ones, or the defaults
// (5 bits a channel for 16-bit, 8 for 32-bit pixels; alpha only from the
// alpha mask of a longer header, where it leaves the colour bits alone).
void PixelMasks(const BmpHeader& h, uint32_t masks[4]) {
    if (HasBitFields(h)) {
        memcpy(masks, h.masks, sizeof h.masks);
        if (h.compression == kBitFields && h.headerSize == kWinHeaderSize) masks[3] = 0;
        return;
    }
    const uint32_t defaults16[4] = {0x7C00, 0x03E0, 0x001F, 0}, defaults32[4] = {0xFF0000, 0xFF00, 0xFF, 0};
    memcpy(masks, h.bits == 16 ? defaults16 : defaults32, sizeof defaults16);
    if (h.bits == 32 && !h.os2v2 && (h.masks[3] & 0xFFFFFF) == 0) masks[3] = h.masks[3];
}

bool DirectColour(const BmpHeader& h) { return h.bits == 16 || h.bits == 32; }

bool HasAlpha(const BmpHeader& h) {
    if (!DirectColour(h)) return false;
    uint32_t masks[4];
    PixelMasks(h, masks);
    return masks[3] != 0;
}

void FillInfo(const BmpHeader& h, _GFILE_INFO* info) {
    memset(info, 0, sizeof *info);
    info->size = sizeof *info;
    info->width = static_cast<uint32_t>(h.width < 0 ? -h.width : h.width);
    info->height = static_cast<uint32_t>(h.height < 0 ? -h.height : h.height);
    info->bitsPerPixel = h.bits;
    info->colorFormat = h.bits == 24 ? 2 : 1;
    if (DirectColour(h)) {
        // Delivered as 8-bit blue, green, red (and alpha), described by the
        // colour samples as PNG's RGBA is (legacy: 32 with alpha).
        bool alpha = HasAlpha(h);
        info->bitsPerPixel = alpha && !kadrix::StandardConvention() ? 32 : 24;
        info->colorFormat = alpha ? 4 : 2;
    }
    info->compression = !h.os2 && !h.os2v2 && (h.compression == kRle8 || h.compression == kRle4) ? 1 : 0;
}

// Palette entries a file holds: the declared count (all that the depth can
// index when 0), no more than fit before the pixel data, no more than the
// caller's array holds.
unsigned PaletteCount(const BmpHeader& h) {
    uint64_t count = h.os2 ? 0 : h.colorsUsed;
    if (count == 0 && h.bits <= 8) count = 1ull << h.bits;
    const unsigned entry = h.os2 ? 3 : 4;
    if (h.bits <= 8 && h.dataOffset >= h.paletteOffset) {
        uint64_t room = (h.dataOffset - h.paletteOffset) / entry;
        if (h.colorsUsed == 0 && count > room) count = room;
    }
    return static_cast<unsigned>(count > kPaletteEntries ? kPaletteEntries : count);
}

// Output row `i` (top-down) is stored row StoredRow(i).
inline uint64_t StoredRow(uint64_t i, uint64_t height, bool topDown) { return topDown ? i : height - 1 - i; }

// A bit field of a pixel word: its position and largest value.
struct Field {
    int shift = 0;
    uint32_t max = 0;
};

bool FieldOf(uint32_t mask, unsigned bits, Field* f) {
    if (mask == 0 || (bits < 32 && (mask >> bits) != 0)) return false;
    f->shift = __builtin_ctz(mask);
    f->max = mask >> f->shift;
    return (f->max & (f->max + 1)) == 0;  // one run of set bits
}

// A field of n bits scaled to 8: v x 255 / (2^n - 1), rounded, so that the
// largest value of every field is 255 and the levels spread evenly (shifting
// would leave a 1-bit field of 1 at 128, a 5-bit field of 31 at 248).
inline uint8_t Scale(uint32_t word, const Field& f) {
    uint32_t v = (word >> f.shift) & f.max;
    if (f.max == 255) return static_cast<uint8_t>(v);
    return static_cast<uint8_t>((static_cast<uint64_t>(v) * 255 + f.max / 2) / f.max);
}

// What the page reader found wrong with a header, with its code; 0 when the
// page can be delivered.
int CheckHeader(const BmpHeader& h, long long fileLength) {
    using kadrix::Refuse;
    if (h.planes != 1) return Refuse(GFILE_ERR_READ, "damaged BMP header: " + std::to_string(h.planes) + " planes");
    if (h.width <= 0 || h.height == 0)
        return Refuse(GFILE_ERR_READ, "damaged BMP header: image of " + std::to_string(h.width) + " x " +
                                          std::to_string(h.height) + " pixels");
    if (h.fileSize > fileLength || h.dataOffset >= fileLength)
        return Refuse(GFILE_ERR_READ, "truncated BMP file: the header claims more than the file holds");
    if (h.imageSize > fileLength - h.dataOffset)
        return Refuse(GFILE_ERR_READ, "damaged BMP header: the image size is larger than the file");
    if (h.xDensity > 0 && h.yDensity > 0 &&
        (h.xDensity / h.yDensity >= 1000 || h.yDensity / h.xDensity >= 1000))
        return Refuse(GFILE_ERR_READ, "damaged BMP header: pixels 1000 times wider than high or higher than wide");
    if (h.os2v2 && (h.compression == 3 || h.compression == 4))
        return Refuse(GFILE_ERR_UNSUPPORTED, std::string("OS/2 BMP with ") +
                                                 (h.compression == 3 ? "Huffman 1D" : "RLE24") +
                                                 " compression is not supported");
    switch (h.compression) {
        case kRgb: break;
        case kRle8:
        case kRle4:
            if (h.bits != (h.compression == kRle8 ? 8u : 4u))
                return Refuse(GFILE_ERR_READ, "damaged BMP header: RLE" + std::string(h.compression == kRle8 ? "8" : "4") +
                                                  " compression of " + std::to_string(h.bits) + "-bit pixels");
            if (h.height < 0) return Refuse(GFILE_ERR_READ, "damaged BMP header: run-length rows stored top-down");
            break;
        case kBitFields:
        case kAlphaBitFields:
            if (!DirectColour(h))
                return Refuse(GFILE_ERR_READ, "damaged BMP header: bit fields for " + std::to_string(h.bits) + "-bit pixels");
            break;
        case kJpeg: return Refuse(GFILE_ERR_UNSUPPORTED, "BMP with an embedded JPEG image is not supported");
        case kPng: return Refuse(GFILE_ERR_UNSUPPORTED, "BMP with an embedded PNG image is not supported");
        default:
            return Refuse(GFILE_ERR_UNSUPPORTED, "BMP compression " + std::to_string(h.compression) + " is not supported");
    }
    switch (h.bits) {
        case 1: case 2: case 4: case 8: case 16: case 24: case 32: break;
        default: return Refuse(GFILE_ERR_UNSUPPORTED, "BMP with " + std::to_string(h.bits) + " bits per pixel is not supported");
    }
    if (DirectColour(h)) {
        uint32_t masks[4];
        PixelMasks(h, masks);
        Field f;
        for (int c = 0; c < 4; ++c) {
            if (c == 3 && masks[3] == 0) break;
            if (!FieldOf(masks[c], h.bits, &f))
                return Refuse(GFILE_ERR_READ, "damaged BMP header: unusable bit-field mask " + std::to_string(masks[c]));
            for (int d = 0; d < c; ++d)
                if (masks[c] & masks[d]) return Refuse(GFILE_ERR_READ, "damaged BMP header: overlapping bit fields");
        }
    }
    if (h.bits <= 8) {
        const uint64_t entry = h.os2 ? 3 : 4;
        if (h.paletteOffset + static_cast<uint64_t>(h.colorsUsed) * entry > h.dataOffset)
            return Refuse(GFILE_ERR_READ, "damaged BMP header: the palette overlaps the pixels");
    }
    return 0;
}

// Whether the first `width` indices of a packed row lie within the palette.
bool IndicesWithin(const uint8_t* row, uint64_t width, unsigned bits, unsigned count) {
    if (count >= (1u << bits)) return true;
    const unsigned perByte = 8 / bits, mask = (1u << bits) - 1;
    for (uint64_t x = 0; x < width; ++x) {
        unsigned shift = 8 - bits * (1 + static_cast<unsigned>(x % perByte));
        if (((row[x / perByte] >> shift) & mask) >= count) return false;
    }
    return true;
}

int IndexRefusal() { return kadrix::Refuse(GFILE_ERR_READ, "damaged BMP file: pixels index colours beyond its palette"); }

struct Request {
    uint64_t rowBytes, rows;
    unsigned char* pixels;
};

// Rows of 1 to 8 and 24 bits: stored bytes go straight into the caller's rows.
int ReadPacked(FILE* f, const BmpHeader& h, uint64_t fileLength, const Request& req) {
    const uint64_t width = static_cast<uint64_t>(h.width);
    const uint64_t height = static_cast<uint64_t>(h.height < 0 ? -h.height : h.height);
    uint32_t frame;
    if (!kadrix::CheckedFrameBytes(width, height, h.bits, &frame))
        return kadrix::Refuse(GFILE_ERR_READ, "damaged BMP header: image too large");
    const uint64_t rowLength = (width * h.bits + 7) / 8;
    const uint64_t stride = ((width * h.bits + 31) / 32) * 4;
    // The last stored row may come without its padding.
    const uint64_t area = stride * (height - 1) + rowLength;
    if (area > kadrix::kMaxFrameBytes || fileLength - h.dataOffset < area)
        return kadrix::Refuse(GFILE_ERR_READ, "truncated BMP file: the pixels end early");

    const uint64_t outRows = req.rows < height ? req.rows : height;
    const uint64_t copy = req.rowBytes < rowLength ? req.rowBytes : rowLength;
    if (outRows == 0 || copy == 0 || !req.pixels) return 0;

    // Visit the wanted stored rows in file order; each lands at its output row.
    const bool topDown = h.height < 0;
    const uint64_t firstStored = topDown ? 0 : height - outRows;
    kadrix::VectoredIO io(f, kadrix::VectoredIO::kRead, static_cast<long long>(h.dataOffset + firstStored * stride));
    for (uint64_t k = 0; k < outRows; ++k) {
        uint64_t stored = firstStored + k;
        uint64_t out = topDown ? stored : height - 1 - stored;
        if (k > 0 && !io.Skip(stride - copy)) return GFILE_ERR_READ;
        if (!io.Add(req.pixels + out * req.rowBytes, copy)) return GFILE_ERR_READ;
    }
    if (!io.Flush()) return GFILE_ERR_READ;
    if (h.bits <= 8) {
        const unsigned count = PaletteCount(h);
        const uint64_t checked = copy * 8 / h.bits < width ? copy * 8 / h.bits : width;
        for (uint64_t y = 0; y < outRows; ++y)
            if (!IndicesWithin(req.pixels + y * req.rowBytes, checked, h.bits, count)) return IndexRefusal();
    }
    return 0;
}

// Places one row of 8-bit blue, green, red (and alpha) pixels: three bytes a
// pixel, or with alpha and room for four bytes a pixel a colour plane and an
// alpha plane after it, or with alpha and three bytes blended over black.
void PlaceColourRow(const uint8_t* bgra, uint64_t width, bool alpha, const Request& req, uint64_t y) {
    if (alpha && req.rowBytes == 4 * width) {
        uint8_t* colour = req.pixels + y * 3 * width;
        uint8_t* plane = req.pixels + 3 * width * req.rows + y * width;
        for (uint64_t x = 0; x < width; ++x) {
            memcpy(colour + 3 * x, bgra + 4 * x, 3);
            plane[x] = bgra[4 * x + 3];
        }
        return;
    }
    uint8_t* out = req.pixels + y * req.rowBytes;
    const uint64_t n = req.rowBytes / 3 < width ? req.rowBytes / 3 : width;
    for (uint64_t x = 0; x < n; ++x) {
        const uint8_t* p = bgra + 4 * x;
        unsigned a = alpha ? p[3] : 255;
        for (int c = 0; c < 3; ++c) out[3 * x + c] = static_cast<uint8_t>(p[c] * a / 255);
    }
}

// 16- and 32-bit pixels through their bit fields.
int ReadDirectColour(FILE* f, const BmpHeader& h, uint64_t fileLength, const Request& req) {
    const uint64_t width = static_cast<uint64_t>(h.width);
    const uint64_t height = static_cast<uint64_t>(h.height < 0 ? -h.height : h.height);
    const unsigned bytes = h.bits / 8;
    const uint64_t rowLength = width * bytes, stride = (rowLength + 3) & ~3ull;
    uint32_t frame;
    if (!kadrix::CheckedFrameBytes(width, height, 32, &frame)) return GFILE_ERR_READ;
    const uint64_t area = stride * (height - 1) + rowLength;
    if (fileLength - h.dataOffset < area) return kadrix::Refuse(GFILE_ERR_READ, "truncated BMP file: the pixels end early");
    const uint64_t outRows = req.rows < height ? req.rows : height;
    if (outRows == 0 || req.rowBytes == 0 || !req.pixels) return 0;

    uint32_t masks[4];
    PixelMasks(h, masks);
    Field fields[4];
    for (int c = 0; c < 3; ++c) FieldOf(masks[c], h.bits, &fields[c]);
    const bool alpha = masks[3] != 0;
    if (alpha) FieldOf(masks[3], h.bits, &fields[3]);

    // Fields of up to 16 bits are scaled through a table of their levels.
    std::vector<uint8_t> stored, bgra, levels[4];
    try {
        stored.resize(rowLength);
        bgra.resize(4 * width);
        for (int c = 0; c < (alpha ? 4 : 3); ++c)
            if (fields[c].max <= 0xFFFF) {
                levels[c].resize(fields[c].max + 1);
                for (uint32_t v = 0; v <= fields[c].max; ++v) levels[c][v] = Scale(v << fields[c].shift, fields[c]);
            }
    } catch (const std::bad_alloc&) {
        return GFILE_ERR_READ;
    }
    auto level = [&](uint32_t word, int c) {
        return levels[c].empty() ? Scale(word, fields[c]) : levels[c][(word >> fields[c].shift) & fields[c].max];
    };
    const bool topDown = h.height < 0;
    for (uint64_t y = 0; y < outRows; ++y) {
        const uint64_t row = StoredRow(y, height, topDown);
        if (kadrix::Seek64(f, static_cast<long long>(h.dataOffset + row * stride), SEEK_SET) != 0 ||
            fread(stored.data(), 1, rowLength, f) != rowLength)
            return GFILE_ERR_READ;
        for (uint64_t x = 0; x < width; ++x) {
            uint32_t word = bytes == 2 ? kadrix::GetLE16(&stored[2 * x]) : kadrix::GetLE32(&stored[4 * x]);
            uint8_t* p = &bgra[4 * x];
            p[0] = level(word, 2);
            p[1] = level(word, 1);
            p[2] = level(word, 0);
            p[3] = alpha ? level(word, 3) : 255;
        }
        PlaceColourRow(bgra.data(), width, alpha, req, y);
    }
    return 0;
}

// A byte source for the run-length decoder.
struct MemoryBytes {
    const uint8_t* p;
    size_t n, i;
    int Next() { return i < n ? p[i++] : EOF; }
};
struct StreamBytes {
    FILE* f;
    int Next() { return fgetc(f); }
};

// Decodes RLE8 or RLE4 codes into one index byte a pixel, rows `width` bytes
// apart in the order the stream gives them (bottom row first). 1 when the
// end-of-bitmap code was met, 0 on a run out of the image or an early end.
template <class Bytes>
int DecodeRle(Bytes& src, unsigned bits, unsigned char* dst, int64_t width, int64_t height) {
    int64_t x = 0, y = 0;  // deltas may push these far beyond 32 bits
    for (;;) {
        int count = src.Next();
        int value = count == EOF ? EOF : src.Next();
        if (value == EOF) return 0;
        if (count > 0) {
            if (y >= height || x + count > width) return 0;
            unsigned char* row = dst + y * width + x;
            if (bits == 8)
                memset(row, value, static_cast<size_t>(count));
            else
                for (int i = 0; i < count; ++i) row[i] = static_cast<unsigned char>(i & 1 ? value & 15 : value >> 4);
            x += count;
        } else if (value == 0) {
            ++y;
            x = 0;
        } else if (value == 1) {
            return 1;
        } else if (value == 2) {
            int dx = src.Next();
            int dy = dx == EOF ? EOF : src.Next();
            if (dy == EOF) return 0;
            x += dx;
            y += dy;
        } else {
            // An absolute run of `value` pixels, padded to a whole 16-bit word.
            if (y >= height || x + value > width) return 0;
            unsigned char* row = dst + y * width + x;
            const int bytes = bits == 8 ? value : (value + 1) / 2;
            for (int i = 0; i < bytes; ++i) {
                int b = src.Next();
                if (b == EOF) return 0;
                if (bits == 8) {
                    row[i] = static_cast<unsigned char>(b);
                } else {
                    row[2 * i] = static_cast<unsigned char>(b >> 4);
                    if (2 * i + 1 < value) row[2 * i + 1] = static_cast<unsigned char>(b & 15);
                }
            }
            x += value;
            if ((bytes & 1) && src.Next() == EOF) return 0;
        }
    }
}

int ReadRunLength(FILE* f, const BmpHeader& h, uint64_t fileLength, const Request& req) {
    const uint64_t width = static_cast<uint64_t>(h.width), height = static_cast<uint64_t>(h.height);
    // Encoders may run each row out to its padded length: decode rows of the
    // stride, deliver the first `width` pixels of each.
    const uint64_t stride = ((width * h.bits + 31) / 32) * 32 / h.bits;
    uint32_t frame;
    if (!kadrix::CheckedFrameBytes(stride, height, 8, &frame) || height > INT32_MAX || stride > INT32_MAX)
        return kadrix::Refuse(GFILE_ERR_READ, "damaged BMP header: image too large");
    // Runs of two pixels in two bytes are the longest form of a valid stream.
    uint64_t coded = fileLength - h.dataOffset;
    if (coded > 2ull * frame + 4096) coded = 2ull * frame + 4096;
    std::vector<uint8_t> codes, decoded;
    try {
        codes.resize(coded);
        decoded.assign(frame, 0);  // pixels that a delta or an early end skips stay index 0
    } catch (const std::bad_alloc&) {
        return GFILE_ERR_READ;
    }
    if (kadrix::Seek64(f, h.dataOffset, SEEK_SET) != 0 || fread(codes.data(), 1, coded, f) != coded)
        return GFILE_ERR_READ;
    MemoryBytes src{codes.data(), codes.size(), 0};
    if (DecodeRle(src, h.bits, decoded.data(), static_cast<int64_t>(stride), static_cast<int64_t>(height)) != 1)
        return kadrix::Refuse(GFILE_ERR_READ, "damaged BMP file: run-length codes run out of the image or end early");

    const unsigned count = PaletteCount(h);
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x)
            if (decoded[y * stride + x] >= count) return IndexRefusal();
    const uint64_t outRows = req.rows < height ? req.rows : height;
    const uint64_t rowLength = (width * h.bits + 7) / 8;
    const uint64_t copy = req.rowBytes < rowLength ? req.rowBytes : rowLength;
    if (!req.pixels || copy == 0) return 0;
    for (uint64_t i = 0; i < outRows; ++i) {
        const uint8_t* src8 = decoded.data() + StoredRow(i, height, false) * stride;
        uint8_t* out = req.pixels + i * req.rowBytes;
        if (h.bits == 8) {
            memcpy(out, src8, copy);
        } else {
            for (uint64_t b = 0; b < copy; ++b) {
                uint8_t lo = 2 * b + 1 < width ? src8[2 * b + 1] : 0;
                out[b] = static_cast<uint8_t>(src8[2 * b] << 4 | lo);
            }
        }
    }
    return 0;
}

void PutPalette(uint8_t* out, const tagRGBQUAD* palette) {
    for (int i = 0; i < kPaletteEntries; ++i) {
        out[4 * i + 0] = palette[i].rgbBlue;
        out[4 * i + 1] = palette[i].rgbGreen;
        out[4 * i + 2] = palette[i].rgbRed;
        out[4 * i + 3] = palette[i].rgbReserved;
    }
}

}  // namespace

KADRIX_API unsigned ReadOS2ColorTable(FILE* stream, tagRGBQUAD* palette, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        uint8_t bgr[3] = {0, 0, 0};
        if (fread(bgr, 1, 3, stream) != 3) return 3 * i;
        palette[i] = tagRGBQUAD{bgr[0], bgr[1], bgr[2], 1};
    }
    return 3 * count;
}

KADRIX_API unsigned ReadWinColorTable(FILE* stream, tagRGBQUAD* palette, unsigned count) {
    size_t got = fread(palette, sizeof(tagRGBQUAD), count, stream);
    return static_cast<unsigned>(4 * got);
}

KADRIX_API int ReadRLE8Data(FILE* stream, unsigned char* dst, int width, int height) {
    if (height < 0 || width < 0) return 0;
    StreamBytes src{stream};
    return DecodeRle(src, 8, dst, width, height);
}

CBtmFile::CBtmFile(const char* p) : CBaseFile(p) {}

int CBtmFile::ReadHeader(_GFILE_INFO* info) { return ReadHeaderAndPalette(info, nullptr); }

int CBtmFile::ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) {
    FILE* raw = nullptr;
    x_fopen(&raw, path, "rb");
    kadrix::File f(raw);
    if (!f) return GFILE_ERR_READ;
    BmpHeader h;
    int rc = ReadBmpHeader(f.get(), true, &h);
    if (rc != 0) return rc;
    if (info) FillInfo(h, info);
    if (palette) {
        if (kadrix::Seek64(f.get(), h.paletteOffset, SEEK_SET) != 0) return GFILE_ERR_READ;
        unsigned count = PaletteCount(h);
        if (h.os2)
            ReadOS2ColorTable(f.get(), palette, count);
        else
            ReadWinColorTable(f.get(), palette, count);
    }
    return 0;
}

int CBtmFile::ReadPage(int, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) {
    int rc = GFILE_ERR_READ;
    {
        FILE* raw = nullptr;
        x_fopen(&raw, path, "rb");
        kadrix::File f(raw);
        BmpHeader h;
        if (f && ReadBmpHeader(f.get(), false, &h) == 0) {
            long long length = kadrix::StreamLength(f.get());
            rc = length < 0 ? GFILE_ERR_READ : CheckHeader(h, length);
            Request req{rowBytes > 0 ? static_cast<uint64_t>(rowBytes) : 0, rows > 0 ? static_cast<uint64_t>(rows) : 0,
                        pixels};
            if (rc == 0) {
                uint64_t len = static_cast<uint64_t>(length);
                if (h.compression == kRle8 || h.compression == kRle4)
                    rc = ReadRunLength(f.get(), h, len, req);
                else if (DirectColour(h))
                    rc = ReadDirectColour(f.get(), h, len, req);
                else
                    rc = ReadPacked(f.get(), h, len, req);
            }
        }
    }
    if (extra) ReadExtraBorderData(0, extra);
    return rc;
}

int CBtmFile::ReadExtraBorderData(int, unsigned char* extra) {
    if (!extra) return GFILE_ERR_FORMAT;
    {
        FILE* raw = nullptr;
        x_fopen(&raw, path, "rb");
        kadrix::File f(raw);
        BmpHeader h;
        const uint32_t size = static_cast<uint32_t>(kadrix::kRecordBytes);
        // The record ends where the pixels begin, after the header and palette.
        if (f && ReadBmpHeader(f.get(), false, &h) == 0 && h.dataOffset >= h.paletteOffset + size &&
            kadrix::Seek64(f.get(), h.dataOffset - size, SEEK_SET) == 0 && fread(extra, 1, size, f.get()) == size &&
            memcmp(extra, kRecordSignature, sizeof kRecordSignature) == 0)
            return 0;
    }
    return ReadExtraDataSingle(extra, kadrix::kRecordBytes);
}

int CBtmFile::WritePage(int, int, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra,
                        unsigned char* pixels) {
    if (!info || !pixels || (info->bitsPerPixel != 8 && info->bitsPerPixel != 24)) return GFILE_ERR_WRITE;
    uint32_t frame;
    if (!kadrix::CheckedFrameBytes(info->width, info->height, info->bitsPerPixel, &frame)) return GFILE_ERR_WRITE;
    const bool colour = info->bitsPerPixel == 24;
    const uint32_t rowLength = info->width * (colour ? 3 : 1);
    const uint32_t stride = (rowLength + 3) & ~3u;
    const uint32_t paletteBytes = colour ? 0 : 4 * kPaletteEntries;
    const bool withRecord = extra && info->hasBorderData;
    const bool recordInside = withRecord && kadrix::StandardConvention();
    const uint32_t recordBytes = recordInside ? static_cast<uint32_t>(kadrix::kRecordBytes) : 0;
    const uint32_t dataOffset = kFileHeaderSize + kWinHeaderSize + paletteBytes + recordBytes;
    const uint64_t imageSize = static_cast<uint64_t>(stride) * info->height;
    if (imageSize + dataOffset > UINT32_MAX) return GFILE_ERR_WRITE;

    uint8_t head[kFileHeaderSize + kWinHeaderSize + 4 * kPaletteEntries] = {};
    head[0] = 'B';
    head[1] = 'M';
    kadrix::PutLE32(head + 2, static_cast<uint32_t>(imageSize + dataOffset));
    kadrix::PutLE32(head + 10, dataOffset);
    uint8_t* win = head + kFileHeaderSize;
    kadrix::PutLE32(win, kWinHeaderSize);
    kadrix::PutLE32(win + 4, info->width);
    kadrix::PutLE32(win + 8, info->height);
    kadrix::PutLE16(win + 12, 1);
    kadrix::PutLE16(win + 14, static_cast<uint16_t>(info->bitsPerPixel));
    kadrix::PutLE32(win + 20, static_cast<uint32_t>(imageSize));
    kadrix::PutLE32(win + 32, colour ? 0 : kPaletteEntries);
    if (!colour) {
        tagRGBQUAD grey[kPaletteEntries];
        if (!palette) {
            ResetRGBPalette(grey, kPaletteEntries);
            palette = grey;
        }
        PutPalette(win + kWinHeaderSize, palette);
    }

    FILE* raw = nullptr;
    x_fopen(&raw, path, "wb");
    kadrix::File f(raw);
    if (!f) return GFILE_ERR_WRITE;
    // Bottom-up: the caller's last row is the first stored row.
    kadrix::VectoredIO io(f.get(), kadrix::VectoredIO::kWrite, 0);
    bool ok = io.Add(head, dataOffset - recordBytes) && (!recordInside || io.Add(extra, recordBytes));
    for (uint32_t y = info->height; ok && y-- > 0;)
        ok = io.Add(pixels + static_cast<size_t>(y) * rowLength, rowLength) && io.Skip(stride - rowLength);
    ok = io.Flush() && ok;
    if (f.close() != 0 || !ok) return GFILE_ERR_WRITE;

    if (withRecord && !recordInside) WriteExtraDataSingle(extra, kadrix::kRecordBytes);
    return 0;
}

namespace kadrix {
constexpr FormatDescriptor kBmpFormat =
    Describe(GFILE_TYPE_BMP, ".BMP", Construct<CBtmFile>)
        .With(kLossless)
        .Writes(GFILE_WRITES_GREY8 | GFILE_WRITES_RGB24)
        .Records(GFILE_RECORDS_APPENDED, GFILE_RECORDS_IN_FILE)  // standard: before the pixel data
        .Keeps(FormKeeps().Grey(Depth(8)).Rgb(Depth(8)).PaletteColours())
        // Two bytes and room for the file header: many other files start so.
        .Sniff([](const uint8_t* b, size_t n) { return n >= 14 && HasMagic(b, n, "BM", 2); }, true);
}  // namespace kadrix

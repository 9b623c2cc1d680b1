// Windows and OS/2 bitmaps with the library's own reader and writer.
//
// File header (14 bytes, little-endian): "BM", file size, two reserved
// words, offset of the pixel data. Then the information header, whose first
// 4 bytes give its size: 12 for the OS/2 core header (16-bit width and
// height), 40 or more for the Windows header (signed 32-bit width and
// height; a negative height marks top-down rows). The palette follows the
// information header. Stored rows are bottom-up unless the height is
// negative, each padded to a multiple of 4 bytes.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/internal.h"
#include "vectored_io.h"

namespace {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kOs2HeaderSize = 12;
constexpr uint32_t kWinHeaderSize = 40;
constexpr uint32_t kRle8 = 1;
constexpr int kPaletteEntries = 256;

struct BmpHeader {
    uint32_t dataOffset = 0;
    uint32_t headerSize = 0;
    bool os2 = false;
    int64_t width = 0;   // as stored (signed in Windows headers)
    int64_t height = 0;  // as stored; negative: rows are stored top-down
    unsigned bits = 0;
    uint32_t compression = 0;
    uint32_t colorsUsed = 0;
};

// Reads the file header and the information header. 0, -1 (no bitmap,
// unsupported header) or -3 (cannot read).
int ReadBmpHeader(FILE* f, bool checkSignature, BmpHeader* h) {
    uint8_t file[kFileHeaderSize];
    if (fread(file, 1, sizeof file, f) != sizeof file) return GFILE_ERR_READ;
    if (checkSignature && (file[0] != 'B' || file[1] != 'M')) return GFILE_ERR_FORMAT;
    h->dataOffset = kadrix::GetLE32(file + 10);

    uint8_t size[4];
    if (fread(size, 1, sizeof size, f) != sizeof size) return GFILE_ERR_READ;
    h->headerSize = kadrix::GetLE32(size);

    if (h->headerSize == kOs2HeaderSize) {
        uint8_t core[8];
        if (fread(core, 1, sizeof core, f) != sizeof core) return GFILE_ERR_READ;
        h->os2 = true;
        h->width = kadrix::GetLE16(core);
        h->height = kadrix::GetLE16(core + 2);
        h->bits = kadrix::GetLE16(core + 6);
        return 0;
    }
    if (h->headerSize >= kWinHeaderSize) {
        uint8_t win[36];
        if (fread(win, 1, sizeof win, f) != sizeof win) return GFILE_ERR_READ;
        h->width = static_cast<int32_t>(kadrix::GetLE32(win));
        h->height = static_cast<int32_t>(kadrix::GetLE32(win + 4));
        h->bits = kadrix::GetLE16(win + 10);
        h->compression = kadrix::GetLE32(win + 12);
        h->colorsUsed = kadrix::GetLE32(win + 28);
        return 0;
    }
    return GFILE_ERR_FORMAT;
}

void FillInfo(const BmpHeader& h, _GFILE_INFO* info) {
    memset(info, 0, sizeof *info);
    info->size = sizeof *info;
    info->width = static_cast<uint32_t>(h.width < 0 ? -h.width : h.width);
    info->height = static_cast<uint32_t>(h.height < 0 ? -h.height : h.height);
    info->bitsPerPixel = h.bits;
    info->colorFormat = h.bits == 24 ? 2 : 1;
    info->compression = !h.os2 && h.compression == kRle8 ? 1 : 0;
}

// Palette entries a file declares, at most what the caller's array holds.
unsigned PaletteCount(const BmpHeader& h) {
    uint64_t count = 0;
    if (!h.os2) count = h.colorsUsed;
    if (count == 0 && h.bits < 16) count = 1ull << h.bits;
    return static_cast<unsigned>(count > kPaletteEntries ? kPaletteEntries : count);
}

// Output row `i` (top-down) is stored row StoredRow(i).
inline uint64_t StoredRow(uint64_t i, uint64_t height, bool topDown) { return topDown ? i : height - 1 - i; }

int ReadUncompressed(FILE* f, const BmpHeader& h, int rowBytes, int rows, unsigned char* pixels) {
    unsigned bytesPerPixel = h.bits / 8;
    if (bytesPerPixel == 0 || h.width <= 0) return GFILE_ERR_READ;
    uint64_t width = static_cast<uint64_t>(h.width);
    uint64_t height = static_cast<uint64_t>(h.height < 0 ? -h.height : h.height);
    uint32_t frame;
    if (!kadrix::CheckedFrameBytes(width, height, h.bits, &frame)) return GFILE_ERR_READ;
    uint64_t rowLength = width * bytesPerPixel;
    uint64_t stride = (rowLength + 3) & ~3ull;
    // The last stored row may come without its padding.
    uint64_t area = stride * (height - 1) + rowLength;
    long long length = kadrix::StreamLength(f);
    if (area > kadrix::kMaxFrameBytes || length < 0 || static_cast<uint64_t>(length) < h.dataOffset ||
        static_cast<uint64_t>(length) - h.dataOffset < area)
        return GFILE_ERR_READ;

    uint64_t outRows = static_cast<uint64_t>(rows) < height ? static_cast<uint64_t>(rows) : height;
    uint64_t copy = static_cast<uint64_t>(rowBytes) < rowLength ? static_cast<uint64_t>(rowBytes) : rowLength;
    if (outRows == 0 || copy == 0 || !pixels) return 0;

    // Visit the wanted stored rows in file order; each lands at its output row.
    bool topDown = h.height < 0;
    uint64_t firstStored = topDown ? 0 : height - outRows;
    kadrix::VectoredIO io(f, kadrix::VectoredIO::kRead,
                          static_cast<long long>(h.dataOffset + firstStored * stride));
    for (uint64_t k = 0; k < outRows; ++k) {
        uint64_t stored = firstStored + k;
        uint64_t out = topDown ? stored : height - 1 - stored;
        if (k > 0 && !io.Skip(stride - copy)) return GFILE_ERR_READ;
        if (!io.Add(pixels + out * static_cast<uint64_t>(rowBytes), copy)) return GFILE_ERR_READ;
    }
    return io.Flush() ? 0 : GFILE_ERR_READ;
}

int ReadRle8(FILE* f, const BmpHeader& h, int rowBytes, int rows, unsigned char* pixels) {
    if (h.bits != 8 || h.width <= 0) return GFILE_ERR_READ;
    uint64_t width = static_cast<uint64_t>(h.width);
    uint64_t height = static_cast<uint64_t>(h.height < 0 ? -h.height : h.height);
    // Encoders may run each row out to its padded length: decode rows of the
    // stride, deliver the first `width` pixels of each.
    uint64_t stride = (width + 3) & ~3ull;
    uint32_t frame;
    if (!kadrix::CheckedFrameBytes(stride, height, 8, &frame) || height > INT32_MAX || stride > INT32_MAX)
        return GFILE_ERR_READ;
    // Pixels that a delta or an early end of line skips stay index 0.
    std::unique_ptr<unsigned char, void (*)(void*)> decoded(static_cast<unsigned char*>(calloc(frame, 1)), free);
    if (!decoded || kadrix::Seek64(f, h.dataOffset, SEEK_SET) != 0) return GFILE_ERR_READ;
    if (ReadRLE8Data(f, decoded.get(), static_cast<int>(stride), static_cast<int>(height)) != 1)
        return GFILE_ERR_READ;

    uint64_t outRows = static_cast<uint64_t>(rows) < height ? static_cast<uint64_t>(rows) : height;
    uint64_t copy = static_cast<uint64_t>(rowBytes) < width ? static_cast<uint64_t>(rowBytes) : width;
    if (!pixels || copy == 0) return 0;
    for (uint64_t i = 0; i < outRows; ++i)
        memcpy(pixels + i * static_cast<uint64_t>(rowBytes),
               decoded.get() + StoredRow(i, height, h.height < 0) * stride, copy);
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
    // 64-bit positions: deltas may push them far beyond any 32-bit range.
    int64_t x = 0, y = 0;
    const int64_t w = width, h = height;
    bool endOfBitmap = false;
    for (;;) {
        if (endOfBitmap) return 1;
        int count = fgetc(stream);
        int value = count == EOF ? EOF : fgetc(stream);
        if (value == EOF) return 0;
        unsigned char* row = dst + static_cast<size_t>(y < h ? y : 0) * static_cast<size_t>(w);
        if (count > 0) {
            if (y >= h || x + count > w) return 0;
            memset(row + x, value, static_cast<size_t>(count));
            x += count;
        } else if (value == 0) {
            ++y;
            x = 0;
        } else if (value == 1) {
            endOfBitmap = true;
        } else if (value == 2) {
            int dx = fgetc(stream);
            int dy = dx == EOF ? EOF : fgetc(stream);
            if (dy == EOF) return 0;
            x += dx;
            y += dy;
        } else {
            if (y >= h || x + value > w) return 0;
            if (fread(row + x, 1, static_cast<size_t>(value), stream) != static_cast<size_t>(value)) return 0;
            x += value;
            if ((value & 1) && fgetc(stream) == EOF) return 0;
        }
    }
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
        // The palette follows the information header, whatever its length.
        if (kadrix::Seek64(f.get(), kFileHeaderSize + static_cast<long long>(h.headerSize), SEEK_SET) != 0)
            return GFILE_ERR_READ;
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
            if (rowBytes < 0) rowBytes = 0;
            if (rows < 0) rows = 0;
            if (!h.os2 && h.compression == kRle8)
                rc = ReadRle8(f.get(), h, rowBytes, rows, pixels);
            else
                rc = ReadUncompressed(f.get(), h, rowBytes, rows, pixels);
        }
    }
    if (extra) ReadExtraDataSingle(extra, 1024);
    return rc;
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
    const uint32_t dataOffset = kFileHeaderSize + kWinHeaderSize + paletteBytes;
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
    bool ok = io.Add(head, dataOffset);
    for (uint32_t y = info->height; ok && y-- > 0;)
        ok = io.Add(pixels + static_cast<size_t>(y) * rowLength, rowLength) && io.Skip(stride - rowLength);
    ok = io.Flush() && ok;
    if (f.close() != 0 || !ok) return GFILE_ERR_WRITE;

    if (extra && info->hasBorderData) WriteExtraDataSingle(extra, 1024);
    return 0;
}

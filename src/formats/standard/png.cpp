// PNG pages through libpng.
//
// libpng reports errors by a long jump back to the operation that armed it;
// its messages become the words of the refusal, and nothing is printed. Every function on
// that path therefore holds plain data only: streams are raw FILE pointers
// and buffers live in a heap block whose address is fixed before the jump
// is armed, so they can be released on either return.
//
// Legacy convention: 16-bit samples are handed to libpng as the caller's
// words lie in memory, without swapping, so that the camera's files read
// back unchanged. Standard convention: 16-bit samples are big-endian on disk
// and scaled by sBIT (written v << (16 - b), read v >> (16 - b)).
//
// Side data. In the standard convention the per-frame record and the tags
// are kept in two private ancillary chunks that other readers skip:
//   "kxBd" (before the image data): the 1024-byte BORDER_DATA record as the
//          caller gave it (little-endian, signature "QIB_BD1");
//   "kxTg" (just before IEND): the 264-byte tag trailer image, "QIB-TAG",
//          a NUL and 64 little-endian 32-bit tags.
// Readers look for the chunks first and then for the legacy form appended
// after IEND, in both conventions.
//
// Transparency (tRNS) is not applied: samples are delivered as stored.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/convention.h"
#include "core/internal.h"
#include "core/registry.h"

namespace {

constexpr int kPaletteEntries = 256;

// Memory of one operation; freed on every path.
struct Buffers {
    png_bytep row;           // one row in libpng's layout
    png_bytep image;         // a whole interlaced image
    png_bytepp rowPointers;  // its rows
    png_colorp palette;      // from png_malloc
};

Buffers* NewBuffers() { return static_cast<Buffers*>(calloc(1, sizeof(Buffers))); }

void FreeBuffers(png_structp png, Buffers* b) {
    if (!b) return;
    free(b->row);
    free(b->image);
    free(b->rowPointers);
    if (b->palette) png_free(png, b->palette);
    free(b);
}

inline uint16_t Word(const unsigned char* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
inline void PutWord(unsigned char* p, uint16_t v) { memcpy(p, &v, 2); }

// What the caller asked for and where each libpng row goes.
struct Request {
    size_t rowBytes;
    size_t rows;  // as the caller gave them: the second planes start after them
    unsigned char* pixels;
};

const png_byte kRecordChunk[5] = "kxBd";
const png_byte kTagChunk[5] = "kxTg";
constexpr size_t kTrailerBytes = 8 + 4 * 64;
const char kTrailerSignature[8] = {'Q', 'I', 'B', '-', 'T', 'A', 'G', '\0'};
const char kRecordSignature[8] = {'Q', 'I', 'B', '_', 'B', 'D', '1', '\0'};

struct Image {
    uint32_t width;
    int depth;
    int colorType;
    int channels;
    size_t rowLength;  // libpng's bytes per row
    int shift16;       // right shift of every 16-bit sample (host-order words by then)
};

// Significant bits of the samples of a 16-bit image: the sBIT value (the
// largest of the colour channels), 16 without a usable one.
int SignificantBits16(png_structp png, png_infop info, int colorType) {
    png_color_8p sbit = nullptr;
    if (!png_get_sBIT(png, info, &sbit) || !sbit) return 16;
    int b = sbit->gray;
    if (colorType & PNG_COLOR_MASK_COLOR) b = std::max(sbit->red, std::max(sbit->green, sbit->blue));
    return b >= 1 && b <= 16 ? b : 16;
}

// Bits of each sample a 16-bit image is delivered with, and the right shift
// that takes its words there (the header reports the same depth).
int DeliveredBits16(png_structp png, png_infop info, int colorType, int* shift) {
    if (kadrix::StandardConvention()) {
        int b = SignificantBits16(png, info, colorType);
        *shift = 16 - b;
        return b;
    }
    // Legacy: without a usable sBIT, grey (with or without alpha) is taken
    // as 10 bits shifted right by 6; colour keeps its words.
    png_color_8p sbit = nullptr;
    const bool hasSbit = png_get_sBIT(png, info, &sbit) && sbit;
    *shift = 0;
    switch (colorType) {
        case PNG_COLOR_TYPE_GRAY:
            if (hasSbit && sbit->gray <= 16) return sbit->gray;
            *shift = 6;
            return 10;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            *shift = 6;
            return 10;
        default:
            return hasSbit && sbit->green <= 16 ? sbit->green : 10;
    }
}

// The bits after the last pixel of a packed row are not part of the image
// (and libpng leaves them unset in interlaced images): they are delivered 0.
void ClearPadding(const Image& image, unsigned char* row, size_t bytes) {
    const size_t bits = static_cast<size_t>(image.width) * static_cast<size_t>(image.depth);
    if (image.depth >= 8 || bits % 8 == 0 || bytes < image.rowLength) return;
    row[image.rowLength - 1] &= static_cast<unsigned char>(0xFF00u >> (bits % 8));
}

// Places libpng row `y` of `image` into the caller's buffer.
void PlaceRow(const Image& image, const Request& req, size_t y, const unsigned char* src) {
    const size_t width = image.width;
    auto fit = [](size_t n, size_t limit) { return n < limit ? n : limit; };
    unsigned char* pixels = req.pixels;

    if (image.depth < 8 || (image.depth == 8 && (image.colorType == PNG_COLOR_TYPE_GRAY ||
                                                 image.colorType == PNG_COLOR_TYPE_PALETTE))) {
        // Grey values, palette indices, or packed rows of 1, 2 or 4 bits.
        const size_t n = fit(req.rowBytes, image.rowLength);
        memcpy(pixels + y * req.rowBytes, src, n);
        ClearPadding(image, pixels + y * req.rowBytes, n);
        return;
    }
    if (image.depth == 16) {
        const int shift = image.shift16;
        auto sample = [shift](const unsigned char* p) { return static_cast<uint16_t>(Word(p) >> shift); };
        // The red, green and blue words of a stored pixel as blue, green, red.
        auto putColour = [&sample](unsigned char* out, const unsigned char* s) {
            PutWord(out, sample(s + 4));
            PutWord(out + 2, sample(s + 2));
            PutWord(out + 4, sample(s));
        };
        // Three words a pixel from stored pixels `stride` bytes apart.
        auto colourRow = [&](size_t stride) {
            size_t q = req.rowBytes / 6, n = fit(q, width);
            unsigned char* out = pixels + y * 6 * q;
            for (size_t x = 0; x < n; ++x) putColour(out + 6 * x, src + x * stride);
        };
        switch (image.colorType) {
            case PNG_COLOR_TYPE_GRAY: {
                unsigned char* out = pixels + y * req.rowBytes;
                size_t n = fit(req.rowBytes / 2, width);
                if (shift == 0) {
                    memcpy(out, src, 2 * n);
                } else {
                    for (size_t x = 0; x < n; ++x) PutWord(out + 2 * x, sample(src + 2 * x));
                }
                return;
            }
            case PNG_COLOR_TYPE_GRAY_ALPHA: {
                // A plane of grey words of `rows` rows, then a plane of alpha words.
                size_t w = req.rowBytes / 4, n = fit(w, width);
                unsigned char* grey = pixels + y * 2 * w;
                unsigned char* alpha = pixels + req.rows * 2 * w + y * 2 * w;
                for (size_t x = 0; x < n; ++x) {
                    PutWord(grey + 2 * x, sample(src + 4 * x));
                    PutWord(alpha + 2 * x, sample(src + 4 * x + 2));
                }
                return;
            }
            case PNG_COLOR_TYPE_RGB:
                colourRow(6);
                return;
            case PNG_COLOR_TYPE_RGB_ALPHA: {
                if (req.rowBytes / 8 == width) {
                    // Room for four words a pixel: colour plane, then alpha plane.
                    size_t q = width;
                    unsigned char* out = pixels + y * 6 * q;
                    unsigned char* alpha = pixels + 6 * q * req.rows + y * 2 * q;
                    for (size_t x = 0; x < q; ++x) {
                        putColour(out + 6 * x, src + x * 8);
                        PutWord(alpha + 2 * x, sample(src + x * 8 + 6));
                    }
                } else if (!kadrix::StandardConvention()) {
                    // Legacy, three words a pixel: the colour words, alpha dropped.
                    colourRow(8);
                } else {
                    // Three words a pixel: blended over black, as 8-bit RGBA is.
                    size_t q = req.rowBytes / 6, n = fit(q, width);
                    unsigned char* out = pixels + y * 6 * q;
                    const uint32_t full = 0xFFFFu >> shift;
                    for (size_t x = 0; x < n; ++x) {
                        const unsigned char* s = src + x * 8;
                        uint32_t a = sample(s + 6);
                        PutWord(out + 6 * x, static_cast<uint16_t>(sample(s + 4) * a / full));
                        PutWord(out + 6 * x + 2, static_cast<uint16_t>(sample(s + 2) * a / full));
                        PutWord(out + 6 * x + 4, static_cast<uint16_t>(sample(s) * a / full));
                    }
                }
                return;
            }
            default:
                return;
        }
    }
    switch (image.colorType) {
        case PNG_COLOR_TYPE_RGB: {
            size_t q = req.rowBytes / 3, n = fit(q, width);
            unsigned char* out = pixels + y * 3 * q;
            for (size_t x = 0; x < n; ++x) {
                out[3 * x] = src[3 * x + 2];
                out[3 * x + 1] = src[3 * x + 1];
                out[3 * x + 2] = src[3 * x];
            }
            return;
        }
        case PNG_COLOR_TYPE_GRAY_ALPHA: {
            // A grey plane of `rows` rows, then an alpha plane.
            size_t w = req.rowBytes / 2, n = fit(w, width);
            unsigned char* grey = pixels + y * w;
            unsigned char* alpha = pixels + req.rows * w + y * w;
            for (size_t x = 0; x < n; ++x) {
                grey[x] = src[2 * x];
                alpha[x] = src[2 * x + 1];
            }
            return;
        }
        case PNG_COLOR_TYPE_RGB_ALPHA: {
            if (req.rowBytes / 4 == width) {
                // Room for four bytes a pixel: colour plane, then alpha plane.
                size_t q = width;
                unsigned char* out = pixels + y * 3 * q;
                unsigned char* alpha = pixels + 3 * q * req.rows + y * q;
                for (size_t x = 0; x < q; ++x) {
                    out[3 * x] = src[4 * x + 2];
                    out[3 * x + 1] = src[4 * x + 1];
                    out[3 * x + 2] = src[4 * x];
                    alpha[x] = src[4 * x + 3];
                }
            } else {
                // Three bytes a pixel: blended over black.
                size_t q = req.rowBytes / 3, n = fit(q, width);
                unsigned char* out = pixels + y * 3 * q;
                for (size_t x = 0; x < n; ++x) {
                    unsigned a = src[4 * x + 3];
                    out[3 * x] = static_cast<unsigned char>(src[4 * x + 2] * a / 255);
                    out[3 * x + 1] = static_cast<unsigned char>(src[4 * x + 1] * a / 255);
                    out[3 * x + 2] = static_cast<unsigned char>(src[4 * x] * a / 255);
                }
            }
            return;
        }
        default:
            return;
    }
}

// Reads up to `req.rows` rows into the caller's buffer. May leave by
// libpng's error jump; everything it allocates hangs on `buffers`.
int ReadRows(png_structp png, png_infop info, const Request& req, Buffers* buffers) {
    png_read_info(png, info);
    png_uint_32 width, height;
    int depth, colorType, interlace;
    png_get_IHDR(png, info, &width, &height, &depth, &colorType, &interlace, nullptr, nullptr);
    const bool interlaced = interlace != PNG_INTERLACE_NONE;
    // Big-endian samples become host-order words (the legacy convention
    // takes the stored bytes as host-order words as they are).
    const bool swap = depth == 16 && kadrix::StandardConvention() && !kadrix::kBigEndianHost;
    if (swap) png_set_swap(png);
    if (interlaced) png_set_interlace_handling(png);
    if (interlaced || swap) png_read_update_info(png, info);
    Image image;
    image.width = width;
    image.depth = depth;
    image.colorType = colorType;
    image.channels = png_get_channels(png, info);
    image.rowLength = png_get_rowbytes(png, info);
    image.shift16 = 0;
    if (depth == 16) DeliveredBits16(png, info, colorType, &image.shift16);

    const size_t rows = req.rows < height ? req.rows : height;
    if (rows == 0 || req.rowBytes == 0 || !req.pixels) return 0;

    if (interlaced) {
        // Every pass touches every row: the whole image is read first.
        uint64_t bytes;
        if (!kadrix::MulU64(image.rowLength, height, &bytes) || bytes > kadrix::kMaxFrameBytes)
            return kadrix::Refuse(GFILE_ERR_READ, "interlaced PNG image too large to decode");
        buffers->image = static_cast<png_bytep>(malloc(bytes ? bytes : 1));
        buffers->rowPointers = static_cast<png_bytepp>(malloc(sizeof(png_bytep) * height));
        if (!buffers->image || !buffers->rowPointers) return GFILE_ERR_READ;
        for (png_uint_32 y = 0; y < height; ++y) buffers->rowPointers[y] = buffers->image + y * image.rowLength;
        png_read_image(png, buffers->rowPointers);
        for (size_t y = 0; y < rows; ++y) PlaceRow(image, req, y, buffers->rowPointers[y]);
        return 0;
    }

    const bool direct = image.depth <= 8 && req.rowBytes >= image.rowLength &&
                        (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_PALETTE);
    if (direct) {
        for (size_t y = 0; y < rows; ++y) {
            png_read_row(png, req.pixels + y * req.rowBytes, nullptr);
            ClearPadding(image, req.pixels + y * req.rowBytes, req.rowBytes);
        }
        return 0;
    }
    buffers->row = static_cast<png_bytep>(malloc(image.rowLength));
    if (!buffers->row) return GFILE_ERR_READ;
    for (size_t y = 0; y < rows; ++y) {
        png_read_row(png, buffers->row, nullptr);
        PlaceRow(image, req, y, buffers->row);
    }
    return 0;
}

// The stored form of a page.
struct WriteForm {
    uint32_t width, height;
    int depth;
    int colorType;
    size_t rowLength;  // bytes of one source row
    bool swapColour;   // blue, green, red -> red, green, blue
    bool setSbit;      // palette images carry none (libpng would refuse it with a warning)
    int shift16;       // left shift of 16-bit samples (standard convention: 16 - sBIT)
    bool swapBytes;    // 16-bit words written big-endian (standard convention)
    png_color_8 sbit;
    // Grey+alpha and RGBA pages come as a plane of grey (or blue, green, red)
    // samples, then a plane of alpha samples; rowLength is then the bytes of
    // an interleaved row as libpng takes it.
    bool alpha;
    unsigned planeSamples;  // samples a pixel of the first plane: 1 or 3
};

bool IsGreyRamp(const tagRGBQUAD* palette) {
    for (int i = 0; i < kPaletteEntries; ++i)
        if (palette[i].rgbRed != i || palette[i].rgbGreen != i || palette[i].rgbBlue != i) return false;
    return true;
}

bool ChooseForm(const _GFILE_INFO& info, const tagRGBQUAD* palette, WriteForm* form) {
    const unsigned b = info.bitsPerPixel;
    const bool standard = kadrix::StandardConvention();
    memset(form, 0, sizeof *form);
    form->width = info.width;
    form->height = info.height;
    unsigned bytesPerPixel;
    unsigned perSample = info.colorFormat == 2 ? b / 3 : b;
    if (info.colorFormat == 3 || info.colorFormat == 4) {
        // Alpha pages are written as the format standard stores them (the
        // camera's layouts never held them).
        if (!standard) return false;
        const bool colour = info.colorFormat == 4;
        perSample = colour ? (b == 24 || b == 32 ? 8 : b / 3) : b;
        if (perSample != 8 && (perSample < 9 || perSample > 16)) return false;
        form->alpha = true;
        form->planeSamples = colour ? 3 : 1;
        form->colorType = colour ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_GRAY_ALPHA;
        form->depth = perSample == 8 ? 8 : 16;
        form->swapColour = colour;
        const png_byte bits = static_cast<png_byte>(perSample);
        form->sbit.red = form->sbit.green = form->sbit.blue = form->sbit.gray = form->sbit.alpha = bits;
        form->setSbit = true;
        if (form->depth == 16) {
            form->shift16 = static_cast<int>(16 - perSample);
            form->swapBytes = !kadrix::kBigEndianHost;
        }
        // Both planes, as a page of this form is read.
        uint64_t row, total;
        if (!kadrix::MulU64(info.width, (form->planeSamples + 1) * (form->depth / 8u), &row) ||
            !kadrix::MulU64(row, info.height, &total) || total > kadrix::kMaxFrameBytes)
            return false;
        form->rowLength = static_cast<size_t>(row);
        return true;
    }
    if (info.colorFormat == 2) {
        form->colorType = PNG_COLOR_TYPE_RGB;
        form->depth = b <= 24 ? 8 : 16;
        bytesPerPixel = b <= 24 ? 3 : 6;
        form->swapColour = true;
        form->sbit.red = form->sbit.green = form->sbit.blue = static_cast<png_byte>(b / 3);
    } else {
        // A page given no palette or the grey ramp is grey to other readers.
        const bool palettePage = info.colorFormat == 1 && b <= 8 && !(standard && (!palette || IsGreyRamp(palette)));
        form->colorType = palettePage ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_GRAY;
        form->depth = b <= 8 ? 8 : 16;
        bytesPerPixel = b <= 8 ? 1 : 2;
        form->sbit.gray = static_cast<png_byte>(b);
    }
    form->setSbit = form->colorType != PNG_COLOR_TYPE_PALETTE;
    if (form->depth == 16 && standard) {
        if (perSample < 9 || perSample > 16) return false;  // no stored form keeps such samples
        form->shift16 = static_cast<int>(16 - perSample);
        form->swapBytes = !kadrix::kBigEndianHost;
    }
    // Callers size their pixels by the descriptor's frame size; a form that
    // needs more (colour at 8 or 32 bits per pixel) would read past them.
    uint64_t row, total;
    uint32_t frameBytes;
    if (!kadrix::CheckedFrameBytes(info.width, info.height, b, &frameBytes) ||
        !kadrix::MulU64(info.width, bytesPerPixel, &row) || !kadrix::MulU64(row, info.height, &total) ||
        total > frameBytes)
        return false;
    form->rowLength = static_cast<size_t>(row);
    return true;
}

// Prepares the source row for libpng in `dst`: colour order, sBIT scaling.
void ConvertRow(const WriteForm& form, const unsigned char* src, unsigned char* dst) {
    if (form.depth == 8) {
        for (size_t x = 0; x < form.rowLength; x += 3) {
            dst[x] = src[x + 2];
            dst[x + 1] = src[x + 1];
            dst[x + 2] = src[x];
        }
        return;
    }
    const int shift = form.shift16;
    auto put = [shift](unsigned char* d, const unsigned char* s) {
        PutWord(d, static_cast<uint16_t>(Word(s) << shift));
    };
    if (!form.swapColour) {
        for (size_t x = 0; x < form.rowLength; x += 2) put(dst + x, src + x);
        return;
    }
    for (size_t x = 0; x < form.rowLength; x += 6) {
        put(dst + x, src + x + 4);
        put(dst + x + 2, src + x + 2);
        put(dst + x + 4, src + x);
    }
}

// The rows of an alpha page: each interleaved from its row of the first
// plane and its row of the alpha plane, red first, words shifted by sBIT.
void WriteAlphaRows(png_structp png, const WriteForm& form, const unsigned char* pixels, Buffers* buffers) {
    buffers->row = static_cast<png_bytep>(malloc(form.rowLength));
    if (!buffers->row) png_error(png, "out of memory");
    const size_t sampleBytes = static_cast<size_t>(form.depth / 8), n = form.planeSamples;
    const size_t width = form.width, planeRow = width * n * sampleBytes;
    const unsigned char* alphaPlane = pixels + planeRow * form.height;
    auto copy = [&](unsigned char* d, const unsigned char* s) {
        if (sampleBytes == 1)
            *d = *s;
        else
            PutWord(d, static_cast<uint16_t>(Word(s) << form.shift16));
    };
    for (uint32_t y = 0; y < form.height; ++y) {
        const unsigned char* colour = pixels + y * planeRow;
        const unsigned char* alpha = alphaPlane + y * width * sampleBytes;
        unsigned char* out = buffers->row;
        for (size_t x = 0; x < width; ++x) {
            for (size_t c = 0; c < n; ++c) {
                const size_t from = form.swapColour ? n - 1 - c : c;  // blue, green, red -> red, green, blue
                copy(out, colour + (x * n + from) * sampleBytes);
                out += sampleBytes;
            }
            copy(out, alpha + x * sampleBytes);
            out += sampleBytes;
        }
        png_write_row(png, buffers->row);
    }
}

// zlib's level for the writer. libpng's own choice filters rows and then
// deflates with Z_FILTERED, which costs about 1.7 times the time of zlib's
// default strategy for some 9 % fewer bytes; other writers use the default.
constexpr int kDefaultPngLevel = 6;
std::atomic<int> gPngLevel{-1};
thread_local int tPngLevel = -1;

int PngLevel() { return kadrix::SettingInForce(tPngLevel, gPngLevel, kDefaultPngLevel); }

// Writes the whole file. May leave by libpng's error jump.
void WriteImage(png_structp png, png_infop info, const WriteForm& form, const tagRGBQUAD* palette,
                const unsigned char* pixels, const unsigned char* record, Buffers* buffers) {
    png_set_IHDR(png, info, form.width, form.height, form.depth, form.colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    const int level = PngLevel();
    png_set_compression_level(png, level);
    png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
    // Stored data gains nothing from filtering; skip the row search then.
    if (level == 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_color_8 sbit = form.sbit;
    if (form.setSbit) png_set_sBIT(png, info, &sbit);
    if (form.colorType == PNG_COLOR_TYPE_PALETTE) {
        buffers->palette = static_cast<png_colorp>(png_malloc(png, kPaletteEntries * sizeof(png_color)));
        for (int i = 0; i < kPaletteEntries; ++i) {
            png_byte v = static_cast<png_byte>(i);
            buffers->palette[i] = palette ? png_color{palette[i].rgbRed, palette[i].rgbGreen, palette[i].rgbBlue}
                                          : png_color{v, v, v};
        }
        png_set_PLTE(png, info, buffers->palette, kPaletteEntries);
    }
    if (record) {
        png_unknown_chunk chunk;
        memset(&chunk, 0, sizeof chunk);
        memcpy(chunk.name, kRecordChunk, 5);
        chunk.data = const_cast<png_bytep>(record);
        chunk.size = kadrix::kRecordBytes;
        chunk.location = PNG_HAVE_PLTE;
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kRecordChunk, 1);
        png_set_unknown_chunks(png, info, &chunk, 1);
    }
    png_write_info(png, info);
    if (form.swapBytes) png_set_swap(png);

    if (form.alpha) {
        WriteAlphaRows(png, form, pixels, buffers);
        png_write_end(png, info);
        return;
    }
    const bool convert = form.swapColour || form.shift16 != 0;
    if (convert) {
        buffers->row = static_cast<png_bytep>(malloc(form.rowLength));
        if (!buffers->row) png_error(png, "out of memory");
    }
    for (uint32_t y = 0; y < form.height; ++y) {
        const unsigned char* src = pixels + static_cast<size_t>(y) * form.rowLength;
        if (!convert) {
            png_write_row(png, src);
            continue;
        }
        ConvertRow(form, src, buffers->row);
        png_write_row(png, buffers->row);
    }
    png_write_end(png, info);
}

// --- the private chunks ---

// Where one chunk of a PNG file lies.
struct ChunkAt {
    long long header = -1;  // offset of its length field
    uint32_t length = 0;
};

// Walks the chunks of `f` up to IEND; finds the first chunk of `name` and
// IEND. False when the stream is no PNG or its chunks leave the file.
bool FindChunks(FILE* f, const png_byte* name, ChunkAt* found, ChunkAt* iend) {
    const long long length = kadrix::StreamLength(f);
    unsigned char head[8];
    if (length < 8 || kadrix::Seek64(f, 0, SEEK_SET) != 0 || fread(head, 1, 8, f) != 8 || png_sig_cmp(head, 0, 8))
        return false;
    long long at = 8;
    while (at + 12 <= length) {
        if (kadrix::Seek64(f, at, SEEK_SET) != 0 || fread(head, 1, 8, f) != 8) return false;
        const uint32_t n = kadrix::GetBE32(head);
        if (n > 0x7FFFFFFFu || at + 12 + n > length) return false;
        if (found->header < 0 && memcmp(head + 4, name, 4) == 0) *found = ChunkAt{at, n};
        if (memcmp(head + 4, "IEND", 4) == 0) {
            *iend = ChunkAt{at, n};
            return true;
        }
        at += 12 + static_cast<long long>(n);
    }
    return false;
}

// Reads the data of the private chunk `name` when it holds `size` bytes
// beginning with `signature`.
bool ReadPrivateChunk(const char* path, const png_byte* name, unsigned char* data, size_t size,
                      const char* signature) {
    kadrix::File f(path, "rb");
    ChunkAt chunk, iend;
    if (!f || !FindChunks(f.get(), name, &chunk, &iend) || chunk.header < 0 || chunk.length != size) return false;
    if (kadrix::Seek64(f.get(), chunk.header + 8, SEEK_SET) != 0 || fread(data, 1, size, f.get()) != size)
        return false;
    return memcmp(data, signature, 8) == 0;
}

std::vector<unsigned char> ChunkBytes(const png_byte* name, const unsigned char* data, size_t size) {
    std::vector<unsigned char> bytes(12 + size);
    kadrix::PutBE32(bytes.data(), static_cast<uint32_t>(size));
    memcpy(bytes.data() + 4, name, 4);
    memcpy(bytes.data() + 8, data, size);
    uLong crc = crc32(0L, bytes.data() + 4, static_cast<uInt>(4 + size));
    kadrix::PutBE32(bytes.data() + 8 + size, static_cast<uint32_t>(crc));
    return bytes;
}

}  // namespace

CPngFile::CPngFile(const char* p) : CBaseFile(p), pngStruct(nullptr), pngInfo(nullptr) {}

namespace {

// libpng's error and warning handlers: the message is kept for the refusal
// instead of printed; an error then jumps back as libpng's own handler does.
void KeepPngError(png_structp png, png_const_charp message) {
    kadrix::NoteLibraryMessage("libpng", message, true);
    png_longjmp(png, 1);
}
void KeepPngWarning(png_structp, png_const_charp message) { kadrix::NoteLibraryMessage("libpng", message, false); }

}  // namespace

int CPngFile::InitReadStructures(FILE* stream) {
    pngStruct = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, KeepPngError, KeepPngWarning);
    if (!pngStruct) return 0;
    pngInfo = png_create_info_struct(pngStruct);
    if (!pngInfo) {
        png_destroy_read_struct(&pngStruct, nullptr, nullptr);
        pngStruct = nullptr;
        return 0;
    }
    png_init_io(pngStruct, stream);
    return 1;
}

int CPngFile::InitWriteStructures(FILE* stream) {
    pngStruct = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, KeepPngError, KeepPngWarning);
    if (!pngStruct) return 0;
    pngInfo = png_create_info_struct(pngStruct);
    if (!pngInfo) {
        png_destroy_write_struct(&pngStruct, nullptr);
        pngStruct = nullptr;
        return 0;
    }
    png_init_io(pngStruct, stream);
    return 1;
}

void CPngFile::ReadHeaderInfo(_GFILE_INFO* info) {
    png_read_info(pngStruct, pngInfo);
    png_uint_32 width, height;
    int depth, colorType, compression;
    png_get_IHDR(pngStruct, pngInfo, &width, &height, &depth, &colorType, nullptr, &compression, nullptr);
    info->width = width;
    info->height = height;
    info->compression = compression == PNG_COMPRESSION_TYPE_BASE ? 1 : 0;

    int shift = 0;
    const bool deep = depth == 16;
    const uint32_t bits16 = deep ? static_cast<uint32_t>(DeliveredBits16(pngStruct, pngInfo, colorType, &shift)) : 0;
    switch (colorType) {
        case PNG_COLOR_TYPE_GRAY:
            info->colorFormat = 0;
            info->bitsPerPixel = deep ? bits16 : static_cast<uint32_t>(depth);
            break;
        case PNG_COLOR_TYPE_PALETTE:
            info->colorFormat = 1;
            info->bitsPerPixel = static_cast<uint32_t>(depth);
            break;
        case PNG_COLOR_TYPE_RGB:
        case PNG_COLOR_TYPE_RGB_ALPHA:
            info->colorFormat = colorType == PNG_COLOR_TYPE_RGB ? 2 : 4;
            info->bitsPerPixel = deep ? 3 * bits16 : 24;
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            info->colorFormat = 3;
            info->bitsPerPixel = deep ? bits16 : 8;
            break;
        default:
            break;
    }
}

int CPngFile::ReadHeader(_GFILE_INFO* info) { return ReadHeaderAndPalette(info, nullptr); }

int CPngFile::ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) {
    FILE* stream = nullptr;
    x_fopen(&stream, path, "rb");
    if (!stream) return GFILE_ERR_READ;
    if (!InitReadStructures(stream)) {
        fclose(stream);
        return GFILE_ERR_READ;
    }
    if (setjmp(png_jmpbuf(pngStruct))) {
        png_destroy_read_struct(&pngStruct, &pngInfo, nullptr);
        fclose(stream);
        return kadrix::RefuseSaying(GFILE_ERR_READ, "damaged PNG file");
    }
    _GFILE_INFO local;
    _GFILE_INFO* target = info ? info : &local;
    target->size = sizeof *target;
    ReadHeaderInfo(target);
    if (palette) {
        ResetRGBPalette(palette, kPaletteEntries);
        png_colorp entries = nullptr;
        int count = 0;
        if (png_get_PLTE(pngStruct, pngInfo, &entries, &count) && entries) {
            for (int i = 0; i < count && i < kPaletteEntries; ++i)
                palette[i] = tagRGBQUAD{entries[i].blue, entries[i].green, entries[i].red, 1};
        }
    }
    png_destroy_read_struct(&pngStruct, &pngInfo, nullptr);
    fclose(stream);
    return 0;
}

int CPngFile::ReadPage(int, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) {
    int rc = GFILE_ERR_READ;
    FILE* stream = nullptr;
    x_fopen(&stream, path, "rb");
    if (stream) {
        Buffers* buffers = NewBuffers();
        if (buffers && InitReadStructures(stream)) {
            if (setjmp(png_jmpbuf(pngStruct)) == 0) {
                Request req{rowBytes > 0 ? static_cast<size_t>(rowBytes) : 0, rows > 0 ? static_cast<size_t>(rows) : 0,
                            pixels};
                rc = ReadRows(pngStruct, pngInfo, req, buffers);
            } else {
                rc = kadrix::RefuseSaying(GFILE_ERR_READ, "damaged or truncated PNG file");
            }
            png_destroy_read_struct(&pngStruct, &pngInfo, nullptr);
        }
        FreeBuffers(nullptr, buffers);
        fclose(stream);
    }
    if (extra) ReadExtraBorderData(0, extra);
    return rc;
}

int CPngFile::WritePage(int, int, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra,
                        unsigned char* pixels) {
    WriteForm form;
    if (!info || !pixels || info->colorFormat > 4 || !ChooseForm(*info, palette, &form)) return GFILE_ERR_WRITE;
    // The standard convention keeps the record in a chunk of its own.
    const bool withRecord = extra && info->hasBorderData;
    const bool recordInChunk = withRecord && kadrix::StandardConvention();
    FILE* stream = nullptr;
    x_fopen(&stream, path, "wb");
    if (!stream) return GFILE_ERR_WRITE;
    Buffers* buffers = NewBuffers();
    if (!buffers || !InitWriteStructures(stream)) {
        free(buffers);
        fclose(stream);
        return GFILE_ERR_WRITE;
    }
    if (setjmp(png_jmpbuf(pngStruct))) {
        FreeBuffers(pngStruct, buffers);
        png_destroy_write_struct(&pngStruct, &pngInfo);
        fclose(stream);
        return kadrix::RefuseSaying(GFILE_ERR_WRITE, "the PNG file cannot be written");
    }
    WriteImage(pngStruct, pngInfo, form, palette, pixels, recordInChunk ? extra : nullptr, buffers);
    FreeBuffers(pngStruct, buffers);
    png_destroy_write_struct(&pngStruct, &pngInfo);
    if (fclose(stream) != 0) return GFILE_ERR_WRITE;
    if (withRecord && !recordInChunk) WriteExtraDataSingle(extra, kadrix::kRecordBytes);
    return 0;
}

int CPngFile::ReadExtraBorderData(int, unsigned char* extra) {
    if (!extra) return GFILE_ERR_FORMAT;
    if (ReadPrivateChunk(path, kRecordChunk, extra, kadrix::kRecordBytes, kRecordSignature)) return 0;
    return ReadExtraDataSingle(extra, kadrix::kRecordBytes);
}

int CPngFile::ReadTag(int tag, int* value) {
    unsigned char trailer[kTrailerBytes];
    if (tag < 0 || tag >= 64 || !value) return CBaseFile::ReadTag(tag, value);
    if (!ReadPrivateChunk(path, kTagChunk, trailer, sizeof trailer, kTrailerSignature))
        return CBaseFile::ReadTag(tag, value);
    *value = static_cast<int>(kadrix::GetLE32(trailer + 8 + 4 * tag));
    return 0;
}

int CPngFile::WriteTag(int tag, int value) {
    // Legacy: the trailer after the end of the file.
    if (!kadrix::StandardConvention() || tag < 0 || tag >= 64) return CBaseFile::WriteTag(tag, value);
    kadrix::File f(path, "r+b");
    ChunkAt chunk, iend;
    if (!f || !FindChunks(f.get(), kTagChunk, &chunk, &iend)) return CBaseFile::WriteTag(tag, value);
    unsigned char trailer[kTrailerBytes] = {};
    if (chunk.header >= 0 && chunk.length == kTrailerBytes &&
        (kadrix::Seek64(f.get(), chunk.header + 8, SEEK_SET) != 0 ||
         fread(trailer, 1, kTrailerBytes, f.get()) != kTrailerBytes ||
         memcmp(trailer, kTrailerSignature, 8) != 0))
        memset(trailer, 0, sizeof trailer);
    memcpy(trailer, kTrailerSignature, 8);
    kadrix::PutLE32(trailer + 8 + 4 * tag, static_cast<uint32_t>(value));
    std::vector<unsigned char> bytes = ChunkBytes(kTagChunk, trailer, sizeof trailer);
    if (chunk.header >= 0 && chunk.length == kTrailerBytes) {
        // Updated in place.
        if (kadrix::Seek64(f.get(), chunk.header, SEEK_SET) != 0 ||
            fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
            return GFILE_ERR_WRITE;
        return f.close() == 0 ? 0 : GFILE_ERR_WRITE;
    }
    // A new chunk before IEND; IEND and whatever follows it move behind it.
    const long long length = kadrix::StreamLength(f.get());
    std::vector<unsigned char> tail(static_cast<size_t>(length - iend.header));
    if (kadrix::Seek64(f.get(), iend.header, SEEK_SET) != 0 ||
        fread(tail.data(), 1, tail.size(), f.get()) != tail.size() ||
        kadrix::Seek64(f.get(), iend.header, SEEK_SET) != 0 ||
        fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size() ||
        fwrite(tail.data(), 1, tail.size(), f.get()) != tail.size())
        return GFILE_ERR_WRITE;
    return f.close() == 0 ? 0 : GFILE_ERR_WRITE;
}

extern "C" KADRIX_API int SetGFilePngCompression(int level) {
    if (level < -1 || level > 9) return GFILE_ERR_HANDLE;
    gPngLevel.store(level, std::memory_order_relaxed);
    return 0;
}

extern "C" KADRIX_API int SetGFileThreadPngCompression(int level) {
    if (level < -1 || level > 9) return GFILE_ERR_HANDLE;
    tPngLevel = level;
    return 0;
}

extern "C" KADRIX_API int GetGFilePngCompression(void) { return PngLevel(); }

namespace kadrix {
namespace {
constexpr FormKeeps kPngKeeps = FormKeeps().Grey(Depths(8, 16)).Rgb(Depths(8, 16)).PaletteColours();
}  // namespace

constexpr FormatDescriptor kPngFormat =
    Describe(GFILE_TYPE_PNG, ".PNG", Construct<CPngFile>)
        .With(kLossless)
        .Writes(GFILE_WRITES_ALL)
        .Records(GFILE_RECORDS_APPENDED, GFILE_RECORDS_IN_FILE)  // standard: the kxBd chunk
        // Colour types 4 and 6, in the standard convention only.
        .Keeps(kPngKeeps, FormKeeps(kPngKeeps).Alpha(Depths(8, 16)))
        .Sniff([](const uint8_t* b, size_t n) { return HasMagic(b, n, "\x89PNG\r\n\x1a\n", 8); });
}  // namespace kadrix

// PNG pages through libpng.
//
// libpng reports errors by a long jump back to the operation that armed it
// (its default handler prints "libpng error: ..." first). Every function on
// that path therefore holds plain data only: streams are raw FILE pointers
// and buffers live in a heap block whose address is fixed before the jump
// is armed, so they can be released on either return.
//
// 16-bit samples are handed to libpng as the caller's words lie in memory,
// without swapping, so that files written here read back unchanged.
#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "core/internal.h"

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

struct Image {
    uint32_t width;
    int depth;
    int colorType;
    int channels;
    size_t rowLength;  // libpng's bytes per row
    bool shiftGrey16;  // 16-bit grey without a usable sBIT: samples >> 6
};

// Places libpng row `y` of `image` into the caller's buffer.
void PlaceRow(const Image& image, const Request& req, size_t y, const unsigned char* src) {
    const size_t width = image.width;
    auto fit = [](size_t n, size_t limit) { return n < limit ? n : limit; };
    unsigned char* pixels = req.pixels;

    if (image.depth < 8 || (image.depth == 8 && (image.colorType == PNG_COLOR_TYPE_GRAY ||
                                                 image.colorType == PNG_COLOR_TYPE_PALETTE))) {
        // Grey values, palette indices, or packed rows of 1, 2 or 4 bits.
        memcpy(pixels + y * req.rowBytes, src, fit(req.rowBytes, image.rowLength));
        return;
    }
    if (image.depth == 16) {
        if (image.colorType == PNG_COLOR_TYPE_GRAY) {
            unsigned char* out = pixels + y * req.rowBytes;
            size_t n = fit(req.rowBytes / 2, width);
            if (!image.shiftGrey16) {
                memcpy(out, src, 2 * n);
            } else {
                for (size_t x = 0; x < n; ++x) PutWord(out + 2 * x, static_cast<uint16_t>(Word(src + 2 * x) >> 6));
            }
            return;
        }
        // Blue, green, red words; alpha dropped; grey repeated in all three.
        size_t q = req.rowBytes / 6, n = fit(q, width);
        unsigned char* out = pixels + y * 6 * q;
        const size_t step = 2 * static_cast<size_t>(image.channels);
        const bool grey = image.colorType == PNG_COLOR_TYPE_GRAY_ALPHA;
        for (size_t x = 0; x < n; ++x) {
            const unsigned char* s = src + x * step;
            uint16_t r = Word(s), g = grey ? r : Word(s + 2), b = grey ? r : Word(s + 4);
            PutWord(out + 6 * x, b);
            PutWord(out + 6 * x + 2, g);
            PutWord(out + 6 * x + 4, r);
        }
        return;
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
    if (interlaced) {
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
    }
    Image image;
    image.width = width;
    image.depth = depth;
    image.colorType = colorType;
    image.channels = png_get_channels(png, info);
    image.rowLength = png_get_rowbytes(png, info);
    png_color_8p sbit = nullptr;
    image.shiftGrey16 = !(png_get_sBIT(png, info, &sbit) && sbit && sbit->gray <= 16);

    const size_t rows = req.rows < height ? req.rows : height;
    if (rows == 0 || req.rowBytes == 0 || !req.pixels) return 0;

    if (interlaced) {
        // Every pass touches every row: the whole image is read first.
        uint64_t bytes;
        if (!kadrix::MulU64(image.rowLength, height, &bytes) || bytes > kadrix::kMaxFrameBytes) return GFILE_ERR_READ;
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
        for (size_t y = 0; y < rows; ++y) png_read_row(png, req.pixels + y * req.rowBytes, nullptr);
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
    png_color_8 sbit;
};

bool ChooseForm(const _GFILE_INFO& info, WriteForm* form) {
    const unsigned b = info.bitsPerPixel;
    memset(form, 0, sizeof *form);
    form->width = info.width;
    form->height = info.height;
    unsigned bytesPerPixel;
    if (info.colorFormat == 2) {
        form->colorType = PNG_COLOR_TYPE_RGB;
        form->depth = b <= 24 ? 8 : 16;
        bytesPerPixel = b <= 24 ? 3 : 6;
        form->swapColour = true;
        form->sbit.red = form->sbit.green = form->sbit.blue = static_cast<png_byte>(b / 3);
    } else {
        form->colorType = info.colorFormat == 1 && b <= 8 ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_GRAY;
        form->depth = b <= 8 ? 8 : 16;
        bytesPerPixel = b <= 8 ? 1 : 2;
        form->sbit.gray = static_cast<png_byte>(b);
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

// Writes the whole file. May leave by libpng's error jump.
void WriteImage(png_structp png, png_infop info, const WriteForm& form, const tagRGBQUAD* palette,
                const unsigned char* pixels, Buffers* buffers) {
    png_set_IHDR(png, info, form.width, form.height, form.depth, form.colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color_8 sbit = form.sbit;
    png_set_sBIT(png, info, &sbit);
    if (form.colorType == PNG_COLOR_TYPE_PALETTE) {
        buffers->palette = static_cast<png_colorp>(png_malloc(png, kPaletteEntries * sizeof(png_color)));
        for (int i = 0; i < kPaletteEntries; ++i) {
            png_byte v = static_cast<png_byte>(i);
            buffers->palette[i] = palette ? png_color{palette[i].rgbRed, palette[i].rgbGreen, palette[i].rgbBlue}
                                          : png_color{v, v, v};
        }
        png_set_PLTE(png, info, buffers->palette, kPaletteEntries);
    }
    png_write_info(png, info);

    if (form.swapColour) {
        buffers->row = static_cast<png_bytep>(malloc(form.rowLength));
        if (!buffers->row) png_error(png, "out of memory");
    }
    for (uint32_t y = 0; y < form.height; ++y) {
        const unsigned char* src = pixels + static_cast<size_t>(y) * form.rowLength;
        if (!form.swapColour) {
            png_write_row(png, src);
            continue;
        }
        unsigned char* dst = buffers->row;
        if (form.depth == 8) {
            for (size_t x = 0; x < form.rowLength; x += 3) {
                dst[x] = src[x + 2];
                dst[x + 1] = src[x + 1];
                dst[x + 2] = src[x];
            }
        } else {
            for (size_t x = 0; x < form.rowLength; x += 6) {
                memcpy(dst + x, src + x + 4, 2);
                memcpy(dst + x + 2, src + x + 2, 2);
                memcpy(dst + x + 4, src + x, 2);
            }
        }
        png_write_row(png, dst);
    }
    png_write_end(png, info);
}

}  // namespace

CPngFile::CPngFile(const char* p) : CBaseFile(p), pngStruct(nullptr), pngInfo(nullptr) {}

int CPngFile::InitReadStructures(FILE* stream) {
    pngStruct = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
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
    pngStruct = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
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

    png_color_8p sbit = nullptr;
    const bool hasSbit = png_get_sBIT(pngStruct, pngInfo, &sbit) && sbit;
    const bool deep = depth == 16;
    switch (colorType) {
        case PNG_COLOR_TYPE_GRAY:
            info->colorFormat = 0;
            info->bitsPerPixel = !deep ? static_cast<uint32_t>(depth) : hasSbit && sbit->gray <= 16 ? sbit->gray : 10;
            break;
        case PNG_COLOR_TYPE_PALETTE:
            info->colorFormat = 1;
            info->bitsPerPixel = static_cast<uint32_t>(depth);
            break;
        case PNG_COLOR_TYPE_RGB:
        case PNG_COLOR_TYPE_RGB_ALPHA:
            info->colorFormat = colorType == PNG_COLOR_TYPE_RGB ? 2 : 4;
            info->bitsPerPixel = !deep ? 24 : hasSbit && sbit->green <= 16 ? 3u * sbit->green : 30;
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            info->colorFormat = 3;
            info->bitsPerPixel = deep ? 10 : 8;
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
        return GFILE_ERR_READ;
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
                rc = GFILE_ERR_READ;
            }
            png_destroy_read_struct(&pngStruct, &pngInfo, nullptr);
        }
        FreeBuffers(nullptr, buffers);
        fclose(stream);
    }
    if (extra) ReadExtraDataSingle(extra, 1024);
    return rc;
}

int CPngFile::WritePage(int, int, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra,
                        unsigned char* pixels) {
    WriteForm form;
    if (!info || !pixels || info->colorFormat > 2 || !ChooseForm(*info, &form)) return GFILE_ERR_WRITE;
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
        return GFILE_ERR_WRITE;
    }
    WriteImage(pngStruct, pngInfo, form, palette, pixels, buffers);
    FreeBuffers(pngStruct, buffers);
    png_destroy_write_struct(&pngStruct, &pngInfo);
    if (fclose(stream) != 0) return GFILE_ERR_WRITE;
    if (extra && info->hasBorderData) WriteExtraDataSingle(extra, 1024);
    return 0;
}

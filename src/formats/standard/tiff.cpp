// TIFF (".TIF", one page) and multi-page TIFF (".MPT", one directory per
// page) through libtiff. Written files are baseline TIFF: contiguous samples,
// colour stored as RGB; uncompressed with one row per strip in the legacy
// convention, strips of about 64 KiB (optionally LZW or deflate) in the
// standard one. In both, the per-frame record of a ".TIF" page is appended
// after the TIFF data and those of a ".MPT" recording go to its sidecar:
// TIFF readers never look at bytes that no directory points to, so other
// tools read these files without a warning (an unknown private tag would
// make libtiff warn).
//
// Reading delivers each directory in the layout its descriptor states:
// grey, palette and RGB samples of 8 and 16 bits (and packed grey or palette
// rows of 1, 2 and 4 bits) from strips or tiles, contiguous or in separate
// planes, min-is-white inverted to grey, alpha as a plane after the colour;
// YCbCr, CMYK and CIE L*a*b* pages through libtiff's RGBA image interface as
// 8-bit blue, green, red. Everything else is refused with its reason.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdarg>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/convention.h"
#include "core/durable.h"
#include "core/encoded.h"
#include "core/internal.h"
#include "core/kernels.h"
#include "core/registry.h"
#include "formats/standard/tiff_parts.h"

namespace {

// How a page descriptor is stored.
struct StoredForm {
    uint16_t photometric;
    uint16_t bitsPerSample;
    uint16_t samples;
    uint16_t maxSample;
    int colourShift;    // deep colour samples are stored shifted left by this
    uint64_t rowBytes;  // of the stored row, and of the caller's row
    // Grey+alpha and RGBA pages (standard convention): the caller's page is a
    // plane of grey (or blue, green, red) samples, then a plane of alpha
    // samples; the stored rows interleave them, the alpha an extra sample.
    bool alpha = false;
    // Raw colour-mosaic samples: stored as grey under TIFF/EP's CFA tags.
    int mosaicPhase = -1;
};

// CFAPattern of each mosaic phase: the 2 x 2 cell row by row, 0 red, 1 green,
// 2 blue (phase 0 starts green, red; 1 green, blue; 2 red, green; 3 blue, green).
constexpr uint8_t kCfaPatterns[4][4] = {{1, 0, 2, 1}, {1, 2, 0, 1}, {0, 1, 1, 2}, {2, 1, 1, 0}};

// The mosaic phase a directory's CFA tags give (a 2 x 2 cell of one of the
// four orders), or -1.
int CfaPhase(TIFF* tif) {
    uint16_t* dims = nullptr;
    uint16_t count = 0;
    uint8_t* pattern = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, &dims) || !dims || dims[0] != 2 || dims[1] != 2 ||
        !TIFFGetField(tif, TIFFTAG_CFAPATTERN, &count, &pattern) || !pattern || count != 4)
        return -1;
    for (int phase = 0; phase < 4; ++phase)
        if (memcmp(pattern, kCfaPatterns[phase], 4) == 0) return phase;
    return -1;
}

uint16_t MaxOfDepth(unsigned depth) { return static_cast<uint16_t>(depth >= 16 ? 0xFFFFu : (1u << depth) - 1); }

bool StoredFormOf(const _GFILE_INFO& info, StoredForm* form) {
    unsigned b = info.bitsPerPixel;
    if (info.bayer) {
        // A mosaic sample is described as a third of a pixel of its depth.
        const unsigned depth = b / 3;
        if (b % 3 != 0 || depth < 8 || depth > 16 || info.bayerPattern > 3) return false;
        form->photometric = PHOTOMETRIC_MINISBLACK;
        form->bitsPerSample = depth > 8 ? 16 : 8;
        form->samples = 1;
        form->maxSample = MaxOfDepth(depth);
        form->colourShift = 0;
        form->rowBytes = static_cast<uint64_t>(info.width) * (depth > 8 ? 2 : 1);
        form->mosaicPhase = static_cast<int>(info.bayerPattern);
        return true;
    }
    if (info.colorFormat == 0 || info.colorFormat == 1) {
        bool deep = b > 8;
        form->photometric = info.colorFormat == 1 && !deep ? PHOTOMETRIC_PALETTE : PHOTOMETRIC_MINISBLACK;
        form->bitsPerSample = deep ? 16 : 8;
        form->samples = 1;
        form->maxSample = MaxOfDepth(b);
        form->colourShift = 0;
        form->rowBytes = static_cast<uint64_t>(info.width) * (deep ? 2 : 1);
        return true;
    }
    if ((info.colorFormat == 3 || info.colorFormat == 4) && kadrix::StandardConvention()) {
        // Described as the readers report them: grey+alpha by the depth of a
        // sample, RGBA by its colour samples (8-bit RGBA as 24 or 32).
        const bool colour = info.colorFormat == 4;
        const unsigned depth = colour ? (b == 24 || b == 32 ? 8 : b / 3) : b;
        if (depth != 8 && (depth < 9 || depth > 16)) return false;
        const bool deep = depth > 8;
        form->photometric = colour ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
        form->bitsPerSample = deep ? 16 : 8;
        form->samples = colour ? 4 : 2;
        form->maxSample = MaxOfDepth(depth);
        form->colourShift = 0;
        form->rowBytes = static_cast<uint64_t>(info.width) * form->samples * (deep ? 2 : 1);
        form->alpha = true;
        return true;
    }
    if (info.colorFormat == 2) {
        bool deep = b > 24;
        unsigned depth = b / 3 > 16 ? 16 : b / 3;
        form->photometric = PHOTOMETRIC_RGB;
        form->bitsPerSample = deep ? 16 : 8;
        form->samples = 3;
        form->maxSample = MaxOfDepth(depth);
        // The camera's files keep deep colour left-aligned under the same
        // MaxSampleValue; the standard convention stores the values.
        form->colourShift = deep && !kadrix::StandardConvention() ? 16 - static_cast<int>(depth) : 0;
        form->rowBytes = static_cast<uint64_t>(info.width) * 3 * (deep ? 2 : 1);
        return true;
    }
    return false;
}

uint16_t Load16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

void Store16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }

// Blue, green, red -> red, green, blue (and the reverse: the swap is its own inverse).
void SwapOuterBytes(uint8_t* dst, const uint8_t* src, size_t pixels) {
    kadrix::kernels::kExchangeRedBlue.Active()(src, dst, pixels, 3, 1);
}

void SwapOuterSamplesShiftLeft(uint8_t* dst, const uint8_t* src, size_t pixels, int shift) {
    if (shift == 0) return kadrix::kernels::kExchangeRedBlue.Active()(src, dst, pixels, 3, 2);
    for (size_t i = 0; i < pixels; ++i, dst += 6, src += 6) {
        uint16_t b = Load16(src), g = Load16(src + 2), r = Load16(src + 4);
        Store16(dst, static_cast<uint16_t>(r << shift));
        Store16(dst + 2, static_cast<uint16_t>(g << shift));
        Store16(dst + 4, static_cast<uint16_t>(b << shift));
    }
}

void SwapOuterSamplesShiftRight(uint8_t* p, size_t pixels, int shift) {
    if (shift == 0) return kadrix::kernels::kExchangeRedBlue.Active()(p, p, pixels, 3, 2);
    for (size_t i = 0; i < pixels; ++i, p += 6) {
        uint16_t r = Load16(p), g = Load16(p + 2), b = Load16(p + 4);
        Store16(p, static_cast<uint16_t>(b >> shift));
        Store16(p + 2, static_cast<uint16_t>(g >> shift));
        Store16(p + 4, static_cast<uint16_t>(r >> shift));
    }
}

// Stored row `row` of an alpha page from its two planes: red, green, blue
// (or grey), then alpha.
void InterleaveAlphaRow(const StoredForm& form, const _GFILE_INFO& info, const uint8_t* pixels, uint32_t row,
                        uint8_t* line) {
    const size_t sampleBytes = form.bitsPerSample / 8, n = form.samples - 1u, width = info.width;
    const size_t planeRow = width * n * sampleBytes;
    const uint8_t* colour = pixels + row * planeRow;
    const uint8_t* alpha = pixels + planeRow * info.height + row * width * sampleBytes;
    for (size_t x = 0; x < width; ++x) {
        for (size_t c = 0; c < n; ++c) {
            const size_t from = n == 3 ? 2 - c : c;  // blue, green, red -> red, green, blue
            memcpy(line, colour + (x * n + from) * sampleBytes, sampleBytes);
            line += sampleBytes;
        }
        memcpy(line, alpha + x * sampleBytes, sampleBytes);
        line += sampleBytes;
    }
}

// Right shift that brings deep RGB samples of maximum value m to their depth.
// In the standard convention the samples are the values, as TIFF says
// (MaxSampleValue bounds them); the camera's files keep them left-aligned.
int ColourShiftOfMax(unsigned m) {
    if (kadrix::StandardConvention()) return 0;
    if (m == 0) return 6;
    if (m < 512) return 7;
    int shift = 6;
    for (unsigned top = 1023; top < m && shift > 0; top = top * 2 + 1) --shift;
    return shift;
}

// Bits of the largest value, clamped to 8..16.
unsigned DepthOfMax(int m) {
    unsigned depth = 8;
    while (depth < 16 && m >= (1 << depth)) ++depth;
    return depth;
}

// libtiff without a memory mapping: a mapped file that shrinks under an open
// handle kills the reader with SIGBUS, and a mapping of a large file counts
// towards the reader's resident memory. Reads go through pread.
constexpr const char* kReadMode = "rm";

// libtiff's messages become the words of a refusal on the calling thread
// (the handles of one object serve one thread at a time); none is printed.
int KeepTiffMessage(bool error, const char* module, const char* format, va_list args) {
    char text[512];
    int n = module && *module ? snprintf(text, sizeof text, "%s: ", module) : 0;
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) n = 0;
    vsnprintf(text + n, sizeof text - static_cast<size_t>(n), format, args);
    kadrix::NoteLibraryMessage("libtiff", text, error);
    return 1;  // handled: libtiff's process-wide handlers are not called
}
int KeepTiffError(TIFF*, void*, const char* module, const char* format, va_list args) {
    return KeepTiffMessage(true, module, format, args);
}
int KeepTiffWarning(TIFF*, void*, const char* module, const char* format, va_list args) {
    return KeepTiffMessage(false, module, format, args);
}

// TIFFOpen with the handlers above.
TIFF* OpenTiff(const char* path, const char* mode) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, KeepTiffError, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, KeepTiffWarning, nullptr);
    TIFF* tif = TIFFOpenExt(path, mode, options);
    TIFFOpenOptionsFree(options);
    return tif;
}

// Finishes a handle; false when its last directory could not be written.
bool CloseHandle(TIFF*& tif) {
    if (!tif) return true;
    bool ok = TIFFGetMode(tif) == O_RDONLY || TIFFFlush(tif) != 0;
    TIFFClose(tif);
    tif = nullptr;
    return ok;
}

// How the pages of a directory reach the caller: every field of the
// directory that the header and the page readers use, fetched once.
struct PageForm {
    int refusal = 0;  // 0, or the code of a refused page (with its reason already recorded)
    bool rgbaInterface = false;  // through libtiff's RGBA image interface
    uint32_t width = 0, height = 0;
    uint16_t photometric = 0, bitsPerSample = 1, samples = 1, planar = PLANARCONFIG_CONTIG, maxSample = 0;
    uint16_t compression = COMPRESSION_NONE;
    uint16_t fillOrder = FILLORDER_MSB2LSB;  // libtiff reverses the bits of LSB2MSB data
    uint32_t rowsPerStrip = 0;               // as stored (libtiff's default: all rows)
    uint32_t tileWidth = 0, tileLength = 0;  // 0 in a stripped directory
    bool tiled = false;
    bool invert = false;   // min-is-white: delivered as grey
    int alphaSample = -1;  // sample index of the alpha, -1 without
    int mosaicPhase = -1;  // grey samples of a colour mosaic (CFA tags), -1 without
    unsigned colorFormat = 0, bitsPerPixel = 0;  // the descriptor
};

int RefusePage(PageForm* form, int code, const std::string& why) {
    form->refusal = kadrix::Refuse(code, why);
    return form->refusal;
}

// The right shift of 16-bit samples without MaxSampleValue: 6 (taken as 10
// bits) in the legacy convention, none (16 bits) in the standard one.
uint16_t EffectiveMax(uint16_t maxSample) { return maxSample == 0 && kadrix::StandardConvention() ? 0xFFFF : maxSample; }

void DescribeForm(TIFF* tif, PageForm* f) {
    uint16_t sampleFormat = SAMPLEFORMAT_UINT, inkSet = INKSET_CMYK;
    uint16_t extraCount = 0;
    uint16_t* extraKinds = nullptr;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &f->width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &f->height);
    // Absent BitsPerSample and SamplesPerPixel mean TIFF's defaults of 1
    // (writers commonly leave SamplesPerPixel out of grey files).
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &f->bitsPerSample);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &f->samples);
    TIFFGetField(tif, TIFFTAG_MAXSAMPLEVALUE, &f->maxSample);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &f->photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &f->planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &f->compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &f->rowsPerStrip);
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &f->tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &f->tileLength);
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkSet);
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &f->fillOrder);
    // Defaulted: samples beyond the colour ones that the file leaves
    // undeclared are extra samples of unspecified meaning, as libtiff takes them.
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds);
    f->tiled = TIFFIsTiled(tif) != 0;
    const uint16_t compression = f->compression;
    const unsigned bps = f->bitsPerSample;
    const std::string kind = std::string(f->tiled ? "tiled " : "") + "TIFF with ";
    const int colourSamples = f->samples - extraCount;
    for (uint16_t i = 0; extraKinds && i < extraCount; ++i)
        if (extraKinds[i] == EXTRASAMPLE_ASSOCALPHA || extraKinds[i] == EXTRASAMPLE_UNASSALPHA) {
            f->alphaSample = colourSamples + i;
            break;
        }
    // The legacy descriptor: all samples counted, deep samples corrected.
    f->bitsPerPixel = static_cast<uint32_t>(bps) * f->samples;
    f->colorFormat = f->photometric == PHOTOMETRIC_RGB ? 2 : f->photometric == PHOTOMETRIC_PALETTE ? 1 : 0;

    if (sampleFormat == SAMPLEFORMAT_IEEEFP) {
        RefusePage(f, GFILE_ERR_UNSUPPORTED, kind + std::to_string(bps) + "-bit float samples is not supported");
        return;
    }
    if (sampleFormat != SAMPLEFORMAT_UINT && sampleFormat != SAMPLEFORMAT_VOID) {
        RefusePage(f, GFILE_ERR_UNSUPPORTED, kind + std::to_string(bps) + "-bit signed or complex samples is not supported");
        return;
    }
    if (f->photometric == PHOTOMETRIC_LOGLUV || f->photometric == PHOTOMETRIC_LOGL ||
        compression == COMPRESSION_SGILOG || compression == COMPRESSION_SGILOG24) {
        RefusePage(f, GFILE_ERR_UNSUPPORTED, kind + "LogLuv samples is not supported");
        return;
    }
    if (bps != 1 && bps != 2 && bps != 4 && bps != 8 && bps != 16) {
        RefusePage(f, GFILE_ERR_UNSUPPORTED, kind + std::to_string(bps) + "-bit samples is not supported");
        return;
    }
    const bool alpha = f->alphaSample >= 0;
    // Samples beyond the colour ones must be declared as extra samples.
    const int wantColour = f->photometric == PHOTOMETRIC_RGB || f->photometric == PHOTOMETRIC_YCBCR ||
                                   f->photometric == PHOTOMETRIC_CIELAB
                               ? 3
                           : f->photometric == PHOTOMETRIC_SEPARATED ? 4
                                                                     : 1;
    if (colourSamples != wantColour) {
        RefusePage(f, GFILE_ERR_READ, "damaged TIFF: " + std::to_string(f->samples) + " samples a pixel, " +
                                          std::to_string(extraCount) + " of them extra");
        return;
    }
    switch (f->photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            f->invert = f->photometric == PHOTOMETRIC_MINISWHITE;
            if (alpha && bps != 8 && bps != 16) {
                RefusePage(f, GFILE_ERR_UNSUPPORTED, kind + std::to_string(bps) + "-bit grey and alpha is not supported");
                return;
            }
            if (bps < 8 && f->samples != 1) {
                RefusePage(f, GFILE_ERR_UNSUPPORTED, kind + std::to_string(bps) + "-bit grey and extra samples is not supported");
                return;
            }
            f->colorFormat = alpha ? 3 : 0;
            f->bitsPerPixel = bps;
            if (!alpha && !f->invert && f->samples == 1 && bps >= 8) f->mosaicPhase = CfaPhase(tif);
            if (bps == 16) {
                _GFILE_INFO probe{};
                probe.bitsPerPixel = 16;
                CorrectPixelSize(&probe, EffectiveMax(f->maxSample));
                f->bitsPerPixel = probe.bitsPerPixel;
            }
            return;
        case PHOTOMETRIC_PALETTE:
            if (f->samples != 1) {
                RefusePage(f, GFILE_ERR_UNSUPPORTED, kind + "palette indices and " +
                                                        (alpha ? "an alpha sample" : "extra samples") + " is not supported");
                return;
            }
            if (bps > 8) {
                RefusePage(f, GFILE_ERR_UNSUPPORTED, kind + std::to_string(bps) + "-bit palette indices is not supported");
                return;
            }
            f->colorFormat = 1;
            f->bitsPerPixel = bps;
            return;
        case PHOTOMETRIC_RGB:
            if (bps < 8 || (alpha && bps != 8 && bps != 16)) {
                RefusePage(f, GFILE_ERR_UNSUPPORTED, kind + std::to_string(f->samples) + " samples of " + std::to_string(bps) +
                                                        " bits" + (alpha ? " with alpha" : "") + " is not supported");
                return;
            }
            f->colorFormat = alpha ? 4 : 2;
            // RGBA is described by its colour samples, as PNG's is (legacy: 32).
            f->bitsPerPixel = bps == 8 ? (alpha && !kadrix::StandardConvention() ? 32 : 24) : 48;
            if (bps == 16) {
                _GFILE_INFO probe{};
                probe.bitsPerPixel = 48;
                probe.colorFormat = 2;
                CorrectPixelSize(&probe, EffectiveMax(f->maxSample));
                f->bitsPerPixel = probe.bitsPerPixel;
            }
            return;
        case PHOTOMETRIC_YCBCR:
            if (compression == COMPRESSION_JPEG && bps == 8 && !alpha) {
                // libjpeg's own colour conversion: the samples come as RGB.
                TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
                f->photometric = PHOTOMETRIC_RGB;
                f->colorFormat = 2;
                f->bitsPerPixel = 24;
                return;
            }
            break;
        case PHOTOMETRIC_SEPARATED:
            if (inkSet != INKSET_CMYK) {
                RefusePage(f, GFILE_ERR_UNSUPPORTED, kind + "inks other than CMYK is not supported");
                return;
            }
            break;
        case PHOTOMETRIC_CIELAB:
            break;
        default:
            RefusePage(f, GFILE_ERR_UNSUPPORTED, kind + "photometric interpretation " + std::to_string(f->photometric) +
                                                    " is not supported");
            return;
    }
    // YCbCr, CMYK and CIE L*a*b*: 8-bit samples converted by libtiff.
    char message[1024] = "";
    if (bps != 8 || alpha || !TIFFRGBAImageOK(tif, message)) {
        RefusePage(f, GFILE_ERR_UNSUPPORTED, kind + (f->photometric == PHOTOMETRIC_YCBCR ? "YCbCr" :
                                                    f->photometric == PHOTOMETRIC_SEPARATED ? "CMYK" : "CIE L*a*b*") +
                                                " samples of " + std::to_string(bps) + " bits" +
                                                (alpha ? " with alpha" : "") + " is not supported");
        return;
    }
    f->rgbaInterface = true;
    f->colorFormat = 2;
    f->bitsPerPixel = 24;
}

// The caller's buffer and what it asked for.
struct PageRequest {
    uint64_t rowBytes, rows;
    unsigned char* pixels;
};

// A page in libtiff's contiguous layout: rows of `samples` samples a pixel.
struct StoredPage {
    std::vector<uint8_t> bytes;
    uint64_t rowBytes = 0;  // libtiff's scanline size
};

// Whether decoding `bytes` is justified by the bytes on disk: all of them
// for uncompressed data, at most deflate's best ratio otherwise.
bool Justified(TIFF* tif, const PageForm& f, uint64_t bytes) {
    struct stat st;
    if (fstat(TIFFFileno(tif), &st) != 0) return false;
    const uint64_t onDisk = static_cast<uint64_t>(st.st_size);
    return bytes <= kadrix::kMaxFrameBytes && (f.compression == COMPRESSION_NONE ? bytes <= onDisk : bytes / 1032 <= onDisk);
}

// Decodes the rows 0 .. rows-1 of the current directory, from strips or
// tiles, contiguous or in separate planes, into one contiguous image.
int ReadStoredRows(TIFF* tif, const PageForm& f, uint32_t rows, StoredPage* page) {
    const uint64_t sampleBytes = f.bitsPerSample / 8 ? f.bitsPerSample / 8 : 1;
    const bool separate = f.planar == PLANARCONFIG_SEPARATE && f.samples > 1;
    if (separate && f.bitsPerSample < 8) return kadrix::Refuse(GFILE_ERR_UNSUPPORTED, "TIFF with separate planes of packed samples is not supported");
    page->rowBytes = (static_cast<uint64_t>(f.width) * f.samples * f.bitsPerSample + 7) / 8;
    const uint64_t planeRow = separate ? f.width * sampleBytes : page->rowBytes;
    const int planes = separate ? f.samples : 1;
    if (!Justified(tif, f, page->rowBytes * rows))
        return kadrix::Refuse(GFILE_ERR_READ, "damaged TIFF: the page is larger than the file can hold");
    try {
        page->bytes.assign(page->rowBytes * rows, 0);
    } catch (const std::bad_alloc&) {
        return GFILE_ERR_READ;
    }
    std::vector<uint8_t> piece;
    auto place = [&](const uint8_t* src, uint64_t srcRowBytes, uint32_t y0, uint32_t nRows, uint32_t x0, uint32_t nCols,
                     int plane) {
        for (uint32_t r = 0; r < nRows && y0 + r < rows; ++r) {
            const uint8_t* s = src + r * srcRowBytes;
            uint8_t* d = page->bytes.data() + (y0 + r) * page->rowBytes;
            if (!separate) {
                const uint64_t start = static_cast<uint64_t>(x0) * f.samples * f.bitsPerSample / 8;
                const uint64_t length = (static_cast<uint64_t>(nCols) * f.samples * f.bitsPerSample + 7) / 8;
                memcpy(d + start, s, start + length <= page->rowBytes ? length : page->rowBytes - start);
            } else {
                for (uint32_t x = 0; x < nCols; ++x)
                    memcpy(d + ((x0 + x) * static_cast<uint64_t>(f.samples) + plane) * sampleBytes, s + x * sampleBytes, sampleBytes);
            }
        }
    };
    if (f.tiled) {
        const uint32_t tileWidth = f.tileWidth, tileLength = f.tileLength;
        const tmsize_t tileBytes = TIFFTileSize(tif);
        const tmsize_t tileRow = TIFFTileRowSize(tif);
        if (tileWidth == 0 || tileLength == 0 || tileBytes <= 0 || tileRow <= 0 ||
            !Justified(tif, f, static_cast<uint64_t>(tileBytes)))
            return kadrix::Refuse(GFILE_ERR_READ, "damaged TIFF: unusable tile size");
        piece.resize(static_cast<size_t>(tileBytes));
        for (int plane = 0; plane < planes; ++plane)
            for (uint32_t y = 0; y < rows; y += tileLength)
                for (uint32_t x = 0; x < f.width; x += tileWidth) {
                    if (TIFFReadTile(tif, piece.data(), x, y, 0, static_cast<uint16_t>(plane)) < 0)
                        return kadrix::RefuseSaying(GFILE_ERR_READ, "damaged TIFF: a tile cannot be read");
                    place(piece.data(), static_cast<uint64_t>(tileRow), y, tileLength, x,
                          x + tileWidth <= f.width ? tileWidth : f.width - x, plane);
                }
        return 0;
    }
    uint32_t rowsPerStrip = f.rowsPerStrip;
    if (rowsPerStrip == 0 || rowsPerStrip > f.height) rowsPerStrip = f.height;
    const tmsize_t stripBytes = TIFFStripSize(tif);
    if (stripBytes <= 0 || !Justified(tif, f, static_cast<uint64_t>(stripBytes)))
        return kadrix::Refuse(GFILE_ERR_READ, "damaged TIFF: unusable strip size");
    piece.resize(static_cast<size_t>(stripBytes));
    for (int plane = 0; plane < planes; ++plane)
        for (uint32_t y = 0; y < rows; y += rowsPerStrip) {
            uint32_t strip = TIFFComputeStrip(tif, y, static_cast<uint16_t>(plane));
            if (TIFFReadEncodedStrip(tif, strip, piece.data(), stripBytes) < 0)
                return kadrix::RefuseSaying(GFILE_ERR_READ, "damaged TIFF: a strip cannot be read");
            place(piece.data(), planeRow, y, rowsPerStrip, 0, f.width, plane);
        }
    return 0;
}

// One stored row (contiguous samples) into the caller's layout.
void DeliverRow(const PageForm& f, const uint8_t* src, const PageRequest& req, uint64_t y, int shift, uint16_t top) {
    const uint64_t width = f.width;
    const unsigned spp = f.samples;
    auto fit = [](uint64_t n, uint64_t limit) { return n < limit ? n : limit; };
    if (f.bitsPerSample < 8) {
        // Packed grey or palette rows; min-is-white flips every bit.
        uint8_t* out = req.pixels + y * req.rowBytes;
        const uint64_t n = fit(req.rowBytes, (width * f.bitsPerSample + 7) / 8);
        for (uint64_t i = 0; i < n; ++i) out[i] = f.invert ? static_cast<uint8_t>(~src[i]) : src[i];
        return;
    }
    const bool deep = f.bitsPerSample == 16;
    const uint64_t sampleBytes = deep ? 2 : 1;
    // A deep sample as delivered: shifted to the page's depth.
    auto word = [&](const uint8_t* p) { return static_cast<uint16_t>(Load16(p) >> shift); };
    if (f.photometric == PHOTOMETRIC_RGB) {
        if (f.alphaSample >= 0 && req.rowBytes == 4 * width * sampleBytes) {
            // A colour plane, then an alpha plane, of samples as stored.
            uint8_t* colour = req.pixels + y * 3 * width * sampleBytes;
            uint8_t* alpha = req.pixels + (3 * req.rows + y) * width * sampleBytes;
            for (uint64_t x = 0; x < width; ++x) {
                const uint8_t* p = src + x * spp * sampleBytes;
                if (deep) {
                    for (int c = 0; c < 3; ++c) Store16(colour + 6 * x + 2 * c, word(p + 2 * (2 - c)));
                    Store16(alpha + 2 * x, word(p + 2 * f.alphaSample));
                } else {
                    colour[3 * x] = p[2];
                    colour[3 * x + 1] = p[1];
                    colour[3 * x + 2] = p[0];
                    alpha[x] = p[f.alphaSample];
                }
            }
            return;
        }
        const uint64_t pixelBytes = deep ? 6 : 3;
        uint8_t* out = req.pixels + y * req.rowBytes;
        const uint64_t n = fit(req.rowBytes / pixelBytes, width);
        for (uint64_t x = 0; x < n; ++x) {
            if (deep) {
                // The colour alone of an alpha page: over black, as at 8 bits.
                const uint8_t* p = src + x * spp * 2;
                const uint32_t a = f.alphaSample >= 0 ? Load16(p + 2 * f.alphaSample) : top;
                for (int c = 0; c < 3; ++c)
                    Store16(out + 6 * x + 2 * c,
                            static_cast<uint16_t>(std::min<uint32_t>(Load16(p + 2 * (2 - c)) * a / top, top) >> shift));
            } else {
                const uint8_t* p = src + x * spp;
                unsigned a = f.alphaSample >= 0 ? p[f.alphaSample] : 255;
                for (int c = 0; c < 3; ++c) out[3 * x + c] = static_cast<uint8_t>(p[2 - c] * a / 255);
            }
        }
        return;
    }
    if (f.alphaSample >= 0) {
        // Grey+alpha: a grey plane of `rows` rows, then an alpha plane.
        const uint64_t w = req.rowBytes / 2 / sampleBytes, n = fit(w, width);
        uint8_t* grey = req.pixels + y * w * sampleBytes;
        uint8_t* alpha = req.pixels + (req.rows + y) * w * sampleBytes;
        for (uint64_t x = 0; x < n; ++x) {
            if (deep) {
                const uint16_t g = Load16(src + 2 * x * spp);
                Store16(grey + 2 * x, static_cast<uint16_t>((f.invert ? static_cast<uint16_t>(top - g) : g) >> shift));
                Store16(alpha + 2 * x, word(src + 2 * (x * spp + static_cast<uint64_t>(f.alphaSample))));
                continue;
            }
            uint8_t g = src[x * spp];
            grey[x] = f.invert ? static_cast<uint8_t>(255 - g) : g;
            alpha[x] = src[x * spp + f.alphaSample];
        }
        return;
    }
    uint8_t* out = req.pixels + y * req.rowBytes;
    if (deep) {
        const uint64_t n = fit(req.rowBytes / 2, width);
        for (uint64_t x = 0; x < n; ++x) {
            uint16_t v = Load16(src + 2 * x * spp);
            Store16(out + 2 * x, static_cast<uint16_t>((f.invert ? static_cast<uint16_t>(top - v) : v) >> shift));
        }
        return;
    }
    const uint64_t n = fit(req.rowBytes, width);
    for (uint64_t x = 0; x < n; ++x) {
        uint8_t v = src[x * spp];
        out[x] = f.invert ? static_cast<uint8_t>(255 - v) : v;
    }
}

// The pages that take the general route: everything but our own layout.
int ReadGeneral(TIFF* tif, const PageForm& f, const PageRequest& req) {
    const uint64_t rows = req.rows < f.height ? req.rows : f.height;
    if (rows == 0 || req.rowBytes == 0 || !req.pixels) return 0;
    if (f.rgbaInterface) {
        std::vector<uint32_t> raster;
        // The stored samples must be justified by the file (libtiff counts
        // subsampled chroma in them); the raster is bounded on its own.
        if (4ull * f.width * f.height > kadrix::kMaxFrameBytes || !Justified(tif, f, TIFFVStripSize64(tif, f.height)))
            return kadrix::Refuse(GFILE_ERR_READ, "damaged TIFF: the page is larger than the file can hold");
        try {
            raster.resize(static_cast<size_t>(f.width) * f.height);
        } catch (const std::bad_alloc&) {
            return GFILE_ERR_READ;
        }
        // Stopping at the first error: otherwise a strip that cannot be read
        // leaves its rows as they were and the page is reported read.
        if (!TIFFReadRGBAImageOriented(tif, f.width, f.height, raster.data(), ORIENTATION_TOPLEFT, 1))
            return kadrix::RefuseSaying(GFILE_ERR_READ, "damaged TIFF: the page cannot be decoded");
        const uint64_t n = req.rowBytes / 3 < f.width ? req.rowBytes / 3 : f.width;
        for (uint64_t y = 0; y < rows; ++y) {
            const uint32_t* src = raster.data() + y * f.width;
            uint8_t* out = req.pixels + y * req.rowBytes;
            for (uint64_t x = 0; x < n; ++x) {
                out[3 * x] = static_cast<uint8_t>(TIFFGetB(src[x]));
                out[3 * x + 1] = static_cast<uint8_t>(TIFFGetG(src[x]));
                out[3 * x + 2] = static_cast<uint8_t>(TIFFGetR(src[x]));
            }
        }
        return 0;
    }
    StoredPage page;
    int rc = ReadStoredRows(tif, f, static_cast<uint32_t>(rows), &page);
    if (rc != 0) return rc;
    const uint16_t max = EffectiveMax(f.maxSample);
    const int shift = f.bitsPerSample != 16 ? 0
                      : f.photometric == PHOTOMETRIC_RGB ? ColourShiftOfMax(max)
                      : max == 0 ? 6 : 0;
    const uint16_t top = max ? max : 0xFFFF;
    for (uint64_t y = 0; y < rows; ++y) DeliverRow(f, page.bytes.data() + y * page.rowBytes, req, y, shift, top);
    return 0;
}

// Uncompressed strips in the machine's byte order, read with one pread per
// run of adjacent strips straight into the caller's rows: no copy out of a
// mapping, no call per strip. False (nothing promised) when the page is not
// of that kind; the caller then goes strip by strip through libtiff.
bool ReadPlainStrips(TIFF* tif, const PageForm& f, int64_t rows, int64_t rowBytes, uint8_t* dst) {
    const uint32_t rowsPerStrip = f.rowsPerStrip;
    const int fd = TIFFFileno(tif);
    if (f.compression != COMPRESSION_NONE || (TIFFIsByteSwapped(tif) && f.bitsPerSample > 8) ||
        f.fillOrder == FILLORDER_LSB2MSB || fd < 0)
        return false;
    const uint32_t strips = static_cast<uint32_t>((rows + rowsPerStrip - 1) / rowsPerStrip);
    if (strips > TIFFNumberOfStrips(tif)) return false;
    auto readRun = [fd](uint8_t* to, uint64_t at, uint64_t bytes) {
        return kadrix::ReadFullyAt(fd, to, bytes, at) == bytes;
    };
    uint64_t runAt = 0, runBytes = 0;
    uint8_t* runTo = dst;
    for (uint32_t strip = 0; strip < strips; ++strip) {
        const int64_t first = static_cast<int64_t>(strip) * rowsPerStrip;
        const uint64_t want = static_cast<uint64_t>(rows - first < rowsPerStrip ? rows - first : rowsPerStrip) * rowBytes;
        int err = 0;
        const uint64_t at = TIFFGetStrileOffsetWithErr(tif, strip, &err);
        const uint64_t count = TIFFGetStrileByteCountWithErr(tif, strip, &err);
        if (err || count < want) return false;
        if (runBytes > 0 && runAt + runBytes == at) {
            runBytes += want;
            continue;
        }
        if (runBytes > 0 && !readRun(runTo, runAt, runBytes)) return false;
        runAt = at;
        runBytes = want;
        runTo = dst + first * rowBytes;
    }
    return runBytes == 0 || readRun(runTo, runAt, runBytes);
}

// Whether a page can be read strip by strip straight into the caller's rows:
// the layout this library writes.
bool DirectlyReadable(const PageForm& f, uint64_t rowBytes) {
    if (f.tiled || f.rgbaInterface || f.invert || f.alphaSample >= 0 || f.bitsPerSample < 8 ||
        (f.planar == PLANARCONFIG_SEPARATE && f.samples > 1))
        return false;
    const unsigned wanted = f.photometric == PHOTOMETRIC_RGB ? 3 : 1;
    if (f.samples != wanted) return false;
    return rowBytes == static_cast<uint64_t>(f.width) * wanted * (f.bitsPerSample / 8);
}

// Whether `rows` rows of `rowBytes` bytes are a layout of page `page`: the
// row of its descriptor, and with alpha also the colour row alone (colour
// over black). 0, or the refusal.
int CheckRequest(const PageForm& f, int page, uint64_t rowBytes, uint64_t rows) {
    const uint64_t w = f.width, sample = f.bitsPerSample > 8 ? 2 : 1;
    uint64_t row = 0, colourOnly = 0;
    if (f.bitsPerSample < 8) {
        row = (w * f.bitsPerSample + 7) / 8;
    } else {
        const unsigned colour = f.colorFormat == 2 || f.colorFormat == 4 ? 3 : 1, alpha = f.colorFormat >= 3 ? 1 : 0;
        row = (colour + alpha) * w * sample;
        if (f.colorFormat == 4) colourOnly = colour * w * sample;
    }
    const std::string which = "page " + std::to_string(page) + " (" + std::to_string(f.width) + " x " +
                              std::to_string(f.height) + ", " + std::to_string(f.bitsPerPixel) + "-bit pixels";
    if (rowBytes != row && rowBytes != colourOnly)
        return kadrix::Refuse(GFILE_ERR_READ, "rows of " + std::to_string(rowBytes) + " bytes do not fit " + which +
                                                  ", rows of " + std::to_string(row) + " bytes" +
                                                  (colourOnly ? " or " + std::to_string(colourOnly) : "") + ")");
    if (rows > f.height)
        return kadrix::Refuse(GFILE_ERR_READ, "more rows asked for than " + which + ") holds");
    return 0;
}

}  // namespace

namespace {

// The stored form of a descriptor this writer accepts: colour formats 0 to 2,
// a frame within the library's size limit.
bool WritableForm(const _GFILE_INFO& info, StoredForm* form) {
    uint32_t frameBytes;
    if (!StoredFormOf(info, form)) return false;
    // An alpha page holds both its planes, as such a page is read.
    if (form->alpha) return form->rowBytes * info.height <= kadrix::kMaxFrameBytes;
    // Callers size their pixels by the descriptor's frame size; a stored form
    // that needs more (32 bits as 16-bit colour samples) would read past them.
    return kadrix::CheckedFrameBytes(info.width, info.height, info.bitsPerPixel, &frameBytes) &&
           form->rowBytes * info.height <= frameBytes;
}

}  // namespace

KADRIX_API void CorrectPixelSize(_GFILE_INFO* info, int maxSampleValue) {
    if (!info) return;
    unsigned depth = maxSampleValue <= 0 ? 10 : DepthOfMax(maxSampleValue);
    if (info->bitsPerPixel == 16 && info->colorFormat == 0)
        info->bitsPerPixel = depth;
    else if (info->bitsPerPixel > 24 && info->colorFormat == 2)
        info->bitsPerPixel = depth * 3;
}

KADRIX_API int Is16ColorMap(int count, unsigned short* red, unsigned short* green, unsigned short* blue) {
    if (!red || !green || !blue) return 0;
    for (int i = 0; i < count; ++i)
        if (red[i] > 255 || green[i] > 255 || blue[i] > 255) return 1;
    return 0;
}

namespace {

std::atomic<int> gTiffCompression{GFILE_TIFF_COMPRESSION_NONE};

bool IsGreyRamp(const tagRGBQUAD* palette) {
    for (int i = 0; i < 256; ++i)
        if (palette[i].rgbRed != i || palette[i].rgbGreen != i || palette[i].rgbBlue != i) return false;
    return true;
}

// What a classic TIFF file can address, and the room a page's directory
// and tag values take beside its strips (with a colour map, generously).
constexpr uint64_t kClassicTiffBytes = 0xFFFFFFFFu;
constexpr uint64_t kDirectoryRoom = 64 * 1024;

// The description ImageJ (and Fiji, tifffile) read a timed stack from, for
// stacks whose pages are each followed by their directory: the frames when
// the count is known and the frame interval in seconds. No "images=": ImageJ
// reads such a stack as one block of contiguous pages and skips the
// directories (the contiguous stacks below have it).
std::string ImageJDescription(int pageCount, float frameRate) {
    std::string text = "ImageJ=1.11a\n";
    if (pageCount > 1 && pageCount < INT32_MAX) text += "frames=" + std::to_string(pageCount) + "\nhyperstack=true\n";
    if (frameRate > 0) {
        char interval[64];
        snprintf(interval, sizeof interval, "finterval=%.9g\n", 1.0 / frameRate);
        text += interval;
    }
    text += "loop=false\n";
    // An even length with its NUL: libtiff pads odd tag values, which would
    // shift every other page by a byte.
    if (text.size() % 2 == 0) text += "\n";
    return text;
}

// The text after "KEY=" on a line of the directory's ImageJ description, or
// null without one.
const char* ImageJValue(TIFF* tif, const char* key) {
    const char* text = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) || !text || strncmp(text, "ImageJ=", 7) != 0) return nullptr;
    const std::string line = std::string("\n") + key + "=";
    const char* at = strstr(text, line.c_str());
    return at ? at + line.size() : nullptr;
}

// The frame rate of an ImageJ description's frame interval; 0 without one.
float ImageJFrameRate(TIFF* tif) {
    const char* at = ImageJValue(tif, "finterval");
    if (!at) return 0;
    char* end = nullptr;
    double interval = strtod(at, &end);
    if (end == at || !(interval > 0) || !(1.0 / interval < 1e9)) return 0;
    return static_cast<float>(1.0 / interval);
}

// Bytes of a compressed strip in the standard convention: about 64 KiB, whole rows.
constexpr uint64_t kStripBytes = 64 * 1024;

}  // namespace

extern "C" KADRIX_API int SetGFileTiffCompression(int compression) {
    if (compression < GFILE_TIFF_COMPRESSION_NONE || compression > GFILE_TIFF_COMPRESSION_DEFLATE) return GFILE_ERR_HANDLE;
    gTiffCompression.store(compression, std::memory_order_relaxed);
    return 0;
}

extern "C" KADRIX_API int GetGFileTiffCompression(void) { return gTiffCompression.load(std::memory_order_relaxed); }

namespace {

// The compression and strips of a page written now.
void PlanStrips(const _GFILE_INFO& info, const StoredForm& form, uint16_t* compression, uint32_t* rowsPerStrip) {
    *rowsPerStrip = 1;
    *compression = COMPRESSION_NONE;
    if (!kadrix::StandardConvention()) return;
    int chosen = gTiffCompression.load(std::memory_order_relaxed);
    *compression = chosen == GFILE_TIFF_COMPRESSION_LZW       ? COMPRESSION_LZW
                   : chosen == GFILE_TIFF_COMPRESSION_DEFLATE ? COMPRESSION_ADOBE_DEFLATE
                                                              : COMPRESSION_NONE;
    // Uncompressed pages are one strip (one write, one read, as other
    // tools write them); compressed ones keep small strips so that a
    // reader of a few rows decodes little.
    uint64_t perStrip = *compression == COMPRESSION_NONE ? info.height : kStripBytes / form.rowBytes;
    *rowsPerStrip = static_cast<uint32_t>(perStrip < 1 ? 1 : perStrip > info.height ? info.height : perStrip);
}

// A page's compressed strips as libtiff's codec made them, encoded apart
// from the file: the compression and rows per strip they were made with,
// the number of strips, each strip's length, then the strips.
constexpr size_t kEncodedHead = 12;

// Stores encoded strips raw, the bytes libtiff's encoder would have stored;
// refused when they were made under other settings than the page's now.
// Whether encoded strips were made under the settings a page of `info` is
// written with now; refused (before any file is made) when not.
int CheckEncodedStrips(const std::vector<uint8_t>& encoded, const _GFILE_INFO& info, const StoredForm& form) {
    uint16_t compression;
    uint32_t rowsPerStrip;
    PlanStrips(info, form, &compression, &rowsPerStrip);
    const uint32_t strips = (info.height + rowsPerStrip - 1) / rowsPerStrip;
    const bool fits = encoded.size() >= kEncodedHead && kadrix::GetLE32(&encoded[0]) == compression &&
                      compression != COMPRESSION_NONE && kadrix::GetLE32(&encoded[4]) == rowsPerStrip &&
                      kadrix::GetLE32(&encoded[8]) == strips && strips <= (encoded.size() - kEncodedHead) / 4;
    return fits ? 0 : kadrix::Refuse(GFILE_ERR_HANDLE, "the encoded page was made under other TIFF settings");
}

int WriteEncodedStrips(TIFF* tif, const std::vector<uint8_t>& encoded, const _GFILE_INFO& info, const StoredForm& form) {
    int rc = CheckEncodedStrips(encoded, info, form);
    if (rc != 0) return rc;
    const uint32_t strips = kadrix::GetLE32(&encoded[8]);
    size_t at = kEncodedHead + 4 * static_cast<size_t>(strips);
    for (uint32_t strip = 0; strip < strips; ++strip) {
        const size_t length = kadrix::GetLE32(&encoded[kEncodedHead + 4 * strip]);
        if (length > encoded.size() - at) return kadrix::Refuse(GFILE_ERR_HANDLE, "the encoded page is damaged");
        if (TIFFWriteRawStrip(tif, strip, const_cast<uint8_t*>(&encoded[at]), static_cast<tmsize_t>(length)) < 0)
            return GFILE_ERR_WRITE;
        at += length;
    }
    return 0;
}

// A TIFF file in memory, for libtiff to encode a page into.
struct MemoryTiff {
    std::vector<uint8_t> bytes;
    uint64_t at = 0;

    static tmsize_t Read(thandle_t h, void* buffer, tmsize_t n) {
        MemoryTiff* m = static_cast<MemoryTiff*>(h);
        if (n < 0 || m->at >= m->bytes.size()) return 0;
        const size_t take = std::min<uint64_t>(static_cast<uint64_t>(n), m->bytes.size() - m->at);
        memcpy(buffer, m->bytes.data() + m->at, take);
        m->at += take;
        return static_cast<tmsize_t>(take);
    }
    static tmsize_t Write(thandle_t h, void* buffer, tmsize_t n) {
        MemoryTiff* m = static_cast<MemoryTiff*>(h);
        if (n < 0) return -1;
        try {
            if (m->bytes.size() < m->at + static_cast<uint64_t>(n)) m->bytes.resize(m->at + static_cast<uint64_t>(n));
        } catch (const std::bad_alloc&) {
            return -1;
        }
        memcpy(m->bytes.data() + m->at, buffer, static_cast<size_t>(n));
        m->at += static_cast<uint64_t>(n);
        return n;
    }
    static toff_t Seek(thandle_t h, toff_t offset, int whence) {
        MemoryTiff* m = static_cast<MemoryTiff*>(h);
        const uint64_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->bytes.size() : 0;
        m->at = base + offset;
        return m->at;
    }
    static int Close(thandle_t) { return 0; }
    static toff_t Size(thandle_t h) { return static_cast<MemoryTiff*>(h)->bytes.size(); }
    static int Map(thandle_t, void**, toff_t*) { return 0; }
    static void Unmap(thandle_t, void*, toff_t) {}
};

// The strips of a page encoded by libtiff in memory with the writer's own
// settings, so that they are the bytes its writer would store.
int EncodeTiffPage(const _GFILE_INFO& info, const unsigned char* pixels, std::vector<uint8_t>* encoded) {
    if (!kadrix::StandardConvention() ||
        gTiffCompression.load(std::memory_order_relaxed) == GFILE_TIFF_COMPRESSION_NONE)
        return kadrix::Refuse(GFILE_ERR_UNSUPPORTED, "uncompressed TIFF pages are written by their writer only");
    if (!pixels) return GFILE_ERR_HANDLE;
    MemoryTiff memory;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return GFILE_ERR_WRITE;
    TIFFOpenOptionsSetErrorHandlerExtR(options, KeepTiffError, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, KeepTiffWarning, nullptr);
    TIFF* tif = TIFFClientOpenExt("encoded page", "wm", &memory, MemoryTiff::Read, MemoryTiff::Write, MemoryTiff::Seek,
                                  MemoryTiff::Close, MemoryTiff::Size, MemoryTiff::Map, MemoryTiff::Unmap, options);
    TIFFOpenOptionsFree(options);
    if (!tif) return GFILE_ERR_WRITE;
    _GFILE_INFO page = info;
    int rc = DoWriteTIFF(tif, &page, nullptr, const_cast<unsigned char*>(pixels));
    uint16_t compression = 0;
    uint32_t rowsPerStrip = 0;
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    const uint32_t strips = TIFFNumberOfStrips(tif);
    if (rc == 0 && !(TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression) &&
                     TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip) &&
                     TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) &&
                     TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) && offsets && counts))
        rc = GFILE_ERR_WRITE;
    if (rc == 0) {
        uint64_t total = kEncodedHead + 4ull * strips;
        for (uint32_t k = 0; k < strips && rc == 0; ++k) {
            if (counts[k] > UINT32_MAX || offsets[k] > memory.bytes.size() || counts[k] > memory.bytes.size() - offsets[k])
                rc = GFILE_ERR_WRITE;
            total += counts[k];
        }
        if (rc == 0) {
            encoded->resize(static_cast<size_t>(total));
            uint8_t* out = encoded->data();
            kadrix::PutLE32(out, compression);
            kadrix::PutLE32(out + 4, rowsPerStrip);
            kadrix::PutLE32(out + 8, strips);
            size_t at = kEncodedHead + 4 * static_cast<size_t>(strips);
            for (uint32_t k = 0; k < strips; ++k) {
                kadrix::PutLE32(out + kEncodedHead + 4 * k, static_cast<uint32_t>(counts[k]));
                memcpy(out + at, memory.bytes.data() + offsets[k], static_cast<size_t>(counts[k]));
                at += static_cast<size_t>(counts[k]);
            }
        }
    }
    TIFFCleanup(tif);  // the page's directory is not wanted
    return rc;
}

}  // namespace

KADRIX_API int DoWriteTIFF(TIFF* tif, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* pixels) {
    // Strips another thread encoded for this page (WriteGFileEncodedPage).
    const std::vector<uint8_t>* encoded = kadrix::EncodedPageInHand();
    if (!tif || !info || (!pixels && !encoded)) return GFILE_ERR_WRITE;
    StoredForm form;
    if (!WritableForm(*info, &form)) return GFILE_ERR_WRITE;
    const bool standard = kadrix::StandardConvention();
    // Grey pages given as a palette of the grey ramp (or none) are grey to
    // other tools only when stored min-is-black.
    if (standard && form.photometric == PHOTOMETRIC_PALETTE && (!palette || IsGreyRamp(palette)))
        form.photometric = PHOTOMETRIC_MINISBLACK;
    uint32_t rowsPerStrip;
    uint16_t compression;
    PlanStrips(*info, form, &compression, &rowsPerStrip);

    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, info->width) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, info->height) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, form.bitsPerSample) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, form.samples) &&
              TIFFSetField(tif, TIFFTAG_MAXSAMPLEVALUE, form.maxSample) &&
              TIFFSetField(tif, TIFFTAG_MINSAMPLEVALUE, 0) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, form.photometric) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, compression) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
    if (ok && form.alpha) {
        const uint16_t kinds[1] = {EXTRASAMPLE_UNASSALPHA};
        ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, kinds);
    }
    if (ok && form.mosaicPhase >= 0) {
        const uint16_t cell[2] = {2, 2};
        ok = TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, cell) &&
             TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, kCfaPatterns[form.mosaicPhase]);
    }
    if (ok && form.photometric == PHOTOMETRIC_PALETTE) {
        uint16_t red[256], green[256], blue[256];
        for (int i = 0; i < 256; ++i) {
            red[i] = static_cast<uint16_t>((palette ? palette[i].rgbRed : i) * 257);
            green[i] = static_cast<uint16_t>((palette ? palette[i].rgbGreen : i) * 257);
            blue[i] = static_cast<uint16_t>((palette ? palette[i].rgbBlue : i) * 257);
        }
        ok = TIFFSetField(tif, TIFFTAG_COLORMAP, red, green, blue);
    }
    if (!ok) return GFILE_ERR_WRITE;
    if (encoded) return WriteEncodedStrips(tif, *encoded, *info, form);

    // 8-bit grey and palette rows go to libtiff as they are; colour rows are
    // reordered, and 16-bit rows copied so that the caller's memory is never
    // byte-swapped by libtiff. Uncompressed strips in the machine's byte
    // order are their raw bytes: 16-bit grey ones go straight from the
    // caller's rows too, with no copy through libtiff's buffer.
    const bool raw = standard && compression == COMPRESSION_NONE && (!TIFFIsByteSwapped(tif) || form.bitsPerSample == 8);
    const bool direct = form.samples == 1 && (form.bitsPerSample == 8 || raw) && !form.alpha;
    std::unique_ptr<uint8_t[]> scratch;
    if (!direct) {
        scratch.reset(new (std::nothrow) uint8_t[form.rowBytes * rowsPerStrip]);
        if (!scratch) return GFILE_ERR_WRITE;
    }
    auto storedRow = [&](uint32_t row, uint8_t* line) -> uint8_t* {
        if (form.alpha) {
            InterleaveAlphaRow(form, *info, pixels, row, line);
            return line;
        }
        uint8_t* src = pixels + row * form.rowBytes;
        if (direct) return src;
        if (form.samples == 3 && form.bitsPerSample == 8)
            SwapOuterBytes(line, src, info->width);
        else if (form.samples == 3)
            SwapOuterSamplesShiftLeft(line, src, info->width, form.colourShift);
        else
            memcpy(line, src, form.rowBytes);
        return line;
    };
    if (!standard) {
        for (uint32_t row = 0; row < info->height; ++row)
            if (TIFFWriteScanline(tif, storedRow(row, scratch.get()), row, 0) < 0) return GFILE_ERR_WRITE;
        return 0;
    }
    for (uint32_t first = 0, strip = 0; first < info->height; first += rowsPerStrip, ++strip) {
        const uint32_t n = info->height - first < rowsPerStrip ? info->height - first : rowsPerStrip;
        uint8_t* data = pixels + first * form.rowBytes;
        if (!direct) {
            for (uint32_t i = 0; i < n; ++i) storedRow(first + i, scratch.get() + i * form.rowBytes);
            data = scratch.get();
        }
        const tmsize_t bytes = static_cast<tmsize_t>(n * form.rowBytes);
        if ((raw ? TIFFWriteRawStrip(tif, strip, data, bytes) : TIFFWriteEncodedStrip(tif, strip, data, bytes)) < 0)
            return GFILE_ERR_WRITE;
    }
    return 0;
}

// The part files of a recording split by the writer, read as one recording
// under the recording's own name: part k holds pages first[k] onwards.
// A writer keeps the first page of each part it has begun in `first`.
struct TiffParts {
    std::vector<std::string> names;
    std::vector<int> first;
    int pages = 0;
    int open = -1;     // the part the reading handle holds
    bool big = false;  // written as BigTIFF
    // A stack of grey pages written in ImageJ's layout (see ContiguousStack).
    bool contiguous = false;
    int fd = -1;
    uint64_t frameBytes = 0, slotsAt = 0, dataAt = 0, descriptionAt = 0;
    uint16_t bitsPerSample = 8, maxSample = 0;
    uint32_t width = 0, height = 0;
    int pageCount = 0;
    float frameRate = 0;
    bool varied = false;  // a page differed from the first: no stack description on the pages after it
    _GFILE_INFO firstPage{};
};

// Where the directories 0, 1, 2 ... of a reading handle lie, as libtiff read
// them on that handle. Without a mapping, libtiff's TIFFSetDirectory walks the
// chain from the first directory with several small reads a directory, so
// readers that jump between pages (the workers of convert each taking every
// Nth page, a viewer playing backwards) took time in the square of the pages;
// a directory learnt here is selected again by its offset in one step. Grows
// by one entry for each directory the handle reads, never by a count or an
// offset from the file.
struct TiffDirectories {
    std::vector<uint64_t> at;
    // A jump past the learnt directories was taken by libtiff's walk: the next
    // one walks on directory by directory and learns them. A handle opened for
    // one read (ReadGFile) jumps once, and pays no more than libtiff's walk.
    bool jumpedAhead = false;

    // Notes directory `page`, which the handle has just read, when it extends
    // what is learnt; without memory for it the handle reads on unindexed.
    void Learn(TIFF* tif, int page) {
        if (page != static_cast<int>(at.size())) return;
        try {
            at.push_back(TIFFCurrentDirOffset(tif));
        } catch (const std::bad_alloc&) {
        }
    }
};

namespace {

// Directories of a TIFF file, up to the first that cannot be read; 0 when the
// file cannot be opened.
int CountDirectories(const char* name) {
    TIFF* tif = OpenTiff(name, kReadMode);
    if (!tif) return 0;
    int count = 1;
    while (count < INT32_MAX && TIFFReadDirectory(tif)) ++count;
    TIFFClose(tif);
    return count;
}

// Whether `path` names a split recording: no file of its own, but part 0.
bool IsSplitRecording(const char* path) {
    return access(path, F_OK) != 0 && errno == ENOENT && access(kadrix::TiffPartName(path, 0).c_str(), F_OK) == 0;
}

// The parts of the recording `path`, 0, 1, 2 ... up to the first missing
// one; -3 when one of them cannot be read.
int FindParts(const char* path, TiffParts* parts) {
    for (int part = 0; part < kadrix::kMaxTiffParts; ++part) {
        std::string name = kadrix::TiffPartName(path, part);
        if (access(name.c_str(), F_OK) != 0) break;
        int count = CountDirectories(name.c_str());
        if (count == 0) return kadrix::Refuse(GFILE_ERR_READ, name + ": part " + std::to_string(part) + " cannot be read");
        parts->names.push_back(name);
        parts->first.push_back(parts->pages);
        parts->pages = count > INT32_MAX - parts->pages ? INT32_MAX : parts->pages + count;
    }
    return parts->names.empty() ? GFILE_ERR_READ : 0;
}

// The part that holds `page` (< parts.pages).
size_t PartOf(const TiffParts& parts, int page) {
    size_t part = parts.first.size() - 1;
    while (part > 0 && parts.first[part] > page) --part;
    return part;
}

}  // namespace

CTifFile::CTifFile(const char* p)
    : CBaseFile(p),
      tiff(nullptr),
      splitFiles(0),
      pagesPerFile(0),
      handlePage(-1),
      parts(nullptr),
      directories(nullptr) {}

CTifFile::~CTifFile() {
    CloseStream();
    delete parts;
}

void CTifFile::StartReading(TIFF* opened) {
    tiff = opened;
    handlePage = 0;
    directories = new (std::nothrow) TiffDirectories;
    if (directories) directories->Learn(tiff, 0);
}

int CTifFile::OpenStream(int) {
    CloseStream();
    delete parts;
    parts = nullptr;
    if (type == GFILE_TYPE_MPT && IsSplitRecording(path)) {
        parts = new (std::nothrow) TiffParts;
        if (!parts) return GFILE_ERR_READ;
        int rc = FindParts(path, parts);
        if (rc != 0) return rc;
        return OpenPart(0);
    }
    TIFF* opened = OpenTiff(path, kReadMode);
    if (!opened) return kadrix::RefuseSaying(GFILE_ERR_READ, "cannot read the TIFF file");
    StartReading(opened);
    return 0;
}

int CTifFile::OpenPart(int part) {
    CloseStream();
    parts->open = -1;
    TIFF* opened = OpenTiff(parts->names[static_cast<size_t>(part)].c_str(), kReadMode);
    if (!opened) return kadrix::Refuse(GFILE_ERR_READ, parts->names[static_cast<size_t>(part)] + ": the part cannot be read");
    parts->open = part;
    StartReading(opened);
    return 0;
}

namespace {

// The rate each reading handle found in the record of page 0, so that a
// reader describing every page before reading it opens that record once.
// Kept from the first description to the end of the stream.
std::mutex gRecordRateLock;
std::map<const CTifFile*, float> gRecordRate;

bool KeptRecordRate(const CTifFile* file, float* rate) {
    std::lock_guard<std::mutex> hold(gRecordRateLock);
    auto it = gRecordRate.find(file);
    if (it == gRecordRate.end()) return false;
    *rate = it->second;
    return true;
}

void KeepRecordRate(const CTifFile* file, float rate) {
    std::lock_guard<std::mutex> hold(gRecordRateLock);
    gRecordRate[file] = rate;
}

void ForgetRecordRate(const CTifFile* file) {
    std::lock_guard<std::mutex> hold(gRecordRateLock);
    gRecordRate.erase(file);
}

}  // namespace

int CTifFile::CloseStream() {
    ForgetRecordRate(this);
    CloseHandle(tiff);
    handlePage = -1;
    delete directories;
    directories = nullptr;
    if (parts && parts->fd >= 0) {
        // A contiguous stack stopped before its last page: every page written is in place.
        const int fd = parts->fd;
        parts->fd = -1;
        const bool kept = kadrix::CommitDescriptor(fd, 1, true);
        if (close(fd) != 0 || !kept) return GFILE_ERR_WRITE;
    }
    return 0;
}


int CTifFile::ReadHeader(_GFILE_INFO* info) { return ReadHeaderAndPalette(info, nullptr); }

namespace {

// The descriptor and palette of the directory `tif` has selected.
void DescribeDirectory(TIFF* tif, _GFILE_INFO* info, tagRGBQUAD* palette) {
    PageForm form;
    DescribeForm(tif, &form);
    info->size = sizeof(_GFILE_INFO);
    info->compression = 0;
    info->width = form.width;
    info->height = form.height;
    info->bitsPerPixel = form.bitsPerPixel;
    info->colorFormat = form.colorFormat;
    info->bayer = 0;
    info->bayerPattern = 0;
    if (form.refusal == 0 && form.mosaicPhase >= 0) {
        // Raw mosaic samples, described as MRF and FBA describe them.
        info->bayer = 1;
        info->bayerPattern = static_cast<uint32_t>(form.mosaicPhase);
        info->colorFormat = 2;
        info->bitsPerPixel = 3 * form.bitsPerPixel;
    }
    if (form.refusal != 0) CorrectPixelSize(info, EffectiveMax(form.maxSample));
    if (!palette) return;
    for (int i = 0; i < 256; ++i) palette[i] = tagRGBQUAD{uint8_t(i), uint8_t(i), uint8_t(i), 1};  // the grey ramp
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (info->colorFormat == 1 && TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) {
        // libtiff keeps 2^BitsPerSample entries per map.
        int count = form.bitsPerSample >= 8 ? 256 : 1 << form.bitsPerSample;
        bool wide = Is16ColorMap(count, red, green, blue);
        // Writers scale 8-bit colours by 257 or by 256; the high byte is the
        // colour for both, where dividing by 257 takes 255 * 256 for 254.
        const bool highByte = kadrix::StandardConvention();
        auto byteOf = [wide, highByte](uint16_t v) {
            return static_cast<uint8_t>(!wide ? v & 0xFF : highByte ? v >> 8 : v / 257);
        };
        for (int i = 0; i < count; ++i) palette[i] = tagRGBQUAD{byteOf(blue[i]), byteOf(green[i]), byteOf(red[i]), 1};
    }
}

// Reads directories on from the current one, `at`, up to `page`, learning
// each (when `known`). False when one cannot be read; `*ended` when the chain
// ends first.
bool WalkOn(TIFF* tif, int at, int page, TiffDirectories* known, bool* ended) {
    for (; at < page; ++at) {
        if (TIFFLastDirectory(tif)) {
            *ended = true;
            return false;
        }
        if (!TIFFReadDirectory(tif)) return false;
        if (known) known->Learn(tif, at + 1);
    }
    return true;
}

// Makes directory `page` the current one of a reading handle; `current` is
// the directory it stands at (-1 when not known), `known` what the handle has
// learnt (null: nothing is kept). False when there is none.
bool SelectDirectory(TIFF* tif, int page, int* current, TiffDirectories* known) {
    if (page == *current) return true;
    const int learnt = known ? static_cast<int>(known->at.size()) : 0;
    bool selected = false, ended = false;
    if (page < learnt) {
        selected = TIFFSetSubDirectory(tif, known->at[static_cast<size_t>(page)]) != 0;
    } else if (*current >= 0 && page == *current + 1) {
        // A sequential read reads on from the current directory.
        selected = WalkOn(tif, *current, page, known, &ended);
    } else if (learnt > 0 && known->jumpedAhead) {
        // On from the furthest learnt directory, read again from the file,
        // whose link to the next may be new (a recording still written).
        selected = TIFFSetSubDirectory(tif, known->at.back()) != 0 && WalkOn(tif, learnt - 1, page, known, &ended);
    } else if (known) {
        known->jumpedAhead = true;
    }
    // Otherwise libtiff walks from the first directory, which also passes
    // directories it cannot read.
    if (!selected && !ended) selected = TIFFSetDirectory(tif, static_cast<tdir_t>(page)) != 0;
    *current = selected ? page : -1;
    return selected;
}

}  // namespace

int CTifFile::ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) { return ReadPageHeader(0, info, palette); }

int CTifFile::ReachPage(int page) {
    int directory = page;
    if (parts) {
        // The page's part, and its directory there.
        if (page >= parts->pages) return GFILE_ERR_HANDLE;
        size_t part = PartOf(*parts, page);
        if (parts->open != static_cast<int>(part)) {
            int rc = OpenPart(static_cast<int>(part));
            if (rc != 0) return rc;
        }
        directory = page - parts->first[part];
    }
    if (!tiff || TIFFGetMode(tiff) != O_RDONLY) return GFILE_ERR_READ;
    return SelectDirectory(tiff, directory, &handlePage, directories) ? 0 : GFILE_ERR_HANDLE;
}

int CTifFile::ReadPageHeader(int page, _GFILE_INFO* info, tagRGBQUAD* palette) {
    if (!info || page < 0) return GFILE_ERR_HANDLE;
    float imageJRate = 0;
    const bool stream = tiff && TIFFGetMode(tiff) == O_RDONLY;
    if (stream) {
        // Through the open reading handle, which then stands at that page.
        int rc = ReachPage(page);
        if (rc != 0) return rc;
        DescribeDirectory(tiff, info, palette);
        if (page == 0) imageJRate = ImageJFrameRate(tiff);
    } else {
        // The file of the page: the path, or the page's part of a split recording.
        std::string file = path;
        int directory = page;
        if (type == GFILE_TYPE_MPT && IsSplitRecording(path)) {
            TiffParts found;
            int rc = FindParts(path, &found);
            if (rc != 0) return rc;
            if (page >= found.pages) return GFILE_ERR_HANDLE;
            size_t part = PartOf(found, page);
            file = found.names[part];
            directory = page - found.first[part];
        }
        TIFF* tif = OpenTiff(file.c_str(), kReadMode);
        if (!tif) return kadrix::RefuseSaying(GFILE_ERR_READ, "cannot read the TIFF file");
        bool found = directory == 0 || TIFFSetDirectory(tif, static_cast<tdir_t>(directory));
        if (found) DescribeDirectory(tif, info, palette);
        if (found && page == 0) imageJRate = ImageJFrameRate(tif);
        TIFFClose(tif);
        if (!found) return GFILE_ERR_HANDLE;
    }

    // The recording's rate travels in the per-frame record of the first
    // page, or in an ImageJ description's frame interval.
    float recordRate = 0;
    if (!(stream && KeptRecordRate(this, &recordRate))) {
        BORDER_DATA record;
        if (ReadExtraBorderData(0, reinterpret_cast<unsigned char*>(&record)) == 0)
            recordRate = static_cast<float>(record.frameRate);
        if (stream) KeepRecordRate(this, recordRate);
    }
    if (recordRate != 0)
        info->frameRate = recordRate;
    else if (imageJRate > 0)
        info->frameRate = imageJRate;
    return 0;
}

int CTifFile::ReadExtraBorderData(int page, unsigned char* extra) {
    if (!extra) return GFILE_ERR_FORMAT;
    if (type == GFILE_TYPE_MPT) return ReadExtraDataMulti(page, extra, kadrix::kRecordBytes);
    // A ".tif" page: the record appended to a one-page file, the sidecar of
    // a stack, or the series XML.
    if (page == 0 && ReadExtraDataSingle(extra, kadrix::kRecordBytes) == 0) return 0;
    if (ReadExtraDataMulti(page, extra, kadrix::kRecordBytes) == 0) return 0;
    return ReadExtraDataXML(page, extra, kadrix::kRecordBytes);
}

int CTifFile::ReadPagesNumber(int* pages) {
    if (!pages) return GFILE_ERR_HANDLE;
    // A ".TIF" file is one page in the legacy convention; in the standard one
    // every directory is a page, as in ".MPT" files.
    if (type != GFILE_TYPE_MPT && !kadrix::StandardConvention()) {
        *pages = 1;
        return 0;
    }
    if (type == GFILE_TYPE_MPT && IsSplitRecording(path)) {
        TiffParts found;
        int rc = FindParts(path, &found);
        if (rc != 0) return rc;
        *pages = found.pages;
        return 0;
    }
    // Every page up to the first directory that cannot be read.
    int count = CountDirectories(path);
    if (count == 0) return kadrix::RefuseSaying(GFILE_ERR_READ, "cannot read the TIFF file");
    *pages = count;
    return 0;
}

int CTifFile::ReadPage(int page, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) {
    if (page < 0) return GFILE_ERR_HANDLE;
    if (int reached = ReachPage(page)) return reached;

    PageForm form;
    DescribeForm(tiff, &form);
    if (form.refusal != 0) return form.refusal;
    uint32_t frameBytes;
    if (!kadrix::CheckedFrameBytes(form.width, form.height, static_cast<unsigned>(form.bitsPerSample) * form.samples,
                                   &frameBytes))
        return kadrix::Refuse(GFILE_ERR_READ, "damaged TIFF: unusable image size");
    if (rows > 0 && (rowBytes <= 0 || !pixels)) return GFILE_ERR_READ;
    if (rows > 0) {
        // Each directory is a page of its own: a request made for another
        // page's layout is refused, never filled in this one's.
        int rc = CheckRequest(form, page, static_cast<uint64_t>(rowBytes), static_cast<uint64_t>(rows));
        if (rc != 0) return rc;
    }
    int rc = 0;
    if (rows > 0 && !DirectlyReadable(form, static_cast<uint64_t>(rowBytes))) {
        rc = ReadGeneral(tiff, form, PageRequest{static_cast<uint64_t>(rowBytes), static_cast<uint64_t>(rows), pixels});
        // Old-style JPEG keeps decoder state between reads that a second read
        // of the page would start from: the directory is read afresh then.
        if (form.compression == COMPRESSION_OJPEG) handlePage = -1;
    } else if (rows > 0) {
        const uint32_t rowsPerStrip = form.rowsPerStrip;
        if (rowsPerStrip == 0) return GFILE_ERR_READ;
        const uint16_t maxSample = EffectiveMax(form.maxSample);
        const uint16_t photometric = form.photometric, bitsPerSample = form.bitsPerSample;
        const bool plain = ReadPlainStrips(tiff, form, rows, rowBytes, pixels);
        // Each strip is read straight into the caller's rows (libtiff never
        // writes more than it is asked for) and converted there.
        for (int64_t r = 0; r < rows; r += rowsPerStrip) {
            int64_t n = rows - r < rowsPerStrip ? rows - r : rowsPerStrip;
            uint8_t* dst = pixels + r * rowBytes;
            uint32_t strip = TIFFComputeStrip(tiff, static_cast<uint32_t>(r), 0);
            tmsize_t got = plain ? static_cast<tmsize_t>(n * rowBytes)
                                 : TIFFReadEncodedStrip(tiff, strip, dst, static_cast<tmsize_t>(n * rowBytes));
            if (got < 0) return kadrix::RefuseSaying(GFILE_ERR_READ, "damaged TIFF: a strip cannot be read");
            size_t avail = static_cast<size_t>(got);

            if (photometric == PHOTOMETRIC_RGB) {
                bool deep = bitsPerSample > 8;
                size_t pixelBytes = deep ? 6 : 3;
                int shift = ColourShiftOfMax(maxSample);
                for (int64_t i = 0; i < n; ++i) {
                    size_t start = static_cast<size_t>(i * rowBytes);
                    if (start >= avail) break;
                    size_t bytes = avail - start < static_cast<size_t>(rowBytes) ? avail - start : rowBytes;
                    if (deep)
                        SwapOuterSamplesShiftRight(dst + start, bytes / pixelBytes, shift);
                    else
                        SwapOuterBytes(dst + start, dst + start, bytes / pixelBytes);
                }
            } else if (bitsPerSample == 16 && maxSample == 0) {
                // Without MaxSampleValue the samples are taken as 10 bits left-aligned.
                for (size_t i = 0; i + 2 <= avail; i += 2) Store16(dst + i, static_cast<uint16_t>(Load16(dst + i) >> 6));
            }
        }
    }
    if (rc != 0) return rc;

    if (extra) ReadExtraBorderData(page, extra);
    return 0;
}

int CTifFile::WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra,
                        unsigned char* pixels) {
    // In the standard convention a ".tif" of several pages is one stack.
    if (type == GFILE_TYPE_MPT || (kadrix::StandardConvention() && pageCount > 1))
        return WriteMultiple(page, pageCount, info, palette, extra, pixels);
    return WriteSingle(info, palette, extra, pixels);
}

int CTifFile::WriteSingle(_GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra, unsigned char* pixels) {
    StoredForm form;
    const std::vector<uint8_t>* encoded = kadrix::EncodedPageInHand();
    if (!pixels && !encoded) return GFILE_ERR_WRITE;
    if (!info || !WritableForm(*info, &form)) return GFILE_ERR_WRITE;  // nothing created
    if (encoded && CheckEncodedStrips(*encoded, *info, form) != 0) return GFILE_ERR_HANDLE;
    TIFF* tif = OpenTiff(path, "w");
    if (!tif) return GFILE_ERR_WRITE;
    int r = DoWriteTIFF(tif, info, palette, pixels);
    if (!CloseHandle(tif) && r == 0) r = GFILE_ERR_WRITE;
    if (r == 0 && extra && info->hasBorderData) return WriteExtraDataSingle(extra, kadrix::kRecordBytes);
    return r;
}

namespace {

// A ".tif" stack of uncompressed grey pages of a known count, in the layout
// ImageJ and tifffile read as one block (ImageJ's `images=` reads the pages
// as contiguous data from the first page on and ignores the directories):
//
//   header (8 bytes, BigTIFF 16) | description | one directory slot per page,
//   each of the same size | page 0 | page 1 | ... | page N-1
//
// Page k is written to its place, then its directory into slot k, then the
// previous directory's link (or the header) points to it: a killed writer
// leaves the pages written before, in a chain every reader follows. The
// description's counts are rewritten in place with each page, so that they
// always say how many pages the file holds.
//
// With the last page, the directories of pages 1 .. N-1 are written again
// after the data, chained, and the first directory's link is moved to them
// (one word: a reader sees one chain or the other), as ImageJ and tifffile
// lay out their own stacks: tifffile reads a stack as one block without
// parsing every directory only when the second directory follows the
// pages. The slots before the data are then no longer in the chain.
constexpr int kStackTags = 14;
constexpr size_t kCountWidth = 10;  // digits of the counts in the description, padded with spaces

uint64_t SlotBytes(bool big) { return big ? 8 + kStackTags * 20 + 8 : 2 + kStackTags * 12 + 4; }

std::string StackDescription(int pages, float frameRate) {
    char count[32];
    snprintf(count, sizeof count, "%-*d", static_cast<int>(kCountWidth), pages);
    std::string text = std::string("ImageJ=1.11a\nimages=") + count + "\nframes=" + count + "\n";
    if (frameRate > 0) {
        char interval[64];
        snprintf(interval, sizeof interval, "finterval=%.9g\n", 1.0 / frameRate);
        text += interval;
    }
    return text + "loop=false\n";
}

bool WriteAll(int fd, const void* data, uint64_t bytes, uint64_t at) {
    return kadrix::WriteFullyAt(fd, data, bytes, at) == bytes;
}

void Put(std::vector<uint8_t>* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Directory of page `page` (little-endian, tags in ascending order).
std::vector<uint8_t> StackDirectory(const TiffParts& s, int page) {
    const bool big = s.big;
    const int word = big ? 8 : 4;
    std::vector<uint8_t> d;
    Put(&d, kStackTags - (page == 0 ? 0 : 1), big ? 8 : 2);
    auto entry = [&](uint16_t tag, uint16_t type, uint64_t count, uint64_t value) {
        Put(&d, tag, 2);
        Put(&d, type, 2);
        Put(&d, count, big ? 8 : 4);
        Put(&d, value, word);
    };
    const uint16_t kShort = 3, kLong = 4, kAscii = 2, kLong8 = 16;
    const std::string description = StackDescription(s.pageCount, s.frameRate);
    entry(TIFFTAG_IMAGEWIDTH, kLong, 1, s.width);
    entry(TIFFTAG_IMAGELENGTH, kLong, 1, s.height);
    entry(TIFFTAG_BITSPERSAMPLE, kShort, 1, s.bitsPerSample);
    entry(TIFFTAG_COMPRESSION, kShort, 1, COMPRESSION_NONE);
    entry(TIFFTAG_PHOTOMETRIC, kShort, 1, PHOTOMETRIC_MINISBLACK);
    if (page == 0) entry(TIFFTAG_IMAGEDESCRIPTION, kAscii, description.size() + 1, s.descriptionAt);
    entry(TIFFTAG_STRIPOFFSETS, big ? kLong8 : kLong, 1, s.dataAt + static_cast<uint64_t>(page) * s.frameBytes);
    entry(TIFFTAG_SAMPLESPERPIXEL, kShort, 1, 1);
    entry(TIFFTAG_ROWSPERSTRIP, kLong, 1, s.height);
    entry(TIFFTAG_STRIPBYTECOUNTS, big ? kLong8 : kLong, 1, s.frameBytes);
    entry(TIFFTAG_MINSAMPLEVALUE, kShort, 1, 0);
    entry(TIFFTAG_MAXSAMPLEVALUE, kShort, 1, s.maxSample);
    entry(TIFFTAG_PLANARCONFIG, kShort, 1, PLANARCONFIG_CONTIG);
    entry(TIFFTAG_RESOLUTIONUNIT, kShort, 1, RESUNIT_NONE);
    Put(&d, 0, word);  // the next directory: none yet
    d.resize(SlotBytes(big), 0);
    return d;
}

// Where directory `page` keeps its link to the next one, the directory
// being at `at`.
uint64_t LinkAt(const TiffParts& s, int page, uint64_t at) {
    const uint64_t entryBytes = s.big ? 20 : 12, countBytes = s.big ? 8 : 2;
    return at + countBytes + (page == 0 ? kStackTags : kStackTags - 1) * entryBytes;
}

// Where the directories of pages 1 .. N-1 go after the data.
uint64_t TailAt(const TiffParts& s) {
    return (s.dataAt + static_cast<uint64_t>(s.pageCount) * s.frameBytes + 15) / 16 * 16;
}

// The directories of pages 1 .. N-1 after the data, chained, then the first
// directory's link to them.
bool WriteStackTail(const TiffParts& s) {
    const uint64_t slot = SlotBytes(s.big), tail = TailAt(s);
    const int word = s.big ? 8 : 4;
    constexpr int kBatch = 1024;  // directories a write
    std::vector<uint8_t> batch;
    for (int first = 1; first < s.pageCount; first += kBatch) {
        batch.clear();
        const int end = std::min(s.pageCount, first + kBatch);
        for (int page = first; page < end; ++page) {
            const uint64_t at = tail + slot * static_cast<uint64_t>(page - 1);
            std::vector<uint8_t> directory = StackDirectory(s, page);
            if (page + 1 < s.pageCount) {
                std::vector<uint8_t> link;
                Put(&link, at + slot, word);
                memcpy(&directory[LinkAt(s, page, 0)], link.data(), link.size());
            }
            batch.insert(batch.end(), directory.begin(), directory.end());
        }
        if (!WriteAll(s.fd, batch.data(), batch.size(), tail + slot * static_cast<uint64_t>(first - 1))) return false;
    }
    std::vector<uint8_t> link;
    Put(&link, tail, word);
    return WriteAll(s.fd, link.data(), link.size(), LinkAt(s, 0, s.slotsAt));
}

// Whether a stack of these pages takes the contiguous layout: uncompressed
// grey of 8 or 16 bits (palette pages with the grey ramp or none are grey
// in the standard convention), a count known beforehand, a little-endian machine.
bool ContiguousStack(const _GFILE_INFO& info, const tagRGBQUAD* palette, const StoredForm& form, int pageCount) {
    const uint16_t one = 1;
    uint8_t low;
    memcpy(&low, &one, 1);
    const bool grey = form.samples == 1 && !form.alpha &&
                      (form.photometric == PHOTOMETRIC_MINISBLACK || !palette || IsGreyRamp(palette));
    return low == 1 && grey && info.colorFormat <= 1 && pageCount > 1 && pageCount < INT32_MAX &&
           gTiffCompression.load(std::memory_order_relaxed) == GFILE_TIFF_COMPRESSION_NONE;
}

// Writes page `page` of a contiguous stack; page 0 creates the file.
int WriteStackPage(const char* path, TiffParts* s, int page, const _GFILE_INFO& info, const StoredForm& form,
                   const unsigned char* pixels) {
    if (page == 0) {
        if (s->fd >= 0) close(s->fd);
        s->fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (s->fd < 0) return GFILE_ERR_WRITE;
        s->width = info.width;
        s->height = info.height;
        s->bitsPerSample = form.bitsPerSample;
        s->maxSample = form.maxSample;
        s->frameRate = info.frameRate;
        s->frameBytes = form.rowBytes * info.height;
        const std::string description = StackDescription(s->pageCount, s->frameRate);
        s->descriptionAt = s->big ? 16 : 8;
        s->slotsAt = (s->descriptionAt + description.size() + 1 + 15) / 16 * 16;
        s->dataAt = (s->slotsAt + SlotBytes(s->big) * static_cast<uint64_t>(s->pageCount) + 15) / 16 * 16;
        std::vector<uint8_t> head = {'I', 'I'};
        Put(&head, s->big ? 43 : 42, 2);
        if (s->big) {
            Put(&head, 8, 2);
            Put(&head, 0, 2);
        }
        Put(&head, 0, s->big ? 8 : 4);  // the first directory: none until page 0 is written
        if (!WriteAll(s->fd, head.data(), head.size(), 0) ||
            !WriteAll(s->fd, description.c_str(), description.size() + 1, s->descriptionAt))
            return GFILE_ERR_WRITE;
    } else if (s->fd < 0) {
        // The handle was closed between two pages: go on in the same file.
        s->fd = open(path, O_WRONLY | O_CLOEXEC);
        if (s->fd < 0) return GFILE_ERR_HANDLE;
    }
    if (info.width != s->width || info.height != s->height || form.bitsPerSample != s->bitsPerSample ||
        form.maxSample != s->maxSample)
        return kadrix::Refuse(GFILE_ERR_WRITE, "every page of a TIFF stack has the size and depth of the first");
    if (page >= s->pageCount) return kadrix::Refuse(GFILE_ERR_WRITE, "the stack was begun for " +
                                                                          std::to_string(s->pageCount) + " pages");
    const uint64_t slot = s->slotsAt + SlotBytes(s->big) * static_cast<uint64_t>(page);
    const std::vector<uint8_t> directory = StackDirectory(*s, page);
    std::vector<uint8_t> link;
    Put(&link, slot, s->big ? 8 : 4);
    // Where the directory before points to this one, the header for page 0.
    const uint64_t linkAt = page == 0 ? (s->big ? 8 : 4) : LinkAt(*s, page - 1, slot - SlotBytes(s->big));
    if (!WriteAll(s->fd, pixels, s->frameBytes, s->dataAt + static_cast<uint64_t>(page) * s->frameBytes) ||
        !WriteAll(s->fd, directory.data(), directory.size(), slot) || !WriteAll(s->fd, link.data(), link.size(), linkAt))
        return GFILE_ERR_WRITE;
    // The counts of the description: the pages the file holds now.
    char count[32];
    snprintf(count, sizeof count, "%-*d", static_cast<int>(kCountWidth), page + 1);
    const std::string text = StackDescription(s->pageCount, s->frameRate);
    for (const char* key : {"\nimages=", "\nframes="}) {
        const size_t at = text.find(key) + strlen(key);
        if (!WriteAll(s->fd, count, kCountWidth, s->descriptionAt + at)) return GFILE_ERR_WRITE;
    }
    const bool last = page + 1 >= s->pageCount;
    if (last && !WriteStackTail(*s)) return GFILE_ERR_WRITE;
    if (!kadrix::CommitDescriptor(s->fd, page + 1LL, last)) return GFILE_ERR_WRITE;
    if (last) {
        const int fd = s->fd;
        s->fd = -1;
        if (close(fd) != 0) return GFILE_ERR_WRITE;
    }
    return 0;
}

// Whether page `page` of `info` goes on the contiguous stack begun by page 0.
bool FitsStack(const TiffParts& s, const _GFILE_INFO& info, const tagRGBQUAD* palette, const StoredForm& form) {
    return ContiguousStack(info, palette, form, s.pageCount) && info.width == s.width && info.height == s.height &&
           form.bitsPerSample == s.bitsPerSample && form.maxSample == s.maxSample;
}

// A page unlike the first ends the contiguous stack: the pages before it stay
// where they are, the description no longer claims one block of pages (ImageJ
// and tifffile would read every page in the first one's layout), and the file
// goes on as a chain of directories of their own.
int EndStack(TiffParts* s) {
    const std::string old = StackDescription(s->pageCount, s->frameRate);
    std::string plain = "pages of several layouts";
    plain.resize(old.size(), ' ');
    if (s->fd < 0 || !WriteAll(s->fd, plain.c_str(), plain.size(), s->descriptionAt)) return GFILE_ERR_WRITE;
    const int fd = s->fd;
    s->fd = -1;
    s->contiguous = false;
    return close(fd) == 0 ? 0 : GFILE_ERR_WRITE;
}

}  // namespace

int CTifFile::WriteMultiple(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra,
                            unsigned char* pixels) {
    StoredForm form;
    const std::vector<uint8_t>* inHand = kadrix::EncodedPageInHand();  // its strips, encoded apart
    const bool encoded = inHand != nullptr;
    if (!pixels && !encoded) return GFILE_ERR_WRITE;
    if (!info || !WritableForm(*info, &form)) return GFILE_ERR_WRITE;
    if (encoded && CheckEncodedStrips(*inHand, *info, form) != 0) return GFILE_ERR_HANDLE;
    if (page < 0) return GFILE_ERR_HANDLE;
    uint32_t frameBytes = 0;
    kadrix::CheckedFrameBytes(info->width, info->height, info->bitsPerPixel, &frameBytes);
    const uint64_t stored = form.rowBytes * info->height;
    const bool recording = type == GFILE_TYPE_MPT;
    if (page == 0) {
        if (pageCount < 1) return GFILE_ERR_HANDLE;
        if (!parts) parts = new (std::nothrow) TiffParts;
        if (!parts) return GFILE_ERR_WRITE;
        *parts = TiffParts{};
        parts->first.push_back(0);
        if (recording) {
            int perPart = kadrix::TiffPagesPerPart(frameBytes, pageCount);
            splitFiles = perPart > 0 ? 1 : 0;
            pagesPerFile = perPart > 0 ? perPart : pageCount;
        } else {
            // A ".tif" stack stays one file: BigTIFF when it cannot fit 32-bit offsets.
            splitFiles = 0;
            pagesPerFile = pageCount;
            parts->big = (static_cast<uint64_t>(pageCount) + 1) * stored >= kadrix::kTiffPartBytes;
        }
    } else if (pagesPerFile <= 0 || !parts || parts->first.empty()) {
        return GFILE_ERR_HANDLE;  // the recording was not started with page 0 on this object
    }
    if (page == 0 && !recording && !encoded && kadrix::StandardConvention() &&
        ContiguousStack(*info, palette, form, pageCount)) {
        parts->contiguous = true;
        parts->pageCount = pageCount;
        // The directory slots, and the directories after the data, count
        // towards the 32-bit offsets too.
        parts->big = parts->big || static_cast<uint64_t>(pageCount) * (2 * SlotBytes(false) + stored) + kDirectoryRoom >=
                                       kadrix::kTiffPartBytes;
    }
    if (page == 0) parts->firstPage = *info;
    if (page > 0 && (info->width != parts->firstPage.width || info->height != parts->firstPage.height ||
                     info->bitsPerPixel != parts->firstPage.bitsPerPixel ||
                     info->colorFormat != parts->firstPage.colorFormat))
        parts->varied = true;
    if (parts->contiguous && page > 0 && !FitsStack(*parts, *info, palette, form)) {
        if (int r = EndStack(parts)) return r;
    }
    if (parts->contiguous) {
        int r = WriteStackPage(path, parts, page, *info, form, pixels);
        if (r == 0 && extra && info->hasBorderData) return WriteExtraDataMulti(page, pageCount, extra, 1024);
        return r;
    }

    int part = static_cast<int>(parts->first.size()) - 1;
    // Directory of the page within its file. An unsplit recording keeps
    // counting past pageCount rather than truncating its own file.
    int directory = page - parts->first.back();
    if (directory < 0) return GFILE_ERR_HANDLE;  // a page of a part already finished
    std::string target = splitFiles ? kadrix::TiffPartName(path, part) : std::string(path);

    // A page that would take a classic TIFF file past its 32-bit offsets
    // goes to the next part; a ".tif" stack stops there with the pages it has.
    struct stat st;
    const bool appending = directory > 0 && tiff && handlePage == page;
    const bool overflow = !parts->big && appending && fstat(TIFFFileno(tiff), &st) == 0 &&
                          static_cast<uint64_t>(st.st_size) + stored + kDirectoryRoom > kClassicTiffBytes;
    const int perPart = static_cast<int>(kadrix::kTiffPartBytes / (stored ? stored : 1));
    if (recording && directory > 0 && (overflow || (splitFiles ? directory >= pagesPerFile : directory >= perPart))) {
        CloseStream();
        if (!splitFiles) {
            // The recording outgrows one file: what it holds becomes part 0.
            const std::string first = kadrix::TiffPartName(path, 0);
            if (rename(path, first.c_str()) != 0)
                return kadrix::Refuse(GFILE_ERR_WRITE, std::string(path) + " cannot become part 0 of the split recording");
            splitFiles = 1;
            pagesPerFile = perPart;
        }
        if (part + 1 >= kadrix::kMaxTiffParts)
            return kadrix::Refuse(GFILE_ERR_WRITE, "a split recording holds at most " + std::to_string(kadrix::kMaxTiffParts) + " parts");
        parts->first.push_back(page);
        ++part;
        directory = 0;
        target = kadrix::TiffPartName(path, part);
    } else if (!recording && overflow) {
        CloseStream();
        return kadrix::Refuse(GFILE_ERR_WRITE, "a classic TIFF file holds at most 4 GB: page " + std::to_string(page) +
                                                   " does not fit; pages 0 to " + std::to_string(page - 1) + " are kept");
    }

    if (directory == 0) {
        CloseStream();
        tiff = OpenTiff(target.c_str(), parts->big ? "w8" : "w");
        if (!tiff) return GFILE_ERR_WRITE;
    } else {
        if (access(target.c_str(), F_OK) != 0) {
            CloseStream();
            return GFILE_ERR_HANDLE;
        }
        // The previous page of this object left the handle ready for this
        // one; anything else reopens the file and finds the directory.
        if (!tiff || handlePage != page || TIFFGetMode(tiff) == O_RDONLY) {
            CloseStream();
            tiff = OpenTiff(target.c_str(), "r+m");
            if (!tiff) return GFILE_ERR_WRITE;
            if (!TIFFSetDirectory(tiff, static_cast<tdir_t>(directory))) {
                // A new page: rewriting the last directory in place leaves the
                // handle with an empty directory appended after it.
                if (!TIFFSetDirectory(tiff, static_cast<tdir_t>(directory - 1)) || !TIFFWriteDirectory(tiff)) {
                    CloseStream();
                    return GFILE_ERR_HANDLE;
                }
            }
        }
    }
    handlePage = -1;

    // Every page of a stack carries the same description, so that its
    // directories are of one size and its pages lie at a fixed stride.
    if (!recording && kadrix::StandardConvention() && !parts->varied &&
        !TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, ImageJDescription(pageCount, info->frameRate).c_str()))
        return GFILE_ERR_WRITE;
    int r = DoWriteTIFF(tiff, info, palette, pixels);
    bool lastOfFile = page >= pageCount - 1 || (splitFiles && directory + 1 >= pagesPerFile);
    if (r == 0 && !lastOfFile) {
        // The directory goes out now, so every finished page is on disk.
        if (TIFFWriteDirectory(tiff) && kadrix::CommitDescriptor(TIFFFileno(tiff), page + 1LL, false))
            handlePage = page + 1;
        else
            r = GFILE_ERR_WRITE;
    }
    if (r != 0 || lastOfFile) {
        if (!CloseHandle(tiff) && r == 0) r = GFILE_ERR_WRITE;
        if (r == 0 && !kadrix::CommitPath(target.c_str(), page + 1LL, true)) r = GFILE_ERR_WRITE;
        handlePage = -1;
    }
    if (r == 0 && extra && info->hasBorderData) return WriteExtraDataMulti(page, pageCount, extra, kadrix::kRecordBytes);
    return r;
}

extern "C" KADRIX_API int GetGFilePartName(const char* path, int part, char* name, int size) {
    if (!path || !name || size <= 0) return GFILE_ERR_HANDLE;
    name[0] = '\0';
    if (part < 0 || part >= kadrix::kMaxTiffParts || !IsSplitRecording(path)) return GFILE_ERR_FORMAT;
    const std::string found = kadrix::TiffPartName(path, part);
    if (access(found.c_str(), F_OK) != 0) return GFILE_ERR_FORMAT;
    if (found.size() + 1 > static_cast<size_t>(size)) return GFILE_ERR_HANDLE;
    memcpy(name, found.c_str(), found.size() + 1);
    return 0;
}

namespace {

bool SniffTiff(const uint8_t* b, size_t n) {
    using kadrix::HasMagic;
    // Classic TIFF and BigTIFF, either byte order.
    return HasMagic(b, n, "II*\0", 4) || HasMagic(b, n, "MM\0*", 4) || HasMagic(b, n, "II+\0", 4) ||
           HasMagic(b, n, "MM\0+", 4);
}

// Pages whose strips hold the samples as a page read delivers them, one
// page after another at a fixed stride: uncompressed grey or palette
// indices of 8 bits, or of 16 bits in the machine's byte order unshifted.
int TiffFrameLayout(const char* path, GFILE_FRAME_LAYOUT* layout) {
    if (IsSplitRecording(path))
        return kadrix::Refuse(GFILE_ERR_UNSUPPORTED, "the recording is split into part files, not one file to map");
    TIFF* tif = OpenTiff(path, kReadMode);
    if (!tif) return kadrix::RefuseSaying(GFILE_ERR_READ, "cannot read the TIFF file");
    const int limit = GetGFileType(path) == GFILE_TYPE_TIF && !kadrix::StandardConvention() ? 1 : INT32_MAX;
    int rc = 0, pages = 0;
    uint64_t first = 0, stride = 0, frameBytes = 0;
    struct stat st;
    const uint64_t size = fstat(TIFFFileno(tif), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    do {
        PageForm f;
        DescribeForm(tif, &f);
        const bool delivered = f.refusal == 0 && !f.tiled && !f.rgbaInterface && !f.invert && f.alphaSample < 0 &&
                               f.compression == COMPRESSION_NONE && f.samples == 1 &&
                               (f.bitsPerSample == 8 ||
                                (f.bitsPerSample == 16 && !TIFFIsByteSwapped(tif) && EffectiveMax(f.maxSample) != 0));
        if (!delivered) {
            rc = kadrix::Refuse(GFILE_ERR_UNSUPPORTED, "page " + std::to_string(pages) +
                                                           " is not stored as it is read (compressed, colour, "
                                                           "tiled, or converted on reading)");
            break;
        }
        const uint64_t bytes = static_cast<uint64_t>(f.width) * f.height * (f.bitsPerSample / 8);
        uint64_t at = 0, run = 0;
        for (uint32_t strip = 0, n = TIFFNumberOfStrips(tif); strip < n; ++strip) {
            int err = 0;
            const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, strip, &err);
            const uint64_t count = TIFFGetStrileByteCountWithErr(tif, strip, &err);
            if (err || (strip > 0 && offset != at + run)) {
                run = 0;
                break;
            }
            if (strip == 0) at = offset;
            run += count;
        }
        if (bytes == 0 || run < bytes || at + bytes > size) {
            rc = kadrix::Refuse(GFILE_ERR_UNSUPPORTED, "the strips of page " + std::to_string(pages) +
                                                           " do not lie in one piece in the file");
            break;
        }
        if (pages == 0) {
            first = at;
            frameBytes = bytes;
        } else if (pages == 1) {
            stride = at - first;
        }
        if (bytes != frameBytes || (pages >= 1 && (at <= first || at - first != stride * static_cast<uint64_t>(pages)))) {
            rc = kadrix::Refuse(GFILE_ERR_UNSUPPORTED, "page " + std::to_string(pages) +
                                                           " does not lie at the stride of the pages before it");
            break;
        }
        ++pages;
    } while (pages < limit && TIFFReadDirectory(tif));
    TIFFClose(tif);
    if (rc != 0) return rc;
    layout->first = static_cast<long long>(first);
    layout->stride = static_cast<long long>(pages > 1 ? stride : frameBytes);
    layout->frameBytes = static_cast<long long>(frameBytes);
    layout->pages = pages;
    return 0;
}

// The end of the last byte of a directory's strips or tiles; 0 when a
// count or offset cannot be had.
uint64_t EndOfData(TIFF* tif) {
    uint64_t end = 0;
    const uint32_t n = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    for (uint32_t k = 0; k < n; ++k) {
        int err = 0;
        const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, k, &err);
        const uint64_t count = TIFFGetStrileByteCountWithErr(tif, k, &err);
        if (err || offset > UINT64_MAX - count) return UINT64_MAX;
        end = std::max(end, offset + count);
    }
    return end;
}

// ImageJ's count of the images of a stack (`images=` of the first
// directory's description); 0 without one.
int ImageJImages(TIFF* tif) {
    const char* at = ImageJValue(tif, "images");
    if (!at) return 0;
    const long long n = strtoll(at, nullptr, 10);
    return n > 0 && n < INT32_MAX ? static_cast<int>(n) : 0;
}

// What one TIFF file shows it held, beside the pages it holds whole: a
// copy cut short ends inside a page's strips or directory, and leaves the
// directory before it pointing past the end, a directory whose strips reach
// past the end, or ImageJ's count of images above the directories.
int SurveyTiffFile(const char* name, kadrix::PageSurvey* survey) {
    TIFF* tif = OpenTiff(name, kReadMode);
    if (!tif) return kadrix::RefuseSaying(GFILE_ERR_READ, std::string(name) + ": cannot read the TIFF file");
    struct stat st;
    const uint64_t size = fstat(TIFFFileno(tif), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    const int images = ImageJImages(tif);
    int directories = 0, whole = -1;
    bool chainCut = false;
    for (;;) {
        ++directories;
        if (whole < 0 && EndOfData(tif) > size) whole = directories - 1;
        if (TIFFLastDirectory(tif)) break;
        if (directories == INT32_MAX - 1 || !TIFFReadDirectory(tif)) {
            chainCut = true;  // a next directory no reader finds
            break;
        }
    }
    TIFFClose(tif);
    survey->whole = whole < 0 ? directories : whole;
    survey->counted = std::max(directories + (chainCut ? 1 : 0), images);
    return 0;
}

int SurveyTiff(const char* path, kadrix::PageSurvey* survey) {
    if (!kadrix::MultiPageNow(*kadrix::FindFormat(GetGFileType(path))))
        return GFILE_ERR_UNSUPPORTED;  // a ".tif" of the legacy convention is its first directory
    if (!IsSplitRecording(path)) return SurveyTiffFile(path, survey);
    // The parts before the last are whole: their writer went on to the next.
    TiffParts parts;
    if (int rc = FindParts(path, &parts)) return rc;
    if (int rc = SurveyTiffFile(parts.names.back().c_str(), survey)) return rc;
    const int before = parts.first.back();
    survey->whole = std::min(INT32_MAX - before, survey->whole) + before;
    survey->counted = std::min(INT32_MAX - before, survey->counted) + before;
    return 0;
}

}  // namespace

namespace kadrix {
namespace {

constexpr FormatDescriptor TiffDescriptor(bool multi) {
    const FormKeeps legacy =
        FormKeeps().Grey(Depths(8, 16)).Rgb(Depths(8, 16)).Mosaic(Depths(8, 16), 15).PaletteColours();
    return Describe(multi ? GFILE_TYPE_MPT : GFILE_TYPE_TIF, multi ? ".MPT" : ".TIF", Construct<CTifFile>)
        .ReadBy(GFILE_TYPE_TIF)
        // A ".tif" of several pages is one stack; each directory is a page of its own layout.
        .With((multi ? kMultiPage : kStackInStandard) | kLossless | kPagesVary)
        .Writes(GFILE_WRITES_ALL)
        .Records(multi ? GFILE_RECORDS_SIDECAR : GFILE_RECORDS_APPENDED)
        // An alpha extra sample, in the standard convention.
        .Keeps(legacy, FormKeeps(legacy).Alpha(Depths(8, 16)))
        .MosaicPhase(GFILE_PHASE_HEADER)  // the CFA tags of each directory
        .Sniff(SniffTiff)
        .RecordFileFormat(3)
        .Parts(multi ? TiffPartName : nullptr)
        .FrameLayout(TiffFrameLayout)
        .EncodePage(EncodeTiffPage)
        .Count(GFILE_COUNT_DIRECTORIES, SurveyTiff, nullptr);
}

}  // namespace

constexpr FormatDescriptor kTifFormat = TiffDescriptor(false);
constexpr FormatDescriptor kMptFormat = TiffDescriptor(true);
}  // namespace kadrix

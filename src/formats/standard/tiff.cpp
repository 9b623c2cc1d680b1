// TIFF (".TIF", one page) and multi-page TIFF (".MPT", one directory per
// page) through libtiff. Written files are baseline TIFF: uncompressed, one
// row per strip, contiguous samples, colour stored as RGB.
#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/durable.h"
#include "core/internal.h"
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
};

uint16_t MaxOfDepth(unsigned depth) { return depth >= 16 ? 0xFFFF : static_cast<uint16_t>((1u << depth) - 1); }

bool StoredFormOf(const _GFILE_INFO& info, StoredForm* form) {
    unsigned b = info.bitsPerPixel;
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
    if (info.colorFormat == 2) {
        bool deep = b > 24;
        unsigned depth = b / 3 > 16 ? 16 : b / 3;
        form->photometric = PHOTOMETRIC_RGB;
        form->bitsPerSample = deep ? 16 : 8;
        form->samples = 3;
        form->maxSample = MaxOfDepth(depth);
        form->colourShift = deep ? 16 - static_cast<int>(depth) : 0;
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
    for (size_t i = 0; i < pixels; ++i, dst += 3, src += 3) {
        uint8_t b = src[0], g = src[1], r = src[2];
        dst[0] = r;
        dst[1] = g;
        dst[2] = b;
    }
}

void SwapOuterSamplesShiftLeft(uint8_t* dst, const uint8_t* src, size_t pixels, int shift) {
    for (size_t i = 0; i < pixels; ++i, dst += 6, src += 6) {
        uint16_t b = Load16(src), g = Load16(src + 2), r = Load16(src + 4);
        Store16(dst, static_cast<uint16_t>(r << shift));
        Store16(dst + 2, static_cast<uint16_t>(g << shift));
        Store16(dst + 4, static_cast<uint16_t>(b << shift));
    }
}

void SwapOuterSamplesShiftRight(uint8_t* p, size_t pixels, int shift) {
    for (size_t i = 0; i < pixels; ++i, p += 6) {
        uint16_t r = Load16(p), g = Load16(p + 2), b = Load16(p + 4);
        Store16(p, static_cast<uint16_t>(b >> shift));
        Store16(p + 2, static_cast<uint16_t>(g >> shift));
        Store16(p + 4, static_cast<uint16_t>(r >> shift));
    }
}

// Right shift that brings deep RGB samples of maximum value m to their depth.
int ColourShiftOfMax(unsigned m) {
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

// Finishes a handle; false when its last directory could not be written.
bool CloseHandle(TIFF*& tif) {
    if (!tif) return true;
    bool ok = TIFFGetMode(tif) == O_RDONLY || TIFFFlush(tif) != 0;
    TIFFClose(tif);
    tif = nullptr;
    return ok;
}

}  // namespace

namespace {

// The stored form of a descriptor this writer accepts: colour formats 0 to 2,
// a frame within the library's size limit.
bool WritableForm(const _GFILE_INFO& info, StoredForm* form) {
    uint32_t frameBytes;
    // Callers size their pixels by the descriptor's frame size; a stored form
    // that needs more (32 bits as 16-bit colour samples) would read past them.
    return StoredFormOf(info, form) && kadrix::CheckedFrameBytes(info.width, info.height, info.bitsPerPixel, &frameBytes) &&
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

KADRIX_API int DoWriteTIFF(TIFF* tif, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* pixels) {
    if (!tif || !info || !pixels) return GFILE_ERR_WRITE;
    StoredForm form;
    if (!WritableForm(*info, &form)) return GFILE_ERR_WRITE;

    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, info->width) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, info->height) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, form.bitsPerSample) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, form.samples) &&
              TIFFSetField(tif, TIFFTAG_MAXSAMPLEVALUE, form.maxSample) &&
              TIFFSetField(tif, TIFFTAG_MINSAMPLEVALUE, 0) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, form.photometric) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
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

    // 8-bit grey and palette rows go to libtiff as they are; colour rows are
    // reordered, and 16-bit rows copied so that the caller's memory is never
    // byte-swapped by libtiff.
    bool direct = form.samples == 1 && form.bitsPerSample == 8;
    std::unique_ptr<uint8_t[]> scratch;
    if (!direct) {
        scratch.reset(new (std::nothrow) uint8_t[form.rowBytes]);
        if (!scratch) return GFILE_ERR_WRITE;
    }
    for (uint32_t row = 0; row < info->height; ++row) {
        uint8_t* src = pixels + row * form.rowBytes;
        uint8_t* line = src;
        if (form.samples == 3 && form.bitsPerSample == 8) {
            SwapOuterBytes(scratch.get(), src, info->width);
            line = scratch.get();
        } else if (form.samples == 3) {
            SwapOuterSamplesShiftLeft(scratch.get(), src, info->width, form.colourShift);
            line = scratch.get();
        } else if (!direct) {
            memcpy(scratch.get(), src, form.rowBytes);
            line = scratch.get();
        }
        if (TIFFWriteScanline(tif, line, row, 0) < 0) return GFILE_ERR_WRITE;
    }
    return 0;
}

CTifFile::CTifFile(const char* p) : CBaseFile(p), tiff(nullptr), splitFiles(0), pagesPerFile(0), handlePage(-1) {}

CTifFile::~CTifFile() { CloseStream(); }

int CTifFile::OpenStream(int) {
    CloseHandle(tiff);
    handlePage = -1;
    tiff = TIFFOpen(path, "r");
    if (!tiff) return GFILE_ERR_READ;
    handlePage = 0;
    return 0;
}

int CTifFile::CloseStream() {
    CloseHandle(tiff);
    handlePage = -1;
    return 0;
}

int CTifFile::ReadHeader(_GFILE_INFO* info) { return ReadHeaderAndPalette(info, nullptr); }

int CTifFile::ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) {
    if (!info) return GFILE_ERR_HANDLE;
    TIFF* tif = TIFFOpen(path, "r");
    if (!tif) return GFILE_ERR_READ;
    uint32_t width = 0, height = 0;
    uint16_t bitsPerSample = 0, samples = 0, maxSample = 0, photometric = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    // Absent BitsPerSample and SamplesPerPixel mean TIFF's defaults of 1
    // (writers commonly leave SamplesPerPixel out of grey files).
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tif, TIFFTAG_MAXSAMPLEVALUE, &maxSample);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);

    info->size = sizeof(_GFILE_INFO);
    info->compression = 0;
    info->width = width;
    info->height = height;
    info->bitsPerPixel = static_cast<uint32_t>(bitsPerSample) * samples;
    info->colorFormat = photometric == PHOTOMETRIC_RGB ? 2 : photometric == PHOTOMETRIC_PALETTE ? 1 : 0;
    CorrectPixelSize(info, maxSample);

    if (palette) {
        ResetRGBPalette(palette, 256);
        uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (info->colorFormat == 1 && TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) {
            // libtiff keeps 2^BitsPerSample entries per map.
            int count = bitsPerSample >= 8 ? 256 : 1 << bitsPerSample;
            bool wide = Is16ColorMap(count, red, green, blue);
            auto byteOf = [wide](uint16_t v) { return static_cast<uint8_t>(wide ? v / 257 : v & 0xFF); };
            for (int i = 0; i < count; ++i)
                palette[i] = tagRGBQUAD{byteOf(blue[i]), byteOf(green[i]), byteOf(red[i]), 1};
        }
    }
    TIFFClose(tif);
    return 0;
}

int CTifFile::ReadPagesNumber(int* pages) {
    if (!pages) return GFILE_ERR_HANDLE;
    if (type != GFILE_TYPE_MPT) {
        *pages = 1;
        return 0;
    }
    TIFF* tif = TIFFOpen(path, "r");
    if (!tif) return GFILE_ERR_READ;
    // Every page up to the first directory that cannot be read.
    int count = 1;
    while (count < INT32_MAX && TIFFReadDirectory(tif)) ++count;
    TIFFClose(tif);
    *pages = count;
    return 0;
}

int CTifFile::ReadPage(int page, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) {
    if (!tiff || TIFFGetMode(tiff) != O_RDONLY) return GFILE_ERR_READ;
    if (page < 0) return GFILE_ERR_HANDLE;
    if (page != handlePage) {
        // The next directory is read on from the current one: no walk from
        // the start of the file for every page of a sequential read.
        bool next = handlePage >= 0 && page == handlePage + 1;
        int selected = next ? TIFFReadDirectory(tiff) : TIFFSetDirectory(tiff, static_cast<tdir_t>(page));
        handlePage = selected ? page : -1;
        if (!selected) return GFILE_ERR_HANDLE;
    }

    uint32_t width = 0, height = 0, rowsPerStrip = 0;
    uint16_t photometric = 0, bitsPerSample = 0, samples = 0, maxSample = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tiff, TIFFTAG_MAXSAMPLEVALUE, &maxSample);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    uint32_t frameBytes;
    if (!kadrix::CheckedFrameBytes(width, height, static_cast<unsigned>(bitsPerSample) * samples,
                                   &frameBytes) ||
        rowsPerStrip == 0)
        return GFILE_ERR_READ;
    if (rows > 0 && (rowBytes <= 0 || !pixels)) return GFILE_ERR_READ;

    // Each strip is read straight into the caller's rows (libtiff never writes
    // more than it is asked for) and converted there.
    for (int64_t r = 0; r < rows; r += rowsPerStrip) {
        int64_t n = rows - r < rowsPerStrip ? rows - r : rowsPerStrip;
        uint8_t* dst = pixels + r * rowBytes;
        uint32_t strip = TIFFComputeStrip(tiff, static_cast<uint32_t>(r), 0);
        tmsize_t got = TIFFReadEncodedStrip(tiff, strip, dst, static_cast<tmsize_t>(n * rowBytes));
        if (got < 0) return GFILE_ERR_READ;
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

    if (extra) {
        if (type == GFILE_TYPE_MPT)
            ReadExtraDataMulti(page, extra, 1024);
        else if (ReadExtraDataSingle(extra, 1024) != 0)
            ReadExtraDataXML(page, extra, 1024);
    }
    return 0;
}

int CTifFile::WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra,
                        unsigned char* pixels) {
    if (type == GFILE_TYPE_MPT) return WriteMultiple(page, pageCount, info, palette, extra, pixels);
    return WriteSingle(info, palette, extra, pixels);
}

int CTifFile::WriteSingle(_GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra, unsigned char* pixels) {
    StoredForm form;
    if (!info || !pixels || !WritableForm(*info, &form)) return GFILE_ERR_WRITE;  // nothing created
    TIFF* tif = TIFFOpen(path, "w");
    if (!tif) return GFILE_ERR_WRITE;
    int r = DoWriteTIFF(tif, info, palette, pixels);
    if (!CloseHandle(tif) && r == 0) r = GFILE_ERR_WRITE;
    if (r == 0 && extra && info->hasBorderData) return WriteExtraDataSingle(extra, 1024);
    return r;
}

int CTifFile::WriteMultiple(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra,
                            unsigned char* pixels) {
    StoredForm form;
    if (!info || !pixels || !WritableForm(*info, &form)) return GFILE_ERR_WRITE;
    if (page < 0) return GFILE_ERR_HANDLE;
    if (page == 0) {
        if (pageCount < 1) return GFILE_ERR_HANDLE;
        uint32_t frameBytes = 0;
        kadrix::CheckedFrameBytes(info->width, info->height, info->bitsPerPixel, &frameBytes);
        int perPart = kadrix::TiffPagesPerPart(frameBytes, pageCount);
        splitFiles = perPart > 0 ? 1 : 0;
        pagesPerFile = perPart > 0 ? perPart : pageCount;
    } else if (pagesPerFile <= 0) {
        return GFILE_ERR_HANDLE;  // the recording was not started with page 0 on this object
    }

    std::string target = splitFiles ? kadrix::TiffPartName(path, page / pagesPerFile) : std::string(path);
    // Directory of the page within its file. An unsplit recording keeps
    // counting past pageCount rather than truncating its own file.
    int directory = splitFiles ? page % pagesPerFile : page;

    if (directory == 0) {
        CloseStream();
        tiff = TIFFOpen(target.c_str(), "w");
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
            tiff = TIFFOpen(target.c_str(), "r+");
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

    int r = DoWriteTIFF(tiff, info, palette, pixels);
    bool lastOfFile = page >= pageCount - 1 || (splitFiles && (page + 1) % pagesPerFile == 0);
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
    if (r == 0 && extra && info->hasBorderData) return WriteExtraDataMulti(page, pageCount, extra, 1024);
    return r;
}

// TIFF pages of 1280 x 1024 against bare libtiff calls doing the same work:
// the same tags, one row per strip, colour rows reordered to RGB.
#include <tiffio.h>

#include <cstring>
#include <vector>

#include "Kadrix.h"
#include "benchutil.h"

namespace {

benchutil::ScratchDir g_dir;
const unsigned kWidth = 1280, kHeight = 1024;

struct Form {
    unsigned bits, colorFormat;
    uint16_t bitsPerSample, samples, photometric, maxSample;
    size_t rowBytes;
};

Form FormOf(int which) {
    switch (which) {
    case 0:
        return {8, 0, 8, 1, PHOTOMETRIC_MINISBLACK, 255, kWidth};
    case 1:
        return {24, 2, 8, 3, PHOTOMETRIC_RGB, 255, kWidth * 3};
    default:
        return {16, 0, 16, 1, PHOTOMETRIC_MINISBLACK, 65535, kWidth * 2};
    }
}

std::vector<unsigned char> Frame(const Form& f) {
    std::vector<unsigned char> v(f.rowBytes * kHeight);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>(i * 7 + (i >> 11));
    return v;
}

void SetTags(TIFF* t, const Form& f) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, f.bitsPerSample);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, f.samples);
    TIFFSetField(t, TIFFTAG_MAXSAMPLEVALUE, f.maxSample);
    TIFFSetField(t, TIFFTAG_MINSAMPLEVALUE, 0);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, f.photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
}

void BareWriteRows(TIFF* t, const Form& f, std::vector<unsigned char>& frame, std::vector<unsigned char>& row) {
    for (unsigned r = 0; r < kHeight; ++r) {
        unsigned char* src = frame.data() + r * f.rowBytes;
        if (f.samples == 3) {
            for (unsigned x = 0; x < kWidth; ++x) {
                row[3 * x] = src[3 * x + 2];
                row[3 * x + 1] = src[3 * x + 1];
                row[3 * x + 2] = src[3 * x];
            }
            src = row.data();
        }
        TIFFWriteScanline(t, src, r, 0);
    }
}

void BareReadRows(TIFF* t, const Form& f, std::vector<unsigned char>& out) {
    for (unsigned r = 0; r < kHeight; ++r) {
        unsigned char* dst = out.data() + r * f.rowBytes;
        TIFFReadEncodedStrip(t, TIFFComputeStrip(t, r, 0), dst, static_cast<tmsize_t>(f.rowBytes));
        if (f.samples == 3)
            for (unsigned x = 0; x < kWidth; ++x) std::swap(dst[3 * x], dst[3 * x + 2]);
    }
}

void BM_TiffWritePage(benchmark::State& state) {
    Form f = FormOf(static_cast<int>(state.range(0)));
    std::vector<unsigned char> frame = Frame(f), row(f.rowBytes);
    _GFILE_INFO info{48, kWidth, kHeight, f.bits, f.colorFormat, 0, 0, 0, 0, 0, 0, 0};
    std::string ours = g_dir / "ours.tif", base = g_dir / "base.tif";
    benchutil::Paired(
        state,
        [&] {
            CBaseFile* h = nullptr;
            OpenGFile(ours.c_str(), &h);
            WriteGFilePage(h, 0, 1, &info, nullptr, nullptr, frame.data());
            CloseGFile(h);
        },
        [&] {
            TIFF* t = TIFFOpen(base.c_str(), "w");
            SetTags(t, f);
            BareWriteRows(t, f, frame, row);
            TIFFClose(t);
        });
}

void BM_TiffReadPage(benchmark::State& state) {
    Form f = FormOf(static_cast<int>(state.range(0)));
    std::vector<unsigned char> frame = Frame(f), out(frame.size());
    _GFILE_INFO info{48, kWidth, kHeight, f.bits, f.colorFormat, 0, 0, 0, 0, 0, 0, 0};
    std::string path = g_dir / "read.tif";
    CBaseFile* w = nullptr;
    OpenGFile(path.c_str(), &w);
    WriteGFilePage(w, 0, 1, &info, nullptr, nullptr, frame.data());
    CloseGFile(w);
    benchutil::Paired(
        state, [&] { ReadGFile(path.c_str(), 0, static_cast<int>(f.rowBytes), kHeight, out.data(), nullptr); },
        [&] {
            TIFF* t = TIFFOpen(path.c_str(), "r");
            BareReadRows(t, f, out);
            TIFFClose(t);
        });
}

// A 16-page recording written page by page, and read back page by page.
const int kPages = 16;

void BM_MptWriteRecording(benchmark::State& state) {
    Form f = FormOf(0);
    std::vector<unsigned char> frame = Frame(f), row(f.rowBytes);
    _GFILE_INFO info{48, kWidth, kHeight, f.bits, f.colorFormat, 0, 0, 0, 0, 0, 0, 0};
    std::string ours = g_dir / "ours.mpt", base = g_dir / "base.mpt";
    benchutil::Paired(
        state,
        [&] {
            CBaseFile* h = nullptr;
            OpenGFile(ours.c_str(), &h);
            for (int p = 0; p < kPages; ++p) WriteGFilePage(h, p, kPages, &info, nullptr, nullptr, frame.data());
            CloseGFile(h);
        },
        [&] {
            TIFF* t = TIFFOpen(base.c_str(), "w");
            for (int p = 0; p < kPages; ++p) {
                SetTags(t, f);
                BareWriteRows(t, f, frame, row);
                TIFFWriteDirectory(t);
            }
            TIFFClose(t);
        });
}

void BM_MptReadRecording(benchmark::State& state) {
    Form f = FormOf(0);
    std::vector<unsigned char> frame = Frame(f), out(frame.size());
    _GFILE_INFO info{48, kWidth, kHeight, f.bits, f.colorFormat, 0, 0, 0, 0, 0, 0, 0};
    std::string path = g_dir / "read.mpt";
    CBaseFile* w = nullptr;
    OpenGFile(path.c_str(), &w);
    for (int p = 0; p < kPages; ++p) WriteGFilePage(w, p, kPages, &info, nullptr, nullptr, frame.data());
    CloseGFile(w);
    benchutil::Paired(
        state,
        [&] {
            CBaseFile* h = nullptr;
            OpenGFileStream(path.c_str(), 0, &h);
            for (int p = 0; p < kPages; ++p) ReadGFilePage(h, p, kWidth, kHeight, out.data(), nullptr);
            CloseGFile(h);
        },
        [&] {
            TIFF* t = TIFFOpen(path.c_str(), "r");
            for (int p = 0; p < kPages; ++p) {
                if (p > 0) TIFFReadDirectory(t);
                BareReadRows(t, f, out);
            }
            TIFFClose(t);
        });
}

// The standard convention's stack (one strip per uncompressed page) against
// libtiff writing each page as one strip with the same tags, 100 pages of
// 1280 x 1024 to a file on ext4 (/tmp), not the page cache of /dev/shm alone.
benchutil::ScratchDir g_disk("/tmp");
const int kStackPages = 100;

void BM_TiffStackWriteStandard(benchmark::State& state) {
    Form f = FormOf(static_cast<int>(state.range(0)));
    std::vector<unsigned char> frame = Frame(f), stored(frame);
    if (f.samples == 3)
        for (size_t i = 0; i + 2 < stored.size(); i += 3) std::swap(stored[i], stored[i + 2]);
    _GFILE_INFO info{48, kWidth, kHeight, f.bits, f.colorFormat, 0, 0, 0, 0, 0, 0, 0};
    std::string ours = g_disk / "ours.mpt", base = g_disk / "base.tif";
    SetGFileConvention(GFILE_CONVENTION_STANDARD);
    benchutil::Paired(
        state,
        [&] {
            CBaseFile* h = nullptr;
            OpenGFile(ours.c_str(), &h);
            for (int p = 0; p < kStackPages; ++p) WriteGFilePage(h, p, kStackPages, &info, nullptr, nullptr, frame.data());
            CloseGFile(h);
        },
        [&] {
            // The baseline has its colour rows in file order already: no reordering.
            TIFF* t = TIFFOpen(base.c_str(), "w");
            for (int p = 0; p < kStackPages; ++p) {
                SetTags(t, f);
                TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kHeight);
                TIFFWriteEncodedStrip(t, 0, stored.data(), static_cast<tmsize_t>(stored.size()));
                TIFFWriteDirectory(t);
            }
            TIFFClose(t);
        });
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
}

}  // namespace

BENCHMARK(BM_TiffStackWriteStandard)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// 0: 8-bit grey, 1: 24-bit colour, 2: 16-bit grey.
BENCHMARK(BM_TiffWritePage)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_TiffReadPage)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_MptWriteRecording);
BENCHMARK(BM_MptReadRecording);
BENCHMARK_MAIN();

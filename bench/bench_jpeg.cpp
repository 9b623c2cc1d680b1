// JPEG pages of 1280 x 1024 against bare libjpeg-turbo calls doing the same
// work: stdio source and destination, default parameters, quality 100,
// colour taken from and delivered as blue, green, red rows.
#include <cstdio>
#include <vector>

#include <jpeglib.h>

#include "Kadrix.h"
#include "benchutil.h"

namespace {

// Compares JPEG page writing and reading through the library with direct libjpeg calls on the same
// generated picture, in grey and in colour. Frame supplies the pixels, and BareWrite and BareRead
// are the baselines. BareWrite also produces the input of the read benchmark, so both decoders
// work on an identical file. Opening and closing files is timed on both sides.
benchutil::ScratchDir g_dir;
const unsigned kWidth = 1280, kHeight = 1024;

// A camera-like picture: smooth shading with some texture.
std::vector<unsigned char> Frame(unsigned channels) {
    std::vector<unsigned char> v(static_cast<size_t>(kWidth) * kHeight * channels);
    // Shading changes slowly, the channels are 40 apart and (x * y) & 15 adds texture of 0 to 15.
    // For x = 100, y = 40, c = 1 the sum is 20 + 10 + 40 + 0 = 70; the mask wraps sums above 255.
    for (unsigned y = 0; y < kHeight; ++y)
        for (unsigned x = 0; x < kWidth; ++x)
            for (unsigned c = 0; c < channels; ++c)
                v[(static_cast<size_t>(y) * kWidth + x) * channels + c] =
                    static_cast<unsigned char>((x / 5 + y / 4 + c * 40 + ((x * y) & 15)) & 255);
    return v;
}

void BareWrite(const std::string& path, const std::vector<unsigned char>& frame, unsigned channels) {
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    // The error manager must be in place before the create call, which may already report an error
    // through it. The standard one ends the process on a fatal error.
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    FILE* f = fopen(path.c_str(), "wb");
    jpeg_stdio_dest(&c, f);
    c.image_width = kWidth;
    c.image_height = kHeight;
    c.input_components = static_cast<int>(channels);
    // Has to be set before jpeg_set_defaults, which derives the colour space of the file from it.
    // JCS_EXT_BGR is a libjpeg-turbo extension that saves swapping the channels by hand.
    c.in_color_space = channels == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    // Comes after jpeg_set_defaults, which would otherwise put its own quality back.
    jpeg_set_quality(&c, 100, TRUE);
    jpeg_start_compress(&c, TRUE);
    for (unsigned r = 0; r < kHeight; ++r) {
        JSAMPROW row = const_cast<unsigned char*>(frame.data()) + static_cast<size_t>(r) * kWidth * channels;
        jpeg_write_scanlines(&c, &row, 1);
    }
    // Writes out what is still buffered, so it must come before fclose.
    jpeg_finish_compress(&c);
    fclose(f);
    jpeg_destroy_compress(&c);
}

void BareRead(const std::string& path, std::vector<unsigned char>& out, unsigned channels) {
    jpeg_decompress_struct d;
    jpeg_error_mgr e;
    d.err = jpeg_std_error(&e);
    jpeg_create_decompress(&d);
    FILE* f = fopen(path.c_str(), "rb");
    jpeg_stdio_src(&d, f);
    jpeg_read_header(&d, TRUE);
    // jpeg_read_header chooses a default output space, so the override belongs after it and before
    // jpeg_start_decompress, which fixes the conversion.
    if (channels == 3) d.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&d);
    for (unsigned r = 0; r < kHeight; ++r) {
        JSAMPROW row = out.data() + static_cast<size_t>(r) * kWidth * channels;
        jpeg_read_scanlines(&d, &row, 1);
    }
    fclose(f);
    jpeg_destroy_decompress(&d);
}

void BM_JpegWritePage(benchmark::State& state) {
    unsigned channels = static_cast<unsigned>(state.range(0));
    std::vector<unsigned char> frame = Frame(channels);
    // Filled by position, so the values depend on the field order of the struct. One channel gives
    // 8 bits with colour format 0, three give 24 bits with format 2.
    _GFILE_INFO info{48, kWidth, kHeight, channels * 8, channels == 3 ? 2u : 0u, 0, 0, 0, 0, 0, 0, 0};
    std::string ours = g_dir / "ours.jpg", base = g_dir / "base.jpg";
    benchutil::Paired(
        state,
        [&] {
            CBaseFile* h = nullptr;
            OpenGFile(ours.c_str(), &h);
            WriteGFilePage(h, 0, 1, &info, nullptr, nullptr, frame.data());
            CloseGFile(h);
        },
        [&] { BareWrite(base, frame, channels); });
}

void BM_JpegReadPage(benchmark::State& state) {
    unsigned channels = static_cast<unsigned>(state.range(0));
    std::vector<unsigned char> frame = Frame(channels), out(frame.size());
    std::string path = g_dir / "read.jpg";
    BareWrite(path, frame, channels);
    benchutil::Paired(
        state,
        [&] { ReadGFile(path.c_str(), 0, static_cast<int>(kWidth * channels), kHeight, out.data(), nullptr); },
        [&] { BareRead(path, out, channels); });
}

}  // namespace

// Argument: bytes per pixel (1: 8-bit grey, 3: 24-bit colour).
BENCHMARK(BM_JpegWritePage)->Arg(1)->Arg(3);
BENCHMARK(BM_JpegReadPage)->Arg(1)->Arg(3);
BENCHMARK_MAIN();

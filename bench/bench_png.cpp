// PNG page write and read of a 1280 x 1024 frame against bare libpng calls
// doing the same work (same form, default compression, the same channel
// order conversion through png_set_bgr).
#include <png.h>

#include <string>
#include <vector>

#include "Kadrix.h"
#include "benchutil.h"

namespace {

benchutil::ScratchDir g_dir;
const unsigned kWidth = 1280, kHeight = 1024;

struct Form {
    unsigned bits, colorFormat, bytesPerPixel;
    int depth, colourType;
};

Form FormOf(int bits) {
    if (bits == 24) return {24, 2, 3, 8, PNG_COLOR_TYPE_RGB};
    if (bits == 16) return {16, 0, 2, 16, PNG_COLOR_TYPE_GRAY};
    return {8, 0, 1, 8, PNG_COLOR_TYPE_GRAY};
}

// A camera-like frame: smooth shading with some noise, so deflate has work.
std::vector<unsigned char> Frame(const Form& f) {
    std::vector<unsigned char> v(size_t(kWidth) * kHeight * f.bytesPerPixel);
    uint32_t x = 12345;
    for (size_t i = 0; i < v.size(); ++i) {
        x = x * 1103515245u + 12345u;
        size_t pixel = i / f.bytesPerPixel;
        v[i] = static_cast<unsigned char>((pixel % kWidth) / 8 + (pixel / kWidth) / 8 + ((x >> 16) & 7));
    }
    return v;
}

void BareWrite(const std::string& path, const Form& f, const std::vector<unsigned char>& pixels) {
    FILE* fp = fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(fp);
        return;
    }
    png_init_io(png, fp);
    png_set_IHDR(png, info, kWidth, kHeight, f.depth, f.colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color_8 sbit{};
    sbit.gray = static_cast<png_byte>(f.bits);
    sbit.red = sbit.green = sbit.blue = static_cast<png_byte>(f.bits / 3);
    png_set_sBIT(png, info, &sbit);
    png_write_info(png, info);
    if (f.colourType == PNG_COLOR_TYPE_RGB) png_set_bgr(png);
    const size_t row = size_t(kWidth) * f.bytesPerPixel;
    for (unsigned y = 0; y < kHeight; ++y) png_write_row(png, pixels.data() + y * row);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    fclose(fp);
}

void BareRead(const std::string& path, const Form& f, std::vector<unsigned char>* out) {
    FILE* fp = fopen(path.c_str(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(fp);
        return;
    }
    png_init_io(png, fp);
    png_read_info(png, info);
    if (f.colourType == PNG_COLOR_TYPE_RGB) png_set_bgr(png);
    const size_t row = size_t(kWidth) * f.bytesPerPixel;
    for (unsigned y = 0; y < kHeight; ++y) png_read_row(png, out->data() + y * row, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(fp);
}

_GFILE_INFO Info(const Form& f) {
    _GFILE_INFO info{};
    info.size = sizeof info;
    info.width = kWidth;
    info.height = kHeight;
    info.bitsPerPixel = f.bits;
    info.colorFormat = f.colorFormat;
    return info;
}

// Second argument: the convention (0 legacy, 1 standard: 16-bit samples
// big-endian, grey 8-bit pages as colour type 0).
void BM_PngWrite(benchmark::State& state) {
    SetGFileConvention(static_cast<int>(state.range(1)));
    Form f = FormOf(static_cast<int>(state.range(0)));
    auto pixels = Frame(f);
    _GFILE_INFO info = Info(f);
    std::string ours = g_dir / "ours.png", base = g_dir / "base.png";
    CBaseFile* h = nullptr;
    OpenGFile(ours.c_str(), &h);
    benchutil::Paired(
        state, [&] { WriteGFilePage(h, 0, 1, &info, nullptr, nullptr, pixels.data()); },
        [&] { BareWrite(base, f, pixels); });
    CloseGFile(h);
}

void BM_PngRead(benchmark::State& state) {
    SetGFileConvention(static_cast<int>(state.range(1)));
    Form f = FormOf(static_cast<int>(state.range(0)));
    auto pixels = Frame(f);
    _GFILE_INFO info = Info(f);
    std::string path = g_dir / "read.png";
    CBaseFile* h = nullptr;
    OpenGFile(path.c_str(), &h);
    WriteGFilePage(h, 0, 1, &info, nullptr, nullptr, pixels.data());
    std::vector<unsigned char> out(pixels.size());
    const int rowBytes = static_cast<int>(kWidth * f.bytesPerPixel);
    benchutil::Paired(
        state, [&] { ReadGFilePage(h, 0, rowBytes, kHeight, out.data(), nullptr); },
        [&] { BareRead(path, f, &out); });
    CloseGFile(h);
}

}  // namespace

BENCHMARK(BM_PngWrite)->ArgNames({"bits", "standard"})->ArgsProduct({{8, 24, 16}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngRead)->ArgNames({"bits", "standard"})->ArgsProduct({{8, 24, 16}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

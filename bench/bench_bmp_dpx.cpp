// BMP and DPX page write and read of a 1280 x 1024 frame against bare stdio
// moving the same bytes (header and frame) in one call.
#include <cstring>
#include <string>
#include <vector>

#include "Kadrix.h"
#include "benchutil.h"

namespace {

benchutil::ScratchDir g_dir;
const unsigned kWidth = 1280, kHeight = 1024;

struct Format {
    const char* extension;
    unsigned headerBytes;  // with the palette
};

// BMP: 8-bit grey (with its palette) and 24-bit colour. DPX: 8-bit grey,
// 24-bit colour, 12-bit grey in 16-bit words and 10-bit colour (three
// samples to a word on disk).
Format FormatOf(const benchmark::State& state) {
    const bool dpx = state.range(0) == 1;
    const unsigned bits = static_cast<unsigned>(state.range(1));
    if (dpx) return {"dpx", 2048};
    return {"bmp", bits == 24 ? 54u : 1078u};
}

_GFILE_INFO Info(unsigned bits) {
    _GFILE_INFO info{};
    info.size = sizeof info;
    info.width = kWidth;
    info.height = kHeight;
    info.bitsPerPixel = bits;
    info.colorFormat = bits >= 24 ? 2 : bits == 8 ? 1 : 0;
    return info;
}

size_t RowBytes(unsigned bits) { return size_t(kWidth) * (bits == 48 || bits == 30 ? 6 : bits == 24 ? 3 : bits == 8 ? 1 : 2); }

void BM_PageWrite(benchmark::State& state) {
    SetGFileConvention(static_cast<int>(state.range(2)));
    Format format = FormatOf(state);
    unsigned bits = static_cast<unsigned>(state.range(1));
    _GFILE_INFO info = Info(bits);
    std::vector<unsigned char> bytes(format.headerBytes + RowBytes(bits) * kHeight, 0x5a);
    std::string ours = g_dir / (std::string("ours.") + format.extension), base = g_dir / "base.raw";
    CBaseFile* h = nullptr;
    OpenGFile(ours.c_str(), &h);
    benchutil::Paired(
        state, [&] { WriteGFilePage(h, 0, 1, &info, nullptr, nullptr, bytes.data()); },
        [&] {
            FILE* f = fopen(base.c_str(), "wb");
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        });
    CloseGFile(h);
}

void BM_PageRead(benchmark::State& state) {
    SetGFileConvention(static_cast<int>(state.range(2)));
    Format format = FormatOf(state);
    unsigned bits = static_cast<unsigned>(state.range(1));
    _GFILE_INFO info = Info(bits);
    std::vector<unsigned char> bytes(format.headerBytes + RowBytes(bits) * kHeight, 0x5a), out(bytes.size());
    std::string ours = g_dir / (std::string("read.") + format.extension);
    CBaseFile* h = nullptr;
    OpenGFile(ours.c_str(), &h);
    WriteGFilePage(h, 0, 1, &info, nullptr, nullptr, bytes.data());
    const int rowBytes = static_cast<int>(RowBytes(bits));
    benchutil::Paired(
        state, [&] { ReadGFilePage(h, 0, rowBytes, kHeight, out.data(), nullptr); },
        [&] {
            FILE* f = fopen(ours.c_str(), "rb");
            fread(out.data(), 1, bytes.size(), f);
            fclose(f);
        });
    CloseGFile(h);
}

// Bottom-up bitmap rows reach the caller top-down: the same work done with
// bare stdio is one fread of the file and a copy of each row into place.
void BM_BmpReadAgainstFreadAndFlip(benchmark::State& state) {
    unsigned bits = static_cast<unsigned>(state.range(0));
    _GFILE_INFO info = Info(bits);
    const size_t header = bits == 24 ? 54 : 1078, row = RowBytes(bits);
    std::vector<unsigned char> bytes(header + row * kHeight, 0x5a), out(bytes.size()), file(bytes.size());
    std::string ours = g_dir / "flip.bmp";
    CBaseFile* h = nullptr;
    OpenGFile(ours.c_str(), &h);
    WriteGFilePage(h, 0, 1, &info, nullptr, nullptr, bytes.data());
    benchutil::Paired(
        state, [&] { ReadGFilePage(h, 0, static_cast<int>(row), kHeight, out.data(), nullptr); },
        [&] {
            FILE* f = fopen(ours.c_str(), "rb");
            fread(file.data(), 1, file.size(), f);
            fclose(f);
            for (unsigned y = 0; y < kHeight; ++y)
                memcpy(out.data() + y * row, file.data() + header + (kHeight - 1 - y) * row, row);
        });
    CloseGFile(h);
}

// 32-bit pixels through bit fields of 10, 10, 10 and 2 bits (scaled to
// 8-bit blue, green, red and alpha planes) against bare stdio reading the
// file in one call.
void BM_BmpBitFieldsRead(benchmark::State& state) {
    const size_t pixels = size_t(kWidth) * kHeight;
    std::vector<unsigned char> file(14 + 124, 0), out(pixels * 4);
    const uint32_t masks[4] = {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000};
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    file[0] = 'B';
    file[1] = 'M';
    put32(2, static_cast<uint32_t>(file.size() + 4 * pixels));
    put32(10, static_cast<uint32_t>(file.size()));
    put32(14, 124);
    put32(18, kWidth);
    put32(22, kHeight);
    file[26] = 1;
    file[28] = 32;
    file[30] = 3;
    for (int i = 0; i < 4; ++i) put32(54 + 4 * i, masks[i]);
    for (size_t i = 0; i < pixels; ++i) {
        const uint32_t v = static_cast<uint32_t>(i * 2654435761u);
        for (int b = 0; b < 4; ++b) file.push_back(static_cast<unsigned char>(v >> (8 * b)));
    }
    std::string ours = g_dir / "fields.bmp";
    FILE* f = fopen(ours.c_str(), "wb");
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);
    CBaseFile* h = nullptr;
    OpenGFile(ours.c_str(), &h);
    benchutil::Paired(
        state, [&] { ReadGFilePage(h, 0, static_cast<int>(kWidth * 4), kHeight, out.data(), nullptr); },
        [&] {
            FILE* in = fopen(ours.c_str(), "rb");
            fread(file.data(), 1, file.size(), in);
            fclose(in);
        });
    CloseGFile(h);
}

// A 10-bit colour page read in the standard convention (big-endian words,
// red, green, blue) against the same page read in the legacy one (host
// words, blue, green, red): the same unpacking, one with the byte swap.
void BM_Dpx10StandardAgainstLegacy(benchmark::State& state) {
    _GFILE_INFO info = Info(30);
    std::vector<unsigned char> bytes(RowBytes(30) * kHeight), out(bytes.size());
    for (size_t i = 0; i < bytes.size(); i += 2) bytes[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
    std::string standard = g_dir / "standard10.dpx", legacy = g_dir / "legacy10.dpx";
    CBaseFile* s = nullptr;
    CBaseFile* l = nullptr;
    OpenGFile(standard.c_str(), &s);
    OpenGFile(legacy.c_str(), &l);
    SetGFileConvention(GFILE_CONVENTION_STANDARD);
    WriteGFilePage(s, 0, 1, &info, nullptr, nullptr, bytes.data());
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
    WriteGFilePage(l, 0, 1, &info, nullptr, nullptr, bytes.data());
    const int rowBytes = static_cast<int>(RowBytes(30));
    benchutil::Paired(
        state,
        [&] {
            SetGFileConvention(GFILE_CONVENTION_STANDARD);
            ReadGFilePage(s, 0, rowBytes, kHeight, out.data(), nullptr);
        },
        [&] {
            SetGFileConvention(GFILE_CONVENTION_LEGACY);
            ReadGFilePage(l, 0, rowBytes, kHeight, out.data(), nullptr);
        });
    CloseGFile(s);
    CloseGFile(l);
}

// Arguments: format (0 BMP, 1 DPX), bits per pixel, convention (0 legacy,
// 1 standard: DPX colour in red, green, blue order, 16-bit DPX).
void Cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"dpx", "bits", "standard"})->Args({0, 8, 0})->Args({0, 24, 0})->Args({1, 8, 0})->Args({1, 24, 0});
    b->Args({1, 12, 0})->Args({1, 8, 1})->Args({1, 24, 1})->Args({1, 12, 1})->Args({1, 48, 1});
    b->Args({1, 30, 0})->Args({1, 30, 1});
    b->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_PageWrite)->Apply(Cases);
BENCHMARK(BM_PageRead)->Apply(Cases);
BENCHMARK(BM_BmpReadAgainstFreadAndFlip)->ArgName("bits")->Arg(8)->Arg(24)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BmpBitFieldsRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dpx10StandardAgainstLegacy)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

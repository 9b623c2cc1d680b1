// BMP page write and read of a 1280 x 1024 frame against bare stdio moving
// the same bytes (header and frame) in one call.
#include <string>
#include <vector>

#include "Kadrix.h"
#include "benchutil.h"

namespace {

// Times a BMP page write and a page read through the library against stdio calls moving the bytes
// of a whole file, at 8 and 24 bits. The library handle is opened before the timed pair and closed
// after it, while the stdio side opens and closes its file on each call. The read benchmark first
// writes its page through the library, and both sides then read that same file.
benchutil::ScratchDir g_dir;
const unsigned kWidth = 1280, kHeight = 1024;

_GFILE_INFO Info(unsigned bits) {
    _GFILE_INFO info{};
    info.size = sizeof info;
    info.width = kWidth;
    info.height = kHeight;
    info.bitsPerPixel = bits;
    info.colorFormat = bits == 24 ? 2 : 1;
    return info;
}

// The header takes 54 bytes at 24 bits and 1078 at 8 bits, where the palette adds 1024. Rows of
// 1280 or 3840 bytes are multiples of 4, so there is no row padding to count: 8 bits gives 1078 +
// 1,310,720 = 1,311,798.
size_t FileBytes(unsigned bits) { return (bits == 24 ? 54 : 1078) + size_t(kWidth) * kHeight * (bits / 8); }

void BM_BmpWrite(benchmark::State& state) {
    unsigned bits = static_cast<unsigned>(state.range(0));
    _GFILE_INFO info = Info(bits);
    std::vector<unsigned char> frame(FileBytes(bits), 0x5a);
    std::string ours = g_dir / "ours.bmp", base = g_dir / "base.raw";
    CBaseFile* h = nullptr;
    OpenGFile(ours.c_str(), &h);
    benchutil::Paired(
        state, [&] { WriteGFilePage(h, 0, 1, &info, nullptr, nullptr, frame.data()); },
        [&] {
            FILE* f = fopen(base.c_str(), "wb");
            fwrite(frame.data(), 1, frame.size(), f);
            fclose(f);
        });
    CloseGFile(h);
}

void BM_BmpRead(benchmark::State& state) {
    unsigned bits = static_cast<unsigned>(state.range(0));
    _GFILE_INFO info = Info(bits);
    std::vector<unsigned char> frame(FileBytes(bits), 0x5a), out(frame.size());
    std::string ours = g_dir / "read.bmp";
    CBaseFile* h = nullptr;
    OpenGFile(ours.c_str(), &h);
    WriteGFilePage(h, 0, 1, &info, nullptr, nullptr, frame.data());
    const int rowBytes = static_cast<int>(kWidth * (bits / 8));
    benchutil::Paired(
        state, [&] { ReadGFilePage(h, 0, rowBytes, kHeight, out.data(), nullptr); },
        [&] {
            FILE* f = fopen(ours.c_str(), "rb");
            fread(out.data(), 1, frame.size(), f);
            fclose(f);
        });
    CloseGFile(h);
}

}  // namespace

BENCHMARK(BM_BmpWrite)->Arg(8)->Arg(24)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BmpRead)->Arg(8)->Arg(24)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

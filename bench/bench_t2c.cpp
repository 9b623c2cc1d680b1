// T2C recordings against bare stdio moving the same bytes.
//
// A T2C frame is 8 bits per pixel; the "16-bit" cases move the bytes of a
// 1280 x 1024 16-bit frame as a 2560 x 1024 recording, so that both volumes
// are measured.
#include <cstring>
#include <vector>

#include "Kadrix.h"
#include "benchutil.h"

namespace {

benchutil::ScratchDir g_dir;
constexpr int kFrames = 16;
constexpr unsigned kHeight = 1024;

unsigned WidthBytes(benchmark::State& state) { return 1280u * static_cast<unsigned>(state.range(0)) / 8u; }

// One frame-plus-record block per page, the record in camera order.
std::vector<unsigned char> Block(unsigned width) {
    std::vector<unsigned char> b(static_cast<size_t>(width) * kHeight + sizeof(BORDER_DATA), 0x5a);
    BORDER_DATA r;
    SetDefaultBorder(&r, 0);
    r.imageWidth = static_cast<uint16_t>(width);
    r.imageHeight = kHeight;
    ChangeBorderEndianess(&r);
    memcpy(b.data() + static_cast<size_t>(width) * kHeight, &r, sizeof r);
    return b;
}

void WriteRecording(const std::string& path, unsigned width, std::vector<unsigned char>& block) {
    CBaseFile* h = nullptr;
    OpenGFile(path.c_str(), &h);
    _GFILE_INFO info = benchutil::GreyInfo(width, kHeight);
    for (int k = 0; k < kFrames; ++k) WriteGFilePage(h, k, kFrames, &info, nullptr, nullptr, block.data());
    CloseGFile(h);
}

void BM_T2cWrite(benchmark::State& state) {
    unsigned width = WidthBytes(state);
    auto block = Block(width);
    std::string ours = g_dir / "ours.t2c", base = g_dir / "base.raw";
    benchutil::Paired(
        state, [&] { WriteRecording(ours, width, block); },
        [&] {
            FILE* f = fopen(base.c_str(), "wb");
            for (int k = 0; k < kFrames; ++k) fwrite(block.data(), 1, block.size(), f);
            fclose(f);
        });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrames * block.size());
}

// Reads every page of the recording, through a stream kept open.
void BM_T2cRead(benchmark::State& state) {
    unsigned width = WidthBytes(state);
    auto block = Block(width);
    std::string path = g_dir / "read.t2c";
    WriteRecording(path, width, block);
    size_t frameBytes = static_cast<size_t>(width) * kHeight;
    std::vector<unsigned char> pixels(frameBytes), record(1024);
    benchutil::Paired(
        state,
        [&] {
            CBaseFile* h = nullptr;
            OpenGFileStream(path.c_str(), 0, &h);
            for (int k = 0; k < kFrames; ++k)
                ReadGFilePage(h, k, static_cast<int>(width), kHeight, pixels.data(), record.data());
            CloseGFile(h);
        },
        [&] {
            FILE* f = fopen(path.c_str(), "rb");
            for (int k = 0; k < kFrames; ++k) {
                fseeko(f, static_cast<off_t>(k) * static_cast<off_t>(frameBytes + 1024), SEEK_SET);
                fread(pixels.data(), 1, frameBytes, f);
                fread(record.data(), 1, 1024, f);
            }
            fclose(f);
        });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrames * block.size());
}

BENCHMARK(BM_T2cWrite)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_T2cRead)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

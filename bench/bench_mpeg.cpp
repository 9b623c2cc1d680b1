// MPEG recordings: the encoder against ffmpeg's MPEG-1 encoder doing the same
// intra-only job on one thread (same frames, bit rate and frame rate, its
// time including its start and reading the raw frames), and a whole MPG
// recording through the file interface beside the same recording as MRF.
#include <cmath>
#include <cstring>
#include <vector>

#include "Kadrix.h"
#include "benchutil.h"

namespace {

benchutil::ScratchDir g_dir;
constexpr int kPages = 100;
constexpr int kWidth = 1280, kHeight = 1024;
constexpr float kRate = 25.0f;

// Camera-like content: gradients, texture and a little noise, panning by
// four columns per page.
std::vector<unsigned char> Frames(int channels) {
    const int wide = kWidth + 4 * kPages;
    std::vector<unsigned char> scene(static_cast<size_t>(wide) * kHeight * channels);
    uint32_t x = 1;
    for (int r = 0; r < kHeight; ++r)
        for (int c = 0; c < wide; ++c)
            for (int k = 0; k < channels; ++k) {
                x = x * 1664525u + 1013904223u;
                double v = 128 + 60 * std::sin(c / (23.0 + 5 * k)) * std::cos(r / 31.0) +
                           25 * std::sin(c * r / 5000.0) + static_cast<int>((x >> 24) % 7) - 3;
                scene[(static_cast<size_t>(r) * wide + c) * channels + k] =
                    static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
    const size_t row = static_cast<size_t>(kWidth) * channels, frame = row * kHeight;
    std::vector<unsigned char> all(frame * kPages);
    for (int p = 0; p < kPages; ++p)
        for (int r = 0; r < kHeight; ++r)
            memcpy(&all[p * frame + r * row], &scene[(static_cast<size_t>(r) * wide + 4 * p) * channels], row);
    return all;
}

void BM_MpegEncode(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const size_t frame = static_cast<size_t>(kWidth) * kHeight * channels;
    std::vector<unsigned char> all = Frames(channels);
    std::string raw = g_dir / "frames.raw", ours = g_dir / "ours.mpg", theirs = g_dir / "ffmpeg.mpg";
    FILE* f = fopen(raw.c_str(), "wb");
    fwrite(all.data(), 1, all.size(), f);
    fclose(f);
    // The same frames, bit rate and frame rate; one picture per group, one thread.
    std::string cmd = "ffmpeg -v error -y -threads 1 -f rawvideo -pix_fmt " + std::string(channels == 3 ? "bgr24" : "gray") +
                      " -s " + std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -r 25 -i '" + raw +
                      "' -threads 1 -c:v mpeg1video -g 1 -b:v 104M -f mpeg1video '" + theirs + "'";
    benchutil::Paired(
        state,
        [&] {
            for (int p = 0; p < kPages; ++p)
                mpeg_encode(ours.c_str(), all.data() + p * frame, p, kWidth, kHeight, channels * 8, kRate);
        },
        [&] {
            if (system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
        });
    state.counters["pages_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kPages, benchmark::Counter::kIsRate);
}

// Writes every page of a recording through one handle and reads every page back.
void RoundTrip(const std::string& path, int bitsPerPixel, const std::vector<unsigned char>& all,
               std::vector<unsigned char>& page) {
    const size_t frame = page.size();
    _GFILE_INFO info{};
    info.size = sizeof info;
    info.width = kWidth;
    info.height = kHeight;
    info.bitsPerPixel = static_cast<uint32_t>(bitsPerPixel);
    info.colorFormat = bitsPerPixel > 16 ? 2 : 1;
    info.frameRate = kRate;
    CBaseFile* h = nullptr;
    OpenGFile(path.c_str(), &h);
    for (int p = 0; p < kPages; ++p)
        WriteGFilePage(h, p, kPages, &info, nullptr, nullptr, const_cast<unsigned char*>(all.data() + p * frame));
    CloseGFile(h);
    h = nullptr;
    OpenGFileStream(path.c_str(), 0, &h);
    for (int p = 0; p < kPages; ++p)
        ReadGFilePage(h, p, static_cast<int>(frame / kHeight), kHeight, page.data(), nullptr);
    CloseGFile(h);
}

void BM_MpgRoundTrip(benchmark::State& state) {
    std::vector<unsigned char> all = Frames(1), page(static_cast<size_t>(kWidth) * kHeight);
    std::string mpg = g_dir / "trip.mpg", mrf = g_dir / "trip.mrf";
    // The MRF recording is the baseline: "speed" is the MPG round trip's
    // speed relative to it (below 1: slower).
    benchutil::Paired(
        state, [&] { RoundTrip(mpg, 8, all, page); }, [&] { RoundTrip(mrf, 8, all, page); });
}

BENCHMARK(BM_MpegEncode)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MpgRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

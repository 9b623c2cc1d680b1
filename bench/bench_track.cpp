// Point tracking through `kadrix track`'s own code: one feature followed over
// 1,000 pages of 1280 x 1024 on one core, beside reading the same pages
// alone (the baseline). frames_per_s is what a user waits for; speed below 1
// is the share of the time the tracking itself takes.
#include <cmath>
#include <cstdio>
#include <vector>

#include "Kadrix.h"
#include "benchutil.h"
#include "source.h"
#include "track.h"

namespace {

constexpr int kWidth = 1280, kHeight = 1024, kPages = 1000;

// A soft disc moving a fraction of a pixel per page over a faint texture.
std::string MakeRecording(const std::string& path) {
    _GFILE_INFO info = benchutil::GreyInfo(kWidth, kHeight, 1000.0f);
    CBaseFile* h = nullptr;
    if (OpenGFile(path.c_str(), &h) != 0) abort();
    std::vector<unsigned char> page(static_cast<size_t>(kWidth) * kHeight);
    for (int p = 0; p < kPages; ++p) {
        const double cx = 300 + 0.41 * p, cy = 500 + 40 * std::sin(p / 90.0);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const double r = std::hypot(x - cx, y - cy);
                const double v = 30 + 190 / (1 + std::exp((r - 7) * 1.5)) + 6 * std::sin(x / 3.0) * std::cos(y / 4.0);
                page[static_cast<size_t>(y) * kWidth + x] = static_cast<unsigned char>(v);
            }
        if (WriteGFilePage(h, p, kPages, &info, nullptr, nullptr, page.data()) != 0) abort();
    }
    CloseGFile(h);
    return path;
}

void Track1000Pages(benchmark::State& state) {
    static benchutil::ScratchDir dir("/dev/shm");
    static const std::string rec = MakeRecording(dir / "moving.mrf");
    const std::string csv = dir / "track.csv";
    benchutil::Paired(
        state,
        [&] {
            cli::TrackCommand(rec, 300, 500, 0, kPages - 1, 4.0, cli::TrackSettings(), csv, true);
        },
        [&] {
            cli::Source src(rec);
            std::vector<uint8_t> pixels;
            cli::Record record;
            for (int p = 0; p < kPages; ++p) src.Read(p, &pixels, &record);
            benchmark::DoNotOptimize(pixels.data());
        });
    // Pages tracked per second of the tracking run alone.
    state.counters["frames_per_s"] = kPages * 1e6 / static_cast<double>(state.counters["ours_us"]);
}

}  // namespace

BENCHMARK(Track1000Pages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();

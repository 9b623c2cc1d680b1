// What power-loss durability costs: an MRF recording of 640 x 480 pages with
// records written with SetGFileSyncInterval(N) against the same recording
// with it off (0, the default), on /tmp (a real disk where there is one).
#include <string>
#include <vector>

#include "Kadrix.h"
#include "benchutil.h"

namespace {

benchutil::ScratchDir g_disk("/tmp");
constexpr int kPages = 100;
constexpr unsigned kWidth = 640, kHeight = 480;

void WriteRecording(const std::string& path, int syncEvery, std::vector<unsigned char>& pixels,
                    unsigned char* record) {
    SetGFileSyncInterval(syncEvery);
    _GFILE_INFO info = benchutil::GreyInfo(kWidth, kHeight, 0.0f, true);
    CBaseFile* h = nullptr;
    OpenGFile(path.c_str(), &h);
    for (int p = 0; p < kPages; ++p) WriteGFilePage(h, p, kPages, &info, nullptr, record, pixels.data());
    CloseGFile(h);
    SetGFileSyncInterval(0);
}

// Arg: pages between two syncs.
void BM_MrfSyncEvery(benchmark::State& state) {
    std::vector<unsigned char> pixels(size_t(kWidth) * kHeight, 7);
    BORDER_DATA record;
    SetDefaultBorder(&record, 0);
    unsigned char* rec = reinterpret_cast<unsigned char*>(&record);
    std::string ours = g_disk / "sync.mrf", base = g_disk / "nosync.mrf";
    benchutil::Paired(
        state, [&] { WriteRecording(ours, static_cast<int>(state.range(0)), pixels, rec); },
        [&] { WriteRecording(base, 0, pixels, rec); });
    state.SetItemsProcessed(state.iterations() * kPages);
}

}  // namespace

BENCHMARK(BM_MrfSyncEvery)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();

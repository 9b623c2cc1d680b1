// Stream helpers and side data against bare stdio doing the same work.
#include <cstring>
#include <vector>

#include "Kadrix.h"
#include "benchutil.h"

namespace {

// Measures the library's stream helpers, tag access and per-page side records, each paired with
// stdio calls that do the equivalent file work. Whole-frame tests open, transfer and close on both
// sides within the timing. The tag and side record tests build a CBaseFile on a path beforehand
// and time its methods. The read tests prepare their file first, and both sides then read that one
// file.
benchutil::ScratchDir g_dir;
const size_t kFrame = 1280 * 1024;

void BM_GfwriteFrame(benchmark::State& state) {
    std::vector<unsigned char> frame(kFrame, 0x5a);
    std::string a = g_dir / "ours.raw", b = g_dir / "base.raw";
    benchutil::Paired(
        state,
        [&] {
            FILE* f = Gfopen(a.c_str(), "wb");
            Gfwrite(frame.data(), 1, kFrame, f);
            Gfclose(f);
        },
        [&] {
            FILE* f = fopen(b.c_str(), "wb");
            fwrite(frame.data(), 1, kFrame, f);
            fclose(f);
        });
}

void BM_GfreadFrame(benchmark::State& state) {
    std::vector<unsigned char> frame(kFrame, 0x5a), out(kFrame);
    std::string a = g_dir / "read.raw";
    FILE* w = fopen(a.c_str(), "wb");
    fwrite(frame.data(), 1, kFrame, w);
    fclose(w);
    benchutil::Paired(
        state,
        [&] {
            FILE* f = Gfopen(a.c_str(), "rb");
            Gfread(out.data(), 1, kFrame, f);
            Gfclose(f);
        },
        [&] {
            FILE* f = fopen(a.c_str(), "rb");
            fread(out.data(), 1, kFrame, f);
            fclose(f);
        });
}

// A tag read is one open, a seek to the trailer and a 264-byte read.
void BM_ReadTag(benchmark::State& state) {
    // The tag is written before timing so that the trailer exists; the baseline could not find a
    // value to read without it.
    std::string path = g_dir / "tagged.bmp";
    std::vector<unsigned char> data(100000, 1);
    FILE* w = fopen(path.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), w);
    fclose(w);
    CBaseFile file(path.c_str());
    file.WriteTag(7, 1234);
    int value = 0;
    unsigned char trailer[264];
    benchutil::Paired(
        state, [&] { file.ReadTag(7, &value); },
        [&] {
            FILE* f = fopen(path.c_str(), "rb");
            fseek(f, -264, SEEK_END);
            fread(trailer, 1, 264, f);
            fclose(f);
            // Tag values are 4-byte integers after the first 8 bytes of the trailer, so tag 7 is
            // at 8 + 7 * 4 = 36.
            memcpy(&value, trailer + 8 + 28, 4);
        });
}

void BM_WriteTag(benchmark::State& state) {
    std::string path = g_dir / "wtag.bmp";
    std::vector<unsigned char> data(100000, 1);
    FILE* w = fopen(path.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), w);
    fclose(w);
    CBaseFile file(path.c_str());
    // Creates the trailer before the pair runs. Without it the baseline's seek to 264 bytes before
    // the end would land in the picture data and overwrite it.
    file.WriteTag(0, 1);
    unsigned char trailer[264];
    int i = 0;
    // The value changes with each library call, and the baseline stores the current `i`. Tag 5
    // lies at 8 + 5 * 4 = 28 in the trailer.
    benchutil::Paired(
        state, [&] { file.WriteTag(5, ++i); },
        [&] {
            FILE* f = fopen(path.c_str(), "r+b");
            fseek(f, -264, SEEK_END);
            fread(trailer, 1, 264, f);
            memcpy(trailer + 8 + 20, &i, 4);
            // Returns to the start of the trailer just read. C also requires a positioning call
            // between reading and writing on an update stream.
            fseek(f, -264, SEEK_END);
            fwrite(trailer, 1, 264, f);
            fclose(f);
        });
}

// One sidecar record per page of a 1000-page recording.
void BM_SidecarWrite1000(benchmark::State& state) {
    std::string path = g_dir / "rec.mrf";
    std::string base = g_dir / "base.extra.bin";
    unsigned char record[1024] = "QIB_BD1";
    CBaseFile file(path.c_str());
    benchutil::Paired(
        state,
        [&] {
            // The library gets a separate call with page number and total for each record, while
            // the baseline keeps one stream open for the whole loop.
            for (int p = 0; p < 1000; ++p) file.WriteExtraDataMulti(p, 1000, record, 1024);
        },
        [&] {
            FILE* f = fopen(base.c_str(), "wb");
            for (int p = 0; p < 1000; ++p) fwrite(record, 1, 1024, f);
            fclose(f);
        });
}

void BM_SidecarRead(benchmark::State& state) {
    std::string path = g_dir / "rec.mrf";
    std::string side = path + ".extra.bin";
    unsigned char record[1024] = "QIB_BD1";
    CBaseFile file(path.c_str());
    // Fills all 1000 records first, so page 777 exists for both readers.
    for (int p = 0; p < 1000; ++p) file.WriteExtraDataMulti(p, 1000, record, 1024);
    unsigned char out[1024];
    benchutil::Paired(
        state, [&] { file.ReadExtraBorderData(777, out); },
        [&] {
            FILE* f = fopen(side.c_str(), "rb");
            // Records have a fixed 1024 bytes, so a page number turns directly into an offset: 777
            // * 1024 = 795,648.
            fseek(f, 777 * 1024, SEEK_SET);
            fread(out, 1, 1024, f);
            fclose(f);
        });
}

}  // namespace

BENCHMARK(BM_GfwriteFrame);
BENCHMARK(BM_GfreadFrame);
BENCHMARK(BM_ReadTag);
BENCHMARK(BM_WriteTag);
BENCHMARK(BM_SidecarWrite1000);
BENCHMARK(BM_SidecarRead);
BENCHMARK_MAIN();

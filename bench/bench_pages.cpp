// Page-write throughput of every multi-page format, each page with its
// record, against bare stdio writing the same bytes (frames to one file,
// records to another, flushed once at the end). Small frames put the cost of
// each page write itself in view: the count kept current in the header, the
// record handed to the kernel with its page. With `sync` N the writers ask
// for fdatasync every N pages (on /tmp, a real disk where there is one).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kadrix.h"
#include "benchutil.h"

namespace {

benchutil::ScratchDir g_shm("/dev/shm");
benchutil::ScratchDir g_disk("/tmp");
constexpr int kPages = 400;

struct Shape {
    unsigned width, height;
};

std::vector<unsigned char> Pixels(const Shape& s, int page, bool withCameraRecord) {
    std::vector<unsigned char> p(size_t(s.width) * s.height);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<unsigned char>(i / s.width + i % s.width + page * 3);
    if (withCameraRecord) {
        BORDER_DATA r;
        SetDefaultBorder(&r, 0);
        r.imageWidth = static_cast<uint16_t>(s.width);
        r.imageHeight = static_cast<uint16_t>(s.height);
        ChangeBorderEndianess(&r);
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&r);
        p.insert(p.end(), b, b + sizeof r);
    }
    return p;
}

void WriteRecording(const std::string& path, const Shape& s, const std::vector<std::vector<unsigned char>>& pages,
                    unsigned char* record) {
    _GFILE_INFO info = benchutil::GreyInfo(s.width, s.height, 500.0f, true);
    CBaseFile* h = nullptr;
    OpenGFile(path.c_str(), &h);
    for (int p = 0; p < kPages; ++p)
        WriteGFilePage(h, p, kPages, &info, nullptr, record, const_cast<unsigned char*>(pages[p].data()));
    CloseGFile(h);
}

void BareWrite(const std::string& path, const std::vector<std::vector<unsigned char>>& pages,
               const unsigned char* record) {
    FILE* f = fopen(path.c_str(), "wb");
    FILE* r = fopen((path + ".extra.bin").c_str(), "wb");
    for (const auto& page : pages) {
        fwrite(page.data(), 1, page.size(), f);
        fwrite(record, 1, 1024, r);
    }
    fclose(r);
    fclose(f);
}

// Arg: frame width (height 3/4 of it).
void PageWrite(benchmark::State& state, const std::string& ext) {
    const Shape s{static_cast<unsigned>(state.range(0)), static_cast<unsigned>(state.range(0) * 3 / 4)};
    std::vector<std::vector<unsigned char>> pages;
    for (int p = 0; p < kPages; ++p) pages.push_back(Pixels(s, p, ext == "t2c"));
    BORDER_DATA record;
    SetDefaultBorder(&record, 0);
    unsigned char* rec = reinterpret_cast<unsigned char*>(&record);
    std::string ours = g_shm / ("w." + ext), base = g_shm / "w.raw";
    benchutil::Paired(
        state, [&] { WriteRecording(ours, s, pages, rec); }, [&] { BareWrite(base, pages, rec); });
    state.SetItemsProcessed(state.iterations() * kPages);
}

// 4 KB pages of a 100,000-page MRF read through one kept handle, in a
// scattered order, against pread of the same bytes on a kept descriptor:
// what a page read costs beyond the read itself.
void BM_SmallPageKeptHandle(benchmark::State& state) {
    const Shape s{64, 64};
    const int pages = 100000;
    std::string path = g_shm / "small.mrf";
    {
        _GFILE_INFO info = benchutil::GreyInfo(s.width, s.height);
        CBaseFile* h = nullptr;
        OpenGFile(path.c_str(), &h);
        std::vector<unsigned char> frame(size_t(s.width) * s.height, 7);
        for (int p = 0; p < pages; ++p) WriteGFilePage(h, p, pages, &info, nullptr, nullptr, frame.data());
        CloseGFile(h);
    }
    std::vector<unsigned char> out(size_t(s.width) * s.height);
    CBaseFile* h = nullptr;
    if (OpenGFileStream(path.c_str(), 0, &h) != 0) abort();
    int fd = open(path.c_str(), O_RDONLY);
    constexpr int kReads = 20000;
    benchutil::Paired(
        state,
        [&] { benchutil::ReadScatteredPages(h, pages, kReads, 64, 64, out.data()); },
        [&] {
            for (int i = 0; i < kReads; ++i)
                if (pread(fd, out.data(), out.size(), 288 + static_cast<off_t>(benchutil::ScatteredPage(i, pages)) * 4096) !=
                    4096)
                    abort();
        });
    state.SetItemsProcessed(state.iterations() * kReads);
    close(fd);
    CloseGFile(h);
    unlink(path.c_str());
}

}  // namespace

// One benchmark per multi-page format of the table that writes grey pages.
int main(int argc, char** argv) {
    GFILE_FORMAT f;
    for (int row = 0; GetGFileFormat(row, &f) == 0; ++row) {
        if (!f.multiPage || !f.hasClass || !(f.writes & GFILE_WRITES_GREY8)) continue;
        std::string ext = f.ext;
        benchmark::RegisterBenchmark(("BM_PageWrite/" + ext).c_str(), PageWrite, ext)
            ->Arg(64)
            ->Arg(640)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.3);
    }
    benchmark::RegisterBenchmark("BM_SmallPageKeptHandle", BM_SmallPageKeptHandle)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

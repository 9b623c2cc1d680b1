// Every page of a long MCF of small frames read one by one through one
// handle, against the same frames read from an MRF through one handle; 4 KB
// pages through a kept handle against pread and decompression alone.
// speed = MRF time / MCF time for the whole recording; last_over_first =
// time of the last page / time of the first page once the handle has walked
// the recording (1: every page is as cheap as the first).
#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Kadrix.h"
#include "benchutil.h"

namespace {

benchutil::ScratchDir g_dir("/dev/shm");
const unsigned kWidth = 64, kHeight = 48;
const size_t kFrameBytes = size_t(kWidth) * kHeight;

// Camera-like: smooth shading that moves from frame to frame, a little noise.
std::vector<unsigned char> Frame(int page, unsigned width = kWidth, unsigned height = kHeight) {
    std::vector<unsigned char> f(size_t(width) * height);
    uint32_t x = 12345u + static_cast<uint32_t>(page) * 7919u;
    for (unsigned r = 0; r < height; ++r)
        for (unsigned c = 0; c < width; ++c) {
            x = x * 1103515245u + 12345u;
            unsigned shade = (r * 3 + c * 2 + static_cast<unsigned>(page)) & 0xFF;
            f[size_t(r) * width + c] = static_cast<unsigned char>(shade + ((x >> 24) & 7));
        }
    return f;
}

void Write(const std::string& path, int pages, unsigned width = kWidth, unsigned height = kHeight) {
    _GFILE_INFO info = benchutil::GreyInfo(width, height, 1000.0f);
    CBaseFile* h = nullptr;
    if (OpenGFile(path.c_str(), &h) != 0) abort();
    for (int p = 0; p < pages; ++p) {
        auto frame = Frame(p, width, height);
        if (WriteGFilePage(h, p, pages, &info, nullptr, nullptr, frame.data()) != 0) abort();
    }
    CloseGFile(h);
}

void ReadOrAbort(CBaseFile* h, int page, std::vector<unsigned char>& out) {
    if (ReadGFilePage(h, page, kWidth, kHeight, out.data(), nullptr) != 0) abort();
}

void ReadAll(const std::string& path, int pages, std::vector<unsigned char>& out) {
    CBaseFile* h = nullptr;
    if (OpenGFileStream(path.c_str(), 0, &h) != 0) abort();
    for (int p = 0; p < pages; ++p) ReadOrAbort(h, p, out);
    CloseGFile(h);
}

// Seconds per read of `page`, averaged over `reads` reads through `h`.
double SecondsPerRead(CBaseFile* h, int page, int reads, std::vector<unsigned char>& out) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reads; ++i) ReadOrAbort(h, page, out);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reads;
}

void BM_McfAllPagesOneHandle(benchmark::State& state) {
    const int pages = static_cast<int>(state.range(0));
    std::string mcf = g_dir / "all.mcf", mrf = g_dir / "all.mrf";
    Write(mcf, pages);
    Write(mrf, pages);
    std::vector<unsigned char> out(kFrameBytes);
    benchutil::Paired(state, [&] { ReadAll(mcf, pages, out); }, [&] { ReadAll(mrf, pages, out); });
    if (out != Frame(pages - 1)) abort();

    // Once walked, the last page against the first, alternating so that
    // both see the same machine.
    CBaseFile* h = nullptr;
    if (OpenGFileStream(mcf.c_str(), 0, &h) != 0) abort();
    ReadOrAbort(h, pages - 1, out);
    double first = 0, last = 0;
    for (int round = 0; round < 10; ++round) {
        first += SecondsPerRead(h, 0, 50, out);
        last += SecondsPerRead(h, pages - 1, 50, out);
    }
    CloseGFile(h);
    state.counters["first_page_us"] = first / 10 * 1e6;
    state.counters["last_page_us"] = last / 10 * 1e6;
    state.counters["last_over_first"] = last / first;
    unlink(mcf.c_str());
    unlink(mrf.c_str());
}

// Path calls (a handle per call) for the last page of a long MCF, against
// the same calls for its first page: after the first call, which walks the
// records, far_over_first near 1 means the calls share what it learnt.
void BM_McfPathCallLastPage(benchmark::State& state) {
    const int pages = static_cast<int>(state.range(0));
    std::string mcf = g_dir / "path.mcf";
    Write(mcf, pages);
    std::vector<unsigned char> out(kFrameBytes);
    auto call = [&](int page) {
        if (ReadGFile(mcf.c_str(), page, kWidth, kHeight, out.data(), nullptr) != 0) abort();
    };
    auto t0 = std::chrono::steady_clock::now();
    call(pages - 1);
    state.counters["first_call_ms"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1e3;
    double last = 0, first = 0;
    for (auto _ : state) {
        auto a = std::chrono::steady_clock::now();
        call(pages - 1);
        auto b = std::chrono::steady_clock::now();
        call(0);
        auto c = std::chrono::steady_clock::now();
        last += std::chrono::duration<double>(b - a).count();
        first += std::chrono::duration<double>(c - b).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["last_page_us"] = last / n * 1e6;
    state.counters["first_page_us"] = first / n * 1e6;
    state.counters["far_over_first"] = first > 0 ? last / first : 0;
    unlink(mcf.c_str());
}

// 4 KB pages of a 100,000-page MCF read through one kept handle in a
// scattered order, against the fair floor: pread of each record on a kept
// descriptor, its place known in advance, and its decompression.
void BM_McfSmallPageKeptHandle(benchmark::State& state) {
    const unsigned side = 64;
    const int pages = 100000;
    std::string mcf = g_dir / "small.mcf";
    Write(mcf, pages, side, side);
    std::vector<long long> starts;
    {
        FILE* f = fopen(mcf.c_str(), "rb");
        unsigned char word[4];
        for (long long at = 288; fseeko(f, at, SEEK_SET) == 0 && fread(word, 1, 4, f) == 4;
             at += 4 + (word[0] | word[1] << 8 | word[2] << 16 | static_cast<long long>(word[3]) << 24))
            starts.push_back(at);
        fclose(f);
    }
    if (starts.size() != static_cast<size_t>(pages)) abort();
    starts.push_back(static_cast<long long>(std::filesystem::file_size(mcf)));
    std::vector<unsigned char> out(size_t(side) * side), record;
    CBaseFile* h = nullptr;
    if (OpenGFileStream(mcf.c_str(), 0, &h) != 0) abort();
    // The records walked once, as the baseline knows them.
    if (ReadGFilePage(h, pages - 1, side, side, out.data(), nullptr) != 0 || out != Frame(pages - 1, side, side))
        abort();
    const int fd = open(mcf.c_str(), O_RDONLY);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    constexpr int kReads = 20000;
    benchutil::Paired(
        state,
        [&] { benchutil::ReadScatteredPages(h, pages, kReads, side, side, out.data()); },
        [&] {
            for (int i = 0; i < kReads; ++i) {
                const size_t p = static_cast<size_t>(benchutil::ScatteredPage(i, pages));
                const size_t n = static_cast<size_t>(starts[p + 1] - starts[p]);
                record.resize(n);
                if (pread(fd, record.data(), n, starts[p]) != static_cast<ssize_t>(n) ||
                    libdeflate_zlib_decompress(d, record.data() + 4, n - 4, out.data(), out.size(), nullptr) !=
                        LIBDEFLATE_SUCCESS)
                    abort();
            }
        });
    state.SetItemsProcessed(state.iterations() * kReads);
    libdeflate_free_decompressor(d);
    close(fd);
    CloseGFile(h);
    unlink(mcf.c_str());
}

}  // namespace

BENCHMARK(BM_McfSmallPageKeptHandle)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_McfPathCallLastPage)->Arg(100000)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_McfAllPagesOneHandle)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();

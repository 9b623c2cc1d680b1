// MPG recordings at scale, through the picture index: the last page of a
// 3000-page file against its first, every page read one call at a time
// against ffmpeg decoding the whole file on one thread, the last of 100,000
// small pictures against the first (with the index's memory), and page reads
// of one intra-only 1280 x 1024 file from 1, 2, 4 and 8 threads (beside
// the machine's scaling for arithmetic and for ffmpeg processes).
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "Kadrix.h"
#include "benchutil.h"

namespace {

benchutil::ScratchDir g_dir("/dev/shm");
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Camera-like grey or colour content, moving from page to page.
void Scene(std::vector<unsigned char>* frame, int w, int h, int channels, int page) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                (*frame)[(static_cast<size_t>(y) * w + x) * channels + c] = static_cast<unsigned char>(
                    128 + 60 * std::sin((x + 3 * page) / (19.0 + 4 * c)) * std::cos(y / 27.0) + ((x * 7 + y * 3) & 7));
}

std::string Write(const std::string& name, int w, int h, int channels, int pages) {
    std::string path = g_dir / name;
    std::vector<unsigned char> frame(static_cast<size_t>(w) * h * channels);
    for (int p = 0; p < pages; ++p) {
        Scene(&frame, w, h, channels, p);
        if (mpeg_encode(path.c_str(), frame.data(), p, w, h, channels == 1 ? 8 : 24, 500.0f) != 0) abort();
    }
    return path;
}

// The 3000-page 640 x 480 grey recording of the library.
constexpr int kLongWidth = 640, kLongHeight = 480, kLongPages = 3000;
const std::string& LongFile() {
    static const std::string path = Write("long.mpg", kLongWidth, kLongHeight, 1, kLongPages);
    return path;
}

// Page 2999 against page 0, each a fresh path call (the index is cached
// after the first call, as for any caller that reads more than one page).
void BM_LastPageAgainstFirst(benchmark::State& state) {
    std::vector<unsigned char> px(static_cast<size_t>(kLongWidth) * kLongHeight);
    const char* path = LongFile().c_str();
    ReadGFile(path, 0, kLongWidth, kLongHeight, px.data(), nullptr);
    double first = 0, last = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        ReadGFile(path, 0, kLongWidth, kLongHeight, px.data(), nullptr);
        auto t1 = Clock::now();
        ReadGFile(path, kLongPages - 1, kLongWidth, kLongHeight, px.data(), nullptr);
        auto t2 = Clock::now();
        first += Seconds(t0, t1);
        last += Seconds(t1, t2);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["page0_ms"] = first / n * 1e3;
    state.counters["page2999_ms"] = last / n * 1e3;
    state.counters["ratio"] = last / first;  // goal: at most 1.2
}
BENCHMARK(BM_LastPageAgainstFirst)->Unit(benchmark::kMillisecond)->Iterations(200);

// Every page, one ReadGFile call each, against ffmpeg decoding the whole
// file to grey on one thread (its start-up included).
void BM_EveryPageAgainstFfmpeg(benchmark::State& state) {
    std::vector<unsigned char> px(static_cast<size_t>(kLongWidth) * kLongHeight);
    const std::string& path = LongFile();
    const std::string ffmpeg =
        "ffmpeg -v error -threads 1 -i '" + path + "' -f rawvideo -pix_fmt gray -y /dev/null";
    benchutil::Paired(
        state,
        [&] {
            for (int p = 0; p < kLongPages; ++p) ReadGFile(path.c_str(), p, kLongWidth, kLongHeight, px.data(), nullptr);
        },
        [&] {
            if (system(ffmpeg.c_str()) != 0) abort();
        });  // goal: speed at least 0.9
}
BENCHMARK(BM_EveryPageAgainstFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(3);

// 100,000 pictures of 32 x 16: the stream of two written pages with the
// last group of pictures repeated.
constexpr int kManyPages = 100000;
const std::string& ManyFile() {
    static std::string path;
    if (path.empty()) {
        const std::string two = Write("two.mpg", 32, 16, 1, 2);
        std::ifstream in(two, std::ios::binary);
        std::vector<char> s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        s.resize(s.size() - 4);  // the sequence end code
        const char gop[4] = {0, 0, 1, static_cast<char>(0xB8)};
        auto last = std::find_end(s.begin(), s.end(), gop, gop + 4);
        std::vector<char> unit(last, s.end());
        s.erase(last, s.end());
        path = g_dir / "many.mpg";
        std::ofstream out(path, std::ios::binary);
        out.write(s.data(), static_cast<std::streamsize>(s.size()));
        for (int p = 1; p < kManyPages; ++p) out.write(unit.data(), static_cast<std::streamsize>(unit.size()));
        out.write(gop, 3);
        out.put(static_cast<char>(0xB7));
    }
    return path;
}

void BM_HundredThousandPictures(benchmark::State& state) {
    std::vector<unsigned char> px(32 * 16);
    const char* path = ManyFile().c_str();
    // The index is built by the first call; the heap grows by what it keeps.
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    int pages = 0;
    ReadGFilePagesNumber(path, &pages);
    const size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
    double first = 0, last = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        ReadGFile(path, 0, 32, 16, px.data(), nullptr);
        auto t1 = Clock::now();
        ReadGFile(path, kManyPages - 1, 32, 16, px.data(), nullptr);
        auto t2 = Clock::now();
        first += Seconds(t0, t1);
        last += Seconds(t1, t2);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["pages"] = pages;
    state.counters["page0_us"] = first / n * 1e6;
    state.counters["page99999_us"] = last / n * 1e6;
    state.counters["ratio"] = last / first;  // goal: at most 1.2
    state.counters["index_MB"] = static_cast<double>(after - before) / 1e6;
    state.counters["index_B_per_picture"] = static_cast<double>(after - before) / pages;
}
BENCHMARK(BM_HundredThousandPictures)->Unit(benchmark::kMicrosecond)->Iterations(500);

// Pages of one intra-only 1280 x 1024 colour file read from `threads`
// threads at once; scaling is the throughput over `threads` x the
// throughput of one thread in the same run (goal: at least 0.8 up to the
// machine's cores).
constexpr int kWideWidth = 1280, kWideHeight = 1024, kWidePages = 24;
const std::string& WideFile() {
    static const std::string path = Write("wide.mpg", kWideWidth, kWideHeight, 3, kWidePages);
    return path;
}

double PagesPerSecond(int threads, int pagesEach) {
    const char* path = WideFile().c_str();
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    Clock::time_point start;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::vector<unsigned char> px(static_cast<size_t>(kWideWidth) * kWideHeight * 3);
            if (++ready == threads) start = Clock::now();
            while (ready < threads) std::this_thread::yield();
            for (int i = 0; i < pagesEach; ++i)
                ReadGFile(path, (t * 7 + i) % kWidePages, kWideWidth * 3, kWideHeight, px.data(), nullptr);
        });
    }
    for (auto& th : pool) th.join();
    return threads * pagesEach / Seconds(start, Clock::now());
}

// The same threads doing arithmetic alone: how the machine, shared with
// other work, scales at the moment (1.0 when every thread has a core).
double SpinsPerSecond(int threads) {
    std::vector<std::thread> pool;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([] {
            volatile double x = 0;
            for (long i = 0; i < 40000000; ++i) x = x + static_cast<double>(i) * 0.5;
        });
    for (auto& th : pool) th.join();
    return threads / Seconds(start, Clock::now());
}

// `copies` ffmpeg processes at once, each decoding the whole file on one
// thread: how a peer decoder scales on the machine at the moment.
double FfmpegFilesPerSecond(int copies) {
    const std::string one = "ffmpeg -v error -threads 1 -i '" + WideFile() + "' -f rawvideo -pix_fmt bgr24 -y /dev/null";
    std::string all;
    for (int c = 0; c < copies; ++c) all += one + " & ";
    all += "wait";
    const auto start = Clock::now();
    if (system(all.c_str()) != 0) abort();
    return copies / Seconds(start, Clock::now());
}

void BM_ThreadsReadingPages(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    PagesPerSecond(1, 4);  // the file, the index and the spare planes made
    // The best of the runs on each side: other work on the machine only
    // ever slows a run down.
    double one = 0, many = 0, spinOne = 0, spinMany = 0, ffOne = 0, ffMany = 0;
    for (auto _ : state) {
        one = std::max(one, PagesPerSecond(1, 24));
        many = std::max(many, PagesPerSecond(threads, 24));
        spinOne = std::max(spinOne, SpinsPerSecond(1));
        spinMany = std::max(spinMany, SpinsPerSecond(threads));
        ffOne = std::max(ffOne, FfmpegFilesPerSecond(1));
        ffMany = std::max(ffMany, FfmpegFilesPerSecond(threads));
    }
    state.counters["cores"] = std::thread::hardware_concurrency();
    state.counters["one_thread_pps"] = one;
    state.counters["pps"] = many;
    state.counters["scaling"] = many / (one * threads);
    state.counters["machine_scaling"] = spinMany / (spinOne * threads);
    state.counters["ffmpeg_scaling"] = ffMany / (ffOne * threads);
}
BENCHMARK(BM_ThreadsReadingPages)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

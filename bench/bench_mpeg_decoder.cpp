// MPEG page reading against ffmpeg's single-threaded decode of the same
// intra-only 1280 x 1024 recording to bgr24, and the header scan against a raw
// read of the same bytes from the page cache.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "Kadrix.h"
#include "benchutil.h"

namespace {

benchutil::ScratchDir g_dir("/dev/shm");
const int kWidth = 1280, kHeight = 1024, kPages = 100;

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

int Run(const std::string& cmd) { return system(cmd.c_str()); }

// A recording written by the library's encoder: 100 colour pages of a
// camera-like picture (smooth shading with some texture) at 25 frames per
// second, about 0.5 MB per picture.
const std::string& Stream() {
    static std::string path;
    if (path.empty()) {
        path = g_dir / "pages.mpg";
        std::vector<unsigned char> frame(static_cast<size_t>(kWidth) * kHeight * 3);
        for (int page = 0; page < kPages; ++page) {
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x)
                    for (int c = 0; c < 3; ++c)
                        frame[(static_cast<size_t>(y) * kWidth + x) * 3 + c] =
                            static_cast<unsigned char>((x / 5 + y / 4 + c * 40 + page + ((x * y) & 15)) & 255);
            mpeg_encode(path.c_str(), frame.data(), page, kWidth, kHeight, 24, 25.0f);
        }
    }
    return path;
}

// A file of about 200 MB: the pictures of Stream() over and over.
const std::string& LargeStream() {
    static std::string path;
    if (path.empty()) {
        std::ifstream in(Stream(), std::ios::binary);
        std::vector<char> s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        s.resize(s.size() - 4);  // sequence end code
        auto gop = std::search(s.begin(), s.end(), "\0\0\1\xB8", "\0\0\1\xB8" + 4);
        path = g_dir / "large.m1v";
        std::ofstream out(path, std::ios::binary);
        out.write(s.data(), s.size());
        size_t written = s.size();
        while (written < (200u << 20)) {
            out.write(&*gop, s.end() - gop);
            written += static_cast<size_t>(s.end() - gop);
        }
        out.write("\0\0\1\xB7", 4);
    }
    return path;
}

long long FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return static_cast<long long>(in.tellg());
}

// ffmpeg's time for one picture: decoding 100 pictures minus decoding one,
// so that its start-up is not counted. The best of three runs.
double FfmpegSecondsPerPicture() {
    static double perPicture = 0;
    if (perPicture == 0) {
        Stream();  // made before the clock starts
        double best = 1e9;
        for (int i = 0; i < 3; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            Run("ffmpeg -v error -threads 1 -i '" + Stream() + "' -frames:v 1 -f rawvideo -pix_fmt bgr24 -y /dev/null");
            auto t1 = std::chrono::steady_clock::now();
            Run("ffmpeg -v error -threads 1 -i '" + Stream() + "' -f rawvideo -pix_fmt bgr24 -y /dev/null");
            auto t2 = std::chrono::steady_clock::now();
            best = std::min(best, (Seconds(t1, t2) - Seconds(t0, t1)) / (kPages - 1));
        }
        perPicture = best;
    }
    return perPicture;
}

// One picture decoded and delivered (page 0: nothing to scan before it),
// against ffmpeg's time for one picture measured in turn with it in every
// iteration (decoding 100 pictures minus decoding one, so that its start-up
// is not counted), so that the load of the machine weighs on both alike.
void BM_DecodeOnePicture(benchmark::State& state) {
    std::vector<unsigned char> pixels(static_cast<size_t>(kWidth) * kHeight * 3);
    const std::string& path = Stream();  // made before the clock starts
    mpeg_decode_readpage(path.c_str(), pixels.data(), 0, kHeight);
    const std::string ffmpeg = "ffmpeg -v error -threads 1 -i '" + path + "' -f rawvideo -pix_fmt bgr24 -y /dev/null";
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kPages - 1; ++i) mpeg_decode_readpage(path.c_str(), pixels.data(), 0, kHeight);
        auto t1 = std::chrono::steady_clock::now();
        Run("ffmpeg -v error -threads 1 -i '" + path + "' -frames:v 1 -f rawvideo -pix_fmt bgr24 -y /dev/null");
        auto t2 = std::chrono::steady_clock::now();
        Run(ffmpeg);
        auto t3 = std::chrono::steady_clock::now();
        ours += Seconds(t0, t1) / (kPages - 1);
        theirs += (Seconds(t2, t3) - Seconds(t1, t2)) / (kPages - 1);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n * 1e3;
    state.counters["ffmpeg_ms"] = theirs / n * 1e3;
    state.counters["speed"] = theirs / ours;
}
BENCHMARK(BM_DecodeOnePicture)->Unit(benchmark::kMillisecond)->Iterations(4);

// Every page in turn, each read from the start of the file, against
// pages x ffmpeg's time per picture; scan is the speed of the header scan
// past the pictures before a page (page 99 minus page 0).
void BM_ReadEveryPage(benchmark::State& state) {
    std::vector<unsigned char> pixels(static_cast<size_t>(kWidth) * kHeight * 3);
    double ffmpeg = FfmpegSecondsPerPicture();
    double total = 0, first = 0, last = 0;
    for (auto _ : state) {
        for (int page = 0; page < kPages; ++page) {
            auto t0 = std::chrono::steady_clock::now();
            mpeg_decode_readpage(Stream().c_str(), pixels.data(), page, kHeight);
            double t = Seconds(t0, std::chrono::steady_clock::now());
            total += t;
            if (page == 0) first += t;
            if (page == kPages - 1) last += t;
        }
    }
    double n = static_cast<double>(state.iterations());
    double scanned = static_cast<double>(FileBytes(Stream())) * (kPages - 1) / kPages;
    state.counters["ours_ms"] = total / n * 1e3;
    state.counters["ffmpeg_ms"] = ffmpeg * kPages * 1e3;
    state.counters["speed"] = ffmpeg * kPages / (total / n);
    state.counters["scan_GBps"] = last > first ? scanned / ((last - first) / n) / 1e9 : 0;
}
BENCHMARK(BM_ReadEveryPage)->Unit(benchmark::kMillisecond)->Iterations(2);

// Counting the pictures of a 200 MB file against reading its bytes.
void BM_CountPictures(benchmark::State& state) {
    const std::string& path = LargeStream();
    long long bytes = FileBytes(path);
    std::vector<char> buf(1 << 16);
    auto rawRead = [&] {
        int fd = open(path.c_str(), O_RDONLY);
        while (read(fd, buf.data(), buf.size()) > 0) {
        }
        close(fd);
    };
    rawRead();  // into the page cache
    int pictures = 0;
    benchutil::Paired(state, [&] { pictures = mpeg_decode_npages(path.c_str()); }, rawRead);
    state.counters["pictures"] = pictures;
    state.counters["GBps"] = static_cast<double>(bytes) / (state.counters["ours_us"] * 1e-6) / 1e9;
}
BENCHMARK(BM_CountPictures)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

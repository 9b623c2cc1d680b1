// Paired measurement: the library's operation and its baseline run in turn
// in the same benchmark, so the ratio is fair on a shared, noisy machine.
#ifndef KADRIX_BENCHUTIL_H
#define KADRIX_BENCHUTIL_H

#include <benchmark/benchmark.h>

#include "Kadrix.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace benchutil {

// Runs `ours` and `baseline` alternately once per iteration and reports
// both times and `speed` = baseline time / our time (1.0: as fast as the
// baseline; above 1: faster).
template <class Ours, class Baseline>
void Paired(benchmark::State& state, Ours ours, Baseline baseline) {
    using clock = std::chrono::steady_clock;
    double oursSeconds = 0, baseSeconds = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        ours();
        auto t1 = clock::now();
        baseline();
        auto t2 = clock::now();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        baseSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    double n = static_cast<double>(state.iterations());
    state.counters["ours_us"] = oursSeconds / n * 1e6;
    state.counters["base_us"] = baseSeconds / n * 1e6;
    state.counters["speed"] = oursSeconds > 0 ? baseSeconds / oursSeconds : 0;
}

// A scratch folder for the benchmark's files, removed at exit.
class ScratchDir {
public:
    // `base`: a folder on another file system, e.g. "/dev/shm" to measure
    // the library rather than the disk; /tmp when it is not there.
    explicit ScratchDir(const char* base = "/tmp") {
        std::string templ = std::string(access(base, W_OK) == 0 ? base : "/tmp") + "/kadrix-bench-XXXXXX";
        if (!mkdtemp(&templ[0])) abort();
        path_ = templ;
    }
    ~ScratchDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Page `i` of `pages` in a scattered order, the same in every benchmark that
// reads pages through a kept handle.
inline int ScatteredPage(int i, int pages) {
    return static_cast<int>((static_cast<unsigned>(i) * 7919u) % static_cast<unsigned>(pages));
}

// Reads scattered pages 0 .. reads - 1 through `h` into `out`; aborts on a failure.
inline void ReadScatteredPages(CBaseFile* h, int pages, int reads, int rowBytes, int rows, unsigned char* out) {
    for (int i = 0; i < reads; ++i)
        if (ReadGFilePage(h, ScatteredPage(i, pages), rowBytes, rows, out, nullptr) != 0) abort();
}

// The descriptor of the 8-bit grey pages the benchmarks write.
inline _GFILE_INFO GreyInfo(unsigned width, unsigned height, float frameRate = 0.0f, bool records = false) {
    _GFILE_INFO info{};
    info.size = sizeof info;
    info.width = width;
    info.height = height;
    info.bitsPerPixel = 8;
    info.colorFormat = 1;
    info.frameRate = frameRate;
    info.hasBorderData = records ? 1 : 0;
    return info;
}

}  // namespace benchutil

#endif

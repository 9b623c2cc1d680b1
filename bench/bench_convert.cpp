// Throughput of the conversion pipeline of `kadrix convert` with 1, 2, 4 and
// 8 workers, against one worker in the same benchmark (speed = time of one
// worker / time of N). The outputs that one writer takes in page order have
// a bound no number of workers passes: `bound` is the time of one worker
// over the time of the writes alone, measured beforehand (0 for numbered
// series, which the workers write). For outputs whose pages the workers
// encode, `machine` is how far encoding alone scales on this machine now.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.h"
#include "pipeline.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
    const char* name;
    const char* input;   // extension
    const char* output;  // a name in the scratch folder
    unsigned width, height, bpp, colorFormat;
    int pages;
    int tiffCompression = GFILE_TIFF_COMPRESSION_NONE;  // with another, in the standard convention
    bool standard = false;  // in the standard convention, as the tool writes (MPG: a system stream)
};

const Case kCases[] = {
    {"MRF_to_PNG_series", "mrf", "out_%05d.png", 640, 512, 8, 1, 96},
    {"MCF_to_MRF", "mcf", "out.mrf", 640, 512, 24, 2, 96},
    {"MRF_to_MPT", "mrf", "out.mpt", 640, 512, 8, 1, 192},
    {"MPG_intra_to_MRF", "mpg", "out.mrf", 320, 256, 8, 1, 64},
    // The workers compress (or code intra pictures), the writer stores them in
    // page order (goal: 4x at 6 workers).
    {"MRF_to_MCF", "mrf", "out.mcf", 1024, 1024, 8, 1, 96},
    {"MRF_to_MPT_LZW", "mrf", "out.mpt", 1024, 1024, 8, 1, 96, GFILE_TIFF_COMPRESSION_LZW, true},
    {"MRF_to_MPG", "mrf", "out.mpg", 1024, 1024, 8, 1, 96, GFILE_TIFF_COMPRESSION_NONE, true},
    // Many small pages: each worker's handle jumps between the directories of
    // one file (a stack's directories lie after its pages).
    {"MPT_5000_to_MRF", "mpt", "out.mrf", 128, 128, 8, 1, 5000},
    {"TIF_stack_5000_to_MRF", "tif", "out.mrf", 128, 128, 8, 1, 5000, GFILE_TIFF_COMPRESSION_NONE, true},
};

// A camera-like frame: smooth shading with sensor noise.
std::vector<unsigned char> Frame(const Case& c, int page) {
    const unsigned channels = c.bpp / 8;
    std::vector<unsigned char> px(static_cast<size_t>(c.width) * c.height * channels);
    std::mt19937 noise(static_cast<unsigned>(page));
    size_t k = 0;
    for (unsigned y = 0; y < c.height; ++y)
        for (unsigned x = 0; x < c.width; ++x)
            for (unsigned ch = 0; ch < channels; ++ch)
                px[k++] = static_cast<unsigned char>((x / 3 + y / 2 + page * 4 + ch * 40) % 200 + noise() % 24);
    return px;
}

std::string MakeInput(const benchutil::ScratchDir& dir, const Case& c) {
    std::string path = dir / (std::string("in.") + c.input);
    CBaseFile* h = nullptr;
    if (OpenGFile(path.c_str(), &h) != 0) abort();
    _GFILE_INFO info{};
    info.size = sizeof info;
    info.width = c.width;
    info.height = c.height;
    info.bitsPerPixel = c.bpp;
    info.colorFormat = c.colorFormat;
    info.frameRate = 1000.0f;
    for (int p = 0; p < c.pages; ++p) {
        std::vector<unsigned char> px = Frame(c, p);
        if (WriteGFilePage(h, p, c.pages, &info, nullptr, nullptr, px.data()) != 0) abort();
    }
    CloseGFile(h);
    return path;
}

void Convert(const std::string& input, const std::string& output, int pages, int workers) {
    std::vector<cli::ConvertJob> jobs(1);
    jobs[0].input = input;
    jobs[0].output = output;
    for (int p = 0; p < pages; ++p) jobs[0].pages.push_back(p);
    cli::PipelineOptions options;
    options.workers = workers;
    options.quiet = true;
    cli::RunConversions(&jobs, options);
    if (!jobs[0].ok) {
        fprintf(stderr, "%s\n", jobs[0].message.c_str());
        abort();
    }
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The part no worker can take off the writer: every page written in order
// from memory.
double SerialSeconds(const std::string& input, const std::string& output, int pages) {
    cli::Source src(input);
    std::vector<std::vector<uint8_t>> pixels(static_cast<size_t>(pages));
    std::vector<cli::Record> records(static_cast<size_t>(pages));
    for (int p = 0; p < pages; ++p) src.Read(p, &pixels[static_cast<size_t>(p)], &records[static_cast<size_t>(p)]);
    cli::Sink sink(output, pages);
    if (sink.numbered()) return 0.0;  // the workers write the files
    auto t1 = Clock::now();
    for (int p = 0; p < pages; ++p)
        sink.Write(p, src.info(), nullptr, pixels[static_cast<size_t>(p)], &records[static_cast<size_t>(p)]);
    sink.Finish();
    return Seconds(t1);
}

// For outputs whose pages the workers encode: how `workers` threads encoding
// the pages alone (no files) scale against one on this machine now, the
// ceiling of the pipeline's speed; 0 for other outputs.
double EncodingScale(const std::string& input, const std::string& output, int pages, int workers) {
    const int type = GetGFileType(output.c_str());
    if (IsGFilePageEncodingSupported(type) != 0) return 0.0;
    cli::Source src(input);
    std::vector<std::vector<uint8_t>> pixels(static_cast<size_t>(pages));
    cli::Record record;
    for (int p = 0; p < pages; ++p) src.Read(p, &pixels[static_cast<size_t>(p)], &record);
    _GFILE_INFO info = src.info();
    GFILE_ENCODED_PAGE* probe = nullptr;
    const int rc = EncodeGFilePage(type, &info, pixels[0].data(), &probe);
    FreeGFileEncodedPage(probe);
    if (rc != 0) return 0.0;  // left to the writer under these settings
    auto encodeAll = [&](int threads) {
        std::atomic<int> next{0};
        std::vector<std::thread> pool;
        auto t0 = Clock::now();
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                GFILE_ENCODED_PAGE* page = nullptr;
                for (int p; (p = next++) < pages;)
                    if (EncodeGFilePage(type, &info, pixels[static_cast<size_t>(p)].data(), &page) != 0) abort();
                FreeGFileEncodedPage(page);
            });
        for (std::thread& th : pool) th.join();
        return Seconds(t0);
    };
    const double one = encodeAll(1);
    return one / encodeAll(workers);
}

void BM_Convert(benchmark::State& state, const Case& c) {
    const int workers = static_cast<int>(state.range(0));
    struct Settings {
        explicit Settings(const Case& c) : on(c.standard) {
            if (!on) return;
            SetGFileConvention(GFILE_CONVENTION_STANDARD);
            SetGFileTiffCompression(c.tiffCompression);
        }
        ~Settings() {
            if (!on) return;
            SetGFileTiffCompression(GFILE_TIFF_COMPRESSION_NONE);
            SetGFileConvention(GFILE_CONVENTION_LEGACY);
        }
        bool on;
    } settings(c);
    benchutil::ScratchDir dir("/dev/shm");
    const std::string input = MakeInput(dir, c), output = dir / c.output;
    Convert(input, output, c.pages, 1);  // warm the page cache
    auto t0 = Clock::now();
    Convert(input, output, c.pages, 1);
    const double one = Seconds(t0), serial = SerialSeconds(input, output, c.pages);
    const double machine = EncodingScale(input, output, c.pages, workers);
    benchutil::Paired(
        state, [&] { Convert(input, output, c.pages, workers); }, [&] { Convert(input, output, c.pages, 1); });
    const int cores = cli::DefaultWorkers();
    state.counters["workers"] = workers;
    state.counters["cores"] = cores;
    state.counters["goal"] = 0.7 * std::min(workers, cores);
    state.counters["bound"] = serial > 0 ? one / serial : 0;  // 0: no serial part measured
    state.counters["machine"] = machine;  // 0: pages not encoded by the workers
    const double oursUs = state.counters["ours_us"].value;
    state.counters["pages_s"] = oursUs > 0 ? c.pages / (oursUs / 1e6) : 0;
}

struct Register {
    Register() {
        for (const Case& c : kCases)
            benchmark::RegisterBenchmark((std::string("Convert/") + c.name).c_str(),
                                         [&c](benchmark::State& s) { BM_Convert(s, c); })
                ->Arg(1)
                ->Arg(2)
                ->Arg(4)
                ->Arg(6)
                ->Arg(8)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MinTime(0.5);
    }
} registerCases;

}  // namespace

BENCHMARK_MAIN();

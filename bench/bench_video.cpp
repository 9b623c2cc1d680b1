// Video files: the library against the ffmpeg program on the same frames,
// with the same codec settings and threads.
//   WriteH264Mp4   an MRF to H.264 MP4 (preset medium, CRF 18) against
//                  ffmpeg -f rawvideo ... -c:v libx264 on the MRF's frames
//                  (ffmpeg's default tuning), in both durabilities (compact:0
//                  every page, compact:1) of three kinds of frames (frames:0 a
//                  sharp pattern moving 3 pixels a frame, 1 the same with
//                  grain of +-12 levels, 2 a smooth picture moving 2 pixels a
//                  frame with grain of +-4: high-speed footage); size: our
//                  bytes over ffmpeg's
//   ReadEveryFrame every frame of a 3000-frame H.264 MP4, page by page,
//                  against ffmpeg decoding the whole file
//   LastPageVsFirst page 2999 against page 0 through one indexed handle;
//                  last_per_gop: page 2999 against reading its GOP in order
//                  (at most 1: no page costs more than the decode from its key frame)
//   Ffv1Write/Read FFV1 MKV written from an MRF and read back against
//                  ffmpeg -c:v ffv1 and ffmpeg decoding it
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Kadrix.h"
#include "benchutil.h"

namespace {

constexpr int kThreads = 4;

benchutil::ScratchDir& Dir() {
    static benchutil::ScratchDir dir("/dev/shm");
    return dir;
}

void Run(const std::string& cmd, benchmark::State& state) {
    if (system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
}

// A moving pattern; `grain` adds sensor-like noise of +-grain/2 levels;
// `slow`: a smooth picture, moving little from frame to frame.
std::vector<unsigned char> Frame(int w, int h, int channels, int bytes, int k, int grain = 0, bool slow = false) {
    std::vector<unsigned char> px(static_cast<size_t>(w) * h * channels * bytes);
    uint32_t noise = 2463534242u + static_cast<uint32_t>(k);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * channels; ++x) {
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            const int grainOf = grain > 0 ? static_cast<int>(noise % static_cast<uint32_t>(grain)) - grain / 2 : 0;
            const int smooth = static_cast<int>(std::lround(
                127.5 + 115 * std::sin((x / channels + 2 * k) * 0.03 + x % channels) * std::cos((y - k) * 0.025)));
            const unsigned v = slow ? static_cast<unsigned>(std::clamp(smooth + grainOf, 0, 255))
                                    : static_cast<unsigned>((x + 3 * k) * 5 + (y + k) * 3 + ((x * y) >> 6) + grainOf);
            const size_t at = (static_cast<size_t>(y) * w * channels + x) * bytes;
            px[at] = static_cast<unsigned char>(v);
            if (bytes == 2) px[at + 1] = static_cast<unsigned char>((v >> 8) & 0x0f);
        }
    return px;
}

// An MRF of `pages` frames and the same frames raw, for ffmpeg.
void MakeSource(const std::string& mrf, const std::string& raw, int w, int h, int channels, int bytes, int pages,
                int grain = 0, bool slow = false) {
    _GFILE_INFO info{};
    info.size = sizeof info;
    info.width = static_cast<uint32_t>(w);
    info.height = static_cast<uint32_t>(h);
    info.bitsPerPixel = static_cast<uint32_t>(channels * (bytes == 2 ? 12 : 8));
    info.colorFormat = channels == 3 ? 2 : 0;
    info.frameRate = 30;
    CBaseFile* handle = nullptr;
    OpenGFile(mrf.c_str(), &handle);
    FILE* out = fopen(raw.c_str(), "wb");
    for (int k = 0; k < pages; ++k) {
        std::vector<unsigned char> px = Frame(w, h, channels, bytes, k, grain, slow);
        WriteGFilePage(handle, k, pages, &info, nullptr, nullptr, px.data());
        fwrite(px.data(), 1, px.size(), out);
    }
    fclose(out);
    CloseGFile(handle);
}

// A recording open for reading, with the size of its page rows.
struct Opened {
    CBaseFile* handle = nullptr;
    _GFILE_INFO info{};
    int pages = 0, row = 0;
    std::vector<unsigned char> px;
    explicit Opened(const std::string& path) {
        info.size = sizeof info;
        if (OpenGFileStream(path.c_str(), 0, &handle) != 0) return;
        handle->ReadHeader(&info);
        handle->ReadPagesNumber(&pages);
        const int channels = info.colorFormat == 2 ? 3 : 1;
        const int bytes = (channels == 3 ? info.bitsPerPixel / 3 : info.bitsPerPixel) > 8 ? 2 : 1;
        row = static_cast<int>(info.width) * channels * bytes;
        px.resize(static_cast<size_t>(row) * info.height);
    }
    ~Opened() { CloseGFile(handle); }
    bool Read(int page) { return ReadGFilePage(handle, page, row, static_cast<int>(info.height), px.data(), nullptr) == 0; }
};

// Every page of `in` into `out` through the library.
bool Convert(const std::string& in, const std::string& out) {
    Opened src(in);
    CBaseFile* dst = nullptr;
    bool ok = src.pages > 0 && OpenGFile(out.c_str(), &dst) == 0;
    for (int k = 0; ok && k < src.pages; ++k)
        ok = src.Read(k) && WriteGFilePage(dst, k, src.pages, &src.info, nullptr, nullptr, src.px.data()) == 0;
    CloseGFile(dst);
    return ok;
}

long ReadAll(const std::string& path) {
    Opened rec(path);
    long sum = 0;
    for (int k = 0; k < rec.pages; ++k)
        if (rec.Read(k)) sum += rec.px[0];
    return sum;
}

void Settings(float fps) {
    GFILE_VIDEO_SETTINGS v{};
    v.size = sizeof v;
    GetGVideoSettings(&v);
    v.playbackRate = fps;
    v.crf = 18;
    snprintf(v.preset, sizeof v.preset, "medium");
    v.threads = kThreads;
    SetGVideoSettings(&v);
}

long long FileBytes(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return 0;
    fseek(f, 0, SEEK_END);
    const long long n = ftell(f);
    fclose(f);
    return n;
}

// state.range(0): the durability (GFILE_VIDEO_EVERY_PAGE or _COMPACT);
// state.range(1): the kind of frames.
void WriteH264Mp4(benchmark::State& state) {
    const int w = 640, h = 480, pages = 120, kind = static_cast<int>(state.range(1));
    const std::string name = "frames" + std::to_string(kind);
    const std::string mrf = Dir() / (name + ".mrf"), raw = Dir() / (name + ".raw"), ours = Dir() / "ours.mp4",
                      theirs = Dir() / "theirs.mp4";
    MakeSource(mrf, raw, w, h, 3, 1, pages, kind == 1 ? 24 : kind == 2 ? 8 : 0, kind == 2);
    Settings(30);
    SetGFileVideoDurability(static_cast<int>(state.range(0)));
    const std::string ffmpeg = "ffmpeg -v error -y -f rawvideo -pix_fmt bgr24 -s 640x480 -r 30 -i " + raw +
                               " -c:v libx264 -preset medium -crf 18 -threads " + std::to_string(kThreads) +
                               " -pix_fmt yuv420p " + theirs;
    benchutil::Paired(
        state, [&] { if (!Convert(mrf, ours)) state.SkipWithError("convert failed"); },
        [&] { Run(ffmpeg, state); });
    SetGFileVideoDurability(-1);
    const long long theirBytes = FileBytes(theirs);
    state.counters["size"] = theirBytes > 0 ? static_cast<double>(FileBytes(ours)) / static_cast<double>(theirBytes) : 0;
}

void MakeLongMp4(benchmark::State& state, const std::string& path) {
    Run("test -f " + path + " || ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 3000 "
        "-c:v libx264 -preset veryfast -crf 20 -g 60 -bf 2 -pix_fmt yuv420p " + path,
        state);
}

void ReadEveryFrame(benchmark::State& state) {
    const std::string mp4 = Dir() / "long.mp4";
    MakeLongMp4(state, mp4);
    GFILE_VIDEO_SETTINGS v{};
    v.size = sizeof v;
    GetGVideoSettings(&v);
    v.threads = kThreads;
    SetGVideoSettings(&v);
    const std::string ffmpeg = "ffmpeg -v error -threads " + std::to_string(kThreads) + " -i " + mp4 +
                               " -f rawvideo -pix_fmt bgr24 -y /dev/null";
    benchutil::Paired(state, [&] { benchmark::DoNotOptimize(ReadAll(mp4)); }, [&] { Run(ffmpeg, state); });
}

void LastPageVsFirst(benchmark::State& state) {
    const std::string mp4 = Dir() / "long.mp4";
    MakeLongMp4(state, mp4);
    CBaseFile* h = nullptr;
    OpenGFileStream(mp4.c_str(), 0, &h);
    std::vector<unsigned char> px(320 * 240 * 3);
    ReadGFilePage(h, 1500, 320 * 3, 240, px.data(), nullptr);  // the index is built once
    // One GOP (60 frames from the key frame 2940) read in order: what page
    // 2999 may cost at most.
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 2940; k < 3000; ++k) ReadGFilePage(h, k, 320 * 3, 240, px.data(), nullptr);
    const double gop = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchutil::Paired(
        state, [&] { ReadGFilePage(h, 2999, 320 * 3, 240, px.data(), nullptr); },
        [&] { ReadGFilePage(h, 0, 320 * 3, 240, px.data(), nullptr); });
    state.counters["gop_us"] = gop * 1e6;
    state.counters["last_per_gop"] = state.counters["ours_us"] / (gop * 1e6);
    CloseGFile(h);
}

void Ffv1(benchmark::State& state, bool write) {
    const int w = 640, h = 480, pages = 60;
    const std::string mrf = Dir() / "deep.mrf", raw = Dir() / "deep.raw", ours = Dir() / "ours.mkv",
                      theirs = Dir() / "theirs.mkv";
    MakeSource(mrf, raw, w, h, 1, 2, pages);
    Settings(30);
    const std::string encode = "ffmpeg -v error -y -f rawvideo -pix_fmt gray12le -s 640x480 -r 30 -i " + raw +
                               " -c:v ffv1 -level 3 -slices 4 -slicecrc 1 -g 1 -threads " + std::to_string(kThreads) +
                               " " + theirs;
    if (write) {
        benchutil::Paired(
            state, [&] { if (!Convert(mrf, ours)) state.SkipWithError("convert failed"); },
            [&] { Run(encode, state); });
        return;
    }
    Run(encode, state);
    if (!Convert(mrf, ours)) state.SkipWithError("convert failed");
    const std::string decode = "ffmpeg -v error -threads " + std::to_string(kThreads) + " -i " + theirs +
                               " -f rawvideo -pix_fmt gray12le -y /dev/null";
    benchutil::Paired(state, [&] { benchmark::DoNotOptimize(ReadAll(ours)); }, [&] { Run(decode, state); });
}

void Ffv1Write(benchmark::State& state) { Ffv1(state, true); }
void Ffv1Read(benchmark::State& state) { Ffv1(state, false); }

}  // namespace

int main(int argc, char** argv) {
    SetGFileConvention(GFILE_CONVENTION_STANDARD);
    if (!IsGVideoAvailable() || system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        fprintf(stderr, "bench_video: this build has no video libraries, or ffmpeg is missing\n");
        return 0;
    }
    benchmark::RegisterBenchmark("WriteH264Mp4", WriteH264Mp4)
        ->ArgNames({"compact", "frames"})
        ->ArgsProduct({{GFILE_VIDEO_EVERY_PAGE, GFILE_VIDEO_COMPACT}, {0, 1, 2}})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark("ReadEveryFrame", ReadEveryFrame)->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark("LastPageVsFirst", LastPageVsFirst)->Unit(benchmark::kMillisecond)->Iterations(20);
    benchmark::RegisterBenchmark("Ffv1Write", Ffv1Write)->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark("Ffv1Read", Ffv1Read)->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

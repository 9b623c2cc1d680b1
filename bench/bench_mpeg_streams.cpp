// MPEG streams from elsewhere: a 3000-frame 640 x 480 IPB stream made by
// ffmpeg, as an elementary stream, an MPEG-2 program stream and an MPEG-1
// system stream (and the library's own standard-convention recording, an
// intra system stream). The last page against the first for each form, and
// every page one by one in order against libavcodec decoding the whole file
// on one thread (decoding only: our side delivers blue-green-red pixels too)
// and against libavcodec + swscale delivering the same pixels; intra colour pictures of the library's own encoder decoded and delivered
// against libavcodec and swscale doing the same.
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "Kadrix.h"
#include "benchutil.h"

#ifdef KADRIX_BENCH_LIBAV
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}
#endif

namespace {

benchutil::ScratchDir g_dir("/dev/shm");
using Clock = std::chrono::steady_clock;
constexpr int kWidth = 640, kHeight = 480, kPages = 3000;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

enum Form { kElementary, kProgram, kSystem, kOwnSystem };
const char* const kNames[] = {"elementary", "program", "system", "own_system"};

const std::string& File(Form form) {
    static std::string paths[4];
    std::string& path = paths[form];
    if (!path.empty()) return path;
    path = g_dir / (std::string(kNames[form]) + ".mpg");
    const std::string source = "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 -frames:v " +
                               std::to_string(kPages) + " -g 15 -bf 2 -q:v 4 ";
    std::string cmd;
    if (form == kElementary) cmd = source + "-c:v mpeg2video -f mpeg2video '" + path + "'";
    if (form == kProgram) cmd = source + "-c:v mpeg2video -f vob '" + path + "'";
    if (form == kSystem) cmd = source + "-c:v mpeg1video -f mpeg '" + path + "'";
    if (form == kOwnSystem) {
        std::vector<unsigned char> px(static_cast<size_t>(kWidth) * kHeight * 3);
        SetGFileConvention(GFILE_CONVENTION_STANDARD);
        for (int p = 0; p < kPages; ++p) {
            for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>((i / 3 % kWidth + i / 3 / kWidth + p) & 0xFF);
            if (mpeg_encode(path.c_str(), px.data(), p, kWidth, kHeight, 24, 25.0f) != 0) abort();
        }
        SetGFileConvention(GFILE_CONVENTION_LEGACY);
        return path;
    }
    if (system(cmd.c_str()) != 0) abort();
    return path;
}

// Page 2999 against page 0, each a fresh path call (the index is cached
// after the first call). Goal: at most 1.2 for every form.
void BM_LastPageAgainstFirst(benchmark::State& state) {
    const Form form = static_cast<Form>(state.range(0));
    state.SetLabel(kNames[form]);
    std::vector<unsigned char> px(static_cast<size_t>(kWidth) * kHeight * 3);
    const char* path = File(form).c_str();
    int pages = 0;
    if (ReadGFilePagesNumber(path, &pages) != 0 || pages != kPages) abort();
    double first = 0, last = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        ReadGFile(path, 0, kWidth * 3, kHeight, px.data(), nullptr);
        auto t1 = Clock::now();
        ReadGFile(path, kPages - 1, kWidth * 3, kHeight, px.data(), nullptr);
        auto t2 = Clock::now();
        first += Seconds(t0, t1);
        last += Seconds(t1, t2);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["page0_ms"] = first / n * 1e3;
    state.counters["page2999_ms"] = last / n * 1e3;
    state.counters["ratio"] = last / first;
}
BENCHMARK(BM_LastPageAgainstFirst)->DenseRange(kElementary, kOwnSystem)->Unit(benchmark::kMillisecond)->Iterations(50);

#ifdef KADRIX_BENCH_LIBAV
// libavcodec decoding every frame of the file on one thread.
void DecodeWholeWithLibav(const std::string& path) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) abort();
    if (avformat_find_stream_info(format, nullptr) < 0) abort();
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
    AVCodecContext* cx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(cx, format->streams[stream]->codecpar);
    cx->thread_count = 1;
    if (avcodec_open2(cx, codec, nullptr) != 0) abort();
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int frames = 0;
    auto drain = [&] {
        while (avcodec_receive_frame(cx, frame) == 0) ++frames;
    };
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == stream && avcodec_send_packet(cx, packet) == 0) drain();
        av_packet_unref(packet);
    }
    avcodec_send_packet(cx, nullptr);
    drain();
    if (frames != kPages) abort();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&cx);
    avformat_close_input(&format);
}

// Our side of the in-order comparisons: every page through one handle,
// delivered as blue-green-red rows.
void ReadEveryPage(const std::string& path, int pages, int width, int height, std::vector<unsigned char>* bgr) {
    CBaseFile* h = nullptr;
    if (OpenGFileStream(path.c_str(), 0, &h) != 0) abort();
    for (int p = 0; p < pages; ++p) ReadGFilePage(h, p, width * 3, height, bgr->data(), nullptr);
    CloseGFile(h);
}

// 24 intra 1280 x 1024 colour pictures of the library's encoder.
constexpr int kWideWidth = 1280, kWideHeight = 1024, kWidePages = 24;
const std::string& WideFile() {
    static std::string path;
    if (!path.empty()) return path;
    path = g_dir / "wide.mpg";
    std::vector<unsigned char> px(static_cast<size_t>(kWideWidth) * kWideHeight * 3);
    for (int p = 0; p < kWidePages; ++p) {
        for (int y = 0; y < kWideHeight; ++y)
            for (int x = 0; x < kWideWidth; ++x)
                for (int c = 0; c < 3; ++c)
                    px[(static_cast<size_t>(y) * kWideWidth + x) * 3 + c] = static_cast<unsigned char>(
                        128 + 60 * std::sin((x + 3 * p) / (19.0 + 4 * c)) * std::cos(y / 27.0) + ((x * 7 + y * 3) & 7));
        if (mpeg_encode(path.c_str(), px.data(), p, kWideWidth, kWideHeight, 24, 25.0f) != 0) abort();
    }
    return path;
}

// libavcodec decoding every picture and swscale turning each into
// blue-green-red rows.
void DecodeAndConvertWithLibav(const std::string& path, int pictures, std::vector<unsigned char>* bgr) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) abort();
    if (avformat_find_stream_info(format, nullptr) < 0) abort();
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
    AVCodecContext* cx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(cx, format->streams[stream]->codecpar);
    cx->thread_count = 1;
    if (avcodec_open2(cx, codec, nullptr) != 0) abort();
    SwsContext* sws = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int frames = 0;
    auto drain = [&] {
        while (avcodec_receive_frame(cx, frame) == 0) {
            sws = sws_getCachedContext(sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                       frame->width, frame->height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr,
                                       nullptr);
            uint8_t* dst[1] = {bgr->data()};
            const int stride[1] = {frame->width * 3};
            sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
            ++frames;
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == stream && avcodec_send_packet(cx, packet) == 0) drain();
        av_packet_unref(packet);
    }
    avcodec_send_packet(cx, nullptr);
    drain();
    if (frames != pictures) abort();
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&cx);
    avformat_close_input(&format);
}

// Every picture decoded once and delivered (pages in order through one
// handle), against libavcodec + swscale. Goal: speed at least 1.0.
void BM_IntraColourAgainstLibavcodecSwscale(benchmark::State& state) {
    std::vector<unsigned char> px(static_cast<size_t>(kWideWidth) * kWideHeight * 3);
    const std::string& path = WideFile();
    benchutil::Paired(
        state,
        [&] { ReadEveryPage(path, kWidePages, kWideWidth, kWideHeight, &px); },
        [&] { DecodeAndConvertWithLibav(path, kWidePages, &px); });
}
BENCHMARK(BM_IntraColourAgainstLibavcodecSwscale)->Unit(benchmark::kMillisecond)->Iterations(20);

// Every page of the IPB stream in order through one handle, against
// libavcodec decoding the whole file (goal: speed at least 1.0) and, beside
// it, against libavcodec with swscale delivering the same blue-green-red
// rows: the same work on both sides.
void BM_EveryPageInOrder(benchmark::State& state) {
    const Form form = static_cast<Form>(state.range(0));
    const bool delivered = state.range(1) != 0;
    state.SetLabel(std::string(kNames[form]) + (delivered ? " vs libavcodec+swscale" : " vs libavcodec"));
    std::vector<unsigned char> px(static_cast<size_t>(kWidth) * kHeight * 3);
    const std::string& path = File(form);
    benchutil::Paired(
        state,
        [&] { ReadEveryPage(path, kPages, kWidth, kHeight, &px); },
        [&] {
            if (delivered)
                DecodeAndConvertWithLibav(path, kPages, &px);
            else
                DecodeWholeWithLibav(path);
        });
}
BENCHMARK(BM_EveryPageInOrder)
    ->Args({kElementary, 0})
    ->Args({kProgram, 0})
    ->Args({kElementary, 1})
    ->Args({kProgram, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
#endif

}  // namespace

BENCHMARK_MAIN();

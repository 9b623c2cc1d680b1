// Video files (MP4, MOV, M4V, MKV, AVI) through FFmpeg's libraries.
//
// The library's own layout is delivered whatever the stream holds: grey
// streams as 8-bit grey or 16-bit words of their depth, every other stream
// as blue-green-red of 8 bits, or of 16-bit words when its samples are
// deeper. Page n is frame n in presentation order: the index of every packet
// of the video stream (time stamp, decode position, key flag) is built once
// per handle, and a page is decoded from the last key frame before it, or
// from where the decoder stands when that is nearer.
//
// What the writers put in the file:
//   MP4, MOV, M4V  H.264 (libx264), yuv420p by default, yuv444p and 10 bits
//                  on request; grey pages go into the luma plane at full
//                  range, so a decoder gives the grey values back; no
//                  page held back by the encoder, each page a fragment
//                  while writing, a regular file (index in front) at the end;
//                  compact files (SetGFileVideoDurability) keep the
//                  encoder's tuning, a fragment from key frame to key frame
//   MKV            FFV1, lossless: gray/grayN for grey, gbrp/gbrpN for
//                  colour; each page's BORDER_DATA record rides with its
//                  frame as a Matroska BlockAdditional (id 1, the 1024 bytes)
//   AVI            MJPEG (yuvj444p) by default, or FFV1
// Every file carries the recorded frame rate beside the playback rate as
// the container tag "recorded_frame_rate" (in MP4 and MOV as an mdta key),
// deep samples their depth as "recorded_bits", grey pages in a YUV stream
// "recorded_colour" grey, and pages of an odd size in a 4:2:0 stream (padded
// by repeating the last column or row) their size as "recorded_size", so they
// read back as they were written. The records of MP4, MOV,
// M4V and AVI files go to the "<file>.extra.bin" sidecar, as for every other
// container.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/convention.h"
#include "core/durable.h"
#include "core/internal.h"
#include "core/ownership.h"
#include "core/registry.h"

namespace {

std::mutex gSettingsMutex;
GFILE_VIDEO_SETTINGS gSettings = {sizeof(GFILE_VIDEO_SETTINGS), 0.0f, 18, "medium", 420, 8, GFILE_VIDEO_CODEC_MJPEG, 0};

GFILE_VIDEO_SETTINGS CurrentSettings() {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    return gSettings;
}

std::atomic<int> gDurability{-1};
thread_local int tDurability = -1;

int Durability() { return kadrix::SettingInForce(tDurability, gDurability, GFILE_VIDEO_EVERY_PAGE); }

bool KnownDurability(int d) { return d == -1 || d == GFILE_VIDEO_EVERY_PAGE || d == GFILE_VIDEO_COMPACT; }

const char* const kPresets[] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                "medium",    "slow",      "slower",   "veryslow", "placebo"};

}  // namespace

extern "C" KADRIX_API int SetGVideoSettings(const GFILE_VIDEO_SETTINGS* s) {
    if (!s || s->size != sizeof(GFILE_VIDEO_SETTINGS)) return GFILE_ERR_HANDLE;
    bool preset = false;
    for (const char* p : kPresets) preset = preset || strncmp(s->preset, p, sizeof s->preset) == 0;
    if (!(s->playbackRate >= 0.0f && s->playbackRate <= 1000.0f) || s->crf < 0 || s->crf > 51 || !preset ||
        (s->chroma != 420 && s->chroma != 444) || (s->bitDepth != 8 && s->bitDepth != 10) ||
        (s->aviCodec != GFILE_VIDEO_CODEC_DEFAULT && s->aviCodec != GFILE_VIDEO_CODEC_MJPEG &&
         s->aviCodec != GFILE_VIDEO_CODEC_FFV1) ||
        s->threads < 0 || s->threads > 256)
        return GFILE_ERR_UNSUPPORTED;
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    gSettings = *s;
    gSettings.preset[sizeof gSettings.preset - 1] = '\0';
    if (gSettings.aviCodec == GFILE_VIDEO_CODEC_DEFAULT) gSettings.aviCodec = GFILE_VIDEO_CODEC_MJPEG;
    return 0;
}

extern "C" KADRIX_API int GetGVideoSettings(GFILE_VIDEO_SETTINGS* s) {
    if (!s || s->size != sizeof(GFILE_VIDEO_SETTINGS)) return GFILE_ERR_HANDLE;
    *s = CurrentSettings();
    return 0;
}

extern "C" KADRIX_API int SetGFileVideoDurability(int durability) {
    if (!KnownDurability(durability)) return GFILE_ERR_HANDLE;
    gDurability.store(durability, std::memory_order_relaxed);
    return 0;
}

extern "C" KADRIX_API int SetGFileThreadVideoDurability(int durability) {
    if (!KnownDurability(durability)) return GFILE_ERR_HANDLE;
    tDurability = durability;
    return 0;
}

extern "C" KADRIX_API int GetGFileVideoDurability(void) { return Durability(); }

extern "C" KADRIX_API int GetGVideoFrameTime(CBaseFile* handle, int page, double* seconds) {
    CVideoFile* video = dynamic_cast<CVideoFile*>(handle);
    if (!video || !seconds) return GFILE_ERR_HANDLE;
    return video->FrameTime(page, seconds);
}

#ifdef KADRIX_HAVE_FFMPEG

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <dlfcn.h>

namespace {

// FFmpeg's libraries are opened on the first use of a video file, not
// linked with the library: with what they need they are some 140 shared
// libraries (26 MB of resident memory, and the time to load them at the
// start of every process) that a program reading TIFF or MRF files never
// uses. The video code calls them through this table; without them, every
// function of the table does nothing and gives 0, and video files are
// refused naming what is missing.
#define KADRIX_AV_FUNCTIONS(X) \
    X(av_d2q) X(av_dict_copy) X(av_dict_free) X(av_dict_get) \
    X(av_dict_set) X(av_find_best_stream) X(av_frame_alloc) X(av_frame_free) \
    X(av_frame_get_buffer) X(av_frame_make_writable) X(av_frame_unref) X(av_freep) \
    X(av_interleaved_write_frame) X(av_log_set_level) X(av_mallocz) X(av_opt_set) \
    X(av_opt_set_double) X(av_opt_set_int) X(av_packet_alloc) X(av_packet_free) \
    X(av_packet_get_side_data) X(av_packet_new_side_data) X(av_packet_rescale_ts) X(av_packet_unref) \
    X(av_pix_fmt_desc_get) X(av_read_frame) X(av_seek_frame) X(av_strerror) \
    X(av_write_frame) X(av_write_trailer) X(avcodec_alloc_context3) X(avcodec_find_encoder) \
    X(avcodec_find_encoder_by_name) X(avcodec_flush_buffers) X(avcodec_free_context) X(avcodec_get_name) \
    X(avcodec_open2) X(avcodec_parameters_copy) X(avcodec_parameters_from_context) X(avcodec_parameters_to_context) \
    X(avcodec_receive_frame) X(avcodec_receive_packet) X(avcodec_send_frame) X(avcodec_send_packet) \
    X(avformat_alloc_context) X(avformat_alloc_output_context2) X(avformat_close_input) X(avformat_find_stream_info) X(avformat_free_context) \
    X(avformat_index_get_entry_from_timestamp) X(avformat_new_stream) X(avformat_open_input) X(avformat_seek_file) \
    X(avformat_write_header) X(avio_closep) X(avio_flush) X(avio_open) \
    X(sws_freeContext) X(sws_getCachedContext) X(sws_getCoefficients) X(sws_scale) \
    X(sws_setColorspaceDetails)

template <class F>
struct AvNothing;
template <class R, class... A>
struct AvNothing<R (*)(A...)> {
    static R Call(A...) { return R(); }
};

// (Some of the functions are marked for their results to be used, which
// means nothing for the ones that do nothing.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
struct AvLibraries {
#define KADRIX_AV_POINTER(name) decltype(&::name) name = AvNothing<decltype(&::name)>::Call;
    KADRIX_AV_FUNCTIONS(KADRIX_AV_POINTER)
#undef KADRIX_AV_POINTER
    std::string missing;  // the library or function not found; empty when all were
};
#pragma GCC diagnostic pop

// The libraries of the major versions this build was compiled against,
// opened once and never closed.
const AvLibraries& Av() {
    static const AvLibraries libraries = [] {
        AvLibraries none, found;
        const char* names[] = {"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
                               "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
                               "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
                               "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR)};
        std::vector<void*> handles;
        for (const char* name : names) {
            void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                none.missing = name;
                return none;
            }
            handles.push_back(handle);
        }
        auto find = [&](const char* name) -> void* {
            for (void* handle : handles)
                if (void* f = dlsym(handle, name)) return f;
            return nullptr;
        };
#define KADRIX_AV_LOAD(name)                                                   \
    if (void* f = find(#name)) {                                               \
        found.name = reinterpret_cast<decltype(&::name)>(f);                   \
    } else {                                                                   \
        none.missing = std::string("the function ") + #name + " of FFmpeg's libraries"; \
        return none;                                                           \
    }
        KADRIX_AV_FUNCTIONS(KADRIX_AV_LOAD)
#undef KADRIX_AV_LOAD
        return found;
    }();
    return libraries;
}

}  // namespace

extern "C" KADRIX_API int IsGVideoAvailable(void) { return Av().missing.empty() ? 1 : 0; }

namespace {

constexpr size_t kRecordBytes = 1024;
constexpr double kMostPlayed = 120;  // frames per second
constexpr size_t kSwsAlign = 64;
constexpr int64_t kMaxPixels = int64_t{1} << 26;  // 64 M pixels: 8192 x 8192
constexpr double kSlowMotion = 30;
constexpr char kRecordedRateKey[] = "recorded_frame_rate";
constexpr char kRecordedBitsKey[] = "recorded_bits";
constexpr char kRecordedSizeKey[] = "recorded_size";  // "65x49": the pages' size before padding
constexpr char kRecordedColourKey[] = "recorded_colour";  // "grey": pages of grey in the luma plane

// Whether FFmpeg's libraries are there; the library prints nothing, so
// their own messages are silenced once.
bool Ready() {
    static std::once_flag once;
    std::call_once(once, [] { Av().av_log_set_level(AV_LOG_QUIET); });
    return Av().missing.empty();
}

std::string NotReady() { return "video needs FFmpeg's libraries: " + Av().missing + " cannot be loaded"; }

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    Av().av_strerror(code, text, sizeof text);
    return text;
}

// One packet of the video stream, in decode order.
struct PacketEntry {
    int64_t ts;      // presentation time stamp (the decode stamp when there is none)
    int64_t dts;
    int64_t pos;     // byte position, -1 when the demuxer does not know it
    bool key;
    int decodeIndex;
};

// The coder's side that a reader and a writer both hold, freed by either
// before its container.
struct Coder {
    AVCodecContext* codec = nullptr;
    SwsContext* sws = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;

    void FreeCoder() {
        Av().sws_freeContext(sws);
        sws = nullptr;
        Av().av_frame_free(&frame);
        Av().av_packet_free(&packet);
        Av().avcodec_free_context(&codec);
    }
};

struct Reader : Coder {
    AVFormatContext* format = nullptr;
    int stream = -1;
    std::vector<PacketEntry> decodeOrder;   // every packet, as stored
    std::vector<int> presentation;          // page -> decode index
    std::vector<int> lastKeyBefore;         // decode index -> last key frame at or before it
    bool indexed = false;
    std::string failure;                    // why the file cannot be read (set once)
    // The decoder's place: packets fed up to nextFeed - 1, frames delivered up to lastOut.
    bool active = false;
    int nextFeed = 0;
    int64_t lastOut = INT64_MIN;
    bool drained = false;
    bool pending = false;                   // r->packet waits to be sent again
    bool lumaGrey = false;                  // grey pages written here into a YUV stream: its luma plane
    int streamDepth = 8;                    // bits of the stream's samples
    _GFILE_INFO info{};
    int delivered = 0;                      // 0 grey8, 1 grey16, 2 bgr24, 3 bgr48
    int depth = 8;                          // significant bits of a delivered sample
    double rate = 0;                        // frames per second
    double timeBase = 0;                    // seconds per time-stamp unit
    bool records = false;                   // packets carry the records

    ~Reader() {
        FreeCoder();
        Av().avformat_close_input(&format);
    }
};

struct Writer : Coder {
    AVFormatContext* format = nullptr;
    AVStream* stream = nullptr;
    bool open = false;
    int64_t next = 0;
    int width = 0, height = 0;              // of the pages
    unsigned bits = 0, colorFormat = 0;
    int depth = 8;                          // bits per sample of the pages
    std::vector<std::vector<uint8_t>> pendingRecords;  // records of frames the encoder still holds
    bool recordsInFile = false;
    const char* muxer = nullptr;
    bool fragmented = false;                // ISO media written as fragments, made regular at the end
    bool everyPage = true;                  // each page out and in the file before its write returns
    std::vector<uint8_t> staging;            // a padded or widened copy of a page

    ~Writer() {
        FreeCoder();
        if (format) {
            if (format->pb) Av().avio_closep(&format->pb);
            Av().avformat_free_context(format);
        }
    }
};

bool IsMkv(int type) { return type == GFILE_TYPE_MKV; }
bool IsH264Type(int type) { return type == GFILE_TYPE_MP4 || type == GFILE_TYPE_MOV || type == GFILE_TYPE_M4V; }

}  // namespace

struct CVideoFile::State {
    Reader* reader = nullptr;
    Writer* writer = nullptr;
    ~State() {
        delete reader;
        delete writer;
    }
};

CVideoFile::CVideoFile(const char* p) : CBaseFile(p), state_(new (std::nothrow) State) {}

CVideoFile::~CVideoFile() {
    CloseStream();
    delete state_;
}

namespace {

// --- reading ---

bool Fail(Reader* r, const std::string& why) {
    if (r->failure.empty()) r->failure = why;
    return false;
}

int Refused(const Reader& r) { return kadrix::Refuse(GFILE_ERR_READ, r.failure); }

// A tag of ours: its own key, or in AVI (whose INFO list keeps only known
// keys) a "key=value" item of the comment, items separated by ";".
std::string Tag(AVDictionary* d, const char* key) {
    AVDictionaryEntry* e = Av().av_dict_get(d, key, nullptr, 0);
    if (e && e->value) return e->value;
    e = Av().av_dict_get(d, "comment", nullptr, 0);
    const std::string comment = e && e->value ? e->value : "";
    const std::string item = std::string(key) + "=";
    for (size_t at = 0; at < comment.size();) {
        const size_t end = std::min(comment.find(';', at), comment.size());
        if (comment.compare(at, item.size(), item) == 0) return comment.substr(at + item.size(), end - at - item.size());
        at = end + 1;
    }
    return "";
}

double MetadataNumber(AVDictionary* d, const char* key) { return atof(Tag(d, key).c_str()); }

// The layout pages are delivered in, from the decoder's pixel format.
bool ChooseDelivery(Reader* r) {
    const AVPixFmtDescriptor* d = Av().av_pix_fmt_desc_get(r->codec->pix_fmt);
    if (!d) return Fail(r, "the video stream has no pixel format the libraries know");
    const int depth = d->comp[0].depth;
    r->lumaGrey = Tag(r->format->metadata, kRecordedColourKey) == "grey" && d->nb_components == 3 &&
                  !(d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BE)) && d->comp[0].plane == 0;
    const bool grey = r->lumaGrey ||
                      (d->nb_components <= 2 && !(d->flags & AV_PIX_FMT_FLAG_RGB) && !(d->flags & AV_PIX_FMT_FLAG_PAL));
    const bool deep = depth > 8;
    r->delivered = grey ? (deep ? 1 : 0) : (deep ? 3 : 2);
    r->depth = deep ? std::min(depth, 16) : 8;
    const double bits = MetadataNumber(r->format->metadata, kRecordedBitsKey);
    // Deep pages written here come back at their depth: exactly from a wider
    // lossless container, rescaled from the 10 bits of an H.264 stream.
    if (deep && bits >= 9 && bits <= 16) r->depth = static_cast<int>(bits);
    // FFV1 keeps the pages' values as they are in a container at least as
    // deep; the other codecs hold them scaled to the stream's depth.
    r->streamDepth = r->codec->codec_id == AV_CODEC_ID_FFV1 ? r->depth : std::min(depth, 16);
    _GFILE_INFO& i = r->info;
    i = _GFILE_INFO{};
    i.size = sizeof i;
    i.width = static_cast<uint32_t>(r->codec->width);
    i.height = static_cast<uint32_t>(r->codec->height);
    // Pages of an odd size written here: the frames carry a repeated column or row.
    unsigned pw = 0, ph = 0;
    if (sscanf(Tag(r->format->metadata, kRecordedSizeKey).c_str(), "%ux%u", &pw, &ph) == 2 && pw >= 1 && ph >= 1 &&
        pw <= i.width && i.width - pw <= 1 && ph <= i.height && i.height - ph <= 1) {
        i.width = pw;
        i.height = ph;
    }
    i.bitsPerPixel = static_cast<uint32_t>(grey ? r->depth : 3 * r->depth);
    i.colorFormat = grey ? 0 : 2;
    i.compression = 1;
    i.frameRate = static_cast<float>(r->rate);
    i.hasBorderData = r->records ? 1 : 0;
    uint32_t bytes = 0;
    if (!kadrix::CheckedFrameBytes(i.width, i.height, deep ? (grey ? 16 : 48) : (grey ? 8 : 24), &bytes))
        return Fail(r, "a frame of " + std::to_string(i.width) + " x " + std::to_string(i.height) +
                           " pixels is larger than the library reads");
    return true;
}

bool OpenReader(Reader* r, const char* path, int threads) {
    if (!Ready()) return Fail(r, NotReady());
    int rc = Av().avformat_open_input(&r->format, path, nullptr, nullptr);
    if (rc < 0) {
        // A fragmented MP4 cut inside a fragment (a writer killed, or the tail
        // never reached the disk) fails where the demuxer walks every fragment
        // to open it; told to leave them to the reads, it opens, and the
        // index below keeps the whole pages before the cut.
        r->format = Av().avformat_alloc_context();
        if (!r->format) return Fail(r, "out of memory");
        r->format->flags |= AVFMT_FLAG_IGNIDX;
        const int again = Av().avformat_open_input(&r->format, path, nullptr, nullptr);
        if (again < 0) return Fail(r, std::string("cannot be read as video (") + AvError(rc) + ")");
        rc = again;
    }
    r->format->max_analyze_duration = 5 * AV_TIME_BASE;
    rc = Av().avformat_find_stream_info(r->format, nullptr);
    if (rc < 0) return Fail(r, "its streams cannot be read (" + AvError(rc) + ")");
    const AVCodec* decoder = nullptr;
    r->stream = Av().av_find_best_stream(r->format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (r->stream == AVERROR_DECODER_NOT_FOUND) {
        for (unsigned s = 0; s < r->format->nb_streams; ++s)
            if (r->format->streams[s]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
                return Fail(r, std::string("its video codec ") +
                                   Av().avcodec_get_name(r->format->streams[s]->codecpar->codec_id) +
                                   " is not in this build's libraries");
    }
    if (r->stream < 0 || !decoder) return Fail(r, "it holds no video stream");
    AVStream* st = r->format->streams[r->stream];
    r->codec = Av().avcodec_alloc_context3(decoder);
    if (!r->codec || Av().avcodec_parameters_to_context(r->codec, st->codecpar) < 0) return Fail(r, "out of memory");
    r->codec->thread_count = threads;
    // The decoder takes its frame buffers from the stream's header: no more
    // than a frame the library delivers may hold.
    r->codec->max_pixels = kMaxPixels;
    if (static_cast<int64_t>(st->codecpar->width) * st->codecpar->height > kMaxPixels)
        return Fail(r, "a frame of " + std::to_string(st->codecpar->width) + " x " + std::to_string(st->codecpar->height) +
                           " pixels is larger than the library reads");
    rc = Av().avcodec_open2(r->codec, decoder, nullptr);
    if (rc < 0) return Fail(r, std::string("its ") + decoder->name + " stream cannot be decoded (" + AvError(rc) + ")");
    if (r->codec->width <= 0 || r->codec->height <= 0) return Fail(r, "its video stream has no frame size");
    r->packet = Av().av_packet_alloc();
    r->frame = Av().av_frame_alloc();
    if (!r->packet || !r->frame) return Fail(r, "out of memory");
    r->timeBase = av_q2d(st->time_base);
    return true;
}

bool BuildIndex(Reader* r) {
    AVStream* st = r->format->streams[r->stream];
    bool cut = false;
    while (true) {
        const int rc = Av().av_read_frame(r->format, r->packet);
        if (rc == AVERROR_EOF) break;
        if (rc < 0) {
            if (r->decodeOrder.empty()) return Fail(r, "its first packet cannot be read (" + AvError(rc) + ")");
            cut = true;
            break;  // a file cut short: the pages before the damage stay readable
        }
        if (r->packet->stream_index == r->stream && !(r->packet->flags & AV_PKT_FLAG_DISCARD)) {
            // A packet shorter than the container's index says it is stored:
            // the file ends inside it (a writer killed in its fragment).
            const AVIndexEntry* stored =
                r->packet->dts != AV_NOPTS_VALUE
                    ? Av().avformat_index_get_entry_from_timestamp(st, r->packet->dts, AVSEEK_FLAG_ANY | AVSEEK_FLAG_BACKWARD)
                    : nullptr;
            if (stored && stored->timestamp == r->packet->dts && stored->size > r->packet->size) {
                Av().av_packet_unref(r->packet);
                cut = true;
                break;
            }
            PacketEntry e;
            e.dts = r->packet->dts;
            e.ts = r->packet->pts != AV_NOPTS_VALUE ? r->packet->pts : r->packet->dts;
            if (e.ts == AV_NOPTS_VALUE) e.ts = static_cast<int64_t>(r->decodeOrder.size());
            e.pos = r->packet->pos;
            e.key = (r->packet->flags & AV_PKT_FLAG_KEY) != 0;
            e.decodeIndex = static_cast<int>(r->decodeOrder.size());
            if (r->decodeOrder.size() >= static_cast<size_t>(INT32_MAX) - 1) {
                Av().av_packet_unref(r->packet);
                break;
            }
            if (Av().av_packet_get_side_data(r->packet, AV_PKT_DATA_MATROSKA_BLOCKADDITIONAL, nullptr)) r->records = true;
            r->decodeOrder.push_back(e);
        }
        Av().av_packet_unref(r->packet);
    }
    if (r->decodeOrder.empty()) return Fail(r, "its video stream holds no frames");
    // Cut inside a group of pictures whose frames are shown in another order
    // than stored (B-frames): frames of it shown before the last one kept
    // may be lost, and the pages after them would be numbered wrong. Only
    // the groups before its key frame are kept, as every frame decoded
    // before a key frame is shown before the frames decoded after it.
    const bool reordered = st->codecpar->video_delay > 0 ||
                           std::any_of(r->decodeOrder.begin(), r->decodeOrder.end(),
                                       [](const PacketEntry& e) { return e.ts != e.dts && e.dts != AV_NOPTS_VALUE; });
    if (cut && reordered) {
        size_t lastKey = r->decodeOrder.size() - 1;
        while (lastKey > 0 && !r->decodeOrder[lastKey].key) --lastKey;
        r->decodeOrder.resize(lastKey);
        if (r->decodeOrder.empty())
            return Fail(r, "it is cut short inside its first group of pictures, whose frames are stored out of order");
    }
    // Streams whose first packet is no key frame (cut from a longer one) still start there.
    r->decodeOrder[0].key = true;
    const size_t n = r->decodeOrder.size();
    r->presentation.resize(n);
    for (size_t i = 0; i < n; ++i) r->presentation[i] = static_cast<int>(i);
    std::stable_sort(r->presentation.begin(), r->presentation.end(),
                     [&](int a, int b) { return r->decodeOrder[a].ts < r->decodeOrder[b].ts; });
    r->lastKeyBefore.resize(n);
    int key = 0;
    for (size_t i = 0; i < n; ++i) {
        if (r->decodeOrder[i].key) key = static_cast<int>(i);
        r->lastKeyBefore[i] = key;
    }
    // The rate: what the file keeps as recorded, else the stream's average.
    double rate = MetadataNumber(r->format->metadata, kRecordedRateKey);
    if (!(rate > 0)) rate = MetadataNumber(st->metadata, kRecordedRateKey);
    if (!(rate > 0) && st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) rate = av_q2d(st->avg_frame_rate);
    if (!(rate > 0) && n > 1) {
        const double span = static_cast<double>(r->decodeOrder[static_cast<size_t>(r->presentation[n - 1])].ts -
                                                r->decodeOrder[static_cast<size_t>(r->presentation[0])].ts) *
                            r->timeBase;
        if (span > 0) rate = static_cast<double>(n - 1) / span;
    }
    if (!(rate > 0) && st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0) rate = av_q2d(st->r_frame_rate);
    r->rate = rate > 0 && std::isfinite(rate) ? rate : 0;
    r->indexed = true;
    return ChooseDelivery(r);
}

Reader* ReaderOf(CVideoFile::State* state, const char* path) {
    if (!state) return nullptr;
    if (!state->reader) {
        state->reader = new (std::nothrow) Reader;
        if (!state->reader) return nullptr;
        if (OpenReader(state->reader, path, CurrentSettings().threads)) BuildIndex(state->reader);
    }
    return state->reader;
}

// Words copied from a stream of another depth than the pages': to theirs.
void Rescale(const Reader& r, uint8_t* out, int rowBytes, int rows, size_t need) {
    if (r.delivered != 1 && r.delivered != 3) return;
    if (r.streamDepth == r.depth) return;
    const int up = r.depth - r.streamDepth;
    for (int y = 0; y < rows; ++y) {
        uint8_t* row = out + static_cast<size_t>(y) * rowBytes;
        for (size_t k = 0; k + 1 < need; k += 2) {
            uint16_t v;
            memcpy(&v, row + k, 2);
            v = static_cast<uint16_t>(up > 0 ? v << up : v >> -up);
            memcpy(row + k, &v, 2);
        }
    }
}

// Copies the decoded frame into the caller's rows in the delivered layout.
bool Deliver(Reader* r, const AVFrame* f, int rowBytes, int rows, unsigned char* out) {
    // The pages' size; the frames may be a column and a row larger (padded here).
    const int w = static_cast<int>(r->info.width), h = static_cast<int>(r->info.height);
    const int fw = r->codec->width, fh = r->codec->height;
    if (f->width != fw || f->height != fh) return Fail(r, "the frame size changes within the stream");
    const int sampleBytes = r->delivered == 0 || r->delivered == 2 ? 1 : 2;
    const int channels = r->delivered >= 2 ? 3 : 1;
    const size_t need = static_cast<size_t>(w) * channels * sampleBytes;
    if (rowBytes <= 0 || static_cast<size_t>(rowBytes) < need) return Fail(r, "the row buffer is too small");
    const int n = std::min(rows, h);
    const AVPixelFormat fmt = static_cast<AVPixelFormat>(f->format);
    const AVPixFmtDescriptor* d = Av().av_pix_fmt_desc_get(fmt);
    const int shift = r->delivered == 1 || r->delivered == 3 ? 16 - r->depth : 0;
    // Grey and planar RGB come over sample for sample: exact for lossless streams.
    const bool planarRgb = d && (d->flags & AV_PIX_FMT_FLAG_RGB) && (d->flags & AV_PIX_FMT_FLAG_PLANAR) &&
                           !(d->flags & AV_PIX_FMT_FLAG_BE) && d->nb_components == 3;
    const bool plainGrey = d && r->delivered <= 1 && !(d->flags & AV_PIX_FMT_FLAG_BE) && d->comp[0].plane == 0 &&
                           d->comp[0].step == (r->delivered ? 2 : 1) && (d->nb_components <= 2 || r->lumaGrey);
    if (plainGrey) {
        for (int y = 0; y < n; ++y) {
            const uint8_t* src = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
            memcpy(out + static_cast<size_t>(y) * rowBytes, src, need);
        }
        Rescale(*r, out, rowBytes, n, need);
        return true;
    }
    if ((fmt == AV_PIX_FMT_BGR0 || fmt == AV_PIX_FMT_BGRA) && r->delivered == 2) {
        for (int y = 0; y < n; ++y) {
            const uint8_t* src = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
            uint8_t* dst = out + static_cast<size_t>(y) * rowBytes;
            for (int x = 0; x < w; ++x) memcpy(dst + 3 * x, src + 4 * x, 3);
        }
        return true;
    }
    if (planarRgb) {
        const int bytes = d->comp[0].depth > 8 ? 2 : 1;
        if ((bytes == 2) != (sampleBytes == 2)) return Fail(r, "unexpected sample size");
        // The components of gbrp are red, green, blue (in planes 2, 0, 1); delivered blue, green, red.
        const int plane[3] = {d->comp[2].plane, d->comp[1].plane, d->comp[0].plane};
        for (int y = 0; y < n; ++y) {
            uint8_t* dst = out + static_cast<size_t>(y) * rowBytes;
            for (int c = 0; c < 3; ++c) {
                const uint8_t* src = f->data[plane[c]] + static_cast<ptrdiff_t>(y) * f->linesize[plane[c]];
                if (bytes == 1)
                    for (int x = 0; x < w; ++x) dst[3 * x + c] = src[x];
                else
                    for (int x = 0; x < w; ++x) memcpy(dst + 6 * x + 2 * c, src + 2 * x, 2);
            }
        }
        Rescale(*r, out, rowBytes, n, need);
        return true;
    }
    const AVPixelFormat target = r->delivered == 0 ? AV_PIX_FMT_GRAY8
                                 : r->delivered == 1 ? AV_PIX_FMT_GRAY16LE
                                 : r->delivered == 2 ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_BGR48LE;
    r->sws = Av().sws_getCachedContext(r->sws, fw, fh, fmt, fw, fh, target, SWS_BICUBIC,
                                  nullptr, nullptr, nullptr);
    if (!r->sws) return Fail(r, std::string("frames of ") + (d ? d->name : "?") + " cannot be converted");
    // The colour matrix and range the stream says it uses (BT.601 when it says nothing).
    const int space = f->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709
                      : f->colorspace == AVCOL_SPC_BT2020_NCL || f->colorspace == AVCOL_SPC_BT2020_CL ? SWS_CS_BT2020
                                                                                                      : SWS_CS_DEFAULT;
    const int fullRange = f->color_range == AVCOL_RANGE_JPEG || (d && strstr(d->name, "yuvj")) ? 1 : 0;
    Av().sws_setColorspaceDetails(r->sws, Av().sws_getCoefficients(space), fullRange, Av().sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                             1 << 16, 1 << 16);
    // Full rows in a buffer of our own (aligned rows and a margin: swscale's
    // vector loops write whole vectors), then only the caller's rows.
    const size_t frameRow = static_cast<size_t>(fw) * channels * sampleBytes;
    const size_t stride = (frameRow + kSwsAlign - 1) / kSwsAlign * kSwsAlign;
    std::vector<uint8_t> whole(stride * static_cast<size_t>(fh) + kSwsAlign);
    uint8_t* dst[4] = {whole.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {static_cast<int>(stride), 0, 0, 0};
    if (Av().sws_scale(r->sws, f->data, f->linesize, 0, fh, dst, dstStride) != fh)
        return Fail(r, "a frame cannot be converted");
    for (int y = 0; y < n; ++y) {
        uint8_t* row = out + static_cast<size_t>(y) * rowBytes;
        memcpy(row, whole.data() + static_cast<size_t>(y) * stride, need);
        if (shift > 0)
            for (size_t k = 0; k + 1 < need; k += 2) {
                uint16_t v;
                memcpy(&v, row + k, 2);
                v = static_cast<uint16_t>(v >> shift);
                memcpy(row + k, &v, 2);
            }
    }
    return true;
}

bool Seek(Reader* r, int key) {
    Av().avcodec_flush_buffers(r->codec);
    Av().av_packet_unref(r->packet);
    r->pending = false;
    r->active = false;
    r->drained = false;
    r->lastOut = INT64_MIN;
    const PacketEntry& k = r->decodeOrder[static_cast<size_t>(key)];
    const int64_t at = k.dts != AV_NOPTS_VALUE ? k.dts : k.ts;
    if (Av().av_seek_frame(r->format, r->stream, at, AVSEEK_FLAG_BACKWARD) < 0) {
        const PacketEntry& first = r->decodeOrder[0];
        if (Av().av_seek_frame(r->format, r->stream, first.dts != AV_NOPTS_VALUE ? first.dts : first.ts,
                          AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0 &&
            Av().avformat_seek_file(r->format, -1, INT64_MIN, 0, 0, AVSEEK_FLAG_BYTE) < 0)
            return Fail(r, "the file cannot be read from its start again");
    }
    r->active = true;
    r->nextFeed = -1;  // not known until the first packet is matched to the index
    return true;
}

// The index of the packet just read, matched by position (or by stamp).
int Locate(const Reader& r, const AVPacket* p, int hint) {
    const auto same = [&](const PacketEntry& e) {
        return (p->pos >= 0 && e.pos >= 0) ? e.pos == p->pos : e.dts == p->dts && e.ts == (p->pts != AV_NOPTS_VALUE ? p->pts : p->dts);
    };
    const int n = static_cast<int>(r.decodeOrder.size());
    if (hint >= 0 && hint < n && same(r.decodeOrder[static_cast<size_t>(hint)])) return hint;
    for (int i = 0; i < n; ++i)
        if (same(r.decodeOrder[static_cast<size_t>(i)])) return i;
    return -1;
}

// Decodes until the frame stamped `ts` comes out; it stays in r->frame.
bool DecodeTo(Reader* r, int key, int64_t ts, int page) {
    const std::string lost = "frame " + std::to_string(page) + " cannot be decoded";
    while (true) {
        int rc = Av().avcodec_receive_frame(r->codec, r->frame);
        if (rc == 0) {
            const int64_t got = r->frame->best_effort_timestamp != AV_NOPTS_VALUE ? r->frame->best_effort_timestamp
                                                                                : r->frame->pts;
            r->lastOut = got;
            if (got == ts) return true;
            if (got > ts && got != AV_NOPTS_VALUE) return Fail(r, lost + " (the decoder passed over it)");
            Av().av_frame_unref(r->frame);
            continue;
        }
        if (rc == AVERROR_EOF) {
            r->active = false;
            return Fail(r, lost + " (the stream ends before it)");
        }
        if (rc != AVERROR(EAGAIN)) return Fail(r, lost + " (" + AvError(rc) + ")");
        if (r->drained) {
            r->active = false;
            return Fail(r, lost + " (the stream ends before it)");
        }
        if (!r->pending) {
            rc = Av().av_read_frame(r->format, r->packet);
            if (rc < 0) {
                r->drained = true;
                Av().avcodec_send_packet(r->codec, nullptr);
                continue;
            }
            if (r->packet->stream_index != r->stream || (r->packet->flags & AV_PKT_FLAG_DISCARD)) {
                Av().av_packet_unref(r->packet);
                continue;
            }
            const int at = Locate(*r, r->packet, r->nextFeed);
            if (at >= 0) r->nextFeed = at + 1;
            // Packets before the key frame were reached by a coarse seek: not needed.
            if (at >= 0 && at < key) {
                Av().av_packet_unref(r->packet);
                continue;
            }
        }
        rc = Av().avcodec_send_packet(r->codec, r->packet);
        // A decoder that wants its frames taken first gets the packet again.
        r->pending = rc == AVERROR(EAGAIN);
        if (r->pending) continue;
        Av().av_packet_unref(r->packet);
        if (rc < 0 && rc != AVERROR_INVALIDDATA) return Fail(r, lost + " (" + AvError(rc) + ")");
    }
}

// The record that rides with the packet of `decodeIndex` (MKV written here).
bool RecordOf(Reader* r, int decodeIndex, unsigned char* extra) {
    const PacketEntry& e = r->decodeOrder[static_cast<size_t>(decodeIndex)];
    const int64_t at = e.dts != AV_NOPTS_VALUE ? e.dts : e.ts;
    r->active = false;  // the demuxer moves
    r->pending = false;
    Av().av_packet_unref(r->packet);
    Av().avcodec_flush_buffers(r->codec);
    if (Av().av_seek_frame(r->format, r->stream, at, AVSEEK_FLAG_BACKWARD) < 0) return false;
    for (int guard = 0; guard < 1 << 16; ++guard) {
        if (Av().av_read_frame(r->format, r->packet) < 0) return false;
        const bool ours = r->packet->stream_index == r->stream && Locate(*r, r->packet, decodeIndex) == decodeIndex;
        if (ours) {
            size_t size = 0;
            const uint8_t* side = Av().av_packet_get_side_data(r->packet, AV_PKT_DATA_MATROSKA_BLOCKADDITIONAL, &size);
            const bool found = side && size == 8 + kRecordBytes;
            if (found) memcpy(extra, side + 8, kRecordBytes);
            Av().av_packet_unref(r->packet);
            return found;
        }
        Av().av_packet_unref(r->packet);
    }
    return false;
}

}  // namespace

int CVideoFile::ReadHeader(_GFILE_INFO* info) {
    if (!info) return GFILE_ERR_FORMAT;
    Reader* r = ReaderOf(state_, path);
    if (!r) return GFILE_ERR_READ;
    if (!r->indexed || !r->failure.empty()) return Refused(*r);
    *info = r->info;
    return 0;
}

int CVideoFile::ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) {
    return kadrix::ReadHeaderThenGreyRamp(*this, info, palette);
}

int CVideoFile::ReadPagesNumber(int* pages) {
    if (!pages) return GFILE_ERR_READ;
    Reader* r = ReaderOf(state_, path);
    if (!r) return GFILE_ERR_READ;
    if (!r->indexed) return Refused(*r);
    *pages = static_cast<int>(r->presentation.size());
    return 0;
}

int CVideoFile::FrameTime(int page, double* seconds) {
    Reader* r = ReaderOf(state_, path);
    if (!r) return GFILE_ERR_READ;
    if (!r->indexed) return Refused(*r);
    if (page < 0 || static_cast<size_t>(page) >= r->presentation.size()) return GFILE_ERR_HANDLE;
    const int64_t first = r->decodeOrder[static_cast<size_t>(r->presentation[0])].ts;
    *seconds = static_cast<double>(r->decodeOrder[static_cast<size_t>(r->presentation[static_cast<size_t>(page)])].ts - first) *
               r->timeBase;
    return 0;
}

int CVideoFile::ReadPage(int page, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) {
    if (!pixels) return GFILE_ERR_READ;
    Reader* r = ReaderOf(state_, path);
    if (!r) return GFILE_ERR_READ;
    if (!r->indexed || !r->failure.empty()) return Refused(*r);
    if (page < 0 || static_cast<size_t>(page) >= r->presentation.size()) return GFILE_ERR_HANDLE;
    const int d = r->presentation[static_cast<size_t>(page)];
    const int64_t ts = r->decodeOrder[static_cast<size_t>(d)].ts;
    // The last key frame before the page in decode order that is not shown
    // after it: a leading frame of an open GOP needs the key frame before.
    int key = r->lastKeyBefore[static_cast<size_t>(d)];
    while (key > 0 && r->decodeOrder[static_cast<size_t>(key)].ts > ts)
        key = r->lastKeyBefore[static_cast<size_t>(key - 1)];
    // Carry on from where the decoder stands when that is past the key frame
    // and before the page; seek otherwise.
    // A drained decoder still holds the last frames of the stream, in order.
    const bool carryOn = r->active && r->nextFeed >= key && r->lastOut < ts;
    if (!carryOn && !Seek(r, key)) return Refused(*r);
    if (!DecodeTo(r, key, ts, page) || !Deliver(r, r->frame, rowBytes, rows, pixels)) {
        const int rc = Refused(*r);
        r->failure.clear();  // other pages may still be readable
        r->active = false;
        Av().av_frame_unref(r->frame);
        return rc;
    }
    // Delivered, but not whole as the file holds it: the caller hears of it.
    const bool concealed = r->frame->decode_error_flags != 0 || (r->frame->flags & AV_FRAME_FLAG_CORRUPT);
    Av().av_frame_unref(r->frame);
    if (extra) ReadExtraBorderData(page, extra);
    if (concealed) kadrix::Refuse(0, "frame " + std::to_string(page) + " is damaged in the file; the decoder concealed it");
    return 0;
}

int CVideoFile::ReadExtraBorderData(int page, unsigned char* extra) {
    if (!extra) return GFILE_ERR_FORMAT;
    Reader* r = ReaderOf(state_, path);
    if (r && r->indexed && r->records) {
        memset(extra, 0, kRecordBytes);
        if (page < 0 || static_cast<size_t>(page) >= r->presentation.size()) return GFILE_ERR_FORMAT;
        return RecordOf(r, r->presentation[static_cast<size_t>(page)], extra) ? 0 : GFILE_ERR_FORMAT;
    }
    return ReadExtraDataMulti(page, extra, static_cast<int>(kRecordBytes));
}

int CVideoFile::ReadTag(int, int*) { return GFILE_ERR_FORMAT; }

int CVideoFile::WriteTag(int, int) { return kadrix::Refuse("a tag trailer in a video file"); }

// --- writing ---

namespace {

bool WFail(const std::string& why) {
    kadrix::Refuse(GFILE_ERR_WRITE, why);
    return false;
}

struct Plan {
    AVCodecID codec;
    AVPixelFormat pixels;
    bool grey = false;
    bool h264 = false;
    bool lumaGrey = false;  // grey pages in the luma plane of a YUV stream
};

// The codec and pixel format a page of `info` is written with.
bool PlanFor(int type, const _GFILE_INFO& info, const GFILE_VIDEO_SETTINGS& s, Plan* plan) {
    const bool grey = info.colorFormat == 0 || info.colorFormat == 1;
    const bool rgb = info.colorFormat == 2;
    if ((!grey && !rgb) || info.bayer)
        return WFail(std::string(info.bayer ? "raw colour-mosaic" : "alpha") +
                     " pages are not written to video (--debayer makes colour of a mosaic)");
    const unsigned depth = grey ? info.bitsPerPixel : info.bitsPerPixel / 3;
    if ((grey && (info.bitsPerPixel < 8 || info.bitsPerPixel > 16)) ||
        (rgb && (info.bitsPerPixel % 3 != 0 || depth < 8 || depth > 16)))
        return WFail(std::to_string(info.bitsPerPixel) + "-bit pages are not written to video");
    plan->grey = grey;
    const bool ffv1 = IsMkv(type) || (type == GFILE_TYPE_AVI && s.aviCodec == GFILE_VIDEO_CODEC_FFV1);
    if (ffv1) {
        plan->codec = AV_CODEC_ID_FFV1;
        static const AVPixelFormat kGrey[17] = {
            AV_PIX_FMT_GRAY8,    AV_PIX_FMT_GRAY8,    AV_PIX_FMT_GRAY8,    AV_PIX_FMT_GRAY8,    AV_PIX_FMT_GRAY8,
            AV_PIX_FMT_GRAY8,    AV_PIX_FMT_GRAY8,    AV_PIX_FMT_GRAY8,    AV_PIX_FMT_GRAY8,    AV_PIX_FMT_GRAY9LE,
            AV_PIX_FMT_GRAY10LE, AV_PIX_FMT_GRAY12LE, AV_PIX_FMT_GRAY12LE, AV_PIX_FMT_GRAY16LE, AV_PIX_FMT_GRAY16LE,
            AV_PIX_FMT_GRAY16LE, AV_PIX_FMT_GRAY16LE};
        // FFV1 takes 8-bit colour packed (bgr0), deeper colour planar.
        static const AVPixelFormat kRgb[17] = {
            AV_PIX_FMT_BGR0,     AV_PIX_FMT_BGR0,     AV_PIX_FMT_BGR0,     AV_PIX_FMT_BGR0,     AV_PIX_FMT_BGR0,
            AV_PIX_FMT_BGR0,     AV_PIX_FMT_BGR0,     AV_PIX_FMT_BGR0,     AV_PIX_FMT_BGR0,     AV_PIX_FMT_GBRP9LE,
            AV_PIX_FMT_GBRP10LE, AV_PIX_FMT_GBRP12LE, AV_PIX_FMT_GBRP12LE, AV_PIX_FMT_GBRP14LE, AV_PIX_FMT_GBRP14LE,
            AV_PIX_FMT_GBRP16LE, AV_PIX_FMT_GBRP16LE};
        plan->pixels = grey ? kGrey[depth] : kRgb[depth];
        return true;
    }
    if (depth != 8 && !(IsH264Type(type) && s.bitDepth == 10))
        return WFail(std::to_string(depth) + "-bit samples are not written to " +
                     (type == GFILE_TYPE_AVI ? "MJPEG AVI" : "8-bit H.264") +
                     " (--depth 8 with --window or --normalize makes 8-bit pages; MKV keeps them)");
    if (type == GFILE_TYPE_AVI) {
        plan->codec = AV_CODEC_ID_MJPEG;
        plan->pixels = AV_PIX_FMT_YUVJ444P;
        plan->lumaGrey = grey;
        return true;
    }
    plan->codec = AV_CODEC_ID_H264;
    plan->h264 = true;
    plan->lumaGrey = grey;
    const bool ten = s.bitDepth == 10;
    plan->pixels = s.chroma == 444 ? (ten ? AV_PIX_FMT_YUV444P10LE : AV_PIX_FMT_YUV444P)
                                   : (ten ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P);
    return true;
}

bool Send(Writer* w, const AVFrame* frame);

bool OpenWriter(Writer* w, int type, const char* path, const _GFILE_INFO& info, const GFILE_VIDEO_SETTINGS& s) {
    if (!Ready()) return WFail(NotReady());
    Plan plan;
    if (!PlanFor(type, info, s, &plan)) return false;
    const AVCodec* encoder = plan.h264 ? Av().avcodec_find_encoder_by_name("libx264") : Av().avcodec_find_encoder(plan.codec);
    if (!encoder)
        return WFail(std::string("the ") + (plan.h264 ? "libx264" : Av().avcodec_get_name(plan.codec)) +
                     " encoder is not in this build's libraries");
    // M4V through the muxer that marks its files so ("ipod": brand "M4V ").
    const char* muxer = IsMkv(type)                ? "matroska"
                        : type == GFILE_TYPE_AVI   ? "avi"
                        : type == GFILE_TYPE_MOV   ? "mov"
                        : type == GFILE_TYPE_M4V   ? "ipod"
                                                   : "mp4";
    int rc = Av().avformat_alloc_output_context2(&w->format, nullptr, muxer, path);
    if (rc < 0 || !w->format) return WFail("cannot make a " + std::string(muxer) + " file (" + AvError(rc) + ")");
    // The same pages make the same bytes: no random segment ids, no library version.
    w->format->flags |= AVFMT_FLAG_BITEXACT;
    w->width = static_cast<int>(info.width);
    w->height = static_cast<int>(info.height);
    w->bits = info.bitsPerPixel;
    w->colorFormat = info.colorFormat;
    w->depth = static_cast<int>(plan.grey ? info.bitsPerPixel : info.bitsPerPixel / 3);
    // 4:2:0 and MJPEG want even sizes: the last column and row are repeated.
    const bool even = plan.pixels == AV_PIX_FMT_YUV420P || plan.pixels == AV_PIX_FMT_YUV420P10LE;
    const int cw = even ? (w->width + 1) & ~1 : w->width, ch = even ? (w->height + 1) & ~1 : w->height;

    // Without a playback rate a file plays at the recorded one when a player
    // can (up to 120 fps), faster recordings at 30 fps: in slow motion.
    const double playback = s.playbackRate > 0                                ? s.playbackRate
                            : info.frameRate > 0 && info.frameRate <= kMostPlayed ? info.frameRate
                            : info.frameRate > 0                              ? kSlowMotion
                                                                               : 25.0;
    AVRational rate = Av().av_d2q(playback, 1000000);
    if (rate.num <= 0 || rate.den <= 0) rate = AVRational{25, 1};
    w->codec = Av().avcodec_alloc_context3(encoder);
    w->stream = Av().avformat_new_stream(w->format, nullptr);
    w->frame = Av().av_frame_alloc();
    w->packet = Av().av_packet_alloc();
    if (!w->codec || !w->stream || !w->frame || !w->packet) return WFail("out of memory");
    w->codec->width = cw;
    w->codec->height = ch;
    w->codec->pix_fmt = plan.pixels;
    w->codec->time_base = av_inv_q(rate);
    w->codec->framerate = rate;
    w->codec->thread_count = s.threads;
    w->codec->sample_aspect_ratio = AVRational{1, 1};
    w->codec->flags |= AV_CODEC_FLAG_BITEXACT;
    if (plan.codec == AV_CODEC_ID_FFV1) {
        w->codec->level = 3;
        w->codec->bits_per_raw_sample = w->depth > 8 ? std::max(w->depth, Av().av_pix_fmt_desc_get(plan.pixels)->comp[0].depth) : 8;
        w->codec->gop_size = 1;
        w->codec->thread_type = FF_THREAD_SLICE;
        Av().av_opt_set_int(w->codec->priv_data, "slices", 4, 0);
        Av().av_opt_set_int(w->codec->priv_data, "slicecrc", 1, 0);
    } else if (plan.codec == AV_CODEC_ID_MJPEG) {
        w->codec->thread_type = FF_THREAD_SLICE;  // frame threads would hold pages back
        w->codec->flags |= AV_CODEC_FLAG_QSCALE;
        w->codec->global_quality = FF_QP2LAMBDA * 1;
        w->codec->qmin = w->codec->qmax = 1;
        w->codec->color_range = AVCOL_RANGE_JPEG;
    } else {
        Av().av_opt_set(w->codec->priv_data, "preset", s.preset, 0);
        // No page held back (no B-frames, no look-ahead, threads over slices
        // of one picture, not over pictures): each page's packet is out when
        // its page is in, and reaches the file before the page is reported.
        // Compact files keep the encoder's own tuning and hold pages back.
        w->everyPage = Durability() != GFILE_VIDEO_COMPACT;
        if (w->everyPage) {
            Av().av_opt_set(w->codec->priv_data, "tune", "zerolatency", 0);
            w->codec->thread_type = FF_THREAD_SLICE;
        }
        Av().av_opt_set_double(w->codec->priv_data, "crf", s.crf, 0);
        w->codec->color_range = plan.grey ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;

        w->codec->colorspace = AVCOL_SPC_SMPTE170M;
        w->codec->color_primaries = AVCOL_PRI_SMPTE170M;
        w->codec->color_trc = AVCOL_TRC_SMPTE170M;
    }
    if (w->format->oformat->flags & AVFMT_GLOBALHEADER) w->codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    rc = Av().avcodec_open2(w->codec, encoder, nullptr);
    if (rc < 0) return WFail(std::string("the ") + encoder->name + " encoder refuses these pages (" + AvError(rc) + ")");
    if (Av().avcodec_parameters_from_context(w->stream->codecpar, w->codec) < 0) return WFail("out of memory");
    w->stream->time_base = w->codec->time_base;
    w->stream->avg_frame_rate = rate;
    w->stream->r_frame_rate = rate;
    char text[64];
    snprintf(text, sizeof text, "%.9g", static_cast<double>(info.frameRate));
    if (info.frameRate > 0) Av().av_dict_set(&w->format->metadata, kRecordedRateKey, text, 0);
    if (w->depth > 8) Av().av_dict_set(&w->format->metadata, kRecordedBitsKey, std::to_string(w->depth).c_str(), 0);
    if (plan.lumaGrey) Av().av_dict_set(&w->format->metadata, kRecordedColourKey, "grey", 0);
    if (cw != w->width || ch != w->height)
        Av().av_dict_set(&w->format->metadata, kRecordedSizeKey,
                    (std::to_string(w->width) + "x" + std::to_string(w->height)).c_str(), 0);
    if (type == GFILE_TYPE_AVI) {
        std::string comment;
        for (const AVDictionaryEntry* e = nullptr; (e = Av().av_dict_get(w->format->metadata, "", e, AV_DICT_IGNORE_SUFFIX));)
            comment += (comment.empty() ? "" : ";") + std::string(e->key) + "=" + e->value;
        Av().av_dict_set(&w->format->metadata, "comment", comment.c_str(), 0);
    }
    w->frame->format = plan.pixels;
    w->frame->width = cw;
    w->frame->height = ch;
    w->frame->color_range = w->codec->color_range;
    w->frame->colorspace = w->codec->colorspace;
    if (Av().av_frame_get_buffer(w->frame, 0) < 0) return WFail("out of memory");
    rc = Av().avio_open(&w->format->pb, path, AVIO_FLAG_WRITE);
    if (rc < 0) return WFail(std::string("cannot create the file (") + AvError(rc) + ")");
    // ISO media keep their index at the end: while pages come, the file is
    // its header with an empty index, then fragments (one per page, or in
    // compact files one from each key frame to the next), readable as far
    // as they go; the end makes it a regular file.
    w->fragmented = IsH264Type(type);
    w->muxer = muxer;
    AVDictionary* options = nullptr;
    if (w->fragmented)
        Av().av_dict_set(&options, "movflags",
                         w->everyPage ? "+use_metadata_tags+frag_custom+empty_moov+default_base_moof"
                                      : "+use_metadata_tags+frag_keyframe+empty_moov+default_base_moof",
                         0);
    rc = Av().avformat_write_header(w->format, &options);
    Av().av_dict_free(&options);
    if (rc < 0) return WFail(std::string("cannot write the file's header (") + AvError(rc) + ")");
    w->recordsInFile = IsMkv(type);
    w->open = true;
    return true;
}

uint16_t Word(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// Fills the encoder's frame from a page in the library's layout.
bool FillFrame(Writer* w, const uint8_t* page) {
    if (Av().av_frame_make_writable(w->frame) < 0) return WFail("out of memory");
    AVFrame* f = w->frame;
    const int pw = w->width, ph = w->height, fw = f->width, fh = f->height;
    const bool grey = w->colorFormat != 2;
    const int sampleBytes = w->depth > 8 ? 2 : 1;
    const size_t row = static_cast<size_t>(pw) * (grey ? 1 : 3) * sampleBytes;
    const AVPixFmtDescriptor* d = Av().av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    const bool yuv = !(d->flags & AV_PIX_FMT_FLAG_RGB) && d->nb_components == 3;
    const int outDepth = d->comp[0].depth;
    auto src = [&](int x, int y) { return page + static_cast<size_t>(std::min(y, ph - 1)) * row +
                                          static_cast<size_t>(std::min(x, pw - 1)) * (grey ? 1 : 3) * sampleBytes; };
    if (grey && !yuv) {  // FFV1 grey: the samples as they are
        for (int y = 0; y < fh; ++y) memcpy(f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0], src(0, y), row);
        return true;
    }
    if (f->format == AV_PIX_FMT_BGR0) {  // FFV1 8-bit colour: blue, green, red and a spare byte
        for (int y = 0; y < fh; ++y) {
            uint8_t* dst = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
            const uint8_t* s = src(0, y);
            for (int x = 0; x < pw; ++x) {
                memcpy(dst + 4 * x, s + 3 * x, 3);
                dst[4 * x + 3] = 0;
            }
        }
        return true;
    }
    if (!grey && (d->flags & AV_PIX_FMT_FLAG_RGB)) {  // FFV1 deep colour: planar, components red, green, blue
        const int plane[3] = {d->comp[2].plane, d->comp[1].plane, d->comp[0].plane};
        for (int y = 0; y < fh; ++y)
            for (int c = 0; c < 3; ++c) {
                uint8_t* dst = f->data[plane[c]] + static_cast<ptrdiff_t>(y) * f->linesize[plane[c]];
                const uint8_t* s = src(0, y);
                if (sampleBytes == 1)
                    for (int x = 0; x < pw; ++x) dst[x] = s[3 * x + c];
                else
                    for (int x = 0; x < pw; ++x) memcpy(dst + 2 * x, s + 6 * x + 2 * c, 2);
            }
        return true;
    }
    if (grey) {  // H.264 grey: the luma plane at full range, chroma neutral
        const int shift = outDepth - w->depth;  // 8 -> 10 bits: << 2; 12 -> 10: >> 2
        for (int y = 0; y < fh; ++y) {
            uint8_t* dst = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
            for (int x = 0; x < fw; ++x) {
                const uint8_t* s = src(x, y);
                unsigned v = sampleBytes == 1 ? *s : Word(s);
                v = shift >= 0 ? v << shift : v >> -shift;
                if (outDepth > 8) {
                    const uint16_t o = static_cast<uint16_t>(std::min(v, (1u << outDepth) - 1));
                    memcpy(dst + 2 * x, &o, 2);
                } else {
                    dst[x] = static_cast<uint8_t>(std::min(v, 255u));
                }
            }
        }
        const int cw = AV_CEIL_RSHIFT(fw, d->log2_chroma_w), chh = AV_CEIL_RSHIFT(fh, d->log2_chroma_h);
        for (int p = 1; p < 3; ++p)
            for (int y = 0; y < chh; ++y) {
                uint8_t* dst = f->data[p] + static_cast<ptrdiff_t>(y) * f->linesize[p];
                for (int x = 0; x < cw; ++x) {
                    if (outDepth > 8) {
                        const uint16_t o = static_cast<uint16_t>(1u << (outDepth - 1));
                        memcpy(dst + 2 * x, &o, 2);
                    } else {
                        dst[x] = 128;
                    }
                }
            }
        return true;
    }
    // Colour into YUV: padded to the frame's size, widened to 16-bit full
    // scale when deep, then converted by swscale (BT.601).
    const AVPixelFormat from = sampleBytes == 1 ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_BGR48LE;
    // Aligned rows and a margin: swscale's vector loops read whole vectors.
    const size_t frow = (static_cast<size_t>(fw) * 3 * sampleBytes + kSwsAlign - 1) / kSwsAlign * kSwsAlign;
    w->staging.assign(frow * static_cast<size_t>(fh) + kSwsAlign, 0);
    for (int y = 0; y < fh; ++y) {
        uint8_t* dst = w->staging.data() + static_cast<size_t>(y) * frow;
        memcpy(dst, src(0, y), row);
        for (int x = pw; x < fw; ++x) memcpy(dst + static_cast<size_t>(x) * 3 * sampleBytes, src(x, y), 3u * sampleBytes);
        if (sampleBytes == 2 && w->depth < 16)
            for (size_t k = 0; k + 1 < static_cast<size_t>(fw) * 6; k += 2) {
                const uint16_t v = Word(dst + k);
                const uint16_t o = static_cast<uint16_t>(v << (16 - w->depth) | v >> (2 * w->depth - 16));
                memcpy(dst + k, &o, 2);
            }
    }
    w->sws = Av().sws_getCachedContext(w->sws, fw, fh, from, fw, fh, static_cast<AVPixelFormat>(f->format),
                                  SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
    if (!w->sws) return WFail("the pages cannot be converted for the encoder");
    const int full = f->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    Av().sws_setColorspaceDetails(w->sws, Av().sws_getCoefficients(SWS_CS_DEFAULT), 1, Av().sws_getCoefficients(SWS_CS_DEFAULT), full,
                             0, 1 << 16, 1 << 16);
    const uint8_t* in[4] = {w->staging.data(), nullptr, nullptr, nullptr};
    const int inStride[4] = {static_cast<int>(frow), 0, 0, 0};
    if (Av().sws_scale(w->sws, in, inStride, 0, fh, f->data, f->linesize) != fh)
        return WFail("the pages cannot be converted for the encoder");
    return true;
}

// Sends a frame (null: the end) and writes every packet the encoder gives.
bool Send(Writer* w, const AVFrame* frame) {
    int rc = Av().avcodec_send_frame(w->codec, frame);
    if (rc < 0) return WFail("the encoder failed (" + AvError(rc) + ")");
    while (true) {
        rc = Av().avcodec_receive_packet(w->codec, w->packet);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) return WFail("the encoder failed (" + AvError(rc) + ")");
        if (w->recordsInFile && !w->pendingRecords.empty()) {
            // FFV1 codes every frame alone: packets come in page order.
            std::vector<uint8_t>& record = w->pendingRecords.front();
            if (!record.empty()) {
                uint8_t* side = Av().av_packet_new_side_data(w->packet, AV_PKT_DATA_MATROSKA_BLOCKADDITIONAL, 8 + kRecordBytes);
                if (!side) return WFail("out of memory");
                memset(side, 0, 8);
                side[7] = 1;  // BlockAddID 1, big-endian
                memcpy(side + 8, record.data(), kRecordBytes);
            }
            w->pendingRecords.erase(w->pendingRecords.begin());
        }
        Av().av_packet_rescale_ts(w->packet, w->codec->time_base, w->stream->time_base);
        w->packet->stream_index = w->stream->index;
        rc = Av().av_interleaved_write_frame(w->format, w->packet);
        if (rc < 0) return WFail("cannot write the file (" + AvError(rc) + ")");
    }
}

// The fragmented file at `path` rewritten as a regular one, its index in
// front (what players, editors and browsers read best; ffprobe counts its
// frames and duration from the index). Written beside it under a temporary
// name and renamed over it: a writer killed meanwhile leaves the fragmented
// file whole, and a failure leaves it in place, said so.
int CopyExtradata(const AVCodecParameters* from, AVCodecParameters* to) {
    Av().av_freep(&to->extradata);
    to->extradata_size = 0;
    if (from->extradata_size <= 0) return 0;
    to->extradata = static_cast<uint8_t*>(Av().av_mallocz(static_cast<size_t>(from->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!to->extradata) return AVERROR(ENOMEM);
    memcpy(to->extradata, from->extradata, static_cast<size_t>(from->extradata_size));
    to->extradata_size = from->extradata_size;
    return 0;
}

bool MakeRegular(const Writer& w, const char* path) {
    // ".kadrix-PID-talk.mp4.regular": the next convert to the file, or
    // repair, removes it once its process has ended.
    const char* slash = strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    const std::string temporary =
        std::string(path, static_cast<size_t>(base - path)) + ".kadrix-" + std::to_string(getpid()) + "-" + base + ".regular";
    AVFormatContext* in = nullptr;
    AVFormatContext* out = nullptr;
    AVPacket* packet = Av().av_packet_alloc();
    std::string failure;
    int64_t copied = 0;
    int rc = packet ? Av().avformat_open_input(&in, path, nullptr, nullptr) : AVERROR(ENOMEM);
    if (rc >= 0 && in->nb_streams != 1) rc = AVERROR_INVALIDDATA;
    if (rc >= 0) rc = Av().avformat_alloc_output_context2(&out, nullptr, w.muxer, temporary.c_str());
    AVStream* stream = rc >= 0 ? Av().avformat_new_stream(out, nullptr) : nullptr;
    if (rc >= 0 && !stream) rc = AVERROR(ENOMEM);
    if (rc >= 0) rc = Av().avcodec_parameters_copy(stream->codecpar, w.stream->codecpar);
    // The packets come as stored (length-prefixed NAL units), the encoder's
    // header as start codes: the stored form of both, from the file.
    if (rc >= 0) rc = CopyExtradata(in->streams[0]->codecpar, stream->codecpar);
    if (rc >= 0) {
        out->flags |= AVFMT_FLAG_BITEXACT;
        stream->codecpar->codec_tag = 0;
        stream->time_base = w.codec->time_base;
        stream->avg_frame_rate = w.stream->avg_frame_rate;
        stream->r_frame_rate = w.stream->r_frame_rate;
        rc = Av().av_dict_copy(&out->metadata, w.format->metadata, 0);
    }
    if (rc >= 0) rc = Av().avio_open(&out->pb, temporary.c_str(), AVIO_FLAG_WRITE);
    if (rc >= 0) {
        AVDictionary* options = nullptr;
        Av().av_dict_set(&options, "movflags", "+use_metadata_tags+faststart", 0);
        rc = Av().avformat_write_header(out, &options);
        Av().av_dict_free(&options);
    }
    // Fragments keep no edit list: a stream of B-frames starts there with
    // its first decode stamp at 0 and is shown late. Shown from 0 again, the
    // regular file's edit list takes the encoder's delay.
    int64_t firstShown = AV_NOPTS_VALUE;
    while (rc >= 0) {
        rc = Av().av_read_frame(in, packet);
        if (rc == AVERROR_EOF) {
            rc = 0;
            break;
        }
        if (rc < 0) break;
        if (firstShown == AV_NOPTS_VALUE) firstShown = packet->pts != AV_NOPTS_VALUE ? packet->pts : 0;
        if (packet->pts != AV_NOPTS_VALUE) packet->pts -= firstShown;
        if (packet->dts != AV_NOPTS_VALUE) packet->dts -= firstShown;
        Av().av_packet_rescale_ts(packet, in->streams[packet->stream_index]->time_base, stream->time_base);
        packet->stream_index = 0;
        packet->pos = -1;
        rc = Av().av_write_frame(out, packet);
        Av().av_packet_unref(packet);
        ++copied;
    }
    if (rc >= 0 && copied != w.next) {
        failure = "it holds " + std::to_string(copied) + " of the " + std::to_string(w.next) + " pages written";
        rc = AVERROR_INVALIDDATA;
    }
    if (rc >= 0) rc = Av().av_write_trailer(out);
    if (out && out->pb && Av().avio_closep(&out->pb) < 0 && rc >= 0) rc = AVERROR(EIO);
    Av().avformat_free_context(out);
    Av().avformat_close_input(&in);
    Av().av_packet_free(&packet);
    if (rc >= 0 && !kadrix::CommitPath(temporary.c_str(), w.next, true)) rc = AVERROR(errno);
    if (rc >= 0 && rename(temporary.c_str(), path) != 0) rc = AVERROR(errno);
    if (rc < 0) {
        unlink(temporary.c_str());
        return WFail("every page is in " + std::string(path) + ", but as fragments: it cannot be rewritten as a regular file (" +
                     (failure.empty() ? AvError(rc) : failure) + ")");
    }
    if (!kadrix::CommitFolderOf(path)) return WFail(std::string("cannot sync the folder of the file (") + strerror(errno) + ")");
    return true;
}

bool Finish(Writer* w, const char* path) {
    if (!w->open) return true;
    w->open = false;
    bool ok = Send(w, nullptr);
    const int rc = Av().av_write_trailer(w->format);
    if (rc < 0) ok = WFail("cannot finish the file (" + AvError(rc) + ")");
    if (Av().avio_closep(&w->format->pb) < 0) ok = WFail("cannot close the file");
    return ok && (!w->fragmented || MakeRegular(*w, path));
}

}  // namespace

int CVideoFile::CloseStream() {
    if (!state_ || !state_->writer) return 0;
    const bool ok = Finish(state_->writer, path);
    delete state_->writer;
    state_->writer = nullptr;
    return ok ? 0 : GFILE_ERR_WRITE;
}

int CVideoFile::WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD*, unsigned char* extra,
                          unsigned char* pixels) {
    if (!info || !pixels || !state_) return GFILE_ERR_WRITE;
    delete state_->reader;  // the file changes
    state_->reader = nullptr;
    if (page == 0) {
        delete state_->writer;
        state_->writer = new (std::nothrow) Writer;
        if (!state_->writer) return GFILE_ERR_WRITE;
        if (!OpenWriter(state_->writer, type, path, *info, CurrentSettings())) {
            delete state_->writer;
            state_->writer = nullptr;
            remove(path);
            return GFILE_ERR_WRITE;
        }
    }
    Writer* w = state_->writer;
    if (!w || !w->open) return GFILE_ERR_HANDLE;
    if (static_cast<int>(info->width) != w->width || static_cast<int>(info->height) != w->height ||
        info->bitsPerPixel != w->bits || info->colorFormat != w->colorFormat)
        return kadrix::Refuse(GFILE_ERR_WRITE, "a video keeps one page size and kind throughout");
    if (!FillFrame(w, pixels)) return GFILE_ERR_WRITE;
    if (w->recordsInFile)
        w->pendingRecords.push_back(extra && info->hasBorderData ? std::vector<uint8_t>(extra, extra + kRecordBytes)
                                                                 : std::vector<uint8_t>());
    w->frame->pts = w->next++;
    if (!Send(w, w->frame)) return GFILE_ERR_WRITE;
    if (!w->recordsInFile && extra && info->hasBorderData &&
        WriteExtraDataMulti(page, pageCount, extra, static_cast<int>(kRecordBytes)) != 0)
        return GFILE_ERR_WRITE;
    if (page >= pageCount - 1) {
        const int rc = CloseStream();
        if (rc != 0) return rc;
        if (!kadrix::CommitPath(path, static_cast<long long>(page) + 1, true)) return GFILE_ERR_WRITE;
    } else {
        // A coder that holds no page back has the page's packet out: the
        // muxer ends its cluster or fragment and the bytes go to the kernel,
        // so a writer that dies leaves a file with every page it reported.
        // A compact file's fragments end at key frames: the whole ones go.
        if (w->everyPage && Av().av_write_frame(w->format, nullptr) < 0)
            return kadrix::Refuse(GFILE_ERR_WRITE, "cannot write the file");
        Av().avio_flush(w->format->pb);
        if (w->format->pb->error < 0 || !kadrix::CommitPath(path, static_cast<long long>(page) + 1, false))
            return kadrix::Refuse(GFILE_ERR_WRITE, "cannot write the file (" + AvError(w->format->pb->error) + ")");
    }
    return 0;
}

#else  // built without FFmpeg's libraries

extern "C" KADRIX_API int IsGVideoAvailable(void) { return 0; }

struct CVideoFile::State {};

namespace {
int NotInBuild() { return kadrix::Refuse("video (this build has no FFmpeg libraries)"); }
}  // namespace

CVideoFile::CVideoFile(const char* p) : CBaseFile(p), state_(nullptr) {}
CVideoFile::~CVideoFile() {}
int CVideoFile::CloseStream() { return 0; }
int CVideoFile::ReadHeader(_GFILE_INFO*) { return NotInBuild(); }
int CVideoFile::ReadHeaderAndPalette(_GFILE_INFO*, tagRGBQUAD*) { return NotInBuild(); }
int CVideoFile::ReadPage(int, int, int, unsigned char*, unsigned char*) { return NotInBuild(); }
int CVideoFile::ReadTag(int, int*) { return GFILE_ERR_FORMAT; }
int CVideoFile::ReadExtraBorderData(int, unsigned char*) { return GFILE_ERR_FORMAT; }
int CVideoFile::ReadPagesNumber(int*) { return NotInBuild(); }
int CVideoFile::WritePage(int, int, _GFILE_INFO*, tagRGBQUAD*, unsigned char*, unsigned char*) { return NotInBuild(); }
int CVideoFile::WriteTag(int, int) { return NotInBuild(); }
int CVideoFile::FrameTime(int, double*) { return NotInBuild(); }

#endif

// --- the descriptors ---

namespace {

bool SniffAvi(const uint8_t* b, size_t n) { return kadrix::HasMagic(b, n, "RIFF", 4) && kadrix::HasMagic(b, n, "AVI ", 4, 8); }

// ISO base media files: the brand of the "ftyp" box tells them apart.
bool IsoBrand(const uint8_t* b, size_t n, const char* brand) {
    return kadrix::HasMagic(b, n, "ftyp", 4, 4) && kadrix::HasMagic(b, n, brand, 4, 8);
}
bool SniffMov(const uint8_t* b, size_t n) { return IsoBrand(b, n, "qt  "); }
bool SniffM4v(const uint8_t* b, size_t n) { return IsoBrand(b, n, "M4V "); }
bool SniffMp4(const uint8_t* b, size_t n) {
    return kadrix::HasMagic(b, n, "ftyp", 4, 4) && !SniffMov(b, n) && !SniffM4v(b, n);
}
bool SniffMkv(const uint8_t* b, size_t n) { return kadrix::HasMagic(b, n, "\x1a\x45\xdf\xa3", 4); }

#ifdef KADRIX_HAVE_FFMPEG
constexpr int kStandardSupported = 0;
#else
constexpr int kStandardSupported = GFILE_ERR_UNSUPPORTED;
#endif

// H.264 asked for 10 bits takes grey and colour pages of 8 to 16 bits (kept
// at 10 bits, read back at their own depth).
void H264SettingsKeep(unsigned* writes, kadrix::FormKeeps* keeps) {
    if (CurrentSettings().bitDepth != 10) return;
    *writes |= GFILE_WRITES_GREY16 | GFILE_WRITES_RGB48;
    keeps->grey = keeps->palette = keeps->rgb = kadrix::Depths(8, 16);
}

}  // namespace

namespace kadrix {
namespace {

// The legacy convention keeps these types without a class (OpenGFile -5,
// IsGFileTypeSupported -2); the standard convention reads and writes them.
constexpr FormatDescriptor Video(int type, const char* ext, const char* standardExts,
                                 bool (*sniff)(const uint8_t*, size_t), uint8_t recordFileFormat, bool lossless,
                                 bool h264) {
    const uint32_t depths = lossless ? Depths(8, 16) : Depth(8);
    return Describe(type, ext, nullptr)
        .StandardExts(standardExts)
        .Supported(GFILE_ERR_UNSUPPORTED)
        .StandardClass(Construct<CVideoFile>, kStandardSupported)
        // The stream's rate, and the recorded one as a tag.
        .With(kMultiPage | kRateInHeader | (lossless ? kLossless : 0))
        .Writes(lossless ? GFILE_WRITES_ALL : GFILE_WRITES_GREY8 | GFILE_WRITES_RGB24)
        .Records(GFILE_RECORDS_NONE, lossless ? GFILE_RECORDS_IN_FILE : GFILE_RECORDS_SIDECAR)
        .Keeps(FormKeeps(), FormKeeps().Grey(depths).Rgb(depths))
        .Sniff(sniff)
        .RecordFileFormat(recordFileFormat)
        .SettingsKeep(h264 ? H264SettingsKeep : nullptr);
}

}  // namespace

constexpr FormatDescriptor kAviFormat = Video(GFILE_TYPE_AVI, ".AVI", "", SniffAvi, 4, false, false);
constexpr FormatDescriptor kMp4Format = Video(GFILE_TYPE_MP4, ".MP4", "", SniffMp4, 0, false, true);
constexpr FormatDescriptor kMovFormat = Video(GFILE_TYPE_MOV, ".MOV", "", SniffMov, 0, false, true);
constexpr FormatDescriptor kM4vFormat = Video(GFILE_TYPE_M4V, ".M4V", "", SniffM4v, 0, false, true);
constexpr FormatDescriptor kMkvFormat = Video(GFILE_TYPE_MKV, "", ".MKV", SniffMkv, 0, true, false);
}  // namespace kadrix

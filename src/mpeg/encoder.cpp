// Intra-only MPEG-1 video encoder: a page is coded as one I picture on any
// thread (EncodePage), and one writer at a time starts a stream with it
// (page 0) or appends it to the stream in the file (WritePage). The stages
// live in encode_*.cpp; this file writes the stream's syntax.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>

#include "core/convention.h"
#include "core/internal.h"
#include "mpeg/encode_internal.h"

namespace {

using namespace kadrix::mpegenc;
namespace mpeg1 = kadrix::mpeg1;

constexpr int kBitRateField = 260000;    // units of 400 bit/s, rounded up
constexpr int kVbvBufferField = 20;      // units of 16384 bits
constexpr int kMaxSize = 4095;           // 12-bit size fields
constexpr int kMaxMacroblockRows = 175;  // slice start codes 01..AF

struct FrameRate {
    int code;
    double rate;
};

// The MPEG-1 picture rates by their code (1 to 8).
constexpr double kPictureRates[9] = {0, 24000.0 / 1001.0, 24.0, 25.0, 30000.0 / 1001.0, 30.0, 50.0, 60000.0 / 1001.0, 60.0};
// The code a caller chose for playback; 0 derives it from the recording's rate.
// Process-wide, set and read from any thread.
std::atomic<int> g_playbackRateCode{0};

FrameRate ChooseFrameRate(float frameRate) {
    const int chosen = g_playbackRateCode.load(std::memory_order_relaxed);
    if (chosen) return {chosen, kPictureRates[chosen]};
    const double fr = frameRate;
    if (!(fr >= 24.0)) return {1, 24000.0 / 1001.0};  // also zero, negative and NaN
    if (fr >= 100.0) return {3, 25.0};
    const int n = static_cast<int>(fr);
    if (n == 24) return {2, 24.0};
    if (n <= 26) return {3, 25.0};
    if (n <= 29) return {4, 30000.0 / 1001.0};
    if (n <= 39) return {5, 30.0};
    if (n <= 54) return {6, 50.0};
    if (n <= 59) return {7, 60000.0 / 1001.0};
    return {8, 60.0};
}

void SequenceHeader(BitWriter& bw, int width, int height, int frameRateCode) {
    bw.StartCode(0xB3);
    bw.Put(static_cast<uint32_t>(width), 12);
    bw.Put(static_cast<uint32_t>(height), 12);
    bw.Put(1, 4);  // square pels
    bw.Put(static_cast<uint32_t>(frameRateCode), 4);
    bw.Put(kBitRateField, 18);
    bw.Put(1, 1);  // marker
    bw.Put(kVbvBufferField, 10);
    bw.Put(0, 1);  // constrained parameters
    bw.Put(0, 1);  // no intra matrix
    bw.Put(0, 1);  // no non-intra matrix
}

void AcquisitionRecord(BitWriter& bw, float frameRate, int bitsPerPixel) {
    // Always a '.' decimal point, whatever the process locale.
    char text[128];
    char* p = text;
    char* end = text + sizeof text;
    auto append = [&](const char* s) {
        size_t n = std::min(strlen(s), static_cast<size_t>(end - p));
        memcpy(p, s, n);
        p += n;
    };
    append("AcqRate=");
    p = std::to_chars(p, end, static_cast<double>(frameRate), std::chars_format::fixed, 6).ptr;
    append(";BitDepth=");
    p = std::to_chars(p, end, bitsPerPixel).ptr;
    append(";");
    bw.StartCode(0xB2);
    bw.Bytes(text, static_cast<size_t>(p - text));
}

void GroupOfPictures(BitWriter& bw) {
    bw.StartCode(0xB8);
    bw.Put(1u << 12, 25);  // time code 0: only its marker bit
    bw.Put(1, 1);          // closed GOP
    bw.Put(0, 1);          // broken link
}

// The picture header's VBV delay: 16 bits after the start code, the
// temporal reference (10 bits) and the picture type (3 bits).
constexpr int kVbvDelayBit = 32 + 10 + 3;

void PutVbvDelay(uint8_t* picture, int delay) {
    const unsigned d = static_cast<unsigned>(delay);
    picture[5] = static_cast<uint8_t>((picture[5] & 0xF8) | (d >> 13));
    picture[6] = static_cast<uint8_t>(d >> 5);
    picture[7] = static_cast<uint8_t>((picture[7] & 0x07) | ((d & 31) << 3));
}

struct Encoder {
    Planes planes;
    BitWriter bw;
    int mbWidth = 0, mbHeight = 0;

    // The I picture, its VBV delay left 0 for the writer: every bit of it
    // depends on the pixels and the rate alone, as the rate control counts
    // from the picture's start and slices start byte-aligned.
    void Picture(const FrameRate& fr) {
        RateControl rate(fr.rate, mbWidth * mbHeight, bw.BitCount());
        bw.StartCode(0x00);
        bw.Put(0, 10);  // temporal reference
        bw.Put(1, 3);   // I picture
        bw.Put(0, 16);  // VBV delay
        bw.Put(0, 1);  // extra bit picture

        int written = rate.First();
        alignas(64) int16_t coef[6][64];
        const int cw = planes.codedW, ccw = cw / 2;
        for (int my = 0, j = 0; my < mbHeight; ++my) {
            bw.StartCode(static_cast<uint8_t>(my + 1));
            bw.Put(static_cast<uint32_t>(written / 2), 5);
            bw.Put(0, 1);  // extra bit slice
            int predictor[3] = {0, 0, 0};
            for (int mx = 0; mx < mbWidth; ++mx, ++j) {
                // All blocks are transformed before any is written, so that
                // their transforms overlap.
                const int blocks = planes.neutralChroma ? 4 : 6;
                for (int b = 0; b < blocks; ++b) {
                    if (b < 4)
                        ForwardDct(planes.y.get() + static_cast<size_t>(16 * my + 8 * (b >> 1)) * cw + 16 * mx + 8 * (b & 1),
                                   cw, coef[b]);
                    else
                        ForwardDct((b == 4 ? planes.cb.get() : planes.cr.get()) + static_cast<size_t>(8 * my) * ccw + 8 * mx,
                                   ccw, coef[b]);
                }
                const int q = rate.Next(j, bw.BitCount(), Activity(planes, mx, my));
                MacroblockBits bits(bw);
                bits.Put(mpeg1::kAddressIncrement[1]);
                if (q != written) {
                    bits.Put(mpeg1::kIntraQuantMacroblock);
                    bits.Put(static_cast<uint32_t>(q / 2), 5);
                    written = q;
                } else {
                    bits.Put(mpeg1::kIntraMacroblock);
                }
                for (int b = 0; b < 6; ++b) {
                    const int component = b < 4 ? 0 : b - 3;
                    if (b >= blocks) {
                        // Neutral chrominance: DC difference 0 (the predictor stays 0), no levels
                        bits.Put(mpeg1::kDcSizeChrominance[0]);
                        bits.Put(mpeg1::kEndOfBlock);
                        continue;
                    }
                    const int dc = QuantiseDc(coef[b][0]);
                    WriteBlock(bits, coef[b], q / 2, dc - predictor[component], b < 4);
                    predictor[component] = dc;
                }
            }
        }
    }
};

// Each thread's working memory, kept for its next page of that size.
thread_local std::unique_ptr<Encoder> t_encoder;

// An encoded page: the frame-rate code it was coded for, three zero bytes,
// the offset of the picture start code in the video (32 bits, little-endian),
// then the video (group of pictures and picture, byte-aligned).
constexpr size_t kPageHead = 8;

// The VBV state and the files' ends are the process's: one page written at a time.
std::mutex g_writing;

// The system stream the last page went to, as it was left: the next page
// appended to it, unchanged since, is timed without looking for the last
// page's time stamp. Under g_writing.
struct SystemStreamEnd {
    bool known = false;
    struct stat st {};
    long long pages = 0;
    double rate = 0;

    bool Matches(FILE* f) const {
        struct stat now;
        return known && fstat(fileno(f), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
               now.st_size == st.st_size && now.st_mtim.tv_sec == st.st_mtim.tv_sec &&
               now.st_mtim.tv_nsec == st.st_mtim.tv_nsec && now.st_ctim.tv_sec == st.st_ctim.tv_sec &&
               now.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
    }
    void Remember(FILE* f, long long n, double r) {
        known = fflush(f) == 0 && fstat(fileno(f), &st) == 0;
        pages = n;
        rate = r;
    }
};
SystemStreamEnd g_systemEnd;

bool EncodableSize(int width, int height) {
    return width >= 1 && height >= 1 && width <= kMaxSize && height <= kMaxSize &&
           (height + 15) / 16 <= kMaxMacroblockRows;
}

// Opens the output: a new file, or the existing one to append to (an
// elementary stream at the last two bytes of its end code, which the next
// start code's zero bytes replace; a system stream at its trailer).
FILE* OpenOutput(const char* path, bool append) { return fopen(path, append ? "rb+" : "wb+"); }

}  // namespace

namespace kadrix {
namespace mpegenc {

bool EncodePage(const unsigned char* pixels, int width, int height, int bitsPerPixel, float frameRate,
                std::vector<uint8_t>* encoded) {
    // 32 bits are four-byte pixels everywhere else in the library, but would
    // be read here as three 16-bit samples, past the end of such a frame.
    if (!pixels || !EncodableSize(width, height) || bitsPerPixel == 32) return false;
    const FrameRate fr = ChooseFrameRate(frameRate);
    if (!t_encoder) t_encoder.reset(new (std::nothrow) Encoder);
    Encoder* enc = t_encoder.get();
    EightBitPage page;
    if (!enc || !enc->planes.Allocate(width, height) || !enc->bw.Init() ||
        !page.From(pixels, width, height, static_cast<unsigned>(bitsPerPixel)))
        return false;
    enc->mbWidth = enc->planes.codedW / 16;
    enc->mbHeight = enc->planes.codedH / 16;
    ConvertPage(page, enc->planes);
    try {
        encoded->assign(kPageHead, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    (*encoded)[0] = static_cast<uint8_t>(fr.code);
    enc->bw.Attach(encoded);
    GroupOfPictures(enc->bw);
    // The picture's start code begins at the next byte; the rate control
    // counts from here, before that alignment.
    const long long pictureAt = (enc->bw.BitCount() + 7) / 8;
    enc->Picture(fr);
    enc->bw.AlignZero();  // the writer puts an end code or the system layer after it
    if (!enc->bw.Finish()) return false;
    kadrix::PutLE32(&(*encoded)[4], static_cast<uint32_t>(pictureAt));
    return true;
}

namespace {

// The frame rate a page was coded for; false for bytes of no page.
bool CodedRate(const std::vector<uint8_t>& encoded, FrameRate* fr) {
    // At least the eight bytes of a picture header's start, up to its VBV delay.
    if (encoded.size() < kPageHead + 8) return false;
    const size_t pictureAt = kadrix::GetLE32(&encoded[4]);
    const int code = encoded[0];
    if (code < 1 || code > 8 || pictureAt > encoded.size() - kPageHead - 8) return false;
    *fr = {code, kPictureRates[code]};
    return true;
}

}  // namespace

bool EncodedForRate(const std::vector<uint8_t>& encoded, float frameRate) {
    FrameRate fr;
    return CodedRate(encoded, &fr) && fr.code == ChooseFrameRate(frameRate).code;
}

bool WritePage(const char* path, bool append, int width, int height, int bitsPerPixel, float frameRate,
               const std::vector<uint8_t>& encoded) {
    // The rate the page was coded for, also when the playback rate changed since.
    FrameRate fr;
    if (!path || !EncodableSize(width, height) || !CodedRate(encoded, &fr)) return false;
    // The bytes this page adds to the stream: the headers of a new stream,
    // then the picture. Their memory is kept for the thread's next page.
    thread_local std::vector<uint8_t> video;
    video.clear();
    size_t picture;
    try {
        if (!append) {
            BitWriter bw;
            if (!bw.Init()) return false;
            bw.Attach(&video);
            SequenceHeader(bw, width, height, fr.code);
            // Always: without it grey pages would read back as colour (a
            // recording without a rate says AcqRate=0).
            AcquisitionRecord(bw, frameRate > 0.0f ? frameRate : 0.0f, bitsPerPixel);
            bw.AlignZero();
            if (!bw.Finish()) return false;
        }
        picture = video.size() + kadrix::GetLE32(&encoded[4]);
        video.reserve(video.size() + encoded.size() - kPageHead + 4);
        video.insert(video.end(), encoded.begin() + kPageHead, encoded.end());
    } catch (const std::bad_alloc&) {
        return false;
    }

    std::lock_guard<std::mutex> hold(g_writing);
    kadrix::File out(OpenOutput(path, append));
    if (!out) return false;
    // A new recording in the standard convention is a system stream; pages
    // appended keep the form the file has.
    const bool system = append ? SystemStreamEnds(out.get()) : kadrix::StandardConvention();
    // A system stream's pages are timed by the rate its sequence header holds.
    double rate = fr.rate;
    long long pagesBefore = 0;
    if (system && append && g_systemEnd.Matches(out.get())) {
        rate = g_systemEnd.rate;
        pagesBefore = g_systemEnd.pages;
    } else if (system && append && !SystemStreamPages(out.get(), &rate, &pagesBefore)) {
        return false;
    }
    g_systemEnd.known = false;
    if (append && fseeko(out.get(), system ? -static_cast<off_t>(kSystemTrailer) : -2, SEEK_END) != 0) return false;
    const VbvState saved = SaveVbv();
    PutVbvDelay(&video[picture], VbvDelay(fr.rate, static_cast<long long>(picture) * 8 + kVbvDelayBit));
    bool written;
    if (system) {
        // The system layer puts the end code in its trailer.
        written = WriteSystemPage(out.get(), video.data(), video.size(), pagesBefore, rate) &&
                  UpdateSystemBitRate(out.get(), pagesBefore + 1, rate);
        if (written) g_systemEnd.Remember(out.get(), pagesBefore + 1, rate);
    } else {
        static const uint8_t kEndCode[4] = {0x00, 0x00, 0x01, 0xB7};
        written = fwrite(video.data(), 1, video.size(), out.get()) == video.size() &&
                  fwrite(kEndCode, 1, sizeof kEndCode, out.get()) == sizeof kEndCode;
    }
    if (out.close() != 0 || !written) {
        g_systemEnd.known = false;
        // The page is not stored: the next page gets the VBV delay this
        // one would have had.
        RestoreVbv(saved);
        return false;
    }
    return true;
}

}  // namespace mpegenc
}  // namespace kadrix

extern "C" KADRIX_API int SetGMpegPlaybackRate(float rate) {
    if (rate == 0.0f) {
        g_playbackRateCode.store(0, std::memory_order_relaxed);
        return 0;
    }
    for (int code = 1; code <= 8; ++code)
        if (std::fabs(static_cast<double>(rate) - kPictureRates[code]) < 0.01) {
            g_playbackRateCode.store(code, std::memory_order_relaxed);
            return 0;
        }
    return GFILE_ERR_UNSUPPORTED;
}

extern "C" KADRIX_API int mpeg_encode(const char* path, unsigned char* pixels, int append, int width, int height,
                                      int bitsPerPixel, float frameRate) {
    // Coded into memory first: a page that cannot be coded leaves the file untouched.
    thread_local std::vector<uint8_t> encoded;
    if (!path || !EncodePage(pixels, width, height, bitsPerPixel, frameRate, &encoded)) return -1;
    return WritePage(path, append != 0, width, height, bitsPerPixel, frameRate, encoded) ? 0 : -1;
}

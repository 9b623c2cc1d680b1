// Intra-only MPEG-1 video encoder: one call codes one page as one I picture
// and either starts a stream (page 0) or appends to the stream in the file.
// The stages live in encode_*.cpp; this file writes the stream's syntax.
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

struct Encoder {
    Planes planes;
    BitWriter bw;
    int mbWidth = 0, mbHeight = 0;

    void SequenceHeader(int width, int height, int frameRateCode) {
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

    void AcquisitionRecord(float frameRate, int bitsPerPixel) {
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

    void GroupOfPictures() {
        bw.StartCode(0xB8);
        bw.Put(1u << 12, 25);  // time code 0: only its marker bit
        bw.Put(1, 1);          // closed GOP
        bw.Put(0, 1);          // broken link
    }

    void Picture(const FrameRate& fr) {
        RateControl rate(fr.rate, mbWidth * mbHeight, bw.BitCount());
        bw.StartCode(0x00);
        bw.Put(0, 10);  // temporal reference
        bw.Put(1, 3);   // I picture
        bw.Put(static_cast<uint32_t>(VbvDelay(fr.rate, bw.BitCount())), 16);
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

// The working memory of the last page, kept for the next one of that size.
std::mutex g_encoding;
std::unique_ptr<Encoder> g_encoder;

bool EncodableSize(int width, int height) {
    return width >= 1 && height >= 1 && width <= kMaxSize && height <= kMaxSize &&
           (height + 15) / 16 <= kMaxMacroblockRows;
}

// Opens the output: a new file, or the existing one to append to (an
// elementary stream at the last two bytes of its end code, which the next
// start code's zero bytes replace; a system stream at its trailer).
FILE* OpenOutput(const char* path, bool append) { return fopen(path, append ? "rb+" : "wb+"); }

}  // namespace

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
    // 32 bits are four-byte pixels everywhere else in the library, but would
    // be read here as three 16-bit samples, past the end of such a frame.
    if (!path || !pixels || !EncodableSize(width, height) || bitsPerPixel == 32) return -1;
    // The VBV state carries from page to page process-wide: one encoding at a time.
    static std::mutex encoding;
    std::lock_guard<std::mutex> hold(encoding);
    const FrameRate fr = ChooseFrameRate(frameRate);
    const unsigned bpp = static_cast<unsigned>(bitsPerPixel);

    // One page at a time: the VBV values and the working memory are the process's.
    std::lock_guard<std::mutex> lock(g_encoding);
    // Everything that can fail for want of memory is obtained before the
    // file is touched.
    if (!g_encoder) g_encoder.reset(new (std::nothrow) Encoder);
    Encoder* enc = g_encoder.get();
    EightBitPage page;
    if (!enc || !enc->planes.Allocate(width, height) || !enc->bw.Init() || !page.From(pixels, width, height, bpp))
        return -1;
    enc->mbWidth = enc->planes.codedW / 16;
    enc->mbHeight = enc->planes.codedH / 16;
    ConvertPage(page, enc->planes);

    kadrix::File out(OpenOutput(path, append != 0));
    if (!out) return -1;
    // A new recording in the standard convention is a system stream; pages
    // appended keep the form the file has.
    const bool system = append ? kadrix::mpegenc::SystemStreamEnds(out.get()) : kadrix::StandardConvention();
    // A system stream's pages are timed by the rate its sequence header holds.
    double rate = fr.rate;
    long long pagesBefore = 0;
    if (system && append && !SystemStreamPages(out.get(), &rate, &pagesBefore)) return -1;
    if (append && fseeko(out.get(), system ? -static_cast<off_t>(kSystemTrailer) : -2, SEEK_END) != 0) return -1;
    // The video of a system-stream page is collected first, then packed.
    char* video = nullptr;
    size_t videoBytes = 0;
    FILE* collected = system ? open_memstream(&video, &videoBytes) : nullptr;
    if (system && !collected) return -1;
    enc->bw.Attach(system ? collected : out.get());
    const VbvState saved = SaveVbv();

    if (!append) {
        enc->SequenceHeader(width, height, fr.code);
        // Always: without it grey pages would read back as colour (a
        // recording without a rate says AcqRate=0).
        enc->AcquisitionRecord(frameRate > 0.0f ? frameRate : 0.0f, bitsPerPixel);
    }
    enc->GroupOfPictures();
    enc->Picture(fr);
    if (system) enc->bw.AlignZero();  // the system layer puts the end code in its trailer
    else enc->bw.StartCode(0xB7);
    bool written = enc->bw.Finish();
    if (system) {
        written = fclose(collected) == 0 && written;
        std::unique_ptr<char, decltype(&free)> owner(video, &free);
        written = written &&
                  WriteSystemPage(out.get(), reinterpret_cast<const uint8_t*>(video), videoBytes, pagesBefore, rate) &&
                  UpdateSystemBitRate(out.get(), pagesBefore + 1, rate);
    }
    if (out.close() != 0 || !written) {
        // The page is not stored: the next page gets the VBV delay this
        // one would have had.
        RestoreVbv(saved);
        return -1;
    }
    return 0;
}

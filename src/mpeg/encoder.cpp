// Intra-only MPEG-1 video encoder: one call codes one page as one I picture
// and either starts a stream (page 0) or appends to the stream in the file.
//
// The bytes are fixed by the order of every floating-point operation below
// (conversion, forward DCT, rate control, VBV delay): the vector paths
// compute each lane with exactly the scalar operations, in the same order,
// and the build forbids fused multiply-add contraction.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "core/internal.h"
#include "mpeg/encoder_tables.h"

// Hot loops come in a baseline and an AVX2 form, picked once at load time.
// A build with KADRIX_MPEG_ENCODER_BASELINE has only the baseline forms,
// which is how the tests check that both give the same bytes.
#ifndef KADRIX_MPEG_ENCODER_BASELINE
#include <immintrin.h>
#define KADRIX_AVX2 __attribute__((target("avx2")))
#endif

// The vector helpers are always inlined into their callers, so the ABI note
// about passing 256-bit vectors does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

using namespace kadrix::mpegenc;

#ifndef KADRIX_MPEG_ENCODER_BASELINE
// Initialised while the library loads, possibly before the compiler's own
// processor detection has run: ask for it first.
const bool kAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#else
constexpr bool kAvx2 = false;
#endif

constexpr double kBitRate = 104000000.0;
constexpr int kBitRateField = 260000;  // units of 400 bit/s, rounded up
constexpr int kVbvBufferField = 20;    // units of 16384 bits
constexpr int kMaxSize = 4095;         // 12-bit size fields
constexpr int kMaxMacroblockRows = 175;  // slice start codes 01..AF
constexpr double kAverageActivity = 400.0;

// VBV bookkeeping that lives for the whole process: the decoding time of the
// last picture and the delay of the next one, in 90 kHz ticks.
double g_vbvDecodingTime = 0.0;
double g_vbvNextDelay = 0.0;

struct FrameRate {
    int code;
    double rate;
};

// The MPEG-1 picture rates by their code (1 to 8).
constexpr double kPictureRates[9] = {0, 24000.0 / 1001.0, 24.0, 25.0, 30000.0 / 1001.0, 30.0, 50.0, 60000.0 / 1001.0, 60.0};
// The code a caller chose for playback; 0 derives it from the recording's rate.
int g_playbackRateCode = 0;

FrameRate ChooseFrameRate(float frameRate) {
    if (g_playbackRateCode) return {g_playbackRateCode, kPictureRates[g_playbackRateCode]};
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

// ---------------------------------------------------------------------------
// Bit writer: most significant bit first, bytes collected in a buffer that
// goes to the stream whenever it is full.
// ---------------------------------------------------------------------------
class BitWriter {
public:
    static constexpr size_t kCapacity = 1 << 16;

    bool Init() {
        buffer_.reset(new (std::nothrow) uint8_t[kCapacity]);
        return buffer_ != nullptr;
    }
    void Attach(FILE* f) { file_ = f; }

    // `bits` is 1..32; whole 32-bit words leave the accumulator at once.
    void Put(uint32_t value, int bits) {
        acc_ = (acc_ << bits) | value;
        pending_ += bits;
        if (pending_ >= 32) {
            pending_ -= 32;
            const uint32_t word = static_cast<uint32_t>(acc_ >> pending_);
            if (used_ + 4 > kCapacity) Drain();
            buffer_[used_] = static_cast<uint8_t>(word >> 24);
            buffer_[used_ + 1] = static_cast<uint8_t>(word >> 16);
            buffer_[used_ + 2] = static_cast<uint8_t>(word >> 8);
            buffer_[used_ + 3] = static_cast<uint8_t>(word);
            used_ += 4;
        }
    }
    void Put(const Vlc& v) { Put(v.code, v.length); }
    void AlignZero() {
        if (pending_ & 7) Put(0, 8 - (pending_ & 7));
    }
    void StartCode(uint8_t code) {
        AlignZero();
        Put(0x000001, 24);
        Put(code, 8);
    }
    void Bytes(const char* text, size_t n) {
        for (size_t i = 0; i < n; ++i) Put(static_cast<uint8_t>(text[i]), 8);
    }
    long long BitCount() const { return (drained_ + static_cast<long long>(used_)) * 8 + pending_; }
    // Room for at least `bytes` more bytes in the buffer.
    void Reserve(size_t bytes) {
        if (used_ + bytes > kCapacity) Drain();
    }
    // Writes what is left (the stream is byte-aligned by then); false when
    // any write failed.
    bool Finish() {
        while (pending_ >= 8) {
            pending_ -= 8;
            if (used_ == kCapacity) Drain();
            buffer_[used_++] = static_cast<uint8_t>(acc_ >> pending_);
        }
        Drain();
        return !failed_;
    }

private:
    friend class MacroblockBits;

    void Drain() {
        if (used_ && fwrite(buffer_.get(), 1, used_, file_) != used_) failed_ = true;
        drained_ += static_cast<long long>(used_);
        used_ = 0;
    }

    std::unique_ptr<uint8_t[]> buffer_;
    FILE* file_ = nullptr;
    size_t used_ = 0;
    long long drained_ = 0;
    uint64_t acc_ = 0;
    int pending_ = 0;
    bool failed_ = false;
};

// The bit writer's state held in locals while one macroblock is written,
// so that consecutive codes do not pass through memory. The buffer has room
// for the largest macroblock before it starts.
class MacroblockBits {
public:
    // Header (at most 8 bits) and six blocks of DC (16 bits), 63 escaped
    // levels (28 bits each) and end of block, rounded up.
    static constexpr size_t kMaxBytes = 2048;

    explicit MacroblockBits(BitWriter& w) : w_(w) {
        w.Reserve(kMaxBytes + 8);
        start_ = out_ = w.buffer_.get() + w.used_;
        // Whole bytes of the writer's pending bits go out first, so that at
        // most 7 bits are pending here.
        acc_ = w.acc_;
        pending_ = w.pending_;
        while (pending_ >= 8) {
            pending_ -= 8;
            *out_++ = static_cast<uint8_t>(acc_ >> pending_);
        }
    }
    ~MacroblockBits() {
        w_.acc_ = acc_;
        w_.pending_ = pending_;
        w_.used_ += static_cast<size_t>(out_ - start_);
    }
    MacroblockBits(const MacroblockBits&) = delete;
    MacroblockBits& operator=(const MacroblockBits&) = delete;

    // `bits` is 1..32. The pending bits and the new ones go out as one
    // 8-byte store; the pointer then advances over the whole bytes, and the
    // partial byte is stored again by the next code.
    void Put(uint32_t value, int bits) {
        acc_ = (acc_ << bits) | value;
        pending_ += bits;
        const uint64_t word = __builtin_bswap64(acc_ << (64 - pending_));
        memcpy(out_, &word, 8);
        out_ += pending_ >> 3;
        pending_ &= 7;
    }
    void Put(const Vlc& v) { Put(v.code, v.length); }

private:
    BitWriter& w_;
    uint64_t acc_;
    int pending_;
    uint8_t* start_;
    uint8_t* out_;
};

// ---------------------------------------------------------------------------
// Input conversion to YCbCr
// ---------------------------------------------------------------------------
const double kCu = 0.5 / (1.0 - 0.114);
const double kCv = 0.5 / (1.0 - 0.299);

struct Ycc {
    uint8_t y, cb, cr;
};

inline Ycc ConvertPixel(double b, double g, double r) {
    const double y = r * 0.299 + g * 0.587 + b * 0.114;
    Ycc out;
    out.y = static_cast<uint8_t>(static_cast<int>(y * 0.85546875 + 16.5));
    out.cb = static_cast<uint8_t>(static_cast<int>((b - y) * kCu * 0.875 + 128.5));
    out.cr = static_cast<uint8_t>(static_cast<int>((r - y) * kCv * 0.875 + 128.5));
    return out;
}

typedef double v4d __attribute__((vector_size(32)));
typedef int v4si __attribute__((vector_size(16)));

// One row of blue-green-red pixels; each lane does the scalar operations of
// ConvertPixel in their order.
void ConvertColourRowBaseline(const uint8_t* bgr, int width, uint8_t* y,
                                                                          uint8_t* cb, uint8_t* cr) {
    int x = 0;
    for (; x + 4 <= width; x += 4) {
        const uint8_t* p = bgr + 3 * x;
        v4d b = {double(p[0]), double(p[3]), double(p[6]), double(p[9])};
        v4d g = {double(p[1]), double(p[4]), double(p[7]), double(p[10])};
        v4d r = {double(p[2]), double(p[5]), double(p[8]), double(p[11])};
        v4d l = r * 0.299 + g * 0.587 + b * 0.114;
        v4si yi = __builtin_convertvector(l * 0.85546875 + 16.5, v4si);
        v4si bi = __builtin_convertvector((b - l) * kCu * 0.875 + 128.5, v4si);
        v4si ri = __builtin_convertvector((r - l) * kCv * 0.875 + 128.5, v4si);
        for (int k = 0; k < 4; ++k) {
            y[x + k] = static_cast<uint8_t>(yi[k]);
            cb[x + k] = static_cast<uint8_t>(bi[k]);
            cr[x + k] = static_cast<uint8_t>(ri[k]);
        }
    }
    for (; x < width; ++x) {
        const uint8_t* p = bgr + 3 * x;
        Ycc c = ConvertPixel(p[0], p[1], p[2]);
        y[x] = c.y;
        cb[x] = c.cb;
        cr[x] = c.cr;
    }
}

#ifndef KADRIX_MPEG_ENCODER_BASELINE
// Four pixels of ConvertPixel in double lanes, the same operations in the same order.
KADRIX_AVX2 inline void ConvertFourAvx2(__m128i b32, __m128i g32, __m128i r32, __m128i* y, __m128i* cb,
                                        __m128i* cr) {
    const __m256d b = _mm256_cvtepi32_pd(b32), g = _mm256_cvtepi32_pd(g32), r = _mm256_cvtepi32_pd(r32);
    const __m256d l = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(r, _mm256_set1_pd(0.299)),
                                                  _mm256_mul_pd(g, _mm256_set1_pd(0.587))),
                                    _mm256_mul_pd(b, _mm256_set1_pd(0.114)));
    *y = _mm256_cvttpd_epi32(
        _mm256_add_pd(_mm256_mul_pd(l, _mm256_set1_pd(0.85546875)), _mm256_set1_pd(16.5)));
    *cb = _mm256_cvttpd_epi32(_mm256_add_pd(
        _mm256_mul_pd(_mm256_mul_pd(_mm256_sub_pd(b, l), _mm256_set1_pd(kCu)), _mm256_set1_pd(0.875)),
        _mm256_set1_pd(128.5)));
    *cr = _mm256_cvttpd_epi32(_mm256_add_pd(
        _mm256_mul_pd(_mm256_mul_pd(_mm256_sub_pd(r, l), _mm256_set1_pd(kCv)), _mm256_set1_pd(0.875)),
        _mm256_set1_pd(128.5)));
}

KADRIX_AVX2 inline void StoreBytes8(uint8_t* p, __m128i lo, __m128i hi) {
    const __m128i words = _mm_packus_epi32(lo, hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(words, words));
}

KADRIX_AVX2 void ConvertColourRowAvx2(const uint8_t* bgr, int width, uint8_t* y, uint8_t* cb, uint8_t* cr) {
    // Four pixels (12 bytes) to their blue, green and red values in 32-bit lanes, one shuffle each.
    const __m128i pickBlue = _mm_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1);
    const __m128i pickGreen = _mm_setr_epi8(1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1);
    const __m128i pickRed = _mm_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1);
    int x = 0;
    for (; x + 8 <= width && 3 * x + 32 <= 3 * width; x += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr + 3 * x));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr + 3 * x + 12));
        __m128i y0, b0, r0, y1, b1, r1;
        ConvertFourAvx2(_mm_shuffle_epi8(a, pickBlue), _mm_shuffle_epi8(a, pickGreen), _mm_shuffle_epi8(a, pickRed),
                        &y0, &b0, &r0);
        ConvertFourAvx2(_mm_shuffle_epi8(c, pickBlue), _mm_shuffle_epi8(c, pickGreen), _mm_shuffle_epi8(c, pickRed),
                        &y1, &b1, &r1);
        StoreBytes8(y + x, y0, y1);
        StoreBytes8(cb + x, b0, b1);
        StoreBytes8(cr + x, r0, r1);
    }
    ConvertColourRowBaseline(bgr + 3 * x, width - x, y + x, cb + x, cr + x);
}
#endif

void ConvertColourRow(const uint8_t* bgr, int width, uint8_t* y, uint8_t* cb, uint8_t* cr) {
#ifndef KADRIX_MPEG_ENCODER_BASELINE
    if (kAvx2) return ConvertColourRowAvx2(bgr, width, y, cb, cr);
#endif
    ConvertColourRowBaseline(bgr, width, y, cb, cr);
}

// A grey byte has only 256 values: convert each once.
struct GreyTable {
    Ycc entry[256];
    bool neutral = true;  // every grey level has chrominance 128
    GreyTable() {
        for (int v = 0; v < 256; ++v) {
            entry[v] = ConvertPixel(v, v, v);
            neutral = neutral && entry[v].cb == 128 && entry[v].cr == 128;
        }
    }
};
const GreyTable kGrey;

// Coded-size planes. Chrominance is converted one full-resolution row at a
// time, halved across at once, and then halved down.
struct Planes {
    int width = 0, height = 0;        // picture
    int codedW = 0, codedH = 0;       // luminance, multiples of 16
    std::unique_ptr<uint8_t[]> y, cb, cr;
    std::unique_ptr<uint8_t[]> cbRow, crRow;        // one full-resolution row
    std::unique_ptr<uint8_t[]> cbAcross, crAcross;  // halved across, full height
    std::unique_ptr<int32_t[]> even, odd;           // one row split for the halving filter
    std::unique_ptr<int16_t[]> even16, odd16;       // the same for the vector form
    // Both chrominance planes are 128 throughout: their blocks transform to
    // zero, and the halving filter maps a constant 128 to 128.
    bool neutralChroma = false;

    bool Allocate(int w, int h) {
        width = w;
        height = h;
        codedW = (w + 15) / 16 * 16;
        codedH = (h + 15) / 16 * 16;
        const size_t full = static_cast<size_t>(codedW) * codedH;
        y.reset(new (std::nothrow) uint8_t[full]);
        cb.reset(new (std::nothrow) uint8_t[full / 4]);
        cr.reset(new (std::nothrow) uint8_t[full / 4]);
        cbRow.reset(new (std::nothrow) uint8_t[codedW]);
        crRow.reset(new (std::nothrow) uint8_t[codedW]);
        cbAcross.reset(new (std::nothrow) uint8_t[full / 2]);
        crAcross.reset(new (std::nothrow) uint8_t[full / 2]);
        even.reset(new (std::nothrow) int32_t[codedW / 2 + 6]);
        odd.reset(new (std::nothrow) int32_t[codedW / 2 + 6]);
        even16.reset(new (std::nothrow) int16_t[codedW / 2 + 6]);
        odd16.reset(new (std::nothrow) int16_t[codedW / 2 + 6]);
        return y && cb && cr && cbRow && crRow && cbAcross && crAcross && even && odd && even16 && odd16;
    }
};

// Pixels of a page reduced to 8-bit grey or blue-green-red bytes. Deeper
// pages hold 16-bit host-order samples, one grey sample of `bitsPerPixel`
// bits (9..16) or three of `bitsPerPixel` / 3 bits (25..48); their top 8
// bits are kept.
struct EightBitPage {
    const uint8_t* pixels = nullptr;
    bool colour = false;
    std::unique_ptr<uint8_t[]> storage;

    bool From(const uint8_t* in, int width, int height, unsigned bitsPerPixel) {
        colour = bitsPerPixel > 23;
        unsigned depth = 8;
        if (bitsPerPixel >= 9 && bitsPerPixel <= 16) depth = bitsPerPixel;
        if (bitsPerPixel >= 25 && bitsPerPixel <= 48) depth = bitsPerPixel / 3;
        if (depth == 8) {
            pixels = in;
            return true;
        }
        const size_t samples = static_cast<size_t>(width) * height * (colour ? 3 : 1);
        storage.reset(new (std::nothrow) uint8_t[samples]);
        if (!storage) return false;
        const unsigned shift = depth - 8;
        for (size_t i = 0; i < samples; ++i) {
            uint16_t v;
            memcpy(&v, in + 2 * i, 2);
            storage[i] = static_cast<uint8_t>(std::min(v >> shift, 255));
        }
        pixels = storage.get();
        return true;
    }
};

inline uint8_t Clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

typedef int v8si __attribute__((vector_size(32)));
typedef unsigned char v8qu __attribute__((vector_size(8)));

__attribute__((always_inline)) inline v8si Load8(const int32_t* p) {
    v8si v;
    memcpy(&v, p, sizeof v);
    return v;
}
__attribute__((always_inline)) inline v8si Load8(const uint8_t* p) {
    v8qu v;
    memcpy(&v, p, sizeof v);
    return __builtin_convertvector(v, v8si);
}
__attribute__((always_inline)) inline void Store8(uint8_t* p, v8si sum) {
    v8si v = sum >> 9;
    v = v < 0 ? 0 : v;
    v = v > 255 ? 255 : v;
    v8qu b = __builtin_convertvector(v, v8qu);
    memcpy(p, &b, sizeof b);
}

// The halving filter: 12 taps around the pair (t5, t6) of the samples t0..t11.
template <class T>
__attribute__((always_inline)) inline T HalvingSum(T t0, T t1, T t2, T t3, T t4, T t5, T t6, T t7, T t8, T t9, T t10, T t11) {
    return 228 * (t5 + t6) + 70 * (t4 + t7) - 37 * (t3 + t8) - 21 * (t2 + t9) + 11 * (t1 + t10) + 5 * (t0 + t11) +
           256;
}

// Halves one row of n samples (n even) into n / 2, samples beyond either end
// repeating the end sample. The row is split into its even and odd samples
// so that every tap of every output is a contiguous load.
void HalveRowBaseline(const uint8_t* s, int n, uint8_t* out, int32_t* even, int32_t* odd) {
    // With P[t] = s[clamp(t - 5)], even[u] = P[2u] and odd[u] = P[2u + 1],
    // output m uses s[2m - 5 .. 2m + 6] = even[m .. m + 5], odd[m .. m + 5].
    const int half = n / 2;
    for (int u = 0; u < half + 6; ++u) {
        even[u] = s[std::clamp(2 * u - 5, 0, n - 1)];
        odd[u] = s[std::clamp(2 * u - 4, 0, n - 1)];
    }
    int m = 0;
    for (; m + 8 <= half; m += 8) {
        const int32_t *e = even + m, *o = odd + m;
        Store8(out + m, HalvingSum(Load8(e), Load8(o), Load8(e + 1), Load8(o + 1), Load8(e + 2), Load8(o + 2),
                                   Load8(e + 3), Load8(o + 3), Load8(e + 4), Load8(o + 4), Load8(e + 5),
                                   Load8(o + 5)));
    }
    for (; m < half; ++m) {
        const int32_t *e = even + m, *o = odd + m;
        out[m] = Clip255(HalvingSum(e[0], o[0], e[1], o[1], e[2], o[2], e[3], o[3], e[4], o[4], e[5], o[5]) >> 9);
    }
}

// Vertical halving of whole rows at once: out row j / 2 from rows j - 5 ..
// j + 6 of `in` (clamped), along contiguous memory.
void HalveRowsBaseline(const uint8_t* in, int width, int height, uint8_t* out) {
    for (int j = 0; j < height; j += 2) {
        const uint8_t* r[12];
        for (int t = 0; t < 12; ++t)
            r[t] = in + static_cast<size_t>(std::clamp(j - 5 + t, 0, height - 1)) * width;
        uint8_t* o = out + static_cast<size_t>(j / 2) * width;
        int x = 0;
        for (; x + 8 <= width; x += 8)
            Store8(o + x, HalvingSum(Load8(r[0] + x), Load8(r[1] + x), Load8(r[2] + x), Load8(r[3] + x),
                                     Load8(r[4] + x), Load8(r[5] + x), Load8(r[6] + x), Load8(r[7] + x),
                                     Load8(r[8] + x), Load8(r[9] + x), Load8(r[10] + x), Load8(r[11] + x)));
        for (; x < width; ++x)
            o[x] = Clip255(HalvingSum<int>(r[0][x], r[1][x], r[2][x], r[3][x], r[4][x], r[5][x], r[6][x], r[7][x],
                                           r[8][x], r[9][x], r[10][x], r[11][x]) >>
                           9);
    }
}

#ifndef KADRIX_MPEG_ENCODER_BASELINE
// cp p + cq q per 32-bit lane from the 16-bit lanes of p and q: the two go
// side by side and madd weighs each pair.
KADRIX_AVX2 inline void PairSums16(__m256i p, __m256i q, int cp, int cq, __m256i* lo, __m256i* hi) {
    const __m256i weights = _mm256_set1_epi32(static_cast<int>((static_cast<uint32_t>(static_cast<uint16_t>(cq)) << 16) |
                                                               static_cast<uint16_t>(cp)));
    *lo = _mm256_add_epi32(*lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(p, q), weights));
    *hi = _mm256_add_epi32(*hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(p, q), weights));
}

// Sixteen outputs of the halving filter from its twelve taps t0..t11 in
// 16-bit lanes, clipped to bytes.
KADRIX_AVX2 inline void HalveSixteen(const __m256i* t, uint8_t* out) {
    __m256i lo = _mm256_set1_epi32(256), hi = lo;
    PairSums16(_mm256_add_epi16(t[5], t[6]), _mm256_add_epi16(t[4], t[7]), 228, 70, &lo, &hi);
    PairSums16(_mm256_add_epi16(t[3], t[8]), _mm256_add_epi16(t[2], t[9]), -37, -21, &lo, &hi);
    PairSums16(_mm256_add_epi16(t[1], t[10]), _mm256_add_epi16(t[0], t[11]), 11, 5, &lo, &hi);
    const __m256i words = _mm256_packs_epi32(_mm256_srai_epi32(lo, 9), _mm256_srai_epi32(hi, 9));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
}

KADRIX_AVX2 inline __m256i Load16(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// As HalveRowBaseline, sixteen outputs at a time in 16-bit lanes.
KADRIX_AVX2 void HalveRowAvx2(const uint8_t* s, int n, uint8_t* out, int16_t* even, int16_t* odd) {
    const int half = n / 2;
    // even[u] = s[2u - 5] and odd[u] = s[2u - 4], clamped at both ends; the
    // middle comes from 16-byte loads split into their even and odd bytes.
    const __m128i split = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    int u = 0;
    for (; u < 3 && u < half + 6; ++u) {
        even[u] = s[std::clamp(2 * u - 5, 0, n - 1)];
        odd[u] = s[std::clamp(2 * u - 4, 0, n - 1)];
    }
    for (; 2 * u + 10 <= n - 1; u += 8) {
        const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * u - 5)), split);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(even + u), _mm_cvtepu8_epi16(v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(odd + u), _mm_cvtepu8_epi16(_mm_srli_si128(v, 8)));
    }
    for (; u < half + 6; ++u) {
        even[u] = s[std::clamp(2 * u - 5, 0, n - 1)];
        odd[u] = s[std::clamp(2 * u - 4, 0, n - 1)];
    }
    int m = 0;
    for (; m + 16 <= half; m += 16) {
        const int16_t *e = even + m, *o = odd + m;
        // taps t0..t11 of output m are e0 o0 e1 o1 ... e5 o5
        __m256i t[12];
        for (int k = 0; k < 6; ++k) {
            t[2 * k] = Load16(e + k);
            t[2 * k + 1] = Load16(o + k);
        }
        HalveSixteen(t, out + m);
    }
    for (; m < half; ++m) {
        const int16_t *e = even + m, *o = odd + m;
        out[m] = Clip255(HalvingSum<int>(e[0], o[0], e[1], o[1], e[2], o[2], e[3], o[3], e[4], o[4], e[5], o[5]) >> 9);
    }
}

KADRIX_AVX2 void HalveRowsAvx2(const uint8_t* in, int width, int height, uint8_t* out) {
    for (int j = 0; j < height; j += 2) {
        const uint8_t* r[12];
        for (int t = 0; t < 12; ++t)
            r[t] = in + static_cast<size_t>(std::clamp(j - 5 + t, 0, height - 1)) * width;
        uint8_t* o = out + static_cast<size_t>(j / 2) * width;
        int x = 0;
        for (; x + 16 <= width; x += 16) {
            __m256i t[12];
            for (int k = 0; k < 12; ++k)
                t[k] = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r[k] + x)));
            HalveSixteen(t, o + x);
        }
        for (; x < width; ++x)
            o[x] = Clip255(HalvingSum<int>(r[0][x], r[1][x], r[2][x], r[3][x], r[4][x], r[5][x], r[6][x], r[7][x],
                                           r[8][x], r[9][x], r[10][x], r[11][x]) >>
                           9);
    }
}
#endif

// Halves one row, splitting it into the scratch rows of `pl`.
void HalveRow(const uint8_t* s, int n, uint8_t* out, Planes& pl) {
#ifndef KADRIX_MPEG_ENCODER_BASELINE
    if (kAvx2) return HalveRowAvx2(s, n, out, pl.even16.get(), pl.odd16.get());
#endif
    HalveRowBaseline(s, n, out, pl.even.get(), pl.odd.get());
}

void HalveRows(const uint8_t* in, int width, int height, uint8_t* out) {
#ifndef KADRIX_MPEG_ENCODER_BASELINE
    if (kAvx2) return HalveRowsAvx2(in, width, height, out);
#endif
    HalveRowsBaseline(in, width, height, out);
}

// Repeats the last of `width` samples up to `codedW`.
inline void ExtendRow(uint8_t* row, int width, int codedW) {
    memset(row + width, row[width - 1], static_cast<size_t>(codedW - width));
}

// Converts the page into the coded planes: the picture, its right and bottom
// borders repeating the last column and row, and the chrominance halved
// across and then down.
void ConvertPage(const EightBitPage& page, Planes& pl) {
    const int w = pl.width, h = pl.height, cw = pl.codedW, ch = pl.codedH, hw = cw / 2;
    pl.neutralChroma = !page.colour && kGrey.neutral;
    uint8_t *cbRow = pl.cbRow.get(), *crRow = pl.crRow.get();
    for (int row = 0; row < h; ++row) {
        uint8_t* y = pl.y.get() + static_cast<size_t>(row) * cw;
        if (page.colour) {
            ConvertColourRow(page.pixels + static_cast<size_t>(row) * w * 3, w, y, cbRow, crRow);
        } else {
            const uint8_t* g = page.pixels + static_cast<size_t>(row) * w;
            for (int x = 0; x < w; ++x) y[x] = kGrey.entry[g[x]].y;
            if (!pl.neutralChroma)
                for (int x = 0; x < w; ++x) {
                    cbRow[x] = kGrey.entry[g[x]].cb;
                    crRow[x] = kGrey.entry[g[x]].cr;
                }
        }
        ExtendRow(y, w, cw);
        if (pl.neutralChroma) continue;
        ExtendRow(cbRow, w, cw);
        ExtendRow(crRow, w, cw);
        HalveRow(cbRow, cw, pl.cbAcross.get() + static_cast<size_t>(row) * hw, pl);
        HalveRow(crRow, cw, pl.crAcross.get() + static_cast<size_t>(row) * hw, pl);
    }
    // Rows below the picture repeat its last row, and so do their halves.
    for (int row = h; row < ch; ++row) {
        memcpy(pl.y.get() + static_cast<size_t>(row) * cw, pl.y.get() + static_cast<size_t>(h - 1) * cw,
               static_cast<size_t>(cw));
        if (pl.neutralChroma) continue;
        for (uint8_t* across : {pl.cbAcross.get(), pl.crAcross.get()})
            memcpy(across + static_cast<size_t>(row) * hw, across + static_cast<size_t>(h - 1) * hw,
                   static_cast<size_t>(hw));
    }
    if (pl.neutralChroma) {
        memset(pl.cb.get(), 128, static_cast<size_t>(hw) * (ch / 2));
        memset(pl.cr.get(), 128, static_cast<size_t>(hw) * (ch / 2));
        return;
    }
    HalveRows(pl.cbAcross.get(), hw, ch, pl.cb.get());
    HalveRows(pl.crAcross.get(), hw, ch, pl.cr.get());
}

// ---------------------------------------------------------------------------
// Forward DCT: F = C X C^T in double precision, rows first, each output a
// sum over k = 0..7 in that order, rounded as floor(s + 0.499999).
// ---------------------------------------------------------------------------
struct DctMatrix {
    double c[8][8];   // c[u][x]
    double ct[8][8];  // transposed
    DctMatrix() {
        for (int u = 0; u < 8; ++u)
            for (int x = 0; x < 8; ++x) {
                const double k = u == 0 ? std::sqrt(1.0 / 8.0) : 0.5;
                c[u][x] = k * std::cos(M_PI * u * (2 * x + 1) / 16.0);
                ct[x][u] = c[u][x];
            }
    }
};
const DctMatrix kDct;

// floor(s + 0.499999) of each lane; the sums stay far inside the int range.
__attribute__((always_inline)) inline v4si RoundCoefficients(v4d s) {
    const v4d x = s + 0.499999;
    const v4si t = __builtin_convertvector(x, v4si);  // toward zero
    const v4si below = __builtin_convertvector(__builtin_convertvector(t, v4d) > x, v4si);  // -1 where t > x
    return t + below;
}

// Transforms one 8x8 block of samples (rows `stride` apart) minus 128 into
// 64 coefficients in natural order.
void ForwardDctBaseline(const uint8_t* src, int stride, int16_t* out) {
    v4d tmp[8][2];
    for (int i = 0; i < 8; ++i) {
        const uint8_t* row = src + static_cast<ptrdiff_t>(i) * stride;
        v4d s0 = {0, 0, 0, 0}, s1 = {0, 0, 0, 0};
        for (int k = 0; k < 8; ++k) {
            const double v = static_cast<double>(static_cast<int>(row[k]) - 128);
            v4d c0, c1;
            memcpy(&c0, &kDct.ct[k][0], sizeof c0);
            memcpy(&c1, &kDct.ct[k][4], sizeof c1);
            s0 = s0 + c0 * v;
            s1 = s1 + c1 * v;
        }
        tmp[i][0] = s0;
        tmp[i][1] = s1;
    }
    for (int u = 0; u < 8; ++u) {
        v4d s0 = {0, 0, 0, 0}, s1 = {0, 0, 0, 0};
        for (int k = 0; k < 8; ++k) {
            const double c = kDct.c[u][k];
            s0 = s0 + tmp[k][0] * c;
            s1 = s1 + tmp[k][1] * c;
        }
        const v4si r0 = RoundCoefficients(s0), r1 = RoundCoefficients(s1);
        for (int j = 0; j < 4; ++j) {
            out[8 * u + j] = static_cast<int16_t>(r0[j]);
            out[8 * u + 4 + j] = static_cast<int16_t>(r1[j]);
        }
    }
}

#ifndef KADRIX_MPEG_ENCODER_BASELINE
// The same sums in the same order: each output lane accumulates its eight
// products from k = 0 up. Starting from the first product instead of 0.0
// changes at most the sign of a zero, which no later step can tell.
KADRIX_AVX2 void ForwardDctAvx2(const uint8_t* src, int stride, int16_t* natural) {
    __m256d tmp[8][2];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + static_cast<ptrdiff_t>(i) * stride));
        const __m128i row = _mm_sub_epi32(_mm_cvtepu8_epi32(bytes), _mm_set1_epi32(128));
        const __m128i row2 = _mm_sub_epi32(_mm_cvtepu8_epi32(_mm_srli_si128(bytes, 4)), _mm_set1_epi32(128));
        alignas(32) double x[8];
        _mm256_store_pd(x, _mm256_cvtepi32_pd(row));
        _mm256_store_pd(x + 4, _mm256_cvtepi32_pd(row2));
        __m256d v = _mm256_broadcast_sd(&x[0]);
        __m256d s0 = _mm256_mul_pd(_mm256_loadu_pd(&kDct.ct[0][0]), v);
        __m256d s1 = _mm256_mul_pd(_mm256_loadu_pd(&kDct.ct[0][4]), v);
#pragma GCC unroll 8
        for (int k = 1; k < 8; ++k) {
            v = _mm256_broadcast_sd(&x[k]);
            s0 = _mm256_add_pd(s0, _mm256_mul_pd(_mm256_loadu_pd(&kDct.ct[k][0]), v));
            s1 = _mm256_add_pd(s1, _mm256_mul_pd(_mm256_loadu_pd(&kDct.ct[k][4]), v));
        }
        tmp[i][0] = s0;
        tmp[i][1] = s1;
    }
    const __m256d half = _mm256_set1_pd(0.499999);
#pragma GCC unroll 8
    for (int u = 0; u < 8; ++u) {
        __m256d c = _mm256_broadcast_sd(&kDct.c[u][0]);
        __m256d s0 = _mm256_mul_pd(tmp[0][0], c);
        __m256d s1 = _mm256_mul_pd(tmp[0][1], c);
#pragma GCC unroll 8
        for (int k = 1; k < 8; ++k) {
            c = _mm256_broadcast_sd(&kDct.c[u][k]);
            s0 = _mm256_add_pd(s0, _mm256_mul_pd(tmp[k][0], c));
            s1 = _mm256_add_pd(s1, _mm256_mul_pd(tmp[k][1], c));
        }
        const __m128i r0 = _mm256_cvtpd_epi32(_mm256_floor_pd(_mm256_add_pd(s0, half)));
        const __m128i r1 = _mm256_cvtpd_epi32(_mm256_floor_pd(_mm256_add_pd(s1, half)));
        _mm_store_si128(reinterpret_cast<__m128i*>(natural + 8 * u), _mm_packs_epi32(r0, r1));
    }
}
#endif

void ForwardDct(const uint8_t* src, int stride, int16_t* natural) {
#ifndef KADRIX_MPEG_ENCODER_BASELINE
    if (kAvx2) return ForwardDctAvx2(src, stride, natural);
#endif
    ForwardDctBaseline(src, stride, natural);
}

// ---------------------------------------------------------------------------
// Quantisation and the block syntax
// ---------------------------------------------------------------------------

// An AC coefficient F at natural index i with matrix weight W and quantiser
// q gets the level ((32|F| + W/2) / W + (3q + 2)/4) / (2q), in integer
// division. The two divisions fold into one: level = (32|F| + add) / (2qW)
// with add = W/2 + W (3q + 2)/4, and that one is a multiplication by
// m = ceil(2^32 / (2qW)), exact because numerators stay below 2^17 and
// m (2qW) - 2^32 < 2qW < 2^14, so the error stays below 1 / (2qW).
struct QuantiserScale {
    alignas(32) int16_t threshold[64];         // least |F| with a non-zero level, scan order
    alignas(32) int16_t naturalThreshold[64];  // the same in natural order
    uint32_t add[64];
    uint64_t multiplier[64];
};

struct QuantiserTable {
    QuantiserScale scale[32];  // by q / 2
    QuantiserTable() {
        for (int qs = 1; qs < 32; ++qs) {
            const uint32_t q = 2u * static_cast<uint32_t>(qs);
            QuantiserScale& t = scale[qs];
            for (int k = 0; k < 64; ++k) {
                const uint32_t w = kIntraMatrix[kZigZag[k]];
                const uint32_t divisor = 2 * q * w;
                t.add[k] = w / 2 + w * ((3 * q + 2) / 4);
                t.multiplier[k] = ((1ull << 32) + divisor - 1) / divisor;
                // 32 |F| + add >= divisor; add is below the divisor.
                t.threshold[k] = static_cast<int16_t>((divisor - t.add[k] + 31) / 32);
            }
            t.threshold[0] = 0x7FFF;  // the DC is coded apart
            for (int k = 0; k < 64; ++k) t.naturalThreshold[kZigZag[k]] = t.threshold[k];
        }
    }
};
const QuantiserTable kQuantiser;

// Code, without sign, of each (run, level) pair that has one; length 0 means escape.
struct RunLevelTable {
    Vlc code[64][41] = {};
    RunLevelTable() {
        for (const RunLevelCode& e : kRunLevelCodes) code[e.run][e.level] = {e.code, e.length};
    }
};
const RunLevelTable kRunLevel;

void WriteDcDifference(MacroblockBits& bw, int diff, const Vlc* sizeCodes) {
    const int mag = diff < 0 ? -diff : diff;
    const int size = mag ? 32 - __builtin_clz(static_cast<unsigned>(mag)) : 0;
    bw.Put(sizeCodes[size]);
    if (size) bw.Put(static_cast<uint32_t>(diff > 0 ? diff : diff + (1 << size) - 1), size);
}

void WriteLevel(MacroblockBits& bw, int run, int level) {
    const int mag = level < 0 ? -level : level;
    const Vlc code = mag <= 40 ? kRunLevel.code[run][mag] : Vlc{0, 0};
    if (code.length) {
        bw.Put((static_cast<uint32_t>(code.code) << 1) | (level < 0 ? 1u : 0u), code.length + 1);
        return;
    }
    bw.Put(kEscape);
    bw.Put(static_cast<uint32_t>(run), 6);
    if (level > 127)
        bw.Put(static_cast<uint32_t>(level), 16);  // 0x00, then the level
    else if (level < -127)
        bw.Put(0x8000u | static_cast<uint32_t>(level + 256), 16);
    else
        bw.Put(static_cast<uint32_t>(level) & 0xFF, 8);
}

// Quantised DC of a transformed block.
inline int QuantiseDc(int f0) { return f0 >= 0 ? (f0 + 4) / 8 : -((4 - f0) / 8); }

// Bit k set where coefficient k of the scan quantises to a non-zero level.
uint64_t NonZeroLevelsBaseline(const int16_t* natural, const QuantiserScale& t) {
    uint64_t bits = 0;
    for (int k = 1; k < 64; ++k) {
        const int v = natural[kZigZag[k]];
        bits |= static_cast<uint64_t>((v < 0 ? -v : v) >= t.threshold[k]) << k;
    }
    return bits;
}

#ifndef KADRIX_MPEG_ENCODER_BASELINE
// Byte shuffles that put 64 flags in natural order into zig-zag order:
// output chunk j takes from input chunk i the bytes that select[j][i] names.
struct ZigZagShuffle {
    alignas(16) int8_t select[4][4][16];
    ZigZagShuffle() {
        for (int k = 0; k < 64; ++k)
            for (int i = 0; i < 4; ++i) {
                const int n = kZigZag[k] - 16 * i;
                select[k / 16][i][k % 16] = static_cast<int8_t>(n >= 0 && n < 16 ? n : -128);
            }
    }
};
const ZigZagShuffle kZigZagShuffle;

KADRIX_AVX2 uint64_t NonZeroLevelsAvx2(const int16_t* natural, const QuantiserScale& t) {
    // 0xFF bytes where threshold > |F|: the level is zero.
    __m128i zero[4];
    for (int part = 0; part < 2; ++part) {
        const __m256i* c = reinterpret_cast<const __m256i*>(natural + 32 * part);
        const __m256i* th = reinterpret_cast<const __m256i*>(t.naturalThreshold + 32 * part);
        const __m256i z0 = _mm256_cmpgt_epi16(_mm256_load_si256(th), _mm256_abs_epi16(_mm256_load_si256(c)));
        const __m256i z1 = _mm256_cmpgt_epi16(_mm256_load_si256(th + 1), _mm256_abs_epi16(_mm256_load_si256(c + 1)));
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(z0, z1), 0xD8);
        zero[2 * part] = _mm256_castsi256_si128(bytes);
        zero[2 * part + 1] = _mm256_extracti128_si256(bytes, 1);
    }
    uint64_t bits = 0;
    for (int j = 0; j < 4; ++j) {
        const __m128i* sel = reinterpret_cast<const __m128i*>(kZigZagShuffle.select[j]);
        __m128i scan = _mm_shuffle_epi8(zero[0], _mm_load_si128(sel));
        for (int i = 1; i < 4; ++i) scan = _mm_or_si128(scan, _mm_shuffle_epi8(zero[i], _mm_load_si128(sel + i)));
        bits |= static_cast<uint64_t>(static_cast<uint16_t>(~_mm_movemask_epi8(scan))) << (16 * j);
    }
    return bits;
}
#endif

inline uint64_t NonZeroLevels(const int16_t* natural, const QuantiserScale& t) {
#ifndef KADRIX_MPEG_ENCODER_BASELINE
    if (kAvx2) return NonZeroLevelsAvx2(natural, t);
#endif
    return NonZeroLevelsBaseline(natural, t);
}

// Quantises the AC coefficients of a block (natural order) with quantiser
// scale qs and writes them in scan order after the DC difference, then end
// of block.
void WriteBlock(MacroblockBits& bw, const int16_t* natural, int qs, int dcDiff, bool luminance) {
    WriteDcDifference(bw, dcDiff, luminance ? kDcSizeLuma : kDcSizeChroma);
    const QuantiserScale& t = kQuantiser.scale[qs];
    uint64_t nonZero = NonZeroLevels(natural, t);
    int last = 0;
    while (nonZero) {
        const int k = __builtin_ctzll(nonZero);
        nonZero &= nonZero - 1;
        const int v = natural[kZigZag[k]];
        const uint32_t mag = static_cast<uint32_t>(v < 0 ? -v : v);
        uint32_t level = static_cast<uint32_t>(((32 * mag + t.add[k]) * t.multiplier[k]) >> 32);
        if (level > 255) level = 255;
        WriteLevel(bw, k - last - 1, v < 0 ? -static_cast<int>(level) : static_cast<int>(level));
        last = k;
    }
    bw.Put(kEndOfBlock);
}

// Sum and sum of squares of an 8x8 block of bytes.
struct BlockSums {
    unsigned s, s2;
};

BlockSums SumsBaseline(const uint8_t* p, int stride) {
    unsigned s = 0, s2 = 0;
    for (int i = 0; i < 8; ++i, p += stride)
        for (int j = 0; j < 8; ++j) {
            s += p[j];
            s2 += p[j] * p[j];
        }
    return {s, s2};
}

#ifndef KADRIX_MPEG_ENCODER_BASELINE
KADRIX_AVX2 BlockSums SumsAvx2(const uint8_t* p, int stride) {
    __m256i sum = _mm256_setzero_si256(), squares = _mm256_setzero_si256();
    for (int i = 0; i < 8; i += 2, p += 2 * stride) {
        const __m128i rows = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride)));
        const __m256i w = _mm256_cvtepu8_epi16(rows);
        sum = _mm256_add_epi16(sum, w);
        squares = _mm256_add_epi32(squares, _mm256_madd_epi16(w, w));
    }
    // 16 lanes of at most 4 x 255 and 8 lanes of at most 8 x 255^2
    const __m256i sum32 = _mm256_madd_epi16(sum, _mm256_set1_epi16(1));
    __m128i a = _mm_add_epi32(_mm256_castsi256_si128(sum32), _mm256_extracti128_si256(sum32, 1));
    __m128i b = _mm_add_epi32(_mm256_castsi256_si128(squares), _mm256_extracti128_si256(squares, 1));
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0x4E));
    b = _mm_add_epi32(b, _mm_shuffle_epi32(b, 0x4E));
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0xB1));
    b = _mm_add_epi32(b, _mm_shuffle_epi32(b, 0xB1));
    return {static_cast<unsigned>(_mm_cvtsi128_si32(a)), static_cast<unsigned>(_mm_cvtsi128_si32(b))};
}
#endif

// Activity of the macroblock at (mx, my): 1 + the least variance of its four
// 8x8 luminance blocks.
double Activity(const Planes& pl, int mx, int my) {
    double least = 0.0;
    for (int b = 0; b < 4; ++b) {
        const uint8_t* p =
            pl.y.get() + static_cast<size_t>(16 * my + 8 * (b >> 1)) * pl.codedW + 16 * mx + 8 * (b & 1);
#ifndef KADRIX_MPEG_ENCODER_BASELINE
        const BlockSums t = kAvx2 ? SumsAvx2(p, pl.codedW) : SumsBaseline(p, pl.codedW);
#else
        const BlockSums t = SumsBaseline(p, pl.codedW);
#endif
        const double var = t.s2 / 64.0 - (t.s / 64.0) * (t.s / 64.0);
        if (b == 0 || var < least) least = var;
    }
    return 1.0 + least;
}

// floor(x + 0.5) as an int for a value the caller then limits to a small range.
int RoundToInt(double x) {
    const double r = std::floor(x + 0.5);
    return static_cast<int>(std::clamp(r, -1e6, 1e6));
}

int VbvDelay(double frameRate, long long bitCount) {
    double delay = g_vbvNextDelay;
    g_vbvNextDelay = 90000.0 / frameRate;
    if (g_vbvDecodingTime == 0.0) delay = 20.0 * 14336.0 * 90000.0 / kBitRate;  // buffer seven-eighths full
    g_vbvDecodingTime = g_vbvDecodingTime + delay;
    const double v = g_vbvDecodingTime - static_cast<double>(bitCount) * 90000.0 / kBitRate;
    if (!(v > 0.0)) return 0;
    if (v >= 65535.0) return 65535;
    return static_cast<int>(v);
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

    void Picture(const FrameRate& fr, long long gopBits) {
        const double F = fr.rate;
        const int mbCount = mbWidth * mbHeight;
        // Rate control for a group of one I picture.
        const long long r = static_cast<long long>(std::floor(2.0 * kBitRate / F + 0.5));
        const long long d = static_cast<long long>(std::floor(10.0 * r / 31.0 + 0.5));
        const long long tMin = static_cast<long long>(std::floor(kBitRate / (8.0 * F) + 0.5));
        const long long T = std::max(gopBits, tMin);
        const long long S = bw.BitCount();
        const long long perMacroblock = T / mbCount;

        bw.StartCode(0x00);
        bw.Put(0, 10);  // temporal reference
        bw.Put(1, 3);   // I picture
        bw.Put(static_cast<uint32_t>(VbvDelay(F, bw.BitCount())), 16);
        bw.Put(0, 1);  // extra bit picture

        int previous = std::clamp(2 * RoundToInt(d * 31.0 / r), 2, 62);
        int written = previous;
        alignas(32) int16_t coef[64];
        const int cw = planes.codedW, ccw = cw / 2;
        for (int my = 0, j = 0; my < mbHeight; ++my) {
            bw.StartCode(static_cast<uint8_t>(my + 1));
            bw.Put(static_cast<uint32_t>(written / 2), 5);
            bw.Put(0, 1);  // extra bit slice
            int predictor[3] = {0, 0, 0};
            for (int mx = 0; mx < mbWidth; ++mx, ++j) {
                const long long dj = d + (bw.BitCount() - S) - j * perMacroblock;
                const double qj = dj * 31.0 / r;
                const double act = Activity(planes, mx, my);
                const double n = (2.0 * act + kAverageActivity) / (act + 2.0 * kAverageActivity);
                int q = std::clamp(2 * RoundToInt(qj * n), 2, 62);
                if (q >= 8 && std::abs(q - previous) <= 4) q = previous;
                previous = q;

                MacroblockBits bits(bw);
                bits.Put(1, 1);  // address increment 1
                if (q != written) {
                    bits.Put(1, 2);  // intra with quantiser
                    bits.Put(static_cast<uint32_t>(q / 2), 5);
                    written = q;
                } else {
                    bits.Put(1, 1);  // intra
                }
                for (int b = 0; b < 6; ++b) {
                    const int component = b < 4 ? 0 : b - 3;
                    if (b >= 4 && planes.neutralChroma) {
                        // DC difference 0 (the predictor stays 0), no levels
                        bits.Put(kDcSizeChroma[0]);
                        bits.Put(kEndOfBlock);
                        continue;
                    }
                    const uint8_t* src;
                    int stride;
                    if (b < 4) {
                        src = planes.y.get() + static_cast<size_t>(16 * my + 8 * (b >> 1)) * cw + 16 * mx + 8 * (b & 1);
                        stride = cw;
                    } else {
                        src = (b == 4 ? planes.cb.get() : planes.cr.get()) + static_cast<size_t>(8 * my) * ccw + 8 * mx;
                        stride = ccw;
                    }
                    ForwardDct(src, stride, coef);
                    const int dc = QuantiseDc(coef[0]);
                    WriteBlock(bits, coef, q / 2, dc - predictor[component], b < 4);
                    predictor[component] = dc;
                }
            }
        }
    }
};

bool EncodableSize(int width, int height) {
    return width >= 1 && height >= 1 && width <= kMaxSize && height <= kMaxSize &&
           (height + 15) / 16 <= kMaxMacroblockRows;
}

// Opens the output: a new file, or the existing one positioned on the last
// two bytes of its end code, which the next start code's zero bytes replace.
FILE* OpenOutput(const char* path, bool append) {
    if (!append) return fopen(path, "wb");
    FILE* f = fopen(path, "rb+");
    if (f && fseeko(f, -2, SEEK_END) != 0) {
        fclose(f);
        return nullptr;
    }
    return f;
}

}  // namespace

extern "C" KADRIX_API int SetGMpegPlaybackRate(float rate) {
    if (rate == 0.0f) {
        g_playbackRateCode = 0;
        return 0;
    }
    for (int code = 1; code <= 8; ++code)
        if (std::fabs(static_cast<double>(rate) - kPictureRates[code]) < 0.01) {
            g_playbackRateCode = code;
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

    // Everything that can fail for want of memory is obtained before the
    // file is touched.
    std::unique_ptr<Encoder> enc(new (std::nothrow) Encoder);
    EightBitPage page;
    if (!enc || !enc->planes.Allocate(width, height) || !enc->bw.Init() || !page.From(pixels, width, height, bpp))
        return -1;
    enc->mbWidth = enc->planes.codedW / 16;
    enc->mbHeight = enc->planes.codedH / 16;
    ConvertPage(page, enc->planes);

    kadrix::File out(OpenOutput(path, append != 0));
    if (!out) return -1;
    enc->bw.Attach(out.get());
    const double savedTime = g_vbvDecodingTime, savedDelay = g_vbvNextDelay;

    if (!append) {
        enc->SequenceHeader(width, height, fr.code);
        if (frameRate > 0.0f) enc->AcquisitionRecord(frameRate, bitsPerPixel);
    }
    const long long gopBits = static_cast<long long>(std::floor(kBitRate / fr.rate + 0.5));
    enc->GroupOfPictures();
    enc->Picture(fr, gopBits);
    enc->bw.StartCode(0xB7);
    const bool written = enc->bw.Finish();
    if (out.close() != 0 || !written) {
        // The page is not stored: the next page gets the VBV delay this
        // one would have had.
        g_vbvDecodingTime = savedTime;
        g_vbvNextDelay = savedDelay;
        return -1;
    }
    return 0;
}

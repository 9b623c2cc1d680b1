// Input conversion: the caller's grey or blue-green-red pixels to the coded
// 4:2:0 YCbCr planes (BT.601 weights, borders repeated, chrominance halved
// across and then down by a 12-tap filter).
#include <algorithm>
#include <new>

#include <immintrin.h>

#include "mpeg/avx512_warnings.h"
#include "mpeg/encode_internal.h"

// The vector helpers are always inlined into their callers, so the ABI note
// about passing 256-bit vectors does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kadrix {
namespace mpegenc {

namespace {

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
void ConvertColourRowBaseline(const uint8_t* bgr, int width, uint8_t* y, uint8_t* cb, uint8_t* cr) {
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

// Eight pixels from p (reading 28 bytes), each four (12 bytes) to blue,
// green and red in 32-bit lanes by one shuffle.
KADRIX_AVX2 inline void ConvertEightAvx2(const uint8_t* p, uint8_t* y, uint8_t* cb, uint8_t* cr) {
    const __m128i pickBlue = _mm_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1);
    const __m128i pickGreen = _mm_setr_epi8(1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1);
    const __m128i pickRed = _mm_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
    __m128i y0, b0, r0, y1, b1, r1;
    ConvertFourAvx2(_mm_shuffle_epi8(a, pickBlue), _mm_shuffle_epi8(a, pickGreen), _mm_shuffle_epi8(a, pickRed), &y0,
                    &b0, &r0);
    ConvertFourAvx2(_mm_shuffle_epi8(c, pickBlue), _mm_shuffle_epi8(c, pickGreen), _mm_shuffle_epi8(c, pickRed), &y1,
                    &b1, &r1);
    StoreBytes8(y, y0, y1);
    StoreBytes8(cb, b0, b1);
    StoreBytes8(cr, r0, r1);
}

// The last pixels of a row from x on, `group` pixels at a time through
// copies, so that nothing is read or written past the row; `convert` reads
// at most 64 bytes.
void ConvertRowTail(const uint8_t* bgr, int x, int width, uint8_t* y, uint8_t* cb, uint8_t* cr, int group,
                    void (*convert)(const uint8_t*, uint8_t*, uint8_t*, uint8_t*)) {
    while (x < width) {
        const int n = std::min(group, width - x);
        alignas(16) uint8_t in[64] = {}, out[3][16];
        memcpy(in, bgr + 3 * x, static_cast<size_t>(3 * n));
        convert(in, out[0], out[1], out[2]);
        memcpy(y + x, out[0], static_cast<size_t>(n));
        memcpy(cb + x, out[1], static_cast<size_t>(n));
        memcpy(cr + x, out[2], static_cast<size_t>(n));
        x += n;
    }
}

// ConvertPixel in integers. With N = 299 r + 587 g + 114 b (1000 times the
// luminance), the three results are, in exact arithmetic,
//   y  = floor((219 N + 4224000) / 256000),
//   cb = floor((7 (1000 b - N) + 1821616) / 14176),
//   cr = floor((7 (1000 r - N) + 1441256) / 11216).
// Where a quotient is not a whole number it is at least 1 / 14176 from one,
// far beyond the error of the double arithmetic, so both agree; where it is
// whole, the doubles may fall just below it, and those pixels are converted
// in doubles. test_kernels compares every colour.
struct IntegerDivisor {
    int shift;      // the power of two in the divisor
    int divisor;    // the whole divisor
    float inverse;  // above 1 / (divisor >> shift) by at most 2^-22 of it
};
constexpr IntegerDivisor MakeDivisor(int shift, int divisor) {
    const double inverse = 1.0 / (divisor >> shift);
    return {shift, divisor, static_cast<float>(inverse + inverse / (1 << 23))};
}
constexpr IntegerDivisor kLumaDivisor = MakeDivisor(11, 256000), kBlueDivisor = MakeDivisor(5, 14176),
                         kRedDivisor = MakeDivisor(4, 11216);

// floor(a / divisor) for 0 <= a < 2^26, and all ones in `whole` where the
// quotient is a whole number. The odd part divides as a float: its dividend
// is exact, and the product errs by under 2^-21 of a quotient below 256,
// while a quotient that is not whole lies at least 1 / 701 below the next.
KADRIX_AVX2 __attribute__((always_inline)) inline __m256i DivideAvx2(__m256i a, IntegerDivisor d, __m256i* whole) {
    const __m256 x = _mm256_cvtepi32_ps(_mm256_srli_epi32(a, d.shift));
    const __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(x, _mm256_set1_ps(d.inverse)));
    *whole = _mm256_or_si256(*whole, _mm256_cmpeq_epi32(_mm256_mullo_epi32(q, _mm256_set1_epi32(d.divisor)), a));
    return q;
}

// Pairs of 16-bit weights for madd, the first for the low word of each 32-bit lane.
KADRIX_AVX2 __attribute__((always_inline)) inline __m256i Weights(int low, int high) {
    return _mm256_set1_epi32(static_cast<int>((static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16) |
                                              static_cast<uint16_t>(low)));
}

struct Quotients {
    __m256i y, cb, cr;  // eight pixels: 0-3 in the low half, 4-7 in the high half
};

// The quotients of eight pixels from p (reading 28 bytes); all ones in
// `whole` where one of them is a whole number.
KADRIX_AVX2 __attribute__((always_inline)) inline Quotients EightQuotientsAvx2(const uint8_t* p, __m256i* whole) {
    // Per 128-bit half four pixels: red and green as 16-bit pairs, blue alone.
    const __m256i pickRedGreen =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(2, -1, 1, -1, 5, -1, 4, -1, 8, -1, 7, -1, 11, -1, 10, -1));
    const __m256i pickBlue =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1));
    const __m256i bytes =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 12), reinterpret_cast<const __m128i*>(p));
    const __m256i rg = _mm256_shuffle_epi8(bytes, pickRedGreen), b = _mm256_shuffle_epi8(bytes, pickBlue);
    const __m256i n = _mm256_add_epi32(_mm256_madd_epi16(rg, Weights(299, 587)), _mm256_madd_epi16(b, Weights(114, 0)));
    // 7 (1000 b - N) and 7 (1000 r - N), the weights of 7 N taken apart.
    const __m256i blue = _mm256_add_epi32(
        _mm256_sub_epi32(_mm256_madd_epi16(b, Weights(7000 - 7 * 114, 0)), _mm256_madd_epi16(rg, Weights(7 * 299, 7 * 587))),
        _mm256_set1_epi32(1821616));
    const __m256i red = _mm256_add_epi32(
        _mm256_sub_epi32(_mm256_madd_epi16(rg, Weights(7000 - 7 * 299, -7 * 587)), _mm256_madd_epi16(b, Weights(7 * 114, 0))),
        _mm256_set1_epi32(1441256));
    const __m256i luma = _mm256_add_epi32(_mm256_mullo_epi32(n, _mm256_set1_epi32(219)), _mm256_set1_epi32(4224000));
    return {DivideAvx2(luma, kLumaDivisor, whole), DivideAvx2(blue, kBlueDivisor, whole),
            DivideAvx2(red, kRedDivisor, whole)};
}

// Eight pixels from p (reading 28 bytes) as ConvertEightAvx2 gives them.
KADRIX_AVX2 __attribute__((always_inline)) inline void ConvertEightIntegerAvx2(const uint8_t* p, uint8_t* y, uint8_t* cb, uint8_t* cr) {
    __m256i whole = _mm256_setzero_si256();
    const Quotients q = EightQuotientsAvx2(p, &whole);
    if (!_mm256_testz_si256(whole, whole)) {
        ConvertEightAvx2(p, y, cb, cr);
        return;
    }
    // Bytes per half: y0-3 cb0-3 cr0-3 cr0-3 | y4-7 cb4-7 cr4-7 cr4-7; then
    // the 32-bit words in the order y, cb, cr.
    const __m256i packed = _mm256_packus_epi16(_mm256_packus_epi32(q.y, q.cb), _mm256_packus_epi32(q.cr, q.cr));
    const __m256i ordered = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    const __m128i low = _mm256_castsi256_si128(ordered);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y), low);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cb), _mm_unpackhi_epi64(low, low));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cr), _mm256_extracti128_si256(ordered, 1));
}

// Sixteen pixels from p (reading 52 bytes), packed together.
KADRIX_AVX2 __attribute__((always_inline)) inline void ConvertSixteenIntegerAvx2(const uint8_t* p, uint8_t* y, uint8_t* cb,
                                                                                 uint8_t* cr) {
    __m256i whole = _mm256_setzero_si256();
    const Quotients a = EightQuotientsAvx2(p, &whole), c = EightQuotientsAvx2(p + 24, &whole);
    if (!_mm256_testz_si256(whole, whole)) {
        ConvertEightAvx2(p, y, cb, cr);
        ConvertEightAvx2(p + 24, y + 8, cb + 8, cr + 8);
        return;
    }
    // 32-bit words per half: y0-3 y8-11 cb0-3 cb8-11 | y4-7 y12-15 cb4-7
    // cb12-15 (and cr in the same places), put in order by one permute.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i luma = _mm256_packus_epi32(a.y, c.y), blue = _mm256_packus_epi32(a.cb, c.cb),
                  red = _mm256_packus_epi32(a.cr, c.cr);
    const __m256i lumaBlue = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(luma, blue), order);
    const __m256i redRed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(red, red), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm256_castsi256_si128(lumaBlue));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cb), _mm256_extracti128_si256(lumaBlue, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cr), _mm256_castsi256_si128(redRed));
}

KADRIX_AVX2 void ConvertColourRowAvx2(const uint8_t* bgr, int width, uint8_t* y, uint8_t* cb, uint8_t* cr) {
    int x = 0;
    for (; x + 16 <= width && 3 * x + 52 <= 3 * width; x += 16) ConvertSixteenIntegerAvx2(bgr + 3 * x, y + x, cb + x, cr + x);
    for (; x + 8 <= width && 3 * x + 28 <= 3 * width; x += 8)
        ConvertEightIntegerAvx2(bgr + 3 * x, y + x, cb + x, cr + x);
    ConvertRowTail(bgr, x, width, y, cb, cr, 8, ConvertEightIntegerAvx2);
}

// Eight pixels of ConvertPixel in double lanes, the same operations in the same order.
KADRIX_AVX512 inline void ConvertEightAvx512(__m256i b32, __m256i g32, __m256i r32, uint8_t* y, uint8_t* cb,
                                             uint8_t* cr) {
    const __m512d b = _mm512_cvtepi32_pd(b32), g = _mm512_cvtepi32_pd(g32), r = _mm512_cvtepi32_pd(r32);
    const __m512d l = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(r, _mm512_set1_pd(0.299)),
                                                  _mm512_mul_pd(g, _mm512_set1_pd(0.587))),
                                    _mm512_mul_pd(b, _mm512_set1_pd(0.114)));
    const __m256i yi =
        _mm512_cvttpd_epi32(_mm512_add_pd(_mm512_mul_pd(l, _mm512_set1_pd(0.85546875)), _mm512_set1_pd(16.5)));
    const __m256i bi = _mm512_cvttpd_epi32(_mm512_add_pd(
        _mm512_mul_pd(_mm512_mul_pd(_mm512_sub_pd(b, l), _mm512_set1_pd(kCu)), _mm512_set1_pd(0.875)),
        _mm512_set1_pd(128.5)));
    const __m256i ri = _mm512_cvttpd_epi32(_mm512_add_pd(
        _mm512_mul_pd(_mm512_mul_pd(_mm512_sub_pd(r, l), _mm512_set1_pd(kCv)), _mm512_set1_pd(0.875)),
        _mm512_set1_pd(128.5)));
    // Every result lies in 16..240: keeping the low byte is the plain form's cast.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y), _mm256_cvtepi32_epi8(yi));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cb), _mm256_cvtepi32_epi8(bi));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cr), _mm256_cvtepi32_epi8(ri));
}

// Sixteen pixels from p (reading 52 bytes). Pixels 0-3 of a group of eight
// in the low half, 4-7 in the high half, each four (12 bytes) to blue, green
// and red in 32-bit lanes by one shuffle.
KADRIX_AVX512 inline void ConvertSixteenAvx512(const uint8_t* p, uint8_t* y, uint8_t* cb, uint8_t* cr) {
    const __m256i pickBlue = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1));
    const __m256i pickGreen = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1));
    const __m256i pickRed = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1));
    const __m256i a = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 12), reinterpret_cast<const __m128i*>(p));
    const __m256i c =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 36), reinterpret_cast<const __m128i*>(p + 24));
    ConvertEightAvx512(_mm256_shuffle_epi8(a, pickBlue), _mm256_shuffle_epi8(a, pickGreen),
                       _mm256_shuffle_epi8(a, pickRed), y, cb, cr);
    ConvertEightAvx512(_mm256_shuffle_epi8(c, pickBlue), _mm256_shuffle_epi8(c, pickGreen),
                       _mm256_shuffle_epi8(c, pickRed), y + 8, cb + 8, cr + 8);
}

KADRIX_AVX512 void ConvertColourRowAvx512(const uint8_t* bgr, int width, uint8_t* y, uint8_t* cb, uint8_t* cr) {
    int x = 0;
    for (; x + 16 <= width && 3 * x + 52 <= 3 * width; x += 16) ConvertSixteenAvx512(bgr + 3 * x, y + x, cb + x, cr + x);
    ConvertRowTail(bgr, x, width, y, cb, cr, 16, ConvertSixteenAvx512);
}

void ConvertColourRow(const uint8_t* bgr, int width, uint8_t* y, uint8_t* cb, uint8_t* cr) {
    kernels::kConvertColourRow.Active()(bgr, width, y, cb, cr);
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

// The twelve rows of `in` that output row j / 2 of the vertical halving
// takes: rows j - 5 .. j + 6, clamped to the picture.
inline void HalvingRows(const uint8_t* in, int width, int height, int j, const uint8_t* r[12]) {
    for (int t = 0; t < 12; ++t) r[t] = in + static_cast<size_t>(std::clamp(j - 5 + t, 0, height - 1)) * width;
}

// Columns x .. width - 1 of an output row of the vertical halving, one by one.
inline void HalveColumnsTail(const uint8_t* const r[12], int x, int width, uint8_t* o) {
    for (; x < width; ++x)
        o[x] = Clip255(HalvingSum<int>(r[0][x], r[1][x], r[2][x], r[3][x], r[4][x], r[5][x], r[6][x], r[7][x],
                                       r[8][x], r[9][x], r[10][x], r[11][x]) >>
                       9);
}

// Vertical halving of whole rows at once: out row j / 2 from rows j - 5 ..
// j + 6 of `in` (clamped), along contiguous memory.
void HalveRowsBaseline(const uint8_t* in, int width, int height, uint8_t* out) {
    for (int j = 0; j < height; j += 2) {
        const uint8_t* r[12];
        HalvingRows(in, width, height, j, r);
        uint8_t* o = out + static_cast<size_t>(j / 2) * width;
        int x = 0;
        for (; x + 8 <= width; x += 8)
            Store8(o + x, HalvingSum(Load8(r[0] + x), Load8(r[1] + x), Load8(r[2] + x), Load8(r[3] + x),
                                     Load8(r[4] + x), Load8(r[5] + x), Load8(r[6] + x), Load8(r[7] + x),
                                     Load8(r[8] + x), Load8(r[9] + x), Load8(r[10] + x), Load8(r[11] + x)));
        HalveColumnsTail(r, x, width, o);
    }
}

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

// Outputs m .. half - 1 of a row whose margins are filled.
void HalveRowTail(const uint8_t* s, int m, int half, uint8_t* out) {
    for (; m < half; ++m) {
        const uint8_t* t = s + 2 * m - 5;
        out[m] = Clip255(
            HalvingSum<int>(t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], t[10], t[11]) >> 9);
    }
}

// Fills the margins of a row of n samples with its end samples, so that the
// vector forms can take the halving filter's taps straight from the row.
void FillRowMargins(uint8_t* s, int n) {
    static_assert(Planes::kRowMargin >= 80, "the loads reach 69 bytes past the row");
    memset(s - 8, s[0], 8);
    memset(s + n, s[n - 1], 80);
}

// As HalveRowBaseline, sixteen outputs at a time in 16-bit lanes, the taps
// straight from the row (margins filled): the 16-bit words from
// s + 2m + 2k - 5 hold even[m + k ..] in their low bytes and odd[m + k ..]
// in their high bytes.
KADRIX_AVX2 void HalveRowAvx2(uint8_t* s, int n, uint8_t* out) {
    FillRowMargins(s, n);
    const int half = n / 2;
    const __m256i low = _mm256_set1_epi16(0xFF);
    int m = 0;
    for (; m + 16 <= half; m += 16) {
        __m256i t[12];
        for (int k = 0; k < 6; ++k) {
            const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * m + 2 * k - 5));
            t[2 * k] = _mm256_and_si256(words, low);
            t[2 * k + 1] = _mm256_srli_epi16(words, 8);
        }
        HalveSixteen(t, out + m);
    }
    HalveRowTail(s, m, half, out);
}

KADRIX_AVX2 void HalveRowsAvx2(const uint8_t* in, int width, int height, uint8_t* out) {
    for (int j = 0; j < height; j += 2) {
        const uint8_t* r[12];
        HalvingRows(in, width, height, j, r);
        uint8_t* o = out + static_cast<size_t>(j / 2) * width;
        int x = 0;
        for (; x + 16 <= width; x += 16) {
            __m256i t[12];
            for (int k = 0; k < 12; ++k)
                t[k] = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r[k] + x)));
            HalveSixteen(t, o + x);
        }
        HalveColumnsTail(r, x, width, o);
    }
}

// PairSums16 and HalveSixteen for thirty-two outputs.
KADRIX_AVX512 inline void PairSums32(__m512i p, __m512i q, int cp, int cq, __m512i* lo, __m512i* hi) {
    const __m512i weights = _mm512_set1_epi32(static_cast<int>((static_cast<uint32_t>(static_cast<uint16_t>(cq)) << 16) |
                                                               static_cast<uint16_t>(cp)));
    *lo = _mm512_add_epi32(*lo, _mm512_madd_epi16(_mm512_unpacklo_epi16(p, q), weights));
    *hi = _mm512_add_epi32(*hi, _mm512_madd_epi16(_mm512_unpackhi_epi16(p, q), weights));
}

KADRIX_AVX512 inline void HalveThirtyTwo(const __m512i* t, uint8_t* out) {
    __m512i lo = _mm512_set1_epi32(256), hi = lo;
    PairSums32(_mm512_add_epi16(t[5], t[6]), _mm512_add_epi16(t[4], t[7]), 228, 70, &lo, &hi);
    PairSums32(_mm512_add_epi16(t[3], t[8]), _mm512_add_epi16(t[2], t[9]), -37, -21, &lo, &hi);
    PairSums32(_mm512_add_epi16(t[1], t[10]), _mm512_add_epi16(t[0], t[11]), 11, 5, &lo, &hi);
    // Within each 128-bit lane the packed words are in order again.
    const __m512i words = _mm512_packs_epi32(_mm512_srai_epi32(lo, 9), _mm512_srai_epi32(hi, 9));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm512_cvtusepi16_epi8(_mm512_max_epi16(words, _mm512_setzero_si512())));
}

// As HalveRowAvx2, thirty-two outputs at a time.
KADRIX_AVX512 void HalveRowAvx512(uint8_t* s, int n, uint8_t* out) {
    FillRowMargins(s, n);
    const int half = n / 2;
    const __m512i low = _mm512_set1_epi16(0xFF);
    int m = 0;
    for (; m + 32 <= half; m += 32) {
        __m512i t[12];
        for (int k = 0; k < 6; ++k) {
            const __m512i words = _mm512_loadu_si512(s + 2 * m + 2 * k - 5);
            t[2 * k] = _mm512_and_si512(words, low);
            t[2 * k + 1] = _mm512_srli_epi16(words, 8);
        }
        HalveThirtyTwo(t, out + m);
    }
    HalveRowTail(s, m, half, out);
}

KADRIX_AVX512 void HalveRowsAvx512(const uint8_t* in, int width, int height, uint8_t* out) {
    for (int j = 0; j < height; j += 2) {
        const uint8_t* r[12];
        HalvingRows(in, width, height, j, r);
        uint8_t* o = out + static_cast<size_t>(j / 2) * width;
        int x = 0;
        for (; x + 32 <= width; x += 32) {
            __m512i t[12];
            for (int k = 0; k < 12; ++k)
                t[k] = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r[k] + x)));
            HalveThirtyTwo(t, o + x);
        }
        HalveColumnsTail(r, x, width, o);
    }
}

// Halves one row (with the margins of a Planes row), splitting it into the
// scratch rows of `pl` where the form needs them.
void HalveRow(uint8_t* s, int n, uint8_t* out, Planes& pl) {
    kernels::kHalveRow.Active()(s, n, out, pl.even.get(), pl.odd.get());
}

void HalveRows(const uint8_t* in, int width, int height, uint8_t* out) {
    kernels::kHalveRows.Active()(in, width, height, out);
}

// Repeats the last of `width` samples up to `codedW`.
inline void ExtendRow(uint8_t* row, int width, int codedW) {
    memset(row + width, row[width - 1], static_cast<size_t>(codedW - width));
}

}  // namespace

bool EightBitPage::From(const uint8_t* in, int width, int height, unsigned bitsPerPixel) {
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

bool Planes::Allocate(int w, int h) {
    const int cw = (w + 15) / 16 * 16, ch = (h + 15) / 16 * 16;
    width = w;
    height = h;
    if (y && cw == codedW && ch == codedH) return true;
    codedW = cw;
    codedH = ch;
    const size_t full = static_cast<size_t>(codedW) * codedH;
    y.reset(new (std::nothrow) uint8_t[full]);
    cb.reset(new (std::nothrow) uint8_t[full / 4]);
    cr.reset(new (std::nothrow) uint8_t[full / 4]);
    cbRow.reset(new (std::nothrow) uint8_t[codedW + 2 * kRowMargin]);
    crRow.reset(new (std::nothrow) uint8_t[codedW + 2 * kRowMargin]);
    cbAcross.reset(new (std::nothrow) uint8_t[full / 2]);
    crAcross.reset(new (std::nothrow) uint8_t[full / 2]);
    even.reset(new (std::nothrow) int32_t[codedW / 2 + 6]);
    odd.reset(new (std::nothrow) int32_t[codedW / 2 + 6]);
    if (y && cb && cr && cbRow && crRow && cbAcross && crAcross && even && odd) return true;
    y.reset();  // not kept for the next call
    codedW = codedH = 0;
    return false;
}

void ConvertPage(const EightBitPage& page, Planes& pl) {
    const int w = pl.width, h = pl.height, cw = pl.codedW, ch = pl.codedH, hw = cw / 2;
    pl.neutralChroma = !page.colour && kGrey.neutral;
    uint8_t *cbRow = pl.cbRow.get() + Planes::kRowMargin, *crRow = pl.crRow.get() + Planes::kRowMargin;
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

}  // namespace mpegenc

const kernels::Forms<kernels::ConvertColourRowFn> kernels::kConvertColourRow = {
    mpegenc::ConvertColourRowBaseline, mpegenc::ConvertColourRowAvx2, mpegenc::ConvertColourRowAvx512};
// The vector forms take the halving filter's taps from the row's margins, the
// plain form from the scratch rows.
const kernels::Forms<kernels::HalveRowFn> kernels::kHalveRow = {
    [](uint8_t* s, int n, uint8_t* out, int32_t* even, int32_t* odd) { mpegenc::HalveRowBaseline(s, n, out, even, odd); },
    [](uint8_t* s, int n, uint8_t* out, int32_t*, int32_t*) { mpegenc::HalveRowAvx2(s, n, out); },
    [](uint8_t* s, int n, uint8_t* out, int32_t*, int32_t*) { mpegenc::HalveRowAvx512(s, n, out); }};
const kernels::Forms<kernels::HalveRowsFn> kernels::kHalveRows = {
    mpegenc::HalveRowsBaseline, mpegenc::HalveRowsAvx2, mpegenc::HalveRowsAvx512};

}  // namespace kadrix

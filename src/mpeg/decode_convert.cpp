// The delivery filters: chrominance brought to full resolution and the
// conversion to blue-green-red, in a plain integer form and an AVX2 form that
// gives the same bytes for every input (chosen through core/kernels.h).
#include <cstring>

#include <immintrin.h>

#include "mpeg/avx512_warnings.h"
#include "mpeg/decode_internal.h"

namespace kadrix {
namespace mpegdec {

namespace {

// Clamps to 0..255, arithmetically rather than by a table, so that the
// compiler can vectorise the loops that use it.
inline int Clip(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// ---- plain integer form ------------------------------------------------------

// out[x] = Clip((sum of k[i] * t[i][x] + 128) >> 8) over six rows, for x in [from, w).
void SixTapRowsScalar(const uint8_t* const* t, const int* k, int from, int w, uint8_t* out) {
    const uint8_t *t0 = t[0], *t1 = t[1], *t2 = t[2], *t3 = t[3], *t4 = t[4], *t5 = t[5];
    const int k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3], k4 = k[4], k5 = k[5];
    for (int x = from; x < w; ++x)
        out[x] = static_cast<uint8_t>(
            Clip((k0 * t0[x] + k1 * t1[x] + k2 * t2[x] + k3 * t3[x] + k4 * t4[x] + k5 * t5[x] + 128) >> 8));
}

// Outputs 2i and 2i+1 for i in [from, w) of a row padded by three samples of
// edge repetition on each side (p[-3] .. p[w+2]).
void HorizontalScalar(const uint8_t* p, int from, int w, bool mpeg2, uint8_t* out) {
    if (mpeg2) {
        for (int i = from; i < w; ++i) {
            out[2 * i] = p[i];
            out[2 * i + 1] = static_cast<uint8_t>(
                Clip((21 * (p[i - 2] + p[i + 3]) - 52 * (p[i - 1] + p[i + 2]) + 159 * (p[i] + p[i + 1]) + 128) >> 8));
        }
        return;
    }
    for (int i = from; i < w; ++i) {
        out[2 * i] = static_cast<uint8_t>(
            Clip((5 * p[i - 3] - 21 * p[i - 2] + 70 * p[i - 1] + 228 * p[i] - 37 * p[i + 1] + 11 * p[i + 2] + 128) >> 8));
        out[2 * i + 1] = static_cast<uint8_t>(
            Clip((5 * p[i + 3] - 21 * p[i + 2] + 70 * p[i + 1] + 228 * p[i] - 37 * p[i - 1] + 11 * p[i - 2] + 128) >> 8));
    }
}

// Blue, green and red of the pixels x in [from, width).
void ConvertScalar(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int from, int width,
                                 const ColourMatrix& m, uint8_t* B, uint8_t* G, uint8_t* R) {
    for (int x = from; x < width; ++x)
        B[x] = static_cast<uint8_t>(Clip((76309 * (Y[x] - 16) + m.cbu * (Cb[x] - 128) + 32768) >> 16));
    if (!G) return;
    for (int x = from; x < width; ++x) {
        int y = 76309 * (Y[x] - 16), u = Cb[x] - 128, v = Cr[x] - 128;
        G[x] = static_cast<uint8_t>(Clip((y - m.cgu * u - m.cgv * v + 32768) >> 16));
        R[x] = static_cast<uint8_t>(Clip((y + m.crv * v + 32768) >> 16));
    }
}

// ---- AVX2 form -----------------------------------------------------------------
//
// The filters have taps that sum to 256 with one tap of 128 or more (the
// centre). Written as 256 x centre plus the rest, the rest fits signed bytes
// and its sum of products fits 16 bits, so
//     (sum + 128) >> 8 == centre + ((rest + 128) >> 8)
// is computed exactly with byte multiply-adds in 16-bit lanes.

struct ByteTaps {
    bool usable = false;
    int centre = -1;  // index of the tap taken as 256 x sample, or -1
    int8_t c[6] = {};
};

ByteTaps ToByteTaps(const int* k) {
    ByteTaps b;
    int positive = 0, negative = 0;
    for (int i = 0; i < 6; ++i) {
        int c = k[i];
        if (c >= 128) {
            if (b.centre >= 0) return ByteTaps{};
            b.centre = i;
            c -= 256;
        }
        if (c < -128 || c > 127) return ByteTaps{};
        b.c[i] = static_cast<int8_t>(c);
        (c > 0 ? positive : negative) += c > 0 ? c : -c;
    }
    // |rest| + 128 stays inside 16 bits for any samples.
    b.usable = positive * 255 + 128 <= 32767 && negative * 255 <= 32768 - 128;
    return b;
}

struct VectorTaps {
    __m256i pair[3];  // byte pairs (c[2j], c[2j+1])
};

KADRIX_AVX2 inline VectorTaps ToVector(const ByteTaps& b) {
    VectorTaps v;
    for (int j = 0; j < 3; ++j)
        v.pair[j] = _mm256_set1_epi16(static_cast<short>((static_cast<uint8_t>(b.c[2 * j + 1]) << 8) |
                                                         static_cast<uint8_t>(b.c[2 * j])));
    return v;
}

// The filter at 32 positions from the six vectors r (sample x + i of each tap
// row in byte i), as 16-bit results: lo holds positions 0-7 and 16-23, hi
// positions 8-15 and 24-31 (the lane order of the byte unpacks). CENTRE is
// the index of the tap taken as 256 x sample, or -1.
template <int CENTRE>
KADRIX_AVX2 inline void SixTap16(const __m256i* r, const VectorTaps& t, __m256i* lo, __m256i* hi) {
    const __m256i round = _mm256_set1_epi16(128);
    __m256i a = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(r[0], r[1]), t.pair[0]),
                                 _mm256_maddubs_epi16(_mm256_unpacklo_epi8(r[2], r[3]), t.pair[1]));
    __m256i b = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(r[0], r[1]), t.pair[0]),
                                 _mm256_maddubs_epi16(_mm256_unpackhi_epi8(r[2], r[3]), t.pair[1]));
    a = _mm256_add_epi16(a, _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(r[4], r[5]), t.pair[2]), round));
    b = _mm256_add_epi16(b, _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(r[4], r[5]), t.pair[2]), round));
    a = _mm256_srai_epi16(a, 8);
    b = _mm256_srai_epi16(b, 8);
    if (CENTRE >= 0) {
        const __m256i zero = _mm256_setzero_si256();
        a = _mm256_add_epi16(a, _mm256_unpacklo_epi8(r[CENTRE], zero));
        b = _mm256_add_epi16(b, _mm256_unpackhi_epi8(r[CENTRE], zero));
    }
    *lo = a;
    *hi = b;
}

KADRIX_AVX2 inline __m256i Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
KADRIX_AVX2 inline void Store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

template <int CENTRE>
KADRIX_AVX2 int SixTapRowsAvx2(const uint8_t* const* t, const VectorTaps& vt, int w, uint8_t* out) {
    const uint8_t *t0 = t[0], *t1 = t[1], *t2 = t[2], *t3 = t[3], *t4 = t[4], *t5 = t[5];
    int x = 0;
    for (; x + 32 <= w; x += 32) {
        const __m256i r[6] = {Load(t0 + x), Load(t1 + x), Load(t2 + x), Load(t3 + x), Load(t4 + x), Load(t5 + x)};
        __m256i lo, hi;
        SixTap16<CENTRE>(r, vt, &lo, &hi);
        Store(out + x, _mm256_packus_epi16(lo, hi));
    }
    return x;
}

// Returns the first position not done (a multiple of 32).
KADRIX_AVX2 int SixTapRowsAvx2(const uint8_t* const* t, const ByteTaps& taps, int w, uint8_t* out) {
    const VectorTaps vt = ToVector(taps);
    switch (taps.centre) {
        case -1: return SixTapRowsAvx2<-1>(t, vt, w, out);
        case 0: return SixTapRowsAvx2<0>(t, vt, w, out);
        case 1: return SixTapRowsAvx2<1>(t, vt, w, out);
        case 2: return SixTapRowsAvx2<2>(t, vt, w, out);
        case 3: return SixTapRowsAvx2<3>(t, vt, w, out);
        case 4: return SixTapRowsAvx2<4>(t, vt, w, out);
        default: return SixTapRowsAvx2<5>(t, vt, w, out);
    }
}

// The MPEG-1 filter: even outputs from taps on p[i-3..i+2] with p[i] (tap 3)
// the centre, odd ones on p[i-2..i+3] with p[i] (tap 2) the centre.
KADRIX_AVX2 int HorizontalAvx2(const uint8_t* p, int w, const ByteTaps& evenTaps, const ByteTaps& oddTaps,
                               uint8_t* out) {
    const VectorTaps ve = ToVector(evenTaps), vo = ToVector(oddTaps);
    int i = 0;
    for (; i + 32 <= w; i += 32) {
        const __m256i r[7] = {Load(p + i - 3), Load(p + i - 2), Load(p + i - 1), Load(p + i),
                              Load(p + i + 1), Load(p + i + 2), Load(p + i + 3)};
        __m256i elo, ehi, olo, ohi;
        SixTap16<3>(r, ve, &elo, &ehi);
        SixTap16<2>(r + 1, vo, &olo, &ohi);
        // Interleave even and odd: P holds outputs of positions 0-7 | 16-23, Q of 8-15 | 24-31.
        __m256i P = _mm256_packus_epi16(_mm256_unpacklo_epi16(elo, olo), _mm256_unpackhi_epi16(elo, olo));
        __m256i Q = _mm256_packus_epi16(_mm256_unpacklo_epi16(ehi, ohi), _mm256_unpackhi_epi16(ehi, ohi));
        Store(out + 2 * i, _mm256_permute2x128_si256(P, Q, 0x20));
        Store(out + 2 * i + 32, _mm256_permute2x128_si256(P, Q, 0x31));
    }
    return i;
}

// The colour conversion. Each coefficient c is split as 65536 k + r with r in
// 16 bits, so that (y + c u + 32768) >> 16 == (Y - 16) + k u +
// ((10773 (Y - 16) + r u + 32768) >> 16), where 76309 = 65536 + 10773; the
// inner sums come from 16-bit multiply-adds into 32 bits.
struct Split {
    int k, r;
};
inline Split SplitCoefficient(int c) {
    int k = (c + 32768) >> 16;
    return {k, c - 65536 * k};
}

struct VectorMatrix {
    __m256i yPair;            // (Y - 16, 8) x (10773, 4096): 10773 (Y - 16) + 32768
    __m256i bPair, gPair, rPair;  // (u, v) x (r of u, r of v)
};

KADRIX_AVX2 inline __m256i Pair16(int a, int b) {
    return _mm256_set1_epi32(static_cast<int>((static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(a) & 0xFFFF)));
}

KADRIX_AVX2 VectorMatrix ToVector(const ColourMatrix& m) {
    Split b = SplitCoefficient(m.cbu), gu = SplitCoefficient(-m.cgu), gv = SplitCoefficient(-m.cgv),
          r = SplitCoefficient(m.crv);
    VectorMatrix v;
    v.yPair = Pair16(76309 - 65536, 4096);
    v.bPair = Pair16(b.r, 0);
    v.gPair = Pair16(gu.r, gv.r);
    v.rPair = Pair16(0, r.r);
    return v;
}

// The parts k of the coefficients of every matrix the decoder knows: blue
// 2 u, green -v, red 2 v, which the AVX2 form adds without multiplies (a
// matrix with other parts takes the plain form).
bool UsualWholeParts(const ColourMatrix& m) {
    return SplitCoefficient(m.cbu).k == 2 && SplitCoefficient(-m.cgu).k == 0 && SplitCoefficient(-m.cgv).k == -1 &&
           SplitCoefficient(m.crv).k == 2;
}

// One component of 16 pixels: `base` is (Y - 16) plus the whole parts,
// yLo/yHi the luminance terms of the pixels that the unpacks of (u, v)
// give (the first and second four of each lane).
KADRIX_AVX2 inline __m256i Component(__m256i base, __m256i uvLo, __m256i uvHi, __m256i yLo, __m256i yHi,
                                     __m256i pair) {
    __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(yLo, _mm256_madd_epi16(uvLo, pair)), 16);
    __m256i hi = _mm256_srai_epi32(_mm256_add_epi32(yHi, _mm256_madd_epi16(uvHi, pair)), 16);
    return _mm256_add_epi16(base, _mm256_packs_epi32(lo, hi));
}

// Blue, green and red of 16 pixels as 16-bit values from the centred
// samples y16, u16, v16 (the same pixel in the same lane of each).
template <bool COLOUR>
KADRIX_AVX2 inline void Convert16(__m256i y16, __m256i u16, __m256i v16, const VectorMatrix& m, __m256i* b,
                                  __m256i* g, __m256i* r) {
    const __m256i eight = _mm256_set1_epi16(8);
    const __m256i yLo = _mm256_madd_epi16(_mm256_unpacklo_epi16(y16, eight), m.yPair);
    const __m256i yHi = _mm256_madd_epi16(_mm256_unpackhi_epi16(y16, eight), m.yPair);
    const __m256i uvLo = _mm256_unpacklo_epi16(u16, v16), uvHi = _mm256_unpackhi_epi16(u16, v16);
    *b = Component(_mm256_add_epi16(y16, _mm256_add_epi16(u16, u16)), uvLo, uvHi, yLo, yHi, m.bPair);
    if (!COLOUR) return;
    *g = Component(_mm256_sub_epi16(y16, v16), uvLo, uvHi, yLo, yHi, m.gPair);
    *r = Component(_mm256_add_epi16(y16, _mm256_add_epi16(v16, v16)), uvLo, uvHi, yLo, yHi, m.rPair);
}

// 16 bytes each of blue, green and red into 48 bytes of pixels (both lanes
// at once: lane l of the results holds the pixels of lane l of the inputs).
// Byte j of output part c holds component (c + j) % 3 (16 = 1 mod 3), so one
// shuffle of each component puts every byte where one of the three parts
// wants it, and two blends a part pick each position's component.
KADRIX_AVX2 inline void Interleave(__m256i b, __m256i g, __m256i r, __m256i* o0, __m256i* o1, __m256i* o2) {
    const __m256i toB = _mm256_setr_epi8(0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15, 10, 5, 0, 11, 6, 1, 12, 7, 2,
                                         13, 8, 3, 14, 9, 4, 15, 10, 5);
    const __m256i toG = _mm256_setr_epi8(5, 0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15, 10, 5, 0, 11, 6, 1, 12, 7,
                                         2, 13, 8, 3, 14, 9, 4, 15, 10);
    const __m256i toR = _mm256_setr_epi8(10, 5, 0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15, 10, 5, 0, 11, 6, 1,
                                         12, 7, 2, 13, 8, 3, 14, 9, 4, 15);
    // at[k]: the positions j with j % 3 == k.
    const __m256i at0 = _mm256_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, -1, 0, 0, -1, 0, 0, -1,
                                         0, 0, -1, 0, 0, -1, 0, 0, -1);
    const __m256i at1 = _mm256_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0, -1, 0, 0, -1, 0, 0,
                                         -1, 0, 0, -1, 0, 0, -1, 0, 0);
    const __m256i at2 = _mm256_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0, -1, 0, 0, -1, 0,
                                         0, -1, 0, 0, -1, 0, 0, -1, 0);
    const __m256i sb = _mm256_shuffle_epi8(b, toB), sg = _mm256_shuffle_epi8(g, toG), sr = _mm256_shuffle_epi8(r, toR);
    // Part c takes green where (c + j) % 3 == 1 and red where it is 2.
    *o0 = _mm256_blendv_epi8(_mm256_blendv_epi8(sb, sg, at1), sr, at2);
    *o1 = _mm256_blendv_epi8(_mm256_blendv_epi8(sb, sg, at0), sr, at1);
    *o2 = _mm256_blendv_epi8(_mm256_blendv_epi8(sb, sg, at2), sr, at0);
}

KADRIX_AVX2 inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// 32 pixels (lane 0: 0-15, lane 1: 16-31) of blue, green and red bytes to 96 bytes.
KADRIX_AVX2 inline void StorePixels(__m256i B, __m256i G, __m256i R, uint8_t* d) {
    __m256i o0, o1, o2;
    Interleave(B, G, R, &o0, &o1, &o2);
    Store16(d, _mm256_castsi256_si128(o0));
    Store16(d + 16, _mm256_castsi256_si128(o1));
    Store16(d + 32, _mm256_castsi256_si128(o2));
    Store16(d + 48, _mm256_extracti128_si256(o0, 1));
    Store16(d + 64, _mm256_extracti128_si256(o1, 1));
    Store16(d + 80, _mm256_extracti128_si256(o2, 1));
}

// 32 samples less `centre` as 16-bit values: lo holds samples 0-7 | 16-23,
// hi 8-15 | 24-31, so that packing results of lo and hi gives the pixels in order.
KADRIX_AVX2 inline void Centred32(const uint8_t* p, __m256i centre, __m256i* lo, __m256i* hi) {
    const __m256i v = Load(p), zero = _mm256_setzero_si256();
    *lo = _mm256_sub_epi16(_mm256_unpacklo_epi8(v, zero), centre);
    *hi = _mm256_sub_epi16(_mm256_unpackhi_epi8(v, zero), centre);
}

template <bool COLOUR>
KADRIX_AVX2 int ConvertAvx2(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int width, const VectorMatrix& m,
                            uint8_t* out) {
    const __m256i sixteen = _mm256_set1_epi16(16), half = _mm256_set1_epi16(128);
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        __m256i y[2], u[2], v[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
        Centred32(Y + x, sixteen, &y[0], &y[1]);
        Centred32(Cb + x, half, &u[0], &u[1]);
        if (COLOUR) Centred32(Cr + x, half, &v[0], &v[1]);
        __m256i b[2], g[2], r[2];
        Convert16<COLOUR>(y[0], u[0], v[0], m, &b[0], &g[0], &r[0]);
        Convert16<COLOUR>(y[1], u[1], v[1], m, &b[1], &g[1], &r[1]);
        // Lane l of the packs holds pixels 16 l .. 16 l + 15.
        const __m256i B = _mm256_packus_epi16(b[0], b[1]);
        if (!COLOUR) {
            Store(out + x, B);
            continue;
        }
        StorePixels(B, _mm256_packus_epi16(g[0], g[1]), _mm256_packus_epi16(r[0], r[1]), out + 3 * x);
    }
    return x;
}

// Grey (colour false: blue only, one byte a pixel) or blue-green-red bytes of
// the pixels [0, n) with n the returned multiple of 32; a matrix of
// UsualWholeParts.
KADRIX_AVX2 int ConvertAvx2(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int width, const ColourMatrix& cm,
                            bool colour, uint8_t* out) {
    const VectorMatrix m = ToVector(cm);
    return colour ? ConvertAvx2<true>(Y, Cb, Cr, width, m, out) : ConvertAvx2<false>(Y, Cb, Cr, width, m, out);
}

// ---- the conversion with AVX-512: the AVX2 form on 64 pixels at a time -------
//
// Every step works within 128-bit lanes as in the AVX2 form.

struct WideMatrix {
    __m512i yPair, bPair, gPair, rPair;
};

KADRIX_AVX512 WideMatrix ToWide(const VectorMatrix& m) {
    return {_mm512_broadcast_i64x4(m.yPair), _mm512_broadcast_i64x4(m.bPair), _mm512_broadcast_i64x4(m.gPair),
            _mm512_broadcast_i64x4(m.rPair)};
}

KADRIX_AVX512 inline __m512i Component32(__m512i base, __m512i uvLo, __m512i uvHi, __m512i yLo, __m512i yHi,
                                         __m512i pair) {
    __m512i lo = _mm512_srai_epi32(_mm512_add_epi32(yLo, _mm512_madd_epi16(uvLo, pair)), 16);
    __m512i hi = _mm512_srai_epi32(_mm512_add_epi32(yHi, _mm512_madd_epi16(uvHi, pair)), 16);
    return _mm512_add_epi16(base, _mm512_packs_epi32(lo, hi));
}

// Blue, green and red of 32 pixels as 16-bit values (a matrix of UsualWholeParts).
template <bool COLOUR>
KADRIX_AVX512 inline void Convert32(__m512i y16, __m512i u16, __m512i v16, const WideMatrix& m, __m512i* b,
                                    __m512i* g, __m512i* r) {
    const __m512i eight = _mm512_set1_epi16(8);
    const __m512i yLo = _mm512_madd_epi16(_mm512_unpacklo_epi16(y16, eight), m.yPair);
    const __m512i yHi = _mm512_madd_epi16(_mm512_unpackhi_epi16(y16, eight), m.yPair);
    const __m512i uvLo = _mm512_unpacklo_epi16(u16, v16), uvHi = _mm512_unpackhi_epi16(u16, v16);
    *b = Component32(_mm512_add_epi16(y16, _mm512_add_epi16(u16, u16)), uvLo, uvHi, yLo, yHi, m.bPair);
    if (!COLOUR) return;
    *g = Component32(_mm512_sub_epi16(y16, v16), uvLo, uvHi, yLo, yHi, m.gPair);
    *r = Component32(_mm512_add_epi16(y16, _mm512_add_epi16(v16, v16)), uvLo, uvHi, yLo, yHi, m.rPair);
}

// 64 samples less `centre` as 16-bit values: lo holds samples 16l .. 16l + 7
// of each lane l, hi 16l + 8 .. 16l + 15.
KADRIX_AVX512 inline void Centred64(const uint8_t* p, __m512i centre, __m512i* lo, __m512i* hi) {
    const __m512i v = _mm512_loadu_si512(p), zero = _mm512_setzero_si512();
    *lo = _mm512_sub_epi16(_mm512_unpacklo_epi8(v, zero), centre);
    *hi = _mm512_sub_epi16(_mm512_unpackhi_epi8(v, zero), centre);
}

// The AVX2 interleave on four lanes; part c of lane l goes to d + 48 l + 16 c.
KADRIX_AVX512 inline void StorePixels64(__m512i b, __m512i g, __m512i r, uint8_t* d) {
    const __m512i toB = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15, 10, 5));
    const __m512i toG = _mm512_broadcast_i32x4(_mm_setr_epi8(5, 0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15, 10));
    const __m512i toR = _mm512_broadcast_i32x4(_mm_setr_epi8(10, 5, 0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15));
    // Bit j: byte j % 16 of a lane is 0, 1 or 2 modulo 3.
    const __mmask64 at0 = 0x9249924992499249ull, at1 = 0x2492249224922492ull, at2 = 0x4924492449244924ull;
    const __m512i sb = _mm512_shuffle_epi8(b, toB), sg = _mm512_shuffle_epi8(g, toG), sr = _mm512_shuffle_epi8(r, toR);
    const __m512i o[3] = {_mm512_mask_blend_epi8(at2, _mm512_mask_blend_epi8(at1, sb, sg), sr),
                          _mm512_mask_blend_epi8(at1, _mm512_mask_blend_epi8(at0, sb, sg), sr),
                          _mm512_mask_blend_epi8(at0, _mm512_mask_blend_epi8(at2, sb, sg), sr)};
    for (int c = 0; c < 3; ++c) {
        Store16(d + 16 * c, _mm512_extracti32x4_epi32(o[c], 0));
        Store16(d + 48 + 16 * c, _mm512_extracti32x4_epi32(o[c], 1));
        Store16(d + 96 + 16 * c, _mm512_extracti32x4_epi32(o[c], 2));
        Store16(d + 144 + 16 * c, _mm512_extracti32x4_epi32(o[c], 3));
    }
}

template <bool COLOUR>
KADRIX_AVX512 int ConvertAvx512(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int width,
                                const WideMatrix& m, uint8_t* out) {
    const __m512i sixteen = _mm512_set1_epi16(16), half = _mm512_set1_epi16(128);
    int x = 0;
    for (; x + 64 <= width; x += 64) {
        __m512i y[2], u[2], v[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
        Centred64(Y + x, sixteen, &y[0], &y[1]);
        Centred64(Cb + x, half, &u[0], &u[1]);
        if (COLOUR) Centred64(Cr + x, half, &v[0], &v[1]);
        __m512i b[2], g[2], r[2];
        Convert32<COLOUR>(y[0], u[0], v[0], m, &b[0], &g[0], &r[0]);
        Convert32<COLOUR>(y[1], u[1], v[1], m, &b[1], &g[1], &r[1]);
        // Lane l of the packs holds pixels 16 l .. 16 l + 15.
        const __m512i B = _mm512_packus_epi16(b[0], b[1]);
        if (!COLOUR) {
            _mm512_storeu_si512(out + x, B);
            continue;
        }
        StorePixels64(B, _mm512_packus_epi16(g[0], g[1]), _mm512_packus_epi16(r[0], r[1]), out + 3 * x);
    }
    return x;
}

// Grey or blue-green-red bytes of the pixels [0, n) with n the returned
// multiple of 64; a matrix of UsualWholeParts.
KADRIX_AVX512 int ConvertAvx512(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int width,
                                const ColourMatrix& cm, bool colour, uint8_t* out) {
    const WideMatrix m = ToWide(ToVector(cm));
    return colour ? ConvertAvx512<true>(Y, Cb, Cr, width, m, out) : ConvertAvx512<false>(Y, Cb, Cr, width, m, out);
}

// The MPEG-2 filter: even outputs are the samples, odd ones the six taps
// (21, -52, 159, 159, -52, 21) on p[i-2..i+3]. With the centre taps written
// as 128 + 31 and s = p[i] + p[i+1],
//     (sum + 128) >> 8 == (s >> 1) + ((rest + 128 (s & 1) + 128) >> 8)
// where rest, the taps (21, -52, 31, 31, -52, 21), stays within 16 bits: byte
// multiply-adds on 32 positions at a time.
// The odd outputs of 16 positions (16-bit lanes) from the byte pairs
// (p[i-2], p[i-1]), (p[i], p[i+1]), (p[i+2], p[i+3]), with s >> 1 and s & 1.
KADRIX_AVX2 inline __m256i Mpeg2Odd(__m256i near, __m256i centre, __m256i far, __m256i half, __m256i odd) {
    const __m256i outerTaps = _mm256_set1_epi16(static_cast<short>((static_cast<uint8_t>(-52) << 8) | 21));
    const __m256i centreTaps = _mm256_set1_epi16((31 << 8) | 31);
    const __m256i farTaps = _mm256_set1_epi16(static_cast<short>((21 << 8) | static_cast<uint8_t>(-52)));
    __m256i r = _mm256_add_epi16(_mm256_maddubs_epi16(near, outerTaps), _mm256_maddubs_epi16(centre, centreTaps));
    r = _mm256_add_epi16(r, _mm256_maddubs_epi16(far, farTaps));
    r = _mm256_add_epi16(_mm256_add_epi16(r, _mm256_set1_epi16(128)), _mm256_slli_epi16(odd, 7));
    return _mm256_add_epi16(_mm256_srai_epi16(r, 8), half);
}

KADRIX_AVX2 int HorizontalMpeg2Avx2(const uint8_t* p, int w, uint8_t* out) {
    const __m256i one = _mm256_set1_epi8(1), zero = _mm256_setzero_si256();
    int i = 0;
    for (; i + 32 <= w; i += 32) {
        const __m256i m2 = Load(p + i - 2), m1 = Load(p + i - 1), c0 = Load(p + i), c1 = Load(p + i + 1);
        const __m256i p2 = Load(p + i + 2), p3 = Load(p + i + 3);
        // s >> 1 and s & 1 per byte: the rounded-up average less the odd bit.
        const __m256i odd = _mm256_and_si256(_mm256_xor_si256(c0, c1), one);
        const __m256i half = _mm256_sub_epi8(_mm256_avg_epu8(c0, c1), odd);
        const __m256i lo = Mpeg2Odd(_mm256_unpacklo_epi8(m2, m1), _mm256_unpacklo_epi8(c0, c1),
                                    _mm256_unpacklo_epi8(p2, p3), _mm256_unpacklo_epi8(half, zero),
                                    _mm256_unpacklo_epi8(odd, zero));
        const __m256i hi = Mpeg2Odd(_mm256_unpackhi_epi8(m2, m1), _mm256_unpackhi_epi8(c0, c1),
                                    _mm256_unpackhi_epi8(p2, p3), _mm256_unpackhi_epi8(half, zero),
                                    _mm256_unpackhi_epi8(odd, zero));
        const __m256i odds = _mm256_packus_epi16(lo, hi);  // in the positions of c0, lane by lane
        // Byte 2j the sample, byte 2j + 1 the odd output.
        const __m256i a = _mm256_unpacklo_epi8(c0, odds), b = _mm256_unpackhi_epi8(c0, odds);
        Store(out + 2 * i, _mm256_permute2x128_si256(a, b, 0x20));
        Store(out + 2 * i + 32, _mm256_permute2x128_si256(a, b, 0x31));
    }
    return i;
}

const int kProgressiveTaps[6] = {3, -16, 67, 227, -32, 7};
const int kFieldNearTaps[6] = {1, -7, 30, 248, -21, 5};
const int kFieldFarTaps[6] = {7, -35, 194, 110, -24, 4};
const int kMpeg1EvenTaps[6] = {5, -21, 70, 228, -37, 11};   // on p[i-3..i+2]
const int kMpeg1OddTaps[6] = {11, -37, 228, 70, -21, 5};    // on p[i-2..i+3]

// The byte form of one of the vertical filters above, made once.
ByteTaps VerticalByteTaps(const int* k) {
    static const ByteTaps progressive = ToByteTaps(kProgressiveTaps), near = ToByteTaps(kFieldNearTaps),
                          far = ToByteTaps(kFieldFarTaps);
    return k == kProgressiveTaps ? progressive : k == kFieldNearTaps ? near : k == kFieldFarTaps ? far : ToByteTaps(k);
}

template <simd::Form F>
void SixTapRows(const uint8_t* const* t, const int* k, int w, uint8_t* out) {
    int from = 0;
    if (F >= simd::kAvx2) {
        const ByteTaps b = VerticalByteTaps(k);
        if (b.usable) from = SixTapRowsAvx2(t, b, w, out);
    }
    SixTapRowsScalar(t, k, from, w, out);
}

template <simd::Form F>
void VerticalRowForm(const uint8_t* in, int w, int h, int r, bool progressiveFrame, uint8_t* out) {
    const uint8_t* t[6];
    if (progressiveFrame) {
        auto at = [&](int i) { return in + static_cast<ptrdiff_t>(i < 0 ? 0 : (i > h - 1 ? h - 1 : i)) * w; };
        int j = r >> 1, d = (r & 1) ? -1 : 1;  // odd rows mirror the taps
        for (int i = 0; i < 6; ++i) t[i] = at(j + d * (i - 3));
        SixTapRows<F>(t, kProgressiveTaps, w, out);
        return;
    }
    auto even = [&](int i) { return in + static_cast<ptrdiff_t>(i < 0 ? 0 : (i > h - 2 ? h - 2 : i)) * w; };
    auto odd = [&](int i) { return in + static_cast<ptrdiff_t>(i < 0 ? 1 : (i > h - 1 ? h - 1 : i)) * w; };
    int phase = r & 3;
    int j = (r - phase) >> 1;
    switch (phase) {
        case 0:  // out[2j]
            for (int i = 0; i < 6; ++i) t[i] = even(j - 6 + 2 * i);
            SixTapRows<F>(t, kFieldNearTaps, w, out);
            break;
        case 2:  // out[2j+2]
            for (int i = 0; i < 6; ++i) t[i] = even(j - 4 + 2 * i);
            SixTapRows<F>(t, kFieldFarTaps, w, out);
            break;
        case 1:  // out[2j+1]
            for (int i = 0; i < 6; ++i) t[i] = odd(j + 5 - 2 * i);
            SixTapRows<F>(t, kFieldFarTaps, w, out);
            break;
        default:  // out[2j+3]
            for (int i = 0; i < 6; ++i) t[i] = odd(j + 7 - 2 * i);
            SixTapRows<F>(t, kFieldNearTaps, w, out);
            break;
    }
}

template <simd::Form F>
void HorizontalRowForm(const uint8_t* in, int w, bool mpeg2, uint8_t* padded, uint8_t* out) {
    uint8_t* p = padded + 3;
    memcpy(p, in, static_cast<size_t>(w));
    p[-3] = p[-2] = p[-1] = in[0];
    p[w] = p[w + 1] = p[w + 2] = in[w - 1];
    int from = 0;
    static const ByteTaps even = ToByteTaps(kMpeg1EvenTaps), odd = ToByteTaps(kMpeg1OddTaps);
    if (F >= simd::kAvx2 && mpeg2) from = HorizontalMpeg2Avx2(p, w, out);
    else if (F >= simd::kAvx2 && even.usable && even.centre == 3 && odd.usable && odd.centre == 2)
        from = HorizontalAvx2(p, w, even, odd, out);
    HorizontalScalar(p, from, w, mpeg2, out);
}

template <simd::Form F>
void ConvertRowForm(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int width, const ColourMatrix& m, bool colour,
                    uint8_t* scratch, uint8_t* out) {
    if (!colour) Cr = Cb;  // not read
    int from = 0;
    const int bytes = colour ? 3 : 1;
    const bool usual = UsualWholeParts(m);
    if (F >= simd::kAvx512 && usual) from = ConvertAvx512(Y, Cb, Cr, width, m, colour, out);
    if (F >= simd::kAvx2 && usual)
        from += ConvertAvx2(Y + from, Cb + from, Cr + from, width - from, m, colour, out + bytes * from);
    if (from == width) return;
    uint8_t* B = scratch;
    uint8_t* G = colour ? scratch + width : nullptr;
    uint8_t* R = scratch + 2 * width;
    ConvertScalar(Y, Cb, Cr, from, width, m, B, G, R);
    for (int x = from; x < width; ++x) {
        if (!colour) {
            out[x] = B[x];
            continue;
        }
        out[3 * x] = B[x];
        out[3 * x + 1] = G[x];
        out[3 * x + 2] = R[x];
    }
}

}  // namespace

void VerticalRow(const uint8_t* in, int w, int h, int r, bool progressiveFrame, uint8_t* out) {
    kernels::kVerticalRow.Active()(in, w, h, r, progressiveFrame, out);
}

void HorizontalRow(const uint8_t* in, int w, bool mpeg2, uint8_t* padded, uint8_t* out) {
    kernels::kHorizontalRow.Active()(in, w, mpeg2, padded, out);
}

void ConvertRow(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int width, const ColourMatrix& m, bool colour,
                uint8_t* scratch, uint8_t* out) {
    kernels::kConvertRow.Active()(Y, Cb, Cr, width, m, colour, scratch, out);
}

void ConvertRowComponents(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int width, const ColourMatrix& m,
                          uint8_t* B, uint8_t* G, uint8_t* R) {
    ConvertScalar(Y, Cb, Cr, 0, width, m, B, G, R);
}

}  // namespace mpegdec

const kernels::Forms<kernels::VerticalRowFn> kernels::kVerticalRow = {
    mpegdec::VerticalRowForm<simd::kPlain>, mpegdec::VerticalRowForm<simd::kAvx2>, nullptr};
const kernels::Forms<kernels::HorizontalRowFn> kernels::kHorizontalRow = {
    mpegdec::HorizontalRowForm<simd::kPlain>, mpegdec::HorizontalRowForm<simd::kAvx2>, nullptr};
const kernels::Forms<kernels::ConvertRowFn> kernels::kConvertRow = {
    mpegdec::ConvertRowForm<simd::kPlain>, mpegdec::ConvertRowForm<simd::kAvx2>, mpegdec::ConvertRowForm<simd::kAvx512>};

}  // namespace kadrix

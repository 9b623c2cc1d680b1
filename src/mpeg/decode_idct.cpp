// Integer inverse DCT after Chen and Wang: a separable row and column pass
// with 11-bit (rows) and 8-bit (columns) fixed-point constants.
#include <immintrin.h>

#include "mpeg/decode_internal.h"

namespace kadrix {
namespace mpegdec {

namespace {

// 2048 * sqrt(2) * cos(k * pi / 16)
constexpr int W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

// The final butterfly. Unsigned, so that the products of hostile
// coefficients wrap (as in the vector form) instead of overflowing.
inline int Rotate(int v) { return static_cast<int>(181u * static_cast<unsigned>(v) + 128u) >> 8; }

inline short ClipResult(int v) { return static_cast<short>(v < -256 ? -256 : (v > 255 ? 255 : v)); }

// One row (stride 1) or column (stride 8) of the block. The row pass scales
// by 2^11 and shifts its results by 8; the column pass scales by 2^8, rounds
// its products by 3 bits, shifts its results by 14 and clips them. A row or
// column without AC terms takes the value the full computation gives.
template <bool COLUMN>
void ScalarPass(short* b) {
    constexpr int S = COLUMN ? 8 : 1;
    constexpr int scale = COLUMN ? 256 : 2048;
    constexpr int round = COLUMN ? 4 : 0, fin = COLUMN ? 3 : 0, shift = COLUMN ? 14 : 8;
    auto out = [](int v) { return COLUMN ? ClipResult(v >> shift) : static_cast<short>(v >> shift); };
    int x1 = b[S * 4] * scale, x2 = b[S * 6], x3 = b[S * 2], x4 = b[S * 1], x5 = b[S * 7], x6 = b[S * 5],
        x7 = b[S * 3];
    if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
        short v = COLUMN ? ClipResult((b[0] + 32) >> 6) : static_cast<short>(b[0] * 8);
        for (int i = 0; i < 8; ++i) b[S * i] = v;
        return;
    }
    int x0 = b[0] * scale + (COLUMN ? 8192 : 128);
    int x8 = W7 * (x4 + x5) + round;
    x4 = (x8 + (W1 - W7) * x4) >> fin;
    x5 = (x8 - (W1 + W7) * x5) >> fin;
    x8 = W3 * (x6 + x7) + round;
    x6 = (x8 - (W3 - W5) * x6) >> fin;
    x7 = (x8 - (W3 + W5) * x7) >> fin;

    x8 = x0 + x1;
    x0 -= x1;
    x1 = W6 * (x3 + x2) + round;
    x2 = (x1 - (W2 + W6) * x2) >> fin;
    x3 = (x1 + (W2 - W6) * x3) >> fin;
    x1 = x4 + x6;
    x4 -= x6;
    x6 = x5 + x7;
    x5 -= x7;

    x7 = x8 + x3;
    x8 -= x3;
    x3 = x0 + x2;
    x0 -= x2;
    x2 = Rotate(x4 + x5);
    x4 = Rotate(x4 - x5);

    b[S * 0] = out(x7 + x1);
    b[S * 1] = out(x3 + x2);
    b[S * 2] = out(x0 + x4);
    b[S * 3] = out(x8 + x6);
    b[S * 4] = out(x8 - x6);
    b[S * 5] = out(x0 - x4);
    b[S * 6] = out(x3 - x2);
    b[S * 7] = out(x7 - x1);
}

// ---- the same transform with AVX2, eight rows or columns side by side ----

#define TARGET_AVX2 __attribute__((target("avx2")))

TARGET_AVX2 inline void Transpose(__m256i* v) {
    __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]), t1 = _mm256_unpackhi_epi32(v[0], v[1]);
    __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]), t3 = _mm256_unpackhi_epi32(v[2], v[3]);
    __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]), t5 = _mm256_unpackhi_epi32(v[4], v[5]);
    __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]), t7 = _mm256_unpackhi_epi32(v[6], v[7]);
    __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    v[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    v[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    v[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    v[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    v[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    v[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    v[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    v[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

TARGET_AVX2 inline __m256i Mul(int c, __m256i v) { return _mm256_mullo_epi32(_mm256_set1_epi32(c), v); }
TARGET_AVX2 inline __m256i RotateV(__m256i v) {
    return _mm256_srai_epi32(_mm256_add_epi32(Mul(181, v), _mm256_set1_epi32(128)), 8);
}

template <bool COLUMN>
TARGET_AVX2 inline __m256i Fin(__m256i a) {
    return COLUMN ? _mm256_srai_epi32(a, 3) : a;
}

// One pass over v[0..7] (v[k]: term k of eight rows or columns). The row
// pass scales by 2^11 and shifts the result by 8; the column pass scales by
// 2^8, rounds its products by 3 bits and shifts the result by 14.
template <bool COLUMN>
TARGET_AVX2 inline void Pass(__m256i* v) {
    const int scale = COLUMN ? 8 : 11;
    __m256i x0 = _mm256_add_epi32(_mm256_slli_epi32(v[0], scale), _mm256_set1_epi32(COLUMN ? 8192 : 128));
    __m256i x1 = _mm256_slli_epi32(v[4], scale), x2 = v[6], x3 = v[2], x4 = v[1], x5 = v[7], x6 = v[5], x7 = v[3];
    const __m256i round = _mm256_set1_epi32(COLUMN ? 4 : 0);
    __m256i x8 = _mm256_add_epi32(Mul(W7, _mm256_add_epi32(x4, x5)), round);
    x4 = Fin<COLUMN>(_mm256_add_epi32(x8, Mul(W1 - W7, x4)));
    x5 = Fin<COLUMN>(_mm256_sub_epi32(x8, Mul(W1 + W7, x5)));
    x8 = _mm256_add_epi32(Mul(W3, _mm256_add_epi32(x6, x7)), round);
    x6 = Fin<COLUMN>(_mm256_sub_epi32(x8, Mul(W3 - W5, x6)));
    x7 = Fin<COLUMN>(_mm256_sub_epi32(x8, Mul(W3 + W5, x7)));
    x8 = _mm256_add_epi32(x0, x1);
    x0 = _mm256_sub_epi32(x0, x1);
    x1 = _mm256_add_epi32(Mul(W6, _mm256_add_epi32(x3, x2)), round);
    x2 = Fin<COLUMN>(_mm256_sub_epi32(x1, Mul(W2 + W6, x2)));
    x3 = Fin<COLUMN>(_mm256_add_epi32(x1, Mul(W2 - W6, x3)));
    x1 = _mm256_add_epi32(x4, x6);
    x4 = _mm256_sub_epi32(x4, x6);
    x6 = _mm256_add_epi32(x5, x7);
    x5 = _mm256_sub_epi32(x5, x7);
    x7 = _mm256_add_epi32(x8, x3);
    x8 = _mm256_sub_epi32(x8, x3);
    x3 = _mm256_add_epi32(x0, x2);
    x0 = _mm256_sub_epi32(x0, x2);
    x2 = RotateV(_mm256_add_epi32(x4, x5));
    x4 = RotateV(_mm256_sub_epi32(x4, x5));
    const int shift = COLUMN ? 14 : 8;
    v[0] = _mm256_srai_epi32(_mm256_add_epi32(x7, x1), shift);
    v[1] = _mm256_srai_epi32(_mm256_add_epi32(x3, x2), shift);
    v[2] = _mm256_srai_epi32(_mm256_add_epi32(x0, x4), shift);
    v[3] = _mm256_srai_epi32(_mm256_add_epi32(x8, x6), shift);
    v[4] = _mm256_srai_epi32(_mm256_sub_epi32(x8, x6), shift);
    v[5] = _mm256_srai_epi32(_mm256_sub_epi32(x0, x4), shift);
    v[6] = _mm256_srai_epi32(_mm256_sub_epi32(x3, x2), shift);
    v[7] = _mm256_srai_epi32(_mm256_sub_epi32(x7, x1), shift);
}

TARGET_AVX2 void IdctAvx2(short* block) {
    __m256i v[8];
    for (int i = 0; i < 8; ++i)
        v[i] = _mm256_cvtepi16_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(block + 8 * i)));
    Transpose(v);  // v[k]: coefficient k of each row
    Pass<false>(v);
    for (int k = 0; k < 8; ++k) v[k] = _mm256_srai_epi32(_mm256_slli_epi32(v[k], 16), 16);  // 16-bit rows
    Transpose(v);  // v[i]: row i of each column
    Pass<true>(v);
    const __m256i lo = _mm256_set1_epi32(-256), hi = _mm256_set1_epi32(255);
    for (int k = 0; k < 8; k += 2) {
        __m256i a = _mm256_min_epi32(_mm256_max_epi32(v[k], lo), hi);
        __m256i b = _mm256_min_epi32(_mm256_max_epi32(v[k + 1], lo), hi);
        __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
        _mm256_store_si256(reinterpret_cast<__m256i*>(block + 8 * k), packed);
    }
}

void IdctScalar(short* block) {
    for (int i = 0; i < 8; ++i) ScalarPass<false>(block + 8 * i);
    for (int i = 0; i < 8; ++i) ScalarPass<true>(block + i);
}

void (*idct)(short*) = IdctScalar;

}  // namespace

void Initialize_Fast_IDCT() {
    idct = __builtin_cpu_supports("avx2") ? IdctAvx2 : IdctScalar;
}

void Fast_IDCT(short* block) { idct(block); }

}  // namespace mpegdec
}  // namespace kadrix

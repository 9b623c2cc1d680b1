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

// ---- the same transform with AVX2 -----------------------------------------
//
// Each rotation of two terms, a x c1 + b x c2, is one 16-bit multiply-add
// into 32 bits (the terms are 16-bit in both passes): the sums are those of
// the integer form, only grouped differently, and no intermediate leaves 32
// bits. Both passes take their terms as pairs of one row (or column) each,
// eight rows side by side: rows 0-3 in the low lane, rows 4-7 in the high.

// (a, b) pairs for the multiply-adds.
KADRIX_AVX2 inline __m256i Pair(int a, int b) {
    return _mm256_set1_epi32(static_cast<int>((static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(a) & 0xFFFF)));
}

KADRIX_AVX2 inline __m256i RotateV(__m256i v) {
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(181)), _mm256_set1_epi32(128)), 8);
}

// The column pass rounds its products by 3 bits.
template <bool COLUMN>
KADRIX_AVX2 inline __m256i Fin(__m256i v) {
    return COLUMN ? _mm256_srai_epi32(v, 3) : v;
}

// r04, r15, r26, r37: rows i (low lane) and i + 4 (high lane) of an 8 x 8
// matrix of 16-bit terms. Returns the eight transformed terms k of every
// row in out[k] (32-bit, rows 0-3 low lane, 4-7 high lane), unshifted.
template <bool COLUMN>
KADRIX_AVX2 inline void Pass(__m256i r04, __m256i r15, __m256i r26, __m256i r37, __m256i* out) {
    // Interleave: t0 = terms 0-3 of rows (0,1), t1 = terms 4-7 of rows
    // (0,1), t2 and t3 the same of rows (2,3); the high lanes rows 4-7.
    __m256i t0 = _mm256_unpacklo_epi16(r04, r15), t1 = _mm256_unpackhi_epi16(r04, r15);
    __m256i t2 = _mm256_unpacklo_epi16(r26, r37), t3 = _mm256_unpackhi_epi16(r26, r37);
    // u0: terms 0 | 1 of rows 0-3; u1: 2 | 3; u2: 4 | 5; u3: 6 | 7.
    __m256i u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
    __m256i u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
    // Pairs of terms (a, b) for each row.
    __m256i p04 = _mm256_unpacklo_epi16(u0, u2), p17 = _mm256_unpackhi_epi16(u0, u3);
    __m256i p26 = _mm256_unpacklo_epi16(u1, u3), p53 = _mm256_unpackhi_epi16(u2, u1);

    const int scale = COLUMN ? 256 : 2048;
    const __m256i round = _mm256_set1_epi32(COLUMN ? 4 : 0);
    __m256i dc = _mm256_set1_epi32(COLUMN ? 8192 : 128);
    __m256i x8 = _mm256_add_epi32(_mm256_madd_epi16(p04, Pair(scale, scale)), dc);
    __m256i x0 = _mm256_add_epi32(_mm256_madd_epi16(p04, Pair(scale, -scale)), dc);
    __m256i x4 = Fin<COLUMN>(_mm256_add_epi32(_mm256_madd_epi16(p17, Pair(W1, W7)), round));
    __m256i x5 = Fin<COLUMN>(_mm256_add_epi32(_mm256_madd_epi16(p17, Pair(W7, -W1)), round));
    __m256i x6 = Fin<COLUMN>(_mm256_add_epi32(_mm256_madd_epi16(p53, Pair(W5, W3)), round));
    __m256i x7 = Fin<COLUMN>(_mm256_add_epi32(_mm256_madd_epi16(p53, Pair(W3, -W5)), round));
    __m256i x3 = Fin<COLUMN>(_mm256_add_epi32(_mm256_madd_epi16(p26, Pair(W2, W6)), round));
    __m256i x2 = Fin<COLUMN>(_mm256_add_epi32(_mm256_madd_epi16(p26, Pair(W6, -W2)), round));

    __m256i x1 = _mm256_add_epi32(x4, x6);
    x4 = _mm256_sub_epi32(x4, x6);
    x6 = _mm256_add_epi32(x5, x7);
    x5 = _mm256_sub_epi32(x5, x7);
    x7 = _mm256_add_epi32(x8, x3);
    x8 = _mm256_sub_epi32(x8, x3);
    x3 = _mm256_add_epi32(x0, x2);
    x0 = _mm256_sub_epi32(x0, x2);
    x2 = RotateV(_mm256_add_epi32(x4, x5));
    x4 = RotateV(_mm256_sub_epi32(x4, x5));
    out[0] = _mm256_add_epi32(x7, x1);
    out[1] = _mm256_add_epi32(x3, x2);
    out[2] = _mm256_add_epi32(x0, x4);
    out[3] = _mm256_add_epi32(x8, x6);
    out[4] = _mm256_sub_epi32(x8, x6);
    out[5] = _mm256_sub_epi32(x0, x4);
    out[6] = _mm256_sub_epi32(x3, x2);
    out[7] = _mm256_sub_epi32(x7, x1);
}

// Terms a and b (32-bit, rows 0-3 | 4-7) shifted right by 8 and cut to 16
// bits as the integer form stores them: term a of rows 0-7 in the low lane,
// term b in the high lane.
KADRIX_AVX2 inline __m256i RowResults(__m256i a, __m256i b) {
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    __m256i p = _mm256_packus_epi32(_mm256_and_si256(_mm256_srai_epi32(a, 8), low),
                                    _mm256_and_si256(_mm256_srai_epi32(b, 8), low));
    return _mm256_permute4x64_epi64(p, 0xD8);
}

KADRIX_AVX2 inline __m256i LoadRows(const short* block, int i) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(block + 8 * i))),
        _mm_load_si128(reinterpret_cast<const __m128i*>(block + 8 * (i + 4))), 1);
}

// The transform of the block: rows 2i and 2i + 1 of the result as 16-bit
// terms in rows[i] (low and high lane).
KADRIX_AVX2 inline void IdctAvx2Rows(const short* block, __m256i* rows) {
    __m256i v[8];
    Pass<false>(LoadRows(block, 0), LoadRows(block, 1), LoadRows(block, 2), LoadRows(block, 3), v);
    // v[k]: term k of every row, i.e. column k of the intermediate block;
    // columns go through the same pass as rows.
    Pass<true>(RowResults(v[0], v[4]), RowResults(v[1], v[5]), RowResults(v[2], v[6]), RowResults(v[3], v[7]), v);
    // v[i]: row i of the result, columns 0-3 | 4-7.
    const __m256i lo = _mm256_set1_epi32(-256), hi = _mm256_set1_epi32(255);
    for (int i = 0; i < 8; i += 2) {
        __m256i a = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(v[i], 14), lo), hi);
        __m256i b = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(v[i + 1], 14), lo), hi);
        rows[i / 2] = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
    }
}

KADRIX_AVX2 void IdctAvx2(short* block) {
    __m256i rows[4];
    IdctAvx2Rows(block, rows);
    for (int i = 0; i < 4; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(block) + i, rows[i]);
}

// Two rows of 16-bit results (low and high half) written to d and d +
// stride, or added to what they hold, clamped to 0..255.
inline void PutRows(__m128i r0, __m128i r1, uint8_t* d, int stride, bool add) {
    if (add) {
        const __m128i zero = _mm_setzero_si128();
        r0 = _mm_adds_epi16(r0, _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d)), zero));
        r1 = _mm_adds_epi16(r1, _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d + stride)), zero));
    }
    const __m128i bytes = _mm_packus_epi16(r0, r1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + stride), _mm_unpackhi_epi64(bytes, bytes));
}

// The transform goes straight from registers to the picture.
KADRIX_AVX2 void ReconstructAvx2(short* block, uint8_t* d, int stride, bool add) {
    __m256i rows[4];
    IdctAvx2Rows(block, rows);
    for (int i = 0; i < 4; ++i) {
        PutRows(_mm256_castsi256_si128(rows[i]), _mm256_extracti128_si256(rows[i], 1), d, stride, add);
        d += 2 * stride;
        _mm256_store_si256(reinterpret_cast<__m256i*>(block) + i, _mm256_setzero_si256());
    }
}

void IdctScalar(short* block) {
    for (int i = 0; i < 8; ++i) ScalarPass<false>(block + 8 * i);
    for (int i = 0; i < 8; ++i) ScalarPass<true>(block + i);
}

// Rows 1-7 of the block are zero (most often a lone DC term).
bool FirstRowOnly(const short* block) {
    const __m128i* rows = reinterpret_cast<const __m128i*>(block);
    __m128i rest = _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_load_si128(rows + 1), _mm_load_si128(rows + 2)),
                                             _mm_or_si128(_mm_load_si128(rows + 3), _mm_load_si128(rows + 4))),
                                _mm_or_si128(_mm_or_si128(_mm_load_si128(rows + 5), _mm_load_si128(rows + 6)),
                                             _mm_load_si128(rows + 7)));
    return _mm_movemask_epi8(_mm_cmpeq_epi16(rest, _mm_setzero_si128())) == 0xFFFF;
}

// Such a block skips the full transform: every column then holds one term,
// so the column pass gives the clipped, rounded row result all the way
// down, as the full pass would. Returns that row; the block's first row
// is left transformed by the row pass.
__m128i FirstRowResult(short* block) {
    ScalarPass<false>(block);
    alignas(16) short first[8];
    for (int k = 0; k < 8; ++k) first[k] = ClipResult((block[k] + 32) >> 6);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(first));
}

// The integer form followed by the clamped write or addition.
void ReconstructPlain(short* block, uint8_t* d, int stride, bool add) {
    IdctScalar(block);
    __m128i* rows = reinterpret_cast<__m128i*>(block);
    for (int i = 0; i < 8; i += 2, d += 2 * stride) {
        PutRows(_mm_load_si128(rows + i), _mm_load_si128(rows + i + 1), d, stride, add);
        _mm_store_si128(rows + i, _mm_setzero_si128());
        _mm_store_si128(rows + i + 1, _mm_setzero_si128());
    }
}

}  // namespace

void Fast_IDCT(short* block) {
    if (!FirstRowOnly(block)) return kernels::kIdct.Active()(block);
    const __m128i row = FirstRowResult(block);
    for (int i = 0; i < 8; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(block) + i, row);
}

void Reconstruct(short* block, uint8_t* d, int stride, bool add) {
    if (FirstRowOnly(block)) {
        const __m128i row = FirstRowResult(block);
        _mm_store_si128(reinterpret_cast<__m128i*>(block), _mm_setzero_si128());
        for (int i = 0; i < 8; i += 2, d += 2 * stride) PutRows(row, row, d, stride, add);
        return;
    }
    kernels::kReconstruct.Active()(block, d, stride, add);
}

}  // namespace mpegdec

const kernels::Forms<kernels::IdctFn> kernels::kIdct = {mpegdec::IdctScalar, mpegdec::IdctAvx2, nullptr};
const kernels::Forms<kernels::ReconstructFn> kernels::kReconstruct = {mpegdec::ReconstructPlain,
                                                                      mpegdec::ReconstructAvx2, nullptr};

}  // namespace kadrix

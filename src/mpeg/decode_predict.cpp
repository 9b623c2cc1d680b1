// The half-sample prediction of one block (motion compensation), in its
// plain form and vector forms for the block widths of macroblocks (16 and
// 8 samples), which give the same bytes.
#include <immintrin.h>

#include "mpeg/decode_internal.h"

namespace kadrix {
namespace mpegdec {

namespace {

template <int HX, int HY, bool AVG>
void PlainBlock(const uint8_t* s, int ss, uint8_t* d, int ds, int w, int h) {
    for (int y = 0; y < h; ++y, s += ss, d += ds) {
        for (int x = 0; x < w; ++x) {
            int p;
            if (!HX && !HY) p = s[x];
            else if (HX && !HY) p = (s[x] + s[x + 1] + 1) >> 1;
            else if (!HX && HY) p = (s[x] + s[x + ss] + 1) >> 1;
            else p = (s[x] + s[x + 1] + s[x + ss] + s[x + ss + 1] + 2) >> 2;
            d[x] = static_cast<uint8_t>(AVG ? (d[x] + p + 1) >> 1 : p);
        }
    }
}

template <bool WIDE>
inline __m128i Load(const uint8_t* p) {
    return WIDE ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
template <bool WIDE>
inline void Store(uint8_t* p, __m128i v) {
    if (WIDE) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    else _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}

// (a + b + c + e + 2) >> 2 per byte, exactly.
inline __m128i Average4(__m128i a, __m128i b, __m128i c, __m128i e) {
    const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
    __m128i lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)),
                               _mm_add_epi16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(e, zero)));
    __m128i hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero)),
                               _mm_add_epi16(_mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(e, zero)));
    lo = _mm_srli_epi16(_mm_add_epi16(lo, two), 2);
    hi = _mm_srli_epi16(_mm_add_epi16(hi, two), 2);
    return _mm_packus_epi16(lo, hi);
}

// _mm_avg_epu8 is (a + b + 1) >> 1, the rounding of the half samples.
template <int HX, int HY, bool AVG, bool WIDE>
void VectorBlock(const uint8_t* s, int ss, uint8_t* d, int ds, int h) {
    for (int y = 0; y < h; ++y, s += ss, d += ds) {
        __m128i p;
        if (!HX && !HY) p = Load<WIDE>(s);
        else if (HX && !HY) p = _mm_avg_epu8(Load<WIDE>(s), Load<WIDE>(s + 1));
        else if (!HX && HY) p = _mm_avg_epu8(Load<WIDE>(s), Load<WIDE>(s + ss));
        else p = Average4(Load<WIDE>(s), Load<WIDE>(s + 1), Load<WIDE>(s + ss), Load<WIDE>(s + ss + 1));
        if (AVG) p = _mm_avg_epu8(Load<WIDE>(d), p);
        Store<WIDE>(d, p);
    }
}

// Both half-sample offsets: each row's horizontal pair sums in 16 bits are
// made once and serve the row above and the row below.
template <bool WIDE>
KADRIX_AVX2 inline __m256i PairSums(const uint8_t* p) {
    if (WIDE) return _mm256_add_epi16(_mm256_cvtepu8_epi16(Load<true>(p)), _mm256_cvtepu8_epi16(Load<true>(p + 1)));
    return _mm256_castsi128_si256(_mm_add_epi16(_mm_cvtepu8_epi16(Load<false>(p)), _mm_cvtepu8_epi16(Load<false>(p + 1))));
}

template <bool AVG, bool WIDE>
KADRIX_AVX2 void VectorBlockBoth(const uint8_t* s, int ss, uint8_t* d, int ds, int h) {
    const __m256i two = _mm256_set1_epi16(2);
    __m256i above = PairSums<WIDE>(s);
    for (int y = 0; y < h; ++y, s += ss, d += ds) {
        const __m256i below = PairSums<WIDE>(s + ss);
        const __m256i sum = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(above, below), two), 2);
        const __m128i low = _mm256_castsi256_si128(sum);
        __m128i p = _mm_packus_epi16(low, WIDE ? _mm256_extracti128_si256(sum, 1) : low);
        if (AVG) p = _mm_avg_epu8(Load<WIDE>(d), p);
        Store<WIDE>(d, p);
        above = below;
    }
}

template <simd::Form F, int HX, int HY, bool AVG>
void Block(const uint8_t* s, int ss, uint8_t* d, int ds, int w, int h) {
    if (HX && HY && F >= simd::kAvx2 && (w == 16 || w == 8)) {
        if (w == 16) VectorBlockBoth<AVG, true>(s, ss, d, ds, h);
        else VectorBlockBoth<AVG, false>(s, ss, d, ds, h);
        return;
    }
    if (F >= simd::kAvx2 && w == 16) VectorBlock<HX, HY, AVG, true>(s, ss, d, ds, h);
    else if (F >= simd::kAvx2 && w == 8) VectorBlock<HX, HY, AVG, false>(s, ss, d, ds, h);
    else PlainBlock<HX, HY, AVG>(s, ss, d, ds, w, h);
}

template <simd::Form F>
void PredictBlockForm(const uint8_t* s, int ss, uint8_t* d, int ds, int w, int h, int hx, int hy, bool avg) {
    switch ((hx << 1) | hy | (avg ? 4 : 0)) {
        case 0: Block<F, 0, 0, false>(s, ss, d, ds, w, h); break;
        case 1: Block<F, 0, 1, false>(s, ss, d, ds, w, h); break;
        case 2: Block<F, 1, 0, false>(s, ss, d, ds, w, h); break;
        case 3: Block<F, 1, 1, false>(s, ss, d, ds, w, h); break;
        case 4: Block<F, 0, 0, true>(s, ss, d, ds, w, h); break;
        case 5: Block<F, 0, 1, true>(s, ss, d, ds, w, h); break;
        case 6: Block<F, 1, 0, true>(s, ss, d, ds, w, h); break;
        default: Block<F, 1, 1, true>(s, ss, d, ds, w, h); break;
    }
}

}  // namespace

void PredictBlock(const uint8_t* s, int ss, uint8_t* d, int ds, int w, int h, int hx, int hy, bool avg) {
    kernels::kPredictBlock.Active()(s, ss, d, ds, w, h, hx, hy, avg);
}

}  // namespace mpegdec

const kernels::Forms<kernels::PredictBlockFn> kernels::kPredictBlock = {
    mpegdec::PredictBlockForm<simd::kPlain>, mpegdec::PredictBlockForm<simd::kAvx2>, nullptr};

}  // namespace kadrix

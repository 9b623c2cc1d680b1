// The half-sample prediction of one block (motion compensation), in its
// plain form and a vector form for the block widths of macroblocks (16 and
// 8 samples), which gives the same bytes.
#include <emmintrin.h>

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

template <simd::Form F, int HX, int HY, bool AVG>
void Block(const uint8_t* s, int ss, uint8_t* d, int ds, int w, int h) {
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

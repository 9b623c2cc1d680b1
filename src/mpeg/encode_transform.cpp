// The forward DCT of the encoder: a direct double-precision matrix product.
#include <cmath>

#include <immintrin.h>

#include "mpeg/avx512_warnings.h"
#include "mpeg/encode_internal.h"

namespace kadrix {
namespace mpegenc {

namespace {

typedef double v4d __attribute__((vector_size(32)));
typedef int v4si __attribute__((vector_size(16)));

struct alignas(64) DctMatrix {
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
// (By reference: a 256-bit vector passed by value is an ABI matter where AVX
// is not enabled.)
__attribute__((always_inline)) inline v4si RoundCoefficients(const v4d& s) {
    const v4d x = s + 0.499999;
    const v4si t = __builtin_convertvector(x, v4si);  // toward zero
    const v4si below = __builtin_convertvector(__builtin_convertvector(t, v4d) > x, v4si);  // -1 where t > x
    return t + below;
}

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

// Every product of the row pass: ct[k][u] (v - 128) for each sample value v,
// rounded as the multiplication rounds it, so that the row pass is additions
// alone.
struct alignas(64) RowProducts {
    double p[8][256][8];  // [k][v][u]
    RowProducts() {
        for (int k = 0; k < 8; ++k)
            for (int v = 0; v < 256; ++v)
                for (int u = 0; u < 8; ++u) {
                    p[k][v][u] = kDct.ct[k][u] * static_cast<double>(v - 128);
                }
    }
};
const RowProducts kRowProducts;

// Each factor of the column pass in four lanes, so that the multiplications
// take it straight from memory.
struct alignas(64) ColumnFactors {
    double c[8][8][4];  // [u][k][lane]
    ColumnFactors() {
        for (int u = 0; u < 8; ++u)
            for (int k = 0; k < 8; ++k)
                for (double& lane : c[u][k]) lane = kDct.c[u][k];
    }
};
const ColumnFactors kColumnFactors;

// The same sums in the same order: each output lane accumulates its eight
// products from k = 0 up. Starting from the first product instead of 0.0
// changes at most the sign of a zero, which no later step can tell.
KADRIX_AVX2 void ForwardDctAvx2(const uint8_t* src, int stride, int16_t* natural) {
    alignas(32) double tmp[8][8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const uint8_t* row = src + static_cast<ptrdiff_t>(i) * stride;
        const double* p = kRowProducts.p[0][row[0]];
        __m256d s0 = _mm256_load_pd(p), s1 = _mm256_load_pd(p + 4);
#pragma GCC unroll 8
        for (int k = 1; k < 8; ++k) {
            p = kRowProducts.p[k][row[k]];
            s0 = _mm256_add_pd(s0, _mm256_load_pd(p));
            s1 = _mm256_add_pd(s1, _mm256_load_pd(p + 4));
        }
        _mm256_store_pd(tmp[i], s0);
        _mm256_store_pd(tmp[i] + 4, s1);
    }
    const __m256d half = _mm256_set1_pd(0.499999);
    for (int h = 0; h < 2; ++h) {
        __m256d t[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) t[k] = _mm256_load_pd(tmp[k] + 4 * h);
#pragma GCC unroll 8
        for (int u = 0; u < 8; ++u) {
            __m256d s = _mm256_mul_pd(t[0], _mm256_load_pd(kColumnFactors.c[u][0]));
#pragma GCC unroll 8
            for (int k = 1; k < 8; ++k) s = _mm256_add_pd(s, _mm256_mul_pd(t[k], _mm256_load_pd(kColumnFactors.c[u][k])));
            const __m128i r = _mm256_cvtpd_epi32(_mm256_floor_pd(_mm256_add_pd(s, half)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(natural + 8 * u + 4 * h), _mm_packs_epi32(r, r));
        }
    }
}

// Row i of the block: its eight samples as 32-bit lanes, centred on zero.
KADRIX_AVX2 inline __m256i CentredRow(const uint8_t* src, int stride, int i) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + static_cast<ptrdiff_t>(i) * stride));
    return _mm256_sub_epi32(_mm256_cvtepu8_epi32(bytes), _mm256_set1_epi32(128));
}

// As ForwardDctAvx2 with whole rows of eight in one register, the
// products of the row pass multiplied.
KADRIX_AVX512 void ForwardDctAvx512(const uint8_t* src, int stride, int16_t* natural) {
    alignas(64) double x[64];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) _mm512_store_pd(x + 8 * i, _mm512_cvtepi32_pd(CentredRow(src, stride, i)));
    __m512d tmp[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        __m512d s = _mm512_mul_pd(_mm512_load_pd(kDct.ct[0]), _mm512_set1_pd(x[8 * i]));
#pragma GCC unroll 8
        for (int k = 1; k < 8; ++k)
            s = _mm512_add_pd(s, _mm512_mul_pd(_mm512_load_pd(kDct.ct[k]), _mm512_set1_pd(x[8 * i + k])));
        tmp[i] = s;
    }
    const __m512d half = _mm512_set1_pd(0.499999);
#pragma GCC unroll 8
    for (int u = 0; u < 8; ++u) {
        __m512d s = _mm512_mul_pd(tmp[0], _mm512_set1_pd(kDct.c[u][0]));
#pragma GCC unroll 8
        for (int k = 1; k < 8; ++k) s = _mm512_add_pd(s, _mm512_mul_pd(tmp[k], _mm512_set1_pd(kDct.c[u][k])));
        const __m512d rounded = _mm512_roundscale_pd(_mm512_add_pd(s, half), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        _mm_store_si128(reinterpret_cast<__m128i*>(natural + 8 * u), _mm256_cvtsepi32_epi16(_mm512_cvtpd_epi32(rounded)));
    }
}

}  // namespace

void ForwardDct(const uint8_t* src, int stride, int16_t* natural) {
    kernels::kForwardDct.Active()(src, stride, natural);
}

}  // namespace mpegenc

const kernels::Forms<kernels::ForwardDctFn> kernels::kForwardDct = {
    mpegenc::ForwardDctBaseline, mpegenc::ForwardDctAvx2, mpegenc::ForwardDctAvx512};

}  // namespace kadrix

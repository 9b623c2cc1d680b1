// Quantisation of the blocks with the default intra matrix, and the rate
// control: Test Model 5 for a group of one I picture, with the VBV delay.
#include <algorithm>
#include <cmath>

#include <immintrin.h>

#include "mpeg/avx512_warnings.h"
#include "mpeg/encode_internal.h"

namespace kadrix {
namespace mpegenc {

namespace {

using mpeg1::kZigZag;

constexpr double kAverageActivity = 400.0;

// VBV bookkeeping that lives for the whole process: the decoding time of the
// last picture and the delay of the next one, in 90 kHz ticks.
double g_vbvDecodingTime = 0.0;
double g_vbvNextDelay = 0.0;

// An AC coefficient F at natural index i with matrix weight W and quantiser
// q gets the level ((32|F| + W/2) / W + (3q + 2)/4) / (2q), in integer
// division. The two divisions fold into one: level = (32|F| + add) / (2qW)
// with add = W/2 + W (3q + 2)/4, and that one is a multiplication by
// m = ceil(2^32 / (2qW)), exact because numerators stay below 2^17 and
// m (2qW) - 2^32 < 2qW < 2^14, so the error stays below 1 / (2qW).
struct QuantiserScale {
    alignas(64) int16_t threshold[64];         // least |F| with a non-zero level, scan order
    alignas(32) int16_t naturalThreshold[64];  // the same in natural order
    alignas(64) uint32_t add[64];              // scan order
    alignas(64) uint32_t multiplier[64];       // m, at most 2^27; scan order
    alignas(64) uint32_t naturalAdd[64];       // add and m in natural order
    alignas(64) uint32_t naturalMultiplier[64];
};

struct QuantiserTable {
    QuantiserScale scale[32];  // by q / 2
    QuantiserTable() {
        for (int qs = 1; qs < 32; ++qs) {
            const uint32_t q = 2u * static_cast<uint32_t>(qs);
            QuantiserScale& t = scale[qs];
            for (int k = 0; k < 64; ++k) {
                const uint32_t w = mpeg1::kDefaultIntraMatrix[kZigZag[k]];
                const uint32_t divisor = 2 * q * w;
                t.add[k] = w / 2 + w * ((3 * q + 2) / 4);
                // At most 2^27: the divisor is at least 32.
                t.multiplier[k] = static_cast<uint32_t>(((1ull << 32) + divisor - 1) / divisor);
                // 32 |F| + add >= divisor; add is below the divisor.
                t.threshold[k] = static_cast<int16_t>((divisor - t.add[k] + 31) / 32);
            }
            t.threshold[0] = 0x7FFF;  // the DC is coded apart
            for (int k = 0; k < 64; ++k) {
                t.naturalThreshold[kZigZag[k]] = t.threshold[k];
                t.naturalAdd[kZigZag[k]] = t.add[k];
                t.naturalMultiplier[kZigZag[k]] = t.multiplier[k];
            }
        }
    }
};
const QuantiserTable kQuantiser;

// Bit k set where coefficient k of the scan quantises to a non-zero level.
uint64_t NonZeroLevelsBaseline(const int16_t* natural, const QuantiserScale& t) {
    uint64_t bits = 0;
    for (int k = 1; k < 64; ++k) {
        const int v = natural[kZigZag[k]];
        bits |= static_cast<uint64_t>((v < 0 ? -v : v) >= t.threshold[k]) << k;
    }
    return bits;
}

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

// The word permutes that bring the coefficients into scan order.
struct ScanPermute {
    alignas(64) int16_t index[64];
    ScanPermute() {
        for (int k = 0; k < 64; ++k) index[k] = kZigZag[k];
    }
};
const ScanPermute kScanPermute;


// The level of the coefficient v at scan position k, with its sign; the
// signs of the coefficients are unpredictable, so no branches.
inline int Level(int v, const QuantiserScale& t, int k) {
    const int sign = v >> 31;  // 0 or -1
    const uint32_t mag = static_cast<uint32_t>((v ^ sign) - sign);
    const uint32_t level =
        std::min<uint32_t>(static_cast<uint32_t>((static_cast<uint64_t>(32 * mag + t.add[k]) * t.multiplier[k]) >> 32), 255);
    return (static_cast<int>(level) ^ sign) - sign;
}

// The levels of sixteen coefficients in natural order from their
// magnitudes, as Level computes them: the multiplications of the even and
// the odd 32-bit lanes give the high halves of the 64-bit products.
KADRIX_AVX2 inline __m256i LevelsAvx2(__m256i coefficients, __m256i mag, const QuantiserScale& t, int at) {
    __m256i level32[2];
    for (int h = 0; h < 2; ++h) {
        const __m256i num = _mm256_add_epi32(
            _mm256_slli_epi32(_mm256_cvtepu16_epi32(h ? _mm256_extracti128_si256(mag, 1) : _mm256_castsi256_si128(mag)), 5),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(t.naturalAdd + at + 8 * h)));
        const __m256i m = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.naturalMultiplier + at + 8 * h));
        const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(num, m), 32);
        const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(num, 32), _mm256_srli_epi64(m, 32));
        level32[h] = _mm256_min_epu32(_mm256_blend_epi32(even, odd, 0xAA), _mm256_set1_epi32(255));
    }
    // packus interleaves the 128-bit halves; the permute restores the order.
    const __m256i level = _mm256_permute4x64_epi64(_mm256_packus_epi32(level32[0], level32[1]), 0xD8);
    // The sign of the coefficient; a zero coefficient has level 0 anyway.
    return _mm256_sign_epi16(level, coefficients);
}

KADRIX_AVX2 uint64_t QuantiseAvx2(const int16_t* natural, const QuantiserScale& t, int16_t* levels) {
    for (int i = 0; i < 64; i += 16) {
        const __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(natural + i));
        _mm256_store_si256(reinterpret_cast<__m256i*>(levels + i), LevelsAvx2(c, _mm256_abs_epi16(c), t, i));
    }
    return NonZeroLevelsAvx2(natural, t);
}

// Every level of the block at once, and the bits from the coefficients in
// scan order: the multiplications of the even and the odd 32-bit lanes give
// the high halves of the 64-bit products.
KADRIX_AVX512 uint64_t QuantiseAvx512(const int16_t* natural, const QuantiserScale& t, int16_t* levels) {
    const __m512i lo = _mm512_loadu_si512(natural), hi = _mm512_loadu_si512(natural + 32);
    uint64_t bits = 0;
    for (int part = 0; part < 2; ++part) {
        const __m512i scan = _mm512_permutex2var_epi16(lo, _mm512_load_si512(kScanPermute.index + 32 * part), hi);
        bits |= static_cast<uint64_t>(_mm512_cmpge_epi16_mask(_mm512_abs_epi16(scan), _mm512_load_si512(t.threshold + 32 * part)))
                << (32 * part);
        const __m512i coefficients = part ? hi : lo;
        const __m512i mag = _mm512_abs_epi16(coefficients);
        __m256i level16[2];
        for (int h = 0; h < 2; ++h) {
            const int k = 32 * part + 16 * h;
            const __m512i num = _mm512_add_epi32(
                _mm512_slli_epi32(_mm512_cvtepu16_epi32(h ? _mm512_extracti64x4_epi64(mag, 1) : _mm512_castsi512_si256(mag)), 5),
                _mm512_load_si512(t.naturalAdd + k));
            const __m512i m = _mm512_load_si512(t.naturalMultiplier + k);
            const __m512i even = _mm512_srli_epi64(_mm512_mul_epu32(num, m), 32);
            const __m512i odd = _mm512_mul_epu32(_mm512_srli_epi64(num, 32), _mm512_srli_epi64(m, 32));
            const __m512i level = _mm512_min_epu32(_mm512_mask_blend_epi32(0xAAAA, even, odd), _mm512_set1_epi32(255));
            level16[h] = _mm512_cvtepi32_epi16(level);
        }
        const __m512i level = _mm512_inserti64x4(_mm512_castsi256_si512(level16[0]), level16[1], 1);
        const __mmask32 negative = _mm512_cmplt_epi16_mask(coefficients, _mm512_setzero_si512());
        _mm512_store_si512(levels + 32 * part, _mm512_mask_sub_epi16(level, negative, _mm512_setzero_si512(), level));
    }
    return bits;
}

// Bit k set where coefficient k of the scan quantises to a non-zero level
// with quantiser scale qs (1 .. 31), that level in levels[kZigZag[k]]: in
// natural order (64-byte aligned), where the vector forms compute it, and
// the bit writer looks it up.
template <simd::Form F>
uint64_t QuantiseForm(const int16_t* natural, int qs, int16_t* levels) {
    const QuantiserScale& t = kQuantiser.scale[qs];
    if (F >= simd::kAvx512) return QuantiseAvx512(natural, t, levels);
    if (F >= simd::kAvx2) return QuantiseAvx2(natural, t, levels);
    const uint64_t bits = NonZeroLevelsBaseline(natural, t);
    for (uint64_t rest = bits; rest; rest &= rest - 1) {
        const int k = __builtin_ctzll(rest);
        levels[kZigZag[k]] = static_cast<int16_t>(Level(natural[kZigZag[k]], t, k));
    }
    return bits;
}

BlockSums SumsBaseline(const uint8_t* p, int stride) {
    unsigned s = 0, s2 = 0;
    for (int i = 0; i < 8; ++i, p += stride)
        for (int j = 0; j < 8; ++j) {
            s += p[j];
            s2 += p[j] * p[j];
        }
    return {s, s2};
}

// The sums of the four luminance blocks of a macroblock (16 x 16 bytes)
// at once: each row of 16 bytes holds a row of the left and the right block.
KADRIX_AVX2 void MacroblockSumsAvx2(const uint8_t* p, int stride, BlockSums* out) {
    for (int half = 0; half < 2; ++half) {
        __m256i sum = _mm256_setzero_si256(), squares = _mm256_setzero_si256();
        for (int i = 0; i < 8; ++i, p += stride) {
            const __m256i w = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
            sum = _mm256_add_epi16(sum, w);  // 16 lanes of at most 8 x 255
            squares = _mm256_add_epi32(squares, _mm256_madd_epi16(w, w));
        }
        // Lanes 0-3 of the 32-bit sums belong to the left block, 4-7 to the right.
        const __m256i sum32 = _mm256_madd_epi16(sum, _mm256_set1_epi16(1));
        alignas(32) uint32_t s[8], q[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(s), sum32);
        _mm256_store_si256(reinterpret_cast<__m256i*>(q), squares);
        for (int b = 0; b < 2; ++b)
            out[2 * half + b] = {s[4 * b] + s[4 * b + 1] + s[4 * b + 2] + s[4 * b + 3],
                                 q[4 * b] + q[4 * b + 1] + q[4 * b + 2] + q[4 * b + 3]};
    }
}

void MacroblockSumsPlain(const uint8_t* p, int stride, BlockSums* out) {
    for (int b = 0; b < 4; ++b) out[b] = SumsBaseline(p + static_cast<size_t>(8 * (b >> 1)) * stride + 8 * (b & 1), stride);
}

// floor(x + 0.5) as an int for a value the caller then limits to a small range.
int RoundToInt(double x) {
    const double r = std::floor(x + 0.5);
    return static_cast<int>(std::clamp(r, -1e6, 1e6));
}

}  // namespace

void WriteBlock(MacroblockBits& bits, const int16_t* natural, int qs, int dcDiff, bool luminance) {
    BitCursor bw = bits.Cursor();
    alignas(64) int16_t levels[64];
    uint64_t nonZero = kernels::kQuantise.Active()(natural, qs, levels);
    // Codes go out two at a time (at most 56 bits), so that the cursor's
    // chain of dependent steps is taken once per pair: the DC difference
    // with the first level, the last level with the end of block.
    Code held = DcDifferenceCode(dcDiff, luminance ? mpeg1::kDcSizeLuminance : mpeg1::kDcSizeChrominance);
    int last = 0;
    for (;;) {
        Code next = {mpeg1::kEndOfBlock.code, mpeg1::kEndOfBlock.length};
        const bool end = nonZero == 0;
        if (!end) {
            const int k = __builtin_ctzll(nonZero);
            nonZero &= nonZero - 1;
            next = LevelCode(k - last - 1, levels[kZigZag[k]]);
            last = k;
        }
        bw.Put((static_cast<uint64_t>(held.bits) << next.length) | next.bits, held.length + next.length);
        if (end) break;
        if (!nonZero) {
            bw.Put(mpeg1::kEndOfBlock);
            break;
        }
        const int k = __builtin_ctzll(nonZero);
        nonZero &= nonZero - 1;
        held = LevelCode(k - last - 1, levels[kZigZag[k]]);
        last = k;
    }
    bits.Cursor() = bw;
}

double Activity(const Planes& pl, int mx, int my) {
    double least = 0.0;
    BlockSums sums[4];
    const uint8_t* p = pl.y.get() + static_cast<size_t>(16 * my) * pl.codedW + 16 * mx;
    // The rows of the next macroblock, while this one is coded: the plane
    // is larger than the caches.
    for (int r = 0; r < 16; ++r) __builtin_prefetch(p + static_cast<size_t>(r) * pl.codedW + 16);
    kernels::kMacroblockSums.Active()(p, pl.codedW, sums);
    for (int b = 0; b < 4; ++b) {
        const BlockSums& t = sums[b];
        const double var = t.s2 / 64.0 - (t.s / 64.0) * (t.s / 64.0);
        if (b == 0 || var < least) least = var;
    }
    return 1.0 + least;
}

RateControl::RateControl(double frameRate, int macroblocks, long long startBits) {
    const double F = frameRate;
    r_ = static_cast<long long>(std::floor(2.0 * kBitRate / F + 0.5));
    d_ = static_cast<long long>(std::floor(10.0 * static_cast<double>(r_) / 31.0 + 0.5));
    // Target bits: the group's, at least an eighth of a second's.
    const long long gopBits = static_cast<long long>(std::floor(kBitRate / F + 0.5));
    const long long tMin = static_cast<long long>(std::floor(kBitRate / (8.0 * F) + 0.5));
    perMacroblock_ = std::max(gopBits, tMin) / macroblocks;
    start_ = startBits;
    previous_ = std::clamp(2 * RoundToInt(static_cast<double>(d_) * 31.0 / static_cast<double>(r_)), 2, 62);
}

int RateControl::Next(int j, long long bitCount, double activity) {
    const long long dj = d_ + (bitCount - start_) - j * perMacroblock_;
    const double qj = static_cast<double>(dj) * 31.0 / static_cast<double>(r_);
    const double n = (2.0 * activity + kAverageActivity) / (activity + 2.0 * kAverageActivity);
    int q = std::clamp(2 * RoundToInt(qj * n), 2, 62);
    if (q >= 8 && std::abs(q - previous_) <= 4) q = previous_;
    previous_ = q;
    return q;
}

int VbvDelay(double frameRate, long long bitCount) {
    double delay = g_vbvNextDelay;
    g_vbvNextDelay = 90000.0 / frameRate;
    if (g_vbvDecodingTime == 0.0) delay = 20.0 * 14336.0 * 90000.0 / RateControl::kBitRate;  // buffer seven-eighths full
    g_vbvDecodingTime = g_vbvDecodingTime + delay;
    const double v = g_vbvDecodingTime - static_cast<double>(bitCount) * 90000.0 / RateControl::kBitRate;
    if (!(v > 0.0)) return 0;
    if (v >= 65535.0) return 65535;
    return static_cast<int>(v);
}

VbvState SaveVbv() { return {g_vbvDecodingTime, g_vbvNextDelay}; }

void RestoreVbv(VbvState s) {
    g_vbvDecodingTime = s.decodingTime;
    g_vbvNextDelay = s.nextDelay;
}

}  // namespace mpegenc

const kernels::Forms<kernels::QuantiseFn> kernels::kQuantise = {
    mpegenc::QuantiseForm<simd::kPlain>, mpegenc::QuantiseForm<simd::kAvx2>, mpegenc::QuantiseForm<simd::kAvx512>};
const kernels::Forms<kernels::MacroblockSumsFn> kernels::kMacroblockSums = {mpegenc::MacroblockSumsPlain,
                                                                            mpegenc::MacroblockSumsAvx2, nullptr};

}  // namespace kadrix

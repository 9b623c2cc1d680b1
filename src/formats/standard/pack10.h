// Samples of 10 bits, three to a 32-bit word: the first in bits 2-11, the
// second in 12-21, the third in 22-31 (bits 0-1 zero), from and into 16-bit
// words in memory. Words are read and written in the host's byte order, or
// byte-swapped when `swap`. Each form has a plain loop and an AVX2 one
// giving the same bytes; Pack10 and Unpack10 pick through core/kernels.h.
#ifndef KADRIX_STANDARD_PACK10_H
#define KADRIX_STANDARD_PACK10_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kadrix {

namespace dpx {
// One pass of the standard convention from stored samples to the caller's
// (or back): red and blue exchanged in colour pixels, then each 16-bit word
// shifted left by `left`, byte-swapped when `swap` and shifted right by
// `right` (kernels::kDpxConvert). Exchanging red and blue is its own
// inverse, and big-endian red, green, blue read as little-endian words
// backwards is blue, green, red, so one form serves reading and writing.
struct Conversion {
    size_t sampleBytes;  // 1 or 2
    bool rgb, swap;
    int right, left;
};
}  // namespace dpx

namespace pack10 {

// `words` words from 3 * `words` samples at `src`, each sample ANDed with
// `mask` first (0xFFFF keeps a sample as given: bits above the tenth then
// reach the next field, as files written so have it).
inline void PackPlain(const unsigned char* src, size_t words, unsigned char* dst, uint16_t mask, bool swap) {
    for (size_t i = 0; i < words; ++i) {
        uint16_t s[3];
        memcpy(s, src + 6 * i, sizeof s);
        uint32_t v = (static_cast<uint32_t>(s[0] & mask) << 2) | (static_cast<uint32_t>(s[1] & mask) << 12) |
                     (static_cast<uint32_t>(s[2] & mask) << 22);
        if (swap) v = __builtin_bswap32(v);
        memcpy(dst + 4 * i, &v, 4);
    }
}

// 3 * `words` samples from `words` words at `src`.
inline void UnpackPlain(const unsigned char* src, size_t words, unsigned char* dst, bool swap) {
    for (size_t i = 0; i < words; ++i) {
        uint32_t v;
        memcpy(&v, src + 4 * i, 4);
        if (swap) v = __builtin_bswap32(v);
        const uint16_t s[3] = {static_cast<uint16_t>((v >> 2) & 0x3FF), static_cast<uint16_t>((v >> 12) & 0x3FF),
                               static_cast<uint16_t>(v >> 22)};
        memcpy(dst + 6 * i, s, sizeof s);
    }
}

#if defined(__x86_64__)
// Eight words from 24 samples at a time; returns the words done. Each
// 128-bit lane makes four words from 12 samples (24 bytes), taken from two
// overlapping 16-byte loads: words 0-1 from the first, 2-3 from the second.
// Every load stays within the samples of the eight words.
KADRIX_AVX2 inline size_t PackAvx2(const unsigned char* src, size_t words, unsigned char* dst, uint16_t mask,
                                   bool swap) {
    // Field f of word k: its sample's two bytes zero-extended to the dword.
    struct Tables {
        alignas(32) unsigned char low[3][32], high[3][32];
    };
    static const Tables t = [] {
        Tables m;
        for (int f = 0; f < 3; ++f)
            for (int b = 0; b < 32; ++b) {
                const int k = (b % 16) / 4, byte = b % 4, j = 3 * k + f;
                const unsigned char none = 0x80;
                m.low[f][b] = k < 2 && byte < 2 ? static_cast<unsigned char>(2 * j + byte) : none;
                m.high[f][b] = k >= 2 && byte < 2 ? static_cast<unsigned char>(2 * j - 8 + byte) : none;
            }
        return m;
    }();
    __m256i low[3], high[3];
    for (int f = 0; f < 3; ++f) {
        low[f] = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.low[f]));
        high[f] = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.high[f]));
    }
    const __m256i m = _mm256_set1_epi16(static_cast<short>(mask));
    const __m256i bswap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5,
                                           4, 11, 10, 9, 8, 15, 14, 13, 12);
    size_t i = 0;
    for (; i + 8 <= words; i += 8) {
        const unsigned char* s = src + 6 * i;
        const __m256i a = _mm256_and_si256(
            _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(s + 24), reinterpret_cast<const __m128i*>(s)), m);
        const __m256i b = _mm256_and_si256(
            _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(s + 32), reinterpret_cast<const __m128i*>(s + 8)), m);
        __m256i field[3];
        for (int f = 0; f < 3; ++f)
            field[f] = _mm256_or_si256(_mm256_shuffle_epi8(a, low[f]), _mm256_shuffle_epi8(b, high[f]));
        __m256i v = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(field[0], 2), _mm256_slli_epi32(field[1], 12)),
                                    _mm256_slli_epi32(field[2], 22));
        if (swap) v = _mm256_shuffle_epi8(v, bswap);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i), v);
    }
    return i;
}

// Sixteen words into 48 samples at a time; returns the words done. Each
// 128-bit lane of the three stores holds eight samples, gathered from one
// 16-byte load of the words by a byte shuffle (which also undoes `swap`)
// and shifted into place by a multiply: x >> s is the high half of
// x * 2^(16 - s).
KADRIX_AVX2 inline size_t UnpackAvx2(const unsigned char* src, size_t words, unsigned char* dst, bool swap) {
    // The byte offset of each lane's load within the 64 bytes of words.
    static const int kLoadAt[6] = {0, 8, 16, 32, 40, 48};
    struct Tables {
        alignas(32) unsigned char order[2][3][32];
        alignas(32) uint16_t scale[3][16];
    };
    static const Tables t = [] {
        Tables m;
        for (int v = 0; v < 3; ++v)
            for (int s = 0; s < 16; ++s) {
                const int lane = 2 * v + s / 8, j = 16 * v + s, word = j / 3, f = j % 3;
                const int at = 4 * word - kLoadAt[lane];  // the word within the lane's load
                for (int sw = 0; sw < 2; ++sw)
                    for (int half = 0; half < 2; ++half) {
                        const int byte = f + half;  // of the word's value
                        m.order[sw][v][2 * (s % 8) + 16 * (s / 8) + half] =
                            static_cast<unsigned char>(at + (sw ? 3 - byte : byte));
                    }
                m.scale[v][s] = static_cast<uint16_t>(1u << (16 - (2 + 2 * f)));
            }
        return m;
    }();
    __m256i order[3], scale[3];
    for (int v = 0; v < 3; ++v) {
        order[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.order[swap ? 1 : 0][v]));
        scale[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.scale[v]));
    }
    const __m256i ten = _mm256_set1_epi16(0x3FF);
    size_t i = 0;
    for (; i + 16 <= words; i += 16) {
        const unsigned char* s = src + 4 * i;
        unsigned char* d = dst + 6 * i;
        for (int v = 0; v < 3; ++v) {
            const __m256i x = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(s + kLoadAt[2 * v + 1]),
                                                  reinterpret_cast<const __m128i*>(s + kLoadAt[2 * v]));
            const __m256i y = _mm256_and_si256(_mm256_mulhi_epu16(_mm256_shuffle_epi8(x, order[v]), scale[v]), ten);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32 * v), y);
        }
    }
    return i;
}
#endif

// The kernels' forms (kernels::kPack10, kernels::kUnpack10, defined in dpx.cpp).
template <simd::Form F>
void Pack10Form(const unsigned char* src, size_t words, unsigned char* dst, uint16_t mask, bool swap) {
    size_t done = 0;
#if defined(__x86_64__)
    if (F >= simd::kAvx2) done = PackAvx2(src, words, dst, mask, swap);
#endif
    PackPlain(src + 6 * done, words - done, dst + 4 * done, mask, swap);
}

template <simd::Form F>
void Unpack10Form(const unsigned char* src, size_t words, unsigned char* dst, bool swap) {
    size_t done = 0;
#if defined(__x86_64__)
    if (F >= simd::kAvx2) done = UnpackAvx2(src, words, dst, swap);
#endif
    UnpackPlain(src + 4 * done, words - done, dst + 6 * done, swap);
}

inline void Pack10(const unsigned char* src, size_t words, unsigned char* dst, uint16_t mask, bool swap) {
    kernels::kPack10.Active()(src, words, dst, mask, swap);
}

inline void Unpack10(const unsigned char* src, size_t words, unsigned char* dst, bool swap) {
    kernels::kUnpack10.Active()(src, words, dst, swap);
}

}  // namespace pack10
}  // namespace kadrix

#endif

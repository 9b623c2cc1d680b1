// Red and blue exchanged in every pixel: the library keeps colour as blue,
// green, red; Python and most other callers hand and take red, green, blue.
// One pass from the source into the destination (the same buffer or
// another), so a caller's copy costs no more than the copy itself.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "Kadrix.h"
#include "core/kernels.h"

namespace kadrix {

namespace {

// Samples are moved one by one through memcpy: the caller's buffer is any
// `void*`, and 16-bit samples at an odd address must not be read through a
// `uint16_t*`. For aligned buffers the compiler makes the same loads and
// stores (a whole pixel through a local array instead would stall on store
// forwarding).
template <class Sample>
inline Sample LoadSample(const uint8_t* p) {
    Sample v;
    memcpy(&v, p, sizeof v);
    return v;
}
template <class Sample>
inline void StoreSample(uint8_t* p, Sample v) {
    memcpy(p, &v, sizeof v);
}

template <class Sample, int kChannels>
void ExchangePlain(const uint8_t* src, uint8_t* dst, size_t pixels) {
    constexpr size_t kSample = sizeof(Sample), kPixelBytes = kSample * kChannels;
    for (size_t i = 0; i < pixels; ++i, src += kPixelBytes, dst += kPixelBytes) {
        const Sample first = LoadSample<Sample>(src), second = LoadSample<Sample>(src + kSample),
                     third = LoadSample<Sample>(src + 2 * kSample);
        StoreSample(dst, third);
        StoreSample(dst + kSample, second);
        StoreSample(dst + 2 * kSample, first);
        if (kChannels == 4) StoreSample(dst + 3 * kSample, LoadSample<Sample>(src + 3 * kSample));
    }
}

// 48 bytes at a time, a whole number of pixels of every form (16, 8, 12 or
// 6). A pixel may straddle two of the block's three 16-byte vectors, so each
// vector of the result gathers from its own vector and its neighbours. All
// three are loaded before any is stored, and blocks never overlap: in place,
// no load waits on a store it overlaps only in part.
constexpr size_t kBlockBytes = 48;

struct Block {
    // gather[v][s]: where byte k of result vector v comes from in source
    // vector s (-128: not from s).
    alignas(16) int8_t gather[3][3][16];
};

constexpr Block MakeBlock(int sampleBytes, int channels) {
    Block b{};
    for (int v = 0; v < 3; ++v)
        for (int s = 0; s < 3; ++s)
            for (int k = 0; k < 16; ++k) b.gather[v][s][k] = -128;
    for (int j = 0; j < static_cast<int>(kBlockBytes); ++j) {
        const int sample = j / sampleBytes, channel = sample % channels;
        const int from = sample + (channel == 0 ? 2 : channel == 2 ? -2 : 0);
        const int i = from * sampleBytes + j % sampleBytes;
        b.gather[j / 16][i / 16][j % 16] = static_cast<int8_t>(i % 16);
    }
    return b;
}

// By bytes per sample, then channels.
constexpr Block kBlocks[2][2] = {{MakeBlock(1, 3), MakeBlock(1, 4)}, {MakeBlock(2, 3), MakeBlock(2, 4)}};

KADRIX_AVX2 size_t ExchangeVector(const uint8_t* src, uint8_t* dst, size_t bytes, const Block& block) {
    auto mask = [&](int v, int s) { return _mm_load_si128(reinterpret_cast<const __m128i*>(block.gather[v][s])); };
    // Vectors two apart share no pixel: bytes move by at most 4.
    const __m128i m00 = mask(0, 0), m01 = mask(0, 1), m10 = mask(1, 0), m11 = mask(1, 1), m12 = mask(1, 2),
                  m21 = mask(2, 1), m22 = mask(2, 2);
    size_t at = 0;
    for (; at + kBlockBytes <= bytes; at += kBlockBytes) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at + 32));
        const __m128i x = _mm_or_si128(_mm_shuffle_epi8(a, m00), _mm_shuffle_epi8(b, m01));
        const __m128i y = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m10), _mm_shuffle_epi8(b, m11)),
                                       _mm_shuffle_epi8(c, m12));
        const __m128i z = _mm_or_si128(_mm_shuffle_epi8(b, m21), _mm_shuffle_epi8(c, m22));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), x);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at + 16), y);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at + 32), z);
    }
    return at;
}

template <simd::Form F, class Sample, int kChannels>
void Exchange(const void* src, void* dst, size_t pixels) {
    const size_t pixelBytes = sizeof(Sample) * kChannels, bytes = pixels * pixelBytes;
    size_t done = 0;
    // In place or apart, never partly overlapping: a partial overlap would
    // read bytes the same pass has already written.
    if (F >= simd::kAvx2)
        done = ExchangeVector(static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst), bytes,
                              kBlocks[sizeof(Sample) - 1][kChannels - 3]);
    const size_t first = done / pixelBytes;
    ExchangePlain<Sample, kChannels>(static_cast<const uint8_t*>(src) + first * pixelBytes,
                                     static_cast<uint8_t*>(dst) + first * pixelBytes, pixels - first);
}

template <simd::Form F>
void ExchangeForm(const void* src, void* dst, size_t pixels, int channels, int bytesPerSample) {
    if (bytesPerSample == 1)
        channels == 3 ? Exchange<F, uint8_t, 3>(src, dst, pixels) : Exchange<F, uint8_t, 4>(src, dst, pixels);
    else
        channels == 3 ? Exchange<F, uint16_t, 3>(src, dst, pixels) : Exchange<F, uint16_t, 4>(src, dst, pixels);
}

}  // namespace

const kernels::Forms<kernels::ExchangeRedBlueFn> kernels::kExchangeRedBlue = {ExchangeForm<simd::kPlain>,
                                                                              ExchangeForm<simd::kAvx2>, nullptr};

}  // namespace kadrix

extern "C" KADRIX_API int ExchangeGFileRedBlue(const void* src, void* dst, size_t pixels, int channels,
                                               int bytesPerSample) {
    if (!src || !dst || (channels != 3 && channels != 4) || (bytesPerSample != 1 && bytesPerSample != 2))
        return GFILE_ERR_HANDLE;
    const size_t pixelBytes = static_cast<size_t>(channels * bytesPerSample);
    if (pixels > SIZE_MAX / pixelBytes) return GFILE_ERR_HANDLE;  // no buffer holds them; the overlap test would wrap
    const size_t bytes = pixels * pixelBytes;
    const uintptr_t a = reinterpret_cast<uintptr_t>(src), b = reinterpret_cast<uintptr_t>(dst);
    if (a != b && (a < b ? b - a : a - b) < bytes) return GFILE_ERR_HANDLE;
    kadrix::kernels::kExchangeRedBlue.Active()(src, dst, pixels, channels, bytesPerSample);
    return 0;
}

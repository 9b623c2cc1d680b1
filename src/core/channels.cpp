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

template <class Sample, int kChannels>
void ExchangePlain(const Sample* src, Sample* dst, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i, src += kChannels, dst += kChannels) {
        const Sample first = src[0], third = src[2];
        dst[0] = third;
        dst[1] = src[1];
        dst[2] = first;
        if (kChannels == 4) dst[3] = src[3];
    }
}

// 16 bytes at a time, each step covering the whole pixels that fit in 16
// bytes (5 of 3 bytes, 2 of 6, 4 of 4, 2 of 8). A step's store may reach one
// byte or word past its pixels: that one is stored as read and written again
// by the next step, so the in-place case reads nothing already exchanged.
struct Step {
    int bytes;  // of whole pixels per step
    alignas(16) int8_t shuffle[16];
};

constexpr Step kSteps[2][2] = {
    // 8-bit samples: 3 and 4 channels
    {{15, {2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15}},
     {16, {2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15}}},
    // 16-bit samples: 3 and 4 channels
    {{12, {4, 5, 2, 3, 0, 1, 10, 11, 8, 9, 6, 7, 12, 13, 14, 15}},
     {16, {4, 5, 2, 3, 0, 1, 6, 7, 12, 13, 10, 11, 8, 9, 14, 15}}},
};

KADRIX_AVX2 size_t ExchangeVector(const uint8_t* src, uint8_t* dst, size_t bytes, const Step& step) {
    const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(step.shuffle));
    size_t at = 0;
    const size_t s = static_cast<size_t>(step.bytes);
    // A step reads and writes 16 bytes; the last may not pass the end.
    for (; at + 16 <= bytes; at += s) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), _mm_shuffle_epi8(v, shuffle));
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
                              kSteps[sizeof(Sample) - 1][kChannels - 3]);
    const size_t first = done / pixelBytes;
    ExchangePlain<Sample, kChannels>(static_cast<const Sample*>(src) + first * kChannels,
                                     static_cast<Sample*>(dst) + first * kChannels, pixels - first);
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
    const size_t bytes = pixels * static_cast<size_t>(channels * bytesPerSample);
    const uintptr_t a = reinterpret_cast<uintptr_t>(src), b = reinterpret_cast<uintptr_t>(dst);
    if (a != b && (a < b ? b - a : a - b) < bytes) return GFILE_ERR_HANDLE;
    kadrix::kernels::kExchangeRedBlue.Active()(src, dst, pixels, channels, bytesPerSample);
    return 0;
}

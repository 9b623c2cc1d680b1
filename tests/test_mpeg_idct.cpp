// The inverse DCT: its AVX2 form gives the results of the integer form for
// every input, hostile ones included.
#include <cstring>
#include <random>

#include "testutil.h"

// The transform's own file: its forms are internal to the library.
#include "mpeg/decode_idct.cpp"

namespace {

using kadrix::mpegdec::IdctAvx2;
using kadrix::mpegdec::IdctScalar;

TEST(MpegIdct, VectorFormMatchesIntegerForm) {
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(7);
    for (int t = 0; t < 40000; ++t) {
        alignas(32) short a[64], b[64];
        for (int i = 0; i < 64; ++i) {
            int v = 0;
            switch (t % 4) {
                case 0: v = static_cast<int>(rng() % 4096) - 2048; break;               // anything
                case 1: v = rng() % 8 == 0 ? static_cast<int>(rng() % 600) - 300 : 0; break;  // sparse
                case 2: v = i < 10 ? static_cast<int>(rng() % 200) - 100 : 0; break;  // low frequencies
                default: v = rng() % 2 ? 2047 : -2048; break;                         // extremes
            }
            a[i] = b[i] = static_cast<short>(v);
        }
        IdctAvx2(a);
        IdctScalar(b);
        ASSERT_EQ(memcmp(a, b, sizeof a), 0) << "block " << t;
    }
}

TEST(MpegIdct, DcOnlyBlockIsFlat) {
    for (short dc : {short(0), short(1024), short(-1024), short(2047), short(-2048), short(37)}) {
        alignas(32) short b[64] = {};
        b[0] = dc;
        IdctScalar(b);
        int expected = (dc * 8 + 32) >> 6;
        expected = expected < -256 ? -256 : (expected > 255 ? 255 : expected);
        for (short v : b) ASSERT_EQ(v, expected) << dc;
    }
}

}  // namespace

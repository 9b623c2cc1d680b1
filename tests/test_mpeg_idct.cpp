// The inverse DCT: its shortcut for blocks with terms in the first row only
// and its AVX2 form give exactly what the integer row and column passes give.
#include <cstring>
#include <random>

#include <gtest/gtest.h>

// The transform's own file: its forms are internal to the library.
#include "mpeg/decode_idct.cpp"

namespace {

namespace md = kadrix::mpegdec;

struct alignas(32) Block {
    short v[64];
};

// Compares Fast_IDCT (with either full form behind it) to the integer form.
void ExpectSame(const Block& in) {
    Block reference = in;
    md::IdctScalar(reference.v);
    for (auto form : {md::IdctScalar, md::IdctAvx2}) {
        if (form == md::IdctAvx2 && !__builtin_cpu_supports("avx2")) continue;
        md::idct = form;
        Block b = in;
        md::Fast_IDCT(b.v);
        ASSERT_EQ(memcmp(b.v, reference.v, sizeof b.v), 0) << "dc " << in.v[0] << " ac " << in.v[1];
    }
    md::Initialize_Fast_IDCT();
}

TEST(MpegIdct, EveryLoneDcTerm) {
    for (int dc = -32768; dc <= 32767; ++dc) {
        Block b = {};
        b.v[0] = static_cast<short>(dc);
        ExpectSame(b);
    }
}

TEST(MpegIdct, FirstRowAndFullBlocksMatchTheIntegerForm) {
    std::mt19937 rng(6);
    // Coefficients as inverse quantisation leaves them, and hostile ones.
    std::uniform_int_distribution<int> coef(-2048, 2047), wide(-32768, 32767), pick(0, 63);
    for (int n = 0; n < 200000; ++n) {
        Block b = {};
        auto& dist = n % 4 == 3 ? wide : coef;
        int terms = 1 + n % 8;
        for (int t = 0; t < terms; ++t) b.v[n % 2 ? pick(rng) & 7 : pick(rng)] = static_cast<short>(dist(rng));
        ExpectSame(b);
    }
}

}  // namespace

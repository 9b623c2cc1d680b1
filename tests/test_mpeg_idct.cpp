// The inverse DCT: its shortcut for blocks with terms in the first row only
// gives the results of the integer form for every input, hostile ones
// included, also when they go straight into the picture. (test_kernels
// compares the full transform's forms with each other.)
#include <cstring>
#include <random>

#include "mpeg/decode_internal.h"
#include "testutil.h"

namespace {

// The integer form.
void IdctScalar(short* block) { kadrix::kernels::kIdct.plain(block); }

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

namespace md = kadrix::mpegdec;

struct alignas(32) Block {
    short v[64];
};

// Compares Fast_IDCT to the integer form, and Reconstruct, which
// transforms straight into the picture, to the integer form followed by the
// clamped write or addition.
void ExpectSame(const Block& in) {
    Block reference = in;
    IdctScalar(reference.v);
    constexpr int kStride = 24;  // the block at column 8 of an 8-row picture
    uint8_t picture[8][kStride], expected[2][8][kStride];
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < kStride; ++x) picture[y][x] = static_cast<uint8_t>(in.v[0] * 7 + y * 13 + x * 29);
    for (int add = 0; add < 2; ++add) {
        memcpy(expected[add], picture, sizeof picture);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                const int v = reference.v[8 * y + x] + (add ? picture[y][8 + x] : 0);
                expected[add][y][8 + x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
    }
    Block b = in;
    md::Fast_IDCT(b.v);
    uint8_t out[2][8][kStride];
    bool cleared = true;
    for (int add = 0; add < 2; ++add) {
        Block r = in;
        memcpy(out[add], picture, sizeof picture);
        md::Reconstruct(r.v, &out[add][0][8], kStride, add);
        for (short v : r.v) cleared = cleared && v == 0;
    }
    ASSERT_EQ(memcmp(b.v, reference.v, sizeof b.v), 0) << "dc " << in.v[0] << " ac " << in.v[1];
    ASSERT_EQ(memcmp(out, expected, sizeof out), 0) << "reconstructed, dc " << in.v[0];
    ASSERT_TRUE(cleared);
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

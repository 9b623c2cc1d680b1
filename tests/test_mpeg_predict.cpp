// The half-sample block prediction of motion compensation: its vector form
// gives the bytes of the plain form for every half-sample position, with and
// without averaging, for every block shape the decoder asks for.
#include <random>
#include <vector>

#include "testutil.h"

// The prediction's own file and the choice of forms: both are internal to the library.
#include "core/simd.cpp"
#include "mpeg/decode_predict.cpp"

TEST(MpegPredict, VectorFormGivesThePlainBytes) {
    namespace simd = kadrix::simd;
    std::mt19937 rng(7);
    constexpr int kStride = 48, kRows = 40;
    std::vector<uint8_t> ref(kStride * kRows);
    // Extremes next to each other as well as random samples.
    for (size_t i = 0; i < ref.size(); ++i) ref[i] = i % 5 == 0 ? 255 : i % 7 == 0 ? 0 : static_cast<uint8_t>(rng());
    std::vector<uint8_t> before(kStride * kRows);
    for (uint8_t& b : before) b = static_cast<uint8_t>(rng());
    const simd::Form best = simd::Best();
    for (int w : {16, 8, 4}) {
        for (int h : {16, 8, 4}) {
            for (int sel = 0; sel < 8; ++sel) {
                const int hx = sel >> 1 & 1, hy = sel & 1;
                const bool avg = sel & 4;
                for (int at : {0, 3, 17 * kStride + 5, 20 * kStride + 30}) {
                    std::vector<uint8_t> plain = before, vector = before;
                    simd::Use(simd::kPlain);
                    kadrix::mpegdec::PredictBlock(ref.data() + at, kStride, plain.data() + 1, kStride, w, h, hx, hy, avg);
                    simd::Use(best);
                    kadrix::mpegdec::PredictBlock(ref.data() + at, kStride, vector.data() + 1, kStride, w, h, hx, hy, avg);
                    EXPECT_EQ(plain, vector) << w << "x" << h << " hx " << hx << " hy " << hy << " avg " << avg << " at " << at;
                }
            }
        }
    }
}

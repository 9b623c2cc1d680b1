// The encoder's vector forms and its plain forms write the same bytes: every
// form the processor has codes the same pages, starting from the same
// process state (test_kernels compares the forms kernel by kernel).
#include <cmath>

#include "core/simd.h"
#include "mpeg/encode_internal.h"
#include "testutil.h"

using testutil::TempDir;
namespace simd = kadrix::simd;

TEST(MpegEncoderPaths, EveryFormWritesTheBytesOfThePlainForms) {
    struct Case {
        int w, h, bpp;
        bool noise;
    } cases[] = {
        {37, 21, 8, false}, {100, 60, 24, false}, {333, 77, 24, false}, {64, 64, 8, true}, {61, 40, 24, true},
        {48, 32, 48, false}, {40, 24, 12, false}, {16, 16, 8, false},   {15, 9, 24, true},  {200, 33, 24, true},
    };
    TempDir dir;
    const simd::Form best = simd::Best();
    for (const Case& c : cases) {
        const int channels = c.bpp > 23 ? 3 : 1;
        const int bytesPerSample = (c.bpp > 8 && c.bpp != 24) ? 2 : 1;
        std::vector<std::vector<unsigned char>> pages;
        for (int page = 0; page < 3; ++page) {
            std::vector<unsigned char> px(static_cast<size_t>(c.w) * c.h * channels * bytesPerSample);
            if (c.noise) {
                px = testutil::Pattern(px.size(), static_cast<unsigned>(page));
            } else {
                for (size_t i = 0; i < px.size(); ++i) {
                    const size_t pixel = i / (channels * bytesPerSample), x = pixel % c.w, y = pixel / c.w;
                    const double fx = static_cast<double>(x), fy = static_cast<double>(y);
                    px[i] = static_cast<unsigned char>(
                        128 + 90 * std::sin((fx + 3.0 * page) / 6.0 + static_cast<double>(i % 3)) * std::cos(fy / 5.0) +
                        static_cast<double>(i * 7 % 11));
                }
            }
            pages.push_back(px);
        }
        std::vector<unsigned char> plain;
        for (int f = simd::kPlain; f <= best; ++f) {
            simd::Use(static_cast<simd::Form>(f));
            const kadrix::mpegenc::VbvState start = kadrix::mpegenc::SaveVbv();
            const std::string path = dir / ("form" + std::to_string(f) + ".mpg");
            for (int page = 0; page < 3; ++page)
                ASSERT_EQ(mpeg_encode(path.c_str(), pages[page].data(), page, c.w, c.h, c.bpp, 59.94f), 0);
            kadrix::mpegenc::RestoreVbv(start);
            auto bytes = testutil::ReadBytes(path);
            ASSERT_GT(bytes.size(), 100u);
            if (f == simd::kPlain) plain = bytes;
            else EXPECT_TRUE(bytes == plain) << c.w << "x" << c.h << " bpp " << c.bpp << " form " << f;
        }
        simd::Use(best);
    }
    if (best == simd::kPlain) GTEST_SKIP() << "only the plain forms run here";
}

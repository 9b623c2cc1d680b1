// The encoder's vector forms and its baseline forms write the same bytes:
// the encoder is built once more here with only its baseline forms and
// both copies code the same pages, starting from the same process state.
#include <cmath>

#include "testutil.h"

#define KADRIX_MPEG_ENCODER_BASELINE
#define mpeg_encode mpeg_encode_baseline
#include "mpeg/encoder.cpp"
#undef mpeg_encode

using testutil::TempDir;

TEST(MpegEncoderPaths, BaselineAndVectorFormsWriteTheSameBytes) {
    struct Case {
        int w, h, bpp;
        bool noise;
    } cases[] = {
        {37, 21, 8, false},  {100, 60, 24, false}, {333, 77, 24, false}, {64, 64, 8, true},
        {61, 40, 24, true},  {48, 32, 48, false},  {40, 24, 12, false},  {16, 16, 8, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const int channels = c.bpp > 23 ? 3 : 1;
        const int bytesPerSample = (c.bpp > 8 && c.bpp != 24) ? 2 : 1;
        const std::string a = dir / "vector.mpg", b = dir / "baseline.mpg";
        for (int page = 0; page < 3; ++page) {
            std::vector<unsigned char> px(static_cast<size_t>(c.w) * c.h * channels * bytesPerSample);
            if (c.noise) {
                px = testutil::Pattern(px.size(), static_cast<unsigned>(page));
            } else {
                for (size_t i = 0; i < px.size(); ++i) {
                    const size_t pixel = i / (channels * bytesPerSample), x = pixel % c.w, y = pixel / c.w;
                    px[i] = static_cast<unsigned char>(128 + 90 * std::sin((x + 3.0 * page) / 6.0 + i % 3) *
                                                                 std::cos(y / 5.0) +
                                                       (i * 7 % 11));
                }
            }
            ASSERT_EQ(mpeg_encode(a.c_str(), px.data(), page, c.w, c.h, c.bpp, 59.94f), 0);
            ASSERT_EQ(mpeg_encode_baseline(b.c_str(), px.data(), page, c.w, c.h, c.bpp, 59.94f), 0);
        }
        auto va = testutil::ReadBytes(a), vb = testutil::ReadBytes(b);
        ASSERT_GT(va.size(), 100u);
        EXPECT_TRUE(va == vb) << c.w << "x" << c.h << " bpp " << c.bpp;
    }
}

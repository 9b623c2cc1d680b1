// The bilinear demosaic of raw colour-mosaic pages: every phase, both sample
// sizes, the edges, and what it refuses.
#include <cstring>
#include <vector>

#include "testutil.h"

namespace {

// The colours of the 2 x 2 cell of each phase, first row then second.
const char* const kCells[4] = {"GRBG", "GBRG", "RGGB", "BGGR"};

// The colour of site (x, y) for `phase`: 0 red, 1 green, 2 blue.
int SiteColour(unsigned phase, unsigned x, unsigned y) {
    const char c = kCells[phase][(y & 1) * 2 + (x & 1)];
    return c == 'R' ? 0 : c == 'G' ? 1 : 2;
}

TEST(Demosaic, PhasesAreTheCamerasLayoutsAndMoveWithACrop) {
    // The camera's white balance puts the red gain on the red sites: those of
    // the descriptor's phase, (camera code + 3) mod 4, for both of its layouts.
    for (uint8_t code : {uint8_t{1}, uint8_t{0}}) {
        BORDER_DATA bd;
        SetDefaultBorder(&bd, 0);
        bd.frameWidth = 2;
        bd.frameHeight = 2;
        bd.bayerPattern = code;
        bd.whiteBalanceRed = 2.0f;
        bd.whiteBalanceGreen = 1.0f;
        bd.whiteBalanceBlue = 0.5f;
        for (uint32_t& m : bd.colorMatrix) m = 0;
        ChangeBorderEndianess(&bd);
        unsigned char px[4] = {100, 100, 100, 100};
        CorrectTP2Data(px, &bd);
        const unsigned phase = (code + 3u) % 4u;
        for (unsigned i = 0; i < 4; ++i)
            EXPECT_EQ(px[i], SiteColour(phase, i & 1, i >> 1) == 0 ? 200 : SiteColour(phase, i & 1, i >> 1) == 1 ? 100 : 50)
                << "camera code " << +code << " site " << i;
    }
    for (unsigned phase = 0; phase < 4; ++phase)
        for (unsigned x = 0; x < 3; ++x)
            for (unsigned y = 0; y < 3; ++y) {
                const unsigned shifted = ShiftGMosaicPhase(phase, x, y);
                for (unsigned sy = 0; sy < 2; ++sy)
                    for (unsigned sx = 0; sx < 2; ++sx)
                        EXPECT_EQ(SiteColour(shifted, sx, sy), SiteColour(phase, sx + x, sy + y)) << phase << x << y;
            }
}

// A scene whose red, green and blue each rise linearly across the page:
// bilinear interpolation gives such a scene back exactly away from the edges.
unsigned Scene(int colour, unsigned x, unsigned y) { return 1000u * (colour + 1) + 7u * x + 3u * y * (colour + 1); }

TEST(Demosaic, LinearSceneComesBackExactlyInEveryPhaseAndSampleSize) {
    const unsigned w = 12, h = 10;
    for (unsigned bits : {24u, 48u})
        for (unsigned phase = 0; phase < 4; ++phase) {
            _GFILE_INFO info = testutil::MakeInfo(w, h, bits, 0);
            info.bayer = 1;
            info.bayerPattern = phase;
            const size_t sample = bits > 24 ? 2 : 1;
            // 8-bit samples: the scene scaled into a byte.
            auto value = [&](int c, unsigned x, unsigned y) { return sample == 2 ? Scene(c, x, y) : Scene(c, x, y) / 20; };
            // +1 so that the 16-bit words sit at an odd address.
            std::vector<unsigned char> raw(w * h * sample + 1), out(w * h * 3 * sample + 1, 0xA5);
            for (unsigned y = 0; y < h; ++y)
                for (unsigned x = 0; x < w; ++x) {
                    const uint16_t v = static_cast<uint16_t>(value(SiteColour(phase, x, y), x, y));
                    if (sample == 2)
                        memcpy(&raw[1 + (y * w + x) * 2], &v, 2);
                    else
                        raw[1 + y * w + x] = static_cast<unsigned char>(v);
                }
            ASSERT_EQ(DemosaicGFilePage(&info, raw.data() + 1, out.data() + 1), 0);
            for (unsigned y = 1; y + 1 < h; ++y)
                for (unsigned x = 1; x + 1 < w; ++x)
                    for (int c = 0; c < 3; ++c) {
                        const size_t at = 1 + ((y * w + x) * 3 + (2 - c)) * sample;  // blue, green, red
                        uint16_t got = out[at];
                        if (sample == 2) memcpy(&got, &out[at], 2);
                        // 8-bit samples round each mean; 16-bit ones are exact.
                        EXPECT_NEAR(got, value(c, x, y), sample == 2 ? 0 : 1)
                            << "bits " << bits << " phase " << phase << " at " << x << "," << y << " colour " << c;
                    }
            EXPECT_EQ(out[0], 0xA5);  // nothing before the buffer
        }
}

TEST(Demosaic, EdgesAndTinyPagesStayInsideTheBuffersAndRefusals) {
    for (unsigned w : {1u, 2u, 3u})
        for (unsigned h : {1u, 2u, 5u}) {
            _GFILE_INFO info = testutil::MakeInfo(w, h, 24, 0);
            info.bayer = 1;
            info.bayerPattern = 3;
            std::vector<unsigned char> raw(w * h, 100), out(w * h * 3 + 16, 0xA5);
            ASSERT_EQ(DemosaicGFilePage(&info, raw.data(), out.data()), 0);
            for (size_t i = 0; i < w * h * 3; ++i) EXPECT_EQ(out[i], 100) << w << "x" << h;
            EXPECT_TRUE(testutil::GuardIntact(out, w * h * 3));
        }
    _GFILE_INFO grey = testutil::MakeInfo(4, 4, 8, 0);
    std::vector<unsigned char> px(64);
    EXPECT_EQ(DemosaicGFilePage(&grey, px.data(), px.data()), GFILE_ERR_HANDLE);
    grey.bayer = 1;
    EXPECT_EQ(DemosaicGFilePage(&grey, nullptr, px.data()), GFILE_ERR_HANDLE);
    EXPECT_EQ(DemosaicGFilePage(nullptr, px.data(), px.data()), GFILE_ERR_HANDLE);
}

TEST(FrameBorder, RecordDescribesTheFrameAndTheMoment) {
    _GFILE_INFO info = testutil::MakeInfo(640, 480, 24, 0, 10000.0f);
    info.bayer = 1;
    info.bayerPattern = 2;
    BORDER_DATA bd, def;
    SetFrameBorder(&bd, &info, GFILE_TYPE_TIF);
    SetDefaultBorder(&def, 0);
    EXPECT_EQ(memcmp(bd.signature, "QIB_BD1", 8), 0);
    EXPECT_EQ(+bd.imageWidth, 640);
    EXPECT_EQ(+bd.frameHeight, 480);
    EXPECT_EQ(+bd.sensorType, 1);
    EXPECT_EQ(+bd.bayerPattern, 3);  // the camera's code is one ahead of the descriptor's
    EXPECT_EQ(+bd.frameRate, 10000u);
    EXPECT_EQ(+bd.frameRateIndex, 10);
    EXPECT_EQ(+bd.fileFormat, 3);
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    EXPECT_EQ(+bd.dateYear, ((local.tm_year % 100) / 10) << 4 | (local.tm_year % 10));
    // Everything else is the default record's, which stays as it is.
    EXPECT_EQ(+bd.exposure, +def.exposure);
    EXPECT_EQ(memcmp(bd.lut, def.lut, sizeof bd.lut), 0);
    EXPECT_EQ(+def.imageWidth, 1504);
    info = testutil::MakeInfo(64, 48, 12, 1, 29.97f);
    SetFrameBorder(&bd, &info, GFILE_TYPE_MRF);
    EXPECT_EQ(+bd.sensorType, 2);
    EXPECT_EQ(+bd.bayerPattern, 0);
    EXPECT_EQ(+bd.frameRate, 30u);
    EXPECT_EQ(+bd.frameRateIndex, 1);
    EXPECT_EQ(+bd.fileFormat, 0);
    SetFrameBorder(&bd, nullptr, GFILE_TYPE_JPG);
    EXPECT_EQ(+bd.imageWidth, 1504);
    EXPECT_EQ(+bd.fileFormat, 2);
}

}  // namespace

// The overlay renderer of the tool: what it draws lands in the corner asked
// for and nowhere else, at a readable size from 640 x 480 to 4K, in every
// sample layout; and what the lines say.
#include <gtest/gtest.h>

#include <cstring>

#include "errors.h"
#include "overlay.h"
#include "testutil.h"

namespace {

using cli::Canvas;
using cli::Corner;
using cli::OverlayOptions;

struct Page {
    int width, height, channels, sampleBytes, depth;
    std::vector<uint8_t> pixels;
    Page(int w, int h, int c, int s, int d)
        : width(w), height(h), channels(c), sampleBytes(s), depth(d),
          pixels(static_cast<size_t>(w) * h * c * s, 0x5a) {}
    Canvas canvas() {
        Canvas k;
        k.pixels = pixels.data();
        k.width = width;
        k.height = height;
        k.channels = channels;
        k.sampleBytes = sampleBytes;
        k.rowBytes = static_cast<size_t>(width) * channels * sampleBytes;
        k.light = sampleBytes == 2 ? (1u << depth) - 1 : 255;
        return k;
    }
};

// The box around the changed pixels, and the brightest sample in it.
struct Changed {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    unsigned brightest = 0;
};

Changed Compare(const Page& p) {
    Changed c;
    const size_t pixel = static_cast<size_t>(p.channels) * p.sampleBytes;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const uint8_t* q = p.pixels.data() + (static_cast<size_t>(y) * p.width + x) * pixel;
            bool same = true;
            for (size_t k = 0; k < pixel; ++k) same = same && q[k] == 0x5a;
            if (same) continue;
            c.x0 = std::min(c.x0, x), c.y0 = std::min(c.y0, y), c.x1 = std::max(c.x1, x), c.y1 = std::max(c.y1, y);
            unsigned v = q[0];
            if (p.sampleBytes == 2) v = static_cast<unsigned>(q[0] | q[1] << 8);
            c.brightest = std::max(c.brightest, v);
        }
    return c;
}

TEST(Overlay, DrawsInTheCornerAskedAtAReadableSizeInEveryLayout) {
    struct Case {
        int width, height, channels, sampleBytes, depth, dot;
    } cases[] = {
        {640, 480, 1, 1, 8, 1},   {648, 486, 3, 1, 8, 1},    {1280, 1024, 1, 2, 12, 2},
        {3840, 2160, 3, 1, 8, 4}, {320, 240, 3, 2, 16, 1},   {40, 20, 1, 1, 8, 1},
    };
    const Corner corners[] = {Corner::TopLeft, Corner::TopRight, Corner::BottomLeft, Corner::BottomRight};
    for (const Case& c : cases)
        for (Corner at : corners) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " channels " +
                         std::to_string(c.channels) + " bytes " + std::to_string(c.sampleBytes) + " corner " +
                         std::to_string(static_cast<int>(at)));
            Page page(c.width, c.height, c.channels, c.sampleBytes, c.depth);
            OverlayOptions o;
            o.frame = true;
            o.at = at;
            EXPECT_EQ(cli::OverlayDotSize(c.width, c.height), c.dot);
            cli::DrawOverlay(page.canvas(), o, {"frame 1234", "T+12.345 ms"});
            Changed ch = Compare(page);
            ASSERT_GE(ch.x1, 0) << "nothing drawn";
            EXPECT_EQ(ch.brightest, (1u << c.depth) - 1) << "the text is at full scale";
            if (c.width < 100) continue;  // clipped: only "something, inside the page"
            const bool right = at == Corner::TopRight || at == Corner::BottomRight;
            const bool bottom = at == Corner::BottomLeft || at == Corner::BottomRight;
            EXPECT_EQ(right, ch.x0 >= c.width / 2);
            EXPECT_EQ(!right, ch.x1 < c.width / 2);
            EXPECT_EQ(bottom, ch.y0 >= c.height / 2);
            EXPECT_EQ(!bottom, ch.y1 < c.height / 2);
            // Two lines of 15 dots, the box's padding of 2 dots above and below.
            EXPECT_EQ(ch.y1 - ch.y0 + 1, (2 * 15 + 4) * c.dot);
            EXPECT_EQ(ch.x1 - ch.x0 + 1, (11 * 8 + 4) * c.dot);
        }
}

TEST(Overlay, ScaleBarMeasuresWhatItSays) {
    // 25.4 px/mm: the longest 1-2-5 length within a fifth of 640 px is 5 mm, 127 px.
    Page page(640, 480, 1, 1, 8);
    OverlayOptions o = cli::ParseOverlayOptions("scale", "bottom-left", "25.4px/mm", "convert");
    cli::DrawOverlay(page.canvas(), o, cli::OverlayLines(o, cli::OverlayPage{}));
    int longest = 0;
    for (int y = 0; y < page.height; ++y) {
        int run = 0;
        for (int x = 0; x < page.width; ++x) {
            run = page.pixels[static_cast<size_t>(y) * page.width + x] == 255 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
    }
    EXPECT_EQ(longest, 127);
}

TEST(Overlay, LinesSayWhatThePageKnowsAndWhatItLacks) {
    OverlayOptions o = cli::ParseOverlayOptions("frame,time,irig", "", "", "convert");
    cli::OverlayPage p;
    p.page = 12;
    p.frameRate = 1000;
    std::vector<std::string> lines = cli::OverlayLines(o, p);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "frame 12");
    EXPECT_EQ(lines[1], "t 0.012000 s");
    EXPECT_EQ(lines[2], "no IRIG time");

    BORDER_DATA bd;
    SetDefaultBorder(&bd, 0);
    bd.elapsedMicroseconds = 250;
    bd.irigPresent = 1;
    cli::Record record(reinterpret_cast<uint8_t*>(&bd), reinterpret_cast<uint8_t*>(&bd) + sizeof bd);
    p.record = &record;
    lines = cli::OverlayLines(o, p);
    EXPECT_EQ(lines[1], "t 0.000250 s");
    EXPECT_EQ(lines[2].compare(0, 9, "IRIG day "), 0) << lines[2];
}

TEST(Overlay, WrongOptionsAreNamed) {
    const struct {
        const char *items, *at, *scale, *words;
    } cases[] = {
        {"frame,colour", "", "", "'colour'"},
        {"frame", "middle", "", "--overlay-at middle"},
        {"", "top-left", "", "goes with --overlay"},
        {"scale", "", "", "needs --scale"},
        {"scale", "", "10px", "--scale 10px"},
        {"frame", "", "2px/mm", "--scale goes with --overlay scale"},
    };
    for (const auto& c : cases) {
        try {
            cli::ParseOverlayOptions(c.items, c.at, c.scale, "convert");
            ADD_FAILURE() << "accepted " << c.items << " " << c.at << " " << c.scale;
        } catch (const cli::Usage& u) {
            EXPECT_NE(u.message.find(c.words), std::string::npos) << u.message;
        }
    }
}

// Through the tool: convert and sheet burn the overlay in where asked and
// change nothing else.
TEST(Overlay, ConvertAndSheetBurnItInWhereAsked) {
    testutil::TempDir t;
    const int w = 320, h = 240, pages = 3;
    _GFILE_INFO info = testutil::MakeInfo(w, h, 8, 0, 500.0f, 0);
    CBaseFile* handle = nullptr;
    ASSERT_EQ(OpenGFile((t / "rec.mrf").c_str(), &handle), 0);
    for (int p = 0; p < pages; ++p) {
        std::vector<unsigned char> px = testutil::Pattern(static_cast<size_t>(w) * h, static_cast<unsigned>(p));
        ASSERT_EQ(WriteGFilePage(handle, p, pages, &info, nullptr, nullptr, px.data()), 0);
    }
    CloseGFile(handle);
    const std::string tool = std::string(KADRIX_TOOL) + " ";
    const std::string in = t / "rec.mrf";
    ASSERT_EQ(testutil::Run(tool + "convert " + in + " " + t / "plain.mrf --quiet"), 0);
    ASSERT_EQ(testutil::Run(tool + "convert " + in + " " + t / "shown.mrf --quiet --overlay frame,time " +
                            "--overlay-at bottom-right"), 0);
    for (int p = 0; p < pages; ++p) {
        std::vector<unsigned char> a(static_cast<size_t>(w) * h), b(a.size());
        ASSERT_EQ(testutil::ReadPage(t / "plain.mrf", p, w, h, a.data()), 0);
        ASSERT_EQ(testutil::ReadPage(t / "shown.mrf", p, w, h, b.data()), 0);
        int changed = 0, outside = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (a[static_cast<size_t>(y) * w + x] != b[static_cast<size_t>(y) * w + x]) {
                    ++changed;
                    outside += x < w / 2 || y < h / 2;
                }
        EXPECT_GT(changed, 1000) << "page " << p;
        EXPECT_EQ(outside, 0) << "page " << p;
    }
    std::string out;
    EXPECT_NE(testutil::Run(tool + "convert " + in + " " + t / "x.mrf --overlay colour 2>&1", &out), 0);
    EXPECT_NE(out.find("'colour'"), std::string::npos) << out;
    ASSERT_EQ(testutil::Run(tool + "sheet " + in + " " + t / "a.png --width 160"), 0);
    ASSERT_EQ(testutil::Run(tool + "sheet " + in + " " + t / "b.png --width 160 --overlay frame"), 0);
    EXPECT_NE(testutil::ReadBytes(t / "a.png"), testutil::ReadBytes(t / "b.png"));
}

// The time from the trigger comes from the recording's records: identical
// pages get different boxes where the records put them at different times
// from the trigger, and the same "no trigger" box when none is the trigger.
TEST(Overlay, TimeFromTheTriggerFollowsTheRecords) {
    testutil::TempDir t;
    const int w = 320, h = 240, pages = 3;
    _GFILE_INFO info = testutil::MakeInfo(w, h, 8, 0, 1000.0f, 1);
    const std::vector<unsigned char> px(static_cast<size_t>(w) * h, 90);
    for (bool triggered : {false, true}) {
        const std::string in = t / (triggered ? "trig.mrf" : "plain.mrf");
        CBaseFile* handle = nullptr;
        ASSERT_EQ(OpenGFile(in.c_str(), &handle), 0);
        for (int p = 0; p < pages; ++p) {
            BORDER_DATA bd;
            SetDefaultBorder(&bd, 0);
            bd.triggerFrame = triggered && p == 1 ? 1 : 0;
            bd.elapsedMicroseconds = 1000u * static_cast<unsigned>(p);
            std::vector<unsigned char> copy = px;
            ASSERT_EQ(WriteGFilePage(handle, p, pages, &info, nullptr, reinterpret_cast<unsigned char*>(&bd), copy.data()), 0);
        }
        CloseGFile(handle);
        const std::string out = in + ".out.mrf";
        ASSERT_EQ(testutil::Run(std::string(KADRIX_TOOL) + " convert " + in + " " + out + " --quiet --overlay trigger"), 0);
        std::vector<std::vector<unsigned char>> shown;
        for (int p = 0; p < pages; ++p) {
            shown.emplace_back(px.size());
            ASSERT_EQ(testutil::ReadPage(out, p, w, h, shown.back().data()), 0);
            EXPECT_NE(shown.back(), px) << "page " << p << ": no overlay";
        }
        if (triggered) {
            EXPECT_NE(shown[0], shown[1]);  // T-1.000 ms, T+0.000 ms
            EXPECT_NE(shown[1], shown[2]);  // T+1.000 ms
        } else {
            EXPECT_EQ(shown[0], shown[1]);
            EXPECT_EQ(shown[1], shown[2]);
        }
    }
}

}  // namespace

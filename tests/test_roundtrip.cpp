// One full round trip of every writable format through the public interface:
// pages with records written, header, palette, page count, every page, tags
// and records read back. Small and single-threaded, so that `make valgrind`
// can run it under memcheck.
#include <algorithm>
#include <cstring>

#include "probe.h"
#include "recording.h"

using recording::Kind;

namespace {

std::vector<Kind> AllKinds() {
    std::vector<Kind> kinds = recording::Kinds();
    // The two with process-wide state, lossy: their pixels are not compared.
    kinds.push_back({"jpg", 24, 2, false, false, false});
    kinds.push_back({"mpg", 8, 1, true, false, false});
    return kinds;
}

class RoundTrip : public ::testing::TestWithParam<Kind> {};

TEST_P(RoundTrip, WritesAndReadsBack) {
    const Kind& k = GetParam();
    if (!recording::HasClass(k.ext)) GTEST_SKIP() << k.ext << " has no class in this build";
    testutil::TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);  // a BLD descriptor is named by the upper-cased path
    const std::string path = std::string("rec.") + k.ext;
    const recording::Shape shape;
    const int pages = k.multiPage ? 3 : 1;

    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &h), 0);
    for (int p = 0; p < pages; ++p) EXPECT_EQ(recording::WritePage(h, k, shape, p, pages, 100 + p), 0) << p;
    CloseGFile(h);

    _GFILE_INFO info{};
    tagRGBQUAD palette[256];
    EXPECT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &info, palette), 0);
    EXPECT_EQ(info.width, shape.width);
    EXPECT_EQ(info.height, shape.height);
    int count = 0;
    EXPECT_EQ(ReadGFilePagesNumber(path.c_str(), &count), 0);
    EXPECT_EQ(count, pages);
    for (int p = 0; p < pages; ++p) {
        int rc;
        bool same = recording::PageIs(path, k, shape, p, 100 + p, &rc);
        EXPECT_EQ(rc, 0) << p;
        if (k.lossless) {
            EXPECT_TRUE(same) << p;
        }
    }
    int value = 0;
    if (WriteGFileTag(path.c_str(), 2, 4242) == 0) {
        EXPECT_EQ(ReadGFileTag(path.c_str(), 2, &value), 0);
        EXPECT_EQ(value, 4242);
    }
    unsigned char extra[1024];
    ReadGFileExtraData(path.c_str(), pages - 1, extra);
    // The probe of the hostile-file tests on the valid file, for its paths.
    probe::Outcome out = probe::Run(path, std::string(".") + k.ext);
    EXPECT_FALSE(out.bad) << out.Describe();
    ASSERT_EQ(chdir(cwd), 0);
}

// DVCR is read only: a recording made here, read back.
TEST(RoundTripDvcr, ReadsBack) {
    if (!recording::HasClass("dvcr")) GTEST_SKIP() << "no DVCR class in this build";
    testutil::TempDir dir;
    std::string header(2048, ' ');
    const char intro[] = "Filename : rec.dvcr ";
    memcpy(&header[0], intro, sizeof intro - 1);
    auto slot = [&](size_t at, unsigned value) {
        std::string s = "Value : " + std::to_string(value);
        s.resize(32, '*');
        memcpy(&header[at], s.data(), 32);
    };
    slot(416, 32);
    slot(448, 16);
    slot(480, 8);
    slot(544, 3);
    slot(640, 0);
    std::vector<unsigned char> bytes(header.begin(), header.end());
    auto frames = testutil::Pattern(32 * 16 * 3, 9);
    bytes.insert(bytes.end(), frames.begin(), frames.end());
    std::string path = dir / "rec.dvcr";
    testutil::WriteBytes(path, bytes);
    _GFILE_INFO info{};
    EXPECT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    int count = 0;
    EXPECT_EQ(ReadGFilePagesNumber(path.c_str(), &count), 0);
    EXPECT_EQ(count, 3);
    std::vector<unsigned char> pixels(32 * 16);
    EXPECT_EQ(ReadGFile(path.c_str(), 2, 32, 16, pixels.data(), nullptr), 0);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), frames.begin() + 2 * 32 * 16));
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, ::testing::ValuesIn(AllKinds()),
                         [](const ::testing::TestParamInfo<Kind>& p) { return std::string(p.param.ext); });

}  // namespace

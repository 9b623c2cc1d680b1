// A small file of every kind the library writes (each colour form and depth
// its writer keeps), cut at every byte: each page the reader reports read is
// the page of the whole file, byte for byte, or comes with words saying how
// it differs; any other outcome is an error.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "recording.h"

namespace {

using testutil::TempDir;

constexpr unsigned kW = 7, kH = 3;  // odd rows: padded and unpadded layouts both

unsigned BytesPerPixel(unsigned bpp) { return bpp <= 8 ? 1 : bpp <= 16 ? 2 : bpp <= 24 ? 3 : bpp == 32 ? 4 : 6; }

struct Case {
    std::string ext;
    int type;
    bool multiPage;
    unsigned bpp, colorFormat, depth;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.ext << " " << c.bpp << " bits"; }

// Every writable format in every form and depth (8, 10, 12, 16) it keeps.
std::vector<Case> Cases() {
    std::vector<Case> out;
    GFILE_FORMAT f;
    for (int i = 0; GetGFileFormat(i, &f) == 0; ++i) {
        if (!f.hasClass || !f.writes) continue;
        for (unsigned d : {8u, 10u, 12u, 16u}) {
            const unsigned bit = 1u << (d - 1);
            if ((d == 8 ? f.paletteDepths : f.greyDepths) & bit)
                out.push_back({f.ext, f.type, f.multiPage != 0, d, d == 8 ? 1u : 0u, d});
            if (f.rgbDepths & bit) out.push_back({f.ext, f.type, f.multiPage != 0, 3 * d, 2u, d});
        }
    }
    return out;
}

// Writes the case's file; false when the writer does not take it.
bool WriteValid(const Case& c, const std::string& path, int pages) {
    const bool recordInFrame = c.type == GFILE_TYPE_TP2 || c.type == GFILE_TYPE_T2C;
    _GFILE_INFO info = testutil::MakeInfo(kW, kH, c.bpp, c.colorFormat, 50.0f, 1);
    CBaseFile* h = nullptr;
    if (OpenGFile(path.c_str(), &h) != 0) return false;
    bool ok = true;
    for (int p = 0; p < pages && ok; ++p) {
        std::vector<unsigned char> px = testutil::Pattern(kW * kH * BytesPerPixel(c.bpp), 31u * static_cast<unsigned>(p) + c.bpp);
        if (c.depth > 8)  // samples within the depth
            for (size_t i = 1; i < px.size(); i += 2) px[i] = static_cast<unsigned char>(px[i] & ((1u << (c.depth - 8)) - 1));
        BORDER_DATA r;
        SetDefaultBorder(&r, 0);
        r.frameNumber = static_cast<uint16_t>(p);
        r.imageWidth = kW;
        r.imageHeight = kH;
        if (recordInFrame) {
            BORDER_DATA camera = r;
            ChangeBorderEndianess(&camera);
            const unsigned char* b = reinterpret_cast<const unsigned char*>(&camera);
            px.insert(px.end(), b, b + sizeof camera);
        }
        ok = WriteGFilePage(h, p, pages, &info, nullptr, reinterpret_cast<unsigned char*>(&r), px.data()) == 0;
    }
    CloseGFile(h);
    return ok;
}

// Page `page` of `path` read as the whole file's descriptor asks; empty when
// the reader gives an error. A byte written past the request fails the test.
std::vector<unsigned char> Read(const std::string& path, int page, unsigned bpp, int* rc) {
    const size_t rowBytes = kW * BytesPerPixel(bpp), request = rowBytes * kH;
    std::vector<unsigned char> px(request + 64, 0xA5);
    CBaseFile* h = nullptr;
    *rc = OpenGFileStream(path.c_str(), 0, &h);
    if (*rc == 0) *rc = ReadGFilePage(h, page, static_cast<int>(rowBytes), kH, px.data(), nullptr);
    CloseGFile(h);
    EXPECT_TRUE(testutil::GuardIntact(px, request)) << path << " page " << page;
    if (*rc != 0) return {};
    px.resize(request);
    return px;
}

class Truncation : public ::testing::TestWithParam<Case> {};

TEST_P(Truncation, EveryPageReadIsTheWholeFilesPage) {
    const Case& c = GetParam();
    for (int convention : {GFILE_CONVENTION_LEGACY, GFILE_CONVENTION_STANDARD}) {
        SetGFileConvention(convention);
        SCOPED_TRACE(convention == GFILE_CONVENTION_LEGACY ? "legacy" : "standard");
        TempDir dir;
        const std::string path = dir / ("whole." + c.ext), cut = dir / ("cut." + c.ext);
        const int pages = c.multiPage ? 2 : 1;
        if (!WriteValid(c, path, pages)) continue;  // not kept in this convention
        std::vector<std::vector<unsigned char>> want;
        for (int p = 0; p < pages; ++p) {
            int rc = 0;
            want.push_back(Read(path, p, c.bpp, &rc));
            ASSERT_EQ(rc, 0) << "the whole file, page " << p;
        }
        // The companions (sidecar, descriptor) stay whole beside each cut.
        const std::vector<unsigned char> bytes = testutil::ReadBytes(path);
        for (const char* suffix : {".extra.bin"})
            if (testutil::Exists(path + suffix)) testutil::WriteBytes(cut + suffix, testutil::ReadBytes(path + suffix));
        char dsc[1024];
        if (ConvertNameToDSC(path.c_str(), dsc) && testutil::Exists(dsc)) {
            char cutDsc[1024];
            ConvertNameToDSC(cut.c_str(), cutDsc);
            testutil::WriteBytes(cutDsc, testutil::ReadBytes(dsc));
        }
        int wrong = 0;
        // Shortened in place from the end: a file rewritten from nothing is
        // flushed to the disk on close by some file systems, a cut is not.
        testutil::WriteBytes(cut, bytes);
        for (size_t size = bytes.size(); size-- > 0 && wrong < 5;) {
            ASSERT_EQ(truncate(cut.c_str(), static_cast<off_t>(size)), 0);
            for (int p = 0; p < pages; ++p) {
                int rc = 0;
                std::vector<unsigned char> got = Read(cut, p, c.bpp, &rc);
                char why[512] = "";
                // A page delivered other than stored must say so (MPEG conceals
                // a damaged macroblock from the previous picture, and says it).
                if (rc == 0 && got != want[static_cast<size_t>(p)] && GetGFileRefusal(why, sizeof why) != 0) {
                    ++wrong;
                    ADD_FAILURE() << "cut at " << size << " of " << bytes.size() << ": page " << p
                                  << " reported read, but it is not the page of the whole file; words: " << why;
                }
            }
        }
    }
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
}

INSTANTIATE_TEST_SUITE_P(Formats, Truncation, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return param.param.ext + "_" + std::to_string(param.param.bpp);
                         });

// DVCR, which the library only reads.
TEST(TruncationDvcr, EveryPageReadIsTheWholeFilesPage) {
    TempDir dir;
    const std::string path = dir / "whole.dvcr", cut = dir / "cut.dvcr";
    recording::WriteDvcr(path, kW, kH, 2);
    const std::vector<unsigned char> bytes = testutil::ReadBytes(path);
    std::vector<std::vector<unsigned char>> want;
    for (int p = 0; p < 2; ++p) {
        int rc = 0;
        want.push_back(Read(path, p, 8, &rc));
        ASSERT_EQ(rc, 0);
    }
    testutil::WriteBytes(cut, bytes);
    for (size_t size = bytes.size(); size-- > 0;) {
        ASSERT_EQ(truncate(cut.c_str(), static_cast<off_t>(size)), 0);
        for (int p = 0; p < 2; ++p) {
            int rc = 0;
            std::vector<unsigned char> got = Read(cut, p, 8, &rc);
            if (rc == 0) {
                EXPECT_EQ(got, want[static_cast<size_t>(p)]) << "cut at " << size << ", page " << p;
            }
        }
    }
}

}  // namespace

namespace {

// A file replaced or shortened under an open handle: every read after it is
// refused in words (never the old offsets read in the new file); one that
// grows reads on.
class UnderAnOpenHandle : public ::testing::TestWithParam<Case> {};

TEST_P(UnderAnOpenHandle, ReplacedOrShortenedIsRefusedInWords) {
    const Case& c = GetParam();
    TempDir dir;
    const std::string path = dir / ("rec." + c.ext), other = dir / ("other." + c.ext);
    const int pages = c.multiPage ? 2 : 1;
    if (!WriteValid(c, path, pages)) GTEST_SKIP() << "not kept";
    const size_t rowBytes = kW * BytesPerPixel(c.bpp);
    std::vector<unsigned char> px(rowBytes * kH);
    auto expectRefused = [&](CBaseFile* h, const char* words) {
        EXPECT_EQ(ReadGFilePage(h, 0, static_cast<int>(rowBytes), kH, px.data(), nullptr), GFILE_ERR_READ);
        char why[512] = "";
        EXPECT_EQ(GetGFileRefusal(why, sizeof why), 0);
        EXPECT_NE(std::string(why).find(words), std::string::npos) << why;
    };
    for (const char* change : {"replaced", "shorter", "grown"}) {
        SCOPED_TRACE(change);
        ASSERT_TRUE(WriteValid(c, path, pages));
        CBaseFile* h = nullptr;
        ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &h), 0);
        ASSERT_EQ(ReadGFilePage(h, 0, static_cast<int>(rowBytes), kH, px.data(), nullptr), 0);
        const long long size = testutil::FileSize(path);
        if (change == std::string("replaced")) {
            ASSERT_TRUE(WriteValid(c, other, pages));
            ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
            expectRefused(h, "was replaced since it was opened");
        } else if (change == std::string("shorter")) {
            ASSERT_EQ(truncate(path.c_str(), size - 1), 0);
            expectRefused(h, "is shorter than when it was opened");
        } else {
            ASSERT_EQ(truncate(path.c_str(), size + 100), 0);  // what a tag or a later page adds
            EXPECT_EQ(ReadGFilePage(h, 0, static_cast<int>(rowBytes), kH, px.data(), nullptr), 0);
        }
        CloseGFile(h);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, UnderAnOpenHandle, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return param.param.ext + "_" + std::to_string(param.param.bpp);
                         });

}  // namespace

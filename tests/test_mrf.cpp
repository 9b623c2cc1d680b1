// MRF and MCF sequences: layout, round trips, tags, early stops, hostile files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "testutil.h"

using testutil::ReadPage;
using testutil::TempDir;

namespace {

uint32_t LE32(const std::vector<unsigned char>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

void PutLE32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

std::vector<unsigned char> Record(int page) {
    std::vector<unsigned char> r(1024);
    memcpy(r.data(), "QIB_BD1", 8);
    for (size_t i = 8; i < r.size(); ++i) r[i] = static_cast<unsigned char>(page * 31 + i);
    return r;
}

// Writes `pages` of a sequence of `pageCount` through one handle; each page
// gets Pattern(frameBytes, page) and, when `withRecords`, Record(page).
int WriteSequence(const std::string& path, _GFILE_INFO info, size_t frameBytes, int pages, int pageCount,
                  bool withRecords = false) {
    return testutil::WritePages(
        path, info, 0, pages, pageCount, [frameBytes](int p) { return testutil::Pattern(frameBytes, p); },
        [withRecords](int p) { return withRecords ? Record(p) : std::vector<unsigned char>(); });
}

// Raw MRF bytes: magic, a header from `words` (header offset, value), frames.
std::vector<unsigned char> MrfBytes(std::initializer_list<std::pair<size_t, uint32_t>> words, size_t frameBytes = 0,
                                    const char* magic = "QIB-MRF") {
    std::vector<unsigned char> b(288 + frameBytes, 0);
    memcpy(b.data(), magic, 8);
    PutLE32(b, 12, 276);
    for (auto [at, v] : words) PutLE32(b, 12 + at, v);
    return b;
}

class Sequence : public ::testing::TestWithParam<const char*> {
protected:
    std::string Path(const TempDir& dir) const { return dir / (std::string("rec.") + GetParam()); }
    bool Compressed() const { return std::string(GetParam()) == "mcf"; }
};

}  // namespace

TEST_P(Sequence, ThreePagesWithRecordsRoundTrip) {
    TempDir dir;
    std::string path = Path(dir);
    _GFILE_INFO info = testutil::MakeInfo(640, 480, 8, 1, 29.97f, 1);
    ASSERT_EQ(WriteSequence(path, info, 307200, 3, 3, true), 0);

    auto b = testutil::ReadBytes(path);
    ASSERT_GE(b.size(), 288u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data())), Compressed() ? "QIB-MCF" : "QIB-MRF");
    EXPECT_EQ(std::vector<unsigned char>(b.begin() + 7, b.begin() + 12), std::vector<unsigned char>(5, 0));
    EXPECT_EQ(LE32(b, 12), 276u);
    EXPECT_EQ(LE32(b, 16), 3u);
    EXPECT_EQ(LE32(b, 20), 640u);
    EXPECT_EQ(LE32(b, 24), 480u);
    EXPECT_EQ(LE32(b, 28), 8u);
    EXPECT_EQ(LE32(b, 44), 0u);
    EXPECT_EQ(LE32(b, 48), 1u);
    EXPECT_EQ(LE32(b, 284), 29970u);
    for (size_t at = 52; at < 284; ++at) ASSERT_EQ(b[at], 0) << at;

    if (Compressed()) {
        // Back-to-back records, each a length word and a zlib stream.
        size_t at = 288;
        for (int p = 0; p < 3; ++p) {
            ASSERT_LE(at + 4, b.size());
            uint32_t length = LE32(b, at);
            ASSERT_LE(at + 4 + length, b.size());
            std::vector<unsigned char> frame(307200);
            uLongf got = frame.size();
            ASSERT_EQ(uncompress(frame.data(), &got, &b[at + 4], length), Z_OK);
            EXPECT_EQ(got, 307200u);
            EXPECT_EQ(frame, testutil::Pattern(307200, p));
            at += 4 + length;
        }
        EXPECT_EQ(at, b.size());
    } else {
        EXPECT_EQ(b.size(), 288u + 3 * 307200);
    }

    _GFILE_INFO got{};
    got.cameraModel = 99;
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &got), 0);
    testutil::ExpectInfo(got, testutil::MakeInfo(640, 480, 8, 1, 29.97f, 1));
    int pages = 0;
    ASSERT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
    EXPECT_EQ(pages, 3);

    for (int p : {2, 0, 1}) {
        std::vector<unsigned char> pixels(307200), extra(1024);
        ASSERT_EQ(ReadPage(path, p, 640, 480, pixels.data(), extra.data()), 0) << p;
        EXPECT_EQ(pixels, testutil::Pattern(307200, p)) << p;
        EXPECT_EQ(extra, Record(p)) << p;
    }
    EXPECT_EQ(testutil::FileSize(path + ".extra.bin"), 3072);
    std::vector<unsigned char> extra(1024, 0xEE);
    EXPECT_EQ(ReadGFileExtraData(path.c_str(), 5, extra.data()), 0);
    EXPECT_EQ(extra, std::vector<unsigned char>(1024, 0));
}

TEST_P(Sequence, PageBoundsAndPartialRequests) {
    TempDir dir;
    std::string path = Path(dir);
    _GFILE_INFO info = testutil::MakeInfo(64, 32, 16, 1);
    const size_t frame = 64 * 32 * 2;
    ASSERT_EQ(WriteSequence(path, info, frame, 3, 3), 0);

    std::vector<unsigned char> pixels(frame);
    EXPECT_EQ(ReadPage(path, -4, 128, 32, pixels.data()), 0);
    EXPECT_EQ(pixels, testutil::Pattern(frame, 0));

    // The first rows only: a prefix of the frame, nothing written beyond it.
    std::vector<unsigned char> part(frame, 0xAB);
    EXPECT_EQ(ReadPage(path, 1, 128, 4, part.data()), 0);
    auto expected = testutil::Pattern(frame, 1);
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + 512, expected.begin()));
    EXPECT_TRUE(std::all_of(part.begin() + 512, part.end(), [](unsigned char c) { return c == 0xAB; }));

    // Past the last frame an MRF read gets nothing. In an MCF the walk ends
    // at the end of the file for the page after the last, and runs out of
    // records for any later one.
    EXPECT_EQ(ReadPage(path, 3, 128, 32, pixels.data()), -3);
    EXPECT_EQ(ReadPage(path, 7, 100, 3, pixels.data()), Compressed() ? -5 : -3);
    EXPECT_EQ(ReadPage(path, 0, 0, 32, pixels.data()), -3);
    EXPECT_EQ(ReadPage(dir / "missing.mrf", 0, 128, 32, pixels.data()), -3);
}

// The header counts every page written so far, also when the writer stops
// before its last page.
TEST_P(Sequence, StoppedWriterKeepsFramesAndCountsThem) {
    TempDir dir;
    std::string path = Path(dir);
    _GFILE_INFO info = testutil::MakeInfo(40, 30, 24, 2, 100.0f);
    ASSERT_EQ(WriteSequence(path, info, 3600, 2, 5), 0);
    int pages = 0;
    ASSERT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
    EXPECT_EQ(pages, 2);
    std::vector<unsigned char> pixels(3600);
    ASSERT_EQ(ReadPage(path, 1, 120, 30, pixels.data()), 0);
    EXPECT_EQ(pixels, testutil::Pattern(3600, 1));

    // ReadHeaderAndPalette gives the grey ramp also for colour.
    _GFILE_INFO got{};
    std::vector<tagRGBQUAD> palette(256, tagRGBQUAD{9, 9, 9, 9});
    ASSERT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &got, palette.data()), 0);
    EXPECT_EQ(got.colorFormat, 2u);
    EXPECT_EQ(palette[200].rgbBlue, 200);
    EXPECT_EQ(palette[200].rgbRed, 200);
    EXPECT_EQ(palette[200].rgbReserved, 1);
}

TEST_P(Sequence, WriterOrderAndRestart) {
    TempDir dir;
    std::string path = Path(dir);
    _GFILE_INFO info = testutil::MakeInfo(16, 16, 8, 1);
    auto pixels = testutil::Pattern(256, 0);
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &h), 0);
    EXPECT_EQ(WriteGFilePage(h, 1, 3, &info, nullptr, nullptr, pixels.data()), -5);  // no file yet
    testutil::WriteBytes(path, {1, 2, 3});
    EXPECT_EQ(WriteGFilePage(h, 1, 3, &info, nullptr, nullptr, pixels.data()), -4);  // no sequence open
    // A one-page sequence is created, filled and closed in one call; a
    // second first page on the same object starts afresh.
    ASSERT_EQ(WriteGFilePage(h, 0, 1, &info, nullptr, nullptr, pixels.data()), 0);
    ASSERT_EQ(WriteGFilePage(h, 0, 2, &info, nullptr, nullptr, pixels.data()), 0);
    ASSERT_EQ(WriteGFilePage(h, 1, 2, &info, nullptr, nullptr, pixels.data()), 0);
    EXPECT_EQ(WriteGFilePage(h, 2, 2, &info, nullptr, nullptr, pixels.data()), -4);  // finished
    CloseGFile(h);
    int pages = 0;
    ASSERT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
    EXPECT_EQ(pages, 2);
}

TEST_P(Sequence, HostileFiles) {
    TempDir dir;
    std::string path = Path(dir);
    std::vector<unsigned char> pixels(4096, 0x11);
    _GFILE_INFO info{};
    int value = 0;

    testutil::WriteBytes(path, {});
    EXPECT_EQ(ReadGFileHeader(path.c_str(), &info), -3);
    EXPECT_EQ(ReadGFileTag(path.c_str(), 0, &value), -1);
    testutil::WriteBytes(path, std::vector<unsigned char>(300, 'x'));
    EXPECT_EQ(ReadGFileHeader(path.c_str(), &info), -1);
    EXPECT_EQ(ReadGFileTag(path.c_str(), 0, &value), -1);
    auto magicOnly = MrfBytes({});
    magicOnly.resize(12);
    testutil::WriteBytes(path, magicOnly);
    EXPECT_EQ(ReadGFileHeader(path.c_str(), &info), -3);

    // Frame sizes that leave 32 bits or exceed what a reader accepts.
    for (auto [w, h, bits] : {std::tuple{65536u, 65536u, 8u}, {0x40000001u, 1u, 8u}, {40000u, 40000u, 48u}}) {
        testutil::WriteBytes(path, MrfBytes({{4, 2}, {8, w}, {12, h}, {16, bits}}, 64));
        EXPECT_EQ(ReadPage(path, 1, 16, 4, pixels.data()), -1) << w << "x" << h;
    }

    if (Compressed()) {
        // Record lengths beyond the file, negative, zero; a stream that is
        // not zlib, or one cut short, or one of the wrong frame size.
        std::vector<unsigned char> frame = testutil::Pattern(64, 3);
        std::vector<unsigned char> z(compressBound(64));
        uLongf zl = z.size();
        ASSERT_EQ(compress2(z.data(), &zl, frame.data(), 64, 7), Z_OK);
        z.resize(zl);
        const uint32_t zlen = static_cast<uint32_t>(zl);
        auto withRecord = [&](uint32_t length, std::vector<unsigned char> data, uint32_t width) {
            auto b = MrfBytes({{4, 1}, {8, width}, {12, 4}, {16, 8}}, 4);
            PutLE32(b, 288, length);
            b.insert(b.end(), data.begin(), data.end());
            return b;
        };
        std::vector<unsigned char> junk(zl, 0x5A);
        std::vector<unsigned char> cut(z.begin(), z.end() - 3);
        for (auto b : {withRecord(0x7FFFFFF0u, z, 16), withRecord(0xFFFFFFFFu, z, 16), withRecord(0, z, 16),
                       withRecord(zlen, junk, 16), withRecord(zlen - 3, cut, 16), withRecord(zlen, z, 8),
                       withRecord(zlen, z, 32)}) {
            testutil::WriteBytes(path, b);
            std::vector<unsigned char> out(128, 0x77);
            EXPECT_EQ(ReadPage(path, 0, 16, 4, out.data()), -3);
            EXPECT_TRUE(std::all_of(out.begin() + 64, out.end(), [](unsigned char c) { return c == 0x77; }));
        }
        testutil::WriteBytes(path, withRecord(zlen, z, 16));
        EXPECT_EQ(ReadPage(path, 0, 16, 4, pixels.data()), 0);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), pixels.begin()));
    } else {
        // A frame cut short by the end of the file.
        testutil::WriteBytes(path, MrfBytes({{4, 1}, {8, 16}, {12, 4}, {16, 8}}, 40));
        EXPECT_EQ(ReadPage(path, 0, 16, 4, pixels.data()), -3);
        EXPECT_EQ(ReadPage(path, 0, 16, 2, pixels.data()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(MrfMcf, Sequence, ::testing::Values("mrf", "mcf"));

TEST(Mrf, FrameSizesAndMosaicWord) {
    TempDir dir;
    struct Case {
        unsigned bits, bayer, pattern;
        long long frameBytes;
    } cases[] = {{24, 1, 2, 10000}, {48, 1, 0, 20000}, {48, 0, 0, 60000}, {32, 0, 0, 40000}, {36, 0, 0, 60000},
                 {12, 0, 0, 20000}, {8, 0, 3, 10000}};
    for (const Case& c : cases) {
        std::string path = dir / ("size" + std::to_string(c.bits) + "_" + std::to_string(c.bayer) + ".mrf");
        _GFILE_INFO info = testutil::MakeInfo(100, 100, c.bits, 2, 50.0f);
        info.bayer = c.bayer;
        info.bayerPattern = c.pattern;
        ASSERT_EQ(WriteSequence(path, info, static_cast<size_t>(c.frameBytes), 1, 1), 0) << c.bits;
        EXPECT_EQ(testutil::FileSize(path), 288 + c.frameBytes) << c.bits << " bayer " << c.bayer;
        _GFILE_INFO got{};
        ASSERT_EQ(ReadGFileHeader(path.c_str(), &got), 0);
        EXPECT_EQ(got.bayer, c.bayer);
        EXPECT_EQ(got.bayerPattern, c.pattern);
        int word = 0;
        ASSERT_EQ(ReadGFileTag(path.c_str(), 3, &word), 0);
        EXPECT_EQ(static_cast<unsigned>(word), c.pattern << 16 | c.bayer);
    }

    // Mosaic samples of 16 bits or less store no bytes: later pages fail.
    std::string path = dir / "empty.mrf";
    _GFILE_INFO info = testutil::MakeInfo(100, 100, 16, 1);
    info.bayer = 1;
    EXPECT_EQ(WriteSequence(path, info, 10, 2, 2), -4);
    EXPECT_EQ(testutil::FileSize(path), 288);
}

// Phases 0 to 3 are the four colour orders; a mosaic word with another one
// (damaged, or hostile) is refused in words, and none is written.
TEST(Mrf, MosaicPhaseAboveThreeIsRefused) {
    auto refusal = [] {
        char text[512] = {};
        GetGFileRefusal(text, sizeof text);
        return std::string(text);
    };
    TempDir dir;
    const std::string path = dir / "phase.mrf";
    _GFILE_INFO info = testutil::MakeInfo(10, 10, 8, 1, 50.0f);
    info.bayer = 1;
    info.bayerPattern = 4;
    EXPECT_EQ(WriteSequence(path, info, 100, 1, 1), GFILE_ERR_WRITE);
    EXPECT_EQ(refusal(), "MRF does not keep mosaic phase 4");
    EXPECT_FALSE(testutil::Exists(path));
    info.bayerPattern = 3;
    ASSERT_EQ(WriteSequence(path, info, 100, 1, 1), 0);
    for (unsigned phase : {4u, 7u, 0xFFFFu}) {
        ASSERT_EQ(WriteGFileTag(path.c_str(), 3, static_cast<int>(phase << 16 | 1)), 0);
        _GFILE_INFO got{};
        got.size = sizeof got;
        EXPECT_EQ(ReadGFileHeader(path.c_str(), &got), GFILE_ERR_READ) << phase;
        EXPECT_EQ(refusal(),
                  "damaged MRF: mosaic phase " + std::to_string(phase) + " (the phases are 0 to 3)");
    }
    // Without the mosaic flag the phase means nothing: read as grey.
    ASSERT_EQ(WriteGFileTag(path.c_str(), 3, 7 << 16), 0);
    _GFILE_INFO got{};
    got.size = sizeof got;
    EXPECT_EQ(ReadGFileHeader(path.c_str(), &got), 0);
    EXPECT_EQ(got.bayer, 0u);
}

TEST(Mrf, TagsAreHeaderWords) {
    TempDir dir;
    std::string path = dir / "tags.mrf";
    _GFILE_INFO info = testutil::MakeInfo(10, 10, 8, 1, 29.97f);
    info.bayer = 1;
    info.bayerPattern = 2;
    ASSERT_EQ(WriteSequence(path, info, 100, 1, 1), 0);
    int value = 0;
    ASSERT_EQ(ReadGFileTag(path.c_str(), 3, &value), 0);
    EXPECT_EQ(value, 0x20001);
    ASSERT_EQ(ReadGFileTag(path.c_str(), 63, &value), 0);
    EXPECT_EQ(value, 29970);
    auto before = testutil::ReadBytes(path);
    EXPECT_EQ(WriteGFileTag(path.c_str(), 0, 7), 0);
    ASSERT_EQ(ReadGFileTag(path.c_str(), 0, &value), 0);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(WriteGFileTag(path.c_str(), 5, -2), 0);
    ASSERT_EQ(ReadGFileTag(path.c_str(), 5, &value), 0);
    EXPECT_EQ(value, -2);
    auto after = testutil::ReadBytes(path);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(LE32(after, 32), 7u);

    // Out of range: nothing touched. A file that cannot be updated: -4.
    for (int tag : {-1, 64, 1000000}) {
        EXPECT_EQ(WriteGFileTag(path.c_str(), tag, 1), -5) << tag;
        EXPECT_EQ(ReadGFileTag(path.c_str(), tag, &value), -5) << tag;
    }
    EXPECT_EQ(testutil::ReadBytes(path), after);
    EXPECT_EQ(WriteGFileTag((dir / "missing.mrf").c_str(), 0, 1), -4);
    EXPECT_FALSE(testutil::Exists(dir / "missing.mrf"));

    // The page count is the word at offset 16, whatever the magic, as far as
    // the file holds whole pages (here three of 2 x 2).
    std::vector<unsigned char> other(300, 0);
    PutLE32(other, 20, 2);
    PutLE32(other, 24, 2);
    PutLE32(other, 28, 8);
    for (int counted : {2, 12345}) {
        PutLE32(other, 16, static_cast<uint32_t>(counted));
        testutil::WriteBytes(dir / "other.mrf", other);
        int pages = 0;
        EXPECT_EQ(ReadGFilePagesNumber((dir / "other.mrf").c_str(), &pages), 0);
        EXPECT_EQ(pages, counted == 2 ? 2 : 3);
    }
}

TEST(Mcf, FramesThatDoNotCompressAreStoredWhole) {
    TempDir dir;
    std::string path = dir / "noise.mcf";
    _GFILE_INFO info = testutil::MakeInfo(7, 3, 8, 1);
    ASSERT_EQ(WriteSequence(path, info, 21, 4, 4), 0);
    for (int p = 0; p < 4; ++p) {
        std::vector<unsigned char> pixels(21);
        ASSERT_EQ(ReadPage(path, p, 7, 3, pixels.data()), 0);
        EXPECT_EQ(pixels, testutil::Pattern(21, p));
    }
}

// A sparse MRF of more than 4 GiB: its last frame lies beyond any 32-bit offset.
TEST(Mrf, LastPageOfSparseFileBeyondFourGiB) {
    TempDir dir;
    std::string path = dir / "big.mrf";
    const size_t frame = 1280 * 1024;
    const int count = 3300;  // 288 + 3300 x 1310720 > 4.3e9
    _GFILE_INFO info = testutil::MakeInfo(1280, 1024, 8, 1, 1000.0f);
    ASSERT_EQ(WriteSequence(path, info, frame, 1, 1), 0);
    auto last = testutil::Pattern(frame, 77);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned char word[4] = {count & 0xFF, count >> 8, 0, 0};
    ASSERT_EQ(pwrite(fd, word, 4, 16), 4);
    off_t at = 288 + static_cast<off_t>(count - 1) * frame;
    ASSERT_GT(at, 0x100000000LL);
    ASSERT_EQ(pwrite(fd, last.data(), frame, at), static_cast<ssize_t>(frame));
    close(fd);

    int pages = 0;
    ASSERT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
    EXPECT_EQ(pages, count);
    std::vector<unsigned char> pixels(frame);
    ASSERT_EQ(ReadPage(path, count - 1, 1280, 1024, pixels.data()), 0);
    EXPECT_EQ(pixels, last);
    ASSERT_EQ(ReadPage(path, count - 2, 1280, 1024, pixels.data()), 0);
    EXPECT_EQ(pixels, std::vector<unsigned char>(frame, 0));
    EXPECT_EQ(ReadPage(path, count, 1280, 1024, pixels.data()), -3);
}

// A handle keeps where the MCF records it has walked over start; what it
// reads must still be what a fresh handle reads, in any order, while the
// file grows, and after the file is written anew under it.
namespace {

const unsigned kW = 32, kH = 16, kBytes = kW * kH;

// Records of differing lengths: a noisy head of `noisy` bytes, then zeros.
int WriteVarying(const std::string& path, int pages, unsigned seed) {
    _GFILE_INFO info = testutil::MakeInfo(kW, kH, 8, 1);
    CBaseFile* h = nullptr;
    if (OpenGFile(path.c_str(), &h) != 0) return -100;
    int rc = 0;
    for (int p = 0; p < pages && rc == 0; ++p) {
        auto pixels = testutil::Pattern(kBytes, static_cast<unsigned>(p) + seed);
        memset(pixels.data() + (static_cast<unsigned>(p) * 37 + seed) % kBytes, 0,
               kBytes - (static_cast<unsigned>(p) * 37 + seed) % kBytes);
        rc = WriteGFilePage(h, p, pages, &info, nullptr, nullptr, pixels.data());
    }
    CloseGFile(h);
    return rc;
}

void ExpectAsFreshHandle(CBaseFile* kept, const std::string& path, int page) {
    std::vector<unsigned char> ours(kBytes, 0xA5), fresh(kBytes, 0xA5);
    int rc = ReadGFilePage(kept, page, kW, kH, ours.data(), nullptr);
    EXPECT_EQ(rc, ReadPage(path, page, kW, kH, fresh.data())) << "page " << page;
    EXPECT_EQ(ours, fresh) << "page " << page;
}

}  // namespace

TEST(Mcf, OneHandleReadsPagesInAnyOrderAsInOrder) {
    TempDir dir;
    std::string path = dir / "rec.mcf";
    ASSERT_EQ(WriteVarying(path, 30, 0), 0);
    std::vector<std::vector<unsigned char>> inOrder(30, std::vector<unsigned char>(kBytes));
    for (int p = 0; p < 30; ++p) ASSERT_EQ(ReadPage(path, p, kW, kH, inOrder[static_cast<size_t>(p)].data()), 0);

    // Far first, back, again, the first through a negative page, past the end.
    const int order[] = {29, 0, 13, 29, 28, -2, 30, 31, 7, 1, 14, 12, 29};
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &h), 0);
    for (int page : order) {
        if (page >= 30) {  // the same failure as a fresh handle's
            ExpectAsFreshHandle(h, path, page);
            continue;
        }
        std::vector<unsigned char> pixels(kBytes);
        ASSERT_EQ(ReadGFilePage(h, page, kW, kH, pixels.data(), nullptr), 0) << page;
        EXPECT_EQ(pixels, inOrder[static_cast<size_t>(page < 0 ? 0 : page)]) << page;
    }

    // The file written anew under the open handle, its records of other
    // lengths: nothing the handle learnt of the old file is used.
    ASSERT_EQ(WriteVarying(path, 45, 200), 0);
    for (int page : order) ExpectAsFreshHandle(h, path, page);
    ExpectAsFreshHandle(h, path, 44);
    CloseGFile(h);
}

TEST(Mcf, OneHandleFollowsAFileBeingWritten) {
    TempDir dir;
    std::string path = dir / "rec.mcf";
    _GFILE_INFO info = testutil::MakeInfo(kW, kH, 8, 1);
    CBaseFile* writer = nullptr;
    CBaseFile* reader = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &writer), 0);
    ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &reader), 0);
    const int pages = 12;
    for (int p = 0; p < pages; ++p) {
        auto pixels = testutil::Pattern(kBytes, static_cast<unsigned>(p));
        memset(pixels.data() + p * 29, 0, kBytes - static_cast<unsigned>(p) * 29);
        ASSERT_EQ(WriteGFilePage(writer, p, pages, &info, nullptr, nullptr, pixels.data()), 0);
        std::vector<unsigned char> got(kBytes);
        ASSERT_EQ(ReadGFilePage(reader, p, kW, kH, got.data(), nullptr), 0) << p;
        EXPECT_EQ(got, pixels) << p;
        ExpectAsFreshHandle(reader, path, p + 1);  // not written yet
        ExpectAsFreshHandle(reader, path, p + 2);
    }
    // A half-written record: its length word and a part of its bytes.
    {
        std::vector<unsigned char> bytes = testutil::ReadBytes(path);
        size_t whole = bytes.size();
        bytes.resize(whole + 10, 0);
        PutLE32(bytes, whole, 400);
        testutil::WriteBytes(path, bytes);
    }
    ExpectAsFreshHandle(reader, path, pages);
    ExpectAsFreshHandle(reader, path, pages + 1);
    ExpectAsFreshHandle(reader, path, pages - 1);
    CloseGFile(writer);
    CloseGFile(reader);
}

// Path calls share what one of them learnt of a file's records; a file
// written anew under the name (other record lengths, the same page count,
// even the same size within a clock tick) is read from its own records, by
// them and by a handle kept open across the change.
namespace {

// The pages WriteVarying stores.
std::vector<unsigned char> Varying(int p, unsigned seed) {
    auto pixels = testutil::Pattern(kBytes, static_cast<unsigned>(p) + seed);
    const size_t noisy = (static_cast<unsigned>(p) * 37 + seed) % kBytes;
    memset(pixels.data() + noisy, 0, kBytes - noisy);
    return pixels;
}

}  // namespace

TEST(Mcf, PathCallsShareTheIndexButNeverAcrossAChange) {
    TempDir dir;
    std::string path = dir / "rec.mcf";
    const int pages = 600;  // more records than a handle learns before sharing
    for (unsigned seed : {0u, 5u, 0u}) {
        SCOPED_TRACE(seed);
        ASSERT_EQ(WriteVarying(path, pages, seed), 0);
        for (int p : {pages - 1, 3, pages - 2, 0, pages - 1}) {
            std::vector<unsigned char> got(kBytes);
            ASSERT_EQ(ReadPage(path, p, kW, kH, got.data()), 0) << p;
            EXPECT_EQ(got, Varying(p, seed)) << p;
        }
    }
    // Written anew in place to the same size: records 0 and 1 made one (the
    // first page's stream, padded), the last padded by the 4 bytes saved, so
    // that old record 2 now starts where the index learnt record 2 starts but
    // is page 1. The old times are put back; only the bytes tell.
    std::vector<unsigned char> got(kBytes);
    ASSERT_EQ(ReadPage(path, pages - 1, kW, kH, got.data()), 0);
    // A handle that has walked the old records and keeps its descriptor.
    CBaseFile* kept = nullptr;
    ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &kept), 0);
    for (int p : {pages - 1, 1, 2})
        ASSERT_EQ(ReadGFilePage(kept, p, kW, kH, got.data(), nullptr), 0) << p;
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    std::vector<unsigned char> old = testutil::ReadBytes(path), anew(old.begin(), old.begin() + 288);
    std::vector<size_t> starts;
    for (size_t at = 288; at + 4 <= old.size(); at += 4 + LE32(old, at)) starts.push_back(at);
    ASSERT_EQ(starts.size(), static_cast<size_t>(pages));
    const size_t merged = starts[2] - starts[0] - 4;
    anew.resize(288 + 4 + merged, 0);
    PutLE32(anew, 288, static_cast<uint32_t>(merged));
    std::copy(old.begin() + static_cast<long>(starts[0]) + 4, old.begin() + static_cast<long>(starts[1]),
              anew.begin() + 292);
    anew.insert(anew.end(), old.begin() + static_cast<long>(starts[2]), old.end());
    anew.resize(old.size(), 0);
    PutLE32(anew, starts.back() - 4, LE32(old, starts.back()) + 4);
    testutil::WriteBytes(path, anew);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    for (int p : {2, pages - 2}) {
        ASSERT_EQ(ReadPage(path, p, kW, kH, got.data()), 0) << p;
        EXPECT_EQ(got, Varying(p + 1, 0)) << p;
        ASSERT_EQ(ReadGFilePage(kept, p, kW, kH, got.data(), nullptr), 0) << p;
        EXPECT_EQ(got, Varying(p + 1, 0)) << p;
    }
    CloseGFile(kept);
}

// A handle reads MRF pages through a descriptor and header it keeps: the
// file written anew in place to the same size with another frame size (and
// its modification time put back) is read in its new layout, and a page
// appended meanwhile is read too.
TEST(Mrf, KeptHandleRereadsAHeaderChangedInPlace) {
    TempDir dir;
    std::string path = dir / "rec.mrf";
    ASSERT_EQ(WriteSequence(path, testutil::MakeInfo(8, 4, 8, 1), 32, 6, 6), 0);
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &h), 0);
    std::vector<unsigned char> got(64);
    ASSERT_EQ(ReadGFilePage(h, 1, 8, 4, got.data(), nullptr), 0);
    EXPECT_EQ(std::vector<unsigned char>(got.begin(), got.begin() + 32), testutil::Pattern(32, 1));

    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    std::vector<unsigned char> anew = MrfBytes({{4, 3}, {8, 16}, {12, 4}, {16, 8}});
    for (int p = 0; p < 3; ++p) {
        auto frame = testutil::Pattern(64, 50 + static_cast<unsigned>(p));
        anew.insert(anew.end(), frame.begin(), frame.end());
    }
    ASSERT_EQ(anew.size(), static_cast<size_t>(before.st_size));
    testutil::WriteBytes(path, anew);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(ReadGFilePage(h, 1, 16, 4, got.data(), nullptr), 0);
    EXPECT_EQ(got, testutil::Pattern(64, 51));

    auto more = testutil::Pattern(64, 53);
    anew.insert(anew.end(), more.begin(), more.end());
    testutil::WriteBytes(path, anew);
    ASSERT_EQ(ReadGFilePage(h, 3, 16, 4, got.data(), nullptr), 0);
    EXPECT_EQ(got, more);
    EXPECT_EQ(ReadGFilePage(h, 4, 16, 4, got.data(), nullptr), GFILE_ERR_READ);
    CloseGFile(h);
}

// A header written anew in place within the clock tick of the handle's last
// read leaves the file's times as they were (its modification time put
// back): the handle still reads the new layout. Several rounds, so that some
// fall within one tick.
TEST(Mrf, KeptHandleSeesAChangeWithinOneClockTick) {
    TempDir dir;
    std::string path = dir / "rec.mrf";
    auto layout = [](uint32_t width, unsigned seed) {
        std::vector<unsigned char> b = MrfBytes({{4, 256 / width}, {8, width}, {12, 4}, {16, 8}});
        auto frames = testutil::Pattern(512, seed);
        b.insert(b.end(), frames.begin(), frames.end());
        return b;
    };
    std::vector<unsigned char> got(64);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        testutil::WriteBytes(path, layout(8, 1));
        CBaseFile* h = nullptr;
        ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &h), 0);
        ASSERT_EQ(ReadGFilePage(h, 1, 8, 4, got.data(), nullptr), 0);
        ASSERT_EQ(ReadGFilePage(h, 1, 8, 4, got.data(), nullptr), 0);
        struct stat before;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        const std::vector<unsigned char> anew = layout(16, 2);
        testutil::WriteBytes(path, anew);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        ASSERT_EQ(ReadGFilePage(h, 1, 16, 4, got.data(), nullptr), 0);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), anew.begin() + 288 + 64));
        CloseGFile(h);
    }
}

// Handles keep descriptors up to a bound; the handles beyond it still read,
// each opening the file for the read alone.
TEST(Mrf, KeptDescriptorsAreBounded) {
    TempDir dir;
    std::string path = dir / "rec.mrf";
    ASSERT_EQ(WriteSequence(path, testutil::MakeInfo(8, 4, 8, 1), 32, 2, 2), 0);
    auto openDescriptors = [] {
        int n = 0;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (readdir(d)) ++n;
            closedir(d);
        }
        return n;
    };
    const int before = openDescriptors();
    std::vector<CBaseFile*> handles(600, nullptr);
    std::vector<unsigned char> got(32);
    for (int round = 0; round < 2; ++round)
        for (CBaseFile*& h : handles) {
            if (!h) {
                ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &h), 0);
            }
            ASSERT_EQ(ReadGFilePage(h, 1, 8, 4, got.data(), nullptr), 0);
            ASSERT_EQ(got, testutil::Pattern(32, 1));
        }
    EXPECT_LE(openDescriptors() - before, 256);
    for (CBaseFile* h : handles) CloseGFile(h);
    EXPECT_EQ(openDescriptors(), before);
}

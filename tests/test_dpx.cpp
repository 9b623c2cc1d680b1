// DPX pages: header and packing of what we write, files of the other byte
// order, refused and hostile files, and files exchanged with ffmpeg and
// ImageMagick.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/internal.h"
#include "core/simd.h"
#include "imagetools.h"
#include "testutil.h"

using imagetools::ReadFile;
using testutil::MakeInfo;
using testutil::Pattern;
using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;
using testutil::WritePage;

namespace {

// `count` 16-bit samples below 2^bits.
std::vector<unsigned char> Samples(size_t count, unsigned bits, unsigned seed) {
    auto v = Pattern(2 * count, seed);
    for (size_t i = 0; i < count; ++i) {
        uint16_t s = static_cast<uint16_t>((v[2 * i] | v[2 * i + 1] << 8) & ((1u << bits) - 1));
        memcpy(&v[2 * i], &s, 2);
    }
    return v;
}

uint32_t U32(const std::vector<unsigned char>& f, size_t at) {
    uint32_t v;
    memcpy(&v, &f[at], 4);
    return v;
}

float F32(const std::vector<unsigned char>& f, size_t at) {
    float v;
    memcpy(&v, &f[at], 4);
    return v;
}

bool AllFF(const std::vector<unsigned char>& f, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (f[i] != 0xFF) return false;
    return true;
}

// Rewrites a file of ours in the other byte order: the header fields a
// reader uses, and every stored word of `wordBytes` bytes (1: bytes).
std::vector<unsigned char> OtherByteOrder(std::vector<unsigned char> f, size_t wordBytes) {
    auto swap = [&](size_t at, size_t n) { std::reverse(f.begin() + at, f.begin() + at + n); };
    for (size_t at : {0, 4, 16, 772, 776, 808}) swap(at, 4);
    swap(770, 2);
    if (wordBytes > 1)
        for (size_t at = 2048; at + wordBytes <= f.size(); at += wordBytes) swap(at, wordBytes);
    return f;
}

}  // namespace

TEST(Dpx, HeaderOfAWrittenPage) {
    TempDir dir;
    std::string path = dir / "rgb10.dpx";
    const unsigned w = 3, h = 2;
    std::vector<unsigned char> pixels(w * h * 6, 0);
    const uint16_t first[3] = {1, 2, 3};  // blue, green, red
    memcpy(pixels.data(), first, 6);
    ASSERT_EQ(WritePage(path, MakeInfo(w, h, 30, 2, 59.94f), pixels), 0);
    auto f = ReadBytes(path);
    ASSERT_EQ(f.size(), 2048u + 4 * w * h);
    EXPECT_EQ(memcmp(f.data(), "XPDS", 4), 0);  // this host is little-endian
    EXPECT_EQ(U32(f, 4), 2048u);
    EXPECT_EQ(memcmp(&f[8], "V1.0\0\xFF\xFF\xFF", 8), 0);
    EXPECT_EQ(U32(f, 16), f.size());
    EXPECT_EQ(U32(f, 20), 1u);
    EXPECT_EQ(U32(f, 24), 1664u);
    EXPECT_EQ(U32(f, 28), 384u);
    EXPECT_EQ(U32(f, 32), 0u);
    EXPECT_TRUE(AllFF(f, 36, 160));
    for (size_t text : {160, 260, 460}) EXPECT_EQ(f[text], 0);
    EXPECT_TRUE(AllFF(f, 161, 260));
    EXPECT_TRUE(AllFF(f, 660, 768));
    EXPECT_EQ(f[770] | f[771] << 8, 1);
    EXPECT_EQ(U32(f, 772), w);
    EXPECT_EQ(U32(f, 776), h);
    EXPECT_EQ(U32(f, 792), 1023u);
    EXPECT_EQ(F32(f, 796), 1023.0f);
    EXPECT_EQ(f[800], 50);
    EXPECT_EQ(f[801], 2);
    EXPECT_EQ(f[803], 10);
    EXPECT_EQ(f[804] | f[805] << 8, 1);
    EXPECT_EQ(U32(f, 808), 2048u);
    EXPECT_TRUE(AllFF(f, 820, 1408));
    EXPECT_EQ(F32(f, 1416), 1.0f);
    EXPECT_EQ(F32(f, 1420), 1.0f);
    EXPECT_EQ(U32(f, 1424), w);
    EXPECT_EQ(U32(f, 1628), 1u);
    EXPECT_TRUE(AllFF(f, 1636, 1940));
    EXPECT_EQ(F32(f, 1940), 59.94f);
    EXPECT_TRUE(AllFF(f, 1944, 2048));
    EXPECT_EQ(U32(f, 2048), 0x00C02004u);

    std::vector<unsigned char> back;
    ASSERT_EQ(ReadFile(path, w * 6, h, &back), 0);
    EXPECT_EQ(back, pixels);
}

TEST(Dpx, EveryDepthRoundTrips) {
    TempDir dir;
    struct Case {
        unsigned bits, w, h;
        unsigned format, bytesPerPixel, sampleBits;
        size_t dataBytes;
    } cases[] = {
        {8, 7, 3, 0, 1, 8, 21},   {10, 4, 3, 0, 2, 10, 16}, {10, 5, 1, 0, 2, 10, 4},  {12, 7, 3, 0, 2, 12, 42},
        {24, 7, 3, 2, 3, 8, 63},  {30, 7, 3, 2, 6, 10, 84}, {36, 7, 3, 2, 6, 12, 126},
    };
    for (const Case& c : cases) {
        std::string name = std::to_string(c.bits) + " bits " + std::to_string(c.w) + "x" + std::to_string(c.h);
        std::string path = dir / "p.dpx";
        size_t count = c.w * c.h * c.bytesPerPixel;
        auto pixels = c.sampleBits == 8 ? Pattern(count, c.bits) : Samples(count / 2, c.sampleBits, c.bits);
        ASSERT_EQ(WritePage(path, MakeInfo(c.w, c.h, c.bits, c.format), pixels), 0) << name;
        EXPECT_EQ(testutil::FileSize(path), static_cast<long long>(2048 + c.dataBytes)) << name;

        _GFILE_INFO info;
        memset(&info, 0x5A, sizeof info);
        tagRGBQUAD palette[256] = {};
        ASSERT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &info, palette), 0) << name;
        _GFILE_INFO want{};
        want.size = 48;
        want.width = c.w;
        want.height = c.h;
        want.bitsPerPixel = c.bits;
        want.colorFormat = c.format;
        EXPECT_EQ(memcmp(&info, &want, sizeof info), 0) << name;
        EXPECT_EQ(palette[77].rgbGreen, 77);
        EXPECT_EQ(palette[77].rgbReserved, 1);

        std::vector<unsigned char> back;
        ASSERT_EQ(ReadFile(path, static_cast<int>(c.w * c.bytesPerPixel), c.h, &back), 0) << name;
        if (c.bits == 10) {
            // Three samples to a word: a tail of one or two samples is dropped.
            size_t kept = 6 * (c.w * c.h / 3);
            EXPECT_EQ(memcmp(back.data(), pixels.data(), kept), 0) << name;
        } else {
            EXPECT_EQ(back, pixels) << name;
        }
    }
}

// A legacy 10-bit page read into fewer rows than the image has: the
// samples fill the caller's rows and stop at their end, even inside a word.
TEST(Dpx, TenBitPagesStopAtTheCallersRows) {
    TempDir dir;
    const struct {
        unsigned bits, format, w, h;
        int rowBytes, rows;
    } cases[] = {{30, 2, 5, 4, 30, 2}, {30, 2, 5, 4, 31, 1}, {10, 0, 7, 3, 14, 1}, {10, 0, 7, 3, 9, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.rowBytes << " x " << c.rows);
        const std::string path = dir / "short.dpx";
        const size_t samples = c.w * c.h * (c.format == 2 ? 3 : 1);
        const auto pixels = Samples(samples, 10, c.w);
        ASSERT_EQ(WritePage(path, MakeInfo(c.w, c.h, c.bits, c.format), pixels), 0);
        const size_t room = static_cast<size_t>(c.rowBytes * c.rows);
        std::vector<unsigned char> back(room + 64, 0xA5);
        CBaseFile* f = nullptr;
        ASSERT_EQ(OpenGFile(path.c_str(), &f), 0);
        EXPECT_EQ(ReadGFilePage(f, 0, c.rowBytes, c.rows, back.data(), nullptr), 0);
        CloseGFile(f);
        EXPECT_EQ(0, memcmp(back.data(), pixels.data(), room));
        EXPECT_TRUE(std::all_of(back.begin() + static_cast<long>(room), back.end(), [](unsigned char b) { return b == 0xA5; }));
    }
}

TEST(Dpx, DepthsWithoutStoredFormLeaveOnlyTheHeader) {
    TempDir dir;
    std::string path = dir / "x.dpx";
    EXPECT_EQ(WritePage(path, MakeInfo(4, 4, 16, 0), Pattern(32)), -4);
    EXPECT_EQ(testutil::FileSize(path), 2048);
    EXPECT_EQ(WritePage(dir / "z.dpx", MakeInfo(0, 4, 8, 0), Pattern(32)), -4);
    EXPECT_EQ(WritePage(dir / "no/such/z.dpx", MakeInfo(4, 4, 8, 0), Pattern(32)), -4);
}

TEST(Dpx, FilesOfTheOtherByteOrder) {
    TempDir dir;
    struct Case {
        unsigned bits, format, bytesPerPixel, sampleBits;
        size_t wordBytes;  // of the stored data
    } cases[] = {{8, 0, 1, 8, 1}, {24, 2, 3, 8, 1}, {10, 0, 2, 10, 4}, {30, 2, 6, 10, 4}, {12, 0, 2, 12, 2},
                 {36, 2, 6, 12, 2}};
    const unsigned w = 6, h = 3;
    for (const Case& c : cases) {
        std::string path = dir / "be.dpx";
        size_t count = w * h * c.bytesPerPixel;
        auto pixels = c.sampleBits == 8 ? Pattern(count, c.bits) : Samples(count / 2, c.sampleBits, c.bits);
        ASSERT_EQ(WritePage(path, MakeInfo(w, h, c.bits, c.format), pixels), 0);
        auto swapped = OtherByteOrder(ReadBytes(path), c.wordBytes);
        EXPECT_EQ(memcmp(swapped.data(), "SDPX", 4), 0);
        WriteBytes(path, swapped);
        _GFILE_INFO info{};
        ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0) << c.bits;
        EXPECT_EQ(info.width, w);
        EXPECT_EQ(info.bitsPerPixel, c.bits);
        std::vector<unsigned char> back;
        ASSERT_EQ(ReadFile(path, static_cast<int>(w * c.bytesPerPixel), h, &back), 0) << c.bits;
        EXPECT_EQ(back, pixels) << c.bits;
    }
}

TEST(Dpx, RefusedAndHostileFiles) {
    TempDir dir;
    std::string good = dir / "good.dpx";
    ASSERT_EQ(WritePage(good, MakeInfo(8, 4, 8, 0), Pattern(32, 1)), 0);
    const auto base = ReadBytes(good);
    auto with = [&](size_t at, std::vector<unsigned char> bytes) {
        auto f = base;
        std::copy(bytes.begin(), bytes.end(), f.begin() + at);
        return f;
    };
    struct Case {
        const char* name;
        std::vector<unsigned char> file;
        int header, page;
    } cases[] = {
        {"empty", {}, -3, -3},
        {"not DPX", std::vector<unsigned char>(3000, 'x'), -1, -1},
        {"cut in the generic block", std::vector<unsigned char>(base.begin(), base.begin() + 500), -3, -3},
        {"cut in the image block", std::vector<unsigned char>(base.begin(), base.begin() + 900), -3, -3},
        {"cut in the pixels", std::vector<unsigned char>(base.begin(), base.end() - 5), 0, -3},
        {"no pixels", std::vector<unsigned char>(base.begin(), base.begin() + 2048), 0, -3},
        {"two elements", with(770, {2, 0}), -1, -1},
        {"encoded", with(806, {1, 0}), -1, -1},
        {"descriptor 100", with(800, {100}), -1, -1},
        {"bit size 16", with(803, {16}), 0, -1},
        {"bit size 1", with(803, {1}), 0, -1},
        {"huge width", with(772, {0xFF, 0xFF, 0xFF, 0x7F}), 0, -3},
        {"data offset past the end", with(4, {0, 0, 0, 0x70}), 0, -3},
        {"10-bit, more than the file holds", with(772, {0xFF, 0xFF, 0, 0}), 0, -3},
        {"10-bit, huge", with(772, {0xFF, 0xFF, 0xFF, 0x7F}), 0, -3},
    };
    cases[13].file[803] = cases[14].file[803] = 10;
    for (const Case& c : cases) {
        std::string path = dir / "h.dpx";
        WriteBytes(path, c.file);
        _GFILE_INFO info{};
        tagRGBQUAD palette[256];
        memset(palette, 0x3C, sizeof palette);
        EXPECT_EQ(ReadGFileHeader(path.c_str(), &info), c.header) << c.name;
        EXPECT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &info, palette), c.header) << c.name;
        if (c.header != 0) {
            EXPECT_EQ(palette[9].rgbRed, 0x3C) << c.name;
        }
        std::vector<unsigned char> out;
        EXPECT_EQ(ReadFile(path, 8, 4, &out), c.page) << c.name;
    }
    // A request smaller than the frame takes its first bytes only.
    std::vector<unsigned char> out;
    ASSERT_EQ(ReadFile(good, 8, 2, &out), 0);
    ASSERT_EQ(out.size(), 16u);
    EXPECT_EQ(memcmp(out.data(), Pattern(32, 1).data(), 16), 0);
    EXPECT_EQ(ReadFile(dir / "absent.dpx", 8, 4, &out), -3);
}

TEST(Dpx, ByteSwappers) {
    EXPECT_EQ(schge(0x1234, 0), 0x1234);
    EXPECT_EQ(schge(0x1234, 1), 0x3412);
    EXPECT_EQ(lchge(0x12345678u, 0), 0x12345678u);
    EXPECT_EQ(lchge(0x12345678u, 7), 0x78563412u);
}

// ---------------------------------------------------------------------------
// Exchange with other programs
// ---------------------------------------------------------------------------

namespace {

std::vector<unsigned char> FfmpegDecode(const std::string& image, const std::string& pixelFormat,
                                        const TempDir& dir) {
    std::string out = dir / "ffmpeg.raw";
    std::string cmd = "ffmpeg -v error -y -i '" + image + "' -f rawvideo -pix_fmt " + pixelFormat + " '" + out + "'";
    EXPECT_EQ(testutil::Run(cmd), 0) << cmd;
    return ReadBytes(out);
}

uint16_t Word(const std::vector<unsigned char>& v, size_t i) { return static_cast<uint16_t>(v[2 * i] | v[2 * i + 1] << 8); }

}  // namespace

TEST(DpxInterop, WhatWeWriteOthersReadAlike) {
    if (!testutil::HaveTool("ffmpeg") || !testutil::HaveTool("convert")) GTEST_SKIP() << "tools missing";
    TempDir dir;
    const unsigned w = 12, h = 5;
    std::string path = dir / "out.dpx";

    auto grey = Pattern(w * h, 1);
    ASSERT_EQ(WritePage(path, MakeInfo(w, h, 8, 0), grey), 0);
    EXPECT_EQ(FfmpegDecode(path, "gray", dir), grey);
    EXPECT_EQ(imagetools::MagickDecode(path, "gray", 8, dir), grey);

    // 24 bits are stored in the caller's blue, green, red order, which a
    // reader of the format takes for red, green, blue.
    auto bgr = Pattern(w * h * 3, 2);
    ASSERT_EQ(WritePage(path, MakeInfo(w, h, 24, 2), bgr), 0);
    EXPECT_EQ(FfmpegDecode(path, "rgb24", dir), bgr);
    // The files say "linear": keep ImageMagick from converting that to sRGB.
    const std::string asStored = "-set colorspace sRGB";
    EXPECT_EQ(imagetools::MagickDecode(path, "rgb", 8, dir, asStored), bgr);

    auto grey10 = Samples(w * h, 10, 3);
    ASSERT_EQ(WritePage(path, MakeInfo(w, h, 10, 0), grey10), 0);
    EXPECT_EQ(FfmpegDecode(path, "gray10le", dir), grey10);
    auto magick = imagetools::MagickDecode(path, "gray", 16, dir, asStored);
    ASSERT_EQ(magick.size(), grey10.size());
    // ImageMagick takes the first luminance sample of a word from its high
    // bits, ffmpeg (and this library) from its low bits.
    for (size_t i = 0; i < w * h; ++i) {
        size_t sameWord = i - i % 3 + (2 - i % 3);
        ASSERT_NEAR(Word(magick, i), std::round(Word(grey10, sameWord) * 65535.0 / 1023.0), 1) << i;
    }

    auto bgr10 = Samples(w * h * 3, 10, 4);
    ASSERT_EQ(WritePage(path, MakeInfo(w, h, 30, 2), bgr10), 0);
    auto planes = FfmpegDecode(path, "gbrp10le", dir);  // green, blue, red planes
    ASSERT_EQ(planes.size(), bgr10.size());
    magick = imagetools::MagickDecode(path, "rgb", 16, dir, asStored);
    ASSERT_EQ(magick.size(), bgr10.size());
    for (size_t i = 0; i < w * h; ++i) {
        uint16_t b = Word(bgr10, 3 * i), g = Word(bgr10, 3 * i + 1), r = Word(bgr10, 3 * i + 2);
        ASSERT_EQ(Word(planes, i), g) << i;
        ASSERT_EQ(Word(planes, w * h + i), b) << i;
        ASSERT_EQ(Word(planes, 2 * w * h + i), r) << i;
        ASSERT_NEAR(Word(magick, 3 * i), std::round(r * 65535.0 / 1023.0), 1) << i;
        ASSERT_NEAR(Word(magick, 3 * i + 2), std::round(b * 65535.0 / 1023.0), 1) << i;
    }
}

TEST(DpxInterop, BigEndianTenBitRgbFromFfmpeg) {
    if (!testutil::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
    TempDir dir;
    std::string path = dir / "ff.dpx";
    ASSERT_EQ(testutil::Run("ffmpeg -v error -y -f lavfi -i testsrc=size=40x24 -frames 1 -pix_fmt gbrp10be '" + path +
                            "'"),
              0);
    auto file = ReadBytes(path);
    ASSERT_EQ(memcmp(file.data(), "SDPX", 4), 0);
    _GFILE_INFO info{};
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    EXPECT_EQ(info.width, 40u);
    EXPECT_EQ(info.height, 24u);
    EXPECT_EQ(info.colorFormat, 2u);
    EXPECT_EQ(info.bitsPerPixel, 30u);
    std::vector<unsigned char> out;
    ASSERT_EQ(ReadFile(path, 40 * 6, 24, &out), 0);
    auto planes = FfmpegDecode(path, "gbrp10le", dir);
    const size_t n = 40 * 24;
    ASSERT_EQ(planes.size(), 6 * n);
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(Word(out, 3 * i), Word(planes, n + i)) << i;          // blue
        ASSERT_EQ(Word(out, 3 * i + 1), Word(planes, i)) << i;          // green
        ASSERT_EQ(Word(out, 3 * i + 2), Word(planes, 2 * n + i)) << i;  // red
    }
}

// --- the standard convention ---

namespace {

struct StandardScope {
    StandardScope() { SetGFileConvention(GFILE_CONVENTION_STANDARD); }
    ~StandardScope() { SetGFileConvention(GFILE_CONVENTION_LEGACY); }
};

}  // namespace

// Colour is red, green, blue on disk; the file is big-endian with rows on
// 32-bit boundaries; every depth of 8 to 16 bits reads back exactly.
TEST(DpxStandard, LayoutOnDiskAndRoundTrips) {
    StandardScope standard;
    TempDir dir;
    const unsigned w = 5, h = 3;
    std::string path = dir / "c.dpx";
    std::vector<unsigned char> bgr = Pattern(w * h * 3, 4);
    ASSERT_EQ(WritePage(path, MakeInfo(w, h, 24, 2), bgr), 0);
    std::vector<unsigned char> file = ReadBytes(path);
    ASSERT_EQ(file.size(), 2048u + 16 * h);  // 15 bytes a row, padded to 16
    EXPECT_EQ(kadrix::GetBE32(&file[0]), 0x53445058u);
    EXPECT_EQ(kadrix::GetBE32(&file[4]), 2048u);
    EXPECT_EQ(file[2048], bgr[2]);  // red first
    EXPECT_EQ(file[2050], bgr[0]);
    EXPECT_EQ(file[2048 + 16], bgr[15 + 2]);  // the second row after its padding
    std::vector<unsigned char> back;
    ASSERT_EQ(ReadFile(path, w * 3, h, &back), 0);
    EXPECT_EQ(back, bgr);

    for (unsigned bpp : {8u, 10u, 12u, 16u, 30u, 36u, 48u}) {
        SCOPED_TRACE(bpp);
        const bool colour = bpp > 23;
        const unsigned bits = colour ? bpp / 3 : bpp, samples = w * h * (colour ? 3 : 1);
        std::vector<unsigned char> px = bits == 8 ? Pattern(samples, bpp) : Samples(samples, bits, bpp);
        std::string p = dir / ("d" + std::to_string(bpp) + ".dpx");
        ASSERT_EQ(WritePage(p, MakeInfo(w, h, bpp, colour ? 2 : 0), px), 0);
        _GFILE_INFO info{};
        ASSERT_EQ(ReadGFileHeader(p.c_str(), &info), 0);
        EXPECT_EQ(info.bitsPerPixel, bpp);
        ASSERT_EQ(ReadFile(p, static_cast<int>(px.size() / h), h, &back), 0);
        EXPECT_EQ(back, px);
    }
    // The legacy convention refuses 16-bit pages and reads its own layout.
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
    EXPECT_EQ(WritePage(dir / "l.dpx", MakeInfo(w, h, 48, 2), Samples(w * h * 3, 16, 1)), -4);
    ASSERT_EQ(WritePage(dir / "l.dpx", MakeInfo(w, h, 24, 2), bgr), 0);
    EXPECT_EQ(ReadBytes(dir / "l.dpx")[2048], bgr[0]);
}

// The record travels in the user-data area and reads back in both
// conventions; unsupported headers are refused by name.
TEST(DpxStandard, RecordInUserDataAndNamedRefusals) {
    TempDir dir;
    std::string path = dir / "r.dpx";
    BORDER_DATA record;
    SetDefaultBorder(&record, 0);
    record.exposure = 999;
    std::vector<unsigned char> px = Pattern(8 * 2, 1);  // rows of 8: no padding, the same in both layouts
    {
        StandardScope standard;
        ASSERT_EQ(WritePage(path, MakeInfo(8, 2, 8, 0, 0.0f, 1), px, nullptr, reinterpret_cast<unsigned char*>(&record)),
                  0);
    }
    std::vector<unsigned char> file = ReadBytes(path);
    EXPECT_EQ(kadrix::GetBE32(&file[32]), 1056u);         // user data length
    EXPECT_EQ(kadrix::GetBE32(&file[4]), 2048u + 1056u);  // the image after it
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&file[2048])), "BORDER_DATA");
    for (int convention : {GFILE_CONVENTION_LEGACY, GFILE_CONVENTION_STANDARD}) {
        SetGFileConvention(convention);
        BORDER_DATA back;
        memset(&back, 0, sizeof back);
        EXPECT_EQ(ReadGFileExtraData(path.c_str(), 0, reinterpret_cast<unsigned char*>(&back)), 0);
        EXPECT_EQ(+back.exposure, 999u);
        memset(&back, 0, sizeof back);
        std::vector<unsigned char> pixels;
        ASSERT_EQ(ReadFile(path, 8, 2, &pixels, reinterpret_cast<unsigned char*>(&back)), 0);
        EXPECT_EQ(pixels, px);
        EXPECT_EQ(+back.exposure, 999u);
    }
    SetGFileConvention(GFILE_CONVENTION_LEGACY);

    // A descriptor of RGBA (51): -1 in the legacy convention, named in the standard one.
    file[800] = 51;
    WriteBytes(path, file);
    _GFILE_INFO info{};
    EXPECT_EQ(ReadGFileHeader(path.c_str(), &info), -1);
    StandardScope standard;
    EXPECT_EQ(ReadGFileHeader(path.c_str(), &info), -2);
    char what[160];
    ASSERT_EQ(GetGFileRefusal(what, sizeof what), 0);
    EXPECT_NE(std::string(what).find("descriptor"), std::string::npos) << what;
}

namespace {

// Everything the DPX conversions give for every depth and a range of odd
// and even widths: the files written in the standard convention, their
// pages read into rows of the image's width and one byte longer (rows
// that start anywhere), and the legacy files (host byte order) read in the
// standard convention.
std::vector<unsigned char> ConversionsOfEveryDepth(const TempDir& dir) {
    std::vector<unsigned char> all;
    const unsigned h = 3;
    for (unsigned bpp : {8u, 10u, 12u, 16u, 24u, 30u, 36u, 48u})
        for (unsigned w : {1u, 2u, 3u, 4u, 5u, 7u, 16u, 17u, 31u, 64u, 67u, 133u, 257u}) {
            const bool colour = bpp > 23;
            const unsigned bits = colour ? bpp / 3 : bpp, samples = w * h * (colour ? 3 : 1);
            const std::vector<unsigned char> px = bits == 8 ? Pattern(samples, w) : Samples(samples, bits, w);
            const size_t row = px.size() / h;
            for (int convention : {GFILE_CONVENTION_STANDARD, GFILE_CONVENTION_LEGACY}) {
                SetGFileConvention(convention);
                std::string p = dir / "forms.dpx";
                if (WritePage(p, MakeInfo(w, h, bpp, colour ? 2 : 0), px) != 0) continue;  // no legacy form
                SetGFileConvention(GFILE_CONVENTION_STANDARD);
                std::vector<unsigned char> file = ReadBytes(p);
                all.insert(all.end(), file.begin(), file.end());
                for (size_t rowBytes : {row, row + 1}) {
                    std::vector<unsigned char> back;
                    if (ReadFile(p, static_cast<int>(rowBytes), h, &back) != 0) continue;  // a refused layout
                    if (convention == GFILE_CONVENTION_STANDARD) {
                        for (unsigned y = 0; y < h; ++y)
                            EXPECT_EQ(0, memcmp(&back[y * rowBytes], &px[y * row], row)) << bpp << " bits, " << w;
                    }
                    all.insert(all.end(), back.begin(), back.end());
                }
            }
        }
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
    return all;
}

}  // namespace

// The whole road of every depth gives the same files and pages with every
// form of the kernels (test_kernels compares the kernels one by one).
TEST(DpxStandard, VectorAndPlainFormsAgree) {
    namespace simd = kadrix::simd;
    TempDir dir;
    const simd::Form best = simd::Use(simd::kPlain);
    const std::vector<unsigned char> plain = ConversionsOfEveryDepth(dir);
    for (int form = simd::kAvx2; form <= best; ++form) {
        SCOPED_TRACE(form);
        simd::Use(static_cast<simd::Form>(form));
        const std::vector<unsigned char> ours = ConversionsOfEveryDepth(dir);
        ASSERT_EQ(ours.size(), plain.size());
        EXPECT_TRUE(ours == plain);
    }
    simd::Use(best);
    if (best == simd::kPlain) GTEST_SKIP() << "only the plain forms run here";
}

TEST(DpxStandard, PackedTenAndTwelveBitSamplesAreOneStreamOfBits) {
    // Packing 0: the samples end to end from the least significant bit of
    // each 32-bit word up (OpenImageIO's 12-bit form). A page written filled
    // has its data replaced by the packed words of the same samples.
    TempDir dir;
    struct Case {
        unsigned width, bits, colorFormat;
        std::vector<uint16_t> samples;  // in file order (red, green, blue)
    } cases[] = {{2, 36, 2, {4095, 1, 2048, 77, 3000, 0}}, {3, 10, 0, {1023, 5, 512}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        StandardScope standard;
        const unsigned depth = c.colorFormat == 2 ? c.bits / 3 : c.bits;
        std::string path = dir / "packed.dpx";
        ASSERT_EQ(WritePage(path, MakeInfo(c.width, 1, c.bits, c.colorFormat), std::vector<unsigned char>(c.samples.size() * 2)), 0);
        std::vector<unsigned char> file = ReadBytes(path);
        const uint32_t offset = kadrix::GetBE32(&file[4]);
        std::vector<uint32_t> words((c.samples.size() * depth + 31) / 32, 0);
        for (size_t i = 0; i < c.samples.size(); ++i)
            for (unsigned b = 0; b < depth; ++b)
                if (c.samples[i] >> b & 1) words[(i * depth + b) / 32] |= 1u << ((i * depth + b) % 32);
        ASSERT_EQ(file.size(), offset + 4 * words.size());  // the filled row is as long
        for (size_t k = 0; k < words.size(); ++k) kadrix::PutBE32(&file[offset + 4 * k], words[k]);
        kadrix::PutBE16(&file[804], 0);
        WriteBytes(path, file);
        std::vector<unsigned char> pixels;
        ASSERT_EQ(ReadFile(path, static_cast<int>(c.samples.size() * 2), 1, &pixels), 0);
        for (size_t i = 0; i < c.samples.size(); ++i) {
            const size_t at = c.colorFormat == 2 ? i - i % 3 + (2 - i % 3) : i;  // blue, green, red
            EXPECT_EQ(pixels[2 * at] | pixels[2 * at + 1] << 8, c.samples[i]) << i;
        }
    }
}


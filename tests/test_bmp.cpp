// BMP pages: layout of what we write, palettes, RLE8, hostile files, and
// files exchanged with ImageMagick and the Python imaging library.
#include <cstring>

#include "core/internal.h"
#include "imagetools.h"
#include "testutil.h"

using imagetools::MagickDecode;
using imagetools::PaletteToRgb;
using imagetools::PilDecode;
using imagetools::Python;
using imagetools::ReadFile;
using testutil::MakeInfo;
using testutil::Pattern;
using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;
using testutil::WritePage;

namespace {

// The top-down rows of `pixels` (rowLength bytes each) as a bottom-up
// stored area padded to `stride`.
std::vector<unsigned char> BottomUp(const std::vector<unsigned char>& pixels, size_t rowLength, size_t rows,
                                    size_t stride) {
    std::vector<unsigned char> area(stride * rows, 0);
    for (size_t y = 0; y < rows; ++y)
        memcpy(&area[(rows - 1 - y) * stride], &pixels[y * rowLength], rowLength);
    return area;
}

}  // namespace

TEST(Bmp, ColourPageWithPaddedRowsIsStoredBottomUp) {
    TempDir dir;
    std::string path = dir / "c.bmp";
    const unsigned w = 5, h = 3;
    auto pixels = Pattern(w * 3 * h, 1);
    ASSERT_EQ(WritePage(path, MakeInfo(w, h, 24, 2), pixels), 0);

    auto file = ReadBytes(path);
    ASSERT_EQ(file.size(), 54u + 16 * h);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    EXPECT_EQ(kadrix::GetLE32(&file[2]), 54u + 16 * h);
    EXPECT_EQ(kadrix::GetLE32(&file[10]), 54u);
    EXPECT_EQ(kadrix::GetLE32(&file[14]), 40u);
    EXPECT_EQ(kadrix::GetLE32(&file[18]), w);
    EXPECT_EQ(kadrix::GetLE32(&file[22]), h);
    EXPECT_EQ(kadrix::GetLE16(&file[26]), 1u);
    EXPECT_EQ(kadrix::GetLE16(&file[28]), 24u);
    EXPECT_EQ(kadrix::GetLE32(&file[30]), 0u);
    EXPECT_EQ(kadrix::GetLE32(&file[34]), 16 * h);
    EXPECT_EQ(kadrix::GetLE32(&file[46]), 0u);
    EXPECT_EQ(std::vector<unsigned char>(file.begin() + 54, file.end()), BottomUp(pixels, 15, h, 16));

    _GFILE_INFO info{};
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    testutil::ExpectInfo(info, MakeInfo(w, h, 24, 2));

    std::vector<unsigned char> back;
    ASSERT_EQ(ReadFile(path, 15, h, &back), 0);
    EXPECT_EQ(back, pixels);
    // Fewer bytes and rows than stored: the top-left part of the image.
    ASSERT_EQ(ReadFile(path, 6, 2, &back), 0);
    EXPECT_EQ(back, std::vector<unsigned char>({pixels[0], pixels[1], pixels[2], pixels[3], pixels[4], pixels[5],
                                                pixels[15], pixels[16], pixels[17], pixels[18], pixels[19],
                                                pixels[20]}));
}

TEST(Bmp, GreyPageCarriesRampPaletteAndCallerPaletteIsKept) {
    TempDir dir;
    std::string path = dir / "g.bmp";
    const unsigned w = 6, h = 4;
    auto pixels = Pattern(w * h, 2);
    ASSERT_EQ(WritePage(path, MakeInfo(w, h, 8, 1), pixels), 0);
    auto file = ReadBytes(path);
    ASSERT_EQ(file.size(), 1078u + 8 * h);
    EXPECT_EQ(kadrix::GetLE32(&file[10]), 1078u);
    EXPECT_EQ(kadrix::GetLE32(&file[46]), 256u);
    for (int i = 0; i < 256; ++i) {
        const unsigned char want[4] = {static_cast<unsigned char>(i), static_cast<unsigned char>(i),
                                       static_cast<unsigned char>(i), 1};
        ASSERT_EQ(memcmp(&file[54 + 4 * i], want, 4), 0) << i;
    }
    EXPECT_EQ(std::vector<unsigned char>(file.begin() + 1078, file.end()), BottomUp(pixels, w, h, 8));

    tagRGBQUAD palette[256];
    for (int i = 0; i < 256; ++i)
        palette[i] = tagRGBQUAD{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i / 2), 0};
    ASSERT_EQ(WritePage(path, MakeInfo(w, h, 8, 1), pixels, palette), 0);
    tagRGBQUAD back[256];
    memset(back, 0x77, sizeof back);
    _GFILE_INFO info{};
    ASSERT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &info, back), 0);
    EXPECT_EQ(info.colorFormat, 1u);
    EXPECT_EQ(info.bitsPerPixel, 8u);
    EXPECT_EQ(memcmp(back, palette, sizeof back), 0);
    std::vector<unsigned char> read;
    ASSERT_EQ(ReadFile(path, w, h, &read), 0);
    EXPECT_EQ(read, pixels);
}

TEST(Bmp, OnlyEightAndTwentyFourBitPagesAreWritten) {
    TempDir dir;
    auto pixels = Pattern(4 * 4 * 6);
    for (unsigned bits : {1u, 4u, 10u, 16u, 30u, 32u, 48u}) {
        std::string path = dir / ("x" + std::to_string(bits) + ".bmp");
        EXPECT_EQ(WritePage(path, MakeInfo(4, 4, bits, bits > 16 ? 2 : 1), pixels), -4) << bits;
        EXPECT_FALSE(testutil::Exists(path)) << bits;
    }
    EXPECT_EQ(WritePage(dir / "z.bmp", MakeInfo(0, 4, 8, 1), pixels), -4);
    EXPECT_EQ(WritePage(dir / "missing/dir/z.bmp", MakeInfo(4, 4, 8, 1), pixels), -4);
}

TEST(Bmp, BorderRecordTravelsAppended) {
    TempDir dir;
    std::string path = dir / "r.bmp";
    auto pixels = Pattern(8 * 2, 3);
    std::vector<unsigned char> record(1024, 0);
    memcpy(record.data(), "QIB_BD1", 8);
    record[500] = 42;
    ASSERT_EQ(WritePage(path, MakeInfo(8, 2, 8, 1, 0, 1), pixels, nullptr, record.data()), 0);
    std::vector<unsigned char> extra(1024, 0xEE), back;
    ASSERT_EQ(ReadFile(path, 8, 2, &back, extra.data()), 0);
    EXPECT_EQ(back, pixels);
    EXPECT_EQ(extra, record);

    // Without hasBorderData nothing is appended; the record reads as zeros.
    ASSERT_EQ(WritePage(path, MakeInfo(8, 2, 8, 1, 0, 0), pixels, nullptr, record.data()), 0);
    EXPECT_EQ(testutil::FileSize(path), 1078 + 16);
    ASSERT_EQ(ReadFile(path, 8, 2, &back, extra.data()), 0);
    EXPECT_EQ(extra, std::vector<unsigned char>(1024, 0));
}

namespace {

// A bitmap assembled by hand: Windows (40-byte header) or OS/2 core header.
std::vector<unsigned char> HandBmp(bool os2, int32_t width, int32_t height, unsigned bits, uint32_t compression,
                                   const std::vector<unsigned char>& palette,
                                   const std::vector<unsigned char>& data) {
    uint32_t headerSize = os2 ? 12 : 40;
    std::vector<unsigned char> f(14 + headerSize);
    f[0] = 'B';
    f[1] = 'M';
    uint32_t offset = 14 + headerSize + static_cast<uint32_t>(palette.size());
    kadrix::PutLE32(&f[2], offset + static_cast<uint32_t>(data.size()));
    kadrix::PutLE32(&f[10], offset);
    kadrix::PutLE32(&f[14], headerSize);
    if (os2) {
        kadrix::PutLE16(&f[18], static_cast<uint16_t>(width));
        kadrix::PutLE16(&f[20], static_cast<uint16_t>(height));
        kadrix::PutLE16(&f[22], 1);
        kadrix::PutLE16(&f[24], static_cast<uint16_t>(bits));
    } else {
        kadrix::PutLE32(&f[18], static_cast<uint32_t>(width));
        kadrix::PutLE32(&f[22], static_cast<uint32_t>(height));
        kadrix::PutLE16(&f[26], 1);
        kadrix::PutLE16(&f[28], static_cast<uint16_t>(bits));
        kadrix::PutLE32(&f[30], compression);
        kadrix::PutLE32(&f[46], static_cast<uint32_t>(palette.size() / 4));
    }
    f.insert(f.end(), palette.begin(), palette.end());
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

}  // namespace

TEST(Bmp, Os2PaletteEntriesAreConvertedFromTriples) {
    TempDir dir;
    std::string path = dir / "os2.bmp";
    std::vector<unsigned char> triples;
    for (int i = 0; i < 256; ++i) triples.insert(triples.end(), {uint8_t(i), uint8_t(i ^ 0x55), uint8_t(255 - i)});
    auto data = Pattern(4 * 2, 4);
    WriteBytes(path, HandBmp(true, 4, 2, 8, 0, triples, data));
    _GFILE_INFO info{};
    tagRGBQUAD palette[256];
    ASSERT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &info, palette), 0);
    EXPECT_EQ(info.width, 4u);
    EXPECT_EQ(info.height, 2u);
    EXPECT_EQ(info.colorFormat, 1u);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(palette[i].rgbBlue, i);
        EXPECT_EQ(palette[i].rgbGreen, i ^ 0x55);
        EXPECT_EQ(palette[i].rgbRed, 255 - i);
        EXPECT_EQ(palette[i].rgbReserved, 1);
    }
    std::vector<unsigned char> back;
    ASSERT_EQ(ReadFile(path, 4, 2, &back), 0);
    EXPECT_EQ(back, std::vector<unsigned char>({data[4], data[5], data[6], data[7], data[0], data[1], data[2], data[3]}));

    // 24-bit OS/2: colour, and no palette is read.
    WriteBytes(path, HandBmp(true, 2, 1, 24, 0, {}, {1, 2, 3, 4, 5, 6, 0, 0}));
    memset(palette, 0x33, sizeof palette);
    ASSERT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &info, palette), 0);
    EXPECT_EQ(info.colorFormat, 2u);
    EXPECT_EQ(palette[0].rgbBlue, 0x33);
}

TEST(Bmp, TopDownFileAndCappedColoursUsed) {
    TempDir dir;
    std::string path = dir / "td.bmp";
    auto data = Pattern(4 * 3, 5);
    // 300 stored entries: the first 256 are the palette.
    std::vector<unsigned char> palette(4 * 300);
    for (size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<unsigned char>(i * 7);
    auto file = HandBmp(false, 4, -3, 8, 0, palette, data);
    WriteBytes(path, file);
    _GFILE_INFO info{};
    tagRGBQUAD back[257];
    memset(back, 0x11, sizeof back);
    ASSERT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &info, back), 0);
    EXPECT_EQ(info.height, 3u);
    EXPECT_EQ(memcmp(back, palette.data(), 1024), 0);
    EXPECT_EQ(back[256].rgbBlue, 0x11);
    std::vector<unsigned char> read;
    ASSERT_EQ(ReadFile(path, 4, 3, &read), 0);
    EXPECT_EQ(read, data);

    // A count of colours whose palette would run into the pixels marks a
    // damaged header: the page is refused.
    kadrix::PutLE32(&file[46], 100000);
    WriteBytes(path, file);
    ASSERT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &info, back), 0);
    EXPECT_EQ(ReadFile(path, 4, 3, &read), -3);
}

TEST(Bmp, PaletteReadersReportTheBytesTheyConsumed) {
    unsigned char bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    tagRGBQUAD palette[4];
    memset(palette, 0xEE, sizeof palette);
    FILE* f = fmemopen(bytes, sizeof bytes, "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadOS2ColorTable(f, palette, 3), 9u);
    EXPECT_EQ(palette[2].rgbBlue, 7);
    EXPECT_EQ(palette[2].rgbRed, 9);
    EXPECT_EQ(palette[2].rgbReserved, 1);
    EXPECT_EQ(palette[3].rgbBlue, 0xEE);
    rewind(f);
    EXPECT_EQ(ReadWinColorTable(f, palette, 3), 12u);
    EXPECT_EQ(palette[2].rgbBlue, 9);
    EXPECT_EQ(palette[2].rgbReserved, 12);
    // A stream that ends early: what was there, and its byte count.
    rewind(f);
    memset(palette, 0xEE, sizeof palette);
    EXPECT_EQ(ReadOS2ColorTable(f, palette, 4), 12u);
    fclose(f);
}

TEST(Bmp, Rle8PagesAreDecodedTopDown) {
    TempDir dir;
    std::string path = dir / "rle.bmp";
    // 4 x 3: bottom row a run of four 7s; middle row an absolute run 1, 2, 3
    // (odd, so padded) and one 9; top row a delta of two columns, whose
    // skipped pixels stay 0, and a run of two 5s.
    std::vector<unsigned char> rle = {4, 7, 0, 0, 0, 3, 1, 2, 3, 0, 1, 9, 0, 0, 0, 2, 2, 0, 2, 5, 0, 1};
    std::vector<unsigned char> palette(1024, 0);
    WriteBytes(path, HandBmp(false, 4, 3, 8, 1, palette, rle));
    _GFILE_INFO info{};
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    EXPECT_EQ(info.compression, 1u);
    std::vector<unsigned char> read;
    ASSERT_EQ(ReadFile(path, 4, 3, &read), 0);
    EXPECT_EQ(read, std::vector<unsigned char>({0, 0, 5, 5, 1, 2, 3, 9, 7, 7, 7, 7}));
}

TEST(Bmp, Rle8DecoderStopsAtFaults) {
    struct Case {
        const char* name;
        std::vector<unsigned char> stream;
        int result;
    } cases[] = {
        {"complete", {2, 1, 0, 0, 2, 2, 0, 1}, 1},
        {"run past the right edge", {3, 1, 0, 1}, 0},
        {"absolute run past the right edge", {0, 3, 1, 2, 3, 0, 0, 1}, 0},
        {"rows beyond the height", {0, 0, 0, 0, 1, 1, 0, 1}, 0},
        {"delta out of the image", {0, 2, 0, 5, 1, 1, 0, 1}, 0},
        {"no end-of-bitmap code", {2, 1, 0, 0}, 0},
        {"truncated absolute run", {0, 3, 1}, 0},
        {"truncated pair", {2}, 0},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> stream = c.stream;
        FILE* f = fmemopen(stream.data(), stream.size(), "rb");
        ASSERT_NE(f, nullptr);
        std::vector<unsigned char> dst(2 * 2 + 16, 0xA5);
        EXPECT_EQ(ReadRLE8Data(f, dst.data(), 2, 2), c.result) << c.name;
        EXPECT_TRUE(testutil::GuardIntact(dst, 4)) << c.name;
        fclose(f);
    }
    unsigned char dst[4] = {};
    FILE* f = fmemopen(const_cast<char*>("\x02\x01\x00\x01"), 4, "rb");
    EXPECT_EQ(ReadRLE8Data(f, dst, 2, -1), 0);
    fclose(f);
}

TEST(Bmp, Rle4CodesAsDocumented) {
    TempDir dir;
    // 6 x 4, rows in stream order (bottom first): a run of five alternating
    // nibbles; an absolute run of three; a delta of (2, 1) and a run of one;
    // an absolute run of five (odd byte count, padded). Pixels no code
    // reaches are index 0; an early end of bitmap leaves the rest at 0.
    const std::vector<unsigned char> full = {5, 0x12, 0, 0, 0, 3, 0x34, 0x50, 0, 2, 2, 1, 1, 0x70, 0, 0,
                                             0, 5, 0x89, 0xAB, 0xC0, 0x00, 0, 1};
    const std::vector<unsigned char> early = {5, 0x12, 0, 0, 0, 3, 0x34, 0x50, 0, 1};
    struct Case {
        const char* name;
        std::vector<unsigned char> codes, rows;  // rows top-down, 3 bytes each
    } cases[] = {
        {"every code", full, {0x89, 0xAB, 0xC0, 0x00, 0x00, 0x07, 0x34, 0x50, 0x00, 0x12, 0x12, 0x10}},
        {"early end of bitmap", early, {0, 0, 0, 0, 0, 0, 0x34, 0x50, 0x00, 0x12, 0x12, 0x10}},
    };
    std::vector<unsigned char> palette(64, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / "rle4.bmp";
        WriteBytes(path, HandBmp(false, 6, 4, 4, 2, palette, c.codes));
        std::vector<unsigned char> read;
        ASSERT_EQ(ReadFile(path, 3, 4, &read), 0);
        EXPECT_EQ(read, c.rows);
    }
}

namespace {

// A bitmap with a 124-byte (version 5) header: masks red, green, blue, alpha.
std::vector<unsigned char> V5Bmp(int32_t width, int32_t height, unsigned bits, uint32_t compression,
                                 const uint32_t masks[4], const std::vector<unsigned char>& data) {
    std::vector<unsigned char> f(14 + 124, 0);
    f[0] = 'B';
    f[1] = 'M';
    kadrix::PutLE32(&f[2], static_cast<uint32_t>(f.size() + data.size()));
    kadrix::PutLE32(&f[10], static_cast<uint32_t>(f.size()));
    kadrix::PutLE32(&f[14], 124);
    kadrix::PutLE32(&f[18], static_cast<uint32_t>(width));
    kadrix::PutLE32(&f[22], static_cast<uint32_t>(height));
    kadrix::PutLE16(&f[26], 1);
    kadrix::PutLE16(&f[28], static_cast<uint16_t>(bits));
    kadrix::PutLE32(&f[30], compression);
    for (int i = 0; i < 4; ++i) kadrix::PutLE32(&f[54 + 4 * i], masks[i]);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

}  // namespace

TEST(Bmp, BitFieldsAndAlphaMasksScaleToTheFullRange) {
    TempDir dir;
    // Each n-bit field v arrives as v x 255 / (2^n - 1), rounded: the
    // largest value is 255, and floor and shift would be a level or more off.
    struct Case {
        const char* name;
        unsigned bits;
        uint32_t compression;
        uint32_t masks[4];
        std::vector<uint32_t> words;       // two pixels, one row
        std::vector<unsigned char> rgba;  // as delivered: red, green, blue, alpha
    } cases[] = {
        {"2-3-1", 16, 3, {0x30, 0x0E, 0x01, 0}, {0x15, 0x36}, {85, 73, 255, 255, 255, 109, 0, 255}},
        {"5-6-5", 16, 3, {0xF800, 0x07E0, 0x001F, 0}, {0x083E, 0xFFFF}, {8, 4, 247, 255, 255, 255, 255, 255}},
        {"4-4-4-4", 16, 3, {0x0F00, 0x00F0, 0x000F, 0xF000}, {0x1F08, 0xF000}, {255, 0, 136, 17, 0, 0, 0, 255}},
        {"10-10-10-2", 32, 3, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}, {0x7FF80402, 0xC0000000},
         {255, 128, 0, 85, 0, 0, 0, 255}},
        {"11-11-10", 32, 3, {0xFFE00000, 0x001FFC00, 0x000003FF, 0}, {0x80000000u | (1u << 10) | 1, 0},
         {128, 0, 0, 255, 0, 0, 0, 255}},
        {"1-bit alpha field", 32, 3, {0xFF0000, 0xFF00, 0xFF, 0x80000000}, {0x80FF8040, 0x00102030},
         {255, 128, 64, 255, 16, 32, 48, 0}},
        {"1-bit alpha mask without bit fields", 32, 0, {0, 0, 0, 0x80000000}, {0x80FF8040, 0x00102030},
         {255, 128, 64, 255, 16, 32, 48, 0}},
    };
    for (int convention : {GFILE_CONVENTION_LEGACY, GFILE_CONVENTION_STANDARD}) {
        SetGFileConvention(convention);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", convention " << convention);
            std::vector<unsigned char> data;
            for (uint32_t w : c.words)
                for (unsigned b = 0; b < c.bits / 8; ++b) data.push_back(static_cast<unsigned char>(w >> (8 * b)));
            std::string path = dir / "fields.bmp";
            WriteBytes(path, V5Bmp(2, 1, c.bits, c.compression, c.masks, data));
            const bool alpha = c.masks[3] != 0;
            _GFILE_INFO info{};
            ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
            EXPECT_EQ(info.colorFormat, alpha ? 4u : 2u);
            std::vector<unsigned char> read;
            ASSERT_EQ(ReadFile(path, alpha ? 8 : 6, 1, &read), 0);
            // Blue, green, red, then the alpha plane.
            std::vector<unsigned char> want;
            for (int x = 0; x < 2; ++x) want.insert(want.end(), {c.rgba[4 * x + 2], c.rgba[4 * x + 1], c.rgba[4 * x]});
            if (alpha) want.insert(want.end(), {c.rgba[3], c.rgba[7]});
            EXPECT_EQ(read, want);
        }
    }
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
}

TEST(Bmp, HostileFilesGiveErrorsAndStayInsideTheRequest) {
    TempDir dir;
    std::string good = dir / "good.bmp";
    auto pixels = Pattern(16 * 8 * 3, 6);
    ASSERT_EQ(WritePage(good, MakeInfo(16, 8, 24, 2), pixels), 0);
    const auto base = ReadBytes(good);

    auto with = [&](size_t at, uint32_t value) {
        auto f = base;
        kadrix::PutLE32(&f[at], value);
        return f;
    };
    struct Case {
        const char* name;
        std::vector<unsigned char> file;
        int header;  // ReadGFileHeader
        int page;    // ReadGFile
    } cases[] = {
        {"empty", {}, -3, -3},
        {"not a bitmap", std::vector<unsigned char>(100, 'x'), -1, -3},
        {"file header only", std::vector<unsigned char>(base.begin(), base.begin() + 14), -3, -3},
        {"cut in the info header", std::vector<unsigned char>(base.begin(), base.begin() + 30), -3, -3},
        {"cut in the pixels", std::vector<unsigned char>(base.begin(), base.end() - 100), 0, -3},
        {"header size 20", with(14, 20), -1, -3},
        {"huge width", with(18, 0x7FFFFFFF), 0, -3},
        {"huge height", with(22, 0x40000000), 0, -3},
        {"negative width", with(18, 0xFFFFFFF0), 0, -3},
        {"data offset past the end", with(10, 0xFFFFFF00), 0, -3},
        {"4 bits per pixel", with(28, 4), 0, -3},
        {"RLE8 at 24 bits", with(30, 1), 0, -3},
        {"RLE8 garbage", [&] {
             auto f = with(28, 8);
             kadrix::PutLE32(&f[30], 1);
             return f;
         }(), 0, -3},
    };
    for (const Case& c : cases) {
        std::string path = dir / "h.bmp";
        WriteBytes(path, c.file);
        _GFILE_INFO info{};
        tagRGBQUAD palette[256];
        EXPECT_EQ(ReadGFileHeader(path.c_str(), &info), c.header) << c.name;
        EXPECT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &info, palette), c.header) << c.name;
        std::vector<unsigned char> out;
        EXPECT_EQ(ReadFile(path, 48, 8, &out), c.page) << c.name;
    }
    std::vector<unsigned char> out;
    EXPECT_EQ(ReadFile(dir / "absent.bmp", 48, 8, &out), -3);
    _GFILE_INFO info{};
    EXPECT_EQ(ReadGFileHeader((dir / "absent.bmp").c_str(), &info), -3);
}

// ---------------------------------------------------------------------------
// Exchange with other programs
// ---------------------------------------------------------------------------

TEST(BmpInterop, WhatWeWriteOthersReadAlike) {
    if (!imagetools::HaveTools()) GTEST_SKIP() << "imaging tools missing";
    TempDir dir;
    const unsigned w = 13, h = 7;  // odd width: padded rows

    std::string colour = dir / "colour.bmp";
    auto bgr = Pattern(w * h * 3, 7);
    ASSERT_EQ(WritePage(colour, MakeInfo(w, h, 24, 2), bgr), 0);
    EXPECT_EQ(PilDecode(colour, "RGB", dir), imagetools::SwapRedBlue(bgr));
    EXPECT_EQ(MagickDecode(colour, "rgb", 8, dir), imagetools::SwapRedBlue(bgr));

    std::string grey = dir / "grey.bmp";
    auto indices = Pattern(w * h, 8);
    ASSERT_EQ(WritePage(grey, MakeInfo(w, h, 8, 1), indices), 0);
    tagRGBQUAD ramp[256];
    for (int i = 0; i < 256; ++i) ramp[i] = tagRGBQUAD{uint8_t(i), uint8_t(i), uint8_t(i), 1};
    EXPECT_EQ(PilDecode(grey, "raw", dir), indices);
    EXPECT_EQ(MagickDecode(grey, "rgb", 8, dir), PaletteToRgb(indices, ramp));

    std::string pal = dir / "palette.bmp";
    tagRGBQUAD palette[256];
    for (int i = 0; i < 256; ++i) palette[i] = tagRGBQUAD{uint8_t(i * 3), uint8_t(255 - i), uint8_t(i * 5 + 1), 0};
    ASSERT_EQ(WritePage(pal, MakeInfo(w, h, 8, 1), indices, palette), 0);
    EXPECT_EQ(PilDecode(pal, "raw", dir), indices);
    EXPECT_EQ(PilDecode(pal, "RGB", dir), PaletteToRgb(indices, palette));
    EXPECT_EQ(MagickDecode(pal, "rgb", 8, dir), PaletteToRgb(indices, palette));
}

TEST(BmpInterop, WhatOthersWriteWeReadAlike) {
    if (!imagetools::HaveTools()) GTEST_SKIP() << "imaging tools missing";
    TempDir dir;
    const std::string src = dir / "src.png";
    const std::string greySrc = dir / "grey.png";
    // 11 x 6 so rows need padding; a few flat areas so RLE8 finds runs.
    ASSERT_EQ(testutil::Run("convert -size 11x6 plasma:fractal -seed 3 -fill red -draw 'rectangle 0,0 6,1' '" + src +
                            "' 2>/dev/null"),
              0);
    ASSERT_EQ(testutil::Run("convert '" + src + "' -colorspace gray -fill white -draw 'rectangle 2,2 9,3' '" +
                            greySrc + "' 2>/dev/null"),
              0);

    struct Case {
        const char* name;
        std::string command;  // writes $OUT
        bool colour;
        unsigned headerSize;
        unsigned compression;
    } cases[] = {
        {"magick 24-bit, 124-byte header", "convert '" + src + "' -compress none BMP:$OUT", true, 124, 0},
        {"magick 24-bit, 40-byte header", "convert '" + src + "' -compress none BMP3:$OUT", true, 40, 0},
        {"magick 24-bit, OS/2 core header", "convert '" + src + "' BMP2:$OUT", true, 12, 0},
        {"magick palette, 108-byte header",
         "convert '" + greySrc + "' -intent Undefined -type Palette -compress none BMP:$OUT", false, 108, 0},
        {"magick colour palette, 108-byte header",
         "convert '" + src + "' -intent Undefined -type Palette -compress none BMP:$OUT", false, 108, 0},
        {"magick palette, 124-byte header",
         "convert '" + src + "' -type Palette -compress none -define bmp:format=bmp5 BMP:$OUT", false, 124, 0},
        {"magick palette, OS/2 core header", "convert '" + greySrc + "' -type Palette BMP2:$OUT", false, 12, 0},
        {"magick palette, RLE8", "convert '" + greySrc + "' -type Palette -compress RLE BMP3:$OUT", false, 40, 1},
        {"magick colour palette, RLE8", "convert '" + src + "' -type Palette -compress RLE BMP3:$OUT", false, 40, 1},
        {"PIL 24-bit", Python() + " -c \"from PIL import Image; Image.open('" + src + "').convert('RGB').save('$OUT')\"",
         true, 40, 0},
        {"PIL grey", Python() + " -c \"from PIL import Image; Image.open('" + greySrc + "').convert('L').save('$OUT')\"",
         false, 40, 0},
        {"PIL palette",
         Python() + " -c \"from PIL import Image; Image.open('" + src + "').convert('P').save('$OUT')\"", false, 40, 0},
    };
    for (const Case& c : cases) {
        std::string path = dir / "in.bmp";
        std::string cmd = c.command;
        cmd.replace(cmd.find("$OUT"), 4, path);
        ASSERT_EQ(testutil::Run(cmd + " 2>/dev/null"), 0) << c.name;
        auto file = ReadBytes(path);
        ASSERT_GE(file.size(), 30u);
        EXPECT_EQ(kadrix::GetLE32(&file[14]), c.headerSize) << c.name;

        _GFILE_INFO info{};
        tagRGBQUAD palette[256];
        ASSERT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &info, palette), 0) << c.name;
        EXPECT_EQ(info.width, 11u) << c.name;
        EXPECT_EQ(info.height, 6u) << c.name;
        EXPECT_EQ(info.bitsPerPixel, c.colour ? 24u : 8u) << c.name;
        EXPECT_EQ(info.compression, c.compression) << c.name;
        int rowBytes = c.colour ? 33 : 11;
        std::vector<unsigned char> pixels;
        ASSERT_EQ(ReadFile(path, rowBytes, 6, &pixels), 0) << c.name;
        auto rgb = c.colour ? imagetools::SwapRedBlue(pixels) : PaletteToRgb(pixels, palette);
        EXPECT_EQ(rgb, PilDecode(path, "RGB", dir)) << c.name;
        EXPECT_EQ(rgb, MagickDecode(path, "rgb", 8, dir)) << c.name;
        if (!c.colour) {
            EXPECT_EQ(pixels, PilDecode(path, "raw", dir)) << c.name;
        }
    }
}

TEST(Bmp, RecordBeforeThePixelsInTheStandardConventionAppendedInTheLegacyOne) {
    TempDir dir;
    for (unsigned bpp : {8u, 24u})
        for (int convention : {GFILE_CONVENTION_LEGACY, GFILE_CONVENTION_STANDARD}) {
            const std::vector<unsigned char> px = testutil::Pattern(37 * 5 * bpp / 8, 4);
            SCOPED_TRACE(testing::Message() << bpp << "-bit, convention " << convention);
            SetGFileConvention(convention);
            const std::string path = dir / "r.bmp";
            BORDER_DATA bd;
            SetDefaultBorder(&bd, 0);
            bd.exposure = 4321;
            _GFILE_INFO info = testutil::MakeInfo(37, 5, bpp, bpp == 8 ? 1 : 2, 0.0f, 1);
            ASSERT_EQ(testutil::WritePage(path, info, px, nullptr, reinterpret_cast<unsigned char*>(&bd)), 0);
            const std::vector<unsigned char> b = testutil::ReadBytes(path);
            const uint32_t fileSize = b[2] | b[3] << 8 | b[4] << 16 | static_cast<uint32_t>(b[5]) << 24;
            const uint32_t offset = b[10] | b[11] << 8 | b[12] << 16 | static_cast<uint32_t>(b[13]) << 24;
            const uint32_t before = 54 + (bpp == 8 ? 1024 : 0);
            if (convention == GFILE_CONVENTION_STANDARD) {
                // Other readers find a file as long as its header says.
                EXPECT_EQ(fileSize, b.size());
                EXPECT_EQ(offset, before + 1024);
                if (testutil::HaveTool("identify")) {
                    std::string out;
                    EXPECT_EQ(testutil::Run("identify -regard-warnings '" + path + "' 2>&1", &out), 0) << out;
                }
            } else {
                EXPECT_EQ(fileSize + 1024, b.size());
                EXPECT_EQ(offset, before);
            }
            // Both forms read in both conventions, pixels and record.
            for (int reading : {GFILE_CONVENTION_LEGACY, GFILE_CONVENTION_STANDARD}) {
                SetGFileConvention(reading);
                std::vector<unsigned char> back(px.size());
                BORDER_DATA got{};
                ASSERT_EQ(ReadGFile(path.c_str(), 0, static_cast<int>(37 * bpp / 8), 5, back.data(),
                                    reinterpret_cast<unsigned char*>(&got)),
                          0);
                EXPECT_TRUE(std::equal(back.begin(), back.end(), px.begin()));
                const uint32_t exposure = got.exposure;  // the record is packed: no reference to a field
                EXPECT_EQ(exposure, 4321u);
            }
        }
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
}

TEST(Alpha, OneDescriptorRuleForPngTiffAndBmp) {
    TempDir dir;
    // 3 x 2 pixels of 8-bit colour and alpha: a blue, green, red plane, then
    // the alpha plane, as pages with alpha are read and written.
    const unsigned w = 3, h = 2;
    std::vector<unsigned char> planes = Pattern(w * h * 4, 7);
    std::vector<unsigned char> bmpWords;
    for (unsigned i = 0; i < w * h; ++i)
        bmpWords.insert(bmpWords.end(), {planes[3 * i], planes[3 * i + 1], planes[3 * i + 2], planes[3 * w * h + i]});
    const uint32_t masks[4] = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    std::vector<unsigned char> bottomUp;  // the BMP's rows, bottom row first
    for (unsigned y = h; y-- > 0;) bottomUp.insert(bottomUp.end(), bmpWords.begin() + 4 * w * y, bmpWords.begin() + 4 * w * (y + 1));
    WriteBytes(dir / "rgba.bmp", V5Bmp(w, h, 32, 3, masks, bottomUp));
    SetGFileConvention(GFILE_CONVENTION_STANDARD);
    for (const char* ext : {"png", "tif"}) {
        ASSERT_EQ(WritePage(dir / (std::string("rgba.") + ext), MakeInfo(w, h, 24, 4), planes), 0) << ext;
        ASSERT_EQ(WritePage(dir / (std::string("ga.") + ext), MakeInfo(w, h, 8, 3), Pattern(w * h * 2, 3)), 0) << ext;
    }
    struct Case {
        const char* file;
        unsigned colorFormat, standardBits, legacyBits, planes;  // samples a pixel with alpha
    } cases[] = {{"rgba.png", 4, 24, 24, 4}, {"rgba.tif", 4, 24, 32, 4}, {"rgba.bmp", 4, 24, 32, 4},
                 {"ga.png", 3, 8, 8, 2},     {"ga.tif", 3, 8, 8, 2}};
    for (int convention : {GFILE_CONVENTION_STANDARD, GFILE_CONVENTION_LEGACY}) {
        SetGFileConvention(convention);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.file << ", convention " << convention);
            const std::string path = dir / c.file;
            _GFILE_INFO info{};
            ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
            EXPECT_EQ(info.colorFormat, c.colorFormat);
            EXPECT_EQ(info.bitsPerPixel, convention == GFILE_CONVENTION_STANDARD ? c.standardBits : c.legacyBits);
            // Rows of every sample: the colour (or grey) plane, then alpha.
            std::vector<unsigned char> read;
            ASSERT_EQ(ReadFile(path, static_cast<int>(w * c.planes), h, &read), 0);
            EXPECT_EQ(read, c.planes == 4 ? planes : Pattern(w * h * 2, 3));
            if (c.planes == 2) continue;
            // Rows of the colour samples alone: colour over black.
            ASSERT_EQ(ReadFile(path, static_cast<int>(w * 3), h, &read), 0);
            for (unsigned i = 0; i < w * h * 3; ++i)
                EXPECT_EQ(read[i], planes[i] * planes[3 * w * h + i / 3] / 255) << i;
        }
    }
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
}

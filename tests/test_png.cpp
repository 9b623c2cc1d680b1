// PNG pages: stored forms, the placement of every colour type on reading,
// hostile files, and files exchanged with ImageMagick, the Python imaging
// library and pngcheck.
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

#include "core/internal.h"
#include "imagetools.h"
#include "testutil.h"

using imagetools::MagickDecode;
using imagetools::PilDecode;
using imagetools::Swap16;
using imagetools::SwapRedBlue;
using imagetools::ReadFile;
using testutil::MakeInfo;
using testutil::Pattern;
using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;
using testutil::WritePage;

namespace {

// A non-zero exit is recorded as a non-fatal failure together with the tool's output, so the
// caller's own EXPECT_TRUE only adds the case name. The 2>&1 puts error text into the same string.
bool PngcheckPasses(const std::string& path) {
    std::string out;
    int rc = testutil::Run("pngcheck '" + path + "' 2>&1", &out);
    EXPECT_EQ(rc, 0) << out;
    return rc == 0;
}

// Runs a Python snippet that writes a PNG to sys.argv[1].
void PilWrite(const std::string& snippet, const std::string& path) {
    // The snippet lands inside a double-quoted shell argument, so its Python strings must use
    // single quotes. A failed ASSERT leaves only this helper; the calling test runs on with
    // whatever the path held before.
    std::string cmd = imagetools::Python() + " -c \"import sys; from PIL import Image; " + snippet + "\" '" + path + "'";
    ASSERT_EQ(testutil::Run(cmd), 0) << cmd;
}

// Bitwise CRC-32 as PNG chunks use it: start from all ones, reflected polynomial, complement at
// the end. The term 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the
// polynomial is applied without a branch.
uint32_t Crc32(const unsigned char* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// Overwrites IHDR fields of a PNG and mends the chunk's CRC.
std::vector<unsigned char> WithIhdr(std::vector<unsigned char> f, uint32_t width, uint32_t height, int interlace) {
    // Offsets follow from the 8-byte signature, then length (8), type (12), width (16), height
    // (20) and interlace method (28). The CRC at 29 covers type and data, 4 + 13 = 17 bytes from
    // offset 12. Without mending it the reader would stop at the checksum and never look at the
    // altered fields. The file comes in by value, so the caller's copy keeps its bytes.
    kadrix::PutBE32(&f[16], width);
    kadrix::PutBE32(&f[20], height);
    f[28] = static_cast<unsigned char>(interlace);
    kadrix::PutBE32(&f[29], Crc32(&f[12], 17));
    return f;
}

// Clears the bits past the last pixel of each packed row: encoders leave
// what they like there.
std::vector<unsigned char> ClearPadding(std::vector<unsigned char> rows, size_t width, size_t height, int bits) {
    // Only the last byte of a row can hold padding. For 13 pixels of 1 bit a row is 2 bytes with 5
    // bits used in the second, so the mask is 0xFF << 3 = 0xF8. With used == 0 the shift would be
    // 8 and wipe real pixels, hence the early return. The second loop condition keeps a buffer
    // with fewer rows from being overrun.
    size_t rowBytes = (width * bits + 7) / 8, used = width * bits % 8;
    if (used == 0) return rows;
    for (size_t y = 0; y < height && (y + 1) * rowBytes <= rows.size(); ++y)
        rows[(y + 1) * rowBytes - 1] &= static_cast<unsigned char>(0xFF << (8 - used));
    return rows;
}

// Packs 8-bit indices into rows of `bits`-bit samples, most significant first.
std::vector<unsigned char> Pack(const std::vector<unsigned char>& indices, size_t width, size_t height, int bits) {
    size_t rowBytes = (width * bits + 7) / 8;
    std::vector<unsigned char> out(rowBytes * height, 0);
    for (size_t y = 0; y < height; ++y)
        for (size_t x = 0; x < width; ++x) {
            // At 2 bits, pixel 5 starts at bit 10, which is byte 1, bit 2 from the top, so its
            // index is shifted left by 8 - 2 - 2 = 4. This holds for 1, 2, 4 and 8 bits, where no
            // sample straddles two bytes. Each index must be below 1 << bits or it would spill
            // into its neighbour.
            size_t bit = x * bits;
            out[y * rowBytes + bit / 8] |= static_cast<unsigned char>(indices[y * width + x] << (8 - bits - bit % 8));
        }
    return out;
}

}  // namespace

// Each form is checked at three levels: the raw IHDR bytes of the file, the descriptor the header
// reader gives, and the pixels the page reader returns.
TEST(Png, PagesRoundTripInTheirStoredForm) {
    TempDir dir;
    // The first pair is what is written, the second what the header reader must report. They
    // differ for format 1 at 12 bits, which comes back as format 0. depth and colourType are the
    // IHDR values, and bytesPerPixel is the size in memory: 30 and 48 bits both take three 2-byte
    // samples, 6 bytes.
    struct Case {
        unsigned colorFormat, bits;
        unsigned readFormat, readBits;
        int depth, colourType;
        unsigned bytesPerPixel;
    } cases[] = {
        {0, 8, 0, 8, 8, 0, 1},    {1, 8, 1, 8, 8, 3, 1},     {2, 24, 2, 24, 8, 2, 3},  {0, 12, 0, 12, 16, 0, 2},
        {0, 16, 0, 16, 16, 0, 2}, {1, 12, 0, 12, 16, 0, 2},  {2, 30, 2, 30, 16, 2, 6}, {2, 48, 2, 48, 16, 2, 6},
    };
    const unsigned w = 9, h = 5;
    for (const Case& c : cases) {
        std::string name = std::to_string(c.colorFormat) + "/" + std::to_string(c.bits);
        std::string path = dir / ("p" + std::to_string(c.colorFormat) + "_" + std::to_string(c.bits) + ".png");
        auto pixels = Pattern(w * h * c.bytesPerPixel, c.bits);
        testing::internal::CaptureStderr();
        ASSERT_EQ(WritePage(path, MakeInfo(w, h, c.bits, c.colorFormat), pixels), 0) << name;
        std::string messages = testing::internal::GetCapturedStderr();
        // libpng leaves out the grey sBIT of a palette image, with a warning.
        if (c.colourType != 3) {
            EXPECT_EQ(messages, "") << name;
        }

        auto file = ReadBytes(path);
        // 33 bytes are the signature (8) and a whole IHDR chunk (4 + 4 + 13 + 4), so the fixed
        // indices below stay inside the file.
        ASSERT_GT(file.size(), 33u);
        EXPECT_EQ(file[24], c.depth) << name;
        EXPECT_EQ(file[25], c.colourType) << name;
        EXPECT_EQ(file[28], 0) << name;  // not interlaced
        if (testutil::HaveTool("pngcheck")) {
            EXPECT_TRUE(PngcheckPasses(path)) << name;
        }

        _GFILE_INFO info{};
        info.cameraSerial = 77;  // fields the file does not describe stay as they were
        ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0) << name;
        _GFILE_INFO want = MakeInfo(w, h, c.readBits, c.readFormat);
        // The descriptor passed to the writer and the one read back differ here: a PNG page is
        // reported with compression 1.
        want.compression = 1;
        want.cameraSerial = 77;
        {
            SCOPED_TRACE(name);
            testutil::ExpectInfo(info, want);
        }

        std::vector<unsigned char> back;
        testing::internal::CaptureStderr();
        // The size handed to ReadFile is bytes per row, not pixels, followed by the number of
        // rows.
        ASSERT_EQ(ReadFile(path, static_cast<int>(w * c.bytesPerPixel), h, &back), 0) << name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
        EXPECT_EQ(back, pixels) << name;
    }
}

TEST(Png, PaletteAndBorderRecord) {
    TempDir dir;
    std::string path = dir / "pal.png";
    auto indices = Pattern(6 * 4, 3);
    std::vector<unsigned char> record(1024, 0);
    // Eight bytes take in the seven characters and the closing zero. The mark at byte 1000 lies
    // near the far end, so a record cut short on its way through the file would show.
    memcpy(record.data(), "QIB_BD1", 8);
    record[1000] = 9;
    testing::internal::CaptureStderr();
    // No palette is passed with this format 1 page, so the file must come back with a grey ramp,
    // entry i holding i in all three colours and 1 in rgbReserved.
    ASSERT_EQ(WritePage(path, MakeInfo(6, 4, 8, 1, 0, 1), indices, nullptr, record.data()), 0);
    // The captured text is dropped; this test makes no statement about stderr.
    testing::internal::GetCapturedStderr();
    tagRGBQUAD palette[256];
    memset(palette, 0, sizeof palette);
    _GFILE_INFO info{};
    ASSERT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &info, palette), 0);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(palette[i].rgbRed, i);
        ASSERT_EQ(palette[i].rgbGreen, i);
        ASSERT_EQ(palette[i].rgbBlue, i);
        ASSERT_EQ(palette[i].rgbReserved, 1);
    }
    // The 0xEE fill makes a reader that leaves the record buffer alone fail the comparison below.
    std::vector<unsigned char> back, extra(1024, 0xEE);
    ASSERT_EQ(ReadFile(path, 6, 4, &back, extra.data()), 0);
    EXPECT_EQ(back, indices);
    EXPECT_EQ(extra, record);

    // An RGB file has no palette: the grey ramp stands in.
    ASSERT_EQ(WritePage(path, MakeInfo(2, 2, 24, 2), Pattern(12)), 0);
    // The palette is cleared so that the ramp found afterwards must come from this read and not
    // from the one above. The path is the same, but the page has been written anew.
    memset(palette, 0, sizeof palette);
    ASSERT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &info, palette), 0);
    EXPECT_EQ(info.colorFormat, 2u);
    EXPECT_EQ(palette[200].rgbGreen, 200);
    // Rows are 2 pixels of 3 bytes. This page was written without a record, and extra still holds
    // the first page's, so it passes only if the read sets all 1024 bytes to zero.
    ASSERT_EQ(ReadFile(path, 6, 2, &back, extra.data()), 0);
    EXPECT_EQ(extra, std::vector<unsigned char>(1024, 0));
}

TEST(Png, RefusedPages) {
    TempDir dir;
    // Six bytes a pixel is the largest pixel used in this test file, so the buffer covers the 4 by
    // 4 pages below.
    auto pixels = Pattern(4 * 4 * 6);
    // These formats are refused for writing although 3 and 4 can be read from files of other
    // programs. The refusal must come without leaving a file behind.
    for (unsigned format : {3u, 4u, 7u}) {
        std::string path = dir / "x.png";
        EXPECT_EQ(WritePage(path, MakeInfo(4, 4, 8, format), pixels), -4) << format;
        EXPECT_FALSE(testutil::Exists(path));
    }
    EXPECT_EQ(WritePage(dir / "z.png", MakeInfo(0, 4, 8, 0), pixels), -4);
    // A path that cannot be created gives the same code as a page that is not accepted.
    EXPECT_EQ(WritePage(dir / "no/such/dir/z.png", MakeInfo(4, 4, 8, 0), pixels), -4);
}

TEST(Png, ShortRowsAndRowCountsStayInsideTheRequest) {
    TempDir dir;
    struct Case {
        unsigned colorFormat, bits, bytesPerPixel;
    } cases[] = {{0, 8, 1}, {2, 24, 3}, {0, 12, 2}, {2, 48, 6}};
    for (const Case& c : cases) {
        std::string path = dir / "s.png";
        const int w = 7, h = 4;
        auto pixels = Pattern(w * h * c.bytesPerPixel, 5);
        ASSERT_EQ(WritePage(path, MakeInfo(w, h, c.bits, c.colorFormat), pixels), 0);
        // Bytes in a full row, for example 7 * 3 = 21 for the 24-bit case.
        int full = w * static_cast<int>(c.bytesPerPixel);
        std::vector<unsigned char> out;
        // One pixel short per row: the first w - 1 pixels of each row.
        ASSERT_EQ(ReadFile(path, full - static_cast<int>(c.bytesPerPixel), h, &out), 0);
        // The output is packed at the requested row length, not at the image's own: in the 24-bit
        // case row y starts at y * 18 in out but at y * 21 in pixels. A reader that stepped by the
        // full row would match in row 0 only.
        for (int y = 0; y < h; ++y)
            EXPECT_EQ(memcmp(&out[y * (full - c.bytesPerPixel)], &pixels[y * full], full - c.bytesPerPixel), 0);
        // Asking for two of the four rows must give the top two.
        ASSERT_EQ(ReadFile(path, full, 2, &out), 0);
        EXPECT_EQ(memcmp(out.data(), pixels.data(), 2 * full), 0);
        // More rows than the image has: the image, the rest untouched.
        ASSERT_EQ(ReadFile(path, full, h + 3, &out), 0);
        EXPECT_EQ(memcmp(out.data(), pixels.data(), h * full), 0);
        // The first byte after the image's last row must still hold the 0xA5 it had before the
        // read.
        EXPECT_EQ(out[h * full], 0xA5);
    }
}

TEST(Png, HostileFilesGiveReadErrors) {
    TempDir dir;
    std::string good = dir / "good.png";
    ASSERT_EQ(WritePage(good, MakeInfo(16, 8, 24, 2), Pattern(16 * 8 * 3, 9)), 0);
    const auto base = ReadBytes(good);
    // This finds the position of the chunk's type, not of its length: the compressed data begins
    // at idat + 4. The search starts at 8 to pass the signature.
    size_t idat = 0;
    for (size_t i = 8; i + 4 < base.size(); ++i)
        if (memcmp(&base[i], "IDAT", 4) == 0) {
            idat = i;
            break;
        }
    ASSERT_GT(idat, 0u);
    auto badCrc = base;
    // Byte 30 lies within the stored CRC (29 to 32), so the IHDR fields stay right and the
    // checksum alone is at fault.
    badCrc[30] ^= 1;
    auto badData = base;
    // This flips the seventh byte of the compressed data. IHDR is untouched, so the header still
    // reads and only the page fails.
    badData[idat + 10] ^= 0xFF;

    // header is the result expected from both header readers, page the one from ReadFile. They
    // part where IHDR is sound but the pixels are not: the cut or corrupt IDAT and the huge sizes
    // give 0 and then -3. The interlaced case claims 60000 * 60000 * 3 bytes, some 10.8 billion,
    // and is the one case that is refused before libpng has anything to say.
    struct Case {
        const char* name;
        std::vector<unsigned char> file;
        int header, page;
        bool libpngReports = true;  // else the size check refuses first
    } cases[] = {
        {"empty", {}, -3, -3},
        {"not a PNG", std::vector<unsigned char>(200, 'x'), -3, -3},
        {"signature only", std::vector<unsigned char>(base.begin(), base.begin() + 8), -3, -3},
        {"cut in IHDR", std::vector<unsigned char>(base.begin(), base.begin() + 20), -3, -3},
        {"cut in IDAT", std::vector<unsigned char>(base.begin(), base.begin() + idat + 20), 0, -3},
        {"IHDR CRC wrong", badCrc, -3, -3},
        {"corrupt image data", badData, 0, -3},
        {"zero width", WithIhdr(base, 0, 8, 0), -3, -3},
        {"huge, little data", WithIhdr(base, 1000000, 1000000, 0), 0, -3},
        {"huge interlaced", WithIhdr(base, 60000, 60000, 1), 0, -3, false},
    };
    for (const Case& c : cases) {
        std::string path = dir / "h.png";
        WriteBytes(path, c.file);
        _GFILE_INFO info{};
        tagRGBQUAD palette[256];
        // The capture spans all three reads, so a message printed by any of them is caught.
        testing::internal::CaptureStderr();
        EXPECT_EQ(ReadGFileHeader(path.c_str(), &info), c.header) << c.name;
        EXPECT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &info, palette), c.header) << c.name;
        std::vector<unsigned char> out;
        EXPECT_EQ(ReadFile(path, 48, 8, &out), c.page) << c.name;
        std::string messages = testing::internal::GetCapturedStderr();
        // libpng's message is the refusal's words; nothing is printed.
        EXPECT_EQ(messages, "") << c.name;
        // This has to follow the page read directly. Every case ends with a refused page, so there
        // is always a reason to fetch, and why starts empty so that old text cannot pass for it.
        char why[512] = "";
        EXPECT_EQ(GetGFileRefusal(why, sizeof why), 0) << c.name;
        if (c.libpngReports) {
            EXPECT_NE(std::string(why).find("(libpng: "), std::string::npos) << c.name << ": " << why;
        }
    }
    std::vector<unsigned char> out;
    // A file that does not exist gives the same code as one that cannot be decoded.
    EXPECT_EQ(ReadFile(dir / "absent.png", 48, 8, &out), -3);
}

// ---------------------------------------------------------------------------
// Exchange with other programs
// ---------------------------------------------------------------------------

TEST(PngInterop, WhatWeWriteOthersReadAlike) {
    if (!imagetools::HaveTools()) GTEST_SKIP() << "imaging tools missing";
    TempDir dir;
    const unsigned w = 11, h = 6;

    std::string grey = dir / "grey.png";
    auto values = Pattern(w * h, 1);
    ASSERT_EQ(WritePage(grey, MakeInfo(w, h, 8, 0), values), 0);
    // The raw mode compares the stored samples themselves, before any conversion to RGB.
    EXPECT_EQ(PilDecode(grey, "raw", dir), values);
    EXPECT_EQ(MagickDecode(grey, "gray", 8, dir), values);

    std::string colour = dir / "colour.png";
    auto bgr = Pattern(w * h * 3, 2);
    ASSERT_EQ(WritePage(colour, MakeInfo(w, h, 24, 2), bgr), 0);
    // Pages are blue, green, red in memory while other programs deliver red first, so the expected
    // bytes are swapped.
    EXPECT_EQ(PilDecode(colour, "RGB", dir), SwapRedBlue(bgr));
    EXPECT_EQ(MagickDecode(colour, "rgb", 8, dir), SwapRedBlue(bgr));

    std::string pal = dir / "palette.png";
    tagRGBQUAD palette[256];
    // Each channel follows its own formula, so exchanged channels or a shifted index would show.
    // The casts wrap modulo 256: entry 100 has i * 3 = 300, stored as 44.
    for (int i = 0; i < 256; ++i) palette[i] = tagRGBQUAD{uint8_t(i * 3), uint8_t(255 - i), uint8_t(i * 5 + 1), 0};
    testing::internal::CaptureStderr();
    ASSERT_EQ(WritePage(pal, MakeInfo(w, h, 8, 1), values, palette), 0);
    testing::internal::GetCapturedStderr();
    if (testutil::HaveTool("pngcheck")) {
        EXPECT_TRUE(PngcheckPasses(pal));
    }
    // The raw comparison shows that the indices are stored as given; the RGB ones below show that
    // the palette goes with them in the right channel order.
    EXPECT_EQ(PilDecode(pal, "raw", dir), values);
    EXPECT_EQ(PilDecode(pal, "RGB", dir), imagetools::PaletteToRgb(values, palette));
    EXPECT_EQ(MagickDecode(pal, "rgb", 8, dir), imagetools::PaletteToRgb(values, palette));

    // 16-bit samples are stored as they lie in memory: on this host low byte
    // first, so a reader that follows the format sees them byte-swapped.
    std::string deep = dir / "deep.png";
    auto samples = Pattern(w * h * 2, 3);
    ASSERT_EQ(WritePage(deep, MakeInfo(w, h, 12, 0), samples), 0);
    EXPECT_EQ(PilDecode(deep, "u16", dir), Swap16(samples));
    std::string deepColour = dir / "deep-colour.png";
    auto bgr16 = Pattern(w * h * 6, 4);
    ASSERT_EQ(WritePage(deepColour, MakeInfo(w, h, 48, 2), bgr16), 0);
    // Two differences are undone here: the channel order, moved in whole 2-byte samples, and the
    // byte order within each sample.
    EXPECT_EQ(MagickDecode(deepColour, "rgb", 16, dir), Swap16(SwapRedBlue(bgr16, 2)));
}

TEST(PngInterop, WhatOthersWriteWeReadAlike) {
    if (!imagetools::HaveTools()) GTEST_SKIP() << "imaging tools missing";
    TempDir dir;
    // The size is repeated as literals in the commands and snippets below: 13x7, 182 = 13 * 7 * 2
    // and 364 = 13 * 7 * 4. Change them together. A width of 13 leaves a partly used last byte at
    // 1, 2 and 4 bits, which brings the row padding into play.
    const int w = 13, h = 7;
    std::string src = dir / "src.png";
    ASSERT_EQ(testutil::Run("convert -size 13x7 plasma:fractal -seed 5 '" + src + "' 2>/dev/null"), 0);
    std::string path = dir / "in.png";
    std::vector<unsigned char> out;
    _GFILE_INFO info{};
    tagRGBQUAD palette[256];

    struct Colour {
        const char* name;
        std::string command;  // writes $OUT
        unsigned format;
    } colourCases[] = {
        {"magick RGB", "convert '" + src + "' PNG24:$OUT", 2},
        {"magick interlaced RGB", "convert '" + src + "' -interlace PNG PNG24:$OUT", 2},
        {"magick interlaced palette", "convert '" + src + "' -interlace PNG PNG8:$OUT", 1},
        {"magick palette", "convert '" + src + "' -colors 20 PNG8:$OUT", 1},
        {"PIL palette", imagetools::Python() + " -c \"from PIL import Image; Image.open('" + src +
                            "').convert('P', palette=Image.ADAPTIVE, colors=50).save('$OUT')\"", 1},
    };
    // Counts the files whose palette has fewer than 256 entries. The check after the loop makes
    // sure that the test of the remaining entries has really run at least once.
    int shortPalettes = 0;
    for (const Colour& c : colourCases) {
        std::string cmd = c.command;
        // $OUT is replaced here, before the shell sees the command, so it is never taken for a
        // shell variable. Only the first occurrence is replaced, and each command has exactly one.
        cmd.replace(cmd.find("$OUT"), 4, path);
        ASSERT_EQ(testutil::Run(cmd + " 2>/dev/null"), 0) << c.name;
        // Clearing keeps the ramp or colours of the previous case from satisfying this one.
        memset(palette, 0, sizeof palette);
        ASSERT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &info, palette), 0) << c.name;
        EXPECT_EQ(info.colorFormat, c.format) << c.name;
        EXPECT_EQ(info.width, unsigned(w));
        std::vector<unsigned char> rgb;
        if (c.format == 2) {
            ASSERT_EQ(ReadFile(path, 3 * w, h, &out), 0) << c.name;
            rgb = SwapRedBlue(out);
        } else {
            // The read below asks for w bytes a row, which is right only at one byte per index.
            ASSERT_EQ(info.bitsPerPixel, 8u) << c.name;
            ASSERT_EQ(ReadFile(path, w, h, &out), 0) << c.name;
            rgb = imagetools::PaletteToRgb(out, palette);
            EXPECT_EQ(out, PilDecode(path, "raw", dir)) << c.name;
            // Entries past a short PLTE keep the grey ramp.
            auto file = ReadBytes(path);
            std::string text(file.begin(), file.end());
            // The chunk's length stands in the four bytes before its type, at three bytes an
            // entry: a length of 60 means 20 entries.
            size_t at = text.find("PLTE");
            ASSERT_NE(at, std::string::npos);
            unsigned entries = kadrix::GetBE32(&file[at - 4]) / 3;
            shortPalettes += entries < 256;
            for (unsigned i = entries; i < 256; ++i) {
                ASSERT_EQ(palette[i].rgbRed, i) << c.name;
                ASSERT_EQ(palette[i].rgbReserved, 1) << c.name;
            }
        }
        // The pixels are compared with two independent decoders, so a shared misreading is less
        // likely to go unnoticed.
        EXPECT_EQ(rgb, PilDecode(path, "RGB", dir)) << c.name;
        EXPECT_EQ(rgb, MagickDecode(path, "rgb", 8, dir)) << c.name;
    }
    EXPECT_GT(shortPalettes, 0);

    // Grey with alpha and colour with alpha, 8 bits.
    PilWrite("Image.frombytes('LA', (13, 7), bytes(range(182))).save(sys.argv[1])", path);
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    EXPECT_EQ(info.colorFormat, 3u);
    EXPECT_EQ(info.bitsPerPixel, 8u);
    // Grey with alpha comes as two planes, not as pairs: w * h = 91 grey bytes, then 91 alpha
    // bytes. The alpha of pixel 0 is therefore out[91].
    ASSERT_EQ(ReadFile(path, 2 * w, h, &out), 0);
    auto la = PilDecode(path, "LA", dir);
    for (int i = 0; i < w * h; ++i) {
        ASSERT_EQ(out[i], la[2 * i]) << i;
        ASSERT_EQ(out[w * h + i], la[2 * i + 1]) << i;
    }

    PilWrite("Image.frombytes('RGBA', (13, 7), bytes((i * 37) % 256 for i in range(364))).save(sys.argv[1])", path);
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    EXPECT_EQ(info.colorFormat, 4u);
    EXPECT_EQ(info.bitsPerPixel, 24u);
    auto rgba = PilDecode(path, "RGBA", dir);
    // At four bytes a pixel the colours come first as blue, green, red triples, and the alpha
    // plane follows at 3 * 91 = 273.
    ASSERT_EQ(ReadFile(path, 4 * w, h, &out), 0);
    for (int i = 0; i < w * h; ++i) {
        ASSERT_EQ(out[3 * i], rgba[4 * i + 2]) << i;
        ASSERT_EQ(out[3 * i + 1], rgba[4 * i + 1]) << i;
        ASSERT_EQ(out[3 * i + 2], rgba[4 * i]) << i;
        ASSERT_EQ(out[3 * w * h + i], rgba[4 * i + 3]) << i;
    }
    // The same file read with three bytes a pixel has no room for alpha, so each colour is
    // multiplied by it and divided by 255, rounding down: 200 at alpha 128 gives 25600 / 255 =
    // 100.
    ASSERT_EQ(ReadFile(path, 3 * w, h, &out), 0);
    for (int i = 0; i < w * h; ++i) {
        unsigned a = rgba[4 * i + 3];
        ASSERT_EQ(out[3 * i], rgba[4 * i + 2] * a / 255) << i;
        ASSERT_EQ(out[3 * i + 2], rgba[4 * i] * a / 255) << i;
    }

    // 1, 2 and 4 bits: packed rows, most significant bits first.
    PilWrite("im = Image.open('" + src + "').convert('1'); im.save(sys.argv[1])", path);
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    EXPECT_EQ(info.bitsPerPixel, 1u);
    // 13 pixels of 1 bit need (13 + 7) / 8 = 2 bytes a row.
    ASSERT_EQ(ReadFile(path, (w + 7) / 8, h, &out), 0);
    EXPECT_EQ(ClearPadding(out, w, h, 1), PilDecode(path, "raw", dir));
    for (int bits : {2, 4}) {
        PilWrite("Image.open('" + src + "').convert('P', palette=Image.ADAPTIVE, colors=" + std::to_string(1 << bits) +
                     ").save(sys.argv[1], bits=" + std::to_string(bits) + ")",
                 path);
        ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
        EXPECT_EQ(info.bitsPerPixel, unsigned(bits));
        EXPECT_EQ(info.colorFormat, 1u);
        // Rows are 4 bytes at 2 bits (26 bits) and 7 bytes at 4 bits (52 bits). The reader keeps
        // them packed, whereas the imaging library gives one index a byte, so its result is packed
        // before comparing.
        ASSERT_EQ(ReadFile(path, (w * bits + 7) / 8, h, &out), 0) << bits;
        EXPECT_EQ(ClearPadding(out, w, h, bits), Pack(PilDecode(path, "raw", dir), w, h, bits)) << bits;
    }

    // 16 bits from elsewhere are in the format's order: our words hold them
    // byte-swapped. Without sBIT, grey is taken as 10 significant bits.
    ASSERT_EQ(testutil::Run("convert '" + src + "' -colorspace gray -depth 16 PNG:'" + path + "' 2>/dev/null"), 0);
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    EXPECT_EQ(info.colorFormat, 0u);
    EXPECT_EQ(info.bitsPerPixel, 10u);
    ASSERT_EQ(ReadFile(path, 2 * w, h, &out), 0);
    auto stored = Swap16(MagickDecode(path, "gray", 16, dir));
    for (int i = 0; i < w * h; ++i) {
        // The byte-swapped word is taken as a number and cut from 16 to 10 bits. A sample of
        // 0x1234 in the file becomes 0x3412 and, shifted right by 6, 0xD0.
        uint16_t want = static_cast<uint16_t>((stored[2 * i] | stored[2 * i + 1] << 8) >> 6);
        ASSERT_EQ(out[2 * i] | out[2 * i + 1] << 8, want) << i;
    }

    // Each command ends in its output prefix, PNG64: or PNG:, and the quoted path is appended
    // directly to it when it is run.
    struct Deep {
        const char* name;
        std::string command;
        unsigned format;
        const char* map;
    } deepCases[] = {
        {"16-bit RGBA", "convert '" + src + "' -alpha set -channel A -fx 'i/w' +channel -depth 16 PNG64:", 4, "rgb"},
        {"16-bit grey with alpha",
         "convert '" + src + "' -colorspace gray -alpha set -channel A -fx 'j/h' +channel -depth 16 PNG:", 3, "gray"},
    };
    // 16-bit RGBA read with three words a pixel keeps the colour words; 16-bit
    // grey with alpha comes as its descriptor says (10 bits, format 3): a
    // plane of grey words, then a plane of alpha words, each shifted by 6.
    for (const Deep& c : deepCases) {
        ASSERT_EQ(testutil::Run(c.command + "'" + path + "' 2>/dev/null"), 0) << c.name;
        ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0) << c.name;
        EXPECT_EQ(info.colorFormat, c.format) << c.name;
        // Makes sure the other program really wrote 16-bit samples; at 8 bits the row sizes
        // requested below would not fit the file.
        ASSERT_EQ(ReadBytes(path)[24], 16) << c.name;
        std::vector<unsigned char> want;
        if (c.format == 4) {
            ASSERT_EQ(ReadFile(path, 6 * w, h, &out), 0) << c.name;
            // The expected colour words are reordered to blue, green, red with their byte pairs
            // kept together. They are neither shifted nor multiplied by alpha, unlike the 8-bit
            // read with three bytes a pixel above.
            auto words = Swap16(MagickDecode(path, c.map, 16, dir));
            for (int i = 0; i < w * h; ++i)
                for (int s : {2, 1, 0}) want.insert(want.end(), {words[6 * i + 2 * s], words[6 * i + 2 * s + 1]});
        } else {
            EXPECT_EQ(info.bitsPerPixel, 10u);
            ASSERT_EQ(ReadFile(path, 4 * w, h, &out), 0) << c.name;
            // Grey and alpha are decoded in two separate runs because they are expected in
            // separate planes.
            auto grey = Swap16(MagickDecode(path, "gray", 16, dir)), alpha = Swap16(MagickDecode(path, "gray", 16, dir, "-alpha extract"));
            std::vector<unsigned char> alphaPlane;
            for (int i = 0; i < w * h; ++i) {
                uint16_t g = static_cast<uint16_t>((grey[2 * i] | grey[2 * i + 1] << 8) >> 6);
                uint16_t a = static_cast<uint16_t>((alpha[2 * i] | alpha[2 * i + 1] << 8) >> 6);
                want.insert(want.end(), {static_cast<unsigned char>(g), static_cast<unsigned char>(g >> 8)});
                alphaPlane.insert(alphaPlane.end(), {static_cast<unsigned char>(a), static_cast<unsigned char>(a >> 8)});
            }
            want.insert(want.end(), alphaPlane.begin(), alphaPlane.end());
        }
        EXPECT_EQ(out, want) << c.name;
    }
}

// --- the standard convention ---

namespace {

// Selects the standard convention for one test and returns to legacy when the scope ends, also
// when an ASSERT leaves the test early. It always goes back to legacy, not to whatever was set
// before, and the tests of the legacy forms count on that.
struct StandardScope {
    StandardScope() { SetGFileConvention(GFILE_CONVENTION_STANDARD); }
    ~StandardScope() { SetGFileConvention(GFILE_CONVENTION_LEGACY); }
};

// Lays samples out low byte first whatever the host's order, so 0x1234 becomes 34 12.
std::vector<unsigned char> Words(const std::vector<uint16_t>& v) {
    std::vector<unsigned char> out;
    for (uint16_t w : v) out.insert(out.end(), {static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8)});
    return out;
}

// Returns the data bytes of the sBIT chunk, one for each channel, or an empty vector if the file
// has none. The length is read from the four bytes before the type, and the data starts four bytes
// after it.
std::vector<unsigned char> SbitOf(const std::vector<unsigned char>& file) {
    std::string text(file.begin(), file.end());
    size_t at = text.find("sBIT");
    if (at == std::string::npos) return {};
    uint32_t n = kadrix::GetBE32(&file[at - 4]);
    return std::vector<unsigned char>(file.begin() + at + 4, file.begin() + at + 4 + n);
}

}  // namespace

// 16-bit samples are big-endian and scaled by sBIT both ways: other readers
// see the full range, and the page reads back exactly at its own depth.
TEST(PngStandard, DeepSamplesFollowThePngStandardBothWays) {
    if (!imagetools::HaveTools()) GTEST_SKIP() << "imaging tools missing";
    StandardScope standard;
    TempDir dir;
    const int w = 5, h = 3;
    struct Case {
        unsigned bpp, colorFormat;
        uint16_t top;  // the largest sample of the depth
    } cases[] = {{16, 0, 65535}, {12, 0, 4095}, {10, 0, 1023}, {48, 2, 65535}, {36, 2, 4095}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bpp) + " bits");
        const bool colour = c.colorFormat == 2;
        // bpp counts all channels of a colour page: 48 / 3 = 16 and 36 / 3 = 12.
        const int depth = colour ? c.bpp / 3 : c.bpp;
        std::vector<uint16_t> samples(static_cast<size_t>(w) * h * (colour ? 3 : 1));
        // The remainder keeps each sample within its depth: at 12 bits, i = 1 gives 42711 % 4096 =
        // 1751. The first sample is then set to the largest value, so the top of the range is
        // tested in every case.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>((i * 2711 + 40000) % (c.top + 1u));
        samples[0] = c.top;
        std::string path = dir / ("deep" + std::to_string(c.bpp) + ".png");
        ASSERT_EQ(WritePage(path, MakeInfo(w, h, c.bpp, c.colorFormat), Words(samples)), 0);
        std::vector<unsigned char> file = ReadBytes(path);
        EXPECT_EQ(SbitOf(file), std::vector<unsigned char>(colour ? 3 : 1, static_cast<unsigned char>(depth)));
        EXPECT_TRUE(PngcheckPasses(path));

        // Others read the samples scaled to 16 bits, in the file's channel order.
        auto others = MagickDecode(path, colour ? "rgb" : "gray", 16, dir);
        std::vector<uint16_t> want(samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            // The index is mirrored within its triple, so 3, 4, 5 take samples 5, 4, 3. Scaling is
            // a plain left shift with the low bits left zero: 4095 at 12 bits becomes 65520, not
            // 65535.
            size_t source = colour ? i - i % 3 + (2 - i % 3) : i;  // ours are blue, green, red
            want[i] = static_cast<uint16_t>(samples[source] << (16 - depth));
        }
        EXPECT_EQ(others, Words(want));
        if (!colour) {
            EXPECT_EQ(PilDecode(path, "u16", dir), Words(want));
        }

        _GFILE_INFO info{};
        ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
        // IHDR only says 16 bits a sample, so the page's own depth has to survive the trip by
        // other means, and the samples must come back shifted down to it.
        EXPECT_EQ(info.bitsPerPixel, c.bpp);
        std::vector<unsigned char> back;
        ASSERT_EQ(ReadFile(path, w * (colour ? 6 : 2), h, &back), 0);
        EXPECT_EQ(back, Words(samples));
    }

    // A 16-bit file from elsewhere without sBIT: 16 bits, values unchanged.
    std::string path = dir / "pil16.png";
    PilWrite("import numpy; Image.fromarray((numpy.arange(15, dtype=numpy.uint16) * 4001 + 7).reshape(3, 5)"
             ".astype(numpy.uint16), 'I;16').save(sys.argv[1])",
             path);
    _GFILE_INFO info{};
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    // Under the legacy convention a grey file without sBIT counts as 10 bits and is shifted. Here
    // it is 16 bits with its values kept, up to 14 * 4001 + 7 = 56021.
    EXPECT_EQ(info.bitsPerPixel, 16u);
    std::vector<unsigned char> back;
    ASSERT_EQ(ReadFile(path, 2 * w, h, &back), 0);
    std::vector<uint16_t> want;
    for (int i = 0; i < 15; ++i) want.push_back(static_cast<uint16_t>(i * 4001 + 7));
    EXPECT_EQ(back, Words(want));
}

// 8-bit grey pages are grey images unless they carry a palette of their own.
TEST(PngStandard, GreyPagesAreWrittenAsGreyImages) {
    TempDir dir;
    std::vector<unsigned char> px = Pattern(8 * 4, 3);
    tagRGBQUAD ramp[256], tinted[256];
    CBaseFile(".bmp").ResetRGBPalette(ramp, 256);
    memcpy(tinted, ramp, sizeof tinted);
    // One changed component in one entry is enough to make this a palette of its own, so the page
    // must be written with colour type 3.
    tinted[7].rgbRed = 200;
    struct Case {
        int convention;
        unsigned colorFormat;
        tagRGBQUAD* palette;
        int colourType;
    } cases[] = {
        {GFILE_CONVENTION_STANDARD, 1, nullptr, 0}, {GFILE_CONVENTION_STANDARD, 1, ramp, 0},
        {GFILE_CONVENTION_STANDARD, 1, tinted, 3},  {GFILE_CONVENTION_STANDARD, 0, nullptr, 0},
        {GFILE_CONVENTION_LEGACY, 1, nullptr, 3},   {GFILE_CONVENTION_LEGACY, 1, ramp, 3},
    };
    for (const Case& c : cases) {
        SetGFileConvention(c.convention);
        std::string path = dir / "g.png";
        ASSERT_EQ(WritePage(path, MakeInfo(8, 4, 8, c.colorFormat), px, c.palette), 0);
        // The convention under test applies to the writing only. Every file is read back under
        // legacy, so the pixels must not depend on how the page was stored.
        SetGFileConvention(GFILE_CONVENTION_LEGACY);
        std::vector<unsigned char> file = ReadBytes(path);
        EXPECT_EQ(file[25], c.colourType) << c.convention << " " << c.colorFormat;
        EXPECT_TRUE(PngcheckPasses(path));
        std::vector<unsigned char> back;
        ASSERT_EQ(ReadFile(path, 8, 4, &back), 0);
        EXPECT_EQ(back, px);
    }
}

// A palette page is written without the sBIT chunk that libpng would drop
// with its "Invalid sBIT depth specified" warning: nothing on stderr, and
// the same bytes as before.
TEST(PngStandard, PalettePagesProvokeNoLibpngWarning) {
    TempDir dir;
    std::string path = dir / "p.png", errors = dir / "stderr.txt";
    // The redirection works on file descriptor 2 itself, so stderr is flushed before each switch;
    // otherwise buffered text would end up on the wrong side of it.
    fflush(stderr);
    int saved = dup(2);
    FILE* capture = fopen(errors.c_str(), "w");
    ASSERT_TRUE(capture);
    dup2(fileno(capture), 2);
    int rc = WritePage(path, MakeInfo(8, 4, 8, 1), Pattern(32, 1));
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(capture);
    // The assertions wait until descriptor 2 is restored, so that their messages reach the real
    // stderr and not the captured file.
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(testutil::FileSize(errors), 0) << std::string(ReadBytes(errors).begin(), ReadBytes(errors).end());
    EXPECT_TRUE(SbitOf(ReadBytes(path)).empty());
    EXPECT_EQ(ReadBytes(path)[25], 3);
}

// The record and the tags live in private chunks in files of the standard
// convention: pngcheck finds nothing wrong, and both read back in either
// convention; the appended legacy form still reads in both.
TEST(PngStandard, RecordAndTagsInPrivateChunks) {
    TempDir dir;
    BORDER_DATA record;
    SetDefaultBorder(&record, 0);
    record.exposure = 1234;
    unsigned char* extra = reinterpret_cast<unsigned char*>(&record);
    std::vector<unsigned char> px = Pattern(16 * 4 * 3, 9);
    for (int convention : {GFILE_CONVENTION_STANDARD, GFILE_CONVENTION_LEGACY}) {
        SCOPED_TRACE(convention);
        std::string path = dir / ("r" + std::to_string(convention) + ".png");
        SetGFileConvention(convention);
        ASSERT_EQ(WritePage(path, MakeInfo(16, 4, 24, 2, 0.0f, 1), px, nullptr, extra), 0);
        ASSERT_EQ(WriteGFileTag(path.c_str(), 5, 77), 0);
        // The size is taken after the first tag has been added. The second tag must fit into space
        // that is already there, so the file may not grow.
        long long size = testutil::FileSize(path);
        ASSERT_EQ(WriteGFileTag(path.c_str(), 6, -3), 0);
        EXPECT_EQ(testutil::FileSize(path), size) << "the second tag is written in place";
        std::vector<unsigned char> file = ReadBytes(path);
        const bool chunks = convention == GFILE_CONVENTION_STANDARD;
        // A PNG ends with an IEND chunk: its type and a 4-byte CRC are the last eight bytes. In
        // the legacy form the record and tags are appended behind the image, so those bytes are
        // something else.
        EXPECT_EQ(std::string(file.end() - 8, file.end() - 4) == "IEND", chunks);
        if (chunks) {
            std::string out;
            EXPECT_EQ(testutil::Run("pngcheck -v '" + path + "' 2>&1", &out), 0) << out;
            // The output is searched as well, so that a warning counts as a failure even if the
            // exit code is 0.
            EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
        }
        // Each file is read under both conventions, whichever one wrote it. The outer loop sets
        // its own convention again before the next write.
        for (int reader : {GFILE_CONVENTION_STANDARD, GFILE_CONVENTION_LEGACY}) {
            SetGFileConvention(reader);
            BORDER_DATA back;
            memset(&back, 0, sizeof back);
            EXPECT_EQ(ReadGFileExtraData(path.c_str(), 0, reinterpret_cast<unsigned char*>(&back)), 0);
            EXPECT_EQ(+back.exposure, 1234u);
            int value = 0;
            EXPECT_EQ(ReadGFileTag(path.c_str(), 5, &value), 0);
            EXPECT_EQ(value, 77);
            EXPECT_EQ(ReadGFileTag(path.c_str(), 6, &value), 0);
            EXPECT_EQ(value, -3);
            std::vector<unsigned char> pixels;
            // The record is cleared again so that the page read has to deliver it itself and
            // cannot pass on what ReadGFileExtraData left there.
            memset(&back, 0, sizeof back);
            ASSERT_EQ(ReadFile(path, 48, 4, &pixels, reinterpret_cast<unsigned char*>(&back)), 0);
            EXPECT_EQ(pixels, px);
            EXPECT_EQ(+back.exposure, 1234u);
        }
    }
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
}

// The zlib level changes the bytes, never the pixels; a thread's own level
// leaves other threads at the process-wide one; a level out of range
// changes nothing.
TEST(Png, CompressionLevelKeepsPixels) {
    TempDir dir;
    const unsigned w = 64, h = 48;
    std::vector<unsigned char> pixels(w * h * 3);
    // A gradient over the columns with a small ripple, repeated in every row: it compresses well,
    // so the levels give different sizes. The largest value is 63 * 3 + 6 = 195, so nothing wraps.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i / 3 % w * 3 + i % 7);
    EXPECT_EQ(GetGFilePngCompression(), 6);
    // Levels run from 0 to 9, and -1 is accepted as a reset, so 10 and -2 are the nearest values
    // outside the range. The default read afterwards shows that neither call took effect.
    EXPECT_EQ(SetGFilePngCompression(10), GFILE_ERR_HANDLE);
    EXPECT_EQ(SetGFileThreadPngCompression(-2), GFILE_ERR_HANDLE);
    EXPECT_EQ(GetGFilePngCompression(), 6);
    std::map<int, size_t> sizes;
    for (int level : {0, 1, 6, 9}) {
        ASSERT_EQ(SetGFilePngCompression(level), 0);
        std::string path = dir / ("l" + std::to_string(level) + ".png");
        ASSERT_EQ(WritePage(path, MakeInfo(w, h, 24, 2), pixels), 0);
        std::vector<unsigned char> back;
        ASSERT_EQ(ReadFile(path, static_cast<int>(w * 3), h, &back), 0);
        EXPECT_EQ(back, pixels) << level;
        sizes[level] = ReadBytes(path).size();
    }
    // Level 0 does not compress, so the file exceeds the 64 * 48 * 3 = 9216 pixel bytes by the PNG
    // framing.
    EXPECT_GT(sizes[0], w * h * 3);  // stored
    EXPECT_LT(sizes[1], sizes[0]);
    // Equality is allowed because level 9 need not find anything better than level 6 did.
    EXPECT_LE(sizes[9], sizes[6]);

    ASSERT_EQ(SetGFilePngCompression(9), 0);
    ASSERT_EQ(SetGFileThreadPngCompression(0), 0);
    // The other thread has no level of its own and must see the process-wide 9, while this one
    // sees its own 0. The join comes before other is read, so the two threads do not race on it.
    int other = -1;
    std::thread([&] { other = GetGFilePngCompression(); }).join();
    EXPECT_EQ(other, 9);
    EXPECT_EQ(GetGFilePngCompression(), 0);
    ASSERT_EQ(WritePage(dir / "thread.png", MakeInfo(w, h, 24, 2), pixels), 0);
    // The same size as the level 0 file shows that the writer uses the thread's level and not the
    // process-wide 9.
    EXPECT_EQ(ReadBytes(dir / "thread.png").size(), sizes[0]);
    // -1 drops the thread's level and then puts the process-wide one back to its default of 6.
    // Both are needed, since a level left behind would carry over into tests that run later in the
    // same process.
    EXPECT_EQ(SetGFileThreadPngCompression(-1), 0);
    EXPECT_EQ(SetGFilePngCompression(-1), 0);
    EXPECT_EQ(GetGFilePngCompression(), 6);
}

// TIFF and multi-page TIFF: stored form, round trips, what other tools read
// from our files and what we read from theirs, page access, hostile files.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "formats/standard/tiff_parts.h"
#include "testutil.h"

using testutil::Pattern;

using testutil::TempDir;

namespace {

using testutil::HavePil;
using testutil::RunPython;
using testutil::WritePage;

// Deep samples kept within `depth` bits, 16-bit host order.
std::vector<unsigned char> DeepPattern(size_t samples, unsigned depth, unsigned seed) {
    std::vector<unsigned char> bytes = Pattern(samples * 2, seed);
    for (size_t i = 0; i < samples; ++i) {
        uint16_t v;
        memcpy(&v, &bytes[2 * i], 2);
        v = static_cast<uint16_t>(v & ((1u << depth) - 1));
        memcpy(&bytes[2 * i], &v, 2);
    }
    return bytes;
}

uint16_t Sample16(const std::vector<unsigned char>& b, size_t i) {
    uint16_t v;
    memcpy(&v, &b[2 * i], 2);
    return v;
}

// The value list of a tag as tiffdump prints it ("<a b c>"), "" when absent.
std::string DumpedTag(const std::string& dump, const std::string& name) {
    size_t at = dump.find(name + " (");
    if (at == std::string::npos) return "";
    size_t open = dump.find('<', at), close = dump.find('>', at);
    return dump.substr(open + 1, close - open - 1);
}

// A little-endian classic TIFF built by hand: `data` at offset 8, then the
// directory. Entries are SHORT (3) or LONG (4) arrays.
struct Entry {
    uint16_t tag;
    uint16_t type;
    std::vector<uint32_t> values;
};

struct CraftedPage {
    std::vector<Entry> entries;
    std::vector<unsigned char> data;
};

// Directories one after another, each after its data. The values of
// StripOffsets (273) count from the start of the page's data when `relative`.
std::vector<unsigned char> CraftTiffPages(std::vector<CraftedPage> pages, bool relative = true) {
    std::vector<unsigned char> out = {'I', 'I', 42, 0, 0, 0, 0, 0};
    auto put = [](std::vector<unsigned char>& v, uint32_t x, int bytes) {
        for (int i = 0; i < bytes; ++i) v.push_back(static_cast<unsigned char>(x >> (8 * i)));
    };
    size_t link = 4;  // where the offset of the next directory goes
    for (CraftedPage& page : pages) {
        std::vector<Entry>& entries = page.entries;
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
        const uint32_t dataAt = static_cast<uint32_t>(out.size());
        if (page.data.size() % 2) page.data.push_back(0);
        out.insert(out.end(), page.data.begin(), page.data.end());
        for (Entry& e : entries)
            if (e.tag == 273 && relative)
                for (uint32_t& v : e.values) v += dataAt;
        uint32_t ifd = static_cast<uint32_t>(out.size());
        uint32_t outside = ifd + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
        std::vector<unsigned char> tail;
        memcpy(&out[link], &ifd, 4);
        put(out, static_cast<uint32_t>(entries.size()), 2);
        for (const Entry& e : entries) {
            int size = e.type == 3 ? 2 : 4;
            std::vector<unsigned char> bytes;
            for (uint32_t v : e.values) put(bytes, v, size);
            put(out, e.tag, 2);
            put(out, e.type, 2);
            put(out, static_cast<uint32_t>(e.values.size()), 4);
            if (bytes.size() <= 4) {
                bytes.resize(4, 0);
                out.insert(out.end(), bytes.begin(), bytes.end());
            } else {
                put(out, outside + static_cast<uint32_t>(tail.size()), 4);
                tail.insert(tail.end(), bytes.begin(), bytes.end());
            }
        }
        link = out.size();
        put(out, 0, 4);
        out.insert(out.end(), tail.begin(), tail.end());
    }
    return out;
}

// One directory; its StripOffsets are file offsets (the data starts at 8).
std::vector<unsigned char> CraftTiff(std::vector<Entry> entries, std::vector<unsigned char> data) {
    return CraftTiffPages({{std::move(entries), std::move(data)}}, false);
}

// The tags of an uncompressed page in one strip at the start of its data;
// `more` adds or replaces tags.
std::vector<Entry> PlainTags(uint32_t width, uint32_t height, std::vector<uint32_t> bits, uint32_t photometric,
                             uint32_t bytes, std::vector<Entry> more = {}) {
    std::vector<Entry> tags = {{256, 4, {width}},  {257, 4, {height}}, {258, 3, bits},   {259, 3, {1}},
                               {262, 3, {photometric}}, {273, 4, {0}}, {277, 3, {static_cast<uint32_t>(bits.size())}},
                               {278, 4, {height}}, {279, 4, {bytes}}};
    for (const Entry& m : more) {
        auto same = std::find_if(tags.begin(), tags.end(), [&](const Entry& e) { return e.tag == m.tag; });
        if (same != tags.end())
            *same = m;
        else
            tags.push_back(m);
    }
    return tags;
}

// Sets a convention for one scope.
struct Convention {
    explicit Convention(int c) { SetGFileConvention(c); }
    ~Convention() {
        SetGFileConvention(GFILE_CONVENTION_LEGACY);
        SetGFileTiffCompression(GFILE_TIFF_COMPRESSION_NONE);
    }
};

// An 8-bit grey image of width x height in strips of `rowsPerStrip` rows.
std::vector<unsigned char> CraftGrey(uint32_t width, uint32_t height, uint32_t rowsPerStrip,
                                     const std::vector<unsigned char>& pixels) {
    std::vector<uint32_t> offsets, counts;
    for (uint32_t r = 0; r < height; r += rowsPerStrip) {
        offsets.push_back(8 + r * width);
        counts.push_back(std::min(rowsPerStrip, height - r) * width);
    }
    return CraftTiff({{256, 4, {width}}, {257, 4, {height}}, {258, 3, {8}}, {259, 3, {1}}, {262, 3, {1}},
                      {273, 4, offsets}, {277, 3, {1}}, {278, 4, {rowsPerStrip}}, {279, 4, counts}},
                     pixels);
}

}  // namespace

TEST(Tiff, PagesRoundTripAndAreStoredAsDescribed) {
    TempDir dir;
    struct Case {
        unsigned colorFormat, bits, readBits;
        const char *bitsPerSample, *maxSample, *photometric;
    } cases[] = {
        {0, 8, 8, "8", "255", "1"},
        {0, 12, 12, "16", "4095", "1"},
        {0, 16, 16, "16", "65535", "1"},
        {1, 8, 8, "8", "255", "3"},
        {1, 10, 10, "16", "1023", "1"},
        {2, 24, 24, "8 8 8", "255 255 255", "2"},
        {2, 30, 30, "16 16 16", "1023 1023 1023", "2"},
        {2, 36, 36, "16 16 16", "4095 4095 4095", "2"},
        {2, 48, 48, "16 16 16", "65535 65535 65535", "2"},
    };
    const unsigned w = 37, h = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "colorFormat " << c.colorFormat << " bits " << c.bits);
        bool colour = c.colorFormat == 2;
        bool deep = colour ? c.bits > 24 : c.bits > 8;
        size_t samples = static_cast<size_t>(w) * h * (colour ? 3 : 1);
        std::vector<unsigned char> pixels =
            deep ? DeepPattern(samples, colour ? c.bits / 3 : c.bits, c.bits) : Pattern(samples, c.bits);
        std::string path = dir / ("p" + std::to_string(c.colorFormat) + "_" + std::to_string(c.bits) + ".tif");
        ASSERT_EQ(WritePage(path, testutil::MakeInfo(w, h, c.bits, c.colorFormat), pixels), 0);

        _GFILE_INFO info{};
        info.frameRate = 25.0f;  // fields the file does not describe stay as they were
        ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
        testutil::ExpectInfo(info, testutil::MakeInfo(w, h, c.readBits, c.colorFormat == 1 && deep ? 0u : c.colorFormat, 25.0f));

        int rowBytes = static_cast<int>(pixels.size() / h);
        std::vector<unsigned char> back(pixels.size());
        ASSERT_EQ(ReadGFile(path.c_str(), 0, rowBytes, h, back.data(), nullptr), 0);
        EXPECT_EQ(back, pixels);

        std::string dump;
        ASSERT_EQ(testutil::Run("tiffdump '" + path + "'", &dump), 0);
        EXPECT_EQ(DumpedTag(dump, "BitsPerSample"), c.bitsPerSample);
        EXPECT_EQ(DumpedTag(dump, "MaxSampleValue"), c.maxSample);
        EXPECT_EQ(DumpedTag(dump, "MinSampleValue"), colour ? "0 0 0" : "0");
        EXPECT_EQ(DumpedTag(dump, "Photometric"), c.photometric);
        EXPECT_EQ(DumpedTag(dump, "Compression"), "1");
        EXPECT_EQ(DumpedTag(dump, "RowsPerStrip"), "1");
        EXPECT_EQ(DumpedTag(dump, "PlanarConfig"), "1");
        EXPECT_EQ(DumpedTag(dump, "ResolutionUnit"), "1");
        EXPECT_EQ(DumpedTag(dump, "SamplesPerPixel"), colour ? "3" : "1");
        EXPECT_EQ(dump.find("Colormap (320)") != std::string::npos, std::string(c.photometric) == "3");

        // The first stored pixel: red first, deep colour left-aligned.
        if (colour) {
            std::string strips = DumpedTag(dump, "StripOffsets");
            long first = strtol(strips.c_str(), nullptr, 10);
            std::vector<unsigned char> file = testutil::ReadBytes(path);
            if (!deep) {
                EXPECT_EQ(file[first], pixels[2]);
                EXPECT_EQ(file[first + 2], pixels[0]);
            } else {
                unsigned shift = 16 - c.bits / 3;
                uint16_t red;
                memcpy(&red, &file[first], 2);
                EXPECT_EQ(red, static_cast<uint16_t>(Sample16(pixels, 2) << shift));
            }
        }
    }
}

TEST(Tiff, PaletteIsStoredAsColorMapAndGreyRampStandsIn) {
    TempDir dir;
    const unsigned w = 16, h = 16;
    std::vector<unsigned char> indices(w * h);
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<unsigned char>(i);
    tagRGBQUAD palette[256];
    for (int i = 0; i < 256; ++i)
        palette[i] = tagRGBQUAD{static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 3), static_cast<uint8_t>(i / 2), 0};

    std::string ramp = dir / "ramp.tif", coloured = dir / "coloured.tif";
    ASSERT_EQ(WritePage(ramp, testutil::MakeInfo(w, h, 8, 1), indices), 0);
    ASSERT_EQ(WritePage(coloured, testutil::MakeInfo(w, h, 8, 1), indices, palette), 0);

    _GFILE_INFO info{};
    tagRGBQUAD got[256];
    ASSERT_EQ(ReadGFileHeaderAndPalette(ramp.c_str(), &info, got), 0);
    EXPECT_EQ(info.colorFormat, 1u);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(got[i].rgbRed, i);
        EXPECT_EQ(got[i].rgbBlue, i);
        EXPECT_EQ(got[i].rgbReserved, 1);
    }
    ASSERT_EQ(ReadGFileHeaderAndPalette(coloured.c_str(), &info, got), 0);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(got[i].rgbBlue, palette[i].rgbBlue);
        EXPECT_EQ(got[i].rgbGreen, palette[i].rgbGreen);
        EXPECT_EQ(got[i].rgbRed, palette[i].rgbRed);
        EXPECT_EQ(got[i].rgbReserved, 1);
    }

    // A 2-bit palette file whose map holds only 8-bit values: used unscaled,
    // its four entries replace the start of the ramp.
    std::string small = dir / "small.tif";
    testutil::WriteBytes(small, CraftTiff({{256, 4, {4}}, {257, 4, {1}}, {258, 3, {2}}, {259, 3, {1}},
                                           {262, 3, {3}}, {273, 4, {8}}, {277, 3, {1}}, {278, 4, {1}},
                                           {279, 4, {1}}, {320, 3, {10, 20, 30, 40, 11, 21, 31, 41, 12, 22, 32, 42}}},
                                          {0x1B}));
    ASSERT_EQ(ReadGFileHeaderAndPalette(small.c_str(), &info, got), 0);
    EXPECT_EQ(info.bitsPerPixel, 2u);
    EXPECT_EQ(got[1].rgbRed, 20);
    EXPECT_EQ(got[1].rgbGreen, 21);
    EXPECT_EQ(got[1].rgbBlue, 22);
    EXPECT_EQ(got[4].rgbRed, 4);
}

TEST(Tiff, OtherToolsReadOurFilesWithTheSamePixels) {
    if (!HavePil() || !testutil::HaveTool("convert")) GTEST_SKIP() << "PIL or ImageMagick missing";
    TempDir dir;
    const unsigned w = 61, h = 23;
    std::vector<unsigned char> grey = Pattern(w * h, 1), bgr = Pattern(w * h * 3, 2);
    tagRGBQUAD palette[256];
    for (int i = 0; i < 256; ++i) palette[i] = tagRGBQUAD{uint8_t(i ^ 0x55), uint8_t(i), uint8_t(255 - i), 0};
    ASSERT_EQ(WritePage(dir / "grey.tif", testutil::MakeInfo(w, h, 8, 0), grey), 0);
    ASSERT_EQ(WritePage(dir / "pal.tif", testutil::MakeInfo(w, h, 8, 1), grey, palette), 0);
    ASSERT_EQ(WritePage(dir / "bgr.tif", testutil::MakeInfo(w, h, 24, 2), bgr), 0);

    // What the tools should see: grey as is, colour and palette as RGB.
    std::vector<unsigned char> rgb(bgr.size()), palRgb(grey.size() * 3);
    for (size_t i = 0; i < grey.size(); ++i) {
        rgb[3 * i] = bgr[3 * i + 2];
        rgb[3 * i + 1] = bgr[3 * i + 1];
        rgb[3 * i + 2] = bgr[3 * i];
        palRgb[3 * i] = palette[grey[i]].rgbRed;
        palRgb[3 * i + 1] = palette[grey[i]].rgbGreen;
        palRgb[3 * i + 2] = palette[grey[i]].rgbBlue;
    }
    std::string out;
    ASSERT_EQ(RunPython(dir, R"(
import sys
from PIL import Image
d = sys.argv[1]
for name, mode in (('grey', 'L'), ('pal', 'P'), ('bgr', 'RGB')):
    im = Image.open(d + '/' + name + '.tif')
    assert im.mode == mode, (name, im.mode)
    open(d + '/' + name + '.pil', 'wb').write(im.convert('RGB').tobytes() if mode == 'P' else im.tobytes())
)", &out), 0) << out;
    EXPECT_EQ(testutil::ReadBytes(dir / "grey.pil"), grey);
    EXPECT_EQ(testutil::ReadBytes(dir / "pal.pil"), palRgb);
    EXPECT_EQ(testutil::ReadBytes(dir / "bgr.pil"), rgb);

    ASSERT_EQ(testutil::Run("convert '" + dir / "grey.tif" + "' -depth 8 gray:'" + dir / "grey.im" + "' 2>&1", &out), 0) << out;
    ASSERT_EQ(testutil::Run("convert '" + dir / "pal.tif" + "' -depth 8 rgb:'" + dir / "pal.im" + "' 2>&1", &out), 0) << out;
    ASSERT_EQ(testutil::Run("convert '" + dir / "bgr.tif" + "' -depth 8 rgb:'" + dir / "bgr.im" + "' 2>&1", &out), 0) << out;
    EXPECT_EQ(testutil::ReadBytes(dir / "grey.im"), grey);
    EXPECT_EQ(testutil::ReadBytes(dir / "pal.im"), palRgb);
    EXPECT_EQ(testutil::ReadBytes(dir / "bgr.im"), rgb);
}

TEST(Tiff, ReadsCompressedStripedAndDeepFilesOfOtherTools) {
    if (!HavePil() || !testutil::HaveTool("convert")) GTEST_SKIP() << "PIL or ImageMagick missing";
    TempDir dir;
    // Each file comes with the tool's own decode (raw bytes; 16-bit little-endian).
    std::string out;
    ASSERT_EQ(RunPython(dir, R"(
import sys, subprocess
import numpy as np
from PIL import Image
d = sys.argv[1]
h, w = 29, 53
rng = np.random.default_rng(7)
rgb = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
grey = rng.integers(0, 256, (h, w), dtype=np.uint8)
Image.fromarray(rgb, 'RGB').save(d + '/pil_lzw.tif', compression='tiff_lzw')
Image.fromarray(grey, 'L').save(d + '/pil_deflate.tif', compression='tiff_adobe_deflate')
Image.fromarray(rng.integers(0, 65536, (h, w), dtype=np.uint16), 'I;16').save(d + '/pil_16.tif')
Image.fromarray(rgb, 'RGB').save(d + '/src_rgb.png')
Image.fromarray(grey, 'L').save(d + '/src_grey.png')
def im(*args):
    subprocess.run(['convert'] + list(args), check=True)
im(d + '/src_rgb.png', '-compress', 'lzw', '-define', 'tiff:rows-per-strip=8', d + '/im_lzw_strips.tif')
im(d + '/src_grey.png', '-compress', 'zip', '-define', 'tiff:rows-per-strip=5', d + '/im_zip_strips.tif')
im('-size', '%dx%d' % (w, h), 'gradient:red-blue', '-depth', '16', '-compress', 'lzw', d + '/im_rgb16.tif')
for name in ('pil_lzw', 'pil_deflate', 'pil_16', 'im_lzw_strips', 'im_zip_strips'):
    a = np.array(Image.open(d + '/' + name + '.tif'))
    open(d + '/' + name + '.raw', 'wb').write(a.astype(a.dtype.newbyteorder('<')).tobytes())
im(d + '/im_rgb16.tif', '-depth', '16', '-endian', 'LSB', 'rgb:' + d + '/im_rgb16.raw')
)", &out), 0) << out;

    struct Case {
        const char* name;
        unsigned bits, colorFormat;
    } cases[] = {
        {"pil_lzw", 24, 2},       {"pil_deflate", 8, 0}, {"pil_16", 10, 0},
        {"im_lzw_strips", 24, 2}, {"im_zip_strips", 8, 0}, {"im_rgb16", 30, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / (std::string(c.name) + ".tif");
        std::vector<unsigned char> expect = testutil::ReadBytes(dir / (std::string(c.name) + ".raw"));
        _GFILE_INFO info{};
        ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
        EXPECT_EQ(info.width, 53u);
        EXPECT_EQ(info.height, 29u);
        EXPECT_EQ(info.bitsPerPixel, c.bits);
        EXPECT_EQ(info.colorFormat, c.colorFormat);
        bool deep = c.bits == 10 || c.bits == 30;
        if (c.colorFormat == 2) {  // the tools give RGB, we give BGR
            size_t bytes = deep ? 2 : 1;
            for (size_t p = 0; p + 3 * bytes <= expect.size(); p += 3 * bytes)
                for (size_t k = 0; k < bytes; ++k) std::swap(expect[p + k], expect[p + 2 * bytes + k]);
        }
        if (deep)  // no MaxSampleValue: taken as 10 bits, left-aligned
            for (size_t i = 0; i + 1 < expect.size(); i += 2) {
                uint16_t v = static_cast<uint16_t>(Sample16(expect, i / 2) >> 6);
                memcpy(&expect[i], &v, 2);
            }
        std::vector<unsigned char> got(expect.size());
        ASSERT_EQ(ReadGFile(path.c_str(), 0, static_cast<int>(expect.size() / 29), 29, got.data(), nullptr), 0);
        EXPECT_EQ(got, expect);
    }
}

TEST(Tiff, MultiPageRecordingKeepsPagesAndRecords) {
    TempDir dir;
    const unsigned w = 40, h = 7;
    std::string path = dir / "rec.mpt";
    _GFILE_INFO info = testutil::MakeInfo(w, h, 8, 0, 100.0f, 1);
    CBaseFile* writer = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &writer), 0);
    for (int page = 0; page < 3; ++page) {
        std::vector<unsigned char> pixels = Pattern(w * h, page), record = Pattern(1024, 100 + page);
        ASSERT_EQ(WriteGFilePage(writer, page, 3, &info, nullptr, record.data(), pixels.data()), 0) << page;
    }
    CloseGFile(writer);

    int pages = 0;
    ASSERT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
    EXPECT_EQ(pages, 3);
    std::string tiffinfo;
    testutil::Run("tiffinfo '" + path + "' 2>/dev/null | grep -c 'TIFF Directory'", &tiffinfo);
    EXPECT_EQ(atoi(tiffinfo.c_str()), 3);
    EXPECT_EQ(testutil::FileSize(path + ".extra.bin"), 3 * 1024);

    CBaseFile* reader = nullptr;
    ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &reader), 0);
    for (int page : {1, 2, 0, 0, 2}) {  // out of order and repeated
        std::vector<unsigned char> pixels(w * h), record(1024);
        ASSERT_EQ(ReadGFilePage(reader, page, w, h, pixels.data(), record.data()), 0) << page;
        EXPECT_EQ(pixels, Pattern(w * h, page)) << page;
        EXPECT_EQ(record, Pattern(1024, 100 + page)) << page;
    }
    std::vector<unsigned char> pixels(w * h);
    EXPECT_EQ(ReadGFilePage(reader, 3, w, h, pixels.data(), nullptr), -5);
    EXPECT_EQ(ReadGFilePage(reader, -1, w, h, pixels.data(), nullptr), -5);
    EXPECT_EQ(ReadGFilePage(reader, 1, w, h, pixels.data(), nullptr), 0);  // usable after a miss
    EXPECT_EQ(pixels, Pattern(w * h, 1));
    CloseGFile(reader);
}

TEST(Tiff, StoppedResumedAndMisorderedMultiPageWrites) {
    TempDir dir;
    const unsigned w = 9, h = 5;
    _GFILE_INFO info = testutil::MakeInfo(w, h, 16, 0);
    auto pagePixels = [&](int page) { return DeepPattern(w * h, 16, page); };
    auto readPage = [&](const std::string& path, int page) {
        std::vector<unsigned char> got(w * h * 2);
        EXPECT_EQ(ReadGFile(path.c_str(), page, w * 2, h, got.data(), nullptr), 0) << page;
        return got;
    };

    // Stopped after 2 of 5 pages: the close finishes the file.
    std::string stopped = dir / "stopped.mpt";
    CBaseFile* h1 = nullptr;
    ASSERT_EQ(OpenGFile(stopped.c_str(), &h1), 0);
    for (int page = 0; page < 2; ++page)
        ASSERT_EQ(WriteGFilePage(h1, page, 5, &info, nullptr, nullptr, pagePixels(page).data()), 0);
    CloseGFile(h1);
    int pages = 0;
    ASSERT_EQ(ReadGFilePagesNumber(stopped.c_str(), &pages), 0);
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(readPage(stopped, 1), pagePixels(1));

    // The handle closed between pages: the next page reopens the file and
    // appends its directory.
    std::string resumed = dir / "resumed.mpt";
    CBaseFile* h2 = nullptr;
    ASSERT_EQ(OpenGFile(resumed.c_str(), &h2), 0);
    for (int page = 0; page < 4; ++page) {
        if (page == 2) h2->CloseStream();
        ASSERT_EQ(WriteGFilePage(h2, page, 4, &info, nullptr, nullptr, pagePixels(page).data()), 0) << page;
    }
    CloseGFile(h2);
    ASSERT_EQ(ReadGFilePagesNumber(resumed.c_str(), &pages), 0);
    EXPECT_EQ(pages, 4);
    for (int page = 0; page < 4; ++page) EXPECT_EQ(readPage(resumed, page), pagePixels(page)) << page;

    // A recording that does not start with page 0 on its object, a page whose
    // predecessor is missing, and a page of a file that is gone.
    CBaseFile* h3 = nullptr;
    ASSERT_EQ(OpenGFile(resumed.c_str(), &h3), 0);
    EXPECT_EQ(WriteGFilePage(h3, 1, 4, &info, nullptr, nullptr, pagePixels(1).data()), -5);
    CloseGFile(h3);
    std::string gappy = dir / "gappy.mpt";
    ASSERT_EQ(OpenGFile(gappy.c_str(), &h3), 0);
    ASSERT_EQ(WriteGFilePage(h3, 0, 9, &info, nullptr, nullptr, pagePixels(0).data()), 0);
    EXPECT_EQ(WriteGFilePage(h3, 5, 9, &info, nullptr, nullptr, pagePixels(5).data()), -5);
    unlink(gappy.c_str());
    EXPECT_EQ(WriteGFilePage(h3, 1, 9, &info, nullptr, nullptr, pagePixels(1).data()), -5);
    CloseGFile(h3);

    // A ".TIF" page with any page number is a one-page file.
    std::string single = dir / "single.tif";
    ASSERT_EQ(WritePage(single, info, pagePixels(7), nullptr, nullptr, 7, 10), 0);
    ASSERT_EQ(ReadGFilePagesNumber(single.c_str(), &pages), 0);
    EXPECT_EQ(pages, 1);
    EXPECT_EQ(readPage(single, 0), pagePixels(7));
    std::vector<unsigned char> got(w * h * 2);
    EXPECT_EQ(ReadGFile(single.c_str(), 1, w * 2, h, got.data(), nullptr), -5);
}

TEST(Tiff, LongRecordingsSplitIntoNumberedParts) {
    // 1,000,000-byte frames: 4226 pages fit one file, 4227 are split into
    // parts of 4227 pages, so page 4227 is the first page of run.01.mpt.
    EXPECT_EQ(kadrix::TiffPagesPerPart(1000000, 4226), 0);
    EXPECT_EQ(kadrix::TiffPagesPerPart(1000000, 4227), 4227);
    EXPECT_EQ(kadrix::TiffPagesPerPart(1u << 30, 3), 3);
    EXPECT_EQ(kadrix::TiffPartName("/data/run.mpt", 4227 / 4227), "/data/run.01.mpt");
    EXPECT_EQ(kadrix::TiffPartName("/data/run.mpt", 0), "/data/run.00.mpt");
    EXPECT_EQ(kadrix::TiffPartName("a.b.mpt", 123), "a.b.123.mpt");
}

TEST(Tiff, ExtraRecordTravelsWithSingleFiles) {
    TempDir dir;
    std::string path = dir / "frame.tif";
    std::vector<unsigned char> pixels = Pattern(8 * 8, 3), record(1024, 0);
    memcpy(record.data(), "QIB_BD1", 8);
    record[500] = 77;
    _GFILE_INFO info = testutil::MakeInfo(8, 8, 8, 0, 0, 1);
    ASSERT_EQ(WritePage(path, info, pixels, nullptr, record.data()), 0);
    std::vector<unsigned char> got(64), back(1024, 0xEE);
    ASSERT_EQ(ReadGFile(path.c_str(), 0, 8, 8, got.data(), back.data()), 0);
    EXPECT_EQ(got, pixels);
    EXPECT_EQ(back, record);

    // No record appended and no series XML: a zero record, still success.
    info.hasBorderData = 0;
    ASSERT_EQ(WritePage(path, info, pixels, nullptr, record.data()), 0);
    std::fill(back.begin(), back.end(), 0xEE);
    ASSERT_EQ(ReadGFile(path.c_str(), 0, 8, 8, got.data(), back.data()), 0);
    EXPECT_EQ(back, std::vector<unsigned char>(1024, 0));

    // Without an appended record the series XML stands in: frame 1 of shot.xml.
    std::string shot = dir / "shot_000001.tif";
    ASSERT_EQ(WritePage(shot, info, pixels), 0);
    std::string xml = "<BorderData>\n<Frame>\n<Width>11</Width>\n</Frame>\n<Frame>\n<Width>22</Width>\n</Frame>\n</BorderData>\n";
    testutil::WriteBytes(dir / "shot.xml", std::vector<unsigned char>(xml.begin(), xml.end()));
    ASSERT_EQ(ReadGFile(shot.c_str(), 0, 8, 8, got.data(), back.data()), 0);
    BORDER_DATA fromXml;
    memcpy(&fromXml, back.data(), 1024);
    EXPECT_EQ(+fromXml.imageWidth, 22);
}

TEST(Tiff, ReaderNeverWritesPastTheRequest) {
    TempDir dir;
    const uint32_t w = 10, h = 12;
    std::vector<unsigned char> pixels = Pattern(w * h, 9);
    std::string path = dir / "strips.tif";
    testutil::WriteBytes(path, CraftGrey(w, h, 8, pixels));

    // Fewer rows than a strip holds, or all of them: each row of the request
    // gets its stored row. Rows shorter or longer than the page's are another
    // page's layout: refused, with nothing written (the sanitizer build
    // checks the bounds).
    struct Case {
        int rowBytes, rows, result;
    } cases[] = {{10, 3, 0}, {10, 12, 0}, {7, 5, -3}, {25, 4, -3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rowBytes << " x " << c.rows);
        std::vector<unsigned char> got(static_cast<size_t>(c.rowBytes) * c.rows);
        ASSERT_EQ(ReadGFile(path.c_str(), 0, c.rowBytes, c.rows, got.data(), nullptr), c.result);
        std::vector<unsigned char> want(got.size(), 0);
        for (int y = 0; c.result == 0 && y < c.rows; ++y) std::copy_n(pixels.begin() + y * w, w, want.begin() + y * c.rowBytes);
        EXPECT_EQ(got, want);
    }
    // More rows than the image has.
    std::vector<unsigned char> tall(w * 20);
    EXPECT_EQ(ReadGFile(path.c_str(), 0, w, 20, tall.data(), nullptr), -3);

    // Colour rows converted in place stay within the request too.
    std::string colour = dir / "colour.tif";
    std::vector<unsigned char> bgr = Pattern(5 * 4 * 3, 4);
    ASSERT_EQ(WritePage(colour, testutil::MakeInfo(5, 4, 24, 2), bgr), 0);
    std::vector<unsigned char> part(8 * 2);  // 8 bytes per row: two pixels and a stub
    EXPECT_EQ(ReadGFile(colour.c_str(), 0, 8, 2, part.data(), nullptr), -3);
    EXPECT_EQ(part, std::vector<unsigned char>(part.size(), 0));
}

namespace {

std::string Refusal() {
    char text[512] = "";
    GetGFileRefusal(text, sizeof text);
    return text;
}

}  // namespace

TEST(Tiff, EachDirectoryIsDescribedAndReadAsItself) {
    TempDir dir;
    // Pages that differ in size, depth, colour and palette.
    std::vector<unsigned char> grey(100), red(300), blue(1200), bits(8), indices(16);
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<unsigned char>(i);
    for (size_t i = 0; i < red.size(); i += 3) red[i] = 200;
    for (size_t i = 2; i < blue.size(); i += 3) blue[i] = 180;
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<unsigned char>(0x80 >> i);
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<unsigned char>(15 - i);
    std::vector<uint32_t> map(3 * 256, 0);
    for (uint32_t i = 0; i < 256; ++i) map[i] = map[512 + i] = i * 257, map[256 + i] = 65535 - i * 257;
    const std::string path = dir / "pages.tif";
    testutil::WriteBytes(path, CraftTiffPages({{PlainTags(10, 10, {8}, 1, 100), grey},
                                               {PlainTags(10, 10, {8, 8, 8}, 2, 300), red},
                                               {PlainTags(20, 20, {8, 8, 8}, 2, 1200), blue},
                                               {PlainTags(8, 8, {1}, 1, 8), bits},
                                               {PlainTags(4, 4, {8}, 3, 16, {{320, 3, map}}), indices}}));
    struct Page {
        unsigned width, height, bits, colorFormat, rowBytes;
        const std::vector<unsigned char>* pixels;  // as delivered (colour blue, green, red)
    };
    std::vector<unsigned char> redBgr(300), blueBgr(1200);
    for (size_t i = 0; i < redBgr.size(); i += 3) redBgr[i + 2] = 200;
    for (size_t i = 0; i < blueBgr.size(); i += 3) blueBgr[i] = 180;
    const Page pages[] = {{10, 10, 8, 0, 10, &grey},    {10, 10, 24, 2, 30, &redBgr}, {20, 20, 24, 2, 60, &blueBgr},
                          {8, 8, 1, 0, 1, &bits},       {4, 4, 8, 1, 4, &indices}};
    for (int convention : {GFILE_CONVENTION_LEGACY, GFILE_CONVENTION_STANDARD}) {
        Convention chosen(convention);
        CBaseFile* h = nullptr;
        ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &h), 0);
        for (int page : {2, 0, 4, 1, 3, 1}) {
            SCOPED_TRACE(testing::Message() << "page " << page << ", convention " << convention);
            const Page& want = pages[page];
            _GFILE_INFO info{};
            tagRGBQUAD palette[256] = {};
            ASSERT_EQ(ReadGFilePageHeader(h, page, &info, palette), 0);
            EXPECT_EQ(info.width, want.width);
            EXPECT_EQ(info.height, want.height);
            EXPECT_EQ(info.bitsPerPixel, want.bits);
            EXPECT_EQ(info.colorFormat, want.colorFormat);
            EXPECT_EQ(palette[3].rgbGreen, page == 4 ? 252 : 3);
            std::vector<unsigned char> got(want.rowBytes * want.height + 16, 0xA5);
            ASSERT_EQ(ReadGFilePage(h, page, static_cast<int>(want.rowBytes), static_cast<int>(want.height), got.data(), nullptr), 0);
            EXPECT_TRUE(std::equal(want.pixels->begin(), want.pixels->end(), got.begin()));
            EXPECT_TRUE(testutil::GuardIntact(got, want.pixels->size()));
            // Page 0's layout does not fit the others: refused, nothing written.
            if (page != 0) {
                std::vector<unsigned char> asPage0(100, 0xA5);
                EXPECT_EQ(ReadGFilePage(h, page, 10, 10, asPage0.data(), nullptr), -3);
                EXPECT_NE(Refusal().find("page " + std::to_string(page)), std::string::npos) << Refusal();
                EXPECT_EQ(asPage0, std::vector<unsigned char>(100, 0xA5));
            }
        }
        _GFILE_INFO info{};
        EXPECT_EQ(ReadGFilePageHeader(h, 5, &info, nullptr), -5);
        EXPECT_EQ(ReadGFilePageHeader(nullptr, 0, &info, nullptr), -5);
        CloseGFile(h);
        // Without a reading stream the object opens the file itself.
        ASSERT_EQ(OpenGFile(path.c_str(), &h), 0);
        EXPECT_EQ(ReadGFilePageHeader(h, 2, &info, nullptr), 0);
        EXPECT_EQ(info.width, 20u);
        CloseGFile(h);
    }
    // Formats of one layout describe it for every page they have.
    const std::string bmp = dir / "one.bmp";
    ASSERT_EQ(WritePage(bmp, testutil::MakeInfo(6, 3, 24, 2), Pattern(54, 2)), 0);
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile(bmp.c_str(), &h), 0);
    _GFILE_INFO info{}, header{};
    ASSERT_EQ(ReadGFileHeader(bmp.c_str(), &header), 0);
    EXPECT_EQ(ReadGFilePageHeader(h, 0, &info, nullptr), 0);
    EXPECT_EQ(memcmp(&info, &header, sizeof info), 0);
    EXPECT_EQ(ReadGFilePageHeader(h, 1, &info, nullptr), -5);
    CloseGFile(h);
}

TEST(Tiff, StoredSamplesAsLibtiffDecodesThem) {
    TempDir dir;
    Convention standard(GFILE_CONVENTION_STANDARD);
    // FillOrder 2: libtiff (and PIL, tifffile) reverse the bits of every byte
    // before the samples are taken, uncompressed data included.
    const std::vector<unsigned char> words = {0x01, 0x80, 0xE8, 0x03, 0x0F, 0xF0, 0x55, 0x00};
    std::vector<unsigned char> reversed;
    for (unsigned char b : words) {
        unsigned char r = 0;
        for (int k = 0; k < 8; ++k) r = static_cast<unsigned char>(r | ((b >> k) & 1) << (7 - k));
        reversed.push_back(r);
    }
    // RGB with a fourth sample that no ExtraSamples tag declares: libtiff
    // takes it as an extra sample of unspecified meaning; the page is RGB.
    const std::vector<unsigned char> rgbx = {10, 20, 30, 99, 40, 50, 60, 98};
    // Uncompressed YCbCr, 2 x 1 subsampling: units of two Y, Cb, Cr, fewer
    // bytes than the RGB they decode to. Neutral chroma gives grey = Y.
    const unsigned yw = 64, yh = 32;
    std::vector<unsigned char> units, luma;
    for (unsigned i = 0; i < yw * yh / 2; ++i) {
        unsigned char y0 = static_cast<unsigned char>(16 + i % 200), y1 = static_cast<unsigned char>(235 - i % 190);
        units.insert(units.end(), {y0, y1, 128, 128});
        luma.insert(luma.end(), {y0, y0, y0, y1, y1, y1});
    }
    struct Case {
        const char* name;
        std::vector<unsigned char> file, want;
        unsigned bits, colorFormat, rowBytes, rows;
    } cases[] = {
        {"fill order 2", CraftTiff(PlainTags(2, 2, {16}, 1, 8, {{273, 4, {8}}, {266, 3, {2}}}), words), reversed, 16, 0, 4, 2},
        {"RGB and an undeclared sample", CraftTiff(PlainTags(2, 1, {8, 8, 8, 8}, 2, 8, {{273, 4, {8}}}), rgbx),
         {30, 20, 10, 60, 50, 40}, 24, 2, 6, 1},
        {"YCbCr 2 x 1", CraftTiff(PlainTags(yw, yh, {8, 8, 8}, 6, yw * yh * 2, {{273, 4, {8}}, {530, 3, {2, 1}}}), units),
         luma, 24, 2, yw * 3, yh},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "case.tif";
        testutil::WriteBytes(path, c.file);
        _GFILE_INFO info{};
        ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
        EXPECT_EQ(info.bitsPerPixel, c.bits);
        EXPECT_EQ(info.colorFormat, c.colorFormat);
        std::vector<unsigned char> got(c.rowBytes * c.rows);
        ASSERT_EQ(ReadGFile(path.c_str(), 0, static_cast<int>(c.rowBytes), static_cast<int>(c.rows), got.data(), nullptr), 0)
            << Refusal();
        EXPECT_EQ(got, c.want);
    }
    // Palette indices with alpha: refused in words of their own.
    const std::string path = dir / "palette-alpha.tif";
    std::vector<uint32_t> map(3 * 256, 0);
    testutil::WriteBytes(path, CraftTiff(PlainTags(2, 1, {8, 8}, 3, 4, {{273, 4, {8}}, {320, 3, map}, {338, 3, {2}}}),
                                         {1, 255, 2, 0}));
    std::vector<unsigned char> got(4);
    EXPECT_EQ(ReadGFile(path.c_str(), 0, 2, 1, got.data(), nullptr), -2);
    EXPECT_EQ(Refusal(), "TIFF with palette indices and an alpha sample is not supported");
}

TEST(Tiff, OldStyleJpegPageReadTwiceThroughOneHandleIsTheSame) {
    const std::string path = std::string(KADRIX_SOURCE_DIR) + "/tests/corpus/tif/ojpeg-second-read.tif";
    _GFILE_INFO info{};
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    ASSERT_EQ(info.colorFormat, 2u);
    const int rowBytes = static_cast<int>(info.width * 3), rows = static_cast<int>(info.height);
    std::vector<unsigned char> fresh(static_cast<size_t>(rowBytes) * rows);
    ASSERT_EQ(ReadGFile(path.c_str(), 0, rowBytes, rows, fresh.data(), nullptr), 0);
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &h), 0);
    for (int k = 0; k < 3; ++k) {
        std::vector<unsigned char> again(fresh.size());
        ASSERT_EQ(ReadGFilePage(h, 0, rowBytes, rows, again.data(), nullptr), 0);
        EXPECT_EQ(again, fresh) << "read " << k;
        EXPECT_EQ(ReadGFilePageHeader(h, 0, &info, nullptr), 0);
    }
    CloseGFile(h);
}

TEST(Tiff, HostileAndDamagedFilesGiveErrors) {
    TempDir dir;
    std::vector<unsigned char> good = CraftGrey(16, 16, 1, Pattern(256, 5));
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        int header, read;  // results of ReadGFileHeader and of ReadGFilePage
    };
    std::vector<unsigned char> truncated(good.begin(), good.begin() + 100);
    std::vector<unsigned char> cutPixels = good;
    cutPixels.erase(cutPixels.begin() + 8 + 100, cutPixels.begin() + 8 + 256);  // strips now point past the data
    std::vector<Case> cases = {
        {"text", std::vector<unsigned char>({'h', 'e', 'l', 'l', 'o', '\n'}), -3, -3},
        {"empty", {}, -3, -3},
        {"truncated", truncated, -3, -3},
        {"huge", CraftTiff({{256, 4, {100000}}, {257, 4, {100000}}, {258, 3, {16}}, {259, 3, {1}}, {262, 3, {1}},
                            {273, 4, {8}}, {277, 3, {1}}, {278, 4, {100000}}, {279, 4, {16}}},
                           Pattern(16, 1)),
         0, -3},
        {"strip past end", CraftTiff({{256, 4, {16}}, {257, 4, {16}}, {258, 3, {8}}, {259, 3, {1}}, {262, 3, {1}},
                                      {273, 4, {8}}, {277, 3, {1}}, {278, 4, {16}}, {279, 4, {4000}}},
                                     Pattern(16, 1)),
         0, -3},
        {"lzw garbage", CraftTiff({{256, 4, {16}}, {257, 4, {16}}, {258, 3, {8}}, {259, 3, {5}}, {262, 3, {1}},
                                   {273, 4, {8}}, {277, 3, {1}}, {278, 4, {16}}, {279, 4, {64}}},
                                  Pattern(64, 2)),
         0, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / (std::string("hostile_") + c.name + ".tif");
        testutil::WriteBytes(path, c.bytes);
        testing::internal::CaptureStderr();
        _GFILE_INFO info{};
        EXPECT_EQ(ReadGFileHeader(path.c_str(), &info), c.header);
        CBaseFile* h = nullptr;
        int open = OpenGFileStream(path.c_str(), 0, &h);
        std::vector<unsigned char> pixels(256);
        int read = open != 0 ? open : ReadGFilePage(h, 0, 16, 16, pixels.data(), nullptr);
        const std::string why = Refusal();
        CloseGFile(h);
        EXPECT_EQ(read, c.read);
        // libtiff's complaint is the refusal's words, never printed.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_NE(why.find(std::string(c.name) == "huge" ? "damaged TIFF" : "(libtiff: "), std::string::npos) << why;
    }
    _GFILE_INFO info{};
    EXPECT_EQ(ReadGFileHeader((dir / "missing.tif").c_str(), &info), -3);
    int pages = 0;
    EXPECT_EQ(ReadGFilePagesNumber((dir / "missing.mpt").c_str(), &pages), -3);
    std::vector<unsigned char> pixels(16);
    EXPECT_EQ(WritePage(dir / "bad.tif", testutil::MakeInfo(4, 4, 8, 3), pixels), -4);
    EXPECT_EQ(WritePage(dir / "zero.tif", testutil::MakeInfo(0, 4, 8, 0), pixels), -4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(WritePage(dir / "nodir/x.tif", testutil::MakeInfo(4, 4, 8, 0), pixels), -4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(testutil::Exists(dir / "bad.tif"));
}

TEST(Tiff, HelpersCorrectDepthAndTellColorMapWidth) {
    struct Case {
        unsigned bits, colorFormat;
        int maxSample;
        unsigned expect;
    } cases[] = {
        {16, 0, 0, 10},     {16, 0, 1, 8},      {16, 0, 255, 8},    {16, 0, 256, 9},  {16, 0, 1023, 10},
        {16, 0, 4095, 12},  {16, 0, 16383, 14}, {16, 0, 32767, 15}, {16, 0, 65535, 16},
        {48, 2, 0, 30},     {48, 2, 255, 24},   {48, 2, 1023, 30},  {48, 2, 4096, 39}, {30, 2, 65535, 48},
        {16, 1, 0, 16},     {8, 0, 0, 8},       {24, 2, 0, 24},     {12, 0, 4095, 12},
    };
    for (const Case& c : cases) {
        _GFILE_INFO info = testutil::MakeInfo(1, 1, c.bits, c.colorFormat);
        CorrectPixelSize(&info, c.maxSample);
        EXPECT_EQ(info.bitsPerPixel, c.expect) << c.bits << " " << c.colorFormat << " " << c.maxSample;
    }
    unsigned short low[3] = {0, 255, 10}, high[3] = {0, 256, 10};
    EXPECT_EQ(Is16ColorMap(3, low, low, low), 0);
    EXPECT_EQ(Is16ColorMap(3, low, low, high), 1);
    EXPECT_EQ(Is16ColorMap(1, high, high, high), 0);
}

TEST(Tiff, MutatedDirectoriesNeverCrashOrOverrun) {
    TempDir dir;
    const unsigned w = 12, h = 6;
    struct Source {
        unsigned bits, colorFormat;
        size_t rowBytes;
    } sources[] = {{24, 2, w * 3}, {48, 2, w * 6}, {16, 0, w * 2}, {8, 1, w}};
    std::string bad = dir / "mutated.mpt";
    // libtiff's complaints about the damage go to a file, not the test log.
    fflush(stderr);
    int saved = dup(2);
    int noise = open((dir / "noise.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(noise, 2);
    close(noise);
    for (const Source& src : sources) {
        std::string good = dir / "good.mpt";
        ASSERT_EQ(WritePage(good, testutil::MakeInfo(w, h, src.bits, src.colorFormat), Pattern(src.rowBytes * h, 1)), 0);
        std::vector<unsigned char> bytes = testutil::ReadBytes(good);
        size_t ifd = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | static_cast<size_t>(bytes[7]) << 24;
        for (unsigned seed = 0; seed < 150; ++seed) {
            // Damage the directory and the arrays behind it (the pixels come first).
            std::vector<unsigned char> mutated = bytes, r = Pattern(8, seed + src.bits);
            for (int k = 0; k < 3; ++k)
                mutated[ifd + (r[2 * k] << 8 | r[2 * k + 1]) % (bytes.size() - ifd)] ^= static_cast<unsigned char>(r[6 + (k & 1)] | 1);
            testutil::WriteBytes(bad, mutated);
            _GFILE_INFO info{};
            tagRGBQUAD palette[256];
            int pages = 0;
            EXPECT_LE(ReadGFileHeaderAndPalette(bad.c_str(), &info, palette), 0);
            EXPECT_LE(ReadGFilePagesNumber(bad.c_str(), &pages), 0);
            std::vector<unsigned char> pixels(src.rowBytes * h);  // exactly the request
            EXPECT_LE(ReadGFile(bad.c_str(), 0, static_cast<int>(src.rowBytes), h, pixels.data(), nullptr), 0);
        }
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
}

// ---------------------------------------------------------------------------
// The standard convention
// ---------------------------------------------------------------------------

namespace {

std::string TiffInfo(const std::string& path) {
    std::string out;
    EXPECT_EQ(testutil::Run("tiffinfo '" + path + "' 2>&1", &out), 0) << out;
    return out;
}

}  // namespace

TEST(TiffStandard, SixteenBitSamplesAndDirectoriesAsTheFileSays) {
    if (!HavePil() || testutil::Run("/usr/bin/python3 -c 'import tifffile' 2>/dev/null") != 0) GTEST_SKIP() << "tifffile missing";
    TempDir dir;
    std::string out;
    // 16-bit grey without MaxSampleValue, and three pages in one ".tif".
    ASSERT_EQ(RunPython(dir, R"(
import sys, numpy, tifffile
d = sys.argv[1]
tifffile.imwrite(d + '/g16.tif', numpy.full((4, 6), 40000, numpy.uint16))
tifffile.imwrite(d + '/three.tif', numpy.stack([numpy.full((4, 6), 10 * (k + 1), numpy.uint8) for k in range(3)]), photometric='minisblack')
)", &out), 0) << out;
    const std::string g16 = dir / "g16.tif", three = dir / "three.tif";
    struct Case {
        int convention;
        unsigned depth;
        uint16_t value;
        int pages;
    } cases[] = {{GFILE_CONVENTION_LEGACY, 10, 40000 >> 6, 1}, {GFILE_CONVENTION_STANDARD, 16, 40000, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.convention);
        Convention convention(c.convention);
        _GFILE_INFO info{};
        ASSERT_EQ(ReadGFileHeader(g16.c_str(), &info), 0);
        EXPECT_EQ(info.bitsPerPixel, c.depth);
        std::vector<unsigned char> px(12 * 4);
        ASSERT_EQ(ReadGFile(g16.c_str(), 0, 12, 4, px.data(), nullptr), 0);
        EXPECT_EQ(Sample16(px, 23), c.value);

        int pages = 0;
        ASSERT_EQ(ReadGFilePagesNumber(three.c_str(), &pages), 0);
        EXPECT_EQ(pages, c.pages);
        // Pages are directories either way when the caller asks by number.
        CBaseFile* h = nullptr;
        ASSERT_EQ(OpenGFileStream(three.c_str(), 0, &h), 0);
        std::vector<unsigned char> page(24);
        EXPECT_EQ(ReadGFilePage(h, 2, 6, 4, page.data(), nullptr), 0);
        EXPECT_EQ(page[5], 30);
        EXPECT_EQ(ReadGFilePage(h, 3, 6, 4, page.data(), nullptr), -5);
        CloseGFile(h);
    }
}

// PIL and others scale a palette's 8-bit colours by 256, this library by
// 257: the standard convention reads both back as written.
TEST(TiffStandard, SixteenBitColorMapReadAsItsHighByte) {
    TempDir dir;
    const std::string path = dir / "scaled256.tif";
    testutil::WriteBytes(path, CraftTiff({{256, 4, {4}}, {257, 4, {1}}, {258, 3, {2}}, {259, 3, {1}}, {262, 3, {3}},
                                          {273, 4, {8}}, {277, 3, {1}}, {278, 4, {1}}, {279, 4, {1}},
                                          {320, 3, {255 * 256, 128 * 256, 1 * 256, 255 * 257, 0, 7 * 256, 200 * 257, 0,
                                                    0, 0, 0, 65535}}},
                                         {0x1B}));
    struct Case {
        int convention;
        uint8_t red0, red1, red2, red3, green1;
    } cases[] = {{GFILE_CONVENTION_LEGACY, 254, 127, 0, 255, 6}, {GFILE_CONVENTION_STANDARD, 255, 128, 1, 255, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.convention);
        Convention convention(c.convention);
        _GFILE_INFO info{};
        tagRGBQUAD got[256];
        ASSERT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &info, got), 0);
        EXPECT_EQ(got[0].rgbRed, c.red0);
        EXPECT_EQ(got[1].rgbRed, c.red1);
        EXPECT_EQ(got[2].rgbRed, c.red2);
        EXPECT_EQ(got[3].rgbRed, c.red3);
        EXPECT_EQ(got[1].rgbGreen, c.green1);
        EXPECT_EQ(got[2].rgbGreen, 200);  // scaled by 257: the same either way
        EXPECT_EQ(got[3].rgbBlue, 255);
    }
}

TEST(TiffStandard, WrittenFilesUseLargeStripsGreyAndCompressionAndStayClean) {
    if (!HavePil() || !testutil::HaveTool("tiffinfo") || !testutil::HaveTool("convert") ||
        testutil::Run("/usr/bin/python3 -c 'import tifffile' 2>/dev/null") != 0)
        GTEST_SKIP() << "peers missing";
    TempDir dir;
    const unsigned w = 200, h = 700;
    std::vector<unsigned char> grey = Pattern(w * h, 3), bgr = Pattern(w * h * 3, 4);
    std::vector<unsigned char> deep = DeepPattern(w * h, 16, 5), deepColour = DeepPattern(w * h * 3, 16, 6);
    std::vector<unsigned char> record(1024, 0);
    memcpy(record.data(), "QIB_BD1", 8);
    record[815] = 200;  // 200 frames per second
    {
        Convention standard(GFILE_CONVENTION_STANDARD);
        // No palette, or the grey ramp: stored as grey. Uncompressed: one strip per page.
        ASSERT_EQ(WritePage(dir / "ramp.tif", testutil::MakeInfo(w, h, 8, 1, 0, 1), grey, nullptr, record.data()), 0);
        std::string listing = TiffInfo(dir / "ramp.tif");
        EXPECT_NE(listing.find("min-is-black"), std::string::npos) << listing;
        EXPECT_NE(listing.find("Rows/Strip: 700"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("Color Map"), std::string::npos) << listing;
        _GFILE_INFO back{};
        ASSERT_EQ(ReadGFileHeader((dir / "ramp.tif").c_str(), &back), 0);
        EXPECT_EQ(back.colorFormat, 0u);
        EXPECT_FLOAT_EQ(back.frameRate, 200.0f);  // from the record
        std::vector<unsigned char> extra(1024), px(w * h);
        ASSERT_EQ(ReadGFile((dir / "ramp.tif").c_str(), 0, w, h, px.data(), extra.data()), 0);
        EXPECT_EQ(px, grey);
        EXPECT_EQ(extra, record);

        struct Out {
            const char* name;
            int compression;
            const char* scheme;
            _GFILE_INFO info;
            const std::vector<unsigned char>* pixels;
        } outs[] = {
            {"g8.tif", GFILE_TIFF_COMPRESSION_LZW, "LZW", testutil::MakeInfo(w, h, 8, 0), &grey},
            {"g16.tif", GFILE_TIFF_COMPRESSION_DEFLATE, "AdobeDeflate", testutil::MakeInfo(w, h, 16, 0), &deep},
            {"c24.tif", GFILE_TIFF_COMPRESSION_NONE, "None", testutil::MakeInfo(w, h, 24, 2), &bgr},
            {"c48.mpt", GFILE_TIFF_COMPRESSION_DEFLATE, "AdobeDeflate", testutil::MakeInfo(w, h, 48, 2), &deepColour},
            {"g8.mpt", GFILE_TIFF_COMPRESSION_DEFLATE, "AdobeDeflate", testutil::MakeInfo(w, h, 8, 0), &grey},
        };
        for (const Out& o : outs) {
            SCOPED_TRACE(o.name);
            ASSERT_EQ(SetGFileTiffCompression(o.compression), 0);
            const std::string path = dir / o.name;
            const bool multi = std::string(o.name).find(".mpt") != std::string::npos;
            CBaseFile* hw = nullptr;
            ASSERT_EQ(OpenGFile(path.c_str(), &hw), 0);
            _GFILE_INFO info = o.info;
            for (int p = 0; p < (multi ? 3 : 1); ++p)
                ASSERT_EQ(WriteGFilePage(hw, p, multi ? 3 : 1, &info, nullptr, nullptr,
                                         const_cast<unsigned char*>(o.pixels->data())), 0);
            CloseGFile(hw);
            std::string text = TiffInfo(path);
            EXPECT_NE(text.find(std::string("Compression Scheme: ") + o.scheme), std::string::npos) << text;
            EXPECT_EQ(text.find("Warning"), std::string::npos) << text;
            EXPECT_EQ(text.find("rror"), std::string::npos) << text;
            std::vector<unsigned char> readBack(o.pixels->size());
            const int rowBytes = static_cast<int>(o.pixels->size() / h);
            CBaseFile* hr = nullptr;
            ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &hr), 0);
            ASSERT_EQ(ReadGFilePage(hr, multi ? 2 : 0, rowBytes, h, readBack.data(), nullptr), 0);
            CloseGFile(hr);
            EXPECT_TRUE(readBack == *o.pixels);
        }
        EXPECT_EQ(SetGFileTiffCompression(3), -5);
        EXPECT_EQ(GetGFileTiffCompression(), GFILE_TIFF_COMPRESSION_DEFLATE);
    }
    // Other readers see the same values: tifffile and PIL the samples, ImageMagick too.
    std::string out;
    ASSERT_EQ(RunPython(dir, R"(
import sys, numpy, tifffile
from PIL import Image
d = sys.argv[1]
for name in ('ramp.tif', 'c24.tif', 'g16.tif', 'c48.mpt', 'g8.mpt'):
    with tifffile.TiffFile(d + '/' + name) as t:
        a = t.pages[len(t.pages) - 1].asarray() if 'g16' not in name else t.pages[0].asarray()
    if a.ndim == 3:
        a = a[:, :, ::-1]  # back to blue, green, red
    open(d + '/' + name + '.tf', 'wb').write(a.astype(a.dtype.newbyteorder('<')).tobytes())
    if name.endswith('.tif'):
        im = numpy.array(Image.open(d + '/' + name))
        if im.ndim == 3:
            im = im[:, :, ::-1]
        assert (im.astype(a.dtype) == a).all(), name
)", &out), 0) << out;
    EXPECT_TRUE(testutil::ReadBytes(dir / "ramp.tif.tf") == grey);
    EXPECT_TRUE(testutil::ReadBytes(dir / "c24.tif.tf") == bgr);
    EXPECT_TRUE(testutil::ReadBytes(dir / "g16.tif.tf") == deep);
    EXPECT_TRUE(testutil::ReadBytes(dir / "c48.mpt.tf") == deepColour);
    EXPECT_TRUE(testutil::ReadBytes(dir / "g8.mpt.tf") == grey);
    ASSERT_EQ(testutil::Run("convert '" + dir / "g16.tif" + "' -depth 16 -endian LSB gray:'" + dir / "g16.im" + "'"), 0);
    EXPECT_TRUE(testutil::ReadBytes(dir / "g16.im") == deep);
    // tifffile needs a codec package for LZW; ImageMagick reads it.
    ASSERT_EQ(testutil::Run("convert '" + dir / "g8.tif" + "' -depth 8 gray:'" + dir / "g8.im" + "'"), 0);
    EXPECT_TRUE(testutil::ReadBytes(dir / "g8.im") == grey);

    // The legacy convention writes as before: a palette image, one row per strip, never compressed.
    SetGFileTiffCompression(GFILE_TIFF_COMPRESSION_LZW);
    ASSERT_EQ(WritePage(dir / "legacy.tif", testutil::MakeInfo(w, h, 8, 1), grey), 0);
    SetGFileTiffCompression(GFILE_TIFF_COMPRESSION_NONE);
    std::string legacy = TiffInfo(dir / "legacy.tif");
    EXPECT_NE(legacy.find("palette color"), std::string::npos) << legacy;
    EXPECT_NE(legacy.find("Rows/Strip: 1\n"), std::string::npos) << legacy;
    EXPECT_NE(legacy.find("Compression Scheme: None"), std::string::npos) << legacy;
}

namespace {

// A multi-page file of `pages` grey pages w x h, page p of pattern seed + p.
void WriteStack(const std::string& path, unsigned w, unsigned h, int pages, int seed, float fps = 0.0f,
                bool records = false) {
    CBaseFile* writer = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &writer), 0);
    _GFILE_INFO info = testutil::MakeInfo(w, h, 8, 0, fps, records ? 1 : 0);
    for (int p = 0; p < pages; ++p) {
        std::vector<unsigned char> pixels = Pattern(w * h, seed + p), record = Pattern(1024, 100 + seed + p);
        memcpy(record.data(), "QIB_BD1", 8);
        ASSERT_EQ(WriteGFilePage(writer, p, pages, &info, nullptr, records ? record.data() : nullptr, pixels.data()), 0);
    }
    ASSERT_EQ(CloseGFile(writer), 0);
}

}  // namespace

TEST(Tiff, ShrunkUnderAnOpenHandleGivesAnErrorNotASignal) {
    TempDir dir;
    const unsigned w = 256, h = 64;
    const std::string path = dir / "rec.mpt";
    {
        // Compressed pages: libtiff reads them itself, not through our pread.
        Convention standard(GFILE_CONVENTION_STANDARD);
        SetGFileTiffCompression(GFILE_TIFF_COMPRESSION_DEFLATE);
        WriteStack(path, w, h, 20, 0);
        SetGFileTiffCompression(GFILE_TIFF_COMPRESSION_NONE);
    }
    CBaseFile* reader = nullptr;
    ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &reader), 0);
    std::vector<unsigned char> pixels(w * h);
    ASSERT_EQ(ReadGFilePage(reader, 2, w, h, pixels.data(), nullptr), 0);
    ASSERT_EQ(truncate(path.c_str(), testutil::FileSize(path) / 3), 0);
    // Pages past the cut: an error (a mapped file would end the process).
    EXPECT_LT(ReadGFilePage(reader, 19, w, h, pixels.data(), nullptr), 0);
    // The handle's offsets are the old file's: it says so for every page,
    // and a handle opened anew reads what is left.
    EXPECT_EQ(ReadGFilePage(reader, 1, w, h, pixels.data(), nullptr), GFILE_ERR_READ);
    char why[512] = "";
    EXPECT_EQ(GetGFileRefusal(why, sizeof why), 0);
    EXPECT_NE(std::string(why).find("is shorter than when it was opened"), std::string::npos) << why;
    CloseGFile(reader);
    ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &reader), 0);
    ASSERT_EQ(ReadGFilePage(reader, 1, w, h, pixels.data(), nullptr), 0);
    EXPECT_EQ(pixels, Pattern(w * h, 1));
    CloseGFile(reader);
}

TEST(Tiff, SplitRecordingReadsAsOneUnderItsName) {
    TempDir dir;
    const unsigned w = 24, h = 10;
    // Parts as the writer leaves them: run.00.mpt, run.01.mpt, run.02.mpt,
    // and one sidecar named after the recording.
    WriteStack(dir / "run.00.mpt", w, h, 4, 0);
    WriteStack(dir / "run.01.mpt", w, h, 4, 4);
    WriteStack(dir / "run.02.mpt", w, h, 2, 8);
    std::vector<unsigned char> sidecar;
    for (int p = 0; p < 10; ++p) {
        std::vector<unsigned char> record = Pattern(1024, 300 + p);
        memcpy(record.data(), "QIB_BD1", 8);
        record[815] = 250;  // the frame rate's low byte
        record[816] = record[817] = record[818] = 0;
        sidecar.insert(sidecar.end(), record.begin(), record.end());
    }
    testutil::WriteBytes(dir / "run.mpt.extra.bin", sidecar);
    const std::string path = dir / "run.mpt";

    int pages = 0;
    ASSERT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
    EXPECT_EQ(pages, 10);
    _GFILE_INFO info{};
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    EXPECT_EQ(info.width, w);
    EXPECT_FLOAT_EQ(info.frameRate, 250.0f);
    CBaseFile* reader = nullptr;
    ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &reader), 0);
    for (int page : {0, 3, 4, 9, 5, 1, 8}) {  // across parts, backwards too
        std::vector<unsigned char> pixels(w * h), record(1024);
        ASSERT_EQ(ReadGFilePage(reader, page, w, h, pixels.data(), record.data()), 0) << page;
        EXPECT_EQ(pixels, Pattern(w * h, page)) << page;
        EXPECT_EQ(record, std::vector<unsigned char>(sidecar.begin() + page * 1024, sidecar.begin() + (page + 1) * 1024));
    }
    std::vector<unsigned char> pixels(w * h);
    EXPECT_EQ(ReadGFilePage(reader, 10, w, h, pixels.data(), nullptr), -5);
    CloseGFile(reader);

    char name[512];
    ASSERT_EQ(GetGFilePartName(path.c_str(), 2, name, sizeof name), 0);
    EXPECT_EQ(std::string(name), dir / "run.02.mpt");
    EXPECT_EQ(GetGFilePartName(path.c_str(), 3, name, sizeof name), -1);
    EXPECT_EQ(GetGFilePartName((dir / "run.00.mpt").c_str(), 0, name, sizeof name), -1);  // a file of its own
    EXPECT_EQ(GetGFilePartName(path.c_str(), 0, name, 4), -5);
    // A part that cannot be read fails the recording rather than shortening it.
    testutil::WriteBytes(dir / "run.01.mpt", {'n', 'o'});
    EXPECT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), -3);
}

// Readers that jump between pages (convert's workers each taking every Nth
// page, a viewer playing backwards) select a directory they have passed by its
// offset: every page in any order, on one handle or on several threads' own,
// is the page read in order.
TEST(Tiff, PagesReadInAnyOrderOnAnyHandleAreThePagesInOrder) {
    TempDir dir;
    const unsigned w = 16, h = 4;
    const int count = 64, threads = 4;
    struct Case {
        std::string path;
        int convention;
    };
    const Case cases[] = {{dir / "rec.mpt", GFILE_CONVENTION_LEGACY},
                          {dir / "stack.tif", GFILE_CONVENTION_STANDARD}};  // directories after the pages
    std::vector<int> inOrder(count), backwards(count), shuffled(count), strided;
    for (int p = 0; p < count; ++p) inOrder[static_cast<size_t>(p)] = p;
    std::reverse_copy(inOrder.begin(), inOrder.end(), backwards.begin());
    shuffled = inOrder;
    std::mt19937 rng(5);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (int start = 0; start < threads; ++start)
        for (int p = start; p < count; p += threads) strided.push_back(p);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Convention chosen(c.convention);
        WriteStack(c.path, w, h, count, 0, 0.0f, true);
        using Page = std::pair<std::vector<unsigned char>, std::vector<unsigned char>>;  // pixels, record
        auto read = [&](CBaseFile* handle, int page) {
            Page got(std::vector<unsigned char>(w * h), std::vector<unsigned char>(1024));
            EXPECT_EQ(ReadGFilePage(handle, page, w, h, got.first.data(), got.second.data()), 0) << page;
            return got;
        };
        CBaseFile* handle = nullptr;
        ASSERT_EQ(OpenGFileStream(c.path.c_str(), 0, &handle), 0);
        std::vector<Page> expected;
        for (int p : inOrder) expected.push_back(read(handle, p));
        CloseGFile(handle);
        for (int p : inOrder) ASSERT_EQ(expected[static_cast<size_t>(p)].first, Pattern(w * h, p)) << p;

        for (const std::vector<int>* order : {&backwards, &shuffled, &strided}) {
            ASSERT_EQ(OpenGFileStream(c.path.c_str(), 0, &handle), 0);
            for (int p : *order) EXPECT_EQ(read(handle, p), expected[static_cast<size_t>(p)]) << p;
            CloseGFile(handle);
        }
        // Each thread its own handle, taking pages as convert's workers do,
        // then all of them again in its own random order.
        std::vector<std::thread> pool;
        std::vector<int> mismatches(threads, 0);
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                CBaseFile* own = nullptr;
                if (OpenGFileStream(c.path.c_str(), 0, &own) != 0) {
                    ++mismatches[static_cast<size_t>(t)];
                    return;
                }
                std::vector<int> order;
                for (int p = t; p < count; p += threads) order.push_back(p);
                std::vector<int> again = inOrder;
                std::mt19937 own_rng(static_cast<unsigned>(t));
                std::shuffle(again.begin(), again.end(), own_rng);
                order.insert(order.end(), again.begin(), again.end());
                for (int p : order)
                    if (read(own, p) != expected[static_cast<size_t>(p)]) ++mismatches[static_cast<size_t>(t)];
                CloseGFile(own);
            });
        for (std::thread& th : pool) th.join();
        EXPECT_EQ(mismatches, std::vector<int>(threads, 0));
    }
}

// A reader that has passed the last page of a recording still being written
// reads the pages added since, in any order; a directory that cannot be read
// stops no jump to the pages after it.
TEST(Tiff, JumpsReachPagesAddedLaterAndPagesPastADamagedDirectory) {
    TempDir dir;
    const unsigned w = 8, h = 3;
    const std::string path = dir / "growing.mpt";
    _GFILE_INFO info = testutil::MakeInfo(w, h, 8, 0);
    CBaseFile* writer = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &writer), 0);
    for (int p = 0; p < 3; ++p)
        ASSERT_EQ(WriteGFilePage(writer, p, 6, &info, nullptr, nullptr, Pattern(w * h, p).data()), 0);
    CBaseFile* reader = nullptr;
    ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &reader), 0);
    std::vector<unsigned char> pixels(w * h);
    for (int p = 0; p < 3; ++p) ASSERT_EQ(ReadGFilePage(reader, p, w, h, pixels.data(), nullptr), 0);
    EXPECT_EQ(ReadGFilePage(reader, 3, w, h, pixels.data(), nullptr), -5);
    ASSERT_EQ(WriteGFilePage(writer, 3, 6, &info, nullptr, nullptr, Pattern(w * h, 3).data()), 0);
    for (int p : {3, 1}) {
        ASSERT_EQ(ReadGFilePage(reader, p, w, h, pixels.data(), nullptr), 0) << p;
        EXPECT_EQ(pixels, Pattern(w * h, p)) << p;
    }
    for (int p = 4; p < 6; ++p)
        ASSERT_EQ(WriteGFilePage(writer, p, 6, &info, nullptr, nullptr, Pattern(w * h, p).data()), 0);
    CloseGFile(writer);
    for (int p : {5, 2, 4}) {
        ASSERT_EQ(ReadGFilePage(reader, p, w, h, pixels.data(), nullptr), 0) << p;
        EXPECT_EQ(pixels, Pattern(w * h, p)) << p;
    }
    CloseGFile(reader);

    // Page 2 lacks its height: it is refused, the pages around it are read.
    std::vector<CraftedPage> pages;
    for (uint32_t p = 0; p < 5; ++p) pages.push_back({PlainTags(4, 4, {8}, 1, 16), Pattern(16, p)});
    pages[2].entries.erase(pages[2].entries.begin() + 1);  // ImageLength
    const std::string damaged = dir / "damaged.mpt";
    testutil::WriteBytes(damaged, CraftTiffPages(pages));
    ASSERT_EQ(OpenGFileStream(damaged.c_str(), 0, &reader), 0);
    pixels.resize(16);
    for (int p : {3, 4, 1, 3, 0, 4}) {
        ASSERT_EQ(ReadGFilePage(reader, p, 4, 4, pixels.data(), nullptr), 0) << p;
        EXPECT_EQ(pixels, Pattern(16, static_cast<unsigned>(p))) << p;
    }
    EXPECT_EQ(ReadGFilePage(reader, 2, 4, 4, pixels.data(), nullptr), -5);
    CloseGFile(reader);
}

TEST(TiffStandard, StackOfPagesOfSeveralLayoutsKeepsEachAsItIs) {
    // Grey pages begin a contiguous stack; a colour page of the same size, a
    // deeper one and a smaller one must each be stored as themselves.
    TempDir dir;
    Convention standard(GFILE_CONVENTION_STANDARD);
    struct Page {
        unsigned width, height, bits, colorFormat, bytes;
    };
    const Page pages[] = {{16, 8, 8, 0, 128}, {16, 8, 24, 2, 384}, {16, 8, 16, 0, 256}, {5, 3, 8, 0, 15}, {16, 8, 8, 0, 128}};
    const int count = static_cast<int>(sizeof pages / sizeof pages[0]);
    const std::string path = dir / "mixed.tif";
    CBaseFile* writer = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &writer), 0);
    for (int p = 0; p < count; ++p) {
        _GFILE_INFO info = testutil::MakeInfo(pages[p].width, pages[p].height, pages[p].bits, pages[p].colorFormat);
        ASSERT_EQ(WriteGFilePage(writer, p, count, &info, nullptr, nullptr, Pattern(pages[p].bytes, p).data()), 0)
            << "page " << p << ": " << Refusal();
    }
    ASSERT_EQ(CloseGFile(writer), 0);
    int back = 0;
    ASSERT_EQ(ReadGFilePagesNumber(path.c_str(), &back), 0);
    ASSERT_EQ(back, count);
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &h), 0);
    for (int p = 0; p < count; ++p) {
        SCOPED_TRACE(testing::Message() << "page " << p);
        _GFILE_INFO info{};
        ASSERT_EQ(ReadGFilePageHeader(h, p, &info, nullptr), 0);
        EXPECT_EQ(info.width, pages[p].width);
        EXPECT_EQ(info.height, pages[p].height);
        EXPECT_EQ(info.bitsPerPixel, pages[p].bits);
        EXPECT_EQ(info.colorFormat, pages[p].colorFormat);
        std::vector<unsigned char> got(pages[p].bytes);
        const int rowBytes = static_cast<int>(pages[p].bytes / pages[p].height);
        ASSERT_EQ(ReadGFilePage(h, p, rowBytes, static_cast<int>(pages[p].height), got.data(), nullptr), 0) << Refusal();
        EXPECT_EQ(got, Pattern(pages[p].bytes, p));
    }
    CloseGFile(h);
    // Readers that take the description's block of pages must not find one.
    const std::vector<unsigned char> bytes = testutil::ReadBytes(path);
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), std::begin("ImageJ="), std::end("ImageJ=") - 1), bytes.end());
}

TEST(TiffStandard, StackIsOneFileWithImageJTimingAndRecords) {
    TempDir dir;
    const unsigned w = 30, h = 20;
    const std::string path = dir / "stack.tif";
    {
        Convention standard(GFILE_CONVENTION_STANDARD);
        WriteStack(path, w, h, 5, 0, 500.0f, true);
        // A stack stopped after 2 of 10 pages says 2 and holds them.
        CBaseFile* writer = nullptr;
        ASSERT_EQ(OpenGFile((dir / "stopped.tif").c_str(), &writer), 0);
        _GFILE_INFO grey = testutil::MakeInfo(w, h, 8, 0);
        for (int p = 0; p < 2; ++p)
            ASSERT_EQ(WriteGFilePage(writer, p, 10, &grey, nullptr, nullptr, Pattern(w * h, p).data()), 0);
        ASSERT_EQ(CloseGFile(writer), 0);
        int stopped = 0;
        ASSERT_EQ(ReadGFilePagesNumber((dir / "stopped.tif").c_str(), &stopped), 0);
        EXPECT_EQ(stopped, 2);
        int pages = 0;
        ASSERT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
        EXPECT_EQ(pages, 5);
        CBaseFile* reader = nullptr;
        ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &reader), 0);
        for (int page : {4, 0, 2}) {
            std::vector<unsigned char> pixels(w * h), record(1024);
            ASSERT_EQ(ReadGFilePage(reader, page, w, h, pixels.data(), record.data()), 0) << page;
            EXPECT_EQ(pixels, Pattern(w * h, page));
            EXPECT_EQ(0, memcmp(record.data() + 8, Pattern(1024, 100 + page).data() + 8, 1016)) << page;
        }
        CloseGFile(reader);
    }
    std::string listing;
    testutil::Run("tiffinfo '" + path + "' 2>&1", &listing);
    EXPECT_NE(listing.find("ImageJ=1.11a"), std::string::npos) << listing;
    EXPECT_NE(listing.find("finterval=0.002"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("Warning"), std::string::npos) << listing;

    // Another writer's stack with an ImageJ frame interval and no records:
    // the interval is the frame rate.
    if (testutil::Run("/usr/bin/python3 -c 'import tifffile' 2>/dev/null") != 0) GTEST_SKIP() << "tifffile missing";
    std::string out;
    ASSERT_EQ(RunPython(dir, R"(
import sys, numpy, tifffile
d = sys.argv[1]
with tifffile.TiffFile(d + '/stack.tif') as t:
    assert len(t.pages) == 5, len(t.pages)
    assert t.imagej_metadata['frames'] == 5 and t.imagej_metadata['images'] == 5, t.imagej_metadata
    # ImageJ reads images= pages as one block from the first page on.
    offsets = [p.dataoffsets[0] for p in t.pages]
    assert offsets == [offsets[0] + 600 * k for k in range(5)], offsets
    # The finished stack's directories after the first follow the pages, as
    # ImageJ and tifffile place them: tifffile then reads the pages as one
    # block without parsing every directory.
    assert t.pages[1].offset > offsets[-1] + 600, t.pages[1].offset
    a = t.asarray()
    assert a.shape == (5, 20, 30), a.shape
    a.tofile(d + '/stack.raw')
with tifffile.TiffFile(d + '/stopped.tif') as t:
    assert len(t.pages) == 2 and t.imagej_metadata['images'] == 2, t.imagej_metadata
tifffile.imwrite(d + '/ij.tif', numpy.arange(3 * 4 * 5, dtype=numpy.uint8).reshape(3, 4, 5), imagej=True,
                 metadata={'axes': 'TYX', 'finterval': 0.04})
)", &out), 0) << out;
    std::vector<unsigned char> all;
    for (int p = 0; p < 5; ++p) {
        std::vector<unsigned char> one = Pattern(w * h, p);
        all.insert(all.end(), one.begin(), one.end());
    }
    EXPECT_TRUE(testutil::ReadBytes(dir / "stack.raw") == all);
    Convention standard(GFILE_CONVENTION_STANDARD);
    _GFILE_INFO info{};
    ASSERT_EQ(ReadGFileHeader((dir / "ij.tif").c_str(), &info), 0);
    EXPECT_FLOAT_EQ(info.frameRate, 25.0f);
}

// Compressed pages encoded by other threads and stored by one writer give
// the file the writer makes from the pixels: libtiff's own strips, stored raw.
TEST(TiffStandard, PagesEncodedApartMakeTheSameStack) {
    TempDir dir;
    Convention standard(GFILE_CONVENTION_STANDARD);
    const unsigned w = 150, h = 530;  // several strips, the last one short
    struct Page {
        _GFILE_INFO info;
        std::vector<unsigned char> pixels;
    };
    const std::vector<Page> pages = {
        {testutil::MakeInfo(w, h, 8, 1, 100.0f), Pattern(w * h, 1)},
        {testutil::MakeInfo(w, h, 24, 2, 100.0f), Pattern(w * h * 3, 2)},
        {testutil::MakeInfo(w, h, 16, 1, 100.0f), DeepPattern(w * h, 12, 3)},
    };
    for (int method : {GFILE_TIFF_COMPRESSION_LZW, GFILE_TIFF_COMPRESSION_DEFLATE}) {
        ASSERT_EQ(SetGFileTiffCompression(method), 0);
        for (size_t k = 0; k < pages.size(); ++k) {
            const Page& page = pages[k];
            GFILE_ENCODED_PAGE* encoded[3] = {};
            int results[3] = {1, 1, 1};
            std::thread encoder([&] {
                for (int p = 0; p < 3; ++p) results[p] = EncodeGFilePage(GFILE_TYPE_MPT, &page.info, page.pixels.data(), &encoded[p]);
            });
            encoder.join();
            const std::string mine = dir / ("mine" + std::to_string(method) + std::to_string(k) + ".mpt");
            const std::string apart = dir / ("apart" + std::to_string(method) + std::to_string(k) + ".mpt");
            CBaseFile* a = nullptr;
            CBaseFile* b = nullptr;
            ASSERT_EQ(OpenGFile(mine.c_str(), &a), 0);
            ASSERT_EQ(OpenGFile(apart.c_str(), &b), 0);
            for (int p = 0; p < 3; ++p) {
                ASSERT_EQ(results[p], 0) << method << " " << k;
                _GFILE_INFO info = page.info;
                ASSERT_EQ(WriteGFilePage(a, p, 3, &info, nullptr, nullptr, const_cast<unsigned char*>(page.pixels.data())), 0);
                ASSERT_EQ(WriteGFileEncodedPage(b, p, 3, &info, nullptr, nullptr, encoded[p]), 0);
                FreeGFileEncodedPage(encoded[p]);
            }
            EXPECT_EQ(CloseGFile(a), 0);
            EXPECT_EQ(CloseGFile(b), 0);
            EXPECT_TRUE(testutil::ReadBytes(mine) == testutil::ReadBytes(apart)) << method << " " << k;
            std::vector<unsigned char> back(page.pixels.size());
            ASSERT_EQ(ReadGFile(apart.c_str(), 2, static_cast<int>(back.size() / h), static_cast<int>(h), back.data(), nullptr), 0);
            EXPECT_TRUE(back == page.pixels) << method << " " << k;
        }
    }
    // Strips made under one compression go into no file of another, and
    // uncompressed pages are left to their writer.
    ASSERT_EQ(SetGFileTiffCompression(GFILE_TIFF_COMPRESSION_LZW), 0);
    GFILE_ENCODED_PAGE* lzw = nullptr;
    ASSERT_EQ(EncodeGFilePage(GFILE_TYPE_MPT, &pages[0].info, pages[0].pixels.data(), &lzw), 0);
    ASSERT_EQ(SetGFileTiffCompression(GFILE_TIFF_COMPRESSION_DEFLATE), 0);
    CBaseFile* c = nullptr;
    const std::string other = dir / "other.mpt";
    ASSERT_EQ(OpenGFile(other.c_str(), &c), 0);
    _GFILE_INFO info = pages[0].info;
    EXPECT_EQ(WriteGFileEncodedPage(c, 0, 1, &info, nullptr, nullptr, lzw), GFILE_ERR_HANDLE);
    CloseGFile(c);
    EXPECT_FALSE(testutil::Exists(other));
    ASSERT_EQ(SetGFileTiffCompression(GFILE_TIFF_COMPRESSION_NONE), 0);
    EXPECT_EQ(EncodeGFilePage(GFILE_TYPE_MPT, &pages[0].info, pages[0].pixels.data(), &lzw), GFILE_ERR_UNSUPPORTED);
    FreeGFileEncodedPage(lzw);
}

// A colour mosaic is kept as grey samples under TIFF/EP's CFA tags, in every
// phase and depth, in both conventions and through MPT recordings: it reads
// back as the same mosaic, and other readers see the samples and the cell.
TEST(Tiff, MosaicPagesKeepTheirPhaseUnderCfaTags) {
    TempDir dir;
    const char* cells[4] = {"1,0,2,1", "1,2,0,1", "0,1,1,2", "2,1,1,0"};
    for (int convention : {GFILE_CONVENTION_LEGACY, GFILE_CONVENTION_STANDARD}) {
        Convention scope(convention);
        for (unsigned depth : {8u, 12u, 16u}) {
            for (unsigned phase = 0; phase < 4; ++phase) {
                for (const char* ext : {"tif", "mpt"}) {
                    SCOPED_TRACE(std::string(ext) + " " + std::to_string(depth) + "-bit phase " + std::to_string(phase) +
                                 " convention " + std::to_string(convention));
                    const std::string path = dir / (std::string("raw.") + ext);
                    _GFILE_INFO info = testutil::MakeInfo(20, 6, 3 * depth, 2);
                    info.bayer = 1;
                    info.bayerPattern = phase;
                    const std::vector<unsigned char> px =
                        depth > 8 ? DeepPattern(20 * 6, depth, phase) : Pattern(20 * 6, phase);
                    CBaseFile* h = nullptr;
                    ASSERT_EQ(OpenGFile(path.c_str(), &h), 0);
                    for (int page = 0; page < 2; ++page)
                        EXPECT_EQ(WriteGFilePage(h, page, 2, &info, nullptr, nullptr,
                                                 const_cast<unsigned char*>(px.data())),
                                  0)
                            << page;
                    CloseGFile(h);
                    _GFILE_INFO back{};
                    back.size = sizeof back;
                    ASSERT_EQ(ReadGFileHeader(path.c_str(), &back), 0);
                    EXPECT_EQ(back.bayer, 1u);
                    EXPECT_EQ(back.bayerPattern, phase);
                    EXPECT_EQ(back.bitsPerPixel, 3 * depth);
                    std::vector<unsigned char> got(px.size());
                    ASSERT_EQ(ReadGFile(path.c_str(), 0, depth > 8 ? 40 : 20, 6, got.data(), nullptr), 0);
                    EXPECT_EQ(got, px);
                    if (depth == 8 && convention == GFILE_CONVENTION_STANDARD && testutil::HaveTool("tiffinfo")) {
                        std::string dump;
                        testutil::Run("tiffinfo " + path + " 2>&1", &dump);
                        EXPECT_NE(dump.find(std::string("CFAPattern: ") + cells[phase]), std::string::npos) << dump;
                        EXPECT_EQ(dump.find("arning"), std::string::npos) << dump;
                    }
                }
            }
        }
    }
}

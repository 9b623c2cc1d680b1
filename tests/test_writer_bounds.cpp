// Every writer reads at most the frame its descriptor describes: callers size
// pixel buffers with FrameSize, so a writer reading more would read past them.
// The buffers here are exactly that size; the sanitizer build catches overruns.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "testutil.h"

TEST(WriterBounds, NoWriterReadsPastTheDescribedFrame) {
    testutil::TempDir dir;
    // Every writer of the table of formats but TP2 and T2C: their writers take
    // the frame and its record as one block, frame size + 1024 bytes.
    std::vector<std::string> extensions;
    GFILE_FORMAT f;
    for (int i = 0; GetGFileFormat(i, &f) == 0; ++i)
        if (f.writes && f.type != GFILE_TYPE_TP2 && f.type != GFILE_TYPE_T2C) extensions.push_back(f.ext);
    const unsigned depths[] = {8, 10, 12, 16, 24, 30, 32, 36, 48};
    const unsigned width = 18, height = 6;
    CBaseFile sizes("x.bmp");
    for (const std::string& ext : extensions) {
        for (unsigned bpp : depths) {
            for (unsigned colorFormat : {0u, 1u, 2u}) {
                std::string path = dir / ("w" + std::to_string(bpp) + "_" + std::to_string(colorFormat) + "." + ext);
                CBaseFile* h = nullptr;
                if (OpenGFile(path.c_str(), &h) != 0) continue;  // no class for this type in the build
                _GFILE_INFO info = testutil::MakeInfo(width, height, bpp, colorFormat, 30.0f);
                std::vector<unsigned char> pixels = testutil::Pattern(sizes.FrameSize(width, height, bpp), bpp);
                tagRGBQUAD palette[256];
                sizes.ResetRGBPalette(palette, 256);
                // Accepted or refused, the write stays inside `pixels`.
                WriteGFilePage(h, 0, 1, &info, palette, nullptr, pixels.data());
                CloseGFile(h);
            }
        }
    }
}

// An encoded page from elsewhere (LoadGFileEncodedPage) with a payload
// altered and its checksum made anew: every writer that stores such pages
// refuses it or stores it, and reads nothing outside it. Payloads cut to
// every short length and with their head words overwritten.
TEST(WriterBounds, EncodedPagesWithAlteredPayloads) {
    testutil::TempDir dir;
    SetGFileConvention(GFILE_CONVENTION_STANDARD);
    SetGFileTiffCompression(GFILE_TIFF_COMPRESSION_LZW);
    const _GFILE_INFO info = testutil::MakeInfo(24, 16, 8, 1, 60.0f, 0);
    const std::vector<unsigned char> px = testutil::Pattern(24 * 16, 5);
    for (const char* ext : {"mcf", "mpg", "mpt"}) {
        const std::string name = dir / (std::string("page.") + ext);
        const int type = GetGFileType(name.c_str());
        GFILE_ENCODED_PAGE* page = nullptr;
        ASSERT_EQ(EncodeGFilePage(type, &info, px.data(), &page), 0) << ext;
        std::vector<unsigned char> saved(static_cast<size_t>(SaveGFileEncodedPage(page, nullptr, 0)));
        SaveGFileEncodedPage(page, saved.data(), static_cast<long long>(saved.size()));
        const size_t payload = saved.size() - 40;
        std::vector<std::vector<unsigned char>> variants;
        for (size_t n = 0; n < std::min<size_t>(payload, 64); ++n) variants.emplace_back(saved.begin(), saved.begin() + 40 + n);
        for (size_t at = 0; at < std::min<size_t>(payload, 16); ++at)
            for (int v : {0x00, 0x7F, 0xFF}) {
                variants.push_back(saved);
                variants.back()[40 + at] = static_cast<unsigned char>(v);
            }
        for (std::vector<unsigned char>& b : variants) {
            const uint32_t n = static_cast<uint32_t>(b.size() - 40);
            for (int k = 0; k < 4; ++k) b[32 + k] = static_cast<unsigned char>(n >> (8 * k));
            const uint32_t crc = static_cast<uint32_t>(crc32(0, b.data() + 40, n));
            for (int k = 0; k < 4; ++k) b[28 + k] = static_cast<unsigned char>(crc >> (8 * k));
            ASSERT_EQ(LoadGFileEncodedPage(b.data(), static_cast<long long>(b.size()), &page), 0);
            CBaseFile* h = nullptr;
            ASSERT_EQ(OpenGFile(name.c_str(), &h), 0);
            const int rc = WriteGFileEncodedPage(h, 0, 1, const_cast<_GFILE_INFO*>(&info), nullptr, nullptr, page);
            EXPECT_TRUE(rc == 0 || rc == GFILE_ERR_HANDLE || rc == GFILE_ERR_WRITE) << ext << " " << rc;
            CloseGFile(h);
        }
        FreeGFileEncodedPage(page);
    }
    SetGFileTiffCompression(GFILE_TIFF_COMPRESSION_NONE);
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
}

// Public conformance suites read through the library and compared with
// independent decodes (tests/conformance/bmp_reference.py): every good file
// exact, every questionable file exact or refused with its reason, every
// bad file refused; in both conventions.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "imagetools.h"
#include "testutil.h"

using testutil::TempDir;

namespace {

const std::string kSuite = std::string(KADRIX_SOURCE_DIR) + "/tests/conformance/bmpsuite";

// The page as 8-bit RGB (or RGBA) rows, or the library's result code.
int DecodeToRgb(const std::string& path, std::vector<unsigned char>* rgb, int* channels, std::string* why) {
    _GFILE_INFO info{};
    tagRGBQUAD palette[256];
    int rc = ReadGFileHeaderAndPalette(path.c_str(), &info, palette);
    if (rc != 0) return rc;
    const size_t w = info.width, h = info.height;
    if (w * h > (1u << 24)) return -100;  // a header this large must be refused by the page read
    size_t rowBytes = info.colorFormat == 4 ? 4 * w : info.colorFormat == 2 ? 3 * w : (w * info.bitsPerPixel + 7) / 8;
    std::vector<unsigned char> page;
    rc = imagetools::ReadFile(path, static_cast<int>(rowBytes), static_cast<int>(h), &page);
    if (rc != 0) {
        char text[512] = "";
        EXPECT_EQ(GetGFileLastRefusal(text, sizeof text), 0) << path << ": refused without a reason";
        *why = text;
        return rc;
    }
    rgb->clear();
    *channels = info.colorFormat == 4 ? 4 : 3;
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            if (info.colorFormat == 4) {
                const unsigned char* p = &page[3 * (y * w + x)];
                rgb->insert(rgb->end(), {p[2], p[1], p[0], page[3 * w * h + y * w + x]});
            } else if (info.colorFormat == 2) {
                const unsigned char* p = &page[y * rowBytes + 3 * x];
                rgb->insert(rgb->end(), {p[2], p[1], p[0]});
            } else {
                const unsigned bits = info.bitsPerPixel, perByte = 8 / bits;
                unsigned byte = page[y * rowBytes + x / perByte];
                unsigned index = (byte >> (8 - bits * (1 + x % perByte))) & ((1u << bits) - 1);
                rgb->insert(rgb->end(), {palette[index].rgbRed, palette[index].rgbGreen, palette[index].rgbBlue});
            }
        }
    return 0;
}

}  // namespace

TEST(Conformance, BmpSuiteExactOrRefused) {
    if (!testutil::HavePil() || !testutil::HaveTool("convert")) GTEST_SKIP() << "PIL or ImageMagick missing";
    TempDir dir;
    ASSERT_EQ(testutil::Run("/usr/bin/python3 '" + std::string(KADRIX_SOURCE_DIR) +
                            "/tests/conformance/bmp_reference.py' '" + kSuite + "' '" + dir.path() + "'"),
              0);
    std::ifstream index(dir / "index.txt");
    struct Reference {
        std::string file, decoder;
        int width, height, channels;
    };
    std::vector<Reference> refs;
    for (Reference r; index >> r.file >> r.width >> r.height >> r.channels >> r.decoder;) refs.push_back(r);
    ASSERT_GT(refs.size(), 60u);

    for (int convention : {GFILE_CONVENTION_LEGACY, GFILE_CONVENTION_STANDARD}) {
        SetGFileConvention(convention);
        int refused = 0;
        for (const Reference& r : refs) {
            SCOPED_TRACE(r.file + " (" + r.decoder + ")");
            std::vector<unsigned char> rgb;
            int channels = 0;
            std::string why;
            int rc = DecodeToRgb(kSuite + "/" + r.file, &rgb, &channels, &why);
            if (rc != 0) {
                EXPECT_EQ(r.file[0], 'q') << "a good file refused: " << why;
                ++refused;
                continue;
            }
            std::string flat = r.file;
            flat[1] = '_';
            EXPECT_EQ(channels, r.channels);
            EXPECT_TRUE(rgb == testutil::ReadBytes(dir / (flat + ".raw"))) << "pixels differ";
        }
        // Huffman, RLE24, embedded JPEG and PNG, 64-bit pixels: pal1huffmsb
        // and rgba64 have a reference decode, the others none at all.
        EXPECT_EQ(refused, 2);

        for (const char* folder : {"b", "x", "q"}) {
            std::string list;
            testutil::Run("ls '" + kSuite + "/" + folder + "'", &list);
            std::istringstream names(list);
            for (std::string name; names >> name;) {
                const std::string file = std::string(folder) + "/" + name;
                if (std::any_of(refs.begin(), refs.end(), [&](const Reference& r) { return r.file == file; })) continue;
                std::vector<unsigned char> rgb;
                int channels = 0;
                std::string why;
                EXPECT_NE(DecodeToRgb(kSuite + "/" + folder + "/" + name, &rgb, &channels, &why), 0) << folder << "/" << name;
            }
        }
    }
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
}

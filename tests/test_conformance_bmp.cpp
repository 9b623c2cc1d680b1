// Public conformance suites read through the library and compared with
// independent decodes stored in the tree (tests/conformance/bmpsuite.ref,
// made by bmp_reference.py beside it): every good file exact, every
// questionable file exact or refused with its reason, every bad file
// refused; in both conventions. No other decoder runs here, so the result
// does not depend on what the installed version of one makes of a cut file.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "imagetools.h"
#include "testutil.h"

using testutil::TempDir;

namespace {

const std::string kSuite = std::string(KADRIX_SOURCE_DIR) + "/tests/conformance/bmpsuite";

// The digest the reference script stores (64-bit FNV-1a, in hex).
std::string Fnv1a64(const std::vector<unsigned char>& bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ull;
    char text[17];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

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
        EXPECT_EQ(GetGFileRefusal(text, sizeof text), 0) << path << ": refused without a reason";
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
    std::ifstream index(std::string(KADRIX_SOURCE_DIR) + "/tests/conformance/bmpsuite.ref");
    struct Reference {
        std::string file, decoder, digest;
        int width, height, channels;
    };
    std::vector<Reference> refs;
    for (Reference r; index >> r.file >> r.width >> r.height >> r.channels >> r.decoder >> r.digest;) refs.push_back(r);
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
            EXPECT_EQ(channels, r.channels);
            EXPECT_EQ(Fnv1a64(rgb), r.digest) << "pixels differ (bmp_reference.py decodes the reference)";
        }
        // Every file with a reference decode is read; Huffman, RLE24,
        // embedded JPEG and PNG and 64-bit pixels have none (refused below).
        EXPECT_EQ(refused, 0);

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

namespace {

// Page `page` of a TIFF in natural sample order (grey, grey+alpha, palette
// index, RGB, RGBA; one value a sample), or the library's result code.
int NaturalTiffPage(const std::string& path, int page, std::vector<uint16_t>* values, int* channels) {
    _GFILE_INFO info{};
    int rc = ReadGFileHeader(path.c_str(), &info);
    if (rc != 0) return rc;
    const size_t w = info.width, h = info.height, bpp = info.bitsPerPixel;
    size_t rowBytes;
    switch (info.colorFormat) {
        case 0: case 1: rowBytes = bpp < 8 ? (w * bpp + 7) / 8 : bpp == 8 ? w : 2 * w; *channels = 1; break;
        case 2: rowBytes = bpp == 24 ? 3 * w : 6 * w; *channels = 3; break;
        case 3: rowBytes = (bpp > 8 ? 4 : 2) * w; *channels = 2; break;
        default: rowBytes = (bpp > 24 ? 8 : 4) * w; *channels = 4; break;
    }
    std::vector<unsigned char> px(rowBytes * h + 64, 0xA5);
    CBaseFile* handle = nullptr;
    rc = OpenGFileStream(path.c_str(), 0, &handle);
    if (rc == 0) rc = ReadGFilePage(handle, page, static_cast<int>(rowBytes), static_cast<int>(h), px.data(), nullptr);
    CloseGFile(handle);
    if (rc != 0) return rc;
    EXPECT_TRUE(testutil::GuardIntact(px, rowBytes * h)) << path;
    auto word = [&](size_t at) { return static_cast<uint16_t>(px[at] | px[at + 1] << 8); };
    values->clear();
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) switch (info.colorFormat) {
                case 0: case 1:
                    if (bpp < 8) {
                        unsigned perByte = static_cast<unsigned>(8 / bpp);
                        values->push_back(static_cast<uint16_t>((px[y * rowBytes + x / perByte] >> (8 - bpp * (1 + x % perByte))) &
                                                                ((1u << bpp) - 1)));
                    } else {
                        values->push_back(bpp == 8 ? px[y * w + x] : word(2 * (y * w + x)));
                    }
                    break;
                case 2:
                    for (int c = 2; c >= 0; --c)
                        values->push_back(bpp == 24 ? px[3 * (y * w + x) + c] : word(6 * (y * w + x) + 2 * c));
                    break;
                case 3:  // a grey plane, then an alpha plane
                    if (bpp > 8)
                        values->insert(values->end(), {word(2 * (y * w + x)), word(2 * (w * h + y * w + x))});
                    else
                        values->insert(values->end(), {px[y * w + x], px[w * h + y * w + x]});
                    break;
                default:  // a colour plane, then an alpha plane
                    for (int c = 2; c >= 0; --c)
                        values->push_back(bpp > 24 ? word(6 * (y * w + x) + 2 * c) : px[3 * (y * w + x) + c]);
                    values->push_back(bpp > 24 ? word(6 * w * h + 2 * (y * w + x)) : px[3 * w * h + y * w + x]);
            }
    return 0;
}

}  // namespace

TEST(Conformance, TiffFilesOfOtherWritersReadAsTheirReadersSee) {
    if (!testutil::HavePil() || !testutil::HaveTool("convert") || !testutil::HaveTool("tiffcp") ||
        !testutil::HaveTool("ffmpeg") || testutil::Run("/usr/bin/python3 -c 'import tifffile' 2>/dev/null") != 0)
        GTEST_SKIP() << "a peer is missing";
    TempDir dir;
    ASSERT_EQ(testutil::Run("/usr/bin/python3 '" + std::string(KADRIX_SOURCE_DIR) + "/tests/conformance/tiff_corpus.py' '" +
                            dir.path() + "'"),
              0);
    SetGFileConvention(GFILE_CONVENTION_STANDARD);
    std::ifstream index(dir / "index.txt");
    int files = 0;
    for (std::string line; std::getline(index, line);) {
        std::istringstream fields(line);
        std::string name, second;
        fields >> name >> second;
        SCOPED_TRACE(name);
        ++files;
        const std::string path = dir / name;
        std::vector<uint16_t> values;
        int channels = 0;
        if (second == "refused") {
            int rc = NaturalTiffPage(path, 0, &values, &channels);
            EXPECT_EQ(rc, -2);
            char why[256] = "";
            GetGFileRefusal(why, sizeof why);
            EXPECT_NE(std::string(why).find("is not supported"), std::string::npos) << why;
            continue;
        }
        int pages = std::stoi(second), wantChannels = 0, tolerance = 0;
        std::string reference;
        fields >> wantChannels >> tolerance >> reference;
        int count = 0;
        EXPECT_EQ(ReadGFilePagesNumber(path.c_str(), &count), 0);
        EXPECT_EQ(count, pages);
        ASSERT_EQ(NaturalTiffPage(path, 0, &values, &channels), 0);
        EXPECT_EQ(channels, wantChannels);
        auto bytes = testutil::ReadBytes(dir / reference);
        ASSERT_EQ(bytes.size(), 2 * values.size());
        int worst = 0;
        for (size_t i = 0; i < values.size(); ++i)
            worst = std::max(worst, std::abs(int(bytes[2 * i] | bytes[2 * i + 1] << 8) - int(values[i])));
        EXPECT_LE(worst, tolerance);
    }
    EXPECT_GE(files, 30);
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
}

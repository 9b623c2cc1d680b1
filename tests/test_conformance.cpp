// Files of the world against independent decoders: PngSuite and files made
// by other writers, read in the standard convention, must come out exactly
// as PIL or ImageMagick decode them (in the library's layout, see
// tests/conformance/README.md), or be refused. None may be delivered wrong.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "testutil.h"

namespace {

const std::string kConformance = KADRIX_SOURCE_DIR "/tests/conformance";

struct ConventionScope {
    explicit ConventionScope(int c) { SetGFileConvention(c); }
    ~ConventionScope() { SetGFileConvention(GFILE_CONVENTION_LEGACY); }
};

struct Expected {
    bool refused = false;
    unsigned width = 0, height = 0, bpp = 0, colorFormat = 0;
    int rowBytes = 0, rows = 0;
    std::string palette;  // PLTE bytes in hex, or "-"
    std::vector<unsigned char> pixels;
};

bool HaveReferenceTools() { return testutil::HavePil() && testutil::HaveTool("convert"); }

std::vector<std::string> Files(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                files.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Runs the reference decoder over `files` and reads what it expects.
std::map<std::string, Expected> Reference(const testutil::TempDir& out, const std::vector<std::string>& files) {
    std::string cmd = "/usr/bin/python3 '" + kConformance + "/reference.py' '" + out.path() + "'";
    for (const std::string& f : files) cmd += " '" + f + "'";
    EXPECT_EQ(testutil::Run(cmd + " 2>&1"), 0) << cmd;
    std::map<std::string, Expected> expected;
    std::ifstream manifest(out / "manifest.txt");
    std::string line;
    while (std::getline(manifest, line)) {
        std::istringstream in(line);
        std::string name, word;
        in >> name >> word;
        Expected e;
        if (word == "refused") {
            e.refused = true;
        } else {
            e.width = static_cast<unsigned>(std::stoul(word));
            in >> e.height >> e.bpp >> e.colorFormat >> e.rowBytes >> e.rows >> e.palette;
            e.pixels = testutil::ReadBytes(out / (name + ".raw"));
        }
        expected[name] = e;
    }
    return expected;
}

// Reads `path` as the library delivers it; "" when it matches `e`, else what differs.
std::string Compare(const std::string& path, const Expected& e) {
    _GFILE_INFO info{};
    tagRGBQUAD palette[256];
    int rc = ReadGFileHeaderAndPalette(path.c_str(), &info, palette);
    std::vector<unsigned char> pixels;
    if (rc == 0 && !e.refused) {
        pixels.assign(e.pixels.size() + 64, 0xA5);
        rc = ReadGFile(path.c_str(), 0, e.rowBytes, e.rows, pixels.data(), nullptr);
    } else if (rc == 0) {
        // A broken file may pass the header; its page must not. Room for
        // eight bytes a pixel, the most any kind takes.
        if (info.width == 0 || info.width > 4096 || info.height == 0 || info.height > 4096) {
            rc = -1;
        } else {
            std::vector<unsigned char> page(static_cast<size_t>(info.width) * 8 * info.height);
            rc = ReadGFile(path.c_str(), 0, static_cast<int>(info.width) * 8, static_cast<int>(info.height),
                           page.data(), nullptr);
        }
    }
    if (e.refused) return rc != 0 ? "" : "broken file read as success";
    if (rc != 0) return "refused (result " + std::to_string(rc) + ")";
    std::ostringstream why;
    if (info.width != e.width || info.height != e.height || info.bitsPerPixel != e.bpp ||
        info.colorFormat != e.colorFormat)
        why << "descriptor " << info.width << "x" << info.height << " " << info.bitsPerPixel << " bits format "
            << info.colorFormat << ", expected " << e.width << "x" << e.height << " " << e.bpp << " bits format "
            << e.colorFormat << "; ";
    if (!testutil::GuardIntact(pixels, e.pixels.size())) why << "wrote past the page; ";
    pixels.resize(e.pixels.size());
    if (pixels != e.pixels) {
        size_t at = static_cast<size_t>(std::mismatch(pixels.begin(), pixels.end(), e.pixels.begin()).first -
                                        pixels.begin());
        why << "pixels differ from byte " << at << " (" << +pixels[at] << " for " << +e.pixels[at] << "); ";
    }
    if (e.palette != "-") {
        for (size_t i = 0; i + 6 <= e.palette.size() && i / 6 < 256; i += 6) {
            const tagRGBQUAD& q = palette[i / 6];
            unsigned r = std::stoul(e.palette.substr(i, 2), nullptr, 16),
                     g = std::stoul(e.palette.substr(i + 2, 2), nullptr, 16),
                     b = std::stoul(e.palette.substr(i + 4, 2), nullptr, 16);
            if (q.rgbRed != r || q.rgbGreen != g || q.rgbBlue != b) {
                why << "palette entry " << i / 6 << " differs; ";
                break;
            }
        }
    }
    return why.str();
}

}  // namespace

// Every valid PngSuite file exact in the standard convention, every broken
// one (x*.png) refused.
TEST(Conformance, PngSuiteExactOrRefused) {
    if (!HaveReferenceTools()) GTEST_SKIP() << "needs PIL and ImageMagick";
    testutil::TempDir out;
    std::vector<std::string> files = Files(kConformance + "/pngsuite", ".png");
    ASSERT_GT(files.size(), 170u);
    std::map<std::string, Expected> expected = Reference(out, files);
    ASSERT_EQ(expected.size(), files.size());
    ConventionScope standard(GFILE_CONVENTION_STANDARD);
    int exact = 0, refused = 0;
    for (const std::string& path : files) {
        std::string name = path.substr(path.rfind('/') + 1);
        const Expected& e = expected[name];
        EXPECT_EQ(e.refused, name[0] == 'x') << name << ": the reference disagrees with the suite";
        std::string why = Compare(path, e);
        EXPECT_EQ(why, "") << name;
        if (why.empty()) ++(e.refused ? refused : exact);
    }
    EXPECT_EQ(refused, 14);
    RecordProperty("exact", exact);
}

// The legacy convention reads the 8-bit and lower-depth kinds the same way;
// 16-bit files keep their legacy reading but never deliver more or other
// samples than their descriptor states.
TEST(Conformance, PngSuiteLegacyEightBitKindsExact) {
    if (!HaveReferenceTools()) GTEST_SKIP() << "needs PIL and ImageMagick";
    testutil::TempDir out;
    std::vector<std::string> files = Files(kConformance + "/pngsuite", ".png");
    std::map<std::string, Expected> expected = Reference(out, files);
    for (const std::string& path : files) {
        std::string name = path.substr(path.rfind('/') + 1);
        Expected e = expected[name];
        const bool deep = !e.refused && (e.bpp > 8 && e.bpp != 24);
        if (deep) {
            // Same layout, legacy values: only the size of the page is checked.
            _GFILE_INFO info{};
            ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0) << name;
            EXPECT_EQ(info.colorFormat, e.colorFormat) << name;
            std::vector<unsigned char> pixels(e.pixels.size() + 64, 0xA5);
            EXPECT_EQ(ReadGFile(path.c_str(), 0, e.rowBytes, e.rows, pixels.data(), nullptr), 0) << name;
            EXPECT_TRUE(testutil::GuardIntact(pixels, e.pixels.size())) << name;
            continue;
        }
        EXPECT_EQ(Compare(path, e), "") << name;
    }
}

// Files of the world against independent decoders: PngSuite and files made
// by other writers, read in the standard convention, must come out exactly
// as PIL or ImageMagick decode them (in the library's layout, see
// tests/conformance/README.md), or be refused. None may be delivered wrong.
// PngSuite's decodes are stored in the tree (pngsuite.ref), so its tests run
// no other program; files that other writers make here are decoded here.
#include <dirent.h>

#include <cstdio>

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
    int tolerance = 0;    // largest difference of a sample (lossy decoders' rounding)
    std::vector<unsigned char> pixels;
    std::string digest;   // of the pixels, where only that is stored
    size_t size = 0;      // bytes of the page
};

// The digest tests/conformance/reference.py --store writes (64-bit FNV-1a, hex).
std::string Fnv1a64(const unsigned char* bytes, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
    char text[17];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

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

std::map<std::string, Expected> ReadManifest(const std::string& path, const testutil::TempDir* out);

std::map<std::string, Expected> ReadManifest(const testutil::TempDir& out) {
    return ReadManifest(out / "manifest.txt", &out);
}

// PngSuite as reference.py decoded it when pngsuite.ref was made.
std::map<std::string, Expected> StoredPngSuite() { return ReadManifest(kConformance + "/pngsuite.ref", nullptr); }

// A manifest of reference.py: beside .raw files in `out`, or with digests
// (`stored`, a file of the tree).
std::map<std::string, Expected> ReadManifest(const std::string& path, const testutil::TempDir* out) {
    std::map<std::string, Expected> expected;
    std::ifstream manifest(path);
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
            if (!(in >> e.tolerance)) e.tolerance = 0;
            if (out) {
                e.pixels = testutil::ReadBytes(*out / (name + ".raw"));
                e.size = e.pixels.size();
            } else {
                in >> e.digest;
                e.size = static_cast<size_t>(e.rowBytes) * static_cast<size_t>(e.rows);
            }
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
        pixels.assign(e.size + 64, 0xA5);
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
    if (!testutil::GuardIntact(pixels, e.size)) why << "wrote past the page; ";
    pixels.resize(e.size);
    if (!e.digest.empty()) {
        if (Fnv1a64(pixels.data(), pixels.size()) != e.digest)
            why << "pixels differ from the stored decode (reference.py --store shows it); ";
    } else if (e.tolerance > 0) {
        int worst = 0;
        for (size_t i = 0; i < pixels.size(); ++i) worst = std::max(worst, std::abs(pixels[i] - e.pixels[i]));
        if (worst > e.tolerance) why << "a sample differs by " << worst << "; ";
    } else if (pixels != e.pixels) {
        size_t at = static_cast<size_t>(std::mismatch(pixels.begin(), pixels.end(), e.pixels.begin()).first -
                                        pixels.begin());
        why << "pixels differ from byte " << at << " (" << +pixels[at] << " for " << +e.pixels[at] << "); ";
    }
    if (e.palette != "-") {
        for (size_t i = 0; i + 6 <= e.palette.size() && i / 6 < 256; i += 6) {
            const tagRGBQUAD& q = palette[i / 6];
            auto hexByte = [&](size_t at) { return static_cast<unsigned>(std::stoul(e.palette.substr(at, 2), nullptr, 16)); };
            unsigned r = hexByte(i), g = hexByte(i + 2), b = hexByte(i + 4);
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
    std::vector<std::string> files = Files(kConformance + "/pngsuite", ".png");
    ASSERT_GT(files.size(), 170u);
    std::map<std::string, Expected> expected = StoredPngSuite();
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
    std::vector<std::string> files = Files(kConformance + "/pngsuite", ".png");
    std::map<std::string, Expected> expected = StoredPngSuite();
    for (const std::string& path : files) {
        std::string name = path.substr(path.rfind('/') + 1);
        Expected e = expected[name];
        const bool deep = !e.refused && (e.bpp > 8 && e.bpp != 24);
        if (deep) {
            // Same layout, legacy values: only the size of the page is checked.
            _GFILE_INFO info{};
            ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0) << name;
            EXPECT_EQ(info.colorFormat, e.colorFormat) << name;
            std::vector<unsigned char> pixels(e.size + 64, 0xA5);
            EXPECT_EQ(ReadGFile(path.c_str(), 0, e.rowBytes, e.rows, pixels.data(), nullptr), 0) << name;
            EXPECT_TRUE(testutil::GuardIntact(pixels, e.size)) << name;
            continue;
        }
        EXPECT_EQ(Compare(path, e), "") << name;
    }
}

// Files that ffmpeg, ImageMagick and PIL write from known samples (DPX of
// 8 to 16 bits, 16-bit PNG, CMYK JPEG) read exactly, JPEG within rounding.
TEST(Conformance, OtherWritersFilesReadExactly) {
    if (!HaveReferenceTools()) GTEST_SKIP() << "needs PIL and ImageMagick";
    testutil::TempDir out;
    ASSERT_EQ(testutil::Run("/usr/bin/python3 '" + kConformance + "/external.py' '" + out.path() + "' 2>&1"), 0);
    std::map<std::string, Expected> expected = ReadManifest(out);
    EXPECT_GE(expected.size(), 14u);
    ConventionScope standard(GFILE_CONVENTION_STANDARD);
    for (const auto& item : expected) EXPECT_EQ(Compare(out / item.first, item.second), "") << item.first;
}

// Files that GDAL, OpenImageIO, libvips, GraphicsMagick, netpbm and ffmpeg
// make from known samples (tests/conformance/other_writers.py): each exact,
// or refused by name. A program that is missing, or cannot make or decode
// one of its files, skips (with its version), never fails.
class OtherWriter : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(OtherWriter, FilesReadExactlyOrRefusedByName) {
    const char* program = GetParam().first;
    const std::string tool = GetParam().second;
    if (!testutil::HavePil() || !testutil::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    testutil::TempDir out;
    ASSERT_EQ(testutil::Run("/usr/bin/python3 '" + kConformance + "/other_writers.py' '" + out.path() + "' " + program +
                            " 2>&1"),
              0);
    auto text = [&](const char* file) {
        std::vector<unsigned char> bytes = testutil::ReadBytes(out / file);
        return std::string(bytes.begin(), bytes.end());
    };
    std::string version = text("version.txt"), skipped = text("skipped.txt");
    if (!version.empty() && version.back() == '\n') version.pop_back();
    std::map<std::string, Expected> expected = ReadManifest(out);
    if (expected.empty()) GTEST_SKIP() << version << " made no file:\n" << skipped;
    ConventionScope standard(GFILE_CONVENTION_STANDARD);
    for (const auto& item : expected) {
        SCOPED_TRACE(item.first + " (" + version + ")");
        EXPECT_EQ(Compare(out / item.first, item.second), "");
        if (item.second.refused) {
            char why[512] = "";
            GetGFileRefusal(why, sizeof why);
            EXPECT_NE(std::string(why).find("not supported"), std::string::npos) << "refused without its name: " << why;
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << "judged " << expected.size() << " files; not made or not decoded:\n" << skipped;
}

INSTANTIATE_TEST_SUITE_P(Conformance, OtherWriter,
                         ::testing::Values(std::make_pair("gdal", "gdal_translate"), std::make_pair("oiio", "oiiotool"),
                                           std::make_pair("vips", "vips"), std::make_pair("gm", "gm"),
                                           std::make_pair("netpbm", "pamtotiff"), std::make_pair("ffmpeg", "ffmpeg")),
                         [](const auto& param) { return std::string(param.param.first); });

namespace {

// Samples of `bits` bits for a w x h page of `channels` samples a pixel, in
// the library's layout (bytes, or 16-bit host-order words).
std::vector<unsigned char> Samples(unsigned w, unsigned h, unsigned channels, unsigned bits, unsigned seed) {
    std::vector<unsigned char> out;
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < static_cast<size_t>(w) * h * channels; ++i) {
        x = x * 1103515245u + 12345u;
        uint32_t v = (x >> 8) & ((1u << bits) - 1);
        if (i == 0) v = (1u << bits) - 1;
        if (bits <= 8) {
            out.push_back(static_cast<unsigned char>(v));
        } else {
            out.push_back(static_cast<unsigned char>(v));
            out.push_back(static_cast<unsigned char>(v >> 8));
        }
    }
    return out;
}

// The bytes another program decodes `path` into (its stdout).
std::vector<unsigned char> Decoded(const testutil::TempDir& dir, const std::string& command) {
    std::string out = dir / "decoded.raw";
    EXPECT_EQ(testutil::Run(command + " > '" + out + "' 2>/dev/null"), 0) << command;
    return testutil::ReadBytes(out);
}

// Our layout (blue, green, red; host-order words) as the red, green, blue
// or grey samples another program gives.
std::vector<uint32_t> AsOthersSee(const std::vector<unsigned char>& ours, unsigned channels, unsigned bits) {
    std::vector<uint32_t> out;
    const size_t sampleBytes = bits <= 8 ? 1 : 2, n = ours.size() / sampleBytes;
    for (size_t i = 0; i < n; ++i) {
        size_t at = channels == 3 ? i - i % 3 + (2 - i % 3) : i;
        out.push_back(sampleBytes == 1 ? ours[at] : static_cast<uint32_t>(ours[2 * at] | ours[2 * at + 1] << 8));
    }
    return out;
}

// Another program's samples (bytes, or 16-bit little-endian words) taken
// back to `bits` bits: every scaling they use (shift, bit replication,
// v * 65535 / (2^bits - 1) rounded) keeps the sample in the top bits.
std::vector<uint32_t> AtDepth(const std::vector<unsigned char>& theirs, unsigned outBits, unsigned bits) {
    std::vector<uint32_t> out;
    if (outBits == 8) return std::vector<uint32_t>(theirs.begin(), theirs.end());
    for (size_t i = 0; i + 1 < theirs.size(); i += 2) out.push_back((theirs[i] | theirs[i + 1] << 8u) >> (16 - bits));
    return out;
}

}  // namespace

// What the library writes in the standard convention, other programs read
// with the same values: PNG (PIL, ImageMagick, pngcheck), DPX (ffmpeg,
// ImageMagick for grey) and JPEG (PIL, within its loss).
TEST(Conformance, OtherProgramsReadWhatWeWrite) {
    if (!HaveReferenceTools() || !testutil::HaveTool("ffmpeg") || !testutil::HaveTool("pngcheck"))
        GTEST_SKIP() << "needs PIL, ImageMagick, ffmpeg and pngcheck";
    testutil::TempDir dir;
    ConventionScope standard(GFILE_CONVENTION_STANDARD);
    const unsigned h = 7;
    BORDER_DATA record;
    SetDefaultBorder(&record, 0);
    const std::string py = "/usr/bin/python3 -c \"import sys, numpy; from PIL import Image; "
                           "sys.stdout.buffer.write(numpy.array(Image.open(sys.argv[1])).astype('";
    struct Case {
        const char* name;
        unsigned bpp, colorFormat;
        std::string decoder;  // reads $F, writes samples to stdout
        unsigned outBits;  // of the decoder's samples
        int tolerance;
        unsigned width = 13;
    } cases[] = {
        {"grey8.png", 8, 1, py + "u1').tobytes())\" $F", 8, 0},
        {"rgb24.png", 24, 2, py + "u1').tobytes())\" $F", 8, 0},
        {"grey16.png", 16, 0, py + "<u2').tobytes())\" $F", 16, 0},
        {"grey12.png", 12, 0, py + "<u2').tobytes())\" $F", 16, 0},
        {"rgb48.png", 48, 2, "convert $F -depth 16 -endian LSB rgb:-", 16, 0},
        {"rgb36.png", 36, 2, "convert $F -depth 16 -endian LSB rgb:-", 16, 0},
        // ImageMagick takes colour DPX as linear light and converts it to
        // sRGB on output; "-set colorspace sRGB" asks for the stored samples.
        {"rgb24.dpx", 24, 2, "ffmpeg -v quiet -i $F -f rawvideo -pix_fmt rgb24 -", 8, 0},
        {"rgb24.dpx", 24, 2, "convert $F -set colorspace sRGB rgb:-", 8, 0},
        // ImageMagick 6 leaves 16-bit rows of odd widths unpadded and drops
        // the lone sample of a last 10-bit word: it judges widths of 12.
        {"rgb48.dpx", 48, 2, "convert $F -set colorspace sRGB -depth 16 -endian LSB rgb:-", 16, 0, 12},
        {"rgb48.dpx", 48, 2, "ffmpeg -v quiet -i $F -f rawvideo -pix_fmt rgb48le -", 16, 0},
        {"rgb30.dpx", 30, 2, "ffmpeg -v quiet -i $F -f rawvideo -pix_fmt rgb48le -", 16, 0},
        {"rgb36.dpx", 36, 2, "ffmpeg -v quiet -i $F -f rawvideo -pix_fmt rgb48le -", 16, 0},
        {"grey8.dpx", 8, 0, "ffmpeg -v quiet -i $F -f rawvideo -pix_fmt gray -", 8, 0},
        {"grey16.dpx", 16, 0, "ffmpeg -v quiet -i $F -f rawvideo -pix_fmt gray16le -", 16, 0},
        {"grey10.dpx", 10, 0, "convert $F -depth 16 -endian LSB gray:-", 16, 0, 12},
        {"grey12.dpx", 12, 0, "convert $F -depth 16 -endian LSB gray:-", 16, 0, 12},
        {"grey10.dpx", 10, 0, "ffmpeg -v quiet -i $F -f rawvideo -pix_fmt gray16le -", 16, 0},
        {"grey12.dpx", 12, 0, "ffmpeg -v quiet -i $F -f rawvideo -pix_fmt gray16le -", 16, 0},
        {"rgb24.jpg", 24, 2, py + "u1').tobytes())\" $F", 8, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " read by " + c.decoder);
        const unsigned w = c.width;
        const unsigned channels = c.colorFormat == 2 ? 3 : 1, bits = c.bpp / channels;
        std::vector<unsigned char> px = Samples(w, h, channels, bits, c.bpp);
        if (std::string(c.name).find(".jpg") != std::string::npos)  // a smooth picture for the lossy coder
            for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(40 + (i / 3 % w) * 9 + i % 3 * 20);
        std::string path = dir / c.name;
        CBaseFile* handle = nullptr;
        ASSERT_EQ(OpenGFile(path.c_str(), &handle), 0);
        _GFILE_INFO info = testutil::MakeInfo(w, h, c.bpp, c.colorFormat, 25.0f, 1);
        ASSERT_EQ(WriteGFilePage(handle, 0, 1, &info, nullptr, reinterpret_cast<unsigned char*>(&record), px.data()),
                  0);
        CloseGFile(handle);
        if (path.find(".png") != std::string::npos) {
            std::string out;
            EXPECT_EQ(testutil::Run("pngcheck -v '" + path + "' 2>&1", &out), 0) << out;
        }
        std::string cmd = c.decoder;
        cmd.replace(cmd.find("$F"), 2, "'" + path + "'");
        std::vector<uint32_t> theirs = AtDepth(Decoded(dir, cmd), c.outBits, bits);
        std::vector<uint32_t> want = AsOthersSee(px, channels, bits);
        ASSERT_EQ(theirs.size(), want.size());
        int worst = 0;
        for (size_t i = 0; i < want.size(); ++i)
            worst = std::max(worst, std::abs(static_cast<int>(theirs[i]) - static_cast<int>(want[i])));
        EXPECT_LE(worst, c.tolerance);
        // And it reads back exactly (the lossy one aside), record and all.
        std::vector<unsigned char> back(px.size());
        BORDER_DATA backRecord;
        memset(&backRecord, 0, sizeof backRecord);
        ASSERT_EQ(ReadGFile(path.c_str(), 0, static_cast<int>(px.size() / h), static_cast<int>(h), back.data(),
                            reinterpret_cast<unsigned char*>(&backRecord)),
                  0);
        if (!c.tolerance) {
            EXPECT_EQ(back, px);
        }
        EXPECT_EQ(memcmp(&backRecord, &record, sizeof record), 0);
    }
}

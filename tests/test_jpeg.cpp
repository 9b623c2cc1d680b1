// JPEG pages and the process-wide codec settings: quality, channel order,
// what other tools decode from our files and what we decode from theirs,
// deep pages, short and long requests, damaged files.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "testutil.h"

using testutil::Pattern;
using testutil::TempDir;

namespace {

using testutil::HavePil;
using testutil::RunPython;
using testutil::WritePage;

// The buffer starts as an empty string and the call's return code is dropped, so a call that
// writes nothing gives back "".
std::string Refusal() {
    char text[512] = "";
    GetGFileRefusal(text, sizeof text);
    return text;
}

// Collects what the process writes to stderr while it lives.
class StderrCapture {
public:
    // The flush comes first so that text already buffered goes to the old destination and not into
    // the capture file. Descriptor 2 is then pointed at the file, with the original kept in
    // saved_; fd itself can be closed because descriptor 2 now refers to the same open file.
    explicit StderrCapture(const std::string& file) : file_(file) {
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    // Puts the real stderr back and returns what was caught. The flush must precede dup2, or
    // buffered text would end up on the restored stderr instead of in the file. saved_ turns -1
    // after the first call, so later calls, the destructor's among them, only read the file again.
    std::string Finish() {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
        std::vector<unsigned char> bytes = testutil::ReadBytes(file_);
        return std::string(bytes.begin(), bytes.end());
    }
    // Restores stderr when a failed ASSERT leaves the test early. Declare the capture after the
    // TempDir that holds its file: locals are destroyed in reverse order, so the directory is
    // still there when Finish reads from it.
    ~StderrCapture() { Finish(); }

private:
    std::string file_;
    int saved_ = -1;
};

// A smooth picture (JPEG keeps it within a few levels): `channels` bytes per pixel.
std::vector<unsigned char> Smooth(unsigned w, unsigned h, unsigned channels) {
    // Each channel is a ramp from 20 up to at most 219, with its own slope: channel 0 weighs x by
    // 1 and y by 3, channel 2 the other way round. At 75 x 41 the bottom left pixel is 20 + 120 *
    // 200 / 195 = 143 in channel 0 but 20 + 40 * 200 / 263 = 50 in channel 2, so swapped channels
    // differ far more than JPEG's loss. The + 1 in the divisor keeps a 1 x 1 picture from dividing
    // by zero.
    std::vector<unsigned char> v(static_cast<size_t>(w) * h * channels);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned c = 0; c < channels; ++c)
                v[(static_cast<size_t>(y) * w + x) * channels + c] = static_cast<unsigned char>(
                    20 + (x * (c + 1) + y * (3 - c)) * 200 / ((w - 1) * (c + 1) + (h - 1) * (3 - c) + 1));
    return v;
}

// Largest difference between bytes at the same position. Buffers of different length give 1000,
// more than two bytes can ever differ by (255), so a wrong size fails whatever limit the caller
// compares with.
int MaxDifference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    int worst = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return a.size() == b.size() ? worst : 1000;
}

// Works in place on packed three-byte pixels and is its own inverse; one or two bytes left over at
// the end stay as they are.
void SwapRedBlue(std::vector<unsigned char>& v) {
    for (size_t i = 0; i + 2 < v.size(); i += 3) std::swap(v[i], v[i + 2]);
}

// The pixel bytes of a binary PPM or PGM as djpeg writes it.
std::vector<unsigned char> NetpbmPixels(const std::vector<unsigned char>& file) {
    // Exactly one whitespace byte separates the maximum from the pixels. Skipping more would eat
    // pixels whose value happens to be that of a blank or newline. In "P6\n75 41\n255\n" the loop
    // stops at offset 12 and the pixels start at 13. The min makes a file that is too short give
    // an empty vector.
    size_t at = 0;
    for (int fields = 0; fields < 4 && at < file.size(); ++fields) {  // magic, width, height, maximum
        while (at < file.size() && isspace(file[at])) ++at;
        while (at < file.size() && !isspace(file[at])) ++at;
    }
    return std::vector<unsigned char>(file.begin() + std::min(at + 1, file.size()), file.end());
}

// Starts from the settings in force, so the other fields keep their values. Nothing changes in the
// process until the caller hands the record to SetGCompressionCodec.
_CODEC_INFO WithQuality(unsigned quality) {
    _CODEC_INFO c;
    EXPECT_EQ(GetGCompressionCodec(3, &c), 0);
    c.quality = quality;
    return c;
}

}  // namespace

// The settings belong to the whole process, so this test can only see the defaults if whatever ran
// before it left them in place. It therefore puts them back at its end, as does the quality test.
TEST(JpegCodec, SettingsStartAtDefaultsAndKeepTheFixedName) {
    _CODEC_INFO codec;
    // A recognisable fill: if the refused calls below wrote to the record, size would no longer
    // read 0x5A5A5A5A.
    memset(&codec, 0x5A, sizeof codec);
    EXPECT_EQ(GetGCompressionCodec(2, &codec), -2);
    EXPECT_EQ(codec.size, 0x5A5A5A5Au);  // untouched
    EXPECT_EQ(SetGCompressionCodec(1, &codec), -2);
    int count = 99;
    EXPECT_EQ(EnumGCompressionCodecs(11, &codec, &count), -2);
    EXPECT_EQ(count, 99);

    ASSERT_EQ(GetGCompressionCodec(3, &codec), 0);
    EXPECT_EQ(codec.size, 148u);
    EXPECT_EQ(codec.word1, 0u);
    EXPECT_EQ(codec.word2, 0u);
    EXPECT_EQ(codec.word3, 0u);
    EXPECT_EQ(codec.quality, 10000u);
    EXPECT_STREQ(codec.name, "JPEG Library Version 8.4");

    // All fields get values unlike the defaults, to show which ones are kept: the three words and
    // the quality are, while the name given here is ignored.
    _CODEC_INFO mine{148, 7, 8, 9, 7550, {}};
    strcpy(mine.name, "something else");
    ASSERT_EQ(SetGCompressionCodec(3, &mine), 0);
    // Reads through the class instead of the exported function, which shows that both work on the
    // same settings.
    ASSERT_EQ(CJpgFile::GetCodec(&codec), 0);
    EXPECT_EQ(codec.word1, 7u);
    EXPECT_EQ(codec.word2, 8u);
    EXPECT_EQ(codec.word3, 9u);
    EXPECT_EQ(codec.quality, 7550u);
    EXPECT_STREQ(codec.name, "JPEG Library Version 8.4");

    // Enumeration reports the codec's defaults and not the settings in force: quality is 10000
    // here although 7550 was just set, and word3 is 1 and not 9. The count goes in as 5 and must
    // come back as 1; the second element shows that nothing is written past the first record.
    _CODEC_INFO list[2];
    memset(list, 0x33, sizeof list);
    count = 5;
    ASSERT_EQ(EnumGCompressionCodecs(3, list, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(list[0].size, 148u);
    EXPECT_EQ(list[0].word1, 0u);
    EXPECT_EQ(list[0].word3, 1u);
    EXPECT_EQ(list[0].quality, 10000u);
    EXPECT_STREQ(list[0].name, "JPEG Library Version 8.4");
    EXPECT_EQ(list[1].size, 0x33333333u);  // exactly one record

    // Back to the defaults, since later tests in the same process compress with whatever is set.
    _CODEC_INFO defaults{148, 0, 0, 0, 10000, {}};
    ASSERT_EQ(SetGCompressionCodec(3, &defaults), 0);
}

TEST(JpegCodec, QualityInHundredthsReachesTheQuantisationTables) {
    if (!HavePil()) GTEST_SKIP() << "PIL missing";
    TempDir dir;
    std::vector<unsigned char> pixels = Smooth(32, 16, 3);
    // The setting is divided by 100 and the fraction dropped, not rounded: 7550 gives 75. The
    // result does not fall below 1, so 99 gives 1 and not 0.
    struct Case {
        unsigned setting;
        int libjpegQuality;
    } cases[] = {{10000, 100}, {7550, 75}, {99, 1}};
    for (const Case& c : cases) {
        _CODEC_INFO codec = WithQuality(c.setting);
        ASSERT_EQ(SetGCompressionCodec(3, &codec), 0);
        ASSERT_EQ(WritePage(dir / ("q" + std::to_string(c.libjpegQuality) + ".jpg"), testutil::MakeInfo(32, 16, 24, 2),
                        pixels), 0);
    }
    // Restored before the comparison, so a mismatch found by the script cannot leave a low quality
    // behind for other tests.
    _CODEC_INFO back = WithQuality(10000);
    SetGCompressionCodec(3, &back);
    std::string out;
    // The quantisation tables depend on the quality and not on the picture, so a blank image saved
    // by PIL at the same quality serves as the reference.
    EXPECT_EQ(RunPython(dir, R"(
import sys
from PIL import Image
d = sys.argv[1]
for q in (100, 75, 1):
    Image.new('RGB', (32, 16)).save(d + '/ref.jpg', quality=q)
    assert Image.open(d + '/q%d.jpg' % q).quantization == Image.open(d + '/ref.jpg').quantization, q
)", &out), 0) << out;
}

TEST(Jpeg, ColourAndGreyPagesRoundTripAndOtherToolsAgree) {
    if (!HavePil() || !testutil::HaveTool("djpeg")) GTEST_SKIP() << "PIL or djpeg missing";
    TempDir dir;
    // Neither side is a multiple of 8, so the last blocks in each row and column are only partly
    // filled. A colour row is 75 * 3 = 225 bytes, which would also show up row padding.
    const unsigned w = 75, h = 41;
    std::vector<unsigned char> bgr = Smooth(w, h, 3), grey = Smooth(w, h, 1);
    ASSERT_EQ(WritePage(dir / "colour.jpg", testutil::MakeInfo(w, h, 24, 2), bgr), 0);
    ASSERT_EQ(WritePage(dir / "grey.jpg", testutil::MakeInfo(w, h, 8, 0), grey), 0);
    ASSERT_EQ(WritePage(dir / "palette.jpg", testutil::MakeInfo(w, h, 8, 1), grey), 0);  // stored as grey

    struct Case {
        const char* name;
        const std::vector<unsigned char>& source;
        unsigned bits, colorFormat;
    } cases[] = {{"colour", bgr, 24, 2}, {"grey", grey, 8, 0}, {"palette", grey, 8, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / (std::string(c.name) + ".jpg");
        _GFILE_INFO info{};
        // Reading a header has to leave this field as the caller set it, which is why the expected
        // record carries the same 1234.
        info.cameraSerial = 1234;
        tagRGBQUAD palette[256] = {};
        ASSERT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &info, palette), 0);
        _GFILE_INFO want = testutil::MakeInfo(w, h, c.bits, c.colorFormat);
        want.cameraSerial = 1234;
        testutil::ExpectInfo(info, want);
        // The palette comes back as a grey ramp, entry i holding level i, for colour pages as well
        // as for grey ones.
        EXPECT_EQ(palette[200].rgbRed, 200);
        EXPECT_EQ(palette[200].rgbReserved, 1);

        size_t channels = c.bits / 8;
        std::vector<unsigned char> ours(c.source.size());
        ASSERT_EQ(ReadGFile(path.c_str(), 0, static_cast<int>(w * channels), h, ours.data(), nullptr), 0);
        EXPECT_LE(MaxDifference(ours, c.source), 12);  // within JPEG's loss, channel order kept

        // djpeg decodes the very same pixels (red first).
        std::string out;
        ASSERT_EQ(testutil::Run("djpeg '" + path + "' > '" + path + ".pnm'", &out), 0);
        std::vector<unsigned char> theirs = NetpbmPixels(testutil::ReadBytes(path + ".pnm"));
        if (channels == 3) SwapRedBlue(theirs);
        // Equality is exact here, while the source is matched within 12: the loss happened during
        // compression, and two decoders of the same file should agree to the byte.
        EXPECT_EQ(theirs, ours);
    }

    std::string out;
    ASSERT_EQ(RunPython(dir, R"(
import sys
from PIL import Image
d = sys.argv[1]
for name, mode in (('colour', 'RGB'), ('grey', 'L')):
    im = Image.open(d + '/' + name + '.jpg')
    assert im.mode == mode, (name, im.mode)
    open(d + '/' + name + '.pil', 'wb').write(im.tobytes())
)", &out), 0) << out;
    // PIL's pixels are held against the source with the same margin of 12, not against our
    // decoding, so small differences in its rounding do not matter.
    std::vector<unsigned char> pilColour = testutil::ReadBytes(dir / "colour.pil");
    SwapRedBlue(pilColour);
    EXPECT_LE(MaxDifference(pilColour, bgr), 12);
    EXPECT_LE(MaxDifference(testutil::ReadBytes(dir / "grey.pil"), grey), 12);
    if (testutil::HaveTool("convert")) {
        // The / binds tighter than +, so each path is joined before the command string is put
        // together. The rgb: output is bare pixel bytes, red first, with no header to skip.
        ASSERT_EQ(testutil::Run("convert '" + dir / "colour.jpg" + "' -depth 8 rgb:'" + dir / "colour.im" + "'"), 0);
        std::vector<unsigned char> im = testutil::ReadBytes(dir / "colour.im");
        SwapRedBlue(im);
        EXPECT_LE(MaxDifference(im, bgr), 12);
    }
}

TEST(Jpeg, ReadsProgressiveAndGreyFilesOfOtherTools) {
    if (!HavePil() || !testutil::HaveTool("djpeg") || !testutil::HaveTool("convert")) GTEST_SKIP() << "tools missing";
    TempDir dir;
    std::string out;
    ASSERT_EQ(RunPython(dir, R"(
import sys, subprocess
import numpy as np
from PIL import Image
d = sys.argv[1]
y, x = np.mgrid[0:45, 0:67]
rgb = np.stack([(x * 3) % 256, (y * 5) % 256, (x + y) % 256], axis=2).astype(np.uint8)
Image.fromarray(rgb, 'RGB').save(d + '/pil_progressive.jpg', quality=90, progressive=True)
Image.fromarray(rgb[:, :, 1], 'L').save(d + '/pil_grey.jpg', quality=85)
Image.fromarray(rgb, 'RGB').save(d + '/src.png')
subprocess.run(['convert', d + '/src.png', '-colorspace', 'Gray', '-quality', '80', d + '/im_grey.jpg'], check=True)
subprocess.run(['convert', d + '/src.png', '-interlace', 'JPEG', '-sampling-factor', '1x1', d + '/im_progressive.jpg'], check=True)
)", &out), 0) << out;
    struct Case {
        const char* name;
        unsigned bits;
    } cases[] = {{"pil_progressive", 24}, {"pil_grey", 8}, {"im_grey", 8}, {"im_progressive", 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / (std::string(c.name) + ".jpg");
        _GFILE_INFO info{};
        ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
        EXPECT_EQ(info.width, 67u);
        EXPECT_EQ(info.height, 45u);
        EXPECT_EQ(info.bitsPerPixel, c.bits);
        // Three-component files are reported as colour format 2, and single-component ones as 0
        // with 8 bits.
        EXPECT_EQ(info.colorFormat, c.bits == 24 ? 2u : 0u);
        ASSERT_EQ(testutil::Run("djpeg '" + path + "' > '" + path + ".pnm'"), 0);
        std::vector<unsigned char> theirs = NetpbmPixels(testutil::ReadBytes(path + ".pnm"));
        if (c.bits == 24) SwapRedBlue(theirs);
        // The buffer takes its size from djpeg's output, while the request below is computed from
        // the known dimensions: 67 * 24 / 8 = 201 bytes a row in colour, 67 in grey.
        std::vector<unsigned char> ours(theirs.size());
        ASSERT_EQ(ReadGFile(path.c_str(), 0, 67 * c.bits / 8, 45, ours.data(), nullptr), 0);
        EXPECT_EQ(ours, theirs);
    }
}

TEST(Jpeg, RequestsShorterOrLongerThanTheImage) {
    TempDir dir;
    const unsigned w = 20, h = 16;
    std::string path = dir / "small.jpg";
    ASSERT_EQ(WritePage(path, testutil::MakeInfo(w, h, 24, 2), Smooth(w, h, 3)), 0);
    std::vector<unsigned char> full(w * 3 * h);
    ASSERT_EQ(ReadGFile(path.c_str(), 0, w * 3, h, full.data(), nullptr), 0);

    // Top rows only; wider rows (the tail of each row untouched); narrower
    // rows (whole pixels of each row's start); more rows than the image.
    struct Case {
        int rowBytes, rows;
    } cases[] = {{60, 5}, {70, 16}, {31, 16}, {2, 3}, {60, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rowBytes << " x " << c.rows);
        // 0xEE marks bytes that the read did not write. The buffer has exactly the requested size.
        std::vector<unsigned char> got(static_cast<size_t>(c.rowBytes) * c.rows, 0xEE);
        ASSERT_EQ(ReadGFile(path.c_str(), 0, c.rowBytes, c.rows, got.data(), nullptr), 0);
        // Only whole pixels are promised, and no more than the 60 bytes an image row has: 31 gives
        // 30, 70 gives 60 and 2 gives 0.
        int copied = std::min(c.rowBytes / 3 * 3, 60);
        for (int r = 0; r < c.rows; ++r) {
            const unsigned char* row = got.data() + static_cast<size_t>(r) * c.rowBytes;
            bool inImage = r < static_cast<int>(h);
            for (int i = 0; i < c.rowBytes; ++i) {
                // Past the image's 16 rows, as in the request for 30, and past the end of its
                // rows, the fill must survive. Where a request is narrower than the image, the
                // bytes after the last whole pixel are compared with themselves and so always
                // pass; for a row of 2 bytes that is the entire row.
                int expect = inImage && i < copied ? full[r * 60 + i] : 0xEE;
                if (inImage && i >= copied && c.rowBytes < 60) expect = row[i];  // the stub of a pixel: unspecified
                ASSERT_EQ(row[i], expect) << "row " << r << " byte " << i;
            }
        }
    }
}

TEST(Jpeg, DeepPagesAreReducedToEightBitsBeforeCompression) {
    TempDir dir;
    const unsigned w = 24, h = 8;
    std::vector<unsigned char> grey8 = Pattern(w * h, 1), bgr8 = Pattern(w * h * 3, 2);
    // The same pictures with 12-bit grey and 10-bit colour samples and noise in the low bits.
    std::vector<unsigned char> grey12(w * h * 2), bgr10(w * h * 6);
    // The sample sits above four noise bits: 0xAB at i = 5 becomes 0xAB5, and dropping the low
    // four bits gives 0xAB again. With i = 15 it is 0xABF, which rounding would turn into 0xAC, so
    // the comparison below also shows that the low bits are cut off.
    for (size_t i = 0; i < grey8.size(); ++i) {
        uint16_t v = static_cast<uint16_t>(grey8[i] << 4 | (i & 15));
        memcpy(&grey12[2 * i], &v, 2);
    }
    // Each 10-bit sample takes a 16-bit word of its own, hence six bytes a pixel: 0xAB at i = 1
    // becomes 0x2AD, and a shift right by two gives 0xAB.
    for (size_t i = 0; i < bgr8.size(); ++i) {
        uint16_t v = static_cast<uint16_t>(bgr8[i] << 2 | (i & 3));
        memcpy(&bgr10[2 * i], &v, 2);
    }
    ASSERT_EQ(WritePage(dir / "grey8.jpg", testutil::MakeInfo(w, h, 8, 0), grey8), 0);
    ASSERT_EQ(WritePage(dir / "grey12.jpg", testutil::MakeInfo(w, h, 12, 0), grey12), 0);
    ASSERT_EQ(WritePage(dir / "bgr8.jpg", testutil::MakeInfo(w, h, 24, 2), bgr8), 0);
    ASSERT_EQ(WritePage(dir / "bgr10.jpg", testutil::MakeInfo(w, h, 30, 2), bgr10), 0);
    // Whole files are compared, not decoded pixels. Equal eight-bit input under equal settings
    // gives equal bytes, so no margin for JPEG's loss is needed.
    EXPECT_EQ(testutil::ReadBytes(dir / "grey12.jpg"), testutil::ReadBytes(dir / "grey8.jpg"));
    EXPECT_EQ(testutil::ReadBytes(dir / "bgr10.jpg"), testutil::ReadBytes(dir / "bgr8.jpg"));

    std::vector<unsigned char> pixels(w * h * 6);
    // These colour formats cannot be written as JPEG. The refusal must leave no file behind, and
    // the same holds for the zero width below.
    for (unsigned colorFormat : {3u, 4u, 7u}) {
        EXPECT_EQ(WritePage(dir / "bad.jpg", testutil::MakeInfo(w, h, 8, colorFormat), pixels), -4);
        EXPECT_FALSE(testutil::Exists(dir / "bad.jpg"));
    }
    EXPECT_EQ(WritePage(dir / "bad.jpg", testutil::MakeInfo(0, h, 8, 0), pixels), -4);
    EXPECT_EQ(WritePage(dir / "nodir/x.jpg", testutil::MakeInfo(w, h, 8, 0), pixels), -4);
    EXPECT_FALSE(testutil::Exists(dir / "bad.jpg"));
}

TEST(Jpeg, DamagedFilesGiveErrorsWithLibjpegsMessage) {
    TempDir dir;
    const unsigned w = 64, h = 64;
    std::string good = dir / "good.jpg";
    ASSERT_EQ(WritePage(good, testutil::MakeInfo(w, h, 24, 2), Pattern(w * h * 3, 4)), 0);
    std::vector<unsigned char> bytes = testutil::ReadBytes(good);
    std::vector<unsigned char> pixels(w * h * 3);
    size_t scan = 0;  // just past the start-of-scan header: all tables, no data
    // Looks for the first FF DA. The two bytes after it are the header's length, high byte first
    // and counting themselves: a colour scan has length 12, so its data starts at i + 14.
    for (size_t i = 0; i + 3 < bytes.size() && !scan; ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) scan = i + 2 + (bytes[i + 2] << 8 | bytes[i + 3]);
    ASSERT_GT(scan, 0u);

    // header and page are the codes expected from the two reads. A file cut after its tables still
    // has a sound header, so the header read returns 0 and only the page read fails with -3.
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        int header, page;
        const char* message;
    } cases[] = {
        {"text", {'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'}, -3, -3, "Not a JPEG file"},
        {"empty", {}, -3, -3, "Empty input file"},
        {"header only", std::vector<unsigned char>(bytes.begin(), bytes.begin() + scan + 10), 0, -3, "Premature end"},
        {"cut in the data", std::vector<unsigned char>(bytes.begin(), bytes.begin() + bytes.size() / 2), 0, -3,
         "Premature end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / "damaged.jpg";
        testutil::WriteBytes(path, c.bytes);
        StderrCapture capture(dir / "stderr.txt");
        _GFILE_INFO info{};
        int header = ReadGFileHeader(path.c_str(), &info);
        // Has to be fetched before the next read, which replaces or clears the stored refusal.
        std::string headerWords = Refusal();
        int page = ReadGFile(path.c_str(), 0, w * 3, h, pixels.data(), nullptr);
        std::string pageWords = Refusal();
        // libjpeg's message is the refusal's words; nothing is printed.
        EXPECT_EQ(capture.Finish(), "");
        EXPECT_EQ(header, c.header);
        EXPECT_EQ(page, c.page);
        // After a successful header read there is no message to look at, so only the failing cases
        // are checked.
        if (header != 0) {
            EXPECT_NE(headerWords.find(c.message), std::string::npos) << headerWords;
        }
        EXPECT_NE(pageWords.find(c.message), std::string::npos) << pageWords;
        EXPECT_NE(pageWords.find("(libjpeg: "), std::string::npos) << pageWords;
    }
    _GFILE_INFO info{};
    EXPECT_EQ(ReadGFileHeader((dir / "missing.jpg").c_str(), &info), -3);

    // libjpeg refusing to write gives -3 with its message, and the process goes on.
    {
        StderrCapture capture(dir / "wide.txt");
        // 70000 pixels exceed libjpeg's limit of 65500 a side, so the refusal comes from the
        // library itself.
        EXPECT_EQ(WritePage(dir / "wide.jpg", testutil::MakeInfo(70000, 1, 8, 0), std::vector<unsigned char>(70000)), -3);
        EXPECT_NE(Refusal().find("Maximum supported image dimension"), std::string::npos) << Refusal();
        EXPECT_EQ(capture.Finish(), "");
    }

    // A sound round trip prints nothing.
    StderrCapture capture(dir / "quiet.txt");
    ASSERT_EQ(WritePage(good, testutil::MakeInfo(w, h, 8, 0), Pattern(w * h, 5)), 0);
    ASSERT_EQ(ReadGFile(good.c_str(), 0, w, h, pixels.data(), nullptr), 0);
    EXPECT_EQ(capture.Finish(), "");
}

TEST(Jpeg, ExtraRecordIsAppendedOrComesFromTheSeriesXml) {
    TempDir dir;
    std::vector<unsigned char> pixels = Smooth(16, 16, 1), record(1024, 0), got(256), back(1024, 0xEE);
    // Copies eight bytes, the seven characters and the closing zero. The 42 at offset 700 shows
    // that the far part of the record travels too.
    memcpy(record.data(), "QIB_BD1", 8);
    record[700] = 42;
    std::string path = dir / "frame.jpg";
    ASSERT_EQ(WritePage(path, testutil::MakeInfo(16, 16, 8, 0, 0, 1), pixels, nullptr, record.data()), 0);
    ASSERT_EQ(ReadGFile(path.c_str(), 0, 16, 16, got.data(), back.data()), 0);
    EXPECT_EQ(back, record);
    EXPECT_LE(MaxDifference(got, pixels), 12);

    // hasBorderData 0: no record appended; without a series XML it reads as zeros.
    ASSERT_EQ(WritePage(path, testutil::MakeInfo(16, 16, 8, 0), pixels, nullptr, record.data()), 0);
    ASSERT_EQ(ReadGFile(path.c_str(), 0, 16, 16, got.data(), back.data()), 0);
    EXPECT_EQ(back, std::vector<unsigned char>(1024, 0));

    // The series XML is found by the name without its number: shot_000001.jpg goes with shot.xml.
    // The frame number counts from zero, so 000001 picks the second Frame, whose width is 22.
    std::string shot = dir / "shot_000001.jpg";
    ASSERT_EQ(WritePage(shot, testutil::MakeInfo(16, 16, 8, 0), pixels), 0);
    std::string xml = "<BorderData>\n<Frame>\n<Width>11</Width>\n</Frame>\n<Frame>\n<Width>22</Width>\n</Frame>\n</BorderData>\n";
    testutil::WriteBytes(dir / "shot.xml", std::vector<unsigned char>(xml.begin(), xml.end()));
    ASSERT_EQ(ReadGFile(shot.c_str(), 0, 16, 16, got.data(), back.data()), 0);
    BORDER_DATA fromXml;
    memcpy(&fromXml, back.data(), 1024);
    // The unary plus makes a plain value, so the macro does not bind a reference to the struct's
    // member.
    EXPECT_EQ(+fromXml.imageWidth, 22);
}

TEST(Jpeg, MutatedFilesNeverCrashOrOverrun) {
    TempDir dir;
    const unsigned w = 40, h = 24;
    std::string good = dir / "good.jpg", bad = dir / "mutated.jpg";
    ASSERT_EQ(WritePage(good, testutil::MakeInfo(w, h, 24, 2), Smooth(w, h, 3)), 0);
    std::vector<unsigned char> bytes = testutil::ReadBytes(good);
    StderrCapture quiet(dir / "noise.txt");
    for (unsigned seed = 0; seed < 300; ++seed) {
        // Pattern is driven by the seed, and the asserts print it, so a failing mutation can be
        // made again.
        std::vector<unsigned char> mutated = bytes, noise = Pattern(8, seed);
        // Two noise bytes form the position, reduced to the file's length. The | 1 keeps the mask
        // from being zero, so each step really changes the byte it hits.
        for (int k = 0; k < 4; ++k) mutated[(noise[2 * k] << 8 | noise[2 * k + 1]) % mutated.size()] ^= static_cast<unsigned char>(noise[k] | 1);
        testutil::WriteBytes(bad, mutated);
        _GFILE_INFO info{};
        int header = ReadGFileHeader(bad.c_str(), &info);
        std::vector<unsigned char> pixels(w * 3 * h);  // exactly the request: the sanitizer sees any overrun
        int page = ReadGFile(bad.c_str(), 0, w * 3, h, pixels.data(), nullptr);
        // Success is allowed, since a change may fall where it does no harm. What matters is that
        // the calls return, with zero or a negative code.
        ASSERT_LE(header, 0) << seed;
        ASSERT_LE(page, 0) << seed;
    }
}

// Frames of other precisions than 8 bits, and lossless files, are refused by
// name in both conventions, before libjpeg is asked (it would only fail).
TEST(Jpeg, OtherPrecisionsAndLosslessFilesAreRefusedByName) {
    TempDir dir;
    std::string path = dir / "p.jpg";
    ASSERT_EQ(WritePage(path, testutil::MakeInfo(16, 8, 8, 0), Smooth(16, 8, 1)), 0);
    std::vector<unsigned char> file = testutil::ReadBytes(path);
    // Starts behind the two-byte start marker and goes from segment to segment. A segment is two
    // marker bytes plus a length that counts its own two bytes, so a length of 16 moves 18 bytes
    // on. It stops at FF C0, the baseline frame header.
    size_t sof = 2;
    while (sof + 4 < file.size() && !(file[sof] == 0xFF && file[sof + 1] == 0xC0))
        sof += 2 + (file[sof + 2] << 8 | file[sof + 3]);
    ASSERT_LT(sof + 4, file.size());
    struct Case {
        unsigned char marker, precision;
        const char* words;
    } cases[] = {{0xC0, 12, "12-bit JPEG is not supported"},
                  {0xC1, 16, "16-bit JPEG is not supported"},
                  {0xC3, 8, "lossless JPEG is not supported"}};
    for (const Case& c : cases) {
        std::vector<unsigned char> bent = file;
        // From the frame header's start, offset 1 is the marker's second byte, offsets 2 and 3
        // hold the length and offset 4 the sample precision. The rest of the file stays as
        // written.
        bent[sof + 1] = c.marker;
        bent[sof + 4] = c.precision;
        testutil::WriteBytes(path, bent);
        for (int convention : {GFILE_CONVENTION_LEGACY, GFILE_CONVENTION_STANDARD}) {
            SetGFileConvention(convention);
            _GFILE_INFO info{};
            // The code is -2 for an unsupported kind of file, unlike the -3 that damaged files
            // give.
            EXPECT_EQ(ReadGFileHeader(path.c_str(), &info), -2) << c.words;
            char what[64] = "";
            EXPECT_EQ(GetGFileRefusal(what, sizeof what), 0);
            EXPECT_STREQ(what, c.words);
            std::vector<unsigned char> px(16 * 8);
            EXPECT_EQ(ReadGFile(path.c_str(), 0, 16, 8, px.data(), nullptr), -2);
        }
        // The convention is process-wide as well, so it goes back to legacy before anything else
        // is written.
        SetGFileConvention(GFILE_CONVENTION_LEGACY);
    }
    // A later success forgets the refusal.
    ASSERT_EQ(WritePage(path, testutil::MakeInfo(16, 8, 8, 0), Smooth(16, 8, 1)), 0);
    _GFILE_INFO info{};
    EXPECT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    char what[64];
    // With no refusal stored the call returns -1; what is not initialised and must not be read
    // here.
    EXPECT_EQ(GetGFileRefusal(what, sizeof what), -1);
}

// The standard convention keeps the record in an APP9 segment: the file ends
// with the image, other decoders read it, and the record reads back in both
// conventions.
TEST(Jpeg, StandardConventionKeepsTheRecordInAnApplicationSegment) {
    TempDir dir;
    std::string path = dir / "r.jpg";
    BORDER_DATA record;
    SetDefaultBorder(&record, 0);
    record.exposure = 4321;
    SetGFileConvention(GFILE_CONVENTION_STANDARD);
    int rc = WritePage(path, testutil::MakeInfo(16, 8, 24, 2, 0.0f, 1), Smooth(16, 8, 3), nullptr,
                       reinterpret_cast<unsigned char*>(&record));
    // Switched back before the ASSERT, so a failed write does not leave the standard convention on
    // for other tests.
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
    ASSERT_EQ(rc, 0);
    std::vector<unsigned char> file = testutil::ReadBytes(path);
    ASSERT_GT(file.size(), 2u);
    // FF D9 is JPEG's end-of-image marker. A record appended after the picture would put other
    // bytes here.
    EXPECT_EQ(file[file.size() - 2], 0xFF);
    EXPECT_EQ(file[file.size() - 1], 0xD9);
    if (testutil::HaveTool("djpeg")) {
        EXPECT_EQ(testutil::Run("djpeg '" + path + "' >/dev/null 2>&1"), 0);
    }
    for (int convention : {GFILE_CONVENTION_LEGACY, GFILE_CONVENTION_STANDARD}) {
        SetGFileConvention(convention);
        BORDER_DATA back;
        // Cleared before each of the two reads, so the 4321 must come from the call being tested
        // and not from the one before.
        memset(&back, 0, sizeof back);
        EXPECT_EQ(ReadGFileExtraData(path.c_str(), 0, reinterpret_cast<unsigned char*>(&back)), 0);
        EXPECT_EQ(+back.exposure, 4321u);
        memset(&back, 0, sizeof back);
        std::vector<unsigned char> px(16 * 8 * 3);
        EXPECT_EQ(ReadGFile(path.c_str(), 0, 48, 8, px.data(), reinterpret_cast<unsigned char*>(&back)), 0);
        EXPECT_EQ(+back.exposure, 4321u);
    }
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
}

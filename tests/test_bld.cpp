// BLD sequences and DSC descriptors: text byte for byte, planar order, the
// growing frame count, tags, names, hand-written and hostile descriptors.
#include <unistd.h>

#include <cstring>

#include "testutil.h"

using testutil::ReadPage;
using testutil::TempDir;

namespace {

std::string Text(const std::string& path) {
    auto b = testutil::ReadBytes(path);
    return std::string(b.begin(), b.end());
}

void WriteText(const std::string& path, const std::string& text) {
    testutil::WriteBytes(path, std::vector<unsigned char>(text.begin(), text.end()));
}

std::string Today() {
    _OS_SYSTEMTIME t{};
    OS_GetLocalTime(&t);
    char text[64];
    snprintf(text, sizeof text, "%02d.%02d.%02d", t.wDay, t.wMonth, t.wYear);
    return text;
}

// Writes `pages` pages of a `pageCount` sequence through one handle, page p
// holding Pattern(bytes, p); returns the first failing result.
int WriteSequence(const std::string& path, _GFILE_INFO info, size_t bytes, int pages, int pageCount,
                  unsigned char* extra = nullptr, int firstPage = 0) {
    const std::vector<unsigned char> record = extra ? std::vector<unsigned char>(extra, extra + 1024)
                                                    : std::vector<unsigned char>();
    return testutil::WritePages(
        path, info, firstPage, pages, pageCount, [bytes](int p) { return testutil::Pattern(bytes, p); },
        [&record](int) { return record; });
}

// Runs in `dir` so that relative names, and the upper-cased folder of the
// older descriptor name, stay inside it.
class InDir {
public:
    explicit InDir(const std::string& dir) {
        if (!getcwd(old_, sizeof old_) || chdir(dir.c_str()) != 0) abort();
    }
    ~InDir() {
        if (chdir(old_) != 0) abort();
    }

private:
    char old_[4096];
};

}  // namespace

TEST(Bld, OneGreyFrameAndItsDescriptor) {
    TempDir dir;
    std::string path = dir / "frame.bld";
    ASSERT_EQ(WriteSequence(path, testutil::MakeInfo(640, 480, 8, 1, 0.0f), 307200, 1, 1), 0);
    EXPECT_EQ(testutil::ReadBytes(path), testutil::Pattern(307200, 0));
    EXPECT_EQ(Text(dir / "FRAME.DSC"),
              "# QIB generated DSC file\r\nSEQUENCENAME:QIB-BLD File\r\nDATE:" + Today() +
                  "\r\nRESOLUTION:640x480\r\nFRAMES:1\r\nCOLORSPACE:GREY\r\nFRAMES/S:10.000000\r\n"
                  "UNITS:0.000000\r\nTRIGGER:0.000000\r\nFIRSTFRAME:0.000000\r\nASPECT:1\r\n");

    _GFILE_INFO info{};
    info.size = 77;
    info.bayer = 5;
    std::vector<tagRGBQUAD> palette(256, tagRGBQUAD{9, 9, 9, 9});
    ASSERT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &info, palette.data()), 0);
    // Fields the descriptor does not know stay as they were.
    _GFILE_INFO want = testutil::MakeInfo(640, 480, 8, 0, 10.0f);
    want.size = 77;
    want.bayer = 5;
    testutil::ExpectInfo(info, want);
    EXPECT_EQ(palette[7].rgbGreen, 7);
    EXPECT_EQ(palette[7].rgbReserved, 1);
}

TEST(Bld, GrowingSequenceWithRecords) {
    TempDir dir;
    std::string path = dir / "seq.bld";
    std::vector<unsigned char> record(1024, 0x42);
    _GFILE_INFO info = testutil::MakeInfo(64, 48, 8, 1, 250.0f, 1);
    ASSERT_EQ(WriteSequence(path, info, 3072, 3, 3, record.data()), 0);
    EXPECT_EQ(testutil::FileSize(path), 3 * 3072);
    std::string dsc = Text(dir / "SEQ.DSC");
    EXPECT_NE(dsc.find("\r\nFRAMES:3\r\n"), std::string::npos) << dsc;
    EXPECT_NE(dsc.find("\r\nFRAMES/S:250.000000\r\n"), std::string::npos) << dsc;
    // The rewrites store what the reader gave back: upper case.
    EXPECT_NE(dsc.find("SEQUENCENAME:QIB-BLD FILE\r\n"), std::string::npos) << dsc;
    int pages = 0;
    ASSERT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
    EXPECT_EQ(pages, 3);
    std::vector<unsigned char> pixels(3072), extra(1024);
    ASSERT_EQ(ReadPage(path, 2, 64, 48, pixels.data(), extra.data()), 0);
    EXPECT_EQ(pixels, testutil::Pattern(3072, 2));
    EXPECT_EQ(extra, record);
    EXPECT_EQ(testutil::FileSize(path + ".extra.bin"), 3 * 1024);

    // Past the end nothing is read; a missing BLD file cannot be opened.
    EXPECT_EQ(ReadPage(path, 3, 64, 48, pixels.data()), -3);
    EXPECT_EQ(ReadPage(dir / "none.bld", 0, 64, 48, pixels.data()), -3);
}

TEST(Bld, RgbFramesArePlanar) {
    TempDir dir;
    std::string path = dir / "rgb.bld";
    std::vector<unsigned char> pixels = {1, 2, 3, 4, 5, 6};
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &h), 0);
    _GFILE_INFO info = testutil::MakeInfo(2, 1, 24, 2);
    ASSERT_EQ(WriteGFilePage(h, 0, 2, &info, nullptr, nullptr, pixels.data()), 0);
    pixels = {10, 20, 30, 40, 50, 60};
    ASSERT_EQ(WriteGFilePage(h, 1, 2, &info, nullptr, nullptr, pixels.data()), 0);
    CloseGFile(h);
    EXPECT_EQ(testutil::ReadBytes(path), (std::vector<unsigned char>{3, 6, 2, 5, 1, 4, 30, 60, 20, 50, 10, 40}));

    std::vector<unsigned char> out(8, 0xEE);
    ASSERT_EQ(ReadPage(path, 0, 6, 1, out.data()), 0);
    EXPECT_EQ(out, (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 0xEE, 0xEE}));
    // A request larger than the frame gets the frame's pixels only.
    out.assign(12, 0xEE);
    ASSERT_EQ(ReadPage(path, 1, 6, 2, out.data()), 0);
    EXPECT_EQ(out, (std::vector<unsigned char>{10, 20, 30, 40, 50, 60, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    _GFILE_INFO got{};
    std::vector<tagRGBQUAD> palette(256, tagRGBQUAD{9, 9, 9, 9});
    ASSERT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &got, palette.data()), 0);
    EXPECT_EQ(got.colorFormat, 2u);
    EXPECT_EQ(palette[7].rgbGreen, 9);  // no grey ramp for RGB
}

TEST(Bld, PagesThatDoNotContinueTheSequence) {
    TempDir dir;
    std::string path = dir / "deep.bld";
    // The descriptor only knows 8 and 24 bits: a 16-bit sequence stops at page 1.
    EXPECT_EQ(WriteSequence(path, testutil::MakeInfo(8, 8, 16, 1), 128, 2, 2), -5);
    EXPECT_EQ(testutil::FileSize(path), 128);

    ASSERT_EQ(WriteSequence(path, testutil::MakeInfo(8, 8, 8, 1), 64, 1, 4), 0);
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &h), 0);
    auto pixels = testutil::Pattern(64, 1);
    _GFILE_INFO other = testutil::MakeInfo(8, 4, 8, 1);
    EXPECT_EQ(WriteGFilePage(h, 1, 4, &other, nullptr, nullptr, pixels.data()), -5);  // another size
    _GFILE_INFO same = testutil::MakeInfo(8, 8, 8, 1);
    EXPECT_EQ(WriteGFilePage(h, 2, 4, &same, nullptr, nullptr, pixels.data()), -5);  // beyond the count
    EXPECT_EQ(WriteGFilePage(h, 1, 4, &same, nullptr, nullptr, pixels.data()), -4);  // no stream here
    CloseGFile(h);
    int pages = 0;
    ASSERT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
    EXPECT_EQ(pages, 1);  // a refused page is not counted

    // Page 5 of a file that does not exist starts a new sequence.
    std::string fresh = dir / "fresh.bld";
    ASSERT_EQ(WriteSequence(fresh, same, 64, 1, 10, nullptr, 5), 0);
    ASSERT_EQ(ReadGFilePagesNumber(fresh.c_str(), &pages), 0);
    EXPECT_EQ(pages, 1);
    EXPECT_EQ(testutil::ReadBytes(fresh), testutil::Pattern(64, 5));
}

TEST(Bld, TagsAreCameraLines) {
    TempDir dir;
    std::string path = dir / "tags.bld";
    int value = -1;
    EXPECT_EQ(ReadGFileTag(path.c_str(), 0, &value), -3);
    EXPECT_EQ(WriteGFileTag(path.c_str(), 0, 2), -3);
    ASSERT_EQ(WriteSequence(path, testutil::MakeInfo(4, 4, 8, 1), 16, 1, 1), 0);
    ASSERT_EQ(ReadGFileTag(path.c_str(), 0, &value), 0);
    EXPECT_EQ(value, 0);  // a growing sequence's descriptor has no camera lines
    ASSERT_EQ(WriteGFileTag(path.c_str(), 0, 2), 0);
    std::string dsc = Text(dir / "TAGS.DSC");
    EXPECT_NE(dsc.find("ASPECT:1\r\nCAMERAS:2\r\nPULSEPARATION:0\r\nTILEDAIMAGES:0\r\n"), std::string::npos) << dsc;
    ASSERT_EQ(ReadGFileTag(path.c_str(), 0, &value), 0);
    EXPECT_EQ(value, 2);
    ASSERT_EQ(WriteGFileTag(path.c_str(), 2, -9), 0);
    ASSERT_EQ(ReadGFileTag(path.c_str(), 2, &value), 0);
    EXPECT_EQ(value, -9);
    EXPECT_EQ(ReadGFileTag(path.c_str(), 3, &value), -5);
    EXPECT_EQ(WriteGFileTag(path.c_str(), 3, 1), -5);
    EXPECT_EQ(Text(dir / "TAGS.DSC").find("TILEDAIMAGES:-9"), dsc.find("TILEDAIMAGES:0"));
}

TEST(Dsc, DescriptorNames) {
    char out[4097];
    struct Case {
        const char* path;
        const char* name;
        int dscAt;  // -1: null result
    } cases[] = {
        {"rec/seq01.bld", "rec/SEQ01.DSC", 9},
        {"/data/Run.2/take.tar.bld", "/data/Run.2/TAKE.TAR.DSC", 20},
        {"a.b/seq", "a.b/SEQ.DSC", 7},
        {"noext", "NOEXT", -1},
        {"dir/.bld", "dir/.DSC", 4},
    };
    for (const Case& c : cases) {
        char* dsc = ConvertNameToDSC(c.path, out);
        EXPECT_STREQ(out, c.name) << c.path;
        EXPECT_EQ(dsc ? dsc - out : -1, c.dscAt) << c.path;
    }
    std::string longPath(4093, 'a');
    EXPECT_EQ(ConvertNameToDSC((longPath + ".b").c_str(), out), nullptr);
    EXPECT_STREQ(out, "");
}

TEST(Dsc, HandWrittenAndOlderDescriptors) {
    TempDir dir;
    InDir here(dir.path());
    ASSERT_EQ(mkdir("rec", 0755), 0);
    _DSC_DESCR d{};
    EXPECT_EQ(ReadDSCFile("rec/seq01.bld", &d), 0);

    // Lower-case keys, spaces around numbers, CR-only and blank lines, a
    // comment, a line far longer than a line holds, no COLORSPACE, no FRAMES/S.
    std::string name(2000, 'n');
    WriteText("rec/SEQ01.DSC", "# comment\r\rresolution: 1024 x 768\n\n\nframes :  12\rSequenceName:" + name +
                                   "\r\naspect:7\nunits:0.5\ntrigger:-3\nfirstframe:2.25\nCameras:3\n"
                                   "pulseparation:40\ntiledaimages:1\ndate:1.2.2003\nframes/s: abc");
    ASSERT_EQ(ReadDSCFile("rec/seq01.bld", &d), 1);
    EXPECT_EQ(d.resolutionWidth, 1024);
    EXPECT_EQ(d.resolutionHeight, 768);
    EXPECT_EQ(d.frames, 12);
    EXPECT_EQ(d.colorSpaceBits, 8);
    EXPECT_EQ(d.framesPerSecond, 10.0f);
    EXPECT_EQ(std::string(d.sequenceName), std::string(255, 'N'));
    EXPECT_EQ(d.aspect, 7);
    EXPECT_EQ(d.units, 0.5f);
    EXPECT_EQ(d.trigger, -3.0f);
    EXPECT_EQ(d.firstFrame, 2.25f);
    EXPECT_EQ(d.cameras, 3);
    EXPECT_EQ(d.pulseSeparation, 40);
    EXPECT_EQ(d.tiledImages, 1);
    EXPECT_STREQ(d.date, "1.2.2003");

    // An empty descriptor opens; one stored under the fully upper-cased name still reads.
    WriteText("rec/SEQ01.DSC", "");
    _DSC_DESCR empty{};
    EXPECT_EQ(ReadDSCFile("rec/seq01.bld", &empty), 1);
    ASSERT_EQ(unlink("rec/SEQ01.DSC"), 0);
    ASSERT_EQ(mkdir("REC", 0755), 0);
    WriteText("REC/SEQ01.DSC", "COLORSPACE:RGB\r\nFRAMES/S:29.97\r\nRESOLUTION:640x480\r\n");
    _DSC_DESCR older{};
    ASSERT_EQ(ReadDSCFile("rec/seq01.bld", &older), 1);
    EXPECT_EQ(older.colorSpaceBits, 24);
    EXPECT_EQ(older.framesPerSecond, 29.97f);
    EXPECT_EQ(older.resolutionWidth, 640);

    // What is written reads back, the camera lines included.
    _DSC_DESCR all{};
    strcpy(all.sequenceName, "RUN 7");
    strcpy(all.date, "24.12.2026");
    all.resolutionWidth = 320;
    all.resolutionHeight = 200;
    all.frames = 9;
    all.colorSpaceBits = 24;
    all.framesPerSecond = 1000.5f;
    all.units = 1.25f;
    all.aspect = 2;
    all.cameras = 4;
    all.pulseSeparation = 6;
    all.tiledImages = 8;
    ASSERT_EQ(WriteDSCFile("rec/seq01.bld", &all, 1), 1);
    _DSC_DESCR back{};
    ASSERT_EQ(ReadDSCFile("rec/seq01.bld", &back), 1);
    EXPECT_EQ(memcmp(&back, &all, sizeof all), 0);
    EXPECT_EQ(WriteDSCFile("missing/seq.bld", &all, 0), 0);
}

// Hostile descriptors, read by path calls and by a handle kept across them.
TEST(Bld, WithoutOrWithHostileDescriptor) {
    TempDir dir;
    std::string path = dir / "raw.bld";
    auto bytes = testutil::Pattern(600, 4);
    testutil::WriteBytes(path, bytes);
    _GFILE_INFO info{};
    int pages = 0;
    EXPECT_EQ(ReadGFileHeader(path.c_str(), &info), -1);
    EXPECT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), -3);
    // No descriptor: a stride of 0, every page is the start of the file.
    std::vector<unsigned char> pixels(100);
    ASSERT_EQ(ReadPage(path, 4, 10, 10, pixels.data()), 0);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), bytes.begin()));

    struct Case {
        const char* dsc;
        int page, rowBytes, rows, result;
    } cases[] = {
        {"RESOLUTION:10x2000000000\r\n", 1, 3000, 1, -1},        // the stride leaves 32 bits
        {"RESOLUTION:10x30\r\nCOLORSPACE:RGB\r\n", 0, 30, 10, -3},  // a frame cut short
        {"RESOLUTION:10x10\r\nCOLORSPACE:RGB\r\n", 2, 30, 10, -3},
        {"RESOLUTION:10x10\r\nCOLORSPACE:RGB\r\n", 0, 30, 100, 0},
        {"RESOLUTION:100x1000000\r\nCOLORSPACE:RGB\r\n", 0, 2000, 1, -1},  // 2 GB of planes
        {"RESOLUTION:10x10\r\n", 1, -10, 10, -5},                         // backwards from the start
        {"RESOLUTION:10x10\r\n", 0, -10, 10, -3},
        {"RESOLUTION:10x10\r\n", 1, 10, 10, 0},
    };
    // A handle kept open across the descriptor's changes reads as a fresh one.
    CBaseFile* kept = nullptr;
    ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &kept), 0);
    for (const Case& c : cases) {
        WriteText(dir / "RAW.DSC", c.dsc);
        std::vector<unsigned char> out(300, 0xEE), throughKept(300, 0xEE);
        EXPECT_EQ(ReadPage(path, c.page, c.rowBytes, c.rows, out.data()), c.result) << c.dsc << c.rowBytes;
        EXPECT_EQ(ReadGFilePage(kept, c.page, c.rowBytes, c.rows, throughKept.data(), nullptr), c.result)
            << c.dsc << c.rowBytes;
        EXPECT_EQ(throughKept, out) << c.dsc << c.rowBytes;
    }
    unlink((dir / "RAW.DSC").c_str());
    std::vector<unsigned char> throughKept(100);
    ASSERT_EQ(ReadGFilePage(kept, 4, 10, 10, throughKept.data(), nullptr), 0);
    EXPECT_TRUE(std::equal(throughKept.begin(), throughKept.end(), bytes.begin()));
    CloseGFile(kept);
}

// DVCR: header slots, frame sizes, read-only operations, hostile headers,
// a handle kept across changes of its file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <cstring>

#include "testutil.h"

using testutil::TempDir;

namespace {

// A label, " : ", the value and stars to the end of the 32-byte slot.
void PutSlot(std::vector<unsigned char>& b, size_t at, const std::string& label, const std::string& value) {
    // The text is cut or padded to exactly 32 bytes: "Width : 1280" has 12 characters, so 20 stars
    // follow. The stars matter, because a slot without them parses as 0. Precondition: at + 32
    // must not pass the end of b.
    std::string slot = label + " : " + value;
    slot.resize(32, '*');
    memcpy(&b[at], slot.data(), 32);
}

// The buffer starts as 2048 spaces, and frame 0 follows directly after it. Slots lie on a 32-byte
// grid; those at 512, 576 and 608 are not filled in and stay blank.
std::vector<unsigned char> Header(int width, int height, int bits, int frames, int multiplier) {
    std::vector<unsigned char> b(2048, ' ');
    // "DVCR recording" and its line end take 16 bytes, so "Filename : " starts at offset 16, where
    // a later test overwrites it.
    std::string name = "DVCR recording\r\nFilename : take1.dvcr\r\n";
    memcpy(b.data(), name.data(), name.size());
    PutSlot(b, 416, "Width", std::to_string(width));
    PutSlot(b, 448, "Height", std::to_string(height));
    PutSlot(b, 480, "Bits per sample", std::to_string(bits));
    PutSlot(b, 544, "Frames", std::to_string(frames));
    PutSlot(b, 640, "Height multiplier", std::to_string(multiplier));
    return b;
}

// Header plus `frames` frames of `frameBytes`, frame k = Pattern(frameBytes, k).
std::vector<unsigned char> Recording(std::vector<unsigned char> b, size_t frameBytes, int frames) {
    // b is this function's own copy, so appending does not change the caller's header. Frame k
    // begins k x frameBytes after the header.
    for (int k = 0; k < frames; ++k) {
        auto f = testutil::Pattern(frameBytes, k);
        b.insert(b.end(), f.begin(), f.end());
    }
    return b;
}

int ReadPage(const std::string& path, int page, unsigned char* pixels, unsigned char* extra = nullptr) {
    return testutil::ReadPage(path, page, 1, 1, pixels, extra);  // row sizes are not used
}

}  // namespace

TEST(Dvcr, HeaderSlotsAndFrameOffsets) {
    TempDir dir;
    std::string path = dir / "take1.dvcr";
    const size_t frame = 1280 * 1024;
    // Frames 0..2 are a sparse hole; frame 3 at 2048 + 3 x 1310720.
    auto b = Header(1280, 1024, 8, 500, 0);
    testutil::WriteBytes(path, b);
    auto third = testutil::Pattern(frame, 3);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, third.data(), frame, 2048 + 3 * static_cast<off_t>(frame)), static_cast<ssize_t>(frame));
    close(fd);

    _GFILE_INFO info{};
    info.size = 5;
    info.frameRate = 3.5f;
    info.cameraModel = 8;
    info.hasBorderData = 1;
    std::vector<tagRGBQUAD> palette(256, tagRGBQUAD{9, 9, 9, 9});
    ASSERT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &info, palette.data()), 0);
    // The size and the frame rate are the caller's; the camera fields are cleared.
    _GFILE_INFO want = testutil::MakeInfo(1280, 1024, 24, 2, 3.5f);
    want.size = 5;
    want.bayer = 1;
    want.bayerPattern = 1;
    testutil::ExpectInfo(info, want);
    EXPECT_EQ(palette[250].rgbBlue, 250);
    EXPECT_EQ(palette[250].rgbReserved, 1);
    int pages = 0;
    ASSERT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
    EXPECT_EQ(pages, 4);  // the slot says 500: no more than the file holds whole
    std::vector<unsigned char> pixels(frame);
    ASSERT_EQ(ReadPage(path, 3, pixels.data()), 0);
    EXPECT_EQ(pixels, third);
    EXPECT_EQ(ReadPage(path, 4, pixels.data()), -3);  // beyond the file
}

// In the cases up to 16 bits, bits per pixel is three times the sample depth (12 gives 36, 5 gives
// 15), while 24 and 33 pass unchanged. In the file a sample takes whole bytes: 1 for 5 and 8 bits,
// 2 for 12 and 16, 3 for 24, 6 for 33. A multiplier of 0 or 1 leaves the height at 10; 3 makes it
// 30, and the frame grows with it.
TEST(Dvcr, DepthsAndHeightMultiplier) {
    TempDir dir;
    struct Case {
        int bits, multiplier;
        unsigned bitsPerPixel, colorFormat, height;
        size_t frameBytes;
    } cases[] = {
        {12, 0, 36, 2, 10, 16 * 10 * 2}, {8, 2, 24, 2, 20, 16 * 20}, {16, 3, 48, 2, 30, 16 * 30 * 2},
        {5, 0, 15, 1, 10, 16 * 10},      {24, 0, 24, 2, 10, 16 * 10 * 3}, {33, 1, 33, 2, 10, 16 * 10 * 6},
    };
    for (const Case& c : cases) {
        std::string path = dir / ("d" + std::to_string(c.bits) + "_" + std::to_string(c.multiplier) + ".dvcr");
        // With three frames, page 2 lies behind two whole ones, so a wrong frame size would shift
        // the bytes that are read.
        testutil::WriteBytes(path, Recording(Header(16, 10, c.bits, 3, c.multiplier), c.frameBytes, 3));
        _GFILE_INFO info{};
        ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
        EXPECT_EQ(info.bitsPerPixel, c.bitsPerPixel) << c.bits;
        EXPECT_EQ(info.colorFormat, c.colorFormat) << c.bits;
        EXPECT_EQ(info.height, c.height) << c.multiplier;
        // Each frame is read whole, and exactly: the guard bytes stay.
        std::vector<unsigned char> pixels(c.frameBytes + 16, 0xEE);
        // The fill is not zero, so the zeros expected below must have been written by the reader.
        std::vector<unsigned char> extra(1024, 0xEE);
        ASSERT_EQ(ReadPage(path, 2, pixels.data(), extra.data()), 0) << c.bits;
        auto expected = testutil::Pattern(c.frameBytes, 2);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pixels.begin())) << c.bits;
        EXPECT_TRUE(std::all_of(pixels.begin() + c.frameBytes, pixels.end(), [](unsigned char v) { return v == 0xEE; }));
        EXPECT_EQ(extra, std::vector<unsigned char>(1024, 0));  // no sidecar
        // A negative page number reads frame 0 and is not an error.
        EXPECT_EQ(ReadPage(path, -1, pixels.data()), 0);
        EXPECT_TRUE(std::equal(pixels.begin(), pixels.begin() + c.frameBytes, testutil::Pattern(c.frameBytes, 0).begin()));
    }
}

// 32-bit samples take 6 bytes in the file, but a descriptor of 32 bits per
// pixel makes callers size 4: the header reads, the pages are refused.
TEST(Dvcr, ThirtyTwoBitSamplesAreNotServed) {
    TempDir dir;
    std::string path = dir / "d32.dvcr";
    testutil::WriteBytes(path, Recording(Header(16, 10, 32, 3, 0), 16 * 10 * 6, 3));
    _GFILE_INFO info{};
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    EXPECT_EQ(info.bitsPerPixel, 32u);
    // This is the 640 bytes a caller would allot from the descriptor, while a frame in the file
    // has 960. The fill shows that the refusal comes before anything is stored.
    std::vector<unsigned char> pixels(16 * 10 * 4, 0xEE);
    EXPECT_EQ(ReadPage(path, 0, pixels.data()), -1);
    EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](unsigned char v) { return v == 0xEE; }));
}

// The parser works on the text it is handed; no x.dvcr is written here. The number stands between
// " : " and the stars after it. A slot that breaks this form gives 0, so a caller cannot tell a
// bad slot from a true zero. Blanks around the number are accepted, and a value too large for an
// int is held at 2147483647.
TEST(Dvcr, SlotNumbers) {
    CDvcFile file("x.dvcr");
    struct Case {
        const char* slot;
        int length, value;
    } cases[] = {
        {"Width : 1280********************", 32, 1280},
        {"Width : 1280", 32, 0},                          // no stars
        {"Width**** : 1280*****", 21, 0},                 // stars before the separator
        {"Width : ***********", 19, 0},                   // nothing between
        {"Width : abc*********", 20, 0},                  // no number
        {"Width :   -77 ******", 20, -77},
        {"Width : 12**", 2, 0},                           // the length cuts the slot
        {"Width : 99999999999999999999**", 30, 2147483647},
        {"Width : 7**", 0, 0},
    };
    for (const Case& c : cases) {
        std::string slot = c.slot;
        EXPECT_EQ(file.ExtractFromDVCRHeader(&slot[0], c.length), c.value) << c.slot;
    }
    std::string longSlot = std::string(600, 'x') + " : 5**";
    EXPECT_EQ(file.ExtractFromDVCRHeader(&longSlot[0], static_cast<int>(longSlot.size())), 0);  // beyond 511
    // 500 + 6 = 506 characters stay within the limit, while the 606 of the slot above do not.
    std::string near = std::string(500, 'x') + " : 5**";
    EXPECT_EQ(file.ExtractFromDVCRHeader(&near[0], static_cast<int>(near.size())), 5);
}

TEST(Dvcr, ReadOnlyAndHostileFiles) {
    TempDir dir;
    std::string path = dir / "bad.dvcr";
    _GFILE_INFO info{};
    int pages = 0, value = 0;
    std::vector<unsigned char> pixels(4096, 0xEE);

    testutil::WriteBytes(path, {});
    // The same empty file gives two codes: -3 from the header and the page count, -1 from the page
    // read.
    EXPECT_EQ(ReadGFileHeader(path.c_str(), &info), -3);
    EXPECT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), -3);
    EXPECT_EQ(ReadPage(path, 0, pixels.data()), -1);
    EXPECT_EQ(ReadPage(dir / "missing.dvcr", 0, pixels.data()), -3);

    // The 9 bytes turn "Filename : take1" into "Filename:: take1". The number slots are still
    // correct, so the -1 rests on this text alone.
    auto unnamed = Recording(Header(16, 16, 8, 1, 0), 256, 1);
    memcpy(&unnamed[16], "Filename:", 9);  // no longer "Filename : "
    testutil::WriteBytes(path, unnamed);
    EXPECT_EQ(ReadGFileHeader(path.c_str(), &info), -1);
    EXPECT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), -1);
    EXPECT_EQ(ReadPage(path, 0, pixels.data()), -1);

    struct Case {
        int width, height, bits, multiplier, header, page;
    } cases[] = {
        {65536, 65536, 8, 0, 0, -1},     // the frame size leaves 32 bits
        {40000, 40000, 8, 0, 0, -1},     // more than a reader accepts
        {16, 65536, 8, 65536, -1, -1},   // the height times its multiplier leaves 32 bits
        {0, 16, 8, 0, 0, -1},            // no frame at all
        {64, 64, 8, 0, 0, -3},           // a frame cut short
    };
    // A header can be accepted while its pages are refused. 65536 x 65536 is 2^32; 40000 x 40000
    // is 1600000000, which fits 32 bits and is refused all the same. The file holds 256 frame
    // bytes in each case, so 64 x 64, which needs 4096, ends too early.
    for (const Case& c : cases) {
        testutil::WriteBytes(path, Recording(Header(c.width, c.height, c.bits, 1, c.multiplier), 256, 1));
        EXPECT_EQ(ReadGFileHeader(path.c_str(), &info), c.header) << c.width << "x" << c.height;
        EXPECT_EQ(ReadPage(path, 0, pixels.data()), c.page) << c.width << "x" << c.height;
    }
    // The 64 x 64 read had 4096 bytes of room but 256 bytes to read, so the end of the buffer
    // keeps its fill.
    EXPECT_TRUE(std::all_of(pixels.begin() + 4096 - 16, pixels.end(), [](unsigned char v) { return v == 0xEE; }));

    // path now holds the file of the last case. Its bytes are kept for the comparison at the end,
    // since a refusal code alone does not prove that the file was left as it was.
    auto before = testutil::ReadBytes(path);
    CBaseFile* h = nullptr;
    // Opening works even though writing is refused later, page by page. The handle is closed
    // before the comparison.
    ASSERT_EQ(OpenGFile(path.c_str(), &h), 0);
    _GFILE_INFO w = testutil::MakeInfo(16, 16, 24, 2);
    EXPECT_EQ(WriteGFilePage(h, 0, 1, &w, nullptr, nullptr, pixels.data()), -10);
    CloseGFile(h);
    EXPECT_EQ(WriteGFileTag(path.c_str(), 0, 1), -10);
    // Reading a tag answers -2, unlike the -10 of the two writes.
    EXPECT_EQ(ReadGFileTag(path.c_str(), 0, &value), -2);
    EXPECT_EQ(testutil::ReadBytes(path), before);
}

// Page 99,999 of a sparse recording of 100,000 frames.
TEST(Dvcr, FarPageOfSparseRecording) {
    TempDir dir;
    std::string path = dir / "long.dvcr";
    // 10-bit samples take 2 bytes, so a frame has 20000 bytes and page 99999 starts at 2048 +
    // 99999 x 20000 = 1999982048.
    const size_t frame = 100 * 100 * 2;
    testutil::WriteBytes(path, Header(100, 100, 10, 100000, 0));
    auto last = testutil::Pattern(frame, 9);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, last.data(), frame, 2048 + 99999 * static_cast<off_t>(frame)), static_cast<ssize_t>(frame));
    close(fd);
    std::vector<unsigned char> pixels(frame);
    ASSERT_EQ(ReadPage(path, 99999, pixels.data()), 0);
    EXPECT_EQ(pixels, last);
    // pixels still holds the last page, so the zeros must come from the hole. The hole lies before
    // the end of the file, hence 0 and not -3.
    ASSERT_EQ(ReadPage(path, 99998, pixels.data()), 0);
    EXPECT_EQ(pixels, std::vector<unsigned char>(frame, 0));
}

// A handle keeps the file open and its header: the header written anew in
// place (another frame size, the same file size, its modification time put
// back) is read in its new layout; a file replaced or cut short under the
// handle is refused in words on every later read.
TEST(Dvcr, KeptHandleFollowsAChangedHeaderAndRefusesAReplacedFile) {
    TempDir dir;
    const std::string path = dir / "take1.dvcr", other = dir / "other.dvcr";
    const std::vector<unsigned char> narrow = Recording(Header(8, 4, 8, 6, 0), 32, 6);
    testutil::WriteBytes(path, narrow);
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &h), 0);
    std::vector<unsigned char> got(64);
    ASSERT_EQ(ReadGFilePage(h, 1, 8, 4, got.data(), nullptr), 0);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 32, narrow.begin() + 2048 + 32));

    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const std::vector<unsigned char> wide = Recording(Header(16, 4, 8, 3, 0), 64, 3);
    ASSERT_EQ(wide.size(), narrow.size());
    testutil::WriteBytes(path, wide);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(ReadGFilePage(h, 1, 16, 4, got.data(), nullptr), 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), wide.begin() + 2048 + 64));

    auto expectRefused = [&](const char* words) {
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(ReadGFilePage(h, 0, 16, 4, got.data(), nullptr), GFILE_ERR_READ);
            char why[512] = "";
            EXPECT_EQ(GetGFileRefusal(why, sizeof why), 0);
            EXPECT_NE(std::string(why).find(words), std::string::npos) << why;
        }
    };
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(wide.size() - 1)), 0);
    expectRefused("is shorter than when it was opened");
    CloseGFile(h);

    testutil::WriteBytes(path, wide);
    ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &h), 0);
    ASSERT_EQ(ReadGFilePage(h, 2, 16, 4, got.data(), nullptr), 0);
    testutil::WriteBytes(other, narrow);
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    expectRefused("was replaced since it was opened");
    CloseGFile(h);
}

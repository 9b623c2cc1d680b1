// TP2 and T2C: layout, index text, descriptor from the frame record, pages,
// tags beside the data, hostile files; the white-balance correction.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "testutil.h"

using testutil::TempDir;

namespace {

// Returns a record in host byte order. The width and height are cast to 16 bits, so a value above
// 65535 would wrap without notice. The default sensorType of 2 makes an 8-bit grey frame; the
// descriptor test below shows that 1 makes a mosaic.
BORDER_DATA HostRecord(unsigned width, unsigned height, uint8_t sensorType = 2, uint8_t bayerPattern = 0,
                       uint32_t frameRate = 1000) {
    BORDER_DATA r;
    SetDefaultBorder(&r, 0);
    r.imageWidth = static_cast<uint16_t>(width);
    r.imageHeight = static_cast<uint16_t>(height);
    r.sensorType = sensorType;
    r.bayerPattern = bayerPattern;
    r.frameRate = frameRate;
    return r;
}

// Copies the whole memory image of the record, so two records can be compared byte by byte and a
// record can be appended to pixels.
std::vector<unsigned char> Bytes(const BORDER_DATA& r) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&r);
    return std::vector<unsigned char>(p, p + sizeof r);
}

// What a camera stores: the pixels, then the record in camera byte order.
std::vector<unsigned char> Block(const std::vector<unsigned char>& pixels, BORDER_DATA host) {
    // host is passed by value, so the swap leaves the caller's record in host order, and the
    // caller can still compare against it later.
    ChangeBorderEndianess(&host);
    std::vector<unsigned char> b = pixels;
    auto rec = Bytes(host);
    b.insert(b.end(), rec.begin(), rec.end());
    return b;
}

// The expected text is compared byte for byte, so the tabs, spaces and CRLF ends count. Its length
// changes with the digits of the numbers: 475 bytes for 100 frames of 1280 x 1024, but 467 for 1
// frame of 6 x 4.
std::string IndexFor(long long frames, unsigned w, unsigned h) {
    return "<RecordingIndex>\r\n"
           "  <Description>\r\n"
           "    <FileFormat>Type2Continuous</FileFormat>\r\n"
           "    <StartFrame>0</StartFrame>\r\n"
           "    <EndFrame>" + std::to_string(frames) + "</EndFrame>\r\n"
           "    <Width>\t\t\t\t\t\t  " + std::to_string(w) + "</Width>\r\n"
           "    <Height>" + std::to_string(h) + "</Height>\r\n"
           "    <WhiteBalanceRed>1</WhiteBalanceRed>\r\n"
           "    <WhiteBalanceGreen>1</WhiteBalanceGreen>\r\n"
           "    <WhiteBalanceBlue>1\t\t\t\t\t\t  </WhiteBalanceBlue>\r\n"
           "    <LightSource>4</LightSource>\r\n"
           "    <AncillaryData>0,0,0,0,0,0,0</AncillaryData>\r\n"
           "  </Description>\r\n"
           "  <Files />\r\n"
           "</RecordingIndex>";
}

// Builds the last 8 bytes of a T2C file: the index length, low byte first, then four magic
// characters. For 475 (0x1DB) the length bytes are DB 01 00 00. The magic must have at least four
// characters, because four are always copied.
std::vector<unsigned char> Tail(uint32_t length, const char* magic = "TP2C") {
    std::vector<unsigned char> t(8);
    for (int i = 0; i < 4; ++i) t[i] = static_cast<unsigned char>(length >> (8 * i));
    memcpy(&t[4], magic, 4);
    return t;
}

// A hand-made T2C: the frame blocks, an index text of our choosing, the tail.
void WriteT2c(const std::string& path, const std::vector<std::vector<unsigned char>>& blocks,
              const std::string& index, const char* magic = "TP2C") {
    std::vector<unsigned char> b;
    for (const auto& block : blocks) b.insert(b.end(), block.begin(), block.end());
    b.insert(b.end(), index.begin(), index.end());
    // The length is taken from the index itself, so with this helper only the magic can be made to
    // disagree with the file. Tests that need a false length build their bytes on their own.
    auto tail = Tail(static_cast<uint32_t>(index.size()), magic);
    b.insert(b.end(), tail.begin(), tail.end());
    testutil::WriteBytes(path, b);
}

// Frame k of a test recording: a pattern with the frame number up front.
std::vector<unsigned char> Frame(size_t bytes, unsigned k) {
    // The frame number overwrites the first four bytes, so bytes must be at least 4. The 2 x 2
    // frame used below is exactly that size.
    std::vector<unsigned char> f = testutil::Pattern(bytes, k);
    memcpy(f.data(), &k, sizeof k);
    return f;
}

// Returns the page count and also checks that the call reports 0, which is expected even for a
// missing or malformed file. The start value of -99 shows up in a comparison if the count was
// never set.
int Pages(const std::string& path) {
    int pages = -99;
    EXPECT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
    return pages;
}

}  // namespace

TEST(T2c, HundredFramesLengthIndexAndLastPage) {
    TempDir dir;
    std::string path = dir / "rec.t2c";
    const unsigned w = 1280, h = 1024;
    CBaseFile* out = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &out), 0);
    _GFILE_INFO info = testutil::MakeInfo(w, h, 8, 1);
    std::vector<unsigned char> frame(w * h);
    for (unsigned k = 0; k < 100; ++k) {
        memcpy(frame.data(), &k, sizeof k);
        // Marking the last pixel as well as the first shows that a page is read in full and from
        // the right offset; k stays below 100, so it fits in one byte.
        frame[w * h - 1] = static_cast<unsigned char>(k);
        // Each record gets its own frame rate, 2000 + k, so a record paired with the wrong frame
        // is noticed.
        auto block = Block(frame, HostRecord(w, h, 2, 0, 2000 + k));
        // The page number and the total of 100 go in with every call. Page 99 is the last one and
        // completes the recording with its index and tail.
        ASSERT_EQ(WriteGFilePage(out, static_cast<int>(k), 100, &info, nullptr, nullptr, block.data()), 0) << k;
    }
    CloseGFile(out);

    // One unit is 1280 x 1024 pixels plus a 1024-byte record, 1311744 bytes. A hundred units, the
    // 475-byte index and the 8-byte tail make 131174883.
    ASSERT_EQ(testutil::FileSize(path), 100LL * 1311744 + 475 + 8);
    ASSERT_EQ(testutil::FileSize(path), 131174883);
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    std::string index(475, '\0');
    unsigned char tail[8];
    ASSERT_EQ(fseeko(f, 100LL * 1311744, SEEK_SET), 0);
    ASSERT_EQ(fread(&index[0], 1, 475, f), 475u);
    ASSERT_EQ(fread(tail, 1, 8, f), 8u);
    fclose(f);
    EXPECT_EQ(index, IndexFor(100, w, h));
    EXPECT_EQ(std::vector<unsigned char>(tail, tail + 8), Tail(475));
    EXPECT_EQ(Pages(path), 100);

    _GFILE_INFO back{};
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &back), 0);
    EXPECT_EQ(back.width, w);
    EXPECT_EQ(back.height, h);
    EXPECT_EQ(back.frameRate, 2000.0f);  // the record of frame 0

    CBaseFile* in = nullptr;
    ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &in), 0);
    std::vector<unsigned char> pixels(w * h);
    BORDER_DATA record;
    // The order jumps back, forward and to a page already read, so a page must be found by its
    // number and not by where the last read ended.
    for (unsigned k : {99u, 0u, 42u, 99u}) {
        ASSERT_EQ(ReadGFilePage(in, static_cast<int>(k), w, h, pixels.data(), reinterpret_cast<unsigned char*>(&record)), 0);
        unsigned got;
        memcpy(&got, pixels.data(), sizeof got);
        EXPECT_EQ(got, k);
        EXPECT_EQ(pixels[w * h - 1], static_cast<unsigned char>(k));
        // The unary plus yields a temporary, so the assertion binds its reference to a copy and
        // not to the field inside the record, which matters where a field is packed or unaligned.
        EXPECT_EQ(+record.frameRate, 2000u + k);  // handed out in host order
        EXPECT_EQ(+record.imageWidth, w);
    }
    EXPECT_EQ(ReadGFilePage(in, 100, w, h, pixels.data(), nullptr), -3);  // the index is no frame
    EXPECT_EQ(ReadGFilePage(in, -1, w, h, pixels.data(), nullptr), -3);
    CloseGFile(in);
}

TEST(T2c, OneCallRecordingAndUnfinishedRecording) {
    TempDir dir;
    std::string one = dir / "one.t2c";
    // 24 pixel bytes and the 1024-byte record make a block of 1048 bytes, the unit for the sizes
    // in this test.
    auto block = Block(Frame(6 * 4, 0), HostRecord(6, 4));
    _GFILE_INFO info = testutil::MakeInfo(6, 4, 8, 1);
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile(one.c_str(), &h), 0);
    ASSERT_EQ(WriteGFilePage(h, 0, 1, &info, nullptr, nullptr, block.data()), 0);
    // Complete before the handle is closed.
    auto bytes = testutil::ReadBytes(one);
    std::string index = IndexFor(1, 6, 4);
    ASSERT_EQ(bytes.size(), block.size() + index.size() + 8);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), bytes.begin()));  // record stored unconverted
    EXPECT_EQ(std::string(bytes.begin() + block.size(), bytes.end() - 8), index);
    EXPECT_EQ(Pages(one), 1);
    // No stream for a later page once the recording is closed.
    EXPECT_EQ(WriteGFilePage(h, 1, 2, &info, nullptr, nullptr, block.data()), -4);
    CloseGFile(h);

    // Closed before its last page: the frames and the index a last page
    // would have written for them.
    std::string cut = dir / "cut.t2c";
    ASSERT_EQ(OpenGFile(cut.c_str(), &h), 0);
    // The total of 5 is announced, but only pages 0 and 1 are written, so it is CloseGFile that
    // has to finish the file. The index must then count 2 frames, not 5.
    ASSERT_EQ(WriteGFilePage(h, 0, 5, &info, nullptr, nullptr, block.data()), 0);
    ASSERT_EQ(WriteGFilePage(h, 1, 5, &info, nullptr, nullptr, block.data()), 0);
    CloseGFile(h);
    EXPECT_EQ(testutil::FileSize(cut), static_cast<long long>(2 * block.size() + IndexFor(2, 6, 4).size() + 8));
    EXPECT_EQ(Pages(cut), 2);

    // Cut short of its index (a writer that died): the frames' own records
    // give their size, so every whole frame reads.
    auto bytes2 = testutil::ReadBytes(cut);
    // Keeps 2 x 1048 + 100 = 2196 bytes: both frames and the first 100 bytes of the index text,
    // without a tail. The leftover bytes are less than a unit and must not count as a third frame.
    bytes2.resize(2 * block.size() + 100);
    testutil::WriteBytes(cut, bytes2);
    _GFILE_INFO back{};
    EXPECT_EQ(ReadGFileHeader(cut.c_str(), &back), 0);
    EXPECT_EQ(back.width, 6u);
    EXPECT_EQ(Pages(cut), 2);

    // A later page on a fresh handle has no stream.
    ASSERT_EQ(OpenGFile(cut.c_str(), &h), 0);
    // Page 3 is refused because this handle never wrote a page 0. The size check after the close
    // shows that the refused call left the file at 2196 bytes.
    EXPECT_EQ(WriteGFilePage(h, 3, 5, &info, nullptr, nullptr, block.data()), -4);
    CloseGFile(h);
    EXPECT_EQ(testutil::FileSize(cut), 2 * static_cast<long long>(block.size()) + 100);
}

TEST(T2c, FrameCountFromTheIndex) {
    // The count is EndFrame minus StartFrame and at least 1: 10 to 30 gives 20, while 5 to 5 and 9
    // to 3 both give 1. Blanks and tabs before a number are skipped, and a number too large for an
    // int stops at 2147483647.
    struct Case {
        std::string index;
        int pages;
    } cases[] = {
        {"<StartFrame>5</StartFrame><EndFrame>5</EndFrame>", 1},
        {"<StartFrame>0</StartFrame><EndFrame>250</EndFrame>", 250},
        {"<StartFrame> \t 10</StartFrame><EndFrame>\t30</EndFrame>", 20},
        {"<StartFrame>9</StartFrame><EndFrame>3</EndFrame>", 1},
        {"<EndFrame>7</EndFrame><StartFrame></StartFrame>", 7},  // a missing number is 0
        {"<EndFrame>7</EndFrame>", 1},                           // no start element
        {"<StartFrame>0<EndFrame>99999999999999999999999", 2147483647},
        {"", 1},
    };
    TempDir dir;
    std::string path = dir / "n.t2c";
    auto block = Block(Frame(4, 0), HostRecord(2, 2));
    // 251 frames: an index counting more is believed no further than that.
    const std::vector<std::vector<unsigned char>> blocks(251, block);
    for (const Case& c : cases) {
        WriteT2c(path, blocks, c.index);
        // The limit is the number of blocks in the file. An index that says 250 is taken as it
        // stands, while the one that stops at 2147483647 comes out as 251.
        EXPECT_EQ(Pages(path), std::min(c.pages, 251)) << c.index;
    }
    // This index claims 250 frames, but the file holds a single block and its magic differs in the
    // last letter, so the count must be 1.
    WriteT2c(path, {block}, cases[1].index, "TP2D");
    EXPECT_EQ(Pages(path), 1);
}

TEST(Tp2, DescriptorFromTheFrameRecord) {
    // A sensorType of 1 gives a 24-bit colour mosaic; 0 and 2 give 8-bit grey with phase 0,
    // whatever the pattern says. For a mosaic the patterns 1, 2, 3, 0 map to the phases 0, 1, 2,
    // 3.
    struct Case {
        uint8_t sensorType, bayerPattern;
        unsigned bpp, colorFormat, bayer, phase;
    } cases[] = {
        {1, 1, 24, 2, 1, 0}, {1, 2, 24, 2, 1, 1}, {1, 3, 24, 2, 1, 2},
        {1, 0, 24, 2, 1, 3}, {2, 1, 8, 1, 0, 0},  {0, 3, 8, 1, 0, 0},
    };
    TempDir dir;
    std::string path = dir / "f.tp2";
    for (const Case& c : cases) {
        // The frame rate 0x80000000 has only its top bit set. Read as a signed number it would
        // come out as -2147483648.
        testutil::WriteBytes(path, Block(Frame(8 * 2, 1), HostRecord(8, 2, c.sensorType, c.bayerPattern, 0x80000000u)));
        _GFILE_INFO info;
        // The descriptor and the palette start out filled with odd bytes, so a field the reader
        // leaves unset does not pass for a zero, and an untouched palette can be told from a
        // written one.
        memset(&info, 0xAB, sizeof info);
        tagRGBQUAD palette[256];
        memset(palette, 0x5A, sizeof palette);
        ASSERT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &info, palette), 0);
        _GFILE_INFO want = testutil::MakeInfo(8, 2, c.bpp, c.colorFormat, 2147483648.0f);  // the word taken as unsigned
        want.bayer = c.bayer;
        want.bayerPattern = c.phase;
        testutil::ExpectInfo(info, want);
        if (c.colorFormat == 2) {
            EXPECT_EQ(palette[7].rgbRed, 0x5A);  // a mosaic gets no palette
        } else {
            EXPECT_EQ(palette[7].rgbRed, 7);
            EXPECT_EQ(palette[7].rgbReserved, 1);
        }
    }
    EXPECT_EQ(Pages(path), 1);
}

TEST(Tp2, FallbackSizeWhenTheRecordHasNone) {
    TempDir dir;
    std::string path = dir / "old.tp2";
    _GFILE_INFO info{};
    // One zero dimension is enough for the fallback: the record still says 384 rows, but its width
    // is 0.
    testutil::WriteBytes(path, Block(std::vector<unsigned char>(512 * 384), HostRecord(0, 384)));
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    EXPECT_EQ(info.width, 512u);
    EXPECT_EQ(info.height, 384u);
    // A tag trailer does not change what the frame is.
    ASSERT_EQ(WriteGFileTag(path.c_str(), 1, 5), 0);
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    EXPECT_EQ(info.height, 384u);

    testutil::WriteBytes(path, Block(std::vector<unsigned char>(512 * 144), HostRecord(512, 0)));
    // 512 x 144 pixels and the 1024-byte record make 74752 bytes, the length for which 144 rows
    // are expected below.
    ASSERT_EQ(testutil::FileSize(path), 74752);
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    EXPECT_EQ(info.width, 512u);
    EXPECT_EQ(info.height, 144u);
}

TEST(Tp2, WriteAndReadPagesThroughTheStream) {
    TempDir dir;
    std::string path = dir / "frame.tp2";
    auto pixels = Frame(40 * 30, 7);
    BORDER_DATA host = HostRecord(40, 30, 1, 2, 500);
    auto block = Block(pixels, host);
    // The descriptor says 24 bits per pixel, yet the block holds one byte per mosaic sample: 1200
    // pixels plus 1024. The file must equal that block, so the bit depth must not scale what is
    // written.
    _GFILE_INFO info = testutil::MakeInfo(40, 30, 24, 2);
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &h), 0);
    ASSERT_EQ(WriteGFilePage(h, 0, 1, &info, nullptr, nullptr, block.data()), 0);
    // The 8 extra bytes of 0xEE are a guard; the loop below checks that a read of 40 x 30 pixels
    // stops at the frame's end.
    std::vector<unsigned char> px(40 * 30 + 8, 0xEE);
    EXPECT_EQ(ReadGFilePage(h, 0, 40, 30, px.data(), nullptr), -3);  // no stream opened
    CloseGFile(h);
    EXPECT_EQ(testutil::ReadBytes(path), block);

    // The stored record stays in camera order; the reader hands it out in host order.
    BORDER_DATA record;
    ASSERT_EQ(ReadGFile(path.c_str(), 0, 40, 30, px.data(), reinterpret_cast<unsigned char*>(&record)), 0);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), px.begin()));
    for (size_t i = pixels.size(); i < px.size(); ++i) EXPECT_EQ(px[i], 0xEE);
    EXPECT_EQ(Bytes(record), Bytes(host));

    // The appended-record reader returns the stored record unconverted.
    std::vector<unsigned char> raw(1024);
    ASSERT_EQ(ReadGFileExtraData(path.c_str(), 0, raw.data()), 0);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), block.begin() + pixels.size()));

    // A page read again through the same handle is the same frame (the tool
    // reads page 0 for the picture and again for its record); the next page
    // of a TP2 file lies past its end.
    ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &h), 0);
    for (int pass = 0; pass < 2; ++pass) {
        // The buffer is cleared before each pass, otherwise the second one could pass on pixels
        // left by the first.
        std::fill(px.begin(), px.end(), 0);
        EXPECT_EQ(ReadGFilePage(h, 0, 40, 30, px.data(), nullptr), 0) << pass;
        EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), px.begin())) << pass;
    }
    EXPECT_EQ(ReadGFilePage(h, 1, 40, 30, px.data(), nullptr), -3);
    CloseGFile(h);
}

TEST(Tp2, TagsLeaveHeaderCountAndPagesReadable) {
    TempDir dir;
    // The same steps run for both kinds of file, and the name's ending picks the kind. Three pages
    // are written to each, but a TP2 file still counts as 1 page while the T2C file counts 3.
    for (const char* name : {"a.tp2", "a.t2c"}) {
        std::string path = dir / name;
        auto block = Block(Frame(16 * 4, 3), HostRecord(16, 4, 2, 0, 60));
        _GFILE_INFO info = testutil::MakeInfo(16, 4, 8, 1);
        CBaseFile* h = nullptr;
        ASSERT_EQ(OpenGFile(path.c_str(), &h), 0);
        for (int k = 0; k < 3; ++k) ASSERT_EQ(WriteGFilePage(h, k, 3, &info, nullptr, nullptr, block.data()), 0);
        CloseGFile(h);
        long long before = testutil::FileSize(path);
        ASSERT_EQ(WriteGFileTag(path.c_str(), 10, -42), 0);
        // A first tag adds 264 bytes at the end of the file. In the T2C file the index tail is
        // then no longer the last 8 bytes, and the count of 3 must still come out.
        ASSERT_EQ(testutil::FileSize(path), before + 264) << name;
        int value = 0;
        EXPECT_EQ(ReadGFileTag(path.c_str(), 10, &value), 0);
        EXPECT_EQ(value, -42);

        _GFILE_INFO back{};
        ASSERT_EQ(ReadGFileHeader(path.c_str(), &back), 0) << name;
        EXPECT_EQ(back.width, 16u);
        EXPECT_EQ(back.frameRate, 60.0f);
        EXPECT_EQ(Pages(path), std::string(name) == "a.tp2" ? 1 : 3) << name;
        std::vector<unsigned char> px(64);
        BORDER_DATA record;
        ASSERT_EQ(ReadGFile(path.c_str(), 0, 16, 4, px.data(), reinterpret_cast<unsigned char*>(&record)), 0);
        EXPECT_TRUE(std::equal(px.begin(), px.end(), block.begin()));
        EXPECT_EQ(+record.frameRate, 60u);
    }
}

TEST(T2c, PagesBeyondFourGigabytes) {
    // A sparse recording: page N sits past 4 GiB; only it and the index are written.
    TempDir dir;
    std::string path = dir / "long.t2c";
    const unsigned w = 1280, h = 1024;
    // The LL suffix makes the unit 64 bits wide, so the offsets computed from it below are too.
    const long long unit = w * h + 1024LL;
    // Page 3300 starts at 4328755200, past 2^32. An offset cut to 32 bits would become 33787904,
    // which lies inside frame 25, in the hole, and the pixel comparison would fail.
    const int last = 3300;  // 3300 x 1311744 = 4.3 GB
    auto frame = Frame(w * h, last);
    auto block = Block(frame, HostRecord(w, h, 2, 0, 77));
    std::string index = IndexFor(last + 1, w, h);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    // An ASSERT inside the lambda returns from the lambda only, so after a failed write the test
    // goes on and the later checks fail too.
    auto put = [&](long long at, const void* p, size_t n) {
        ASSERT_EQ(fseeko(f, at, SEEK_SET), 0);
        ASSERT_EQ(fwrite(p, 1, n, f), n);
    };
    // Frame 0 is written as well, with a rate of 11, so its record can be told from that of the
    // last page with 77.
    auto first = Block(Frame(w * h, 0), HostRecord(w, h, 2, 0, 11));
    put(0, first.data(), first.size());
    put(last * unit, block.data(), block.size());
    auto tail = Tail(static_cast<uint32_t>(index.size()));
    put((last + 1) * unit, index.data(), index.size());
    put((last + 1) * unit + static_cast<long long>(index.size()), tail.data(), tail.size());
    // Closing flushes what is still buffered, so the check also catches a late write error, and
    // the file is whole before it is read back by path.
    ASSERT_EQ(fclose(f), 0);

    EXPECT_EQ(Pages(path), last + 1);
    std::vector<unsigned char> px(w * h);
    BORDER_DATA record;
    ASSERT_EQ(ReadGFile(path.c_str(), last, w, h, px.data(), reinterpret_cast<unsigned char*>(&record)), 0);
    EXPECT_EQ(px, frame);
    EXPECT_EQ(+record.frameRate, 77u);
    ASSERT_EQ(ReadGFile(path.c_str(), 1700, w, h, px.data(), nullptr), 0);  // a hole: zeros
    EXPECT_EQ(px[0], 0);
}

TEST(T2c, HostileAndForeignFiles) {
    TempDir dir;
    std::string path = dir / "h.t2c";
    _GFILE_INFO info{};
    std::vector<unsigned char> px(64);
    auto block = Block(Frame(4 * 4, 0), HostRecord(4, 4));

    EXPECT_EQ(ReadGFileHeader(path.c_str(), &info), -3);  // missing
    EXPECT_EQ(Pages(path), 1);
    EXPECT_EQ(ReadGFile(path.c_str(), 0, 4, 4, px.data(), nullptr), -5);  // the stream cannot be opened

    // header is the expected result of ReadGFileHeader, and what names the case in a failure
    // message.
    struct Case {
        std::vector<unsigned char> bytes;
        int header;
        const char* what;
    };
    // Puts one good 4 x 4 block of 1040 bytes in front of the given index and tail, so the frame's
    // own record can still supply a size when the index is not used.
    auto with = [&](const std::string& index, std::vector<unsigned char> tail) {
        std::vector<unsigned char> b = block;
        b.insert(b.end(), index.begin(), index.end());
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // The 5000 blanks push the width and height far into the text, so a reader that looked only at
    // its first 2048 bytes would not find them.
    std::string longIndex = std::string(5000, ' ') + IndexFor(1, 4, 4);
    // A wrong magic or a length beyond the file leaves the header readable, with width 4 from the
    // record. A missing, zero or negative dimension gives -3, as does a 4 x 400 frame in a file of
    // 1067 bytes; oversized values give -1. The NUL case passes its length of 18 because a plain
    // literal would end at the NUL.
    Case cases[] = {
        {{}, -1, "empty"},
        {{'T', 'P', '2', 'C'}, -1, "shorter than the tail"},
        {with(IndexFor(1, 4, 4), Tail(static_cast<uint32_t>(IndexFor(1, 4, 4).size()), "TP2X")), 0, "magic"},
        {with("", Tail(5000)), 0, "index longer than the file"},
        {with(std::string(2 << 20, ' '), Tail(2u << 20)), -1, "index over 1 MiB"},
        {with(longIndex, Tail(static_cast<uint32_t>(longIndex.size()))), 0, "index over 2048 bytes"},
        {with("<Width>4</Width>", Tail(16)), -3, "no height"},
        {with("<Width>0<Height>4", Tail(17)), -3, "zero width"},
        {with("<Width>-4<Height>4", Tail(18)), -3, "negative width"},
        {with("<Width>100000<Height>100000", Tail(27)), -1, "frame size overflows"},
        {with("<Width>99999999999999999999<Height>1", Tail(36)), -1, "width beyond 64 bits"},
        {with("<Width>4<Height>400", Tail(19)), -3, "record beyond the file"},
        {with(std::string("<Width>4\0<Height>4", 18), Tail(18)), 0, "NUL inside the index"},
    };
    for (const Case& c : cases) {
        testutil::WriteBytes(path, c.bytes);
        // Cleared for each case, so a width of 4 cannot be left over from the one before.
        memset(&info, 0, sizeof info);
        EXPECT_EQ(ReadGFileHeader(path.c_str(), &info), c.header) << c.what;
        if (c.header == 0) {
            EXPECT_EQ(info.width, 4u) << c.what;
        }
        Pages(path);
        // The result is not checked: with input like this the read only has to come back. The 16
        // pixels asked for fit in the 64-byte buffer.
        ReadGFile(path.c_str(), 0, 4, 4, px.data(), nullptr);
    }

    // A frame cut short of its record.
    std::vector<unsigned char> cut(block.begin(), block.end() - 100);
    testutil::WriteBytes(path, cut);
    EXPECT_EQ(ReadGFile(path.c_str(), 0, 4, 4, px.data(), nullptr), -3);

    // TP2 files too short to hold a record.
    std::string tp2 = dir / "short.tp2";
    // 1023 is one byte less than a record, the longest file that still cannot hold one.
    for (size_t n : {0, 1, 1023}) {
        testutil::WriteBytes(tp2, std::vector<unsigned char>(n, 1));
        EXPECT_EQ(ReadGFileHeader(tp2.c_str(), &info), -3) << n;
    }
    testutil::WriteBytes(tp2, {});
    // An empty file can be opened, so the failure is that of the page, -3, and not the -5 of a
    // missing file.
    EXPECT_EQ(ReadGFile(tp2.c_str(), 0, 4, 4, px.data(), nullptr), -3);
}

TEST(Tp2, WriteFailures) {
    TempDir dir;
    auto block = Block(Frame(16, 0), HostRecord(4, 4));
    _GFILE_INFO info = testutil::MakeInfo(4, 4, 8, 1);
    for (const char* name : {"no/dir/a.tp2", "no/dir/a.t2c"}) {
        CBaseFile* h = nullptr;
        // Opening a handle for writing succeeds even in a directory that does not exist; the
        // failure only appears with the first page.
        ASSERT_EQ(OpenGFile((dir / name).c_str(), &h), 0);
        EXPECT_EQ(WriteGFilePage(h, 0, 1, &info, nullptr, nullptr, block.data()), -4) << name;
        CloseGFile(h);
    }
    std::string path = dir / "x.tp2";
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &h), 0);
    // 100000 x 100000 is 10^10 bytes, more than 32 bits can hold. This page and the two with a
    // null argument must be refused before the file is created, which the Exists check confirms.
    _GFILE_INFO huge = testutil::MakeInfo(100000, 100000, 8, 1);
    EXPECT_EQ(WriteGFilePage(h, 0, 1, &huge, nullptr, nullptr, block.data()), -4);
    EXPECT_EQ(WriteGFilePage(h, 0, 1, nullptr, nullptr, nullptr, block.data()), -4);
    EXPECT_EQ(WriteGFilePage(h, 0, 1, &info, nullptr, nullptr, nullptr), -4);
    CloseGFile(h);
    EXPECT_FALSE(testutil::Exists(path));
    if (testutil::Exists("/dev/full")) {
        // A device that refuses every byte: the failure is reported, and the
        // recording is ended rather than continued at the wrong offsets.
        CTp2File full("/dev/full");
        // The path has no .t2c ending, so the type is set by hand on the object.
        full.type = GFILE_TYPE_T2C;
        _GFILE_INFO wide = testutil::MakeInfo(100, 100, 8, 1);
        // The block is 11024 bytes, larger than a typical stream buffer, so the device's refusal
        // can surface during the page write and not at a later flush.
        auto wideBlock = Block(Frame(100 * 100, 0), HostRecord(100, 100));
        EXPECT_EQ(full.WritePage(0, 2, &wide, nullptr, nullptr, wideBlock.data()), -4);
        EXPECT_EQ(full.stream, nullptr);
        EXPECT_EQ(full.WritePage(1, 2, &wide, nullptr, nullptr, wideBlock.data()), -4);
    }
}

// ---------------------------------------------------------------------------
// White-balance correction
// ---------------------------------------------------------------------------

namespace {

// A camera-order record for the correction.
BORDER_DATA CorrectionRecord(unsigned w, unsigned h, uint8_t bayerPattern, float red, float green, float blue) {
    // Sets frameWidth and frameHeight, the fields the correction takes its bounds from, and not
    // the imageWidth and imageHeight that HostRecord fills for the readers.
    BORDER_DATA r;
    SetDefaultBorder(&r, 0);
    r.frameWidth = static_cast<uint16_t>(w);
    r.frameHeight = static_cast<uint16_t>(h);
    r.bayerPattern = bayerPattern;
    r.whiteBalanceRed = red;
    r.whiteBalanceGreen = green;
    r.whiteBalanceBlue = blue;
    ChangeBorderEndianess(&r);
    return r;
}

void SetMatrix(BORDER_DATA* cameraOrder, int element, float value) {
    // The record arrives in camera order and leaves in it: swapping twice restores every other
    // field, and the float is stored in between in host order. Elements are 4 bytes each from
    // offset 244, three to a colour row, so element 5 lies at 264.
    ChangeBorderEndianess(cameraOrder);
    uint32_t bits;
    memcpy(&bits, &value, 4);
    memcpy(reinterpret_cast<unsigned char*>(cameraOrder) + 244 + 4 * element, &bits, 4);
    ChangeBorderEndianess(cameraOrder);
}

// Both arguments are copies, so the caller can use the same pixels and record for several checks.
std::vector<unsigned char> Corrected(std::vector<unsigned char> px, BORDER_DATA record) {
    CorrectTP2Data(px.data(), &record);
    return px;
}

}  // namespace

TEST(CorrectTP2, GainsPerSiteOfBothLayouts) {
    using V = std::vector<unsigned char>;
    const V flat(4, 100);
    // Pattern 1 lays the sites out as G R over B G. With gains of 2, 1 and 0.5, a flat 100 becomes
    // 100, 200 over 50, 100.
    EXPECT_EQ(Corrected(flat, CorrectionRecord(2, 2, 1, 2.0f, 1.0f, 0.5f)), (V{100, 200, 50, 100}));
    // Every other pattern tried, even 200, takes the second layout, B G over G R, which gives 50,
    // 100 over 100, 200.
    for (int pattern : {0, 2, 3, 200})
        EXPECT_EQ(Corrected(flat, CorrectionRecord(2, 2, static_cast<uint8_t>(pattern), 2.0f, 1.0f, 0.5f)), (V{50, 100, 100, 200}))
            << int(pattern);

    // Saturation and truncation.
    EXPECT_EQ(Corrected(V{200, 101, 101, 200}, CorrectionRecord(2, 2, 1, 1.5f, 1.5f, 1.5f)),
              (V{255, 151, 151, 255}));

    // The second layout adds the off-diagonal terms of each colour's row, / 65535.
    BORDER_DATA r = CorrectionRecord(2, 2, 0, 1.0f, 1.0f, 1.0f);
    SetMatrix(&r, 1, 65535.0f);       // red +1
    SetMatrix(&r, 2, 65535.0f);       // red +1
    SetMatrix(&r, 5, -32767.5f);      // green -0.5
    SetMatrix(&r, 6, 65535.0f * 2);   // blue +2
    SetMatrix(&r, 4, 1e9f);           // diagonal: not used
    // Blue becomes 1 + 2 = 3, green 1 - 0.5 = 0.5 and red 1 + 1 + 1 = 3, so a flat 10 gives 30, 5
    // over 5, 30. Had the diagonal 1e9 counted, green would have been saturated.
    EXPECT_EQ(Corrected(V{10, 10, 10, 10}, r), (V{30, 5, 5, 30}));
    // ...which the first layout ignores.
    BORDER_DATA r1 = r;
    ChangeBorderEndianess(&r1);
    r1.bayerPattern = 1;
    ChangeBorderEndianess(&r1);
    EXPECT_EQ(Corrected(V{10, 10, 10, 10}, r1), (V{10, 10, 10, 10}));

    // Negative products store 0.
    EXPECT_EQ(Corrected(V{10, 10, 10, 10}, CorrectionRecord(2, 2, 1, -1.0f, 1.0f, 1.0f)), (V{10, 0, 10, 10}));
}

TEST(CorrectTP2, FrameBoundsFromTheRecord) {
    using V = std::vector<unsigned char>;
    // Height 0: nothing changes. Width 1: only column 0 of each row.
    EXPECT_EQ(Corrected(V(6, 100), CorrectionRecord(2, 0, 1, 2.0f, 2.0f, 2.0f)), V(6, 100));
    V px(6, 100);
    // A width of 1 is also the row stride, so the three rows are bytes 0 to 2: 150, 50, 150. The
    // red gain of 2 is never used, and the last three bytes stay at 100.
    BORDER_DATA r = CorrectionRecord(1, 3, 1, 2.0f, 1.5f, 0.5f);
    CorrectTP2Data(px.data(), &r);  // G / B / G down column 0
    EXPECT_EQ(px, (V{150, 50, 150, 100, 100, 100}));

    // Odd sizes: every sample exactly once, nothing past W x H.
    V big(3 * 3 + 4, 10);
    r = CorrectionRecord(3, 3, 0, 3.0f, 2.0f, 5.0f);
    CorrectTP2Data(big.data(), &r);
    EXPECT_EQ(big, (V{50, 20, 50, 20, 30, 20, 50, 20, 50, 10, 10, 10, 10}));
}

TEST(CorrectTP2, RecordComesBackInCameraOrderWithOpaqueAreaCleared) {
    BORDER_DATA record = CorrectionRecord(4, 4, 1, 1.0f, 1.0f, 1.0f);
    // The area is filled with a nonzero byte, so the check for zeros proves that it was cleared.
    // It covers bytes 819 to 850.
    memset(reinterpret_cast<unsigned char*>(&record) + 819, 0x3C, 32);
    BORDER_DATA before = record;
    std::vector<unsigned char> px(16, 9);
    CorrectTP2Data(px.data(), &record);
    auto a = Bytes(before), b = Bytes(record);
    // Outside that area each byte must match the copy taken before the call, so any swap to host
    // order inside the correction has to be undone before it returns.
    for (size_t i = 0; i < 1024; ++i) {
        if (i >= 819 && i < 851)
            EXPECT_EQ(b[i], 0) << i;
        else
            EXPECT_EQ(b[i], a[i]) << i;
    }
    // The default record: unit gains in either layout.
    BORDER_DATA def;
    SetDefaultBorder(&def, 0);
    // The frame size has to be set here: with a height of 0 the correction changes nothing, and
    // the check would pass whatever the gains were.
    def.frameWidth = 4;
    def.frameHeight = 4;
    ChangeBorderEndianess(&def);
    EXPECT_EQ(Corrected(px, def), px);
}

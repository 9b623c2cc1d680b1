// MPG recordings through the public file interface: writing pages and their
// records, refusals, and reading header, page count and pages back.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "testutil.h"

using testutil::Psnr;
using testutil::ReadPage;
using testutil::TempDir;

namespace {

using Bytes = std::vector<unsigned char>;

// The tag and its terminating zero fill the first eight bytes. The rest count up from a start that
// moves by 13 per page, so a record stored under the wrong page does not match: byte 8 is 8 on
// page 0 and 21 on page 1.
Bytes Record(int page) {
    Bytes r(1024);
    memcpy(r.data(), "QIB_BD1", 8);
    for (size_t i = 8; i < r.size(); ++i) r[i] = static_cast<unsigned char>(page * 13 + i);
    return r;
}

// Gradients with a little texture, different per page.
Bytes Natural(int w, int h, int channels, int page) {
    Bytes px(static_cast<size_t>(w) * h * channels);
    // Values stay between 60 and 184, so the cast cannot wrap. The wave is longer for each further
    // channel (8, 11, 14), which makes swapped channels show up as a poor PSNR, and it shifts by
    // five columns per page, which does the same for swapped pages.
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            for (int k = 0; k < channels; ++k)
                px[(static_cast<size_t>(r) * w + c) * channels + k] = static_cast<unsigned char>(
                    120 + 60 * std::sin((c + 5 * page) / (8.0 + 3 * k)) * std::cos(r / 6.0) + ((c * 7 + r * 3) % 5));
    return px;
}

// Writes `pages` pages through one handle, Natural pixels and, when
// `records`, Record(p); each page's pixels go to `written`. The first failure.
int WriteRecording(const std::string& path, _GFILE_INFO info, int channels, int pages, bool records,
                   std::vector<Bytes>* written = nullptr) {
    return testutil::WritePages(
        path, info, 0, pages, pages,
        [&](int p) {
            Bytes px = Natural(static_cast<int>(info.width), static_cast<int>(info.height), channels, p);
            // Stored in the order of the calls, so written[p] is page p as long as the pages are
            // asked for once each, upwards from 0.
            if (written) written->push_back(px);
            return px;
        },
        [records](int p) { return records ? Record(p) : Bytes(); });
}

size_t CountGops(const Bytes& b) {
    size_t n = 0;
    // Adding to i rather than subtracting from size() keeps buffers under four bytes from wrapping
    // the unsigned bound; they count as 0.
    for (size_t i = 0; i + 4 <= b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xB8) ++n;
    return n;
}

}  // namespace

TEST(MpgFile, TypeAndPagesWithRecords) {
    TempDir dir;
    std::string path = dir / "rec.mpg";
    // Nothing has been written yet, so the type has to come from the name.
    EXPECT_EQ(GetGFileType(path.c_str()), GFILE_TYPE_MPG);
    ASSERT_EQ(WriteRecording(path, testutil::MakeInfo(40, 24, 8, 1, 500.0f, 1), 1, 3, true), 0);
    // Each page opens its own group of pictures, which is what lets later tests cut out and repeat
    // a single page.
    EXPECT_EQ(CountGops(testutil::ReadBytes(path)), 3u);
    Bytes side = testutil::ReadBytes(path + ".extra.bin");
    // The sidecar is bare records in page order, with no header: page p starts at byte p * 1024.
    ASSERT_EQ(side.size(), 3u * 1024);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(Bytes(side.begin() + p * 1024, side.begin() + (p + 1) * 1024), Record(p));
}

TEST(MpgFile, RecordsOnlyWithBorderDataFlag) {
    TempDir dir;
    std::string path = dir / "rec.mpg";
    // Records are handed over here as well; only the last argument of MakeInfo differs from the
    // test above, so it alone decides whether the sidecar is written.
    ASSERT_EQ(WriteRecording(path, testutil::MakeInfo(16, 16, 8, 1, 25.0f, 0), 1, 2, true), 0);
    EXPECT_FALSE(testutil::Exists(path + ".extra.bin"));
}

TEST(MpgFile, WriteFailures) {
    TempDir dir;
    std::string path = dir / "rec.mpg";
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &h), 0);
    _GFILE_INFO info = testutil::MakeInfo(16, 16, 8, 1, 25.0f, 1);
    Bytes px(256, 50), rec = Record(1);
    // Appending needs the file of page 0.
    EXPECT_EQ(WriteGFilePage(h, 1, 3, &info, nullptr, rec.data(), px.data()), GFILE_ERR_WRITE);
    // The info asks for border data and a record was passed, yet a refused page must leave neither
    // file behind. This also shows that opening the handle creates nothing.
    EXPECT_FALSE(testutil::Exists(path));
    EXPECT_FALSE(testutil::Exists(path + ".extra.bin"));
    // Sizes the stream cannot carry.
    for (auto [w, h2] : {std::pair<unsigned, unsigned>{0, 16}, {4096, 16}, {16, 2801}, {0x80000000u, 16}}) {
        // Each size breaks one limit: zero width, 4096 against a 12-bit field that ends at 4095,
        // and 2801 lines against 175 slice codes of 16 lines, which is 2800. The last width turns
        // negative if taken as a signed int. The refusal has to come before the pixels are read,
        // because px holds only 256 bytes.
        _GFILE_INFO bad = testutil::MakeInfo(w, h2, 8, 1, 25.0f, 0);
        EXPECT_EQ(WriteGFilePage(h, 0, 1, &bad, nullptr, nullptr, px.data()), GFILE_ERR_WRITE) << w << "x" << h2;
        EXPECT_FALSE(testutil::Exists(path));
    }
    CloseGFile(h);
}

// ---------------------------------------------------------------------------
// Reading, through the decoder
// ---------------------------------------------------------------------------
TEST(MpgFileRead, HeaderCountAndGreyPages) {
    TempDir dir;
    std::string path = dir / "grey.mpg";
    std::vector<Bytes> written;
    ASSERT_EQ(WriteRecording(path, testutil::MakeInfo(50, 30, 8, 1, 500.0f, 1), 1, 3, true, &written), 0);

    _GFILE_INFO info;
    // The fill makes a field that the reader leaves unset differ from the expected structure in
    // the memcmp below.
    memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    // The border flag is expected as 0 although the recording was written with 1. The rate of 500
    // lies beyond the fixed rates of an MPEG-1 sequence header, so the stream has to carry it in
    // some other way.
    _GFILE_INFO expect = testutil::MakeInfo(50, 30, 8, 1, 500.0f, 0);
    expect.compression = 1;
    EXPECT_EQ(memcmp(&info, &expect, sizeof info), 0);
    int pages = 0;
    ASSERT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
    EXPECT_EQ(pages, 3);

    for (int p = 0; p < 3; ++p) {
        // Sixteen guard bytes follow the 1500 pixels; a reader that wrote three bytes per pixel,
        // or padded its rows, would overwrite them.
        Bytes px(50 * 30 + 16, 0xEE), extra(1024);
        ASSERT_EQ(ReadPage(path, p, 50, 30, px.data(), extra.data()), 0);
        EXPECT_EQ(Bytes(px.begin() + 50 * 30, px.end()), Bytes(16, 0xEE)) << "wrote past one byte per pixel";
        px.resize(50 * 30);
        // Coding is lossy, so pages are compared by PSNR: 30 dB is a root mean square error of
        // about 8 levels.
        EXPECT_GE(Psnr(px, written[p]), 30.0) << p;
        EXPECT_EQ(extra, Record(p));
    }
}

TEST(MpgFileRead, ColourPagesInBlueGreenRedOrder) {
    TempDir dir;
    std::string path = dir / "colour.mpg";
    std::vector<Bytes> written;
    // Neither 33 nor 17 is a multiple of 16, so the coded picture is larger than the page and has
    // to be cropped on reading.
    ASSERT_EQ(WriteRecording(path, testutil::MakeInfo(33, 17, 24, 2, 60.0f, 0), 3, 3, false, &written), 0);
    _GFILE_INFO info;
    tagRGBQUAD palette[256];
    memset(palette, 0, sizeof palette);
    ASSERT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &info, palette), 0);
    EXPECT_EQ(info.bitsPerPixel, 24u);
    EXPECT_EQ(info.colorFormat, 2u);
    EXPECT_FLOAT_EQ(info.frameRate, 60.0f);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(palette[i].rgbBlue, i);
        EXPECT_EQ(palette[i].rgbRed, i);
        EXPECT_EQ(palette[i].rgbReserved, 1);
    }
    // Filled with a non-zero value so that the zero record checked below must have been written by
    // the call.
    Bytes px(33 * 17 * 3), extra(1024, 0x55);
    // The third argument is the row size in bytes: 33 pixels of three bytes make 99, with no
    // rounding up to a multiple of four.
    ASSERT_EQ(ReadPage(path, 2, 99, 17, px.data(), extra.data()), 0);
    EXPECT_GE(Psnr(px, written[2]), 30.0);
    EXPECT_EQ(extra, Bytes(1024, 0)) << "no sidecar: a zero record";
}

TEST(MpgFileRead, WithoutAcquisitionRecordPagesAreColour) {
    TempDir dir;
    std::string path = dir / "norate.mpg";
    std::vector<Bytes> written;
    ASSERT_EQ(WriteRecording(path, testutil::MakeInfo(32, 16, 8, 1, 0.0f, 0), 1, 2, false, &written), 0);
    // A recording without a rate keeps its grey pages: its record says AcqRate=0.
    _GFILE_INFO info;
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    EXPECT_EQ(info.bitsPerPixel, 8u);
    EXPECT_EQ(info.frameRate, 0.0f);
    // Without the record (other writers' streams) the pages are colour.
    Bytes stream = testutil::ReadBytes(path);
    const Bytes userData = {0, 0, 1, 0xB2};
    auto at = std::search(stream.begin(), stream.end(), userData.begin(), userData.end());
    ASSERT_NE(at, stream.end());
    const Bytes next = {0, 0, 1};
    auto end = std::search(at + 4, stream.end(), next.begin(), next.end());
    stream.erase(at, end);
    testutil::WriteBytes(path, stream);
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    EXPECT_EQ(info.bitsPerPixel, 24u);
    EXPECT_EQ(info.colorFormat, 2u);
    EXPECT_EQ(info.frameRate, 0.0f);
    Bytes px(32 * 16 * 3);
    ASSERT_EQ(ReadPage(path, 1, 32 * 3, 16, px.data()), 0);
    Bytes blue(32 * 16);
    for (size_t i = 0; i < blue.size(); ++i) {
        blue[i] = px[3 * i];
        EXPECT_EQ(px[3 * i], px[3 * i + 1]);
        EXPECT_EQ(px[3 * i], px[3 * i + 2]);
    }
    EXPECT_GE(Psnr(blue, written[1]), 30.0);
}

TEST(MpgFileRead, Failures) {
    TempDir dir;
    std::string missing = dir / "missing.mpg";
    _GFILE_INFO info;
    // A recognisable fill, like the 77 below, shows that a failed call leaves the caller's
    // variables alone.
    memset(&info, 0x11, sizeof info);
    // The header call reports a missing file as a format error, while the page count and the page
    // itself report a read error.
    EXPECT_EQ(ReadGFileHeader(missing.c_str(), &info), GFILE_ERR_FORMAT);
    EXPECT_EQ(info.width, 0x11111111u);
    int pages = 77;
    EXPECT_EQ(ReadGFilePagesNumber(missing.c_str(), &pages), GFILE_ERR_READ);
    EXPECT_EQ(pages, 77);
    Bytes px(64);
    EXPECT_EQ(ReadPage(missing, 0, 8, 8, px.data()), GFILE_ERR_READ);

    // Pages the stream does not hold are not reported as read.
    std::string two = dir / "two.mpg";
    Bytes grey(8 * 8, 90);
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile(two.c_str(), &h), 0);
    _GFILE_INFO page = testutil::MakeInfo(8, 8, 8, 1, 25.0f);
    for (int p = 0; p < 2; ++p) ASSERT_EQ(WriteGFilePage(h, p, 2, &page, nullptr, nullptr, grey.data()), 0);
    CloseGFile(h);
    Bytes untouched(64, 7);
    // The first page past the end, one far past it, and a negative one. The file itself is good,
    // so the error differs from that of a missing file.
    for (int p : {2, 100, -1}) {
        EXPECT_EQ(ReadPage(two, p, 8, 8, untouched.data()), GFILE_ERR_HANDLE) << p;
        EXPECT_EQ(untouched, Bytes(64, 7)) << p;
    }
    // The refusals before must not spoil later reads of the same file.
    EXPECT_EQ(ReadPage(two, 1, 8, 8, untouched.data()), 0);

    // A stream with a sequence header and no picture.
    std::string empty = dir / "empty.mpg";
    testutil::WriteBytes(empty, {0, 0, 1, 0xB3, 0x01, 0x00, 0x10, 0x13, 0xFD, 0xE8, 0x20, 0xA0, 0, 0, 1, 0xB7});
    // No pictures is an error, not a count of 0, and `pages` still holds the 77 from above.
    EXPECT_EQ(ReadGFilePagesNumber(empty.c_str(), &pages), GFILE_ERR_READ);
    EXPECT_EQ(pages, 77);
}

TEST(MpgFileRead, DeeperRecordingsComeBackAsSixteenBitSamples) {
    TempDir dir;
    struct Case {
        // `shift` is the bits per sample beyond eight: 30 bits over 3 channels are 10 each, so 2.
        unsigned bpp, channels, shift;
    } cases[] = {{12, 1, 4}, {16, 1, 8}, {30, 3, 2}, {48, 3, 8}};
    const int w = 40, h = 24;
    for (const Case& c : cases) {
        std::string path = dir / ("deep" + std::to_string(c.bpp) + ".mpg");
        Bytes eight = Natural(w, h, static_cast<int>(c.channels), 1);
        std::vector<uint16_t> deep(eight.size());
        // The shift binds before the OR, so odd samples also get their lowest bit set: at 30 bits
        // a level of 100 becomes 400 or 401.
        for (size_t i = 0; i < eight.size(); ++i) deep[i] = static_cast<uint16_t>(eight[i] << c.shift | (i & 1));
        CBaseFile* handle = nullptr;
        ASSERT_EQ(OpenGFile(path.c_str(), &handle), 0);
        _GFILE_INFO info = testutil::MakeInfo(w, h, c.bpp, c.channels == 3 ? 2 : 1, 100.0f, 0);
        ASSERT_EQ(WriteGFilePage(handle, 0, 1, &info, nullptr, nullptr, reinterpret_cast<unsigned char*>(deep.data())),
                  0);
        CloseGFile(handle);

        _GFILE_INFO got;
        ASSERT_EQ(ReadGFileHeader(path.c_str(), &got), 0);
        EXPECT_EQ(got.bitsPerPixel, c.bpp);
        EXPECT_EQ(got.colorFormat, c.channels == 3 ? 2u : 1u);
        // Eight guard samples at the end catch a write past the page.
        std::vector<uint16_t> back(eight.size() + 8, 0xBEEF);
        // Row size in bytes, two per sample: 80 for grey and 240 for colour.
        ASSERT_EQ(ReadPage(path, 0, w * 2 * static_cast<int>(c.channels), h,
                           reinterpret_cast<unsigned char*>(back.data())),
                  0);
        EXPECT_EQ(std::vector<uint16_t>(back.end() - 8, back.end()), std::vector<uint16_t>(8, 0xBEEF)) << c.bpp;
        Bytes top(eight.size());
        // Decoded samples can land slightly above the highest level; without the limit, 4100 >> 4
        // = 256 would wrap to 0 in the cast.
        for (size_t i = 0; i < top.size(); ++i) top[i] = static_cast<unsigned char>(std::min(back[i] >> c.shift, 255));
        EXPECT_GE(Psnr(top, eight), 30.0) << c.bpp;
    }
}

// Written and read back in one process, every page right on the first call,
// and a file rewritten in place (same size, same inode, within one tick of
// the file-system clock) read as it now is, not as it was.
TEST(MpgFileRead, WrittenAndReadBackInOneProcess) {
    TempDir dir;
    std::string path = dir / "same.mpg";
    for (int round = 0; round < 3; ++round) {
        // Flat pages code to the same number of bytes whatever their level,
        // and the rates print to the same length.
        const int level = 60 + 50 * round;
        // Rates run 500, 250, 500 and levels 60, 110, 160, so neighbouring rounds differ in both
        // and a header or page kept from the round before is noticed.
        const float rate = round == 1 ? 250.0f : 500.0f;
        _GFILE_INFO info = testutil::MakeInfo(48, 32, 8, 1, rate, 0);
        CBaseFile* h = nullptr;
        ASSERT_EQ(OpenGFile(path.c_str(), &h), 0);
        for (int p = 0; p < 4; ++p) {
            Bytes px(48 * 32, static_cast<unsigned char>(level + p));
            ASSERT_EQ(WriteGFilePage(h, p, 4, &info, nullptr, nullptr, px.data()), 0);
        }
        // The handle is closed before reading, so the file is complete by then.
        CloseGFile(h);
        _GFILE_INFO got;
        ASSERT_EQ(ReadGFileHeader(path.c_str(), &got), 0);
        EXPECT_EQ(got.frameRate, rate) << round;
        for (int p = 0; p < 4; ++p) {
            Bytes px(48 * 32);
            ASSERT_EQ(ReadPage(path, p, 48, 32, px.data()), 0);
            // 40 dB allows an error of about 2.5 levels. A page left from the previous round is 50
            // levels off, which gives only about 14 dB.
            EXPECT_GE(Psnr(px, Bytes(48 * 32, static_cast<unsigned char>(level + p))), 40.0)
                << "round " << round << " page " << p;
        }
    }
}

// A recording cut inside its final end code holds the pictures before it,
// not one more made of the missing bytes.
TEST(MpgFileRead, CutInsideTheFinalEndCode) {
    TempDir dir;
    std::string path = dir / "cut.mpg";
    std::vector<Bytes> written;
    ASSERT_EQ(WriteRecording(path, testutil::MakeInfo(32, 16, 8, 1, 100.0f, 0), 1, 3, false, &written), 0);
    Bytes whole = testutil::ReadBytes(path);
    // The end code is four bytes long, so the cuts run from losing its last byte to losing it all.
    for (size_t cut = 1; cut <= 4; ++cut) {
        // Cut from the untouched copy each time, so the cuts do not add up.
        testutil::WriteBytes(path, Bytes(whole.begin(), whole.end() - static_cast<long>(cut)));
        int pages = 0;
        ASSERT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
        EXPECT_EQ(pages, 3) << cut << " bytes cut";
        Bytes px(32 * 16);
        // The last page is the one next to the cut, so it is the one that could lose data.
        ASSERT_EQ(ReadPage(path, 2, 32, 16, px.data()), 0);
        EXPECT_GE(Psnr(px, written[2]), 30.0) << cut << " bytes cut";
    }
}

// 100,000 small pictures: counted from the index, the last as right as the
// first (the time of a page is the benchmark's concern).
TEST(MpgFileRead, HundredThousandPictures) {
    TempDir dir;
    std::string two = dir / "two.mpg";
    std::vector<Bytes> written;
    ASSERT_EQ(WriteRecording(two, testutil::MakeInfo(32, 16, 8, 1, 100.0f, 0), 1, 2, false, &written), 0);
    Bytes s = testutil::ReadBytes(two);
    s.resize(s.size() - 4);  // the sequence end code
    const Bytes gop = {0, 0, 1, 0xB8};
    // Finds the start of the last group, which is page 1 from its group header to the end of the
    // stream.
    auto last = std::find_end(s.begin(), s.end(), gop.begin(), gop.end());
    // Copied before the erase, which invalidates `last`.
    const Bytes unit(last, s.end());
    s.erase(last, s.end());
    const int n = 100000;
    s.reserve(s.size() + unit.size() * n + 4);
    // Starts at 1 because page 0 is still at the front: one original and 99,999 copies make n.
    for (int p = 1; p < n; ++p) s.insert(s.end(), unit.begin(), unit.end());
    s.insert(s.end(), {0, 0, 1, 0xB7});
    std::string many = dir / "many.mpg";
    testutil::WriteBytes(many, s);
    int pages = 0;
    ASSERT_EQ(ReadGFilePagesNumber(many.c_str(), &pages), 0);
    EXPECT_EQ(pages, n);
    for (int p : {0, 1, 50000, n - 1}) {
        Bytes px(32 * 16);
        ASSERT_EQ(ReadPage(many, p, 32, 16, px.data()), 0) << p;
        // Every page after the first is a copy of page 1, so all are compared with written[1].
        EXPECT_GE(Psnr(px, written[p == 0 ? 0 : 1]), 30.0) << p;
    }
    Bytes px(32 * 16);
    // Page numbers start at 0, so n is the first one the stream does not hold.
    EXPECT_EQ(ReadPage(many, n, 32, 16, px.data()), GFILE_ERR_HANDLE);
}

// A slice cut short in an intra picture of a stream kept in the tree, with
// ffmpeg's decode of it kept beside it: the lost macroblocks are concealed
// from the previous picture as ffmpeg conceals them, and the page says so in
// its refusal words; where no earlier picture exists the page is refused.
TEST(MpgFileRead, DamagedPictureConcealedAndSaidSo) {
    const std::string dir = KADRIX_SOURCE_DIR "/tests/conformance/mpeg/";
    const std::string path = dir + "damaged.mpg";
    const Bytes reference = testutil::ReadBytes(dir + "damaged.bgr");
    const size_t frame = 64 * 48 * 3;
    ASSERT_EQ(reference.size(), frame * 6);
    int pages = 0;
    ASSERT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
    ASSERT_EQ(pages, 6);
    for (bool throughHandle : {false, true}) {
        CBaseFile* handle = nullptr;
        if (throughHandle) {
            ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &handle), 0);
        }
        for (int p : {0, 3, 4, 1, 5, 2}) {
            Bytes px(frame);
            const int rc = throughHandle ? ReadGFilePage(handle, p, 64 * 3, 48, px.data(), nullptr)
                                         : ReadGFile(path.c_str(), p, 64 * 3, 48, px.data(), nullptr);
            ASSERT_EQ(rc, 0) << p;
            char words[256];
            const bool said = GetGFileRefusal(words, sizeof words) == 0;
            // Pages 3 to 5 come from the damaged picture; 4 and 5 are predicted from it.
            EXPECT_EQ(said, p >= 3) << p << ": " << words;
            if (said) {
                EXPECT_NE(std::string(words).find("concealed from the previous picture"), std::string::npos) << words;
            }
            const double psnr = Psnr(px.data(), reference.data() + frame * static_cast<size_t>(p), frame);
            EXPECT_GE(psnr, p >= 3 ? 33.0 : 40.0) << "page " << p;
        }
        if (handle) CloseGFile(handle);
    }

    // The same damage in the first picture: nothing earlier to conceal from.
    TempDir tmp;
    Bytes s = testutil::ReadBytes(path);
    std::vector<size_t> slices;
    for (size_t i = 0; i + 4 < s.size() && slices.size() < 3; ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] >= 1 && s[i + 3] <= 3) slices.push_back(i);
    ASSERT_EQ(slices.size(), 3u);
    s.erase(s.begin() + static_cast<long>(slices[1] + 8), s.begin() + static_cast<long>(slices[2]));
    const std::string first = tmp / "first.mpg";
    testutil::WriteBytes(first, s);
    Bytes px(frame);
    EXPECT_EQ(ReadGFile(first.c_str(), 0, 64 * 3, 48, px.data(), nullptr), GFILE_ERR_READ);
    char words[256];
    ASSERT_EQ(GetGFileRefusal(words, sizeof words), 0);
    EXPECT_NE(std::string(words).find("no earlier picture"), std::string::npos) << words;
}

// The standard convention writes a system stream: every picture has its
// time stamp and the headers' bit rate is the stream's, so players show the
// true duration; the pictures are those of the legacy elementary stream.
// Pages appended keep the form the file has.
TEST(MpgFile, StandardConventionWritesTimedSystemStream) {
    TempDir dir;
    const std::string legacy = dir / "legacy.mpg", standard = dir / "standard.mpg";
    const _GFILE_INFO info = testutil::MakeInfo(64, 48, 24, 2, 60.0f, 0);
    const int pages = 100;
    ASSERT_EQ(WriteRecording(legacy, info, 3, pages, false), 0);
    ASSERT_EQ(SetGFileConvention(GFILE_CONVENTION_STANDARD), 0);
    const int rc = WriteRecording(standard, info, 3, pages, false);
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
    ASSERT_EQ(rc, 0);
    const Bytes s = testutil::ReadBytes(standard);
    ASSERT_GE(s.size(), 4u);
    EXPECT_EQ(Bytes(s.begin(), s.begin() + 4), (Bytes{0, 0, 1, 0xBA}));
    EXPECT_EQ(Bytes(s.end() - 4, s.end()), (Bytes{0, 0, 1, 0xB9}));
    int counted = 0;
    ASSERT_EQ(ReadGFilePagesNumber(standard.c_str(), &counted), 0);
    EXPECT_EQ(counted, pages);
    for (int p : {0, 1, 50, 99}) {
        Bytes a(64 * 48 * 3), b(64 * 48 * 3);
        ASSERT_EQ(ReadPage(legacy, p, 64 * 3, 48, a.data()), 0);
        ASSERT_EQ(ReadPage(standard, p, 64 * 3, 48, b.data()), 0);
        EXPECT_EQ(a, b) << "page " << p;
    }

    // Pictures larger than a packet holds are cut into several.
    {
        const std::string noisyLegacy = dir / "noisy_legacy.mpg", noisy = dir / "noisy.mpg";
        Bytes px(400 * 300 * 3);
        uint32_t x = 1;
        for (unsigned char& b : px) b = static_cast<unsigned char>((x = x * 1664525u + 1013904223u) >> 24);
        for (int convention : {GFILE_CONVENTION_LEGACY, GFILE_CONVENTION_STANDARD}) {
            ASSERT_EQ(SetGFileConvention(convention), 0);
            const std::string& path = convention == GFILE_CONVENTION_LEGACY ? noisyLegacy : noisy;
            for (int p = 0; p < 2; ++p) ASSERT_EQ(mpeg_encode(path.c_str(), px.data(), p, 400, 300, 24, 30.0f), 0);
        }
        SetGFileConvention(GFILE_CONVENTION_LEGACY);
        ASSERT_GT(testutil::ReadBytes(noisy).size(), 2u * 65536);
        for (int p = 0; p < 2; ++p) {
            Bytes a(400 * 300 * 3), b(400 * 300 * 3);
            ASSERT_EQ(ReadPage(noisyLegacy, p, 400 * 3, 300, a.data()), 0);
            ASSERT_EQ(ReadPage(noisy, p, 400 * 3, 300, b.data()), 0);
            EXPECT_EQ(a, b) << "noisy page " << p;
        }
    }

    if (!testutil::HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
    std::string out;
    ASSERT_EQ(testutil::Run("ffprobe -v error -show_entries format=duration:stream=bit_rate -of default=nw=1 '" +
                                standard + "' 2>&1", &out), 0);
    double duration = 0, bitRate = 0;
    sscanf(out.c_str() + out.find("duration="), "duration=%lf", &duration);
    sscanf(out.c_str() + out.find("bit_rate="), "bit_rate=%lf", &bitRate);
    EXPECT_NEAR(duration, pages / 60.0, 0.02) << out;
    const double streamRate = static_cast<double>(s.size()) * 8 / (pages / 60.0);
    EXPECT_NEAR(bitRate, streamRate, streamRate * 0.02) << out;
    ASSERT_EQ(testutil::Run("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 '" + standard +
                                "' 2>&1", &out), 0);
    std::vector<long> pts;
    for (size_t at = 0; at < out.size();) {
        pts.push_back(atol(out.c_str() + at));
        at = out.find('\n', at);
        at = at == std::string::npos ? out.size() : at + 1;
    }
    ASSERT_EQ(pts.size(), static_cast<size_t>(pages)) << out;
    for (int p = 0; p < pages; ++p) EXPECT_EQ(pts[static_cast<size_t>(p)], 1500 * (p + 1)) << "picture " << p;
    ASSERT_EQ(testutil::Run("ffmpeg -v error -i '" + standard + "' -f null - 2>&1", &out), 0);
    EXPECT_EQ(out, "");

    // Appended pages keep each file's form, whatever the convention.
    ASSERT_EQ(SetGFileConvention(GFILE_CONVENTION_STANDARD), 0);
    Bytes px = Natural(64, 48, 3, 7);
    const int legacyAppend = mpeg_encode(legacy.c_str(), px.data(), 1, 64, 48, 24, 60.0f);
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
    const int standardAppend = mpeg_encode(standard.c_str(), px.data(), 1, 64, 48, 24, 60.0f);
    ASSERT_EQ(legacyAppend, 0);
    ASSERT_EQ(standardAppend, 0);
    const Bytes l = testutil::ReadBytes(legacy), t = testutil::ReadBytes(standard);
    EXPECT_EQ(Bytes(l.end() - 4, l.end()), (Bytes{0, 0, 1, 0xB7}));
    EXPECT_EQ(Bytes(t.end() - 4, t.end()), (Bytes{0, 0, 1, 0xB9}));
    for (const std::string& path : {legacy, standard}) {
        ASSERT_EQ(ReadGFilePagesNumber(path.c_str(), &counted), 0);
        EXPECT_EQ(counted, pages + 1) << path;
    }
    ASSERT_EQ(testutil::Run("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 '" + standard +
                                "' 2>&1 | tail -1", &out), 0);
    EXPECT_EQ(atol(out.c_str()), 1500 * (pages + 1)) << out;
}

// A page appended to a system stream is timed after the pages the file holds
// now: two recordings written in turn, and one replaced in place by a longer
// one, each get the time stamp that follows their own last page.
TEST(MpgFile, AppendedSystemStreamPageTimedByTheFile) {
    TempDir dir;
    const std::string a = dir / "a.mpg", b = dir / "b.mpg";
    Bytes px = Natural(32, 32, 1, 0);
    // The time stamp of the first packet of the last page, in 90 kHz ticks.
    auto lastPts = [](const Bytes& f) -> long long {
        for (size_t i = f.size() - 15; i-- > 0;)
            if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1 && f[i + 3] == 0xE0 && (f[i + 6] & 0xC0) == 0x40) {
                const unsigned char* t = &f[i + 8];
                return (static_cast<long long>((t[0] >> 1) & 7) << 30) | (t[1] << 22) | ((t[2] >> 1) << 15) |
                       (t[3] << 7) | (t[4] >> 1);
            }
        return -1;
    };
    ASSERT_EQ(SetGFileConvention(GFILE_CONVENTION_STANDARD), 0);
    int rc = 0;
    for (int p = 0; p < 5 && rc == 0; ++p) {  // in turn, a last
        rc |= mpeg_encode(b.c_str(), px.data(), p, 32, 32, 8, 25.0f);
        if (p >= 2) rc |= mpeg_encode(a.c_str(), px.data(), p - 2, 32, 32, 8, 25.0f);
    }
    EXPECT_EQ(lastPts(testutil::ReadBytes(a)), 3 * 3600);
    const Bytes five = testutil::ReadBytes(b);
    {
        FILE* f = fopen(a.c_str(), "r+b");  // the same file, now holding b's five pages
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(five.data(), 1, five.size(), f), five.size());
        fclose(f);
    }
    rc |= mpeg_encode(a.c_str(), px.data(), 1, 32, 32, 8, 25.0f);
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(lastPts(five), 5 * 3600);
    EXPECT_EQ(lastPts(testutil::ReadBytes(a)), 6 * 3600);
    int counted = 0;
    ASSERT_EQ(ReadGFilePagesNumber(a.c_str(), &counted), 0);
    EXPECT_EQ(counted, 6);
}

// FBA: header layout, model texts and mosaic phases, pages, records, hostile files.
#include <cstring>

#include "testutil.h"

using testutil::TempDir;
using testutil::WritePage;

namespace {

const char kSignature[] = "(c) Vorlek GmbH, FbaData, Version 0001";

uint32_t LE32(const std::vector<unsigned char>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

std::string Text(const std::vector<unsigned char>& b, size_t at) {
    return std::string(reinterpret_cast<const char*>(&b[at]), strnlen(reinterpret_cast<const char*>(&b[at]), 32));
}

_GFILE_INFO Camera(unsigned w, unsigned h, unsigned bpp, unsigned model, unsigned serial) {
    _GFILE_INFO info = testutil::MakeInfo(w, h, bpp, bpp > 16 ? 2 : 1, 500.0f);
    info.cameraModel = model;
    info.cameraSerial = serial;
    return info;
}

// A header-only file with the signature and the given little-endian words.
std::vector<unsigned char> Header(std::initializer_list<std::pair<size_t, uint32_t>> words) {
    std::vector<unsigned char> b(283, 0);
    memcpy(b.data(), kSignature, sizeof kSignature);
    for (auto [at, v] : words)
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
    return b;
}

}  // namespace

TEST(Fba, WrittenHeaderAndRoundTrip) {
    TempDir dir;
    std::string path = dir / "frame.fba";
    auto pixels = testutil::Pattern(640 * 480, 1);
    ASSERT_EQ(WritePage(path, Camera(640, 480, 24, 21, 2612345), pixels, nullptr, nullptr, 7), 0);

    auto b = testutil::ReadBytes(path);
    ASSERT_EQ(b.size(), 283u + 307200u);
    EXPECT_EQ(memcmp(b.data(), kSignature, 39), 0);
    EXPECT_EQ(LE32(b, 39), 1u);
    EXPECT_EQ(LE32(b, 43), 244u);
    EXPECT_EQ(Text(b, 47), "Zentrovix_Y6");
    EXPECT_EQ(Text(b, 79), "0002612345");
    for (size_t at : {111, 143, 175, 207}) EXPECT_EQ(Text(b, at), "1.00");
    EXPECT_EQ(LE32(b, 239), 640u);
    EXPECT_EQ(LE32(b, 243), 480u);
    EXPECT_EQ(LE32(b, 247), 1u);
    EXPECT_EQ(LE32(b, 251), 8u);
    EXPECT_EQ(LE32(b, 255), 307200u);
    EXPECT_EQ(LE32(b, 259), 640u);
    EXPECT_EQ(LE32(b, 263), 0u);
    EXPECT_EQ(LE32(b, 267), 1u);
    double rate;
    memcpy(&rate, &b[271], 8);
    EXPECT_EQ(rate, 500.0);
    EXPECT_EQ(LE32(b, 279), 7u);
    // Every text field is zero after its text.
    for (size_t i = 47 + 12; i < 79; ++i) EXPECT_EQ(b[i], 0) << i;
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), b.begin() + 283));

    _GFILE_INFO info;
    memset(&info, 0xAB, sizeof info);
    tagRGBQUAD palette[256] = {};
    ASSERT_EQ(ReadGFileHeaderAndPalette(path.c_str(), &info, palette), 0);
    _GFILE_INFO want = testutil::MakeInfo(640, 480, 24, 2, 500.0f);
    want.bayer = 1;
    want.bayerPattern = 3;
    testutil::ExpectInfo(info, want);
    // Grey ramp whatever the colour format.
    EXPECT_EQ(palette[200].rgbBlue, 200);
    EXPECT_EQ(palette[200].rgbRed, 200);
    EXPECT_EQ(palette[200].rgbReserved, 1);

    int pages = 0;
    EXPECT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
    EXPECT_EQ(pages, 1);

    std::vector<unsigned char> back(640 * 480);
    ASSERT_EQ(ReadGFile(path.c_str(), 0, 640, 480, back.data(), nullptr), 0);
    EXPECT_EQ(back, pixels);
}

TEST(Fba, GreyFileStillDerivesThePhase) {
    TempDir dir;
    std::string path = dir / "grey.fba";
    ASSERT_EQ(WritePage(path, Camera(640, 480, 8, 21, 2612345), testutil::Pattern(640 * 480)), 0);
    auto b = testutil::ReadBytes(path);
    EXPECT_EQ(LE32(b, 267), 0u);
    _GFILE_INFO info{};
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    EXPECT_EQ(info.bitsPerPixel, 8u);
    EXPECT_EQ(info.colorFormat, 1u);
    EXPECT_EQ(info.bayer, 0u);
    EXPECT_EQ(info.bayerPattern, 3u);
}

TEST(Fba, ModelTextsAndThePhasesTheyReadBackWith) {
    struct Case {
        unsigned model;
        unsigned serial;
        const char* text;
        unsigned phase;
    } cases[] = {
        {9, 0, "Zentrovix_Y3", 1},
        {9 + 65536 * 1, 0, "Zentrovix_Y3S1", 3},
        {9 + 65536 * 2, 0, "Zentrovix_Y3S2", 3},
        {9 + 65536 * 3, 0, "Zentrovix_Y3", 1},  // no suffix for this variant
        {18, 0, "Brenlowick_N3", 1},
        {18 + 65536 * 3, 0, "Brenlowick_N3S3", 3},
        {1, 0, "Zentrovix_XS3", 1},
        {26, 0, "Zentrovix_Y10", 2},
        {30, 0, "Brenlowick_O10", 2},
        {32, 0, "Brenlowick_O8", 3},
        // No name matches: the serial decides (14 -> entry 2, 2 -> entry 19).
        {0, 1412345678, "Unknown", 0},
        {0, 212345678, "Unknown", 3},
        {40, 212345678, "", 3},
        {100, 212345678, "Zentrovix", 3},
        {100, 1412345678, "Zentrovix", 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::string path = dir / "m.fba";
        ASSERT_EQ(WritePage(path, Camera(4, 2, 24, c.model, c.serial), testutil::Pattern(8)), 0);
        auto b = testutil::ReadBytes(path);
        EXPECT_EQ(Text(b, 47), c.text) << c.model;
        _GFILE_INFO info{};
        ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
        EXPECT_EQ(info.bayerPattern, c.phase) << c.model << " " << c.serial;
    }
}

TEST(Fba, FindBayerOffsetFromModelOrSerial) {
    struct Case {
        const char* model;
        const char* serial;
        int phase;
    } cases[] = {
        {"Zentrovix_Y6", "9999999999", 3},
        {"xx Brenlowick_O5 yy", "", 0},  // substring anywhere
        {"Zentrovix_Y3S2", "", 3},
        {"Zentrovix_Y3", "", 1},
        {"Unknown", "1412345678", 0},   // N 14: entry 2
        {"", "412345678", 3},            // nine digits: N 04, entry 23
        {"", "9912345678", 0},           // N above 35
        {"", "A412345678", 0},           // not a digit
        {"", "2612345678", 3},           // entry 21
        {"", "3412345678", 0},           // entry 2
        {"", "1912345678", 3},           // entry 10
        {"", "0612345678", 2},           // entry 30
        {"", "3012345678", 0},           // unassigned: entry 0
        {"", "1", 0},                    // one character only
        {"", "", 0},
        {nullptr, nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindBayerOffset(c.model, c.serial, 32), c.phase)
            << (c.model ? c.model : "null") << " / " << (c.serial ? c.serial : "null");
}

TEST(Fba, RecordsGoToTheSidecarSlotOfTheirPage) {
    TempDir dir;
    std::string path = dir / "f.fba";
    std::string sidecar = path + ".extra.bin";
    auto pixels = testutil::Pattern(16 * 8, 3);
    auto record = testutil::Pattern(1024, 9);

    _GFILE_INFO noRecord = Camera(16, 8, 8, 1, 1);
    ASSERT_EQ(WritePage(path, noRecord, pixels, nullptr, record.data()), 0);
    EXPECT_FALSE(testutil::Exists(sidecar));  // hasBorderData not set

    _GFILE_INFO info = noRecord;
    info.hasBorderData = 1;
    ASSERT_EQ(WritePage(path, info, pixels, nullptr, record.data()), 0);
    EXPECT_EQ(testutil::ReadBytes(sidecar), record);

    // A later page of a numbered series: its own slot, readable by that page.
    auto record3 = testutil::Pattern(1024, 33);
    ASSERT_EQ(WritePage(path, info, pixels, nullptr, record3.data(), 3), 0);
    EXPECT_EQ(testutil::FileSize(sidecar), 4096);

    std::vector<unsigned char> back(16 * 8), extra(1024);
    ASSERT_EQ(ReadGFile(path.c_str(), 3, 16, 8, back.data(), extra.data()), 0);
    EXPECT_EQ(back, pixels);
    EXPECT_EQ(extra, record3);
    ASSERT_EQ(ReadGFile(path.c_str(), 0, 16, 8, back.data(), extra.data()), 0);
    EXPECT_EQ(extra, record);

    // The appended-record store of single images finds none in an FBA file.
    EXPECT_EQ(ReadGFileExtraData(path.c_str(), 0, extra.data()), -1);

    // No sidecar: a zero record and still the pixels.
    remove(sidecar.c_str());
    memset(extra.data(), 0x55, extra.size());
    ASSERT_EQ(ReadGFile(path.c_str(), 0, 16, 8, back.data(), extra.data()), 0);
    EXPECT_EQ(extra, std::vector<unsigned char>(1024, 0));
}

TEST(Fba, ReadStopsAtTheRequestAndSurvivesATagTrailer) {
    TempDir dir;
    std::string path = dir / "t.fba";
    auto pixels = testutil::Pattern(32 * 4, 5);
    ASSERT_EQ(WritePage(path, Camera(32, 4, 8, 0, 0), pixels), 0);
    ASSERT_EQ(WriteGFileTag(path.c_str(), 3, 1234), 0);
    int value = 0;
    EXPECT_EQ(ReadGFileTag(path.c_str(), 3, &value), 0);
    EXPECT_EQ(value, 1234);

    _GFILE_INFO info{};
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    EXPECT_EQ(info.width, 32u);
    std::vector<unsigned char> back(32 * 4 + 16, 0xEE);
    ASSERT_EQ(ReadGFile(path.c_str(), 0, 32, 4, back.data(), nullptr), 0);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), back.begin()));
    for (size_t i = pixels.size(); i < back.size(); ++i) ASSERT_EQ(back[i], 0xEE) << i;

    // A request shorter than the frame reads just that much.
    std::vector<unsigned char> part(32 * 2 + 8, 0xEE);
    ASSERT_EQ(ReadGFile(path.c_str(), 0, 32, 2, part.data(), nullptr), 0);
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + 64, pixels.begin()));
    EXPECT_EQ(part[64], 0xEE);
}

TEST(Fba, ForeignShortAndHostileFiles) {
    TempDir dir;
    std::string path = dir / "h.fba";
    _GFILE_INFO info{};
    std::vector<unsigned char> px(64), extra(1024, 0x77);

    EXPECT_EQ(ReadGFileHeader(path.c_str(), &info), -3);  // missing
    EXPECT_EQ(ReadGFile(path.c_str(), 0, 8, 8, px.data(), extra.data()), -3);
    testutil::WriteBytes(path, {});
    EXPECT_EQ(ReadGFileHeader(path.c_str(), &info), -3);  // empty

    // One wrong character, or no NUL after the text: not FBA, record untouched.
    for (size_t at : {0, 20, 37, 38}) {
        auto b = Header({});
        b[at] = 'x';
        testutil::WriteBytes(path, b);
        EXPECT_EQ(ReadGFileHeader(path.c_str(), &info), -1) << at;
        EXPECT_EQ(ReadGFile(path.c_str(), 0, 8, 8, px.data(), extra.data()), -1) << at;
        EXPECT_EQ(extra[0], 0x77);
    }

    // A short header passes on its signature; the missing fields are zero,
    // and there are no pixels to read.
    std::vector<unsigned char> shortHeader(kSignature, kSignature + 39);
    testutil::WriteBytes(path, shortHeader);
    memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    EXPECT_EQ(info.width, 0u);
    EXPECT_EQ(info.bitsPerPixel, 0u);
    EXPECT_EQ(info.frameRate, 0.0f);
    EXPECT_EQ(info.bayerPattern, 0u);
    EXPECT_EQ(ReadGFile(path.c_str(), 0, 8, 8, px.data(), nullptr), -3);

    // Unterminated text fields, deep mosaic depths, a huge claimed size.
    auto b = Header({{239, 0xFFFFFFFF}, {243, 0xFFFFFFFF}, {247, 3}, {251, 32}, {255, 0xFFFFFFFF}, {267, 1}});
    memset(&b[47], 'Z', 64);
    testutil::WriteBytes(path, b);
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    EXPECT_EQ(info.bitsPerPixel, 96u);
    EXPECT_EQ(info.colorFormat, 2u);
    EXPECT_EQ(ReadGFile(path.c_str(), 0, 8, 8, px.data(), nullptr), -3);

    b = Header({{251, 12}, {267, 5}});
    testutil::WriteBytes(path, b);
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    EXPECT_EQ(info.bitsPerPixel, 36u);
    EXPECT_EQ(info.bayer, 1u);
}

TEST(Fba, WriteFailures) {
    TempDir dir;
    auto pixels = testutil::Pattern(16);
    EXPECT_EQ(WritePage(dir / "no/such/dir.fba", Camera(4, 4, 8, 0, 0), pixels), -4);
    // A size beyond what memory could hold is refused before anything is created.
    std::string path = dir / "big.fba";
    EXPECT_EQ(WritePage(path, Camera(100000, 100000, 8, 0, 0), pixels), -4);
    EXPECT_FALSE(testutil::Exists(path));
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &h), 0);
    EXPECT_EQ(WriteGFilePage(h, 0, 1, nullptr, nullptr, nullptr, pixels.data()), -4);
    _GFILE_INFO info = Camera(4, 4, 8, 0, 0);
    EXPECT_EQ(WriteGFilePage(h, 0, 1, &info, nullptr, nullptr, nullptr), -4);
    CloseGFile(h);
    EXPECT_FALSE(testutil::Exists(path));
}

TEST(Fba, MosaicPagesReadBackInThePhaseTheyWereWrittenIn) {
    // The header keeps the phase only through the model text: a mosaic page
    // of a camera whose model gives another phase is stored under a model
    // that gives its own.
    TempDir dir;
    std::string path = dir / "m.fba";
    for (unsigned model : {0u, 9u, 21u})
        for (unsigned phase = 0; phase < 4; ++phase) {
            _GFILE_INFO info = Camera(4, 2, 24, model, 2612345);
            info.bayer = 1;
            info.bayerPattern = phase;
            ASSERT_EQ(WritePage(path, info, testutil::Pattern(8)), 0);
            _GFILE_INFO back{};
            ASSERT_EQ(ReadGFileHeader(path.c_str(), &back), 0);
            EXPECT_EQ(back.bayer, 1u);
            EXPECT_EQ(back.bayerPattern, phase) << model;
        }
}

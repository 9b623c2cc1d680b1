// File-type table, handles, one-shot functions, base class and side data.
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "testutil.h"

using testutil::TempDir;

TEST(FileTypes, ClassifiesByFirstTableRowFoundAnywhereInPath) {
    struct Case {
        const char* path;
        int type;
    } cases[] = {
        {"clip.tif", 1},       {"CLIP.TIFF", 1},      {"/data/clip.Tif", 1}, {"clip.jpeg", 0},
        {"/data/run.bmp/frame.mrf", 2}, {"x.bmp.tif", 1}, {"rec.dvcr", 19},  {"rec.t2c", 21},
        {"rec.dvc", 0},        {"a.mpt", 11},         {"a.mcf", 14},         {"a.mpg", 16},
        {"movie.m4v", 32},     {"", 0},               {"noext", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(GetGFileType(c.path), c.type) << c.path;
    EXPECT_EQ(GetGFileType(nullptr), 0);
}

TEST(FileTypes, LongPathsAreClassifiedUpTo4096Characters) {
    std::string path(4092, 'a');
    path += ".TIF";
    EXPECT_EQ(GetGFileType(path.c_str()), 1);
    path.insert(0, "a");  // 4097 characters
    EXPECT_EQ(GetGFileType(path.c_str()), 0);
    std::string huge(100000, 'b');
    EXPECT_EQ(GetGFileType((huge + ".bmp").c_str()), 0);
}

TEST(FileTypes, ExtensionLookupAndSupport) {
    char ext[16] = "unchanged";
    EXPECT_EQ(GetExtFromGFileType(11, ext), 0);
    EXPECT_STREQ(ext, "mpt");
    EXPECT_EQ(GetExtFromGFileType(19, ext), 0);
    EXPECT_STREQ(ext, "dvcr");
    strcpy(ext, "unchanged");
    EXPECT_EQ(GetExtFromGFileType(8, ext), -5);
    EXPECT_EQ(GetExtFromGFileType(0, ext), -5);
    EXPECT_STREQ(ext, "unchanged");

    for (int t : {1, 2, 3, 4, 5, 6, 7, 11, 12, 15, 16, 19, 21}) EXPECT_EQ(IsGFileTypeSupported(t), 0) << t;
    for (int t : {14, 13, 18, 20, 22, 32, 8, -1, 1000}) EXPECT_EQ(IsGFileTypeSupported(t), -2) << t;
    EXPECT_EQ(IsGFileTypeSupported(0), -1);

    int version = 0;
    EXPECT_EQ(GetGVersion(&version), 0);
    EXPECT_EQ(version, 1);
}

TEST(Convention, LegacyByDefaultAndUnknownValuesRefused) {
    EXPECT_EQ(GetGFileConvention(), GFILE_CONVENTION_LEGACY);
    EXPECT_EQ(SetGFileConvention(GFILE_CONVENTION_STANDARD), 0);
    EXPECT_EQ(GetGFileConvention(), GFILE_CONVENTION_STANDARD);
    for (int bad : {-1, 2, 100}) {
        EXPECT_EQ(SetGFileConvention(bad), -5) << bad;
        EXPECT_EQ(GetGFileConvention(), GFILE_CONVENTION_STANDARD) << bad;
    }
    EXPECT_EQ(SetGFileConvention(GFILE_CONVENTION_LEGACY), 0);
    EXPECT_EQ(GetGFileConvention(), GFILE_CONVENTION_LEGACY);
}

// The calling thread's own convention comes before the process-wide one
// until it is set back to follow the process again.
TEST(Convention, ThreadSettingTakesPrecedenceOnItsThreadOnly) {
    EXPECT_EQ(GetGFileThreadConvention(), GFILE_CONVENTION_PROCESS);
    EXPECT_EQ(GetGFileType("clip.jpeg"), 0);
    ASSERT_EQ(SetGFileThreadConvention(GFILE_CONVENTION_STANDARD), 0);
    EXPECT_EQ(GetGFileType("clip.jpeg"), GFILE_TYPE_JPG);
    EXPECT_EQ(GetGFileConvention(), GFILE_CONVENTION_LEGACY);  // the default is untouched
    int other = -2;
    std::thread([&] { other = GetGFileType("clip.jpeg"); }).join();
    EXPECT_EQ(other, 0);
    ASSERT_EQ(SetGFileConvention(GFILE_CONVENTION_STANDARD), 0);
    ASSERT_EQ(SetGFileThreadConvention(GFILE_CONVENTION_LEGACY), 0);
    EXPECT_EQ(GetGFileType("clip.jpeg"), 0);
    for (int bad : {-2, 2}) {
        EXPECT_EQ(SetGFileThreadConvention(bad), -5) << bad;
        EXPECT_EQ(GetGFileThreadConvention(), GFILE_CONVENTION_LEGACY) << bad;
    }
    ASSERT_EQ(SetGFileThreadConvention(GFILE_CONVENTION_PROCESS), 0);
    EXPECT_EQ(GetGFileType("clip.jpeg"), GFILE_TYPE_JPG);
    ASSERT_EQ(SetGFileConvention(GFILE_CONVENTION_LEGACY), 0);
    EXPECT_EQ(GetGFileType("clip.jpeg"), 0);
}

TEST(Handles, RefusedPathsLeaveNoObject) {
    CBaseFile* h = reinterpret_cast<CBaseFile*>(0x1);
    EXPECT_EQ(OpenGFile("clip.jpeg", &h), -1);
    EXPECT_EQ(h, nullptr);
    for (const char* p : {"movie.mp4", "movie.avi", "movie.mov", "movie.m4v"}) {
        h = reinterpret_cast<CBaseFile*>(0x1);
        EXPECT_EQ(OpenGFile(p, &h), -5) << p;
        EXPECT_EQ(h, nullptr);
    }
    std::string longPath(508, 'a');
    longPath += ".bmp";  // 512 characters
    h = reinterpret_cast<CBaseFile*>(0x1);
    EXPECT_EQ(OpenGFile(longPath.c_str(), &h), -5);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(OpenGFileStream(longPath.c_str(), 0, &h), -5);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(OpenGFileStream("x.mov", 0, &h), -3);
}

TEST(Handles, NullHandle) {
    _GFILE_INFO info{};
    unsigned char px[4];
    EXPECT_EQ(CloseGFile(nullptr), 0);
    EXPECT_EQ(ReadGFilePage(nullptr, 0, 1, 1, px, nullptr), -5);
    EXPECT_EQ(WriteGFilePage(nullptr, 0, 1, &info, nullptr, nullptr, px), -5);
}

TEST(OneShot, OpenFailuresGiveMinus5) {
    _GFILE_INFO info{};
    int value = 0;
    unsigned char extra[1024];
    EXPECT_EQ(ReadGFileHeader("clip.jpeg", &info), -5);
    EXPECT_EQ(ReadGFileHeader("movie.avi", &info), -5);
    EXPECT_EQ(ReadGFileTag("noext", 0, &value), -5);
    EXPECT_EQ(ReadGFileExtraData("movie.mov", 0, extra), -5);
    EXPECT_EQ(WriteGFileTag("x.m4v", 0, 1), -5);
}

TEST(BaseFile, SizeHelpers) {
    CBaseFile f("x.bmp");
    struct Case {
        unsigned bpp, bytes;
    } cases[] = {{8, 307200}, {12, 614400}, {24, 921600}, {32, 1228800}, {36, 1843200}, {48, 1843200}, {33, 1843200}};
    for (const Case& c : cases) EXPECT_EQ(f.FrameSize(640, 480, c.bpp), c.bytes) << c.bpp;
    EXPECT_FALSE(f.CheckSize(1024, 1024, 8, 3, 4194304));
    EXPECT_TRUE(f.CheckSize(1024, 1024, 8, 2, 4194304));

    tagRGBQUAD pal[256] = {};
    f.ResetRGBPalette(pal, 256);
    EXPECT_EQ(pal[200].rgbBlue, 200);
    EXPECT_EQ(pal[200].rgbGreen, 200);
    EXPECT_EQ(pal[200].rgbRed, 200);
    EXPECT_EQ(pal[200].rgbReserved, 1);
    tagRGBQUAD untouched[1] = {{9, 9, 9, 9}};
    f.ResetRGBPalette(untouched, 0);
    EXPECT_EQ(untouched[0].rgbBlue, 9);
}

TEST(BaseFile, DefaultsAndConstruction) {
    CBaseFile f("dir/clip.tif");
    EXPECT_EQ(f.type, 1);
    EXPECT_STREQ(f.path, "dir/clip.tif");
    EXPECT_EQ(f.extraStream, nullptr);
    int pages = 0;
    EXPECT_EQ(f.ReadPagesNumber(&pages), 0);
    EXPECT_EQ(pages, 1);
    _GFILE_INFO info;
    memset(&info, 0x5a, sizeof info);
    EXPECT_EQ(f.ReadHeader(&info), 0);
    EXPECT_EQ(info.width, 0x5a5a5a5au);
}

TEST(Streams, Helpers) {
    TempDir dir;
    std::string path = dir / "data.bin";
    testutil::WriteBytes(path, testutil::Pattern(5000));
    FILE* f = Gfopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Gflen(f), 5000u);
    EXPECT_EQ(ftell(f), 0);
    EXPECT_EQ(Gfseekloop(f, 0, 1000, SEEK_CUR), 0);
    EXPECT_EQ(Gfseekloop(f, -3, 1000, SEEK_CUR), 0);
    EXPECT_EQ(ftell(f), 0);
    EXPECT_EQ(Gfseekloop(f, 4, 1000, SEEK_CUR), 0);
    EXPECT_EQ(ftell(f), 4000);
    EXPECT_EQ(Gfseek(f, 0, SEEK_END), 0);
    EXPECT_EQ(Gfseekloopex(f, 1, SEEK_CUR), 1);
    Gfclose(f);

    // Length-prefixed records: 3 bytes, then 5 bytes.
    std::vector<unsigned char> recs = {3, 0, 0, 0, 'a', 'b', 'c', 5, 0, 0, 0, 1, 2, 3, 4, 5, 9};
    testutil::WriteBytes(path, recs);
    FILE* g = nullptr;
    EXPECT_EQ(x_fopen(&g, path.c_str(), "rb"), 0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(Gfseekloopex(g, 2, SEEK_CUR), 0);
    EXPECT_EQ(ftell(g), 16);
    unsigned char b = 0;
    EXPECT_EQ(Gfread(&b, 1, 1, g), 1u);
    EXPECT_EQ(b, 9);
    Gfclose(g);
    FILE* none = reinterpret_cast<FILE*>(0x1);
    EXPECT_EQ(x_fopen(&none, (dir / "missing").c_str(), "rb"), 0);
    EXPECT_EQ(none, nullptr);
}

namespace {

std::vector<unsigned char> Record(unsigned char fill) {
    std::vector<unsigned char> r(1024, fill);
    memcpy(r.data(), "QIB_BD1", 8);
    return r;
}

}  // namespace

TEST(Tags, TrailerIsAppendedOnceAndUpdatedInPlace) {
    TempDir dir;
    std::string path = dir / "a.bmp";
    testutil::WriteBytes(path, testutil::Pattern(3000));
    CBaseFile f(path.c_str());
    int value = -7;
    EXPECT_EQ(f.ReadTag(5, &value), -1);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(f.WriteTag(5, 77), 0);
    EXPECT_EQ(testutil::FileSize(path), 3000 + 264);
    EXPECT_EQ(f.ReadTag(5, &value), 0);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(f.ReadTag(6, &value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(f.WriteTag(6, -2), 0);
    EXPECT_EQ(f.WriteTag(63, 123456789), 0);
    EXPECT_EQ(testutil::FileSize(path), 3000 + 264);
    EXPECT_EQ(f.ReadTag(6, &value), 0);
    EXPECT_EQ(value, -2);
    EXPECT_EQ(f.ReadTag(5, &value), 0);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(f.ReadTag(63, &value), 0);
    EXPECT_EQ(value, 123456789);

    auto bytes = testutil::ReadBytes(path);
    EXPECT_EQ(memcmp(&bytes[3000], "QIB-TAG", 8), 0);
    EXPECT_EQ(bytes[3000 + 8 + 20], 77);  // little-endian tag 5
}

TEST(Tags, RefusedTagsAndFiles) {
    TempDir dir;
    std::string path = dir / "a.bmp";
    testutil::WriteBytes(path, testutil::Pattern(100));  // shorter than a trailer
    CBaseFile f(path.c_str());
    int value = 5;
    EXPECT_EQ(f.ReadTag(0, &value), -1);
    EXPECT_EQ(value, 0);
    for (int tag : {-1, 64, 1 << 30}) {
        EXPECT_EQ(f.ReadTag(tag, &value), -5) << tag;
        EXPECT_EQ(f.WriteTag(tag, 1), -5) << tag;
    }
    EXPECT_EQ(testutil::FileSize(path), 100);

    CBaseFile missing((dir / "missing.bmp").c_str());
    value = 5;
    EXPECT_EQ(missing.ReadTag(1, &value), -1);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(missing.WriteTag(1, 1), -4);
    EXPECT_FALSE(testutil::Exists(dir / "missing.bmp"));
}

TEST(AppendedRecord, ReplacedNotRepeatedAndKeptBeforeTrailer) {
    TempDir dir;
    std::string path = dir / "a.bmp";
    testutil::WriteBytes(path, testutil::Pattern(2000));
    CBaseFile f(path.c_str());
    unsigned char out[1024];
    memset(out, 0x33, sizeof out);
    EXPECT_EQ(f.ReadExtraDataSingle(out, 1024), -1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1023], 0);

    auto r1 = Record(1), r2 = Record(2), r3 = Record(3);
    EXPECT_EQ(f.WriteExtraDataSingle(r1.data(), 1024), 0);
    EXPECT_EQ(testutil::FileSize(path), 3024);
    EXPECT_EQ(f.WriteExtraDataSingle(r2.data(), 1024), 0);
    EXPECT_EQ(testutil::FileSize(path), 3024);
    EXPECT_EQ(f.ReadExtraDataSingle(out, 1024), 0);
    EXPECT_EQ(memcmp(out, r2.data(), 1024), 0);

    // After a tag, the record is still found before the trailer, and a new
    // record replaces it there without losing the tags.
    EXPECT_EQ(f.WriteTag(3, 33), 0);
    EXPECT_EQ(f.ReadExtraDataSingle(out, 1024), 0);
    EXPECT_EQ(memcmp(out, r2.data(), 1024), 0);
    EXPECT_EQ(f.WriteExtraDataSingle(r3.data(), 1024), 0);
    EXPECT_EQ(testutil::FileSize(path), 3024 + 264);
    int value = 0;
    EXPECT_EQ(f.ReadTag(3, &value), 0);
    EXPECT_EQ(value, 33);
    EXPECT_EQ(f.ReadExtraDataSingle(out, 1024), 0);
    EXPECT_EQ(memcmp(out, r3.data(), 1024), 0);
    EXPECT_EQ(f.ReadExtraBorderData(9, out), 0);  // single-image types ignore the page
    EXPECT_EQ(memcmp(out, r3.data(), 1024), 0);

    // A trailer without a record: the record is inserted before it.
    std::string p2 = dir / "b.bmp";
    testutil::WriteBytes(p2, testutil::Pattern(500));
    CBaseFile g(p2.c_str());
    EXPECT_EQ(g.WriteTag(0, 9), 0);
    EXPECT_EQ(g.WriteExtraDataSingle(r1.data(), 1024), 0);
    EXPECT_EQ(testutil::FileSize(p2), 500 + 1024 + 264);
    EXPECT_EQ(g.ReadTag(0, &value), 0);
    EXPECT_EQ(value, 9);
    EXPECT_EQ(g.ReadExtraDataSingle(out, 1024), 0);
    EXPECT_EQ(memcmp(out, r1.data(), 1024), 0);
}

TEST(AppendedRecord, MissingFile) {
    TempDir dir;
    CBaseFile f((dir / "none.png").c_str());
    unsigned char out[1024];
    memset(out, 1, sizeof out);
    EXPECT_EQ(f.ReadExtraDataSingle(out, 1024), -1);
    EXPECT_EQ(out[100], 0);
    auto r = Record(4);
    EXPECT_EQ(f.WriteExtraDataSingle(r.data(), 1024), -4);
    EXPECT_FALSE(testutil::Exists(dir / "none.png"));
}

TEST(Sidecar, RecordsPerPageInCallOrder) {
    TempDir dir;
    std::string path = dir / "rec.mrf";
    CBaseFile f(path.c_str());
    for (int page = 0; page < 3; ++page) {
        auto r = Record(static_cast<unsigned char>(10 + page));
        EXPECT_EQ(f.WriteExtraDataMulti(page, 3, r.data(), 1024), 0);
        if (page < 2) {
            EXPECT_NE(f.extraStream, nullptr);
        }
    }
    EXPECT_EQ(f.extraStream, nullptr);
    EXPECT_EQ(testutil::FileSize(path + ".extra.bin"), 3072);
    unsigned char out[1024];
    EXPECT_EQ(f.ReadExtraBorderData(2, out), 0);
    EXPECT_EQ(out[500], 12);
    memset(out, 7, sizeof out);
    EXPECT_EQ(f.ReadExtraBorderData(5, out), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1023], 0);

    CBaseFile none((dir / "none.mrf").c_str());
    memset(out, 7, sizeof out);
    EXPECT_EQ(none.ReadExtraBorderData(0, out), -1);
    EXPECT_EQ(out[9], 0);
}

TEST(Sidecar, PageWithoutOpenStreamGoesToItsSlot) {
    TempDir dir;
    std::string path = dir / "clip.fba";
    CBaseFile f(path.c_str());
    auto r = Record(42);
    EXPECT_EQ(f.WriteExtraDataMulti(3, 10, r.data(), 1024), 0);  // sidecar missing: created
    EXPECT_EQ(f.extraStream, nullptr);
    EXPECT_EQ(testutil::FileSize(path + ".extra.bin"), 4096);
    auto r2 = Record(43);
    EXPECT_EQ(f.WriteExtraDataMulti(1, 10, r2.data(), 1024), 0);  // existing: updated in place
    EXPECT_EQ(testutil::FileSize(path + ".extra.bin"), 4096);
    unsigned char out[1024];
    EXPECT_EQ(f.ReadExtraDataMulti(3, out, 1024), 0);
    EXPECT_EQ(out[100], 42);
    EXPECT_EQ(f.ReadExtraDataMulti(1, out, 1024), 0);
    EXPECT_EQ(out[100], 43);
}

TEST(Sidecar, AbandonedWriteIsClosedByDestruction) {
    TempDir dir;
    std::string path = dir / "rec.bld";
    auto r = Record(5);
    {
        CBaseFile* f = new CBaseFile(path.c_str());
        EXPECT_EQ(f->WriteExtraDataMulti(0, 10, r.data(), 1024), 0);
        EXPECT_EQ(f->WriteExtraDataMulti(1, 10, r.data(), 1024), 0);
        delete f;  // virtual destructor closes the sidecar
    }
    EXPECT_EQ(testutil::FileSize(path + ".extra.bin"), 2048);
}

TEST(Sidecar, DeepPagesUse64BitOffsets) {
    TempDir dir;
    std::string path = dir / "deep.mrf";
    std::string side = path + ".extra.bin";
    const long long page = 2200000;  // beyond 2^31 bytes of records
    FILE* s = fopen(side.c_str(), "wb");
    ASSERT_NE(s, nullptr);
    auto r = Record(77);
    ASSERT_EQ(fseeko(s, page * 1024, SEEK_SET), 0);
    ASSERT_EQ(fwrite(r.data(), 1, 1024, s), 1024u);
    fclose(s);
    CBaseFile f(path.c_str());
    unsigned char out[1024];
    EXPECT_EQ(f.ReadExtraDataMulti(static_cast<int>(page), out, 1024), 0);
    EXPECT_EQ(out[200], 77);
}

// Red and blue exchanged in one pass, in place or into another buffer, for
// every pixel form and every count round the vector steps' sizes, never
// touching a byte past the pixels; a partial overlap is refused.
TEST(Channels, RedBlueExchangedInEveryForm) {
    for (int channels : {3, 4})
        for (int sampleBytes : {1, 2})
            for (size_t pixels : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, size_t{6}, size_t{7}, size_t{11},
                                  size_t{16}, size_t{33}, size_t{1000}}) {
                SCOPED_TRACE(std::to_string(channels) + "x" + std::to_string(sampleBytes) + " bytes, " +
                             std::to_string(pixels) + " pixels");
                const size_t pixelBytes = static_cast<size_t>(channels * sampleBytes), bytes = pixels * pixelBytes;
                std::vector<unsigned char> src(bytes + 32);
                for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7 + 3);
                std::vector<unsigned char> want(src);
                for (size_t p = 0; p < pixels; ++p)
                    for (int b = 0; b < sampleBytes; ++b)
                        std::swap(want[p * pixelBytes + static_cast<size_t>(b)],
                                  want[p * pixelBytes + 2 * static_cast<size_t>(sampleBytes) + static_cast<size_t>(b)]);
                std::vector<unsigned char> apart(bytes + 32, 0xA5), inPlace(src);
                ASSERT_EQ(ExchangeGFileRedBlue(src.data(), apart.data(), pixels, channels, sampleBytes), 0);
                ASSERT_EQ(ExchangeGFileRedBlue(inPlace.data(), inPlace.data(), pixels, channels, sampleBytes), 0);
                EXPECT_TRUE(std::equal(want.begin(), want.begin() + static_cast<long>(bytes), apart.begin()));
                EXPECT_TRUE(testutil::GuardIntact(apart, bytes));
                EXPECT_EQ(inPlace, want);
            }
    std::vector<unsigned char> buffer(64);
    EXPECT_EQ(ExchangeGFileRedBlue(buffer.data(), buffer.data() + 3, 10, 3, 1), GFILE_ERR_HANDLE);
    EXPECT_EQ(ExchangeGFileRedBlue(buffer.data(), buffer.data(), 10, 2, 1), GFILE_ERR_HANDLE);
    EXPECT_EQ(ExchangeGFileRedBlue(buffer.data(), buffer.data(), 10, 3, 4), GFILE_ERR_HANDLE);
    EXPECT_EQ(ExchangeGFileRedBlue(buffer.data(), buffer.data() + 32, SIZE_MAX / 3 + 1, 3, 1), GFILE_ERR_HANDLE);
}

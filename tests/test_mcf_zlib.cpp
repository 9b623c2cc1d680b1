// MCF records are zlib streams: files whose records zlib made read back the
// same, at any level and with bytes after a stream's end inside its record.
#include <zlib.h>

#include <cstring>
#include <thread>

#include "testutil.h"

namespace {

// Stores v least significant byte first over four bytes that must already exist, since b is not
// grown. 276 (0x114) becomes 14 01 00 00.
void PutLE32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Camera-like: shading plus a little noise, so that zlib has work to do.
std::vector<unsigned char> Frame(size_t bytes, unsigned seed) {
    // The tests call Frame again to get the pixels they expect, so equal arguments must give equal
    // bytes.
    auto noise = testutil::Pattern(bytes, seed);
    // The shading rises by one every 97 bytes and wraps at 256; the noise adds 0 to 3.
    for (size_t i = 0; i < bytes; ++i) noise[i] = static_cast<unsigned char>((i / 97 + seed * 5) + (noise[i] & 3));
    return noise;
}

}  // namespace

TEST(Mcf, RecordsMadeByZlibReadTheSame) {
    testutil::TempDir dir;
    std::string path = dir / "old.mcf";
    const unsigned width = 320, height = 200;
    const size_t frame = width * height * 2;
    std::vector<unsigned char> b(288, 0);
    // Eight bytes are seven characters and the terminating zero.
    memcpy(b.data(), "QIB-MCF", 8);
    PutLE32(b, 12, 276);
    PutLE32(b, 16, 4);
    PutLE32(b, 20, width);
    PutLE32(b, 24, height);
    PutLE32(b, 28, 12);
    const int levels[] = {7, 1, 9, 0};
    for (int p = 0; p < 4; ++p) {
        auto pixels = Frame(frame, p);
        // compressBound covers the worst case, which matters at level 0, where the data is stored
        // and grows. The extra 16 bytes leave room for the trailing text.
        std::vector<unsigned char> z(compressBound(frame) + 16);
        uLongf length = z.size();
        ASSERT_EQ(compress2(z.data(), &length, pixels.data(), frame, levels[p]), Z_OK);
        if (p == 1) {
            // Bytes after the end of the stream, which zlib's uncompress ignores.
            memcpy(&z[length], "trailing", 8);
            // The record's length counts the trailing bytes too, so the next record starts after
            // them.
            length += 8;
            uLongf got = frame;
            uLong used = length;
            std::vector<unsigned char> check(frame);
            ASSERT_EQ(uncompress2(check.data(), &got, z.data(), &used), Z_OK);
        }
        // A record is a four-byte length followed by its stream, and the first one starts at
        // offset 288.
        size_t at = b.size();
        b.resize(at + 4 + length);
        PutLE32(b, at, static_cast<uint32_t>(length));
        memcpy(&b[at + 4], z.data(), length);
    }
    testutil::WriteBytes(path, b);

    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &h), 0);
    // Going backwards and skipping shows that a page is found by its number, not by reading on
    // from the last one.
    for (int p : {3, 0, 2, 1}) {
        std::vector<unsigned char> pixels(frame);
        EXPECT_EQ(ReadGFilePage(h, p, width * 2, height, pixels.data(), nullptr), 0) << p;
        EXPECT_EQ(pixels, Frame(frame, p)) << p;
    }
    CloseGFile(h);
}

TEST(Mcf, WrittenRecordsAreZlibStreams) {
    testutil::TempDir dir;
    std::string path = dir / "new.mcf";
    const size_t frame = 256 * 128;
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &h), 0);
    _GFILE_INFO info = testutil::MakeInfo(256, 128, 8, 1);
    for (int p = 0; p < 3; ++p) {
        auto pixels = Frame(frame, p);
        ASSERT_EQ(WriteGFilePage(h, p, 3, &info, nullptr, nullptr, pixels.data()), 0);
    }
    CloseGFile(h);
    auto b = testutil::ReadBytes(path);
    size_t at = 288;
    for (int p = 0; p < 3; ++p) {
        ASSERT_LE(at + 4, b.size());
        // The top byte is widened to unsigned before the shift, because 128 or more shifted by 24
        // does not fit an int.
        uint32_t length = b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
        ASSERT_LE(at + 4 + length, b.size());
        ASSERT_LT(length, frame);  // it did compress
        std::vector<unsigned char> pixels(frame);
        uLongf got = frame;
        ASSERT_EQ(uncompress(pixels.data(), &got, &b[at + 4], length), Z_OK);
        EXPECT_EQ(got, frame);
        EXPECT_EQ(pixels, Frame(frame, p));
        at += 4 + length;
    }
    // The records must end exactly where the file does, with nothing left over.
    EXPECT_EQ(at, b.size());
}

// Pages encoded by other threads and stored in order by one writer make the
// file (and records) that the writer makes from the pixels; an encoded page
// goes only into a page it was made for.
TEST(Mcf, PagesEncodedApartMakeTheSameFile) {
    testutil::TempDir dir;
    const int pages = 6;
    _GFILE_INFO info = testutil::MakeInfo(200, 120, 16, 1, 500.0f, 1);
    std::vector<std::vector<unsigned char>> frames;
    for (int p = 0; p < pages; ++p) frames.push_back(Frame(200 * 120 * 2, static_cast<unsigned>(p)));
    auto recordOf = [](int p) {
        BORDER_DATA r;
        SetDefaultBorder(&r, 0);
        r.frameNumber = static_cast<uint16_t>(p);
        return r;
    };

    std::vector<GFILE_ENCODED_PAGE*> encoded(pages, nullptr);
    std::vector<std::thread> encoders;
    std::vector<int> results(pages, 1);
    for (int p = 0; p < pages; ++p)
        encoders.emplace_back([&, p] {
            results[static_cast<size_t>(p)] =
                EncodeGFilePage(GFILE_TYPE_MCF, &info, frames[static_cast<size_t>(p)].data(), &encoded[static_cast<size_t>(p)]);
        });
    for (std::thread& t : encoders) t.join();
    for (int p = 0; p < pages; ++p) ASSERT_EQ(results[static_cast<size_t>(p)], 0) << p;

    const std::string mine = dir / "mine.mcf", apart = dir / "apart.mcf";
    CBaseFile* a = nullptr;
    CBaseFile* b = nullptr;
    ASSERT_EQ(OpenGFile(mine.c_str(), &a), 0);
    ASSERT_EQ(OpenGFile(apart.c_str(), &b), 0);
    for (int p = 0; p < pages; ++p) {
        BORDER_DATA r = recordOf(p);
        ASSERT_EQ(WriteGFilePage(a, p, pages, &info, nullptr, reinterpret_cast<unsigned char*>(&r),
                                 frames[static_cast<size_t>(p)].data()),
                  0);
        ASSERT_EQ(WriteGFileEncodedPage(b, p, pages, &info, nullptr, reinterpret_cast<unsigned char*>(&r),
                                        encoded[static_cast<size_t>(p)]),
                  0);
        // The count follows each page as the writer's own pages keep it.
        int counted = 0, whole = 0;
        ASSERT_EQ(CheckGFilePages(apart.c_str(), &counted, &whole), 0);
        EXPECT_EQ(whole, p + 1);
        EXPECT_EQ(counted, p + 1 == pages ? pages : p + 1);
    }
    EXPECT_EQ(CloseGFile(a), 0);
    EXPECT_EQ(CloseGFile(b), 0);
    EXPECT_TRUE(testutil::ReadBytes(mine) == testutil::ReadBytes(apart));
    EXPECT_TRUE(testutil::ReadBytes(mine + ".extra.bin") == testutil::ReadBytes(apart + ".extra.bin"));

    // Reusing an encoded page replaces it; a page of another size, depth or
    // type is refused before anything is written.
    ASSERT_EQ(EncodeGFilePage(GFILE_TYPE_MCF, &info, frames[1].data(), &encoded[0]), 0);
    const std::string other = dir / "other.mcf";
    CBaseFile* c = nullptr;
    ASSERT_EQ(OpenGFile(other.c_str(), &c), 0);
    _GFILE_INFO wider = info;
    wider.width = 201;
    EXPECT_EQ(WriteGFileEncodedPage(c, 0, 1, &wider, nullptr, nullptr, encoded[0]), GFILE_ERR_HANDLE);
    _GFILE_INFO deeper = info;
    deeper.bitsPerPixel = 8;
    EXPECT_EQ(WriteGFileEncodedPage(c, 0, 1, &deeper, nullptr, nullptr, encoded[0]), GFILE_ERR_HANDLE);
    EXPECT_FALSE(testutil::Exists(other));
    CloseGFile(c);
    const std::string raw = dir / "raw.mrf";
    ASSERT_EQ(OpenGFile(raw.c_str(), &c), 0);
    EXPECT_EQ(WriteGFileEncodedPage(c, 0, 1, &info, nullptr, nullptr, encoded[0]), GFILE_ERR_HANDLE);
    CloseGFile(c);
    EXPECT_FALSE(testutil::Exists(raw));

    // Formats whose writer alone encodes say so, and make no page.
    EXPECT_EQ(IsGFilePageEncodingSupported(GFILE_TYPE_MCF), 0);
    EXPECT_EQ(IsGFilePageEncodingSupported(GFILE_TYPE_MRF), GFILE_ERR_UNSUPPORTED);
    GFILE_ENCODED_PAGE* none = nullptr;
    EXPECT_EQ(EncodeGFilePage(GFILE_TYPE_MRF, &info, frames[0].data(), &none), GFILE_ERR_UNSUPPORTED);
    EXPECT_EQ(none, nullptr);
    char why[200] = {};
    GetGFileRefusal(why, sizeof why);
    EXPECT_NE(std::string(why).find("MRF"), std::string::npos) << why;
    for (GFILE_ENCODED_PAGE* e : encoded) FreeGFileEncodedPage(e);
}

// A page saved as bytes (to reach a writer in another process) loads as the
// page it was: the file written from it is the writer's own. Bytes damaged
// on the way, cut short or not a saved page are refused, and a record whose
// length word is not its stream's is refused by the writer before it writes.
TEST(Mcf, SavedEncodedPagesLoadAsThemselves) {
    testutil::TempDir dir;
    _GFILE_INFO info = testutil::MakeInfo(64, 40, 8, 1, 250.0f, 0);
    const std::vector<unsigned char> frame = Frame(64 * 40, 3);
    GFILE_ENCODED_PAGE* page = nullptr;
    ASSERT_EQ(EncodeGFilePage(GFILE_TYPE_MCF, &info, frame.data(), &page), 0);
    const long long size = SaveGFileEncodedPage(page, nullptr, 0);
    ASSERT_GT(size, 40);
    std::vector<unsigned char> saved(static_cast<size_t>(size));
    EXPECT_EQ(SaveGFileEncodedPage(page, saved.data(), size - 1), size);  // too small: nothing copied
    EXPECT_EQ(saved, std::vector<unsigned char>(saved.size(), 0));
    ASSERT_EQ(SaveGFileEncodedPage(page, saved.data(), size), size);
    FreeGFileEncodedPage(page);

    GFILE_ENCODED_PAGE* loaded = nullptr;
    ASSERT_EQ(LoadGFileEncodedPage(saved.data(), size, &loaded), 0);
    const std::string mine = dir / "mine.mcf", apart = dir / "apart.mcf";
    ASSERT_EQ(testutil::WritePage(mine, info, frame), 0);
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile(apart.c_str(), &h), 0);
    EXPECT_EQ(WriteGFileEncodedPage(h, 0, 1, &info, nullptr, nullptr, loaded), 0);
    EXPECT_EQ(CloseGFile(h), 0);
    EXPECT_TRUE(testutil::ReadBytes(mine) == testutil::ReadBytes(apart));

    struct Damage {
        const char* what;
        size_t at;       // byte changed, or the length kept when `cut`
        bool cut;
    } damages[] = {
        {"magic", 0, false}, {"version", 4, false}, {"type", 8, false}, {"checksum", 28, false},
        {"length", 32, false}, {"payload", 45, false}, {"head only", 39, false}, {"cut short", 60, true},
    };
    for (const Damage& d : damages) {
        std::vector<unsigned char> bad = saved;
        if (d.cut) bad.resize(d.at);
        else bad[d.at] ^= 0x5A;
        EXPECT_LT(LoadGFileEncodedPage(bad.data(), static_cast<long long>(bad.size()), &loaded), 0) << d.what;
    }
    // A page that failed to load is no page: it cannot be written.
    ASSERT_EQ(OpenGFile((dir / "never.mcf").c_str(), &h), 0);
    EXPECT_EQ(WriteGFileEncodedPage(h, 0, 1, &info, nullptr, nullptr, loaded), GFILE_ERR_HANDLE);
    EXPECT_EQ(SaveGFileEncodedPage(loaded, nullptr, 0), GFILE_ERR_HANDLE);

    // Well-formed bytes whose record's length word lies (its checksum made anew).
    std::vector<unsigned char> lying = saved;
    lying[40] ^= 1;
    const uint32_t crc = static_cast<uint32_t>(crc32(0, lying.data() + 40, static_cast<uInt>(lying.size() - 40)));
    for (int k = 0; k < 4; ++k) lying[28 + k] = static_cast<unsigned char>(crc >> (8 * k));
    ASSERT_EQ(LoadGFileEncodedPage(lying.data(), static_cast<long long>(lying.size()), &loaded), 0);
    EXPECT_EQ(WriteGFileEncodedPage(h, 0, 1, &info, nullptr, nullptr, loaded), GFILE_ERR_HANDLE);
    char why[200] = {};
    GetGFileRefusal(why, sizeof why);
    EXPECT_NE(std::string(why).find("no MCF record"), std::string::npos) << why;
    CloseGFile(h);
    EXPECT_FALSE(testutil::Exists(dir / "never.mcf"));
    FreeGFileEncodedPage(loaded);
}

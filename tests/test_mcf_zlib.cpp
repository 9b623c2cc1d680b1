// MCF records are zlib streams: files whose records zlib made read back the
// same, at any level and with bytes after a stream's end inside its record.
#include <zlib.h>

#include <cstring>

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

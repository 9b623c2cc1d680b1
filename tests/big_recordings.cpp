// Recordings past 4 GB, as real files: a multi-page TIFF recording split into
// parts, a BigTIFF ".tif" stack and a Python stream of unknown length, each
// written once, read back whole (count, first, middle and last page, rate,
// records) and opened by tifffile. One program, one ctest entry: the files
// are written one after another into a temporary folder and removed at once.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::TempDir;

// 2048 x 1024 16-bit pages: 1050 of them are 4.4 GB.
constexpr unsigned kWidth = 2048, kHeight = 1024;
constexpr int kPages = 1050;
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 2;

// Room a test needs beside its one big file.
constexpr unsigned long long kRoom = 5ull << 30;

// A page: one pseudo-random base frame with the page number stamped into its
// first, middle and last words, so that every page differs and a page read
// from the wrong place shows. Cheap to make, not sparse on disk.
const std::vector<unsigned char>& BaseFrame() {
    static const std::vector<unsigned char> base = testutil::Pattern(kFrameBytes, 7);
    return base;
}

void StampPage(std::vector<unsigned char>* frame, int page) {
    const uint32_t stamp = 0x51000000u | static_cast<uint32_t>(page);
    for (size_t at : {size_t{0}, kFrameBytes / 2, kFrameBytes - 4}) memcpy(frame->data() + at, &stamp, 4);
}

std::vector<unsigned char> PageOf(int page) {
    std::vector<unsigned char> frame = BaseFrame();
    StampPage(&frame, page);
    return frame;
}

std::vector<unsigned char> RecordOf(int page) {
    BORDER_DATA bd;
    SetDefaultBorder(&bd, 0);
    bd.frameRate = 1000;
    bd.exposure = 100u + static_cast<uint32_t>(page);
    bd.imageWidth = bd.frameWidth = static_cast<uint16_t>(kWidth);
    bd.imageHeight = bd.frameHeight = static_cast<uint16_t>(kHeight);
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&bd);
    return std::vector<unsigned char>(raw, raw + sizeof bd);
}

unsigned long long FreeBytes(const std::string& dir) {
    struct statvfs st;
    if (statvfs(dir.c_str(), &st) != 0) return 0;
    return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
}

// Skips the test when the temporary folder's disk has no room for one file.
#define REQUIRE_ROOM(dir)                                                                                    \
    if (FreeBytes((dir).path()) < kRoom)                                                                     \
    GTEST_SKIP() << "needs " << (kRoom >> 30) << " GB free in " << (dir).path() << " (TMPDIR), has "       \
                 << (FreeBytes((dir).path()) >> 20) << " MB"

// Writes every page with its record through one handle.
void WriteRecording(const std::string& path) {
    CBaseFile* writer = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &writer), 0);
    _GFILE_INFO info = testutil::MakeInfo(kWidth, kHeight, 16, 0, 1000.0f, 1);
    std::vector<unsigned char> frame = BaseFrame();
    for (int p = 0; p < kPages; ++p) {
        StampPage(&frame, p);
        std::vector<unsigned char> record = RecordOf(p);
        ASSERT_EQ(WriteGFilePage(writer, p, kPages, &info, nullptr, record.data(), frame.data()), 0) << p;
    }
    ASSERT_EQ(CloseGFile(writer), 0);
}

// Count, rate, the first, middle and last page and their records.
void ExpectWhole(const std::string& path) {
    int pages = 0;
    ASSERT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
    EXPECT_EQ(pages, kPages);
    _GFILE_INFO info{};
    ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
    EXPECT_EQ(info.width, kWidth);
    EXPECT_EQ(info.bitsPerPixel, 16u);
    EXPECT_FLOAT_EQ(info.frameRate, 1000.0f);
    CBaseFile* reader = nullptr;
    ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &reader), 0);
    std::vector<unsigned char> frame(kFrameBytes), record(1024);
    for (int page : {0, kPages / 2, kPages - 1, 1007, 1008}) {
        ASSERT_EQ(ReadGFilePage(reader, page, kWidth * 2, kHeight, frame.data(), record.data()), 0) << page;
        EXPECT_TRUE(frame == PageOf(page)) << page;
        EXPECT_TRUE(record == RecordOf(page)) << page;
    }
    CloseGFile(reader);
}

bool HaveTifffile() { return testutil::Run("/usr/bin/python3 -c 'import tifffile' 2>/dev/null") == 0; }

struct Standard {
    Standard() { SetGFileConvention(GFILE_CONVENTION_STANDARD); }
    ~Standard() { SetGFileConvention(GFILE_CONVENTION_LEGACY); }
};

}  // namespace

TEST(BigRecordings, MptSplitIntoPartsReadsAsOne) {
    TempDir dir;
    REQUIRE_ROOM(dir);
    const std::string path = dir / "full.mpt";
    WriteRecording(path);
    // 4,227,858,432 / 4 MiB = 1008 pages in part 0, the rest in part 1.
    EXPECT_FALSE(testutil::Exists(path));
    ASSERT_TRUE(testutil::Exists(dir / "full.00.mpt"));
    ASSERT_TRUE(testutil::Exists(dir / "full.01.mpt"));
    EXPECT_FALSE(testutil::Exists(dir / "full.02.mpt"));
    EXPECT_LT(testutil::FileSize(dir / "full.00.mpt"), 0xFFFFFFFFll);
    ExpectWhole(path);
    if (!HaveTifffile()) GTEST_SKIP() << "tifffile missing";
    std::string out;
    ASSERT_EQ(testutil::Run("/usr/bin/python3 - '" + dir / "full.00.mpt" + "' '" + dir / "full.01.mpt" +
                                "' <<'EOF'\nimport sys, numpy, tifffile\npages = 0\nfor name in sys.argv[1:]:\n"
                                "    with tifffile.TiffFile(name) as t:\n        pages += len(t.pages)\n"
                                "        last = t.pages[-1].asarray()\nflat = last.reshape(-1).view(numpy.uint32)\n"
                                "print(pages, hex(flat[0]), hex(flat[-1]))\nEOF",
                            &out),
              0)
        << out;
    EXPECT_EQ(out, "1050 0x51000419 0x51000419\n");
}

TEST(BigRecordings, TifStackIsOneBigTiff) {
    TempDir dir;
    REQUIRE_ROOM(dir);
    const std::string path = dir / "stack.tif";
    {
        Standard standard;
        WriteRecording(path);
        ExpectWhole(path);
    }
    unsigned char head[4] = {};
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    ASSERT_EQ(fread(head, 1, 4, f), 4u);
    fclose(f);
    EXPECT_EQ(head[2], 43) << "BigTIFF";
    EXPECT_GT(testutil::FileSize(path), 0xFFFFFFFFll);
    if (!HaveTifffile()) GTEST_SKIP() << "tifffile missing";
    std::string out;
    ASSERT_EQ(testutil::Run("/usr/bin/python3 - '" + path +
                                "' <<'EOF'\nimport sys, numpy, tifffile\nwith tifffile.TiffFile(sys.argv[1]) as t:\n"
                                "    last = t.pages[-1].asarray()\n    print(len(t.pages), int(t.is_bigtiff), "
                                "t.imagej_metadata['frames'], t.imagej_metadata['finterval'])\n"
                                "flat = last.reshape(-1).view(numpy.uint32)\nprint(hex(flat[0]), hex(flat[-1]))\nEOF",
                            &out),
              0)
        << out;
    EXPECT_EQ(out, "1050 1 1050 0.001\n0x51000419 0x51000419\n");
}

TEST(BigRecordings, PythonStreamWithoutCountSplitsAndKeepsEveryFrame) {
    TempDir dir;
    REQUIRE_ROOM(dir);
    std::string out;
    const std::string script = R"(
import sys, numpy, kadrix
d = sys.argv[1]
base = numpy.frombuffer(open(d + '/base.raw', 'rb').read(), numpy.uint16).reshape(1024, 2048)
def frame(p):
    f = base.copy()
    flat = f.reshape(-1).view(numpy.uint32)
    flat[0] = flat[len(flat) // 2] = flat[-1] = 0x51000000 | p
    return f
with kadrix.Writer(d + '/stream.mpt', fps=1000) as w:  # no count: the length is not known
    for p in range(1050):
        w.append(frame(p), metadata={'exposure': 100 + p})
rec = kadrix.open(d + '/stream.mpt')
assert len(rec) == 1050, len(rec)
assert rec.fps == 1000, rec.fps
for p in (0, 525, 1007, 1008, 1049):
    assert (rec[p] == frame(p)).all(), p
    assert rec.metadata(p)['exposure'] == 100 + p, p
print('ok')
)";
    testutil::WriteBytes(dir / "base.raw", BaseFrame());
    ASSERT_EQ(testutil::Run("KADRIX_LIBRARY='" KADRIX_LIBRARY_FILE "' PYTHONPATH='" KADRIX_SOURCE_DIR
                            "/python' /usr/bin/python3 - '" + dir.path() + "' 2>&1 <<'EOF'\n" + script + "\nEOF",
                            &out),
              0)
        << out;
    EXPECT_EQ(out, "ok\n");
    EXPECT_TRUE(testutil::Exists(dir / "stream.00.mpt"));
    EXPECT_TRUE(testutil::Exists(dir / "stream.01.mpt"));
}

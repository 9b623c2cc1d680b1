// A recording written over an earlier one under the same name: nothing of the
// old one (records, descriptor, parts) reads as part of the new one, by the
// library, the tool and the tool's --atomic; a page refused before anything
// is written leaves the old recording whole; and one writer at a time holds
// a recording while readers go on reading.
#include <dirent.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "testutil.h"

namespace {

using testutil::TempDir;

constexpr unsigned kW = 32, kH = 16;

using testutil::Tool;
using Result = testutil::ToolResult;

// The multi-page formats the library writes 8-bit grey into.
std::vector<GFILE_FORMAT> MultiPageWriters() {
    std::vector<GFILE_FORMAT> out;
    GFILE_FORMAT f;
    for (int i = 0; GetGFileFormat(i, &f) == 0; ++i)
        if (f.multiPage && (f.writes & GFILE_WRITES_GREY8)) out.push_back(f);
    return out;
}

bool Lossy(int type) { return type == GFILE_TYPE_MPG; }

// `pages` pages; page p has the pixels of seed + p and, when `records`, a
// record numbered frame + p (a T2C frame always carries one).
void Write(const std::string& path, int pages, unsigned seed, bool records, int frame) {
    const bool t2c = GetGFileType(path.c_str()) == GFILE_TYPE_T2C;
    _GFILE_INFO info = testutil::MakeInfo(kW, kH, 8, 1, 100.0f, records || t2c ? 1 : 0);
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &h), 0) << path;
    for (int p = 0; p < pages; ++p) {
        auto pixels = testutil::Pattern(kW * kH, seed + static_cast<unsigned>(p));
        BORDER_DATA r;
        SetDefaultBorder(&r, 0);
        r.frameNumber = static_cast<uint16_t>(frame + p);
        r.imageWidth = kW;
        r.imageHeight = kH;
        if (t2c) {
            BORDER_DATA camera = r;
            ChangeBorderEndianess(&camera);
            const unsigned char* c = reinterpret_cast<const unsigned char*>(&camera);
            pixels.insert(pixels.end(), c, c + sizeof camera);
        }
        ASSERT_EQ(WriteGFilePage(h, p, pages, &info, nullptr, records || t2c ? reinterpret_cast<unsigned char*>(&r) : nullptr,
                                 pixels.data()),
                  0)
            << path << " page " << p;
    }
    EXPECT_EQ(CloseGFile(h), 0);
}

// Frame number of the record of `page`, or -1 when the recording holds none.
int RecordNumber(const std::string& path, int page) {
    BORDER_DATA r;
    memset(&r, 0, sizeof r);
    std::vector<unsigned char> pixels(kW * kH);
    CBaseFile* h = nullptr;
    int rc = OpenGFileStream(path.c_str(), 0, &h);
    if (rc == 0) rc = ReadGFilePage(h, page, kW, kH, pixels.data(), reinterpret_cast<unsigned char*>(&r));
    CloseGFile(h);
    if (rc != 0) return -2;
    BORDER_DATA zero;
    memset(&zero, 0, sizeof zero);
    return memcmp(&r, &zero, sizeof r) == 0 ? -1 : r.frameNumber;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    if (d) closedir(d);
    return names;
}

// What a recording of 3 pages written over one of 10 must read as.
void ExpectOnlyTheNew(const std::string& path, int type, bool records) {
    int pages = 0;
    ASSERT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
    EXPECT_EQ(pages, 3);
    for (int p = 0; p < 3; ++p) {
        std::vector<unsigned char> px(kW * kH);
        ASSERT_EQ(testutil::ReadPage(path, p, kW, kH, px.data()), 0) << "page " << p;
        auto want = testutil::Pattern(kW * kH, static_cast<unsigned>(p));
        if (Lossy(type))
            EXPECT_GT(testutil::Psnr(px, want), 20.0) << "page " << p;
        else
            EXPECT_EQ(px, want) << "page " << p;
        const int number = RecordNumber(path, p);
        if (records || type == GFILE_TYPE_T2C)
            EXPECT_EQ(number, 200 + p) << "page " << p;
        else
            EXPECT_EQ(number, -1) << "page " << p << " has a record of the old recording";
    }
    BORDER_DATA r;
    if (!records && type != GFILE_TYPE_T2C) {
        EXPECT_NE(ReadGFileExtraData(path.c_str(), 5, reinterpret_cast<unsigned char*>(&r)), 0) << "old sidecar";
    }
    char companion[1024];
    for (int i = 0; GetGFileCompanion(path.c_str(), i, companion, sizeof companion) == 0; ++i)
        EXPECT_TRUE((records && std::string(companion) == path + ".extra.bin") || type == GFILE_TYPE_BLD)
            << "left over: " << companion;
}

}  // namespace

// Every multi-page format, with and without records in the new recording,
// through the library, the tool and the tool's --atomic.
TEST(Replace, NothingOfTheOldRecordingReadsAsPartOfTheNew) {
    for (const GFILE_FORMAT& f : MultiPageWriters()) {
        for (bool records : {true, false}) {
            for (const char* road : {"library", "convert", "convert --atomic"}) {
                SCOPED_TRACE(std::string(f.ext) + (records ? " with records, " : " without records, ") + road);
                TempDir dir;
                const std::string ext = f.ext, path = dir / ("side." + ext), fresh = dir / ("new." + ext);
                Write(path, 10, 50, true, 100);
                if (std::string(road) == "library") {
                    Write(path, 3, 0, records, 200);
                } else {
                    Write(fresh, 3, 0, records, 200);
                    Result r = Tool(std::string(road) + " " + fresh + " " + path + " -y --quiet");
                    ASSERT_EQ(r.status, 0) << r.err;
                }
                ExpectOnlyTheNew(path, f.type, records);
                for (const std::string& name : Names(dir.path()))
                    EXPECT_EQ(name.find("kadrix"), std::string::npos) << "left behind: " << name;
            }
        }
    }
}

// The parts of a split MPT are the old recording's too.
TEST(Replace, PartsOfAnOldSplitRecordingGo) {
    TempDir dir;
    const std::string path = dir / "run.mpt";
    Write(dir / "run.00.mpt", 4, 50, true, 100);
    Write(dir / "run.01.mpt", 4, 60, true, 100);
    Write(dir / "run.2.mpt", 2, 70, false, 0);  // not a part name: another recording
    Write(path, 3, 0, false, 200);
    EXPECT_FALSE(testutil::Exists(dir / "run.00.mpt"));
    EXPECT_FALSE(testutil::Exists(dir / "run.01.mpt"));
    EXPECT_TRUE(testutil::Exists(dir / "run.2.mpt"));
    ExpectOnlyTheNew(path, GFILE_TYPE_MPT, false);
}

// A first page the writer refuses leaves the old recording as it was, with
// its records and descriptor; a write that fails after the file was begun
// does not bring old companions back.
TEST(Replace, RefusedFirstPageLeavesTheOldRecordingWhole) {
    for (const GFILE_FORMAT& f : MultiPageWriters()) {
        SCOPED_TRACE(f.ext);
        TempDir dir;
        const std::string path = dir / (std::string("old.") + f.ext);
        Write(path, 10, 50, true, 100);
        const auto bytes = testutil::ReadBytes(path);
        _GFILE_INFO bad = testutil::MakeInfo(kW, kH, 8, 1, 100.0f, 1);
        std::vector<unsigned char> record(1024);
        CBaseFile* h = nullptr;
        ASSERT_EQ(OpenGFile(path.c_str(), &h), 0);
        EXPECT_NE(WriteGFilePage(h, 0, 1, &bad, nullptr, record.data(), nullptr), 0);  // no pixels
        CloseGFile(h);
        EXPECT_EQ(testutil::ReadBytes(path), bytes);
        int pages = 0;
        EXPECT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
        EXPECT_EQ(pages, 10);
        EXPECT_EQ(RecordNumber(path, 7), 107);
        for (const std::string& name : Names(dir.path()))
            EXPECT_EQ(name.find("kadrix"), std::string::npos) << "left behind: " << name;
    }
    // Nothing was there: nothing is left.
    TempDir dir;
    _GFILE_INFO bad = testutil::MakeInfo(kW, kH, 8, 1);
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile((dir / "none.mrf").c_str(), &h), 0);
    EXPECT_NE(WriteGFilePage(h, 0, 1, &bad, nullptr, nullptr, nullptr), 0);
    CloseGFile(h);
    EXPECT_TRUE(Names(dir.path()).empty());
}

// A second writer on a recording being written is turned away before it
// changes a byte, with words; readers read on; once the first is done the
// path is free again.
TEST(Replace, OneWriterPerRecordingReadersNeverBlocked) {
    for (const GFILE_FORMAT& f : MultiPageWriters()) {
        SCOPED_TRACE(f.ext);
        TempDir dir;
        const std::string ext = f.ext, path = dir / ("rec." + ext);
        const bool t2c = f.type == GFILE_TYPE_T2C;
        _GFILE_INFO info = testutil::MakeInfo(kW, kH, 8, 1, 100.0f, 0);
        auto pixels = [&](unsigned seed) {
            auto px = testutil::Pattern(kW * kH, seed);
            if (t2c) {
                BORDER_DATA r;
                SetDefaultBorder(&r, 0);
                ChangeBorderEndianess(&r);
                const unsigned char* c = reinterpret_cast<const unsigned char*>(&r);
                px.insert(px.end(), c, c + sizeof r);
            }
            return px;
        };
        CBaseFile* first = nullptr;
        ASSERT_EQ(OpenGFile(path.c_str(), &first), 0);
        for (int p = 0; p < 2; ++p) {
            auto px = pixels(static_cast<unsigned>(p));
            ASSERT_EQ(WriteGFilePage(first, p, 4, &info, nullptr, nullptr, px.data()), 0);
        }
        const auto during = testutil::ReadBytes(path);
        CBaseFile* second = nullptr;
        ASSERT_EQ(OpenGFile(path.c_str(), &second), 0);
        auto other = pixels(99);
        EXPECT_EQ(WriteGFilePage(second, 0, 4, &info, nullptr, nullptr, other.data()), GFILE_ERR_WRITE);
        char why[256] = "";
        EXPECT_EQ(GetGFileRefusal(why, sizeof why), 0);
        EXPECT_NE(std::string(why).find("another writer has this recording open"), std::string::npos) << why;
        EXPECT_EQ(testutil::ReadBytes(path), during);
        // The tool is turned away the same way, naming the path.
        Write(dir / ("src." + ext), 2, 0, false, 0);
        Result r = Tool("convert " + dir / ("src." + ext) + " " + path + " -y");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("another writer"), std::string::npos) << r.err;
        EXPECT_EQ(testutil::ReadBytes(path), during);
        // A reader is not held up by the writer's lock.
        std::vector<unsigned char> px(kW * kH);
        EXPECT_EQ(testutil::ReadPage(path, 1, kW, kH, px.data()), 0);
        for (int p = 2; p < 4; ++p) {
            auto more = pixels(static_cast<unsigned>(p));
            ASSERT_EQ(WriteGFilePage(first, p, 4, &info, nullptr, nullptr, more.data()), 0);
        }
        EXPECT_EQ(CloseGFile(first), 0);
        int pages = 0;
        EXPECT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
        EXPECT_EQ(pages, 4);
        if (!Lossy(f.type)) {
            EXPECT_EQ(testutil::ReadPage(path, 3, kW, kH, px.data()), 0);
            EXPECT_EQ(px, testutil::Pattern(kW * kH, 3));
        }
        // Free again once the first writer is done.
        EXPECT_EQ(WriteGFilePage(second, 0, 1, &info, nullptr, nullptr, other.data()), 0);
        CloseGFile(second);
    }
}

// --atomic does not rename over a recording another writer still writes.
TEST(Replace, AtomicCommitWaitsForNoWriter) {
    TempDir dir;
    const std::string path = dir / "rec.mrf";
    Write(dir / "src.mrf", 3, 0, false, 0);
    _GFILE_INFO info = testutil::MakeInfo(kW, kH, 8, 1, 100.0f, 0);
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &h), 0);
    auto px = testutil::Pattern(kW * kH, 5);
    ASSERT_EQ(WriteGFilePage(h, 0, 3, &info, nullptr, nullptr, px.data()), 0);
    Result r = Tool("convert " + dir / "src.mrf" + " " + path + " -y --atomic");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(path + ": another writer"), std::string::npos) << r.err;
    for (const std::string& name : Names(dir.path()))
        EXPECT_EQ(name.find("kadrix"), std::string::npos) << "left behind: " << name;
    CloseGFile(h);
}

// A numbered series written with --force over a longer one replaces it: the
// old files that would read back as part of the new series (after its last
// number, and between its numbers) go and are named, by every road of the
// tool; files below its first number stay (a series written in parts), and
// without --force old files that continue its numbers are named, not removed.
TEST(Replace, ASeriesOverALongerOneReadsBackAsWritten) {
    auto file = [](const TempDir& dir, const char* head, int n) {
        char name[32];
        snprintf(name, sizeof name, "%s_%03d.tif", head, n);
        return dir / name;
    };
    auto pagesOf = [](const std::string& pattern) {
        Result r = Tool("info --json " + pattern);
        const size_t at = r.out.find("\"pages\":");
        return at == std::string::npos ? -1 : atoi(r.out.c_str() + at + 8);
    };
    for (const char* road : {"", " --atomic", " -j 3"}) {
        SCOPED_TRACE(std::string("convert -y") + road);
        TempDir dir;
        Write(dir / "long.mrf", 10, 50, false, 0);
        Write(dir / "short.mrf", 4, 0, false, 0);
        const std::string out = dir / "f_%03d.tif";
        ASSERT_EQ(Tool("convert " + dir / "long.mrf" + " " + out + " --quiet").status, 0);
        Result r = Tool("convert " + dir / "short.mrf" + " " + out + " -y --quiet" + road);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("removed " + file(dir, "f", 4) + " to " + file(dir, "f", 9) + " (6 files)"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(pagesOf(out), 4);
        for (int p = 0; p < 4; ++p) {
            std::vector<unsigned char> px(kW * kH);
            ASSERT_EQ(testutil::ReadPage(file(dir, "f", p), 0, kW, kH, px.data()), 0);
            EXPECT_EQ(px, testutil::Pattern(kW * kH, static_cast<unsigned>(p))) << p;
        }
        for (const std::string& name : Names(dir.path()))
            EXPECT_EQ(name.find("kadrix"), std::string::npos) << "left behind: " << name;
    }
    TempDir dir;
    Write(dir / "long.mrf", 10, 50, false, 0);
    const std::string src = dir / "long.mrf", out = dir / "g_%03d.tif";
    // Every second page over the whole series: the pages between go too.
    ASSERT_EQ(Tool("convert " + src + " " + out + " --quiet").status, 0);
    Result r = Tool("convert " + src + " " + out + " --pages 0:4 --step 2 -y --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("removed " + file(dir, "g", 1) + " to " + file(dir, "g", 9) + " (7 files)"), std::string::npos)
        << r.err;
    for (int n = 0; n < 10; ++n) EXPECT_EQ(testutil::Exists(file(dir, "g", n)), n % 2 == 0 && n <= 4) << n;
    // Written in parts, the later part first: the earlier files are named and kept.
    for (int n = 0; n < 10; ++n) remove(file(dir, "g", n).c_str());
    ASSERT_EQ(Tool("convert " + src + " " + out + " --pages 5:9 --quiet").status, 0);
    r = Tool("convert " + src + " " + out + " --pages 0:4 --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("note: " + file(dir, "g", 5) + " to " + file(dir, "g", 9) +
                         " (5 files), there before, continue the numbers of " + out),
              std::string::npos)
        << r.err;
    EXPECT_EQ(pagesOf(out), 10);
    // A part written again replaces what follows it, never what comes before.
    r = Tool("convert " + src + " " + out + " --pages 5:7 -y --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    for (int n = 0; n < 10; ++n) EXPECT_EQ(testutil::Exists(file(dir, "g", n)), n <= 7) << n;
}

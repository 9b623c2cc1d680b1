// Recordings that were cut short, and the tool's part in keeping them: info
// says a recording is incomplete, repair mends only its count, convert stops
// cleanly on SIGINT and SIGTERM, --atomic leaves the output whole or
// untouched, and a full disk is reported with the system's reason.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>

#include "testutil.h"

namespace {

using testutil::TempDir;

using testutil::Tool;
using Result = testutil::ToolResult;

constexpr unsigned kW = 24, kH = 16;

std::vector<unsigned char> RecordBytes(int page, int width, int height) {
    BORDER_DATA r;
    SetDefaultBorder(&r, 0);
    r.frameNumber = static_cast<uint16_t>(page);
    r.imageWidth = static_cast<uint16_t>(width);
    r.imageHeight = static_cast<uint16_t>(height);
    r.sensorType = 2;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&r);
    return std::vector<unsigned char>(b, b + sizeof r);
}

// Writes `pages` grey pages; T2C pages carry their record in camera order.
void WriteRecording(const std::string& path, int pages, int width = kW, int height = kH) {
    const bool t2c = GetGFileType(path.c_str()) == GFILE_TYPE_T2C;
    _GFILE_INFO info = testutil::MakeInfo(width, height, 8, 1, 100.0f, 1);
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &h), 0);
    for (int p = 0; p < pages; ++p) {
        auto pixels = testutil::Pattern(static_cast<size_t>(width) * height, p);
        auto record = RecordBytes(p, width, height);
        if (t2c) {
            auto camera = record;
            ChangeBorderEndianess(reinterpret_cast<BORDER_DATA*>(camera.data()));
            pixels.insert(pixels.end(), camera.begin(), camera.end());
        }
        ASSERT_EQ(WriteGFilePage(h, p, pages, &info, nullptr, record.data(), pixels.data()), 0);
    }
    CloseGFile(h);
}

void PutLE32(std::vector<unsigned char>* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

std::string Text(const std::string& path) {
    auto b = testutil::ReadBytes(path);
    return std::string(b.begin(), b.end());
}

}  // namespace

// Each kind of count, made to disagree as a dead writer or a cut copy leaves
// it: info names the disagreement, repair makes the file what a normal close
// of the whole pages writes, changing nothing else.
TEST(Recovery, InfoReportsIncompleteAndRepairMendsOnlyTheCount) {
    struct Case {
        const char* ext;
        const char* says;  // what info reports
    } cases[] = {
        {"mrf", "incomplete: the header counts 1 page, the file holds 6 whole pages"},
        {"mcf", "incomplete: the header counts 1 page, the file holds 6 whole pages"},
        {"bld", "incomplete: the descriptor counts 2 pages, the file holds 6 whole pages"},
        {"t2c", "incomplete: the file has no index, the file holds 5 whole pages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext);
        TempDir dir;
        std::string path = dir / (std::string("rec.") + c.ext), whole = dir / (std::string("whole.") + c.ext);
        WriteRecording(path, 6);
        std::string dsc = dir / "REC.DSC";
        std::vector<unsigned char> before = testutil::ReadBytes(c.ext == std::string("bld") ? dsc : path);
        if (c.ext == std::string("bld")) {
            std::string text = Text(dsc);
            text.replace(text.find("FRAMES:6"), 8, "FRAMES:2");
            testutil::WriteBytes(dsc, std::vector<unsigned char>(text.begin(), text.end()));
        } else if (c.ext == std::string("t2c")) {
            // Five frames and a part of the sixth, no index: a writer that died.
            auto b = before;
            b.resize(5 * (kW * kH + 1024) + 100);
            testutil::WriteBytes(path, b);
            WriteRecording(whole, 5);
            before = testutil::ReadBytes(whole);
        } else {
            auto b = before;
            PutLE32(&b, 16, 1);
            testutil::WriteBytes(path, b);
        }
        Result info = Tool("info " + path);
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_NE(info.out.find(c.says), std::string::npos) << info.out;

        Result repair = Tool("repair " + path);
        EXPECT_EQ(repair.status, 0) << repair.err;
        EXPECT_NE(repair.out.find(c.says), std::string::npos) << repair.out;
        EXPECT_EQ(testutil::ReadBytes(c.ext == std::string("bld") ? dsc : path), before) << repair.out;
        EXPECT_EQ(Tool("info " + path).out.find("incomplete"), std::string::npos);
        Result again = Tool("repair " + path);
        EXPECT_EQ(again.status, 0);
        EXPECT_NE(again.out.find("nothing changed"), std::string::npos) << again.out;
    }

    // Files that keep no count are refused and left alone.
    TempDir dir;
    std::string png = dir / "one.png";
    WriteRecording(png, 1);
    auto bytes = testutil::ReadBytes(png);
    Result refused = Tool("repair " + png);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("keep no page count to repair"), std::string::npos) << refused.err;
    EXPECT_EQ(testutil::ReadBytes(png), bytes);
}

namespace {

// Starts `kadrix ARGS...` and returns its process id; stderr goes to `err`.
pid_t Spawn(const std::vector<std::string>& args, const std::string& err) {
    pid_t child = fork();
    if (child == 0) {
        FILE* e = freopen(err.c_str(), "w", stderr);
        (void)e;
        std::vector<char*> argv;
        std::string tool = KADRIX_TOOL;
        argv.push_back(&tool[0]);
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    return child;
}

// Waits until `path` holds at least `bytes` bytes or the process ended.
bool WaitForBytes(pid_t child, const std::string& path, long long bytes) {
    for (int i = 0; i < 20000; ++i) {
        if (testutil::FileSize(path) >= bytes) return true;
        int status;
        if (waitpid(child, &status, WNOHANG) == child) return false;
        usleep(100);
    }
    return false;
}

int ExitStatus(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// SIGINT and SIGTERM stop convert at a page boundary: the output is closed
// properly and holds exactly the pages the message names, each equal to its
// source page. With --atomic nothing of the output is left.
TEST(Recovery, SignalStopsConvertAtAPageBoundary) {
    TempDir dir;
    const int pages = 3000;
    std::string source = dir / "big.mrf";
    WriteRecording(source, pages, 128, 96);  // 37 MB; the output compresses, so it takes a while
    for (int sig : {SIGINT, SIGTERM}) {
        for (const char* out : {"out.mcf", "out.t2c"}) {
            SCOPED_TRACE(std::string(out) + (sig == SIGINT ? " SIGINT" : " SIGTERM"));
            std::string path = dir / out, err = dir / "err";
            pid_t child = Spawn({"convert", source, path, "--quiet"}, err);
            if (!WaitForBytes(child, path, 200000)) {
                ExitStatus(child);
                GTEST_SKIP() << "the conversion ended before it could be interrupted: " << Text(err);
            }
            kill(child, sig);
            EXPECT_EQ(ExitStatus(child), 130);
            std::string message = Text(err);
            int held = -1;
            ASSERT_EQ(sscanf(message.c_str(), "kadrix: interrupted after %d of 3000 pages", &held), 1) << message;
            EXPECT_NE(message.find(path + " holds pages 0 to " + std::to_string(held - 1) + ", closed properly"),
                      std::string::npos)
                << message;
            int counted = 0, whole = 0;
            ASSERT_EQ(CheckGFilePages(path.c_str(), &counted, &whole), 0);
            EXPECT_EQ(counted, held);
            EXPECT_EQ(whole, held);
            for (int p : {0, held / 2, held - 1}) {
                std::vector<unsigned char> a(128 * 96), b(128 * 96), ra(1024), rb(1024);
                ASSERT_EQ(ReadGFile(source.c_str(), p, 128, 96, a.data(), ra.data()), 0);
                ASSERT_EQ(ReadGFile(path.c_str(), p, 128, 96, b.data(), rb.data()), 0) << p;
                EXPECT_EQ(a, b) << p;
                EXPECT_EQ(ra, rb) << p;
            }
            unlink(path.c_str());
            unlink((path + ".extra.bin").c_str());
        }
    }

    // --atomic: interrupted, nothing is left under either name.
    std::string atomic = dir / "atomic.mcf", err = dir / "err";
    pid_t child = Spawn({"convert", source, atomic, "--atomic", "--quiet"}, err);
    std::string temporary = dir / (".kadrix-" + std::to_string(child) + "-atomic.mcf");
    if (WaitForBytes(child, temporary, 200000)) {
        EXPECT_FALSE(testutil::Exists(atomic));
        kill(child, SIGINT);
        EXPECT_EQ(ExitStatus(child), 130);
        EXPECT_NE(Text(err).find("is left as it was (--atomic)"), std::string::npos) << Text(err);
        EXPECT_FALSE(testutil::Exists(atomic));
        EXPECT_FALSE(testutil::Exists(temporary));
        EXPECT_FALSE(testutil::Exists(temporary + ".extra.bin"));
    } else {
        ExitStatus(child);
    }
}

// --atomic that completes gives the same files as a plain conversion, under
// the output's own names (the BLD descriptor too), and no temporary one.
TEST(Recovery, AtomicConvertPutsEveryFileInPlace) {
    TempDir dir;
    std::string source = dir / "src.mrf";
    WriteRecording(source, 5);
    for (const char* ext : {"bld", "mrf", "t2c"}) {
        SCOPED_TRACE(ext);
        TempDir plain, atomic;
        std::string name = std::string("out.") + ext;
        ASSERT_EQ(Tool("convert " + source + " " + plain / name + " --quiet").status, 0);
        Result r = Tool("convert " + source + " " + atomic / name + " --atomic --quiet");
        ASSERT_EQ(r.status, 0) << r.err;
        std::string list;
        testutil::Run("ls -A " + atomic.path(), &list);
        EXPECT_EQ(list.find(".kadrix-"), std::string::npos) << list;
        EXPECT_EQ(testutil::ReadBytes(atomic / name), testutil::ReadBytes(plain / name));
        EXPECT_EQ(testutil::ReadBytes(atomic / (name + ".extra.bin")), testutil::ReadBytes(plain / (name + ".extra.bin")));
        if (std::string(ext) == "bld") {
            EXPECT_TRUE(testutil::Exists(atomic / "OUT.DSC")) << list;
        }
    }
}

// A disk that fills: the tool's message carries the system's reason and the
// files it created are gone. On a small tmpfs when this process may mount
// one, else on /dev/full.
TEST(Recovery, FullDiskIsReportedWithTheSystemsReason) {
    TempDir dir;
    std::string source = dir / "src.mrf";
    WriteRecording(source, 40, 128, 96);
    std::string mnt = dir / "mnt";
    mkdir(mnt.c_str(), 0755);
    bool mounted = mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=131072") == 0;
    std::string out = mnt + "/out.mrf";
    if (!mounted) {
        ASSERT_EQ(symlink("/dev/full", out.c_str()), 0);
    }
    Result r = Tool("convert " + source + " " + out + " --quiet");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    if (mounted) {
        EXPECT_FALSE(testutil::Exists(out));
        EXPECT_FALSE(testutil::Exists(out + ".extra.bin"));
        umount2(mnt.c_str(), MNT_DETACH);
    }
}

// A recording cut at any byte: the survey never claims a page the file does
// not hold whole, and after repair every page counted reads back as written.
// A multi-page TIFF keeps no count to repair: every page it holds whole
// reads back, and a page lost is always found.
TEST(Recovery, RepairAfterACutAnywhereKeepsEveryWholePage) {
    GFILE_FORMAT f;
    for (int row = 0; GetGFileFormat(row, &f) == 0; ++row) {
        if (!f.multiPage || !(f.writes & GFILE_WRITES_GREY8) || !f.hasClass) continue;
        const std::string ext = f.ext;
        SCOPED_TRACE(ext);
        TempDir dir;
        std::string original = dir / ("orig." + ext);
        WriteRecording(original, 4);
        int counted = 0, whole = 0;
        if (CheckGFilePages(original.c_str(), &counted, &whole) == GFILE_ERR_UNSUPPORTED) continue;  // keeps no count
        const auto bytes = testutil::ReadBytes(original);
        const size_t step = bytes.size() / 37 + 1;
        for (size_t cut = 0; cut <= bytes.size(); cut += step) {
            std::string path = dir / ("cut." + ext);
            testutil::WriteBytes(path, std::vector<unsigned char>(bytes.begin(), bytes.begin() + cut));
            if (f.type == GFILE_TYPE_BLD) testutil::Run("cp " + dir / "ORIG.DSC" + " " + dir / "CUT.DSC");
            int rc = CheckGFilePages(path.c_str(), &counted, &whole);
            if (rc != 0) {
                EXPECT_TRUE(rc == GFILE_ERR_FORMAT || rc == GFILE_ERR_READ) << cut << ": " << rc;
                continue;
            }
            EXPECT_LE(whole, 4) << cut;
            if (whole == 0) continue;
            int pages = 0;
            if (f.pageCount == GFILE_COUNT_DIRECTORIES) {
                EXPECT_TRUE(whole == 4 || counted > whole) << cut << ": a lost page is not found";
                EXPECT_EQ(RepairGFilePages(path.c_str(), &counted, &whole), whole == counted ? 0 : GFILE_ERR_UNSUPPORTED);
                pages = whole;
            } else {
                ASSERT_EQ(RepairGFilePages(path.c_str(), &counted, &whole), 0) << cut;
                ASSERT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0) << cut;
                EXPECT_EQ(pages, whole) << cut;
            }
            for (int p = 0; p < pages; ++p) {
                std::vector<unsigned char> pixels(kW * kH);
                EXPECT_EQ(ReadGFile(path.c_str(), p, kW, kH, pixels.data(), nullptr), 0) << cut << " page " << p;
                EXPECT_EQ(pixels, testutil::Pattern(kW * kH, p)) << cut << " page " << p;
            }
        }
    }
}

// A header, descriptor or index that counts 2^31 - 1 pages in a file of four:
// every page list is sized by the whole pages the file holds, so each command
// runs in a small address space; info names the disagreement.
TEST(Recovery, AbsurdCountsAreReadAsTheWholePages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const bool limited = false;  // the sanitizers reserve more address space than any limit allows
#else
    const bool limited = true;
#endif
    const std::string huge = "2147483647";
    // Every format that keeps a count, and DVCR's frame slot.
    std::vector<std::string> kinds;
    GFILE_FORMAT f;
    for (int i = 0; GetGFileFormat(i, &f) == 0; ++i)
        if (f.pageCount != GFILE_COUNT_NONE && f.pageCount != GFILE_COUNT_DIRECTORIES) kinds.push_back(f.ext);
    kinds.push_back("dvcr");
    for (const std::string& kind : kinds) {
        const char* ext = kind.c_str();
        SCOPED_TRACE(ext);
        TempDir dir;
        const std::string path = dir / (std::string("big.") + ext);
        if (ext == std::string("dvcr")) {
            std::vector<unsigned char> b(2048, ' ');
            auto slot = [&](size_t at, const std::string& text) {
                std::string t = text;
                t.resize(32, '*');
                memcpy(&b[at], t.data(), 32);
            };
            const std::string name = "Filename : big.dvcr\r\n";
            memcpy(b.data(), name.data(), name.size());
            slot(416, "Width : 24");
            slot(448, "Height : 16");
            slot(480, "Bits per sample : 8");
            slot(544, "Frames : " + huge);
            slot(640, "Height multiplier : 1");
            b.resize(2048 + 4 * kW * kH, 7);
            testutil::WriteBytes(path, b);
        } else {
            WriteRecording(path, 4);
        }
        if (ext == std::string("mrf") || ext == std::string("mcf")) {
            auto b = testutil::ReadBytes(path);
            PutLE32(&b, 16, 0x7fffffff);
            testutil::WriteBytes(path, b);
        } else if (ext == std::string("bld")) {
            std::string text = Text(dir / "BIG.DSC");
            text.replace(text.find("FRAMES:4"), 8, "FRAMES:" + huge);
            testutil::WriteBytes(dir / "BIG.DSC", std::vector<unsigned char>(text.begin(), text.end()));
        } else if (ext == std::string("t2c")) {
            std::string b = Text(path);
            const size_t at = b.find("<EndFrame>4<");
            ASSERT_NE(at, std::string::npos);
            b.replace(at + 10, 1, huge);
            std::vector<unsigned char> bytes(b.begin(), b.end());
            const size_t lengthAt = bytes.size() - 8;
            PutLE32(&bytes, lengthAt, static_cast<uint32_t>(testutil::ReadBytes(path).size() - 4 * (kW * kH + 1024) - 8 +
                                                           huge.size() - 1));
            testutil::WriteBytes(path, bytes);
        }
        int pages = 0;
        ASSERT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
        EXPECT_EQ(pages, 4);
        const std::string limit = limited ? "ulimit -v 1000000; " : "";
        for (const std::string& command :
             {"info " + path, "convert " + path + " " + dir / "out.mpt -y --allow-short", "meta " + path + " --all --json",
              "sheet " + path + " " + dir / "s.png -y"}) {
            TempDir t;
            Result r;
            r.status = testutil::Run("(" + limit + KADRIX_TOOL + " " + command + ") 2>" + t / "err" + " </dev/null",
                                     &r.out);
            auto e = testutil::ReadBytes(t / "err");
            r.err.assign(e.begin(), e.end());
            if (command.compare(0, 4, "meta") == 0 && ext == std::string("dvcr"))
                EXPECT_NE(r.err.find("no per-frame metadata"), std::string::npos) << r.err;  // it keeps none
            else
                EXPECT_EQ(r.status, 0) << command << ": " << r.err;
            if (command.compare(0, 4, "info") == 0 && ext != std::string("dvcr")) {
                EXPECT_NE(r.out.find(huge), std::string::npos) << r.out;
            }
        }
        int out = 0;
        EXPECT_EQ(ReadGFilePagesNumber((dir / "out.mpt").c_str(), &out), 0);
        EXPECT_EQ(out, 4);
    }
}

// --sync N: every file of a series is synced at its end, a recording every N
// pages and at its end, and the folder after each file is created and after
// --atomic's rename, so that new names survive a power loss as well.
TEST(Recovery, SyncReachesSeriesFilesAndFolders) {
    if (!testutil::HaveTool("strace")) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    WriteRecording(dir / "src.mrf", 5);
    struct Case {
        std::string args;
        int files;  // files made
    } cases[] = {{"out_%02d.png", 5}, {"out_%02d.tif", 5}, {"out_%02d.dpx", 5}, {"out_%02d.bmp", 5},
                 {"out.mrf --atomic", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string log = dir / "trace";
        std::string out;
        // LeakSanitizer cannot run under a tracer.
        const int rc = testutil::Run("cd " + dir.path() + " && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o " + log +
                                         " -e trace=fdatasync,fsync,rename,renameat,renameat2 " + KADRIX_TOOL +
                                         " convert src.mrf " + c.args + " -y --sync 2 --quiet 2>&1",
                                     &out);
        ASSERT_EQ(rc, 0) << out;
        const std::string trace = Text(log);
        auto count = [&](const std::string& call) {
            int n = 0;
            for (size_t at = trace.find(call + "("); at != std::string::npos; at = trace.find(call + "(", at + 1))
                if (at == 0 || trace[at - 1] == ' ' || trace[at - 1] == '\n') ++n;
            return n;
        };
        // The data of each file, and a folder sync for each new name.
        EXPECT_GE(count("fdatasync"), c.files) << trace;
        EXPECT_GE(count("fsync"), c.files == 2 ? 2 : c.files) << trace;
        if (c.args.find("--atomic") != std::string::npos) {
            // The folder is synced after the last rename.
            const size_t lastRename = trace.rfind("rename");
            ASSERT_NE(lastRename, std::string::npos) << trace;
            EXPECT_NE(trace.find("fsync(", lastRename), std::string::npos) << trace;
        }
    }
}

// A series writer stopped in the middle of its last file: the series reads as
// the whole files before it and says so; repair renames the last file aside
// (removes it with --force). A damaged file inside the series still fails.
TEST(Recovery, SeriesWithAPartialLastFile) {
    std::vector<std::string> singles;  // every single-image format written from 8-bit grey
    GFILE_FORMAT f;
    for (int i = 0; GetGFileFormat(i, &f) == 0; ++i)
        if (!f.multiPage && (f.writes & GFILE_WRITES_GREY8)) singles.push_back(f.ext);
    for (const std::string& single : singles) {
        const char* ext = single.c_str();
        SCOPED_TRACE(ext);
        TempDir dir;
        WriteRecording(dir / "src.mrf", 6);
        const std::string pattern = dir / (std::string("shot_%02d.") + ext);
        ASSERT_EQ(Tool("convert " + dir / "src.mrf" + " '" + pattern + "' --quiet").status, 0);
        auto name = [&](int k) {
            char n[64];
            snprintf(n, sizeof n, "shot_%02d.%s", k, ext);
            return dir / n;
        };
        auto cutShort = [&](const std::string& file) {
            ASSERT_EQ(truncate(file.c_str(), testutil::FileSize(file) / 4), 0);
        };
        cutShort(name(5));
        for (bool force : {false, true}) {
            Result r = Tool("info --json '" + pattern + "'");
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find("\"pages\":5"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("the last file " + name(5) + " is not whole"), std::string::npos) << r.out;
            r = Tool("convert '" + pattern + "' " + dir / "back.mrf -y");
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("reading the 5 whole files before it"), std::string::npos) << r.err;
            int pages = 0;
            EXPECT_EQ(ReadGFilePagesNumber((dir / "back.mrf").c_str(), &pages), 0);
            EXPECT_EQ(pages, 5);
            r = Tool("repair '" + pattern + "'" + (force ? " --force" : ""));
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(testutil::Exists(name(5)));
            EXPECT_EQ(testutil::Exists(name(5) + ".partial"), !force) << r.out;
            unlink((name(5) + ".partial").c_str());
            EXPECT_NE(r.out.find("5 whole files remain"), std::string::npos) << r.out;
            r = Tool("info '" + pattern + "'");
            EXPECT_EQ(r.out.find("incomplete"), std::string::npos) << r.out;
            EXPECT_NE(Tool("repair '" + pattern + "'").out.find("complete, 5 files; nothing changed"), std::string::npos);
            // Again with a fresh last file, removed this time.
            ASSERT_EQ(Tool("convert " + dir / "src.mrf" + " '" + pattern + "' -y --quiet").status, 0);
            cutShort(name(5));
        }
        cutShort(name(2));  // inside the series: an error, as before
        EXPECT_EQ(Tool("convert '" + pattern + "' " + dir / "back.mrf -y").status, 1);
    }
}

// A writer killed at any moment loses no page it reported written. For each
// multi-page format a child process writes a 200-page recording with a
// record per page, reporting every page write that succeeded through a pipe,
// and is killed (SIGKILL) at one of 52 moments: inside the first page,
// between and inside later pages, inside the last page and the close. Every
// page it reported then reads back exactly, with its record, and the file
// counts at least that many pages. A reader beside a live writer sees only
// whole pages.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "probe.h"
#include "recording.h"

using recording::Kind;
using recording::Shape;

namespace {

constexpr int kPages = 200;
// Forking a sanitized process costs a great deal of system time: the
// sanitizer builds kill at every fourth moment only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kMomentStep = 4;
#else
constexpr int kMomentStep = 1;
#endif
constexpr int kMoments = 52;
const Shape kShape{16, 8};

// The multi-page writers, MPEG among them (its pages are compared with a
// whole recording's, being lossy).
std::vector<Kind> CrashKinds() {
    std::vector<Kind> kinds;
    for (const Kind& k : recording::Kinds())
        if (k.multiPage && recording::HasClass(k.ext)) kinds.push_back(k);
    if (recording::HasClass("mpg")) kinds.push_back(Kind{"mpg", 8, 1, true, false, false});
    return kinds;
}

BORDER_DATA RecordOf(int page) {
    BORDER_DATA record;
    SetDefaultBorder(&record, 0);
    record.frameNumber = static_cast<uint16_t>(page);
    record.imageWidth = static_cast<uint16_t>(kShape.width);
    record.imageHeight = static_cast<uint16_t>(kShape.height);
    record.sensorType = 2;
    return record;
}

// Writes the recording, reporting page numbers written and -1 once closed.
[[noreturn]] void WriterChild(const std::string& path, const Kind& k, int reportFd) {
    CBaseFile* h = nullptr;
    if (OpenGFile(path.c_str(), &h) != 0) _exit(3);
    for (int p = 0; p < kPages; ++p) {
        if (recording::WritePage(h, k, kShape, p, kPages, 100 + p) != 0) _exit(4);
        if (write(reportFd, &p, sizeof p) != sizeof p) _exit(5);
    }
    CloseGFile(h);
    int closed = -1;
    if (write(reportFd, &closed, sizeof closed) != sizeof closed) _exit(5);
    _exit(0);
}

void SpinMicroseconds(long us) {
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do clock_gettime(CLOCK_MONOTONIC, &now);
    while ((now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000 < us);
}

struct Outcome {
    int reported = 0;  // pages reported written
    bool closed = false;
};

// Runs the writer and kills it `delayUs` after its report of page `after`
// (-1: right after it starts).
Outcome KillWriter(const std::string& path, const Kind& k, int after, long delayUs) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        WriterChild(path, k, fds[1]);
    }
    close(fds[1]);
    Outcome out;
    int value;
    bool killed = false;
    auto kill9 = [&] {
        SpinMicroseconds(delayUs);
        kill(child, SIGKILL);
        killed = true;
    };
    if (after < 0) kill9();
    while (read(fds[0], &value, sizeof value) == sizeof value) {
        if (value < 0)
            out.closed = true;
        else
            out.reported = value + 1;
        if (!killed && value == after) kill9();
    }
    if (!killed) kill(child, SIGKILL);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "writer failed with status " << status;
    return out;
}

// Pixels of page `page` as a reader gets them.
bool ReadPixels(const std::string& path, const Kind& k, int page, std::vector<unsigned char>* pixels,
                BORDER_DATA* record) {
    pixels->assign(recording::FrameBytes(k, kShape), 0);
    CBaseFile* h = nullptr;
    int rc = OpenGFileStream(path.c_str(), 0, &h);
    if (rc == 0)
        rc = ReadGFilePage(h, page, static_cast<int>(pixels->size() / kShape.height),
                           static_cast<int>(kShape.height), pixels->data(), reinterpret_cast<unsigned char*>(record));
    CloseGFile(h);
    return rc == 0;
}

// The pages of a recording written without interruption: what a lossy
// format's pages must read back as.
std::vector<std::vector<unsigned char>> Reference(const std::string& dir, const Kind& k) {
    std::vector<std::vector<unsigned char>> pages;
    std::string path = dir + "/reference." + k.ext;
    CBaseFile* h = nullptr;
    EXPECT_EQ(OpenGFile(path.c_str(), &h), 0);
    for (int p = 0; p < kPages; ++p) EXPECT_EQ(recording::WritePage(h, k, kShape, p, kPages, 100 + p), 0);
    CloseGFile(h);
    for (int p = 0; p < kPages; ++p) {
        std::vector<unsigned char> pixels;
        BORDER_DATA record;
        EXPECT_TRUE(ReadPixels(path, k, p, &pixels, &record)) << k.ext << " reference page " << p;
        pages.push_back(pixels);
    }
    return pages;
}

}  // namespace

TEST(Crash, KilledWriterKeepsEveryPageReportedWritten) {
    testutil::TempDir dir;
    for (const Kind& k : CrashKinds()) {
        std::vector<std::vector<unsigned char>> reference;
        if (!k.lossless) reference = Reference(dir.path(), k);
        int lost = 0, checked = 0;
        for (int m = 0; m < kMoments; m += kMomentStep) {
            // Spread over the recording, with the first page, the last page
            // and the close each met a few times; delays up to ~0.1 ms land
            // inside a page write as well as between two.
            int after = m < 4 ? -1 : m >= kMoments - 4 ? kPages - 3 + (m - (kMoments - 4)) % 3
                                                       : (m - 4) * (kPages - 1) / (kMoments - 8);
            long delay = (m * 37) % 120;
            std::string path = dir / ("rec" + std::to_string(m) + "." + k.ext);
            Outcome out = KillWriter(path, k, after, delay);
            SCOPED_TRACE(std::string(k.ext) + ": killed " + std::to_string(delay) + " us after page " +
                         std::to_string(after) + ", " + std::to_string(out.reported) + " pages reported" +
                         (out.closed ? ", closed" : ""));
            if (out.reported == 0) continue;
            probe::QuietStderr quiet;  // libtiff names the directory cut short
            int pages = 0;
            EXPECT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
            for (int p = 0; p < out.reported; ++p) {
                std::vector<unsigned char> pixels;
                BORDER_DATA record{};
                bool read = ReadPixels(path, k, p, &pixels, &record);
                bool same = read && (k.lossless ? pixels == recording::Frame(k, kShape, 100 + p)
                                                : pixels == reference[static_cast<size_t>(p)]);
                BORDER_DATA expected = RecordOf(p);
                BORDER_DATA stored{};
                if (!k.recordAfterPixels) ReadGFileExtraData(path.c_str(), p, reinterpret_cast<unsigned char*>(&stored));
                const BORDER_DATA& got = k.recordAfterPixels ? record : stored;
                same = same && memcmp(&got, &expected, sizeof got) == 0 && p < pages;
                ++checked;
                if (!same && ++lost <= 3) ADD_FAILURE() << "page " << p << " reported written does not read back";
            }
            unlink(path.c_str());
            unlink((path + ".extra.bin").c_str());
        }
        EXPECT_EQ(lost, 0) << k.ext << ": " << lost << " of " << checked << " pages reported written were lost";
        RecordProperty(std::string("checked_") + k.ext, checked);
    }
}

// A reader beside a writer in another process sees every page it counts
// whole, and the count never goes back.
TEST(Crash, ReaderBesideWriterSeesWholePages) {
    testutil::TempDir dir;
    for (const Kind& k : CrashKinds()) {
        if (!k.lossless) continue;  // the MPEG decoder reads a stream whose end is being rewritten
        std::string path = dir / (std::string("live.") + k.ext);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            WriterChild(path, k, fds[1]);
        }
        close(fds[1]);
        probe::QuietStderr quiet;
        int value, seen = 0, reads = 0;
        while (read(fds[0], &value, sizeof value) == sizeof value) {
            if (value < 0 || value % 20 != 0) continue;
            int pages = 0;
            if (ReadGFilePagesNumber(path.c_str(), &pages) != 0) continue;
            EXPECT_GE(pages, value + 1) << k.ext << ": page " << value << " reported written is not counted";
            for (int p = seen; p < pages && p < kPages; ++p) {
                std::vector<unsigned char> pixels;
                BORDER_DATA record;
                ++reads;
                EXPECT_TRUE(ReadPixels(path, k, p, &pixels, &record) &&
                            pixels == recording::Frame(k, kShape, 100 + p))
                    << k.ext << ": page " << p << " of " << pages << " counted while the writer is at " << value;
            }
            if (pages > seen) seen = pages;
        }
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << k.ext;
        EXPECT_GT(reads, 0) << k.ext;
    }
}

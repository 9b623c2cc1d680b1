// Distinct handles on distinct files from several threads at once: every
// format without process-wide state (all but MPEG and JPEG, whose codec
// settings are shared) writes, reads back and tags its own recording in each
// thread. Built also with ThreadSanitizer (make test-tsan), which must see no
// race.
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "recording.h"

namespace {

using recording::Kind;
constexpr int kThreads = 4, kRounds = 3, kPages = 3;

// One thread's work on one file; returns a description of the first fault.
std::string Exercise(const Kind& k, const std::string& path, unsigned seed) {
    recording::Shape shape;
    int pages = k.multiPage ? kPages : 1;
    CBaseFile* h = nullptr;
    if (OpenGFile(path.c_str(), &h) != 0) return "open for writing";
    for (int p = 0; p < pages; ++p) {
        int rc = recording::WritePage(h, k, shape, p, pages, seed * 31 + p);
        if (rc != 0) {
            CloseGFile(h);
            return "write page " + std::to_string(p) + ": " + std::to_string(rc);
        }
    }
    CloseGFile(h);

    _GFILE_INFO got{};
    if (ReadGFileHeader(path.c_str(), &got) != 0) return "header";
    if (got.width != shape.width || got.height != shape.height) return "header size";
    int count = 0;
    if (ReadGFilePagesNumber(path.c_str(), &count) != 0 || count != pages) return "page count";
    for (int p = 0; p < pages; ++p) {
        int rc;
        if (!recording::PageIs(path, k, shape, p, seed * 31 + p, &rc)) return "page " + std::to_string(p) + " read back " + std::to_string(rc);
    }
    // Tags: the trailer, or the container's own header words.
    int value = -1;
    if (WriteGFileTag(path.c_str(), 1, static_cast<int>(seed)) == 0 &&
        (ReadGFileTag(path.c_str(), 1, &value) != 0 || value != static_cast<int>(seed)))
        return "tag";
    unsigned char extra[1024];
    ReadGFileExtraData(path.c_str(), 0, extra);
    return "";
}

TEST(Threads, DistinctHandlesOnDistinctFiles) {
    // Relative, upper-case folder names: a BLD descriptor is named by
    // upper-casing the whole path.
    std::string top = "KADRIX-THREADS-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    std::vector<Kind> kinds;
    for (const Kind& k : recording::Kinds())
        if (recording::HasClass(k.ext)) kinds.push_back(k);
    if (kinds.empty()) GTEST_SKIP() << "no format class in this build";

    std::vector<std::string> faults(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string dir = top + "/T" + std::to_string(t);
            mkdir(dir.c_str(), 0755);
            ++ready;
            while (ready < kThreads) std::this_thread::yield();  // start together
            for (int round = 0; round < kRounds && faults[t].empty(); ++round) {
                for (const Kind& k : kinds) {
                    std::string path = dir + "/REC" + std::to_string(round) + "." + k.ext;
                    std::string fault = Exercise(k, path, static_cast<unsigned>(t * 100 + round));
                    if (!fault.empty()) {
                        faults[t] = std::string(k.ext) + ": " + fault;
                        break;
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
    std::string cmd = "rm -rf '" + top + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace

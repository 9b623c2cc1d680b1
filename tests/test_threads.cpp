// Distinct handles on distinct files from several threads at once: every
// format without process-wide state (all but MPEG and JPEG, whose codec
// settings are shared) writes, reads back and tags its own recording in each
// thread. Built also with ThreadSanitizer (make test-tsan), which must see no
// race.
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "testutil.h"

namespace {

struct Kind {
    const char* ext;
    unsigned bpp;
    unsigned colorFormat;
    int pages;
    bool recordAfterPixels;  // TP2 pages carry their camera record
};

const Kind kKinds[] = {
    {"tif", 8, 1, 1, false},  {"mpt", 24, 2, 3, false}, {"bmp", 24, 2, 1, false}, {"png", 8, 0, 1, false},
    {"tp2", 8, 1, 1, true},   {"t2c", 8, 1, 3, true},   {"fba", 8, 1, 1, false},  {"dpx", 24, 2, 1, false},
    {"mrf", 8, 1, 3, false},  {"mcf", 24, 2, 3, false}, {"bld", 8, 1, 3, false},
};

constexpr unsigned kWidth = 32, kHeight = 16;
constexpr int kThreads = 4, kRounds = 3;

bool HasClass(const std::string& ext) {
    CBaseFile* h = nullptr;
    int rc = OpenGFile(("probe." + ext).c_str(), &h);
    CloseGFile(h);
    return rc == 0;
}

// One thread's work on one file; returns a description of the first fault.
std::string Exercise(const Kind& k, const std::string& path, unsigned seed) {
    size_t frame = static_cast<size_t>(kWidth) * kHeight * (k.bpp / 8);
    _GFILE_INFO info = testutil::MakeInfo(kWidth, kHeight, k.bpp, k.colorFormat, 250.0f, 1);
    std::vector<std::vector<unsigned char>> pages;
    CBaseFile* h = nullptr;
    if (OpenGFile(path.c_str(), &h) != 0) return "open for writing";
    for (int p = 0; p < k.pages; ++p) {
        pages.push_back(testutil::Pattern(frame, seed * 31 + p));
        std::vector<unsigned char> pixels = pages.back();
        BORDER_DATA record;
        SetDefaultBorder(&record, 0);
        record.frameNumber = static_cast<uint16_t>(p);
        record.imageWidth = kWidth;
        record.imageHeight = kHeight;
        record.sensorType = 2;
        if (k.recordAfterPixels) {
            BORDER_DATA camera = record;
            ChangeBorderEndianess(&camera);
            pixels.insert(pixels.end(), reinterpret_cast<unsigned char*>(&camera),
                          reinterpret_cast<unsigned char*>(&camera) + sizeof camera);
        }
        int rc = WriteGFilePage(h, p, k.pages, &info, nullptr, reinterpret_cast<unsigned char*>(&record),
                                pixels.data());
        if (rc != 0) {
            CloseGFile(h);
            return "write page " + std::to_string(p) + ": " + std::to_string(rc);
        }
    }
    CloseGFile(h);

    _GFILE_INFO got{};
    if (ReadGFileHeader(path.c_str(), &got) != 0) return "header";
    if (got.width != kWidth || got.height != kHeight) return "header size";
    int count = 0;
    if (ReadGFilePagesNumber(path.c_str(), &count) != 0 || count != k.pages) return "page count";
    if (OpenGFileStream(path.c_str(), 0, &h) != 0) {
        CloseGFile(h);
        return "open stream";
    }
    std::vector<unsigned char> pixels(frame);
    for (int p = 0; p < k.pages; ++p) {
        int rc = ReadGFilePage(h, p, static_cast<int>(frame / kHeight), kHeight, pixels.data(), nullptr);
        if (rc != 0 || pixels != pages[p]) {
            CloseGFile(h);
            return "page " + std::to_string(p) + " read back " + std::to_string(rc);
        }
    }
    CloseGFile(h);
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
    for (const Kind& k : kKinds)
        if (HasClass(k.ext)) kinds.push_back(k);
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

// Several threads at once, built also with ThreadSanitizer (make test-tsan),
// which must see no race: distinct handles on distinct files (every format
// without process-wide coder state writes, reads back and tags its own
// recording in each thread), and handles of their own on one recording of
// every readable format, as the workers of a conversion read it.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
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

// MPG pages of one file and of different files from several threads at
// once, through path calls and through handles, while another thread writes
// and reads back a recording of its own: every page as one thread alone
// reads it.
TEST(Threads, MpegReadersOnSeveralThreads) {
    if (!recording::HasClass("mpg")) GTEST_SKIP() << "no MPG class in this build";
    testutil::TempDir dir;
    struct File {
        std::string path;
        unsigned width, height, bpp;
        int pages;
        std::vector<std::vector<unsigned char>> expected;
    };
    std::vector<File> files = {{dir / "grey.mpg", 64, 48, 8, 12, {}}, {dir / "colour.mpg", 48, 32, 24, 6, {}}};
    for (File& f : files) {
        CBaseFile* h = nullptr;
        ASSERT_EQ(OpenGFile(f.path.c_str(), &h), 0);
        _GFILE_INFO info = testutil::MakeInfo(f.width, f.height, f.bpp, f.bpp == 8 ? 1 : 2, 100.0f, 0);
        for (int p = 0; p < f.pages; ++p) {
            std::vector<unsigned char> px = testutil::Pattern(f.width * f.height * f.bpp / 8, 7 + p);
            ASSERT_EQ(WriteGFilePage(h, p, f.pages, &info, nullptr, nullptr, px.data()), 0);
        }
        CloseGFile(h);
    }
    // Pictures with references (B pictures in display order), where ffmpeg is at hand.
    if (testutil::HaveTool("ffmpeg")) {
        std::string ipb = dir / "ipb.mpg";
        if (testutil::Run("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 14 -c:v mpeg2video "
                          "-g 6 -bf 2 -q:v 4 -f mpeg2video '" + ipb + "' 2>&1") == 0)
            files.push_back({ipb, 64, 48, 24, 14, {}});
    }
    for (File& f : files) {
        const size_t bytes = f.width * f.height * (f.bpp == 8 ? 1 : 3);
        for (int p = 0; p < f.pages; ++p) {
            std::vector<unsigned char> px(bytes);
            ASSERT_EQ(ReadGFile(f.path.c_str(), p, 0, static_cast<int>(f.height), px.data(), nullptr), 0);
            f.expected.push_back(px);
        }
    }

    constexpr int kReaders = 6;
    std::vector<std::string> faults(kReaders + 1);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            std::vector<CBaseFile*> handles;
            for (const File& f : files) {
                CBaseFile* h = nullptr;
                OpenGFileStream(f.path.c_str(), 0, &h);
                handles.push_back(h);
            }
            ++ready;
            while (ready < kReaders + 1) std::this_thread::yield();
            for (int i = 0; i < 40 && faults[t].empty(); ++i) {
                const size_t which = rng() % files.size();
                const File& f = files[which];
                const int page = static_cast<int>(rng() % static_cast<unsigned>(f.pages));
                std::vector<unsigned char> px(f.expected[0].size());
                int rc = (i & 1) && handles[which]
                             ? ReadGFilePage(handles[which], page, 0, static_cast<int>(f.height), px.data(), nullptr)
                             : ReadGFile(f.path.c_str(), page, 0, static_cast<int>(f.height), px.data(), nullptr);
                if (rc != 0 || px != f.expected[page])
                    faults[t] = f.path + " page " + std::to_string(page) + " rc " + std::to_string(rc);
            }
            for (CBaseFile* h : handles) CloseGFile(h);
        });
    }
    threads.emplace_back([&] {
        std::string path = dir / "written.mpg";
        ++ready;
        while (ready < kReaders + 1) std::this_thread::yield();
        CBaseFile* h = nullptr;
        if (OpenGFile(path.c_str(), &h) != 0) {
            faults[kReaders] = "open for writing";
            return;
        }
        _GFILE_INFO info = testutil::MakeInfo(32, 16, 8, 1, 50.0f, 0);
        std::vector<unsigned char> px(32 * 16), back(32 * 16);
        for (int p = 0; p < 5 && faults[kReaders].empty(); ++p) {
            std::fill(px.begin(), px.end(), static_cast<unsigned char>(40 * p + 20));
            if (WriteGFilePage(h, p, 5, &info, nullptr, nullptr, px.data()) != 0) faults[kReaders] = "write";
            else if (ReadGFile(path.c_str(), p, 0, 16, back.data(), nullptr) != 0 ||
                     std::abs(back[0] - px[0]) > 2 || back != std::vector<unsigned char>(back.size(), back[0]))
                faults[kReaders] = "page " + std::to_string(p) + " read back";  // flat, within the coding loss
        }
        CloseGFile(h);
    });
    for (auto& th : threads) th.join();
    for (size_t t = 0; t < faults.size(); ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
}

struct Recorded {
    std::string path;
    int pages = 0;
    size_t rowBytes = 0;
    unsigned rows = 0;
    std::vector<std::vector<unsigned char>> frames;  // as one thread reads them
};

bool ReadPage(const Recorded& r, int page, std::vector<unsigned char>* pixels) {
    pixels->assign(r.rowBytes * r.rows, 0);
    CBaseFile* h = nullptr;
    int rc = OpenGFileStream(r.path.c_str(), 0, &h);
    if (rc == 0)
        rc = ReadGFilePage(h, page, static_cast<int>(r.rowBytes), static_cast<int>(r.rows), pixels->data(), nullptr);
    CloseGFile(h);
    return rc == 0;
}

// Writes a recording of `k` (a single-image kind holds one page).
std::string WriteRecording(const std::string& path, const Kind& k, int pages) {
    CBaseFile* h = nullptr;
    if (OpenGFile(path.c_str(), &h) != 0) return "open for writing";
    recording::Shape shape;
    for (int p = 0; p < pages; ++p) {
        if (recording::WritePage(h, k, shape, p, pages, 7u + static_cast<unsigned>(p)) != 0) {
            CloseGFile(h);
            return "write page " + std::to_string(p);
        }
    }
    CloseGFile(h);
    return "";
}

// Path calls on MCF recordings from several threads share the index of
// record starts one of them learnt; one thread writes a third recording anew
// meanwhile, so the cache keeps and drops entries while others find them.
TEST(Threads, McfPathCallsShareTheIndex) {
    testutil::TempDir dir;
    constexpr int kMcfPages = 300;  // beyond what a handle learns before sharing
    const std::vector<std::string> paths = {dir / "a.mcf", dir / "b.mcf"};
    const std::string churn = dir / "c.mcf";
    const _GFILE_INFO info = testutil::MakeInfo(8, 4, 8, 1);
    auto write = [&](const std::string& path, int pages, unsigned seed) {
        CBaseFile* h = nullptr;
        if (OpenGFile(path.c_str(), &h) != 0) return false;
        _GFILE_INFO i = info;
        bool ok = true;
        for (int p = 0; p < pages && ok; ++p) {
            auto px = testutil::Pattern(32, seed + static_cast<unsigned>(p));
            ok = WriteGFilePage(h, p, pages, &i, nullptr, nullptr, px.data()) == 0;
        }
        CloseGFile(h);
        return ok;
    };
    for (size_t f = 0; f < paths.size(); ++f) ASSERT_TRUE(write(paths[f], kMcfPages, static_cast<unsigned>(f) * 1000));

    constexpr int kReaders = 4;
    std::vector<std::string> faults(kReaders);
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; ++t)
        threads.emplace_back([&, t] {
            std::vector<unsigned char> px(32);
            for (int i = 0; i < 40 && faults[t].empty(); ++i) {
                const size_t f = static_cast<size_t>(i + t) % paths.size();
                const int page = (i * 7 + t * 131) % kMcfPages;
                if (ReadGFile(paths[f].c_str(), page, 8, 4, px.data(), nullptr) != 0 ||
                    px != testutil::Pattern(32, static_cast<unsigned>(f) * 1000 + static_cast<unsigned>(page)))
                    faults[t] = paths[f] + " page " + std::to_string(page);
            }
        });
    std::thread writer([&] {
        std::vector<unsigned char> px(32);
        for (unsigned round = 0; round < 3; ++round) {
            if (!write(churn, kMcfPages, 5000 + round)) continue;
            ReadGFile(churn.c_str(), kMcfPages - 1, 8, 4, px.data(), nullptr);
        }
    });
    for (std::thread& t : threads) t.join();
    writer.join();
    for (const std::string& fault : faults) EXPECT_EQ(fault, "");
}

TEST(Threads, OwnHandlesOnOneRecordingOfEveryFormat) {
    std::string top = "KADRIX-SHARED-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    std::vector<Kind> kinds = recording::Kinds();
    // The lossy kinds: read back as a single thread reads them.
    kinds.push_back({"jpg", 8, 1, false, false, false});
    kinds.push_back({"mpg", 8, 1, true, false, false});
    std::vector<Recorded> files;
    recording::Shape shape;
    for (const Kind& k : kinds) {
        if (!recording::HasClass(k.ext)) continue;
        Recorded r;
        r.path = top + "/REC." + k.ext;
        r.pages = k.multiPage ? 6 : 1;
        ASSERT_EQ(WriteRecording(r.path, k, r.pages), "") << k.ext;
        r.rowBytes = recording::FrameBytes(k, shape) / shape.height;
        r.rows = shape.height;
        files.push_back(r);
    }
    Recorded dvcr;
    dvcr.path = top + "/REC.dvcr";
    recording::WriteDvcr(dvcr.path, 32, 16, 6);
    dvcr.pages = 6;
    dvcr.rowBytes = 32;
    dvcr.rows = 16;
    files.push_back(dvcr);
    for (Recorded& r : files) {
        int count = 0;
        ASSERT_EQ(ReadGFilePagesNumber(r.path.c_str(), &count), 0) << r.path;
        ASSERT_EQ(count, r.pages) << r.path;
        r.frames.resize(static_cast<size_t>(r.pages));
        for (int p = 0; p < r.pages; ++p) ASSERT_TRUE(ReadPage(r, p, &r.frames[static_cast<size_t>(p)])) << r.path;
    }
    // A reference JPEG each thread writes again while the quality is set
    // from another thread (to the value it has).
    std::vector<unsigned char> jpegFrame = testutil::Pattern(32 * 16, 3);
    _GFILE_INFO jpegInfo = testutil::MakeInfo(32, 16, 8, 1, 0.0f, 0);
    const bool jpeg = recording::HasClass("jpg");
    auto writeJpeg = [&](const std::string& path) {
        CBaseFile* h = nullptr;
        int rc = OpenGFile(path.c_str(), &h);
        if (rc == 0) rc = WriteGFilePage(h, 0, 1, &jpegInfo, nullptr, nullptr, jpegFrame.data());
        CloseGFile(h);
        return rc == 0 ? testutil::ReadBytes(path) : std::vector<unsigned char>();
    };
    const std::vector<unsigned char> jpegBytes = jpeg ? writeJpeg(top + "/REF.jpg") : std::vector<unsigned char>();

    std::vector<std::string> faults(kThreads);
    std::atomic<int> ready{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    std::thread setter([&] {
        _CODEC_INFO codec;
        memset(&codec, 0, sizeof codec);
        codec.size = sizeof codec;
        while (!done) {
            if (GetGCompressionCodec(GFILE_TYPE_JPG, &codec) == 0) SetGCompressionCodec(GFILE_TYPE_JPG, &codec);
            std::this_thread::yield();
        }
    });
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready < kThreads) std::this_thread::yield();
            std::vector<unsigned char> pixels;
            for (int round = 0; round < kRounds && faults[t].empty(); ++round) {
                for (const Recorded& r : files) {
                    // Each thread takes the pages in an order of its own.
                    for (int k = 0; k < r.pages; ++k) {
                        int p = (k + t + round) % r.pages;
                        if (!ReadPage(r, p, &pixels) || pixels != r.frames[static_cast<size_t>(p)]) {
                            faults[t] = r.path + " page " + std::to_string(p);
                            return;
                        }
                    }
                }
                if (jpeg && writeJpeg(top + "/T" + std::to_string(t) + ".jpg") != jpegBytes)
                    faults[t] = "a JPEG written beside the others differs";
            }
        });
    }
    for (auto& th : threads) th.join();
    done = true;
    setter.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
    std::string cmd = "rm -rf '" + top + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// Pictures are coded on every thread at once and stored one at a time:
// files written from several threads at once hold the pictures a lone
// writer gives (their headers' VBV delays depend on the order the pages
// were stored in).
TEST(Threads, MpegWritersOnSeveralThreads) {
    if (!recording::HasClass("mpg")) GTEST_SKIP() << "no MPG class in this build";
    testutil::TempDir dir;
    constexpr int kWriters = 4, kWidth = 48, kHeight = 32;
    _GFILE_INFO info = testutil::MakeInfo(kWidth, kHeight, 24, 2, 25.0f, 0);
    auto pixels = [](int writer, int page) { return testutil::Pattern(kWidth * kHeight * 3, 100 * writer + page); };
    auto write = [&](const std::string& path, int writer) {
        return testutil::WritePages(
                   path, info, 0, kPages, kPages, [&](int p) { return pixels(writer, p); },
                   [](int) { return std::vector<unsigned char>(); }) == 0;
    };
    auto read = [&](const std::string& path) {
        std::vector<std::vector<unsigned char>> pages;
        for (int p = 0; p < kPages; ++p) {
            std::vector<unsigned char> px(kWidth * kHeight * 3);
            if (ReadGFile(path.c_str(), p, 0, kHeight, px.data(), nullptr) != 0) px.clear();
            pages.push_back(px);
        }
        return pages;
    };
    std::vector<std::vector<std::vector<unsigned char>>> expected;
    for (int w = 0; w < kWriters; ++w) {
        const std::string path = dir / ("alone" + std::to_string(w) + ".mpg");
        ASSERT_TRUE(write(path, w));
        expected.push_back(read(path));
    }
    std::vector<int> ok(kWriters, 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] { ok[w] = write(dir / ("together" + std::to_string(w) + ".mpg"), w); });
    for (auto& th : threads) th.join();
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_TRUE(ok[w]) << w;
        EXPECT_TRUE(read(dir / ("together" + std::to_string(w) + ".mpg")) == expected[w]) << "writer " << w;
    }
}

// Video files through FFmpeg's libraries: writers of their own files and
// readers with handles of their own on one MP4, while the settings change.
TEST(Threads, VideoReadersAndWritersAtOnce) {
    if (!IsGVideoAvailable()) GTEST_SKIP() << "no video libraries";
    SetGFileThreadConvention(GFILE_CONVENTION_STANDARD);
    testutil::TempDir dir;
    const int w = 64, h = 48, pages = 10;
    const std::string shared = dir / "shared.mp4";
    _GFILE_INFO info = testutil::MakeInfo(w, h, 24, 2, 50.0f, 0);
    auto write = [&](const std::string& path) {
        CBaseFile* handle = nullptr;
        if (OpenGFile(path.c_str(), &handle) != 0) return false;
        bool ok = true;
        for (int p = 0; p < pages && ok; ++p) {
            std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
            for (size_t k = 0; k < px.size(); ++k) px[k] = static_cast<unsigned char>((k / 3 + 4 * p) & 0xff);
            ok = WriteGFilePage(handle, p, pages, &info, nullptr, nullptr, px.data()) == 0;
        }
        return CloseGFile(handle) == 0 && ok;
    };
    ASSERT_TRUE(write(shared));
    std::vector<std::vector<unsigned char>> expected(pages, std::vector<unsigned char>(static_cast<size_t>(w) * h * 3));
    CBaseFile* first = nullptr;
    ASSERT_EQ(OpenGFileStream(shared.c_str(), 0, &first), 0);
    for (int p = 0; p < pages; ++p) ASSERT_EQ(ReadGFilePage(first, p, w * 3, h, expected[p].data(), nullptr), 0);
    CloseGFile(first);

    std::vector<std::string> faults(6);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            SetGFileThreadConvention(GFILE_CONVENTION_STANDARD);
            std::mt19937 rng(static_cast<unsigned>(t));
            CBaseFile* handle = nullptr;
            OpenGFileStream(shared.c_str(), 0, &handle);
            std::vector<unsigned char> px(expected[0].size());
            for (int i = 0; i < 15 && faults[t].empty(); ++i) {
                const int p = static_cast<int>(rng() % pages);
                if (ReadGFilePage(handle, p, w * 3, h, px.data(), nullptr) != 0 || px != expected[p])
                    faults[t] = "page " + std::to_string(p);
            }
            CloseGFile(handle);
        });
    for (int t = 4; t < 6; ++t)
        threads.emplace_back([&, t] {
            SetGFileThreadConvention(GFILE_CONVENTION_STANDARD);
            GFILE_VIDEO_SETTINGS v{};
            v.size = sizeof v;
            GetGVideoSettings(&v);
            SetGVideoSettings(&v);
            if (!write(dir / ("own" + std::to_string(t) + (t == 4 ? ".mkv" : ".avi")))) faults[t] = "write";
        });
    for (std::thread& th : threads) th.join();
    for (size_t t = 0; t < faults.size(); ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
    SetGFileThreadConvention(GFILE_CONVENTION_PROCESS);
}

}  // namespace

// Threads that each choose their own convention classify and set process-wide
// values at once without a race; none sees another's choice.
TEST(Threads, ThreadConventionsAndProcessSettingsAtOnce) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &wrong] {
            const int mine = t % 2 ? GFILE_CONVENTION_STANDARD : GFILE_CONVENTION_LEGACY;
            SetGFileThreadConvention(mine);
            for (int i = 0; i < 2000; ++i) {
                if (GetGFileType("clip.m2v") != (mine == GFILE_CONVENTION_STANDARD ? GFILE_TYPE_MPG : 0)) ++wrong;
                SetGFileConvention(i % 2);
                SetGMpegPlaybackRate(i % 3 ? 25.0f : 0.0f);
                SetGFileSyncInterval(i % 2);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
    SetGMpegPlaybackRate(0.0f);
    SetGFileSyncInterval(0);
}

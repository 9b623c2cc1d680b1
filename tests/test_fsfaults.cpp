// Faults of the file system under every writer: a full device, a disk that
// fills in the middle of a recording, a read-only file system, a file deleted
// or truncated between pages, a sidecar that cannot be created. A write that
// loses data says so; pages reported written stay readable.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "probe.h"
#include "recording.h"

using recording::Kind;
using recording::Shape;

namespace {

std::vector<Kind> Present() {
    std::vector<Kind> kinds;
    for (const Kind& k : recording::Kinds())
        if (recording::HasClass(k.ext)) kinds.push_back(k);
    return kinds;
}

// A small file system of its own (tmpfs), when this process may mount one;
// unmounted and removed afterwards.
class ScratchMount {
public:
    explicit ScratchMount(const std::string& parent, size_t bytes) {
        dir_ = parent + "/mnt";
        mkdir(dir_.c_str(), 0755);
        std::string options = "size=" + std::to_string(bytes);
        mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~ScratchMount() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
        rmdir(dir_.c_str());
    }
    bool ok() const { return mounted_; }
    bool RemountReadOnly() {
        return mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    std::string operator/(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
    bool mounted_ = false;
};

// Writes pages until one fails or `pages` are done; returns the number of
// pages reported written and the first failing result in *failure (and
// errno after it in *error).
int WriteUntilFailure(const std::string& path, const Kind& k, const Shape& s, int pages, int* failure,
                      int* error = nullptr) {
    CBaseFile* h = nullptr;
    *failure = OpenGFile(path.c_str(), &h);
    if (*failure != 0) return 0;
    int written = 0;
    for (int p = 0; p < pages; ++p) {
        errno = 0;
        int rc = recording::WritePage(h, k, s, p, pages, 100 + p);
        if (rc != 0) {
            *failure = rc;
            if (error) *error = errno;
            break;
        }
        ++written;
    }
    CloseGFile(h);
    return written;
}

TEST(FsFaults, FullDeviceIsReported) {
    testutil::TempDir dir;
    for (const Kind& k : Present()) {
        std::string path = dir / (std::string("full.") + k.ext);
        ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
        int failure = 0;
        int pages = k.multiPage ? 3 : 1;
        int written;
        {
            probe::QuietStderr quiet;
            written = WriteUntilFailure(path, k, Shape{}, pages, &failure);
        }
        EXPECT_LT(written, pages) << k.ext << ": every page reported written to a full device";
        EXPECT_NE(failure, 0) << k.ext;
        EXPECT_TRUE(probe::IsResultCode(failure)) << k.ext << ": " << failure;
        unlink(path.c_str());
    }
}

// The disk fills part of the way through a recording: the write that hits
// the limit fails, the pages before it read back as written.
TEST(FsFaults, DiskFillsDuringRecording) {
    testutil::TempDir dir;
    const Shape shape{64, 64};
    const int pages = 24;
    for (const Kind& k : Present()) {
        if (!k.multiPage) continue;
        // Room for about a third of the recording.
        size_t room = recording::FrameBytes(k, shape) * pages / 3;
        ScratchMount disk(dir.path(), room);
        if (!disk.ok()) GTEST_SKIP() << "cannot mount a small file system here (needs CAP_SYS_ADMIN)";
        std::string path = disk / (std::string("rec.") + k.ext);
        int failure = 0, error = 0;
        int written;
        {
            probe::QuietStderr quiet;
            written = WriteUntilFailure(path, k, shape, pages, &failure, &error);
        }
        EXPECT_LT(written, pages) << k.ext << ": all pages reported written to a disk without room for them";
        // The caller can say why: the system's reason survives the writer's clean-up.
        EXPECT_EQ(error, ENOSPC) << k.ext << ": errno " << error << " (" << strerror(error) << ")";
        EXPECT_NE(failure, 0) << k.ext;
        EXPECT_TRUE(probe::IsResultCode(failure)) << k.ext << ": " << failure;
        for (int p = 0; p < written; ++p) {
            int rc;
            EXPECT_TRUE(recording::PageIs(path, k, shape, p, 100 + p, &rc))
                << k.ext << ": page " << p << " of " << written << " reported written reads back " << rc;
        }
        int pagesCounted = 0;
        EXPECT_EQ(ReadGFilePagesNumber(path.c_str(), &pagesCounted), 0) << k.ext;
        if (k.multiPage) {
            EXPECT_GE(pagesCounted, written) << k.ext << ": pages reported written are not counted";
        }
    }
}

TEST(FsFaults, ReadOnlyFileSystem) {
    testutil::TempDir dir;
    ScratchMount disk(dir.path(), 4 << 20);
    if (!disk.ok()) GTEST_SKIP() << "cannot mount a file system to make read-only here (needs CAP_SYS_ADMIN)";
    std::vector<Kind> kinds = Present();
    for (const Kind& k : kinds) {
        int failure = 0;
        ASSERT_EQ(WriteUntilFailure(disk / (std::string("old.") + k.ext), k, Shape{}, 1, &failure), 1) << k.ext;
    }
    ASSERT_TRUE(disk.RemountReadOnly());
    for (const Kind& k : kinds) {
        // Over an existing file and as a new file in the read-only folder.
        for (const char* name : {"old.", "new."}) {
            std::string path = disk / (name + std::string(k.ext));
            int failure = 0, error = 0;
            EXPECT_EQ(WriteUntilFailure(path, k, Shape{}, 1, &failure, &error), 0) << path;
            EXPECT_NE(failure, 0) << path;
            EXPECT_EQ(error, EROFS) << path << ": " << strerror(error);
            EXPECT_TRUE(probe::IsResultCode(failure)) << path << ": " << failure;
            EXPECT_NE(WriteGFileTag(path.c_str(), 2, 5), 0) << path << ": a tag reported written";
        }
        EXPECT_TRUE(recording::PageIs(disk / (std::string("old.") + k.ext), k, Shape{}, 0, 100)) << k.ext;
    }
}

// Another program deletes or truncates the recording between two pages.
TEST(FsFaults, FileDeletedOrTruncatedBetweenPages) {
    const Shape shape;
    for (const Kind& k : Present()) {
        if (!k.multiPage) continue;
        for (bool truncate : {false, true}) {
            testutil::TempDir dir;
            std::string path = dir / (std::string("rec.") + k.ext);
            CBaseFile* h = nullptr;
            ASSERT_EQ(OpenGFile(path.c_str(), &h), 0);
            ASSERT_EQ(recording::WritePage(h, k, shape, 0, 4, 100), 0) << k.ext;
            ASSERT_EQ(recording::WritePage(h, k, shape, 1, 4, 101), 0) << k.ext;
            long long size = testutil::FileSize(path);
            long long cut = std::max(0LL, size - static_cast<long long>(recording::FrameBytes(k, shape)) / 2);
            if (truncate)
                ASSERT_EQ(::truncate(path.c_str(), cut), 0) << k.ext;
            else
                ASSERT_EQ(unlink(path.c_str()), 0);
            int rc2, rc3;
            {
                probe::QuietStderr quiet;
                rc2 = recording::WritePage(h, k, shape, 2, 4, 102);
                rc3 = recording::WritePage(h, k, shape, 3, 4, 103);
            }
            CloseGFile(h);
            EXPECT_TRUE(probe::IsResultCode(rc2) && probe::IsResultCode(rc3)) << k.ext << ": " << rc2 << " " << rc3;
            // The MRF writer checks that its file still exists before each page.
            std::string ext = k.ext;
            if (!truncate && (ext == "mrf" || ext == "mcf")) {
                EXPECT_EQ(rc2, GFILE_ERR_HANDLE) << ext;
            }
            if (truncate) {
                // What was not cut stays readable; the rest gives result codes.
                // (A writer that holds its pages back until the end has nothing on disk yet.)
                if (cut >= static_cast<long long>(recording::FrameBytes(k, shape)) * 3 / 2) {
                    EXPECT_TRUE(recording::PageIs(path, k, shape, 0, 100)) << k.ext << " page 0 after truncation";
                }
                probe::QuietStderr quiet;
                probe::Outcome out = probe::Run(path, std::string(".") + k.ext);
                EXPECT_FALSE(out.bad) << k.ext << ": " << out.Describe();
            }
        }
    }
}

// The sidecar of records cannot be created (a folder holds its name): the
// pages are written all the same.
TEST(FsFaults, SidecarCannotBeCreated) {
    const Shape shape;
    for (const Kind& k : Present()) {
        if (!k.multiPage && std::string(k.ext) != "fba") continue;
        testutil::TempDir dir;
        std::string path = dir / (std::string("rec.") + k.ext);
        ASSERT_EQ(mkdir((path + ".extra.bin").c_str(), 0755), 0);
        int pages = k.multiPage ? 3 : 1;
        int failure = 0;
        EXPECT_EQ(WriteUntilFailure(path, k, shape, pages, &failure), pages) << k.ext << ": " << failure;
        for (int p = 0; p < pages; ++p) EXPECT_TRUE(recording::PageIs(path, k, shape, p, 100 + p)) << k.ext << " page " << p;
        unsigned char extra[1024];
        EXPECT_TRUE(probe::IsResultCode(ReadGFileExtraData(path.c_str(), 0, extra)));
    }
}

}  // namespace

// A file replaced (another file renamed over the name, a recording written
// anew) or shortened (truncate, a copy cut) while a handle is open: the
// handle's offsets, page index and header no longer describe what the name
// holds. Each page read compares the name's identity and length with what the
// handle saw, as the MPEG index does for its own offsets; a file that grows
// (a recording still being written) reads on.
#include "core/watch.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <mutex>
#include <string>
#include <unordered_map>

#include "core/internal.h"

namespace {

struct Seen {
    dev_t dev;
    ino_t ino;
    off_t length;
};

int Gone(const CBaseFile* handle) {
    return kadrix::Refuse(GFILE_ERR_READ, std::string(handle->path) + " is gone since it was opened");
}

int Replaced(const CBaseFile* handle) {
    return kadrix::Refuse(GFILE_ERR_READ,
                          std::string(handle->path) + " was replaced since it was opened; open it again");
}

int Shorter(const CBaseFile* handle, long long now, long long was) {
    return kadrix::Refuse(GFILE_ERR_READ, std::string(handle->path) + " is shorter than when it was opened (" +
                                              std::to_string(now) + " bytes, was " + std::to_string(was) +
                                              "); open it again");
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool Before(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A quarter of the descriptors the process may open, at most 256.
int KeptLimit() {
    static const int limit = [] {
        struct rlimit r;
        if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 256;
        return r.rlim_cur / 4 < 256 ? static_cast<int>(r.rlim_cur / 4) : 256;
    }();
    return limit;
}
std::atomic<int> gKept{0};

std::mutex gSeenLock;
std::unordered_map<const CBaseFile*, Seen> gSeen;

}  // namespace

namespace kadrix {

void WatchFile(const CBaseFile* handle) {
    struct stat st;
    if (!handle || stat(handle->path, &st) != 0) return;
    std::lock_guard<std::mutex> hold(gSeenLock);
    gSeen[handle] = Seen{st.st_dev, st.st_ino, st.st_size};
}

int CheckWatchedFile(const CBaseFile* handle) {
    struct stat st;
    const bool named = stat(handle->path, &st) == 0;
    std::lock_guard<std::mutex> hold(gSeenLock);
    auto it = gSeen.find(handle);
    if (it == gSeen.end()) {
        if (named) gSeen[handle] = Seen{st.st_dev, st.st_ino, st.st_size};
        return 0;
    }
    Seen& seen = it->second;
    if (!named) return Gone(handle);
    if (st.st_dev != seen.dev || st.st_ino != seen.ino) return Replaced(handle);
    if (st.st_size < seen.length) return Shorter(handle, st.st_size, seen.length);
    seen.length = st.st_size;
    return 0;
}

void ForgetWatchedFile(const CBaseFile* handle) {
    std::lock_guard<std::mutex> hold(gSeenLock);
    gSeen.erase(handle);
}

bool WithinClockTick(const struct timespec& changed) {
    struct timespec now;
    return clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 || !Before(changed, now);
}

KeptFile::~KeptFile() { Close(); }

void KeptFile::Close() {
    if (fd >= 0) close(fd);
    if (counted) --gKept;
    fd = -1;
    counted = false;
}

int CheckKeptFile(const CBaseFile* handle, KeptFile* kept) {
    struct stat st;
    const bool open = kept->fd >= 0 && fstat(kept->fd, &st) == 0;
    if (open && !kept->racy && st.st_nlink >= kept->links && st.st_size == kept->length &&
        SameTime(st.st_mtim, kept->modified) && SameTime(st.st_ctim, kept->changed))
        return 0;
    // Opened now, or changed: the name is asked whether it still names this
    // file, which may have been renamed over or cut short meanwhile.
    if (int rc = CheckWatchedFile(handle)) return rc;
    if (!open) {
        kept->Close();
        kept->fd = ::open(handle->path, O_RDONLY | O_CLOEXEC);
        if (kept->fd < 0 || fstat(kept->fd, &st) != 0) {
            kept->Close();
            return GFILE_ERR_READ;
        }
        kept->counted = ++gKept <= KeptLimit();
        if (!kept->counted) --gKept;
    } else {
        // Nothing is noted of a file refused, so every later read is refused too.
        if (st.st_size < kept->length) return Shorter(handle, st.st_size, kept->length);
        struct stat named;
        if (stat(handle->path, &named) != 0) return Gone(handle);
        if (named.st_dev != st.st_dev || named.st_ino != st.st_ino) return Replaced(handle);
    }
    kept->dev = st.st_dev;
    kept->ino = st.st_ino;
    kept->links = st.st_nlink;
    kept->length = st.st_size;
    kept->modified = st.st_mtim;
    kept->changed = st.st_ctim;
    kept->racy = WithinClockTick(st.st_ctim);
    return 1;
}

}  // namespace kadrix

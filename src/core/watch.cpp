// A file replaced (another file renamed over the name, a recording written
// anew) or shortened (truncate, a copy cut) while a handle is open: the
// handle's offsets, page index and header no longer describe what the name
// holds. Each page read compares the name's identity and length with what the
// handle saw, as the MPEG index does for its own offsets; a file that grows
// (a recording still being written) reads on.
#include "core/watch.h"

#include <sys/stat.h>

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
    if (!named) return Refuse(GFILE_ERR_READ, std::string(handle->path) + " is gone since it was opened");
    if (st.st_dev != seen.dev || st.st_ino != seen.ino)
        return Refuse(GFILE_ERR_READ, std::string(handle->path) + " was replaced since it was opened; open it again");
    if (st.st_size < seen.length)
        return Refuse(GFILE_ERR_READ, std::string(handle->path) + " is shorter than when it was opened (" +
                                          std::to_string(st.st_size) + " bytes, was " +
                                          std::to_string(seen.length) + "); open it again");
    seen.length = st.st_size;
    return 0;
}

void ForgetWatchedFile(const CBaseFile* handle) {
    std::lock_guard<std::mutex> hold(gSeenLock);
    gSeen.erase(handle);
}

}  // namespace kadrix

// One writer per recording, and nothing of an old recording in a new one.
//
// The lock is flock(LOCK_EX) on the recording's own file, taken before the
// writer truncates it, so that a second writer is turned away before it has
// touched a byte; readers take no lock and are never held up. Companions of
// an earlier recording (a sidecar of records, a descriptor, part files) are
// renamed aside before page 0: a page the writer refuses puts them back, a
// recording begun drops them, and a new recording never finds an old
// record, descriptor or part under its name, even after a crash.
#include "core/ownership.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/internal.h"
#include "core/registry.h"

namespace {

struct Hold {
    int fd = -1;
    bool created = false;  // the lock made the file: an empty one is not left behind
};

std::mutex gHoldsLock;
std::unordered_map<const CBaseFile*, Hold> gHolds;

std::string Folder(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Base(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Part files of a split recording: the name of part 0 with any number of two
// or more digits in place of its "00".
void AddParts(const std::string& path, const kadrix::FormatDescriptor& format, std::vector<std::string>* out) {
    const std::string first = Base(format.partName(path, 0));
    const size_t at = first.rfind("00");
    if (at == std::string::npos) return;
    const std::string stem = first.substr(0, at), tail = first.substr(at + 2);
    const std::string folder = Folder(path);
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    const std::string prefix = path.find('/') == std::string::npos ? "" : folder + "/";
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strncmp(name, stem.c_str(), stem.size()) != 0) continue;
        const char* digits = name + stem.size();
        size_t n = 0;
        while (isdigit(static_cast<unsigned char>(digits[n]))) ++n;
        if (n >= 2 && tail == digits + n) out->push_back(prefix + name);
    }
    closedir(dir);
}

struct Identity {
    bool present = false;
    struct stat st {};
};

Identity IdentityOf(const char* path) {
    Identity id;
    id.present = stat(path, &id.st) == 0;
    return id;
}

bool SameState(const Identity& a, const Identity& b) {
    if (a.present != b.present) return false;
    if (!a.present) return true;
    return a.st.st_ino == b.st.st_ino && a.st.st_dev == b.st.st_dev && a.st.st_size == b.st.st_size &&
           a.st.st_mtim.tv_sec == b.st.st_mtim.tv_sec && a.st.st_mtim.tv_nsec == b.st.st_mtim.tv_nsec &&
           a.st.st_ctim.tv_sec == b.st.st_ctim.tv_sec && a.st.st_ctim.tv_nsec == b.st.st_ctim.tv_nsec;
}

// Companions renamed to hidden names beside them until page 0 tells whether
// the new recording has begun.
class CompanionsAside {
public:
    CompanionsAside(const char* path, int type) {
        static std::atomic<unsigned> serial{0};
        for (const std::string& name : kadrix::Companions(path, type)) {
            const std::string folder = Folder(name);
            std::string hidden = (name.find('/') == std::string::npos ? "" : folder + "/") + "." + Base(name) +
                                 ".kadrix-replaced-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
            if (rename(name.c_str(), hidden.c_str()) == 0) moved_.push_back({name, hidden});
        }
    }
    // The new recording has begun: what belonged to the old one goes.
    void Drop() {
        for (const Moved& m : moved_) unlink(m.hidden.c_str());
        moved_.clear();
    }
    // The writer refused page 0 before creating anything: all as it was.
    void PutBack() {
        for (const Moved& m : moved_) rename(m.hidden.c_str(), m.name.c_str());
        moved_.clear();
    }

private:
    struct Moved {
        std::string name, hidden;
    };
    std::vector<Moved> moved_;
};

bool SyncOn() { return GetGFileSyncInterval() > 0; }

// 0 with the lock held, or a refusal naming the path.
int TakeLock(const CBaseFile* handle, bool mayCreate) {
    {
        std::lock_guard<std::mutex> hold(gHoldsLock);
        if (gHolds.count(handle)) return 0;  // a new sequence on the same object
    }
    const char* path = handle->path;
    Hold h;
    for (int attempt = 0; attempt < 3; ++attempt) {
        h.fd = open(path, O_RDONLY | O_CLOEXEC);
        if (h.fd < 0 && errno == ENOENT && mayCreate) {
            h.fd = open(path, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            h.created = h.fd >= 0;
            if (h.fd < 0 && errno == EEXIST) continue;
        }
        // A path that cannot be opened is left to the writer, which says why.
        if (h.fd < 0) return 0;
        if (flock(h.fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            close(h.fd);
            if (error == EWOULDBLOCK)
                return kadrix::Refuse(GFILE_ERR_WRITE, "another writer has this recording open; nothing was written");
            return 0;  // a file system without locks: written as before
        }
        // Still the file under this name (not one renamed over it meanwhile)?
        struct stat held, named;
        if (fstat(h.fd, &held) == 0 && stat(path, &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            std::lock_guard<std::mutex> hold(gHoldsLock);
            gHolds[handle] = h;
            return 0;
        }
        close(h.fd);
        h = Hold();
    }
    return 0;
}

// Closes the lock; a file the lock made that no page ever filled goes too.
void Release(const CBaseFile* handle) {
    Hold h;
    {
        std::lock_guard<std::mutex> hold(gHoldsLock);
        auto it = gHolds.find(handle);
        if (it == gHolds.end()) return;
        h = it->second;
        gHolds.erase(it);
    }
    struct stat st;
    if (h.created && fstat(h.fd, &st) == 0 && st.st_size == 0) unlink(handle->path);
    close(h.fd);
}

bool SyncFile(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    bool synced = fdatasync(fd) == 0;
    close(fd);
    return synced;
}

}  // namespace

namespace kadrix {

std::vector<std::string> Companions(const char* path, int type) {
    std::vector<std::string> out;
    if (!path || !*path) return out;
    const std::string sidecar = SidecarPath(path);
    if (Exists(sidecar)) out.push_back(sidecar);
    const FormatDescriptor* format = FindFormat(type);
    if (!format) return out;
    if (format->pageCount == GFILE_COUNT_DESCRIPTOR) {
        char dsc[1024];
        if (strlen(path) < sizeof dsc - 8 && ConvertNameToDSC(path, dsc) && strcmp(dsc, path) != 0 && Exists(dsc))
            out.push_back(dsc);
    }
    if (format->partName) AddParts(path, *format, &out);
    return out;
}

bool CommitFolderOf(const char* path) {
    if (!SyncOn()) return true;
    int fd = open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

namespace {

// A page whose colour form the format keeps nothing of, a mosaic or an
// alpha plane, would be stored as grey samples or without its alpha (or a
// mosaic read back in another colour order) and reported written: refused
// before anything is written, with -4 as the writers' own refusals of page
// forms. Depths within a form are the writers' own affair (stored files of
// the camera rely on them).
int RefuseUnkeptForm(const CBaseFile& handle, const _GFILE_INFO& info) {
    const FormatDescriptor* format = FindFormat(handle.type);
    const bool alpha = info.colorFormat == 3 || info.colorFormat == 4;
    if ((!info.bayer && !alpha) || !format || WritesOf(*format) == 0) return 0;
    const FormKeeps keeps = KeepsOf(*format);
    const char* ext = ExtensionOf(*format);
    const std::string name = *ext == '.' ? ext + 1 : *ext ? ext : "this format";
    if (alpha && !info.bayer && (info.colorFormat == 3 ? keeps.greyAlpha : keeps.rgbAlpha) == 0)
        return Refuse(GFILE_ERR_WRITE, name + " keeps no " + (info.colorFormat == 3 ? "grey+alpha" : "RGBA") +
                                                 " pages: the alpha plane would be lost (write the " +
                                                 (info.colorFormat == 3 ? "grey" : "colour") + " plane alone)");
    if (!info.bayer) return 0;
    if (keeps.mosaic == 0)
        return Refuse(GFILE_ERR_WRITE, name + " keeps no colour mosaic: the samples would read back as grey "
                                                    "(write them as grey, bayer 0, or demosaic them)");
    if (info.bayerPattern >= 32 || !(keeps.mosaicPhases & (1u << info.bayerPattern)))
        return Refuse(GFILE_ERR_WRITE, name + " does not keep mosaic phase " + std::to_string(info.bayerPattern));
    return 0;
}

}  // namespace

int WriteOwnedPage(CBaseFile* handle, int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* palette,
                   unsigned char* extra, unsigned char* pixels) {
    const bool first = page <= 0;
    if (info) {
        if (int refused = RefuseUnkeptForm(*handle, *info)) return refused;
    }
    int rc = TakeLock(handle, first);
    if (rc != 0) return rc;
    if (!first) {
        rc = handle->WritePage(page, pageCount, info, palette, extra, pixels);
        if (rc == 0 && page >= static_cast<long long>(pageCount) - 1) Release(handle);
        return rc;
    }
    const Identity before = IdentityOf(handle->path);
    CompanionsAside aside(handle->path, handle->type);
    rc = handle->WritePage(page, pageCount, info, palette, extra, pixels);
    const int error = errno;
    // Only the new writer can have made a first part: the old ones are aside.
    const FormatDescriptor* format = FindFormat(handle->type);
    const bool begun = rc == 0 || !SameState(before, IdentityOf(handle->path)) ||
                       (format && format->partName && Exists(format->partName(handle->path, 0)));
    if (begun) {
        aside.Drop();
    } else {
        aside.PutBack();
        Release(handle);  // an empty file the lock made goes with it
    }
    if (rc == 0) {
        const bool last = page >= static_cast<long long>(pageCount) - 1;
        // A single-image file is a whole recording: its end is now.
        if (last && format && !format->multiPage && SyncOn() && !SyncFile(handle->path)) rc = GFILE_ERR_WRITE;
        if (rc == 0 && !CommitFolderOf(handle->path)) rc = GFILE_ERR_WRITE;
        if (last) Release(handle);
        return rc;
    }
    errno = error;
    return rc;
}

void ReleaseRecording(CBaseFile* handle) { Release(handle); }

}  // namespace kadrix

extern "C" KADRIX_API int GetGFileCompanion(const char* path, int index, char* name, int size) {
    if (!path || !name || size <= 0 || index < 0) return GFILE_ERR_HANDLE;
    const std::vector<std::string> all = kadrix::Companions(path, GetGFileType(path));
    if (static_cast<size_t>(index) >= all.size()) return GFILE_ERR_FORMAT;
    const std::string& one = all[static_cast<size_t>(index)];
    if (one.size() >= static_cast<size_t>(size)) return GFILE_ERR_HANDLE;
    memcpy(name, one.c_str(), one.size() + 1);
    return 0;
}

// Power-loss durability on request, and the page survey and repair entry
// points, which hand each kind of recording to its format's own code.
#include "core/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/internal.h"
#include "core/registry.h"

namespace {
std::atomic<int> gSyncInterval{0};
}

namespace kadrix {

bool CommitDescriptor(int fd, long long pagesDone, bool last) {
    int every = gSyncInterval.load(std::memory_order_relaxed);
    if (every <= 0 || !(last || pagesDone % every == 0)) return true;
    return fdatasync(fd) == 0;
}

bool CommitPath(const char* path, long long pagesDone, bool last) {
    int every = gSyncInterval.load(std::memory_order_relaxed);
    if (every <= 0 || !(last || pagesDone % every == 0)) return true;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;  // nothing to keep
    bool synced = fdatasync(fd) == 0;
    close(fd);
    return synced;
}

bool CommitPage(FILE* stream, long long pagesDone, bool last) {
    return fflush(stream) == 0 && CommitDescriptor(fileno(stream), pagesDone, last);
}

}  // namespace kadrix

extern "C" KADRIX_API int SetGFileSyncInterval(int pages) {
    if (pages < 0) return GFILE_ERR_HANDLE;
    gSyncInterval.store(pages, std::memory_order_relaxed);
    return 0;
}

extern "C" KADRIX_API int GetGFileSyncInterval(void) { return gSyncInterval.load(std::memory_order_relaxed); }

namespace {

// The format's own survey of the file, or -2 for a type that keeps no count.
int Survey(const char* path, const kadrix::FormatDescriptor* format, kadrix::PageSurvey* survey) {
    if (!format || !format->survey) return GFILE_ERR_UNSUPPORTED;
    return format->survey(path, survey);
}

}  // namespace

extern "C" KADRIX_API int CheckGFilePages(const char* path, int* counted, int* whole) {
    return CheckGFilePagesAs(path, path ? GetGFileType(path) : 0, counted, whole);
}

extern "C" KADRIX_API int CheckGFilePagesAs(const char* path, int type, int* counted, int* whole) {
    if (!path || !counted || !whole) return GFILE_ERR_HANDLE;
    kadrix::PageSurvey s;
    int rc = Survey(path, kadrix::FindFormat(type), &s);
    if (rc != 0) return rc;
    *counted = s.counted;
    *whole = s.whole;
    return 0;
}

extern "C" KADRIX_API int RepairGFilePages(const char* path, int* counted, int* whole) {
    if (!path || !counted || !whole) return GFILE_ERR_HANDLE;
    const kadrix::FormatDescriptor* format = kadrix::FindFormat(GetGFileType(path));
    kadrix::PageSurvey s;
    int rc = Survey(path, format, &s);
    if (rc != 0) return rc;
    *counted = s.counted;
    *whole = s.whole;
    if (s.counted == s.whole) return 0;
    if (!format->repair) return kadrix::Refuse(GFILE_ERR_UNSUPPORTED, "the file keeps no page count to repair");
    return format->repair(path, s);
}

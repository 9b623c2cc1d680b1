// Power-loss durability on request, and the page survey and repair entry
// points, which hand each kind of recording to its format's own code.
#include "core/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/internal.h"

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

int Survey(const char* path, int type, kadrix::PageSurvey* survey) {
    switch (type) {
        case GFILE_TYPE_MRF: return kadrix::SurveyMrc(path, false, survey);
        case GFILE_TYPE_MCF: return kadrix::SurveyMrc(path, true, survey);
        case GFILE_TYPE_BLD: return kadrix::SurveyBld(path, survey);
        case GFILE_TYPE_T2C: return kadrix::SurveyT2c(path, survey);
        default: return GFILE_ERR_UNSUPPORTED;
    }
}

}  // namespace

extern "C" KADRIX_API int CheckGFilePages(const char* path, int* counted, int* whole) {
    if (!path || !counted || !whole) return GFILE_ERR_HANDLE;
    kadrix::PageSurvey s;
    int rc = Survey(path, GetGFileType(path), &s);
    if (rc != 0) return rc;
    *counted = s.counted;
    *whole = s.whole;
    return 0;
}

extern "C" KADRIX_API int RepairGFilePages(const char* path, int* counted, int* whole) {
    if (!path || !counted || !whole) return GFILE_ERR_HANDLE;
    const int type = GetGFileType(path);
    kadrix::PageSurvey s;
    int rc = Survey(path, type, &s);
    if (rc != 0) return rc;
    *counted = s.counted;
    *whole = s.whole;
    if (s.counted == s.whole) return 0;
    switch (type) {
        case GFILE_TYPE_MRF:
        case GFILE_TYPE_MCF: return kadrix::RepairMrc(path, s.whole);
        case GFILE_TYPE_BLD: return kadrix::RepairBld(path, s.whole);
        default: return kadrix::RepairT2c(path, s);
    }
}

// The convention switch: a process-wide default and, above it, a setting of
// the calling thread (so that a package loaded into a host program can choose
// its own rules for its own calls without changing the host's).
#include <atomic>

#include "core/convention.h"

namespace {
std::atomic<int> gConvention{GFILE_CONVENTION_LEGACY};
thread_local int tConvention = GFILE_CONVENTION_PROCESS;

bool Known(int convention) {
    return convention == GFILE_CONVENTION_LEGACY || convention == GFILE_CONVENTION_STANDARD;
}
}  // namespace

namespace kadrix {
bool StandardConvention() {
    const int own = tConvention;
    const int convention = own != GFILE_CONVENTION_PROCESS ? own : gConvention.load(std::memory_order_relaxed);
    return convention == GFILE_CONVENTION_STANDARD;
}
}  // namespace kadrix

extern "C" KADRIX_API int SetGFileConvention(int convention) {
    if (!Known(convention)) return GFILE_ERR_HANDLE;
    gConvention.store(convention, std::memory_order_relaxed);
    return 0;
}

extern "C" KADRIX_API int GetGFileConvention(void) { return gConvention.load(std::memory_order_relaxed); }

extern "C" KADRIX_API int SetGFileThreadConvention(int convention) {
    if (!Known(convention) && convention != GFILE_CONVENTION_PROCESS) return GFILE_ERR_HANDLE;
    tConvention = convention;
    return 0;
}

extern "C" KADRIX_API int GetGFileThreadConvention(void) { return tConvention; }

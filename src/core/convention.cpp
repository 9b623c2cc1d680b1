// The process-wide convention switch.
#include <atomic>

#include "core/convention.h"

namespace {
std::atomic<int> gConvention{GFILE_CONVENTION_LEGACY};
}

namespace kadrix {
bool StandardConvention() { return gConvention.load(std::memory_order_relaxed) == GFILE_CONVENTION_STANDARD; }
}  // namespace kadrix

extern "C" KADRIX_API int SetGFileConvention(int convention) {
    if (convention != GFILE_CONVENTION_LEGACY && convention != GFILE_CONVENTION_STANDARD) return GFILE_ERR_HANDLE;
    gConvention.store(convention, std::memory_order_relaxed);
    return 0;
}

extern "C" KADRIX_API int GetGFileConvention(void) { return gConvention.load(std::memory_order_relaxed); }

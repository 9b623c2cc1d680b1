// The words of the last refusal on each thread, so that a program can tell
// its user more than "not supported".
#include <algorithm>
#include <cstring>
#include <string>

#include "core/internal.h"

namespace {
thread_local std::string gRefusal;
}

namespace kadrix {

int Refuse(int code, const std::string& why) {
    gRefusal = why;
    return code;
}

int Refuse(const char* what) { return Refuse(GFILE_ERR_UNSUPPORTED, std::string(what) + " is not supported"); }

void ClearRefusal() { gRefusal.clear(); }

}  // namespace kadrix

extern "C" KADRIX_API int GetGFileRefusal(char* text, int size) {
    if (!text || size <= 0) return GFILE_ERR_HANDLE;
    const size_t n = std::min(gRefusal.size(), static_cast<size_t>(size) - 1);
    memcpy(text, gRefusal.data(), n);
    text[n] = '\0';
    return gRefusal.empty() ? GFILE_ERR_FORMAT : 0;
}

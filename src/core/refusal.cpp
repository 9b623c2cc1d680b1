// What the last refused operation of this thread did not support, in words,
// so that a program can tell its user more than "not supported".
#include <cstring>

#include "core/internal.h"

namespace {
thread_local char gRefusal[160];
}

namespace kadrix {

int Refuse(const char* what) {
    strncpy(gRefusal, what, sizeof gRefusal - 1);
    gRefusal[sizeof gRefusal - 1] = '\0';
    return GFILE_ERR_UNSUPPORTED;
}

void ClearRefusal() { gRefusal[0] = '\0'; }

}  // namespace kadrix

extern "C" KADRIX_API int GetGFileRefusal(char* text, int size) {
    if (!text || size <= 0) return GFILE_ERR_HANDLE;
    if (!gRefusal[0]) {
        text[0] = '\0';
        return GFILE_ERR_FORMAT;
    }
    strncpy(text, gRefusal, static_cast<size_t>(size) - 1);
    text[size - 1] = '\0';
    return 0;
}

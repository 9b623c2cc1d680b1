// The words of the last refusal on each thread, for callers that tell users
// what a file holds that cannot be delivered.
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
}  // namespace kadrix

extern "C" KADRIX_API int GetGFileLastRefusal(char* text, int size) {
    if (gRefusal.empty()) return GFILE_ERR_FORMAT;
    if (text && size > 0) {
        size_t n = gRefusal.size() < static_cast<size_t>(size) - 1 ? gRefusal.size() : static_cast<size_t>(size) - 1;
        memcpy(text, gRefusal.data(), n);
        text[n] = '\0';
    }
    return 0;
}

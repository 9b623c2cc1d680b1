// The words of the last refusal on each thread, so that a program can tell
// its user more than "not supported".
#include <algorithm>
#include <cstring>
#include <string>

#include "core/internal.h"

namespace {
thread_local std::string gRefusal;
// "libtiff: ...": the first error since the last clear, or else the first
// warning (a later one is often a consequence of the first).
thread_local std::string gLibraryMessage;
thread_local bool gLibraryMessageIsError = false;
}

namespace kadrix {

int Refuse(int code, const std::string& why) {
    gRefusal = why;
    return code;
}

int Refuse(const char* what) { return Refuse(GFILE_ERR_UNSUPPORTED, std::string(what) + " is not supported"); }

void ClearRefusal() {
    gRefusal.clear();
    gLibraryMessage.clear();
    gLibraryMessageIsError = false;
}

void NoteLibraryMessage(const char* library, const char* message, bool error) {
    if (gLibraryMessageIsError || (!error && !gLibraryMessage.empty())) return;
    gLibraryMessageIsError = error;
    gLibraryMessage = std::string(library) + ": " + message;
    // One line: libraries end some messages with a newline or a full stop.
    while (!gLibraryMessage.empty() && (gLibraryMessage.back() == '\n' || gLibraryMessage.back() == '.'))
        gLibraryMessage.pop_back();
}

int RefuseSaying(int code, const std::string& why) {
    std::string words = gLibraryMessage.empty() ? why : why + " (" + gLibraryMessage + ")";
    gLibraryMessage.clear();
    gLibraryMessageIsError = false;
    return Refuse(code, words);
}

}  // namespace kadrix

extern "C" KADRIX_API int GetGFileRefusal(char* text, int size) {
    if (!text || size <= 0) return GFILE_ERR_HANDLE;
    const size_t n = std::min(gRefusal.size(), static_cast<size_t>(size) - 1);
    memcpy(text, gRefusal.data(), n);
    text[n] = '\0';
    return gRefusal.empty() ? GFILE_ERR_FORMAT : 0;
}

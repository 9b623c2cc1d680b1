// Portability functions over the C library and POSIX.
#include <sys/statfs.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Kadrix.h"

namespace {
// Only ASCII letters fold, whatever the locale; bytes from 0x80 up pass through unchanged.
inline unsigned char FoldLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
}  // namespace

// Converts in place and returns the same pointer. The loop tests p before reading it, so a null s
// comes back as null.
KADRIX_API char* strlwr(char* s) {
    for (char* p = s; p && *p; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + ('a' - 'A'));
    return s;
}

KADRIX_API char* strupr(char* s) {
    for (char* p = s; p && *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - ('a' - 'A'));
    return s;
}

// Compares as unsigned bytes after folding, so bytes from 0x80 up sort after ASCII. "abc" against
// "ABD" gives 'c' - 'd' = -1. Neither pointer may be null.
KADRIX_API int strcmpi(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    for (;; ++x, ++y) {
        int d = FoldLower(*x) - FoldLower(*y);
        // Testing *x alone is enough: with d at 0, a NUL in x means y ends here too, since
        // FoldLower yields 0 only for 0.
        if (d != 0 || *x == 0) return d;
    }
}

KADRIX_API int strcpy_s(char* dst, unsigned long size, const char* src) {
    if (!dst || size == 0) return EINVAL;
    if (!src) {
        dst[0] = '\0';
        return EINVAL;
    }
    // The scan stops at size, so a long or unterminated src is not read further. With size 4,
    // "abc" gives n = 3 and fits, while "abcd" gives 4 and is refused.
    size_t n = strnlen(src, size);
    if (n >= size) {  // does not fit with its NUL
        dst[0] = '\0';
        return ERANGE;
    }
    memcpy(dst, src, n + 1);
    return 0;
}

// size is the whole capacity of dst, not the room left. Failures past the first check empty dst,
// so its earlier text is lost as well.
KADRIX_API int strcat_s(char* dst, unsigned long size, const char* src) {
    if (!dst || size == 0) return EINVAL;
    size_t used = strnlen(dst, size);
    if (used >= size || !src) {  // dst unterminated within size, or nothing to append
        dst[0] = '\0';
        return EINVAL;
    }
    // used is below size here, so the subtraction cannot wrap. With size 8 and used 5, "ab" fits
    // but "abc" reaches 8 and leaves no room for the NUL.
    size_t n = strnlen(src, size - used);
    if (used + n >= size) {
        dst[0] = '\0';
        return ERANGE;
    }
    memcpy(dst + used, src, n + 1);
    return 0;
}

// The sign test matters: a negative n cast to size_t would become a huge length.
KADRIX_API void ZeroMemory(void* p, int n) {
    if (p && n > 0) memset(p, 0, static_cast<size_t>(n));
}

KADRIX_API int fopen_s(FILE** stream, const char* path, const char* mode) {
    *stream = fopen(path, mode);
    return 0;
}

KADRIX_API void OS_GetLocalTime(_OS_SYSTEMTIME* t) {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);  // no result storage shared between threads
    // struct tm counts years from 1900 and months from 0; weekdays already start at 0 for Sunday.
    t->wYear = static_cast<uint16_t>(local.tm_year + 1900);
    t->wMonth = static_cast<uint16_t>(local.tm_mon + 1);
    t->wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
    t->wDay = static_cast<uint16_t>(local.tm_mday);
    t->wHour = static_cast<uint16_t>(local.tm_hour);
    t->wMinute = static_cast<uint16_t>(local.tm_min);
    t->wSecond = static_cast<uint16_t>(local.tm_sec);
    t->wMilliseconds = 0;
}

KADRIX_API unsigned OS_GetTickCount() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The count restarts every 365 days from the epoch and wraps at 2^32.
    unsigned seconds = static_cast<unsigned>(tv.tv_sec % 31536000);
    // Unsigned arithmetic keeps the wrap well defined: 4294968 seconds give 704 plus the
    // milliseconds.
    return seconds * 1000u + static_cast<unsigned>(tv.tv_usec / 1000);
}

KADRIX_API unsigned OS_timeGetTime() { return OS_GetTickCount(); }

KADRIX_API bool OS_IsSSE() { return false; }

// On failure neither total nor free is written, so callers must set them themselves.
KADRIX_API bool CheckDiskSpace(const char* path, unsigned long long& total, unsigned long long& free) {
    struct statfs fs;
    if (!path || statfs(path, &fs) != 0) return false;
    // Widening before the product keeps it in 64 bits.
    total = static_cast<unsigned long long>(fs.f_bsize) * fs.f_blocks;
    free = static_cast<unsigned long long>(fs.f_bsize) * fs.f_bfree;
    return true;
}

KADRIX_API int OS_GetDiskFreeSpaceEx(const char*, int* totalLow, int* totalHigh, int* freeLow, int* freeHigh) {
    unsigned long long total = 0, free = 0;
    if (!CheckDiskSpace(".", total, free)) total = free = 0;
    // Each 64-bit count is split into halves: 5 GiB gives low 1073741824 and high 1. Null outputs
    // are skipped.
    if (totalLow) *totalLow = static_cast<int>(static_cast<uint32_t>(total));
    if (totalHigh) *totalHigh = static_cast<int>(static_cast<uint32_t>(total >> 32));
    if (freeLow) *freeLow = static_cast<int>(static_cast<uint32_t>(free));
    if (freeHigh) *freeHigh = static_cast<int>(static_cast<uint32_t>(free >> 32));
    return 0;
}

KADRIX_API int OS_InitializeCriticalSection(pthread_mutex_t* m) { return pthread_mutex_init(m, nullptr); }
KADRIX_API int OS_EnterCriticalSection(pthread_mutex_t* m) { return pthread_mutex_lock(m); }
KADRIX_API int OS_LeaveCriticalSection(pthread_mutex_t* m) { return pthread_mutex_unlock(m); }
KADRIX_API int OS_DeleteCriticalSection(pthread_mutex_t* m) { return pthread_mutex_destroy(m); }

KADRIX_API int OS_GetDirectory(int kind, char* dst, int size) {
    const char* dir;
    if (kind == 1 || kind == 3) {
        dir = getenv("HOME");
        if (!dir) dir = "/home";
    } else if (kind == 2) {
        dir = "/sbin";
    } else {
        return -1;
    }
    if (!dst || size <= 0) return -1;
    // Both strcpy_s errors become -1. "/sbin" needs a size of at least 6; with less, dst is left
    // empty.
    return strcpy_s(dst, static_cast<unsigned long>(size), dir) == 0 ? 0 : -1;
}

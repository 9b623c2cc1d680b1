// Portability functions.
#include <cstring>
#include <ctime>
#include <sys/time.h>

#include "testutil.h"

TEST(Strings, CaseConversionAndComparison) {
    // The trailing bytes C3 84 lie outside ASCII and must survive both conversions unchanged. The
    // array is writable because the conversion happens in place and returns its own argument.
    char text[] = "ABC-xyz.TIF\xC3\x84";
    EXPECT_EQ(strlwr(text), text);
    EXPECT_STREQ(text, "abc-xyz.tif\xC3\x84");
    strupr(text);
    EXPECT_STREQ(text, "ABC-XYZ.TIF\xC3\x84");
    char empty[] = "";
    EXPECT_EQ(strlwr(empty), empty);

    EXPECT_EQ(strcmpi("True", "TRUE"), 0);
    EXPECT_EQ(strcmpi("true", "tRuE"), 0);
    EXPECT_LT(strcmpi("True", "Truer"), 0);
    EXPECT_GT(strcmpi("b", "A"), 0);
    std::string a(10000, 'x'), b(10000, 'X');
    EXPECT_EQ(strcmpi(a.c_str(), b.c_str()), 0);
}

TEST(Strings, BoundedCopiesNeverOverflow) {
    char buf[8];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(strcpy_s(buf, 8, "1234567"), 0);
    EXPECT_STREQ(buf, "1234567");
    memset(buf, '#', sizeof buf);
    // Six bytes are needed but only 4 are allowed: the copy fails, leaves an empty string, and
    // buf[4], just past the stated size, keeps its '#'.
    EXPECT_NE(strcpy_s(buf, 4, "12345"), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[4], '#');

    char cat[8] = "ab";
    EXPECT_EQ(strcat_s(cat, 8, "cde"), 0);
    EXPECT_STREQ(cat, "abcde");
    EXPECT_NE(strcat_s(cat, 8, "fgh"), 0);  // would need 9 bytes
    EXPECT_EQ(cat[0], '\0');
    EXPECT_NE(strcpy_s(buf, 0, "x"), 0);

    char z[4] = {1, 2, 3, 4};
    ZeroMemory(z, 3);
    EXPECT_EQ(z[2], 0);
    EXPECT_EQ(z[3], 4);
}

TEST(Time, TickCountAndLocalTime) {
    unsigned a = OS_GetTickCount();
    unsigned b = OS_timeGetTime();
    // Unsigned subtraction: a second reading lower than the first would wrap to a huge value and
    // fail, unless the counter itself had wrapped between the two.
    EXPECT_LE(b - a, 5000u);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The product can exceed 32 bits and wraps; the unsigned difference below still gives the
    // elapsed milliseconds.
    unsigned expect = static_cast<unsigned>(tv.tv_sec % 31536000) * 1000u + static_cast<unsigned>(tv.tv_usec / 1000);
    EXPECT_LE(OS_GetTickCount() - expect, 5000u);

    _OS_SYSTEMTIME t;
    time_t before = time(nullptr);
    OS_GetLocalTime(&t);
    struct tm local;
    localtime_r(&before, &local);
    EXPECT_EQ(t.wYear, local.tm_year + 1900);
    EXPECT_EQ(t.wMonth, local.tm_mon + 1);
    EXPECT_LE(t.wDayOfWeek, 6);
    EXPECT_EQ(t.wMilliseconds, 0);
    EXPECT_FALSE(OS_IsSSE());
}

TEST(Disk, SpaceOfPathAndOfWorkingDirectory) {
    unsigned long long total = 1, free = 2;
    EXPECT_TRUE(CheckDiskSpace("/", total, free));
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
    // Distinct starting values show that a failed query leaves both outputs untouched.
    unsigned long long t2 = 11, f2 = 12;
    EXPECT_FALSE(CheckDiskSpace("/no/such/dir/here", t2, f2));
    EXPECT_EQ(t2, 11u);
    EXPECT_EQ(f2, 12u);

    int tl = 0, th = 0, fl = 0, fh = 0;
    // Returns 0 for the bad path, yet the total it fills in is that of the working directory, as
    // the comparison below checks.
    EXPECT_EQ(OS_GetDiskFreeSpaceEx("/no/such/dir", &tl, &th, &fl, &fh), 0);
    unsigned long long cwdTotal = 0, cwdFree = 0;
    ASSERT_TRUE(CheckDiskSpace(".", cwdTotal, cwdFree));
    // Each half goes through uint32_t so a negative low half is not sign-extended over the high
    // one: th = 1, tl = -1 gives 0x1FFFFFFFF.
    unsigned long long got = (static_cast<unsigned long long>(static_cast<uint32_t>(th)) << 32) | static_cast<uint32_t>(tl);
    EXPECT_EQ(got, cwdTotal);
}

TEST(Mutex, LockUnlock) {
    pthread_mutex_t m;
    EXPECT_EQ(OS_InitializeCriticalSection(&m), 0);
    EXPECT_EQ(OS_EnterCriticalSection(&m), 0);
    EXPECT_EQ(OS_LeaveCriticalSection(&m), 0);
    EXPECT_EQ(OS_DeleteCriticalSection(&m), 0);
}

TEST(Directories, KindsAndBounds) {
    const char* saved = getenv("HOME");
    // Copied because changing the environment may invalidate the pointer from getenv; afterwards
    // saved serves only to tell unset from empty.
    std::string keep = saved ? saved : "";
    char dst[64];
    unsetenv("HOME");
    EXPECT_EQ(OS_GetDirectory(1, dst, sizeof dst), 0);
    EXPECT_STREQ(dst, "/home");
    setenv("HOME", "/users/anna", 1);
    EXPECT_EQ(OS_GetDirectory(3, dst, sizeof dst), 0);
    EXPECT_STREQ(dst, "/users/anna");
    EXPECT_EQ(OS_GetDirectory(2, dst, sizeof dst), 0);
    EXPECT_STREQ(dst, "/sbin");
    strcpy(dst, "keep");
    for (int kind : {0, 4, -1}) EXPECT_EQ(OS_GetDirectory(kind, dst, sizeof dst), -1);
    EXPECT_STREQ(dst, "keep");
    char tiny[5];
    // The fifth byte is a guard, since the call is told of only 4.
    memset(tiny, '#', sizeof tiny);
    EXPECT_EQ(OS_GetDirectory(1, tiny, 4), -1);  // does not fit
    EXPECT_EQ(tiny[4], '#');
    if (saved) setenv("HOME", keep.c_str(), 1); else unsetenv("HOME");
}

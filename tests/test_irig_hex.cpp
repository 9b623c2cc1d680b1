// IRIG time code of a record, and the hex/decimal text helpers.
#include <cstring>
#include <string>

#include "testutil.h"

namespace {

// Builds a record from SetDefaultBorder and then overwrites its IRIG fields, so each test sets
// just the digits it is about. Every digit has its own byte, with days as hundreds, tens and
// units. The year holds one decimal digit per nibble: 0x12 means 12. The copy has no bound, so
// days must not hold more entries than irigDays.
BORDER_DATA Irig(std::initializer_list<uint8_t> days, uint8_t h0, uint8_t h1, uint8_t m0, uint8_t m1, uint8_t s0,
                 uint8_t s1, uint32_t us, uint8_t year) {
    BORDER_DATA r;
    SetDefaultBorder(&r, 0);
    std::copy(days.begin(), days.end(), r.irigDays);
    r.irigHours[0] = h0, r.irigHours[1] = h1;
    r.irigMinutes[0] = m0, r.irigMinutes[1] = m1;
    r.irigSeconds[0] = s0, r.irigSeconds[1] = s1;
    r.irigMicroseconds = us;
    r.dateYear = year;
    return r;
}

}  // namespace

TEST(Irig, TimeAsTextAndNumbers) {
    // The text prints microseconds as unsigned thousands and a remainder with no carry into the
    // seconds: 1500000 gives 1500:000. The numeric overload hands the same field out as an int, so
    // 0xFFFFFFFF prints as 4294967:295 but arrives as -1.
    struct Case {
        BORDER_DATA r;
        const char* text;
        int h, m, s, us;
    } cases[] = {
        {Irig({0, 4, 5}, 1, 4, 3, 5, 0, 9, 123456, 0x12), "14:35:09:123:456", 14, 35, 9, 123456},
        {Irig({0, 0, 0}, 0, 0, 0, 0, 0, 0, 1500000, 0x12), "00:00:00:1500:000", 0, 0, 0, 1500000},
        {Irig({0, 0, 0}, 2, 3, 5, 9, 5, 9, 999999, 0x12), "23:59:59:999:999", 23, 59, 59, 999999},
        // Digit values are used as they are: 12 tens and 15 units of hours.
        {Irig({0, 0, 0}, 12, 15, 0, 0, 0, 0, 7, 0x12), "135:00:00:000:007", 135, 0, 0, 7},
        {Irig({0, 0, 0}, 0, 0, 0, 0, 0, 0, 0xFFFFFFFFu, 0x12), "00:00:00:4294967:295", 0, 0, 0, -1},
    };
    for (auto& c : cases) {
        char text[64];
        memset(text, 'Z', sizeof text);
        EXPECT_EQ(ExtractIRIGTime(&c.r, text, sizeof text), static_cast<int>(strlen(c.text)));
        EXPECT_STREQ(text, c.text);
        // No case expects -9, so an output that the call leaves unset fails its check.
        int h = -9, m = -9, s = -9, us = -9;
        ExtractIRIGTime(&c.r, h, m, s, us);
        EXPECT_EQ(h, c.h) << c.text;
        EXPECT_EQ(m, c.m) << c.text;
        EXPECT_EQ(s, c.s) << c.text;
        EXPECT_EQ(us, c.us) << c.text;
    }
}

TEST(Irig, DateAsTextAndNumbers) {
    // The day of the year is turned into day and month: 45 - 31 is 14 February, and day 60 is 29
    // February in a leap year but 1 March otherwise. Days past the year's end fall into a
    // thirteenth month: 999 - 365 gives 634/13. Day 0 prints like day 1, while the numeric
    // overload still returns 0.
    struct Case {
        std::initializer_list<uint8_t> days;
        uint8_t year;
        const char* text;
        int numericYear, dayOfYear;
    } cases[] = {
        {{0, 4, 5}, 0x12, "(14/02/12", 2012, 45},
        {{0, 6, 0}, 0x12, "(29/02/12", 2012, 60},
        {{0, 6, 0}, 0x13, "(01/03/13", 2013, 60},
        {{0, 6, 0}, 0x00, "(29/02/00", 2000, 60},
        {{0, 0, 0}, 0x13, "(01/01/13", 2013, 0},
        {{0, 0, 1}, 0x13, "(01/01/13", 2013, 1},
        {{3, 6, 5}, 0x13, "(31/12/13", 2013, 365},
        {{3, 6, 6}, 0x12, "(31/12/12", 2012, 366},
        {{3, 6, 6}, 0x13, "(01/13/13", 2013, 366},
        {{9, 9, 9}, 0x13, "(634/13/13", 2013, 999},
        {{0, 3, 1}, 0x19, "(31/01/19", 2019, 31},
        {{0, 3, 2}, 0x19, "(01/02/19", 2019, 32},
        {{0, 0, 1}, 0x99, "(01/01/99", 2099, 1},
    };
    for (auto& c : cases) {
        BORDER_DATA r = Irig(c.days, 0, 0, 0, 0, 0, 0, 0, c.year);
        char text[64];
        memset(text, 'Z', sizeof text);
        EXPECT_EQ(ExtractIRIGDate(&r, text, sizeof text), static_cast<int>(strlen(c.text)));
        EXPECT_STREQ(text, c.text);
        int year = 0, day = 0;
        ExtractIRIGDate(&r, year, day);
        EXPECT_EQ(year, c.numericYear) << c.text;
        EXPECT_EQ(day, c.dayOfYear) << c.text;
    }
}

// A short buffer gets a cut, NUL-terminated text and nothing beyond its size.
TEST(Irig, ShortBuffers) {
    BORDER_DATA r = Irig({0, 4, 5}, 1, 4, 3, 5, 0, 9, 123456, 0x12);
    const std::string time = "14:35:09:123:456", date = "(14/02/12";
    // The time text has 16 characters and the date 9, so sizes 0 to 20 cover no room at all, every
    // cut, the exact fit (17 and 10) and spare room.
    for (int size = 0; size <= 20; ++size) {
        for (int which = 0; which < 2; ++which) {
            const std::string& full = which ? date : time;
            char text[32];
            memset(text, 'Z', sizeof text);
            int n = which ? ExtractIRIGDate(&r, text, size) : ExtractIRIGTime(&r, text, size);
            // The result counts the characters stored, not the length the full text would need as
            // snprintf reports it. Size 10 leaves room for 9 characters of the time, "14:35:09:".
            const int fits = size == 0 ? 0 : std::min<int>(size - 1, static_cast<int>(full.size()));
            EXPECT_EQ(n, fits) << which << " size " << size;
            if (size > 0) {
                EXPECT_EQ(std::string(text), full.substr(0, static_cast<size_t>(fits)));
            }
            // With size 0 this checks the whole array, so not even a terminator may be written.
            for (int i = size; i < 32; ++i) ASSERT_EQ(text[i], 'Z') << which << " size " << size;
        }
    }
    EXPECT_EQ(ExtractIRIGTime(&r, nullptr, 10), 0);
    EXPECT_EQ(ExtractIRIGDate(&r, nullptr, 10), 0);
    char text[4] = "abc";
    // A negative size counts as no room and leaves the buffer as it was.
    EXPECT_EQ(ExtractIRIGDate(&r, text, -5), 0);
    EXPECT_STREQ(text, "abc");
}

TEST(HexText, Digits) {
    const std::string digits = "0123456789abcdefABCDEF";
    // Runs through all values of a signed char, so bytes above 127 are tried as negative numbers
    // too.
    for (int c = -128; c < 128; ++c) {
        size_t at = digits.find(static_cast<char>(c));
        // Positions 0 to 15 are the values themselves; the capitals follow from position 16, so
        // 'A' gives 16 - 6 = 10. The NUL character is not found, since find looks only at the
        // string's 22 characters, and must give -1.
        int want = at == std::string::npos ? -1 : at < 16 ? static_cast<int>(at) : static_cast<int>(at) - 6;
        EXPECT_EQ(hex(static_cast<char>(c)), want) << c;
    }
}

TEST(HexText, Readers) {
    char t42[] = "42", t09[] = "09", t99[] = "99", tff[] = "ff", t0A[] = "0A", t1A2b[] = "1A2b", tffff[] = "FFFF";
    EXPECT_EQ(dec2c(t42), 42);
    EXPECT_EQ(dec2c(t09), 9);
    EXPECT_EQ(dec2c(t99), 99);
    EXPECT_EQ(hex2c(tff), 255);
    EXPECT_EQ(hex2c(t0A), 10);
    EXPECT_EQ(hex2s(t1A2b), 0x1A2B);
    EXPECT_EQ(hex2s(tffff), 0xFFFF);
    char t0000FFFF[] = "0000FFFF", t89ABCDEF[] = "89ABCDEF", tffffffff[] = "ffffffff", t12345678[] = "12345678";
    EXPECT_EQ(hex2i(t0000FFFF), 65535u);
    EXPECT_EQ(hex2i(t89ABCDEF), 0x89ABCDEFu);
    EXPECT_EQ(hex2i(tffffffff), 0xFFFFFFFFu);
    EXPECT_EQ(hex2i(t12345678), 0x12345678u);
    // Exactly their number of characters: what follows is not read.
    char longer[] = "12345678999";
    EXPECT_EQ(hex2c(longer), 0x12);
    EXPECT_EQ(hex2s(longer), 0x1234);
    EXPECT_EQ(hex2i(longer), 0x12345678u);
    EXPECT_EQ(dec2c(longer), 12);
}

TEST(HexText, WritersAndRoundTrip) {
    // The width picks the writer: 1 for c2hex, 2 for s2hex, 4 for i2hex. The two wider ones drop
    // to half their digits when the upper half is zero: s2hex writes 10 as "0A" and i2hex writes
    // it as "000A".
    struct Case {
        int width;
        unsigned v;
        const char* text;
    } cases[] = {
        {1, 10, "0A"},         {1, 0, "00"},     {1, 255, "FF"},         {2, 10, "0A"},     {2, 0x12, "12"},
        {2, 0x1234, "1234"},   {2, 0xFFFF, "FFFF"}, {4, 10, "000A"},      {4, 0x12, "0012"}, {4, 0x12345678, "12345678"},
        {4, 0xFFFFFFFF, "FFFFFFFF"}, {4, 0, "0000"},
    };
    for (auto& c : cases) {
        char text[16];
        memset(text, 'Z', sizeof text);
        int n = c.width == 1 ? c2hex(static_cast<unsigned char>(c.v), text)
                : c.width == 2 ? s2hex(static_cast<unsigned short>(c.v), text)
                               : i2hex(c.v, text);
        EXPECT_EQ(n, static_cast<int>(strlen(c.text))) << c.text;
        EXPECT_STREQ(text, c.text);
    }
    for (unsigned v = 0; v < 256; ++v) {
        char text[4];
        c2hex(static_cast<unsigned char>(v), text);
        EXPECT_EQ(hex2c(text), v);
    }
    // Only values that need four digits can make the round trip, because hex2s reads exactly four
    // characters and s2hex writes 0x12 as just two.
    for (unsigned v : {0x1000u, 0xBEEFu, 0xFFFFu}) {
        char text[8];
        s2hex(static_cast<unsigned short>(v), text);
        EXPECT_EQ(hex2s(text), v);
    }
    // For the same reason these values have a nonzero upper half: hex2i needs all eight digits.
    for (unsigned v : {0x10000000u, 0xDEADBEEFu}) {
        char text[12];
        i2hex(v, text);
        EXPECT_EQ(hex2i(text), v);
    }
}

// IRIG time code of a BORDER_DATA record as numbers and as text. The code
// carries no year; it comes from the record's real-time clock.
#include <cstdio>
#include <cstring>

#include "Kadrix.h"

namespace kadrix {
namespace {

int Pair(const uint8_t* digits) { return 10 * digits[0] + digits[1]; }
int DayOfYear(const BORDER_DATA* r) { return 100 * r->irigDays[0] + 10 * r->irigDays[1] + r->irigDays[2]; }
int BcdYear(const BORDER_DATA* r) { return 10 * (r->dateYear >> 4) + (r->dateYear & 0x0F); }

// Hands `formatted` over within `size` bytes: cut short and NUL-terminated
// when it does not fit. Returns the characters written.
int CopyOut(const char* formatted, int length, char* text, int size) {
    if (!text || size <= 0 || length < 0) return 0;
    const int n = length < size ? length : size - 1;
    memcpy(text, formatted, static_cast<size_t>(n));
    text[n] = '\0';
    return n;
}

}  // namespace
}  // namespace kadrix

KADRIX_API int ExtractIRIGTime(BORDER_DATA* record, char* text, int size) {
    if (!record) return 0;
    const uint32_t us = record->irigMicroseconds;
    char buf[64];
    const int n = snprintf(buf, sizeof buf, "%02d:%02d:%02d:%03u:%03u", kadrix::Pair(record->irigHours),
                           kadrix::Pair(record->irigMinutes), kadrix::Pair(record->irigSeconds), us / 1000, us % 1000);
    return kadrix::CopyOut(buf, n, text, size);
}

KADRIX_API void ExtractIRIGTime(BORDER_DATA* record, int& hours, int& minutes, int& seconds, int& microseconds) {
    hours = kadrix::Pair(record->irigHours);
    minutes = kadrix::Pair(record->irigMinutes);
    seconds = kadrix::Pair(record->irigSeconds);
    microseconds = static_cast<int>(record->irigMicroseconds);
}

KADRIX_API void ExtractIRIGDate(BORDER_DATA* record, int& year, int& dayOfYear) {
    year = 2000 + kadrix::BcdYear(record);
    dayOfYear = kadrix::DayOfYear(record);
}

KADRIX_API int ExtractIRIGDate(BORDER_DATA* record, char* text, int size) {
    if (!record) return 0;
    const int y = kadrix::BcdYear(record);
    int day = kadrix::DayOfYear(record);
    if (day == 0) day = 1;
    const int lengths[12] = {31, y % 4 == 0 ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0;
    while (month < 12 && day > lengths[month]) day -= lengths[month++];
    // A day beyond the year's end is shown in month 13 with what remains.
    char buf[64];
    const int n = snprintf(buf, sizeof buf, "(%02d/%02d/%02d", day, month + 1, y);
    return kadrix::CopyOut(buf, n, text, size);
}

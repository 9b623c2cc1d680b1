// Time from the trigger: the one clock that high-speed recordings are read by.
// The library, the tool, the viewer and the Python package all take it from
// here, so that a page has the same time from the trigger everywhere.
#include <cmath>
#include <cstring>
#include <limits>

#include "Kadrix.h"
#include "core/internal.h"

namespace {


bool Present(const unsigned char* record) {
    for (size_t i = 0; i < kadrix::kRecordBytes; ++i)
        if (record[i]) return true;
    return false;
}

BORDER_DATA At(const unsigned char* records, int page) {
    BORDER_DATA bd;
    memcpy(&bd, records + static_cast<size_t>(page) * kadrix::kRecordBytes, kadrix::kRecordBytes);
    return bd;
}

long long ElapsedUs(const BORDER_DATA& bd) {
    return static_cast<long long>(bd.elapsedMinutes) * 60000000LL + bd.elapsedMicroseconds;
}

// The records' own clock is used only when every page has a record and it
// moves forward from page to page: writers that stamp every page alike (or
// leave pages without a record) would otherwise give one time to many pages.
bool RecordClockUsable(const unsigned char* records, int pages) {
    long long previous = 0;
    for (int p = 0; p < pages; ++p) {
        if (!Present(records + static_cast<size_t>(p) * kadrix::kRecordBytes)) return false;
        const long long us = ElapsedUs(At(records, p));
        if (p > 0 && us <= previous) return false;
        previous = us;
    }
    return true;
}

}  // namespace

extern "C" KADRIX_API int GetGTriggerTimes(const unsigned char* records, int pages, double frameRate, int* triggerPage,
                                           double* seconds) {
    if (!records || pages <= 0 || !triggerPage) return -5;
    *triggerPage = -1;
    for (int p = 0; p < pages && *triggerPage < 0; ++p) {
        const unsigned char* r = records + static_cast<size_t>(p) * kadrix::kRecordBytes;
        if (Present(r) && At(records, p).triggerFrame == 1) *triggerPage = p;
    }
    const double unknown = std::numeric_limits<double>::quiet_NaN();
    if (*triggerPage < 0) {
        if (seconds)
            for (int p = 0; p < pages; ++p) seconds[p] = unknown;
        return -1;
    }
    if (!seconds) return 0;
    const int trigger = *triggerPage;
    if (RecordClockUsable(records, pages)) {
        const long long zero = ElapsedUs(At(records, trigger));
        for (int p = 0; p < pages; ++p) seconds[p] = static_cast<double>(ElapsedUs(At(records, p)) - zero) / 1e6;
    } else {
        const bool rated = std::isfinite(frameRate) && frameRate > 0;
        for (int p = 0; p < pages; ++p) seconds[p] = rated ? (p - trigger) / frameRate : unknown;
    }
    return 0;
}

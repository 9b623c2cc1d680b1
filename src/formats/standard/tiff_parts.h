// How a multi-page TIFF recording is spread over part files. Header-only so
// that the arithmetic can be checked without writing gigabytes.
#ifndef KADRIX_TIFF_PARTS_H
#define KADRIX_TIFF_PARTS_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace kadrix {

// A recording is split once (pages + 1) x frame size reaches this, so that
// no part outgrows TIFF's 32-bit offsets.
constexpr uint64_t kTiffPartBytes = 0xFC000000u;
// Parts a recording is read from at most (3-digit part numbers).
constexpr int kMaxTiffParts = 1000;

// Pages per part file of a recording of `pageCount` frames of `frameBytes`
// (1 .. 1 GiB), or 0 when the recording fits into one file.
inline int TiffPagesPerPart(uint32_t frameBytes, int pageCount) {
    if ((static_cast<uint64_t>(pageCount) + 1) * frameBytes < kTiffPartBytes) return 0;
    return static_cast<int>(kTiffPartBytes / frameBytes);
}

// Name of part `part`: the path cut after its last '.', then the two-digit
// part number and ".mpt" (run.mpt -> run.00.mpt, run.01.mpt, ...).
inline std::string TiffPartName(const std::string& path, int part) {
    size_t dot = path.rfind('.');
    std::string name = path.substr(0, dot == std::string::npos ? path.size() : dot + 1);
    char suffix[32];
    snprintf(suffix, sizeof suffix, "%02d.mpt", part);
    return name + suffix;
}

}  // namespace kadrix

#endif

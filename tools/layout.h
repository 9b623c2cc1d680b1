// How a page lies in memory and how its kind is told to people.
#ifndef KADRIX_TOOL_LAYOUT_H
#define KADRIX_TOOL_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Kadrix.h"

namespace cli {

// How a page lies in memory, derived from its descriptor.
struct Layout {
    int rowBytes = 0;       // what ReadPage is asked for per row
    int rows = 0;
    size_t frameBytes = 0;  // rowBytes x rows, plus a second plane for grey+alpha
    int channels = 1;       // samples per stored pixel: 1 (grey, palette, mosaic), 3 (BGR) or 4
    int sampleBytes = 1;    // 1 or 2 (16-bit host-order words)
    int depth = 8;          // significant bits per sample
    bool mosaic = false;
    bool palette = false;   // colorFormat 1: pixels index the palette
    bool alpha = false;     // grey+alpha, RGBA: a plane of alpha samples follows the first plane
    int packedBits = 0;     // 1, 2 or 4: the file's rows are packed, delivered one index a byte
    int packedRowBytes = 0; // a packed row as the library gives it
};

// The layout of a page of `info`; false with `why` set when the tool cannot
// hold such a page (a sub-byte depth, an implausible size).
bool PageLayout(const _GFILE_INFO& info, Layout* layout, std::string* why);

// Same kind of image: size, depth, colour layout and mosaic flag.
bool SameKind(const _GFILE_INFO& a, const _GFILE_INFO& b);
std::string KindText(const _GFILE_INFO& info);
std::string ColorFormatName(unsigned colorFormat);

// One-channel pages shown as "grey" unless their palette has colours.
std::string ColourText(const _GFILE_INFO& info, const tagRGBQUAD* palette);
bool IsGreyRamp(const tagRGBQUAD* palette);

// A sample of 1 byte or a 16-bit host-order word.
inline unsigned SampleAt(const uint8_t* p, int sampleBytes) {
    if (sampleBytes == 1) return *p;
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

}  // namespace cli

#endif

// Pages made ready for people: 8-bit pictures, scaled down, laid out as a
// contact sheet, written as PNG; and the error of a lossy round trip.
#ifndef KADRIX_TOOL_IMAGE_H
#define KADRIX_TOOL_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "Kadrix.h"
#include "layout.h"
#include "record.h"

namespace cli {

class Source;

// A page made ready for display: 8-bit grey or BGR.
struct Picture {
    int width = 0, height = 0, channels = 1;
    std::vector<uint8_t> pixels;
};
// Deep samples come with their top 8 bits, colour-mosaic pages demosaicked
// (or, with `demosaic` false, as their raw samples in grey).
Picture ToPicture(const Source& src, const std::vector<uint8_t>& pixels, bool demosaic = true);
Picture ToPicture(const _GFILE_INFO& info, const Layout& layout, const tagRGBQUAD* palette,
                  const std::vector<uint8_t>& pixels, bool demosaic = true);
Picture ScaleDown(const Picture& in, int maxWidth);
Picture ContactSheet(const std::vector<Picture>& tiles, const std::vector<int>& labels, int columns);
// The squared differences of pages, summed over a recording, for its PSNR in
// dB over the stored samples (infinity when every sample is equal).
struct ErrorSum {
    double squares = 0, samples = 0, peak = 255;
    void Add(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const Layout& layout);
    double Psnr() const;
};
void WritePicture(const std::string& path, const Picture& pic);
// The bytes of a PNG file of one page exactly as `kadrix convert` writes it
// (the page's depth in sBIT with its samples scaled as PNG says, its palette,
// alpha plane and record): the viewer's "save this page as PNG" goes through
// here, so its file and the tool's are the same.
std::string PagePng(const _GFILE_INFO& info, const tagRGBQUAD* palette, const std::vector<uint8_t>& pixels,
                    const Record* record);

}  // namespace cli

#endif

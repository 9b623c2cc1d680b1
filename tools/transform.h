// What the page options do to each page on its way out: crop, demosaic,
// depth reduction, the recorded rate.
#ifndef KADRIX_TOOL_TRANSFORM_H
#define KADRIX_TOOL_TRANSFORM_H

#include <cstdint>
#include <vector>

#include "Kadrix.h"
#include "layout.h"
#include "source.h"

namespace cli {

// Parsed in one place (ParsePageOptions, shared_options.cpp).
struct PageOptions {
    bool crop = false;
    int cropX = 0, cropY = 0, cropW = 0, cropH = 0;
    bool debayer = false;
    int depth = 0;          // 8 to reduce deep samples, 0 to keep them
    bool window = false;    // --window LO:HI
    long long low = 0, high = 0;
    bool normalize = false; // --normalize: the window from percentiles of the pages
    float rate = 0;         // --rate R: the recorded frame rate of the output; 0 keeps the source's
};

class PageTransform {
public:
    // `pages`: the source pages that will pass (for --normalize), all of
    // page 0's layout, or of `form`'s.
    PageTransform(Source& src, const PageOptions& options, const std::vector<int>& pages);
    PageTransform(Source& src, const PageForm& form, const PageOptions& options, const std::vector<int>& pages);
    const _GFILE_INFO& info() const { return info_; }
    const Layout& layout() const { return layout_; }
    // The palette to write with (null when the pages use none).
    const tagRGBQUAD* palette() const { return palette_; }
    bool identity() const { return identity_; }
    void Apply(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) const;

private:
    std::string file_;
    PageOptions options_;
    _GFILE_INFO source_{};  // the pages as they come
    Layout sourceLayout_;
    tagRGBQUAD sourcePalette_[256]{};
    _GFILE_INFO info_{};
    Layout layout_, cropped_;
    unsigned croppedPhase_ = 0;
    tagRGBQUAD paletteStore_[256]{};
    const tagRGBQUAD* palette_ = nullptr;
    bool identity_ = true;
    long long low_ = 0, high_ = 0;
    int shift_ = 0;  // --depth 8 without a window: the top 8 bits
};

}  // namespace cli

#endif

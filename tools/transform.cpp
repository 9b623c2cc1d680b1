// What the page options do to a page on its way out: a crop, a demosaic of
// raw colour-mosaic samples, and deep samples brought to 8 bits through a
// window of values.
#include <algorithm>
#include <cstring>

#include "transform.h"

#include "errors.h"
#include "record.h"

namespace cli {

namespace {


// Bytes a pixel of each plane: grey+alpha and RGBA pages come as a grey (or
// colour) plane and an alpha plane.
std::vector<int> PlanePixelBytes(const Layout& l) {
    std::vector<int> planes{l.channels * l.sampleBytes};
    if (l.alpha) planes.push_back(l.sampleBytes);
    return planes;
}

Layout LayoutOf(const _GFILE_INFO& info, const std::string& file) {
    Layout l;
    std::string why;
    if (!PageLayout(info, &l, &why)) Fail(file + ": " + why);
    return l;
}

// The values that bound the 0.5 % darkest and the 0.5 % brightest samples of
// up to eight pages spread over `pages`.
void Percentiles(Source& src, const Layout& l, const std::vector<int>& pages, long long* low, long long* high) {
    std::vector<unsigned long long> histogram(l.sampleBytes == 2 ? 65536 : 256, 0);
    std::vector<uint8_t> pixels;
    Record record;
    const size_t picks = std::min<size_t>(8, pages.size());
    unsigned long long total = 0;
    for (size_t k = 0; k < picks; ++k) {
        int page = pages[picks == 1 ? 0 : k * (pages.size() - 1) / (picks - 1)];
        const PageForm* form = nullptr;
        src.Read(page, &pixels, &record, &form);
        const size_t n = pixels.size() / static_cast<size_t>(l.sampleBytes);
        for (size_t i = 0; i < n; ++i) ++histogram[SampleAt(pixels.data() + i * l.sampleBytes, l.sampleBytes)];
        total += n;
    }
    const unsigned long long cut = total / 200;
    unsigned long long seen = 0;
    size_t lo = 0, hi = histogram.size() - 1;
    while (lo < hi && seen + histogram[lo] <= cut) seen += histogram[lo++];
    seen = 0;
    while (hi > lo && seen + histogram[hi] <= cut) seen += histogram[hi--];
    *low = static_cast<long long>(lo);
    *high = static_cast<long long>(std::max(hi, lo + 1));
}

}  // namespace

PageTransform::PageTransform(Source& src, const PageOptions& options, const std::vector<int>& pages)
    : PageTransform(src, src.firstForm(), options, pages) {}

PageTransform::PageTransform(Source& src, const PageForm& form, const PageOptions& options, const std::vector<int>& pages)
    : file_(src.path()), options_(options), source_(form.info), sourceLayout_(form.layout), info_(form.info),
      layout_(form.layout) {
    const std::string& file = file_;
    memcpy(sourcePalette_, form.palette, sizeof sourcePalette_);
    if (form.layout.palette) palette_ = sourcePalette_;
    if (options.crop) {
        const long long right = static_cast<long long>(options.cropX) + options.cropW;
        const long long bottom = static_cast<long long>(options.cropY) + options.cropH;
        if (right > info_.width || bottom > info_.height)
            Fail(file + ": --crop " + std::to_string(options.cropX) + "," + std::to_string(options.cropY) + "," +
                 std::to_string(options.cropW) + "," + std::to_string(options.cropH) + " reaches beyond the " +
                 std::to_string(info_.width) + " x " + std::to_string(info_.height) + " page");
        info_.width = static_cast<uint32_t>(options.cropW);
        info_.height = static_cast<uint32_t>(options.cropH);
        // The mosaic's phase moves with the corner of the crop.
        if (info_.bayer)
            info_.bayerPattern = ShiftGMosaicPhase(info_.bayerPattern, static_cast<unsigned>(options.cropX),
                                                   static_cast<unsigned>(options.cropY));
        identity_ = false;
    }
    croppedPhase_ = info_.bayerPattern;
    cropped_ = LayoutOf(info_, file);
    if (options.debayer) {
        if (!info_.bayer) Fail(file + ": --debayer: the pages are not raw colour-mosaic samples");
        info_.bayer = 0;
        info_.bayerPattern = 0;
        info_.colorFormat = 2;
        palette_ = nullptr;
        identity_ = false;
    }
    const Layout now = LayoutOf(info_, file);
    if (options.depth == 8 && (now.sampleBytes == 2 || options.window || options.normalize)) {
        if (options.window) {
            low_ = options.low;
            high_ = options.high;
        } else if (options.normalize) {
            Percentiles(src, form.layout, pages, &low_, &high_);
        } else {
            // No window: the top 8 bits of the declared depth.
            shift_ = now.depth > 8 ? now.depth - 8 : 0;
        }
        if (info_.bayer)
            info_.bitsPerPixel = 24;
        else if (now.alpha)
            info_.bitsPerPixel = now.channels == 3 ? 32 : 8;  // both planes become 8-bit samples
        else if (now.channels >= 3)
            info_.bitsPerPixel = 24;
        else {
            info_.bitsPerPixel = 8;
            info_.colorFormat = 1;
            src.handle()->ResetRGBPalette(paletteStore_, 256);
            palette_ = paletteStore_;
        }
        if (now.channels == 4 || (now.alpha && now.sampleBytes == 1))
            Fail(file + ": --depth 8: the pages already have 8-bit samples");
        identity_ = false;
    } else {
        low_ = high_ = 0;
    }
    layout_ = LayoutOf(info_, file);
}

void PageTransform::Apply(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) const {
    if (identity_) {
        *out = in;
        return;
    }
    const Layout& source = sourceLayout_;
    std::vector<uint8_t> cropped, colour;
    const std::vector<uint8_t>* cur = &in;
    _GFILE_INFO stage = source_;
    if (options_.crop) {
        size_t planeAt = 0, outBytes = 0;
        for (int px : PlanePixelBytes(source)) outBytes += static_cast<size_t>(options_.cropW) * options_.cropH * px;
        cropped.resize(outBytes);
        uint8_t* q = cropped.data();
        for (int px : PlanePixelBytes(source)) {
            const size_t rowOut = static_cast<size_t>(options_.cropW) * px;
            for (int y = 0; y < options_.cropH; ++y) {
                const size_t at =
                    planeAt + (static_cast<size_t>(options_.cropY + y) * stage.width + options_.cropX) * px;
                memcpy(q, in.data() + at, rowOut);
                q += rowOut;
            }
            planeAt += static_cast<size_t>(stage.width) * stage.height * px;
        }
        stage.width = static_cast<uint32_t>(options_.cropW);
        stage.height = static_cast<uint32_t>(options_.cropH);
        stage.bayerPattern = croppedPhase_;
        cur = &cropped;
    }
    Layout l = cropped_;
    if (options_.debayer) {
        colour.resize(static_cast<size_t>(stage.width) * stage.height * 3 * l.sampleBytes);
        if (DemosaicGFilePage(&stage, cur->data(), colour.data()) != 0) Fail(file_ + ": cannot demosaic the page");
        cur = &colour;
        l.channels = 3;
        l.mosaic = false;
    }
    if (shift_ > 0) {
        const size_t n = cur->size() / static_cast<size_t>(l.sampleBytes);
        out->resize(n);
        const unsigned top = 255;
        for (size_t i = 0; i < n; ++i)
            (*out)[i] = static_cast<uint8_t>(std::min(top, SampleAt(cur->data() + i * l.sampleBytes, l.sampleBytes) >> shift_));
        return;
    }
    if (high_ > low_) {
        const size_t n = cur->size() / static_cast<size_t>(l.sampleBytes);
        out->resize(n);
        const long long span = high_ - low_;
        for (size_t i = 0; i < n; ++i) {
            long long v = static_cast<long long>(SampleAt(cur->data() + i * l.sampleBytes, l.sampleBytes)) - low_;
            v = v <= 0 ? 0 : v >= span ? 255 : (v * 255 + span / 2) / span;
            (*out)[i] = static_cast<uint8_t>(v);
        }
        return;
    }
    *out = *cur;
}

}  // namespace cli

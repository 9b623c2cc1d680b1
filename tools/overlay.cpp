// The overlay renderer: the built-in font, the box, the scale bar.
#include "overlay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "overlay_font.h"
#include "errors.h"

namespace cli {

OverlayOptions ParseOverlayOptions(const std::string& items, const std::string& at, const std::string& scale,
                                   const std::string& command) {
    OverlayOptions o;
    size_t pos = 0;
    while (!items.empty() && pos <= items.size()) {
        const size_t end = std::min(items.find(',', pos), items.size());
        const std::string item = items.substr(pos, end - pos);
        if (item == "frame") o.frame = true;
        else if (item == "time") o.time = true;
        else if (item == "trigger") o.trigger = true;
        else if (item == "irig") o.irig = true;
        else if (item == "scale") o.scale = true;
        else BadUsage("--overlay " + items + ": '" + item + "' is none of frame, time, trigger, irig, scale", command);
        pos = end + 1;
    }
    if (!at.empty()) {
        if (at == "top-left") o.at = Corner::TopLeft;
        else if (at == "top-right") o.at = Corner::TopRight;
        else if (at == "bottom-left") o.at = Corner::BottomLeft;
        else if (at == "bottom-right") o.at = Corner::BottomRight;
        else BadUsage("--overlay-at " + at + ": expected top-left, top-right, bottom-left or bottom-right", command);
        if (!o.any()) BadUsage("--overlay-at goes with --overlay", command);
    }
    if (!scale.empty()) {
        char* end = nullptr;
        const double v = strtod(scale.c_str(), &end);
        const std::string unit = end ? end : "";
        if (!(v > 0) || !std::isfinite(v) || (unit != "px/mm" && unit != "px/um" && unit != "px/cm"))
            BadUsage("--scale " + scale + ": expected pixels per length, like 25.4px/mm (or px/um, px/cm)", command);
        o.pixelsPerMm = unit == "px/um" ? v * 1000 : unit == "px/cm" ? v / 10 : v;
        if (!o.scale) BadUsage("--scale goes with --overlay scale", command);
    }
    if (o.scale && o.pixelsPerMm <= 0) BadUsage("--overlay scale needs --scale PIXELS/mm (like 25.4px/mm)", command);
    return o;
}

namespace {

std::string Format(const char* format, double v) {
    char text[64];
    snprintf(text, sizeof text, format, v);
    return text;
}

}  // namespace

std::vector<std::string> OverlayLines(const OverlayOptions& options, const OverlayPage& page) {
    std::vector<std::string> lines;
    const bool recorded = page.record && !IsEmptyRecord(*page.record);
    if (options.frame) lines.push_back("frame " + std::to_string(page.page));
    if (options.time) {
        if (recorded)
            lines.push_back(Format("t %.6f s", ElapsedSeconds(*page.record)));
        else if (page.frameRate > 0)
            lines.push_back(Format("t %.6f s", page.page / page.frameRate));
        else
            lines.push_back("t unknown (no record, no rate)");
    }
    if (options.trigger) lines.push_back(page.fromTrigger.empty() ? "no trigger" : page.fromTrigger);
    if (options.irig) {
        BORDER_DATA bd{};
        if (recorded) memcpy(&bd, page.record->data(), std::min(page.record->size(), sizeof bd));
        lines.push_back(recorded && bd.irigPresent ? TimeStampText(*page.record) : "no IRIG time");
    }
    return lines;
}

namespace {

void PutSample(const Canvas& c, int x, int y, unsigned v) {
    if (x < 0 || y < 0 || x >= c.width || y >= c.height) return;
    uint8_t* p = c.pixels + static_cast<size_t>(y) * c.rowBytes + static_cast<size_t>(x) * c.channels * c.sampleBytes;
    for (int k = 0; k < c.channels; ++k) {
        if (c.sampleBytes == 1) {
            p[k] = static_cast<uint8_t>(v);
        } else {
            const uint16_t w = static_cast<uint16_t>(v);
            memcpy(p + 2 * k, &w, 2);
        }
    }
}

void FillRect(const Canvas& c, int x0, int y0, int w, int h, unsigned v) {
    const int xa = std::max(0, x0), ya = std::max(0, y0);
    const int xb = std::min(c.width, x0 + w), yb = std::min(c.height, y0 + h);
    for (int y = ya; y < yb; ++y)
        for (int x = xa; x < xb; ++x) PutSample(c, x, y, v);
}

void DrawText(const Canvas& c, int x, int y, int dot, const std::string& text) {
    for (char ch : text) {
        const char g = ch < kFirstGlyph || ch > kLastGlyph ? '?' : ch;
        const uint8_t* rows = kGlyphs[g - kFirstGlyph];
        for (int r = 0; r < kGlyphHeight; ++r)
            for (int col = 0; col < kGlyphWidth; ++col)
                if (rows[r] & (0x80u >> col)) FillRect(c, x + col * dot, y + r * dot, dot, dot, c.light);
        x += kGlyphWidth * dot;
    }
}

// The bar's length: 1, 2 or 5 times a power of ten millimetres, the longest
// that takes at most a fifth of the width.
double BarMillimetres(double pixelsPerMm, int width) {
    const double most = std::max(1.0, width / 5.0) / pixelsPerMm;
    double unit = std::pow(10.0, std::floor(std::log10(most)));
    for (double m : {5.0, 2.0, 1.0})
        if (m * unit <= most) return m * unit;
    return unit;
}

std::string LengthText(double mm) {
    if (mm >= 10) return Format("%.0f mm", mm);
    if (mm >= 1) return Format("%g mm", mm);
    return Format("%g um", mm * 1000);
}

}  // namespace

int OverlayDotSize(int width, int height) { return std::max(1, std::min(width / 640, height / 480)); }

Canvas PageCanvas(const _GFILE_INFO& info, const Layout& layout, const tagRGBQUAD* palette, uint8_t* pixels) {
    Canvas c;
    c.pixels = pixels;
    c.width = static_cast<int>(info.width);
    c.height = layout.rows;
    c.rowBytes = static_cast<size_t>(layout.rowBytes);
    c.channels = layout.channels == 4 ? 4 : layout.channels;
    c.sampleBytes = layout.sampleBytes;
    c.light = layout.sampleBytes == 2 ? (1u << layout.depth) - 1 : 255;
    c.dark = 0;
    if (layout.palette && palette) {
        // The palette's brightest and darkest entries stand in for white and black.
        int best = -1, worst = 1 << 30;
        for (unsigned k = 0; k < 256; ++k) {
            const int y = palette[k].rgbRed * 3 + palette[k].rgbGreen * 6 + palette[k].rgbBlue;
            if (y > best) best = y, c.light = k;
            if (y < worst) worst = y, c.dark = k;
        }
    }
    return c;
}

Canvas PictureCanvas(Picture* picture) {
    Canvas c;
    c.pixels = picture->pixels.data();
    c.width = picture->width;
    c.height = picture->height;
    c.channels = picture->channels;
    c.rowBytes = static_cast<size_t>(picture->width) * picture->channels;
    return c;
}

void DrawOverlay(const Canvas& c, const OverlayOptions& options, const std::vector<std::string>& lines) {
    if (!c.pixels || c.width <= 0 || c.height <= 0) return;
    const int dot = OverlayDotSize(c.width, c.height);
    const int pad = 2 * dot, margin = 4 * dot, lineHeight = kGlyphHeight * dot;

    double barMm = 0;
    int barPixels = 0;
    std::string barText;
    if (options.scale && options.pixelsPerMm > 0) {
        barMm = BarMillimetres(options.pixelsPerMm, c.width);
        barPixels = std::max(1, static_cast<int>(std::lround(barMm * options.pixelsPerMm)));
        barText = LengthText(barMm);
    }
    std::vector<std::string> all = lines;
    if (!barText.empty()) all.push_back(barText);
    if (all.empty()) return;

    size_t longest = 0;
    for (const std::string& l : all) longest = std::max(longest, l.size());
    const int barHeight = barPixels ? 3 * dot : 0;
    const int boxW = std::max(static_cast<int>(longest) * kGlyphWidth * dot, barPixels) + 2 * pad;
    const int boxH = static_cast<int>(all.size()) * lineHeight + (barHeight ? barHeight + pad : 0) + 2 * pad;
    const bool right = options.at == Corner::TopRight || options.at == Corner::BottomRight;
    const bool bottom = options.at == Corner::BottomLeft || options.at == Corner::BottomRight;
    const int x0 = right ? c.width - margin - boxW : margin;
    const int y0 = bottom ? c.height - margin - boxH : margin;

    FillRect(c, x0, y0, boxW, boxH, c.dark);
    int y = y0 + pad;
    for (const std::string& l : all) {
        DrawText(c, x0 + pad, y, dot, l);
        y += lineHeight;
    }
    if (barPixels) FillRect(c, x0 + pad, y + pad / 2, barPixels, barHeight, c.light);
}

}  // namespace cli

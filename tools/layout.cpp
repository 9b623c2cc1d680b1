// How a page lies in memory, and its kind in words.
#include "layout.h"

#include <climits>

namespace cli {

std::string ColorFormatName(unsigned colorFormat) {
    switch (colorFormat) {
        case 0: return "grey";
        case 1: return "palette";
        case 2: return "rgb";
        case 3: return "grey+alpha";
        case 4: return "rgba";
        default: return "format " + std::to_string(colorFormat);
    }
}

bool PageLayout(const _GFILE_INFO& info, Layout* out, std::string* why) {
    Layout l;
    const unsigned bpp = info.bitsPerPixel;
    if (info.width == 0 || info.height == 0 || info.width > 1u << 20 || info.height > 1u << 20) {
        *why = "implausible image size " + std::to_string(info.width) + " x " + std::to_string(info.height);
        return false;
    }
    unsigned bytesPerPixel = 1;
    if (info.bayer) {
        // A mosaic pixel is one raw sample; the depth is a third of bitsPerPixel.
        l.mosaic = true;
        l.sampleBytes = bpp > 24 ? 2 : 1;
        l.depth = static_cast<int>(bpp / 3);
        bytesPerPixel = static_cast<unsigned>(l.sampleBytes);
    } else if (info.colorFormat == 4) {
        // A plane of blue, green, red samples, then a plane of alpha samples
        // (8-bit RGBA is described as 24 or 32 bits).
        l.channels = 3;
        l.alpha = true;
        l.depth = bpp == 24 || bpp == 32 ? 8 : static_cast<int>(bpp / 3);
        if (l.depth < 8 || l.depth > 16) {
            *why = std::to_string(bpp) + "-bit colour and alpha pages are not supported";
            return false;
        }
        l.sampleBytes = l.depth > 8 ? 2 : 1;
        bytesPerPixel = 4 * static_cast<unsigned>(l.sampleBytes);
    } else if (info.colorFormat == 2) {
        if (bpp == 32) {
            l.channels = 4;
            bytesPerPixel = 4;
        } else if (bpp > 24) {
            l.channels = 3;
            l.sampleBytes = 2;
            l.depth = static_cast<int>(bpp / 3);
            bytesPerPixel = 6;
        } else if (bpp > 16) {
            l.channels = 3;
            bytesPerPixel = 3;  // RGBA with three bytes per pixel comes blended over black
        } else {
            *why = std::to_string(bpp) + "-bit colour pages are not supported";
            return false;
        }
    } else if (info.colorFormat <= 1 && (bpp == 1 || bpp == 2 || bpp == 4)) {
        // Packed indices (or grey levels), one a byte once read.
        l.palette = true;
        l.packedBits = static_cast<int>(bpp);
        l.packedRowBytes = static_cast<int>((static_cast<unsigned long long>(info.width) * bpp + 7) / 8);
    } else if (info.colorFormat <= 1 || info.colorFormat == 3) {
        if (bpp < 8) {
            *why = std::to_string(bpp) + "-bit pages are not supported";
            return false;
        }
        l.palette = info.colorFormat == 1 && bpp <= 8;
        l.sampleBytes = bpp > 8 ? 2 : 1;
        l.depth = bpp > 16 ? 16 : static_cast<int>(bpp);
        bytesPerPixel = static_cast<unsigned>(l.sampleBytes);
        // Grey+alpha comes as a grey plane followed by an alpha plane.
        if (info.colorFormat == 3) {
            bytesPerPixel = 2 * static_cast<unsigned>(l.sampleBytes);
            l.alpha = true;
        }
    } else {
        *why = "colour format " + std::to_string(info.colorFormat) + " is not supported";
        return false;
    }
    unsigned long long row = static_cast<unsigned long long>(info.width) * bytesPerPixel;
    unsigned long long frame = row * info.height;
    if (row > INT_MAX || frame > (1ull << 30)) {
        *why = "a page of " + std::to_string(info.width) + " x " + std::to_string(info.height) + " is too large";
        return false;
    }
    l.rowBytes = static_cast<int>(row);
    l.rows = static_cast<int>(info.height);
    l.frameBytes = static_cast<size_t>(frame);
    *out = l;
    return true;
}

bool IsGreyRamp(const tagRGBQUAD* pal) {
    for (int i = 0; i < 256; ++i)
        if (pal[i].rgbBlue != i || pal[i].rgbGreen != i || pal[i].rgbRed != i) return false;
    return true;
}

std::string ColourText(const _GFILE_INFO& info, const tagRGBQUAD* palette) {
    if (info.bayer) return "colour mosaic";
    if (info.colorFormat == 1 && palette && info.bitsPerPixel < 8) {
        bool grey = true;
        for (unsigned k = 0; k < 1u << info.bitsPerPixel; ++k)
            grey = grey && palette[k].rgbRed == palette[k].rgbGreen && palette[k].rgbGreen == palette[k].rgbBlue;
        return grey ? "grey" : "colour palette";
    }
    if (info.colorFormat == 1) return info.bitsPerPixel > 8 || !palette || IsGreyRamp(palette) ? "grey" : "colour palette";
    return ColorFormatName(info.colorFormat);
}

bool SameKind(const _GFILE_INFO& a, const _GFILE_INFO& b) {
    auto colour = [](const _GFILE_INFO& i) { return i.colorFormat == 2 || i.colorFormat == 4; };
    // 8-bit RGBA is described as 32 bits, or by its colour samples as 24 (PNG).
    auto bits = [](const _GFILE_INFO& i) { return i.colorFormat == 4 && i.bitsPerPixel == 24 ? 32u : i.bitsPerPixel; };
    return a.width == b.width && a.height == b.height && bits(a) == bits(b) &&
           colour(a) == colour(b) && (a.bayer != 0) == (b.bayer != 0);
}

std::string KindText(const _GFILE_INFO& info) {
    std::string s = std::to_string(info.bitsPerPixel) + "-bit ";
    if (info.bayer) return s + "mosaic";
    // A one-channel page is grey whether or not a palette comes with it.
    return s + (info.colorFormat <= 1 ? "grey" : ColorFormatName(info.colorFormat));
}

}  // namespace cli

// Pages made ready for people: 8-bit display pictures, scaling, the contact
// sheet with page numbers, and the PSNR of a lossy round trip.
#include <cmath>
#include <cstring>

#include "image.h"

#include "errors.h"
#include "files.h"
#include "format_table.h"
#include "sink.h"
#include "source.h"

namespace cli {

namespace {


// A deep sample shown with its 8 most significant bits.
uint8_t To8(unsigned v, int depth) {
    if (depth <= 8) return static_cast<uint8_t>(v > 255 ? 255 : v);
    unsigned s = v >> (depth - 8);
    return static_cast<uint8_t>(s > 255 ? 255 : s);
}

}  // namespace

Picture ToPicture(const Source& src, const std::vector<uint8_t>& pixels, bool demosaic) {
    return ToPicture(src.info(), src.layout(), src.palette(), pixels, demosaic);
}

Picture ToPicture(const _GFILE_INFO& info, const Layout& layout, const tagRGBQUAD* pal,
                  const std::vector<uint8_t>& pixels, bool demosaic) {
    Layout l = layout;
    const std::vector<uint8_t>* data = &pixels;
    std::vector<uint8_t> colour;
    if (l.mosaic && demosaic) {
        // Raw mosaic samples are seen in colour.
        colour.resize(static_cast<size_t>(info.width) * info.height * 3 * l.sampleBytes);
        if (pixels.size() >= static_cast<size_t>(info.width) * info.height * l.sampleBytes &&
            DemosaicGFilePage(&info, pixels.data(), colour.data()) == 0) {
            data = &colour;
            l.channels = 3;
        }
    }
    Picture pic;
    pic.width = static_cast<int>(info.width);
    pic.height = static_cast<int>(info.height);
    const size_t n = static_cast<size_t>(pic.width) * pic.height;
    const bool colourPalette = l.palette && pal && !IsGreyRamp(pal);
    pic.channels = (l.channels >= 3 || colourPalette) ? 3 : 1;
    pic.pixels.resize(n * pic.channels);
    const size_t stride = static_cast<size_t>(l.channels) * l.sampleBytes;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = data->data() + i * stride;
        uint8_t* q = pic.pixels.data() + i * pic.channels;
        if (l.channels >= 3) {
            for (int c = 0; c < 3; ++c) q[c] = To8(SampleAt(p + c * l.sampleBytes, l.sampleBytes), l.depth);
        } else if (colourPalette) {
            q[0] = pal[*p].rgbBlue;
            q[1] = pal[*p].rgbGreen;
            q[2] = pal[*p].rgbRed;
        } else {
            q[0] = To8(SampleAt(p, l.sampleBytes), l.depth);
        }
    }
    return pic;
}

Picture ScaleDown(const Picture& in, int maxWidth) {
    if (in.width <= maxWidth) return in;
    Picture out;
    out.channels = in.channels;
    out.width = maxWidth;
    out.height = std::max(1, static_cast<int>(static_cast<long long>(in.height) * maxWidth / in.width));
    out.pixels.resize(static_cast<size_t>(out.width) * out.height * out.channels);
    for (int y = 0; y < out.height; ++y) {
        int y0 = static_cast<int>(static_cast<long long>(y) * in.height / out.height);
        int y1 = std::max(y0 + 1, static_cast<int>(static_cast<long long>(y + 1) * in.height / out.height));
        for (int x = 0; x < out.width; ++x) {
            int x0 = static_cast<int>(static_cast<long long>(x) * in.width / out.width);
            int x1 = std::max(x0 + 1, static_cast<int>(static_cast<long long>(x + 1) * in.width / out.width));
            for (int c = 0; c < in.channels; ++c) {
                unsigned long sum = 0;
                for (int sy = y0; sy < y1; ++sy)
                    for (int sx = x0; sx < x1; ++sx)
                        sum += in.pixels[(static_cast<size_t>(sy) * in.width + sx) * in.channels + c];
                unsigned long count = static_cast<unsigned long>(y1 - y0) * static_cast<unsigned long>(x1 - x0);
                out.pixels[(static_cast<size_t>(y) * out.width + x) * out.channels + c] =
                    static_cast<uint8_t>((sum + count / 2) / count);
            }
        }
    }
    return out;
}

namespace {

// Digits 0-9 as 3 x 5 dots, one row per 3-bit group, top row first.
const uint16_t kDigits[10] = {
    0x7B6F, 0x2C97, 0x73E7, 0x73CF, 0x5BC9, 0x79CF, 0x79EF, 0x7249, 0x7BEF, 0x7BCF,
};
constexpr int kDot = 2;                  // each dot is 2 x 2 pixels
constexpr int kLabelHeight = 5 * kDot + 4;
constexpr int kMargin = 4;

void Put(Picture* pic, int x, int y, uint8_t v) {
    if (x < 0 || y < 0 || x >= pic->width || y >= pic->height) return;
    uint8_t* q = pic->pixels.data() + (static_cast<size_t>(y) * pic->width + x) * pic->channels;
    for (int c = 0; c < pic->channels; ++c) q[c] = v;
}

void DrawNumber(Picture* pic, int x, int y, int number) {
    std::string text = std::to_string(number);
    for (char ch : text) {
        uint16_t glyph = kDigits[ch - '0'];
        for (int row = 0; row < 5; ++row)
            for (int col = 0; col < 3; ++col)
                if (glyph & (1u << (14 - row * 3 - col)))
                    for (int dy = 0; dy < kDot; ++dy)
                        for (int dx = 0; dx < kDot; ++dx) Put(pic, x + col * kDot + dx, y + row * kDot + dy, 255);
        x += 4 * kDot;
    }
}

}  // namespace

Picture ContactSheet(const std::vector<Picture>& tiles, const std::vector<int>& labels, int columns) {
    Picture sheet;
    if (tiles.empty()) return sheet;
    int tw = 0, th = 0;
    sheet.channels = 1;
    for (const Picture& t : tiles) {
        tw = std::max(tw, t.width);
        th = std::max(th, t.height);
        if (t.channels == 3) sheet.channels = 3;
    }
    columns = std::max(1, std::min(columns, static_cast<int>(tiles.size())));
    int rowsOfTiles = static_cast<int>((tiles.size() + columns - 1) / columns);
    sheet.width = kMargin + columns * (tw + kMargin);
    sheet.height = kMargin + rowsOfTiles * (th + kLabelHeight + kMargin);
    sheet.pixels.assign(static_cast<size_t>(sheet.width) * sheet.height * sheet.channels, 40);
    for (size_t i = 0; i < tiles.size(); ++i) {
        const Picture& t = tiles[i];
        int x0 = kMargin + static_cast<int>(i % columns) * (tw + kMargin);
        int y0 = kMargin + static_cast<int>(i / columns) * (th + kLabelHeight + kMargin);
        for (int y = 0; y < t.height; ++y)
            for (int x = 0; x < t.width; ++x) {
                const uint8_t* p = t.pixels.data() + (static_cast<size_t>(y) * t.width + x) * t.channels;
                uint8_t* q =
                    sheet.pixels.data() + (static_cast<size_t>(y0 + y) * sheet.width + x0 + x) * sheet.channels;
                for (int c = 0; c < sheet.channels; ++c) q[c] = p[t.channels == 3 ? c : 0];
            }
        DrawNumber(&sheet, x0 + 2, y0 + th + 2, labels[i]);
    }
    return sheet;
}

void ErrorSum::Add(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const Layout& layout) {
    const size_t n = std::min(a.size(), b.size()) / layout.sampleBytes;
    for (size_t i = 0; i < n; ++i) {
        double d = static_cast<double>(SampleAt(a.data() + i * layout.sampleBytes, layout.sampleBytes)) -
                   static_cast<double>(SampleAt(b.data() + i * layout.sampleBytes, layout.sampleBytes));
        squares += d * d;
    }
    samples += static_cast<double>(n);
    peak = std::pow(2.0, layout.sampleBytes == 1 ? 8 : layout.depth) - 1.0;
}

double ErrorSum::Psnr() const {
    if (squares == 0 || samples == 0) return INFINITY;
    return 10.0 * std::log10(peak * peak / (squares / samples));
}

std::string PagePng(const _GFILE_INFO& info, const tagRGBQUAD* palette, const std::vector<uint8_t>& pixels,
                    const Record* record) {
    const std::string dir = MakeTempDir(), path = dir + "/page.png";
    std::string bytes;
    try {
        Sink sink(path, 1);
        sink.Write(0, info, palette, pixels, record);
        sink.Finish();
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) Fail(path + ": cannot read the PNG back");
        char buf[1 << 16];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
        fclose(f);
    } catch (...) {
        RemoveTree(dir);
        throw;
    }
    RemoveTree(dir);
    return bytes;
}

void WritePicture(const std::string& path, const Picture& pic) {
    _GFILE_INFO info{};
    info.size = sizeof info;
    info.width = static_cast<uint32_t>(pic.width);
    info.height = static_cast<uint32_t>(pic.height);
    info.bitsPerPixel = pic.channels == 3 ? 24 : 8;
    info.colorFormat = pic.channels == 3 ? 2 : 0;
    Sink sink(path, 1);
    if (IsSingleImageType(sink.type()) && path.find('%') != std::string::npos)
        BadUsage(path + ": a picture is one file, not a numbered series");
    sink.Write(0, info, nullptr, pic.pixels, nullptr);
    sink.Finish();
}

}  // namespace cli

// Bilinear demosaic of raw colour-mosaic pages: every missing colour of a
// pixel is the mean of the nearest samples of that colour. Shared by the
// tool's conversions, contact sheets and previews, and open to applications.
#include <cstdint>
#include <cstring>
#include <new>

#include "Kadrix.h"

namespace {

// Mirrors an index that left the image back in; mirroring by two keeps the
// colour of the mosaic site.
inline int Mirror(int i, int n) {
    if (n == 1) return 0;
    if (i < 0) return n >= 2 && -i < n ? -i : 0;
    if (i >= n) return 2 * n - 2 - i >= 0 ? 2 * n - 2 - i : n - 1;
    return i;
}

// The red site of the 2 x 2 cell for each phase. The camera's frames give
// two of them: phase 0 (the camera's code 1) starts green, red / blue, green
// and phase 3 (the camera's code 0) blue, green / green, red; the other two
// complete the camera's order.
constexpr int kRedX[4] = {1, 0, 0, 1};
constexpr int kRedY[4] = {0, 1, 0, 1};

int PhaseOfRed(int x, int y) {
    for (int p = 0; p < 4; ++p)
        if (kRedX[p] == x && kRedY[p] == y) return p;
    return 0;
}

template <typename T>
void Demosaic(const T* raw, T* out, int width, int height, int phase) {
    // Red lies on the site (redX, redY) of every 2 x 2 cell, blue diagonally across.
    const int redX = kRedX[phase & 3], redY = kRedY[phase & 3];
    auto at = [&](int x, int y) -> unsigned {
        return raw[static_cast<size_t>(Mirror(y, height)) * static_cast<size_t>(width) + Mirror(x, width)];
    };
    for (int y = 0; y < height; ++y) {
        const bool redRow = (y & 1) == redY;
        for (int x = 0; x < width; ++x) {
            const bool redColumn = (x & 1) == redX;
            const unsigned v = at(x, y);
            const unsigned cross = (at(x - 1, y) + at(x + 1, y) + at(x, y - 1) + at(x, y + 1) + 2) / 4;
            const unsigned diagonal =
                (at(x - 1, y - 1) + at(x + 1, y - 1) + at(x - 1, y + 1) + at(x + 1, y + 1) + 2) / 4;
            const unsigned across = (at(x - 1, y) + at(x + 1, y) + 1) / 2;
            const unsigned along = (at(x, y - 1) + at(x, y + 1) + 1) / 2;
            unsigned r, g, b;
            if (redRow && redColumn) {
                r = v, g = cross, b = diagonal;
            } else if (!redRow && !redColumn) {
                b = v, g = cross, r = diagonal;
            } else if (redRow) {  // green between reds in its row, blues above and below
                g = v, r = across, b = along;
            } else {  // green between blues in its row, reds above and below
                g = v, b = across, r = along;
            }
            T* q = out + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
            q[0] = static_cast<T>(b);
            q[1] = static_cast<T>(g);
            q[2] = static_cast<T>(r);
        }
    }
}

}  // namespace

extern "C" KADRIX_API int DemosaicGFilePage(const _GFILE_INFO* info, const unsigned char* raw, unsigned char* out) {
    if (!info || !raw || !out || !info->bayer || info->width == 0 || info->height == 0 ||
        info->width > 0x7FFFFFFFu || info->height > 0x7FFFFFFFu)
        return GFILE_ERR_HANDLE;
    const int width = static_cast<int>(info->width), height = static_cast<int>(info->height);
    const int phase = static_cast<int>(info->bayerPattern & 3);
    if (info->bitsPerPixel > 24) {
        // 16-bit words may sit at any address in the caller's buffers.
        const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
        uint16_t* in16 = new (std::nothrow) uint16_t[n];
        uint16_t* out16 = new (std::nothrow) uint16_t[n * 3];
        if (!in16 || !out16) {
            delete[] in16;
            delete[] out16;
            return GFILE_ERR_HANDLE;
        }
        memcpy(in16, raw, n * 2);
        Demosaic(in16, out16, width, height, phase);
        memcpy(out, out16, n * 6);
        delete[] in16;
        delete[] out16;
    } else {
        Demosaic(raw, out, width, height, phase);
    }
    return 0;
}

extern "C" KADRIX_API unsigned ShiftGMosaicPhase(unsigned phase, unsigned x, unsigned y) {
    return static_cast<unsigned>(PhaseOfRed(kRedX[phase & 3] ^ static_cast<int>(x & 1), kRedY[phase & 3] ^ static_cast<int>(y & 1)));
}

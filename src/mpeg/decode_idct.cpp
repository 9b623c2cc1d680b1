// Integer inverse DCT after Chen and Wang: a separable row and column pass
// with 11-bit (rows) and 8-bit (columns) fixed-point constants.
#include "mpeg/decode_internal.h"

namespace kadrix {
namespace mpegdec {

namespace {

// 2048 * sqrt(2) * cos(k * pi / 16)
constexpr int W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

short idctClip[1024];  // entry 512 + i: i limited to -256..255

inline short Clip(int v) {
    if (v < -512) v = -512;
    if (v > 511) v = 511;
    return idctClip[v + 512];
}

// The final butterfly; 64-bit because hostile coefficients can push the
// product past 32 bits.
inline int Rotate(int v) { return static_cast<int>((181LL * v + 128) >> 8); }

void Row(short* b) {
    int x1 = b[4] * 2048, x2 = b[6], x3 = b[2], x4 = b[1], x5 = b[7], x6 = b[5], x7 = b[3];
    if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
        short v = static_cast<short>(b[0] * 8);
        for (int i = 0; i < 8; ++i) b[i] = v;
        return;
    }
    int x0 = (b[0] * 2048) + 128;
    int x8 = W7 * (x4 + x5);
    x4 = x8 + (W1 - W7) * x4;
    x5 = x8 - (W1 + W7) * x5;
    x8 = W3 * (x6 + x7);
    x6 = x8 - (W3 - W5) * x6;
    x7 = x8 - (W3 + W5) * x7;

    x8 = x0 + x1;
    x0 -= x1;
    x1 = W6 * (x3 + x2);
    x2 = x1 - (W2 + W6) * x2;
    x3 = x1 + (W2 - W6) * x3;
    x1 = x4 + x6;
    x4 -= x6;
    x6 = x5 + x7;
    x5 -= x7;

    x7 = x8 + x3;
    x8 -= x3;
    x3 = x0 + x2;
    x0 -= x2;
    x2 = Rotate(x4 + x5);
    x4 = Rotate(x4 - x5);

    b[0] = static_cast<short>((x7 + x1) >> 8);
    b[1] = static_cast<short>((x3 + x2) >> 8);
    b[2] = static_cast<short>((x0 + x4) >> 8);
    b[3] = static_cast<short>((x8 + x6) >> 8);
    b[4] = static_cast<short>((x8 - x6) >> 8);
    b[5] = static_cast<short>((x0 - x4) >> 8);
    b[6] = static_cast<short>((x3 - x2) >> 8);
    b[7] = static_cast<short>((x7 - x1) >> 8);
}

void Column(short* b) {
    int x1 = b[8 * 4] * 256, x2 = b[8 * 6], x3 = b[8 * 2], x4 = b[8 * 1], x5 = b[8 * 7], x6 = b[8 * 5],
        x7 = b[8 * 3];
    if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
        short v = Clip((b[0] + 32) >> 6);
        for (int i = 0; i < 8; ++i) b[8 * i] = v;
        return;
    }
    int x0 = (b[0] * 256) + 8192;
    int x8 = W7 * (x4 + x5) + 4;
    x4 = (x8 + (W1 - W7) * x4) >> 3;
    x5 = (x8 - (W1 + W7) * x5) >> 3;
    x8 = W3 * (x6 + x7) + 4;
    x6 = (x8 - (W3 - W5) * x6) >> 3;
    x7 = (x8 - (W3 + W5) * x7) >> 3;

    x8 = x0 + x1;
    x0 -= x1;
    x1 = W6 * (x3 + x2) + 4;
    x2 = (x1 - (W2 + W6) * x2) >> 3;
    x3 = (x1 + (W2 - W6) * x3) >> 3;
    x1 = x4 + x6;
    x4 -= x6;
    x6 = x5 + x7;
    x5 -= x7;

    x7 = x8 + x3;
    x8 -= x3;
    x3 = x0 + x2;
    x0 -= x2;
    x2 = Rotate(x4 + x5);
    x4 = Rotate(x4 - x5);

    b[8 * 0] = Clip((x7 + x1) >> 14);
    b[8 * 1] = Clip((x3 + x2) >> 14);
    b[8 * 2] = Clip((x0 + x4) >> 14);
    b[8 * 3] = Clip((x8 + x6) >> 14);
    b[8 * 4] = Clip((x8 - x6) >> 14);
    b[8 * 5] = Clip((x0 - x4) >> 14);
    b[8 * 6] = Clip((x3 - x2) >> 14);
    b[8 * 7] = Clip((x7 - x1) >> 14);
}

}  // namespace

void Initialize_Fast_IDCT() {
    for (int i = -512; i < 512; ++i) idctClip[i + 512] = static_cast<short>(i < -256 ? -256 : (i > 255 ? 255 : i));
}

void Fast_IDCT(short* block) {
    for (int i = 0; i < 8; ++i) Row(block + 8 * i);
    for (int i = 0; i < 8; ++i) Column(block + i);
}

}  // namespace mpegdec
}  // namespace kadrix

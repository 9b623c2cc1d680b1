// White balance of a raw TP2 mosaic frame, in place, with the gains of the
// frame's own record (camera byte order on entry and on return).
#include <cstring>

#include "core/internal.h"

namespace {

float AsFloat(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

uint8_t Scaled(uint8_t sample, float gain) {
    float v = static_cast<float>(sample) * gain;
    if (v > 255.0f) return 255;
    if (v > 0.0f) return static_cast<uint8_t>(v);  // truncated toward zero
    return 0;  // negative (or not a number): no light
}

// Multiplies every second sample of every second row, from (row0, col0).
void CorrectSites(uint8_t* pixels, unsigned width, unsigned height, unsigned row0, unsigned col0, float gain) {
    for (unsigned r = row0; r < height; r += 2) {
        uint8_t* row = pixels + static_cast<size_t>(r) * width;
        for (unsigned c = col0; c < width; c += 2) row[c] = Scaled(row[c], gain);
    }
}

}  // namespace

KADRIX_API void CorrectTP2Data(void* pixels, BORDER_DATA* record) {
    if (!pixels || !record) return;
    ChangeBorderEndianess(record);
    const unsigned width = record->frameWidth;
    const unsigned height = record->frameHeight;
    float red = record->whiteBalanceRed;
    float green = record->whiteBalanceGreen;
    float blue = record->whiteBalanceBlue;
    uint8_t* p = static_cast<uint8_t*>(pixels);

    if (record->bayerPattern == 1) {
        // G R / B G
        CorrectSites(p, width, height, 0, 0, green);
        CorrectSites(p, width, height, 0, 1, red);
        CorrectSites(p, width, height, 1, 0, blue);
        CorrectSites(p, width, height, 1, 1, green);
    } else {
        // B G / G R; each gain takes the off-diagonal terms of its colour's
        // row of the colour matrix.
        uint32_t m[9];
        memcpy(m, reinterpret_cast<const uint8_t*>(record) + offsetof(BORDER_DATA, colorMatrix), sizeof m);
        red = (AsFloat(m[1]) / 65535.0f + red) + AsFloat(m[2]) / 65535.0f;
        green = (AsFloat(m[3]) / 65535.0f + green) + AsFloat(m[5]) / 65535.0f;
        blue = (AsFloat(m[6]) / 65535.0f + blue) + AsFloat(m[7]) / 65535.0f;
        CorrectSites(p, width, height, 0, 0, blue);
        CorrectSites(p, width, height, 0, 1, green);
        CorrectSites(p, width, height, 1, 0, green);
        CorrectSites(p, width, height, 1, 1, red);
    }
    ChangeBorderEndianess(record);
}

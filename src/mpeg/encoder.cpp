// Intra-only MPEG-1 video encoder: one call codes one page as one I picture
// and either starts a stream (page 0) or appends to the stream in the file.
//
// The bytes are fixed by the order of every floating-point operation below
// (conversion, forward DCT, rate control, VBV delay): the vector paths
// compute each lane with exactly the scalar operations, in the same order,
// and the build forbids fused multiply-add contraction.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "core/internal.h"
#include "mpeg/encoder_tables.h"

namespace {

using namespace kadrix::mpegenc;

constexpr double kBitRate = 104000000.0;
constexpr int kBitRateField = 260000;  // units of 400 bit/s, rounded up
constexpr int kVbvBufferField = 20;    // units of 16384 bits
constexpr int kMaxSize = 4095;         // 12-bit size fields
constexpr int kMaxMacroblockRows = 175;  // slice start codes 01..AF
constexpr double kAverageActivity = 400.0;

// VBV bookkeeping that lives for the whole process: the decoding time of the
// last picture and the delay of the next one, in 90 kHz ticks.
double g_vbvDecodingTime = 0.0;
double g_vbvNextDelay = 0.0;

struct FrameRate {
    int code;
    double rate;
};

FrameRate ChooseFrameRate(float frameRate) {
    const double fr = frameRate;
    if (!(fr >= 24.0)) return {1, 24000.0 / 1001.0};  // also zero, negative and NaN
    if (fr >= 100.0) return {3, 25.0};
    const int n = static_cast<int>(fr);
    if (n == 24) return {2, 24.0};
    if (n <= 26) return {3, 25.0};
    if (n <= 29) return {4, 30000.0 / 1001.0};
    if (n <= 39) return {5, 30.0};
    if (n <= 54) return {6, 50.0};
    if (n <= 59) return {7, 60000.0 / 1001.0};
    return {8, 60.0};
}

// ---------------------------------------------------------------------------
// Bit writer: most significant bit first, bytes collected in a buffer that
// goes to the stream whenever it is full.
// ---------------------------------------------------------------------------
class BitWriter {
public:
    static constexpr size_t kCapacity = 1 << 16;

    bool Init() {
        buffer_.reset(new (std::nothrow) uint8_t[kCapacity]);
        return buffer_ != nullptr;
    }
    void Attach(FILE* f) { file_ = f; }

    void Put(uint32_t value, int bits) {
        acc_ = (acc_ << bits) | value;
        pending_ += bits;
        while (pending_ >= 8) {
            pending_ -= 8;
            buffer_[used_++] = static_cast<uint8_t>(acc_ >> pending_);
            if (used_ == kCapacity) Drain();
        }
    }
    void Put(const Vlc& v) { Put(v.code, v.length); }
    void AlignZero() {
        if (pending_) Put(0, 8 - pending_);
    }
    void StartCode(uint8_t code) {
        AlignZero();
        Put(0x000001, 24);
        Put(code, 8);
    }
    void Bytes(const char* text, size_t n) {
        for (size_t i = 0; i < n; ++i) Put(static_cast<uint8_t>(text[i]), 8);
    }
    long long BitCount() const { return (drained_ + static_cast<long long>(used_)) * 8 + pending_; }
    // Writes what is left; false when any write failed.
    bool Finish() {
        Drain();
        return !failed_;
    }

private:
    void Drain() {
        if (used_ && fwrite(buffer_.get(), 1, used_, file_) != used_) failed_ = true;
        drained_ += static_cast<long long>(used_);
        used_ = 0;
    }

    std::unique_ptr<uint8_t[]> buffer_;
    FILE* file_ = nullptr;
    size_t used_ = 0;
    long long drained_ = 0;
    uint64_t acc_ = 0;
    int pending_ = 0;
    bool failed_ = false;
};

// ---------------------------------------------------------------------------
// Input conversion to YCbCr
// ---------------------------------------------------------------------------
const double kCu = 0.5 / (1.0 - 0.114);
const double kCv = 0.5 / (1.0 - 0.299);

struct Ycc {
    uint8_t y, cb, cr;
};

inline Ycc ConvertPixel(double b, double g, double r) {
    const double y = r * 0.299 + g * 0.587 + b * 0.114;
    Ycc out;
    out.y = static_cast<uint8_t>(static_cast<int>(y * 0.85546875 + 16.5));
    out.cb = static_cast<uint8_t>(static_cast<int>((b - y) * kCu * 0.875 + 128.5));
    out.cr = static_cast<uint8_t>(static_cast<int>((r - y) * kCv * 0.875 + 128.5));
    return out;
}

typedef double v4d __attribute__((vector_size(32)));
typedef int v4si __attribute__((vector_size(16)));

// One row of blue-green-red pixels; each lane does the scalar operations of
// ConvertPixel in their order.
__attribute__((target_clones("avx2", "default"))) void ConvertColourRow(const uint8_t* bgr, int width, uint8_t* y,
                                                                          uint8_t* cb, uint8_t* cr) {
    int x = 0;
    for (; x + 4 <= width; x += 4) {
        const uint8_t* p = bgr + 3 * x;
        v4d b = {double(p[0]), double(p[3]), double(p[6]), double(p[9])};
        v4d g = {double(p[1]), double(p[4]), double(p[7]), double(p[10])};
        v4d r = {double(p[2]), double(p[5]), double(p[8]), double(p[11])};
        v4d l = r * 0.299 + g * 0.587 + b * 0.114;
        v4si yi = __builtin_convertvector(l * 0.85546875 + 16.5, v4si);
        v4si bi = __builtin_convertvector((b - l) * kCu * 0.875 + 128.5, v4si);
        v4si ri = __builtin_convertvector((r - l) * kCv * 0.875 + 128.5, v4si);
        for (int k = 0; k < 4; ++k) {
            y[x + k] = static_cast<uint8_t>(yi[k]);
            cb[x + k] = static_cast<uint8_t>(bi[k]);
            cr[x + k] = static_cast<uint8_t>(ri[k]);
        }
    }
    for (; x < width; ++x) {
        const uint8_t* p = bgr + 3 * x;
        Ycc c = ConvertPixel(p[0], p[1], p[2]);
        y[x] = c.y;
        cb[x] = c.cb;
        cr[x] = c.cr;
    }
}

// A grey byte has only 256 values: convert each once.
struct GreyTable {
    Ycc entry[256];
    GreyTable() {
        for (int v = 0; v < 256; ++v) entry[v] = ConvertPixel(v, v, v);
    }
};
const GreyTable kGrey;

// Coded-size planes; the chrominance planes are first kept at full size.
struct Planes {
    int width = 0, height = 0;        // picture
    int codedW = 0, codedH = 0;       // luminance, multiples of 16
    std::unique_ptr<uint8_t[]> y, cbFull, crFull, half, cb, cr;

    bool Allocate(int w, int h) {
        width = w;
        height = h;
        codedW = (w + 15) / 16 * 16;
        codedH = (h + 15) / 16 * 16;
        const size_t full = static_cast<size_t>(codedW) * codedH;
        y.reset(new (std::nothrow) uint8_t[full]);
        cbFull.reset(new (std::nothrow) uint8_t[full]);
        crFull.reset(new (std::nothrow) uint8_t[full]);
        half.reset(new (std::nothrow) uint8_t[full / 2]);
        cb.reset(new (std::nothrow) uint8_t[full / 4]);
        cr.reset(new (std::nothrow) uint8_t[full / 4]);
        return y && cbFull && crFull && half && cb && cr;
    }
};

// Pixels of a page reduced to 8-bit grey or blue-green-red bytes. Deeper
// pages hold 16-bit host-order samples, of which the top 8 bits are kept.
struct EightBitPage {
    const uint8_t* pixels = nullptr;
    bool colour = false;
    std::unique_ptr<uint8_t[]> storage;

    bool From(const uint8_t* in, int width, int height, unsigned bitsPerPixel) {
        colour = bitsPerPixel > 23;
        unsigned depth = 8;
        if (bitsPerPixel >= 9 && bitsPerPixel <= 16) depth = bitsPerPixel;
        if (bitsPerPixel >= 25 && bitsPerPixel <= 48) depth = (bitsPerPixel + 2) / 3;
        if (depth == 8) {
            pixels = in;
            return true;
        }
        const size_t samples = static_cast<size_t>(width) * height * (colour ? 3 : 1);
        storage.reset(new (std::nothrow) uint8_t[samples]);
        if (!storage) return false;
        const unsigned shift = depth - 8;
        for (size_t i = 0; i < samples; ++i) {
            uint16_t v;
            memcpy(&v, in + 2 * i, 2);
            storage[i] = static_cast<uint8_t>(std::min(v >> shift, 255));
        }
        pixels = storage.get();
        return true;
    }
};

void ExtendBorders(uint8_t* plane, int width, int height, int codedW, int codedH) {
    for (int row = 0; row < height; ++row) {
        uint8_t* p = plane + static_cast<size_t>(row) * codedW;
        memset(p + width, p[width - 1], static_cast<size_t>(codedW - width));
    }
    for (int row = height; row < codedH; ++row)
        memcpy(plane + static_cast<size_t>(row) * codedW, plane + static_cast<size_t>(height - 1) * codedW,
               static_cast<size_t>(codedW));
}

inline uint8_t Clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The 12-tap halving filter at even position i of n samples spaced `stride`
// apart; the samples around it come from `at(k)` with k clamped to 0..n-1.
template <class At>
inline uint8_t HalveAt(At at, int i) {
    const int sum = 228 * (at(i) + at(i + 1)) + 70 * (at(i - 1) + at(i + 2)) - 37 * (at(i - 2) + at(i + 3)) -
                    21 * (at(i - 3) + at(i + 4)) + 11 * (at(i - 4) + at(i + 5)) + 5 * (at(i - 5) + at(i + 6)) +
                    256;
    return Clip255(sum >> 9);
}

// Halves n samples (n even, stride apart) into n / 2 outputs (ostride apart).
__attribute__((target_clones("avx2", "default"))) void HalveLine(const uint8_t* s, int n, int stride, uint8_t* out,
                                                                 int ostride) {
    auto clamped = [&](int k) { return static_cast<int>(s[static_cast<ptrdiff_t>(std::clamp(k, 0, n - 1)) * stride]); };
    auto direct = [&](int k) { return static_cast<int>(s[static_cast<ptrdiff_t>(k) * stride]); };
    for (int i = 0; i < n; i += 2) {
        const bool inside = i >= 5 && i + 6 <= n - 1;
        out[static_cast<ptrdiff_t>(i / 2) * ostride] = inside ? HalveAt(direct, i) : HalveAt(clamped, i);
    }
}

// Vertical halving of whole rows at once, so that the loop runs along
// contiguous memory: out row j/2 from rows j-5..j+6 of `in` (clamped).
__attribute__((target_clones("avx2", "default"))) void HalveRows(const uint8_t* in, int width, int height,
                                                                 uint8_t* out) {
    for (int j = 0; j < height; j += 2) {
        const uint8_t* r[12];
        for (int t = 0; t < 12; ++t)
            r[t] = in + static_cast<size_t>(std::clamp(j - 5 + t, 0, height - 1)) * width;
        uint8_t* o = out + static_cast<size_t>(j / 2) * width;
        for (int x = 0; x < width; ++x) {
            const int sum = 228 * (r[5][x] + r[6][x]) + 70 * (r[4][x] + r[7][x]) - 37 * (r[3][x] + r[8][x]) -
                            21 * (r[2][x] + r[9][x]) + 11 * (r[1][x] + r[10][x]) + 5 * (r[0][x] + r[11][x]) + 256;
            o[x] = Clip255(sum >> 9);
        }
    }
}

void ConvertPage(const EightBitPage& page, Planes& pl) {
    const int w = pl.width, h = pl.height, cw = pl.codedW, ch = pl.codedH;
    for (int row = 0; row < h; ++row) {
        const size_t at = static_cast<size_t>(row) * cw;
        uint8_t *y = pl.y.get() + at, *cb = pl.cbFull.get() + at, *cr = pl.crFull.get() + at;
        if (page.colour) {
            ConvertColourRow(page.pixels + static_cast<size_t>(row) * w * 3, w, y, cb, cr);
        } else {
            const uint8_t* g = page.pixels + static_cast<size_t>(row) * w;
            for (int x = 0; x < w; ++x) {
                const Ycc& c = kGrey.entry[g[x]];
                y[x] = c.y;
                cb[x] = c.cb;
                cr[x] = c.cr;
            }
        }
    }
    ExtendBorders(pl.y.get(), w, h, cw, ch);
    uint8_t* chroma[2] = {pl.cbFull.get(), pl.crFull.get()};
    uint8_t* halved[2] = {pl.cb.get(), pl.cr.get()};
    for (int c = 0; c < 2; ++c) {
        ExtendBorders(chroma[c], w, h, cw, ch);
        for (int row = 0; row < ch; ++row)
            HalveLine(chroma[c] + static_cast<size_t>(row) * cw, cw, 1, pl.half.get() + static_cast<size_t>(row) * (cw / 2),
                      1);
        HalveRows(pl.half.get(), cw / 2, ch, halved[c]);
    }
}

// ---------------------------------------------------------------------------
// Forward DCT: F = C X C^T in double precision, rows first, each output a
// sum over k = 0..7 in that order, rounded as floor(s + 0.499999).
// ---------------------------------------------------------------------------
struct DctMatrix {
    double c[8][8];   // c[u][x]
    double ct[8][8];  // transposed
    DctMatrix() {
        for (int u = 0; u < 8; ++u)
            for (int x = 0; x < 8; ++x) {
                const double k = u == 0 ? std::sqrt(1.0 / 8.0) : 0.5;
                c[u][x] = k * std::cos(M_PI * u * (2 * x + 1) / 16.0);
                ct[x][u] = c[u][x];
            }
    }
};
const DctMatrix kDct;

// Transforms one 8x8 block of samples (rows `stride` apart) minus 128.
__attribute__((target_clones("avx2", "default"))) void ForwardDct(const uint8_t* src, int stride, int16_t* out) {
    v4d tmp[8][2];
    for (int i = 0; i < 8; ++i) {
        const uint8_t* row = src + static_cast<ptrdiff_t>(i) * stride;
        v4d s0 = {0, 0, 0, 0}, s1 = {0, 0, 0, 0};
        for (int k = 0; k < 8; ++k) {
            const double v = static_cast<double>(static_cast<int>(row[k]) - 128);
            v4d c0, c1;
            memcpy(&c0, &kDct.ct[k][0], sizeof c0);
            memcpy(&c1, &kDct.ct[k][4], sizeof c1);
            s0 = s0 + c0 * v;
            s1 = s1 + c1 * v;
        }
        tmp[i][0] = s0;
        tmp[i][1] = s1;
    }
    for (int u = 0; u < 8; ++u) {
        v4d s0 = {0, 0, 0, 0}, s1 = {0, 0, 0, 0};
        for (int k = 0; k < 8; ++k) {
            const double c = kDct.c[u][k];
            s0 = s0 + tmp[k][0] * c;
            s1 = s1 + tmp[k][1] * c;
        }
        for (int j = 0; j < 4; ++j) {
            out[8 * u + j] = static_cast<int16_t>(std::floor(s0[j] + 0.499999));
            out[8 * u + 4 + j] = static_cast<int16_t>(std::floor(s1[j] + 0.499999));
        }
    }
}

// ---------------------------------------------------------------------------
// Quantisation and the block syntax
// ---------------------------------------------------------------------------

// Exact unsigned division by a small divisor d (1..128) for numerators
// below 2^24: m = ceil(2^32 / d) leaves an error of n (m d - 2^32) / 2^32 < 1/d.
struct Divisor {
    uint64_t m = 1;
    void Set(uint32_t d) { m = ((1ull << 32) + d - 1) / d; }
    uint32_t Div(uint32_t n) const { return static_cast<uint32_t>((n * m) >> 32); }
};

struct IntraQuantiser {
    Divisor weight[64];
    uint32_t halfWeight[64];
    IntraQuantiser() {
        for (int i = 0; i < 64; ++i) {
            weight[i].Set(kIntraMatrix[i]);
            halfWeight[i] = kIntraMatrix[i] / 2u;
        }
    }
};
const IntraQuantiser kQuant;

// Code, without sign, of each (run, level) pair that has one; length 0 means escape.
struct RunLevelTable {
    Vlc code[64][41] = {};
    RunLevelTable() {
        for (const RunLevelCode& e : kRunLevelCodes) code[e.run][e.level] = {e.code, e.length};
    }
};
const RunLevelTable kRunLevel;

// Quantises a transformed block with quantiser q (2..62) into `levels`
// (natural order); returns the quantised DC.
int QuantiseBlock(const int16_t* f, int q, int16_t* levels) {
    const int f0 = f[0];
    const int dc = f0 >= 0 ? (f0 + 4) / 8 : -((4 - f0) / 8);
    Divisor twoQ;
    twoQ.Set(static_cast<uint32_t>(2 * q));
    const uint32_t bias = static_cast<uint32_t>((3 * q + 2) / 4);
    levels[0] = 0;
    for (int i = 1; i < 64; ++i) {
        const int v = f[i];
        const uint32_t mag = static_cast<uint32_t>(v < 0 ? -v : v);
        const uint32_t a = kQuant.weight[i].Div(32 * mag + kQuant.halfWeight[i]);
        uint32_t level = twoQ.Div(a + bias);
        if (level > 255) level = 255;
        levels[i] = static_cast<int16_t>(v < 0 ? -static_cast<int>(level) : static_cast<int>(level));
    }
    return dc;
}

void WriteDcDifference(BitWriter& bw, int diff, const Vlc* sizeCodes) {
    const int mag = diff < 0 ? -diff : diff;
    int size = 0;
    while ((mag >> size) != 0) ++size;
    bw.Put(sizeCodes[size]);
    if (size) bw.Put(static_cast<uint32_t>(diff > 0 ? diff : diff + (1 << size) - 1), size);
}

void WriteBlock(BitWriter& bw, const int16_t* levels, int dcDiff, bool luminance) {
    WriteDcDifference(bw, dcDiff, luminance ? kDcSizeLuma : kDcSizeChroma);
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        const int level = levels[kZigZag[k]];
        if (level == 0) {
            ++run;
            continue;
        }
        const int mag = level < 0 ? -level : level;
        const Vlc code = mag <= 40 ? kRunLevel.code[run][mag] : Vlc{0, 0};
        if (code.length) {
            bw.Put((static_cast<uint32_t>(code.code) << 1) | (level < 0 ? 1u : 0u), code.length + 1);
        } else {
            bw.Put(kEscape);
            bw.Put(static_cast<uint32_t>(run), 6);
            if (level > 127)
                bw.Put(static_cast<uint32_t>(level), 16);  // 0x00, then the level
            else if (level < -127)
                bw.Put(0x8000u | static_cast<uint32_t>(level + 256), 16);
            else
                bw.Put(static_cast<uint32_t>(level) & 0xFF, 8);
        }
        run = 0;
    }
    bw.Put(kEndOfBlock);
}

// Activity of the macroblock at (mx, my): 1 + the least variance of its four
// 8x8 luminance blocks.
double Activity(const Planes& pl, int mx, int my) {
    double least = 0.0;
    for (int b = 0; b < 4; ++b) {
        const uint8_t* p =
            pl.y.get() + static_cast<size_t>(16 * my + 8 * (b >> 1)) * pl.codedW + 16 * mx + 8 * (b & 1);
        unsigned s = 0, s2 = 0;
        for (int i = 0; i < 8; ++i, p += pl.codedW)
            for (int j = 0; j < 8; ++j) {
                s += p[j];
                s2 += p[j] * p[j];
            }
        const double var = s2 / 64.0 - (s / 64.0) * (s / 64.0);
        if (b == 0 || var < least) least = var;
    }
    return 1.0 + least;
}

// floor(x + 0.5) as an int for a value the caller then limits to a small range.
int RoundToInt(double x) {
    const double r = std::floor(x + 0.5);
    return static_cast<int>(std::clamp(r, -1e6, 1e6));
}

int VbvDelay(double frameRate, long long bitCount) {
    double delay = g_vbvNextDelay;
    g_vbvNextDelay = 90000.0 / frameRate;
    if (g_vbvDecodingTime == 0.0) delay = 20.0 * 14336.0 * 90000.0 / kBitRate;  // buffer seven-eighths full
    g_vbvDecodingTime = g_vbvDecodingTime + delay;
    const double v = g_vbvDecodingTime - static_cast<double>(bitCount) * 90000.0 / kBitRate;
    if (!(v > 0.0)) return 0;
    if (v >= 65535.0) return 65535;
    return static_cast<int>(v);
}

struct Encoder {
    Planes planes;
    BitWriter bw;
    int mbWidth = 0, mbHeight = 0;

    void SequenceHeader(int width, int height, int frameRateCode) {
        bw.StartCode(0xB3);
        bw.Put(static_cast<uint32_t>(width), 12);
        bw.Put(static_cast<uint32_t>(height), 12);
        bw.Put(1, 4);  // square pels
        bw.Put(static_cast<uint32_t>(frameRateCode), 4);
        bw.Put(kBitRateField, 18);
        bw.Put(1, 1);  // marker
        bw.Put(kVbvBufferField, 10);
        bw.Put(0, 1);  // constrained parameters
        bw.Put(0, 1);  // no intra matrix
        bw.Put(0, 1);  // no non-intra matrix
    }

    void AcquisitionRecord(float frameRate, int bitsPerPixel) {
        // Always a '.' decimal point, whatever the process locale.
        char text[128];
        char* p = text;
        char* end = text + sizeof text;
        auto append = [&](const char* s) {
            size_t n = std::min(strlen(s), static_cast<size_t>(end - p));
            memcpy(p, s, n);
            p += n;
        };
        append("AcqRate=");
        p = std::to_chars(p, end, static_cast<double>(frameRate), std::chars_format::fixed, 6).ptr;
        append(";BitDepth=");
        p = std::to_chars(p, end, bitsPerPixel).ptr;
        append(";");
        bw.StartCode(0xB2);
        bw.Bytes(text, static_cast<size_t>(p - text));
    }

    void GroupOfPictures() {
        bw.StartCode(0xB8);
        bw.Put(1u << 12, 25);  // time code 0: only its marker bit
        bw.Put(1, 1);          // closed GOP
        bw.Put(0, 1);          // broken link
    }

    void Picture(const FrameRate& fr, long long gopBits) {
        const double F = fr.rate;
        const int mbCount = mbWidth * mbHeight;
        // Rate control for a group of one I picture.
        const long long r = static_cast<long long>(std::floor(2.0 * kBitRate / F + 0.5));
        const long long d = static_cast<long long>(std::floor(10.0 * r / 31.0 + 0.5));
        const long long tMin = static_cast<long long>(std::floor(kBitRate / (8.0 * F) + 0.5));
        const long long T = std::max(gopBits, tMin);
        const long long S = bw.BitCount();
        const long long perMacroblock = T / mbCount;

        bw.StartCode(0x00);
        bw.Put(0, 10);  // temporal reference
        bw.Put(1, 3);   // I picture
        bw.Put(static_cast<uint32_t>(VbvDelay(F, bw.BitCount())), 16);
        bw.Put(0, 1);  // extra bit picture

        int previous = std::clamp(2 * RoundToInt(d * 31.0 / r), 2, 62);
        int written = previous;
        int16_t coef[64], levels[64];
        const int cw = planes.codedW, ccw = cw / 2;
        for (int my = 0, j = 0; my < mbHeight; ++my) {
            bw.StartCode(static_cast<uint8_t>(my + 1));
            bw.Put(static_cast<uint32_t>(written / 2), 5);
            bw.Put(0, 1);  // extra bit slice
            int predictor[3] = {0, 0, 0};
            for (int mx = 0; mx < mbWidth; ++mx, ++j) {
                const long long dj = d + (bw.BitCount() - S) - j * perMacroblock;
                const double qj = dj * 31.0 / r;
                const double act = Activity(planes, mx, my);
                const double n = (2.0 * act + kAverageActivity) / (act + 2.0 * kAverageActivity);
                int q = std::clamp(2 * RoundToInt(qj * n), 2, 62);
                if (q >= 8 && std::abs(q - previous) <= 4) q = previous;
                previous = q;

                bw.Put(1, 1);  // address increment 1
                if (q != written) {
                    bw.Put(1, 2);  // intra with quantiser
                    bw.Put(static_cast<uint32_t>(q / 2), 5);
                    written = q;
                } else {
                    bw.Put(1, 1);  // intra
                }
                for (int b = 0; b < 6; ++b) {
                    const uint8_t* src;
                    int stride;
                    if (b < 4) {
                        src = planes.y.get() + static_cast<size_t>(16 * my + 8 * (b >> 1)) * cw + 16 * mx + 8 * (b & 1);
                        stride = cw;
                    } else {
                        src = (b == 4 ? planes.cb.get() : planes.cr.get()) + static_cast<size_t>(8 * my) * ccw + 8 * mx;
                        stride = ccw;
                    }
                    ForwardDct(src, stride, coef);
                    const int dc = QuantiseBlock(coef, q, levels);
                    const int component = b < 4 ? 0 : b - 3;
                    WriteBlock(bw, levels, dc - predictor[component], b < 4);
                    predictor[component] = dc;
                }
            }
        }
    }
};

bool EncodableSize(int width, int height) {
    return width >= 1 && height >= 1 && width <= kMaxSize && height <= kMaxSize &&
           (height + 15) / 16 <= kMaxMacroblockRows;
}

// Opens the output: a new file, or the existing one positioned on the last
// two bytes of its end code, which the next start code's zero bytes replace.
FILE* OpenOutput(const char* path, bool append) {
    if (!append) return fopen(path, "wb");
    FILE* f = fopen(path, "rb+");
    if (f && fseeko(f, -2, SEEK_END) != 0) {
        fclose(f);
        return nullptr;
    }
    return f;
}

}  // namespace

extern "C" KADRIX_API int mpeg_encode(const char* path, unsigned char* pixels, int append, int width, int height,
                                      int bitsPerPixel, float frameRate) {
    if (!path || !pixels || !EncodableSize(width, height)) return -1;
    const FrameRate fr = ChooseFrameRate(frameRate);
    const unsigned bpp = static_cast<unsigned>(bitsPerPixel);

    // Everything that can fail for want of memory is obtained before the
    // file is touched.
    std::unique_ptr<Encoder> enc(new (std::nothrow) Encoder);
    EightBitPage page;
    if (!enc || !enc->planes.Allocate(width, height) || !enc->bw.Init() || !page.From(pixels, width, height, bpp))
        return -1;
    enc->mbWidth = enc->planes.codedW / 16;
    enc->mbHeight = enc->planes.codedH / 16;
    ConvertPage(page, enc->planes);

    kadrix::File out(OpenOutput(path, append != 0));
    if (!out) return -1;
    enc->bw.Attach(out.get());
    const double savedTime = g_vbvDecodingTime, savedDelay = g_vbvNextDelay;

    if (!append) {
        enc->SequenceHeader(width, height, fr.code);
        if (frameRate > 0.0f) enc->AcquisitionRecord(frameRate, bitsPerPixel);
    }
    const long long gopBits = static_cast<long long>(std::floor(kBitRate / fr.rate + 0.5));
    enc->GroupOfPictures();
    enc->Picture(fr, gopBits);
    enc->bw.StartCode(0xB7);
    const bool written = enc->bw.Finish();
    if (out.close() != 0 || !written) {
        // The page is not stored: the next page gets the VBV delay this
        // one would have had.
        g_vbvDecodingTime = savedTime;
        g_vbvNextDelay = savedDelay;
        return -1;
    }
    return 0;
}

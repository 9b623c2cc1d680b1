// Internal interface of the intra-only MPEG-1 encoder, by stage: bits
// (encode_bits.cpp), input conversion (encode_convert.cpp), forward DCT
// (encode_transform.cpp), quantisation and rate control (encode_quantise.cpp)
// and the stream itself (encoder.cpp).
//
// The bytes are fixed by the order of every floating-point operation
// (conversion, forward DCT, rate control, VBV delay): the vector forms
// compute each lane with exactly the operations of the plain forms, in the
// same order, and the build forbids fused multiply-add contraction.
#ifndef KADRIX_MPEG_ENCODE_INTERNAL_H
#define KADRIX_MPEG_ENCODE_INTERNAL_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/kernels.h"
#include "mpeg/mpeg1_tables.h"

namespace kadrix {
namespace mpegenc {

using mpeg1::Vlc;

// ---- bits (encode_bits.cpp) --------------------------------------------------

// Most significant bit first, bytes collected in a buffer that is appended
// to the output whenever it is full.
class BitWriter {
public:
    static constexpr size_t kCapacity = 1 << 16;

    bool Init();
    // Starts a new stream appended to `out`: nothing pending, bit count 0.
    void Attach(std::vector<uint8_t>* out);

    // `bits` is 1..32; whole 32-bit words leave the accumulator at once.
    void Put(uint32_t value, int bits) {
        acc_ = (acc_ << bits) | value;
        pending_ += bits;
        if (pending_ >= 32) {
            pending_ -= 32;
            const uint32_t word = static_cast<uint32_t>(acc_ >> pending_);
            if (used_ + 4 > kCapacity) Drain();
            buffer_[used_] = static_cast<uint8_t>(word >> 24);
            buffer_[used_ + 1] = static_cast<uint8_t>(word >> 16);
            buffer_[used_ + 2] = static_cast<uint8_t>(word >> 8);
            buffer_[used_ + 3] = static_cast<uint8_t>(word);
            used_ += 4;
        }
    }
    void Put(const Vlc& v) { Put(v.code, v.length); }
    void AlignZero() {
        if (pending_ & 7) Put(0, 8 - (pending_ & 7));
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
    // Room for at least `bytes` more bytes in the buffer.
    void Reserve(size_t bytes) {
        if (used_ + bytes > kCapacity) Drain();
    }
    // Appends what is left (the stream is byte-aligned by then); false when
    // memory ran short on the way.
    bool Finish();

private:
    friend class MacroblockBits;
    void Drain();

    std::unique_ptr<uint8_t[]> buffer_;
    std::vector<uint8_t>* out_ = nullptr;
    size_t used_ = 0;
    long long drained_ = 0;
    uint64_t acc_ = 0;
    int pending_ = 0;
    bool failed_ = false;
};

// Where the bits of a macroblock go: at most 7 pending bits and the next
// byte. Copied into locals by the hot loops, so that consecutive codes do
// not pass through memory.
struct BitCursor {
    uint64_t acc;
    int pending;
    uint8_t* out;

    // `bits` is 1..57 (at most 7 are pending before). The pending bits and
    // the new ones go out as one 8-byte store; the pointer then advances over
    // the whole bytes, and the partial byte is stored again by the next code.
    void Put(uint64_t value, int bits) {
        acc = (acc << bits) | value;
        pending += bits;
        const uint64_t word = __builtin_bswap64(acc << (64 - pending));
        memcpy(out, &word, 8);
        out += pending >> 3;
        pending &= 7;
    }
    void Put(const Vlc& v) { Put(v.code, v.length); }
};

// The bit writer's state held apart while one macroblock is written. The
// buffer has room for the largest macroblock before it starts.
class MacroblockBits {
public:
    // Header (at most 8 bits) and six blocks of DC (16 bits), 63 escaped
    // levels (28 bits each) and end of block, rounded up.
    static constexpr size_t kMaxBytes = 2048;

    explicit MacroblockBits(BitWriter& w) : w_(w) {
        w.Reserve(kMaxBytes + 8);
        start_ = c_.out = w.buffer_.get() + w.used_;
        // Whole bytes of the writer's pending bits go out first, so that at
        // most 7 bits are pending here.
        c_.acc = w.acc_;
        c_.pending = w.pending_;
        while (c_.pending >= 8) {
            c_.pending -= 8;
            *c_.out++ = static_cast<uint8_t>(c_.acc >> c_.pending);
        }
    }
    ~MacroblockBits() {
        w_.acc_ = c_.acc;
        w_.pending_ = c_.pending;
        w_.used_ += static_cast<size_t>(c_.out - start_);
    }
    MacroblockBits(const MacroblockBits&) = delete;
    MacroblockBits& operator=(const MacroblockBits&) = delete;

    void Put(uint32_t value, int bits) { c_.Put(value, bits); }
    void Put(const Vlc& v) { c_.Put(v); }
    BitCursor& Cursor() { return c_; }

private:
    BitWriter& w_;
    BitCursor c_;
    uint8_t* start_;
};

// The whole code of each coefficient with |level| up to kDirectLevel, sign
// or escape included, by run and level: one lookup for the common cases.
// Each entry holds the code in its top 24 bits and its length in the low 8.
constexpr int kDirectLevel = 40;
struct LevelCodeTable {
    uint32_t code[64][2 * kDirectLevel + 1];  // [run][level + kDirectLevel]
    LevelCodeTable();
};
extern const LevelCodeTable kLevelCodes;

// The escape: its code, the run in 6 bits and the level, in 8 bits for
// -127..127, otherwise as 0x00 and the level above 127 or as 0x80 and the
// level + 256 below -127.
constexpr int kEscapedBits = mpeg1::kEscape.length + 6;
inline uint32_t EscapedLevel(int run, int level) {
    const uint32_t head = (static_cast<uint32_t>(mpeg1::kEscape.code) << 6) | static_cast<uint32_t>(run);
    if (level > 127) return (head << 16) | static_cast<uint32_t>(level);
    if (level < -127) return (head << 16) | 0x8000u | static_cast<uint32_t>(level + 256);
    return (head << 8) | (static_cast<uint32_t>(level) & 0xFF);
}

// A code of at most 28 bits: two of them go out in one BitCursor::Put.
struct Code {
    uint32_t bits;
    int length;
};

// The code of `level` (-255..255, not 0) after `run` zeros: the table's
// code with its sign bit, or the escape with the run and the level.
inline Code LevelCode(int run, int level) {
    if (level >= -kDirectLevel && level <= kDirectLevel) {
        const uint32_t c = kLevelCodes.code[run][level + kDirectLevel];
        return {c >> 8, static_cast<int>(c & 0xFF)};
    }
    return {EscapedLevel(run, level), kEscapedBits + (level > 127 || level < -127 ? 16 : 8)};
}

template <class Bits>
inline void WriteLevel(Bits& bw, int run, int level) {
    const Code c = LevelCode(run, level);
    bw.Put(c.bits, c.length);
}

// The size code of the DC difference followed by its bits (at most 21).
inline Code DcDifferenceCode(int diff, const Vlc* sizeCodes) {
    const int mag = diff < 0 ? -diff : diff;
    const int size = mag ? 32 - __builtin_clz(static_cast<unsigned>(mag)) : 0;
    const uint32_t bits = static_cast<uint32_t>(diff > 0 ? diff : diff + (1 << size) - 1);
    return {(static_cast<uint32_t>(sizeCodes[size].code) << size) | bits, sizeCodes[size].length + size};
}

template <class Bits>
inline void WriteDcDifference(Bits& bw, int diff, const Vlc* sizeCodes) {
    const Code c = DcDifferenceCode(diff, sizeCodes);
    bw.Put(c.bits, c.length);
}

// ---- input conversion (encode_convert.cpp) --------------------------------

// Pixels of a page reduced to 8-bit grey or blue-green-red bytes. Deeper
// pages hold 16-bit host-order samples, one grey sample of `bitsPerPixel`
// bits (9..16) or three of `bitsPerPixel` / 3 bits (25..48); their top 8
// bits are kept.
struct EightBitPage {
    const uint8_t* pixels = nullptr;
    bool colour = false;
    std::unique_ptr<uint8_t[]> storage;

    bool From(const uint8_t* in, int width, int height, unsigned bitsPerPixel);
};

// Coded-size planes and the scratch of the conversion. Chrominance is
// converted one full-resolution row at a time, halved across at once, and
// then halved down.
struct Planes {
    int width = 0, height = 0;   // picture
    int codedW = 0, codedH = 0;  // luminance, multiples of 16
    std::unique_ptr<uint8_t[]> y, cb, cr;
    // One full-resolution row, with kRowMargin bytes of room on either side.
    static constexpr int kRowMargin = 96;
    std::unique_ptr<uint8_t[]> cbRow, crRow;
    std::unique_ptr<uint8_t[]> cbAcross, crAcross;  // halved across, full height
    std::unique_ptr<int32_t[]> even, odd;           // one row split for the plain halving filter
    // Both chrominance planes are 128 throughout: their blocks transform to
    // zero, and the halving filter maps a constant 128 to 128.
    bool neutralChroma = false;

    // Planes for a w x h picture; those of the last call are kept when the
    // size is the same.
    bool Allocate(int w, int h);
};

// Converts the page into the coded planes: the picture, its right and
// bottom borders repeating the last column and row, and the chrominance
// halved across and then down.
void ConvertPage(const EightBitPage& page, Planes& pl);

// ---- forward DCT (encode_transform.cpp) ------------------------------------

// Transforms one 8x8 block of samples (rows `stride` apart) minus 128 into
// 64 coefficients in natural order (32-byte aligned): F = C X C^T in double
// precision, rows first, each output a sum over k = 0..7 in that order,
// rounded as floor(s + 0.499999).
void ForwardDct(const uint8_t* src, int stride, int16_t* natural);

// ---- quantisation and rate control (encode_quantise.cpp) --------------------

// Quantised DC of a transformed block.
inline int QuantiseDc(int f0) { return f0 >= 0 ? (f0 + 4) / 8 : -((4 - f0) / 8); }

// Quantises the AC coefficients of a block (natural order) with quantiser
// scale qs (q / 2) and writes them in scan order after the DC difference,
// then end of block.
void WriteBlock(MacroblockBits& bw, const int16_t* natural, int qs, int dcDiff, bool luminance);

// Sum and sum of squares of an 8x8 block of bytes (kernels::kMacroblockSums
// gives the four of a macroblock's luminance).
struct BlockSums {
    unsigned s, s2;
};

// Activity of the macroblock at (mx, my): 1 + the least variance of its four
// 8x8 luminance blocks.
double Activity(const Planes& pl, int mx, int my);

// Test Model 5 rate control of a group of one I picture.
class RateControl {
public:
    static constexpr double kBitRate = 104000000.0;

    // `frameRate` is the exact rate of the frame-rate code; `startBits` the
    // bit count before the picture header.
    RateControl(double frameRate, int macroblocks, long long startBits);
    // The quantiser of the first slice header.
    int First() const { return previous_; }
    // The quantiser of macroblock j (raster order) with the given activity,
    // `bitCount` bits written so far.
    int Next(int j, long long bitCount, double activity);

private:
    long long r_, d_, start_, perMacroblock_;
    int previous_;
};

// The VBV delay of a picture header written after `bitCount` bits; moves the
// process-wide decoding time on.
int VbvDelay(double frameRate, long long bitCount);
// The process-wide VBV values, saved and restored around a page that fails.
struct VbvState {
    double decodingTime, nextDelay;
};
VbvState SaveVbv();
void RestoreVbv(VbvState s);

// ---- pages (encoder.cpp) ---------------------------------------------------

// A page coded apart from its stream, on any thread: its group of pictures
// and I picture depend on the pixels, the size and the frame-rate code
// alone. The stream's headers, the VBV delay (process-wide state) and the
// system layer are the writer's. False when the size or depth cannot be
// coded or memory is short.
bool EncodePage(const unsigned char* pixels, int width, int height, int bitsPerPixel, float frameRate,
                std::vector<uint8_t>* encoded);
// Whether `encoded` is a page of EncodePage coded for the frame-rate code
// that `frameRate` gives under the playback rate set now.
bool EncodedForRate(const std::vector<uint8_t>& encoded, float frameRate);
// Starts the stream in `path` with a page of EncodePage (append false:
// sequence header and acquisition record first, with the frame-rate code the
// page was coded for) or appends it to the stream there; one page at a time
// process-wide. False when the file cannot be opened or written; the VBV
// state then stays as it was.
bool WritePage(const char* path, bool append, int width, int height, int bitsPerPixel, float frameRate,
               const std::vector<uint8_t>& encoded);

// ---- system layer of the standard convention (encode_system.cpp) -----------

// The bytes that end a system-stream recording (the video's end code in a
// packet, the system end code); the next page is written in their place.
constexpr size_t kSystemTrailer = 15;
// True when the file ends as a system-stream recording does.
bool SystemStreamEnds(FILE* f);
// The picture rate and the number of pages of such a recording, from its
// sequence header and the time stamp of its last page.
bool SystemStreamPages(FILE* f, double* rate, long long* pages);
// Writes page `page` (its video bytes, the sequence header's among them for
// page 0) in packs timed by the picture rate, then the trailer.
bool WriteSystemPage(FILE* f, const uint8_t* video, size_t n, long long page, double rate);
// Rewrites the sequence header's bit rate as the file's bytes over the
// duration of its `pages` pictures.
bool UpdateSystemBitRate(FILE* f, long long pages, double rate);

}  // namespace mpegenc
}  // namespace kadrix

#endif

// Internal interface of the MPEG-1/MPEG-2 video decoder: bit reader, header
// reader, picture decoding and the hooks of the driver. All state is
// process-wide; one decoding runs at a time.
#ifndef KADRIX_MPEG_DECODE_INTERNAL_H
#define KADRIX_MPEG_DECODE_INTERNAL_H

#include <cstdint>

#include "Kadrix.h"
#include "core/simd.h"
#include "mpeg/mpeg1_tables.h"

namespace kadrix {
namespace mpegdec {

// Picture coding types and structures.
enum { I_TYPE = 1, P_TYPE = 2, B_TYPE = 3, D_TYPE = 4 };
enum { TOP_FIELD = 1, BOTTOM_FIELD = 2, FRAME_PICTURE = 3 };
enum { CHROMA420 = 1, CHROMA422 = 2, CHROMA444 = 3 };
// Scalable modes as kept internally: none, or the coded mode plus one.
enum { SC_NONE = 0, SC_DP = 1, SC_SPAT = 2, SC_SNR = 3, SC_TEMP = 4 };
// Motion types (frame_motion_type / field_motion_type).
enum { MC_FIELD = 1, MC_FRAME = 2, MC_16X8 = 2, MC_DMV = 3 };

// ---- bit reader ----------------------------------------------------------
constexpr int kInputBlock = 65536;  // large reads: far fewer system calls than 2048-byte ones

struct Reader {
    int fd = -1;
    uint8_t buf[kInputBlock + 8];
    int pos = 0, end = 0;
    bool eof = false;        // the file is exhausted; the buffer holds the fill
    bool system = false;     // MPEG-1 system stream: video comes in packets
    bool ended = false;      // system end code met: only sequence end codes follow
    unsigned endPhase = 0;   // position in the 00 00 01 B7 pattern once ended
    long packetLeft = 0;     // payload bytes left in the current video packet
    uint64_t bb = 0;         // bit buffer, next bit in bit 63
    int bc = 0;              // valid bits in bb
};
extern Reader rd;

void Initialize_Buffer();
void Fill_Bits();
inline uint32_t Show_Bits(int n) {
    if (rd.bc < n) Fill_Bits();
    return static_cast<uint32_t>(rd.bb >> (64 - n));
}
inline void Flush_Buffer(int n) {
    if (rd.bc < n) Fill_Bits();
    rd.bb <<= n;
    rd.bc -= n;
}
inline uint32_t Get_Bits(int n) {
    uint32_t v = Show_Bits(n);
    Flush_Buffer(n);
    return v;
}
inline uint32_t Get_Bits1() { return Get_Bits(1); }
inline uint32_t Get_Bits32() { return Get_Bits(32); }
inline void Flush_Buffer32() { Flush_Buffer(32); }
void next_start_code();
void Next_Packet();

// ---- tables ----------------------------------------------------------------
struct VlcEntry {
    int16_t value;
    uint8_t len;  // 0: no such code
};
struct Vlc {
    int bits;
    const VlcEntry* table;
};
// Returns the value, or -32768 when the next bits are no code of the table.
inline int DecodeVlc(const Vlc& v) {
    const VlcEntry& e = v.table[Show_Bits(v.bits)];
    if (!e.len) return -32768;
    Flush_Buffer(e.len);
    return e.value;
}
constexpr int kVlcError = -32768;

// Macroblock type flags.
enum { MB_QUANT = 1, MB_FORWARD = 2, MB_BACKWARD = 4, MB_PATTERN = 8, MB_INTRA = 16 };

// DCT coefficient codes are looked up in a 17-bit window (the longest code,
// 16 bits, with its sign bit). Windows whose top six bits are not all zero
// hold codes of at most 8 bits: they are looked up by their top 9 bits (code
// and sign); the others by their low 11 bits, after the short entries.
constexpr int kCoefWindow = 17, kCoefLongBits = 11;
constexpr unsigned kCoefShortEntries = 1u << 9;
constexpr unsigned kCoefTableSize = kCoefShortEntries + (1u << kCoefLongBits);
inline unsigned CoefIndex(unsigned window) {
    return (window >> kCoefLongBits) ? window >> (kCoefWindow - 9)
                                     : kCoefShortEntries + (window & ((1u << kCoefLongBits) - 1));
}

struct CoefEntry {
    uint8_t run;    // the run of zeros, or kCoefEob, kCoefEscape, kCoefInvalid
    uint8_t len;    // code length, with the sign bit for a run
    uint8_t level;  // magnitude
    int8_t sign;    // 0, or -1 for a negative level
};
constexpr uint8_t kCoefEob = 64, kCoefEscape = 65, kCoefInvalid = 66;

struct Tables {
    Vlc mbAddrInc, mbTypeI, mbTypeP, mbTypeB, mbTypeD, cbp, motionCode, dmvector, dcLum, dcChrom;
    // DCT coefficients, tables zero and one, indexed by CoefIndex.
    const CoefEntry* coef0;
    const CoefEntry* coef1;
};
const Tables& GetTables();

using mpeg1::kZigZag;
extern const uint8_t kAlternateScan[64];
using mpeg1::kDefaultIntraMatrix;
extern const uint8_t kNonLinearQuantiserScale[32];

// ---- stream state not covered by the exported syntax names ---------------
struct StreamState {
    bool sequenceSeen = false;           // a sequence header was read
    bool sequenceBeforePicture = false;  // ... before the first picture header
    bool pictureSeen = false;
    bool mpeg2 = false;                  // a sequence extension was seen
    int scalableMode = SC_NONE;
    int profile = 0, level = 0;
    int frameRateExtN = 0, frameRateExtD = 0;
    int fullPelForward = 0, fullPelBackward = 0;
    int forwardFCode = 1, backwardFCode = 1;
    int fCode[2][2] = {{1, 1}, {1, 1}};
    int priorityBreakpoint = 0;
    int intraMatrix[64], nonIntraMatrix[64], chromaIntraMatrix[64], chromaNonIntraMatrix[64];
    int timeCode = 0;
    int frameCentreOffsets[3][2] = {};
};
extern StreamState st;

// ---- headers --------------------------------------------------------------
int Get_Hdr();
// Restores the MPEG-1 defaults of the stream parameters (before a call).
void ResetStreamState();

// ---- frame stores and pictures ---------------------------------------------
struct FrameStore {
    uint8_t* plane[3] = {nullptr, nullptr, nullptr};
    size_t bytes[3] = {0, 0, 0};
    bool written = false;  // ever decoded into, so no longer all zero
};
extern FrameStore forwardRef, backwardRef, auxFrame;
extern FrameStore* currentFrame;  // store the last picture was decoded into

// Allocates the stores for the current sequence parameters; false (with the
// message printed) when memory cannot be obtained or the sizes are unusable.
bool Initialize_Sequence();
void Deinitialize_Sequence();
// True when the stores match the current sequence parameters.
bool SequenceStoresValid();
// Decodes the picture whose header was just read into the frame stores.
void Decode_Picture(int bitstreamFrameNumber, int sequenceFrameNumber);

void Fast_IDCT(short* block);

// Motion compensation of one macroblock (decode_motion.cpp).
struct MacroblockMotion {
    int type;             // MB_* flags
    int motionType;       // MC_*
    int mv[2][2][2];      // [vector r][direction s][component t], half-pel
    int fieldSelect[2][2];
    int dmvector[2];
};
void MotionVectors(int s, int motionVectorCount, int mvFormatField, int dmv, MacroblockMotion* mb, int PMV[2][2][2]);
void FormPredictions(int bx, int by, const MacroblockMotion& mb);

// Geometry of the picture being decoded.
struct PictureGeometry {
    int lumaStride, chromaStride;     // distance between lines of the picture
    int lumaOffset, chromaOffset;     // offset of its first line in the store
    int chromaXShift, chromaYShift;   // 1 when chroma is halved in x / y
    int fieldPicture;
    int bottom;                       // bottom field picture
};
extern PictureGeometry geo;

// ---- delivery filters (decode_convert.cpp) -----------------------------------
// Colour conversion coefficients in units of 1/65536.
struct ColourMatrix {
    int crv, cbu, cgu, cgv;
};
// Row r of a 4:2:0 chrominance plane (w x h) at full vertical resolution.
void VerticalRow(const uint8_t* in, int w, int h, int r, bool progressiveFrame, uint8_t* out);
// A chrominance row of w samples at full horizontal resolution (2w samples);
// `padded` is scratch of w + 6 bytes.
void HorizontalRow(const uint8_t* in, int w, bool mpeg2, uint8_t* padded, uint8_t* out);
// Blue-green-red bytes (colour) or blue bytes alone of `width` pixels;
// `scratch` holds 3 x width bytes.
void ConvertRow(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int width, const ColourMatrix& m, bool colour,
                uint8_t* scratch, uint8_t* out);
// Blue, green (unless null) and red of `width` pixels into separate rows.
void ConvertRowComponents(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int width, const ColourMatrix& m,
                          uint8_t* B, uint8_t* G, uint8_t* R);

// ---- driver hooks (decode_adapter.cpp) ------------------------------------
void ParseUserData(const uint8_t* bytes, int n);
void Write_Frame(const FrameStore& frame, int frameNumber);
extern bool deliveryOn;

}  // namespace mpegdec
}  // namespace kadrix

#endif  // KADRIX_MPEG_DECODE_INTERNAL_H

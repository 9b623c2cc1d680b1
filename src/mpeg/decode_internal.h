// Internal interface of the MPEG-1/MPEG-2 video decoder: bit reader, header
// reader, picture decoding and the hooks of the driver. The state of one
// decoding lives in a DecodeContext passed to every stage, so decodings on
// several threads share nothing but read-only tables.
#ifndef KADRIX_MPEG_DECODE_INTERNAL_H
#define KADRIX_MPEG_DECODE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Kadrix.h"
#include "core/kernels.h"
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

// All fields are the bit reader's own (decode_bits.cpp); the driver sets
// `fd` and `system` and positions the file before Initialize_Buffer.
struct Reader {
    int fd = -1;
    uint8_t buf[kInputBlock + 8];
    int pos = 0, end = 0;
    int held = 0;            // bytes of the file in buf (the rest is fill)
    bool eof = false;        // the file is exhausted; the buffer holds the fill
    bool system = false;     // MPEG-1 system stream: video comes in packets
    bool ended = false;      // system end code met: only sequence end codes follow
    unsigned endPhase = 0;   // position in the 00 00 01 B7 pattern once ended
    long packetLeft = 0;     // payload bytes left in the current video packet
    uint64_t bb = 0;         // bit buffer, next bit in bit 63
    int bc = 0;              // valid bits in bb
    int64_t base = 0;        // file offset of buf[0]
    uint32_t tail = 0xFFFFFFFF;  // the last bytes read from the file, newest lowest
    int64_t dataEnd = -1;        // file offset where the data ended, once the reader met it
    int64_t fillBytes = 0;       // system streams: video bytes handed out from the fill
    // System streams: video bytes taken from packets so far (counted from
    // the video offset the reader was started at), and where the latest
    // video packets start in the file and in the video.
    int64_t video = 0;
    struct Packet {
        int64_t file = -1, video = 0;
    };
    static constexpr int kPackets = 16;  // more than the bit buffer's bytes can span
    Packet packets[kPackets];
    unsigned packetCount = 0;
    // Offset of the next bit, rounded down to a byte: in the file for an
    // elementary stream, in the video of a system stream.
    int64_t Offset() const { return (system ? video : base + pos) - bc / 8; }
    // Whether the bits taken so far reach into the fill after the file's
    // last byte (an elementary stream cut short): what they decoded is not
    // in the file.
    bool PastData() const {
        // The fill comes last into the bit buffer: once more of it went in
        // than the buffer still holds, some was taken.
        if (system) return fillBytes * 8 > bc;
        return dataEnd >= 0 && (base + pos) * 8 - bc > dataEnd * 8;
    }
    // The packet that holds video offset `at`, and `at`'s place in its
    // payload; false when no packet kept holds it.
    bool PacketOf(int64_t at, int64_t* file, int64_t* delta) const;
};

struct DecodeContext;
void Initialize_Buffer(DecodeContext& cx);
// Starts the reader at file offset `at`: within the block already read when
// it holds `at`, else by a seek. False when the seek fails.
bool StartReaderAt(DecodeContext& cx, int64_t at);
void Fill_Bits(DecodeContext& cx);
uint32_t ShowBitsFilled(DecodeContext& cx, int n);
void next_start_code(DecodeContext& cx);
void Next_Packet(DecodeContext& cx);
// Starts a system-stream reader at the video packet at file offset
// `packetFile`, whose payload begins at video offset `packetVideo`, and
// skips `delta` bytes of that payload (and of those after it).
void StartInPacket(DecodeContext& cx, int64_t packetFile, int64_t packetVideo, int64_t delta);

// ---- tables ----------------------------------------------------------------
struct VlcEntry {
    int16_t value;
    uint8_t len;  // 0: no such code
};
struct Vlc {
    int bits;
    const VlcEntry* table;
};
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

// Two coefficient codes in one lookup: the next kPairBits bits, when they
// hold two whole codes of runs (or a run and the end of block), give both.
constexpr int kPairBits = 10;
struct CoefPair {
    uint8_t run1, level1;
    int8_t sign1;
    uint8_t len1;           // bits of the first code
    uint8_t run2, level2;   // run2 kCoefEob: the block ends after the first
    int8_t sign2;
    uint8_t len;            // bits of both; 0: the bits hold no such pair
};

struct Tables {
    Vlc mbAddrInc, mbTypeI, mbTypeP, mbTypeB, mbTypeD, cbp, motionCode, dmvector, dcLum, dcChrom;
    // DCT coefficients, tables zero and one, indexed by CoefIndex.
    const CoefEntry* coef0;
    const CoefEntry* coef1;
    // Pairs of codes of each table, indexed by the next kPairBits bits.
    const CoefPair* pair0;
    const CoefPair* pair1;
};
const Tables& GetTables();

using mpeg1::kZigZag;
extern const uint8_t kAlternateScan[64];
using mpeg1::kDefaultIntraMatrix;
extern const uint8_t kNonLinearQuantiserScale[32];

// ---- stream state not covered by the exported syntax names ---------------
// Written by the header reader (decode_headers.cpp) unless said otherwise.
struct StreamState {
    bool sequenceSeen = false;           // a sequence header was read
    bool sequenceBeforePicture = false;  // ... before the first picture header
    bool pictureSeen = false;
    bool mpeg2 = false;                  // a sequence extension was seen
    bool quantMatrixExtension = false;   // a quantiser matrix extension was read
    int scalableMode = SC_NONE;
    int profile = 0, level = 0;
    int frameRateExtN = 0, frameRateExtD = 0;
    int fullPelForward = 0, fullPelBackward = 0;
    int forwardFCode = 1, backwardFCode = 1;
    int fCode[2][2] = {{1, 1}, {1, 1}};
    int priorityBreakpoint = 0;          // written by the slice decoder
    int intraMatrix[64], nonIntraMatrix[64], chromaIntraMatrix[64], chromaNonIntraMatrix[64];
    int timeCode = 0;
    int frameCentreOffsets[3][2] = {};
    // Offsets of the start codes last met (in the video of a system stream),
    // and for system streams the packet (file offset) and the place in its
    // payload where each starts.
    int64_t sequenceOffset = -1, gopOffset = -1, pictureOffset = -1;
    int64_t sequencePacket = -1, sequenceDelta = 0, picturePacket = -1, pictureDelta = 0;
    unsigned sequenceHeaders = 0, gopHeaders = 0;  // how many were read
};

// ---- frame stores and pictures ---------------------------------------------
struct FrameStore {
    uint8_t* plane[3] = {nullptr, nullptr, nullptr};
    size_t bytes[3] = {0, 0, 0};
    bool written = false;  // ever decoded into, so no longer all zero
    bool dirty = false;    // holds samples of an earlier decoding, not yet cleared
};

// Motion compensation of one macroblock (decode_motion.cpp).
struct MacroblockMotion {
    int type;             // MB_* flags
    int motionType;       // MC_*
    int mv[2][2][2];      // [vector r][direction s][component t], half-pel
    int fieldSelect[2][2];
    int dmvector[2];
};

// Geometry of the picture being decoded.
struct PictureGeometry {
    int lumaStride, chromaStride;     // distance between lines of the picture
    int lumaOffset, chromaOffset;     // offset of its first line in the store
    int chromaXShift, chromaYShift;   // 1 when chroma is halved in x / y
    int fieldPicture;
    int bottom;                       // bottom field picture
};

// The weights W[scan[n]] x quantiser_scale in scan order, for the matrix,
// scan and scale of the block at hand; kept while they stay the same (the
// matrices change only between pictures).
struct Weights {
    const int* matrix = nullptr;
    const uint8_t* scan = nullptr;
    int scale = -1;
    unsigned picture = 0;
    int w[64];
};

// The values of the stream's syntax elements under their syntax names, with
// the derived sizes: the fields of the context that the exported variables
// of the same names show after a call. X(name, value before a stream).
// Sequence header and its extensions (header reader):
#define KADRIX_MPEG_SEQUENCE_SYNTAX(X)                                                                         \
    X(horizontal_size, 0) X(vertical_size, 0) X(aspect_ratio_information, 0) X(frame_rate_code, 0)             \
    X(bit_rate_value, 0) X(vbv_buffer_size, 0) X(constrained_parameters_flag, 0)                               \
    X(profile_and_level_indication, 0) X(progressive_sequence, 1) X(chroma_format, 1) X(low_delay, 0)          \
    X(video_format, 0) X(colour_primaries, 0) X(transfer_characteristics, 0) X(matrix_coefficients, 5)         \
    X(display_horizontal_size, 0) X(display_vertical_size, 0)
// Group-of-pictures and picture headers with their extensions (header reader):
#define KADRIX_MPEG_PICTURE_SYNTAX(X)                                                                          \
    X(closed_gop, 0) X(broken_link, 0) X(temporal_reference, 0) X(picture_coding_type, 0) X(vbv_delay, 0)      \
    X(intra_dc_precision, 0) X(picture_structure, 3) X(top_field_first, 0) X(frame_pred_frame_dct, 1)          \
    X(concealment_motion_vectors, 0) X(q_scale_type, 0) X(intra_vlc_format, 0) X(alternate_scan, 0)            \
    X(repeat_first_field, 0) X(chroma_420_type, 0) X(progressive_frame, 1) X(composite_display_flag, 0)
// Derived sizes (sequence set-up) and the field-pair state (picture decoding):
#define KADRIX_MPEG_DERIVED_SYNTAX(X)                                                                          \
    X(mb_width, 0) X(mb_height, 0) X(Coded_Picture_Width, 0) X(Coded_Picture_Height, 0) X(Chroma_Width, 0)    \
    X(Chroma_Height, 0) X(Second_Field, 0)
#define KADRIX_MPEG_SYNTAX(X) KADRIX_MPEG_SEQUENCE_SYNTAX(X) KADRIX_MPEG_PICTURE_SYNTAX(X) KADRIX_MPEG_DERIVED_SYNTAX(X)

// Everything one decoding call works with. Each field names the stage that
// writes it; the read-only tables (VLC, scans, IDCT) are shared.
struct DecodeContext {
    // Bit reader (decode_bits.cpp).
    Reader rd;
    // The code tables, looked up once per call rather than for every block.
    const Tables& tables = GetTables();
    // Stream parameters with syntax names (header reader, sequence set-up).
#define KADRIX_MPEG_FIELD(name, value) int name = value;
    KADRIX_MPEG_SYNTAX(KADRIX_MPEG_FIELD)
#undef KADRIX_MPEG_FIELD
    // Stream parameters without syntax names (header reader).
    StreamState st;

    // Driver (decode_adapter.cpp): the job of the call and the acquisition
    // record (the latter written by its parse, called from the header reader).
    int mode = 0;                    // ReadMode
    int page = 0;                    // nPageToRead
    uint8_t* pixels = nullptr;       // pBuffer: where the page is delivered
    int rows = 0;                    // out_vertical_size: rows to deliver
    int orgBitDepth = 24;            // nOrgBitDepth
    float orgRate = 0.0f;            // fOrgRate
    int noBitDepthError = 0;         // nNoQibMpegError
    bool recordSeen = false;         // an acquisition record was parsed
    bool deliveryOn = false;         // the next Write_Frame delivers
    int reportedWidth = 0;           // sizes and depth the header read reports:
    int reportedHeight = 0;          // the caller sized its buffer by them
    int reportedDepth = 24;

    // Frame stores (sequence set-up allocates them, picture decoding swaps
    // and fills them; decode_picture.cpp).
    FrameStore forwardRef, backwardRef, auxFrame;
    FrameStore* currentFrame = &backwardRef;  // store the last picture went into
    // First picture (coded order) of the frame each reference store holds,
    // -1 for none (driver).
    int64_t forwardPicture = -1, backwardPicture = -1;
    int storeWidth = 0, storeHeight = 0, storeChromaWidth = 0, storeChromaHeight = 0;  // their shape
    bool storesReady = false;  // the shape is set; each store is allocated when first needed
    bool storeFailed = false;  // a store could not be had: the picture was not decoded

    // Picture decoding (decode_picture.cpp).
    PictureGeometry geo{};              // set per picture
    int totalMacroblocks = 0;           // of the picture (a field has half)
    int dcPred[3] = {0, 0, 0};          // intra DC predictors, reset per slice
    int PMV[2][2][2] = {};              // motion vector predictors, reset per slice
    int quantiserScale = 0;             // from the slice or macroblock header
    MacroblockMotion lastMotion{};      // of the last B macroblock, for skipped ones
    Weights weightCache[4];             // inverse quantisation weights in scan order
    unsigned pictureNumber = 0;         // counts decoded pictures: keys weightCache
    // Coefficients of each block of the macroblock, all decoded before the
    // first is transformed (so that its stores have left the core when the
    // transform loads them); zero between macroblocks.
    alignas(32) short blocks[12][64] = {};
    // Blocks written per macroblock (bit i; bit 15: field DCT) while a dirty
    // store is decoded into; empty otherwise.
    std::vector<uint16_t> coverage;
    // Macroblocks of the picture reconstructed from the stream (1) or not.
    std::vector<uint8_t> macroblockDone;
    // Damage met by this call's pictures: macroblocks concealed from the
    // previous picture, and those without one to conceal them from.
    struct Damage {
        int pictures = 0, macroblocks = 0, unconcealed = 0;
    } damage;

    DecodeContext() = default;
    DecodeContext(const DecodeContext&) = delete;
    DecodeContext& operator=(const DecodeContext&) = delete;
};

// ---- bit access --------------------------------------------------------------
inline uint32_t Show_Bits(DecodeContext& cx, int n) {
    if (cx.rd.bc < n) Fill_Bits(cx);
    return static_cast<uint32_t>(cx.rd.bb >> (64 - n));
}
inline void Flush_Buffer(DecodeContext& cx, int n) {
    if (cx.rd.bc < n) Fill_Bits(cx);
    cx.rd.bb <<= n;
    cx.rd.bc -= n;
}
inline uint32_t Get_Bits(DecodeContext& cx, int n) {
    uint32_t v = Show_Bits(cx, n);
    Flush_Buffer(cx, n);
    return v;
}
inline uint32_t Get_Bits1(DecodeContext& cx) { return Get_Bits(cx, 1); }
inline uint32_t Get_Bits32(DecodeContext& cx) { return Get_Bits(cx, 32); }
inline void Flush_Buffer32(DecodeContext& cx) { Flush_Buffer(cx, 32); }

// Returns the value, or -32768 when the next bits are no code of the table.
inline int DecodeVlc(DecodeContext& cx, const Vlc& v) {
    const VlcEntry& e = v.table[Show_Bits(cx, v.bits)];
    if (!e.len) return -32768;
    Flush_Buffer(cx, e.len);
    return e.value;
}

// ---- headers --------------------------------------------------------------
int Get_Hdr(DecodeContext& cx);
// Reads the sequence header (with its extensions and user data) whose start
// code is at the reader's position; false when there is none.
bool ReadSequenceHeader(DecodeContext& cx);
// Restores the MPEG-1 defaults of the stream parameters (before a call).
void ResetStreamState(DecodeContext& cx);

// ---- frame stores and pictures ---------------------------------------------
// Allocates the stores for the current sequence parameters; false (with the
// message printed) when memory cannot be obtained or the sizes are unusable.
bool Initialize_Sequence(DecodeContext& cx);
void Deinitialize_Sequence(DecodeContext& cx);
// Gives a store's planes back for later decodings.
void ReleaseStore(FrameStore* f);
// True when the stores match the current sequence parameters.
bool SequenceStoresValid(DecodeContext& cx);
// Decodes the picture whose header was just read into the frame stores.
void Decode_Picture(DecodeContext& cx, int bitstreamFrameNumber, int sequenceFrameNumber);

void Fast_IDCT(short* block);
// Transforms the block and writes the result to the 8 x 8 samples at d
// (rows `stride` apart), or with `add` adds it to the prediction they hold,
// clamped to 0..255; the block is left zero.
void Reconstruct(short* block, uint8_t* d, int stride, bool add);

// The half-sample prediction of a w x h block (decode_predict.cpp): from s
// (rows ss apart), displaced half a sample right (hx) and down (hy), into d
// (rows ds apart), or with `avg` averaged with what d holds.
void PredictBlock(const uint8_t* s, int ss, uint8_t* d, int ds, int w, int h, int hx, int hy, bool avg);

void MotionVectors(DecodeContext& cx, int s, int motionVectorCount, int mvFormatField, int dmv, MacroblockMotion* mb);
void FormPredictions(DecodeContext& cx, int bx, int by, const MacroblockMotion& mb);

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

// ---- driver (decode_adapter.cpp) -------------------------------------------
// The picture index of one file: where each picture starts, its type and
// frame, and the frames in display order. Immutable once built; shared by
// the handles and the calls that read the file.
struct PictureIndex;
using IndexRef = std::shared_ptr<const PictureIndex>;

// What a call found, besides its result.
struct CallResult {
    int pages = 0;           // frames in display order
    bool delivered = false;  // page mode: the page was written
    // Page mode: pictures of the page's decoding with macroblocks the stream
    // did not give (concealed from the picture before them when delivered).
    int damagedPictures = 0, damagedMacroblocks = 0;
    int width = 0, height = 0, bitDepth = 24;
    float frameRate = 0.0f;
};
// One decoder call: mode 0 header, 2 count, 3 page (`rows` rows into
// `pixels`). `held` (optional) is the index a handle keeps: used while it
// matches the file, replaced when it does not. Results as mpeg_decode.
int DecodeCall(const char* path, int mode, uint8_t* pixels, int page, int rows, IndexRef* held, CallResult* out);

void ParseUserData(DecodeContext& cx, const uint8_t* bytes, int n);
void Write_Frame(DecodeContext& cx, const FrameStore& frame, int frameNumber);
// The decoder's messages: one place, so they go to the standard error stream
// whole (one line at a time from several threads).
void Report(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace mpegdec
}  // namespace kadrix

#endif  // KADRIX_MPEG_DECODE_INTERNAL_H

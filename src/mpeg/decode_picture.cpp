// Sequence set-up with the frame stores, and the decoding of one picture:
// slices, macroblocks, blocks, inverse quantisation and reconstruction.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include <emmintrin.h>

#include "core/internal.h"
#include "mpeg/decode_internal.h"

namespace kadrix {
namespace mpegdec {

FrameStore forwardRef, backwardRef, auxFrame;
FrameStore* currentFrame = &backwardRef;
PictureGeometry geo;

namespace {

struct StoreShape {
    int width = 0, height = 0, chromaWidth = 0, chromaHeight = 0;
};
StoreShape allocated;

bool ComputeSizes() {
    if (horizontal_size <= 0 || vertical_size <= 0) return false;
    mb_width = (horizontal_size + 15) / 16;
    mb_height = progressive_sequence ? (vertical_size + 15) / 16 : 2 * ((vertical_size + 31) / 32);
    Coded_Picture_Width = 16 * mb_width;
    Coded_Picture_Height = 16 * mb_height;
    Chroma_Width = chroma_format == CHROMA444 ? Coded_Picture_Width : Coded_Picture_Width / 2;
    Chroma_Height = chroma_format == CHROMA420 ? Coded_Picture_Height / 2 : Coded_Picture_Height;
    uint32_t bytes;
    return CheckedFrameBytes(static_cast<uint64_t>(Coded_Picture_Width), static_cast<uint64_t>(Coded_Picture_Height), 8,
                             &bytes);
}

// Planes of the last sequence's stores, kept between calls: fresh stores of
// that size cost page faults on every call, a reused one at most a clearing.
struct SparePlane {
    uint8_t* plane;
    size_t bytes;
    bool written;
};
SparePlane spares[9];

void FreeStore(FrameStore* f) {
    for (int c = 0; c < 3; ++c) {
        if (!f->plane[c]) continue;
        SparePlane* slot = nullptr;
        for (auto& s : spares)
            if (!s.plane) slot = &s;
        if (slot) *slot = SparePlane{f->plane[c], f->bytes[c], f->written};
        else free(f->plane[c]);
        f->plane[c] = nullptr;
        f->bytes[c] = 0;
    }
    f->written = false;
}

// A zeroed plane of `bytes`: a spare of that size or a new one.
uint8_t* ZeroedPlane(size_t bytes) {
    for (auto& s : spares) {
        if (!s.plane || s.bytes != bytes) continue;
        uint8_t* p = s.plane;
        if (s.written) memset(p, 0, bytes);
        s = SparePlane{};
        return p;
    }
    return static_cast<uint8_t*>(calloc(bytes, 1));
}

// Spares the new sequence did not take.
void ReleaseSpares() {
    for (auto& s : spares) {
        free(s.plane);
        s = SparePlane{};
    }
}

// Every macroblock of a picture takes at least one bit of the stream: a
// sequence header that claims more macroblocks than the file has bits, beyond
// a fixed allowance, gets no frame stores, as if memory had run out. Real
// streams spend tens of bits on each intra macroblock.
bool StreamCanHold() {
    constexpr uint64_t kFreeMacroblocks = 4096;  // a 1024 x 1024 picture
    struct stat s;
    if (rd.fd < 0 || fstat(rd.fd, &s) != 0 || s.st_size < 0) return true;
    uint64_t macroblocks = static_cast<uint64_t>(mb_width) * static_cast<uint64_t>(mb_height);
    return macroblocks <= 8 * static_cast<uint64_t>(s.st_size) + kFreeMacroblocks;
}

bool AllocStore(FrameStore* f, const char* message) {
    size_t luma = static_cast<size_t>(Coded_Picture_Width) * static_cast<size_t>(Coded_Picture_Height);
    size_t chroma = static_cast<size_t>(Chroma_Width) * static_cast<size_t>(Chroma_Height);
    // Zeroed, so that a picture whose references are missing shows the same
    // every time; calloc leaves untouched stores unmapped.
    size_t bytes[3] = {luma, chroma, chroma};
    for (int c = 0; c < 3; ++c) {
        f->plane[c] = ZeroedPlane(bytes[c]);
        f->bytes[c] = bytes[c];
    }
    f->written = false;
    if (!f->plane[0] || !f->plane[1] || !f->plane[2]) {
        Error(message);
        FreeStore(f);
        return false;
    }
    return true;
}

// ---- per-slice state --------------------------------------------------------
int dcPred[3];
int PMV[2][2][2];
int quantiserScale;
MacroblockMotion lastMotion;
int totalMacroblocks;
alignas(32) short block[64];  // zero between blocks

void SetQuantiser(int code) {
    if (st.mpeg2 && q_scale_type) quantiserScale = kNonLinearQuantiserScale[code & 31];
    else quantiserScale = 2 * (code & 31);
}

void ResetDcPredictors() {
    int v = 1 << (7 + intra_dc_precision);
    dcPred[0] = dcPred[1] = dcPred[2] = v;
}

void ResetMotionPredictors() { memset(PMV, 0, sizeof PMV); }

inline int Saturate(int v) { return v < -2048 ? -2048 : (v > 2047 ? 2047 : v); }

// Inverse quantisation of one coefficient of the given magnitude and sign
// (0 or -1) with weight W x quantiser_scale, saturated to -2048..2047.
template <bool MPEG2, bool INTRA>
inline int Dequantise(int magnitude, int sign, int weight) {
    int m = INTRA ? (magnitude * weight) >> 4 : ((2 * magnitude + 1) * weight) >> 5;
    if (!MPEG2) {
        m = (m - 1) | 1;  // even values move to the odd value towards zero
        if (m < 0) m = 0;
    }
    int limit = 2047 - sign;  // 2048 for negative values
    if (m > limit) m = limit;
    return (m ^ sign) - sign;
}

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
Weights weightCache[4];
unsigned pictureNumber = 0;

const int* WeightsFor(const int* matrix, const uint8_t* scan, int slot) {
    Weights& c = weightCache[slot];
    if (c.matrix != matrix || c.scan != scan || c.scale != quantiserScale || c.picture != pictureNumber) {
        c.matrix = matrix, c.scan = scan, c.scale = quantiserScale, c.picture = pictureNumber;
        for (int n = 0; n < 64; ++n) c.w[n] = matrix[scan[n]] * quantiserScale;
    }
    return c.w;
}

// The bit reader's state in locals (registers) for the coefficient loop.
struct LocalBits {
    uint64_t bb;
    int bc, pos, limit;  // limit: last position of an 8-byte load, -1 for none
    void Load() {
        bb = rd.bb, bc = rd.bc, pos = rd.pos;
        limit = rd.system ? -1 : rd.end - 8;
    }
    void Save() const { rd.bb = bb, rd.bc = bc, rd.pos = pos; }
    // At least 48 valid bits. The bits below them
    // may hold the stream's next bits (every load ORs in the same bits again).
    void Refill() {
        if (pos <= limit) {
            uint64_t v;
            memcpy(&v, rd.buf + pos, 8);
            bb |= __builtin_bswap64(v) >> bc;
            pos += (63 - bc) >> 3;
            bc |= 56;
            return;
        }
        if (bc >= 48) return;
        Save();
        Fill_Bits();
        Load();
    }
    void Skip(int n) {
        bb <<= n;
        bc -= n;
    }
};

// The AC coefficients (and for non-intra blocks the first one) of a block
// from position n on, inverse quantised into `block`; `sum` holds the sum
// of the coefficients so far for the mismatch control. `weights` are in
// scan order.
template <bool MPEG2, bool INTRA>
__attribute__((noinline)) bool Coefficients(const CoefEntry* table, const uint8_t* scan, const int* weights, int n,
                                            int sum) {
    auto place = [&](int run, int magnitude, int sign) {
        n += run;
        if (n > 63) return false;
        int v = Dequantise<MPEG2, INTRA>(magnitude, sign, weights[n]);
        block[scan[n++]] = static_cast<short>(v);
        if (MPEG2) sum += v;
        return true;
    };
    if (!INTRA && Show_Bits(1)) {
        // As first coefficient of a non-intra block "1s" is run 0, level 1.
        place(0, 1, Get_Bits(2) & 1 ? -1 : 0);
    }
    LocalBits b;
    b.Load();
    CoefEntry e;
    // One common code (at most 17 bits with its sign); false for anything
    // else, left in e.
    auto common = [&]() {
        e = table[CoefIndex(static_cast<uint32_t>(b.bb >> (64 - kCoefWindow)))];
        if (e.run >= kCoefEob) return false;
        b.Skip(e.len);
        return true;
    };
    for (;;) {
        b.Refill();  // enough for two common codes, or one and an escape
        bool placed = true;
        if (common() && (placed = place(e.run, e.level, e.sign)) && common() &&
            (placed = place(e.run, e.level, e.sign)))
            continue;
        if (!placed || e.run == kCoefInvalid) {
            b.Save();
            return false;
        }
        b.Skip(e.len);
        if (e.run == kCoefEob) break;
        // Escape: run and level follow as fixed-length fields.
        int run = static_cast<int>(b.bb >> 58);
        b.Skip(6);
        int level;
        if (MPEG2) {
            int l = static_cast<int>(b.bb >> 52);
            b.Skip(12);
            if ((l & 2047) == 0) {
                b.Save();
                return false;
            }
            level = l >= 2048 ? l - 4096 : l;
        } else {
            int l = static_cast<int>(b.bb >> 56);
            b.Skip(8);
            if (l == 0 || l == 128) {
                b.Refill();
                int low = static_cast<int>(b.bb >> 56);
                b.Skip(8);
                level = l ? low - 256 : low;
            } else {
                level = l > 128 ? l - 256 : l;
            }
            if (level == 0) {
                b.Save();
                return false;
            }
        }
        if (!place(run, level < 0 ? -level : level, level < 0 ? -1 : 0)) {
            b.Save();
            return false;
        }
    }
    b.Save();
    if (MPEG2 && (sum & 1) == 0) block[63] ^= 1;
    return true;
}

// Decodes the coefficients of one block into `block` (zeroed by the caller),
// inverse quantised. False on a code error.
bool DecodeBlock(int component, bool intra) {
    const Tables& T = GetTables();
    const uint8_t* scan = alternate_scan ? kAlternateScan : kZigZag;
    bool chroma = component > 0 && chroma_format != CHROMA420;
    const int* W = intra ? (chroma ? st.chromaIntraMatrix : st.intraMatrix)
                         : (chroma ? st.chromaNonIntraMatrix : st.nonIntraMatrix);
    int sum = 0;
    int n = 0;
    if (intra) {
        int size = DecodeVlc(component ? T.dcChrom : T.dcLum);
        if (size == kVlcError) return false;
        int diff = 0;
        if (size) {
            int bits = static_cast<int>(Get_Bits(size));
            diff = (bits & (1 << (size - 1))) ? bits : bits - (1 << size) + 1;
        }
        int pred = dcPred[component] + diff;
        if (pred < -65536) pred = -65536;
        if (pred > 65536) pred = 65536;
        dcPred[component] = pred;
        int dc = Saturate(pred * (8 >> intra_dc_precision));
        block[0] = static_cast<short>(dc);
        sum = dc;
        n = 1;
        if (picture_coding_type == D_TYPE) return true;
    }
    bool table1 = intra && st.mpeg2 && intra_vlc_format;
    const CoefEntry* table = table1 ? T.coef1 : T.coef0;
    const int* weights = WeightsFor(W, scan, (intra ? 2 : 0) + (chroma ? 1 : 0));
    if (st.mpeg2) {
        return intra ? Coefficients<true, true>(table, scan, weights, n, sum)
                     : Coefficients<true, false>(table, scan, weights, n, sum);
    }
    return intra ? Coefficients<false, true>(table, scan, weights, n, sum)
                 : Coefficients<false, false>(table, scan, weights, n, sum);
}

// Writes the block (intra) or adds it to the prediction, clamped to 0..255,
// and clears it for the next block.
void PutBlock(uint8_t* d, int stride) {
    for (int y = 0; y < 8; ++y, d += stride) {
        __m128i row = _mm_load_si128(reinterpret_cast<const __m128i*>(block + 8 * y));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(row, row));
        _mm_store_si128(reinterpret_cast<__m128i*>(block + 8 * y), _mm_setzero_si128());
    }
}

void AddBlock(uint8_t* d, int stride) {
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < 8; ++y, d += stride) {
        __m128i row = _mm_load_si128(reinterpret_cast<const __m128i*>(block + 8 * y));
        __m128i pred = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d)), zero);
        __m128i sum = _mm_adds_epi16(row, pred);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(sum, sum));
        _mm_store_si128(reinterpret_cast<__m128i*>(block + 8 * y), zero);
    }
}

// Where block i of the macroblock at (mbx, mby) lies.
uint8_t* BlockAddress(int i, int mbx, int mby, int dctType, int* stride) {
    if (i < 4) {
        int ls = geo.lumaStride;
        uint8_t* base = currentFrame->plane[0] + geo.lumaOffset + static_cast<ptrdiff_t>(mby) * 16 * ls + mbx * 16 +
                        (i & 1) * 8;
        if (dctType) {
            *stride = 2 * ls;
            return base + (i >> 1) * ls;
        }
        *stride = ls;
        return base + (i >> 1) * 8 * ls;
    }
    int c = 1 + ((i - 4) & 1), k = (i - 4) >> 1;
    int cs = geo.chromaStride;
    int cw = 16 >> geo.chromaXShift, ch = 16 >> geo.chromaYShift;
    int x = cw == 16 ? (k & 1) * 8 : 0;
    int row = cw == 16 ? k >> 1 : k;
    uint8_t* base = currentFrame->plane[c] + geo.chromaOffset + static_cast<ptrdiff_t>(mby) * ch * cs + mbx * cw + x;
    if (dctType && ch == 16) {
        *stride = 2 * cs;
        return base + row * cs;
    }
    *stride = cs;
    return base + row * 8 * cs;
}

int BlockCount() { return chroma_format == CHROMA444 ? 12 : (chroma_format == CHROMA422 ? 8 : 6); }

void PredictMacroblock(int addr, const MacroblockMotion& m) {
    FormPredictions((addr % mb_width) * 16, (addr / mb_width) * 16, m);
}

void SkippedMacroblock(int addr) {
    ResetDcPredictors();
    MacroblockMotion m = {};
    if (picture_coding_type == P_TYPE) {
        ResetMotionPredictors();
        m.type = MB_FORWARD;
        m.motionType = geo.fieldPicture ? MC_FIELD : MC_FRAME;
        m.fieldSelect[0][0] = geo.bottom;
    } else if (picture_coding_type == B_TYPE) {
        m = lastMotion;
        if (!(m.type & (MB_FORWARD | MB_BACKWARD))) {
            m = MacroblockMotion{};
            m.type = MB_FORWARD;
            m.fieldSelect[0][0] = geo.bottom;
        }
        m.type &= MB_FORWARD | MB_BACKWARD;
        m.motionType = geo.fieldPicture ? MC_FIELD : MC_FRAME;
    } else {
        return;  // no skipped macroblocks in intra pictures
    }
    PredictMacroblock(addr, m);
}

bool Macroblock(int addr) {
    const Tables& T = GetTables();
    const Vlc* typeTable = picture_coding_type == I_TYPE   ? &T.mbTypeI
                           : picture_coding_type == P_TYPE ? &T.mbTypeP
                           : picture_coding_type == B_TYPE ? &T.mbTypeB
                                                           : &T.mbTypeD;
    int type = DecodeVlc(*typeTable);
    if (type == kVlcError) return false;
    bool intra = type & MB_INTRA;
    bool frame = picture_structure == FRAME_PICTURE;
    MacroblockMotion m = {};
    m.type = type;
    if (type & (MB_FORWARD | MB_BACKWARD)) {
        m.motionType = (frame && frame_pred_frame_dct) ? MC_FRAME : static_cast<int>(Get_Bits(2));
        if (m.motionType == 0) return false;
    } else {
        m.motionType = frame ? MC_FRAME : MC_FIELD;
    }
    int count, mvFormatField, dmv = 0;
    if (frame) {
        count = m.motionType == MC_FIELD ? 2 : 1;
        mvFormatField = m.motionType != MC_FRAME;
        dmv = m.motionType == MC_DMV;
    } else {
        count = m.motionType == MC_16X8 ? 2 : 1;
        mvFormatField = 1;
        dmv = m.motionType == MC_DMV;
    }
    if (intra && concealment_motion_vectors) {
        // Concealment vectors: frame vectors in frame pictures, field ones in fields.
        count = 1;
        mvFormatField = !frame;
        dmv = 0;
    }
    int dctType = 0;
    if (frame && !frame_pred_frame_dct && (intra || (type & MB_PATTERN))) dctType = static_cast<int>(Get_Bits1());
    if (type & MB_QUANT) SetQuantiser(static_cast<int>(Get_Bits(5)));
    if ((type & MB_FORWARD) || (intra && concealment_motion_vectors)) {
        MotionVectors(0, count, mvFormatField, dmv, &m, PMV);
        if (m.type < 0) return false;
    }
    if (type & MB_BACKWARD) {
        MotionVectors(1, count, mvFormatField, dmv, &m, PMV);
        if (m.type < 0) return false;
    }
    if (intra && concealment_motion_vectors) Flush_Buffer(1);
    int blocks = BlockCount();
    int cbp;
    if (type & MB_PATTERN) {
        cbp = DecodeVlc(T.cbp);
        if (cbp == kVlcError) return false;
        if (chroma_format == CHROMA422) cbp = (cbp << 2) | static_cast<int>(Get_Bits(2));
        else if (chroma_format == CHROMA444) cbp = (cbp << 6) | static_cast<int>(Get_Bits(6));
    } else {
        cbp = intra ? (1 << blocks) - 1 : 0;
    }
    int mbx = addr % mb_width, mby = addr / mb_width;
    if (intra) {
        if (!concealment_motion_vectors) ResetMotionPredictors();
        lastMotion = MacroblockMotion{};
    } else {
        ResetDcPredictors();
        if (picture_coding_type == P_TYPE && !(type & MB_FORWARD)) {
            ResetMotionPredictors();
            m.type |= MB_FORWARD;
            m.motionType = frame ? MC_FRAME : MC_FIELD;
            m.fieldSelect[0][0] = geo.bottom;
        }
        PredictMacroblock(addr, m);
        if (picture_coding_type == B_TYPE) lastMotion = m;
    }
    for (int i = 0; i < blocks; ++i) {
        if (!((cbp >> (blocks - 1 - i)) & 1)) continue;
        int component = i < 4 ? 0 : 1 + ((i - 4) & 1);
        if (!DecodeBlock(component, intra)) {
            memset(block, 0, sizeof block);
            return false;
        }
        Fast_IDCT(block);
        int stride;
        uint8_t* d = BlockAddress(i, mbx, mby, dctType, &stride);
        if (intra) PutBlock(d, stride);
        else AddBlock(d, stride);
    }
    if (picture_coding_type == D_TYPE) Flush_Buffer(1);  // end_of_macroblock
    return true;
}

// Decodes one slice; false when it was abandoned on a code error.
bool Slice(int verticalPosition) {
    int mbRow = verticalPosition - 1;
    if (vertical_size > 2800) mbRow += static_cast<int>(Get_Bits(3)) << 7;
    if (st.scalableMode == SC_DP) st.priorityBreakpoint = static_cast<int>(Get_Bits(7));
    SetQuantiser(static_cast<int>(Get_Bits(5)));
    // MPEG-2: a first bit of 1 is intra_slice_flag, followed by intra_slice
    // and reserved bits; then (as in MPEG-1) extra information bytes.
    if (st.mpeg2) {
        if (Get_Bits1()) {
            Flush_Buffer(8);
            while (Get_Bits1()) Flush_Buffer(8);
        }
    } else {
        while (Get_Bits1()) Flush_Buffer(8);
    }
    ResetDcPredictors();
    ResetMotionPredictors();
    lastMotion = MacroblockMotion{};
    int addr = mbRow * mb_width - 1;
    if (mbRow < 0 || addr + 1 >= totalMacroblocks) return false;
    bool first = true;
    for (;;) {
        int inc = 0;
        for (;;) {
            uint32_t c = Show_Bits(11);
            if (c == 0x008) {
                inc += 33;
                Flush_Buffer(11);
            } else if (c == 0x00F) {
                Flush_Buffer(11);
            } else {
                break;
            }
            if (inc > totalMacroblocks) return false;
        }
        int v = DecodeVlc(GetTables().mbAddrInc);
        if (v == kVlcError || v > 33) return false;
        inc += v;
        if (first) {
            addr += inc;
            first = false;
        } else {
            for (int k = 1; k < inc; ++k) {
                ++addr;
                if (addr >= totalMacroblocks) return false;
                SkippedMacroblock(addr);
            }
            ++addr;
        }
        if (addr >= totalMacroblocks) return false;
        if (!Macroblock(addr)) return false;
        if (Show_Bits(23) == 0) return true;
    }
}

void DecodeSlices() {
    for (;;) {
        next_start_code();
        uint32_t code = Show_Bits(32);
        if (code < 0x101 || code > 0x1AF) return;
        Flush_Buffer32();
        Slice(static_cast<int>(code & 0xff));
    }
}

}  // namespace

bool SequenceStoresValid() {
    if (!ComputeSizes()) return false;
    return forwardRef.plane[0] && allocated.width == Coded_Picture_Width && allocated.height == Coded_Picture_Height &&
           allocated.chromaWidth == Chroma_Width && allocated.chromaHeight == Chroma_Height;
}

bool Initialize_Sequence() {
    if (!st.mpeg2) {
        progressive_sequence = 1;
        progressive_frame = 1;
        picture_structure = FRAME_PICTURE;
        frame_pred_frame_dct = 1;
        chroma_format = CHROMA420;
        matrix_coefficients = 5;
    }
    Deinitialize_Sequence();
    if (!ComputeSizes() || !StreamCanHold()) {
        ReleaseSpares();
        return false;
    }
    if (!AllocStore(&backwardRef, "backward_reference_frame[] malloc failed\n") ||
        !AllocStore(&forwardRef, "forward_reference_frame[] malloc failed\n") ||
        !AllocStore(&auxFrame, "auxframe[] malloc failed\n")) {
        FreeStore(&backwardRef);
        FreeStore(&forwardRef);
        FreeStore(&auxFrame);
        ReleaseSpares();
        return false;
    }
    ReleaseSpares();
    allocated.width = Coded_Picture_Width;
    allocated.height = Coded_Picture_Height;
    allocated.chromaWidth = Chroma_Width;
    allocated.chromaHeight = Chroma_Height;
    Second_Field = 0;
    currentFrame = &backwardRef;
    return true;
}

void Deinitialize_Sequence() {
    FreeStore(&backwardRef);
    FreeStore(&forwardRef);
    FreeStore(&auxFrame);
    allocated = StoreShape{};
}

void Decode_Picture(int, int) {
    ++pictureNumber;  // the matrices may have changed
    if (picture_structure == FRAME_PICTURE && Second_Field) Second_Field = 0;
    if (picture_structure < TOP_FIELD) picture_structure = FRAME_PICTURE;  // reserved value
    if (picture_coding_type == B_TYPE) {
        currentFrame = &auxFrame;
    } else {
        if (!Second_Field) {
            FrameStore t = forwardRef;
            forwardRef = backwardRef;
            backwardRef = t;
        }
        currentFrame = &backwardRef;
    }
    currentFrame->written = true;
    geo.fieldPicture = picture_structure != FRAME_PICTURE;
    geo.bottom = picture_structure == BOTTOM_FIELD;
    geo.chromaXShift = chroma_format == CHROMA444 ? 0 : 1;
    geo.chromaYShift = chroma_format == CHROMA420 ? 1 : 0;
    geo.lumaStride = geo.fieldPicture ? 2 * Coded_Picture_Width : Coded_Picture_Width;
    geo.chromaStride = geo.fieldPicture ? 2 * Chroma_Width : Chroma_Width;
    geo.lumaOffset = geo.bottom ? Coded_Picture_Width : 0;
    geo.chromaOffset = geo.bottom ? Chroma_Width : 0;
    totalMacroblocks = mb_width * (geo.fieldPicture ? mb_height / 2 : mb_height);
    if (picture_coding_type >= I_TYPE && picture_coding_type <= D_TYPE) DecodeSlices();
    if (geo.fieldPicture) Second_Field ^= 1;
}

}  // namespace mpegdec
}  // namespace kadrix

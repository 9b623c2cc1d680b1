// Sequence set-up with the frame stores, and the decoding of one picture:
// slices, macroblocks, blocks, inverse quantisation and reconstruction.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <emmintrin.h>

#include "core/internal.h"
#include "mpeg/decode_internal.h"

namespace kadrix {
namespace mpegdec {


namespace {

bool ComputeSizes(DecodeContext& cx) {
    if (cx.horizontal_size <= 0 || cx.vertical_size <= 0) return false;
    cx.mb_width = (cx.horizontal_size + 15) / 16;
    cx.mb_height = cx.progressive_sequence ? (cx.vertical_size + 15) / 16 : 2 * ((cx.vertical_size + 31) / 32);
    cx.Coded_Picture_Width = 16 * cx.mb_width;
    cx.Coded_Picture_Height = 16 * cx.mb_height;
    cx.Chroma_Width = cx.chroma_format == CHROMA444 ? cx.Coded_Picture_Width : cx.Coded_Picture_Width / 2;
    cx.Chroma_Height = cx.chroma_format == CHROMA420 ? cx.Coded_Picture_Height / 2 : cx.Coded_Picture_Height;
    uint32_t bytes;
    return CheckedFrameBytes(static_cast<uint64_t>(cx.Coded_Picture_Width), static_cast<uint64_t>(cx.Coded_Picture_Height), 8,
                             &bytes);
}

// Planes of finished decodings, kept for the next ones: fresh stores cost
// page faults on every call, a reused one at most a clearing. Shared by all
// decodings under a lock, bounded in number and bytes; the oldest go first.
struct SparePlane {
    uint8_t* plane = nullptr;
    size_t bytes = 0;
    bool written = false;
};
constexpr size_t kSpareCount = 48, kSpareBytes = size_t{128} << 20;
std::mutex sparesLock;
SparePlane spares[kSpareCount];  // oldest first
size_t spareCount = 0, spareBytes = 0;

void DropOldestSpare() {
    free(spares[0].plane);
    spareBytes -= spares[0].bytes;
    std::memmove(spares, spares + 1, (spareCount - 1) * sizeof spares[0]);
    spares[--spareCount] = SparePlane{};
}

void FreeStore(FrameStore* f) {
    std::lock_guard<std::mutex> hold(sparesLock);
    for (int c = 0; c < 3; ++c) {
        if (!f->plane[c]) continue;
        if (f->bytes[c] > kSpareBytes) {
            free(f->plane[c]);
        } else {
            while (spareCount == kSpareCount || spareBytes + f->bytes[c] > kSpareBytes) DropOldestSpare();
            spares[spareCount++] = SparePlane{f->plane[c], f->bytes[c], f->written};
            spareBytes += f->bytes[c];
        }
        f->plane[c] = nullptr;
        f->bytes[c] = 0;
    }
    f->written = false;
}

// A plane of `bytes`: a spare of that size or a new, zeroed one. A spare
// that held samples is cleared when `clear`, else *dirty is set.
uint8_t* SparePlaneOf(size_t bytes, bool clear, bool* dirty) {
    SparePlane taken;
    {
        std::lock_guard<std::mutex> hold(sparesLock);
        for (size_t i = spareCount; i-- > 0;) {
            if (spares[i].bytes != bytes) continue;
            taken = spares[i];
            spareBytes -= bytes;
            std::memmove(spares + i, spares + i + 1, (spareCount - i - 1) * sizeof spares[0]);
            spares[--spareCount] = SparePlane{};
            break;
        }
    }
    if (!taken.plane) return static_cast<uint8_t*>(calloc(bytes, 1));
    if (taken.written) {
        if (clear) memset(taken.plane, 0, bytes);
        else *dirty = true;
    }
    return taken.plane;
}

// Every macroblock of a picture takes at least one bit of the stream: a
// sequence header that claims more macroblocks than the file has bits, beyond
// a fixed allowance, gets no frame stores, as if memory had run out. Real
// streams spend tens of bits on each intra macroblock.
bool StreamCanHold(DecodeContext& cx) {
    constexpr uint64_t kFreeMacroblocks = 4096;  // a 1024 x 1024 picture
    struct stat s;
    if (cx.rd.fd < 0 || fstat(cx.rd.fd, &s) != 0 || s.st_size < 0) return true;
    uint64_t macroblocks = static_cast<uint64_t>(cx.mb_width) * static_cast<uint64_t>(cx.mb_height);
    return macroblocks <= 8 * static_cast<uint64_t>(s.st_size) + kFreeMacroblocks;
}

// A store of the current sizes. Zeroed, so that a picture whose references
// are missing shows the same every time (calloc leaves untouched stores
// unmapped); with `clear` false it may keep a finished decoding's samples
// (marked dirty), for a picture that will cover or clear every block.
bool AllocStore(DecodeContext& cx, FrameStore* f, const char* message, bool clear) {
    size_t luma = static_cast<size_t>(cx.Coded_Picture_Width) * static_cast<size_t>(cx.Coded_Picture_Height);
    size_t chroma = static_cast<size_t>(cx.Chroma_Width) * static_cast<size_t>(cx.Chroma_Height);
    size_t bytes[3] = {luma, chroma, chroma};
    f->dirty = false;
    for (int c = 0; c < 3; ++c) {
        f->plane[c] = SparePlaneOf(bytes[c], clear, &f->dirty);
        f->bytes[c] = bytes[c];
    }
    f->written = false;
    if (!f->plane[0] || !f->plane[1] || !f->plane[2]) {
        Report("%s", message);
        FreeStore(f);
        return false;
    }
    return true;
}

bool EnsureStore(DecodeContext& cx, FrameStore* f, const char* message, bool clear = true) {
    return f->plane[0] || AllocStore(cx, f, message, clear);
}

// ---- per-slice state --------------------------------------------------------
void SetQuantiser(DecodeContext& cx, int code) {
    if (cx.st.mpeg2 && cx.q_scale_type) cx.quantiserScale = kNonLinearQuantiserScale[code & 31];
    else cx.quantiserScale = 2 * (code & 31);
}

void ResetDcPredictors(DecodeContext& cx) {
    int v = 1 << (7 + cx.intra_dc_precision);
    cx.dcPred[0] = cx.dcPred[1] = cx.dcPred[2] = v;
}

void ResetMotionPredictors(DecodeContext& cx) { memset(cx.PMV, 0, sizeof cx.PMV); }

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

const int* WeightsFor(DecodeContext& cx, const int* matrix, const uint8_t* scan, int slot) {
    Weights& c = cx.weightCache[slot];
    if (c.matrix != matrix || c.scan != scan || c.scale != cx.quantiserScale || c.picture != cx.pictureNumber) {
        c.matrix = matrix, c.scan = scan, c.scale = cx.quantiserScale, c.picture = cx.pictureNumber;
        for (int n = 0; n < 64; ++n) c.w[n] = matrix[scan[n]] * cx.quantiserScale;
    }
    return c.w;
}

// The bit reader's state in locals (registers) for the coefficient loop.
struct LocalBits {
    DecodeContext& cx;
    uint64_t bb;
    int bc, pos, limit;  // limit: last position of an 8-byte load, -1 for none
    int start;           // pos at Load: a system stream's packet is charged at Save
    void Load() {
        bb = cx.rd.bb, bc = cx.rd.bc, pos = start = cx.rd.pos;
        limit = cx.rd.end - 8;
        if (cx.rd.system) {
            // Loads stay inside the packet's payload and before the end of
            // the data, so the bits below the valid ones are still video.
            const Reader& r = cx.rd;
            int64_t last = std::min<int64_t>(limit, pos + r.packetLeft - 8);
            if (r.dataEnd >= 0) last = std::min<int64_t>(last, r.dataEnd - r.base - 8);
            limit = last < -1 ? -1 : static_cast<int>(last);
        }
    }
    void Save() {
        cx.rd.bb = bb, cx.rd.bc = bc, cx.rd.pos = pos;
        if (cx.rd.system) {
            cx.rd.packetLeft -= pos - start;
            cx.rd.video += pos - start;
        }
        start = pos;
    }
    // At least 48 valid bits. The bits below them
    // may hold the stream's next bits (every load ORs in the same bits again).
    void Refill() {
        if (pos <= limit) {
            uint64_t v;
            memcpy(&v, cx.rd.buf + pos, 8);
            bb |= __builtin_bswap64(v) >> bc;
            pos += (63 - bc) >> 3;
            bc |= 56;
            return;
        }
        if (bc >= 48) return;
        Save();
        Fill_Bits(cx);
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
__attribute__((noinline)) bool Coefficients(DecodeContext& cx, short* block, const CoefEntry* table,
                                            const CoefPair* pairs, const uint8_t* scan, const int* weights, int n,
                                            int sum) {
    auto place = [&](int run, int magnitude, int sign) {
        n += run;
        if (n > 63) return false;
        int v = Dequantise<MPEG2, INTRA>(magnitude, sign, weights[n]);
        block[scan[n++]] = static_cast<short>(v);
        if (MPEG2) sum += v;
        return true;
    };
    if (!INTRA && Show_Bits(cx, 1)) {
        // As first coefficient of a non-intra block "1s" is run 0, level 1.
        place(0, 1, Get_Bits(cx, 2) & 1 ? -1 : 0);
    }
    LocalBits b{cx, 0, 0, 0, 0, 0};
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
        // Two short codes at once; the reader stops after a code that does
        // not fit as the one-code path below would.
        const CoefPair& p = pairs[b.bb >> (64 - kPairBits)];
        if (p.len) {
            if (!place(p.run1, p.level1, p.sign1)) {
                b.Skip(p.len1);
                b.Save();
                return false;
            }
            b.Skip(p.len);
            if (p.run2 == kCoefEob) break;
            if (!place(p.run2, p.level2, p.sign2)) {
                b.Save();
                return false;
            }
            continue;
        }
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
bool DecodeBlock(DecodeContext& cx, short* block, int component, bool intra) {
    const Tables& T = cx.tables;
    const uint8_t* scan = cx.alternate_scan ? kAlternateScan : kZigZag;
    bool chroma = component > 0 && cx.chroma_format != CHROMA420;
    const int* W = intra ? (chroma ? cx.st.chromaIntraMatrix : cx.st.intraMatrix)
                         : (chroma ? cx.st.chromaNonIntraMatrix : cx.st.nonIntraMatrix);
    int sum = 0;
    int n = 0;
    if (intra) {
        int size = DecodeVlc(cx, component ? T.dcChrom : T.dcLum);
        if (size == kVlcError) return false;
        int diff = 0;
        if (size) {
            int bits = static_cast<int>(Get_Bits(cx, size));
            diff = (bits & (1 << (size - 1))) ? bits : bits - (1 << size) + 1;
        }
        int pred = cx.dcPred[component] + diff;
        if (pred < -65536) pred = -65536;
        if (pred > 65536) pred = 65536;
        cx.dcPred[component] = pred;
        int dc = Saturate(pred * (8 >> cx.intra_dc_precision));
        block[0] = static_cast<short>(dc);
        sum = dc;
        n = 1;
        if (cx.picture_coding_type == D_TYPE) return true;
    }
    bool table1 = intra && cx.st.mpeg2 && cx.intra_vlc_format;
    const CoefEntry* table = table1 ? T.coef1 : T.coef0;
    const CoefPair* pairs = table1 ? T.pair1 : T.pair0;
    const int* weights = WeightsFor(cx, W, scan, (intra ? 2 : 0) + (chroma ? 1 : 0));
    if (cx.st.mpeg2) {
        return intra ? Coefficients<true, true>(cx, block, table, pairs, scan, weights, n, sum)
                     : Coefficients<true, false>(cx, block, table, pairs, scan, weights, n, sum);
    }
    return intra ? Coefficients<false, true>(cx, block, table, pairs, scan, weights, n, sum)
                 : Coefficients<false, false>(cx, block, table, pairs, scan, weights, n, sum);
}

// Where block i of the macroblock at (mbx, mby) lies.
uint8_t* BlockAddress(DecodeContext& cx, int i, int mbx, int mby, int dctType, int* stride) {
    if (i < 4) {
        int ls = cx.geo.lumaStride;
        uint8_t* base = cx.currentFrame->plane[0] + cx.geo.lumaOffset + static_cast<ptrdiff_t>(mby) * 16 * ls + mbx * 16 +
                        (i & 1) * 8;
        if (dctType) {
            *stride = 2 * ls;
            return base + (i >> 1) * ls;
        }
        *stride = ls;
        return base + (i >> 1) * 8 * ls;
    }
    int c = 1 + ((i - 4) & 1), k = (i - 4) >> 1;
    int cs = cx.geo.chromaStride;
    int cw = 16 >> cx.geo.chromaXShift, ch = 16 >> cx.geo.chromaYShift;
    int x = cw == 16 ? (k & 1) * 8 : 0;
    int row = cw == 16 ? k >> 1 : k;
    uint8_t* base = cx.currentFrame->plane[c] + cx.geo.chromaOffset + static_cast<ptrdiff_t>(mby) * ch * cs + mbx * cw + x;
    if (dctType && ch == 16) {
        *stride = 2 * cs;
        return base + row * cs;
    }
    *stride = cs;
    return base + row * 8 * cs;
}

int BlockCount(DecodeContext& cx) { return cx.chroma_format == CHROMA444 ? 12 : (cx.chroma_format == CHROMA422 ? 8 : 6); }

void PredictMacroblock(DecodeContext& cx, int addr, const MacroblockMotion& m) {
    FormPredictions(cx, (addr % cx.mb_width) * 16, (addr / cx.mb_width) * 16, m);
}

void SkippedMacroblock(DecodeContext& cx, int addr) {
    ResetDcPredictors(cx);
    MacroblockMotion m = {};
    if (cx.picture_coding_type == P_TYPE) {
        ResetMotionPredictors(cx);
        m.type = MB_FORWARD;
        m.motionType = cx.geo.fieldPicture ? MC_FIELD : MC_FRAME;
        m.fieldSelect[0][0] = cx.geo.bottom;
    } else if (cx.picture_coding_type == B_TYPE) {
        m = cx.lastMotion;
        if (!(m.type & (MB_FORWARD | MB_BACKWARD))) {
            m = MacroblockMotion{};
            m.type = MB_FORWARD;
            m.fieldSelect[0][0] = cx.geo.bottom;
        }
        m.type &= MB_FORWARD | MB_BACKWARD;
        m.motionType = cx.geo.fieldPicture ? MC_FIELD : MC_FRAME;
    } else {
        return;  // no skipped macroblocks in intra pictures
    }
    PredictMacroblock(cx, addr, m);
}

bool Macroblock(DecodeContext& cx, int addr) {
    const Tables& T = cx.tables;
    const Vlc* typeTable = cx.picture_coding_type == I_TYPE   ? &T.mbTypeI
                           : cx.picture_coding_type == P_TYPE ? &T.mbTypeP
                           : cx.picture_coding_type == B_TYPE ? &T.mbTypeB
                                                           : &T.mbTypeD;
    int type = DecodeVlc(cx, *typeTable);
    if (type == kVlcError) return false;
    bool intra = type & MB_INTRA;
    bool frame = cx.picture_structure == FRAME_PICTURE;
    MacroblockMotion m = {};
    m.type = type;
    if (type & (MB_FORWARD | MB_BACKWARD)) {
        m.motionType = (frame && cx.frame_pred_frame_dct) ? MC_FRAME : static_cast<int>(Get_Bits(cx, 2));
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
    if (intra && cx.concealment_motion_vectors) {
        // Concealment vectors: frame vectors in frame pictures, field ones in fields.
        count = 1;
        mvFormatField = !frame;
        dmv = 0;
    }
    int dctType = 0;
    if (frame && !cx.frame_pred_frame_dct && (intra || (type & MB_PATTERN))) dctType = static_cast<int>(Get_Bits1(cx));
    if (type & MB_QUANT) SetQuantiser(cx, static_cast<int>(Get_Bits(cx, 5)));
    if ((type & MB_FORWARD) || (intra && cx.concealment_motion_vectors)) {
        MotionVectors(cx, 0, count, mvFormatField, dmv, &m);
        if (m.type < 0) return false;
    }
    if (type & MB_BACKWARD) {
        MotionVectors(cx, 1, count, mvFormatField, dmv, &m);
        if (m.type < 0) return false;
    }
    if (intra && cx.concealment_motion_vectors) Flush_Buffer(cx, 1);
    int blocks = BlockCount(cx);
    int cbp;
    if (type & MB_PATTERN) {
        cbp = DecodeVlc(cx, T.cbp);
        if (cbp == kVlcError) return false;
        if (cx.chroma_format == CHROMA422) cbp = (cbp << 2) | static_cast<int>(Get_Bits(cx, 2));
        else if (cx.chroma_format == CHROMA444) cbp = (cbp << 6) | static_cast<int>(Get_Bits(cx, 6));
    } else {
        cbp = intra ? (1 << blocks) - 1 : 0;
    }
    int mbx = addr % cx.mb_width, mby = addr / cx.mb_width;
    if (intra) {
        if (!cx.concealment_motion_vectors) ResetMotionPredictors(cx);
        cx.lastMotion = MacroblockMotion{};
    } else {
        ResetDcPredictors(cx);
        if (cx.picture_coding_type == P_TYPE && !(type & MB_FORWARD)) {
            ResetMotionPredictors(cx);
            m.type |= MB_FORWARD;
            m.motionType = frame ? MC_FRAME : MC_FIELD;
            m.fieldSelect[0][0] = cx.geo.bottom;
        }
        PredictMacroblock(cx, addr, m);
        if (cx.picture_coding_type == B_TYPE) cx.lastMotion = m;
    }
    // A block with a code error ends the macroblock: the blocks before it
    // are reconstructed, it and the rest are not.
    int decoded = 0;
    bool ok = true;
    for (; decoded < blocks; ++decoded) {
        if (!((cbp >> (blocks - 1 - decoded)) & 1)) continue;
        int component = decoded < 4 ? 0 : 1 + ((decoded - 4) & 1);
        if (!DecodeBlock(cx, cx.blocks[decoded], component, intra)) {
            memset(cx.blocks[decoded], 0, sizeof cx.blocks[decoded]);
            ok = false;
            break;
        }
    }
    for (int i = 0; i < decoded; ++i) {
        if (!((cbp >> (blocks - 1 - i)) & 1)) continue;
        int stride;
        uint8_t* d = BlockAddress(cx, i, mbx, mby, dctType, &stride);
        Reconstruct(cx.blocks[i], d, stride, !intra);
        if (!cx.coverage.empty()) cx.coverage[addr] |= static_cast<uint16_t>((1u << i) | (dctType ? 0x8000u : 0u));
    }
    if (!ok) return false;
    if (cx.picture_coding_type == D_TYPE) Flush_Buffer(cx, 1);  // end_of_macroblock
    return true;
}

// Decodes one slice, marking the macroblocks it reconstructs; false when
// it was abandoned on a code error.
bool SliceMacroblocks(DecodeContext& cx, int verticalPosition, int* firstDone, int* last) {
    int mbRow = verticalPosition - 1;
    if (cx.vertical_size > 2800) mbRow += static_cast<int>(Get_Bits(cx, 3)) << 7;
    if (cx.st.scalableMode == SC_DP) cx.st.priorityBreakpoint = static_cast<int>(Get_Bits(cx, 7));
    SetQuantiser(cx, static_cast<int>(Get_Bits(cx, 5)));
    // MPEG-2: a first bit of 1 is intra_slice_flag, followed by intra_slice
    // and reserved bits; then (as in MPEG-1) extra information bytes.
    if (cx.st.mpeg2) {
        if (Get_Bits1(cx)) {
            Flush_Buffer(cx, 8);
            while (Get_Bits1(cx)) Flush_Buffer(cx, 8);
        }
    } else {
        while (Get_Bits1(cx)) Flush_Buffer(cx, 8);
    }
    ResetDcPredictors(cx);
    ResetMotionPredictors(cx);
    cx.lastMotion = MacroblockMotion{};
    int addr = mbRow * cx.mb_width - 1;
    if (mbRow < 0 || addr + 1 >= cx.totalMacroblocks) return false;
    bool first = true;
    for (;;) {
        int inc = 0;
        for (;;) {
            uint32_t c = Show_Bits(cx, 11);
            if (c == 0x008) {
                inc += 33;
                Flush_Buffer(cx, 11);
            } else if (c == 0x00F) {
                Flush_Buffer(cx, 11);
            } else {
                break;
            }
            if (inc > cx.totalMacroblocks) return false;
        }
        int v = DecodeVlc(cx, cx.tables.mbAddrInc);
        if (v == kVlcError || v > 33) return false;
        inc += v;
        if (first) {
            addr += inc;
            first = false;
        } else {
            for (int k = 1; k < inc; ++k) {
                ++addr;
                if (addr >= cx.totalMacroblocks) return false;
                SkippedMacroblock(cx, addr);
                cx.macroblockDone[static_cast<size_t>(addr)] = 1;
                *last = addr;
            }
            ++addr;
        }
        if (addr >= cx.totalMacroblocks) return false;
        if (*firstDone < 0) *firstDone = addr;
        *last = addr;
        // A macroblock decoded partly from the fill after a cut is not the stream's.
        if (!Macroblock(cx, addr) || cx.rd.PastData()) return false;
        cx.macroblockDone[static_cast<size_t>(addr)] = 1;
        if (Show_Bits(cx, 23) == 0) return true;
    }
}

// A slice abandoned on a code error is distrusted from its start: the error
// is often found only some way after the damage (as other decoders judge it).
void Slice(DecodeContext& cx, int verticalPosition) {
    int first = -1, last = -1;
    if (SliceMacroblocks(cx, verticalPosition, &first, &last) || first < 0) return;
    for (int a = first; a <= last; ++a) cx.macroblockDone[static_cast<size_t>(a)] = 0;
}

// Macroblocks the picture did not reconstruct (slices lost, cut short or
// abandoned) take the co-located samples of the previous reference picture,
// when there is one; counted in the call's damage either way.
void ConcealMissing(DecodeContext& cx) {
    int missing = 0;
    for (uint8_t done : cx.macroblockDone) missing += !done;
    if (!missing) return;
    const FrameStore& from = cx.forwardRef;
    const bool source = &from != cx.currentFrame && from.plane[0] && from.written;
    ++cx.damage.pictures;
    cx.damage.macroblocks += missing;
    if (!source) {
        cx.damage.unconcealed += missing;
        return;
    }
    const int cw = 16 >> cx.geo.chromaXShift, ch = 16 >> cx.geo.chromaYShift;
    for (int addr = 0; addr < cx.totalMacroblocks; ++addr) {
        if (cx.macroblockDone[static_cast<size_t>(addr)]) continue;
        const int mbx = addr % cx.mb_width, mby = addr / cx.mb_width;
        const ptrdiff_t luma = cx.geo.lumaOffset + static_cast<ptrdiff_t>(mby) * 16 * cx.geo.lumaStride + mbx * 16;
        for (int y = 0; y < 16; ++y)
            memcpy(cx.currentFrame->plane[0] + luma + y * cx.geo.lumaStride, from.plane[0] + luma + y * cx.geo.lumaStride, 16);
        const ptrdiff_t chroma = cx.geo.chromaOffset + static_cast<ptrdiff_t>(mby) * ch * cx.geo.chromaStride + mbx * cw;
        for (int c = 1; c < 3; ++c)
            for (int y = 0; y < ch; ++y)
                memcpy(cx.currentFrame->plane[c] + chroma + y * cx.geo.chromaStride,
                       from.plane[c] + chroma + y * cx.geo.chromaStride, static_cast<size_t>(cw));
    }
}

void DecodeSlices(DecodeContext& cx) {
    for (;;) {
        next_start_code(cx);
        uint32_t code = Show_Bits(cx, 32);
        if (code < 0x101 || code > 0x1AF) return;
        Flush_Buffer32(cx);
        Slice(cx, static_cast<int>(code & 0xff));
    }
}

// Zeroes the blocks of a dirty store that the picture did not write, in the
// block layout of their macroblock: as if the store had been zeroed first.
void ClearUncovered(DecodeContext& cx) {
    const int blocks = BlockCount(cx);
    const uint16_t all = static_cast<uint16_t>((1u << blocks) - 1);
    for (int addr = 0; addr < cx.totalMacroblocks; ++addr) {
        const uint16_t mask = cx.coverage[static_cast<size_t>(addr)];
        if ((mask & all) == all) continue;
        const int mbx = addr % cx.mb_width, mby = addr / cx.mb_width;
        for (int i = 0; i < blocks; ++i) {
            if (mask & (1u << i)) continue;
            int stride;
            uint8_t* d = BlockAddress(cx, i, mbx, mby, (mask & 0x8000u) ? 1 : 0, &stride);
            for (int y = 0; y < 8; ++y, d += stride) memset(d, 0, 8);
        }
    }
}

}  // namespace

void ReleaseStore(FrameStore* f) { FreeStore(f); }

bool SequenceStoresValid(DecodeContext& cx) {
    if (!ComputeSizes(cx)) return false;
    return cx.storesReady && cx.storeWidth == cx.Coded_Picture_Width && cx.storeHeight == cx.Coded_Picture_Height &&
           cx.storeChromaWidth == cx.Chroma_Width && cx.storeChromaHeight == cx.Chroma_Height;
}

bool Initialize_Sequence(DecodeContext& cx) {
    if (!cx.st.mpeg2) {
        cx.progressive_sequence = 1;
        cx.progressive_frame = 1;
        cx.picture_structure = FRAME_PICTURE;
        cx.frame_pred_frame_dct = 1;
        cx.chroma_format = CHROMA420;
        cx.matrix_coefficients = 5;
    }
    Deinitialize_Sequence(cx);
    if (!ComputeSizes(cx) || !StreamCanHold(cx)) return false;
    cx.storeWidth = cx.Coded_Picture_Width;
    cx.storeHeight = cx.Coded_Picture_Height;
    cx.storeChromaWidth = cx.Chroma_Width;
    cx.storeChromaHeight = cx.Chroma_Height;
    cx.storesReady = true;
    cx.Second_Field = 0;
    cx.currentFrame = &cx.backwardRef;
    return true;
}

void Deinitialize_Sequence(DecodeContext& cx) {
    FreeStore(&cx.backwardRef);
    FreeStore(&cx.forwardRef);
    FreeStore(&cx.auxFrame);
    cx.storeWidth = cx.storeHeight = cx.storeChromaWidth = cx.storeChromaHeight = 0;
    cx.storesReady = false;
}

void Decode_Picture(DecodeContext& cx, int, int) {
    ++cx.pictureNumber;  // the matrices may have changed
    if (cx.picture_structure == FRAME_PICTURE && cx.Second_Field) cx.Second_Field = 0;
    if (cx.picture_structure < TOP_FIELD) cx.picture_structure = FRAME_PICTURE;  // reserved value
    if (cx.picture_coding_type == B_TYPE) {
        cx.currentFrame = &cx.auxFrame;
    } else {
        if (!cx.Second_Field) {
            FrameStore t = cx.forwardRef;
            cx.forwardRef = cx.backwardRef;
            cx.backwardRef = t;
        }
        cx.currentFrame = &cx.backwardRef;
    }
    // Stores are made when first needed: an intra picture alone needs one.
    const bool predicted = cx.picture_coding_type == P_TYPE || cx.picture_coding_type == B_TYPE;
    // An intra frame writes every block it decodes: a store taken with
    // another picture's samples needs clearing only where it did not.
    const bool coverable = cx.picture_coding_type == I_TYPE && cx.picture_structure == FRAME_PICTURE;
    if (!EnsureStore(cx, cx.currentFrame,
                     cx.currentFrame == &cx.auxFrame ? "auxframe[] malloc failed\n"
                                                     : "backward_reference_frame[] malloc failed\n",
                     !coverable) ||
        (predicted && !EnsureStore(cx, &cx.forwardRef, "forward_reference_frame[] malloc failed\n")) ||
        (cx.picture_coding_type == B_TYPE &&
         !EnsureStore(cx, &cx.backwardRef, "backward_reference_frame[] malloc failed\n"))) {
        cx.storeFailed = true;
        return;
    }
    cx.currentFrame->written = true;
    cx.geo.fieldPicture = cx.picture_structure != FRAME_PICTURE;
    cx.geo.bottom = cx.picture_structure == BOTTOM_FIELD;
    cx.geo.chromaXShift = cx.chroma_format == CHROMA444 ? 0 : 1;
    cx.geo.chromaYShift = cx.chroma_format == CHROMA420 ? 1 : 0;
    cx.geo.lumaStride = cx.geo.fieldPicture ? 2 * cx.Coded_Picture_Width : cx.Coded_Picture_Width;
    cx.geo.chromaStride = cx.geo.fieldPicture ? 2 * cx.Chroma_Width : cx.Chroma_Width;
    cx.geo.lumaOffset = cx.geo.bottom ? cx.Coded_Picture_Width : 0;
    cx.geo.chromaOffset = cx.geo.bottom ? cx.Chroma_Width : 0;
    cx.totalMacroblocks = cx.mb_width * (cx.geo.fieldPicture ? cx.mb_height / 2 : cx.mb_height);
    const bool track = cx.currentFrame->dirty;
    if (track) cx.coverage.assign(static_cast<size_t>(cx.totalMacroblocks), 0);
    cx.macroblockDone.assign(static_cast<size_t>(cx.totalMacroblocks), 0);
    if (cx.picture_coding_type >= I_TYPE && cx.picture_coding_type <= D_TYPE) DecodeSlices(cx);
    if (track) {
        ClearUncovered(cx);
        cx.coverage.clear();
        cx.currentFrame->dirty = false;
    }
    ConcealMissing(cx);
    if (cx.geo.fieldPicture) cx.Second_Field ^= 1;
}

}  // namespace mpegdec
}  // namespace kadrix

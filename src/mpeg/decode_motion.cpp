// Motion vectors and motion-compensated prediction: frame, field, 16x8 and
// dual-prime prediction with half-sample interpolation. Vectors that leave
// the reference picture are clamped to its edge.
#include <cstdlib>

#include "mpeg/decode_internal.h"

namespace kadrix {
namespace mpegdec {

namespace {

// One motion vector of direction s (0 forward, 1 backward), both components.
void MotionVector(DecodeContext& cx, int r, int s, int dmv, int mvFormatField, MacroblockMotion* mb, bool* ok) {
    const Tables& T = cx.tables;
    for (int t = 0; t < 2; ++t) {
        int fCode = cx.st.fCode[s][t];
        if (fCode < 1) fCode = 1;
        if (fCode > 9) fCode = 9;
        int rSize = fCode - 1;
        int code = DecodeVlc(cx, T.motionCode);
        if (code == kVlcError) {
            *ok = false;
            return;
        }
        if (code && Get_Bits1(cx)) code = -code;
        int residual = (rSize && code) ? static_cast<int>(Get_Bits(cx, rSize)) : 0;
        if (dmv) {
            int d = DecodeVlc(cx, T.dmvector);
            if (d == kVlcError) {
                *ok = false;
                return;
            }
            mb->dmvector[t] = d;
        }
        bool halfVertical = t == 1 && mvFormatField && cx.picture_structure == FRAME_PICTURE;
        int pred = halfVertical ? cx.PMV[r][s][t] >> 1 : cx.PMV[r][s][t];
        int f = 1 << rSize;
        int delta = code;
        if (f != 1 && code != 0) {
            delta = (std::abs(code) - 1) * f + residual + 1;
            if (code < 0) delta = -delta;
        }
        int low = -16 * f, high = 16 * f - 1, range = 32 * f;
        int vec = pred + delta;
        if (vec < low) vec += range;
        else if (vec > high) vec -= range;
        if (vec < low) vec = low;
        if (vec > high) vec = high;
        cx.PMV[r][s][t] = halfVertical ? vec * 2 : vec;
        int fullPel = s == 0 ? cx.st.fullPelForward : cx.st.fullPelBackward;
        mb->mv[r][s][t] = fullPel ? vec * 2 : vec;
    }
}

struct View {
    const uint8_t* base;
    int stride, width, height;
};

// Along one axis: a block of `size` samples starting at `at` (with the half
// sample `half` on) that leaves the reference of `limit` samples is moved to
// its edge, without the half sample.
void ClampToEdge(int* at, int* half, int size, int limit) {
    if (*at < 0) {
        *at = 0;
        *half = 0;
    } else if (*at + size + *half > limit) {
        *at = limit - size;
        *half = 0;
    }
}

// Predicts a w x h block at (x, y) of the destination from `ref` displaced
// by the half-sample vector (mvx, mvy).
void Pred(const View& ref, uint8_t* dst, int dstride, int x, int y, int w, int h, int mvx, int mvy, bool avg) {
    if (ref.width < w || ref.height < h) return;
    int xi = x + (mvx >> 1), yi = y + (mvy >> 1);
    int hx = mvx & 1, hy = mvy & 1;
    ClampToEdge(&xi, &hx, w, ref.width);
    ClampToEdge(&yi, &hy, h, ref.height);
    const uint8_t* s = ref.base + static_cast<ptrdiff_t>(yi) * ref.stride + xi;
    uint8_t* d = dst + static_cast<ptrdiff_t>(y) * dstride + x;
    PredictBlock(s, ref.stride, d, dstride, w, h, hx, hy, avg);
}

int PlaneWidth(DecodeContext& cx, int c) { return c ? cx.Chroma_Width : cx.Coded_Picture_Width; }
int PlaneHeight(DecodeContext& cx, int c) { return c ? cx.Chroma_Height : cx.Coded_Picture_Height; }

// Frame or field (parity 0 top, 1 bottom; -1 whole frame) of a store plane.
View PlaneView(DecodeContext& cx, const FrameStore& f, int c, int parity) {
    int w = PlaneWidth(cx, c), h = PlaneHeight(cx, c);
    if (parity < 0) return View{f.plane[c], w, w, h};
    return View{f.plane[c] + parity * w, 2 * w, w, h / 2};
}

// Predicts the luma block (x, y, 16 x h) and its chroma from one reference
// frame or field into the destination frame or field.
void PredMacroblockPart(DecodeContext& cx, const FrameStore& ref, int refParity, int dstParity, int x, int y, int h, int mvx, int mvy,
                        bool avg) {
    for (int c = 0; c < 3; ++c) {
        View rv = PlaneView(cx, ref, c, refParity);
        uint8_t* dst;
        int dstride;
        int w = PlaneWidth(cx, c);
        if (cx.geo.fieldPicture) {
            dst = cx.currentFrame->plane[c] + (c ? cx.geo.chromaOffset : cx.geo.lumaOffset);
            dstride = c ? cx.geo.chromaStride : cx.geo.lumaStride;
        } else if (dstParity < 0) {
            dst = cx.currentFrame->plane[c];
            dstride = w;
        } else {
            dst = cx.currentFrame->plane[c] + dstParity * w;
            dstride = 2 * w;
        }
        if (c == 0) {
            Pred(rv, dst, dstride, x, y, 16, h, mvx, mvy, avg);
        } else {
            int xs = cx.geo.chromaXShift, ys = cx.geo.chromaYShift;
            Pred(rv, dst, dstride, x >> xs, y >> ys, 16 >> xs, h >> ys, xs ? mvx / 2 : mvx, ys ? mvy / 2 : mvy, avg);
        }
    }
}

// The reference store of a field prediction in a field picture.
const FrameStore& FieldReference(DecodeContext& cx, int s, int parity) {
    if (s == 1) return cx.backwardRef;
    if (cx.picture_coding_type == P_TYPE && cx.Second_Field && parity != cx.geo.bottom) return *cx.currentFrame;
    return cx.forwardRef;
}

// Rounds v * m / 2 half away from zero.
inline int ScaleHalf(int v, int m) {
    int p = v * m;
    return (p + (p > 0)) >> 1;
}

}  // namespace

void MotionVectors(DecodeContext& cx, int s, int motionVectorCount, int mvFormatField, int dmv, MacroblockMotion* mb) {
    bool ok = true;
    if (motionVectorCount == 1) {
        if (mvFormatField && !dmv) mb->fieldSelect[0][s] = static_cast<int>(Get_Bits1(cx));
        MotionVector(cx, 0, s, dmv, mvFormatField, mb, &ok);
        cx.PMV[1][s][0] = cx.PMV[0][s][0];
        cx.PMV[1][s][1] = cx.PMV[0][s][1];
        mb->mv[1][s][0] = mb->mv[0][s][0];
        mb->mv[1][s][1] = mb->mv[0][s][1];
    } else {
        mb->fieldSelect[0][s] = static_cast<int>(Get_Bits1(cx));
        MotionVector(cx, 0, s, dmv, mvFormatField, mb, &ok);
        if (ok) {
            mb->fieldSelect[1][s] = static_cast<int>(Get_Bits1(cx));
            MotionVector(cx, 1, s, dmv, mvFormatField, mb, &ok);
        }
    }
    if (!ok) mb->type = -1;
}

void FormPredictions(DecodeContext& cx, int bx, int by, const MacroblockMotion& mb) {
    bool avg = false;
    for (int s = 0; s < 2; ++s) {
        if (!(mb.type & (s == 0 ? MB_FORWARD : MB_BACKWARD))) continue;
        const FrameStore& frameRef = s == 0 ? cx.forwardRef : cx.backwardRef;
        const int* mv0 = mb.mv[0][s];
        const int* mv1 = mb.mv[1][s];
        if (!cx.geo.fieldPicture) {
            if (mb.motionType == MC_FRAME) {
                PredMacroblockPart(cx, frameRef, -1, -1, bx, by, 16, mv0[0], mv0[1], avg);
            } else if (mb.motionType == MC_FIELD) {
                PredMacroblockPart(cx, frameRef, mb.fieldSelect[0][s], 0, bx, by >> 1, 8, mv0[0], mv0[1], avg);
                PredMacroblockPart(cx, frameRef, mb.fieldSelect[1][s], 1, bx, by >> 1, 8, mv1[0], mv1[1], avg);
            } else {  // dual prime
                int mTop = cx.top_field_first ? 1 : 3, mBottom = cx.top_field_first ? 3 : 1;
                int dTop[2] = {ScaleHalf(mv0[0], mTop) + mb.dmvector[0], ScaleHalf(mv0[1], mTop) + mb.dmvector[1] - 1};
                int dBot[2] = {ScaleHalf(mv0[0], mBottom) + mb.dmvector[0],
                               ScaleHalf(mv0[1], mBottom) + mb.dmvector[1] + 1};
                PredMacroblockPart(cx, frameRef, 0, 0, bx, by >> 1, 8, mv0[0], mv0[1], false);
                PredMacroblockPart(cx, frameRef, 1, 0, bx, by >> 1, 8, dTop[0], dTop[1], true);
                PredMacroblockPart(cx, frameRef, 1, 1, bx, by >> 1, 8, mv0[0], mv0[1], false);
                PredMacroblockPart(cx, frameRef, 0, 1, bx, by >> 1, 8, dBot[0], dBot[1], true);
            }
        } else {
            if (mb.motionType == MC_FIELD) {
                int p = mb.fieldSelect[0][s];
                PredMacroblockPart(cx, FieldReference(cx, s, p), p, 0, bx, by, 16, mv0[0], mv0[1], avg);
            } else if (mb.motionType == MC_16X8) {
                int p0 = mb.fieldSelect[0][s], p1 = mb.fieldSelect[1][s];
                PredMacroblockPart(cx, FieldReference(cx, s, p0), p0, 0, bx, by, 8, mv0[0], mv0[1], avg);
                PredMacroblockPart(cx, FieldReference(cx, s, p1), p1, 0, bx, by + 8, 8, mv1[0], mv1[1], avg);
            } else {  // dual prime
                int same = cx.geo.bottom, other = !cx.geo.bottom;
                int d[2] = {ScaleHalf(mv0[0], 1) + mb.dmvector[0],
                            ScaleHalf(mv0[1], 1) + mb.dmvector[1] + (cx.geo.bottom ? 1 : -1)};
                PredMacroblockPart(cx, FieldReference(cx, s, same), same, 0, bx, by, 16, mv0[0], mv0[1], false);
                PredMacroblockPart(cx, FieldReference(cx, s, other), other, 0, bx, by, 16, d[0], d[1], true);
            }
        }
        avg = true;
    }
}

}  // namespace mpegdec
}  // namespace kadrix

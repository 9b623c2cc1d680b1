// The MPEG decoder driver: stream recognition, the acquisition record,
// counting and selecting pictures, and the delivery of a decoded picture
// into the caller's buffer as grey or blue-green-red pixels.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mpeg/decode_internal.h"


extern "C" {
KADRIX_API int ReadMode = 0;
KADRIX_API int nPageToRead = 0;
KADRIX_API unsigned char* pBuffer = nullptr;
KADRIX_API int out_vertical_size = 0;
KADRIX_API int nOrgBitDepth = 24;
KADRIX_API float fOrgRate = 0.0f;
KADRIX_API int nNoQibMpegError = 0;

int Error(const char* text) {
    fputs(text, stderr);
    return 0;
}
}

namespace kadrix {
namespace mpegdec {

bool deliveryOn = false;

namespace {


// What the header read of the same file reports (the first sequence header
// and the record before the first picture): the caller sized its buffer by
// them, so later headers of a stream never widen a delivered page.
int reportedWidth = 0;
int reportedDepth = 24;

// Colour conversion coefficients (1/65536) by matrix_coefficients.
ColourMatrix MatrixFor(int matrix) {
    switch (matrix) {
        case 1: return {117504, 138453, 13954, 34903};
        case 4: return {104448, 132798, 24759, 53109};
        case 7: return {117579, 136230, 16907, 35559};
        default: return {104597, 132201, 25675, 53279};
    }
}

// Delivered layout for the recorded bit depth.
struct Layout {
    int samples;  // 1 grey, 3 blue-green-red
    int bytes;    // per sample
    int shift;    // left shift of 16-bit samples
};

Layout LayoutFor(int depth) {
    if (depth == 8) return {1, 1, 0};
    if (depth >= 9 && depth <= 16) return {1, 2, depth - 8};
    if (depth > 24) {
        int shift = depth / 3 - 8;
        if (shift < 0) shift = 0;
        if (shift > 8) shift = 8;
        return {3, 2, shift};
    }
    if (depth == 24) return {3, 1, 0};
    return {1, 1, 0};
}

}  // namespace

void ParseUserData(const uint8_t* bytes, int n) {
    if (n < 8 || memcmp(bytes, "AcqRate=", 8) != 0) return;
    char text[257];
    memcpy(text, bytes, static_cast<size_t>(n));
    memset(text + n, 0, sizeof text - static_cast<size_t>(n));
    fOrgRate = static_cast<float>(strtod(text + 8, nullptr));
    int key = 65;
    for (int i = 0; i < 64; ++i) {
        if (text[i] == ';') {
            key = i + 1;
            break;
        }
    }
    if (memcmp(text + key, "BitDepth=", 9) == 0) {
        nOrgBitDepth = static_cast<int>(strtol(text + key + 9, nullptr, 10));
        nNoQibMpegError = 0;
    } else {
        nNoQibMpegError = -1;
    }
}

namespace {

template <class T>
inline void Store(uint8_t*& out, T v) {
    memcpy(out, &v, sizeof v);
    out += sizeof v;
}

// Converts one row: Y, Cb and (for colour) Cr at full resolution. `bgr`
// holds three rows of scratch.
void DeliverRow(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int width, const Layout& layout,
                uint8_t* bgr, uint8_t* out) {
    const ColourMatrix m = MatrixFor(matrix_coefficients);
    if (layout.bytes == 1) {
        ConvertRow(Y, Cb, Cr, width, m, layout.samples == 3, bgr, out);
        return;
    }
    uint8_t* B = bgr;
    uint8_t* G = bgr + width;
    uint8_t* R = bgr + 2 * width;
    ConvertRowComponents(Y, Cb, Cr, width, m, B, layout.samples == 3 ? G : nullptr, R);
    for (int x = 0; x < width; ++x) {
        Store(out, static_cast<uint16_t>(B[x] << layout.shift));
        if (layout.samples == 1) continue;
        Store(out, static_cast<uint16_t>(G[x] << layout.shift));
        Store(out, static_cast<uint16_t>(R[x] << layout.shift));
    }
}

}  // namespace

void Write_Frame(const FrameStore& frame, int) {
    if (!deliveryOn || !pBuffer) return;
    int rows = out_vertical_size;
    if (rows > vertical_size) rows = vertical_size;
    if (rows > Coded_Picture_Height) rows = Coded_Picture_Height;
    if (rows <= 0) return;
    int width = horizontal_size < Coded_Picture_Width ? horizontal_size : Coded_Picture_Width;
    if (width > reportedWidth) width = reportedWidth;
    if (width <= 0) return;
    const Layout layout = LayoutFor(reportedDepth);
    const size_t rowBytes = static_cast<size_t>(width) * layout.samples * layout.bytes;
    const bool interlaced = !progressive_sequence && !progressive_frame;
    const int cw = Chroma_Width, ch = Chroma_Height, W = Coded_Picture_Width;
    uint8_t* work = static_cast<uint8_t*>(malloc(static_cast<size_t>(5 * W + 3 * cw + 8)));
    if (!work) {
        Error("malloc failed");
        return;
    }
    uint8_t* full[2] = {work, work + W};
    uint8_t* vert = work + 2 * W;
    uint8_t* padded = vert + cw;
    uint8_t* bgr = padded + cw + 8;
    const int planes = layout.samples == 1 ? 1 : 2;  // grey needs Cb only
    const int delivered = interlaced ? rows / 2 * 2 : rows;
    for (int n = 0; n < delivered; ++n) {
        int r = interlaced ? (n < rows / 2 ? 2 * n : 2 * (n - rows / 2) + 1) : n;
        const uint8_t* chroma[2] = {nullptr, nullptr};
        for (int c = 0; c < planes; ++c) {
            const uint8_t* crow;
            if (chroma_format == CHROMA420) {
                VerticalRow(frame.plane[1 + c], cw, ch, r, progressive_frame != 0, vert);
                crow = vert;
            } else {
                crow = frame.plane[1 + c] + static_cast<ptrdiff_t>(r) * cw;
            }
            if (chroma_format == CHROMA444) {
                chroma[c] = crow;
            } else {
                HorizontalRow(crow, cw, st.mpeg2, padded, full[c]);
                chroma[c] = full[c];
            }
        }
        DeliverRow(frame.plane[0] + static_cast<ptrdiff_t>(r) * W, chroma[0], chroma[1], width, layout, bgr,
                   pBuffer + rowBytes * n);
    }
    free(work);
    deliveryOn = false;
}

namespace {

struct PictureInfo {
    int type;
    bool field;
    bool second;    // second field of a field pair
    int unitFirst;  // first picture of its frame (itself, or the first field)
};

bool IsIntra(int type) { return type == I_TYPE || type == D_TYPE; }

// Follows the pictures in stream order, keeping (in constant memory) what
// the choice of the first picture to decode needs: the frames (pictures or
// field pairs) that serve as references and the intra frames among them.
struct Planner {
    int count = 0;  // pictures seen (numbering from the first one followed)
    bool pendingSecond = false;
    PictureInfo last{};
    int lastIntra = -1;
    int refFirst[2] = {-1, -1};  // the last two reference frames ...
    int refIntra[2] = {-1, -1};  // ... and the latest intra frame at or before each
    // The frame of the last picture, with what came before it.
    struct {
        int first, type, previousIntra, r1Intra, r2Intra;
        bool r1, r2;
    } unit{};

    explicit Planner(int first) : count(first) {}

    void Record() {
        PictureInfo p;
        p.type = picture_coding_type;
        p.field = picture_structure != FRAME_PICTURE;
        p.second = p.field && pendingSecond;
        pendingSecond = p.field && !pendingSecond;
        p.unitFirst = p.second ? count - 1 : count;
        if (!p.second) {
            unit.first = count;
            unit.type = p.type;
            unit.previousIntra = lastIntra;
            unit.r1 = refFirst[0] >= 0, unit.r1Intra = refIntra[0];
            unit.r2 = refFirst[1] >= 0, unit.r2Intra = refIntra[1];
            if (p.type != B_TYPE) {
                refFirst[1] = refFirst[0], refIntra[1] = refIntra[0];
                refFirst[0] = count, refIntra[0] = IsIntra(p.type) ? count : lastIntra;
            }
            if (IsIntra(p.type)) lastIntra = count;
        }
        last = p;
        ++count;
    }

    // The picture to start decoding from so that the frame of the last
    // picture has its references: its own first picture when it is intra,
    // else the latest intra frame before it (for B pictures: before the
    // older of its two references).
    int Start() const {
        if (IsIntra(unit.type)) return unit.first;
        int intra = unit.type != B_TYPE ? unit.previousIntra
                    : unit.r2           ? unit.r2Intra
                    : unit.r1           ? unit.r1Intra
                                        : unit.first;
        return intra >= 0 ? intra : 0;
    }
};

// The parameters the delivery of a picture depends on; headers read after
// the picture must not change how its stores are interpreted.
struct Delivery {
    int horizontal, vertical, chroma, progressiveSequence, progressiveFrame, matrix;
    int codedWidth, codedHeight, chromaWidth, chromaHeight;
    bool mpeg2;
    static Delivery Save() {
        return Delivery{horizontal_size,      vertical_size,        chroma_format, progressive_sequence,
                        progressive_frame,    matrix_coefficients,  Coded_Picture_Width,
                        Coded_Picture_Height, Chroma_Width,         Chroma_Height, st.mpeg2};
    }
    void Restore() const {
        horizontal_size = horizontal;
        vertical_size = vertical;
        chroma_format = chroma;
        progressive_sequence = progressiveSequence;
        progressive_frame = progressiveFrame;
        matrix_coefficients = matrix;
        Coded_Picture_Width = codedWidth;
        Coded_Picture_Height = codedHeight;
        Chroma_Width = chromaWidth;
        Chroma_Height = chromaHeight;
        st.mpeg2 = mpeg2;
    }
};

// Decodes the frame holding picture `target` (whose frame starts at picture
// `unit`) and delivers it. The header of picture `start`, the first picture
// of a frame, has just been read. False when the frame stores for a changed
// sequence cannot be had.
bool DecodeAndDeliver(int start, int target, int unit) {
    Planner plan(start);
    plan.Record();
    bool decodedUnit = false;
    Delivery saved{};
    for (int k = start;;) {
        const PictureInfo p = plan.last;
        bool inUnit = p.unitFirst == unit;
        if (k > target && !inUnit) break;  // the pair ended after one field
        if (inUnit || plan.unit.type != B_TYPE) {
            if (!SequenceStoresValid() && !Initialize_Sequence()) return false;
            Second_Field = p.second ? 1 : 0;
            Decode_Picture(k, k);
            if (inUnit) {
                decodedUnit = true;
                saved = Delivery::Save();
            }
        }
        if (inUnit && (!p.field || p.second)) break;
        if (!Get_Hdr()) break;
        ++k;
        plan.Record();
    }
    if (decodedUnit) {
        saved.Restore();
        // A sequence header met after the picture may have made the stores
        // anew at other sizes: nothing is delivered from stores that do not
        // have the picture's sizes.
        if (!SequenceStoresValid()) return false;
        deliveryOn = true;
        Write_Frame(*currentFrame, target);
    }
    return true;
}

int PageMode(int page) {
    if (page < 0) return 0;
    Planner plan(0);
    plan.Record();
    for (int k = 0; k < page; ++k) {
        if (!Get_Hdr()) return 0;  // page beyond the last picture
        plan.Record();
    }
    int start = plan.Start();
    if (start != page) {
        // Go back to the start of the file and read the headers up to the
        // header of picture `start`.
        if (lseek(rd.fd, 0, SEEK_SET) != 0) return 0;
        Initialize_Buffer();
        for (int i = 0; i <= start; ++i)
            if (!Get_Hdr()) return 0;
    }
    return DecodeAndDeliver(start, page, plan.last.unitFirst) ? 0 : -1;
}

}  // namespace

}  // namespace mpegdec
}  // namespace kadrix

using namespace kadrix::mpegdec;

extern "C" {

int mpeg_decode(const char* path, int mode, unsigned char* pixels, int page) {
    ReadMode = mode;
    nPageToRead = page;
    pBuffer = pixels;
    nOrgBitDepth = 24;
    fOrgRate = 0.0f;
    nNoQibMpegError = 0;
    deliveryOn = false;
    ResetStreamState();
    rd.system = false;

    int result = -1;
    rd.fd = path ? open(path, O_RDONLY) : -1;
    if (rd.fd < 0) {
        pBuffer = nullptr;
        return -1;
    }
    Initialize_Buffer();
    if (Show_Bits(8) == 0x47) {
        close(rd.fd);
        rd.fd = -1;
        pBuffer = nullptr;
        return -1;
    }
    next_start_code();
    uint32_t first = Show_Bits(32);
    if (first == 0x1BA || first == 0x1E0) rd.system = true;
    else if (first != 0x1B3) Error("Unable to recognize stream type\n");
    if (lseek(rd.fd, 0, SEEK_SET) == 0) {
        Initialize_Buffer();
        if (mode == MPEG_READ_COUNT) {
            int n = 0;
            while (Get_Hdr()) ++n;
            result = n;
        } else {
            int found = Get_Hdr();
            if (mode != MPEG_READ_PAGE || !found) {
                result = found;
            } else {
                // The caller sized its buffer by what the header read reports.
                reportedWidth = horizontal_size;
                reportedDepth = nOrgBitDepth;
                if (Initialize_Sequence()) result = PageMode(page);
            }
            Deinitialize_Sequence();
        }
        // A stream must announce its sizes before its first picture.
        if (!st.sequenceSeen || (st.pictureSeen && !st.sequenceBeforePicture)) result = -1;
    }
    close(rd.fd);
    rd.fd = -1;
    pBuffer = nullptr;
    deliveryOn = false;
    st.mpeg2 = false;
    return result | nNoQibMpegError;
}

int mpeg_decode_header(const char* path, int* width, int* height, int* bitDepth, int* zero, int* one,
                       float* frameRate) {
    int r = mpeg_decode(path, MPEG_READ_HEADER, nullptr, 0);
    if (width) *width = horizontal_size;
    if (height) *height = vertical_size;
    if (bitDepth) *bitDepth = nOrgBitDepth;
    if (zero) *zero = 0;
    if (one) *one = 1;
    if (frameRate) *frameRate = fOrgRate;
    return r < 0 ? -1 : 0;
}

int mpeg_decode_npages(const char* path) { return mpeg_decode(path, MPEG_READ_COUNT, nullptr, 0); }

int mpeg_decode_readpage(const char* path, unsigned char* pixels, int page, int rows) {
    out_vertical_size = rows;
    return mpeg_decode(path, MPEG_READ_PAGE, pixels, page);
}

}  // extern "C"

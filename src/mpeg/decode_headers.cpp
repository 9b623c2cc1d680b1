// Header reader: sequence, group-of-pictures and picture headers with their
// extensions and user data, up to the next picture header.
#include <cstdio>
#include <cstring>

#include "mpeg/decode_internal.h"

namespace kadrix {
namespace mpegdec {

namespace {

void LoadMatrix(DecodeContext& cx, int* matrix) {
    for (int i = 0; i < 64; ++i) matrix[kZigZag[i]] = static_cast<int>(Get_Bits(cx, 8));
}

void SetMpeg1PictureDefaults(DecodeContext& cx) {
    cx.picture_structure = FRAME_PICTURE;
    cx.frame_pred_frame_dct = 1;
    cx.progressive_frame = 1;
    cx.intra_dc_precision = 0;
    cx.concealment_motion_vectors = 0;
    cx.q_scale_type = 0;
    cx.intra_vlc_format = 0;
    cx.alternate_scan = 0;
    cx.top_field_first = 0;
    cx.repeat_first_field = 0;
}

void SequenceExtension(DecodeContext& cx) {
    cx.st.mpeg2 = true;
    cx.st.scalableMode = SC_NONE;
    cx.profile_and_level_indication = static_cast<int>(Get_Bits(cx, 8));
    cx.progressive_sequence = static_cast<int>(Get_Bits1(cx));
    cx.chroma_format = static_cast<int>(Get_Bits(cx, 2));
    if (cx.chroma_format == 0) cx.chroma_format = CHROMA420;  // reserved value
    int hExt = static_cast<int>(Get_Bits(cx, 2));
    int vExt = static_cast<int>(Get_Bits(cx, 2));
    int bitRateExt = static_cast<int>(Get_Bits(cx, 12));
    Flush_Buffer(cx, 1);
    int vbvExt = static_cast<int>(Get_Bits(cx, 8));
    cx.low_delay = static_cast<int>(Get_Bits1(cx));
    cx.st.frameRateExtN = static_cast<int>(Get_Bits(cx, 2));
    cx.st.frameRateExtD = static_cast<int>(Get_Bits(cx, 5));
    cx.horizontal_size = (hExt << 12) | (cx.horizontal_size & 0x0fff);
    cx.vertical_size = (vExt << 12) | (cx.vertical_size & 0x0fff);
    // The extensions supply the high bits; a stream that repeats its
    // extension must not add them up again (and overflow).
    cx.bit_rate_value = (cx.bit_rate_value & 0x3FFFF) + (bitRateExt << 18);
    cx.vbv_buffer_size = (cx.vbv_buffer_size & 0x3FF) + (vbvExt << 10);
    cx.st.profile = (cx.profile_and_level_indication >> 4) & 7;
    cx.st.level = cx.profile_and_level_indication & 15;
    if ((cx.profile_and_level_indication >> 7) & 1) {
        // Escaped codes: the 4:2:2 profile at main level.
        if ((cx.profile_and_level_indication & 15) == 5) {
            cx.st.profile = 133;
            cx.st.level = 8;
        }
    }
}

void SequenceDisplayExtension(DecodeContext& cx) {
    cx.video_format = static_cast<int>(Get_Bits(cx, 3));
    if (Get_Bits1(cx)) {
        cx.colour_primaries = static_cast<int>(Get_Bits(cx, 8));
        cx.transfer_characteristics = static_cast<int>(Get_Bits(cx, 8));
        cx.matrix_coefficients = static_cast<int>(Get_Bits(cx, 8));
    }
    cx.display_horizontal_size = static_cast<int>(Get_Bits(cx, 14));
    Flush_Buffer(cx, 1);
    cx.display_vertical_size = static_cast<int>(Get_Bits(cx, 14));
}

void QuantMatrixExtension(DecodeContext& cx) {
    cx.st.quantMatrixExtension = true;
    if (Get_Bits1(cx)) {
        LoadMatrix(cx, cx.st.intraMatrix);
        memcpy(cx.st.chromaIntraMatrix, cx.st.intraMatrix, sizeof cx.st.intraMatrix);
    }
    if (Get_Bits1(cx)) {
        LoadMatrix(cx, cx.st.nonIntraMatrix);
        memcpy(cx.st.chromaNonIntraMatrix, cx.st.nonIntraMatrix, sizeof cx.st.nonIntraMatrix);
    }
    if (Get_Bits1(cx)) LoadMatrix(cx, cx.st.chromaIntraMatrix);
    if (Get_Bits1(cx)) LoadMatrix(cx, cx.st.chromaNonIntraMatrix);
}

void CopyrightExtension(DecodeContext& cx) {
    Flush_Buffer(cx, 1 + 8 + 1 + 7);
    Flush_Buffer(cx, 1);
    Flush_Buffer(cx, 20);
    Flush_Buffer(cx, 1);
    Flush_Buffer(cx, 22);
    Flush_Buffer(cx, 1);
    Flush_Buffer(cx, 22);
}

void SequenceScalableExtension(DecodeContext& cx) {
    int mode = static_cast<int>(Get_Bits(cx, 2));
    cx.st.scalableMode = mode + 1;
    Flush_Buffer(cx, 4);  // layer_id
    if (cx.st.scalableMode == SC_SPAT) {
        Flush_Buffer(cx, 14);  // lower-layer prediction horizontal size
        Flush_Buffer(cx, 1);
        Flush_Buffer(cx, 14);      // ... vertical size
        Flush_Buffer(cx, 5 + 5);   // horizontal subsampling m, n
        Flush_Buffer(cx, 5 + 5);   // vertical subsampling m, n
    } else if (cx.st.scalableMode == SC_TEMP) {
        if (Get_Bits1(cx)) Flush_Buffer(cx, 1);  // picture_mux_enable, mux_to_progressive_sequence
        Flush_Buffer(cx, 3 + 3);
        Report("temporal scalability not implemented\n");
    }
}

void PictureDisplayExtension(DecodeContext& cx) {
    int n;
    if (cx.progressive_sequence || cx.picture_structure != FRAME_PICTURE) {
        n = cx.progressive_sequence && cx.repeat_first_field ? (cx.top_field_first ? 3 : 2) : 1;
    } else {
        n = cx.repeat_first_field ? 3 : 2;
    }
    for (int i = 0; i < n; ++i) {
        cx.st.frameCentreOffsets[i][0] = static_cast<int16_t>(Get_Bits(cx, 16));
        Flush_Buffer(cx, 1);
        cx.st.frameCentreOffsets[i][1] = static_cast<int16_t>(Get_Bits(cx, 16));
        Flush_Buffer(cx, 1);
    }
}

void PictureCodingExtension(DecodeContext& cx) {
    for (int s = 0; s < 2; ++s)
        for (int t = 0; t < 2; ++t) cx.st.fCode[s][t] = static_cast<int>(Get_Bits(cx, 4));
    cx.intra_dc_precision = static_cast<int>(Get_Bits(cx, 2));
    cx.picture_structure = static_cast<int>(Get_Bits(cx, 2));
    cx.top_field_first = static_cast<int>(Get_Bits1(cx));
    cx.frame_pred_frame_dct = static_cast<int>(Get_Bits1(cx));
    cx.concealment_motion_vectors = static_cast<int>(Get_Bits1(cx));
    cx.q_scale_type = static_cast<int>(Get_Bits1(cx));
    cx.intra_vlc_format = static_cast<int>(Get_Bits1(cx));
    cx.alternate_scan = static_cast<int>(Get_Bits1(cx));
    cx.repeat_first_field = static_cast<int>(Get_Bits1(cx));
    cx.chroma_420_type = static_cast<int>(Get_Bits1(cx));
    cx.progressive_frame = static_cast<int>(Get_Bits1(cx));
    cx.composite_display_flag = static_cast<int>(Get_Bits1(cx));
    if (cx.composite_display_flag) Flush_Buffer(cx, 1 + 3 + 1 + 7 + 8);
}

void PictureSpatialScalableExtension(DecodeContext& cx) {
    Flush_Buffer(cx, 10);  // lower_layer_temporal_reference
    Flush_Buffer(cx, 1);
    Flush_Buffer(cx, 15);
    Flush_Buffer(cx, 1);
    Flush_Buffer(cx, 15);
    Flush_Buffer(cx, 2 + 1 + 1);
}

void Extension(DecodeContext& cx) {
    int id = static_cast<int>(Get_Bits(cx, 4));
    switch (id) {
        case 1: SequenceExtension(cx); break;
        case 2: SequenceDisplayExtension(cx); break;
        case 3: QuantMatrixExtension(cx); break;
        case 4: CopyrightExtension(cx); break;
        case 5: SequenceScalableExtension(cx); break;
        case 7: PictureDisplayExtension(cx); break;
        case 8: PictureCodingExtension(cx); break;
        case 9: PictureSpatialScalableExtension(cx); break;
        case 10: Report("temporal scalability not supported\n"); break;
        default: Report("reserved extension start code ID %d\n", id); break;
    }
}

void UserData(DecodeContext& cx) {
    // The acquisition record is short; the rest of a long block is skipped.
    uint8_t bytes[256];
    int n = 0;
    while (n < static_cast<int>(sizeof bytes) && Show_Bits(cx, 24) != 0x000001) bytes[n++] = static_cast<uint8_t>(Get_Bits(cx, 8));
    ParseUserData(cx, bytes, n);
}

void ExtensionsAndUserData(DecodeContext& cx) {
    for (;;) {
        next_start_code(cx);
        uint32_t code = Show_Bits(cx, 32);
        if (code == 0x1B5) {
            Flush_Buffer32(cx);
            Extension(cx);
        } else if (code == 0x1B2) {
            Flush_Buffer32(cx);
            UserData(cx);
        } else {
            return;
        }
    }
}

void SequenceHeader(DecodeContext& cx) {
    cx.horizontal_size = static_cast<int>(Get_Bits(cx, 12));
    cx.vertical_size = static_cast<int>(Get_Bits(cx, 12));
    cx.aspect_ratio_information = static_cast<int>(Get_Bits(cx, 4));
    cx.frame_rate_code = static_cast<int>(Get_Bits(cx, 4));
    cx.bit_rate_value = static_cast<int>(Get_Bits(cx, 18));
    Flush_Buffer(cx, 1);
    cx.vbv_buffer_size = static_cast<int>(Get_Bits(cx, 10));
    cx.constrained_parameters_flag = static_cast<int>(Get_Bits1(cx));
    if (Get_Bits1(cx)) {
        LoadMatrix(cx, cx.st.intraMatrix);
    } else {
        for (int i = 0; i < 64; ++i) cx.st.intraMatrix[i] = kDefaultIntraMatrix[i];
    }
    if (Get_Bits1(cx)) {
        LoadMatrix(cx, cx.st.nonIntraMatrix);
    } else {
        for (int i = 0; i < 64; ++i) cx.st.nonIntraMatrix[i] = 16;
    }
    memcpy(cx.st.chromaIntraMatrix, cx.st.intraMatrix, sizeof cx.st.intraMatrix);
    memcpy(cx.st.chromaNonIntraMatrix, cx.st.nonIntraMatrix, sizeof cx.st.nonIntraMatrix);
    cx.st.sequenceSeen = true;
    ExtensionsAndUserData(cx);
}

void GroupOfPicturesHeader(DecodeContext& cx) {
    cx.st.timeCode = static_cast<int>(Get_Bits(cx, 25));
    cx.closed_gop = static_cast<int>(Get_Bits1(cx));
    cx.broken_link = static_cast<int>(Get_Bits1(cx));
    ExtensionsAndUserData(cx);
}

void PictureHeader(DecodeContext& cx) {
    cx.temporal_reference = static_cast<int>(Get_Bits(cx, 10));
    cx.picture_coding_type = static_cast<int>(Get_Bits(cx, 3));
    cx.vbv_delay = static_cast<int>(Get_Bits(cx, 16));
    if (cx.picture_coding_type == P_TYPE || cx.picture_coding_type == B_TYPE) {
        cx.st.fullPelForward = static_cast<int>(Get_Bits1(cx));
        cx.st.forwardFCode = static_cast<int>(Get_Bits(cx, 3));
    }
    if (cx.picture_coding_type == B_TYPE) {
        cx.st.fullPelBackward = static_cast<int>(Get_Bits1(cx));
        cx.st.backwardFCode = static_cast<int>(Get_Bits(cx, 3));
    }
    while (Get_Bits1(cx)) Flush_Buffer(cx, 8);
    if (!cx.st.mpeg2) SetMpeg1PictureDefaults(cx);
    if (!cx.st.pictureSeen) {
        cx.st.pictureSeen = true;
        cx.st.sequenceBeforePicture = cx.st.sequenceSeen;
    }
    ExtensionsAndUserData(cx);
    if (!cx.st.mpeg2) {
        cx.st.fCode[0][0] = cx.st.fCode[0][1] = cx.st.forwardFCode;
        cx.st.fCode[1][0] = cx.st.fCode[1][1] = cx.st.backwardFCode;
    } else {
        cx.st.fullPelForward = cx.st.fullPelBackward = 0;
    }
}

}  // namespace

void ResetStreamState(DecodeContext& cx) {
    cx.st = StreamState{};
    for (int i = 0; i < 64; ++i) {
        cx.st.intraMatrix[i] = cx.st.chromaIntraMatrix[i] = kDefaultIntraMatrix[i];
        cx.st.nonIntraMatrix[i] = cx.st.chromaNonIntraMatrix[i] = 16;
    }
#define KADRIX_MPEG_RESET(name, value) cx.name = value;
    KADRIX_MPEG_SYNTAX(KADRIX_MPEG_RESET)
#undef KADRIX_MPEG_RESET
    SetMpeg1PictureDefaults(cx);
}

namespace {

// Where the start code at `at` lies: for a system stream, its packet and
// its place in the payload (-1 when the reader kept no such packet).
void Locate(DecodeContext& cx, int64_t at, int64_t* packet, int64_t* delta) {
    *packet = -1;
    *delta = 0;
    if (cx.rd.system && !cx.rd.PacketOf(at, packet, delta)) *packet = -1;
}

}  // namespace

int Get_Hdr(DecodeContext& cx) {
    for (;;) {
        next_start_code(cx);
        const int64_t at = cx.rd.Offset();
        uint32_t code = Get_Bits32(cx);
        switch (code) {
            case 0x1B3:
                cx.st.sequenceOffset = at;
                Locate(cx, at, &cx.st.sequencePacket, &cx.st.sequenceDelta);
                ++cx.st.sequenceHeaders;
                SequenceHeader(cx);
                break;
            case 0x1B8:
                cx.st.gopOffset = at;
                ++cx.st.gopHeaders;
                GroupOfPicturesHeader(cx);
                break;
            case 0x100:
                cx.st.pictureOffset = at;
                Locate(cx, at, &cx.st.picturePacket, &cx.st.pictureDelta);
                PictureHeader(cx);
                return 1;
            case 0x1B7: return 0;
            default: break;
        }
    }
}

bool ReadSequenceHeader(DecodeContext& cx) {
    next_start_code(cx);
    const int64_t at = cx.rd.Offset();
    if (Show_Bits(cx, 32) != 0x1B3) return false;
    Flush_Buffer32(cx);
    cx.st.sequenceOffset = at;
    Locate(cx, at, &cx.st.sequencePacket, &cx.st.sequenceDelta);
    ++cx.st.sequenceHeaders;
    SequenceHeader(cx);
    return true;
}

}  // namespace mpegdec
}  // namespace kadrix

// Header reader: sequence, group-of-pictures and picture headers with their
// extensions and user data, up to the next picture header.
#include <cstdio>
#include <cstring>

#include "mpeg/decode_internal.h"

extern "C" {
KADRIX_API int horizontal_size = 0;
KADRIX_API int vertical_size = 0;
KADRIX_API int aspect_ratio_information = 0;
KADRIX_API int frame_rate_code = 0;
KADRIX_API int bit_rate_value = 0;
KADRIX_API int vbv_buffer_size = 0;
KADRIX_API int constrained_parameters_flag = 0;
KADRIX_API int profile_and_level_indication = 0;
KADRIX_API int progressive_sequence = 1;
KADRIX_API int chroma_format = 1;
KADRIX_API int low_delay = 0;
KADRIX_API int video_format = 0;
KADRIX_API int colour_primaries = 0;
KADRIX_API int transfer_characteristics = 0;
KADRIX_API int matrix_coefficients = 5;
KADRIX_API int display_horizontal_size = 0;
KADRIX_API int display_vertical_size = 0;
KADRIX_API int closed_gop = 0;
KADRIX_API int broken_link = 0;
KADRIX_API int temporal_reference = 0;
KADRIX_API int picture_coding_type = 0;
KADRIX_API int vbv_delay = 0;
KADRIX_API int intra_dc_precision = 0;
KADRIX_API int picture_structure = 3;
KADRIX_API int top_field_first = 0;
KADRIX_API int frame_pred_frame_dct = 1;
KADRIX_API int concealment_motion_vectors = 0;
KADRIX_API int q_scale_type = 0;
KADRIX_API int intra_vlc_format = 0;
KADRIX_API int alternate_scan = 0;
KADRIX_API int repeat_first_field = 0;
KADRIX_API int chroma_420_type = 0;
KADRIX_API int progressive_frame = 1;
KADRIX_API int composite_display_flag = 0;
KADRIX_API int mb_width = 0;
KADRIX_API int mb_height = 0;
KADRIX_API int Coded_Picture_Width = 0;
KADRIX_API int Coded_Picture_Height = 0;
KADRIX_API int Chroma_Width = 0;
KADRIX_API int Chroma_Height = 0;
KADRIX_API int Second_Field = 0;
}

namespace kadrix {
namespace mpegdec {

StreamState st;

namespace {

void LoadMatrix(int* matrix) {
    for (int i = 0; i < 64; ++i) matrix[kZigZag[i]] = static_cast<int>(Get_Bits(8));
}

void SetMpeg1PictureDefaults() {
    picture_structure = FRAME_PICTURE;
    frame_pred_frame_dct = 1;
    progressive_frame = 1;
    intra_dc_precision = 0;
    concealment_motion_vectors = 0;
    q_scale_type = 0;
    intra_vlc_format = 0;
    alternate_scan = 0;
    top_field_first = 0;
    repeat_first_field = 0;
}

void SequenceExtension() {
    st.mpeg2 = true;
    st.scalableMode = SC_NONE;
    profile_and_level_indication = static_cast<int>(Get_Bits(8));
    progressive_sequence = static_cast<int>(Get_Bits1());
    chroma_format = static_cast<int>(Get_Bits(2));
    if (chroma_format == 0) chroma_format = CHROMA420;  // reserved value
    int hExt = static_cast<int>(Get_Bits(2));
    int vExt = static_cast<int>(Get_Bits(2));
    int bitRateExt = static_cast<int>(Get_Bits(12));
    Flush_Buffer(1);
    int vbvExt = static_cast<int>(Get_Bits(8));
    low_delay = static_cast<int>(Get_Bits1());
    st.frameRateExtN = static_cast<int>(Get_Bits(2));
    st.frameRateExtD = static_cast<int>(Get_Bits(5));
    horizontal_size = (hExt << 12) | (horizontal_size & 0x0fff);
    vertical_size = (vExt << 12) | (vertical_size & 0x0fff);
    // The extensions supply the high bits; a stream that repeats its
    // extension must not add them up again (and overflow).
    bit_rate_value = (bit_rate_value & 0x3FFFF) + (bitRateExt << 18);
    vbv_buffer_size = (vbv_buffer_size & 0x3FF) + (vbvExt << 10);
    st.profile = (profile_and_level_indication >> 4) & 7;
    st.level = profile_and_level_indication & 15;
    if ((profile_and_level_indication >> 7) & 1) {
        // Escaped codes: the 4:2:2 profile at main level.
        if ((profile_and_level_indication & 15) == 5) {
            st.profile = 133;
            st.level = 8;
        }
    }
}

void SequenceDisplayExtension() {
    video_format = static_cast<int>(Get_Bits(3));
    if (Get_Bits1()) {
        colour_primaries = static_cast<int>(Get_Bits(8));
        transfer_characteristics = static_cast<int>(Get_Bits(8));
        matrix_coefficients = static_cast<int>(Get_Bits(8));
    }
    display_horizontal_size = static_cast<int>(Get_Bits(14));
    Flush_Buffer(1);
    display_vertical_size = static_cast<int>(Get_Bits(14));
}

void QuantMatrixExtension() {
    if (Get_Bits1()) {
        LoadMatrix(st.intraMatrix);
        memcpy(st.chromaIntraMatrix, st.intraMatrix, sizeof st.intraMatrix);
    }
    if (Get_Bits1()) {
        LoadMatrix(st.nonIntraMatrix);
        memcpy(st.chromaNonIntraMatrix, st.nonIntraMatrix, sizeof st.nonIntraMatrix);
    }
    if (Get_Bits1()) LoadMatrix(st.chromaIntraMatrix);
    if (Get_Bits1()) LoadMatrix(st.chromaNonIntraMatrix);
}

void CopyrightExtension() {
    Flush_Buffer(1 + 8 + 1 + 7);
    Flush_Buffer(1);
    Flush_Buffer(20);
    Flush_Buffer(1);
    Flush_Buffer(22);
    Flush_Buffer(1);
    Flush_Buffer(22);
}

void SequenceScalableExtension() {
    int mode = static_cast<int>(Get_Bits(2));
    st.scalableMode = mode + 1;
    Flush_Buffer(4);  // layer_id
    if (st.scalableMode == SC_SPAT) {
        Flush_Buffer(14);  // lower-layer prediction horizontal size
        Flush_Buffer(1);
        Flush_Buffer(14);      // ... vertical size
        Flush_Buffer(5 + 5);   // horizontal subsampling m, n
        Flush_Buffer(5 + 5);   // vertical subsampling m, n
    } else if (st.scalableMode == SC_TEMP) {
        if (Get_Bits1()) Flush_Buffer(1);  // picture_mux_enable, mux_to_progressive_sequence
        Flush_Buffer(3 + 3);
        Error("temporal scalability not implemented\n");
    }
}

void PictureDisplayExtension() {
    int n;
    if (progressive_sequence || picture_structure != FRAME_PICTURE) {
        n = progressive_sequence && repeat_first_field ? (top_field_first ? 3 : 2) : 1;
    } else {
        n = repeat_first_field ? 3 : 2;
    }
    for (int i = 0; i < n; ++i) {
        st.frameCentreOffsets[i][0] = static_cast<int16_t>(Get_Bits(16));
        Flush_Buffer(1);
        st.frameCentreOffsets[i][1] = static_cast<int16_t>(Get_Bits(16));
        Flush_Buffer(1);
    }
}

void PictureCodingExtension() {
    for (int s = 0; s < 2; ++s)
        for (int t = 0; t < 2; ++t) st.fCode[s][t] = static_cast<int>(Get_Bits(4));
    intra_dc_precision = static_cast<int>(Get_Bits(2));
    picture_structure = static_cast<int>(Get_Bits(2));
    top_field_first = static_cast<int>(Get_Bits1());
    frame_pred_frame_dct = static_cast<int>(Get_Bits1());
    concealment_motion_vectors = static_cast<int>(Get_Bits1());
    q_scale_type = static_cast<int>(Get_Bits1());
    intra_vlc_format = static_cast<int>(Get_Bits1());
    alternate_scan = static_cast<int>(Get_Bits1());
    repeat_first_field = static_cast<int>(Get_Bits1());
    chroma_420_type = static_cast<int>(Get_Bits1());
    progressive_frame = static_cast<int>(Get_Bits1());
    composite_display_flag = static_cast<int>(Get_Bits1());
    if (composite_display_flag) Flush_Buffer(1 + 3 + 1 + 7 + 8);
}

void PictureSpatialScalableExtension() {
    Flush_Buffer(10);  // lower_layer_temporal_reference
    Flush_Buffer(1);
    Flush_Buffer(15);
    Flush_Buffer(1);
    Flush_Buffer(15);
    Flush_Buffer(2 + 1 + 1);
}

void Extension() {
    int id = static_cast<int>(Get_Bits(4));
    switch (id) {
        case 1: SequenceExtension(); break;
        case 2: SequenceDisplayExtension(); break;
        case 3: QuantMatrixExtension(); break;
        case 4: CopyrightExtension(); break;
        case 5: SequenceScalableExtension(); break;
        case 7: PictureDisplayExtension(); break;
        case 8: PictureCodingExtension(); break;
        case 9: PictureSpatialScalableExtension(); break;
        case 10: Error("temporal scalability not supported\n"); break;
        default: fprintf(stderr, "reserved extension start code ID %d\n", id); break;
    }
}

void UserData() {
    // The acquisition record is short; the rest of a long block is skipped.
    uint8_t bytes[256];
    int n = 0;
    while (n < static_cast<int>(sizeof bytes) && Show_Bits(24) != 0x000001) bytes[n++] = static_cast<uint8_t>(Get_Bits(8));
    ParseUserData(bytes, n);
}

void ExtensionsAndUserData() {
    for (;;) {
        next_start_code();
        uint32_t code = Show_Bits(32);
        if (code == 0x1B5) {
            Flush_Buffer32();
            Extension();
        } else if (code == 0x1B2) {
            Flush_Buffer32();
            UserData();
        } else {
            return;
        }
    }
}

void SequenceHeader() {
    horizontal_size = static_cast<int>(Get_Bits(12));
    vertical_size = static_cast<int>(Get_Bits(12));
    aspect_ratio_information = static_cast<int>(Get_Bits(4));
    frame_rate_code = static_cast<int>(Get_Bits(4));
    bit_rate_value = static_cast<int>(Get_Bits(18));
    Flush_Buffer(1);
    vbv_buffer_size = static_cast<int>(Get_Bits(10));
    constrained_parameters_flag = static_cast<int>(Get_Bits1());
    if (Get_Bits1()) {
        LoadMatrix(st.intraMatrix);
    } else {
        for (int i = 0; i < 64; ++i) st.intraMatrix[i] = kDefaultIntraMatrix[i];
    }
    if (Get_Bits1()) {
        LoadMatrix(st.nonIntraMatrix);
    } else {
        for (int i = 0; i < 64; ++i) st.nonIntraMatrix[i] = 16;
    }
    memcpy(st.chromaIntraMatrix, st.intraMatrix, sizeof st.intraMatrix);
    memcpy(st.chromaNonIntraMatrix, st.nonIntraMatrix, sizeof st.nonIntraMatrix);
    st.sequenceSeen = true;
    ExtensionsAndUserData();
}

void GroupOfPicturesHeader() {
    st.timeCode = static_cast<int>(Get_Bits(25));
    closed_gop = static_cast<int>(Get_Bits1());
    broken_link = static_cast<int>(Get_Bits1());
    ExtensionsAndUserData();
}

void PictureHeader() {
    temporal_reference = static_cast<int>(Get_Bits(10));
    picture_coding_type = static_cast<int>(Get_Bits(3));
    vbv_delay = static_cast<int>(Get_Bits(16));
    if (picture_coding_type == P_TYPE || picture_coding_type == B_TYPE) {
        st.fullPelForward = static_cast<int>(Get_Bits1());
        st.forwardFCode = static_cast<int>(Get_Bits(3));
    }
    if (picture_coding_type == B_TYPE) {
        st.fullPelBackward = static_cast<int>(Get_Bits1());
        st.backwardFCode = static_cast<int>(Get_Bits(3));
    }
    while (Get_Bits1()) Flush_Buffer(8);
    if (!st.mpeg2) SetMpeg1PictureDefaults();
    if (!st.pictureSeen) {
        st.pictureSeen = true;
        st.sequenceBeforePicture = st.sequenceSeen;
    }
    ExtensionsAndUserData();
    if (!st.mpeg2) {
        st.fCode[0][0] = st.fCode[0][1] = st.forwardFCode;
        st.fCode[1][0] = st.fCode[1][1] = st.backwardFCode;
    } else {
        st.fullPelForward = st.fullPelBackward = 0;
    }
}

}  // namespace

void ResetStreamState() {
    StreamState fresh;
    st = fresh;
    for (int i = 0; i < 64; ++i) {
        st.intraMatrix[i] = st.chromaIntraMatrix[i] = kDefaultIntraMatrix[i];
        st.nonIntraMatrix[i] = st.chromaNonIntraMatrix[i] = 16;
    }
    horizontal_size = vertical_size = 0;
    progressive_sequence = 1;
    chroma_format = CHROMA420;
    matrix_coefficients = 5;
    low_delay = 0;
    picture_coding_type = 0;
    SetMpeg1PictureDefaults();
    Second_Field = 0;
}

int Get_Hdr() {
    for (;;) {
        next_start_code();
        uint32_t code = Get_Bits32();
        switch (code) {
            case 0x1B3: SequenceHeader(); break;
            case 0x1B8: GroupOfPicturesHeader(); break;
            case 0x100: PictureHeader(); return 1;
            case 0x1B7: return 0;
            default: break;
        }
    }
}

}  // namespace mpegdec
}  // namespace kadrix

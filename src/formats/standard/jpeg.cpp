// JPEG (".JPG", one 8-bit grey or 24-bit colour page) through libjpeg, and
// the process-wide codec settings that hold the quality of every write.
//
// Colour comes out as blue, green, red: RGB files as decoded, CMYK (and
// YCCK) files converted, R = (255 - C)(255 - K) / 255, with the inverted
// samples that files with an Adobe segment store taken back first. Only
// 8-bit samples are decoded: other precisions are refused by name.
//
// The per-frame record: the standard convention writes the 1024-byte
// BORDER_DATA record (which begins "QIB_BD1", a NUL) as the payload of an
// APP9 segment after the frame header; readers look for that segment, then
// for the record appended after the image (the legacy form).
//
// libjpeg leaves a fatal error by longjmp to the operation that called it:
// every decode and encode runs inside JpegOperation::Run, the one place that
// calls setjmp, and the operation object outside it releases what was taken.
#include <setjmp.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

// jpeglib.h needs size_t and FILE declared first.
#include <cstdio>
#include <jerror.h>
#include <jpeglib.h>

#include "core/convention.h"
#include "core/internal.h"
#include "core/registry.h"

namespace {

constexpr int kRecordMarker = JPEG_APP0 + 9;

// What the segments before the scan say: the frame's sample precision and
// process, and the record segment's place. Walked by hand so that a file
// libjpeg cannot decode is still named.
struct Segments {
    int precision = 0;     // 0 when no frame header was found
    int frameMarker = 0;   // SOF0..SOF15
    long recordAt = -1;    // offset of a 1024-byte APP9 payload
};

Segments ScanSegments(FILE* f) {
    Segments s;
    unsigned char b[4];
    if (fread(b, 1, 2, f) != 2 || b[0] != 0xFF || b[1] != 0xD8) return s;
    for (;;) {
        int c;
        do c = fgetc(f); while (c == 0xFF);  // fill bytes
        if (c == EOF) return s;
        const int marker = c;
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
        if (marker == 0xD9 || marker == 0xDA) return s;  // no header segments after these
        if (fread(b, 1, 2, f) != 2) return s;
        const long length = (b[0] << 8) | b[1];
        if (length < 2) return s;
        const long payload = ftell(f);
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && s.precision == 0 && length >= 3) {
            c = fgetc(f);
            if (c == EOF) return s;
            s.precision = c;
            s.frameMarker = marker;
        }
        if (marker == kRecordMarker && length - 2 == static_cast<long>(kadrix::kRecordBytes) && s.recordAt < 0)
            s.recordAt = payload;
        if (fseek(f, payload + length - 2, SEEK_SET) != 0) return s;
    }
}

// -2 with the refusal named for a frame the decoder does not take, else 0.
int CheckDecodable(const Segments& s) {
    if (s.precision != 0 && s.precision != 8) {
        static thread_local char what[48];
        snprintf(what, sizeof what, "%d-bit JPEG", s.precision);
        return kadrix::Refuse(what);
    }
    if (s.frameMarker == 0xC3 || s.frameMarker == 0xC7 || s.frameMarker == 0xCB || s.frameMarker == 0xCF)
        return kadrix::Refuse("lossless JPEG");
    return 0;
}

inline unsigned char Scale255(unsigned a, unsigned b) { return static_cast<unsigned char>((a * b + 127) / 255); }

// CMYK samples (inverted when `adobe`) to blue, green, red.
void CmykToBgr(const unsigned char* src, unsigned char* out, size_t pixels, bool adobe) {
    for (size_t x = 0; x < pixels; ++x) {
        const unsigned char* p = src + 4 * x;
        unsigned c = p[0], m = p[1], y = p[2], k = p[3];
        if (!adobe) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        out[3 * x] = Scale255(y, k);
        out[3 * x + 1] = Scale255(m, k);
        out[3 * x + 2] = Scale255(c, k);
    }
}

// The current settings and whether they were set up; zero at load, shared
// by every object in the process. The lock lets pages be read and written
// from several threads while another sets the quality.
_CODEC_INFO g_codec;
bool g_codecReady = false;
std::mutex g_codecLock;

// The settings as they are now.
_CODEC_INFO CurrentCodec() {
    InitJPGCodec();
    std::lock_guard<std::mutex> hold(g_codecLock);
    return g_codec;
}

void PutFixedName(_CODEC_INFO* codec) {
    snprintf(codec->name, sizeof codec->name, "JPEG Library Version %d.%d", 8, 4);
}

// libjpeg's standard error manager with the fatal exit returning to the
// operation. Its messages become the words of the refusal instead of lines
// on standard error; a premature end of the data is noted so that a
// truncated file is not reported as read.
struct ErrorExit {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    bool truncated;
};

void KeepMessage(j_common_ptr cinfo, bool error) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    kadrix::NoteLibraryMessage("libjpeg", text, error);
}

void ReturnToOperation(j_common_ptr cinfo) {
    KeepMessage(cinfo, true);
    longjmp(reinterpret_cast<ErrorExit*>(cinfo->err)->jump, 1);
}

// Warnings (level -1) are kept; trace messages (levels 1 and up) dropped.
void EmitNotingEndOfData(j_common_ptr cinfo, int level) {
    ErrorExit* err = reinterpret_cast<ErrorExit*>(cinfo->err);
    if (level >= 0) return;
    if (cinfo->err->msg_code == JWRN_JPEG_EOF) err->truncated = true;
    ++cinfo->err->num_warnings;
    KeepMessage(cinfo, false);
}

jpeg_error_mgr* SetUpErrorExit(ErrorExit* err) {
    jpeg_std_error(&err->mgr);
    err->mgr.error_exit = ReturnToOperation;
    err->mgr.emit_message = EmitNotingEndOfData;
    err->truncated = false;
    return &err->mgr;
}

void CreateCodec(jpeg_decompress_struct* cinfo) { jpeg_create_decompress(cinfo); }
void CreateCodec(jpeg_compress_struct* cinfo) { jpeg_create_compress(cinfo); }

// One decode or encode: the libjpeg object with the error exit above, and
// the file and scratch row it works with, all released by the destructor
// however the operation ends.
template <class Codec>
struct JpegOperation {
    Codec cinfo;
    ErrorExit err;
    FILE* file = nullptr;
    unsigned char* scratch = nullptr;

    JpegOperation() {
        memset(&cinfo, 0, sizeof cinfo);
        cinfo.err = SetUpErrorExit(&err);
    }
    ~JpegOperation() {
        jpeg_destroy(reinterpret_cast<j_common_ptr>(&cinfo));  // nothing to do when never created
        if (file) fclose(file);
        free(scratch);
    }
    JpegOperation(const JpegOperation&) = delete;
    JpegOperation& operator=(const JpegOperation&) = delete;

    // Creates the libjpeg object and runs `body`, which gives the result
    // code; a fatal libjpeg error in it gives `failure` instead, refused in
    // the words `why` and libjpeg's message. The jump
    // leaves `body`'s frame: nothing alive there at a libjpeg call may need
    // a destructor. Never inlined, so that the operation object stays
    // outside the frame that setjmp returns to twice.
    template <class Body>
    __attribute__((noinline)) int Run(int failure, const char* why, Body&& body) {
        if (setjmp(err.jump)) return kadrix::RefuseSaying(failure, why);
        CreateCodec(&cinfo);
        return body();
    }
};

// What a decode is asked for: the descriptor, and/or `rows` rows of
// `rowBytes` bytes into `pixels`.
struct DecodeRequest {
    _GFILE_INFO* info;
    int rowBytes;
    int rows;
    unsigned char* pixels;
};

int Decode(const char* path, const DecodeRequest& request) {
    JpegOperation<jpeg_decompress_struct> op;
    return op.Run(GFILE_ERR_READ, "damaged JPEG file", [&]() -> int {
        jpeg_decompress_struct& cinfo = op.cinfo;
        x_fopen(&op.file, path, "rb");
        if (!op.file) return GFILE_ERR_READ;
        int result = CheckDecodable(ScanSegments(op.file));
        if (result != 0) return result;  // refused by name
        rewind(op.file);
        jpeg_stdio_src(&cinfo, op.file);
        jpeg_read_header(&cinfo, TRUE);
        const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
        if (cmyk) cinfo.out_color_space = JCS_CMYK;
        if (request.info) {
            _GFILE_INFO* info = request.info;
            info->size = sizeof(_GFILE_INFO);
            info->compression = 0;
            info->width = cinfo.image_width;
            info->height = cinfo.image_height;
            info->bitsPerPixel = cmyk ? 24u : static_cast<uint32_t>(cinfo.data_precision) * cinfo.num_components;
            info->colorFormat = cinfo.out_color_space == JCS_RGB || cmyk ? 2 : 0;
        }
        if (request.rows <= 0) return 0;
        uint32_t frameBytes;
        if (!request.pixels || request.rowBytes <= 0 ||
            !kadrix::CheckedFrameBytes(cinfo.image_width, cinfo.image_height,
                                       static_cast<unsigned>(cinfo.num_components) * 8, &frameBytes))
            return GFILE_ERR_READ;
        // Colour is decoded straight into blue, green, red; CMYK through a
        // scratch row of four samples a pixel.
        bool colour = cinfo.out_color_space == JCS_RGB;
        if (colour) cinfo.out_color_space = JCS_EXT_BGR;
        jpeg_start_decompress(&cinfo);
        size_t decodedRow = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
        size_t rowBytes = static_cast<size_t>(request.rowBytes);
        // A row shorter than the decoded one gets what fits (whole pixels for
        // colour) through a scratch row; libjpeg never writes past it.
        size_t copy = colour || cmyk ? rowBytes / 3 * 3 : rowBytes;
        if (cmyk && copy > 3 * static_cast<size_t>(cinfo.output_width)) copy = 3 * cinfo.output_width;
        if (rowBytes < decodedRow || cmyk) {
            op.scratch = static_cast<unsigned char*>(malloc(decodedRow));
            if (!op.scratch) return GFILE_ERR_READ;
        }
        JDIMENSION rows = static_cast<JDIMENSION>(request.rows);
        if (rows > cinfo.output_height) rows = cinfo.output_height;
        for (JDIMENSION r = 0; r < rows; ++r) {
            unsigned char* out = request.pixels + r * rowBytes;
            JSAMPROW line = op.scratch ? op.scratch : out;
            if (jpeg_read_scanlines(&cinfo, &line, 1) != 1) break;
            if (cmyk)
                CmykToBgr(op.scratch, out, copy / 3, cinfo.saw_Adobe_marker);
            else if (op.scratch)
                memcpy(out, op.scratch, copy);
        }
        // Rows beyond the request are never decoded: no jpeg_finish_decompress.
        return op.err.truncated ? kadrix::RefuseSaying(GFILE_ERR_READ, "truncated JPEG file") : 0;
    });
}

// How a page descriptor is compressed: 8-bit grey or colour samples taken
// from rows of 8-bit or 16-bit samples.
struct EncodeForm {
    int components;
    bool deep;   // 16-bit source samples, reduced by `shift`
    int shift;
    size_t sourceRow;
};

bool EncodeFormOf(const _GFILE_INFO& info, EncodeForm* form) {
    unsigned b = info.bitsPerPixel;
    uint32_t frameBytes;
    if (info.colorFormat > 2 || !kadrix::CheckedFrameBytes(info.width, info.height, b, &frameBytes)) return false;
    bool colour = info.colorFormat == 2;
    unsigned depth = colour ? b / 3 : b;
    if (depth > 16) return false;
    form->components = colour ? 3 : 1;
    form->deep = colour ? b > 24 : b > 8;
    form->shift = form->deep && depth > 8 ? static_cast<int>(depth) - 8 : 0;
    form->sourceRow = static_cast<size_t>(info.width) * form->components * (form->deep ? 2 : 1);
    // Callers size their pixels by the descriptor's frame size; a layout that
    // needs more (32 bits as 16-bit colour samples) would read past them.
    return form->sourceRow * info.height <= frameBytes;
}

void ReduceTo8Bits(unsigned char* dst, const unsigned char* src, size_t samples, int shift) {
    for (size_t i = 0; i < samples; ++i) {
        uint16_t v;
        memcpy(&v, src + 2 * i, 2);
        v = static_cast<uint16_t>(v >> shift);
        dst[i] = static_cast<unsigned char>(v > 255 ? 255 : v);
    }
}

int Encode(const char* path, const _GFILE_INFO& info, const EncodeForm& form, const unsigned char* pixels,
           int quality, const unsigned char* record) {
    JpegOperation<jpeg_compress_struct> op;
    // A fatal libjpeg error while compressing has always given -3.
    return op.Run(GFILE_ERR_READ, "the JPEG file cannot be written", [&]() -> int {
        jpeg_compress_struct& cinfo = op.cinfo;
        x_fopen(&op.file, path, "wb");
        if (!op.file) return GFILE_ERR_WRITE;
        size_t scratchBytes = static_cast<size_t>(info.width) * form.components;
        if (form.deep) {
            op.scratch = static_cast<unsigned char*>(malloc(scratchBytes));
            if (!op.scratch) return GFILE_ERR_WRITE;
        }
        jpeg_stdio_dest(&cinfo, op.file);
        cinfo.image_width = info.width;
        cinfo.image_height = info.height;
        cinfo.input_components = form.components;
        // Colour rows are handed over as blue, green, red; libjpeg converts
        // them exactly as it converts red, green, blue.
        cinfo.in_color_space = form.components == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, quality, TRUE);
        jpeg_start_compress(&cinfo, TRUE);
        if (record) jpeg_write_marker(&cinfo, kRecordMarker, record, static_cast<unsigned>(kadrix::kRecordBytes));
        for (JDIMENSION r = 0; r < cinfo.image_height; ++r) {
            const unsigned char* src = pixels + r * form.sourceRow;
            JSAMPROW line = const_cast<unsigned char*>(src);
            if (form.deep) {
                ReduceTo8Bits(op.scratch, src, scratchBytes, form.shift);
                line = op.scratch;
            }
            jpeg_write_scanlines(&cinfo, &line, 1);
        }
        jpeg_finish_compress(&cinfo);
        FILE* done = op.file;
        op.file = nullptr;
        return fclose(done) != 0 ? GFILE_ERR_WRITE : 0;
    });
}

}  // namespace

KADRIX_API int InitJPGCodec() {
    std::lock_guard<std::mutex> hold(g_codecLock);
    if (g_codecReady) return 0;
    memset(&g_codec, 0, sizeof g_codec);
    g_codecReady = true;
    g_codec.size = sizeof(_CODEC_INFO);
    g_codec.quality = 10000;
    PutFixedName(&g_codec);
    return 0;
}

int CJpgFile::GetCodec(_CODEC_INFO* codec) {
    if (!codec) return GFILE_ERR_HANDLE;
    const _CODEC_INFO now = CurrentCodec();
    memcpy(codec, &now, sizeof now);
    return 0;
}

int CJpgFile::SetCodec(_CODEC_INFO* codec) {
    InitJPGCodec();
    if (!codec) return GFILE_ERR_HANDLE;
    std::lock_guard<std::mutex> hold(g_codecLock);
    memcpy(&g_codec, codec, sizeof g_codec);
    PutFixedName(&g_codec);
    return 0;
}

int CJpgFile::EnumCodecs(_CODEC_INFO* list, int* count) {
    if (!list || !count) return GFILE_ERR_HANDLE;
    memset(list, 0, sizeof *list);
    list->size = sizeof(_CODEC_INFO);
    list->word3 = 1;
    list->quality = 10000;
    PutFixedName(list);
    *count = 1;
    return 0;
}

extern "C" {

KADRIX_API int GetGCompressionCodec(int type, _CODEC_INFO* codec) {
    return type == GFILE_TYPE_JPG ? CJpgFile::GetCodec(codec) : GFILE_ERR_UNSUPPORTED;
}

KADRIX_API int SetGCompressionCodec(int type, _CODEC_INFO* codec) {
    return type == GFILE_TYPE_JPG ? CJpgFile::SetCodec(codec) : GFILE_ERR_UNSUPPORTED;
}

KADRIX_API int EnumGCompressionCodecs(int type, _CODEC_INFO* list, int* count) {
    return type == GFILE_TYPE_JPG ? CJpgFile::EnumCodecs(list, count) : GFILE_ERR_UNSUPPORTED;
}

}  // extern "C"

CJpgFile::CJpgFile(const char* p) : CBaseFile(p) {}

int CJpgFile::ReadHeader(_GFILE_INFO* info) {
    InitJPGCodec();
    if (!info) return GFILE_ERR_HANDLE;
    return Decode(path, DecodeRequest{info, 0, 0, nullptr});
}

// Every page read has 8-bit samples (other precisions are refused): the
// whole grey ramp.
int CJpgFile::ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) {
    return kadrix::ReadHeaderThenGreyRamp(*this, info, palette);
}

int CJpgFile::ReadPage(int, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) {
    InitJPGCodec();
    int rc = Decode(path, DecodeRequest{nullptr, rowBytes, rows, pixels});
    if (rc == 0 && extra && ReadExtraBorderData(0, extra) != 0) ReadExtraDataXML(0, extra, kadrix::kRecordBytes);
    return rc;
}

int CJpgFile::ReadExtraBorderData(int, unsigned char* extra) {
    if (!extra) return GFILE_ERR_FORMAT;
    {
        kadrix::File f(path, "rb");
        if (f) {
            Segments s = ScanSegments(f.get());
            if (s.recordAt >= 0 && fseek(f.get(), s.recordAt, SEEK_SET) == 0 &&
                fread(extra, 1, kadrix::kRecordBytes, f.get()) == kadrix::kRecordBytes && memcmp(extra, "QIB_BD1", 8) == 0)
                return 0;
        }
    }
    return ReadExtraDataSingle(extra, kadrix::kRecordBytes);
}

int CJpgFile::WritePage(int, int, _GFILE_INFO* info, tagRGBQUAD*, unsigned char* extra, unsigned char* pixels) {
    InitJPGCodec();
    EncodeForm form;
    if (!info || !pixels || !EncodeFormOf(*info, &form)) return GFILE_ERR_WRITE;  // nothing created
    const bool withRecord = extra && info->hasBorderData;
    const bool inSegment = withRecord && kadrix::StandardConvention();
    int rc = Encode(path, *info, form, pixels, static_cast<int>(CurrentCodec().quality / 100), inSegment ? extra : nullptr);
    if (rc == 0 && withRecord && !inSegment) WriteExtraDataSingle(extra, kadrix::kRecordBytes);
    return rc;
}

namespace kadrix {
constexpr FormatDescriptor kJpgFormat =
    Describe(GFILE_TYPE_JPG, ".JPG", Construct<CJpgFile>)
        .StandardExts(".JPEG")
        .Writes(GFILE_WRITES_GREY8 | GFILE_WRITES_RGB24)
        .Records(GFILE_RECORDS_APPENDED, GFILE_RECORDS_IN_FILE)  // standard: the APP9 segment
        .Keeps(FormKeeps().Grey(Depth(8)).Rgb(Depth(8)))
        .Sniff([](const uint8_t* b, size_t n) { return HasMagic(b, n, "\xff\xd8\xff", 3); })
        .RecordFileFormat(2);
}  // namespace kadrix

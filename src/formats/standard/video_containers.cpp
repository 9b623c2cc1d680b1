// The video containers the library knows by name but does not read or
// write: their rows keep the type codes, extensions and IsGFileTypeSupported
// answers callers have always had, and let content detection name them.
#include "core/internal.h"
#include "core/registry.h"

namespace {

bool SniffAvi(const uint8_t* b, size_t n) { return kadrix::HasMagic(b, n, "RIFF", 4) && kadrix::HasMagic(b, n, "AVI ", 4, 8); }

// ISO base media files: the brand of the "ftyp" box tells them apart.
bool IsoBrand(const uint8_t* b, size_t n, const char* brand) {
    return kadrix::HasMagic(b, n, "ftyp", 4, 4) && kadrix::HasMagic(b, n, brand, 4, 8);
}
bool SniffMov(const uint8_t* b, size_t n) { return IsoBrand(b, n, "qt  "); }
bool SniffM4v(const uint8_t* b, size_t n) { return IsoBrand(b, n, "M4V "); }
bool SniffMp4(const uint8_t* b, size_t n) {
    return kadrix::HasMagic(b, n, "ftyp", 4, 4) && !SniffMov(b, n) && !SniffM4v(b, n);
}

constexpr kadrix::FormatDescriptor Container(int type, const char* ext, bool (*sniff)(const uint8_t*, size_t),
                                             uint8_t recordFileFormat) {
    kadrix::FormatDescriptor d{};
    d.type = type;
    d.ext = ext;
    d.standardExts = "";
    d.supported = GFILE_ERR_UNSUPPORTED;
    d.multiPage = true;
    d.family = type;
    d.lossless = false;
    d.sniff = sniff;
    d.recordFileFormat = recordFileFormat;
    return d;
}

}  // namespace

namespace kadrix {
const FormatDescriptor kAviFormat = Container(GFILE_TYPE_AVI, ".AVI", SniffAvi, 4);
const FormatDescriptor kMp4Format = Container(GFILE_TYPE_MP4, ".MP4", SniffMp4, 0);
const FormatDescriptor kMovFormat = Container(GFILE_TYPE_MOV, ".MOV", SniffMov, 0);
const FormatDescriptor kM4vFormat = Container(GFILE_TYPE_M4V, ".M4V", SniffM4v, 0);
}  // namespace kadrix

// The file-type table and the path classification built on it.
#include <cstring>

#include "Kadrix.h"

namespace {

struct FileTypeRow {
    int code;
    char ext[16];  // upper case, with the leading dot
};

// Row order breaks ties: a path holding both ".BMP" and ".TIF" is a TIFF.
const FileTypeRow kFileTypes[] = {
    {1, ".TIF"},  {2, ".BMP"},  {3, ".JPG"},   {4, ".PNG"},  {5, ".TP2"},  {6, ".FBA"},
    {7, ".DPX"},  {11, ".MPT"}, {12, ".MRF"},  {13, ".AVI"}, {14, ".MCF"}, {15, ".BLD"},
    {16, ".MPG"}, {18, ".MP4"}, {19, ".DVCR"}, {20, ".MOV"}, {21, ".T2C"}, {32, ".M4V"},
    {0, ""},
};

constexpr size_t kMaxClassifiedPath = 4096;

}  // namespace

extern "C" KADRIX_API int GetGVersion(int* version) {
    if (version) *version = 1;
    return 0;
}

extern "C" KADRIX_API int GetGFileType(const char* path) {
    if (!path) return 0;
    char upper[kMaxClassifiedPath + 1];
    size_t n = strnlen(path, kMaxClassifiedPath + 1);
    if (n > kMaxClassifiedPath) return 0;
    memcpy(upper, path, n);
    upper[n] = '\0';
    strupr(upper);
    // The extension is searched anywhere in the path, directories included.
    for (const FileTypeRow* row = kFileTypes; row->code != 0; ++row)
        if (strstr(upper, row->ext)) return row->code;
    return 0;
}

extern "C" KADRIX_API int GetExtFromGFileType(int type, char* ext) {
    if (type == 0 || !ext) return GFILE_ERR_HANDLE;
    for (const FileTypeRow* row = kFileTypes; row->code != 0; ++row) {
        if (row->code != type) continue;
        strcpy(ext, row->ext + 1);
        strlwr(ext);
        return 0;
    }
    return GFILE_ERR_HANDLE;
}

extern "C" KADRIX_API int IsGFileTypeSupported(int type) {
    switch (type) {
    case 0:
        return GFILE_ERR_FORMAT;
    case 1: case 2: case 3: case 4: case 5: case 6: case 7:
    case 11: case 12: case 15: case 16: case 19: case 21:
        return 0;
    default:
        return GFILE_ERR_UNSUPPORTED;
    }
}

// The table of formats and everything derived from it: path classification,
// extensions, support answers, the factory and the exported row listing.
#include <cctype>
#include <cstring>
#include <new>

#include "core/convention.h"
#include "core/internal.h"
#include "core/registry.h"

namespace {

template <class T>
CBaseFile* Make(const char* path) {
    return new (std::nothrow) T(path);
}

constexpr int KADRIX_SINGLE = kadrix::kSinglePage;
constexpr int KADRIX_MULTI = kadrix::kMultiPage;
constexpr int KADRIX_MULTI_STANDARD = kadrix::kMultiPageStandard;

const kadrix::FormatRow kFormats[] = {
#define NoClass nullptr
#define CTifFile Make<CTifFile>
#define CBtmFile Make<CBtmFile>
#define CJpgFile Make<CJpgFile>
#define CPngFile Make<CPngFile>
#define CTp2File Make<CTp2File>
#define CFbaFile Make<CFbaFile>
#define CDpxFile Make<CDpxFile>
#define CMrcFile Make<CMrcFile>
#define CBldFile Make<CBldFile>
#define CMpgFile Make<CMpgFile>
#define CDvcFile Make<CDvcFile>
#define KADRIX_FORMAT(code, ext, also, cls, supported, pages, writes) {code, ext, also, cls, supported, pages, writes},
#include "core/formats.def"
#undef KADRIX_FORMAT
#undef NoClass
#undef CTifFile
#undef CBtmFile
#undef CJpgFile
#undef CPngFile
#undef CTp2File
#undef CFbaFile
#undef CDpxFile
#undef CMrcFile
#undef CBldFile
#undef CMpgFile
#undef CDvcFile
};

constexpr size_t kFormatCount = sizeof kFormats / sizeof kFormats[0];
constexpr size_t kMaxClassifiedPath = 4096;

// Whether one of the space-separated extensions of `list` occurs in `upper`.
bool AnyOccurs(const char* upper, const char* list) {
    char one[16];
    while (*list) {
        while (*list == ' ') ++list;
        size_t n = strcspn(list, " ");
        if (n == 0) break;
        if (n < sizeof one) {
            memcpy(one, list, n);
            one[n] = '\0';
            if (strstr(upper, one)) return true;
        }
        list += n;
    }
    return false;
}

void CopyLower(char* dst, size_t size, const char* src) {
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
    strlwr(dst);
}

}  // namespace

namespace kadrix {

const FormatRow* FormatRows(size_t* count) {
    *count = kFormatCount;
    return kFormats;
}

const FormatRow* FindFormat(int type) {
    for (const FormatRow& row : kFormats)
        if (row.type == type) return &row;
    return nullptr;
}

bool IsMultiPageType(int type) {
    const FormatRow* row = FindFormat(type);
    return row && MultiPageNow(*row);
}

bool MultiPageNow(const FormatRow& row) {
    return row.multiPage == kMultiPage || (row.multiPage == kMultiPageStandard && StandardConvention());
}

CBaseFile* CreateFormatObject(int type, const char* path) {
    const FormatRow* row = FindFormat(type);
    return row && row->create ? row->create(path) : nullptr;
}

}  // namespace kadrix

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
    const bool standard = kadrix::StandardConvention();
    // The extension is searched anywhere in the path, directories included;
    // the row order, not the position in the path, breaks ties.
    for (const kadrix::FormatRow& row : kFormats) {
        if (strstr(upper, row.ext)) return row.type;
        if (standard && AnyOccurs(upper, row.standardExts)) return row.type;
    }
    return 0;
}

extern "C" KADRIX_API int GetExtFromGFileType(int type, char* ext) {
    if (type == 0 || !ext) return GFILE_ERR_HANDLE;
    const kadrix::FormatRow* row = kadrix::FindFormat(type);
    if (!row) return GFILE_ERR_HANDLE;
    CopyLower(ext, 16, row->ext + 1);
    return 0;
}

// The answer is the `supported` column, not whether a class exists: MCF
// answers -2 although OpenGFile builds CMrcFile for it, which reads and
// writes it. -2 is what callers have always been told about MCF and may rely
// on (to leave it out of the types they offer, say), so it stays; what a
// class really writes is GetGFileFormat's `writes`.
extern "C" KADRIX_API int IsGFileTypeSupported(int type) {
    if (type == 0) return GFILE_ERR_FORMAT;
    const kadrix::FormatRow* row = kadrix::FindFormat(type);
    return row ? row->supported : GFILE_ERR_UNSUPPORTED;
}

extern "C" KADRIX_API int GetGFileFormat(int index, GFILE_FORMAT* format) {
    if (!format || index < 0 || static_cast<size_t>(index) >= kFormatCount) return GFILE_ERR_HANDLE;
    const kadrix::FormatRow& row = kFormats[index];
    memset(format, 0, sizeof *format);
    format->type = row.type;
    CopyLower(format->ext, sizeof format->ext, row.ext + 1);
    // ".MPEG .M1V" -> "mpeg m1v"
    size_t out = 0;
    for (const char* p = row.standardExts; *p && out + 1 < sizeof format->standardExts; ++p)
        if (*p != '.') format->standardExts[out++] = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    format->standardExts[out] = '\0';
    format->hasClass = row.create != nullptr;
    format->supported = row.supported;
    format->multiPage = kadrix::MultiPageNow(row) ? 1 : 0;
    format->writes = row.writes;
    return 0;
}

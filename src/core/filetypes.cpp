// The formats in their search order and everything derived from their
// descriptors: path and content classification, extensions, support answers,
// the factory, tag names and the exported row listing.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <new>

#include "core/convention.h"
#include "core/internal.h"
#include "core/registry.h"

namespace {

const kadrix::FormatDescriptor* const kFormats[] = {
#define KADRIX_FORMAT(name) &kadrix::k##name##Format,
#define KADRIX_NAME_ONLY(name) KADRIX_FORMAT(name)
#define KADRIX_STANDARD_ONLY(name) KADRIX_FORMAT(name)
#include "core/formats.def"
#undef KADRIX_STANDARD_ONLY
#undef KADRIX_NAME_ONLY
#undef KADRIX_FORMAT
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

const FormatDescriptor* const* FormatRows(size_t* count) {
    *count = kFormatCount;
    return kFormats;
}

const FormatDescriptor* FindFormat(int type) {
    for (const FormatDescriptor* row : kFormats)
        if (row->type == type) return row;
    return nullptr;
}

bool IsMultiPageType(int type) {
    const FormatDescriptor* row = FindFormat(type);
    return row && MultiPageNow(*row);
}

bool MultiPageNow(const FormatDescriptor& format) {
    return format.multiPage || (format.stackInStandard && StandardConvention());
}

int RecordPlaceOf(int type) {
    const FormatDescriptor* row = FindFormat(type);
    return row ? row->records[StandardConvention() ? 1 : 0] : GFILE_RECORDS_NONE;
}

namespace {
// The kinds and depths the writer keeps in this convention, under the process's settings now.
void KeptNow(const FormatDescriptor& format, unsigned* writes, FormKeeps* keeps) {
    *keeps = format.keeps[StandardConvention() ? 1 : 0];
    *writes = format.writes;
    if (format.settingsKeep) format.settingsKeep(writes, keeps);
}
}  // namespace

FormKeeps KeepsOf(const FormatDescriptor& format) {
    FormKeeps keeps;
    unsigned writes;
    KeptNow(format, &writes, &keeps);
    return keeps;
}

unsigned WritesOf(const FormatDescriptor& format) {
    FormKeeps keeps;
    unsigned writes;
    KeptNow(format, &writes, &keeps);
    return writes;
}

CBaseFile* (*CreatorOf(const FormatDescriptor& format))(const char* path) {
    return format.standardCreate && StandardConvention() ? format.standardCreate : format.create;
}

int SupportedOf(const FormatDescriptor& format) {
    return format.standardCreate && StandardConvention() ? format.standardSupported : format.supported;
}

const char* ExtensionOf(const FormatDescriptor& format) {
    if (*format.ext || !StandardConvention()) return format.ext;
    // A type known only in the standard convention: its first extension there.
    static thread_local char first[16];
    const char* list = format.standardExts;
    while (*list == ' ') ++list;
    const size_t n = std::min(strcspn(list, " "), sizeof first - 1);
    memcpy(first, list, n);
    first[n] = '\0';
    return first;
}

CBaseFile* CreateFormatObject(int type, const char* path) {
    const FormatDescriptor* row = FindFormat(type);
    if (!row || !CreatorOf(*row)) return nullptr;
    CBaseFile* object = CreatorOf(*row)(path);
    // The type the caller chose, whatever the name says.
    if (object) object->type = type;
    return object;
}

int TypeOfContent(const uint8_t* bytes, size_t n) {
    for (bool weak : {false, true})
        for (const FormatDescriptor* row : kFormats)
            if (row->sniff && row->weakMagic == weak && row->sniff(bytes, n)) return row->type;
    return 0;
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
    for (const kadrix::FormatDescriptor* row : kFormats) {
        if (*row->ext && strstr(upper, row->ext)) return row->type;
        if (standard && AnyOccurs(upper, row->standardExts)) return row->type;
    }
    return 0;
}

extern "C" KADRIX_API int GetExtFromGFileType(int type, char* ext) {
    if (type == 0 || !ext) return GFILE_ERR_HANDLE;
    const kadrix::FormatDescriptor* row = kadrix::FindFormat(type);
    if (!row || !*kadrix::ExtensionOf(*row)) return GFILE_ERR_HANDLE;
    CopyLower(ext, 16, kadrix::ExtensionOf(*row) + 1);
    return 0;
}

// The answer is the `supported` column, not whether a class exists: MCF
// answers -2 although OpenGFile builds CMrcFile for it, which reads and
// writes it. -2 is what callers have always been told about MCF and may rely
// on (to leave it out of the types they offer, say), so it stays; what a
// class really writes is GetGFileFormat's `writes`.
extern "C" KADRIX_API int IsGFileTypeSupported(int type) {
    if (type == 0) return GFILE_ERR_FORMAT;
    const kadrix::FormatDescriptor* row = kadrix::FindFormat(type);
    return row ? kadrix::SupportedOf(*row) : GFILE_ERR_UNSUPPORTED;
}

extern "C" KADRIX_API int GetGFileFormat(int index, GFILE_FORMAT* format) {
    // The fields every caller has had: up to `writes`.
    constexpr size_t kFirstSize = offsetof(GFILE_FORMAT, writes) + sizeof(unsigned);
    if (!format || index < 0) return GFILE_ERR_HANDLE;
    if (format->size < kFirstSize) return GFILE_ERR_HANDLE;
    // The rows of the convention in force: a type known only in the standard
    // convention is no row of the legacy one.
    const kadrix::FormatDescriptor* found = nullptr;
    for (size_t i = 0, visible = 0; i < kFormatCount && !found; ++i)
        if (*kadrix::ExtensionOf(*kFormats[i]) && static_cast<int>(visible++) == index) found = kFormats[i];
    if (!found) return GFILE_ERR_HANDLE;
    const kadrix::FormatDescriptor& row = *found;
    const size_t filled = format->size < sizeof(GFILE_FORMAT) ? format->size : sizeof(GFILE_FORMAT);
    GFILE_FORMAT f{};
    f.type = row.type;
    CopyLower(f.ext, sizeof f.ext, kadrix::ExtensionOf(row) + 1);
    // ".MPEG .M1V" -> "mpeg m1v"
    size_t out = 0;
    for (const char* p = row.standardExts; *p && out + 1 < sizeof f.standardExts; ++p)
        if (*p != '.') f.standardExts[out++] = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    f.standardExts[out] = '\0';
    f.supported = kadrix::SupportedOf(row);
    // A class of the standard convention only reads and writes nothing in the
    // legacy one, nor in a build without its libraries (it refuses by name).
    f.hasClass = row.create ? 1 : kadrix::CreatorOf(row) && f.supported == 0;
    f.multiPage = kadrix::MultiPageNow(row) ? 1 : 0;
    f.writes = f.hasClass ? kadrix::WritesOf(row) : 0;
    f.family = row.family;
    f.records = kadrix::RecordPlaceOf(row.type);
    f.headerKeepsRate = row.headerKeepsRate;
    f.lossless = row.lossless;
    // A ".tif" of the legacy convention is one page: no chain of directories to count.
    f.pageCount = row.pageCount == GFILE_COUNT_DIRECTORIES && !f.multiPage ? GFILE_COUNT_NONE : row.pageCount;
    f.recordFileFormat = row.recordFileFormat;
    f.mosaicPhase = row.mosaicPhase;
    const kadrix::FormKeeps k = kadrix::KeepsOf(row);
    f.mosaicPhases = k.mosaicPhases;
    f.greyDepths = k.grey;
    f.paletteDepths = k.palette;
    f.rgbDepths = k.rgb;
    f.greyAlphaDepths = k.greyAlpha;
    f.rgbAlphaDepths = k.rgbAlpha;
    f.mosaicDepths = k.mosaic;
    f.sniffed = row.sniff != nullptr;
    f.paletteColours = k.paletteColours ? 1 : 0;
    f.pagesVary = row.pagesVary && f.multiPage ? 1 : 0;
    f.size = static_cast<uint32_t>(filled);
    memcpy(static_cast<void*>(format), &f, filled);
    return 0;
}

extern "C" KADRIX_API int GetGFileTypeOfContent(const char* path) {
    if (!path) return 0;
    kadrix::File f(path, "rb");
    if (!f) return 0;
    uint8_t bytes[kadrix::kSniffBytes];
    size_t n = fread(bytes, 1, sizeof bytes, f.get());
    return kadrix::TypeOfContent(bytes, n);
}

extern "C" KADRIX_API int GetGFileTypeOfBytes(const unsigned char* bytes, int n) {
    if (!bytes || n <= 0) return 0;
    return kadrix::TypeOfContent(bytes, static_cast<size_t>(n));
}

extern "C" KADRIX_API int IsGFileContentOfType(int type, const unsigned char* bytes, int n) {
    const kadrix::FormatDescriptor* row = kadrix::FindFormat(type);
    if (!row || !bytes || n < 0) return GFILE_ERR_HANDLE;
    if (!row->sniff) return GFILE_ERR_FORMAT;
    return row->sniff(bytes, static_cast<size_t>(n)) ? 1 : 0;
}

extern "C" KADRIX_API int GetGFileTagName(int type, int tag, char* text, int size) {
    if (!text || size <= 0) return GFILE_ERR_HANDLE;
    text[0] = '\0';
    const kadrix::FormatDescriptor* row = kadrix::FindFormat(type);
    const char* name = row && row->tagName ? row->tagName(tag) : "";
    if (!*name) return GFILE_ERR_FORMAT;
    size_t n = strnlen(name, static_cast<size_t>(size) - 1);
    memcpy(text, name, n);
    text[n] = '\0';
    return 0;
}

extern "C" KADRIX_API int GetGFileFrameLayout(const char* path, GFILE_FRAME_LAYOUT* layout) {
    kadrix::ClearRefusal();
    if (!path || !layout) return GFILE_ERR_HANDLE;
    memset(layout, 0, sizeof *layout);
    const kadrix::FormatDescriptor* format = kadrix::FindFormat(GetGFileType(path));
    if (!format) return GFILE_ERR_FORMAT;
    if (!format->frameLayout)
        return kadrix::Refuse(GFILE_ERR_UNSUPPORTED, std::string(format->ext[0] ? format->ext + 1 : format->standardExts[0] ? format->standardExts + 1 : "these") +
                                                         " pages are not stored at a fixed stride as they are read");
    return format->frameLayout(path, layout);
}

// The table of formats (formats.def) as the library's code sees it.
#ifndef KADRIX_CORE_REGISTRY_H
#define KADRIX_CORE_REGISTRY_H

#include <cstddef>

#include "Kadrix.h"

namespace kadrix {

// How a format keeps its pages (the `pages` column).
enum { kSinglePage = 0, kMultiPage = 1, kMultiPageStandard = 2 };

struct FormatRow {
    int type;
    const char* ext;           // upper case, with the dot: ".TIF"
    const char* standardExts;  // space-separated, upper case with dots; standard convention only
    CBaseFile* (*create)(const char* path);  // null when the type has no class
    int supported;             // IsGFileTypeSupported's answer
    int multiPage;             // kSinglePage, kMultiPage or kMultiPageStandard
    unsigned writes;           // GFILE_WRITES_*
};

// The rows in their search order.
const FormatRow* FormatRows(size_t* count);
// The row of a type code, or null.
const FormatRow* FindFormat(int type);
// Whether the type keeps all its pages in one file (and its per-frame records
// in the "extra.bin" sidecar rather than appended to the file).
// In the convention in force.
bool IsMultiPageType(int type);
bool MultiPageNow(const FormatRow& row);

}  // namespace kadrix

#endif

// What the library says of its formats, as the commands ask it: names, the
// table of formats with what each keeps, and the words for result codes.
#ifndef KADRIX_TOOL_FORMAT_TABLE_H
#define KADRIX_TOOL_FORMAT_TABLE_H

#include <string>
#include <vector>

#include "Kadrix.h"

namespace cli {

// "MRF" for a path of type 12; "" for an unknown type.
std::string FormatName(int type);
// The library's result code in words, for an operation on a file of `type`.
std::string ResultText(int rc, int type);
// Whether the library gave words for the last failure (they say it all).
bool LibraryRefused();
// The library's table of formats, in its order.
const std::vector<GFILE_FORMAT>& Formats();
// The row of a type code (a row of type 0 for an unknown code).
const GFILE_FORMAT& FormatOf(int type);
// Whether the writer of `format` keeps pages of `info` as they are: their
// colour form, depth and mosaic phase (the row's depth masks).
bool FormatKeeps(const GFILE_FORMAT& format, const _GFILE_INFO& info);
// Every type code of the table of formats.
std::vector<int> KnownTypes();
// Whether a type code keeps one page per file (numbered series of files).
inline bool IsSingleImageType(int type) { return !FormatOf(type).multiPage; }
// The names of a format's tags, where it defines them ("" elsewhere).
std::string TagName(int type, int tag);

}  // namespace cli

#endif

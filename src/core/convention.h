// The two conventions and every behaviour that differs between them.
//
// The legacy convention (the default) keeps the layouts of the camera's
// stored files; the standard convention follows the format standards. Code
// that behaves differently asks StandardConvention() and nothing else, and
// each such place is listed here (and in docs/CONVENTIONS.md), so a reader
// finds every difference in one list:
//
//   TIFF   16-bit samples without MaxSampleValue: legacy 10 bits, shifted
//          right by 6 on reading; standard 16 bits unshifted (tiff.cpp,
//          EffectiveMax).
//   TIFF   ".TIF" page count: legacy always 1; standard every directory is a
//          page (CTifFile::ReadPagesNumber). Writing stays one file per page.
//   TIFF   8-bit palette pages with no palette or the grey ramp: legacy a
//          palette image; standard min-is-black grey (DoWriteTIFF).
//   TIFF   strips: legacy one row per strip, uncompressed; standard about
//          64 KiB per strip, compressed as SetGFileTiffCompression asks
//          (DoWriteTIFF).
//   (the list grows with each behaviour; add a line when you add a branch)
#ifndef KADRIX_CORE_CONVENTION_H
#define KADRIX_CORE_CONVENTION_H

#include "Kadrix.h"

namespace kadrix {

// True while the process-wide convention is GFILE_CONVENTION_STANDARD.
bool StandardConvention();

}  // namespace kadrix

#endif

// The two conventions and every behaviour that differs between them.
//
// The legacy convention (the default) keeps the layouts of the camera's
// stored files; the standard convention follows the format standards. Code
// that behaves differently asks StandardConvention() and nothing else, and
// each such place is listed here (and in docs/CONVENTIONS.md), so a reader
// finds every difference in one list:
//
//   - MPEG without an acquisition record: the header's frame rate is 0 in
//     the legacy convention, the sequence header's frame rate in the
//     standard one (src/mpeg/decode_adapter.cpp, DecodeCall).
//   (the list grows with each behaviour; add a line when you add a branch)
#ifndef KADRIX_CORE_CONVENTION_H
#define KADRIX_CORE_CONVENTION_H

#include "Kadrix.h"

namespace kadrix {

// True while the process-wide convention is GFILE_CONVENTION_STANDARD.
bool StandardConvention();

}  // namespace kadrix

#endif

// What a read handle knows of the file it was opened on, so that a file
// replaced or cut short under an open handle is refused in words rather than
// read at the offsets of the file that was there.
#ifndef KADRIX_CORE_WATCH_H
#define KADRIX_CORE_WATCH_H

#include "Kadrix.h"

namespace kadrix {

// Notes the identity and length of the handle's file (at its first read at
// the latest).
void WatchFile(const CBaseFile* handle);
// 0 while the path names the same file, no shorter than the handle has seen
// it; a refusal saying what changed otherwise.
int CheckWatchedFile(const CBaseFile* handle);
void ForgetWatchedFile(const CBaseFile* handle);

}  // namespace kadrix

#endif

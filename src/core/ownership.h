// A writer's hold on the recording it writes: one writer per path (an
// advisory lock for the life of the recording), and a new recording that
// keeps nothing of an earlier one under the same name.
#ifndef KADRIX_CORE_OWNERSHIP_H
#define KADRIX_CORE_OWNERSHIP_H

#include <string>
#include <vector>

#include "Kadrix.h"

namespace kadrix {

// The files beside `path` that belong to the recording it names, those
// present now: its records' sidecar, a BLD's descriptor, the part files of a
// split MPT.
std::vector<std::string> Companions(const char* path, int type);

// WritePage of `handle` with everything around it: the lock taken before the
// first page, an earlier recording's companions moved out of the way of page
// 0 (and put back when the writer refused it before creating anything), the
// folder synced after a new name when syncing is on, single-image files
// synced at their end.
int WriteOwnedPage(CBaseFile* handle, int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* palette,
                   unsigned char* extra, unsigned char* pixels);
// Lets go of the lock of a handle being closed.
void ReleaseRecording(CBaseFile* handle);
// fsync of the folder that holds `path`, when the caller asked for syncing:
// a new or renamed name survives a power loss. False, errno set, on failure.
bool CommitFolderOf(const char* path);

}  // namespace kadrix

#endif

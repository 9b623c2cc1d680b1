// What a read handle knows of the file it was opened on, so that a file
// replaced or cut short under an open handle is refused in words rather than
// read at the offsets of the file that was there.
#ifndef KADRIX_CORE_WATCH_H
#define KADRIX_CORE_WATCH_H

#include <sys/types.h>
#include <time.h>

#include <new>
#include <optional>

#include "Kadrix.h"

namespace kadrix {

// Notes the identity and length of the handle's file (at its first read at
// the latest).
void WatchFile(const CBaseFile* handle);
// 0 while the path names the same file, no shorter than the handle has seen
// it; a refusal saying what changed otherwise.
int CheckWatchedFile(const CBaseFile* handle);
void ForgetWatchedFile(const CBaseFile* handle);

// A descriptor a read handle keeps open on its file, so that a page costs
// one read rather than an open, seeks and a close. Its check on each read is
// one fstat: a file shortened, written in place or renamed over (its last
// link gone) shows there, and only then is the name looked up as
// CheckWatchedFile does. A file moved away whole keeps being read, intact,
// through the descriptor.
struct KeptFile {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    nlink_t links = 0;
    off_t length = 0;
    struct timespec modified {}, changed {};
    // Seen within the clock tick of the file's last change, when another
    // change in that tick leaves the same times: the file is looked at again
    // on the next read, until a read in a later tick finds it unchanged.
    bool racy = false;
    // Descriptors kept at once are bounded (a program may hold thousands of
    // handles): beyond the bound a read opens its own, and Transient() says
    // to close it after the read.
    bool counted = false;
    bool Transient() const { return fd >= 0 && !counted; }
    KeptFile() = default;
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;
    ~KeptFile();
    void Close();
};
// 0 when the file is as at the last call; 1 when the descriptor was opened
// or the same file has grown or been written in place since, or may have been
// (what the caller keeps of its contents is to be read again); otherwise a refusal: the file
// gone, replaced or shorter (CheckWatchedFile's words), or -3 when it cannot
// be opened.
int CheckKeptFile(const CBaseFile* handle, KeptFile* kept);

// Closes a descriptor opened for one read (KeptFile::Transient) when the
// read leaves its scope.
struct CloseIfTransient {
    KeptFile& kept;
    ~CloseIfTransient() {
        if (kept.Transient()) kept.Close();
    }
};

// What a handle keeps for its reads, made by its first read; when it cannot
// be made (no memory), `fallback` holds it for this read alone.
template <class State>
State* ReadState(State*& kept, std::optional<State>& fallback) {
    if (!kept) kept = new (std::nothrow) State;
    return kept ? kept : &fallback.emplace();
}

// Whether a file changed at `changed` (its status change time) may change
// again without its times showing it: file times come from the coarse
// clock, so a change stamped before the current tick shows in the times of
// any later change, and one stamped within it may not.
bool WithinClockTick(const struct timespec& changed);

}  // namespace kadrix

#endif

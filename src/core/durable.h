// What the multi-page writers share so that a page reported written survives:
// the caller's choice of power-loss durability, and the survey of a
// recording's whole pages against the count its header or index keeps.
#ifndef KADRIX_CORE_DURABLE_H
#define KADRIX_CORE_DURABLE_H

#include <cstdio>

#include "Kadrix.h"

namespace kadrix {

// Hands what the stream buffers to the kernel, and to the storage device as
// well when the caller asked for a sync every N pages and this is the Nth
// page (`pagesDone`) or the last one. False, with errno set, on failure.
bool CommitPage(FILE* stream, long long pagesDone, bool last);
// The same for a file descriptor the stream layer does not buffer.
bool CommitDescriptor(int fd, long long pagesDone, bool last);
// The same for a small file rewritten beside the recording (a descriptor).
bool CommitPath(const char* path, long long pagesDone, bool last);

// The whole pages a recording holds beside the count its own header,
// descriptor or index keeps (-1: it keeps none).
struct PageSurvey {
    int counted = -1;
    int whole = 0;
    int width = 0, height = 0;  // T2C: the frame size the pages were found with
};

// Per-format survey and repair (in the format's own source file, reached
// through its descriptor): 0, or a result code when the file is not of that
// kind or cannot be read.
int SurveyMrc(const char* path, bool compressed, PageSurvey* survey);
int RepairMrc(const char* path, int pages);
int SurveyBld(const char* path, PageSurvey* survey);
int RepairBld(const char* path, int pages);
int SurveyT2c(const char* path, PageSurvey* survey);
int RepairT2c(const char* path, const PageSurvey& survey);

}  // namespace kadrix

#endif

// Video files (MP4, MOV, M4V, MKV, AVI) through the public interface, in the
// standard convention where they have their class. The first byte of the
// input picks the extension, the rest is the file: FFmpeg's demuxers probe
// the content, so every container is reached under every name.
#include <cstring>

#include "Kadrix.h"
#include "fuzz_common.h"
#include "probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kExts[] = {".mp4", ".mkv", ".avi", ".mov", ".m4v"};
    SetGFileConvention(GFILE_CONVENTION_STANDARD);
    if (size == 0) return 0;
    const std::string ext = kExts[data[0] % 5];
    fuzz::WriteInput("input" + ext, data + 1, size - 1);
    probe::Run("input" + ext, ext);
    return 0;
}

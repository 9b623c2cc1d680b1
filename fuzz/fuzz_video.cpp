// Video files through the public interface, in the standard convention where
// they have their class. The first byte of the input picks the extension
// among the types with a class in that convention only, the rest is the
// file: FFmpeg's demuxers probe the content, so every container is reached
// under every name.
#include <cstring>
#include <string>
#include <vector>

#include "Kadrix.h"
#include "fuzz_common.h"
#include "probe.h"

namespace {

// ".mp4", ...: the rows whose class exists in the standard convention only.
std::vector<std::string> VideoExtensions() {
    std::vector<std::string> exts;
    SetGFileConvention(GFILE_CONVENTION_STANDARD);
    GFILE_FORMAT f{};
    f.size = sizeof f;
    for (int i = 0; GetGFileFormat(i, &f) == 0; ++i) {
        if (!f.hasClass) continue;
        const std::string name = std::string("x.") + f.ext;
        SetGFileConvention(GFILE_CONVENTION_LEGACY);
        CBaseFile* h = nullptr;
        if (OpenGFile(name.c_str(), &h) != 0) exts.push_back(std::string(".") + f.ext);
        CloseGFile(h);
        SetGFileConvention(GFILE_CONVENTION_STANDARD);
    }
    return exts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::string> exts = VideoExtensions();
    SetGFileConvention(GFILE_CONVENTION_STANDARD);
    if (size == 0 || exts.empty()) return 0;
    const std::string& ext = exts[data[0] % exts.size()];
    fuzz::WriteInput("input" + ext, data + 1, size - 1);
    probe::Run("input" + ext, ext);
    return 0;
}

// Writes raw frames of 10-bit colour (16-bit words, blue, green, red) as a
// numbered series of DPX files, or reads such a series to standard output:
// the processes that bench/dpx_vs_ffmpeg.py times against ffmpeg doing the
// same. A last argument "legacy" uses the legacy convention.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Kadrix.h"

int main(int argc, char** argv) {
    const bool write = argc >= 7 && strcmp(argv[1], "write") == 0;
    const bool read = argc >= 6 && strcmp(argv[1], "read") == 0;
    if (!write && !read) {
        fprintf(stderr,
                "usage: dpx_frames write RAW WIDTH HEIGHT FRAMES OUT_%%06d.dpx [legacy]\n"
                "       dpx_frames read IN_%%06d.dpx WIDTH HEIGHT FRAMES [legacy] > RAW\n");
        return 2;
    }
    const int last = write ? 7 : 6;
    const bool legacy = argc > last && strcmp(argv[last], "legacy") == 0;
    SetGFileConvention(legacy ? GFILE_CONVENTION_LEGACY : GFILE_CONVENTION_STANDARD);
    const unsigned w = static_cast<unsigned>(atoi(argv[3])), h = static_cast<unsigned>(atoi(argv[4]));
    const int frames = atoi(argv[5]);
    const size_t rowBytes = size_t(w) * 6;
    std::vector<unsigned char> frame(rowBytes * h);
    _GFILE_INFO info{};
    info.size = sizeof info;
    info.width = w;
    info.height = h;
    info.bitsPerPixel = 30;
    info.colorFormat = 2;
    FILE* raw = write ? fopen(argv[2], "rb") : stdout;
    if (!raw) return 1;
    for (int p = 0; p < frames; ++p) {
        char name[4096];
        snprintf(name, sizeof name, write ? argv[6] : argv[2], p);
        CBaseFile* file = nullptr;
        if (OpenGFile(name, &file) != 0) return 1;
        int rc;
        if (write) {
            if (fread(frame.data(), 1, frame.size(), raw) != frame.size()) return 1;
            rc = WriteGFilePage(file, 0, 1, &info, nullptr, nullptr, frame.data());
        } else {
            rc = ReadGFilePage(file, 0, static_cast<int>(rowBytes), static_cast<int>(h), frame.data(), nullptr);
            if (rc == 0 && fwrite(frame.data(), 1, frame.size(), raw) != frame.size()) return 1;
        }
        CloseGFile(file);
        if (rc != 0) return 1;
    }
    return fclose(raw) == 0 ? 0 : 1;
}

// Writes every page of a recording as a numbered series of single-image files
// (or into one multi-page file) in the standard convention: the process that
// the TIFF series benchmark times against ffmpeg writing the same series.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Kadrix.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: write_series SOURCE OUT_%%06d.tif\n");
        return 2;
    }
    SetGFileConvention(GFILE_CONVENTION_STANDARD);
    _GFILE_INFO info{};
    int pages = 0;
    if (ReadGFileHeader(argv[1], &info) != 0 || ReadGFilePagesNumber(argv[1], &pages) != 0) return 1;
    unsigned perPixel = info.bitsPerPixel > 8 ? (info.bitsPerPixel > 16 ? 3 : 2) : 1;
    int rowBytes = static_cast<int>(info.width * perPixel);
    std::vector<unsigned char> frame(static_cast<size_t>(rowBytes) * info.height);
    CBaseFile* in = nullptr;
    if (OpenGFileStream(argv[1], 0, &in) != 0) return 1;
    const bool series = std::string(argv[2]).find('%') != std::string::npos;
    CBaseFile* out = nullptr;
    for (int p = 0; p < pages; ++p) {
        if (ReadGFilePage(in, p, rowBytes, static_cast<int>(info.height), frame.data(), nullptr) != 0) return 1;
        if (series || p == 0) {
            char name[4096];
            snprintf(name, sizeof name, argv[2], p);
            CloseGFile(out);
            if (OpenGFile(name, &out) != 0) return 1;
        }
        if (WriteGFilePage(out, series ? 0 : p, series ? 1 : pages, &info, nullptr, nullptr, frame.data()) != 0) return 1;
    }
    CloseGFile(out);
    CloseGFile(in);
    return 0;
}

// Reads every page of a recording through the C interface and prints the
// seconds the page loop took (the baseline of the Python benchmark).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Kadrix.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: read_all FILE REPEATS\n");
        return 2;
    }
    _GFILE_INFO info{};
    int pages = 0;
    if (ReadGFileHeader(argv[1], &info) != 0 || ReadGFilePagesNumber(argv[1], &pages) != 0) return 1;
    unsigned perPixel = info.bitsPerPixel > 8 ? (info.bitsPerPixel > 16 ? 3 : 2) : 1;
    int rowBytes = static_cast<int>(info.width * perPixel);
    std::vector<unsigned char> frame(static_cast<size_t>(rowBytes) * info.height);
    CBaseFile* handle = nullptr;
    if (OpenGFileStream(argv[1], 0, &handle) != 0) return 1;
    int repeats = atoi(argv[2]);
    for (int r = 0; r < repeats; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (int p = 0; p < pages; ++p)
            if (ReadGFilePage(handle, p, rowBytes, static_cast<int>(info.height), frame.data(), nullptr) != 0) return 1;
        auto t1 = std::chrono::steady_clock::now();
        printf("%.6f\n", std::chrono::duration<double>(t1 - t0).count());
    }
    CloseGFile(handle);
    return 0;
}

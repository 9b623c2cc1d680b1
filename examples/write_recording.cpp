// Writes a recording of moving 8-bit grey frames, each with its metadata record.
//
//   write_recording rec.mrf 100
//
// The format follows from the name. Single-image formats (.bmp, .png, ...)
// hold one page: ask for 1.
#include <Kadrix.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: write_recording FILE PAGES\n");
        return 2;
    }
    const char* path = argv[1];
    const int pages = atoi(argv[2]);
    if (pages < 1) {
        fprintf(stderr, "PAGES must be at least 1\n");
        return 2;
    }
    const unsigned width = 320, height = 240;
    _GFILE_INFO info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    info.width = width;
    info.height = height;
    info.bitsPerPixel = 8;
    info.colorFormat = 0;
    info.frameRate = 1000.0f;
    info.hasBorderData = 1;

    CBaseFile* file = nullptr;
    if (OpenGFile(path, &file) != 0) {
        fprintf(stderr, "%s: unknown or unsupported file type\n", path);
        return 1;
    }
    std::vector<unsigned char> pixels(width * height);
    BORDER_DATA record;
    for (int page = 0; page < pages; ++page) {
        for (unsigned y = 0; y < height; ++y)
            for (unsigned x = 0; x < width; ++x) pixels[y * width + x] = static_cast<unsigned char>(x + y + 4 * page);
        SetDefaultBorder(&record, 0);
        record.frameNumber = static_cast<uint16_t>(page);
        record.exposure = 500u + static_cast<unsigned>(page);
        record.imageWidth = record.frameWidth = static_cast<uint16_t>(width);
        record.imageHeight = record.frameHeight = static_cast<uint16_t>(height);
        record.frameRate = 1000;
        int rc = WriteGFilePage(file, page, pages, &info, nullptr, reinterpret_cast<unsigned char*>(&record),
                                pixels.data());
        if (rc != 0) {
            fprintf(stderr, "%s: page %d: error %d\n", path, page, rc);
            CloseGFile(file);
            return 1;
        }
    }
    CloseGFile(file);
    printf("%s: %d pages of %u x %u written\n", path, pages, width, height);
    return 0;
}

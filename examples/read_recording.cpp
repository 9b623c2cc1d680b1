// Reads every page of a recording with its per-frame metadata record.
//
//   read_recording rec.mrf
//
// prints the size and depth, then one line per page with a checksum of the
// pixels and the frame number, exposure and time of its record.
#include <Kadrix.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: read_recording FILE\n");
        return 2;
    }
    const char* path = argv[1];
    _GFILE_INFO info;
    memset(&info, 0, sizeof info);
    int pages = 0;
    if (ReadGFileHeader(path, &info) != 0 || ReadGFilePagesNumber(path, &pages) != 0) {
        fprintf(stderr, "%s: cannot read the header\n", path);
        return 1;
    }
    // Bytes per pixel: a colour-mosaic pixel is one sample, a third of an RGB pixel.
    unsigned bytesPerPixel = info.bitsPerPixel > 24 ? 6 : info.bitsPerPixel > 16 ? 3 : info.bitsPerPixel > 8 ? 2 : 1;
    if (info.bitsPerPixel == 32) bytesPerPixel = 4;
    if (info.bayer) bytesPerPixel = info.bitsPerPixel > 24 ? 2 : 1;
    const int rowBytes = static_cast<int>(info.width * bytesPerPixel);
    printf("%s: %u x %u, %u bits per pixel, %d pages\n", path, info.width, info.height, info.bitsPerPixel, pages);

    CBaseFile* file = nullptr;
    if (OpenGFileStream(path, 0, &file) != 0) {
        CloseGFile(file);
        fprintf(stderr, "%s: cannot open\n", path);
        return 1;
    }
    std::vector<unsigned char> pixels(static_cast<size_t>(rowBytes) * info.height);
    BORDER_DATA record;
    int status = 0;
    for (int page = 0; page < pages; ++page) {
        memset(&record, 0, sizeof record);
        int rc = ReadGFilePage(file, page, rowBytes, static_cast<int>(info.height), pixels.data(),
                               reinterpret_cast<unsigned char*>(&record));
        if (rc != 0) {
            fprintf(stderr, "%s: page %d: error %d\n", path, page, rc);
            status = 1;
            break;
        }
        unsigned long sum = 0;
        for (unsigned char b : pixels) sum += b;
        char irig[32] = "";
        ExtractIRIGTime(&record, irig, sizeof irig);
        printf("page %d: sum %lu, frame %u, exposure %u, IRIG %s\n", page, sum,
               static_cast<unsigned>(record.frameNumber), static_cast<unsigned>(record.exposure), irig);
    }
    CloseGFile(file);
    return status;
}

// One harness per file type: the input is stored under the type's extension
// and read through the public interface as an application would.
#include <cstring>
#include <vector>

#include "Kadrix.h"
#include "fuzz_common.h"

#ifndef FUZZ_EXT
#error "FUZZ_EXT names the file extension, e.g. \".bmp\""
#endif

namespace {

// Page buffers are sized from the header; larger claims are not read.
constexpr uint64_t kMaxPageBytes = 64ull << 20;

uint64_t PageBytes(const _GFILE_INFO& info) {
    unsigned bpp = info.bitsPerPixel;
    uint64_t perPixel = bpp == 32 ? 4 : bpp > 24 ? 6 : bpp > 16 ? 3 : bpp > 8 ? 2 : 1;
    return static_cast<uint64_t>(info.width) * info.height * perPixel;
}

void ReadPage(const std::string& path, const _GFILE_INFO& info, int page) {
    uint64_t bytes = PageBytes(info);
    if (bytes == 0 || bytes > kMaxPageBytes) return;
    int rowBytes = static_cast<int>(bytes / info.height);
    std::vector<unsigned char> pixels(bytes);
    unsigned char extra[1024];
    CBaseFile* handle = nullptr;
    if (OpenGFileStream(path.c_str(), 0, &handle) == 0) {
        ReadGFilePage(handle, page, rowBytes, static_cast<int>(info.height), pixels.data(), extra);
    }
    CloseGFile(handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::WriteInput(std::string("input") + FUZZ_EXT, data, size);
    _GFILE_INFO info;
    memset(&info, 0, sizeof info);
    tagRGBQUAD palette[256];
    int pages = 0, value = 0;
    unsigned char extra[1024];

    ReadGFileHeaderAndPalette(path.c_str(), &info, palette);
    memset(&info, 0, sizeof info);
    int header = ReadGFileHeader(path.c_str(), &info);
    int counted = ReadGFilePagesNumber(path.c_str(), &pages);
    ReadGFileTag(path.c_str(), 3, &value);
    ReadGFileExtraData(path.c_str(), 0, extra);
    if (header == 0) {
        ReadPage(path, info, 0);
        if (counted == 0 && pages > 1) ReadPage(path, info, pages - 1);
    }
    return 0;
}

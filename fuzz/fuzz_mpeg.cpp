// The MPEG decoder in its three modes: header, count, page.
#include <vector>

#include "Kadrix.h"
#include "fuzz_common.h"

namespace {
constexpr long long kMaxPageBytes = 64ll << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::WriteInput("input.mpg", data, size);
    int width = 0, height = 0, depth = 0, zero = 0, one = 0;
    float rate = 0;
    if (mpeg_decode_header(path.c_str(), &width, &height, &depth, &zero, &one, &rate) != 0) return 0;
    int pages = mpeg_decode_npages(path.c_str());
    if (width <= 0 || height <= 0) return 0;
    // The delivered layout holds at most three 16-bit samples per pixel.
    long long bytes = static_cast<long long>(width) * height * 6;
    if (bytes > kMaxPageBytes) return 0;
    std::vector<unsigned char> pixels(static_cast<size_t>(bytes));
    mpeg_decode_readpage(path.c_str(), pixels.data(), 0, height);
    if (pages > 1) mpeg_decode_readpage(path.c_str(), pixels.data(), pages - 1, height);
    return 0;
}

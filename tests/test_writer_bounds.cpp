// Every writer reads at most the frame its descriptor describes: callers size
// pixel buffers with FrameSize, so a writer reading more would read past them.
// The buffers here are exactly that size; the sanitizer build catches overruns.
#include <cstring>

#include "testutil.h"

TEST(WriterBounds, NoWriterReadsPastTheDescribedFrame) {
    testutil::TempDir dir;
    // Every writer of the table of formats but TP2 and T2C: their writers take
    // the frame and its record as one block, frame size + 1024 bytes.
    std::vector<std::string> extensions;
    GFILE_FORMAT f;
    for (int i = 0; GetGFileFormat(i, &f) == 0; ++i)
        if (f.writes && f.type != GFILE_TYPE_TP2 && f.type != GFILE_TYPE_T2C) extensions.push_back(f.ext);
    const unsigned depths[] = {8, 10, 12, 16, 24, 30, 32, 36, 48};
    const unsigned width = 18, height = 6;
    CBaseFile sizes("x.bmp");
    for (const std::string& ext : extensions) {
        for (unsigned bpp : depths) {
            for (unsigned colorFormat : {0u, 1u, 2u}) {
                std::string path = dir / ("w" + std::to_string(bpp) + "_" + std::to_string(colorFormat) + "." + ext);
                CBaseFile* h = nullptr;
                if (OpenGFile(path.c_str(), &h) != 0) continue;  // no class for this type in the build
                _GFILE_INFO info = testutil::MakeInfo(width, height, bpp, colorFormat, 30.0f);
                std::vector<unsigned char> pixels = testutil::Pattern(sizes.FrameSize(width, height, bpp), bpp);
                tagRGBQUAD palette[256];
                sizes.ResetRGBPalette(palette, 256);
                // Accepted or refused, the write stays inside `pixels`.
                WriteGFilePage(h, 0, 1, &info, palette, nullptr, pixels.data());
                CloseGFile(h);
            }
        }
    }
}

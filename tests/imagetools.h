// Decoding images with other programs (the Python imaging library,
// ImageMagick) to compare their pixels with ours, and small pixel helpers.
#ifndef KADRIX_TEST_IMAGETOOLS_H
#define KADRIX_TEST_IMAGETOOLS_H

#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace imagetools {

// Reads page 0 into a buffer with a guard area behind the request, and
// checks that the reader stayed inside the request.
inline int ReadFile(const std::string& path, int rowBytes, int rows, std::vector<unsigned char>* out,
                    unsigned char* extra = nullptr) {
    size_t request = static_cast<size_t>(rowBytes) * rows;
    out->assign(request + 64, 0xA5);
    int rc = ReadGFile(path.c_str(), 0, rowBytes, rows, out->data(), extra);
    EXPECT_TRUE(testutil::GuardIntact(*out, request)) << path << " " << rowBytes << "x" << rows;
    out->resize(request);
    return rc;
}

inline const std::string& Python() {
    static const std::string python = testutil::PythonWithPil();
    return python;
}

inline bool HaveTools() { return testutil::HaveTool("convert") && !Python().empty(); }

// Runs a Python snippet with the image path as sys.argv[1] and an output
// path as sys.argv[2]; returns the bytes written there.
inline std::vector<unsigned char> PythonBytes(const std::string& snippet, const std::string& image,
                                              const testutil::TempDir& dir) {
    std::string out = dir / "python.raw";
    std::remove(out.c_str());
    std::string cmd = Python() + " -c \"import sys; from PIL import Image; " + snippet + "\" '" + image +
                      "' '" + out + "'";
    EXPECT_EQ(testutil::Run(cmd), 0) << cmd;
    return testutil::ReadBytes(out);
}

// The imaging library's decode: "raw" keeps the file's own mode (palette
// indices, packed 1-bit rows), other modes convert ("RGB", "RGBA", "L", "LA");
// "u16" gives 16-bit grey values, low byte first.
inline std::vector<unsigned char> PilDecode(const std::string& image, const std::string& mode,
                                            const testutil::TempDir& dir) {
    if (mode == "raw")
        return PythonBytes("open(sys.argv[2],'wb').write(Image.open(sys.argv[1]).tobytes())", image, dir);
    if (mode == "u16")
        return PythonBytes("import numpy; open(sys.argv[2],'wb').write(numpy.array(Image.open(sys.argv[1])).astype('<u2').tobytes())",
                           image, dir);
    return PythonBytes("open(sys.argv[2],'wb').write(Image.open(sys.argv[1]).convert('" + mode + "').tobytes())", image,
                       dir);
}

// ImageMagick's decode into raw samples: `map` is "gray", "rgb" or "rgba";
// 16-bit samples come low byte first. `options` go between input and output.
inline std::vector<unsigned char> MagickDecode(const std::string& image, const std::string& map, int depth,
                                               const testutil::TempDir& dir, const std::string& options = "") {
    std::string out = dir / "magick.raw";
    std::remove(out.c_str());
    std::string cmd = "convert '" + image + "' " + options + " -depth " + std::to_string(depth) + " -endian LSB '" + map + ":" + out + "'";
    EXPECT_EQ(testutil::Run(cmd), 0) << cmd;
    return testutil::ReadBytes(out);
}

// Reverses each group of three samples of `bytesPerSample` bytes.
inline std::vector<unsigned char> SwapRedBlue(std::vector<unsigned char> v, size_t bytesPerSample = 1) {
    const size_t pixel = 3 * bytesPerSample;
    for (size_t i = 0; i + pixel <= v.size(); i += pixel)
        for (size_t b = 0; b < bytesPerSample; ++b) std::swap(v[i + b], v[i + 2 * bytesPerSample + b]);
    return v;
}

inline std::vector<unsigned char> PaletteToRgb(const std::vector<unsigned char>& indices, const tagRGBQUAD* palette) {
    std::vector<unsigned char> rgb;
    rgb.reserve(indices.size() * 3);
    for (unsigned char i : indices) {
        rgb.push_back(palette[i].rgbRed);
        rgb.push_back(palette[i].rgbGreen);
        rgb.push_back(palette[i].rgbBlue);
    }
    return rgb;
}

// Exchanges the bytes of every 16-bit word.
inline std::vector<unsigned char> Swap16(std::vector<unsigned char> v) {
    for (size_t i = 0; i + 1 < v.size(); i += 2) std::swap(v[i], v[i + 1]);
    return v;
}

}  // namespace imagetools

#endif

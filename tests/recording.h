// Writing a small recording of any writable type through the public
// interface and reading it back: shared by the threaded and the file-system
// fault tests.
#ifndef KADRIX_TESTS_RECORDING_H
#define KADRIX_TESTS_RECORDING_H

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "testutil.h"

namespace recording {

struct Kind {
    const char* ext;
    unsigned bpp;
    unsigned colorFormat;
    bool multiPage;
    bool recordAfterPixels;  // TP2 pages carry their camera record
    bool lossless;
};

inline void PrintTo(const Kind& k, std::ostream* os) { *os << k.ext; }

// Every writable type of the library's table of formats but the lossy ones,
// MPEG and JPEG (process-wide coder state and codec settings); callers that
// can serialise them add those two. Formats that write colour alternate
// between 8-bit grey and 24-bit colour pages, so both kinds are covered.
inline const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = [] {
        std::vector<Kind> v;
        static std::deque<std::string> names;  // the rows' extensions, kept for Kind::ext
        GFILE_FORMAT f;
        for (int i = 0; GetGFileFormat(i, &f) == 0; ++i) {
            if (!f.writes || !f.lossless) continue;
            names.push_back(f.ext);
            const bool colour = (f.writes & GFILE_WRITES_RGB24) && v.size() % 2 == 1;
            const bool cameraRecord = f.records == GFILE_RECORDS_IN_FRAME;
            v.push_back({names.back().c_str(), colour ? 24u : 8u, colour ? 2u : 1u, f.multiPage != 0, cameraRecord,
                         true});
        }
        return v;
    }();
    return kinds;
}

inline bool HasClass(const std::string& ext) {
    CBaseFile* h = nullptr;
    int rc = OpenGFile(("probe." + ext).c_str(), &h);
    CloseGFile(h);
    return rc == 0;
}

struct Shape {
    unsigned width = 32, height = 16;
};

inline size_t FrameBytes(const Kind& k, const Shape& s) { return static_cast<size_t>(s.width) * s.height * (k.bpp / 8); }

inline std::vector<unsigned char> Frame(const Kind& k, const Shape& s, unsigned seed) {
    return testutil::Pattern(FrameBytes(k, s), seed);
}

// A page write of an open handle: pixels of `seed`, a record numbered `page`.
inline int WritePage(CBaseFile* h, const Kind& k, const Shape& s, int page, int pageCount, unsigned seed) {
    _GFILE_INFO info = testutil::MakeInfo(s.width, s.height, k.bpp, k.colorFormat, 250.0f, 1);
    std::vector<unsigned char> pixels = Frame(k, s, seed);
    BORDER_DATA record;
    SetDefaultBorder(&record, 0);
    record.frameNumber = static_cast<uint16_t>(page);
    record.imageWidth = static_cast<uint16_t>(s.width);
    record.imageHeight = static_cast<uint16_t>(s.height);
    record.sensorType = 2;
    if (k.recordAfterPixels) {
        BORDER_DATA camera = record;
        ChangeBorderEndianess(&camera);
        const unsigned char* c = reinterpret_cast<const unsigned char*>(&camera);
        pixels.insert(pixels.end(), c, c + sizeof camera);
    }
    return WriteGFilePage(h, page, pageCount, &info, nullptr, reinterpret_cast<unsigned char*>(&record),
                          pixels.data());
}

// Reads page `page` of `path`; true when it holds the pixels of `seed`.
inline bool PageIs(const std::string& path, const Kind& k, const Shape& s, int page, unsigned seed,
                   int* rc = nullptr) {
    std::vector<unsigned char> pixels(FrameBytes(k, s));
    CBaseFile* h = nullptr;
    int r = OpenGFileStream(path.c_str(), 0, &h);
    if (r == 0)
        r = ReadGFilePage(h, page, static_cast<int>(pixels.size() / s.height), static_cast<int>(s.height),
                          pixels.data(), nullptr);
    CloseGFile(h);
    if (rc) *rc = r;
    return r == 0 && pixels == Frame(k, s, seed);
}

// A DVCR recording (which the library only reads) of `frames` frames of
// 8-bit mosaic samples; frame k holds Pattern(width x height, k).
inline void WriteDvcr(const std::string& path, unsigned width, unsigned height, int frames) {
    std::vector<unsigned char> b(2048, ' ');
    auto slot = [&](size_t at, const std::string& label, const std::string& value) {
        std::string text = label + " : " + value;
        text.resize(32, '*');
        memcpy(&b[at], text.data(), 32);
    };
    const std::string name = "DVCR recording\r\nFilename : take1.dvcr\r\n";
    memcpy(b.data(), name.data(), name.size());
    slot(416, "Width", std::to_string(width));
    slot(448, "Height", std::to_string(height));
    slot(480, "Bits per sample", "8");
    slot(544, "Frames", std::to_string(frames));
    slot(640, "Height multiplier", "1");
    for (int k = 0; k < frames; ++k) {
        std::vector<unsigned char> f = testutil::Pattern(static_cast<size_t>(width) * height, static_cast<unsigned>(k));
        b.insert(b.end(), f.begin(), f.end());
    }
    testutil::WriteBytes(path, b);
}

}  // namespace recording

#endif

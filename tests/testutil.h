// Shared test helpers: a temporary folder per test, file bytes in and out.
#ifndef KADRIX_TESTUTIL_H
#define KADRIX_TESTUTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Kadrix.h"

namespace testutil {

// A fresh folder under $TMPDIR, removed with its contents afterwards.
class TempDir {
public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/kadrix-test-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) abort();
        path_ = buf.data();
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::vector<unsigned char> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline long long FileSize(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return -1;
    fseeko(f, 0, SEEK_END);
    long long n = ftello(f);
    fclose(f);
    return n;
}

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Runs a shell command; returns its exit status and fills `out` with stdout.
inline int Run(const std::string& cmd, std::string* out = nullptr) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool HaveTool(const std::string& tool) { return Run("command -v " + tool + " >/dev/null 2>&1") == 0; }

inline _GFILE_INFO MakeInfo(unsigned width, unsigned height, unsigned bitsPerPixel, unsigned colorFormat,
                            float frameRate = 0.0f, unsigned hasBorderData = 0) {
    _GFILE_INFO info{};
    info.size = sizeof info;
    info.width = width;
    info.height = height;
    info.bitsPerPixel = bitsPerPixel;
    info.colorFormat = colorFormat;
    info.frameRate = frameRate;
    info.hasBorderData = hasBorderData;
    return info;
}

// What the helpers below give when the handle cannot even be opened: no
// result code of the library, so a test never mistakes it for one.
constexpr int kNoHandle = -100;

// Writes page `page` of a recording of `pageCount` pages through a handle of
// its own; the result of WriteGFilePage.
inline int WritePage(const std::string& path, _GFILE_INFO info, const std::vector<unsigned char>& pixels,
                     tagRGBQUAD* palette = nullptr, unsigned char* extra = nullptr, int page = 0, int pageCount = 1) {
    CBaseFile* h = nullptr;
    if (OpenGFile(path.c_str(), &h) != 0) return kNoHandle;
    int rc = WriteGFilePage(h, page, pageCount, &info, palette, extra, const_cast<unsigned char*>(pixels.data()));
    CloseGFile(h);
    return rc;
}

// Writes pages first .. first + count - 1 of a recording of `pageCount` pages
// through one handle: page p is pixelsOf(p), with the record recordOf(p)
// (a vector of 1024 bytes, or empty for none). The first failing result.
template <class Pixels, class Record>
int WritePages(const std::string& path, _GFILE_INFO info, int first, int count, int pageCount, Pixels pixelsOf,
               Record recordOf) {
    CBaseFile* h = nullptr;
    if (OpenGFile(path.c_str(), &h) != 0) return kNoHandle;
    int rc = 0;
    for (int p = first; p < first + count && rc == 0; ++p) {
        std::vector<unsigned char> pixels = pixelsOf(p), record = recordOf(p);
        rc = WriteGFilePage(h, p, pageCount, &info, nullptr, record.empty() ? nullptr : record.data(), pixels.data());
    }
    CloseGFile(h);
    return rc;
}

// Reads one page through a stream handle of its own, as an application reads.
inline int ReadPage(const std::string& path, int page, int rowBytes, int rows, unsigned char* pixels,
                    unsigned char* extra = nullptr) {
    CBaseFile* h = nullptr;
    if (OpenGFileStream(path.c_str(), 0, &h) != 0) {
        CloseGFile(h);
        return kNoHandle;
    }
    int rc = ReadGFilePage(h, page, rowBytes, rows, pixels, extra);
    CloseGFile(h);
    return rc;
}

// The peak signal-to-noise ratio of two runs of `n` 8-bit samples in dB, 99
// when they are equal.
inline double Psnr(const unsigned char* a, const unsigned char* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}
// The same for two buffers; -1 when their sizes differ or they are empty.
inline double Psnr(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    return a.size() != b.size() || a.empty() ? -1 : Psnr(a.data(), b.data(), a.size());
}

// A deterministic test pattern of `bytes` bytes that differs per page.
inline std::vector<unsigned char> Pattern(size_t bytes, unsigned seed = 0) {
    std::vector<unsigned char> v(bytes);
    uint32_t x = 2463534242u + seed * 7919u;
    for (size_t i = 0; i < bytes; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = static_cast<unsigned char>(x);
    }
    return v;
}

// Calls visit(name, a.field, b.field) for every field of two descriptors, in
// their order.
template <class Visit>
void VisitInfoFields(const _GFILE_INFO& a, const _GFILE_INFO& b, Visit visit) {
    visit("size", a.size, b.size);
    visit("width", a.width, b.width);
    visit("height", a.height, b.height);
    visit("bitsPerPixel", a.bitsPerPixel, b.bitsPerPixel);
    visit("colorFormat", a.colorFormat, b.colorFormat);
    visit("compression", a.compression, b.compression);
    visit("frameRate", a.frameRate, b.frameRate);
    visit("cameraModel", a.cameraModel, b.cameraModel);
    visit("cameraSerial", a.cameraSerial, b.cameraSerial);
    visit("bayer", a.bayer, b.bayer);
    visit("bayerPattern", a.bayerPattern, b.bayerPattern);
    visit("hasBorderData", a.hasBorderData, b.hasBorderData);
}

}  // namespace testutil

// Descriptors compare and print field by field, so that EXPECT_EQ on two of
// them says which field differs.
inline bool operator==(const _GFILE_INFO& a, const _GFILE_INFO& b) {
    bool same = true;
    testutil::VisitInfoFields(a, b, [&same](const char*, auto x, auto y) { same = same && x == y; });
    return same;
}
inline bool operator!=(const _GFILE_INFO& a, const _GFILE_INFO& b) { return !(a == b); }

inline void PrintTo(const _GFILE_INFO& info, std::ostream* os) {
    const char* separator = "{";
    testutil::VisitInfoFields(info, info, [&](const char* name, auto value, auto) {
        *os << separator << name << " " << value;
        separator = ", ";
    });
    *os << "}";
}

namespace testutil {

// Checks every field of a descriptor against `want`; a failure, reported at
// the caller's line, names each field that differs and prints both.
inline void ExpectInfo(const _GFILE_INFO& got, const _GFILE_INFO& want, const char* file = __builtin_FILE(),
                       int line = __builtin_LINE()) {
    if (got == want) return;
    std::ostringstream differs;
    VisitInfoFields(got, want, [&differs](const char* name, auto a, auto b) {
        if (!(a == b)) differs << (differs.tellp() > 0 ? ", " : " ") << name << " " << a << " (want " << b << ")";
    });
    ADD_FAILURE_AT(file, line) << "the descriptor differs in" << differs.str() << "\n   got "
                               << ::testing::PrintToString(got) << "\n  want " << ::testing::PrintToString(want);
}

// A Python interpreter that has the imaging module (the system's one, when a
// different python3 comes first on PATH).
inline std::string PythonWithPil() {
    for (const char* p : {"/usr/bin/python3", "python3"})
        if (Run(std::string(p) + " -c 'import PIL' >/dev/null 2>&1") == 0) return p;
    return "";
}

// Runs a Python script (the system's python3, with PIL and numpy) with the
// temp dir as argv[1]; stdout and stderr go to `out`.
inline int RunPython(const TempDir& dir, const std::string& script, std::string* out = nullptr) {
    std::string file = dir / "script.py";
    WriteBytes(file, std::vector<unsigned char>(script.begin(), script.end()));
    return Run("/usr/bin/python3 '" + file + "' '" + dir.path() + "' 2>&1", out);
}

inline bool HavePil() { return Run("/usr/bin/python3 -c 'import PIL, numpy' 2>/dev/null") == 0; }

// Whether the bytes of `buffer` past `request` still hold `guard`: a reader
// wrote nothing beyond what it was asked for.
inline bool GuardIntact(const std::vector<unsigned char>& buffer, size_t request, unsigned char guard = 0xA5) {
    for (size_t i = request; i < buffer.size(); ++i)
        if (buffer[i] != guard) return false;
    return true;
}

#ifdef KADRIX_TOOL
// What `kadrix ARGS` printed and how it ended.
struct ToolResult {
    int status = -1;
    std::string out, err;
};

// Runs `kadrix ARGS` with standard input closed.
inline ToolResult Tool(const std::string& args) {
    TempDir t;
    ToolResult r;
    r.status = Run(std::string(KADRIX_TOOL) + " " + args + " 2>" + t / "err" + " </dev/null", &r.out);
    auto e = ReadBytes(t / "err");
    r.err.assign(e.begin(), e.end());
    return r;
}
#endif

}  // namespace testutil

#endif

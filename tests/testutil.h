// Shared test helpers: a temporary folder per test, file bytes in and out.
#ifndef KADRIX_TESTUTIL_H
#define KADRIX_TESTUTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

}  // namespace testutil


namespace testutil {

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

}  // namespace testutil

#endif

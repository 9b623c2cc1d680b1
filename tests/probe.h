// Runs every reader of the public interface on one file, as an application
// that trusts nothing would: buffers are sized from the header exactly, so
// that AddressSanitizer sees any write past them. Used by the hostile-file
// tables and the regression corpus.
#ifndef KADRIX_TESTS_PROBE_H
#define KADRIX_TESTS_PROBE_H

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Kadrix.h"

namespace probe {

// Non-zero while the probe allocates its own page buffers, so that an
// allocation tracker counts only what the library asks for.
inline std::atomic<int> g_ownAllocations{0};

// Largest page buffer a probe allocates; a header claiming more is read
// with a small buffer, which a reader must then refuse or respect.
constexpr uint64_t kMaxProbeBytes = 64ull << 20;

inline bool IsResultCode(int rc) { return rc == 0 || (rc >= -5 && rc <= -1) || rc == -10; }

// Bytes of one page as the caller must size it for this descriptor: the
// stored pixel size, except for MPEG, which delivers one byte per pixel for
// 8-bit recordings and three otherwise.
inline uint64_t PageBytes(const std::string& ext, const _GFILE_INFO& info) {
    unsigned bpp = info.bitsPerPixel;
    uint64_t perPixel = bpp == 32 ? 4 : bpp > 24 ? 6 : bpp > 16 ? 3 : bpp > 8 ? 2 : 1;
    // MPG pages: 8-bit grey, 16-bit grey (9..16), 16-bit blue-green-red
    // samples (above 24), 24-bit colour, and one byte for any other depth.
    if (ext == ".mpg") perPixel = bpp == 24 ? 3 : bpp > 24 ? 6 : bpp > 8 && bpp <= 16 ? 2 : 1;
    if (ext == ".png" && (info.colorFormat == 3 || info.colorFormat == 4)) perPixel = bpp > 32 ? 8 : 4;
    return static_cast<uint64_t>(info.width) * info.height * perPixel;
}

// What one probe saw, for messages.
struct Outcome {
    std::vector<std::pair<std::string, int>> calls;
    int header = 1;
    bool bad = false;  // some call returned a value that is no result code
    std::string Describe() const {
        std::string s;
        for (auto& c : calls) s += c.first + "=" + std::to_string(c.second) + " ";
        return s;
    }
};

// Standard error silenced while the dependencies complain about broken
// files; left alone in the sanitizer builds, whose reports go there, and
// when KADRIX_TEST_STDERR is set.
class QuietStderr {
public:
    QuietStderr() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        saved_ = -1;
        return;
#endif
        saved_ = -1;
        if (getenv("KADRIX_TEST_STDERR")) return;
        fflush(stderr);
        saved_ = dup(2);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 2);
            close(null);
        }
    }
    ~QuietStderr() {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
        }
    }

private:
    int saved_;
};

namespace detail {

inline void Record(Outcome& out, const std::string& name, int rc) {
    out.calls.emplace_back(name, rc);
    if (!IsResultCode(rc)) out.bad = true;
}

inline void ReadPages(const std::string& path, const std::string& ext, const _GFILE_INFO& info, int pages,
                      Outcome& out) {
    uint64_t bytes = PageBytes(ext, info);
    int rowBytes, rows;
    if (bytes == 0 || bytes > kMaxProbeBytes) {
        // A claim no caller can serve: a small request must be refused or
        // respected, never overrun.
        bytes = 16;
        rowBytes = 16;
        rows = 1;
    } else {
        rows = static_cast<int>(info.height);
        rowBytes = static_cast<int>(bytes / info.height);
        bytes = static_cast<uint64_t>(rowBytes) * rows;
    }
    ++g_ownAllocations;
    std::unique_ptr<unsigned char[]> pixels(new unsigned char[bytes]);
    std::unique_ptr<unsigned char[]> extra(new unsigned char[1024]);
    --g_ownAllocations;
    std::vector<int> wanted = {0, 1, pages - 1, pages, -1, INT_MAX};
    CBaseFile* handle = nullptr;
    int rc = OpenGFileStream(path.c_str(), 0, &handle);
    Record(out, "OpenGFileStream", rc);
    if (rc == 0) {
        for (int page : wanted) {
            // Each page read is its own request; a failed one must leave the
            // handle usable for the next.
            Record(out, "ReadGFilePage(" + std::to_string(page) + ")",
                   ReadGFilePage(handle, page, rowBytes, rows, pixels.get(), extra.get()));
            _GFILE_INFO pageInfo{};
            tagRGBQUAD pagePalette[256];
            Record(out, "ReadGFilePageHeader(" + std::to_string(page) + ")",
                   ReadGFilePageHeader(handle, page, &pageInfo, pagePalette));
        }
    }
    CloseGFile(handle);
    Record(out, "ReadGFile", ReadGFile(path.c_str(), 0, rowBytes, rows, pixels.get(), nullptr));
}

}  // namespace detail

// Every read of the public interface on `path`; `ext` is its extension with
// the dot (".bmp").
inline Outcome Run(const std::string& path, const std::string& ext) {
    Outcome out;
    std::unique_ptr<_GFILE_INFO> info(new _GFILE_INFO);
    std::unique_ptr<tagRGBQUAD[]> palette(new tagRGBQUAD[256]);
    std::unique_ptr<unsigned char[]> extra(new unsigned char[1024]);
    memset(info.get(), 0, sizeof *info);
    detail::Record(out, "ReadGFileHeaderAndPalette", ReadGFileHeaderAndPalette(path.c_str(), info.get(), palette.get()));
    memset(info.get(), 0, sizeof *info);
    info->size = sizeof *info;
    out.header = ReadGFileHeader(path.c_str(), info.get());
    detail::Record(out, "ReadGFileHeader", out.header);
    int pages = 0;
    int counted = ReadGFilePagesNumber(path.c_str(), &pages);
    detail::Record(out, "ReadGFilePagesNumber", counted);
    if (counted != 0 || pages < 1) pages = 1;
    int value = 0;
    detail::Record(out, "ReadGFileTag(0)", ReadGFileTag(path.c_str(), 0, &value));
    detail::Record(out, "ReadGFileTag(63)", ReadGFileTag(path.c_str(), 63, &value));
    detail::Record(out, "ReadGFileExtraData(0)", ReadGFileExtraData(path.c_str(), 0, extra.get()));
    detail::Record(out, "ReadGFileExtraData(last)", ReadGFileExtraData(path.c_str(), pages - 1, extra.get()));
    if (out.header == 0) detail::ReadPages(path, ext, *info, pages, out);
    return out;
}

// Header, count and pages of a stream, through the decoder functions, with
// buffers of exactly the delivered size.
inline std::string RunMpeg(const std::string& path) {
    int w = 0, h = 0, depth = 0, zero = 0, one = 0;
    float rate = 0;
    std::string seen = "header " + std::to_string(mpeg_decode_header(path.c_str(), &w, &h, &depth, &zero, &one, &rate));
    int pages = mpeg_decode_npages(path.c_str());
    seen += " pages " + std::to_string(pages);
    _GFILE_INFO info{};
    info.width = static_cast<uint32_t>(w > 0 ? w : 0);
    info.height = static_cast<uint32_t>(h > 0 ? h : 0);
    info.bitsPerPixel = static_cast<uint32_t>(depth);
    uint64_t bytes = PageBytes(".mpg", info);  // the delivered layout of the reported depth
    if (bytes == 0 || bytes > kMaxProbeBytes) return seen;
    ++g_ownAllocations;
    std::unique_ptr<unsigned char[]> pixels(new unsigned char[bytes]);
    --g_ownAllocations;
    for (int page : {0, pages - 1, pages, -1, INT_MAX})
        seen += " page " + std::to_string(page) + "=" + std::to_string(mpeg_decode_readpage(path.c_str(), pixels.get(), page, h));
    return seen;
}

}  // namespace probe

#endif

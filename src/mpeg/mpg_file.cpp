// MPG recordings: the file class maps the page operations onto the MPEG
// coder. It keeps no stream open: every call opens, codes and closes the
// file, and reading a page scans the stream from its start.
#include "core/durable.h"
#include "core/internal.h"

CMpgFile::CMpgFile(const char* path) : CBaseFile(path) {}

int CMpgFile::ReadHeader(_GFILE_INFO* info) {
    if (!info) return GFILE_ERR_FORMAT;
    int width = 0, height = 0, depth = 0, zero = 0, one = 0;
    float rate = 0.0f;
    if (mpeg_decode_header(path, &width, &height, &depth, &zero, &one, &rate) != 0) return GFILE_ERR_FORMAT;
    *info = _GFILE_INFO{};
    info->size = sizeof(_GFILE_INFO);
    info->width = static_cast<uint32_t>(width);
    info->height = static_cast<uint32_t>(height);
    info->bitsPerPixel = static_cast<uint32_t>(depth);
    info->colorFormat = info->bitsPerPixel < 17 ? 1 : 2;
    info->compression = 1;
    info->frameRate = rate;
    return 0;
}

int CMpgFile::ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) {
    int rc = ReadHeader(info);
    if (rc != 0) return rc;
    if (palette) ResetRGBPalette(palette, 256);
    return 0;
}

int CMpgFile::ReadPage(int page, int, int rows, unsigned char* pixels, unsigned char* extra) {
    if (!pixels) return GFILE_ERR_READ;
    // The decoder delivers nothing for a page it does not reach and still
    // returns 0; counting first keeps that from reading as a delivered page.
    const int pages = mpeg_decode_npages(path);
    if (pages < 1) return GFILE_ERR_READ;
    if (page < 0 || page >= pages) return GFILE_ERR_HANDLE;
    if (mpeg_decode_readpage(path, pixels, page, rows) != 0) return GFILE_ERR_READ;
    if (extra) ReadExtraDataMulti(page, extra, 1024);
    return 0;
}

int CMpgFile::ReadPagesNumber(int* pages) {
    if (!pages) return GFILE_ERR_READ;
    const int n = mpeg_decode_npages(path);
    if (n < 1) return GFILE_ERR_READ;
    *pages = n;
    return 0;
}

int CMpgFile::WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD*, unsigned char* extra,
                        unsigned char* pixels) {
    if (!info) return GFILE_ERR_WRITE;
    if (mpeg_encode(path, pixels, page, static_cast<int>(info->width), static_cast<int>(info->height),
                    static_cast<int>(info->bitsPerPixel), info->frameRate) != 0)
        return GFILE_ERR_WRITE;
    // Each page is closed by the coder, so it is in the kernel's hands already.
    if (!kadrix::CommitPath(path, static_cast<long long>(page) + 1, page >= pageCount - 1)) return GFILE_ERR_WRITE;
    if (extra && info->hasBorderData) return WriteExtraDataMulti(page, pageCount, extra, 1024);
    return 0;
}

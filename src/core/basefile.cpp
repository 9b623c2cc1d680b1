// CBaseFile: construction, the default operations and the size helpers.
#include <cstring>

#include "internal.h"

CBaseFile::CBaseFile(const char* p) : type(0), path{}, extraStream(nullptr) {
    if (p) {
        // OpenGFile refuses longer paths before construction; cut defensively.
        size_t n = strnlen(p, sizeof path - 1);
        memcpy(path, p, n);
        path[n] = '\0';
    }
    type = GetGFileType(path);
}

CBaseFile::~CBaseFile() {
    if (extraStream) {
        fclose(extraStream);
        extraStream = nullptr;
    }
    type = 0;
    path[0] = '\0';
}

int CBaseFile::Open() { return 0; }
int CBaseFile::Close() { return 0; }
int CBaseFile::OpenStream(int) { return 0; }
int CBaseFile::CloseStream() { return 0; }
int CBaseFile::ReadHeader(_GFILE_INFO*) { return 0; }
int CBaseFile::ReadHeaderAndPalette(_GFILE_INFO*, tagRGBQUAD*) { return 0; }
int CBaseFile::ReadPage(int, int, int, unsigned char*, unsigned char*) { return 0; }

int CBaseFile::ReadPagesNumber(int* pages) {
    if (pages) *pages = 1;
    return 0;
}

int CBaseFile::WritePage(int, int, _GFILE_INFO*, tagRGBQUAD*, unsigned char*, unsigned char*) { return 0; }

int CBaseFile::ReadPageHeader(int page, _GFILE_INFO* info, tagRGBQUAD* palette) {
    int pages = 0;
    if (!info || page < 0) return GFILE_ERR_HANDLE;
    int rc = ReadPagesNumber(&pages);
    if (rc != 0) return rc;
    if (page >= pages) return GFILE_ERR_HANDLE;
    return palette ? ReadHeaderAndPalette(info, palette) : ReadHeader(info);
}

void CBaseFile::ResetRGBPalette(tagRGBQUAD* palette, int count) {
    if (!palette) return;
    for (int i = 0; i < count; ++i) {
        uint8_t v = static_cast<uint8_t>(i);
        palette[i] = tagRGBQUAD{v, v, v, 1};
    }
}

int kadrix::ReadHeaderThenGreyRamp(CBaseFile& file, _GFILE_INFO* info, tagRGBQUAD* palette, bool colourKeepsPalette) {
    int rc = file.ReadHeader(info);
    if (rc != 0 || !palette) return rc;
    if (!(colourKeepsPalette && info->colorFormat == 2)) file.ResetRGBPalette(palette, 256);
    return 0;
}

unsigned CBaseFile::FrameSize(unsigned width, unsigned height, unsigned bitsPerPixel) {
    return width * kadrix::BytesPerPixel(bitsPerPixel) * height;
}

bool CBaseFile::CheckSize(unsigned width, unsigned height, unsigned bitsPerPixel, unsigned count,
                          long long limit) {
    long long frame = static_cast<int>(FrameSize(width, height, bitsPerPixel));
    long long frames = static_cast<long long>(count) + 1;
    return frames * frame < limit;
}

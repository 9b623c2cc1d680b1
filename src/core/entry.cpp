// Plain-named entry points: handles, one-shot functions, codec stubs.
#include <cstring>

#include "internal.h"
#include "ownership.h"
#include "registry.h"
#include "watch.h"

namespace {

// A file object holds at most 511 characters of path.
constexpr size_t kMaxObjectPath = 511;

// Opens a handle (with OpenGFile, or OpenGFileStream in mode 0), calls `op`
// on it and releases it. Every failure of the open step gives -5.
template <class Op>
int OneShot(const char* path, bool withStream, Op op) {
    kadrix::ClearRefusal();  // the words of a refusal belong to this call only
    CBaseFile* handle = nullptr;
    int rc = withStream ? OpenGFileStream(path, 0, &handle) : OpenGFile(path, &handle);
    if (rc != 0) {
        CloseGFile(handle);
        return GFILE_ERR_HANDLE;
    }
    if (!handle) return GFILE_ERR_HANDLE;
    rc = op(handle);
    CloseGFile(handle);
    return rc;
}

}  // namespace

extern "C" {

KADRIX_API int OpenGFileAs(const char* path, int type, CBaseFile** handle) {
    kadrix::ClearRefusal();
    if (!handle) return GFILE_ERR_HANDLE;
    *handle = nullptr;
    if (!path) return GFILE_ERR_HANDLE;
    if (strnlen(path, kMaxObjectPath + 1) > kMaxObjectPath) return GFILE_ERR_HANDLE;
    if (type == 0) return GFILE_ERR_FORMAT;
    CBaseFile* object = kadrix::CreateFormatObject(type, path);
    if (!object) return GFILE_ERR_HANDLE;
    *handle = object;
    return 0;
}

KADRIX_API int OpenGFile(const char* path, CBaseFile** handle) {
    return OpenGFileAs(path, path ? GetGFileType(path) : 0, handle);
}

KADRIX_API int OpenGFileStream(const char* path, int mode, CBaseFile** handle) {
    if (!handle) return GFILE_ERR_READ;
    *handle = nullptr;
    if (path && strnlen(path, kMaxObjectPath + 1) > kMaxObjectPath) return GFILE_ERR_HANDLE;
    if (OpenGFile(path, handle) != 0 || !*handle) return GFILE_ERR_READ;
    // On failure the object stays in *handle; the caller releases it.
    kadrix::WatchFile(*handle);
    return (*handle)->OpenStream(mode);
}

KADRIX_API int CloseGFile(CBaseFile* handle) {
    if (!handle) return 0;
    // A close that could not store what the writer still held is a failure:
    // the last pages of a recording are not on disk.
    int rc = handle->CloseStream();
    kadrix::ReleaseRecording(handle);
    kadrix::ForgetWatchedFile(handle);
    delete handle;
    return rc < 0 ? rc : 0;
}

namespace {

// A replaced or shortened file is refused in words before a page of it is
// described or read; formats whose handles check the file they keep do so
// themselves.
int CheckBeforeReading(const CBaseFile* handle) {
    const kadrix::FormatDescriptor* format = kadrix::FindFormat(handle->type);
    return format && format->checksKeptFile ? 0 : kadrix::CheckWatchedFile(handle);
}

}  // namespace

KADRIX_API int ReadGFilePage(CBaseFile* handle, int page, int rowBytes, int rows, unsigned char* pixels,
                             unsigned char* extra) {
    kadrix::ClearRefusal();
    if (!handle) return GFILE_ERR_HANDLE;
    if (int changed = CheckBeforeReading(handle)) return changed;
    return handle->ReadPage(page, rowBytes, rows, pixels, extra);
}

KADRIX_API int ReadGFilePageHeader(CBaseFile* handle, int page, _GFILE_INFO* info, tagRGBQUAD* palette) {
    kadrix::ClearRefusal();
    if (!handle) return GFILE_ERR_HANDLE;
    if (int changed = CheckBeforeReading(handle)) return changed;
    return handle->ReadPageHeader(page, info, palette);
}

KADRIX_API int WriteGFilePage(CBaseFile* handle, int page, int pageCount, _GFILE_INFO* info,
                              tagRGBQUAD* palette, unsigned char* extra, unsigned char* pixels) {
    kadrix::ClearRefusal();
    if (!handle) return GFILE_ERR_HANDLE;
    return kadrix::WriteOwnedPage(handle, page, pageCount, info, palette, extra, pixels);
}

KADRIX_API int ReadGFileHeader(const char* path, _GFILE_INFO* info) {
    return OneShot(path, false, [&](CBaseFile* h) { return h->ReadHeader(info); });
}

KADRIX_API int ReadGFileHeaderAndPalette(const char* path, _GFILE_INFO* info, tagRGBQUAD* palette) {
    return OneShot(path, false, [&](CBaseFile* h) { return h->ReadHeaderAndPalette(info, palette); });
}

KADRIX_API int ReadGFile(const char* path, int page, int rowBytes, int rows, unsigned char* pixels,
                         unsigned char* extra) {
    return OneShot(path, true,
                   [&](CBaseFile* h) { return h->ReadPage(page, rowBytes, rows, pixels, extra); });
}

KADRIX_API int ReadGFileTag(const char* path, int tag, int* value) {
    return OneShot(path, false, [&](CBaseFile* h) { return h->ReadTag(tag, value); });
}

KADRIX_API int ReadGFileExtraData(const char* path, int page, unsigned char* extra) {
    return OneShot(path, false, [&](CBaseFile* h) { return h->ReadExtraBorderData(page, extra); });
}

KADRIX_API int ReadGFilePagesNumber(const char* path, int* pages) {
    return OneShot(path, false, [&](CBaseFile* h) { return h->ReadPagesNumber(pages); });
}

KADRIX_API int WriteGFileTag(const char* path, int tag, int value) {
    return OneShot(path, false, [&](CBaseFile* h) { return h->WriteTag(tag, value); });
}

KADRIX_API int IsCodecInstalled() { return GFILE_ERR_UNSUPPORTED; }
KADRIX_API int ShowCodecCfgDialog() { return GFILE_ERR_UNSUPPORTED; }

}  // extern "C"

KADRIX_API int DllMain(void*, unsigned int, void*) { return 1; }

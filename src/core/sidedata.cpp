// Side data beside the pixels: the tag trailer, the appended BORDER_DATA
// record and the "extra.bin" sidecar of one record per page.
//
// Tag trailer, the last 264 bytes of a file:
//   0   8   "QIB-TAG\0"
//   8   4k  tag k (k = 0..63), signed 32-bit little-endian
// A single-image file with all side data: image data, record, trailer.
#include <cerrno>
#include <cstring>

#include "core/durable.h"
#include "internal.h"
#include "core/registry.h"

namespace {

constexpr int kTagCount = 64;
constexpr long kTrailerSize = 8 + 4 * kTagCount;  // 264
const char kTrailerSignature[8] = {'Q', 'I', 'B', '-', 'T', 'A', 'G', '\0'};
const char kRecordSignature[8] = {'Q', 'I', 'B', '_', 'B', 'D', '1', '\0'};

bool ValidTag(int tag) { return tag >= 0 && tag < kTagCount; }

// Reads the trailer of an open stream into `trailer`; true when present.
bool ReadTrailer(FILE* f, long long length, uint8_t* trailer) {
    if (length < kTrailerSize) return false;
    if (kadrix::Seek64(f, length - kTrailerSize, SEEK_SET) != 0) return false;
    if (fread(trailer, 1, kTrailerSize, f) != static_cast<size_t>(kTrailerSize)) return false;
    return memcmp(trailer, kTrailerSignature, 8) == 0;
}

bool IsRecord(const uint8_t* data) { return memcmp(data, kRecordSignature, 8) == 0; }

}  // namespace

namespace kadrix {

long long LengthBeforeTrailer(FILE* stream) {
    long long here = ftello(stream);
    long long length = StreamLength(stream);
    if (here < 0 || length < 0) return -1;
    uint8_t trailer[kTrailerSize];
    if (ReadTrailer(stream, length, trailer)) length -= kTrailerSize;
    if (Seek64(stream, here, SEEK_SET) != 0) return -1;
    return length;
}

}  // namespace kadrix

int CBaseFile::ReadTag(int tag, int* value) {
    if (!ValidTag(tag) || !value) return GFILE_ERR_HANDLE;
    *value = 0;
    kadrix::File f(path, "rb");
    if (!f) return GFILE_ERR_FORMAT;
    uint8_t trailer[kTrailerSize];
    if (!ReadTrailer(f.get(), kadrix::StreamLength(f.get()), trailer)) return GFILE_ERR_FORMAT;
    *value = static_cast<int32_t>(kadrix::GetLE32(trailer + 8 + 4 * tag));
    return 0;
}

int CBaseFile::WriteTag(int tag, int value) {
    if (!ValidTag(tag)) return GFILE_ERR_HANDLE;
    kadrix::File f(path, "r+b");
    if (!f) return GFILE_ERR_WRITE;
    long long length = kadrix::StreamLength(f.get());
    if (length < 0) return GFILE_ERR_WRITE;
    uint8_t trailer[kTrailerSize] = {};
    long long at = length - kTrailerSize;  // update the trailer in place
    if (!ReadTrailer(f.get(), length, trailer)) {
        memset(trailer, 0, sizeof trailer);
        memcpy(trailer, kTrailerSignature, 8);
        at = length;  // append a new one; its other tags are 0
    }
    kadrix::PutLE32(trailer + 8 + 4 * tag, static_cast<uint32_t>(value));
    if (kadrix::Seek64(f.get(), at, SEEK_SET) != 0) return GFILE_ERR_WRITE;
    if (fwrite(trailer, 1, kTrailerSize, f.get()) != static_cast<size_t>(kTrailerSize)) return GFILE_ERR_WRITE;
    return f.close() == 0 ? 0 : GFILE_ERR_WRITE;
}

int CBaseFile::ReadExtraBorderData(int page, unsigned char* extra) {
    if (kadrix::IsMultiPageType(type)) return ReadExtraDataMulti(page, extra, kadrix::kRecordBytes);
    return ReadExtraDataSingle(extra, kadrix::kRecordBytes);
}

int CBaseFile::ReadExtraDataSingle(unsigned char* extra, int size) {
    if (!extra || size <= 0) return GFILE_ERR_FORMAT;
    memset(extra, 0, static_cast<size_t>(size));
    kadrix::File f(path, "rb");
    if (!f) return GFILE_ERR_FORMAT;
    long long length = kadrix::StreamLength(f.get());
    uint8_t trailer[kTrailerSize];
    long long end = ReadTrailer(f.get(), length, trailer) ? length - kTrailerSize : length;
    if (end < size || kadrix::Seek64(f.get(), end - size, SEEK_SET) != 0) return GFILE_ERR_FORMAT;
    if (fread(extra, 1, static_cast<size_t>(size), f.get()) != static_cast<size_t>(size) ||
        size < 8 || !IsRecord(extra)) {
        memset(extra, 0, static_cast<size_t>(size));
        return GFILE_ERR_FORMAT;
    }
    return 0;
}

int CBaseFile::WriteExtraDataSingle(unsigned char* data, int size) {
    if (!data || size <= 0) return GFILE_ERR_HANDLE;
    kadrix::File f(path, "r+b");
    if (!f) return GFILE_ERR_WRITE;
    long long length = kadrix::StreamLength(f.get());
    if (length < 0) return GFILE_ERR_WRITE;

    // A trailer stays at the end: the record goes before it.
    uint8_t trailer[kTrailerSize];
    bool hasTrailer = ReadTrailer(f.get(), length, trailer);
    long long end = hasTrailer ? length - kTrailerSize : length;

    long long at = end;  // append, unless the last record is replaced
    if (end >= size) {
        uint8_t head[8];
        if (kadrix::Seek64(f.get(), end - size, SEEK_SET) == 0 && fread(head, 1, 8, f.get()) == 8 &&
            IsRecord(head))
            at = end - size;
    }
    if (kadrix::Seek64(f.get(), at, SEEK_SET) != 0) return GFILE_ERR_WRITE;
    if (fwrite(data, 1, static_cast<size_t>(size), f.get()) != static_cast<size_t>(size)) return GFILE_ERR_WRITE;
    if (hasTrailer && fwrite(trailer, 1, kTrailerSize, f.get()) != static_cast<size_t>(kTrailerSize))
        return GFILE_ERR_WRITE;
    return f.close() == 0 ? 0 : GFILE_ERR_WRITE;
}

int CBaseFile::ReadExtraDataMulti(int page, unsigned char* extra, int size) {
    if (!extra || size <= 0) return GFILE_ERR_FORMAT;
    memset(extra, 0, static_cast<size_t>(size));
    kadrix::File f(kadrix::SidecarPath(path).c_str(), "rb");
    if (!f) return GFILE_ERR_FORMAT;
    if (page < 0) return 0;
    // 64-bit offset: records of pages beyond 2^21 lie past 2 GiB.
    long long at = static_cast<long long>(page) * size;
    if (kadrix::Seek64(f.get(), at, SEEK_SET) != 0) return 0;
    size_t got = fread(extra, 1, static_cast<size_t>(size), f.get());
    (void)got;  // a page beyond the end of the sidecar leaves the record zero
    return 0;
}

int CBaseFile::WriteExtraDataMulti(int page, int pageCount, unsigned char* data, int size) {
    if (!data || size <= 0) return 0;
    const bool last = page >= pageCount - 1;
    if (page == 0) {
        if (extraStream) fclose(extraStream);
        extraStream = fopen(kadrix::SidecarPath(path).c_str(), "wb");
    }
    // A sidecar that cannot be made costs the records, not the pages; a record
    // that cannot be written to an open sidecar fails the page, and a record
    // written goes to the kernel with its page, not at the end.
    bool written = true;
    if (extraStream) {
        written = fwrite(data, 1, static_cast<size_t>(size), extraStream) == static_cast<size_t>(size) &&
                  kadrix::CommitPage(extraStream, static_cast<long long>(page) + 1, last);
    } else if (page > 0) {
        // No stream open (a writer that resumes, or numbered single files):
        // update the record in place so that none is lost.
        std::string sidecar = kadrix::SidecarPath(path);
        FILE* raw = fopen(sidecar.c_str(), "r+b");
        if (!raw) raw = fopen(sidecar.c_str(), "w+b");
        kadrix::File f(raw);
        if (f && kadrix::Seek64(f.get(), static_cast<long long>(page) * size, SEEK_SET) == 0)
            written = fwrite(data, 1, static_cast<size_t>(size), f.get()) == static_cast<size_t>(size) &&
                      kadrix::CommitPage(f.get(), static_cast<long long>(page) + 1, last) && f.close() == 0;
    }
    if ((last || !written) && extraStream) {
        int error = errno;
        fclose(extraStream);
        extraStream = nullptr;
        errno = error;
    }
    return written ? 0 : GFILE_ERR_WRITE;
}

// Pages encoded apart from their file: workers encode, one writer stores the
// bytes in page order through the writer's usual path (lock, count, record,
// durability), so a file written so is the file WriteGFilePage makes.
#include "core/encoded.h"

#include <libdeflate.h>

#include <cstring>
#include <new>
#include <string>

#include "core/internal.h"
#include "core/ownership.h"
#include "core/registry.h"

struct GFILE_ENCODED_PAGE {
    int type = 0;
    // What the page was encoded for; the writer takes it for no other page.
    unsigned width = 0, height = 0, bitsPerPixel = 0, bayer = 0;
    std::vector<uint8_t> bytes;
};

namespace {

thread_local const std::vector<uint8_t>* t_inHand = nullptr;

// Sets the page in hand for one call and takes it back, also on failure.
class InHand {
public:
    explicit InHand(const std::vector<uint8_t>* bytes) { t_inHand = bytes; }
    ~InHand() { t_inHand = nullptr; }
    InHand(const InHand&) = delete;
    InHand& operator=(const InHand&) = delete;
};

// The encoder of `type`, or null with the refusal said.
int EncoderOf(int type, const kadrix::FormatDescriptor** format) {
    *format = kadrix::FindFormat(type);
    if (!*format) return GFILE_ERR_FORMAT;
    if (!(*format)->encodePage)
        return kadrix::Refuse(GFILE_ERR_UNSUPPORTED,
                              std::string("pages of ") + ((*format)->ext[0] ? (*format)->ext + 1 : "these") +
                                  " files are encoded by their writer only");  // a row may have no extension
    return 0;
}

// A saved page: "KXEP", the version, then as 32-bit little-endian words the
// type, width, height, bits per pixel and mosaic flag it was made for, the
// CRC-32 of its bytes and their number (64 bits, low word first); then the
// bytes.
constexpr char kSavedMagic[4] = {'K', 'X', 'E', 'P'};
constexpr uint32_t kSavedVersion = 1;
constexpr size_t kSavedHead = 40;

uint32_t Checksum(const uint8_t* bytes, size_t n) { return libdeflate_crc32(0, bytes, n); }

}  // namespace

namespace kadrix {

const std::vector<uint8_t>* EncodedPageInHand() { return t_inHand; }

}  // namespace kadrix

extern "C" {

KADRIX_API int IsGFilePageEncodingSupported(int type) {
    kadrix::ClearRefusal();
    const kadrix::FormatDescriptor* format;
    return EncoderOf(type, &format);
}

KADRIX_API int EncodeGFilePage(int type, const _GFILE_INFO* info, const unsigned char* pixels,
                               GFILE_ENCODED_PAGE** encoded) {
    kadrix::ClearRefusal();
    const kadrix::FormatDescriptor* format;
    int rc = EncoderOf(type, &format);
    if (rc != 0) return rc;
    if (!info || !encoded) return GFILE_ERR_HANDLE;
    GFILE_ENCODED_PAGE* page = *encoded ? *encoded : new (std::nothrow) GFILE_ENCODED_PAGE;
    if (!page) return GFILE_ERR_WRITE;
    *encoded = page;
    // A page that fails to encode is no page: it cannot be written by mistake.
    page->type = 0;
    try {
        rc = format->encodePage(*info, pixels, &page->bytes);
    } catch (const std::bad_alloc&) {
        rc = GFILE_ERR_WRITE;
    }
    if (rc != 0) return rc;
    page->type = type;
    page->width = info->width;
    page->height = info->height;
    page->bitsPerPixel = info->bitsPerPixel;
    page->bayer = info->bayer != 0;
    return 0;
}

KADRIX_API void FreeGFileEncodedPage(GFILE_ENCODED_PAGE* encoded) { delete encoded; }

KADRIX_API long long SaveGFileEncodedPage(const GFILE_ENCODED_PAGE* encoded, unsigned char* out, long long size) {
    kadrix::ClearRefusal();
    if (!encoded || encoded->type == 0) return GFILE_ERR_HANDLE;
    const size_t n = encoded->bytes.size();
    const long long total = static_cast<long long>(kSavedHead + n);
    if (!out || size < total) return total;
    memcpy(out, kSavedMagic, 4);
    kadrix::PutLE32(out + 4, kSavedVersion);
    kadrix::PutLE32(out + 8, static_cast<uint32_t>(encoded->type));
    kadrix::PutLE32(out + 12, encoded->width);
    kadrix::PutLE32(out + 16, encoded->height);
    kadrix::PutLE32(out + 20, encoded->bitsPerPixel);
    kadrix::PutLE32(out + 24, encoded->bayer);
    kadrix::PutLE32(out + 28, Checksum(encoded->bytes.data(), n));
    kadrix::PutLE32(out + 32, static_cast<uint32_t>(n));
    kadrix::PutLE32(out + 36, static_cast<uint32_t>(static_cast<uint64_t>(n) >> 32));
    if (n) memcpy(out + kSavedHead, encoded->bytes.data(), n);
    return total;
}

KADRIX_API int LoadGFileEncodedPage(const unsigned char* bytes, long long size, GFILE_ENCODED_PAGE** encoded) {
    kadrix::ClearRefusal();
    if (!encoded) return GFILE_ERR_HANDLE;
    // Bytes that fail to load leave no page: the one given cannot be written by mistake.
    if (*encoded) (*encoded)->type = 0;
    if (!bytes || size < 0) return GFILE_ERR_HANDLE;
    if (static_cast<uint64_t>(size) < kSavedHead) return kadrix::Refuse(GFILE_ERR_FORMAT, "these bytes are no saved encoded page");
    const uint64_t n = kadrix::GetLE32(bytes + 32) | static_cast<uint64_t>(kadrix::GetLE32(bytes + 36)) << 32;
    if (memcmp(bytes, kSavedMagic, 4) != 0 ||
        kadrix::GetLE32(bytes + 4) != kSavedVersion || n != static_cast<uint64_t>(size) - kSavedHead ||
        kadrix::GetLE32(bytes + 24) > 1)
        return kadrix::Refuse(GFILE_ERR_FORMAT, "these bytes are no saved encoded page");
    const unsigned char* payload = bytes + kSavedHead;
    if (Checksum(payload, static_cast<size_t>(n)) != kadrix::GetLE32(bytes + 28))
        return kadrix::Refuse(GFILE_ERR_FORMAT, "the saved encoded page was changed on the way (its checksum differs)");
    const int type = static_cast<int>(kadrix::GetLE32(bytes + 8));
    const kadrix::FormatDescriptor* format;
    int rc = EncoderOf(type, &format);
    if (rc != 0) return rc;
    GFILE_ENCODED_PAGE* page = *encoded ? *encoded : new (std::nothrow) GFILE_ENCODED_PAGE;
    if (!page) return GFILE_ERR_WRITE;
    *encoded = page;
    try {
        page->bytes.assign(payload, payload + n);
    } catch (const std::bad_alloc&) {
        return GFILE_ERR_WRITE;
    }
    page->type = type;
    page->width = kadrix::GetLE32(bytes + 12);
    page->height = kadrix::GetLE32(bytes + 16);
    page->bitsPerPixel = kadrix::GetLE32(bytes + 20);
    page->bayer = kadrix::GetLE32(bytes + 24);
    return 0;
}

KADRIX_API int WriteGFileEncodedPage(CBaseFile* handle, int page, int pageCount, _GFILE_INFO* info,
                                     tagRGBQUAD* palette, unsigned char* extra, const GFILE_ENCODED_PAGE* encoded) {
    kadrix::ClearRefusal();
    if (!handle || !info || !encoded) return GFILE_ERR_HANDLE;
    if (encoded->type == 0 || encoded->type != handle->type)
        return kadrix::Refuse(GFILE_ERR_HANDLE, "the encoded page was made for another type of file");
    if (encoded->width != info->width || encoded->height != info->height ||
        encoded->bitsPerPixel != info->bitsPerPixel || encoded->bayer != (info->bayer != 0))
        return kadrix::Refuse(GFILE_ERR_HANDLE, "the encoded page was made for another size, depth or mosaic");
    InHand hold(&encoded->bytes);
    return kadrix::WriteOwnedPage(handle, page, pageCount, info, palette, extra, nullptr);
}

}  // extern "C"

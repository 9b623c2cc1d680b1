// Pages encoded apart from their file: workers encode, one writer stores the
// bytes in page order through the writer's usual path (lock, count, record,
// durability), so a file written so is the file WriteGFilePage makes.
#include "core/encoded.h"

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

// MPG recordings: the file class maps the page operations onto the MPEG
// coder. It keeps no stream open: every call opens, codes and closes the
// file. The handle keeps the file's picture index, so a page read seeks to
// what it needs instead of scanning the stream; the decoder keeps the
// reference pictures of the file's last page (shared with path calls as the
// index is), so pages read in order decode each picture once.
#include <string>

#include "core/durable.h"
#include "core/encoded.h"
#include "core/internal.h"
#include "core/registry.h"
#include "mpeg/decode_internal.h"
#include "mpeg/encode_internal.h"

struct CMpgFile::Index {
    kadrix::mpegdec::IndexRef ref;
};

CMpgFile::CMpgFile(const char* p) : CBaseFile(p), index_(new (std::nothrow) Index) {}

CMpgFile::~CMpgFile() { delete index_; }

namespace {
kadrix::mpegdec::IndexRef* Held(CMpgFile::Index* index) { return index ? &index->ref : nullptr; }
}  // namespace

int CMpgFile::ReadHeader(_GFILE_INFO* info) {
    if (!info) return GFILE_ERR_FORMAT;
    kadrix::mpegdec::CallResult r;
    if (kadrix::mpegdec::DecodeCall(path, MPEG_READ_HEADER, nullptr, 0, 0, Held(index_), &r) < 0)
        return GFILE_ERR_FORMAT;
    *info = _GFILE_INFO{};
    info->size = sizeof(_GFILE_INFO);
    info->width = static_cast<uint32_t>(r.width);
    info->height = static_cast<uint32_t>(r.height);
    info->bitsPerPixel = static_cast<uint32_t>(r.bitDepth);
    info->colorFormat = info->bitsPerPixel < 17 ? 1 : 2;
    info->compression = 1;
    info->frameRate = r.frameRate;
    return 0;
}

int CMpgFile::ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) {
    return kadrix::ReadHeaderThenGreyRamp(*this, info, palette);
}

int CMpgFile::ReadPage(int page, int, int rows, unsigned char* pixels, unsigned char* extra) {
    if (!pixels) return GFILE_ERR_READ;
    // The decoder delivers nothing for a page the stream does not hold and
    // still returns 0: the count that comes with the call tells them apart.
    kadrix::mpegdec::CallResult r;
    const int rc = kadrix::mpegdec::DecodeCall(path, MPEG_READ_PAGE, pixels, page, rows, Held(index_), &r);
    if (rc != 0 && (r.delivered || !r.damagedPictures)) return GFILE_ERR_READ;
    if (r.pages < 1) return GFILE_ERR_READ;
    if (page < 0 || page >= r.pages) return GFILE_ERR_HANDLE;
    const std::string damage = r.damagedPictures == 0 ? std::string()
        : std::to_string(r.damagedMacroblocks) + " macroblocks of " + std::to_string(r.damagedPictures) +
              (r.damagedPictures == 1 ? " picture" : " pictures") + " that page " + std::to_string(page) +
              " is decoded from are damaged in the stream";
    if (!r.delivered)
        return damage.empty() ? GFILE_ERR_READ
                              : kadrix::Refuse(GFILE_ERR_READ, damage + ", with no earlier picture to conceal them from");
    if (extra) ReadExtraDataMulti(page, extra, kadrix::kRecordBytes);
    // Delivered, but not as the stream holds it: the caller is told so.
    if (!damage.empty()) kadrix::Refuse(0, damage + "; concealed from the previous picture");
    return 0;
}

int CMpgFile::ReadPagesNumber(int* pages) {
    if (!pages) return GFILE_ERR_READ;
    const int n = kadrix::mpegdec::DecodeCall(path, MPEG_READ_COUNT, nullptr, 0, 0, Held(index_), nullptr);
    if (n < 1) return GFILE_ERR_READ;
    *pages = n;
    return 0;
}

int CMpgFile::WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD*, unsigned char* extra,
                        unsigned char* pixels) {
    if (!info) return GFILE_ERR_WRITE;
    const int width = static_cast<int>(info->width), height = static_cast<int>(info->height);
    const int bitsPerPixel = static_cast<int>(info->bitsPerPixel);
    // A picture another thread coded for this page (WriteGFileEncodedPage).
    const std::vector<uint8_t>* encoded = kadrix::EncodedPageInHand();
    if (encoded && !kadrix::mpegenc::EncodedForRate(*encoded, info->frameRate))
        return kadrix::Refuse(GFILE_ERR_HANDLE, "the encoded page was made for another playback rate");
    if (index_) index_->ref.reset();  // the stream changes
    const bool written =
        encoded ? kadrix::mpegenc::WritePage(path, page != 0, width, height, bitsPerPixel, info->frameRate, *encoded)
                : mpeg_encode(path, pixels, page, width, height, bitsPerPixel, info->frameRate) == 0;
    if (!written) return GFILE_ERR_WRITE;
    // Each page is closed by the coder, so it is in the kernel's hands already.
    if (!kadrix::CommitPath(path, static_cast<long long>(page) + 1, page >= pageCount - 1)) return GFILE_ERR_WRITE;
    if (extra && info->hasBorderData) return WriteExtraDataMulti(page, pageCount, extra, kadrix::kRecordBytes);
    return 0;
}

namespace {

int EncodeMpgPage(const _GFILE_INFO& info, const unsigned char* pixels, std::vector<uint8_t>* encoded) {
    if (!pixels) return GFILE_ERR_HANDLE;
    return kadrix::mpegenc::EncodePage(pixels, static_cast<int>(info.width), static_cast<int>(info.height),
                                       static_cast<int>(info.bitsPerPixel), info.frameRate, encoded)
               ? 0
               : GFILE_ERR_WRITE;
}

bool SniffMpeg(const uint8_t* b, size_t n) {
    // A sequence header or a pack header.
    return kadrix::HasMagic(b, n, "\0\0\1\xb3", 4) || kadrix::HasMagic(b, n, "\0\0\1\xba", 4);
}

}  // namespace

namespace kadrix {
constexpr FormatDescriptor kMpgFormat =
    Describe(GFILE_TYPE_MPG, ".MPG", Construct<CMpgFile>)
        .StandardExts(".MPEG .M1V .M2V")
        .With(kMultiPage | kRateInHeader)  // in the stream's acquisition record
        .Writes(GFILE_WRITES_ALL)
        .Records(GFILE_RECORDS_SIDECAR)
        .Keeps(FormKeeps().Grey(Depths(1, 16)).Rgb(Depths(6, 16)))
        .Sniff(SniffMpeg)
        .EncodePage(EncodeMpgPage);
}  // namespace kadrix

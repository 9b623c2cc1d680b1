// TP2 single frames and T2C continuous recordings.
//
// TP2:  W x H pixel bytes, then the frame's 1024-byte BORDER_DATA.
// T2C:  N such frame-plus-record units back to back, then an index text of
//       L bytes, L as 32-bit little-endian, and the four characters "TP2C".
//
// The records are stored in the camera's byte order; readers convert them to
// host order, the writer stores what the caller put behind the pixels. Both
// readers ignore a tag trailer at the very end, so tags written on these
// files leave them readable.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/durable.h"
#include "core/internal.h"
#include "core/registry.h"

namespace {

constexpr size_t kTailSize = 8;
const char kMagic[4] = {'T', 'P', '2', 'C'};
// An index text is a few hundred bytes; a claim beyond this is not a T2C.
constexpr uint32_t kMaxIndexBytes = 1u << 20;

// Frame size when a record gives none: 512 x 384 for a file of exactly one
// such frame, else 512 x 144.
constexpr uint32_t kFallbackWidth = 512;
constexpr uint32_t kFallbackTallHeight = 384;
constexpr uint32_t kFallbackShortHeight = 144;
constexpr long long kFallbackTallFileBytes = 512 * 384 + kadrix::kRecordBytes;

bool IsT2c(int type) { return type != GFILE_TYPE_TP2; }

// Reads the index text of a T2C stream whose data ends at `end`.
// 0, or -1 when the tail is not a T2C tail or claims more than the file has.
int ReadIndexText(FILE* f, long long end, std::string* text) {
    uint8_t tail[kTailSize];
    if (end < static_cast<long long>(kTailSize) || kadrix::Seek64(f, end - kTailSize, SEEK_SET) != 0 ||
        fread(tail, 1, kTailSize, f) != kTailSize || memcmp(tail + 4, kMagic, 4) != 0)
        return GFILE_ERR_FORMAT;
    uint32_t length = kadrix::GetLE32(tail);
    if (length > kMaxIndexBytes || length > end - static_cast<long long>(kTailSize)) return GFILE_ERR_FORMAT;
    try {
        text->assign(length, '\0');
    } catch (const std::bad_alloc&) {
        return GFILE_ERR_READ;
    }
    if (kadrix::Seek64(f, end - kTailSize - length, SEEK_SET) != 0 ||
        fread(&(*text)[0], 1, length, f) != length)
        return GFILE_ERR_READ;
    return 0;
}

// The decimal number after the first `tag` in `text` (spaces and TABs
// skipped; no digits count as 0). False when the tag does not occur.
bool IndexNumber(std::string_view text, std::string_view tag, long long* value) {
    size_t at = text.find(tag);
    if (at == std::string_view::npos) return false;
    at += tag.size();
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    long long v = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        v = v > (LLONG_MAX - 9) / 10 ? LLONG_MAX : v * 10 + (text[at] - '0');
    *value = negative ? -v : v;
    return true;
}

// The index text that closes a recording of `frames` frames.
std::string IndexText(long long frames, uint32_t width, uint32_t height) {
    const char* const tabs = "\t\t\t\t\t\t  ";
    std::string s;
    s += "<RecordingIndex>\r\n";
    s += "  <Description>\r\n";
    s += "    <FileFormat>Type2Continuous</FileFormat>\r\n";
    s += "    <StartFrame>0</StartFrame>\r\n";
    s += "    <EndFrame>" + std::to_string(frames) + "</EndFrame>\r\n";
    s += "    <Width>" + std::string(tabs) + std::to_string(width) + "</Width>\r\n";
    s += "    <Height>" + std::to_string(height) + "</Height>\r\n";
    s += "    <WhiteBalanceRed>1</WhiteBalanceRed>\r\n";
    s += "    <WhiteBalanceGreen>1</WhiteBalanceGreen>\r\n";
    s += "    <WhiteBalanceBlue>1" + std::string(tabs) + "</WhiteBalanceBlue>\r\n";
    s += "    <LightSource>4</LightSource>\r\n";
    s += "    <AncillaryData>0,0,0,0,0,0,0</AncillaryData>\r\n";
    s += "  </Description>\r\n";
    s += "  <Files />\r\n";
    s += "</RecordingIndex>";
    return s;
}

// The frame size of a T2C whose index is missing (a writer that died, a copy
// cut short), from the data alone: frame k's record follows its W x H pixels
// and names W and H, so the first record lies at the offset p = W x H that it
// gives itself. Where the file holds a second frame, its record must say the
// same. False when no offset fits.
bool GeometryFromRecords(FILE* f, long long end, uint32_t* width, uint32_t* height) {
    constexpr size_t kAtWidth = offsetof(BORDER_DATA, imageWidth);
    constexpr size_t kAtHeight = offsetof(BORDER_DATA, imageHeight);
    const long long last = std::min<long long>(end - static_cast<long long>(kadrix::kRecordBytes),
                                               static_cast<long long>(kadrix::kMaxFrameBytes));
    constexpr size_t kChunk = 1 << 20;
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(kChunk + kadrix::kRecordBytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (long long base = 0; base <= last; base += kChunk) {
        size_t want = static_cast<size_t>(std::min<long long>(end - base, static_cast<long long>(buffer.size())));
        if (kadrix::Seek64(f, base, SEEK_SET) != 0 || fread(buffer.data(), 1, want, f) != want) return false;
        for (size_t i = 0; i < kChunk && base + static_cast<long long>(i) <= last; ++i) {
            long long at = base + static_cast<long long>(i);
            if (at == 0 || i + kAtHeight + 2 > want) continue;
            // The record is in the camera's byte order: big-endian words.
            uint32_t w = kadrix::GetBE16(&buffer[i + kAtWidth]), h = kadrix::GetBE16(&buffer[i + kAtHeight]);
            if (static_cast<long long>(w) * h != at) continue;
            long long second = 2 * at + static_cast<long long>(kadrix::kRecordBytes);
            if (second + static_cast<long long>(kadrix::kRecordBytes) <= end) {
                uint8_t again[4];
                if (kadrix::Seek64(f, second + kAtWidth, SEEK_SET) != 0 || fread(again, 1, 4, f) != 4 ||
                    kadrix::GetBE16(again) != w || kadrix::GetBE16(again + 2) != h)
                    continue;
            }
            *width = w;
            *height = h;
            return true;
        }
    }
    return false;
}

// What a T2C holds: the frame size, whole frames, and the index's count
// (-1 without index) and where the index begins.
struct T2cLayout {
    uint64_t width = 0, height = 0;  // 0: the index names no usable size
    long long frames = 0;
    long long counted = -1;
    long long start = 0;     // the index's start frame
    long long dataEnd = 0;   // where the frames end: the index, or the end of the data
    std::string text;        // the index text, when there is one
};

// 0, or -1 when the file has neither an index nor frames that name their
// size, -3 when it cannot be read. With an index whose size is not usable,
// 0 with `width` 0 (the count is the index's).
int SurveyLayout(FILE* f, T2cLayout* out) {
    long long end = kadrix::LengthBeforeTrailer(f);
    if (end < 0) return GFILE_ERR_READ;
    if (ReadIndexText(f, end, &out->text) == 0) {
        long long width = 0, height = 0, first = 0, last = 0;
        if (IndexNumber(out->text, "<StartFrame>", &first) && IndexNumber(out->text, "<EndFrame>", &last) &&
            last > first)
            out->counted = (first < 0 && last > LLONG_MAX + first) ? LLONG_MAX : last - first;
        else
            out->counted = 1;
        out->start = first;
        out->dataEnd = end - static_cast<long long>(kTailSize + out->text.size());
        if (!IndexNumber(out->text, "<Width>", &width) || !IndexNumber(out->text, "<Height>", &height) ||
            width <= 0 || height <= 0)
            return 0;
        out->width = static_cast<uint64_t>(width);
        out->height = static_cast<uint64_t>(height);
    } else {
        out->text.clear();
        uint32_t width, height;
        if (!GeometryFromRecords(f, end, &width, &height)) return GFILE_ERR_FORMAT;
        out->width = width;
        out->height = height;
        out->dataEnd = end;
    }
    uint32_t frameBytes;
    if (kadrix::CheckedFrameBytes(out->width, out->height, 8, &frameBytes))
        out->frames = out->dataEnd / (static_cast<long long>(frameBytes) + static_cast<long long>(kadrix::kRecordBytes));
    return 0;
}

int ClampToInt(long long v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v); }

}  // namespace

namespace {

// Reads a frame and the record after it from `at`, all of both; false when
// the file ends first.
bool ReadWholeAt(int fd, unsigned char* frame, size_t frameBytes, void* record, long long at) {
    const size_t bytes = frameBytes + kadrix::kRecordBytes;
    size_t got = 0;
    while (got < bytes) {
        iovec rest[2];
        int n = 0;
        if (got < frameBytes) rest[n++] = {frame + got, frameBytes - got};
        const size_t intoRecord = got > frameBytes ? got - frameBytes : 0;
        rest[n++] = {static_cast<char*>(record) + intoRecord, kadrix::kRecordBytes - intoRecord};
        ssize_t r = preadv(fd, rest, n, static_cast<off_t>(at + static_cast<long long>(got)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

CTp2File::CTp2File(const char* p) : CBaseFile(p), stream(nullptr) {}

CTp2File::~CTp2File() { CTp2File::CloseStream(); }

int CTp2File::OpenStream(int /*mode*/) {
    CloseStream();
    stream = Gfopen(path, "rb");
    return stream ? 0 : GFILE_ERR_READ;
}

int CTp2File::CloseStream() {
    if (!stream) return 0;
    const bool writing = IsT2c(type) && (fcntl(fileno(stream), F_GETFL) & O_ACCMODE) != O_RDONLY;
    int rc = Gfclose(stream) == 0 ? 0 : GFILE_ERR_WRITE;
    stream = nullptr;
    // A recording closed before its last page gets the index a last page
    // would have written, for the frames it holds.
    if (writing && rc == 0) {
        kadrix::PageSurvey survey;
        if (kadrix::SurveyT2c(path, &survey) == 0 && survey.counted < 0 && survey.whole > 0)
            rc = kadrix::RepairT2c(path, survey);
    }
    return rc;
}

int CTp2File::ReadHeader(_GFILE_INFO* info) {
    if (!info) return GFILE_ERR_HANDLE;
    kadrix::File f(path, "rb");
    if (!f) return GFILE_ERR_READ;
    long long end = kadrix::LengthBeforeTrailer(f.get());
    if (end < 0) return GFILE_ERR_READ;

    long long recordAt;
    if (!IsT2c(type)) {
        recordAt = end - static_cast<long long>(kadrix::kRecordBytes);
    } else {
        // The index gives the frame size; without one (a recording whose
        // writer died) the frames' own records give it.
        T2cLayout layout;
        int rc = SurveyLayout(f.get(), &layout);
        if (rc != 0) return rc;
        if (layout.width == 0) return GFILE_ERR_READ;  // no frame record can be located
        uint32_t frameBytes;
        if (!kadrix::CheckedFrameBytes(layout.width, layout.height, 8, &frameBytes)) return GFILE_ERR_FORMAT;
        recordAt = frameBytes;  // the record of frame 0
    }

    BORDER_DATA record;
    if (recordAt < 0 || recordAt + static_cast<long long>(kadrix::kRecordBytes) > end ||
        kadrix::Seek64(f.get(), recordAt, SEEK_SET) != 0 || fread(&record, 1, kadrix::kRecordBytes, f.get()) != kadrix::kRecordBytes)
        return GFILE_ERR_READ;
    f.close();
    ChangeBorderEndianess(&record);

    memset(info, 0, sizeof *info);
    info->size = sizeof *info;
    if (record.imageWidth == 0 || record.imageHeight == 0) {
        info->width = kFallbackWidth;
        info->height = end == kFallbackTallFileBytes ? kFallbackTallHeight : kFallbackShortHeight;
    } else {
        info->width = record.imageWidth;
        info->height = record.imageHeight;
    }
    bool mosaic = record.sensorType == 1;
    info->bitsPerPixel = mosaic ? 24 : 8;
    info->colorFormat = mosaic ? 2 : 1;
    info->compression = 0;
    info->frameRate = static_cast<float>(record.frameRate);
    info->bayer = mosaic ? 1 : 0;
    // The camera counts its mosaic codes one ahead of the descriptor's phase.
    info->bayerPattern = mosaic ? (record.bayerPattern + 3u) & 3u : 0;
    info->hasBorderData = 0;
    return 0;
}

int CTp2File::ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) {
    return kadrix::ReadHeaderThenGreyRamp(*this, info, palette, true);
}

int CTp2File::ReadPagesNumber(int* pages) {
    if (!pages) return 0;
    *pages = 1;
    if (!IsT2c(type)) return 0;
    kadrix::File f(path, "rb");
    if (!f) return 0;
    T2cLayout layout;
    if (SurveyLayout(f.get(), &layout) != 0) return 0;
    // The index's count, unless the file holds more whole frames than it
    // says (or has no index): pages reported written are never hidden. An
    // index that counts more than the file holds is believed no further than
    // its whole frames (each at least a record when the size is unknown):
    // callers size page lists by this.
    long long count = layout.counted > layout.frames ? layout.counted : layout.frames;
    const long long room = layout.width ? layout.frames : layout.dataEnd / static_cast<long long>(kadrix::kRecordBytes);
    if (count > room) count = room;
    if (count > 1) *pages = ClampToInt(count);
    return 0;
}

int CTp2File::ReadPage(int page, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) {
    if (!stream || !pixels || rowBytes <= 0 || rows <= 0) return GFILE_ERR_READ;
    long long frameBytes = static_cast<long long>(rowBytes) * rows;
    // Page x (frame + record) at its offset in 64 bits, for TP2 too: a page
    // read twice through one handle gives the same frame, and frames of TP2
    // files laid end to end are still reached page by page. One read of the
    // kept descriptor takes the frame and its record.
    long long unit = frameBytes + static_cast<long long>(kadrix::kRecordBytes);
    long long at;
    if (page < 0 || __builtin_mul_overflow(static_cast<long long>(page), unit, &at)) return GFILE_ERR_READ;
    BORDER_DATA record;
    if (!ReadWholeAt(fileno(stream), pixels, static_cast<size_t>(frameBytes), &record, at)) return GFILE_ERR_READ;
    ChangeBorderEndianess(&record);
    if (extra) memcpy(extra, &record, kadrix::kRecordBytes);
    return 0;
}

int CTp2File::WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* /*palette*/,
                        unsigned char* /*extra*/, unsigned char* pixels) {
    uint32_t frameBytes;
    if (!info || !pixels || !kadrix::CheckedFrameBytes(info->width, info->height, 8, &frameBytes))
        return GFILE_ERR_WRITE;
    bool t2c = IsT2c(type);
    if (!t2c || page == 0) {
        CloseStream();
        stream = Gfopen(path, "wb");
    }
    if (!stream) return GFILE_ERR_WRITE;

    // Pixels and the record behind them, as one block.
    size_t block = static_cast<size_t>(frameBytes) + kadrix::kRecordBytes;
    bool ok = fwrite(pixels, 1, block, stream) == block;
    bool last = !t2c || page >= pageCount - 1;
    // A page reported written is on disk: a full disk shows on this page,
    // not on a later one that flushes the buffer.
    if (ok && !last) ok = kadrix::CommitPage(stream, static_cast<long long>(page) + 1, false);
    if (ok && t2c && last) {
        std::string text = IndexText(static_cast<long long>(page) + 1, info->width, info->height);
        uint8_t tail[kTailSize];
        kadrix::PutLE32(tail, static_cast<uint32_t>(text.size()));
        memcpy(tail + 4, kMagic, 4);
        ok = fwrite(text.data(), 1, text.size(), stream) == text.size() &&
             fwrite(tail, 1, kTailSize, stream) == kTailSize &&
             kadrix::CommitPage(stream, static_cast<long long>(page) + 1, true);
    }
    if (last || !ok) {
        // A recording whose frame could not be written whole is ended here:
        // later pages would land at the wrong offsets.
        int error = errno;
        if (Gfclose(stream) != 0) ok = false;
        if (!ok) errno = error;
        stream = nullptr;
    }
    return ok ? 0 : GFILE_ERR_WRITE;
}

namespace kadrix {

int SurveyT2c(const char* path, PageSurvey* survey) {
    File f(path, "rb");
    if (!f) return GFILE_ERR_READ;
    T2cLayout layout;
    int rc = SurveyLayout(f.get(), &layout);
    if (rc != 0) return rc;
    if (layout.width == 0 || layout.width > INT_MAX || layout.height > INT_MAX) return GFILE_ERR_FORMAT;
    survey->counted = layout.counted < 0 ? -1 : ClampToInt(layout.counted);
    survey->whole = ClampToInt(layout.frames);
    survey->width = static_cast<int>(layout.width);
    survey->height = static_cast<int>(layout.height);
    return 0;
}

// Writes the index that a normal close would have written after the whole
// frames, and cuts off what follows them (an incomplete frame, an old index).
// An index that is there keeps its text but for the end frame.
int RepairT2c(const char* path, const PageSurvey& survey) {
    File f(path, "rb+");
    if (!f) return GFILE_ERR_WRITE;
    T2cLayout layout;
    int rc = SurveyLayout(f.get(), &layout);
    if (rc != 0) return rc;
    if (layout.width == 0 || layout.frames < 1) return GFILE_ERR_FORMAT;  // nothing a reader could be given
    long long end = StreamLength(f.get());
    if (end < 0 || LengthBeforeTrailer(f.get()) != end) return GFILE_ERR_UNSUPPORTED;  // tags after the tail
    (void)survey;
    std::string text;
    if (layout.text.empty()) {
        // Without an index the size came from the frames' 32-bit records.
        text = IndexText(layout.frames, static_cast<uint32_t>(layout.width), static_cast<uint32_t>(layout.height));
    } else {
        text = layout.text;
        const std::string tag = "<EndFrame>";
        size_t at = text.find(tag);
        if (at == std::string::npos) return GFILE_ERR_FORMAT;
        size_t from = at + tag.size(), to = from;
        while (to < text.size() && (text[to] == ' ' || text[to] == '\t')) ++to;
        from = to;
        if (to < text.size() && (text[to] == '-' || text[to] == '+')) ++to;
        while (to < text.size() && text[to] >= '0' && text[to] <= '9') ++to;
        text.replace(from, to - from, std::to_string(layout.start + layout.frames));
    }
    const long long at = layout.frames * (static_cast<long long>(layout.width) * layout.height +
                                          static_cast<long long>(kadrix::kRecordBytes));
    uint8_t tail[kTailSize];
    PutLE32(tail, static_cast<uint32_t>(text.size()));
    memcpy(tail + 4, kMagic, 4);
    bool ok = Seek64(f.get(), at, SEEK_SET) == 0 && fwrite(text.data(), 1, text.size(), f.get()) == text.size() &&
              fwrite(tail, 1, kTailSize, f.get()) == kTailSize && fflush(f.get()) == 0 &&
              ftruncate(fileno(f.get()), static_cast<off_t>(at + static_cast<long long>(text.size() + kTailSize))) == 0;
    return f.close() == 0 && ok ? 0 : GFILE_ERR_WRITE;
}

namespace {

// Each frame is its raw 8-bit samples (grey or mosaic, as they are read)
// followed by its record: page n at n x (W x H + 1024), W x H as the reader
// takes them from the first record.
int Tp2FrameLayout(const char* path, GFILE_FRAME_LAYOUT* layout) {
    CTp2File file(path);
    _GFILE_INFO info{};
    int rc = file.ReadHeader(&info);
    if (rc != 0) return rc;
    int pages = 0;
    rc = file.ReadPagesNumber(&pages);
    if (rc != 0) return rc;
    uint32_t frameBytes;
    if (!CheckedFrameBytes(info.width, info.height, 8, &frameBytes))
        return Refuse(GFILE_ERR_READ, "the first record gives an unusable frame size");
    File f(path, "rb");
    const long long end = f ? LengthBeforeTrailer(f.get()) : -1;
    if (end < 0) return GFILE_ERR_READ;
    const long long unit = static_cast<long long>(frameBytes) + static_cast<long long>(kRecordBytes);
    layout->first = 0;
    layout->stride = unit;
    layout->frameBytes = frameBytes;
    layout->pages = static_cast<int>(std::min<long long>(pages, end / unit));
    return 0;
}

// Frames start with raw pixels: never claimed by content.
constexpr FormatDescriptor Tp2Descriptor(bool container) {
    return Describe(container ? GFILE_TYPE_T2C : GFILE_TYPE_TP2, container ? ".T2C" : ".TP2", Construct<CTp2File>)
        .ReadBy(GFILE_TYPE_TP2)
        .With((container ? kMultiPage : 0) | kRateInHeader | kLossless)  // the frame's record is the header
        .Writes(GFILE_WRITES_GREY8)  // colour pages are mosaics
        .Records(GFILE_RECORDS_IN_FRAME)
        .Keeps(FormKeeps().Grey(Depth(8)).Mosaic(Depth(8), 15))
        .MosaicPhase(GFILE_PHASE_RECORD)
        .Count(container ? GFILE_COUNT_INDEX : GFILE_COUNT_NONE, container ? SurveyT2c : nullptr,
               container ? RepairT2c : nullptr)
        .RecordFileFormat(1)
        .FrameLayout(Tp2FrameLayout);
}

}  // namespace

constexpr FormatDescriptor kTp2Format = Tp2Descriptor(false);
constexpr FormatDescriptor kT2cFormat = Tp2Descriptor(true);
}  // namespace kadrix

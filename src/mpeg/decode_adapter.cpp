// The MPEG decoder driver: stream recognition, the acquisition record, the
// picture index (counting, display order, where each picture starts),
// decoding a page from the nearest point its references can be rebuilt from,
// and the delivery of a decoded picture into the caller's buffer as grey or
// blue-green-red pixels. Every call works in a context of its own; the
// exported variables show the values of the last completed call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/convention.h"
#include "core/indexcache.h"
#include "mpeg/decode_internal.h"

extern "C" {
KADRIX_API int ReadMode = 0;
KADRIX_API int nPageToRead = 0;
KADRIX_API unsigned char* pBuffer = nullptr;
KADRIX_API int out_vertical_size = 0;
KADRIX_API int nOrgBitDepth = 24;
KADRIX_API float fOrgRate = 0.0f;
KADRIX_API int nNoQibMpegError = 0;
#define KADRIX_MPEG_EXPORT(name, value) KADRIX_API int name = value;
KADRIX_MPEG_SYNTAX(KADRIX_MPEG_EXPORT)
#undef KADRIX_MPEG_EXPORT

int Error(const char* text) {
    kadrix::mpegdec::Report("%s", text);
    return 0;
}
}

namespace kadrix {
namespace mpegdec {

void Report(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fputs(line, stderr);  // one call: whole under the stream's lock
}

namespace {

// Colour conversion coefficients (1/65536) by matrix_coefficients.
ColourMatrix MatrixFor(int matrix) {
    switch (matrix) {
        case 1: return {117504, 138453, 13954, 34903};
        case 4: return {104448, 132798, 24759, 53109};
        case 7: return {117579, 136230, 16907, 35559};
        default: return {104597, 132201, 25675, 53279};
    }
}

// Delivered layout for the recorded bit depth.
struct Layout {
    int samples;  // 1 grey, 3 blue-green-red
    int bytes;    // per sample
    int shift;    // left shift of 16-bit samples
};

Layout LayoutFor(int depth) {
    if (depth == 8) return {1, 1, 0};
    if (depth >= 9 && depth <= 16) return {1, 2, depth - 8};
    if (depth > 24) {
        int shift = depth / 3 - 8;
        if (shift < 0) shift = 0;
        if (shift > 8) shift = 8;
        return {3, 2, shift};
    }
    if (depth == 24) return {3, 1, 0};
    return {1, 1, 0};
}

}  // namespace

void ParseUserData(DecodeContext& cx, const uint8_t* bytes, int n) {
    if (n < 8 || memcmp(bytes, "AcqRate=", 8) != 0) return;
    char text[257];
    memcpy(text, bytes, static_cast<size_t>(n));
    memset(text + n, 0, sizeof text - static_cast<size_t>(n));
    cx.recordSeen = true;
    cx.orgRate = static_cast<float>(strtod(text + 8, nullptr));
    int key = 65;
    for (int i = 0; i < 64; ++i) {
        if (text[i] == ';') {
            key = i + 1;
            break;
        }
    }
    if (memcmp(text + key, "BitDepth=", 9) == 0) {
        cx.orgBitDepth = static_cast<int>(strtol(text + key + 9, nullptr, 10));
        cx.noBitDepthError = 0;
    } else {
        cx.noBitDepthError = -1;
    }
}

namespace {

template <class T>
inline void Store(uint8_t*& out, T v) {
    memcpy(out, &v, sizeof v);
    out += sizeof v;
}

// Converts one row: Y, Cb and (for colour) Cr at full resolution. `bgr`
// holds three rows of scratch.
void DeliverRow(int matrix, const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int width, const Layout& layout,
                uint8_t* bgr, uint8_t* out) {
    const ColourMatrix m = MatrixFor(matrix);
    if (layout.bytes == 1) {
        ConvertRow(Y, Cb, Cr, width, m, layout.samples == 3, bgr, out);
        return;
    }
    uint8_t* B = bgr;
    uint8_t* G = bgr + width;
    uint8_t* R = bgr + 2 * width;
    ConvertRowComponents(Y, Cb, Cr, width, m, B, layout.samples == 3 ? G : nullptr, R);
    for (int x = 0; x < width; ++x) {
        Store(out, static_cast<uint16_t>(B[x] << layout.shift));
        if (layout.samples == 1) continue;
        Store(out, static_cast<uint16_t>(G[x] << layout.shift));
        Store(out, static_cast<uint16_t>(R[x] << layout.shift));
    }
}

}  // namespace

void Write_Frame(DecodeContext& cx, const FrameStore& frame, int) {
    if (!cx.deliveryOn || !cx.pixels) return;
    int rows = cx.rows;
    if (rows > cx.vertical_size) rows = cx.vertical_size;
    if (rows > cx.Coded_Picture_Height) rows = cx.Coded_Picture_Height;
    if (rows <= 0) return;
    int width = cx.horizontal_size < cx.Coded_Picture_Width ? cx.horizontal_size : cx.Coded_Picture_Width;
    if (width > cx.reportedWidth) width = cx.reportedWidth;
    if (width <= 0) return;
    const Layout layout = LayoutFor(cx.reportedDepth);
    const size_t rowBytes = static_cast<size_t>(width) * layout.samples * layout.bytes;
    // The legacy convention delivers an interlaced frame as its two fields,
    // one above the other; the standard one as the frame, lines interleaved.
    const bool interlaced = !StandardConvention() && !cx.progressive_sequence && !cx.progressive_frame;
    const int cw = cx.Chroma_Width, ch = cx.Chroma_Height, W = cx.Coded_Picture_Width;
    uint8_t* work = static_cast<uint8_t*>(malloc(static_cast<size_t>(5 * W + 3 * cw + 8)));
    if (!work) {
        Report("malloc failed");
        return;
    }
    uint8_t* full[2] = {work, work + W};
    uint8_t* vert = work + 2 * W;
    uint8_t* padded = vert + cw;
    uint8_t* bgr = padded + cw + 8;
    const int planes = layout.samples == 1 ? 1 : 2;  // grey needs Cb only
    const int delivered = interlaced ? rows / 2 * 2 : rows;
    for (int n = 0; n < delivered; ++n) {
        int r = interlaced ? (n < rows / 2 ? 2 * n : 2 * (n - rows / 2) + 1) : n;
        const uint8_t* chroma[2] = {nullptr, nullptr};
        for (int c = 0; c < planes; ++c) {
            const uint8_t* crow;
            if (cx.chroma_format == CHROMA420) {
                VerticalRow(frame.plane[1 + c], cw, ch, r, cx.progressive_frame != 0, vert);
                crow = vert;
            } else {
                crow = frame.plane[1 + c] + static_cast<ptrdiff_t>(r) * cw;
            }
            if (cx.chroma_format == CHROMA444) {
                chroma[c] = crow;
            } else {
                HorizontalRow(crow, cw, cx.st.mpeg2, padded, full[c]);
                chroma[c] = full[c];
            }
        }
        DeliverRow(cx.matrix_coefficients, frame.plane[0] + static_cast<ptrdiff_t>(r) * W, chroma[0], chroma[1], width, layout, bgr,
                   cx.pixels + rowBytes * n);
    }
    free(work);
    cx.deliveryOn = false;
}


namespace {

// ---- the picture index -------------------------------------------------------

// The values a call leaves in the exported variables.
struct Outcome {
#define KADRIX_MPEG_FIELD(name, value) int name = value;
    KADRIX_MPEG_SYNTAX(KADRIX_MPEG_FIELD)
#undef KADRIX_MPEG_FIELD
    int orgBitDepth = 24;
    float orgRate = 0.0f;
    int noBitDepthError = 0;
    bool recordSeen = false;
    int frameRateExtN = 0, frameRateExtD = 0;

    static Outcome Of(const DecodeContext& cx) {
        Outcome o;
#define KADRIX_MPEG_COPY(name, value) o.name = cx.name;
        KADRIX_MPEG_SYNTAX(KADRIX_MPEG_COPY)
#undef KADRIX_MPEG_COPY
        o.orgBitDepth = cx.orgBitDepth;
        o.orgRate = cx.orgRate;
        o.noBitDepthError = cx.noBitDepthError;
        o.recordSeen = cx.recordSeen;
        o.frameRateExtN = cx.st.frameRateExtN;
        o.frameRateExtD = cx.st.frameRateExtD;
        return o;
    }
};

// One picture in coded order: eight bytes.
struct IndexedPicture {
    uint64_t offset : 48;  // file offset of its start code (elementary streams)
    uint64_t type : 3;     // picture_coding_type
    uint64_t second : 1;   // second field of a field pair
    uint64_t tref : 10;    // temporal_reference
    uint64_t closedGop : 1;   // closed_gop and broken_link of its group of pictures
    uint64_t brokenLink : 1;
};
static_assert(sizeof(IndexedPicture) == 8, "a picture takes eight bytes of the index");

// Which file an index describes; a rewritten file differs in one of these
// (the first block's hash catches a same-sized rewrite within one tick of
// the file-system clock).
struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime = 0, ctime = 0;  // nanoseconds
    uint64_t head = 0;             // hash of the first block
    bool operator==(const FileKey& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime == o.mtime && ctime == o.ctime &&
               head == o.head;
    }
};

}  // namespace

// Where a start code lies in a system stream: its packet's file offset
// and its place in the packet's payload (the offset of the IndexedPicture
// or Sequence is its place in the video).
struct PacketPlace {
    uint64_t packet : 48;
    uint64_t delta : 16;
};
static_assert(sizeof(PacketPlace) == 8, "a packet place takes eight bytes");

struct PictureIndex {
    FileKey key;
    uint64_t id = 0;  // unique for the process: names the index's decode cache
    bool seekable = false;  // pictures are found by offset (and packet, in a system stream)
    bool system = false;
    bool valid = false;     // sizes announced before the first picture
    std::vector<IndexedPicture> pictures;
    std::vector<PacketPlace> places;  // system streams: of each picture
    std::vector<uint32_t> pages;  // display order: first picture of each frame
    struct Sequence {
        uint32_t firstPicture;
        int64_t offset;
        bool quantExtension;  // matrices change after its header: read it through
        PacketPlace place;    // system streams
    };
    std::vector<Sequence> sequences;
    Outcome atFirstPicture, atEnd;  // what the header read and the count leave

    size_t Bytes() const {
        return sizeof *this + pictures.capacity() * sizeof pictures[0] + places.capacity() * sizeof places[0] +
               pages.capacity() * sizeof pages[0] + sequences.capacity() * sizeof sequences[0];
    }
    const Sequence* SequenceOf(uint32_t picture) const {
        auto it = std::upper_bound(sequences.begin(), sequences.end(), picture,
                                   [](uint32_t p, const Sequence& s) { return p < s.firstPicture; });
        return it == sequences.begin() ? nullptr : &*(it - 1);
    }
    uint32_t FrameFirst(uint32_t p) const { return p - pictures[p].second; }
    uint32_t FrameLast(uint32_t first) const {
        return first + 1 < pictures.size() && pictures[first + 1].second ? first + 1 : first;
    }
};

namespace {

bool IsIntra(int type) { return type == I_TYPE || type == D_TYPE; }

// Reads the whole stream once (headers only; slices are skipped by the
// start-code scan) and records every picture. Frames come out in display
// order: a B frame as it arrives, a reference frame when the next one
// arrives. B frames whose forward reference the stream does not hold (the
// start of the stream, a broken link, an open GOP without its predecessor)
// cannot be rebuilt and are left out.
// A start code's place in a system stream; false when it does not fit.
bool PlaceOf(int64_t packet, int64_t delta, PacketPlace* place) {
    if (packet < 0 || packet >= (int64_t{1} << 48) || delta < 0 || delta >= (1 << 16)) return false;
    place->packet = static_cast<uint64_t>(packet) & ((uint64_t{1} << 48) - 1);
    place->delta = static_cast<uint64_t>(delta) & 0xFFFF;
    return true;
}

void BuildIndex(DecodeContext& cx, PictureIndex* ix) {
    ix->system = cx.rd.system;
    ix->seekable = true;
    unsigned sequenceHeaders = 0, gopHeaders = 0;
    bool pendingSecond = false, closed = false, broken = false;
    int refsInStream = 0;
    int64_t pendingRef = -1;
    while (Get_Hdr(cx)) {
        const uint32_t p = static_cast<uint32_t>(ix->pictures.size());
        if (p == UINT32_MAX) break;
        if (cx.st.sequenceHeaders != sequenceHeaders) {
            sequenceHeaders = cx.st.sequenceHeaders;
            PictureIndex::Sequence seq{p, cx.st.sequenceOffset, false, {}};
            if (ix->system && !PlaceOf(cx.st.sequencePacket, cx.st.sequenceDelta, &seq.place)) ix->seekable = false;
            ix->sequences.push_back(seq);
        }
        if (cx.st.quantMatrixExtension && !ix->sequences.empty()) ix->sequences.back().quantExtension = true;
        cx.st.quantMatrixExtension = false;
        if (cx.st.gopHeaders != gopHeaders) {
            gopHeaders = cx.st.gopHeaders;
            closed = cx.closed_gop != 0;
            broken = cx.broken_link != 0;
            if (broken) refsInStream = 0;
        }
        IndexedPicture e{};
        e.offset = static_cast<uint64_t>(cx.st.pictureOffset < 0 ? 0 : cx.st.pictureOffset) & ((uint64_t{1} << 48) - 1);
        e.type = static_cast<unsigned>(cx.picture_coding_type) & 7;
        e.tref = static_cast<unsigned>(cx.temporal_reference) & 1023;
        e.closedGop = closed;
        e.brokenLink = broken;
        const bool field = cx.picture_structure == TOP_FIELD || cx.picture_structure == BOTTOM_FIELD;
        e.second = field && pendingSecond;
        pendingSecond = field && !pendingSecond;
        ix->pictures.push_back(e);
        if (ix->system) {
            PacketPlace place{};
            if (!PlaceOf(cx.st.picturePacket, cx.st.pictureDelta, &place)) ix->seekable = false;
            ix->places.push_back(place);
        }
        if (p == 0) ix->atFirstPicture = Outcome::Of(cx);
        if (e.second) continue;
        if (e.type == B_TYPE) {
            const bool forwardMissing = refsInStream == 0 || (refsInStream == 1 && !closed);
            if (!forwardMissing) ix->pages.push_back(p);
        } else {
            if (pendingRef >= 0) ix->pages.push_back(static_cast<uint32_t>(pendingRef));
            pendingRef = p;
            ++refsInStream;
        }
    }
    if (pendingRef >= 0) ix->pages.push_back(static_cast<uint32_t>(pendingRef));
    if (ix->pictures.empty()) ix->atFirstPicture = Outcome::Of(cx);
    ix->atEnd = Outcome::Of(cx);
    ix->valid = cx.st.sequenceSeen && (!cx.st.pictureSeen || cx.st.sequenceBeforePicture);
    if (!ix->seekable) ix->places.clear();  // found by reading from the start
    ix->pictures.shrink_to_fit();
    ix->places.shrink_to_fit();
    ix->pages.shrink_to_fit();
}

// Path-based calls share the indexes of recently read files, bounded in
// number and memory; the most recently used come first.
kadrix::IndexCache<PictureIndex> indexCache(8, size_t{48} << 20);

IndexRef CachedIndex(const FileKey& key) { return indexCache.Find(key); }
void CacheIndex(const IndexRef& ix) { indexCache.Keep(ix); }
void ForgetIndex(const IndexRef& ix) { indexCache.Forget(ix); }

// Every call hashes the first block: four independent chains, so that the
// multiplies overlap instead of waiting on each other. The chains stay in
// scalar registers (the empty asm): without a 64-bit vector multiply the
// compiler's vector form of them is several times slower.
inline uint64_t HashStep(uint64_t h, uint64_t w) {
    h = (h ^ w) * 1099511628211ull;
    asm("" : "+r"(h));
    return h ^ (h >> 29);
}

uint64_t HashBytes(const uint8_t* p, size_t n) {
    uint64_t h0 = 1469598103934665603ull, h1 = 0x9E3779B97F4A7C15ull, h2 = 0xC2B2AE3D27D4EB4Full,
             h3 = 0x165667B19E3779F9ull;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        uint64_t w[4];
        memcpy(w, p + i, 32);
        h0 = HashStep(h0, w[0]);
        h1 = HashStep(h1, w[1]);
        h2 = HashStep(h2, w[2]);
        h3 = HashStep(h3, w[3]);
    }
    uint64_t all = HashStep(HashStep(HashStep(h0, h1), h2), h3);
    for (; i < n; ++i) all = (all ^ p[i]) * 1099511628211ull;
    return all;
}

// ---- decoding a page ---------------------------------------------------------

enum class Seek { kOk, kStale };

// Reads the headers of picture `start` (with its sequence header), from
// the file start for system streams, else by offset. kStale when the file
// does not hold what the index says.
// Starts the reader at `offset` (in the file, or in the video of a system
// stream at `place`); false when the file does not reach it.
bool StartAt(DecodeContext& cx, const PictureIndex& ix, int64_t offset, PacketPlace place) {
    if (!ix.system) return StartReaderAt(cx, offset);
    const int64_t delta = static_cast<int64_t>(place.delta);
    StartInPacket(cx, static_cast<int64_t>(place.packet), offset - delta, delta);
    return cx.rd.Offset() == offset;
}

Seek PositionAt(DecodeContext& cx, const PictureIndex& ix, uint32_t start) {
    const PictureIndex::Sequence* seq = ix.SequenceOf(start);
    int64_t k = -1;
    if (ix.seekable && seq) {
        if (!StartAt(cx, ix, seq->offset, seq->place)) return Seek::kStale;
        if (!seq->quantExtension) {
            if (!ReadSequenceHeader(cx)) return Seek::kStale;
            const int64_t at = static_cast<int64_t>(ix.pictures[start].offset);
            if (!StartAt(cx, ix, at, ix.system ? ix.places[start] : PacketPlace{})) return Seek::kStale;
            if (!Get_Hdr(cx) || cx.st.pictureOffset != at) return Seek::kStale;
            k = start;
        } else {
            k = static_cast<int64_t>(seq->firstPicture) - 1;
        }
    } else {
        if (!StartReaderAt(cx, 0)) return Seek::kStale;
    }
    while (k < static_cast<int64_t>(start)) {
        if (!Get_Hdr(cx)) return Seek::kStale;
        ++k;
    }
    if (static_cast<unsigned>(cx.picture_coding_type) != ix.pictures[start].type) return Seek::kStale;
    cx.closed_gop = ix.pictures[start].closedGop;
    cx.broken_link = ix.pictures[start].brokenLink;
    return Seek::kOk;
}

// The first picture to decode so that frame `target` has its references:
// the frame itself when intra, else the latest intra frame at or before its
// oldest reference (one for P, two for B frames).
uint32_t StartFor(const PictureIndex& ix, uint32_t target) {
    if (IsIntra(ix.pictures[target].type)) return target;
    int refsNeeded = ix.pictures[target].type == B_TYPE ? 2 : 1;
    int64_t oldest = -1;
    for (int64_t q = static_cast<int64_t>(target) - 1; q >= 0 && refsNeeded > 0; --q) {
        q = ix.FrameFirst(static_cast<uint32_t>(q));
        if (ix.pictures[q].type == B_TYPE) continue;
        oldest = q;
        --refsNeeded;
    }
    if (oldest < 0) return target;
    for (int64_t q = oldest; q >= 0; --q) {
        q = ix.FrameFirst(static_cast<uint32_t>(q));
        if (IsIntra(ix.pictures[q].type)) return static_cast<uint32_t>(q);
    }
    return 0;
}

// The latest reference frame (its first picture) before picture p, or -1.
int64_t ReferenceBefore(const PictureIndex& ix, uint32_t p) {
    for (int64_t q = static_cast<int64_t>(p) - 1; q >= 0; --q) {
        q = ix.FrameFirst(static_cast<uint32_t>(q));
        if (ix.pictures[q].type != B_TYPE) return q;
    }
    return -1;
}

// The reference pictures of a file's last page decoding, kept for its next
// page: pages read in order (or near it) decode each picture once. Shared
// by handles and path calls as the index is; one decoding uses a cache at a
// time (it is taken out while in use), and the number and bytes kept are
// bounded, the least recently used dropped first.
struct DecodeCache {
    uint64_t index = 0;  // PictureIndex::id
    FrameStore forward, backward, aux;
    int64_t forwardPicture = -1, backwardPicture = -1;
    int width = 0, height = 0, chromaWidth = 0, chromaHeight = 0;
    size_t Bytes() const {
        size_t n = 0;
        for (const FrameStore* f : {&forward, &backward, &aux}) n += f->bytes[0] + f->bytes[1] + f->bytes[2];
        return n;
    }
    ~DecodeCache() {
        ReleaseStore(&forward);
        ReleaseStore(&backward);
        ReleaseStore(&aux);
    }
};

constexpr size_t kDecodeCaches = 4, kDecodeCacheBytes = size_t{96} << 20;
std::mutex decodeCacheLock;
std::list<std::unique_ptr<DecodeCache>> decodeCaches;  // most recently used first

std::unique_ptr<DecodeCache> TakeDecodeCache(uint64_t index) {
    std::lock_guard<std::mutex> hold(decodeCacheLock);
    for (auto it = decodeCaches.begin(); it != decodeCaches.end(); ++it) {
        if ((*it)->index != index) continue;
        std::unique_ptr<DecodeCache> c = std::move(*it);
        decodeCaches.erase(it);
        return c;
    }
    return nullptr;
}

void KeepDecodeCache(std::unique_ptr<DecodeCache> c) {
    std::vector<std::unique_ptr<DecodeCache>> dropped;  // released outside the lock
    {
        std::lock_guard<std::mutex> hold(decodeCacheLock);
        for (auto it = decodeCaches.begin(); it != decodeCaches.end();) {
            if ((*it)->index == c->index) {
                dropped.push_back(std::move(*it));
                it = decodeCaches.erase(it);
            } else {
                ++it;
            }
        }
        if (c->Bytes() > kDecodeCacheBytes) return;
        decodeCaches.push_front(std::move(c));
        size_t bytes = 0, n = 0;
        for (auto it = decodeCaches.begin(); it != decodeCaches.end();) {
            bytes += (*it)->Bytes();
            if (++n > kDecodeCaches || bytes > kDecodeCacheBytes) {
                dropped.push_back(std::move(*it));
                it = decodeCaches.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// The stores of the context after a decoding, as a cache.
std::unique_ptr<DecodeCache> CacheOf(DecodeContext& cx, uint64_t index) {
    std::unique_ptr<DecodeCache> c(new (std::nothrow) DecodeCache);
    if (!c) return nullptr;
    c->index = index;
    c->forward = cx.forwardRef, c->backward = cx.backwardRef, c->aux = cx.auxFrame;
    cx.forwardRef = cx.backwardRef = cx.auxFrame = FrameStore{};
    c->forwardPicture = cx.forwardPicture, c->backwardPicture = cx.backwardPicture;
    c->width = cx.storeWidth, c->height = cx.storeHeight;
    c->chromaWidth = cx.storeChromaWidth, c->chromaHeight = cx.storeChromaHeight;
    return c;
}

// What a kept decoding offers page `target`: nothing, the page itself (a
// reference frame it holds), or the references to go on from.
enum class Reuse { kNone, kHeld, kContinue };

Reuse ReuseFor(const DecodeCache& c, const PictureIndex& ix, uint32_t target, uint32_t start) {
    const int64_t b = c.backwardPicture, f = c.forwardPicture, t = target;
    if (b < 0) return Reuse::kNone;
    const bool reference = ix.pictures[target].type != B_TYPE;
    if (reference && (t == b || t == f)) return Reuse::kHeld;
    if (b >= t) return Reuse::kNone;  // past the page
    // Going on decodes every reference after b: worth it when b is at or
    // after the start a fresh decoding would take, or just before it.
    if (b < static_cast<int64_t>(start) && ReferenceBefore(ix, start) != b) return Reuse::kNone;
    if (!reference) {
        // A B frame needs both references before it (in coded order).
        const int64_t r1 = ReferenceBefore(ix, target);
        const int64_t r0 = r1 >= 0 ? ReferenceBefore(ix, static_cast<uint32_t>(r1)) : -1;
        if (b == r1 && f != r0) return Reuse::kNone;
    }
    return Reuse::kContinue;
}

bool DecodeFrom(DecodeContext& cx, const PictureIndex& ix, uint32_t page, uint32_t start, bool* stale,
                std::unique_ptr<DecodeCache>* cache);

// Decodes page `page` (display order) and delivers it; false when the
// frame stores cannot be had or the page is damaged beyond concealment.
// `stale` is set when the file does not match the index. A damaged picture
// is concealed from the picture before it: when that one was not decoded
// (the damage is at the start of what the page needs), decoding starts a
// group of pictures earlier.
// `cache` (optional) holds the file's last decoding, and afterwards this one.
bool DecodePage(DecodeContext& cx, const PictureIndex& ix, uint32_t page, bool* stale,
                std::unique_ptr<DecodeCache>* cache) {
    uint32_t start = StartFor(ix, ix.pages[page]);
    for (int attempt = 0;; ++attempt) {
        cx.damage = DecodeContext::Damage{};
        const bool ok = DecodeFrom(cx, ix, page, start, stale, attempt == 0 ? cache : nullptr);
        if (*stale || !cx.damage.unconcealed) return ok;
        const int64_t before = ReferenceBefore(ix, start);
        if (before < 0 || attempt == 2) return false;
        Deinitialize_Sequence(cx);
        ResetStreamState(cx);
        cx.forwardPicture = cx.backwardPicture = -1;
        start = StartFor(ix, static_cast<uint32_t>(before));
    }
}

bool DecodeFrom(DecodeContext& cx, const PictureIndex& ix, uint32_t page, uint32_t start, bool* stale,
                std::unique_ptr<DecodeCache>* cache) {
    const uint32_t target = ix.pages[page], last = ix.FrameLast(target);
    const Reuse reuse = cache && *cache ? ReuseFor(**cache, ix, target, start) : Reuse::kNone;
    if (reuse != Reuse::kNone) {
        // The kept stores become this decoding's.
        DecodeCache& c = **cache;
        cx.forwardRef = c.forward, cx.backwardRef = c.backward, cx.auxFrame = c.aux;
        c.forward = c.backward = c.aux = FrameStore{};
        cx.forwardPicture = c.forwardPicture, cx.backwardPicture = c.backwardPicture;
        cx.storeWidth = c.width, cx.storeHeight = c.height;
        cx.storeChromaWidth = c.chromaWidth, cx.storeChromaHeight = c.chromaHeight;
        cx.storesReady = true;
        cx.Second_Field = 0;
        cache->reset();
    }
    if (reuse == Reuse::kHeld) {
        // Its header gives the picture's delivery (progressive or not).
        if (PositionAt(cx, ix, target) == Seek::kStale) {
            *stale = true;
            return false;
        }
        cx.currentFrame = static_cast<int64_t>(target) == cx.backwardPicture ? &cx.backwardRef : &cx.forwardRef;
    } else {
        if (reuse == Reuse::kContinue) start = ix.FrameLast(static_cast<uint32_t>(cx.backwardPicture)) + 1;
        if (PositionAt(cx, ix, start) == Seek::kStale) {
            *stale = true;
            return false;
        }
    }
    bool decoded = reuse == Reuse::kHeld;
    for (uint32_t k = start; reuse != Reuse::kHeld;) {
        const uint32_t first = ix.FrameFirst(k);
        if (first == target || ix.pictures[first].type != B_TYPE) {
            if (!SequenceStoresValid(cx) && !Initialize_Sequence(cx)) return false;
            cx.Second_Field = ix.pictures[k].second;
            if (ix.pictures[first].type != B_TYPE && !ix.pictures[k].second) {
                cx.forwardPicture = cx.backwardPicture;
                cx.backwardPicture = first;
            }
            Decode_Picture(cx, static_cast<int>(k), static_cast<int>(k));
            if (cx.storeFailed) return false;
            decoded = first == target;
        }
        if (k == last) break;
        if (!Get_Hdr(cx)) break;  // the file ended early
        ++k;
        if (static_cast<unsigned>(cx.picture_coding_type) != ix.pictures[k].type) {
            *stale = true;
            return false;
        }
    }
    if (!decoded || !SequenceStoresValid(cx) || cx.damage.unconcealed) return false;
    // A picture of a later sequence at other sizes does not fit the layout
    // the caller was told: refused rather than delivered in another one.
    if (cx.horizontal_size != cx.reportedWidth || cx.vertical_size != cx.reportedHeight) return false;
    cx.deliveryOn = true;
    Write_Frame(cx, *cx.currentFrame, static_cast<int>(page));
    if (cache) *cache = CacheOf(cx, ix.id);
    return true;
}

// The values of the last completed call, for the exported variables.
std::mutex publishLock;

void Publish(const Outcome& o, int mode, int page, int rows) {
    std::lock_guard<std::mutex> hold(publishLock);
#define KADRIX_MPEG_PUBLISH(name, value) ::name = o.name;
    KADRIX_MPEG_SYNTAX(KADRIX_MPEG_PUBLISH)
#undef KADRIX_MPEG_PUBLISH
    ReadMode = mode;
    nPageToRead = page;
    pBuffer = nullptr;
    if (mode == MPEG_READ_PAGE) out_vertical_size = rows;
    nOrgBitDepth = o.orgBitDepth;
    fOrgRate = o.orgRate;
    nNoQibMpegError = o.noBitDepthError;
}

// Frames per second of frame_rate_code (with the MPEG-2 extension factor).
float SequenceFrameRate(const Outcome& o) {
    static const double kRates[9] = {0.0, 24000.0 / 1001.0, 24.0, 25.0, 30000.0 / 1001.0, 30.0, 50.0,
                                     60000.0 / 1001.0, 60.0};
    if (o.frame_rate_code < 1 || o.frame_rate_code > 8) return 0.0f;
    return static_cast<float>(kRates[o.frame_rate_code] * (o.frameRateExtN + 1) / (o.frameRateExtD + 1));
}

struct File {
    int fd = -1;
    ~File() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

namespace {

// The memory of a context, kept per thread from call to call: a fresh one
// on every call costs page faults, which threads take in turn.
struct ContextMemory {
    void* bytes = nullptr;
    ~ContextMemory() { ::operator delete(bytes, std::align_val_t{alignof(DecodeContext)}); }
};

struct ContextOnThread {
    DecodeContext* cx = nullptr;
    ContextOnThread() {
        thread_local ContextMemory memory;
        if (!memory.bytes)
            memory.bytes = ::operator new(sizeof(DecodeContext), std::align_val_t{alignof(DecodeContext)}, std::nothrow);
        if (memory.bytes) cx = new (memory.bytes) DecodeContext;
    }
    ~ContextOnThread() {
        if (cx) cx->~DecodeContext();
    }
};

}  // namespace

int DecodeCall(const char* path, int mode, uint8_t* pixels, int page, int rows, IndexRef* held, CallResult* out) {
    ContextOnThread owner;
    if (!owner.cx) return -1;
    DecodeContext& cx = *owner.cx;
    cx.mode = mode;
    cx.page = page;
    cx.pixels = pixels;
    cx.rows = rows;
    ResetStreamState(cx);

    File file;
    file.fd = cx.rd.fd = path ? open(path, O_RDONLY) : -1;
    struct stat s;
    if (cx.rd.fd < 0 || fstat(cx.rd.fd, &s) != 0) return -1;
    Initialize_Buffer(cx);
    if (Show_Bits(cx, 8) == 0x47) return -1;
    FileKey key;
    key.dev = s.st_dev;
    key.ino = s.st_ino;
    key.size = s.st_size;
    key.mtime = static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
    key.ctime = static_cast<int64_t>(s.st_ctim.tv_sec) * 1000000000 + s.st_ctim.tv_nsec;
    key.head = HashBytes(cx.rd.buf, static_cast<size_t>(std::min<off_t>(s.st_size, kInputBlock)));
    next_start_code(cx);
    const uint32_t first = Show_Bits(cx, 32);
    if (first == 0x1BA || first == 0x1E0) cx.rd.system = true;
    else if (first != 0x1B3) Report("Unable to recognize stream type\n");

    int result = -1;
    Outcome outcome;
    for (int attempt = 0; attempt < 2; ++attempt) {
        IndexRef ix = held && *held && (*held)->key == key ? *held : nullptr;
        if (!ix) ix = CachedIndex(key);
        if (!ix) {
            // The index grows with the stream: running out of memory for it
            // fails the call.
            try {
                std::shared_ptr<PictureIndex> built = std::make_shared<PictureIndex>();
                if (lseek(cx.rd.fd, 0, SEEK_SET) != 0) return -1;
                built->key = key;
                static std::atomic<uint64_t> indexes{0};
                built->id = ++indexes;
                Initialize_Buffer(cx);
                BuildIndex(cx, built.get());
                ix = built;
                CacheIndex(ix);
            } catch (const std::bad_alloc&) {
                Report("picture index malloc failed\n");
                return -1;
            }
            ResetStreamState(cx);
            cx.orgBitDepth = 24, cx.orgRate = 0.0f, cx.noBitDepthError = 0, cx.recordSeen = false;
        }
        if (held) *held = ix;
        if (out) out->pages = static_cast<int>(std::min<size_t>(ix->pages.size(), INT32_MAX));
        if (mode == MPEG_READ_HEADER) {
            outcome = ix->atFirstPicture;
            result = ix->pictures.empty() ? 0 : 1;
        } else if (mode == MPEG_READ_COUNT) {
            outcome = ix->atEnd;
            result = out ? out->pages : static_cast<int>(std::min<size_t>(ix->pages.size(), INT32_MAX));
        } else {
            result = 0;
            if (ix->valid && page >= 0 && static_cast<size_t>(page) < ix->pages.size()) {
                // The caller sized its buffer by what the header read reports.
                cx.reportedWidth = ix->atFirstPicture.horizontal_size;
                cx.reportedHeight = ix->atFirstPicture.vertical_size;
                cx.reportedDepth = ix->atFirstPicture.orgBitDepth;
                bool stale = false;
                std::unique_ptr<DecodeCache> cache = TakeDecodeCache(ix->id);
                bool ok = DecodePage(cx, *ix, static_cast<uint32_t>(page), &stale, &cache);
                Deinitialize_Sequence(cx);
                if (cache && !stale) KeepDecodeCache(std::move(cache));
                if (stale && attempt == 0) {
                    // The file is not what the index says: index it afresh.
                    ForgetIndex(ix);
                    if (held) held->reset();
                    ResetStreamState(cx);
                    cx.storeFailed = false;
                    continue;
                }
                if (!ok) result = -1;
                if (out) {
                    out->delivered = ok;
                    out->damagedPictures = cx.damage.pictures;
                    out->damagedMacroblocks = cx.damage.macroblocks;
                }
            }
            outcome = Outcome::Of(cx);
            outcome.noBitDepthError |= ix->atFirstPicture.noBitDepthError;
            if (!cx.recordSeen) {
                outcome.orgBitDepth = ix->atFirstPicture.orgBitDepth;
                outcome.orgRate = ix->atFirstPicture.orgRate;
                outcome.recordSeen = ix->atFirstPicture.recordSeen;
            }
        }
        if (!ix->valid) result = -1;
        break;
    }
    result |= outcome.noBitDepthError;
    if (out) {
        out->width = outcome.horizontal_size;
        out->height = outcome.vertical_size;
        out->bitDepth = outcome.orgBitDepth;
        out->frameRate = outcome.orgRate;
        // A stream without an acquisition record: its sequence header's rate
        // in the standard convention; stored files keep 0 in the legacy one.
        if (!outcome.recordSeen && StandardConvention()) out->frameRate = SequenceFrameRate(outcome);
    }
    Publish(outcome, mode, page, rows);
    return result;
}

}  // namespace mpegdec
}  // namespace kadrix

using namespace kadrix::mpegdec;

extern "C" {

int mpeg_decode(const char* path, int mode, unsigned char* pixels, int page) {
    int rows;
    {
        std::lock_guard<std::mutex> hold(publishLock);
        rows = out_vertical_size;
    }
    return DecodeCall(path, mode, pixels, page, rows, nullptr, nullptr);
}

int mpeg_decode_header(const char* path, int* width, int* height, int* bitDepth, int* zero, int* one,
                       float* frameRate) {
    CallResult r;
    int rc = DecodeCall(path, MPEG_READ_HEADER, nullptr, 0, 0, nullptr, &r);
    if (width) *width = r.width;
    if (height) *height = r.height;
    if (bitDepth) *bitDepth = r.bitDepth;
    if (zero) *zero = 0;
    if (one) *one = 1;
    if (frameRate) *frameRate = r.frameRate;
    return rc < 0 ? -1 : 0;
}

int mpeg_decode_npages(const char* path) { return DecodeCall(path, MPEG_READ_COUNT, nullptr, 0, 0, nullptr, nullptr); }

int mpeg_decode_readpage(const char* path, unsigned char* pixels, int page, int rows) {
    return DecodeCall(path, MPEG_READ_PAGE, pixels, page, rows, nullptr, nullptr);
}

}  // extern "C"

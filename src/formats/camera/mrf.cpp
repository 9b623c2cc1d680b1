// MRF and MCF sequence files, served by one class; the file type decides
// whether frames are raw (MRF) or compressed (MCF). Readers accept either
// magic: the header does not say whether the frames are compressed.
//
//   0   12  magic: "QIB-MRF" or "QIB-MCF", then 5 zero bytes
//  12  276  header of 32-bit little-endian words, offsets within it:
//             0 header size (276)        20 tags 0..2, free words
//             4 frame count              32 mosaic word: flag | phase << 16
//             8 width                    36 border-data flag
//            12 height                   40 reserved
//            16 bits per pixel          272 frame rate x 1000
// 288           frames: MRF raw, F bytes each; MCF records of a length
//               word L and L bytes of zlib stream
//
// MCF records are made and read with libdeflate, which writes and reads
// the same zlib format as zlib (any zlib reader reads these records, and
// records made by zlib read here) at about twice zlib's speed.
//
// Tag i (0..63) is the header word at file offset 32 + 4i.
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/durable.h"
#include "core/indexcache.h"
#include "core/encoded.h"
#include "core/internal.h"
#include "core/registry.h"
#include "core/watch.h"

namespace {

constexpr long kHeaderAt = 12;
constexpr long kFramesAt = 288;
constexpr size_t kMagicSize = 12;
constexpr size_t kHeaderSize = 276;
constexpr int kTagCount = 64;
constexpr int kMcfLevel = 7;

enum : size_t {
    kAtHeaderSize = 0,
    kAtFrameCount = 4,
    kAtWidth = 8,
    kAtHeight = 12,
    kAtBits = 16,
    kAtFirstTag = 20,
    kAtMosaic = 32,
    kAtBorderFlag = 36,
    kAtFrameRate = 272,
};

const char kMrfMagic[8] = {'Q', 'I', 'B', '-', 'M', 'R', 'F', '\0'};
const char kMcfMagic[8] = {'Q', 'I', 'B', '-', 'M', 'C', 'F', '\0'};

bool KnownMagic(const uint8_t* magic) {
    return memcmp(magic, kMrfMagic, 8) == 0 || memcmp(magic, kMcfMagic, 8) == 0;
}

uint32_t Word(const uint8_t* header, size_t at) { return kadrix::GetLE32(header + at); }

// Stored bytes of one frame: width x height x B, B from the depth and a third
// of it for mosaic samples (so 0 for mosaics of 16 bits or less). False when
// the size leaves 32 bits or exceeds what a reader accepts.
bool FrameBytes(uint32_t width, uint32_t height, uint32_t bits, bool mosaic, uint32_t* bytes) {
    unsigned perPixel = kadrix::BytesPerPixel(bits);
    if (mosaic) perPixel /= 3;
    *bytes = 0;
    if (width == 0 || height == 0 || perPixel == 0) return true;
    return kadrix::CheckedFrameBytes(static_cast<uint64_t>(width) * perPixel, height, 8, bytes);
}

bool HeaderFrameBytes(const uint8_t* header, uint32_t* bytes) {
    return FrameBytes(Word(header, kAtWidth), Word(header, kAtHeight), Word(header, kAtBits),
                      (Word(header, kAtMosaic) & 0xFFFF) != 0, bytes);
}

// Frame rate in thousandths, computed in single precision and truncated.
uint32_t RateWord(float frameRate) {
    float thousandths = frameRate * 1000.0f;
    if (!(thousandths > -9.2e18f && thousandths < 9.2e18f)) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(thousandths));
}

// The highest mosaic phase: 0 to 3 name the colour of the first pixel pair.
constexpr unsigned kLastPhase = 3;

// How the magic is treated when the header is loaded.
enum class Magic { Skip, Check, CheckEmptyIsReadError };

// Opens the file and reads its header into `header` (missing bytes zero).
// 0, -1 (neither magic) or -3 (cannot open, nothing read).
int LoadHeader(const char* path, Magic magic, uint8_t* header) {
    kadrix::File f(path, "rb");
    if (!f) return GFILE_ERR_READ;
    if (magic == Magic::Skip) {
        if (Gfseek(f.get(), kHeaderAt, SEEK_SET) != 0) return GFILE_ERR_READ;
    } else {
        uint8_t bytes[kMagicSize] = {};
        size_t got = Gfread(bytes, 1, kMagicSize, f.get());
        if (got == 0 && magic == Magic::CheckEmptyIsReadError) return GFILE_ERR_READ;
        if (!KnownMagic(bytes)) return GFILE_ERR_FORMAT;
    }
    memset(header, 0, kHeaderSize);
    if (Gfread(header, 1, kHeaderSize, f.get()) == 0) return GFILE_ERR_READ;
    return 0;
}

struct FreeDecompressor {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One MCF record into `record`: the length word, then the zlib stream. The
// room is the worst case, so a frame that does not compress is stored whole.
bool EncodeRecord(libdeflate_compressor* compressor, const unsigned char* pixels, uint32_t frameBytes,
                  std::vector<uint8_t>* record) {
    static const unsigned char kNoPixels = 0;
    if (!compressor) return false;
    size_t bound = libdeflate_zlib_compress_bound(compressor, frameBytes);
    record->resize(4 + bound);
    size_t length =
        libdeflate_zlib_compress(compressor, frameBytes ? pixels : &kNoPixels, frameBytes, record->data() + 4, bound);
    if (length == 0 || length > INT32_MAX) return false;
    kadrix::PutLE32(record->data(), static_cast<uint32_t>(length));
    record->resize(4 + length);
    return true;
}

struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// A page encoded by any thread for the writer of another: each thread keeps
// a compressor of its own, made once, as a sequence's writer does.
int EncodeMcfPage(const _GFILE_INFO& info, const unsigned char* pixels, std::vector<uint8_t>* encoded) {
    uint32_t frameBytes;
    if (!FrameBytes(info.width, info.height, info.bitsPerPixel, info.bayer != 0, &frameBytes)) return GFILE_ERR_WRITE;
    if (frameBytes > 0 && !pixels) return GFILE_ERR_HANDLE;
    thread_local std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor;
    if (!compressor) compressor.reset(libdeflate_alloc_compressor(kMcfLevel));
    return EncodeRecord(compressor.get(), pixels, frameBytes, encoded) ? 0 : GFILE_ERR_WRITE;
}

// Decompresses one record into exactly `frameBytes` bytes at `out`; the
// checksum is verified. Bytes after the end of the stream are ignored.
bool Decompress(libdeflate_decompressor* decompressor, const uint8_t* record, uint32_t length, unsigned char* out,
                uint32_t frameBytes) {
    size_t consumed;
    return decompressor && libdeflate_zlib_decompress_ex(decompressor, record, length, out, frameBytes, &consumed,
                                                         nullptr) == LIBDEFLATE_SUCCESS;
}

}  // namespace

namespace {

// A file as a handle last saw it; an index learnt from it holds for another
// handle only while every part of it is unchanged.
struct McfKey {
    dev_t dev = 0;
    ino_t ino = 0;
    long long size = -1;
    long long mtime = 0, ctime = 0;  // nanoseconds
    // Hash of the file's last bytes: a file written anew to the same size
    // within one tick of the file system's clock differs there.
    uint64_t tail = 0;
    bool SameState(const McfKey& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime == o.mtime && ctime == o.ctime;
    }
    bool operator==(const McfKey& o) const { return SameState(o) && tail == o.tail; }
};

uint64_t TailHash(int fd, long long size) {
    uint8_t bytes[4096];
    const long long n = size < static_cast<long long>(sizeof bytes) ? size : static_cast<long long>(sizeof bytes);
    if (n <= 0 || pread(fd, bytes, static_cast<size_t>(n), static_cast<off_t>(size - n)) != n) return 0;
    uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(n);
    for (long long i = 0; i < n; i += 8) {
        uint64_t w = 0;
        memcpy(&w, bytes + i, static_cast<size_t>(n - i < 8 ? n - i : 8));
        h = (h ^ w) * 1099511628211ull;
        h ^= h >> 29;
    }
    return h;
}

// Record starts learnt by some handle, shared with the handles of path calls
// (one per call) so that a far page is not walked to again on every call.
struct McfStarts {
    McfKey key;
    std::vector<long long> starts;
    size_t Bytes() const { return sizeof *this + starts.capacity() * sizeof(long long); }
};

kadrix::IndexCache<McfStarts> gMcfStarts(8, size_t{64} << 20);

// A handle's own learning is shared once it amounts to this many records.
constexpr size_t kShareAfter = 256;

long long Nanoseconds(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

}  // namespace

// Where each MCF record starts (its length word), learnt by walking the
// length words and kept by the handle: 8 bytes a frame, grown only as far as
// a page asks, from the last record known, so a recording another process is
// still writing is followed as it grows. The walk steps over a record as soon
// as its length word is in the file, as a walk from the first record would.
// The first records may come from the shared cache (`shared`, not copied);
// what this handle learns beyond them is in `more`.
struct CMrcFile::FrameIndex {
    // MRF: the descriptor pages are read through, and the header as last read
    // from it (again whenever the file changed, or while it is not whole).
    kadrix::KeptFile kept;
    uint8_t header[kHeaderSize] = {};
    bool headerWhole = false;
    // MCF: the last record read, and the decompressor of this handle's reads.
    std::vector<uint8_t> record;
    std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor;

    std::shared_ptr<const McfStarts> shared;
    std::vector<long long> more{kFramesAt};
    // The file as last seen, to notice one replaced or rewritten meanwhile.
    McfKey seen;

    size_t Count() const { return (shared ? shared->starts.size() : 0) + more.size(); }
    long long At(size_t k) const {
        const size_t common = shared ? shared->starts.size() : 0;
        return k < common ? shared->starts[k] : more[k - common];
    }
    long long Last() const { return more.empty() ? shared->starts.back() : more.back(); }

    void Forget() {
        shared.reset();
        more.assign(1, kFramesAt);
    }

    // Keeps what is known while the file has only grown, and forgets it for
    // another file under the path, a shorter one, one of the same size whose
    // last bytes changed (records written over in place: the count word or a
    // tag changes no record), or one whose last record walked over no longer
    // has the length it had. Called when the kept descriptor shows a change,
    // or cannot rule one out. Knowing nothing of the file yet, takes what
    // another handle learnt of it as it is now.
    void Follow(int fd) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            Forget();
            seen = McfKey{};
            return;
        }
        McfKey now{st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim), 0};
        now.tail = TailHash(fd, now.size);  // called only when the file changed, or may have
        bool same = now.dev == seen.dev && now.ino == seen.ino && now.size >= seen.size;
        if (!same || (now.size == seen.size && now.tail != seen.tail)) {
            Forget();
        } else if (!(now == seen) && Count() > 1) {
            long long last = At(Count() - 2);
            int32_t word;
            if (!LengthAt(fd, last, &word) || last + 4 + word != Last()) Forget();
        }
        seen = now;
        if (Count() == 1) {
            if (std::shared_ptr<const McfStarts> known = gMcfStarts.Find(now)) {
                shared = std::move(known);
                more.clear();
            }
        }
    }

    // Offers what this handle learnt to the path calls, under the key of the
    // file it was learnt from.
    // Shared again only once it has doubled, so that a handle walking a
    // long recording page by page copies its starts a few times, not once
    // every few hundred pages.
    void Share() {
        const size_t common = shared ? shared->starts.size() : 0;
        if (more.size() < kShareAfter || more.size() < common || seen.size < 0) return;
        try {
            auto all = std::make_shared<McfStarts>();
            all->key = seen;
            all->starts.reserve(Count());
            if (shared) all->starts = shared->starts;
            all->starts.insert(all->starts.end(), more.begin(), more.end());
            shared = std::move(all);
            more.clear();
            gMcfStarts.Keep(shared);
        } catch (const std::bad_alloc&) {
        }
    }

    static bool LengthAt(int fd, long long at, int32_t* length) {
        uint8_t word[4];
        if (pread(fd, word, 4, static_cast<off_t>(at)) != 4) return false;
        *length = static_cast<int32_t>(kadrix::GetLE32(word));
        return true;
    }

    // Out of memory for the index: the walk goes on without it.
    void Remember(long long start) {
        try {
            more.push_back(start);
        } catch (const std::bad_alloc&) {
        }
    }

    // Where record `page` starts (the first for 0 or less), walking the
    // length words from the last record known. Fails, as the walk over the
    // records does, where a length word cannot be read whole or is negative
    // (a negative length would walk in place).
    bool Reach(int fd, int page, long long* start) {
        size_t target = page > 0 ? static_cast<size_t>(page) : 0;
        long long at = Last();
        for (size_t k = Count() - 1; k < target; ++k) {
            int32_t word;
            if (!LengthAt(fd, at, &word) || word < 0) return false;
            at += 4 + static_cast<long long>(word);
            if (Count() == k + 1) Remember(at);
        }
        *start = target < Count() ? At(target) : at;
        return true;
    }
};

namespace {

// Record `page` of an MCF, found through the handle's index, into `pixels`:
// `request` bytes of the frame, or the whole frame when more are requested.
// `end` is the file's length.
int ReadRecord(CMrcFile::FrameIndex* index, int page, uint32_t frameBytes, long long end, long long request,
               unsigned char* pixels, bool retried = false) {
    const int fd = index->kept.fd;
    long long at;
    if (!index->Reach(fd, page, &at)) return GFILE_ERR_HANDLE;
    if (request <= 0 || !pixels) return GFILE_ERR_READ;
    // Once the next record's start is known, so is this one's length, and one
    // read takes the record with the next length word: pages read in order,
    // or again, cost one read each.
    const size_t k = page > 0 ? static_cast<size_t>(page) : 0;
    long long span;  // the length word and the stream
    if (k + 1 < index->Count()) {
        span = index->At(k + 1) - at;
    } else {
        int32_t word;
        if (!CMrcFile::FrameIndex::LengthAt(fd, at, &word)) return GFILE_ERR_READ;
        span = 4 + static_cast<long long>(word);
    }
    if (span <= 4 || span > end - at) return GFILE_ERR_READ;
    const long long want = span + (span + 4 <= end - at ? 4 : 0);
    try {
        index->record.resize(static_cast<size_t>(want));
    } catch (const std::bad_alloc&) {
        return GFILE_ERR_READ;
    }
    uint8_t* bytes = index->record.data();
    if (kadrix::ReadFullyAt(fd, bytes, static_cast<uint64_t>(want), static_cast<uint64_t>(at)) !=
        static_cast<uint64_t>(want))
        return GFILE_ERR_READ;
    const uint32_t length = static_cast<uint32_t>(span - 4);
    if (kadrix::GetLE32(bytes) != length) {
        // The file no longer holds what the index learnt of it: learn it again.
        if (retried) return GFILE_ERR_READ;
        index->Forget();
        return ReadRecord(index, page, frameBytes, end, request, pixels, true);
    }
    if (index->Count() == k + 1) index->Remember(at + span);
    if (want > span && index->Count() == k + 2) {
        const int32_t next = static_cast<int32_t>(kadrix::GetLE32(bytes + span));
        if (next >= 0) index->Remember(at + span + 4 + next);
    }
    if (frameBytes == 0) return GFILE_ERR_READ;
    if (!index->decompressor) index->decompressor.reset(libdeflate_alloc_decompressor());
    libdeflate_decompressor* d = index->decompressor.get();
    if (request >= frameBytes) return Decompress(d, bytes + 4, length, pixels, frameBytes) ? 0 : GFILE_ERR_READ;
    // Part of a frame: the stream still has to be checked whole. Deflate
    // expands at most 1032-fold, so a record too short for the frame is
    // refused before a frame-sized buffer is taken on its behalf.
    if (frameBytes / 1032 > length + 1) return GFILE_ERR_READ;
    std::unique_ptr<unsigned char[]> frame(new (std::nothrow) unsigned char[frameBytes]);
    if (!frame) return GFILE_ERR_READ;
    if (!Decompress(d, bytes + 4, length, frame.get(), frameBytes)) return GFILE_ERR_READ;
    memcpy(pixels, frame.get(), static_cast<size_t>(request));
    return 0;
}

// A page through the handle's kept descriptor: while the file is unchanged,
// one read of an MRF frame or of an MCF record whose place is known. A
// failed check of the file is returned as it is, before anything is read.
int ReadKeptPage(const CBaseFile* handle, CMrcFile::FrameIndex* state, bool compressed, int page, long long request,
                 unsigned char* pixels, bool* checked) {
    int rc = kadrix::CheckKeptFile(handle, &state->kept);
    *checked = rc >= 0;
    if (rc < 0) return rc;
    kadrix::CloseIfTransient closeTransient{state->kept};
    if (rc == 1 || !state->headerWhole) {
        memset(state->header, 0, kHeaderSize);  // missing bytes count as zero
        ssize_t n = pread(state->kept.fd, state->header, kHeaderSize, kHeaderAt);
        if (n < 0) return GFILE_ERR_HANDLE;
        state->headerWhole = n == static_cast<ssize_t>(kHeaderSize);
    }
    uint32_t frameBytes;
    if (!HeaderFrameBytes(state->header, &frameBytes)) return GFILE_ERR_FORMAT;
    if (compressed) {
        if (rc == 1) state->Follow(state->kept.fd);
        rc = ReadRecord(state, page, frameBytes, state->kept.length, request, pixels);
        state->Share();
        // A record far larger than frames are is not held on to.
        if (state->record.capacity() > (size_t{16} << 20)) std::vector<uint8_t>().swap(state->record);
        return rc;
    }
    if (request <= 0 || !pixels) return GFILE_ERR_READ;
    const long long at = kFramesAt + (page > 0 ? static_cast<long long>(page) * frameBytes : 0);
    const long long got = static_cast<long long>(
        kadrix::ReadFullyAt(state->kept.fd, pixels, static_cast<uint64_t>(request), static_cast<uint64_t>(at)));
    long long needed = request < frameBytes ? request : frameBytes;
    if (got == 0 || got < needed) return GFILE_ERR_READ;
    return 0;
}

// Sets the header's frame count in place, leaving the stream's position alone.
bool WriteCount(int fd, int count) {
    uint8_t word[4];
    kadrix::PutLE32(word, static_cast<uint32_t>(count));
    return pwrite(fd, word, 4, kHeaderAt + kAtFrameCount) == 4;
}

// MCF records whose length word and bytes lie whole in the file.
int WholeRecords(FILE* f, long long end) {
    long long at = kFramesAt;
    int records = 0;
    uint8_t word[4];
    while (records < INT_MAX && at + 4 <= end && kadrix::Seek64(f, at, SEEK_SET) == 0 && fread(word, 1, 4, f) == 4) {
        int32_t length = static_cast<int32_t>(kadrix::GetLE32(word));
        if (length <= 0 || length > end - at - 4) break;
        at += 4 + static_cast<long long>(length);
        ++records;
    }
    return records;
}

}  // namespace

CMrcFile::CMrcFile(const char* p) : CBaseFile(p), stream(nullptr), compressor(nullptr), frameIndex(nullptr) {}

CMrcFile::~CMrcFile() {
    CloseStream();
    delete frameIndex;
}

int CMrcFile::CloseStream() {
    // A compressor made once per sequence: about 1 % cheaper than one per
    // frame (bench_camera, BM_McfCompressorPerFrame).
    libdeflate_free_compressor(compressor);
    compressor = nullptr;
    if (!stream) return 0;
    // A sequence closed before its last page keeps the frames handed over,
    // and its header counts them (the count follows every page).
    bool committed = kadrix::CommitPage(stream, 0, true);
    int rc = Gfclose(stream);
    if (!committed) rc = EOF;
    stream = nullptr;
    return rc == 0 ? 0 : GFILE_ERR_WRITE;
}

int CMrcFile::ReadHeader(_GFILE_INFO* info) {
    if (!info) return GFILE_ERR_HANDLE;
    uint8_t header[kHeaderSize];
    int rc = LoadHeader(path, Magic::CheckEmptyIsReadError, header);
    if (rc != 0) return rc;
    memset(info, 0, sizeof *info);
    info->size = sizeof *info;
    info->width = Word(header, kAtWidth);
    info->height = Word(header, kAtHeight);
    info->bitsPerPixel = Word(header, kAtBits);
    info->colorFormat = info->bitsPerPixel < 17 ? 1 : 2;
    info->compression = 0;
    info->frameRate = static_cast<float>(static_cast<float>(Word(header, kAtFrameRate)) / 1000.0);
    info->bayer = Word(header, kAtMosaic) & 0xFFFF;
    info->bayerPattern = Word(header, kAtMosaic) >> 16;
    info->hasBorderData = Word(header, kAtBorderFlag);
    // Another phase would be demosaiced in a colour order of nobody's choosing.
    if (info->bayer && info->bayerPattern > kLastPhase)
        return kadrix::Refuse(GFILE_ERR_READ, "damaged MRF: mosaic phase " + std::to_string(info->bayerPattern) +
                                                  " (the phases are 0 to 3)");
    return 0;
}

int CMrcFile::ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) {
    return kadrix::ReadHeaderThenGreyRamp(*this, info, palette);
}

int CMrcFile::ReadPagesNumber(int* pages) {
    if (!pages) return GFILE_ERR_HANDLE;
    uint8_t header[kHeaderSize];
    int rc = LoadHeader(path, Magic::Skip, header);
    if (rc != 0) return rc;
    const int32_t counted = static_cast<int32_t>(Word(header, kAtFrameCount));
    // The count is believed only as far as the file holds whole pages: every
    // caller sizes page lists by it. CheckGFilePages still reports the
    // header's own word.
    kadrix::File f(path, "rb");
    const long long end = f ? kadrix::StreamLength(f.get()) : -1;
    if (end < 0) return GFILE_ERR_READ;
    const long long room = end > kFramesAt ? end - kFramesAt : 0;
    long long whole;
    uint32_t frameBytes = 0;
    if (type == GFILE_TYPE_MCF) {
        // Walking the records costs a read each: only for a count that
        // cannot be right (a record is a length word and a zlib stream).
        constexpr long long kLeastRecord = 4 + 8;
        whole = counted > room / kLeastRecord ? WholeRecords(f.get(), end) : counted;
    } else if (HeaderFrameBytes(header, &frameBytes) && frameBytes > 0) {
        whole = room / frameBytes;
    } else {
        whole = 1;  // frames of no bytes: nothing follows the first
    }
    *pages = counted < 0 ? 0 : counted > whole ? static_cast<int>(whole) : counted;
    return 0;
}

int CMrcFile::ReadPage(int page, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) {
    // When nothing can be kept, this read opens the file (and walks the records) for itself.
    std::optional<FrameIndex> unkept;
    bool checked;
    int rc = ReadKeptPage(this, kadrix::ReadState(frameIndex, unkept), type == GFILE_TYPE_MCF, page,
                          static_cast<long long>(rowBytes) * rows, pixels, &checked);
    if (checked && extra) ReadExtraDataMulti(page, extra, kadrix::kRecordBytes);  // left untouched otherwise
    return rc;
}

int CMrcFile::ReadTag(int tag, int* value) {
    if (tag < 0 || tag >= kTagCount || !value) return GFILE_ERR_HANDLE;
    uint8_t header[kHeaderSize];
    int rc = LoadHeader(path, Magic::Check, header);
    if (rc != 0) return rc;
    *value = static_cast<int32_t>(Word(header, kAtFirstTag + 4 * static_cast<size_t>(tag)));
    return 0;
}

int CMrcFile::WriteTag(int tag, int value) {
    if (tag < 0 || tag >= kTagCount) return GFILE_ERR_HANDLE;
    kadrix::File f(path, "rb+");
    if (!f) return GFILE_ERR_WRITE;
    uint8_t word[4];
    kadrix::PutLE32(word, static_cast<uint32_t>(value));
    if (Gfseek(f.get(), static_cast<int>(kHeaderAt + kAtFirstTag) + 4 * tag, SEEK_SET) != 0 ||
        Gfwrite(word, 1, 4, f.get()) != 4)
        return GFILE_ERR_WRITE;
    return f.close() == 0 ? 0 : GFILE_ERR_WRITE;
}

int CMrcFile::WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD*, unsigned char* extra,
                        unsigned char* pixels) {
    if (!info) return GFILE_ERR_HANDLE;
    if (info->bayer && info->bayerPattern > kLastPhase)
        return kadrix::Refuse(GFILE_ERR_WRITE, "mosaic phase " + std::to_string(info->bayerPattern) +
                                                         " is not one of the phases 0 to 3");
    uint32_t frameBytes;
    if (!FrameBytes(info->width, info->height, info->bitsPerPixel, info->bayer != 0, &frameBytes))
        return GFILE_ERR_WRITE;
    const bool compressed = type == GFILE_TYPE_MCF;
    // A record another thread encoded for this page (WriteGFileEncodedPage).
    const std::vector<uint8_t>* encoded = compressed ? kadrix::EncodedPageInHand() : nullptr;
    if (frameBytes > 0 && !pixels && !encoded) return GFILE_ERR_HANDLE;
    // Its length word must say its stream's length, or every later record is lost.
    if (encoded && (encoded->size() < 5 || kadrix::GetLE32(encoded->data()) != encoded->size() - 4 ||
                    encoded->size() - 4 > INT32_MAX))
        return kadrix::Refuse(GFILE_ERR_HANDLE, "the encoded page is no MCF record");
    const bool last = page >= static_cast<long long>(pageCount) - 1;

    // An MRF frame of no bytes stores nothing, which fails every later page.
    // A page reported written is in the kernel's hands: a full disk shows on
    // this page, not on a later one that flushes the buffer.
    auto storeFrame = [&] {
        bool stored;
        if (compressed) {
            std::vector<uint8_t> own;
            const std::vector<uint8_t>* record = encoded;
            if (!record) {
                try {
                    if (!EncodeRecord(compressor, pixels, frameBytes, &own)) return false;
                } catch (const std::bad_alloc&) {
                    return false;
                }
                record = &own;
            }
            const size_t n = record->size();
            stored = n <= UINT_MAX && Gfwrite(record->data(), 1, static_cast<unsigned>(n), stream) == n;
        } else {
            stored = frameBytes > 0 && Gfwrite(pixels, 1, frameBytes, stream) == frameBytes;
        }
        return stored && Gfflush(stream) == 0;
    };
    auto fail = [&] {
        int error = errno;  // the caller asks errno why; closing must not change it
        CloseStream();
        errno = error;
        return GFILE_ERR_WRITE;
    };

    if (page <= 0) {
        CloseStream();  // a new sequence on the same object
        if (frameIndex) {
            frameIndex->Forget();
            frameIndex->kept.Close();
        }
        stream = Gfopen(path, "wb");
        if (!stream) return GFILE_ERR_WRITE;
        if (compressed && !(compressor = libdeflate_alloc_compressor(kMcfLevel))) return fail();
        uint8_t head[kMagicSize + kHeaderSize] = {};
        memcpy(head, compressed ? kMcfMagic : kMrfMagic, 8);
        uint8_t* header = head + kMagicSize;
        kadrix::PutLE32(header + kAtHeaderSize, kHeaderSize);
        kadrix::PutLE32(header + kAtFrameCount, 1);
        kadrix::PutLE32(header + kAtWidth, info->width);
        kadrix::PutLE32(header + kAtHeight, info->height);
        kadrix::PutLE32(header + kAtBits, info->bitsPerPixel);
        kadrix::PutLE32(header + kAtMosaic, ((info->bayerPattern & 0xFFFF) << 16) | (info->bayer & 0xFFFF));
        kadrix::PutLE32(header + kAtBorderFlag, info->hasBorderData);
        kadrix::PutLE32(header + kAtFrameRate, RateWord(info->frameRate));
        if (Gfwrite(head, 1, sizeof head, stream) != sizeof head) return fail();
        if ((frameBytes > 0 || compressed) && !storeFrame()) return fail();
    } else {
        if (access(path, F_OK) != 0) return GFILE_ERR_HANDLE;
        if (!stream) return GFILE_ERR_WRITE;
        if (!storeFrame()) return fail();
        // The count follows each frame, written in place once the frame is in
        // the file: a writer that dies leaves a header that counts every page
        // it reported written. The last page sets the count the caller gave.
        if (!WriteCount(fileno(stream), last ? pageCount : page + 1)) return fail();
    }
    if (!kadrix::CommitPage(stream, static_cast<long long>(page) + 1, last)) return fail();

    if (last && CloseStream() != 0) return GFILE_ERR_WRITE;
    if (extra && info->hasBorderData) return WriteExtraDataMulti(page, pageCount, extra, kadrix::kRecordBytes);
    return 0;
}

namespace kadrix {

int SurveyMrc(const char* path, bool compressed, PageSurvey* survey) {
    uint8_t header[kHeaderSize];
    int rc = LoadHeader(path, Magic::CheckEmptyIsReadError, header);
    if (rc != 0) return rc;
    File f(path, "rb");
    long long end = f ? StreamLength(f.get()) : -1;
    if (end < 0) return GFILE_ERR_READ;
    survey->counted = static_cast<int32_t>(Word(header, kAtFrameCount));
    survey->whole = 0;
    if (compressed) {
        survey->whole = WholeRecords(f.get(), end);
        return 0;
    }
    uint32_t frameBytes;
    if (!HeaderFrameBytes(header, &frameBytes) || frameBytes == 0) return GFILE_ERR_FORMAT;
    long long frames = end > kFramesAt ? (end - kFramesAt) / frameBytes : 0;
    survey->whole = frames > INT_MAX ? INT_MAX : static_cast<int>(frames);
    return 0;
}

int RepairMrc(const char* path, int pages) {
    File f(path, "rb+");
    if (!f) return GFILE_ERR_WRITE;
    if (!WriteCount(fileno(f.get()), pages)) return GFILE_ERR_WRITE;
    return f.close() == 0 ? 0 : GFILE_ERR_WRITE;
}

}  // namespace kadrix

namespace {

int SurveyMrf(const char* path, kadrix::PageSurvey* survey) { return kadrix::SurveyMrc(path, false, survey); }
int SurveyMcf(const char* path, kadrix::PageSurvey* survey) { return kadrix::SurveyMrc(path, true, survey); }
int RepairCount(const char* path, const kadrix::PageSurvey& survey) { return kadrix::RepairMrc(path, survey.whole); }

const char* MrcTagName(int tag) {
    if (tag == 3) return "mosaic word: phase x 65536 + flag";
    if (tag == 4) return "border-data flag";
    if (tag == 63) return "frame rate in 1/1000 fps";
    if (tag >= 5) return "reserved";
    return "";
}

// MRF frames are raw and follow each other from the end of the header.
int MrfFrameLayout(const char* path, GFILE_FRAME_LAYOUT* layout) {
    uint8_t header[kHeaderSize];
    int rc = LoadHeader(path, Magic::Check, header);
    if (rc != 0) return rc;
    uint32_t frameBytes;
    if (!HeaderFrameBytes(header, &frameBytes) || frameBytes == 0) return kadrix::Refuse(GFILE_ERR_READ, "damaged MRF: unusable frame size");
    struct stat st;
    if (stat(path, &st) != 0) return GFILE_ERR_READ;
    const long long whole = st.st_size > kFramesAt ? (st.st_size - kFramesAt) / frameBytes : 0;
    const long long counted = static_cast<int32_t>(Word(header, kAtFrameCount));
    layout->first = kFramesAt;
    layout->stride = layout->frameBytes = frameBytes;
    layout->pages = static_cast<int>(counted < whole ? (counted < 0 ? 0 : counted) : whole);
    return 0;
}

}  // namespace

namespace kadrix {
namespace {

constexpr FormatDescriptor MrcDescriptor(bool compressed) {
    return Describe(compressed ? GFILE_TYPE_MCF : GFILE_TYPE_MRF, compressed ? ".MCF" : ".MRF", Construct<CMrcFile>)
        .ReadBy(GFILE_TYPE_MRF)
        // MCF answers -2 though its class reads and writes it (IsGFileTypeSupported).
        .Supported(compressed ? GFILE_ERR_UNSUPPORTED : 0)
        .With(kMultiPage | kRateInHeader | kLossless | kChecksKeptFile)
        .Writes(GFILE_WRITES_ALL)
        .Records(GFILE_RECORDS_SIDECAR)
        .Keeps(FormKeeps().Grey(Depths(1, 16)).Rgb(Depths(6, 16)).Mosaic(Depths(6, 16), 15))
        .MosaicPhase(GFILE_PHASE_HEADER)
        .Count(GFILE_COUNT_HEADER, compressed ? SurveyMcf : SurveyMrf, RepairCount)
        .Sniff(compressed ? [](const uint8_t* b, size_t n) { return HasMagic(b, n, "QIB-MCF", 7); }
                          : [](const uint8_t* b, size_t n) { return HasMagic(b, n, "QIB-MRF", 7); })
        .Tags(MrcTagName)
        .FrameLayout(compressed ? nullptr : MrfFrameLayout)
        .EncodePage(compressed ? EncodeMcfPage : nullptr);
}

}  // namespace

constexpr FormatDescriptor kMrfFormat = MrcDescriptor(false);
constexpr FormatDescriptor kMcfFormat = MrcDescriptor(true);
}  // namespace kadrix

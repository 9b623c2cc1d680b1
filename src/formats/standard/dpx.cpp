// DPX pages with the library's own reader and writer: a 2048-byte header of
// five blocks (generic 768, image 640, orientation 256, film 256,
// television 128 bytes) and one image element at offset 2048. Files are
// written in the host's byte order; the magic number tells a reader which
// order a file has. Undefined fields hold 0xFF bytes.
//
// Legacy convention (the camera's files): 10-bit samples are packed three to
// a 32-bit word: bits 2-11, 12-21 and 22-31 (an RGB pixel: blue, green, red;
// luminance: the image's samples in turn, without regard to rows). 8- and
// 12-bit samples are the caller's bytes or 16-bit words, rows unpadded, 8-bit
// colour in the caller's blue, green, red order.
//
// Standard convention (as other DPX readers and writers have it): files are
// written big-endian (read in either order); colour is red, green, blue on disk; every row starts on a 32-bit boundary; 8- and
// 16-bit samples are packed (packing 0); 10-bit samples fill 32-bit words,
// method A (packing 1): the first of three in bits 22-31 for RGB, the first
// pixel of three in bits 2-11 for luminance... as the writers of the corpus
// do it; 12-bit samples fill 16-bit words, method A (sample << 4). Files
// filled by method B (packing 2: the padding at the top of each word, the
// samples below it) are read too. 10- and
// 12-bit samples packed (packing 0, as OpenImageIO writes 12 bits) are read
// too: one stream of bits from the least significant bit of each 32-bit word
// up, every row starting on a word. 8-, 12- and 16-bit rows from writers
// that leave them unpadded are recognised by the file's length. The per-frame record goes into the user-data area:
//   offset 2048: 32-byte user identification "BORDER_DATA", NUL-padded;
//   offset 2080: the 1024-byte BORDER_DATA record as the caller gave it;
// the image data then starts at 3104 (the header's image offset says so).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/convention.h"
#include "core/internal.h"
#include "core/registry.h"
#include "formats/standard/pack10.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t kMagic = 0x53445058;  // "SDPX" in the file's own order
constexpr uint32_t kDataOffset = 2048;
constexpr size_t kGenericBlock = 768, kImageBlock = 640;
constexpr uint8_t kDescriptorRgb = 50, kDescriptorLuma = 6;

// Header offsets within the whole header.
constexpr size_t kAtImageOffset = 4, kAtFileSize = 16;
constexpr size_t kAtElements = 770, kAtWidth = 772, kAtHeight = 776, kAtDescriptor = 800, kAtBitSize = 803,
                 kAtEncoding = 806;

template <class T>
void PutAt(uint8_t* header, size_t at, T value) {
    memcpy(header + at, &value, sizeof value);
}

template <class T>
T GetAt(const uint8_t* header, size_t at) {
    T value;
    memcpy(&value, header + at, sizeof value);
    return value;
}

using Buffer = std::unique_ptr<unsigned char, void (*)(void*)>;
Buffer Allocate(size_t bytes) { return Buffer(static_cast<unsigned char*>(malloc(bytes ? bytes : 1)), free); }

// Packed words of 10-bit samples converted a block at a time (1 MiB): small
// enough to stay in the processor's cache between the conversion and the
// copy, large enough that the read and write calls cost little.
constexpr size_t kPackedBlockWords = 256u << 10;

// Bytes of pixel data stored for `bits` bits per pixel; 0 for a depth that
// has no stored form.
uint64_t StoredBytes(uint64_t w, uint64_t h, unsigned bits) {
    switch (bits) {
        case 8: return w * h;
        case 10: return 4 * (w * h / 3);
        case 12: return 2 * w * h;
        case 24: return 3 * w * h;
        case 30: return 4 * w * h;
        case 36: return 6 * w * h;
        default: return 0;
    }
}

struct DpxHeader {
    bool swap;
    uint32_t dataOffset;
    uint32_t fileSize;  // the writer's total, 0xFFFFFFFF when undefined
    uint32_t userDataLength;
    uint16_t elements;
    uint32_t width, height;
    uint8_t descriptor, bitSize;
    uint16_t packing;
    uint16_t encoding;  // as stored; only zero matters
};

constexpr size_t kAtUserDataLength = 32, kAtPacking = 804;
constexpr size_t kUserIdBytes = 32;
const char kUserId[] = "BORDER_DATA";

// Reads and decodes the generic and image blocks. 0, -1 or -3.
int ReadDpxHeader(FILE* f, DpxHeader* h) {
    uint8_t header[kGenericBlock + kImageBlock];
    if (fread(header, 1, kGenericBlock, f) != kGenericBlock) return GFILE_ERR_READ;
    uint32_t magic = GetAt<uint32_t>(header, 0);
    if (magic == kMagic)
        h->swap = false;
    else if (lchge(magic, 1) == kMagic)
        h->swap = true;
    else
        return GFILE_ERR_FORMAT;
    if (fread(header + kGenericBlock, 1, kImageBlock, f) != kImageBlock) return GFILE_ERR_READ;
    const int swap = h->swap;
    h->dataOffset = lchge(GetAt<uint32_t>(header, kAtImageOffset), swap);
    h->fileSize = lchge(GetAt<uint32_t>(header, kAtFileSize), swap);
    h->elements = schge(GetAt<uint16_t>(header, kAtElements), swap);
    h->width = lchge(GetAt<uint32_t>(header, kAtWidth), swap);
    h->height = lchge(GetAt<uint32_t>(header, kAtHeight), swap);
    h->userDataLength = lchge(GetAt<uint32_t>(header, kAtUserDataLength), swap);
    h->descriptor = header[kAtDescriptor];
    h->bitSize = header[kAtBitSize];
    h->packing = schge(GetAt<uint16_t>(header, kAtPacking), swap);
    h->encoding = GetAt<uint16_t>(header, kAtEncoding);
    return 0;
}

void BuildHeader(const _GFILE_INFO& info, uint8_t* header) {
    const unsigned b = info.bitsPerPixel;
    const bool rgb = b > 23;
    const unsigned s = rgb ? b / 3 : b;
    const uint32_t w = info.width, h = info.height;
    const uint64_t referenceHigh = s < 32 ? (1ull << s) - 1 : 0xFFFFFFFFull;

    memset(header, 0xFF, kDataOffset);
    // Generic file information.
    PutAt<uint32_t>(header, 0, kMagic);
    PutAt<uint32_t>(header, kAtImageOffset, kDataOffset);
    memcpy(header + 8, "V1.0", 5);
    PutAt<uint32_t>(header, kAtFileSize, static_cast<uint32_t>(kDataOffset + StoredBytes(w, h, b)));
    PutAt<uint32_t>(header, 20, 1);     // ditto key
    PutAt<uint32_t>(header, 24, 1664);  // generic header length
    PutAt<uint32_t>(header, 28, 384);   // industry header length
    PutAt<uint32_t>(header, 32, 0);     // user data length
    header[160] = header[260] = header[460] = 0;  // empty creator, project, rights texts
    // Image information, element 1.
    PutAt<uint16_t>(header, 768, 0);  // orientation
    PutAt<uint16_t>(header, kAtElements, 1);
    PutAt<uint32_t>(header, kAtWidth, w);
    PutAt<uint32_t>(header, kAtHeight, h);
    PutAt<uint32_t>(header, 780, 0);  // data sign
    PutAt<uint32_t>(header, 784, 0);  // reference low data code
    PutAt<float>(header, 788, 0.0f);
    PutAt<uint32_t>(header, 792, static_cast<uint32_t>(referenceHigh));
    PutAt<float>(header, 796, static_cast<float>(referenceHigh));
    header[kAtDescriptor] = rgb ? kDescriptorRgb : kDescriptorLuma;
    header[801] = 2;  // linear
    header[802] = 0;  // user-defined colorimetry
    header[kAtBitSize] = static_cast<uint8_t>(s);
    PutAt<uint16_t>(header, 804, 1);  // packing: filled 32-bit words
    PutAt<uint16_t>(header, kAtEncoding, 0);
    PutAt<uint32_t>(header, 808, kDataOffset);
    PutAt<uint32_t>(header, 812, 0);  // end-of-line padding
    PutAt<uint32_t>(header, 816, 0);  // end-of-image padding
    // Image orientation.
    PutAt<uint32_t>(header, 1408, 0);
    PutAt<uint32_t>(header, 1412, 0);
    PutAt<float>(header, 1416, static_cast<float>(w / 2));
    PutAt<float>(header, 1420, static_cast<float>(h / 2));
    PutAt<uint32_t>(header, 1424, w);
    PutAt<uint32_t>(header, 1428, h);
    PutAt<uint32_t>(header, 1628, 1);  // pixel shape 1:1
    PutAt<uint32_t>(header, 1632, 1);
    // Television information: only the frame rate.
    PutAt<float>(header, 1940, info.frameRate);
}

// Writes the pixel data of `bits` bits per pixel; false for a write error
// or a depth without a stored form.
bool WritePixels(FILE* f, const _GFILE_INFO& info, const unsigned char* pixels) {
    const size_t w = info.width, h = info.height;
    const unsigned b = info.bitsPerPixel;
    switch (b) {
        case 8:
        case 12:
        case 24:
        case 36: {
            size_t bytes = static_cast<size_t>(StoredBytes(w, h, b));
            return fwrite(pixels, 1, bytes, f) == bytes;
        }
        case 10:    // luminance: three samples to a word, rows disregarded
        case 30: {  // colour: a pixel (blue, green, red) to a word
            const size_t words = b == 10 ? w * h / 3 : w * h;
            Buffer packed = Allocate(4 * std::min(words, kPackedBlockWords));
            if (!packed) return false;
            for (size_t at = 0; at < words; at += kPackedBlockWords) {
                const size_t count = std::min(kPackedBlockWords, words - at);
                kadrix::pack10::Pack10(pixels + 6 * at, count, packed.get(), 0xFFFF, false);
                if (fwrite(packed.get(), 4, count, f) != count) return false;
            }
            return true;
        }
        default:
            return false;
    }
}

int ReadLegacyPixels(FILE* f, const DpxHeader& h, size_t rowBytes, size_t rows, unsigned char* pixels) {
    if (h.descriptor != kDescriptorRgb && h.descriptor != kDescriptorLuma) return GFILE_ERR_FORMAT;
    const unsigned components = h.descriptor == kDescriptorRgb ? 3 : 1;
    if (h.bitSize != 8 && h.bitSize != 10 && h.bitSize != 12) return GFILE_ERR_FORMAT;
    uint32_t frame;  // the frame in the caller's layout
    if (!kadrix::CheckedFrameBytes(h.width, h.height, components * (h.bitSize == 8 ? 8 : 16), &frame))
        return GFILE_ERR_READ;
    if (kadrix::Seek64(f, h.dataOffset, SEEK_SET) != 0) return GFILE_ERR_READ;

    if (h.bitSize != 10) {
        // Stored as the caller's bytes or words.
        uint64_t request;
        if (!kadrix::MulU64(rowBytes, rows, &request)) return GFILE_ERR_READ;
        if (!pixels || request == 0) return 0;
        size_t got = fread(pixels, 1, static_cast<size_t>(request), f);
        if (got == 0 || got < (request < frame ? request : frame)) return GFILE_ERR_READ;
        if (h.bitSize == 12 && h.swap) {
            for (size_t i = 0; i + 1 < got; i += 2) std::swap(pixels[i], pixels[i + 1]);
        }
        return 0;
    }
    if (!pixels) return 0;
    // 10 bits: the frame as the header gives it, three samples to a word
    // (colour: a pixel to a word), into no more than the caller's rows.
    uint64_t room;
    if (!kadrix::MulU64(rowBytes, rows, &room)) return GFILE_ERR_READ;
    const size_t words = components == 3 ? size_t(h.width) * h.height : size_t(h.width) * h.height / 3;
    const size_t whole = static_cast<size_t>(std::min<uint64_t>(words, room / 6));
    Buffer packed = Allocate(4 * std::min(words, kPackedBlockWords));
    if (!packed) return GFILE_ERR_READ;
    for (size_t at = 0; at < words && 6 * at < room; at += kPackedBlockWords) {
        const size_t count = std::min(kPackedBlockWords, words - at);
        if (fread(packed.get(), 4, count, f) != count) return GFILE_ERR_READ;
        const size_t fit = std::min(count, whole - std::min(whole, at));
        kadrix::pack10::Unpack10(packed.get(), fit, pixels + 6 * at, h.swap);
        if (fit < count) {  // the caller's buffer ends inside this word
            unsigned char last[6];
            kadrix::pack10::Unpack10(packed.get() + 4 * fit, 1, last, h.swap);
            memcpy(pixels + 6 * (at + fit), last, static_cast<size_t>(room - 6 * (at + fit)));
        }
    }
    return 0;
}

// --- the standard convention ---

// The stored rows read in one call and converted while they are still in
// the processor's cache: 1 MiB measured fastest for 1280 x 1024 pages
// (fewer read calls; larger blocks gained nothing, 32 KiB lost a third).
constexpr size_t kBlockBytes = 1u << 20;
// Runs of at least this many bytes start where the stores are aligned.
constexpr size_t kAlignedRunBytes = 32u << 10;

inline size_t Align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// Bytes of one stored row in the standard form; 0 for a depth without one.
size_t StandardRowBytes(size_t w, unsigned components, unsigned bitSize) {
    switch (bitSize) {
        case 8: return Align4(w * components);
        case 10: return 4 * ((w * components + 2) / 3);
        case 12:
        case 16: return Align4(2 * w * components);
        default: return 0;
    }
}

using kadrix::dpx::Conversion;

// One 16-bit sample of `src` as `c` converts it.
inline uint16_t ConvertWord(const Conversion& c, const unsigned char* src) {
    uint16_t v;
    memcpy(&v, src, 2);
    v = static_cast<uint16_t>(v << c.left);
    if (c.swap) v = __builtin_bswap16(v);
    return static_cast<uint16_t>(v >> c.right);
}

// Samples [first, last) of `src` into `dst` (which may be `src` when
// `first` begins a pixel), whole pixels when colour.
void ConvertPlain(const Conversion& c, unsigned char* dst, const unsigned char* src, size_t first, size_t last) {
    const size_t s = c.sampleBytes;
    if (!c.rgb) {
        for (size_t i = first; i < last; ++i) {
            const uint16_t v = ConvertWord(c, src + 2 * i);
            memcpy(dst + 2 * i, &v, 2);
        }
        return;
    }
    // A pixel begun by the vector form (never in place): sample by sample.
    for (; first % 3 != 0 && first < last; ++first) {
        const size_t from = first + 2 - 2 * (first % 3);
        if (s == 1) {
            dst[first] = src[from];
        } else {
            const uint16_t v = ConvertWord(c, src + 2 * from);
            memcpy(dst + 2 * first, &v, 2);
        }
    }
    for (size_t i = first; i + 3 <= last; i += 3) {
        if (s == 1) {
            const unsigned char red = src[i], blue = src[i + 2];
            dst[i + 1] = src[i + 1];
            dst[i] = blue;
            dst[i + 2] = red;
            continue;
        }
        const uint16_t v[3] = {ConvertWord(c, src + 2 * i + 4), ConvertWord(c, src + 2 * i + 2),
                               ConvertWord(c, src + 2 * i)};
        memcpy(dst + 2 * i, v, sizeof v);
    }
}

#if defined(__x86_64__)
// One vector of 32 bytes as ConvertPlain gives it, from `x`, the bytes
// themselves, `ahead`, the bytes two samples on, and `behind`, two samples
// back: the last two are blended in where `next` and `back` say (samples
// 0 and 2 of a pixel).
template <size_t S, bool Rgb>
KADRIX_AVX2 inline __m256i ConvertVector(__m256i x, __m256i ahead, __m256i behind, __m256i next, __m256i back,
                                         bool swap, __m256i bswap, __m128i left, __m128i right) {
    if (Rgb) x = _mm256_blendv_epi8(_mm256_blendv_epi8(x, ahead, next), behind, back);
    if (S == 2) {
        x = _mm256_sll_epi16(x, left);
        if (swap) x = _mm256_shuffle_epi8(x, bswap);
        x = _mm256_srl_epi16(x, right);
    }
    return x;
}

template <size_t S>
KADRIX_AVX2 inline __m256i Load(const unsigned char* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// Samples from `first` (the first of a pixel) on, three vectors of 32 bytes
// at a time, then single ones, while `last` allows; colour keeps two samples of margin on
// either side. Every vector's bytes are loaded before the one before it is
// stored, so `dst` may be `src`. Returns the end sample, the first of a
// pixel.
template <size_t S, bool Rgb>
KADRIX_AVX2 size_t ConvertAvx2(const Conversion& c, unsigned char* dst, const unsigned char* src, size_t first,
                               size_t last) {
    constexpr size_t perVector = 32 / S, group = 3 * 32;
    constexpr ptrdiff_t two = 2 * S;
    // Samples 0 and 2 of a pixel in the three vectors of a group.
    struct Masks {
        alignas(32) unsigned char next[3][32], back[3][32];
    };
    static const Masks masks = [] {
        Masks m;
        for (size_t v = 0; v < 3; ++v)
            for (size_t b = 0; b < 32; ++b) {
                const size_t phase = (v * perVector + b / S) % 3;
                m.next[v][b] = phase == 0 ? 0xFF : 0;
                m.back[v][b] = phase == 2 ? 0xFF : 0;
            }
        return m;
    }();
    __m256i next[3], back[3];
    for (size_t v = 0; v < 3; ++v) {
        next[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(masks.next[v]));
        back[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(masks.back[v]));
    }
    const __m256i bswap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4,
                                           7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const __m128i left = _mm_cvtsi32_si128(c.left), right = _mm_cvtsi32_si128(c.right);
    size_t i = first;
    if (i + (dst != src ? 1 : 3) * perVector > last) return i;
    __m256i behind = Rgb ? Load<S>(src + i * S - two) : _mm256_setzero_si256();
    for (; i + 3 * perVector <= last; i += 3 * perVector) {
        const unsigned char* from = src + i * S;
        const __m256i x0 = Load<S>(from), x1 = Load<S>(from + 32), x2 = Load<S>(from + 64);
        __m256i a0 = x0, a1 = x1, a2 = x2, b1 = x1, b2 = x2, following = x2;
        if (Rgb) {
            a0 = Load<S>(from + two), a1 = Load<S>(from + 32 + two), a2 = Load<S>(from + 64 + two);
            b1 = Load<S>(from + 32 - two), b2 = Load<S>(from + 64 - two);
            // The next group's bytes two samples back, before this group's
            // stores overwrite them (read only when there is a next group).
            if (i + 4 * perVector <= last) following = Load<S>(from + group - two);
        }
        const __m256i y0 = ConvertVector<S, Rgb>(x0, a0, behind, next[0], back[0], c.swap, bswap, left, right);
        const __m256i y1 = ConvertVector<S, Rgb>(x1, a1, b1, next[1], back[1], c.swap, bswap, left, right);
        const __m256i y2 = ConvertVector<S, Rgb>(x2, a2, b2, next[2], back[2], c.swap, bswap, left, right);
        unsigned char* to = dst + i * S;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), y0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), y1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 64), y2);
        behind = following;
    }
    // Fewer than three vectors left: one at a time, ending inside a pixel,
    // when not converting in place.
    for (size_t v = 0; dst != src && i + perVector <= last; i += perVector, ++v) {
        const unsigned char* from = src + i * S;
        const __m256i x = Load<S>(from);
        __m256i ahead = x, following = x;
        if (Rgb) {
            ahead = Load<S>(from + two);
            if (i + 2 * perVector <= last) following = Load<S>(from + 32 - two);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i * S),
                            ConvertVector<S, Rgb>(x, ahead, behind, next[v], back[v], c.swap, bswap, left, right));
        behind = following;
    }
    return i;
}

// The word shifts and byte swap of ConvertVector on 64 bytes.
template <size_t S>
KADRIX_AVX512 inline __m512i Finish512(__m512i x, bool swap, __m512i bswap, __m128i left, __m128i right) {
    if (S == 2) {
        x = _mm512_sll_epi16(x, left);
        if (swap) x = _mm512_shuffle_epi8(x, bswap);
        x = _mm512_srl_epi16(x, right);
    }
    return x;
}

// The form of ConvertAvx2 with vectors of 64 bytes.
template <size_t S, bool Rgb>
KADRIX_AVX512 size_t ConvertAvx512(const Conversion& c, unsigned char* dst, const unsigned char* src, size_t first,
                                   size_t last) {
    constexpr size_t perVector = 64 / S, group = 3 * 64;
    constexpr ptrdiff_t two = 2 * S;
    // Samples 0 and 2 of a pixel in the three vectors of a group.
    struct Masks {
        __mmask64 next[3], back[3];
    };
    static const Masks masks = [] {
        Masks m{};
        for (size_t v = 0; v < 3; ++v)
            for (size_t b = 0; b < 64; ++b) {
                const size_t phase = (v * perVector + b / S) % 3;
                if (phase == 0) m.next[v] |= __mmask64{1} << b;
                if (phase == 2) m.back[v] |= __mmask64{1} << b;
            }
        return m;
    }();
    const __mmask64* next = masks.next;
    const __mmask64* back = masks.back;
    const __m512i bswap = _mm512_set4_epi32(0x0E0F0C0D, 0x0A0B0809, 0x06070405, 0x02030001);
    const __m128i left = _mm_cvtsi32_si128(c.left), right = _mm_cvtsi32_si128(c.right);
    size_t i = first;
    if (i + (dst != src ? 1 : 3) * perVector > last) return i;
    __m512i behind = Rgb ? _mm512_loadu_si512(src + i * S - two) : _mm512_setzero_si512();
    for (; i + 3 * perVector <= last; i += 3 * perVector) {
        const unsigned char* from = src + i * S;
        __m512i x0 = _mm512_loadu_si512(from), x1 = _mm512_loadu_si512(from + 64), x2 = _mm512_loadu_si512(from + 128);
        __m512i following = behind;
        if (Rgb) {
            // Whole loads blended: masked loads that split cache lines are slow.
            x0 = _mm512_mask_blend_epi8(next[0], x0, _mm512_loadu_si512(from + two));
            x1 = _mm512_mask_blend_epi8(next[1], x1, _mm512_loadu_si512(from + 64 + two));
            x2 = _mm512_mask_blend_epi8(next[2], x2, _mm512_loadu_si512(from + 128 + two));
            x0 = _mm512_mask_blend_epi8(back[0], x0, behind);
            x1 = _mm512_mask_blend_epi8(back[1], x1, _mm512_loadu_si512(from + 64 - two));
            x2 = _mm512_mask_blend_epi8(back[2], x2, _mm512_loadu_si512(from + 128 - two));
            // The next group's bytes two samples back, before this group's
            // stores overwrite them (read only when there is a next group).
            if (i + 4 * perVector <= last) following = _mm512_loadu_si512(from + group - two);
        }
        unsigned char* to = dst + i * S;
        _mm512_storeu_si512(to, Finish512<S>(x0, c.swap, bswap, left, right));
        _mm512_storeu_si512(to + 64, Finish512<S>(x1, c.swap, bswap, left, right));
        _mm512_storeu_si512(to + 128, Finish512<S>(x2, c.swap, bswap, left, right));
        behind = following;
    }
    // Fewer than three vectors left: one at a time, ending inside a pixel,
    // when not converting in place.
    for (size_t v = 0; dst != src && i + perVector <= last; i += perVector, ++v) {
        const unsigned char* from = src + i * S;
        __m512i x = _mm512_loadu_si512(from), following = behind;
        if (Rgb) {
            x = _mm512_mask_blend_epi8(next[v], x, _mm512_loadu_si512(from + two));
            x = _mm512_mask_blend_epi8(back[v], x, behind);
            if (i + 2 * perVector <= last) following = _mm512_loadu_si512(from + 64 - two);
        }
        _mm512_storeu_si512(dst + i * S, Finish512<S>(x, c.swap, bswap, left, right));
        behind = following;
    }
    return i;
}

// Colour rows into other memory, one 16-byte shuffle for every 5 pixels of
// 8-bit samples or 2 of 16-bit ones (each store's last bytes are written
// again by the next one): unaligned rows go faster so than with the wide
// forms. Returns the samples done, whole pixels.
KADRIX_AVX2 size_t ShuffleRowAvx2(const Conversion& c, unsigned char* dst, const unsigned char* src, size_t n) {
    static const unsigned char kBytes[16] = {2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15};
    static const unsigned char kWords[16] = {4, 5, 2, 3, 0, 1, 10, 11, 8, 9, 6, 7, 12, 13, 14, 15};
    static const unsigned char kWordsSwapped[16] = {5, 4, 3, 2, 1, 0, 11, 10, 9, 8, 7, 6, 12, 13, 14, 15};
    const size_t s = c.sampleBytes, step = s == 1 ? 15 : 12, bytes = n * s;
    const __m128i order = _mm_loadu_si128(
        reinterpret_cast<const __m128i*>(s == 1 ? kBytes : c.swap ? kWordsSwapped : kWords));
    const __m128i left = _mm_cvtsi32_si128(c.left), right = _mm_cvtsi32_si128(c.right);
    size_t at = 0;
    for (; at + 16 <= bytes; at += step) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at));
        if (s == 2) v = _mm_sll_epi16(v, left);
        v = _mm_shuffle_epi8(v, order);
        if (s == 2) v = _mm_srl_epi16(v, right);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), v);
    }
    return at / s;
}
#endif

// `n` samples (whole pixels when colour) of `src` into `dst`, which may be
// `src`. Colour rows into other memory take the 16-byte shuffles; the wide
// forms start at a pixel where `dst` is aligned to the vector in long runs,
// so that no store splits a cache line. The plain form does the samples
// before and after them, last, as the wide forms read beyond their own.
template <kadrix::simd::Form F>
void ConvertForm(const Conversion& c, unsigned char* dst, const unsigned char* src, size_t n) {
    if (!c.rgb && (c.sampleBytes == 1 || (!c.swap && !c.left && !c.right))) {
        if (dst != src) memcpy(dst, src, n * c.sampleBytes);
        return;
    }
    size_t first = 0, done = 0;
#if defined(__x86_64__)
    const size_t s = c.sampleBytes, pixel = c.rgb ? 3 : 1;
    const size_t width = F >= kadrix::simd::kAvx512 ? 64 : 32;
    if (F >= kadrix::simd::kAvx2 && c.rgb && dst != src) {
        done = ShuffleRowAvx2(c, dst, src, n);
    } else if (F >= kadrix::simd::kAvx2 && n >= 2 * pixel + width / s) {
        first = pixel;  // two samples of margin for colour
        // Aligned only where the plain samples before it are few beside the
        // run: a block, not a row.
        const uintptr_t address = reinterpret_cast<uintptr_t>(dst);
        if (address % s == 0 && n * s >= kAlignedRunBytes)
            while ((address + first * s) % width != 0) first += pixel;
        const size_t last = n - (c.rgb ? 2 : 0);
        if (width == 64)
            done = s == 1 ? ConvertAvx512<1, true>(c, dst, src, first, last)
                   : c.rgb ? ConvertAvx512<2, true>(c, dst, src, first, last)
                           : ConvertAvx512<2, false>(c, dst, src, first, last);
        else
            done = s == 1 ? ConvertAvx2<1, true>(c, dst, src, first, last)
                   : c.rgb ? ConvertAvx2<2, true>(c, dst, src, first, last)
                           : ConvertAvx2<2, false>(c, dst, src, first, last);
    }
#endif
    ConvertPlain(c, dst, src, 0, first);
    ConvertPlain(c, dst, src, std::max(first, done), n);
}

void Convert(const Conversion& c, unsigned char* dst, const unsigned char* src, size_t n) {
    kadrix::kernels::kDpxConvert.Active()(c, dst, src, n);
}

// The conversion between the stored samples of `bitSize` bits and the
// caller's: reading shifts 12-bit samples right after the byte swap,
// writing left before it.
Conversion StoredConversion(unsigned bitSize, bool rgb, bool swap, bool reading) {
    const int shift = bitSize == 12 ? 4 : 0;
    return {bitSize == 8 ? 1u : 2u, rgb, swap && bitSize != 8, reading ? shift : 0, reading ? 0 : shift};
}

// Reading 12-bit samples filled by method B (packing 2): each in the low 12
// bits of its word, unshifted; ClearPadding then clears the 4 bits above.
Conversion MethodBConversion(bool rgb, bool swap) { return {2u, rgb, swap, 0, 0}; }

void ClearPadding(unsigned char* words, size_t n) {
    for (size_t i = 0; i < n; ++i) PutAt<uint16_t>(words, 2 * i, static_cast<uint16_t>(GetAt<uint16_t>(words, 2 * i) & 0x0FFF));
}

// A row of 10-bit words filled by method B (the 2 bits of padding at the
// top, the samples in bits 0-29) in place into method A's layout (samples
// in bits 2-31), which the unpacking takes.
void MethodBToA(unsigned char* row, size_t words, bool swap) {
    for (size_t i = 0; i < words; ++i)
        PutAt<uint32_t>(row, 4 * i, lchge(lchge(GetAt<uint32_t>(row, 4 * i), swap) << 2, swap));
}

// Samples of 10 bits, three to a word (colour: red, green, blue from the
// top bits down, the caller's blue, green, red from the bottom up;
// luminance: three pixels from the bottom bits up), into the caller's words.
// A row's last word may hold fewer than three.
void Unpack10Row(const unsigned char* src, size_t n, unsigned char* out, bool swap) {
    const size_t whole = n / 3;
    kadrix::pack10::Unpack10(src, whole, out, swap);
    if (n % 3 != 0) {
        unsigned char last[6];
        kadrix::pack10::Unpack10(src + 4 * whole, 1, last, swap);
        memcpy(out + 6 * whole, last, 2 * (n % 3));
    }
}

// The other way: `n` samples into a row of words, the last one filled with
// zeros.
void Pack10Row(const unsigned char* src, size_t n, unsigned char* row, bool swap) {
    const size_t whole = n / 3;
    kadrix::pack10::Pack10(src, whole, row, 0x3FF, swap);
    if (n % 3 != 0) {
        unsigned char last[6] = {};
        memcpy(last, src + 6 * whole, 2 * (n % 3));
        kadrix::pack10::Pack10(last, 1, row + 4 * whole, 0x3FF, swap);
    }
}

// Samples of 10 or 12 bits packed end to end (packing 0): a stream of bits
// from the least significant bit of each 32-bit word up; red, green, blue
// into the caller's blue, green, red words.
void UnpackBitStreamRow(const DpxHeader& h, bool rgb, const unsigned char* src, unsigned char* out, size_t n) {
    const unsigned bits = h.bitSize;
    for (size_t i = 0; i < n; ++i) {
        const size_t first = i * bits, word = first / 32;
        const unsigned at = static_cast<unsigned>(first % 32);
        uint64_t v = lchge(GetAt<uint32_t>(src, 4 * word), h.swap);
        if (at + bits > 32) v |= static_cast<uint64_t>(lchge(GetAt<uint32_t>(src, 4 * (word + 1)), h.swap)) << 32;
        const unsigned k = static_cast<unsigned>(i % 3);
        const size_t to = rgb ? i - k + (2 - k) : i;
        PutAt<uint16_t>(out, 2 * to, static_cast<uint16_t>((v >> at) & ((1u << bits) - 1)));
    }
}

int PixelsEndEarly() { return kadrix::Refuse(GFILE_ERR_READ, "truncated DPX file: the pixels end early"); }

int ReadStandardPixels(FILE* f, const DpxHeader& h, size_t rowBytes, size_t rows, unsigned char* pixels) {
    const unsigned components = h.descriptor == kDescriptorRgb ? 3 : 1;
    const bool rgb = components == 3;
    if (h.descriptor != kDescriptorRgb && h.descriptor != kDescriptorLuma)
        return kadrix::Refuse("DPX with image element descriptor other than RGB (50) and luminance (6)");
    if (h.bitSize != 8 && h.bitSize != 10 && h.bitSize != 12 && h.bitSize != 16)
        return kadrix::Refuse("DPX with samples of other than 8, 10, 12 or 16 bits");
    const bool bitStream = (h.bitSize == 10 || h.bitSize == 12) && h.packing == 0;
    const bool methodB = (h.bitSize == 10 || h.bitSize == 12) && h.packing == 2;
    if ((h.bitSize == 10 || h.bitSize == 12) && h.packing != 1 && !bitStream && !methodB)
        return kadrix::Refuse(GFILE_ERR_UNSUPPORTED, std::to_string(h.bitSize) + "-bit DPX with packing " +
                                                         std::to_string(h.packing) + " is not supported");
    uint32_t frame;  // the frame in the caller's layout
    if (!kadrix::CheckedFrameBytes(h.width, h.height, components * (h.bitSize == 8 ? 8 : 16), &frame))
        return GFILE_ERR_READ;
    size_t stored = bitStream ? 4 * ((static_cast<size_t>(h.width) * components * h.bitSize + 31) / 32)
                              : StandardRowBytes(h.width, components, h.bitSize);
    // Some writers leave 8-, 12- and 16-bit rows unpadded: the file is then
    // too short for padded rows but holds the unpadded ones exactly, or as far
    // as the header's own file size goes. A padded file cut short is neither,
    // and fails as a cut file, never read with its rows shifted.
    const size_t unpadded = h.bitSize == 10 || bitStream ? stored
                                                         : static_cast<size_t>(h.width) * components * (h.bitSize == 8 ? 1 : 2);
    if (unpadded != stored) {
        const long long length = kadrix::LengthBeforeTrailer(f);
        const long long available = length - static_cast<long long>(h.dataOffset);
        const long long need = static_cast<long long>(unpadded) * h.height;
        const bool sizeKnown = h.fileSize != 0 && h.fileSize != 0xFFFFFFFFu;
        const bool whole = sizeKnown ? static_cast<long long>(h.fileSize) <= length : available == need;
        if (available < static_cast<long long>(stored) * h.height && available >= need && whole) stored = unpadded;
    }
    const size_t outRow = frame / h.height, samples = static_cast<size_t>(h.width) * components;
    if (!pixels || rowBytes == 0 || rows == 0) return 0;
    if (rowBytes < outRow) return kadrix::Refuse("DPX rows shorter than the image width");
    if (rows > h.height) rows = h.height;
    if (kadrix::Seek64(f, h.dataOffset, SEEK_SET) != 0) return GFILE_ERR_READ;
    if (h.bitSize == 8 && !rgb && stored == outRow && rowBytes == outRow)
        return fread(pixels, outRow, rows, f) == rows ? 0 : PixelsEndEarly();  // as stored
    if (h.bitSize != 10 && !bitStream && stored == outRow && rowBytes == outRow) {
        // Rows as long as the caller's, without padding: read into place
        // and converted there, a block at a time, while the block is still
        // in the processor's cache.
        const size_t blockRows = std::max<size_t>(1, kBlockBytes / stored);
        const Conversion conversion = methodB ? MethodBConversion(rgb, h.swap) : StoredConversion(h.bitSize, rgb, h.swap, true);
        for (size_t y0 = 0; y0 < rows; y0 += blockRows) {
            const size_t count = std::min(blockRows, rows - y0);
            unsigned char* at = pixels + y0 * rowBytes;
            if (fread(at, stored, count, f) != count) return PixelsEndEarly();
            Convert(conversion, at, at, samples * count);
            if (methodB) ClearPadding(at, samples * count);
        }
        return 0;
    }
    // Padded (and packed) rows go through a buffer of their own, a row
    // converted at a time straight into the caller's.
    const size_t bufferRows = std::max<size_t>(1, kBlockBytes / stored);
    Buffer block = Allocate(bufferRows * stored);
    if (!block) return GFILE_ERR_READ;
    const Conversion conversion = methodB ? MethodBConversion(rgb, h.swap) : StoredConversion(h.bitSize, rgb, h.swap, true);
    for (size_t y0 = 0; y0 < rows; y0 += bufferRows) {
        const size_t count = std::min(bufferRows, rows - y0);
        if (fread(block.get(), stored, count, f) != count) return PixelsEndEarly();
        for (size_t y = 0; y < count; ++y) {
            unsigned char* src = block.get() + y * stored;
            unsigned char* out = pixels + (y0 + y) * rowBytes;
            if (bitStream) {
                UnpackBitStreamRow(h, rgb, src, out, samples);
            } else if (h.bitSize == 10) {
                if (methodB) MethodBToA(src, stored / 4, h.swap);
                Unpack10Row(src, samples, out, h.swap);
            } else {
                Convert(conversion, out, src, samples);
                if (methodB) ClearPadding(out, samples);
            }
        }
    }
    return 0;
}

// The numeric header fields that BuildHeader fills, as (offset, width):
// what changes when the header is stored big-endian.
const struct {
    uint16_t at;
    uint8_t width;
} kNumericFields[] = {
    {0, 4},    {kAtImageOffset, 4}, {kAtFileSize, 4}, {20, 4},   {24, 4},   {28, 4},   {kAtUserDataLength, 4},
    {768, 2},  {kAtElements, 2},    {kAtWidth, 4},    {kAtHeight, 4}, {780, 4}, {784, 4}, {788, 4},
    {792, 4},  {796, 4},            {kAtPacking, 2},  {kAtEncoding, 2}, {808, 4}, {812, 4}, {816, 4},
    {1408, 4}, {1412, 4},           {1416, 4},        {1420, 4}, {1424, 4}, {1428, 4}, {1628, 4},
    {1632, 4}, {1940, 4},
};

void HeaderToOtherOrder(uint8_t* header) {
    for (const auto& field : kNumericFields)
        for (unsigned i = 0; i < field.width / 2u; ++i)
            std::swap(header[field.at + i], header[field.at + field.width - 1 - i]);
}

// Writes the pixels in the standard form, words in the other byte order when
// `swap`; false for a write error or a depth without a stored form. Rows go
// out in blocks, converted in one pass.
bool WriteStandardPixels(FILE* f, const _GFILE_INFO& info, const unsigned char* pixels, bool swap) {
    const unsigned b = info.bitsPerPixel;
    const bool rgb = b > 23;
    const unsigned components = rgb ? 3 : 1, s = rgb ? b / 3 : b;
    const size_t w = info.width, n = w * components;
    const size_t stored = StandardRowBytes(w, components, s);
    if (stored == 0 || (rgb && b % 3 != 0)) return false;
    const size_t inRow = n * (s == 8 ? 1 : 2);
    if (s == 8 && !rgb && stored == inRow) return fwrite(pixels, inRow, info.height, f) == info.height;
    // Large blocks: the write calls cost more than the cache saves here.
    const size_t blockRows = std::max<size_t>(1, (1u << 20) / stored);
    std::vector<unsigned char> block(blockRows * stored, 0);
    const Conversion conversion = StoredConversion(s, rgb, swap, false);
    for (size_t y0 = 0; y0 < info.height; y0 += blockRows) {
        const size_t count = std::min<size_t>(blockRows, info.height - y0);
        for (size_t y = 0; y < count; ++y) {
            const unsigned char* src = pixels + (y0 + y) * inRow;
            unsigned char* row = block.data() + y * stored;
            if (s == 10) {
                Pack10Row(src, n, row, swap);
                continue;
            }
            Convert(conversion, row, src, n);
        }
        if (fwrite(block.data(), stored, count, f) != count) return false;
    }
    return true;
}

}  // namespace

namespace kadrix {
namespace kernels {
const Forms<DpxConvertFn> kDpxConvert = {ConvertForm<simd::kPlain>, ConvertForm<simd::kAvx2>, ConvertForm<simd::kAvx512>};
const Forms<Pack10Fn> kPack10 = {pack10::Pack10Form<simd::kPlain>, pack10::Pack10Form<simd::kAvx2>, nullptr};
const Forms<Unpack10Fn> kUnpack10 = {pack10::Unpack10Form<simd::kPlain>, pack10::Unpack10Form<simd::kAvx2>, nullptr};
}  // namespace kernels
}  // namespace kadrix

KADRIX_API unsigned short schge(unsigned short value, int swap) {
    return swap ? static_cast<unsigned short>((value >> 8) | (value << 8)) : value;
}

KADRIX_API unsigned int lchge(unsigned int value, int swap) { return swap ? __builtin_bswap32(value) : value; }

CDpxFile::CDpxFile(const char* p) : CBaseFile(p) {}

namespace {

// The record of the user-data area, when the file has one.
bool ReadUserDataRecord(const char* path, unsigned char* record) {
    kadrix::File f(Gfopen(path, "rb"));
    DpxHeader h;
    unsigned char id[kUserIdBytes];
    return f && ReadDpxHeader(f.get(), &h) == 0 && h.userDataLength >= kUserIdBytes + kadrix::kRecordBytes &&
           kadrix::Seek64(f.get(), kDataOffset, SEEK_SET) == 0 && fread(id, 1, sizeof id, f.get()) == sizeof id &&
           memcmp(id, kUserId, sizeof kUserId) == 0 && fread(record, 1, kadrix::kRecordBytes, f.get()) == kadrix::kRecordBytes &&
           memcmp(record, "QIB_BD1", 8) == 0;
}

// The standard form of the header fields that differ, then the user data
// (when there is a record) and the pixels.
int WriteStandardFile(const char* path, const _GFILE_INFO& info, uint8_t* header, const unsigned char* record,
                      const unsigned char* pixels) {
    const unsigned b = info.bitsPerPixel;
    const bool rgb = b > 23;
    const unsigned components = rgb ? 3 : 1, s = rgb ? b / 3 : b;
    const size_t stored = StandardRowBytes(info.width, components, s);
    if (stored == 0 || (rgb && b % 3 != 0)) return GFILE_ERR_WRITE;
    const uint32_t userData = record ? static_cast<uint32_t>(kUserIdBytes + kadrix::kRecordBytes) : 0;
    const uint32_t offset = kDataOffset + userData;
    PutAt<uint32_t>(header, kAtImageOffset, offset);
    PutAt<uint32_t>(header, 808, offset);
    PutAt<uint32_t>(header, kAtUserDataLength, userData);
    PutAt<uint32_t>(header, kAtFileSize, static_cast<uint32_t>(offset + stored * info.height));
    PutAt<uint16_t>(header, kAtPacking, static_cast<uint16_t>(s == 10 || s == 12 ? 1 : 0));
    // Big-endian, as most DPX files are (one reader of the corpus takes the
    // order of luminance samples in a word from the file's byte order).
    const bool swap = !kadrix::kBigEndianHost;
    if (swap) HeaderToOtherOrder(header);
    kadrix::File f(Gfopen(path, "wb"));
    if (!f) return GFILE_ERR_WRITE;
    if (fwrite(header, 1, kDataOffset, f.get()) != kDataOffset) return GFILE_ERR_WRITE;
    if (record) {
        unsigned char id[kUserIdBytes] = {};
        memcpy(id, kUserId, sizeof kUserId);
        if (fwrite(id, 1, sizeof id, f.get()) != sizeof id || fwrite(record, 1, kadrix::kRecordBytes, f.get()) != kadrix::kRecordBytes)
            return GFILE_ERR_WRITE;
    }
    bool ok = WriteStandardPixels(f.get(), info, pixels, swap);
    if (f.close() != 0 || !ok) return GFILE_ERR_WRITE;
    return 0;
}

}  // namespace

int CDpxFile::ReadHeader(_GFILE_INFO* info) {
    kadrix::File f(Gfopen(path, "rb"));
    if (!f) return GFILE_ERR_READ;
    DpxHeader h;
    int rc = ReadDpxHeader(f.get(), &h);
    if (rc != 0) return rc;
    _GFILE_INFO local;
    _GFILE_INFO* target = info ? info : &local;
    memset(target, 0, sizeof *target);
    target->size = sizeof *target;
    target->width = h.width;
    target->height = h.height;
    target->compression = h.encoding;
    if (kadrix::StandardConvention()) {
        // Named refusals where the legacy reader says "not this format".
        if (h.elements != 1) return kadrix::Refuse("DPX with several image elements");
        if (h.encoding != 0) return kadrix::Refuse("run-length encoded DPX");
        if (h.descriptor != kDescriptorRgb && h.descriptor != kDescriptorLuma)
            return kadrix::Refuse("DPX with image element descriptor other than RGB (50) and luminance (6)");
    }
    if (h.elements != 1 || h.encoding != 0) return GFILE_ERR_FORMAT;
    if (h.descriptor == kDescriptorRgb) {
        target->colorFormat = 2;
        target->bitsPerPixel = 3u * h.bitSize;
    } else if (h.descriptor == kDescriptorLuma) {
        target->colorFormat = 0;
        target->bitsPerPixel = h.bitSize;
    } else {
        return GFILE_ERR_FORMAT;
    }
    return 0;
}

int CDpxFile::ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) {
    return kadrix::ReadHeaderThenGreyRamp(*this, info, palette);
}

int CDpxFile::ReadPage(int, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) {
    kadrix::File f(Gfopen(path, "rb"));
    if (!f) return GFILE_ERR_READ;
    DpxHeader h;
    int rc = ReadDpxHeader(f.get(), &h);
    if (rc != 0) return rc;
    // Several elements or encoded data: not a page this reader can give.
    if (h.elements != 1 || h.encoding != 0) return GFILE_ERR_FORMAT;
    const size_t r = rowBytes > 0 ? static_cast<size_t>(rowBytes) : 0, n = rows > 0 ? static_cast<size_t>(rows) : 0;
    const bool standard = kadrix::StandardConvention();
    rc = standard ? ReadStandardPixels(f.get(), h, r, n, pixels) : ReadLegacyPixels(f.get(), h, r, n, pixels);
    f.close();
    // The legacy page reader leaves `extra` alone unless the file holds a
    // record in its user-data area (a file of the standard convention).
    if (rc == 0 && extra) {
        if (standard) {
            ReadExtraBorderData(0, extra);
        } else {
            unsigned char record[kadrix::kRecordBytes];
            if (ReadUserDataRecord(path, record)) memcpy(extra, record, kadrix::kRecordBytes);
        }
    }
    return rc;
}

int CDpxFile::ReadExtraBorderData(int page, unsigned char* extra) {
    if (!extra) return GFILE_ERR_FORMAT;
    if (ReadUserDataRecord(path, extra)) return 0;
    return CBaseFile::ReadExtraBorderData(page, extra);
}

int CDpxFile::WritePage(int, int, _GFILE_INFO* info, tagRGBQUAD*, unsigned char* extra, unsigned char* pixels) {
    uint32_t frame;
    if (!info || !pixels || !kadrix::CheckedFrameBytes(info->width, info->height, info->bitsPerPixel, &frame))
        return GFILE_ERR_WRITE;
    uint8_t header[kDataOffset];
    BuildHeader(*info, header);
    if (kadrix::StandardConvention())
        return WriteStandardFile(path, *info, header, extra && info->hasBorderData ? extra : nullptr, pixels);
    kadrix::File f(Gfopen(path, "wb"));
    if (!f) return GFILE_ERR_WRITE;
    // The five blocks, then the pixels; a depth without a stored form
    // leaves the header alone in the file.
    static const unsigned kBlocks[] = {768, 640, 256, 256, 128};
    size_t at = 0;
    for (unsigned block : kBlocks) {
        if (Gfwrite(header + at, 1, block, f.get()) != block) return GFILE_ERR_WRITE;
        at += block;
    }
    bool ok = WritePixels(f.get(), *info, pixels);
    if (f.close() != 0 || !ok) return GFILE_ERR_WRITE;
    return 0;
}

namespace kadrix {
constexpr FormatDescriptor kDpxFormat =
    Describe(GFILE_TYPE_DPX, ".DPX", Construct<CDpxFile>)
        .With(kLossless)
        .Writes(GFILE_WRITES_ALL)
        .Records(GFILE_RECORDS_NONE, GFILE_RECORDS_IN_FILE)  // standard: the user-data area
        // Legacy: no 16-bit samples, 10-bit luminance packed over the whole
        // image does not come back as written.
        .Keeps(FormKeeps().Grey(Depth(8) | Depth(12)).Rgb(Depth(8) | Depth(10) | Depth(12)),
               FormKeeps()
                   .Grey(Depth(8) | Depth(10) | Depth(12) | Depth(16))
                   .Rgb(Depth(8) | Depth(10) | Depth(12) | Depth(16)))
        .Sniff([](const uint8_t* b, size_t n) { return HasMagic(b, n, "SDPX", 4) || HasMagic(b, n, "XPDS", 4); });
}  // namespace kadrix

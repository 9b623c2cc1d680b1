// Bit reader over a file descriptor, in 2048-byte reads, with the packs and
// packets of an MPEG-1 system stream. At the end of the data the reader
// hands out sequence end codes for ever, so every parser meets an end code.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <emmintrin.h>

#include "mpeg/decode_internal.h"

namespace kadrix {
namespace mpegdec {

Reader rd;

namespace {

const uint8_t kEndCode[4] = {0x00, 0x00, 0x01, 0xB7};

void FillWithEndCodes(int from) {
    int i = from;
    while (i & 3) rd.buf[i++] = 0;
    for (; i < kInputBlock; i += 4) memcpy(rd.buf + i, kEndCode, 4);
}

// Reads the next block of the file into the input buffer.
void RefillInput() {
    int n = 0;
    if (!rd.eof) {
        while (n < kInputBlock) {
            ssize_t r = read(rd.fd, rd.buf + n, static_cast<size_t>(kInputBlock - n));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            n += static_cast<int>(r);
        }
    }
    if (n < kInputBlock) {
        rd.eof = true;
        FillWithEndCodes(n);
    }
    rd.pos = 0;
    rd.end = kInputBlock;
}

inline uint8_t RawByte() {
    if (rd.pos >= rd.end) RefillInput();
    return rd.buf[rd.pos++];
}

inline void SkipRaw(long n) {
    while (n > 0) {
        if (rd.pos >= rd.end) RefillInput();
        long take = rd.end - rd.pos;
        if (take > n) take = n;
        rd.pos += static_cast<int>(take);
        n -= take;
    }
}

// The next byte of the video stream.
inline uint8_t VideoByte() {
    if (!rd.system) return RawByte();
    while (rd.packetLeft <= 0) {
        if (rd.ended) return kEndCode[rd.endPhase++ & 3];
        Next_Packet();
    }
    --rd.packetLeft;
    return RawByte();
}

// Finds the first 00 00 01 in p[0..n), counting `zeros` zero bytes before
// p[0] (at most 2 matter). Returns the index after the 01 byte, or -1 with
// `zeros` updated for the next span.
long ScanForStartCode(const uint8_t* p, long n, int* zeros) {
    int carried = *zeros;
    if (n > 0 && carried >= 2 && p[0] == 1) return 1;
    if (n > 1 && carried >= 1 && p[0] == 0 && p[1] == 1) return 2;
    long j = 0;
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
    for (; j + 18 <= n; j += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j + 1));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j + 2));
        int m = _mm_movemask_epi8(
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero)), _mm_cmpeq_epi8(c, one)));
        if (m) return j + __builtin_ctz(static_cast<unsigned>(m)) + 3;
    }
    for (; j + 3 <= n; ++j)
        if (p[j] == 0 && p[j + 1] == 0 && p[j + 2] == 1) return j + 3;
    int z = 0;
    for (long k = n - 1; k >= 0 && z < 2 && p[k] == 0; --k) ++z;
    *zeros = (z == n) ? carried + z : z;
    return -1;
}

}  // namespace

void Initialize_Buffer() {
    rd.pos = rd.end = 0;
    rd.eof = false;
    rd.ended = false;
    rd.endPhase = 0;
    rd.packetLeft = 0;
    rd.bb = 0;
    rd.bc = 0;
    Fill_Bits();
}

// Fills the bit buffer to 56 to 63 valid bits (never 64: a refill may shift
// by the number of valid bits).
void Fill_Bits() {
    if (!rd.system && rd.pos + 8 <= rd.end) {
        // Eight bytes at once; the whole bytes that fit are taken.
        uint64_t v;
        memcpy(&v, rd.buf + rd.pos, 8);
        v = __builtin_bswap64(v);
        int take = (63 - rd.bc) >> 3;
        rd.bb |= v >> rd.bc;
        rd.bc += take * 8;
        rd.pos += take;
        rd.bb &= ~0ull << (64 - rd.bc);
        return;
    }
    if (!rd.system) {
        while (rd.bc < 56) {
            if (rd.pos >= rd.end) RefillInput();
            rd.bb |= static_cast<uint64_t>(rd.buf[rd.pos++]) << (56 - rd.bc);
            rd.bc += 8;
        }
        return;
    }
    while (rd.bc < 56) {
        rd.bb |= static_cast<uint64_t>(VideoByte()) << (56 - rd.bc);
        rd.bc += 8;
    }
}

void Next_Packet() {
    for (;;) {
        // Search for the next 00 00 01 and its code byte.
        uint32_t code = 0xFFFFFFFF;
        do {
            code = (code << 8) | RawByte();
        } while ((code & 0xFFFFFF00u) != 0x00000100u);
        uint8_t id = static_cast<uint8_t>(code);
        if (id == 0xBA) {
            // MPEG-1 packs have an 8-byte header; an MPEG-2 pack (first bits
            // 01) has 10 bytes and its stuffing.
            uint8_t first = RawByte();
            if ((first & 0xC0) == 0x40) {
                SkipRaw(8);
                SkipRaw(RawByte() & 7);
            } else {
                SkipRaw(7);
            }
            continue;
        }
        if (id == 0xB9 || (id == 0xB7 && rd.eof)) {
            // The end of the system stream, or the fill after the last byte.
            rd.ended = true;
            rd.packetLeft = 0;
            return;
        }
        if (id == 0xE0) {
            long length = RawByte() << 8;
            length |= RawByte();
            uint8_t b = RawByte();
            --length;
            if ((b & 0xC0) == 0x80) {
                RawByte();  // flags
                int headerLength = RawByte();
                length -= 2 + headerLength;
                SkipRaw(headerLength);
            } else {
                while (b == 0xFF && length > 0) {
                    b = RawByte();
                    --length;
                }
                if ((b & 0xC0) == 0x40) {
                    RawByte();
                    b = RawByte();
                    length -= 2;
                }
                if ((b & 0xF0) == 0x30) {
                    SkipRaw(9);
                    length -= 9;
                } else if ((b & 0xF0) == 0x20) {
                    SkipRaw(4);
                    length -= 4;
                } else if (b != 0x0F) {
                    fprintf(stderr, "Error in packet header\n");
                }
            }
            if (length <= 0) continue;
            rd.packetLeft = length;
            return;
        }
        if (id >= 0xBB) {
            long length = RawByte() << 8;
            length |= RawByte();
            SkipRaw(length);
            continue;
        }
        fprintf(stderr, "Unexpected startcode %08x in system layer\n", code);
        // Hand the code itself to the video reader and look for the next
        // packet after it.
        if (rd.pos >= 4) {
            rd.pos -= 4;
            rd.packetLeft = 4;
            return;
        }
    }
}

void next_start_code() {
    // Drop the bits up to the byte boundary.
    int frac = rd.bc & 7;
    rd.bb <<= frac;
    rd.bc -= frac;
    // Whole bytes still held in the bit buffer.
    for (;;) {
        if (rd.bc < 24) break;
        if ((rd.bb >> 40) == 0x000001) return;
        rd.bb <<= 8;
        rd.bc -= 8;
    }
    // Fewer than three bytes are left in the bit buffer: note how many of
    // them are trailing zeros, then scan the input directly.
    int zeros = 0;
    int held = rd.bc / 8;
    for (int i = 0; i < held; ++i) {
        uint8_t b = static_cast<uint8_t>(rd.bb >> (56 - 8 * i));
        zeros = b ? 0 : zeros + 1;
    }
    rd.bb = 0;
    rd.bc = 0;
    for (;;) {
        if (rd.system && rd.packetLeft <= 0) {
            if (rd.ended) {
                // Only end codes follow: the next one starts a start code.
                rd.endPhase = 0;
                break;
            }
            Next_Packet();
            continue;
        }
        if (rd.pos >= rd.end) RefillInput();
        const uint8_t* p = rd.buf + rd.pos;
        long avail = rd.end - rd.pos;
        if (rd.system && avail > rd.packetLeft) avail = rd.packetLeft;
        long end = ScanForStartCode(p, avail, &zeros);
        bool found = end >= 0;
        long i = found ? end : avail;
        rd.pos += static_cast<int>(i);
        if (rd.system) rd.packetLeft -= i;
        if (found) {
            rd.bb = static_cast<uint64_t>(0x000001) << 40;
            rd.bc = 24;
            Fill_Bits();
            return;
        }
    }
    // Ended system stream: the bit buffer restarts with an end code.
    Fill_Bits();
}

}  // namespace mpegdec
}  // namespace kadrix

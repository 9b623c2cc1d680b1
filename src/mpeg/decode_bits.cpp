// Bit reader over a file descriptor, in reads of kInputBlock (64 KiB), with
// the packs and packets of an MPEG-1 system stream. At the end of the data the reader
// hands out sequence end codes for ever, so every parser meets an end code.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <emmintrin.h>

#include "mpeg/decode_internal.h"

namespace kadrix {
namespace mpegdec {

namespace {

const uint8_t kEndCode[4] = {0x00, 0x00, 0x01, 0xB7};

void FillWithEndCodes(DecodeContext& cx, int from) {
    int i = from;
    // Data cut inside its final start code (00 00 01 and no code byte) would
    // become a picture start code with the zero fill: end it as an end code.
    if ((cx.rd.tail & 0xFFFFFF) == 0x000001) cx.rd.buf[i++] = 0xB7;
    while (i & 3) cx.rd.buf[i++] = 0;
    for (; i < kInputBlock; i += 4) memcpy(cx.rd.buf + i, kEndCode, 4);
}

// Reads the next block of the file into the input buffer.
void RefillInput(DecodeContext& cx) {
    int n = 0;
    cx.rd.base += cx.rd.end;
    if (!cx.rd.eof) {
        while (n < kInputBlock) {
            ssize_t r = read(cx.rd.fd, cx.rd.buf + n, static_cast<size_t>(kInputBlock - n));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            n += static_cast<int>(r);
        }
        for (int i = n > 4 ? n - 4 : 0; i < n; ++i) cx.rd.tail = (cx.rd.tail << 8) | cx.rd.buf[i];
    }
    cx.rd.held = n;
    if (n < kInputBlock) {
        if (!cx.rd.eof) cx.rd.dataEnd = cx.rd.base + n;
        cx.rd.eof = true;
        FillWithEndCodes(cx, n);
        cx.rd.tail = 0xFFFFFFFF;  // later fills follow end codes
    }
    cx.rd.pos = 0;
    cx.rd.end = kInputBlock;
}

inline uint8_t RawByte(DecodeContext& cx) {
    if (cx.rd.pos >= cx.rd.end) RefillInput(cx);
    return cx.rd.buf[cx.rd.pos++];
}

inline void SkipRaw(DecodeContext& cx, long n) {
    while (n > 0) {
        if (cx.rd.pos >= cx.rd.end) RefillInput(cx);
        long take = cx.rd.end - cx.rd.pos;
        if (take > n) take = n;
        cx.rd.pos += static_cast<int>(take);
        n -= take;
    }
}

// The next byte of the video stream.
inline uint8_t VideoByte(DecodeContext& cx) {
    if (!cx.rd.system) return RawByte(cx);
    while (cx.rd.packetLeft <= 0) {
        if (cx.rd.ended) {
            ++cx.rd.fillBytes;
            return kEndCode[cx.rd.endPhase++ & 3];
        }
        Next_Packet(cx);
    }
    --cx.rd.packetLeft;
    ++cx.rd.video;
    const uint8_t byte = RawByte(cx);
    if (cx.rd.dataEnd >= 0 && cx.rd.base + cx.rd.pos > cx.rd.dataEnd) ++cx.rd.fillBytes;  // a packet cut short
    return byte;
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

bool Reader::PacketOf(int64_t at, int64_t* file, int64_t* delta) const {
    const unsigned kept = packetCount < kPackets ? packetCount : kPackets;
    for (unsigned i = 0; i < kept; ++i) {
        const Packet& p = packets[(packetCount - 1 - i) % kPackets];
        if (p.video <= at) {
            *file = p.file;
            *delta = at - p.video;
            return true;
        }
    }
    return false;
}

bool StartReaderAt(DecodeContext& cx, int64_t at) {
    Reader& r = cx.rd;
    if (r.end > 0 && at >= r.base && at < r.base + r.held) {
        // The file's position stays after the block, where reading goes on.
        r.pos = static_cast<int>(at - r.base);
        r.ended = false;
        r.endPhase = 0;
        r.packetLeft = 0;
        r.fillBytes = 0;  // dataEnd stays: the block is the same
        r.video = 0;
        r.packetCount = 0;
        r.bb = 0;
        r.bc = 0;
        Fill_Bits(cx);
        return true;
    }
    if (lseek(r.fd, at, SEEK_SET) != at) return false;
    Initialize_Buffer(cx);
    return true;
}

void StartInPacket(DecodeContext& cx, int64_t packetFile, int64_t packetVideo, int64_t delta) {
    if (!StartReaderAt(cx, packetFile)) return;
    cx.rd.video += packetVideo;
    for (auto& p : cx.rd.packets) p.video += packetVideo;
    // Whole bytes from the bit buffer, then from the packets directly.
    int64_t held = cx.rd.bc / 8;
    if (delta <= held) {
        for (int64_t k = 0; k < delta; ++k) Flush_Buffer(cx, 8);
        return;
    }
    delta -= held;
    cx.rd.bb = 0;
    cx.rd.bc = 0;
    while (delta > 0) {
        if (cx.rd.packetLeft <= 0) {
            if (cx.rd.ended) break;
            Next_Packet(cx);
            continue;
        }
        if (cx.rd.pos >= cx.rd.end) RefillInput(cx);
        int64_t take = std::min<int64_t>({delta, cx.rd.packetLeft, static_cast<int64_t>(cx.rd.end - cx.rd.pos)});
        cx.rd.pos += static_cast<int>(take);
        cx.rd.packetLeft -= take;
        cx.rd.video += take;
        delta -= take;
    }
    Fill_Bits(cx);
}

void Initialize_Buffer(DecodeContext& cx) {
    cx.rd.video = 0;
    cx.rd.packetCount = 0;
    const off_t at = lseek(cx.rd.fd, 0, SEEK_CUR);
    cx.rd.base = at > 0 ? at : 0;
    cx.rd.tail = 0xFFFFFFFF;
    cx.rd.pos = cx.rd.end = cx.rd.held = 0;
    cx.rd.eof = false;
    cx.rd.dataEnd = -1;
    cx.rd.fillBytes = 0;
    cx.rd.ended = false;
    cx.rd.endPhase = 0;
    cx.rd.packetLeft = 0;
    cx.rd.bb = 0;
    cx.rd.bc = 0;
    Fill_Bits(cx);
}

// Fills the bit buffer to 56 to 63 valid bits (never 64: a refill may shift
// by the number of valid bits).
void Fill_Bits(DecodeContext& cx) {
    if (!cx.rd.system && cx.rd.pos + 8 <= cx.rd.end) {
        // Eight bytes at once; the whole bytes that fit are taken.
        uint64_t v;
        memcpy(&v, cx.rd.buf + cx.rd.pos, 8);
        v = __builtin_bswap64(v);
        int take = (63 - cx.rd.bc) >> 3;
        cx.rd.bb |= v >> cx.rd.bc;
        cx.rd.bc += take * 8;
        cx.rd.pos += take;
        cx.rd.bb &= ~0ull << (64 - cx.rd.bc);
        return;
    }
    if (!cx.rd.system) {
        while (cx.rd.bc < 56) {
            if (cx.rd.pos >= cx.rd.end) RefillInput(cx);
            cx.rd.bb |= static_cast<uint64_t>(cx.rd.buf[cx.rd.pos++]) << (56 - cx.rd.bc);
            cx.rd.bc += 8;
        }
        return;
    }
    // Inside a packet, away from the block's end and from the end of the
    // data: eight bytes at once, as for an elementary stream.
    Reader& r = cx.rd;
    if (r.packetLeft >= 8 && r.pos + 8 <= r.end && (r.dataEnd < 0 || r.base + r.pos + 8 <= r.dataEnd)) {
        uint64_t v;
        memcpy(&v, r.buf + r.pos, 8);
        v = __builtin_bswap64(v);
        const int take = (63 - r.bc) >> 3;
        r.bb |= v >> r.bc;
        r.bc += take * 8;
        r.bb &= ~0ull << (64 - r.bc);
        r.pos += take;
        r.packetLeft -= take;
        r.video += take;
        return;
    }
    while (r.bc < 56) {
        r.bb |= static_cast<uint64_t>(VideoByte(cx)) << (56 - r.bc);
        r.bc += 8;
    }
}

void Next_Packet(DecodeContext& cx) {
    for (;;) {
        // Search for the next 00 00 01 and its code byte.
        uint32_t code = 0xFFFFFFFF;
        do {
            code = (code << 8) | RawByte(cx);
        } while ((code & 0xFFFFFF00u) != 0x00000100u);
        uint8_t id = static_cast<uint8_t>(code);
        if (id == 0xBA) {
            // MPEG-1 packs have an 8-byte header; an MPEG-2 pack (first bits
            // 01) has 10 bytes and its stuffing.
            uint8_t first = RawByte(cx);
            if ((first & 0xC0) == 0x40) {
                SkipRaw(cx, 8);
                SkipRaw(cx, RawByte(cx) & 7);
            } else {
                SkipRaw(cx, 7);
            }
            continue;
        }
        if (id == 0xB9 || (id == 0xB7 && cx.rd.eof)) {
            // The end of the system stream, or the fill after the last byte.
            cx.rd.ended = true;
            cx.rd.packetLeft = 0;
            return;
        }
        if (id == 0xE0) {
            Reader::Packet& kept = cx.rd.packets[cx.rd.packetCount++ % Reader::kPackets];
            kept.file = cx.rd.base + cx.rd.pos - 4;
            kept.video = cx.rd.video;
            long length = RawByte(cx) << 8;
            length |= RawByte(cx);
            uint8_t b = RawByte(cx);
            --length;
            if ((b & 0xC0) == 0x80) {
                RawByte(cx);  // flags
                int headerLength = RawByte(cx);
                length -= 2 + headerLength;
                SkipRaw(cx, headerLength);
            } else {
                while (b == 0xFF && length > 0) {
                    b = RawByte(cx);
                    --length;
                }
                if ((b & 0xC0) == 0x40) {
                    RawByte(cx);
                    b = RawByte(cx);
                    length -= 2;
                }
                if ((b & 0xF0) == 0x30) {
                    SkipRaw(cx, 9);
                    length -= 9;
                } else if ((b & 0xF0) == 0x20) {
                    SkipRaw(cx, 4);
                    length -= 4;
                } else if (b != 0x0F) {
                    Report("Error in packet header\n");
                }
            }
            if (length <= 0) continue;
            kept.video = cx.rd.video;
            cx.rd.packetLeft = length;
            return;
        }
        if (id >= 0xBB) {
            long length = RawByte(cx) << 8;
            length |= RawByte(cx);
            SkipRaw(cx, length);
            continue;
        }
        Report("Unexpected startcode %08x in system layer\n", code);
        // Hand the code itself to the video reader and look for the next
        // packet after it.
        if (cx.rd.pos >= 4) {
            cx.rd.pos -= 4;
            cx.rd.packetLeft = 4;
            return;
        }
    }
}

void next_start_code(DecodeContext& cx) {
    // Drop the bits up to the byte boundary.
    int frac = cx.rd.bc & 7;
    cx.rd.bb <<= frac;
    cx.rd.bc -= frac;
    // Whole bytes still held in the bit buffer.
    for (;;) {
        if (cx.rd.bc < 24) break;
        if ((cx.rd.bb >> 40) == 0x000001) return;
        cx.rd.bb <<= 8;
        cx.rd.bc -= 8;
    }
    // Fewer than three bytes are left in the bit buffer: note how many of
    // them are trailing zeros, then scan the input directly.
    int zeros = 0;
    int held = cx.rd.bc / 8;
    for (int i = 0; i < held; ++i) {
        uint8_t b = static_cast<uint8_t>(cx.rd.bb >> (56 - 8 * i));
        zeros = b ? 0 : zeros + 1;
    }
    cx.rd.bb = 0;
    cx.rd.bc = 0;
    for (;;) {
        if (cx.rd.system && cx.rd.packetLeft <= 0) {
            if (cx.rd.ended) {
                // Only end codes follow: the next one starts a start code.
                cx.rd.endPhase = 0;
                break;
            }
            Next_Packet(cx);
            continue;
        }
        if (cx.rd.pos >= cx.rd.end) RefillInput(cx);
        const uint8_t* p = cx.rd.buf + cx.rd.pos;
        long avail = cx.rd.end - cx.rd.pos;
        if (cx.rd.system && avail > cx.rd.packetLeft) avail = cx.rd.packetLeft;
        long end = ScanForStartCode(p, avail, &zeros);
        bool found = end >= 0;
        long i = found ? end : avail;
        cx.rd.pos += static_cast<int>(i);
        if (cx.rd.system) {
            cx.rd.packetLeft -= i;
            cx.rd.video += i;
        }
        if (found) {
            cx.rd.bb = static_cast<uint64_t>(0x000001) << 40;
            cx.rd.bc = 24;
            Fill_Bits(cx);
            return;
        }
    }
    // Ended system stream: the bit buffer restarts with an end code.
    Fill_Bits(cx);
}

}  // namespace mpegdec
}  // namespace kadrix

// The system layer of MPG recordings written in the standard convention: an
// MPEG-1 system stream (ISO/IEC 11172-1) around the encoder's video, so that
// players and probes find a time stamp on every picture and a rate that
// matches the stream.
//
//   page 0:  pack header, system header, video packet(s) holding the
//            sequence header, the acquisition record and the first picture
//   page k:  pack header and video packet(s) holding the group of pictures
//            and picture k
//   end:     one video packet holding the sequence end code, then the
//            system end code 00 00 01 B9 (kTrailer; the next page replaces it)
//
// Each page's packs start at SCR k x T (T the picture period of the
// frame-rate code) and deliver its bytes within T at the mux rate written in
// them; the first packet of a page carries PTS (k + 1) x T, when the picture
// has arrived, and the same DTS (intra pictures only). Pages are
// cut into packets of at most kPayload bytes, each in a pack of its own.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "mpeg/encode_internal.h"

namespace kadrix {
namespace mpegenc {

namespace {

constexpr size_t kPayload = 65000;        // video bytes per packet (its length field is 16 bits)
constexpr uint32_t kMaxMuxRate = 0x3FFFFF;  // 22 bits, units of 50 bytes/s
constexpr int kStdBufferKiB = 46;         // the video buffer the system header announces
constexpr size_t kPackHeader = 12, kSystemHeader = 15;
constexpr size_t kFirstPacketHeader = 6 + 2 + 10;  // start code and length, STD buffer, PTS and DTS
// Where the sequence header's bit-rate field lies in a file of this form.
constexpr long kBitRateOffset = static_cast<long>(kPackHeader + kSystemHeader + kFirstPacketHeader) + 8;

const uint8_t kTrailer[kSystemTrailer] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x05, 0x0F, 0x00,
                                          0x00, 0x01, 0xB7, 0x00, 0x00, 0x01, 0xB9};

struct Out {
    std::vector<uint8_t> b;
    void Byte(unsigned v) { b.push_back(static_cast<uint8_t>(v)); }
    void Code(uint8_t code) {
        Byte(0), Byte(0), Byte(1), Byte(code);
    }
    // A 33-bit time in the five-byte form of ISO/IEC 11172-1, behind a
    // four-bit prefix.
    void Time(unsigned prefix, uint64_t t) {
        Byte((prefix << 4) | static_cast<unsigned>(((t >> 30) & 7) << 1) | 1);
        Byte(static_cast<unsigned>((t >> 22) & 0xFF));
        Byte(static_cast<unsigned>(((t >> 15) & 0x7F) << 1) | 1);
        Byte(static_cast<unsigned>((t >> 7) & 0xFF));
        Byte(static_cast<unsigned>((t & 0x7F) << 1) | 1);
    }
    void Rate22(uint32_t rate) {  // marker, 22 bits, marker
        Byte(0x80 | ((rate >> 15) & 0x7F));
        Byte((rate >> 7) & 0xFF);
        Byte(((rate & 0x7F) << 1) | 1);
    }
};

uint64_t Ticks(double seconds) { return static_cast<uint64_t>(std::llround(seconds * 90000.0)) & ((1ull << 33) - 1); }

}  // namespace

bool SystemStreamEnds(FILE* f) {
    uint8_t tail[kSystemTrailer];
    if (fseeko(f, -static_cast<off_t>(kSystemTrailer), SEEK_END) != 0 || fread(tail, 1, sizeof tail, f) != sizeof tail)
        return false;
    return memcmp(tail, kTrailer, sizeof tail) == 0;
}

bool SystemStreamPages(FILE* f, double* rate, long long* pages) {
    static const double kRates[9] = {0, 24000.0 / 1001.0, 24.0, 25.0, 30000.0 / 1001.0, 30.0, 50.0, 60000.0 / 1001.0, 60.0};
    uint8_t code;
    if (fseeko(f, kBitRateOffset - 1, SEEK_SET) != 0 || fread(&code, 1, 1, f) != 1) return false;
    code &= 15;
    if (code < 1 || code > 8) return false;
    *rate = kRates[code];
    // The last packet with a time stamp opens the last page (video bytes
    // never hold 00 00 01 E0: it is no start code of theirs).
    if (fseeko(f, 0, SEEK_END) != 0) return false;
    const off_t end = ftello(f);
    constexpr off_t kWindow = 1 << 16, kLook = 16;
    std::vector<uint8_t> w(static_cast<size_t>(kWindow + kLook));
    for (off_t to = end - static_cast<off_t>(kSystemTrailer); to > 0;) {
        const off_t from = to > kWindow ? to - kWindow : 0;
        const size_t n = static_cast<size_t>(std::min(end, to + kLook) - from);
        if (fseeko(f, from, SEEK_SET) != 0 || fread(w.data(), 1, n, f) != n) return false;
        // From the 0xE0 bytes, found a vector at a time, back to their start codes.
        for (size_t span = static_cast<size_t>(to - from) + 3; span > 3;) {
            const void* hit = memrchr(w.data() + 3, 0xE0, span - 3);
            if (!hit) break;
            span = static_cast<size_t>(static_cast<const uint8_t*>(hit) - w.data());
            const size_t i = span - 3;
            if (i + 13 > n || w[i] || w[i + 1] || w[i + 2] != 1 || (w[i + 6] & 0xC0) != 0x40) continue;
            const uint8_t* t = &w[i + 8];
            const uint64_t pts = (static_cast<uint64_t>((t[0] >> 1) & 7) << 30) | (static_cast<uint64_t>(t[1]) << 22) |
                                 (static_cast<uint64_t>(t[2] >> 1) << 15) | (static_cast<uint64_t>(t[3]) << 7) | (t[4] >> 1);
            *pages = std::llround(static_cast<double>(pts) * *rate / 90000.0);
            return *pages >= 1;
        }
        to = from;
    }
    return false;
}

bool WriteSystemPage(FILE* f, const uint8_t* video, size_t n, long long page, double rate) {
    const size_t packets = n ? (n + kPayload - 1) / kPayload : 1;
    // Every byte of the page's packs, headers included, within one picture period.
    const size_t bytes = n + packets * (kPackHeader + kFirstPacketHeader) + (page == 0 ? kSystemHeader : 0);
    double mux = std::ceil(static_cast<double>(bytes) * rate / 50.0);
    if (mux < 1) mux = 1;
    if (mux > kMaxMuxRate) mux = kMaxMuxRate;
    const uint32_t muxRate = static_cast<uint32_t>(mux);
    const double start = static_cast<double>(page) / rate;
    // The packs of the last page, their memory kept for the next.
    thread_local Out o;
    o.b.clear();
    o.b.reserve(bytes + kSystemTrailer);
    size_t sent = 0, packed = 0;
    for (size_t p = 0; p < packets; ++p) {
        const size_t take = std::min(kPayload, n - sent);
        o.Code(0xBA);
        o.Time(0x2, Ticks(start + static_cast<double>(packed) / (muxRate * 50.0)));
        o.Rate22(muxRate);
        if (page == 0 && p == 0) {
            o.Code(0xBB);
            o.Byte(0), o.Byte(kSystemHeader - 6);
            o.Rate22(kMaxMuxRate);  // rate bound: no pack is faster
            o.Byte(0x00 << 2 | 0 << 1 | 0);  // no audio, variable rate, not constrained
            o.Byte(0x20 | 0x01);             // no locks, marker, one video stream
            o.Byte(0xFF);                    // reserved
            o.Byte(0xE0);
            o.Byte(0xE0 | (kStdBufferKiB >> 8)), o.Byte(kStdBufferKiB & 0xFF);  // '11', scale 1024, bound
        }
        o.Code(0xE0);
        const bool first = p == 0;
        const size_t length = take + (first ? kFirstPacketHeader - 6 : 1);
        o.Byte(static_cast<unsigned>(length >> 8)), o.Byte(length & 0xFF);
        if (first) {
            o.Byte(0x40 | 0x20 | (kStdBufferKiB >> 8)), o.Byte(kStdBufferKiB & 0xFF);  // '01', scale 1024
            const uint64_t at = Ticks(static_cast<double>(page + 1) / rate);
            o.Time(0x3, at);  // presentation, then decoding: the same for intra pictures
            o.Time(0x1, at);
        } else {
            o.Byte(0x0F);  // no time stamps
        }
        o.b.insert(o.b.end(), video + sent, video + sent + take);
        sent += take;
        packed = o.b.size();
    }
    o.b.insert(o.b.end(), kTrailer, kTrailer + kSystemTrailer);
    return fwrite(o.b.data(), 1, o.b.size(), f) == o.b.size();
}

bool UpdateSystemBitRate(FILE* f, long long pages, double rate) {
    if (fseeko(f, 0, SEEK_END) != 0) return false;
    const off_t size = ftello(f);
    uint8_t field[3];
    if (size < 0 || fseeko(f, kBitRateOffset, SEEK_SET) != 0 || fread(field, 1, 3, f) != 3) return false;
    double units = std::ceil(static_cast<double>(size) * 8.0 * rate / static_cast<double>(pages) / 400.0);
    if (units < 1) units = 1;
    if (units > 0x3FFFE) units = 0x3FFFE;  // 0x3FFFF would mean a variable rate
    const uint32_t v = static_cast<uint32_t>(units);
    field[0] = static_cast<uint8_t>(v >> 10);
    field[1] = static_cast<uint8_t>(v >> 2);
    field[2] = static_cast<uint8_t>(((v & 3) << 6) | (field[2] & 0x3F));
    return fseeko(f, kBitRateOffset, SEEK_SET) == 0 && fwrite(field, 1, 3, f) == 3;
}

}  // namespace mpegenc
}  // namespace kadrix

// The intra-only MPEG-1 encoder: exact bytes of small pages, the stream
// structure parsed bit by bit, appending, refused sizes, deeper pages, and
// what ffprobe, ffmpeg and the library's decoder make of the files.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <thread>

#include "mpeg/mpeg1_tables.h"
#include "testutil.h"

using testutil::TempDir;
namespace tables = kadrix::mpeg1;

namespace {

using Bytes = std::vector<unsigned char>;

std::string Hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

size_t Find(const Bytes& b, const Bytes& what, size_t from = 0) {
    auto it = std::search(b.begin() + static_cast<long>(std::min(from, b.size())), b.end(), what.begin(), what.end());
    return it == b.end() ? std::string::npos : static_cast<size_t>(it - b.begin());
}

size_t Count(const Bytes& b, const Bytes& what) {
    size_t n = 0;
    for (size_t at = Find(b, what); at != std::string::npos; at = Find(b, what, at + 1)) ++n;
    return n;
}

// ---------------------------------------------------------------------------
// A parser of the stream the encoder writes, down to every coefficient code.
// ---------------------------------------------------------------------------
class BitReader {
public:
    BitReader(const Bytes& b, size_t byteAt) : b_(b), bit_(byteAt * 8) {}
    uint32_t Peek(int n) const {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            size_t at = bit_ + static_cast<size_t>(i);
            v = (v << 1) | (at / 8 < b_.size() ? (b_[at / 8] >> (7 - at % 8)) & 1 : 0);
        }
        return v;
    }
    uint32_t Get(int n) {
        uint32_t v = Peek(n);
        bit_ += static_cast<size_t>(n);
        return v;
    }
    bool AtEnd() const { return bit_ >= 8 * b_.size(); }

private:
    const Bytes& b_;
    size_t bit_;
};

struct Stream {
    bool ok = true;
    std::string error;
    int width = -1, height = -1, frameRateCode = -1, aspect = -1, bitRate = -1, vbvSize = -1, flags = -1;
    int sequenceHeaders = 0, gops = 0, endCodes = 0;
    std::vector<std::string> userData;
    std::vector<int> vbvDelays, pictureTypes;
    std::vector<std::vector<int>> slicesMacroblocks;  // per picture, macroblocks per slice
    std::vector<int> quantisers;                      // per macroblock, all pictures
    std::vector<int> dcDifferences;                   // per block
    int escapes = 0, codedCoefficients = 0;
    size_t endCodeAt = 0;

    void Fail(const std::string& why) {
        if (ok) error = why;
        ok = false;
    }
};

int DecodeDcSize(BitReader& br, const tables::Vlc* codes) {
    for (int size = 0; size <= 8; ++size)
        if (br.Peek(codes[size].length) == codes[size].code) {
            br.Get(codes[size].length);
            return size;
        }
    return -1;
}

void ParseBlock(BitReader& br, bool luminance, Stream& s) {
    int size = DecodeDcSize(br, luminance ? tables::kDcSizeLuminance : tables::kDcSizeChrominance);
    if (size < 0) return s.Fail("bad DC size code");
    int diff = 0;
    if (size) {
        int v = static_cast<int>(br.Get(size));
        diff = v >= (1 << (size - 1)) ? v : v - (1 << size) + 1;
    }
    s.dcDifferences.push_back(diff);
    int position = 0;
    for (;;) {
        if (br.Peek(2) == tables::kEndOfBlock.code) {
            br.Get(2);
            return;
        }
        int run = -1, level = 0;
        if (br.Peek(6) == tables::kEscape.code) {
            br.Get(6);
            run = static_cast<int>(br.Get(6));
            int first = static_cast<int>(br.Get(8));
            if (first == 0) {
                level = static_cast<int>(br.Get(8));
                if (level < 128) return s.Fail("escape 0x00 with a short level");
            } else if (first == 0x80) {
                level = static_cast<int>(br.Get(8)) - 256;
                if (level > -128) return s.Fail("escape 0x80 with a short level");
            } else {
                level = first < 128 ? first : first - 256;
            }
            ++s.escapes;
        } else {
            for (const auto& e : tables::kCoefficientCodes)
                if (br.Peek(e.vlc.length) == e.vlc.code) {
                    br.Get(e.vlc.length);
                    run = e.run;
                    level = br.Get(1) ? -e.level : e.level;
                    break;
                }
            if (run < 0) return s.Fail("no code matches");
        }
        position += run + 1;
        if (position > 63) return s.Fail("coefficients beyond 63");
        ++s.codedCoefficients;
    }
}

void ParseSlice(BitReader& br, Stream& s, std::vector<int>& macroblocksPerSlice) {
    int q = static_cast<int>(br.Get(5));
    if (br.Get(1) != 0) return s.Fail("extra bit slice set");
    int macroblocks = 0;
    while (s.ok && br.Peek(23) != 0) {
        if (br.Get(1) != 1) return s.Fail("address increment other than 1");
        if (br.Peek(1) == 1) {
            br.Get(1);
        } else if (br.Get(2) == 1) {
            int nq = static_cast<int>(br.Get(5));
            if (nq == q) s.Fail("quantiser written again unchanged");
            q = nq;
        } else {
            return s.Fail("macroblock type not intra");
        }
        if (q < 1 || q > 31) return s.Fail("quantiser out of range");
        s.quantisers.push_back(2 * q);
        for (int b = 0; b < 6 && s.ok; ++b) ParseBlock(br, b < 4, s);
        ++macroblocks;
    }
    macroblocksPerSlice.push_back(macroblocks);
}

Stream Parse(const Bytes& b) {
    Stream s;
    const Bytes prefix = {0, 0, 1};
    size_t at = Find(b, prefix);
    if (at != 0) s.Fail("stream does not start with a start code");
    int expectedRow = 0;
    while (at != std::string::npos && s.ok) {
        if (at + 3 >= b.size()) break;
        const int code = b[at + 3];
        BitReader br(b, at + 4);
        size_t next = Find(b, prefix, at + 4);
        if (code == 0xB3) {
            ++s.sequenceHeaders;
            s.width = static_cast<int>(br.Get(12));
            s.height = static_cast<int>(br.Get(12));
            s.aspect = static_cast<int>(br.Get(4));
            s.frameRateCode = static_cast<int>(br.Get(4));
            s.bitRate = static_cast<int>(br.Get(18));
            if (br.Get(1) != 1) s.Fail("marker");
            s.vbvSize = static_cast<int>(br.Get(10));
            s.flags = static_cast<int>(br.Get(3));
        } else if (code == 0xB2) {
            size_t end = next == std::string::npos ? b.size() : next;
            s.userData.emplace_back(b.begin() + static_cast<long>(at + 4), b.begin() + static_cast<long>(end));
        } else if (code == 0xB8) {
            ++s.gops;
            if (br.Get(25) != (1u << 12)) s.Fail("time code");
            if (br.Get(2) != 2) s.Fail("closed GOP / broken link");
        } else if (code == 0x00) {
            if (br.Get(10) != 0) s.Fail("temporal reference");
            s.pictureTypes.push_back(static_cast<int>(br.Get(3)));
            s.vbvDelays.push_back(static_cast<int>(br.Get(16)));
            if (br.Get(1) != 0) s.Fail("extra bit picture");
            s.slicesMacroblocks.emplace_back();
            expectedRow = 0;
        } else if (code >= 0x01 && code <= 0xAF) {
            if (s.slicesMacroblocks.empty()) s.Fail("slice outside a picture");
            if (code != ++expectedRow) s.Fail("slice rows out of order");
            if (s.ok) ParseSlice(br, s, s.slicesMacroblocks.back());
        } else if (code == 0xB7) {
            ++s.endCodes;
            s.endCodeAt = at;
        } else {
            s.Fail("unexpected start code");
        }
        at = next;
    }
    return s;
}

// Bytes from the first group of pictures on, with every VBV delay zeroed,
// so that pages coded at different points of the process compare equal.
Bytes Pictures(Bytes b) {
    size_t at = Find(b, {0, 0, 1, 0xB8});
    if (at == std::string::npos) return {};
    for (size_t p = Find(b, {0, 0, 1, 0x00}, at); p != std::string::npos; p = Find(b, {0, 0, 1, 0x00}, p + 4)) {
        // 10 + 3 bits, then 16 bits of delay
        b[p + 5] &= 0xF8;
        b[p + 6] = 0;
        b[p + 7] &= 0x07;
    }
    return Bytes(b.begin() + static_cast<long>(at), b.end());
}

// Natural-looking content: smooth gradients with a fine texture.
Bytes Natural(int w, int h, int channels, int seed = 0) {
    Bytes px(static_cast<size_t>(w) * h * channels);
    uint32_t x = 12345u + static_cast<uint32_t>(seed) * 977u;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            for (int k = 0; k < channels; ++k) {
                x = x * 1664525u + 1013904223u;
                double v = 128 + 70 * std::sin((c + 3 * seed) / (9.0 + 4 * k)) * std::cos(r / (7.0 + k)) +
                           30.0 * c / w - 15.0 * r / h + static_cast<int>((x >> 24) % 9) - 4;
                px[(static_cast<size_t>(r) * w + c) * channels + k] =
                    static_cast<unsigned char>(std::clamp(v, 0.0, 255.0));
            }
    return px;
}

int Encode(const std::string& path, const Bytes& px, int append, int w, int h, int bpp, float rate) {
    return mpeg_encode(path.c_str(), const_cast<unsigned char*>(px.data()), append, w, h, bpp, rate);
}

// Runs one test of this program in a new process, so that it sees the
// encoder state of a fresh process; returns the child's exit status.
int RunInFreshProcess(const std::string& test) {
    std::string cmd = "KADRIX_FRESH_PROCESS=1 /proc/" + std::to_string(getpid()) +
                      "/exe --gtest_filter=" + test + " >/dev/null 2>&1";
    return testutil::Run(cmd);
}

bool InFreshProcess() { return getenv("KADRIX_FRESH_PROCESS") != nullptr; }

}  // namespace

// ---------------------------------------------------------------------------
// Worked values, each in a process of its own.
// ---------------------------------------------------------------------------
TEST(MpegEncoderFresh, GreyPage16x16) {
    if (!InFreshProcess()) GTEST_SKIP() << "runs through MpegEncoder.FirstPagesOfAProcess";
    TempDir dir;
    std::string path = dir / "grey.mpg";
    Bytes px(256, 131);
    ASSERT_EQ(Encode(path, px, 0, 16, 16, 8, 100.0f), 0);
    EXPECT_EQ(Hex(testutil::ReadBytes(path)),
              "000001b301001013fde820a0000001b2416371526174653d3130302e3030303030303b42697444657074683d383b"
              "000001b80008004000000100000807b800000101529652948880000001b7");
}

TEST(MpegEncoderFresh, AppendAt30) {
    if (!InFreshProcess()) GTEST_SKIP() << "runs through MpegEncoder.FirstPagesOfAProcess";
    TempDir dir;
    std::string path = dir / "two.mpg";
    Bytes px = Natural(32, 32, 1);
    ASSERT_EQ(Encode(path, px, 0, 32, 32, 8, 30.0f), 0);
    ASSERT_EQ(Encode(path, px, 1, 32, 32, 8, 30.0f), 0);
    Stream s = Parse(testutil::ReadBytes(path));
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.vbvDelays, (std::vector<int>{247, 3248}));
}

TEST(MpegEncoder, FirstPagesOfAProcess) {
    if (InFreshProcess()) GTEST_SKIP();
    EXPECT_EQ(RunInFreshProcess("MpegEncoderFresh.GreyPage16x16"), 0);
    EXPECT_EQ(RunInFreshProcess("MpegEncoderFresh.AppendAt30"), 0);
}

// Writes KADRIX_APART_PATH in the convention KADRIX_APART_STANDARD says:
// KADRIX_APART_ENCODED=1 has the pages coded on threads of their own, out
// of order, and stored in order; otherwise the writer codes them.
TEST(MpegEncoderFresh, WritesARecording) {
    if (!InFreshProcess()) GTEST_SKIP() << "runs through MpegEncoder.PagesEncodedApartMakeTheSameFile";
    const std::string path = getenv("KADRIX_APART_PATH");
    SetGFileConvention(atoi(getenv("KADRIX_APART_STANDARD")) ? GFILE_CONVENTION_STANDARD : GFILE_CONVENTION_LEGACY);
    constexpr int kPages = 7, kW = 96, kH = 64;
    _GFILE_INFO info = testutil::MakeInfo(kW, kH, 24, 2, 60.0f, 1);
    std::vector<Bytes> frames;
    for (int p = 0; p < kPages; ++p) frames.push_back(Natural(kW, kH, 3, p));
    std::vector<GFILE_ENCODED_PAGE*> encoded(kPages, nullptr);
    if (atoi(getenv("KADRIX_APART_ENCODED"))) {
        std::vector<std::thread> coders;
        for (int p = kPages - 1; p >= 0; --p)
            coders.emplace_back([&, p] { EXPECT_EQ(EncodeGFilePage(GFILE_TYPE_MPG, &info, frames[p].data(), &encoded[p]), 0); });
        for (std::thread& t : coders) t.join();
    }
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &h), 0);
    for (int p = 0; p < kPages; ++p) {
        BORDER_DATA r;
        SetDefaultBorder(&r, 0);
        r.frameNumber = static_cast<uint16_t>(p);
        unsigned char* extra = reinterpret_cast<unsigned char*>(&r);
        ASSERT_EQ(encoded[p] ? WriteGFileEncodedPage(h, p, kPages, &info, nullptr, extra, encoded[p])
                             : WriteGFilePage(h, p, kPages, &info, nullptr, extra, frames[p].data()),
                  0)
            << p;
        FreeGFileEncodedPage(encoded[p]);
    }
    EXPECT_EQ(CloseGFile(h), 0);
}

// Pictures coded on other threads and stored in order by one writer make
// the file, records and VBV delays the writer makes from the pixels, as an
// elementary stream and as a system stream; each in a fresh process, as
// the VBV state is the process's.
TEST(MpegEncoder, PagesEncodedApartMakeTheSameFile) {
    if (InFreshProcess()) GTEST_SKIP();
    TempDir dir;
    for (int standard = 0; standard < 2; ++standard) {
        Bytes files[2], records[2];
        for (int apart = 0; apart < 2; ++apart) {
            const std::string path = dir / ("s" + std::to_string(standard) + "a" + std::to_string(apart) + ".mpg");
            setenv("KADRIX_APART_PATH", path.c_str(), 1);
            setenv("KADRIX_APART_STANDARD", standard ? "1" : "0", 1);
            setenv("KADRIX_APART_ENCODED", apart ? "1" : "0", 1);
            ASSERT_EQ(RunInFreshProcess("MpegEncoderFresh.WritesARecording"), 0) << standard << apart;
            files[apart] = testutil::ReadBytes(path);
            records[apart] = testutil::ReadBytes(path + ".extra.bin");
        }
        unsetenv("KADRIX_APART_PATH");
        Stream s = Parse(files[0]);
        EXPECT_EQ(s.ok, !standard) << s.error;  // the parser reads elementary streams
        EXPECT_EQ(Count(files[0], {0, 0, 1, 0x00}), 7u);
        EXPECT_EQ(Count(files[0], {0, 0, 1, 0xBA}) > 0, standard == 1);
        EXPECT_TRUE(files[0] == files[1]) << "standard " << standard;
        EXPECT_EQ(records[0].size(), 7u * 1024);
        EXPECT_TRUE(records[0] == records[1]) << "standard " << standard;
    }
}

// A picture goes only into a stream of the rate it was coded for: another
// recorded rate, or a playback rate set since, is refused in words before
// anything is written.
TEST(MpegEncoder, PageEncodedForAnotherRateIsRefused) {
    TempDir dir;
    EXPECT_EQ(IsGFilePageEncodingSupported(GFILE_TYPE_MPG), 0);
    const _GFILE_INFO at60 = testutil::MakeInfo(32, 32, 8, 1, 60.0f, 0);
    Bytes px = Natural(32, 32, 1);
    GFILE_ENCODED_PAGE* page = nullptr;
    ASSERT_EQ(EncodeGFilePage(GFILE_TYPE_MPG, &at60, px.data(), &page), 0);
    auto write = [&](_GFILE_INFO info, const std::string& name) {
        CBaseFile* h = nullptr;
        EXPECT_EQ(OpenGFile((dir / name).c_str(), &h), 0);
        const int rc = WriteGFileEncodedPage(h, 0, 1, &info, nullptr, nullptr, page);
        CloseGFile(h);
        return rc;
    };
    _GFILE_INFO at25 = at60;
    at25.frameRate = 25.0f;
    EXPECT_EQ(write(at25, "a.mpg"), GFILE_ERR_HANDLE);
    char why[200] = {};
    GetGFileRefusal(why, sizeof why);
    EXPECT_NE(std::string(why).find("playback rate"), std::string::npos) << why;
    ASSERT_EQ(SetGMpegPlaybackRate(25.0f), 0);
    EXPECT_EQ(write(at60, "b.mpg"), GFILE_ERR_HANDLE);
    ASSERT_EQ(SetGMpegPlaybackRate(0.0f), 0);
    EXPECT_FALSE(testutil::Exists(dir / "a.mpg"));
    EXPECT_FALSE(testutil::Exists(dir / "b.mpg"));
    EXPECT_EQ(write(at60, "c.mpg"), 0);
    Bytes pixels(32 * 32);
    EXPECT_EQ(testutil::ReadPage(dir / "c.mpg", 0, 32, 32, pixels.data()), 0);
    FreeGFileEncodedPage(page);
}

TEST(MpegEncoder, VbvDelayGrowsOverPagesAndFiles) {
    TempDir dir;
    Bytes px(64 * 48, 90);
    std::vector<int> delays;
    for (int file = 0; file < 2; ++file) {
        std::string path = dir / ("f" + std::to_string(file) + ".mpg");
        for (int p = 0; p < 3; ++p) ASSERT_EQ(Encode(path, px, p, 64, 48, 8, 500.0f), 0);
        Stream s = Parse(testutil::ReadBytes(path));
        ASSERT_TRUE(s.ok) << s.error;
        delays.insert(delays.end(), s.vbvDelays.begin(), s.vbvDelays.end());
    }
    ASSERT_EQ(delays.size(), 6u);
    for (size_t i = 1; i < delays.size(); ++i) EXPECT_TRUE(delays[i] > delays[i - 1] || delays[i] == 65535) << i;
}

// ---------------------------------------------------------------------------
// Header fields, conversion, structure
// ---------------------------------------------------------------------------
TEST(MpegEncoder, FrameRateCodesAndRecord) {
    struct Case {
        float rate;
        int code;
        const char* record;  // null: none
    } cases[] = {
        {0.0f, 1, "AcqRate=0.000000;BitDepth=8;"},    {-5.0f, 1, "AcqRate=0.000000;BitDepth=8;"},
        {NAN, 1, "AcqRate=0.000000;BitDepth=8;"},     {23.99f, 1, "AcqRate=23.990000;BitDepth=8;"},
        {24.0f, 2, nullptr},   {24.9f, 2, nullptr},   {25.0f, 3, nullptr}, {26.9f, 3, nullptr},
        {27.0f, 4, nullptr},   {29.97f, 4, nullptr},  {30.0f, 5, nullptr}, {39.5f, 5, nullptr},
        {40.0f, 6, nullptr},   {54.0f, 6, nullptr},   {55.0f, 7, nullptr}, {59.94f, 7, nullptr},
        {60.0f, 8, nullptr},   {99.9f, 8, nullptr},   {100.0f, 3, nullptr},
        {1000.0f, 3, "AcqRate=1000.000000;BitDepth=8;"}, {INFINITY, 3, "AcqRate=inf;BitDepth=8;"},
    };
    TempDir dir;
    std::string path = dir / "r.mpg";
    Bytes px(16 * 16, 77);
    for (const Case& c : cases) {
        ASSERT_EQ(Encode(path, px, 0, 16, 16, 8, c.rate), 0) << c.rate;
        Stream s = Parse(testutil::ReadBytes(path));
        ASSERT_TRUE(s.ok) << s.error;
        EXPECT_EQ(s.frameRateCode, c.code) << c.rate;
        EXPECT_EQ(s.userData.size(), 1u) << c.rate;  // the depth travels even without a rate
        if (c.record) {
            EXPECT_EQ(s.userData.at(0), c.record) << c.rate;
        }
    }
}

TEST(MpegEncoder, SequenceHeaderAndStructure) {
    TempDir dir;
    struct Case {
        int w, h, bpp;
    } cases[] = {{17, 9, 8}, {100, 60, 24}, {16, 2800, 8}, {4095, 16, 24}};
    for (const Case& c : cases) {
        std::string path = dir / "s.mpg";
        Bytes px = Natural(c.w, c.h, c.bpp == 24 ? 3 : 1);
        ASSERT_EQ(Encode(path, px, 0, c.w, c.h, c.bpp, 29.97f), 0);
        Bytes b = testutil::ReadBytes(path);
        Stream s = Parse(b);
        ASSERT_TRUE(s.ok) << s.error << " " << c.w << "x" << c.h;
        EXPECT_EQ(s.width, c.w);
        EXPECT_EQ(s.height, c.h);
        EXPECT_EQ(s.aspect, 1);
        EXPECT_EQ(s.bitRate, 260000);
        EXPECT_EQ(s.vbvSize, 20);
        EXPECT_EQ(s.flags, 0);
        EXPECT_EQ(s.sequenceHeaders, 1);
        EXPECT_EQ(s.gops, 1);
        EXPECT_EQ(s.pictureTypes, std::vector<int>{1});
        EXPECT_EQ(s.endCodes, 1);
        EXPECT_EQ(s.endCodeAt + 4, b.size());
        ASSERT_EQ(s.slicesMacroblocks.size(), 1u);
        EXPECT_EQ(s.slicesMacroblocks[0], std::vector<int>((c.h + 15) / 16, (c.w + 15) / 16));
        for (int q : s.quantisers) EXPECT_TRUE(q >= 2 && q <= 62) << q;
    }
}

TEST(MpegEncoder, GreyLevelsToLuminance) {
    // A constant page codes only DC values: luminance - 128 in the first
    // block, 0 for the other blocks and for both chrominance blocks.
    struct Case {
        unsigned char grey;
        int luminance;
    } cases[] = {{0, 16}, {128, 125}, {255, 234}, {131, 128}};
    TempDir dir;
    std::string path = dir / "g.mpg";
    for (const Case& c : cases) {
        Bytes px(16 * 16, c.grey);
        ASSERT_EQ(Encode(path, px, 0, 16, 16, 8, 0.0f), 0);
        Stream s = Parse(testutil::ReadBytes(path));
        ASSERT_TRUE(s.ok) << s.error;
        EXPECT_EQ(s.dcDifferences, (std::vector<int>{c.luminance - 128, 0, 0, 0, 0, 0})) << int(c.grey);
        EXPECT_EQ(s.codedCoefficients, 0);
    }
}

TEST(MpegEncoder, ColourPathMatchesGreyPathForGreyPixels) {
    // The colour conversion runs in vector lanes, the grey one from a table
    // of the scalar formula: equal pixels must give equal bytes.
    TempDir dir;
    const int w = 37, h = 21;
    Bytes grey = Natural(w, h, 1), bgr(grey.size() * 3);
    for (size_t i = 0; i < grey.size(); ++i) bgr[3 * i] = bgr[3 * i + 1] = bgr[3 * i + 2] = grey[i];
    ASSERT_EQ(Encode(dir / "g.mpg", grey, 0, w, h, 8, 0.0f), 0);
    ASSERT_EQ(Encode(dir / "c.mpg", bgr, 0, w, h, 24, 0.0f), 0);
    Bytes g = Pictures(testutil::ReadBytes(dir / "g.mpg")), c = Pictures(testutil::ReadBytes(dir / "c.mpg"));
    ASSERT_FALSE(g.empty());
    EXPECT_EQ(g, c);
}

TEST(MpegEncoder, SamePageSameBytes) {
    TempDir dir;
    Bytes px = Natural(80, 48, 3, 4);
    ASSERT_EQ(Encode(dir / "a.mpg", px, 0, 80, 48, 24, 60.0f), 0);
    ASSERT_EQ(Encode(dir / "b.mpg", px, 0, 80, 48, 24, 60.0f), 0);
    EXPECT_EQ(Pictures(testutil::ReadBytes(dir / "a.mpg")), Pictures(testutil::ReadBytes(dir / "b.mpg")));
}

TEST(MpegEncoder, LargeLevelsAreEscaped) {
    // Noise at full swing on a small picture: the rate control has bits to
    // spare and codes levels beyond the table with escapes.
    TempDir dir;
    Bytes px = testutil::Pattern(64 * 64, 3);
    ASSERT_EQ(Encode(dir / "n.mpg", px, 0, 64, 64, 8, 25.0f), 0);
    Stream s = Parse(testutil::ReadBytes(dir / "n.mpg"));
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_GT(s.escapes, 0);
    EXPECT_EQ(s.slicesMacroblocks.at(0), std::vector<int>(4, 4));
}

// ---------------------------------------------------------------------------
// Appending
// ---------------------------------------------------------------------------
TEST(MpegEncoder, AppendTurnsEndCodeIntoStuffing) {
    TempDir dir;
    std::string path = dir / "a.mpg";
    const int pages = 4;
    for (int p = 0; p < pages; ++p) ASSERT_EQ(Encode(path, Natural(48, 32, 3, p), p, 48, 32, 24, 500.0f), 0);
    Bytes b = testutil::ReadBytes(path);
    Stream s = Parse(b);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.sequenceHeaders, 1);
    EXPECT_EQ(s.userData, std::vector<std::string>{"AcqRate=500.000000;BitDepth=24;"});
    EXPECT_EQ(s.gops, pages);
    EXPECT_EQ(s.pictureTypes.size(), static_cast<size_t>(pages));
    EXPECT_EQ(s.endCodes, 1);
    EXPECT_EQ(s.endCodeAt + 4, b.size());
    EXPECT_EQ(Count(b, {0, 0, 0, 0, 1, 0xB8}), static_cast<size_t>(pages - 1));

    // Each appended picture is the same bytes a lone page would get.
    std::string lone = dir / "lone.mpg";
    ASSERT_EQ(Encode(lone, Natural(48, 32, 3, 2), 0, 48, 32, 24, 500.0f), 0);
    Bytes one = Pictures(testutil::ReadBytes(lone));
    one.resize(one.size() - 4);  // without the end code
    EXPECT_NE(Find(Pictures(b), one), std::string::npos);
}

TEST(MpegEncoder, AppendWithoutFileFails) {
    TempDir dir;
    std::string path = dir / "none.mpg";
    Bytes px(256, 1);
    EXPECT_EQ(Encode(path, px, 1, 16, 16, 8, 25.0f), -1);
    EXPECT_FALSE(testutil::Exists(path));
    testutil::WriteBytes(path, {});  // too short to hold an end code
    EXPECT_EQ(Encode(path, px, 1, 16, 16, 8, 25.0f), -1);
    EXPECT_EQ(testutil::FileSize(path), 0);
}

// ---------------------------------------------------------------------------
// Refusals and deeper pages
// ---------------------------------------------------------------------------
TEST(MpegEncoder, SizesTheStreamCannotCarryAreRefused) {
    TempDir dir;
    std::string existing = dir / "keep.mpg", absent = dir / "absent.mpg";
    const Bytes keep = {1, 2, 3, 4, 5};
    Bytes px(4096 * 3 * 2, 9);
    struct Case {
        int w, h;
    } cases[] = {{0, 16}, {16, 0}, {-16, 16}, {16, -1}, {4096, 1}, {1, 4096}, {16, 2801}};
    for (const Case& c : cases)
        for (int append : {0, 1}) {
            testutil::WriteBytes(existing, keep);
            EXPECT_EQ(Encode(existing, px, append, c.w, c.h, 8, 25.0f), -1) << c.w << "x" << c.h;
            EXPECT_EQ(testutil::ReadBytes(existing), keep);
            EXPECT_EQ(Encode(absent, px, append, c.w, c.h, 24, 25.0f), -1);
            EXPECT_FALSE(testutil::Exists(absent));
        }
    EXPECT_EQ(mpeg_encode(existing.c_str(), nullptr, 0, 16, 16, 8, 25.0f), -1);
    // Four-byte pixels have no MPG form.
    EXPECT_EQ(Encode(existing, px, 0, 16, 16, 32, 25.0f), -1);
    EXPECT_EQ(testutil::ReadBytes(existing), keep);
    EXPECT_EQ(testutil::ReadBytes(existing), keep);
}

TEST(MpegEncoder, DeeperPagesKeepTheirTopEightBits) {
    TempDir dir;
    const int w = 24, h = 20;
    struct Case {
        int bpp, channels, shift;
    } cases[] = {{12, 1, 4}, {16, 1, 8}, {10, 1, 2}, {30, 3, 2}, {36, 3, 4}, {48, 3, 8}};
    for (const Case& c : cases) {
        Bytes eight = Natural(w, h, c.channels, c.bpp);
        Bytes deep(eight.size() * 2);
        for (size_t i = 0; i < eight.size(); ++i) {
            // The low bits below the kept eight are noise that must not matter.
            uint16_t v = static_cast<uint16_t>((eight[i] << c.shift) | ((i * 7) & ((1 << c.shift) - 1)));
            memcpy(&deep[2 * i], &v, 2);
        }
        ASSERT_EQ(Encode(dir / "e.mpg", eight, 0, w, h, c.channels == 3 ? 24 : 8, 50.0f), 0);
        ASSERT_EQ(Encode(dir / "d.mpg", deep, 0, w, h, c.bpp, 50.0f), 0);
        Bytes d = testutil::ReadBytes(dir / "d.mpg");
        EXPECT_EQ(Pictures(testutil::ReadBytes(dir / "e.mpg")), Pictures(d)) << c.bpp;
        Stream s = Parse(d);
        ASSERT_TRUE(s.ok) << s.error;
        EXPECT_EQ(s.userData.at(0), "AcqRate=50.000000;BitDepth=" + std::to_string(c.bpp) + ";");
    }
}

// ---------------------------------------------------------------------------
// What the world reads
// ---------------------------------------------------------------------------
namespace {

bool HaveFfmpeg() { return testutil::HaveTool("ffmpeg") && testutil::HaveTool("ffprobe"); }

// ffprobe's width, height and decoded frame count, as "w,h,n".
std::string Probe(const std::string& path) {
    std::string out;
    testutil::Run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                  "stream=width,height,nb_read_frames -of csv=p=0 '" + path + "'",
                  &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// All frames as ffmpeg decodes them, in grey or blue-green-red bytes.
Bytes FfmpegFrames(const std::string& path, bool colour, const std::string& raw) {
    std::string cmd = "ffmpeg -v error -y -i '" + path + "' -vsync passthrough -f rawvideo -pix_fmt " +
                      (colour ? "bgr24" : "gray") + " '" + raw + "'";
    if (testutil::Run(cmd) != 0) return {};
    return testutil::ReadBytes(raw);
}

}  // namespace

TEST(MpegEncoder, FfmpegReadsWhatWeWrite) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg missing";
    TempDir dir;
    struct Case {
        int w, h;
        bool colour;
        int pages;
        float rate;
    } cases[] = {
        {17, 9, false, 1, 25.0f}, {17, 9, true, 3, 0.0f},     {100, 60, false, 3, 500.0f},
        {100, 60, true, 1, 0.0f}, {100, 60, true, 2, 29.97f}, {33, 47, false, 2, 0.0f},
    };
    for (const Case& c : cases) {
        std::string path = dir / "f.mpg";
        const int ch = c.colour ? 3 : 1;
        Bytes all;
        for (int p = 0; p < c.pages; ++p) {
            Bytes px = Natural(c.w, c.h, ch, p);
            ASSERT_EQ(Encode(path, px, p, c.w, c.h, c.colour ? 24 : 8, c.rate), 0);
            all.insert(all.end(), px.begin(), px.end());
        }
        std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " colour " +
                           std::to_string(c.colour) + " pages " + std::to_string(c.pages);
        EXPECT_EQ(Probe(path), std::to_string(c.w) + "," + std::to_string(c.h) + "," + std::to_string(c.pages))
            << what;
        Bytes decoded = FfmpegFrames(path, c.colour, dir / "f.raw");
        ASSERT_EQ(decoded.size(), all.size()) << what;
        const size_t frame = static_cast<size_t>(c.w) * c.h * ch;
        for (int p = 0; p < c.pages; ++p) {
            Bytes a(all.begin() + p * frame, all.begin() + (p + 1) * frame);
            Bytes b(decoded.begin() + p * frame, decoded.begin() + (p + 1) * frame);
            EXPECT_GE(testutil::Psnr(a, b), 30.0) << what << " page " << p;
            // The library's decoder: three bytes per pixel unless the record says 8 bits.
            const bool threeBytes = c.colour;
            Bytes ours(static_cast<size_t>(c.w) * c.h * (threeBytes ? 3 : 1));
            ASSERT_EQ(mpeg_decode_readpage(path.c_str(), ours.data(), p, c.h), 0) << what;
            if (threeBytes && !c.colour) {
                for (size_t i = 0; i < a.size(); ++i) ours[i] = ours[3 * i];
                ours.resize(a.size());
            }
            EXPECT_GE(testutil::Psnr(ours, a), 30.0) << what << " page " << p;
            EXPECT_GE(testutil::Psnr(ours, b), 35.0) << what << " page " << p;  // their chroma filters differ
        }
    }
}

TEST(MpegEncoder, FfmpegDecodesNoiseWithoutErrors) {
    // Noise at several amplitudes reaches many (run, level) codes and the
    // escapes; a wrong code would derail ffmpeg's decode of the slice.
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg missing";
    TempDir dir;
    std::string path = dir / "n.mpg";
    const int w = 128, h = 96;
    Bytes all;
    for (int p = 0; p < 6; ++p) {
        Bytes px = testutil::Pattern(static_cast<size_t>(w) * h, p);
        const int amplitude = 4 << p;  // 4 .. 128
        for (auto& v : px) v = static_cast<unsigned char>(128 + (v % amplitude) - amplitude / 2);
        ASSERT_EQ(Encode(path, px, p, w, h, 8, 25.0f), 0);
        all.insert(all.end(), px.begin(), px.end());
    }
    std::string errors;
    testutil::Run("ffmpeg -v error -xerror -err_detect explode -i '" + path + "' -f null - 2>&1", &errors);
    EXPECT_EQ(errors, "");
    Bytes decoded = FfmpegFrames(path, false, dir / "n.raw");
    ASSERT_EQ(decoded.size(), all.size());
    EXPECT_GE(testutil::Psnr(all, decoded), 30.0);
}

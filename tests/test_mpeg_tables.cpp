// The encoder and the decoder share one set of MPEG-1 code tables: every
// code the encoder can write (coefficients with their escapes, DC sizes and
// differences, the macroblock header, end of block) comes back through the
// decoder's lookup tables as what was written.
#include <cstdio>
#include <vector>

#include "mpeg/decode_internal.h"
#include "mpeg/encode_internal.h"
#include "testutil.h"

namespace {

namespace md = kadrix::mpegdec;
namespace me = kadrix::mpegenc;
namespace mpeg1 = kadrix::mpeg1;

// Runs `write` with a macroblock writer and returns the bytes written,
// padded with zero bytes so that every lookup window lies inside them.
template <class F>
std::vector<uint8_t> Written(F write) {
    std::vector<uint8_t> bytes;
    me::BitWriter w;
    EXPECT_TRUE(w.Init());
    w.Attach(&bytes);
    write(w);
    w.AlignZero();
    EXPECT_TRUE(w.Finish());
    bytes.resize(bytes.size() + 8, 0);
    return bytes;
}

class Bits {
public:
    explicit Bits(const std::vector<uint8_t>& b) : b_(b) {}
    uint32_t Show(int n) const {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            const size_t at = pos_ + static_cast<size_t>(i);
            v = (v << 1) | ((b_.at(at / 8) >> (7 - at % 8)) & 1u);
        }
        return v;
    }
    uint32_t Get(int n) {
        const uint32_t v = Show(n);
        pos_ += static_cast<size_t>(n);
        return v;
    }
    int Vlc(const md::Vlc& table) {
        const md::VlcEntry& e = table.table[Show(table.bits)];
        if (!e.len) return md::kVlcError;
        Get(e.len);
        return e.value;
    }
    const md::CoefEntry& Coefficient(const md::CoefEntry* table) const {
        return table[md::CoefIndex(Show(md::kCoefWindow))];
    }

private:
    const std::vector<uint8_t>& b_;
    size_t pos_ = 0;
};

// An escaped coefficient as MPEG-1 codes it: 6 bits of run, then 8 bits of
// level, or 16 with the first byte 0x00 or 0x80.
void ReadEscape(Bits& in, int* run, int* level) {
    *run = static_cast<int>(in.Get(6));
    const int first = static_cast<int>(in.Get(8));
    if (first == 0) *level = static_cast<int>(in.Get(8));
    else if (first == 0x80) *level = static_cast<int>(in.Get(8)) - 256;
    else *level = first < 128 ? first : first - 256;
}

TEST(MpegTables, EveryCoefficientCodeTheEncoderWritesDecodes) {
    const md::Tables& T = md::GetTables();
    int escapes = 0, direct = 0;
    for (int run = 0; run <= 62; ++run) {
        const std::vector<uint8_t> bytes = Written([&](me::BitWriter& w) {
            for (int level = -255; level <= 255; ++level) {
                if (!level) continue;
                me::MacroblockBits bits(w);
                me::WriteLevel(bits, run, level);
                bits.Put(mpeg1::kEndOfBlock);
            }
        });
        Bits in(bytes);
        for (int level = -255; level <= 255; ++level) {
            if (!level) continue;
            const md::CoefEntry& e = in.Coefficient(T.coef0);
            int gotRun, gotLevel;
            if (e.run == md::kCoefEscape) {
                in.Get(e.len);
                ReadEscape(in, &gotRun, &gotLevel);
                ++escapes;
            } else {
                ASSERT_LT(e.run, md::kCoefEob) << "run " << run << " level " << level;
                in.Get(e.len);
                gotRun = e.run;
                gotLevel = e.sign ? -e.level : e.level;
                ++direct;
            }
            ASSERT_EQ(gotRun, run);
            ASSERT_EQ(gotLevel, level) << "run " << run;
            const md::CoefEntry& end = in.Coefficient(T.coef0);
            ASSERT_EQ(end.run, md::kCoefEob) << "run " << run << " level " << level;
            in.Get(end.len);
        }
    }
    // Both halves of the table were exercised: every code and the escapes.
    EXPECT_EQ(direct, 2 * static_cast<int>(sizeof mpeg1::kCoefficientCodes / sizeof mpeg1::kCoefficientCodes[0]));
    EXPECT_GT(escapes, 60 * 500);
}

// Every entry of the two-code tables is what two lookups of one code give,
// and every window with two whole codes has its entry.
TEST(MpegTables, PairsOfCoefficientCodesMatchSingleLookups) {
    const md::Tables& T = md::GetTables();
    for (int table = 0; table < 2; ++table) {
        const md::CoefEntry* single = table ? T.coef1 : T.coef0;
        const md::CoefPair* pairs = table ? T.pair1 : T.pair0;
        int found = 0;
        for (unsigned i = 0; i < (1u << md::kPairBits); ++i) {
            const unsigned window = i << (md::kCoefWindow - md::kPairBits);
            const md::CoefEntry& a = single[md::CoefIndex(window)];
            const unsigned rest = (window << a.len) & ((1u << md::kCoefWindow) - 1);
            const md::CoefEntry& b = single[md::CoefIndex(rest)];
            const bool both = a.run < md::kCoefEob && b.run <= md::kCoefEob && a.len + b.len <= md::kPairBits;
            const md::CoefPair& p = pairs[i];
            ASSERT_EQ(p.len != 0, both) << "table " << table << " window " << i;
            if (!both) continue;
            ++found;
            EXPECT_EQ(p.len1, a.len);
            EXPECT_EQ(p.len, a.len + b.len);
            EXPECT_TRUE(p.run1 == a.run && p.level1 == a.level && p.sign1 == a.sign) << i;
            EXPECT_EQ(p.run2, b.run) << i;
            if (b.run < md::kCoefEob) {
                EXPECT_TRUE(p.level2 == b.level && p.sign2 == b.sign) << i;
            }
        }
        EXPECT_GT(found, 500) << "table " << table;
    }
}

TEST(MpegTables, DcDifferencesAndMacroblockHeadersDecode) {
    const md::Tables& T = md::GetTables();
    for (bool luminance : {true, false}) {
        const mpeg1::Vlc* sizes = luminance ? mpeg1::kDcSizeLuminance : mpeg1::kDcSizeChrominance;
        const std::vector<uint8_t> bytes = Written([&](me::BitWriter& w) {
            for (int diff = -255; diff <= 255; ++diff) {
                me::MacroblockBits bits(w);
                bits.Put(mpeg1::kAddressIncrement[1]);
                bits.Put(diff & 1 ? mpeg1::kIntraQuantMacroblock : mpeg1::kIntraMacroblock);
                me::WriteDcDifference(bits, diff, sizes);
            }
        });
        Bits in(bytes);
        for (int diff = -255; diff <= 255; ++diff) {
            ASSERT_EQ(in.Vlc(T.mbAddrInc), 1);
            ASSERT_EQ(in.Vlc(T.mbTypeI), diff & 1 ? md::MB_INTRA | md::MB_QUANT : md::MB_INTRA);
            const int size = in.Vlc(luminance ? T.dcLum : T.dcChrom);
            ASSERT_GE(size, 0) << diff;
            int got = 0;
            if (size) {
                const int v = static_cast<int>(in.Get(size));
                got = v & (1 << (size - 1)) ? v : v - (1 << size) + 1;
            }
            ASSERT_EQ(got, diff) << "luminance " << luminance;
        }
    }
}

}  // namespace

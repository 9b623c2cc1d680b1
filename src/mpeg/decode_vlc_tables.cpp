// The decoder's lookup tables, built once: from the MPEG-1 codes the encoder
// writes with (mpeg1_tables.h) and from the code words, written out below,
// of the tables only the decoder needs (predicted pictures and MPEG-2).
#include <cstring>

#include "mpeg/decode_internal.h"
#include "mpeg/mpeg1_tables.h"

namespace kadrix {
namespace mpegdec {

const uint8_t kAlternateScan[64] = {0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49,
                                    41, 33, 26, 18, 3,  11, 4,  12, 19, 27, 34, 42, 50, 58, 35, 43,
                                    51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44, 52, 60, 37, 45,
                                    53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63};

const uint8_t kNonLinearQuantiserScale[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18,  20,  22,
                                              24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

namespace {

struct Code {
    const char* bits;
    int value;
};

const Code kMbTypeP[] = {
    {"1", MB_FORWARD | MB_PATTERN},
    {"01", MB_PATTERN},
    {"001", MB_FORWARD},
    {"00011", MB_INTRA},
    {"00010", MB_QUANT | MB_FORWARD | MB_PATTERN},
    {"00001", MB_QUANT | MB_PATTERN},
    {"000001", MB_QUANT | MB_INTRA},
};
const Code kMbTypeB[] = {
    {"10", MB_FORWARD | MB_BACKWARD},
    {"11", MB_FORWARD | MB_BACKWARD | MB_PATTERN},
    {"010", MB_BACKWARD},
    {"011", MB_BACKWARD | MB_PATTERN},
    {"0010", MB_FORWARD},
    {"0011", MB_FORWARD | MB_PATTERN},
    {"00011", MB_INTRA},
    {"00010", MB_QUANT | MB_FORWARD | MB_BACKWARD | MB_PATTERN},
    {"000011", MB_QUANT | MB_FORWARD | MB_PATTERN},
    {"000010", MB_QUANT | MB_BACKWARD | MB_PATTERN},
    {"000001", MB_QUANT | MB_INTRA},
};
const Code kMbTypeD[] = {{"1", MB_INTRA}};

const Code kCbp[] = {
    {"111", 60},       {"1101", 4},       {"1100", 8},       {"1011", 16},      {"1010", 32},
    {"10011", 12},     {"10010", 48},     {"10001", 20},     {"10000", 40},     {"01111", 28},
    {"01110", 44},     {"01101", 52},     {"01100", 56},     {"01011", 1},      {"01010", 61},
    {"01001", 2},      {"01000", 62},     {"001111", 24},    {"001110", 36},    {"001101", 3},
    {"001100", 63},    {"0010111", 5},    {"0010110", 9},    {"0010101", 17},   {"0010100", 33},
    {"0010011", 6},    {"0010010", 10},   {"0010001", 18},   {"0010000", 34},   {"00011111", 7},
    {"00011110", 11},  {"00011101", 19},  {"00011100", 35},  {"00011011", 13},  {"00011010", 49},
    {"00011001", 21},  {"00011000", 41},  {"00010111", 14},  {"00010110", 50},  {"00010101", 22},
    {"00010100", 42},  {"00010011", 15},  {"00010010", 51},  {"00010001", 23},  {"00010000", 43},
    {"00001111", 25},  {"00001110", 37},  {"00001101", 26},  {"00001100", 38},  {"00001011", 29},
    {"00001010", 45},  {"00001001", 53},  {"00001000", 57},  {"00000111", 30},  {"00000110", 46},
    {"00000101", 54},  {"00000100", 58},  {"000000111", 31}, {"000000110", 47}, {"000000101", 55},
    {"000000100", 59}, {"000000011", 27}, {"000000010", 39}, {"000000001", 0},
};

// motion_code magnitudes; the sign bit follows every non-zero code.
const Code kMotionCode[] = {
    {"1", 0},           {"01", 1},          {"001", 2},         {"0001", 3},        {"000011", 4},
    {"0000101", 5},     {"0000100", 6},     {"0000011", 7},     {"000001011", 8},   {"000001010", 9},
    {"000001001", 10},  {"0000010001", 11}, {"0000010000", 12}, {"0000001111", 13}, {"0000001110", 14},
    {"0000001101", 15}, {"0000001100", 16},
};

const Code kDmvector[] = {{"0", 0}, {"10", 1}, {"11", -1}};

struct CoefCode {
    const char* bits;  // without the sign bit
    int run, level;
};

// DCT coefficients, table one (intra blocks with intra_vlc_format 1): the
// codes that differ from table zero; every code of 14 bits and more, and
// the 13-bit codes of runs 1 and above, are those of table zero.
const CoefCode kCoef1[] = {
    {"0110", kCoefEob, 0},
    {"10", 0, 1},
    {"000001", kCoefEscape, 0},
    {"010", 1, 1},
    {"110", 0, 2},
    {"00101", 2, 1},
    {"0111", 0, 3},
    {"00111", 3, 1},
    {"000110", 4, 1},
    {"00110", 1, 2},
    {"000111", 5, 1},
    {"0000110", 6, 1},
    {"0000100", 7, 1},
    {"11100", 0, 4},
    {"0000111", 2, 2},
    {"0000101", 8, 1},
    {"1111000", 9, 1},
    {"11101", 0, 5},
    {"000101", 0, 6},
    {"1111001", 1, 3},
    {"00100110", 3, 2},
    {"1111010", 10, 1},
    {"00100001", 11, 1},
    {"00100101", 12, 1},
    {"00100100", 13, 1},
    {"000100", 0, 7},
    {"00100111", 1, 4},
    {"11111100", 2, 3},
    {"11111101", 4, 2},
    {"000000100", 5, 2},
    {"000000101", 14, 1},
    {"000000111", 15, 1},
    {"0000001101", 16, 1},
    {"1111011", 0, 8},
    {"1111100", 0, 9},
    {"00100011", 0, 10},
    {"00100010", 0, 11},
    {"00100000", 1, 5},
    {"0000001100", 2, 4},
    {"000000011100", 3, 3},
    {"000000010010", 4, 3},
    {"000000011110", 6, 2},
    {"000000010101", 7, 2},
    {"000000010001", 8, 2},
    {"000000011111", 17, 1},
    {"000000011010", 18, 1},
    {"000000011001", 19, 1},
    {"000000010111", 20, 1},
    {"000000010110", 21, 1},
    {"11111010", 0, 12},
    {"11111011", 0, 13},
    {"11111110", 0, 14},
    {"11111111", 0, 15},
};

// A code word given as text ("0101") to its value and length.
mpeg1::Vlc Parse(const char* bits) {
    mpeg1::Vlc v{0, static_cast<uint8_t>(strlen(bits))};
    for (int i = 0; i < v.length; ++i) v.code = static_cast<uint16_t>((v.code << 1) | (bits[i] == '1'));
    return v;
}

// Enters the code `v` with `value` into a table looked up by `bits` bits.
void AddVlc(mpeg1::Vlc v, int value, int bits, VlcEntry* table) {
    int spare = bits - v.length;
    for (unsigned k = 0; k < (1u << spare); ++k) {
        VlcEntry& e = table[(static_cast<unsigned>(v.code) << spare) | k];
        e.value = static_cast<int16_t>(value);
        e.len = v.length;
    }
}

template <size_t N>
void BuildVlc(const Code (&codes)[N], int bits, VlcEntry* table) {
    memset(table, 0, sizeof(VlcEntry) << bits);
    for (const Code& c : codes) AddVlc(Parse(c.bits), c.value, bits, table);
}

// A table whose value is the index of the code (sizes, increments).
template <size_t N>
void BuildIndexed(const mpeg1::Vlc (&codes)[N], int from, int bits, VlcEntry* table) {
    memset(table, 0, sizeof(VlcEntry) << bits);
    for (size_t i = static_cast<size_t>(from); i < N; ++i) AddVlc(codes[i], static_cast<int>(i), bits, table);
}

// Every window index that a code (with its sign bit, unless it is the end
// of block or the escape) selects in a coefficient table; see CoefIndex.
template <class F>
void ForEachIndex(mpeg1::Vlc v, int run, F f) {
    bool signed_ = run < kCoefEob;
    int total = v.length + (signed_ ? 1 : 0);
    for (unsigned sign = 0; sign <= (signed_ ? 1u : 0u); ++sign) {
        unsigned code = signed_ ? (static_cast<unsigned>(v.code) << 1) | sign : v.code;
        unsigned window = code << (kCoefWindow - total);  // the code at the top of the window
        unsigned count = 1u << (kCoefWindow - total);
        for (unsigned k = 0; k < count; k += (window >> kCoefLongBits) ? 1u << (kCoefWindow - 9) : 1u)
            f(CoefIndex(window + k), sign);
    }
}

void AddCoef(mpeg1::Vlc v, int run, int level, CoefEntry* table) {
    ForEachIndex(v, run, [&](unsigned i, unsigned sign) {
        table[i] = run < kCoefEob ? CoefEntry{static_cast<uint8_t>(run), static_cast<uint8_t>(v.length + 1),
                                              static_cast<uint8_t>(level), static_cast<int8_t>(sign ? -1 : 0)}
                                  : CoefEntry{static_cast<uint8_t>(run), v.length, 0, 0};
    });
}

// Table zero: the MPEG-1 codes with the end of block and the escape.
void AddTableZero(CoefEntry* table) {
    AddCoef(mpeg1::kEndOfBlock, kCoefEob, 0, table);
    AddCoef(mpeg1::kEscape, kCoefEscape, 0, table);
    for (const mpeg1::CoefficientCode& c : mpeg1::kCoefficientCodes) AddCoef(c.vlc, c.run, c.level, table);
}

// Every window of kPairBits bits that starts with two whole codes of runs,
// or a run and the end of block.
void BuildPairs(const CoefEntry* table, CoefPair* pairs) {
    constexpr unsigned kMask = (1u << kPairBits) - 1;
    for (unsigned i = 0; i <= kMask; ++i) {
        pairs[i] = CoefPair{};
        const CoefEntry& a = table[CoefIndex(i << (kCoefWindow - kPairBits))];
        if (a.run >= kCoefEob || a.len > kPairBits) continue;
        const unsigned rest = (i << a.len) & kMask;
        const CoefEntry& b = table[CoefIndex(rest << (kCoefWindow - kPairBits))];
        if (b.run > kCoefEob || b.len > kPairBits - a.len) continue;
        pairs[i] = CoefPair{a.run, a.level, a.sign, a.len, b.run, b.level, b.sign, static_cast<uint8_t>(a.len + b.len)};
    }
}

struct Built {
    VlcEntry mbAddrInc[1 << 11], mbTypeI[1 << 2], mbTypeP[1 << 6], mbTypeB[1 << 6], mbTypeD[1 << 1],
        cbp[1 << 9], motionCode[1 << 10], dmvector[1 << 2], dcLum[1 << 9], dcChrom[1 << 10];
    CoefEntry coef0[kCoefTableSize], coef1[kCoefTableSize];
    CoefPair pair0[1 << kPairBits], pair1[1 << kPairBits];
    Tables t;

    Built() {
        BuildIndexed(mpeg1::kAddressIncrement, 1, 11, mbAddrInc);
        memset(mbTypeI, 0, sizeof mbTypeI);
        AddVlc(mpeg1::kIntraMacroblock, MB_INTRA, 2, mbTypeI);
        AddVlc(mpeg1::kIntraQuantMacroblock, MB_INTRA | MB_QUANT, 2, mbTypeI);
        BuildVlc(kMbTypeP, 6, mbTypeP);
        BuildVlc(kMbTypeB, 6, mbTypeB);
        BuildVlc(kMbTypeD, 1, mbTypeD);
        BuildVlc(kCbp, 9, cbp);
        BuildVlc(kMotionCode, 10, motionCode);
        BuildVlc(kDmvector, 2, dmvector);
        BuildIndexed(mpeg1::kDcSizeLuminance, 0, 9, dcLum);
        BuildIndexed(mpeg1::kDcSizeChrominance, 0, 10, dcChrom);
        const CoefEntry invalid{kCoefInvalid, 0, 0, 0};
        for (CoefEntry& e : coef0) e = invalid;
        AddTableZero(coef0);
        // Table one starts from table zero's long codes and drops the codes
        // table one gives other meanings or lengths.
        for (unsigned i = 0; i < kCoefTableSize; ++i) coef1[i] = i < kCoefShortEntries ? invalid : coef0[i];
        for (const mpeg1::CoefficientCode& c : mpeg1::kCoefficientCodes) {
            if ((c.run == 0 && c.level >= 8 && c.level <= 15) || (c.run == 1 && (c.level == 4 || c.level == 5)) ||
                (c.run == 2 && c.level == 4) || (c.run == 0 && c.level == 7) || (c.run == 2 && c.level == 3) ||
                (c.run == 4 && c.level == 2) || (c.run == 5 && c.level == 2) || (c.run >= 14 && c.run <= 16)) {
                if (c.vlc.length >= 9 && c.vlc.length <= 13)
                    ForEachIndex(c.vlc, c.run, [&](unsigned i, unsigned) { coef1[i] = invalid; });
            }
        }
        for (const CoefCode& c : kCoef1) AddCoef(Parse(c.bits), c.run, c.level, coef1);
        BuildPairs(coef0, pair0);
        BuildPairs(coef1, pair1);
        t = Tables{{11, mbAddrInc}, {2, mbTypeI},    {6, mbTypeP},  {6, mbTypeB},  {1, mbTypeD},
                   {9, cbp},        {10, motionCode}, {2, dmvector}, {9, dcLum},    {10, dcChrom},
                   coef0,           coef1,           pair0,         pair1};
    }
};

}  // namespace

const Tables& GetTables() {
    static const Built built;
    return built.t;
}

}  // namespace mpegdec
}  // namespace kadrix

// The variable-length codes of MPEG-1 video that both the encoder and the
// decoder use, as code words (most significant bit first) and lengths; the
// decoder builds its lookup tables from these. Sizes and scans come with them.
#ifndef KADRIX_MPEG_MPEG1_TABLES_H
#define KADRIX_MPEG_MPEG1_TABLES_H

#include <cstdint>

namespace kadrix {
namespace mpeg1 {

struct Vlc {
    uint16_t code;
    uint8_t length;
};

// Zig-zag scan: position k of the scan holds the coefficient at this natural index.
constexpr uint8_t kZigZag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Default intra quantiser matrix, natural order.
constexpr uint8_t kDefaultIntraMatrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34,  //
    16, 16, 22, 24, 27, 29, 34, 37,  //
    19, 22, 26, 27, 29, 34, 34, 38,  //
    22, 22, 26, 27, 29, 34, 37, 40,  //
    22, 26, 27, 29, 32, 35, 40, 48,  //
    26, 27, 29, 32, 35, 40, 48, 58,  //
    26, 27, 29, 34, 38, 46, 56, 69,  //
    27, 29, 35, 38, 46, 56, 69, 83};

// macroblock_address_increment 1..33 at index 1..33, then the stuffing code
// and the escape (which adds 33 to the increment that follows it).
constexpr int kAddressStuffing = 34, kAddressEscape = 35;
constexpr Vlc kAddressIncrement[36] = {
    {0, 0},
    {0x1, 1}, {0x3, 3}, {0x2, 3}, {0x3, 4}, {0x2, 4},
    {0x3, 5}, {0x2, 5}, {0x7, 7}, {0x6, 7}, {0xB, 8},
    {0xA, 8}, {0x9, 8}, {0x8, 8}, {0x7, 8}, {0x6, 8},
    {0x17, 10}, {0x16, 10}, {0x15, 10}, {0x14, 10}, {0x13, 10},
    {0x12, 10}, {0x23, 11}, {0x22, 11}, {0x21, 11}, {0x20, 11},
    {0x1F, 11}, {0x1E, 11}, {0x1D, 11}, {0x1C, 11}, {0x1B, 11},
    {0x1A, 11}, {0x19, 11}, {0x18, 11}, {0xF, 11}, {0x8, 11},
};

// macroblock_type of I pictures: intra, and intra with a new quantiser.
constexpr Vlc kIntraMacroblock = {0x1, 1}, kIntraQuantMacroblock = {0x1, 2};

// dct_dc_size_luminance by size; sizes 9 to 11 only reach MPEG-2 precisions.
constexpr Vlc kDcSizeLuminance[12] = {
    {0x4, 3}, {0x0, 2}, {0x1, 2}, {0x5, 3}, {0x6, 3}, {0xE, 4},
    {0x1E, 5}, {0x3E, 6}, {0x7E, 7}, {0xFE, 8}, {0x1FE, 9}, {0x1FF, 9},
};

// dct_dc_size_chrominance by size; sizes 9 to 11 only reach MPEG-2 precisions.
constexpr Vlc kDcSizeChrominance[12] = {
    {0x0, 2}, {0x1, 2}, {0x2, 2}, {0x6, 3}, {0xE, 4}, {0x1E, 5},
    {0x3E, 6}, {0x7E, 7}, {0xFE, 8}, {0x1FE, 9}, {0x3FE, 10}, {0x3FF, 10},
};

// dct_coeff_first / dct_coeff_next: the code, without its sign bit, of each
// pair of run and level that has one; every other pair is escaped. Run 0
// level 1 is "11" here; as the first coefficient of a non-intra block it is
// "1" instead.
struct CoefficientCode {
    uint8_t run;
    uint8_t level;
    Vlc vlc;
};
constexpr CoefficientCode kCoefficientCodes[] = {
    {0, 1, {0x3, 2}}, {0, 2, {0x4, 4}}, {0, 3, {0x5, 5}}, {0, 4, {0x6, 7}},
    {0, 5, {0x26, 8}}, {0, 6, {0x21, 8}}, {0, 7, {0xA, 10}}, {0, 8, {0x1D, 12}},
    {0, 9, {0x18, 12}}, {0, 10, {0x13, 12}}, {0, 11, {0x10, 12}}, {0, 12, {0x1A, 13}},
    {0, 13, {0x19, 13}}, {0, 14, {0x18, 13}}, {0, 15, {0x17, 13}}, {0, 16, {0x1F, 14}},
    {0, 17, {0x1E, 14}}, {0, 18, {0x1D, 14}}, {0, 19, {0x1C, 14}}, {0, 20, {0x1B, 14}},
    {0, 21, {0x1A, 14}}, {0, 22, {0x19, 14}}, {0, 23, {0x18, 14}}, {0, 24, {0x17, 14}},
    {0, 25, {0x16, 14}}, {0, 26, {0x15, 14}}, {0, 27, {0x14, 14}}, {0, 28, {0x13, 14}},
    {0, 29, {0x12, 14}}, {0, 30, {0x11, 14}}, {0, 31, {0x10, 14}}, {0, 32, {0x18, 15}},
    {0, 33, {0x17, 15}}, {0, 34, {0x16, 15}}, {0, 35, {0x15, 15}}, {0, 36, {0x14, 15}},
    {0, 37, {0x13, 15}}, {0, 38, {0x12, 15}}, {0, 39, {0x11, 15}}, {0, 40, {0x10, 15}},
    {1, 1, {0x3, 3}}, {1, 2, {0x6, 6}}, {1, 3, {0x25, 8}}, {1, 4, {0xC, 10}},
    {1, 5, {0x1B, 12}}, {1, 6, {0x16, 13}}, {1, 7, {0x15, 13}}, {1, 8, {0x1F, 15}},
    {1, 9, {0x1E, 15}}, {1, 10, {0x1D, 15}}, {1, 11, {0x1C, 15}}, {1, 12, {0x1B, 15}},
    {1, 13, {0x1A, 15}}, {1, 14, {0x19, 15}}, {1, 15, {0x13, 16}}, {1, 16, {0x12, 16}},
    {1, 17, {0x11, 16}}, {1, 18, {0x10, 16}}, {2, 1, {0x5, 4}}, {2, 2, {0x4, 7}},
    {2, 3, {0xB, 10}}, {2, 4, {0x14, 12}}, {2, 5, {0x14, 13}}, {3, 1, {0x7, 5}},
    {3, 2, {0x24, 8}}, {3, 3, {0x1C, 12}}, {3, 4, {0x13, 13}}, {4, 1, {0x6, 5}},
    {4, 2, {0xF, 10}}, {4, 3, {0x12, 12}}, {5, 1, {0x7, 6}}, {5, 2, {0x9, 10}},
    {5, 3, {0x12, 13}}, {6, 1, {0x5, 6}}, {6, 2, {0x1E, 12}}, {6, 3, {0x14, 16}},
    {7, 1, {0x4, 6}}, {7, 2, {0x15, 12}}, {8, 1, {0x7, 7}}, {8, 2, {0x11, 12}},
    {9, 1, {0x5, 7}}, {9, 2, {0x11, 13}}, {10, 1, {0x27, 8}}, {10, 2, {0x10, 13}},
    {11, 1, {0x23, 8}}, {11, 2, {0x1A, 16}}, {12, 1, {0x22, 8}}, {12, 2, {0x19, 16}},
    {13, 1, {0x20, 8}}, {13, 2, {0x18, 16}}, {14, 1, {0xE, 10}}, {14, 2, {0x17, 16}},
    {15, 1, {0xD, 10}}, {15, 2, {0x16, 16}}, {16, 1, {0x8, 10}}, {16, 2, {0x15, 16}},
    {17, 1, {0x1F, 12}}, {18, 1, {0x1A, 12}}, {19, 1, {0x19, 12}}, {20, 1, {0x17, 12}},
    {21, 1, {0x16, 12}}, {22, 1, {0x1F, 13}}, {23, 1, {0x1E, 13}}, {24, 1, {0x1D, 13}},
    {25, 1, {0x1C, 13}}, {26, 1, {0x1B, 13}}, {27, 1, {0x1F, 16}}, {28, 1, {0x1E, 16}},
    {29, 1, {0x1D, 16}}, {30, 1, {0x1C, 16}}, {31, 1, {0x1B, 16}},
};
constexpr Vlc kEndOfBlock = {0x2, 2};
constexpr Vlc kEscape = {0x1, 6};  // then 6 bits of run and the level: 8 bits, or 16 beyond -127..127

}  // namespace mpeg1
}  // namespace kadrix

#endif

// The BORDER_DATA record: default bytes, byte order, partner marker, matrices.
#include <cstring>
#include <map>
#include <vector>

#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Shifts out the low byte first, so LE(60000, 4) gives 0x60, 0xEA, 0, 0. Bits above the n-th byte
// are dropped, and n must not exceed 4 because the value has 32 bits.
Bytes LE(uint32_t v, int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// Every non-zero byte of the default record (legacy signature), written out
// field by field from the record's documented defaults.
std::map<int, uint8_t> ExpectedDefaultBytes() {
    // Each pair is a byte offset and the bytes expected from there on. Zeros inside a list are
    // harmless, since they are dropped when the map is built.
    std::vector<std::pair<int, Bytes>> fields = {
        {0, {'K', 'V', '-', '1', '0', '0', 'K'}},
        {8, {1}},
        {10, {1}},
        {13, {1}},
        {14, {3}},
        {15, {3}},
        {18, {0x00, 0x00, 0x80, 0x3F}},
        {22, {0x00, 0x00, 0x80, 0x3F}},
        {26, {0x00, 0x00, 0x80, 0x3F}},
        {30, {3}},
        {33, {0x19, 0x06, 0x19, 0x10, 0x08, 0x06}},
        {54, LE(60000, 4)},
        {119, LE(15707, 4)},
        {127, {100}},
        {128, {'x'}},
        {179, {'0'}},
        {181, {'0'}},
        {231, LE(150443, 4)},
        {235, LE(1504, 2)},
        {237, LE(1128, 2)},
        {239, LE(0x8000, 4)},
        {244, LE(0x10000, 4)},
        {260, LE(0x10000, 4)},
        {276, LE(0x10000, 4)},
        {280, {3}},
        {284, LE(20000, 4)},
        {288, {1}},
        {289, LE(1504, 2)},
        {291, LE(1128, 2)},
        {293, {255}},
        {815, {50}},
        {853, {2}},
        {1020, {'E', 'o', 'B', 'D'}},
    };
    // The 256 two-byte entries rise in steps of 257, so entry 1 is 0x0101 and entry 255 at offset
    // 813 is 65535. They end just before offset 815.
    for (int k = 0; k < 256; ++k) fields.push_back({303 + 2 * k, LE(k * 257, 2)});
    std::map<int, uint8_t> nonZero;
    for (auto& f : fields)
        for (size_t i = 0; i < f.second.size(); ++i)
            if (f.second[i]) nonZero[f.first + static_cast<int>(i)] = f.second[i];
    // An offset that is absent from the map means the byte must be zero, which is how the
    // comparison covers all 1024 bytes.
    return nonZero;
}

// Copies the whole record, so comparisons also see bytes that no test names as a field.
Bytes AsBytes(const BORDER_DATA& r) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
    return Bytes(p, p + sizeof r);
}

}  // namespace

TEST(BorderData, DefaultRecordMatchesEveryByte) {
    auto expected = ExpectedDefaultBytes();
    // The legacy argument counts as a flag: 7 must give the same signature as 1, and only 0
    // selects the other one.
    for (int legacy : {1, 0, 7}) {
        BORDER_DATA r;
        // An expected zero that the function forgets to write would still read 0xAA. The table
        // entry for k = 170 is the only expected value equal to the fill, as 170 * 257 is 0xAAAA.
        memset(&r, 0xAA, sizeof r);
        SetDefaultBorder(&r, legacy);
        Bytes got = AsBytes(r);
        if (legacy == 0) {
            // Compares eight bytes to include the terminator. Byte 7 is zero under both
            // signatures, so replacing seven bytes in the copy is enough to reuse the legacy
            // table.
            EXPECT_EQ(memcmp(got.data(), "QIB_BD1\0", 8), 0);
            memcpy(got.data(), "KV-100K", 7);  // the only difference to the legacy record
        }
        for (int i = 0; i < 1024; ++i) {
            auto it = expected.find(i);
            // ASSERT stops at the first wrong byte, which keeps a shifted record from reporting
            // hundreds of mismatches.
            ASSERT_EQ(got[i], it == expected.end() ? 0 : it->second) << "legacy " << legacy << " byte " << i;
        }
    }
}

TEST(BorderData, DefaultFieldsReadBack) {
    BORDER_DATA r;
    SetDefaultBorder(&r, 0);
    // Packed fields are read by value (unary plus): no reference to a misaligned member.
    EXPECT_EQ(+r.lut[0], 0);
    EXPECT_EQ(+r.lut[1], 257);
    EXPECT_EQ(+r.lut[255], 65535);
    EXPECT_EQ(+r.whiteBalanceRed, 1.0f);
    EXPECT_EQ(+r.frameRate, 50u);
    EXPECT_EQ(+r.serialNumber, 150443u);
    // Entry 4 is the centre of the 3 x 3 matrix. It lies 16 bytes after the first entry at offset
    // 244, hence at 260, where the byte table also expects 0x10000.
    EXPECT_EQ(+r.colorMatrix[4], 65536u);
    EXPECT_EQ(+r.reserved853, 2);
}

// Conversion is in place and all or nothing: width must be 2 or 4 and the size a multiple of it,
// otherwise the buffer stays as it was. Six bytes at width 4 are therefore not even partly
// swapped.
TEST(BorderData, ChangeEndianessUnits) {
    struct Case {
        int width;
        Bytes in, out;
    } cases[] = {
        {2, {1, 2, 3, 4}, {2, 1, 4, 3}},
        {4, {1, 2, 3, 4, 5, 6, 7, 8}, {4, 3, 2, 1, 8, 7, 6, 5}},
        {4, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},  // not a multiple of 4
        {2, {1, 2, 3}, {1, 2, 3}},                    // not a multiple of 2
        {3, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},  // unsupported width
        {8, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {1, {1, 2}, {1, 2}},
        {0, {1, 2}, {1, 2}},
        {-4, {1, 2, 3, 4}, {1, 2, 3, 4}},
    };
    for (auto& c : cases) {
        Bytes b = c.in;
        b.push_back(0xEE);  // guard: never touched
        // The size passed leaves out the guard byte, so a swap that runs one unit too far changes
        // 0xEE and fails the comparison.
        Change_Endianess(c.width, b.data(), static_cast<unsigned>(c.in.size()));
        Bytes want = c.out;
        want.push_back(0xEE);
        EXPECT_EQ(b, want) << "width " << c.width << " size " << c.in.size();
    }
    uint8_t one = 9;
    Change_Endianess(4, &one, 0);
    Change_Endianess(2, nullptr, 0);  // size 0 touches nothing
    EXPECT_EQ(one, 9);
}

// Gives every byte its offset's value and checks which bytes moved where:
// exactly the listed units are reversed, the opaque area is cleared, all
// other bytes stay.
TEST(BorderData, ChangeBorderEndianessConvertsExactFields) {
    // Each pair is the offset and width of one unit to reverse. Gaps between units are bytes that
    // must stay in place.
    std::vector<std::pair<int, int>> units = {{18, 4}, {22, 4}, {26, 4}, {30, 2}, {48, 4}, {52, 2}, {54, 4}};
    for (int off = 58; off <= 116; off += 2) units.push_back({off, 2});
    for (int off : {119, 123, 231}) units.push_back({off, 4});
    for (int off : {235, 237}) units.push_back({off, 2});
    // The first step is 5 because the byte at 243 stands alone between the unit at 239 and the run
    // that starts at 244.
    for (int off = 239; off <= 284; off += (off == 239 ? 5 : 4)) units.push_back({off, 4});
    for (int off : {289, 291, 293, 295, 299, 301}) units.push_back({off, 2});
    for (int off = 303; off <= 813; off += 2) units.push_back({off, 2});
    units.push_back({815, 4});
    units.push_back({851, 2});
    units.push_back({854, 4});
    units.push_back({858, 4});
    // Checks the list itself, 320 units in all, so that a wrong loop bound above is noticed before
    // the record is compared.
    ASSERT_EQ(units.size(), 7u + 30 + 3 + 2 + 12 + 6 + 256 + 4);

    Bytes want(1024);
    // As 7 is odd, values repeat only after 256 bytes. The bytes within a unit therefore differ,
    // and a missing or wrong swap is visible.
    for (int i = 0; i < 1024; ++i) want[i] = static_cast<uint8_t>(i * 7 + 1);
    Bytes original = want;
    // Reads from the untouched copy, because reversing within want would pick up bytes already
    // replaced. For the unit {18, 4}, byte 18 takes the original byte 21.
    for (auto& u : units)
        for (int i = 0; i < u.second; ++i) want[u.first + i] = original[u.first + u.second - 1 - i];
    for (int i = 819; i < 851; ++i) want[i] = 0;

    BORDER_DATA r;
    memcpy(&r, original.data(), sizeof r);
    ChangeBorderEndianess(&r);
    EXPECT_EQ(AsBytes(r), want);

    // Reversing twice restores each unit, but the 32 bytes from 819 to 850 are lost after the
    // first call.
    ChangeBorderEndianess(&r);  // back again: all but the cleared area
    Bytes back = original;
    for (int i = 819; i < 851; ++i) back[i] = 0;
    EXPECT_EQ(AsBytes(r), back);
}

TEST(BorderData, ChangeBorderEndianessOfDefault) {
    BORDER_DATA r, orig;
    SetDefaultBorder(&r, 0);
    orig = r;
    ChangeBorderEndianess(&r);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&r);
    EXPECT_EQ(Bytes(b + 815, b + 819), (Bytes{0, 0, 0, 0x32}));
    EXPECT_EQ(Bytes(b + 239, b + 243), (Bytes{0, 0, 0x80, 0}));
    EXPECT_EQ(Bytes(b + 18, b + 22), (Bytes{0x3F, 0x80, 0, 0}));
    ChangeBorderEndianess(&r);
    // The round trip is exact here, unlike with patterned input, because the default record
    // already holds zeros in the area that the conversion clears.
    EXPECT_EQ(AsBytes(r), AsBytes(orig));
}

TEST(BorderData, PartnerMarker) {
    struct Case {
        unsigned model;
        unsigned result;
    } cases[] = {{12, 22}, {0, 0xFFFFFFFFu}, {6, 37}, {27, 229}, {30, 198}, {31, 0xFFFFFFFFu}, {37, 235}};
    for (auto& c : cases) {
        BORDER_DATA r;
        SetDefaultBorder(&r, 0);
        Bytes before = AsBytes(r);
        EXPECT_EQ(FillVorlekFields(&r, c.model), c.result) << c.model;
        Bytes after = AsBytes(r);
        // The code goes into one byte between the letters. A model in range but without a code
        // still gets a marker, with 0xFF in that place.
        Bytes marker = {'V', 'k', 0, static_cast<uint8_t>(c.result), 'k', 'V'};
        EXPECT_EQ(Bytes(after.begin() + 862, after.begin() + 868), marker) << c.model;
        // Puts the old six bytes back so that the next comparison covers everything outside the
        // marker.
        std::copy(before.begin() + 862, before.begin() + 868, after.begin() + 862);
        EXPECT_EQ(after, before) << "only the marker changes, model " << c.model;
    }
}

TEST(BorderData, PartnerModelOutOfRangeWritesNothing) {
    // 38 is the first model past the table. The return value equals that of a model without a
    // code, so only the untouched record tells the two cases apart.
    for (unsigned model : {38u, 39u, 1000u, 0xFFFFFFFFu}) {
        BORDER_DATA r;
        SetDefaultBorder(&r, 0);
        Bytes before = AsBytes(r);
        EXPECT_EQ(FillVorlekFields(&r, model), 0xFFFFFFFFu) << model;
        EXPECT_EQ(AsBytes(r), before) << model;
    }
}

// Codes shared by several models map back to the lowest one: 37 belongs to models 6, 8, 10 and 14
// and yields 6. Unknown codes, 0 and -1 yield 0.
TEST(BorderData, PartnerCodeToModel) {
    struct Case {
        int code, model;
    } cases[] = {{37, 6},  {38, 7},   {56, 9},   {2, 20},  {235, 37}, {22, 12}, {3, 22},
                 {198, 30}, {1000, 0}, {-1, 0},   {0, 0},   {231, 33},  {4, 11}};
    for (auto& c : cases) EXPECT_EQ(VorlekModelToQIB(c.code), c.model) << c.code;
    // Round trip for every model that has a code of its own.
    const int codes[38] = {-1, -1, -1, -1, -1, -1, 37, 38, 37, 56, 37, 4,  22, 29,  37,  38,  56,  60,  61,
                           62, 2,  2,  3,  88, 90, 92, 86, 229, 207, 230, 198, -1, -1, 231, 232, 233, 234, 235};
    for (unsigned m = 0; m < 38; ++m) {
        BORDER_DATA r;
        EXPECT_EQ(FillVorlekFields(&r, m), static_cast<unsigned>(codes[m])) << m;
        // Finds the lowest model with the same code. The search needs no bound, as it ends at m at
        // the latest.
        int first = 0;
        while (codes[first] != codes[m]) ++first;
        if (codes[m] != -1) {
            EXPECT_EQ(VorlekModelToQIB(codes[m]), first) << m;
        }
    }
}

TEST(BorderData, ColourMatrices) {
    struct Case {
        const double* m;
        double want[9];
    } cases[] = {
        {g_KV_CCM_Default, {1.125, 0.375, -0.5, -0.25, 1.4375, -0.1875, -0.25, -0.5, 1.75}},
        {g_KV_CCM_Xenon,
         {1.8515625, -0.67578125, -0.17578125, -0.08203125, 1.22265625, -0.140625, -0.0625, -0.3203125, 1.3828125}},
        {g_KV_CCM_MoleCool,
         {1.7578125, -0.703125, -0.05078125, -0.06640625, 1.36328125, -0.296875, -0.13671875, -0.3359375, 1.46875}},
        {g_KV_CCM_ARRI,
         {1.7734375, -0.703125, -0.0703125, -0.1015625, 1.359375, -0.26171875, -0.1875, -0.36328125, 1.55078125}},
        {g_KV_UNIT, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
    };
    for (auto& c : cases)
        for (int i = 0; i < 9; ++i) {
            // Exact comparison of doubles works because multiples of 1/256 of this size have an
            // exact binary form.
            EXPECT_EQ(c.m[i], c.want[i]) << i;
            // The cast drops a fraction, so the two sides agree only for whole numbers; 1.125 *
            // 256 is 288.
            EXPECT_EQ(c.m[i] * 256, static_cast<double>(static_cast<long>(c.m[i] * 256)));  // multiples of 1/256
        }
    // Modifiable by applications.
    double saved = g_KV_UNIT[1];
    g_KV_UNIT[1] = 0.5;
    EXPECT_EQ(g_KV_UNIT[1], 0.5);
    // The matrix is global, so a changed value would otherwise leak into later tests of the same
    // process.
    g_KV_UNIT[1] = saved;
}

TEST(BorderData, Exported) {
    std::string out;
    // Demangling prints functions with their parameter types, so a changed signature fails here as
    // well as a missing export. The search includes the space before the name and the newline
    // after it, which rules out partial matches.
    ASSERT_EQ(testutil::Run("nm -D --defined-only -C '" KADRIX_LIBRARY_FILE "'", &out), 0);
    for (const char* name : {"SetDefaultBorder(BORDER_DATA*, int)", "Change_Endianess(int, void*, unsigned int)",
                             "ChangeBorderEndianess(BORDER_DATA*)", "FillVorlekFields(BORDER_DATA*, unsigned int)",
                             "VorlekModelToQIB(int)", "g_KV_CCM_Default", "g_KV_CCM_Xenon", "g_KV_CCM_MoleCool",
                             "g_KV_CCM_ARRI", "g_KV_UNIT"})
        EXPECT_NE(out.find(std::string(" ") + name + "\n"), std::string::npos) << name;
}

// The BORDER_DATA record: default record, byte order, partner camera fields,
// colour-correction matrices.
#include <cmath>
#include <cstring>
#include <ctime>
#include <utility>

#include "Kadrix.h"
#include "core/internal.h"
#include "core/registry.h"
#include "metadata/metadata_internal.h"

namespace kadrix {
namespace {

// Values such as those at 231 and 815 are not aligned for their width, so they go in by byte
// offset through the Put helpers, not through typed pointers. Offsets not set here stay zero from
// the memset.
struct DefaultBorder {
    uint8_t bytes[sizeof(BORDER_DATA)];

    DefaultBorder() {
        memset(bytes, 0, sizeof bytes);
        memcpy(bytes + 0, "KV-100K", 7);
        bytes[8] = 1;   // colour sensor
        bytes[10] = 1;  // camera id
        bytes[13] = 1;  // record mode stop
        bytes[14] = 3;  // white balance other
        bytes[15] = 3;
        const uint32_t one = 0x3F800000u;  // 1.0f
        PutLE32(bytes + 18, one);
        PutLE32(bytes + 22, one);
        PutLE32(bytes + 26, one);
        PutLE16(bytes + 30, 3);
        const uint8_t clock[6] = {0x19, 0x06, 0x19, 0x10, 0x08, 0x06};  // 19:06:19, 10/08/06
        memcpy(bytes + 33, clock, sizeof clock);
        PutLE32(bytes + 54, 60000);
        PutLE32(bytes + 119, 15707);
        bytes[127] = 100;
        bytes[128] = 'x';
        bytes[179] = '0';
        bytes[181] = '0';
        PutLE32(bytes + 231, 150443);
        PutLE16(bytes + 235, 1504);
        PutLE16(bytes + 237, 1128);
        PutLE32(bytes + 239, 0x8000);
        // The same value goes to 244, 260 and 276, which are words 0, 4 and 8 of a 3x3 matrix of
        // four-byte words: its diagonal. The other six words stay zero.
        PutLE32(bytes + 244, 0x00010000);
        PutLE32(bytes + 260, 0x00010000);
        PutLE32(bytes + 276, 0x00010000);
        PutLE32(bytes + 280, 3);
        PutLE32(bytes + 284, 20000);
        bytes[288] = 1;  // TP2
        PutLE16(bytes + 289, 1504);
        PutLE16(bytes + 291, 1128);
        PutLE16(bytes + 293, 255);
        // An identity ramp from 8 to 16 bits: multiplying by 257 repeats the byte, so 128 gives
        // 0x8080 and 255 gives exactly 0xFFFF. The 512 bytes end at 815, where the next value
        // starts.
        for (unsigned k = 0; k < 256; ++k) PutLE16(bytes + 303 + 2 * k, static_cast<uint16_t>(k * 257));
        PutLE32(bytes + 815, 50);
        bytes[853] = 2;
        memcpy(bytes + 1020, "EoBD", 4);
    }
};

// Partner code of each camera model index; -1 where the model has none.
constexpr int kPartnerCodes[38] = {
    -1, -1, -1, -1, -1, -1, 37, 38, 37, 56,  // 0-9
    37, 4,  22, 29, 37, 38, 56, 60, 61, 62,  // 10-19
    2,  2,  3,  88, 90, 92, 86, 229, 207, 230,  // 20-29
    198, -1, -1, 231, 232, 233, 234, 235,     // 30-37
};
constexpr unsigned kPartnerModels = sizeof kPartnerCodes / sizeof kPartnerCodes[0];

void Swap16(uint8_t* p) { std::swap(p[0], p[1]); }
void Swap32(uint8_t* p) {
    std::swap(p[0], p[3]);
    std::swap(p[1], p[2]);
}

}  // namespace

// The record is built once, on the first call, and shared from then on. Callers copy from it, so
// one caller's edits cannot reach another's defaults.
const uint8_t* DefaultBorderBytes() {
    static const DefaultBorder record;
    return record.bytes;
}

}  // namespace kadrix

// Matrices are stored row by row. Each row here sums to 1, as in 1.125 + 0.375 - 0.5, so equal
// inputs come out unchanged and grey stays grey. The arrays are writable globals: a change affects
// every later reader.
KADRIX_API double g_KV_CCM_Default[9] = {1.125, 0.375, -0.5, -0.25, 1.4375, -0.1875, -0.25, -0.5, 1.75};
KADRIX_API double g_KV_CCM_Xenon[9] = {1.8515625,  -0.67578125, -0.17578125, -0.08203125, 1.22265625,
                                       -0.140625,  -0.0625,     -0.3203125,  1.3828125};
KADRIX_API double g_KV_CCM_MoleCool[9] = {1.7578125,   -0.703125, -0.05078125, -0.06640625, 1.36328125,
                                          -0.296875,   -0.13671875, -0.3359375, 1.46875};
KADRIX_API double g_KV_CCM_ARRI[9] = {1.7734375,   -0.703125, -0.0703125, -0.1015625, 1.359375,
                                      -0.26171875, -0.1875,   -0.36328125, 1.55078125};
KADRIX_API double g_KV_UNIT[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Overwrites the whole record. Both signatures are seven characters long, so the zero at byte 7
// ends either one. The final clear stops before 1019, which keeps the "EoBD" mark at 1020.
KADRIX_API void SetDefaultBorder(BORDER_DATA* record, int legacy) {
    uint8_t* out = reinterpret_cast<uint8_t*>(record);
    memcpy(out, kadrix::DefaultBorderBytes(), sizeof(BORDER_DATA));
    if (legacy == 0) memcpy(out, "QIB_BD1", 7);
    memset(out + 862, 0, 1019 - 862);  // partner marker and reserved tail
}

namespace {

// Packs two decimal digits into one byte, tens in the high half: 47 becomes 0x47. Hundreds are
// dropped.
uint8_t Bcd(int v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }

// The record's code of the recording's file format.
uint8_t RecordFileFormat(int fileType) {
    const kadrix::FormatDescriptor* format = kadrix::FindFormat(fileType);
    return format ? format->recordFileFormat : 0;
}

}  // namespace

// Starts from the defaults, so a null `info` leaves the default sizes, sensor and rate in place
// while the file format and clock are still set.
KADRIX_API void SetFrameBorder(BORDER_DATA* record, const _GFILE_INFO* info, int fileType) {
    SetDefaultBorder(record, 0);
    if (info) {
        // The fields are 16 bits wide: without the cap a width of 70000 would wrap to 4464 and
        // pass for a real size.
        record->imageWidth = record->frameWidth = static_cast<uint16_t>(info->width > 0xFFFF ? 0xFFFF : info->width);
        record->imageHeight = record->frameHeight =
            static_cast<uint16_t>(info->height > 0xFFFF ? 0xFFFF : info->height);
        // A one-channel page is a monochrome sensor's; colour comes from a mosaic.
        const bool oneChannel = info->colorFormat <= 1 || info->colorFormat == 3;
        // A mosaic page also has one channel, so `bayer` is tested first; otherwise a raw colour
        // recording would be marked monochrome.
        record->sensorType = info->bayer || !oneChannel ? 1 : 2;
        // The camera's phase code is one ahead of the descriptor's.
        record->bayerPattern = info->bayer ? static_cast<uint8_t>((info->bayerPattern + 1) & 3) : 0;
        const float fps = info->frameRate;
        // The range test also turns away NaN and keeps the conversion within 32 bits; such rates
        // become 0. Rounding lets 29.97 become 30 and match a standard rate index.
        const uint32_t rate = fps > 0.0f && fps < 4.0e9f ? static_cast<uint32_t>(std::lround(fps)) : 0;
        record->frameRate = rate;
        record->frameRateIndex = kadrix::FrameRateIndex(static_cast<int>(rate));
    }
    record->fileFormat = RecordFileFormat(fileType);
    const time_t now = time(nullptr);
    struct tm local;
    // If the local time cannot be had, the clock of the default record stays.
    if (localtime_r(&now, &local)) {
        record->timeSeconds = Bcd(local.tm_sec);
        record->timeMinutes = Bcd(local.tm_min);
        record->timeHours = Bcd(local.tm_hour);
        record->dateDay = Bcd(local.tm_mday);
        record->dateMonth = Bcd(local.tm_mon + 1);
        record->dateYear = Bcd(local.tm_year % 100);
    }
}

KADRIX_API void SetPageBorder(BORDER_DATA* record, const _GFILE_INFO* info, int fileType, int page,
                              const BORDER_DATA* source) {
    if (!record) return;
    BORDER_DATA made;
    SetFrameBorder(&made, info, fileType);
    // The default record's camera, session and exposure describe no real
    // frame, and the moment of writing is not the moment of recording.
    memset(made.cameraName, 0, sizeof made.cameraName);
    memset(made.sessionName, 0, sizeof made.sessionName);
    made.serialNumber = 0;
    made.exposure = 0;
    made.timeSeconds = made.timeMinutes = made.timeHours = 0;
    made.dateDay = made.dateMonth = made.dateYear = 0;
    made.frameNumber = static_cast<uint16_t>(page);
    made.elapsedMinutes = 0;
    made.elapsedMicroseconds = 0;
    const double fps = info ? static_cast<double>(info->frameRate) : 0.0;
    if (fps > 0.0 && page > 0) {
        const double micros = std::round(page * 1e6 / fps);
        if (micros < 60e6 * 65536.0) {
            const auto total = static_cast<unsigned long long>(micros);
            made.elapsedMinutes = static_cast<uint16_t>(total / 60000000ull);
            made.elapsedMicroseconds = static_cast<uint32_t>(total % 60000000ull);
        }
    }
    made.irigPresent = 0;
    if (source && source->irigPresent) {
        made.irigPresent = source->irigPresent;
        memcpy(made.irigDays, source->irigDays, sizeof made.irigDays);
        memcpy(made.irigHours, source->irigHours, sizeof made.irigHours);
        memcpy(made.irigMinutes, source->irigMinutes, sizeof made.irigMinutes);
        memcpy(made.irigSeconds, source->irigSeconds, sizeof made.irigSeconds);
        made.irigMicroseconds = source->irigMicroseconds;
    }
    memcpy(record, &made, sizeof made);
}

// `size` counts bytes and must be a multiple of `width`. Other widths, a zero size or a partial
// last element leave the data untouched, with no error reported.
KADRIX_API void Change_Endianess(int width, void* data, unsigned size) {
    if ((width != 2 && width != 4) || size == 0 || size % static_cast<unsigned>(width) != 0) return;
    uint8_t* p = static_cast<uint8_t*>(data);
    uint8_t* const end = p + size;
    if (width == 2) {
        for (; p < end; p += 2) kadrix::Swap16(p);
    } else {
        for (; p < end; p += 4) kadrix::Swap32(p);
    }
}

// Reverses each multi-byte value in place and leaves single-byte fields alone. The offsets must
// match those of the default record. A second call restores the values, except for the opaque
// area, which is zeroed.
KADRIX_API void ChangeBorderEndianess(BORDER_DATA* record) {
    using kadrix::Swap16;
    using kadrix::Swap32;
    uint8_t* r = reinterpret_cast<uint8_t*>(record);
    Swap32(r + 18);
    Swap32(r + 22);
    Swap32(r + 26);
    Swap16(r + 30);
    Swap32(r + 48);
    Swap16(r + 52);
    Swap32(r + 54);
    Change_Endianess(2, r + 58, 60);  // reservedWords
    Swap32(r + 119);
    Swap32(r + 123);
    Swap32(r + 231);
    Swap16(r + 235);
    Swap16(r + 237);
    Swap32(r + 239);
    // Eleven words: nine of the matrix, then those at 280 and 284. The run ends just before the
    // single byte at 288, which must not be swapped.
    Change_Endianess(4, r + 244, 44);  // colour matrix, reserved280, reserved284
    for (unsigned off : {289u, 291u, 293u, 295u, 299u, 301u}) Swap16(r + off);
    Change_Endianess(2, r + 303, 512);  // look-up table
    Swap32(r + 815);
    memset(r + 819, 0, 32);  // opaqueArea
    Swap16(r + 851);
    Swap32(r + 854);
    Swap32(r + 858);
}

// Model 11 has code 4, so the marker is 'V', 'k', 0, 4, 'k', 'V'. A model without a partner
// returns the same value as one out of range, but its marker is still written, with 0xFF as the
// code.
KADRIX_API unsigned FillVorlekFields(BORDER_DATA* record, unsigned model) {
    if (model >= kadrix::kPartnerModels) return 0xFFFFFFFFu;
    const int code = kadrix::kPartnerCodes[model];
    const uint8_t marker[6] = {'V', 'k', 0, static_cast<uint8_t>(code), 'k', 'V'};
    memcpy(record->vorlekFields, marker, sizeof marker);
    return static_cast<unsigned>(code);
}

// Several models share a code, and the lowest index wins: 37 gives 6, although models 8, 10 and 14
// have it too. An unknown code gives 0.
KADRIX_API int VorlekModelToQIB(int code) {
    for (unsigned i = 0; i < kadrix::kPartnerModels; ++i)
        if (kadrix::kPartnerCodes[i] == code) return static_cast<int>(i);
    return 0;
}

// FBA: the partner firm's single-frame raw file. A 283-byte little-endian
// header behind a fixed text signature, then one byte per pixel.
//
//   0  39  signature text and its NUL      239  4  width
//  39   4  1                               243  4  height
//  43   4  244 (header bytes after 39)     247  4  depth multiplier
//  47  32  camera model text               251  4  bits per sample
//  79  32  serial number text "%010u"      255  4  pixel bytes
// 111 4x32 "1.00" texts                    259  4  row bytes
//                                          263  4  0
//                                          267  4  mosaic flag
//                                          271  8  frame rate, double
//                                          279  4  frame number
// 283      pixels
//
// The header holds no mosaic phase: it is derived from the camera model
// text, or from the serial number's first digits (FindBayerOffset).
#include <algorithm>
#include <cstring>

#include "core/internal.h"
#include "core/registry.h"

namespace {

constexpr size_t kHeaderSize = 283;
constexpr size_t kSignatureSize = 39;
const char kSignature[kSignatureSize] = "(c) Vorlek GmbH, FbaData, Version 0001";
static_assert(sizeof kSignature == kSignatureSize, "38 characters and the NUL");

constexpr size_t kTextField = 32;
enum : size_t {
    kAtVersion = 39,
    kAtHeaderLength = 43,
    kAtModel = 47,
    kAtSerial = 79,
    kAtVersionTexts = 111,  // four 32-byte texts
    kAtWidth = 239,
    kAtHeight = 243,
    kAtDepthMultiplier = 247,
    kAtBitsPerSample = 251,
    kAtDataSize = 255,
    kAtRowBytes = 259,
    kAtZero = 263,
    kAtMosaic = 267,
    kAtFrameRate = 271,
    kAtFrameNumber = 279,
};

struct CameraModel {
    const char* name;
    int phase;
};

// Index = model number (low 16 bits of _GFILE_INFO.cameraModel). The reader
// takes the first name found, so the order matters; 33..47 are unused.
constexpr int kModelCount = 48;
const CameraModel kModels[kModelCount] = {
    {"Unknown", 0},        {"Zentrovix_XS3", 1},  {"Zentrovix_X4", 0},   {"Zentrovix_X3", 1},
    {"Zentrovix_X5", 0},   {"Zentrovix_X2", 1},   {"Halvenbrook_M3", 1}, {"Halvenbrook_M4", 0},
    {"Halvenbrook_M5", 0}, {"Zentrovix_Y3", 1},   {"Zentrovix_Y4", 3},   {"Zentrovix_Y5", 0},
    {"KV_100K", 3},        {"KV_LE", 3},          {"KV_TH", 3},          {"KV_2K", 0},
    {"PW_2K", 0},          {"DL_2K", 0},          {"Brenlowick_N3", 1},  {"Brenlowick_N4", 3},
    {"Brenlowick_N5", 0},  {"Zentrovix_Y6", 3},   {"Zentrovix_Y7", 3},   {"Brenlowick_N7", 3},
    {"Zentrovix_Y8", 3},   {"Brenlowick_N8", 3},  {"Zentrovix_Y10", 2},  {"Brenlowick_O3", 3},
    {"Brenlowick_O4", 3},  {"Brenlowick_O5", 0},  {"Brenlowick_O10", 2}, {"Brenlowick_O7", 3},
    {"Brenlowick_O8", 3},  {"", 0},               {"", 0},               {"", 0},
    {"", 0},               {"", 0},               {"", 0},               {"", 0},
    {"", 0},               {"", 0},               {"", 0},               {"", 0},
    {"", 0},               {"", 0},               {"", 0},               {"", 0},
};
const char kFamilyName[] = "Zentrovix";

// Models whose variant is told apart by a suffix of the model text.
constexpr int kModelY3 = 9, kModelY4 = 10;
constexpr int kModelN3 = 18, kModelN4 = 19;

// Serial prefix N (two leading digits, 0..35) -> model entry.
const int kSerialPrefixModel[36] = {
    0,  18, 19, 20, 23, 25, 30, 0,  0,  0,   //  0.. 9
    0,  1,  5,  3,  2,  4,  6,  8,  9,  10,  // 10..19
    11, 1,  5,  3,  2,  4,  21, 22, 24, 0,   // 20..29
    0,  0,  0,  3,  2,  4,                   // 30..35
};

// The camera model text written for a descriptor's cameraModel.
void ModelText(uint32_t cameraModel, char* text /* kTextField bytes, zeroed */) {
    unsigned model = cameraModel & 0xFFFF;
    unsigned variant = cameraModel >> 16;
    if (model >= kModelCount) {
        memcpy(text, kFamilyName, sizeof kFamilyName);
        return;
    }
    const char* suffix = "";
    if (model == kModelY3 && variant == 1) suffix = "S1";
    if (model == kModelY3 && variant == 2) suffix = "S2";
    if (model == kModelN3 && variant == 3) suffix = "S3";
    snprintf(text, kTextField, "%s%s", kModels[model].name, suffix);
}

// The phase that readers derive from a model text and a serial number.
int PhaseOf(uint32_t cameraModel, uint32_t serialNumber) {
    char model[kTextField] = {}, serial[kTextField] = {};
    ModelText(cameraModel, model);
    snprintf(serial, kTextField, "%010u", serialNumber);
    return FindBayerOffset(model, serial, kTextField);
}

// The header has no word for the mosaic phase: a mosaic page whose camera
// model gives another phase than its own is stored under the first model
// that gives its phase, so that it reads back in the phase it was written in.
uint32_t ModelForPhase(uint32_t cameraModel, uint32_t serialNumber, uint32_t phase) {
    if (phase > 3 || PhaseOf(cameraModel, serialNumber) == static_cast<int>(phase)) return cameraModel;
    for (uint32_t k = 0; k < kModelCount && (k == 0 || kModels[k].name[0]); ++k)
        if (PhaseOf(k, serialNumber) == static_cast<int>(phase)) return k;
    return cameraModel;
}

// Reads the header into `header` (zero-filled past what the file holds).
// 0, -3 when the file holds not a single byte, -1 for a foreign signature.
int ReadFbaHeader(FILE* f, uint8_t* header) {
    memset(header, 0, kHeaderSize);
    size_t got = fread(header, 1, kHeaderSize, f);
    if (got == 0) return GFILE_ERR_READ;
    if (memcmp(header, kSignature, kSignatureSize) != 0) return GFILE_ERR_FORMAT;
    return 0;
}

// The file at `path` open for reading with its header read into `header`;
// null, the result code in *rc, when it cannot be opened or is no FBA.
FILE* OpenFba(const char* path, uint8_t* header, int* rc) {
    kadrix::File f(path, "rb");
    *rc = f ? ReadFbaHeader(f.get(), header) : GFILE_ERR_READ;
    return *rc == 0 ? f.release() : nullptr;
}

// A text field of the header as a terminated string (a hostile file need
// not terminate it).
void FieldText(const uint8_t* header, size_t at, char* text /* kTextField + 1 bytes */) {
    memcpy(text, header + at, kTextField);
    text[kTextField] = '\0';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

KADRIX_API int FindBayerOffset(const char* model, const char* serial, int /*length*/) {
    if (model) {
        for (int k = 1; k < kModelCount && kModels[k].name[0]; ++k) {
            if (!strstr(model, kModels[k].name)) continue;
            if (k == kModelY3 && (strstr(model, "S1") || strstr(model, "S2"))) k = kModelY4;
            if (k == kModelN3 && strstr(model, "S3")) k = kModelN4;
            return kModels[k].phase;
        }
    }
    if (!serial) return kModels[0].phase;
    char first, second;
    if (strlen(serial) == 9) {
        first = '0';
        second = serial[0];
    } else {
        first = serial[0];
        second = first ? serial[1] : '\0';
    }
    if (!IsDigit(first) || !IsDigit(second)) return kModels[0].phase;
    int n = 10 * (first - '0') + (second - '0');
    if (n > 35) return kModels[0].phase;
    return kModels[kSerialPrefixModel[n]].phase;
}

// The bytes of the frame behind the header: one byte a sample up to 8 bits,
// two (little-endian) up to 16. False for another depth or a size too large.
bool StoredFrameBytes(const uint8_t* header, uint32_t* frameBytes) {
    const uint32_t depth = kadrix::GetLE32(header + kAtBitsPerSample);
    return depth >= 1 && depth <= 16 &&
           kadrix::CheckedFrameBytes(static_cast<uint64_t>(kadrix::GetLE32(header + kAtWidth)) * (depth <= 8 ? 1 : 2),
                                     kadrix::GetLE32(header + kAtHeight), 8, frameBytes);
}

CFbaFile::CFbaFile(const char* p) : CBaseFile(p) {}

int CFbaFile::ReadHeader(_GFILE_INFO* info) {
    if (!info) return GFILE_ERR_HANDLE;
    uint8_t header[kHeaderSize];
    int rc;
    kadrix::File f(OpenFba(path, header, &rc));
    if (!f) return rc;
    f.close();

    memset(info, 0, sizeof *info);
    info->size = sizeof *info;
    info->compression = 0;
    info->width = kadrix::GetLE32(header + kAtWidth);
    info->height = kadrix::GetLE32(header + kAtHeight);
    uint32_t depth = kadrix::GetLE32(header + kAtBitsPerSample);
    if (kadrix::GetLE32(header + kAtMosaic) == 0) {
        info->bitsPerPixel = depth;
        info->colorFormat = 1;
    } else {
        // A mosaic sample takes a third of an RGB pixel of the same depth;
        // deeper data gives its total depth through the multiplier.
        if (static_cast<int32_t>(depth) <= 16)
            info->bitsPerPixel = 3u * depth;
        else
            info->bitsPerPixel = depth * kadrix::GetLE32(header + kAtDepthMultiplier);
        info->colorFormat = 2;
        info->bayer = 1;
    }
    double frameRate;
    memcpy(&frameRate, header + kAtFrameRate, sizeof frameRate);
    info->frameRate = static_cast<float>(frameRate);

    char model[kTextField + 1], serial[kTextField + 1];
    FieldText(header, kAtModel, model);
    FieldText(header, kAtSerial, serial);
    info->bayerPattern = static_cast<uint32_t>(FindBayerOffset(model, serial, kTextField));
    return 0;
}

int CFbaFile::ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) {
    return kadrix::ReadHeaderThenGreyRamp(*this, info, palette);
}

int CFbaFile::ReadPage(int page, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) {
    uint8_t header[kHeaderSize];
    int rc;
    kadrix::File f(OpenFba(path, header, &rc));
    if (!f) return rc;

    // The page is the header's frame, every byte of it: a file cut short is
    // refused before anything reaches the caller's buffer.
    uint32_t frameBytes = 0;
    const bool sized = StoredFrameBytes(header, &frameBytes);
    const long long request = static_cast<long long>(rowBytes) * rows;
    const long long bytes = sized ? std::min<long long>(request, frameBytes) : request;
    const long long end = kadrix::StreamLength(f.get());
    rc = GFILE_ERR_READ;
    if (pixels && rowBytes > 0 && rows > 0 && bytes > 0 && end >= static_cast<long long>(kHeaderSize) + bytes &&
        kadrix::Seek64(f.get(), static_cast<long long>(kHeaderSize), SEEK_SET) == 0 &&
        fread(pixels, 1, static_cast<size_t>(bytes), f.get()) == static_cast<size_t>(bytes))
        rc = 0;
    f.close();
    if (extra) ReadExtraDataMulti(page, extra, kadrix::kRecordBytes);
    return rc;
}

int CFbaFile::WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* /*palette*/,
                        unsigned char* extra, unsigned char* pixels) {
    if (!info) return GFILE_ERR_WRITE;
    uint64_t bytes;
    if (!kadrix::MulU64(info->width, info->height, &bytes) || bytes > kadrix::kMaxFrameBytes)
        return GFILE_ERR_WRITE;
    if (bytes > 0 && !pixels) return GFILE_ERR_WRITE;

    uint8_t header[kHeaderSize] = {};
    memcpy(header, kSignature, kSignatureSize);
    kadrix::PutLE32(header + kAtVersion, 1);
    kadrix::PutLE32(header + kAtHeaderLength, kHeaderSize - kSignatureSize);
    const uint32_t model =
        info->bayer ? ModelForPhase(info->cameraModel, info->cameraSerial, info->bayerPattern) : info->cameraModel;
    ModelText(model, reinterpret_cast<char*>(header + kAtModel));
    snprintf(reinterpret_cast<char*>(header + kAtSerial), kTextField, "%010u", info->cameraSerial);
    for (size_t i = 0; i < 4; ++i)
        memcpy(header + kAtVersionTexts + i * kTextField, "1.00", 5);
    kadrix::PutLE32(header + kAtWidth, info->width);
    kadrix::PutLE32(header + kAtHeight, info->height);
    kadrix::PutLE32(header + kAtDepthMultiplier, 1);
    kadrix::PutLE32(header + kAtBitsPerSample, 8);
    kadrix::PutLE32(header + kAtDataSize, static_cast<uint32_t>(bytes));
    kadrix::PutLE32(header + kAtRowBytes, info->width);
    kadrix::PutLE32(header + kAtZero, 0);
    kadrix::PutLE32(header + kAtMosaic, info->bitsPerPixel > 16 ? 1 : 0);
    double frameRate = info->frameRate;
    memcpy(header + kAtFrameRate, &frameRate, sizeof frameRate);
    kadrix::PutLE32(header + kAtFrameNumber, static_cast<uint32_t>(page));

    kadrix::File f(path, "wb");
    if (!f) return GFILE_ERR_WRITE;
    // One byte per pixel whatever bitsPerPixel says: FBA stores 8-bit samples.
    bool written = fwrite(header, 1, kHeaderSize, f.get()) == kHeaderSize &&
                   (bytes == 0 || fwrite(pixels, 1, static_cast<size_t>(bytes), f.get()) == bytes);
    if (f.close() != 0) written = false;
    if (!written) return GFILE_ERR_WRITE;

    if (extra && info->hasBorderData) {
        // The record goes to slot `page` of the sidecar. Every call is a
        // whole file, so the sidecar is closed here too, not left open for
        // pages that another object will write.
        WriteExtraDataMulti(page, pageCount, extra, kadrix::kRecordBytes);
        if (extraStream) {
            fclose(extraStream);
            extraStream = nullptr;
        }
    }
    return 0;
}

namespace {

// The one frame follows the header, stored as it is read.
int FbaFrameLayout(const char* path, GFILE_FRAME_LAYOUT* layout) {
    uint8_t header[kHeaderSize];
    int rc;
    kadrix::File f(OpenFba(path, header, &rc));
    if (!f) return rc;
    uint32_t frameBytes = 0;
    if (!StoredFrameBytes(header, &frameBytes) || frameBytes == 0)
        return kadrix::Refuse(GFILE_ERR_READ, "damaged FBA header: unusable frame size or depth");
    if (kadrix::StreamLength(f.get()) < static_cast<long long>(kHeaderSize) + frameBytes)
        return kadrix::Refuse(GFILE_ERR_READ, "the FBA file ends inside its frame");
    layout->first = kHeaderSize;
    layout->stride = layout->frameBytes = frameBytes;
    layout->pages = 1;
    return 0;
}

}  // namespace

namespace kadrix {
constexpr FormatDescriptor kFbaFormat =
    Describe(GFILE_TYPE_FBA, ".FBA", Construct<CFbaFile>)
        .With(kRateInHeader | kLossless)
        .Writes(GFILE_WRITES_GREY8)
        .Records(GFILE_RECORDS_SIDECAR)
        // Every phase, each through a camera model that gives it (ModelForPhase).
        .Keeps(FormKeeps().Grey(Depth(8)).Mosaic(Depth(8), 15))
        .MosaicPhase(GFILE_PHASE_CAMERA)
        .Sniff([](const uint8_t* b, size_t n) { return HasMagic(b, n, "(c) Vorlek", 10); })
        .FrameLayout(FbaFrameLayout);
}  // namespace kadrix

// Kadrix: image files and recordings of high-speed digital cameras.
//
// The one public header of libKadrix.so.1. An application includes only this
// file: it declares the records, the base file class and every format class,
// the free helpers, the exported data and the plain-named entry points.
//
// Every function returns 0 on success or one of the negative result codes
// below; no exception crosses the interface.
#ifndef KADRIX_H
#define KADRIX_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <pthread.h>

#define KADRIX_API __attribute__((visibility("default")))

// -------------------------------------------------------------------------
// Result codes
// -------------------------------------------------------------------------
enum {
    GFILE_OK = 0,
    GFILE_ERR_FORMAT = -1,       // not this format, or no such data
    GFILE_ERR_UNSUPPORTED = -2,  // operation or type not offered
    GFILE_ERR_READ = -3,         // cannot open or read
    GFILE_ERR_WRITE = -4,        // cannot create or write
    GFILE_ERR_HANDLE = -5,       // bad handle, unusable type or unreachable page
    GFILE_ERR_READONLY = -10     // the format cannot be written
};

// -------------------------------------------------------------------------
// File-type codes
// -------------------------------------------------------------------------
enum {
    GFILE_TYPE_UNKNOWN = 0,
    GFILE_TYPE_TIF = 1,
    GFILE_TYPE_BMP = 2,
    GFILE_TYPE_JPG = 3,
    GFILE_TYPE_PNG = 4,
    GFILE_TYPE_TP2 = 5,
    GFILE_TYPE_FBA = 6,
    GFILE_TYPE_DPX = 7,
    GFILE_TYPE_MPT = 11,
    GFILE_TYPE_MRF = 12,
    GFILE_TYPE_AVI = 13,
    GFILE_TYPE_MCF = 14,
    GFILE_TYPE_BLD = 15,
    GFILE_TYPE_MPG = 16,
    GFILE_TYPE_MP4 = 18,
    GFILE_TYPE_DVCR = 19,
    GFILE_TYPE_MOV = 20,
    GFILE_TYPE_T2C = 21,
    GFILE_TYPE_M4V = 32,
    GFILE_TYPE_MKV = 33  // standard convention only: ".mkv" is unknown (0) in the legacy one
};

// -------------------------------------------------------------------------
// Shared records
// -------------------------------------------------------------------------

// Image descriptor: twelve 4-byte fields, 48 bytes.
//
// What a page read asks for follows from it. Grey and palette: rows of
// `width` samples (packed when below 8 bits, 16-bit words above). RGB: blue,
// green, red, bitsPerPixel 3 x the sample depth (bytes up to 24, words
// above). With alpha (colour format 3 or 4), bitsPerPixel describes the grey
// or colour samples alone, as without alpha, and rows of grey + alpha or
// colour + alpha samples (2 or 4 a pixel) bring a plane of the grey or
// colour rows, then a plane of the alpha samples; rows of the colour samples
// alone bring RGBA colour over black. In the legacy convention 8-bit RGBA of
// TIFF and BMP files is described as 32 bits (docs/CONVENTIONS.md); writers
// take 24 and 32 alike.
struct _GFILE_INFO {
    uint32_t size;          // 48
    uint32_t width;
    uint32_t height;
    uint32_t bitsPerPixel;  // grey or colour samples (not alpha); 3 x sample depth for a mosaic
    uint32_t colorFormat;   // 0 grey, 1 palette, 2 RGB, 3 grey+alpha, 4 RGB+alpha
    uint32_t compression;
    float frameRate;
    uint32_t cameraModel;   // low 16 bits model index, high 16 bits variant
    uint32_t cameraSerial;
    uint32_t bayer;         // non-zero for raw colour-mosaic samples
    uint32_t bayerPattern;  // mosaic phase 0..3
    uint32_t hasBorderData;
};
typedef _GFILE_INFO GFILE_INFO;
static_assert(sizeof(_GFILE_INFO) == 48, "_GFILE_INFO is 48 bytes");
static_assert(offsetof(_GFILE_INFO, frameRate) == 24, "_GFILE_INFO.frameRate");
static_assert(offsetof(_GFILE_INFO, hasBorderData) == 44, "_GFILE_INFO.hasBorderData");

// Palette entry; palettes are arrays of 256.
struct tagRGBQUAD {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
};
typedef tagRGBQUAD RGBQUAD;
static_assert(sizeof(tagRGBQUAD) == 4, "tagRGBQUAD is 4 bytes");

// Calendar time, eight 16-bit fields.
struct _OS_SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};
static_assert(sizeof(_OS_SYSTEMTIME) == 16, "_OS_SYSTEMTIME is 16 bytes");

// Per-frame camera record: a packed byte image of 1024 bytes, little-endian
// in every store of the library (byte-swapped only inside TP2/T2C frames).
#pragma pack(push, 1)
struct BORDER_DATA {
    char signature[8];            //   0 "QIB_BD1\0" (or legacy "KV-100K\0")
    uint8_t sensorType;           //   8 1 colour mosaic, 2 monochrome
    uint8_t sessionId;            //   9
    uint8_t cameraId;             //  10
    uint8_t frameRateIndex;       //  11
    uint8_t reserved12;           //  12
    uint8_t recordMode;           //  13
    uint8_t whiteBalance;         //  14
    uint8_t reserved15;           //  15
    uint8_t reserved16;           //  16
    uint8_t irigPresent;          //  17
    float whiteBalanceRed;        //  18
    float whiteBalanceGreen;      //  22
    float whiteBalanceBlue;       //  26
    uint16_t frameNumber;         //  30
    uint8_t triggerFrame;         //  32
    uint8_t timeSeconds;          //  33 BCD
    uint8_t timeMinutes;          //  34 BCD
    uint8_t timeHours;            //  35 BCD
    uint8_t dateDay;              //  36 BCD
    uint8_t dateMonth;            //  37 BCD
    uint8_t dateYear;             //  38 BCD, 2000 + value
    uint8_t irigDays[3];          //  39 digit values
    uint8_t irigHours[2];         //  42
    uint8_t irigMinutes[2];       //  44
    uint8_t irigSeconds[2];       //  46
    uint32_t irigMicroseconds;    //  48
    uint16_t elapsedMinutes;      //  52
    uint32_t elapsedMicroseconds; //  54
    uint16_t reservedWords[30];   //  58
    uint8_t reserved118;          // 118
    uint32_t exposure;            // 119
    int32_t temperature;          // 123
    uint8_t reserved127;          // 127
    char cameraName[51];          // 128
    char sessionName[51];         // 179
    uint8_t bayerPattern;         // 230
    uint32_t serialNumber;        // 231
    uint16_t frameWidth;          // 235
    uint16_t frameHeight;         // 237
    uint32_t flags;               // 239 bit 15: hub present
    uint8_t reserved243;          // 243
    uint32_t colorMatrix[9];      // 244 3x3, 4-byte elements
    uint32_t reserved280;         // 280
    uint32_t reserved284;         // 284
    uint8_t fileFormat;           // 288
    uint16_t imageWidth;          // 289
    uint16_t imageHeight;         // 291
    uint16_t reserved293;         // 293
    uint16_t reserved295;         // 295
    uint8_t reserved297[2];       // 297
    uint16_t reserved299;         // 299
    uint16_t reserved301;         // 301
    uint16_t lut[256];            // 303
    uint32_t frameRate;           // 815
    uint8_t opaqueArea[32];       // 819 cleared by byte-order conversion
    uint16_t reserved851;         // 851
    uint8_t reserved853;          // 853
    uint32_t reserved854;         // 854
    uint32_t reserved858;         // 858
    uint8_t vorlekFields[6];      // 862
    uint8_t reservedTail[152];    // 868
    char endMarker[4];            // 1020 "EoBD"
};
#pragma pack(pop)

#define KADRIX_BD_AT(field, off) \
    static_assert(offsetof(BORDER_DATA, field) == (off), "BORDER_DATA." #field " offset")
static_assert(sizeof(BORDER_DATA) == 1024, "BORDER_DATA is 1024 bytes");
KADRIX_BD_AT(signature, 0);
KADRIX_BD_AT(sensorType, 8);
KADRIX_BD_AT(sessionId, 9);
KADRIX_BD_AT(cameraId, 10);
KADRIX_BD_AT(frameRateIndex, 11);
KADRIX_BD_AT(reserved12, 12);
KADRIX_BD_AT(recordMode, 13);
KADRIX_BD_AT(whiteBalance, 14);
KADRIX_BD_AT(reserved15, 15);
KADRIX_BD_AT(reserved16, 16);
KADRIX_BD_AT(irigPresent, 17);
KADRIX_BD_AT(whiteBalanceRed, 18);
KADRIX_BD_AT(whiteBalanceGreen, 22);
KADRIX_BD_AT(whiteBalanceBlue, 26);
KADRIX_BD_AT(frameNumber, 30);
KADRIX_BD_AT(triggerFrame, 32);
KADRIX_BD_AT(timeSeconds, 33);
KADRIX_BD_AT(timeMinutes, 34);
KADRIX_BD_AT(timeHours, 35);
KADRIX_BD_AT(dateDay, 36);
KADRIX_BD_AT(dateMonth, 37);
KADRIX_BD_AT(dateYear, 38);
KADRIX_BD_AT(irigDays, 39);
KADRIX_BD_AT(irigHours, 42);
KADRIX_BD_AT(irigMinutes, 44);
KADRIX_BD_AT(irigSeconds, 46);
KADRIX_BD_AT(irigMicroseconds, 48);
KADRIX_BD_AT(elapsedMinutes, 52);
KADRIX_BD_AT(elapsedMicroseconds, 54);
KADRIX_BD_AT(reservedWords, 58);
KADRIX_BD_AT(reserved118, 118);
KADRIX_BD_AT(exposure, 119);
KADRIX_BD_AT(temperature, 123);
KADRIX_BD_AT(reserved127, 127);
KADRIX_BD_AT(cameraName, 128);
KADRIX_BD_AT(sessionName, 179);
KADRIX_BD_AT(bayerPattern, 230);
KADRIX_BD_AT(serialNumber, 231);
KADRIX_BD_AT(frameWidth, 235);
KADRIX_BD_AT(frameHeight, 237);
KADRIX_BD_AT(flags, 239);
KADRIX_BD_AT(reserved243, 243);
KADRIX_BD_AT(colorMatrix, 244);
KADRIX_BD_AT(reserved280, 280);
KADRIX_BD_AT(reserved284, 284);
KADRIX_BD_AT(fileFormat, 288);
KADRIX_BD_AT(imageWidth, 289);
KADRIX_BD_AT(imageHeight, 291);
KADRIX_BD_AT(reserved293, 293);
KADRIX_BD_AT(reserved295, 295);
KADRIX_BD_AT(reserved297, 297);
KADRIX_BD_AT(reserved299, 299);
KADRIX_BD_AT(reserved301, 301);
KADRIX_BD_AT(lut, 303);
KADRIX_BD_AT(frameRate, 815);
KADRIX_BD_AT(opaqueArea, 819);
KADRIX_BD_AT(reserved851, 851);
KADRIX_BD_AT(reserved853, 853);
KADRIX_BD_AT(reserved854, 854);
KADRIX_BD_AT(reserved858, 858);
KADRIX_BD_AT(vorlekFields, 862);
KADRIX_BD_AT(reservedTail, 868);
KADRIX_BD_AT(endMarker, 1020);
#undef KADRIX_BD_AT

// -------------------------------------------------------------------------
// Portability functions
// -------------------------------------------------------------------------
KADRIX_API char* strlwr(char* s);
KADRIX_API char* strupr(char* s);
KADRIX_API int strcmpi(const char* a, const char* b);
// Copies or appends within `size` bytes of `dst`. A text that does not fit
// leaves `dst` empty and gives a non-zero result (ERANGE, or EINVAL for a
// null pointer or a size of 0).
KADRIX_API int strcpy_s(char* dst, unsigned long size, const char* src);
KADRIX_API int strcat_s(char* dst, unsigned long size, const char* src);
KADRIX_API void ZeroMemory(void* p, int n);
KADRIX_API int fopen_s(FILE** stream, const char* path, const char* mode);
KADRIX_API void OS_GetLocalTime(_OS_SYSTEMTIME* t);
KADRIX_API unsigned OS_GetTickCount();
KADRIX_API unsigned OS_timeGetTime();
KADRIX_API bool OS_IsSSE();
KADRIX_API bool CheckDiskSpace(const char* path, unsigned long long& total, unsigned long long& free);
KADRIX_API int OS_GetDiskFreeSpaceEx(const char* path, int* totalLow, int* totalHigh, int* freeLow,
                                     int* freeHigh);
KADRIX_API int OS_InitializeCriticalSection(pthread_mutex_t* m);
KADRIX_API int OS_EnterCriticalSection(pthread_mutex_t* m);
KADRIX_API int OS_LeaveCriticalSection(pthread_mutex_t* m);
KADRIX_API int OS_DeleteCriticalSection(pthread_mutex_t* m);
// Kinds: 1 and 3 the home directory, 2 "/sbin". -1 for another kind, and
// for a directory that does not fit into `size` bytes (dst then empty).
KADRIX_API int OS_GetDirectory(int kind, char* dst, int size);

// -------------------------------------------------------------------------
// Stream helpers: thin stdio wrappers used by the format classes
// -------------------------------------------------------------------------
KADRIX_API FILE* Gfopen(const char* path, const char* mode);
KADRIX_API int Gfclose(FILE* stream);
KADRIX_API size_t Gfread(void* buffer, unsigned size, unsigned count, FILE* stream);
KADRIX_API size_t Gfwrite(const void* buffer, unsigned size, unsigned count, FILE* stream);
KADRIX_API int Gfflush(FILE* stream);
KADRIX_API int Gfseek(FILE* stream, int offset, int whence);
KADRIX_API unsigned Gflen(FILE* stream);
KADRIX_API int Gfseekloop(FILE* stream, int count, int offset, int whence);
KADRIX_API int Gfseekloopex(FILE* stream, int count, int whence);
KADRIX_API int x_fopen(FILE** stream, const char* path, const char* mode);

// -------------------------------------------------------------------------
// Base file class
// -------------------------------------------------------------------------
class KADRIX_API CBaseFile {
public:
    explicit CBaseFile(const char* path);

    // The twelve operations, in slot order.
    virtual int Open();
    virtual int Close();
    virtual int OpenStream(int mode);
    virtual int CloseStream();
    virtual int ReadHeader(_GFILE_INFO* info);
    virtual int ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette);
    virtual int ReadPage(int page, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra);
    virtual int ReadTag(int tag, int* value);
    virtual int ReadExtraBorderData(int page, unsigned char* extra);
    virtual int ReadPagesNumber(int* pages);
    virtual int WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* palette,
                          unsigned char* extra, unsigned char* pixels);
    virtual int WriteTag(int tag, int value);
    // Declared after the twelve operations so that their slots keep their order.
    virtual ~CBaseFile();
    // The descriptor (and palette, when not null) of page `page`, for files
    // whose pages may differ (a TIFF's directories); every other format
    // describes its one layout for every page it has. 0, -5 for no such page.
    virtual int ReadPageHeader(int page, _GFILE_INFO* info, tagRGBQUAD* palette);

    void ResetRGBPalette(tagRGBQUAD* palette, int count);
    unsigned FrameSize(unsigned width, unsigned height, unsigned bitsPerPixel);
    bool CheckSize(unsigned width, unsigned height, unsigned bitsPerPixel, unsigned count, long long limit);

    // Side data: the appended record, the "extra.bin" sidecar, the series XML.
    int ReadExtraDataSingle(unsigned char* extra, int size);
    int WriteExtraDataSingle(unsigned char* data, int size);
    int ReadExtraDataMulti(int page, unsigned char* extra, int size);
    int WriteExtraDataMulti(int page, int pageCount, unsigned char* data, int size);
    int ReadExtraDataXML(int page, unsigned char* extra, int size);

    int type;
    char path[512];
    FILE* extraStream;

private:
    CBaseFile(const CBaseFile&) = delete;
    CBaseFile& operator=(const CBaseFile&) = delete;
};

// -------------------------------------------------------------------------
// Frame metadata: BORDER_DATA helpers, IRIG time code, series XML, hex text
// -------------------------------------------------------------------------

// Fills `record` with the default record. With `legacy` 0 the signature is
// "QIB_BD1", otherwise the legacy "KV-100K".
KADRIX_API void SetDefaultBorder(BORDER_DATA* record, int legacy);
// The record of a frame that `info` describes, to be stored in a file of type
// `fileType` now: the default record (current signature) with the image and
// frame size, the sensor (colour for mosaic or colour pages, monochrome for
// one channel), the mosaic phase in the camera's code, the frame rate rounded
// to whole frames per second and its index, the file format code and the
// current local date and time. `info` may be null (size, sensor and rate then
// stay the default's).
KADRIX_API void SetFrameBorder(BORDER_DATA* record, const _GFILE_INFO* info, int fileType);
// The record of page `page` of a recording written without one from the
// caller: SetFrameBorder's record with no camera name, session name, serial
// number or exposure and no date or time of its own (those fields 0), the
// frame number `page` (low 16 bits), the elapsed time page / frame rate (0
// without a rate), and the IRIG time of `source` when that record has one
// (`source` may be null). Nothing in it is invented: what a reader finds
// there is what the caller or the source knew.
KADRIX_API void SetPageBorder(BORDER_DATA* record, const _GFILE_INFO* info, int fileType, int page,
                              const BORDER_DATA* source);
// Reverses the bytes of each `width`-byte unit (width 2 or 4) of the `size`
// bytes at `data`; nothing happens unless `size` is a non-zero multiple.
KADRIX_API void Change_Endianess(int width, void* data, unsigned size);
// Converts a record between host and camera byte order (its own inverse,
// except that `opaqueArea` is cleared).
KADRIX_API void ChangeBorderEndianess(BORDER_DATA* record);
// Writes the partner marker of camera model index `model` (0..37) and returns
// the partner code (0xFFFFFFFF for none). A larger index writes nothing and
// returns 0xFFFFFFFF.
KADRIX_API unsigned FillVorlekFields(BORDER_DATA* record, unsigned model);
// Lowest model index whose partner code is `code`, or 0.
KADRIX_API int VorlekModelToQIB(int code);

// Colour-correction matrices, 3 x 3 row by row, offered to applications.
KADRIX_API extern double g_KV_CCM_Default[9];
KADRIX_API extern double g_KV_CCM_Xenon[9];
KADRIX_API extern double g_KV_CCM_MoleCool[9];
KADRIX_API extern double g_KV_CCM_ARRI[9];
KADRIX_API extern double g_KV_UNIT[9];

// IRIG time code of a record. The text forms write at most `size` bytes
// (truncated and NUL-terminated when short) and return the characters written.
KADRIX_API int ExtractIRIGTime(BORDER_DATA* record, char* text, int size);
KADRIX_API void ExtractIRIGTime(BORDER_DATA* record, int& hours, int& minutes, int& seconds, int& microseconds);
KADRIX_API void ExtractIRIGDate(BORDER_DATA* record, int& year, int& dayOfYear);
KADRIX_API int ExtractIRIGDate(BORDER_DATA* record, char* text, int size);

// Builds the record of frame `frame` of a series from its XML file: 0 when
// the file could be opened (default record when the frame is absent), -1
// when it could not (record untouched).
KADRIX_API int ReadBorderDataFromXml(const char* xmlPath, int frame, BORDER_DATA* record, int size);
// Copies the text after the first '>' of `line` into `value` (`size` bytes)
// and cuts it at its last '<'; returns that cut or null.
KADRIX_API char* ExtractDataFromXMLString(const char* line, char* value, int size);

// Hex and decimal text.
KADRIX_API int hex(char c);
KADRIX_API unsigned char dec2c(char* s);
KADRIX_API unsigned char hex2c(char* s);
KADRIX_API unsigned short hex2s(char* s);
KADRIX_API unsigned int hex2i(char* s);
KADRIX_API int c2hex(unsigned char v, char* text);
KADRIX_API int s2hex(unsigned short v, char* text);
KADRIX_API int i2hex(unsigned int v, char* text);


// @@section camera-mrf-bld-dvcr (MRF/MCF, BLD/DSC, DVCR)

// MRF and MCF (types 12 and 14): a 12-byte magic, a 276-byte header of
// little-endian words, then the frames: raw in MRF, each a length word and a
// zlib stream in MCF. Tag i is the header word at file offset 32 + 4i. The
// per-frame records live in the "extra.bin" sidecar. The header's frame count
// follows every page written.
class KADRIX_API CMrcFile : public CBaseFile {
public:
    explicit CMrcFile(const char* path);
    ~CMrcFile() override;
    int CloseStream() override;
    int ReadHeader(_GFILE_INFO* info) override;
    int ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) override;
    int ReadPage(int page, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) override;
    int ReadTag(int tag, int* value) override;
    int ReadPagesNumber(int* pages) override;
    int WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra,
                  unsigned char* pixels) override;
    int WriteTag(int tag, int value) override;

    FILE* stream;  // the sequence being written, from its first page to its last
    // MCF: the frame compressor of that sequence, made with its first page
    // and freed with its last (or by CloseStream).
    struct libdeflate_compressor* compressor;

    // What reads keep: MCF, where the records read so far start, so that a
    // page already reached costs one seek; MRF, the descriptor and header
    // pages are read through. Made by the first page read on this object.
    struct FrameIndex;
    FrameIndex* frameIndex;
};

// BLD sequence (type 15): raw frames back to back, described by a DSC text
// file of "KEY:value" lines beside it. 24-bit frames are stored planar (red,
// green, blue planes). Tags 0..2 are the descriptor's camera values.
struct _DSC_DESCR {
    char sequenceName[256];
    char date[64];
    int resolutionWidth;
    int resolutionHeight;
    int frames;
    int colorSpaceBits;  // 8 "GREY", 24 "RGB"
    float framesPerSecond;
    float units;
    float trigger;
    float firstFrame;
    int aspect;
    int cameras;          // tag 0
    int pulseSeparation;  // tag 1
    int tiledImages;      // tag 2
};
static_assert(sizeof(_DSC_DESCR) == 368, "_DSC_DESCR is 368 bytes");
static_assert(offsetof(_DSC_DESCR, resolutionWidth) == 320, "_DSC_DESCR.resolutionWidth");
static_assert(offsetof(_DSC_DESCR, tiledImages) == 364, "_DSC_DESCR.tiledImages");

// Writes the descriptor name of a BLD path into `dscPath` (room for 4097
// characters): the directory as given, the file name upper-cased with its
// last extension replaced by ".DSC". Returns the ".DSC" in `dscPath`, or
// null when the path has no '.' (the name is then only upper-cased).
KADRIX_API char* ConvertNameToDSC(const char* path, char* dscPath);
// Parses the descriptor of a BLD path into `descr` (which the caller has
// zeroed). 1 when the descriptor could be opened, else 0.
KADRIX_API int ReadDSCFile(const char* path, _DSC_DESCR* descr);
// Writes the descriptor of a BLD path, with the CAMERAS, PULSEPARATION and
// TILEDAIMAGES lines when `withCameraLines` is non-zero. 1, or 0 on failure.
KADRIX_API int WriteDSCFile(const char* path, _DSC_DESCR* descr, int withCameraLines);

class KADRIX_API CBldFile : public CBaseFile {
public:
    explicit CBldFile(const char* path);
    ~CBldFile() override;
    int CloseStream() override;
    int ReadHeader(_GFILE_INFO* info) override;
    int ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) override;
    int ReadPage(int page, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) override;
    int ReadTag(int tag, int* value) override;
    int ReadPagesNumber(int* pages) override;
    int WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra,
                  unsigned char* pixels) override;
    int WriteTag(int tag, int value) override;

    FILE* stream;  // the BLD file being written, from its first page to its last

    // What reads keep: the descriptor pages are read through, and the DSC
    // text as last parsed. Made by the first page read on this object.
    struct Kept;
    Kept* kept;
};

// DVCR (type 19), read only: a 2048-byte text header whose numbers sit in
// labelled 32-byte slots ("label : 1280****"), then raw mosaic frames.
class KADRIX_API CDvcFile : public CBaseFile {
public:
    explicit CDvcFile(const char* path);
    ~CDvcFile() override;
    // The number in the first `length` bytes of a header slot (at most 511
    // are looked at), or 0 when the slot holds no " : " followed by "**".
    int ExtractFromDVCRHeader(char* slot, int length);
    int ReadHeader(_GFILE_INFO* info) override;
    int ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) override;
    int ReadPage(int page, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) override;
    int ReadTag(int tag, int* value) override;
    int ReadPagesNumber(int* pages) override;
    int WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra,
                  unsigned char* pixels) override;
    int WriteTag(int tag, int value) override;

    // What reads keep: the descriptor pages are read through, and the
    // header as last read from it. Made by the first page read on this object.
    struct Kept;
    Kept* kept;
};


// @@section camera-tp2-fba (TP2/T2C and its correction, FBA)

// TP2 single frames (type 5) and T2C continuous recordings (type 21): 8-bit
// pixels, each frame followed by its BORDER_DATA in camera byte order; a T2C
// ends with an index text, its length and "TP2C" (one without index, from a
// writer that died, is read from its fixed frame stride). Pages are read
// through the stream of OpenStream.
class KADRIX_API CTp2File : public CBaseFile {
public:
    explicit CTp2File(const char* path);
    ~CTp2File() override;
    int OpenStream(int mode) override;
    int CloseStream() override;
    int ReadHeader(_GFILE_INFO* info) override;
    int ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) override;
    int ReadPage(int page, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) override;
    int ReadPagesNumber(int* pages) override;
    // `pixels` holds width x height bytes and then the 1024-byte record, in
    // camera byte order, written as they are.
    int WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra,
                  unsigned char* pixels) override;

    FILE* stream;  // reading: from OpenStream; writing a T2C: page 0 to the last
};

// Applies the white balance of a TP2 frame's record (camera byte order, and
// so again on return; its opaqueArea is cleared) to the frame's 8-bit mosaic
// samples, frameWidth x frameHeight of them, in place.
KADRIX_API void CorrectTP2Data(void* pixels, BORDER_DATA* record);

// FBA: the partner firm's single-frame raw file (type 6): a 283-byte header,
// then one byte per pixel. The record of a page lives in the sidecar.
class KADRIX_API CFbaFile : public CBaseFile {
public:
    explicit CFbaFile(const char* path);
    int ReadHeader(_GFILE_INFO* info) override;
    int ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) override;
    int ReadPage(int page, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) override;
    int WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra,
                  unsigned char* pixels) override;

    struct Index;  // the picture index, kept for the handle's lifetime

private:
    Index* index_;
};

// Mosaic phase (0..3) of a camera from its model text, or failing that from
// the first digits of its serial number. `length` is not used.
KADRIX_API int FindBayerOffset(const char* model, const char* serial, int length);


// -------------------------------------------------------------------------
// TIFF and multi-page TIFF, JPEG and its process-wide codec settings
// -------------------------------------------------------------------------

// libtiff's handle, declared here so that the header needs no libtiff.
typedef struct tiff TIFF;

// ".TIF" (type 1): one page per file, record appended. ".MPT" (type 11):
// one directory per page, records in the "extra.bin" sidecar; a long
// recording is split into complete part files run.00.mpt, run.01.mpt, ...
class KADRIX_API CTifFile : public CBaseFile {
public:
    explicit CTifFile(const char* path);
    ~CTifFile() override;

    int OpenStream(int mode) override;
    int CloseStream() override;
    int ReadHeader(_GFILE_INFO* info) override;
    int ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) override;
    int ReadPage(int page, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) override;
    int ReadPagesNumber(int* pages) override;
    int ReadExtraBorderData(int page, unsigned char* extra) override;
    int WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra,
                  unsigned char* pixels) override;
    int ReadPageHeader(int page, _GFILE_INFO* info, tagRGBQUAD* palette) override;

    int WriteSingle(_GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra, unsigned char* pixels);
    int WriteMultiple(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra,
                      unsigned char* pixels);

    TIFF* tiff;        // reading handle, or the writing handle between two pages
    int splitFiles;    // 1 when the current recording is split into part files
    int pagesPerFile;  // pages per file (per part) of the current recording

private:
    // Where `tiff` stands: the page a writing handle takes next, or the
    // directory a reading handle has selected; -1 when not known.
    int handlePage;
    // The part files of a split recording read under the recording's name
    // (null while the name is a file of its own).
    struct TiffParts* parts;
    // The offsets of the directories the reading handle has read (null
    // without a reading handle).
    struct TiffDirectories* directories;
    int OpenPart(int part);
    void StartReading(TIFF* opened);
    // Selects page `page` on the reading handle (its part opened first).
    int ReachPage(int page);
};

// Sets the tags of the current directory of `tif` and writes the page's rows.
KADRIX_API int DoWriteTIFF(TIFF* tif, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* pixels);
// Sets `bitsPerPixel` of 16-bit grey and deep colour descriptors to the depth
// that the maximum sample value implies (0: absent, taken as 10 bits).
KADRIX_API void CorrectPixelSize(_GFILE_INFO* info, int maxSampleValue);
// 1 when any of the first `count` entries of the three maps exceeds 255.
KADRIX_API int Is16ColorMap(int count, unsigned short* red, unsigned short* green, unsigned short* blue);

// JPEG codec settings, 148 bytes.
struct _CODEC_INFO {
    uint32_t size;     // 148
    uint32_t word1;    // kept and returned, not interpreted
    uint32_t word2;
    uint32_t word3;
    uint32_t quality;  // hundredths of a percent, 0..10000
    char name[128];    // always "JPEG Library Version 8.4"
};
typedef _CODEC_INFO CODEC_INFO;
static_assert(sizeof(_CODEC_INFO) == 148, "_CODEC_INFO is 148 bytes");
static_assert(offsetof(_CODEC_INFO, quality) == 16, "_CODEC_INFO.quality");
static_assert(offsetof(_CODEC_INFO, name) == 20, "_CODEC_INFO.name");

// Sets up the process-wide codec settings on the first call. Always 0.
KADRIX_API int InitJPGCodec();

// ".JPG" (type 3): one 8-bit grey or 24-bit colour page, record appended.
class KADRIX_API CJpgFile : public CBaseFile {
public:
    explicit CJpgFile(const char* path);

    int ReadHeader(_GFILE_INFO* info) override;
    int ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) override;
    int ReadPage(int page, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) override;
    int WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra,
                  unsigned char* pixels) override;
    // The record is found in the file's APP9 segment first (where the
    // standard convention writes it), then after the end of the image.
    int ReadExtraBorderData(int page, unsigned char* extra) override;

    // The process-wide settings; the quality applies to every later write.
    static int GetCodec(_CODEC_INFO* codec);
    static int SetCodec(_CODEC_INFO* codec);
    // Describes the one codec (word3 1, quality 10000); count becomes 1.
    static int EnumCodecs(_CODEC_INFO* list, int* count);
};


// -------------------------------------------------------------------------
// BMP, PNG and DPX files (single-image formats, one page per file)
// -------------------------------------------------------------------------

// Windows and OS/2 bitmaps: 8-bit indexed and 24-bit colour pages written,
// uncompressed and RLE8 pages read (delivered top-down).
class KADRIX_API CBtmFile : public CBaseFile {
public:
    explicit CBtmFile(const char* path);
    int ReadHeader(_GFILE_INFO* info) override;
    int ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) override;
    int ReadPage(int page, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) override;
    int WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra,
                  unsigned char* pixels) override;
    // The record before the pixel data (standard convention) or appended.
    int ReadExtraBorderData(int page, unsigned char* extra) override;
};

// Palette readers at the stream's position: `count` 3-byte (OS/2) or 4-byte
// (Windows) entries; they return the bytes consumed. OS/2 entries get
// reserved = 1.
KADRIX_API unsigned ReadOS2ColorTable(FILE* stream, tagRGBQUAD* palette, unsigned count);
KADRIX_API unsigned ReadWinColorTable(FILE* stream, tagRGBQUAD* palette, unsigned count);
// Decodes an RLE8 pixel stream into `dst` (rows `width` bytes apart, in the
// order the stream delivers them: bottom row first for a bitmap). 1 when the
// end-of-bitmap code was met, 0 otherwise.
KADRIX_API int ReadRLE8Data(FILE* stream, unsigned char* dst, int width, int height);

// PNG through libpng. 16-bit samples are exchanged as host-order words in
// the caller's buffer and stored as they lie in memory.
struct png_struct_def;
struct png_info_def;
class KADRIX_API CPngFile : public CBaseFile {
public:
    explicit CPngFile(const char* path);
    int ReadHeader(_GFILE_INFO* info) override;
    int ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) override;
    int ReadPage(int page, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) override;
    int WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra,
                  unsigned char* pixels) override;
    // The record and the tags are found in the file's private chunks first
    // (where the standard convention writes them), then after its end.
    int ReadTag(int tag, int* value) override;
    int WriteTag(int tag, int value) override;
    int ReadExtraBorderData(int page, unsigned char* extra) override;

    // Create libpng's structures for one operation and attach `stream`
    // (1, or 0 with nothing left allocated). The operation itself arms
    // libpng's error return before any libpng call that may fail.
    int InitReadStructures(FILE* stream);
    int InitWriteStructures(FILE* stream);
    // Reads the header chunks through the read structures into `info`.
    void ReadHeaderInfo(_GFILE_INFO* info);

    png_struct_def* pngStruct;  // live only during one operation
    png_info_def* pngInfo;
};

// DPX (version 1.0 header, one image element), written in host byte order,
// read in either order.
class KADRIX_API CDpxFile : public CBaseFile {
public:
    explicit CDpxFile(const char* path);
    int ReadHeader(_GFILE_INFO* info) override;
    int ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) override;
    int ReadPage(int page, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) override;
    int WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra,
                  unsigned char* pixels) override;
    // The record of a file written in the standard convention is in its
    // user-data area; otherwise it is looked for after the image data.
    int ReadExtraBorderData(int page, unsigned char* extra) override;
};

// Conditional byte swappers: the value reversed when `swap` is non-zero.
KADRIX_API unsigned short schge(unsigned short value, int swap);
KADRIX_API unsigned int lchge(unsigned int value, int swap);



// MPEG decoder: the jobs of mpeg_decode (its mode argument, kept in ReadMode).
enum { MPEG_READ_HEADER = 0, MPEG_READ_COUNT = 2, MPEG_READ_PAGE = 3 };


// MPG recordings: an MPEG-1 video stream of intra-coded pictures, one per
// page, with the frame rate and bit depth in a user-data record; the
// per-page BORDER_DATA records live in the "extra.bin" sidecar.
class KADRIX_API CMpgFile : public CBaseFile {
public:
    explicit CMpgFile(const char* path);
    ~CMpgFile() override;
    int ReadHeader(_GFILE_INFO* info) override;
    int ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) override;
    int ReadPage(int page, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) override;
    int ReadPagesNumber(int* pages) override;
    int WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra,
                  unsigned char* pixels) override;

    struct Index;  // the picture index, kept for the handle's lifetime

private:
    Index* index_;
};


// Video files through FFmpeg's libraries, in the standard convention only
// (the legacy convention keeps AVI, MP4, MOV and M4V without a class): MP4,
// MOV, M4V, MKV and AVI read, page n being frame n in presentation order;
// H.264 MP4/MOV/M4V, FFV1 MKV (lossless, the per-frame records inside the
// file) and MJPEG or FFV1 AVI written. A build without the libraries has the
// class, which refuses every file with words.
class KADRIX_API CVideoFile : public CBaseFile {
public:
    explicit CVideoFile(const char* path);
    ~CVideoFile() override;
    int CloseStream() override;
    int ReadHeader(_GFILE_INFO* info) override;
    int ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) override;
    int ReadPage(int page, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) override;
    int ReadTag(int tag, int* value) override;
    int ReadExtraBorderData(int page, unsigned char* extra) override;
    int ReadPagesNumber(int* pages) override;
    int WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD* palette, unsigned char* extra,
                  unsigned char* pixels) override;
    int WriteTag(int tag, int value) override;
    // The presentation time of a page in seconds from the first frame.
    int FrameTime(int page, double* seconds);

    struct State;  // the demuxer, decoder and frame index, or the encoder

private:
    State* state_;
};

// -------------------------------------------------------------------------
// Plain-named entry points
// -------------------------------------------------------------------------
extern "C" {
KADRIX_API int GetGVersion(int* version);
KADRIX_API int GetGFileType(const char* path);
KADRIX_API int GetExtFromGFileType(int type, char* ext);
KADRIX_API int IsGFileTypeSupported(int type);

// The library's table of formats, one row per type code, for programs that
// list formats (the kadrix tool, the Python package). GetGFileFormat(i, &f)
// fills row i (0, 1, ...) and gives 0, or -5 past the last row, for a null
// pointer or for a `size` smaller than the fields up to `writes`. The rows
// are those GetGFileType, GetExtFromGFileType, IsGFileTypeSupported and
// OpenGFile work from, in their search order.
//
// `size` is the caller's: the bytes of the record it passes (C++ callers get
// sizeof(GFILE_FORMAT) by default). The library fills the fields that fit and
// sets `size` to the bytes it filled, so fields added later at the end break
// no caller. The facts that depend on the convention (records, the depth
// masks) are those of the calling thread's convention.
enum {
    GFILE_WRITES_GREY8 = 1,   // 8-bit grey or palette pages
    GFILE_WRITES_RGB24 = 2,   // 24-bit colour
    GFILE_WRITES_GREY16 = 4,  // grey of 10 to 16 bits in 16-bit words (12-bit at least)
    GFILE_WRITES_RGB48 = 8,   // colour of 10 to 16 bits per channel (36-bit at least)
    GFILE_WRITES_ALL = 15
};
// Where a type keeps the per-frame BORDER_DATA records.
enum {
    GFILE_RECORDS_NONE = 0,      // not kept
    GFILE_RECORDS_APPENDED = 1,  // one record appended after the image
    GFILE_RECORDS_SIDECAR = 2,   // the "<file>.extra.bin" sidecar, one record a page
    GFILE_RECORDS_IN_FRAME = 3,  // behind each frame's pixels, in the camera's byte order
    GFILE_RECORDS_IN_FILE = 4    // a private chunk, segment or user-data area of the file
};
// What keeps the count of pages of a recording (CheckGFilePages).
enum {
    GFILE_COUNT_NONE = 0,        // no count kept beside the pages themselves
    GFILE_COUNT_HEADER = 1,      // a word of the file's header
    GFILE_COUNT_DESCRIPTOR = 2,  // a line of the descriptor file beside it
    GFILE_COUNT_INDEX = 3,       // the index at the end of the file
    GFILE_COUNT_DIRECTORIES = 4  // the chain of directories (multi-page TIFF): CheckGFilePages finds
                                 // a cut (a directory or strips past the end, ImageJ's images=
                                 // above the directories); nothing to repair (-2)
};
// How the phase of a colour mosaic is kept.
enum {
    GFILE_PHASE_NONE = 0,    // mosaics are not kept
    GFILE_PHASE_HEADER = 1,  // a word of the header
    GFILE_PHASE_RECORD = 2,  // the frame's record (bayerPattern, the camera's code)
    GFILE_PHASE_CAMERA = 3   // fixed by the camera model and serial: only `mosaicPhases` survive
};
struct GFILE_FORMAT {
    uint32_t size = sizeof(GFILE_FORMAT);  // in: bytes of the caller's record; out: bytes filled
    int type;                 // GFILE_TYPE_*
    char ext[16];             // lower case, without the dot, as GetExtFromGFileType gives it
    char standardExts[48];    // further extensions of the standard convention, lower case,
                              // space-separated ("jpeg"); empty for none
    int hasClass;             // 1 when OpenGFile constructs an object for the type
    int supported;            // what IsGFileTypeSupported answers
    int multiPage;            // 1: one file holds every page; 0: one page per file (in the
                              // convention in force: a ".tif" is a stack in the standard one)
    unsigned writes;          // GFILE_WRITES_* kinds the writer keeps; 0 when it cannot write
    int family;               // the type whose class reads it (GFILE_TYPE_TIF for MPT, MRF for MCF,
                              // TP2 for T2C); the type itself otherwise
    int records;              // GFILE_RECORDS_*
    int headerKeepsRate;      // 1 when the file keeps the frame rate without a record
    int lossless;             // 1 when pixel values are stored exactly
    int pageCount;            // GFILE_COUNT_*
    int recordFileFormat;     // BORDER_DATA.fileFormat of frames stored in this type
    int mosaicPhase;          // GFILE_PHASE_*
    unsigned mosaicPhases;    // bit p set: mosaic phase p is kept
    // Sample depths the writer keeps per colour form: bit d - 1 set when pages
    // of d bits per channel are written and read back as d bits.
    unsigned greyDepths;       // colour format 0
    unsigned paletteDepths;    // colour format 1
    unsigned rgbDepths;        // colour format 2, per channel
    unsigned greyAlphaDepths;  // colour format 3
    unsigned rgbAlphaDepths;   // colour format 4
    unsigned mosaicDepths;     // raw colour-mosaic samples, per sample
    int sniffed;              // 1 when GetGFileTypeOfContent can name the type from the first bytes
    int paletteColours;       // 1 when the colours of a palette page are stored, not only its indices
    int pagesVary;            // 1 when the pages of one file may differ in size, depth, colour form
                              // and palette: ReadGFilePageHeader describes each, and the writer
                              // keeps each page in its own layout (multi-page TIFF)
};
KADRIX_API int GetGFileFormat(int index, GFILE_FORMAT* format);

// The type of a file from its first bytes, whatever its name: distinctive
// magics first, the two-byte BMP mark last. Never a type whose files begin
// with raw pixels (TP2, T2C, BLD, DVCR): those are known by name only. Among
// types sharing a magic, the first row of the family (TIFF, not MPT). 0 when
// the content shows no type or the file cannot be read.
KADRIX_API int GetGFileTypeOfContent(const char* path);
// The same for the first `n` bytes of a file already in memory (16 are
// enough for every type). 0 when they show no type.
KADRIX_API int GetGFileTypeOfBytes(const unsigned char* bytes, int n);
// Whether the first `n` bytes show `type` by that type's own content test,
// whatever other types say: 1 or 0; -1 for a type named by name only (the
// raw camera formats), -5 for an unknown type or a null buffer.
KADRIX_API int IsGFileContentOfType(int type, const unsigned char* bytes, int n);
// OpenGFile with the type given rather than taken from the name: a file whose
// name lies is read as what it is. Results as OpenGFile's (-1 for type 0, -5
// for a type without a class).
KADRIX_API int OpenGFileAs(const char* path, int type, CBaseFile** handle);
// What tag `tag` of ReadGFileTag means in a file of `type`, in words
// ("frame rate in 1/1000 fps"). 0, or -1 when the type gives it no name
// (text is then ""), -5 for a null or empty buffer.
KADRIX_API int GetGFileTagName(int type, int tag, char* text, int size);

// Which rules read and write the standard formats. The legacy convention keeps
// the layouts of the camera's stored files; the standard convention follows
// the format standards so that other tools read the same values. The list of
// what differs is in docs/CONVENTIONS.md and src/core/convention.h.
// SetGFileConvention sets the process-wide default (atomic); an unknown value
// gives -5 and changes nothing. GetGFileConvention gives that default.
enum { GFILE_CONVENTION_PROCESS = -1, GFILE_CONVENTION_LEGACY = 0, GFILE_CONVENTION_STANDARD = 1 };
KADRIX_API int SetGFileConvention(int convention);
KADRIX_API int GetGFileConvention(void);
// The convention of the calling thread alone, taking precedence over the
// process-wide default for every call this thread makes;
// GFILE_CONVENTION_PROCESS (the start of every thread) follows the default
// again. A library used by a package inside a host program sets it around
// the package's own calls, so the host's calls keep the host's convention.
// 0, or -5 for an unknown value (nothing changes). GetGFileThreadConvention
// gives the thread's setting (GFILE_CONVENTION_PROCESS when it has none).
KADRIX_API int SetGFileThreadConvention(int convention);
KADRIX_API int GetGFileThreadConvention(void);

// Power-loss durability, the caller's choice. A page that a multi-page writer
// reports written is in the kernel's hands and survives the death of the
// writing process whatever this says; with `pages` N > 0 the writers also ask
// the storage device to keep the file (fdatasync) after every Nth page and
// after the last, so that a power loss costs no page written before the last
// such point. 0, the default, leaves that to the kernel. Process-wide and
// atomic; a negative value gives -5 and changes nothing.
KADRIX_API int SetGFileSyncInterval(int pages);
KADRIX_API int GetGFileSyncInterval(void);

// The zlib level of the PNG writer, 0 (stored, fastest) to 9 (smallest);
// -1 restores the default, 6 with zlib's default strategy, which writes about
// as fast as other PNG writers do at about their size. Pixels are the same at
// every level. SetGFilePngCompression is process-wide;
// SetGFileThreadPngCompression overrides it on the calling thread only (-1
// removes the override). Both atomic; another value gives -5 and changes
// nothing. GetGFilePngCompression gives the level the calling thread writes.
KADRIX_API int SetGFilePngCompression(int level);
KADRIX_API int SetGFileThreadPngCompression(int level);
KADRIX_API int GetGFilePngCompression(void);

// Exchanges the first and third sample of each of `pixels` pixels of
// `channels` (3 or 4) samples of `bytesPerSample` (1, or 2 in host order)
// bytes: the library's blue, green, red (and alpha) to red, green, blue, and
// back. `dst` is `src` or a buffer that does not overlap it. -5 for other
// arguments (nothing is changed).
KADRIX_API int ExchangeGFileRedBlue(const void* src, void* dst, size_t pixels, int channels, int bytesPerSample);

// The page count an MRF, MCF, BLD or T2C recording keeps (header word,
// descriptor line, index) beside the whole pages the file holds: a writer
// that died, or a copy cut short, leaves them apart. 0 with *counted (-1
// when the file keeps none: a T2C without index) and *whole; -2 for other
// types, -1 when the file is not of its kind, -3 when it cannot be read.
// A multi-page TIFF (MPT, a stack in the standard convention) counts the
// pages its directories show it held: one more than it holds when the last
// directory read points to one that is not there, those whose strips reach
// past the end of the file, or ImageJ's images= count.
KADRIX_API int CheckGFilePages(const char* path, int* counted, int* whole);
// The same for a file read as `type` whatever its name says (OpenGFileAs).
KADRIX_API int CheckGFilePagesAs(const char* path, int type, int* counted, int* whole);
// Makes the count agree with the whole pages, writing nothing but the count
// (MRF/MCF header word, the DSC FRAMES line, the T2C index and its tail; an
// incomplete T2C frame before a new index is cut off). *counted and *whole
// as CheckGFilePages found them; results as there, or -4; -2 for a TIFF,
// which keeps no count to repair.
KADRIX_API int RepairGFilePages(const char* path, int* counted, int* whole);
// The files beside `path` that belong to the recording it names, as they are
// now: its records' sidecar (path + ".extra.bin"), a BLD's descriptor, the part
// files of a split MPT. Copies the `index`-th (from 0) into `name`: 0, -1 past
// the last, -5 for a null argument or a name longer than size - 1. A writer
// replaces all of them with page 0 (while one holds a recording, a second gets
// -4 and words naming the path).
KADRIX_API int GetGFileCompanion(const char* path, int index, char* name, int size);

// Why the last page or header operation of the calling thread refused a file,
// in words: "tiled TIFF with 32-bit float samples is not supported". Pages
// that cannot be delivered exactly in the layout their descriptor states are
// refused (-2 for a kind the library does not read, -3 for a damaged file) and
// leave these words. A page read that succeeds but delivers what the file does
// not hold whole (an MPEG picture with damaged slices, concealed from the
// previous picture) says so here too. Copies at most size - 1 characters and a
// NUL; 0, -1 when the last operation refused nothing, -5 for a null or empty
// buffer.
KADRIX_API int GetGFileRefusal(char* text, int size);

// Compression of the TIFF and multi-page TIFF pages written from now on in the
// standard convention (process-wide): none (the default), LZW or deflate, all
// lossless. The legacy convention always writes uncompressed pages. An unknown
// value gives -5 and changes nothing.
enum { GFILE_TIFF_COMPRESSION_NONE = 0, GFILE_TIFF_COMPRESSION_LZW = 1, GFILE_TIFF_COMPRESSION_DEFLATE = 2 };
KADRIX_API int SetGFileTiffCompression(int compression);
KADRIX_API int GetGFileTiffCompression(void);

// A multi-page TIFF recording too long for one TIFF file is written as part
// files beside its name (run.mpt: run.00.mpt, run.01.mpt, ...), and read back
// under its name as one recording. The name of part `part` (from 0) into
// `name` of `size` bytes: 0, or -1 when `path` is not split into parts (its
// own file exists, or it has no part 0) or has no such part; -5 for a null or
// too small buffer.
KADRIX_API int GetGFilePartName(const char* path, int part, char* name, int size);

// Where the pixels of a recording's pages lie in its one file, for readers
// that map the file: page n at `first` + n x `stride`, `frameBytes` bytes,
// stored exactly as ReadGFilePage delivers them in the calling thread's
// convention, for pages 0 to `pages` - 1 (the whole pages the file holds).
struct GFILE_FRAME_LAYOUT {
    long long first;
    long long stride;
    long long frameBytes;
    int pages;
};
// 0 and the layout; -2 when the pages do not lie so (compressed, converted on
// reading, in several files, at no fixed stride), with the reason in
// GetGFileRefusal; -3 when the file cannot be read; -1 for an unknown type.
KADRIX_API int GetGFileFrameLayout(const char* path, GFILE_FRAME_LAYOUT* layout);

KADRIX_API int OpenGFile(const char* path, CBaseFile** handle);
KADRIX_API int OpenGFileStream(const char* path, int mode, CBaseFile** handle);
// Closes the handle: a recording still being written is closed properly, its
// count or index saying every page written. 0, or -4 when what the writer
// still held could not be stored.
KADRIX_API int CloseGFile(CBaseFile* handle);
KADRIX_API int ReadGFilePage(CBaseFile* handle, int page, int rowBytes, int rows, unsigned char* pixels,
                             unsigned char* extra);
// The descriptor of page `page` of an open handle (and its palette, when
// `palette` is not null): what a read of that page must ask for. The pages of
// a TIFF file may differ in size, depth, palette and compression, and a page
// read refuses a request made for another layout; every other format has one
// layout for all its pages (ReadGFileHeaderAndPalette's). 0, -5 for a null
// handle or descriptor or a page the file does not have, -3 unreadable (a
// file replaced or shortened under the handle too, in words, as ReadGFilePage).
KADRIX_API int ReadGFilePageHeader(CBaseFile* handle, int page, _GFILE_INFO* info, tagRGBQUAD* palette);
// A page reported written (0) is in the kernel's hands with its record: it
// survives the death of the writing process, and the file reads back with it.
KADRIX_API int WriteGFilePage(CBaseFile* handle, int page, int pageCount, _GFILE_INFO* info,
                              tagRGBQUAD* palette, unsigned char* extra, unsigned char* pixels);

// A page encoded apart from its file, by any thread, for a writer that takes
// pages in order (one writer, several encoders): WriteGFileEncodedPage stores
// exactly the bytes WriteGFilePage would store for the same pixels. Types
// whose pages are encoded apart: MCF; MPT and TIF in the standard convention
// with LZW or deflate compression (libtiff's strips, stored raw); MPG (the
// intra picture; the writer adds the stream's headers, the VBV delay and, in
// the standard convention, the system layer).
typedef struct GFILE_ENCODED_PAGE GFILE_ENCODED_PAGE;
// 0 when pages of `type` can be encoded apart (EncodeGFilePage still answers
// -2 under settings that leave them to the writer: uncompressed TIFF); -2
// (with the reason in GetGFileRefusal) when only its writer encodes them, -1
// for an unknown type.
KADRIX_API int IsGFilePageEncodingSupported(int type);
// Encodes one page of `info` for a file of `type`, holding no file and no
// state of any handle. `*encoded` null: a new page is made; otherwise the
// page it holds is replaced, its memory reused. 0; -2 as above; -5 for a
// missing argument; -4 when the page cannot be encoded (out of memory).
KADRIX_API int EncodeGFilePage(int type, const _GFILE_INFO* info, const unsigned char* pixels,
                               GFILE_ENCODED_PAGE** encoded);
KADRIX_API void FreeGFileEncodedPage(GFILE_ENCODED_PAGE* encoded);
// An encoded page as bytes, to carry it to a writer in another process of
// the same library: what it was made for, a checksum, then its bytes. The
// number of bytes it takes; they are copied to `out` when `size` is at least
// that. -5 for a page that holds nothing (null, or one whose encoding failed).
KADRIX_API long long SaveGFileEncodedPage(const GFILE_ENCODED_PAGE* encoded, unsigned char* out, long long size);
// The page `size` bytes of SaveGFileEncodedPage hold, into `*encoded` (made
// or replaced as EncodeGFilePage does). 0; -1 when they are no saved page or
// were changed on the way (their checksum), -2 for a type whose pages are
// not encoded apart, -5 for a missing argument, -4 out of memory; on failure
// a page given in `*encoded` holds nothing any more.
KADRIX_API int LoadGFileEncodedPage(const unsigned char* bytes, long long size, GFILE_ENCODED_PAGE** encoded);
// WriteGFilePage with the page encoded beforehand: the same checks, record,
// count and durability. -5 when `encoded` was made for another type or for
// another width, height, depth or mosaic flag than `info`'s, or (MPG) for
// another picture rate than `info`'s frame rate gives under the playback
// rate set now (SetGMpegPlaybackRate).
KADRIX_API int WriteGFileEncodedPage(CBaseFile* handle, int page, int pageCount, _GFILE_INFO* info,
                                     tagRGBQUAD* palette, unsigned char* extra, const GFILE_ENCODED_PAGE* encoded);

// Bilinear demosaic of one raw colour-mosaic page of `info` (`bayer` set;
// samples of up to 8 bits in bytes, deeper ones in 16-bit host-order words)
// into blue, green, red pixels of the same sample size: `out` receives
// width x height x 3 samples. `bayerPattern` (0 to 3) gives the colours of
// each 2 x 2 cell, first row then second: 0 GRBG, 1 GBRG, 2 RGGB, 3 BGGR
// (0 and 3 are the camera's TP2 layouts, its codes 1 and 0).
// 0, or -5 when `info` is no mosaic or a buffer is missing.
KADRIX_API int DemosaicGFilePage(const _GFILE_INFO* info, const unsigned char* raw, unsigned char* out);
// The phase of the same mosaic seen from column x, row y on (a crop's corner).
KADRIX_API unsigned ShiftGMosaicPhase(unsigned phase, unsigned x, unsigned y);

// Time from the trigger. `records` holds `pages` BORDER_DATA records one after
// another, page 0 first (a record of zero bytes: the page has none). The
// trigger page is the first whose record has `triggerFrame` 1; *triggerPage
// receives it, or -1. When `seconds` is not null, seconds[p] receives page p's
// time from the trigger in seconds (negative before it): the difference of
// the records' elapsed times when every page has a record and they advance
// from page to page, else (p - trigger page) / frameRate; NaN where neither
// is known and on every page when there is no trigger. 0; -1 when no page is
// the trigger; -5 for a missing buffer or pages < 1.
KADRIX_API int GetGTriggerTimes(const unsigned char* records, int pages, double frameRate, int* triggerPage,
                                double* seconds);

// Playback rate of the MPEG files written from now on, process-wide like the
// rest of the MPEG state: one of the MPEG-1 picture rates 23.976, 24, 25,
// 29.97, 30, 50, 59.94 or 60 frames per second, or 0 for the rate derived
// from each page's frame rate (the default). The recording's own frame rate
// stays in the stream's acquisition record either way. 0, or -2 for a rate
// that MPEG-1 cannot play.
KADRIX_API int SetGMpegPlaybackRate(float rate);

// Settings of the video files written from now on (MP4, MOV, M4V, MKV, AVI),
// process-wide like the MPEG playback rate. `size` is sizeof(GFILE_VIDEO_SETTINGS).
enum { GFILE_VIDEO_CODEC_DEFAULT = 0, GFILE_VIDEO_CODEC_MJPEG = 1, GFILE_VIDEO_CODEC_FFV1 = 2 };
struct GFILE_VIDEO_SETTINGS {
    uint32_t size;
    float playbackRate;  // frames per second the file plays at; 0: the pages' frame rate (25 without one)
    int crf;             // H.264 constant rate factor 0 to 51 (default 18)
    char preset[16];     // x264 preset, "ultrafast" to "veryslow" (default "medium")
    int chroma;          // H.264 chroma: 420 (default) or 444
    int bitDepth;        // H.264 samples: 8 (default) or 10
    int aviCodec;        // GFILE_VIDEO_CODEC_*: MJPEG (the default) or FFV1
    int threads;         // encoder and decoder threads, 0 for the processors available
};
// 0; -5 for a null pointer or a wrong size, -2 for a value out of range (nothing changes).
KADRIX_API int SetGVideoSettings(const GFILE_VIDEO_SETTINGS* settings);
KADRIX_API int GetGVideoSettings(GFILE_VIDEO_SETTINGS* settings);
// How an H.264 MP4, MOV or M4V is written while its pages come (MKV and AVI
// always hold no page back). GFILE_VIDEO_EVERY_PAGE, the default: the encoder
// holds no page back (no B-frames, no look-ahead) and each page is its own
// fragment in the file before the write returns, so a killed writer leaves
// every page it reported; files are larger at a given crf (several times
// on footage that changes little between frames). GFILE_VIDEO_COMPACT: the
// encoder's own tuning (look-ahead, B-frames, frame threads), the file cut
// into fragments at key frames: about the size ffmpeg makes, but a killed
// writer leaves only the
// whole fragments written before it, and loses the pages still in the
// encoder or in the unfinished fragment (up to a key-frame interval, 250
// pages by default, and the look-ahead), though they were reported written.
// Either way the finished file is a regular one with its index in front;
// compact files of the same pages may differ in their bytes from run to run
// (the encoder's look-ahead). A writer keeps the setting of the thread that writes its first page.
// SetGFileVideoDurability is process-wide (-1 restores the default);
// SetGFileThreadVideoDurability overrides it on the calling thread only (-1
// removes the override). Both atomic; another value gives -5 and changes
// nothing. GetGFileVideoDurability gives the calling thread's setting.
enum { GFILE_VIDEO_EVERY_PAGE = 0, GFILE_VIDEO_COMPACT = 1 };
KADRIX_API int SetGFileVideoDurability(int durability);
KADRIX_API int SetGFileThreadVideoDurability(int durability);
KADRIX_API int GetGFileVideoDurability(void);
// The presentation time of `page` of a video file in seconds from its first
// frame (variable-rate files have their own times): 0, -5 for a handle that
// is no video or a page it does not hold, -3 when the file cannot be read.
KADRIX_API int GetGVideoFrameTime(CBaseFile* handle, int page, double* seconds);
// 1 when this build reads and writes video through FFmpeg's libraries, 0 when
// not or when they cannot be loaded (they are loaded on the first use of video,
// this call included).
KADRIX_API int IsGVideoAvailable(void);

KADRIX_API int ReadGFileHeader(const char* path, _GFILE_INFO* info);
KADRIX_API int ReadGFileHeaderAndPalette(const char* path, _GFILE_INFO* info, tagRGBQUAD* palette);
KADRIX_API int ReadGFile(const char* path, int page, int rowBytes, int rows, unsigned char* pixels,
                         unsigned char* extra);
KADRIX_API int ReadGFileTag(const char* path, int tag, int* value);
KADRIX_API int ReadGFileExtraData(const char* path, int page, unsigned char* extra);
KADRIX_API int ReadGFilePagesNumber(const char* path, int* pages);
KADRIX_API int WriteGFileTag(const char* path, int tag, int value);

KADRIX_API int IsCodecInstalled();
KADRIX_API int ShowCodecCfgDialog();

// JPEG codec settings; every other file type gives -2.
KADRIX_API int GetGCompressionCodec(int type, _CODEC_INFO* codec);
KADRIX_API int SetGCompressionCodec(int type, _CODEC_INFO* codec);
KADRIX_API int EnumGCompressionCodecs(int type, _CODEC_INFO* list, int* count);


// MPEG decoder functions and process-wide variables
// MPEG decoder: calls may run on several threads at once; the variables
// below show the values of the last completed call.
// mode 0 reads the headers, 2 counts pictures, 3 decodes page `page`.
KADRIX_API int mpeg_decode(const char* path, int mode, unsigned char* pixels, int page);
KADRIX_API int mpeg_decode_header(const char* path, int* width, int* height, int* bitDepth, int* zero, int* one,
                                  float* frameRate);
KADRIX_API int mpeg_decode_npages(const char* path);
KADRIX_API int mpeg_decode_readpage(const char* path, unsigned char* pixels, int page, int rows);
KADRIX_API int Error(const char* text);

// Driver state of the last call.
KADRIX_API extern int ReadMode;
KADRIX_API extern int nPageToRead;
KADRIX_API extern unsigned char* pBuffer;
KADRIX_API extern int out_vertical_size;
KADRIX_API extern int nOrgBitDepth;
KADRIX_API extern float fOrgRate;
KADRIX_API extern int nNoQibMpegError;

// Stream parameters of the last stream read, under their syntax names.
KADRIX_API extern int horizontal_size;
KADRIX_API extern int vertical_size;
KADRIX_API extern int aspect_ratio_information;
KADRIX_API extern int frame_rate_code;
KADRIX_API extern int bit_rate_value;
KADRIX_API extern int vbv_buffer_size;
KADRIX_API extern int constrained_parameters_flag;
KADRIX_API extern int profile_and_level_indication;
KADRIX_API extern int progressive_sequence;
KADRIX_API extern int chroma_format;
KADRIX_API extern int low_delay;
KADRIX_API extern int video_format;
KADRIX_API extern int colour_primaries;
KADRIX_API extern int transfer_characteristics;
KADRIX_API extern int matrix_coefficients;
KADRIX_API extern int display_horizontal_size;
KADRIX_API extern int display_vertical_size;
KADRIX_API extern int closed_gop;
KADRIX_API extern int broken_link;
KADRIX_API extern int temporal_reference;
KADRIX_API extern int picture_coding_type;
KADRIX_API extern int vbv_delay;
KADRIX_API extern int intra_dc_precision;
KADRIX_API extern int picture_structure;
KADRIX_API extern int top_field_first;
KADRIX_API extern int frame_pred_frame_dct;
KADRIX_API extern int concealment_motion_vectors;
KADRIX_API extern int q_scale_type;
KADRIX_API extern int intra_vlc_format;
KADRIX_API extern int alternate_scan;
KADRIX_API extern int repeat_first_field;
KADRIX_API extern int chroma_420_type;
KADRIX_API extern int progressive_frame;
KADRIX_API extern int composite_display_flag;
// Derived sizes.
KADRIX_API extern int mb_width;
KADRIX_API extern int mb_height;
KADRIX_API extern int Coded_Picture_Width;
KADRIX_API extern int Coded_Picture_Height;
KADRIX_API extern int Chroma_Width;
KADRIX_API extern int Chroma_Height;
KADRIX_API extern int Second_Field;


// MPEG encoder: codes one page as an intra picture; `append` 0 starts a new
// file, any other value appends to the stream in the file. Calls on several
// threads code their pictures at once and store them one at a time (the
// headers' VBV delays follow the order pages are stored in, process-wide).
// Pages of 9 to 16 bits hold one 16-bit grey sample per
// pixel, pages of 25 to 48 bits (but not 32) three 16-bit samples; their
// top 8 bits are coded and the depth is recorded. 0, or -1 when the size or
// depth cannot be coded, memory is short or the file cannot be opened or
// written (the file keeps what it had, except after a failed write).
KADRIX_API int mpeg_encode(const char* path, unsigned char* pixels, int append, int width, int height,
                           int bitsPerPixel, float frameRate);

}

// An ordinary exported function that does nothing and returns 1.
KADRIX_API int DllMain(void* module, unsigned int reason, void* reserved);

#endif  // KADRIX_H

// Border data of a numbered image series from its XML file.
//
// The file is read line by line, not parsed as XML: the first line holds
// "<BorderData>", every frame ends with a line holding "</Frame>", and each
// element of a frame stands on a line of its own. Lines are read at most
// 511 characters at a time; a longer line counts as several.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Kadrix.h"
#include "core/internal.h"
#include "metadata/metadata_internal.h"

namespace kadrix {
namespace {

constexpr int kLineBytes = 512;
constexpr size_t kNameChars = 50;  // cameraName and sessionName hold 51 bytes

// The value as "%d" reads it: leading white space skipped, 0 when no number.
int ParseInt(const char* value) {
    char* end = nullptr;
    long v = strtol(value, &end, 10);
    if (end == value) return 0;
    return static_cast<int>(v);  // low 32 bits, as a 32-bit "%d" conversion keeps them
}

bool ParseFloat(const char* value, float* out) {
    char* end = nullptr;
    float v = strtof(value, &end);
    if (end == value) return false;
    *out = v;
    return true;
}

bool IsTrue(const char* value) { return strcmpi(value, "True") == 0; }

bool Contains(const char* text, const char* word) { return strstr(text, word) != nullptr; }

// At most 50 characters of the value and a NUL.
void CopyName(char* field, const char* value) {
    size_t n = strnlen(value, kNameChars);
    memcpy(field, value, n);
    field[n] = '\0';
}

// Two characters of a date or time value as a BCD byte; the field keeps its
// value unless both characters lie inside the value.
void SetPair(uint8_t* field, const char* value, size_t length, size_t first) {
    if (first + 1 >= length) return;
    const unsigned a = static_cast<unsigned char>(value[first]);
    const unsigned b = static_cast<unsigned char>(value[first + 1]);
    *field = static_cast<uint8_t>(a * 16 + b - '0');
}

uint8_t Digit(char c) { return static_cast<uint8_t>(static_cast<unsigned char>(c) - '0'); }

// Digit values of the value's first characters, right-aligned in `count`
// digits (count 2 or 3).
void SetDigits(uint8_t* field, int count, const char* value) {
    const size_t length = strlen(value);
    if (count == 3) {
        if (length >= 3) {
            field[0] = Digit(value[0]), field[1] = Digit(value[1]), field[2] = Digit(value[2]);
        } else if (length == 2) {
            field[0] = 0, field[1] = Digit(value[0]), field[2] = Digit(value[1]);
        } else {
            field[0] = 0, field[1] = 0, field[2] = Digit(value[0]);
        }
    } else {
        if (length >= 2) {
            field[0] = Digit(value[0]), field[1] = Digit(value[1]);
        } else {
            field[0] = 0, field[1] = Digit(value[0]);
        }
    }
}


// Applies one element line of the wanted frame; the first known opening tag
// in the line decides.
void ApplyElement(BORDER_DATA& r, const char* line, const char* v) {
    auto has = [line](const char* tag) { return Contains(line, tag); };
    if (has("<CameraID>")) {
        r.cameraId = static_cast<uint8_t>(ParseInt(v));
    } else if (has("<CameraName>")) {
        CopyName(r.cameraName, v);
    } else if (has("<Date>")) {
        const size_t n = strlen(v);
        SetPair(&r.dateMonth, v, n, 0);
        SetPair(&r.dateDay, v, n, 3);
        SetPair(&r.dateYear, v, n, 6);
    } else if (has("<Time>")) {
        const size_t n = strlen(v);
        SetPair(&r.timeHours, v, n, 0);
        SetPair(&r.timeMinutes, v, n, 3);
        SetPair(&r.timeSeconds, v, n, 6);
    } else if (has("<ElapsedMicroseconds>")) {
        r.elapsedMicroseconds = static_cast<uint32_t>(ParseInt(v));
    } else if (has("<ElapsedMinutes>")) {
        r.elapsedMinutes = static_cast<uint16_t>(ParseInt(v));
    } else if (has("<Exposure>")) {
        r.exposure = static_cast<uint32_t>(ParseInt(v));
    } else if (has("<Format>")) {
        r.fileFormat = Contains(v, "AVI") ? 4 : Contains(v, "TIF") ? 3 : Contains(v, "JPEG") ? 2
                     : Contains(v, "Type2") ? 1 : 0;
    } else if (has("<FrameNumber>")) {
        r.frameNumber = static_cast<uint16_t>(ParseInt(v));
    } else if (has("<FrameRate>")) {
        const int rate = ParseInt(v);
        r.frameRate = static_cast<uint32_t>(rate);
        r.frameRateIndex = FrameRateIndex(rate);
    } else if (has("<Height>")) {
        r.imageHeight = r.frameHeight = static_cast<uint16_t>(ParseInt(v));
    } else if (has("<Width>")) {
        r.imageWidth = r.frameWidth = static_cast<uint16_t>(ParseInt(v));
    } else if (has("<HubPresent>")) {
        r.flags = IsTrue(v) ? (r.flags | 0x8000u) : (r.flags & ~0x8000u);
    } else if (has("<IrigPresent>")) {
        r.irigPresent = IsTrue(v) ? 1 : 0;
    } else if (has("<IrigDays>")) {
        SetDigits(r.irigDays, 3, v);
    } else if (has("<IrigHours>")) {
        SetDigits(r.irigHours, 2, v);
    } else if (has("<IrigMinutes>")) {
        SetDigits(r.irigMinutes, 2, v);
    } else if (has("<IrigSeconds>")) {
        SetDigits(r.irigSeconds, 2, v);
    } else if (has("<IrigMicroseconds>")) {
        r.irigMicroseconds = static_cast<uint32_t>(ParseInt(v));
    } else if (has("<Legacy>")) {
        // carries nothing for the record
    } else if (has("<RecordMode>")) {
        r.recordMode = Contains(v, "Trigger2") ? 3 : Contains(v, "Trigger") ? 2 : Contains(v, "Stop") ? 1 : 3;
    } else if (has("<SensorType>")) {
        r.sensorType = Contains(v, "Color") ? 1 : 2;
    } else if (has("<SerialNumber>")) {
        r.serialNumber = static_cast<uint32_t>(ParseInt(v));
    } else if (has("<SessionID>")) {
        r.sessionId = static_cast<uint8_t>(ParseInt(v));
    } else if (has("<SessionName>")) {
        CopyName(r.sessionName, v);
    } else if (has("<Temperature>")) {
        r.temperature = ParseInt(v);
    } else if (has("<TriggerFrame>")) {
        r.triggerFrame = IsTrue(v) ? 1 : 0;
    } else if (has("<WhiteBalance>")) {
        r.whiteBalance = Contains(v, "Daylight") ? 0 : Contains(v, "Tungsten") ? 1 : Contains(v, "HMI") ? 2
                       : Contains(v, "Unity") ? 4 : 3;
    } else {
        float gain;
        if (has("<WhiteBalanceRed>")) {
            if (ParseFloat(v, &gain)) r.whiteBalanceRed = gain;
        } else if (has("<WhiteBalanceGreen>")) {
            if (ParseFloat(v, &gain)) r.whiteBalanceGreen = gain;
        } else if (has("<WhiteBalanceBlue>")) {
            if (ParseFloat(v, &gain)) r.whiteBalanceBlue = gain;
        }
    }
}

// Reads frame `frame` of an open XML stream into `r` (which holds the default).
void ReadFrame(FILE* f, int frame, BORDER_DATA& r) {
    char line[kLineBytes];
    char value[kLineBytes];
    if (!fgets(line, sizeof line, f) || !Contains(line, "<BorderData>")) return;
    for (int counter = 0; fgets(line, sizeof line, f);) {
        if (Contains(line, "</BorderData>") || counter > frame) return;
        if (Contains(line, "</Frame>")) {
            ++counter;
            continue;
        }
        if (counter != frame) continue;
        ExtractDataFromXMLString(line, value, sizeof value);
        ApplyElement(r, line, value);
    }
}

}  // namespace

uint8_t FrameRateIndex(int rate) {
    static const int kRates[] = {30, 60, 125, 250, 500, 1000, 2000, 3000, 5000, 10000, 50000, 100000};
    if (rate == 0) return 0;
    for (unsigned i = 0; i < sizeof kRates / sizeof kRates[0]; ++i)
        if (kRates[i] == rate) return static_cast<uint8_t>(i + 1);
    return 14;
}

}  // namespace kadrix

KADRIX_API char* ExtractDataFromXMLString(const char* line, char* value, int size) {
    if (!value || size <= 0) return nullptr;
    value[0] = '\0';
    if (!line) return nullptr;
    const char* open = strchr(line, '>');
    if (!open) return nullptr;
    const char* rest = open + 1;
    const size_t n = strnlen(rest, static_cast<size_t>(size) - 1);
    memcpy(value, rest, n);
    value[n] = '\0';
    char* cut = strrchr(value, '<');
    if (cut) *cut = '\0';
    return cut;
}

KADRIX_API int ReadBorderDataFromXml(const char* xmlPath, int frame, BORDER_DATA* record, int size) {
    if (!xmlPath || !record) return -1;
    FILE* f = nullptr;
    fopen_s(&f, xmlPath, "r");
    if (!f) return -1;
    kadrix::File stream(f);
    // The record is built whole and then handed over: a caller's record of
    // fewer than 1024 bytes gets only its own bytes.
    BORDER_DATA r;
    memcpy(&r, kadrix::DefaultBorderBytes(), sizeof r);
    kadrix::ReadFrame(f, frame, r);
    const size_t bytes = (size >= 0 && size <= kadrix::kRecordBytes) ? static_cast<size_t>(size) : sizeof r;
    memcpy(record, &r, bytes);
    return 0;
}

int CBaseFile::ReadExtraDataXML(int page, unsigned char* extra, int size) {
    if (!extra) return -1;
    std::string name(path, strnlen(path, sizeof path));
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return -1;
    name.resize(dot);

    // A run of digits and '-' before the extension numbers the frame:
    // shot_000123.tif and shot000123.tif are frame 123 of shot.xml.
    size_t run = name.size();
    while (run > 0 && (isdigit(static_cast<unsigned char>(name[run - 1])) || name[run - 1] == '-')) --run;
    int frame = page;
    if (run < name.size()) {
        const char* digits = name.c_str() + run;
        char* end = nullptr;
        long v = strtol(digits, &end, 10);
        if (end != digits) frame = static_cast<int>(v);
    }
    name.resize(run > 0 && name[run - 1] == '_' ? run - 1 : run);
    name += ".xml";
    return ReadBorderDataFromXml(name.c_str(), frame, reinterpret_cast<BORDER_DATA*>(extra), size) == 0 ? 0 : -1;
}

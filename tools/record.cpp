// BORDER_DATA decoded field by field, and written as the series XML that the
// library's XML reader takes back.
#include <cmath>
#include <cstring>

#include "record.h"

#include "Kadrix.h"
#include "source.h"
#include "text.h"

namespace cli {

bool IsEmptyRecord(const Record& r) {
    for (uint8_t b : r)
        if (b) return false;
    return true;
}

void MarkCurrentSignature(Record* r) {
    static const char kLegacy[8] = {'K', 'V', '-', '1', '0', '0', 'K', '\0'};
    if (r->size() >= 8 && memcmp(r->data(), kLegacy, 8) == 0) memcpy(r->data(), "QIB_BD1", 8);
}

namespace {

BORDER_DATA AsRecord(const Record& r) {
    BORDER_DATA bd;
    memset(&bd, 0, sizeof bd);
    memcpy(&bd, r.data(), r.size() < sizeof bd ? r.size() : sizeof bd);
    return bd;
}

// A NUL-terminated text field of `size` bytes (the terminator may be missing).
std::string FieldText(const char* p, size_t size) {
    size_t n = strnlen(p, size);
    return std::string(p, n);
}

std::string Num(long long v) { return std::to_string(v); }

std::string Hex2(unsigned v) {
    char buf[8];
    snprintf(buf, sizeof buf, "%02x", v & 0xff);
    return buf;
}

// BCD byte as two digits; bytes that are not BCD show their hex digits.
std::string Bcd(uint8_t v) { return Hex2(v); }

std::string SensorName(unsigned v) { return v == 1 ? "colour" : v == 2 ? "mono" : "unknown"; }
std::string RecordModeName(unsigned v) {
    return v == 1 ? "stop" : v == 2 ? "trigger" : v == 3 ? "second trigger" : "other";
}
std::string WhiteBalanceName(unsigned v) {
    static const char* names[] = {"daylight", "tungsten", "HMI", "other", "unity"};
    return v < 5 ? names[v] : "other";
}
std::string FileFormatName(unsigned v) {
    static const char* names[] = {"other", "TP2", "JPEG", "TIFF", "AVI"};
    return v < 5 ? names[v] : "other";
}

struct Builder {
    std::vector<FieldValue> fields;
    void Add(const std::string& name, const std::string& text, const std::string& json) {
        fields.push_back({name, text, json});
    }
    void Int(const std::string& name, long long v) { Add(name, Num(v), Num(v)); }
    void Named(const std::string& name, long long v, const std::string& word) {
        Add(name, Num(v) + " (" + word + ")", Num(v));
    }
    void Float(const std::string& name, double v) { Add(name, JsonNumber(v), JsonNumber(v)); }
    void Text(const std::string& name, const std::string& v) { Add(name, v, JsonString(v)); }
    void Bool(const std::string& name, bool v) { Add(name, v ? "yes" : "no", v ? "true" : "false"); }
};

}  // namespace

std::vector<FieldValue> DecodeRecord(const Record& r) {
    BORDER_DATA bd = AsRecord(r);
    Builder b;
    b.Text("signature", FieldText(bd.signature, sizeof bd.signature));
    b.Named("sensorType", bd.sensorType, SensorName(bd.sensorType));
    b.Int("cameraId", bd.cameraId);
    b.Text("cameraName", FieldText(bd.cameraName, sizeof bd.cameraName));
    b.Int("serialNumber", bd.serialNumber);
    b.Int("sessionId", bd.sessionId);
    b.Text("sessionName", FieldText(bd.sessionName, sizeof bd.sessionName));
    b.Named("recordMode", bd.recordMode, RecordModeName(bd.recordMode));
    b.Named("fileFormat", bd.fileFormat, FileFormatName(bd.fileFormat));
    b.Int("frameNumber", bd.frameNumber);
    b.Bool("triggerFrame", bd.triggerFrame != 0);
    std::string clock = "20" + Bcd(bd.dateYear) + "-" + Bcd(bd.dateMonth) + "-" + Bcd(bd.dateDay) + " " +
                        Bcd(bd.timeHours) + ":" + Bcd(bd.timeMinutes) + ":" + Bcd(bd.timeSeconds);
    b.Text("realTimeClock", clock);
    b.Bool("irigPresent", bd.irigPresent != 0);
    char text[64];
    ExtractIRIGTime(&bd, text, sizeof text);
    b.Text("irigTime", text);
    int year = 0, day = 0;
    ExtractIRIGDate(&bd, year, day);
    int n = ExtractIRIGDate(&bd, text, sizeof text);
    // The library's date text opens with a parenthesis of its own.
    std::string date(text, n > 0 ? static_cast<size_t>(n) : 0);
    if (!date.empty() && date[0] == '(') date.erase(0, 1);
    b.Text("irigDate", date);
    b.Int("irigDayOfYear", day);
    b.Int("irigYear", year);
    b.Int("elapsedMinutes", bd.elapsedMinutes);
    b.Int("elapsedMicroseconds", bd.elapsedMicroseconds);
    b.Int("exposure", bd.exposure);
    b.Int("temperature", bd.temperature);
    b.Named("whiteBalance", bd.whiteBalance, WhiteBalanceName(bd.whiteBalance));
    b.Float("whiteBalanceRed", bd.whiteBalanceRed);
    b.Float("whiteBalanceGreen", bd.whiteBalanceGreen);
    b.Float("whiteBalanceBlue", bd.whiteBalanceBlue);
    b.Int("imageWidth", bd.imageWidth);
    b.Int("imageHeight", bd.imageHeight);
    b.Int("frameWidth", bd.frameWidth);
    b.Int("frameHeight", bd.frameHeight);
    b.Int("frameRate", bd.frameRate);
    b.Int("frameRateIndex", bd.frameRateIndex);
    b.Int("bayerPattern", bd.bayerPattern);
    b.Bool("hubPresent", (bd.flags & 0x8000u) != 0);
    b.Int("flags", bd.flags);
    std::string matrix = "[", words;
    for (int i = 0; i < 9; ++i) {
        matrix += (i ? "," : "") + Num(bd.colorMatrix[i]);
        words += (i ? " " : "") + Num(bd.colorMatrix[i]);
    }
    b.Add("colorMatrix", words, matrix + "]");
    b.Text("endMarker", FieldText(bd.endMarker, sizeof bd.endMarker));
    return b.fields;
}

double ElapsedSeconds(const Record& r) {
    BORDER_DATA bd = AsRecord(r);
    return bd.elapsedMinutes * 60.0 + bd.elapsedMicroseconds / 1e6;
}

std::vector<unsigned char> AllRecords(Source& src) {
    const size_t pages = static_cast<size_t>(src.pages());
    std::vector<unsigned char> records(pages * sizeof(BORDER_DATA));
    Record record;
    for (size_t p = 0; p < pages; ++p) {
        src.ReadRecord(static_cast<int>(p), &record);
        memcpy(records.data() + p * sizeof(BORDER_DATA), record.data(), sizeof(BORDER_DATA));
    }
    return records;
}

TriggerTimes TriggerTimesOf(const std::vector<unsigned char>& records, float frameRate) {
    TriggerTimes t;
    const size_t pages = records.size() / sizeof(BORDER_DATA);
    t.seconds.assign(pages, 0.0);
    if (pages) GetGTriggerTimes(records.data(), static_cast<int>(pages), frameRate, &t.page, t.seconds.data());
    return t;
}

TriggerTimes FindTriggerTimes(Source& src) { return TriggerTimesOf(AllRecords(src), src.frameRate()); }

std::string TriggerText(double seconds) {
    char text[48];
    snprintf(text, sizeof text, "T%c%.3f ms", seconds < 0 ? '-' : '+', std::fabs(seconds) * 1e3);
    return text;
}

// The overlay's time from the trigger of a page, "" where it is not known.
std::string FromTrigger(const TriggerTimes& t, int page) {
    const size_t p = static_cast<size_t>(page);
    return page >= 0 && p < t.seconds.size() && std::isfinite(t.seconds[p]) ? TriggerText(t.seconds[p]) : "";
}

std::string TimeStampText(const Record& r) {
    BORDER_DATA bd = AsRecord(r);
    char text[64];
    if (bd.irigPresent) {
        int year = 0, day = 0;
        ExtractIRIGDate(&bd, year, day);
        ExtractIRIGTime(&bd, text, sizeof text);
        char line[96];
        snprintf(line, sizeof line, "IRIG day %03d %s", day, text);
        return line;
    }
    return "clock 20" + Bcd(bd.dateYear) + "-" + Bcd(bd.dateMonth) + "-" + Bcd(bd.dateDay) + " " + Bcd(bd.timeHours) +
           ":" + Bcd(bd.timeMinutes) + ":" + Bcd(bd.timeSeconds);
}

namespace {

// A BCD byte for the XML reader, which forms (a x 16 + b - '0') mod 256 from
// two characters: '0' + high nibble and '0' + low nibble give the byte back
// exactly, BCD or not.
std::string Pair(uint8_t v) {
    std::string s;
    s += static_cast<char>('0' + (v >> 4));
    s += static_cast<char>('0' + (v & 15));
    return s;
}

std::string Digits(const uint8_t* d, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + (d[i] <= 9 ? d[i] : 0));
    return s;
}

// Names go in as they stand (the reader takes the text between the tags
// verbatim), except what would end the element or the frame early: a line
// break, or a '<' that could open "</Frame>".
std::string LineSafe(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
        else if (c == '<') c = '_';
    return s;
}

std::string Float(float v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    return buf;
}

}  // namespace

std::string RecordXml(const Record& r) {
    BORDER_DATA bd = AsRecord(r);
    std::string x;
    auto el = [&](const char* name, const std::string& value) {
        x += "    <";
        x += name;
        x += ">" + value + "</";
        x += name;
        x += ">\n";
    };
    auto tf = [](bool v) { return std::string(v ? "True" : "False"); };
    el("CameraID", Num(bd.cameraId));
    el("CameraName", LineSafe(FieldText(bd.cameraName, 50)));
    el("Date", Pair(bd.dateMonth) + "/" + Pair(bd.dateDay) + "/" + Pair(bd.dateYear));
    el("Time", Pair(bd.timeHours) + ":" + Pair(bd.timeMinutes) + ":" + Pair(bd.timeSeconds));
    el("ElapsedMicroseconds", Num(static_cast<int32_t>(bd.elapsedMicroseconds)));
    el("ElapsedMinutes", Num(bd.elapsedMinutes));
    el("Exposure", Num(static_cast<int32_t>(bd.exposure)));
    static const char* formats[] = {"Other", "Type2", "JPEG", "TIF", "AVI"};
    el("Format", bd.fileFormat < 5 ? formats[bd.fileFormat] : "Other");
    el("FrameNumber", Num(bd.frameNumber));
    el("FrameRate", Num(static_cast<int32_t>(bd.frameRate)));
    el("Height", Num(bd.imageHeight));
    el("Width", Num(bd.imageWidth));
    el("HubPresent", tf((bd.flags & 0x8000u) != 0));
    el("IrigPresent", tf(bd.irigPresent != 0));
    el("IrigDays", Digits(bd.irigDays, 3));
    el("IrigHours", Digits(bd.irigHours, 2));
    el("IrigMinutes", Digits(bd.irigMinutes, 2));
    el("IrigSeconds", Digits(bd.irigSeconds, 2));
    el("IrigMicroseconds", Num(static_cast<int32_t>(bd.irigMicroseconds)));
    static const char* modes[] = {"Other", "Stop", "Trigger", "Trigger2"};
    el("RecordMode", bd.recordMode < 4 ? modes[bd.recordMode] : "Other");
    el("SensorType", bd.sensorType == 1 ? "Color" : "Mono");
    el("SerialNumber", Num(static_cast<int32_t>(bd.serialNumber)));
    el("SessionID", Num(bd.sessionId));
    el("SessionName", LineSafe(FieldText(bd.sessionName, 50)));
    el("Temperature", Num(bd.temperature));
    el("TriggerFrame", tf(bd.triggerFrame != 0));
    static const char* light[] = {"Daylight", "Tungsten", "HMI", "Other", "Unity"};
    el("WhiteBalance", bd.whiteBalance < 5 ? light[bd.whiteBalance] : "Other");
    el("WhiteBalanceRed", Float(bd.whiteBalanceRed));
    el("WhiteBalanceGreen", Float(bd.whiteBalanceGreen));
    el("WhiteBalanceBlue", Float(bd.whiteBalanceBlue));
    return x;
}

}  // namespace cli

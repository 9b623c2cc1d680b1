// The per-frame record (BORDER_DATA) as the tool handles it: by value, field
// by field for people, as the series XML, and the times from the trigger.
#ifndef KADRIX_TOOL_RECORD_H
#define KADRIX_TOOL_RECORD_H

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

class Source;

// BORDER_DATA as raw bytes: the tool handles records by value.
using Record = std::vector<uint8_t>;
bool IsEmptyRecord(const Record& r);
// The current record signature ("QIB_BD1"); records from the series XML carry
// the legacy one and would not be found again once appended to a file.
void MarkCurrentSignature(Record* r);

struct FieldValue {
    std::string name;
    std::string text;    // for people
    std::string json;    // a JSON value (number, string, bool, array)
};
std::vector<FieldValue> DecodeRecord(const Record& r);
// The record's elapsed time in seconds, and its time stamp as text (IRIG when
// present, else the real-time clock).
double ElapsedSeconds(const Record& r);
std::string TimeStampText(const Record& r);
// Time from the trigger of every page (the library's rule): `page` is the
// trigger page or -1, seconds[p] NaN where unknown.
struct TriggerTimes {
    int page = -1;
    std::vector<double> seconds;
};
TriggerTimes FindTriggerTimes(Source& src);
// The records of every page, one BORDER_DATA after another (zero bytes where a page has none).
std::vector<unsigned char> AllRecords(Source& src);
TriggerTimes TriggerTimesOf(const std::vector<unsigned char>& records, float frameRate);
// "T+12.345 ms" / "T-0.500 ms": a time from the trigger as overlays and the viewer show it.
std::string TriggerText(double seconds);
// The overlay's time from the trigger of `page`, "" where it is not known.
std::string FromTrigger(const TriggerTimes& t, int page);
// The element lines of one frame of the series XML (without "</Frame>").
std::string RecordXml(const Record& r);

}  // namespace cli

#endif

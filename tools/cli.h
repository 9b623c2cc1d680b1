// The kadrix command-line tool: shared pieces of the commands. Everything here
// goes through the public interface of libKadrix (Kadrix.h) only.
#ifndef KADRIX_TOOL_CLI_H
#define KADRIX_TOOL_CLI_H

#include <signal.h>

#include <cstdint>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Kadrix.h"

namespace cli {

// A failed operation: exit status 1. The text names the file and what is wrong.
struct Failure {
    std::string message;
};

// Wrong usage: exit status 2.
struct Usage {
    std::string message;
    std::string command;  // whose --help to point at; empty for the tool itself
};

[[noreturn]] void Fail(const std::string& message);
[[noreturn]] void BadUsage(const std::string& message, const std::string& command = "");

// "MRF" for a path of type 12; "" for an unknown type.
std::string FormatName(int type);
// The library's result code in words, for an operation on a file of `type`.
std::string ResultText(int rc, int type);
// The library's table of formats, in its order.
const std::vector<GFILE_FORMAT>& Formats();
// The row of a type code (a row of type 0 for an unknown code).
const GFILE_FORMAT& FormatOf(int type);
// Whether the writer of `format` keeps pages of `info` as they are: their
// colour form, depth and mosaic phase (the row's depth masks).
bool FormatKeeps(const GFILE_FORMAT& format, const _GFILE_INFO& info);
// Every type code of the table of formats.
std::vector<int> KnownTypes();
// Whether a type code keeps one page per file (numbered series of files).
inline bool IsSingleImageType(int type) { return !FormatOf(type).multiPage; }

// How a page lies in memory, derived from its descriptor.
struct Layout {
    int rowBytes = 0;       // what ReadPage is asked for per row
    int rows = 0;
    size_t frameBytes = 0;  // rowBytes x rows, plus a second plane for grey+alpha
    int channels = 1;       // samples per stored pixel: 1 (grey, palette, mosaic), 3 (BGR) or 4
    int sampleBytes = 1;    // 1 or 2 (16-bit host-order words)
    int depth = 8;          // significant bits per sample
    bool mosaic = false;
    bool palette = false;   // colorFormat 1: pixels index the palette
    bool alpha = false;     // grey+alpha, RGBA: a plane of alpha samples follows the first plane
    int packedBits = 0;     // 1, 2 or 4: the file's rows are packed, delivered one index a byte
    int packedRowBytes = 0; // a packed row as the library gives it
};

// The layout of a page of `info`; false with `why` set when the tool cannot
// hold such a page (a sub-byte depth, an implausible size).
bool PageLayout(const _GFILE_INFO& info, Layout* layout, std::string* why);

// BORDER_DATA as raw bytes: the tool handles records by value.
using Record = std::vector<uint8_t>;
bool IsEmptyRecord(const Record& r);
// The current record signature ("QIB_BD1"); records from the series XML carry
// the legacy one and would not be found again once appended to a file.
void MarkCurrentSignature(Record* r);

// A numbered file name: the text before and after one %d conversion.
struct NamePattern {
    bool numbered = false;
    std::string head, tail;
    int width = 0;
    char pad = ' ';
    std::string Name(int n) const;
};
// Parses `text`; "out_%06d.png" is numbered, "out.png" is not. Wrong usage
// for any other conversion than one %d (with optional 0 and width) or %%.
NamePattern ParsePattern(const std::string& text);

// How a numbered series (shot_%06d.tif, or a quoted glob 'shot_*.tif') is
// found: from the lowest number there is, or from `start`; a missing number
// between the first and the last is an error unless `allowGaps`.
struct SeriesOptions {
    long long start = -1;
    bool allowGaps = false;
};

// The files of the series that `path` names, in numeric order, with their
// numbers; empty when `path` is a file of its own (or names no series).
struct SeriesFiles {
    std::vector<std::string> files;
    std::vector<long long> numbers;
};
SeriesFiles FindSeries(const std::string& path, const SeriesOptions& options);
// The files of an earlier series under `pattern` that a series written
// with `numbers` leaves, and that would read back as part of it: those
// between its first and last number that it does not write, and those that
// go on from its last number without a gap. Files below its first number
// stay out of it (a series written in parts, 0:99 then 100:199).
std::vector<std::string> SeriesLeftovers(const NamePattern& pattern, const std::vector<int>& numbers);
// "a to b (N files)", or up to three files by name, for people.
std::string FileRange(const std::vector<std::string>& files);
// The last file of a series when it cannot be read whole (a writer that
// stopped in the middle of it); "" when it reads, or the series has one file.
std::string PartialLastFile(const SeriesFiles& series, int type);
// "incomplete: the last file F is not whole", for info and notes.
std::string PartialText(const std::string& file);

// An open recording, read page by page.
class Source {
public:
    explicit Source(const std::string& path, const SeriesOptions& series = SeriesOptions());
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    const std::string& path() const { return path_; }
    int type() const { return type_; }
    // The pages as the tool hands them on (1-, 2- and 4-bit pages as 8-bit
    // palette pages), and as the file describes them.
    const _GFILE_INFO& info() const { return info_; }
    const _GFILE_INFO& storedInfo() const { return stored_; }
    const tagRGBQUAD* palette() const { return palette_; }
    int pages() const { return pages_; }
    const Layout& layout() const { return layout_; }

    // Reads `page` into `pixels` (resized to the frame) and its record into
    // `record` (all zero when the file holds none for this page).
    void Read(int page, std::vector<uint8_t>* pixels, Record* record);
    // Reads only the record of `page` where the format keeps records apart
    // from the pixels (a sidecar), the whole page elsewhere.
    void ReadRecord(int page, Record* record);
    // Fails with "page N is beyond the last page (M)" unless 0 <= page < pages.
    void CheckPage(int page) const;
    // The handle of the file last read (page 0 after construction).
    CBaseFile* handle() { return handle_; }
    // The file that holds `page`: the path, or a file of a numbered series.
    std::string FileOf(int page) const;
    // Tag `tag` of the file that holds `page`, read as the source's type.
    int ReadTag(int page, int tag, int* value) const;

    bool series() const { return !series_.files.empty(); }
    // The part files of a recording split into parts, empty for others.
    const std::vector<std::string>& parts() const { return parts_; }
    // The last file of a series that was left out as not whole, or "".
    const std::string& partialFile() const { return partial_; }
    // The frame rate: the header's, or the first record's when the header keeps none.
    float frameRate() const { return info_.frameRate; }

private:
    void Init(const SeriesOptions& options);
    void Open(const std::string& file);
    int Resolve(const std::string& file);
    std::string path_;
    SeriesFiles series_;
    std::string partial_;
    std::vector<std::string> parts_;
    std::string openFile_;
    int type_ = 0;
    _GFILE_INFO info_{}, stored_{};
    tagRGBQUAD palette_[256]{};
    int pages_ = 0;
    std::vector<uint8_t> packed_;
    Layout layout_;
    CBaseFile* handle_ = nullptr;
};

// Checks that a path exists and is a readable file; fails with the system's words.
void CheckReadable(const std::string& path);


// Writes pages to a file of the type its name gives (or to a numbered series
// of single-image files). Every page must have the same descriptor. The
// pages of a numbered series may be written from several threads at once.
struct FreeEncodedPage {
    void operator()(GFILE_ENCODED_PAGE* page) const { FreeGFileEncodedPage(page); }
};
using EncodedPage = std::unique_ptr<GFILE_ENCODED_PAGE, FreeEncodedPage>;

class Sink {
public:
    Sink(const std::string& name, int pageCount);
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    int type() const { return type_; }
    bool numbered() const { return pattern_.numbered; }
    // Whether Encode takes the pages of this output (see there).
    bool encodes() const { return encodes_; }
    // The file that page `index` goes to: numbered by `numbers[index]` once
    // NumberBy was called, by `index` otherwise.
    std::string PathFor(int index) const;
    void NumberBy(const std::vector<int>& numbers) { numbers_ = numbers; }
    // The files that pages 0 .. pageCount-1 will create (sidecars included).
    std::vector<std::string> Targets() const;
    // Encodes page `index` for Write, in any thread, when the writer of this
    // output takes pages encoded apart; false (nothing done) when it does not.
    bool Encode(int index, const _GFILE_INFO& info, const std::vector<uint8_t>& pixels, const Record* record,
                EncodedPage* encoded) const;
    // Writes page `index` (0 .. pageCount-1); `record` may be null. With
    // `encoded` (made by Encode from the same page), `pixels` are not read.
    void Write(int index, const _GFILE_INFO& info, const tagRGBQUAD* palette, const std::vector<uint8_t>& pixels,
               const Record* record, const GFILE_ENCODED_PAGE* encoded = nullptr);
    // Ends the file; fails when it was not made (`check` false: only closes).
    void Finish(bool check = true);
    // The paths written so far (sidecars included), for sizes and cleanup.
    std::vector<std::string> Files() const;
    // The files of Files() that did not exist before this sink wrote them.
    std::vector<std::string> CreatedFiles() const;
    // The first file written (the one to read back).
    std::string FirstFile() const;

private:
    NamePattern pattern_;
    std::string name_;
    int type_ = 0;
    int pageCount_ = 0;
    int written_ = 0;
    std::vector<int> numbers_;
    CBaseFile* handle_ = nullptr;
    mutable std::mutex filesLock_;  // the lists below, for writes from several threads
    std::vector<std::string> files_;
    std::vector<std::string> existed_;  // names that were there before
    int firstIndex_ = INT_MAX;          // the lowest page written
    std::string firstFile_;
    bool encodes_ = false;
    void Note(const std::string& path, int index);
    struct Prepared;
    void Prepare(int index, const _GFILE_INFO& info, const std::vector<uint8_t>* pixels, const Record* record,
                 Prepared* p) const;
};

// Refuses to write where an input lies (always), or over files that exist
// unless `force`. `targets` are the files a command will write.
void CheckTargets(const std::vector<std::string>& targets, const std::vector<std::string>& inputs, bool force);
// The files a recording is read from (the series' files, or the file and its sidecar).
std::vector<std::string> InputFiles(const Source& src);

// Same kind of image: size, depth, colour layout and mosaic flag.
bool SameKind(const _GFILE_INFO& a, const _GFILE_INFO& b);
std::string KindText(const _GFILE_INFO& info);
std::string ColorFormatName(unsigned colorFormat);

long long FileBytes(const std::string& path);
bool FileExists(const std::string& path);
// The part files of a recording split into parts (run.mpt: run.00.mpt, ...);
// empty when `path` is a file of its own or has no parts.
std::vector<std::string> PartsOf(const std::string& path);

// Seconds since an arbitrary start, monotonic.
double Now();

// One-channel pages shown as "grey" unless their palette has colours.
std::string ColourText(const _GFILE_INFO& info, const tagRGBQUAD* palette);
bool IsGreyRamp(const tagRGBQUAD* palette);
// The names of a format's tags, where it defines them ("" elsewhere).
std::string TagName(int type, int tag);

// --- recover.cpp ---
// A command stopped by SIGINT or SIGTERM: exit status 130. The text says
// what the output holds.
struct Interrupted {
    std::string message;
};
// While alive, SIGINT and SIGTERM ask the command to stop at the next page
// boundary instead of ending the process; a second signal ends it.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction savedInt_, savedTerm_;
};
bool StopRequested();
// Closes `sink` properly and says what it holds after a stop.
std::string StopCopy(Sink& sink, int pagesWritten, int pagesWanted);
// ": No space left on device" for an errno, "" for 0.
std::string SystemReason(int error);
// The system's reason after a write the library refused with -4; nothing for
// other results, whose errno is whatever an earlier call left.
std::string WriteFailureReason(int rc, int error);

// With --atomic the output is written under a temporary name beside it
// and renamed into place by Commit; without Commit everything written
// under that name is removed.
// Removes the temporaries of --atomic that a process which has ended left
// beside `output` (of its recording: the file, sidecar, parts, descriptor),
// saying so on standard error.
void RemoveDeadTemporaries(const std::string& output);

class AtomicOutput {
public:
    AtomicOutput(const std::string& path, bool enabled);
    ~AtomicOutput();
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;
    // The name to write to.
    const std::string& path() const { return enabled_ ? temporary_ : final_; }
    void Commit();

private:
    std::vector<std::string> Temporaries() const;
    std::string final_, temporary_, prefix_;
    bool enabled_;
    bool committed_ = false;
};

// "incomplete: the header counts 1 page, the file holds 60 whole pages", or
// "" when the recording's count agrees with its length (or it keeps none).
std::string IncompleteText(const std::string& path, int type);
int RepairCommand(const std::vector<std::string>& files, bool force);

// --- meta.cpp ---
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
// The element lines of one frame of the series XML (without "</Frame>").
std::string RecordXml(const Record& r);

// --- image.cpp ---
// A page made ready for display: 8-bit grey or BGR.
struct Picture {
    int width = 0, height = 0, channels = 1;
    std::vector<uint8_t> pixels;
};
// Deep samples come with their top 8 bits, colour-mosaic pages demosaicked
// (or, with `demosaic` false, as their raw samples in grey).
Picture ToPicture(const Source& src, const std::vector<uint8_t>& pixels, bool demosaic = true);
Picture ToPicture(const _GFILE_INFO& info, const Layout& layout, const tagRGBQUAD* palette,
                  const std::vector<uint8_t>& pixels, bool demosaic = true);
Picture ScaleDown(const Picture& in, int maxWidth);
Picture ContactSheet(const std::vector<Picture>& tiles, const std::vector<int>& labels, int columns);
// The squared differences of pages, summed over a recording, for its PSNR in
// dB over the stored samples (infinity when every sample is equal).
struct ErrorSum {
    double squares = 0, samples = 0, peak = 255;
    void Add(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const Layout& layout);
    double Psnr() const;
};
void WritePicture(const std::string& path, const Picture& pic);
// The bytes of a PNG file of one page exactly as `kadrix convert` writes it
// (the page's depth in sBIT with its samples scaled as PNG says, its palette,
// alpha plane and record): the viewer's "save this page as PNG" goes through
// here, so its file and the tool's are the same.
std::string PagePng(const _GFILE_INFO& info, const tagRGBQUAD* palette, const std::vector<uint8_t>& pixels,
                    const Record* record);

// A sample of 1 byte or a 16-bit host-order word.
inline unsigned SampleAt(const uint8_t* p, int sampleBytes) {
    if (sampleBytes == 1) return *p;
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// --- transform.cpp ---
// What the page options do to each page on its way out: crop, demosaic,
// depth reduction. Parsed in one place (ParsePageOptions in main.cpp).
struct PageOptions {
    bool crop = false;
    int cropX = 0, cropY = 0, cropW = 0, cropH = 0;
    bool debayer = false;
    int depth = 0;          // 8 to reduce deep samples, 0 to keep them
    bool window = false;    // --window LO:HI
    long long low = 0, high = 0;
    bool normalize = false; // --normalize: the window from percentiles of the pages
    float rate = 0;         // --rate R: the recorded frame rate of the output; 0 keeps the source's
};

class PageTransform {
public:
    // `pages`: the source pages that will pass (for --normalize).
    PageTransform(Source& src, const PageOptions& options, const std::vector<int>& pages);
    const _GFILE_INFO& info() const { return info_; }
    const Layout& layout() const { return layout_; }
    // The palette to write with (null when the pages use none).
    const tagRGBQUAD* palette() const { return palette_; }
    bool identity() const { return identity_; }
    void Apply(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) const;

private:
    const Source& src_;
    PageOptions options_;
    _GFILE_INFO info_{};
    Layout layout_, cropped_;
    unsigned croppedPhase_ = 0;
    tagRGBQUAD paletteStore_[256]{};
    const tagRGBQUAD* palette_ = nullptr;
    bool identity_ = true;
    long long low_ = 0, high_ = 0;
    int shift_ = 0;  // --depth 8 without a window: the top 8 bits
};

// --- json ---
std::string JsonString(const std::string& s);
std::string JsonNumber(double v);

// --- text ---
bool ParseInt(const std::string& text, long long* value);
// "A:B" (both included), "A:", ":B" or "A" into pages within [0, pages).
void ParseRange(const std::string& text, int pages, int* first, int* last, const std::string& command,
                const std::string& file);

}  // namespace cli


namespace cli {

// --- demo.cpp ---
// The two kinds of page the demo and the format probe write.
enum class Kind { Grey8, Rgb24 };
_GFILE_INFO DescriptorFor(Kind kind, unsigned width, unsigned height, float frameRate);
// Whether `type` can write a small page of `kind` and read it back as the
// same kind; `dir` is a scratch folder. `why` tells what went wrong.
bool CanWrite(int type, Kind kind, const std::string& dir, std::string* why);
std::string MakeTempDir();
void RemoveTree(const std::string& dir);
// `only`: the type codes to write; empty for every one.
int DemoCommand(const std::string& dir, int frames, const std::set<int>& only, bool json);

// Shows a progress bar on standard error while pages are processed; silent
// when stderr is no terminal, when quiet, or for work that ends quickly.
class Progress {
public:
    Progress(int total, bool quiet);
    ~Progress();
    void Step(int done);

private:
    int total_;
    bool enabled_;
    bool shown_ = false;
    double start_;
    double lastDraw_ = 0;
};

}  // namespace cli

#endif

// The kadrix command-line tool: shared pieces of the commands. Everything here
// goes through the public interface of libKadrix (Kadrix.h) only.
#ifndef KADRIX_TOOL_CLI_H
#define KADRIX_TOOL_CLI_H

#include <cstdint>
#include <memory>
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

// An open recording, read page by page.
class Source {
public:
    explicit Source(const std::string& path);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    const std::string& path() const { return path_; }
    int type() const { return type_; }
    const _GFILE_INFO& info() const { return info_; }
    const tagRGBQUAD* palette() const { return palette_; }
    int pages() const { return pages_; }
    const Layout& layout() const { return layout_; }

    // Reads `page` into `pixels` (resized to the frame) and its record into
    // `record` (all zero when the file holds none for this page).
    void Read(int page, std::vector<uint8_t>* pixels, Record* record);
    // Fails with "page N is beyond the last page (M)" unless 0 <= page < pages.
    void CheckPage(int page) const;
    // The handle of the file last read (page 0 after construction).
    CBaseFile* handle() { return handle_; }
    // The file that holds `page`: the path, or a file of a numbered series.
    std::string FileOf(int page) const;

private:
    void Open(const std::string& file);
    std::string path_;
    NamePattern series_;
    int firstNumber_ = 0;
    std::string openFile_;
    int type_ = 0;
    _GFILE_INFO info_{};
    tagRGBQUAD palette_[256]{};
    int pages_ = 0;
    Layout layout_;
    CBaseFile* handle_ = nullptr;
};

// Checks that a path exists and is a readable file; fails with the system's words.
void CheckReadable(const std::string& path);


// Writes pages to a file of the type its name gives (or to a numbered series
// of single-image files). Every page must have the same descriptor.
class Sink {
public:
    Sink(const std::string& name, int pageCount);
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    int type() const { return type_; }
    bool numbered() const { return pattern_.numbered; }
    // The file that page `index` goes to.
    std::string PathFor(int index) const { return pattern_.Name(index); }
    // Writes page `index` (0 .. pageCount-1); `record` may be null.
    void Write(int index, const _GFILE_INFO& info, const tagRGBQUAD* palette, const std::vector<uint8_t>& pixels,
               const Record* record);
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
    CBaseFile* handle_ = nullptr;
    std::vector<std::string> files_;
    std::vector<std::string> existed_;  // names that were there before
    void Note(const std::string& path);
};

// Same kind of image: size, depth, colour layout and mosaic flag.
bool SameKind(const _GFILE_INFO& a, const _GFILE_INFO& b);
std::string KindText(const _GFILE_INFO& info);
std::string ColorFormatName(unsigned colorFormat);

long long FileBytes(const std::string& path);
bool FileExists(const std::string& path);

// Seconds since an arbitrary start, monotonic.
double Now();

// --- meta.cpp ---
struct FieldValue {
    std::string name;
    std::string text;    // for people
    std::string json;    // a JSON value (number, string, bool, array)
};
std::vector<FieldValue> DecodeRecord(const Record& r);
// The element lines of one frame of the series XML (without "</Frame>").
std::string RecordXml(const Record& r);

// --- image.cpp ---
// A page made ready for display: 8-bit grey or BGR.
struct Picture {
    int width = 0, height = 0, channels = 1;
    std::vector<uint8_t> pixels;
};
Picture ToPicture(const Source& src, const std::vector<uint8_t>& pixels);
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
// The same for pages like `like` (its size aside).
bool CanHold(int type, const _GFILE_INFO& like, const std::string& dir, std::string* why);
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

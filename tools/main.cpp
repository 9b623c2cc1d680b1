// kadrix: the command-line tool of libKadrix.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "cli.h"
#include "help.h"
#include "overlay.h"
#include "pipeline.h"
#include "track.h"
#include "view.h"

namespace cli {

namespace {

// Parsed command line of one command: positional arguments and options.
struct Args {
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;  // options with a value
    std::set<std::string> flags;                // options without one

    bool Has(const std::string& f) const { return flags.count(f) != 0; }
    bool Value(const std::string& name, std::string* v) const {
        auto it = values.find(name);
        if (it == values.end()) return false;
        *v = it->second;
        return true;
    }
    long long Int(const std::string& name, long long fallback, long long min, long long max) const {
        std::string v;
        if (!Value(name, &v)) return fallback;
        long long n;
        if (!ParseInt(v, &n) || n < min || n > max)
            BadUsage(name + " " + v + ": expected a number from " + std::to_string(min) + " to " +
                         std::to_string(max),
                     command);
        return n;
    }
    double Number(const std::string& name, double fallback, double min, double max) const {
        std::string v;
        if (!Value(name, &v)) return fallback;
        char* end = nullptr;
        const double n = strtod(v.c_str(), &end);
        if (v.empty() || *end || !std::isfinite(n) || n < min || n > max)
            BadUsage(name + " " + v + ": expected a number from " + JsonNumber(min) + " to " + JsonNumber(max), command);
        return n;
    }
};

Args Parse(const std::string& command, int argc, char** argv, const std::set<std::string>& valued,
           const std::set<std::string>& flags) {
    Args a;
    a.command = command;
    bool options = true;
    for (int i = 0; i < argc; ++i) {
        std::string s = argv[i];
        if (options && s == "--") {
            options = false;
        } else if (options && s.size() > 1 && s[0] == '-' && !isdigit(static_cast<unsigned char>(s[1]))) {
            std::string name = s, value;
            size_t eq = s.find('=');
            bool inlineValue = s.compare(0, 2, "--") == 0 && eq != std::string::npos;
            if (inlineValue) {
                name = s.substr(0, eq);
                value = s.substr(eq + 1);
            } else if (s[1] != '-' && s.size() > 2 && valued.count(s.substr(0, 2))) {
                name = s.substr(0, 2);  // -j8
                value = s.substr(2);
                inlineValue = true;
            }
            if (valued.count(name)) {
                if (!inlineValue) {
                    if (i + 1 >= argc) BadUsage(name + " needs a value", command);
                    value = argv[++i];
                }
                a.values[name] = value;
            } else if (flags.count(name) && !inlineValue) {
                a.flags.insert(name);
            } else {
                BadUsage("unknown option " + s, command);
            }
        } else {
            a.positional.push_back(s);
        }
    }
    return a;
}

void Arity(const Args& a, size_t min, size_t max) {
    if (a.positional.size() < min) BadUsage("missing arguments", a.command);
    if (a.positional.size() > max) BadUsage("too many arguments: " + a.positional[max], a.command);
}

int PageArgument(const Args& a, const std::string& text) {
    long long n;
    if (!ParseInt(text, &n) || n < 0 || n > 0x7fffffff)
        BadUsage("page " + text + ": expected a page number from 0", a.command);
    return static_cast<int>(n);
}

// --- options that several commands share ---

bool Force(const Args& a) { return a.Has("--force") || a.Has("-y"); }

SeriesOptions ParseSeriesOptions(const Args& a) {
    SeriesOptions o;
    o.start = a.Int("--start", -1, 0, 0x7fffffff);
    o.allowGaps = a.Has("--allow-gaps");
    return o;
}

// "X,Y,W,H" or "LO:HI": numbers from 0 separated by `sep`.
std::vector<long long> Numbers(const Args& a, const std::string& option, const std::string& text, char sep, size_t count,
                               const std::string& form) {
    std::vector<long long> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = std::min(text.find(sep, pos), text.size());
        long long n;
        if (!ParseInt(text.substr(pos, end - pos), &n) || n < 0 || n > 0x7fffffff) break;
        out.push_back(n);
        pos = end + 1;
    }
    if (out.size() != count) BadUsage(option + " " + text + ": expected " + form, a.command);
    return out;
}

PageOptions ParsePageOptions(const Args& a) {
    PageOptions o;
    std::string v;
    if (a.Value("--crop", &v)) {
        std::vector<long long> n = Numbers(a, "--crop", v, ',', 4, "X,Y,W,H with a width and height from 1");
        if (n[2] == 0 || n[3] == 0) BadUsage("--crop " + v + ": the width and height must be at least 1", a.command);
        o.crop = true;
        o.cropX = static_cast<int>(n[0]);
        o.cropY = static_cast<int>(n[1]);
        o.cropW = static_cast<int>(n[2]);
        o.cropH = static_cast<int>(n[3]);
    }
    o.debayer = a.Has("--debayer");
    o.depth = static_cast<int>(a.Int("--depth", 0, 8, 8));
    if (a.Value("--window", &v)) {
        std::vector<long long> n = Numbers(a, "--window", v, ':', 2, "LO:HI, the sample values shown as 0 and 255");
        if (n[1] <= n[0]) BadUsage("--window " + v + ": HI must be above LO", a.command);
        o.window = true;
        o.low = n[0];
        o.high = n[1];
    }
    o.normalize = a.Has("--normalize");
    if (a.Value("--rate", &v)) {
        char* end = nullptr;
        const double rate = strtod(v.c_str(), &end);
        if (!end || *end || !(rate > 0) || rate > 1e7)
            BadUsage("--rate " + v + ": expected frames per second above 0 (like 1000 or 29.97)", a.command);
        o.rate = static_cast<float>(rate);
    }
    if (o.window && o.normalize) BadUsage("--window and --normalize exclude each other", a.command);
    if ((o.window || o.normalize) && o.depth != 8)
        BadUsage(std::string(o.window ? "--window" : "--normalize") + " goes with --depth 8", a.command);
    return o;
}

OverlayOptions ParseOverlay(const Args& a) {
    std::string items, at, scale;
    a.Value("--overlay", &items);
    a.Value("--overlay-at", &at);
    a.Value("--scale", &scale);
    return ParseOverlayOptions(items, at, scale, a.command);
}

// The source pages a command works on: --pages A:B (or `range`), every
// --step N-th.
std::vector<int> ParseSelection(const Args& a, const Source& src, const std::string& range = "") {
    int first = 0, last = src.pages() - 1;
    std::string text = range;
    if (!text.empty() || a.Value("--pages", &text)) ParseRange(text, src.pages(), &first, &last, a.command, src.path());
    const int step = static_cast<int>(a.Int("--step", 1, 1, 0x7fffffff));
    std::vector<int> pages;
    for (long long p = first; p <= last; p += step) pages.push_back(static_cast<int>(p));
    return pages;
}

// --- info ---

struct Metadata {
    bool present = false;
    std::vector<std::string> where;
    long long sidecarRecords = 0;
    std::string sidecar;
};

Metadata FindMetadata(Source& src) {
    Metadata m;
    std::vector<uint8_t> pixels;
    Record first;
    src.Read(0, &pixels, &first);
    const bool fromReader = !IsEmptyRecord(first);
    bool matched = false;
    Record buf(sizeof(BORDER_DATA), 0);

    std::string sidecar = (src.series() ? src.FileOf(0) : src.path()) + ".extra.bin";
    long long bytes = FileBytes(sidecar);
    if (bytes >= static_cast<long long>(sizeof(BORDER_DATA))) {
        m.where.push_back("sidecar");
        m.sidecar = sidecar;
        m.sidecarRecords = bytes / static_cast<long long>(sizeof(BORDER_DATA));
        matched = true;
    }
    if (src.handle()->ReadExtraDataSingle(buf.data(), static_cast<int>(buf.size())) == 0 &&
        (!fromReader || buf == first)) {
        m.where.push_back("appended");
        matched = true;
    }
    buf.assign(buf.size(), 0);
    if (src.handle()->ReadExtraDataXML(0, buf.data(), static_cast<int>(buf.size())) == 0) {
        m.where.push_back("xml");
        matched = true;
    }
    if (fromReader && !matched) m.where.push_back("in file");
    m.present = fromReader || matched;
    return m;
}

struct TagList {
    bool present = false;
    std::vector<std::pair<int, int>> nonZero;
    std::vector<int> all;
};

// The 64 tags as `read(tag, &value)` gives them.
template <class Read>
TagList ReadTags(Read read) {
    TagList t;
    int value = 0;
    if (read(0, &value) != 0) return t;
    t.present = true;
    for (int n = 0; n < 64; ++n) {
        value = 0;
        read(n, &value);
        t.all.push_back(value);
        if (value) t.nonZero.push_back({n, value});
    }
    return t;
}

// The convention the library reads and writes with: "standard" or "legacy".
std::string ConventionName() { return GetGFileConvention() == GFILE_CONVENTION_LEGACY ? "legacy" : "standard"; }

void PrintError(const Failure& f) { fprintf(stderr, "kadrix: %s\n", f.message.c_str()); }

// The duration and the first and last time stamps of a recording, from its
// rate and the records of its first and last page.
struct Timing {
    double duration = -1;  // seconds; -1 without a frame rate
    bool stamped = false;
    std::string firstTime, lastTime;
    double firstElapsed = 0, lastElapsed = 0;
};

Timing FindTiming(Source& src) {
    Timing t;
    if (src.frameRate() > 0) t.duration = src.pages() / static_cast<double>(src.frameRate());
    Record first, last;
    src.ReadRecord(0, &first);
    src.ReadRecord(src.pages() - 1, &last);
    if (IsEmptyRecord(first) || IsEmptyRecord(last)) return t;
    t.stamped = true;
    t.firstTime = TimeStampText(first);
    t.lastTime = TimeStampText(last);
    t.firstElapsed = ElapsedSeconds(first);
    t.lastElapsed = ElapsedSeconds(last);
    return t;
}

std::string Seconds(double s) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.6f s", s);
    return buf;
}

// Seconds as JSON, null when unknown.
std::string SecondsJson(double s) { return std::isfinite(s) ? JsonNumber(s) : std::string("null"); }

std::string TriggerJson(const TriggerTimes& t) {
    if (t.page < 0) return "null";
    return "{\"page\":" + std::to_string(t.page) + ",\"first\":" + SecondsJson(t.seconds.front()) +
           ",\"last\":" + SecondsJson(t.seconds.back()) + "}";
}

std::string TriggerLine(const TriggerTimes& t) {
    if (t.page < 0) return "  trigger      none\n";
    std::string line = "  trigger      page " + std::to_string(t.page);
    if (std::isfinite(t.seconds.front()))
        line += ", pages from " + TriggerText(t.seconds.front()) + " to " + TriggerText(t.seconds.back());
    return line + "\n";
}

// The part files of a split recording as a JSON array, null for one file.
std::string PartsJson(const std::vector<std::string>& parts) {
    if (parts.empty()) return "null";
    std::string out = "[";
    for (size_t k = 0; k < parts.size(); ++k) out += (k ? "," : "") + JsonString(parts[k]);
    return out + "]";
}

std::string InfoJson(const std::string& path, Source& src) {
    const _GFILE_INFO& i = src.storedInfo();
    Metadata m = FindMetadata(src);
    TagList tags = ReadTags([&](int n, int* value) { return src.ReadTag(0, n, value); });
    Timing t = FindTiming(src);
    std::string incomplete = IncompleteText(src.FileOf(0), src.type());
    if (incomplete.empty() && !src.partialFile().empty()) incomplete = PartialText(src.partialFile());
    std::string item =
        "{\"file\":" + JsonString(path) + ",\"format\":" + JsonString(FormatName(src.type())) +
        ",\"convention\":" + JsonString(ConventionName()) + ",\"type\":" + std::to_string(src.type()) + ",\"width\":" + std::to_string(i.width) +
        ",\"height\":" + std::to_string(i.height) + ",\"bitsPerPixel\":" + std::to_string(i.bitsPerPixel) +
        ",\"colorFormat\":" + JsonString(ColorFormatName(i.colorFormat)) +
        ",\"colorFormatCode\":" + std::to_string(i.colorFormat) +
        ",\"colour\":" + JsonString(ColourText(i, src.palette())) +
        ",\"compression\":" + std::to_string(i.compression) + ",\"mosaic\":" + (i.bayer ? "true" : "false") +
        ",\"mosaicPhase\":" + std::to_string(i.bayerPattern) + ",\"frameRate\":" + JsonNumber(src.frameRate()) +
        ",\"pages\":" + std::to_string(src.pages()) +
        ",\"duration\":" + (t.duration < 0 ? std::string("null") : JsonNumber(t.duration)) +
        ",\"firstTime\":" + (t.stamped ? JsonString(t.firstTime) : "null") +
        ",\"lastTime\":" + (t.stamped ? JsonString(t.lastTime) : "null") +
        ",\"firstElapsed\":" + (t.stamped ? JsonNumber(t.firstElapsed) : "null") +
        ",\"lastElapsed\":" + (t.stamped ? JsonNumber(t.lastElapsed) : "null") +
        ",\"trigger\":" + TriggerJson(FindTriggerTimes(src)) +
        ",\"frameBytes\":" + std::to_string(src.layout().frameBytes) +
        ",\"fileBytes\":" + std::to_string(FileBytes(src.FileOf(0))) +
        ",\"series\":" + (src.series() ? "true" : "false") + ",\"parts\":" + PartsJson(src.parts()) +
        ",\"incomplete\":" + (incomplete.empty() ? "null" : JsonString(incomplete)) + ",\"tags\":{\"present\":" +
        (tags.present ? "true" : "false") + ",\"values\":{";
    std::string names;
    for (size_t k = 0; k < tags.nonZero.size(); ++k) {
        const int n = tags.nonZero[k].first;
        item += (k ? ",\"" : "\"") + std::to_string(n) + "\":" + std::to_string(tags.nonZero[k].second);
        const std::string name = TagName(src.type(), n);
        if (!name.empty()) names += (names.empty() ? "\"" : ",\"") + std::to_string(n) + "\":" + JsonString(name);
    }
    item += "},\"names\":{" + names + "}},\"metadata\":{\"present\":" + std::string(m.present ? "true" : "false") +
            ",\"headerFlag\":" + (i.hasBorderData ? "true" : "false") + ",\"where\":[";
    for (size_t k = 0; k < m.where.size(); ++k) item += (k ? "," : "") + JsonString(m.where[k]);
    item += "],\"sidecarRecords\":" + std::to_string(m.sidecarRecords) +
            ",\"sidecar\":" + (m.sidecarRecords ? JsonString(m.sidecar) : "null") + "}}";
    return item;
}

std::string InfoText(const std::string& path, Source& src) {
    const _GFILE_INFO& i = src.storedInfo();
    Metadata m = FindMetadata(src);
    TagList tags = ReadTags([&](int n, int* value) { return src.ReadTag(0, n, value); });
    Timing t = FindTiming(src);
    char line[256];
    std::string item = path + "\n";
    snprintf(line, sizeof line, "  format       %s (type %d)\n", FormatName(src.type()).c_str(), src.type());
    item += line;
    item += "  convention   " + ConventionName() + "\n";
    snprintf(line, sizeof line, "  size         %u x %u\n", i.width, i.height);
    item += line;
    snprintf(line, sizeof line, "  bits/pixel   %u\n", i.bitsPerPixel);
    item += line;
    item += "  colour       " + ColourText(i, src.palette()) + (i.compression ? ", compressed" : "") + "\n";
    item += i.bayer ? "  mosaic       yes, phase " + std::to_string(i.bayerPattern) + "\n"
                    : std::string("  mosaic       no\n");
    snprintf(line, sizeof line, "  frame rate   %g fps\n", static_cast<double>(src.frameRate()));
    item += line;
    item += "  pages        " + std::to_string(src.pages()) +
            (src.series() ? ", one file each, from " + src.FileOf(0) + " to " + src.FileOf(src.pages() - 1) : "") +
            (src.parts().empty() ? ""
                                 : ", in " + std::to_string(src.parts().size()) + " part files, " + src.parts().front() +
                                       " to " + src.parts().back()) +
            "\n";
    const std::string incomplete = IncompleteText(src.FileOf(0), src.type());
    if (!incomplete.empty())
        item += "  " + incomplete +
                (FormatOf(src.type()).pageCount == GFILE_COUNT_DIRECTORIES ? " (a copy cut short?)\n"
                                                                           : " ('kadrix repair' mends the count)\n");
    if (!src.partialFile().empty()) item += "  " + PartialText(src.partialFile()) + "\n";
    if (t.duration >= 0) item += "  duration     " + Seconds(t.duration) + "\n";
    if (t.stamped) {
        item += "  first page   " + t.firstTime + ", elapsed " + Seconds(t.firstElapsed) + "\n";
        item += "  last page    " + t.lastTime + ", elapsed " + Seconds(t.lastElapsed) + "\n";
    }
    item += TriggerLine(FindTriggerTimes(src));
    item += "  tags         ";
    if (!tags.present)
        item += "none";
    else if (tags.nonZero.empty())
        item += "present, all 0";
    for (size_t k = 0; k < tags.nonZero.size(); ++k) {
        const std::string name = TagName(src.type(), tags.nonZero[k].first);
        item += (k ? "\n               " : "") + std::to_string(tags.nonZero[k].first) + " = " +
                std::to_string(tags.nonZero[k].second) + (name.empty() ? "" : " (" + name + ")");
    }
    item += "\n  metadata     ";
    if (!m.present) item += "none";
    for (size_t k = 0; k < m.where.size(); ++k) {
        item += (k ? ", " : "") + m.where[k];
        if (m.where[k] == "sidecar")
            item += " " + m.sidecar + " (" + std::to_string(m.sidecarRecords) +
                    " records; it must travel with the recording)";
    }
    return item + "\n";
}

int InfoCommand(const Args& a) {
    Arity(a, 1, 1000000);
    const bool json = a.Has("--json");
    const SeriesOptions series = ParseSeriesOptions(a);
    int status = 0;
    std::string out = json ? "[" : "";
    bool firstItem = true;
    for (const std::string& path : a.positional) {
        std::string item;
        try {
            Source src(path, series);
            item = json ? InfoJson(path, src) : InfoText(path, src);
        } catch (const Failure& f) {
            PrintError(f);
            status = 1;
            if (json) item = "{\"file\":" + JsonString(path) + ",\"error\":" + JsonString(f.message) + "}";
        }
        if (json && !item.empty()) {
            out += (firstItem ? "\n  " : ",\n  ") + item;
            firstItem = false;
        } else {
            out += item;
        }
    }
    if (json) out += "\n]\n";
    fputs(out.c_str(), stdout);
    return status;
}

// --- meta ---

// Writes `text` to the file of --output (refusing to overwrite it without
// --force) or to standard output.
void Emit(const Args& a, const Source& src, const std::string& text) {
    std::string out;
    if (!a.Value("--output", &out) && !a.Value("-o", &out)) {
        fputs(text.c_str(), stdout);
        return;
    }
    CheckTargets({out}, InputFiles(src), Force(a));
    FILE* f = fopen(out.c_str(), "wb");
    if (!f) Fail(out + ": cannot create: " + strerror(errno));
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    if (fclose(f) != 0 || !ok) {
        remove(out.c_str());
        Fail(out + ": cannot write: " + strerror(errno));
    }
}

std::string CsvField(const std::string& s) {
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

// One row per page: the page, its elapsed time in seconds and every field.
std::string MetaTable(const Args& a, Source& src, const std::vector<int>& pages, bool csv) {
    Record record;
    const TriggerTimes trigger = FindTriggerTimes(src);
    std::string out = csv ? "" : "[";
    for (size_t k = 0; k < pages.size(); ++k) {
        src.ReadRecord(pages[k], &record);
        if (IsEmptyRecord(record))
            Fail(src.path() + ": page " + std::to_string(pages[k]) + " has no per-frame metadata");
        std::vector<FieldValue> fields = DecodeRecord(record);
        char elapsed[32];
        snprintf(elapsed, sizeof elapsed, "%.6f", ElapsedSeconds(record));
        const double fromTrigger = trigger.seconds[static_cast<size_t>(pages[k])];
        char fromTriggerText[32] = "";
        if (std::isfinite(fromTrigger)) snprintf(fromTriggerText, sizeof fromTriggerText, "%.6f", fromTrigger);
        if (csv) {
            if (k == 0) {
                out += "page,elapsedSeconds,from_trigger_s";
                for (const FieldValue& f : fields) out += "," + f.name;
                out += "\n";
            }
            out += std::to_string(pages[k]) + "," + elapsed + "," + fromTriggerText;
            for (const FieldValue& f : fields) {
                // Numbers and texts as JSON gives them, without the quotes.
                std::string v = f.json;
                if (!v.empty() && (v[0] == '"' || v[0] == '[')) v = f.text;
                out += "," + CsvField(v);
            }
            out += "\n";
        } else {
            out += std::string(k ? ",\n  " : "\n  ") + "{\"page\":" + std::to_string(pages[k]) +
                   ",\"elapsedSeconds\":" + elapsed +
                   ",\"from_trigger_s\":" + (*fromTriggerText ? std::string(fromTriggerText) : "null");
            for (const FieldValue& f : fields) out += "," + JsonString(f.name) + ":" + f.json;
            out += "}";
        }
    }
    (void)a;
    if (!csv) out += "\n]\n";
    return out;
}

int MetaCommand(const Args& a) {
    Arity(a, 1, 1);
    const int formats = a.Has("--json") + a.Has("--xml") + a.Has("--csv");
    if (formats > 1) BadUsage("--json, --csv and --xml exclude each other", a.command);
    Source src(a.positional[0], ParseSeriesOptions(a));
    std::string pageText;
    const bool onePage = a.Value("--page", &pageText);
    const bool table = a.Has("--all") || a.values.count("--pages") || a.values.count("--step");
    if (onePage && table) BadUsage("--page shows one page; --all and --pages show many", a.command);
    if (a.Has("--csv") && !table) BadUsage("--csv gives one row per page: add --all or --pages A:B", a.command);
    int page = onePage ? PageArgument(a, pageText) : 0;
    src.CheckPage(page);
    Record record;
    if (a.Has("--xml")) {
        std::vector<int> pages = onePage ? std::vector<int>{page} : ParseSelection(a, src);
        std::string xml = "<BorderData>\n";
        for (int p : pages) {
            src.ReadRecord(p, &record);
            if (IsEmptyRecord(record))
                Fail(src.path() + ": page " + std::to_string(p) + " has no per-frame metadata");
            xml += "  <Frame>\n" + RecordXml(record) + "  </Frame>\n";
        }
        xml += "</BorderData>\n";
        Emit(a, src, xml);
        return 0;
    }
    if (table) {
        Emit(a, src, MetaTable(a, src, ParseSelection(a, src), a.Has("--csv")));
        return 0;
    }
    src.ReadRecord(page, &record);
    if (IsEmptyRecord(record)) Fail(src.path() + ": page " + std::to_string(page) + " has no per-frame metadata");
    std::vector<FieldValue> fields = DecodeRecord(record);
    std::string out;
    if (a.Has("--json")) {
        out = "{\"file\":" + JsonString(src.path()) + ",\"page\":" + std::to_string(page);
        for (const FieldValue& f : fields) out += ",\n  " + JsonString(f.name) + ":" + f.json;
        out += "\n}\n";
    } else {
        out = src.path() + ", page " + std::to_string(page) + "\n";
        for (const FieldValue& f : fields) {
            std::string name = f.name;
            out += "  " + name + std::string(name.size() < 21 ? 21 - name.size() : 1, ' ') + f.text + "\n";
        }
    }
    Emit(a, src, out);
    return 0;
}

// --- tag ---

// A file's header, page count and first record, to see whether a tag write
// left the file readable as it was.
// How a file reads: its descriptor, page count and first record.
struct Reading {
    bool readable = false;
    _GFILE_INFO info{};
    int pages = 0;
    Record record;
    bool operator==(const Reading& o) const {
        return readable == o.readable && memcmp(&info, &o.info, sizeof info) == 0 && pages == o.pages &&
               record == o.record;
    }
};

Reading ReadingOf(const std::string& path) {
    Reading r;
    try {
        Source src(path);
        std::vector<uint8_t> pixels;
        src.Read(0, &pixels, &r.record);
        r.info = src.info();
        r.pages = src.pages();
        r.readable = true;
    } catch (const Failure&) {
    }
    return r;
}

// What reads differently, for people: "frame rate 1000 fps is now 2000 fps".
std::string ChangeText(const Reading& a, const Reading& b) {
    std::vector<std::string> parts;
    char line[160];
    if (a.info.frameRate != b.info.frameRate) {
        snprintf(line, sizeof line, "frame rate %g fps is now %g fps", static_cast<double>(a.info.frameRate),
                 static_cast<double>(b.info.frameRate));
        parts.push_back(line);
    }
    if (a.info.bayer != b.info.bayer || a.info.bayerPattern != b.info.bayerPattern)
        parts.push_back("mosaic " + std::string(a.info.bayer ? "phase " + std::to_string(a.info.bayerPattern) : "none") +
                        " is now " + (b.info.bayer ? "phase " + std::to_string(b.info.bayerPattern) : "none"));
    if (a.info.hasBorderData != b.info.hasBorderData || a.record != b.record) parts.push_back("the records read differently");
    if (a.pages != b.pages)
        parts.push_back(std::to_string(a.pages) + " pages are now " + std::to_string(b.pages));
    if (KindText(a.info) != KindText(b.info)) parts.push_back(KindText(a.info) + " pages are now " + KindText(b.info));
    if (parts.empty()) parts.push_back("the descriptor reads differently");
    std::string text;
    for (size_t k = 0; k < parts.size(); ++k) text += (k ? ", " : "") + parts[k];
    return text;
}

int TagCommand(const Args& a) {
    Arity(a, 1, 3);
    const std::string& path = a.positional[0];
    const bool json = a.Has("--json");
    CheckReadable(path);
    int type = GetGFileType(path.c_str());
    if (type == 0) Fail(path + ": unknown file type (the name has no known extension)");
    int tag = -1;
    if (a.positional.size() >= 2) {
        long long n;
        if (!ParseInt(a.positional[1], &n) || n < 0 || n > 63)
            BadUsage("tag " + a.positional[1] + ": expected a tag number from 0 to 63", a.command);
        tag = static_cast<int>(n);
    }
    if (a.positional.size() == 3) {
        long long v;
        const std::string& text = a.positional[2];
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        bool parsed = false;
        if (hex) {
            // Tag values are bit fields as often as counts: 0x... is accepted here and nowhere else.
            errno = 0;
            char* end = nullptr;
            v = static_cast<long long>(strtoull(text.c_str() + 2, &end, 16));
            parsed = errno == 0 && end && *end == '\0' && isxdigit(static_cast<unsigned char>(text[2]));
        } else {
            parsed = ParseInt(text, &v);
        }
        if (!parsed || v < INT32_MIN || v > 0xffffffffLL)
            BadUsage("value " + a.positional[2] + ": expected a 32-bit number", a.command);
        int32_t value = static_cast<int32_t>(static_cast<uint32_t>(v));
        long long sizeBefore = FileBytes(path);
        const Reading before = ReadingOf(path);
        int old = 0;
        const bool hadTag = ReadGFileTag(path.c_str(), tag, &old) == 0;
        int rc = WriteGFileTag(path.c_str(), tag, value);
        if (rc != 0) Fail(path + ": cannot write tag " + std::to_string(tag) + ": " + ResultText(rc, type));
        // A failure leaves the file as it was: a trailer that went where the
        // format keeps data of its own comes off again, a header word that
        // left the file unreadable gets its old value back.
        auto undo = [&](const std::string& why) {
            const long long sizeAfter = FileBytes(path);
            bool restored = false;
            if (sizeAfter == sizeBefore + 264)
                restored = truncate(path.c_str(), sizeBefore) == 0;
            else if (sizeAfter == sizeBefore && hadTag)
                restored = WriteGFileTag(path.c_str(), tag, old) == 0;
            if (restored && ReadingOf(path) == before) Fail(path + ": " + why + "; the file is unchanged");
            Fail(path + ": " + why + ", and the file could not be restored");
        };
        const Reading after = ReadingOf(path);
        if (!(after == before)) {
            if (!after.readable || FileBytes(path) != sizeBefore)
                undo(after.readable ? FormatName(type) + " files cannot hold a tag trailer here"
                                    : "writing tag " + std::to_string(tag) + " would leave the file unreadable");
        }
        int check = 0;
        if (ReadGFileTag(path.c_str(), tag, &check) != 0 || check != value)
            undo("tag " + std::to_string(tag) + " did not keep its value");
        // A tag that is a field of the header (an MRF's frame rate) changes
        // how the file reads: that is the change asked for, said plainly.
        if (!(after == before))
            fprintf(stderr, "kadrix: %s: tag %d = %d: %s\n", path.c_str(), tag, value, ChangeText(before, after).c_str());
        if (json) printf("{\"file\":%s,\"tag\":%d,\"value\":%d}\n", JsonString(path).c_str(), tag, value);
        return 0;
    }
    if (tag >= 0) {
        int value = 0;
        int rc = ReadGFileTag(path.c_str(), tag, &value);
        if (rc == GFILE_ERR_FORMAT) Fail(path + ": the file holds no tags");
        if (rc != 0) Fail(path + ": cannot read tag " + std::to_string(tag) + ": " + ResultText(rc, type));
        if (json)
            printf("{\"file\":%s,\"tag\":%d,\"value\":%d}\n", JsonString(path).c_str(), tag, value);
        else
            printf("%d\n", value);
        return 0;
    }
    TagList tags = ReadTags([&](int n, int* value) { return ReadGFileTag(path.c_str(), n, value); });
    if (json) {
        std::string out = "{\"file\":" + JsonString(path) + ",\"present\":" + (tags.present ? "true" : "false") +
                          ",\"tags\":[";
        for (size_t k = 0; k < tags.all.size(); ++k) out += (k ? "," : "") + std::to_string(tags.all[k]);
        out += "]}\n";
        fputs(out.c_str(), stdout);
    } else if (!tags.present) {
        printf("%s: no tags\n", path.c_str());
    } else {
        for (const auto& t : tags.nonZero) printf("%d %d\n", t.first, t.second);
    }
    return 0;
}

// --- extract, convert, sheet: the options of the pages ---

// The JPEG quality is a process-wide codec setting, in hundredths of a percent.
void SetJpegQuality(int quality) {
    _CODEC_INFO codec;
    memset(&codec, 0, sizeof codec);
    codec.size = sizeof codec;
    GetGCompressionCodec(GFILE_TYPE_JPG, &codec);
    codec.quality = static_cast<uint32_t>(quality) * 100u;
    if (SetGCompressionCodec(GFILE_TYPE_JPG, &codec) != 0) Fail("cannot set the JPEG quality");
}

// The descriptor to write the pages with: the transformed one, or, when the
// output format cannot hold colour-mosaic samples, the same samples as grey.
// Pages the format cannot hold are refused before anything is written, with
// the option that converts them.
// How the pages change on their way into a format that keeps less.
struct OutputChange {
    bool dropAlpha = false;     // the first plane only
    int paletteTo = 0;          // a palette the format does not store: 8 (grey values) or 24 (colours)
};

_GFILE_INFO OutputDescriptor(const PageTransform& t, const Sink& sink, OutputChange* change) {
    _GFILE_INFO info = t.info();
    const Layout& l = t.layout();
    const GFILE_FORMAT& format = FormatOf(sink.type());
    *change = OutputChange();
    const tagRGBQUAD* pal = t.palette();
    if (l.palette && pal && !IsGreyRamp(pal) && format.writes != 0 && !format.paletteColours) {
        // Indices without their colours would be other pictures: the colours
        // themselves, as grey values when every entry is grey.
        bool grey = true;
        for (int i = 0; i < 256; ++i)
            grey = grey && pal[i].rgbRed == pal[i].rgbGreen && pal[i].rgbGreen == pal[i].rgbBlue;
        _GFILE_INFO resolved = info;
        resolved.colorFormat = grey ? 0 : 2;
        resolved.bitsPerPixel = grey ? 8 : 24;
        const std::string fmt = FormatName(sink.type());
        if (!FormatKeeps(format, resolved))
            Fail(sink.FirstFile() + ": " + fmt + " keeps no palette, nor " + (grey ? "8-bit grey" : "24-bit colour") +
                 " pages that would show the same colours");
        fprintf(stderr, "kadrix: note: %s keeps no palette: the pages are stored as %s\n", fmt.c_str(),
                grey ? "the 8-bit grey values of their palette" : "24-bit colour");
        change->paletteTo = grey ? 8 : 24;
        return resolved;
    }
    if (l.alpha && format.writes != 0 && !FormatKeeps(format, info)) {
        // The colour (or grey) plane alone, where the format keeps that.
        _GFILE_INFO base = info;
        base.colorFormat = l.channels == 3 ? 2 : l.depth > 8 ? 0 : 1;
        base.bitsPerPixel = static_cast<uint32_t>(l.channels * l.depth);
        if (FormatKeeps(format, base)) {
            fprintf(stderr, "kadrix: note: %s keeps no alpha: the pages are stored without their alpha plane\n",
                    FormatName(sink.type()).c_str());
            change->dropAlpha = true;
            return base;
        }
    }
    if (!info.bayer && l.sampleBytes == 1 && !l.alpha) return info;
    // A format that writes nothing says so itself when the first page goes to it.
    if (format.writes == 0 || FormatKeeps(format, info)) return info;
    _GFILE_INFO grey = info;
    grey.bayer = 0;
    grey.bayerPattern = 0;
    grey.colorFormat = 0;
    grey.bitsPerPixel = static_cast<uint32_t>(l.depth);
    const std::string fmt = FormatName(sink.type());
    if (info.bayer && FormatKeeps(format, grey)) {
        fprintf(stderr,
                "kadrix: note: %s does not hold colour-mosaic data; writing the raw samples as %u-bit grey "
                "(--debayer writes colour)\n",
                fmt.c_str(), grey.bitsPerPixel);
        return grey;
    }
    std::string how = l.sampleBytes == 2 ? "--depth 8 with --window LO:HI or --normalize converts them" : "";
    if (info.bayer) how += std::string(how.empty() ? "" : "; ") + "--debayer makes colour of them";
    Fail(sink.FirstFile() + ": " + fmt + " does not hold " + KindText(info) + " pages" +
         (how.empty() ? "" : "; " + how));
}

// The outputs whose writers take the video settings, theirs by nature.
bool H264Output(int type) { return type == GFILE_TYPE_MP4 || type == GFILE_TYPE_MOV || type == GFILE_TYPE_M4V; }
bool VideoOutput(int type) { return H264Output(type) || type == GFILE_TYPE_MKV || type == GFILE_TYPE_AVI; }

// H.264 in 4:2:0 codes even sizes only: the writer repeats the last column
// and row, and the user hears of it.
void NotePadding(const _GFILE_INFO& info, const Sink& sink) {
    if (!H264Output(sink.type())) return;
    GFILE_VIDEO_SETTINGS v{};
    v.size = sizeof v;
    GetGVideoSettings(&v);
    if (v.chroma != 420 || (info.width % 2 == 0 && info.height % 2 == 0)) return;
    fprintf(stderr,
            "kadrix: note: %s: H.264 4:2:0 codes even sizes only: %u x %u padded to %u x %u (the last column or row "
            "repeated, as players show it; kadrix reads the pages back at their size; --chroma 444 keeps it)\n",
            sink.FirstFile().c_str(), info.width, info.height, info.width + info.width % 2, info.height + info.height % 2);
}

// The overlay's time from the trigger of a page, "" where it is not known.
std::string FromTrigger(const TriggerTimes& t, int page) {
    const size_t p = static_cast<size_t>(page);
    return page >= 0 && p < t.seconds.size() && std::isfinite(t.seconds[p]) ? TriggerText(t.seconds[p]) : "";
}

// A record for a page that comes without one: its size, rate, number and
// elapsed time, nothing invented.
Record FrameRecord(const _GFILE_INFO& info, int type, int page) {
    BORDER_DATA bd;
    SetPageBorder(&bd, &info, type, page, nullptr);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&bd);
    return Record(raw, raw + sizeof bd);
}

// The frame rate of `info` (--rate) in a record that came with the page.
void SetRecordRate(const _GFILE_INFO& info, int type, Record* record) {
    BORDER_DATA made, bd;
    SetFrameBorder(&made, &info, type);
    memcpy(&bd, record->data(), sizeof bd);
    bd.frameRate = made.frameRate;
    bd.frameRateIndex = made.frameRateIndex;
    memcpy(record->data(), &bd, sizeof bd);
}

// Whether pages without records need one made so that the frame rate is
// kept: the output's header would lose it otherwise.
bool RecordsForRate(Source& src, const Sink& sink, float rate) {
    if (rate <= 0.0f) return false;
    Record first;
    src.ReadRecord(0, &first);
    if (!IsEmptyRecord(first)) return false;
    return !FormatOf(sink.type()).headerKeepsRate;
}

// The numbers of a numbered output's files: the source pages, or from 0
// with --from-zero.
std::vector<int> FileNumbers(const std::vector<int>& pages, bool fromZero) {
    if (!fromZero) return pages;
    std::vector<int> v(pages.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int>(i);
    return v;
}

// The page options of convert and extract as the steps of a job: files
// numbered by the source page (from 0 with --from-zero), never over an input
// and over existing files only with --force; pages cropped, made 8-bit or
// demosaiced; records made where the frame rate would be lost otherwise.
class PageSteps : public JobSteps {
public:
    PageSteps(const PageOptions& options, const OverlayOptions& overlay, const std::vector<int>& pages, bool fromZero,
              bool force, const std::string& name)
        : options_(options), overlay_(overlay), pages_(pages), numbers_(FileNumbers(pages, fromZero)),
          force_(force), name_(name) {}

    void Prepare(Source& src, Sink& sink, _GFILE_INFO* info, const tagRGBQUAD** palette) override {
        sink.NumberBy(numbers_);
        // The names the user will find (a temporary of --atomic is new).
        Sink named(name_, static_cast<int>(pages_.size()));
        named.NumberBy(numbers_);
        CheckTargets(named.Targets(), InputFiles(src), force_);
        transform_.reset(new PageTransform(src, options_, pages_));
        info_ = OutputDescriptor(*transform_, sink, &change_);
        if (change_.dropAlpha) {
            const Layout& l = transform_->layout();
            firstPlane_ = static_cast<size_t>(l.rowBytes / (l.channels + 1) * l.channels) * static_cast<size_t>(l.rows);
        }
        if (change_.paletteTo) memcpy(palette_, transform_->palette(), sizeof palette_);
        info_.frameRate = options_.rate > 0 ? options_.rate : src.frameRate();
        NotePadding(info_, sink);
        makeRecords_ = RecordsForRate(src, sink, info_.frameRate);
        type_ = sink.type();
        frameRate_ = info_.frameRate;
        if (overlay_.trigger) trigger_ = FindTriggerTimes(src);
        *info = info_;
        *palette = change_.paletteTo ? nullptr : transform_->palette();
    }

    const std::vector<uint8_t>& Apply(int, int page, const std::vector<uint8_t>& pixels, Record* record,
                                      std::vector<uint8_t>* scratch) const override {
        if (!overlay_.any()) {
            CompleteRecord(page, record);
            if (transform_->identity() && !change_.dropAlpha && !change_.paletteTo) return pixels;
            transform_->Apply(pixels, scratch);
            Change(scratch);
            return *scratch;
        }
        if (transform_->identity())
            *scratch = pixels;
        else
            transform_->Apply(pixels, scratch);
        OverlayPage shown;
        shown.page = page;
        shown.record = record;
        shown.frameRate = frameRate_;
        shown.fromTrigger = FromTrigger(trigger_, page);
        Change(scratch);
        DrawOverlay(PageCanvas(info_, transform_->layout(), transform_->palette(), scratch->data()), overlay_,
                    OverlayLines(overlay_, shown));
        CompleteRecord(page, record);
        return *scratch;
    }

private:
    // The page as the format keeps it: without its alpha plane, or its
    // palette indices as the grey values or colours they stand for.
    void Change(std::vector<uint8_t>* page) const {
        if (change_.dropAlpha) page->resize(firstPlane_);
        if (change_.paletteTo == 8) {
            for (uint8_t& v : *page) v = palette_[v].rgbGreen;
        } else if (change_.paletteTo == 24) {
            std::vector<uint8_t> colour(page->size() * 3);
            for (size_t i = 0; i < page->size(); ++i) {
                const tagRGBQUAD& c = palette_[(*page)[i]];
                colour[3 * i] = c.rgbBlue;
                colour[3 * i + 1] = c.rgbGreen;
                colour[3 * i + 2] = c.rgbRed;
            }
            page->swap(colour);
        }
    }

    // A record made where the rate would be lost otherwise; --rate in one
    // that came with the page.
    void CompleteRecord(int page, Record* record) const {
        if (makeRecords_ && IsEmptyRecord(*record))
            *record = FrameRecord(info_, type_, page);
        else if (options_.rate > 0 && !IsEmptyRecord(*record))
            SetRecordRate(info_, type_, record);
    }

    PageOptions options_;
    OverlayOptions overlay_;
    std::vector<int> pages_, numbers_;
    bool force_;
    std::string name_;
    std::unique_ptr<PageTransform> transform_;
    _GFILE_INFO info_{};
    bool makeRecords_ = false;
    OutputChange change_;
    size_t firstPlane_ = 0;
    tagRGBQUAD palette_[256]{};
    int type_ = 0;
    double frameRate_ = 0;
    TriggerTimes trigger_;
};

// Changes one of the library's video settings; `what` names a refused value.
template <class Change>
void SetVideoOption(const Args& a, const std::string& what, Change change) {
    GFILE_VIDEO_SETTINGS v{};
    v.size = sizeof v;
    GetGVideoSettings(&v);
    change(&v);
    if (SetGVideoSettings(&v) != 0) BadUsage(what, a.command);
}

// The settings of the output format that hold for the whole call (the
// library keeps them for the process): JPEG quality, TIFF compression, MPG
// playback rate. `out` is a name of the output type.
void SetOutputOptions(const Args& a, const std::string& out) {
    const int type = GetGFileType(out.c_str());
    if (a.values.count("--quality")) {
        int quality = static_cast<int>(a.Int("--quality", 100, 1, 100));
        if (type != GFILE_TYPE_JPG) BadUsage("--quality applies to JPEG output only", a.command);
        SetJpegQuality(quality);
    }
    std::string compress;
    if (a.Value("--compress", &compress)) {
        if (type != GFILE_TYPE_TIF && type != GFILE_TYPE_MPT)
            BadUsage("--compress applies to TIFF and MPT output only", a.command);
        int method = compress == "lzw" ? GFILE_TIFF_COMPRESSION_LZW
                     : compress == "deflate" ? GFILE_TIFF_COMPRESSION_DEFLATE
                     : compress == "none" ? GFILE_TIFF_COMPRESSION_NONE : -1;
        if (method < 0) BadUsage("--compress takes lzw, deflate or none, not '" + compress + "'", a.command);
        if (GetGFileConvention() != GFILE_CONVENTION_STANDARD)
            BadUsage("--compress needs the standard convention (without --legacy)", a.command);
        SetGFileTiffCompression(method);
    }
    if (a.values.count("--png-level")) {
        int level = static_cast<int>(a.Int("--png-level", 6, 0, 9));
        if (type != GFILE_TYPE_PNG) BadUsage("--png-level applies to PNG output only", a.command);
        SetGFilePngCompression(level);
    }
    const bool video = VideoOutput(type);
    std::string fps;
    if (a.Value("--fps", &fps)) {
        if (type != GFILE_TYPE_MPG && !video) BadUsage("--fps sets the playback rate of MPG and video output only", a.command);
        char* end = nullptr;
        double rate = strtod(fps.c_str(), &end);
        if (video) {
            if (!end || *end || !(rate > 0 && rate <= 1000))
                BadUsage("--fps " + fps + ": expected a playback rate above 0 and up to 1000 frames per second", a.command);
        } else if (!end || *end || SetGMpegPlaybackRate(static_cast<float>(rate)) != 0) {
            BadUsage("--fps " + fps + ": MPEG-1 plays at 23.976, 24, 25, 29.97, 30, 50, 59.94 or 60 frames per second",
                     a.command);
        }
        if (video) SetVideoOption(a, "--fps", [&](GFILE_VIDEO_SETTINGS* v) { v->playbackRate = static_cast<float>(rate); });
    }
    const bool h264 = H264Output(type);
    for (const char* option : {"--crf", "--preset", "--chroma", "--bits"})
        if (a.values.count(option) && !h264) BadUsage(std::string(option) + " applies to H.264 output (mp4, mov, m4v)", a.command);
    if (a.values.count("--crf")) {
        const int crf = static_cast<int>(a.Int("--crf", 18, 0, 51));
        SetVideoOption(a, "--crf", [&](GFILE_VIDEO_SETTINGS* v) { v->crf = crf; });
    }
    std::string text;
    if (a.Value("--preset", &text))
        SetVideoOption(a, "--preset " + text + ": expected ultrafast, superfast, veryfast, faster, fast, medium, slow, "
                       "slower or veryslow", [&](GFILE_VIDEO_SETTINGS* v) {
            snprintf(v->preset, sizeof v->preset, "%s", text.c_str());
        });
    if (a.Value("--chroma", &text)) {
        if (text != "420" && text != "444") BadUsage("--chroma " + text + ": expected 420 or 444", a.command);
        SetVideoOption(a, "--chroma", [&](GFILE_VIDEO_SETTINGS* v) { v->chroma = atoi(text.c_str()); });
    }
    if (a.Value("--bits", &text)) {
        if (text != "8" && text != "10") BadUsage("--bits " + text + ": expected 8 or 10", a.command);
        SetVideoOption(a, "--bits", [&](GFILE_VIDEO_SETTINGS* v) { v->bitDepth = atoi(text.c_str()); });
    }
    if (a.Value("--codec", &text)) {
        if (type != GFILE_TYPE_AVI) BadUsage("--codec chooses the codec of AVI output only", a.command);  // its own
        if (text != "mjpeg" && text != "ffv1") BadUsage("--codec " + text + ": expected mjpeg or ffv1", a.command);
        SetVideoOption(a, "--codec", [&](GFILE_VIDEO_SETTINGS* v) {
            v->aviCodec = text == "ffv1" ? GFILE_VIDEO_CODEC_FFV1 : GFILE_VIDEO_CODEC_MJPEG;
        });
    }
    if (a.values.count("--sync")) SetGFileSyncInterval(static_cast<int>(a.Int("--sync", 0, 0, 1 << 30)));
}

// The output of `input` for --to EXT: beside the input, named after it (a
// series after the part of its name before the number or the wildcard),
// numbered when a single-image format takes more than one page.
std::string OutputNameFor(const std::string& input, const std::string& ext, int pages) {
    std::string stem = input;
    const size_t slash = input.rfind('/');
    const size_t wild = input.find_first_of("%*?[", slash == std::string::npos ? 0 : slash + 1);
    if (wild != std::string::npos) {
        stem = input.substr(0, wild);
        while (!stem.empty() && (stem.back() == '_' || stem.back() == '-' || stem.back() == '.')) stem.pop_back();
    } else {
        const size_t dot = stem.rfind('.');
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) stem.erase(dot);
    }
    std::string escaped;
    for (char c : stem) escaped += c == '%' ? std::string("%%") : std::string(1, c);
    int type = GetGFileType(("x." + ext).c_str());
    if (IsSingleImageType(type) && pages > 1) return escaped + "_%06d." + ext;
    return escaped + "." + ext;
}

// After a numbered series is written, what an earlier series under its
// name left would read back as part of it: with --force, which replaced
// that series, those files go too; without, they were not in the way of
// any page (a series written in parts), and the note says they are read
// with it.
// Returns what could not be removed, or "".
std::string DropLeftovers(const std::vector<std::string>& files, const std::string& pattern, bool force) {
    if (files.empty()) return "";
    fflush(stdout);
    if (!force) {
        fprintf(stderr, "kadrix: note: %s, there before, continue%s the numbers of %s and read back as part of it\n",
                FileRange(files).c_str(), files.size() == 1 ? "s" : "", pattern.c_str());
        return "";
    }
    std::vector<std::string> removed;
    for (const std::string& f : files) {
        std::vector<std::string> names;
        char companion[4096];
        for (int i = 0; GetGFileCompanion(f.c_str(), i, companion, sizeof companion) == 0; ++i) names.push_back(companion);
        names.push_back(f);  // the file last, once nothing of it is left beside it
        for (const std::string& name : names)
            if (unlink(name.c_str()) != 0 && errno != ENOENT)
                return name + ": cannot remove what an earlier series under " + pattern + " left" + SystemReason(errno);
        removed.push_back(f);
    }
    fprintf(stderr, "kadrix: removed %s, left by an earlier series under %s (--force replaces it)\n",
            FileRange(removed).c_str(), pattern.c_str());
    return "";
}

// Runs the jobs of convert or extract on the workers of -j and reports
// them: with --to one line per input, otherwise the one job's failure as
// the command's; with --atomic each output goes under a temporary name of
// its own and is put in place once complete. A stop (SIGINT, SIGTERM) ends
// the call with status 130 and says what the output holds.
int RunJobs(const Args& a, std::vector<ConvertJob> jobs, bool perInput, bool quiet) {
    PipelineOptions options;
    options.workers = static_cast<int>(a.Int("-j", DefaultWorkers(), 1, 1024));
    options.quiet = quiet;
    const bool atomic = a.Has("--atomic");
    std::vector<ConvertJob> run;  // the jobs with pages
    std::vector<std::unique_ptr<AtomicOutput>> temporaries;
    std::vector<std::vector<std::string>> leftovers;  // of an earlier series under each output's name
    for (const ConvertJob& job : jobs) {
        if (job.output.empty()) continue;
        RemoveDeadTemporaries(job.output);
        leftovers.push_back(SeriesLeftovers(ParsePattern(job.output), FileNumbers(job.pages, a.Has("--from-zero"))));
        temporaries.emplace_back(new AtomicOutput(job.output, atomic));
        run.push_back(job);
        run.back().output = temporaries.back()->path();
    }
    {
        StopSignals stopAtPageBoundary;
        options.stopRequested = StopRequested;
        RunConversions(&run, options);
    }
    for (size_t k = 0, r = 0; k < jobs.size(); ++k) {
        if (jobs[k].output.empty()) continue;
        const std::string name = jobs[k].output;
        if (run[r].ok) {
            temporaries[r]->Commit();
            const std::string left = DropLeftovers(leftovers[r], name, Force(a));
            if (!left.empty()) {
                run[r].ok = false;
                run[r].message = left;
            }
        }
        jobs[k] = run[r++];
        jobs[k].output = name;
    }
    int status = 0;
    std::string lines, stopped;
    for (const ConvertJob& job : jobs) {
        if (job.stopped) {
            if (stopped.empty())
                stopped = atomic ? "interrupted: " + job.output + " is left as it was (--atomic)" : job.message;
        } else if (job.ok) {
            lines += job.input + " -> " + job.output + ": " + std::to_string(job.written) + " pages\n";
            if (job.cutShort) {
                // The whole pages are converted; the status says the input was not whole.
                fflush(stdout);
                fprintf(stderr, "kadrix: %s\n", job.message.c_str());
                if (!a.Has("--allow-short")) status = 1;
            }
        } else if (!perInput) {
            Fail(job.message);
        } else {
            fflush(stdout);
            fprintf(stderr, "kadrix: %s\n", job.message.c_str());
            status = 1;
        }
    }
    if (perInput) fputs(lines.c_str(), stdout);
    if (!stopped.empty()) {
        fflush(stdout);
        throw Interrupted{stopped};
    }
    return status;
}

// The job that takes `pages` of `input` to `output` with the page options of `a`.
ConvertJob MakeJob(const Args& a, const std::string& input, const std::vector<int>& pages, const std::string& output) {
    ConvertJob job;
    job.input = input;
    job.output = output;
    job.pages = pages;
    job.series = ParseSeriesOptions(a);
    job.steps = std::make_shared<PageSteps>(ParsePageOptions(a), ParseOverlay(a), pages, a.Has("--from-zero"),
                                            Force(a), output);
    return job;
}

int ExtractCommand(const Args& a) {
    Arity(a, 3, 3);
    Source src(a.positional[0], ParseSeriesOptions(a));
    std::vector<int> pages;
    if (a.positional[1].find(':') != std::string::npos) {
        pages = ParseSelection(a, src, a.positional[1]);
    } else {
        int page = PageArgument(a, a.positional[1]);
        src.CheckPage(page);
        pages = {page};
    }
    const std::string& out = a.positional[2];
    SetOutputOptions(a, ParsePattern(out).Name(0));
    return RunJobs(a, {MakeJob(a, a.positional[0], pages, out)}, false, true);
}

int ConvertCommand(const Args& a) {
    std::string toExt;
    const bool to = a.Value("--to", &toExt);
    if (to) {
        Arity(a, 1, 1000000);
        while (!toExt.empty() && toExt[0] == '.') toExt.erase(0, 1);
        int type = GetGFileType(("x." + toExt).c_str());
        if (type == 0 || FormatName(type).size() != toExt.size())
            BadUsage("--to " + toExt + ": not a known extension (like tif or mrf)", a.command);
    } else {
        Arity(a, 2, 2);
    }
    SetOutputOptions(a, to ? "x." + toExt : ParsePattern(a.positional[1]).Name(0));
    std::vector<std::string> inputs(a.positional.begin(), a.positional.end() - (to ? 0 : 1));
    std::vector<ConvertJob> jobs;
    std::set<std::string> outputs;
    for (const std::string& input : inputs) {
        try {
            Source src(input, ParseSeriesOptions(a));
            const std::vector<int> pages = ParseSelection(a, src);
            std::string output = to ? OutputNameFor(input, toExt, static_cast<int>(pages.size())) : a.positional.back();
            if (!outputs.insert(output).second)
                BadUsage(input + ": another input is also written to " + output, a.command);
            jobs.push_back(MakeJob(a, input, pages, output));
        } catch (const Failure& f) {
            if (!to) throw;
            ConvertJob failed;
            failed.input = input;
            failed.message = f.message;
            jobs.push_back(failed);  // no pages: reported as it is
        }
    }
    return RunJobs(a, jobs, to, a.Has("--quiet"));
}

// --- sheet ---

int SheetCommand(const Args& a) {
    Arity(a, 2, 2);
    int columns = static_cast<int>(a.Int("--cols", 4, 1, 64));
    int count = static_cast<int>(a.Int("--count", 16, 1, 1024));
    int width = static_cast<int>(a.Int("--width", 160, 8, 4096));
    Source src(a.positional[0], ParseSeriesOptions(a));
    std::vector<int> selection = ParseSelection(a, src);
    CheckTargets({a.positional[1]}, InputFiles(src), Force(a));
    std::vector<int> shown;
    const int span = static_cast<int>(selection.size());
    if (a.values.count("--step")) {
        // Every N-th page, as many as --count allows.
        for (int i = 0; i < span && i < count; ++i) shown.push_back(selection[static_cast<size_t>(i)]);
    } else {
        count = std::min(count, span);
        for (int i = 0; i < count; ++i)
            shown.push_back(selection[count == 1 ? 0 : static_cast<size_t>(static_cast<long long>(i) * (span - 1) / (count - 1))]);
    }
    PageTransform transform(src, ParsePageOptions(a), shown);
    const OverlayOptions overlay = ParseOverlay(a);
    const TriggerTimes trigger = overlay.trigger ? FindTriggerTimes(src) : TriggerTimes();
    std::vector<Picture> tiles;
    std::vector<uint8_t> pixels, changed;
    Record record;
    for (int page : shown) {
        src.Read(page, &pixels, &record);
        if (!transform.identity()) transform.Apply(pixels, &changed);
        tiles.push_back(ScaleDown(ToPicture(transform.info(), transform.layout(), transform.palette(),
                                            transform.identity() ? pixels : changed),
                                  width));
        if (overlay.any()) {
            OverlayPage tile;
            tile.page = page;
            tile.record = &record;
            tile.frameRate = src.frameRate();
            tile.fromTrigger = FromTrigger(trigger, page);
            DrawOverlay(PictureCanvas(&tiles.back()), overlay, OverlayLines(overlay, tile));
        }
    }
    WritePicture(a.positional[1], ContactSheet(tiles, shown, columns));
    printf("%s\n", a.positional[1].c_str());
    return 0;
}

// --- formats ---

int FormatsCommand(const Args& a) {
    Arity(a, 0, 0);
    std::string out = a.Has("--json") ? "[" : "format  type  read  write\n";
    bool first = true;
    static const struct {
        unsigned bit;
        const char* name;
    } kWriteKinds[] = {{GFILE_WRITES_GREY8, "grey8"},
                       {GFILE_WRITES_RGB24, "rgb24"},
                       {GFILE_WRITES_GREY16, "grey16"},
                       {GFILE_WRITES_RGB48, "rgb48"}};
    for (const GFILE_FORMAT& f : Formats()) {
        std::string name = FormatName(f.type);
        const bool readable = f.hasClass != 0;
        std::vector<std::string> kinds;
        for (const auto& k : kWriteKinds)
            if (f.writes & k.bit) kinds.push_back(k.name);
        if (a.Has("--json")) {
            out += std::string(first ? "\n  " : ",\n  ") + "{\"format\":" + JsonString(name) +
                   ",\"type\":" + std::to_string(f.type) + ",\"read\":" + (readable ? "true" : "false") +
                   ",\"pages\":" + JsonString(f.multiPage ? "many" : "one") + ",\"write\":[";
            for (size_t k = 0; k < kinds.size(); ++k) out += (k ? "," : "") + JsonString(kinds[k]);
            out += "]}";
        } else {
            char line[160];
            std::string w;
            for (size_t k = 0; k < kinds.size(); ++k) w += (k ? ", " : "") + kinds[k];
            snprintf(line, sizeof line, "%-7s %4d  %-4s  %s\n", name.c_str(), f.type, readable ? "yes" : "no",
                     w.empty() ? "no" : w.c_str());
            out += line;
        }
        first = false;
    }
    if (a.Has("--json")) out += "\n]\n";
    fputs(out.c_str(), stdout);
    return 0;
}

// --- dispatch ---

// A command and its function; its options are those its help lists
// (help.cpp), so the parser accepts exactly what the help documents.
struct CommandEntry {
    const char* name;
    int (*run)(const Args&);
};

int DemoEntry(const Args& a) {
    Arity(a, 0, 1);
    int frames = static_cast<int>(a.Int("--frames", 24, 1, 10000));
    std::string list;
    std::set<int> only;
    if (a.Value("--formats", &list)) {
        size_t pos = 0;
        while (pos <= list.size()) {
            size_t end = std::min(list.find(',', pos), list.size());
            std::string ext = list.substr(pos, end - pos);
            int type = GetGFileType(("x." + ext).c_str());
            if (type == 0 || FormatName(type).size() != ext.size())
                BadUsage("--formats: '" + ext + "' is not a known extension", a.command);
            only.insert(type);
            pos = end + 1;
        }
    }
    return DemoCommand(a.positional.empty() ? "" : a.positional[0], frames, only, a.Has("--json"));
}

int RepairEntry(const Args& a) {
    Arity(a, 1, 1000000);
    return RepairCommand(a.positional, Force(a));
}

int ViewEntry(const Args& a) {
    Arity(a, 1, 16);
    ViewOptions options;
    options.recordings = a.positional;
    options.port = static_cast<int>(a.Int("--port", 0, 0, 65535));
    a.Value("--export-dir", &options.exportDir);
    options.pxPerMm = a.Number("--scale", 0, 1e-9, 1e9);
    return ViewCommand(options);
}

int TrackEntry(const Args& a) {
    Arity(a, 1, 1);
    std::string at, page, to, output;
    if (!a.Value("--at", &at) || !a.Value("--page", &page) || !a.Value("--to", &to))
        BadUsage("track needs --at X,Y, --page N and --to M", a.command);
    const size_t comma = at.find(',');
    char* end = nullptr;
    const double x = strtod(at.c_str(), &end);
    const bool xOk = comma != std::string::npos && end == at.c_str() + comma;
    const double y = xOk ? strtod(at.c_str() + comma + 1, &end) : 0;
    if (!xOk || *end || !std::isfinite(x) || !std::isfinite(y)) BadUsage("--at " + at + ": expected X,Y", a.command);
    TrackSettings settings;
    settings.templateRadius = static_cast<int>(a.Int("--template", settings.templateRadius, 1, 64));
    settings.searchRadius = static_cast<int>(a.Int("--search", settings.searchRadius, 1, 256));
    if (!a.Value("--output", &output)) a.Value("-o", &output);
    return TrackCommand(a.positional[0], x, y, PageArgument(a, page), PageArgument(a, to),
                        a.Number("--scale", 0, 1e-9, 1e9), settings, output, Force(a));
}

const std::vector<CommandEntry>& CommandTable() {
    static const std::vector<CommandEntry> table = {
        {"info", InfoCommand},       {"meta", MetaCommand},       {"convert", ConvertCommand},
        {"repair", RepairEntry},     {"extract", ExtractCommand}, {"tag", TagCommand},
        {"sheet", SheetCommand},     {"demo", DemoEntry},         {"formats", FormatsCommand},
        {"view", ViewEntry},         {"track", TrackEntry},
    };
    return table;
}

int Main(int argc, char** argv) {
    // The tool follows the format standards; --legacy, before the command,
    // selects the layouts of the camera's stored files.
    int convention = GFILE_CONVENTION_STANDARD;
    if (argc >= 2 && strcmp(argv[1], "--legacy") == 0) {
        convention = GFILE_CONVENTION_LEGACY;
        --argc;
        ++argv;
    }
    SetGFileConvention(convention);
    if (argc < 2) BadUsage("missing command");
    std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") {
        if (command == "help" && argc > 2) {
            const CommandHelp* c = FindCommand(argv[2]);
            if (!c) BadUsage(std::string("unknown command '") + argv[2] + "'");
            fputs(CommandHelpText(*c).c_str(), stdout);
            return 0;
        }
        fputs(ToolHelp().c_str(), stdout);
        return 0;
    }
    if (command == "--version") {
        int version = 0;
        GetGVersion(&version);
        printf("kadrix 1.0.0 (libKadrix version %d)\n", version);
        return 0;
    }
    if (command == "--man") {
        fputs(ManPage().c_str(), stdout);
        return 0;
    }
    for (const CommandEntry& entry : CommandTable()) {
        if (command != entry.name) continue;
        for (int i = 2; i < argc; ++i) {
            if (strcmp(argv[i], "--") == 0) break;
            if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
                fputs(CommandHelpText(*FindCommand(command)).c_str(), stdout);
                return 0;
            }
        }
        try {
            const CommandHelp* help = FindCommand(command);
            if (!help) BadUsage("'" + command + "' has no help, so no options");
            std::set<std::string> valued, flags;
            OptionNames(*help, &valued, &flags);
            Args args = Parse(command, argc - 2, argv + 2, valued, flags);
            return entry.run(args);
        } catch (Usage& u) {
            if (u.command.empty()) u.command = command;
            throw;
        }
    }
    if (command[0] == '-') BadUsage("unknown option " + command);
    BadUsage("unknown command '" + command + "'");
}

}  // namespace

int RunCommand(const std::vector<std::string>& words) {
    std::vector<std::string> line = {"kadrix"};
    // Main sets the convention from its arguments: keep the one in force.
    if (GetGFileConvention() == GFILE_CONVENTION_LEGACY) line.push_back("--legacy");
    line.insert(line.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& w : line) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return Main(static_cast<int>(line.size()), argv.data());
}

}  // namespace cli

int main(int argc, char** argv) {
    try {
        return cli::Main(argc, argv);
    } catch (const cli::Usage& u) {
        fprintf(stderr, "kadrix: %s\n", u.message.c_str());
        if (u.command.empty())
            fputs("Try 'kadrix --help'.\n", stderr);
        else
            fprintf(stderr, "Try 'kadrix %s --help'.\n", u.command.c_str());
        return 2;
    } catch (const cli::Failure& f) {
        fprintf(stderr, "kadrix: %s\n", f.message.c_str());
        return 1;
    } catch (const cli::Interrupted& i) {
        fprintf(stderr, "kadrix: %s\n", i.message.c_str());
        return 130;
    } catch (const std::bad_alloc&) {
        fputs("kadrix: out of memory\n", stderr);
        return 1;
    }
}

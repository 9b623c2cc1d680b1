// kadrix: the command-line tool of libKadrix.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "cli.h"
#include "help.h"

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

// --- info ---

struct Metadata {
    bool present = false;
    std::vector<std::string> where;
    long long sidecarRecords = 0;
};

Metadata FindMetadata(Source& src) {
    Metadata m;
    std::vector<uint8_t> pixels;
    Record first;
    src.Read(0, &pixels, &first);
    const bool fromReader = !IsEmptyRecord(first);
    bool matched = false;
    Record buf(sizeof(BORDER_DATA), 0);

    std::string sidecar = src.FileOf(0) + ".extra.bin";
    long long bytes = FileBytes(sidecar);
    if (bytes >= static_cast<long long>(sizeof(BORDER_DATA))) {
        m.where.push_back("sidecar");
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

TagList ReadTags(const std::string& path) {
    TagList t;
    int value = 0;
    if (ReadGFileTag(path.c_str(), 0, &value) != 0) return t;
    t.present = true;
    for (int n = 0; n < 64; ++n) {
        value = 0;
        ReadGFileTag(path.c_str(), n, &value);
        t.all.push_back(value);
        if (value) t.nonZero.push_back({n, value});
    }
    return t;
}

// The convention the library reads and writes with: "standard" or "legacy".
std::string ConventionName() { return GetGFileConvention() == GFILE_CONVENTION_LEGACY ? "legacy" : "standard"; }

void PrintError(const Failure& f) { fprintf(stderr, "kadrix: %s\n", f.message.c_str()); }

int InfoCommand(const Args& a) {
    Arity(a, 1, 1000000);
    const bool json = a.Has("--json");
    int status = 0;
    std::string out = json ? "[" : "";
    bool firstItem = true;
    for (const std::string& path : a.positional) {
        std::string item;
        try {
            Source src(path);
            const _GFILE_INFO& i = src.info();
            Metadata m = FindMetadata(src);
            TagList tags = ReadTags(src.FileOf(0));
            if (json) {
                item = "{\"file\":" + JsonString(path) + ",\"format\":" + JsonString(FormatName(src.type())) +
                       ",\"convention\":" + JsonString(ConventionName()) +
                       ",\"type\":" + std::to_string(src.type()) + ",\"width\":" + std::to_string(i.width) +
                       ",\"height\":" + std::to_string(i.height) +
                       ",\"bitsPerPixel\":" + std::to_string(i.bitsPerPixel) +
                       ",\"colorFormat\":" + JsonString(ColorFormatName(i.colorFormat)) +
                       ",\"colorFormatCode\":" + std::to_string(i.colorFormat) +
                       ",\"compression\":" + std::to_string(i.compression) +
                       ",\"mosaic\":" + (i.bayer ? "true" : "false") +
                       ",\"mosaicPhase\":" + std::to_string(i.bayerPattern) +
                       ",\"frameRate\":" + JsonNumber(i.frameRate) + ",\"pages\":" + std::to_string(src.pages()) +
                       ",\"frameBytes\":" + std::to_string(src.layout().frameBytes) +
                       ",\"fileBytes\":" + std::to_string(FileBytes(src.FileOf(0))) +
                       ",\"series\":" + (src.FileOf(0) != path ? "true" : "false") + ",\"tags\":{\"present\":" +
                       (tags.present ? "true" : "false") + ",\"values\":{";
                for (size_t k = 0; k < tags.nonZero.size(); ++k)
                    item += (k ? ",\"" : "\"") + std::to_string(tags.nonZero[k].first) +
                            "\":" + std::to_string(tags.nonZero[k].second);
                item += "}},\"metadata\":{\"present\":" + std::string(m.present ? "true" : "false") +
                        ",\"headerFlag\":" + (i.hasBorderData ? "true" : "false") + ",\"where\":[";
                for (size_t k = 0; k < m.where.size(); ++k) item += (k ? "," : "") + JsonString(m.where[k]);
                item += "],\"sidecarRecords\":" + std::to_string(m.sidecarRecords) + "}}";
            } else {
                char line[256];
                item = path + "\n";
                snprintf(line, sizeof line, "  format       %s (type %d)\n", FormatName(src.type()).c_str(),
                         src.type());
                item += line;
                item += "  convention   " + ConventionName() + "\n";
                snprintf(line, sizeof line, "  size         %u x %u\n", i.width, i.height);
                item += line;
                snprintf(line, sizeof line, "  bits/pixel   %u\n", i.bitsPerPixel);
                item += line;
                item += "  colour       " + ColorFormatName(i.colorFormat) +
                        (i.compression ? ", compressed" : "") + "\n";
                item += i.bayer ? "  mosaic       yes, phase " + std::to_string(i.bayerPattern) + "\n"
                                : std::string("  mosaic       no\n");
                snprintf(line, sizeof line, "  frame rate   %g fps\n", static_cast<double>(i.frameRate));
                item += line;
                item += "  pages        " + std::to_string(src.pages()) +
                        (src.FileOf(0) != path ? ", one file each, from " + src.FileOf(0) : "") + "\n";
                item += "  tags         ";
                if (!tags.present)
                    item += "none";
                else if (tags.nonZero.empty())
                    item += "present, all 0";
                for (size_t k = 0; k < tags.nonZero.size(); ++k)
                    item += (k ? " " : "") + std::to_string(tags.nonZero[k].first) + "=" +
                            std::to_string(tags.nonZero[k].second);
                item += "\n  metadata     ";
                if (!m.present) item += "none";
                for (size_t k = 0; k < m.where.size(); ++k) {
                    item += (k ? ", " : "") + m.where[k];
                    if (m.where[k] == "sidecar") item += " (" + std::to_string(m.sidecarRecords) + " records)";
                }
                item += "\n";
            }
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

int MetaCommand(const Args& a) {
    Arity(a, 1, 1);
    if (a.Has("--json") && a.Has("--xml")) BadUsage("--json and --xml exclude each other", a.command);
    Source src(a.positional[0]);
    std::string pageText;
    const bool onePage = a.Value("--page", &pageText);
    int page = onePage ? PageArgument(a, pageText) : 0;
    src.CheckPage(page);
    std::vector<uint8_t> pixels;
    Record record;
    if (a.Has("--xml")) {
        int first = onePage ? page : 0, last = onePage ? page : src.pages() - 1;
        std::string xml = "<BorderData>\n";
        for (int p = first; p <= last; ++p) {
            src.Read(p, &pixels, &record);
            if (IsEmptyRecord(record))
                Fail(src.path() + ": page " + std::to_string(p) + " has no per-frame metadata");
            xml += "  <Frame>\n" + RecordXml(record) + "  </Frame>\n";
        }
        xml += "</BorderData>\n";
        fputs(xml.c_str(), stdout);
        return 0;
    }
    src.Read(page, &pixels, &record);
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
    fputs(out.c_str(), stdout);
    return 0;
}

// --- tag ---

// A file's header, page count and first record, to see whether a tag write
// left the file readable as it was.
std::string Fingerprint(const std::string& path) {
    try {
        Source src(path);
        std::vector<uint8_t> pixels;
        Record record;
        src.Read(0, &pixels, &record);
        std::string s(reinterpret_cast<const char*>(&src.info()), sizeof(_GFILE_INFO));
        s += std::to_string(src.pages());
        s.append(record.begin(), record.end());
        return s;
    } catch (const Failure&) {
        return "unreadable";
    }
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
        if (!ParseInt(a.positional[2], &v) || v < INT32_MIN || v > 0xffffffffLL)
            BadUsage("value " + a.positional[2] + ": expected a 32-bit number", a.command);
        int32_t value = static_cast<int32_t>(static_cast<uint32_t>(v));
        long long sizeBefore = FileBytes(path);
        std::string before = Fingerprint(path);
        int rc = WriteGFileTag(path.c_str(), tag, value);
        if (rc != 0) Fail(path + ": cannot write tag " + std::to_string(tag) + ": " + ResultText(rc, type));
        if (Fingerprint(path) != before) {
            // The trailer went where the format keeps data of its own: take it off again.
            long long sizeAfter = FileBytes(path);
            if (sizeAfter == sizeBefore + 264 && truncate(path.c_str(), sizeBefore) == 0 &&
                Fingerprint(path) == before)
                Fail(path + ": " + FormatName(type) + " files cannot hold a tag trailer here; the file is unchanged");
            Fail(path + ": writing tag " + std::to_string(tag) + " changed how the file reads");
        }
        int check = 0;
        if (ReadGFileTag(path.c_str(), tag, &check) != 0 || check != value)
            Fail(path + ": tag " + std::to_string(tag) + " did not keep its value");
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
    TagList tags = ReadTags(path);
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

// --- extract, convert ---

// Reads back what was written and fails unless it is the same kind of image.
void CheckWritten(const Sink& sink, const _GFILE_INFO& written, int pages) {
    std::string first = sink.FirstFile();
    _GFILE_INFO back{};
    back.size = sizeof back;
    int rc = ReadGFileHeader(first.c_str(), &back);
    const std::string fmt = FormatName(sink.type());
    if (rc != 0) Fail(first + ": written, but cannot be read back: " + ResultText(rc, sink.type()));
    if (!SameKind(written, back))
        Fail(first + ": " + fmt + " does not hold " + KindText(written) + " pages (it reads back as " +
             KindText(back) + ")");
    int n = 0;
    if (!sink.numbered() &&
        (ReadGFilePagesNumber(first.c_str(), &n) != 0 || n != pages))
        Fail(first + ": written, but reads back with " + std::to_string(n) + " pages instead of " +
             std::to_string(pages));
}

// The JPEG quality is a process-wide codec setting, in hundredths of a percent.
void SetJpegQuality(int quality) {
    _CODEC_INFO codec;
    memset(&codec, 0, sizeof codec);
    codec.size = sizeof codec;
    GetGCompressionCodec(GFILE_TYPE_JPG, &codec);
    codec.quality = static_cast<uint32_t>(quality) * 100u;
    if (SetGCompressionCodec(GFILE_TYPE_JPG, &codec) != 0) Fail("cannot set the JPEG quality");
}

// The descriptor to write pages of `src` with: the source's own, or, when the
// output format cannot hold colour-mosaic samples, the same samples as grey.
_GFILE_INFO OutputDescriptor(const Source& src, const Sink& sink) {
    _GFILE_INFO info = src.info();
    if (!info.bayer) return info;
    std::string dir = MakeTempDir(), why;
    bool holds = CanHold(sink.type(), info, dir, &why);
    _GFILE_INFO grey = info;
    grey.bayer = 0;
    grey.bayerPattern = 0;
    grey.colorFormat = 0;
    grey.bitsPerPixel = static_cast<uint32_t>(src.layout().depth);
    bool greyHolds = !holds && CanHold(sink.type(), grey, dir, &why);
    RemoveTree(dir);
    if (!greyHolds) return info;
    fprintf(stderr, "kadrix: note: %s does not hold colour-mosaic data; writing the raw samples as %u-bit grey\n",
            FormatName(sink.type()).c_str(), grey.bitsPerPixel);
    return grey;
}

_GFILE_INFO Copy(Source& src, Sink& sink, int first, int last, bool quiet) {
    std::vector<uint8_t> pixels;
    Record record;
    const _GFILE_INFO info = OutputDescriptor(src, sink);
    Progress progress(last - first + 1, quiet);
    // Writing over an input file would destroy pages still to be read.
    std::set<std::pair<dev_t, ino_t>> inputs;
    for (int p = first; p <= (src.FileOf(first) == src.path() ? first : last); ++p) {
        struct stat st;
        if (stat(src.FileOf(p).c_str(), &st) == 0) inputs.insert({st.st_dev, st.st_ino});
    }
    for (int index = 0; index <= (sink.numbered() ? last - first : 0); ++index) {
        struct stat st;
        if (stat(sink.PathFor(index).c_str(), &st) == 0 && inputs.count({st.st_dev, st.st_ino}))
            Fail(sink.PathFor(index) + ": is an input file; choose another output name");
    }
    for (int p = first; p <= last; ++p) {
        src.Read(p, &pixels, &record);
        int index = p - first;
        sink.Write(index, info, src.layout().palette ? src.palette() : nullptr, pixels, &record);
        progress.Step(index + 1);
    }
    sink.Finish();
    return info;
}

// Copies pages first..last of `src` into `sink` and checks what was written.
// On failure the files written in this run are removed: they are incomplete
// or do not hold the pages.
void CopyPages(Source& src, Sink& sink, int first, int last, bool quiet) {
    try {
        _GFILE_INFO written = Copy(src, sink, first, last, quiet);
        CheckWritten(sink, written, last - first + 1);
    } catch (const Failure&) {
        sink.Finish(false);
        for (const std::string& f : sink.CreatedFiles()) remove(f.c_str());
        throw;
    }
}


int ExtractCommand(const Args& a) {
    Arity(a, 3, 3);
    Source src(a.positional[0]);
    int page = PageArgument(a, a.positional[1]);
    src.CheckPage(page);
    Sink sink(a.positional[2], 1);
    CopyPages(src, sink, page, page, true);
    return 0;
}

int ConvertCommand(const Args& a) {
    Arity(a, 2, 2);
    Source src(a.positional[0]);
    int first = 0, last = src.pages() - 1;
    std::string range;
    if (a.Value("--pages", &range)) ParseRange(range, src.pages(), &first, &last, a.command, src.path());
    Sink sink(a.positional[1], last - first + 1);
    if (a.values.count("--quality")) {
        int quality = static_cast<int>(a.Int("--quality", 100, 1, 100));
        if (sink.type() != GFILE_TYPE_JPG) BadUsage("--quality applies to JPEG output only", a.command);
        SetJpegQuality(quality);
    }
    std::string compress;
    if (a.Value("--compress", &compress)) {
        const bool tiff = sink.type() == GFILE_TYPE_TIF || sink.type() == GFILE_TYPE_MPT;
        if (!tiff) BadUsage("--compress applies to TIFF and MPT output only", a.command);
        int method = compress == "lzw" ? GFILE_TIFF_COMPRESSION_LZW
                     : compress == "deflate" ? GFILE_TIFF_COMPRESSION_DEFLATE
                     : compress == "none" ? GFILE_TIFF_COMPRESSION_NONE : -1;
        if (method < 0) BadUsage("--compress takes lzw, deflate or none, not '" + compress + "'", a.command);
        if (GetGFileConvention() != GFILE_CONVENTION_STANDARD)
            BadUsage("--compress needs the standard convention (without --legacy)", a.command);
        SetGFileTiffCompression(method);
    }
    CopyPages(src, sink, first, last, a.Has("--quiet"));
    return 0;
}

// --- sheet ---

int SheetCommand(const Args& a) {
    Arity(a, 2, 2);
    int columns = static_cast<int>(a.Int("--cols", 4, 1, 64));
    int count = static_cast<int>(a.Int("--count", 16, 1, 1024));
    int width = static_cast<int>(a.Int("--width", 160, 8, 4096));
    Source src(a.positional[0]);
    int first = 0, last = src.pages() - 1;
    std::string range;
    if (a.Value("--pages", &range)) ParseRange(range, src.pages(), &first, &last, a.command, src.path());
    int span = last - first + 1;
    count = std::min(count, span);
    std::vector<Picture> tiles;
    std::vector<int> labels;
    std::vector<uint8_t> pixels;
    Record record;
    for (int i = 0; i < count; ++i) {
        int page = count == 1 ? first : first + static_cast<int>(static_cast<long long>(i) * (span - 1) / (count - 1));
        src.Read(page, &pixels, &record);
        tiles.push_back(ScaleDown(ToPicture(src, pixels), width));
        labels.push_back(page);
    }
    WritePicture(a.positional[1], ContactSheet(tiles, labels, columns));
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

struct CommandEntry {
    const char* name;
    std::set<std::string> valued;
    std::set<std::string> flags;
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

const std::vector<CommandEntry>& CommandTable() {
    static const std::vector<CommandEntry> table = {
        {"info", {}, {"--json"}, InfoCommand},
        {"meta", {"--page"}, {"--json", "--xml"}, MetaCommand},
        {"convert", {"--pages", "--quality", "--compress"}, {"--quiet"}, ConvertCommand},
        {"extract", {}, {}, ExtractCommand},
        {"tag", {}, {"--json"}, TagCommand},
        {"sheet", {"--cols", "--count", "--width", "--pages"}, {}, SheetCommand},
        {"demo", {"--frames", "--formats"}, {"--json"}, DemoEntry},
        {"formats", {}, {"--json"}, FormatsCommand},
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
            Args args = Parse(command, argc - 2, argv + 2, entry.valued, entry.flags);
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

// --- progress ---

Progress::Progress(int total, bool quiet) : total_(total), enabled_(!quiet && isatty(2)), start_(Now()) {}

Progress::~Progress() {
    if (shown_) fputs("\r\033[K", stderr);
}

void Progress::Step(int done) {
    if (!enabled_) return;
    double now = Now(), elapsed = now - start_;
    if (elapsed < 0.5 || (now - lastDraw_ < 0.1 && done < total_)) return;
    lastDraw_ = now;
    shown_ = true;
    double rate = done / elapsed;
    double left = rate > 0 ? (total_ - done) / rate : 0;
    const int width = 30;
    int filled = total_ > 0 ? done * width / total_ : width;
    std::string bar(static_cast<size_t>(filled), '#');
    bar += std::string(static_cast<size_t>(width - filled), '.');
    fprintf(stderr, "\r[%s] %d/%d pages  %.1f pages/s  %d:%02d left\033[K", bar.c_str(), done, total_, rate,
            static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    fflush(stderr);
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
    } catch (const std::bad_alloc&) {
        fputs("kadrix: out of memory\n", stderr);
        return 1;
    }
}

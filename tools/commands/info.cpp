// kadrix info: what a file or recording is, for people and for scripts.
#include <cmath>
#include <cstdio>

#include "commands.h"
#include "errors.h"
#include "files.h"
#include "format_table.h"
#include "recover.h"
#include "record.h"
#include "series.h"
#include "shared_options.h"
#include "source.h"
#include "tags.h"
#include "text.h"

namespace cli {

namespace {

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

// Runs of pages whose layout is not page 0's (a multi-page TIFF may change
// size, depth, colours or palette from one page to the next).
struct LayoutRun {
    int first, last;
    PageForm form;
};

std::vector<LayoutRun> OtherLayouts(Source& src) {
    std::vector<LayoutRun> runs;
    if (!src.pagesVary()) return runs;
    for (int p = 1; p < src.pages(); ++p) {
        const PageForm& f = src.FormOf(p);
        if (SameLayout(f, src.firstForm())) continue;
        if (!runs.empty() && runs.back().last == p - 1 && SameLayout(runs.back().form, f))
            runs.back().last = p;
        else
            runs.push_back({p, p, f});
    }
    return runs;
}

std::string LayoutsJson(const std::vector<LayoutRun>& runs) {
    std::string out = "[";
    for (size_t k = 0; k < runs.size(); ++k) {
        const _GFILE_INFO& i = runs[k].form.stored;
        out += std::string(k ? "," : "") + "{\"first\":" + std::to_string(runs[k].first) +
               ",\"last\":" + std::to_string(runs[k].last) + ",\"width\":" + std::to_string(i.width) +
               ",\"height\":" + std::to_string(i.height) + ",\"bitsPerPixel\":" + std::to_string(i.bitsPerPixel) +
               ",\"colorFormat\":" + JsonString(ColorFormatName(i.colorFormat)) +
               ",\"colorFormatCode\":" + std::to_string(i.colorFormat) +
               ",\"colour\":" + JsonString(ColourText(i, runs[k].form.palette)) +
               ",\"mosaic\":" + (i.bayer ? "true" : "false") + "}";
    }
    return out + "]";
}

std::string LayoutsText(const std::vector<LayoutRun>& runs) {
    if (runs.empty()) return "";
    std::string out = "  layouts      the pages differ; size, bits and colour above are page 0's\n";
    for (const LayoutRun& r : runs)
        out += "               " +
               (r.first == r.last ? "page " + std::to_string(r.first)
                                  : "pages " + std::to_string(r.first) + " to " + std::to_string(r.last)) +
               ": " + LayoutText(r.form) + "\n";
    return out;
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
        ",\"pages\":" + std::to_string(src.pages()) + ",\"pageLayouts\":" + LayoutsJson(OtherLayouts(src)) +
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
    item += LayoutsText(OtherLayouts(src));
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

}  // namespace

const Command commands::info = {
    "info", "FILE... [--json]", "describe files: size, depth, colours, pages, time, tags and metadata",
    "For each FILE: the format, the image size, bits per pixel, colours (grey, colour palette, rgb, colour "
    "mosaic and its phase), frame rate, page count, duration, the time stamps of the first and last page, "
    "the trigger page (the first whose record has the trigger flag) with the times from the trigger of the "
    "first and last page (\"trigger\" in --json: page, first and last in seconds, or null), "
    "the convention that read it (standard or legacy), the tags present (by name where the format names them) and whether per-frame metadata (BORDER_DATA) "
    "is present and where it is kept: appended to the file, in the .extra.bin sidecar file that must "
    "travel with the recording, in the XML file of a numbered series, or inside the file's own frames. A recording whose page count disagrees with the whole pages "
    "it holds is reported as incomplete (\"incomplete: the header counts 1 page, the file holds 60 whole "
    "pages\").",
    {
        Flag("--json", "Print a JSON array with one object per file."),
        StartOption(),
        AllowGapsOption(),
    },
    {"kadrix info rec.mrf", "kadrix info --json shot_000001.tif shot_000002.tif", "kadrix info 'shot_*.tif'"},
    InfoCommand,
};

}  // namespace cli

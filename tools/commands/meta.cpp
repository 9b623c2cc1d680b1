// kadrix meta: the per-frame records field by field, as a table or as the
// series XML.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "errors.h"
#include "files.h"
#include "record.h"
#include "shared_options.h"
#include "source.h"
#include "text.h"

namespace cli {

namespace {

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

}  // namespace

const Command commands::meta = {
    "meta", "FILE [--page N | --all | --pages A:B] [--json | --csv | --xml] [-o OUT]",
    "show the per-frame metadata records",
    "Decodes the BORDER_DATA record of one page field by field: signature, camera, session, record mode, "
    "real-time clock, IRIG time and date, exposure, temperature, white balance, sizes and frame rate.\n\n"
    "With --all (or --pages A:B, --step N) it gives one row per page: the page, its elapsed time in "
    "seconds, its time from the trigger page in seconds (from_trigger_s, negative before it; empty or null "
    "without a trigger) and every field, as CSV (--csv) or a JSON array (--json).\n\n"
    "With --xml the records are written in the series XML format (<BorderData>, one </Frame> per page) "
    "that the library reads for numbered image series: every page of FILE, the pages of --pages, or only "
    "page N when --page is given.",
    {
        Text("--page", "N", "The page to show (default 0)."),
        Flag("--all", "One row per page of the whole recording."),
        Text("--pages", "A:B", "One row per page from A to B."),
        StepOption(),
        Flag("--json", "Print the fields as JSON."),
        Flag("--csv", "Print one CSV row per page (with --all or --pages)."),
        Flag("--xml", "Print the series XML of the recording (or of its pages)."),
        Text("-o, --output", "OUT", "Write to OUT instead of standard output."),
        ForceOption(),
        StartOption(),
        AllowGapsOption(),
    },
    {"kadrix meta rec.mrf --page 12", "kadrix meta rec.mrf --all --csv -o rec.csv",
     "kadrix meta rec.mrf --xml -o shot.xml"},
    MetaCommand,
};

}  // namespace cli

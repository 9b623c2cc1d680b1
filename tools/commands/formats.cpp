// kadrix formats: what this build reads and writes.
#include <cstdio>

#include "commands.h"
#include "format_table.h"
#include "text.h"

namespace cli {

namespace {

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

}  // namespace

const Command commands::formats = {
    "formats", "[--json]", "list the formats and what the library does with them",
    "Lists every file type of the library's type table with its extension, whether files of the type "
    "can be read, and which kinds of page can be written (as the format's descriptor states them).",
    {
        Flag("--json", "Print a JSON array."),
    },
    {"kadrix formats"},
    FormatsCommand,
};

}  // namespace cli

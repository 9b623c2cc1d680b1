#include "help.h"

#include <cctype>
#include <cstdio>

namespace cli {

namespace {

const char* kToolSummary = "read, convert and check the image files and recordings of high-speed cameras";

const char* kToolDescription =
    "kadrix works on the files of libKadrix: the camera containers (MRF, MCF, T2C, BLD, DVCR), the "
    "single-image formats (TIFF, BMP, JPEG, PNG, DPX, TP2, FBA), multi-page TIFF (.mpt) and MPEG "
    "video. The format of a file is chosen by the extension in its name.\n\n"
    "Errors are printed to standard error as one line that names the file and what is wrong. The exit "
    "status is 0 on success, 1 when an operation failed and 2 for wrong usage.\n\n"
    "Pages are counted from 0. A page range A:B includes both ends; A: runs to the last page and :B "
    "starts at the first.\n\n"
    "Wherever a command reads a FILE, a numbered name such as shot_%06d.tif reads a series of "
    "single-image files as one recording: the files numbered from 0 (or 1) on, as long as the numbers "
    "follow each other.";

const std::vector<Option> kGlobalOptions = {
    {"-h, --help", "Show this help, or the help of one command (kadrix COMMAND --help)."},
    {"--version", "Show the versions of the tool and of the library."},
    {"--legacy", "Before the command: read and write the standard formats in the layouts of the camera's "
                 "stored files (16-bit PNG samples in host order, 8-bit DPX colour as blue, green, red, ...) "
                 "instead of the format standards (the default); docs/CONVENTIONS.md lists the differences."},
};

const std::vector<CommandHelp> kCommands = {
    {"info", "FILE... [--json]", "describe files: size, depth, colours, pages, tags and metadata",
     "For each FILE: the format, the image size, bits per pixel, colour format, colour mosaic and its phase, "
     "frame rate, page count, the convention that read it (standard or legacy), the tags present and whether per-frame metadata (BORDER_DATA) is present and "
     "where it is kept: appended to the file, in the .extra.bin sidecar, in the XML file of a numbered "
     "series, or inside the file's own frames.",
     {{"--json", "Print a JSON array with one object per file."}},
     {"kadrix info rec.mrf", "kadrix info --json shot_000001.tif shot_000002.tif"}},
    {"meta", "FILE [--page N] [--json | --xml]", "show the per-frame metadata record of a page",
     "Decodes the BORDER_DATA record of one page field by field: signature, camera, session, record mode, "
     "real-time clock, IRIG time and date, exposure, temperature, white balance, sizes and frame rate.\n\n"
     "With --xml the records are written in the series XML format (<BorderData>, one </Frame> per page) "
     "that the library reads for numbered image series: every page of FILE, or only page N when --page "
     "is given.",
     {{"--page N", "The page to show (default 0)."},
      {"--json", "Print the fields as one JSON object."},
      {"--xml", "Print the series XML of the recording (or of page N)."}},
     {"kadrix meta rec.mrf --page 12", "kadrix meta rec.mrf --xml > shot.xml"}},
    {"convert", "IN OUT [--pages A:B] [--quality Q] [--compress M] [--quiet]", "convert a recording to another format",
     "Reads IN page by page and writes OUT in the format that the extension of OUT names, carrying the "
     "per-frame metadata along where both formats hold it. A numbered OUT (out_%06d.png) writes one file "
     "per page, numbered by the page; a single-image format needs such a name for more than one page.\n\n"
     "A progress bar with pages per second and the time left is shown on standard error when it is a "
     "terminal and the work takes more than a moment.",
     {{"--pages A:B", "Convert only pages A to B."},
      {"--quality Q", "JPEG quality from 1 to 100 (default 100)."},
      {"--compress M", "TIFF and MPT output compressed losslessly: lzw, deflate or none (default none)."},
      {"--quiet", "Show no progress bar."}},
     {"kadrix convert rec.mrf rec.mpt", "kadrix convert rec.mcf frame_%06d.png --pages 100:199",
      "kadrix convert shot_%06d.tif rec.mrf"}},
    {"extract", "FILE PAGE OUT", "write one page to a single-image file",
     "Writes page PAGE of FILE, with its metadata record, to OUT in the format that the extension of OUT "
     "names.",
     {},
     {"kadrix extract rec.mrf 42 frame42.png"}},
    {"tag", "FILE [N [VALUE]] [--json]", "list, read or write the tags of a file",
     "Without N, lists the tags of FILE that are not 0. With N (0 to 63), prints tag N. With N and VALUE, "
     "stores VALUE (a decimal or 0x hexadecimal 32-bit number) as tag N. A write that would leave the file "
     "unreadable is undone and reported.",
     {{"--json", "Print the tags as JSON."}},
     {"kadrix tag clip.bmp", "kadrix tag clip.bmp 5 77"}},
    {"sheet", "FILE OUT.png [--cols C] [--count N] [--width W] [--pages A:B]",
     "write a contact sheet of evenly spaced pages",
     "Picks N evenly spaced pages of FILE, scales them down and lays them out in C columns, each with its "
     "page number below it, so a recording can be seen at a glance. Colour-mosaic data is shown as grey.",
     {{"--cols C", "Number of columns (default 4)."},
      {"--count N", "Number of pages shown (default 16)."},
      {"--width W", "Width of one picture in pixels (default 160)."},
      {"--pages A:B", "Pick the pages from A to B only."}},
     {"kadrix sheet rec.mrf rec.png --cols 6 --count 24"}},
    {"demo", "[DIR] [--frames N] [--formats LIST] [--json]", "write a synthetic recording in every writable format",
     "Synthesizes a moving pattern of 640 x 480 pixels, 8-bit grey and 24-bit colour, with a metadata "
     "record per frame; writes it in every format that can hold it (single-image formats as numbered "
     "series), reads every page back, checks pixels and metadata and prints a table: format, size on disk, "
     "pages, write and read pages per second, exact round trip or PSNR for lossy formats, metadata kept. "
     "Ends with the path of a contact sheet. Needs no input and no network; DIR defaults to a new "
     "temporary folder.",
     {{"--frames N", "Frames per recording (default 24)."},
      {"--formats LIST", "Only these formats, by extension, separated by commas (default: all)."},
      {"--json", "Print the table as JSON."}},
     {"kadrix demo", "kadrix demo /tmp/kadrix-demo --frames 8 --formats mrf,png"}},
    {"formats", "[--json]", "list the formats and what the library does with them",
     "Lists every file type of the library's type table with its extension, whether files of the type "
     "can be read, and whether they can be written (tried by writing a small page into a temporary "
     "folder).",
     {{"--json", "Print a JSON array."}},
     {"kadrix formats"}},
};

// Wraps `text` at `width` columns, indenting every line by `indent`.
std::string Wrap(const std::string& text, size_t indent, size_t width = 78) {
    std::string out, line;
    std::string pad(indent, ' ');
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string para = text.substr(pos, end - pos);
        pos = end + 1;
        if (para.empty()) {
            out += "\n";
            continue;
        }
        line.clear();
        size_t i = 0;
        while (i < para.size()) {
            size_t j = para.find(' ', i);
            if (j == std::string::npos) j = para.size();
            std::string word = para.substr(i, j - i);
            i = j + 1;
            if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
                out += pad + line + "\n";
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
        }
        out += pad + line + "\n";
    }
    return out;
}

std::string OptionLines(const std::vector<Option>& options) {
    std::string out;
    for (const Option& o : options) {
        std::string flag = o.flag;
        if (flag.size() < 16) {
            std::string first = "  " + flag + std::string(16 - flag.size(), ' ');
            std::string body = Wrap(o.text, 18);
            out += first + body.substr(std::min<size_t>(body.size(), 18));
        } else {
            out += "  " + flag + "\n" + Wrap(o.text, 18);
        }
    }
    return out;
}

// Text for roff: backslashes doubled, a leading dot or quote escaped.
std::string Roff(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        lineStart = c == '\n';
    }
    return out;
}

std::string RoffParagraphs(const std::string& text) {
    std::string out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find("\n\n", pos);
        if (end == std::string::npos) end = text.size();
        out += ".PP\n" + Roff(text.substr(pos, end - pos)) + "\n";
        pos = end + 2;
    }
    return out;
}

std::string RoffOptions(const std::vector<Option>& options) {
    std::string out;
    for (const Option& o : options) out += ".TP\n.B " + Roff(o.flag) + "\n" + Roff(o.text) + "\n";
    return out;
}

}  // namespace

const std::vector<CommandHelp>& Commands() { return kCommands; }

const CommandHelp* FindCommand(const std::string& name) {
    for (const CommandHelp& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

std::string ToolHelp() {
    std::string out = "Usage: kadrix [--legacy] COMMAND [ARGUMENTS] [OPTIONS]\n";
    out += std::string("kadrix: ") + kToolSummary + ".\n\n";
    out += Wrap(kToolDescription, 0) + "\nCommands:\n";
    for (const CommandHelp& c : kCommands) {
        std::string name = c.name;
        out += "  " + name + std::string(10 - name.size(), ' ') + c.summary + "\n";
    }
    out += "\nOptions:\n" + OptionLines(kGlobalOptions);
    out += "\nExamples:\n";
    for (const CommandHelp& c : kCommands) out += std::string("  ") + c.examples[0] + "\n";
    out += "\nRun 'kadrix COMMAND --help' for the options of a command.\n";
    return out;
}

std::string CommandHelpText(const CommandHelp& c) {
    std::string out = std::string("Usage: kadrix ") + c.name + " " + c.synopsis + "\n";
    std::string summary = c.summary;
    summary[0] = static_cast<char>(toupper(static_cast<unsigned char>(summary[0])));
    out += summary + ".\n\n" + Wrap(c.description, 0);
    out += "\nOptions:\n" + OptionLines(c.options) + OptionLines({{"-h, --help", "Show this help."}});
    out += "\nExamples:\n";
    for (const char* e : c.examples) out += std::string("  ") + e + "\n";
    return out;
}

std::string ManPage() {
    std::string out = ".TH KADRIX 1 \"\" \"Kadrix 1.0.0\" \"User Commands\"\n";
    out += ".SH NAME\nkadrix \\- " + Roff(kToolSummary) + "\n";
    out += ".SH SYNOPSIS\n";
    for (const CommandHelp& c : kCommands)
        out += std::string(".B kadrix ") + c.name + "\n" + Roff(c.synopsis) + "\n.br\n";
    out += ".SH DESCRIPTION\n" + RoffParagraphs(kToolDescription);
    out += ".SH OPTIONS\n" + RoffOptions(kGlobalOptions);
    out += ".SH COMMANDS\n";
    for (const CommandHelp& c : kCommands) {
        out += std::string(".SS \"kadrix ") + c.name + " " + Roff(c.synopsis) + "\"\n";
        out += Roff(std::string(c.summary) + ".") + "\n" + RoffParagraphs(c.description);
        out += RoffOptions(c.options);
        out += ".PP\nExamples:\n";
        for (const char* e : c.examples) out += ".IP\n" + Roff(e) + "\n";
    }
    out += ".SH \"EXIT STATUS\"\n0 on success, 1 when an operation failed, 2 for wrong usage.\n";
    return out;
}

}  // namespace cli

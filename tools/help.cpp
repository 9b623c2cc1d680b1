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
    "status is 0 on success, 1 when an operation failed, 2 for wrong usage and 130 when a conversion was "
    "interrupted by a signal.\n\n"
    "Pages are counted from 0 and written in decimal (010 is page 10; 0x is refused). A page range A:B "
    "includes both ends; A: runs to the last page and :B "
    "starts at the first.\n\n"
    "Wherever a command reads a FILE, a numbered name such as shot_%06d.tif, or a quoted glob such as "
    "'shot_*.tif' (in the order of the numbers in the names), reads a series of single-image files as one "
    "recording. The series starts at the lowest number there is, or at --start N; a missing number is an "
    "error that names it, unless --allow-gaps reads the files there are.\n\n"
    "A file whose content shows another format than its name (or whose name shows none) is read as what "
    "its content is, with a note.\n\n"
    "The commands that write (convert, extract, sheet, meta --output) never write over an input, and "
    "write over an existing file only with --force (-y).";

const std::vector<Option> kGlobalOptions = {
    Flag("-h, --help", "Show this help, or the help of one command (kadrix COMMAND --help)."),
    Flag("--version", "Show the versions of the tool and of the library."),
    Flag("--legacy", "Before the command: read and write the standard formats in the layouts of the camera's "
             "stored files (16-bit PNG samples in host order, 8-bit DPX colour as blue, green, red, ...) "
             "instead of the format standards (the default); docs/CONVENTIONS.md lists the differences."),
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
        std::string flag = o.Shown();
        if (flag.size() < 16) {
            std::string first = "  " + flag + std::string(16 - flag.size(), ' ');
            std::string body = Wrap(o.Help(), 18);
            out += first + body.substr(std::min<size_t>(body.size(), 18));
        } else {
            out += "  " + flag + "\n" + Wrap(o.Help(), 18);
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
    for (const Option& o : options) out += ".TP\n.B " + Roff(o.Shown()) + "\n" + Roff(o.Help()) + "\n";
    return out;
}

}  // namespace

std::string ToolHelp() {
    std::string out = "Usage: kadrix [--legacy] COMMAND [ARGUMENTS] [OPTIONS]\n";
    out += std::string("kadrix: ") + kToolSummary + ".\n\n";
    out += Wrap(kToolDescription, 0) + "\nCommands:\n";
    for (const Command* c : Commands()) {
        std::string name = c->name;
        out += "  " + name + std::string(10 - name.size(), ' ') + c->summary + "\n";
    }
    out += "\nOptions:\n" + OptionLines(kGlobalOptions);
    out += "\nExamples:\n";
    for (const Command* c : Commands()) out += std::string("  ") + c->examples[0] + "\n";
    out += "\nRun 'kadrix COMMAND --help' for the options of a command.\n";
    return out;
}

std::string CommandHelpText(const Command& c) {
    std::string out = std::string("Usage: kadrix ") + c.name + " " + c.synopsis + "\n";
    std::string summary = c.summary;
    summary[0] = static_cast<char>(toupper(static_cast<unsigned char>(summary[0])));
    out += summary + ".\n\n" + Wrap(c.description, 0);
    out += "\nOptions:\n" + OptionLines(c.options) + OptionLines({Flag("-h, --help", "Show this help.")});
    out += "\nExamples:\n";
    for (const char* e : c.examples) out += std::string("  ") + e + "\n";
    return out;
}

std::string ManPage() {
    std::string out = ".TH KADRIX 1 \"\" \"Kadrix 1.0.0\" \"User Commands\"\n";
    out += ".SH NAME\nkadrix \\- " + Roff(kToolSummary) + "\n";
    out += ".SH SYNOPSIS\n";
    for (const Command* c : Commands())
        out += std::string(".B kadrix ") + c->name + "\n" + Roff(c->synopsis) + "\n.br\n";
    out += ".SH DESCRIPTION\n" + RoffParagraphs(kToolDescription);
    out += ".SH OPTIONS\n" + RoffOptions(kGlobalOptions);
    out += ".SH COMMANDS\n";
    for (const Command* command : Commands()) {
        const Command& c = *command;
        out += std::string(".SS \"kadrix ") + c.name + " " + Roff(c.synopsis) + "\"\n";
        out += Roff(std::string(c.summary) + ".") + "\n" + RoffParagraphs(c.description);
        out += RoffOptions(c.options);
        out += ".PP\nExamples:\n";
        for (const char* e : c.examples) out += ".IP\n" + Roff(e) + "\n";
    }
    out += ".SH \"EXIT STATUS\"\n0 on success, 1 when an operation failed, 2 for wrong usage, 130 when "
           "interrupted by a signal.\n";
    return out;
}

}  // namespace cli

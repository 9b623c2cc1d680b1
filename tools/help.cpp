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
    {"-h, --help", "Show this help, or the help of one command (kadrix COMMAND --help)."},
    {"--version", "Show the versions of the tool and of the library."},
    {"--legacy", "Before the command: read and write the standard formats in the layouts of the camera's "
                 "stored files (16-bit PNG samples in host order, 8-bit DPX colour as blue, green, red, ...) "
                 "instead of the format standards (the default); docs/CONVENTIONS.md lists the differences."},
};

const std::vector<CommandHelp> kCommands = {
    {"info", "FILE... [--json]", "describe files: size, depth, colours, pages, time, tags and metadata",
     "For each FILE: the format, the image size, bits per pixel, colours (grey, colour palette, rgb, colour "
     "mosaic and its phase), frame rate, page count, duration, the time stamps of the first and last page, "
     "the trigger page (the first whose record has the trigger flag) with the times from the trigger of the "
     "first and last page (\"trigger\" in --json: page, first and last in seconds, or null), "
     "the convention that read it (standard or legacy), the tags present (by name where the format names them) and whether per-frame metadata (BORDER_DATA) "
     "is present and where it is kept: appended to the file, in the .extra.bin sidecar file that must "
     "travel with the recording, in the XML file of a numbered series, or inside the file's own frames. A recording whose page count disagrees with the whole pages "
     "it holds is reported as incomplete (\"incomplete: the header counts 1 page, the file holds 60 whole "
     "pages\").",
     {{"--json", "Print a JSON array with one object per file."},
      {"--start N", "A numbered series starts at file number N."},
      {"--allow-gaps", "Read a numbered series with missing numbers."}},
     {"kadrix info rec.mrf", "kadrix info --json shot_000001.tif shot_000002.tif", "kadrix info 'shot_*.tif'"}},
    {"meta", "FILE [--page N | --all | --pages A:B] [--json | --csv | --xml] [-o OUT]",
     "show the per-frame metadata records",
     "Decodes the BORDER_DATA record of one page field by field: signature, camera, session, record mode, "
     "real-time clock, IRIG time and date, exposure, temperature, white balance, sizes and frame rate.\n\n"
     "With --all (or --pages A:B, --step N) it gives one row per page: the page, its elapsed time in "
     "seconds, its time from the trigger page in seconds (from_trigger_s, negative before it; empty or null "
     "without a trigger) and every field, as CSV (--csv) or a JSON array (--json).\n\n"
     "With --xml the records are written in the series XML format (<BorderData>, one </Frame> per page) "
     "that the library reads for numbered image series: every page of FILE, the pages of --pages, or only "
     "page N when --page is given.",
     {{"--page N", "The page to show (default 0)."},
      {"--all", "One row per page of the whole recording."},
      {"--pages A:B", "One row per page from A to B."},
      {"--step N", "Every N-th page only."},
      {"--json", "Print the fields as JSON."},
      {"--csv", "Print one CSV row per page (with --all or --pages)."},
      {"--xml", "Print the series XML of the recording (or of its pages)."},
      {"-o, --output OUT", "Write to OUT instead of standard output."},
      {"-y, --force", "Write over an existing OUT."},
      {"--start N", "A numbered series starts at file number N."},
      {"--allow-gaps", "Read a numbered series with missing numbers."}},
     {"kadrix meta rec.mrf --page 12", "kadrix meta rec.mrf --all --csv -o rec.csv",
      "kadrix meta rec.mrf --xml -o shot.xml"}},
    {"convert", "IN OUT | IN... --to EXT [--pages A:B] [--step N] [--crop X,Y,W,H] [--debayer] [--depth 8 ...] [-j N] [options]",
     "convert a recording to another format",
     "Reads IN page by page and writes OUT in the format that the extension of OUT names, carrying the "
     "per-frame metadata and the frame rate along. A numbered OUT (out_%06d.png) writes one file per page, "
     "numbered by the source page (--from-zero counts from 0); a single-image format needs such a name for "
     "more than one page. Written with --force over an earlier series, it replaces that series: the "
     "earlier files that would read back as part of the new one (those after its last number, without a "
     "gap, and between its numbers) are removed once every page is written, and named; files below its "
     "first number stay (a series written in parts).\n\n"
     "Pages of 9 to 16 bits go into 8-bit formats (JPEG, MPG, BMP) with --depth 8: the samples from LO to "
     "HI of --window become 0 to 255, --normalize takes LO and HI from the 0.5 % darkest and brightest "
     "samples of up to eight pages spread over those converted (one window for all), and --depth 8 alone keeps the top 8 bits of the declared depth (v >> 4 for 12-bit samples). Raw colour-mosaic pages become colour "
     "with --debayer (bilinear, in the mosaic's phase).\n\n"
     "With --to EXT every IN is converted, each to a file beside it named after it (run1.mrf to run1.mpt, "
     "or run1_%06d.png for a single-image format), and one line per input tells what was written; "
     "an input that fails is reported, leaves no file behind and stops no other.\n\n"
     "N workers read and convert pages at once, a bounded number of pages ahead; the files of a numbered "
     "series are written by the workers, a single file in page order. The outputs are the same for any N.\n\n"
     "A progress bar over the pages of all inputs, with pages per second and the time left, is shown on "
     "standard error when it is a terminal and the work takes more than a moment.\n\n"
     "Interrupted by Ctrl-C (SIGINT) or SIGTERM, convert stops after the page it is writing, closes OUT "
     "properly (its page count or index right), says which pages it holds and exits with status 130; a "
     "second signal ends it at once. A failed conversion removes the files it created. Every page written "
     "is in the file system's hands as soon as it is written, so a conversion that is killed keeps its "
     "pages (see kadrix repair).\n\n"
     "An IN cut short (its last pages missing or incomplete, as a copy or a recording that was stopped "
     "leaves it) is converted up to its last whole page: OUT holds those pages, closed properly, convert "
     "says \"page N onwards is missing; converted 0 to N-1\" and exits with status 1, or 0 with "
     "--allow-short.",
     {{"--to EXT", "Convert every IN to the format EXT names, beside the input."},
      {"--pages A:B", "Convert only pages A to B (of every input)."},
      {"-j N", "Workers (default: the processors available; 1 reads and writes in turn)."},
      {"--step N", "Every N-th page only."},
      {"--crop X,Y,W,H", "The W x H pixels from column X, row Y."},
      {"--debayer", "Colour from raw colour-mosaic samples."},
      {"--depth 8", "8-bit samples from deeper ones."},
      {"--window LO:HI", "With --depth 8: the sample values that become 0 and 255."},
      {"--normalize", "With --depth 8: the window from the pages' own samples."},
      {"--overlay LIST", "Burn into every page: frame (its number), time (elapsed), trigger (time from the "
                         "trigger, T+12.345 ms), irig (the IRIG time), scale (a scale bar), separated by commas."},
      {"--overlay-at C", "The overlay's corner: top-left (default), top-right, bottom-left or bottom-right."},
      {"--scale S", "Pixels per length for the scale bar: 25.4px/mm (or px/um, px/cm)."},
      {"--fps R", "Playback rate of MPG output (23.976 to 60) or of video output (MP4, MOV, M4V, MKV, AVI; any "
                  "rate up to 1000); the recorded rate stays in the record or the container's tag recorded_frame_rate."},
      {"--crf N", "H.264 quality, 0 (lossless) to 51 (default 18)."},
      {"--preset P", "H.264 speed against size: ultrafast ... medium (default) ... veryslow."},
      {"--chroma C", "H.264 chroma: 420 (default, plays everywhere; odd sizes padded) or 444."},
      {"--bits B", "H.264 samples: 8 (default) or 10 (deep pages then need no --depth 8)."},
      {"--codec C", "AVI output: mjpeg (default) or ffv1 (lossless)."},
      {"--rate R", "The recorded frame rate of OUT and of its records, for a source that keeps none (a "
                   "PNG or TIFF series) or a wrong one; elapsed times of records made anew follow it."},
      {"--quality Q", "JPEG quality from 1 to 100 (default 100)."},
      {"--compress M", "TIFF and MPT output compressed losslessly: lzw, deflate or none (default none)."},
      {"--png-level N", "PNG output's zlib level, 0 (fastest, largest) to 9 (smallest, slowest); default 6, "
                        "about the speed and size of other PNG writers. The pixels are the same at every level."},
      {"--from-zero", "Number the files of a numbered OUT from 0, not by the source page."},
      {"-y, --force", "Write over existing files."},
      {"--start N", "A numbered IN series starts at file number N."},
      {"--allow-gaps", "Read a numbered IN series with missing numbers."},
      {"--allow-short", "An IN cut short is converted up to its last whole page with status 0, not 1."},
      {"--atomic", "Write to a temporary name beside OUT and rename it into place at the end, so that OUT "
                   "is either the whole conversion or untouched."},
      {"--sync N", "Ask the storage device to keep the output after every N pages and at the end "
                   "(fdatasync), so that a power loss costs at most the last N pages; slower. Default 0: "
                   "left to the system."},
      {"--quiet", "Show no progress bar."}},
     {"kadrix convert rec.mrf rec.mpt", "kadrix convert rec.mcf frame_%06d.png --pages 100:199",
      "kadrix convert 'shot_*.tif' rec.mrf", "kadrix convert deep.mrf deep.mpg --depth 8 --normalize --fps 25",
      "kadrix convert run*.mrf --to tif -j 8",
      "kadrix convert rec.mrf talk.mp4 --fps 30 --crf 18 --overlay frame,trigger",
      "kadrix convert rec.mrf archive.mkv"}},
    {"repair", "FILE...", "make a recording's page count agree with the pages it holds",
     "A recording whose writer died, or a copy cut short, can hold more (or fewer) whole pages than its "
     "header, descriptor or index counts; kadrix info reports it as incomplete. repair sets the count of "
     "an MRF or MCF header, the FRAMES line of a BLD descriptor, or the index of a T2C recording (written "
     "anew after the last whole frame when there is none) to the whole pages the file holds, changes "
     "nothing else, and says what it changed. Files of other kinds are refused; a complete file is left "
     "as it is. For a numbered series (shot_%06d.tif) whose last file a writer left unfinished, repair "
     "renames that file to FILE.partial (removes it with --force); the whole files are left as they are.",
     {{"-y, --force", "Remove the unfinished last file of a series instead of renaming it."}},
     {"kadrix repair rec.mrf"}},
    {"view", "REC [REC...] [--port N] [--export-dir DIR]", "review recordings in the browser, frame by frame",
     "Starts a web server on this machine only (127.0.0.1) and prints its address, with a random access "
     "token in it; open that address in a browser on this machine. It serves until Ctrl-C. The page shows "
     "each recording at its true pixels with zoom and pan, a scrubber with the page number, the IRIG time "
     "and elapsed time of the frame's record and the frame rate, the record as a table and a histogram; "
     "deep data gets a display window (automatic from percentiles, or set), colour-mosaic data is shown "
     "demosaiced or raw. Keys: Left and Right one frame, Shift with them or Page Up and Page Down ten "
     "frames, Home and End the first and last page, Space play and pause, I and O the in and out marks, "
     "F fit, 1 to 8 zoom, T the trigger page. The status line shows the time from the trigger (T+ms), the "
     "exposure and the lock in use; the scrubber marks the trigger and the in and out marks. The mouse "
     "reads out pixel values, draws line profiles and rectangles, calibrates from two points and their "
     "distance (kept in REC.scale.json) and tracks features as `kadrix track` does.\n\n"
     "Several recordings open side by side, with their scrubbers locked together by page or by time stamp "
     "if wished. The range between the marks can be exported to any writable format, as `kadrix convert` "
     "writes it, into the export folder; an existing file is replaced only when confirmed in the page.\n\n"
     "Only the recordings named here and the viewer's own page files are served; every request needs "
     "the token.",
     {{"--port N", "Listen on port N (default: any free port)."},
      {"--export-dir DIR", "Folder for exports (default: the folder of the first recording)."},
      {"--scale PX", "Pixels per millimetre, for every recording without its own calibration file (REC.scale.json)."}},
     {"kadrix view rec.mrf", "kadrix view left.mrf right.mrf --export-dir /tmp/clips"}},
    {"extract", "FILE PAGE OUT [--crop X,Y,W,H] [--debayer] [--depth 8 ...] [-y]",
     "write one page to a single-image file",
     "Writes page PAGE of FILE, with its metadata record, to OUT in the format that the extension of OUT "
     "names. PAGE may be a range A:B with a numbered OUT. The page options are those of convert.",
     {{"--crop X,Y,W,H", "The W x H pixels from column X, row Y."},
      {"--step N", "With a range: every N-th page only."},
      {"--debayer", "Colour from raw colour-mosaic samples."},
      {"--depth 8", "8-bit samples (with --window LO:HI or --normalize)."},
      {"--window LO:HI", "With --depth 8: the sample values that become 0 and 255."},
      {"--normalize", "With --depth 8: the window from the pages' own samples."},
      {"--rate R", "The recorded frame rate of OUT and of its record."},
      {"--overlay LIST", "Burn in frame, time, trigger, irig, scale (as convert)."},
      {"--overlay-at C", "The overlay's corner (as convert)."},
      {"--scale S", "Pixels per length for the scale bar (as convert)."},
      {"--pages A:B", "With a range: only the pages from A to B of it."},
      {"--from-zero", "Number the files of a numbered OUT from 0, not by the source page."},
      {"-j N", "Workers for a range (default: the processors available)."},
      {"-y, --force", "Write over an existing OUT."},
      {"--start N", "A numbered series starts at file number N."},
      {"--allow-gaps", "Read a numbered series with missing numbers."}},
     {"kadrix extract rec.mrf 42 frame42.png", "kadrix extract rec.mrf 42 face.png --crop 100,80,64,64"}},
    {"track", "REC --at X,Y --page N --to M [--scale PX] [--template R] [--search S] [-o OUT]",
     "follow a feature from page to page and print its path as CSV",
     "Takes the look of the feature around pixel X,Y of page N (a square of 2R+1 pixels) and finds it on "
     "every page up to page M (also backwards) by normalised cross-correlation of the stored samples, "
     "within S pixels of where its last step says it should be, to a fraction of a pixel. Prints one row "
     "per page: page, from_trigger_s, x_px, y_px, x_mm, y_mm, v_mm_s (the speed since the page before). "
     "Millimetres come from --scale or the recording's calibration file REC.scale.json (which the viewer "
     "writes); without either those columns stay empty. The viewer's tracks use the same code and give "
     "the same numbers. A feature that is lost ends the table there, with an error that names the page.",
     {{"--at X,Y", "The feature's position on page N, in pixels (fractions allowed)."},
      {"--page N", "The page the feature is taken from."},
      {"--to M", "The last page to follow it to."},
      {"--scale PX", "Pixels per millimetre."},
      {"--template R", "Half the side of the feature's square (default 8)."},
      {"--search S", "How far it is looked for, in pixels (default 12)."},
      {"-o, --output OUT", "Write the CSV to OUT."},
      {"-y, --force", "Write over an existing OUT."}},
     {"kadrix track rec.mrf --at 412.5,300 --page 100 --to 900 --scale 12.4 -o path.csv"}},
    {"tag", "FILE [N [VALUE]] [--json]", "list, read or write the tags of a file",
     "Without N, lists the tags of FILE that are not 0. With N (0 to 63), prints tag N. With N and VALUE, "
     "stores VALUE (a decimal or 0x hexadecimal 32-bit number) as tag N. A write that would leave the file "
     "unreadable is undone and reported.",
     {{"--json", "Print the tags as JSON."}},
     {"kadrix tag clip.bmp", "kadrix tag clip.bmp 5 77"}},
    {"sheet", "FILE OUT.png [--cols C] [--count N] [--width W] [--pages A:B] [--step N] [--crop X,Y,W,H]",
     "write a contact sheet of evenly spaced pages",
     "Picks N evenly spaced pages of FILE (or every N-th with --step), scales them down and lays them out in "
     "C columns, each with its page number below it, so a recording can be seen at a glance. Colour-mosaic "
     "data is shown in colour (bilinear demosaic in the mosaic's phase).",
     {{"--cols C", "Number of columns (default 4)."},
      {"--count N", "Number of pages shown (default 16)."},
      {"--width W", "Width of one picture in pixels (default 160)."},
      {"--pages A:B", "Pick the pages from A to B only."},
      {"--step N", "Every N-th page instead of evenly spaced ones."},
      {"--crop X,Y,W,H", "Show the W x H pixels from column X, row Y."},
      {"--debayer", "Demosaic raw colour-mosaic pages before they are scaled (as convert)."},
      {"--depth 8", "8-bit samples from deeper ones (with --window LO:HI or --normalize)."},
      {"--window LO:HI", "With --depth 8: the sample values that become 0 and 255."},
      {"--normalize", "With --depth 8: the window from the pages' own samples."},
      {"--overlay LIST", "Burn into every picture: frame, time, trigger, irig, scale (as convert)."},
      {"--overlay-at C", "The overlay's corner (as convert)."},
      {"--scale S", "Pixels per length for the scale bar (as convert)."},
      {"-y, --force", "Write over an existing OUT."},
      {"--start N", "A numbered series starts at file number N."},
      {"--allow-gaps", "Read a numbered series with missing numbers."}},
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

void OptionNames(const CommandHelp& command, std::set<std::string>* valued, std::set<std::string>* flags) {
    for (const Option& o : command.options) {
        // "-o, --output OUT": names up to the first word that is no option.
        std::vector<std::string> names;
        std::string flag = o.flag;
        bool value = false;
        size_t pos = 0;
        while (pos < flag.size()) {
            size_t end = flag.find_first_of(", ", pos);
            if (end == std::string::npos) end = flag.size();
            std::string word = flag.substr(pos, end - pos);
            pos = flag.find_first_not_of(", ", end);
            if (pos == std::string::npos) pos = flag.size();
            if (word.empty()) continue;
            if (word[0] == '-') {
                names.push_back(word);
            } else {
                value = true;
                break;
            }
        }
        for (const std::string& n : names) (value ? valued : flags)->insert(n);
    }
}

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
    out += ".SH \"EXIT STATUS\"\n0 on success, 1 when an operation failed, 2 for wrong usage, 130 when "
           "interrupted by a signal.\n";
    return out;
}

}  // namespace cli

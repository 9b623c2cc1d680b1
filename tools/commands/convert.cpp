// kadrix convert: any readable recording to any writable format, one input
// or many.
#include <set>

#include "commands.h"
#include "convert_jobs.h"
#include "errors.h"
#include "format_table.h"
#include "series.h"
#include "shared_options.h"
#include "source.h"

namespace cli {

namespace {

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

}  // namespace

const Command commands::convert = {
    "convert", "IN OUT | IN... --to EXT [--pages A:B] [--step N] [--crop X,Y,W,H] [--debayer] [--depth 8 ...] [-j N] [options]",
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
    {
        Text("--to", "EXT", "Convert every IN to the format EXT names, beside the input."),
        Text("--pages", "A:B", "Convert only pages A to B (of every input)."),
        JobsOption("Workers (default: the processors available; 1 reads and writes in turn)."),
        StepOption(),
        CropOption(),
        DebayerOption(),
        DepthOption(),
        WindowOption(),
        NormalizeOption(),
        OverlayOption("Burn into every page: frame (its number), time (elapsed), trigger (time from the "
            "trigger, T+12.345 ms), irig (the IRIG time), scale (a scale bar), separated by commas."),
        OverlayAtOption("The overlay's corner: top-left (default), top-right, bottom-left or bottom-right."),
        ScaleOption("Pixels per length for the scale bar: 25.4px/mm (or px/um, px/cm)."),
        Text("--fps", "R", "Playback rate of MPG output (23.976 to 60) or of video output (MP4, MOV, M4V, MKV, AVI; any "
            "rate up to 1000); the recorded rate stays in the record or the container's tag recorded_frame_rate."),
        Integer("--crf", "N", 0, 51, "H.264 quality, 0 (lossless) to 51 (default 18)."),
        Text("--preset", "P", "H.264 speed against size: ultrafast ... medium (default) ... veryslow."),
        Text("--chroma", "C", "H.264 chroma: 420 (default, plays everywhere; odd sizes padded) or 444."),
        Text("--bits", "B", "H.264 samples: 8 (default) or 10 (deep pages then need no --depth 8)."),
        Flag("--video-compact", "H.264 output about the size ffmpeg makes (look-ahead, B-frames), for sharing; a "
            "killed convert then leaves only the pages up to a key frame, not every page written (the default)."),
        Text("--codec", "C", "AVI output: mjpeg (default) or ffv1 (lossless)."),
        RateOption("The recorded frame rate of OUT and of its records, for a source that keeps none (a "
            "PNG or TIFF series) or a wrong one; elapsed times of records made anew follow it."),
        Integer("--quality", "Q", 1, 100, "JPEG quality from 1 to 100 (default 100)."),
        Text("--compress", "M", "TIFF and MPT output compressed losslessly: lzw, deflate or none (default none)."),
        Integer("--png-level", "N", 0, 9, "PNG output's zlib level, 0 (fastest, largest) to 9 (smallest, slowest); default 6, "
            "about the speed and size of other PNG writers. The pixels are the same at every level."),
        Flag("--from-zero", "Number the files of a numbered OUT from 0, not by the source page."),
        ForceOption("Write over existing files."),
        StartOption("A numbered IN series starts at file number N."),
        AllowGapsOption("Read a numbered IN series with missing numbers."),
        Flag("--allow-short", "An IN cut short is converted up to its last whole page with status 0, not 1."),
        Flag("--atomic", "Write to a temporary name beside OUT and rename it into place at the end, so that OUT "
            "is either the whole conversion or untouched."),
        Integer("--sync", "N", 0, 1 << 30, "Ask the storage device to keep the output after every N pages and at the end "
            "(fdatasync), so that a power loss costs at most the last N pages; slower. Default 0: "
            "left to the system."),
        Flag("--quiet", "Show no progress bar."),
    },
    {"kadrix convert rec.mrf rec.mpt", "kadrix convert rec.mcf frame_%06d.png --pages 100:199",
     "kadrix convert 'shot_*.tif' rec.mrf", "kadrix convert deep.mrf deep.mpg --depth 8 --normalize --fps 25",
     "kadrix convert run*.mrf --to tif -j 8",
     "kadrix convert rec.mrf talk.mp4 --fps 30 --crf 18 --overlay frame,trigger",
     "kadrix convert rec.mrf archive.mkv"},
    ConvertCommand,
};

}  // namespace cli

// kadrix extract: one page, or a range of pages, to single-image files.
#include "commands.h"
#include "convert_jobs.h"
#include "errors.h"
#include "series.h"
#include "shared_options.h"
#include "source.h"

namespace cli {

namespace {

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

}  // namespace

const Command commands::extract = {
    "extract", "FILE PAGE OUT [--crop X,Y,W,H] [--debayer] [--depth 8 ...] [-y]",
    "write one page to a single-image file",
    "Writes page PAGE of FILE, with its metadata record, to OUT in the format that the extension of OUT "
    "names. PAGE may be a range A:B with a numbered OUT. The page options are those of convert.",
    {
        CropOption(),
        StepOption("With a range: every N-th page only."),
        DebayerOption(),
        DepthOption("8-bit samples (with --window LO:HI or --normalize)."),
        WindowOption(),
        NormalizeOption(),
        RateOption("The recorded frame rate of OUT and of its record."),
        OverlayOption(),
        OverlayAtOption(),
        ScaleOption(),
        Text("--pages", "A:B", "With a range: only the pages from A to B of it."),
        Flag("--from-zero", "Number the files of a numbered OUT from 0, not by the source page."),
        JobsOption("Workers for a range (default: the processors available)."),
        ForceOption(),
        StartOption(),
        AllowGapsOption(),
    },
    {"kadrix extract rec.mrf 42 frame42.png", "kadrix extract rec.mrf 42 face.png --crop 100,80,64,64"},
    ExtractCommand,
};

}  // namespace cli

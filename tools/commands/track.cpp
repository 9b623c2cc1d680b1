// kadrix track: the command line of the feature tracker (track.cpp).
#include <cmath>
#include <cstdlib>

#include "commands.h"
#include "errors.h"
#include "shared_options.h"
#include "track.h"

namespace cli {

namespace {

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
    settings.templateRadius = static_cast<int>(a.Int("--template"));
    settings.searchRadius = static_cast<int>(a.Int("--search"));
    if (!a.Value("--output", &output)) a.Value("-o", &output);
    return TrackCommand(a.positional[0], x, y, PageArgument(a, page), PageArgument(a, to),
                        a.Number("--scale", 0), settings, output, Force(a));
}

}  // namespace

const Command commands::track = {
    "track", "REC --at X,Y --page N --to M [--scale PX] [--template R] [--search S] [-o OUT]",
    "follow a feature from page to page and print its path as CSV",
    "Takes the look of the feature around pixel X,Y of page N (a square of 2R+1 pixels) and finds it on "
    "every page up to page M (also backwards) by normalised cross-correlation of the stored samples, "
    "within S pixels of where its last step says it should be, to a fraction of a pixel. Prints one row "
    "per page: page, from_trigger_s, x_px, y_px, x_mm, y_mm, v_mm_s (the speed since the page before). "
    "Millimetres come from --scale or the recording's calibration file REC.scale.json (which the viewer "
    "writes); without either those columns stay empty. The viewer's tracks use the same code and give "
    "the same numbers. A feature that is lost ends the table there, with an error that names the page.",
    {
        Text("--at", "X,Y", "The feature's position on page N, in pixels (fractions allowed)."),
        Text("--page", "N", "The page the feature is taken from."),
        Text("--to", "M", "The last page to follow it to."),
        Number("--scale", "PX", 1e-9, 1e9, "Pixels per millimetre."),
        Integer("--template", "R", 1, 64, "Half the side of the feature's square.").Default(TrackSettings().templateRadius),
        Integer("--search", "S", 1, 256, "How far it is looked for, in pixels.").Default(TrackSettings().searchRadius),
        Text("-o, --output", "OUT", "Write the CSV to OUT."),
        ForceOption(),
    },
    {"kadrix track rec.mrf --at 412.5,300 --page 100 --to 900 --scale 12.4 -o path.csv"},
    TrackEntry,
};

}  // namespace cli

// The options that several commands share, read in one place so that each
// means the same wherever it is given.
#ifndef KADRIX_TOOL_SHARED_OPTIONS_H
#define KADRIX_TOOL_SHARED_OPTIONS_H

#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "overlay.h"
#include "series.h"
#include "source.h"
#include "transform.h"

namespace cli {

// The records of the options several commands take, so that each takes
// the same everywhere; a command whose help says it otherwise gives its own
// words, the others take these.
Option StartOption(const char* text = "A numbered series starts at file number N.");
Option AllowGapsOption(const char* text = "Read a numbered series with missing numbers.");
Option ForceOption(const char* text = "Write over an existing OUT.");
Option StepOption(const char* text = "Every N-th page only.");
Option JobsOption(const char* text);
Option CropOption(const char* text = "The W x H pixels from column X, row Y.");
Option DebayerOption(const char* text = "Colour from raw colour-mosaic samples.");
Option DepthOption(const char* text = "8-bit samples from deeper ones.");
Option WindowOption();
Option NormalizeOption();
Option RateOption(const char* text);
Option OverlayOption(const char* text = "Burn in frame, time, trigger, irig, scale (as convert).");
Option OverlayAtOption(const char* text = "The overlay's corner (as convert).");
Option ScaleOption(const char* text = "Pixels per length for the scale bar (as convert).");

// -y, --force: write over existing files.
bool Force(const Args& a);
// --start N, --allow-gaps: how a numbered input series is found.
SeriesOptions ParseSeriesOptions(const Args& a);
// --crop, --debayer, --depth 8, --window, --normalize, --rate.
PageOptions ParsePageOptions(const Args& a);
// --overlay, --overlay-at, --scale.
OverlayOptions ParseOverlay(const Args& a);
// The source pages a command works on: --pages A:B (or `range`), every
// --step N-th.
std::vector<int> ParseSelection(const Args& a, const Source& src, const std::string& range = "");

}  // namespace cli

#endif

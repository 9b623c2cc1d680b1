// The options that several commands share, read in one place so that each
// means the same wherever it is given.
#ifndef KADRIX_TOOL_SHARED_OPTIONS_H
#define KADRIX_TOOL_SHARED_OPTIONS_H

#include <string>
#include <vector>

#include "args.h"
#include "overlay.h"
#include "series.h"
#include "source.h"
#include "transform.h"

namespace cli {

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

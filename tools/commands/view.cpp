// kadrix view: the command line of the browser viewer (view.cpp).
#include "commands.h"
#include "view.h"

namespace cli {

namespace {

int ViewEntry(const Args& a) {
    Arity(a, 1, 16);
    ViewOptions options;
    options.recordings = a.positional;
    options.port = static_cast<int>(a.Int("--port", 0));
    a.Value("--export-dir", &options.exportDir);
    options.pxPerMm = a.Number("--scale", 0);
    return ViewCommand(options);
}

}  // namespace

const Command commands::view = {
    "view", "REC [REC...] [--port N] [--export-dir DIR]", "review recordings in the browser, frame by frame",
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
    {
        Integer("--port", "N", 0, 65535, "Listen on port N (default: any free port)."),
        Text("--export-dir", "DIR", "Folder for exports (default: the folder of the first recording)."),
        Number("--scale", "PX", 1e-9, 1e9, "Pixels per millimetre, for every recording without its own calibration file (REC.scale.json)."),
    },
    {"kadrix view rec.mrf", "kadrix view left.mrf right.mrf --export-dir /tmp/clips"},
    ViewEntry,
};

}  // namespace cli

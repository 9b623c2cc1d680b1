// Text and a scale bar burnt into pages: the frame number, the elapsed time,
// the time from the trigger, the IRIG time, a scale bar. One renderer for
// every output that shows pages (convert, extract, sheet, the viewer's
// export), so a page looks the same wherever it is burnt in.
#ifndef KADRIX_TOOL_OVERLAY_H
#define KADRIX_TOOL_OVERLAY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Kadrix.h"
#include "image.h"
#include "layout.h"
#include "record.h"

namespace cli {

enum class Corner { TopLeft, TopRight, BottomLeft, BottomRight };

// --overlay frame,time,trigger,irig,scale  --overlay-at CORNER  --scale 25.4px/mm
struct OverlayOptions {
    bool frame = false, time = false, trigger = false, irig = false, scale = false;
    Corner at = Corner::TopLeft;
    double pixelsPerMm = 0;  // --scale; the scale bar needs it
    bool any() const { return frame || time || trigger || irig || scale; }
};

// The options from their texts (empty for an option not given); a wrong one
// throws Usage naming it.
OverlayOptions ParseOverlayOptions(const std::string& items, const std::string& at, const std::string& scale,
                                   const std::string& command);

// What one page shows: its lines of text, top first.
struct OverlayPage {
    int page = 0;                    // the source page number
    const Record* record = nullptr;  // its record, null or empty for none
    double frameRate = 0;            // of the recording, for times without records
    std::string fromTrigger;    // "T+12.345 ms"; empty when the recording has no trigger
};
std::vector<std::string> OverlayLines(const OverlayOptions& options, const OverlayPage& page);

// Where the overlay draws: rows of samples in the library's layout (grey, or
// blue-green-red), 1 byte or 16-bit host-order words a sample.
struct Canvas {
    uint8_t* pixels = nullptr;
    int width = 0, height = 0;
    size_t rowBytes = 0;
    int channels = 1;
    int sampleBytes = 1;
    unsigned light = 255, dark = 0;  // the sample values of the text and of its box
};
// The canvas of a page of `info` laid out as `layout` (a palette page gets
// its brightest and darkest entries).
Canvas PageCanvas(const _GFILE_INFO& info, const Layout& layout, const tagRGBQUAD* palette, uint8_t* pixels);
Canvas PictureCanvas(Picture* picture);

// Draws the lines in a dark box in the chosen corner, and the scale bar when
// asked, at a size that stays readable from 640 x 480 to 4K. Whatever does not
// fit the canvas is clipped.
void DrawOverlay(const Canvas& canvas, const OverlayOptions& options, const std::vector<std::string>& lines);

// The size of one dot of the font on a canvas of this size (1 up to 480 rows).
int OverlayDotSize(int width, int height);

}  // namespace cli

#endif

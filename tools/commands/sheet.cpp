// kadrix sheet: a contact sheet of evenly spaced pages.
#include <algorithm>
#include <cstdio>

#include "commands.h"
#include "errors.h"
#include "files.h"
#include "image.h"
#include "overlay.h"
#include "record.h"
#include "shared_options.h"
#include "source.h"
#include "transform.h"

namespace cli {

namespace {

int SheetCommand(const Args& a) {
    Arity(a, 2, 2);
    int columns = static_cast<int>(a.Int("--cols"));
    int count = static_cast<int>(a.Int("--count"));
    int width = static_cast<int>(a.Int("--width"));
    Source src(a.positional[0], ParseSeriesOptions(a));
    std::vector<int> selection = ParseSelection(a, src);
    CheckTargets({a.positional[1]}, InputFiles(src), Force(a));
    std::vector<int> shown;
    const int span = static_cast<int>(selection.size());
    if (a.values.count("--step")) {
        // Every N-th page, as many as --count allows.
        for (int i = 0; i < span && i < count; ++i) shown.push_back(selection[static_cast<size_t>(i)]);
    } else {
        count = std::min(count, span);
        for (int i = 0; i < count; ++i)
            shown.push_back(selection[count == 1 ? 0 : static_cast<size_t>(static_cast<long long>(i) * (span - 1) / (count - 1))]);
    }
    PageTransform transform(src, ParsePageOptions(a), shown);
    const OverlayOptions overlay = ParseOverlay(a);
    const TriggerTimes trigger = overlay.trigger ? FindTriggerTimes(src) : TriggerTimes();
    std::vector<Picture> tiles;
    std::vector<uint8_t> pixels, changed;
    Record record;
    for (int page : shown) {
        src.Read(page, &pixels, &record);
        if (!transform.identity()) transform.Apply(pixels, &changed);
        tiles.push_back(ScaleDown(ToPicture(transform.info(), transform.layout(), transform.palette(),
                                            transform.identity() ? pixels : changed),
                                  width));
        if (overlay.any()) {
            OverlayPage tile;
            tile.page = page;
            tile.record = &record;
            tile.frameRate = src.frameRate();
            tile.fromTrigger = FromTrigger(trigger, page);
            DrawOverlay(PictureCanvas(&tiles.back()), overlay, OverlayLines(overlay, tile));
        }
    }
    WritePicture(a.positional[1], ContactSheet(tiles, shown, columns));
    printf("%s\n", a.positional[1].c_str());
    return 0;
}

}  // namespace

const Command commands::sheet = {
    "sheet", "FILE OUT.png [--cols C] [--count N] [--width W] [--pages A:B] [--step N] [--crop X,Y,W,H]",
    "write a contact sheet of evenly spaced pages",
    "Picks N evenly spaced pages of FILE (or every N-th with --step), scales them down and lays them out in "
    "C columns, each with its page number below it, so a recording can be seen at a glance. Colour-mosaic "
    "data is shown in colour (bilinear demosaic in the mosaic's phase).",
    {
        Integer("--cols", "C", 1, 64, "Number of columns.").Default(4),
        Integer("--count", "N", 1, 1024, "Number of pages shown.").Default(16),
        Integer("--width", "W", 8, 4096, "Width of one picture in pixels.").Default(160),
        Text("--pages", "A:B", "Pick the pages from A to B only."),
        StepOption("Every N-th page instead of evenly spaced ones."),
        CropOption("Show the W x H pixels from column X, row Y."),
        DebayerOption("Demosaic raw colour-mosaic pages before they are scaled (as convert)."),
        DepthOption("8-bit samples from deeper ones (with --window LO:HI or --normalize)."),
        WindowOption(),
        NormalizeOption(),
        OverlayOption("Burn into every picture: frame, time, trigger, irig, scale (as convert)."),
        OverlayAtOption(),
        ScaleOption(),
        ForceOption(),
        StartOption(),
        AllowGapsOption(),
    },
    {"kadrix sheet rec.mrf rec.png --cols 6 --count 24"},
    SheetCommand,
};

}  // namespace cli

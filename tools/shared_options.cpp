// The options that several commands share, read in one place.
#include "shared_options.h"

#include <algorithm>

#include "errors.h"
#include "text.h"

namespace cli {

Option StartOption(const char* text) { return Integer("--start", "N", 0, 0x7fffffff, text); }
Option AllowGapsOption(const char* text) { return Flag("--allow-gaps", text); }
Option ForceOption(const char* text) { return Flag("-y, --force", text); }
Option StepOption(const char* text) { return Integer("--step", "N", 1, 0x7fffffff, text); }
Option JobsOption(const char* text) { return Integer("-j", "N", 1, 1024, text); }
Option CropOption(const char* text) { return Text("--crop", "X,Y,W,H", text); }
Option DebayerOption(const char* text) { return Flag("--debayer", text); }
Option DepthOption(const char* text) { return Integer("--depth", "8", 8, 8, text); }
Option WindowOption() { return Text("--window", "LO:HI", "With --depth 8: the sample values that become 0 and 255."); }
Option NormalizeOption() { return Flag("--normalize", "With --depth 8: the window from the pages' own samples."); }
Option RateOption(const char* text) { return Text("--rate", "R", text); }
Option OverlayOption(const char* text) { return Text("--overlay", "LIST", text); }
Option OverlayAtOption(const char* text) { return Text("--overlay-at", "C", text); }
Option ScaleOption(const char* text) { return Text("--scale", "S", text); }

bool Force(const Args& a) { return a.Has("--force") || a.Has("-y"); }

SeriesOptions ParseSeriesOptions(const Args& a) {
    SeriesOptions o;
    o.start = a.Int("--start", -1);
    o.allowGaps = a.Has("--allow-gaps");
    return o;
}

namespace {

// "X,Y,W,H" or "LO:HI": numbers from 0 separated by `sep`.
std::vector<long long> Numbers(const Args& a, const std::string& option, const std::string& text, char sep, size_t count,
                               const std::string& form) {
    std::vector<long long> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = std::min(text.find(sep, pos), text.size());
        long long n;
        if (!ParseInt(text.substr(pos, end - pos), &n) || n < 0 || n > 0x7fffffff) break;
        out.push_back(n);
        pos = end + 1;
    }
    if (out.size() != count) BadUsage(option + " " + text + ": expected " + form, a.command);
    return out;
}

}  // namespace

PageOptions ParsePageOptions(const Args& a) {
    PageOptions o;
    std::string v;
    if (a.Value("--crop", &v)) {
        std::vector<long long> n = Numbers(a, "--crop", v, ',', 4, "X,Y,W,H with a width and height from 1");
        if (n[2] == 0 || n[3] == 0) BadUsage("--crop " + v + ": the width and height must be at least 1", a.command);
        o.crop = true;
        o.cropX = static_cast<int>(n[0]);
        o.cropY = static_cast<int>(n[1]);
        o.cropW = static_cast<int>(n[2]);
        o.cropH = static_cast<int>(n[3]);
    }
    o.debayer = a.Has("--debayer");
    o.depth = static_cast<int>(a.Int("--depth", 0));
    if (a.Value("--window", &v)) {
        std::vector<long long> n = Numbers(a, "--window", v, ':', 2, "LO:HI, the sample values shown as 0 and 255");
        if (n[1] <= n[0]) BadUsage("--window " + v + ": HI must be above LO", a.command);
        o.window = true;
        o.low = n[0];
        o.high = n[1];
    }
    o.normalize = a.Has("--normalize");
    if (a.Value("--rate", &v)) {
        char* end = nullptr;
        const double rate = strtod(v.c_str(), &end);
        if (!end || *end || !(rate > 0) || rate > 1e7)
            BadUsage("--rate " + v + ": expected frames per second above 0 (like 1000 or 29.97)", a.command);
        o.rate = static_cast<float>(rate);
    }
    if (o.window && o.normalize) BadUsage("--window and --normalize exclude each other", a.command);
    if ((o.window || o.normalize) && o.depth != 8)
        BadUsage(std::string(o.window ? "--window" : "--normalize") + " goes with --depth 8", a.command);
    return o;
}

OverlayOptions ParseOverlay(const Args& a) {
    std::string items, at, scale;
    a.Value("--overlay", &items);
    a.Value("--overlay-at", &at);
    a.Value("--scale", &scale);
    return ParseOverlayOptions(items, at, scale, a.command);
}

// The source pages a command works on: --pages A:B (or `range`), every
// --step N-th.
std::vector<int> ParseSelection(const Args& a, const Source& src, const std::string& range) {
    int first = 0, last = src.pages() - 1;
    std::string text = range;
    if (!text.empty() || a.Value("--pages", &text)) ParseRange(text, src.pages(), &first, &last, a.command, src.path());
    const int step = static_cast<int>(a.Int("--step", 1));
    std::vector<int> pages;
    for (long long p = first; p <= last; p += step) pages.push_back(static_cast<int>(p));
    return pages;
}

}  // namespace cli

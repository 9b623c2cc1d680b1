// The library's table of formats and its result codes, in the words of the tool.
#include "format_table.h"

#include <cctype>
#include <cstring>

namespace cli {

std::string FormatName(int type) {
    char ext[16] = {};
    if (type == 0 || GetExtFromGFileType(type, ext) != 0) return "";
    std::string name(ext);
    for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return name;
}

// The tool's words for the library's result codes, in one table; "%s" is the
// format's name.
const struct {
    int code;
    const char* words;
} kResultWords[] = {
    {GFILE_ERR_FORMAT, "not a %s file"},
    {GFILE_ERR_UNSUPPORTED, "not supported for %s files"},
    {GFILE_ERR_READ, "cannot open or read"},
    {GFILE_ERR_WRITE, "cannot create or write"},
    {GFILE_ERR_HANDLE, "cannot open the file or reach the page"},
    {GFILE_ERR_READONLY, "%s files cannot be written"},
};

// Whether the library gave words for the last failure (they say it all).
bool LibraryRefused() {
    char why[8];
    return GetGFileRefusal(why, sizeof why) == 0;
}

std::string ResultText(int rc, int type) {
    // The library's own words for what it refused, where it gives them.
    if (rc < 0) {
        char why[512];
        if (GetGFileRefusal(why, sizeof why) == 0 && why[0]) return why;
    }
    const std::string fmt = FormatName(type);
    for (const auto& r : kResultWords) {
        if (r.code != rc) continue;
        std::string text = r.words;
        size_t at = text.find("%s");
        if (at != std::string::npos) text.replace(at, 2, fmt);
        return text;
    }
    return "failed (result " + std::to_string(rc) + ")";
}

const std::vector<GFILE_FORMAT>& Formats() {
    static const std::vector<GFILE_FORMAT> rows = [] {
        std::vector<GFILE_FORMAT> v;
        GFILE_FORMAT f;
        for (int i = 0; GetGFileFormat(i, &f) == 0; ++i) v.push_back(f);
        return v;
    }();
    return rows;
}

const GFILE_FORMAT& FormatOf(int type) {
    static const GFILE_FORMAT unknown{};
    for (const GFILE_FORMAT& f : Formats())
        if (f.type == type) return f;
    return unknown;
}

bool FormatKeeps(const GFILE_FORMAT& format, const _GFILE_INFO& info) {
    const unsigned bpp = info.bitsPerPixel;
    unsigned depths = 0, depth = bpp;
    if (info.bayer) {
        depths = format.mosaicDepths;
        depth = bpp / 3;
        if (info.bayerPattern > 3 || !(format.mosaicPhases & (1u << info.bayerPattern))) return false;
    } else {
        switch (info.colorFormat) {
            case 0: depths = format.greyDepths; break;
            case 1: depths = format.paletteDepths; break;
            case 2: depths = format.rgbDepths, depth = bpp / 3; break;
            // Described as the readers report them: grey+alpha by the depth of
            // a sample, RGBA by its colour samples (8-bit RGBA as 24 or 32).
            case 3: depths = format.greyAlphaDepths; break;
            case 4: depths = format.rgbAlphaDepths, depth = bpp == 24 || bpp == 32 ? 8 : bpp / 3; break;
            default: return false;
        }
    }
    return depth >= 1 && depth <= 32 && (depths & (1u << (depth - 1))) != 0;
}

std::vector<int> KnownTypes() {
    std::vector<int> types;
    for (const GFILE_FORMAT& f : Formats()) types.push_back(f.type);
    return types;
}

std::string TagName(int type, int tag) {
    char name[128];
    return GetGFileTagName(type, tag, name, sizeof name) == 0 ? name : "";
}

}  // namespace cli

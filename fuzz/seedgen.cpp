// Writes the seed corpora: small valid files made by the library itself,
// one folder per harness (seedgen OUTDIR).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Kadrix.h"

namespace {

const char* const kFileTypes[] = {"tif", "mpt", "bmp", "jpg", "png", "tp2", "t2c", "fba",
                                  "dpx", "mrf", "mcf", "bld", "dvcr", "mpg"};

void MakeDir(const std::string& dir) { mkdir(dir.c_str(), 0755); }

// Writes `pages` pages of a small moving pattern; false when the type refuses.
bool WriteSeed(const std::string& path, unsigned bpp, int pages) {
    CBaseFile* handle = nullptr;
    if (OpenGFile(path.c_str(), &handle) != 0) return false;
    _GFILE_INFO info{};
    info.size = sizeof info;
    info.width = 16;
    info.height = 8;
    info.bitsPerPixel = bpp;
    info.colorFormat = bpp == 8 ? 1 : 2;
    info.frameRate = 25.0f;
    info.hasBorderData = 1;
    tagRGBQUAD palette[256];
    handle->ResetRGBPalette(palette, 256);
    BORDER_DATA record;
    SetDefaultBorder(&record, 0);
    std::vector<unsigned char> pixels(16 * 8 * (bpp / 8));
    bool ok = true;
    for (int page = 0; page < pages && ok; ++page) {
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7 + page * 31);
        record.frameNumber = static_cast<uint16_t>(page);
        ok = WriteGFilePage(handle, page, pages, &info, palette, reinterpret_cast<unsigned char*>(&record),
                            pixels.data()) == 0;
    }
    CloseGFile(handle);
    return ok;
}

void WriteText(const std::string& path, const char* text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    fputs(text, f);
    fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: seedgen OUTDIR\n");
        return 2;
    }
    std::string out = argv[1];
    MakeDir(out);
    int written = 0;
    for (const char* ext : kFileTypes) {
        std::string dir = out + "/" + ext;
        MakeDir(dir);
        // Seeds are written where the harness reads them; the sidecar and
        // descriptor files that some writers add beside them are harmless.
        written += WriteSeed(dir + "/grey." + ext, 8, 2);
        written += WriteSeed(dir + "/colour." + ext, 24, 2);
    }
    // The MPEG harness shares the MPG seeds.
    MakeDir(out + "/mpeg");
    written += WriteSeed(out + "/mpeg/grey.mpg", 8, 3);
    written += WriteSeed(out + "/mpeg/colour.mpg", 24, 2);

    MakeDir(out + "/xml");
    WriteText(out + "/xml/series.xml",
              "<?xml version=\"1.0\"?>\n<BorderData>\n<Frame>\n<CameraID>3</CameraID>\n"
              "<CameraName>cam</CameraName>\n<Date>10/08/12</Date>\n<Time>14:05:09</Time>\n"
              "<FrameRate>1000</FrameRate>\n<Width>640</Width>\n<Height>480</Height>\n"
              "<IrigPresent>True</IrigPresent>\n<IrigDays>123</IrigDays>\n<WhiteBalanceRed>1.5</WhiteBalanceRed>\n"
              "</Frame>\n<Frame>\n<FrameNumber>1</FrameNumber>\n<RecordMode>Trigger2</RecordMode>\n</Frame>\n"
              "</BorderData>\n");
    MakeDir(out + "/dsc");
    // The BLD writer leaves its descriptor beside the sequence.
    std::string bldDir = out + "/bld";
    std::string cmd = "cp " + bldDir + "/*.DSC " + out + "/dsc/ 2>/dev/null";
    if (system(cmd.c_str()) != 0) {
    }
    printf("%d seed files in %s\n", written, out.c_str());
    return 0;
}

// Writes the seed corpora: small valid files made by the library itself,
// one folder per harness (seedgen OUTDIR).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Kadrix.h"

namespace {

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
    // TP2 and T2C pages carry their record, in camera byte order, behind the
    // pixels; the other writers ignore the extra bytes.
    size_t frame = 16 * 8 * (bpp / 8);
    std::vector<unsigned char> pixels(frame + sizeof record);
    BORDER_DATA camera = record;
    camera.sensorType = bpp == 8 ? 2 : 1;
    camera.imageWidth = 16;
    camera.imageHeight = 8;
    ChangeBorderEndianess(&camera);
    memcpy(pixels.data() + frame, &camera, sizeof camera);
    bool ok = true;
    for (int page = 0; page < pages && ok; ++page) {
        for (size_t i = 0; i < frame; ++i) pixels[i] = static_cast<unsigned char>(i * 7 + page * 31);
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

std::string ReadAll(const std::string& path) {
    std::string bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    fclose(f);
    return bytes;
}

void WriteAll(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    if (fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) fprintf(stderr, "short write: %s\n", path.c_str());
    fclose(f);
}

// Seeds are written with names relative to their folder, because the BLD
// descriptor is looked for under the upper-cased path.
int WriteSeeds(const std::string& dir, const char* ext, int pages) {
    MakeDir(dir);
    if (chdir(dir.c_str()) != 0) return 0;
    int written = 0;
    for (unsigned bpp : {8u, 24u}) {
        std::string name = std::string(bpp == 8 ? "grey" : "colour") + "." + ext;
        if (!WriteSeed(name, bpp, pages)) continue;
        ++written;
        if (std::string(ext) == "bld") {
            // The BLD harness takes the descriptor, a NUL and the frames.
            std::string dsc = std::string(bpp == 8 ? "GREY" : "COLOUR") + ".DSC";
            WriteAll(name, ReadAll(dsc) + std::string(1, '\0') + ReadAll(name));
            remove(dsc.c_str());
        }
        // Sidecars the writers leave beside the seed are not inputs.
        remove((name + ".extra.bin").c_str());
    }
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: seedgen OUTDIR\n");
        return 2;
    }
    std::string out = argv[1];
    MakeDir(out);
    char cwd[4096];
    if (out[0] != '/' && getcwd(cwd, sizeof cwd)) out = std::string(cwd) + "/" + out;
    int written = 0;
    // One folder per format with a class, as the harnesses are made.
    GFILE_FORMAT format;
    for (int i = 0; GetGFileFormat(i, &format) == 0; ++i)
        if (format.hasClass) written += WriteSeeds(out + "/" + format.ext, format.ext, 2);
    // The MPEG harness shares the MPG seeds (three pages of grey).
    written += WriteSeeds(out + "/mpeg", "mpg", 3);

    MakeDir(out + "/xml");
    WriteText(out + "/xml/series.xml",
              "<?xml version=\"1.0\"?>\n<BorderData>\n<Frame>\n<CameraID>3</CameraID>\n"
              "<CameraName>cam</CameraName>\n<Date>10/08/12</Date>\n<Time>14:05:09</Time>\n"
              "<FrameRate>1000</FrameRate>\n<Width>640</Width>\n<Height>480</Height>\n"
              "<IrigPresent>True</IrigPresent>\n<IrigDays>123</IrigDays>\n<WhiteBalanceRed>1.5</WhiteBalanceRed>\n"
              "</Frame>\n<Frame>\n<FrameNumber>1</FrameNumber>\n<RecordMode>Trigger2</RecordMode>\n</Frame>\n"
              "</BorderData>\n");
    MakeDir(out + "/dsc");
    WriteText(out + "/dsc/seq.dsc",
              "# QIB generated DSC file\r\nSEQUENCENAME:QIB-BLD File\r\nDATE:22.12.26\r\nRESOLUTION:640x480\r\n"
              "FRAMES:3\r\nCOLORSPACE:GREY\r\nFRAMES/S:500.000000\r\nUNITS:0.000000\r\nTRIGGER:0.000000\r\n"
              "FIRSTFRAME:0.000000\r\nASPECT:1\r\nCAMERAS:1\r\nPULSEPARATION:0\r\nTILEDAIMAGES:0\r\n");
    printf("%d seed files in %s\n", written, out.c_str());
    return 0;
}

// Border data from a series XML file against bare stdio reading the same
// lines, and the byte-order conversion against a plain copy of the record.
#include <cstring>
#include <string>

#include "Kadrix.h"
#include "benchutil.h"

namespace {

benchutil::ScratchDir g_dir;

// A series of `frames` frames with the elements an acquisition program writes.
std::string WriteSeries(int frames) {
    std::string path = g_dir / ("series" + std::to_string(frames) + ".xml");
    FILE* f = fopen(path.c_str(), "w");
    fputs("<BorderData>\n", f);
    for (int k = 0; k < frames; ++k) {
        fprintf(f,
                "  <Frame>\n    <CameraID>1</CameraID>\n    <CameraName>Cam</CameraName>\n"
                "    <Date>08/10/06</Date>\n    <Time>19:06:19</Time>\n    <Exposure>15707</Exposure>\n"
                "    <Format>TIFF</Format>\n    <FrameNumber>%d</FrameNumber>\n    <FrameRate>1000</FrameRate>\n"
                "    <Height>1024</Height>\n    <Width>1280</Width>\n    <HubPresent>True</HubPresent>\n"
                "    <IrigPresent>False</IrigPresent>\n    <RecordMode>Trigger</RecordMode>\n"
                "    <SensorType>Color</SensorType>\n    <SerialNumber>150443</SerialNumber>\n"
                "    <WhiteBalance>Daylight</WhiteBalance>\n    <WhiteBalanceRed>1.25</WhiteBalanceRed>\n"
                "    <WhiteBalanceGreen>1.0</WhiteBalanceGreen>\n    <WhiteBalanceBlue>1.5</WhiteBalanceBlue>\n"
                "  </Frame>\n",
                k);
    }
    fputs("</BorderData>\n", f);
    fclose(f);
    return path;
}

// The last frame of the series: the reader goes through the whole file.
void BM_XmlLastFrame(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    const std::string path = WriteSeries(frames);
    BORDER_DATA r;
    benchutil::Paired(
        state, [&] { benchmark::DoNotOptimize(ReadBorderDataFromXml(path.c_str(), frames - 1, &r, 1024)); },
        [&] {
            FILE* f = fopen(path.c_str(), "r");
            char line[512];
            int ends = 0;
            while (fgets(line, sizeof line, f))
                if (strstr(line, "</Frame>")) ++ends;
            fclose(f);
            benchmark::DoNotOptimize(ends);
        });
}
BENCHMARK(BM_XmlLastFrame)->Arg(10)->Arg(1000);

void BM_ChangeBorderEndianess(benchmark::State& state) {
    BORDER_DATA r, copy;
    SetDefaultBorder(&r, 0);
    benchutil::Paired(
        state,
        [&] {
            ChangeBorderEndianess(&r);
            benchmark::DoNotOptimize(&r);
        },
        [&] {
            memcpy(&copy, &r, sizeof r);
            benchmark::DoNotOptimize(&copy);
        });
}
BENCHMARK(BM_ChangeBorderEndianess);

}  // namespace

BENCHMARK_MAIN();

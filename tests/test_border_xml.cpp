// Border data of a numbered series from its XML file.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Tests state their expectation as this record plus the few fields an element changes.
BORDER_DATA Default() {
    BORDER_DATA r;
    SetDefaultBorder(&r, 1);  // the XML reader keeps the legacy signature
    return r;
}

// Comparing raw bytes also catches an element that changes a field it should leave alone.
Bytes AsBytes(const BORDER_DATA& r) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
    return Bytes(p, p + sizeof r);
}

// Goes through the string's full length rather than a C string, so NUL bytes in the text reach the
// file.
void WriteText(const std::string& path, const std::string& text) {
    testutil::WriteBytes(path, Bytes(text.begin(), text.end()));
}

// A file of frames, each given by its element lines.
std::string Series(const std::vector<std::vector<std::string>>& frames) {
    // Each element gets a line of its own because the reader works line by line. A frame has no
    // number in the file; its position in the list is its index.
    std::string text = "<BorderData>\n";
    for (auto& frame : frames) {
        text += "  <Frame>\n";
        for (auto& line : frame) text += "    " + line + "\n";
        text += "  </Frame>\n";
    }
    return text + "</BorderData>\n";
}

// Reads frame `frame` with an 0xAB-filled record; returns the result code.
int Read(const std::string& xml, int frame, BORDER_DATA* r) {
    // The fill makes bytes that the reader fails to write show up in whole-record comparisons.
    memset(r, 0xAB, sizeof *r);
    return ReadBorderDataFromXml(xml.c_str(), frame, r, 1024);
}

}  // namespace

TEST(BorderXml, FramesOfAMultiFrameFile) {
    testutil::TempDir dir;
    const std::string xml = dir / "s.xml";
    WriteText(xml, Series({{"<Width>1024</Width>", "<Height>512</Height>"}, {"<Width>640</Width>"}}));
    BORDER_DATA r;
    ASSERT_EQ(Read(xml, 0, &r), 0);
    // One Width element sets both the image and the frame width, and Height does the same for the
    // two heights.
    EXPECT_EQ(+r.imageWidth, 1024);
    EXPECT_EQ(+r.frameWidth, 1024);
    EXPECT_EQ(+r.imageHeight, 512);
    EXPECT_EQ(+r.frameHeight, 512);
    ASSERT_EQ(Read(xml, 1, &r), 0);
    // Frame 1 has no Height, and the 512 of frame 0 must not carry over: a frame's values are laid
    // over the defaults, not over the previous frame.
    BORDER_DATA want = Default();
    want.imageWidth = want.frameWidth = 640;  // height stays the default 1128
    EXPECT_EQ(AsBytes(r), AsBytes(want));
    // A frame that the file does not have, negative indexes included, is no error: the call
    // returns 0 and delivers the default record.
    for (int missing : {2, 100, -1, -1000}) {
        ASSERT_EQ(Read(xml, missing, &r), 0) << missing;
        EXPECT_EQ(AsBytes(r), AsBytes(Default())) << missing;
    }
    EXPECT_EQ(memcmp(r.signature, "KV-100K\0", 8), 0);
}

// Each case: the lines of frame 0 and what they change in the default record.
TEST(BorderXml, ElementConversions) {
    // The change lists only what should differ from the default record. An empty one states that
    // the element is ignored or that its value equals the default.
    struct Case {
        std::vector<std::string> lines;
        std::function<void(BORDER_DATA&)> change;
    };
    // Longer than the name fields take: 50 characters are kept and the terminator goes to index
    // 50.
    const std::string longName(60, 'N');
    // Integers are cut to the field's width: camera 300 becomes 300 - 256 = 44 and 70000 minutes
    // become 4464. Dates and times pack two characters per byte without checking for digits: "12"
    // gives 0x12, while "ab" gives 0x31 * 16 + 0x32 = 0x342, cut to 0x42. A pair that is
    // incomplete keeps its default. IRIG digits are stored one per byte and right-aligned, and
    // surplus digits are dropped, so 45 days fill the last two places and 1234 gives 1, 2, 3. Text
    // that is no number gives 0 for an integer but leaves a white balance factor alone.
    std::vector<Case> cases = {
        {{"<CameraID>7</CameraID>"}, [](BORDER_DATA& r) { r.cameraId = 7; }},
        {{"<CameraID>300</CameraID>"}, [](BORDER_DATA& r) { r.cameraId = 44; }},
        {{"<CameraName>Cam A</CameraName>"}, [](BORDER_DATA& r) { memcpy(r.cameraName, "Cam A", 6); }},
        {{"<CameraName>" + longName + "</CameraName>"},
         [&](BORDER_DATA& r) { memcpy(r.cameraName, longName.c_str(), 50), r.cameraName[50] = 0; }},
        {{"<SessionName>A</SessionName>"}, [](BORDER_DATA& r) { r.sessionName[0] = 'A', r.sessionName[1] = 0; }},
        {{"<SessionName>" + longName + "</SessionName>"},
         [&](BORDER_DATA& r) { memcpy(r.sessionName, longName.c_str(), 50), r.sessionName[50] = 0; }},
        {{"<Date>08/10/06</Date>"}, [](BORDER_DATA&) {}},
        {{"<Date>12/25/19</Date>"}, [](BORDER_DATA& r) { r.dateMonth = 0x12, r.dateDay = 0x25, r.dateYear = 0x19; }},
        {{"<Date>12/2</Date>"}, [](BORDER_DATA& r) { r.dateMonth = 0x12; }},  // pairs outside the value keep
        {{"<Date></Date>"}, [](BORDER_DATA&) {}},
        {{"<Date>ab/cd/ef</Date>"},
         [](BORDER_DATA& r) { r.dateMonth = 0x42, r.dateDay = 0x64, r.dateYear = 0x86; }},
        {{"<Time>19:06:19</Time>"}, [](BORDER_DATA&) {}},
        {{"<Time>23:59:58</Time>"},
         [](BORDER_DATA& r) { r.timeHours = 0x23, r.timeMinutes = 0x59, r.timeSeconds = 0x58; }},
        {{"<Time>07:3</Time>"}, [](BORDER_DATA& r) { r.timeHours = 0x07; }},
        {{"<ElapsedMicroseconds>123456</ElapsedMicroseconds>"},
         [](BORDER_DATA& r) { r.elapsedMicroseconds = 123456; }},
        {{"<ElapsedMinutes>70000</ElapsedMinutes>"}, [](BORDER_DATA& r) { r.elapsedMinutes = 70000 & 0xFFFF; }},
        {{"<Exposure>  42</Exposure>"}, [](BORDER_DATA& r) { r.exposure = 42; }},
        {{"<Exposure>x</Exposure>"}, [](BORDER_DATA& r) { r.exposure = 0; }},
        {{"<Exposure>123"}, [](BORDER_DATA& r) { r.exposure = 123; }},  // no closing tag
        {{"<Format>TIFF</Format>"}, [](BORDER_DATA& r) { r.fileFormat = 3; }},
        {{"<Format>AVI (TIF)</Format>"}, [](BORDER_DATA& r) { r.fileFormat = 4; }},
        {{"<Format>JPEG</Format>"}, [](BORDER_DATA& r) { r.fileFormat = 2; }},
        {{"<Format>Type2</Format>"}, [](BORDER_DATA& r) { r.fileFormat = 1; }},
        {{"<Format>PNG</Format>"}, [](BORDER_DATA& r) { r.fileFormat = 0; }},
        {{"<FrameNumber>65537</FrameNumber>"}, [](BORDER_DATA& r) { r.frameNumber = 1; }},
        {{"<FrameRate>1000</FrameRate>"}, [](BORDER_DATA& r) { r.frameRate = 1000, r.frameRateIndex = 6; }},
        {{"<FrameRate>30</FrameRate>"}, [](BORDER_DATA& r) { r.frameRate = 30, r.frameRateIndex = 1; }},
        {{"<FrameRate>100000</FrameRate>"}, [](BORDER_DATA& r) { r.frameRate = 100000, r.frameRateIndex = 12; }},
        {{"<FrameRate>1200</FrameRate>"}, [](BORDER_DATA& r) { r.frameRate = 1200, r.frameRateIndex = 14; }},
        {{"<FrameRate>0</FrameRate>"}, [](BORDER_DATA& r) { r.frameRate = 0, r.frameRateIndex = 0; }},
        {{"<Height>70000</Height>"}, [](BORDER_DATA& r) { r.imageHeight = r.frameHeight = 70000 & 0xFFFF; }},
        {{"<Width>1</Width><Height>2</Height>"}, [](BORDER_DATA& r) { r.imageHeight = r.frameHeight = 1; }},
        {{"<HubPresent>TRUE</HubPresent>"}, [](BORDER_DATA&) {}},
        {{"<HubPresent>False</HubPresent>"}, [](BORDER_DATA& r) { r.flags = 0; }},
        {{"<HubPresent> True</HubPresent>"}, [](BORDER_DATA& r) { r.flags = 0; }},
        {{"<IrigPresent>true</IrigPresent>"}, [](BORDER_DATA& r) { r.irigPresent = 1; }},
        {{"<IrigPresent>Yes</IrigPresent>"}, [](BORDER_DATA& r) { r.irigPresent = 0; }},
        {{"<IrigDays>7</IrigDays>"}, [](BORDER_DATA& r) { r.irigDays[2] = 7; }},
        {{"<IrigDays>45</IrigDays>"}, [](BORDER_DATA& r) { r.irigDays[1] = 4, r.irigDays[2] = 5; }},
        {{"<IrigDays>1234</IrigDays>"},
         [](BORDER_DATA& r) { r.irigDays[0] = 1, r.irigDays[1] = 2, r.irigDays[2] = 3; }},
        {{"<IrigHours>5</IrigHours>"}, [](BORDER_DATA& r) { r.irigHours[1] = 5; }},
        {{"<IrigMinutes>59</IrigMinutes>"}, [](BORDER_DATA& r) { r.irigMinutes[0] = 5, r.irigMinutes[1] = 9; }},
        {{"<IrigSeconds>123</IrigSeconds>"}, [](BORDER_DATA& r) { r.irigSeconds[0] = 1, r.irigSeconds[1] = 2; }},
        {{"<IrigMicroseconds>999999</IrigMicroseconds>"}, [](BORDER_DATA& r) { r.irigMicroseconds = 999999; }},
        {{"<Legacy>5</Legacy>", "<Unknown>3</Unknown>", "plain text"}, [](BORDER_DATA&) {}},
        {{"<RecordMode>Stop</RecordMode>"}, [](BORDER_DATA& r) { r.recordMode = 1; }},
        {{"<RecordMode>Trigger</RecordMode>"}, [](BORDER_DATA& r) { r.recordMode = 2; }},
        {{"<RecordMode>Trigger2</RecordMode>"}, [](BORDER_DATA& r) { r.recordMode = 3; }},
        {{"<RecordMode>Loop</RecordMode>"}, [](BORDER_DATA& r) { r.recordMode = 3; }},
        {{"<SensorType>Mono</SensorType>"}, [](BORDER_DATA& r) { r.sensorType = 2; }},
        {{"<SensorType>Color</SensorType>"}, [](BORDER_DATA& r) { r.sensorType = 1; }},
        {{"<SerialNumber>4294967295</SerialNumber>"}, [](BORDER_DATA& r) { r.serialNumber = 0xFFFFFFFFu; }},
        {{"<SessionID>-1</SessionID>"}, [](BORDER_DATA& r) { r.sessionId = 255; }},
        {{"<Temperature>-12</Temperature>"}, [](BORDER_DATA& r) { r.temperature = -12; }},
        {{"<TriggerFrame>True</TriggerFrame>"}, [](BORDER_DATA& r) { r.triggerFrame = 1; }},
        {{"<WhiteBalance>Daylight</WhiteBalance>"}, [](BORDER_DATA& r) { r.whiteBalance = 0; }},
        {{"<WhiteBalance>Tungsten</WhiteBalance>"}, [](BORDER_DATA& r) { r.whiteBalance = 1; }},
        {{"<WhiteBalance>HMI</WhiteBalance>"}, [](BORDER_DATA& r) { r.whiteBalance = 2; }},
        {{"<WhiteBalance>Unity</WhiteBalance>"}, [](BORDER_DATA& r) { r.whiteBalance = 4; }},
        {{"<WhiteBalance>Cloudy</WhiteBalance>"}, [](BORDER_DATA& r) { r.whiteBalance = 3; }},
        {{"<WhiteBalanceRed>1.5</WhiteBalanceRed>", "<WhiteBalanceGreen> 0.25</WhiteBalanceGreen>",
          "<WhiteBalanceBlue>2e0</WhiteBalanceBlue>"},
         [](BORDER_DATA& r) { r.whiteBalanceRed = 1.5f, r.whiteBalanceGreen = 0.25f, r.whiteBalanceBlue = 2.0f; }},
        {{"<WhiteBalanceRed>abc</WhiteBalanceRed>", "<WhiteBalanceBlue></WhiteBalanceBlue>"}, [](BORDER_DATA&) {}},
        // The first known tag in the table's order decides, whatever the line's order.
        {{"<WhiteBalance>Daylight</WhiteBalance><CameraID>9</CameraID>"}, [](BORDER_DATA& r) { r.cameraId = 0; }},
        // Later lines of the frame override earlier ones.
        {{"<Exposure>1</Exposure>", "<Exposure>2</Exposure>"}, [](BORDER_DATA& r) { r.exposure = 2; }},
    };
    testutil::TempDir dir;
    const std::string xml = dir / "e.xml";
    // Some rows pin down matching rules. A line yields one element, and its value starts after the
    // line's first '>'. With Width and Height on one line, Height is chosen but receives Width's
    // text, 1. Flags ignore case but not a leading blank, so " True" counts as false, whereas
    // numbers skip blanks. Words must match in full: "Trigger2" is not Trigger and gets the
    // fallback 3. The frame rate index does not grow with the rate: 1000 has 6, 1200 has 14 and
    // 100000 has 12.
    for (auto& c : cases) {
        // The element is in frame 1; frames 0 and 2 carry other values.
        WriteText(xml, Series({{"<Exposure>11</Exposure>"}, c.lines, {"<Exposure>33</Exposure>"}}));
        BORDER_DATA r;
        // Reading the middle frame shows leaks from both sides: an exposure of 11 or 33 would mean
        // that a neighbour's line was used.
        ASSERT_EQ(Read(xml, 1, &r), 0);
        BORDER_DATA want = Default();
        c.change(want);
        // The first line of the case identifies the failing row, as the rows have no names.
        EXPECT_EQ(AsBytes(r), AsBytes(want)) << c.lines[0];
    }
}

TEST(BorderXml, FileWithoutFramesGivesDefault) {
    testutil::TempDir dir;
    const std::string xml = dir / "f.xml";
    // The second text starts with an XML declaration, and its Width is expected to be ignored.
    // HostileText reads a Width in the same place when <BorderData> is the very first line.
    const std::vector<std::string> texts = {
        "",
        "<?xml version=\"1.0\"?>\n<BorderData>\n<Width>5</Width>\n</Frame>\n</BorderData>\n",
        "<BorderData>",
        "<BorderData>\n</BorderData>\n<Width>5</Width>\n</Frame>\n",  // nothing after the end counts
    };
    for (auto& text : texts) {
        WriteText(xml, text);
        BORDER_DATA r;
        // A file that opens but holds no usable frame still counts as success, unlike one that
        // cannot be opened.
        ASSERT_EQ(Read(xml, 0, &r), 0) << text;
        EXPECT_EQ(AsBytes(r), AsBytes(Default())) << text;
    }
}

TEST(BorderXml, OpenFailureLeavesRecord) {
    testutil::TempDir dir;
    BORDER_DATA r;
    // The fill stands for the caller's earlier data, which must survive a failed open. A missing
    // frame, by contrast, overwrites the record with defaults.
    memset(&r, 0x5A, sizeof r);
    EXPECT_EQ(ReadBorderDataFromXml((dir / "absent.xml").c_str(), 0, &r, 1024), -1);
    for (uint8_t b : AsBytes(r)) ASSERT_EQ(b, 0x5A);
    // A null path is reported like a file that cannot be opened.
    EXPECT_EQ(ReadBorderDataFromXml(nullptr, 0, &r, 1024), -1);
}

TEST(BorderXml, WritesOnlyTheCallersSize) {
    testutil::TempDir dir;
    const std::string xml = dir / "s.xml";
    WriteText(xml, Series({{"<FrameRate>500</FrameRate>", "<Width>9</Width>"}}));
    // The full record expected from the file; smaller sizes must deliver a prefix of exactly these
    // bytes.
    BORDER_DATA def = Default();
    def.frameRate = 500, def.frameRateIndex = 5, def.imageWidth = def.frameWidth = 9;
    // Size 0 writes nothing although the call succeeds, and 1023 cuts off the last letter of the
    // end marker at offsets 1020 to 1023.
    for (int size : {0, 8, 100, 1023}) {
        // The 16 extra bytes lie behind a full record and show writes beyond it.
        Bytes buf(1024 + 16, 0xCC);
        ASSERT_EQ(ReadBorderDataFromXml(xml.c_str(), 0, reinterpret_cast<BORDER_DATA*>(buf.data()), size), 0);
        EXPECT_EQ(memcmp(buf.data(), &def, static_cast<size_t>(size)), 0) << size;
        // Starts at the size passed, so it covers both the rest of the record and the extra bytes.
        for (size_t i = static_cast<size_t>(size); i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xCC) << size << " " << i;
    }
    // 5000 is capped at the record's 1024 bytes, and -1 is treated as a full record instead of as
    // nothing.
    for (int size : {1024, 5000, -1}) {  // a full record, never more
        Bytes buf(1024 + 16, 0xCC);
        ASSERT_EQ(ReadBorderDataFromXml(xml.c_str(), 0, reinterpret_cast<BORDER_DATA*>(buf.data()), size), 0);
        BORDER_DATA got;
        // Copies the bytes into a real record so that the fields can be read by name.
        memcpy(&got, buf.data(), 1024);
        EXPECT_EQ(+got.frameRate, 500u);
        EXPECT_EQ(+got.frameRateIndex, 5);
        for (size_t i = 1024; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xCC) << size;
    }
}

// Lines longer than 511 characters are read in pieces; lines without a final
// newline, binary bytes and NULs are ordinary input.
TEST(BorderXml, HostileText) {
    testutil::TempDir dir;
    const std::string xml = dir / "h.xml";
    BORDER_DATA r;

    // A 511-character piece ends just before the element: the next piece is
    // the element line of its own.
    std::string text = "<BorderData>\n" + std::string(511, ' ') + "<Exposure>77</Exposure>\n</Frame>\n";
    WriteText(xml, text);
    ASSERT_EQ(Read(xml, 0, &r), 0);
    // The value arrives only if the reader treats the second piece as a line in its own right,
    // since the first piece holds nothing but blanks.
    EXPECT_EQ(+r.exposure, 77u);

    // A huge line; a frame end hidden inside it still ends the frame.
    text = "<BorderData>\n<Width>5</Width>" + std::string(200000, 'x') + "</Frame>" + std::string(3000, 'y') +
           "\n<Width>6</Width>\n</Frame>\n";
    WriteText(xml, text);
    // The frame end starts 200016 characters into the line. That is 215 characters into a
    // 511-character piece, so the tag is not split between two pieces.
    ASSERT_EQ(Read(xml, 0, &r), 0);
    EXPECT_EQ(+r.imageWidth, 5);
    // The rest of the huge line already belongs to frame 1 and has no element in it, so the Width
    // on the next line decides. Neither frame has an opening tag: it is the closing one that
    // separates them.
    ASSERT_EQ(Read(xml, 1, &r), 0);
    EXPECT_EQ(+r.imageWidth, 6);

    // No newline at the end and no closing frame.
    WriteText(xml, "<BorderData>\n<Height>33</Height>");
    // The end of the file closes the last frame, and values read up to there are kept.
    ASSERT_EQ(Read(xml, 0, &r), 0);
    EXPECT_EQ(+r.imageHeight, 33);

    // A NUL inside a line hides its rest.
    text = std::string("<BorderData>\n<Height>4") + '\0' + "5</Height>\n<Width>\0</Width>\n</Frame>\n";
    text[text.find("<Width>") + 7] = '\0';
    WriteText(xml, text);
    ASSERT_EQ(Read(xml, 0, &r), 0);
    // The NUL ends the line as a C string right after the 4, so the 5 behind it is not seen and
    // the height is not 45.
    EXPECT_EQ(+r.imageHeight, 4);
    EXPECT_EQ(+r.imageWidth, 0);

    // Random bytes, with and without element names mixed in, for several frames.
    for (unsigned seed = 0; seed < 40; ++seed) {
        // The length changes with the seed, so the end of the file falls at different places
        // within a piece.
        Bytes noise = testutil::Pattern(20000 + seed * 997, seed);
        std::string body(noise.begin(), noise.end());
        // Even seeds test plain noise. Odd seeds mix in tags so that the value conversions also
        // run on random text.
        if (seed % 2) {
            const char* tags[] = {"<CameraName>", "<Date>", "<Time>", "<IrigDays>", "<IrigHours>", "</Frame>",
                                  "<SessionName>", "<WhiteBalanceRed>", "<FrameRate>", ">", "<"};
            // The step is larger than the longest tag, so tags do not overwrite one another, and
            // the margin of 20 keeps each of them inside the body.
            for (size_t at = 0, k = 0; at + 20 < body.size(); at += 37 + seed, ++k) {
                const char* t = tags[k % (sizeof tags / sizeof tags[0])];
                // Replaces as many characters as it inserts, so the body keeps its length and the
                // loop's bound stays valid.
                body.replace(at, strlen(t), t);
            }
        }
        // The header must stay the first line, or the reader would not look for frames in the
        // noise.
        WriteText(xml, "<BorderData>\n" + body);
        // How many frames the noise contains is not known, and it need not be: a frame that is
        // found and one that is missing both return 0.
        for (int frame : {0, 1, 3, 50}) {
            ASSERT_EQ(Read(xml, frame, &r), 0);
            // What the fields contain is arbitrary here. An intact end marker and names of at most
            // 50 characters show that no conversion ran past its field.
            EXPECT_EQ(memcmp(r.endMarker, "EoBD", 4), 0);
            EXPECT_LE(strnlen(r.cameraName, sizeof r.cameraName), 50u);
            EXPECT_LE(strnlen(r.sessionName, sizeof r.sessionName), 50u);
        }
    }
}

// The value is copied from after the first '>', limited to size - 1 characters, and then cut at
// the last '<' in the copy. Thus "x>a<b<c" gives "a<b". The limit comes first: with size 4,
// "123456</a>" is copied as "123", has no '<' left and returns null, while "12</a>" is copied as
// "12<" and cut at 2. Without any '>' the value is empty.
TEST(BorderXml, ExtractValue) {
    struct Case {
        const char* line;
        int size;
        const char* value;
        int cut;  // offset of the returned '<' in value, -1 for null
    } cases[] = {
        {"<a>1</a>", 512, "1", 1},
        {"  <Name>x y</Name>\n", 512, "x y", 3},
        {"<a>rest\n", 512, "rest\n", -1},
        {"<a>", 512, "", -1},
        {"no tag", 512, "", -1},
        {"", 512, "", -1},
        {"x>a<b<c", 512, "a<b", 3},
        {"<a><b>", 512, "", 0},
        {"<a>123456</a>", 4, "123", -1},
        {"<a>12</a>", 4, "12", 2},
        {"<a>12</a>", 1, "", -1},
    };
    for (auto& c : cases) {
        char value[600];
        // The fill is not a NUL, so the string comparison passes only if the function terminates
        // the value itself.
        memset(value, 0x7E, sizeof value);
        char* cut = ExtractDataFromXMLString(c.line, value, c.size);
        EXPECT_STREQ(value, c.value) << c.line;
        // The result points into the caller's buffer, not into the line, so its distance from the
        // start is the length of the value.
        EXPECT_EQ(cut ? cut - value : -1, c.cut) << c.line;
        for (size_t i = static_cast<size_t>(c.size); i < sizeof value; ++i)
            ASSERT_EQ(value[i], 0x7E) << c.line << " wrote past size at " << i;
    }
    char one = 'q';
    // With size 0 there is no room even for the terminator, so the only byte must stay as it is.
    EXPECT_EQ(ExtractDataFromXMLString("<a>1</a>", &one, 0), nullptr);
    EXPECT_EQ(one, 'q');
}

// The image's path names the XML file and the frame.
TEST(BorderXml, SeriesFileNames) {
    testutil::TempDir dir;
    // Each XML file: 130 frames, frame k has frame number 1000 + k.
    std::vector<std::vector<std::string>> frames;
    // Numbers from 1000 on reveal which frame was read and cannot be confused with the default
    // frame number 3. 130 frames are enough for the highest index used below, 123.
    for (int k = 0; k < 130; ++k) frames.push_back({"<FrameNumber>" + std::to_string(1000 + k) + "</FrameNumber>"});
    const std::string series = Series(frames);
    for (const char* xml : {"shot.xml", "clip.xml", "still.xml", "frame.xml", ".xml", "a.b.xml", "x_.xml", "x.xml"})
        WriteText(dir / xml, series);

    // The name up to the last dot, without its trailing digits, '_' and '-', names the XML file;
    // "000045.png" therefore leads to ".xml". The number in the removed part selects the frame and
    // takes precedence over the page: "x_0" gives frame 0 on page 2. If there is none, as in
    // "still" or "x_", the page is used, and "x--5" falls back to it too. A single '-' counts as a
    // sign, so "clip-7" asks for frame -7, which is absent.
    struct Case {
        const char* image;
        int page;
        int frame;  // -1: absent frame, default record
    } cases[] = {
        {"shot_000123.tif", 0, 123}, {"shot000123.tif", 5, 123}, {"shot_7.jpg", 0, 7},
        {"clip-7.jpg", 0, -1},       {"still.tif", 5, 5},        {"still.tif", 0, 0},
        {"frame_12-3.tif", 0, 12},   {"000045.png", 0, 45},      {"a.b.tif", 9, 9},
        {"a.b12.tif", 0, 12},        {"x_.tif", 3, 3},           {"x-.tif", 4, 4},
        {"x--5.tif", 4, 4},          {"x_0.tif", 2, 0},          {"x99999999999999999999.tif", 1, -1},
    };
    for (auto& c : cases) {
        // The image itself is never created: only its path matters for finding the XML file.
        CBaseFile file((dir / c.image).c_str());
        BORDER_DATA r;
        memset(&r, 0xAB, sizeof r);
        ASSERT_EQ(file.ReadExtraDataXML(c.page, reinterpret_cast<unsigned char*>(&r), 1024), 0) << c.image;
        // For an absent frame the call still succeeds and delivers the default frame number, 3.
        const int want = c.frame < 0 ? 3 : 1000 + c.frame;
        EXPECT_EQ(+r.frameNumber, want) << c.image;
    }
}

TEST(BorderXml, SeriesFileNameFailures) {
    testutil::TempDir dir;
    BORDER_DATA r;
    memset(&r, 0x5A, sizeof r);
    // Both images fail before any frame is looked up: one name has no extension to replace, the
    // other leads to an XML file that was not written.
    for (std::string image : {dir.path() + "/nodot", dir / "shot_0001.tif"}) {  // no dot; no shot.xml
        CBaseFile file(image.c_str());
        EXPECT_EQ(file.ReadExtraDataXML(0, reinterpret_cast<unsigned char*>(&r), 1024), -1) << image;
        // As with a direct read, a failure must leave the caller's record unchanged.
        for (uint8_t b : AsBytes(r)) ASSERT_EQ(b, 0x5A);
        // A null record gives the same -1 here.
        EXPECT_EQ(file.ReadExtraDataXML(0, nullptr, 1024), -1);
    }
}

// The kadrix tool run as a user runs it: a subprocess on real files, its
// output (JSON parsed by python3), its error lines and its exit codes.
#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <map>
#include <set>

#include "command.h"
#include "errors.h"
#include "image.h"
#include "recording.h"

namespace {

using testutil::TempDir;

struct Result {
    int status = -1;
    std::string out, err;
};

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs `kadrix ARGS` in `dir`.
Result Tool(const std::string& args, const std::string& dir = ".") {
    static int counter = 0;
    std::string errFile = "/tmp/kadrix-cli-err-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    Result r;
    r.status = testutil::Run("cd " + Quote(dir) + " && " + KADRIX_TOOL + " " + args + " 2>" + errFile + " </dev/null",
                             &r.out);
    std::vector<unsigned char> e = testutil::ReadBytes(errFile);
    r.err.assign(e.begin(), e.end());
    remove(errFile.c_str());
    return r;
}

// Evaluates a Python expression over the parsed JSON document `d`.
std::string Py(const std::string& json, const std::string& expr) {
    TempDir t;
    testutil::WriteBytes(t / "doc.json", std::vector<unsigned char>(json.begin(), json.end()));
    std::string script = "import json,sys\nd=json.load(open(sys.argv[1]))\nv=(" + expr +
                         ")\nprint(v if isinstance(v, str) else repr(v))\n";
    testutil::WriteBytes(t / "q.py", std::vector<unsigned char>(script.begin(), script.end()));
    std::string out;
    int rc = testutil::Run("python3 " + t / "q.py" + " " + t / "doc.json" + " 2>&1", &out);
    EXPECT_EQ(rc, 0) << out << "\n" << json;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// One error line, "kadrix: " first, naming what is wrong.
void ExpectErrorLine(const Result& r, int status, const std::string& words) {
    EXPECT_EQ(r.status, status) << r.err;
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.compare(0, 8, "kadrix: "), 0) << r.err;
    std::string first = r.err.substr(0, r.err.find('\n'));
    EXPECT_NE(first.find(words), std::string::npos) << "expected '" << words << "' in: " << r.err;
    if (status == 1) {
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line only: " << r.err;
    }
}

// The extensions that `kadrix formats` reports as writable for 8-bit grey.
const std::map<std::string, int>& WritableGrey() {
    static std::map<std::string, int> formats = [] {
        std::map<std::string, int> m;
        Result r = Tool("formats --json");
        std::string list = Py(r.out, "' '.join('%s:%d' % (f['format'].lower(), f['type']) for f in d if 'grey8' in f['write'])");
        size_t pos = 0;
        while (pos < list.size()) {
            size_t end = list.find(' ', pos);
            if (end == std::string::npos) end = list.size();
            std::string item = list.substr(pos, end - pos);
            size_t colon = item.find(':');
            if (colon != std::string::npos) m[item.substr(0, colon)] = atoi(item.c_str() + colon + 1);
            pos = end + 1;
        }
        return m;
    }();
    return formats;
}

bool Writable(const std::string& ext) { return WritableGrey().count(ext) != 0; }

// Whether the tool's (standard) convention stores the pixels of a type exactly.
bool Lossless(int type) {
    SetGFileConvention(GFILE_CONVENTION_STANDARD);
    GFILE_FORMAT f{};
    f.size = sizeof f;
    bool lossless = true;
    for (int i = 0; GetGFileFormat(i, &f) == 0; ++i)
        if (f.type == type) lossless = f.lossless != 0;
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
    return lossless;
}

// The first multi-page format the library writes, or "" while none has landed.
std::string ContainerExt() {
    if (Writable("mrf")) return "mrf";  // the camera's own container first
    GFILE_FORMAT f;
    for (int i = 0; GetGFileFormat(i, &f) == 0; ++i)
        if (f.multiPage && Writable(f.ext)) return f.ext;
    return "";
}

BORDER_DATA Record(int frame);

// Whether the library keeps a page's record in files of this extension, in
// the tool's (standard) convention: what the tool must carry on.
bool CarriesRecord(const std::string& ext, int type) {
    if (type == GFILE_TYPE_TP2 || type == GFILE_TYPE_T2C) return true;  // the record is the frame's header
    struct Standard {
        Standard() { SetGFileConvention(GFILE_CONVENTION_STANDARD); }
        ~Standard() { SetGFileConvention(GFILE_CONVENTION_LEGACY); }
    } standard;
    TempDir t;
    std::string path = t / ("probe." + ext);
    _GFILE_INFO info = testutil::MakeInfo(48, 32, 8, 0, 500.0f, 1);
    std::vector<unsigned char> px = testutil::Pattern(48 * 32, 0);
    BORDER_DATA bd = Record(0), back;
    int rc = testutil::WritePage(path, info, px, nullptr, reinterpret_cast<unsigned char*>(&bd));
    memset(&back, 0, sizeof back);
    return rc == 0 && ReadGFile(path.c_str(), 0, 48, 32, px.data(), reinterpret_cast<unsigned char*>(&back)) == 0 &&
           back.exposure == bd.exposure;
}

BORDER_DATA Record(int frame) {
    BORDER_DATA bd;
    SetDefaultBorder(&bd, 0);
    bd.frameNumber = static_cast<uint16_t>(frame);
    bd.exposure = 700u + static_cast<unsigned>(frame);
    bd.temperature = -5;
    bd.imageWidth = bd.frameWidth = 48;
    bd.imageHeight = bd.frameHeight = 32;
    bd.frameRate = 500;
    bd.timeHours = 0x14;
    bd.timeMinutes = 0x35;
    bd.timeSeconds = 0x09;
    const uint8_t h[2] = {1, 4}, m[2] = {3, 5}, s[2] = {0, 9};
    memcpy(bd.irigHours, h, 2);
    memcpy(bd.irigMinutes, m, 2);
    memcpy(bd.irigSeconds, s, 2);
    bd.irigMicroseconds = 123456;
    bd.whiteBalanceRed = 1.25f;
    snprintf(bd.cameraName, sizeof bd.cameraName, "bench cam");
    return bd;
}

// Writes `pages` pages of 48 x 32 8-bit grey through the library, each with a record.
void WriteFixture(const std::string& path, int pages) {
    _GFILE_INFO info = testutil::MakeInfo(48, 32, 8, 0, 500.0f, 1);
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &h), 0) << path;
    for (int p = 0; p < pages; ++p) {
        std::vector<unsigned char> px = testutil::Pattern(48 * 32, static_cast<unsigned>(p));
        BORDER_DATA bd = Record(p);
        ASSERT_EQ(WriteGFilePage(h, p, pages, &info, nullptr, reinterpret_cast<unsigned char*>(&bd), px.data()), 0);
    }
    CloseGFile(h);
}

std::vector<unsigned char> ReadPixels(const std::string& path, int page, BORDER_DATA* bd = nullptr, int width = 48) {
    std::vector<unsigned char> px(static_cast<size_t>(width) * 32);
    CBaseFile* h = nullptr;
    EXPECT_EQ(OpenGFileStream(path.c_str(), 0, &h), 0) << path;
    EXPECT_EQ(ReadGFilePage(h, page, width, 32, px.data(), reinterpret_cast<unsigned char*>(bd)), 0) << path;
    CloseGFile(h);
    return px;
}

// Runs the parser of `command` on `words` as the tool would.
cli::Args ParseWords(const cli::Command& command, std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    return cli::Parse(command, static_cast<int>(argv.size()), argv.data());
}

// A value the option takes: a number within its range, or a word.
std::string ValueFor(const cli::Option& o) {
    switch (o.arg) {
        case cli::Arg::Integer: return std::to_string(static_cast<long long>(o.max));
        case cli::Arg::Number: return "1.5";
        default: return "x";
    }
}

// Runs of blanks and line ends as one space, so that wrapped help compares.
std::string Collapse(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n';
        if (!blank || (!out.empty() && out.back() != ' ')) out += blank ? ' ' : c;
    }
    return out;
}

// Text as roff shows it literally: hyphens and backslashes escaped.
std::string RoffText(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '-' ? std::string("\\-") : c == '\\' ? std::string("\\e") : std::string(1, c);
    return out;
}

// The parser knows the options of a command from its record and from
// nothing else: every name of every option is taken with what it takes,
// a number outside its range and any other option are wrong usage.
TEST(Cli, EveryCommandTakesTheOptionsItsRecordListsAndNoOther) {
    ASSERT_GT(cli::Commands().size(), 8u);
    // A file of tools/commands/ is a command only once it is listed.
    std::set<std::string> files, listed;
    DIR* d = opendir(KADRIX_SOURCE_DIR "/tools/commands");
    ASSERT_NE(d, nullptr);
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cpp") == 0) files.insert(name.substr(0, name.size() - 4));
    }
    closedir(d);
    for (const cli::Command* command : cli::Commands()) listed.insert(command->name);
    EXPECT_EQ(files, listed);
    for (const cli::Command* command : cli::Commands()) {
        const std::string name = command->name;
        ASSERT_EQ(cli::FindCommand(name), command);
        for (const cli::Option& o : command->options) {
            const std::vector<std::string> names = o.Names();
            ASSERT_FALSE(names.empty()) << name;
            EXPECT_EQ(o.arg == cli::Arg::None, o.value == nullptr) << name << " " << o.Shown();
            for (const std::string& n : names) {
                EXPECT_EQ(n[0], '-') << name << " " << o.Shown();
                EXPECT_EQ(cli::FindOption(*command, n), &o) << name << " " << n;
                if (o.arg == cli::Arg::None) {
                    EXPECT_TRUE(ParseWords(*command, {n, "FILE"}).Has(n)) << name << " " << n;
                    continue;
                }
                const cli::Args args = ParseWords(*command, {n, ValueFor(o), "FILE"});
                std::string v;
                EXPECT_TRUE(args.Value(n, &v)) << name << " " << n;
                EXPECT_EQ(v, ValueFor(o)) << name << " " << n;
                EXPECT_EQ(args.positional, std::vector<std::string>{"FILE"}) << name << " " << n;
                if (o.arg == cli::Arg::Integer) {
                    EXPECT_EQ(args.Int(n), static_cast<long long>(o.max));
                    const cli::Args above = ParseWords(*command, {n, std::to_string(static_cast<long long>(o.max) + 1)});
                    try {
                        above.Int(n);
                        ADD_FAILURE() << name << " " << n << " took a number above its range";
                    } catch (const cli::Usage& u) {
                        EXPECT_NE(u.message.find("expected a number from"), std::string::npos) << u.message;
                        EXPECT_EQ(u.command, name);
                    }
                }
                if (o.hasFallback) {
                    EXPECT_EQ(ParseWords(*command, {}).Int(n), o.fallback) << name << " " << n;
                }
            }
        }
        EXPECT_THROW(ParseWords(*command, {"--no-such-option"}), cli::Usage) << name;
    }
    // The tool itself parses with the records: all of a command's options at
    // once are read before the command looks at what they ask (and refuses
    // the missing input); anything else is wrong usage.
    TempDir t;
    for (const cli::Command* command : cli::Commands()) {
        std::string line = command->name;
        for (const cli::Option& o : command->options)
            line += " " + o.Names().back() + (o.arg == cli::Arg::None ? "" : " " + ValueFor(o));
        // The viewer serves until it is stopped, whatever it is given to show.
        if (std::string(command->name) != "view") {
            Result r = Tool(line + " missing-input.x", t.path());
            EXPECT_EQ(r.err.find("unknown option"), std::string::npos) << line << ": " << r.err;
        }
        ExpectErrorLine(Tool(std::string(command->name) + " --no-such-option", t.path()), 2,
                        "unknown option --no-such-option");
    }
}

// --help, `help CMD` and the manual page are rendered from the same records:
// every command and every option with its help (and its default) is there.
TEST(Cli, HelpAndTheManualPageListEveryCommandAndOptionOfTheRecords) {
    Result top = Tool("--help");
    EXPECT_EQ(top.status, 0);
    std::vector<unsigned char> manBytes = testutil::ReadBytes(std::string(KADRIX_BINARY_DIR) + "/kadrix.1");
    std::string man(manBytes.begin(), manBytes.end());
    ASSERT_FALSE(man.empty());
    for (const cli::Command* command : cli::Commands()) {
        const char* c = command->name;
        EXPECT_NE(top.out.find(std::string("  ") + c + " "), std::string::npos) << c;
        Result r = Tool(std::string(c) + " --help");
        EXPECT_EQ(r.status, 0) << c;
        EXPECT_EQ(r.out.compare(0, 14 + strlen(c), std::string("Usage: kadrix ") + c), 0) << r.out;
        EXPECT_NE(r.out.find("Examples:\n  kadrix " + std::string(c)), std::string::npos) << r.out;
        EXPECT_EQ(Tool(std::string("help ") + c).out, r.out);
        EXPECT_NE(man.find(std::string(".SS \"kadrix ") + c), std::string::npos) << c;
        const std::string help = Collapse(r.out);
        for (const cli::Option& o : command->options) {
            EXPECT_NE(help.find(" " + o.Shown() + " " + Collapse(o.Help())), std::string::npos)
                << c << " --help lacks " << o.Shown() << ":\n" << r.out;
            EXPECT_NE(man.find(".TP\n.B " + RoffText(o.Shown()) + "\n" + RoffText(o.Help()) + "\n"), std::string::npos)
                << "the manual page lacks " << c << " " << o.Shown();
            if (o.hasFallback) {
                EXPECT_NE(o.Help().find("(default " + std::to_string(o.fallback) + ")"), std::string::npos) << o.Help();
            }
        }
    }
    std::string rendered;
    EXPECT_EQ(testutil::Run("MANWIDTH=80 man -l " + std::string(KADRIX_BINARY_DIR) + "/kadrix.1 2>&1", &rendered), 0);
    EXPECT_NE(rendered.find("kadrix convert IN OUT"), std::string::npos) << rendered;
    EXPECT_EQ(Tool("--version").status, 0);
}

TEST(Cli, WrongUsageExitsWithTwo) {
    TempDir t;
    WriteFixture(t / "a.bmp", 1);
    struct Case {
        const char* args;
        const char* words;
    } cases[] = {
        {"", "missing command"},
        {"frobnicate", "unknown command 'frobnicate'"},
        {"info", "missing arguments"},
        {"info a.bmp --colour", "unknown option --colour"},
        {"meta a.bmp --page", "--page needs a value"},
        {"meta a.bmp --page x", "page x: expected a page number"},
        {"meta a.bmp --json --xml", "exclude each other"},
        {"extract a.bmp -1 out.bmp", "page -1"},
        {"extract a.bmp 0", "missing arguments"},
        {"tag a.bmp 64", "tag 64: expected a tag number from 0 to 63"},
        {"tag a.bmp 1 zz", "value zz"},
        {"convert a.bmp b.bmp extra", "too many arguments"},
        {"convert a.bmp b.bmp --pages 3:1", "the last page comes before the first"},
        {"convert a.bmp b.bmp --quality 0", "--quality 0: expected a number from 1 to 100"},
        {"convert a.bmp out.xyz", "no known file type"},
        {"convert a.bmp out_%s.bmp", "exactly one %d"},
        {"sheet a.bmp s.bmp --cols 0", "--cols 0"},
    };
    for (const Case& c : cases) {
        Result r = Tool(c.args, t.path());
        ExpectErrorLine(r, 2, c.words);
        EXPECT_NE(r.err.find("Try 'kadrix"), std::string::npos) << c.args;
    }
}

TEST(Cli, FailedOperationsExitWithOneAndNameTheFile) {
    TempDir t;
    WriteFixture(t / "a.bmp", 1);
    testutil::WriteBytes(t / "junk.bmp", testutil::Pattern(3000, 9));
    testutil::WriteBytes(t / "clip.avi", testutil::Pattern(3000, 9));
    testutil::WriteBytes(t / "clip.xyz", testutil::Pattern(30, 9));
    mkdir((t / "ro").c_str(), 0555);
    struct Case {
        const char* args;
        const char* words;
    } cases[] = {
        {"info missing.bmp", "missing.bmp: cannot open: No such file or directory"},
        {"info junk.bmp", "junk.bmp: not a BMP file"},
        {"info clip.avi", IsGVideoAvailable() ? "clip.avi: cannot be read as video" : "clip.avi: AVI is not supported by this library"},
        {"info clip.xyz", "clip.xyz: unknown file type"},
        {"meta missing.bmp", "missing.bmp: cannot open"},
        {"extract a.bmp 1 out.bmp", "a.bmp: page 1 is beyond the last page (0)"},
        {"meta a.bmp --page 12", "a.bmp: page 12 is beyond the last page (0)"},
        {"convert a.bmp nodir/out.bmp", "nodir/out.bmp: cannot create: No such file or directory"},
        {"extract a.bmp 0 a.bmp/out.bmp", "a.bmp/out.bmp: cannot create: a.bmp is not a directory"},
        {"tag junk.bmp 3", "junk.bmp: the file holds no tags"},
        {"tag missing.bmp", "missing.bmp: cannot open"},
        {"convert a.bmp ./a.bmp", "./a.bmp: is an input file"},
    };
    for (const Case& c : cases) ExpectErrorLine(Tool(c.args, t.path()), 1, c.words);
    if (geteuid() != 0) ExpectErrorLine(Tool("convert a.bmp ro/out.bmp", t.path()), 1, "ro/out.bmp: cannot create");
    EXPECT_EQ(ReadPixels(t / "a.bmp", 0), testutil::Pattern(48 * 32, 0)) << "the refused convert left the input alone";

    // One bad file among good ones: the good ones are still described.
    Result r = Tool("info --json a.bmp missing.bmp", t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Py(r.out, "len(d), d[0]['width'], d[1]['file'], 'error' in d[1]"), "(2, 48, 'missing.bmp', True)");
}

TEST(Cli, InfoReportsDescriptorTagsAndWhereTheMetadataIs) {
    TempDir t;
    WriteFixture(t / "a.bmp", 1);
    ASSERT_EQ(WriteGFileTag((t / "a.bmp").c_str(), 5, 77), 0);
    testutil::WriteBytes(t / "plain.bmp", {});
    {
        _GFILE_INFO info = testutil::MakeInfo(48, 32, 24, 2);
        std::vector<unsigned char> px = testutil::Pattern(48 * 32 * 3, 1);
        CBaseFile* h = nullptr;
        ASSERT_EQ(OpenGFile((t / "plain.bmp").c_str(), &h), 0);
        ASSERT_EQ(WriteGFilePage(h, 0, 1, &info, nullptr, nullptr, px.data()), 0);
        CloseGFile(h);
    }
    Result r = Tool("info --json a.bmp plain.bmp", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Py(r.out, "d[0]['format'], d[0]['type'], d[0]['width'], d[0]['height'], d[0]['bitsPerPixel'], d[0]['pages']"),
              "('BMP', 2, 48, 32, 8, 1)");
    EXPECT_EQ(Py(r.out, "d[0]['tags'], d[0]['metadata']['present'], d[0]['metadata']['where']"),
              "({'present': True, 'values': {'5': 77}, 'names': {}}, True, ['appended'])");
    EXPECT_EQ(Py(r.out, "d[1]['colorFormat'], d[1]['bitsPerPixel'], d[1]['mosaic'], d[1]['tags']['present'], d[1]['metadata']"),
              "('rgb', 24, False, False, {'present': False, 'headerFlag': False, 'where': [], 'sidecarRecords': 0, 'sidecar': None})");
    Result text = Tool("info a.bmp", t.path());
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("48 x 32"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("5 = 77"), std::string::npos) << text.out;

    std::string ext = ContainerExt();
    if (ext.empty()) return;
    WriteFixture(t / ("rec." + ext), 5);
    r = Tool("info --json rec." + ext, t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Py(r.out, "d[0]['pages'], d[0]['metadata']['where'], d[0]['metadata']['sidecarRecords']"),
              "(5, ['sidecar'], 5)");
}

// The tool reads in the standard convention unless told --legacy, and says
// which convention read each file.
TEST(Cli, StandardConventionByDefaultLegacyOnRequest) {
    TempDir t;
    WriteFixture(t / "a.bmp", 1);
    Result r = Tool("info --json a.bmp", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Py(r.out, "d[0]['convention']"), "standard");
    r = Tool("--legacy info --json a.bmp", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Py(r.out, "d[0]['convention']"), "legacy");
    EXPECT_NE(Tool("info a.bmp", t.path()).out.find("convention   standard"), std::string::npos);
    EXPECT_NE(Tool("--legacy info a.bmp", t.path()).out.find("convention   legacy"), std::string::npos);

    // clip.jpeg is a JPEG in the standard convention only.
    ASSERT_EQ(Tool("convert a.bmp clip.jpeg", t.path()).status, 0);
    r = Tool("info --json clip.jpeg", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Py(r.out, "d[0]['format'], d[0]['width']"), "('JPG', 48)");
    // The legacy table knows no .jpeg: the tool goes by the content then, and says so.
    r = Tool("--legacy info --json clip.jpeg", t.path());
    EXPECT_EQ(Py(r.out, "d[0]['format'], d[0]['convention']"), "('JPG', 'legacy')") << r.err;
    EXPECT_NE(r.err.find("clip.jpeg looks like a JPG file"), std::string::npos) << r.err;

    // What the tool writes as PNG, tags and records included, pngcheck finds
    // nothing wrong with.
    if (testutil::HaveTool("pngcheck")) {
        ASSERT_EQ(Tool("convert a.bmp a.png", t.path()).status, 0);
        ASSERT_EQ(Tool("tag a.png 3 33", t.path()).status, 0);
        std::string out;
        EXPECT_EQ(testutil::Run("pngcheck -v '" + t / "a.png" + "' 2>&1", &out), 0) << out;
        EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
        r = Tool("info --json a.png", t.path());
        EXPECT_EQ(Py(r.out, "d[0]['tags']['values'], d[0]['metadata']['present']"), "({'3': 33}, True)") << r.out;
    }

    // A refusal names what is not supported.
    std::vector<unsigned char> jpeg = testutil::ReadBytes(t / "clip.jpeg");
    for (size_t at = 2; at + 4 < jpeg.size(); at += 2 + (jpeg[at + 2] << 8 | jpeg[at + 3])) {
        if (jpeg[at + 1] == 0xC0) {
            jpeg[at + 4] = 12;
            break;
        }
    }
    testutil::WriteBytes(t / "deep.jpg", jpeg);
    ExpectErrorLine(Tool("info deep.jpg", t.path()), 1, "12-bit JPEG is not supported");
}

TEST(Cli, MetaDecodesTheRecordAndItsXmlReadsBack) {
    TempDir t;
    std::string ext = ContainerExt();
    const bool multi = !ext.empty();
    std::string file = multi ? "rec." + ext : "one.bmp";
    const int pages = multi ? 4 : 1;
    WriteFixture(t / file, pages);

    Result r = Tool("meta --json " + file + " --page " + std::to_string(pages - 1), t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Py(r.out, "d['signature'], d['frameNumber'], d['exposure'], d['temperature'], d['cameraName']"),
              "('QIB_BD1', " + std::to_string(pages - 1) + ", " + std::to_string(700 + pages - 1) + ", -5, 'bench cam')");
    EXPECT_EQ(Py(r.out, "d['irigTime'], d['realTimeClock'][-8:], d['whiteBalanceRed'], d['imageWidth'], d['frameRate']"),
              "('14:35:09:123:456', '14:35:09', 1.25, 48, 500)");
    Result text = Tool("meta " + file, t.path());
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("exposure             700"), std::string::npos) << text.out;

    Result xml = Tool("meta --xml " + file, t.path());
    ASSERT_EQ(xml.status, 0) << xml.err;
    EXPECT_EQ(xml.out.compare(0, 13, "<BorderData>\n"), 0);
    testutil::WriteBytes(t / "shot.xml", std::vector<unsigned char>(xml.out.begin(), xml.out.end()));
    for (int p = 0; p < pages; ++p) {
        BORDER_DATA back, sent = Record(p);
        ASSERT_EQ(ReadBorderDataFromXml((t / "shot.xml").c_str(), p, &back, 1024), 0);
        EXPECT_EQ(+back.frameNumber, p);
        EXPECT_EQ(+back.exposure, +sent.exposure);
        EXPECT_EQ(+back.temperature, +sent.temperature);
        EXPECT_EQ(+back.timeHours, +sent.timeHours);
        EXPECT_EQ(+back.dateYear, +sent.dateYear);
        EXPECT_EQ(memcmp(back.irigSeconds, sent.irigSeconds, 2), 0);
        EXPECT_EQ(+back.irigMicroseconds, +sent.irigMicroseconds);
        EXPECT_EQ(+back.whiteBalanceRed, +sent.whiteBalanceRed);
        EXPECT_EQ(+back.imageWidth, 48);
        EXPECT_EQ(+back.frameRate, 500u);
        EXPECT_STREQ(back.cameraName, "bench cam");
        EXPECT_EQ(+back.flags, +sent.flags);
        EXPECT_EQ(+back.recordMode, +sent.recordMode);
        EXPECT_EQ(+back.sensorType, +sent.sensorType);
        EXPECT_EQ(+back.whiteBalance, +sent.whiteBalance);
    }
    // A file without records says so.
    {
        _GFILE_INFO info = testutil::MakeInfo(48, 32, 8, 0);
        std::vector<unsigned char> px = testutil::Pattern(48 * 32, 1);
        CBaseFile* h = nullptr;
        ASSERT_EQ(OpenGFile((t / "bare.bmp").c_str(), &h), 0);
        ASSERT_EQ(WriteGFilePage(h, 0, 1, &info, nullptr, nullptr, px.data()), 0);
        CloseGFile(h);
    }
    ExpectErrorLine(Tool("meta bare.bmp", t.path()), 1, "bare.bmp: page 0 has no per-frame metadata");
}

// The XML that meta writes for a recording serves a numbered TIFF series
// without records of its own; convert carries those records on.
TEST(Cli, MetaXmlServesANumberedSeries) {
    std::string ext = ContainerExt();
    if (ext.empty() || !Writable("tif")) GTEST_SKIP() << "needs a container and TIFF";
    TempDir t;
    WriteFixture(t / ("rec." + ext), 3);
    Result xml = Tool("meta --xml rec." + ext, t.path());
    ASSERT_EQ(xml.status, 0) << xml.err;
    testutil::WriteBytes(t / "shot.xml", std::vector<unsigned char>(xml.out.begin(), xml.out.end()));
    for (int p = 0; p < 3; ++p) {
        _GFILE_INFO info = testutil::MakeInfo(48, 32, 8, 0);
        std::vector<unsigned char> px = testutil::Pattern(48 * 32, static_cast<unsigned>(p));
        CBaseFile* h = nullptr;
        std::string name = t / ("shot_00000" + std::to_string(p) + ".tif");
        ASSERT_EQ(OpenGFile(name.c_str(), &h), 0);
        ASSERT_EQ(WriteGFilePage(h, 0, 1, &info, nullptr, nullptr, px.data()), 0);
        CloseGFile(h);
    }
    Result info = Tool("info --json shot_000002.tif", t.path());
    EXPECT_EQ(Py(info.out, "d[0]['metadata']['where']"), "['xml']") << info.out;
    Result meta = Tool("meta --json shot_000002.tif", t.path());
    ASSERT_EQ(meta.status, 0) << meta.err;
    EXPECT_EQ(Py(meta.out, "d['signature'], d['frameNumber'], d['exposure'], d['irigTime']"),
              "('KV-100K', 2, 702, '14:35:09:123:456')");
    // Converted, the record is appended under the current signature, so it is found again.
    ASSERT_EQ(Tool("convert shot_000002.tif copy.bmp", t.path()).status, 0);
    meta = Tool("meta --json copy.bmp", t.path());
    ASSERT_EQ(meta.status, 0) << meta.err;
    EXPECT_EQ(Py(meta.out, "d['signature'], d['frameNumber'], d['exposure']"), "('QIB_BD1', 2, 702)");
}

TEST(Cli, TagListsReadsAndWrites) {
    TempDir t;
    WriteFixture(t / "a.bmp", 1);
    Result r = Tool("tag a.bmp", t.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "a.bmp: no tags\n");
    EXPECT_EQ(Tool("tag a.bmp 7 -12345", t.path()).status, 0);
    EXPECT_EQ(Tool("tag a.bmp 63 0x7fffffff", t.path()).status, 0);
    EXPECT_EQ(Tool("tag a.bmp 7", t.path()).out, "-12345\n");
    EXPECT_EQ(Tool("tag a.bmp", t.path()).out, "7 -12345\n63 2147483647\n");
    r = Tool("tag --json a.bmp", t.path());
    EXPECT_EQ(Py(r.out, "d['present'], len(d['tags']), d['tags'][7], d['tags'][0]"), "(True, 64, -12345, 0)");
    int value = 0;
    EXPECT_EQ(ReadGFileTag((t / "a.bmp").c_str(), 7, &value), 0);
    EXPECT_EQ(value, -12345);
    // The page and its record are still there behind the trailer.
    BORDER_DATA bd;
    EXPECT_EQ(ReadPixels(t / "a.bmp", 0, &bd), testutil::Pattern(48 * 32, 0));
    EXPECT_EQ(+bd.exposure, 700u);
}

TEST(Cli, ExtractAndConvertKeepPixelsAndMetadata) {
    TempDir t;
    std::string ext = ContainerExt();
    const bool multi = !ext.empty();
    std::string file = multi ? "rec." + ext : "one.bmp";
    const int pages = multi ? 6 : 1;
    WriteFixture(t / file, pages);

    Result r = Tool("extract " + file + " " + std::to_string(pages - 1) + " page.bmp", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    BORDER_DATA bd;
    EXPECT_EQ(ReadPixels(t / "page.bmp", 0, &bd), testutil::Pattern(48 * 32, static_cast<unsigned>(pages - 1)));
    EXPECT_EQ(+bd.frameNumber, pages - 1);

    // A numbered series: one file per page, named by the page.
    r = Tool("convert " + file + " frame_%04d.bmp --quiet", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    for (int p = 0; p < pages; ++p) {
        char name[32];
        snprintf(name, sizeof name, "frame_%04d.bmp", p);
        EXPECT_EQ(ReadPixels(t / name, 0, &bd), testutil::Pattern(48 * 32, static_cast<unsigned>(p))) << name;
        EXPECT_EQ(+bd.exposure, 700u + p) << name;
    }
    // The numbered series reads back as one recording.
    r = Tool("info --json frame_%04d.bmp", t.path());
    EXPECT_EQ(Py(r.out, "d[0]['pages'], d[0]['series']"), "(" + std::to_string(pages) + ", True)") << r.err;
    if (!multi) return;
    r = Tool("convert frame_%04d.bmp back." + ext, t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    for (int p = 0; p < pages; ++p) {
        EXPECT_EQ(ReadPixels(t / ("back." + ext), p, &bd), testutil::Pattern(48 * 32, static_cast<unsigned>(p)));
        EXPECT_EQ(+bd.exposure, 700u + p);
    }
    ExpectErrorLine(Tool("convert frame_%04d.bmp frame_%04d.bmp -y", t.path()), 1, "frame_0000.bmp: is an input file");
    ExpectErrorLine(Tool("convert " + file + " all.bmp", t.path()), 2, "holds one page per file");
    // Back into the container format, a range of pages.
    r = Tool("convert " + file + " part." + ext + " --pages 2:4", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    int n = 0;
    EXPECT_EQ(ReadGFilePagesNumber((t / ("part." + ext)).c_str(), &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(ReadPixels(t / ("part." + ext), 1, &bd), testutil::Pattern(48 * 32, 3));
    EXPECT_EQ(+bd.frameNumber, 3);
    ExpectErrorLine(Tool("convert " + file + " x." + ext + " --pages 2:9", t.path()), 1,
                    "page 9 is beyond the last page (5)");
}

// Page numbers are decimal wherever they are typed: frame numbers copied from
// names such as shot_000100 keep their value.
TEST(Cli, PageNumbersAreDecimalWithLeadingZeros) {
    TempDir t;
    const std::string ext = ContainerExt();
    if (ext.empty()) GTEST_SKIP() << "no multi-page writer";
    const std::string file = "rec." + ext;
    WriteFixture(t / file, 12);
    Result r = Tool("extract " + file + " 010 p.bmp", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadPixels(t / "p.bmp", 0), testutil::Pattern(48 * 32, 10));
    r = Tool("convert " + file + " part." + ext + " --pages 008:0010", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    int n = 0;
    EXPECT_EQ(ReadGFilePagesNumber((t / ("part." + ext)).c_str(), &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(ReadPixels(t / ("part." + ext), 0), testutil::Pattern(48 * 32, 8));
    r = Tool("meta " + file + " --page 09 --json", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Py(r.out, "d['frameNumber'] if 'frameNumber' in d else d['page']"), "9");
    ExpectErrorLine(Tool("extract " + file + " 0x10 q.bmp", t.path()), 2, "page 0x10");
    ExpectErrorLine(Tool("convert " + file + " q." + ext + " --pages 0x2:3", t.path()), 2, "--pages 0x2:3");
    // Tag values stay the one place where 0x is taken (bit fields), checked in TagListsReadsAndWrites.
}

// Every format the library writes is reached by convert, pages and records
// intact (within the loss of the lossy formats).
TEST(Cli, ConvertReachesEveryWritableFormat) {
    TempDir t;
    std::string src = ContainerExt();
    if (src.empty()) GTEST_SKIP() << "no container format yet";
    const int pages = 3;
    WriteFixture(t / ("src." + src), pages);
    for (const auto& f : WritableGrey()) {
        const std::string& ext = f.first;
        const bool single = f.second <= 10, lossy = !Lossless(f.second);
        // Video files have a class in the standard convention only.
        CBaseFile* probe = nullptr;
        const bool video = OpenGFile(("x." + ext).c_str(), &probe) != 0;
        CloseGFile(probe);
        std::string out = single ? "out_%02d." + ext : "out." + ext;
        Result r = Tool("convert src." + src + " " + out, t.path());
        ASSERT_EQ(r.status, 0) << ext << ": " << r.err;
        for (int p = 0; p < pages; ++p) {
            std::string file = t / (single ? "out_0" + std::to_string(p) + "." + ext : out);
            BORDER_DATA bd;
            memset(&bd, 0, sizeof bd);
            if (video) SetGFileConvention(GFILE_CONVENTION_STANDARD);
            std::vector<unsigned char> px = ReadPixels(file, single ? 0 : p, &bd);
            SetGFileConvention(GFILE_CONVENTION_LEGACY);
            if (!lossy) {
                EXPECT_EQ(px, testutil::Pattern(48 * 32, static_cast<unsigned>(p))) << ext << " page " << p;
            }
            EXPECT_EQ(+bd.exposure, CarriesRecord(ext, f.second) ? 700u + p : 0u) << ext << " page " << p;
        }
    }
    if (Writable("mpg")) {
        // MPG to MPG: pages decoded and encoded in turn, page by page.
        Result m = Tool("convert out.mpg again.mpg --pages 1:2", t.path());
        ASSERT_EQ(m.status, 0) << m.err;
        Result r = Tool("info --json again.mpg", t.path());
        EXPECT_EQ(Py(r.out, "d[0]['pages'], d[0]['width'], d[0]['bitsPerPixel']"), "(2, 48, 8)") << r.out;
        BORDER_DATA bd;
        ReadPixels(t / "again.mpg", 1, &bd);
        EXPECT_EQ(+bd.exposure, 702u);
    }
    if (Writable("jpg")) {
        EXPECT_EQ(Tool("convert src." + src + " q30_%d.jpg --quality 30", t.path()).status, 0);
        EXPECT_EQ(Tool("convert src." + src + " q95_%d.jpg --quality 95", t.path()).status, 0);
        EXPECT_LT(testutil::FileSize(t / "q30_0.jpg"), testutil::FileSize(t / "q95_0.jpg"));
        if (testutil::HaveTool("identify")) {
            std::string q;
            testutil::Run("identify -format '%Q' " + t / "q30_0.jpg", &q);
            EXPECT_EQ(q, "30");
        }
        ExpectErrorLine(Tool("convert src." + src + " x." + src + " --quality 30", t.path()), 2,
                        "--quality applies to JPEG output only");
    }
}

TEST(Cli, ReadOnlyRecordingIsReadAndRefusesWrites) {
    TempDir t;
    recording::WriteDvcr(t / "take1.dvcr", 64, 32, 5);
    std::vector<unsigned char> before = testutil::ReadBytes(t / "take1.dvcr");
    Result r = Tool("info --json take1.dvcr", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Py(r.out, "d[0]['format'], d[0]['pages'], d[0]['width'], d[0]['mosaic'], d[0]['metadata']['present']"),
              "('DVCR', 5, 64, True, False)");
    ExpectErrorLine(Tool("tag take1.dvcr 3 4", t.path()), 1, "take1.dvcr: cannot write tag 3: DVCR files cannot be written");
    ExpectErrorLine(Tool("meta take1.dvcr --page 4", t.path()), 1, "page 4 has no per-frame metadata");
    ExpectErrorLine(Tool("meta take1.dvcr --page 5", t.path()), 1, "page 5 is beyond the last page (4)");
    EXPECT_EQ(testutil::ReadBytes(t / "take1.dvcr"), before);
    // A format without a mosaic flag gets the raw samples as grey, and says
    // so; TIFF keeps the mosaic under its CFA tags.
    for (const char* ext : {"bmp", "png", "tif"}) {
        if (!Writable(ext)) continue;
        const bool kept = std::string(ext) == "tif";
        Result c = Tool(std::string("convert take1.dvcr out_%d.") + ext, t.path());
        EXPECT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(c.err.find("writing the raw samples as 8-bit grey") != std::string::npos, !kept) << c.err;
        std::string page3 = t / (std::string("out_3.") + ext);
        EXPECT_EQ(ReadPixels(page3, 0, nullptr, 64), testutil::Pattern(64 * 32, 3)) << ext;
        r = Tool("info --json " + page3);
        EXPECT_EQ(Py(r.out, "d[0]['mosaic'], d[0]['bitsPerPixel']"), kept ? "(True, 24)" : "(False, 8)") << ext;
    }
    // One that cannot hold the pages at all is refused, and what it wrote is taken away.
    if (Writable("jpg")) {
        _GFILE_INFO info = testutil::MakeInfo(48, 32, 12, 0);
        std::vector<unsigned char> px(48 * 32 * 2, 0x0a);
        CBaseFile* h = nullptr;
        ASSERT_EQ(OpenGFile((t / "deep.png").c_str(), &h), 0);
        ASSERT_EQ(WriteGFilePage(h, 0, 1, &info, nullptr, nullptr, px.data()), 0);
        CloseGFile(h);
        ExpectErrorLine(Tool("convert deep.png deep.jpg", t.path()), 1,
                        "deep.jpg: JPG does not hold 12-bit grey pages; --depth 8 with --window LO:HI or --normalize converts them");
        EXPECT_FALSE(testutil::Exists(t / "deep.jpg"));
    }
    if (!Writable("mrf")) return;
    // The mosaic samples go on to a container that holds them, flag and all.
    ASSERT_EQ(Tool("convert take1.dvcr raw.mrf", t.path()).status, 0);
    r = Tool("info --json raw.mrf", t.path());
    EXPECT_EQ(Py(r.out, "d[0]['pages'], d[0]['mosaic'], d[0]['bitsPerPixel'], d[0]['frameBytes']"), "(5, True, 24, 2048)");
    std::vector<unsigned char> px(64 * 32);
    ASSERT_EQ(ReadGFile((t / "raw.mrf").c_str(), 3, 64, 32, px.data(), nullptr), 0);
    EXPECT_EQ(px, testutil::Pattern(64 * 32, 3));
    ExpectErrorLine(Tool("convert raw.mrf back.dvcr", t.path()), 1, "back.dvcr: cannot write page 0: DVCR files cannot be written");
    // The sheet shows mosaic data in colour.
    std::string sheet = Writable("png") ? "s.png" : "s.bmp";
    ASSERT_EQ(Tool("sheet take1.dvcr " + sheet, t.path()).status, 0);
    r = Tool("info --json " + sheet, t.path());
    EXPECT_EQ(Py(r.out, "d[0]['colorFormat'], d[0]['bitsPerPixel']"), "('rgb', 24)");
}

TEST(Cli, SheetShowsEvenlySpacedPages) {
    TempDir t;
    std::string ext = ContainerExt();
    std::string file = ext.empty() ? "one.bmp" : "rec." + ext;
    WriteFixture(t / file, ext.empty() ? 1 : 9);
    std::string out = Writable("png") ? "sheet.png" : "sheet.bmp";
    Result r = Tool("sheet " + file + " " + out + " --cols 3 --count 5 --width 24", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out + "\n");
    _GFILE_INFO info{};
    ASSERT_EQ(ReadGFileHeader((t / out).c_str(), &info), 0);
    // 24-pixel tiles (48 x 32 scaled to 24 x 16) with a 14-pixel label strip and 4-pixel margins.
    const unsigned tiles = ext.empty() ? 1 : 5, cols = ext.empty() ? 1 : 3, rows = (tiles + cols - 1) / cols;
    EXPECT_EQ(info.width, 4 + cols * 28);
    EXPECT_EQ(info.height, 4 + rows * (16 + 14 + 4));
    if (testutil::HaveTool("identify")) {
        std::string id;
        EXPECT_EQ(testutil::Run("identify " + t / out, &id), 0) << id;
    }
}

TEST(Cli, DemoWritesEveryWritableFormatAndChecksIt) {
    TempDir t;
    Result r = Tool("demo " + t / "demo" + " --frames 2 --json");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(Py(r.out, "all('error' not in row for row in d['rows'])"), "True") << r.out;
    EXPECT_EQ(Py(r.out, "all(row['pages'] == 2 and row['bytes'] > 0 for row in d['rows'])"), "True") << r.out;
    // Every format that can write grey pages is in the table, with its metadata kept
    // where the format carries it.
    for (const auto& f : WritableGrey()) {
        std::string name = f.first;
        for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(Py(r.out, "[row['metadata'] for row in d['rows'] if row['format'] == '" + name + "' and row['pixels'] == 'grey8']"),
                  CarriesRecord(f.first, f.second) ? "['kept']" : "['not kept']")
            << name;
    }
    std::string sheet = Py(r.out, "d['sheet']");
    EXPECT_TRUE(testutil::Exists(sheet)) << sheet;
    Result text = Tool("demo " + t / "demo2" + " --frames 1 --formats bmp,tif");
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("round trip"), std::string::npos);
    EXPECT_NE(text.out.find("Contact sheet: " + t / "demo2/contact-sheet."), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nBMP    rgb24 "), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("\nMRF "), std::string::npos) << text.out;
    ExpectErrorLine(Tool("demo " + t / "demo3" + " --formats bmp,xyz"), 2, "'xyz' is not a known extension");
}

// --- the working day: frames never lost or hidden, time and depth kept ---

// Writes an MRF of `pages` frames through the library: `bits` 8 or 12 grey,
// 24 for a raw 8-bit colour mosaic of `phase`; records only when `records`.
void WriteMrf(const std::string& path, int pages, unsigned bits, float fps, bool records, unsigned phase = 0,
              unsigned width = 48, unsigned height = 32, int triggerPage = -1) {
    _GFILE_INFO info = testutil::MakeInfo(width, height, bits, bits == 24 ? 0 : 1, fps, records ? 1 : 0);
    info.bayer = bits == 24 ? 1 : 0;
    info.bayerPattern = phase;
    const size_t bytes = static_cast<size_t>(width) * height * (bits == 12 ? 2 : 1);
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &h), 0) << path;
    for (int p = 0; p < pages; ++p) {
        std::vector<unsigned char> px = testutil::Pattern(bytes, static_cast<unsigned>(p));
        if (bits == 12)
            for (size_t i = 1; i < bytes; i += 2) px[i] &= 0x0f;
        BORDER_DATA bd = Record(p);
        bd.elapsedMicroseconds = static_cast<uint32_t>(p) * 100u;
        bd.irigPresent = 1;
        bd.irigMicroseconds = 123456u + static_cast<uint32_t>(p) * 100u;
        bd.triggerFrame = p == triggerPage ? 1 : 0;
        ASSERT_EQ(WriteGFilePage(h, p, pages, &info, nullptr, records ? reinterpret_cast<unsigned char*>(&bd) : nullptr,
                                 px.data()),
                  0);
    }
    CloseGFile(h);
}

std::string Text(const std::string& path) {
    std::vector<unsigned char> b = testutil::ReadBytes(path);
    return std::string(b.begin(), b.end());
}

TEST(CliConvert, NumbersOutputsBySourcePageAndNeverOverwritesWithoutForce) {
    TempDir t;
    WriteMrf(t / "big.mrf", 6, 8, 500.0f, true);
    ASSERT_EQ(Tool("convert big.mrf f_%06d.bmp --pages 2:4", t.path()).status, 0);
    for (int p = 2; p <= 4; ++p) {
        char name[32];
        snprintf(name, sizeof name, "f_%06d.bmp", p);
        EXPECT_EQ(ReadPixels(t / name, 0), testutil::Pattern(48 * 32, static_cast<unsigned>(p))) << name;
    }
    EXPECT_FALSE(testutil::Exists(t / "f_000000.bmp"));
    // A second export over the first is refused before anything is written.
    std::vector<unsigned char> before = testutil::ReadBytes(t / "f_000003.bmp");
    ExpectErrorLine(Tool("convert big.mrf f_%06d.bmp --pages 3:5", t.path()), 1,
                    "f_000003.bmp and 1 more file exist; give --force (-y) to overwrite them");
    EXPECT_FALSE(testutil::Exists(t / "f_000005.bmp"));
    EXPECT_EQ(testutil::ReadBytes(t / "f_000003.bmp"), before);
    EXPECT_EQ(Tool("convert big.mrf f_%06d.bmp --pages 3:5 -y", t.path()).status, 0);
    EXPECT_EQ(ReadPixels(t / "f_000005.bmp", 0), testutil::Pattern(48 * 32, 5));
    // Counting from 0, every second page.
    ASSERT_EQ(Tool("convert big.mrf z_%d.bmp --step 2 --from-zero", t.path()).status, 0);
    EXPECT_EQ(ReadPixels(t / "z_2.bmp", 0), testutil::Pattern(48 * 32, 4));
    EXPECT_FALSE(testutil::Exists(t / "z_3.bmp"));
    // Every command that writes refuses an existing output, and takes --force.
    for (std::string cmd : {"convert big.mrf taken.png --pages 1", "extract big.mrf 1 taken.png",
                            "sheet big.mrf taken.png", "meta big.mrf --xml -o taken.png"}) {
        testutil::WriteBytes(t / "taken.png", {'x'});
        ExpectErrorLine(Tool(cmd, t.path()), 1, "taken.png: exists; give --force (-y) to overwrite it");
        EXPECT_EQ(Text(t / "taken.png"), "x") << cmd;
        EXPECT_EQ(Tool(cmd + " --force", t.path()).status, 0) << cmd;
        EXPECT_NE(Text(t / "taken.png"), "x") << cmd;
    }
    // An output that is also an input is refused for every format, --force or not.
    ASSERT_EQ(Tool("convert big.mrf same.mpg", t.path()).status, 0);
    before = testutil::ReadBytes(t / "same.mpg");
    for (std::string cmd : {"convert same.mpg same.mpg -y", "convert big.mrf big.mrf -y",
                                   "convert big.mrf ./big.mrf.extra.bin/../big.mrf -y"})
        EXPECT_EQ(Tool(cmd, t.path()).status, 1) << cmd;
    ExpectErrorLine(Tool("convert same.mpg same.mpg -y", t.path()), 1, "same.mpg: is an input file");
    EXPECT_EQ(testutil::ReadBytes(t / "same.mpg"), before);
}

TEST(CliConvert, NumberedSeriesStartAnywhereReportGapsAndTakeQuotedGlobs) {
    TempDir t;
    WriteMrf(t / "src.mrf", 4, 8, 500.0f, true);
    // shot_9 .. shot_12: by name 10, 11, 12 come before 9; by number 9 comes first.
    ASSERT_EQ(Tool("convert src.mrf s_%d.bmp", t.path()).status, 0);
    for (int p = 0; p < 4; ++p)
        ASSERT_EQ(rename((t / ("s_" + std::to_string(p) + ".bmp")).c_str(),
                         (t / ("shot_" + std::to_string(p + 9) + ".bmp")).c_str()),
                  0);
    Result r = Tool("info --json 'shot_*.bmp'", t.path());
    EXPECT_EQ(Py(r.out, "d[0]['pages'], d[0]['series']"), "(4, True)") << r.err;
    ASSERT_EQ(Tool("convert 'shot_*.bmp' glob.mrf", t.path()).status, 0);
    for (int p = 0; p < 4; ++p) EXPECT_EQ(ReadPixels(t / "glob.mrf", p), testutil::Pattern(48 * 32, p)) << p;
    r = Tool("info --json --start 11 shot_%d.bmp", t.path());
    EXPECT_EQ(Py(r.out, "d[0]['pages']"), "2") << r.err;
    ExpectErrorLine(Tool("info --start 7 shot_%d.bmp", t.path()), 1, "no file numbered 7 (--start)");
    // A gap is named, for a pattern and a glob alike, unless --allow-gaps.
    ASSERT_EQ(remove((t / "shot_10.bmp").c_str()), 0);
    for (const char* name : {"shot_%d.bmp", "'shot_*.bmp'"}) {
        ExpectErrorLine(Tool(std::string("convert ") + name + " gap.mrf", t.path()), 1,
                        "the series from 9 to 12 misses number 10 (--allow-gaps reads the files there are)");
        EXPECT_FALSE(testutil::Exists(t / "gap.mrf"));
        r = Tool(std::string("info --json --allow-gaps ") + name, t.path());
        EXPECT_EQ(Py(r.out, "d[0]['pages']"), "3") << r.err;
    }
    ASSERT_EQ(Tool("convert shot_%d.bmp gap.mrf --allow-gaps", t.path()).status, 0);
    EXPECT_EQ(ReadPixels(t / "gap.mrf", 1), testutil::Pattern(48 * 32, 2));
    // A series starting at 100 reads as it is.
    ASSERT_EQ(Tool("convert src.mrf run_%04d.bmp", t.path()).status, 0);
    for (int p = 3; p >= 0; --p)
        ASSERT_EQ(rename((t / ("run_000" + std::to_string(p) + ".bmp")).c_str(),
                         (t / ("run_01" + std::to_string(p + 10) + ".bmp")).c_str()),
                  0);
    r = Tool("info --json run_%04d.bmp", t.path());
    EXPECT_EQ(Py(r.out, "d[0]['pages']"), "4") << r.err;
    ASSERT_EQ(Tool("extract run_%04d.bmp 3 last.bmp", t.path()).status, 0);
    EXPECT_EQ(ReadPixels(t / "last.bmp", 0), testutil::Pattern(48 * 32, 3));
}

TEST(CliConvert, FrameRateSurvivesEveryConversionAndMpgPlaysAtFps) {
    TempDir t;
    WriteMrf(t / "fast.mrf", 3, 8, 10000.0f, false);
    // MRF -> MPT -> numbered TIFF -> MRF, without records in the source.
    for (std::string step : {"convert fast.mrf a.mpt", "convert a.mpt b_%02d.tif", "convert b_%02d.tif c.mrf",
                                    "convert c.mrf d_%d.png"}) {
        Result r = Tool(step, t.path());
        ASSERT_EQ(r.status, 0) << step << ": " << r.err;
        std::string out = step.substr(step.rfind(' ') + 1);
        r = Tool("info --json " + out, t.path());
        EXPECT_EQ(Py(r.out, "d[0]['frameRate'], d[0]['pages']"), "(10000, 3)") << step;
    }
    Result r = Tool("info --json c.mrf", t.path());
    EXPECT_EQ(Py(r.out, "d[0]['duration']"), "0.0003");
    // The written records describe the frames, not the default camera.
    r = Tool("meta c.mrf --page 2 --json", t.path());
    EXPECT_EQ(Py(r.out, "d['imageWidth'], d['imageHeight'], d['sensorType'], d['frameRate'], d['frameNumber']"),
              "(48, 32, 2, 10000, 2)");
    EXPECT_NE(Py(r.out, "d['realTimeClock']"), "2006-08-10 19:06:19");
    // MPG playback rate apart from the recorded one.
    ASSERT_EQ(Tool("convert fast.mrf play.mpg --fps 30", t.path()).status, 0);
    r = Tool("info --json play.mpg", t.path());
    EXPECT_EQ(Py(r.out, "d[0]['frameRate']"), "10000");
    if (testutil::HaveTool("ffprobe")) {
        std::string probe;
        testutil::Run("ffprobe -v error -show_entries stream=r_frame_rate -of csv=p=0 " + t / "play.mpg", &probe);
        EXPECT_EQ(probe, "30/1\n");
    }
    ExpectErrorLine(Tool("convert fast.mrf p2.mpg --fps 12", t.path()), 2, "MPEG-1 plays at 23.976, 24, 25");
    ExpectErrorLine(Tool("convert fast.mrf p2.mrf --fps 30", t.path()), 2, "--fps sets the playback rate of MPG");
}

TEST(CliConvert, DeepPagesGoToEightBitFormatsWithWindowOrNormalize) {
    TempDir t;
    WriteMrf(t / "deep.mrf", 2, 12, 250.0f, true);
    for (const char* out : {"d.jpg", "d.bmp"})
        ExpectErrorLine(Tool(std::string("convert deep.mrf ") + out + " --pages 0", t.path()), 1,
                        "does not hold 12-bit grey pages; --depth 8 with --window LO:HI or --normalize converts them");
    ASSERT_EQ(Tool("convert deep.mrf w.bmp --pages 1 --depth 8 --window 1000:3000", t.path()).status, 0);
    ASSERT_EQ(Tool("convert deep.mrf n.bmp --pages 1 --depth 8 --normalize", t.path()).status, 0);
    ASSERT_EQ(Tool("convert deep.mrf n.jpg --pages 1 --depth 8 --normalize", t.path()).status, 0);
    ASSERT_EQ(Tool("convert deep.mrf n.mpg --depth 8 --normalize", t.path()).status, 0);
    std::vector<unsigned char> raw(48 * 32 * 2);
    ASSERT_EQ(ReadGFile((t / "deep.mrf").c_str(), 1, 96, 32, raw.data(), nullptr), 0);
    std::vector<unsigned char> w = ReadPixels(t / "w.bmp", 0);
    for (size_t i = 0; i < w.size(); ++i) {
        const long v = raw[2 * i] | raw[2 * i + 1] << 8;
        const long expect = v <= 1000 ? 0 : v >= 3000 ? 255 : ((v - 1000) * 255 + 1000) / 2000;
        ASSERT_EQ(w[i], expect) << i;
    }
    if (testutil::HavePil()) {
        std::string out;
        EXPECT_EQ(testutil::RunPython(t, "import sys\nfrom PIL import Image\nd=sys.argv[1]\n"
                                         "for f in ('n.bmp','n.jpg'):\n"
                                         "    im=Image.open(d+'/'+f); print(im.mode, min(im.getdata()), max(im.getdata()))\n",
                                      &out),
                  0)
            << out;
        EXPECT_EQ(out.substr(0, out.find('\n')), "L 0 255") << out;
    }
    ExpectErrorLine(Tool("convert deep.mrf x.bmp --window 1:2", t.path()), 2, "--window goes with --depth 8");
}

TEST(CliConvert, MosaicIsDemosaickedInItsPhaseCroppedAndShown) {
    TempDir t;
    // Every phase of a flat red 200, green 100, blue 50 scene comes out flat.
    for (unsigned phase = 0; phase < 4; ++phase) {
        std::string name = "m" + std::to_string(phase);
        _GFILE_INFO info = testutil::MakeInfo(16, 12, 24, 0, 500.0f);
        info.bayer = 1;
        info.bayerPattern = phase;
        std::vector<unsigned char> px(16 * 12);
        const char* const cells[4] = {"GRBG", "GBRG", "RGGB", "BGGR"};
        for (unsigned y = 0; y < 12; ++y)
            for (unsigned x = 0; x < 16; ++x) {
                const char c = cells[phase][(y & 1) * 2 + (x & 1)];
                px[y * 16 + x] = c == 'R' ? 200 : c == 'G' ? 100 : 50;
            }
        CBaseFile* h = nullptr;
        ASSERT_EQ(OpenGFile((t / (name + ".mrf")).c_str(), &h), 0);
        ASSERT_EQ(WriteGFilePage(h, 0, 1, &info, nullptr, nullptr, px.data()), 0);
        CloseGFile(h);
        // An MPT keeps the mosaic and its phase: demosaiced from there, the same colours.
        Result kept = Tool("convert " + name + ".mrf " + name + ".mpt", t.path());
        ASSERT_EQ(kept.status, 0) << kept.err;
        EXPECT_EQ(kept.err, "");
        ASSERT_EQ(Tool("convert " + name + ".mpt " + name + ".bmp --debayer", t.path()).status, 0);
        std::vector<unsigned char> viaMpt(16 * 3 * 12);
        ASSERT_EQ(ReadGFile((t / (name + ".bmp")).c_str(), 0, 48, 12, viaMpt.data(), nullptr), 0);
        for (size_t i = 0; i < viaMpt.size(); i += 3)
            ASSERT_EQ(std::vector<int>({viaMpt[i], viaMpt[i + 1], viaMpt[i + 2]}), std::vector<int>({50, 100, 200})) << phase;
        ASSERT_EQ(Tool("convert " + name + ".mrf " + name + ".bmp --debayer -y", t.path()).status, 0);
        ASSERT_EQ(Tool("extract " + name + ".mrf 0 " + name + "c.bmp --debayer --crop 3,1,9,7", t.path()).status, 0);
        ASSERT_EQ(Tool("sheet " + name + ".mrf " + name + "s.bmp --width 16", t.path()).status, 0);
        std::vector<unsigned char> bgr(16 * 3 * 12);
        ASSERT_EQ(ReadGFile((t / (name + ".bmp")).c_str(), 0, 48, 12, bgr.data(), nullptr), 0);
        for (size_t i = 0; i < bgr.size(); i += 3)
            ASSERT_EQ(std::vector<int>({bgr[i], bgr[i + 1], bgr[i + 2]}), std::vector<int>({50, 100, 200})) << phase;
        std::vector<unsigned char> crop(9 * 3 * 7);
        ASSERT_EQ(ReadGFile((t / (name + "c.bmp")).c_str(), 0, 27, 7, crop.data(), nullptr), 0);
        for (size_t i = 0; i < crop.size(); i += 3)
            ASSERT_EQ(std::vector<int>({crop[i], crop[i + 1], crop[i + 2]}), std::vector<int>({50, 100, 200})) << phase;
        _GFILE_INFO s{};
        ASSERT_EQ(ReadGFileHeader((t / (name + "s.bmp")).c_str(), &s), 0);
        EXPECT_EQ(s.bitsPerPixel, 24u);
    }
    Result r = Tool("info m3.mrf", t.path());
    EXPECT_NE(r.out.find("colour       colour mosaic"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 = 196609 (mosaic word: phase x 65536 + flag)"), std::string::npos) << r.out;
    ExpectErrorLine(Tool("convert m0.mrf x.bmp --crop 10,0,8,8", t.path()), 1, "reaches beyond the 16 x 12 page");
    ExpectErrorLine(Tool("convert m0.mrf x.bmp --crop 1,2,3", t.path()), 2, "expected X,Y,W,H");
}

TEST(CliInfo, SaysGreyDurationTimeStampsAndTheSidecar) {
    TempDir t;
    WriteMrf(t / "rec.mrf", 5, 12, 1000.0f, true);
    Result r = Tool("info rec.mrf", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line : {"  colour       grey\n", "  duration     0.005000 s\n",
                             "  first page   IRIG day 000 14:35:09:123:456, elapsed 0.000000 s\n",
                             "  last page    IRIG day 000 14:35:09:123:856, elapsed 0.000400 s\n",
                             "63 = 1000000 (frame rate in 1/1000 fps)",
                             "sidecar rec.mrf.extra.bin (5 records; it must travel with the recording)"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    r = Tool("info --json rec.mrf", t.path());
    EXPECT_EQ(Py(r.out, "d[0]['colour'], d[0]['lastElapsed'], d[0]['tags']['names']['63'], d[0]['metadata']['sidecar']"),
              "('grey', 0.0004, 'frame rate in 1/1000 fps', 'rec.mrf.extra.bin')");
    // The content decides when the name lies or has no extension.
    ASSERT_EQ(Tool("convert rec.mrf one.png --pages 0 --depth 8", t.path()).status, 0);
    ASSERT_EQ(rename((t / "one.png").c_str(), (t / "x.mrf").c_str()), 0);
    r = Tool("info --json x.mrf", t.path());
    EXPECT_EQ(Py(r.out, "d[0]['format'], d[0]['width']"), "('PNG', 48)");
    EXPECT_NE(r.err.find("x.mrf looks like a PNG file"), std::string::npos) << r.err;
    ASSERT_EQ(Tool("convert x.mrf noext --pages 0", t.path()).status, 2);  // an output still needs its extension
    testutil::WriteBytes(t / "clip.mrf", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' ', 'L', 'I', 'S', 'T'});
    if (!IsGVideoAvailable()) {
        ExpectErrorLine(Tool("info clip.mrf", t.path()), 1, "clip.mrf: AVI is not supported by this library");
        ExpectErrorLine(Tool("convert rec.mrf out.mov", t.path()), 1, "out.mov: MOV is not supported by this library");
    } else {
        r = Tool("info clip.mrf", t.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("clip.mrf: cannot be read as video"), std::string::npos) << r.err;
        ExpectErrorLine(Tool("convert rec.mrf out.mov", t.path()), 1, "out.mov: MOV does not hold 12-bit grey pages");
    }
}

// Reading a file whose name lies and converting deep pages take what the
// library says of the formats: no temporary folder, link or scratch file.
TEST(CliFormats, NoScratchFilesForMisnamedOrDeepInput) {
    TempDir t;
    // A temporary folder cannot be made inside a file, by anyone.
    const std::string scratch = t / "not-a-folder";
    testutil::WriteBytes(scratch, {'x'});
    WriteMrf(t / "deep12.mrf", 3, 12, 500.0f, false);
    const std::string env = "TMPDIR=" + Quote(scratch) + " ";
    ASSERT_EQ(Tool("convert deep12.mrf one.png --pages 0 --depth 8", t.path()).status, 0);
    ASSERT_EQ(rename((t / "one.png").c_str(), (t / "liar.bmp").c_str()), 0);
    Result r = Tool("info liar.bmp", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("liar.bmp looks like a PNG file"), std::string::npos) << r.err;
    const struct {
        const char* command;
        int status;
    } runs[] = {{"info liar.bmp", 0},
                {"convert liar.bmp back.png", 0},
                {"info deep12.mrf", 0},
                {"convert deep12.mrf 'd_%03d.tif'", 0},
                {"convert deep12.mrf d.bmp --pages 0", 1}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.command);
        EXPECT_EQ(testutil::Run("cd " + Quote(t.path()) + " && " + env + KADRIX_TOOL + " " + run.command +
                                " >/dev/null 2>&1 </dev/null"),
                  run.status);
    }
    // The 12-bit pages went to TIFF as they are; BMP refuses them by name.
    _GFILE_INFO info{};
    info.size = sizeof info;
    ASSERT_EQ(ReadGFileHeader((t / "d_000.tif").c_str(), &info), 0);
    EXPECT_EQ(info.bitsPerPixel, 12u);
    ExpectErrorLine(Tool("convert deep12.mrf e.bmp --pages 0", t.path()), 1,
                    "e.bmp: BMP does not hold 12-bit grey pages; --depth 8 with --window LO:HI or --normalize converts them");
}

TEST(CliMeta, TimeFromTheTriggerInInfoAndEveryRow) {
    TempDir t;
    WriteMrf(t / "rec.mrf", 5, 8, 500.0f, true, 0, 48, 32, 2);
    Result r = Tool("info --json rec.mrf", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Py(r.out, "d[0]['trigger']"), "{'page': 2, 'first': -0.0002, 'last': 0.0002}");
    EXPECT_NE(Tool("info rec.mrf", t.path()).out.find("trigger      page 2, pages from T-0.200 ms to T+0.200 ms"),
              std::string::npos);
    r = Tool("meta rec.mrf --all --json", t.path());
    EXPECT_EQ(Py(r.out, "[x['from_trigger_s'] for x in d]"), "[-0.0002, -0.0001, 0.0, 0.0001, 0.0002]");
    r = Tool("meta rec.mrf --pages 3:4 --csv", t.path());
    EXPECT_EQ(r.out.substr(0, r.out.find(",signature")), "page,elapsedSeconds,from_trigger_s");
    EXPECT_NE(r.out.find("\n4,0.000400,0.000200,"), std::string::npos) << r.out;
    // No page flagged: no trigger, and the column stays empty.
    WriteMrf(t / "plain.mrf", 2, 8, 500.0f, true);
    EXPECT_EQ(Py(Tool("info --json plain.mrf", t.path()).out, "d[0]['trigger']"), "None");
    EXPECT_NE(Tool("meta plain.mrf --all --csv", t.path()).out.find("\n1,0.000100,,"), std::string::npos);
}

TEST(CliMeta, OneRowPerFrameAsCsvOrJson) {
    TempDir t;
    WriteMrf(t / "rec.mrf", 5, 8, 500.0f, true);
    Result r = Tool("meta rec.mrf --all --csv", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    testutil::WriteBytes(t / "rows.csv", std::vector<unsigned char>(r.out.begin(), r.out.end()));
    std::string out;
    ASSERT_EQ(testutil::RunPython(t, "import csv,sys\nrows=list(csv.DictReader(open(sys.argv[1]+'/rows.csv')))\n"
                                     "print(len(rows), rows[3]['page'], rows[3]['irigTime'], rows[3]['elapsedSeconds'],"
                                     " rows[3]['exposure'], rows[3]['cameraName'])\n",
                                  &out),
              0)
        << out;
    EXPECT_EQ(out, "5 3 14:35:09:123:756 0.000300 703 bench cam\n");
    r = Tool("meta rec.mrf --pages 1:4 --step 2 --json", t.path());
    EXPECT_EQ(Py(r.out, "[(x['page'], x['frameNumber'], x['exposure']) for x in d]"), "[(1, 1, 701), (3, 3, 703)]");
    ASSERT_EQ(Tool("meta rec.mrf --all --json -o rows.json", t.path()).status, 0);
    EXPECT_EQ(Py(Text(t / "rows.json"), "len(d), d[4]['irigDate']"), "(5, '01/01/06')");
    ExpectErrorLine(Tool("meta rec.mrf --csv", t.path()), 2, "--csv gives one row per page");
    WriteMrf(t / "bare.mrf", 2, 8, 500.0f, false);
    ExpectErrorLine(Tool("meta bare.mrf --all --csv", t.path()), 1, "page 0 has no per-frame metadata");
}

TEST(CliMan, ManualPageReadsFromTheBuildTree) {
    if (!testutil::HaveTool("man")) GTEST_SKIP() << "no man";
    std::string out;
    EXPECT_EQ(testutil::Run("cd " + std::string(KADRIX_BINARY_DIR) + "/.. && MANWIDTH=80 man ./" +
                                std::string(KADRIX_BINARY_DIR).substr(std::string(KADRIX_BINARY_DIR).rfind('/') + 1) +
                                "/kadrix.1 2>&1 | grep -c 'allow-gaps'",
                            &out),
              0)
        << out;
}

}  // namespace

namespace {

// The bytes of every file in `dir` whose name starts with `prefix`.
std::map<std::string, std::vector<unsigned char>> FilesOf(const std::string& dir, const std::string& prefix) {
    std::map<std::string, std::vector<unsigned char>> files;
    DIR* d = opendir(dir.c_str());
    if (!d) return files;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0) files[name] = testutil::ReadBytes(dir + "/" + name);
    }
    closedir(d);
    return files;
}

// Workers on many pages give the bytes of one worker, in every format the
// tool writes (numbered series written by the workers, containers by one
// writer in page order), from a container and from an MPEG input.
TEST(Cli, ThreadedConvertWritesTheBytesOfOneWorker) {
    TempDir t;
    std::string src = ContainerExt();
    if (src.empty()) GTEST_SKIP() << "no container format yet";
    const int pages = 24;
    WriteFixture(t / ("src." + src), pages);
    std::vector<std::string> inputs = {"src." + src};
    if (Writable("mpg")) {
        ASSERT_EQ(Tool("convert src." + src + " src.mpg -j 1", t.path()).status, 0);
        inputs.push_back("src.mpg");
    }
    for (const std::string& in : inputs) {
        for (const auto& f : WritableGrey()) {
            const std::string& ext = f.first;
            const bool single = f.second <= 10;
            for (const char* j : {"1", "4"}) {
                std::string out = std::string("j") + j + "_" + ext + (single ? "_%03d." : ".") + ext;
                Result r = Tool("convert " + in + " " + out + " --quiet -j " + j, t.path());
                ASSERT_EQ(r.status, 0) << in << " to " << ext << " -j " << j << ": " << r.err;
            }
            auto one = FilesOf(t.path(), "j1_" + ext), four = FilesOf(t.path(), "j4_" + ext);
            EXPECT_GE(one.size(), single ? static_cast<size_t>(pages) : 1u) << in << " to " << ext;
            ASSERT_EQ(one.size(), four.size()) << in << " to " << ext;
            for (const auto& file : one) {
                std::string other = "j4" + file.first.substr(2);
                ASSERT_TRUE(four.count(other)) << other;
                EXPECT_TRUE(file.second == four[other]) << in << ": " << file.first << " and " << other << " differ";
            }
            testutil::Run("rm -f " + Quote(t.path()) + "/j[14]_" + ext + "*");
        }
    }
    // With page options, which every worker applies to its pages.
    for (const char* out : {"p_%03d.png", "p.mpt"}) {
        std::map<std::string, std::vector<unsigned char>> runs[2];
        for (int k = 0; k < 2; ++k) {
            TempDir d;
            Result r = Tool("convert " + Quote(t / ("src." + src)) + " " + out + " --step 3 --crop 8,4,32,16 -j " +
                                (k ? "4" : "1"),
                            d.path());
            ASSERT_EQ(r.status, 0) << out << ": " << r.err;
            runs[k] = FilesOf(d.path(), "p");
        }
        EXPECT_GE(runs[0].size(), std::string(out) == "p.mpt" ? 1u : 8u) << out;  // 24 pages, every third
        EXPECT_TRUE(runs[0] == runs[1]) << out;
    }
}

// Several inputs in one call: each output named after its input, one line
// per input at the end; an input that fails leaves nothing and stops no other.
TEST(Cli, SeveralInputsInOneCall) {
    TempDir t;
    std::string ext = ContainerExt();
    if (ext.empty()) GTEST_SKIP() << "no container format yet";
    WriteFixture(t / ("a." + ext), 5);
    WriteFixture(t / ("b." + ext), 3);
    Result r = Tool("convert a." + ext + " missing." + ext + " b." + ext + " --to bmp -j 3 --quiet", t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "a." + ext + " -> a_%06d.bmp: 5 pages\nb." + ext + " -> b_%06d.bmp: 3 pages\n");
    ExpectErrorLine(r, 1, "missing." + ext + ": cannot open");
    for (int p = 0; p < 5; ++p) {
        char name[32];
        snprintf(name, sizeof name, "a_%06d.bmp", p);
        EXPECT_EQ(ReadPixels(t / name, 0), testutil::Pattern(48 * 32, static_cast<unsigned>(p))) << name;
    }
    EXPECT_EQ(ReadPixels(t / "b_000002.bmp", 0), testutil::Pattern(48 * 32, 2));
    EXPECT_FALSE(testutil::Exists(t / "b_000003.bmp"));

    // To a container: one file per input, a page range applied to each.
    r = Tool("convert a." + ext + " b." + ext + " --to .mpt --pages 1:2", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a." + ext + " -> a.mpt: 2 pages\nb." + ext + " -> b.mpt: 2 pages\n");
    EXPECT_EQ(ReadPixels(t / "b.mpt", 1), testutil::Pattern(48 * 32, 2));
    // Each output under a temporary name of its own, put in place alone.
    r = Tool("convert a." + ext + " b." + ext + " --to mcf --atomic -j 2", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FilesOf(t.path(), ".kadrix").size(), 0u);
    EXPECT_EQ(ReadPixels(t / "a.mcf", 4), testutil::Pattern(48 * 32, 4));
    EXPECT_EQ(ReadPixels(t / "b.mcf", 2), testutil::Pattern(48 * 32, 2));
    // An input cut short keeps its whole pages and makes the status 1; the
    // other inputs are converted all the same.
    WriteFixture(t / ("c." + ext), 40);
    std::vector<unsigned char> c = testutil::ReadBytes(t / ("c." + ext));
    c.resize(c.size() / 2);
    testutil::WriteBytes(t / ("c." + ext), c);
    r = Tool("convert c." + ext + " b." + ext + " --to bmp -j 4 --force", t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "c." + ext + " -> c_%06d.bmp: 19 pages\nb." + ext + " -> b_%06d.bmp: 3 pages\n");
    EXPECT_NE(r.err.find("c." + ext + ": page 19 onwards is missing; converted 0 to 18"), std::string::npos) << r.err;
    EXPECT_EQ(FilesOf(t.path(), "c_").size(), 19u);
    ExpectErrorLine(Tool("convert a." + ext + " --to " + ext, t.path()), 1, "a." + ext + ": is an input file");
    ExpectErrorLine(Tool("convert b." + ext + " --to mpt", t.path()), 1, "give --force (-y) to overwrite");
    ExpectErrorLine(Tool("convert a." + ext + " a." + ext + " --to tif", t.path()), 2,
                    "another input is also written to a.tif");
    ExpectErrorLine(Tool("convert a." + ext + " --to xyz", t.path()), 2, "--to xyz: not a known extension");
    ExpectErrorLine(Tool("convert a." + ext + " out.mpt -j 0", t.path()), 2, "-j 0: expected a number from 1");
}

}  // namespace

TEST(Cli, RefusedPagesNameWhatIsNotSupportedAndTiffOutputCompresses) {
    if (testutil::Run("/usr/bin/python3 -c 'import tifffile' 2>/dev/null") != 0) GTEST_SKIP() << "tifffile missing";
    TempDir t;
    std::string out;
    ASSERT_EQ(testutil::RunPython(t, R"(
import sys, numpy, tifffile
tifffile.imwrite(sys.argv[1] + '/float.tif', numpy.zeros((32, 32), numpy.float32), tile=(16, 16))
tifffile.imwrite(sys.argv[1] + '/grey.tif', numpy.arange(64 * 48, dtype=numpy.uint16).reshape(48, 64))
)", &out), 0) << out;
    ExpectErrorLine(Tool("convert float.tif out.png", t.path()), 1, "tiled TIFF with 32-bit float samples is not supported");

    ExpectErrorLine(Tool("convert grey.tif out.png --compress lzw", t.path()), 2, "--compress applies to TIFF");
    ExpectErrorLine(Tool("convert grey.tif out.tif --compress zstd", t.path()), 2, "--compress takes lzw, deflate or none");
    Result r = Tool("convert grey.tif packed.tif --compress deflate", t.path());
    if (r.status == 2 && r.err.find("standard convention") != std::string::npos)
        GTEST_SKIP() << "the tool runs in the legacy convention";
    ASSERT_EQ(r.status, 0) << r.err;
    testutil::Run("tiffinfo " + Quote(t / "packed.tif") + " 2>&1", &out);
    EXPECT_NE(out.find("AdobeDeflate"), std::string::npos) << out;
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
    r = Tool("info packed.tif --json", t.path());
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(CliConvert, SplitRecordingIsOneRecordingUnderItsName) {
    TempDir t;
    // Parts as the writer leaves them, with the one sidecar named after the recording.
    WriteFixture(t / "run.00.mpt", 3);
    WriteFixture(t / "run.01.mpt", 2);
    std::vector<unsigned char> sidecar = testutil::ReadBytes(t / "run.00.mpt.extra.bin");
    for (int p = 3; p < 5; ++p) {
        BORDER_DATA bd = Record(p);
        const unsigned char* raw = reinterpret_cast<const unsigned char*>(&bd);
        sidecar.insert(sidecar.end(), raw, raw + sizeof bd);
    }
    testutil::WriteBytes(t / "run.mpt.extra.bin", sidecar);
    Result r = Tool("info run.mpt", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("pages        5, in 2 part files, run.00.mpt to run.01.mpt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("500 fps"), std::string::npos) << r.out;
    r = Tool("info --json run.mpt", t.path());
    EXPECT_EQ(Py(r.out, "(d[0]['pages'], d[0]['parts'])"), "(5, ['run.00.mpt', 'run.01.mpt'])") << r.out;
    r = Tool("convert run.mpt whole.mrf", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    BORDER_DATA bd;
    EXPECT_EQ(ReadPixels(t / "whole.mrf", 4, &bd), testutil::Pattern(48 * 32, 1));  // page 1 of part 1
    const uint32_t exposure = bd.exposure, expected = Record(4).exposure;  // packed fields: copied out
    EXPECT_EQ(exposure, expected);
    r = Tool("info missing.mpt", t.path());
    EXPECT_EQ(r.status, 1);
}

TEST(CliFidelity, RecordsMadeAnewCarryTheRateAndElapsedTimeAndNothingInvented) {
    TempDir t;
    WriteMrf(t / "norec.mrf", 3, 8, 0.0f, false);
    // A source without a rate gets its recorded rate from --rate; a T2C
    // needs a record in every frame, made with nothing invented.
    Result r = Tool("convert norec.mrf out.t2c --rate 2000", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    r = Tool("meta out.t2c --page 2 --json", t.path());
    EXPECT_EQ(Py(r.out, "d['frameRate'], d['frameNumber'], d['elapsedMinutes'], d['elapsedMicroseconds']"),
              "(2000, 2, 0, 1000)");
    EXPECT_EQ(Py(r.out, "d['cameraName'], d['serialNumber'], d['exposure'], d['sessionName']"), "('', 0, 0, '')");
    r = Tool("info --json out.t2c", t.path());
    EXPECT_EQ(Py(r.out, "d[0]['frameRate'], d[0]['pages']"), "(2000, 3)");
    // A record that came with the page keeps everything but the rate.
    WriteMrf(t / "rec.mrf", 2, 8, 500.0f, true);
    ASSERT_EQ(Tool("convert rec.mrf fast.mpt --rate 4000", t.path()).status, 0);
    r = Tool("meta fast.mpt --page 1 --json", t.path());
    EXPECT_EQ(Py(r.out, "d['frameRate'], d['exposure'], d['cameraName']"), "(4000, 701, 'bench cam')");
    ExpectErrorLine(Tool("convert rec.mrf x.mpt --rate 0", t.path()), 2, "--rate 0: expected frames per second");
}

TEST(CliFidelity, EveryPageTheLibraryReadsIsShownAndWritten) {
    TempDir t;
    // A 1-bit and a 4-bit palette BMP (bottom-up, rows padded to 4 bytes).
    auto bmp = [](unsigned bits, const std::vector<std::array<uint8_t, 3>>& colours) {
        const unsigned w = 7, h = 3, stride = ((w * bits + 31) / 32) * 4, entries = 1u << bits;
        const unsigned offset = 54 + 4 * entries, size = offset + stride * h;
        std::vector<unsigned char> b(size, 0);
        auto le = [&](size_t at, uint32_t v, int n) {
            for (int i = 0; i < n; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
        };
        b[0] = 'B';
        b[1] = 'M';
        le(2, size, 4), le(10, offset, 4), le(14, 40, 4), le(18, w, 4), le(22, h, 4), le(26, 1, 2), le(28, bits, 2);
        le(46, entries, 4);
        for (unsigned k = 0; k < entries; ++k)
            for (int c = 0; c < 3; ++c) b[54 + 4 * k + c] = colours[k % colours.size()][2 - c];
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x) {
                const unsigned v = (x + y) % entries, bit = x * bits;
                b[offset + y * stride + bit / 8] |= static_cast<unsigned char>(v << (8 - bits - bit % 8));
            }
        return b;
    };
    testutil::WriteBytes(t / "one.bmp", bmp(1, {{0, 0, 0}, {255, 255, 255}}));
    testutil::WriteBytes(t / "four.bmp", bmp(4, {{10, 200, 30}, {250, 5, 90}, {0, 0, 255}}));
    Result r = Tool("info --json one.bmp four.bmp", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Py(r.out, "[(f['bitsPerPixel'], f['colour']) for f in d]"), "[(1, 'grey'), (4, 'colour palette')]");
    for (const char* name : {"one", "four"})
        for (const char* ext : {"png", "tif"}) {
            const std::string out = std::string(name) + "." + ext;
            r = Tool(std::string("extract ") + name + ".bmp 0 " + out, t.path());
            ASSERT_EQ(r.status, 0) << out << ": " << r.err;
            // The same colours at every pixel, read through the library.
            std::vector<unsigned char> a(7 * 3 * 3), b(7 * 3 * 3);
            for (auto [file, px] : {std::pair<std::string, std::vector<unsigned char>*>{std::string(name) + ".bmp", &a},
                                    {out, &b}}) {
                _GFILE_INFO info{};
                tagRGBQUAD pal[256];
                ASSERT_EQ(ReadGFileHeaderAndPalette((t / file).c_str(), &info, pal), 0) << file;
                const unsigned bits = info.bitsPerPixel, rowBytes = (7 * bits + 7) / 8;
                std::vector<unsigned char> raw(rowBytes * 3);
                ASSERT_EQ(ReadGFile((t / file).c_str(), 0, static_cast<int>(rowBytes), 3, raw.data(), nullptr), 0);
                for (unsigned y = 0; y < 3; ++y)
                    for (unsigned x = 0; x < 7; ++x) {
                        const unsigned perByte = 8 / bits;
                        const unsigned i = bits == 8 ? raw[y * rowBytes + x]
                                                     : (raw[y * rowBytes + x / perByte] >> (8 - bits * (1 + x % perByte))) &
                                                           ((1u << bits) - 1);
                        (*px)[3 * (y * 7 + x)] = pal[i].rgbRed;
                        (*px)[3 * (y * 7 + x) + 1] = pal[i].rgbGreen;
                        (*px)[3 * (y * 7 + x) + 2] = pal[i].rgbBlue;
                    }
            }
            EXPECT_EQ(a, b) << out;
        }
}

TEST(CliFidelity, DepthEightKeepsTheTopBitsAndTagWritesSayWhatChanged) {
    TempDir t;
    WriteMrf(t / "deep.mrf", 1, 12, 250.0f, false);
    ASSERT_EQ(Tool("convert deep.mrf top.bmp --depth 8", t.path()).status, 0);
    std::vector<unsigned char> raw(48 * 32 * 2);
    ASSERT_EQ(ReadGFile((t / "deep.mrf").c_str(), 0, 96, 32, raw.data(), nullptr), 0);
    std::vector<unsigned char> top = ReadPixels(t / "top.bmp", 0);
    for (size_t i = 0; i < top.size(); ++i) ASSERT_EQ(top[i], (raw[2 * i] | raw[2 * i + 1] << 8) >> 4) << i;

    // A tag that is a header field changes how the file reads: exit 0, said.
    WriteMrf(t / "rate.mrf", 2, 8, 1000.0f, false);
    Result r = Tool("tag rate.mrf 63 2000000", t.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("frame rate 1000 fps is now 2000 fps"), std::string::npos) << r.err;
    r = Tool("info --json rate.mrf", t.path());
    EXPECT_EQ(Py(r.out, "d[0]['frameRate']"), "2000");
}

TEST(CliConvert, CutShortInputKeepsItsWholePagesAndSaysWhereItEnds) {
    TempDir t;
    WriteFixture(t / "cut.mrf", 10);
    const long long size = testutil::FileSize(t / "cut.mrf");
    ASSERT_EQ(truncate((t / "cut.mrf").c_str(), size - 48 * 32 * 3 - 100), 0);  // pages 6 to 9: gone or cut
    for (const std::string& option : {std::string(), std::string(" --allow-short"), std::string(" -j 4")}) {
        SCOPED_TRACE(option);
        Result r = Tool("convert cut.mrf out.mpt -y" + option, t.path());
        EXPECT_EQ(r.status, option == " --allow-short" ? 0 : 1) << r.err;
        EXPECT_NE(r.err.find("cut.mrf: page 6 onwards is missing; converted 0 to 5 ('kadrix repair'"), std::string::npos)
            << r.err;
        int pages = 0;
        ASSERT_EQ(ReadGFilePagesNumber((t / "out.mpt").c_str(), &pages), 0);
        EXPECT_EQ(pages, 6);
        EXPECT_EQ(ReadPixels(t / "out.mpt", 5), testutil::Pattern(48 * 32, 5));
    }
}

// A multi-page TIFF keeps no count, but a copy cut short shows where it
// ended: in the last directory (the one before it points past the end) or
// in a page's strips (they reach past the end). Converted as a recording cut
// short is, with its whole pages; repair has no count to set.
TEST(CliConvert, CutShortTiffIsFoundByItsDirectoriesAndStrips) {
    TempDir t;
    WriteFixture(t / "in.mrf", 10);
    ASSERT_EQ(Tool("convert in.mrf in.mpt", t.path()).status, 0);
    ASSERT_EQ(Tool("convert in.mrf in.tif", t.path()).status, 0);  // one stack, its pages after the directories
    struct Case {
        const char* name;
        const char* from;
        long long cut;  // bytes off the end
    } cases[] = {{"directory.mpt", "in.mpt", 50}, {"strips.mpt", "in.mpt", 300}, {"strips.tif", "in.tif", 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> bytes = testutil::ReadBytes(t / c.from);
        bytes.resize(bytes.size() - static_cast<size_t>(c.cut));
        testutil::WriteBytes(t / c.name, bytes);
        for (const std::string& option : {std::string(), std::string(" --allow-short")}) {
            Result r = Tool(std::string("convert ") + c.name + " out.mrf -y" + option, t.path());
            EXPECT_EQ(r.status, option.empty() ? 1 : 0) << r.err;
            EXPECT_NE(r.err.find(std::string(c.name) + ": page 9 onwards is missing; converted 0 to 8\n"),
                      std::string::npos)
                << r.err;
            int pages = 0;
            ASSERT_EQ(ReadGFilePagesNumber((t / "out.mrf").c_str(), &pages), 0);
            EXPECT_EQ(pages, 9);
            EXPECT_EQ(ReadPixels(t / "out.mrf", 8), testutil::Pattern(48 * 32, 8));
        }
        Result r = Tool(std::string("info ") + c.name, t.path());
        EXPECT_NE(r.err.find("incomplete: its directories show 10 pages, the file holds 9 whole pages"), std::string::npos)
            << r.err;
        ExpectErrorLine(Tool(std::string("repair ") + c.name, t.path()), 1, "keep no page count to repair");
    }
    // Whole, they say nothing.
    Result r = Tool("convert in.mpt out.mrf -y", t.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(CliConvert, TemporariesOfEndedAtomicWritersAreReportedAndRemoved) {
    TempDir t;
    WriteFixture(t / "in.mrf", 2);
    std::string pidText;
    ASSERT_EQ(testutil::Run("sh -c 'echo $$'", &pidText), 0);  // a process that has ended
    const std::string dead = ".kadrix-" + std::to_string(atoi(pidText.c_str())) + "-";
    const std::string live = ".kadrix-" + std::to_string(getpid()) + "-";
    const std::vector<std::string> gone = {dead + "out.mpt", dead + "out.mpt.extra.bin", dead + "out.01.mpt"};
    const std::vector<std::string> kept = {live + "out.mpt", dead + "other.mpt", dead + "outer.mpt"};
    for (const std::string& name : gone) testutil::WriteBytes(t / name, {1, 2, 3});
    for (const std::string& name : kept) testutil::WriteBytes(t / name, {1, 2, 3});
    Result r = Tool("convert in.mrf out.mpt --atomic", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& name : gone) {
        EXPECT_FALSE(testutil::Exists(t / name)) << name;
        EXPECT_NE(r.err.find("removed " + name + " (3 bytes)"), std::string::npos) << r.err;
    }
    for (const std::string& name : kept) EXPECT_TRUE(testutil::Exists(t / name)) << name;
    EXPECT_TRUE(testutil::Exists(t / "out.mpt"));
    // repair looks beside the recording it mends.
    testutil::WriteBytes(t / (dead + "in.mrf"), {1});
    r = Tool("repair in.mrf", t.path());
    EXPECT_FALSE(testutil::Exists(t / (dead + "in.mrf"))) << r.err;
}

// A bright square moving two pixels right per page on a dark page: kadrix
// track follows it and says where it lost it.
TEST(CliTrack, FollowsAFeatureAndNamesThePageWhereItIsLost) {
    TempDir t;
    const unsigned w = 64, h = 32;
    _GFILE_INFO info = testutil::MakeInfo(w, h, 8, 1, 100.0f, 0);
    CBaseFile* handle = nullptr;
    ASSERT_EQ(OpenGFile((t / "sq.mrf").c_str(), &handle), 0);
    for (int p = 0; p < 30; ++p) {
        std::vector<unsigned char> px(w * h, 10);
        for (int y = 12; y < 20; ++y)
            for (int x = 4 + 2 * p; x < 12 + 2 * p && x < static_cast<int>(w); ++x) px[y * w + static_cast<unsigned>(x)] = 200;
        ASSERT_EQ(WriteGFilePage(handle, p, 30, &info, nullptr, nullptr, px.data()), 0);
    }
    CloseGFile(handle);
    Result r = Tool("track sq.mrf --at 7.5,15.5 --page 0 --to 5 --scale 2 --template 6", t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "page,from_trigger_s,x_px,y_px,x_mm,y_mm,v_mm_s\n"
              "0,,7.500,15.500,3.7500,7.7500,\n"
              "1,,9.500,15.500,4.7500,7.7500,100.000\n"
              "2,,11.500,15.500,5.7500,7.7500,100.000\n"
              "3,,13.500,15.500,6.7500,7.7500,100.000\n"
              "4,,15.500,15.500,7.7500,7.7500,100.000\n"
              "5,,17.500,15.500,8.7500,7.7500,100.000\n");
    // Backwards from page 5, and the calibration file beside the recording instead of --scale.
    testutil::WriteBytes(t / "sq.mrf.scale.json", {'{', '"', 'p', 'x', '_', 'p', 'e', 'r', '_', 'm', 'm', '"', ':', '4', '}'});
    r = Tool("track sq.mrf --at 17.5,15.5 --page 5 --to 3 --template 6", t.path());
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1, 31), "3,,13.500,15.500,3.3750,3.8750,");
    // The square leaves the page at the right edge.
    r = Tool("track sq.mrf --at 7.5,15.5 --page 0 --to 29 --template 6", t.path());
    ExpectErrorLine(r, 1, "sq.mrf: the feature was lost at page ");
    ExpectErrorLine(Tool("track sq.mrf --at 2,2 --page 0 --to 3", t.path()), 1, "lies within 8 pixels of the edge");
    ExpectErrorLine(Tool("track sq.mrf --at 7.5 --page 0 --to 3", t.path()), 2, "--at 7.5: expected X,Y");
}

TEST(CliFidelity, ThePngOfAPageIsTheOneConvertWrites) {
    // The viewer saves pages through cli::PagePng: byte for byte the file of
    // `kadrix extract`, a 12-bit page shifted into 16 bits under sBIT 12.
    TempDir t;
    WriteMrf(t / "deep.mrf", 1, 12, 0.0f, false);  // no rate: no record is made for it
    ASSERT_EQ(Tool("extract deep.mrf 0 page.png", t.path()).status, 0);
    SetGFileConvention(GFILE_CONVENTION_STANDARD);
    _GFILE_INFO info{};
    info.size = sizeof info;
    ASSERT_EQ(ReadGFileHeader((t / "deep.mrf").c_str(), &info), 0);
    std::vector<uint8_t> px(48 * 32 * 2);
    ASSERT_EQ(ReadGFile((t / "deep.mrf").c_str(), 0, 96, 32, px.data(), nullptr), 0);
    const std::string png = cli::PagePng(info, nullptr, px, nullptr);
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
    const std::vector<unsigned char> file = testutil::ReadBytes(t / "page.png");
    EXPECT_EQ(std::string(file.begin(), file.end()), png);
}

TEST(CliFidelity, CompanionFilesSayWhichFileToGive) {
    TempDir t;
    WriteMrf(t / "rec.mrf", 1, 8, 500.0f, true);
    ExpectErrorLine(Tool("info rec.mrf.extra.bin", t.path()), 1, "holds the per-frame records of rec.mrf; give that file");
    testutil::WriteBytes(t / "REC.DSC", {'F', 'R', 'A', 'M', 'E', 'S', '=', '1', '\n'});
    ExpectErrorLine(Tool("meta REC.DSC", t.path()), 1, "is the descriptor of a BLD recording; give its .bld file");
}

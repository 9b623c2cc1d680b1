// The table of formats: every row says what the library does with the type,
// and nothing else in the tree keeps a list of formats of its own.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>

#include "testutil.h"

namespace {

// Walks the row index up from 0 until GetGFileFormat returns non-zero, so the result keeps the
// table's own order. The loop ends only because an index past the last row is refused.
std::vector<GFILE_FORMAT> Rows() {
    std::vector<GFILE_FORMAT> rows;
    GFILE_FORMAT f;
    for (int i = 0; GetGFileFormat(i, &f) == 0; ++i) rows.push_back(f);
    return rows;
}

// Sets the convention for the enclosing block. The destructor sets legacy rather than the value
// found on entry, so an inner scope would leave an outer standard one in legacy; keep scopes
// unnested.
struct ConventionScope {
    explicit ConventionScope(int c) { SetGFileConvention(c); }
    ~ConventionScope() { SetGFileConvention(GFILE_CONVENTION_LEGACY); }
};

// Writes two pages of a kind and reads back the header and page count;
// true when the kind (depth and grey or colour) survives.
bool Keeps(const testutil::TempDir& dir, const GFILE_FORMAT& f, unsigned bpp, unsigned colorFormat,
           int* pages) {
    std::string path = dir / ("k" + std::to_string(bpp) + "." + f.ext);
    _GFILE_INFO info = testutil::MakeInfo(16, 8, bpp, colorFormat, 25.0f);
    // TP2 pages carry a camera record behind the pixels: room for it.
    std::vector<unsigned char> px = testutil::Pattern(16 * 8 * 6 + 1024, bpp);
    for (auto& v : px) v &= 0x0F;  // valid at every depth
    const int count = f.multiPage ? 2 : 1;
    const bool ok = testutil::WritePages(
                        path, info, 0, count, count, [&px](int) { return px; },
                        [](int) { return std::vector<unsigned char>(); }) == 0;
    _GFILE_INFO back{};
    if (!ok || ReadGFileHeader(path.c_str(), &back) != 0) return false;
    *pages = 0;
    ReadGFilePagesNumber(path.c_str(), pages);
    if (back.bitsPerPixel != bpp || (back.colorFormat == 2) != (colorFormat == 2)) return false;
    // The lossy coders keep the kind but not every value.
    if (!f.lossless) return true;
    CBaseFile sizes("x.bmp");
    const size_t frame = sizes.FrameSize(16, 8, bpp);
    std::vector<unsigned char> read(frame);
    if (testutil::ReadPage(path, count - 1, static_cast<int>(frame / 8), 8, read.data()) != 0) return false;
    return std::equal(read.begin(), read.end(), px.begin());
}

}  // namespace

TEST(Registry, RowsAgreeWithTheTypeFunctionsAndTheFactory) {
    std::vector<GFILE_FORMAT> rows = Rows();
    ASSERT_FALSE(rows.empty());
    std::set<int> codes;
    for (const GFILE_FORMAT& f : rows) {
        SCOPED_TRACE(f.ext);
        EXPECT_TRUE(codes.insert(f.type).second) << "one row per code";
        EXPECT_EQ(GetGFileType((std::string("clip.") + f.ext).c_str()), f.type);
        char ext[16] = {};
        EXPECT_EQ(GetExtFromGFileType(f.type, ext), 0);
        EXPECT_STREQ(ext, f.ext);
        EXPECT_EQ(IsGFileTypeSupported(f.type), f.supported);
        CBaseFile* h = nullptr;
        // A row without a class must refuse to open with -5, even though its extension is
        // recognised just above.
        EXPECT_EQ(OpenGFile((std::string("clip.") + f.ext).c_str(), &h), f.hasClass ? 0 : -5);
        CloseGFile(h);
        EXPECT_TRUE(f.hasClass || f.writes == 0);
    }
    // A sentinel: the failed lookups below must not write into the caller's buffer.
    char ext[16] = "unchanged";
    for (int code = -2; code < 70; ++code) {
        if (codes.count(code)) continue;
        EXPECT_EQ(GetExtFromGFileType(code, ext), -5) << code;
        // Code 0, which GetGFileType gives for an unrecognised name, answers -1; the other codes
        // without a row answer -2.
        EXPECT_EQ(IsGFileTypeSupported(code), code == 0 ? -1 : -2) << code;
    }
    EXPECT_STREQ(ext, "unchanged");
    GFILE_FORMAT f;
    EXPECT_EQ(GetGFileFormat(static_cast<int>(rows.size()), &f), -5);
    EXPECT_EQ(GetGFileFormat(-1, &f), -5);
    EXPECT_EQ(GetGFileFormat(0, nullptr), -5);
}

TEST(Registry, StandardExtensionsOnlyInTheStandardConvention) {
    int seen = 0;
    for (const GFILE_FORMAT& f : Rows()) {
        std::string list = f.standardExts;
        for (size_t pos = 0; pos < list.size();) {
            // Splits on single spaces. For "m1v m2v" the words start at 0 and 4; the last find
            // gives npos, which min cuts to 7, so pos becomes 8 and the loop ends.
            size_t end = std::min(list.find(' ', pos), list.size());
            std::string path = "/data/clip." + list.substr(pos, end - pos);
            pos = end + 1;
            ++seen;
            EXPECT_EQ(GetGFileType(path.c_str()), 0) << path;
            // Declared after the legacy check and destroyed at the end of each pass, so the next
            // extension is again tested in legacy first.
            ConventionScope standard(GFILE_CONVENTION_STANDARD);
            EXPECT_EQ(GetGFileType(path.c_str()), f.type) << path;
        }
    }
    // Keeps the loop from passing on empty lists; a new standard extension must raise this number.
    EXPECT_EQ(seen, 4);  // jpeg, mpeg, m1v, m2v
    ConventionScope standard(GFILE_CONVENTION_STANDARD);
    EXPECT_EQ(GetGFileType("CLIP.JPEG"), GFILE_TYPE_JPG);
    EXPECT_EQ(GetGFileType("run.m2v"), GFILE_TYPE_MPG);
    EXPECT_EQ(GetGFileType("x.jpeg.tif"), GFILE_TYPE_TIF);  // row order still breaks ties
    // An extension counts anywhere in the path, even in a directory name, so the earlier row wins
    // over the real ending.
    EXPECT_EQ(GetGFileType("/data/run.bmp/frame.mrf"), GFILE_TYPE_BMP);
    EXPECT_EQ(GetGFileType("clip.jpe"), 0);
}

// The writable kinds and the page column of each row are what the writers do.
TEST(Registry, WritableKindsAndPagesAreWhatTheWritersDo) {
    testutil::TempDir dir;
    // The two deep kinds are tried with 12 bits per sample, so RGB48 is written as 3 x 12 = 36
    // bits per pixel.
    const struct {
        unsigned bit, bpp, colorFormat;
    } kinds[] = {{GFILE_WRITES_GREY8, 8, 0},
                 {GFILE_WRITES_RGB24, 24, 2},
                 {GFILE_WRITES_GREY16, 12, 0},
                 {GFILE_WRITES_RGB48, 36, 2}};
    for (int convention : {GFILE_CONVENTION_LEGACY, GFILE_CONVENTION_STANDARD}) {
        ConventionScope scope(convention);
        for (const GFILE_FORMAT& f : Rows()) {
            if (!f.hasClass) continue;
            for (const auto& k : kinds) {
                SCOPED_TRACE(std::string(f.ext) + " " + std::to_string(k.bpp) + " convention " +
                             std::to_string(convention));
                int pages = 0;
                const bool kept = Keeps(dir, f, k.bpp, k.colorFormat, &pages);
                // Checked both ways: a row claiming a kind the writer loses fails, and so does a
                // writer keeping a kind its row omits.
                EXPECT_EQ(kept, (f.writes & k.bit) != 0);
                if (kept) {
                    EXPECT_EQ(pages, f.multiPage ? 2 : 1);
                }
            }
        }
    }
}

// Formats are listed only in src/core/formats.def: no other source line
// names four or more of its extensions as quoted words (a test picking two
// or three formats for a case is not a list of formats).
TEST(Registry, NothingElseListsFormats) {
    std::string alternatives;
    for (const GFILE_FORMAT& f : Rows()) alternatives += std::string(alternatives.empty() ? "" : "|") + f.ext;
    // The quotes must enclose the extension alone, with at most a leading dot: '.BMP' matches,
    // "clip.bmp" does not. The pattern is built from the rows, so a new format is covered without
    // an edit here.
    const std::regex word("[\"']\\.?(" + alternatives + ")[\"']", std::regex::icase);
    std::vector<std::string> offenders;
    std::vector<std::string> stack = {KADRIX_SOURCE_DIR "/src",   KADRIX_SOURCE_DIR "/tools",
                                      KADRIX_SOURCE_DIR "/python", KADRIX_SOURCE_DIR "/fuzz",
                                      KADRIX_SOURCE_DIR "/tests",  KADRIX_SOURCE_DIR "/bench"};
    int files = 0;
    while (!stack.empty()) {
        std::string dir = stack.back();
        stack.pop_back();
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // The leading dot test also drops "." and "..", without which the walk would never
            // end.
            if (name[0] == '.' || name == "corpus" || name == "conformance" || name == "__pycache__") continue;
            std::string path = dir + "/" + name;
            struct stat st;
            if (stat(path.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                stack.push_back(path);
                continue;
            }
            static const std::regex source(".*\\.(cpp|h|py|txt|cmake|sh)$");
            if (!std::regex_match(name, source) || name == "formats.def") continue;
            ++files;
            std::ifstream in(path);
            std::string line;
            for (int n = 1; std::getline(in, line); ++n) {
                // A set, filled with lower-cased words, so an extension repeated on one line or
                // written in both cases counts once towards the four.
                std::set<std::string> named;
                for (std::sregex_iterator it(line.begin(), line.end(), word), end; it != end; ++it) {
                    std::string w = (*it)[1];
                    for (char& c : w) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                    named.insert(w);
                }
                if (named.size() >= 4) offenders.push_back(path.substr(strlen(KADRIX_SOURCE_DIR) + 1) + ":" +
                                                           std::to_string(n) + ": " + line);
            }
        }
        closedir(d);
    }
    // Guards against a wrong source directory: unopened directories are skipped silently, and a
    // scan of nothing would otherwise pass.
    EXPECT_GT(files, 50);
    for (const std::string& o : offenders) ADD_FAILURE() << "a list of formats outside formats.def: " << o;
}

namespace {

// One page of `bits` bits per channel in a colour form, written through a
// handle and read back: true when the descriptor, the mosaic phase and (for
// lossless rows) every sample come back as written.
struct Form {
    const char* name;
    unsigned colorFormat, channels;
    bool mosaic;
    unsigned GFILE_FORMAT::*depths;
};
const Form kForms[] = {{"grey", 0, 1, false, &GFILE_FORMAT::greyDepths},
                       {"palette", 1, 1, false, &GFILE_FORMAT::paletteDepths},
                       {"rgb", 2, 3, false, &GFILE_FORMAT::rgbDepths},
                       {"grey+alpha", 3, 2, false, &GFILE_FORMAT::greyAlphaDepths},
                       {"rgb+alpha", 4, 4, false, &GFILE_FORMAT::rgbAlphaDepths},
                       {"mosaic", 0, 1, true, &GFILE_FORMAT::mosaicDepths}};

bool RoundTrip(const std::string& path, const GFILE_FORMAT& f, const Form& form, unsigned bits, unsigned phase) {
    remove(path.c_str());
    remove((path + ".extra.bin").c_str());
    const unsigned w = 16, h = 8;
    const unsigned sampleBytes = bits <= 8 ? 1 : 2;
    const size_t rowBytes = static_cast<size_t>(w) * sampleBytes * (form.mosaic ? 1 : form.channels);
    const size_t frame = rowBytes * h;
    std::vector<unsigned char> px(frame + 1024), back(frame + 1024, 0xEE);
    const unsigned maxValue = (1u << bits) - 1;
    for (size_t i = 0; i < frame; i += sampleBytes) {
        unsigned v = static_cast<unsigned>(i * 37 + 11) & maxValue;
        px[i] = static_cast<unsigned char>(v);
        if (sampleBytes == 2) px[i + 1] = static_cast<unsigned char>(v >> 8);
    }
    // Pages with alpha are described as the readers report them: grey+alpha
    // by the depth of a sample, RGBA by its colour samples (8-bit RGBA is
    // 32 or, as PNG reports it, 24).
    const unsigned bpp = form.mosaic ? 3 * bits
                         : form.colorFormat == 3 ? bits
                         : form.colorFormat == 4 ? (bits == 8 ? 32 : 3 * bits)
                                                 : bits * form.channels;
    _GFILE_INFO info = testutil::MakeInfo(w, h, bpp, form.colorFormat, 25.0f);
    info.bayer = form.mosaic;
    info.bayerPattern = phase;
    if (f.records == GFILE_RECORDS_IN_FRAME) {
        BORDER_DATA bd;  // the camera's frames carry their record behind the pixels
        SetFrameBorder(&bd, &info, f.type);
        ChangeBorderEndianess(&bd);
        memcpy(px.data() + frame, &bd, sizeof bd);
    }
    if (testutil::WritePage(path, info, px) != 0) return false;
    _GFILE_INFO b{};
    b.size = sizeof b;
    if (ReadGFileHeader(path.c_str(), &b) != 0) return false;
    const bool oneChannel = form.colorFormat <= 1 && !form.mosaic;
    const bool sameDepth = b.bitsPerPixel == info.bitsPerPixel ||
                           (form.colorFormat == 4 && bits == 8 && (b.bitsPerPixel == 24 || b.bitsPerPixel == 32));
    if (!sameDepth || (b.bayer != 0) != form.mosaic) return false;
    if (oneChannel ? b.colorFormat > 1 : !form.mosaic && b.colorFormat != form.colorFormat) return false;
    if (form.mosaic && b.bayerPattern != phase) return false;
    if (testutil::ReadPage(path, 0, static_cast<int>(rowBytes), static_cast<int>(h), back.data()) != 0) return false;
    return !f.lossless || memcmp(back.data(), px.data(), frame) == 0;
}

}  // namespace

// The depth masks and mosaic phases of each row are what its writer keeps, in
// the convention in force.
TEST(Registry, KeptFormsAndDepthsAreWhatTheWritersDo) {
    testutil::TempDir dir;
    for (int convention : {GFILE_CONVENTION_LEGACY, GFILE_CONVENTION_STANDARD}) {
        ConventionScope scope(convention);
        for (const GFILE_FORMAT& f : Rows()) {
            if (!f.hasClass) continue;
            const std::string path = dir / (std::string("d.") + f.ext);
            for (const Form& form : kForms) {
                unsigned depths = 0, phases = 0;
                for (unsigned bits = 1; bits <= 16; ++bits)
                    for (unsigned phase = 0; phase < (form.mosaic ? 4u : 1u); ++phase)
                        if (RoundTrip(path, f, form, bits, phase)) {
                            depths |= 1u << (bits - 1);
                            phases |= 1u << phase;
                        }
                SCOPED_TRACE(std::string(f.ext) + " " + form.name + " convention " + std::to_string(convention));
                EXPECT_EQ(depths, f.*form.depths);
                if (form.mosaic) {
                    EXPECT_EQ(phases, f.mosaicPhases);
                }
            }
            EXPECT_EQ(f.mosaicDepths != 0, f.mosaicPhase != GFILE_PHASE_NONE) << f.ext;
        }
    }
}

// Where each row keeps records and the frame rate, what keeps its count, and
// its tag names, as its writer and the survey do.
TEST(Registry, RecordsRateAndCountAreWhatTheWritersDo) {
    testutil::TempDir dir;
    for (int convention : {GFILE_CONVENTION_LEGACY, GFILE_CONVENTION_STANDARD}) {
        ConventionScope scope(convention);
        for (const GFILE_FORMAT& f : Rows()) {
            SCOPED_TRACE(std::string(f.ext) + " convention " + std::to_string(convention));
            const std::string path = dir / (std::string("r.") + f.ext);
            int counted = 0, whole = 0;
            const int surveyed = CheckGFilePages(path.c_str(), &counted, &whole);
            EXPECT_EQ(surveyed == GFILE_ERR_UNSUPPORTED, f.pageCount == GFILE_COUNT_NONE);
            const std::vector<GFILE_FORMAT> rows = Rows();
            EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const GFILE_FORMAT& g) {
                return g.type == f.family && g.family == g.type && g.hasClass == f.hasClass;
            })) << "the family is a row of its own family";
            if (!(f.writes & GFILE_WRITES_GREY8)) continue;

            // A page with a record whose bytes can be found, at 500 fps.
            _GFILE_INFO info = testutil::MakeInfo(32, 32, 8, 1, 500.0f, 1);
            BORDER_DATA bd;
            SetFrameBorder(&bd, &info, f.type);
            EXPECT_EQ(bd.fileFormat, f.recordFileFormat);
            memset(bd.sessionName, 'Q', sizeof bd.sessionName - 1);
            std::vector<unsigned char> px(32 * 32 + sizeof bd, 7);
            BORDER_DATA camera = bd;
            ChangeBorderEndianess(&camera);
            memcpy(px.data() + 32 * 32, &camera, sizeof camera);
            remove(path.c_str());
            remove((path + ".extra.bin").c_str());
            ASSERT_EQ(testutil::WritePage(path, info, px, nullptr, reinterpret_cast<unsigned char*>(&bd)), 0);

            const std::vector<unsigned char> file = testutil::ReadBytes(path);
            const std::string text(file.begin(), file.end()), marker(sizeof bd.sessionName - 1, 'Q');
            const size_t at = text.find(marker);
            const bool sidecar = testutil::Exists(path + ".extra.bin");
            const bool appended = at != std::string::npos && at == file.size() - 1024 + offsetof(BORDER_DATA, sessionName);
            int place = GFILE_RECORDS_NONE;
            if (sidecar) place = GFILE_RECORDS_SIDECAR;
            else if (f.records == GFILE_RECORDS_IN_FRAME && at != std::string::npos)
                place = GFILE_RECORDS_IN_FRAME;  // the frame's own record, behind its pixels
            else if (appended) place = GFILE_RECORDS_APPENDED;
            else if (at != std::string::npos) place = GFILE_RECORDS_IN_FILE;
            EXPECT_EQ(place, f.records);

            _GFILE_INFO back{};
            back.size = sizeof back;
            info.hasBorderData = 0;  // the rate from the header alone
            remove(path.c_str());
            remove((path + ".extra.bin").c_str());
            ASSERT_EQ(testutil::WritePage(path, info, px), 0);
            ASSERT_EQ(ReadGFileHeader(path.c_str(), &back), 0);
            EXPECT_EQ(back.frameRate > 499.0f && back.frameRate < 501.0f, f.headerKeepsRate != 0) << back.frameRate;
        }
    }
    char name[64];
    EXPECT_EQ(GetGFileTagName(GFILE_TYPE_MRF, 63, name, sizeof name), 0);
    EXPECT_STREQ(name, "frame rate in 1/1000 fps");
    EXPECT_EQ(GetGFileTagName(GFILE_TYPE_BLD, 1, name, sizeof name), 0);
    EXPECT_STREQ(name, "pulse separation");
    EXPECT_EQ(GetGFileTagName(GFILE_TYPE_TIF, 3, name, sizeof name), -1);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(GetGFileTagName(GFILE_TYPE_MRF, 63, name, 0), -5);
}

// A record of the first fields only, as a caller built before the later
// fields, is filled that far and no further.
TEST(Registry, FormatRecordsOfEarlierSizes) {
    struct Early {
        uint32_t size;
        int type;
        char ext[16];
        char standardExts[48];
        int hasClass, supported, multiPage;
        unsigned writes;
        unsigned guard;
    } early;
    memset(&early, 0x5A, sizeof early);
    early.size = offsetof(Early, guard);
    ASSERT_EQ(GetGFileFormat(0, reinterpret_cast<GFILE_FORMAT*>(&early)), 0);
    EXPECT_EQ(early.size, offsetof(Early, guard));
    EXPECT_EQ(early.type, Rows()[0].type);
    EXPECT_EQ(early.writes, Rows()[0].writes);
    EXPECT_EQ(early.guard, 0x5A5A5A5Au);
    early.size = offsetof(Early, writes);  // short of the fields every caller has had
    EXPECT_EQ(GetGFileFormat(0, reinterpret_cast<GFILE_FORMAT*>(&early)), -5);
    GFILE_FORMAT f;
    EXPECT_EQ(f.size, sizeof f);
    ASSERT_EQ(GetGFileFormat(0, &f), 0);
    EXPECT_EQ(f.size, sizeof f);
}

// Each row's content test names the files its own writer made, and no
// other row's test takes them; types whose files begin with raw pixels are
// never named by content. A file whose name lies opens as what it is.
TEST(Registry, ContentNamesWhatEachWriterMade) {
    testutil::TempDir dir;
    ConventionScope standard(GFILE_CONVENTION_STANDARD);
    for (const GFILE_FORMAT& f : Rows()) {
        if (!(f.writes & GFILE_WRITES_GREY8)) continue;
        SCOPED_TRACE(f.ext);
        const std::string path = dir / (std::string("c.") + f.ext);
        _GFILE_INFO info = testutil::MakeInfo(32, 32, 8, 1, 25.0f);
        std::vector<unsigned char> px = testutil::Pattern(32 * 32 + 1024, 5);
        if (f.records == GFILE_RECORDS_IN_FRAME) {
            BORDER_DATA bd;
            SetFrameBorder(&bd, &info, f.type);
            ChangeBorderEndianess(&bd);
            memcpy(px.data() + 32 * 32, &bd, sizeof bd);
        }
        ASSERT_EQ(testutil::WritePage(path, info, px), 0);
        const int named = GetGFileTypeOfContent(path.c_str());
        if (!f.sniffed) {
            EXPECT_EQ(named, 0);
            continue;
        }
        // Its own type, or the first of its family where they share a magic.
        EXPECT_TRUE(named == f.type || named == f.family) << named;
        // Every row's own test, one by one: the row's own takes it, no row of
        // another family does (rows of one family may share a magic).
        const std::vector<unsigned char> head = testutil::ReadBytes(path);
        const int n = static_cast<int>(std::min<size_t>(head.size(), 16));
        EXPECT_EQ(GetGFileTypeOfBytes(head.data(), n), named);
        for (const GFILE_FORMAT& other : Rows()) {
            const int claims = IsGFileContentOfType(other.type, head.data(), n);
            if (!other.sniffed) {
                EXPECT_EQ(claims, -1) << other.ext;
            } else if (other.type == f.type || other.family != f.family) {
                EXPECT_EQ(claims, other.type == f.type ? 1 : 0) << other.ext;
            }
        }
        // The same file under a name that lies, read through the explicit type.
        const std::string liar = dir / "liar.bmp";
        ASSERT_EQ(rename(path.c_str(), liar.c_str()), 0);
        const int type = GetGFileTypeOfContent(liar.c_str());
        CBaseFile* h = nullptr;
        ASSERT_EQ(OpenGFileAs(liar.c_str(), type, &h), 0);
        _GFILE_INFO back{};
        back.size = sizeof back;
        EXPECT_EQ(h->ReadHeader(&back), 0);
        EXPECT_EQ(back.width, 32u);
        EXPECT_EQ(h->type, type);
        CloseGFile(h);
        remove(liar.c_str());
        remove((liar + ".extra.bin").c_str());
    }
    // Rows without a writer, by their magics; and what names no type.
    const struct {
        const char* bytes;
        size_t n;
        int type;
    } cases[] = {{"RIFF\x10\0\0\0AVI LIST", 16, GFILE_TYPE_AVI},
                 {"\0\0\0\x18" "ftypisom\0\0\0\0", 16, GFILE_TYPE_MP4},
                 {"\0\0\0\x14" "ftypqt  \0\0\0\0", 16, GFILE_TYPE_MOV},
                 {"\0\0\0\x1c" "ftypM4V \0\0\0\0", 16, GFILE_TYPE_M4V},
                 {"BM", 2, 0},  // too short for a bitmap file header
                 {"RIFF\x10\0\0\0WAVEfmt ", 16, 0},
                 {"", 0, 0}};
    for (const auto& c : cases) {
        const std::string path = dir / "magic.bin";
        const std::vector<unsigned char> bytes(c.bytes, c.bytes + c.n);
        testutil::WriteBytes(path, bytes);
        EXPECT_EQ(GetGFileTypeOfContent(path.c_str()), c.type) << c.bytes;
        for (const GFILE_FORMAT& other : Rows()) {
            if (!other.sniffed) continue;
            const auto* raw = reinterpret_cast<const unsigned char*>(c.bytes);
            EXPECT_EQ(IsGFileContentOfType(other.type, raw, static_cast<int>(c.n)), other.type == c.type)
                << other.ext << " " << c.bytes;
        }
    }
    EXPECT_EQ(IsGFileContentOfType(GFILE_TYPE_T2C, reinterpret_cast<const unsigned char*>("QIB-MRF"), 7), -1);
    EXPECT_EQ(IsGFileContentOfType(99, reinterpret_cast<const unsigned char*>("QIB-MRF"), 7), -5);
    EXPECT_EQ(GetGFileTypeOfBytes(nullptr, 8), 0);
    EXPECT_EQ(GetGFileTypeOfContent((dir / "missing.tif").c_str()), 0);
    EXPECT_EQ(GetGFileTypeOfContent(nullptr), 0);
    CBaseFile* h = nullptr;
    {
        ConventionScope legacy(GFILE_CONVENTION_LEGACY);  // AVI has no class there
        EXPECT_EQ(OpenGFileAs("x.bmp", GFILE_TYPE_AVI, &h), -5);
    }
    EXPECT_EQ(OpenGFileAs("x.bmp", 0, &h), -1);
    EXPECT_EQ(h, nullptr);
}

// Facts about a format are asked of its descriptor: outside the format
// sources, code does not compare type codes, except where a setting belongs
// to one format by its nature (each allowed line says why).
TEST(Registry, NothingElseComparesTypeCodes) {
    const struct {
        const char* file;
        const char* line;
        const char* why;
    } allowed[] = {
        {"tools/convert_jobs.cpp", "--quality applies to JPEG", "the quality is the JPEG codec's own setting"},
        {"tools/convert_jobs.cpp", "GFILE_TYPE_TIF && type != GFILE_TYPE_MPT", "compression is the TIFF writer's own setting"},
        {"tools/convert_jobs.cpp", "--fps sets the playback rate", "the playback rate is the MPEG and video writers' own setting"},
        {"tools/convert_jobs.cpp", "bool H264Output", "crf, preset, chroma and bits are the H.264 writer's own settings"},
        {"tools/convert_jobs.cpp", "bool VideoOutput", "playback rate and codec settings are the video writer's own"},
        {"tools/convert_jobs.cpp", "--codec chooses the codec of AVI", "MJPEG or FFV1 is the AVI writer's own setting"},
        {"tools/convert_jobs.cpp", "--png-level applies to PNG", "the zlib level is the PNG writer's own setting"},
        {"python/kadrix/writer.py", "_MPT", "multi-page TIFF part files are that writer's own layout"},
    };
    const std::regex compare("(==|!=)\\s*GFILE_TYPE_|GFILE_TYPE_[A-Z0-9]+\\s*(==|!=)|case GFILE_TYPE_");
    const std::regex pythonCompare("_type\\s*(==|!=)\\s*[1-9]|_type\\s+in\\s*\\(|_TYPES\\s*=\\s*\\(");
    std::vector<std::string> offenders;
    std::vector<std::string> stack = {"src", "tools", "tests", "python/kadrix", "bench", "fuzz"};
    while (!stack.empty()) {
        const std::string rel = stack.back();
        stack.pop_back();
        if (rel == "src/formats" || rel == "tests/corpus" || rel == "tests/conformance") continue;
        DIR* d = opendir((std::string(KADRIX_SOURCE_DIR) + "/" + rel).c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name[0] == '.' || name == "__pycache__") continue;
            const std::string file = rel + "/" + name;
            struct stat st;
            if (stat((std::string(KADRIX_SOURCE_DIR) + "/" + file).c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                stack.push_back(file);
                continue;
            }
            // Tests may pick formats for their cases; their shared helpers may not.
            const bool python = name.size() > 3 && name.compare(name.size() - 3, 3, ".py") == 0;
            const bool source = std::regex_match(name, std::regex(".*\\.(cpp|h)$"));
            if (!(python || source) || (rel == "tests" && name.compare(name.size() - 2, 2, ".h") != 0)) continue;
            if (file == "src/mpeg/mpg_file.cpp") continue;  // a format's own source
            std::ifstream in(std::string(KADRIX_SOURCE_DIR) + "/" + file);
            std::string line;
            for (int n = 1; std::getline(in, line); ++n) {
                if (!std::regex_search(line, python ? pythonCompare : compare)) continue;
                const bool ok = std::any_of(std::begin(allowed), std::end(allowed), [&](const auto& a) {
                    return file == a.file && line.find(a.line) != std::string::npos;
                });
                if (!ok) offenders.push_back(file + ":" + std::to_string(n) + ": " + line);
            }
        }
        closedir(d);
    }
    for (const std::string& o : offenders) ADD_FAILURE() << "a type-code comparison outside the formats: " << o;
}

// A page of a colour form the target keeps nothing of (a mosaic, a mosaic
// phase, an alpha plane) is refused by the library itself, for C callers,
// before anything is written; what a writer takes reads back in that form.
TEST(Registry, PagesOfFormsAFormatDoesNotKeepAreRefusedNotStoredOtherwise) {
    testutil::TempDir dir;
    struct Form {
        const char* name;
        unsigned colorFormat, bits, samples;
        int phase;  // -1: no mosaic
    } forms[] = {{"mosaic phase 0", 2, 24, 1, 0}, {"mosaic phase 1", 2, 24, 1, 1}, {"mosaic phase 2", 2, 24, 1, 2},
                 {"mosaic phase 3", 2, 24, 1, 3}, {"grey+alpha", 3, 8, 2, -1},    {"rgba", 4, 24, 4, -1}};
    for (int convention : {GFILE_CONVENTION_LEGACY, GFILE_CONVENTION_STANDARD}) {
        ConventionScope scope(convention);
        for (const GFILE_FORMAT& f : Rows()) {
            if (!f.writes) continue;
            for (const Form& form : forms) {
                SCOPED_TRACE(std::string(f.ext) + " " + form.name + " convention " + std::to_string(convention));
                const std::string path = dir / (std::string("form.") + f.ext);
                _GFILE_INFO info = testutil::MakeInfo(32, 16, form.bits, form.colorFormat, 100.0f, 0);
                info.bayer = form.phase >= 0 ? 1 : 0;
                info.bayerPattern = form.phase >= 0 ? static_cast<unsigned>(form.phase) : 0;
                std::vector<unsigned char> pixels = testutil::Pattern(32 * 16 * form.samples, 3);
                if (f.records == GFILE_RECORDS_IN_FRAME) {
                    // The frame's record behind its pixels, in the camera's byte
                    // order, gives the sensor and the phase (in the camera's code).
                    BORDER_DATA bd;
                    SetPageBorder(&bd, &info, f.type, 0, nullptr);
                    bd.sensorType = info.bayer ? 1 : 2;
                    bd.bayerPattern = static_cast<uint8_t>((info.bayerPattern + 1) & 3);
                    ChangeBorderEndianess(&bd);
                    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&bd);
                    pixels.insert(pixels.end(), raw, raw + sizeof bd);
                }
                const int rc = testutil::WritePage(path, info, pixels);
                if (rc != 0) {
                    EXPECT_EQ(rc, GFILE_ERR_WRITE);
                    char why[512] = "";
                    GetGFileRefusal(why, sizeof why);
                    EXPECT_STRNE(why, "");
                    EXPECT_FALSE(testutil::Exists(path)) << why;
                    continue;
                }
                _GFILE_INFO back{};
                back.size = sizeof back;
                ASSERT_EQ(ReadGFileHeader(path.c_str(), &back), 0);
                EXPECT_EQ(back.bayer, info.bayer);
                if (info.bayer) {
                    EXPECT_EQ(back.bayerPattern, info.bayerPattern);
                } else {
                    EXPECT_EQ(back.colorFormat, info.colorFormat);
                }
                char companion[1024];
                std::vector<std::string> companions;
                for (int i = 0; GetGFileCompanion(path.c_str(), i, companion, sizeof companion) == 0; ++i)
                    companions.push_back(companion);
                for (const std::string& c : companions) remove(c.c_str());
                remove(path.c_str());
            }
        }
    }
}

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
    // With both bytes masked, a 16-bit sample is at most 0x0F0F = 3855, which stays under the
    // 12-bit limit of 4095 in either byte order.
    for (auto& v : px) v &= 0x0F;  // valid at every depth
    const int count = f.multiPage ? 2 : 1;
    const bool ok = testutil::WritePages(
                        path, info, 0, count, count, [&px](int) { return px; },
                        [](int) { return std::vector<unsigned char>(); }) == 0;
    _GFILE_INFO back{};
    if (!ok || ReadGFileHeader(path.c_str(), &back) != 0) return false;
    *pages = 0;
    // The return code is ignored: pages was zeroed first, so a failed count reaches the caller as
    // 0 and misses the expected 1 or 2.
    ReadGFilePagesNumber(path.c_str(), pages);
    // Colour is compared only as 2 or not 2, so a file written with 0 and read back with another
    // non-colour code still passes.
    if (back.bitsPerPixel != bpp || (back.colorFormat == 2) != (colorFormat == 2)) return false;
    // The lossy coders keep the kind but not every value.
    if (f.type == GFILE_TYPE_JPG || f.type == GFILE_TYPE_MPG) return true;
    CBaseFile sizes("x.bmp");
    const size_t frame = sizes.FrameSize(16, 8, bpp);
    std::vector<unsigned char> read(frame);
    // Reads the last page, which for multi-page formats shows that the second write landed too.
    // The width passed is the frame's bytes per row, not its pixels.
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

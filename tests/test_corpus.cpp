// Replays the regression corpus: every input that once crashed, hung or
// leaked a reader. tests/corpus/<kind>/<name> is the input and
// <name>.txt one line saying what it broke, ending in "expect N": the result
// of the header read (of ReadDSCFile for kind dsc, of ReadBorderDataFromXml
// for xml, of mpeg_decode_header for mpeg). Kinds are file extensions; a BLD
// input is the descriptor text, a NUL and the frames, as the fuzz harness
// takes it.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>

#include "alloc_tracker.h"
#include "probe.h"
#include "testutil.h"

namespace {

struct Entry {
    std::string kind, input, comment;
};

std::string CorpusDir() { return std::string(KADRIX_SOURCE_DIR) + "/tests/corpus"; }

std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<Entry> Entries() {
    std::vector<Entry> entries;
    for (const std::string& kind : List(CorpusDir())) {
        std::string dir = CorpusDir() + "/" + kind;
        for (const std::string& name : List(dir)) {
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0) continue;
            entries.push_back({kind, dir + "/" + name, dir + "/" + name + ".txt"});
        }
    }
    return entries;
}

void PrintTo(const Entry& e, std::ostream* os) { *os << e.input; }

class Corpus : public ::testing::TestWithParam<Entry> {};

TEST_P(Corpus, Replays) {
    const Entry& e = GetParam();
    std::string text;
    {
        auto bytes = testutil::ReadBytes(e.comment);
        text.assign(bytes.begin(), bytes.end());
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("expect (-?[0-9]+)")))
        << e.comment << " must say what the input broke and end in \"expect N\"";
    int expected = std::stoi(m[1]);
    auto input = testutil::ReadBytes(e.input);

    testutil::TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);  // names relative, as the harnesses use them
    auto start = std::chrono::steady_clock::now();
    alloc::g_largest = 0;
    int got = 1;
    if (e.kind == "dsc") {
        testutil::WriteBytes("SEQ.DSC", input);
        _DSC_DESCR descr{};
        got = ReadDSCFile("SEQ.DSC", &descr);
    } else if (e.kind == "xml") {
        testutil::WriteBytes("series.xml", input);
        BORDER_DATA record;
        got = ReadBorderDataFromXml("series.xml", 0, &record, sizeof record);
    } else if (e.kind == "mpeg") {
        testutil::WriteBytes("input.mpg", input);
        int w, h, d, z, o;
        float rate;
        got = mpeg_decode_header("input.mpg", &w, &h, &d, &z, &o, &rate);
        probe::QuietStderr quiet;
        alloc::g_tracking = true;
        probe::RunMpeg("input.mpg");
        alloc::g_tracking = false;
    } else {
        std::string ext = "." + e.kind;
        std::string path = "input" + ext;
        CBaseFile* handle = nullptr;
        int opened = OpenGFile(path.c_str(), &handle);
        CloseGFile(handle);
        if (opened != 0) {
            if (chdir(cwd) != 0) {
            }
            GTEST_SKIP() << ext << " has no class in this build";
        }
        if (e.kind == "bld") {
            auto nul = std::find(input.begin(), input.end(), 0);
            testutil::WriteBytes("INPUT.DSC", std::vector<unsigned char>(input.begin(), nul));
            testutil::WriteBytes(path, std::vector<unsigned char>(nul == input.end() ? nul : nul + 1, input.end()));
        } else {
            testutil::WriteBytes(path, input);
        }
        probe::Outcome out;
        {
            probe::QuietStderr quiet;
            alloc::g_tracking = true;
            out = probe::Run(path, ext);
            alloc::g_tracking = false;
        }
        EXPECT_FALSE(out.bad) << out.Describe();
        got = out.header;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(got, expected) << e.input << ": " << text;
    EXPECT_LT(seconds, 10.0) << "hang guard: " << e.input;
    // What the library allocates on behalf of the input, beyond a fixed bound.
    EXPECT_LE(alloc::g_largest.load(), input.size() + (4u << 20)) << e.input;
}

std::string Name(const ::testing::TestParamInfo<Entry>& info) {
    std::string name = info.param.kind + "_" + info.param.input.substr(info.param.input.rfind('/') + 1);
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, Corpus, ::testing::ValuesIn(Entries()), Name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Corpus);

}  // namespace

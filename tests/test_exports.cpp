// The shared object exports the plain-named interface and no internal helper.
#include <set>
#include <sstream>

#include "testutil.h"

namespace {

std::set<std::string> DynamicSymbols(bool demangle) {
    std::string out;
    std::string cmd = std::string("nm -D --defined-only ") + (demangle ? "-C " : "") + "'" KADRIX_LIBRARY_FILE "'";
    EXPECT_EQ(testutil::Run(cmd, &out), 0);
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // "address type name..."
        size_t a = line.find(' ');
        if (a == std::string::npos) continue;
        size_t b = line.find(' ', a + 1);
        if (b == std::string::npos) continue;
        names.insert(line.substr(b + 1));
    }
    return names;
}

}  // namespace

TEST(Exports, PlainNamedEntryPoints) {
    auto names = DynamicSymbols(false);
    for (const char* n : {"GetGVersion", "GetGFileType", "GetExtFromGFileType", "IsGFileTypeSupported", "OpenGFile",
                          "OpenGFileStream", "CloseGFile", "ReadGFilePage", "WriteGFilePage", "ReadGFileHeader",
                          "ReadGFileHeaderAndPalette", "ReadGFile", "ReadGFileTag", "ReadGFileExtraData",
                          "ReadGFilePagesNumber", "WriteGFileTag", "IsCodecInstalled", "ShowCodecCfgDialog",
                          "SetGFileConvention", "GetGFileConvention", "GetGFileRefusal", "SetGFileTiffCompression",
                          "GetGFileTiffCompression", "SetGFileSyncInterval", "GetGFileSyncInterval",
                          "CheckGFilePages", "RepairGFilePages", "ReadGFilePageHeader", "GetGFileCompanion",
                          "SetGFilePngCompression", "SetGFileThreadPngCompression", "GetGFilePngCompression",
                          "SetGFileVideoDurability", "SetGFileThreadVideoDurability", "GetGFileVideoDurability",
                          "ExchangeGFileRedBlue", "IsGFilePageEncodingSupported", "EncodeGFilePage",
                          "FreeGFileEncodedPage", "WriteGFileEncodedPage", "SaveGFileEncodedPage",
                          "LoadGFileEncodedPage"})
        EXPECT_TRUE(names.count(n)) << n;
}

TEST(Exports, NoInternalHelpers) {
    auto names = DynamicSymbols(true);
    for (const std::string& n : names) {
        EXPECT_EQ(n.find("kadrix::"), std::string::npos) << n;
        EXPECT_EQ(n.find("(anonymous namespace)"), std::string::npos) << n;
    }
    // Mangled C++ names of the exported classes and helpers are present.
    EXPECT_TRUE(names.count("CBaseFile::FrameSize(unsigned int, unsigned int, unsigned int)"));
    EXPECT_TRUE(names.count("Gfseekloopex(_IO_FILE*, int, int)"));
    EXPECT_TRUE(names.count("strcpy_s(char*, unsigned long, char const*)"));
}

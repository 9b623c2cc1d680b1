// The install is proven, not assumed: a DESTDIR install of the build, then
// the two example programs built against it through pkg-config and through
// find_package(Kadrix), and run.
#include "testutil.h"

namespace {

// Gives back the exit status of the command, so 0 means success. Commands that end in 2>&1 fold
// their error output into `out`, which the assertions then print.
int Sh(const std::string& cmd, std::string* out = nullptr) { return testutil::Run(cmd, out); }
using testutil::TempDir;

#if defined(__SANITIZE_ADDRESS__)
// The library of a sanitizer build needs its runtime in the programs that load it.
const std::string kSanitize = "-fsanitize=address,undefined";
#else
const std::string kSanitize = "";
#endif

// The single quotes keep blanks and shell characters in a path literal. The string must hold no
// single quote of its own, since that would end the quoting.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

TEST(Packaging, DestdirInstallServesPkgConfigAndFindPackage) {
    TempDir t;
    const std::string root = t / "root";
    // DESTDIR is put in front of the absolute install prefix, so a prefix of /usr/local lands in
    // <root>/usr/local.
    const std::string prefix = root + KADRIX_INSTALL_PREFIX;
    std::string log;
    ASSERT_EQ(Sh("DESTDIR=" + Quote(root) + " cmake --install " + Quote(KADRIX_BINARY_DIR) + " 2>&1", &log), 0) << log;

    std::string libdir;
    // The name of the library directory depends on the platform, so it is derived from where
    // kadrix.pc was installed.
    ASSERT_EQ(Sh("dirname $(find " + Quote(prefix) + " -name kadrix.pc)", &libdir), 0);
    libdir = libdir.substr(0, libdir.find('\n'));
    libdir = libdir.substr(0, libdir.rfind('/'));  // .../lib from .../lib/pkgconfig
    for (const std::string& f : {libdir + "/libKadrix.so.1.0.0", libdir + "/libKadrix.so.1", libdir + "/libKadrix.so",
                                 prefix + "/include/Kadrix.h", prefix + "/bin/kadrix",
                                 prefix + "/share/man/man1/kadrix.1", libdir + "/cmake/Kadrix/KadrixConfig.cmake",
                                 libdir + "/cmake/Kadrix/KadrixConfigVersion.cmake"})
        EXPECT_TRUE(testutil::Exists(f)) << f;
    std::string link;
    // readlink prints the target as stored. A bare file name keeps the link valid wherever the
    // tree is moved.
    Sh("readlink " + Quote(libdir + "/libKadrix.so.1"), &link);
    EXPECT_EQ(link, "libKadrix.so.1.0.0\n");

    // The installed tool finds the installed library by itself.
    std::string version;
    // Without LD_LIBRARY_PATH the loader has to find the library through what the tool itself
    // records; the ldd output below shows that it came from under the prefix.
    EXPECT_EQ(Sh("env -u LD_LIBRARY_PATH " + Quote(prefix + "/bin/kadrix") + " --version", &version), 0);
    EXPECT_EQ(version.compare(0, 12, "kadrix 1.0.0"), 0) << version;
    std::string lddOut;
    Sh("ldd " + Quote(prefix + "/bin/kadrix"), &lddOut);
    EXPECT_NE(lddOut.find("libKadrix.so.1 => " + prefix), std::string::npos) << lddOut;

    const std::string examples = std::string(KADRIX_SOURCE_DIR) + "/examples";
    const std::string env = "LD_LIBRARY_PATH=" + Quote(libdir) + " ";
    // kadrix.pc names the final prefix. The sysroot setting puts `root` before its include and
    // library paths, so they point into the staged tree.
    std::string pc = "PKG_CONFIG_PATH=" + Quote(libdir + "/pkgconfig") + " PKG_CONFIG_SYSROOT_DIR=" + Quote(root) +
                     " pkg-config";
    std::string flags;
    ASSERT_EQ(Sh(pc + " --cflags --libs kadrix", &flags), 0);
    // The flags go into the middle of the compile command, where a newline would end it before -o.
    flags = flags.substr(0, flags.find('\n'));
    EXPECT_NE(flags.find("-I" + prefix + "/include"), std::string::npos) << flags;
    EXPECT_NE(flags.find("-lKadrix"), std::string::npos) << flags;
    for (const char* prog : {"write_recording", "read_recording"})
        ASSERT_EQ(Sh("g++ -std=c++17 " + kSanitize + " " + examples + "/" + prog + ".cpp " + flags + " -o " +
                          t / (std::string("pc_") + prog) + " 2>&1",
                      &log),
                  0)
            << log;

    std::string cmakeOut;
    ASSERT_EQ(Sh("cmake -S " + Quote(examples) + " -B " + Quote(t / "ex") + " -DCMAKE_PREFIX_PATH=" + Quote(prefix) +
                      " -DCMAKE_CXX_FLAGS=" + Quote(kSanitize) + " 2>&1 && cmake --build " + Quote(t / "ex") + " 2>&1",
                  &cmakeOut),
              0)
        << cmakeOut;

    // Write with one build, read with the other: a container when one can
    // be written, else a single page.
    std::string name = "one.bmp";
    int pages = 1;
    // The first container type that opens for writing is used, with three pages. If none does,
    // one.bmp with a single page remains.
    for (const char* ext : {"mrf", "mpt", "mcf"}) {
        CBaseFile* h = nullptr;
        std::string probe = t / (std::string("probe.") + ext);
        if (OpenGFile(probe.c_str(), &h) == 0) {
            name = std::string("rec.") + ext;
            pages = 3;
            CloseGFile(h);
            break;
        }
    }
    std::string out;
    ASSERT_EQ(Sh(env + t / "pc_write_recording" + " " + t / name + " " + std::to_string(pages) + " 2>&1", &out), 0)
        << out;
    ASSERT_EQ(Sh(env + t / "ex/read_recording" + " " + t / name + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("320 x 240, 8 bits per pixel, " + std::to_string(pages) + " pages"), std::string::npos) << out;
    EXPECT_NE(out.find("page " + std::to_string(pages - 1) + ": sum"), std::string::npos) << out;
    // The expected exposure is 500 plus the last page index: 502 for three pages, 500 for one.
    EXPECT_NE(out.find("exposure " + std::to_string(500 + pages - 1)), std::string::npos) << out;
    // Now the other way round, with one page. `env` is repeated because a variable set before a
    // command holds for that command only.
    ASSERT_EQ(Sh(env + t / "ex/write_recording" + " " + t / ("b" + name) + " 1 && " + env + t / "pc_read_recording" +
                      " " + t / ("b" + name) + " 2>&1",
                  &out),
              0)
        << out;
    EXPECT_NE(out.find("page 0: sum"), std::string::npos) << out;
}

}  // namespace

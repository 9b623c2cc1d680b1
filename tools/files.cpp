// Files, folders and the rule against writing over inputs and existing files.
#include "files.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include "Kadrix.h"
#include "errors.h"

namespace cli {

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> PartsOf(const std::string& path) {
    std::vector<std::string> parts;
    char name[4096];
    while (GetGFilePartName(path.c_str(), static_cast<int>(parts.size()), name, sizeof name) == 0) parts.push_back(name);
    return parts;
}

long long FileBytes(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

void CheckReadable(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) Fail(path + ": cannot open: " + strerror(errno));
    if (S_ISDIR(st.st_mode)) Fail(path + ": cannot open: it is a directory");
    if (access(path.c_str(), R_OK) != 0) Fail(path + ": cannot open: " + strerror(errno));
}

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void CheckTargets(const std::vector<std::string>& targets, const std::vector<std::string>& inputs, bool force) {
    // Writing over an input would destroy pages still to be read: compare
    // files, not names (links, ./a and a).
    std::set<std::pair<dev_t, ino_t>> in;
    for (const std::string& f : inputs) {
        struct stat st;
        if (stat(f.c_str(), &st) == 0) in.insert({st.st_dev, st.st_ino});
    }
    std::vector<std::string> existing;
    for (const std::string& t : targets) {
        struct stat st;
        if (stat(t.c_str(), &st) != 0) continue;
        if (in.count({st.st_dev, st.st_ino})) Fail(t + ": is an input file; choose another output name");
        existing.push_back(t);
    }
    if (existing.empty() || force) return;
    if (existing.size() == 1) Fail(existing[0] + ": exists; give --force (-y) to overwrite it");
    Fail(existing[0] + " and " + std::to_string(existing.size() - 1) + " more file" +
         (existing.size() > 2 ? "s" : "") + " exist; give --force (-y) to overwrite them");
}

std::string MakeTempDir() {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kadrix-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) Fail(templ + ": cannot create a temporary folder: " + strerror(errno));
    return buf.data();
}

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

void RemoveTree(const std::string& dir) { nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace cli

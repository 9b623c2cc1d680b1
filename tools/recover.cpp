// Stopping at a page boundary on a signal, writing through a temporary name,
// the system's reason for a failed write, and recordings whose page count
// disagrees with their length.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

#include "recover.h"

#include "errors.h"
#include "files.h"
#include "format_table.h"

namespace cli {

namespace {

volatile sig_atomic_t gStopSignal = 0;

void OnStopSignal(int signal) { gStopSignal = signal; }

// The name of the count a recording of `type` keeps.
std::string CountKeeper(int type) {
    switch (FormatOf(type).pageCount) {
        case GFILE_COUNT_DESCRIPTOR: return "descriptor";
        case GFILE_COUNT_INDEX: return "index";
        case GFILE_COUNT_DIRECTORIES: return "directories";
        default: return "header";
    }
}

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool StartsWithNoCase(const std::string& text, const std::string& head) {
    return text.size() >= head.size() && strncasecmp(text.c_str(), head.c_str(), head.size()) == 0;
}

}  // namespace

std::string PagesText(int n) { return std::to_string(n) + (n == 1 ? " page" : " pages"); }

StopSignals::StopSignals() {
    gStopSignal = 0;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Writes in progress go on (a write cut short by a signal would fail its
    // page); a second signal ends the process at once.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, &savedInt_);
    sigaction(SIGTERM, &action, &savedTerm_);
}

StopSignals::~StopSignals() {
    sigaction(SIGINT, &savedInt_, nullptr);
    sigaction(SIGTERM, &savedTerm_, nullptr);
}

bool StopRequested() { return gStopSignal != 0; }

std::string StopCopy(Sink& sink, int pagesWritten, int pagesWanted) {
    sink.Finish(false);
    std::string held;
    if (pagesWritten == 0)
        held = "no page was written";
    else if (sink.numbered())
        held = "the files " + sink.PathFor(0) + " to " + sink.PathFor(pagesWritten - 1) + " are written";
    else
        held = sink.FirstFile() + " holds pages 0 to " + std::to_string(pagesWritten - 1) + ", closed properly";
    return "interrupted after " + std::to_string(pagesWritten) + " of " + PagesText(pagesWanted) + ": " + held;
}

std::string SystemReason(int error) { return error != 0 ? std::string(": ") + strerror(error) : std::string(); }

std::string WriteFailureReason(int rc, int error) { return rc == GFILE_ERR_WRITE ? SystemReason(error) : std::string(); }

void RemoveDeadTemporaries(const std::string& output) {
    const std::string base = BaseName(output), dir = DirName(output);
    const size_t dot = base.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
    DIR* folder = opendir(dir.c_str());
    if (!folder) return;
    std::vector<std::string> dead;
    while (dirent* entry = readdir(folder)) {
        // ".kadrix[N]-PID-" and a name of the output's recording (itself, its
        // sidecar, its parts, its descriptor).
        const std::string name = entry->d_name;
        if (name.compare(0, 7, ".kadrix") != 0) continue;
        size_t at = 7;
        while (at < name.size() && isdigit(static_cast<unsigned char>(name[at]))) ++at;
        if (at >= name.size() || name[at] != '-') continue;
        const size_t pidAt = ++at;
        while (at < name.size() && isdigit(static_cast<unsigned char>(name[at]))) ++at;
        if (at == pidAt || at - pidAt > 9 || at >= name.size() || name[at] != '-') continue;
        const std::string rest = name.substr(at + 1);
        if (!(strcasecmp(rest.c_str(), stem.c_str()) == 0 || StartsWithNoCase(rest, stem + "."))) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name.substr(pidAt, at - pidAt)));
        if (pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH)) continue;  // its writer still runs
        dead.push_back(name);
    }
    closedir(folder);
    for (const std::string& name : dead) {
        const std::string full = output.find('/') == std::string::npos ? name : dir + "/" + name;
        const long long bytes = FileBytes(full);
        if (unlink(full.c_str()) == 0)
            fprintf(stderr, "kadrix: removed %s (%lld bytes), a temporary (of --atomic, or of a video being finished) whose process ended\n",
                    full.c_str(), bytes);
    }
}

AtomicOutput::AtomicOutput(const std::string& path, bool enabled) : final_(path), enabled_(enabled) {
    if (!enabled_) return;
    // Outputs of one call have prefixes of their own, none the start of
    // another: each is put in place or removed alone.
    static std::atomic<int> outputs{0};
    const int n = outputs++;
    prefix_ = ".kadrix" + (n ? std::to_string(n) : std::string()) + "-" + std::to_string(getpid()) + "-";
    std::string dir = DirName(path);
    temporary_ = (dir == "." && path.find('/') == std::string::npos ? "" : dir + "/") + prefix_ + BaseName(path);
}

AtomicOutput::~AtomicOutput() {
    if (enabled_ && !committed_)
        for (const std::string& name : Temporaries()) unlink((DirName(final_) + "/" + name).c_str());
}

// Every file written under the temporary name: the recording, its sidecar,
// its descriptor (named in capitals), the parts of a split recording.
std::vector<std::string> AtomicOutput::Temporaries() const {
    std::vector<std::string> names;
    DIR* dir = opendir(DirName(final_).c_str());
    if (!dir) return names;
    while (dirent* entry = readdir(dir))
        if (StartsWithNoCase(entry->d_name, prefix_)) names.push_back(entry->d_name);
    closedir(dir);
    return names;
}

void AtomicOutput::Commit() {
    if (!enabled_) return;
    const std::string dir = DirName(final_) + "/";
    std::vector<std::string> names = Temporaries();
    // A writer still at work on OUT would go on into a file no longer named.
    int lock = open(final_.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close(lock);
        Fail(final_ + ": another writer has this recording open; the new one is not put in place");
    }
    // The companions first, the recording itself last: once it has its name,
    // everything that belongs to it is in place.
    const std::string main = BaseName(temporary_);
    std::stable_partition(names.begin(), names.end(), [&](const std::string& n) { return n != main; });
    std::set<std::string> placed;
    for (const std::string& name : names) placed.insert(dir + name.substr(prefix_.size()));
    // What belonged to the old recording and has no successor goes before the
    // new one takes the name (a split recording has parts and no main file).
    std::vector<std::string> stale;
    char companion[4096];
    for (int i = 0; GetGFileCompanion(final_.c_str(), i, companion, sizeof companion) == 0; ++i)
        stale.push_back(companion);
    if (std::find(names.begin(), names.end(), main) == names.end()) stale.push_back(final_);
    for (const std::string& name : names) {
        std::string target = dir + name.substr(prefix_.size());
        if (name == main)
            for (const std::string& old : stale)
                if (!placed.count(old) && !placed.count(dir + BaseName(old)) && unlink(old.c_str()) != 0 &&
                    errno != ENOENT)
                    Fail(old + ": cannot remove what the old recording left" + SystemReason(errno));
        if (rename((dir + name).c_str(), target.c_str()) != 0)
            Fail(target + ": cannot put the finished file in place" + SystemReason(errno));
    }
    if (std::find(names.begin(), names.end(), main) == names.end())
        for (const std::string& old : stale)
            if (!placed.count(old) && !placed.count(dir + BaseName(old))) unlink(old.c_str());
    if (lock >= 0) close(lock);
    committed_ = true;
    // The new names survive a power loss once the folder is synced.
    if (GetGFileSyncInterval() > 0) {
        int folder = open(DirName(final_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool synced = folder >= 0 && fsync(folder) == 0;
        if (folder >= 0) close(folder);
        if (!synced) Fail(DirName(final_) + ": cannot sync the folder" + SystemReason(errno));
    }
}

std::string IncompleteText(const std::string& path, int type) {
    int counted = 0, whole = 0;
    if (CheckGFilePagesAs(path.c_str(), type, &counted, &whole) != 0 || counted == whole) return "";
    std::string keeper = CountKeeper(type);
    std::string says = counted < 0 ? "the file has no " + keeper
                       : keeper == "directories" ? "its directories show " + PagesText(counted)
                                                 : "the " + keeper + " counts " + PagesText(counted);
    return "incomplete: " + says + ", the file holds " + std::to_string(whole) + " whole " +
           (whole == 1 ? "page" : "pages");
}

}  // namespace cli

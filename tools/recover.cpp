// What the tool does so that no recording is lost to an interruption: stop
// at a page boundary on SIGINT or SIGTERM, write through a temporary name
// when asked, say the system's reason for a failed write, report recordings
// whose page count disagrees with their length and repair them.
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

#include "cli.h"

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

// The types that keep a count of their pages that repair can set: "MRF, MCF, BLD and T2C".
std::string CountingTypes() {
    std::vector<std::string> names;
    for (const GFILE_FORMAT& f : Formats())
        if (f.pageCount != GFILE_COUNT_NONE && f.pageCount != GFILE_COUNT_DIRECTORIES) names.push_back(FormatName(f.type));
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

std::string Pages(int n) { return std::to_string(n) + (n == 1 ? " page" : " pages"); }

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

// Bytes of a T2C's index text and tail, from its tail.
long long IndexBytes(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return 0;
    unsigned char tail[8] = {};
    long long bytes = 0;
    if (fseeko(f, -8, SEEK_END) == 0 && fread(tail, 1, 8, f) == 8)
        bytes = 8 + (tail[0] | tail[1] << 8 | tail[2] << 16 | static_cast<long long>(tail[3]) << 24);
    fclose(f);
    return bytes;
}

}  // namespace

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
    return "interrupted after " + std::to_string(pagesWritten) + " of " + Pages(pagesWanted) + ": " + held;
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
            fprintf(stderr, "kadrix: removed %s (%lld bytes), a temporary of --atomic whose process ended\n",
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
                       : keeper == "directories" ? "its directories show " + Pages(counted)
                                                 : "the " + keeper + " counts " + Pages(counted);
    return "incomplete: " + says + ", the file holds " + std::to_string(whole) + " whole " +
           (whole == 1 ? "page" : "pages");
}

// A series whose last file a stopped writer left unfinished: that file is
// renamed aside (removed with --force), the whole files stay as they are.
bool RepairSeries(const std::string& path, bool force) {
    if (FileExists(path)) return false;
    const SeriesFiles series = FindSeries(path, SeriesOptions{-1, true});
    if (series.files.empty()) return false;
    const std::string partial = PartialLastFile(series, GetGFileType(series.files[0].c_str()));
    if (partial.empty()) {
        printf("%s: complete, %zu files; nothing changed\n", path.c_str(), series.files.size());
        return true;
    }
    const std::string aside = partial + ".partial";
    if (force ? unlink(partial.c_str()) != 0 : rename(partial.c_str(), aside.c_str()) != 0)
        Fail(partial + ": cannot " + (force ? "remove" : "rename") + " it" + SystemReason(errno));
    printf("%s: the last file %s was not whole; %s; %zu whole files remain\n", path.c_str(), partial.c_str(),
           force ? "removed it" : ("renamed it to " + aside + " (--force removes it)").c_str(), series.files.size() - 1);
    return true;
}

int RepairCommand(const std::vector<std::string>& files, bool force) {
    int status = 0;
    for (const std::string& path : files) {
        try {
            if (RepairSeries(path, force)) continue;
            RemoveDeadTemporaries(path);
            CheckReadable(path);
            const int type = GetGFileType(path.c_str());
            const std::string fmt = FormatName(type);
            int counted = 0, whole = 0;
            int rc = CheckGFilePages(path.c_str(), &counted, &whole);
            if (rc == GFILE_ERR_UNSUPPORTED)
                Fail(path + ": " + (fmt.empty() ? "this kind of file" : fmt + " files") +
                     " keep no page count to repair (repair works on " + CountingTypes() + " recordings)");
            if (rc != 0) Fail(path + ": " + ResultText(rc, type));
            if (counted == whole) {
                printf("%s: complete, %s; nothing changed\n", path.c_str(), Pages(whole).c_str());
                continue;
            }
            const int keeper = FormatOf(type).pageCount;
            if (keeper == GFILE_COUNT_DIRECTORIES)
                Fail(path + ": " + IncompleteText(path, type) + "; " + fmt +
                     " files keep no page count to repair: convert keeps the whole pages (repair works on " +
                     CountingTypes() + " recordings)");
            if (whole == 0 && keeper == GFILE_COUNT_INDEX) Fail(path + ": holds no whole page; nothing to repair");
            const std::string before = IncompleteText(path, type);
            const long long bytesBefore = FileBytes(path);
            errno = 0;
            rc = RepairGFilePages(path.c_str(), &counted, &whole);
            if (rc != 0) Fail(path + ": cannot repair: " + ResultText(rc, type) + SystemReason(errno));
            std::string changed;
            if (keeper == GFILE_COUNT_DESCRIPTOR) {
                changed = "the descriptor's FRAMES line now says " + std::to_string(whole);
            } else if (keeper == GFILE_COUNT_INDEX) {
                changed = counted < 0 ? "wrote an index for " + Pages(whole) + " after the last whole frame"
                                      : "the index's end frame now counts " + Pages(whole);
                long long cut = bytesBefore - (FileBytes(path) - IndexBytes(path));
                if (cut > 0) changed += "; cut off " + std::to_string(cut) + " bytes of an incomplete frame";
            } else {
                changed = "the header's frame count (4 bytes at offset 16) now says " + std::to_string(whole);
            }
            printf("%s: was %s; %s\n", path.c_str(), before.c_str(), changed.c_str());
            if (!IncompleteText(path, type).empty()) Fail(path + ": repaired, but still " + IncompleteText(path, type));
        } catch (const Failure& f) {
            fprintf(stderr, "kadrix: %s\n", f.message.c_str());
            status = 1;
        }
    }
    return status;
}

}  // namespace cli

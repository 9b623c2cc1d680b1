// kadrix repair: a recording's page count made to agree with the pages it
// holds, and the unfinished last file of a series set aside.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "commands.h"
#include "errors.h"
#include "files.h"
#include "format_table.h"
#include "recover.h"
#include "series.h"
#include "shared_options.h"

namespace cli {

namespace {

// The types that keep a count of their pages: "MRF, MCF, BLD and T2C".
std::string CountingTypes() {
    std::vector<std::string> names;
    for (const GFILE_FORMAT& f : Formats())
        if (f.pageCount != GFILE_COUNT_NONE && f.pageCount != GFILE_COUNT_DIRECTORIES) names.push_back(FormatName(f.type));
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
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
                printf("%s: complete, %s; nothing changed\n", path.c_str(), PagesText(whole).c_str());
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
                changed = counted < 0 ? "wrote an index for " + PagesText(whole) + " after the last whole frame"
                                      : "the index's end frame now counts " + PagesText(whole);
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

int RepairEntry(const Args& a) {
    Arity(a, 1, 1000000);
    return RepairCommand(a.positional, Force(a));
}

}  // namespace

const Command commands::repair = {
    "repair", "FILE...", "make a recording's page count agree with the pages it holds",
    "A recording whose writer died, or a copy cut short, can hold more (or fewer) whole pages than its "
    "header, descriptor or index counts; kadrix info reports it as incomplete. repair sets the count of "
    "an MRF or MCF header, the FRAMES line of a BLD descriptor, or the index of a T2C recording (written "
    "anew after the last whole frame when there is none) to the whole pages the file holds, changes "
    "nothing else, and says what it changed. Files of other kinds are refused; a complete file is left "
    "as it is. For a numbered series (shot_%06d.tif) whose last file a writer left unfinished, repair "
    "renames that file to FILE.partial (removes it with --force); the whole files are left as they are.",
    {
        ForceOption("Remove the unfinished last file of a series instead of renaming it."),
    },
    {"kadrix repair rec.mrf"},
    RepairEntry,
};

}  // namespace cli

// kadrix tag: list, read and write the tags of a file, undoing a write that
// would change how the file reads.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "errors.h"
#include "files.h"
#include "format_table.h"
#include "source.h"
#include "tags.h"
#include "text.h"

namespace cli {

namespace {

// A file's header, page count and first record, to see whether a tag write
// left the file readable as it was.
struct Reading {
    bool readable = false;
    _GFILE_INFO info{};
    int pages = 0;
    Record record;
    bool operator==(const Reading& o) const {
        return readable == o.readable && memcmp(&info, &o.info, sizeof info) == 0 && pages == o.pages &&
               record == o.record;
    }
};

Reading ReadingOf(const std::string& path) {
    Reading r;
    try {
        Source src(path);
        std::vector<uint8_t> pixels;
        src.Read(0, &pixels, &r.record);
        r.info = src.info();
        r.pages = src.pages();
        r.readable = true;
    } catch (const Failure&) {
    }
    return r;
}

// What reads differently, for people: "frame rate 1000 fps is now 2000 fps".
std::string ChangeText(const Reading& a, const Reading& b) {
    std::vector<std::string> parts;
    char line[160];
    if (a.info.frameRate != b.info.frameRate) {
        snprintf(line, sizeof line, "frame rate %g fps is now %g fps", static_cast<double>(a.info.frameRate),
                 static_cast<double>(b.info.frameRate));
        parts.push_back(line);
    }
    if (a.info.bayer != b.info.bayer || a.info.bayerPattern != b.info.bayerPattern)
        parts.push_back("mosaic " + std::string(a.info.bayer ? "phase " + std::to_string(a.info.bayerPattern) : "none") +
                        " is now " + (b.info.bayer ? "phase " + std::to_string(b.info.bayerPattern) : "none"));
    if (a.info.hasBorderData != b.info.hasBorderData || a.record != b.record) parts.push_back("the records read differently");
    if (a.pages != b.pages)
        parts.push_back(std::to_string(a.pages) + " pages are now " + std::to_string(b.pages));
    if (KindText(a.info) != KindText(b.info)) parts.push_back(KindText(a.info) + " pages are now " + KindText(b.info));
    if (parts.empty()) parts.push_back("the descriptor reads differently");
    std::string text;
    for (size_t k = 0; k < parts.size(); ++k) text += (k ? ", " : "") + parts[k];
    return text;
}

int TagCommand(const Args& a) {
    Arity(a, 1, 3);
    const std::string& path = a.positional[0];
    const bool json = a.Has("--json");
    CheckReadable(path);
    int type = GetGFileType(path.c_str());
    if (type == 0) Fail(path + ": unknown file type (the name has no known extension)");
    int tag = -1;
    if (a.positional.size() >= 2) {
        long long n;
        if (!ParseInt(a.positional[1], &n) || n < 0 || n > 63)
            BadUsage("tag " + a.positional[1] + ": expected a tag number from 0 to 63", a.command);
        tag = static_cast<int>(n);
    }
    if (a.positional.size() == 3) {
        long long v;
        const std::string& text = a.positional[2];
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        bool parsed = false;
        if (hex) {
            // Tag values are bit fields as often as counts: 0x... is accepted here and nowhere else.
            errno = 0;
            char* end = nullptr;
            v = static_cast<long long>(strtoull(text.c_str() + 2, &end, 16));
            parsed = errno == 0 && end && *end == '\0' && isxdigit(static_cast<unsigned char>(text[2]));
        } else {
            parsed = ParseInt(text, &v);
        }
        if (!parsed || v < INT32_MIN || v > 0xffffffffLL)
            BadUsage("value " + a.positional[2] + ": expected a 32-bit number", a.command);
        int32_t value = static_cast<int32_t>(static_cast<uint32_t>(v));
        long long sizeBefore = FileBytes(path);
        const Reading before = ReadingOf(path);
        int old = 0;
        const bool hadTag = ReadGFileTag(path.c_str(), tag, &old) == 0;
        int rc = WriteGFileTag(path.c_str(), tag, value);
        if (rc != 0) Fail(path + ": cannot write tag " + std::to_string(tag) + ": " + ResultText(rc, type));
        // A failure leaves the file as it was: a trailer that went where the
        // format keeps data of its own comes off again, a header word that
        // left the file unreadable gets its old value back.
        auto undo = [&](const std::string& why) {
            const long long sizeAfter = FileBytes(path);
            bool restored = false;
            if (sizeAfter == sizeBefore + 264)
                restored = truncate(path.c_str(), sizeBefore) == 0;
            else if (sizeAfter == sizeBefore && hadTag)
                restored = WriteGFileTag(path.c_str(), tag, old) == 0;
            if (restored && ReadingOf(path) == before) Fail(path + ": " + why + "; the file is unchanged");
            Fail(path + ": " + why + ", and the file could not be restored");
        };
        const Reading after = ReadingOf(path);
        if (!(after == before)) {
            if (!after.readable || FileBytes(path) != sizeBefore)
                undo(after.readable ? FormatName(type) + " files cannot hold a tag trailer here"
                                    : "writing tag " + std::to_string(tag) + " would leave the file unreadable");
        }
        int check = 0;
        if (ReadGFileTag(path.c_str(), tag, &check) != 0 || check != value)
            undo("tag " + std::to_string(tag) + " did not keep its value");
        // A tag that is a field of the header (an MRF's frame rate) changes
        // how the file reads: that is the change asked for, said plainly.
        if (!(after == before))
            fprintf(stderr, "kadrix: %s: tag %d = %d: %s\n", path.c_str(), tag, value, ChangeText(before, after).c_str());
        if (json) printf("{\"file\":%s,\"tag\":%d,\"value\":%d}\n", JsonString(path).c_str(), tag, value);
        return 0;
    }
    if (tag >= 0) {
        int value = 0;
        int rc = ReadGFileTag(path.c_str(), tag, &value);
        if (rc == GFILE_ERR_FORMAT) Fail(path + ": the file holds no tags");
        if (rc != 0) Fail(path + ": cannot read tag " + std::to_string(tag) + ": " + ResultText(rc, type));
        if (json)
            printf("{\"file\":%s,\"tag\":%d,\"value\":%d}\n", JsonString(path).c_str(), tag, value);
        else
            printf("%d\n", value);
        return 0;
    }
    TagList tags = ReadTags([&](int n, int* value) { return ReadGFileTag(path.c_str(), n, value); });
    if (json) {
        std::string out = "{\"file\":" + JsonString(path) + ",\"present\":" + (tags.present ? "true" : "false") +
                          ",\"tags\":[";
        for (size_t k = 0; k < tags.all.size(); ++k) out += (k ? "," : "") + std::to_string(tags.all[k]);
        out += "]}\n";
        fputs(out.c_str(), stdout);
    } else if (!tags.present) {
        printf("%s: no tags\n", path.c_str());
    } else {
        for (const auto& t : tags.nonZero) printf("%d %d\n", t.first, t.second);
    }
    return 0;
}

}  // namespace

const Command commands::tag = {
    "tag", "FILE [N [VALUE]] [--json]", "list, read or write the tags of a file",
    "Without N, lists the tags of FILE that are not 0. With N (0 to 63), prints tag N. With N and VALUE, "
    "stores VALUE (a decimal or 0x hexadecimal 32-bit number) as tag N. A write that would leave the file "
    "unreadable is undone and reported.",
    {
        Flag("--json", "Print the tags as JSON."),
    },
    {"kadrix tag clip.bmp", "kadrix tag clip.bmp 5 77"},
    TagCommand,
};

}  // namespace cli

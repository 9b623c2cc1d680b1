// kadrix demo: a synthetic recording written in every writable format, read
// back and checked; and the probe that finds out what a format can write
// (the demo measures what it shows, so it alone writes scratch files).
#include <dirent.h>
#include <ftw.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "commands.h"
#include "errors.h"
#include "files.h"
#include "format_table.h"
#include "image.h"
#include "layout.h"
#include "record.h"
#include "sink.h"
#include "source.h"
#include "text.h"

namespace cli {

namespace {

// The two kinds of page the demo writes.
enum class Kind { Grey8, Rgb24 };

_GFILE_INFO DescriptorFor(Kind kind, unsigned width, unsigned height, float frameRate) {
    _GFILE_INFO info{};
    info.size = sizeof info;
    info.width = width;
    info.height = height;
    info.bitsPerPixel = kind == Kind::Rgb24 ? 24 : 8;
    info.colorFormat = kind == Kind::Rgb24 ? 2 : 0;
    info.frameRate = frameRate;
    return info;
}


const char* KindName(Kind kind) { return kind == Kind::Rgb24 ? "rgb24" : "grey8"; }

// The record of demo frame `frame`: the default record with this frame's
// number, clock, exposure and geometry.
Record DemoRecord(Kind kind, int frame, unsigned width, unsigned height, unsigned fps) {
    BORDER_DATA bd;
    SetDefaultBorder(&bd, 0);
    bd.sensorType = kind == Kind::Rgb24 ? 1 : 2;
    bd.frameNumber = static_cast<uint16_t>(frame);
    bd.triggerFrame = frame == 0 ? 1 : 0;
    bd.recordMode = 2;
    bd.imageWidth = bd.frameWidth = static_cast<uint16_t>(width);
    bd.imageHeight = bd.frameHeight = static_cast<uint16_t>(height);
    bd.frameRate = fps;
    bd.exposure = 1000u + static_cast<unsigned>(frame);
    bd.temperature = 31;
    bd.elapsedMicroseconds = static_cast<uint32_t>(frame) * (1000000u / (fps ? fps : 1));
    int second = frame / static_cast<int>(fps ? fps : 1);
    bd.timeSeconds = static_cast<uint8_t>(((second / 10) % 6) << 4 | (second % 10));
    bd.timeMinutes = 0x30;
    bd.timeHours = 0x12;
    bd.dateDay = 0x22;
    bd.dateMonth = 0x12;
    bd.dateYear = 0x26;
    bd.irigPresent = 1;
    const uint8_t days[3] = {3, 5, 6}, hours[2] = {1, 2}, minutes[2] = {3, 0};
    memcpy(bd.irigDays, days, 3);
    memcpy(bd.irigHours, hours, 2);
    memcpy(bd.irigMinutes, minutes, 2);
    bd.irigSeconds[0] = static_cast<uint8_t>((second / 10) % 6);
    bd.irigSeconds[1] = static_cast<uint8_t>(second % 10);
    bd.irigMicroseconds = bd.elapsedMicroseconds % 1000000u;
    snprintf(bd.cameraName, sizeof bd.cameraName, "kadrix demo");
    snprintf(bd.sessionName, sizeof bd.sessionName, "moving pattern");
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&bd);
    return Record(raw, raw + sizeof bd);
}

// A moving pattern: a drifting diagonal gradient with rings, a bright disc
// that crosses the picture, and a bar that counts the frames.
std::vector<uint8_t> DemoFrame(Kind kind, int frame, int width, int height) {
    const int channels = kind == Kind::Rgb24 ? 3 : 1;
    std::vector<uint8_t> px(static_cast<size_t>(width) * height * channels);
    const int cx = (width / 8 + frame * 17) % width;
    const int cy = height / 2 + static_cast<int>(height / 4 * std::sin(frame * 0.3));
    const int r2 = (height / 8) * (height / 8);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int dx = x - cx, dy = y - cy;
            bool disc = dx * dx + dy * dy < r2;
            int base = (x + y + frame * 6) & 255;
            // Rings as a triangle wave of the distance: smooth, like a real scene.
            int t = static_cast<int>(std::sqrt(static_cast<double>(dx * dx + dy * dy)) * 4.0) % 512;
            int rings = t < 256 ? t : 511 - t;
            bool bar = y < 12 && x < (frame * 23) % width;
            uint8_t* q = px.data() + (static_cast<size_t>(y) * width + x) * channels;
            if (channels == 1) {
                q[0] = static_cast<uint8_t>(disc || bar ? 250 : (base + rings) / 2);
            } else {
                q[0] = static_cast<uint8_t>(disc ? 40 : bar ? 255 : base);                  // blue
                q[1] = static_cast<uint8_t>(disc ? 220 : bar ? 255 : (y * 255 / height));  // green
                q[2] = static_cast<uint8_t>(disc ? 250 : bar ? 255 : rings);                // red
            }
        }
    }
    return px;
}

std::string SizeText(long long bytes) {
    char buf[32];
    if (bytes >= 1 << 20)
        snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
    else
        snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    return buf;
}

struct Row {
    std::string format, kind, name, error;
    int files = 0, pages = 0;
    long long bytes = 0;
    double writeRate = 0, readRate = 0, psnr = 0;
    double writeVsRaw = 0, readVsRaw = 0;  // against a plain stdio file in the same run
    bool exact = false;
    std::string metadata;  // "kept", "partly", "not kept"
};

// What a format wrote for one kind: the files of its folder whose names
// start with "demo-KIND", whatever case (sidecars and descriptors included).
std::vector<std::string> FilesOfKind(const std::string& folder, const std::string& kind) {
    std::vector<std::string> files;
    DIR* d = opendir(folder.c_str());
    if (!d) return files;
    const std::string prefix = "demo-" + kind;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() >= prefix.size() && strncasecmp(name.c_str(), prefix.c_str(), prefix.size()) == 0)
            files.push_back(folder + "/" + name);
    }
    closedir(d);
    return files;
}

long long BytesOfKind(const std::string& folder, const std::string& kind) {
    long long total = 0;
    for (const std::string& f : FilesOfKind(folder, kind)) total += std::max(0LL, FileBytes(f));
    return total;
}

// Writes the demo frames of `kind` as `name` into `folder` and reads them back.
Row RunOne(int type, Kind kind, const std::string& folder, const std::string& name, const std::vector<std::vector<uint8_t>>& frames,
           const std::vector<Record>& records, const _GFILE_INFO& info) {
    Row row;
    row.format = FormatName(type);
    row.kind = KindName(kind);
    row.pages = static_cast<int>(frames.size());
    row.name = name;
    const int n = static_cast<int>(frames.size());
    try {
        // A run before this one may have left more pages in the folder.
        for (const std::string& f : FilesOfKind(folder, row.kind)) remove(f.c_str());
        double t0 = Now();
        Sink sink(name, n);
        for (int f = 0; f < n; ++f) sink.Write(f, info, nullptr, frames[f], &records[f]);
        sink.Finish();
        double t1 = Now();
        row.writeRate = n / std::max(t1 - t0, 1e-9);
        row.bytes = BytesOfKind(folder, row.kind);
        NamePattern pattern = ParsePattern(name);
        row.files = pattern.numbered ? n : 1;

        ErrorSum error;
        int kept = 0, some = 0;
        std::vector<uint8_t> pixels;
        Record record;
        double t2 = Now();
        // A numbered series reads back as one recording too.
        Source src(name);
        if (!SameKind(src.info(), info))
            Fail(src.path() + ": reads back as " + KindText(src.info()) + ", not " + KindText(info));
        if (src.pages() != n)
            Fail(src.path() + ": reads back with " + std::to_string(src.pages()) + " pages, not " + std::to_string(n));
        for (int f = 0; f < n; ++f) {
            src.Read(f, &pixels, &record);
            if (pixels.size() != frames[f].size()) Fail(src.FileOf(f) + ": page " + std::to_string(f) + " has another size");
            error.Add(frames[f], pixels, src.layout());
            Record expected = records[f];
            MarkCurrentSignature(&expected);
            if (record == expected)
                ++kept;
            else if (!IsEmptyRecord(record) &&
                     reinterpret_cast<const BORDER_DATA*>(record.data())->frameNumber == f)
                ++some;
        }
        double t3 = Now();
        row.readRate = n / std::max(t3 - t2, 1e-9);
        row.psnr = error.Psnr();
        row.exact = std::isinf(row.psnr);
        row.metadata = kept == n ? "kept" : (kept + some) > 0 ? "partly" : "not kept";
    } catch (const Failure& f) {
        row.error = f.message;
    }
    return row;
}


// Whether a page like `like` survives a write and a read back through the
// tool's own Sink and Source: the demo measures what it shows.
bool CanHold(int type, const _GFILE_INFO& like, const std::string& dir, std::string* why) {
    const unsigned w = 32, h = 32;
    std::string ext = FormatName(type);
    for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string base = dir + "/probe-" + std::to_string(like.bitsPerPixel) + "." + ext;
    _GFILE_INFO info = like;
    info.width = w;
    info.height = h;
    Layout layout;
    if (!PageLayout(info, &layout, why)) return false;
    std::vector<uint8_t> px(layout.frameBytes);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 + i / 64);
    Record rec = DemoRecord(like.colorFormat == 2 ? Kind::Rgb24 : Kind::Grey8, 0, w, h, 25);
    bool ok = false;
    std::vector<std::string> files;
    try {
        Sink sink(base, 1);
        sink.Write(0, info, nullptr, px, &rec);
        sink.Finish();
        files = sink.Files();
        Source src(base);
        if (!SameKind(src.info(), info))
            Fail(FormatName(type) + " reads back " + KindText(info) + " pages as " + KindText(src.info()));
        std::vector<uint8_t> back;
        Record backRecord;
        src.Read(0, &back, &backRecord);
        ok = true;
    } catch (const Failure& f) {
        *why = f.message;
    } catch (const Usage& u) {
        *why = u.message;
    }
    for (const std::string& f : files) remove(f.c_str());
    remove(base.c_str());
    remove((base + ".extra.bin").c_str());
    if (!ok) {
        size_t colon = why->find(": ");
        if (colon != std::string::npos && why->compare(0, dir.size(), dir) == 0) *why = why->substr(colon + 2);
        const std::string firstPage = "cannot write page 0: ";
        if (why->compare(0, firstPage.size(), firstPage) == 0) *why = why->substr(firstPage.size());
    }
    return ok;
}

bool CanWrite(int type, Kind kind, const std::string& dir, std::string* why) {
    return CanHold(type, DescriptorFor(kind, 32, 32, 25.0f), dir, why);
}


// Pages per second of a plain file that holds the frames back to back,
// written and read with stdio in the same run: the baseline of the table.
void RawRates(const std::string& path, const std::vector<std::vector<uint8_t>>& frames, double* write,
              double* read) {
    *write = *read = 0;
    double t0 = Now();
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    for (const auto& frame : frames) fwrite(frame.data(), 1, frame.size(), f);
    fclose(f);
    double t1 = Now();
    std::vector<uint8_t> buf(frames.empty() ? 0 : frames[0].size());
    f = fopen(path.c_str(), "rb");
    if (!f) return;
    for (size_t i = 0; i < frames.size(); ++i)
        if (fread(buf.data(), 1, buf.size(), f) != buf.size()) break;
    fclose(f);
    double t2 = Now();
    remove(path.c_str());
    *write = static_cast<double>(frames.size()) / std::max(t1 - t0, 1e-9);
    *read = static_cast<double>(frames.size()) / std::max(t2 - t1, 1e-9);
}


int DemoCommand(const std::string& dirArg, int frames, const std::set<int>& only, bool json) {
    std::string dir = dirArg;
    if (dir.empty()) {
        dir = MakeTempDir();
    } else if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        Fail(dir + ": cannot create the folder: " + strerror(errno));
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) Fail(dir + ": not a folder");
    if (access(dir.c_str(), W_OK | X_OK) != 0) Fail(dir + ": cannot write into the folder: " + strerror(errno));
    const unsigned width = 640, height = 480, fps = 50;
    std::string scratch = dir + "/.probe";
    mkdir(scratch.c_str(), 0777);

    if (!json) {
        printf("Kadrix demo: %d frames of %u x %u, 8-bit grey and 24-bit colour, written to %s\n\n", frames, width,
               height, dir.c_str());
        printf("%-6s %-6s %6s %10s %6s %10s %10s  %-13s %s\n", "format", "pixels", "files", "size", "pages",
               "write p/s", "read p/s", "round trip", "metadata");
        fflush(stdout);
    }
    // The two recordings, made once, and what a plain stdio file does with them.
    struct Take {
        Kind kind;
        _GFILE_INFO info;
        std::vector<std::vector<uint8_t>> frames;
        std::vector<Record> records;
        double rawWrite = 0, rawRead = 0;
    };
    std::vector<Take> takes;
    for (Kind kind : {Kind::Grey8, Kind::Rgb24}) {
        Take take{kind, DescriptorFor(kind, width, height, static_cast<float>(fps)), {}, {}};
        for (int f = 0; f < frames; ++f) {
            take.frames.push_back(DemoFrame(kind, f, static_cast<int>(width), static_cast<int>(height)));
            take.records.push_back(DemoRecord(kind, f, width, height, fps));
        }
        RawRates(scratch + "/raw.bin", take.frames, &take.rawWrite, &take.rawRead);
        if (!json) {
            long long bytes = static_cast<long long>(take.frames[0].size()) * frames;
            printf("%-6s %-6s %6d %10s %6d %10.1f %10.1f  %-13s %s\n", "raw", KindName(kind), 1,
                   SizeText(bytes).c_str(), frames, take.rawWrite, take.rawRead, "(baseline)", "-");
        }
        takes.push_back(std::move(take));
    }
    std::vector<Row> rows;
    struct Skip {
        std::string format, kind, reason;
    };
    std::vector<Skip> skipped;
    int status = 0;
    for (int type : KnownTypes()) {
        if (!only.empty() && !only.count(type)) continue;
        std::string fmt = FormatName(type), ext = fmt;
        for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (!FormatOf(type).hasClass) {
            skipped.push_back({fmt, "", "not supported by the library"});
            continue;
        }
        std::vector<Skip> notWritten;
        for (const Take& take : takes) {
            const Kind kind = take.kind;
            std::string why;
            if (!CanWrite(type, kind, scratch, &why)) {
                notWritten.push_back({fmt, KindName(kind), why});
                continue;
            }
            // One folder per format, so that the size counts every file it wrote.
            std::string folder = dir + "/" + ext;
            if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
                Fail(folder + ": cannot create the folder: " + strerror(errno));
            std::string name = folder + "/demo-" + KindName(kind) + (IsSingleImageType(type) ? "_%06d." : ".") + ext;
            Row row = RunOne(type, kind, folder, name, take.frames, take.records, take.info);
            row.writeVsRaw = row.writeRate / std::max(take.rawWrite, 1e-9);
            row.readVsRaw = row.readRate / std::max(take.rawRead, 1e-9);
            if (!row.error.empty()) status = 1;
            if (!json) {
                if (!row.error.empty()) {
                    printf("%-6s %-6s  error: %s\n", row.format.c_str(), row.kind.c_str(), row.error.c_str());
                } else {
                    char trip[32];
                    if (row.exact)
                        snprintf(trip, sizeof trip, "exact");
                    else
                        snprintf(trip, sizeof trip, "PSNR %.1f dB", row.psnr);
                    printf("%-6s %-6s %6d %10s %6d %10.1f %10.1f  %-13s %s\n", row.format.c_str(), row.kind.c_str(),
                           row.files, SizeText(row.bytes).c_str(), row.pages, row.writeRate, row.readRate, trip,
                           row.metadata.c_str());
                }
                fflush(stdout);
            }
            rows.push_back(row);
        }
        // A format that writes neither kind is listed once, for the first reason.
        if (notWritten.size() == 2) notWritten = {{fmt, "", notWritten[0].reason}};
        skipped.insert(skipped.end(), notWritten.begin(), notWritten.end());
    }
    RemoveTree(scratch);

    // The contact sheet shows the colour recording of the first container
    // that kept it exactly, else of any recording that was read back.
    const Row* pick = nullptr;
    for (const Row& r : rows)
        if (r.error.empty() && r.exact && r.kind == "rgb24" && r.files == 1) {
            pick = &r;
            break;
        }
    for (const Row& r : rows)
        if (!pick && r.error.empty() && r.kind == "rgb24") pick = &r;
    for (const Row& r : rows)
        if (!pick && r.error.empty()) pick = &r;
    std::string sheetPath, sheetError;
    if (pick) {
        try {
            // A PNG when the library writes PNG, else the first single-image format that works.
            std::string ext;
            for (int type : KnownTypes()) {
                std::string why;
                if (!IsSingleImageType(type) || !CanWrite(type, Kind::Rgb24, dir, &why)) continue;
                std::string e = FormatName(type);
                for (char& c : e) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                if (ext.empty() || e == "png") ext = e;
            }
            if (ext.empty()) Fail("no single-image format can be written for the contact sheet");
            Source src(pick->name);
            std::vector<Picture> tiles;
            std::vector<int> labels;
            std::vector<uint8_t> pixels;
            Record record;
            const int count = std::min(frames, 12);
            for (int i = 0; i < count; ++i) {
                int page = count == 1 ? 0 : i * (frames - 1) / (count - 1);
                src.Read(page, &pixels, &record);
                tiles.push_back(ScaleDown(ToPicture(src, pixels), 160));
                labels.push_back(page);
            }
            sheetPath = dir + "/contact-sheet." + ext;
            WritePicture(sheetPath, ContactSheet(tiles, labels, 4));
        } catch (const Failure& f) {
            sheetError = f.message;
            status = 1;
        }
    }

    if (json) {
        std::string out = "{\"dir\":" + JsonString(dir) + ",\"frames\":" + std::to_string(frames) +
                          ",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
                          ",\"rows\":[";
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& r = rows[i];
            out += std::string(i ? ",\n  " : "\n  ") + "{\"format\":" + JsonString(r.format) +
                   ",\"pixels\":" + JsonString(r.kind);
            if (!r.error.empty()) {
                out += ",\"error\":" + JsonString(r.error) + "}";
                continue;
            }
            out += ",\"files\":" + std::to_string(r.files) + ",\"bytes\":" + std::to_string(r.bytes) +
                   ",\"pages\":" + std::to_string(r.pages) + ",\"writePagesPerSecond\":" + JsonNumber(r.writeRate) +
                   ",\"readPagesPerSecond\":" + JsonNumber(r.readRate) +
                   ",\"writeVsRaw\":" + JsonNumber(r.writeVsRaw) + ",\"readVsRaw\":" + JsonNumber(r.readVsRaw) +
                   ",\"exact\":" +
                   (r.exact ? "true" : "false") + ",\"psnr\":" + JsonNumber(r.psnr) +
                   ",\"metadata\":" + JsonString(r.metadata) + "}";
        }
        out += "],\"skipped\":[";
        for (size_t i = 0; i < skipped.size(); ++i)
            out += std::string(i ? "," : "") + "{\"format\":" + JsonString(skipped[i].format) +
                   ",\"pixels\":" + JsonString(skipped[i].kind) + ",\"reason\":" + JsonString(skipped[i].reason) +
                   "}";
        out += "],\"sheet\":" + (sheetPath.empty() ? std::string("null") : JsonString(sheetPath)) + "}\n";
        fputs(out.c_str(), stdout);
    } else {
        if (!skipped.empty()) {
            printf("\nNot written:\n");
            for (const Skip& s : skipped)
                printf("  %-6s %-6s %s\n", s.format.c_str(), s.kind.c_str(), s.reason.c_str());
        }
        if (!sheetError.empty()) printf("\nContact sheet: %s\n", sheetError.c_str());
        if (!sheetPath.empty()) printf("\nContact sheet: %s\n", sheetPath.c_str());
        if (rows.empty()) printf("\nNo format could be written yet.\n");
    }
    return status;
}

int DemoEntry(const Args& a) {
    Arity(a, 0, 1);
    int frames = static_cast<int>(a.Int("--frames"));
    std::string list;
    std::set<int> only;
    if (a.Value("--formats", &list)) {
        size_t pos = 0;
        while (pos <= list.size()) {
            size_t end = std::min(list.find(',', pos), list.size());
            std::string ext = list.substr(pos, end - pos);
            int type = GetGFileType(("x." + ext).c_str());
            if (type == 0 || FormatName(type).size() != ext.size())
                BadUsage("--formats: '" + ext + "' is not a known extension", a.command);
            only.insert(type);
            pos = end + 1;
        }
    }
    return DemoCommand(a.positional.empty() ? "" : a.positional[0], frames, only, a.Has("--json"));
}

}  // namespace

const Command commands::demo = {
    "demo", "[DIR] [--frames N] [--formats LIST] [--json]", "write a synthetic recording in every writable format",
    "Synthesizes a moving pattern of 640 x 480 pixels, 8-bit grey and 24-bit colour, with a metadata "
    "record per frame; writes it in every format that can hold it (single-image formats as numbered "
    "series), reads every page back, checks pixels and metadata and prints a table: format, size on disk, "
    "pages, write and read pages per second, exact round trip or PSNR for lossy formats, metadata kept. "
    "Ends with the path of a contact sheet. Needs no input and no network; DIR defaults to a new "
    "temporary folder.",
    {
        Integer("--frames", "N", 1, 10000, "Frames per recording.").Default(24),
        Text("--formats", "LIST", "Only these formats, by extension, separated by commas (default: all)."),
        Flag("--json", "Print the table as JSON."),
    },
    {"kadrix demo", "kadrix demo /tmp/kadrix-demo --frames 8 --formats mrf,png"},
    DemoEntry,
};

}  // namespace cli

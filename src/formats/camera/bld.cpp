// BLD sequences and their DSC descriptors.
//
// The BLD file has no header: frame k is the F bytes at k x F. 24-bit frames
// are stored planar, plane 0 the third byte of each caller pixel, plane 1
// the second, plane 2 the first (red, green, blue for blue-green-red pixels).
// Everything else about the sequence is in the descriptor, a text file of
// "KEY:value" lines ended by CR LF, rewritten by every page that extends the
// sequence so that its frame count matches the frames written so far.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/durable.h"
#include "core/internal.h"
#include "core/registry.h"
#include "core/watch.h"

namespace {

constexpr size_t kDscPathRoom = 4097;
constexpr size_t kLineRoom = 512;  // a descriptor line holds at most 511 characters

void UpperCase(char* s) {
    for (; *s; ++s) *s = static_cast<char>(toupper(static_cast<unsigned char>(*s)));
}

// The descriptor name older writers used: the whole path upper-cased, its
// last extension replaced by ".DSC".
bool FullyUpperCasedName(const char* path, char* out) {
    size_t n = strlen(path);
    if (n + 5 > kDscPathRoom) return false;
    memcpy(out, path, n + 1);
    UpperCase(out);
    char* dot = strrchr(out, '.');
    if (!dot) return false;
    memcpy(dot, ".DSC", 5);
    return true;
}

FILE* OpenDescriptor(const char* path, const char* mode) {
    char name[kDscPathRoom];
    ConvertNameToDSC(path, name);
    return name[0] ? fopen(name, mode) : nullptr;
}

// Decimal integer at the start of `text` (leading white space skipped);
// false when there is none.
bool ParseInt(const char* text, int* out) {
    char* end;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (end == text) return false;
    *out = static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
    return true;
}

bool ParseFloat(const char* text, float* out) {
    char* end;
    float v = strtof(text, &end);
    if (end == text) return false;
    *out = v;
    return true;
}

void CopyText(char* dst, size_t room, const char* src) {
    size_t n = strnlen(src, room - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// One upper-cased descriptor line: the first key word found decides.
void ApplyLine(char* line, _DSC_DESCR* d) {
    UpperCase(line);
    char* colon = strchr(line, ':');
    if (!colon) return;  // comments and other text
    *colon = '\0';
    const char* key = line;
    char* value = colon + 1;
    auto has = [key](const char* word) { return strstr(key, word) != nullptr; };
    if (has("SEQUENCENAME")) {
        CopyText(d->sequenceName, sizeof d->sequenceName, value);
    } else if (has("DATE")) {
        CopyText(d->date, sizeof d->date, value);
    } else if (has("RESOLUTION")) {
        char* x = strchr(value, 'X');
        if (!x) return;
        *x = '\0';
        ParseInt(value, &d->resolutionWidth);
        ParseInt(x + 1, &d->resolutionHeight);
    } else if (has("FRAMES")) {
        if (has("FRAMES/S"))
            ParseFloat(value, &d->framesPerSecond);
        else
            ParseInt(value, &d->frames);
    } else if (has("COLORSPACE")) {
        if (strstr(value, "GREY"))
            d->colorSpaceBits = 8;
        else if (strstr(value, "RGB"))
            d->colorSpaceBits = 24;
    } else {
        // The plain numbers, looked for in this order after the keys above.
        const struct {
            const char* word;
            float* real;
            int* whole;
        } numbers[] = {
            {"UNITS", &d->units, nullptr},
            {"TRIGGER", &d->trigger, nullptr},
            {"FIRSTFRAME", &d->firstFrame, nullptr},
            {"ASPECT", nullptr, &d->aspect},
            {"CAMERAS", nullptr, &d->cameras},
            {"PULSEPARATION", nullptr, &d->pulseSeparation},
            {"TILEDAIMAGES", nullptr, &d->tiledImages},
        };
        for (const auto& n : numbers) {
            if (!has(n.word)) continue;
            if (n.real)
                ParseFloat(value, n.real);
            else
                ParseInt(value, n.whole);
            return;
        }
    }
}

// Bytes per pixel of a stored BLD frame: 4 for every depth above 24.
unsigned StoredPixelBytes(unsigned bits) {
    if (bits <= 8) return 1;
    if (bits <= 16) return 2;
    if (bits <= 24) return 3;
    return 4;
}

}  // namespace

KADRIX_API char* ConvertNameToDSC(const char* path, char* dscPath) {
    if (!dscPath) return nullptr;
    dscPath[0] = '\0';
    if (!path) return nullptr;
    size_t n = strlen(path);
    if (n + 5 > kDscPathRoom) return nullptr;
    memcpy(dscPath, path, n + 1);
    // Only the file name is upper-cased: the folders are named as given.
    char* name = strrchr(dscPath, '/');
    name = name ? name + 1 : dscPath;
    UpperCase(name);
    char* dot = strrchr(name, '.');
    if (!dot) {
        if (!strchr(dscPath, '.')) return nullptr;
        // A '.' only in a folder name: the descriptor must not be the BLD file itself.
        dot = dscPath + n;
    }
    memcpy(dot, ".DSC", 5);
    return dot;
}

KADRIX_API int ReadDSCFile(const char* path, _DSC_DESCR* descr) {
    if (!path || !descr) return 0;
    FILE* raw = OpenDescriptor(path, "r");
    char legacy[kDscPathRoom];
    if (!raw && FullyUpperCasedName(path, legacy)) raw = fopen(legacy, "r");
    kadrix::File f(raw);
    if (!f) return 0;
    descr->colorSpaceBits = 8;
    descr->framesPerSecond = 10.0f;

    // Lines end at CR or LF; empty lines vanish; a longer line is cut.
    char line[kLineRoom];
    size_t length = 0;
    for (int c = getc_unlocked(f.get());; c = getc_unlocked(f.get())) {
        if (c == EOF || c == '\r' || c == '\n') {
            if (length > 0) {
                line[length] = '\0';
                ApplyLine(line, descr);
                length = 0;
            }
            if (c == EOF) break;
        } else if (length < kLineRoom - 1) {
            line[length++] = static_cast<char>(c);
        }
    }
    return 1;
}

KADRIX_API int WriteDSCFile(const char* path, _DSC_DESCR* descr, int withCameraLines) {
    if (!path || !descr) return 0;
    // An earlier descriptor is overwritten in place and then cut to the new
    // length: truncating it to nothing first makes the file system flush it
    // on close, which costs more than the frame write of a page.
    FILE* raw = OpenDescriptor(path, "r+");
    if (!raw) raw = OpenDescriptor(path, "w");
    kadrix::File f(raw);
    if (!f) return 0;
    const _DSC_DESCR& d = *descr;
    char line[kLineRoom];
    bool ok = true;
    auto put = [&](int length) {
        if (length < 0) length = 0;
        size_t n = static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;
        ok = ok && fwrite(line, 1, n, f.get()) == n && fwrite("\r\n", 1, 2, f.get()) == 2;
    };
    put(snprintf(line, sizeof line, "# QIB generated DSC file"));
    put(snprintf(line, sizeof line, "%s:%.*s", "SEQUENCENAME", static_cast<int>(strnlen(d.sequenceName, 256)),
                 d.sequenceName));
    put(snprintf(line, sizeof line, "%s:%.*s", "DATE", static_cast<int>(strnlen(d.date, 64)), d.date));
    put(snprintf(line, sizeof line, "%s:%dx%d", "RESOLUTION", d.resolutionWidth, d.resolutionHeight));
    put(snprintf(line, sizeof line, "%s:%d", "FRAMES", d.frames));
    put(snprintf(line, sizeof line, "%s:%s", "COLORSPACE", d.colorSpaceBits == 24 ? "RGB" : "GREY"));
    put(snprintf(line, sizeof line, "%s:%.06f", "FRAMES/S", d.framesPerSecond));
    put(snprintf(line, sizeof line, "%s:%.06f", "UNITS", d.units));
    put(snprintf(line, sizeof line, "%s:%.06f", "TRIGGER", d.trigger));
    put(snprintf(line, sizeof line, "%s:%.06f", "FIRSTFRAME", d.firstFrame));
    put(snprintf(line, sizeof line, "%s:%d", "ASPECT", d.aspect));
    if (withCameraLines) {
        put(snprintf(line, sizeof line, "%s:%d", "CAMERAS", d.cameras));
        put(snprintf(line, sizeof line, "%s:%d", "PULSEPARATION", d.pulseSeparation));
        put(snprintf(line, sizeof line, "%s:%d", "TILEDAIMAGES", d.tiledImages));
    }
    long written = ftell(f.get());
    ok = ok && written >= 0 && fflush(f.get()) == 0 && ftruncate(fileno(f.get()), written) == 0;
    return f.close() == 0 && ok ? 1 : 0;
}

CBldFile::CBldFile(const char* p) : CBaseFile(p), stream(nullptr), kept(nullptr) {}

int CBldFile::CloseStream() {
    if (!stream) return 0;
    int rc = Gfclose(stream);
    stream = nullptr;
    return rc == 0 ? 0 : GFILE_ERR_WRITE;
}

int CBldFile::ReadHeader(_GFILE_INFO* info) {
    if (!info) return GFILE_ERR_HANDLE;
    _DSC_DESCR d{};
    if (!ReadDSCFile(path, &d)) return GFILE_ERR_FORMAT;
    info->width = static_cast<uint32_t>(d.resolutionWidth);
    info->height = static_cast<uint32_t>(d.resolutionHeight);
    info->bitsPerPixel = static_cast<uint32_t>(d.colorSpaceBits);
    info->colorFormat = d.colorSpaceBits == 24 ? 2 : 0;
    info->compression = 0;
    info->frameRate = d.framesPerSecond;
    return 0;
}

int CBldFile::ReadHeaderAndPalette(_GFILE_INFO* info, tagRGBQUAD* palette) {
    return kadrix::ReadHeaderThenGreyRamp(*this, info, palette, true);
}

int CBldFile::ReadPagesNumber(int* pages) {
    if (!pages) return GFILE_ERR_HANDLE;
    _DSC_DESCR d{};
    if (!ReadDSCFile(path, &d)) return GFILE_ERR_READ;
    // No more pages than the file holds whole: callers size page lists by this.
    kadrix::PageSurvey survey;
    const int whole = kadrix::SurveyBld(path, &survey) == 0 ? survey.whole : 0;
    *pages = d.frames < 0 ? 0 : d.frames > whole ? whole : d.frames;
    return 0;
}

namespace {

// Reads frame `page` of a BLD file through `fd`. The stride is the caller's
// row length times the descriptor's height; without a descriptor it is 0.
int ReadBldFrame(int fd, const _DSC_DESCR& d, int page, int rowBytes, int rows, unsigned char* pixels) {
    long long stride = static_cast<long long>(rowBytes) * d.resolutionHeight;
    long long request = static_cast<long long>(rowBytes) * rows;
    if (stride > INT_MAX || stride < INT_MIN) return GFILE_ERR_FORMAT;
    // Frame `page` lies `page` strides in, as stepping over that many frames
    // from the start reaches it: a negative stride reaches none.
    if (page >= 1 && stride < 0) return GFILE_ERR_HANDLE;
    const uint64_t at = page >= 1 ? static_cast<uint64_t>(page) * static_cast<uint64_t>(stride) : 0;
    if (!pixels) return GFILE_ERR_READ;

    if (d.colorSpaceBits == 24) {
        uint32_t frameBytes;
        if (stride <= 0) return GFILE_ERR_READ;
        if (!kadrix::CheckedFrameBytes(static_cast<uint64_t>(stride), 1, 8, &frameBytes)) return GFILE_ERR_FORMAT;
        std::unique_ptr<uint8_t[]> planes(new (std::nothrow) uint8_t[frameBytes]);
        if (!planes) return GFILE_ERR_READ;
        // All three planes are needed for any pixel: a frame cut short fails.
        if (kadrix::ReadFullyAt(fd, planes.get(), frameBytes, at) != frameBytes) return GFILE_ERR_READ;
        size_t plane = frameBytes / 3;
        size_t count = request > 0 ? static_cast<size_t>(request / 3) : 0;
        if (count > plane) count = plane;
        const uint8_t* p0 = planes.get();
        const uint8_t* p1 = p0 + plane;
        const uint8_t* p2 = p1 + plane;
        for (size_t i = 0; i < count; ++i) {
            pixels[3 * i] = p2[i];
            pixels[3 * i + 1] = p1[i];
            pixels[3 * i + 2] = p0[i];
        }
        return 0;
    }

    if (request <= 0) return GFILE_ERR_READ;
    const long long got = static_cast<long long>(kadrix::ReadFullyAt(fd, pixels, static_cast<uint64_t>(request), at));
    long long needed = stride > 0 && stride < request ? stride : request;
    if (got == 0 || got < needed) return GFILE_ERR_READ;
    return 0;
}

// The status of the descriptor ReadDSCFile reads for `path`; false when
// there is none.
bool StatDescriptor(const char* path, struct stat* st) {
    char name[kDscPathRoom];
    ConvertNameToDSC(path, name);
    if (name[0] && stat(name, st) == 0) return true;
    return FullyUpperCasedName(path, name) && stat(name, st) == 0;
}

bool SameStatus(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

// The BLD file's kept descriptor, and its DSC text as parsed, parsed again
// whenever the DSC's status differs (or may differ within one clock tick)
// from the one it was parsed at, or the BLD file itself changed.
struct CBldFile::Kept {
    kadrix::KeptFile file;
    _DSC_DESCR descr{};
    bool parsed = false, present = false, racy = false;
    struct stat seen {};

    void Describe(const char* path, bool fileChanged) {
        struct stat st {};
        const bool there = StatDescriptor(path, &st);  // before the parse: a change after it shows next time
        if (parsed && !fileChanged && !racy && there == present && (!there || SameStatus(st, seen))) return;
        descr = _DSC_DESCR{};
        ReadDSCFile(path, &descr);  // without a descriptor every field is 0
        parsed = true;
        present = there;
        seen = st;
        racy = there && kadrix::WithinClockTick(st.st_ctim);
    }
};

CBldFile::~CBldFile() {
    CloseStream();
    delete kept;
}

int CBldFile::ReadPage(int page, int rowBytes, int rows, unsigned char* pixels, unsigned char* extra) {
    std::optional<Kept> unkept;  // when nothing can be kept, this read opens the file for itself
    Kept* k = kadrix::ReadState(kept, unkept);
    int rc = kadrix::CheckKeptFile(this, &k->file);
    if (rc < 0) return rc;  // the record is left untouched too
    kadrix::CloseIfTransient closeTransient{k->file};
    k->Describe(path, rc == 1);
    rc = ReadBldFrame(k->file.fd, k->descr, page, rowBytes, rows, pixels);
    if (extra) ReadExtraDataMulti(page, extra, kadrix::kRecordBytes);
    return rc;
}

int CBldFile::WritePage(int page, int pageCount, _GFILE_INFO* info, tagRGBQUAD*, unsigned char* extra,
                        unsigned char* pixels) {
    if (!info) return GFILE_ERR_HANDLE;
    uint32_t frameBytes = 0;
    if (info->width && info->height &&
        !kadrix::CheckedFrameBytes(static_cast<uint64_t>(info->width) * StoredPixelBytes(info->bitsPerPixel),
                                   info->height, 8, &frameBytes))
        return GFILE_ERR_WRITE;
    if (frameBytes > 0 && !pixels) return GFILE_ERR_HANDLE;

    _DSC_DESCR d{};
    bool extendsDescriptor = false;
    if (page > 0 && access(path, F_OK) == 0) {
        ReadDSCFile(path, &d);
        if (page > d.frames) return GFILE_ERR_HANDLE;
        if (static_cast<long long>(info->bitsPerPixel) != d.colorSpaceBits ||
            static_cast<long long>(info->width) != d.resolutionWidth ||
            static_cast<long long>(info->height) != d.resolutionHeight)
            return GFILE_ERR_HANDLE;
        if (!stream) return GFILE_ERR_WRITE;
        if (Gfseek(stream, 0, SEEK_END) != 0) return GFILE_ERR_WRITE;
        extendsDescriptor = page == d.frames;
    } else {
        CopyText(d.sequenceName, sizeof d.sequenceName, "QIB-BLD File");
        _OS_SYSTEMTIME now{};
        OS_GetLocalTime(&now);
        snprintf(d.date, sizeof d.date, "%02d.%02d.%02d", now.wDay, now.wMonth, now.wYear);
        d.resolutionWidth = static_cast<int>(info->width);
        d.resolutionHeight = static_cast<int>(info->height);
        d.colorSpaceBits = static_cast<int>(info->bitsPerPixel);
        d.framesPerSecond = info->frameRate == 0.0f ? 10.0f : info->frameRate;
        d.frames = 1;
        d.aspect = 1;
        d.cameras = 1;
        WriteDSCFile(path, &d, 0);  // the frames are stored even without a descriptor
        CloseStream();              // a new sequence on the same object
        if (kept) {
            kept->file.Close();
            kept->parsed = false;
        }
        stream = Gfopen(path, "wb");
        if (!stream) return GFILE_ERR_WRITE;
    }

    bool stored;
    if (info->bitsPerPixel == 24 && frameBytes > 0) {
        std::unique_ptr<uint8_t[]> planes(new (std::nothrow) uint8_t[frameBytes]);
        stored = planes != nullptr;
        if (stored) {
            size_t plane = frameBytes / 3;
            uint8_t* p0 = planes.get();
            uint8_t* p1 = p0 + plane;
            uint8_t* p2 = p1 + plane;
            for (size_t i = 0; i < plane; ++i) {
                p2[i] = pixels[3 * i];
                p1[i] = pixels[3 * i + 1];
                p0[i] = pixels[3 * i + 2];
            }
            stored = Gfwrite(planes.get(), 1, frameBytes, stream) == frameBytes;
        }
    } else {
        stored = Gfwrite(pixels, 1, frameBytes, stream) == frameBytes;
    }
    // The descriptor counts a frame only once its bytes are in the file.
    const bool last = page >= static_cast<long long>(pageCount) - 1;
    if (!stored || !kadrix::CommitPage(stream, static_cast<long long>(page) + 1, last)) {
        int error = errno;
        CloseStream();
        errno = error;
        return GFILE_ERR_WRITE;
    }
    if (extendsDescriptor) {
        d.frames = page + 1;
        // A frame the descriptor does not count is lost to readers.
        if (!WriteDSCFile(path, &d, 0)) return GFILE_ERR_WRITE;
    }
    char dsc[kDscPathRoom];
    if (ConvertNameToDSC(path, dsc) && !kadrix::CommitPath(dsc, static_cast<long long>(page) + 1, last))
        return GFILE_ERR_WRITE;

    if (last && CloseStream() != 0) return GFILE_ERR_WRITE;
    if (extra && info->hasBorderData) return WriteExtraDataMulti(page, pageCount, extra, kadrix::kRecordBytes);
    return 0;
}

int CBldFile::ReadTag(int tag, int* value) {
    _DSC_DESCR d{};
    if (!ReadDSCFile(path, &d)) return GFILE_ERR_READ;
    if (!value) return GFILE_ERR_HANDLE;
    switch (tag) {
        case 0: *value = d.cameras; return 0;
        case 1: *value = d.pulseSeparation; return 0;
        case 2: *value = d.tiledImages; return 0;
        default: return GFILE_ERR_HANDLE;
    }
}

int CBldFile::WriteTag(int tag, int value) {
    _DSC_DESCR d{};
    if (!ReadDSCFile(path, &d)) return GFILE_ERR_READ;
    switch (tag) {
        case 0: d.cameras = value; break;
        case 1: d.pulseSeparation = value; break;
        case 2: d.tiledImages = value; break;
        default: return GFILE_ERR_HANDLE;
    }
    return WriteDSCFile(path, &d, 1) ? 0 : GFILE_ERR_WRITE;
}

namespace {

// Where the frame count of a descriptor text is: the value of the last line
// that ReadDSCFile takes the count from. False when no line gives it.
bool FindFramesValue(const std::string& text, size_t* from, size_t* to) {
    bool found = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        for (char& c : line) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string key = line.substr(0, colon);
            auto has = [&key](const char* word) { return key.find(word) != std::string::npos; };
            if (!has("SEQUENCENAME") && !has("DATE") && !has("RESOLUTION") && has("FRAMES") && !has("FRAMES/S")) {
                *from = start + colon + 1;
                *to = end;
                found = true;
            }
        }
        start = end + 1;
    }
    return found;
}

// The descriptor file ReadDSCFile reads for `path`.
std::string DescriptorPath(const char* path) {
    char name[kDscPathRoom];
    ConvertNameToDSC(path, name);
    if (name[0] && access(name, F_OK) == 0) return name;
    char legacy[kDscPathRoom];
    if (FullyUpperCasedName(path, legacy) && access(legacy, F_OK) == 0) return legacy;
    return "";
}

}  // namespace

namespace kadrix {

int SurveyBld(const char* path, PageSurvey* survey) {
    _DSC_DESCR d{};
    if (!ReadDSCFile(path, &d)) return GFILE_ERR_FORMAT;
    uint32_t frameBytes;
    if (d.resolutionWidth <= 0 || d.resolutionHeight <= 0 ||
        !CheckedFrameBytes(static_cast<uint64_t>(d.resolutionWidth) * StoredPixelBytes(d.colorSpaceBits),
                           static_cast<uint64_t>(d.resolutionHeight), 8, &frameBytes))
        return GFILE_ERR_FORMAT;
    File f(path, "rb");
    if (!f) return GFILE_ERR_READ;
    long long end = StreamLength(f.get());
    if (end < 0) return GFILE_ERR_READ;
    long long frames = end / frameBytes;
    survey->counted = d.frames;
    survey->whole = frames > INT_MAX ? INT_MAX : static_cast<int>(frames);
    return 0;
}

int RepairBld(const char* path, int pages) {
    std::string name = DescriptorPath(path);
    if (name.empty()) return GFILE_ERR_FORMAT;
    File in(name.c_str(), "rb");
    if (!in) return GFILE_ERR_READ;
    long long length = StreamLength(in.get());
    if (length < 0 || length > (1 << 20)) return GFILE_ERR_FORMAT;  // not a descriptor
    std::string text(static_cast<size_t>(length), '\0');
    if (fread(&text[0], 1, text.size(), in.get()) != text.size()) return GFILE_ERR_READ;
    in.close();
    size_t from, to;
    if (FindFramesValue(text, &from, &to))
        text.replace(from, to - from, std::to_string(pages));
    else
        text += "FRAMES:" + std::to_string(pages) + "\r\n";
    File out(name.c_str(), "r+b");
    if (!out) return GFILE_ERR_WRITE;
    bool ok = fwrite(text.data(), 1, text.size(), out.get()) == text.size() && fflush(out.get()) == 0 &&
              ftruncate(fileno(out.get()), static_cast<off_t>(text.size())) == 0;
    return out.close() == 0 && ok ? 0 : GFILE_ERR_WRITE;
}

}  // namespace kadrix

namespace {

int RepairCount(const char* path, const kadrix::PageSurvey& survey) { return kadrix::RepairBld(path, survey.whole); }

const char* BldTagName(int tag) {
    static const char* const names[] = {"cameras", "pulse separation", "tiled images"};
    return tag >= 0 && tag < 3 ? names[tag] : "";
}

// Grey BLD frames lie as they are read, one after another from the start;
// colour frames are stored as planes and interleaved on reading.
int BldFrameLayout(const char* path, GFILE_FRAME_LAYOUT* layout) {
    _DSC_DESCR d{};
    if (!ReadDSCFile(path, &d)) return kadrix::Refuse(GFILE_ERR_READ, "the BLD descriptor cannot be read");
    if (d.colorSpaceBits == 24)
        return kadrix::Refuse(GFILE_ERR_UNSUPPORTED, "colour BLD frames are stored as three planes, not as they are read");
    uint32_t frameBytes;
    if (d.resolutionWidth <= 0 || d.resolutionHeight <= 0 ||
        !kadrix::CheckedFrameBytes(static_cast<uint64_t>(d.resolutionWidth) * StoredPixelBytes(static_cast<unsigned>(d.colorSpaceBits)),
                                   static_cast<uint32_t>(d.resolutionHeight), 8, &frameBytes))
        return kadrix::Refuse(GFILE_ERR_READ, "damaged BLD descriptor: unusable frame size");
    CBldFile file(path);
    int pages = 0;
    int rc = file.ReadPagesNumber(&pages);
    if (rc != 0) return rc;
    layout->first = 0;
    layout->stride = layout->frameBytes = frameBytes;
    layout->pages = pages;
    return 0;
}

}  // namespace

namespace kadrix {
// Raw frames behind a text descriptor: never claimed by content.
constexpr FormatDescriptor kBldFormat =
    Describe(GFILE_TYPE_BLD, ".BLD", Construct<CBldFile>)
        .With(kMultiPage | kRateInHeader | kLossless | kChecksKeptFile)  // the descriptor's rate line
        .Writes(GFILE_WRITES_GREY8 | GFILE_WRITES_RGB24)
        .Records(GFILE_RECORDS_SIDECAR)
        .Keeps(FormKeeps().Grey(Depth(8)).Rgb(Depth(8)))
        .Count(GFILE_COUNT_DESCRIPTOR, SurveyBld, RepairCount)
        .Tags(BldTagName)
        .FrameLayout(BldFrameLayout);
}  // namespace kadrix

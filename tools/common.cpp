// Reading and writing recordings through the public interface, and the words
// for what went wrong.
#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <set>

#include "cli.h"

namespace cli {

void Fail(const std::string& message) { throw Failure{message}; }

void BadUsage(const std::string& message, const std::string& command) { throw Usage{message, command}; }

std::string FormatName(int type) {
    char ext[16] = {};
    if (type == 0 || GetExtFromGFileType(type, ext) != 0) return "";
    std::string name(ext);
    for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return name;
}

// The tool's words for the library's result codes, in one table; "%s" is the
// format's name.
const struct {
    int code;
    const char* words;
} kResultWords[] = {
    {GFILE_ERR_FORMAT, "not a %s file"},
    {GFILE_ERR_UNSUPPORTED, "not supported for %s files"},
    {GFILE_ERR_READ, "cannot open or read"},
    {GFILE_ERR_WRITE, "cannot create or write"},
    {GFILE_ERR_HANDLE, "cannot open the file or reach the page"},
    {GFILE_ERR_READONLY, "%s files cannot be written"},
};

// Whether the library gave words for the last failure (they say it all).
bool LibraryRefused() {
    char why[8];
    return GetGFileRefusal(why, sizeof why) == 0;
}

std::string ResultText(int rc, int type) {
    // The library's own words for what it refused, where it gives them.
    if (rc < 0) {
        char why[512];
        if (GetGFileRefusal(why, sizeof why) == 0 && why[0]) return why;
    }
    const std::string fmt = FormatName(type);
    for (const auto& r : kResultWords) {
        if (r.code != rc) continue;
        std::string text = r.words;
        size_t at = text.find("%s");
        if (at != std::string::npos) text.replace(at, 2, fmt);
        return text;
    }
    return "failed (result " + std::to_string(rc) + ")";
}

const std::vector<GFILE_FORMAT>& Formats() {
    static const std::vector<GFILE_FORMAT> rows = [] {
        std::vector<GFILE_FORMAT> v;
        GFILE_FORMAT f;
        for (int i = 0; GetGFileFormat(i, &f) == 0; ++i) v.push_back(f);
        return v;
    }();
    return rows;
}

const GFILE_FORMAT& FormatOf(int type) {
    static const GFILE_FORMAT unknown{};
    for (const GFILE_FORMAT& f : Formats())
        if (f.type == type) return f;
    return unknown;
}

bool FormatKeeps(const GFILE_FORMAT& format, const _GFILE_INFO& info) {
    const unsigned bpp = info.bitsPerPixel;
    unsigned depths = 0, depth = bpp;
    if (info.bayer) {
        depths = format.mosaicDepths;
        depth = bpp / 3;
        if (info.bayerPattern > 3 || !(format.mosaicPhases & (1u << info.bayerPattern))) return false;
    } else {
        switch (info.colorFormat) {
            case 0: depths = format.greyDepths; break;
            case 1: depths = format.paletteDepths; break;
            case 2: depths = format.rgbDepths, depth = bpp / 3; break;
            // Described as the readers report them: grey+alpha by the depth of
            // a sample, RGBA by its colour samples (8-bit RGBA as 24 or 32).
            case 3: depths = format.greyAlphaDepths; break;
            case 4: depths = format.rgbAlphaDepths, depth = bpp == 24 || bpp == 32 ? 8 : bpp / 3; break;
            default: return false;
        }
    }
    return depth >= 1 && depth <= 32 && (depths & (1u << (depth - 1))) != 0;
}

std::vector<int> KnownTypes() {
    std::vector<int> types;
    for (const GFILE_FORMAT& f : Formats()) types.push_back(f.type);
    return types;
}

std::string ColorFormatName(unsigned colorFormat) {
    switch (colorFormat) {
        case 0: return "grey";
        case 1: return "palette";
        case 2: return "rgb";
        case 3: return "grey+alpha";
        case 4: return "rgba";
        default: return "format " + std::to_string(colorFormat);
    }
}

bool PageLayout(const _GFILE_INFO& info, Layout* out, std::string* why) {
    Layout l;
    const unsigned bpp = info.bitsPerPixel;
    if (info.width == 0 || info.height == 0 || info.width > 1u << 20 || info.height > 1u << 20) {
        *why = "implausible image size " + std::to_string(info.width) + " x " + std::to_string(info.height);
        return false;
    }
    unsigned bytesPerPixel = 1;
    if (info.bayer) {
        // A mosaic pixel is one raw sample; the depth is a third of bitsPerPixel.
        l.mosaic = true;
        l.sampleBytes = bpp > 24 ? 2 : 1;
        l.depth = static_cast<int>(bpp / 3);
        bytesPerPixel = static_cast<unsigned>(l.sampleBytes);
    } else if (info.colorFormat == 4) {
        // A plane of blue, green, red samples, then a plane of alpha samples
        // (8-bit RGBA is described as 24 or 32 bits).
        l.channels = 3;
        l.alpha = true;
        l.depth = bpp == 24 || bpp == 32 ? 8 : static_cast<int>(bpp / 3);
        if (l.depth < 8 || l.depth > 16) {
            *why = std::to_string(bpp) + "-bit colour and alpha pages are not supported";
            return false;
        }
        l.sampleBytes = l.depth > 8 ? 2 : 1;
        bytesPerPixel = 4 * static_cast<unsigned>(l.sampleBytes);
    } else if (info.colorFormat == 2) {
        if (bpp == 32) {
            l.channels = 4;
            bytesPerPixel = 4;
        } else if (bpp > 24) {
            l.channels = 3;
            l.sampleBytes = 2;
            l.depth = static_cast<int>(bpp / 3);
            bytesPerPixel = 6;
        } else if (bpp > 16) {
            l.channels = 3;
            bytesPerPixel = 3;  // RGBA with three bytes per pixel comes blended over black
        } else {
            *why = std::to_string(bpp) + "-bit colour pages are not supported";
            return false;
        }
    } else if (info.colorFormat <= 1 && (bpp == 1 || bpp == 2 || bpp == 4)) {
        // Packed indices (or grey levels), one a byte once read.
        l.palette = true;
        l.packedBits = static_cast<int>(bpp);
        l.packedRowBytes = static_cast<int>((static_cast<unsigned long long>(info.width) * bpp + 7) / 8);
    } else if (info.colorFormat <= 1 || info.colorFormat == 3) {
        if (bpp < 8) {
            *why = std::to_string(bpp) + "-bit pages are not supported";
            return false;
        }
        l.palette = info.colorFormat == 1 && bpp <= 8;
        l.sampleBytes = bpp > 8 ? 2 : 1;
        l.depth = bpp > 16 ? 16 : static_cast<int>(bpp);
        bytesPerPixel = static_cast<unsigned>(l.sampleBytes);
        // Grey+alpha comes as a grey plane followed by an alpha plane.
        if (info.colorFormat == 3) {
            bytesPerPixel = 2 * static_cast<unsigned>(l.sampleBytes);
            l.alpha = true;
        }
    } else {
        *why = "colour format " + std::to_string(info.colorFormat) + " is not supported";
        return false;
    }
    unsigned long long row = static_cast<unsigned long long>(info.width) * bytesPerPixel;
    unsigned long long frame = row * info.height;
    if (row > INT_MAX || frame > (1ull << 30)) {
        *why = "a page of " + std::to_string(info.width) + " x " + std::to_string(info.height) + " is too large";
        return false;
    }
    l.rowBytes = static_cast<int>(row);
    l.rows = static_cast<int>(info.height);
    l.frameBytes = static_cast<size_t>(frame);
    *out = l;
    return true;
}

bool IsEmptyRecord(const Record& r) {
    for (uint8_t b : r)
        if (b) return false;
    return true;
}

void MarkCurrentSignature(Record* r) {
    static const char kLegacy[8] = {'K', 'V', '-', '1', '0', '0', 'K', '\0'};
    if (r->size() >= 8 && memcmp(r->data(), kLegacy, 8) == 0) memcpy(r->data(), "QIB_BD1", 8);
}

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

// --- series ---

namespace {

bool HasGlob(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

std::string DirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// "10, 12 to 15 and 3 more" for people.
std::string NumberList(const std::vector<long long>& missing) {
    std::string out;
    size_t shown = 0, i = 0;
    while (i < missing.size() && shown < 8) {
        size_t j = i;
        while (j + 1 < missing.size() && missing[j + 1] == missing[j] + 1) ++j;
        out += (shown ? ", " : "") + std::to_string(missing[i]);
        if (j > i) out += " to " + std::to_string(missing[j]);
        ++shown;
        i = j + 1;
    }
    if (i < missing.size()) out += " and more";
    return out;
}

// The number in a file name of a glob match: its last run of digits.
bool LastNumber(const std::string& path, long long* n) {
    std::string base = path.substr(DirOf(path).size());
    size_t end = base.find_last_of("0123456789");
    if (end == std::string::npos) return false;
    size_t begin = end;
    while (begin > 0 && isdigit(static_cast<unsigned char>(base[begin - 1]))) --begin;
    if (end - begin > 17) return false;
    *n = std::stoll(base.substr(begin, end - begin + 1));
    return true;
}

}  // namespace

SeriesFiles FindSeries(const std::string& path, const SeriesOptions& options) {
    SeriesFiles found;
    if (FileExists(path)) return found;
    std::vector<std::pair<long long, std::string>> items;
    if (path.find('%') != std::string::npos) {
        NamePattern p = ParsePattern(path);
        if (!p.numbered) return found;
        std::string dir = DirOf(p.head), head = p.head.substr(dir.size());
        if (p.tail.find('/') != std::string::npos) BadUsage(path + ": the number must be in the file's name");
        DIR* d = opendir(dir.empty() ? "." : dir.c_str());
        if (!d) Fail(path + ": cannot read the folder: " + strerror(errno));
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() <= head.size() + p.tail.size() || name.compare(0, head.size(), head) != 0 ||
                name.compare(name.size() - p.tail.size(), p.tail.size(), p.tail) != 0)
                continue;
            std::string digits = name.substr(head.size(), name.size() - head.size() - p.tail.size());
            size_t lead = digits.find_first_not_of(' ');  // "%4d" pads with spaces
            if (lead == std::string::npos || digits.size() - lead > 17 ||
                digits.find_first_not_of("0123456789", lead) != std::string::npos)
                continue;
            long long n = std::stoll(digits.substr(lead));
            if (n > INT_MAX || p.Name(static_cast<int>(n)) != dir + name) continue;  // another width
            items.push_back({n, dir + name});
        }
        closedir(d);
    } else if (HasGlob(path)) {
        glob_t g;
        int rc = glob(path.c_str(), 0, nullptr, &g);
        if (rc == 0)
            for (size_t i = 0; i < g.gl_pathc; ++i) {
                long long n;
                std::string name = g.gl_pathv[i];
                if (!LastNumber(name, &n)) {
                    globfree(&g);
                    Fail(path + ": " + name + " has no number to put it in order by");
                }
                items.push_back({n, name});
            }
        globfree(&g);
        if (items.empty()) Fail(path + ": no file matches");
    } else {
        return found;
    }
    std::sort(items.begin(), items.end());
    for (size_t i = 1; i < items.size(); ++i)
        if (items[i].first == items[i - 1].first)
            Fail(path + ": " + items[i - 1].second + " and " + items[i].second + " carry the same number");
    if (options.start >= 0) {
        items.erase(std::remove_if(items.begin(), items.end(),
                                   [&](const std::pair<long long, std::string>& it) { return it.first < options.start; }),
                    items.end());
        if (items.empty() || items[0].first != options.start)
            Fail(path + ": no file numbered " + std::to_string(options.start) + " (--start)");
    }
    if (items.empty()) Fail(path + ": no file of the series");
    std::vector<long long> missing;
    for (size_t i = 1; i < items.size() && missing.size() < 1000; ++i)
        for (long long n = items[i - 1].first + 1; n < items[i].first && missing.size() < 1000; ++n)
            missing.push_back(n);
    if (!missing.empty() && !options.allowGaps)
        Fail(path + ": the series from " + std::to_string(items.front().first) + " to " +
             std::to_string(items.back().first) + " misses number" + (missing.size() > 1 ? "s " : " ") +
             NumberList(missing) + " (--allow-gaps reads the files there are)");
    for (const auto& it : items) {
        found.numbers.push_back(it.first);
        found.files.push_back(it.second);
    }
    return found;
}

std::vector<std::string> SeriesLeftovers(const NamePattern& pattern, const std::vector<int>& numbers) {
    std::vector<std::string> left;
    if (!pattern.numbered || numbers.empty()) return left;
    std::set<int> written(numbers.begin(), numbers.end());
    // Between the first and the last number (a series written every N-th page).
    for (int n = *written.begin() + 1; n < *written.rbegin(); ++n)
        if (!written.count(n) && FileExists(pattern.Name(n))) left.push_back(pattern.Name(n));
    // After the last, as far as the numbers go on without a gap.
    for (long long n = *written.rbegin() + 1LL; n <= INT_MAX && FileExists(pattern.Name(static_cast<int>(n))); ++n)
        left.push_back(pattern.Name(static_cast<int>(n)));
    return left;
}

std::string FileRange(const std::vector<std::string>& files) {
    if (files.size() <= 3) {
        std::string out;
        for (size_t i = 0; i < files.size(); ++i) out += (i ? (i + 1 == files.size() ? " and " : ", ") : "") + files[i];
        return out;
    }
    return files.front() + " to " + files.back() + " (" + std::to_string(files.size()) + " files)";
}

// --- Source ---

Source::Source(const std::string& path, const SeriesOptions& options) : path_(path) {
    try {
        Init(options);
    } catch (...) {
        // No destructor runs for an object that was never made.
        CloseGFile(handle_);
        throw;
    }
}

namespace {

// Opens `file` as `type` (whatever its name says), runs `op` on the object
// and releases it: the library's one-shot functions, for a chosen type.
template <class Op>
int WithObject(const std::string& file, int type, Op op) {
    CBaseFile* h = nullptr;
    int rc = OpenGFileAs(file.c_str(), type, &h);
    if (rc == 0 && h) rc = op(h);
    else if (rc == 0) rc = GFILE_ERR_HANDLE;
    CloseGFile(h);
    return rc;
}

}  // namespace

int Source::ReadTag(int page, int tag, int* value) const {
    return WithObject(FileOf(page), type_, [&](CBaseFile* h) { return h->ReadTag(tag, value); });
}

bool WholeSingleFile(const std::string& file, int type) {
    _GFILE_INFO info{};
    info.size = sizeof info;
    Layout layout;
    std::string why;
    if (ReadGFileHeader(file.c_str(), &info) != 0 || !PageLayout(info, &layout, &why)) return false;
    (void)type;
    std::vector<unsigned char> page(layout.frameBytes);
    CBaseFile* h = nullptr;
    int rc = OpenGFileStream(file.c_str(), 0, &h);
    if (rc == 0) rc = ReadGFilePage(h, 0, layout.rowBytes, layout.rows, page.data(), nullptr);
    CloseGFile(h);
    return rc == 0;
}

std::string PartialText(const std::string& file) {
    return "incomplete: the last file " + file + " is not whole (a writer that stopped leaves it so; "
           "'kadrix repair' sets it aside)";
}

std::string PartialLastFile(const SeriesFiles& series, int type) {
    if (series.files.size() < 2 || WholeSingleFile(series.files.back(), type)) return "";
    return series.files.back();
}

void Source::Init(const SeriesOptions& options) {
    const std::string& path = path_;
    static const std::string kSidecar = ".extra.bin";
    if (path.size() > kSidecar.size() && path.compare(path.size() - kSidecar.size(), kSidecar.size(), kSidecar) == 0 &&
        FileExists(path.substr(0, path.size() - kSidecar.size())))
        Fail(path + ": holds the per-frame records of " + path.substr(0, path.size() - kSidecar.size()) +
             "; give that file");
    series_ = FindSeries(path, options);
    partial_ = PartialLastFile(series_, series_.files.empty() ? 0 : GetGFileType(series_.files[0].c_str()));
    if (!partial_.empty()) {
        // A writer stopped in the middle of its last file: the whole files
        // before it are the series, and the last is said to be left out.
        series_.files.pop_back();
        series_.numbers.pop_back();
        static std::mutex notedLock;
        static std::set<std::string> noted;
        std::lock_guard<std::mutex> hold(notedLock);
        if (noted.insert(partial_).second)
            fprintf(stderr, "kadrix: note: %s: %s; reading the %zu whole files before it\n", path.c_str(),
                    PartialText(partial_).c_str(), series_.files.size());
    }
    std::string first = series_.files.empty() ? path : series_.files[0];
    if (series_.files.empty()) parts_ = PartsOf(path);
    CheckReadable(parts_.empty() ? first : parts_[0]);
    type_ = series_.files.empty() ? Resolve(first) : GetGFileType(first.c_str());
    if (type_ == 0) {
        // The companions a recording writes beside itself are not recordings.
        std::string upper = first;
        for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        if (upper.size() > 4 && upper.compare(upper.size() - 4, 4, ".DSC") == 0)
            Fail(first + ": is the descriptor of a BLD recording; give its .bld file");
        Fail(first + ": unknown file type (the name has no known extension, and the content shows no format)");
    }
    if (!FormatOf(type_).hasClass) Fail(first + ": " + FormatName(type_) + " is not supported by this library");

    info_.size = sizeof info_;
    int rc = WithObject(first, type_, [&](CBaseFile* h) { return h->ReadHeaderAndPalette(&info_, palette_); });
    if (rc != 0) Fail(first + ": " + ResultText(rc, type_));
    rc = WithObject(first, type_, [&](CBaseFile* h) { return h->ReadPagesNumber(&pages_); });
    if (rc != 0) Fail(first + ": cannot count the pages: " + ResultText(rc, type_));
    if (pages_ < 1) Fail(first + ": the file holds no pages");
    if (series_.files.empty() && parts_.empty()) {
        // The library reads a recording cut short (or a count no file could
        // hold) as the whole pages it has: say that the others are missing.
        // Once per file, however often a command opens it.
        static std::mutex notedLock;
        static std::set<std::string> noted;
        int counted = 0, whole = 0;
        if (CheckGFilePagesAs(first.c_str(), type_, &counted, &whole) == 0 && counted > whole) {
            std::lock_guard<std::mutex> hold(notedLock);
            if (noted.insert(first).second)
                fprintf(stderr, "kadrix: note: %s: %s; reading those\n", first.c_str(),
                        IncompleteText(first, type_).c_str());
        }
    }
    if (!series_.files.empty()) {
        if (pages_ != 1) Fail(first + ": a numbered series is read from files of one page each");
        if (series_.files.size() > INT_MAX) Fail(path + ": too many files");
        pages_ = static_cast<int>(series_.files.size());
    }
    std::string why;
    if (!PageLayout(info_, &layout_, &why)) Fail(first + ": " + why);
    stored_ = info_;
    if (layout_.packedBits) {
        // Handed on as 8-bit palette pages, the same colours: grey levels
        // of a sub-byte grey page become a palette of that many greys.
        const unsigned levels = 1u << layout_.packedBits;
        if (info_.colorFormat == 0)
            for (unsigned k = 0; k < levels; ++k) {
                const uint8_t g = static_cast<uint8_t>(k * 255 / (levels - 1));
                palette_[k] = {g, g, g, 0};
            }
        info_.bitsPerPixel = 8;
        info_.colorFormat = 1;
    }
    Open(first);
    if (info_.frameRate == 0.0f) {
        // Formats without a rate in their header keep it in the frame's record.
        Record record;
        ReadRecord(0, &record);
        BORDER_DATA bd;
        memcpy(&bd, record.data(), sizeof bd);
        if (!IsEmptyRecord(record)) info_.frameRate = static_cast<float>(bd.frameRate);
    }
}

// The type to read `file` as: the one its name gives, or, when its content
// shows another format (or its name none), that one. The raw camera formats
// are taken by their name: their files begin with pixels that may look like
// anything.
int Source::Resolve(const std::string& file) {
    const int content = GetGFileTypeOfContent(file.c_str());
    const int named = GetGFileType(file.c_str());
    const bool raw = named != 0 && !FormatOf(named).sniffed;
    if (raw || content == 0 || (named != 0 && FormatOf(content).family == FormatOf(named).family)) return named;
    const std::string name = FormatName(content);
    if (!FormatOf(content).hasClass) Fail(file + ": " + name + " is not supported by this library");
    fprintf(stderr, "kadrix: note: %s looks like a%s %s file; reading it as one\n", file.c_str(),
            std::string("AEFHILMNORSX").find(name[0]) != std::string::npos ? "n" : "", name.c_str());
    return content;
}

void Source::Open(const std::string& file) {
    CloseGFile(handle_);
    handle_ = nullptr;
    int rc = OpenGFileAs(file.c_str(), type_, &handle_);
    if (rc == 0) rc = handle_ ? handle_->OpenStream(0) : GFILE_ERR_HANDLE;
    if (rc != 0) {
        CloseGFile(handle_);
        handle_ = nullptr;
        Fail(file + ": " + ResultText(rc, type_));
    }
    openFile_ = file;
}

std::string Source::FileOf(int page) const {
    if (!series_.files.empty()) return series_.files[static_cast<size_t>(page)];
    return path_;
}

Source::~Source() { CloseGFile(handle_); }

void Source::CheckPage(int page) const {
    if (page < 0 || page >= pages_)
        Fail(path_ + ": page " + std::to_string(page) + " is beyond the last page (" + std::to_string(pages_ - 1) +
             ")");
}

void Source::Read(int page, std::vector<uint8_t>* pixels, Record* record) {
    CheckPage(page);
    std::string file = FileOf(page);
    int at = page;
    if (!series_.files.empty()) {
        at = 0;
        if (file != openFile_) {
            // Every file of a series must hold the same kind of page.
            _GFILE_INFO other{};
            other.size = sizeof other;
            int rc = WithObject(file, type_, [&](CBaseFile* h) { return h->ReadHeader(&other); });
            if (rc != 0) Fail(file + ": " + ResultText(rc, type_));
            if (!SameKind(other, stored_))
                Fail(file + ": holds " + KindText(other) + " pages, not " + KindText(stored_) + " as the series");
            Open(file);
        }
    }
    pixels->assign(layout_.frameBytes, 0);
    record->assign(sizeof(BORDER_DATA), 0);
    const int rowBytes = layout_.packedBits ? layout_.packedRowBytes : layout_.rowBytes;
    if (layout_.packedBits) packed_.assign(static_cast<size_t>(rowBytes) * static_cast<size_t>(layout_.rows), 0);
    uint8_t* into = layout_.packedBits ? packed_.data() : pixels->data();
    int rc = ReadGFilePage(handle_, at, rowBytes, layout_.rows, into, record->data());
    if (rc != 0) Fail((series() ? file : path_) + ": cannot read page " + std::to_string(at) + ": " + ResultText(rc, type_));
    if (layout_.packedBits) {
        // Most significant bits first, as BMP, PNG and TIFF pack them.
        const unsigned bits = static_cast<unsigned>(layout_.packedBits), perByte = 8 / bits, mask = (1u << bits) - 1;
        const size_t width = static_cast<size_t>(layout_.rowBytes);
        for (size_t y = 0; y < static_cast<size_t>(layout_.rows); ++y) {
            const uint8_t* row = packed_.data() + y * static_cast<size_t>(rowBytes);
            uint8_t* out = pixels->data() + y * width;
            for (size_t x = 0; x < width; ++x)
                out[x] = static_cast<uint8_t>((row[x / perByte] >> (8 - bits * (1 + x % perByte))) & mask);
        }
    }
    // A page delivered but not whole as the file holds it (a concealed MPEG picture).
    char why[512];
    if (GetGFileRefusal(why, sizeof why) == 0)
        fprintf(stderr, "kadrix: note: %s: %s\n", (series() ? file : path_).c_str(), why);
}

void Source::ReadRecord(int page, Record* record) {
    CheckPage(page);
    // Containers that keep their records in the sidecar give them without
    // the page; reaching a page of some (MPEG) would mean decoding every page
    // before it.
    const GFILE_FORMAT& f = FormatOf(type_);
    const bool sidecar = !series() && f.multiPage && f.records == GFILE_RECORDS_SIDECAR;
    if (!sidecar) {
        std::vector<uint8_t> pixels;
        Read(page, &pixels, record);
        return;
    }
    record->assign(sizeof(BORDER_DATA), 0);
    if (handle_->ReadExtraBorderData(page, record->data()) != 0) record->assign(sizeof(BORDER_DATA), 0);
}

// --- names ---

std::string NamePattern::Name(int n) const {
    if (!numbered) return head;
    std::string digits = std::to_string(n);
    if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<size_t>(width) - digits.size(), pad);
    return head + digits + tail;
}

NamePattern ParsePattern(const std::string& text) {
    NamePattern p;
    std::string* part = &p.head;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *part += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            *part += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        char pad = ' ';
        if (j < text.size() && text[j] == '0') {
            pad = '0';
            ++j;
        }
        int width = 0;
        while (j < text.size() && isdigit(static_cast<unsigned char>(text[j])) && width < 100)
            width = width * 10 + (text[j++] - '0');
        if (p.numbered || j >= text.size() || text[j] != 'd' || width >= 100)
            BadUsage(text + ": a numbered name takes exactly one %d (like out_%06d.png)");
        p.numbered = true;
        p.pad = pad;
        p.width = width;
        part = &p.tail;
        i = j;
    }
    return p;
}

// --- Sink ---

Sink::Sink(const std::string& name, int pageCount) : name_(name), pageCount_(pageCount) {
    pattern_ = ParsePattern(name);
    std::string typed = pattern_.Name(0);
    type_ = GetGFileType(typed.c_str());
    if (type_ == 0) BadUsage(name + ": the name gives no known file type (an extension like .tif or .mrf)");
    CBaseFile* probe = nullptr;
    const int rc = OpenGFile(typed.c_str(), &probe);
    CloseGFile(probe);
    if (rc != 0) Fail(typed + ": " + FormatName(type_) + " is not supported by this library");
    // Container pages the workers can encode for the one writer.
    encodes_ = !pattern_.numbered && IsGFilePageEncodingSupported(type_) == 0;
    if (IsSingleImageType(type_) && pageCount > 1 && !pattern_.numbered)
        BadUsage(name + ": " + FormatName(type_) +
                 " holds one page per file: number the names (like out_%06d." + FormatName(type_) +
                 ") or choose one page with --pages");
    // Say why an output cannot be made before any work is done.
    size_t slash = typed.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : typed.substr(0, slash));
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) Fail(typed + ": cannot create: " + strerror(errno));
    if (!S_ISDIR(st.st_mode)) Fail(typed + ": cannot create: " + dir + " is not a directory");
    if (access(dir.c_str(), W_OK | X_OK) != 0) Fail(typed + ": cannot create: " + strerror(errno));
}

Sink::~Sink() { CloseGFile(handle_); }

namespace {

// The TP2 writers take the frame's record, in the camera's byte order, from
// behind the pixels; its geometry is the file's header, so it must match.
std::vector<uint8_t> PixelsWithCameraRecord(const _GFILE_INFO& info, int type, int page,
                                            const std::vector<uint8_t>& pixels, const Record* record) {
    BORDER_DATA bd;
    if (record && !IsEmptyRecord(*record))
        memcpy(&bd, record->data(), sizeof bd);
    else
        SetPageBorder(&bd, &info, type, page, nullptr);
    bd.imageWidth = static_cast<uint16_t>(info.width);
    bd.imageHeight = static_cast<uint16_t>(info.height);
    bd.sensorType = info.bayer ? 1 : 2;
    if (!record || IsEmptyRecord(*record)) {
        bd.frameWidth = bd.imageWidth;
        bd.frameHeight = bd.imageHeight;
        bd.frameRate = static_cast<uint32_t>(info.frameRate);
        bd.bayerPattern = static_cast<uint8_t>((info.bayerPattern + 1) & 3);
    }
    ChangeBorderEndianess(&bd);
    std::vector<uint8_t> out(pixels);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&bd);
    out.insert(out.end(), raw, raw + sizeof bd);
    return out;
}

}  // namespace

// What the writer of page `index` is given: its descriptor, record and bytes.
struct Sink::Prepared {
    _GFILE_INFO desc{};
    Record rec;
    bool withRecord = false;
    std::vector<uint8_t> copy;
    unsigned char* data = nullptr;
};

void Sink::Prepare(int index, const _GFILE_INFO& info, const std::vector<uint8_t>* pixels, const Record* record,
                   Prepared* p) const {
    p->desc = info;
    p->desc.size = sizeof p->desc;
    p->withRecord = record && !IsEmptyRecord(*record);
    if (p->withRecord) {
        p->rec = *record;
        MarkCurrentSignature(&p->rec);
    }
    p->desc.hasBorderData = p->withRecord ? 1 : 0;
    if (!pixels) return;  // the page comes encoded
    const bool camera = FormatOf(type_).records == GFILE_RECORDS_IN_FRAME;
    p->data = const_cast<unsigned char*>(pixels->data());
    if (camera) {
        p->copy = PixelsWithCameraRecord(info, type_, index, *pixels, p->withRecord ? &p->rec : nullptr);
        p->data = p->copy.data();
    } else {
        // A writer that does not know the mosaic layout takes bitsPerPixel at
        // face value and reads up to three times the samples: give it that
        // many bytes, so that it cannot read past the page.
        CBaseFile* probe = nullptr;
        unsigned long long need = 0;
        if (OpenGFile(pattern_.Name(0).c_str(), &probe) == 0 && probe)
            need = probe->FrameSize(info.width, info.height, info.bitsPerPixel);
        CloseGFile(probe);
        if (need > pixels->size()) {
            p->copy.assign(static_cast<size_t>(need), 0);
            memcpy(p->copy.data(), pixels->data(), pixels->size());
            p->data = p->copy.data();
        }
    }
}

bool Sink::Encode(int index, const _GFILE_INFO& info, const std::vector<uint8_t>& pixels, const Record* record,
                  EncodedPage* encoded) const {
    if (!encodes_) return false;
    Prepared p;
    Prepare(index, info, &pixels, record, &p);
    GFILE_ENCODED_PAGE* page = encoded->get();
    const int rc = EncodeGFilePage(type_, &p.desc, p.data, &page);
    if (page != encoded->get()) encoded->reset(page);
    if (rc == GFILE_ERR_UNSUPPORTED) return false;  // not under these settings: the writer encodes it
    if (rc != 0) Fail(PathFor(index) + ": cannot encode page " + std::to_string(index) + ": " + ResultText(rc, type_));
    return true;
}

void Sink::Write(int index, const _GFILE_INFO& info, const tagRGBQUAD* palette, const std::vector<uint8_t>& pixels,
                 const Record* record, const GFILE_ENCODED_PAGE* encoded) {
    tagRGBQUAD pal[256];
    if (palette) memcpy(pal, palette, sizeof pal);
    Prepared p;
    Prepare(index, info, encoded ? nullptr : &pixels, record, &p);
    _GFILE_INFO& desc = p.desc;
    unsigned char* data = p.data;
    unsigned char* extra = p.withRecord ? p.rec.data() : nullptr;

    std::string path = PathFor(index);
    int rc;
    errno = 0;  // what the system says of a failed write
    if (pattern_.numbered) {
        Note(path, index);
        CBaseFile* h = nullptr;
        rc = OpenGFile(path.c_str(), &h);
        if (rc == 0) rc = WriteGFilePage(h, 0, 1, &desc, palette ? pal : nullptr, extra, data);
        CloseGFile(h);
    } else {
        if (!handle_) {
            Note(path, index);
            rc = OpenGFile(path.c_str(), &handle_);
            if (rc != 0) Fail(path + ": " + ResultText(rc, type_));
        }
        rc = encoded ? WriteGFileEncodedPage(handle_, index, pageCount_, &desc, palette ? pal : nullptr, extra, encoded)
                     : WriteGFilePage(handle_, index, pageCount_, &desc, palette ? pal : nullptr, extra, data);
    }
    if (rc != 0)
        Fail(path + ": cannot write page " + std::to_string(index) + ": " + ResultText(rc, type_) +
             (LibraryRefused() ? "" : WriteFailureReason(rc, errno)));
    {
        std::lock_guard<std::mutex> hold(filesLock_);
        ++written_;
    }
    // A one-page file that no reader finds was not written (no directory, no permission).
    if (pattern_.numbered && !FileExists(path)) Fail(path + ": cannot create or write" + SystemReason(errno));
}

void Sink::Finish(bool check) {
    errno = 0;
    int rc = CloseGFile(handle_);
    handle_ = nullptr;
    if (check && rc != 0 && !firstFile_.empty())
        Fail(firstFile_ + ": cannot finish the file: " + ResultText(rc, type_) + WriteFailureReason(rc, errno));
    if (check && !firstFile_.empty() && !FileExists(firstFile_) && PartsOf(firstFile_).empty())
        Fail(firstFile_ + ": cannot create or write");
}

std::vector<std::string> Sink::Files() const {
    std::lock_guard<std::mutex> hold(filesLock_);
    std::vector<std::string> all;
    for (const std::string& f : files_) {
        all.push_back(f);
        if (FileExists(f + ".extra.bin")) all.push_back(f + ".extra.bin");
        for (const std::string& part : PartsOf(f)) all.push_back(part);
    }
    return all;
}

// Records `path` as written by this sink, and which of its files were there before.
void Sink::Note(const std::string& path, int index) {
    std::vector<std::string> there;
    for (const std::string& name : {path, path + ".extra.bin"})
        if (FileExists(name)) there.push_back(name);
    std::lock_guard<std::mutex> hold(filesLock_);
    existed_.insert(existed_.end(), there.begin(), there.end());
    files_.push_back(path);
    if (index < firstIndex_) {
        firstIndex_ = index;
        firstFile_ = path;
    }
}

std::vector<std::string> Sink::CreatedFiles() const {
    std::vector<std::string> created;
    const std::vector<std::string> all = Files();
    std::lock_guard<std::mutex> hold(filesLock_);
    for (const std::string& f : all)
        if (std::find(existed_.begin(), existed_.end(), f) == existed_.end()) created.push_back(f);
    return created;
}

std::string Sink::PathFor(int index) const {
    if (index >= 0 && static_cast<size_t>(index) < numbers_.size()) return pattern_.Name(numbers_[static_cast<size_t>(index)]);
    return pattern_.Name(index);
}

std::vector<std::string> Sink::Targets() const {
    std::vector<std::string> out;
    for (int i = 0; i < (pattern_.numbered ? pageCount_ : 1); ++i) {
        out.push_back(PathFor(i));
        out.push_back(PathFor(i) + ".extra.bin");
    }
    return out;
}

std::vector<std::string> InputFiles(const Source& src) {
    std::vector<std::string> in;
    for (int p = 0; p < (src.series() ? src.pages() : 1); ++p) {
        in.push_back(src.FileOf(p));
        in.push_back(src.FileOf(p) + ".extra.bin");
    }
    if (!src.series()) in.push_back(src.path());
    return in;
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

bool IsGreyRamp(const tagRGBQUAD* pal) {
    for (int i = 0; i < 256; ++i)
        if (pal[i].rgbBlue != i || pal[i].rgbGreen != i || pal[i].rgbRed != i) return false;
    return true;
}

std::string ColourText(const _GFILE_INFO& info, const tagRGBQUAD* palette) {
    if (info.bayer) return "colour mosaic";
    if (info.colorFormat == 1 && palette && info.bitsPerPixel < 8) {
        bool grey = true;
        for (unsigned k = 0; k < 1u << info.bitsPerPixel; ++k)
            grey = grey && palette[k].rgbRed == palette[k].rgbGreen && palette[k].rgbGreen == palette[k].rgbBlue;
        return grey ? "grey" : "colour palette";
    }
    if (info.colorFormat == 1) return info.bitsPerPixel > 8 || !palette || IsGreyRamp(palette) ? "grey" : "colour palette";
    return ColorFormatName(info.colorFormat);
}

std::string TagName(int type, int tag) {
    char name[128];
    return GetGFileTagName(type, tag, name, sizeof name) == 0 ? name : "";
}

std::string Sink::FirstFile() const {
    std::lock_guard<std::mutex> hold(filesLock_);
    return firstFile_.empty() ? PathFor(0) : firstFile_;
}

bool SameKind(const _GFILE_INFO& a, const _GFILE_INFO& b) {
    auto colour = [](const _GFILE_INFO& i) { return i.colorFormat == 2 || i.colorFormat == 4; };
    // 8-bit RGBA is described as 32 bits, or by its colour samples as 24 (PNG).
    auto bits = [](const _GFILE_INFO& i) { return i.colorFormat == 4 && i.bitsPerPixel == 24 ? 32u : i.bitsPerPixel; };
    return a.width == b.width && a.height == b.height && bits(a) == bits(b) &&
           colour(a) == colour(b) && (a.bayer != 0) == (b.bayer != 0);
}

std::string KindText(const _GFILE_INFO& info) {
    std::string s = std::to_string(info.bitsPerPixel) + "-bit ";
    if (info.bayer) return s + "mosaic";
    // A one-channel page is grey whether or not a palette comes with it.
    return s + (info.colorFormat <= 1 ? "grey" : ColorFormatName(info.colorFormat));
}

// --- text ---

// Decimal only: frame numbers copied from names like shot_000100 keep their value, and a leading
// zero never switches to octal.
bool ParseInt(const std::string& text, long long* value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0' || isspace(static_cast<unsigned char>(text[0]))) return false;
    *value = v;
    return true;
}

void ParseRange(const std::string& text, int pages, int* first, int* last, const std::string& command,
                const std::string& file) {
    size_t colon = text.find(':');
    std::string a = colon == std::string::npos ? text : text.substr(0, colon);
    std::string b = colon == std::string::npos ? text : text.substr(colon + 1);
    long long from = 0, to = pages - 1;
    if (!a.empty() && (!ParseInt(a, &from) || from < 0))
        BadUsage("--pages " + text + ": expected A:B with page numbers from 0", command);
    if (!b.empty() && (!ParseInt(b, &to) || to < 0))
        BadUsage("--pages " + text + ": expected A:B with page numbers from 0", command);
    if (to < from) BadUsage("--pages " + text + ": the last page comes before the first", command);
    if (from >= pages)
        Fail(file + ": page " + std::to_string(from) + " is beyond the last page (" + std::to_string(pages - 1) + ")");
    if (to >= pages)
        Fail(file + ": page " + std::to_string(to) + " is beyond the last page (" + std::to_string(pages - 1) + ")");
    *first = static_cast<int>(from);
    *last = static_cast<int>(to);
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    // Bytes of a record are not UTF-8 text: keep them visible and valid.
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string JsonNumber(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[32];
    snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

}  // namespace cli

// Reading a recording page by page through the public interface.
#include "source.h"

#include <cstring>
#include <climits>
#include <mutex>
#include <map>
#include <set>

#include "errors.h"
#include "files.h"
#include "format_table.h"
#include "recover.h"

namespace cli {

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

namespace {

// What the survey found of each file this process opened, by name and size:
// a TIFF's is a walk through all its directories, not to be made again by
// every worker's handle.
struct Surveyed {
    int rc = 0, counted = 0, whole = 0;
};
std::mutex gSurveyedLock;
std::map<std::pair<std::string, long long>, Surveyed> gSurveyed;

}  // namespace

bool Source::Survey(int* counted, int* whole) const {
    if (series() || !parts_.empty()) return false;
    const std::string file = FileOf(0);
    const std::pair<std::string, long long> key{file, FileBytes(file)};
    std::unique_lock<std::mutex> hold(gSurveyedLock);
    auto found = gSurveyed.find(key);
    if (found == gSurveyed.end()) {
        hold.unlock();
        Surveyed s;
        s.rc = CheckGFilePagesAs(file.c_str(), type_, &s.counted, &s.whole);
        hold.lock();
        found = gSurveyed.emplace(key, s).first;
    }
    *counted = found->second.counted;
    *whole = found->second.whole;
    return found->second.rc == 0;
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

    _GFILE_INFO& stored = first_.stored;
    stored.size = sizeof stored;
    int rc = WithObject(first, type_, [&](CBaseFile* h) { return h->ReadHeaderAndPalette(&stored, first_.palette); });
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
        if (Survey(&counted, &whole) && counted > whole) {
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
    HandOn(&first_, first);
    varies_ = series_.files.empty() && FormatOf(type_).pagesVary && pages_ > 1;
    Open(first);
    if (first_.info.frameRate == 0.0f) {
        // Formats without a rate in their header keep it in the frame's record.
        Record record;
        ReadRecord(0, &record);
        BORDER_DATA bd;
        memcpy(&bd, record.data(), sizeof bd);
        if (!IsEmptyRecord(record)) first_.info.frameRate = static_cast<float>(bd.frameRate);
    }
}

// The page as the tool hands it on, from `form->stored` and its palette.
void Source::HandOn(PageForm* form, const std::string& file) {
    std::string why;
    if (!PageLayout(form->stored, &form->layout, &why)) Fail(file + ": " + why);
    form->info = form->stored;
    if (form->layout.packedBits) {
        // Handed on as 8-bit palette pages, the same colours: grey levels
        // of a sub-byte grey page become a palette of that many greys.
        const unsigned levels = 1u << form->layout.packedBits;
        if (form->info.colorFormat == 0)
            for (unsigned k = 0; k < levels; ++k) {
                const uint8_t g = static_cast<uint8_t>(k * 255 / (levels - 1));
                form->palette[k] = {g, g, g, 0};
            }
        form->info.bitsPerPixel = 8;
        form->info.colorFormat = 1;
    }
}

const PageForm& Source::FormOf(int page) {
    CheckPage(page);
    if (!varies_ || page == 0) return first_;
    if (page == pageForm_) return page_;
    pageForm_ = -1;
    page_ = PageForm();
    page_.stored.size = sizeof page_.stored;
    const int rc = ReadGFilePageHeader(handle_, page, &page_.stored, page_.palette);
    if (rc != 0) Fail(path_ + ": page " + std::to_string(page) + ": " + ResultText(rc, type_));
    HandOn(&page_, path_);
    page_.info.frameRate = first_.info.frameRate;
    pageForm_ = page;
    return page_;
}

bool SameLayout(const PageForm& a, const PageForm& b) {
    const _GFILE_INFO &x = a.stored, &y = b.stored;
    if (x.width != y.width || x.height != y.height || x.bitsPerPixel != y.bitsPerPixel ||
        x.colorFormat != y.colorFormat || (x.bayer != 0) != (y.bayer != 0) || (x.bayer && x.bayerPattern != y.bayerPattern))
        return false;
    return !a.layout.palette || memcmp(a.palette, b.palette, sizeof a.palette) == 0;
}

std::string LayoutText(const PageForm& form) {
    const _GFILE_INFO& i = form.stored;
    return std::to_string(i.width) + " x " + std::to_string(i.height) + ", " + std::to_string(i.bitsPerPixel) + "-bit " +
           ColourText(i, form.palette);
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

void Source::Read(int page, std::vector<uint8_t>* pixels, Record* record, const PageForm** form) {
    CheckPage(page);
    const PageForm& own = FormOf(page);
    if (form) {
        *form = &own;
    } else if (&own != &first_ && !SameLayout(own, first_)) {
        Fail(path_ + ": page " + std::to_string(page) + " is " + LayoutText(own) + ", not " + LayoutText(first_) +
             " as page 0; this reads every page in one layout (convert and extract write each page in its own)");
    }
    const Layout& layout = own.layout;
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
            if (!SameKind(other, first_.stored))
                Fail(file + ": holds " + KindText(other) + " pages, not " + KindText(first_.stored) + " as the series");
            Open(file);
        }
    }
    pixels->assign(layout.frameBytes, 0);
    record->assign(sizeof(BORDER_DATA), 0);
    const int rowBytes = layout.packedBits ? layout.packedRowBytes : layout.rowBytes;
    if (layout.packedBits) packed_.assign(static_cast<size_t>(rowBytes) * static_cast<size_t>(layout.rows), 0);
    uint8_t* into = layout.packedBits ? packed_.data() : pixels->data();
    int rc = ReadGFilePage(handle_, at, rowBytes, layout.rows, into, record->data());
    if (rc != 0) Fail((series() ? file : path_) + ": cannot read page " + std::to_string(at) + ": " + ResultText(rc, type_));
    if (layout.packedBits) {
        // Most significant bits first, as BMP, PNG and TIFF pack them.
        const unsigned bits = static_cast<unsigned>(layout.packedBits), perByte = 8 / bits, mask = (1u << bits) - 1;
        const size_t width = static_cast<size_t>(layout.rowBytes);
        for (size_t y = 0; y < static_cast<size_t>(layout.rows); ++y) {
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
        const PageForm* form = nullptr;
        Read(page, &pixels, record, &form);
        return;
    }
    record->assign(sizeof(BORDER_DATA), 0);
    if (handle_->ReadExtraBorderData(page, record->data()) != 0) record->assign(sizeof(BORDER_DATA), 0);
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

}  // namespace cli
